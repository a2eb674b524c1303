#include "platform/registry/hive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "platform/machine/fileview.h"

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

namespace {

using Key = Hive::Key;

// ---- little-endian access -------------------------------------------------

uint16_t get_le16(const uint8_t* b, size_t off) {
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}
uint32_t get_le32(const uint8_t* b, size_t off) {
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
uint64_t get_le64(const uint8_t* b, size_t off) {
  return static_cast<uint64_t>(get_le32(b, off)) | (static_cast<uint64_t>(get_le32(b, off + 4)) << 32);
}
void put_le16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}
void put_le32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_le64(std::vector<uint8_t>& b, size_t off, uint64_t v) {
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

uint32_t HeaderChecksum(const uint8_t* b) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 127; ++i) sum ^= get_le32(b, i * 4);
  return sum;
}

// ---- names --------------------------------------------------------------------

// Upper case as NT compares registry names: ASCII and the Latin-1 letters.
char16_t Upcase(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c == 0x161 || c == 0x153 || c == 0x17E) return static_cast<char16_t>(c - 1);
  return c;
}

int CompareNames(const std::u16string& a, const std::u16string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = Upcase(a[i]), y = Upcase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool Compressible(const std::u16string& name) {
  return std::all_of(name.begin(), name.end(), [](char16_t c) { return c <= 0xFF; });
}

// Bytes the name takes in a cell: one per character when every character fits
// in Latin-1 (NT's compressed names), else UTF-16.
size_t StoredNameBytes(const std::u16string& name) {
  return Compressible(name) ? name.size() : name.size() * 2;
}

void PutName(std::vector<uint8_t>& b, size_t off, const std::u16string& name) {
  if (Compressible(name)) {
    for (size_t i = 0; i < name.size(); ++i) b[off + i] = static_cast<uint8_t>(name[i]);
  } else {
    for (size_t i = 0; i < name.size(); ++i) put_le16(b, off + 2 * i, name[i]);
  }
}

bool GetName(const uint8_t* p, size_t bytes, bool compressed, std::u16string* out) {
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
std::vector<std::u16string> SplitPath(const std::string& path) {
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
size_t SubkeyPos(const Key& key, const std::u16string& name, bool* found) {
  auto it = std::lower_bound(key.subkeys.begin(), key.subkeys.end(), name,
                             [](const std::unique_ptr<Key>& k, const std::u16string& n) {
                               return CompareNames(k->name, n) < 0;
                             });
  *found = it != key.subkeys.end() && CompareNames((*it)->name, name) == 0;
  return static_cast<size_t>(it - key.subkeys.begin());
}

int ValuePos(const Key& key, const std::u16string& name) {
  for (size_t i = 0; i < key.values.size(); ++i)
    if (CompareNames(key.values[i].name, name) == 0) return static_cast<int>(i);
  return -1;
}

uint64_t NowFileTime() {
  using namespace std::chrono;
  auto since1970 = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<uint64_t>(since1970) * 10 + 116444736000000000ull;
}

// ---- security ---------------------------------------------------------------

void AppendSid(std::vector<uint8_t>& b, uint8_t authority, std::initializer_list<uint32_t> subs) {
  b.push_back(1);  // revision
  b.push_back(static_cast<uint8_t>(subs.size()));
  for (int i = 0; i < 5; ++i) b.push_back(0);
  b.push_back(authority);  // 48-bit big-endian identifier authority
  for (uint32_t s : subs)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(s >> (8 * i)));
}

// The one descriptor that new hives start with: owned by Administrators,
// full control for Administrators and SYSTEM, read for Everyone, inherited by
// subkeys.  Self-relative form, as a security cell holds it.
std::vector<uint8_t> DefaultDescriptor() {
  std::vector<uint8_t> owner, group, dacl;
  AppendSid(owner, 5, {32, 544});
  AppendSid(group, 5, {18});
  struct Ace { uint32_t mask; uint8_t authority; std::vector<uint32_t> subs; };
  const Ace aces[] = {{0xF003F, 5, {32, 544}}, {0xF003F, 5, {18}}, {0x20019, 1, {0}}};
  std::vector<uint8_t> body;
  for (const Ace& a : aces) {
    std::vector<uint8_t> sid;
    sid.push_back(1);
    sid.push_back(static_cast<uint8_t>(a.subs.size()));
    for (int i = 0; i < 5; ++i) sid.push_back(0);
    sid.push_back(a.authority);
    for (uint32_t s : a.subs)
      for (int i = 0; i < 4; ++i) sid.push_back(static_cast<uint8_t>(s >> (8 * i)));
    uint16_t aceSize = static_cast<uint16_t>(8 + sid.size());
    body.push_back(0);     // ACCESS_ALLOWED_ACE_TYPE
    body.push_back(0x02);  // CONTAINER_INHERIT_ACE
    body.push_back(static_cast<uint8_t>(aceSize));
    body.push_back(static_cast<uint8_t>(aceSize >> 8));
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(a.mask >> (8 * i)));
    body.insert(body.end(), sid.begin(), sid.end());
  }
  uint16_t aclSize = static_cast<uint16_t>(8 + body.size());
  dacl = {2, 0, static_cast<uint8_t>(aclSize), static_cast<uint8_t>(aclSize >> 8), 3, 0, 0, 0};
  dacl.insert(dacl.end(), body.begin(), body.end());

  std::vector<uint8_t> sd(20, 0);
  sd[0] = 1;                    // revision
  put_le16(sd, 2, 0x8004);      // SE_SELF_RELATIVE | SE_DACL_PRESENT
  uint32_t ownerOff = 20;
  uint32_t groupOff = ownerOff + static_cast<uint32_t>(owner.size());
  uint32_t daclOff = groupOff + static_cast<uint32_t>(group.size());
  put_le32(sd, 4, ownerOff);
  put_le32(sd, 8, groupOff);
  put_le32(sd, 12, 0);          // no SACL
  put_le32(sd, 16, daclOff);
  sd.insert(sd.end(), owner.begin(), owner.end());
  sd.insert(sd.end(), group.begin(), group.end());
  sd.insert(sd.end(), dacl.begin(), dacl.end());
  return sd;
}

// ---- loading ----------------------------------------------------------------

constexpr int kBad = regerror::kBadDb;

class Loader {
 public:
  Loader(const uint8_t* p, size_t size) : p_(p), size_(size) {}

  int Run(Key* root, std::vector<std::vector<uint8_t>>* descriptors, uint32_t* sequence) {
    descriptors_ = descriptors;
    if (size_ < kBaseBlock + kBinUnit) return kBad;
    if (std::memcmp(p_, "regf", 4) != 0) return kBad;
    uint32_t seq1 = get_le32(p_, base::kSeq1);
    if (seq1 != get_le32(p_, base::kSeq2)) return kBad;  // caught in the middle of a write
    if (get_le32(p_, base::kMajor) != kMajor || get_le32(p_, base::kMinor) > 5) return kBad;
    if (get_le32(p_, base::kType) != 0 || get_le32(p_, base::kFormat) != 1) return kBad;
    uint32_t sum = HeaderChecksum(p_), stored = get_le32(p_, base::kChecksum);
    // Later systems store 1 and -2 in place of 0 and -1; accept both forms.
    if (stored != sum && !(sum == 0 && stored == 1) && !(sum == kNil && stored == 0xFFFFFFFEu))
      return kBad;
    binsLen_ = get_le32(p_, base::kLength);
    if (binsLen_ == 0 || binsLen_ % kBinUnit != 0 || binsLen_ > kMaxBins) return kBad;
    if (static_cast<uint64_t>(kBaseBlock) + binsLen_ > size_) return kBad;
    if (int rc = WalkBins()) return rc;
    *sequence = seq1;
    return ReadKey(get_le32(p_, base::kRoot), 0, root);
  }

 private:
  enum : uint8_t { kNoCell = 0, kUsed = 1, kClaimed = 2 };

  // Every bin must be well formed and fully tiled by cells; remembers where
  // the cells in use begin, so that any reference can be checked against it.
  int WalkBins() {
    state_.assign(binsLen_ / 8, kNoCell);
    const uint8_t* bins = p_ + kBaseBlock;
    uint64_t bin = 0;
    while (bin < binsLen_) {
      if (std::memcmp(bins + bin, "hbin", 4) != 0) return kBad;
      if (get_le32(bins, bin + 4) != bin) return kBad;
      uint32_t binSize = get_le32(bins, bin + 8);
      if (binSize < kBinUnit || binSize % kBinUnit != 0 || bin + binSize > binsLen_) return kBad;
      uint64_t end = bin + binSize;
      for (uint64_t cell = bin + kBinHeader; cell < end;) {
        int32_t raw = static_cast<int32_t>(get_le32(bins, cell));
        int64_t len = raw < 0 ? -static_cast<int64_t>(raw) : raw;
        if (len < 8 || len % 8 != 0 || cell + static_cast<uint64_t>(len) > end) return kBad;
        if (raw < 0) state_[cell / 8] = kUsed;
        cell += static_cast<uint64_t>(len);
      }
      bin = end;
    }
    return 0;
  }

  // The data size of a cell in use at off; false when off is not such a cell.
  bool UsedCell(uint32_t off, uint32_t* dataSize) const {
    if (off % 8 != 0 || off >= binsLen_ || state_[off / 8] == kNoCell) return false;
    *dataSize = static_cast<uint32_t>(-static_cast<int64_t>(static_cast<int32_t>(get_le32(p_ + kBaseBlock, off)))) - 4;
    return true;
  }

  // Like UsedCell, but each key, list, value and data cell belongs to exactly
  // one owner: a second reference (a loop, or shared cells) is damage.
  bool Claim(uint32_t off, uint32_t* dataSize) {
    if (!UsedCell(off, dataSize) || state_[off / 8] == kClaimed) return false;
    state_[off / 8] = kClaimed;
    return true;
  }

  const uint8_t* Data(uint32_t off) const { return p_ + kBaseBlock + off + 4; }

  int ReadKey(uint32_t off, size_t depth, Key* key) {
    uint32_t len;
    if (depth > kMaxKeyDepth || !Claim(off, &len) || len < nk::kName) return kBad;
    const uint8_t* c = Data(off);
    if (c[0] != 'n' || c[1] != 'k') return kBad;
    uint16_t flags = get_le16(c, nk::kFlags);
    uint16_t nameLen = get_le16(c, nk::kNameLen);
    if (nk::kName + nameLen > len) return kBad;
    if (!GetName(c + nk::kName, nameLen, flags & nk::kCompName, &key->name)) return kBad;
    if (depth > 0 && key->name.empty()) return kBad;
    key->lastWrite = get_le64(c, nk::kLastWrite);
    if (int rc = Security(get_le32(c, nk::kSecurity), &key->security)) return rc;

    uint32_t valueCount = get_le32(c, nk::kValueCount);
    if (valueCount > 0) {
      uint32_t listOff = get_le32(c, nk::kValueList), listLen;
      if (!Claim(listOff, &listLen) || static_cast<uint64_t>(valueCount) * 4 > listLen) return kBad;
      std::set<std::u16string> seen;
      key->values.reserve(valueCount);
      for (uint32_t i = 0; i < valueCount; ++i) {
        Key::Value v;
        if (int rc = ReadValue(get_le32(Data(listOff), i * 4), &v)) return rc;
        std::u16string up = v.name;
        for (auto& ch : up) ch = Upcase(ch);
        if (!seen.insert(up).second) return kBad;
        key->values.push_back(std::move(v));
      }
    }

    uint32_t subkeyCount = get_le32(c, nk::kSubkeyCount);
    if (subkeyCount > 0) {
      std::vector<uint32_t> children;
      if (int rc = ReadSubkeyList(get_le32(c, nk::kSubkeyList), subkeyCount, true, &children)) return rc;
      if (children.size() != subkeyCount) return kBad;
      key->subkeys.reserve(children.size());
      for (uint32_t child : children) {
        auto sub = std::make_unique<Key>();
        if (int rc = ReadKey(child, depth + 1, sub.get())) return rc;
        key->subkeys.push_back(std::move(sub));
      }
      std::sort(key->subkeys.begin(), key->subkeys.end(),
                [](const std::unique_ptr<Key>& a, const std::unique_ptr<Key>& b) {
                  return CompareNames(a->name, b->name) < 0;
                });
      for (size_t i = 1; i < key->subkeys.size(); ++i)
        if (CompareNames(key->subkeys[i - 1]->name, key->subkeys[i]->name) == 0) return kBad;
    }
    return 0;
  }

  // Leaves "lf", "lh" (with hints or hashes) and "li" (offsets only); an "ri"
  // index of leaves at the top level only.
  int ReadSubkeyList(uint32_t off, uint32_t expected, bool top, std::vector<uint32_t>* out) {
    uint32_t len;
    if (!Claim(off, &len) || len < 4) return kBad;
    const uint8_t* c = Data(off);
    uint16_t n = get_le16(c, 2);
    size_t stride;
    if ((c[0] == 'l' && c[1] == 'f') || (c[0] == 'l' && c[1] == 'h')) stride = 8;
    else if ((c[0] == 'l' && c[1] == 'i') || (c[0] == 'r' && c[1] == 'i')) stride = 4;
    else return kBad;
    if (4 + static_cast<uint64_t>(n) * stride > len) return kBad;
    bool index = c[0] == 'r';
    if (index && !top) return kBad;
    for (uint16_t i = 0; i < n; ++i) {
      uint32_t entry = get_le32(c, 4 + i * stride);
      if (index) {
        if (int rc = ReadSubkeyList(entry, expected, false, out)) return rc;
      } else {
        if (out->size() >= expected) return kBad;
        out->push_back(entry);
      }
    }
    return 0;
  }

  int ReadValue(uint32_t off, Key::Value* v) {
    uint32_t len;
    if (!Claim(off, &len) || len < vk::kName) return kBad;
    const uint8_t* c = Data(off);
    if (c[0] != 'v' || c[1] != 'k') return kBad;
    uint16_t nameLen = get_le16(c, vk::kNameLen);
    if (vk::kName + nameLen > len) return kBad;
    if (!GetName(c + vk::kName, nameLen, get_le16(c, vk::kFlags) & vk::kCompName, &v->name)) return kBad;
    v->type = get_le32(c, vk::kType);
    uint32_t dataLen = get_le32(c, vk::kDataLen);
    if (dataLen & vk::kInline) {
      uint32_t n = dataLen & ~vk::kInline;
      if (n > 4) return kBad;
      v->data.assign(c + vk::kDataOff, c + vk::kDataOff + n);
    } else if (dataLen > 0) {
      uint32_t dataOff = get_le32(c, vk::kDataOff), cellLen;
      if (!Claim(dataOff, &cellLen) || dataLen > cellLen) return kBad;
      v->data.assign(Data(dataOff), Data(dataOff) + dataLen);
    }
    return 0;
  }

  // Security cells are shared by many keys; each distinct descriptor is kept once.
  int Security(uint32_t off, uint32_t* index) {
    auto known = bySecurityCell_.find(off);
    if (known != bySecurityCell_.end()) {
      *index = known->second;
      return 0;
    }
    uint32_t len;
    if (!UsedCell(off, &len) || len < sk::kDesc) return kBad;
    const uint8_t* c = Data(off);
    if (c[0] != 's' || c[1] != 'k') return kBad;
    uint32_t descLen = get_le32(c, sk::kDescLen);
    if (descLen < 20 || sk::kDesc + static_cast<uint64_t>(descLen) > len) return kBad;
    std::vector<uint8_t> desc(c + sk::kDesc, c + sk::kDesc + descLen);
    auto [it, added] = byDescriptor_.emplace(desc, static_cast<uint32_t>(descriptors_->size()));
    if (added) descriptors_->push_back(std::move(desc));
    bySecurityCell_[off] = it->second;
    *index = it->second;
    return 0;
  }

  const uint8_t* p_;
  size_t size_;
  uint32_t binsLen_ = 0;
  std::vector<uint8_t> state_;  // per 8-byte unit of the bins
  std::vector<std::vector<uint8_t>>* descriptors_ = nullptr;
  std::map<uint32_t, uint32_t> bySecurityCell_;
  std::map<std::vector<uint8_t>, uint32_t> byDescriptor_;
};

// ---- saving -------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(const std::vector<std::vector<uint8_t>>& descriptors) : descriptors_(descriptors) {}

  int Run(const Key& root, uint32_t sequence, std::vector<uint8_t>* out) {
    // The root key is the first cell of the first bin: the boot-time hive
    // editing finds it there.
    uint32_t rootOff = NewKeyCell(root, kNil, true);
    std::vector<uint32_t> refs(descriptors_.size(), 0);
    CountSecurity(root, &refs);
    skOff_.assign(descriptors_.size(), kNil);
    std::vector<uint32_t> ring;
    for (size_t i = 0; i < descriptors_.size(); ++i) {
      if (refs[i] == 0) continue;
      skOff_[i] = Alloc(sk::kDesc + descriptors_[i].size());
      ring.push_back(static_cast<uint32_t>(i));
    }
    for (size_t r = 0; r < ring.size() && !overflow_; ++r) {
      uint32_t at = skOff_[ring[r]] + 4;
      const auto& desc = descriptors_[ring[r]];
      bins_[at] = 's';
      bins_[at + 1] = 'k';
      put_le32(bins_, at + sk::kFlink, skOff_[ring[(r + 1) % ring.size()]]);
      put_le32(bins_, at + sk::kBlink, skOff_[ring[(r + ring.size() - 1) % ring.size()]]);
      put_le32(bins_, at + sk::kRefs, refs[ring[r]]);
      put_le32(bins_, at + sk::kDescLen, static_cast<uint32_t>(desc.size()));
      std::copy(desc.begin(), desc.end(), bins_.begin() + at + sk::kDesc);
    }
    FillKey(root, rootOff);
    CloseBin();
    if (overflow_) return regerror::kNotEnoughMemory;

    out->assign(kBaseBlock, 0);
    auto& h = *out;
    std::memcpy(h.data(), "regf", 4);
    put_le32(h, base::kSeq1, sequence);
    put_le32(h, base::kSeq2, sequence);
    put_le64(h, base::kTime, NowFileTime());
    put_le32(h, base::kMajor, kMajor);
    put_le32(h, base::kMinor, kMinor);
    put_le32(h, base::kType, 0);    // primary file
    put_le32(h, base::kFormat, 1);  // memory image
    put_le32(h, base::kRoot, rootOff);
    put_le32(h, base::kLength, static_cast<uint32_t>(bins_.size()));
    put_le32(h, base::kCluster, 1);
    put_le32(h, base::kChecksum, HeaderChecksum(h.data()));
    h.insert(h.end(), bins_.begin(), bins_.end());
    return 0;
  }

 private:
  void CountSecurity(const Key& key, std::vector<uint32_t>* refs) {
    ++(*refs)[key.security];
    for (const auto& sub : key.subkeys) CountSecurity(*sub, refs);
  }

  // Places a cell with dataSize bytes of data; returns its offset (that of its
  // size field).  A cell never crosses a bin; a big one gets a bin of its own size.
  uint32_t Alloc(size_t dataSize) {
    uint64_t need = (static_cast<uint64_t>(dataSize) + 4 + 7) & ~uint64_t{7};
    if (overflow_) return 0;
    if (need > binEnd_ - pos_) {
      CloseBin();
      uint64_t binSize = std::max<uint64_t>(kBinUnit, (need + kBinHeader + kBinUnit - 1) / kBinUnit * kBinUnit);
      if (bins_.size() + binSize > kMaxBins) {
        overflow_ = true;
        return 0;
      }
      uint32_t start = static_cast<uint32_t>(bins_.size());
      bins_.resize(bins_.size() + binSize, 0);
      std::memcpy(bins_.data() + start, "hbin", 4);
      put_le32(bins_, start + 4, start);
      put_le32(bins_, start + 8, static_cast<uint32_t>(binSize));
      if (start == 0) put_le64(bins_, start + 0x14, NowFileTime());
      pos_ = start + kBinHeader;
      binEnd_ = start + static_cast<uint32_t>(binSize);
    }
    uint32_t off = pos_;
    put_le32(bins_, off, static_cast<uint32_t>(-static_cast<int32_t>(need)));
    pos_ += static_cast<uint32_t>(need);
    return off;
  }

  // The rest of the current bin becomes one free cell.
  void CloseBin() {
    if (binEnd_ > pos_) put_le32(bins_, pos_, binEnd_ - pos_);
    pos_ = binEnd_;
  }

  uint32_t NewKeyCell(const Key& key, uint32_t parent, bool root) {
    uint32_t off = Alloc(nk::kName + StoredNameBytes(key.name));
    if (overflow_) return 0;
    uint32_t at = off + 4;
    bins_[at] = 'n';
    bins_[at + 1] = 'k';
    uint16_t flags = Compressible(key.name) ? nk::kCompName : 0;
    if (root) flags |= nk::kHiveEntry | nk::kNoDelete;
    put_le16(bins_, at + nk::kFlags, flags);
    put_le64(bins_, at + nk::kLastWrite, key.lastWrite);
    put_le32(bins_, at + nk::kParent, parent);
    put_le32(bins_, at + nk::kSubkeyList, kNil);
    put_le32(bins_, at + nk::kVolatileList, kNil);
    put_le32(bins_, at + nk::kValueList, kNil);
    put_le32(bins_, at + nk::kSecurity, kNil);
    put_le32(bins_, at + nk::kClass, kNil);
    put_le16(bins_, at + nk::kNameLen, static_cast<uint16_t>(StoredNameBytes(key.name)));
    PutName(bins_, at + nk::kName, key.name);
    return off;
  }

  void FillKey(const Key& key, uint32_t off) {
    if (overflow_) return;
    uint32_t at = off + 4;
    put_le32(bins_, at + nk::kSecurity, skOff_[key.security]);

    uint32_t maxValueName = 0, maxValueData = 0;
    if (!key.values.empty()) {
      uint32_t list = Alloc(4 * key.values.size());
      for (size_t i = 0; i < key.values.size() && !overflow_; ++i) {
        uint32_t v = WriteValue(key.values[i]);
        if (overflow_) return;
        put_le32(bins_, list + 4 + 4 * i, v);
        maxValueName = std::max<uint32_t>(maxValueName, static_cast<uint32_t>(key.values[i].name.size() * 2));
        maxValueData = std::max<uint32_t>(maxValueData, static_cast<uint32_t>(key.values[i].data.size()));
      }
      if (overflow_) return;
      put_le32(bins_, at + nk::kValueCount, static_cast<uint32_t>(key.values.size()));
      put_le32(bins_, at + nk::kValueList, list);
    }
    put_le32(bins_, at + nk::kMaxValueNameLen, maxValueName);
    put_le32(bins_, at + nk::kMaxValueDataLen, maxValueData);

    if (!key.subkeys.empty()) {
      std::vector<uint32_t> children;
      children.reserve(key.subkeys.size());
      uint32_t maxName = 0;
      for (const auto& sub : key.subkeys) {
        children.push_back(NewKeyCell(*sub, off, false));
        maxName = std::max<uint32_t>(maxName, static_cast<uint32_t>(sub->name.size() * 2));
      }
      uint32_t list = WriteSubkeyList(key, children);
      if (overflow_) return;
      put_le32(bins_, at + nk::kSubkeyCount, static_cast<uint32_t>(key.subkeys.size()));
      put_le32(bins_, at + nk::kSubkeyList, list);
      put_le32(bins_, at + nk::kMaxNameLen, maxName);
      for (size_t i = 0; i < key.subkeys.size(); ++i) FillKey(*key.subkeys[i], children[i]);
    }
  }

  uint32_t WriteLeaf(const Key& key, const std::vector<uint32_t>& children, size_t first, size_t count) {
    uint32_t off = Alloc(4 + 8 * count);
    if (overflow_) return 0;
    uint32_t at = off + 4;
    bins_[at] = 'l';
    bins_[at + 1] = 'f';
    put_le16(bins_, at + 2, static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i) {
      size_t e = at + 4 + 8 * i;
      put_le32(bins_, e, children[first + i]);
      // The hint: the name's first four characters, as far as they are Latin-1.
      const std::u16string& name = key.subkeys[first + i]->name;
      for (size_t j = 0; j < 4 && j < name.size(); ++j)
        bins_[e + 4 + j] = name[j] <= 0xFF ? static_cast<uint8_t>(name[j]) : 0;
    }
    return off;
  }

  uint32_t WriteSubkeyList(const Key& key, const std::vector<uint32_t>& children) {
    if (children.size() <= kLeafMax) return WriteLeaf(key, children, 0, children.size());
    size_t leaves = (children.size() + kLeafMax - 1) / kLeafMax;
    uint32_t index = Alloc(4 + 4 * leaves);
    if (overflow_) return 0;
    bins_[index + 4] = 'r';
    bins_[index + 5] = 'i';
    put_le16(bins_, index + 6, static_cast<uint16_t>(leaves));
    for (size_t l = 0; l < leaves; ++l) {
      size_t first = l * kLeafMax;
      uint32_t leaf = WriteLeaf(key, children, first, std::min(kLeafMax, children.size() - first));
      if (overflow_) return 0;
      put_le32(bins_, index + 8 + 4 * l, leaf);
    }
    return index;
  }

  uint32_t WriteValue(const Key::Value& v) {
    uint32_t off = Alloc(vk::kName + StoredNameBytes(v.name));
    if (overflow_) return 0;
    uint32_t at = off + 4;
    bins_[at] = 'v';
    bins_[at + 1] = 'k';
    put_le16(bins_, at + vk::kNameLen, static_cast<uint16_t>(StoredNameBytes(v.name)));
    put_le32(bins_, at + vk::kType, v.type);
    put_le16(bins_, at + vk::kFlags, Compressible(v.name) ? vk::kCompName : 0);
    PutName(bins_, at + vk::kName, v.name);
    uint32_t size = static_cast<uint32_t>(v.data.size());
    if (size <= 4) {
      // Small data lives in the offset field itself.
      put_le32(bins_, at + vk::kDataLen, size | vk::kInline);
      std::copy(v.data.begin(), v.data.end(), bins_.begin() + at + vk::kDataOff);
    } else {
      uint32_t data = Alloc(size);
      if (overflow_) return 0;
      put_le32(bins_, at + vk::kDataLen, size);
      put_le32(bins_, at + vk::kDataOff, data);
      std::copy(v.data.begin(), v.data.end(), bins_.begin() + data + 4);
    }
    return off;
  }

  const std::vector<std::vector<uint8_t>>& descriptors_;
  std::vector<uint32_t> skOff_;
  std::vector<uint8_t> bins_;
  uint32_t pos_ = 0, binEnd_ = 0;
  bool overflow_ = false;
};

