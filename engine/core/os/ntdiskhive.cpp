// NT's disk registry data inside the SYSTEM hive files on disk: renaming the
// DISK key's values, and the swap that makes the prepared value current in
// writes a power cut can stop anywhere.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/files/ksfile.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/le.h"
#include "engine/core/os/ntdiskinfo.h"

namespace {

using ul = unsigned long;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// ---------------------------------------------------------------------------
// Values of the DISK key inside a hive file.
//
// The file is NT's registry format: a 4 KB base block "regf", then bins
// "hbin" of cells.  A cell starts with its size (negative while in use); cell
// offsets count from the first bin.  The walk reads the 8 KB from the start of
// a cell's 4 KB page and takes nothing from outside what it read.

namespace {

// Texts of the hive walk's failures.
const char* const pRegErrors[] = {
    "",
    "Error reading registry file",
    "Bad registry file header",
    "Error reading registry file page 0",
    "Bad registry file page 0 header",
    "Bad root node format",
    "Error reading HKLM\\SYSTEM index",
    "Bad format in HKLM\\SYSTEM index",
    "HKLM\\SYSTEM\\DISK directory missing",
    "Error reading HKLM\\SYSTEM\\DISK directory",
    "Bad format in Error reading HKLM\\SYSTEM\\DISK directory",
    "Error reading HKLM\\SYSTEM\\DISK key table",
    "Bad size of HKLM\\SYSTEM\\DISK key table",
    "Error reading HKLM\\SYSTEM\\DISK entry",
    "Bad format in HKLM\\SYSTEM\\DISK entry",
    "Unsupported format in HKLM\\SYSTEM\\DISK entry",
    "HKLM\\SYSTEM\\DISK\\<key> entry missing",
    "Error reading HKLM\\SYSTEM\\DISK\\<key> entry header",
};
enum RegError {
  kRegReadFile = 1,
  kRegBadHeader,
  kRegReadPage0,
  kRegBadPage0,
  kRegBadRoot,
  kRegReadIndex,
  kRegBadIndex,
  kRegDiskMissing,
  kRegReadDisk,
  kRegBadDisk,
  kRegReadTable,
  kRegBadTable,
  kRegReadEntry,
  kRegBadEntry,
  kRegUnsupportedEntry,
  kRegEntryMissing,
  kRegReadEntryHeader,
};

constexpr uint32_t kBaseBlockSize = 4096;
constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kWindowSize = 8192;
constexpr uint32_t kWorkAreaSize = 16384;
constexpr uint32_t kBinHeaderSize = 32;
constexpr uint32_t kNoCell = 0xFFFFFFFFu;
// Cell offsets are positive 32-bit numbers in the format.
constexpr uint32_t kMaxCellOffset = 0x7FFFFFFFu;
constexpr uint32_t kMaxNameChars = 255;

// Key node fields (from the cell's start, after its size).
constexpr uint32_t kNkFlags = 0x02;
constexpr uint32_t kNkSubkeyCount = 0x14;
constexpr uint32_t kNkSubkeyList = 0x1C;
constexpr uint32_t kNkValueCount = 0x24;
constexpr uint32_t kNkValueList = 0x28;
constexpr uint32_t kNkNameLength = 0x48;
constexpr uint32_t kNkName = 0x4C;
constexpr uint16_t kNkCompressedName = 0x20;
constexpr uint32_t kRootMinSize = 52;
constexpr uint32_t kDiskKeyMinSize = 56;
// Value node fields.
constexpr uint32_t kVkNameLength = 0x02;
constexpr uint32_t kVkDataLength = 0x04;
constexpr uint32_t kVkDataOffset = 0x08;
constexpr uint32_t kVkInlineData = 0x80000000u;  // data kept in the offset field
constexpr uint32_t kSector = 512;

// The DISK key's value names (all of one length: renamed in place).
constexpr const char* kInformation = "Information";
constexpr const char* kVirtualInfo = "VirtualInfo";
constexpr const char* kBackupInfo = "Backup_Info";
constexpr uint32_t kVkFlags = 0x10;
constexpr uint32_t kVkSpare = 0x12;
// The swap marks the prepared value and the current one in their cells'
// spare words, so that a swap a restart cut off can tell them apart by more
// than their names, which it changes.
constexpr uint16_t kMarkNew = 0x564E;  // "NV"
constexpr uint16_t kMarkOld = 0x4F56;  // "VO"
// Hidden list entries looked at behind the count.
constexpr uint32_t kMaxHidden = 64;
constexpr uint32_t kVkName = 0x14;
constexpr uint16_t kVkCompressedName = 0x01;
constexpr uint32_t kVkUnsupportedBit = 0x08000000u;  // bit 27 of the data length
constexpr uint32_t kValueMinSize = 8;

// A name as stored in a cell: one byte a character (compressed) or UTF-16.
// Key names compare without regard to case; value names byte for byte.
bool StoredNameIs(const uint8_t* p, uint32_t bytes, bool compressed, const char* name, bool anyCase) {
  const size_t n = std::strlen(name);
  if (bytes != (compressed ? n : 2 * n)) return false;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = compressed ? p[i] : get_le16(p, 2 * i);
    const uint32_t want = static_cast<uint8_t>(name[i]);
    if (c == want) continue;
    if (anyCase && c < 0x80 && Upper(static_cast<char>(c)) == Upper(name[i])) continue;
    return false;
  }
  return true;
}

void StoreName(uint8_t* p, bool compressed, const char* name) {
  const size_t n = std::strlen(name);
  for (size_t i = 0; i < n; ++i) {
    if (compressed)
      p[i] = static_cast<uint8_t>(name[i]);
    else
      put_le16(p, 2 * i, static_cast<uint8_t>(name[i]));
  }
}

// One window of the file read into a buffer, and a cell inside it.
struct Window {
  uint64_t page = 0;  // file offset of the first byte read
  uint32_t got = 0;   // bytes read
  uint32_t at = 0;    // the cell's place in the buffer
  uint32_t size = 0;  // the cell's size, its size field included
};

// Where a value's name lies in the file.
struct NamePlace {
  bool found = false;
  uint64_t page = 0;
  uint32_t got = 0;
  uint32_t at = 0;  // of the name in the window
  bool compressed = true;
};

// A value cell of the DISK key, where it lies in the file.
struct ValuePlace {
  bool isValue = false;  // a "vk" cell
  uint64_t cellAt = 0;   // file offset of the cell (its size field)
  uint64_t page = 0;     // the window it was read in
  uint32_t got = 0;
  uint32_t at = 0;       // of the name in that window
  uint32_t nameBytes = 0;
  bool nameFits = false;  // the name lies within the cell
  bool compressed = true;
  uint32_t dataLength = 0;
  uint32_t dataOffset = 0;
  uint16_t spare = 0;    // the cell's spare word: the swap's mark of its two values
  std::string name;      // the stored bytes
};

// The DISK key: where its value count and value list lie, and its values.
struct DiskKeyPlace {
  uint64_t countAt = 0;  // file offset of the key's value count
  uint64_t listAt = 0;   // file offset of the list's first entry
  std::vector<uint32_t> list;
  std::vector<ValuePlace> values;  // by list position
  // The list cell's entries behind the count, where a swap hides values while
  // it renames them; an entry that names no value cell in use is not a value.
  std::vector<uint32_t> hidden;
  std::vector<ValuePlace> hiddenValues;
};

class DiskKeyWalk {
 public:
  DiskKeyWalk(FILE_BASE* file, uint8_t* work) : file_(file), list_(work), cell_(work + kWindowSize) {}

