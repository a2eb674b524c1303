// The HPFS check.
#include "engine/fs/hpfs/hpfscheck.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/progress.h"
#include "engine/fs/hpfs/hpfsdisk.h"
#include "engine/fs/hpfs/hpfsformat.h"
#include "engine/fs/hpfs/hpfsvol.h"

// Checks an HPFS volume by following its on-disk structures, testing the sectors they claim with
// CheckAlloc and tallying them in the shared HpfsStats. HpfsCheckDisk resets the tally, loads the
// volume parameters, then runs Super, Spare and Dirs in that order, and the first non-zero code
// skips the later stages. Dirs enters a recursion in which ReadDir validates one directory and
// ScanDir walks its dirblks, checks the files and calls ReadDir for subdirectories. At the end the
// tally must equal the volume size exactly, so a structure counted twice or not at all shows up as
// an error. ksHpfsCheckDisk turns the same tally into the caller's report.
HPFS_STATS HpfsStats;

namespace {
// Twelve bytes are just enough for the longest text, "(no drive:)", which is 11 characters and the
// terminator.
char gDriveText[12] = {};
}  // namespace

// 'C' gives "C:", to which Dirs adds the backslash of the root path; a character outside A-Z and
// a-z gives the placeholder text instead.
void HpfsSetDriveText(char letter) {
  const bool lettered = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
  if (lettered)
    std::snprintf(gDriveText, sizeof gDriveText, "%c:", letter);
  else
    std::snprintf(gDriveText, sizeof gDriveText, "%s", "(no drive:)");
}

void HpfsClearDriveText() { gDriveText[0] = '\0'; }

// Returns the static buffer itself, so a later set or clear changes the text a caller still holds.
const char* HpfsDriveText() { return gDriveText; }

namespace {

constexpr uint32_t kTextChecking = 633;  // "Checking current integrity"
constexpr uint32_t kCountdown = 5;
// Compared with >= and counted with the trailing backslash, so the longest path accepted has 299
// characters.
constexpr size_t kPathMax = 300;
// Counts the end entry too: ScanDir refuses the dirblk when a 68th entry is stored.
constexpr uint32_t kMaxEntries = 67;
constexpr uint32_t kMaxCpData = 256;
constexpr uint32_t kMaxEaRanges = 150;
// The fnode's own allocation block is depth 0, so ALSECs down to depth 8 are accepted.
constexpr int kMaxAllocDepth = 8;
// One budget for two kinds of descent: both a down pointer inside a directory and a step into a
// subdirectory use up one level.
constexpr int kMaxDirDepth = 64;
const char kSupportLine[] = "  Please report this message to technical support.\n";

// The contiguous sectors lsn to lsn + count - 1.
struct Run {
  uint32_t lsn, count;
};

// A dirblk from the directory-block cache or a buffer of its own.
struct DirblkRef {
  // Owned by this object and given back by the destructor. Copying is deleted because two copies
  // would free the same block twice.
  uint8_t* p = nullptr;
  DirblkRef() = default;
  DirblkRef(const DirblkRef&) = delete;
  DirblkRef& operator=(const DirblkRef&) = delete;
  ~DirblkRef() { HpfsDirblkFree(&p); }
};

// The fnodes of one dirblk's entries, read sorted by LSN in runs of
// neighbours: the image of entry i, or null when the walk must read it
// itself (an LSN past the volume, a run that could not be read).
struct FnodeBatch {
  // Indexed like the `at` list of ScanDir. The pointers lead into `images`, so that vector must
  // not be resized once they are set.
  std::vector<const uint8_t*> byEntry;
  std::vector<uint8_t> images;
};

// One check's walk over an open volume.
class Walk {
 public:
  Walk(uint32_t handle, uint32_t flags) : h_(handle), flags_(flags) {}
  int Super();
  int Spare();
  // The directory walk; `total` is the file count its progress is told
  // against (the record's).
  int Dirs(uint32_t total);

 private:
  // Sizes and zeroes `out`, then reads; a range past the volume and a failed read both return the
  // caller's `failure` code. The sum is taken in 64 bits because lsn 0xFFFFFFFF with count 1 would
  // wrap to 0 in 32 bits and pass the test.
  int Read(uint32_t lsn, uint32_t count, std::vector<uint8_t>& out, int failure) {
    out.assign(size_t{count} * HPFS_SECT, 0);
    if (uint64_t{lsn} + count > HpfsVars.SectsOnVol()) return failure;
    return ksLogRead(h_, lsn, out.data(), count) != 0 ? failure : 0;
  }
  int CodePages();
  int ReadDir(const std::string& path, uint32_t fnodeLsn, const std::vector<uint8_t>& fn, uint32_t parent, int depth);
  int ScanDir(const std::string& path, const uint8_t* db, uint32_t dbLsn, uint32_t dirFnode, int depth);
  int ReadDirblk(uint32_t lsn, DirblkRef& out);
  void ReadAllFnodes(const uint8_t* db, const std::vector<uint32_t>& at, FnodeBatch& batch);
  // The fnode at `lsn`, from the batch when it holds it.
  int Fnode(uint32_t lsn, const uint8_t* batched, std::vector<uint8_t>& out);
  int CheckFile(const std::string& path, const uint8_t* entry, uint32_t dirFnode, const uint8_t* batched);
  int ValidateFnode(const std::vector<uint8_t>& fn, uint32_t fnodeLsn, bool file);
  int ValidateFst(const std::vector<uint8_t>& fn, uint32_t fnodeLsn);
  // Allocation block at `hdr` of `img`; found sectors added to *found, the
  // runs to *runs when given.  EA trees count their ALSECs and data apart
  // and want their runs marked used with 1015.
  int Alloc(const uint8_t* img, size_t hdr, bool inFnode, uint32_t holder, uint64_t* found, bool ea,
            std::vector<Run>* runs, int depth);
  int EaAlsec(uint32_t lsn, uint32_t parent, std::vector<Run>* runs);
  int ProcessEA(const std::vector<uint8_t>& fn, uint32_t fnodeLsn);
  int ValidateDirblk(uint32_t parent, uint32_t lsn, const uint8_t* db);
  // One more directory or file: every fifth item at a directory tells the
  // progress how far the walk is and lets the user cancel (7).
  int Countdown(bool dir);

