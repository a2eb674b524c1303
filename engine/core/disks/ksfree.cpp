#include "engine/core/disks/ksfree.h"

#include <cstring>
#include <vector>

#include "engine/core/files/cpcvt.h"
#include "engine/core/disks/kscheck2.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksmem.h"

namespace {

// Lists longer than this are broken (a cycle); every walk stops there.
constexpr size_t kMaxListWalk = 100000;

void PutLe16(uint8_t* b, uint32_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}

bool IsLogical(const partition_info_tag* p) { return (p->ulFlags & PI_LOGICAL) != 0; }

uint64_t EndOf(const partition_info_tag* p) { return static_cast<uint64_t>(p->ulStart) + p->ulSize; }

uint32_t Clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

void FreeRecord(partition_info_tag* p) {
  void* mem = p;
  ksFreeMemory(&mem);
}

// The records of a disk's list in order, walked boundedly.
std::vector<partition_info_tag*> Snapshot(disk_info_tag* disk) {
  std::vector<partition_info_tag*> out;
  for (partition_info_tag* p = disk->piFirst; p && out.size() < kMaxListWalk; p = p->piNext) out.push_back(p);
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
  uint8_t* buf = TempSectorBuf();
  if (!buf) return KSERR_NO_SECTOR_BUF;
  std::memset(buf, 0, 512);
  PutLe16(buf, PT_SIGNATURE_OFS, PT_SIGNATURE);

  if (bmNameDos && bmNameDos[0]) {
    buf[PT_BM_BOOTABLE_OFS] = bmBootable;
    uint32_t i = 0;
    for (; i < PT_BM_NAME_LEN && bmNameDos[i]; ++i) buf[PT_BM_NAME_OFS + i] = bmNameDos[i];
    for (; i < PT_BM_NAME_LEN; ++i) buf[PT_BM_NAME_OFS + i] = ' ';
  }

  uint32_t linkSlot = 0;
  if (logStart != 0) {
    PartEntry_tag e{};
    e.ucBootInd = bootInd;
    ksSetChs(e.hscBegin, logStart, disk);
    e.ucType = type;
    ksSetChs(e.hscEnd, logEnd, disk);
    e.ulRelStart = logStart - sector;
    e.ulNumSects = logEnd - logStart + 1;
    e.Store(buf + PT_ENTRY_OFS);
    linkSlot = 1;
  }
  if (linkStart != 0) {
    PartEntry_tag l{};
    l.ucType = 0x05;
    ksSetChs(l.hscBegin, linkStart, disk);
    ksSetChs(l.hscEnd, linkEnd, disk);
    l.ulRelStart = linkStart - extStart;
    l.ulNumSects = linkEnd - linkStart + 1;
    l.Store(buf + PT_ENTRY_OFS + linkSlot * PT_ENTRY_SIZE);
  }
  const int ret = phyWrite(disk, sector, buf, 1);
  ReleaseSectorBuf(&buf);
  return ret;
}

}  // namespace

// ---------------------------------------------------------------------------
// Walking the list.

