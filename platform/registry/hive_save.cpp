// Writing a hive file: the whole tree laid out afresh in bins, compactly, with
// the root key first; and the security descriptor of new hives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/machine/fileview.h"
#include "platform/registry/hive_format.h"

namespace vtm::reg {

namespace hivefmt {

namespace {

// Lays a hive tree out as file bytes, puts them on disk, and builds the descriptor for new hives.
// Hive::Serialize runs a Writer, whose Alloc hands out cells from the growing bins_ and names them
// by offset, because growth can move the buffer. Run places the root cell, then the security
// cells, then lets FillKey descend, since a key stores the offset of its security cell. Running
// out of room is kept in overflow_ and reported once the layout is done. SaveFile writes the image
// to a temporary file and renames it over the target.
void AppendSid(std::vector<uint8_t>& b, uint8_t authority, std::initializer_list<uint32_t> subs) {
  b.push_back(1);  // revision
  b.push_back(static_cast<uint8_t>(subs.size()));
  for (int i = 0; i < 5; ++i) b.push_back(0);
  b.push_back(authority);  // 48-bit big-endian identifier authority
  for (uint32_t s : subs)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(s >> (8 * i)));
}

}  // namespace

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
    // Four bytes of header, four of mask, then the SID: 24 bytes for the 16-byte Administrators
    // SID, 20 for the two 12-byte ones.
    uint16_t aceSize = static_cast<uint16_t>(8 + sid.size());
    body.push_back(0);     // ACCESS_ALLOWED_ACE_TYPE
    body.push_back(0x02);  // CONTAINER_INHERIT_ACE
    body.push_back(static_cast<uint8_t>(aceSize));
    body.push_back(static_cast<uint8_t>(aceSize >> 8));
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(a.mask >> (8 * i)));
    body.insert(body.end(), sid.begin(), sid.end());
  }
  uint16_t aclSize = static_cast<uint16_t>(8 + body.size());
  // The size covers this 8-byte header too: 8 + 24 + 20 + 20 = 72. The 3 is the number of entries
  // and must match aces.
  dacl = {2, 0, static_cast<uint8_t>(aclSize), static_cast<uint8_t>(aclSize >> 8), 3, 0, 0, 0};
  dacl.insert(dacl.end(), body.begin(), body.end());

  std::vector<uint8_t> sd(20, 0);
  sd[0] = 1;                    // revision
  put_le16(sd, 2, 0x8004);      // SE_SELF_RELATIVE | SE_DACL_PRESENT
  // Offsets count from the start of sd and must follow the order of the inserts below: owner at
  // 20, group at 36, DACL at 48, 120 bytes in all.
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

}  // namespace hivefmt

namespace {

using namespace hivefmt;

class Writer {
 public:
  explicit Writer(const std::vector<std::vector<uint8_t>>& descriptors) : descriptors_(descriptors) {}

