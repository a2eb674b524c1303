// The HPFS sector allocator and the small write-back cache.
#include "engine/fs/hpfs/hpfsalloc.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/fs/hpfs/hpfsdisk.h"
#include "engine/fs/hpfs/hpfsvol.h"

namespace {

// Hands out free sectors by searching the volume bitmap from two cursors, bottom going up and top
// going down, neither search starting a run that ends past boundary. HpfsAssignSect picks the
// direction, the search finds the sectors and moves its cursor past them, and the bits are then
// set if the caller asked for marking. A search that fails is repeated once with both cursors
// reset. The state is shared by all callers, so HpfsAssignInit or HpfsAssignReset must run before
// the first request.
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
  // Scanning from the top finds the highest used sector, which lets SearchUp skip the furthest in
  // one step.
  for (uint64_t s = first + count; s-- > first;)
    if (!HpfsIsFree(static_cast<uint32_t>(s))) return static_cast<int64_t>(s);
  return -1;
}

// The sector at which the count-th free sector from `first` lies (for the
// requests that need no single run); 0xFFFFFFFF when the boundary comes first.
uint32_t LastOfScattered(uint32_t first, uint32_t count) {
  uint32_t found = 0;
  // The 64-bit counter cannot wrap, even with a boundary of 0xFFFFFFFF.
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
  // For example, with bottom 20, an aligned run of 4 and sector 21 used, the next try is 22
  // rounded up to 24. If 24 to 27 are free they are returned and bottom becomes 28.
  for (uint64_t s = AlignUp(g_assign.bottom, flags); s + need - 1 <= g_assign.boundary;) {
    const int64_t used = LastUsedIn(s, need);
    if (used >= 0) {
      s = AlignUp(static_cast<uint64_t>(used) + 1, flags);
      continue;
    }
    const uint32_t end = contig ? static_cast<uint32_t>(s + count - 1) : LastOfScattered(static_cast<uint32_t>(s), count);
    // A later start would find even fewer free sectors before the boundary, so the search ends
    // here.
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
  // The position is signed so that stepping below sector 0 ends the loop instead of wrapping.
  for (int64_t s = AlignDown(static_cast<int64_t>(g_assign.top) - need + 1, flags); s >= 0;) {
    const int64_t used = LastUsedIn(static_cast<uint64_t>(s), need);
    if (used >= 0) {
      // The next run ends just below the used sector: for 4 sectors with 98 used, it starts at 94,
      // or at 92 when aligned.
      s = AlignDown(used - static_cast<int64_t>(need), flags);
      continue;
    }
    const uint32_t end = contig ? static_cast<uint32_t>(s + count - 1) : LastOfScattered(static_cast<uint32_t>(s), count);
    if (end == 0xFFFFFFFFu) {
      // Unlike in SearchUp, a lower start can add free sectors. With 97 to 99 free, boundary 99
      // and a count of 3, starts 99 and 98 fail and 97 succeeds.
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
  // The bitmap covers whole bands, so the bits past the volume's end are marked used. ulBlocks
  // must be set before this call.
  if (end > total) AllocBits(total, static_cast<uint32_t>(end - total));
}

void HpfsAssignTopBoundary(uint32_t boundary) {
  g_assign.boundary = boundary;
  if (g_assign.top > boundary) g_assign.top = boundary;
  // With bottom 90 and top 100, 90 + 16 reaches the top, so bottom starts over at 0. From there
  // just the bitmap keeps the system sectors from being handed out.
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
  // Raising top may not have opened the gap: a suggested sector within 16 of the boundary is
  // dropped for 0.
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
  // One sector is always a run, so it takes the simpler path, where the last sector equals the
  // first.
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
      // Walks the range again as the search did: for 3 sectors from 30 with 31 used, it marks 30,
      // 32 and 33.
      for (uint64_t s = *first; left > 0 && s <= last; ++s)
        if (HpfsIsFree(static_cast<uint32_t>(s))) {
          AllocBits(static_cast<uint32_t>(s), 1);
          --left;
        }
    }
  }
  return 0;
}
