#include "engine/core/disks/kspart.h"

#include <cstring>
#include <vector>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/disks/mbrcode.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/secbuf.h"

namespace {

// The record right before pi in its disk's list; null for the first.
partition_info_tag* PrevRecord(partition_info_tag* pi) {
  if (!pi || !pi->pDisk) return nullptr;
  partition_info_tag* prev = nullptr;
  for (partition_info_tag* p : Records(pi->pDisk)) {
    if (p == pi) return prev;
    prev = p;
  }
  return nullptr;
}

bool HasFreeRecords(disk_info_tag* disk) {
  if (disk->ulFlags & DISK_HAS_FREE_RECORDS) return true;
  for (partition_info_tag* p : Records(disk))
    if (p->ucFsType == FS_FREE) return true;
  return false;
}

// The sector count of a disk that may be addressed: its geometry's, or more
// when the table reader found a partition reaching beyond it.
uint64_t DiskEnd(const disk_info_tag* disk) {
  return disk->ulEndSect > disk->ulTotalSects ? disk->ulEndSect : disk->ulTotalSects;
}

// The entry of a table sector as the engine writes it.  The caller has
// checked that start >= base and last >= start.
void StoreEntry(uint8_t* sector, uint8_t slot, disk_info_tag* disk, uint8_t bootInd, uint8_t type,
                uint32_t start, uint32_t last, uint32_t base) {
  ksMakePartEntry(disk, bootInd, type, start, last - start + 1, base)
      .Store(sector + PT_ENTRY_OFS + PT_ENTRY_SIZE * slot);
}

// Records the result of an operation in the debug log and hands it back.
int Complete(const char* name, int ret) {
  dprintf("\n%s complete (ksRet == %lu)", name, static_cast<unsigned long>(static_cast<uint32_t>(ret)));
  return ret;
}

// The first record of a class in mask whose claim on the disk (ClaimEnd)
// overlaps [first, last].
partition_info_tag* ClaimOverlap(disk_info_tag* disk, uint64_t first, uint64_t last, uint32_t mask,
                                 const partition_info_tag* except = nullptr) {
  for (partition_info_tag* p : Records(disk)) {
    if (p == except || !(ksPartClass(p) & mask)) continue;
    const uint64_t end = ClaimEnd(p);
    if (p->ulStart <= last && end > first && end > p->ulStart) return p;
  }
  return nullptr;
}

// Puts a drive's Boot Manager bytes into the extended boot record at
// `sector`.  The record keeps the name as it is on disk (DOS code page):
// those bytes go back unconverted.
int PutBmName(disk_info_tag* disk, uint32_t sector, uint8_t bootable, const char* name) {
  SectorBuf buf;
  if (!buf) return KSERR_NO_SECTOR_BUF;
  int ret = phyRead(disk, sector, buf.get(), 1);
  if (ret != 0) return ret;
  buf.get()[PT_BM_BOOTABLE_OFS] = bootable;
  uint32_t i = 0;
  for (; i < PT_BM_NAME_LEN && name[i]; ++i) buf.get()[PT_BM_NAME_OFS + i] = static_cast<uint8_t>(name[i]);
  for (; i < PT_BM_NAME_LEN; ++i) buf.get()[PT_BM_NAME_OFS + i] = ' ';
  return phyWrite(disk, sector, buf.get(), 1);
}

int RefuseGpt(disk_info_tag* disk) {
  dprintf("\nDisk %d holds a GUID partition table: it is left alone", disk->usDiskNum);
  return KSERR_NOT_APPLICABLE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rounding.

uint32_t ksRoundSize(uint32_t base, uint32_t unit, uint32_t value, int mode) {
  if (unit == 0) return value;
  if (value <= base) return base;
  const uint64_t rem = (static_cast<uint64_t>(value) - base) % unit;
  if (rem == 0) return value;
  const uint64_t down = static_cast<uint64_t>(value) - rem;
  const uint64_t up = down + unit;
  bool goUp;
  switch (mode) {
    case KS_ROUND_UP:
      goUp = true;
      break;
    case KS_ROUND_DOWN:
      goUp = false;
      break;
    default:
      goUp = rem * 2 >= unit;
      break;
  }
  if (goUp && up <= UINT32_MAX) return static_cast<uint32_t>(up);
  return static_cast<uint32_t>(down);
}

uint32_t ksRoundPos(uint32_t offset, uint32_t unit, uint32_t value, int mode) {
  if (unit == 0) return value;
  // The lowest position p with p + offset a multiple of the unit, counting
  // position 0 only when the offset is a whole unit (sector 0 is the MBR's).
  const uint32_t floor = offset <= unit ? unit - offset : unit - offset % unit;
  if (value < floor) return floor;
  return ksRoundSize(floor, unit, value, mode);
}

// ---------------------------------------------------------------------------
// Single entries.

int ModifyPt(disk_info_tag* disk, uint32_t tableSect, uint8_t slot, uint32_t start, uint32_t last,
             uint8_t bootInd, uint8_t type) {
  if (slot == PI_NO_SLOT) return 0;
  if (!disk || slot >= PT_ENTRIES) return KSERR_BAD_ARGUMENT;

  // The relative start: absolute in the MBR, from the extended partition for
  // a link, and from its own table for a logical drive -- whatever distance
  // the drive keeps from it, so that a drive placed by another tool keeps its
  // sectors.
  uint32_t base = 0;
  if (type != 0 && tableSect != 0) {
    if (IsExtendedType(type)) {
      partition_info_tag* ext = ExtendedOf(disk);
      if (!ext) return KSERR_PT_NO_EXTENDED;
      base = ext->ulStart;
    } else {
      base = tableSect;
    }
  }
  if (type != 0 && (start < base || last < start)) return KSERR_BAD_ARGUMENT;

  SectorBuf buf;
  if (!buf) return KSERR_NO_SECTOR_BUF;
  int ret = phyRead(disk, tableSect, buf.get(), 1);
  if (ret != 0) return ret;
  if (type == 0)
    std::memset(buf.get() + PT_ENTRY_OFS + PT_ENTRY_SIZE * slot, 0, PT_ENTRY_SIZE);
  else
    StoreEntry(buf.get(), slot, disk, bootInd, type, start, last, base);
  return phyWrite(disk, tableSect, buf.get(), 1);
}

int ksUpdatePt(partition_info_tag* pi, uint32_t newStart, uint32_t newEnd) {
  if (!pi || !pi->pDisk || newEnd <= newStart) return KSERR_BAD_ARGUMENT;
  if (pi->ucFsType == FS_FREE || pi->ucFsType == FS_BAD_MBR) return KSERR_BAD_ARGUMENT;
  disk_info_tag* disk = pi->pDisk;

  if (pi->ucSlot != PI_NO_SLOT) {
    if (pi->ucSlot >= PT_ENTRIES) return KSERR_BAD_ARGUMENT;
    uint32_t base = 0;
    if (pi->ucFsType == FS_EPBR) {
      partition_info_tag* ext = ExtendedOf(disk);
      if (!ext) return KSERR_PT_NO_EXTENDED;
      base = ext->ulStart;
    } else if (IsLogical(pi)) {
      // Its own extended boot record: the drive keeps its distance from it.
      base = pi->ulEpbrSect;
    }
    if (newStart < base) return KSERR_BAD_ARGUMENT;

    SectorBuf buf;
    if (!buf) return KSERR_NO_SECTOR_BUF;
    int ret = phyRead(disk, pi->ulEpbrSect, buf.get(), 1);
    if (ret != 0) return ret;
    uint8_t* raw = buf.get() + PT_ENTRY_OFS + PT_ENTRY_SIZE * pi->ucSlot;
    PartEntry_tag e;
    e.Load(raw);
    StoreEntry(buf.get(), pi->ucSlot, disk, e.ucBootInd, e.ucType, newStart, newEnd - 1, base);
    ret = phyWrite(disk, pi->ulEpbrSect, buf.get(), 1);
    if (ret != 0) return ret;
  }
  pi->ulStart = newStart;
  pi->ulSize = newEnd - newStart;
  return 0;
}

int UnFormat(disk_info_tag* disk, uint32_t sector) {
  if (!disk) return KSERR_BAD_ARGUMENT;
  SectorBuf buf;
  if (!buf) return KSERR_NO_SECTOR_BUF;
  std::memset(buf.get(), 0xF6, 512);
  return phyWrite(disk, sector, buf.get(), 1);
}

int FindAvailMbrSlot(disk_info_tag* disk, int wantedSlot) {
  const bool wantedOk = wantedSlot >= 0 && wantedSlot < static_cast<int>(PT_ENTRIES);
  if (!disk) return PI_NO_SLOT;
  partition_info_tag* first = disk->piFirst;
  if (!first || (first->ucFsType == FS_FREE && !first->piNext)) return wantedOk ? wantedSlot : 0;

  bool used[PT_ENTRIES] = {};
  for (partition_info_tag* p : Records(disk)) {
    if (p->ucFsType == FS_FREE || IsLogical(p)) continue;
    if (p->ucSlot < PT_ENTRIES) used[p->ucSlot] = true;
  }
  if (wantedOk && !used[wantedSlot]) return wantedSlot;
  for (uint32_t i = 0; i < PT_ENTRIES; ++i)
    if (!used[i]) return static_cast<int>(i);
  return PI_NO_SLOT;
}

// ---------------------------------------------------------------------------
// Creating.

namespace {

// Sector 0 of a disk without partitions gets our MBR when it has no table.
int EnsureMbr(disk_info_tag* disk) {
  if (ksFindPart(disk->piFirst, 0, 0, PC_FIRST_MATCH | PC_PRIMARY | PC_EXTENDED)) return 0;
  SectorBuf buf;
  if (!buf) return KSERR_NO_SECTOR_BUF;
  int ret = phyRead(disk, 0, buf.get(), 1);
  if (ret != 0) return ret;
  if (get_le16(buf.get(), PT_SIGNATURE_OFS) == PT_SIGNATURE) return 0;
  dprintf("\nksCreatePartition: writing a new MBR on disk %d", disk->usDiskNum);
  return phyWrite(disk, 0, MasterBootRecord, 1);
}

int CreateLogical(disk_info_tag* disk, partition_info_tag* ext, uint8_t type, uint32_t start, uint32_t size) {
  const uint32_t spt = disk->usSectsPerTrack;

  // The last extended boot record at or before the start.
  partition_info_tag* q = nullptr;
  for (partition_info_tag* p : Records(disk))
    if (p->ucFsType == FS_EPBR && p->ulStart <= start) q = p;

  uint32_t epbrSect, driveStart, driveSize;
  uint32_t reusedTable = PI_NO_TABLE_SECT;
  uint8_t reusedSlot = PI_NO_SLOT;
  // A record without a drive at the start itself, or just in front of it.
  const bool reuse = q && EpbrForFree(q) && start - q->ulStart <= spt && (start > q->ulStart || size > spt);
  // The new record goes into the chain right after q, taking over q's link:
  // the chain keeps every record it had, whatever its order on the disk.
  partition_info_tag* w = q ? EpbrChainNext(q) : nullptr;
  if (reuse) {
    // An extended boot record without a drive just in front: it takes the drive.
    epbrSect = q->ulStart;
    driveStart = start > q->ulStart ? start : start + spt;
    driveSize = size - (driveStart - start);
    reusedTable = q->ulEpbrSect;
    reusedSlot = q->ucSlot;
  } else {
    if (size <= spt) {
      dprintf("pi.944\n");
      return KSERR_PT_OVERLAP;
    }
    if (q && q->ulStart == start) {
      dprintf("pi.886\n");
      return KSERR_PT_OVERLAP;
    }
    // Without an extended boot record in front, the new one becomes the first
    // of the chain and must sit at the extended partition's start.
    if (!q && start != ext->ulStart) return KSERR_NO_EPBR;
    epbrSect = start;
    driveStart = start + spt;
    driveSize = size - spt;
  }
  const uint32_t driveLast = driveStart + driveSize - 1;

  int ret = UnFormat(disk, driveStart);
  if (ret != 0) return ret;

  const uint32_t wStart = w ? w->ulStart : 0;
  const uint32_t wLast = w ? static_cast<uint32_t>(EndOf(w) - 1) : 0;
  ret = WriteEpbr(disk, ext->ulStart, epbrSect, driveStart, driveLast, 0, type, wStart, wLast, 0, nullptr);
  if (ret != 0) return ret;
  if (reuse) ksFreePi(&q);

  partition_info_tag* x = nullptr;
  ret = CreatePi(disk, 0, nullptr, 0, epbrSect, driveLast + 1 - epbrSect, 0x05, PI_NO_TABLE_SECT, PI_NO_SLOT, &x);
  if (ret != 0) return ret;

  if (reuse) {
    // A reused record in the middle of the chain keeps its link, which now
    // reaches to the end of the new drive.
    x->ulEpbrSect = reusedTable;
    x->ucSlot = reusedSlot;
    if (reusedSlot != PI_NO_SLOT) {
      ret = ksUpdatePt(x, x->ulStart, driveLast + 1);
      if (ret != 0) return ret;
    }
  } else if (q) {
    // q keeps its own drive, if it has one, and links to the new record.
    ret = ChangeEpbrNextPtr(q, epbrSect, driveLast);
    if (ret != 0) return ret;
    x->ucSlot = EpbrLogDrive(q) ? 1 : 0;
    x->ulEpbrSect = q->ulStart;
  }

  if (w) {
    w->ulEpbrSect = epbrSect;
    w->ucSlot = 1;
  }
  return CreatePi(disk, 0, nullptr, 0, driveStart, driveSize, type, epbrSect, 0, nullptr);
}

int CreatePrimary(disk_info_tag* disk, uint8_t type, uint32_t start, uint32_t size, int wantedSlot) {
  const uint32_t last = start + size - 1;
  const int slot = FindAvailMbrSlot(disk, wantedSlot);
  if (slot == PI_NO_SLOT) return KSERR_NO_MBR_SLOT;

  int ret;
  if (IsExtendedType(type)) {
    // The first sector of an extended partition is its first extended boot
    // record: an empty one, not a wiped sector, so that the chain reads.
    ret = WriteEpbr(disk, start, start, 0, 0, 0, 0, 0, 0, 0, nullptr);
  } else {
    ret = UnFormat(disk, start);
  }
  if (ret != 0) return ret;

  ret = ModifyPt(disk, 0, static_cast<uint8_t>(slot), start, last, 0, type);
  if (ret != 0) return ret;
  partition_info_tag* pi = nullptr;
  ret = CreatePi(disk, 0, nullptr, 0, start, size, type, 0, static_cast<uint8_t>(slot), &pi);
  if (ret != 0) return ret;
  if (IsExtendedType(type)) {
    disk->piExtended = pi;
    ret = ksAdd1stEpbrPi(pi);
  }
  return ret;
}

}  // namespace

int ksCreatePartition(disk_info_tag* disk, uint8_t type, uint32_t start, uint32_t size, int wantedSlot) {
  dprintf("\nksCreatePartition ...");
  if (!disk) return Complete("ksCreatePartition", KSERR_BAD_ARGUMENT);
  if (size == 0) return Complete("ksCreatePartition", KSERR_PT_NO_SECTORS);
  const uint64_t last = static_cast<uint64_t>(start) + size - 1;
  // Never sector 0, never a type that reads as an empty entry, never beyond the disk.
  if (type == 0 || start == 0 || last >= DiskEnd(disk) || (disk->ulFlags & DISK_BAD_MBR))
    return Complete("ksCreatePartition", KSERR_BAD_ARGUMENT);
  if (ksDiskHasGpt(disk)) return Complete("ksCreatePartition", RefuseGpt(disk));
  dprintf("\nksCreatePartition: disk %d type 0x%02X start %lu size %lu", disk->usDiskNum, type,
          static_cast<unsigned long>(start), static_cast<unsigned long>(size));

  int ret = EnsureMbr(disk);
  if (ret != 0) return Complete("ksCreatePartition", ret);

  partition_info_tag* ext = ExtendedOf(disk);
  const bool startIn = ext && start >= ext->ulStart && start < EndOf(ext);
  const bool lastIn = ext && last >= ext->ulStart && last < EndOf(ext);
  if (startIn != lastIn) {
    dprintf("pi.900\n");
    return Complete("ksCreatePartition", KSERR_PT_OVERLAP);
  }
  const bool logical = startIn;
  // One extended partition a disk, in the MBR, with room for its first record.
  if (IsExtendedType(type) && (logical || ext || size <= disk->usSectsPerTrack))
    return Complete("ksCreatePartition", KSERR_BAD_ARGUMENT);
  // Nothing any table claims may be overlapped: for a primary partition that
  // includes logical drives and extended boot records, which a damaged
  // extended entry may leave outside the extended partition.
  const uint32_t mask = logical ? (PC_PRIMARY | PC_LOGICAL | PC_EPBR) : (PC_PRIMARY | PC_EXTENDED | PC_LOGICAL | PC_EPBR);
  // A logical drive asked for at the sector of an extended boot record that
  // holds no drive takes that record over: the record stays in its place in
  // the chain and the drive follows it a track later.
  partition_info_tag* takenOver = nullptr;
  if (logical)
    for (partition_info_tag* p : Records(disk))
      if (p->ucFsType == FS_EPBR && p->ulStart == start && EpbrForFree(p)) takenOver = p;
  if (ClaimOverlap(disk, start, last, mask, takenOver)) {
    dprintf("pi.886\n");
    return Complete("ksCreatePartition", KSERR_PT_OVERLAP);
  }
  if (logical && !ksChainSound(disk)) {
    dprintf("\nksCreatePartition: the logical drive chain of disk %d cannot be edited safely", disk->usDiskNum);
    return Complete("ksCreatePartition", KSERR_PT_CHAIN);
  }

  const bool hadFree = HasFreeRecords(disk);
  vRemoveFree(disk);
  ret = logical ? CreateLogical(disk, ext, type, start, size) : CreatePrimary(disk, type, start, size, wantedSlot);
  if (hadFree) {
    const int r = ksAddFree(disk);
    if (ret == 0) ret = r;
  }
  return Complete("ksCreatePartition", ret);
}

// ---------------------------------------------------------------------------
// Deleting.

int ksDeletePartition(partition_info_tag* pi) {
  dprintf("\nksDeletePartition ...");
  if (!pi || !pi->pDisk) return Complete("ksDeletePartition", KSERR_BAD_ARGUMENT);
  if (pi->ucFsType == FS_EPBR) {
    pi = EpbrLogDrive(pi);
    if (!pi) return Complete("ksDeletePartition", KSERR_BAD_ARGUMENT);
  }
  if (pi->ucFsType == FS_FREE || pi->ucFsType == FS_BAD_MBR) return Complete("ksDeletePartition", KSERR_BAD_ARGUMENT);
  disk_info_tag* disk = pi->pDisk;
  const uint32_t spt = disk->usSectsPerTrack;
  int ret = 0;

  if (ksDiskHasGpt(disk)) return Complete("ksDeletePartition", RefuseGpt(disk));

  if (IsLogical(pi)) {
    if (!ksChainSound(disk)) {
      dprintf("\nksDeletePartition: the logical drive chain of disk %d cannot be edited safely", disk->usDiskNum);
      return Complete("ksDeletePartition", KSERR_PT_CHAIN);
    }
    // X holds the drive; Y links to X and Z is linked from X, along the
    // chain's links, whatever their order on the disk.
    partition_info_tag* x = EpbrOfDrive(pi);
    if (!x) return Complete("ksDeletePartition", KSERR_NO_EPBR2);
    partition_info_tag* y = EpbrChainPrev(x);
    partition_info_tag* z = EpbrChainNext(x);
    if (x->ucSlot != PI_NO_SLOT) {
      if (!y) return Complete("ksDeletePartition", KSERR_NO_EPBR2);
      if (z) {
        ret = ChangeEpbrNextPtr(y, z->ulStart, static_cast<uint32_t>(EndOf(z) - 1));
        if (ret != 0) return Complete("ksDeletePartition", ret);
        z->ulEpbrSect = y->ulStart;
        z->ucSlot = EpbrLogDrive(y) ? 1 : 0;
      } else {
        ret = ModifyPt(disk, x->ulEpbrSect, x->ucSlot, 0, 0, 0, 0);
        if (ret != 0) return Complete("ksDeletePartition", ret);
      }
      ksFreePi(&x);
    } else {
      // The first extended boot record stays at the extended start, without
      // a drive, keeping its link: the chain always begins there, and a
      // drive far from its record would fail the one-track check.
      ret = ModifyPt(disk, pi->ulEpbrSect, pi->ucSlot, 0, 0, 0, 0);
      if (ret != 0) return Complete("ksDeletePartition", ret);
      x->ulSize = spt;
    }
  } else {
    ret = ModifyPt(disk, 0, pi->ucSlot, 0, 0, 0, 0);
    if (ret != 0) return Complete("ksDeletePartition", ret);
    if (pi->ucFsType == FS_EXTENDED) {
      // Every logical record goes with it, wherever the list has it.
      std::vector<partition_info_tag*> logical;
      for (partition_info_tag* p : Records(disk))
        if (IsLogical(p)) logical.push_back(p);
      for (partition_info_tag* l : logical) ksFreePi(&l);
    }
  }
  ret = ksFreePi(&pi);
  return Complete("ksDeletePartition", ret);
}

// ---------------------------------------------------------------------------
// Resizing.

int ksResizePartition(partition_info_tag* pi, uint32_t newSize) {
  dprintf("\nksResizePartition ...");
  if (!pi || !pi->pDisk || pi->ucFsType == FS_EPBR || pi->ucFsType == FS_FREE || pi->ucFsType == FS_BAD_MBR ||
      newSize == 0)
    return Complete("ksResizePartition", KSERR_BAD_ARGUMENT);
  disk_info_tag* disk = pi->pDisk;
  const uint64_t newEnd = static_cast<uint64_t>(pi->ulStart) + newSize;
  if ((pi->ulMaxSize != 0 && pi->ulMaxSize < newSize) || newEnd > DiskEnd(disk)) {
    dprintf("\nksResizePartition: Attempt to resize too large");
    return Complete("ksResizePartition", KSERR_RESIZE_TOO_LARGE);
  }
  const uint64_t cyl = static_cast<uint64_t>(disk->usHeads) * disk->usSectsPerTrack;
  if ((pi->ulFlags & PI_KNOWN_FS_TYPE) && cyl != 0 && newEnd % cyl != 0) {
    dprintf("\nksResizePartition: Attempt to resize without cylinder alignment");
    return Complete("ksResizePartition", KSERR_RESIZE_NOT_ALIGNED);
  }
  if (ksDiskHasGpt(disk)) return Complete("ksResizePartition", RefuseGpt(disk));
  partition_info_tag* own = IsLogical(pi) ? EpbrOfDrive(pi) : nullptr;
  if (pi->ucFsType == FS_EXTENDED) {
    for (partition_info_tag* p : Records(disk))
      if (IsLogical(p) && p->ucFsType != FS_FREE && ClaimEnd(p) > newEnd)
        return Complete("ksResizePartition", KSERR_BAD_ARGUMENT);
  }
  // Growing never takes sectors that another record claims, whether or not
  // the largest size has been worked out.
  if (newEnd > EndOf(pi)) {
    for (partition_info_tag* p : Records(disk)) {
      if (p == pi || p == own || p->ucFsType == FS_FREE || p->ulSize == 0) continue;
      if (IsLogical(pi) && p->ucFsType == FS_EXTENDED) continue;
      if (pi->ucFsType == FS_EXTENDED && IsLogical(p) && p->ulStart < EndOf(pi)) continue;
      if (p->ulStart < newEnd && ClaimEnd(p) > EndOf(pi)) {
        dprintf("\nksResizePartition: Attempt to resize too large");
        return Complete("ksResizePartition", KSERR_RESIZE_TOO_LARGE);
      }
    }
  }

  const bool hadFree = HasFreeRecords(disk);
  vRemoveFree(disk);
  const uint32_t end32 = static_cast<uint32_t>(newEnd);
  int ret = 0;
  partition_info_tag* ext = ExtendedOf(disk);
  if (IsLogical(pi) && ext) {
    partition_info_tag* x = own;
    const bool xOk = x != nullptr;
    if (newSize <= pi->ulSize) {
      ret = ksUpdatePt(pi, pi->ulStart, end32);
      if (ret == 0 && !xOk) ret = KSERR_NO_EPBR2;
      if (ret == 0) ret = ksUpdatePt(x, x->ulStart, end32);
    } else {
      if (newEnd > EndOf(ext)) ret = ksUpdatePt(ext, ext->ulStart, end32);
      if (ret == 0 && !xOk) ret = KSERR_NO_EPBR;
      if (ret == 0) ret = ksUpdatePt(x, x->ulStart, end32);
      if (ret == 0) ret = ksUpdatePt(pi, pi->ulStart, end32);
    }
  } else {
    ret = ksUpdatePt(pi, pi->ulStart, end32);
  }
  if (hadFree) ksAddFree(disk);
  return Complete("ksResizePartition", ret);
}

// ---------------------------------------------------------------------------
// Moving a logical drive.

int ksMovePartition(partition_info_tag* pi, uint32_t newStart, uint32_t size) {
  dprintf("\nksMovePartition ...");
  if (!pi || !pi->pDisk || pi->ucFsType == FS_EPBR || size == 0) return Complete("ksMovePartition", KSERR_BAD_ARGUMENT);
  if (ksPartClass(pi) != PC_LOGICAL) return Complete("ksMovePartition", KSERR_NOT_APPLICABLE);
  disk_info_tag* disk = pi->pDisk;
  const uint32_t spt = disk->usSectsPerTrack;
  partition_info_tag* ext = ExtendedOf(disk);
  if (!ext) return Complete("ksMovePartition", KSERR_PT_NO_EXTENDED);
  // The new extended boot record and the drive must lie inside the extended partition.
  const uint64_t newEnd = static_cast<uint64_t>(newStart) + size;
  if (newStart < static_cast<uint64_t>(ext->ulStart) + spt || newEnd > EndOf(ext))
    return Complete("ksMovePartition", KSERR_BAD_ARGUMENT);
  if (ksDiskHasGpt(disk)) return Complete("ksMovePartition", RefuseGpt(disk));
  partition_info_tag* x = PrevRecord(pi);
  if (!x || x->ucFsType != FS_EPBR) return Complete("ksMovePartition", KSERR_NO_EPBR2);
  // Moving places the drive's record by sector order: a drive whose record
  // lies elsewhere is left alone.
  if (EpbrOfDrive(pi) != x) {
    dprintf("\nksMovePartition: the drive at %lu is not held by the record before it",
            static_cast<unsigned long>(pi->ulStart));
    return Complete("ksMovePartition", KSERR_PT_CHAIN);
  }
  partition_info_tag* w = piNextEpbr(pi);

  const uint32_t newEpbr = newStart - spt;
  // The drive's real type: a drive marked as being moved carries 0x3C on disk.
  const uint8_t type = pi->ucSavedType ? pi->ucSavedType : pi->ucType;
  int ret = WriteEpbr(disk, ext->ulStart, newEpbr, newStart, static_cast<uint32_t>(newEnd - 1),
                      (pi->ulFlags & PI_ACTIVE) ? PT_BOOT_ACTIVE : 0, type, w ? w->ulStart : 0,
                      w ? static_cast<uint32_t>(EndOf(w) - 1) : 0, 0, nullptr);
  if (ret != 0) return Complete("ksMovePartition", ret);
  if (pi->szBmName[0]) {
    ret = PutBmName(disk, newEpbr, pi->ucBmBootable, pi->szBmName);
    if (ret != 0) return Complete("ksMovePartition", ret);
  }

  pi->ulStart = newStart;
  pi->ulSize = size;
  pi->ucSlot = 0;
  pi->ulEpbrSect = newEpbr;
  if (w) {
    w->ulEpbrSect = newEpbr;
    w->ucSlot = 1;
  }
  if (x->ucSlot != PI_NO_SLOT && x->ulEpbrSect < newEpbr) {
    ret = ksUpdatePt(x, newEpbr, static_cast<uint32_t>(newEnd));
  } else {
    x->ulStart = newEpbr;
    x->ulSize = size + spt;
    if (x->ucSlot != PI_NO_SLOT) {
      x->ucSlot = PI_NO_SLOT;
      x->ulEpbrSect = PI_NO_TABLE_SECT;
    }
  }
  // Keep the list in order of starts: the record and its drive moved together.
  if (UnlinkRecord(x)) vAddPi(x);
  if (UnlinkRecord(pi)) vAddPi(pi);
  return Complete("ksMovePartition", ret);
}

// ---------------------------------------------------------------------------
// Type byte.

int ksChangePartType(partition_info_tag* pi, uint8_t type, uint8_t fsType) {
  dprintf("\nksChangePartType ...");
  if (!pi || !pi->pDisk) return Complete("ksChangePartType", KSERR_BAD_ARGUMENT);
  if (ksDiskHasGpt(pi->pDisk)) return Complete("ksChangePartType", RefuseGpt(pi->pDisk));
  if (pi->ucSlot == PI_NO_SLOT) return Complete("ksChangePartType", 0);
  if (pi->ucSlot >= PT_ENTRIES) return Complete("ksChangePartType", KSERR_BAD_ARGUMENT);
  SectorBuf buf;
  if (!buf) return Complete("ksChangePartType", KSERR_NO_SECTOR_BUF);
  int ret = phyRead(pi->pDisk, pi->ulEpbrSect, buf.get(), 1);
  if (ret != 0) return Complete("ksChangePartType", ret);
  buf.get()[PT_ENTRY_OFS + PT_ENTRY_SIZE * pi->ucSlot + 4] = type;
  ret = phyWrite(pi->pDisk, pi->ulEpbrSect, buf.get(), 1);
  if (ret != 0) return Complete("ksChangePartType", ret);
  if (type == 0x3C) {
    pi->ulFlags |= PI_IN_PROGRESS_TYPE;
  } else {
    pi->ulFlags &= ~PI_IN_PROGRESS_TYPE;
    pi->ucType = type;
    pi->ucFsType = fsType;
    ksSeeIfRebootNeededAndSetFlag(100, pi);
  }
  return Complete("ksChangePartType", 0);
}
