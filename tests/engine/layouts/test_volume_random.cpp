// Random layouts written by sfdisk holding real volumes -- FAT12/16/32 by
// mkfs.fat, ext2 by mke2fs, swap by mkswap, NTFS of the NT 4.0 layout by the
// tests' generator filled by ntfscp, and raw partitions with random bytes --
// each volume with a few files, then random volume operations through the
// entry points (move, resize, copy, format, label, check, create, delete,
// FAT to HPFS conversion, bad-sector retest), each offered only where the
// legal-operation bits allow it and sized inside the limits the engine
// gives.  After every operation: sfdisk --verify finds nothing new, the
// engine's records equal sfdisk --json, every partition the operation did
// not aim at is byte-identical, and every volume it changed passes its real
// checker (ntfsfix for NTFS, the tests' decoder for HPFS) with every file as
// it was (unless formatted).
//
// CI runs two fixed seeds and a bounded number of layouts; VT_VOLUME_SEED,
// VT_VOLUME_CASES and VT_VOLUME_OPS (operations a layout) run others by
// hand.  A failure prints the seed, the layout and the operations so far.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/core/disks/enpart.h"
#include "engine/core/disks/kslegal.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/disks/partlimits.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/ops/enops.h"
#include "tests/engine/layouts/layout_gen.h"
#include "tests/engine/layouts/layout_judge.h"
#include "engine/core/kernel/fsdriver.h"
#include "tests/support/hpfs_decoder.h"
#include "tests/support/ntfs_image.h"
#include "tests/support/test_bridge.h"

namespace {

using namespace vt::test;

enum class Kind { Raw, Fat12, Fat16, Fat32, Ext2, Swap, Ntfs, Hpfs };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Raw: return "raw";
    case Kind::Fat12: return "fat12";
    case Kind::Fat16: return "fat16";
    case Kind::Fat32: return "fat32";
    case Kind::Ext2: return "ext2";
    case Kind::Swap: return "swap";
    case Kind::Ntfs: return "ntfs";
    case Kind::Hpfs: return "hpfs";
  }
  return "?";
}

bool IsFat(Kind k) { return k == Kind::Fat12 || k == Kind::Fat16 || k == Kind::Fat32; }

// What the test put on one partition, to judge it by.
struct Vol {
  uint64_t start = 0, size = 0;
  Kind kind = Kind::Raw;
  std::map<std::string, std::string> files;  // path in the volume -> bytes
  std::string swapUuid;                       // swap: what mkswap wrote
};

// One partition of a generated layout.
struct PartPlan {
  uint64_t start, size;
  Kind kind;
  bool logical;
};

struct Layout {
  uint32_t cyls = 0;
  std::string script;
  std::vector<PartPlan> parts;
};

class Gen : public LayoutRng {
 public:
  explicit Gen(uint64_t seed) : LayoutRng(seed) {}

  // FAT type bytes need an entry on head and cylinder boundaries (a logical
  // drive a track into its cylinder): elsewhere the engine's checks turn the
  // disk down, and the case is wasted.
  Kind PickKind(uint64_t start, uint64_t size, bool logical) {
    const bool fits = (start % kC == kS || (!logical && start % kC == 0)) && (start + size) % kC == 0;
    if (!fits) {
      const Kind ks[] = {Kind::Raw, Kind::Ext2, Kind::Swap, Kind::Ext2};
      return ks[Below(4)];
    }
    std::vector<Kind> ks = {Kind::Raw, Kind::Fat12, Kind::Fat16, Kind::Ext2, Kind::Swap, Kind::Fat16, Kind::Fat16};
    if (size >= 8192) ks.push_back(Kind::Ntfs);
    if (size >= 70000) ks.push_back(Kind::Fat32);  // enough clusters of 512 bytes
    if (size > 60000) ks.erase(std::remove(ks.begin(), ks.end(), Kind::Fat12), ks.end());
    return ks[Below(ks.size())];
  }

  static std::string TypeOf(Kind k, uint64_t start, uint64_t size) {
    switch (k) {
      case Kind::Fat12: return "1";
      case Kind::Fat16: return size < 65536 ? "4" : "6";
      case Kind::Fat32: return start + size > 1024ull * kC ? "c" : "b";
      case Kind::Swap: return "82";
      case Kind::Ext2: return "83";
      case Kind::Ntfs: return "7";
      case Kind::Hpfs: return "7";
      case Kind::Raw: return "83";
    }
    return "83";
  }

  Layout Make() {
    Layout l;
    const Frame fr = DrawFrame(10, 8, 3);
    l.cyls = fr.cyls;
    const int mode = fr.mode, regions = fr.regions, extAt = fr.extAt;
    const std::vector<uint64_t>& cuts = fr.cuts;
    std::vector<std::string> primLines, logLines;
    auto line = [](uint64_t s, uint64_t z, const std::string& t) {
      return "start=" + N(s) + ", size=" + N(z) + ", type=" + t;
    };
    for (int i = 0; i < regions; ++i) {
      const auto [a, b] = Inside(cuts[i], cuts[i + 1], mode);
      if (b <= a + kC) continue;
      if (i == extAt) {
        primLines.push_back(line(a, b - a, "5"));
        Logicals(a, b, mode, 4, kC / 2, 4096, [&](uint64_t s, uint64_t e) {
          const Kind kind = PickKind(s, e - s, true);
          logLines.push_back(line(s, e - s, TypeOf(kind, s, e - s)));
          l.parts.push_back({s, e - s, kind, true});
        });
      } else {
        const Kind kind = PickKind(a, b - a, false);
        primLines.push_back(line(a, b - a, TypeOf(kind, a, b - a)) + (Coin(4) ? ", bootable" : ""));
        l.parts.push_back({a, b - a, kind, false});
      }
    }
    if (Coin(2)) Shuffle(primLines);
    if (Coin(2)) Shuffle(logLines);
    for (const std::string& s : primLines) l.script += s + "\n";
    for (const std::string& s : logLines) l.script += s + "\n";
    return l;
  }

  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(Below(256));
    return s;
  }
};

// ---- the image and the real tools ------------------------------------------

// Whether an extended boot record of the image lies inside a partition:
// sfdisk puts a logical drive's record up to 1 MiB in front of it, inside the
// drive before when the gap is small, and every edit of the chain then
// writes into that drive.
bool RecordInsideDrive(const std::string& img, const std::vector<Tp>& parts) {
  const Tp* ext = nullptr;
  for (const Tp& p : parts)
    if (p.type == 0x05 || p.type == 0x0F || p.type == 0x85) ext = &p;
  if (!ext) return false;
  uint64_t at = ext->start;
  for (int links = 0; links < 64; ++links) {
    for (const Tp& p : DataParts(parts))
      if (at >= p.start && at < p.start + p.size) return true;
    const std::vector<uint8_t> b = ReadSectors(img, at, 1);
    if (b.size() < 512 || b[510] != 0x55 || b[511] != 0xAA) return false;
    const uint8_t* link = b.data() + 446 + 16;
    if (link[4] == 0) return false;
    at = ext->start + (link[8] | link[9] << 8 | link[10] << 16 | uint64_t{link[11]} << 24);
  }
  return false;
}

