// FAT_VOLUME as the move driver's volume class of FAT and FAT32 partitions:
// such a partition moves by its used sectors and has its boot sector fixed.
#include "engine/core/move/ksmove.h"
#include "engine/fat_hpfs/fatvol.h"

namespace {

VOLUME_BASE* MakeFatVolume(partition_info_tag* pi) { return new FAT_VOLUME(pi); }

}  // namespace

void FatRegisterMoveVolume() {
  ksRegisterVolumeFactory(FS_FAT, MakeFatVolume);
  ksRegisterVolumeFactory(FS_FAT32, MakeFatVolume);
}