  uint32_t h_;
  uint32_t flags_;
  // Points to a local of Dirs and is set back to null when Dirs returns.
  PROGRESS* progress_ = nullptr;
  uint32_t total_ = 0;
  // Both sets live as long as the Walk, so they catch a sector shared by two different files or
  // directories as well as a loop within one tree.
  std::set<uint32_t> alsecs_, dirblks_;
};

// ulCountdown must be non-zero on entry, since decrementing 0 would wrap to 0xFFFFFFFF and silence
// the progress; Dirs sets it first. When the fifth item is a file the count starts again without
// an update, so the next chance comes five items later.
int Walk::Countdown(bool dir) {
  HPFS_STATS& st = HpfsStats;
  if (--st.ulCountdown != 0) return 0;
  st.ulCountdown = kCountdown;
  if (!dir || !progress_) return 0;
  progress_->EnableCancel();
  const uint32_t done = st.ulDirs + st.ulFiles;
  // The recorded total may be too low, so it is raised to the work done: 120 items against a
  // record of 100 are reported as 120 of 120.
  return progress_->Update(done, std::max(total_, done)) != 0 ? KSERR_CANCELLED : 0;
}

// Checks what hangs off the superblock and adds it to the system and bad-sector counts. The
// signatures and the boot sector's size come first, because the pointers used below are read from
// this same block.
int Walk::Super() {
  HPFS_STATS& st = HpfsStats;
  const uint8_t* sb = HpfsVars.SuperBlk;
  const uint32_t vol = HpfsVars.SectsOnVol();
  // An assignment, not an addition: this starts the system tally, which later steps and Spare add
  // to.
  st.ulSystemSects = HPFS_SYSTEM_SECTS;
  if (get_le32(sb, SB_SIG1) != SB_SIG1_VALUE || get_le32(sb, SB_SIG2) != SB_SIG2_VALUE ||
      HpfsBootSects(HpfsVars.Bs) < vol)
    return KSERR_HPFS_SUPERBLOCK;
  st.ulTotalSects = vol;
  if (sb[SB_VERSION] != 2 || sb[SB_FUNC_VERSION] < 2 || sb[SB_FUNC_VERSION] > 4) return KSERR_HPFS_VERSION;
  const uint8_t fv = sb[SB_FUNC_VERSION];
  // A version that does not fit the volume size is only logged and the check goes on. Version 4 is
  // not compared with the size.
  if ((fv == 2 && vol > HPFS_FUNC3_ABOVE) || (fv == 3 && vol <= HPFS_FUNC3_ABOVE))
    dprintf("OS/2 quirk: FuncVersion is %d, should be %d for partition with %lu sects!\n", fv, fv == 2 ? 3 : 2,
            static_cast<unsigned long>(vol));
  // Bitmap list and blocks.
  const uint32_t listSects = HpfsBitmapListSects(vol);
  const uint32_t lsnList = get_le32(sb, SB_BITMAP_LIST);
  std::vector<uint8_t> list;
  if (int rc = Read(lsnList, listSects, list, KSERR_HPFS_SYS_READ)) return rc;
  if (CheckAlloc(lsnList, listSects) != 0) return KSERR_HPFS_SYS_SECT_NOT_MARKED;
  st.ulSystemSects += listSects;
  for (uint32_t i = 0; i < HpfsVars.ulBlocks; ++i) {
    const uint32_t b = get_le32(list.data(), size_t{i} * 4);
    // Each list entry points to a four-sector bitmap; zero is the list's terminator, so meeting
    // one before ulBlocks entries means the list is too short.
    if (b == 0 || CheckAlloc(b, 4) != 0) return KSERR_HPFS_SYS_SECT_NOT_MARKED;
    st.ulSystemSects += 4;
  }
  // The entry after the last block must be the zero terminator. A list filled to its last word has
  // no room for one, and the size test then avoids reading past the buffer.
  if (size_t{HpfsVars.ulBlocks} * 4 < list.size() && get_le32(list.data(), size_t{HpfsVars.ulBlocks} * 4) != 0)
    return KSERR_HPFS_SYS_SECT_NOT_MARKED;
  // Root fnode.
  const uint32_t root = get_le32(sb, SB_ROOT_FNODE);
  if (CheckAlloc(root, 1) != 0) return KSERR_HPFS_SYS_SECT_NOT_MARKED;
  std::vector<uint8_t> fn;
  if (int rc = Read(root, 1, fn, KSERR_HPFS_DIR_READ)) return rc;
  // The root fnode names itself as its parent. ReadDir depends on this when Dirs passes the root's
  // LSN as both the directory and its parent.
  if (get_le32(fn.data(), 0) != FNODE_SIG || get_le32(fn.data(), FN_PARENT) != root) return KSERR_HPFS_ROOT_FNODE;
  // Bad-sector list: a count the volume cannot hold, or a chain that meets
  // itself, is a broken list.
  uint32_t left = get_le32(sb, SB_BAD_SECTS);
  if (left > vol) return KSERR_HPFS_BAD_SECT_LIST;
  uint32_t lsn = get_le32(sb, SB_BAD_LIST);
  std::set<uint32_t> seen;
  std::vector<uint8_t> blk;
  // The first block is checked and counted even when the bad-sector count is 0. A zero link is an
  // error here because the loop has already ended if no entries were left.
  for (bool first = true;; first = false) {
    if (!first && lsn == 0) return KSERR_HPFS_BAD_SECT_LIST;
    if (!seen.insert(lsn).second) return KSERR_HPFS_BAD_SECT_LIST;
    if (CheckAlloc(lsn, 4) != 0) return KSERR_HPFS_SYS_SECT_NOT_MARKED;
    if (int rc = Read(lsn, 4, blk, KSERR_HPFS_SYS_READ)) return rc;
    st.ulSystemSects += 4;
    // A block is 2048 bytes, or 512 words, and the first word links to the next block, leaving 511
    // entries. A count of 600 takes 511 from the first block and 89 from the second.
    const uint32_t here = std::min<uint32_t>(left, 511);
    for (uint32_t i = 0; i < here; ++i) {
      if (CheckAlloc(get_le32(blk.data(), 4 + 4 * size_t{i}), 1) != 0) return KSERR_HPFS_SYS_SECT_NOT_MARKED;
      ++st.ulBadSects;
    }
    left -= here;
    if (left == 0) break;
    lsn = get_le32(blk.data(), 0);
  }
  // Directory band and its bitmap.
  const uint32_t bandSects = get_le32(sb, SB_DIRBAND_SECTS), bandStart = get_le32(sb, SB_DIRBAND_START);
  // The end is inclusive: a band from 1000 to 1999 must state 1000 sectors. The bitmap has one bit
  // per four-sector dirblk, and the limit on bandSects / 4 keeps the bit count below inside it.
  if (uint64_t{get_le32(sb, SB_DIRBAND_END)} - bandStart + 1 != bandSects || bandSects / 4 > HPFS_BITMAP_BYTES * 8 ||
      CheckAlloc(bandStart, bandSects) != 0)
    return KSERR_HPFS_SYS_SECT_NOT_MARKED;
  // The whole band counts as system space here, used dirblks included; the final sum takes
  // ulDirbandUsedSects off again because the directory walk counts those dirblks itself.
  st.ulSystemSects += bandSects;
  if (CheckAlloc(get_le32(sb, SB_DIRBAND_BITMAP), 4) != 0) return KSERR_HPFS_SYS_SECT_NOT_MARKED;
  if (HpfsVars.dirbandBitmap.size() < HPFS_BITMAP_BYTES) return KSERR_HPFS_SYS_READ;
  st.ulSystemSects += 4;
  // A set bit is a free dirblk. A band of 1000 sectors has 250 bits; with 240 set, 1000 - 960
  // leaves 40 used sectors.
  st.ulDirbandUsedSects = bandSects - 4 * CountSetBits(HpfsVars.dirbandBitmap.data(), 0, bandSects / 4);
  if (CheckAlloc(get_le32(sb, SB_USER_ID_TABLE), 8) != 0) return KSERR_HPFS_SYS_SECT_NOT_MARKED;
  st.ulSystemSects += 8;
  return 0;
}

// Checks the spare block and what it points to, continuing the system tally begun by Super.
// Unwritten data, extra flags and wrong checksums are only logged, while active hotfixes and the
// corrupt mark end the check.
int Walk::Spare() {
  HPFS_STATS& st = HpfsStats;
  const uint8_t* sp = HpfsVars.SpareBlk;
  const uint32_t vol = HpfsVars.SectsOnVol();
  if (get_le32(sp, SP_SIG1) != SP_SIG1_VALUE || get_le32(sp, SP_SIG2) != SP_SIG2_VALUE)
    return KSERR_HPFS_SPAREBLOCK;
  const uint8_t flags = sp[SP_FLAGS];
  if (flags & SPF_DIRTY) {
    dprintf("\n  This volume has unwritten data which may make the partition appear to have\n");
    dprintf("  errors when it is checked.  Please remember to shut down OS/2 before\n");
    dprintf("  running this program again -- it will continue to check the disk now...\n");
  }
  if (flags & SPF_HOTFIXES) return KSERR_HPFS_HOTFIXES_ACTIVE;
  if (flags & SPF_CORRUPT) return KSERR_HPFS_MARKED_CORRUPT;
  if (flags & SPF_EXTRA) {
    dprintf("  Partition has EXTRA_FLAGS");
    dprintf("%s", kSupportLine);
  }
  // The limit of 100 also bounds the index below: hot + i reaches at most 199, and the four-sector
  // list holds 512 words.
  const uint32_t hot = get_le32(sp, SP_MAX_HOTFIXES);
  if (hot > 100) {
    dprintf("  Too many Hot-Fix Sectors");
    dprintf("%s", kSupportLine);
    return KSERR_HPFS_TOO_MANY_HOTFIXES;
  }
  if (hot != HpfsMaxHotfixes(vol)) {
    dprintf("  Wrong number of Hot-Fix Sectors");
    dprintf("%s", kSupportLine);
    return KSERR_HPFS_HOTFIX_COUNT;
  }
  std::vector<uint8_t> list;
  if (int rc = Read(get_le32(sp, SP_HOTFIX_LIST), 4, list, KSERR_HPFS_SYS_READ)) return rc;
  st.ulSystemSects += 4;
  for (uint32_t i = 0; i < hot; ++i) {
    // The first `hot` words of the list are skipped; the replacement sectors follow them. With 100
    // hotfixes, words 100 to 199 are tested.
    if (CheckAlloc(get_le32(list.data(), 4 * size_t{hot + i}), 1) != 0) return KSERR_HPFS_HOTFIX_NOT_MARKED;
    ++st.ulSystemSects;
  }
  const uint32_t spares = get_le32(sp, SP_SPARE_DIRBLKS);
  // Keeps a damaged count from running the loop past the pointer table in the spare block.
  if (spares > SP_MAX_SPARE_DIRBLKS) return KSERR_HPFS_DIRBLKS_NOT_MARKED;
  for (uint32_t i = 0; i < spares; ++i) {
    if (CheckAlloc(get_le32(sp, SP_SPARE_DIRBLK + 4 * size_t{i}), 4) != 0) return KSERR_HPFS_DIRBLKS_NOT_MARKED;
    st.ulSystemSects += 4;
  }
  if (int rc = CodePages()) return rc;
  // The spare block's checksum field lies within the summed sector, so it is zeroed before
  // summing. This happens on a copy to leave HpfsVars.SpareBlk as it was read.
  uint8_t copy[HPFS_SECT];
  std::memcpy(copy, sp, HPFS_SECT);
  put_le32(copy, SP_SPARE_CHKSUM, 0);
  const uint32_t superSum = HpfsComputeChksum(HpfsVars.SuperBlk, HPFS_SECT), spareSum = HpfsComputeChksum(copy, HPFS_SECT);
  if (get_le32(sp, SP_SUPER_CHKSUM) != superSum)
    dprintf("Checksum for Superblk is incorrect (%08lx, should be %08lx)\n",
            static_cast<unsigned long>(get_le32(sp, SP_SUPER_CHKSUM)), static_cast<unsigned long>(superSum));
  if (get_le32(sp, SP_SPARE_CHKSUM) != spareSum)
    dprintf("Checksum for Spareblk is incorrect (%08lx, should be %08lx)\n",
            static_cast<unsigned long>(get_le32(sp, SP_SPARE_CHKSUM)), static_cast<unsigned long>(spareSum));
  return 0;
}

// Follows the chain of code page info sectors and the data sectors their entries name. The entries
// of the whole chain must add up to the count in the spare block.
int Walk::CodePages() {
  HPFS_STATS& st = HpfsStats;
  uint64_t total = 0;
  std::set<uint32_t> infoSeen, dataSeen;
  std::vector<uint8_t> info, data;
  // The link to the next sector is read from `info` after the body has run, which is why the data
  // sectors go into a buffer of their own.
  for (uint32_t lsn = get_le32(HpfsVars.SpareBlk, SP_CODE_PAGE_INFO); lsn != 0;
       lsn = get_le32(info.data(), 12)) {
    // A chain that comes back to a sector it passed would never end.
    if (!infoSeen.insert(lsn).second) return KSERR_HPFS_CODEPAGE;
    if (int rc = Read(lsn, 1, info, KSERR_HPFS_SYS_READ)) return rc;
    if (get_le32(info.data(), 0) != CPI_SIG || CheckAlloc(lsn, 1) != 0) return KSERR_HPFS_CODEPAGE;
    ++st.ulSystemSects;
    const uint32_t count = get_le32(info.data(), 4);
    // A 16-byte header leaves room for (512 - 16) / 16 = 31 entries; a larger count would read
    // past the sector.
    if (count > (HPFS_SECT - 16) / 16) return KSERR_HPFS_CODEPAGE;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t dlsn = get_le32(info.data(), 16 + 16 * size_t{i} + 8);
      // Several entries may share one data sector, which must enter the system tally just once.
      if (dataSeen.count(dlsn)) continue;
      if (dataSeen.size() >= kMaxCpData) return KSERR_HPFS_CODEPAGE;
      dataSeen.insert(dlsn);
      if (int rc = Read(dlsn, 1, data, KSERR_HPFS_SYS_READ)) return rc;
      ++st.ulSystemSects;
      if (CheckAlloc(dlsn, 1) != 0 || get_le32(data.data(), 0) != CPD_SIG) return KSERR_HPFS_CODEPAGE;
    }
    total += count;
  }
  if (total != get_le32(HpfsVars.SpareBlk, SP_CODE_PAGES)) return KSERR_HPFS_CODEPAGE;
  return 0;
}

