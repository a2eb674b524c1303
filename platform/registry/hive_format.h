// What the hive's reading, writing and editing share: the in-memory key tree,
// the file layout (base block, bins, cells), little-endian access, NT's rules
// for names, and the security descriptor of new hives.  Private to
// platform/registry.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry/hive.h"

namespace vtm::reg {

struct Hive::Key {
  struct Value {
    std::u16string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
  };
  std::u16string name;
  uint64_t lastWrite = 0;
  uint32_t security = 0;                       // index into Hive::descriptors_
  std::vector<std::unique_ptr<Key>> subkeys;   // kept in NT's order: by upper-cased name
  std::vector<Value> values;                   // in the order they were added
};

namespace hivefmt {

using Key = Hive::Key;

// ---- little-endian access -------------------------------------------------

inline uint16_t get_le16(const uint8_t* b, size_t off) {
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}
inline uint32_t get_le32(const uint8_t* b, size_t off) {
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
inline uint64_t get_le64(const uint8_t* b, size_t off) {
  return static_cast<uint64_t>(get_le32(b, off)) | (static_cast<uint64_t>(get_le32(b, off + 4)) << 32);
}
inline void put_le16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le64(std::vector<uint8_t>& b, size_t off, uint64_t v) {
  put_le32(b, off, static_cast<uint32_t>(v));
  put_le32(b, off + 4, static_cast<uint32_t>(v >> 32));
}

// ---- file layout ------------------------------------------------------------

constexpr uint32_t kBaseBlock = 4096;      // "regf" header; cell offsets count from its end
constexpr uint32_t kBinUnit = 4096;        // bins are multiples of this
constexpr uint32_t kBinHeader = 32;
constexpr uint32_t kNil = 0xFFFFFFFFu;     // "no cell"
constexpr uint32_t kMajor = 1;
constexpr uint32_t kMinor = 3;             // NT 4.0
constexpr uint64_t kMaxBins = 0x7FFF0000;  // cell offsets must stay positive 32-bit numbers
constexpr size_t kLeafMax = 500;           // entries per "lf" leaf before an "ri" index is used

namespace base {
constexpr size_t kSeq1 = 0x04, kSeq2 = 0x08, kTime = 0x0C, kMajor = 0x14, kMinor = 0x18,
                 kType = 0x1C, kFormat = 0x20, kRoot = 0x24, kLength = 0x28, kCluster = 0x2C,
                 kChecksum = 0x1FC;
}
// Field offsets inside a cell, counted from the start of the cell's data (after its size).
namespace nk {
constexpr size_t kFlags = 0x02, kLastWrite = 0x04, kParent = 0x10, kSubkeyCount = 0x14,
                 kVolatileCount = 0x18, kSubkeyList = 0x1C, kVolatileList = 0x20, kValueCount = 0x24,
                 kValueList = 0x28, kSecurity = 0x2C, kClass = 0x30, kMaxNameLen = 0x34,
                 kMaxClassLen = 0x38, kMaxValueNameLen = 0x3C, kMaxValueDataLen = 0x40,
                 kNameLen = 0x48, kClassLen = 0x4A, kName = 0x4C;
constexpr uint16_t kHiveEntry = 0x0004, kNoDelete = 0x0008, kCompName = 0x0020;
}  // namespace nk
namespace vk {
constexpr size_t kNameLen = 0x02, kDataLen = 0x04, kDataOff = 0x08, kType = 0x0C, kFlags = 0x10,
                 kName = 0x14;
constexpr uint16_t kCompName = 0x0001;
constexpr uint32_t kInline = 0x80000000u;
}  // namespace vk
namespace sk {
constexpr size_t kFlink = 0x04, kBlink = 0x08, kRefs = 0x0C, kDescLen = 0x10, kDesc = 0x14;
}

inline uint32_t HeaderChecksum(const uint8_t* b) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 127; ++i) sum ^= get_le32(b, i * 4);
  return sum;
}

// ---- names --------------------------------------------------------------------

// Upper case as NT compares registry names: ASCII and the Latin-1 letters.
inline char16_t Upcase(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c == 0x161 || c == 0x153 || c == 0x17E) return static_cast<char16_t>(c - 1);
  return c;
}

inline int CompareNames(const std::u16string& a, const std::u16string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = Upcase(a[i]), y = Upcase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

inline bool Compressible(const std::u16string& name) {
  return std::all_of(name.begin(), name.end(), [](char16_t c) { return c <= 0xFF; });
}

// Bytes the name takes in a cell: one per character when every character fits
// in Latin-1 (NT's compressed names), else UTF-16.
inline size_t StoredNameBytes(const std::u16string& name) {
  return Compressible(name) ? name.size() : name.size() * 2;
}

inline void PutName(std::vector<uint8_t>& b, size_t off, const std::u16string& name) {
  if (Compressible(name)) {
    for (size_t i = 0; i < name.size(); ++i) b[off + i] = static_cast<uint8_t>(name[i]);
  } else {
    for (size_t i = 0; i < name.size(); ++i) put_le16(b, off + 2 * i, name[i]);
  }
}

inline bool GetName(const uint8_t* p, size_t bytes, bool compressed, std::u16string* out) {
  out->clear();
  if (compressed) {
    out->reserve(bytes);
    for (size_t i = 0; i < bytes; ++i) out->push_back(p[i]);
    return true;
  }
  if (bytes % 2) return false;
  out->reserve(bytes / 2);
  for (size_t i = 0; i < bytes; i += 2) out->push_back(static_cast<char16_t>(get_le16(p, i)));
  return true;
}

// Splits "A\B\C" into names; empty components (a leading, trailing or doubled
// separator) are passed over.
inline std::vector<std::u16string> SplitPath(const std::string& path) {
  std::vector<std::u16string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('\\', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(ToUtf16(path.substr(i, j - i)));
    i = j + 1;
  }
  return parts;
}

// Position of the subkey with that name, or where it would go.
inline size_t SubkeyPos(const Key& key, const std::u16string& name, bool* found) {
  auto it = std::lower_bound(key.subkeys.begin(), key.subkeys.end(), name,
                             [](const std::unique_ptr<Key>& k, const std::u16string& n) {
                               return CompareNames(k->name, n) < 0;
                             });
  *found = it != key.subkeys.end() && CompareNames((*it)->name, name) == 0;
  return static_cast<size_t>(it - key.subkeys.begin());
}

inline int ValuePos(const Key& key, const std::u16string& name) {
  for (size_t i = 0; i < key.values.size(); ++i)
    if (CompareNames(key.values[i].name, name) == 0) return static_cast<int>(i);
  return -1;
}

inline uint64_t NowFileTime() {
  using namespace std::chrono;
  auto since1970 = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<uint64_t>(since1970) * 10 + 116444736000000000ull;
}

inline bool ValidKeyName(const std::u16string& name) {
  return !name.empty() && name.size() <= kMaxKeyNameChars;
}

// The one descriptor that new hives start with (hive_save.cpp).
std::vector<uint8_t> DefaultDescriptor();

}  // namespace hivefmt
}  // namespace vtm::reg
