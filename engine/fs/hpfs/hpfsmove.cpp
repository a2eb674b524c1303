// The HPFS structure mover.
#include "engine/fs/hpfs/hpfsmove.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/hpfs/hpfsdisk.h"
#include "engine/fs/hpfs/hpfsvol.h"

// Clears structures and data out of sectors an HPFS volume is to give up or needs for its future
// bitmap blocks. HpfsClearRegion loads the volume and runs a Mover from the root fnode down
// through directories, files, extended attributes and allocation trees. A move takes new sectors,
// writes the copy there, rewrites the holder that points to it and then releases the old place.
// The walk shares HpfsVars, the zone list, the table of free extents and the slow-search cursor.
// The zones and the new size must be set before HpfsClearRegion is called, because its first
// search already depends on them.
uint8_t gMovingMode = 0;
// The size the volume is to have; 0 means it keeps its present size, which NewEnd then returns.
uint32_t gulNewSectsOnVol = 0;
// The largest free runs found by the last scan, in descending order when built. An LSN of kInvalid
// in entry 0 is a mark, not a place: it sends AllocSects to the slow search.
LSNRUN Lext[HPFS_LEXT_ENTRIES] = {};

namespace {

// Ranges of sectors to be emptied, with both ends included.
TWO_LSNS gForbiddenZones[HPFS_MAX_ZONES] = {};
uint32_t gZoneCount = 0;
// Where the slow search of the bitmap goes on (a byte index).
uint32_t gSearchByte = 0;

constexpr uint32_t kInvalid = 0xFFFFFFFFu;
constexpr uint32_t kCopyChunk = 256;  // sectors a copy moves per request
// These two limits stop the recursion on a damaged volume whose trees loop. The directory depth
// grows by one for a subdirectory and for a child dirblk alike, so it bounds the sum of both along
// a path.
constexpr int kMaxAllocDepth = 8;
constexpr int kMaxDirDepth = 64;
constexpr size_t kMaxEaRanges = 150;

uint32_t NewEnd() { return gulNewSectsOnVol ? gulNewSectsOnVol : HpfsVars.SectsOnVol(); }

// Both ends are inclusive, so 10-19 and 19-25 overlap while 10-19 and 20-25 do not.
bool Overlaps(uint64_t a, uint64_t aEnd, uint64_t b, uint64_t bEnd) { return a <= bEnd && b <= aEnd; }

// Whether [first, last] meets the 4 sectors of a bitmap slot of a block of
// the volume as it will be (index 1 on).
bool InBitmapSlot(uint64_t first, uint64_t last) {
  const uint32_t blocks = HpfsBitmapBlocks(NewEnd());
  for (uint64_t i = first / HPFS_BAND_SECTS; i <= last / HPFS_BAND_SECTS + 1 && i < blocks; ++i) {
    if (i == 0) continue;
    // An even block has its slot in the first 4 sectors of its band, an odd one in the last 4, so
    // the bitmaps of bands 1 and 2 lie next to each other.
    const uint64_t slot = i * HPFS_BAND_SECTS + ((i & 1) ? HPFS_BAND_SECTS - 4 : 0);
    if (Overlaps(first, last, slot, slot + 3)) return true;
  }
  return false;
}

// A set bit means free, as in the volume's own bitmap.
bool BandBitFree(uint32_t bit) { return (HpfsVars.dirbandBitmap[bit >> 3] >> (bit & 7)) & 1; }

// A dirblk takes 4 sectors. The cap keeps the callers' bit index inside the bitmap when the super
// block claims a larger band.
uint32_t BandDirblks() {
  return std::min<uint32_t>(get_le32(HpfsVars.SuperBlk, SB_DIRBAND_SECTS) / 4, HPFS_BITMAP_BYTES * 8);
}

bool InBand(uint32_t lsn) {
  const uint32_t start = get_le32(HpfsVars.SuperBlk, SB_DIRBAND_START);
  return lsn >= start && lsn <= get_le32(HpfsVars.SuperBlk, SB_DIRBAND_END);
}

// A free band dirblk that lies outside every zone.
bool BandUsable(uint32_t bit) {
  // Bit 3 stands for the dirblk that starts 12 sectors into the band. It must also end before the
  // new end of the volume.
  const uint32_t lsn = get_le32(HpfsVars.SuperBlk, SB_DIRBAND_START) + 4 * bit;
  return BandBitFree(bit) && !InForbiddenZone(lsn, 4) && uint64_t{lsn} + 4 <= NewEnd();
}

bool BandHasFree() {
  if (HpfsVars.dirbandBitmap.size() < HPFS_BITMAP_BYTES) return false;
  for (uint32_t b = 0; b < BandDirblks(); ++b)
    if (BandUsable(b)) return true;
  return false;
}

// Keeps the table in descending order: a run goes behind those of equal or greater length and the
// smallest entry falls off the end. A run shorter than the whole of a full table is dropped.
void InsertLext(uint32_t count, uint32_t lsn) {
  uint32_t at = 0;
  while (at < HPFS_LEXT_ENTRIES && Lext[at].count >= count) ++at;
  if (at == HPFS_LEXT_ENTRIES) return;
  for (uint32_t k = HPFS_LEXT_ENTRIES - 1; k > at; --k) Lext[k] = Lext[k - 1];
  Lext[at] = {count, lsn};
}

// Hands out the front of an entry, possibly fewer than n sectors; the caller must look at
// out->count. The entry shrinks in place without being sorted again, so the descending order holds
// only until the first take. BestFit still works then, because it tests the count of the entry it
// returns.
int TakeFromLext(uint32_t i, uint32_t n, LSNRUN* out) {
  const uint32_t take = std::min(n, Lext[i].count);
  out->lsn = Lext[i].lsn;
  out->count = take;
  // The sectors are claimed at once, so a later rebuild of the table from the bitmap does not
  // offer them again.
  AllocBits(out->lsn, take);
  Lext[i].count -= take;
  Lext[i].lsn += take;
  return 0;
}

// The last (smallest) entry holding at least n sectors.
int BestFit(uint32_t n) {
  for (int i = HPFS_LEXT_ENTRIES - 1; i >= 0; --i)
    if (Lext[i].count >= n) return i;
  return -1;
}

// Finds free sectors inside a single bitmap byte and so returns at most 8, often fewer than asked.
// With n = 10 and a byte of 0x3C it gives 4 sectors from bit 2. This is what remains once no
// wholly free byte is left.
int SlowSearch(uint32_t n, LSNRUN* out) {
  // Rounded up so that a last, partly used byte is searched too; the test against NewEnd below
  // drops the bits beyond the volume.
  const uint32_t endByte = std::min<uint64_t>((uint64_t{NewEnd()} + 7) / 8, HpfsVars.bitmap.size());
  for (uint32_t byte = gSearchByte; byte < endByte; ++byte) {
    if (HpfsVars.bitmap[byte] == 0) continue;
    for (uint32_t k = 0; k < 8; ++k) {
      const uint32_t s = byte * 8 + k;
      if (s >= NewEnd() || !HpfsIsFree(s) || InForbiddenZone(s, 1)) continue;
      uint32_t len = 0;
      while (k + len < 8 && len < n && s + len < NewEnd() && HpfsIsFree(s + len)) ++len;
      while (len > 0 && InForbiddenZone(s, len)) --len;
      if (len == 0) continue;
      AllocBits(s, len);
      out->lsn = s;
      out->count = len;
      // The cursor stays on this byte, since other bits in it may still be free. Sectors released
      // before the cursor are not found again until the search is reset.
      gSearchByte = byte;
      return 0;
    }
  }
  return KSERR_NO_DISK_SPACE;
}

int ReadSects(uint32_t h, uint32_t lsn, uint32_t count, std::vector<uint8_t>& out) {
  out.assign(size_t{count} * HPFS_SECT, 0);
  // The bound is the present size, not NewEnd, because the structures to be moved may lie beyond
  // the new end.
  if (uint64_t{lsn} + count > HpfsVars.SectsOnVol()) return KSERR_HPFS_DIR_READ;
  return ksLogRead(h, lsn, out.data(), count) != 0 ? KSERR_HPFS_DIR_READ : 0;
}

// The old place of a moved structure loses its signature: its bytes shifted
// down by one.
int Deface(uint32_t h, uint32_t lsn, const uint8_t* image) {
  // The last byte stays zero. One sector is enough even for a dirblk, whose signature is in its
  // first sector.
  uint8_t s[HPFS_SECT] = {};
  std::memcpy(s, image + 1, HPFS_SECT - 1);
  return ksLogWrite(h, lsn, s, 1);
}

using WriteFn = std::function<int()>;

// One walk of the volume in moving mode.
class Mover {
 public:
  explicit Mover(uint32_t h) : h_(h) {}
  int Run();

