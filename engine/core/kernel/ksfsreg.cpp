#include "engine/core/kernel/ksfsreg.h"

#include "engine/core/files/ksfatfile.h"
#include "engine/fat_hpfs/fatvol.h"

void ksRegisterFileSystems() {
  FatRegisterVolume();       // FAT_VOLUME: moves, labels, used sectors
  ksRegisterFatFileLayer();  // KSFAT_FILE behind ksFileOpen
}
