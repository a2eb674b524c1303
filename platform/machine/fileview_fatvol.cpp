/*
 * Reads and changes a FAT12, FAT16 or FAT32 volume inside an image file through one descriptor.
 * Open must succeed first: it takes the geometry from the boot sector, and every later offset is
 * computed from it. List walks a path from the root and yields Items, which ReadTo, Rewrite and
 * SetAttributes then take to find the clusters or the directory entry. FAT lookups go through a
 * page cache shared by Next, SetNext and FreeBytes; changes stay in that cache, marked dirty,
 * until FlushFat writes them out. Items are snapshots, so after a Rewrite the directory has to be
 * listed again to see the new cluster and size.
 */
#include "platform/machine/fileview_fatvol.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/machine/fileview.h"
#include "platform/machine/fileview_util.h"

namespace vtm::fatvol {
namespace {

// FAT cache unit, in bytes. FreeBytes relies on it being a multiple of 2 and 4, so that no FAT16
// or FAT32 entry straddles two pages; FAT12 entries can.
constexpr uint64_t kPage = 16384;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The upper half is widened before the shift, because shifting a promoted 16-bit value into bit 31
// would overflow a signed int.
uint32_t Le32(const uint8_t* p) { return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16; }
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}

// Code page 850, the machine's OEM code page, upper half.
const uint16_t kCp850[128] = {
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5,
    0xC9, 0xE6, 0xC6, 0xF4, 0xF6, 0xF2, 0xFB, 0xF9, 0xFF, 0xD6, 0xDC, 0xF8, 0xA3, 0xD8, 0xD7, 0x192,
    0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1, 0xAA, 0xBA, 0xBF, 0xAE, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0xC1, 0xC2, 0xC0, 0xA9, 0x2563, 0x2551, 0x2557, 0x255D, 0xA2, 0xA5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0xE3, 0xC3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0xA4,
    0xF0, 0xD0, 0xCA, 0xCB, 0xC8, 0x131, 0xCD, 0xCE, 0xCF, 0x2518, 0x250C, 0x2588, 0x2584, 0xA6, 0xCC, 0x2580,
    0xD3, 0xDF, 0xD4, 0xD2, 0xF5, 0xD5, 0xB5, 0xFE, 0xDE, 0xDA, 0xDB, 0xD9, 0xFD, 0xDD, 0xAF, 0xB4,
    0xAD, 0xB1, 0x2017, 0xBE, 0xB6, 0xA7, 0xF7, 0xB8, 0xB0, 0xA8, 0xB7, 0xB9, 0xB3, 0xB2, 0x25A0, 0xA0,
};

// Picks the shortest UTF-8 form by range: 0xE9 is below 0x800 and becomes C3 A9. Surrogates are
// not checked here; Utf16Name joins the pairs beforehand.
void AppendUtf8(std::string* s, uint32_t cp) {
  if (cp < 0x80) {
    s->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes a space-padded name field. Only trailing spaces are padding, so inner ones stay. The
// lower flag touches ASCII letters alone; upper-half bytes go through the code page table
// unchanged in case.
std::string OemName(const uint8_t* p, size_t n, bool lower) {
  size_t len = n;
  while (len > 0 && p[len - 1] == ' ') --len;
  std::string s;
  for (size_t i = 0; i < len; ++i) {
    uint8_t c = p[i];
    if (lower && c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    AppendUtf8(&s, c < 0x80 ? c : kCp850[c - 0x80]);
  }
  return s;
}

// Stops at the first zero unit, or at the end when the name fills its pieces exactly and has no
// terminator.
std::string Utf16Name(const std::vector<uint16_t>& u) {
  std::string s;
  for (size_t i = 0; i < u.size(); ++i) {
    uint32_t c = u[i];
    if (c == 0) break;
    // A surrogate pair is joined into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. A lone surrogate falls through and is encoded as it stands.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(&s, c);
  }
  return s;
}

// Rotates the 8-bit sum right by one, then adds the next of the 11 name bytes. For "AB" the sum
// goes 0x41, then 0xA0 + 0x42 = 0xE2. It must run on the bytes as stored, before List turns a
// leading 0x05 into 0xE5.
uint8_t ShortChecksum(const uint8_t* e) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + e[i]);
  return sum;
}

bool PowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

}  // namespace

// Dirty FAT pages are not written here; whoever calls SetNext must call FlushFat, as Rewrite does.
Volume::~Volume() {
  if (fd_ >= 0) close(fd_);
}

// Call once per object and before the other methods. On a later failure the descriptor stays in
// fd_ and the destructor closes it.
int Volume::Open(const std::string& image, uint64_t offset, bool writable) {
  fd_ = open(image.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd_ < 0) return winerror::kNotReady;
  offset_ = offset;
  uint8_t b[512];
  size_t got = 0;
  if (!fvutil::PreadFull(fd_, b, sizeof b, offset, &got) || got != sizeof b) return winerror::kNotReady;
  bps_ = Le16(b + 11);
  spc_ = b[13];
  reserved_ = Le16(b + 14);
  fats_ = b[16];
  rootEntries_ = Le16(b + 17);
  // The 16-bit sector count is used when it is not zero; otherwise the 32-bit field holds the
  // total.
  const uint64_t total = Le16(b + 19) ? Le16(b + 19) : Le32(b + 32);
  // A zero 16-bit FAT size marks the FAT32 layout. That field, not the cluster count, decides
  // between FAT32 and the other two.
  const bool fat32Layout = Le16(b + 22) == 0;
  fatSectors_ = fat32Layout ? Le32(b + 36) : Le16(b + 22);
  // These checks guard the divisions by bps_ and spc_ below, and keep a cluster a power of two
  // bytes and a multiple of the 32-byte entry.
  if (bps_ < 512 || bps_ > 4096 || !PowerOfTwo(bps_) || !PowerOfTwo(spc_) || reserved_ == 0 || fats_ == 0 ||
      fatSectors_ == 0)
    return winerror::kNotReady;
  // Layout in sectors: reserved area, FAT copies, fixed root, data. With 1 reserved sector, 2 FATs
  // of 9 sectors, 224 root entries and 512-byte sectors, the root starts at 19, takes 14 sectors,
  // and data starts at 33. On FAT32 rootEntries_ is 0, so data follows the FATs directly.
  rootSector_ = reserved_ + uint64_t{fats_} * fatSectors_;
  firstData_ = rootSector_ + (uint64_t{rootEntries_} * 32 + bps_ - 1) / bps_;
  if (total <= firstData_) return winerror::kNotReady;
  const uint64_t count = (total - firstData_) / spc_;
  // Cluster numbers run from 2 to count + 1, so this bound keeps the highest one below the values
  // FAT32 reserves for bad clusters and chain ends.
  if (count == 0 || count > 0x0FFFFFF5) return winerror::kNotReady;
  clusters_ = static_cast<uint32_t>(count);
  if (fat32Layout) {
    bits_ = 32;
    rootCluster_ = Le32(b + 44);
    fsInfo_ = Le16(b + 48);
    if (!Valid(rootCluster_) || rootEntries_ != 0) return winerror::kNotReady;
  } else {
    // Below 4085 clusters the entries are 12 bits wide, otherwise 16. Any other reading of the
    // width would misplace every FAT entry.
    bits_ = clusters_ < 4085 ? 12 : 16;
    if (clusters_ >= 65525 || rootEntries_ == 0) return winerror::kNotReady;
  }
  // The FAT must hold an entry for every cluster.
  const uint64_t entries = bits_ == 12 ? fatSectors_ * bps_ * 2 / 3 : fatSectors_ * bps_ * 8 / bits_;
  // The two extra entries are the reserved numbers 0 and 1. This check lets later code look up any
  // valid cluster without running off the FAT: 9 sectors of 512 bytes hold 3072 FAT12 entries,
  // enough for 2847 clusters.
  if (entries < uint64_t{clusters_} + 2) return winerror::kNotReady;
  const uint8_t* ext = b + (bits_ == 32 ? 64 : 36);
  // The serial is only present when the extended boot record carries the 0x29 mark; without it 0
  // is reported.
  serial_ = ext[2] == 0x29 ? Le32(ext + 3) : 0;
  return 0;
}

// Data clusters are numbered from 2, so c must be at least 2 or the subtraction wraps. With data
// at sector 33 and one 512-byte sector per cluster, cluster 5 lies (33 + 3) * 512 = 18432 bytes
// into the volume.
uint64_t Volume::ClusterAt(uint32_t c) const {
  return offset_ + (firstData_ + uint64_t{c - 2} * spc_) * bps_;
}

bool Volume::IsEnd(uint32_t v) const {
  return bits_ == 12 ? v >= 0xFF8 : bits_ == 16 ? v >= 0xFFF8 : v >= 0x0FFFFFF8;
}

// Gives a pointer to one byte of the first FAT, loading its page on first use. The last page may
// be shorter than kPage. The pointer stays good while other pages load, since map nodes do not
// move; Next holds two such pointers at once.
bool Volume::FatByte(uint64_t off, uint8_t** p) {
  const uint64_t page = off / kPage;
  auto it = pages_.find(page);
  if (it == pages_.end()) {
    const uint64_t fatBytes = fatSectors_ * bps_;
    const uint64_t from = page * kPage;
    if (from >= fatBytes) return false;
    std::vector<uint8_t> bytes(static_cast<size_t>(std::min(kPage, fatBytes - from)));
    size_t got = 0;
    if (!fvutil::PreadFull(fd_, bytes.data(), bytes.size(), offset_ + uint64_t{reserved_} * bps_ + from, &got) ||
        got != bytes.size())
      return false;
    it = pages_.emplace(page, std::move(bytes)).first;
  }
  if (off % kPage >= it->second.size()) return false;
  *p = &it->second[off % kPage];
  return true;
}

// Cluster values past what the FAT holds read as a bad chain (0xFFFFFFFF
// never names a cluster).
uint32_t Volume::Next(uint32_t c) {
  uint8_t* a = nullptr;
  uint8_t* b = nullptr;
  if (bits_ == 12) {
    // Two FAT12 entries share three bytes. Clusters 4 and 5 use bytes 6 to 8: 4 reads bytes 6 and
    // 7 and takes the low 12 bits, 5 reads bytes 7 and 8 and takes the high 12. The bytes are
    // fetched one by one because they may lie in different pages.
    const uint64_t off = uint64_t{c} * 3 / 2;
    if (!FatByte(off, &a) || !FatByte(off + 1, &b)) return 0xFFFFFFFF;
    const uint32_t v = *a | uint32_t{*b} << 8;
    return c & 1 ? v >> 4 : v & 0xFFF;
  }
  if (bits_ == 16) {
    if (!FatByte(uint64_t{c} * 2, &a) || !FatByte(uint64_t{c} * 2 + 1, &b)) return 0xFFFFFFFF;
    return *a | uint32_t{*b} << 8;
  }
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    if (!FatByte(uint64_t{c} * 4 + static_cast<uint64_t>(i), &a)) return 0xFFFFFFFF;
    v = v << 8 | *a;
  }
  // The top four bits of a FAT32 entry are reserved and must not count as part of the cluster
  // number.
  return v & 0x0FFFFFFF;
}