 private:
  int Write(uint32_t lsn, const std::vector<uint8_t>& img, uint32_t count) {
    return ksLogWrite(h_, lsn, img.data(), count);
  }
  // Serves as the holder's write when the root fnode moves, since the super block is what points
  // to it.
  int WriteSuper() { return HpfsUpdateChksums(h_, HpfsVars.SuperBlk, HpfsVars.SpareBlk); }
  // MoveFnode / MoveAlloc: the one-sector object `obj`, now at *lsn, whose
  // LSN the holder keeps at `ptr`.
  int MoveSector(std::vector<uint8_t>& obj, uint32_t* lsn, uint8_t* ptr, const WriteFn& writeHolder, bool alsec,
                 bool selfParent = false);
  int MoveDirblk(std::vector<uint8_t>& db, uint32_t* lsn, uint8_t* ptr, const WriteFn& writeHolder, bool test);
  int Dir(std::vector<uint8_t>& fn, uint32_t fnodeLsn, uint32_t parent, int depth);
  int Dirblk(std::vector<uint8_t>& db, uint32_t dbLsn, uint32_t dirFnode, uint32_t parent, int depth);
  int File(std::vector<uint8_t>& db, uint32_t dbLsn, size_t pos, uint32_t dirFnode);
  int AllocTree(uint8_t* img, size_t hdr, bool inFnode, uint32_t holderLsn, const WriteFn& writeHolder, int depth);
  int CheckMoveExtent(uint8_t* img, size_t hdr, bool inFnode, uint32_t holderLsn, const WriteFn& writeHolder,
                      int depth);
  // An ALSEC reached from `ptr` of a holder; moved when it must, its back
  // pointers set, then its tree walked.
  int Alsec(uint8_t* ptr, uint32_t parent, bool fnodeParent, const WriteFn& writeHolder, int depth);
  int Ea(std::vector<uint8_t>& fn, uint32_t fnodeLsn);
  // A run of `count` sectors (EA data or an EA value) whose LSN lies at
  // `ptr`: moved whole, or, when no run is large enough, mapped by a new
  // ALSEC whose LSN replaces it.  *mapped tells which.
  int MoveEaRun(uint8_t* ptr, uint32_t count, uint32_t parent, bool fnodeParent, const WriteFn& writeHolder,
                bool* mapped);

