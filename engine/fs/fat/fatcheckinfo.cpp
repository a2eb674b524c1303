// The check page of the information dialog: what the last walk of the volume
// counted, with the FAT's own cluster counts.
#include <cstring>

#include "engine/fs/fat/fatgeom.h"
#include "engine/fs/fat/fatvol.h"

int FAT_VOLUME::GetCheckInfo(FAT_CHECK_INFO* info) const {
  if (!info) return KSERR_BAD_ARGUMENT;
  std::memset(info, 0, sizeof *info);
  const FAT_VARS* v = fatVars;
  if (!v || !v->fatTable) return KSERR_FAT_NOT_LOADED;
  const uint64_t clustBytes = uint64_t{v->bytesPerSect} * v->sectsPerClust;
  const uint32_t all = v->clustCount;
  const uint32_t free = v->CountFreeClusts();
  const uint32_t bad = v->CountBadClusts();
  // A FAT that claims more free and bad clusters than it has counts none used.
  const uint32_t used = uint64_t{free} + bad <= all ? all - free - bad : 0;
  info->ullFileBytes = uint64_t{statFileClusts} * clustBytes;
  info->ullDirBytes = uint64_t{statDirClusts} * clustBytes;
  info->ullSlackBytes = statSlackBytes;
  info->ullUsedBytes = uint64_t{used} * clustBytes;
  info->ullFreeBytes = uint64_t{free} * clustBytes;
  info->ullBadBytes = uint64_t{bad} * clustBytes;
  info->ullAllBytes = uint64_t{all} * clustBytes;
  info->ulUsedClusts = used;
  info->ulFreeClusts = free;
  info->ulBadClusts = bad;
  info->ulAllClusts = all;
  info->ulFiles = statFiles;
  info->ulHiddenFiles = statHiddenFiles;
  info->ulDirs = statDirs;
  info->ulHiddenDirs = statHiddenDirs;
  info->ulEaFileBytes = statEaFileSize;
  info->ulFilesWithEas = statFilesWithEas;
  info->ulDirsWithEas = statDirsWithEas;
  info->ulLfnBytes = statLongNames > UINT32_MAX / 32 ? UINT32_MAX : statLongNames * 32;
  info->ulLfnEntries = statLongNames;
  return 0;
}
