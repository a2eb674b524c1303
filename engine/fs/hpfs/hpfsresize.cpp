// HPFS resize in place.
#include "engine/fs/hpfs/hpfsresize.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/move/statemap.h"
#include "engine/core/os/ntdiskinfo.h"
#include "engine/fs/hpfs/hpfsalloc.h"
#include "engine/fs/hpfs/hpfsdisk.h"
#include "engine/fs/hpfs/hpfsformat.h"
#include "engine/fs/hpfs/hpfsmove.h"
#include "engine/fs/hpfs/hpfsvol.h"

namespace {

constexpr uint32_t kTextChanging = 631;     // "Changing structures"
constexpr uint32_t kTextBadSectors = 632;   // "Checking for bad sectors"
// Written to the partition table while a resize stands between two sizes. HpfsResumeInterrupted
// acts only on partitions of this type, so it has to go in before the first change of size and
// come off after the last.
constexpr uint8_t kInProgressType = 0x3C;
constexpr uint32_t kAssignUpSingle = 17;    // single sectors, marked, upward
constexpr uint32_t kAssignDownSingle = 18;  // the same downward
constexpr uint32_t kAssignUpFind = 13;      // aligned runs, not marked, upward
constexpr uint32_t kAssignDownFind = 14;    // the same downward
// A bad-sector block is four sectors, 512 dwords: dword 0 links to the next block, which leaves
// 511 entries.
constexpr uint32_t kBadPerBlock = 511;
// Limits the recursion of the tree walks below. One counter serves both descents, into a child
// dirblk and into a subdirectory, so it bounds their sum along a path.
constexpr int kMaxDirDepth = 64;

uint8_t* Sb() { return HpfsVars.SuperBlk; }
uint8_t* Sp() { return HpfsVars.SpareBlk; }

// Super and spare block with fresh checksums (both structures may point at
// something that moved).
int WriteSuper(uint32_t h) {
  // The function version is worked out again on every write from the size HpfsVars reports at that
  // moment, so a caller that changes the volume size must put it into the super block first.
  Sb()[SB_FUNC_VERSION] = HpfsFuncVersion(Sb()[SB_FUNC_VERSION], HpfsVars.SectsOnVol());
  return HpfsUpdateChksums(h, Sb(), Sp());
}

// Reads into a zero-filled buffer sized to fit. The range check is done in 64 bits, so a corrupt
// lsn close to 2^32 is refused instead of wrapping round to a low sector. Both kinds of failure
// come back as the same code.
int ReadV(uint32_t h, uint32_t lsn, uint32_t count, std::vector<uint8_t>& out) {
  out.assign(size_t{count} * HPFS_SECT, 0);
  if (uint64_t{lsn} + count > HpfsVars.SectsOnVol()) return KSERR_HPFS_SYS_READ;
  return ksLogRead(h, lsn, out.data(), count) != 0 ? KSERR_HPFS_SYS_READ : 0;
}

// True when the run lies past the system area, ends at or below `end` (exclusive) and is free
// throughout. Callers pass targets such as band - 5 unchecked: one that wrapped below zero becomes
// a huge number and fails the range test.
bool AllFree(uint64_t first, uint32_t count, uint32_t end) {
  if (first < HPFS_SYSTEM_SECTS || first + count > end) return false;
  for (uint64_t s = first; s < first + count; ++s)
    if (!HpfsIsFree(static_cast<uint32_t>(s))) return false;
  return true;
}

// Walks the chain of bad-sector blocks, guided by the count in the super block and not by the
// links. The first block is read even when the count is 0, so the list must own at least one. On
// failure *rc is set and what was gathered so far is returned; with `blocks`, the places of the
// blocks come back in chain order.
std::vector<uint32_t> BadList(uint32_t h, std::vector<uint32_t>* blocks, int* rc) {
  std::vector<uint32_t> out;
  *rc = 0;
  uint32_t left = get_le32(Sb(), SB_BAD_SECTS);
  uint32_t lsn = get_le32(Sb(), SB_BAD_LIST);
  std::set<uint32_t> seen;
  std::vector<uint8_t> blk;
  for (;;) {
    // A link of 0 while entries are still owed, or a block met twice, means the chain is corrupt;
    // without the `seen` set a loop could be read over and over.
    if (lsn == 0 || !seen.insert(lsn).second || ReadV(h, lsn, 4, blk) != 0) {
      *rc = KSERR_HPFS_SYS_READ;
      return out;
    }
    if (blocks) blocks->push_back(lsn);
    // With 600 bad sectors the first block gives 511 and the second the other 89; the link of the
    // second is then not looked at.
    const uint32_t here = std::min(left, kBadPerBlock);
    for (uint32_t i = 0; i < here; ++i) out.push_back(get_le32(blk.data(), 4 + 4 * size_t{i}));
    left -= here;
    if (left == 0) return out;
    lsn = get_le32(blk.data(), 0);
  }
}

// The shrink's moves of system structures: each structure that reaches the
// new end goes below it, to its own place when that is free, else to what
// the allocator finds; what finds no room is counted, not reported.  Once
// something found no room, the structures still below the new end are
// pushed aside to the top of the volume, so that the second pass finds
// the room below it in larger pieces.
class Shrinker {
 public:
  Shrinker(uint32_t h, uint32_t end) : h_(h), b_(end) {}
  // suggestion 0: the first pass, each structure's own target; else the
  // second, everything searched for from the suggestion, and a directory
  // band that still finds no room gives 1033.
  int AdjustAll(uint32_t suggestion, uint32_t* unmoved);
  int AdjustLastBitmap(bool forced);
  int MoveEntireDirband(uint32_t newStart);
  // 1032 when a dirblk in use among the band's first `sects` sectors holds
  // a listed bad sector: such a band cannot be copied whole.
  int BandHoldsBadDirblk(uint32_t sects);

 private:
  // A run of `count` sectors below the new end: the target when free, else
  // the allocator's search with `flags` from the target; 2008 when none.
  int FindRun(uint32_t target, uint32_t count, uint32_t flags, uint32_t* run);
  // A run of `count` sectors at the top of the volume, above the new end.
  int FindTop(uint32_t count, uint32_t* run);
  // Whether a structure is this pass's to move: bringing down, when it
  // reaches the new end; pushing aside, when it lies wholly below it.
  bool Due(uint64_t lsn, uint32_t count, bool reaches) const { return pushAside_ ? lsn + count <= b_ : reaches; }
  // Copies the structure to `run`, lets `fix` adjust the copy and `setPtr`
  // the holder, writes the holder, frees the old place.
  int MoveTo(uint32_t old, uint32_t count, uint32_t run, const std::function<void(uint8_t*, uint32_t)>& fix,
             const std::function<void(uint32_t)>& setPtr, const std::function<int()>& writeHolder, bool dirblk = false);
  int MoveStruct(uint32_t old, uint32_t count, uint32_t target, uint32_t flags,
                 const std::function<void(uint8_t*, uint32_t)>& fix, const std::function<void(uint32_t)>& setPtr,
                 const std::function<int()>& writeHolder, uint32_t* unmoved, bool dirblk = false);
  int MoveBitmapBlock(uint32_t i, uint32_t run);
  int Dirband(uint32_t suggestion, uint32_t* unmoved);
  // The band cut to the size a format gives the smaller volume: free
  // dirblks past the cut return to the free space.
  int CutDirband();
  // The second pass's last try for a band still beyond the new end: a run
  // of its size searched upward from the suggestion; 1033 when none.
  int ShrinkFinalDirband(uint32_t suggestion);
  int DirblkMap(uint32_t suggestion, uint32_t* unmoved);
  int Bitmaps(uint32_t* unmoved);
  int SpareDirblks(uint32_t suggestion, uint32_t* unmoved);
  int HotFixList(uint32_t suggestion, uint32_t* unmoved);
  int UserId(uint32_t suggestion, uint32_t* unmoved);
  int BitmapList(uint32_t suggestion, uint32_t* unmoved);
  int BadBlkList(uint32_t suggestion, uint32_t* unmoved);
  int Root(uint32_t suggestion, uint32_t* unmoved);
  int CodePages(uint32_t suggestion, uint32_t* unmoved);
  // The back pointers to a moved root fnode, set at once: a shrink refused
  // later must not leave them stale.
  int FixRootChildren(uint32_t root, uint32_t dirblk, uint32_t parent, bool top, int depth);
  // Rewrites every referrer of the old band's dirblks (fnodes' top dirblks,
  // down pointers and parents of dirblks outside the band).
  int FixBandReferrers(uint32_t oldStart, uint32_t oldEnd, uint32_t newStart);
  int FixDir(uint32_t fnodeLsn, uint32_t oldStart, uint32_t oldEnd, uint32_t newStart, int depth);
  int FixDirblk(uint32_t lsn, uint32_t oldStart, uint32_t oldEnd, uint32_t newStart, int depth);