  uint32_t h_;
  // Lets Dir recognise the root directory; it must hold the root fnode's new place before the walk
  // starts.
  uint32_t root_ = 0;
  // LSNs of the directory fnodes, child dirblks and ALSECs already reached, entered at the place
  // they have after their move. Meeting one again means a loop or a shared structure and ends the
  // walk.
  std::set<uint32_t> seen_;
};

// The order protects the volume: the copy and the bitmaps are written before the holder, so until
// the holder is on disk the old object is still the one reached. Only then is the old sector
// released and defaced. The pointer is changed in the holder's memory image first, because
// writeHolder writes that image.
int Mover::MoveSector(std::vector<uint8_t>& obj, uint32_t* lsn, uint8_t* ptr, const WriteFn& writeHolder, bool alsec,
                      bool selfParent) {
  if (!NeedsMoving(*lsn, 1, 0)) return 0;
  LSNRUN r{};
  if (int rc = AllocSects(h_, 1, &r)) return rc;
  const uint32_t old = *lsn;
  put_le32(ptr, 0, r.lsn);
  // Alsec compares this field with the place it read from, so the copy must name its new sector.
  if (alsec) put_le32(obj.data(), AS_SELF, r.lsn);
  if (selfParent) put_le32(obj.data(), FN_PARENT, r.lsn);
  int rc = Write(r.lsn, obj, 1);
  if (rc == 0) rc = UpdateBitmaps(h_);
  if (rc == 0) rc = writeHolder();
  if (rc != 0) return rc;
  *lsn = r.lsn;
  UnallocBits(h_, old, 1);
  if ((rc = Deface(h_, old, obj.data())) != 0) return rc;
  return UpdateBitmaps(h_);
}

// With test set, a dirblk outside the band is also moved just because the band has room. Without
// it, only the zones and bitmap slots decide. The image gets its new self pointer before it is
// written, since the walk and later readers compare it with the LSN.
int Mover::MoveDirblk(std::vector<uint8_t>& db, uint32_t* lsn, uint8_t* ptr, const WriteFn& writeHolder, bool test) {
  if (!NeedsMoving(*lsn, 4, test)) return 0;
  LSNRUN r{};
  // No room: the dirblk stays; the shrink's check of the range it gives up
  // refuses when it stayed there.
  if (AllocDirblk(h_, &r) != 0) return 0;
  const uint32_t old = *lsn;
  put_le32(ptr, 0, r.lsn);
  put_le32(db.data(), DB_SELF, r.lsn);
  int rc = UpdateBitmaps(h_);
  if (rc == 0) rc = Write(r.lsn, db, 4);
  if (rc == 0) rc = writeHolder();
  if (rc != 0) return rc;
  *lsn = r.lsn;
  // The old dirblk is released after the holder has been written, so nothing on disk leads to it
  // by then.
  if ((rc = Deface(h_, old, db.data())) != 0) return rc;
  UnallocDirblk(h_, old, 4);
  return UpdateBitmaps(h_);
}

int Mover::Run() {
  root_ = get_le32(HpfsVars.SuperBlk, SB_ROOT_FNODE);
  std::vector<uint8_t> fn;
  if (int rc = ReadSects(h_, root_, 1, fn)) return rc;
  if (get_le32(fn.data(), 0) != FNODE_SIG) return KSERR_HPFS_ROOT_FNODE;
  uint32_t root = root_;
  // The root names itself: its new copy does so before the super block
  // points to it.
  int rc = MoveSector(fn, &root, HpfsVars.SuperBlk + SB_ROOT_FNODE, [this] { return WriteSuper(); }, false, true);
  if (rc != 0) {
    ShowMoveError();
    return rc;
  }
  // Must come before Dir, which compares the fnode it is given with root_. The root is its own
  // parent, hence the same LSN twice.
  root_ = root;
  return Dir(fn, root, root, 0);
}

// Handles one directory whose fnode has already been moved: repairs its parent pointer, moves its
// extended attributes, then its top dirblk, and leaves the entries to Dirblk.
int Mover::Dir(std::vector<uint8_t>& fn, uint32_t fnodeLsn, uint32_t parent, int depth) {
  if (depth > kMaxDirDepth) return KSERR_HPFS_DIRBLK_CORRUPT;
  if (get_le32(fn.data(), 0) != FNODE_SIG) return KSERR_HPFS_FNODE_PARENT;
  if (!seen_.insert(fnodeLsn).second) return KSERR_HPFS_DIRBLK_CORRUPT;
  // Captures the image and its LSN by reference, so a call made later writes whatever changes have
  // gathered in the fnode by then.
  const WriteFn writeFn = [&] { return Write(fnodeLsn, fn, 1); };
  // The parent's fnode may have moved just before, so the back pointer is compared and rewritten
  // only when it differs.
  if (get_le32(fn.data(), FN_PARENT) != parent) {
    put_le32(fn.data(), FN_PARENT, parent);
    if (int rc = writeFn()) return rc;
  }
  if (int rc = Ea(fn, fnodeLsn)) return rc;
  uint32_t top = get_le32(fn.data(), FN_DIR_TOP_DIRBLK);
  std::vector<uint8_t> db;
  if (int rc = ReadSects(h_, top, 4, db)) return rc;
  if (get_le32(db.data(), 0) != DIRBLK_SIG || get_le32(db.data(), DB_SELF) != top) return KSERR_HPFS_DIRBLK_SIG;
  // The top dirblk of the root is tested against the zones alone; that of another directory may
  // also be drawn into the band.
  if (int rc = MoveDirblk(db, &top, fn.data() + FN_DIR_TOP_DIRBLK, writeFn, fnodeLsn != root_)) return rc;
  // The top dirblk names the directory's fnode as its parent, while a child dirblk names the
  // dirblk above it.
  return Dirblk(db, top, fnodeLsn, fnodeLsn, depth);
}

// Works in passes over one dirblk: check the entries, repair its back pointers, process the files,
// then descend into child dirblks and subdirectories. The image stays in memory throughout, so
// each write carries the pointers changed earlier.
int Mover::Dirblk(std::vector<uint8_t>& db, uint32_t dbLsn, uint32_t dirFnode, uint32_t parent, int depth) {
  if (depth > kMaxDirDepth) return KSERR_HPFS_DIRBLK_CORRUPT;
  const WriteFn writeDb = [&] { return Write(dbLsn, db, 4); };
  const uint32_t freeOff = get_le32(db.data(), DB_FREE_OFFSET);
  if (freeOff < DB_ENTRIES || freeOff > HPFS_DIRBLK_BYTES) return KSERR_HPFS_DIRBLK_CORRUPT;
  // Offsets of the checked entries. The later passes index the image through them without checking
  // lengths again, which holds because they change pointers in place and never an entry's length.
  std::vector<size_t> at;
  for (size_t pos = DB_ENTRIES; pos < freeOff;) {
    if (pos + DE_NAME > freeOff) return KSERR_HPFS_DIR_ENTRY;
    const uint16_t len = get_le16(db.data(), pos + DE_LENGTH);
    if (len < DE_NAME || pos + len > freeOff) return KSERR_HPFS_DIR_ENTRY;
    // The down pointer is the last 4 bytes of an entry, so an entry that claims one must have room
    // for it.
    if ((db[pos + DE_FLAGS] & DEF_DOWN) && len < DE_NAME + 4u) return KSERR_HPFS_DIR_ENTRY;
    at.push_back(pos);
    if (at.size() > HPFS_MAX_DIRBLK_ENTRIES) return KSERR_HPFS_DIRBLK_CORRUPT;
    if (db[pos + DE_FLAGS] & DEF_END) break;
    pos += len;
  }
  bool dirty = false;
  if (get_le32(db.data(), DB_PARENT) != parent) {
    put_le32(db.data(), DB_PARENT, parent);
    dirty = true;
  }
  // The special entry carries the LSN of this directory's own fnode, which is out of date once
  // that fnode has moved.
  for (size_t pos : at)
    if ((db[pos + DE_FLAGS] & DEF_SPECIAL) && !(db[pos + DE_FLAGS] & DEF_END) &&
        get_le32(db.data(), pos + DE_FNODE) != dirFnode) {
      put_le32(db.data(), pos + DE_FNODE, dirFnode);
      dirty = true;
    }
  if (dirty)
    if (int rc = writeDb()) return rc;
  for (size_t pos : at) {
    const uint8_t flags = db[pos + DE_FLAGS];
    if (flags & DEF_END) break;
    // Attribute 0x10 marks a directory; those wait for the second pass.
    if ((flags & DEF_SPECIAL) || (db[pos + DE_ATTR] & 0x10)) continue;
    if (int rc = File(db, dbLsn, pos, dirFnode)) return rc;
  }
  for (size_t pos : at) {
    const uint8_t flags = db[pos + DE_FLAGS];
    const uint16_t len = get_le16(db.data(), pos + DE_LENGTH);
    if (flags & DEF_DOWN) {
      uint32_t child = get_le32(db.data(), pos + len - 4);
      // Checked before the child is read and moved, so a dirblk that was already handled is not
      // moved a second time.
      if (seen_.count(child)) return KSERR_HPFS_DIRBLK_CORRUPT;
      std::vector<uint8_t> cdb;
      if (int rc = ReadSects(h_, child, 4, cdb)) return rc;
      if (get_le32(cdb.data(), 0) != DIRBLK_SIG || get_le32(cdb.data(), DB_SELF) != child) return KSERR_HPFS_DIRBLK_SIG;
      if (int rc = MoveDirblk(cdb, &child, db.data() + pos + len - 4, writeDb, true)) return rc;
      seen_.insert(child);
      if (int rc = Dirblk(cdb, child, dirFnode, dbLsn, depth + 1)) return rc;
    }
    // The end entry can carry a down pointer, so the walk stops only after that has been followed.
    if (flags & DEF_END) break;
    if ((flags & DEF_SPECIAL) || !(db[pos + DE_ATTR] & 0x10)) continue;
    uint32_t fnodeLsn = get_le32(db.data(), pos + DE_FNODE);
    std::vector<uint8_t> fn;
    if (int rc = ReadSects(h_, fnodeLsn, 1, fn)) return rc;
    if (get_le32(fn.data(), 0) != FNODE_SIG) return KSERR_HPFS_FNODE_PARENT;
    // The holder here is this dirblk, where the entry keeps the fnode's LSN. Once moved, the
    // subdirectory is walked from its new place.
    if (int rc = MoveSector(fn, &fnodeLsn, db.data() + pos + DE_FNODE, writeDb, false)) {
      ShowMoveError();
      return rc;
    }
    if (int rc = Dir(fn, fnodeLsn, dirFnode, depth + 1)) return rc;
  }
  return 0;
}

// Moves the fnode before anything hanging from it, so that the parent pointer, the attributes and
// the extents are all written to its final sector.
int Mover::File(std::vector<uint8_t>& db, uint32_t dbLsn, size_t pos, uint32_t dirFnode) {
  uint32_t fnodeLsn = get_le32(db.data(), pos + DE_FNODE);
  std::vector<uint8_t> fn;
  if (int rc = ReadSects(h_, fnodeLsn, 1, fn)) return rc;
  if (get_le32(fn.data(), 0) != FNODE_SIG) return KSERR_HPFS_FNODE_PARENT;
  const WriteFn writeDb = [&] { return Write(dbLsn, db, 4); };
  if (int rc = MoveSector(fn, &fnodeLsn, db.data() + pos + DE_FNODE, writeDb, false)) {
    ShowMoveError();
    return rc;
  }
  const WriteFn writeFn = [&] { return Write(fnodeLsn, fn, 1); };
  if (get_le32(fn.data(), FN_PARENT) != dirFnode) {
    put_le32(fn.data(), FN_PARENT, dirFnode);
    if (int rc = writeFn()) return rc;
  }
  if (int rc = Ea(fn, fnodeLsn)) return rc;
  return AllocTree(fn.data(), FN_ALBLK, true, fnodeLsn, writeFn, 0);
}

// ptr points into the holder's image, so a move changes the holder directly and writeHolder saves
// it. The self pointer is checked against the old place before the move, and the parent pointer is
// set afterwards because the holder itself may have moved.
int Mover::Alsec(uint8_t* ptr, uint32_t parent, bool, const WriteFn& writeHolder, int depth) {
  uint32_t lsn = get_le32(ptr, 0);
  std::vector<uint8_t> a;
  if (int rc = ReadSects(h_, lsn, 1, a)) return rc;
  if (get_le32(a.data(), 0) != ALSEC_SIG || get_le32(a.data(), AS_SELF) != lsn) return KSERR_HPFS_ALLOC_SECT_SIG;
  if (seen_.count(lsn)) return KSERR_HPFS_ALLOC_PARENT;
  if (int rc = MoveSector(a, &lsn, ptr, writeHolder, true)) return rc;
  // Its place from now on: the one it left may be handed out again.
  seen_.insert(lsn);
  const WriteFn writeA = [&] { return Write(lsn, a, 1); };
  if (get_le32(a.data(), AS_PARENT) != parent) {
    put_le32(a.data(), AS_PARENT, parent);
    if (int rc = writeA()) return rc;
  }
  return AllocTree(a.data(), AS_ALBLK, false, lsn, writeA, depth + 1);
}

// Walks one level of an allocation tree, in an fnode or an ALSEC: leaves go to CheckMoveExtent,
// nodes lead to further ALSECs through Alsec.
int Mover::AllocTree(uint8_t* img, size_t hdr, bool inFnode, uint32_t holderLsn, const WriteFn& writeHolder,
                     int depth) {
  if (depth > kMaxAllocDepth) return KSERR_HPFS_ALLOC_SECT;
  uint8_t* ab = img + hdr;
  const bool node = ab[AB_FLAGS] & ABF_NODE;
  // A leaf takes 12 bytes and a node 8, so the fnode's 96 bytes hold 8 or 12 and an ALSEC's 480
  // bytes hold 40 or 60.
  const uint32_t cap = inFnode ? (node ? 12 : 8) : (node ? 60 : 40);
  // This also limits the used count to the capacity, which keeps the loops below inside the image.
  if (uint32_t{ab[AB_FREE]} + ab[AB_USED] != cap) return KSERR_HPFS_STORAGE_ALLOCS;
  if (!node) return CheckMoveExtent(img, hdr, inFnode, holderLsn, writeHolder, depth);
  for (uint32_t i = 0; i < ab[AB_USED]; ++i)
    if (int rc = Alsec(ab + AB_ENTRIES + NODE_BYTES * i + 4, holderLsn, inFnode, writeHolder, depth)) return rc;
  return 0;
}

// Moves the leaves that touch a forbidden place, in as many pieces as free space demands. A part
// move splits the leaf, and if no slot is left for the second half the block first becomes a node
// over new ALSECs.
int Mover::CheckMoveExtent(uint8_t* img, size_t hdr, bool inFnode, uint32_t holderLsn, const WriteFn& writeHolder,
                           int depth) {
  uint8_t* ab = img + hdr;
  const uint32_t cap = inFnode ? 8 : 40;
  // The used count is read afresh each time round, because a split adds a leaf: the part not yet
  // moved becomes leaf i + 1 and is looked at next.
  for (uint32_t i = 0; i < ab[AB_USED] && i < cap; ++i) {
    uint8_t* leaf = ab + AB_ENTRIES + LEAF_BYTES * i;
    const uint32_t count = get_le32(leaf, 4), lsn = get_le32(leaf, 8);
    if (count == 0) return KSERR_HPFS_EMPTY_ALLOC;
    if (uint64_t{lsn} + count > HpfsVars.SectsOnVol()) return KSERR_HPFS_ALLOC_SECT;
    if (!NeedsMoving(lsn, count, 0)) continue;
    LSNRUN r{};
    if (int rc = AllocSects(h_, count, &r)) return rc;
    const uint32_t m = r.count;
    if (!inFnode && ab[AB_USED] == 40 && m < count) {
      // A full ALSEC splits into two before anything moves; the two new
      // ALSECs are on disk before the node that names them.
      uint32_t a1 = r.lsn, a2 = r.lsn + 1;
      // The run just allocated supplies the sectors for the two ALSECs, and its remainder is given
      // back later. With m = 5, sectors 0 and 1 of the run are used and 3 are returned; with m = 1
      // a second allocation is needed.
      uint32_t restFrom = r.lsn + 2, restCount = m >= 2 ? m - 2 : 0;
      if (m < 2) {
        LSNRUN r2{};
        if (int rc = AllocSects(h_, 1, &r2)) {
          UnallocBits(h_, r.lsn, m);
          return rc;
        }
        a2 = r2.lsn;
        restCount = 0;
      }
      for (int half = 0; half < 2; ++half) {
        std::vector<uint8_t> n(HPFS_SECT, 0);
        const uint32_t self = half ? a2 : a1;
        put_le32(n.data(), 0, ALSEC_SIG);
        put_le32(n.data(), AS_SELF, self);
        // The new halves hang below the ALSEC being split, which stays where it is and becomes
        // their node.
        put_le32(n.data(), AS_PARENT, holderLsn);
        uint8_t* nab = n.data() + AS_ALBLK;
        nab[AB_FREE] = 20;
        nab[AB_USED] = 20;
        // The free offset counts from the block's header: 8 bytes of header and 20 leaves of 12
        // bytes make 248.
        put_le16(nab, AB_FREE_OFFSET, 248);
        std::memcpy(nab + AB_ENTRIES, ab + AB_ENTRIES + LEAF_BYTES * 20 * half, LEAF_BYTES * 20);
        if (int rc = Write(self, n, 1)) return rc;
      }
      // The file sector at which the second half starts, which is the limit of the first node. It
      // must be read before the entries are cleared below.
      const uint32_t end0 = get_le32(ab + AB_ENTRIES + LEAF_BYTES * 20, 0);
      ab[AB_FLAGS] = static_cast<uint8_t>(ABF_NODE | (ab[AB_FLAGS] & ABF_FNODE_PARENT));
      ab[AB_FREE] = 58;
      ab[AB_USED] = 2;
      // 8 bytes of header and two nodes of 8 bytes.
      put_le16(ab, AB_FREE_OFFSET, 24);
      std::memset(ab + AB_ENTRIES, 0, LEAF_BYTES * 40);
      put_le32(ab, AB_ENTRIES, end0);
      put_le32(ab, AB_ENTRIES + 4, a1);
      // The last node has no upper limit, so its end is all ones.
      put_le32(ab, AB_ENTRIES + 8, 0xFFFFFFFFu);
      put_le32(ab, AB_ENTRIES + 12, a2);
      if (int rc = UpdateBitmaps(h_)) return rc;
      if (int rc = writeHolder()) return rc;
      if (restCount) UnallocBits(h_, restFrom, restCount);
      if (int rc = UpdateBitmaps(h_)) return rc;
      // The block is now a node, so the walk goes into both halves, where 20 free slots let the
      // extent be split.
      return AllocTree(img, hdr, inFnode, holderLsn, writeHolder, depth);
    }
    if (int rc = UpdateBitmaps(h_)) return rc;
    // The data is in its new place before the leaf that names it is changed.
    if (int rc = CopyExtent(h_, r.lsn, lsn, m)) return rc;
    if (m == count) {
      put_le32(leaf, 8, r.lsn);
    } else if (ab[AB_FREE] > 0) {
      // The second argument is the number of leaves behind leaf i: with 5 used and i = 1, three
      // have to shift.
      InsertExtent(ab, ab[AB_USED] - i - 1, i, r.lsn, m);
    } else {
      // A full fnode: its leaves go to a new ALSEC, the fnode names it.
      LSNRUN s{};
      if (int rc = AllocSects(h_, 1, &s)) {
        UnallocBits(h_, r.lsn, m);
        return rc;
      }
      std::vector<uint8_t> a(HPFS_SECT, 0);
      put_le32(a.data(), 0, ALSEC_SIG);
      put_le32(a.data(), AS_SELF, s.lsn);
      put_le32(a.data(), AS_PARENT, holderLsn);
      uint8_t* nab = a.data() + AS_ALBLK;
      nab[AB_FLAGS] = ABF_FNODE_PARENT;
      // The 8 leaves of a full fnode leave 32 slots free; the insertion below makes that 9 used
      // and 31 free.
      nab[AB_FREE] = static_cast<uint8_t>(40 - ab[AB_USED]);
      nab[AB_USED] = ab[AB_USED];
      put_le16(nab, AB_FREE_OFFSET, get_le16(ab, AB_FREE_OFFSET));
      std::memcpy(nab + AB_ENTRIES, ab + AB_ENTRIES, LEAF_BYTES * size_t{ab[AB_USED]});
      InsertExtent(nab, nab[AB_USED] - i - 1, i, r.lsn, m);
      // The new ALSEC is on disk before the fnode that will name it.
      if (int rc = Write(s.lsn, a, 1)) return rc;
      if (int rc = UpdateBitmaps(h_)) return rc;
      ab[AB_FLAGS] = ABF_NODE;
      ab[AB_FREE] = 11;
      ab[AB_USED] = 1;
      // 8 bytes of header and one node of 8 bytes, with 11 of the 12 node slots free.
      put_le16(ab, AB_FREE_OFFSET, 16);
      std::memset(ab + AB_ENTRIES, 0, LEAF_BYTES * 8);
      put_le32(ab, AB_ENTRIES, 0xFFFFFFFFu);
      put_le32(ab, AB_ENTRIES + 4, s.lsn);
      if (int rc = writeHolder()) return rc;
      UnallocBits(h_, lsn, m);
      if (int rc = UpdateBitmaps(h_)) return rc;
      // The fnode now holds a node, so the walk starts over through the ALSEC and moves the rest
      // of this extent and the later ones.
      return AllocTree(img, hdr, inFnode, holderLsn, writeHolder, depth);
    }
    if (int rc = writeHolder()) return rc;
    // The old sectors are released only after the holder names the new ones; otherwise they could
    // be handed out while still in use.
    UnallocBits(h_, lsn, m);
    if (int rc = UpdateBitmaps(h_)) return rc;
  }
  return 0;
}

int Mover::MoveEaRun(uint8_t* ptr, uint32_t count, uint32_t parent, bool fnodeParent, const WriteFn& writeHolder,
                     bool* mapped) {
  *mapped = false;
  const uint32_t lsn = get_le32(ptr, 0);
  if (count == 0 || !NeedsMoving(lsn, count, 0)) return 0;
  if (uint64_t{lsn} + count > HpfsVars.SectsOnVol()) return KSERR_EA_INVALID;
  LSNRUN r{};
  if (int rc = AllocSects(h_, count, &r)) return rc;
  // A full-length run is moved like an extent: copy, pointer, holder, then release.
  if (r.count == count) {
    if (int rc = UpdateBitmaps(h_)) return rc;
    if (int rc = CopyExtent(h_, r.lsn, lsn, count)) return rc;
    put_le32(ptr, 0, r.lsn);
    if (int rc = writeHolder()) return rc;
    UnallocBits(h_, lsn, count);
    return UpdateBitmaps(h_);
  }
  // Only part could be had: an ALSEC maps the run where it is, and the
  // allocation walk moves it piece by piece.
  UnallocBits(h_, r.lsn, r.count);
  LSNRUN s{};
  if (int rc = AllocSects(h_, 1, &s)) return rc;
  std::vector<uint8_t> a(HPFS_SECT, 0);
  put_le32(a.data(), 0, ALSEC_SIG);
  put_le32(a.data(), AS_SELF, s.lsn);
  put_le32(a.data(), AS_PARENT, parent);
  uint8_t* ab = a.data() + AS_ALBLK;
  ab[AB_FLAGS] = fnodeParent ? ABF_FNODE_PARENT : 0;
  // One leaf from file sector 0 covers the whole run at its old place: 39 slots stay free and the
  // free offset is 8 + 12 = 20.
  ab[AB_FREE] = 39;
  ab[AB_USED] = 1;
  put_le16(ab, AB_FREE_OFFSET, 20);
  put_le32(ab, AB_ENTRIES, 0);
  put_le32(ab, AB_ENTRIES + 4, count);
  put_le32(ab, AB_ENTRIES + 8, lsn);
  if (int rc = Write(s.lsn, a, 1)) return rc;
  if (int rc = UpdateBitmaps(h_)) return rc;
  // The holder is not written here. The caller must first set the flag that says the LSN names an
  // ALSEC, so that flag and pointer reach the disk together.
  put_le32(ptr, 0, s.lsn);
  *mapped = true;
  return 0;
}

// Moves an fnode's extended attributes: first the external list itself, then the values that
// entries of the list keep in runs of their own. The list is read after its own move, so changes
// to entries go to its new sectors.
int Mover::Ea(std::vector<uint8_t>& fn, uint32_t fnodeLsn) {
  const WriteFn writeFn = [&] { return Write(fnodeLsn, fn, 1); };
  const uint32_t ext = get_le32(fn.data(), FN_EA_EXT_SIZE);
  const uint16_t intSize = get_le16(fn.data(), FN_EA_INT_SIZE);
  // The EA data: where it lies, sector by sector.
  if (fn[FN_EA_FLAGS] != 2 && ext != 0) {
    bool mapped = false;
    // Bytes rounded up to sectors: 700 bytes take 2.
    const uint32_t n = static_cast<uint32_t>((uint64_t{ext} + 511) / 512);
    if (int rc = MoveEaRun(fn.data() + FN_EA_LSN, n, fnodeLsn, true, writeFn, &mapped)) return rc;
    if (mapped) {
      fn[FN_EA_FLAGS] = 2;
      if (int rc = writeFn()) return rc;
    }
  }
  // Also taken right after the run above was mapped, and it is this walk that then moves the
  // pieces.
  if (fn[FN_EA_FLAGS] == 2)
    if (int rc = Alsec(fn.data() + FN_EA_LSN, fnodeLsn, true, writeFn, 0)) return rc;
  std::vector<uint8_t> list;
  // LSN of each sector of the gathered list, by its index in the list, so that a changed entry can
  // be written back where it came from.
  std::vector<uint32_t> sectOf;
  const bool inFnode = ext == 0;
  if (inFnode) {
    if (intSize == 0) return 0;
    if (FN_EA_AREA + size_t{intSize} > HPFS_SECT) return KSERR_EA_INVALID;
  } else {
    // The runs of the EA data, in order.
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    if (fn[FN_EA_FLAGS] == 2) {
      std::vector<uint8_t> a;
      if (int rc = ReadSects(h_, get_le32(fn.data(), FN_EA_LSN), 1, a)) return rc;
      // Collects the leaves of the list's allocation tree in order, reading the ALSECs below a
      // node as it goes.
      std::function<int(const uint8_t*, int)> collect = [&](const uint8_t* ab, int depth) -> int {
        if (depth > kMaxAllocDepth) return KSERR_EA_INVALID;
        const uint32_t used = std::min<uint32_t>(ab[AB_USED], 60);
        for (uint32_t i = 0; i < used; ++i) {
          if (ab[AB_FLAGS] & ABF_NODE) {
            std::vector<uint8_t> c;
            if (int rc = ReadSects(h_, get_le32(ab, AB_ENTRIES + NODE_BYTES * i + 4), 1, c)) return rc;
            if (int rc = collect(c.data() + AS_ALBLK, depth + 1)) return rc;
          } else {
            // The used count was capped for nodes; more than 40 leaves would run past the sector.
            if (i >= 40) return KSERR_EA_INVALID;
            runs.push_back({get_le32(ab, AB_ENTRIES + LEAF_BYTES * i + 8), get_le32(ab, AB_ENTRIES + LEAF_BYTES * i + 4)});
            // The EA list is gathered in at most 150 ranges.
            if (runs.size() > kMaxEaRanges) return KSERR_HPFS_MOVE_STRUCTURES;
          }
        }
        return 0;
      };
      if (int rc = collect(a.data() + AS_ALBLK, 0)) return rc;
    } else {
      runs.push_back({get_le32(fn.data(), FN_EA_LSN), static_cast<uint32_t>((uint64_t{ext} + 511) / 512)});
    }
    std::vector<uint8_t> s;
    for (const auto& [lsn, count] : runs)
      for (uint32_t k = 0; k < count && list.size() < ext; ++k) {
        if (int rc = ReadSects(h_, lsn + k, 1, s)) return rc;
        list.insert(list.end(), s.begin(), s.end());
        sectOf.push_back(lsn + k);
      }
    if (list.size() < ext) return KSERR_EA_INVALID;
  }
  uint8_t* base = inFnode ? fn.data() + FN_EA_AREA : list.data();
  const size_t size = inFnode ? intSize : ext;
  for (size_t pos = 0; pos + 5 <= size;) {
    uint8_t* e = base + pos;
    // An entry is a flag byte, a name length, a 2-byte value length, the name, one further byte
    // and the value. A name of 4 and a value of 8 make 17 bytes, with the value 9 bytes in.
    const size_t len = 5 + size_t{e[1]} + get_le16(e, 2);
    if (pos + len > size) return KSERR_EA_INVALID;
    // Bit 0 says that the value lies elsewhere; the 8 bytes in its place are the length and the
    // LSN.
    if ((e[0] & 1) && get_le16(e, 2) >= 8) {
      const size_t vpos = pos + 5 + e[1];
      uint8_t* v = base + vpos;
      const uint32_t holder = inFnode ? fnodeLsn : sectOf[pos / HPFS_SECT];
      // The sectors of the list that hold the entry's value.
      const WriteFn writeList = [&, pos, vpos]() -> int {
        if (inFnode) return writeFn();
        // The flag byte, the length and the LSN may fall in different sectors. An entry at 505
        // with a 2-byte name has its flag in sector 0 and its value at 512, so sectors 0 and 1 are
        // written.
        for (size_t b : {pos / HPFS_SECT, vpos / HPFS_SECT, (vpos + 7) / HPFS_SECT}) {
          if (b >= sectOf.size()) continue;
          if (int rc = ksLogWrite(h_, sectOf[b], list.data() + b * HPFS_SECT, 1)) return rc;
        }
        return 0;
      };
      // Bits 0 and 1 together mean that the LSN names an ALSEC; bit 0 alone means a plain run.
      if ((e[0] & 3) == 1) {
        bool mapped = false;
        const uint32_t n = static_cast<uint32_t>((uint64_t{get_le32(v, 0)} + 511) / 512);
        if (int rc = MoveEaRun(v + 4, n, holder, inFnode, writeList, &mapped)) return rc;
        if (mapped) {
          e[0] = static_cast<uint8_t>(e[0] | 3);
          if (int rc = writeList()) return rc;
        }
      }
      // Not an else: a value that has just been mapped continues here, and its pieces are moved
      // through the new ALSEC.
      if ((e[0] & 3) == 3)
        if (int rc = Alsec(v + 4, holder, inFnode, writeList, 0)) return rc;
    }
    pos += len;
  }
  return 0;
}

}  // namespace

