/*
 * Writes an empty NTFS 1.2 volume into a new image file. Cluster places are settled first, because
 * the boot sector, file records and root index all quote them. The attribute builders return byte
 * vectors, Record packs those into file records, and sector protection is applied once a record or
 * index block is complete. The cluster map filled during allocation is written out last as the
 * volume bitmap. Argument and space errors return before the file is opened, and write errors are
 * gathered in one flag that is reported at the end.
 */
#include "tests/support/ntfs_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vt::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The writers store little-endian values in place and do not grow the vector, so callers size it
// first.
void W16(Bytes& b, size_t o, uint32_t v) {
  b[o] = uint8_t(v);
  b[o + 1] = uint8_t(v >> 8);
}
void W32(Bytes& b, size_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[o + i] = uint8_t(v >> (8 * i));
}
void W64(Bytes& b, size_t o, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[o + i] = uint8_t(v >> (8 * i));
}
uint32_t R16(const Bytes& b, size_t o) { return b[o] | (b[o + 1] << 8); }
// Rounds up to a multiple of 8: 48 stays 48 and 49 becomes 56.
size_t Up8(size_t n) { return (n + 7) & ~size_t{7}; }

// The case ranges of the table NT 4.0 writes: first, last, signed change, step.
struct CaseRange {
  uint16_t first, last;
  int16_t change;
  uint8_t step;
};
// Ranges must stay ascending and apart, since the lookup settles on the first one whose end is not
// below the character. In the entry 0x101 to 0x12F with step 2, 0x101 maps to 0x100 and 0x102 is
// left alone.
const CaseRange kRanges[] = {
    {0x61, 0x7A, -0x20, 1},      {0xE0, 0xF6, -0x20, 1},      {0xF8, 0xFE, -0x20, 1},      {0xFF, 0xFF, 0x79, 1},
    {0x101, 0x12F, -1, 2},       {0x133, 0x137, -1, 2},       {0x13A, 0x148, -1, 2},       {0x14B, 0x177, -1, 2},
    {0x17A, 0x17E, -1, 2},       {0x183, 0x185, -1, 2},       {0x188, 0x18C, -1, 4},       {0x192, 0x199, -1, 7},
    {0x1A1, 0x1A5, -1, 2},       {0x1A8, 0x1AD, -1, 5},       {0x1B0, 0x1B0, -1, 1},       {0x1B4, 0x1B6, -1, 2},
    {0x1B9, 0x1BD, -1, 4},       {0x1C6, 0x1CC, -2, 3},       {0x1CE, 0x1DC, -1, 2},       {0x1DD, 0x1DD, -0x4F, 1},
    {0x1DF, 0x1EF, -1, 2},       {0x1F3, 0x1F3, -2, 1},       {0x1F5, 0x1F5, -1, 1},       {0x1FB, 0x1FF, -1, 2},
    {0x201, 0x217, -1, 2},       {0x253, 0x253, -0xD2, 1},    {0x254, 0x254, -0xCE, 1},    {0x256, 0x257, -0xCD, 1},
    {0x259, 0x259, -0xCA, 1},    {0x25B, 0x25B, -0xCB, 1},    {0x260, 0x260, -0xCD, 1},    {0x263, 0x263, -0xCF, 1},
    {0x268, 0x268, -0xD1, 1},    {0x269, 0x26F, -0xD3, 6},    {0x272, 0x272, -0xD5, 1},    {0x275, 0x275, -0xD6, 1},
    {0x283, 0x288, -0xDA, 5},    {0x28A, 0x28B, -0xD9, 1},    {0x292, 0x292, -0xDB, 1},    {0x3AC, 0x3AC, -0x26, 1},
    {0x3AD, 0x3AF, -0x25, 1},    {0x3B1, 0x3C1, -0x20, 1},    {0x3C3, 0x3CB, -0x20, 1},    {0x3CC, 0x3CC, -0x40, 1},
    {0x3CD, 0x3CE, -0x3F, 1},    {0x3E3, 0x3EF, -1, 2},       {0x430, 0x44F, -0x20, 1},    {0x451, 0x45C, -0x50, 1},
    {0x45E, 0x45F, -0x50, 1},    {0x461, 0x481, -1, 2},       {0x491, 0x4BF, -1, 2},       {0x4C2, 0x4C2, -1, 1},
    {0x4C4, 0x4CC, -1, 4},       {0x4D1, 0x4EB, -1, 2},       {0x4EF, 0x4F5, -1, 2},       {0x4F9, 0x4F9, -1, 1},
    {0x561, 0x586, -0x30, 1},    {0x10D0, 0x10F5, -0x30, 1},  {0x1E01, 0x1E95, -1, 2},     {0x1EA1, 0x1EF9, -1, 2},
    {0x1F00, 0x1F07, 8, 1},      {0x1F10, 0x1F15, 8, 1},      {0x1F20, 0x1F27, 8, 1},      {0x1F30, 0x1F37, 8, 1},
    {0x1F40, 0x1F45, 8, 1},      {0x1F51, 0x1F57, 8, 2},      {0x1F60, 0x1F67, 8, 1},      {0x1F70, 0x1F71, 0x4A, 1},
    {0x1F72, 0x1F75, 0x56, 1},   {0x1F76, 0x1F77, 0x64, 1},   {0x1F78, 0x1F79, 0x80, 1},   {0x1F7A, 0x1F7B, 0x70, 1},
    {0x1F7C, 0x1F7D, 0x7E, 1},   {0x1FB0, 0x1FB1, 8, 1},      {0x1FD0, 0x1FD1, 8, 1},      {0x1FE0, 0x1FE1, 8, 1},
    {0x1FE5, 0x1FE5, 7, 1},      {0x2170, 0x217F, -0x10, 1},  {0x24D0, 0x24E9, -0x1A, 1},  {0xFF41, 0xFF5A, -0x20, 1},
};

