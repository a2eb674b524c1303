// The batch operations on volumes: copy, format, label, move and resize
// (with or without new file-system geometry) and the bad-sector retest.
#include <memory>

#include "engine/core/batch/ksbatchops.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/partlimits.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/ops/enops.h"

namespace {

// "Error 1." alone would not say which operation the engine lacks.
int Shown(int ret, uint16_t type) {
  if (ret == FSD_NOT_AVAILABLE) ksBatchShowNotAvailable(ksBatchKeyword(type), "");
  return ret;
}

// The result is logged as an unsigned 32-bit value, so a code of -1 appears as 4294967295.
int Done(const char* who, int ret) {
  dprintf("\n%s::ExecuteOp complete (ksRet == %lu)", who, static_cast<unsigned long>(static_cast<uint32_t>(ret)));
  return ret;
}

}  // namespace

// ---------------------------------------------------------------------------
// COPY, FORMAT, LABEL, BADSECTOR_RETEST

int KSBatchCopy::Step(partition_info_tag* pi) {
  disk_info_tag* disk = GetDi(usDstDiskNum);
  if (!disk || disk->usDiskNum != usDstDiskNum || ulDstEndSect <= ulDstStartSect) return KSERR_BATCH_COPY_DEST;
  // ulDstEndSect lies one past the destination, hence the - 1: a line giving 1000 to 2000 asks for
  // sectors 1000 through 1999.
  partition_info_tag* freePi = ksFindPart(disk->piFirst, ulDstStartSect, ulDstEndSect - 1, PC_FREE);
  if (!freePi) {
    dprintf("\nKSBatchCopy: no free space at %u-%u on disk %u.", ulDstStartSect, ulDstEndSect, usDstDiskNum);
    return KSERR_BATCH_COPY_DEST;
  }
  // The copy goes where the line says, not wherever its free space begins.
  const uint32_t offset = ulDstStartSect > freePi->ulStart ? ulDstStartSect - freePi->ulStart : 0;
  const uint32_t mode = ksBatchModeBits(usDstDiskNum) & KSBATCH_MODE_TEST_BAD_SECTS;
  return Shown(enCopyPartition(pi, freePi, offset, mode, cDriveLetter), GetOperationType());
}

int KSBatchFormat::Step(partition_info_tag* pi) {
  const uint32_t mode = ksBatchModeBits(idBefore.usDiskNum) & KSBATCH_MODE_TEST_BAD_SECTS;
  return Shown(enFormat(pi, ucNewFsType, newLabel.szLabel, mode), GetOperationType());
}

// A label change asks for no restart: whatever ExecuteCommon stores is overwritten with 0, after a
// failure too. The local gives a null reboot somewhere to point.
int KSBatchSetVolLabel::ExecuteOp(uint16_t opNum, uint16_t opCount, int* reboot) {
  int dummy = 0;
  if (!reboot) reboot = &dummy;
  const int ret = ExecuteCommon(opNum, opCount, reboot);
  *reboot = 0;
  return ret;
}

int KSBatchSetVolLabel::Step(partition_info_tag* pi) {
  return Shown(enLabel(pi, newLabel.szLabel), GetOperationType());
}

int KSBatchBadSectorRetest::ExecuteOp(uint16_t opNum, uint16_t opCount, int* reboot) {
  int dummy = 0;
  if (!reboot) reboot = &dummy;
  const int ret = ExecuteCommon(opNum, opCount, reboot);
  *reboot = 0;
  return ret;
}

int KSBatchBadSectorRetest::Step(partition_info_tag* pi) {
  return Shown(enRetestBadSectors(pi), GetOperationType());
}

// ---------------------------------------------------------------------------
// ADJUST, ADJUST_FAT

int KSBatchAdjust::MakeLimits(partition_info_tag* pi, uint32_t mode, PARTITION_LIMITS** limits) {
  *limits = nullptr;
  const FS_DRIVER* d = ksFindFsDriver(pi->ucFsType);
  if (d && d->makeLimits) {
    // The driver's own limits come first; plain ones serve file systems that supply none. Success
    // without an object counts as out of memory, because the batch setup below dereferences the
    // pointer.
    const int rc = d->makeLimits(pi, mode, limits);
    if (rc != 0) return rc;
    if (!*limits) return KSERR_NO_MEMORY;
  } else {
    *limits = new PARTITION_LIMITS();
    if (!*limits) return KSERR_NO_MEMORY;
  }
  (*limits)->InitLimitsForBatch(ulNewStartSect, ulNewEndSect - ulNewStartSect);
  return 0;
}

int KSBatchFATAdjust::MakeLimits(partition_info_tag* pi, uint32_t mode, PARTITION_LIMITS** limits) {
  *limits = nullptr;
  const FS_DRIVER* d = ksFindFsDriver(pi->ucFsType);
  // Unlike the base version, this one has no fallback to plain limits: the requested cluster size,
  // kind and root entries are applied through the geometry hook.
  if (!d || !d->makeLimits || !d->geometry) {
    dprintf("\nKSBatchFATAdjust: file system %u has no cluster geometry.", pi->ucFsType);
    return FSD_NOT_AVAILABLE;
  }
  int rc = KSBatchAdjust::MakeLimits(pi, mode, limits);
  if (rc != 0) return rc;
  fs_geometry_tag g;
  g.clusterBytes = ulClusterBytes;
  g.kind = ucFatKind;
  g.rootEntries = ulRootEntries;
  rc = d->geometry(*limits, &g, 1);
  if (rc != 0) {
    // ExecuteOp takes ownership of the pointer even when this fails, so it must be null after the
    // delete or it would be freed twice.
    delete *limits;
    *limits = nullptr;
  }
  return rc;
}

