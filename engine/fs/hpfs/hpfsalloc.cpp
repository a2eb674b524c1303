// The HPFS sector allocator and the small write-back cache.
#include "engine/fs/hpfs/hpfsalloc.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/hpfs/hpfsdisk.h"
#include "engine/fs/hpfs/hpfsvol.h"

namespace {

struct AssignState {
  uint32_t bottom = HPFS_SYSTEM_SECTS;
  uint32_t top = 0;
  uint32_t boundary = 0;
  uint32_t fnodeCursor = HPFS_SYSTEM_SECTS;
};
AssignState g_assign;

// How close the cursors may come before the bottom one starts over.
constexpr uint32_t kCursorGap = 16;

// The highest sector of [first, first + count) that is in use, or -1.
int64_t LastUsedIn(uint64_t first, uint32_t count) {
  for (uint64_t s = first + count; s-- > first;)
    if (!HpfsIsFree(static_cast<uint32_t>(s))) return static_cast<int64_t>(s);
  return -1;
}

// The sector at which the count-th free sector from `first` lies (for the
// requests that need no single run); 0xFFFFFFFF when the boundary comes first.
uint32_t LastOfScattered(uint32_t first, uint32_t count) {
  uint32_t found = 0;
  for (uint64_t s = first; s <= g_assign.boundary; ++s)
    if (HpfsIsFree(static_cast<uint32_t>(s)) && ++found == count) return static_cast<uint32_t>(s);
  return 0xFFFFFFFFu;
}

uint64_t AlignUp(uint64_t s, uint32_t flags) { return (flags & HPFS_ASSIGN_ALIGN4) ? (s + 3) & ~uint64_t{3} : s; }
int64_t AlignDown(int64_t s, uint32_t flags) { return (flags & HPFS_ASSIGN_ALIGN4) ? s & ~int64_t{3} : s; }

// Each failed try moves past the used sector it met, so a search costs the
// stretch it looks at once.
bool SearchUp(uint32_t* first, uint32_t* last, uint32_t count, uint32_t flags) {
  const bool contig = flags & HPFS_ASSIGN_CONTIG;
  const uint32_t need = contig ? count : 1;
  for (uint64_t s = AlignUp(g_assign.bottom, flags); s + need - 1 <= g_assign.boundary;) {
    const int64_t used = LastUsedIn(s, need);
    if (used >= 0) {
      s = AlignUp(static_cast<uint64_t>(used) + 1, flags);
      continue;
    }
    const uint32_t end = contig ? static_cast<uint32_t>(s + count - 1) : LastOfScattered(static_cast<uint32_t>(s), count);
    if (end == 0xFFFFFFFFu) return false;
    *first = static_cast<uint32_t>(s);
    *last = end;
    g_assign.bottom = end + 1;
    return true;
  }
  return false;
}

bool SearchDown(uint32_t* first, uint32_t* last, uint32_t count, uint32_t flags) {
  const bool contig = flags & HPFS_ASSIGN_CONTIG;
  const uint32_t need = contig ? count : 1;
  for (int64_t s = AlignDown(static_cast<int64_t>(g_assign.top) - need + 1, flags); s >= 0;) {
    const int64_t used = LastUsedIn(static_cast<uint64_t>(s), need);
    if (used >= 0) {
      s = AlignDown(used - static_cast<int64_t>(need), flags);
      continue;
    }
    const uint32_t end = contig ? static_cast<uint32_t>(s + count - 1) : LastOfScattered(static_cast<uint32_t>(s), count);
    if (end == 0xFFFFFFFFu) {
      s = AlignDown(s - 1, flags);
      continue;
    }
    *first = static_cast<uint32_t>(s);
    *last = end;
    g_assign.top = s > 0 ? static_cast<uint32_t>(s - 1) : 0;
    return true;
  }
  return false;
}

}  // namespace

void HpfsAssignReset(uint32_t total) {
  g_assign.bottom = g_assign.fnodeCursor = HPFS_SYSTEM_SECTS;
  g_assign.top = g_assign.boundary = total ? total - 1 : 0;
}

void HpfsAssignInit(uint32_t total) {
  HpfsAssignReset(total);
  const uint64_t end = uint64_t{HpfsVars.ulBlocks} * HPFS_BAND_SECTS;
  if (end > total) AllocBits(total, static_cast<uint32_t>(end - total));
}

void HpfsAssignTopBoundary(uint32_t boundary) {
  g_assign.boundary = boundary;
  if (g_assign.top > boundary) g_assign.top = boundary;
  if (uint64_t{g_assign.bottom} + kCursorGap >= g_assign.top) g_assign.bottom = 0;
}

uint32_t HpfsAssignQueryTop() { return g_assign.boundary; }

void HpfsAssignSuggest(uint32_t sector, uint32_t flags) {
  if (flags & HPFS_ASSIGN_DOWN) {
    g_assign.top = std::min(sector, g_assign.boundary);
  } else {
    g_assign.bottom = sector;
    if (uint64_t{g_assign.bottom} + kCursorGap >= g_assign.top) g_assign.top = g_assign.boundary;
  }
  if (uint64_t{g_assign.bottom} + kCursorGap >= g_assign.top) g_assign.bottom = 0;
}

int HpfsAssignSectBottom(uint32_t* first, uint32_t* last, uint32_t count, uint32_t flags) {
  if (SearchUp(first, last, count, flags)) return 0;
  g_assign.bottom = 0;
  g_assign.top = g_assign.boundary;
  return SearchUp(first, last, count, flags) ? 0 : KSERR_NO_DISK_SPACE;
}