// A digest of sectors [start, start+count) of the image, reading only its
// data extents (a zero sector counts as a hole).
std::string RangeDigest(const std::string& img, uint64_t start, uint64_t count) {
  const int fd = open(img.c_str(), O_RDONLY);
  if (fd < 0) return "unreadable";
  uint64_t h = 1469598103934665603ull;
  std::vector<uint64_t> buf(1 << 17);  // 1 MiB
  const off_t lo = static_cast<off_t>(start * 512), hi = static_cast<off_t>((start + count) * 512);
  off_t pos = lo;
  while (pos < hi) {
    const off_t data = lseek(fd, pos, SEEK_DATA);
    if (data < 0 || data >= hi) break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    hole = std::min(hole, hi);
    const off_t from = data / 512 * 512;
    for (off_t at = from; at < hole;) {
      const size_t want = static_cast<size_t>(std::min<off_t>(hole - at, buf.size() * 8));
      const ssize_t got = pread(fd, buf.data(), want, at);
      if (got <= 0) break;
      for (ssize_t i = 0; i + 512 <= got; i += 512) {
        const uint64_t* w = buf.data() + i / 8;
        bool zero = true;
        for (int k = 0; k < 64 && zero; ++k) zero = w[k] == 0;
        if (zero) continue;
        h = (h ^ static_cast<uint64_t>(at + i - lo)) * 1099511628211ull;
        for (int k = 0; k < 64; ++k) h = (h ^ w[k]) * 1099511628211ull;
      }
      at += got;
    }
    pos = hole;
  }
  close(fd);
  return std::to_string(h);
}

// Copies `count` sectors from sector `skip` of `in` to sector `seek` of
// `out`, leaving holes where the source reads zeros (dd with bs=512 and
// conv=sparse took seconds per volume).
const char kZeros[4096] = {};

bool Dd(const std::string& in, const std::string& out, uint64_t skip, uint64_t seek, uint64_t count) {
  const int src = open(in.c_str(), O_RDONLY);
  const int dst = open(out.c_str(), O_RDWR);
  bool ok = src >= 0 && dst >= 0;
  if (ok && count == 0) count = static_cast<uint64_t>(lseek(src, 0, SEEK_END)) / 512 - skip;
  std::vector<char> buf(1 << 20);
  for (uint64_t done = 0; ok && done < count;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), (count - done) * 512));
    const ssize_t got = pread(src, buf.data(), want, static_cast<off_t>((skip + done) * 512));
    if (got <= 0) break;
    for (ssize_t at = 0; ok && at < got; at += 4096) {
      const size_t n = static_cast<size_t>(std::min<ssize_t>(4096, got - at));
      if (std::memcmp(buf.data() + at, kZeros, n) == 0) {
        // A hole in the copy: the target's bytes there must read zeros too.
        char old[4096];
        const ssize_t r = pread(dst, old, n, static_cast<off_t>((seek + done) * 512 + at));
        if (r <= 0 || std::memcmp(old, kZeros, static_cast<size_t>(r)) == 0) continue;
      }
      ok = pwrite(dst, buf.data() + at, n, static_cast<off_t>((seek + done) * 512 + at)) == static_cast<ssize_t>(n);
    }
    done += static_cast<uint64_t>(got) / 512;
  }
  if (src >= 0) close(src);
  if (dst >= 0) close(dst);
  return ok;
}

// The partition's bytes as a volume file of their own.
std::string Extract(const TempDir& tmp, const std::string& img, uint64_t start, uint64_t size) {
  const std::string f = tmp / "vol";
  std::filesystem::remove(f);
  MakeSparseImage(f, size * 512);
  Dd(img, f, start, 0, size);
  return f;
}

const char* kFiles[] = {"A.TXT", "DIR/B.BIN", "DIR/C.DAT", "D.BIN"};

// Makes `v` on the image with the real tools and fills it; Raw on failure.
void MakeVolume(Gen& g, const TempDir& tmp, const std::string& img, Vol& v) {
  const std::string f = tmp / "new";
  std::filesystem::remove(f);
  MakeSparseImage(f, v.size * 512);
  RunResult r{1, "", ""};
  switch (v.kind) {
    // The boot sector tells the disk's geometry and the sectors in front, as
    // mkfs.fat writes them on a partition of a disk.
    case Kind::Fat12: r = Run({"mkfs.fat", "-F", "12", "-g", "255/63", "-h", N(v.start), "-n", "VOLRAND", f}); break;
    case Kind::Fat16: r = Run({"mkfs.fat", "-F", "16", "-g", "255/63", "-h", N(v.start), f}); break;
    case Kind::Fat32: r = Run({"mkfs.fat", "-F", "32", "-s", "1", "-g", "255/63", "-h", N(v.start), f}); break;
    case Kind::Ext2:
      // The feature set the engine takes (the revision it was written for).
      r = Run({"mke2fs", "-q", "-F", "-t", "ext2", "-b", g.Coin(2) ? "1024" : "4096", "-O",
               "none,sparse_super,large_file,filetype", "-I", "128", "-L", "volrand", f});
      break;
    case Kind::Swap: r = Run({"mkswap", "-L", "swaprand", f}); break;
    case Kind::Ntfs: {
      // The NT 4.0 layout the engine takes, with the disk's geometry and the
      // sectors in front (mkntfs writes a newer version the engine refuses).
      NtfsImageLayout shape;
      shape.sectors = v.size;
      const uint32_t clusters[] = {512, 1024, 2048, 4096};
      shape.clusterSize = clusters[g.Below(4)];
      shape.hiddenSectors = static_cast<uint32_t>(v.start);
      shape.serial = 0x1000 + g.Below(1u << 30);
      r.status = MakeNtfs12Image(f, shape).empty() ? 0 : 1;
      break;
    }
    case Kind::Raw: r.status = 0; break;
    case Kind::Hpfs: break;  // made only by converting FAT
  }
  if (r.status != 0) v.kind = Kind::Raw;
  if (v.kind == Kind::Raw) {
    // A few scattered sectors of random bytes, none with a boot signature.
    std::vector<uint8_t> b(512);
    for (int i = 0; i < 4; ++i) {
      const std::string s = g.Bytes(512);
      std::copy(s.begin(), s.end(), b.begin());
      b[510] = 0;
      WriteSectors(img, v.start + (i == 0 ? 0 : g.Below(v.size)), b);
    }
    return;
  }
  if (v.kind == Kind::Swap) {
    const std::vector<uint8_t> h = ReadSectors(f, 2, 1);
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) v.swapUuid += {hex[h[12 + i] >> 4], hex[h[12 + i] & 15]};
  } else {
    for (const char* name : kFiles) v.files[name] = g.Bytes(1 + g.Below(g.Coin(3) ? 70000 : 3000));
    std::string script;
    if (v.kind == Kind::Ntfs) {
      // ntfscp writes into folders that exist: the files go in the root.
      std::map<std::string, std::string> flat;
      for (const auto& [name, data] : v.files) {
        std::string n = name;
        std::replace(n.begin(), n.end(), '/', '_');
        flat[n] = data;
      }
      v.files = flat;
    } else if (IsFat(v.kind)) {
      Run({"mmd", "-i", f, "::/DIR"});
    } else {
      script = "mkdir DIR\n";
    }
    int n = 0;
    for (const auto& [name, data] : v.files) {
      const std::string host = tmp / ("f" + N(n++));
      WriteFile(host, data);
      if (IsFat(v.kind)) Run({"mcopy", "-i", f, host, "::/" + name});
      else if (v.kind == Kind::Ntfs) Run({"ntfscp", "-f", f, host, name});
      else script += "write " + host + " " + name + "\n";
    }
    if (!script.empty()) {
      WriteFile(tmp / "cmds", script);
      Run({"debugfs", "-w", "-f", tmp / "cmds", f});
    }
  }
  Dd(f, img, 0, v.start, 0);
}

