// Entry points: check, convert, move, room to move, and the type byte of a
// not-formatted partition.
#include <algorithm>
#include <memory>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kslegal.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksengine.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/kernel/uibridge.h"
#include "engine/core/move/ksmove.h"
#include "engine/core/ops/enops.h"

namespace {

// Entry points that wrap the file system drivers' work on one partition record: argument and
// version checks first, then the driver's slot, then an update of the record's figures, with the
// result logged through enComplete on most paths. Work whose driver slot is empty ends in
// FSD_NOT_AVAILABLE. Convert and move share one tail: refresh the legal operations, recount free
// sectors, report a changed first-disk MBR, then finish the progress display. Each step after a
// failure is skipped except the legal-operations refresh, so the first error is the one returned.
constexpr uint32_t kSeverityWarning = 64;
constexpr uint32_t kSeverityFatal = 128;
constexpr uint32_t kCheckMaxErrors = 100;
constexpr uint32_t kCheckUnfixed = 30;
constexpr uint32_t kCheckSeverity = 96;

char Letter(const partition_info_tag* pi) { return pi ? pi->cDriveLetter : ' '; }

}  // namespace

int enComplete(const char* name, int ret) {
  // The cast through uint32_t makes a negative code print as its 32-bit pattern: -1 is logged as
  // 4294967295.
  dprintf("\n%s complete (ksRet == %lu)", name, static_cast<unsigned long>(static_cast<uint32_t>(ret)));
  return ret;
}

int enRefuseNotSupported(const partition_info_tag* pi) {
  // A null record passes as supported, so callers have to test for null themselves.
  if (!pi || !(pi->ulFlags & PI_NOT_SUPPORTED)) return 0;
  dprintf("\n%s: the version of its file system is not supported", ksID(const_cast<partition_info_tag*>(pi)));
  return KSERR_FAT_VERSION;
}

bool enOnFirstDiskMbr(const partition_info_tag* pi) {
  // Disk numbers count from 0. A logical drive is left out because its entry lies in an extended
  // boot record, not in the MBR.
  return pi && pi->pDisk && pi->pDisk->usDiskNum == 0 && !IsLogical(pi);
}

int ksQueryPartFreeSects(partition_info_tag* pi) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  // The file count starts from the record's present figure, so a driver that does not set it
  // leaves the old count in place.
  uint32_t free = 0, files = pi->ulFiles;
  int rc = ksFsFreeSects(pi, &free, &files);
  if (rc == 0) {
    // Clamping to the partition size keeps the subtraction below from wrapping: with ulSize 1000
    // and 1200 reported free, ulFree becomes 1000 and ulUsed 0.
    pi->ulFree = std::min(free, pi->ulSize);
    pi->ulUsed = pi->ulSize - pi->ulFree;
    pi->ulFiles = files;
    return 0;
  }
  // Only "not available" leads to the fallback; a real error is returned with the record's figures
  // untouched.
  if (rc != FSD_NOT_AVAILABLE) return rc;
  // Without free-space figures the used sectors from the start will do.
  uint32_t used = 0;
  rc = ksFsUsedSects(pi, &used);
  if (rc == 0) {
    pi->ulUsed = std::min(used, pi->ulSize);
    pi->ulFree = pi->ulSize - pi->ulUsed;
    return 0;
  }
  // A driver that offers neither figure is no failure, otherwise a finished move or conversion
  // would be reported as failed.
  return rc == FSD_NOT_AVAILABLE ? 0 : rc;
}

namespace {

int CheckFs(partition_info_tag* pi, bool before) {
  int ret;
  if (pi->ucFsType == FS_BAD_MBR) {
    // For a bad-MBR record ulEpbrSect is passed on as the error code to log, not used as a sector.
    // This branch never sets PI_CHECKED.
    ret = G_pErrorList ? G_pErrorList->LogError(static_cast<int>(pi->ulEpbrSect), kSeverityFatal) : 0;
  } else {
    const FS_DRIVER* d = ksFindFsDriver(pi->ucFsType);
    // A driver without checkBefore falls through to its ordinary check.
    if (d && before && d->checkBefore)
      ret = d->checkBefore(pi);
    else
      ret = (d && d->check) ? d->check(pi) : FSD_NOT_AVAILABLE;
    // Only a check that ran and passed marks the partition: a later resize
    // must not take an unchecked file system for a checked one.
    if (ret == 0) pi->ulFlags |= PI_CHECKED;
  }
  return ret;
}

}  // namespace

int ksCheckFs(partition_info_tag* pi, int /*unlocked: the records' checks take no such flag*/) {
  dprintf("\nksCheckFs (%c:)  ...", Letter(pi));
  if (!pi) return enComplete("ksCheckFs", KSERR_BAD_ARGUMENT);
  return enComplete("ksCheckFs", CheckFs(pi, false));
}

int ksCheckFsBefore(partition_info_tag* pi) {
  dprintf("\nksCheckFsBefore (%c:)  ...", Letter(pi));
  if (!pi) return enComplete("ksCheckFsBefore", KSERR_BAD_ARGUMENT);
  return enComplete("ksCheckFsBefore", CheckFs(pi, true));
}