void ClearForbiddenZones() {
  gZoneCount = 0;
  std::memset(gForbiddenZones, 0, sizeof gForbiddenZones);
}

// A range that touches an existing zone extends it: 100-199 and 50 sectors from 200 become
// 100-249. Overlapping ranges get entries of their own, which is enough because the lookup tests
// the whole list.
int AddToForbiddenZones(uint32_t first, uint32_t count) {
  if (count == 0) return 0;
  const uint32_t last = first + count - 1;
  for (uint32_t i = 0; i < gZoneCount; ++i) {
    TWO_LSNS& z = gForbiddenZones[i];
    if (first == z.last + 1) {
      z.last = last;
      return 0;
    }
    if (last + 1 == z.first) {
      z.first = first;
      return 0;
    }
  }
  // The last entry ends the list.
  if (gZoneCount + 1 >= HPFS_MAX_ZONES) return KSERR_HPFS_SHRINK;
  gForbiddenZones[gZoneCount++] = {first, last};
  return 0;
}

bool InForbiddenZone(uint32_t first, uint32_t count) {
  if (count == 0) return false;
  const uint64_t last = uint64_t{first} + count - 1;
  for (uint32_t i = 0; i < gZoneCount; ++i)
    if (Overlaps(first, last, gForbiddenZones[i].first, gForbiddenZones[i].last)) return true;
  // The future bitmap slots are forbidden even when no zone has been entered.
  return InBitmapSlot(first, last);
}