bool ValidKeyName(const std::u16string& name) {
  return !name.empty() && name.size() <= kMaxKeyNameChars;
}

// Code page 1252 in 0x80..0x9F; the five holes map to the same code points, as Windows does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

// ---- text and data forms ------------------------------------------------------------

std::u16string ToUtf16(const std::string& cp1252) {
  std::u16string out;
  out.reserve(cp1252.size());
  for (unsigned char c : cp1252) out.push_back(c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : c);
  return out;
}

std::string FromUtf16(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    const char16_t* hit = std::find(std::begin(kCp1252High), std::end(kCp1252High), c);
    out.push_back(hit != std::end(kCp1252High) ? static_cast<char>(0x80 + (hit - kCp1252High)) : '?');
  }
  return out;
}

std::vector<uint8_t> EncodeSz(const std::string& text) {
  std::u16string w = ToUtf16(text);
  std::vector<uint8_t> out((w.size() + 1) * 2, 0);
  for (size_t i = 0; i < w.size(); ++i) put_le16(out, 2 * i, w[i]);
  return out;
}

std::string DecodeSz(const std::vector<uint8_t>& data) {
  std::u16string w;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(get_le16(data.data(), i));
    if (c == 0) break;
    w.push_back(c);
  }
  return FromUtf16(w);
}

