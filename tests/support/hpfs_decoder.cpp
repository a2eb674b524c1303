/*
 * Walks an HPFS volume in an image from the boot sector down and returns what it found together
 * with the errors met on the way. Run reads the fixed sectors first, then the system structures,
 * then recurses through the directories, and ends with Reconcile. The steps share two tables:
 * Claim enters the owner of a sector in owner_, and Reconcile holds that table against the
 * free-space bitmap, so a structure that is read but not claimed shows up as an error. Super has
 * to succeed before any Claim, because it sets vol_ and sizes owner_. Problems become error texts
 * rather than exceptions.
 */
#include "tests/support/hpfs_decoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace hpfstest {

namespace {

// Little-endian read with no bounds check; callers check offsets that come from the disk before
// they use them here.
uint16_t G16(const uint8_t* b, size_t o) { return static_cast<uint16_t>(b[o] | (b[o + 1] << 8)); }
uint32_t G32(const uint8_t* b, size_t o) {
  return static_cast<uint32_t>(b[o]) | (static_cast<uint32_t>(b[o + 1]) << 8) |
         (static_cast<uint32_t>(b[o + 2]) << 16) | (static_cast<uint32_t>(b[o + 3]) << 24);
}

// The text is decimal: 16 gives "16". The longest value has ten digits, so the 16-byte buffer
// holds it with its terminator.
std::string Hex(uint32_t v) {
  char t[16];
  snprintf(t, sizeof t, "%u", v);
  return t;
}

constexpr uint32_t kFnodeSig = 0xF7E40AAE;
constexpr uint32_t kAlsecSig = 0x37E40AAE;
constexpr uint32_t kDirblkSig = 0x77E40AAE;
// Err drops texts past this count. The first ones are kept, so ok() still turns false on a volume
// with thousands of faults.
constexpr size_t kMaxErrors = 40;

// All three are in 512-byte sectors: logical counts from the start of the file or list, lsn from
// the start of the volume.
struct Extent {
  uint32_t logical, count, lsn;
};

// Good for one Run: owners, counters and bandSeen_ pile up and are not reset. It holds a reference
// to the caller's Decoded, which must outlive it.
class Decoder {
 public:
  Decoder(const std::string& image, uint64_t offset, uint64_t partSects, Decoded& out)
      : off_(offset), part_(partSects), d_(out) {
    // A failed open is recorded rather than thrown; Run sees the negative descriptor and returns
    // at once, leaving this one error.
    fd_ = open(image.c_str(), O_RDONLY);
    if (fd_ < 0) Err("cannot open " + image);
  }
  ~Decoder() {
    if (fd_ >= 0) close(fd_);
  }

  void Run();

 private:
  void Err(const std::string& s) {
    if (d_.errors.size() < kMaxErrors) d_.errors.push_back(s);
  }
  // The buffer is resized and zeroed before any check, so it has its full length even when false
  // is returned.
  bool Read(uint32_t lsn, uint32_t count, std::vector<uint8_t>& buf) {
    buf.assign(size_t{count} * 512, 0);
    // Until Super has accepted a sector count, the partition size is the limit; this is what lets
    // Boot and Super read at all.
    const uint64_t limit = vol_ ? vol_ : part_;
    // The sum is taken in 64 bits: 0xFFFFFFFF + 1 would wrap to 0 in 32 bits and pass.
    if (uint64_t{lsn} + count > limit) {
      Err("read of " + Hex(count) + " sectors at " + Hex(lsn) + " beyond the volume");
      return false;
    }
    const ssize_t n = pread(fd_, buf.data(), buf.size(), static_cast<off_t>(off_ + uint64_t{lsn} * 512));
    if (n != static_cast<ssize_t>(buf.size())) {
      Err("short read at " + Hex(lsn));
      return false;
    }
    return true;
  }
  // Gives sectors [lsn, lsn + count) to an owner; each sector has one.
  bool Claim(uint32_t lsn, uint32_t count, const std::string& what) {
    // A run of zero sectors is an error too, so callers must not claim for empty data. While vol_
    // is 0 every claim fails.
    if (count == 0 || uint64_t{lsn} + count > vol_) {
      Err(what + ": run " + Hex(lsn) + "+" + Hex(count) + " outside the volume");
      return false;
    }
    // Owners are stored as indexes into names_. Index 0 is taken by "(none)" from the start, so 0
    // in owner_ can mean unowned.
    const uint32_t id = static_cast<uint32_t>(names_.size());
    names_.push_back(what);
    for (uint32_t i = 0; i < count; ++i) {
      // Stops at the first clash. The sectors before it stay with the new owner, and the clashing
      // one keeps its old owner. The recursive walks depend on this check: a pointer that loops
      // back to a claimed block ends here.
      if (owner_[lsn + i] != 0) {
        Err(what + ": sector " + Hex(lsn + i) + " already owned by " + names_[owner_[lsn + i]]);
        return false;
      }
      owner_[lsn + i] = id;
    }
    return true;
  }
  // A set bit means free, lowest bit first: sector 10 is bit 2 of byte 1.
  bool Free(uint32_t s) const { return (bitmap_[s >> 3] >> (s & 7)) & 1; }

