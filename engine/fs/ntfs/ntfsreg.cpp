// The NTFS driver record: NTFS partitions give their label from $Volume and
// their free sectors and file count from the bitmaps, take labels, are
// checked (findings repairable through the bridge), formatted as NTFS 1.2
// volumes, open files through KSNTFS_FILE, move by their used clusters and
// resize in place.
#include <algorithm>
#include <cstring>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/files/cpcvt.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/fs/ntfs/ksntfsfile.h"
#include "engine/fs/ntfs/ntfsformat.h"
#include "engine/fs/ntfs/ntfsmove.h"
#include "engine/fs/ntfs/ntfscheck.h"
#include "engine/fs/ntfs/ntfscheckinfo.h"
#include "engine/fs/ntfs/ntfsvol.h"
#include "engine/fs/shared/usedlimits.h"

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

// Refused before the old volume is wiped: too small a partition keeps it.
int NtfsFormatFits(partition_info_tag* pi, uint8_t) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  return pi->ulSize < NTFS_MIN_FORMAT_SECTS ? KSERR_HPFS_TOO_SMALL : 0;
}

// The label goes in as UTF-16; the partition becomes type 0x07, hidden when
// it was a known hidden type.
int NtfsFormatSlot(partition_info_tag* pi, uint32_t, uint8_t, const char* label, uint32_t mode) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  uint16_t wide[257] = {};
  if (label && label[0]) cpcvt(CP_UNICODE, wide, CP_WIN, label, sizeof wide - 2);
  const uint8_t oldType = pi->ucType;
  int rc = ntfsFormat(pi, label && label[0] ? wide : nullptr, mode & 1);
  if (rc) return rc;
  const uint8_t type = IsPartKnownHidden(oldType) ? ApplyHidden(0x07, 1) : 0x07;
  rc = ksChangePartType(pi, type, FS_NTFS);
  if (rc == 0) pi->ucFsType = FS_NTFS;
  return rc;
}

// The label in UTF-16 on the partition the caller locked.
int NtfsWriteLabel(partition_info_tag* pi, uint32_t, const char* label) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  uint16_t wide[257] = {};
  if (label) cpcvt(CP_UNICODE, wide, CP_WIN, label, sizeof wide - 2);
  return ntfsSetVolLabel(pi, wide);
}

FILE_BASE* MakeNtfsFile() { return new KSNTFS_FILE(); }

int NtfsResizeSlot(partition_info_tag* pi, uint32_t newSize, uint32_t mode, uint32_t* out) {
  if (out) *out = 0;
  return ntfsResize(pi, newSize, mode);
}

const FS_DRIVER kNtfsDriver = {
    .name = "NTFS",
    .codes = {FS_NTFS},
    .codeCount = 1,
    .ops = PI_CAN_SET_LABEL | PI_CAN_FORMAT | PI_CAN_RESIZE | PI_CAN_MOVE | PI_CAN_CHECK,
    .flags = FSD_MOVABLE | FSD_CHECK_BEFORE_MOVE | FSD_BPB | FSD_OWN_FILE_LAYER | FSD_ASK_PAST_1023 | FSD_VOLUME_SERIAL,
    // NTFS partitions move by their used clusters.
    .makeVolume = ntfsMakeVolume,
    .check = NtfsCheckSlot,
    .readLabel = NtfsReadLabel,
    .writeLabel = NtfsWriteLabel,
    .usedSects = NtfsUsedSects,
    .freeSects = NtfsFreeSects,
    .resizeLimits = ksUsedMarginResizeLimits,
    .format = NtfsFormatSlot,
    .formatFits = NtfsFormatFits,
    .resize = NtfsResizeSlot,
    .checkShare = 10,
    .makeFile = MakeNtfsFile,
    .checkInfo = NtfsCheckInfo,
};

}  // namespace

void NtfsRegisterFsDriver() { ksRegisterFsDriver(&kNtfsDriver); }
