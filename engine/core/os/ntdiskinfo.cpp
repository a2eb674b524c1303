// NT's disk registry data: showing, searching and rebuilding the DISK value,
// the swap of its values inside the SYSTEM hive files, and the notices that
// file-system code sends after changing a partition.  Reading and writing the
// value in the registry are the OS layer's.
#include "engine/core/os/ntdiskinfo.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/disks/enbtman.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/files/ksfile.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/secbuf.h"
#include "engine/core/os/osdevice.h"
#include "engine/core/os/ntstage.h"

namespace {

using ul = unsigned long;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Sizes of the rebuild's working blocks.
constexpr uint32_t kNewInfoBlockSize = 100000;
constexpr uint32_t kLayoutBlockSize = 100000;
constexpr uint32_t kLayoutRequestSize = 50000;

const char* FtTypeName(uint32_t t) {
  switch (t) {
    case FT_MIRROR: return "Mirror";
    case FT_STRIPE: return "Stripe";
    case FT_STRIPE_WITH_PARITY: return "StripeWithParity";
    case FT_VOLUME_SET: return "VolumeSet";
    case FT_NOT_A_MEMBER: return "NotAnFtMember";
    case FT_WHOLE_DISK: return "WholeDisk";
    default: return "Unknown";
  }
}

const char* FtStateName(uint32_t s) {
  switch (s) {
    case 0: return "Healthy";
    case 1: return "Orphaned";
    case 2: return "Regenerating";
    case 3: return "Initializing";
    case 4: return "SyncRedundantCopy";
    default: return "Unknown";
  }
}

// The offsets (within the area) of every member record of a fault-tolerance
// area; false when its components do not fit in it.
bool FtMembers(const uint8_t* ft, uint32_t size, std::vector<uint32_t>* members) {
  members->clear();
  if (size == 0) return true;
  if (size < FT_REGISTRY_HEADER_SIZE) return false;
  const uint32_t components = get_le16(ft, 0);
  uint64_t pos = FT_REGISTRY_HEADER_SIZE;
  for (uint32_t c = 0; c < components; ++c) {
    if (pos + FT_DESCRIPTION_SIZE > size) return false;
    const uint32_t count = get_le16(ft, pos);
    const uint64_t next = pos + FT_DESCRIPTION_SIZE + uint64_t{count} * FT_MEMBER_SIZE;
    if (next > size) return false;
    for (uint32_t m = 0; m < count; ++m)
      members->push_back(static_cast<uint32_t>(pos + FT_DESCRIPTION_SIZE + uint64_t{m} * FT_MEMBER_SIZE));
    pos = next;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Showing and searching the value.

void ntDiskInfoShow(const uint8_t* block, uint32_t length) {
  dprintf("\n\nntDiskInfoShow ...\n--------------\n");
  if (!block || length < DISK_CONFIG_HEADER_SIZE) {
    dprintf("(no header: %lu bytes)\n", static_cast<ul>(block ? length : 0));
    return;
  }
  dprintf("Version:               %lu\n", static_cast<ul>(get_le32(block, DCH_VERSION)));
  dprintf("CheckSum:              0x%08lX\n", static_cast<ul>(get_le32(block, DCH_CHECKSUM)));
  dprintf("DirtyShutdown:         %u\n", block[DCH_DIRTY_SHUTDOWN]);
  dprintf("DiskInformationOffset: %lu\n", static_cast<ul>(get_le32(block, DCH_DISK_INFO_OFFSET)));
  dprintf("DiskInformationSize:   %lu\n", static_cast<ul>(get_le32(block, DCH_DISK_INFO_SIZE)));
  dprintf("FtInformationOffset:   %lu\n", static_cast<ul>(get_le32(block, DCH_FT_INFO_OFFSET)));
  dprintf("FtInformationSize:     %lu\n", static_cast<ul>(get_le32(block, DCH_FT_INFO_SIZE)));
  dprintf("FtStripeWidth:         %lu\n", static_cast<ul>(get_le32(block, DCH_FT_STRIPE_WIDTH)));
  dprintf("FtPoolSize:            %lu\n", static_cast<ul>(get_le32(block, DCH_FT_POOL_SIZE)));
  dprintf("NameOffset:            %lu\n", static_cast<ul>(get_le32(block, DCH_NAME_OFFSET)));
  dprintf("NameSize:              %lu\n", static_cast<ul>(get_le32(block, DCH_NAME_SIZE)));
  std::vector<NT_DISK_DESC> disks;
  if (ntDiskInfoDisks(block, length, &disks) != 0) {
    dprintf("(the disk information does not fit in the %lu bytes of the value)\n", static_cast<ul>(length));
    return;
  }
  dprintf("NumberOfDisks:         %lu\n", static_cast<ul>(disks.size()));
  for (size_t d = 0; d < disks.size(); ++d) {
    dprintf("\nDisk %lu: NumberOfPartitions %lu, Signature 0x%08lX\n", static_cast<ul>(d),
            static_cast<ul>(disks[d].ulPartitions), static_cast<ul>(disks[d].ulSignature));
    for (uint32_t i = 0; i < disks[d].ulPartitions; ++i) {
      const uint8_t* p = block + disks[d].ulOffset + DISK_DESCRIPTION_SIZE + uint64_t{i} * DISK_PARTITION_SIZE;
      const char letter = static_cast<char>(p[DP_DRIVE_LETTER]);
      dprintf("  Partition %lu: %s, %s, StartingOffset %llu, Length %llu, FtLength %llu, DriveLetter %c, "
              "AssignDriveLetter %u, LogicalNumber %u, FtGroup %u, FtMember %u, Modified %u\n",
              static_cast<ul>(i), FtTypeName(get_le32(p, DP_FT_TYPE)), FtStateName(get_le32(p, DP_FT_STATE)),
              static_cast<unsigned long long>(get_le64(p, DP_STARTING_OFFSET)),
              static_cast<unsigned long long>(get_le64(p, DP_LENGTH)),
              static_cast<unsigned long long>(get_le64(p, DP_FT_LENGTH)), IsLetter(letter) ? letter : '-',
              p[DP_ASSIGN_DRIVE_LETTER], get_le16(p, DP_LOGICAL_NUMBER), get_le16(p, DP_FT_GROUP),
              get_le16(p, DP_FT_MEMBER), p[DP_MODIFIED]);
    }
  }
}

uint8_t* ntFindPartByOffset(uint8_t* block, uint32_t length, uint32_t offset, uint32_t* diskIndex) {
  std::vector<NT_DISK_DESC> disks;
  if (ntDiskInfoDisks(block, length, &disks) != 0) return nullptr;
  for (size_t d = 0; d < disks.size(); ++d) {
    const uint64_t first = uint64_t{disks[d].ulOffset} + DISK_DESCRIPTION_SIZE;
    const uint64_t end = first + uint64_t{disks[d].ulPartitions} * DISK_PARTITION_SIZE;
    if (offset < first || offset >= end || (offset - first) % DISK_PARTITION_SIZE != 0) continue;
    if (diskIndex) *diskIndex = static_cast<uint32_t>(d);
    return block + offset;
  }
  return nullptr;
}

uint8_t* ntFindPartByStart(uint8_t* block, uint32_t length, uint32_t diskIndex, uint64_t start) {
  std::vector<NT_DISK_DESC> disks;
  if (ntDiskInfoDisks(block, length, &disks) != 0 || diskIndex >= disks.size()) return nullptr;
  const NT_DISK_DESC& d = disks[diskIndex];
  for (uint32_t i = 0; i < d.ulPartitions; ++i) {
    uint8_t* p = block + d.ulOffset + DISK_DESCRIPTION_SIZE + uint64_t{i} * DISK_PARTITION_SIZE;
    if (get_le64(p, DP_STARTING_OFFSET) == start) return p;
  }
  return nullptr;
}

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
  std::string name;      // the stored bytes
};

// The DISK key: where its value count and value list lie, and its values.
struct DiskKeyPlace {
  uint64_t countAt = 0;  // file offset of the key's value count
  uint64_t listAt = 0;   // file offset of the list's first entry
  std::vector<uint32_t> list;
  std::vector<ValuePlace> values;  // by list position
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

    // 6. The value cells.
    key->values.assign(values, ValuePlace{});
    for (uint32_t v = 0; v < values; ++v) {
      Window c;
      if (int rc = ReadCell(key->list[v], cell_, kValueMinSize, kRegReadEntry, kRegBadEntry, &c)) return rc;
      if (!IsNode(cell_, c, "vk")) continue;
      ValuePlace& place = key->values[v];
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
      if (place.nameFits)
        place.name.assign(reinterpret_cast<const char*>(cell_ + place.at), place.nameBytes);
    }
    return 0;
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
int SwapValues(DiskKeyWalk& walk, uint32_t* steps, uint32_t* failed) {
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
  if (iI == n || iV == n) {
    *failed = iV == n ? 1 : 0;
    return -kRegEntryMissing;
  }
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

int ntSwapDiskValues(partition_info_tag* pi, const char* path, uint32_t* steps, uint32_t* failed) {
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
    const int rc = SwapValues(walk, steps, failed);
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

// ---------------------------------------------------------------------------
// The rebuild.

namespace {

// Makes the prepared value current in the SYSTEM hive files of the Windows
// partition.  Both names must be there before anything is written:
// "Information" renamed alone would leave NT without any drive-letter data.
int SwapHiveValues() {
  char windows[1024];
  const uint32_t n = GetWindowsDirectory(windows, sizeof windows);
  if (n == 0 || n > sizeof windows) {
    dprintf("\nntDiskInfoRebuild: the Windows directory is not known.");
    return KSERR_FILE_CANT_OPEN;
  }
  partition_info_tag* pi = GetWindowsPartition();
  const std::string system = std::string(windows) + "\\SYSTEM32\\CONFIG\\system";
  const int ret = ntSwapDiskValues(pi, system.c_str(), nullptr, nullptr);
  if (ret != 0) return ret;

  const std::string alt = system + ".alt";
  uint32_t failed = 0;
  const int altRet = ntSwapDiskValues(pi, alt.c_str(), nullptr, &failed);
  if (altRet != 0) {
    if (failed == 0)
      dprintf("\nntDiskInfoRebuild:  Error %lu renaming Information to Backup_Info in SYSTEM.ALT.",
              static_cast<ul>(altRet));
    else
      dprintf("\nntDiskInfoRebuild:  Error %lu renaming VirtualInfo to Information in SYSTEM.ALT.",
              static_cast<ul>(altRet));
  }
  return 0;
}

// A fault-tolerance member of the current value, by its disk and start.
struct FtRef {
  uint32_t memberPos;   // within the fault-tolerance area
  uint32_t diskIndex;   // in the current value
  uint32_t signature;   // of that disk
  uint64_t start;       // bytes
};

// The disk of `disks` to use for a disk known by signature and index in
// another value: the one with that signature, else the same index.
int MatchDisk(const std::vector<uint32_t>& signatures, uint32_t signature, uint32_t index) {
  if (signature != 0)
    for (size_t i = 0; i < signatures.size(); ++i)
      if (signatures[i] == signature) return static_cast<int>(i);
  return index < signatures.size() ? static_cast<int>(index) : -1;
}

class Rebuild {
 public:
  explicit Rebuild(bool formSignatures) : formSignatures_(formSignatures) {}
  ~Rebuild() {
    ntDiskInfoFree(&h_);
    void* p = n_;
    ksFreeMemory(&p);
    p = layout_;
    ksFreeMemory(&p);
  }

  int Run() {
    if (int rc = ntDiskInfoRead(&h_, &hLen_)) return rc;
    std::vector<NT_DISK_DESC> hDisks;
    ntDiskInfoDisks(h_, hLen_, &hDisks);  // checked by the read
    for (const NT_DISK_DESC& d : hDisks) hSignatures_.push_back(d.ulSignature);

    void* p = nullptr;
    if (hLen_ > kNewInfoBlockSize || ksGetMemory(kNewInfoBlockSize, &p) != 0 || !p) {
      dprintf("\nntDiskInfoRebuild: #1 Out of memory error trying to update HKLM\\SYSTEM\\DISK.\n");
      return 3;
    }
    n_ = static_cast<uint8_t*>(p);
    std::memset(n_, 0, kNewInfoBlockSize);
    std::memcpy(n_, h_, hLen_);
    put_le32(n_, DCH_CHECKSUM, 0);

    if (int rc = ReadFtMembers()) return rc;

    // A fresh disk area.
    put_le32(n_, DCH_DISK_INFO_OFFSET, DISK_CONFIG_HEADER_SIZE);
    put_le32(n_, DCH_DISK_INFO_SIZE, DISK_REGISTRY_HEADER_SIZE);
    put_le32(n_, DISK_CONFIG_HEADER_SIZE, 0);
    p = nullptr;
    if (ksGetMemory(kLayoutBlockSize, &p) != 0 || !p) {
      dprintf("\nntDiskInfoRebuild: #2 Out of memory error trying to update HKLM\\SYSTEM\\DISK.\n");
      return 3;
    }
    layout_ = static_cast<uint8_t*>(p);

    pos_ = DISK_CONFIG_HEADER_SIZE + DISK_REGISTRY_HEADER_SIZE;
    disk_info_tag* d = nullptr;
    ksGetDiskInfo(&d);
    for (uint32_t i = 0; d && i < KS_MAX_DISKS; d = d->pNext, ++i) {
      bool inconsistent = false;
      if (int rc = AddDisk(d, i, &inconsistent)) return rc;
      if (inconsistent) return 0;  // nothing is written
    }
    // Disks that are not there now keep their data.
    const std::vector<uint32_t> current = nSignatures_;
    for (size_t i = 0; i < hDisks.size(); ++i) {
      bool present = false;
      for (uint32_t s : current) present = present || s == hDisks[i].ulSignature;
      if (present) continue;
      const uint64_t bytes = DISK_DESCRIPTION_SIZE + uint64_t{hDisks[i].ulPartitions} * DISK_PARTITION_SIZE;
      if (!Room(bytes)) return 3;
      std::memcpy(n_ + pos_, h_ + hDisks[i].ulOffset, bytes);
      pos_ += static_cast<uint32_t>(bytes);
      nSignatures_.push_back(hDisks[i].ulSignature);
    }
    if (nSignatures_.size() > 0xFFFF) return 3;
    put_le16(n_, DISK_CONFIG_HEADER_SIZE, static_cast<uint16_t>(nSignatures_.size()));
    const uint32_t diskSize = pos_ - DISK_CONFIG_HEADER_SIZE;
    put_le32(n_, DCH_DISK_INFO_SIZE, diskSize);

    // The rest of the header, and the fault-tolerance area behind the disks.
    for (uint32_t f : {DCH_FT_STRIPE_WIDTH, DCH_FT_POOL_SIZE, DCH_NAME_OFFSET, DCH_NAME_SIZE})
      put_le32(n_, f, get_le32(h_, f));
    const uint32_t ftSize = static_cast<uint32_t>(ft_.size());
    put_le32(n_, DCH_FT_INFO_OFFSET, pos_);
    put_le32(n_, DCH_FT_INFO_SIZE, ftSize);
    if (ftSize != 0) {
      if (!Room(ftSize)) return 3;
      const uint32_t ftPos = pos_;
      std::memcpy(n_ + ftPos, ft_.data(), ftSize);
      const uint32_t nLen = ftPos + ftSize;
      for (const FtRef& m : members_) {
        const int disk = MatchDisk(nSignatures_, m.signature, m.diskIndex);
        uint8_t* part = disk < 0 ? nullptr : ntFindPartByStart(n_, nLen, static_cast<uint32_t>(disk), m.start);
        if (!part) {
          dprintf("Dangling FT entry in new HKLM/SYSTEM/DISK.\n");
          return KSERR_DISKINFO_FT;
        }
        if (get_le32(part, DP_FT_TYPE) == FT_NOT_A_MEMBER) {
          dprintf("Error in FT part of new HKLM\\SYSTEM\\DISK.\n");
          return KSERR_DISKINFO_FT;
        }
        put_le16(n_, ftPos + m.memberPos + FTM_SPARE, 0);
        put_le32(n_, ftPos + m.memberPos + FTM_PARTITION_OFFSET, static_cast<uint32_t>(part - n_));
      }
      pos_ += ftSize;
    }

    const uint32_t nLen = pos_;
    if (nLen <= hLen_ && std::memcmp(n_, h_, nLen) == 0) {
      dprintf("\nntDiskInfoRebuild: HKLM\\SYSTEM\\DISK is up to date.");
      return 0;
    }
    return ntDiskInfoWrite(n_, nLen, 0);
  }

 private:
  static int Outgrown() {
    dprintf("\nntDiskInfoRebuild: the new HKLM\\SYSTEM\\DISK data outgrows %lu bytes.\n",
            static_cast<ul>(kNewInfoBlockSize));
    return 3;
  }
  bool Room(uint64_t bytes) const {
    if (pos_ + bytes <= kNewInfoBlockSize) return true;
    Outgrown();
    return false;
  }

  // The current value's fault-tolerance members, each by its disk and start.
  int ReadFtMembers() {
    const uint32_t ftOfs = get_le32(h_, DCH_FT_INFO_OFFSET);
    const uint32_t ftSize = get_le32(h_, DCH_FT_INFO_SIZE);
    if (ftSize == 0) return 0;
    ft_.assign(h_ + ftOfs, h_ + ftOfs + ftSize);  // inside the value: checked by the read
    std::vector<uint32_t> positions;
    if (!FtMembers(ft_.data(), ftSize, &positions)) {
      dprintf("Error in FT part of HKLM\\SYSTEM\\DISK.\n");
      return KSERR_DISKINFO_FT;
    }
    for (uint32_t m : positions) {
      uint32_t disk = 0;
      const uint8_t* part = ntFindPartByOffset(h_, hLen_, get_le32(ft_.data(), m + FTM_PARTITION_OFFSET), &disk);
      if (!part) {
        dprintf("Dangling FT entry in HKLM/SYSTEM/DISK.\n");
        return KSERR_DISKINFO_FT;
      }
      if (get_le32(part, DP_FT_TYPE) == FT_NOT_A_MEMBER) {
        dprintf("Error in FT part of HKLM\\SYSTEM\\DISK.\n");
        return KSERR_DISKINFO_FT;
      }
      const uint64_t start = get_le64(part, DP_STARTING_OFFSET);
      members_.push_back({m, disk, hSignatures_[disk], start});
      // The member holds its disk and first sector until the new offsets are known.
      put_le16(ft_.data(), m + FTM_SPARE, static_cast<uint16_t>(disk));
      put_le32(ft_.data(), m + FTM_PARTITION_OFFSET, static_cast<uint32_t>(start / 512));
    }
    return 0;
  }

  // Adds the description of one disk from NT's drive layout.
  int AddDisk(disk_info_tag* d, uint32_t index, bool* inconsistent) {
    if (!Room(DISK_DESCRIPTION_SIZE)) return 3;
    const uint32_t descPos = pos_;
    uint32_t signature = d->ulDiskSignature;
    if (signature == 0 && !formSignatures_) {
      dprintf("\nntDiskInfoRebuild: disk %lu has no signature; its MBR is left as it is.", static_cast<ul>(index));
    } else if (signature == 0) {
      signature = ntFormDiskSignature(d);
      if (int rc = ntWriteMbrDiskSignature(d, signature)) return rc;
      d->ulDiskSignature = signature;
    }
    std::memset(layout_, 0, kLayoutRequestSize);
    if (int rc = ntGetDriveLayout(d->hDevice, layout_, kLayoutRequestSize)) {
      dprintf("\nntDiskInfoRebuild: Error %lu getting the drive layout\n", static_cast<ul>(rc));
      return rc;
    }
    const int hDisk = MatchDisk(hSignatures_, signature, index);
    const uint32_t fits = (kLayoutRequestSize - NT_DRIVE_LAYOUT_HEADER_SIZE) / NT_PARTITION_INFO_SIZE;
    const uint32_t records = get_le32(layout_, 0) < fits ? get_le32(layout_, 0) : fits;
    uint32_t parts = 0, ftMet = 0;
    for (uint32_t r = 0; r < records; ++r) {
      const uint8_t* rec = layout_ + NT_DRIVE_LAYOUT_HEADER_SIZE + r * NT_PARTITION_INFO_SIZE;
      const uint8_t type = rec[24];
      if (!ntQueryCanMount(type, FS_UNKNOWN)) continue;
      const uint64_t start = get_le64(rec, 0);
      const uint64_t p = uint64_t{descPos} + DISK_DESCRIPTION_SIZE + uint64_t{parts} * DISK_PARTITION_SIZE;
      if (p + DISK_PARTITION_SIZE > kNewInfoBlockSize) return Outgrown();
      if (type == 0x86 || type == 0x87 || type == 0xC6 || type == 0xC7) {
        const uint8_t* old = hDisk < 0 ? nullptr : ntFindPartByStart(h_, hLen_, static_cast<uint32_t>(hDisk), start);
        if (!old) {
          dprintf("Inconsistency between PI and HKLM/SYSTEM/DISK for FT part.\n");
          *inconsistent = true;
          return 0;
        }
        std::memcpy(n_ + p, old, DISK_PARTITION_SIZE);
        ++ftMet;
      } else {
        uint8_t* q = n_ + p;
        std::memset(q, 0, DISK_PARTITION_SIZE);
        put_le32(q, DP_FT_TYPE, FT_NOT_A_MEMBER);
        put_le64(q, DP_STARTING_OFFSET, start);
        put_le64(q, DP_LENGTH, get_le64(rec, 8));
        const char letter = LetterAt(d, start);
        q[DP_DRIVE_LETTER] = static_cast<uint8_t>(letter);
        q[DP_ASSIGN_DRIVE_LETTER] = letter ? 1 : 0;
        put_le16(q, DP_LOGICAL_NUMBER, static_cast<uint16_t>(get_le32(rec, 20) - ftMet));
        put_le16(q, DP_FT_GROUP, 0xFFFF);
        q[DP_MODIFIED] = 1;
      }
      ++parts;
    }
    put_le16(n_, descPos + DD_PARTITION_COUNT, static_cast<uint16_t>(parts));
    put_le16(n_, descPos + 2, 0);
    put_le32(n_, descPos + DD_SIGNATURE, signature);
    pos_ = descPos + DISK_DESCRIPTION_SIZE + parts * DISK_PARTITION_SIZE;
    nSignatures_.push_back(signature);
    return 0;
  }

  // The drive letter of the disk's first record that starts at that byte offset.
  static char LetterAt(const disk_info_tag* d, uint64_t start) {
    if (start % 512 != 0) return 0;
    for (const partition_info_tag* pi : Records(d)) {
      if (pi->ulStart != start / 512) continue;
      return IsLetter(pi->cDriveLetter) ? Upper(pi->cDriveLetter) : 0;
    }
    return 0;
  }

  bool formSignatures_;
  uint8_t* h_ = nullptr;  // the current value
  uint32_t hLen_ = 0;
  std::vector<uint32_t> hSignatures_;
  uint8_t* n_ = nullptr;  // the new value
  uint32_t pos_ = 0;      // end of what the new value holds so far
  std::vector<uint32_t> nSignatures_;
  uint8_t* layout_ = nullptr;
  std::vector<uint8_t> ft_;  // the current fault-tolerance area, members by disk and sector
  std::vector<FtRef> members_;
};

}  // namespace

int ntDiskInfoRebuild(int formSignatures) {
  dprintf("\nntDiskInfoRebuild ...");
  int ret = 0;
  if (nt2ndRebootNeeded()) {
    ret = SwapHiveValues();
  } else {
    Rebuild rebuild(formSignatures != 0);
    ret = rebuild.Run();
  }
  dprintf("\nntDiskInfoRebuild complete (ksRet == %lu).", static_cast<ul>(ret));
  return ret;
}

// ---------------------------------------------------------------------------
// Notices.

int NotifyPartitionSize(partition_info_tag* pi, const uint8_t*, int* flag, int) {
  if (flag && pi && IsLetter(pi->cDriveLetter)) *flag = 1;
  return 0;
}

int NotifyPartitionInfo(int kind, partition_info_tag* pi, int* flag, uint32_t oldSize, uint32_t newSize) {
  int local = 0;
  if (!flag) flag = &local;
  *flag = 1;
  if (!pi) return KSERR_BAD_ARGUMENT;
  if (newSize != 0) {
    if (pi->ucFsType == FS_UNFORMATTED) {
      NotifyPartitionSize(pi, nullptr, flag, oldSize != newSize);
    } else {
      void* sector = nullptr;
      if (ksGetMemory(512, &sector) != 0 || !sector) return 3;
      uint32_t h = 0;
      int rc = ksLogOpen(pi, &h);
      if (rc == 0) {
        rc = ksLogRead(h, 0, sector, 1);
        ksLogClose(h);
      }
      if (rc == 0) NotifyPartitionSize(pi, static_cast<uint8_t*>(sector), flag, oldSize != newSize);
      ksFreeMemory(&sector);
      if (rc != 0) return rc;
    }
  }
  // The partition's start has not changed: the boot data that address it by
  // its place are told so, never given sizes for places.
  if (int rc = UpdateAbsoluteAddresses(kind, pi, pi->ulStart, pi->ulStart)) return rc;
  if (!IsLetter(pi->cDriveLetter)) *flag = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// MBR disk signatures.

int ntWriteMbrDiskSignature(disk_info_tag* disk, uint32_t signature) {
  SectorBuf sb;
  uint8_t* sector = sb.get();
  if (!sector) return KSERR_NO_SECTOR_BUF;
  int rc = phyRead(disk, 0, sector, 1);
  if (rc != 0) {
    dprintf("\nntWriteMbrDiskSignature: Error %lu reading the mbr.\n", static_cast<ul>(rc));
  } else {
    put_le32(sector, PT_DISK_SIGNATURE_OFS, signature);
    rc = phyWrite(disk, 0, sector, 1);
    if (rc != 0) dprintf("\nntWriteMbrDiskSignature: Error %lu writing the mbr.\n", static_cast<ul>(rc));
  }
  return rc;
}
