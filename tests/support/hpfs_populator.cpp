/*
 * Builds an HPFS volume inside an existing image by plain writes, from a list of files and options
 * that choose how they are laid out. Build reserves the system structures, turns the paths into a
 * tree of Nodes, and writes directories and files recursively. The bitmaps and the super, spare
 * and boot sectors come last. Sectors are handed out by Take, which marks them in used_; the
 * free-space bitmap is made from that table, so no Take may follow it. Failures are thrown as
 * std::runtime_error, and the image then stays half written.
 */
#include "tests/support/hpfs_populator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tests/support/hpfs_decoder.h"

namespace hpfstest {

namespace {

// Little-endian; the upper 16 bits of v are dropped.
void P16(uint8_t* b, size_t o, uint32_t v) {
  b[o] = static_cast<uint8_t>(v);
  b[o + 1] = static_cast<uint8_t>(v >> 8);
}
void P32(uint8_t* b, size_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[o + i] = static_cast<uint8_t>(v >> (8 * i));
}

// In 512-byte sectors: logical counts from the start of the data, lsn from the start of the
// volume.
struct Leaf {
  uint32_t logical, count, lsn;
};

// One name in the tree. A parent must give its children their fnode numbers before it writes its
// dirblks, as the entries contain them.
struct Node {
  std::string name;
  bool dir = false;
  // Borrowed from the caller's list, or a shared empty PopFile for directories that are only
  // implied by a path. Null for the root.
  const PopFile* file = nullptr;
  uint32_t fnode = 0;
  uint32_t eaSize = 0;
  std::map<std::string, Node> children;  // by upper-case name: the B-tree order
};

// Folds ASCII letters only; other bytes keep their value and their place in the order.
std::string Upper(const std::string& s) {
  std::string k = s;
  for (char& c : k)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return k;
}

// Good for one Build: the cursor, used_ and the layout carry on from where they stand.
class Populator {
 public:
  // Opens without creating, so the image must exist. partSects has to cover at least the 20
  // sectors marked below.
  Populator(const std::string& image, uint64_t offset, const PopOptions& opt) : off_(offset), opt_(opt) {
    fd_ = open(image.c_str(), O_WRONLY);
    if (fd_ < 0) throw std::runtime_error("populator: cannot open " + image);
    // Rounded down to a multiple of four: 1003 becomes 1000. The boot sector still gets the
    // unrounded count.
    vol_ = opt.partSects & ~3u;
    used_.assign(vol_, 0);
    // Marked before the first Take, so nothing is placed on a bad sector. Numbers past the end are
    // skipped here, though they still go into the bad-sector list.
    for (uint32_t b : opt.bad)
      if (b < vol_) used_[b] = 1;
    for (uint32_t s = 0; s < 20; ++s) used_[s] = 1;
  }
  ~Populator() { close(fd_); }

  PopLayout Build(const std::vector<PopFile>& files);