  bool Boot();
  bool Super();
  bool Spare();
  void CodePages(uint32_t lsn);
  void Dir(uint32_t fnodeLsn, uint32_t parent, const std::string& path, int depth, const std::vector<uint8_t>* fn);
  bool Dirblk(uint32_t lsn, uint32_t parent, bool top, uint32_t dirFnode, const std::string& path, int level,
              std::vector<std::vector<uint8_t>>& entries);
  // Walks an allocation block (header at `hdr` of `img`, capacity by holder
  // kind), appending its leaves; ALSECs below are claimed as `what`.
  bool Alloc(const uint8_t* img, size_t hdr, bool inFnode, uint32_t holder, const std::string& what,
             std::vector<Extent>& runs, uint32_t& alsecs, int depth);
  bool ReadRuns(const std::vector<Extent>& runs, uint32_t bytes, std::string& out);
  bool Eas(const std::vector<uint8_t>& fn, uint32_t fnodeLsn, const std::string& path, std::vector<DecodedEa>& out);
  void File(const std::vector<uint8_t>& entry, uint32_t dirFnode, const std::string& path);
  void Reconcile();

  int fd_ = -1;
  uint64_t off_, part_;
  // Stays 0 until Super has accepted the volume's sector count.
  uint32_t vol_ = 0;
  Decoded& d_;
  std::vector<uint8_t> boot_, super_, spare_, bitmap_, dbBitmap_;
  // One entry per sector of the volume, an index into names_; 0 while nothing has claimed the
  // sector.
  std::vector<uint32_t> owner_;
  std::vector<std::string> names_{"(none)"};
  // Dirblks already reached inside the directory band. The band is claimed as one run, so owner_
  // can't show that a slot is reached twice.
  std::set<uint32_t> bandSeen_;
  // The last sector of the band, inclusive.
  uint32_t bandEnd_ = 0;
};

// Only a failed read stops the decoding here. Wrong fields are recorded and the walk goes on, so
// one run can report several faults.
bool Decoder::Boot() {
  if (!Read(0, 1, boot_)) return false;
  const uint8_t* b = boot_.data();
  if (b[510] != 0x55 || b[511] != 0xAA) Err("boot sector: no 0x55AA");
  if (std::memcmp(b + 54, "HPFS    ", 8) != 0) Err("boot sector: file-system name is not HPFS");
  if (b[38] != 0x28 && b[38] != 0x29) Err("boot sector: signature byte " + Hex(b[38]));
  if (G16(b, 11) != 512) Err("boot sector: bytes per sector");
  d_.hugeSects = G32(b, 32);
  d_.hiddenSects = G32(b, 28);
  d_.serial = G32(b, 39);
  d_.heads = G16(b, 26);
  d_.sectsPerTrack = G16(b, 24);
  d_.label.assign(reinterpret_cast<const char*>(b + 43), 11);
  if (d_.hugeSects > part_) Err("boot sector: more sectors than the partition");
  return true;
}

// Sets vol_, the limit for later reads and claims. Wrong signatures or an impossible sector count
// end the decoding; a wrong version or an odd count is only recorded.
bool Decoder::Super() {
  if (!Read(16, 1, super_)) return false;
  const uint8_t* s = super_.data();
  if (G32(s, 0) != 0xF995E849 || G32(s, 4) != 0xFA53E9C5) {
    Err("super block: signatures");
    return false;
  }
  if (s[8] != 2) Err("super block: version " + Hex(s[8]));
  vol_ = G32(s, 16);
  d_.sectsOnVol = vol_;
  d_.funcVersion = s[9];
  // 0x800000 sectors of 512 bytes are 4 GiB: above that the functional version is to be 3, up to
  // it 2. Version 4 is accepted at any size.
  const uint8_t want = vol_ > 0x800000 ? 3 : 2;
  if (s[9] != 4 && s[9] != want) Err("super block: functional version " + Hex(s[9]) + " for " + Hex(vol_) + " sectors");
  if (vol_ % 4 != 0 || vol_ < 400) Err("super block: sector count " + Hex(vol_));
  // The lower bound of 20 matches the system area that Run claims first.
  if (vol_ > part_ || vol_ < 20) {
    Err("super block: sector count beyond the partition");
    // Cleared so that a rejected count can't serve as a limit or an index range later.
    vol_ = 0;
    return false;
  }
  if (vol_ > d_.hugeSects) Err("super block: more sectors than the boot sector");
  owner_.assign(vol_, 0);
  return true;
}

// Wrong signatures end the decoding, because Run takes further pointers from this sector. Checksum
// mismatches are only recorded, and Run lets them pass before the directory walk.
bool Decoder::Spare() {
  if (!Read(17, 1, spare_)) return false;
  uint8_t* p = spare_.data();
  if (G32(p, 0) != 0xF9911849 || G32(p, 4) != 0xFA5229C5) {
    Err("spare block: signatures");
    return false;
  }
  d_.spareFlags = p[8];
  if (G32(p, 40) != Chksum(super_.data(), 512)) Err("spare block: super block checksum");
  // The sector's own checksum is computed with its field at 44 set to zero, hence the copy. The
  // super block's checksum at 40 is part of the summed bytes.
  std::vector<uint8_t> copy = spare_;
  std::memset(copy.data() + 44, 0, 4);
  if (G32(p, 44) != Chksum(copy.data(), 512)) Err("spare block: spare block checksum");
  return true;
}

// Follows the chain of information sectors and checks each entry against the data sector it names.
// Returns at the first fault, so the total is compared with the spare block's count only after a
// full pass.
void Decoder::CodePages(uint32_t lsn) {
  uint32_t total = 0;
  std::set<uint32_t> dataSeen;
  std::vector<uint8_t> info, data;
  for (int guard = 0; lsn != 0; ++guard) {
    // A chain that turns back on itself fails in Claim, since the sector already has an owner.
    if (guard > 64 || !Claim(lsn, 1, "code-page information") || !Read(lsn, 1, info)) return;
    if (G32(info.data(), 0) != 0x494521F7) return Err("code-page information: signature");
    const uint32_t count = G32(info.data(), 4);
    // A 16-byte header and 31 entries of 16 bytes fill the 512-byte sector exactly.
    if (count > 31) return Err("code-page information: count " + Hex(count));
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = info.data() + 16 + 16 * i;
      const uint32_t dlsn = G32(e, 8);
      const uint16_t idx = G16(e, 12);
      // Several entries may name the same data sector; the set makes sure it is claimed just once.
      if (dataSeen.insert(dlsn).second && !Claim(dlsn, 1, "code-page data")) return;
      if (!Read(dlsn, 1, data)) return;
      const uint8_t* ds = data.data();
      if (G32(ds, 0) != 0x894521F7) return Err("code-page data: signature");
      const uint16_t dcount = G16(ds, 4);
      // Up to three checksums start at 8 and three entry offsets at 20, so the tables end at 26,
      // which is also the lowest offset an entry may have.
      if (dcount > 3 || idx >= dcount) return Err("code-page data: entry index");
      const uint16_t at = G16(ds, 20 + 2 * idx);
      // 136 is the length of an entry with no ranges; checking it first keeps the read of the
      // range count inside the sector.
      if (at < 26 || at + 136u > 512) return Err("code-page data: entry offset " + Hex(at));
      const uint16_t ranges = G16(ds, at + 4);
      // Six header bytes, a 128-byte table, two bytes per range and two closing bytes: one range
      // gives 138.
      const size_t len = 6 + 128 + 2u * ranges + 2;
      if (at + len > 512) return Err("code-page data: entry runs past the sector");
      const uint32_t sum = Chksum(ds + at, len);
      // The same sum is stored twice, beside the entry in the data sector and in the information
      // entry; both must match.
      if (G32(ds, 8 + 4 * idx) != sum || G32(e, 4) != sum) return Err("code-page data: entry checksum");
      if (G16(ds, at) != G16(e, 0) || G16(ds, at + 2) != G16(e, 2)) return Err("code-page data: country or page");
    }
    total += count;
    lsn = G32(info.data(), 12);
  }
  if (total != d_.codePages) Err("code pages: " + Hex(total) + " entries, super says " + Hex(d_.codePages));
}