// Empties the table and clears its mark, so the next AllocSects scans the bitmap again instead of
// continuing the slow search.
void HpfsResetExtents() {
  std::memset(Lext, 0, sizeof Lext);
  gSearchByte = 0;
}

// A dirblk under test stays if it is in the band; outside, it moves when the band has room, when
// it reaches the new end or when it touches a forbidden place. Other objects are judged by zones
// and bitmap slots alone, so the space given up past the new end has to be in the zone list for
// them to leave it.
int NeedsMoving(uint32_t lsn, uint32_t count, int dirblkTest) {
  if (count == 4 && dirblkTest) {
    if (InBand(lsn)) return 0;
    return (BandHasFree() || uint64_t{lsn} + 4 >= NewEnd() || InForbiddenZone(lsn, 4)) ? 1 : 0;
  }
  return InForbiddenZone(lsn, count) ? 1 : 0;
}

// Rebuilds Lext from runs of wholly free bitmap bytes. Smaller fragments are ignored here and left
// to the slow search.
int GetLargestExtents(uint32_t, uint32_t* count) {
  // The zones and bitmap blocks count as used for the search only: a copy
  // of the bitmap takes them, the bitmap itself is left alone.
  std::vector<uint8_t> bm = HpfsVars.bitmap;
  auto mark = [&](uint64_t first, uint64_t last) {
    for (uint64_t s = first; s <= last && s / 8 < bm.size(); ++s)
      bm[s >> 3] = static_cast<uint8_t>(bm[s >> 3] & ~(1u << (s & 7)));
  };
  for (uint32_t i = 0; i < gZoneCount; ++i) mark(gForbiddenZones[i].first, gForbiddenZones[i].last);
  for (uint32_t i = 0; i < HpfsVars.ulBlocks; ++i)
    if (HpfsVars.bitmapLsns[i]) mark(HpfsVars.bitmapLsns[i], uint64_t{HpfsVars.bitmapLsns[i]} + 3);
  // Slots of the bitmap blocks as the volume will have them, besides the present ones above.
  const uint64_t blocks = HpfsBitmapBlocks(NewEnd());
  for (uint64_t i = 1; i < blocks; ++i) {
    const uint64_t slot = i * HPFS_BAND_SECTS + ((i & 1) ? HPFS_BAND_SECTS - 4 : 0);
    mark(slot, slot + 3);
  }
  std::memset(Lext, 0, sizeof Lext);
  uint32_t found = 0;
  // Rounded down: a last byte that is only partly inside the volume does not count as wholly free.
  const uint32_t endByte = static_cast<uint32_t>(std::min<uint64_t>(NewEnd() / 8, bm.size()));
  for (uint32_t b = 0; b < endByte;) {
    if (bm[b] != 0xFF) {
      ++b;
      continue;
    }
    uint32_t e = b;
    while (e < endByte && bm[e] == 0xFF) ++e;
    // Bytes 10 to 13 all set give 32 sectors from LSN 80.
    InsertLext(8 * (e - b), 8 * b);
    ++found;
    b = e;
  }
  if (count) *count = found;
  return 0;
}

