// The conversion's FAT check and walk.
#include "engine/fs/fat/fatwalk.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/files/cpcvt.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/progress.h"

namespace {

constexpr uint32_t KSTXT_CHECKING_INTEGRITY = 633;
constexpr uint32_t kMaxErrors = 30;
// The attribute bitmap is 3840 bytes with one bit a handle, so handles 0 to 30719 can be tracked.
// Higher ones are not recorded by SetupCheckEAs and are refused by CheckEA.
constexpr uint32_t kEaHandleBits = 3840 * 8;
constexpr uint32_t kDirEntry = 32;
// A directory holds at most this many entries (FAT's own limit).
constexpr uint32_t kMaxDirEntries = 65536;
constexpr uint8_t ATTR_RO = 0x01, ATTR_HIDDEN = 0x02, ATTR_SYSTEM = 0x04, ATTR_VOLUME = 0x08, ATTR_DIR = 0x10;
// This value has the volume bit set too, so a test for ATTR_VOLUME alone also catches long-name
// pieces. WalkDir therefore compares the whole byte before it treats an entry as a label.
constexpr uint8_t ATTR_LFN = 0x0F;

// Just the 16-bit word at offset 26 is read. The word at offset 20, which FAT32 uses for the high
// half of the cluster number, is taken as the extended-attribute handle here, so this walk fits
// FAT12/16 entries.
uint32_t StartClust(const uint8_t* e) { return get_le16(e, 26); }
uint16_t EaHandle(const uint8_t* e) { return get_le16(e, 20); }

// One bit a cluster: cluster 19 is bit 3 of byte 2. A number past the bitmap reads as unmarked,
// and so does every number while the bitmap is empty.
bool RefTest(const sFATVARS* fv, uint32_t c) {
  return c / 8 < fv->refBitmap.size() && (fv->refBitmap[c / 8] & (1u << (c & 7)));
}
void RefSet(sFATVARS* fv, uint32_t c) {
  if (c / 8 < fv->refBitmap.size()) fv->refBitmap[c / 8] |= static_cast<uint8_t>(1u << (c & 7));
}

// One run of the check or walk.
class Walker {
 public:
  Walker(partition_info_tag* pi, sFATVARS* fv, FAT_STATS* st, uint32_t flags, FAT_WALK_CALLBACK cb)
      : pi_(pi), fv_(fv), st_(st), flags_(flags), cb_(cb) {}

  int Run();

 private:
  // The flag without a callback gives an ordinary check. In callback mode WalkDir leaves out the
  // chain, size and attribute tests and hands each entry to the callback instead.
  bool CallbackMode() const { return (flags_ & FCD_CALLBACK) && cb_; }
  int TrackErr(int code);
  int ShowFatFileErr(const uint8_t* e, int code);
  int ValidateFat();
  int CheckChain(uint32_t start, uint32_t* length);
  int CheckLostClusters();
  int SetupCheckEAs();
  int CheckEA(uint16_t handle);
  int CheckLostEAs();
  int CompareFats();
  int ReadDir(uint32_t cluster, std::vector<uint8_t>* out);
  int WalkDir(const std::string& path, uint32_t cluster, uint32_t parent, uint32_t level);
  int Progress();