// Walks the tree depth first, in entry order. `holder` is the sector that contains this block, the
// fnode or an ALSEC, and a child must name it as its parent.
int Walk::Alloc(const uint8_t* img, size_t hdr, bool inFnode, uint32_t holder, uint64_t* found, bool ea,
                std::vector<Run>* runs, int depth) {
  HPFS_STATS& st = HpfsStats;
  if (depth > kMaxAllocDepth) return KSERR_HPFS_ALLOC_SECT;
  const bool node = img[hdr + AB_FLAGS] & ABF_NODE;
  // An fnode has room for 8 leaves or 12 nodes, an ALSEC for 40 or 60. The room is the same either
  // way, as a leaf takes 12 bytes and a node 8: 96 bytes in an fnode, 480 in an ALSEC.
  const uint32_t cap = inFnode ? (node ? 12 : 8) : (node ? 60 : 40);
  const uint8_t used = img[hdr + AB_USED];
  // Besides testing consistency, this bounds the loop: `used` cannot exceed the capacity, so the
  // entries read stay within the sector.
  if (uint32_t{img[hdr + AB_FREE]} + used != cap) return KSERR_HPFS_STORAGE_ALLOCS;
  for (uint32_t i = 0; i < used; ++i) {
    if (!node) {
      const uint8_t* l = img + hdr + AB_ENTRIES + LEAF_BYTES * i;
      const uint32_t logical = get_le32(l, 0), count = get_le32(l, 4), lsn = get_le32(l, 8);
      if (const int rc = CheckAlloc(lsn, count)) return ea ? KSERR_HPFS_SYS_SECT_NOT_MARKED : rc;
      // *found is both the running total and the logical sector the next leaf must start at.
      // Leaves (0, 10) and (10, 5) take it from 0 to 10 to 15; a second leaf starting at 12 would
      // be a gap and is refused.
      if (logical != *found) return KSERR_HPFS_ALLOC_SECT;
      *found += count;
      if (ea) st.ulEaDataSects += count;
      if (runs) {
        // Applies just where a run list is passed, which the EA callers do; file data passes null
        // and has no such limit.
        if (runs->size() >= kMaxEaRanges) return KSERR_HPFS_MOVE_STRUCTURES;
        runs->push_back({lsn, count});
      }
      continue;
    }
    // The node's first word is not used: the order of the file's sectors is proved at the leaves
    // through *found, which is carried across the children.
    const uint32_t child = get_le32(img + hdr + AB_ENTRIES + NODE_BYTES * i, 4);
    std::vector<uint8_t> a;
    if (int rc = Read(child, 1, a, KSERR_HPFS_DIR_READ)) return rc;
    if (ea)
      ++st.ulEaAllocSects;
    else
      ++st.ulAlsecs;
    // An ALSEC met twice belongs to a tree that loops.
    if (!alsecs_.insert(child).second) return KSERR_HPFS_ALLOC_PARENT;
    const uint8_t* ab = a.data() + AS_ALBLK;
    const uint32_t ccap = (ab[AB_FLAGS] & ABF_NODE) ? 60 : 40;
    if (uint32_t{ab[AB_FREE]} + ab[AB_USED] != ccap) return KSERR_HPFS_STORAGE_ALLOCS;
    if (get_le32(a.data(), AS_PARENT) != holder) return KSERR_HPFS_ALLOC_PARENT;
    if (get_le32(a.data(), 0) != ALSEC_SIG || get_le32(a.data(), AS_SELF) != child) return KSERR_HPFS_ALLOC_SECT_SIG;
    if (int rc = Alloc(a.data(), AS_ALBLK, false, child, found, ea, runs, depth + 1)) return rc;
  }
  return 0;
}