  // Walks to the DISK key and reads every value cell of its list; 0 or a text
  // number.
  int Locate(DiskKeyPlace* key) {
    *key = DiskKeyPlace{};
    if (ksFileSize(file_, &fileSize_) != 0 || fileSize_ < kBaseBlockSize) return kRegReadFile;

    // 1. The base block.
    if (ksFileSeek(file_, 0, KSFILE_SEEK_SET) != 0) return kRegReadFile;
    uint32_t n = 0;
    if (ksFileRead(file_, list_, kBaseBlockSize, &n) != 0 || n != kBaseBlockSize) return kRegReadFile;
    if (std::memcmp(list_, "regf", 4) != 0) return kRegBadHeader;

    // 2. The first bin and its first cell, the root key.
    Window w;
    if (!ReadWindow(kBaseBlockSize, list_, &w)) return kRegReadPage0;
    if (std::memcmp(list_, "hbin", 4) != 0) return kRegBadPage0;
    if (!PlaceCell(list_, kBinHeaderSize, kRootMinSize, &w) || !IsNode(list_, w, "nk")) return kRegBadRoot;
    const uint32_t subkeys = get_le32(list_, w.at + 4 + kNkSubkeyCount);
    const uint32_t subkeyList = get_le32(list_, w.at + 4 + kNkSubkeyList);

    // 3, 4. The root's "lf" list and its DISK entry.
    if (int rc = ReadCell(subkeyList, list_, 8, kRegReadIndex, kRegBadIndex, &w)) return rc;
    const uint32_t entries = get_le16(list_, w.at + 6);
    if (!IsNode(list_, w, "lf") || entries != subkeys || 8 + uint64_t{entries} * 8 > w.size) return kRegBadIndex;
    uint32_t values = 0, valueList = kNoCell;
    bool disk = false;
    for (uint32_t i = 0; i < entries && !disk; ++i) {
      const uint32_t e = w.at + 8 + i * 8;
      if (!StoredNameIs(list_ + e + 4, 4, true, "DISK", true)) continue;
      Window k;
      if (int rc = ReadCell(get_le32(list_, e), cell_, kDiskKeyMinSize, kRegReadDisk, kRegBadDisk, &k)) return rc;
      if (!IsNode(cell_, k, "nk") || k.size < 4 + kNkName) return kRegBadDisk;
      const uint32_t nameBytes = get_le16(cell_, k.at + 4 + kNkNameLength);
      if (4 + kNkName + uint64_t{nameBytes} > k.size) return kRegBadDisk;
      // The hint holds only four characters: the name itself decides.
      const bool compressed = get_le16(cell_, k.at + 4 + kNkFlags) & kNkCompressedName;
      if (!StoredNameIs(cell_ + k.at + 4 + kNkName, nameBytes, compressed, "DISK", true)) continue;
      values = get_le32(cell_, k.at + 4 + kNkValueCount);
      valueList = get_le32(cell_, k.at + 4 + kNkValueList);
      if (values == 0) return kRegBadDisk;
      key->countAt = k.page + k.at + 4 + kNkValueCount;
      disk = true;
    }
    if (!disk) return kRegDiskMissing;

    // 5. The value list.
    if (int rc = ReadCell(valueList, list_, 4 + uint64_t{values} * 4, kRegReadTable, kRegBadTable, &w)) return rc;
    key->listAt = w.page + w.at + 4;
    key->list.resize(values);
    for (uint32_t v = 0; v < values; ++v) key->list[v] = get_le32(list_, w.at + 4 + v * 4);
    const uint32_t room = (w.size - 4) / 4;
    for (uint32_t v = values; v < room && v < values + kMaxHidden; ++v)
      key->hidden.push_back(get_le32(list_, w.at + 4 + v * 4));

    // 6. The value cells.
    key->values.assign(values, ValuePlace{});
    for (uint32_t v = 0; v < values; ++v) {
      Window c;
      if (int rc = ReadCell(key->list[v], cell_, kValueMinSize, kRegReadEntry, kRegBadEntry, &c)) return rc;
      if (IsNode(cell_, c, "vk")) ReadValue(c, &key->values[v]);
    }
    key->hiddenValues.assign(key->hidden.size(), ValuePlace{});
    for (size_t v = 0; v < key->hidden.size(); ++v) {
      Window c;
      if (ReadCell(key->hidden[v], cell_, kValueMinSize, kRegReadEntry, kRegBadEntry, &c) != 0) continue;
      if (IsNode(cell_, c, "vk")) ReadValue(c, &key->hiddenValues[v]);
    }
    return 0;
  }

