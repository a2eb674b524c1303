// The whole boot cycle under ntmachine boot on machines laid out as people's
// are: the boot menu through both boots, a power cut at every write of the
// run's end, a run a restart cut off, a disk whose first sector cannot be
// read, and the exit statuses.  Judged by mtools (BOOT.INI, the Windows
// directories, the batch file), hivexsh (the DISK values) and sfdisk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksfsreg.h"
#include "platform/machine/disk.h"
#include "tests/support/engine_machine.h"
#include "tests/support/fixture.h"
#include "tests/support/retext.h"
#include "tests/support/sfdisk_json.h"

namespace {

using vt::test::RunResult;
using vt::test::SfdiskPart;
using vt::test::TempDir;

constexpr uint32_t kC = 16065;  // sectors per cylinder (255 x 63)
const std::string kBatch = "C:\\WINNT\\system32\\KS_VT40.KSB";
const std::string kBatchInC = "::/WINNT/system32/KS_VT40.KSB";
const std::string kOwnEntry = "autocheck autovtnt /bat=" + kBatch;
const std::string kHeader = "VantorelBatch Version:4.0    FileCreated: 12/18/26 06:00:00";

std::string N(uint64_t v) { return std::to_string(v); }
std::string Ntmachine() { return vt::test::BinDir() + "/ntmachine"; }
std::string Autovtnt() { return vt::test::BinDir() + "/autovtnt"; }

bool HaveTools() {
  for (const char* t : {"mcopy", "mdir", "hivexsh", "sfdisk", "mkfs.fat"})
    if (!vt::test::HaveTool(t)) return false;
  return true;
}

std::string Id(unsigned disk, unsigned cls, uint64_t start, uint64_t end, unsigned type, unsigned fs) {
  return "Drv:" + N(disk) + ", OParClas:" + N(cls) + ", OStrt:" + N(start) + ", OEnd:" + N(end) + ", OParTyp:" +
         N(type) + ", OFSTyp:" + N(fs) + ", ODrvLetter:*, OLabTyp:0, OLabSiz:0, OLab:";
}
std::string Create(unsigned disk, uint64_t start, uint64_t end, unsigned cls) {
  return "CREATE " + Id(disk, 0, start, end, 0, 3) + ", NStrt:" + N(start) + ", NEnd:" + N(end) + ", NParClas:" +
         N(cls) + ", NParTyp:6, NFSTyp:16, DrvLetter:*, NLabTyp:0, NLabSiz:0, NLab:";
}

// A machine made by ntmachine new, with the test's own partitions.
class Box {
 public:
  explicit Box(std::vector<std::string> disks) {
    dir_ = t_ / "m";
    std::vector<std::string> argv{Ntmachine(), "new", dir_};
    for (const auto& d : disks) argv.insert(argv.end(), {"--disk", d});
    RunResult r = vt::test::Run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  Box(const Box& from) {
    dir_ = t_ / "m";
    RunResult r = vt::test::Run({"cp", "-r", "--sparse=always", from.dir_, dir_});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  const std::string& Dir() const { return dir_; }
  std::string Img(int d) const { return dir_ + "/disk" + N(d) + ".img"; }
  std::string Vol(int d, uint64_t start) const { return Img(d) + "@@" + N(start * 512); }
  std::string C() const { return Vol(0, 63); }
  uint64_t CEnd() const {
    const auto parts = vt::test::SfdiskJson(Img(0));
    return parts.empty() ? 0 : parts[0].start + parts[0].size;
  }

  void Put(const std::string& vol, const std::string& path, const std::string& data) {
    const std::string host = t_ / "put.tmp";
    vt::test::WriteFile(host, data);
    RunResult r = vt::test::Run({"mcopy", "-o", "-i", vol, host, path});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string Get(const std::string& vol, const std::string& path) {
    const std::string host = t_ / "get.tmp";
    std::remove(host.c_str());
    if (vt::test::Run({"mcopy", "-n", "-i", vol, path, host}).status != 0) return "<missing>";
    return vt::test::ReadFile(host);
  }
  std::string Mark() {
    const std::string s = Get(C(), kBatchInC);
    return s.substr(0, s.find("\r\n"));
  }
  // A FAT16 volume holding a Windows directory.
  void Format(int disk, uint64_t start, uint64_t size, const std::string& windir) {
    RunResult r = vt::test::Run({"mkfs.fat", "-F", "16", "-g", "255/63", "-h", N(start), "--offset", N(start), Img(disk),
                                 N(size / 2)});
    ASSERT_EQ(r.status, 0) << r.err;
    if (!windir.empty()) {
      r = vt::test::Run({"mmd", "-i", Vol(disk, start), "::/" + windir});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  std::string System() {
    const std::string host = t_ / "SYSTEM";
    std::remove(host.c_str());
    vt::test::Run({"mcopy", "-n", "-i", C(), "::/WINNT/system32/config/SYSTEM", host});
    return host;
  }
  void SetBootExecute() {
    const std::string sys = System();
    std::string hex;
    char b[8];
    for (const std::string& e : {std::string("autocheck autochk *"), kOwnEntry}) {
      for (char c : e) {
        std::snprintf(b, sizeof b, "%02x,00,", static_cast<unsigned char>(c));
        hex += b;
      }
      hex += "00,00,";
    }
    hex += "00,00";
    RunResult r = vt::test::Run({"hivexsh", "-w", sys}, "cd ControlSet001\\Control\\Session Manager\nsetval 1\n"
                                                         "BootExecute\nhex:7:" + hex + "\ncommit\n");
    ASSERT_EQ(r.status, 0) << r.err;
    Put(C(), "::/WINNT/system32/config/SYSTEM", vt::test::ReadFile(sys));
  }
  // "Information" as seeded, "VirtualInfo" as a Windows program plans it.
  void PrepareVirtualInfo() {
    const std::string sys = System();
    RunResult r = vt::test::Run({"hivexsh", "-w", sys}, "cd DISK\nsetval 2\nInformation\nhex:3:01,02,03,04\n"
                                                        "VirtualInfo\nhex:3:05,06,07,08\ncommit\n");
    ASSERT_EQ(r.status, 0) << r.err;
    Put(C(), "::/WINNT/system32/config/SYSTEM", vt::test::ReadFile(sys));
  }
  std::string DiskValues() { return vt::test::Run({"hivexsh", System()}, "cd DISK\nlsval\n").out; }

  // The batch: header, the layout as the engine sees it now, the operations.
  void PutBatch(const std::vector<std::string>& ops) {
    std::string text = kHeader + "\r\n\r\n";
    {
      // As the boot-time program sees them: file systems known by their records.
      ksRegisterFileSystems();
      vt::test::EngineOverMachine e;
      e.Attach(dir_);
      EXPECT_EQ(e.Start(), 0) << e.Log();
      disk_info_tag* d = nullptr;
      ksGetDiskInfo(&d);
      for (; d; d = d->pNext)
        for (partition_info_tag* pi : Records(d))
          if (pi->ucFsType != FS_FREE)
            text += "DISK_CONFIG_CHECK Drv:" + N(d->usDiskNum) + ", OStrt:" + N(pi->ulStart) + ", ONum:" +
                    N(pi->ulSize) + ", OParTyp:" + N(pi->ucType) + ", OFSTyp:" + N(pi->ucFsType) + "\r\n";
    }
    text += "\r\n";
    for (const auto& op : ops) text += op + "\r\n";
    Put(C(), kBatchInC, text);
  }
  RunResult Boot() { return vt::test::Run({Ntmachine(), "boot", dir_}, "\n\n\n"); }
  RunResult RunAutovtnt() {
    setenv("VT_MACHINE", dir_.c_str(), 1);
    RunResult r = vt::test::Run({Autovtnt(), "/bat=" + kBatch}, "\n\n");
    unsetenv("VT_MACHINE");
    return r;
  }

 private:
  TempDir t_;
  std::string dir_;
};

// The chain of logical drives of an extended partition, written as the
// engine and NT lay it out (each boot record a track before its drive):
// sfdisk places a later boot record a sector before its drive.
struct Logical {
  uint64_t ebr, start, size;
};
void PutChs(uint8_t* e, uint64_t lba) {
  uint64_t c = lba / kC, h = lba / 63 % 255, sct = lba % 63 + 1;
  if (c > 1023) c = 1023, h = 254, sct = 63;
  e[0] = static_cast<uint8_t>(h);
  e[1] = static_cast<uint8_t>(sct | ((c >> 2) & 0xC0));
  e[2] = static_cast<uint8_t>(c);
}
void PutEntry(uint8_t* e, uint8_t type, uint64_t first, uint64_t count, uint64_t relative) {
  PutChs(e + 1, first);
  e[4] = type;
  PutChs(e + 5, first + count - 1);
  for (int i = 0; i < 4; ++i) e[8 + i] = static_cast<uint8_t>(relative >> (8 * i));
  for (int i = 0; i < 4; ++i) e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
}
void WriteChain(const std::string& image, uint64_t extStart, const std::vector<Logical>& chain) {
  FILE* f = std::fopen(image.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  for (size_t i = 0; i < chain.size(); ++i) {
    uint8_t s[512] = {};
    const Logical& l = chain[i];
    PutEntry(s + 446, 6, l.start, l.size, l.start - l.ebr);
    if (i + 1 < chain.size()) {
      const Logical& n = chain[i + 1];
      PutEntry(s + 462, 5, n.ebr, n.start + n.size - n.ebr, n.ebr - extStart);
    }
    s[510] = 0x55;
    s[511] = 0xAA;
    ASSERT_EQ(fseeko(f, static_cast<off_t>(l.ebr * 512), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(s, 1, 512, f), 512u);
  }
  std::fclose(f);
}

// NT's partition numbers: primaries in table order, then the logical drives.
std::vector<SfdiskPart> NtOrder(const std::string& image) {
  std::vector<SfdiskPart> prim, logical;
  uint64_t extStart = 0, extEnd = 0;
  const auto parts = vt::test::SfdiskJson(image);
  for (const auto& p : parts)
    if (p.type == 5 || p.type == 0xF) extStart = p.start, extEnd = p.start + p.size;
  for (const auto& p : parts) {
    if (p.type == 5 || p.type == 0xF) continue;
    (p.start >= extStart && p.start < extEnd ? logical : prim).push_back(p);
  }
  prim.insert(prim.end(), logical.begin(), logical.end());
  return prim;
}

// ---------------------------------------------------------------------------
// The boot menu through both boots.
//
// Disk 0: C: (\WINNT), P2 (\WINNT2), an extended partition with L1 (\WINNT3),
// a gap, L2 (\WINNT4) and free space behind; free space behind it.  Disk 1:
// X, then D (\WINNT5).  The default is on L2.

struct Layout {
  uint64_t p2, ext, l1, gap, l2, extEnd, freeAfter;
};

Layout LayoutFor(uint64_t cEnd) {
  Layout l;
  l.p2 = cEnd;
  l.ext = l.p2 + 10 * kC;
  l.l1 = l.ext;
  l.gap = l.l1 + 10 * kC;
  l.l2 = l.gap + 10 * kC;
  l.extEnd = l.l2 + 20 * kC;
  l.freeAfter = l.extEnd;
  return l;
}

std::string BootIni(const std::string& dflt, const std::vector<std::string>& entries) {
  std::string s = "[boot loader]\r\ntimeout=30\r\ndefault=" + dflt + "\r\n[operating systems]\r\n";
  for (const auto& e : entries) s += e + "\r\n";
  return s;
}
std::string Arc(int disk, int part, const std::string& dir) {
  return "multi(0)disk(0)rdisk(" + N(disk) + ")partition(" + N(part) + ")\\" + dir;
}
std::string Entry(int disk, int part, const std::string& dir) { return Arc(disk, part, dir) + "=\"NT " + dir + "\""; }

struct MenuCase {
  const char* name;
  std::function<std::string(const Layout&)> op;
  std::string expected;
  bool readOnly = false;
};

const std::string kUserIni = BootIni(Arc(0, 4, "WINNT4"), {Entry(0, 1, "WINNT"), Entry(0, 2, "WINNT2"),
                                                           Entry(0, 3, "WINNT3"), Entry(0, 4, "WINNT4"),
                                                           Entry(1, 2, "WINNT5")});

std::vector<MenuCase> MenuCases() {
  const std::string after3 = Entry(1, 2, "WINNT5");
  return {
      {"CreatePrimary", [](const Layout& l) { return Create(0, l.freeAfter, l.freeAfter + 10 * kC, 1); },
       BootIni(Arc(0, 5, "WINNT4"), {Entry(0, 1, "WINNT"), Entry(0, 2, "WINNT2"), Entry(0, 4, "WINNT3"),
                                     Entry(0, 5, "WINNT4"), after3})},
      {"CreateLogicalBetweenTwo", [](const Layout& l) { return Create(0, l.gap, l.gap + 10 * kC, 4); },
       BootIni(Arc(0, 5, "WINNT4"), {Entry(0, 1, "WINNT"), Entry(0, 2, "WINNT2"), Entry(0, 3, "WINNT3"),
                                     Entry(0, 5, "WINNT4"), after3})},
      {"DeletePrimary", [](const Layout& l) { return "DELETE " + Id(0, 1, l.p2, l.ext, 6, 1); },
       BootIni(Arc(0, 3, "WINNT4"), {Entry(0, 1, "WINNT"), Entry(0, 2, "WINNT3"), Entry(0, 3, "WINNT4"), after3})},
      {"DeleteLogical", [](const Layout& l) { return "DELETE " + Id(0, 4, l.l1 + 63, l.gap, 6, 1); },
       BootIni(Arc(0, 3, "WINNT4"), {Entry(0, 1, "WINNT"), Entry(0, 2, "WINNT2"), Entry(0, 3, "WINNT4"), after3})},
      {"DeleteTheDefaultsPartition", [](const Layout& l) { return "DELETE " + Id(0, 4, l.l2 + 63, l.l2 + 10 * kC, 6, 1); },
       BootIni(Arc(0, 1, "WINNT"), {Entry(0, 1, "WINNT"), Entry(0, 2, "WINNT2"), Entry(0, 3, "WINNT3"), after3})},
      {"DeleteOnTheSecondDisk", [](const Layout&) { return "DELETE " + Id(1, 1, 63, 10 * kC, 6, 1); },
       BootIni(Arc(0, 4, "WINNT4"), {Entry(0, 1, "WINNT"), Entry(0, 2, "WINNT2"), Entry(0, 3, "WINNT3"),
                                     Entry(0, 4, "WINNT4"), Entry(1, 1, "WINNT5")})},
      {"ReadOnlyBootIni", [](const Layout& l) { return "DELETE " + Id(0, 1, l.p2, l.ext, 6, 1); },
       BootIni(Arc(0, 3, "WINNT4"), {Entry(0, 1, "WINNT"), Entry(0, 2, "WINNT3"), Entry(0, 3, "WINNT4"), after3}),
       true},
  };
}

class BootMenu : public testing::TestWithParam<MenuCase> {};

TEST_P(BootMenu, KeptThroughBothBoots) {
  if (!HaveTools()) GTEST_SKIP() << "mtools, hivex, sfdisk or dosfstools missing";
  const MenuCase& c = GetParam();
  Box m({"3G", "256M"});
  const Layout l = LayoutFor(m.CEnd());
  ASSERT_GT(l.p2, 0u);
  vt::test::Sfdisk(m.Img(0), "63," + N(l.p2 - 63) + ",6,*\n" + N(l.p2) + "," + N(10 * kC) + ",6\n" + N(l.ext) + "," +
                                 N(l.extEnd - l.ext) + ",5\n");
  WriteChain(m.Img(0), l.ext, {{l.l1, l.l1 + 63, 10 * kC - 63}, {l.l2, l.l2 + 63, 10 * kC - 63}});
  vt::test::Sfdisk(m.Img(1), "63," + N(10 * kC - 63) + ",6\n" + N(10 * kC) + "," + N(10 * kC) + ",6\n");
  m.Format(0, l.p2, 10 * kC, "WINNT2");
  m.Format(0, l.l1 + 63, 10 * kC - 63, "WINNT3");
  m.Format(0, l.l2 + 63, 10 * kC - 63, "WINNT4");
  m.Format(1, 63, 10 * kC - 63, "");
  m.Format(1, 10 * kC, 10 * kC, "WINNT5");
  if (HasFatalFailure()) return;
  m.SetBootExecute();
  m.PrepareVirtualInfo();
  m.Put(m.C(), "::/BOOT.KSB", kUserIni);
  m.Put(m.C(), "::/BOOT.INI", "[boot loader]\r\ntimeout=0\r\ndefault=" + Arc(0, 1, "WINNT") + "\r\n");
  if (c.readOnly) {
    ASSERT_EQ(vt::test::Run({"mattrib", "-i", m.C(), "+r", "+s", "+h", "::/BOOT.INI"}).status, 0);
  }
  m.PutBatch({c.op(l)});
  if (HasFatalFailure()) return;

  const RunResult r = m.Boot();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(m.Mark(), "BATCH_FILE_PROCESSED ") << r.out;
  EXPECT_EQ(m.Get(m.C(), "::/BOOT.INI"), c.expected) << r.out;
  if (c.readOnly) {
    RunResult a = vt::test::Run({"mattrib", "-i", m.C(), "::/BOOT.INI"});
    EXPECT_NE(a.out.find("SHR"), std::string::npos) << a.out;
  }
  // The default names the partition that holds its Windows directory.
  vt::test::ReGroups g = vt::test::ReSearch(c.expected, "default=multi\\(0\\)disk\\(0\\)rdisk\\((\\d)\\)partition\\((\\d)\\)\\\\(\\w+)");
  ASSERT_TRUE(g);
  const int disk = std::stoi(g[1]), part = std::stoi(g[2]);
  const auto order = NtOrder(m.Img(disk));
  ASSERT_GE(static_cast<int>(order.size()), part);
  RunResult dir = vt::test::Run({"mdir", "-i", m.Vol(disk, order[part - 1].start), "::/" + g[3]});
  EXPECT_EQ(dir.status, 0) << g[3] << " is not on rdisk(" << disk << ")partition(" << part << "): " << dir.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, BootMenu, testing::ValuesIn(MenuCases()),
                         [](const testing::TestParamInfo<MenuCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// A machine with one operation queued on disk 1 (deleting its first
// partition) and the DISK values prepared.

void QueueDelete(Box& m) {
  vt::test::Sfdisk(m.Img(1), "63," + N(10 * kC - 63) + ",6\n" + N(10 * kC) + "," + N(10 * kC) + ",6\n");
  m.Format(1, 63, 10 * kC - 63, "");
  m.SetBootExecute();
  m.PrepareVirtualInfo();
  m.PutBatch({"DELETE " + Id(1, 1, 63, 10 * kC, 6, 1)});
}

const std::string kSwapped = "\"Information\"=hex(3):05,06,07,08";

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A power cut at every write from the end of the last operation to the end
// of the run; then one more boot.  The swap, the mark and the layout are
// then complete, and the operation ran once.
// The cuts inside the rewrite of the processed mark are among them: the
// grown file's new size is written after its bytes.
TEST(BootPowerCut, EveryWriteOfTheRunsEndIsFinishedByTheNextBoot) {
  if (!HaveTools()) GTEST_SKIP();
  Box base({"64M", "256M"});
  QueueDelete(base);
  if (HasFatalFailure()) return;
  const std::string planned = "63+" + N(10 * kC - 63);
  auto deleted = [&](Box& m) {
    for (const auto& p : vt::test::SfdiskJson(m.Img(1)))
      if (p.start == 63) return false;
    return true;
  };
  auto cut = [&](int n, Box& m) {
    setenv("VT_FAIL_WRITES_AFTER", N(n).c_str(), 1);
    RunResult r = m.RunAutovtnt();
    unsetenv("VT_FAIL_WRITES_AFTER");
    return r;
  };
  // The run's writes, one line each (sector counts), from a run with a
  // budget it never reaches (so that the file views' changes are counted).
  std::vector<int> calls;
  {
    Box m(base);
    const std::string trace = m.Dir() + "/writes.trace";
    setenv("VT_WRITE_TRACE", trace.c_str(), 1);
    setenv("VT_FAIL_WRITES_AFTER", "1000000000", 1);
    m.RunAutovtnt();
    unsetenv("VT_FAIL_WRITES_AFTER");
    unsetenv("VT_WRITE_TRACE");
    ASSERT_EQ(m.Mark(), "BATCH_FILE_PROCESSED ");
    const std::string text = vt::test::ReadFile(trace);
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      calls.push_back(std::stoi(text.substr(at, end - at)));
      at = end == std::string::npos ? text.size() : end + 1;
    }
  }
  int total = 0;
  for (int c : calls) total += c;
  const int finishes = total;
  auto first = [&](int lo, int hi, auto pred) {
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      Box m(base);
      cut(mid, m);
      if (pred(m)) hi = mid; else lo = mid + 1;
    }
    return lo;
  };
  const int opDone = first(0, finishes, deleted);
  ASSERT_LT(opDone, finishes);
  // The run's end: from the last write that leaves the DISK values as they
  // were (the operation's own last writes come before it).
  const std::string before = [&] {
    Box m(base);
    return m.DiskValues();
  }();
  const int touches = first(opDone, finishes, [&](Box& m) { return m.DiskValues() != before; });
  // Every cut-off of the run's end; those that leave the disks byte for byte
  // as the one before leave the same machine to boot, and are booted once.
  const int from = touches > opDone ? touches - 1 : opDone;
  std::vector<std::unique_ptr<Box>> states;
  std::vector<int> cutoffs;
  std::string last;
  // A cut before every write, and one inside every write of several sectors.
  std::vector<int> points;
  for (int k = 0, at = 0; k < static_cast<int>(calls.size()); at += calls[k], ++k) {
    if (at < from) continue;
    points.push_back(at);
    if (calls[k] > 1) points.push_back(at + 1);
  }
  points.push_back(finishes);
  for (int n : points) {
    auto m = std::make_unique<Box>(base);
    cut(n, *m);
    const std::string sums = vt::test::Run({"sha256sum", m->Img(0), m->Img(1)}).out;
    const std::string images = sums.substr(0, 64) + sums.substr(sums.find('\n') + 1, 64);
    if (images == last) continue;
    last = images;
    states.push_back(std::move(m));
    cutoffs.push_back(n);
  }
  // One more boot of each, a few at a time.
  std::vector<RunResult> boots(states.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w)
    workers.emplace_back([&] {
      for (size_t i = next++; i < states.size(); i = next++) boots[i] = states[i]->Boot();
    });
  for (auto& t : workers) t.join();
  for (size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE("FailWritesAfter=" + N(cutoffs[i]));
    Box& m = *states[i];
    const RunResult& r = boots[i];
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string values = m.DiskValues();
    EXPECT_NE(values.find(kSwapped), std::string::npos) << values;
    EXPECT_EQ(CountOf(values, "\"Backup_Info\""), 1) << values;
    EXPECT_EQ(CountOf(values, "\"VirtualInfo\""), 0) << values;
    EXPECT_EQ(m.Mark(), "BATCH_FILE_PROCESSED ");
    EXPECT_TRUE(deleted(m));
    // Never run again: a second delete would fail and say "Error".
    EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
  }
  EXPECT_GE(states.size(), 3u);
  std::printf("the operation done at %d; the run's end: %zu cut-offs from %d to %d, %zu states\n", opDone,
              points.size(), from, finishes, states.size());
}

// An operation a restart cut off part way: named, and nothing runs again.
TEST(BootResume, AnOperationCutOffPartWayIsNamedAndNothingRunsAgain) {
  if (!HaveTools()) GTEST_SKIP();
  Box m({"64M", "256M"});
  vt::test::Sfdisk(m.Img(1), "63," + N(10 * kC - 63) + ",6\n" + N(10 * kC) + "," + N(10 * kC) + ",6\n");
  m.SetBootExecute();
  m.PrepareVirtualInfo();
  m.PutBatch({"DELETE " + Id(1, 1, 63, 10 * kC, 6, 16), "HIDE " + Id(1, 1, 10 * kC, 20 * kC, 6, 16)});
  // As a restart leaves it: the delete done, the second partition neither as
  // recorded nor hidden (a move had marked it in progress).
  vt::test::Sfdisk(m.Img(1), N(10 * kC) + "," + N(10 * kC) + ",3c\n");
  const RunResult r = m.Boot();
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("Operation 2 of 2 (HIDE) was cut off by a restart"), std::string::npos) << r.out;
  EXPECT_EQ(m.Mark(), "BATCH_FILE_PROCESSED Operation 2 of 2 (HIDE) was cut off by a restart before it ended.");
  const auto parts = vt::test::SfdiskJson(m.Img(1));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].type, 0x3c);
  EXPECT_NE(m.DiskValues().find("\"VirtualInfo\""), std::string::npos);
}

// A batch over three disks; the third's first sector cannot be read and no
// operation touches it.
TEST(BootBadDisk, AnUnreadableDiskNoOperationTouchesStopsNothing) {
  if (!HaveTools()) GTEST_SKIP();
  Box m({"64M", "256M", "128M"});
  vt::test::Sfdisk(m.Img(2), "63," + N(5 * kC - 63) + ",6\n");
  QueueDelete(m);
  if (HasFatalFailure()) return;
  const std::string ini = m.Dir() + "/machine.ini";
  std::string text = vt::test::ReadFile(ini);
  const size_t at = text.find("[Disk2]\n");
  ASSERT_NE(at, std::string::npos) << text;
  text.insert(at + 8, "BadSectors=0\n");
  vt::test::WriteFile(ini, text);
  const RunResult r = m.Boot();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(m.Mark(), "BATCH_FILE_PROCESSED ") << r.out;
  const auto parts = vt::test::SfdiskJson(m.Img(1));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].start, 10u * kC);
  EXPECT_EQ(vt::test::Run({"sfdisk", "--verify", m.Img(1)}).status, 0);
  EXPECT_NE(m.DiskValues().find(kSwapped), std::string::npos);
}

// ntmachine boot's and autovtnt's exit statuses, and their one line.
TEST(BootExitStatus, CleanRunFailedOperationUnreadableBatch) {
  if (!HaveTools()) GTEST_SKIP();
  struct Row {
    const char* name;
    std::vector<std::string> ops;  // empty: an unreadable batch file
    int status;
    std::string line;
  };
  for (const Row& row : {Row{"clean", {"DELETE " + Id(1, 1, 63, 10 * kC, 6, 1)}, 0, ""},
                         Row{"failed", {"HIDE " + Id(1, 1, 50 * kC, 60 * kC, 6, 1)}, 3,
                             "autovtnt: the batch failed: Error 631 executing operation 1 of 1"},
                         Row{"unreadable", {}, 3, "autovtnt: the batch failed: Error 603 reading the batch file."}}) {
    SCOPED_TRACE(row.name);
    Box m({"64M", "256M"});
    QueueDelete(m);
    if (row.ops.empty())
      m.Put(m.C(), kBatchInC, kHeader + "\r\nNO_SUCH_LINE\r\n");
    else
      m.PutBatch(row.ops);
    if (HasFatalFailure()) return;
    const RunResult r = m.Boot();
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    if (row.status != 0) {
      EXPECT_NE(r.err.find(row.line), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("ntmachine: the boot-time batch failed"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
    }
    EXPECT_NE(r.out.find("ntmachine: Windows has started"), std::string::npos) << r.out;
  }
}

}  // namespace

namespace {

// The console's FORMAT and LABEL lines name the new label and file system,
// and an NT status is shown in words.
TEST(BootConsole, FormatAndLabelLinesAndNtStatusesInWords) {
  if (!HaveTools()) GTEST_SKIP();
  Box m({"64M", "256M"});
  vt::test::Sfdisk(m.Img(1), "63," + N(10 * kC - 63) + ",6\n" + N(10 * kC) + "," + N(10 * kC) + ",6\n");
  m.Format(1, 63, 10 * kC - 63, "");
  m.SetBootExecute();
  m.PrepareVirtualInfo();
  m.PutBatch({"LABEL " + Id(1, 1, 63, 10 * kC, 6, 1) + ", NLabTyp:0, NLabSiz:7, NLab:NEWNAME",
              "FORMAT " + Id(1, 1, 10 * kC, 20 * kC, 6, 16) + ", NFSTyp:1, NLabTyp:0, NLabSiz:5, NLab:FRESH, DrvLetter:*",
              "CHANGE_DRIVELETTER " + Id(1, 1, 63, 10 * kC, 6, 1) + ", DrvLetter:C"});
  if (HasFatalFailure()) return;
  const RunResult r = m.Boot();
  EXPECT_NE(r.out.find(") to NEWNAME"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("New label and type: FRESH (FAT)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NT status 0xC0000035: The name is already in use"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 3);
  RunResult label = vt::test::Run({"mlabel", "-s", "-i", m.Vol(1, 63), "::"});
  EXPECT_NE(label.out.find("NEWNAME"), std::string::npos) << label.out;
  RunResult fresh = vt::test::Run({"mlabel", "-s", "-i", m.Vol(1, 10 * kC), "::"});
  EXPECT_NE(fresh.out.find("FRESH"), std::string::npos) << fresh.out;
}

// The machine's file views count their changes against the simulated power
// loss, whole or not at all.
TEST(BootWriteBudget, FileViewChangesAreCountedAndCutWhole) {
  if (!HaveTools()) GTEST_SKIP();
  Box m({"64M"});
  setenv("VT_FAIL_WRITES_AFTER", "9", 1);
  std::string err;
  std::unique_ptr<vtm::Machine> vm = vtm::Machine::Open(m.Dir(), &err);
  unsetenv("VT_FAIL_WRITES_AFTER");
  ASSERT_TRUE(vm) << err;
  vtm::ResetSectorWritesForTesting();
  int verr = 0;
  vtm::FileView* c = vm->View('C', &verr);
  ASSERT_NE(c, nullptr) << verr;
  auto write = [&](const std::string& path, size_t bytes) {
    std::unique_ptr<vtm::OpenFile> f;
    int rc = c->Open(path, vtm::OpenMode::kCreateAlways, true, &f);
    if (rc != 0) return rc;
    const std::string data(bytes, 'x');
    rc = f->Write(0, data.data(), data.size());
    const int closed = f->Close();
    return rc != 0 ? rc : closed;
  };
  // A new file: its directory entry (1), then its data (6 sectors).
  EXPECT_EQ(write("\\ONE.BIN", 3000), 0);
  EXPECT_EQ(vtm::SectorWritesThisProcess(), 7u);
  // The second one's entry fits; its data do not, and none of it is written.
  EXPECT_EQ(write("\\TWO.BIN", 3000), vtm::winerror::kWriteFault);
  EXPECT_EQ(vtm::SectorWritesThisProcess(), 9u);
  EXPECT_EQ(c->Remove("\\ONE.BIN"), vtm::winerror::kWriteFault);
  vm.reset();
  EXPECT_EQ(m.Get(m.C(), "::/ONE.BIN"), std::string(3000, 'x'));
  EXPECT_EQ(m.Get(m.C(), "::/TWO.BIN"), "");
  vtm::ResetSectorWritesForTesting();
}

}  // namespace