  partition_info_tag* pi_;
  sFATVARS* fv_;
  FAT_STATS* st_;
  uint32_t flags_;
  FAT_WALK_CALLBACK cb_;
  uint32_t h_ = 0;
  std::vector<int> errors_;
  // A set bit is a handle the attribute file's table holds and no directory entry has claimed yet.
  std::vector<uint8_t> eaBits_;
  bool eaCheck_ = false;
  PROGRESS* progress_ = nullptr;
  uint32_t total_ = 0;
};

// Returns 0 when the run may go on and the code when it must stop, so callers return any non-zero
// result at once. The thirtieth error stops the run even without FCD_FIRST_ERROR_ENDS. Run later
// fails with the first code stored here, also when no single error stopped it.
int Walker::TrackErr(int code) {
  if (errors_.size() < kMaxErrors) errors_.push_back(code);
  if (flags_ & FCD_FIRST_ERROR_ENDS) return code;
  if (errors_.size() >= kMaxErrors) {
    dprintf("\nToo many errors -- cannot continue");
    return code;
  }
  return 0;
}

// The name fields on disk have no terminating zero, so the precisions in the format bound what is
// printed. The entry must be readable through its attribute byte at offset 11.
int Walker::ShowFatFileErr(const uint8_t* e, int code) {
  dprintf("\nError %u in: '%.8s.%.3s'%s", static_cast<unsigned>(code), reinterpret_cast<const char*>(e),
          reinterpret_cast<const char*>(e + 8), (e[11] & ATTR_DIR) ? " <DIR>" : "");
  return TrackErr(code);
}

// Has to run before WalkDir, because CheckChain follows the entries repaired here and relies on
// the bad clusters being marked already.
int Walker::ValidateFat() {
  bool bad = false;
  for (uint32_t c = 2; c <= fv_->lastClust; ++c) {
    const uint16_t v = fv_->fat[c];
    if (v == 1 || (v > fv_->lastClust && v < FV_BAD)) {
      dprintf("\nFAT entry #%ud is invalid\n", c);
      // Changed in memory, so that a chain through this cluster ends here and the same fault is
      // not reported again as a broken chain.
      fv_->fat[c] = FV_EOC;
      bad = true;
      if (int rc = TrackErr(KSERR_FAT_BAD_ENTRIES)) return rc;
    } else if (v == FV_BAD) {
      // A bad cluster belongs to no file. Marking it makes CheckChain report any chain that runs
      // into it.
      RefSet(fv_, c);
    }
  }
  dprintf(bad ? "Not OK -- errors found!" : "OK!\n");
  return 0;
}

// Marks each cluster of a chain in the shared bitmap and counts it. A start of 0 is an empty file:
// success with length 0. On an error the length and the marks made so far stay, so those clusters
// are not reported as lost later.
int Walker::CheckChain(uint32_t start, uint32_t* length) {
  *length = 0;
  if (start == 0) return 0;
  if (start == 1 || (start > fv_->lastClust && start < FV_EOC)) {
    dprintf("\nStarting cluster is invalid (0x%04x)", start);
    return KSERR_FAT_BAD_DIR_CLUST;
  }
  // Each step marks a new cluster, so the chain ends within lastClust steps.
  for (uint32_t c = start; c < FV_EOC;) {
    if (c < 2 || c > fv_->lastClust) {
      dprintf("\nStarting cluster is invalid (0x%04x)", c);
      return KSERR_FAT_BAD_DIR_CLUST;
    }
    // The marks of all files share one bitmap, so this catches two files meeting as well as a
    // chain that loops back on itself. With 5-6-7 already marked, a second chain 9-6 marks 9,
    // stops at 6 and has length 1.
    if (RefTest(fv_, c)) {
      dprintf("\nFAT chain cross linked at cluster #%ud", c);
      return KSERR_CROSSLINKED_FILES;
    }
    RefSet(fv_, c);
    ++*length;
    c = fv_->fat[c];
    // The cluster just marked is free according to its own entry, so the chain has no proper end.
    if (c == 0) return KSERR_FAT_BAD_DIR_CLUST;
  }
  return 0;
}

// Needs the marks of the complete walk: any allocated cluster still unmarked now is reachable from
// no directory entry.
int Walker::CheckLostClusters() {
  // Cluster numbers start at 2, so a last cluster of 101 means 100 clusters.
  st_->clusters = fv_->lastClust - 1;
  for (uint32_t c = 2; c <= fv_->lastClust; ++c) {
    const uint16_t v = fv_->fat[c];
    if (v == 0) continue;
    if (v == FV_BAD) {
      ++st_->badClusts;
      continue;
    }
    ++st_->usedClusts;
    if (!RefTest(fv_, c)) {
      dprintf("\nFound a lost cluster at entry #%u", c);
      if (int rc = TrackErr(KSERR_FAT_LOST_CLUSTERS)) return rc;
    }
  }
  return 0;
}

// Looks for the attribute file in the fixed root and sets a bit in eaBits_ for each handle in use.
// Without such a file it returns 0 and eaCheck_ stays false, which turns off the later handle
// tests.
int Walker::SetupCheckEAs() {
  const uint32_t rootSects = (fv_->RootEntries() * kDirEntry + 511) / 512;
  std::vector<uint8_t> sect(512);
  for (uint32_t s = 0; s < rootSects; ++s) {
    if (int rc = ksLogRead(h_, fv_->firstRootSect + s, sect.data(), 1)) return rc;
    for (uint32_t i = 0; i < 512; i += kDirEntry) {
      const uint8_t* e = sect.data() + i;
      if (e[0] == 0) return 0;
      if (std::memcmp(e, "EA DATA  SF", 11) != 0) continue;
      st_->eaFileBytes = get_le32(e, 28);
      std::vector<uint8_t> clust(fv_->bytesPerClust);
      uint32_t c = StartClust(e);
      if (c < 2 || c > fv_->lastClust) return KSERR_EA_FILE_INVALID;
      if (int rc = ksLogRead(h_, fv_->ClustSect(c), clust.data(), fv_->SectsPerClust())) return rc;
      if (clust[0] != 'E' || clust[1] != 'D') return KSERR_EA_FILE_INVALID;
      // Bounds the table: with 3 here, the first cluster and two more of the chain are read.
      const uint32_t base0 = get_le16(clust.data(), 32);
      uint32_t handle = 0;
      // A handle is the position of its word in the table, so the counter runs on across clusters
      // and also steps over unused slots, which hold 0xFFFF.
      auto take = [&](const uint8_t* p, uint32_t bytes) {
        for (uint32_t o = 0; o + 1 < bytes; o += 2, ++handle)
          if (get_le16(p, o) != 0xFFFF && handle < kEaHandleBits)
            eaBits_[handle / 8] |= static_cast<uint8_t>(1u << (handle & 7));
      };
      // The header takes the first 512 bytes. A 2048-byte cluster thus yields 768 handles here,
      // while a 512-byte one yields none and the table begins in the next cluster.
      take(clust.data() + 512, fv_->bytesPerClust > 512 ? fv_->bytesPerClust - 512 : 0);
      for (uint32_t k = 1; k < base0 && k <= fv_->lastClust; ++k) {
        c = fv_->Entry(c);
        if (c < 2 || c > fv_->lastClust) break;
        if (int rc = ksLogRead(h_, fv_->ClustSect(c), clust.data(), fv_->SectsPerClust())) return rc;
        take(clust.data(), fv_->bytesPerClust);
      }
      eaCheck_ = true;
      dprintf("\nOS/2 extended attributes detected -- checking EA integrity also...\n");
      return 0;
    }
  }
  return 0;
}

// Claims a handle by clearing its bit. A second entry with the same handle therefore fails like
// one whose handle is not in the table, and the bits left after the walk are the lost ones.
int Walker::CheckEA(uint16_t handle) {
  if (handle >= kEaHandleBits || !(eaBits_[handle / 8] & (1u << (handle & 7)))) return KSERR_EA_INVALID;
  eaBits_[handle / 8] &= static_cast<uint8_t>(~(1u << (handle & 7)));
  return 0;
}

int Walker::CheckLostEAs() {
  for (uint32_t h = 0; h < kEaHandleBits; ++h) {
    if (!(eaBits_[h / 8] & (1u << (h & 7)))) continue;
    dprintf("EA #%d is 'lost'!\n", static_cast<int>(h));
    if (int rc = TrackErr(KSERR_EA_ORPHANED)) return rc;
  }
  return 0;
}

// Compares every further copy with the first, a sector at a time, up to the first difference. A
// difference is logged but is not an error of the run; just a failed read is returned.
int Walker::CompareFats() {
  const uint32_t spf = fv_->SectsPerFat();
  std::vector<uint8_t> first(512), other(512);
  bool differ = false;
  for (uint32_t copy = 1; copy < fv_->NumFats() && !differ; ++copy) {
    for (uint32_t s = 0; s < spf; ++s) {
      if (int rc = ksLogRead(h_, fv_->Reserved() + s, first.data(), 1)) return rc;
      if (int rc = ksLogRead(h_, fv_->Reserved() + copy * spf + s, other.data(), 1)) return rc;
      if (first != other) {
        dprintf("Warning %d: FATs are not identical\r\n", KSERR_FAT_COPIES_DIFFER);
        differ = true;
        break;
      }
    }
  }
  dprintf("OK!\n");
  return 0;
}

// Loads a whole directory into memory; cluster 0 stands for the fixed root area. A link outside
// the valid clusters ends the chain quietly with what was read so far.
int Walker::ReadDir(uint32_t cluster, std::vector<uint8_t>* out) {
  out->clear();
  const uint32_t spc = fv_->SectsPerClust();
  if (cluster == 0) {
    const uint32_t sects = (fv_->RootEntries() * kDirEntry + 511) / 512;
    out->resize(size_t{sects} * 512);
    st_->dirSects += sects;
    return sects ? ksLogRead(h_, fv_->firstRootSect, out->data(), sects) : 0;
  }
  // A chain is followed at most lastClust steps and a directory's size is
  // bounded, so a loop in a chain the check did not see ends here.
  uint32_t c = cluster;
  for (uint32_t steps = 0; c >= 2 && c <= fv_->lastClust && steps <= fv_->lastClust; ++steps) {
    // Tested before a cluster is added, so the buffer stops growing once it has reached 65536
    // entries, or 2 MB.
    if (out->size() / kDirEntry >= kMaxDirEntries) break;
    const size_t at = out->size();
    out->resize(at + size_t{spc} * 512);
    if (int rc = ksLogRead(h_, fv_->ClustSect(c), out->data() + at, spc)) return rc;
    st_->dirSects += spc;
    c = fv_->Entry(c);
  }
  return 0;
}

// The display is updated on every fifth entry counted, which keeps its cost low. A non-zero answer
// from it means the user cancelled.
int Walker::Progress() {
  if (--st_->countdown5 == 0 || --st_->countdown450 == 0) {
    st_->countdown5 = 5;
    st_->countdown450 = 450;
    if (progress_ && progress_->Update(st_->dirs + st_->files + st_->hiddenFiles, total_ ? total_ : 1) != 0)
      return KSERR_CANCELLED;
  }
  return 0;
}

// The separator is added only where the path does not end in one, so the root does not get two.
// Padding blanks are cut and an empty extension gets no dot: "README  TXT" under the root gives
// "\README.TXT".
void AddPath(std::string* path, const uint8_t* name11) {
  if (path->empty() || path->back() != '\\') path->push_back('\\');
  size_t n = 8;
  while (n > 0 && name11[n - 1] == ' ') --n;
  path->append(reinterpret_cast<const char*>(name11), n);
  size_t x = 3;
  while (x > 0 && name11[8 + x - 1] == ' ') --x;
  if (x) {
    path->push_back('.');
    path->append(reinterpret_cast<const char*>(name11 + 8), x);
  }
}

void AddLfnPath(std::string* path, const std::string& name) {
  if (path->empty() || path->back() != '\\') path->push_back('\\');
  path->append(name);
}

// Handles all entries of a directory first and descends into its subdirectories afterwards. The
// root is cluster 0, which is also what ".." holds in a directory directly below it. The level
// limit bounds the recursion on a tree that loops.
int Walker::WalkDir(const std::string& path, uint32_t cluster, uint32_t parent, uint32_t level) {
  if (level >= FAT_WALK_MAX_LEVELS) return KSERR_PATH_INVALID;
  if (flags_ & FCD_LOG_DIRS) dprintf("Path: %s\n", path.c_str());
  std::vector<uint8_t> dir;
  if (int rc = ReadDir(cluster, &dir)) return rc;
  const size_t count = dir.size() / kDirEntry;
  size_t i = 0;
  if (cluster != 0) {
    const uint8_t* d0 = dir.data();
    const bool good = count >= 2 && std::memcmp(d0, ".          ", 11) == 0 && StartClust(d0) == cluster &&
                      std::memcmp(d0 + kDirEntry, "..         ", 11) == 0 && StartClust(d0 + kDirEntry) == parent;
    if (!good) {
      // The directory is taken as empty.
      if (int rc = ShowFatFileErr(count ? d0 : reinterpret_cast<const uint8_t*>(".          \x10"),
                                  KSERR_SUBDIR_CORRUPT))
        return rc;
      return 0;
    }
    i = 2;
  }
  const FAT_WALK_DIR where{cluster, parent, level};
  struct Child {
    size_t index;
    std::string path;
  };
  std::vector<Child> children;
  LFN_GATHER lfn;
  for (; i < count; ++i) {
    uint8_t* e = dir.data() + i * kDirEntry;
    if (e[0] == 0) break;
    // A deleted entry breaks the run of long-name pieces, so the pieces before it must not be
    // joined to a later short entry.
    if (e[0] == 0xE5) {
      lfn.Reset();
      continue;
    }
    if (e[11] & ATTR_VOLUME) {
      if (e[11] == ATTR_LFN) {
        ++st_->lfnEntries;
        lfn.Feed(e);
        continue;
      }
      lfn.Reset();
      if (e[11] & ATTR_DIR) {
        e[0] = 0xE5;  // in memory only: counts as deleted from now on
        if (int rc = TrackErr(KSERR_FAT_VOL_AND_DIR)) return rc;
      }
      continue;
    }
    const bool isDir = e[11] & ATTR_DIR;
    if (flags_ & FCD_LOG_ENTRIES) {
      if (isDir)
        dprintf("  '%.8s.%.3s' <DIR>\n", reinterpret_cast<const char*>(e), reinterpret_cast<const char*>(e + 8));
      else
        dprintf("  '%.8s.%.3s' size: %ld, clust: %u\n", reinterpret_cast<const char*>(e),
                reinterpret_cast<const char*>(e + 8), static_cast<long>(get_le32(e, 28)), StartClust(e));
    }
    // The short entry closes the name: Valid can be true only after this call has compared the
    // checksum.
    lfn.Feed(e);
    const bool longName = lfn.Valid();
    if (longName) {
      ++st_->longNames;
      fv_->lfnSeen = 1;
    }
    std::string full = path;
    if (longName)
      AddLfnPath(&full, lfn.Name());
    else
      AddPath(&full, e);
    lfn.Reset();
    // The walk refuses what does not fit its path buffer rather than cut it.
    if (full.size() > FAT_WALK_MAX_PATH) return KSERR_PATH_INVALID;
    if (CallbackMode()) {
      if (int rc = cb_(h_, fv_, full.c_str(), e, &where)) return rc;
    }
    const uint16_t ea = EaHandle(e);
    if (isDir) {
      ++st_->dirs;
      // Hidden directories are counted in both totals, whereas a hidden file is counted in
      // hiddenFiles alone.
      if (e[11] & ATTR_HIDDEN) ++st_->hiddenDirs;
      if (int rc = Progress()) return rc;
      if (!CallbackMode()) {
        if (ea) {
          ++st_->dirsWithEas;
          if (eaCheck_)
            if (int rc = CheckEA(ea))
              if (int t = TrackErr(rc)) return t;
        }
        uint32_t len = 0;
        if (int rc = CheckChain(StartClust(e), &len)) {
          if (int t = ShowFatFileErr(e, rc)) return t;
        }
        st_->dirClusts += len;
      }
      children.push_back({i, full});
    } else {
      if (e[11] & ATTR_HIDDEN)
        ++st_->hiddenFiles;
      else
        ++st_->files;
      if (int rc = Progress()) return rc;
      if (!CallbackMode()) {
        if (ea) {
          ++st_->filesWithEas;
          if (eaCheck_)
            if (int rc = CheckEA(ea))
              if (int t = TrackErr(rc)) return t;
        }
        uint32_t len = 0;
        const uint32_t size = get_le32(e, 28);
        // The chain must have exactly the clusters the size needs, rounded up: 5000 bytes in
        // 2048-byte clusters need 3, and an empty file needs 0. The sum is done in 64 bits because
        // a size near 4 GB would overflow 32.
        if (int rc = CheckChain(StartClust(e), &len)) {
          if (int t = ShowFatFileErr(e, rc)) return t;
        } else if (uint64_t{len} != (uint64_t{size} + fv_->bytesPerClust - 1) / fv_->bytesPerClust) {
          if (int t = ShowFatFileErr(e, KSERR_FAT_SIZE_MISMATCH)) return t;
        }
        st_->fileClusts += len;
        st_->fileBytes += size;
        st_->fileSects += static_cast<uint32_t>((uint64_t{size} + 511) / 512);
      }
    }
  }
  // The entries are still in this call's buffer, so the start cluster is read from there again by
  // index.
  for (const Child& c : children) {
    const uint8_t* e = dir.data() + c.index * kDirEntry;
    const uint32_t sub = StartClust(e);
    if (sub < 2 || sub > fv_->lastClust) continue;  // the chain error was counted
    if (int rc = WalkDir(c.path, sub, cluster, level + 1)) return rc;
  }
  return 0;
}

// Loads the FAT if needed, compares its copies, validates the entries, walks the tree, then looks
// for what the walk left unclaimed. The order matters, as each later step reads marks set by an
// earlier one. With FCD_WALK_ONLY the FAT comparison, validation and lost-cluster search are left
// out.
int Walker::Run() {
  PROGRESS progress;
  progress_ = &progress;
  progress.SetText(KSTXT_CHECKING_INTEGRITY);
  if (flags_ & FCD_CHECK_EAS) progress.SetRange(0, 80);
  progress.Update(0, 0);
  if (flags_ & FCD_HAVE_FAT) flags_ |= FCD_KEEP_FAT;
  const bool walkOnly = flags_ & FCD_WALK_ONLY;
  if (!walkOnly) dprintf("\nVerifying boot sector...");
  // The FAT is also loaded when the caller set the flag but the variables hold none.
  if (!(flags_ & FCD_HAVE_FAT) || !fv_->HasFat()) {
    if (int rc = InitFatVarsAndFat(pi_, fv_)) return rc;
  }
  *st_ = FAT_STATS{};
  st_->countdown5 = 5;
  st_->countdown450 = 450;
  st_->bytesPerSect = fv_->BytesPerSect();
  st_->bytesPerClust = fv_->bytesPerClust;
  st_->sectsPerClust = fv_->SectsPerClust();
  total_ = pi_->ulFiles;
  if (int rc = ksLogOpen(pi_, &h_)) return rc;
  // Closes the handle on every return from here on.
  struct Closer {
    uint32_t h;
    ~Closer() { ksLogClose(h); }
  } closer{h_};
  if (!walkOnly) {
    dprintf("\nComparing FATs for drive...");
    if (int rc = CompareFats()) return rc;
    // 8192 bytes give 65536 bits, one for each 16-bit cluster number. They start cleared, since
    // marks from an earlier run would show up as cross links.
    fv_->refBitmap.assign(8192, 0);
    RefSet(fv_, 0);
    RefSet(fv_, 1);
    dprintf("\nValidating all FAT entries...");
    if (int rc = ValidateFat()) return rc;
  }
  if (!CallbackMode() && (flags_ & FCD_CHECK_EAS)) {
    eaBits_.assign(3840, 0);
    fv_->eaBitmap = eaBits_.data();
    if (int rc = SetupCheckEAs()) return rc;
  }
  if (!walkOnly) dprintf("\nChecking integrity of directory structure...");
  int rc = WalkDir("\\", 0, 0, 0);
  // The bitmap belongs to this Walker and goes away with it, so the pointer is taken back before
  // the walk's result is looked at.
  fv_->eaBitmap = nullptr;
  if (rc != 0) return rc;
  dprintf("OK!\n");
  if (eaCheck_ && !CallbackMode())
    if (int t = CheckLostEAs()) return t;
  if (!walkOnly)
    if (int t = CheckLostClusters()) return t;
  // The errors that did not end the run still fail it.
  if (!errors_.empty()) return errors_.front();
  progress.Done();
  return 0;
}

}  // namespace

