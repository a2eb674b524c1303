// Reading a hive file: every offset, size, count and reference is checked
// before it is followed, so that a damaged file is refused whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "platform/machine/fileview.h"
#include "platform/registry/hive_format.h"

namespace vtm::reg {
namespace {

using namespace hivefmt;

// Turns the bytes of a hive into a tree of keys and a table of distinct security descriptors, or
// returns an error code and no hive. Loader::Run checks the header, then WalkBins marks in state_
// where used cells begin; ReadKey must come after that, since Claim and UsedCell judge an offset
// by those marks. ReadKey recurses from the root and calls ReadValue, ReadSubkeyList and Security
// for what a key refers to. LoadFile reads a host file into memory and then takes the same path.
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
    // Widened to 64 bits so that the sum cannot wrap. The file may be longer than this; bytes
    // after the bins are ignored.
    if (static_cast<uint64_t>(kBaseBlock) + binsLen_ > size_) return kBad;
    if (int rc = WalkBins()) return rc;
    *sequence = seq1;
    return ReadKey(get_le32(p_, base::kRoot), 0, root);
  }

 private:
  // Free cells, bin headers and the inside of cells stay kNoCell; a used cell goes from kUsed to
  // kClaimed and never back.
  enum : uint8_t { kNoCell = 0, kUsed = 1, kClaimed = 2 };

  // Every bin must be well formed and fully tiled by cells; remembers where
  // the cells in use begin, so that any reference can be checked against it.
  int WalkBins() {
    // Cells sit on 8-byte boundaries, so one mark per 8 bytes is enough: 4096 bytes of bins need
    // 512 marks, and a cell at offset 40 has mark 5.
    state_.assign(binsLen_ / 8, kNoCell);
    const uint8_t* bins = p_ + kBaseBlock;
    uint64_t bin = 0;
    while (bin < binsLen_) {
      if (std::memcmp(bins + bin, "hbin", 4) != 0) return kBad;
      if (get_le32(bins, bin + 4) != bin) return kBad;
      uint32_t binSize = get_le32(bins, bin + 8);
      // A zero size has to fail here, or the outer loop would not advance.
      if (binSize < kBinUnit || binSize % kBinUnit != 0 || bin + binSize > binsLen_) return kBad;
      uint64_t end = bin + binSize;
      for (uint64_t cell = bin + kBinHeader; cell < end;) {
        int32_t raw = static_cast<int32_t>(get_le32(bins, cell));
        // The sign tells use: -88 is a used cell of 88 bytes, 88 a free one. It is widened before
        // the negation because the lowest 32-bit value has no positive counterpart in 32 bits.
        int64_t len = raw < 0 ? -static_cast<int64_t>(raw) : raw;
        // A length of 0 would keep the loop in place. As no cell may run past its bin, the loop
        // can finish only exactly on end.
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
    // The range test must precede the state_ lookup. The stored size is negative and counts its
    // own 4-byte field, so -88 gives 84 data bytes.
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

  // Skips the base block and the cell's size field. It checks nothing, so off must have passed
  // UsedCell or Claim first.
  const uint8_t* Data(uint32_t off) const { return p_ + kBaseBlock + off + 4; }

  // Fills key from the cell at off, values before subkeys, and recurses for the children. An error
  // leaves key partly filled, so the caller has to drop the tree.
  int ReadKey(uint32_t off, size_t depth, Key* key) {
    uint32_t len;
    // Claim sets len only when off is a used cell, so it must run before len is tested. A cell
    // that reaches kName, where the name starts, holds the fixed fields.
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
      // In 32 bits a count of 0x40000001 would wrap to 4 bytes and pass. The test also bounds the
      // reserve below by the size of a real cell.
      if (!Claim(listOff, &listLen) || static_cast<uint64_t>(valueCount) * 4 > listLen) return kBad;
      std::set<std::u16string> seen;
      key->values.reserve(valueCount);
      for (uint32_t i = 0; i < valueCount; ++i) {
        Key::Value v;
        if (int rc = ReadValue(get_le32(Data(listOff), i * 4), &v)) return rc;
        // Names are compared in upper case, so "Path" and "PATH" collide, while v.name keeps its
        // spelling. One value may have an empty name; a second is a duplicate.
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
      // ReadSubkeyList refuses surplus entries itself; this catches a list that is too short.
      if (children.size() != subkeyCount) return kBad;
      key->subkeys.reserve(children.size());
      for (uint32_t child : children) {
        auto sub = std::make_unique<Key>();
        if (int rc = ReadKey(child, depth + 1, sub.get())) return rc;
        key->subkeys.push_back(std::move(sub));
      }
      // The order in the file is not checked. Sorting puts equal names side by side, which the
      // duplicate test below relies on.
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
    // Refusing an index inside an index limits this recursion to two levels.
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
      // The remaining bits are the length, 0 to 4, and the bytes sit in the offset field itself.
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
    // The size is taken before the push, so it is the index a new entry will get. Three cells
    // holding descriptors A, B and A give the indexes 0, 1 and 0.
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
  // Maps the offset of a security cell to an index in *descriptors_, so that a shared cell is
  // parsed once.
  std::map<uint32_t, uint32_t> bySecurityCell_;
  std::map<std::vector<uint8_t>, uint32_t> byDescriptor_;
};

}  // namespace

// Clears out first and hands the hive over only after Run succeeds, so a failure leaves out null
// and not a half-read tree.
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
    // Zero means that the file ended before the size fstat gave; the short count then becomes a
    // read fault.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != bytes.size()) return winerror::kReadFault;
  return Load(bytes, out);
}

}  // namespace vtm::reg