constexpr uint64_t kTime = 0x01D9A1B2C3D4E5F6ull;  // any fixed NT time: images are reproducible

// Update sequence protection of `count` 512-byte sectors, array at `usa`.
void Protect(Bytes& b, size_t at, size_t usa, uint32_t count) {
  const uint16_t usn = 1;
  W16(b, at + usa, usn);
  for (uint32_t i = 1; i < count; ++i) {
    const size_t last = at + i * 512 - 2;
    W16(b, at + usa + 2 * i, R16(b, last));
    W16(b, last, usn);
  }
}

// Mapping pairs: [lcn or -1 for a hole, length] runs, from VCN 0.
struct Run {
  int64_t lcn;
  uint64_t len;
};
// Finds the fewest bytes that hold the value with its sign: 127 fits in one, but 128 needs two
// because the top bit of the last byte is the sign.
int SignedBytes(int64_t v) {
  for (int n = 1; n < 8; ++n) {
    const int64_t lo = -(int64_t{1} << (8 * n - 1)), hi = (int64_t{1} << (8 * n - 1)) - 1;
    if (v >= lo && v <= hi) return n;
  }
  return 8;
}
// Each run is a head byte (low nibble the length's byte count, high nibble the offset's), then the
// length, then the cluster offset from the previous run. A single run of 16 clusters at 32 gives
// 11 10 20 and the closing 00.
Bytes Pairs(const std::vector<Run>& runs) {
  Bytes out;
  int64_t prev = 0;
  for (const Run& r : runs) {
    const int lb = SignedBytes(int64_t(r.len));
    // A hole has no offset bytes, and it leaves `prev` alone so that the next real run still
    // counts from the last real one.
    const int ob = r.lcn < 0 ? 0 : SignedBytes(r.lcn - prev);
    out.push_back(uint8_t(lb | (ob << 4)));
    for (int i = 0; i < lb; ++i) out.push_back(uint8_t(r.len >> (8 * i)));
    for (int i = 0; i < ob; ++i) out.push_back(uint8_t(uint64_t(r.lcn - prev) >> (8 * i)));
    if (r.lcn >= 0) prev = r.lcn;
  }
  out.push_back(0);
  return out;
}

// Each byte becomes one UTF-16 unit, so only characters below 0x100 can be expressed.
Bytes Utf16(const std::string& s) {
  Bytes b;
  for (unsigned char c : s) {
    b.push_back(c);
    b.push_back(0);
  }
  return b;
}

