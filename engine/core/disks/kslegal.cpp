// Legal operations and the copy rules.
#include "engine/core/disks/kslegal.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/core/disks/enbtman.h"
#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/disks/records.h"

namespace {

// What NT's fault-tolerant set members must never have done to them alone.
constexpr uint32_t kFtMemberForbidden = PI_CAN_SET_LABEL | PI_CAN_RESIZE_ROOT | PI_CAN_FORMAT |
                                        PI_CAN_RESIZE | PI_FAT_OPS | PI_CAN_MOVE | PI_CAN_CHECK;

constexpr uint32_t kAllButExtended = PC_PRIMARY | PC_EPBR | PC_LOGICAL;
constexpr uint32_t kAllPartitions = PC_PRIMARY | PC_EXTENDED | PC_EPBR | PC_LOGICAL;

disk_info_tag* g_testDisks = nullptr;

// The extended partition, extended boot records and the bad-MBR record are
// bookkeeping, not volumes: nothing can be copied from or to them.
bool IsPseudoRecord(const partition_info_tag* p) {
  return p->ucFsType == FS_EXTENDED || p->ucFsType == FS_EPBR || p->ucFsType == FS_BAD_MBR;
}

disk_info_tag* FirstDisk() {
  if (g_testDisks) return g_testDisks;
  disk_info_tag* d = nullptr;
  ksGetDiskInfo(&d);
  return d;
}

// Records that take an MBR slot: neither logical nor free space.
uint32_t PrimaryCount(const disk_info_tag* d) {
  uint32_t n = 0;
  for (const partition_info_tag* p : Records(d))
    if (!IsLogical(p) && p->ucFsType != FS_FREE) ++n;
  return n;
}

// Whether a record of one of the classes covers the sector.
bool Covered(disk_info_tag* d, uint64_t sector, uint32_t classMask) {
  if (sector > UINT32_MAX) return false;
  const uint32_t s = static_cast<uint32_t>(sector);
  return ksFindPart(d->piFirst, s, s, classMask) != nullptr;
}

// Whether a logical drive follows the extended partition.
bool HasLogicalDrive(const partition_info_tag* ext) {
  for (const partition_info_tag* p : Records::After(ext)) {
    if (!IsLogical(p)) break;
    if (ksPartClass(p) == PC_LOGICAL) return true;
  }
  return false;
}

bool IsHideableType(uint8_t type) {
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
      return true;
    default:
      return false;
  }
}

// Step 8: the operations of the record's file system, and the copy rule.
void FileSystemOps(partition_info_tag* pi, uint32_t& f) {
  disk_info_tag* d = pi->pDisk;
  const uint8_t fs = pi->ucFsType;

  if (fs == FS_UNFORMATTED) {
    f |= PI_CAN_FORMAT | PI_CAN_RESIZE | PI_CAN_MOVE;
    return;
  }
  if (fs == FS_BAD_MBR) {
    f |= PI_CAN_CHECK;
    return;
  }
  const FS_DRIVER* driver = ksFindFsDriver(fs);
  if (f & PI_UNREADABLE) {
    f |= PI_CAN_CHECK | PI_CAN_FORMAT;
    if (driver && (driver->flags & FSD_MOVE_UNREADABLE)) f |= PI_CAN_MOVE;
    return;
  }

  switch (fs) {
    case FS_FREE: {
      const bool noSlot = !IsLogical(pi) && FindAvailMbrSlot(d, 0) == PI_NO_SLOT;
      if (pi->ulStart < d->ulTotalSects && !noSlot) f |= PI_CAN_CREATE;
      break;
    }
    case FS_EXTENDED:
      f |= PI_CAN_RESIZE | PI_CAN_MOVE;
      if (!HasLogicalDrive(pi)) f |= PI_CAN_DELETE;
      break;
    default:
      if (!driver) {
        if (ksCanMoveUnknownPartTypes()) f |= PI_CAN_MOVE;
      } else if (!driver->volumeOps) {
        f |= driver->ops;
      } else {
        uint32_t ops = 0;
        if (driver->volumeOps(pi, &ops) != 0) return;  // no operations and no copy rule
        f |= ops;
      }
      break;
  }

  if (ksCanMovePartType(pi) || fs == FS_FREE) {
    // The partner marking touches every record, this one's 0x2000 included.
    pi->ulFlags = f;
    uint32_t partners = 0;
    ksSetPiCopy2(pi, &partners);
    f = pi->ulFlags;
    if (partners > 0) f |= PI_CAN_COPY;
  }
}