  void ReadValue(const Window& c, ValuePlace* out) {
    {
      ValuePlace& place = *out;
      place.isValue = true;
      place.cellAt = c.page + c.at;
      place.page = c.page;
      place.got = c.got;
      place.nameBytes = get_le16(cell_, c.at + 4 + kVkNameLength);
      place.nameFits = 4 + kVkName + uint64_t{place.nameBytes} <= c.size;
      place.compressed = get_le16(cell_, c.at + 4 + kVkFlags) & kVkCompressedName;
      place.at = c.at + 4 + kVkName;
      place.dataLength = get_le32(cell_, c.at + 4 + kVkDataLength);
      place.dataOffset = get_le32(cell_, c.at + 4 + kVkDataOffset);
      place.spare = get_le16(cell_, c.at + 4 + kVkSpare);
      if (place.nameFits)
        place.name.assign(reinterpret_cast<const char*>(cell_ + place.at), place.nameBytes);
    }
  }

  // Whether a located value has this name (byte for byte).
  static bool ValueIs(const ValuePlace& v, const char* name) {
    if (!v.isValue || !v.nameFits) return false;
    return StoredNameIs(reinterpret_cast<const uint8_t*>(v.name.data()), v.nameBytes, v.compressed, name, false);
  }

  // Finds every old name's value cell; 0 or a text number.  *missing is the
  // first rename whose name is not there.
  int Find(const NT_VALUE_RENAME* renames, uint32_t count, std::vector<NamePlace>* places, uint32_t* missing) {
    places->assign(count, NamePlace{});
    DiskKeyPlace key;
    if (int rc = Locate(&key)) return rc;
    for (const ValuePlace& v : key.values) {
      if (!v.isValue) continue;
      for (uint32_t r = 0; r < count; ++r) {
        NamePlace& place = (*places)[r];
        const size_t len = std::strlen(renames[r].pszName);
        if (place.found || (v.nameBytes != len && v.nameBytes != 2 * len)) continue;
        if (!v.nameFits) return kRegBadEntry;
        if (!ValueIs(v, renames[r].pszName)) continue;
        if (v.dataLength & kVkUnsupportedBit) return kRegUnsupportedEntry;
        place = NamePlace{true, v.page, v.got, v.at, v.compressed};
        break;
      }
    }
    for (uint32_t r = 0; r < count; ++r) {
      if ((*places)[r].found) continue;
      *missing = r;
      return kRegEntryMissing;
    }
    return 0;
  }