// Goes through the tree in file order, so leaves land in runs sorted by logical sector. The caller
// passes an empty runs; the recursion shares it. A false return means the tree can't be relied on,
// and callers give up on the file or list.
bool Decoder::Alloc(const uint8_t* img, size_t hdr, bool inFnode, uint32_t holder, const std::string& what,
                    std::vector<Extent>& runs, uint32_t& alsecs, int depth) {
  if (depth > 8) {
    Err(what + ": allocation tree too deep");
    return false;
  }
  const uint8_t flags = img[hdr];
  const bool node = flags & 0x80;
  // The space is the same for both kinds: 8 leaves of 12 bytes or 12 nodes of 8 are 96 bytes in an
  // fnode, 40 leaves or 60 nodes are 480 in an ALSEC.
  const uint32_t cap = inFnode ? (node ? 12 : 8) : (node ? 60 : 40);
  const uint8_t nfree = img[hdr + 4], used = img[hdr + 5];
  // This also bounds used by the capacity, so the loop below stays within the sector.
  if (nfree + used != cap) {
    Err(what + ": allocation header free + used != " + Hex(cap));
    return false;
  }
  // The free offset counts from the header: three leaves give 8 + 3 * 12 = 44.
  if (G16(img, hdr + 6) != 8 + used * (node ? 8 : 12)) Err(what + ": allocation free offset");
  for (uint32_t i = 0; i < used; ++i) {
    if (!node) {
      const uint8_t* l = img + hdr + 8 + 12 * i;
      Extent r{G32(l, 0), G32(l, 4), G32(l, 8)};
      // Leaves must join without holes or overlaps. After runs of 3 and 5 sectors the next leaf
      // has to start at logical 8, even when it sits in another ALSEC.
      uint64_t sofar = 0;
      for (const auto& x : runs) sofar += x.count;
      if (r.logical != sofar) {
        Err(what + ": leaf logical " + Hex(r.logical) + ", expected " + Hex(static_cast<uint32_t>(sofar)));
        return false;
      }
      if (!Claim(r.lsn, r.count, what + " data")) return false;
      runs.push_back(r);
    } else {
      const uint8_t* n = img + hdr + 8 + 8 * i;
      const uint32_t child = G32(n, 4);
      // Claimed before it is read, so a child pointing back to a block above it can't recurse.
      if (!Claim(child, 1, what + " ALSEC")) return false;
      std::vector<uint8_t> a;
      if (!Read(child, 1, a)) return false;
      if (G32(a.data(), 0) != kAlsecSig || G32(a.data(), 4) != child) {
        Err(what + ": ALSEC " + Hex(child) + " signature or self pointer");
        return false;
      }
      // The parent is the block that holds this node: the fnode for the first level, the ALSEC
      // above for deeper ones.
      if (G32(a.data(), 8) != holder) {
        Err(what + ": ALSEC " + Hex(child) + " parent pointer");
        return false;
      }
      // Bit 0x20 in the child's header must be set exactly when its parent is an fnode.
      if (((a[12] & 0x20) != 0) != inFnode) Err(what + ": ALSEC " + Hex(child) + " fnode-parent flag");
      ++alsecs;
      if (!Alloc(a.data(), 12, false, child, what, runs, alsecs, depth + 1)) return false;
      // The last node of a block is open-ended, whatever the real length of the data.
      if (i + 1 == used && G32(n, 0) != 0xFFFFFFFF) Err(what + ": last node's end is not 0xFFFFFFFF");
    }
  }
  return true;
}