int EncodeMultiSz(const std::vector<std::string>& strings, std::vector<uint8_t>* out) {
  out->clear();
  for (const auto& s : strings) {
    if (s.empty() || s.find('\0') != std::string::npos) return winerror::kInvalidParameter;
    std::vector<uint8_t> one = EncodeSz(s);
    out->insert(out->end(), one.begin(), one.end());
  }
  out->push_back(0);
  out->push_back(0);
  if (strings.empty()) out->insert(out->end(), {0, 0});
  return 0;
}

std::vector<std::string> DecodeMultiSz(const std::vector<uint8_t>& data) {
  std::vector<std::string> out;
  std::u16string cur;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(get_le16(data.data(), i));
    if (c != 0) {
      cur.push_back(c);
      continue;
    }
    if (cur.empty()) break;  // the final terminator
    out.push_back(FromUtf16(cur));
    cur.clear();
  }
  if (!cur.empty()) out.push_back(FromUtf16(cur));  // an unterminated last string still counts
  return out;
}

std::vector<uint8_t> EncodeDword(uint32_t value) {
  std::vector<uint8_t> out(4);
  put_le32(out, 0, value);
  return out;
}

// ---- Hive ---------------------------------------------------------------------

Hive::Hive(Empty) : root_(std::make_unique<Key>()) {}