int enCheck(partition_info_tag* pi, uint32_t) {
  dprintf("\nenCheck (%c) ...", Letter(pi));
  if (!pi) return enComplete("enCheck", KSERR_BAD_ARGUMENT);
  if (const int no = enRefuseNotSupported(pi)) return enComplete("enCheck", no);
  int ret = G_pErrorList ? G_pErrorList->SetupErrorList(kCheckMaxErrors, kCheckUnfixed, kCheckSeverity) : 0;
  if (ret != 0) return enComplete("enCheck", ret);
  uint32_t handle = 0;
  bool held = false;
  // A bad-MBR record is checked without opening or locking a volume, so held stays false.
  if (pi->ucFsType != FS_BAD_MBR) {
    ret = ksLogOpen(pi, &handle);
    if (ret != 0) return enComplete("enCheck", ret);
    held = true;
    if (ksLogLock(handle) != 0) {
      dprintf("enCheck: Unable to lock partition, continue but warn user.\n");
      // The handle is closed here and held cleared, so the end of the function does not unlock or
      // close it a second time.
      ksLogClose(handle);
      held = false;
      // The error list decides whether to go on: 0 continues with the unlocked check, anything
      // else ends it.
      ret = G_pErrorList ? G_pErrorList->LogError(KSERR_OPEN_FILES_NO_LOCK, kSeverityWarning) : 0;
      if (ret != 0) return enComplete("enCheck", ret);
    }
  }
  ret = ksCheckFs(pi, held ? 0 : 1);
  // The legal operations are refreshed only after a passed check, while the lock is still held,
  // and their error becomes the result.
  if (ret == 0) ret = ksLegalOps(pi);
  if (held) {
    ksLogUnlock(handle, 0);
    ksLogClose(handle);
  }
  dprintf("\nenCheck complete (ksRet == %lu)", static_cast<unsigned long>(static_cast<uint32_t>(ret)));
  return ret;
}

int enConvert(partition_info_tag* pi, const convert_info_tag* info) {
  if (!pi || !info) return KSERR_BAD_ARGUMENT;
  if (const int no = enRefuseNotSupported(pi)) return no;
  dprintf("\nenConvert (%c: from FSType %d to FSType %d)  ...", Letter(pi), pi->ucFsType, info->targetFsType);
  std::unique_ptr<PROGRESS> progress(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
  if (!progress) return enComplete("enConvert", KSERR_NO_MEMORY);
  dprintf("enConvert: Convert %s\n", ksID(pi));
  const FS_DRIVER* d = ksFindFsDriver(pi->ucFsType);
  if (!d || !d->convert) return enComplete("enConvert", FSD_NOT_AVAILABLE);
  // Without a user interface the answer counts as yes. Any other answer is returned as the result,
  // before the volume is touched.
  const int answer = ui ? ui->YesNo(EN_TEXT_CONVERT_HPFS_TITLE, EN_TEXT_CONVERT_HPFS, UIBRIDGE_YES, 0) : UIBRIDGE_YES;
  if (answer != UIBRIDGE_YES) return enComplete("enConvert", answer);
  progress->SetRange(0, 99);
  uint32_t out = 0;
  int ret = d->convert(pi, &out, info);
  // Runs even when the conversion failed, and its own result is dropped so that it cannot hide the
  // conversion's.
  ksLegalOps(pi);
  if (ret == 0) ret = ksQueryPartFreeSects(pi);
  if (ret == 0 && enOnFirstDiskMbr(pi)) ret = FirstMbrChanged();
  if (ret == 0) ret = progress->Done();
  return enComplete("enConvert", ret);
}

int enMove(partition_info_tag* pi, uint32_t newStart, uint32_t mode) {
  dprintf("\nenMove (%c:) ...", Letter(pi));
  if (!pi) return enComplete("enMove", KSERR_BAD_ARGUMENT);
  if (const int no = enRefuseNotSupported(pi)) return enComplete("enMove", no);
  std::unique_ptr<PROGRESS> progress(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
  if (!progress) return enComplete("enMove", KSERR_NO_MEMORY);
  progress->SetText(EN_TEXT_MOVING);
  dprintf("enMove: Move %s from %lu to %lu\n", ksID(pi), static_cast<unsigned long>(pi->ulStart),
          static_cast<unsigned long>(newStart));
  int ret = ksMove(pi, newStart, mode);
  // A partition whose type has no driver record skips the recount, and the move's own result
  // stands.
  if (ret == 0 && ksFindFsDriver(pi->ucFsType)) ret = ksQueryPartFreeSects(pi);
  const int legal = ksLegalOps(pi);
  (void)legal;
  if (ret == 0 && enOnFirstDiskMbr(pi)) ret = FirstMbrChanged();
  if (ret == 0) ret = progress->Done();
  return enComplete("enMove", ret);
}

int enGetMoveInfo(partition_info_tag* pi, move_info_tag* info) {
  dprintf("\nenGetMoveInfo (%c:)  ...", Letter(pi));
  // Bad arguments also give 0 and leave *info as it was, so the return value does not tell a
  // caller whether the figures were filled in.
  if (!pi || !info || !pi->pDisk) return 0;
  *info = move_info_tag{};
  info->ulSize = pi->ulSize;
  ksQueryMoveRoom(pi, &info->ulDown, &info->ulUp);
  dprintf("\nenGetMoveInfo complete");
  return 0;
}

int UpdateUnformatted(partition_info_tag* pi) {
  dprintf("\nUpdateUnformatted ...");
  if (!pi || !pi->pDisk) return enComplete("UpdateUnformatted", KSERR_BAD_ARGUMENT);
  // A partition that is already formatted keeps its type byte, and this counts as success.
  if (pi->ucFsType != FS_UNFORMATTED) return enComplete("UpdateUnformatted", 0);
  int ret = ksUpdateUnformattedType(pi);
  if (ret == 0 && enOnFirstDiskMbr(pi)) ret = FirstMbrChanged();
  return enComplete("UpdateUnformatted", ret);
}

int FixupPartitionType(partition_info_tag* pi, uint8_t* type) {
  // The decision rests on the record's present type; *type is only the value changed, and it stays
  // as passed when that type is not a known hidden one.
  if (pi && type && IsPartKnownHidden(pi->ucType)) *type = ApplyHidden(*type, 1);
  return 0;
}