// Joins the runs and cuts the padding of the last sector: 700 bytes in a run of two sectors reads
// 1024 and keeps 700. Runs that hold too little give a shorter result and still return true, so
// callers compare sector counts themselves.
bool Decoder::ReadRuns(const std::vector<Extent>& runs, uint32_t bytes, std::string& out) {
  out.clear();
  std::vector<uint8_t> buf;
  for (const auto& r : runs) {
    // Large runs are read a piece at a time.
    for (uint32_t done = 0; done < r.count && out.size() < bytes;) {
      // 2048 sectors are 1 MiB, which bounds the buffer but not the result, which holds all the
      // bytes.
      const uint32_t n = std::min<uint32_t>(r.count - done, 2048);
      if (!Read(r.lsn + done, n, buf)) return false;
      out.append(reinterpret_cast<const char*>(buf.data()), std::min<size_t>(buf.size(), bytes - out.size()));
      done += n;
    }
  }
  return true;
}

// Fetches the list from one of three places, then parses it the same way for all. Byte 54 equal to
// 2 means an ALSEC, otherwise a nonzero external size means one run, otherwise a nonzero internal
// size means the list is in the fnode. With none of these the file has no attributes and true is
// returned.
bool Decoder::Eas(const std::vector<uint8_t>& fn, uint32_t fnodeLsn, const std::string& path,
                  std::vector<DecodedEa>& out) {
  const uint32_t ext = G32(fn.data(), 44), lsnEa = G32(fn.data(), 48);
  const uint16_t intSize = G16(fn.data(), 52);
  std::string list;
  if (fn[54] == 2) {
    std::vector<uint8_t> a;
    if (!Claim(lsnEa, 1, path + " EA ALSEC") || !Read(lsnEa, 1, a)) return false;
    if (G32(a.data(), 0) != kAlsecSig || G32(a.data(), 4) != lsnEa || G32(a.data(), 8) != fnodeLsn) {
      Err(path + ": EA ALSEC signature or pointers");
      return false;
    }
    std::vector<Extent> runs;
    uint32_t alsecs = 0;
    // The list's ALSEC is itself the holder, so children must name its sector as parent, not the
    // fnode. Depth starts at 1 because this block is already one level down.
    if (!Alloc(a.data(), 12, false, lsnEa, path + " EA", runs, alsecs, 1)) return false;
    uint64_t sects = 0;
    for (const auto& r : runs) sects += r.count;
    // Rounded up to whole sectors: a list of 513 bytes needs exactly two.
    if (sects != (uint64_t{ext} + 511) / 512) {
      Err(path + ": EA runs do not match the EA size");
      return false;
    }
    if (!ReadRuns(runs, ext, list)) return false;
  } else if (ext != 0) {
    const uint32_t n = (ext + 511) / 512;
    if (!Claim(lsnEa, n, path + " EA run")) return false;
    if (!ReadRuns({{0, n, lsnEa}}, ext, list)) return false;
  } else if (intSize != 0) {
    // The list starts at 196 in the fnode, which leaves room for 316 bytes.
    if (G16(fn.data(), 184) != 196 || 196u + intSize > 512) {
      Err(path + ": EA area offset or size");
      return false;
    }
    list.assign(reinterpret_cast<const char*>(fn.data() + 196), intSize);
  } else {
    return true;
  }
  // An entry is a flag byte, name length, 16-bit value length, name, zero byte and value. The name
  // "AB" with a 3-byte value takes 5 + 2 + 3 = 10 bytes.
  for (size_t pos = 0; pos < list.size();) {
    if (pos + 5 > list.size()) {
      Err(path + ": EA list truncated");
      return false;
    }
    const uint8_t* e = reinterpret_cast<const uint8_t*>(list.data()) + pos;
    const uint8_t nameLen = e[1];
    const uint16_t valLen = G16(e, 2);
    // The length test has to come first: it guarantees that the zero byte after the name lies
    // within the list.
    if (pos + 5 + nameLen + valLen > list.size() || e[4 + nameLen] != 0) {
      Err(path + ": EA entry runs past the list");
      return false;
    }
    DecodedEa ea;
    ea.flags = e[0];
    ea.name.assign(reinterpret_cast<const char*>(e + 4), nameLen);
    const uint8_t* v = e + 5 + nameLen;
    // Bit 0 marks a value kept outside; the entry then holds 8 bytes, the value's length and a
    // sector number.
    if (e[0] & 1) {
      if (valLen != 8) {
        Err(path + ": EA " + ea.name + " stored outside without length and sector");
        return false;
      }
      const uint32_t len = G32(v, 0), at = G32(v, 4);
      std::vector<Extent> runs;
      // Bit 1 tells the two outside forms apart: 1 names the value's run itself, 3 names an ALSEC
      // that maps it.
      if ((e[0] & 3) == 1) {
        if (!Claim(at, (len + 511) / 512, path + " EA value run")) return false;
        runs.push_back({0, (len + 511) / 512, at});
      } else {
        std::vector<uint8_t> a;
        if (!Claim(at, 1, path + " EA value ALSEC") || !Read(at, 1, a)) return false;
        if (G32(a.data(), 0) != kAlsecSig || G32(a.data(), 4) != at) {
          Err(path + ": EA value ALSEC signature");
          return false;
        }
        uint32_t alsecs = 0;
        if (!Alloc(a.data(), 12, false, at, path + " EA value", runs, alsecs, 1)) return false;
        uint64_t sects = 0;
        for (const auto& r : runs) sects += r.count;
        if (sects != (uint64_t{len} + 511) / 512) {
          Err(path + ": EA value runs do not match its length");
          return false;
        }
      }
      if (!ReadRuns(runs, len, ea.value)) return false;
    } else {
      ea.value.assign(reinterpret_cast<const char*>(v), valLen);
    }
    out.push_back(ea);
    pos += 5 + nameLen + valLen;
  }
  return true;
}