Hive::Hive(const std::string& rootName) : root_(std::make_unique<Key>()) {
  root_->name = ToUtf16(rootName);
  root_->lastWrite = NowFileTime();
  descriptors_.push_back(DefaultDescriptor());
}

Hive::~Hive() = default;

int Hive::Load(const uint8_t* bytes, size_t size, std::unique_ptr<Hive>* out) {
  out->reset();
  std::unique_ptr<Hive> hive(new Hive(Empty{}));
  Loader loader(bytes, size);
  if (int rc = loader.Run(hive->root_.get(), &hive->descriptors_, &hive->sequence_)) return rc;
  *out = std::move(hive);
  return 0;
}

int Hive::Load(const std::vector<uint8_t>& bytes, std::unique_ptr<Hive>* out) {
  return Load(bytes.data(), bytes.size(), out);
}

int Hive::LoadFile(const std::string& hostPath, std::unique_ptr<Hive>* out) {
  out->reset();
  int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? winerror::kFileNotFound : winerror::kReadFault;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxBins + kBaseBlock)) {
    close(fd);
    return regerror::kBadDb;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != bytes.size()) return winerror::kReadFault;
  return Load(bytes, out);
}

int Hive::Serialize(std::vector<uint8_t>* out) const {
  Writer writer(descriptors_);
  return writer.Run(*root_, sequence_ + 1, out);
}

