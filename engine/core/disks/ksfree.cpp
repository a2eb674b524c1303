#include "engine/core/disks/ksfree.h"

#include <cstring>
#include <vector>

#include "engine/core/files/cpcvt.h"
#include "engine/core/disks/kscheck2.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/secbuf.h"
#include "engine/core/disks/records.h"

namespace {

uint32_t Clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

void FreeRecord(partition_info_tag* p) {
  void* mem = p;
  ksFreeMemory(&mem);
}

// The records of a disk's list in order, walked boundedly.
std::vector<partition_info_tag*> Snapshot(disk_info_tag* disk) {
  std::vector<partition_info_tag*> out;
  for (partition_info_tag* p : Records(disk)) out.push_back(p);
  return out;
}

// Rounds a sector up / down to a whole cylinder; cylinder 0 is never a
// boundary a free stretch may take (sector 0 holds the MBR), so a value below
// one cylinder gives one cylinder.
uint64_t CylUp(uint64_t v, uint64_t c) {
  if (v < c) return c;
  return (v + c - 1) / c * c;
}
uint64_t CylDown(uint64_t v, uint64_t c) {
  if (v < c) return c;
  return v / c * c;
}

// Adds the free-space records of [start, end): split at `split` when the
// stretch crosses it.  Sums the sizes into *sum when given.
int AddFreeStretch(disk_info_tag* disk, uint64_t start, uint64_t end, int logical, uint64_t split,
                   uint64_t* sum) {
  if (end > UINT32_MAX) end = UINT32_MAX;
  if (start >= end) return 0;
  uint64_t cuts[3] = {start, end, end};
  int n = 1;
  if (start < split && end > split) {
    cuts[1] = split;
    cuts[2] = end;
    n = 2;
  }
  for (int i = 0; i < n; ++i) {
    const uint64_t a = cuts[i], b = cuts[i + 1];
    const int ret = InitFreePi(static_cast<uint32_t>(a), static_cast<uint32_t>(b - a), disk, logical);
    if (ret != 0) return ret;
    if (sum) *sum += b - a;
  }
  return 0;
}

// Writes an extended boot record whose Boot Manager name is already in the
// DOS code page (as the records keep it).
int WriteEpbrDos(disk_info_tag* disk, uint32_t extStart, uint32_t sector, uint32_t logStart, uint32_t logEnd,
                 uint8_t bootInd, uint8_t type, uint32_t linkStart, uint32_t linkEnd, uint8_t bmBootable,
                 const uint8_t* bmNameDos) {
  if (!disk) return KSERR_BAD_ARGUMENT;
  // Relative starts and counts are differences: a stretch that ends before it
  // starts, or lies before its base, would wrap into a huge entry.
  if (logStart != 0 && (logEnd < logStart || logStart < sector)) return KSERR_BAD_ARGUMENT;
  if (linkStart != 0 && (linkEnd < linkStart || linkStart < extStart)) return KSERR_BAD_ARGUMENT;
  SectorBuf sb;
  if (!sb) return KSERR_NO_SECTOR_BUF;
  uint8_t* buf = sb.get();
  std::memset(buf, 0, 512);
  put_le16(buf, PT_SIGNATURE_OFS, PT_SIGNATURE);

  if (bmNameDos && bmNameDos[0]) {
    buf[PT_BM_BOOTABLE_OFS] = bmBootable;
    uint32_t i = 0;
    for (; i < PT_BM_NAME_LEN && bmNameDos[i]; ++i) buf[PT_BM_NAME_OFS + i] = bmNameDos[i];
    for (; i < PT_BM_NAME_LEN; ++i) buf[PT_BM_NAME_OFS + i] = ' ';
  }

  uint32_t linkSlot = 0;
  if (logStart != 0) {
    ksMakePartEntry(disk, bootInd, type, logStart, logEnd - logStart + 1, sector).Store(buf + PT_ENTRY_OFS);
    linkSlot = 1;
  }
  if (linkStart != 0) {
    ksMakePartEntry(disk, 0, 0x05, linkStart, linkEnd - linkStart + 1, extStart)
        .Store(buf + PT_ENTRY_OFS + linkSlot * PT_ENTRY_SIZE);
  }
  return phyWrite(disk, sector, buf, 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Walking the list.

partition_info_tag* ksFindPart(partition_info_tag* from, uint32_t first, uint32_t last, uint32_t classMask) {
  const bool anyPos = (classMask & PC_FIRST_MATCH) != 0;
  if (!anyPos && last < first) return nullptr;
  for (partition_info_tag* p : Records::From(from)) {
    if (!(ksPartClass(p) & classMask)) continue;
    if (anyPos) return p;
    if (p->ulStart < first) {
      // Its last sector (start + size - 1) at or after the first sector.
      if (EndOf(p) > first) return p;
    } else if (p->ulStart <= last) {
      return p;
    }
  }
  return nullptr;
}

partition_info_tag* NextPrimary(partition_info_tag* pi) {
  if (!pi) return nullptr;
  for (partition_info_tag* p : Records::After(pi))
    if (!IsLogical(p)) return p;
  return nullptr;
}

// The chain of extended boot records is read from the records' table
// positions, never from their order on the disk: other tools write the chain
// in the order the drives were listed, so an extended boot record may hold a
// drive far away from it, and the record after it in sector order may be
// another record's drive.  A drive's ulEpbrSect is the sector of the record
// that holds it; a link's ulEpbrSect is the sector of the record that points
// at it.

namespace {

bool IsDrive(const partition_info_tag* p) {
  return IsLogical(p) && p->ucFsType != FS_FREE && p->ucFsType != FS_EPBR && p->ucSlot != PI_NO_SLOT;
}

// The first extended boot record: at the extended partition's start, no entry.
partition_info_tag* FirstEpbr(disk_info_tag* disk) {
  partition_info_tag* ext = ExtendedOf(disk);
  if (!ext) return nullptr;
  for (partition_info_tag* p : Records(disk))
    if (p->ucFsType == FS_EPBR && p->ucSlot == PI_NO_SLOT && p->ulStart == ext->ulStart) return p;
  return nullptr;
}

// The link record whose entry lies in the table at `sector`.
partition_info_tag* LinkFrom(disk_info_tag* disk, uint32_t sector) {
  for (partition_info_tag* p : Records(disk))
    if (p->ucFsType == FS_EPBR && p->ucSlot != PI_NO_SLOT && p->ulEpbrSect == sector) return p;
  return nullptr;
}

}  // namespace

partition_info_tag* EpbrOfDrive(partition_info_tag* drive) {
  if (!drive || !drive->pDisk || !IsDrive(drive)) return nullptr;
  for (partition_info_tag* p : Records(drive->pDisk))
    if (p->ucFsType == FS_EPBR && p->ulStart == drive->ulEpbrSect) return p;
  return nullptr;
}

partition_info_tag* EpbrChainNext(partition_info_tag* epbr) {
  if (!epbr || !epbr->pDisk || epbr->ucFsType != FS_EPBR) return nullptr;
  partition_info_tag* n = LinkFrom(epbr->pDisk, epbr->ulStart);
  return n == epbr ? nullptr : n;
}

partition_info_tag* EpbrChainPrev(partition_info_tag* epbr) {
  if (!epbr || !epbr->pDisk || epbr->ucFsType != FS_EPBR || epbr->ucSlot == PI_NO_SLOT) return nullptr;
  for (partition_info_tag* p : Records(epbr->pDisk))
    if (p != epbr && p->ucFsType == FS_EPBR && p->ulStart == epbr->ulEpbrSect) return p;
  return nullptr;
}

int ksChainSound(disk_info_tag* disk) {
  if (!disk) return 0;
  size_t epbrs = 0;
  for (partition_info_tag* p : Records(disk)) {
    if (p->ucFsType == FS_EPBR) ++epbrs;
    // Two records of one sector, or a drive without a record that holds it.
    if (p->ucFsType == FS_EPBR && p->ucSlot != PI_NO_SLOT && p->ulEpbrSect == PI_NO_TABLE_SECT) return 0;
    if (IsDrive(p) && !EpbrOfDrive(p)) return 0;
  }
  partition_info_tag* ext = ExtendedOf(disk);
  if (!ext) return epbrs == 0 ? 1 : 0;
  partition_info_tag* x = FirstEpbr(disk);
  if (!x) return epbrs == 0 ? 1 : 0;
  std::vector<partition_info_tag*> seen;
  for (size_t n = 0; x; ++n) {
    if (n > epbrs) return 0;
    for (partition_info_tag* s : seen)
      if (s == x || s->ulStart == x->ulStart) return 0;
    seen.push_back(x);
    // One drive a record, and one link out of it.
    size_t drives = 0, links = 0;
    for (partition_info_tag* p : Records(disk)) {
      drives += IsDrive(p) && p->ulEpbrSect == x->ulStart;
      links += p->ucFsType == FS_EPBR && p->ucSlot != PI_NO_SLOT && p->ulEpbrSect == x->ulStart;
    }
    if (drives > 1 || links > 1) return 0;
    x = EpbrChainNext(x);
  }
  // Every extended boot record in the list is one the chain reaches.
  return seen.size() == epbrs ? 1 : 0;
}

int ksChainInOrder(disk_info_tag* disk) {
  if (!ksChainSound(disk)) return 0;
  uint64_t last = 0;
  size_t n = 0;
  for (partition_info_tag* x = FirstEpbr(disk); x && n < kMaxListWalk; x = EpbrChainNext(x), ++n) {
    if (n > 0 && x->ulStart <= last) return 0;
    partition_info_tag* d = EpbrLogDrive(x);
    if (d && x->piNext != d) return 0;
    last = x->ulStart;
  }
  return 1;
}

uint64_t ClaimEnd(const partition_info_tag* p) {
  if (!p) return 0;
  if (p->ucFsType != FS_EPBR) return EndOf(p);
  partition_info_tag* x = const_cast<partition_info_tag*>(p);
  partition_info_tag* d = EpbrLogDrive(x);
  // A record with its drive right behind it claims both, and the sectors
  // between; one whose drive lies elsewhere claims its own track.
  partition_info_tag* after = nullptr;
  for (partition_info_tag* p : Records::After(x)) {
    if (p->ucFsType != FS_FREE) {
      after = p;
      break;
    }
  }
  if (d && after == d && d->ulStart >= p->ulStart) {
    const uint64_t e = EndOf(d);
    return e > p->ulStart ? e : uint64_t{p->ulStart} + 1;
  }
  const uint64_t spt = p->pDisk ? p->pDisk->usSectsPerTrack : 1;
  uint64_t len = p->ulSize < spt ? p->ulSize : spt;
  if (len == 0) len = 1;
  return uint64_t{p->ulStart} + len;
}

partition_info_tag* piNextEpbr(partition_info_tag* pi) {
  if (!pi || !pi->pDisk) return nullptr;
  if (pi->ucFsType == FS_EPBR) return EpbrChainNext(pi);
  if (pi->ucFsType == FS_EXTENDED) {
    // The first record of the chain; while it is away (being rebuilt), the
    // one the table at the extended start linked to.
    for (partition_info_tag* p : Records(pi->pDisk))
      if (p->ucFsType == FS_EPBR && p->ucSlot == PI_NO_SLOT && p->ulStart == pi->ulStart) return p;
    if (partition_info_tag* l = LinkFrom(pi->pDisk, pi->ulStart)) return l;
    // A first record moved away from the start, with no table entry yet.
    for (partition_info_tag* p : Records::After(pi)) {
      if (!IsLogical(p)) break;
      if (p->ucFsType == FS_EPBR) return p;
    }
    return nullptr;
  }
  if (IsDrive(pi)) return EpbrChainNext(EpbrOfDrive(pi));
  return nullptr;
}

partition_info_tag* piPrevEpbr(partition_info_tag* pi) {
  if (!pi || !pi->pDisk) return nullptr;
  if (pi->ucFsType == FS_EPBR) return EpbrChainPrev(pi);
  if (IsDrive(pi)) return EpbrOfDrive(pi);
  return nullptr;
}

partition_info_tag* EpbrLogDrive(partition_info_tag* epbr) {
  if (!epbr || !epbr->pDisk || epbr->ucFsType != FS_EPBR) return nullptr;
  for (partition_info_tag* p : Records(epbr->pDisk))
    if (IsDrive(p) && p->ulEpbrSect == epbr->ulStart) return p;
  return nullptr;
}

int EpbrForFree(partition_info_tag* pi) {
  if (!pi || pi->ucFsType != FS_EPBR) return 0;
  return EpbrLogDrive(pi) ? 0 : 1;
}

uint32_t ulUsedAtStart(partition_info_tag* ext) {
  if (!ext) return 0;
  uint64_t end = ext->ulStart;
  for (partition_info_tag* p : Records::After(ext)) {
    if (!IsLogical(p)) break;
    const uint64_t e = p->ucFsType == FS_FREE ? p->ulStart : ClaimEnd(p);
    if (e > end) end = e;
  }
  return Clamp32(end - ext->ulStart);
}

// ---------------------------------------------------------------------------
// Records.

int ksClonePi(partition_info_tag* pi, partition_info_tag** clone) {
  if (!clone) return KSERR_BAD_ARGUMENT;
  *clone = nullptr;
  if (!pi) return KSERR_BAD_ARGUMENT;
  void* mem = nullptr;
  if (ksGetMemory(sizeof(partition_info_tag), &mem) != 0 || !mem) return KSERR_NO_MEMORY;
  std::memcpy(mem, pi, sizeof(partition_info_tag));
  auto* c = static_cast<partition_info_tag*>(mem);
  c->piNext = nullptr;
  c->ulFlags |= PI_CLONE;
  *clone = c;
  return 0;
}

int ksFreeClone(partition_info_tag** pp) {
  if (!pp || !*pp || !((*pp)->ulFlags & PI_CLONE)) return KSERR_NOT_A_CLONE;
  FreeRecord(*pp);
  *pp = nullptr;
  return 0;
}

int ksFreePi(partition_info_tag** pp) {
  if (!pp || !*pp) return KSERR_BAD_POINTER;
  partition_info_tag* pi = *pp;
  *pp = nullptr;
  if (pi->ulFlags & PI_CLONE) {
    FreeRecord(pi);
    return 0;
  }
  int ret = KSERR_BAD_POINTER;
  disk_info_tag* disk = pi->pDisk;
  if (disk) {
    if (UnlinkRecord(pi)) ret = 0;
    // The extended partition pointer must never outlive its record.
    if (disk->piExtended == pi) disk->piExtended = nullptr;
  }
  FreeRecord(pi);
  return ret;
}

int InitFreePi(uint32_t start, uint32_t size, disk_info_tag* disk, int logical, partition_info_tag** ppi) {
  if (ppi) *ppi = nullptr;
  partition_info_tag* pi = nullptr;
  const int ret = CreatePi(disk, 0, nullptr, 0, start, size, 0, logical ? PI_NO_TABLE_SECT : 0, PI_NO_SLOT, &pi);
  if (ret != 0) return ret;
  pi->ucFsType = FS_FREE;
  pi->ulEpbrSect = PI_NO_TABLE_SECT;
  pi->ucSlot = PI_NO_SLOT;
  pi->ulUsed = 0;
  pi->ulFree = size;
  ksLegalOps(pi);
  if (ppi) *ppi = pi;
  return 0;
}

void vRemoveFree(disk_info_tag* disk) {
  if (!disk) return;
  partition_info_tag** link = &disk->piFirst;
  size_t n = 0;
  while (*link && n++ < kMaxListWalk) {
    partition_info_tag* p = *link;
    if (p->ucFsType == FS_FREE) {
      *link = p->piNext;
      if (disk->piExtended == p) disk->piExtended = nullptr;
      FreeRecord(p);
    } else {
      link = &p->piNext;
    }
  }
  disk->ulFlags &= ~DISK_HAS_FREE_RECORDS;
}

int ksAddFree(disk_info_tag* disk) {
  if (!disk) return KSERR_BAD_ARGUMENT;
  const uint64_t s = disk->usSectsPerTrack;
  const uint64_t C = static_cast<uint64_t>(disk->usHeads) * s;
  const uint64_t T = Clamp32(C * disk->usCylinders);
  const uint64_t U = disk->ulTotalSects;

  disk->piExtended = nullptr;
  if (disk->ulFlags & DISK_BAD_MBR) return 0;
  if (C == 0) return KSERR_BAD_ARGUMENT;

  int ret = 0;
  if (!disk->piFirst) {
    ret = AddFreeStretch(disk, s, T, 0, U, nullptr);
    if (ret != 0) return ret;
  }

  // The records as they stand; free-space records added below are not walked.
  const std::vector<partition_info_tag*> list = Snapshot(disk);
  const size_t n = list.size();

  for (size_t i = 0; i < n; ++i) {
    partition_info_tag* r = list[i];
    uint64_t limit = T;
    if (r->ucFsType == FS_EXTENDED) {
      if (!disk->piExtended) disk->piExtended = r;
      for (size_t j = i + 1; j < n; ++j)
        if (!IsLogical(list[j])) {
          limit = list[j]->ulStart;
          break;
        }
    } else if (i + 1 < n) {
      limit = list[i + 1]->ulStart;
    }
    r->ulMaxSize = limit > r->ulStart ? Clamp32(limit - r->ulStart) : 0;
  }

  // Free space is what no record claims: a gap is measured from the farthest
  // end of everything before it (logical drives and extended boot records
  // included), so that a damaged table -- an extended entry of size 0, a drive
  // outside its extended partition -- never has free space laid over a drive.
  std::vector<partition_info_tag*> used;
  for (partition_info_tag* r : list)
    if (r->ucFsType != FS_FREE) used.push_back(r);

  // Primary free space before the first partition, from the first track on.
  if (!used.empty() && used[0]->ulStart >= C) {
    ret = AddFreeStretch(disk, s, used[0]->ulStart, 0, U, nullptr);
    if (ret != 0) return ret;
  }

  // Primary free space in front of every non-logical record and at the end,
  // in whole cylinders.
  uint64_t reach = 0;
  for (size_t i = 0; !used.empty() && i <= used.size(); ++i) {
    const bool atEnd = i == used.size();
    if (atEnd || (!IsLogical(used[i]) && i > 0)) {
      const uint64_t next = atEnd ? T : used[i]->ulStart;
      if (next >= reach && next - reach >= C) {
        ret = AddFreeStretch(disk, CylUp(reach, C), CylDown(next, C), 0, U, nullptr);
        if (ret != 0) return ret;
      }
    }
    if (atEnd) break;
    const uint64_t e = ClaimEnd(used[i]);
    if (e > reach) reach = e;
  }

  // Logical free space inside the extended partition: room for an EPBR track
  // in front of every new logical drive.
  partition_info_tag* e = disk->piExtended;
  if (e) {
    const uint64_t eEnd = EndOf(e);
    uint64_t f = 0;
    auto gap = [&](uint64_t l, uint64_t g) -> int {
      if (g > eEnd) g = eEnd;
      if (g < l || g - l < C - s) return 0;
      uint64_t m = l / C * C;
      if (l % C != 0) m = (l - m > s) ? m + C : m + s;
      const uint64_t top = g / C * C;
      return top > m ? AddFreeStretch(disk, m, top, 1, U, &f) : 0;
    };
    uint64_t lreach = e->ulStart;
    for (partition_info_tag* r : used) {
      if (r == e) continue;
      if (r->ulStart > lreach && lreach < eEnd) {
        ret = gap(lreach, r->ulStart);
        if (ret != 0) return ret;
      }
      const uint64_t re = ClaimEnd(r);
      if (re > lreach) lreach = re;
    }
    if (lreach < eEnd) {
      ret = gap(lreach, eEnd);
      if (ret != 0) return ret;
    }
    e->ulFree = Clamp32(f);
    e->ulUsed = e->ulSize > f ? e->ulSize - static_cast<uint32_t>(f) : 0;
  }

  disk->ulFlags |= DISK_HAS_FREE_RECORDS;
  return 0;
}

// ---------------------------------------------------------------------------
// Extended boot records.

int WriteEpbr(disk_info_tag* disk, uint32_t extStart, uint32_t sector, uint32_t logStart, uint32_t logEnd,
              uint8_t bootInd, uint8_t type, uint32_t linkStart, uint32_t linkEnd, uint8_t bmBootable,
              const char* bmName) {
  uint8_t dos[PT_BM_NAME_LEN + 1] = {};
  if (bmName) {
    char win[PT_BM_NAME_LEN + 1] = {};
    std::strncpy(win, bmName, PT_BM_NAME_LEN);
    cpcvt(CP_DOS, dos, CP_WIN, win, sizeof dos);
  }
  return WriteEpbrDos(disk, extStart, sector, logStart, logEnd, bootInd, type, linkStart, linkEnd, bmBootable,
                      dos);
}

int ChangeEpbrNextPtr(partition_info_tag* epbr, uint32_t linkStart, uint32_t linkEnd) {
  if (!epbr || !epbr->pDisk) return KSERR_BAD_ARGUMENT;
  disk_info_tag* disk = epbr->pDisk;
  if (!disk->piExtended) return KSERR_NO_EPBR;
  const uint32_t extStart = disk->piExtended->ulStart;
  partition_info_tag* l = EpbrLogDrive(epbr);
  if (!l) return WriteEpbrDos(disk, extStart, epbr->ulStart, 0, 0, 0, 0, linkStart, linkEnd, 0, nullptr);
  // The record keeps the name as read from disk (DOS code page): written back
  // as it is, not converted a second time.
  const uint32_t lEnd = l->ulSize ? static_cast<uint32_t>(EndOf(l) - 1) : l->ulStart;
  const int ret = WriteEpbrDos(disk, extStart, epbr->ulStart, l->ulStart, lEnd,
                               (l->ulFlags & PI_ACTIVE) ? PT_BOOT_ACTIVE : 0, l->ucType, linkStart, linkEnd,
                               l->ucBmBootable, reinterpret_cast<const uint8_t*>(l->szBmName));
  if (ret == 0) {
    l->ulEpbrSect = epbr->ulStart;
    l->ucSlot = 0;
  }
  return ret;
}

int ksAdd1stEpbrPi(partition_info_tag* ext) {
  if (!ext || !ext->pDisk) return KSERR_BAD_ARGUMENT;
  uint32_t size = ext->pDisk->usSectsPerTrack;
  // Sized to the drive its table holds, wherever that lies.
  for (partition_info_tag* p : Records(ext->pDisk))
    if (IsDrive(p) && p->ulEpbrSect == ext->ulStart && EndOf(p) > ext->ulStart) {
      size = Clamp32(EndOf(p) - ext->ulStart);
      break;
    }
  return CreatePi(ext->pDisk, 0, nullptr, 0, ext->ulStart, size, 0x05, PI_NO_TABLE_SECT, PI_NO_SLOT, nullptr);
}

int ksCreate1stFree(partition_info_tag* ext, uint32_t sector) {
  if (!ext || !ext->pDisk) return KSERR_BAD_ARGUMENT;
  disk_info_tag* disk = ext->pDisk;
  partition_info_tag* x = piNextEpbr(ext);
  if (!x) return KSERR_NO_EPBR;
  if (sector >= x->ulStart) return KSERR_NOT_FREE_SPACE;
  SectorBuf sb;
  if (!sb) return KSERR_NO_SECTOR_BUF;
  uint8_t* buf = sb.get();
  std::memset(buf, 0, 512);
  put_le16(buf, PT_SIGNATURE_OFS, PT_SIGNATURE);
  if (x->ulEpbrSect != sector || x->ucSlot != 1) {
    x->ulEpbrSect = sector;
    x->ucSlot = 1;
  }
  ksMakePartEntry(disk, 0, 0x05, x->ulStart, x->ulSize, sector).Store(buf + PT_ENTRY_OFS + PT_ENTRY_SIZE);
  return phyWrite(disk, sector, buf, 1);
}

int ksDelete1stFree(partition_info_tag* ext) {
  if (!ext) return KSERR_BAD_ARGUMENT;
  partition_info_tag* p = ext->piNext;
  if (!p || !IsLogical(p)) return 0;
  if (p->ucFsType == FS_FREE) return ksFreePi(&p);
  if (p->ucFsType == FS_EPBR) {
    // A record that holds a drive stays, wherever its drive lies.
    if (EpbrLogDrive(p)) return 0;
    partition_info_tag* after = p->piNext;
    if (after && IsLogical(after) && after->ucFsType == FS_FREE) ksFreePi(&after);
    return ksFreePi(&p);
  }
  return KSERR_BAD_1ST_FREE;
}