  // Changes `length` bytes at file offset `at` (the function gets them to
  // edit), rewriting only the sectors they touch: a change inside one sector
  // is then made whole or not at all when the power goes.  0 or a file-layer
  // code.
  template <typename Edit>
  int Modify(uint64_t at, uint32_t length, Edit edit) {
    const uint64_t first = at & ~uint64_t{kSector - 1};
    const uint64_t end = (at + length + kSector - 1) & ~uint64_t{kSector - 1};
    if (end - first > kWindowSize || at + length > fileSize_) return KSERR_FILE_READ;
    // The file's last sector may be short.
    const uint32_t span = static_cast<uint32_t>((end < fileSize_ ? end : fileSize_) - first);
    if (int rc = ksFileSeek(file_, static_cast<int64_t>(first), KSFILE_SEEK_SET)) return rc;
    uint32_t n = 0;
    if (int rc = ksFileRead(file_, cell_, span, &n)) return rc;
    if (n != span) return KSERR_FILE_READ;
    edit(cell_ + (at - first));
    if (int rc = ksFileSeek(file_, static_cast<int64_t>(first), KSFILE_SEEK_SET)) return rc;
    if (int rc = ksFileWrite(file_, cell_, span, &n)) return rc;
    return n == span ? 0 : KSERR_FILE_SHORT_WRITE;
  }
  int Patch(uint64_t at, const void* bytes, uint32_t length) {
    return Modify(at, length, [&](uint8_t* p) { std::memcpy(p, bytes, length); });
  }
  uint64_t FileSize() const { return fileSize_; }

  // Rewrites one name in place: reads its window again (an earlier rename
  // may have changed it), checks the old name is still there, writes the
  // window back.  0, a text number (negative) or a file-layer code.
  int Rename(const NamePlace& place, const NT_VALUE_RENAME& r) {
    Window w;
    if (!ReadWindow(place.page, cell_, &w) || w.got != place.got) return -kRegReadEntryHeader;
    const uint32_t bytes = static_cast<uint32_t>(std::strlen(r.pszName) * (place.compressed ? 1 : 2));
    if (uint64_t{place.at} + bytes > w.got ||
        !StoredNameIs(cell_ + place.at, bytes, place.compressed, r.pszName, false))
      return -kRegReadEntryHeader;
    StoreName(cell_ + place.at, place.compressed, r.pszNewName);
    if (int rc = ksFileSeek(file_, static_cast<int64_t>(place.page), KSFILE_SEEK_SET)) return rc;
    uint32_t n = 0;
    return ksFileWrite(file_, cell_, w.got, &n);
  }

 private:
  // Reads up to 8 KB at `page` (4 KB at least, never past the file's end).
  bool ReadWindow(uint64_t page, uint8_t* buf, Window* w) {
    *w = Window{};
    if (page >= fileSize_ || fileSize_ - page < kPageSize) return false;
    const uint32_t want = static_cast<uint32_t>(fileSize_ - page < kWindowSize ? fileSize_ - page : kWindowSize);
    if (ksFileSeek(file_, static_cast<int64_t>(page), KSFILE_SEEK_SET) != 0) return false;
    uint32_t n = 0;
    if (ksFileRead(file_, buf, want, &n) != 0 || n != want) return false;
    w->page = page;
    w->got = want;
    return true;
  }