int Hive::SaveFile(const std::string& hostPath) const {
  std::vector<uint8_t> bytes;
  if (int rc = Serialize(&bytes)) return rc;
  std::string tmp = hostPath + ".tmpXXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return errno == ENOENT ? winerror::kPathNotFound : winerror::kWriteFault;
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(name.data(), hostPath.c_str()) != 0) {
    unlink(name.data());
    return winerror::kWriteFault;
  }
  std::string dir = hostPath.find('/') == std::string::npos ? "." : hostPath.substr(0, hostPath.rfind('/'));
  int dfd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

std::string Hive::RootName() const { return FromUtf16(root_->name); }

const Hive::Key* Hive::Find(const std::string& path) const {
  const Key* key = root_.get();
  for (const auto& part : SplitPath(path)) {
    bool found;
    size_t pos = SubkeyPos(*key, part, &found);
    if (!found) return nullptr;
    key = key->subkeys[pos].get();
  }
  return key;
}

Hive::Key* Hive::Find(const std::string& path) {
  return const_cast<Key*>(static_cast<const Hive*>(this)->Find(path));
}

void Hive::Touch(Key* key) {
  key->lastWrite = NowFileTime();
  modified_ = true;
}

bool Hive::KeyExists(const std::string& path) const { return Find(path) != nullptr; }