// The volumes of a layout's partitions, made and filled.
std::vector<Vol> MakeVolumes(Gen& g, const TempDir& tmp, const std::string& img, const std::vector<PartPlan>& plans) {
  std::vector<Vol> vols;
  for (const PartPlan& p : plans) {
    Vol v;
    v.start = p.start;
    v.size = p.size;
    v.kind = p.kind;
    MakeVolume(g, tmp, img, v);
    vols.push_back(v);
  }
  return vols;
}

// What is wrong with the volume on the image at its place, by the real
// tools; empty when nothing is.
std::string JudgeVolume(const TempDir& tmp, const std::string& img, const Vol& v) {
  if (v.kind == Kind::Raw) return "";
  std::string bad;
  if (v.kind == Kind::Hpfs) {
    // No HPFS tool exists: the tests' own decoder judges it and gives the files.
    const hpfstest::Decoded d = hpfstest::DecodeHpfs(img, v.start * 512, v.size);
    if (!d.ok()) bad += "hpfs: " + d.Report();
    // A logical drive's count may start at its own boot record.
    if (d.hiddenSects != v.start && d.hiddenSects != kS) bad += "hpfs: hidden sectors " + N(d.hiddenSects) + "\n";
    for (const auto& [name, data] : v.files) {
      std::string path = "\\" + name;
      std::replace(path.begin(), path.end(), '/', '\\');
      const auto it = d.files.find(path);
      if (it == d.files.end() || it->second.data != data) bad += "file " + name + " lost or changed\n";
    }
    return bad;
  }
  const std::string f = Extract(tmp, img, v.start, v.size);
  if (IsFat(v.kind)) {
    const RunResult r = Run({"fsck.fat", "-n", f});
    if (r.status != 0) bad += "fsck.fat -n: " + r.out + r.err;
  } else if (v.kind == Kind::Ext2) {
    const RunResult r = Run({"e2fsck", "-fn", f});
    if (r.status != 0) bad += "e2fsck -fn: " + r.out + r.err;
  } else if (v.kind == Kind::Ntfs) {
    const RunResult r = Run({"ntfsfix", "-n", f});
    if (r.status != 0) bad += "ntfsfix -n: " + r.out + r.err;
    // The boot sector tells where the volume is and how big (one sector
    // kept back for the copy at the end).
    const std::vector<uint8_t> b = ReadSectors(f, 0, 1);
    const uint32_t hidden = b[0x1C] | b[0x1D] << 8 | b[0x1E] << 16 | uint32_t{b[0x1F]} << 24;
    uint64_t total = 0;
    for (int i = 7; i >= 0; --i) total = total << 8 | b[0x28 + i];
    if (hidden != v.start && hidden != kS) bad += "ntfs: hidden sectors " + N(hidden) + "\n";
    if (total >= v.size) bad += "ntfs: " + N(total) + " sectors past the partition\n";
  } else {
    const RunResult r = Run({"blkid", "-p", "-o", "value", "-s", "TYPE", f});
    if (r.out != "swap\n") bad += "blkid: not swap: " + r.out + r.err;
    const std::vector<uint8_t> h = ReadSectors(f, 2, 1);
    const uint32_t lastPage = h[4] | h[5] << 8 | h[6] << 16 | uint32_t{h[7]} << 24;
    if ((uint64_t{lastPage} + 1) * 4096 > v.size * 512) bad += "swap: last page " + N(lastPage) + " past the end\n";
    std::string uuid;
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) uuid += {hex[h[12 + i] >> 4], hex[h[12 + i] & 15]};
    if (!v.swapUuid.empty() && uuid != v.swapUuid) bad += "swap: uuid changed\n";
  }
  int n = 0;
  for (const auto& [name, data] : v.files) {
    const std::string host = tmp / ("out" + N(n++));
    std::filesystem::remove(host);
    if (IsFat(v.kind)) Run({"mcopy", "-n", "-i", f, "::/" + name, host});
    else if (v.kind == Kind::Ntfs) {
      const RunResult r = Run({"ntfscat", f, name});
      if (r.status == 0) WriteFile(host, r.out);
    } else Run({"debugfs", "-R", "dump " + name + " " + host, f});
    if (!std::filesystem::exists(host) || ReadFile(host) != data) bad += "file " + name + " lost or changed\n";
  }
  return bad;
}

int ConvertToHpfs(partition_info_tag* p) {
  convert_info_tag info;
  info.targetFsType = FS_HPFS;
  return enConvert(p, &info);
}

bool IsPart(const partition_info_tag* p) {
  return p->ucFsType != FS_FREE && p->ucFsType != FS_EPBR && p->ucFsType != FS_BAD_MBR;
}

template <class Pred>
std::vector<partition_info_tag*> Pick(disk_info_tag* d, Pred pred) {
  std::vector<partition_info_tag*> v;
  for (partition_info_tag* p : Records(d))
    if (pred(p)) v.push_back(p);
  return v;
}

// ---- one case -----------------------------------------------------------------

struct Stats {
  size_t cases = 0, rejected = 0, refused = 0, ops = 0, made = 0;
  std::map<std::string, size_t> byKind;
};

class VolumeRun {
 public:
  VolumeRun(Gen& g, uint64_t seed, uint64_t index, Stats& stats) : g_(g), seed_(seed), index_(index), stats_(stats) {}

  // Lays the disk out and makes its volumes; false when sfdisk or the
  // engine's checks turn the layout down.
  bool Setup(const Layout& l) {
    layout_ = l;
    m_ = std::make_unique<EngineMachine>(l.cyls);
    img_ = m_->Img(1);
    const RunResult r = Run({"sfdisk", "-q", "--no-reread", img_}, "label: dos\nunit: sectors\n" + l.script);
    // sfdisk may also leave out a logical drive it cannot place (with its
    // boot record written inside the drive before): only layouts written as
    // planned are used.
    std::set<uint64_t> planned, written;
    for (const PartPlan& p : l.parts) planned.insert(p.start);
    if (r.status == 0)
      for (const Tp& p : DataParts(SfdiskJson(img_))) written.insert(p.start);
    if (r.status != 0 || !VerifyFindings(img_).empty() || planned != written ||
        RecordInsideDrive(img_, SfdiskJson(img_))) {
      ++stats_.rejected;
      return false;
    }
    vols_ = MakeVolumes(g_, tmp_, img_, l.parts);
    history_ = "sfdisk dump:\n" + Run({"sfdisk", "-d", img_}).out + "volumes:";
    for (const Vol& v : vols_) {
      history_ += " " + N(v.start) + "=" + KindName(v.kind);
      ++stats_.byKind[std::string("volume ") + KindName(v.kind)];
    }
    history_ += "\noperations:\n";
    if (Restart() != 0) return false;
    if (IsBad(m_->Disk(1))) {
      ++stats_.refused;
      return false;
    }
    EXPECT_EQ(EngineView(m_->Disk(1)), SfdiskJson(img_)) << Trace();
    return !testing::Test::HasFailure();
  }