  uint32_t h_;
  // The first sector given up: what stays is [0, b_). ShrinkHpfs passes a multiple of 4, so an
  // aligned four-sector structure lies wholly on one side of it.
  uint32_t b_;
  // The direction of the current pass. Due and MoveStruct both read it, so it must be set before a
  // step starts and not change inside one.
  bool pushAside_ = false;
  // The places visited by one tree walk, to catch loops. The band walk and the root walk share it,
  // and each clears it before it begins.
  std::set<uint32_t> seen_;
};

// Tries the exact target first, then the allocator. The run is found but not marked here; MoveTo
// or the band move sets its bits, so no other allocation may come in between.
int Shrinker::FindRun(uint32_t target, uint32_t count, uint32_t flags, uint32_t* run) {
  if (b_ < count + HPFS_SYSTEM_SECTS) return KSERR_NO_DISK_SPACE;
  // A run of four sectors must start on a multiple of 4, as dirblks and bitmap blocks do; other
  // lengths are taken where they fit.
  if (AllFree(target, count, b_) && (count != 4 || target % 4 == 0)) {
    *run = target;
    return 0;
  }
  // The boundary is inclusive, hence b_ - 1. It is put back to the volume's last sector whether or
  // not the search succeeded, since a limit left behind would also bind later searches that are
  // meant to go above the new end.
  HpfsAssignTopBoundary(b_ - 1);
  HpfsAssignSuggest(std::min(target, b_ - 1), flags);
  uint32_t first = 0;
  int rc = HpfsAssignSect(&first, count, flags & ~HPFS_ASSIGN_MARK);
  HpfsAssignTopBoundary(HpfsVars.SectsOnVol() - 1);
  if (rc != 0 || uint64_t{first} + count > b_) return KSERR_NO_DISK_SPACE;
  *run = first;
  return 0;
}

int Shrinker::FindTop(uint32_t count, uint32_t* run) {
  const uint32_t v = HpfsVars.SectsOnVol();
  if (v < count || v - count < b_) return KSERR_NO_DISK_SPACE;
  // For four sectors the start is rounded down to a multiple of 4: with v = 1002, 998 becomes 996.
  // Rounding can bring it below b_, which the next test catches.
  const uint32_t target = count == 4 ? (v - count) & ~3u : v - count;
  if (target >= b_ && AllFree(target, count, v)) {
    *run = target;
    return 0;
  }
  HpfsAssignTopBoundary(v - 1);
  HpfsAssignSuggest(v - 1, HPFS_ASSIGN_DOWN);
  uint32_t first = 0;
  const uint32_t flags = count == 1 ? kAssignDownSingle : HPFS_ASSIGN_DOWN_RUN;
  const int rc = HpfsAssignSect(&first, count, flags & ~HPFS_ASSIGN_MARK);
  // A downward search may run on past the new end. Such a run would leave the structure in the
  // space being cleared, so it counts as no room.
  if (rc != 0 || first < b_) return KSERR_NO_DISK_SPACE;
  *run = first;
  return 0;
}

// The order keeps the volume readable at each step: the new run is marked used on disk, the copy
// is written, the holder is switched, and only then is the old place freed. If it stops early, the
// holder still names a complete structure and at worst a few sectors are marked used without an
// owner.
int Shrinker::MoveTo(uint32_t old, uint32_t count, uint32_t run, const std::function<void(uint8_t*, uint32_t)>& fix,
                     const std::function<void(uint32_t)>& setPtr, const std::function<int()>& writeHolder,
                     bool dirblk) {
  if (run == old) return 0;
  std::vector<uint8_t> buf;
  if (int rc = ReadV(h_, old, count, buf)) return rc;
  AllocBits(run, count);
  if (int rc = UpdateBitmaps(h_)) return rc;
  // `fix` works on the copy in memory before it is written, for structures that hold their own
  // address, such as a dirblk's self pointer.
  if (fix) fix(buf.data(), run);
  if (int rc = ksLogWrite(h_, run, buf.data(), count)) return rc;
  setPtr(run);
  if (int rc = writeHolder()) return rc;
  // A dirblk can lie inside the directory band, where use is recorded in the band's own bitmap and
  // the volume bitmap shows the whole band as used; hence the separate way to free it.
  if (dirblk)
    UnallocDirblk(h_, old, count);
  else
    UnallocBits(h_, old, count);
  return UpdateBitmaps(h_);
}

// Lack of room is no error here: the result is 0 and `unmoved` grows by the structure's sectors. A
// caller that needs to know whether the move took place compares `unmoved` before and after, as
// Root and CodePages do.
int Shrinker::MoveStruct(uint32_t old, uint32_t count, uint32_t target, uint32_t flags,
                         const std::function<void(uint8_t*, uint32_t)>& fix, const std::function<void(uint32_t)>& setPtr,
                         const std::function<int()>& writeHolder, uint32_t* unmoved, bool dirblk) {
  uint32_t run = 0;
  if ((pushAside_ ? FindTop(count, &run) : FindRun(target, count, flags, &run)) != 0) {
    *unmoved += count;
    return 0;
  }
  return MoveTo(old, count, run, fix, setPtr, writeHolder, dirblk);
}

// A bitmap block needs its own move because the current contents are in memory, not on disk, and
// its holder is the bitmap list. The list sector has 128 pointers, so block 130 is entry 2 of the
// list's second sector.
int Shrinker::MoveBitmapBlock(uint32_t i, uint32_t run) {
  HPFSVARS& v = HpfsVars;
  const uint32_t old = v.bitmapLsns[i];
  if (run == old) return 0;
  const uint32_t listLsn = get_le32(Sb(), SB_BITMAP_LIST);
  std::vector<uint8_t> list;
  if (int rc = ReadV(h_, listLsn + i / 128, 1, list)) return rc;
  AllocBits(run, 4);
  if (int rc = UpdateBitmaps(h_)) return rc;
  // Marked dirty so that the closing UpdateBitmaps writes the block at its new place, with the
  // bits that changed after the copy was made.
  v.blockDirty[i] = 1;
  if (int rc = ksLogWrite(h_, run, v.bitmap.data() + size_t{i} * HPFS_BITMAP_BYTES, 4)) return rc;
  put_le32(list.data(), 4 * size_t{i % 128}, run);
  if (int rc = ksLogWrite(h_, listLsn + i / 128, list.data(), 1)) return rc;
  // The table in memory follows only after the list on disk names the new place. Freeing the old
  // run comes after that, so the bitmap that records it is the moved one.
  v.bitmapLsns[i] = run;
  UnallocBits(h_, old, 4);
  return UpdateBitmaps(h_);
}

// Places the last bitmap block the smaller volume keeps. With an even number of blocks it has an
// odd index and belongs at the end of the volume, at b_ - 4; with an odd number it is touched only
// when it reaches past the new end. Unforced, it moves only if those four sectors are free;
// forced, which ShrinkHpfs uses after the walk has cleared them, it takes the nearest run found
// downward.
int Shrinker::AdjustLastBitmap(bool forced) {
  HPFSVARS& v = HpfsVars;
  const uint32_t d = HpfsBitmapBlocks(b_);
  if (d == 0 || d > v.ulBlocks) return 0;
  const uint32_t cur = v.bitmapLsns[d - 1];
  if (!((d % 2 == 0) || uint64_t{cur} > b_ - 4) || cur == b_ - 4) return 0;
  if (!forced && !AllFree(b_ - 4, 4, b_)) return 0;
  HpfsAssignTopBoundary(b_ - 1);
  HpfsAssignSuggest(b_ - 1, HPFS_ASSIGN_DOWN);
  uint32_t run = 0;
  const int rc = HpfsAssignSect(&run, 4, kAssignDownFind);
  HpfsAssignTopBoundary(v.SectsOnVol() - 1);
  // Better only when it brings the block down.
  if (rc != 0 || uint64_t{run} + 4 > b_ || (run < cur && cur + 4 <= b_ && d % 2 == 1)) return 0;
  return MoveBitmapBlock(d - 1, run);
}

int Shrinker::Bitmaps(uint32_t* unmoved) {
  HPFSVARS& v = HpfsVars;
  const uint32_t d = HpfsBitmapBlocks(b_);
  // Bitmap blocks stay at their slots: they are never pushed aside.
  if (d <= 1 || pushAside_) return 0;
  // The last kept block, d - 1, is left to AdjustLastBitmap, and blocks from d on are dropped
  // later by ShrinkHpfsBitmaps.
  for (uint32_t i = 0; i + 1 < d && i < v.ulBlocks; ++i) {
    const uint32_t cur = v.bitmapLsns[i];
    // The comparison is strict, so a block that ends exactly at the new end is moved as well. That
    // empties b_ - 4, the place the last block may need.
    if (uint64_t{cur} + 4 < b_) continue;
    // Even blocks sit at the start of their band and odd ones at its end, so block 1 ends at 2 *
    // HPFS_BAND_SECTS, where block 2 begins. Block 0 gets slot 0, which AllFree refuses as system
    // area, and the search then goes upward from there.
    const uint32_t slot = i * HPFS_BAND_SECTS + ((i & 1) ? HPFS_BAND_SECTS - 4 : 0);
    uint32_t run = 0;
    if (FindRun(slot, 4, (i & 1) ? HPFS_ASSIGN_DOWN_RUN : HPFS_ASSIGN_UP_RUN, &run) != 0) {
      *unmoved += 4;
      continue;
    }
    if (int rc = MoveBitmapBlock(i, run)) return rc;
  }
  return 0;
}

// The first pass aims at the four sectors just before the band. Dirband calls this after the band
// itself has been settled, so the start read here is the final one.
int Shrinker::DirblkMap(uint32_t suggestion, uint32_t* unmoved) {
  const uint32_t cur = get_le32(Sb(), SB_DIRBAND_BITMAP);
  if (!Due(cur, 4, uint64_t{cur} + 4 > b_)) return 0;
  const uint32_t target = suggestion ? suggestion : get_le32(Sb(), SB_DIRBAND_START) - 4;
  return MoveStruct(cur, 4, target, HPFS_ASSIGN_UP_RUN, nullptr,
                    [](uint32_t run) { put_le32(Sb(), SB_DIRBAND_BITMAP, run); },
                    [this] { return WriteSuper(h_); }, unmoved);
}

// Cuts the band to the smaller volume's size, then moves it if it still reaches the new end. It
// starts with pushing aside off, because the band is only ever brought down.
int Shrinker::Dirband(uint32_t suggestion, uint32_t* unmoved) {
  pushAside_ = false;
  {
    const uint32_t start = get_le32(Sb(), SB_DIRBAND_START), size = get_le32(Sb(), SB_DIRBAND_SECTS);
    // Refused before the cut writes anything.
    if (uint64_t{start} + size > b_)
      if (int rc = BandHoldsBadDirblk(std::min(size, DirbandSects(b_) & ~3u))) return rc;
  }
  if (int rc = CutDirband()) return rc;
  const uint32_t start = get_le32(Sb(), SB_DIRBAND_START), size = get_le32(Sb(), SB_DIRBAND_SECTS);
  if (uint64_t{start} + size > b_) {
    // The free aligned run of the band's size whose start is nearest to the
    // middle of what stays.
    const uint64_t mid = b_ / 2;
    int64_t best = -1;
    uint64_t bestDist = 0;
    uint32_t freeRun = 0;
    // freeRun is the length of the free run that ends at s, so each further sector offers one more
    // start. With size 8 and free space from 100 on, s = 107 gives first = 100 and s = 111 gives
    // 104; the starts between them are not multiples of 4 and are skipped.
    for (uint32_t s = 0; s < b_; ++s) {
      freeRun = HpfsIsFree(s) && s >= HPFS_SYSTEM_SECTS ? freeRun + 1 : 0;
      if (freeRun < size) continue;
      const uint32_t first = s + 1 - size;
      if (first % 4 != 0) continue;
      const uint64_t dist = first > mid ? first - mid : mid - first;
      if (best < 0 || dist < bestDist) {
        best = first;
        bestDist = dist;
      }
    }
    if (best >= 0) {
      if (int rc = MoveEntireDirband(static_cast<uint32_t>(best))) return rc;
    } else if (suggestion) {
      if (int rc = ShrinkFinalDirband(suggestion)) return rc;
    } else {
      *unmoved += size;
    }
  }
  // Set again before the band's bitmap is handled: in the first pass a band without room makes
  // that bitmap a structure to push aside, to widen the space below for the second pass.
  pushAside_ = !suggestion && *unmoved != 0;
  return DirblkMap(suggestion, unmoved);
}

// A set bit in the band bitmap is a free dirblk. With size 400 and cut 320, bits 80 to 99 are
// looked at; if bit 85 is set, the four sectors at start + 340 are released. A cut of 0 or one not
// below the present size leaves the band alone.
int Shrinker::CutDirband() {
  HPFSVARS& v = HpfsVars;
  const uint32_t start = get_le32(Sb(), SB_DIRBAND_START), size = get_le32(Sb(), SB_DIRBAND_SECTS);
  const uint32_t cut = DirbandSects(b_) & ~3u;
  if (cut == 0 || cut >= size || v.dirbandBitmap.size() < HPFS_BITMAP_BYTES) return 0;
  const uint32_t n = std::min<uint32_t>(size / 4, HPFS_BITMAP_BYTES * 8);
  std::vector<uint32_t> released;
  for (uint32_t i = cut / 4; i < n; ++i) {
    if (!((v.dirbandBitmap[i >> 3] >> (i & 7)) & 1)) continue;
    // Clearing the bit takes the dirblk out of the band's free stock before its sectors go to the
    // volume's, so it cannot be handed out twice.
    v.dirbandBitmap[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
    // One flag stands for one 512-byte sector of the band bitmap, which is 4096 dirblks.
    v.dirbandDirty[i / 4096] = 1;
    released.push_back(start + 4 * i);
  }
  // The band bitmap first, then the smaller band, then the free space: a
  // cut at any point leaves at most sectors nobody owns.  Dirblks in use
  // past the cut stay where they are, outside the band, for the mover.
  if (int rc = UpdateBitmaps(h_)) return rc;
  put_le32(Sb(), SB_DIRBAND_SECTS, cut);
  put_le32(Sb(), SB_DIRBAND_END, start + cut - 1);
  if (int rc = WriteSuper(h_)) return rc;
  for (uint32_t lsn : released) UnallocBits(h_, lsn, 4);
  return UpdateBitmaps(h_);
}

int Shrinker::ShrinkFinalDirband(uint32_t suggestion) {
  const uint32_t size = get_le32(Sb(), SB_DIRBAND_SECTS);
  uint32_t run = 0;
  if (FindRun(suggestion, size, HPFS_ASSIGN_UP_RUN, &run) != 0) {
    dprintf("HPFS shrink: no room below %lu for the directory band of %lu sectors\n", static_cast<unsigned long>(b_),
            static_cast<unsigned long>(size));
    return KSERR_HPFS_SHRINK;
  }
  return MoveEntireDirband(run);
}

// Looks only at bad sectors that fall in a dirblk in use; one inside a free dirblk does no harm,
// since free dirblks are not copied. The test against `start` must come first, or the subtraction
// would wrap.
int Shrinker::BandHoldsBadDirblk(uint32_t sects) {
  HPFSVARS& v = HpfsVars;
  const uint32_t start = get_le32(Sb(), SB_DIRBAND_START);
  int rc = 0;
  const std::vector<uint32_t> bad = BadList(h_, nullptr, &rc);
  if (rc != 0) return rc;
  const uint32_t n = std::min<uint32_t>(sects / 4, HPFS_BITMAP_BYTES * 8);
  for (uint32_t s : bad) {
    if (s < start || s - start >= 4 * n) continue;
    const uint32_t i = (s - start) / 4;
    if (!((v.dirbandBitmap[i >> 3] >> (i & 7)) & 1)) return KSERR_HPFS_MOVE_DIRBAND;
  }
  return 0;
}

// Moves the band as one block, keeping each dirblk's offset from the start. The band bitmap counts
// from that start, so it stays valid unchanged. The order is: mark the new run, copy, correct the
// referrers, switch the super block, free the old run.
int Shrinker::MoveEntireDirband(uint32_t newStart) {
  HPFSVARS& v = HpfsVars;
  const uint32_t oldStart = get_le32(Sb(), SB_DIRBAND_START), size = get_le32(Sb(), SB_DIRBAND_SECTS);
  const uint32_t oldEnd = oldStart + size - 1;
  int rc = 0;
  const std::vector<uint32_t> bad = BadList(h_, nullptr, &rc);
  if (rc != 0) return rc;
  const uint32_t n = std::min<uint32_t>(size / 4, HPFS_BITMAP_BYTES * 8);
  auto used = [&](uint32_t bit) { return !((v.dirbandBitmap[bit >> 3] >> (bit & 7)) & 1); };
  if ((rc = BandHoldsBadDirblk(size)) != 0) return rc;
  // Translates an address in the old band and passes others through. With the old start 8000, size
  // 400 and new start 2000, 8100 becomes 2100 while 8400, just past the end, stays.
  auto map = [&](uint32_t lsn) { return (lsn >= oldStart && lsn <= oldEnd) ? lsn - oldStart + newStart : lsn; };
  AllocBits(newStart, size);
  if ((rc = UpdateBitmaps(h_)) != 0) return rc;
  // Copies first: the old band stays whole until every referrer names the new one.
  std::vector<uint8_t> db;
  for (uint32_t i = 0; i < n; ++i) {
    if (!used(i)) continue;
    const uint32_t lsn = oldStart + 4 * i;
    if ((rc = ReadV(h_, lsn, 4, db)) != 0) return rc;
    // Pointers inside the copies are corrected as they are written, so FixDirblk finds those
    // already done. The parent is translated only when bit 0 of DB_CHANGE is clear; a top dirblk's
    // parent is an fnode, and fnodes do not move with the band.
    if (get_le32(db.data(), 0) == DIRBLK_SIG) {
      put_le32(db.data(), DB_SELF, map(get_le32(db.data(), DB_SELF)));
      if (!(get_le32(db.data(), DB_CHANGE) & 1)) put_le32(db.data(), DB_PARENT, map(get_le32(db.data(), DB_PARENT)));
      const uint32_t freeOff = std::min<uint32_t>(get_le32(db.data(), DB_FREE_OFFSET), HPFS_DIRBLK_BYTES);
      for (uint32_t pos = DB_ENTRIES, k = 0; pos + DE_NAME <= freeOff && k < HPFS_MAX_DIRBLK_ENTRIES; ++k) {
        const uint16_t len = get_le16(db.data(), pos + DE_LENGTH);
        if (len < DE_NAME || pos + len > freeOff) break;
        // The pointer to a child dirblk is the last four bytes of an entry. It is handled before
        // the end test because the end entry can have a child too.
        if ((db[pos + DE_FLAGS] & DEF_DOWN) && len >= DE_NAME + 4u)
          put_le32(db.data(), pos + len - 4, map(get_le32(db.data(), pos + len - 4)));
        if (db[pos + DE_FLAGS] & DEF_END) break;
        pos += len;
      }
    }
    if ((rc = ksLogWrite(h_, map(lsn), db.data(), 4)) != 0) return rc;
  }
  if ((rc = FixBandReferrers(oldStart, oldEnd, newStart)) != 0) return rc;
  put_le32(Sb(), SB_DIRBAND_START, newStart);
  put_le32(Sb(), SB_DIRBAND_END, newStart + size - 1);
  put_le32(Sb(), SB_DIRBAND_SECTS, size);
  if ((rc = WriteSuper(h_)) != 0) return rc;
  // The whole old band is freed, including its unused dirblks, which the volume bitmap showed as
  // used. Listed bad sectors within it are then marked used again, or the allocator would hand
  // them out.
  UnallocBits(h_, oldStart, size);
  for (uint32_t s : bad)
    if (s >= oldStart && s <= oldEnd) AllocBits(s, 1);
  return UpdateBitmaps(h_);
}

int Shrinker::FixBandReferrers(uint32_t oldStart, uint32_t oldEnd, uint32_t newStart) {
  seen_.clear();
  return FixDir(get_le32(Sb(), SB_ROOT_FNODE), oldStart, oldEnd, newStart, 0);
}

// Corrects one directory's fnode and goes on into its dirblks. The top address is translated
// before it is followed, so the walk reads the new copies; they must have been written before it
// starts.
int Shrinker::FixDir(uint32_t fnodeLsn, uint32_t oldStart, uint32_t oldEnd, uint32_t newStart, int depth) {
  if (depth > kMaxDirDepth || !seen_.insert(fnodeLsn).second) return KSERR_HPFS_DIRBLK_CORRUPT;
  std::vector<uint8_t> fn;
  if (int rc = ReadV(h_, fnodeLsn, 1, fn)) return rc;
  if (get_le32(fn.data(), 0) != FNODE_SIG) return KSERR_HPFS_MOVE_DIRBAND;
  uint32_t top = get_le32(fn.data(), FN_DIR_TOP_DIRBLK);
  if (top >= oldStart && top <= oldEnd) {
    top = top - oldStart + newStart;
    put_le32(fn.data(), FN_DIR_TOP_DIRBLK, top);
    if (int rc = ksLogWrite(h_, fnodeLsn, fn.data(), 1)) return rc;
  }
  return FixDirblk(top, oldStart, oldEnd, newStart, depth);
}

// Corrects one dirblk and all below it: child dirblks first, then subdirectories. Unlike the copy
// loop, it fails on a malformed entry, because a referrer it could not reach would keep naming the
// old band after that is freed.
int Shrinker::FixDirblk(uint32_t lsn, uint32_t oldStart, uint32_t oldEnd, uint32_t newStart, int depth) {
  if (depth > kMaxDirDepth || !seen_.insert(lsn).second) return KSERR_HPFS_DIRBLK_CORRUPT;
  std::vector<uint8_t> db;
  if (int rc = ReadV(h_, lsn, 4, db)) return rc;
  if (get_le32(db.data(), 0) != DIRBLK_SIG) return KSERR_HPFS_DIRBLK_SIG;
  auto map = [&](uint32_t x) { return (x >= oldStart && x <= oldEnd) ? x - oldStart + newStart : x; };
  // Dirblks in the new band had their parent corrected when copied, so this concerns the ones
  // outside it. Translating a down pointer twice does no harm, because the new band took free
  // sectors and so does not overlap the old one.
  const bool outside = lsn < newStart || lsn > newStart + (oldEnd - oldStart);
  bool dirty = false;
  if (outside && !(get_le32(db.data(), DB_CHANGE) & 1) && map(get_le32(db.data(), DB_PARENT)) != get_le32(db.data(), DB_PARENT)) {
    put_le32(db.data(), DB_PARENT, map(get_le32(db.data(), DB_PARENT)));
    dirty = true;
  }
  const uint32_t freeOff = std::min<uint32_t>(get_le32(db.data(), DB_FREE_OFFSET), HPFS_DIRBLK_BYTES);
  std::vector<uint32_t> downs, dirs;
  for (uint32_t pos = DB_ENTRIES, k = 0; pos + DE_NAME <= freeOff && k < HPFS_MAX_DIRBLK_ENTRIES; ++k) {
    const uint16_t len = get_le16(db.data(), pos + DE_LENGTH);
    if (len < DE_NAME || pos + len > freeOff) return KSERR_HPFS_DIR_ENTRY;
    const uint8_t flags = db[pos + DE_FLAGS];
    if ((flags & DEF_DOWN) && len >= DE_NAME + 4u) {
      const uint32_t down = get_le32(db.data(), pos + len - 4);
      if (map(down) != down) {
        put_le32(db.data(), pos + len - 4, map(down));
        dirty = true;
      }
      downs.push_back(map(down));
    }
    if (flags & DEF_END) break;
    // Bit 0x10 is the directory attribute. Special entries are not followed: they refer back up
    // the tree and would end the walk as a repeated place.
    if (!(flags & DEF_SPECIAL) && (db[pos + DE_ATTR] & 0x10)) dirs.push_back(get_le32(db.data(), pos + DE_FNODE));
    pos += len;
  }
  if (dirty)
    if (int rc = ksLogWrite(h_, lsn, db.data(), 4)) return rc;
  for (uint32_t d : downs)
    if (int rc = FixDirblk(d, oldStart, oldEnd, newStart, depth + 1)) return rc;
  for (uint32_t f : dirs)
    if (int rc = FixDir(f, oldStart, oldEnd, newStart, depth + 1)) return rc;
  return 0;
}

// The spare dirblks are named directly in the spare block, so each move rewrites that block. They
// have no target of their own: in the first pass the suggestion is 0, which AllFree refuses, and
// the allocator searches from there.
int Shrinker::SpareDirblks(uint32_t suggestion, uint32_t* unmoved) {
  const uint32_t n = std::min(get_le32(Sp(), SP_SPARE_DIRBLKS), SP_MAX_SPARE_DIRBLKS);
  for (uint32_t i = 0; i < n; ++i) {
    const size_t off = SP_SPARE_DIRBLK + 4 * size_t{i};
    const uint32_t cur = get_le32(Sp(), off);
    if (!Due(cur, 4, cur >= b_)) continue;
    if (int rc = MoveStruct(cur, 4, suggestion, HPFS_ASSIGN_UP_RUN, nullptr,
                            [off](uint32_t run) { put_le32(Sp(), off, run); }, [this] { return WriteSuper(h_); },
                            unmoved))
      return rc;
  }
  return 0;
}

// Moves the list first, then the replacement sectors it names, since each of those moves writes
// the list again at the place it has by then.
int Shrinker::HotFixList(uint32_t suggestion, uint32_t* unmoved) {
  const uint32_t cur = get_le32(Sp(), SP_HOTFIX_LIST);
  if (Due(cur, 4, uint64_t{cur} + 4 > b_))
    if (int rc = MoveStruct(cur, 4, suggestion ? suggestion : b_ - 4, HPFS_ASSIGN_UP_RUN, nullptr,
                            [](uint32_t run) { put_le32(Sp(), SP_HOTFIX_LIST, run); }, [this] { return WriteSuper(h_); },
                            unmoved))
      return rc;
  const uint32_t listLsn = get_le32(Sp(), SP_HOTFIX_LIST);
  // The list found no room and is already counted in `unmoved`, so the second pass will run and
  // treat the replacement sectors along with it.
  if (!pushAside_ && uint64_t{listLsn} + 4 > b_) return 0;
  const uint32_t n = std::min<uint32_t>(get_le32(Sp(), SP_MAX_HOTFIXES), 256);
  std::vector<uint8_t> list;
  if (int rc = ReadV(h_, listLsn, 4, list)) return rc;
  for (uint32_t i = 0; i < n; ++i) {
    // The list holds n sector numbers followed by their n replacements. With n = 100, replacement
    // 3 is dword 103, at byte 412. The cap of 256 keeps the last one within the four sectors.
    const size_t off = 4 * size_t{n + i};
    const uint32_t r = get_le32(list.data(), off);
    if (!Due(r, 1, r >= b_)) continue;
    if (int rc = MoveStruct(r, 1, suggestion ? suggestion : HPFS_SYSTEM_SECTS, kAssignUpSingle, nullptr,
                            [&list, off](uint32_t run) { put_le32(list.data(), off, run); },
                            [&] { return ksLogWrite(h_, listLsn, list.data(), 4); }, unmoved))
      return rc;
  }
  return 0;
}

int Shrinker::UserId(uint32_t suggestion, uint32_t* unmoved) {
  const uint32_t cur = get_le32(Sb(), SB_USER_ID_TABLE);
  if (!Due(cur, 8, uint64_t{cur} + 8 > b_)) return 0;
  return MoveStruct(cur, 8, suggestion ? suggestion : b_ - 8, HPFS_ASSIGN_UP_RUN, nullptr,
                    [](uint32_t run) { put_le32(Sb(), SB_USER_ID_TABLE, run); }, [this] { return WriteSuper(h_); },
                    unmoved);
}

int Shrinker::BitmapList(uint32_t suggestion, uint32_t* unmoved) {
  const uint32_t cur = get_le32(Sb(), SB_BITMAP_LIST);
  // The length comes from the present volume size, not the new one, so the list moves whole.
  // ShrinkHpfsBitmaps cuts it once the new size is in force.
  const uint32_t len = HpfsBitmapListSects(HpfsVars.SectsOnVol());
  if (!Due(cur, len, uint64_t{cur} + len > b_)) return 0;
  return MoveStruct(cur, len, suggestion ? suggestion : b_ - len, HPFS_ASSIGN_UP_RUN, nullptr,
                    [](uint32_t run) { put_le32(Sb(), SB_BITMAP_LIST, run); }, [this] { return WriteSuper(h_); },
                    unmoved);
}

// The super block holds the first block and each later one is held by the link in the block before
// it. The chain is read again after the first move, so `blocks` begins with the current place.
int Shrinker::BadBlkList(uint32_t suggestion, uint32_t* unmoved) {
  const uint32_t first = get_le32(Sb(), SB_BAD_LIST);
  if (Due(first, 4, uint64_t{first} + 4 > b_))
    if (int rc = MoveStruct(first, 4, suggestion ? suggestion : b_ - 4, HPFS_ASSIGN_UP_RUN, nullptr,
                            [](uint32_t run) { put_le32(Sb(), SB_BAD_LIST, run); }, [this] { return WriteSuper(h_); },
                            unmoved))
      return rc;
  // The blocks after the first, each held by the one before it.
  std::vector<uint32_t> blocks;
  int rc = 0;
  BadList(h_, &blocks, &rc);
  if (rc != 0) return rc;
  for (size_t i = 1; i < blocks.size(); ++i) {
    if (!Due(blocks[i], 4, uint64_t{blocks[i]} + 4 >= b_)) continue;
    std::vector<uint8_t> prev;
    if ((rc = ReadV(h_, blocks[i - 1], 4, prev)) != 0) return rc;
    const uint32_t prevLsn = blocks[i - 1];
    // setPtr also updates blocks[i]; the next turn reads its holder from there and would otherwise
    // change the old, already freed copy.
    if ((rc = MoveStruct(blocks[i], 4, suggestion ? suggestion : b_ - 4, HPFS_ASSIGN_UP_RUN, nullptr,
                         [&](uint32_t run) {
                           put_le32(prev.data(), 0, run);
                           blocks[i] = run;
                         },
                         [&] { return ksLogWrite(h_, prevLsn, prev.data(), 4); }, unmoved)) != 0)
      return rc;
  }
  return 0;
}

// Moves the root directory's fnode and then its top dirblk. The first pass aims for the five
// sectors before the band: with the band at 8000, the fnode at 7995 and the dirblk at 7996 to
// 7999, where those are free.
int Shrinker::Root(uint32_t suggestion, uint32_t* unmoved) {
  uint32_t root = get_le32(Sb(), SB_ROOT_FNODE);
  const uint32_t band = get_le32(Sb(), SB_DIRBAND_START);
  uint32_t placed = 0;
  if (Due(root, 1, uint64_t{root} + 1 > b_)) {
    const uint32_t before = *unmoved;
    // The root is its own parent, so the copy's parent pointer has to name the new place.
    if (int rc = MoveStruct(root, 1, suggestion ? suggestion : band - 5, kAssignUpSingle,
                            [](uint8_t* fn, uint32_t run) { put_le32(fn, FN_PARENT, run); },
                            [&](uint32_t run) {
                              put_le32(Sb(), SB_ROOT_FNODE, run);
                              placed = run;
                            },
                            [this] { return WriteSuper(h_); }, unmoved))
      return rc;
    // `unmoved` grew, so the fnode stayed where it was. The dirblk is left too, for the second
    // pass to settle both.
    if (*unmoved != before) return 0;
    root = get_le32(Sb(), SB_ROOT_FNODE);
    std::vector<uint8_t> rfn;
    if (int rc = ReadV(h_, root, 1, rfn)) return rc;
    // The new root address is already in the super block, and now each object that points back to
    // the fnode has to learn it.
    seen_.clear();
    if (int rc = FixRootChildren(root, get_le32(rfn.data(), FN_DIR_TOP_DIRBLK), root, true, 0)) return rc;
  }
  std::vector<uint8_t> fn;
  if (int rc = ReadV(h_, root, 1, fn)) return rc;
  const uint32_t top = get_le32(fn.data(), FN_DIR_TOP_DIRBLK);
  if (!Due(top, 4, uint64_t{top} + 4 > b_)) return 0;
  // In the second pass the dirblk is wanted right behind an fnode that was just moved, otherwise
  // from the suggestion on.
  const uint32_t target = suggestion ? (placed ? placed + 1 : suggestion) : band - 4;
  return MoveStruct(
      top, 4, target, HPFS_ASSIGN_UP_RUN,
      [root](uint8_t* db, uint32_t run) {
        put_le32(db, DB_SELF, run);
        put_le32(db, DB_PARENT, root);
      },
      [&](uint32_t run) { put_le32(fn.data(), FN_DIR_TOP_DIRBLK, run); },
      [&] { return ksLogWrite(h_, root, fn.data(), 1); }, unmoved, true);
}

// Walks the root directory's own dirblks and sets the new root in the fnodes they list. `parent`
// is the root fnode for the top dirblk and the dirblk above for the others. Subdirectories are not
// entered.
int Shrinker::FixRootChildren(uint32_t root, uint32_t lsn, uint32_t parent, bool top, int depth) {
  if (depth > kMaxDirDepth || !seen_.insert(lsn).second) return KSERR_HPFS_DIRBLK_CORRUPT;
  std::vector<uint8_t> db;
  if (int rc = ReadV(h_, lsn, 4, db)) return rc;
  if (get_le32(db.data(), 0) != DIRBLK_SIG) return KSERR_HPFS_DIRBLK_SIG;
  bool dirty = false;
  if (get_le32(db.data(), DB_PARENT) != parent) {
    put_le32(db.data(), DB_PARENT, parent);
    dirty = true;
  }
  const uint32_t freeOff = std::min<uint32_t>(get_le32(db.data(), DB_FREE_OFFSET), HPFS_DIRBLK_BYTES);
  std::vector<uint32_t> downs, fnodes;
  for (uint32_t pos = DB_ENTRIES, k = 0; pos + DE_NAME <= freeOff && k < HPFS_MAX_DIRBLK_ENTRIES; ++k) {
    const uint16_t len = get_le16(db.data(), pos + DE_LENGTH);
    if (len < DE_NAME || pos + len > freeOff) return KSERR_HPFS_DIR_ENTRY;
    const uint8_t flags = db[pos + DE_FLAGS];
    if ((flags & DEF_DOWN) && len >= DE_NAME + 4u) downs.push_back(get_le32(db.data(), pos + len - 4));
    if (flags & DEF_END) break;
    // The special entry is corrected in the top dirblk only; ordinary entries give fnodes whose
    // parent pointer is checked below.
    if (flags & DEF_SPECIAL) {
      if (top && get_le32(db.data(), pos + DE_FNODE) != root) {
        put_le32(db.data(), pos + DE_FNODE, root);
        dirty = true;
      }
    } else {
      fnodes.push_back(get_le32(db.data(), pos + DE_FNODE));
    }
    pos += len;
  }
  if (dirty)
    if (int rc = ksLogWrite(h_, lsn, db.data(), 4)) return rc;
  std::vector<uint8_t> fn;
  for (uint32_t f : fnodes) {
    if (int rc = ReadV(h_, f, 1, fn)) return rc;
    // A sector without the fnode signature is passed over, and an fnode that already names the
    // root is not written again.
    if (get_le32(fn.data(), 0) != FNODE_SIG || get_le32(fn.data(), FN_PARENT) == root) continue;
    put_le32(fn.data(), FN_PARENT, root);
    if (int rc = ksLogWrite(h_, f, fn.data(), 1)) return rc;
  }
  for (uint32_t d : downs)
    if (int rc = FixRootChildren(root, d, lsn, false, depth + 1)) return rc;
  return 0;
}

// The information sectors form a chain linked at byte 12. Each has up to 31 entries of 16 bytes
// from byte 16 on, with the lsn of a data sector at entry byte 8. Both kinds of sector are moved,
// the information sector before the data it names, so that later writes go to its current place.
int Shrinker::CodePages(uint32_t suggestion, uint32_t* unmoved) {
  std::map<uint32_t, uint32_t> moved;  // data sectors: old place -> new
  std::set<uint32_t> seen;
  std::vector<uint8_t> info;
  // The holder of the information sector at hand: the spare block, then
  // each information sector the next.
  uint32_t prevLsn = 0;
  std::vector<uint8_t> prev;
  uint32_t lsn = get_le32(Sp(), SP_CODE_PAGE_INFO);
  while (lsn != 0) {
    // Stops at a sector met twice or after 256 of them, so that a looped chain cannot keep the
    // walk going.
    if (!seen.insert(lsn).second || seen.size() > 256) return KSERR_HPFS_CODEPAGE;
    if (Due(lsn, 1, uint64_t{lsn} + 1 >= b_)) {
      const uint32_t before = *unmoved;
      std::function<void(uint32_t)> setPtr;
      std::function<int()> write;
      if (prevLsn == 0) {
        setPtr = [](uint32_t run) { put_le32(Sp(), SP_CODE_PAGE_INFO, run); };
        write = [this] { return WriteSuper(h_); };
      } else {
        setPtr = [&prev](uint32_t run) { put_le32(prev.data(), 12, run); };
        write = [&] { return ksLogWrite(h_, prevLsn, prev.data(), 1); };
      }
      uint32_t placed = lsn;
      if (int rc = MoveStruct(lsn, 1, suggestion ? suggestion : HPFS_SYSTEM_SECTS, kAssignUpSingle, nullptr,
                              [&](uint32_t run) {
                                setPtr(run);
                                placed = run;
                              },
                              write, unmoved))
        return rc;
      // The walk goes on at the new place when the sector moved; the old one has been freed by
      // then.
      if (*unmoved == before) lsn = placed;
    }
    if (int rc = ReadV(h_, lsn, 1, info)) return rc;
    const uint32_t count = std::min<uint32_t>(get_le32(info.data(), 4), (HPFS_SECT - 16) / 16);
    bool dirty = false;
    for (uint32_t i = 0; i < count; ++i) {
      const size_t off = 16 + 16 * size_t{i} + 8;
      const uint32_t d = get_le32(info.data(), off);
      // Entries can share a data sector. One moved on behalf of an earlier information sector is
      // not moved again, only its pointer is changed; the sector is then written after the loop.
      if (moved.count(d)) {
        put_le32(info.data(), off, moved[d]);
        dirty = true;
        continue;
      }
      if (!Due(d, 1, uint64_t{d} + 1 >= b_)) continue;
      const uint32_t before = *unmoved;
      uint32_t placed = d;
      if (int rc = MoveStruct(d, 1, suggestion ? suggestion : HPFS_SYSTEM_SECTS, kAssignUpSingle, nullptr,
                              [&](uint32_t run) {
                                placed = run;
                                // All entries of this sector that name d change together, because
                                // the write that follows must leave none pointing at the freed
                                // place.
                                for (uint32_t k = 0; k < count; ++k)
                                  if (get_le32(info.data(), 16 + 16 * size_t{k} + 8) == d)
                                    put_le32(info.data(), 16 + 16 * size_t{k} + 8, run);
                              },
                              [&] { return ksLogWrite(h_, lsn, info.data(), 1); }, unmoved))
        return rc;
      if (*unmoved == before) moved[d] = placed;
    }
    if (dirty)
      if (int rc = ksLogWrite(h_, lsn, info.data(), 1)) return rc;
    // Kept with its corrections, since it may be written again as the holder if the next
    // information sector moves.
    prev = info;
    prevLsn = lsn;
    lsn = get_le32(info.data(), 12);
  }
  return 0;
}

// Runs one pass over the system structures. The band goes first: it needs a single run of its full
// size, and Root takes its targets from the band's start. After each step `unmoved` decides the
// direction anew, so the first structure of the first pass that finds no room turns the steps
// after it to pushing aside.
int Shrinker::AdjustAll(uint32_t suggestion, uint32_t* unmoved) {
  *unmoved = 0;
  using Step = int (Shrinker::*)(uint32_t, uint32_t*);
  // The second pass only brings down.
  auto mode = [&] { pushAside_ = !suggestion && *unmoved != 0; };
  if (int rc = Dirband(suggestion, unmoved)) return rc;
  mode();
  if (int rc = AdjustLastBitmap(false)) return rc;
  if (int rc = Bitmaps(unmoved)) return rc;
  for (Step s : {&Shrinker::SpareDirblks, &Shrinker::HotFixList, &Shrinker::UserId, &Shrinker::BitmapList,
                 &Shrinker::BadBlkList, &Shrinker::Root, &Shrinker::CodePages}) {
    mode();
    if (int rc = (this->*s)(suggestion, unmoved)) return rc;
    HpfsAssignTopBoundary(HpfsVars.SectsOnVol() - 1);
  }
  pushAside_ = false;
  return 0;
}

// Used sectors of [from, to) that are neither listed bad sectors nor bitmap
// blocks the smaller volume gives up.
bool DataInRange(uint32_t h, uint32_t from, uint32_t to, uint32_t keptBlocks) {
  int rc = 0;
  const std::vector<uint32_t> bad = BadList(h, nullptr, &rc);
  const std::set<uint32_t> badSet(bad.begin(), bad.end());
  std::set<uint32_t> dropped;
  for (uint32_t i = keptBlocks; i < HpfsVars.ulBlocks; ++i)
    for (uint32_t k = 0; k < 4; ++k) dropped.insert(HpfsVars.bitmapLsns[i] + k);
  for (uint32_t s = from; s < to; ++s) {
    if (HpfsIsFree(s) || badSet.count(s) || dropped.count(s)) continue;
    dprintf("HPFS shrink: sector %lu still in use\n", static_cast<unsigned long>(s));
    return true;
  }
  return false;
}

// Drops the bad sectors past the new end and packs the rest into the first blocks of the chain. If
// none lies past the end, nothing is written.
int ShrinkHpfsBadSects(uint32_t h, uint32_t end) {
  std::vector<uint32_t> blocks;
  int rc = 0;
  std::vector<uint32_t> bad = BadList(h, &blocks, &rc);
  if (rc != 0) return rc;
  std::vector<uint32_t> kept;
  for (uint32_t s : bad)
    if (s < end) kept.push_back(s);
  if (kept.size() == bad.size()) return 0;
  // Rounded up: 511 entries fit in one block, 512 need two. An empty list still keeps one block,
  // which BadList expects to find.
  const size_t need = std::max<size_t>(1, (kept.size() + kBadPerBlock - 1) / kBadPerBlock);
  std::vector<uint8_t> blk(HPFS_DIRBLK_BYTES);
  for (size_t b = 0; b < need && b < blocks.size(); ++b) {
    std::fill(blk.begin(), blk.end(), 0);
    for (size_t i = 0; i < kBadPerBlock && b * kBadPerBlock + i < kept.size(); ++i)
      put_le32(blk.data(), 4 + 4 * i, kept[b * kBadPerBlock + i]);
    put_le32(blk.data(), 0, b + 1 < need ? blocks[b + 1] : 0);
    if ((rc = ksLogWrite(h, blocks[b], blk.data(), 4)) != 0) return rc;
  }
  for (size_t b = need; b < blocks.size(); ++b) UnallocBits(h, blocks[b], 4);
  put_le32(Sb(), SB_BAD_SECTS, static_cast<uint32_t>(kept.size()));
  if ((rc = UpdateBitmaps(h)) != 0) return rc;
  return WriteSuper(h);
}

// The bitmap list and blocks of the smaller volume.
int ShrinkHpfsBitmaps(uint32_t h, uint32_t oldSects, uint32_t end) {
  HPFSVARS& v = HpfsVars;
  const uint32_t d = HpfsBitmapBlocks(end);
  const uint32_t oldLen = HpfsBitmapListSects(oldSects), newLen = HpfsBitmapListSects(end);
  const uint32_t listLsn = get_le32(Sb(), SB_BITMAP_LIST);
  for (uint32_t i = d; i < v.ulBlocks; ++i)
    if (v.bitmapLsns[i] < end) UnallocBits(h, v.bitmapLsns[i], 4);
  std::vector<uint8_t> list(size_t{oldLen} * HPFS_SECT);
  if (int rc = ksLogRead(h, listLsn, list.data(), oldLen)) return rc;
  // Entries from d on are cleared, so the part of the list that stays names no dropped block.
  for (size_t i = d; i < size_t{oldLen} * 128; ++i) put_le32(list.data(), 4 * i, 0);
  if (int rc = ksLogWrite(h, listLsn, list.data(), newLen)) return rc;
  if (oldLen > newLen && listLsn + newLen < end) UnallocBits(h, listLsn + newLen, std::min(oldLen - newLen, end - listLsn - newLen));
  v.ulBlocks = d;
  v.bitmapLsns.resize(size_t{d} + 1);
  v.bitmapLsns[d] = 0;
  v.bitmap.resize(size_t{d} * HPFS_BITMAP_BYTES);
  v.blockDirty.resize(d);
  return UpdateBitmaps(h);
}

// The layout is what HpfsResumeInterrupted checks: signature, the value 3, the marker's own
// sector, then both sizes. It also saves the partition's types and 51 bytes of the boot sector, so
// it must be filled before the growth changes either.
void WriteMarker(uint8_t* m, uint32_t lsn, const partition_info_tag* pi, uint32_t oldSects, uint32_t newSize) {
  std::memset(m, 0, HPFS_SECT);
  put_le32(m, 0, HPFS_EXPAND_MARKER_SIG);
  put_le32(m, 4, 3);
  m[10] = pi->ucType;
  m[11] = pi->ucFsType;
  put_le32(m, 12, lsn);
  put_le32(m, 16, oldSects);
  put_le32(m, 20, newSize);
  std::memcpy(m + 24, HpfsVars.Bs + 11, 51);
}

// The bitmap in memory for a volume of newSects sectors.
void ExpandAdjustBitmaps(uint32_t oldSects, uint32_t newSects) {
  HPFSVARS& v = HpfsVars;
  const uint32_t blocks = HpfsBitmapBlocks(newSects);
  if (blocks != v.ulBlocks) {
    v.bitmap.resize(size_t{blocks} * HPFS_BITMAP_BYTES, 0);
    v.bitmapLsns.resize(size_t{blocks} + 1, 0);
    v.blockDirty.resize(blocks, 0);
    v.ulBlocks = blocks;
  }
  UnallocBits(0, oldSects, newSects - oldSects);
  const uint64_t end = uint64_t{blocks} * HPFS_BAND_SECTS;
  if (end > newSects) AllocBits(newSects, static_cast<uint32_t>(end - newSects));
}

// Gives the larger volume its bitmap blocks and a new bitmap list. The old list, and the old place
// of a block that is moved, stay untouched until the super block names the new list.
int AllocNewBitmaps(uint32_t h, uint32_t oldSects, uint32_t oldBlocks, uint32_t newSects, uint32_t marker) {
  HPFSVARS& v = HpfsVars;
  // The marker must survive the allocations below. It can lie past the rounded size: for 1003
  // sectors the volume has 1000 and the marker is at 1002; for 1000 it is at 999 and has to be
  // reserved.
  if (marker < newSects) AllocBits(marker, 1);
  const uint32_t blocks = v.ulBlocks;
  uint32_t firstNew = oldBlocks;
  uint32_t oldLast = 0;
  // With an even number of old blocks the last one was placed for the old end of the volume, not
  // for its band. Growing from 4 to 6 blocks therefore places 3, 4 and 5, and the old place of 3
  // is freed at the end.
  if (blocks > oldBlocks && oldBlocks % 2 == 0 && oldBlocks > 0) {
    firstNew = oldBlocks - 1;
    oldLast = v.bitmapLsns[firstNew];
  }
  if (blocks == oldBlocks) return UpdateBitmaps(h);
  HpfsAssignSuggest(firstNew > 0 ? v.bitmapLsns[firstNew - 1] : HPFS_SYSTEM_SECTS, 0);
  for (uint32_t i = firstNew; i < blocks; ++i) {
    v.blockDirty[i] = 1;
    const uint64_t slot = uint64_t{i} * HPFS_BAND_SECTS + HPFS_BAND_SECTS - 4;
    if ((i & 1) && slot + 4 <= newSects) HpfsAssignSuggest(static_cast<uint32_t>(slot), 0);
    // An even total puts the last block at the end of the volume, the same place AdjustLastBitmap
    // seeks in a shrink.
    const bool down = i + 1 == blocks && blocks % 2 == 0;
    if (down) HpfsAssignSuggest(newSects - 1, HPFS_ASSIGN_DOWN);
    uint32_t lsn = 0;
    if (HpfsAssignSect(&lsn, 4, down ? HPFS_ASSIGN_DOWN_RUN : HPFS_ASSIGN_UP_RUN) != 0) return KSERR_HPFS_NO_SECTOR;
    v.bitmapLsns[i] = lsn;
  }
  const uint32_t listSects = HpfsBitmapListSects(newSects);
  const uint32_t oldList = get_le32(Sb(), SB_BITMAP_LIST), oldListSects = HpfsBitmapListSects(oldSects);
  HpfsAssignSuggest(HPFS_SYSTEM_SECTS, 0);
  uint32_t list = 0;
  if (HpfsAssignSect(&list, listSects, HPFS_ASSIGN_UP_RUN) != 0) return KSERR_HPFS_NO_SECTOR;
  std::vector<uint8_t> buf(size_t{listSects} * HPFS_SECT, 0);
  for (uint32_t i = 0; i < blocks; ++i) put_le32(buf.data(), 4 * size_t{i}, v.bitmapLsns[i]);
  // The bitmap blocks go out before the list that names them, and the list before the super block
  // that names it.
  if (int rc = UpdateBitmaps(h)) return rc;
  if (int rc = ksLogWrite(h, list, buf.data(), listSects)) return rc;
  put_le32(Sb(), SB_BITMAP_LIST, list);
  if (int rc = WriteSuper(h)) return rc;
  UnallocBits(h, oldList, oldListSects);
  if (oldLast) UnallocBits(h, oldLast, 4);
  return UpdateBitmaps(h);
}

}  // namespace

// Fits the hotfix list to the current volume size, so the super block must state the new size and
// the allocator must be set up for it. A new list is written and switched to before the old one
// and any surplus replacement sectors are freed.
int AdjustNumberOfHotfixSects(uint32_t h) {
  const uint32_t n = HpfsMaxHotfixes(HpfsVars.SectsOnVol());
  uint32_t k = get_le32(Sp(), SP_MAX_HOTFIXES);
  const uint32_t oldLsn = get_le32(Sp(), SP_HOTFIX_LIST);
  if (n == k) return 0;
  std::vector<uint8_t> old(HPFS_DIRBLK_BYTES, 0);
  if (oldLsn == 0) {
    k = 0;
  } else if (int rc = ReadV(h, oldLsn, 4, old)) {
    return rc;
  }
  k = std::min<uint32_t>(k, 256);
  std::vector<uint8_t> list(HPFS_DIRBLK_BYTES, 0);
  const uint32_t keep = std::min(k, n);
  // The replacements start after n entries, so a new count shifts them: going from k = 60 to n =
  // 100, replacement 0 moves from dword 60 to dword 100. Numbers 60 to 99 are then allocated
  // afresh.
  for (uint32_t i = 0; i < keep; ++i) put_le32(list.data(), 4 * size_t{n + i}, get_le32(old.data(), 4 * size_t{k + i}));
  HpfsAssignSuggest(HPFS_SYSTEM_SECTS, 0);
  for (uint32_t i = keep; i < n; ++i) {
    uint32_t s = 0;
    if (HpfsAssignSect(&s, 1, kAssignUpSingle) != 0) return KSERR_HPFS_NO_SECTOR;
    put_le32(list.data(), 4 * size_t{n + i}, s);
  }
  uint32_t lsn = 0;
  if (HpfsAssignSect(&lsn, 4, HPFS_ASSIGN_UP_RUN) != 0) return KSERR_HPFS_NO_SECTOR;
  put_le32(Sp(), SP_MAX_HOTFIXES, n);
  put_le32(Sp(), SP_HOTFIX_LIST, lsn);
  if (int rc = UpdateBitmaps(h)) return rc;
  if (int rc = ksLogWrite(h, lsn, list.data(), 4)) return rc;
  if (int rc = WriteSuper(h)) return rc;
  if (oldLsn) UnallocBits(h, oldLsn, 4);
  for (uint32_t i = keep; i < k; ++i) {
    const uint32_t r = get_le32(old.data(), 4 * size_t{k + i});
    if (r != 0) UnallocBits(h, r, 1);
  }
  return UpdateBitmaps(h);
}

// Grows the volume. The new space is tested and marked while the partition is unchanged; then the
// partition grows under the in-progress type, the structures follow, and the type, boot sector and
// marker are put right in that order of need. An error after the type change returns with that
// type and the marker in place.
int ExpandHpfs(partition_info_tag* pi, uint32_t newSize, uint32_t options, uint32_t* changed) {
  if (changed) *changed = 0;
  if (!(pi->ulFlags & PI_LOCKED)) return KSERR_LOCK_VIOLATION;
  const bool hidden = IsPartKnownHidden(pi->ucType);
  PROGRESS progress;
  progress.SetText(kTextChanging);
  progress.SetRange(20, 70);
  const uint32_t V = HpfsVars.SectsOnVol();
  const uint32_t N = newSize, M = newSize - 1;
  // A gain of up to four sectors is not worth the work and counts as done, with `changed` still 0.
  if (N <= V || N - V <= 4) return 0;
  const uint32_t oldSize = pi->ulSize;
  uint32_t h = 0;
  if (int rc = ksLogOpen(pi, &h)) return rc;
  struct Closer {
    uint32_t h;
    ~Closer() { ksLogClose(h); }
  } closer{h};
  BAD_SECT_LIST bad;
  if (options & 1) {
    // The record claims the new size while the added sectors are tested, and gets its old one back
    // before the result is looked at, so that no error path leaves it wrong.
    pi->ulSize = N;
    const int rc = bad.TestSects(h, V, N - V, kTextBadSectors, BAD_SECT_NO_LIMIT);
    pi->ulSize = oldSize;
    if (rc != 0) return rc;
  }
  if (changed) *changed = 1;
  progress.SetRange(70, 80);
  uint8_t marker[HPFS_SECT], back[HPFS_SECT];
  pi->ulSize = N;
  // The last new sector is read before and after the marker is written; the data is not compared,
  // but a sector that cannot be read or written ends the growth before the partition table is
  // touched.
  int rc = ksLogRead(h, M, back, 1);
  if (rc == 0) {
    WriteMarker(marker, M, pi, V, N);
    rc = ksLogWrite(h, M, marker, 1);
  }
  if (rc == 0) rc = ksLogRead(h, M, back, 1);
  pi->ulSize = oldSize;
  if (rc != 0) return rc;
  progress.DisableCancel();
  // The in-progress type first: from the first change of the table on, the
  // partition names the growth.
  if ((rc = ksChangePartType(pi, kInProgressType, FS_DAZIZE)) != 0) return rc;
  if ((rc = ksResizePartition(pi, N)) != 0) return rc;
  uint8_t* bs = HpfsVars.Bs;
  // On disk the boot sector loses its signature for the length of the growth. The copy in memory
  // gets it back at once, along with the new size, but is written only when the structures are
  // complete.
  bs[510] = bs[511] = 0;
  if ((rc = ksLogWrite(h, 0, bs, 1)) != 0) return rc;
  bs[510] = 0x55;
  bs[511] = 0xAA;
  put_le32(bs, BS_HUGE_SECTS, N);
  // The boot sector has the exact size and the super block the size rounded down to a multiple of
  // 4: 1,000,003 and 1,000,000.
  const uint32_t V2 = N & ~3u;
  put_le32(Sb(), SB_SECTS_ON_VOL, V2);
  Sb()[SB_FUNC_VERSION] = HpfsFuncVersion(Sb()[SB_FUNC_VERSION], V2);
  // Taken before ExpandAdjustBitmaps raises ulBlocks; AllocNewBitmaps needs both counts to tell
  // which blocks are new.
  const uint32_t oldBlocks = HpfsVars.ulBlocks;
  ExpandAdjustBitmaps(V, V2);
  std::memset(HpfsVars.dirbandDirty, 0, sizeof HpfsVars.dirbandDirty);
  // The allocator must know the larger size before the first allocation, or the new space would be
  // out of its reach.
  HpfsAssignInit(V2);
  if ((rc = AllocNewBitmaps(h, V, oldBlocks, V2, M)) != 0) return rc;
  if ((rc = AdjustNumberOfHotfixSects(h)) != 0) return rc;
  if ((rc = ReserveUpdateBadSectors(h, &bad)) != 0) return rc;
  if ((rc = WriteSuper(h)) != 0) return rc;
  if ((rc = ksLogWrite(h, 0, bs, 1)) != 0) return rc;
  if ((rc = ksChangePartType(pi, ApplyHidden(0x07, hidden ? 1 : 0), FS_HPFS)) != 0) return rc;
  // Cleared after the type is HPFS again, since a marker is only looked for under the in-progress
  // type. Its sector can then be freed, provided it lies inside the rounded size.
  std::memset(marker, 0, sizeof marker);
  if ((rc = ksLogWrite(h, M, marker, 1)) != 0) return rc;
  if (M < V2) {
    UnallocBits(h, M, 1);
    if ((rc = UpdateBitmaps(h)) != 0) return rc;
  }
  progress.SetRange(80, 100);
  int flag = 0;
  NotifyPartitionSize(pi, bs, &flag, 1);
  progress.Done();
  return 0;
}

// Shrinks the volume in three stages: system structures go below the new end, HpfsClearRegion
// moves files and directories, and then the size is changed. Until the in-progress type is
// written, the super block still states the old size, so an early refusal leaves a volume of the
// old size with some structures in new places.
int ShrinkHpfs(partition_info_tag* pi, uint32_t newSize, uint32_t* changed) {
  if (changed) *changed = 0;
  PROGRESS progress;
  if (!(pi->ulFlags & PI_LOCKED)) return KSERR_LOCK_VIOLATION;
  progress.SetText(kTextChanging);
  progress.SetRange(0, 12);
  if (newSize < pi->ulUsed) return KSERR_SIZE_BELOW_USED;
  const uint32_t V = HpfsVars.SectsOnVol();
  // The partition gets S exactly and the volume C: for 1,000,003 sectors, C is 1,000,000. All
  // moves are measured against C.
  const uint32_t S = newSize, C = newSize & ~3u;
  if (C < HPFS_MIN_SECTS) return KSERR_HPFS_SHRINK;
  gulNewSectsOnVol = C;
  uint32_t h = 0;
  if (int rc = ksLogOpen(pi, &h)) return rc;
  // The handle is closed and opened again around the walk and the new
  // size; only an open one is closed at the end.
  bool open = true;
  struct Closer {
    uint32_t* h;
    bool* open;
    ~Closer() {
      if (*open) ksLogClose(*h);
    }
  } closer{&h, &open};
  progress.SetRange(12, 25);
  HpfsAssignInit(V);
  if (changed) *changed = 1;
  progress.DisableCancel();
  uint32_t unmoved = 0;
  int rc = 0;
  {
    Shrinker sh(h, C);
    // The first pass may end with structures pushed to the top, so anything left unmoved makes the
    // second pass necessary: besides the failures, it brings those back down.
    if ((rc = sh.AdjustAll(0, &unmoved)) != 0) return rc;
    if (unmoved) {
      // Once more, each structure searched for from the volume's start.
      if ((rc = sh.AdjustAll(HPFS_SYSTEM_SECTS, &unmoved)) != 0) return rc;
      if (unmoved) return KSERR_HPFS_SHRINK;
    }
    if ((rc = sh.AdjustLastBitmap(false)) != 0) return rc;
  }
  progress.SetRange(37, 80);
  ClearForbiddenZones();
  if ((rc = AddToForbiddenZones(C, V - C)) != 0) return rc;
  const uint32_t d = HpfsBitmapBlocks(C);
  // With an even number of blocks the last bitmap block belongs at C - 4. Making that a zone has
  // the walk empty it, so the forced AdjustLastBitmap afterwards finds it free.
  if (d % 2 == 0 && (rc = AddToForbiddenZones(C - 4, 4)) != 0) return rc;
  // The walk reads the volume's state from disk again, so bitmap changes still in memory would be
  // lost without this.
  if ((rc = UpdateBitmaps(h)) != 0) return rc;
  ksLogClose(h);
  open = false;
  rc = HpfsClearRegion(pi);
  // The handle is opened again even when the walk failed, and the walk's error takes precedence
  // over one from opening.
  if (int orc = ksLogOpen(pi, &h)) return rc ? rc : orc;
  open = true;
  if (rc != 0) return rc;
  HpfsAssignInit(V);
  progress.SetRange(70, 88);
  {
    Shrinker sh(h, C);
    if ((rc = sh.AdjustLastBitmap(true)) != 0) return rc;
  }
  // Everything in the range given up must be gone before the new size is
  // written: what stayed there would be cut off.
  if (DataInRange(h, C, V, d)) return KSERR_HPFS_SHRINK;
  // DataInRange passes over dropped bitmap blocks but not over misplaced kept ones being cut, so
  // this states the rule directly: each kept block must end at or below C.
  for (uint32_t i = 0; i < d; ++i)
    if (uint64_t{HpfsVars.bitmapLsns[i]} + 4 > C) return KSERR_HPFS_SHRINK;
  // Sectors past the new end read as used from now on.
  AllocBits(C, static_cast<uint32_t>(uint64_t{d} * HPFS_BAND_SECTS - C));
  if ((rc = UpdateBitmaps(h)) != 0) return rc;
  // Done while the old size is still in force, since the chain is read through ReadV, which checks
  // against the volume size.
  if ((rc = ShrinkHpfsBadSects(h, C)) != 0) return rc;
  // From the new size's first write until the bitmaps and lists follow it
  // the volume is neither size: the in-progress type says so on disk.
  const bool hidden = IsPartKnownHidden(pi->ucType);
  if ((rc = ksChangePartType(pi, kInProgressType, FS_DAZIZE)) != 0) return rc;
  put_le32(HpfsVars.Bs, BS_HUGE_SECTS, S);
  put_le32(Sb(), SB_SECTS_ON_VOL, C);
  if ((rc = WriteSuper(h)) != 0) return rc;
  if ((rc = ksLogWrite(h, 0, HpfsVars.Bs, 1)) != 0) return rc;
  if ((rc = ksResizePartition(pi, S)) != 0) return rc;
  // The partition now has another size, so the handle is opened anew before the lists are
  // rewritten.
  ksLogClose(h);
  open = false;
  if ((rc = ksLogOpen(pi, &h)) != 0) return rc;
  open = true;
  if ((rc = ShrinkHpfsBitmaps(h, V, C)) != 0) return rc;
  // From here on the allocator works within the smaller volume, as AdjustNumberOfHotfixSects may
  // need new sectors.
  HpfsAssignInit(C);
  if ((rc = AdjustNumberOfHotfixSects(h)) != 0) return rc;
  if ((rc = WriteSuper(h)) != 0) return rc;
  if ((rc = ksChangePartType(pi, ApplyHidden(0x07, hidden ? 1 : 0), FS_HPFS)) != 0) return rc;
  progress.SetRange(95, 100);
  int flag = 0;
  NotifyPartitionSize(pi, HpfsVars.Bs, &flag, 1);
  progress.Done();
  return 0;
}

// Sets the state shared with the mover to neutral before and after the resize, so zones or an end
// from one run cannot affect the next. Both directions rely on HpfsVars as loaded here.
int ksResizeHpfs(partition_info_tag* pi, uint32_t newSize, uint32_t options, uint32_t* changed) {
  if (changed) *changed = 0;
  if (!pi) return KSERR_BAD_ARGUMENT;
  HpfsResetExtents();
  ClearForbiddenZones();
  gulNewSectsOnVol = 0;
  int rc = ksInitHpfsParms(pi);
  if (rc != 0) return rc;
  const uint32_t V = HpfsVars.SectsOnVol();
  // Sizes that round to the present one need no work: for a volume of 1000 sectors, 1000 to 1003
  // return 0 with nothing changed.
  if ((newSize & ~3u) == V) rc = 0;
  else if (newSize < V) rc = ShrinkHpfs(pi, newSize, changed);
  else rc = ExpandHpfs(pi, newSize, options, changed);
  gulNewSectsOnVol = 0;
  ClearForbiddenZones();
  return rc;
}