// Tries the smallest fitting entry, then a fresh scan, then the largest run there is, and last the
// slow search. Success can mean fewer than n sectors: asked for 100 with 64 as the longest run, it
// returns 64. A caller that needs them in one piece must check the count and release the rest.
int AllocSects(uint32_t handle, uint32_t n, LSNRUN* out) {
  if (!out || n == 0) return KSERR_BAD_ARGUMENT;
  if (Lext[0].lsn != kInvalid) {
    int i = BestFit(n);
    if (i < 0) {
      GetLargestExtents(handle, nullptr);
      i = BestFit(n);
    }
    if (i >= 0) return TakeFromLext(static_cast<uint32_t>(i), n, out);
    if (Lext[0].count > 0) return TakeFromLext(0, n, out);
    // From here on requests go straight to the slow search, until the table is reset or rebuilt.
    Lext[0].lsn = kInvalid;
    gSearchByte = 0;
  }
  return SlowSearch(n, out);
}

// Takes a dirblk from the band if it can, trying every fourth one before the rest, and otherwise
// four adjoining sectors of the volume.
int AllocDirblk(uint32_t handle, LSNRUN* out) {
  HPFSVARS& v = HpfsVars;
  const uint32_t n = BandDirblks();
  int64_t bit = -1;
  if (v.dirbandBitmap.size() >= HPFS_BITMAP_BYTES) {
    for (uint32_t b = 0; b < n && bit < 0; b += 4)
      if (BandUsable(b)) bit = b;
    for (uint32_t b = 0; b < n && bit < 0; ++b)
      if (BandUsable(b)) bit = b;
  }
  if (bit >= 0) {
    const uint32_t b = static_cast<uint32_t>(bit);
    v.dirbandBitmap[b >> 3] = static_cast<uint8_t>(v.dirbandBitmap[b >> 3] & ~(1u << (b & 7)));
    // One flag covers 4096 bits, which is one 512-byte sector of the bitmap.
    v.dirbandDirty[b / 4096] = 1;
    out->lsn = get_le32(v.SuperBlk, SB_DIRBAND_START) + 4 * b;
    out->count = 4;
    // A band dirblk is marked in both bitmaps, the band's and the volume's.
    AllocBits(out->lsn, 4);
    return 0;
  }
  LSNRUN r{};
  if (AllocSects(handle, 4, &r) != 0) return KSERR_NO_DISK_SPACE;
  // A dirblk cannot be split, so a shorter run is given back and counts as no space.
  if (r.count < 4) {
    UnallocBits(handle, r.lsn, r.count);
    return KSERR_NO_DISK_SPACE;
  }
  *out = r;
  return 0;
}