// Changes the cached page only; nothing reaches the image before FlushFat.
void Volume::SetNext(uint32_t c, uint32_t value) {
  // keepMask names the bits of the old byte that survive. In FAT12 they belong to the neighbouring
  // entry: storing 0xABC for odd cluster 5 puts 0xC in the high half of byte 7, keeps its low
  // half, and sets byte 8 to 0xAB.
  auto set = [&](uint64_t off, uint8_t v, uint8_t keepMask) {
    uint8_t* p = nullptr;
    if (!FatByte(off, &p)) return;
    *p = static_cast<uint8_t>((*p & keepMask) | (v & ~keepMask));
    dirty_[off / kPage] = true;
  };
  if (bits_ == 12) {
    const uint64_t off = uint64_t{c} * 3 / 2;
    if (c & 1) {
      set(off, static_cast<uint8_t>(value << 4), 0x0F);
      set(off + 1, static_cast<uint8_t>(value >> 4), 0x00);
    } else {
      set(off, static_cast<uint8_t>(value), 0x00);
      set(off + 1, static_cast<uint8_t>(value >> 8), 0xF0);
    }
  } else if (bits_ == 16) {
    set(uint64_t{c} * 2, static_cast<uint8_t>(value), 0);
    set(uint64_t{c} * 2 + 1, static_cast<uint8_t>(value >> 8), 0);
  } else {
    // The top four bits of a FAT32 entry are kept as they are.
    set(uint64_t{c} * 4, static_cast<uint8_t>(value), 0);
    set(uint64_t{c} * 4 + 1, static_cast<uint8_t>(value >> 8), 0);
    set(uint64_t{c} * 4 + 2, static_cast<uint8_t>(value >> 16), 0);
    set(uint64_t{c} * 4 + 3, static_cast<uint8_t>(value >> 24), 0xF0);
  }
}