 private:
  // A short write throws as well. lsn is relative to the volume, whose start in the image is off_.
  void Write(uint32_t lsn, const void* data, size_t bytes) {
    if (pwrite(fd_, data, bytes, static_cast<off_t>(off_ + uint64_t{lsn} * 512)) != static_cast<ssize_t>(bytes))
      throw std::runtime_error("populator: write failed");
  }
  void WriteSect(uint32_t lsn, const std::vector<uint8_t>& b) { Write(lsn, b.data(), b.size()); }
  // The first `count` free sectors in a row from the cursor up (aligned to
  // 4 when asked), marked used.
  uint32_t Take(uint32_t count, bool align = false) {
    // The cursor moves forward only, so space skipped earlier is not revisited, and the throw
    // below means there is no room from the cursor on.
    for (uint32_t s = cursor_; s + count <= vol_; ++s) {
      if (align && s % 4 != 0) continue;
      uint32_t n = 0;
      while (n < count && !used_[s + n]) ++n;
      if (n == count) {
        for (uint32_t i = 0; i < count; ++i) used_[s + i] = 1;
        cursor_ = s + count;
        return s;
      }
      // s now stands on the used sector and the loop's step passes it: asking for 4 at sector 20
      // with 22 used goes on at 23.
      s += n;
    }
    throw std::runtime_error("populator: volume full");
  }
  // Hands out band slots in order and turns to ordinary sectors when the band is full. With
  // dirblksOutsideBand set, only the root directory's dirblks go into the band.
  uint32_t TakeDirblk() {
    if (!opt_.dirblksOutsideBand || !rootDone_) {
      if (nextSlot_ < layout_.dirbandSects / 4) return layout_.dirbandStart + 4 * nextSlot_++;
    }
    return Take(4, true);
  }
  // An ALSEC holding leaves or nodes.
  std::vector<uint8_t> Alsec(uint32_t self, uint32_t parent, bool node, bool fnodeParent) {
    std::vector<uint8_t> a(512, 0);
    P32(a.data(), 0, 0x37E40AAE);
    P32(a.data(), 4, self);
    P32(a.data(), 8, parent);
    a[12] = static_cast<uint8_t>((node ? 0x80 : 0) | (fnodeParent ? 0x20 : 0));
    a[16] = node ? 60 : 40;
    P16(a.data(), 18, 8);
    return a;
  }
  // Appends at the next unused slot and moves one from free to used. It doesn't check for room;
  // MapLeaves keeps within the capacity. A third leaf goes to hdr + 32 and brings the free offset
  // to 44.
  static void AddLeaf(uint8_t* b, size_t hdr, const Leaf& l) {
    const uint8_t used = b[hdr + 5];
    P32(b, hdr + 8 + 12 * used, l.logical);
    P32(b, hdr + 12 + 12 * used, l.count);
    P32(b, hdr + 16 + 12 * used, l.lsn);
    b[hdr + 5] = used + 1;
    b[hdr + 4] = b[hdr + 4] - 1;
    P16(b, hdr + 6, 8 + 12 * (used + 1));
  }
  // end is the first logical sector after what the child maps. The block must carry the node flag,
  // or its 8-byte entries would be read as 12-byte leaves.
  static void AddNode(uint8_t* b, size_t hdr, uint32_t end, uint32_t lsn) {
    const uint8_t used = b[hdr + 5];
    P32(b, hdr + 8 + 8 * used, end);
    P32(b, hdr + 12 + 8 * used, lsn);
    b[hdr + 5] = used + 1;
    b[hdr + 4] = b[hdr + 4] - 1;
    P16(b, hdr + 6, 8 + 8 * (used + 1));
  }
  // Maps leaves from an allocation block at `hdr` of `holder` (an fnode at
  // 56 or an ALSEC at 12), building ALSEC levels as needed; the ALSECs made
  // are written and appended to `made`.
  void MapLeaves(std::vector<uint8_t>& holder, size_t hdr, uint32_t holderLsn, bool holderIsFnode,
                 const std::vector<Leaf>& leaves, std::vector<uint32_t>& made);
  std::vector<Leaf> WriteRuns(const std::string& data, uint32_t runs);
  void WriteEas(const PopFile& f, std::vector<uint8_t>& fn, uint32_t fnodeLsn, uint32_t& eaSize, PopLayout& l,
                const std::string& path);
  uint32_t BuildDirblks(const std::vector<const Node*>& ents, size_t lo, size_t hi, uint32_t parent, bool top,
                        uint32_t dirFnode, const std::string& path);
  void WriteDir(Node& n, uint32_t parent, const std::string& path);
  void WriteFile(Node& n, uint32_t parent, const std::string& path);
  std::vector<uint8_t> Entry(const Node* n, uint32_t down);