// Takes the raw directory entry and follows it to the fnode. Apart from size mismatches, which are
// only recorded, a fault ends the work on this file, and the walk goes on with its neighbours.
void Decoder::File(const std::vector<uint8_t>& entry, uint32_t dirFnode, const std::string& path) {
  const uint32_t lsn = G32(entry.data(), 4);
  std::vector<uint8_t> fn;
  if (!Claim(lsn, 1, path + " fnode") || !Read(lsn, 1, fn)) return;
  if (G32(fn.data(), 0) != kFnodeSig) return Err(path + ": fnode signature");
  if (G32(fn.data(), 28) != dirFnode) return Err(path + ": fnode parent pointer");
  if (fn[55] & 1) return Err(path + ": file fnode flagged as directory");
  DecodedFile f;
  f.path = path;
  f.fnode = lsn;
  f.size = G32(fn.data(), 160);
  if (f.size != G32(entry.data(), 12)) Err(path + ": size in the entry and in the fnode differ");
  std::vector<Extent> runs;
  // The fnode's allocation header is at 56; 8 header bytes and 96 of entries end at 160, where the
  // file size is stored.
  if (!Alloc(fn.data(), 56, true, lsn, path, runs, f.alsecs, 0)) return;
  uint64_t sects = 0;
  for (const auto& r : runs) sects += r.count;
  if (sects != (uint64_t{f.size} + 511) / 512)
    Err(path + ": " + Hex(static_cast<uint32_t>(sects)) + " sectors for " + Hex(f.size) + " bytes");
  f.runs = static_cast<uint32_t>(runs.size());
  if (!ReadRuns(runs, f.size, f.data)) return;
  if (!Eas(fn, lsn, path, f.eas)) return;
  // Reached only when the data and attributes could be read, so a broken file is missing from
  // files and shows as an error instead.
  d_.files[path] = std::move(f);
}

// Upper case of a name byte for the order of entries (ASCII letters; the
// other bytes sort as they are).
std::string Key(const std::string& s) {
  std::string k = s;
  for (char& c : k)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return k;
}