// Rotates the sum right by one bit and adds the next byte, modulo 256, over the blank-padded name.
// For "AB" the sum is 0x41 and then 0x80 + 0x20 + 0x42 = 0xE2.
uint8_t LfnChksum(const uint8_t* name11) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

// Pieces come highest number first, and the short entry comes last. State 1 is gathering, 2 a
// complete name, 0 none. A name of 20 characters arrives as 0x42 and then 0x01: the length starts
// at 26 and becomes 13 + 7 = 20 at the terminator in the first piece.
void LFN_GATHER::Feed(const uint8_t* e) {
  // Byte offsets of the 13 characters in a piece. The gaps are the attribute, type and checksum
  // bytes and the cluster word.
  static constexpr size_t kUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  if (e[11] != ATTR_LFN) {
    // The short entry: the name is complete when every piece came and the
    // checksum names this entry.
    if (state_ == 1 && expected_ == 1 && LfnChksum(e) == checksum_ && length_ > 0 && length_ <= FAT_LFN_MAX) {
      // Converted to the DOS code page, which the short names in the path already use.
      char dos[sizeof buf_] = {};
      buf_[length_] = '\0';
      cpcvt(CP_DOS, dos, CP_WIN, buf_, sizeof dos);
      dos[sizeof dos - 1] = '\0';
      name_ = dos;
      state_ = name_.empty() ? 0 : 2;
    } else {
      state_ = 0;
    }
    return;
  }
  const uint32_t ord = e[0] & 0x3F;
  const bool first = e[0] & 0x40;
  if (first) {
    checksum_ = e[13];
    std::memset(buf_, 0, sizeof buf_);
    // One above the number, so that the order test below accepts this first piece too.
    expected_ = ord + 1;
    length_ = ord * 13;
    state_ = 1;
  } else if (state_ != 1) {
    return;
  }
  // Each piece must be numbered one below the last and carry the same checksum. A gap, repeat or
  // foreign piece drops the whole name, and the walk then uses the short one.
  if (ord != expected_ - 1 || ord < 1 || ord > 20 || e[12] != 0 || e[13] != checksum_) {
    state_ = 0;
    return;
  }
  expected_ = ord;
  for (size_t k = 0; k < 13; ++k) {
    const uint16_t u = get_le16(e, kUnits[k]);
    if (u == 0) {
      // Just the piece with the highest number may be partly filled, so a terminator in any other
      // one makes the name invalid.
      if (!first) {
        state_ = 0;
        return;
      }
      length_ = static_cast<uint32_t>((ord - 1) * 13 + k);
      break;
    }
    // The buffer holds one byte a character, so a name with a wider character is given up.
    if (u >= 256) {
      state_ = 0;
      return;
    }
    buf_[(ord - 1) * 13 + k] = static_cast<char>(u);
  }
}