// The sectors found in the allocation tree must match the file size rounded up to sectors: 1000
// bytes need (1000 + 511) / 512 = 2. The sum is in 64 bits so that a size near 4 GB does not wrap
// to a small number.
int Walk::ValidateFst(const std::vector<uint8_t>& fn, uint32_t fnodeLsn) {
  const uint64_t expected = (uint64_t{get_le32(fn.data(), FN_FILE_SIZE)} + 511) / 512;
  uint64_t found = 0;
  const int rc = Alloc(fn.data(), FN_ALBLK, true, fnodeLsn, &found, false, nullptr, 0);
  // Added before the result is tested, so the sectors found up to an error still appear in the
  // report.
  HpfsStats.ulDataSects += static_cast<uint32_t>(found);
  if (rc != 0) return rc;
  return found != expected ? KSERR_HPFS_SECTS_NOT_SIZE : 0;
}

// Checks the ALSEC at the top of an EA tree, then leaves the rest to Alloc. It does for this
// sector what Alloc does for child ALSECs, and so starts Alloc at depth 1.
int Walk::EaAlsec(uint32_t lsn, uint32_t parent, std::vector<Run>* runs) {
  std::vector<uint8_t> a;
  if (int rc = Read(lsn, 1, a, KSERR_HPFS_DIR_READ)) return rc;
  if (CheckAlloc(lsn, 1) != 0) return KSERR_HPFS_SYS_SECT_NOT_MARKED;
  ++HpfsStats.ulEaAllocSects;
  if (!alsecs_.insert(lsn).second) return KSERR_HPFS_ALLOC_PARENT;
  const uint8_t* ab = a.data() + AS_ALBLK;
  const uint32_t cap = (ab[AB_FLAGS] & ABF_NODE) ? 60 : 40;
  if (uint32_t{ab[AB_FREE]} + ab[AB_USED] != cap) return KSERR_HPFS_STORAGE_ALLOCS;
  if (get_le32(a.data(), 0) != ALSEC_SIG || get_le32(a.data(), AS_SELF) != lsn) return KSERR_HPFS_ALLOC_PARENT;
  if (get_le32(a.data(), AS_PARENT) != parent) return KSERR_HPFS_ALLOC_PARENT;
  // Logical sectors start at 0 in each EA tree, so the count is not shared between trees.
  uint64_t found = 0;
  return Alloc(a.data(), AS_ALBLK, false, lsn, &found, true, runs, 1);
}