int KSBatchAdjust::ExecuteOp(uint16_t opNum, uint16_t opCount, int* reboot) {
  const char* who = ChangesGeometry() ? "KSBatchFATAdjust" : "KSBatchAdjust";
  dprintf("\n%s::ExecuteOp ...", who);
  int dummy = 0;
  if (!reboot) reboot = &dummy;
  *reboot = 0;
  current_op_tag op{};
  op.usOpNum = opNum;
  op.usOpCount = opCount;
  FillIdentity(&op.before);
  op.after = op.before;

  partition_info_tag* pi = nullptr;
  int ret = FindRecorded(KSBATCH_ACCEPT_ALL, &pi);
  if (ret != 0) return Done(who, ret);
  // The end is exclusive, so equal values mean an empty partition. Refusing them also keeps the
  // unsigned subtraction below from wrapping.
  if (ulNewEndSect <= ulNewStartSect) return Done(who, KSERR_BATCH_PART_NOT_FOUND);
  const uint32_t newSize = ulNewEndSect - ulNewStartSect;
  const uint32_t oldStart = idBefore.ulStartSect;
  const uint32_t oldSize = idBefore.ulEndSect - idBefore.ulStartSect;
  op.after.ulNumSects = newSize;

  const uint32_t mode = ksBatchModeBits(idBefore.usDiskNum);
  PARTITION_LIMITS* raw = nullptr;
  ret = MakeLimits(pi, mode, &raw);
  // Ownership is taken before ret is tested, so an object left by a failed MakeLimits is released
  // as well.
  std::unique_ptr<PARTITION_LIMITS> limits(raw);
  if (ret != 0) return Done(who, Shown(ret, GetOperationType()));

  // The executor's progress object: the one that encloses a new one.
  PROGRESS* probe = new PROGRESS(UIBRIDGE_CANCEL_ALLOWED);
  if (!probe) return Done(who, KSERR_NO_MEMORY);
  PROGRESS* outer = probe->GetEnclosing();
  delete probe;
  const uint32_t lo = outer ? outer->GetRangeStart() : 0;
  const uint32_t hi = outer ? outer->GetRangeEnd() : 100;
  // A change made of two steps gives each one half of the enclosing range: with 20 to 60, the
  // first gets 20 to 40 and the second 40 to 60.
  const uint32_t mid = lo + (hi - lo) / 2;
  auto range = [&](uint32_t a, uint32_t b) {
    if (outer) outer->SetRange(a, b);
  };
  auto report = [&](uint16_t type, uint32_t distance) {
    op.usOpType = type;
    // Despite its name, the field carries the move distance in sectors here; a distance of 0 keeps
    // the value copied from op.before.
    if (distance) op.after.ulBytesPerSect = distance;
    Report(&op);
  };

  const bool sameSize = limits->GetSize() == oldSize;
  const uint32_t start = limits->GetPlannedStart();
  // When place and size both stay, neither enMove nor enResize is called, yet the restart flag is
  // set as after a real change. A geometry change goes on, since it can alter the clusters without
  // altering the bounds.
  if (!ChangesGeometry() && sameSize && start == oldStart) {
    *reboot = 1;
    return Done(who, 0);
  }
  // An extended partition is not passed to enMove even when its start changes: enResize gets the
  // planned start and size together in the limits.
  if (!ChangesGeometry() && idBefore.ucFsType == FS_EXTENDED) {
    report(KSB_RESIZE, 0);
    ret = enResize(pi, limits.get(), mode);
  } else if (start < oldStart) {
    const uint32_t distance = oldStart - start;
    if (sameSize) {
      report(KSB_MOVE_DOWN, distance);
      ret = enMove(pi, start, mode);
    } else {
      range(lo, mid);
      report(KSB_RESIZE_MOVE_DOWN, distance);
      // Going down, the move comes first to make room for growth. To turn 3000-5000 into
      // 1000-5000, it first becomes 1000-3000 and then grows; growing first would reach 7000.
      ret = enMove(pi, start, mode);
      if (ret == 0) {
        range(mid, hi);
        ret = enResize(pi, limits.get(), mode);
      }
    }
  } else if (start > oldStart) {
    const uint32_t distance = start - oldStart;
    if (sameSize) {
      report(KSB_MOVE_UP, distance);
      ret = enMove(pi, start, mode);
    } else {
      range(lo, mid);
      report(KSB_RESIZE_MOVE_UP, distance);
      // Going up, the order is reversed. To turn 1000-5000 into 3000-5000, it first shrinks to
      // 1000-3000 and then moves; moving at full size would reach 7000.
      ret = enResize(pi, limits.get(), mode);
      if (ret == 0) {
        range(mid, hi);
        ret = enMove(pi, start, mode);
      }
    }
  } else {
    uint16_t type = KSB_RESIZE;
    if (ChangesGeometry()) {
      const FS_DRIVER* d = ksFindFsDriver(pi->ucFsType);
      fs_geometry_tag g;
      // With 0 as last argument the hook fills g from the limits. A different file system type
      // there only changes what is reported; enResize is called the same way.
      if (d && d->geometry && d->geometry(limits.get(), &g, 0) == 0 && g.fsType != 0 &&
          g.fsType != idBefore.ucFsType) {
        type = KSB_CONVERT;
        op.after.bFsType = g.fsType;
      }
    }
    report(type, 0);
    ret = enResize(pi, limits.get(), mode);
  }
  if (ret == 0) *reboot = 1;
  return Done(who, Shown(ret, GetOperationType()));
}