  // The cell at `at` of a window: in use, at least minSize bytes, all read.
  static bool PlaceCell(const uint8_t* buf, uint32_t at, uint64_t minSize, Window* w) {
    if (uint64_t{at} + 4 > w->got) return false;
    const int32_t raw = static_cast<int32_t>(get_le32(buf, at));
    if (raw >= 0) return false;
    const uint64_t size = static_cast<uint64_t>(-static_cast<int64_t>(raw));
    if (size < 4 || size < minSize || size > w->got - at) return false;
    w->at = at;
    w->size = static_cast<uint32_t>(size);
    return true;
  }

  // Reads the window of cell `offset` and places the cell.  0 or a text number.
  int ReadCell(uint32_t offset, uint8_t* buf, uint64_t minSize, int readText, int formatText, Window* w) {
    if (offset > kMaxCellOffset) return formatText;
    if (!ReadWindow(kBaseBlockSize + uint64_t{offset & ~(kPageSize - 1)}, buf, w)) return readText;
    if (!PlaceCell(buf, offset & (kPageSize - 1), minSize, w)) return formatText;
    return 0;
  }

  // A cell of at least the size field and two signature bytes with that signature.
  static bool IsNode(const uint8_t* buf, const Window& w, const char* sig) {
    return w.size >= 6 && buf[w.at + 4] == static_cast<uint8_t>(sig[0]) && buf[w.at + 5] == static_cast<uint8_t>(sig[1]);
  }