// Finds the fnode's EA list, copies it into one buffer, then walks its entries to check values
// stored outside the list. An fnode with neither external nor internal EAs returns 0 at once.
int Walk::ProcessEA(const std::vector<uint8_t>& fn, uint32_t fnodeLsn) {
  HPFS_STATS& st = HpfsStats;
  const uint32_t ext = get_le32(fn.data(), FN_EA_EXT_SIZE), lsnEa = get_le32(fn.data(), FN_EA_LSN);
  const uint16_t intSize = get_le16(fn.data(), FN_EA_INT_SIZE);
  std::vector<Run> runs;
  std::vector<uint8_t> list;
  bool inFnode = false;
  // The flag must be tested first because it decides what lsnEa means: with 2 it is the ALSEC of a
  // tree, otherwise the first sector of one contiguous run.
  if (fn[FN_EA_FLAGS] == 2) {
    if (int rc = EaAlsec(lsnEa, fnodeLsn, &runs)) return rc;
  } else if (ext != 0) {
    const uint32_t n = static_cast<uint32_t>((uint64_t{ext} + 511) / 512);
    if (CheckAlloc(lsnEa, n) != 0) return KSERR_HPFS_SYS_SECT_NOT_MARKED;
    st.ulEaDataSects += n;
    runs.push_back({lsnEa, n});
  } else if (intSize != 0) {
    if (FN_EA_AREA + size_t{intSize} > HPFS_SECT) return KSERR_EA_INVALID;
    list.assign(fn.begin() + FN_EA_AREA, fn.begin() + FN_EA_AREA + intSize);
    inFnode = true;
  } else {
    return 0;
  }
  // The list's bytes, and for each the sector that holds it.
  std::vector<uint32_t> sectOf;
  if (!inFnode) {
    uint64_t have = 0;
    for (const Run& r : runs) have += uint64_t{r.count} * HPFS_SECT;
    // Without enough sectors for the stated size the copy loop would end with a short list.
    if (have < ext) return KSERR_EA_INVALID;
    list.reserve(ext);
    std::vector<uint8_t> buf;
    for (const Run& r : runs) {
      // Stops at `ext` bytes, even in the middle of a run: a list of 1300 bytes takes 512, 512 and
      // 276 from three sectors.
      for (uint32_t k = 0; k < r.count && list.size() < ext; ++k) {
        if (int rc = Read(r.lsn + k, 1, buf, KSERR_HPFS_DIR_READ)) return rc;
        const size_t take = std::min<size_t>(HPFS_SECT, ext - list.size());
        list.insert(list.end(), buf.begin(), buf.begin() + static_cast<long>(take));
        // One element per 512 bytes of the list, so byte position / 512 gives the sector.
        sectOf.push_back(r.lsn + k);
      }
    }
  }
  for (size_t pos = 0; pos < list.size();) {
    // The fixed part must lie inside the list before the name and value lengths are read from it.
    if (pos + 5 > list.size()) return KSERR_EA_INVALID;
    const uint8_t* e = list.data() + pos;
    // Five bytes cover the flags, the name length, the two-byte value length and the name's
    // terminator. A 4-character name with an 8-byte value makes 5 + 4 + 8 = 17. The length is at
    // least 5, so the loop always moves forward.
    const size_t len = 5 + size_t{e[1]} + get_le16(e, 2);
    if (pos + len > list.size()) return KSERR_EA_INVALID;
    if (e[0] & 1) {
      // An indirect value holds a 4-byte length and a 4-byte sector number in place of the data,
      // so fewer than 8 bytes cannot be decoded.
      if (get_le16(e, 2) < 8) return KSERR_EA_INVALID;
      const uint8_t* v = e + 5 + e[1];
      const uint32_t vlen = get_le32(v, 0), at = get_le32(v, 4);
      // Bit 0 alone means the value is one contiguous run; with bit 1 set as well, `at` is the
      // ALSEC of a tree.
      if ((e[0] & 3) == 1) {
        const uint32_t n = static_cast<uint32_t>((uint64_t{vlen} + 511) / 512);
        if (CheckAlloc(at, n) != 0) return KSERR_HPFS_SYS_SECT_NOT_MARKED;
        st.ulEaDataSects += n;
      } else {
        // The parent of a value's ALSEC is the sector in which the entry starts: an entry at byte
        // 600 belongs to the list's second sector, sectOf[1]. For a list inside the fnode, sectOf
        // is empty and the fnode is the parent.
        const uint32_t holder = inFnode ? fnodeLsn : sectOf[pos / HPFS_SECT];
        // The runs are not read afterwards; passing the list makes the limit on EA ranges apply to
        // the value's tree too.
        std::vector<Run> vruns;
        if (int rc = EaAlsec(at, holder, &vruns)) return rc;
      }
    }
    pos += len;
  }
  return 0;
}

// EAs are checked for files and directories alike. Data allocation is skipped for a directory,
// whose fnode gives the top dirblk there, which ReadDir follows.
int Walk::ValidateFnode(const std::vector<uint8_t>& fn, uint32_t fnodeLsn, bool file) {
  if (int rc = ProcessEA(fn, fnodeLsn)) {
    dprintf("Error #%ld in EA\n", static_cast<long>(rc));
    return rc;
  }
  if (!file) return 0;
  if (int rc = ValidateFst(fn, fnodeLsn)) {
    dprintf("Error #%ld in data allocation\n", static_cast<long>(rc));
    return rc;
  }
  return 0;
}

// `parent` is the directory's fnode for a top dirblk and the dirblk above for one reached through
// a down pointer.
int Walk::ValidateDirblk(uint32_t parent, uint32_t lsn, const uint8_t* db) {
  if (get_le32(db, 0) != DIRBLK_SIG || get_le32(db, DB_SELF) != lsn) return KSERR_HPFS_DIRBLK_SIG;
  if (get_le32(db, DB_PARENT) != parent) return KSERR_HPFS_DIRBLK_SIG;
  // A dirblk met twice belongs to a tree whose down pointers loop.
  if (!dirblks_.insert(lsn).second) return KSERR_HPFS_DIRBLK_CORRUPT;
  return 0;
}

// On success `out` owns the block. Its pointer must be null on entry, or the earlier block would
// be lost.
int Walk::ReadDirblk(uint32_t lsn, DirblkRef& out) {
  if (uint64_t{lsn} + HPFS_DIRBLK_SECTS > HpfsVars.SectsOnVol()) return KSERR_HPFS_DIR_READ;
  return HpfsDirblkRead(h_, lsn, &out.p) != 0 ? KSERR_HPFS_DIR_READ : 0;
}