// Step 9: a partition can move only when there is room beside it.
bool HasRoomToMove(partition_info_tag* pi) {
  disk_info_tag* d = pi->pDisk;
  const uint64_t s = d->usSectsPerTrack;
  const uint64_t c = static_cast<uint64_t>(d->usHeads) * s;
  const uint64_t start = pi->ulStart;
  const bool logical = IsLogical(pi);
  const bool extended = pi->ucFsType == FS_EXTENDED;
  const uint32_t classes = logical ? kAllButExtended : kAllPartitions;

  bool before = start > s && !Covered(d, start - s - 1, classes);
  if (extended && start <= c) before = false;
  if (logical && start <= c + s) before = false;
  if (before) return true;

  if (extended) return !Covered(d, start + s, kAllButExtended) && pi->ulSize > c;
  return !Covered(d, EndOf(pi), classes) && EndOf(pi) < d->ulTotalSects;
}

// Step 10 by the resize limits: whether CanResize must go.
bool CannotResize(partition_info_tag* pi) {
  disk_info_tag* d = pi->pDisk;
  const int64_t c = static_cast<int64_t>(d->usHeads) * d->usSectsPerTrack;
  const bool extended = pi->ucFsType == FS_EXTENDED;

  bool candidate = extended;
  if (!candidate) {
    uint32_t minSize = 0;
    uint32_t maxSize = 0;
    if (ksFsResizeLimits(pi, &minSize, &maxSize) == 0 &&
        static_cast<int64_t>(maxSize) - static_cast<int64_t>(minSize) < c)
      candidate = true;
  }
  if (!candidate) return false;

  const uint64_t end = EndOf(pi);
  const bool cannotGrow = end >= d->ulTotalSects || Covered(d, end, kAllButExtended);
  if (!cannotGrow) return false;
  if (!extended) return true;
  return pi->ulSize > 0 && Covered(d, end - 1, PC_LOGICAL);
}

}  // namespace

// ---------------------------------------------------------------------------

int ksLegalOps(partition_info_tag* pi) {
  if (!pi || !pi->pDisk) return KSERR_BAD_ARGUMENT;
  disk_info_tag* d = pi->pDisk;
  const uint64_t end = EndOf(pi);
  const uint8_t fs = pi->ucFsType;
  const bool logical = IsLogical(pi);
  const bool active = (pi->ulFlags & PI_ACTIVE) != 0;

  // 1. Start afresh; the state bits and CanDeFrag (bit 14) stay.
  uint32_t f = pi->ulFlags & ~(PI_LEGAL_OPS_MASK | PI_BEYOND_1024);
  if (end > d->ulSects1024) f |= PI_BEYOND_1024;

  // A disk with a GUID partition table is listed, never changed: its MBR
  // holds only the protective entry, and its partitions are not in our tables.
  if (ksDiskHasGpt(d)) {
    pi->ulFlags = f;
    pi->ulBmLegalOps = 0;
    return 0;
  }
  // Likewise a volume of a newer version of a file system the engine knows:
  // it is sound, and nothing here may change it.
  if (f & PI_NOT_SUPPORTED) {
    pi->ulFlags = f;
    pi->ulBmLegalOps = 0;
    return 0;
  }

  // 2. Only a primary volume can boot.  The bad-MBR record has no table
  //    entry to mark (its ulEpbrSect holds an error code, not a sector).
  if (!active && !logical && fs != FS_FREE && fs != FS_EXTENDED && fs != FS_LINUX_SWAP && fs != FS_NETWARE &&
      fs != FS_BAD_MBR)
    f |= PI_CAN_SET_ACTIVE;

  // 3. Hiding; the partition that disk 0 boots from stays visible.
  if (IsPartKnownHidden(pi->ucType)) {
    f |= PI_CAN_UNHIDE;
  } else if (IsHideableType(pi->ucType) && !(active && !logical && d->usDiskNum == 0)) {
    f |= PI_CAN_HIDE;
  }

  // 4.
  if (fs != FS_FREE && fs != FS_EXTENDED && fs != FS_BAD_MBR) f |= PI_CAN_FORMAT | PI_CAN_DELETE;
  if (fs != FS_BAD_MBR) f |= PI_CAN_CHECK_INFO;

  // 5. The Boot Manager's own word.
  pi->ulFlags = f;
  BootManLegalOps(pi);
  f = pi->ulFlags;

  // 6-8.
  if (end > d->ulTotalSects) {
    f &= ~PI_CAN_FORMAT;
  } else if (logical && d->piExtended && EndOf(d->piExtended) > d->ulTotalSects) {
    f &= ~PI_CAN_DELETE;
  } else {
    FileSystemOps(pi, f);
  }

  // 9.
  if ((f & PI_CAN_MOVE) && !HasRoomToMove(pi)) f &= ~PI_CAN_MOVE;

  // 10.
  if (f & PI_CAN_RESIZE) {
    const FS_DRIVER* driver = ksFindFsDriver(fs);
    if (driver && (driver->flags & FSD_RESIZE_BY_USED)) {
      uint32_t used = 0;
      if (ksFsUsedSects(pi, &used) != 0) {
        // The volume cannot be had: the bits stay as they are.
        pi->ulFlags = f;
        return 0;
      }
      const uint64_t c = static_cast<uint64_t>(d->usHeads) * d->usSectsPerTrack;
      if (static_cast<uint64_t>(pi->ulMaxSize) < static_cast<uint64_t>(used) + c) f &= ~PI_CAN_RESIZE;
    } else if (CannotResize(pi)) {
      f &= ~PI_CAN_RESIZE;
    }
  }

  // 11. NT fault-tolerant set members are changed only as a whole set.
  if (pi->ucType == 0x86 || pi->ucType == 0x87) f &= ~kFtMemberForbidden;

  pi->ulFlags = f;
  return 0;
}

