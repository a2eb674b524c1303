// The NTFS driver record: NTFS partitions give their label from $Volume and
// their free sectors and file count from the bitmaps, and are checked before
// a move (findings repairable through the bridge).  Format, resize,
// the file layer and the volume class for moves are not in the engine yet:
// those slots stay "not available".
#include <algorithm>
#include <cstring>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/files/cpcvt.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/ntfs_ext2/ntfscheck.h"
#include "engine/ntfs_ext2/ntfsvol.h"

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
  if (!pi || !freeSects) return KSERR_BAD_ARGUMENT;
  const uint32_t before = pi->ulFiles;
  int rc = ntfsEstimateFilesAndFreeSects(pi, freeSects);
  if (rc == 0 && files) *files = pi->ulFiles;
  pi->ulFiles = before;
  // 1 reads as "not available"; a mount never answers it, but keep it apart.
  if (rc == FSD_NOT_AVAILABLE) rc = KSERR_NTFS_BOOT_SIGNATURE;
  return rc;
}

// The check before and after a move: findings may be repaired only while the
// caller holds the partition's lock.
int NtfsCheckSlot(partition_info_tag* pi) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  ntfs_chkdsk_tag stats;
  return ntfsCheck(pi, &stats, (pi->ulFlags & PI_LOCKED) ? 0 : 1);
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

const FS_DRIVER kNtfsDriver = {
    .name = "NTFS",
    .codes = {FS_NTFS},
    .codeCount = 1,
    .ops = PI_CAN_SET_LABEL | PI_CAN_FORMAT | PI_CAN_RESIZE | PI_CAN_MOVE | PI_CAN_CHECK,
    .flags = FSD_MOVABLE | FSD_CHECK_BEFORE_MOVE | FSD_BPB | FSD_OWN_FILE_LAYER,
    // No volume class for moves yet: NTFS partitions move raw, every sector,
    // whatever version made them, until the NTFS volume's move slots exist.
    .check = NtfsCheckSlot,
    .readLabel = NtfsReadLabel,
    .usedSects = NtfsUsedSects,
    .freeSects = NtfsFreeSects,
};

}  // namespace

void NtfsRegisterFsDriver() { ksRegisterFsDriver(&kNtfsDriver); }
