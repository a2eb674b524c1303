// FAT directories and files (see fatfile.h).
#include "engine/fs/fat/fatfile.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksmem.h"

namespace {

// An engine block that goes back on every path.
class EngBuf {
 public:
  EngBuf() = default;
  ~EngBuf() {
    if (p_) ksFreeMemory(&p_);
  }
  EngBuf(const EngBuf&) = delete;
  EngBuf& operator=(const EngBuf&) = delete;
  // The memory comes back zero-filled, which FileCreate relies on for a fresh root cluster. A
  // second call frees the first block, and size 0 still asks for one byte, so get() is not null
  // after a success.
  int Alloc(uint32_t size) {
    if (p_) ksFreeMemory(&p_);
    if (size == 0) size = 1;
    if (ksGetMemory(size, &p_) != 0 || !p_) return KSERR_NO_MEMORY;
    std::memset(p_, 0, size);
    return 0;
  }
  uint8_t* get() const { return static_cast<uint8_t*>(p_); }


 private:
  void* p_ = nullptr;
};

// WalkDirSects turns this into 0, so a visitor that must tell a hit from the end of the directory
// sets a flag of its own.
constexpr int kWalkStop = -1;  // a directory visitor found what it wanted

uint8_t Upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

bool NameEquals(const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < 11; ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// All the long-name bits must be set together: a volume label shares the volume bit and must not
// be taken for a long name.
bool IsLongName(uint8_t attr) { return (attr & FAT_ATTR_LFN) == FAT_ATTR_LFN; }

// The checksum of a short name that its long-name entries carry (byte 13).
uint8_t ShortNameSum(const uint8_t* name11) {
  uint8_t sum = 0;
  // A one-bit rotation to the right, then an addition modulo 256: from sum 0x03 and the byte 0x41,
  // the rotation gives 0x81 and the result is 0xC2.
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

// Passes over a drive prefix (up to ':') and one leading '\'.
const char* SkipPrefix(const char* path) {
  // The result points into the given string: C:\DIR\A.TXT goes on at DIR\A.TXT.
  if (const char* colon = std::strchr(path, ':')) path = colon + 1;
  if (*path == '\\') ++path;
  return path;
}

// Characters no short name may hold (a label may hold blanks).
bool BadNameChar(uint8_t c) {
  // The test against 0x20 has to come first, because strchr would also find the terminating zero
  // of the list. The dot is not listed, since FileNameToDirEntry turns it into a position and does
  // not store it.
  return c < 0x20 || std::strchr("\"*+,/:;<=>?[]|", c) != nullptr;
}

void NowStamp(uint16_t* date, uint16_t* time) {
  KS_DATE d{};
  KS_TIME t{};
  ksDateGet(&d);
  ksTimeGet(&t);
  *date = FAT_FILE_OPS::DateToDirDate(d);
  *time = FAT_FILE_OPS::TimeToDirTime(t);
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-cluster words.

uint32_t GetFat32StartClust(const FAT_DIRENTRY* e) {
  // The two halves of the number lie apart in the entry: a high word of 0x0001 and a low word of
  // 0x0002 make cluster 0x10002. This holds for FAT32 alone; FAT_FILE_OPS::GetStartClust chooses
  // by type.
  return (static_cast<uint32_t>(get_le16(e->bytes, FAT_DE_CLUST_HI)) << 16) | get_le16(e->bytes, FAT_DE_CLUST);
}

void SetFat32StartClust(FAT_DIRENTRY* e, uint32_t clust) {
  put_le16(e->bytes, FAT_DE_CLUST, clust & 0xFFFF);
  put_le16(e->bytes, FAT_DE_CLUST_HI, clust >> 16);
}

// ---------------------------------------------------------------------------
// FAT_FILE.

FAT_FILE::FAT_FILE(FAT_FILE_OPS* vol) : volume(vol) { std::memset(entry.bytes, 0, sizeof entry.bytes); }

// Keeps a copy of the entry together with its place on disk (cluster, sector within it, slot
// within that), which FileUpdateDirEntry needs to write it back. Reading starts at byte 0 in the
// first cluster, and the chain counts as unchecked.
int FAT_FILE::Init(const FAT_DIRENTRY* e, uint32_t dirStart, uint32_t eClust, uint32_t sIndex, uint32_t eIndex) {
  if (!e || !volume) return KSERR_BAD_ARGUMENT;
  entry = *e;
  dirStartClust = dirStart;
  entryClust = eClust;
  sectIndex = sIndex;
  entryIndex = eIndex;
  currClust = GetStartClust();
  clustIndex = 0;
  position = 0;
  chainChecked = 0;
  return 0;
}

void FAT_FILE::SetStartClust(uint32_t clust) {
  if (volume) volume->SetStartClust(&entry, clust);
}

uint32_t FAT_FILE::GetStartClust() const { return volume ? volume->GetStartClust(&entry) : 0; }

uint32_t FAT_FILE::GetStartSect() const {
  const uint32_t c = GetStartClust();
  FAT_VARS* v = volume ? volume->FileVars() : nullptr;
  if (!v || !v->IsClust(c)) return 0;
  return v->ClustToSect(c);
}

// ---------------------------------------------------------------------------
// Entries and names.

bool FAT_FILE_OPS::Mounted() {
  // Stricter than HaveGeometry, which is enough for finding and updating directory entries: code
  // that follows or changes file chains needs the table too. The size tests keep the entries per
  // sector and the bytes per cluster above 0; the first bounds loops and the second is a divisor.
  FAT_VARS* v = FileVars();
  return v && v->fatTable && v->bytesPerSect >= FAT_DIRENTRY_SIZE && v->sectsPerClust > 0;
}

bool FAT_FILE_OPS::HaveGeometry() {
  FAT_VARS* v = FileVars();
  return v && v->bytesPerSect >= FAT_DIRENTRY_SIZE && v->sectsPerClust > 0;
}

// Does not test for a missing volume, so callers check Mounted or HaveGeometry first.
uint32_t FAT_FILE_OPS::ClustBytes() {
  FAT_VARS* v = FileVars();
  return uint32_t{v->bytesPerSect} * v->sectsPerClust;
}

// Labels own no data and give 0. On FAT12 and FAT16 the high word is left out, because there it is
// not part of the cluster number.
uint32_t FAT_FILE_OPS::GetStartClust(const FAT_DIRENTRY* e) {
  if (!e) return 0;
  const uint8_t attr = e->bytes[FAT_DE_ATTR];
  if ((attr & FAT_ATTR_VOLUME) && !IsLongName(attr)) return 0;
  FAT_VARS* v = FileVars();
  if (v && v->fatType == FAT_TYPE_FAT32) return GetFat32StartClust(e);
  return get_le16(e->bytes, FAT_DE_CLUST);
}

void FAT_FILE_OPS::SetStartClust(FAT_DIRENTRY* e, uint32_t clust) {
  if (!e) return;
  const uint8_t attr = e->bytes[FAT_DE_ATTR];
  if ((attr & FAT_ATTR_VOLUME) && !IsLongName(attr)) return;
  FAT_VARS* v = FileVars();
  if (v && v->fatType == FAT_TYPE_FAT32)
    SetFat32StartClust(e, clust);
  else
    put_le16(e->bytes, FAT_DE_CLUST, clust & 0xFFFF);
}

bool FAT_FILE_OPS::IsDir(const FAT_DIRENTRY* e) {
  const uint8_t b0 = e->bytes[0];
  return b0 != FAT_DE_END && b0 != FAT_DE_DELETED && (e->bytes[FAT_DE_ATTR] & FAT_ATTR_DIR);
}

bool FAT_FILE_OPS::IsFile(const FAT_DIRENTRY* e) {
  const uint8_t b0 = e->bytes[0];
  return b0 != FAT_DE_END && b0 != FAT_DE_DELETED && !(e->bytes[FAT_DE_ATTR] & (FAT_ATTR_VOLUME | FAT_ATTR_DIR));
}

// Builds the blank-padded 11-byte form and returns how many characters were consumed, prefix
// included: C:\readme.txt fills README, two blanks and TXT, and gives 13. A name without a dot
// runs on through all 11 bytes, which suits a volume label. A null name leaves blanks, and the
// methods that create or rename entries refuse a blank first byte.
int FAT_FILE_OPS::FileNameToDirEntry(const char* name, uint8_t* out) {
  std::memset(out, ' ', 11);
  if (!name) return 0;
  const char* p = SkipPrefix(name);
  for (uint32_t j = 0; j < 11;) {
    const uint8_t c = static_cast<uint8_t>(*p);
    if (c == 0 || c == '\\') break;
    ++p;
    if (c == '.')
      j = 8;
    else
      out[j++] = Upper(c);
  }
  // "." and ".." name no entry of their own here.
  if (out[0] == '.') std::memset(out, ' ', 11);
  return static_cast<int>(p - name);
}

// The day takes bits 0 to 4, the month 5 to 8 and the years since 1980 bits 9 to 15; seven bits
// end at 127, hence the limit of 2107. Clamping keeps a bad clock value from spilling into the
// next field.
uint16_t FAT_FILE_OPS::DateToDirDate(const KS_DATE& d) {
  const uint32_t year = std::clamp<uint32_t>(d.usYear, 1980, 2107);
  const uint32_t month = std::clamp<uint32_t>(d.ucMonth, 1, 12);
  const uint32_t day = std::clamp<uint32_t>(d.ucDay, 1, 31);
  return static_cast<uint16_t>((year - 1980) * 512 + month * 32 + day);
}

// Seconds are stored in steps of two: 13:45:31 gives 26624 + 1440 + 15 = 28079 and reads back as
// 13:45:30.
uint16_t FAT_FILE_OPS::TimeToDirTime(const KS_TIME& t) {
  const uint32_t h = std::min<uint32_t>(t.ucHour, 23), m = std::min<uint32_t>(t.ucMinute, 59),
                 s = std::min<uint32_t>(t.ucSecond, 59);
  return static_cast<uint16_t>(h * 2048 + m * 32 + s / 2);
}

// ---------------------------------------------------------------------------
// Sectors and clusters.

int FAT_FILE_OPS::ReadClust(uint32_t clust, uint8_t* buf) {
  FAT_VARS* v = FileVars();
  // Anything that is not a cluster number, such as an end mark, is refused here, so a broken link
  // does not turn into a sector address. The buffer must take a full cluster.
  if (!v->IsClust(clust)) return KSERR_UNEXPECTED;
  return ksFatRead(FileHandle(), v->ClustToSect(clust), buf, v->sectsPerClust);
}

int FAT_FILE_OPS::WriteClust(uint32_t clust, const uint8_t* buf) {
  FAT_VARS* v = FileVars();
  if (!v->IsClust(clust)) return KSERR_UNEXPECTED;
  return ksFatWrite(FileHandle(), v->ClustToSect(clust), buf, v->sectsPerClust);
}

// The sector of an entry's place: the fixed root (cluster 0) or a cluster.
int FAT_FILE_OPS::EntrySector(uint32_t entryClust, uint32_t sectIndex, uint32_t* sect) {
  FAT_VARS* v = FileVars();
  if (entryClust == 0) {
    // FAT32 has no fixed root, so cluster 0 names no place there.
    if (v->fatType == FAT_TYPE_FAT32 || sectIndex >= v->GetRootSects()) return KSERR_FAT_BAD_DIR_CLUST;
    *sect = v->FirstRootSect() + sectIndex;
    return 0;
  }
  if (!v->IsClust(entryClust) || sectIndex >= v->sectsPerClust) return KSERR_FAT_BAD_DIR_CLUST;
  *sect = v->ClustToSect(entryClust) + sectIndex;
  return 0;
}

// Every sector of a directory in order.  Start cluster 0 is the root (the
// fixed root, or rootClust on FAT32).  `fn` gets the sector (read into buf),
// its number, the cluster holding it (0 in the fixed root) and its index
// there; 0 goes on, kWalkStop ends the walk with 0, anything else ends it with
// that status.  A chain ends at a value that is not a cluster number; a chain
// longer than the volume (a loop) gives 2002.
int FAT_FILE_OPS::WalkDirSects(uint32_t dirStart, uint8_t* buf,
                               const std::function<int(uint8_t*, uint32_t, uint32_t, uint32_t)>& fn) {
  // The buffer holds one sector and is reused at each step. After kWalkStop it still holds the
  // sector the visitor stopped in, and the look-ups depend on that.
  FAT_VARS* v = FileVars();
  const uint32_t handle = FileHandle();
  if (dirStart == 0 && v->fatType == FAT_TYPE_FAT32) dirStart = v->rootClust;
  if (dirStart == 0) {
    const uint32_t n = v->GetRootSects();
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t s = v->FirstRootSect() + i;
      int rc = ksFatRead(handle, s, buf, 1);
      if (rc != 0) return rc;
      rc = fn(buf, s, 0, i);
      if (rc == kWalkStop) return 0;
      if (rc != 0) return rc;
    }
    return 0;
  }
  uint32_t c = dirStart;
  for (uint64_t clusters = 0; v->IsClust(c); ++clusters) {
    // Tested before the cluster is read, so a chain no longer than the volume passes, while a loop
    // is caught after at most clustCount + 1 clusters.
    if (clusters > v->clustCount) return KSERR_FAT_BAD_ENTRIES;
    for (uint32_t i = 0; i < v->sectsPerClust; ++i) {
      const uint32_t s = v->ClustToSect(c) + i;
      int rc = ksFatRead(handle, s, buf, 1);
      if (rc != 0) return rc;
      rc = fn(buf, s, c, i);
      if (rc == kWalkStop) return 0;
      if (rc != 0) return rc;
    }
    // Without a loaded FAT only the first cluster can be read.
    c = v->fatTable ? v->GetEntry(c) : FAT_ENTRY_EOC_MARK;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Look-up.

int FAT_FILE_OPS::FileSearchDirForEntry(const char* name, uint8_t* sectBuf, uint8_t mask, uint32_t dirStartClust,
                                        uint32_t* entryClust, uint32_t* sectIndex, uint32_t* entryIndex) {
  if (!name || !sectBuf || !entryClust || !sectIndex || !entryIndex) return KSERR_BAD_ARGUMENT;
  if (!HaveGeometry()) return KSERR_FAT_NOT_LOADED;
  uint8_t want[11];
  FileNameToDirEntry(name, want);
  const uint32_t perSect = FileVars()->bytesPerSect / FAT_DIRENTRY_SIZE;
  bool found = false;
  const int rc = WalkDirSects(dirStartClust, sectBuf, [&](uint8_t* b, uint32_t, uint32_t c, uint32_t i) {
    for (uint32_t k = 0; k < perSect; ++k) {
      const uint8_t* e = b + k * FAT_DIRENTRY_SIZE;
      // No entry follows an end mark, so the search gives up here instead of reading the rest of
      // the chain.
      if (e[0] == FAT_DE_END) return static_cast<int>(KSERR_FAT_FILE_NOT_FOUND);
      if (e[0] == FAT_DE_DELETED) continue;
      const uint8_t attr = e[FAT_DE_ATTR];
      // Every bit of the mask must be set in the entry: FAT_ATTR_DIR finds directories, and 0
      // accepts whatever has a short name, labels included.
      if (IsLongName(attr) || (attr & mask) != mask) continue;
      if (!NameEquals(e, want)) continue;
      *entryClust = c;
      *sectIndex = i;
      *entryIndex = k;
      found = true;
      return kWalkStop;
    }
    return 0;
  });
  if (rc != 0) return rc;
  return found ? 0 : KSERR_FAT_FILE_NOT_FOUND;
}

// Goes down the path one component at a time, each search starting in the directory the last one
// found; all components but the last must be directories. On success sectBuf still holds the
// sector of the final entry, and dirStartClust gives the first cluster of the directory it stands
// in, 0 for a fixed root.
int FAT_FILE_OPS::FileFindDirEntry(const char* path, uint8_t* sectBuf, uint8_t mask, uint32_t* dirStartClust,
                                   uint32_t* entryClust, uint32_t* sectIndex, uint32_t* entryIndex) {
  if (!path || !sectBuf || !dirStartClust || !entryClust || !sectIndex || !entryIndex) return KSERR_BAD_ARGUMENT;
  if (!HaveGeometry()) return KSERR_FAT_NOT_LOADED;
  FAT_VARS* v = FileVars();
  uint32_t dir = v->fatType == FAT_TYPE_FAT32 ? v->rootClust : 0;
  const char* p = SkipPrefix(path);
  // Each component consumes at least its '\', so the walk is bounded by the path.
  for (;;) {
    const char* slash = std::strchr(p, '\\');
    const std::string comp = slash ? std::string(p, slash) : std::string(p);
    const int rc = FileSearchDirForEntry(comp.c_str(), sectBuf, slash ? FAT_ATTR_DIR : mask, dir, entryClust,
                                         sectIndex, entryIndex);
    if (rc != 0) return rc;
    *dirStartClust = dir;
    if (!slash) return 0;
    FAT_DIRENTRY e;
    // Copied out now because the next search overwrites sectBuf.
    std::memcpy(e.bytes, sectBuf + *entryIndex * FAT_DIRENTRY_SIZE, FAT_DIRENTRY_SIZE);
    dir = GetStartClust(&e);
    if (dir == 0 && v->fatType == FAT_TYPE_FAT32) dir = v->rootClust;  // ".." of a first-level directory
    // Checked here because the walk would treat a bad start as an empty directory, and the file
    // would be reported as not found.
    if (dir != 0 && !v->IsClust(dir)) return KSERR_FAT_BAD_DIR_CLUST;
    p = slash + 1;
  }
}

// On success the caller owns the new object and must delete it. Once the arguments are accepted, a
// failure leaves *file null, so a stale pointer is not mistaken for a result.
int FAT_FILE_OPS::OpenFile(const char* path, FAT_FILE** file, uint8_t mask) {
  if (!path || !file) return KSERR_BAD_ARGUMENT;
  *file = nullptr;
  if (!HaveGeometry()) return KSERR_FAT_NOT_LOADED;
  EngBuf sect;
  if (sect.Alloc(FileVars()->bytesPerSect) != 0) return KSERR_NO_MEMORY;
  uint32_t dir = 0, ec = 0, si = 0, ei = 0;
  const int rc = FileFindDirEntry(path, sect.get(), mask, &dir, &ec, &si, &ei);
  if (rc != 0) return rc;
  FAT_FILE* f = new FAT_FILE(this);
  if (!f) return KSERR_NO_MEMORY;
  FAT_DIRENTRY e;
  std::memcpy(e.bytes, sect.get() + ei * FAT_DIRENTRY_SIZE, FAT_DIRENTRY_SIZE);
  f->Init(&e, dir, ec, si, ei);
  *file = f;
  return 0;
}

// ---------------------------------------------------------------------------
// Open files.

namespace {
bool IsPlain(const FAT_FILE* f) { return (f->GetAttr() & (FAT_ATTR_VOLUME | FAT_ATTR_DIR)) == 0; }
}  // namespace

// Follows links forward from the current cluster; a chain has no way back, so an earlier target
// starts again from the first cluster. With 4096-byte clusters, position 10000 has target 2, two
// links from the start. If the chain is too short, the position stays and clustIndex becomes
// 0xFFFF, which makes the next seek start afresh.
int FAT_FILE_OPS::Seek(FAT_FILE* f, uint32_t p) {
  if (!f) return KSERR_BAD_ARGUMENT;
  if (!Mounted()) return KSERR_FAT_NOT_LOADED;
  FAT_VARS* v = FileVars();
  if (IsPlain(f) && p > f->GetSize()) return KSERR_FAT_SEEK;
  const uint32_t target = p / ClustBytes();
  // No chain holds more clusters than the volume.
  if (target > v->clustCount) {
    f->clustIndex = 0xFFFF;
    return KSERR_FAT_SEEK;
  }
  if (target < f->clustIndex || f->clustIndex == 0xFFFF) {
    f->currClust = f->GetStartClust();
    f->clustIndex = 0;
  }
  // When a file fills its clusters exactly, a seek to its end steps onto the end mark: the index
  // matches the target although currClust is no cluster. The transfer loops therefore test
  // currClust themselves.
  while (f->clustIndex < target && v->IsClust(f->currClust)) {
    f->currClust = v->GetEntry(f->currClust);
    ++f->clustIndex;
  }
  if (f->clustIndex != target) {
    f->clustIndex = 0xFFFF;
    return KSERR_FAT_SEEK;
  }
  f->position = p;
  return 0;
}

// A chain that runs longer than the volume has clusters is a loop: refused
// once per open file before any transfer, so a looping file cannot repeat
// data as if it were there.
int FAT_FILE_OPS::CheckChain(FAT_FILE* f) {
  if (f->chainChecked) return 0;
  FAT_VARS* v = FileVars();
  uint32_t c = f->GetStartClust();
  for (uint64_t n = 0; v->IsClust(c); ++n) {
    if (n > v->clustCount) return KSERR_FAT_BAD_ENTRIES;
    c = v->GetEntry(c);
  }
  f->chainChecked = 1;
  return 0;
}

// Copies through a cluster-sized buffer and moves on with Seek after each piece. With 4096-byte
// clusters, 4000 bytes from position 5000 come as 3192 bytes from offset 904 and 808 from the next
// cluster.
int FAT_FILE_OPS::Read(FAT_FILE* f, void* buffer, uint32_t n) {
  if (!f || (!buffer && n)) return KSERR_BAD_ARGUMENT;
  if (!Mounted()) return KSERR_FAT_NOT_LOADED;
  FAT_VARS* v = FileVars();
  if (n == 0) return 0;
  // A request past the end of a file is refused whole, not shortened, and the 64-bit sum cannot
  // wrap. Directories are not held to their size field; their chain sets the limit.
  if (IsPlain(f) && (uint64_t{f->position} + n > f->GetSize() || f->currClust >= FAT_ENTRY_BAD))
    return KSERR_UNEXPECTED;
  int rc = CheckChain(f);
  if (rc != 0) return rc;
  if (f->clustIndex == 0xFFFF) {  // a failed seek left no place
    rc = Seek(f, f->position);
    if (rc != 0) return rc;
  }
  const uint32_t cb = ClustBytes();
  EngBuf clust;
  if (clust.Alloc(cb) != 0) return KSERR_NO_MEMORY;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t left = n;
  while (left > 0) {
    if (!v->IsClust(f->currClust)) return KSERR_UNEXPECTED;
    rc = ReadClust(f->currClust, clust.get());
    if (rc != 0) return rc;
    const uint32_t off = f->position % cb;
    const uint32_t chunk = std::min(cb - off, left);
    std::memcpy(out, clust.get() + off, chunk);
    out += chunk;
    left -= chunk;
    if (uint64_t{f->position} + chunk > UINT32_MAX) return left == 0 ? 0 : KSERR_FAT_SEEK;
    rc = Seek(f, f->position + chunk);
    if (rc != 0) {
      if (left == 0) {
        f->position += chunk;  // the end of a directory's last cluster
        return 0;
      }
      return rc;
    }
  }
  return 0;
}

// Grows the chain if needed, fills a gap with zeros, writes the data through WriteAt and finishes
// with the directory entry. The end must fit the 32-bit size field, and directories and labels are
// refused with 1.
int FAT_FILE_OPS::Write(FAT_FILE* f, const void* buffer, uint32_t n) {
  if (!f || (!buffer && n)) return KSERR_BAD_ARGUMENT;
  if (!Mounted()) return KSERR_FAT_NOT_LOADED;
  if (!IsPlain(f)) return 1;
  if (n == 0) return 0;
  if (uint64_t{f->position} + n > UINT32_MAX) return KSERR_NO_DISK_SPACE;
  int rc = CheckChain(f);
  if (rc != 0) return rc;
  // A write that grows the file puts its bytes into the clusters first and
  // the new size into the directory entry last: a power loss in between
  // leaves the file at its old size, never with bytes it was not given
  // (whatever a grown cluster held before) behind its old end.
  const uint32_t oldSize = f->GetSize();
  const uint32_t end = f->position + n;
  if (end > oldSize) {
    rc = ResizeChain(f, end);
    if (rc != 0) return rc;
    // The new size is set in memory first because Seek refuses positions beyond it.
    put_le32(f->entry.bytes, FAT_DE_SIZE, end);
    if (f->position > oldSize) rc = FillZeros(f, oldSize, f->position);
  }
  if (rc == 0) rc = WriteAt(f, f->position, buffer, n);
  if (rc != 0) {
    put_le32(f->entry.bytes, FAT_DE_SIZE, oldSize);  // the entry on disk still says so
    f->clustIndex = 0xFFFF;
    return rc;
  }
  uint16_t date = 0, time = 0;
  NowStamp(&date, &time);
  put_le16(f->entry.bytes, FAT_DE_TIME, time);
  put_le16(f->entry.bytes, FAT_DE_DATE, date);
  f->entry.bytes[FAT_DE_ATTR] |= FAT_ATTR_ARCHIVE;
  return FileUpdateDirEntry(f);
}

// Writes n bytes (zeros when `buffer` is null) at `from`, inside the size the
// entry in memory holds; the position ends behind them.
int FAT_FILE_OPS::WriteAt(FAT_FILE* f, uint32_t from, const void* buffer, uint32_t n) {
  FAT_VARS* v = FileVars();
  // The chain may just have grown: after a seek to the exact end, currClust still holds the old
  // end mark although the file now goes on there. Starting over picks up the new link.
  f->clustIndex = 0xFFFF;
  int rc = Seek(f, from);
  if (rc != 0) return rc;
  const uint32_t cb = ClustBytes();
  EngBuf clust;
  if (clust.Alloc(cb) != 0) return KSERR_NO_MEMORY;
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  uint32_t left = n;
  while (left > 0) {
    if (!v->IsClust(f->currClust)) return KSERR_UNEXPECTED;
    const uint32_t off = f->position % cb;
    const uint32_t chunk = std::min(cb - off, left);
    // A cluster written in part is read first so that its other bytes survive; a full one needs no
    // read.
    if (chunk != cb) {
      rc = ReadClust(f->currClust, clust.get());
      if (rc != 0) return rc;
    }
    if (in) {
      std::memcpy(clust.get() + off, in, chunk);
      in += chunk;
    } else {
      std::memset(clust.get() + off, 0, chunk);
    }
    rc = WriteClust(f->currClust, clust.get());
    if (rc != 0) return rc;
    left -= chunk;
    rc = Seek(f, f->position + chunk);
    if (rc != 0) return rc;
  }
  return 0;
}

// WriteAt moves the position, so the caller's is saved and sought again afterwards. Both seeks
// need the grown size to be in the entry already.
int FAT_FILE_OPS::FillZeros(FAT_FILE* f, uint32_t from, uint32_t to) {
  const uint32_t keep = f->position;
  int rc = WriteAt(f, from, nullptr, to - from);
  f->clustIndex = 0xFFFF;
  if (rc == 0) rc = Seek(f, keep);
  return rc;
}

// Fits the chain to s bytes and writes the FAT if the number of clusters changed. The size field
// and the writing of the directory entry are left to the callers, also when the start cluster is
// set or cleared here.
int FAT_FILE_OPS::ResizeChain(FAT_FILE* f, uint32_t s) {
  if (!f) return KSERR_BAD_ARGUMENT;
  if (!Mounted()) return KSERR_FAT_NOT_LOADED;
  if (!IsPlain(f)) return 1;
  FAT_VARS* v = FileVars();
  const uint64_t cb = ClustBytes();
  // Rounds up: 4097 bytes at 4096 per cluster give 8192 / 4096 = 2, and 0 bytes give 0. In 64 bits
  // the sum cannot wrap for sizes near the 32-bit limit.
  const uint64_t want = (uint64_t{s} + cb - 1) / cb;
  const uint32_t start = f->GetStartClust();
  if (start != 0 && !v->IsClust(start)) return KSERR_FAT_BAD_DIR_CLUST;

  // The clusters the file holds now, taken from its chain (which must end
  // properly) rather than from its size.
  uint32_t have = 0, last = 0;
  if (start != 0) {
    int rc = v->WalkChain(start, [&](uint32_t c) {
      ++have;
      last = c;
      return 0;
    });
    if (rc != 0) return rc;
  }

  if (want > have) {
    if (want - have > v->CountFreeClusts()) return KSERR_NO_DISK_SPACE;
    uint32_t newStart = start, prev = last;
    std::vector<uint32_t> added;
    int rc = 0;
    for (uint64_t k = have; k < want; ++k) {
      const uint32_t c = v->SelectFreeClust(prev);
      if (c == 0) {
        rc = KSERR_NO_DISK_SPACE;
        break;
      }
      // An empty file has nothing to link from: its first cluster becomes a chain of one, and the
      // entry learns of it after the whole loop has succeeded.
      if (prev == 0) {
        rc = v->SetEntry(c, FAT_ENTRY_EOC_MARK);
        newStart = c;
      } else {
        rc = v->LinkClust(prev, c);
      }
      if (rc != 0) break;
      added.push_back(c);
      prev = c;
    }
    if (rc != 0) {
      // Nothing of a failed grow stays in the table.
      for (uint32_t c : added) v->SetEntry(c, FAT_ENTRY_FREE);
      // The old last cluster was linked to the first new one and becomes the end again.
      if (last != 0) v->SetEntry(last, FAT_ENTRY_EOC_MARK);
      return rc;
    }
    if (start == 0) {
      f->SetStartClust(newStart);
      f->currClust = newStart;
      f->clustIndex = 0;
    }
  } else if (want < have) {
    // Keep the first `want` clusters; a file cut to nothing keeps none.
    uint32_t c = start, keepLast = 0;
    // Going from 5 clusters to 2, this stops with keepLast on the second and c on the third, where
    // the freeing begins.
    for (uint64_t k = 0; k < want; ++k) {
      keepLast = c;
      c = v->GetEntry(c);
    }
    for (uint64_t k = want; k < have && v->IsClust(c); ++k) {
      const uint32_t next = v->GetEntry(c);
      v->SetEntry(c, FAT_ENTRY_FREE);
      c = next;
    }
    if (keepLast != 0)
      v->SetEntry(keepLast, FAT_ENTRY_EOC_MARK);
    else
      f->SetStartClust(0);
    f->currClust = f->GetStartClust();
    f->clustIndex = 0;
    if (f->position > s) f->position = s;
  }
  if (want == have) return 0;  // the chain stays as it is: no FAT to write
  f->chainChecked = 0;

  return FileWriteFat();
}

// The order is chain, size in memory, zeros, directory entry. If a step after the chain fails, the
// old size returns to the entry in memory and the place in the chain is given up.
int FAT_FILE_OPS::SetFileSize(FAT_FILE* f, uint32_t s) {
  if (!f) return KSERR_BAD_ARGUMENT;
  if (!Mounted()) return KSERR_FAT_NOT_LOADED;
  if (!IsPlain(f)) return 1;
  const uint32_t oldSize = f->GetSize();
  int rc = ResizeChain(f, s);
  if (rc != 0) return rc;
  put_le32(f->entry.bytes, FAT_DE_SIZE, s);
  // The bytes a file grows by read as zeros, whatever their clusters held:
  // written before the entry takes the new size.
  if (s > oldSize) rc = FillZeros(f, oldSize, s);
  if (rc == 0) rc = FileUpdateDirEntry(f);
  if (rc != 0) {
    put_le32(f->entry.bytes, FAT_DE_SIZE, oldSize);
    f->clustIndex = 0xFFFF;
    return rc;
  }
  // The current cluster follows the position in the chain as it now is.
  f->clustIndex = 0xFFFF;
  // A failure here is not reported: clustIndex stays at 0xFFFF, and Read seeks again before it
  // transfers anything.
  Seek(f, f->position);
  return 0;
}

// Reads the sector and replaces one slot, so the neighbouring entries stay as they are on disk.
// The slot index is checked first, because one beyond the sector would reach past the buffer.
int FAT_FILE_OPS::FileUpdateDirEntry(FAT_FILE* f) {
  if (!f) return KSERR_BAD_ARGUMENT;
  if (!HaveGeometry()) return KSERR_FAT_NOT_LOADED;
  FAT_VARS* v = FileVars();
  if (f->entryIndex >= v->bytesPerSect / FAT_DIRENTRY_SIZE) return KSERR_BAD_ARGUMENT;
  uint32_t sect = 0;
  int rc = EntrySector(f->entryClust, f->sectIndex, &sect);
  if (rc != 0) return rc;
  EngBuf b;
  if (b.Alloc(v->bytesPerSect) != 0) return KSERR_NO_MEMORY;
  rc = ksFatRead(FileHandle(), sect, b.get(), 1);
  if (rc != 0) return rc;
  std::memcpy(b.get() + f->entryIndex * FAT_DIRENTRY_SIZE, f->entry.bytes, FAT_DIRENTRY_SIZE);
  return ksFatWrite(FileHandle(), sect, b.get(), 1);
}

// ---------------------------------------------------------------------------
// Long names.  The engine finds and makes short names only; when it deletes
// or renames an entry, the long-name entries in front of it would be left
// naming nothing (or the wrong thing), so they go with it.

int FAT_FILE_OPS::ClearLongNameBefore(FAT_FILE* f) {
  FAT_VARS* v = FileVars();
  EngBuf b;
  if (b.Alloc(v->bytesPerSect) != 0) return KSERR_NO_MEMORY;
  const uint32_t perSect = v->bytesPerSect / FAT_DIRENTRY_SIZE;
  // Taken from the name still in the entry, so this must run before the caller changes the name or
  // marks the entry deleted.
  const uint8_t sum = ShortNameSum(f->entry.bytes);
  struct Slot {
    uint32_t sect, index;
  };
  std::vector<Slot> run;  // the long-name entries right before the current entry
  std::vector<Slot> hits;
  int rc = WalkDirSects(f->dirStartClust, b.get(), [&](uint8_t* s, uint32_t sect, uint32_t c, uint32_t i) {
    for (uint32_t k = 0; k < perSect; ++k) {
      const uint8_t* e = s + k * FAT_DIRENTRY_SIZE;
      // The entry is recognised by its place, not by its name. Whatever run holds at this moment
      // stands directly in front of it.
      if (c == f->entryClust && i == f->sectIndex && k == f->entryIndex) {
        for (const Slot& r : run) hits.push_back(r);
        return kWalkStop;
      }
      if (e[0] == FAT_DE_END) return kWalkStop;
      // A run may begin in one sector and end in the next, which is why a slot keeps its sector
      // number. Anything but a matching long-name part breaks the run, deleted entries included.
      if (e[0] != FAT_DE_DELETED && IsLongName(e[FAT_DE_ATTR]) && e[13] == sum) {
        run.push_back({sect, k});
        if (run.size() > 20) run.erase(run.begin());  // a long name has at most 20 parts
      } else {
        run.clear();
      }
    }
    return 0;
  });
  if (rc != 0) return rc;
  // Left until after the walk, because both use the same sector buffer.
  for (const Slot& h : hits) {
    rc = ksFatRead(FileHandle(), h.sect, b.get(), 1);
    if (rc != 0) return rc;
    b.get()[h.index * FAT_DIRENTRY_SIZE] = FAT_DE_DELETED;
    rc = ksFatWrite(FileHandle(), h.sect, b.get(), 1);
    if (rc != 0) return rc;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Whole files.

int FAT_FILE_OPS::FileCreate(const char* name, uint8_t attr) {
  if (!name) return KSERR_BAD_ARGUMENT;
  if (!Mounted()) return KSERR_FAT_NOT_LOADED;
  FAT_VARS* v = FileVars();
  FAT_FILE* existing = nullptr;
  // Mask 0 matches any kind of entry, so a directory or a label of that name also stands in the
  // way.
  int rc = OpenFile(name, &existing, 0);
  if (rc == 0) {
    delete existing;
    return KSERR_FAT_FILE_EXISTS;
  }
  if (rc != KSERR_FAT_FILE_NOT_FOUND) return rc;
  const char* base = SkipPrefix(name);
  if (std::strchr(base, '\\')) return KSERR_FAT_FILE_NOT_FOUND;  // new entries go into the root only

  uint8_t name11[11];
  FileNameToDirEntry(base, name11);
  // A blank first byte means that no usable name was given. FAT_DE_DELETED there would make the
  // new entry look like a free slot, and 0x05 is how a name starting with 0xE5 is written on disk.
  if (name11[0] == ' ' || name11[0] == FAT_DE_DELETED || name11[0] == 0x05) return KSERR_BAD_ARGUMENT;
  for (uint8_t c : name11)
    if (BadNameChar(c)) return KSERR_BAD_ARGUMENT;

  // The first free slot of the root.
  EngBuf sect;
  if (sect.Alloc(v->bytesPerSect) != 0) return KSERR_NO_MEMORY;
  const uint32_t perSect = v->bytesPerSect / FAT_DIRENTRY_SIZE;
  bool found = false;
  uint32_t slotSect = 0, slotClust = 0, slotSi = 0, slotIdx = 0;
  rc = WalkDirSects(0, sect.get(), [&](uint8_t* s, uint32_t sn, uint32_t c, uint32_t i) {
    for (uint32_t k = 0; k < perSect; ++k) {
      const uint8_t b0 = s[k * FAT_DIRENTRY_SIZE];
      if (b0 == FAT_DE_DELETED || b0 == FAT_DE_END) {
        slotSect = sn, slotClust = c, slotSi = i, slotIdx = k;
        found = true;
        return kWalkStop;
      }
    }
    return 0;
  });
  if (rc != 0) return rc;
  const uint32_t cb = ClustBytes();
  EngBuf clust;
  if (clust.Alloc(cb) != 0) return KSERR_NO_MEMORY;
  if (!found) {
    // The fixed root cannot grow; a FAT32 root is an ordinary chain and gets another cluster.
    if (v->fatType != FAT_TYPE_FAT32) return KSERR_FAT_ROOT_FULL;
    uint32_t last = 0;
    rc = v->LastClustOfChain(v->rootClust, &last);
    if (rc != 0) return rc;
    rc = v->LinkNewClust(last);
    if (rc != 0) return rc;
    const uint32_t added = v->GetEntry(last);
    rc = WriteClust(added, clust.get());  // zeros
    if (rc != 0) return rc;
    slotClust = added, slotSi = 0, slotIdx = 0, slotSect = v->ClustToSect(added);
    std::memset(sect.get(), 0, v->bytesPerSect);
  } else {
    rc = ksFatRead(FileHandle(), slotSect, sect.get(), 1);
    if (rc != 0) return rc;
  }

  FAT_DIRENTRY e;
  std::memset(e.bytes, 0, sizeof e.bytes);
  std::memcpy(e.bytes, name11, 11);
  e.bytes[FAT_DE_ATTR] = attr;
  uint16_t date = 0, time = 0;
  NowStamp(&date, &time);
  put_le16(e.bytes, FAT_DE_TIME, time);
  put_le16(e.bytes, FAT_DE_DATE, date);
  uint32_t dirClust = 0;
  if (attr & FAT_ATTR_DIR) {
    dirClust = v->SelectFreeClust(0);
    if (dirClust == 0) return KSERR_NO_DISK_SPACE;
    rc = v->SetEntry(dirClust, FAT_ENTRY_EOC_MARK);
    if (rc != 0) return rc;
    SetStartClust(&e, dirClust);
  }
  std::memcpy(sect.get() + slotIdx * FAT_DIRENTRY_SIZE, e.bytes, FAT_DIRENTRY_SIZE);
  rc = ksFatWrite(FileHandle(), slotSect, sect.get(), 1);
  if (rc != 0) return rc;
  (void)slotClust;
  (void)slotSi;

  if (attr & FAT_ATTR_DIR) {
    std::memset(clust.get(), 0, cb);
    FAT_DIRENTRY dot, dotdot;
    std::memset(dot.bytes, 0, sizeof dot.bytes);
    std::memset(dot.bytes, ' ', 11);
    dot.bytes[0] = '.';
    dot.bytes[FAT_DE_ATTR] = FAT_ATTR_DIR;
    put_le16(dot.bytes, FAT_DE_TIME, time);
    put_le16(dot.bytes, FAT_DE_DATE, date);
    dotdot = dot;
    dotdot.bytes[1] = '.';
    SetStartClust(&dot, dirClust);
    // The parent is the root here, and a root parent is written as 0 even on FAT32, where the root
    // has a cluster number.
    SetStartClust(&dotdot, 0);
    std::memcpy(clust.get(), dot.bytes, FAT_DIRENTRY_SIZE);
    std::memcpy(clust.get() + FAT_DIRENTRY_SIZE, dotdot.bytes, FAT_DIRENTRY_SIZE);
    rc = WriteClust(dirClust, clust.get());
    if (rc != 0) return rc;
  }
  return FileWriteFat();
}

// Works on the table in memory alone; the caller writes the FAT. A start of 0, as for an empty
// file, frees nothing.
int FAT_FILE_OPS::FreeChain(uint32_t start) {
  FAT_VARS* v = FileVars();
  uint32_t c = start;
  // Freeing as we go ends a loop at the first cluster met twice (now free).
  for (uint64_t n = 0; v->IsClust(c) && n <= v->clustCount; ++n) {
    const uint32_t next = v->GetEntry(c);
    if (next == FAT_ENTRY_FREE || next == FAT_ENTRY_RESERVED) break;  // not ours
    v->SetEntry(c, FAT_ENTRY_FREE);
    c = next;
  }
  return 0;
}

// The long-name parts go first, then the entry, and the clusters last. A stop in between leaves
// clusters that belong to no file, not a live entry whose clusters could be given to another one.
int FAT_FILE_OPS::FileDelete(const char* path, uint8_t mask) {
  if (!path) return KSERR_BAD_ARGUMENT;
  if (!Mounted()) return KSERR_FAT_NOT_LOADED;
  FAT_FILE* f = nullptr;
  int rc = OpenFile(path, &f, mask);
  if (rc != 0) return rc;
  rc = ClearLongNameBefore(f);
  if (rc == 0) {
    f->entry.bytes[0] = FAT_DE_DELETED;
    rc = FileUpdateDirEntry(f);
  }
  if (rc == 0) {
    FreeChain(f->GetStartClust());
    rc = FileWriteFat();
  }
  delete f;
  return rc;
}

namespace {
// Splits a path (drive prefix and leading '\' passed over) into its directory
// part and its last component.
void SplitPath(const char* path, std::string* dir, std::string* name) {
  // C:\A\B.TXT gives A and B.TXT; a name in the root gives an empty directory part.
  const std::string p = SkipPrefix(path);
  const size_t slash = p.rfind('\\');
  if (slash == std::string::npos) {
    dir->clear();
    *name = p;
  } else {
    *dir = p.substr(0, slash);
    *name = p.substr(slash + 1);
  }
}

bool SameTextNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(static_cast<uint8_t>(a[i])) != Upper(static_cast<uint8_t>(b[i]))) return false;
  return true;
}
}  // namespace

// Within one directory the entry just gets a new name. Otherwise FileCreate makes an entry, which
// it does in the root only, and the old entry's contents are carried over to it. The file's data
// clusters stay where they are in both cases.
int FAT_FILE_OPS::FileRename(const char* oldPath, const char* newPath, uint8_t mask) {
  if (!oldPath || !newPath) return KSERR_BAD_ARGUMENT;
  if (!Mounted()) return KSERR_FAT_NOT_LOADED;
  FAT_VARS* v = FileVars();
  std::string oldDir, oldName, newDir, newName;
  SplitPath(oldPath, &oldDir, &oldName);
  SplitPath(newPath, &newDir, &newName);
  uint8_t new11[11];
  FileNameToDirEntry(newName.c_str(), new11);
  if (new11[0] == ' ' || new11[0] == FAT_DE_DELETED || new11[0] == 0x05) return KSERR_BAD_ARGUMENT;
  for (uint8_t c : new11)
    if (BadNameChar(c)) return KSERR_BAD_ARGUMENT;

  FAT_FILE* f = nullptr;
  int rc = OpenFile(oldPath, &f, mask);
  if (rc != 0) return rc;
  std::unique_ptr<FAT_FILE, void (*)(FAT_FILE*)> hold(f, [](FAT_FILE* p) { delete p; });
  const bool isLabel = (f->GetAttr() & FAT_ATTR_VOLUME) != 0;

  if (SameTextNoCase(oldDir, newDir)) {
    // Another entry of the same kind may not carry the new name already.
    FAT_FILE* other = nullptr;
    const std::string target = newDir.empty() ? newName : newDir + "\\" + newName;
    rc = OpenFile(target.c_str(), &other, 0);
    if (rc == 0) {
      // A change of case alone, or the same name again, finds the very entry being renamed and is
      // allowed.
      const bool same = other->entryClust == f->entryClust && other->sectIndex == f->sectIndex &&
                        other->entryIndex == f->entryIndex;
      // A label and a file may share a name, so only a clash within the same kind counts.
      const bool otherLabel = (other->GetAttr() & FAT_ATTR_VOLUME) != 0;
      delete other;
      if (!same && otherLabel == isLabel) return KSERR_FAT_FILE_EXISTS;
    } else if (rc != KSERR_FAT_FILE_NOT_FOUND) {
      return rc;
    }
    // Has to come before the new name is copied in, because the checksum in the long-name parts
    // belongs to the old one.
    rc = ClearLongNameBefore(f);
    if (rc != 0) return rc;
    std::memcpy(f->entry.bytes, new11, 11);
    return FileUpdateDirEntry(f);
  }

  // Into another directory: a new entry there takes the old one's contents.
  rc = FileCreate(newPath, f->GetAttr());
  if (rc != 0) return rc;
  FAT_FILE* n = nullptr;
  rc = OpenFile(newPath, &n, 0);
  if (rc != 0) return rc;
  std::unique_ptr<FAT_FILE, void (*)(FAT_FILE*)> holdNew(n, [](FAT_FILE* p) { delete p; });
  const uint32_t fresh = n->GetStartClust();  // the new directory's own cluster, unused after the copy
  // The whole entry is taken over, with start cluster, size, time and attributes, and then the
  // name is put right. Until the old entry is deleted below, both name the same clusters, so the
  // data can be reached throughout.
  n->entry = f->entry;
  std::memcpy(n->entry.bytes, new11, 11);
  rc = FileUpdateDirEntry(n);
  if (rc != 0) return rc;
  rc = ClearLongNameBefore(f);
  if (rc != 0) return rc;
  f->entry.bytes[0] = FAT_DE_DELETED;
  rc = FileUpdateDirEntry(f);
  if (rc != 0) return rc;
  if (f->GetAttr() & FAT_ATTR_DIR) {
    const uint32_t moved = f->GetStartClust();
    if (v->IsClust(moved)) {
      EngBuf sect;
      if (sect.Alloc(v->bytesPerSect) != 0) return KSERR_NO_MEMORY;
      const uint32_t s = v->ClustToSect(moved);
      rc = ksFatRead(FileHandle(), s, sect.get(), 1);
      if (rc != 0) return rc;
      FAT_DIRENTRY dd;
      // The second entry of a directory is "..", which must name the new parent.
      std::memcpy(dd.bytes, sect.get() + FAT_DIRENTRY_SIZE, FAT_DIRENTRY_SIZE);
      const uint32_t parent = n->dirStartClust == v->rootClust ? 0 : n->dirStartClust;
      SetStartClust(&dd, parent);
      std::memcpy(sect.get() + FAT_DIRENTRY_SIZE, dd.bytes, FAT_DIRENTRY_SIZE);
      rc = ksFatWrite(FileHandle(), s, sect.get(), 1);
      if (rc != 0) return rc;
    }
    // FileCreate gave the new directory a cluster of its own, which nothing names now that the
    // entry points to the moved one. For a file this step is not reached.
    if (v->IsClust(fresh) && fresh != moved) {
      v->SetEntry(fresh, FAT_ENTRY_FREE);
      return FileWriteFat();
    }
  }
  return 0;
}

int FAT_FILE_OPS::FileCopy(const char* srcPath, const char* destName, uint8_t mask) {
  if (!srcPath || !destName) return KSERR_BAD_ARGUMENT;
  if (!Mounted()) return KSERR_FAT_NOT_LOADED;
  FAT_VARS* v = FileVars();
  FAT_FILE* s = nullptr;
  int rc = OpenFile(srcPath, &s, mask);
  if (rc != 0) return rc;
  std::unique_ptr<FAT_FILE, void (*)(FAT_FILE*)> holdSrc(s, [](FAT_FILE* p) { delete p; });
  // A directory's clusters copied as data would make a second directory
  // sharing every file with the first.
  if (!IsPlain(s)) return 1;
  rc = CheckChain(s);
  if (rc != 0) return rc;
  // Refuses an existing destination before body runs, so the clean-up below cannot delete a file
  // that was there before.
  rc = FileCreate(destName, s->GetAttr());
  if (rc != 0) return rc;

  // Gathered in a lambda so that its many exits share one clean-up: a copy that fails is deleted
  // again, and the error that stopped it is the one returned.
  auto body = [&]() -> int {
    FAT_FILE* d = nullptr;
    int r = OpenFile(destName, &d, 0);
    if (r != 0) return r;
    std::unique_ptr<FAT_FILE, void (*)(FAT_FILE*)> holdDest(d, [](FAT_FILE* p) { delete p; });
    const uint64_t cb = ClustBytes();
    // The size decides how many clusters are copied, so clusters the source holds beyond it are
    // not carried over.
    const uint64_t need = (uint64_t{s->GetSize()} + cb - 1) / cb;
    if (need == 0) return FileWriteFat();
    uint32_t sc = s->GetStartClust();
    if (!v->IsClust(sc)) return KSERR_UNEXPECTED;
    if (need > v->clustCount) return KSERR_FAT_BAD_ENTRIES;
    if (need > v->CountFreeClusts()) return KSERR_NO_DISK_SPACE;
    uint32_t dc = v->SelectFreeClust(0);
    if (dc == 0) return KSERR_NO_DISK_SPACE;
    r = v->SetEntry(dc, FAT_ENTRY_EOC_MARK);
    if (r != 0) return r;
    d->SetStartClust(dc);
    put_le32(d->entry.bytes, FAT_DE_SIZE, s->GetSize());
    // Time and date are neighbouring words, so four bytes carry both, and the copy keeps the
    // source's stamp.
    std::memcpy(d->entry.bytes + FAT_DE_TIME, s->entry.bytes + FAT_DE_TIME, 4);
    r = FileUpdateDirEntry(d);
    if (r != 0) return r;
    EngBuf buf;
    if (buf.Alloc(static_cast<uint32_t>(cb)) != 0) return KSERR_NO_MEMORY;
    for (uint64_t k = 0; k < need; ++k) {
      if (!v->IsClust(sc)) return KSERR_UNEXPECTED;  // the source chain ran out
      r = ReadClust(sc, buf.get());
      if (r != 0) return r;
      r = WriteClust(dc, buf.get());
      if (r != 0) return r;
      // Another cluster is linked only while more data is to come: three clusters take two links,
      // and the chain ends with the last one written.
      if (k + 1 < need) {
        sc = v->GetEntry(sc);
        r = v->LinkNewClust(dc);
        if (r != 0) return r;
        dc = v->GetEntry(dc);
      }
    }
    return FileWriteFat();
  };
  rc = body();
  if (rc != 0 && rc != KSERR_FAT_FILE_EXISTS) FileDelete(destName, 0);
  return rc;
}

int FAT_FILE_OPS::CountRootEntries(uint32_t* count) {
  if (!count) return KSERR_BAD_ARGUMENT;
  *count = 0;
  if (!HaveGeometry()) return KSERR_FAT_NOT_LOADED;
  FAT_VARS* v = FileVars();
  EngBuf b;
  if (b.Alloc(v->bytesPerSect) != 0) return KSERR_NO_MEMORY;
  const uint32_t perSect = v->bytesPerSect / FAT_DIRENTRY_SIZE;
  uint32_t n = 0;
  const int rc = WalkDirSects(0, b.get(), [&](uint8_t* s, uint32_t, uint32_t, uint32_t) {
    for (uint32_t k = 0; k < perSect; ++k) {
      if (s[k * FAT_DIRENTRY_SIZE] == FAT_DE_END) return kWalkStop;
      // Counts slots, not files: deleted entries, labels and long-name parts all add to the number
      // up to the end mark.
      ++n;
    }
    return 0;
  });
  if (rc != 0) return rc;
  *count = n;
  return 0;
}

int FAT_FILE_OPS::FileListDir(const char* path, const std::function<int(const char* name)>& fn) {
  if (!path) return KSERR_BAD_ARGUMENT;
  if (!HaveGeometry()) return KSERR_FAT_NOT_LOADED;
  FAT_VARS* v = FileVars();
  EngBuf b;
  if (b.Alloc(v->bytesPerSect) != 0) return KSERR_NO_MEMORY;
  uint32_t dirStart = 0;
  const char* rest = SkipPrefix(path);
  // Nothing left after the prefix, as with C:\, means the root, for which the start cluster stays
  // 0.
  if (*rest) {
    uint32_t dir = 0, ec = 0, si = 0, ei = 0;
    int rc = FileFindDirEntry(path, b.get(), FAT_ATTR_DIR, &dir, &ec, &si, &ei);
    if (rc != 0) return rc;
    FAT_DIRENTRY e;
    std::memcpy(e.bytes, b.get() + ei * FAT_DIRENTRY_SIZE, FAT_DIRENTRY_SIZE);
    dirStart = GetStartClust(&e);
    if (dirStart != 0 && !v->IsClust(dirStart)) return KSERR_FAT_BAD_DIR_CLUST;
  }
  const uint32_t perSect = v->bytesPerSect / FAT_DIRENTRY_SIZE;
  int answer = 0;
  const int rc = WalkDirSects(dirStart, b.get(), [&](uint8_t* s, uint32_t, uint32_t, uint32_t) {
    for (uint32_t k = 0; k < perSect; ++k) {
      const uint8_t* e = s + k * FAT_DIRENTRY_SIZE;
      if (e[0] == FAT_DE_END) return kWalkStop;
      if (e[0] == FAT_DE_DELETED || IsLongName(e[FAT_DE_ATTR]) || (e[FAT_DE_ATTR] & (FAT_ATTR_DIR | FAT_ATTR_VOLUME)))
        continue;
      // Room for eight characters, a dot, three more and the terminator, which the zero fill
      // supplies.
      char name[13] = {};
      size_t n = 0;
      for (uint32_t i = 0; i < 8 && e[i] != ' '; ++i) name[n++] = static_cast<char>(e[i]);
      if (e[FAT_DE_EXT] != ' ') {
        name[n++] = '.';
        for (uint32_t i = 0; i < 3 && e[FAT_DE_EXT + i] != ' '; ++i) name[n++] = static_cast<char>(e[FAT_DE_EXT + i]);
      }
      // A first byte 0x05 stands for 0xE5.
      if (name[0] == 0x05) name[0] = static_cast<char>(0xE5);
      // A nonzero answer stops the listing and is handed back as its result.
      answer = fn(name);
      if (answer != 0) return kWalkStop;
    }
    return 0;
  });
  return rc != 0 ? rc : answer;
}
