// Entry points: a bad-sector retest of a volume and the copy of a partition.
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/ops/enops.h"

// Thin wrappers that log the start and result of a bad-sector retest and a partition copy. The
// retest goes through the driver's slot after the null and version checks, while the copy leaves
// its work to ksCopyPartition.
int enRetestBadSectors(partition_info_tag* pi) {
  dprintf("\nenRetestBadSectors (%c:) ...", pi ? pi->cDriveLetter : ' ');
  if (!pi) return enComplete("enRetestBadSectors", KSERR_BAD_ARGUMENT);
  if (const int no = enRefuseNotSupported(pi)) return enComplete("enRetestBadSectors", no);
  const FS_DRIVER* d = ksFindFsDriver(pi->ucFsType);
  const int ret = (d && d->retestBadSectors) ? d->retestBadSectors(pi) : FSD_NOT_AVAILABLE;
  return enComplete("enRetestBadSectors", ret);
}

int enCopyPartition(partition_info_tag* source, partition_info_tag* freePi, uint32_t offset, uint32_t mode,
                    char letter) {
  dprintf("\nenCopyPartition (%c: --> %c: ...", source ? source->cDriveLetter : ' ', letter ? letter : ' ');
  // A null source is guarded above only for the log line; it is still passed on here.
  const int ret = ksCopyPartition(source, freePi, offset, mode, letter);
  return enComplete("enCopyPartition", ret);
}