  int Run(const Key& root, uint32_t sequence, std::vector<uint8_t>* out) {
    // The root key is the first cell of the first bin: the boot-time hive
    // editing finds it there.
    uint32_t rootOff = NewKeyCell(root, kNil, true);
    // A descriptor that no key uses gets no cell, and its skOff_ entry stays kNil.
    std::vector<uint32_t> refs(descriptors_.size(), 0);
    CountSecurity(root, &refs);
    skOff_.assign(descriptors_.size(), kNil);
    std::vector<uint32_t> ring;
    for (size_t i = 0; i < descriptors_.size(); ++i) {
      if (refs[i] == 0) continue;
      skOff_[i] = Alloc(sk::kDesc + descriptors_[i].size());
      ring.push_back(static_cast<uint32_t>(i));
    }
    // A second pass, because a cell links to neighbours on both sides and needs their offsets.
    // With three cells the first points on to the second and back to the third; a lone cell points
    // to itself.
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
    // Without this the tail of the last bin would have no cell header, and WalkBins, which wants
    // bins fully tiled, would refuse the file.
    CloseBin();
    // Nothing has touched out up to here, so a tree that is too big leaves the caller's buffer as
    // it was.
    if (overflow_) return regerror::kNotEnoughMemory;

    out->assign(kBaseBlock, 0);
    auto& h = *out;
    std::memcpy(h.data(), "regf", 4);
    put_le32(h, base::kSeq1, sequence);
    // Equal numbers mark a complete write; Loader::Run refuses a file where they differ.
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
    // Adds the size field and rounds up to a multiple of 8: 80 bytes of data need 88.
    uint64_t need = (static_cast<uint64_t>(dataSize) + 4 + 7) & ~uint64_t{7};
    if (overflow_) return 0;
    // pos_ never exceeds binEnd_, so the difference cannot wrap. Both start at 0, which makes the
    // first call open the first bin.
    if (need > binEnd_ - pos_) {
      CloseBin();
      // Room for the cell and the bin header, rounded up to whole units: with 4096-byte units and
      // a 32-byte header, a 5000-byte cell gets a bin of 8192.
      uint64_t binSize = std::max<uint64_t>(kBinUnit, (need + kBinHeader + kBinUnit - 1) / kBinUnit * kBinUnit);
      if (bins_.size() + binSize > kMaxBins) {
        overflow_ = true;
        return 0;
      }
      uint32_t start = static_cast<uint32_t>(bins_.size());
      // The zero fill is relied on: fields left unwritten, such as the counts of a key without
      // values or subkeys, read as 0. Growth may move the buffer, so no pointer into bins_ may be
      // held across Alloc.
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
    // A positive size means free. When the bin is exactly full nothing is written, and a second
    // call does nothing.
    if (binEnd_ > pos_) put_le32(bins_, pos_, binEnd_ - pos_);
    pos_ = binEnd_;
  }

  // Writes the fixed part and the name. The list and security offsets start as kNil and are set by
  // FillKey, because the lists have no cells yet.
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

  // Completes a cell that NewKeyCell made: security, then values, then children. A count is stored
  // together with its list offset, after the list is complete.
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
        // Counted as UTF-16 bytes even when the name is stored one byte per character: "Path"
        // counts as 8.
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
      // The cells of all children are placed before the list, which needs their offsets, and
      // before any child is filled, so siblings lie close together.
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

  // children and key.subkeys must run in parallel, as an entry takes its offset from one and its
  // hint from the other.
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
    // Rounds up: with a limit of 500, 1001 children would take leaves of 500, 500 and 1.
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
    // Empty data goes this way too, as an inline length of 0.
    if (size <= 4) {
      // Small data lives in the offset field itself.
      put_le32(bins_, at + vk::kDataLen, size | vk::kInline);
      std::copy(v.data.begin(), v.data.end(), bins_.begin() + at + vk::kDataOff);
    } else {
      // This second Alloc may grow bins_; at stays right because it is an offset.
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
  // Once set, Alloc returns 0 and places nothing, so callers have to test it before they write
  // through an offset.
  bool overflow_ = false;
};

}  // namespace

int Hive::Serialize(std::vector<uint8_t>* out) const {
  Writer writer(descriptors_);
  // The file gets the next sequence number, while sequence_ itself is not changed.
  return writer.Run(*root_, sequence_ + 1, out);
}

int Hive::SaveFile(const std::string& hostPath) const {
  std::vector<uint8_t> bytes;
  if (int rc = Serialize(&bytes)) return rc;
  // The temporary file lies in the target's directory, since rename can replace a file atomically
  // only within one filesystem.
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
  // mkstemp creates the file with mode 0600, hence the fchmod. The fsync must come before the
  // rename, or a crash could leave the new name on incomplete data.
  ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  // close stands first so that the descriptor is closed even when ok is already false.
  ok = close(fd) == 0 && ok;
  // After a failed write the rename is skipped, so the old file stays as it was and the temporary
  // one is removed.
  if (!ok || rename(name.data(), hostPath.c_str()) != 0) {
    unlink(name.data());
    return winerror::kWriteFault;
  }
  // "a/b" gives "a", a bare "b" gives ".", and "/b" gives an empty string, which the open below
  // turns into "/".
  std::string dir = hostPath.find('/') == std::string::npos ? "." : hostPath.substr(0, hostPath.rfind('/'));
  int dfd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // Makes the rename itself durable, which the fsync of the file does not.
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

}  // namespace vtm::reg