// Copies through a buffer of at most 256 sectors: 600 sectors go as 256, 256 and 88. A count of 0
// does nothing.
int CopyExtent(uint32_t handle, uint32_t dst, uint32_t src, uint32_t count) {
  std::vector<uint8_t> buf;
  uint32_t chunk = std::min(count, kCopyChunk);
  try {
    buf.resize(size_t{chunk} * HPFS_SECT);
  } catch (const std::bad_alloc&) {
    return KSERR_NO_MEMORY;
  }
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(chunk, count - done);
    if (int rc = ksLogRead(handle, src + done, buf.data(), n)) return rc;
    if (int rc = ksLogWrite(handle, dst + done, buf.data(), n)) return rc;
    done += n;
  }
  return 0;
}

// Splits leaf i after its first `moved` sectors. A leaf of 30 sectors for file sector 100 at LSN
// 5000, with 10 moved to 9000, becomes 100/10/9000 and 110/20/5010. The block must have a free
// slot, and moved must lie between 0 and the run's length, both excluded.
void InsertExtent(uint8_t* ab, uint32_t k, uint32_t i, uint32_t newLsn, uint32_t moved) {
  uint8_t* leaf = ab + AB_ENTRIES + LEAF_BYTES * size_t{i};
  ab[AB_FREE] = static_cast<uint8_t>(ab[AB_FREE] - 1);
  ab[AB_USED] = static_cast<uint8_t>(ab[AB_USED] + 1);
  put_le16(ab, AB_FREE_OFFSET, static_cast<uint16_t>(get_le16(ab, AB_FREE_OFFSET) + LEAF_BYTES));
  // Makes room first: the k leaves behind leaf i shift by one, leaving slot i + 1 for the second
  // half.
  std::memmove(leaf + 2 * LEAF_BYTES, leaf + LEAF_BYTES, LEAF_BYTES * size_t{k});
  const uint32_t logical = get_le32(leaf, 0), run = get_le32(leaf, 4), old = get_le32(leaf, 8);
  uint8_t* next = leaf + LEAF_BYTES;
  put_le32(next, 0, logical + moved);
  put_le32(next, 4, run - moved);
  put_le32(next, 8, old + moved);
  put_le32(leaf, 4, moved);
  put_le32(leaf, 8, newLsn);
}

void ShowMoveError() {
  dprintf("\n  Could not finish shrinking this partition.  You must bootup OS/2\n");
  dprintf("  and run 'CHKDSK /F' on this partition.\n");
}

// Sets up and ends one walk. The error of the walk takes precedence over that of the last bitmap
// write.
int HpfsClearRegion(partition_info_tag* pi) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  int rc = ksInitHpfsParms(pi);
  if (rc != 0) return rc;
  uint32_t h = 0;
  if ((rc = ksLogOpen(pi, &h)) != 0) return rc;
  gMovingMode = 1;
  // The table must be built from this volume's bitmap and the current zones; entries left from an
  // earlier run would name sectors that are no longer free.
  GetLargestExtents(h, nullptr);
  gSearchByte = 0;
  Mover mover(h);
  rc = mover.Run();
  // Done even after a failed walk, so that bits changed before the failure are written too.
  const int wrc = UpdateBitmaps(h);
  if (rc == 0) rc = wrc;
  gMovingMode = 0;
  ksLogClose(h);
  return rc;
}