  int Ops() const { return ops_; }

  // The end of the engine's log, for a failure's message.
  std::string LogTail() const {
    const std::string log = m_->Log();
    return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
  }

  std::string Trace() const {
    return "seed " + N(seed_) + " case " + N(index_) + " (VT_VOLUME_SEED=" + N(seed_) + ")\n" + history_;
  }

  // One random operation and its judgement; false once something failed.
  bool Step() {
    TestBridge bridge;
    disk_info_tag* d = m_->Disk(1);
    const Before before = Snap(img_, false);
    std::map<uint64_t, std::string> digests;
    for (const Tp& p : DataParts(before.parts)) digests[p.start] = RangeDigest(img_, p.start, p.size);

    std::set<uint64_t> targets;  // starts of partitions the operation may change
    std::string what;
    int ret = -1;
    // After the operation: where the target volume is now (and a copy's new one).
    partition_info_tag* target = nullptr;
    Vol* tv = nullptr;
    bool formatted = false, copied = false, deleted = false, converted = false;
    const int kind = static_cast<int>(g_.Below(10));
    auto volAt = [&](uint64_t start) -> Vol* {
      for (Vol& v : vols_)
        if (v.start == start) return &v;
      return nullptr;
    };
    // A logical drive's move, size or copy may carry the extended partition's
    // bounds along with it.
    auto aim = [&](const partition_info_tag* p) {
      targets.insert(p->ulStart);
      if (p->ulFlags & PI_LOGICAL)
        for (partition_info_tag* q : Records(d))
          if (q->ucFsType == FS_EXTENDED) targets.insert(q->ulStart);
    };
    auto pickPart = [&](uint32_t bit) -> partition_info_tag* {
      auto ps = Pick(d, [&](partition_info_tag* p) { return IsPart(p) && (p->ulFlags & bit); });
      return ps.empty() ? nullptr : ps[g_.Below(ps.size())];
    };
    if (kind == 0) {  // move
      partition_info_tag* p = pickPart(PI_CAN_MOVE);
      if (!p) return true;
      move_info_tag mi;
      enGetMoveInfo(p, &mi);
      if (mi.ulDown == 0 && mi.ulUp == 0) return true;
      const uint64_t lo = p->ulStart - mi.ulDown, hi = uint64_t{p->ulStart} + mi.ulUp;
      uint64_t to = lo + g_.Below(hi - lo + 1);
      if (!g_.Coin(4)) {  // mostly a cylinder boundary (or a track into one) inside the room
        const uint64_t c = to / kC * kC + (to % kC >= kS && g_.Coin(2) ? kS : 0);
        if (c >= lo && c <= hi) to = c;
      }
      if (to == p->ulStart) return true;
      target = p;
      aim(p);
      what = "move " + N(p->ulStart) + " (room -" + N(mi.ulDown) + " +" + N(mi.ulUp) + ") to " + N(to);
      tv = volAt(p->ulStart);
      ret = enMove(p, static_cast<uint32_t>(to), 0);
    } else if (kind == 1 || kind == 2) {  // resize, either edge anchored
      partition_info_tag* p = pickPart(PI_CAN_RESIZE);
      if (!p || p->ucFsType == FS_EXTENDED) return true;
      PARTITION_LIMITS* limits = nullptr;
      const int lr = enGetResizeLimits(p, &limits, 0);
      std::unique_ptr<PARTITION_LIMITS> own(limits);
      if (lr != 0 || !limits) return true;
      const bool right = g_.Coin(3);
      if (right) limits->AnchorRightEdge();
      const uint32_t lo = limits->GetMinSize(), hi = limits->GetMaxSize();
      if (hi < lo) return true;
      limits->SetSize(static_cast<uint32_t>(lo + g_.Below(uint64_t{hi} - lo + 1)));
      if (!limits->HaveParmsChanged() && limits->GetPlannedStart() == p->ulStart) return true;
      target = p;
      aim(p);
      what = "resize " + N(p->ulStart) + "+" + N(p->ulSize) + (right ? " (end anchored)" : "") + " within " + N(lo) +
             ".." + N(hi) + " to " + N(limits->GetPlannedStart()) + "+" + N(limits->GetSize());
      tv = volAt(p->ulStart);
      const uint32_t start = limits->GetPlannedStart(), size = limits->GetSize();
      if (start == p->ulStart) {
        ret = enResize(p, limits, 0);
      } else if (start < p->ulStart) {
        // As the batch does it: a growth toward the start moves first, a
        // shrink from the start resizes first (the resize keeps the start).
        ret = enMove(p, start, 0);
        limits->InitLimitsForBatch(p->ulStart, size);
        if (ret == 0) ret = enResize(p, limits, 0);
      } else {
        limits->InitLimitsForBatch(p->ulStart, size);
        ret = enResize(p, limits, 0);
        if (ret == 0) ret = enMove(p, start, 0);
      }
      if (ret == 0) {
        // The move keeps the start's place within its cylinder: a planned
        // start elsewhere ends up less than a cylinder away.
        EXPECT_LT(p->ulStart > start ? p->ulStart - start : start - p->ulStart, kC) << what;
        EXPECT_EQ(p->ulSize, size) << what;
      }
    } else if (kind == 3) {  // copy into free space
      partition_info_tag* s = pickPart(PI_CAN_COPY);
      if (!s || s->ucFsType == FS_EXTENDED) return true;
      auto fs = Pick(d, [&](partition_info_tag* f) {
        return f->ucFsType == FS_FREE && (f->ulFlags & PI_CAN_CREATE) && f->ulSize > s->ulSize + kS;
      });
      if (fs.empty()) return true;
      partition_info_tag* f = fs[g_.Below(fs.size())];
      aim(f);
      const uint64_t room = f->ulSize - s->ulSize - kS;
      const uint32_t offset = g_.Coin(2) ? 0 : static_cast<uint32_t>(g_.Below(room / kC + 1) * kC);
      what = "copy " + N(s->ulStart) + "+" + N(s->ulSize) + " into free " + N(f->ulStart) + "+" + N(f->ulSize) +
             " at offset " + N(offset);
      tv = volAt(s->ulStart);
      copied = true;
      ret = enCopyPartition(s, f, offset, 0, '*');
    } else if (kind == 4) {  // format
      partition_info_tag* p = pickPart(PI_CAN_FORMAT);
      if (!p) return true;
      uint8_t fs = p->ucFsType;
      if (fs != FS_FAT && fs != FS_FAT32 && fs != FS_EXT2 && fs != FS_LINUX_SWAP && fs != FS_NTFS) fs = g_.Coin(2) ? FS_FAT : FS_EXT2;
      target = p;
      targets.insert(p->ulStart);
      what = "format " + N(p->ulStart) + "+" + N(p->ulSize) + " as fs " + N(fs);
      tv = volAt(p->ulStart);
      formatted = true;
      ret = enFormat(p, fs, g_.Coin(2) ? "NEWVOL" : "", 0);
    } else if (kind == 5) {  // label
      partition_info_tag* p = pickPart(PI_CAN_SET_LABEL);
      if (!p) return true;
      target = p;
      targets.insert(p->ulStart);
      const std::string label = g_.Coin(4) ? "" : "LBL" + N(g_.Below(100000));
      what = "label " + N(p->ulStart) + " '" + label + "'";
      tv = volAt(p->ulStart);
      ret = enLabel(p, label.c_str());
    } else if (kind == 6 || kind == 9) {
      // A check or a bad-sector retest: a volume the real checker passes
      // passes ours, and nothing of it changes.
      const bool check = kind == 6;
      partition_info_tag* p = pickPart(check ? PI_CAN_CHECK : PI_CAN_RETEST_BAD_SECTS);
      if (!p) return true;
      target = p;
      targets.insert(p->ulStart);
      what = (check ? "check " : "retest ") + N(p->ulStart);
      tv = volAt(p->ulStart);
      ret = check ? enCheck(p, 0) : enRetestBadSectors(p);
      if (tv && tv->kind != Kind::Raw) {
        EXPECT_EQ(ret, 0) << "the engine's " << (check ? "check" : "retest") << " fails a volume the tools pass";
      }
    } else if (kind == 8) {  // FAT12/16 converted to HPFS in place
      // No legal-operation bit tells it: every FAT12/16 volume is offered.
      auto ps = Pick(d, [](partition_info_tag* p) { return IsPart(p) && p->ucFsType == FS_FAT; });
      if (ps.empty()) return true;
      partition_info_tag* p = ps[g_.Below(ps.size())];
      target = p;
      targets.insert(p->ulStart);
      what = "convert " + N(p->ulStart) + "+" + N(p->ulSize) + " to hpfs";
      tv = volAt(p->ulStart);
      ret = ConvertToHpfs(p);
      converted = ret == 0;
    } else {  // a table edit: create in free space or delete
      if (g_.Coin(2)) {
        auto fs = Pick(d, [](partition_info_tag* p) { return p->ucFsType == FS_FREE && (p->ulFlags & PI_CAN_CREATE); });
        if (fs.empty()) return true;
        partition_info_tag* f = fs[g_.Below(fs.size())];
        const uint64_t cylsIn = f->ulSize / kC;
        if (cylsIn == 0) return true;
        const uint64_t off = g_.Below(cylsIn) * kC;
        const uint64_t size = std::min<uint64_t>((1 + g_.Below(cylsIn)) * kC, f->ulSize - off);
        what = "create " + N(size) + " at " + N(f->ulStart + off);
        ret = enCreate(f, FS_UNFORMATTED, nullptr, static_cast<uint32_t>(size),
                       static_cast<uint32_t>(f->ulStart + off), 0, '*');
      } else {
        partition_info_tag* p = pickPart(PI_CAN_DELETE);
        if (!p) return true;
        targets.insert(p->ulStart);
        if (p->ucFsType == FS_EXTENDED)
          for (partition_info_tag* q : Records(d))
            if (q->ulFlags & PI_LOGICAL) targets.insert(q->ulStart);
        what = "delete " + N(p->ulStart);
        deleted = true;
        ret = enDelete(p);
      }
    }
    ++stats_.ops;
    ++ops_;
    stats_.made += ret == 0;
    ++stats_.byKind[what.substr(0, what.find(' ')) + (ret == 0 ? " made" : " refused " + std::to_string(ret))];
    history_ += "  " + what + " -> " + std::to_string(ret) + "\n";
    SCOPED_TRACE(Trace());

    // Where the target is now, as the engine's record says.
    uint64_t newStart = 0, newSize = 0;
    if (target) {
      newStart = target->ulStart;
      newSize = target->ulSize;
    }
    ksResetLegalOps(m_->Disk(1));
    JudgeTable(what, img_, before, m_->Disk(1), targets, true);
    const std::vector<Tp> after = SfdiskJson(img_);
    // Untouched partitions keep every byte.
    for (const Tp& p : DataParts(before.parts)) {
      if (targets.count(p.start)) continue;
      EXPECT_EQ(RangeDigest(img_, p.start, p.size), digests[p.start])
          << what << ": the bytes of " << p << " changed\n" << LogTail();
    }

    // The model follows the operation.
    if (deleted && ret == 0) {
      vols_.erase(std::remove_if(vols_.begin(), vols_.end(), [&](const Vol& v) { return targets.count(v.start) != 0; }),
                  vols_.end());
    }
    if (copied && ret == 0 && tv) {
      // The new partition: the one sfdisk lists that was not there before.
      std::set<uint64_t> old;
      for (const Tp& p : before.parts) old.insert(p.start);
      int found = 0;
      const Vol source = *tv;
      tv = nullptr;  // the pushes below may move the model's volumes
      for (const Tp& p : DataParts(after)) {
        if (old.count(p.start)) continue;
        Vol c = source;
        c.start = p.start;
        c.size = p.size;
        if (c.kind == Kind::Raw) c.files.clear();
        vols_.push_back(c);
        targets.insert(p.start);
        ++found;
      }
      EXPECT_EQ(found, 1) << what << ": the copy made " << found << " partitions";
    }
    // Also after a failure: the volume is judged where the record says it is.
    if (tv && target) {
      tv->start = newStart;
      tv->size = newSize;
    }
    if (tv && formatted && ret == 0) {
      tv->files.clear();
      tv->swapUuid.clear();
      const uint8_t fs = target->ucFsType;
      tv->kind = fs == FS_EXT2 ? Kind::Ext2 : fs == FS_LINUX_SWAP ? Kind::Swap : (fs == FS_FAT || fs == FS_FAT32) ? Kind::Fat16 : fs == FS_NTFS ? Kind::Ntfs : Kind::Raw;
    }
    if (tv && converted) {
      EXPECT_EQ(target->ucFsType, FS_HPFS) << what;
      tv->kind = Kind::Hpfs;
    }
    // A raw partition that moved or changed size carries no judged content.
    if (tv && tv->kind == Kind::Raw) tv->files.clear();
    // Every volume the operation may have changed passes its checker with its files.
    for (const Vol& v : vols_) {
      if (!targets.count(v.start) && !(tv == &v)) continue;
      const std::string bad = JudgeVolume(tmp_, img_, v);
      EXPECT_EQ(bad, "") << what << ": volume " << KindName(v.kind) << " at " << v.start << "\n" << LogTail();
    }
    if (testing::Test::HasFailure()) return false;
    // Now and then the engine starts afresh and must read what sfdisk reads.
    if (g_.Coin(3)) {
      const bool wasGood = !IsBad(m_->Disk(1));
      if (Restart() != 0) return false;
      EXPECT_EQ(IsBad(m_->Disk(1)), !wasGood) << "the checks turn down what the engine wrote\n" << LogTail();
      if (!IsBad(m_->Disk(1))) {
        EXPECT_EQ(EngineView(m_->Disk(1)), SfdiskJson(img_)) << "the engine's re-read";
      }
    }
    return !testing::Test::HasFailure();
  }