int HpfsAssignSectTop(uint32_t* first, uint32_t* last, uint32_t count, uint32_t flags) {
  if (SearchDown(first, last, count, flags)) return 0;
  g_assign.bottom = 0;
  g_assign.top = g_assign.boundary;
  return SearchDown(first, last, count, flags) ? 0 : KSERR_NO_DISK_SPACE;
}

int HpfsAssignSect(uint32_t* first, uint32_t count, uint32_t flags) {
  if (!first || count == 0) return KSERR_BAD_ARGUMENT;
  if (count == 1) flags &= ~HPFS_ASSIGN_CONTIG;
  uint32_t last = 0;
  const int rc = (flags & HPFS_ASSIGN_DOWN) ? HpfsAssignSectTop(first, &last, count, flags)
                                             : HpfsAssignSectBottom(first, &last, count, flags);
  if (rc != 0) return rc;
  if (last > g_assign.boundary) return KSERR_NO_DISK_SPACE;
  if (flags & HPFS_ASSIGN_MARK) {
    if (flags & HPFS_ASSIGN_CONTIG) {
      AllocBits(*first, count);
    } else {
      uint32_t left = count;
      for (uint64_t s = *first; left > 0 && s <= last; ++s)
        if (HpfsIsFree(static_cast<uint32_t>(s))) {
          AllocBits(static_cast<uint32_t>(s), 1);
          --left;
        }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The small cache: least recently used buffers, written back when evicted
// or flushed.

namespace {

constexpr uint32_t kCacheBuffers = 56;  // at least 50, in blocks of seven

struct CacheBuf {
  uint32_t sector;
  bool dirty;
  uint8_t data[HPFS_SECT];
};

struct SmallCache {
  bool on = false;
  uint32_t handle = 0;
  std::list<CacheBuf> lru;  // most recently used first
  std::map<uint32_t, std::list<CacheBuf>::iterator> index;
  uint32_t writes = 0;
};
SmallCache g_cache;

int FlushOne(CacheBuf& b) {
  if (!b.dirty) return 0;
  const int rc = ksLogWrite(g_cache.handle, b.sector, b.data, 1);
  if (rc == 0) {
    b.dirty = false;
    ++g_cache.writes;
  }
  return rc;
}

// The buffer holding `sector`, made most recently used; a new one (evicting
// the least recently used, written first when dirty) when none holds it.
int Buffer(uint32_t sector, CacheBuf** out, bool* fresh) {
  auto it = g_cache.index.find(sector);
  if (it != g_cache.index.end()) {
    g_cache.lru.splice(g_cache.lru.begin(), g_cache.lru, it->second);
    *out = &g_cache.lru.front();
    *fresh = false;
    return 0;
  }
  if (g_cache.lru.size() >= kCacheBuffers) {
    CacheBuf& victim = g_cache.lru.back();
    if (int rc = FlushOne(victim)) return rc;
    g_cache.index.erase(victim.sector);
    g_cache.lru.pop_back();
  }
  g_cache.lru.push_front(CacheBuf{sector, false, {}});
  g_cache.index[sector] = g_cache.lru.begin();
  *out = &g_cache.lru.front();
  *fresh = true;
  return 0;
}

}  // namespace

int globalSmallCacheInit(uint32_t handle) {
  if (g_cache.on) SmallCacheKill();
  g_cache.on = true;
  g_cache.handle = handle;
  g_cache.writes = 0;
  return 0;
}

int SmallCacheRead(uint32_t sector, void* buf, uint32_t count) {
  if (!g_cache.on) return ksLogRead(g_cache.handle, sector, buf, count);
  auto* out = static_cast<uint8_t*>(buf);
  for (uint32_t i = 0; i < count; ++i) {
    CacheBuf* b = nullptr;
    bool fresh = false;
    if (int rc = Buffer(sector + i, &b, &fresh)) return rc;
    if (fresh) {
      if (int rc = ksLogRead(g_cache.handle, sector + i, b->data, 1)) {
        g_cache.index.erase(sector + i);
        g_cache.lru.pop_front();
        return rc;
      }
    }
    std::memcpy(out + size_t{i} * HPFS_SECT, b->data, HPFS_SECT);
  }
  return 0;
}

int SmallCacheWrite(uint32_t sector, const void* data, uint32_t count) {
  const auto* in = static_cast<const uint8_t*>(data);
  if (count * HPFS_SECT >= HPFS_DIRBLK_BYTES && get_le32(in, 0) == DIRBLK_SIG && get_le32(in, DB_SELF) != sector)
    dprintf("Sector %ld is corrupt!\n", static_cast<long>(sector));
  if (!g_cache.on) return ksLogWrite(g_cache.handle, sector, data, count);
  for (uint32_t i = 0; i < count; ++i) {
    CacheBuf* b = nullptr;
    bool fresh = false;
    if (int rc = Buffer(sector + i, &b, &fresh)) return rc;
    std::memcpy(b->data, in + size_t{i} * HPFS_SECT, HPFS_SECT);
    b->dirty = true;
  }
  return 0;
}

int SmallCacheFlushAll() {
  for (CacheBuf& b : g_cache.lru)
    if (int rc = FlushOne(b)) return rc;
  return 0;
}

int SmallCacheKill() {
  if (!g_cache.on) return 0;
  const int rc = SmallCacheFlushAll();
  g_cache.lru.clear();
  g_cache.index.clear();
  g_cache.on = false;
  return rc;
}

uint32_t SmallCacheWritesForTesting() { return g_cache.writes; }