// Changed FAT pages go to every copy of the FAT.
bool Volume::FlushFat() {
  // Each dirty page is already in pages_, because SetNext marks it only after FatByte has loaded
  // it. The marks are cleared after all copies are written, so a failure leaves them set.
  for (const auto& [page, d] : dirty_) {
    if (!d) continue;
    const std::vector<uint8_t>& bytes = pages_[page];
    for (uint32_t k = 0; k < fats_; ++k) {
      const uint64_t at = offset_ + (uint64_t{reserved_} + uint64_t{k} * fatSectors_) * bps_ + page * kPage;
      if (!fvutil::PwriteFull(fd_, bytes.data(), bytes.size(), at)) return false;
    }
  }
  dirty_.clear();
  return true;
}

// Collects the clusters of a chain in file order. A first cluster of 0 means an empty file and
// gives an empty list. A chain of exactly limit clusters passes; a longer one fails, which also
// stops loops. An entry that is neither a valid cluster nor an end mark, such as 0 for a free one,
// is a fault.
int Volume::Chain(uint32_t first, std::vector<uint32_t>* out, size_t limit) {
  out->clear();
  uint32_t c = first;
  while (Valid(c)) {
    if (out->size() >= limit || out->size() > clusters_) return winerror::kReadFault;  // a loop
    out->push_back(c);
    const uint32_t n = Next(c);
    if (IsEnd(n)) return 0;
    c = n;
  }
  return first == 0 ? 0 : winerror::kReadFault;
}