int Hive::CreateKey(const std::string& path, bool* created) {
  if (created) *created = false;
  auto parts = SplitPath(path);
  if (parts.size() > kMaxKeyDepth) return winerror::kInvalidParameter;
  for (const auto& part : parts)
    if (!ValidKeyName(part)) return winerror::kInvalidParameter;
  Key* key = root_.get();
  for (const auto& part : parts) {
    bool found;
    size_t pos = SubkeyPos(*key, part, &found);
    if (!found) {
      auto sub = std::make_unique<Key>();
      sub->name = part;
      sub->security = key->security;  // a new key takes its parent's security
      sub->lastWrite = NowFileTime();
      key->subkeys.insert(key->subkeys.begin() + static_cast<std::ptrdiff_t>(pos), std::move(sub));
      Touch(key);
      if (created) *created = true;
    } else if (created) {
      *created = false;
    }
    key = key->subkeys[pos].get();
  }
  return 0;
}

int Hive::DeleteKey(const std::string& path, bool withSubkeys) {
  auto parts = SplitPath(path);
  if (parts.empty()) return winerror::kAccessDenied;
  Key* parent = root_.get();
  size_t pos = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    bool found;
    pos = SubkeyPos(*parent, parts[i], &found);
    if (!found) return winerror::kFileNotFound;
    if (i + 1 < parts.size()) parent = parent->subkeys[pos].get();
  }
  if (!parent->subkeys[pos]->subkeys.empty() && !withSubkeys) return winerror::kAccessDenied;
  parent->subkeys.erase(parent->subkeys.begin() + static_cast<std::ptrdiff_t>(pos));
  Touch(parent);
  return 0;
}