  FILE_BASE* file_;
  uint8_t* list_;
  uint8_t* cell_;
  uint64_t fileSize_ = 0;
};

int LogRegError(int text) {
  dprintf("ntRenameDiskKey: error %s\n", pRegErrors[text]);
  return KSERR_DISKINFO_FORMAT;
}

// The swap of the DISK values in one open hive file, as a series of small
// writes each of which leaves a usable key: exactly one "Information" (the
// old value or the new one) is listed after every one of them, so that a
// power cut anywhere leaves NT its drive letters.  Values hide behind the
// key's value count while they are renamed, and come back in their places.
// Other values named "Backup_Info" (an earlier run's) go, so that one stays.
// *steps is the number of writes made; *failed says which rename did not
// happen: 1 "VirtualInfo" to "Information" (missing, or its write failed),
// 0 "Information" to "Backup_Info" (any other failure).  0, a text number (negative) or a file-layer code.
// Goes on with a swap that a restart cut off: the prepared value and the old
// one are known by their marks, wherever the swap had put them.  With
// acceptDone, a key that shows the finished swap (no prepared value left
// anywhere) is taken as done; otherwise it lacks "VirtualInfo".
int ResumeSwap(DiskKeyWalk& walk, DiskKeyPlace& key, uint32_t* steps, uint32_t* failed, bool acceptDone) {
  // One step a round, each on the key as the file holds it after the last.
  for (int round = 0; round < 5; ++round) {
    if (round > 0) {
      key = DiskKeyPlace{};
      if (int text = walk.Locate(&key)) return -text;
    }
    const uint32_t n = static_cast<uint32_t>(key.list.size());
    uint32_t iI = n, iB = n;
    for (uint32_t v = 0; v < n; ++v) {
      if (iI == n && DiskKeyWalk::ValueIs(key.values[v], kInformation)) iI = v;
      if (iB == n && DiskKeyWalk::ValueIs(key.values[v], kBackupInfo)) iB = v;
    }
    if (iI == n) {
      *failed = 0;
      return -kRegEntryMissing;
    }
    const uint16_t current = key.values[iI].spare;
    std::vector<uint32_t> all = key.list;
    all.insert(all.end(), key.hidden.begin(), key.hidden.end());
    auto hiddenAt = [&](const char* name, uint16_t mark) {
      for (size_t h = 0; h < key.hiddenValues.size(); ++h)
        if (key.hiddenValues[h].spare == mark && DiskKeyWalk::ValueIs(key.hiddenValues[h], name))
          return static_cast<uint32_t>(n + h);
      return kNoCell;
    };
    auto rename = [&](uint32_t at, const char* name) {
      const ValuePlace& p = key.hiddenValues[at - n];
      const int rc = walk.Modify(p.page + p.at, p.nameBytes, [&](uint8_t* b) { StoreName(b, p.compressed, name); });
      if (rc == 0) ++*steps;
      return rc;
    };
    auto exchange = [&](uint32_t a, uint32_t b) {
      if (a == b) return 0;
      const uint32_t lo = a < b ? a : b, hi = a < b ? b : a;
      std::swap(all[a], all[b]);
      const int rc = walk.Modify(key.listAt + uint64_t{lo} * 4, (hi - lo + 1) * 4, [&](uint8_t* p) {
        for (uint32_t i = lo; i <= hi; ++i) put_le32(p, (i - lo) * 4, all[i]);
      });
      if (rc == 0) ++*steps;
      return rc;
    };
    // The prepared value hidden under its own name: it takes the new name.
    if (uint32_t at = hiddenAt(kVirtualInfo, kMarkNew); at != kNoCell && current == kMarkOld) {
      if (int rc = rename(at, kInformation)) {
        *failed = 1;
        return rc;
      }
      continue;
    }
    // Hidden under the new name: it takes the old value's place in the list.
    if (uint32_t at = hiddenAt(kInformation, kMarkNew); at != kNoCell && current == kMarkOld) {
      if (int rc = exchange(iI, at)) return rc;
      continue;
    }
    // The old value hidden: it becomes "Backup_Info".
    if (uint32_t at = hiddenAt(kInformation, kMarkOld); at != kNoCell && current == kMarkNew) {
      if (int rc = rename(at, kBackupInfo)) return rc;
      continue;
    }
    // "Backup_Info" hidden: it comes back behind the listed values.
    if (uint32_t at = hiddenAt(kBackupInfo, kMarkOld); at != kNoCell && iB == n && current == kMarkNew) {
      if (int rc = exchange(n, at)) return rc;
      uint8_t bytes[4];
      put_le32(bytes, 0, n + 1);
      if (int rc = walk.Patch(key.countAt, bytes, 4)) return rc;
      ++*steps;
      dprintf("\nntSwapDiskValues: a swap cut off by a restart is complete.");
      return 0;
    }
    if (acceptDone && *steps == 0 && current == kMarkNew && iB < n) {
      dprintf("\nntSwapDiskValues: the swap was done before a restart.");
      return 0;
    }
    break;
  }
  *failed = 1;
  return -kRegEntryMissing;
}

int SwapValues(DiskKeyWalk& walk, uint32_t* steps, uint32_t* failed, bool acceptDone) {
  *steps = 0;
  *failed = 0;
  DiskKeyPlace key;
  if (int text = walk.Locate(&key)) return -text;
  const uint32_t n = static_cast<uint32_t>(key.list.size());
  uint32_t iI = n, iV = n;
  std::vector<uint32_t> gone;  // list positions of the values that go
  for (uint32_t v = 0; v < n; ++v) {
    const ValuePlace& p = key.values[v];
    const uint32_t len = static_cast<uint32_t>(std::strlen(kInformation));
    if (p.isValue && !p.nameFits && (p.nameBytes == len || p.nameBytes == 2 * len)) return -kRegBadEntry;
    const bool info = DiskKeyWalk::ValueIs(p, kInformation), virt = DiskKeyWalk::ValueIs(p, kVirtualInfo);
    if (info && iI == n)
      iI = v;
    else if (virt && iV == n)
      iV = v;
    else if (info || virt || DiskKeyWalk::ValueIs(p, kBackupInfo))
      gone.push_back(v);
  }
  if (iI == n || iV == n) return ResumeSwap(walk, key, steps, failed, acceptDone);
  if ((key.values[iI].dataLength | key.values[iV].dataLength) & kVkUnsupportedBit) return -kRegUnsupportedEntry;
  const uint32_t oI = key.list[iI], oV = key.list[iV];
  const std::vector<uint32_t> original = key.list;

  // Writes only the run of entries that change.
  auto writeList = [&](const std::vector<uint32_t>& list) {
    uint32_t lo = n, hi = 0;
    for (uint32_t i = 0; i < n; ++i)
      if (key.list[i] != list[i]) {
        lo = lo < i ? lo : i;
        hi = i;
      }
    if (lo == n) return 0;
    const int rc = walk.Modify(key.listAt + uint64_t{lo} * 4, (hi - lo + 1) * 4, [&](uint8_t* p) {
      for (uint32_t i = lo; i <= hi; ++i) put_le32(p, (i - lo) * 4, list[i]);
    });
    if (rc == 0) {
      key.list = list;
      ++*steps;
    }
    return rc;
  };
  auto writeCount = [&](uint32_t count) {
    uint8_t bytes[4];
    put_le32(bytes, 0, count);
    const int rc = walk.Patch(key.countAt, bytes, 4);
    if (rc == 0) ++*steps;
    return rc;
  };
  auto rename = [&](const ValuePlace& p, const char* name) {
    const int rc = walk.Modify(p.page + p.at, p.nameBytes, [&](uint8_t* b) { StoreName(b, p.compressed, name); });
    if (rc == 0) ++*steps;
    return rc;
  };

  // 0. The marks: the prepared value new, the current one old, no other.
  auto mark = [&](const ValuePlace& p, uint16_t m) {
    if (p.spare == m) return 0;
    const int rc = walk.Modify(p.cellAt + 4 + kVkSpare, 2, [&](uint8_t* b) { put_le16(b, 0, m); });
    if (rc == 0) ++*steps;
    return rc;
  };
  for (uint32_t v : gone)
    if (int rc = mark(key.values[v], 0)) return rc;
  if (int rc = mark(key.values[iI], kMarkOld)) return rc;
  if (int rc = mark(key.values[iV], kMarkNew)) return rc;
  // 1. The values that will be hidden go to the end of the list, the prepared
  //    one last; the listed set stays the same.
  std::vector<uint32_t> list;
  for (uint32_t v = 0; v < n; ++v)
    if (v != iV && std::find(gone.begin(), gone.end(), v) == gone.end()) list.push_back(key.list[v]);
  const uint32_t shown = static_cast<uint32_t>(list.size());  // listed while the names change
  for (uint32_t v : gone) list.push_back(key.list[v]);
  list.push_back(oV);
  if (int rc = writeList(list)) return rc;
  // 2. Hidden: "VirtualInfo" and the values that go.  "Information" stays.
  if (int rc = writeCount(shown)) return rc;
  // 3. The hidden prepared value takes the name "Information".
  if (int rc = rename(key.values[iV], kInformation)) {
    *failed = 1;
    return rc;
  }
  // 4. It takes the old value's place in the list; the old one is hidden.
  const uint32_t atI = static_cast<uint32_t>(std::find(list.begin(), list.end(), oI) - list.begin());
  list[atI] = oV;
  list[n - 1] = oI;
  if (int rc = writeList(list)) return rc;
  // 5. The hidden old value becomes "Backup_Info".
  if (int rc = rename(key.values[iI], kBackupInfo)) return rc;
  // 6. It moves to the first hidden place and is listed again.
  std::swap(list[shown], list[n - 1]);
  if (int rc = writeList(list)) return rc;
  if (int rc = writeCount(shown + 1)) return rc;
  // 7. The listed values in their old order, when that takes one sector:
  //    a key whose list differs only in order is as good, and a torn write
  //    of a longer change could list a value twice.
  std::vector<uint32_t> ordered;
  for (uint32_t v = 0; v < n; ++v)
    if (std::find(gone.begin(), gone.end(), v) == gone.end()) ordered.push_back(original[v]);
  for (uint32_t v : gone) ordered.push_back(original[v]);
  uint32_t lo = n, hi = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (ordered[i] != list[i]) {
      lo = lo < i ? lo : i;
      hi = i;
    }
  if (lo < n && (key.listAt + uint64_t{lo} * 4) / kSector == (key.listAt + uint64_t{hi} * 4 + 3) / kSector) {
    if (int rc = writeList(ordered)) return rc;
  }
  // 8. The values that went are no longer listed: their cells are freed.
  for (uint32_t v : gone) {
    const ValuePlace& p = key.values[v];
    // A damaged list may name one cell twice: a cell still listed stays.
    if (std::find(list.begin(), list.begin() + shown + 1, original[v]) != list.begin() + shown + 1) continue;
    auto release = [](uint8_t* b) {
      const int32_t size = static_cast<int32_t>(get_le32(b, 0));
      if (size < 0) put_le32(b, 0, static_cast<uint32_t>(-size));
    };
    if (int rc = walk.Modify(p.cellAt, 4, release)) return rc;
    ++*steps;
    // Its data, unless it is kept in the value cell or another value uses it.
    if ((p.dataLength & kVkInlineData) || p.dataLength == 0 || p.dataOffset > kMaxCellOffset) continue;
    bool shared = false;
    for (uint32_t w = 0; w < n; ++w)
      if (w != v && key.values[w].isValue && key.values[w].dataOffset == p.dataOffset &&
          std::find(gone.begin(), gone.end(), w) == gone.end())
        shared = true;
    const uint64_t dataAt = kBaseBlockSize + uint64_t{p.dataOffset};
    if (shared || dataAt + 4 > walk.FileSize()) continue;
    if (int rc = walk.Modify(dataAt, 4, release)) return rc;
    ++*steps;
  }
  return 0;
}

}  // namespace

