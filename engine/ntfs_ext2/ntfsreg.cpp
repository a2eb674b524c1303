// The NTFS driver record: NTFS partitions give their label from $Volume and
// their free sectors and file count from the bitmaps; they move by their used
// clusters and resize in place.  Check, format and the file layer are not in
// the engine yet: those slots stay "not available".
#include <algorithm>
#include <cstring>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/files/cpcvt.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/ntfs_ext2/ntfsmove.h"
#include "engine/ntfs_ext2/ntfsvol.h"
#include "engine/ntfs_ext2/usedlimits.h"

namespace {

int NtfsReadLabel(partition_info_tag* pi, char* label, size_t size) {
  if (!label || size == 0) return KSERR_BAD_ARGUMENT;
  uint16_t wide[256] = {};
  const int rc = ntfsGetVolLabel(pi, wide);
  if (rc) return rc;
  cpcvt(CP_WIN, label, CP_UNICODE, wide, static_cast<uint32_t>(std::min<size_t>(size, 256)));
  label[std::min<size_t>(size, 256) - 1] = '\0';
  return 0;
}

// Free sectors from the volume bitmap, files from the MFT bitmap, without
// locking the partition (nothing is written).
int NtfsFreeSects(partition_info_tag* pi, uint32_t* freeSects, uint32_t* files) {
  NTFS_VOLUME* vol = new NTFS_VOLUME(pi);
  if (!vol) return KSERR_NO_MEMORY;
  int rc = vol->bound ? vol->Init(0, 0, 0) : KSERR_VOLUME_IN_USE;
  if (rc == 0) {
    const uint32_t last = static_cast<uint32_t>(vol->totalClusters ? vol->totalClusters - 1 : 0);
    const uint64_t clear = vol->totalClusters ? vol->volBitmap->GetClearCount(0, last, 0xFFFFFFFFu) : 0;
    *freeSects = static_cast<uint32_t>(std::min<uint64_t>(clear * vol->sectsPerClust, 0xFFFFFFFFu));
    const uint32_t records = vol->GetMftRecords();
    if (files) *files = records ? vol->mftBitmap->GetSetCount(0, records - 1, 0xFFFFFFFFu) : 0;
  }
  const int rc2 = vol->UnInit();
  delete vol;
  // 1 reads as "not available"; a mount never answers it, but keep it apart.
  if (rc == FSD_NOT_AVAILABLE) rc = KSERR_NTFS_BOOT_SIGNATURE;
  return rc ? rc : rc2;
}

// Sectors in use: the partition less the free clusters' sectors.
int NtfsUsedSects(partition_info_tag* pi, uint32_t* usedSects) {
  if (!pi || !usedSects) return KSERR_BAD_ARGUMENT;
  uint32_t freeSects = 0, files = 0;
  const int rc = NtfsFreeSects(pi, &freeSects, &files);
  if (rc) return rc;
  *usedSects = pi->ulSize > freeSects ? pi->ulSize - freeSects : 0;
  return 0;
}

int NtfsResizeSlot(partition_info_tag* pi, uint32_t newSize, uint32_t mode, uint32_t* out) {
  if (out) *out = 0;
  return ntfsResize(pi, newSize, mode);
}

const FS_DRIVER kNtfsDriver = {
    .name = "NTFS",
    .codes = {FS_NTFS},
    .codeCount = 1,
    .ops = PI_CAN_SET_LABEL | PI_CAN_FORMAT | PI_CAN_RESIZE | PI_CAN_MOVE | PI_CAN_CHECK,
    .flags = FSD_MOVABLE | FSD_CHECK_BEFORE_MOVE | FSD_BPB | FSD_OWN_FILE_LAYER | FSD_ASK_PAST_1023,
    // NTFS partitions move by their used clusters.
    .makeVolume = ntfsMakeVolume,
    .readLabel = NtfsReadLabel,
    .usedSects = NtfsUsedSects,
    .freeSects = NtfsFreeSects,
    .resizeLimits = ksUsedMarginResizeLimits,
    .resize = NtfsResizeSlot,
    .checkShare = 10,
};

}  // namespace

void NtfsRegisterFsDriver() { ksRegisterFsDriver(&kNtfsDriver); }
