// Entry points that size a partition: its size range, its limits object and
// the resize itself (checks around it, the geometry change with its retry
// ladder, the extended partition's move and resize, quarantine on failure).
#include <algorithm>
#include <memory>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kslegal.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/disks/partlimits.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksengine.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/os/oslayer.h"
#include "engine/core/ops/enops.h"

namespace {

constexpr uint32_t kMinExtended = 1024;
constexpr uint32_t kMinUnformattedNtfs = 1000;
constexpr uint32_t kResizeMaxErrors = 100;
constexpr uint32_t kResizeUnfixed = 1;
constexpr uint32_t kResizeSeverity = 96;
// How many cylinders above the target a shrink steps through when the
// volume's free space does not let it go there at once.
constexpr uint32_t kShrinkSteps = 3;
// Reboot-rule kinds.
constexpr int kRebootResize = 7;
constexpr int kRebootGeometry = 8;

// A record without a cylinder size gets its value back unrounded, so ksRoundSize is not called
// with a zero cylinder.
uint32_t RoundUpCyl(const partition_info_tag* pi, uint32_t value) {
  if (pi->ulCylSects == 0) return value;
  return ksRoundSize(pi->ulToNextCyl, pi->ulCylSects, value, KS_ROUND_UP);
}

// The geometry change, and when the volume's free space refuses it at once,
// one step of a cylinder toward the target first (growing), or up to three
// steps of one, two and three cylinders above the target (shrinking).
int ChangeWithLadder(const EN_GEOMETRY_CHANGE& change, partition_info_tag* pi, PARTITION_LIMITS* limits,
                     uint32_t mode) {
  // Only KSERR_NO_DISK_SPACE starts the ladder; success or another error goes straight back
  // without a second attempt.
  int ret = change(limits, mode);
  if (ret != KSERR_NO_DISK_SPACE) return ret;
  const uint32_t start = limits->GetPlannedStart();
  const uint32_t target = limits->GetSize();
  const uint32_t current = pi->ulSize;
  // Zero, for a record without a disk or a disk without geometry, turns the ladder off, and the
  // first refusal is then the result.
  const uint64_t cyl = pi->pDisk ? uint64_t{pi->pDisk->usHeads} * pi->pDisk->usSectsPerTrack : 0;
  int step = KSERR_NO_DISK_SPACE;
  bool made = false;
  if (cyl != 0 && target > current) {
    if (uint64_t{current} + cyl <= UINT32_MAX) {
      limits->InitLimitsForBatch(start, static_cast<uint32_t>(current + cyl));
      step = change(limits, mode);
      made = true;
    }
  } else if (cyl != 0) {
    // With 16065 sectors a cylinder, a shrink from 100000 to 40000 tries 56065, then 72130, then
    // 88195. From 60000 it tries only 56065, as 72130 is no longer below the present size. A step
    // refused for space leads to the next larger one; success or another error ends the loop.
    for (uint32_t k = 1; k <= kShrinkSteps; ++k) {
      const uint64_t planned = uint64_t{target} + k * cyl;
      if (planned >= current) break;
      limits->InitLimitsForBatch(start, static_cast<uint32_t>(planned));
      step = change(limits, mode);
      made = true;
      if (step != KSERR_NO_DISK_SPACE) break;
    }
  }
  // When no step succeeded, the target goes back into the limits so that the caller's object does
  // not keep an intermediate size.
  if (!made || step != 0) {
    limits->InitLimitsForBatch(start, target);
    return step;
  }
  // The step made room, so the target gets one more attempt. Its status is final: if it fails, the
  // volume has still been through the intermediate change.
  limits->InitLimitsForBatch(start, target);
  return change(limits, mode);
}

// The extended partition: a new start through the move, a new end through
// the table, and its type byte in line with cylinder 1024.
int ResizeExtended(partition_info_tag* pi, PARTITION_LIMITS* limits, uint32_t mode, uint32_t* quarantine) {
  // Taken before enMove runs, because the test below compares the planned end with the one the
  // partition came in with.
  const uint32_t oldEnd = pi->ulStart + pi->ulSize;
  const uint32_t start = limits->GetPlannedStart();
  const uint32_t size = limits->GetSize();
  int ret = 0;
  if (start != pi->ulStart) ret = enMove(pi, start, mode);
  if (ret == 0 && uint64_t{start} + size != oldEnd) {
    std::unique_ptr<PROGRESS> progress(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
    if (!progress) return KSERR_NO_MEMORY;
    progress->SetText(EN_TEXT_RESIZING);
    ret = ksResize(pi, size, mode, quarantine);
    if (ret == 0) ret = progress->Done();
  }
  if (ret != 0 || !pi->pDisk) return ret;
  // An end exactly at ulSects1024 still counts as inside. Only 0x05 and its LBA form 0x0F are
  // exchanged; other type bytes stay as they are.
  const bool beyond = EndOf(pi) > pi->pDisk->ulSects1024;
  if (beyond && pi->ucType == 0x05) ret = ksChangePartType(pi, 0x0F, pi->ucFsType);
  else if (!beyond && pi->ucType == 0x0F) ret = ksChangePartType(pi, 0x05, pi->ucFsType);
  return ret;
}

}  // namespace

// The caller's structure is filled in only at the end, so an error return leaves it untouched.
int enGetResizeInfo(partition_info_tag* pi, resize_info_tag* info) {
  if (!pi || !info || !pi->pDisk) return KSERR_BAD_ARGUMENT;
  const uint32_t size = pi->ulSize;
  uint32_t maxSize = pi->ulMaxSize;
  const disk_info_tag* disk = pi->pDisk;
  // A growing range is cut at the end of the disk: start 63 on a disk of 1000063 sectors allows at
  // most 1000000. A total of 0xFFFFFFFF gives no bound, and a total below the start is skipped
  // because the subtraction would wrap.
  if (maxSize > size && disk->ulTotalSects != 0xFFFFFFFFu && disk->ulTotalSects >= pi->ulStart)
    maxSize = std::min(maxSize, disk->ulTotalSects - pi->ulStart);
  uint32_t minSize = 0;
  switch (pi->ucFsType) {
    case FS_EXTENDED:
      // An entirely free extended partition may shrink to the rounded floor, an entirely used one
      // not at all; in between, ulUsedAtStart sets the minimum.
      if (pi->ulFree == size) minSize = RoundUpCyl(pi, kMinExtended);
      else if (pi->ulUsed == size) minSize = size;
      else minSize = ulUsedAtStart(pi);
      break;
    case FS_UNFORMATTED:
      minSize = (pi->ucType == 0x07 || pi->ucType == 0x17) ? RoundUpCyl(pi, kMinUnformattedNtfs) : pi->ulToNextCyl;
      break;
    default: {
      // A file system sized through its own limits object has no range here.
      const FS_DRIVER* d = ksFindFsDriver(pi->ucFsType);
      if (!d || d->makeLimits || !d->resizeLimits) return FSD_NOT_AVAILABLE;
      uint32_t fsMin = 0, fsMax = 0;
      const int rc = d->resizeLimits(pi, &fsMin, &fsMax);
      if (rc != 0) return rc;
      // The driver's minimum is capped at the present size before rounding, so a volume already
      // below it is not given a minimum based on the larger figure. A driver maximum of zero adds
      // no bound.
      minSize = RoundUpCyl(pi, std::min(fsMin, size));
      if (fsMax != 0) maxSize = std::min(maxSize, RoundUpCyl(pi, fsMax));
      break;
    }
  }
  info->ulMinSize = minSize;
  info->ulMaxSize = maxSize;
  return 0;
}

// The caller owns the object in *out and must delete it on errors too: a failed Init returns with
// the object still there. Once the arguments are accepted *out is null until an object is made, so
// deleting it is valid on those paths as well.
int enGetResizeLimits(partition_info_tag* pi, PARTITION_LIMITS** out, uint32_t mode) {
  dprintf("\nenGetRisizeLimits ...");
  if (!pi || !out) return enComplete("enGetResizeLimits", KSERR_BAD_ARGUMENT);
  *out = nullptr;
  if (const int no = enRefuseNotSupported(pi)) return enComplete("enGetResizeLimits", no);
  const FS_DRIVER* d = ksFindFsDriver(pi->ucFsType);
  int ret;
  if (d && d->makeLimits) {
    ret = d->makeLimits(pi, mode, out);
    if (ret != 0 || !*out) return enComplete("enGetResizeLimits", ret != 0 ? ret : KSERR_NO_MEMORY);
  } else {
    resize_info_tag ri;
    ret = enGetResizeInfo(pi, &ri);
    if (ret != 0) return enComplete("enGetResizeLimits", ret);
    *out = new PARTITION_LIMITS();
    if (!*out) return enComplete("enGetResizeLimits", KSERR_NO_MEMORY);
    ret = (*out)->Init(pi, ri.ulMinSize, ri.ulMaxSize, pi->ulSize);
    if (ret != 0) return enComplete("enGetResizeLimits", ret);
  }
  // The left edge gets its range from the move information, whichever way the object was made.
  move_info_tag mi;
  enGetMoveInfo(pi, &mi);
  (*out)->SetLeftEdgeLimits(mi.ulDown, mi.ulUp);
  return enComplete("enGetResizeLimits", 0);
}

int enResize(partition_info_tag* pi, PARTITION_LIMITS* limits, uint32_t mode) {
  // The empty function makes enResizeWith fall back on the driver's own changeGeometry.
  return enResizeWith(pi, limits, mode, nullptr);
}

// The steps run inside a lambda so that each early return still reaches the unlock and close
// below. A geometry change passed in by the caller takes precedence over the driver's; without
// either, the work goes to ResizeExtended or ksResize.
int enResizeWith(partition_info_tag* pi, PARTITION_LIMITS* limits, uint32_t mode, const EN_GEOMETRY_CHANGE& own) {
  dprintf("\nenResize (%c:)...", pi ? pi->cDriveLetter : ' ');
  if (!pi || !limits) return enComplete("enResize", KSERR_BAD_ARGUMENT);
  if (const int no = enRefuseNotSupported(pi)) return enComplete("enResize", no);
  const uint32_t memBefore = ksQueryCoreAvail();
  uint32_t handle = 0;
  int ret = ksLogOpen(pi, &handle);
  if (ret != 0) return enComplete("enResize", ret);
  ret = ksLogLock(handle);
  if (ret != 0) {
    ksLogClose(handle);
    return enComplete("enResize", ret);
  }

  const bool extended = pi->ucFsType == FS_EXTENDED;
  const FS_DRIVER* d = ksFindFsDriver(pi->ucFsType);
  // The share is spent twice, before and after the change: 20 gives the ranges 0 to 20, 20 to 80
  // and 80 to 100. Above 50 the middle range would run backwards, hence the cap.
  const uint32_t share = d ? std::min<uint32_t>(d->checkShare, 50) : 0;
  uint32_t quarantine = 0;
  std::unique_ptr<PROGRESS> progress;

  auto work = [&]() -> int {
    int rc = osNotifyDismount(pi);
    if (rc == 0 && G_pErrorList) rc = G_pErrorList->SetupErrorList(kResizeMaxErrors, kResizeUnfixed, kResizeSeverity);
    if (rc != 0) return rc;
    // An extended partition gets no progress object here, since ResizeExtended makes its own; the
    // later uses therefore test the pointer.
    if (!extended) {
      progress.reset(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
      if (!progress) return KSERR_NO_MEMORY;
      uint32_t text = EN_TEXT_RESIZING;
      fs_geometry_tag g;
      // The geometry planned for these limits may name another file system, in which case the user
      // is told of a conversion. g is read only after the query succeeded.
      if (d && d->geometry && d->geometry(limits, &g, 0) == 0 && g.fsType != 0 && g.fsType != pi->ucFsType)
        text = EN_TEXT_CONVERTING;
      progress->SetText(text);
    }
    // The check before: once a run is enough; the one after always runs.
    // A record without a check has nothing to check (as for a move).
    if (d && d->check) {
      if (!(pi->ulFlags & PI_CHECKED)) {
        if (progress) progress->SetRange(0, share);
        rc = ksCheckFsBefore(pi);
        if (rc != 0) return rc;
      }
      // The flag is used up here, so a later run checks the volume again.
      pi->ulFlags &= ~PI_CHECKED;
    }
    if (progress) progress->SetRange(d ? share : 0, 100 - share);

    if (own || (d && d->changeGeometry)) {
      const EN_GEOMETRY_CHANGE change =
          own ? own : EN_GEOMETRY_CHANGE([&](PARTITION_LIMITS* l, uint32_t m) { return d->changeGeometry(pi, l, m); });
      // Only the lowest mode bit reaches the geometry change; the other two paths get the whole
      // mode.
      rc = ChangeWithLadder(change, pi, limits, mode & 1);
      if (rc != 0) {
        quarantine = 1;
        return rc;
      }
      ksSeeIfRebootNeededAndSetFlag(kRebootGeometry, pi);
    } else if (extended) {
      // Unlike the other two paths, a failure here does not force quarantine: the flag is what
      // ksResize stored, or still zero if the move failed first.
      rc = ResizeExtended(pi, limits, mode, &quarantine);
      if (rc != 0) return rc;
      ksSeeIfRebootNeededAndSetFlag(kRebootResize, pi);
    } else {
      // ksResize refuses a partition without PI_LOCKED, so this must stay between lock and unlock.
      // It also rounds to cylinders, so the final size can differ from the one in the limits.
      rc = ksResize(pi, limits->GetSize(), mode, &quarantine);
      if (rc != 0) {
        quarantine = 1;
        return rc;
      }
      ksSeeIfRebootNeededAndSetFlag(kRebootResize, pi);
    }

    if (d && d->check) {
      if (progress) progress->SetRange(100 - share, 100);
      rc = ksCheckFs(pi, 0);
      if (rc != 0) return rc;
    }
    if (enOnFirstDiskMbr(pi)) {
      rc = FirstMbrChanged();
      if (rc != 0) return rc;
    }
    rc = osNotifyMount(pi);
    if (rc != 0) {
      quarantine = 1;
      return rc;
    }
    return progress ? progress->Done() : 0;
  };
  ret = work();

  // The type is read after the work, not before it. Unformatted space is held even on success,
  // while a failed first check leaves the flag at zero because the size has not been touched yet.
  const bool hold = quarantine != 0 || (ret == 0 && pi->ucFsType == FS_UNFORMATTED);
  ksLogUnlock(handle, hold ? KSUNLOCK_QUARANTINE : 0);
  ksLogClose(handle);
  // The legal operations are rebuilt only after a success, and a failure there becomes the result.
  if (ret == 0) ret = ksResetLegalOps();
  // Freed before the second memory reading, so that the difference does not include the progress
  // object.
  progress.reset();
  const uint32_t memAfter = ksQueryCoreAvail();
  dprintf("enResize: Mem before = %ld\tMem After = %ld\tDiff = %ld\r\n", static_cast<long>(memBefore),
          static_cast<long>(memAfter), static_cast<long>(memBefore) - static_cast<long>(memAfter));
  return enComplete("enResize", ret);
}