// One file record being built.
struct Record {
  Bytes b;
  // Offset where the next attribute goes; Finish puts the end marker there.
  size_t used;
  uint16_t nextInstance = 0;
  Record(uint32_t size, uint16_t seq, bool dir) : b(size, 0) {
    // One entry for the sequence number and one a sector: 1024 bytes give 3 entries, which end at
    // 0x30, where the first attribute starts.
    const uint32_t count = size / 512 + 1;
    std::memcpy(b.data(), "FILE", 4);
    W16(b, 4, 0x2A);
    W16(b, 6, count);
    W16(b, 0x10, seq);
    W16(b, 0x12, 1);
    used = Up8(0x2A + 2 * count);
    W16(b, 0x14, uint32_t(used));
    // Bit 0 marks the record in use, bit 1 a directory.
    W16(b, 0x16, dir ? 3 : 1);
    W32(b, 0x1C, size);
  }
  // Keeps 8 bytes free for the end marker and returns false, with the record unchanged, when the
  // attribute does not fit. Attributes are stored in call order, and NTFS wants them by ascending
  // type, so callers must add them that way.
  bool Add(const Bytes& attr) {
    if (used + attr.size() + 8 > b.size()) return false;
    std::copy(attr.begin(), attr.end(), b.begin() + used);
    W16(b, used + 0x0E, nextInstance++);
    used += attr.size();
    return true;
  }
  // Seals a copy, so `b` itself keeps its real sector tails. The used size includes the 8 bytes of
  // the end marker.
  Bytes Finish() {
    W32(b, used, 0xFFFFFFFF);
    W32(b, 0x18, uint32_t(used + 8));
    W16(b, 0x28, nextInstance);
    Bytes out = b;
    Protect(out, 0, 0x2A, uint32_t(b.size() / 512 + 1));
    return out;
  }
};

// The name follows the 0x18-byte head and the value starts at the next multiple of 8: with "$I30"
// (8 bytes) the value is at 0x20. The attribute's length is rounded up, while the value's length
// is stored exactly.
Bytes Resident(uint32_t type, const std::string& name, const Bytes& value, bool indexed = false) {
  const Bytes n = Utf16(name);
  const size_t vo = 0x18 + Up8(n.size());
  Bytes a(Up8(vo + value.size()), 0);
  W32(a, 0, type);
  W32(a, 4, uint32_t(a.size()));
  a[9] = uint8_t(name.size());
  W16(a, 0x0A, 0x18);
  W32(a, 0x10, uint32_t(value.size()));
  W16(a, 0x14, uint32_t(vo));
  a[0x16] = indexed ? 1 : 0;
  std::copy(n.begin(), n.end(), a.begin() + 0x18);
  std::copy(value.begin(), value.end(), a.begin() + vo);
  return a;
}

// The last VCN and the allocated size come from the sum of the runs, holes included, while `size`
// and `valid` are the caller's byte counts. The runs must cover at least one cluster for the last
// VCN to make sense.
Bytes NonResident(uint32_t type, const std::string& name, const std::vector<Run>& runs, uint64_t size,
                  uint64_t valid, uint32_t clusterSize) {
  const Bytes n = Utf16(name);
  const Bytes p = Pairs(runs);
  const size_t mo = 0x40 + Up8(n.size());
  Bytes a(Up8(mo + p.size()), 0);
  uint64_t clusters = 0;
  for (const Run& r : runs) clusters += r.len;
  W32(a, 0, type);
  W32(a, 4, uint32_t(a.size()));
  a[8] = 1;
  a[9] = uint8_t(name.size());
  W16(a, 0x0A, 0x40);
  W64(a, 0x10, 0);
  W64(a, 0x18, clusters - 1);
  W16(a, 0x20, uint32_t(mo));
  W64(a, 0x28, clusters * clusterSize);
  W64(a, 0x30, size);
  W64(a, 0x38, valid);
  std::copy(n.begin(), n.end(), a.begin() + 0x40);
  std::copy(p.begin(), p.end(), a.begin() + mo);
  return a;
}

Bytes StdInfo() {
  Bytes v(48, 0);
  for (int i = 0; i < 4; ++i) W64(v, 8 * i, kTime);
  // Hidden and system.
  W32(v, 0x20, 6);
  return v;
}