int Hive::EnumKey(const std::string& path, uint32_t index, std::string* name) const {
  const Key* key = Find(path);
  if (!key) return winerror::kFileNotFound;
  if (index >= key->subkeys.size()) return regerror::kNoMoreItems;
  *name = FromUtf16(key->subkeys[index]->name);
  return 0;
}

int Hive::QueryKeyInfo(const std::string& path, KeyInfo* info) const {
  const Key* key = Find(path);
  if (!key) return winerror::kFileNotFound;
  *info = KeyInfo{};
  info->subkeys = static_cast<uint32_t>(key->subkeys.size());
  info->values = static_cast<uint32_t>(key->values.size());
  info->lastWriteTime = key->lastWrite;
  for (const auto& sub : key->subkeys)
    info->maxSubkeyNameChars = std::max<uint32_t>(info->maxSubkeyNameChars, static_cast<uint32_t>(sub->name.size()));
  for (const auto& v : key->values) {
    info->maxValueNameChars = std::max<uint32_t>(info->maxValueNameChars, static_cast<uint32_t>(v.name.size()));
    info->maxValueDataBytes = std::max<uint32_t>(info->maxValueDataBytes, static_cast<uint32_t>(v.data.size()));
  }
  return 0;
}

int Hive::EnumValue(const std::string& path, uint32_t index, std::string* name, uint32_t* type,
                    std::vector<uint8_t>* data) const {
  const Key* key = Find(path);
  if (!key) return winerror::kFileNotFound;
  if (index >= key->values.size()) return regerror::kNoMoreItems;
  const Key::Value& v = key->values[index];
  if (name) *name = FromUtf16(v.name);
  if (type) *type = v.type;
  if (data) *data = v.data;
  return 0;
}