// Loads a whole directory and records in where the image offset of each 32-byte entry. Clusters
// can be scattered, so the offset cannot be worked out later from the index alone.
int Volume::ReadDir(uint32_t cluster, bool root, std::vector<uint8_t>* bytes, std::vector<uint64_t>* where) {
  bytes->clear();
  where->clear();
  // Directories are at most 65536 entries.
  constexpr size_t kMaxDirBytes = 65536 * 32;
  auto add = [&](uint64_t at, size_t len) {
    const size_t old = bytes->size();
    bytes->resize(old + len);
    size_t got = 0;
    if (!fvutil::PreadFull(fd_, bytes->data() + old, len, at, &got) || got != len) return false;
    for (size_t i = 0; i < len; i += 32) where->push_back(at + i);
    return true;
  };
  // FAT12 and FAT16 keep the root in a fixed area before the data, with no chain to follow; a
  // FAT32 root is an ordinary chain.
  if (root && bits_ != 32) {
    return add(offset_ + rootSector_ * bps_, size_t{rootEntries_} * 32) ? 0 : winerror::kReadFault;
  }
  std::vector<uint32_t> chain;
  const uint32_t cb = ClusterBytes();
  if (int rc = Chain(root ? rootCluster_ : cluster, &chain, kMaxDirBytes / cb + 1)) return rc;
  for (uint32_t c : chain)
    if (!add(ClusterAt(c), cb)) return winerror::kReadFault;
  return 0;
}