// Serves both as the $FILE_NAME value and as the root index key, so the two agree when given the
// same sizes.
Bytes FileName(const std::string& name, uint64_t alloc, uint64_t size, uint32_t attrs) {
  const Bytes n = Utf16(name);
  Bytes v(66 + n.size(), 0);
  // The parent is record 5 with sequence number 5 in the top 16 bits: everything here lies in the
  // root, the root itself included.
  W64(v, 0, 0x0005000000000005ull);
  for (int i = 0; i < 4; ++i) W64(v, 8 + 8 * i, kTime);
  W64(v, 0x28, alloc);
  W64(v, 0x30, size);
  W32(v, 0x38, attrs);
  v[0x40] = uint8_t(name.size());
  // Namespace 3: one name serves as both the Win32 and the DOS name.
  v[0x41] = 3;
  std::copy(n.begin(), n.end(), v.begin() + 0x42);
  return v;
}

// Writes 8 bytes plus 4 for each sub-authority, 12 for {18} and 16 for {32, 544}; the caller must
// have left that room. The authority is big-endian, so a small one goes in its last byte.
void Sid(Bytes& v, size_t o, std::initializer_list<uint32_t> subs, uint8_t authority) {
  v[o] = 1;
  v[o + 1] = uint8_t(subs.size());
  v[o + 7] = authority;
  size_t p = o + 8;
  for (uint32_t s : subs) {
    W32(v, p, s);
    p += 4;
  }
}

// Self-relative descriptors of the three kinds system files and directories get.
Bytes Security(int kind) {
  // Kinds 1 and 2 share one layout and differ only in the access mask, which is read for 1 and
  // read and write for 2.
  if (kind == 1 || kind == 2) {
    const uint32_t mask = kind == 1 ? 0x120089 : 0x12019F;
    // A 20-byte head, an ACL of 8 + 20 + 24 = 52 bytes, the owner at 72 and the group at 88, each
    // 16 bytes. A change to an ACE moves everything behind it, and the offsets are written by
    // hand.
    Bytes v(104, 0);
    v[0] = 1;
    W16(v, 2, 0x8004);
    W32(v, 4, 72);
    W32(v, 8, 88);
    W32(v, 0x10, 20);
    v[0x14] = 2;
    W16(v, 0x16, 52);
    W16(v, 0x18, 2);
    W16(v, 0x1E, 20);
    W32(v, 0x20, mask);
    Sid(v, 0x24, {18}, 5);
    W16(v, 0x32, 24);
    W32(v, 0x34, mask);
    Sid(v, 0x38, {32, 544}, 5);
    Sid(v, 0x48, {32, 544}, 5);
    Sid(v, 0x58, {32, 544}, 5);
    return v;
  }
  // The same plan with a single ACE: 20 + 28 puts the owner at 48 and the group at 64.
  Bytes v(80, 0);
  v[0] = 1;
  W16(v, 2, 0x8004);
  W32(v, 4, 48);
  W32(v, 8, 64);
  W32(v, 0x10, 20);
  v[0x14] = 2;
  W16(v, 0x16, 28);
  W16(v, 0x18, 1);
  // Files and directories made below inherit this entry, which gives Everyone full access.
  v[0x1D] = 3;
  W16(v, 0x1E, 20);
  W32(v, 0x20, 0x1F01FF);
  Sid(v, 0x24, {0}, 1);
  Sid(v, 0x30, {32, 544}, 5);
  Sid(v, 0x40, {32, 544}, 5);
  return v;
}