  void Finish() {
    // A partition held by a failed operation would turn the stop into a restart.
    if (disk_info_tag* d = m_->Disk(1))
      for (partition_info_tag* p : Records(d)) p->ulFlags &= ~PI_QUARANTINED;
    m_->Stop();
  }

 private:
  int Restart() {
    if (m_->Started())
      if (disk_info_tag* d = m_->Disk(1))
        for (partition_info_tag* p : Records(d)) p->ulFlags &= ~PI_QUARANTINED;
    const int rc = m_->Start({"/MUP"});
    EXPECT_EQ(rc, 0) << m_->Log();
    return rc;
  }

  Gen& g_;
  uint64_t seed_, index_;
  Stats& stats_;
  TempDir tmp_;
  Layout layout_;
  std::unique_ptr<EngineMachine> m_;
  std::string img_;
  std::vector<Vol> vols_;
  std::string history_;
  int ops_ = 0;
};

bool HaveTools() {
  for (const char* t : {"sfdisk", "mkfs.fat", "fsck.fat", "mcopy", "mmd", "mke2fs", "e2fsck", "debugfs", "mkswap",
                        "blkid", "dd", "ntfscp", "ntfscat", "ntfsfix"})
    if (!HaveTool(t)) return false;
  return true;
}

class VolumeRandom : public testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "the volume tools are not installed";
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    ResetEngineState();
  }
  void TearDown() override { ResetEngineState(); }
};