int Hive::QueryValue(const std::string& path, const std::string& name, uint32_t* type,
                     std::vector<uint8_t>* data) const {
  const Key* key = Find(path);
  if (!key) return winerror::kFileNotFound;
  int i = ValuePos(*key, ToUtf16(name));
  if (i < 0) return winerror::kFileNotFound;
  if (type) *type = key->values[i].type;
  if (data) *data = key->values[i].data;
  return 0;
}

int Hive::SetValue(const std::string& path, const std::string& name, uint32_t type,
                   const std::vector<uint8_t>& data) {
  if (name.size() > kMaxValueNameChars || data.size() > kMaxValueData) return winerror::kInvalidParameter;
  Key* key = Find(path);
  if (!key) return winerror::kFileNotFound;
  std::u16string wname = ToUtf16(name);
  int i = ValuePos(*key, wname);
  if (i < 0) {
    key->values.push_back({wname, type, data});
  } else {
    key->values[i].type = type;
    key->values[i].data = data;
  }
  Touch(key);
  return 0;
}

int Hive::DeleteValue(const std::string& path, const std::string& name) {
  Key* key = Find(path);
  if (!key) return winerror::kFileNotFound;
  int i = ValuePos(*key, ToUtf16(name));
  if (i < 0) return winerror::kFileNotFound;
  key->values.erase(key->values.begin() + i);
  Touch(key);
  return 0;
}

int Hive::RenameValue(const std::string& path, const std::string& oldName, const std::string& newName) {
  if (newName.size() > kMaxValueNameChars) return winerror::kInvalidParameter;
  Key* key = Find(path);
  if (!key) return winerror::kFileNotFound;
  std::u16string wnew = ToUtf16(newName);
  int i = ValuePos(*key, ToUtf16(oldName));
  if (i < 0) return winerror::kFileNotFound;
  int j = ValuePos(*key, wnew);
  if (j >= 0 && j != i) return winerror::kAlreadyExists;
  key->values[i].name = wnew;
  Touch(key);
  return 0;
}

int Hive::GetString(const std::string& path, const std::string& name, std::string* out) const {
  uint32_t type;
  std::vector<uint8_t> data;
  if (int rc = QueryValue(path, name, &type, &data)) return rc;
  if (type != kRegSz && type != kRegExpandSz) return regerror::kInvalidData;
  *out = DecodeSz(data);
  return 0;
}

int Hive::SetString(const std::string& path, const std::string& name, const std::string& text, uint32_t type) {
  if (text.find('\0') != std::string::npos) return winerror::kInvalidParameter;
  return SetValue(path, name, type, EncodeSz(text));
}

int Hive::GetDword(const std::string& path, const std::string& name, uint32_t* out) const {
  uint32_t type;
  std::vector<uint8_t> data;
  if (int rc = QueryValue(path, name, &type, &data)) return rc;
  if (type != kRegDword || data.size() != 4) return regerror::kInvalidData;
  *out = get_le32(data.data(), 0);
  return 0;
}

int Hive::SetDword(const std::string& path, const std::string& name, uint32_t value) {
  return SetValue(path, name, kRegDword, EncodeDword(value));
}

int Hive::GetMultiString(const std::string& path, const std::string& name, std::vector<std::string>* out) const {
  uint32_t type;
  std::vector<uint8_t> data;
  if (int rc = QueryValue(path, name, &type, &data)) return rc;
  if (type != kRegMultiSz) return regerror::kInvalidData;
  *out = DecodeMultiSz(data);
  return 0;
}

int Hive::SetMultiString(const std::string& path, const std::string& name, const std::vector<std::string>& strings) {
  std::vector<uint8_t> data;
  if (int rc = EncodeMultiSz(strings, &data)) return rc;
  return SetValue(path, name, kRegMultiSz, data);
}

}  // namespace vtm::reg