// Visits the tree in order: what lies below an entry is appended before the entry itself, so
// entries ends up as one sorted sequence for the whole directory. Special and end entries are
// checked but not appended. On false the directory's contents are not used.
bool Decoder::Dirblk(uint32_t lsn, uint32_t parent, bool top, uint32_t dirFnode, const std::string& path, int level,
                     std::vector<std::vector<uint8_t>>& entries) {
  if (level > 40) {
    Err(path + ": directory tree too deep");
    return false;
  }
  // Levels count from 0, so a directory with a single dirblk gives 1.
  d_.maxDirblkDepth = std::max<uint32_t>(d_.maxDirblkDepth, static_cast<uint32_t>(level + 1));
  const bool inBand = lsn >= d_.dirbandStart && lsn <= bandEnd_;
  if (inBand) {
    // Each slot is four sectors: with the band at 1000, dirblk 1012 is slot 3.
    const uint32_t bit = (lsn - d_.dirbandStart) / 4;
    if ((lsn - d_.dirbandStart) % 4 != 0 || lsn + 3 > bandEnd_) {
      Err(path + ": dirblk " + Hex(lsn) + " not on a band slot");
      return false;
    }
    // A set bit means a free slot, as in the volume bitmap, so a dirblk in use must have it clear.
    if ((dbBitmap_[bit >> 3] >> (bit & 7)) & 1) {
      Err(path + ": dirblk " + Hex(lsn) + " free in the band bitmap");
      return false;
    }
    if (!bandSeen_.insert(lsn).second) {
      Err(path + ": dirblk " + Hex(lsn) + " reached twice");
      return false;
    }
  } else {
    ++d_.dirblksOutsideBand;
    // Outside the band the four sectors have no owner yet and are claimed like file data.
    if (!Claim(lsn, 4, path + " dirblk")) return false;
  }
  std::vector<uint8_t> b;
  if (!Read(lsn, 4, b)) return false;
  if (G32(b.data(), 0) != kDirblkSig || G32(b.data(), 16) != lsn) {
    Err(path + ": dirblk " + Hex(lsn) + " signature or self pointer");
    return false;
  }
  // The top dirblk names the directory's fnode as parent; those below name the dirblk they hang
  // from.
  if (G32(b.data(), 12) != parent) {
    Err(path + ": dirblk " + Hex(lsn) + " parent pointer");
    return false;
  }
  if ((G32(b.data(), 8) & 1) != (top ? 1u : 0u)) Err(path + ": dirblk " + Hex(lsn) + " top bit");
  const uint32_t freeOff = G32(b.data(), 4);
  // At least the 20-byte header and one 32-byte entry. The upper bound keeps the entry loop inside
  // the 2048-byte block.
  if (freeOff < 20 + 32 || freeOff > 2048) {
    Err(path + ": dirblk " + Hex(lsn) + " free offset " + Hex(freeOff));
    return false;
  }
  bool first = true, ended = false;
  for (uint32_t pos = 20; pos < freeOff && !ended;) {
    const uint16_t len = G16(b.data(), pos);
    if (len < 32 || len % 4 != 0 || pos + len > freeOff) {
      Err(path + ": dirblk " + Hex(lsn) + " entry length " + Hex(len) + " at " + Hex(pos));
      return false;
    }
    const uint8_t* e = b.data() + pos;
    const uint8_t flags = e[2];
    const uint8_t nameLen = e[30];
    // The name starts at 31, and an entry with a child keeps its pointer in the last four bytes;
    // the two must not overlap.
    if (31u + nameLen + ((flags & 4) ? 4 : 0) > len) {
      Err(path + ": dirblk " + Hex(lsn) + " name runs past its entry");
      return false;
    }
    if (flags & 4) {
      // Has to come before the entry is appended, because names below it sort lower. The end entry
      // can have a child too, holding the names above the last one.
      if (!Dirblk(G32(e, len - 4), lsn, false, dirFnode, path, level + 1, entries)) return false;
    }
    if (flags & 8) {
      ended = true;
      if (pos + len != freeOff) Err(path + ": dirblk " + Hex(lsn) + " entries after the end entry");
    } else if (flags & 1) {
      // Flag bit 0 marks the special entry, allowed only at the very start of the top dirblk,
      // where it must name the directory's own fnode.
      if (!top || !first) Err(path + ": special entry not first in the top dirblk");
      if (G32(e, 4) != dirFnode) Err(path + ": special entry names another fnode");
    } else {
      if (top && first) Err(path + ": top dirblk lacks its special first entry");
      entries.emplace_back(e, e + len);
    }
    first = false;
    pos += len;
  }
  if (!ended) {
    Err(path + ": dirblk " + Hex(lsn) + " has no end entry");
    return false;
  }
  return true;
}