int ntRenameDiskKeys(partition_info_tag* pi, const char* path, const NT_VALUE_RENAME* renames, uint32_t count,
                     uint32_t* failed) {
  uint32_t failedLocal = 0;
  if (!failed) failed = &failedLocal;
  *failed = 0;
  dprintf("\nntRenameDiskKey ... (%s)", path ? path : "(null)");
  if (!path || !renames || count == 0) return KSERR_BAD_ARGUMENT;
  for (uint32_t r = 0; r < count; ++r) {
    const char* a = renames[r].pszName;
    const char* b = renames[r].pszNewName;
    // The name is rewritten in place: the new one must take the same room.
    if (!a || !b || std::strlen(a) == 0 || std::strlen(a) > kMaxNameChars || std::strlen(a) != std::strlen(b)) {
      *failed = r;
      return KSERR_BAD_ARGUMENT;
    }
    dprintf("\nntRenameDiskKey: %s -> %s", a, b);
  }

  void* work = nullptr;
  if (ksGetMemory(kWorkAreaSize, &work) != 0 || !work) return 3;
  int ret = 0;
  FILE_BASE* file = ksFileOpen(path, KSFILE_ENGINE_LAYER | KSFILE_READ_WRITE, pi, nullptr);
  if (!file) {
    ret = KSERR_FILE_CANT_OPEN;
  } else {
    DiskKeyWalk walk(file, static_cast<uint8_t*>(work));
    std::vector<NamePlace> places;
    uint32_t missing = 0;
    const int text = walk.Find(renames, count, &places, &missing);
    if (text != 0) {
      if (text == kRegEntryMissing) *failed = missing;
      ret = LogRegError(text);
    } else {
      // Every name is there: only now is anything written.
      for (uint32_t r = 0; r < count && ret == 0; ++r) {
        const int rc = walk.Rename(places[r], renames[r]);
        if (rc < 0) ret = LogRegError(-rc);
        else ret = rc;
        if (ret != 0) *failed = r;
      }
      if (ret == 0) *failed = count;
    }
    const int closeRet = ksFileClose(file);
    delete file;
    if (ret == 0) ret = closeRet;
  }
  ksFreeMemory(&work);
  dprintf("\nntRenameDiskKey complete (ksRet == %lu)", static_cast<ul>(ret));
  return ret;
}