// Descends one directory per pass, so comps must hold at least n names. With n = 2, passes 0 and 1
// look up comps[0] and comps[1] and pass 2 returns the items; n = 0 lists the root.
int Volume::List(const std::vector<std::string>& comps, size_t n, Dir* out) {
  *out = Dir();
  out->where = "::";
  uint32_t cluster = 0;
  bool root = true;
  bool labelSeen = false;
  for (size_t level = 0;; ++level) {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> where;
    if (int rc = ReadDir(cluster, root, &bytes, &where)) return rc;
    Dir d;
    std::vector<uint16_t> lfn;
    int lfnNext = -1;  // the sequence number the next long-name piece must have
    uint8_t lfnSum = 0;
    for (size_t i = 0; i + 32 <= bytes.size(); i += 32) {
      const uint8_t* e = bytes.data() + i;
      // A zero first byte ends the directory; whatever follows is unused.
      if (e[0] == 0) break;
      if (e[0] == 0xE5) {
        lfnNext = -1;
        continue;
      }
      // Long-name pieces must be recognised before the label test below, since their attribute
      // 0x0F includes the label bit. They precede their short entry, last piece first. A
      // 20-character name comes as 0x42 then 0x01: the first sizes lfn to 26 units and fills 13 to
      // 25, the second fills 0 to 12, and lfnNext counts 2, 1, 0.
      if ((e[11] & 0x3F) == 0x0F) {
        const int seq = e[0] & 0x1F;
        if (e[0] & 0x40) {
          lfn.assign(size_t(seq) * 13, 0xFFFF);
          lfnSum = e[13];
          lfnNext = seq;
        }
        // A piece out of order or with another checksum drops the long name, not the file, which
        // is then listed under its short one.
        if (seq == 0 || seq != lfnNext || e[13] != lfnSum) {
          lfnNext = -1;
          continue;
        }
        static const int kPos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (int k = 0; k < 13; ++k) lfn[size_t(seq - 1) * 13 + size_t(k)] = Le16(e + kPos[k]);
        --lfnNext;
        continue;
      }
      // The long name counts only if all its pieces came and the checksum ties it to this very
      // entry. Software that ignores long names can leave pieces behind next to an unrelated file.
      const bool haveLong = lfnNext == 0 && ShortChecksum(e) == lfnSum;
      lfnNext = -1;
      if (e[11] & 0x08) {
        // Only the first label entry of the root is taken. Label() is therefore empty until List
        // has read the root.
        if (root && level == 0 && !labelSeen) label_ = OemName(e, 11, false), labelSeen = true;
        continue;
      }
      Item it;
      uint8_t raw[11];
      std::memcpy(raw, e, 11);
      // 0xE5 as first byte marks a deleted entry, so a name that truly starts with it is stored
      // with 0x05.
      if (raw[0] == 0x05) raw[0] = 0xE5;
      // Two flag bits record that the base (0x08) or the extension (0x10) is to be shown in lower
      // case.
      const std::string base = OemName(raw, 8, e[12] & 0x08);
      const std::string ext = OemName(raw + 8, 3, e[12] & 0x10);
      const std::string shortName = ext.empty() ? base : base + "." + ext;
      if (shortName == "." || shortName == ".." || shortName.empty()) continue;
      it.shortName = fvutil::FoldName(shortName);
      it.hasLong = haveLong;
      it.name = haveLong ? Utf16Name(lfn) : shortName;
      if (it.name.empty()) it.name = shortName, it.hasLong = false;
      it.attr = e[11];
      // Bytes 20 and 21 hold the high half of the cluster number on FAT32 only, so they are
      // ignored on the smaller types.
      it.cluster = Le16(e + 26) | (bits_ == 32 ? uint32_t{Le16(e + 20)} << 16 : 0);
      it.size = Le32(e + 28);
      it.time = Le16(e + 22);
      it.date = Le16(e + 24);
      it.at = where[i / 32];
      d.items.push_back(std::move(it));
    }
    if (level == n) {
      out->items = std::move(d.items);
      return 0;
    }
    const Item* next = Find(d, comps[level]);
    if (!next || !(next->attr & 0x10)) return winerror::kPathNotFound;
    out->where += "/" + next->name;
    cluster = next->cluster;
    root = cluster == 0;  // ".." of a top directory names the root that way
  }
}

// The long names are searched first through the whole listing, so that an exact item wins over
// another whose short name happens to match. The result points into d and lasts only as long as
// its items do.
const Item* Volume::Find(const Dir& d, const std::string& name) {
  for (const auto& e : d.items)
    if (fvutil::SameName(e.name, name)) return &e;
  const std::string folded = fvutil::FoldName(name);
  for (const auto& e : d.items)
    if (e.shortName == folded) return &e;
  return nullptr;
}

