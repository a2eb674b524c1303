#include "engine/core/ksfsreg.h"

#include "engine/core/ksfatfile.h"
#include "engine/fat_hpfs/fatvol.h"

void ksRegisterFileSystems() {
  FatRegisterVolume();       // FAT_VOLUME: moves, labels, used sectors
  ksRegisterFatFileLayer();  // KSFAT_FILE behind ksFileOpen
}