// Sorts the LSNs, drops duplicates and reads neighbours together. Entries with fnodes 900, 101,
// 100 and 101 give the distinct LSNs 100, 101 and 900, fetched by one read of two sectors and one
// of one.
void Walk::ReadAllFnodes(const uint8_t* db, const std::vector<uint32_t>& at, FnodeBatch& batch) {
  batch.byEntry.assign(at.size(), nullptr);
  std::vector<std::pair<uint32_t, size_t>> order;  // LSN, entry
  const uint32_t vol = HpfsVars.SectsOnVol();
  for (size_t i = 0; i < at.size(); ++i) {
    const uint8_t* e = db + at[i];
    if (e[DE_FLAGS] & DEF_END) break;
    if (e[DE_FLAGS] & DEF_SPECIAL) continue;
    const uint32_t lsn = get_le32(e, DE_FNODE);
    // An LSN past the volume keeps its null image, so the range test in Read reports it when its
    // entry's turn comes.
    if (lsn < vol) order.emplace_back(lsn, i);
  }
  std::sort(order.begin(), order.end());
  std::vector<uint32_t> lsns;
  for (const auto& o : order)
    if (lsns.empty() || lsns.back() != o.first) lsns.push_back(o.first);
  // Sized once, before pointers into it are handed out below.
  batch.images.assign(lsns.size() * HPFS_SECT, 0);
  std::vector<bool> read(lsns.size(), false);
  for (size_t k = 0; k < lsns.size();) {
    size_t n = 1;
    while (k + n < lsns.size() && lsns[k + n] == lsns[k] + n) ++n;
    // A failed run is not an error yet: its entries stay null and Fnode reads them one by one, so
    // a bad sector is blamed on the entry that uses it.
    if (ksLogRead(h_, lsns[k], batch.images.data() + k * HPFS_SECT, static_cast<uint32_t>(n)) == 0)
      std::fill(read.begin() + static_cast<std::ptrdiff_t>(k), read.begin() + static_cast<std::ptrdiff_t>(k + n), true);
    k += n;
  }
  for (const auto& [lsn, entry] : order) {
    const size_t k = static_cast<size_t>(std::lower_bound(lsns.begin(), lsns.end(), lsn) - lsns.begin());
    if (read[k]) batch.byEntry[entry] = batch.images.data() + k * HPFS_SECT;
  }
}

// A single read through Read, with its range test, replaces a missing batch image. Otherwise the
// sector is copied, so the result does not depend on the batch.
int Walk::Fnode(uint32_t lsn, const uint8_t* batched, std::vector<uint8_t>& out) {
  if (!batched) return Read(lsn, 1, out, KSERR_HPFS_DIR_READ);
  out.assign(batched, batched + HPFS_SECT);
  return 0;
}

// Checks one file entry: the fnode's signature, its parent and its allocations. A directory entry
// is at most logged here, because ReadDir checks its fnode when ScanDir descends.
int Walk::CheckFile(const std::string& path, const uint8_t* e, uint32_t dirFnode, const uint8_t* batched) {
  HPFS_STATS& st = HpfsStats;
  const bool dir = e[DE_ATTR] & 0x10;
  const uint32_t fnodeLsn = get_le32(e, DE_FNODE);
  if (flags_ & HPFS_WALK_LOG_ENTRIES) {
    // Names in a dirblk have no terminator, so the length byte limits what is printed.
    dprintf("  %s%.*s%s  Fl: %02x  At: %02x  Fn: %08lx  Size: %lu %s\n", dir ? "[" : "", e[DE_NAME_LEN],
            reinterpret_cast<const char*>(e + DE_NAME), dir ? "]" : "", e[DE_FLAGS], e[DE_ATTR],
            static_cast<unsigned long>(fnodeLsn), static_cast<unsigned long>(get_le32(e, DE_FILE_SIZE)),
            get_le32(e, DE_EA_SIZE) ? "<HAS EAs>" : "");
    dprintf("    Create: %08lx  Mod: %08lx  Access: %08lx\n", static_cast<unsigned long>(get_le32(e, DE_CREATE_TIME)),
            static_cast<unsigned long>(get_le32(e, DE_MOD_TIME)), static_cast<unsigned long>(get_le32(e, DE_ACCESS_TIME)));
  }
  if (dir) return 0;
  ++st.ulFiles;
  ++st.ulFileFnodes;
  st.ulFileBytes += get_le32(e, DE_FILE_SIZE);
  // The result can be dropped: for a file Countdown returns 0 on each path, and cancelling is left
  // to directories.
  Countdown(false);
  std::vector<uint8_t> fn;
  int rc = Fnode(fnodeLsn, batched, fn);
  // An entry that leads to no fnode has no parent pointer to trust.
  if (rc == 0 && get_le32(fn.data(), 0) != FNODE_SIG) rc = KSERR_HPFS_FNODE_PARENT;
  if (rc == 0 && get_le32(fn.data(), FN_PARENT) != dirFnode) rc = KSERR_HPFS_FNODE_PARENT;
  if (rc == 0) rc = ValidateFnode(fn, fnodeLsn, true);
  if (rc != 0)
    dprintf("\n  Error: %s%.*s%s  Fnode: %08lx  Size: %lu %s\n", path.c_str(), e[DE_NAME_LEN],
            reinterpret_cast<const char*>(e + DE_NAME), "", static_cast<unsigned long>(fnodeLsn),
            static_cast<unsigned long>(get_le32(e, DE_FILE_SIZE)), get_le32(e, DE_EA_SIZE) ? "<HAS EAs>" : "");
  return rc;
}

