// The directory walk and directory table of a FAT volume, its label, and
// vacating a range of clusters.
#include "engine/fs/fat/fatdir.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>
#include <vector>

#include "engine/core/files/cpcvt.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/kslib.h"
#include "engine/fs/fat/fatexec.h"

namespace {

// A partial entry at the end of the buffer is not counted; with the usual 32-byte entries, a
// 512-byte sector holds 16.
constexpr uint32_t kEntriesPer(uint32_t bytes) { return bytes / FAT_DIRENTRY_SIZE; }

// Packs the date as FAT stores it: years since 1980 from bit 9, month from bit 5, day in the low
// five bits. 15 March 2024 gives 44 << 9 | 3 << 5 | 15 = 0x586F. A clock set before 1980 yields
// year 0, and the mask keeps a year past 2107 from running out of its seven bits.
uint16_t NowDate() {
  KS_DATE d{};
  ksDateGet(&d);
  const uint32_t y = d.usYear >= 1980 ? d.usYear - 1980u : 0u;
  return static_cast<uint16_t>(((y & 0x7F) << 9) | ((d.ucMonth & 0x0F) << 5) | (d.ucDay & 0x1F));
}
// Seconds are halved to fit five bits, so an odd second is lost: 13:45:31 becomes 13 << 11 | 45 <<
// 5 | 15 = 0x6DAF.
uint16_t NowTime() {
  KS_TIME t{};
  ksTimeGet(&t);
  return static_cast<uint16_t>(((t.ucHour & 0x1F) << 11) | ((t.ucMinute & 0x3F) << 5) | ((t.ucSecond / 2) & 0x1F));
}

// The 11-byte name of a path component (upper case, blank padded).
void ComponentName(const char* s, size_t len, uint8_t* out) {
  std::memset(out, ' ', 11);
  // The dot entries are stored on disk with their dots, so they are copied as they stand; the loop
  // below would take each dot for the start of the extension.
  if ((len == 1 && s[0] == '.') || (len == 2 && s[0] == '.' && s[1] == '.')) {
    std::memcpy(out, s, len);
    return;
  }
  size_t j = 0;
  for (size_t i = 0; i < len && j < 11; ++i) {
    const char c = s[i];
    // A dot isn't stored but moves the output to the extension at byte 8, over the blanks already
    // there: "stacvol.dsk" becomes "STACVOL DSK".
    if (c == '.') {
      j = 8;
      continue;
    }
    out[j++] = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
}

// Folds the case of the disk's bytes alone, so the name passed in must already be upper case, as
// ComponentName leaves it.
bool NameEquals(const uint8_t* e, const uint8_t* name) {
  for (int i = 0; i < 11; ++i) {
    uint8_t a = e[i];
    if (a >= 'a' && a <= 'z') a = static_cast<uint8_t>(a - 'a' + 'A');
    if (a != name[i]) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Directory entries.

bool FatIsLiveEntry(const uint8_t* e) {
  // The mask drops the two top attribute bits, so a long-name entry is recognised whatever they
  // hold. Labels and the dot entries do count as live here; callers that don't want them must test
  // for them.
  return e[0] != FAT_DE_END && e[0] != FAT_DE_DELETED && (e[FAT_DE_ATTR] & 0x3F) != FAT_ATTR_LFN;
}
bool FatIsSubdirEntry(const uint8_t* e) {
  // Leaving out names that begin with a dot keeps a walk from going back into the directory itself
  // or its parent.
  return FatIsLiveEntry(e) && (e[FAT_DE_ATTR] & FAT_ATTR_DIR) && e[0] != '.';
}
bool FatIsFileEntry(const uint8_t* e) {
  return FatIsLiveEntry(e) && !(e[FAT_DE_ATTR] & (FAT_ATTR_DIR | FAT_ATTR_VOLUME));
}
bool FatIsLabelEntry(const uint8_t* e) {
  // Long-name entries carry the volume bit too, but FatIsLiveEntry has already turned them away.
  return FatIsLiveEntry(e) && (e[FAT_DE_ATTR] & (FAT_ATTR_VOLUME | FAT_ATTR_DIR)) == FAT_ATTR_VOLUME;
}

uint32_t FatEntryStartClust(const FAT_VARS* v, const uint8_t* e) {
  if (e[FAT_DE_ATTR] & FAT_ATTR_VOLUME) return 0;
  uint32_t c = get_le16(e, FAT_DE_CLUST);
  // The high half counts on FAT32 alone: high 1 and low 0x2345 make cluster 0x12345. On the other
  // types, or without v, those two bytes are ignored.
  if (v && v->fatType == FAT_TYPE_FAT32) c |= static_cast<uint32_t>(get_le16(e, FAT_DE_CLUST_HI)) << 16;
  return c;
}
// The counterpart of FatEntryStartClust: a volume entry is left untouched, and the high half is
// written on FAT32 alone, so the other types keep whatever those bytes hold.
void FatSetEntryStartClust(const FAT_VARS* v, uint8_t* e, uint32_t clust) {
  if (e[FAT_DE_ATTR] & FAT_ATTR_VOLUME) return;
  put_le16(e, FAT_DE_CLUST, clust & 0xFFFF);
  if (v && v->fatType == FAT_TYPE_FAT32) put_le16(e, FAT_DE_CLUST_HI, clust >> 16);
}

// ---------------------------------------------------------------------------
// The directory table.

FAT_DIR_TABLE::~FAT_DIR_TABLE() { UnInit(); }

// The table keeps a plain pointer and does not own the volume. AddDirContents reads the FAT type
// through it, so the volume must outlive the table's filling.
int FAT_DIR_TABLE::Init(FAT_VOLUME* vol) {
  volume = vol;
  return 0;
}

// Each row's arrays must go before the rows that point to them. The table ends up empty with a
// null pointer, so the destructor may run this again after an explicit call.
int FAT_DIR_TABLE::UnInit() {
  for (uint32_t i = 0; i < count; ++i) {
    delete[] entries[i].startClusts;
    delete[] entries[i].sizes;
    delete[] entries[i].moveData;
  }
  delete[] entries;
  entries = nullptr;
  capacity = count = 0;
  return 0;
}

// The pointer returned leads into the entries array and goes stale when AddDirClust grows it, so
// look the row up again after adding.
FAT_DIR_TABLE_ENTRY* FAT_DIR_TABLE::Find(uint32_t dirClust) {
  // Entries are added in walk order, so the one asked for is usually last.
  for (uint32_t i = count; i-- > 0;)
    if (entries[i].dirClust == dirClust) return &entries[i];
  return nullptr;
}

int FAT_DIR_TABLE::AddDirClust(uint32_t dirClust) {
  if (count && entries[count - 1].dirClust == dirClust) return 0;
  if (Find(dirClust)) return 0;
  if (count == capacity) {
    // The sum is taken in 64 bits so that it can't wrap before the limit is tested.
    const uint64_t cap = uint64_t{capacity} + kGrowBy;
    if (cap > 0x10000000u) return KSERR_NO_MEMORY;
    auto* grown = new (std::nothrow) FAT_DIR_TABLE_ENTRY[cap];
    if (!grown) return KSERR_NO_MEMORY;
    // The array pointers move along with the rows, so the old block is released without freeing
    // what its rows pointed to.
    for (uint32_t i = 0; i < count; ++i) grown[i] = entries[i];
    delete[] entries;
    entries = grown;
    capacity = static_cast<uint32_t>(cap);
  }
  entries[count] = FAT_DIR_TABLE_ENTRY{};
  entries[count].dirClust = dirClust;
  ++count;
  return 0;
}

// Merges the start clusters found in one buffer into the row of dirClust. BuildDirTable calls this
// for each sector, so a row gathers the sectors of one directory cluster over several calls, and
// repeated clusters are dropped.
int FAT_DIR_TABLE::AddDirContents(uint32_t dirClust, const uint8_t* buf, uint32_t bytes) {
  int rc = AddDirClust(dirClust);
  if (rc != 0) return rc;
  const FAT_VARS* v = volume ? volume->fatVars : nullptr;
  std::vector<uint32_t> starts, sizes;
  for (uint32_t i = 0; i < kEntriesPer(bytes); ++i) {
    const uint8_t* e = buf + i * FAT_DIRENTRY_SIZE;
    if (e[0] == FAT_DE_END) break;
    // The dot entries are not skipped here, so a directory's own start cluster gets recorded
    // through its "." entry; a start of 0 is left out below.
    if (e[0] == FAT_DE_DELETED || (e[FAT_DE_ATTR] & 0x3F) == FAT_ATTR_LFN) continue;
    const uint32_t s = FatEntryStartClust(v, e);
    if (s == 0) continue;
    starts.push_back(s);
    sizes.push_back((e[FAT_DE_ATTR] & FAT_ATTR_DIR) ? 0 : get_le32(e, FAT_DE_SIZE));
  }
  // Can't be null, since AddDirClust has just found or made the row. Until the first contents
  // arrive, its file count is zero and both vectors start empty.
  FAT_DIR_TABLE_ENTRY* t = Find(dirClust);
  std::vector<uint32_t> allStarts(t->startClusts, t->startClusts + t->fileCount);
  std::vector<uint32_t> allSizes(t->sizes, t->sizes + t->fileCount);
  std::unordered_set<uint32_t> seen(allStarts.begin(), allStarts.end());
  for (size_t i = 0; i < starts.size(); ++i) {
    // The first entry to name a cluster wins, and the size of a later one is dropped with it:
    // starts 5, 9, 5 with sizes 100, 0, 300 leave 5 with 100 and 9 with 0.
    if (!seen.insert(starts[i]).second) continue;
    allStarts.push_back(starts[i]);
    allSizes.push_back(sizes[i]);
  }
  if (allStarts.size() == t->fileCount) return 0;
  // Both arrays are allocated before the row is touched, so running out of memory leaves its old
  // contents in place.
  auto* ns = new (std::nothrow) uint32_t[allStarts.size()];
  auto* nz = new (std::nothrow) uint32_t[allStarts.size()];
  if (!ns || !nz) {
    delete[] ns;
    delete[] nz;
    return KSERR_NO_MEMORY;
  }
  std::copy(allStarts.begin(), allStarts.end(), ns);
  std::copy(allSizes.begin(), allSizes.end(), nz);
  delete[] t->startClusts;
  delete[] t->sizes;
  t->startClusts = ns;
  t->sizes = nz;
  t->fileCount = static_cast<uint32_t>(allStarts.size());
  return 0;
}

// ---------------------------------------------------------------------------
// Walks.

int FatForEachDirSect(FAT_VOLUME* vol, uint32_t dirClust,
                      const std::function<int(uint32_t clust, uint32_t sect, uint8_t* buf)>& fn) {
  if (!vol || !vol->fatVars) return KSERR_FAT_NOT_LOADED;
  const FAT_VARS* v = vol->fatVars;
  // One sector buffer serves the whole walk, so the callback must copy what it wants to keep.
  // Changes it makes to the buffer are not written to disk here.
  std::vector<uint8_t> buf(v->bytesPerSect);
  auto visit = [&](uint32_t clust, uint32_t sect) {
    int rc = ksFatRead(vol->handle, sect, buf.data(), 1);
    if (rc != 0) return rc;
    return fn(clust, sect, buf.data());
  };
  // On FAT12 and FAT16 the root is a fixed run of sectors outside the clusters; it is reported to
  // the callback as cluster 0. On FAT32 the same 0 stands for the chain that begins at rootClust.
  if (dirClust == 0 && v->fatType != FAT_TYPE_FAT32) {
    const uint32_t first = v->FirstRootSect();
    for (uint32_t i = 0; i < v->GetRootSects(); ++i) {
      const int rc = visit(0, first + i);
      // FAT_SCAN_STOP is the callback's way to finish early with success; any other nonzero value
      // ends the walk and goes to the caller as its status.
      if (rc == FAT_SCAN_STOP) return 0;
      if (rc != 0) return rc;
    }
    return 0;
  }
  uint32_t c = dirClust == 0 ? v->rootClust : dirClust;
  uint32_t walked = 0;
  while (v->IsClust(c)) {
    // A chain without repeats has at most clustCount clusters, so one step more proves a cycle. By
    // then the callback may have seen some clusters more than once.
    if (++walked > v->clustCount) return KSERR_FAT_BAD_ENTRIES;  // a cycle
    const uint32_t first = v->ClustToSect(c);
    for (uint32_t i = 0; i < v->sectsPerClust; ++i) {
      const int rc = visit(c, first + i);
      if (rc == FAT_SCAN_STOP) return 0;
      if (rc != 0) return rc;
    }
    c = v->GetEntry(c);  // an end mark, 0, 1, bad or a number off the volume ends it
  }
  return 0;
}

// Walks the tree from the root with its own stack instead of recursion. Within a directory,
// onDirClust comes when a new cluster begins, onSector before the entries of that sector, then
// onEntry for each live entry but the dot ones, labels included. A nonzero result from a hook ends
// the walk, apart from FAT_WALK_SKIP from onEntry.
int FatWalkDirs(FAT_VOLUME* vol, const FatDirWalkHooks& hooks) {
  if (!vol || !vol->fatVars) return KSERR_FAT_NOT_LOADED;
  const FAT_VARS* v = vol->fatVars;
  const uint32_t bps = v->bytesPerSect;
  // Every directory is walked once: a second meeting is a loop.
  std::vector<bool> seen(uint64_t{v->clustCount} + 2, false);
  // The walk starts the root as 0, so its real cluster is marked beforehand; otherwise a
  // subdirectory entry pointing back at the root would not be noticed.
  if (v->fatType == FAT_TYPE_FAT32 && v->IsClust(v->rootClust)) seen[v->rootClust] = true;
  struct Pending {
    uint32_t clust;
    uint32_t depth;
  };
  std::vector<Pending> stack{{0, 0}};
  while (!stack.empty()) {
    const Pending dir = stack.back();
    stack.pop_back();
    std::vector<uint32_t> subdirs;
    bool ended = false;
    uint32_t lastClust = 0;
    int rc = FatForEachDirSect(vol, dir.clust, [&](uint32_t clust, uint32_t, uint8_t* sect) -> int {
      // Cluster 0 is the fixed root, which occupies no cluster, so onDirClust isn't called for it.
      // lastClust makes the call happen once for a cluster rather than for each of its sectors.
      if (clust != 0 && clust != lastClust) {
        lastClust = clust;
        if (hooks.onDirClust) {
          const int r = hooks.onDirClust(clust);
          if (r != 0) return r;
        }
      }
      if (hooks.onSector) {
        const int r = hooks.onSector(clust, sect, bps);
        if (r != 0) return r;
      }
      for (uint32_t i = 0; i < kEntriesPer(bps); ++i) {
        const uint8_t* e = sect + i * FAT_DIRENTRY_SIZE;
        if (e[0] == FAT_DE_END) {
          ended = true;
          break;
        }
        if (!FatIsLiveEntry(e) || e[0] == '.') continue;
        if (hooks.onEntry) {
          const int r = hooks.onEntry(e);
          // Skipping also leaves the entry's directory unwalked and unmarked, so a hook can refuse
          // a directory without failing the whole walk.
          if (r == FAT_WALK_SKIP) continue;
          if (r != 0) return r;
        }
        if (!FatIsSubdirEntry(e)) continue;
        const uint32_t s = FatEntryStartClust(v, e);
        if (!v->IsClust(s)) continue;  // nothing to walk
        // Clusters are marked when found, not when walked, so two entries of the same directory
        // naming one start cluster are caught as well.
        if (seen[s]) return KSERR_FAT_BAD_ENTRIES;
        seen[s] = true;
        subdirs.push_back(s);
      }
      return ended ? FAT_SCAN_STOP : 0;
    });
    if (rc != 0) return rc;
    // The clusters of the directory behind its end mark belong to it too.
    if (ended && lastClust != 0 && hooks.onDirClust) {
      // The sector scan stopped at the end mark, so the rest of the chain is followed through the
      // FAT alone, without reading sectors. If no end mark was met, the scan has already covered
      // the chain.
      uint32_t c = v->GetEntry(lastClust);
      for (uint32_t n = 0; v->IsClust(c); c = v->GetEntry(c)) {
        if (++n > v->clustCount) return KSERR_FAT_BAD_ENTRIES;
        rc = hooks.onDirClust(c);
        if (rc != 0) return rc;
      }
    }
    if (!subdirs.empty() && dir.depth + 1 > FAT_MAX_DIR_DEPTH) return KSERR_FAT_BAD_ENTRIES;
    // Pushed in reverse so that the first subdirectory is popped first: with 5 and 9 found, the
    // whole tree under 5 is walked before 9.
    for (size_t i = subdirs.size(); i-- > 0;) stack.push_back({subdirs[i], dir.depth + 1});
  }
  return 0;
}

// Resolves the path from the root, one component at a time. The entry buffer also takes each
// directory on the way, so its contents mean something to the caller only when 0 is returned. A
// path naming just the root ends as not found, because the root has no entry.
int FatFindPath(FAT_VOLUME* vol, const char* path, uint8_t* entry) {
  if (!vol || !vol->fatVars || !path || !entry) return KSERR_BAD_ARGUMENT;
  const FAT_VARS* v = vol->fatVars;
  if (const char* colon = std::strchr(path, ':')) path = colon + 1;
  while (*path == '\\') ++path;
  uint32_t dir = 0;
  const char* p = path;
  // Each component needs at least one character: the path length bounds the depth.
  while (*p) {
    const char* end = std::strchr(p, '\\');
    const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
    // A trailing backslash still counts as the end, so "DOS\" finds the entry DOS itself.
    const bool last = !end || end[1] == '\0';
    uint8_t name[11];
    ComponentName(p, len, name);
    bool found = false;
    int rc = FatForEachDirSect(vol, dir, [&](uint32_t, uint32_t, uint8_t* sect) -> int {
      for (uint32_t i = 0; i < kEntriesPer(v->bytesPerSect); ++i) {
        const uint8_t* e = sect + i * FAT_DIRENTRY_SIZE;
        if (e[0] == FAT_DE_END) return FAT_SCAN_STOP;
        if (!FatIsLiveEntry(e) || FatIsLabelEntry(e) || !NameEquals(e, name)) continue;
        // A file can't be a middle component, so it is passed over and the search for a directory
        // of that name goes on.
        if (!last && !(e[FAT_DE_ATTR] & FAT_ATTR_DIR)) continue;
        std::memcpy(entry, e, FAT_DIRENTRY_SIZE);
        found = true;
        return FAT_SCAN_STOP;
      }
      return 0;
    });
    if (rc != 0) return rc;
    if (!found) return KSERR_FAT_FILE_NOT_FOUND;
    if (last) return 0;
    dir = FatEntryStartClust(v, entry);
    // A start of 0 means the root, as in the ".." entry of a first-level directory, so the search
    // continues there instead of failing.
    if (dir != 0 && !v->IsClust(dir)) return KSERR_FAT_FILE_NOT_FOUND;
    p = end + 1;
  }
  return KSERR_FAT_FILE_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// The volume's directory table.

int FAT_VOLUME::BuildDirTable() {
  if (!fatVars) return KSERR_FAT_NOT_LOADED;
  std::unique_ptr<FAT_DIR_TABLE> table(new FAT_DIR_TABLE);
  if (!table) return KSERR_NO_MEMORY;
  // Must come before the walk: without the volume, AddDirContents would drop the high half of
  // FAT32 start clusters.
  table->Init(this);
  FatDirWalkHooks hooks;
  // The row key is the cluster that holds the sector, not the directory's first one, so a
  // directory of three clusters gets three rows. The fixed root is filed under 0.
  hooks.onSector = [&](uint32_t clust, const uint8_t* sect, uint32_t bytes) {
    return table->AddDirContents(clust, sect, bytes);
  };
  const int rc = FatWalkDirs(this, hooks);
  delete dirTable;
  dirTable = table.release();  // keeps what was added, also after a failure
  return rc;
}

// ---------------------------------------------------------------------------
// Labels.

int FAT_VOLUME::GetVolLabel(char* label, uint32_t size) {
  // Eleven label bytes and the closing null.
  if (!label || size < 12) return KSERR_BAD_ARGUMENT;
  label[0] = '\0';
  if (!fatVars) return KSERR_FAT_NOT_LOADED;
  const FAT_VARS* v = fatVars;
  bool found = false;
  // FAT32: the root's first cluster only, as other systems look.
  int rc = FatForEachDirSect(this, 0, [&](uint32_t clust, uint32_t, uint8_t* sect) -> int {
    if (v->fatType == FAT_TYPE_FAT32 && clust != v->rootClust) return FAT_SCAN_STOP;
    for (uint32_t i = 0; i < kEntriesPer(v->bytesPerSect); ++i) {
      const uint8_t* e = sect + i * FAT_DIRENTRY_SIZE;
      if (e[0] == FAT_DE_END) return FAT_SCAN_STOP;
      if (!FatIsLabelEntry(e)) continue;
      std::memcpy(label, e, 11);
      if (static_cast<uint8_t>(label[0]) == 0x05) label[0] = static_cast<char>(0xE5);
      found = true;
      return FAT_SCAN_STOP;
    }
    return 0;
  });
  if (rc != 0) return rc;
  // Without a label entry the boot sector's field is returned as it stands, so a "NO NAME" there
  // comes back as text. Padding blanks are kept in either case.
  if (!found) {
    std::vector<uint8_t> boot(v->bytesPerSect);
    rc = ksFatRead(handle, 0, boot.data(), 1);
    if (rc != 0) return rc;
    std::memcpy(label, boot.data() + (v->fatType == FAT_TYPE_FAT32 ? FAT32_BS_LABEL : FAT_BS_LABEL), 11);
  }
  label[11] = '\0';
  return 0;
}

int FAT_VOLUME::SetVolLabel(const char* label) {
  dprintf("\nFAT_VOLUME::SetVolLabel ...");
  auto done = [](int rc) {
    dprintf("\nFAT_VOLUME::SetVolLabel complete (ksRet == %lu)", static_cast<unsigned long>(rc));
    return rc;
  };
  if (!fatVars || !partition) return done(KSERR_FAT_NOT_LOADED);
  FAT_VARS* v = fatVars;
  const bool fat32 = v->fatType == FAT_TYPE_FAT32;

  // The label's 11 bytes; characters no FAT label may hold are refused before
  // anything is written.
  uint8_t name[11];
  std::memset(name, ' ', 11);
  size_t len = 0;
  // Characters past the eleventh are ignored, not refused. "data disk" is stored as "DATA DISK"
  // and two blanks, with len 9.
  for (size_t i = 0; label && label[i] && len < 11; ++i) {
    uint8_t ch = static_cast<uint8_t>(label[i]);
    if (ch < 0x20 || ch == 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", ch)) return done(KSERR_BAD_ARGUMENT);
    if (ch >= 'a' && ch <= 'z') ch = static_cast<uint8_t>(ch - 'a' + 'A');
    name[len++] = ch;
  }
  while (len > 0 && name[len - 1] == ' ') --len;
  // A null, empty or all-blank label asks for the label's removal.
  const bool remove = len == 0;
  if (!remove && name[0] == FAT_DE_DELETED) name[0] = 0x05;  // 0xE5 would read as deleted

  // Read before the root is changed, so an unreadable boot sector ends the call with nothing
  // written. The sector itself is written after the directory work.
  std::vector<uint8_t> boot(v->bytesPerSect);
  int rc = ksFatRead(handle, 0, boot.data(), 1);
  if (rc != 0) return done(rc);
  uint8_t* field = boot.data() + (fat32 ? FAT32_BS_LABEL : FAT_BS_LABEL);
  std::memset(field, ' ', 11);

  // The label entries (by attribute: the text on disk may be anything) and
  // the first free slot of the root.
  struct Slot {
    uint32_t sect;
    uint32_t index;
  };
  std::vector<Slot> labels;
  bool haveFree = false;
  Slot freeSlot{0, 0};
  uint32_t lastRootClust = 0;
  rc = FatForEachDirSect(this, 0, [&](uint32_t clust, uint32_t sectNo, uint8_t* sect) -> int {
    // If the scan finds no free slot, this ends as the last cluster of the root's chain, the one a
    // new cluster must be linked to.
    lastRootClust = clust;
    for (uint32_t i = 0; i < kEntriesPer(v->bytesPerSect); ++i) {
      const uint8_t* e = sect + i * FAT_DIRENTRY_SIZE;
      if (e[0] == FAT_DE_END || e[0] == FAT_DE_DELETED) {
        // The first free slot is kept, but the scan goes on to the end mark so that each label
        // entry before it is collected.
        if (!haveFree) {
          haveFree = true;
          freeSlot = {sectNo, i};
        }
        if (e[0] == FAT_DE_END) return FAT_SCAN_STOP;
        continue;
      }
      if (FatIsLabelEntry(e)) labels.push_back({sectNo, i});
    }
    return 0;
  });
  if (rc != 0) return done(rc);

  std::vector<uint8_t> buf(v->bytesPerSect);
  // Reads the sector afresh each time, because two slots may lie in one sector and the second
  // change must not undo the first.
  auto rewrite = [&](const Slot& s, const std::function<void(uint8_t*)>& change) {
    int r = ksFatRead(handle, s.sect, buf.data(), 1);
    if (r != 0) return r;
    change(buf.data() + s.index * FAT_DIRENTRY_SIZE);
    return ksFatWrite(handle, s.sect, buf.data(), 1);
  };
  const uint16_t date = NowDate();
  const uint16_t time = NowTime();
  auto fill = [&](uint8_t* e) {
    std::memset(e, 0, FAT_DIRENTRY_SIZE);
    std::memcpy(e, name, 11);
    e[FAT_DE_ATTR] = FAT_ATTR_VOLUME;
    put_le16(e, FAT_DE_TIME, time);
    put_le16(e, FAT_DE_DATE, date);
  };

  size_t firstToDelete = 0;
  if (!remove) {
    if (!labels.empty()) {
      rc = rewrite(labels[0], fill);
      firstToDelete = 1;
    } else if (haveFree) {
      rc = rewrite(freeSlot, fill);
    } else if (fat32 && v->fatTable && v->IsClust(lastRootClust)) {
      // A full FAT32 root grows by one zeroed cluster.
      rc = v->LinkNewClust(lastRootClust);
      const uint32_t added = rc == 0 ? v->GetEntry(lastRootClust) : 0;
      if (rc == 0 && !v->IsClust(added)) rc = KSERR_FAT_BAD_ENTRIES;
      if (rc == 0) {
        // The zeros behind the new label read as the end mark. The cluster is written before
        // WriteFat is called, and a failed write keeps that call from happening.
        std::vector<uint8_t> zero(uint64_t{v->bytesPerSect} * v->sectsPerClust, 0);
        fill(zero.data());
        rc = ksFatWrite(handle, v->ClustToSect(added), zero.data(), v->sectsPerClust);
      }
      if (rc == 0) rc = WriteFat(0);
    } else {
      rc = fat32 ? KSERR_FAT_NOT_LOADED : KSERR_FAT_ROOT_FULL;
    }
    if (rc != 0) return done(rc);
  }
  // A volume has one label entry: every other one goes.
  for (size_t i = firstToDelete; i < labels.size(); ++i) {
    rc = rewrite(labels[i], [](uint8_t* e) { e[0] = FAT_DE_DELETED; });
    if (rc != 0) return done(rc);
  }

  if (remove) {
    // A field of blanks is no valid label to other systems (fsck.fat removes
    // it); "NO NAME" is how a volume without a label says so.
    partition->szLabel[0] = '\0';
    std::memcpy(field, "NO NAME    ", 11);
  } else {
    char text[12] = {0};
    std::memcpy(text, name, len);
    if (static_cast<uint8_t>(text[0]) == 0x05) text[0] = static_cast<char>(0xE5);
    cpcvt(CP_WIN, partition->szLabel, CP_DOS, text, sizeof partition->szLabel);
    partition->szLabel[sizeof partition->szLabel - 1] = '\0';
    std::memcpy(field, name, 11);
  }
  rc = ksFatWrite(handle, 0, boot.data(), 1);
  // FAT32's backup boot sector must say the same.
  const uint32_t backup = v->backupBootSect;
  // 0 and 0xFFFF mean that there is no backup, and a number outside the reserved sectors would hit
  // the FATs or data. The signature test below keeps the label from being written into a sector
  // that is no boot sector.
  if (rc == 0 && fat32 && backup != 0 && backup != 0xFFFF && backup < v->reservedSects) {
    rc = ksFatRead(handle, backup, buf.data(), 1);
    if (rc == 0 && get_le16(buf.data(), 510) == 0xAA55) {
      std::memcpy(buf.data() + FAT32_BS_LABEL, field, 11);
      rc = ksFatWrite(handle, backup, buf.data(), 1);
    }
  }
  return done(rc);
}

// ---------------------------------------------------------------------------
// Vacating.

int FAT_VOLUME::VacateMap(uint32_t* map, uint32_t first, uint32_t last) {
  // Plans the moves without copying data: for each cluster in use within the range, map gets a
  // free cluster outside it. With 10 to 12 to vacate, 11 free, and 5 and 30 the free clusters
  // outside, map[10] is 5 and map[12] is 30. Other elements are not written, so the caller must
  // pass the map zeroed and large enough for the last cluster number.
  if (!map) return KSERR_BAD_ARGUMENT;
  if (!fatVars || !fatVars->fatTable) return KSERR_FAT_NOT_LOADED;
  FAT_VARS* v = fatVars;
  if (last < first) return KSERR_FAT_BAD_DIR_CLUST;
  // Cluster numbers begin at 2, so a range of 0 to 10 becomes 2 to 10; one wholly off the volume
  // is refused after clipping.
  first = std::max<uint32_t>(first, 2);
  last = std::min(last, v->GetLastClust());
  if (last < first) return KSERR_FAT_BAD_DIR_CLUST;

  auto holds = [&](uint32_t c) {
    const uint32_t e = v->GetEntry(c);
    // Free, reserved and bad clusters have no contents to move.
    return e > FAT_ENTRY_RESERVED && e != FAT_ENTRY_BAD;
  };
  uint32_t need = 0;
  for (uint32_t c = first; c <= last && c >= first; ++c)
    if (holds(c)) ++need;
  const uint32_t room = v->CountFreeClusts(2, first - 1) +
                        (last < v->GetLastClust() ? v->CountFreeClusts(last + 1, v->GetLastClust()) : 0);
  // Tested before anything is reserved, so a refusal for lack of room leaves the FAT unchanged.
  if (room < need) return KSERR_NO_DISK_SPACE;

  uint32_t next = 2;
  for (uint32_t c = first; c <= last && c >= first; ++c) {
    if (!holds(c)) continue;
    uint32_t d = 0;
    // The search resumes behind the last destination, so destinations rise and none is given out
    // twice.
    for (uint32_t t = next; t <= v->GetLastClust() && t >= 2; ++t) {
      if (t >= first && t <= last) {
        if (last == v->GetLastClust()) break;
        // The loop's increment then lands just behind the range: for 10 to 20, t goes from 10 to
        // 20 to 21.
        t = last;  // jump over the range
        continue;
      }
      if (v->GetEntry(t) == FAT_ENTRY_FREE) {
        d = t;
        break;
      }
    }
    if (d == 0) {
      dprintf("Unexpected %s\r\n", ksErrDebugName(KSERR_NO_DISK_SPACE));
      return KSERR_NO_DISK_SPACE;
    }
    map[c] = d;
    // The mark takes the destination out of the free clusters until the move is made. On a later
    // failure it stays set, and Vacate clears it.
    v->SetEntry(d, FAT_ENTRY_RESERVED);
    next = d + 1;
  }
  v->ReserveClusts(first, last);
  return 0;
}

int FAT_VOLUME::ExecuteMap(uint32_t* map) {
  dprintf("\nFAT_VOLUME::ExecuteMap ...");
  int rc = KSERR_BAD_ARGUMENT;
  if (map) {
    std::unique_ptr<EXECUTOR_FAT> exec(new EXECUTOR_FAT);
    rc = exec ? exec->Init(this) : KSERR_NO_MEMORY;
    if (rc == 0) rc = exec->Execute(map);
  }
  dprintf("\nFAT_VOLUME::ExecuteMap complete (ksRet == %lu)", static_cast<unsigned long>(rc));
  return rc;
}

// Plans with VacateMap, moves with ExecuteMap, then gives back the reservations whether or not
// that worked. Only after success is the FAT written again and the range checked.
int FAT_VOLUME::Vacate(uint32_t first, uint32_t last) {
  dprintf("\nFAT_VOLUME::Vacate ...");
  auto done = [](int rc) {
    dprintf("\nFAT_VOLUME::Vacate complete (ksRet == %lu)", static_cast<unsigned long>(rc));
    return rc;
  };
  if (!fatVars || !fatVars->fatTable) return done(KSERR_FAT_NOT_LOADED);
  FAT_VARS* v = fatVars;
  // The trailing parentheses zero the map, and 0 means no move. The two extra elements let it be
  // indexed by cluster number, up to clustCount + 1.
  std::unique_ptr<uint32_t[]> map(new (std::nothrow) uint32_t[uint64_t{v->clustCount} + 2]());
  if (!map) return done(KSERR_NO_MEMORY);
  int rc = VacateMap(map.get(), first, last);
  if (rc == 0) rc = ExecuteMap(map.get());
  // Destinations left reserved by a failed plan are free again.
  for (uint32_t c = 2; c <= v->GetLastClust() && c >= 2; ++c)
    if (map[c] && v->IsClust(map[c]) && v->GetEntry(map[c]) == FAT_ENTRY_RESERVED)
      v->SetEntry(map[c], FAT_ENTRY_FREE);
  if (last >= first) v->AllowClusts(first, last);
  if (rc != 0) return done(rc);
  // The reservations were in memory only: the FAT on disk is written again
  // now that they are gone, so no marker of them can linger there.
  rc = WriteFat(0);
  if (rc != 0) return done(rc);
  const uint32_t lo = std::max<uint32_t>(first, 2);
  const uint32_t hi = std::min(last, v->GetLastClust());
  for (uint32_t c = lo; c <= hi && c >= lo; ++c) {
    const uint32_t e = v->GetEntry(c);
    // Looks at the result instead of relying on the status of the moves: a cluster of the range
    // still in use makes the call fail.
    if (e > FAT_ENTRY_RESERVED && e != FAT_ENTRY_BAD) return done(KSERR_FAT_RANGE_NOT_EMPTY);
  }
  return done(0);
}

int FAT_VOLUME::IsStacHost(uint32_t* flag) {
  if (!flag) return KSERR_BAD_ARGUMENT;
  *flag = 0;
  if (!fatVars) return KSERR_FAT_NOT_LOADED;
  uint8_t entry[FAT_DIRENTRY_SIZE];
  const int rc = FatFindPath(this, "STACVOL.DSK", entry);
  // A missing file is a normal answer: success with the flag at 0. Other errors are returned, also
  // with the flag at 0.
  if (rc == KSERR_FAT_FILE_NOT_FOUND) return 0;
  if (rc != 0) return rc;
  *flag = 1;
  return 0;
}