int Volume::ReadTo(const Item& item, int fd) {
  const uint32_t cb = ClusterBytes();
  std::vector<uint32_t> chain;
  // Clusters needed, rounded up: 5000 bytes in 2048-byte clusters take 3, of which the last read
  // uses 904 bytes. A shorter chain is a read fault, and one more than a single cluster too long
  // is refused by Chain.
  const size_t need = (size_t{item.size} + cb - 1) / cb;
  if (int rc = Chain(item.cluster, &chain, need + 1)) return rc;
  if (chain.size() < need) return winerror::kReadFault;
  std::vector<uint8_t> buf;
  uint64_t done = 0;
  // Runs of neighbouring clusters are read at once.
  for (size_t i = 0; i < need;) {
    // Chain 10, 11, 12, 40 is read in two goes, 10 to 12 and then 40. The 4 MiB cap bounds the
    // buffer.
    size_t j = i + 1;
    while (j < need && chain[j] == chain[j - 1] + 1 && (j - i) * cb < (4u << 20)) ++j;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(uint64_t{j - i} * cb, item.size - done));
    buf.resize(len);
    size_t got = 0;
    if (!fvutil::PreadFull(fd_, buf.data(), len, ClusterAt(chain[i]), &got) || got != len) return winerror::kReadFault;
    if (!fvutil::PwriteFull(fd, buf.data(), len, done)) return winerror::kWriteFault;
    done += len;
    i = j;
  }
  return 0;
}