// Works in three passes: bound and collect the entries, check the files, then descend. The later
// passes trust the offsets in `at`, so each test on an entry's size belongs in the first.
int Walk::ScanDir(const std::string& path, const uint8_t* db, uint32_t dbLsn, uint32_t dirFnode, int depth) {
  if (depth > kMaxDirDepth) return KSERR_HPFS_DIRBLK_CORRUPT;
  const uint32_t freeOff = get_le32(db, DB_FREE_OFFSET);
  if (freeOff < DB_ENTRIES || freeOff > HPFS_DIRBLK_BYTES) return KSERR_HPFS_DIRBLK_CORRUPT;
  // The entries up to the end entry (or the free offset).
  std::vector<uint32_t> at;
  for (uint32_t pos = DB_ENTRIES; pos < freeOff;) {
    // The fixed part must fit before the length and flags inside it are read.
    if (pos + DE_NAME > freeOff) return KSERR_HPFS_DIR_ENTRY;
    const uint16_t len = get_le16(db, pos + DE_LENGTH);
    // A zero length would keep the loop at the same position forever. The name must also fit
    // within its own entry.
    if (len == 0 || pos + len > freeOff || DE_NAME + size_t{db[pos + DE_NAME_LEN]} > len) return KSERR_HPFS_DIR_ENTRY;
    const uint8_t flags = db[pos + DE_FLAGS];
    // The down pointer is the last 4 bytes of an entry, so the entry needs room for it beyond the
    // fixed part.
    if ((flags & DEF_DOWN) && len < DE_NAME + 4u) return KSERR_HPFS_DIR_ENTRY;
    at.push_back(pos);
    if (at.size() > kMaxEntries) return KSERR_HPFS_DIRBLK_CORRUPT;
    if (flags & DEF_END) break;
    pos += len;
  }
  auto firstEntryNote = [&](const uint8_t* e) {
    if (get_le32(e, DE_FNODE) != dirFnode) {
      dprintf("HpfsScanDir: lsnFnode of first dir entry bad -- known IBM OS/2 CHKDSK bug!\n");
      dprintf("   Path: %s\n", path.c_str());
    }
  };
  // Must outlive both loops below: the files and later the subdirectories take their fnodes from
  // it.
  FnodeBatch batch;
  ReadAllFnodes(db, at, batch);
  for (size_t i = 0; i < at.size(); ++i) {
    const uint8_t* e = db + at[i];
    if (e[DE_FLAGS] & DEF_END) break;
    if (e[DE_FLAGS] & DEF_SPECIAL) {
      firstEntryNote(e);
      continue;
    }
    if (int rc = CheckFile(path, e, dirFnode, batch.byEntry[i])) return rc;
  }
  for (size_t i = 0; i < at.size(); ++i) {
    const uint8_t* e = db + at[i];
    const uint16_t len = get_le16(e, DE_LENGTH);
    // Tested before the end and special flags, since those entries can carry a down pointer too,
    // and leaving the loop first would skip a whole subtree.
    if (e[DE_FLAGS] & DEF_DOWN) {
      // In an entry of 40 bytes the pointer is at offset 36.
      const uint32_t down = get_le32(e, len - 4u);
      DirblkRef child;
      if (int rc = ReadDirblk(down, child)) return rc;
      HpfsStats.ulDirblkSects += HPFS_DIRBLK_SECTS;
      if (int rc = ValidateDirblk(dbLsn, down, child.p)) return rc;
      // The child is part of the same directory, so path and dirFnode stay the same while the
      // dirblk's own LSN becomes the parent for the next level.
      if (int rc = ScanDir(path, child.p, down, dirFnode, depth + 1)) return rc;
    }
    if (e[DE_FLAGS] & DEF_END) break;
    if (e[DE_FLAGS] & DEF_SPECIAL) continue;
    if (!(e[DE_ATTR] & 0x10)) continue;
    // The path has room for so much; a deeper one is refused, not cut.
    const std::string sub = path + std::string(reinterpret_cast<const char*>(e + DE_NAME), e[DE_NAME_LEN]) + "\\";
    if (sub.size() >= kPathMax) return KSERR_HPFS_DIRBLK_CORRUPT;
    const uint32_t fnodeLsn = get_le32(e, DE_FNODE);
    std::vector<uint8_t> fn;
    if (int rc = Fnode(fnodeLsn, batch.byEntry[i], fn)) return rc;
    if (int rc = ReadDir(sub, fnodeLsn, fn, dirFnode, depth + 1)) return rc;
  }
  return 0;
}

// Validates a directory's fnode and top dirblk, then scans its entries. The tests form a chain on
// rc instead of returning, so that a failure reaches the message at the end; each enclosing
// directory adds its own line as the error passes up.
int Walk::ReadDir(const std::string& path, uint32_t fnodeLsn, const std::vector<uint8_t>& fn, uint32_t parent,
                  int depth) {
  HPFS_STATS& st = HpfsStats;
  if (flags_ & HPFS_WALK_LOG_DIRS) dprintf("Dir: %s\n", path.c_str());
  ++st.ulDirFnodes;
  ++st.ulDirs;
  if (int rc = Countdown(true)) return rc;
  int rc = 0;
  if (depth > kMaxDirDepth) rc = KSERR_HPFS_DIRBLK_CORRUPT;
  if (rc == 0 && get_le32(fn.data(), 0) != FNODE_SIG) rc = KSERR_HPFS_FNODE_PARENT;
  if (rc == 0 && fn[FN_FLAGS] != 1) {
    dprintf("Fnode at sector %lu should be flagged as DIR\n", static_cast<unsigned long>(fnodeLsn));
    // The root is the one fnode that is its own parent, and for it a wrong directory flag is
    // logged and tolerated.
    if (get_le32(fn.data(), FN_PARENT) != fnodeLsn)
      rc = KSERR_HPFS_FNODE_NOT_DIR;
    else
      dprintf("  fnode with wrong flag is root -- probably trashed by CHKDSK!\n");
  }
  if (rc == 0 && get_le32(fn.data(), FN_PARENT) != parent) rc = KSERR_HPFS_FNODE_PARENT;
  if (rc == 0) rc = ValidateFnode(fn, fnodeLsn, false);
  // The top dirblk is read from a fixed place in the allocation area, which would mean something
  // else if the area held nodes.
  if (rc == 0 && (fn[FN_ALBLK + AB_FLAGS] & ABF_NODE)) rc = KSERR_HPFS_DIRBLK_NOT_LEAF;
  DirblkRef db;
  const uint32_t top = get_le32(fn.data(), FN_DIR_TOP_DIRBLK);
  if (rc == 0) rc = ReadDirblk(top, db);
  if (rc == 0) {
    st.ulDirblkSects += HPFS_DIRBLK_SECTS;
    rc = ValidateDirblk(fnodeLsn, top, db.p);
  }
  if (rc == 0) rc = ScanDir(path, db.p, top, fnodeLsn, depth);
  if (rc != 0) dprintf("\n  Error in Dir: %s\n", path.c_str());
  return rc;
}

// The locals are destroyed in reverse order: the dirblk cache is switched off, then progress_ is
// cleared, and only then does the PROGRESS it points to go away.
int Walk::Dirs(uint32_t total) {
  PROGRESS progress(UIBRIDGE_CANCEL_ALLOWED);
  progress_ = &progress;
  total_ = total;
  struct Forget {
    PROGRESS** p;
    ~Forget() { *p = nullptr; }
  } forget{&progress_};
  // Must be set before ReadDir, whose first step is Countdown.
  HpfsStats.ulCountdown = kCountdown;
  // The used dirblks of the band are read up front, in runs, as far as
  // memory allows; the walk looks them up there.
  if (int rc = HpfsDirblkCacheInit(h_, 1)) return rc;
  struct Uncache {
    uint32_t h;
    ~Uncache() { HpfsDirblkCacheInit(h, 0); }
  } uncache{h_};
  const uint32_t root = get_le32(HpfsVars.SuperBlk, SB_ROOT_FNODE);
  std::vector<uint8_t> fn;
  if (int rc = Read(root, 1, fn, KSERR_HPFS_DIR_READ)) return rc;
  // Without a conversion's drive text the root's path is empty.
  return ReadDir(gDriveText[0] ? std::string(gDriveText) + "\\" : std::string(), root, fn, root, 0);
}