// Runs one check or walk and records its outcome in the partition record. Any failure but a cancel
// flags the partition as unreadable, since a cancel says nothing about the disk.
int FatCheckDisk(partition_info_tag* pi, sFATVARS* fv, FAT_STATS* stats, uint32_t flags, FAT_WALK_CALLBACK callback) {
  if (!pi || !fv || !stats) return KSERR_BAD_ARGUMENT;
  Walker w(pi, fv, stats, flags, callback);
  const int rc = w.Run();
  if (rc == 0) {
    // This count becomes the progress total of a later run; when both counters are 0 the old value
    // stays.
    if (stats->dirs + stats->files) pi->ulFiles = stats->dirs + stats->files;
  } else if (rc != KSERR_CANCELLED) {
    pi->ulFlags |= PI_UNREADABLE;
  }
  // A FAT the caller brought stays loaded even after a failure. One loaded here survives only a
  // successful run with FCD_KEEP_FAT.
  const bool keep = (flags & FCD_HAVE_FAT) || (rc == 0 && (flags & FCD_KEEP_FAT));
  if (!keep) ksReleaseFatVars(fv);
  return rc;
}

void FatShowStats(int code, const FAT_STATS* stats) {
  if (code != 0 && stats)
    dprintf("\nError #%lu (%lu sects)\n", static_cast<unsigned long>(static_cast<uint32_t>(code)),
            static_cast<unsigned long>(stats->fileSects));
}