partition_info_tag* ksFindPart(partition_info_tag* from, uint32_t first, uint32_t last, uint32_t classMask) {
  const bool anyPos = (classMask & PC_FIRST_MATCH) != 0;
  if (!anyPos && last < first) return nullptr;
  size_t n = 0;
  for (partition_info_tag* p = from; p && n < kMaxListWalk; p = p->piNext, ++n) {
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
  size_t n = 0;
  for (partition_info_tag* p = pi->piNext; p && n < kMaxListWalk; p = p->piNext, ++n)
    if (!IsLogical(p)) return p;
  return nullptr;
}

partition_info_tag* piNextEpbr(partition_info_tag* pi) {
  if (!pi) return nullptr;
  size_t n = 0;
  for (partition_info_tag* p = pi->piNext; p && IsLogical(p) && n < kMaxListWalk; p = p->piNext, ++n)
    if (p->ucFsType == FS_EPBR) return p;
  return nullptr;
}

partition_info_tag* piPrevEpbr(partition_info_tag* pi) {
  if (!pi || !pi->pDisk || !pi->pDisk->piExtended) return nullptr;
  partition_info_tag* last = nullptr;
  size_t n = 0;
  for (partition_info_tag* p = pi->pDisk->piExtended->piNext; p && n < kMaxListWalk; p = p->piNext, ++n) {
    if (p == pi) return last;
    if (p->ucFsType == FS_EPBR) last = p;
  }
  return nullptr;
}

partition_info_tag* EpbrLogDrive(partition_info_tag* epbr) {
  if (!epbr) return nullptr;
  partition_info_tag* n = epbr->piNext;
  if (n && IsLogical(n) && n->ucFsType != FS_FREE && n->ucFsType != FS_EPBR) return n;
  return nullptr;
}

int EpbrForFree(partition_info_tag* pi) {
  if (!pi || pi->ucFsType != FS_EPBR) return 0;
  return EpbrLogDrive(pi) ? 0 : 1;
}

uint32_t ulUsedAtStart(partition_info_tag* ext) {
  if (!ext) return 0;
  uint64_t end = ext->ulStart;
  size_t n = 0;
  for (partition_info_tag* p = ext->piNext; p && IsLogical(p) && n < kMaxListWalk; p = p->piNext, ++n) {
    const uint64_t e = p->ucFsType == FS_FREE ? p->ulStart : EndOf(p);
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
    partition_info_tag** link = &disk->piFirst;
    for (size_t n = 0; *link && n < kMaxListWalk; link = &(*link)->piNext, ++n) {
      if (*link == pi) {
        *link = pi->piNext;
        ret = 0;
        break;
      }
    }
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

  // Primary free space before the first partition, from the first track on.
  if (n > 0 && list[0]->ulStart >= C) {
    ret = AddFreeStretch(disk, s, list[0]->ulStart, 0, U, nullptr);
    if (ret != 0) return ret;
  }

  // Primary free space between non-logical records, in whole cylinders.
  for (size_t i = 0; i < n; ++i) {
    partition_info_tag* r = list[i];
    if (IsLogical(r) || r->ucFsType == FS_FREE) continue;
    uint64_t next = T;
    for (size_t j = i + 1; j < n; ++j)
      if (!IsLogical(list[j])) {
        next = list[j]->ulStart;
        break;
      }
    const uint64_t end = EndOf(r);
    if (next >= end && next - end >= C) {
      ret = AddFreeStretch(disk, CylUp(end, C), CylDown(next, C), 0, U, nullptr);
      if (ret != 0) return ret;
    }
  }

  // Logical free space inside the extended partition: room for an EPBR track
  // in front of every new logical drive.
  partition_info_tag* e = disk->piExtended;
  if (e) {
    size_t ei = 0;
    while (ei < n && list[ei] != e) ++ei;
    const uint64_t eEnd = EndOf(e);
    uint64_t f = 0;
    for (size_t i = ei; i < n; ++i) {
      partition_info_tag* r = list[i];
      if (i != ei && !IsLogical(r)) break;
      partition_info_tag* next = i + 1 < n ? list[i + 1] : nullptr;
      const uint64_t g = (next && next->ulStart < eEnd) ? next->ulStart : eEnd;
      const uint64_t l = (r == e && !(next && IsLogical(next))) ? e->ulStart : EndOf(r);
      if (g >= l && g - l >= C - s) {
        uint64_t m = l / C * C;
        if (l % C != 0) m = (l - m > s) ? m + C : m + s;
        const uint64_t top = g / C * C;
        if (top > m) {
          ret = AddFreeStretch(disk, m, top, 1, U, &f);
          if (ret != 0) return ret;
        }
      }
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
  partition_info_tag* n = ext->piNext;
  if (n && IsLogical(n) && n->ucFsType != FS_FREE && n->ucFsType != FS_EPBR && EndOf(n) > ext->ulStart)
    size = Clamp32(EndOf(n) - ext->ulStart);
  return CreatePi(ext->pDisk, 0, nullptr, 0, ext->ulStart, size, 0x05, PI_NO_TABLE_SECT, PI_NO_SLOT, nullptr);
}

int ksCreate1stFree(partition_info_tag* ext, uint32_t sector) {
  if (!ext || !ext->pDisk) return KSERR_BAD_ARGUMENT;
  disk_info_tag* disk = ext->pDisk;
  partition_info_tag* x = piNextEpbr(ext);
  if (!x) return KSERR_NO_EPBR;
  if (sector >= x->ulStart) return KSERR_NOT_FREE_SPACE;
  uint8_t* buf = TempSectorBuf();
  if (!buf) return KSERR_NO_SECTOR_BUF;
  std::memset(buf, 0, 512);
  PutLe16(buf, PT_SIGNATURE_OFS, PT_SIGNATURE);
  if (x->ulEpbrSect != sector || x->ucSlot != 1) {
    x->ulEpbrSect = sector;
    x->ucSlot = 1;
  }
  PartEntry_tag l{};
  l.ucType = 0x05;
  ksSetChs(l.hscBegin, x->ulStart, disk);
  ksSetChs(l.hscEnd, x->ulSize ? static_cast<uint32_t>(EndOf(x) - 1) : x->ulStart, disk);
  l.ulRelStart = x->ulStart - sector;
  l.ulNumSects = x->ulSize;
  l.Store(buf + PT_ENTRY_OFS + PT_ENTRY_SIZE);
  const int ret = phyWrite(disk, sector, buf, 1);
  ReleaseSectorBuf(&buf);
  return ret;
}

int ksDelete1stFree(partition_info_tag* ext) {
  if (!ext) return KSERR_BAD_ARGUMENT;
  partition_info_tag* p = ext->piNext;
  if (!p || !IsLogical(p)) return 0;
  if (p->ucFsType == FS_FREE) return ksFreePi(&p);
  if (p->ucFsType == FS_EPBR) {
    partition_info_tag* after = p->piNext;
    if (after && IsLogical(after) && after->ucFsType == FS_FREE) {
      ksFreePi(&after);
      return ksFreePi(&p);
    }
    if (!after || !IsLogical(after) || after->ucFsType == FS_EPBR) return ksFreePi(&p);
    return 0;  // it holds a logical drive
  }
  return KSERR_BAD_1ST_FREE;
}