// One seed's layouts and operations; false once something failed.
bool RunSeed(uint64_t seed, uint64_t cases, int opsPerCase) {
  Gen g(seed);
  Stats stats;
  for (uint64_t c = 0; c < cases; ++c) {
    const Layout l = g.Make();
    VolumeRun run(g, seed, c, stats);
    if (!run.Setup(l)) {
      if (testing::Test::HasFailure()) return false;
      continue;
    }
    ++stats.cases;
    // A draw that finds nothing to do costs nothing: draw again, boundedly.
    for (int tries = 0; run.Ops() < opsPerCase && tries < 8 * opsPerCase; ++tries)
      if (!run.Step()) {
        std::printf("%s", run.Trace().c_str());
        return false;
      }
    run.Finish();
  }
  std::printf("seed %llu: %zu layouts (%zu not written by sfdisk, %zu turned down), %zu operations, %zu made\n",
              static_cast<unsigned long long>(seed), stats.cases, stats.rejected, stats.refused, stats.ops, stats.made);
  for (const auto& [k, n] : stats.byKind) std::printf("  %s: %zu\n", k.c_str(), n);
  EXPECT_GT(stats.cases, 0u);
  return !testing::Test::HasFailure();
}

TEST_F(VolumeRandom, DataSurvivesEveryOperation) {
  const int opsPerCase = static_cast<int>(EnvNumber("VT_VOLUME_OPS", 6));
  if (getenv("VT_VOLUME_SEED")) {
    RunSeed(EnvNumber("VT_VOLUME_SEED", 0), EnvNumber("VT_VOLUME_CASES", 6), opsPerCase);
    return;
  }
  // In CI: the first seed's layouts, then a few of one that draws NTFS
  // volumes and a conversion to HPFS (rarer draws).
  if (RunSeed(20261217, EnvNumber("VT_VOLUME_CASES", 6), opsPerCase)) RunSeed(8, 3, opsPerCase);
}

// ---- findings of the randomized run, each reduced to a fixed case ----------

struct FormatCase {
  const char* name;
  std::string script;  // sfdisk input for disk 1
  uint32_t start;      // the partition formatted
  uint8_t fs;
  int result;
};

// Formatting as FAT an entry that does not start on a head or end on a
// cylinder made its type byte one whose geometry faults are errors: the next
// start of the engine turned the whole disk down (seeds 1, 2 and 3).  Such a
// format is refused before anything is written; ext2 and swap type bytes
// keep such faults notes and format anywhere.
TEST_F(VolumeRandom, FormatKeepsTheTableReadable) {
  const std::vector<FormatCase> cases = {
      {"fat on an odd logical drive", "8192,36144,5\n18432,12386,83\n", 18432, FS_FAT, KSERR_PT_BEGIN_SECTOR},
      {"fat on an odd primary", "2048,40960,83\n", 2048, FS_FAT, KSERR_PT_BEGIN_SECTOR},
      {"fat starting on a track inside a cylinder", "189," + N(3 * kC - 189) + ",83\n", 189, FS_FAT,
       KSERR_PT_BEGIN_HEAD},
      {"fat ending inside a cylinder", "63,40000,83\n", 63, FS_FAT, KSERR_PT_END_CYLINDER},
      {"ntfs ending inside a cylinder", N(kC) + "," + N(5 * kC - 1000) + ",83\n", kC, FS_NTFS,
       KSERR_PT_END_CYLINDER},
      {"fat on a logical drive away from its boot record", "63,192717,5\n80325,64260,83\n", 80325, FS_FAT,
       KSERR_PT_LOGICAL_VS_EPBR},
      {"fat on cylinders", "63," + N(3 * kC - 63) + ",83\n", 63, FS_FAT, 0},
      {"fat on a logical drive on cylinders", N(kC) + "," + N(4 * kC) + ",5\n" + N(kC + kS) + "," + N(3 * kC - kS) +
           ",83\n", kC + kS, FS_FAT, 0},
      {"ext2 on an odd logical drive", "8192,36144,5\n18432,12386,83\n", 18432, FS_EXT2, 0},
      {"swap on an odd primary", "2048,40960,83\n", 2048, FS_LINUX_SWAP, 0},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine m(12, c.script);
    const std::string img = m.Img(1);
    // Where table faults are only logged, the format goes ahead.
    if (c.result != 0) {
      ASSERT_EQ(m.Start({"/MUP", "/IPE"}), 0) << m.Log();
      partition_info_tag* p = PartAt(m.Disk(1), c.start);
      ASSERT_NE(p, nullptr);
      TestBridge bridge;
      EXPECT_EQ(enFormat(p, c.fs, "NEW", 0), 0) << m.Log();
      m.Stop();
      Sfdisk(img, "label: dos\nunit: sectors\n" + c.script);
    }
    ASSERT_EQ(m.Start({"/MUP"}), 0) << m.Log();
    ASSERT_FALSE(IsBad(m.Disk(1)));
    partition_info_tag* p = PartAt(m.Disk(1), c.start);
    ASSERT_NE(p, nullptr);
    const uint32_t size = p->ulSize;
    const std::string before = RangeDigest(img, 0, uint64_t{12} * kC);
    {
      TestBridge bridge;
      EXPECT_EQ(enFormat(p, c.fs, "NEW", 0), c.result) << m.Log();
    }
    if (c.result != 0) {
      EXPECT_EQ(RangeDigest(img, 0, uint64_t{12} * kC), before) << "a refused format wrote";
    }
    ASSERT_EQ(m.Start({"/MUP"}), 0) << m.Log();
    EXPECT_FALSE(IsBad(m.Disk(1))) << m.Log();
    if (c.result == 0) {
      Vol v;
      v.start = c.start;
      v.size = size;
      v.kind = c.fs == FS_EXT2 ? Kind::Ext2 : c.fs == FS_LINUX_SWAP ? Kind::Swap : Kind::Fat16;
      TempDir tmp;
      EXPECT_EQ(JudgeVolume(tmp, img, v), "");
    }
    m.Stop();
  }
}

struct MoveCase {
  const char* name;
  uint32_t cyls;
  std::string script;  // sfdisk input for disk 1
  std::vector<PartPlan> vols;
  uint32_t from, to;   // the partition moved, and where to
};