// Reuses the file's leading clusters, adds or frees the rest, then writes data, FAT and entry in
// that order. Nothing is written before all needed clusters are found, so a full disk leaves the
// volume as it was.
int Volume::Rewrite(const Item& item, int fd, uint64_t size) {
  if (size > 0xFFFFFFFFull || (fd < 0 && size != 0)) return winerror::kInvalidParameter;
  const uint32_t cb = ClusterBytes();
  const size_t need = static_cast<size_t>((size + cb - 1) / cb);
  std::vector<uint32_t> chain;
  // The chain is followed to its end whatever the new size, because the clusters beyond it have to
  // be freed.
  if (int rc = Chain(item.cluster, &chain, size_t{clusters_} + 1)) return rc == winerror::kReadFault ? winerror::kWriteFault : rc;
  std::vector<uint32_t> use(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(std::min(need, chain.size())));
  std::vector<uint32_t> freed(chain.begin() + static_cast<std::ptrdiff_t>(use.size()), chain.end());
  size_t added = 0;
  if (use.size() < need) {
    // New clusters after the file's last one, as the tools place them.
    const uint32_t from = use.empty() ? 2 : use.back() + 1;
    for (uint64_t k = 0; k < clusters_ && use.size() < need; ++k) {
      // The search wraps past the last cluster and visits each one once. With 100 clusters (2 to
      // 101) and the file ending at 101, from is 102 and the first one tried is 2.
      const uint32_t c = static_cast<uint32_t>(2 + (from - 2 + k) % clusters_);
      const uint32_t v = Next(c);
      if (v == 0xFFFFFFFF) return winerror::kWriteFault;
      if (v == 0) {
        use.push_back(c);
        ++added;
      }
    }
    if (use.size() < need) return winerror::kDiskFull;
  }
  // The data first, then the FAT, then the entry.
  std::vector<uint8_t> buf(cb);
  for (size_t i = 0; i < use.size(); ++i) {
    const uint64_t off = uint64_t{i} * cb;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(cb, size - off));
    size_t got = 0;
    if (!fvutil::PreadFull(fd, buf.data(), len, off, &got) || got != len) return winerror::kReadFault;
    // The rest of the last cluster is cleared so that old disk contents do not remain behind the
    // end of the file.
    std::memset(buf.data() + len, 0, cb - len);
    if (!fvutil::PwriteFull(fd_, buf.data(), cb, ClusterAt(use[i]))) return winerror::kWriteFault;
  }
  const uint32_t end = bits_ == 12 ? 0xFFF : bits_ == 16 ? 0xFFFF : 0x0FFFFFFF;
  for (size_t i = 0; i < use.size(); ++i) SetNext(use[i], i + 1 < use.size() ? use[i + 1] : end);
  for (uint32_t c : freed) SetNext(c, 0);
  if (!FlushFat()) return winerror::kWriteFault;
  uint8_t e[32];
  size_t got = 0;
  // The entry is read back and patched, so fields not set here, such as the name and creation
  // time, survive.
  if (!fvutil::PreadFull(fd_, e, sizeof e, item.at, &got) || got != sizeof e) return winerror::kWriteFault;
  // An empty file owns no clusters, and its entry says so with cluster 0.
  const uint32_t first = use.empty() ? 0 : use.front();
  Put16(e + 26, first & 0xFFFF);
  if (bits_ == 32) Put16(e + 20, first >> 16);
  Put32(e + 28, static_cast<uint32_t>(size));
  e[11] = static_cast<uint8_t>(e[11] | 0x20);
  // The machine keeps local time as UTC.
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  // FAT years count from 1980, while tm_year counts from 1900; an earlier clock leaves the old
  // stamps. Seconds are stored in steps of two, so 13:45:30 packs as 13 << 11 | 45 << 5 | 15.
  if (t.tm_year >= 80) {
    const uint32_t date = static_cast<uint32_t>((t.tm_year - 80) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
    const uint32_t time = static_cast<uint32_t>(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
    Put16(e + 22, time);
    Put16(e + 24, date);
    Put16(e + 18, date);
  }
  if (!fvutil::PwriteFull(fd_, e, sizeof e, item.at)) return winerror::kWriteFault;
  // FAT32 keeps a free count beside the FAT.
  if (bits_ == 32 && fsInfo_ && fsInfo_ < reserved_ && (added || !freed.empty())) {
    uint8_t s[512];
    const uint64_t at = offset_ + uint64_t{fsInfo_} * bps_;
    // The sector is touched only if both signatures are there.
    if (fvutil::PreadFull(fd_, s, sizeof s, at, &got) && got == sizeof s && Le32(s) == 0x41615252 &&
        Le32(s + 484) == 0x61417272) {
      const uint32_t count = Le32(s + 488);
      // All ones means the free count is unknown, and it stays so. Otherwise a count of 1000 with
      // 2 clusters freed becomes 1002, held between 0 and the cluster total.
      if (count != 0xFFFFFFFF) {
        const int64_t now = int64_t{count} + static_cast<int64_t>(freed.size()) - static_cast<int64_t>(added);
        Put32(s + 488, static_cast<uint32_t>(std::clamp<int64_t>(now, 0, clusters_)));
      }
      // The hint for where to look for free clusters moves to the last one just allocated.
      if (added) Put32(s + 492, use.back());
      if (!fvutil::PwriteFull(fd_, s, sizeof s, at)) return winerror::kWriteFault;
    }
  }
  return 0;
}

int Volume::SetAttributes(const Item& item, uint8_t attr) {
  uint8_t b = 0;
  size_t got = 0;
  if (!fvutil::PreadFull(fd_, &b, 1, item.at + 11, &got) || got != 1) return winerror::kWriteFault;
  // The directory and label bits come from the disk, the other four from the caller: 0x30 on disk
  // with attr 0x01 gives 0x11. A caller thus cannot turn a file into a directory.
  const uint8_t v = static_cast<uint8_t>((b & 0x18) | (attr & 0x27));
  if (v == b) return 0;
  return fvutil::PwriteFull(fd_, &v, 1, item.at + 11) ? 0 : winerror::kWriteFault;
}

int Volume::FreeBytes(uint64_t* out) {
  uint64_t n = 0;
  if (bits_ != 12) {
    // Entry by entry through whole pages: a large FAT32 is millions of them.
    const uint32_t w = static_cast<uint32_t>(bits_ / 8);
    uint32_t c = 2;
    while (c < clusters_ + 2) {
      uint8_t* p = nullptr;
      if (!FatByte(uint64_t{c} * w, &p)) return winerror::kReadFault;
      // Entries left in this page, so that p never steps past it. On FAT16, cluster 2 sits at byte
      // 4, leaving (16384 - 4) / 2 = 8190 entries; the run stops at cluster 8192, the first of the
      // next page.
      const uint32_t inPage = static_cast<uint32_t>((kPage - uint64_t{c} * w % kPage) / w);
      const uint32_t stop = std::min<uint32_t>(clusters_ + 2, c + inPage);
      for (; c < stop; ++c, p += w) {
        const uint32_t v = w == 2 ? Le16(p) : Le32(p) & 0x0FFFFFFF;
        if (v == 0) ++n;
      }
    }
    *out = n * ClusterBytes();
    return 0;
  }
  // FAT12 entries may cross a page edge, so they go through Next one at a time; there are fewer
  // than 4085 of them.
  for (uint32_t c = 2; c < clusters_ + 2; ++c) {
    const uint32_t v = Next(c);
    if (v == 0xFFFFFFFF) return winerror::kReadFault;
    if (v == 0) ++n;
  }
  *out = n * ClusterBytes();
  return 0;
}

}  // namespace vtm::fatvol