int ntSwapDiskValues(partition_info_tag* pi, const char* path, uint32_t* steps, uint32_t* failed, int acceptDone) {
  uint32_t stepsLocal = 0, failedLocal = 0;
  if (!steps) steps = &stepsLocal;
  if (!failed) failed = &failedLocal;
  *steps = 0;
  *failed = 0;
  dprintf("\nntSwapDiskValues ... (%s)", path ? path : "(null)");
  if (!path) return KSERR_BAD_ARGUMENT;
  void* work = nullptr;
  if (ksGetMemory(kWorkAreaSize, &work) != 0 || !work) return 3;
  int ret = 0;
  FILE_BASE* file = ksFileOpen(path, KSFILE_ENGINE_LAYER | KSFILE_READ_WRITE, pi, nullptr);
  if (!file) {
    ret = KSERR_FILE_CANT_OPEN;
  } else {
    DiskKeyWalk walk(file, static_cast<uint8_t*>(work));
    const int rc = SwapValues(walk, steps, failed, acceptDone != 0);
    ret = rc < 0 ? LogRegError(-rc) : rc;
    const int closeRet = ksFileClose(file);
    delete file;
    if (ret == 0) ret = closeRet;
  }
  ksFreeMemory(&work);
  dprintf("\nntSwapDiskValues complete (ksRet == %lu, %lu writes)", static_cast<ul>(ret), static_cast<ul>(*steps));
  return ret;
}

int ntRenameDiskKey(partition_info_tag* pi, const char* path, const char* name, const char* newName) {
  const NT_VALUE_RENAME r{name, newName};
  return ntRenameDiskKeys(pi, path, &r, 1, nullptr);
}