// A disk laid out by sfdisk with volumes made by the tools on it.
struct ToolDisk {
  ToolDisk(uint32_t cyls, const std::string& script, const std::vector<PartPlan>& plans)
      : m(cyls, script), img(m.Img(1)) {
    Gen g(7);
    vols = MakeVolumes(g, tmp, img, plans);
  }
  // The engine started on it; the disk is not turned down.
  void Start() {
    ASSERT_EQ(m.Start({"/MUP"}), 0) << m.Log();
    ASSERT_FALSE(IsBad(m.Disk(1)));
  }
  // Started, with the record of the partition at `start`.
  void StartAt(uint32_t start, partition_info_tag** p) {
    ASSERT_NO_FATAL_FAILURE(Start());
    *p = PartAt(m.Disk(1), start);
    ASSERT_NE(*p, nullptr);
  }
  EngineMachine m;
  std::string img;
  TempDir tmp;
  std::vector<Vol> vols;
};

// One move on volumes made by the tools, judged as the randomized run judges.
void RunMoveCase(const MoveCase& c) {
  SCOPED_TRACE(c.name);
  ToolDisk t(c.cyls, c.script, c.vols);
  ASSERT_NO_FATAL_FAILURE(t.Start());
  auto& [m, img, tmp, vols] = t;
  partition_info_tag* p = PartAt(m.Disk(1), c.from);
  ASSERT_NE(p, nullptr);
  int ret;
  {
    TestBridge bridge;
    ret = enMove(p, c.to, 0);
  }
  EXPECT_EQ(ret, 0) << m.Log();
  EXPECT_EQ(EngineView(m.Disk(1)), SfdiskJson(img)) << "move result " << ret;
  EXPECT_EQ(VerifyFindings(img), std::set<std::string>{});
  for (Vol& v : vols) {
    if (v.start == c.from) v.start = p->ulStart;
    EXPECT_EQ(JudgeVolume(tmp, img, v), "") << "move result " << ret;
  }
  ASSERT_EQ(m.Start({"/MUP"}), 0) << m.Log();
  EXPECT_FALSE(IsBad(m.Disk(1)));
  EXPECT_EQ(EngineView(m.Disk(1)), SfdiskJson(img));
  m.Stop();
}

TEST_F(VolumeRandom, MovesKeepTableAndData) {
  const std::vector<MoveCase> cases = {
      {"logical drive one track behind its record, moved down", 15,
       N(kC) + "," + N(13 * kC) + ",5\n" + N(kC + kS) + "," + N(2 * kC - kS) + ",6\n" + N(5 * kC + kS) + "," +
           N(4 * kC - kS) + ",83\n",
       {{kC + kS, 2 * kC - kS, Kind::Fat16, true}, {5 * kC + kS, 4 * kC - kS, Kind::Ext2, true}}, 5 * kC + kS,
       3 * kC + kS},
      {"fat primary moved up", 15, "63," + N(3 * kC - 63) + ",6\n", {{63, 3 * kC - 63, Kind::Fat16, false}}, 63,
       5 * kC},
  };
  for (const MoveCase& c : cases) RunMoveCase(c);
}

struct CopyCase {
  const char* name;
  uint32_t cyls;
  std::string script;
  std::vector<PartPlan> vols;
  uint32_t from;     // the partition copied
  uint32_t into;     // a sector of the free space copied into
  uint32_t offset;
};

// A copy leaves its source as it was, made or refused, and a made copy
// passes the tools with the source's files.
void RunCopyCase(const CopyCase& c) {
  SCOPED_TRACE(c.name);
  ToolDisk t(c.cyls, c.script, c.vols);
  ASSERT_NO_FATAL_FAILURE(t.Start());
  auto& [m, img, tmp, vols] = t;
  partition_info_tag* s = PartAt(m.Disk(1), c.from);
  partition_info_tag* f = FreeAt(m.Disk(1), c.into);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(f, nullptr);
  const std::string source = RangeDigest(img, s->ulStart, s->ulSize);
  const std::set<uint64_t> old = [&] {
    std::set<uint64_t> v;
    for (const Tp& p : SfdiskJson(img)) v.insert(p.start);
    return v;
  }();
  int ret;
  {
    TestBridge bridge;
    ret = enCopyPartition(s, f, c.offset, 0, '*');
  }
  EXPECT_EQ(RangeDigest(img, c.from, s->ulSize), source) << "copy result " << ret << "\n" << m.Log();
  EXPECT_EQ(EngineView(m.Disk(1)), SfdiskJson(img)) << "copy result " << ret;
  if (ret == 0) {
    for (const Tp& p : DataParts(SfdiskJson(img))) {
      if (old.count(p.start)) continue;
      Vol v = vols.front();
      v.start = p.start;
      v.size = p.size;
      EXPECT_EQ(JudgeVolume(tmp, img, v), "");
    }
  }
  ASSERT_EQ(m.Start({"/MUP"}), 0) << m.Log();
  EXPECT_FALSE(IsBad(m.Disk(1)));
  m.Stop();
}

TEST_F(VolumeRandom, CopiesKeepTheirSource) {
  const std::vector<CopyCase> cases = {
      // A swap area of mkswap's kind (unknown to the engine, moved raw)
      // copied into logical free space on a cylinder: the copy needs a track
      // more, its resize is not available, and the copy is taken back.
      {"swap logical drive into logical free space", 14, "2939,215759,5\n15142,79716,82\n",
       {{15142, 79716, Kind::Swap, true}}, 15142, 96390, 32130},
  };
  for (const CopyCase& c : cases) RunCopyCase(c);
}

// Seed 23: a logical drive whose boot record heads the chain (at the
// extended start, sfdisk's layout) moved down but not to the extended start.
// The move answered 0 while the table on disk kept the drive's old entry,
// in-progress type 0x3C and old start, and nothing linked to its new record:
// the chain must begin at the extended start again with an empty record.
TEST_F(VolumeRandom, LogicalDriveHeadingTheChainMovesDown) {
  RunMoveCase({"logical drive moved down, boot record at the extended start", 15, "18432,222543,5\n81920,105658,83\n",
               {{81920, 105658, Kind::Ext2, true}}, 81920, 64260});
}

}  // namespace

namespace {

// A table edit by the entry points, then a fresh start: the checks must read
// what the engine wrote.
struct EditCase {
  const char* name;
  uint32_t cyls;
  std::string script;   // sfdisk input for disk 1
  uint32_t freeAt;      // a sector of the free space created into
  uint32_t start, size; // what enCreate is asked
  int result;
};

TEST_F(VolumeRandom, CreateKeepsTheTableReadable) {
  const std::vector<EditCase> cases = {
      {"logical drive in an extended partition off the cylinders", 11,
       "30415,43933,83\n80320,42519,5\n63,18911,83,*\n133498,32910,83\n", 80388, 80388, 16065, KSERR_NO_ROOM},
      {"two cylinders there", 11, "30415,43933,83\n80320,42519,5\n63,18911,83,*\n133498,32910,83\n", 80388, 80388,
       2 * kC, 0},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    EngineMachine m(c.cyls, c.script);
    const std::string img = m.Img(1);
    ASSERT_EQ(m.Start({"/MUP"}), 0) << m.Log();
    ASSERT_FALSE(IsBad(m.Disk(1)));
    partition_info_tag* f = FreeAt(m.Disk(1), c.freeAt);
    ASSERT_NE(f, nullptr);
    int ret;
    {
      TestBridge bridge;
      ret = enCreate(f, FS_UNFORMATTED, nullptr, c.size, c.start, 0, '*');
    }
    EXPECT_EQ(ret, c.result) << m.Log();
    EXPECT_EQ(EngineView(m.Disk(1)), SfdiskJson(img)) << "create result " << ret;
    // A made drive lies a track into a cylinder, not at the record off them.
    if (ret == 0) {
      EXPECT_NE(PartAt(m.Disk(1), (c.start / kC + 1) * kC + kS), nullptr) << "the drive is not a cylinder on";
    }
    EXPECT_EQ(VerifyFindings(img), std::set<std::string>{});
    ASSERT_EQ(m.Start({"/MUP"}), 0) << m.Log();
    EXPECT_FALSE(IsBad(m.Disk(1))) << "create result " << ret << "\n" << m.Log();
    m.Stop();
  }
}

}  // namespace