uint64_t Bytes(uint64_t sects) { return sects * HPFS_SECT; }

}  // namespace

// Runs the whole check and records the outcome in `pi`. HpfsStats is cleared at the start and
// keeps its counts after a failure, so ksHpfsCheckDisk can still report them.
int HpfsCheckDisk(partition_info_tag* pi, uint32_t walkFlags) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  PROGRESS progress;
  progress.SetText(kTextChecking);
  HpfsStats = HPFS_STATS{};
  progress.SetRange(0, 20);
  int rc = ksInitHpfsParms(pi);
  uint32_t h = 0;
  // Set on a successful open, so that the close below is not called with a handle that was never
  // opened.
  bool open = false;
  if (rc == 0) {
    rc = ksLogOpen(pi, &h);
    open = rc == 0;
  }
  progress.SetRange(20, 100);
  HPFS_STATS& st = HpfsStats;
  if (rc == 0) {
    st.ulSerial = get_le32(HpfsVars.Bs, BS_SERIAL);
    std::memcpy(st.szLabel, HpfsVars.Bs + BS_LABEL, BS_LABEL_LEN);
    st.szLabel[BS_LABEL_LEN] = '\0';
    rc = HpfsBootValid(HpfsVars.Bs);
  }
  Walk walk(h, walkFlags);
  if (rc == 0) rc = walk.Super();
  if (rc == 0) rc = walk.Spare();
  if (rc == 0) {
    const uint32_t vol = HpfsVars.SectsOnVol();
    const uint32_t free = CountAvailable(0, vol);
    st.ulDirReserve = HpfsDirReserve(vol);
    // The directory reserve is taken out of the free space and cannot exceed it. With 300 sectors
    // free and a reserve of 500, the reserve becomes 300 and free 0, so the two still add up to
    // the bitmap's free count.
    if (st.ulDirReserve >= free) {
      st.ulDirReserve = free;
      st.ulFreeSects = 0;
    } else {
      st.ulFreeSects = free - st.ulDirReserve;
    }
    rc = walk.Dirs(pi->ulFiles);
    // Used dirblks of the band are in the sum twice, once within the system sectors and once in
    // ulDirblkSects, so they are taken off once. For a band of 1000 with 40 used: 1000 + 40 - 40 =
    // 1000.
    st.ulIdentifiedSects = uint64_t{st.ulDirblkSects} + st.ulDirFnodes + st.ulSystemSects + st.ulDirReserve +
                           st.ulEaDataSects + st.ulEaAllocSects + st.ulDataSects + st.ulFileFnodes + st.ulAlsecs +
                           st.ulBadSects + st.ulFreeSects - st.ulDirbandUsedSects;
    if (rc == 0) {
      dprintf("ulTotalSects: %lu, ulIdentifiedSects: %lu\n", static_cast<unsigned long>(st.ulTotalSects),
              static_cast<unsigned long>(st.ulIdentifiedSects));
      // Too few means sectors are marked used that no structure was found to own; too many means
      // some were counted more than once.
      if (st.ulIdentifiedSects < st.ulTotalSects) rc = KSERR_HPFS_SECTS_UNACCOUNTED;
      if (st.ulIdentifiedSects > st.ulTotalSects) rc = KSERR_HPFS_SECTS_OVERCOUNTED;
    }
  }
  if (open) ksLogClose(h);
  if (rc == 0) {
    pi->ulFlags &= ~PI_UNREADABLE;
    // Directories are included because the next check passes this number to Dirs as the total, and
    // Countdown measures files and directories together against it.
    if (st.ulFiles + st.ulDirs != 0) pi->ulFiles = st.ulFiles + st.ulDirs;
    progress.Done();
  } else if (rc != KSERR_CANCELLED) {
    // A cancelled check proves nothing about the volume, so it leaves the flag as it was.
    pi->ulFlags |= PI_UNREADABLE;
  }
  return rc;
}

// Fills the report even when the check fails, from the counts reached by then; `r` may be null
// when just the result code is wanted.
int ksHpfsCheckDisk(partition_info_tag* pi, hpfs_chkdsk_tag* r) {
  const int rc = HpfsCheckDisk(pi, HPFS_WALK_CHECK);
  if (r) {
    // Counts in 64 bits: a volume of 2^32 sectors has byte counts past
    // 32 bits, and the slack is never taken below zero.
    const HPFS_STATS& st = HpfsStats;
    *r = hpfs_chkdsk_tag{};
    const uint64_t fnodes = uint64_t{st.ulFileFnodes} + st.ulDirFnodes;
    // Signed because the used band sectors are subtracted: a walk that stopped early may leave a
    // sum below zero, which the next line turns into 0.
    const int64_t sys = int64_t{st.ulSystemSects} + st.ulAlsecs + st.ulEaDataSects + st.ulEaAllocSects +
                        st.ulDirReserve - st.ulDirbandUsedSects;
    const uint64_t system = sys > 0 ? static_cast<uint64_t>(sys) : 0;
    const uint64_t used = uint64_t{st.ulDirblkSects} + system + fnodes + st.ulDataSects;
    r->fileBytes = st.ulFileBytes;
    // Slack is the unused tail of the files' last sectors: a single file of 1000 bytes in two
    // sectors leaves 1024 - 1000 = 24.
    r->slackBytes = Bytes(st.ulDataSects) > st.ulFileBytes ? Bytes(st.ulDataSects) - st.ulFileBytes : 0;
    r->dirblkBytes = Bytes(st.ulDirblkSects);
    r->fnodeBytes = Bytes(fnodes);
    r->systemBytes = Bytes(system);
    r->usedBytes = Bytes(used);
    r->freeBytes = Bytes(st.ulFreeSects);
    r->badBytes = Bytes(st.ulBadSects);
    r->totalBytes = Bytes(st.ulTotalSects);
    // Holds a value too large for a 32-bit field at 0xFFFFFFFF rather than letting it wrap: 2^23
    // sectors are exactly 2^32 bytes, which would otherwise come out as 0.
    auto u32 = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)); };
    r->dataSects = st.ulDataSects;
    r->dirblkSects = st.ulDirblkSects;
    r->fnodeSects = u32(fnodes);
    r->systemSects = u32(system);
    r->usedSects = u32(used);
    r->freeSects = st.ulFreeSects;
    r->badSects = st.ulBadSects;
    r->totalSects = st.ulTotalSects;
    r->fileFnodes = st.ulFileFnodes;
    r->dirFnodes = st.ulDirFnodes;
    r->eaDataBytes = u32(Bytes(st.ulEaDataSects));
    r->fnodeSects2 = u32(fnodes);
    r->eaDataSects = st.ulEaDataSects;
  }
  return rc;
}

int HpfsCheckFs(partition_info_tag* pi) { return ksHpfsCheckDisk(pi, nullptr); }