Bytes AttrDefTable() {
  struct Def {
    const char* name;
    uint32_t type, flags;
    int64_t min, max;
  };
  const Def defs[] = {
      {"$STANDARD_INFORMATION", 0x10, 0x40, 48, 48}, {"$ATTRIBUTE_LIST", 0x20, 0x80, 0, -1},
      {"$FILE_NAME", 0x30, 0x42, 68, 578},           {"$VOLUME_VERSION", 0x40, 0x40, 8, 8},
      {"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, -1},   {"$VOLUME_NAME", 0x60, 0x40, 2, 256},
      {"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},   {"$DATA", 0x80, 0, 0, -1},
      {"$INDEX_ROOT", 0x90, 0x40, 0, -1},            {"$INDEX_ALLOCATION", 0xA0, 0x80, 0, -1},
      {"$BITMAP", 0xB0, 0x80, 0, -1},                {"$SYMBOLIC_LINK", 0xC0, 0x80, 0, -1},
      {"$EA_INFORMATION", 0xD0, 0x40, 8, 8},         {"$EA", 0xE0, 0, 0, 65536},
  };
  // Entries take 160 bytes each, so 14 of them fill 2240; the zeros behind them end the table. A
  // maximum of -1 means no limit.
  Bytes t(36000, 0);
  size_t o = 0;
  for (const Def& d : defs) {
    const Bytes n = Utf16(d.name);
    std::copy(n.begin(), n.end(), t.begin() + o);
    W32(t, o + 0x80, d.type);
    W32(t, o + 0x8C, d.flags);
    W64(t, o + 0x90, uint64_t(d.min));
    W64(t, o + 0x98, uint64_t(d.max));
    o += 160;
  }
  return t;
}

// A simple first-fit cluster allocator over the volume.
struct Clusters {
  std::vector<bool> used;
  explicit Clusters(uint64_t n) : used(n, false) {}
  // Clusters past the end of the volume are skipped without an error.
  void Mark(uint64_t lcn, uint64_t n) {
    for (uint64_t i = 0; i < n && lcn + i < used.size(); ++i) used[lcn + i] = true;
  }
  // Returns the start of the lowest free run of `n` clusters and marks it, or -1 with nothing
  // marked. With 0 to 4 in use and n = 3, the count reaches 3 at cluster 7 and the result is 5.
  int64_t Take(uint64_t n) {
    uint64_t run = 0;
    for (uint64_t i = 0; i < used.size(); ++i) {
      run = used[i] ? 0 : run + 1;
      if (run == n) {
        Mark(i + 1 - n, n);
        return int64_t(i + 1 - n);
      }
    }
    return -1;
  }
};

}  // namespace

// The first range ending at or after `c` decides: a character before its start or off its step has
// no upper case and comes back unchanged.
uint16_t NtfsImageUpcase(uint16_t c) {
  for (const CaseRange& r : kRanges) {
    if (c > r.last) continue;
    if (c < r.first || (c - r.first) % r.step != 0) return c;
    return uint16_t(c + r.change);
  }
  return c;
}

// Returns an empty string on success, else the reason. An existing file at `path` is overwritten,
// and a failure after it is opened leaves the partial image there.
std::string MakeNtfs12Image(const std::string& path, const NtfsImageLayout& s) {
  const uint32_t cs = s.clusterSize;
  if (cs < 512 || cs > 65536 || (cs & (cs - 1))) return "bad cluster size";
  const uint32_t spc = cs / 512;
  // The default is 1024 for clusters below 2048, then the cluster size, up to 4096.
  const uint32_t rs = s.recordSize ? s.recordSize : (cs < 2048 ? 1024 : std::min<uint32_t>(cs, 4096));
  if (rs < 512 || rs > 4096 || (rs & (rs - 1))) return "bad record size";
  const uint32_t ibs = 4096;  // index block size
  // The partition's last sector holds a boot sector copy and is not counted in the volume.
  const uint64_t volSects = s.sectors - 1;
  // Sectors that do not fill a cluster are left over: 16384 sectors with 8 a cluster give 16383 /
  // 8 = 2047 clusters.
  const uint64_t clusters = volSects / spc;
  if (s.sectors < 16384) return "volume too small";
  const uint32_t mftRecords = 16;

  Clusters alloc(clusters);
  auto clustersFor = [&](uint64_t bytes) { return (bytes + cs - 1) / cs; };

  // Fixed places: $Boot's 8192 bytes, the MFT bitmap at byte 8192, the MFT at
  // sector 32 (first cluster boundary from there), the mirror in the middle.
  alloc.Mark(0, clustersFor(8192));
  const int64_t mftBitmapLcn = int64_t(clustersFor(8192));
  alloc.Mark(mftBitmapLcn, 1);
  // With 4096-byte clusters the bitmap is at cluster 2 and the MFT at 4. With 65536-byte ones
  // sector 32 rounds up to cluster 1, which the bitmap has, so the maximum moves the MFT to 2.
  const uint64_t mftLcn = std::max<uint64_t>((32 + spc - 1) / spc, mftBitmapLcn + 1);
  const uint64_t mftClusters = clustersFor(uint64_t(mftRecords) * rs);
  alloc.Mark(mftLcn, mftClusters);
  // Rounded up from the sector after the middle boot copy, so the mirror starts behind it: 16384
  // sectors with 8 a cluster give cluster 1025.
  const uint64_t mirrLcn = (s.sectors / 2 + 1 + spc - 1) / spc;
  const uint64_t mirrClusters = clustersFor(4ull * rs);
  alloc.Mark(mirrLcn, mirrClusters);

  const uint64_t logBytes = 1ull << 20;
  // First-fit allocation may start only now that the fixed places are marked, or it could hand
  // them out.
  const int64_t logLcn = alloc.Take(clustersFor(logBytes));
  const Bytes attrDef = AttrDefTable();
  const int64_t attrDefLcn = alloc.Take(clustersFor(attrDef.size()));
  // One bit a cluster, rounded up to 8 bytes: 2047 clusters take 256 bytes.
  const uint64_t bitmapBytes = ((clusters + 63) / 64) * 8;
  const int64_t bitmapLcn = alloc.Take(clustersFor(bitmapBytes));
  const int64_t upcaseLcn = alloc.Take(clustersFor(0x20000));
  const int64_t indexLcn = alloc.Take(clustersFor(ibs));
  if (logLcn < 0 || attrDefLcn < 0 || bitmapLcn < 0 || upcaseLcn < 0 || indexLcn < 0) return "volume too small";

  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return "cannot create " + path;
  // Sets the full length, so that whatever is not written below reads as zeros.
  bool ok = ::ftruncate(fd, off_t(s.sectors * 512)) == 0;
  // After the first failed or short write the rest are skipped, and the final return reports it.
  auto put = [&](uint64_t byte, const Bytes& data) {
    if (ok) ok = ::pwrite(fd, data.data(), data.size(), off_t(byte)) == ssize_t(data.size());
  };

  // Boot sector, written at sector 0, the middle and the last sector.
  Bytes boot(512, 0);
  boot[0] = 0xEB;
  boot[1] = 0x5B;
  boot[2] = 0x90;
  std::memcpy(&boot[3], "NTFS    ", 8);
  W16(boot, 0x0B, 512);
  boot[0x0D] = uint8_t(spc);
  boot[0x15] = 0xF8;
  W16(boot, 0x18, s.sectsPerTrack);
  W16(boot, 0x1A, s.heads);
  W32(boot, 0x1C, s.hiddenSectors);
  boot[0x24] = 0x80;
  boot[0x26] = 0x80;
  W64(boot, 0x28, volSects);
  W64(boot, 0x30, mftLcn);
  W64(boot, 0x38, mirrLcn);
  // Sizes of a cluster or more are stored as a cluster count, smaller ones as a negative power of
  // two: 1024 bytes in 4096-byte clusters give -10, which is 0xF6.
  boot[0x40] = rs >= cs ? uint8_t(rs / cs) : uint8_t(-__builtin_ctz(rs));
  boot[0x44] = ibs >= cs ? uint8_t(ibs / cs) : uint8_t(-__builtin_ctz(ibs));
  W64(boot, 0x48, s.serial);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  put(0, boot);
  put((s.sectors / 2) * 512, boot);
  put(volSects * 512, boot);

  // The records.
  std::vector<Bytes> mft(mftRecords);
  struct Sys {
    const char* name;
    int kind;
  };
  // `kind` picks the security descriptor. An empty name marks a reserved record, which gets no
  // $FILE_NAME, no links and no place in the root index.
  const Sys sys[16] = {{"$MFT", 1},    {"$MFTMirr", 1}, {"$LogFile", 1}, {"$Volume", 2}, {"$AttrDef", 1}, {".", 3},
                       {"$Bitmap", 1}, {"$Boot", 1},    {"$BadClus", 1}, {"$Quota", 3},  {"$UpCase", 1},  {"", 2},
                       {"", 2},        {"", 2},         {"", 2},         {"", 2}};
  struct Named {
    uint64_t alloc = 0, size = 0;
  };
  Named sizes[16];
  // Adds the attributes common to all the records, whose types come before those added in the
  // switch. It reads `sizes`, which must be filled first.
  auto base = [&](uint32_t n, Record& r) {
    r.Add(Resident(0x10, "", StdInfo()));
    if (sys[n].name[0])
      r.Add(Resident(0x30, "", FileName(sys[n].name, sizes[n].alloc, sizes[n].size, n == 5 ? 0x10000006 : 6), true));
    r.Add(Resident(0x50, "", Security(sys[n].kind)));
  };
  auto nr = [&](int64_t lcn, uint64_t bytes) { return std::vector<Run>{{lcn, clustersFor(bytes)}}; };

  // Read by both the file records and the root index; entries not set here stay zero.
  sizes[0] = {mftClusters * cs, uint64_t(mftRecords) * rs};
  sizes[1] = {mirrClusters * cs, 4ull * rs};
  sizes[2] = {clustersFor(logBytes) * cs, logBytes};
  sizes[4] = {clustersFor(attrDef.size()) * cs, attrDef.size()};
  sizes[6] = {clustersFor(bitmapBytes) * cs, bitmapBytes};
  sizes[7] = {clustersFor(8192) * cs, 8192};
  sizes[10] = {clustersFor(0x20000) * cs, 0x20000};

  for (uint32_t n = 0; n < 16; ++n) {
    // The sequence number is the record number, except 1 for record 0, as zero is not a valid one.
    // The index entries below build their references by the same rule.
    Record r(rs, uint16_t(n == 0 ? 1 : n), n == 5);
    base(n, r);
    bool fit = true;
    switch (n) {
      case 0:
        fit = r.Add(NonResident(0x80, "", nr(int64_t(mftLcn), uint64_t(mftRecords) * rs), uint64_t(mftRecords) * rs,
                                uint64_t(mftRecords) * rs, cs)) &&
              r.Add(NonResident(0xB0, "", {{mftBitmapLcn, 1}}, 8, 8, cs));
        break;
      case 1:
        fit = r.Add(NonResident(0x80, "", nr(int64_t(mirrLcn), 4ull * rs), 4ull * rs, 4ull * rs, cs));
        break;
      case 2:
        fit = r.Add(NonResident(0x80, "", nr(logLcn, logBytes), logBytes, logBytes, cs));
        break;
      case 3: {
        Bytes vi(12, 0);
        // The NTFS version, major 1 and minor 2.
        vi[8] = 1;
        vi[9] = 2;
        fit = r.Add(Resident(0x60, "", Utf16(s.label))) && r.Add(Resident(0x70, "", vi)) &&
              r.Add(Resident(0x80, "", {}));
        break;
      }
      case 4:
        fit = r.Add(NonResident(0x80, "", nr(attrDefLcn, attrDef.size()), attrDef.size(), attrDef.size(), cs));
        break;
      case 5: {
        // The root holds only an end entry: a 0x10-byte head, a 0x10-byte node header and a
        // 0x18-byte entry. Its flags, 3, mean last entry and has a child, and its final 8 bytes
        // name block 0 of the index allocation, where the names are.
        Bytes root(0x10 + 0x10 + 0x18, 0);
        W32(root, 0, 0x30);
        W32(root, 4, 1);
        W32(root, 8, ibs);
        // Counted in clusters when a block holds at least one, else in sectors: 8 for clusters of
        // 8192 bytes.
        root[0x0C] = uint8_t(ibs >= cs ? ibs / cs : ibs / 512);
        W32(root, 0x10, 0x10);
        W32(root, 0x14, 0x28);
        W32(root, 0x18, 0x28);
        root[0x1C] = 1;
        W16(root, 0x28, 0x18);
        W16(root, 0x2C, 3);
        W64(root, 0x30, 0);
        // Bit 0: the one index block is in use.
        Bytes ibm(8, 0);
        ibm[0] = 1;
        fit = r.Add(Resident(0x90, "$I30", root)) &&
              r.Add(NonResident(0xA0, "$I30", nr(indexLcn, ibs), ibs, ibs, cs)) && r.Add(Resident(0xB0, "$I30", ibm));
        break;
      }
      case 6:
        fit = r.Add(NonResident(0x80, "", nr(bitmapLcn, bitmapBytes), bitmapBytes, bitmapBytes, cs));
        break;
      case 7:
        fit = r.Add(NonResident(0x80, "", nr(0, 8192), 8192, 8192, cs));
        break;
      case 8:
        // The unnamed stream is empty, and "$Bad" is a single hole as long as the volume; a bad
        // cluster would show up as a real run in it.
        fit = r.Add(Resident(0x80, "", {})) &&
              r.Add(NonResident(0x80, "$Bad", {{-1, clusters}}, clusters * cs, 0, cs));
        break;
      case 10:
        fit = r.Add(NonResident(0x80, "", nr(upcaseLcn, 0x20000), 0x20000, 0x20000, cs));
        break;
      default:
        fit = r.Add(Resident(0x80, "", {}));
        break;
    }
    if (!fit) {
      ::close(fd);
      return "record " + std::to_string(n) + " does not fit";
    }
    // Done before Finish, while the record's bytes can still be changed directly.
    if (!sys[n].name[0]) W16(r.b, 0x12, 0);
    mft[n] = r.Finish();
  }

  // The root index: one block with the system files in collation order.
  {
    Bytes blk(ibs, 0);
    const uint32_t count = ibs / 512 + 1;
    std::memcpy(blk.data(), "INDX", 4);
    W16(blk, 4, 0x28);
    W16(blk, 6, count);
    // Entry offsets count from the node header at 0x18: 9 array entries end at 58, rounded up to
    // 64, which gives 64 - 0x18 = 0x28.
    const size_t first = Up8(0x28 + 2 * count) - 0x18;
    W32(blk, 0x18, uint32_t(first));
    W32(blk, 0x20, ibs - 0x18);
    size_t o = 0x18 + first;
    // Record numbers sorted by upper-cased name, with "$" before "."; a name out of place could
    // not be found by a search of the index.
    const int order[] = {4, 8, 6, 7, 2, 0, 1, 9, 10, 3, 5};
    for (int n : order) {
      const Bytes key = FileName(sys[n].name, sizes[n].alloc, sizes[n].size, n == 5 ? 0x10000006 : 6);
      // For "$MFT" the key is 66 + 8 = 74 bytes, and the entry 16 + 74 = 90, rounded up to 96.
      const size_t len = Up8(0x10 + key.size());
      W64(blk, o, (uint64_t(n == 0 ? 1 : n) << 48) | uint64_t(n));
      W16(blk, o + 8, uint32_t(len));
      W16(blk, o + 10, uint32_t(key.size()));
      std::copy(key.begin(), key.end(), blk.begin() + o + 0x10);
      o += len;
    }
    // The closing entry has no key and only the last-entry flag, as this block is a leaf.
    W16(blk, o + 8, 0x10);
    W16(blk, o + 12, 2);
    o += 0x10;
    // The used size takes in the closing entry, and it must be set before the block is protected.
    W32(blk, 0x1C, uint32_t(o - 0x18));
    Protect(blk, 0, 0x28, count);
    put(uint64_t(indexLcn) * cs, blk);
  }

  Bytes mftBytes;
  for (const Bytes& r : mft) mftBytes.insert(mftBytes.end(), r.begin(), r.end());
  put(mftLcn * cs, mftBytes);
  // The mirror repeats the first four records byte for byte, protection included.
  put(mirrLcn * cs, Bytes(mftBytes.begin(), mftBytes.begin() + 4 * rs));
  Bytes mftBitmap(cs, 0);
  // Sixteen bits for the sixteen records, the reserved ones included.
  mftBitmap[0] = mftBitmap[1] = 0xFF;
  put(uint64_t(mftBitmapLcn) * cs, mftBitmap);

  // A log filled with 0xFF counts as empty, with nothing to replay.
  put(uint64_t(logLcn) * cs, Bytes(logBytes, 0xFF));
  put(uint64_t(attrDefLcn) * cs, attrDef);
  Bytes up(0x20000);
  // One 16-bit entry for each of the 65536 code units, which makes the 0x20000 bytes.
  for (uint32_t c = 0; c < 0x10000; ++c) W16(up, 2 * c, NtfsImageUpcase(uint16_t(c)));
  put(uint64_t(upcaseLcn) * cs, up);

  Bytes bitmap(clustersFor(bitmapBytes) * cs, 0);
  // Bits past the last cluster are set so that they are never handed out: with 2047 clusters, bit
  // 2047 of the 2048. The range test comes first because `alloc.used` has no element there.
  for (uint64_t c = 0; c < bitmapBytes * 8; ++c)
    if (c >= clusters || alloc.used[c]) bitmap[c / 8] |= uint8_t(1u << (c % 8));
  put(uint64_t(bitmapLcn) * cs, bitmap);

  // The close comes first in the expression so that it runs even after a failed write, and its own
  // failure counts too.
  ok = (::close(fd) == 0) && ok;
  return ok ? "" : "write failed on " + path;
}

}  // namespace vt::test