int ksResetLegalOps(disk_info_tag* disk) {
  if (!disk) return 0;
  for (partition_info_tag* p : Records(disk)) ksLegalOps(p);
  return 0;
}

int ksResetLegalOps() {
  int n = 0;
  for (disk_info_tag* d = FirstDisk(); d && n < KS_MAX_DISKS; d = d->pNext, ++n) ksResetLegalOps(d);
  return 0;
}

int ksSetPiCopy2(partition_info_tag* pi, uint32_t* count) {
  if (count) *count = 0;
  if (!pi) return KSERR_BAD_ARGUMENT;

  const bool isFree = pi->ucFsType == FS_FREE;
  const bool noPartners = IsPseudoRecord(pi);
  // A copy into primary free space needs an MBR slot of its own.
  const bool slotForCopy = isFree && (IsLogical(pi) || PrimaryCount(pi->pDisk) <= 3);
  const bool movable = ksCanMovePartType(pi) != 0;

  uint32_t partners = 0;
  int disks = 0;
  for (disk_info_tag* d = FirstDisk(); d && disks < KS_MAX_DISKS; d = d->pNext, ++disks) {
    const uint32_t primaries = PrimaryCount(d);
    for (partition_info_tag* r : Records(d)) {
      bool partner = false;
      if (noPartners) {
        partner = false;
      } else if (isFree) {
        partner = slotForCopy && r->ucFsType != FS_FREE && !IsPseudoRecord(r) && ksCanMovePartType(r) &&
                  CopyWillFit(r, pi);
      } else {
        partner = r->ucFsType == FS_FREE && movable && (IsLogical(r) || primaries < 4) && CopyWillFit(pi, r);
      }
      if (partner) {
        r->ulFlags |= PI_COPY_PARTNER;
        ++partners;
      } else {
        r->ulFlags &= ~PI_COPY_PARTNER;
      }
    }
  }
  if (count) *count = partners;
  return 0;
}

int CopyWillFit(const partition_info_tag* src, const partition_info_tag* freeSpace) {
  if (!src || !freeSpace || !freeSpace->pDisk) return 0;
  const disk_info_tag* fd = freeSpace->pDisk;
  const int64_t s = fd->usSectsPerTrack;
  const int64_t need = src->ulSize;
  int64_t room = freeSpace->ulSize;
  int64_t reserve = 0;
  int64_t tail = freeSpace->ulToNextCyl;
  if (room < need) return 0;

  // Sector 0's track holds the MBR.
  if (freeSpace->ulStart < static_cast<uint64_t>(s)) {
    room -= s;
    if (room < need) return 0;
    tail -= s;
    reserve = s;
  }
  // A new logical drive needs a track for its extended boot record, except
  // where the first extended boot record already stands before the space.
  if (IsLogical(freeSpace)) {
    const partition_info_tag* ext = fd->piExtended;
    if (!ext || static_cast<uint64_t>(freeSpace->ulStart) != static_cast<uint64_t>(ext->ulStart) + s) {
      room -= s;
      if (room < need) return 0;
      reserve += s;
      tail -= s;
    }
  }

  if (src->pDisk == freeSpace->pDisk && IsLogical(src) == IsLogical(freeSpace)) return room - reserve >= need ? 1 : 0;

  // Elsewhere the copy is laid out to end on a cylinder boundary of the space.
  const uint32_t base = static_cast<uint32_t>(std::clamp<int64_t>(tail, 0, UINT32_MAX));
  const int64_t r = ksRoundSize(base, freeSpace->ulCylSects, static_cast<uint32_t>(need), KS_ROUND_UP);
  if (room < r) return 0;
  return room - reserve >= std::max(need, r) ? 1 : 0;
}

void ksSetLegalOpsDisksForTesting(disk_info_tag* head) { g_testDisks = head; }