// Checks the fnode, gathers the sorted entries, then visits the children. path ends in a
// backslash, so a child's path is path plus name. Any fault in the directory's own blocks ends
// this branch.
void Decoder::Dir(uint32_t fnodeLsn, uint32_t parent, const std::string& path, int depth,
                  const std::vector<uint8_t>* /*unused*/) {
  if (depth > 60) return Err(path + ": directories nested too deep");
  std::vector<uint8_t> fn;
  if (!Claim(fnodeLsn, 1, path + " fnode") || !Read(fnodeLsn, 1, fn)) return;
  if (G32(fn.data(), 0) != kFnodeSig) return Err(path + ": directory fnode signature");
  if (G32(fn.data(), 28) != parent) return Err(path + ": directory fnode parent pointer");
  if (!(fn[55] & 1)) return Err(path + ": directory fnode not flagged as directory");
  // A directory uses a single leaf: no nodes, seven free, one used. The leaf starts at 64, so its
  // sector number, the top dirblk, is at 72.
  if (fn[56] & 0x80 || fn[60] != 7 || fn[61] != 1) return Err(path + ": directory fnode storage");
  DecodedFile self;
  self.path = path;
  self.dir = true;
  self.fnode = fnodeLsn;
  if (!Eas(fn, fnodeLsn, path, self.eas)) return;
  // Entered before the contents are read, so the directory is listed even when its dirblks turn
  // out broken.
  d_.files[path] = self;
  std::vector<std::vector<uint8_t>> entries;
  if (!Dirblk(G32(fn.data(), 72), fnodeLsn, true, fnodeLsn, path, 0, entries)) return;
  std::string prev;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const std::string name(reinterpret_cast<const char*>(e.data() + 31), e[30]);
    const std::string key = Key(name);
    // The order must be strict, so two names that differ only in case, such as "a.txt" and
    // "A.TXT", are rejected as well. The test spans dirblk borders, since the entries are already
    // joined.
    if (i > 0 && !(prev < key)) return Err(path + ": entries out of order at " + name);
    prev = key;
    const std::string child = path + name;
    if (child.size() > 300) return Err(child + ": path too long");
    if (e[3] & 0x10) {
      Dir(G32(e.data(), 4), fnodeLsn, child + "\\", depth + 1, nullptr);
    } else {
      File(e, fnodeLsn, child);
    }
  }
}

// Compares both ways: an owned sector must not be free, and a used one must have an owner. It
// needs the complete walk; when a directory was given up halfway, its unreached sectors appear
// here as used but unowned.
void Decoder::Reconcile() {
  // Shared by both kinds of mismatch, so five texts in all and not one per sector.
  size_t shown = 0;
  for (uint32_t s = 0; s < vol_; ++s) {
    const bool free = Free(s);
    d_.freeSects += free;
    if (owner_[s] != 0 && free && shown++ < 5) Err("sector " + Hex(s) + " owned by " + names_[owner_[s]] + " but free");
    if (owner_[s] == 0 && !free && shown++ < 5) Err("sector " + Hex(s) + " used but owned by nothing");
  }
  // The bitmap is whole blocks of 16384 bits: a volume of 20000 sectors has two, and bits 20000 to
  // 32767 must be clear.
  for (uint64_t s = vol_; s < uint64_t{bitmap_.size()} * 8; ++s)
    if (Free(static_cast<uint32_t>(s))) {
      Err("bitmap marks sector " + Hex(static_cast<uint32_t>(s)) + " past the end free");
      break;
    }
}