  int fd_;
  uint64_t off_;
  // A copy, so the caller's options need not outlive the call.
  PopOptions opt_;
  uint32_t vol_ = 0;
  uint32_t cursor_ = 20;
  // One byte per sector of the volume, nonzero when taken or bad.
  std::vector<uint8_t> used_;
  // Band slots below this number are in use; the band bitmap is made from it at the end.
  uint32_t nextSlot_ = 0;
  bool rootDone_ = false;
  PopLayout layout_;
};

void Populator::MapLeaves(std::vector<uint8_t>& holder, size_t hdr, uint32_t holderLsn, bool holderIsFnode,
                          const std::vector<Leaf>& leaves, std::vector<uint32_t>& made) {
  // The holder must come in without entries and is changed in memory only; the caller writes it
  // afterwards. Leaves that fit go straight into it. Otherwise 100 leaves of an fnode become
  // ALSECs of 40, 40 and 20 with three nodes in the fnode.
  const uint32_t leafCap = holderIsFnode ? 8 : 40;
  if (leaves.size() <= leafCap) {
    for (const Leaf& l : leaves) AddLeaf(holder.data(), hdr, l);
    return;
  }
  // Leaf ALSECs of 40, then node levels of 60 until the holder's nodes fit.
  struct Child {
    uint32_t end, lsn;
    std::vector<uint8_t> img;
  };
  std::vector<Child> level;
  for (size_t i = 0; i < leaves.size(); i += 40) {
    Child c;
    c.lsn = Take(1);
    // The parent is still unknown, so the block is kept in memory until the level above exists.
    c.img = Alsec(c.lsn, 0, false, false);
    const size_t n = std::min<size_t>(40, leaves.size() - i);
    for (size_t k = 0; k < n; ++k) AddLeaf(c.img.data(), 12, leaves[i + k]);
    c.end = leaves[i + n - 1].logical + leaves[i + n - 1].count;
    level.push_back(std::move(c));
  }
  const size_t nodeCap = holderIsFnode ? 12 : 60;
  // For 1000 leaves in an fnode: 25 leaf ALSECs exceed its 12 nodes, so one node ALSEC takes all
  // 25 and the fnode points to that one.
  while (level.size() > nodeCap) {
    std::vector<Child> up;
    for (size_t i = 0; i < level.size(); i += 60) {
      Child c;
      c.lsn = Take(1);
      c.img = Alsec(c.lsn, 0, true, false);
      const size_t n = std::min<size_t>(60, level.size() - i);
      for (size_t k = 0; k < n; ++k) {
        Child& ch = level[i + k];
        // Once the parent's sector is known the child is complete and can be written.
        P32(ch.img.data(), 8, c.lsn);
        AddNode(c.img.data(), 12, k + 1 == n ? 0xFFFFFFFF : ch.end, ch.lsn);
        WriteSect(ch.lsn, ch.img);
        made.push_back(ch.lsn);
      }
      c.end = level[i + n - 1].end;
      up.push_back(std::move(c));
    }
    level = std::move(up);
  }
  // The header changes from leaves to nodes, so the free count must be reset to the node capacity
  // before AddNode counts it down.
  holder[hdr] |= 0x80;
  holder[hdr + 4] = static_cast<uint8_t>(nodeCap);
  for (size_t k = 0; k < level.size(); ++k) {
    Child& ch = level[k];
    P32(ch.img.data(), 8, holderLsn);
    // This flag belongs only to the ALSECs directly under an fnode.
    if (holderIsFnode) ch.img[12] |= 0x20;
    AddNode(holder.data(), hdr, k + 1 == level.size() ? 0xFFFFFFFF : ch.end, ch.lsn);
    WriteSect(ch.lsn, ch.img);
    // Put at the front, so made begins with the blocks the holder names, in file order, and the
    // deeper ones follow.
    made.insert(made.begin() + static_cast<long>(k), ch.lsn);
  }
}

// Splits the data into the wanted number of runs and returns their leaves in file order. Empty
// data takes no sectors and gives no leaves, so callers must check before using the first one.
std::vector<Leaf> Populator::WriteRuns(const std::string& data, uint32_t runs) {
  std::vector<Leaf> leaves;
  const uint32_t sects = static_cast<uint32_t>((data.size() + 511) / 512);
  if (sects == 0) return leaves;
  // At least one run and no more than there are sectors, so no run is empty.
  runs = std::max<uint32_t>(1, std::min(runs, sects));
  uint32_t logical = 0;
  for (uint32_t r = 0; r < runs; ++r) {
    // The remainder goes to the first runs: 10 sectors in 4 runs make 3, 3, 2 and 2.
    const uint32_t n = sects / runs + (r < sects % runs ? 1 : 0);
    const uint32_t at = Take(n);
    ++cursor_;  // a free sector between runs keeps them apart
    // Zeroed, so the last sector is padded with zeros after the data.
    std::vector<uint8_t> buf(size_t{n} * 512, 0);
    const size_t from = size_t{logical} * 512;
    std::memcpy(buf.data(), data.data() + from, std::min<size_t>(buf.size(), data.size() - from));
    Write(at, buf.data(), buf.size());
    leaves.push_back({logical, n, at});
    logical += n;
  }
  return leaves;
}

// Builds the whole list in memory, placing outside values on the way, and then stores it in the
// form the file asks for. It changes fn but doesn't write it, so the caller has to write the fnode
// afterwards.
void Populator::WriteEas(const PopFile& f, std::vector<uint8_t>& fn, uint32_t fnodeLsn, uint32_t& eaSize,
                         PopLayout& l, const std::string& path) {
  std::string list;
  // ALSECs of values stored outside: their parent is the sector that holds
  // the entry, known once the list itself is placed.
  struct Pending {
    uint32_t lsn;
    size_t entryAt;
    std::vector<uint8_t> img;
  };
  std::vector<Pending> pending;
  for (const PopEa& ea : f.eas) {
    std::string value = ea.value;
    uint8_t flags = 0;
    if (ea.outside == 1 || ea.outside == 3) {
      // The ALSEC form gets two runs, so its map has more than one leaf when the value spans at
      // least two sectors.
      std::vector<Leaf> leaves = WriteRuns(ea.value, ea.outside == 3 ? 2 : 1);
      uint32_t at = leaves.empty() ? 0 : leaves[0].lsn;
      if (ea.outside == 3) {
        at = Take(1);
        std::vector<uint8_t> a = Alsec(at, fnodeLsn, false, false);
        std::vector<uint32_t> made;
        MapLeaves(a, 12, at, false, leaves, made);
        // list.size() is the offset at which this value's entry is about to begin.
        pending.push_back({at, list.size(), a});
      }
      flags = static_cast<uint8_t>(ea.outside);
      // The entry keeps 8 bytes in place of the value: its length, then the sector of the run or
      // ALSEC.
      value.assign(8, '\0');
      P32(reinterpret_cast<uint8_t*>(value.data()), 0, static_cast<uint32_t>(ea.value.size()));
      P32(reinterpret_cast<uint8_t*>(value.data()), 4, at);
    }
    list += static_cast<char>(flags);
    list += static_cast<char>(ea.name.size());
    list += static_cast<char>(value.size() & 0xFF);
    list += static_cast<char>(value.size() >> 8);
    list += ea.name;
    list += '\0';
    list += value;
  }
  eaSize = static_cast<uint32_t>(list.size());
  if (list.empty()) return;
  std::vector<Leaf> listRuns;  // where the list went, when not in the fnode
  switch (f.eaForm) {
    case EaForm::kNone:
    case EaForm::kInFnode:
      // From 196 to the end of the sector there are 316 bytes.
      if (list.size() > 316) throw std::runtime_error("populator: EA list too long for the fnode");
      std::memcpy(fn.data() + 196, list.data(), list.size());
      P16(fn.data(), 52, static_cast<uint32_t>(list.size()));
      break;
    case EaForm::kRun: {
      std::vector<Leaf> leaves = WriteRuns(list, 1);
      P32(fn.data(), 44, eaSize);
      P32(fn.data(), 48, leaves[0].lsn);
      l.eaSect[path] = leaves[0].lsn;
      listRuns = leaves;
      break;
    }
    case EaForm::kAlsec: {
      std::vector<Leaf> leaves = WriteRuns(list, f.eaRuns);
      const uint32_t at = Take(1);
      std::vector<uint8_t> a = Alsec(at, fnodeLsn, false, true);
      std::vector<uint32_t> made;
      // The ALSEC is the holder here, so it takes 40 leaves itself and blocks below it name it as
      // parent.
      MapLeaves(a, 12, at, false, leaves, made);
      WriteSect(at, a);
      P32(fn.data(), 44, eaSize);
      P32(fn.data(), 48, at);
      // Marks the sector at 48 as an ALSEC; without it a reader would take that sector for the
      // list itself.
      fn[54] = 2;
      l.eaSect[path] = at;
      listRuns = leaves;
      break;
    }
  }
  for (Pending& p : pending) {
    // Stays the fnode when the list is inside it, because listRuns is then empty.
    uint32_t holder = fnodeLsn;
    // The sector in which the entry begins decides. An entry at 1300 is in list sector 2; with
    // runs of 2 sectors at 500 and 1 at 600, the holder is 600.
    const uint32_t sect = static_cast<uint32_t>(p.entryAt / 512);
    for (const Leaf& r : listRuns)
      if (sect >= r.logical && sect < r.logical + r.count) holder = r.lsn + (sect - r.logical);
    P32(p.img.data(), 8, holder);
    WriteSect(p.lsn, p.img);
  }
}

// A null n makes the end entry. A nonzero down adds the child pointer and its flag.
std::vector<uint8_t> Populator::Entry(const Node* n, uint32_t down) {
  const size_t nameLen = n ? n->name.size() : 1;
  // Rounds 31 bytes plus the name up to a multiple of four: 5 letters give 36, 6 give 40, and the
  // end entry 32. The pointer comes on top.
  const size_t len = ((nameLen + 34) & ~size_t{3}) + (down ? 4 : 0);
  std::vector<uint8_t> e(len, 0);
  P16(e.data(), 0, static_cast<uint32_t>(len));
  e[2] = static_cast<uint8_t>((n ? 0 : 0x08) | (down ? 0x04 : 0));
  if (n) {
    e[3] = static_cast<uint8_t>(n->dir ? 0x10 : 0x20);
    P32(e.data(), 4, n->fnode);
    P32(e.data(), 8, 0x40000000);
    P32(e.data(), 12, n->dir ? 0 : static_cast<uint32_t>(n->file->data.size()));
    P32(e.data(), 16, 0x40000000);
    P32(e.data(), 20, 0x40000000);
    P32(e.data(), 24, n->eaSize);
    e[30] = static_cast<uint8_t>(nameLen);
    std::memcpy(e.data() + 31, n->name.data(), nameLen);
  } else {
    // The end entry's name is the single byte 0xFF, the highest possible value.
    e[30] = 1;
    e[31] = 0xFF;
  }
  // The last four bytes of the entry, wherever the name ends.
  if (down) P32(e.data(), len - 4, down);
  return e;
}

// Puts the sorted entries from lo up to but not including hi into a subtree and returns its top
// dirblk. The block is taken before its children, which need its number as parent; this also makes
// the first number stored for a path the top one.
uint32_t Populator::BuildDirblks(const std::vector<const Node*>& ents, size_t lo, size_t hi, uint32_t parent,
                                 bool top, uint32_t dirFnode, const std::string& path) {
  const uint32_t lsn = TakeDirblk();
  layout_.dirblks[path].push_back(lsn);
  std::vector<uint8_t> b(2048, 0);
  P32(b.data(), 0, 0x77E40AAE);
  P32(b.data(), 8, top ? 1 : 0);
  P32(b.data(), 12, parent);
  P32(b.data(), 16, lsn);
  size_t pos = 20;
  auto put = [&](const std::vector<uint8_t>& e) {
    if (pos + e.size() > 2048) throw std::runtime_error("populator: dirblk overflow");
    std::memcpy(b.data() + pos, e.data(), e.size());
    pos += e.size();
  };
  // The top dirblk opens with the special entry: a two-byte name at 31 rounds up to 36 bytes, and
  // the fnode is the directory's own.
  if (top) {
    std::vector<uint8_t> s(36, 0);
    P16(s.data(), 0, 36);
    s[2] = 0x01;
    s[3] = 0x10;
    P32(s.data(), 4, dirFnode);
    s[30] = 2;
    s[31] = s[32] = 1;
    put(s);
  }
  const size_t n = hi - lo;
  // With a limit of 1, two entries would give no separator and one child with the same two
  // entries, without end. From 2 up, a split has at least three entries and so one separator.
  const size_t maxPer = std::max<uint32_t>(2, opt_.maxPerDirblk);
  if (n <= maxPer) {
    for (size_t i = lo; i < hi; ++i) put(Entry(ents[i], 0));
    put(Entry(nullptr, 0));
  } else {
    // k entries stay here and the rest goes to k + 1 children; the bound (n - 1) / 2 leaves each
    // child at least one. Ten entries with a limit of 4 keep 4 and give children of 2, 1, 1, 1 and
    // 1.
    const size_t k = std::min(maxPer, (n - 1) / 2);
    const size_t rest = n - k;
    size_t at = lo;
    for (size_t g = 0; g <= k; ++g) {
      const size_t size = rest / (k + 1) + (g < rest % (k + 1) ? 1 : 0);
      const uint32_t child = BuildDirblks(ents, at, at + size, lsn, false, dirFnode, path);
      // Steps over the child's entries to the one that separates it from the next group.
      at += size;
      if (g < k)
        put(Entry(ents[at++], child));
      else
        put(Entry(nullptr, child));
    }
  }
  // The free offset is known only after the last entry. The block is written after all its
  // children.
  P32(b.data(), 4, static_cast<uint32_t>(pos));
  WriteSect(lsn, b);
  return lsn;
}

// Expects n.fnode to be assigned already by the parent's WriteDir. The fnode is filled in memory
// while the data, ALSECs and attributes are placed, and is written last.
void Populator::WriteFile(Node& n, uint32_t parent, const std::string& path) {
  std::vector<uint8_t> fn(512, 0);
  P32(fn.data(), 0, 0xF7E40AAE);
  fn[12] = static_cast<uint8_t>(n.name.size());
  // The fnode has room for 15 bytes of the name, while the length byte before it gives the full
  // length.
  std::memcpy(fn.data() + 13, n.name.data(), std::min<size_t>(15, n.name.size()));
  P32(fn.data(), 28, parent);
  P16(fn.data(), 184, 196);
  fn[60] = 8;  // free leaves
  // An empty leaf block: the free offset is just the 8-byte header. MapLeaves counts from here.
  P16(fn.data(), 62, 8);
  P32(fn.data(), 160, static_cast<uint32_t>(n.file->data.size()));
  std::vector<Leaf> leaves = WriteRuns(n.file->data, n.file->runs);
  // Empty files get no entry in firstRun.
  if (!leaves.empty()) layout_.firstRun[path] = leaves[0].lsn;
  std::vector<uint32_t> made;
  MapLeaves(fn, 56, n.fnode, true, leaves, made);
  layout_.alsecs[path] = made;
  if (!n.file->eas.empty()) {
    // Not used further: the directory entry already carries the size that WriteDir worked out
    // beforehand.
    uint32_t eaSize = 0;
    WriteEas(*n.file, fn, n.fnode, eaSize, layout_, path);
  }
  WriteSect(n.fnode, fn);
}

// Writes this directory completely and then goes down into its children. n.fnode must be set
// already.
void Populator::WriteDir(Node& n, uint32_t parent, const std::string& path) {
  std::vector<uint8_t> fn(512, 0);
  P32(fn.data(), 0, 0xF7E40AAE);
  P32(fn.data(), 28, parent);
  P16(fn.data(), 184, 196);
  fn[55] = 1;
  // Children's fnodes first: the entries name them; EA sizes go into the entries.
  std::vector<const Node*> ents;
  for (auto& [key, c] : n.children) {
    // Map order, so fnode numbers are given out in the sorted order of the names.
    c.fnode = Take(1);
    ents.push_back(&c);
  }
  for (auto& [key, c] : n.children) {
    layout_.fnodes[path + c.name + (c.dir ? "\\" : "")] = c.fnode;
    // The entry carries the EA list's size, which does not depend on where
    // the values go.
    if (c.file)
      for (const PopEa& ea : c.file->eas)
        c.eaSize += static_cast<uint32_t>(5 + ea.name.size() + ((ea.outside & 1) ? 8 : ea.value.size()));
  }
  // Comes after the children's fnodes and attribute sizes are set, since Entry copies both.
  const uint32_t top = BuildDirblks(ents, 0, ents.size(), n.fnode, true, n.fnode, path);
  // Set after the first directory, which is the root; from then on TakeDirblk may leave the band.
  rootDone_ = true;
  fn[56] = 0;
  // One used leaf of eight: logical 0, four sectors, the top dirblk. The free offset is 8 + 12 =
  // 20.
  fn[60] = 7;
  fn[61] = 1;
  P16(fn.data(), 62, 20);
  P32(fn.data(), 64, 0);
  P32(fn.data(), 68, 4);
  P32(fn.data(), 72, top);
  P32(fn.data(), 76, 0xFFFFFFFF);
  if (n.file && !n.file->eas.empty()) {
    uint32_t eaSize = 0;
    WriteEas(*n.file, fn, n.fnode, eaSize, layout_, path);
  }
  WriteSect(n.fnode, fn);
  for (auto& [key, c] : n.children) {
    if (c.dir)
      WriteDir(c, n.fnode, path + c.name + "\\");
    else
      WriteFile(c, n.fnode, path + c.name);
  }
}

// The order of the Take calls fixes the layout. Everything that takes sectors, down to further
// bad-sector blocks, has to be done before the free-space bitmap is built.
PopLayout Populator::Build(const std::vector<PopFile>& files) {
  PopLayout& l = layout_;
  l.sectsOnVol = vol_;
  const uint32_t blocks = (vol_ + 16383) / 16384;
  const uint32_t listSects = ((vol_ + 0x7FFFFF) >> 23) * 4;
  // Zero leaves the cursor where it is, right after the first 20 sectors.
  if (opt_.systemFrom) cursor_ = opt_.systemFrom;
  l.bitmapList = Take(listSects);
  for (uint32_t i = 0; i < blocks; ++i) l.bitmapBlocks.push_back(Take(4));
  l.badList = Take(4);
  l.hotfixList = Take(4);
  const uint32_t nhot = vol_ > 39999 ? 100 : vol_ / 400;
  std::vector<uint8_t> hot(2048, 0);
  // The replacement sectors' numbers start after the first nhot words: with 100 hot fixes, words
  // 100 to 199.
  for (uint32_t i = 0; i < nhot; ++i) P32(hot.data(), 4 * (nhot + i), Take(1));
  WriteSect(l.hotfixList, hot);
  // Twenty sectors of band for each full 2048 of volume, between 200 and 16000: 100000 sectors
  // contain 48 such units and get 960, or 240 dirblks.
  l.dirbandSects = vol_ <= 0x4FFF ? 200 : vol_ < 1638401 ? (vol_ >> 11) * 20 : 16000;
  l.dirbandStart = Take(l.dirbandSects, true);
  l.dirbandBitmap = Take(4);
  for (int i = 0; i < 20; ++i) l.spareDirblks.push_back(Take(4, true));
  l.uidTable = Take(8);
  l.cpInfo = Take(1);
  l.cpData = Take(1);
  l.rootFnode = Take(1);
  // May also point back into the system structures: their sectors are marked used, so Take passes
  // over them.
  if (opt_.filesFrom) cursor_ = opt_.filesFrom;

  // Code pages: one entry, a table of our own.
  std::vector<uint8_t> cpd(512, 0), cpi(512, 0);
  P32(cpd.data(), 0, 0x894521F7);
  P16(cpd.data(), 4, 1);
  P16(cpd.data(), 20, 26);
  P16(cpd.data(), 26, 1);
  P16(cpd.data(), 28, 437);
  for (int i = 0; i < 128; ++i) cpd[32 + i] = static_cast<uint8_t>(0x80 + i);
  // Must follow the table, which it covers: 6 header bytes, 128 of table and 2 closing ones from
  // offset 26. The same sum goes into both sectors.
  const uint32_t sum = Chksum(cpd.data() + 26, 136);
  P32(cpd.data(), 8, sum);
  P32(cpi.data(), 0, 0x494521F7);
  P32(cpi.data(), 4, 1);
  P16(cpi.data(), 16, 1);
  P16(cpi.data(), 18, 437);
  P32(cpi.data(), 20, sum);
  P32(cpi.data(), 24, l.cpData);
  WriteSect(l.cpInfo, cpi);
  WriteSect(l.cpData, cpd);
  std::vector<uint8_t> zero(4096, 0);
  Write(l.uidTable, zero.data(), 4096);

  // The tree of names.
  Node root;
  root.dir = true;
  root.fnode = l.rootFnode;
  l.fnodes["\\"] = l.rootFnode;
  // Static, so the pointers kept in the Nodes stay valid.
  static const PopFile kDir{};
  for (const PopFile& f : files) {
    Node* cur = &root;
    // Skips the leading backslash, which every path must have.
    size_t pos = 1;
    while (pos <= f.path.size()) {
      size_t slash = f.path.find('\\', pos);
      if (slash == std::string::npos) slash = f.path.size();
      const std::string name = f.path.substr(pos, slash - pos);
      // Ends at a trailing backslash, so "\A\" makes A a directory, and "\" alone adds nothing.
      if (name.empty()) break;
      // Spellings that differ only in case meet in one Node, and the last one seen gives the name.
      Node& c = cur->children[Upper(name)];
      c.name = name;
      if (slash < f.path.size()) {
        c.dir = true;
        if (!c.file) c.file = &kDir;
      } else {
        c.dir = f.dir;
        c.file = &f;
      }
      cur = &c;
      pos = slash + 1;
    }
  }
  WriteDir(root, l.rootFnode, "\\");
  l.rootDirblk = l.dirblks["\\"].front();

  // Bad-sector list (chained past 511).
  {
    uint32_t cur = l.badList;
    std::vector<uint8_t> blk(2048, 0);
    // Slot 0 is the link, so numbers start at slot 1. The 512th bad sector finds slot 512, which
    // starts a new block and puts it in slot 1 there.
    for (size_t i = 0, slot = 1; i < opt_.bad.size(); ++i, ++slot) {
      if (slot == 512) {
        const uint32_t next = Take(4);
        P32(blk.data(), 0, next);
        WriteSect(cur, blk);
        blk.assign(2048, 0);
        cur = next;
        slot = 1;
      }
      P32(blk.data(), 4 * slot, opt_.bad[i]);
    }
    // Written even with no bad sectors; its link stays 0, which ends the chain.
    WriteSect(cur, blk);
  }
  // Directory band bitmap.
  std::vector<uint8_t> db(2048, 0);
  // Set bits are free slots. They are given out from the start, so those from nextSlot_ on are
  // free and bits past the band stay clear.
  for (uint32_t i = nextSlot_; i < l.dirbandSects / 4; ++i) db[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
  WriteSect(l.dirbandBitmap, db);
  // Free-space bitmap and its list.
  std::vector<uint8_t> list(size_t{listSects} * 512, 0);
  for (uint32_t i = 0; i < blocks; ++i) {
    P32(list.data(), 4 * i, l.bitmapBlocks[i]);
    std::vector<uint8_t> bm(2048, 0);
    for (uint32_t k = 0; k < 16384; ++k) {
      const uint64_t s = uint64_t{i} * 16384 + k;
      // Bits past the volume's end stay clear, and bad sectors are in used_, so they don't appear
      // as free.
      if (s < vol_ && !used_[s]) bm[k >> 3] |= static_cast<uint8_t>(1u << (k & 7));
    }
    WriteSect(l.bitmapBlocks[i], bm);
  }
  WriteSect(l.bitmapList, list);

  // Super and spare block, boot sector.
  std::vector<uint8_t> sb(512, 0), sp(512, 0), bs(512, 0);
  P32(sb.data(), 0, 0xF995E849);
  P32(sb.data(), 4, 0xFA53E9C5);
  sb[8] = 2;
  sb[9] = vol_ > 0x800000 ? 3 : 2;
  P32(sb.data(), 12, l.rootFnode);
  P32(sb.data(), 16, vol_);
  P32(sb.data(), 20, static_cast<uint32_t>(opt_.bad.size()));
  P32(sb.data(), 24, l.bitmapList);
  P32(sb.data(), 32, l.badList);
  P32(sb.data(), 48, l.dirbandSects);
  P32(sb.data(), 52, l.dirbandStart);
  P32(sb.data(), 56, l.dirbandStart + l.dirbandSects - 1);
  P32(sb.data(), 60, l.dirbandBitmap);
  P32(sb.data(), 96, l.uidTable);
  P32(sp.data(), 0, 0xF9911849);
  P32(sp.data(), 4, 0xFA5229C5);
  P32(sp.data(), 12, l.hotfixList);
  P32(sp.data(), 20, nhot);
  P32(sp.data(), 24, 20);
  P32(sp.data(), 28, 20);
  P32(sp.data(), 32, l.cpInfo);
  P32(sp.data(), 36, 1);
  for (size_t i = 0; i < 20; ++i) P32(sp.data(), 108 + 4 * i, l.spareDirblks[i]);
  // Needs the finished super block. The next line sums the spare block with this value in it and
  // its own field still zero, so these two can't be swapped.
  P32(sp.data(), 40, Chksum(sb.data(), 512));
  P32(sp.data(), 44, Chksum(sp.data(), 512));
  WriteSect(16, sb);
  WriteSect(17, sp);
  bs[0] = 0xEB;
  bs[1] = 0x4D;
  bs[2] = 0x90;
  std::memcpy(bs.data() + 3, "POPULATE", 8);
  P16(bs.data(), 11, 512);
  bs[13] = 8;
  P16(bs.data(), 14, 1);
  bs[21] = 0xF8;
  P16(bs.data(), 24, 63);
  P16(bs.data(), 26, 255);
  P32(bs.data(), 28, opt_.hiddenSects);
  // The partition's full size, which can exceed the super block's count by up to three sectors.
  P32(bs.data(), 32, opt_.partSects);
  bs[36] = 0x80;
  bs[38] = 0x28;
  P32(bs.data(), 39, opt_.serial);
  std::string label = opt_.label;
  // Pads with spaces or cuts, so exactly 11 bytes are stored.
  label.resize(11, ' ');
  std::memcpy(bs.data() + 43, label.data(), 11);
  std::memcpy(bs.data() + 54, "HPFS    ", 8);
  bs[510] = 0x55;
  bs[511] = 0xAA;
  WriteSect(0, bs);
  return l;
}

}  // namespace

// The image is closed when p goes, also when Build throws. files must stay alive only during the
// call.
PopLayout PopulateHpfs(const std::string& image, uint64_t offset, const PopOptions& opt,
                       const std::vector<PopFile>& files) {
  Populator p(image, offset, opt);
  return p.Build(files);
}

}  // namespace hpfstest