namespace {

// Seeds 1 and 7: FAT converted to HPFS, then copied (or moved) elsewhere.
// The copy's boot sector kept the source's hidden sectors: HPFS did not set
// them for its new place.
TEST_F(VolumeRandom, ConvertedVolumeCopiedKeepsItsPlace) {
  ToolDisk t(13, "144585,32130,6\n", {{144585, 32130, Kind::Fat16, false}});
  partition_info_tag* s = nullptr;
  ASSERT_NO_FATAL_FAILURE(t.StartAt(144585, &s));
  auto& [m, img, tmp, vols] = t;
  TestBridge bridge;
  ASSERT_EQ(ConvertToHpfs(s), 0) << m.Log();
  vols[0].kind = Kind::Hpfs;
  EXPECT_EQ(JudgeVolume(tmp, img, vols[0]), "");
  partition_info_tag* f = FreeAt(m.Disk(1), 63);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(enCopyPartition(s, f, 0, 0, '*'), 0) << m.Log();
  partition_info_tag* c = PartAt(m.Disk(1), 63);
  ASSERT_NE(c, nullptr);
  Vol copy = vols[0];
  copy.start = 63;
  copy.size = c->ulSize;
  EXPECT_EQ(JudgeVolume(tmp, img, copy), "");
  EXPECT_EQ(hpfstest::DecodeHpfs(img, 63 * 512, c->ulSize).hiddenSects, 63u);
  // Moved on: the count follows again.
  ASSERT_EQ(enMove(c, 3 * kC, 0), 0) << m.Log();
  copy.start = c->ulStart;
  EXPECT_EQ(JudgeVolume(tmp, img, copy), "");
  EXPECT_EQ(hpfstest::DecodeHpfs(img, uint64_t{c->ulStart} * 512, c->ulSize).hiddenSects, c->ulStart);
  EXPECT_EQ(JudgeVolume(tmp, img, vols[0]), "");
  for (partition_info_tag* p : Records(m.Disk(1))) p->ulFlags &= ~PI_QUARANTINED;
  m.Stop();
}

}  // namespace

namespace {

// Seed 101: FAT converted to HPFS, formatted as ext2, the engine started
// afresh, then shrunk.  The ext2 format left the type byte 07: the next start
// took the volume for an unknown one and the shrink cut the table only, the
// file system running on past its partition.  Formats set their type byte.
TEST_F(VolumeRandom, FormattedOverHpfsThenShrunk) {
  for (const bool convert : {false, true}) {
    SCOPED_TRACE(convert ? "converted first" : "fat");
    ToolDisk t(13, "32193,96327,6\n", {{32193, 96327, Kind::Fat16, false}});
    partition_info_tag* p = nullptr;
    ASSERT_NO_FATAL_FAILURE(t.StartAt(32193, &p));
    auto& [m, img, tmp, vols] = t;
    TestBridge bridge;
    if (convert) {
      ASSERT_EQ(ConvertToHpfs(p), 0) << m.Log();
    }
    ASSERT_EQ(enFormat(p, FS_EXT2, "", 0), 0) << m.Log();
    EXPECT_EQ(p->ucFsType, FS_EXT2);
    EXPECT_EQ(SfdiskJson(img).front().type, 0x83);
    for (partition_info_tag* q : Records(m.Disk(1))) q->ulFlags &= ~PI_QUARANTINED;
    ASSERT_EQ(m.Start({"/MUP"}), 0) << m.Log();
    p = PartAt(m.Disk(1), 32193);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ucFsType, FS_EXT2);
    PARTITION_LIMITS* limits = nullptr;
    ASSERT_EQ(enGetResizeLimits(p, &limits, 0), 0);
    std::unique_ptr<PARTITION_LIMITS> own(limits);
    limits->SetSize(32067);
    const int ret = enResize(p, limits, 0);
    Vol v{32193, p->ulSize, Kind::Ext2, {}, ""};
    EXPECT_EQ(JudgeVolume(tmp, img, v), "") << "resize result " << ret << " to " << p->ulSize;
    for (partition_info_tag* q : Records(m.Disk(1))) q->ulFlags &= ~PI_QUARANTINED;
    m.Stop();
  }
}

}  // namespace

namespace {

// A FAT16 volume copied to a place where the copy is cut back to the cylinder
// below keeps its cluster size: cut under 4085 clusters it is a FAT12, and its
// type byte names that kind (the planning model types the copy the same way).
TEST_F(VolumeRandom, CopyCutBelowFat16ClustersIsFat12) {
  struct Case {
    const char* name;
    std::string script;
    uint32_t from, volSize, to, size;
    uint8_t type;
  };
  // mkfs.fat gives these FAT16 volumes 2 KB clusters: 16065 sectors then hold
  // some 4000 clusters, 48195 some 12000.
  const Case cases[] = {
      {"cut to one cylinder", "63,32067,6\n", 63, 32067, 2 * kC, kC, 0x01},
      {"cut to three cylinders", "63,64197,6\n", 63, 64197, 4 * kC, 3 * kC, 0x04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolDisk t(13, c.script, {{c.from, c.volSize, Kind::Fat16, false}});
    auto& [m, img, tmp, vols] = t;
    partition_info_tag* s = nullptr;
    ASSERT_NO_FATAL_FAILURE(t.StartAt(c.from, &s));
    partition_info_tag* f = FreeAt(m.Disk(1), c.to);
    ASSERT_NE(f, nullptr);
    TestBridge bridge;
    ASSERT_EQ(f->ulStart, c.to);
    ASSERT_EQ(enCopyPartition(s, f, 0, 0, '*'), 0) << m.Log();
    partition_info_tag* cp = PartAt(m.Disk(1), c.to);
    ASSERT_NE(cp, nullptr);
    EXPECT_EQ(cp->ulSize, c.size);
    const auto parts = SfdiskJson(img);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].start, c.to);
    EXPECT_EQ(parts[1].size, c.size);
    EXPECT_EQ(parts[1].type, c.type);
    Vol copy = vols[0];
    copy.start = c.to;
    copy.size = c.size;
    EXPECT_EQ(JudgeVolume(tmp, img, copy), "");
    // fsck.fat names the kind it found.
    const RunResult v = vt::test::Run({"fsck.fat", "-n", "-v", Extract(tmp, img, c.to, c.size)});
    EXPECT_NE(v.out.find(c.type == 0x01 ? "12 bit entries" : "16 bit entries"), std::string::npos) << v.out;
    EXPECT_EQ(JudgeVolume(tmp, img, vols[0]), "");
    for (partition_info_tag* p : Records(m.Disk(1))) p->ulFlags &= ~PI_QUARANTINED;
    m.Stop();
  }
}

}  // namespace