// The order matters: the system structures are claimed first, so a file that overlaps one is
// reported as the intruder.
void Decoder::Run() {
  if (fd_ < 0 || !Boot() || !Super()) return;
  const uint8_t* s = super_.data();
  Claim(0, 20, "system area");
  // Bitmap list and blocks.
  const uint32_t blocks = (vol_ + 16383) / 16384;
  // One list block of four sectors holds 512 pointers, each for 16384 sectors: together 0x800000,
  // the divisor here.
  const uint32_t listSects = ((vol_ + 0x7FFFFF) >> 23) * 4;
  const uint32_t lsnList = G32(s, 24);
  std::vector<uint8_t> list, blk;
  if (!Claim(lsnList, listSects, "bitmap list") || !Read(lsnList, listSects, list)) return;
  bitmap_.assign(size_t{blocks} * 2048, 0);
  for (uint32_t i = 0; i < blocks; ++i) {
    const uint32_t at = G32(list.data(), 4 * i);
    if (!Claim(at, 4, "bitmap block " + Hex(i)) || !Read(at, 4, blk)) return;
    std::memcpy(bitmap_.data() + size_t{i} * 2048, blk.data(), 2048);
  }
  for (size_t i = blocks; i < list.size() / 4; ++i)
    if (G32(list.data(), 4 * i) != 0) return Err("bitmap list: entries past the last block");
  if (!Spare()) return;
  const uint8_t* p = spare_.data();
  d_.rootFnode = G32(s, 12);
  d_.codePages = G32(p, 36);
  // Bad-sector list.
  const uint32_t nbad = G32(s, 20);
  if (nbad > vol_) return Err("bad-sector list: count beyond the volume");
  uint32_t lsnBad = G32(s, 32);
  std::vector<uint8_t> bad;
  // Runs at least once, because the first list block exists even with no bad sectors.
  for (uint32_t left = nbad, n = 0; n == 0 || left > 0; ++n) {
    if (lsnBad == 0) return Err("bad-sector list: chain ends early");
    if (!Claim(lsnBad, 4, "bad-sector list block") || !Read(lsnBad, 4, bad)) return;
    // The first of a block's 512 words links to the next, leaving 511: 600 bad sectors take 511
    // from the first block and 89 from the second.
    const uint32_t here = std::min<uint32_t>(left, 511);
    for (uint32_t i = 0; i < here; ++i) {
      const uint32_t b = G32(bad.data(), 4 + 4 * i);
      d_.badList.push_back(b);
      // Bad sectors get an owner, so a file or structure using one clashes in Claim.
      if (!Claim(b, 1, "bad sector")) return;
    }
    left -= here;
    if (left == 0) break;
    lsnBad = G32(bad.data(), 0);
  }
  // Hot fixes.
  d_.maxHotfixes = G32(p, 20);
  // One hot fix per 400 sectors, at most 100: 39999 sectors give 99, 40000 give 100.
  const uint32_t wantHot = vol_ > 39999 ? 100 : vol_ / 400;
  if (d_.maxHotfixes != wantHot) Err("spare block: " + Hex(d_.maxHotfixes) + " hot fixes, expected " + Hex(wantHot));
  std::vector<uint8_t> hot;
  if (!Claim(G32(p, 12), 4, "hot-fix list") || !Read(G32(p, 12), 4, hot)) return;
  for (uint32_t i = 0; i < std::min<uint32_t>(d_.maxHotfixes, 256); ++i)
    if (!Claim(G32(hot.data(), 4 * (d_.maxHotfixes + i)), 1, "hot-fix replacement")) return;
  // Directory band and its bitmap.
  d_.dirbandSects = G32(s, 48);
  d_.dirbandStart = G32(s, 52);
  bandEnd_ = G32(s, 56);
  if (d_.dirbandSects == 0 || d_.dirbandSects % 4 != 0 || bandEnd_ != d_.dirbandStart + d_.dirbandSects - 1)
    return Err("super block: directory band bounds");
  if (d_.dirbandSects / 4 > 16384) return Err("super block: directory band larger than its bitmap");
  // The whole band is claimed, free slots included, so the free-space bitmap must show all of it
  // as used.
  if (!Claim(d_.dirbandStart, d_.dirbandSects, "directory band")) return;
  if (!Claim(G32(s, 60), 4, "directory band bitmap") || !Read(G32(s, 60), 4, dbBitmap_)) return;
  // The bitmap has 16384 bits whatever the band's size. Those within the band are counted when
  // free; a set bit beyond it is an error.
  for (uint32_t i = 0; i < 16384; ++i) {
    const bool free = (dbBitmap_[i >> 3] >> (i & 7)) & 1;
    if (i < d_.dirbandSects / 4)
      d_.dirbandFreeDirblks += free;
    else if (free)
      return Err("directory band bitmap: bit past the band set");
  }
  // Spare dirblks, user ID table, code pages.
  const uint32_t spares = G32(p, 28);
  // The list starts at 108, and 101 numbers of four bytes reach exactly the end of the sector.
  if (spares > 101) return Err("spare block: spare dirblk count");
  if (G32(p, 24) > spares) Err("spare block: more free spare dirblks than spare dirblks");
  for (uint32_t i = 0; i < spares; ++i)
    if (!Claim(G32(p, 108 + 4 * i), 4, "spare dirblk")) return;
  if (!Claim(G32(s, 96), 8, "user ID table")) return;
  CodePages(G32(p, 32));
  // A broken system area is no base for the walk; a stale spare-block
  // checksum alone is (nothing reads through it).
  for (const std::string& e : d_.errors)
    if (e.find("checksum") == std::string::npos || e.find("code-page") != std::string::npos) return;
  // The root directory is its own parent.
  Dir(d_.rootFnode, d_.rootFnode, "\\", 0, nullptr);
  Reconcile();
}

}  // namespace

// The sum wraps at 32 bits and the order of the bytes counts: {1, 2} gives 1, rotated to 128, then
// 130, rotated to 16640. No bytes give 0.
uint32_t Chksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    sum += p[i];
    sum = (sum << 7) | (sum >> 25);
  }
  return sum;
}

// One error per line; empty when there are none.
std::string Decoded::Report() const {
  std::string r;
  for (const auto& e : errors) r += e + "\n";
  return r;
}

bool Decoded::Has(const std::string& part) const {
  for (const auto& e : errors)
    if (e.find(part) != std::string::npos) return true;
  return false;
}

// The Decoder is a temporary, so the image is closed before the result is returned.
Decoded DecodeHpfs(const std::string& image, uint64_t offset, uint64_t partSects) {
  Decoded d;
  Decoder(image, offset, partSects, d).Run();
  return d;
}

}  // namespace hpfstest
