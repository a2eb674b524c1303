// The partition move driver on machine disks laid out here by hand (255 heads,
// 63 sectors per track, cylinder-aligned).  Partitions are filled with a known
// pattern and moved; every result is judged byte for byte with cmp against an
// image built here independently of the engine, and the tables by sfdisk
// (--json, --verify) and parted.  The Linux (0x83) partitions have no
// file-system class, so they move as raw volumes; test volume classes hooked
// in through the factory show the non-raw paths.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include "tests/support/retext.h"
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/move/ksmove.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/kernel/progress.h"
#include "tests/engine/move/move_fixture.h"
#include "tests/support/test_bridge.h"

namespace {

using movetest::kCyl;
using movetest::MoveTest;
using movetest::Pattern;
using movetest::TableEntry;
using movetest::TableSector;
using vt::test::ReadSectors;
using vt::test::Run;
using vt::test::RunResult;
using vt::test::TempDir;
using vt::test::WriteSectors;

constexpr uint32_t kTrack = 63;
constexpr uint32_t C(uint32_t cyls) { return cyls * kCyl; }

// ---------------------------------------------------------------------------
// Images and the tools' verdicts.

// A machine directory whose disk 0 is laid out by the test.
class Machine {
 public:
  explicit Machine(uint32_t cylinders, const std::string& machineLines = "", const std::string& diskLines = "") {
    vt::test::MakeSparseImage(Img(), uint64_t{cylinders} * kCyl * 512);
    vt::test::WriteFile(*dir_ / "machine.ini", "[Machine]\nWindowsDirectory=C:\\WINNT\n" + machineLines +
                                                  "[Disk0]\nImage=disk0.img\n" + diskLines);
  }
  std::string Img() const { return *dir_ / "disk0.img"; }
  std::string Dir() const { return dir_->path(); }
  std::string File(const std::string& name) const { return *dir_ / name; }

  void Table(uint32_t sector, const std::vector<TableEntry>& entries) {
    WriteSectors(Img(), sector, TableSector(entries));
  }
  void Fill(uint32_t start, uint32_t count, uint8_t seed) { WriteSectors(Img(), start, Pattern(start, count, seed)); }
  // A copy of the image as it is now: the start of an expected image.
  std::string Copy(const std::string& name) const {
    const std::string to = File(name);
    RunResult r = Run({"cp", "--sparse=always", Img(), to});
    EXPECT_EQ(r.status, 0) << r.err;
    return to;
  }

 private:
  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
};

// cmp's verdict on two images (optionally only `count` sectors from `first`).
std::string Cmp(const std::string& a, const std::string& b, uint64_t first = 0, uint64_t count = 0) {
  std::vector<std::string> argv = {"cmp"};
  if (count != 0) {
    argv.push_back("-i");
    argv.push_back(std::to_string(first * 512));
    argv.push_back("-n");
    argv.push_back(std::to_string(count * 512));
  }
  argv.push_back(a);
  argv.push_back(b);
  RunResult r = Run(argv);
  return r.status == 0 ? "same" : "cmp " + std::to_string(r.status) + ": " + r.out + r.err;
}

struct SfPart {
  uint64_t start = 0, size = 0;
  unsigned type = 0;
  bool operator==(const SfPart& o) const { return start == o.start && size == o.size && type == o.type; }
};
std::ostream& operator<<(std::ostream& os, const SfPart& p) {
  return os << "{" << p.start << "+" << p.size << " type " << std::hex << p.type << std::dec << "}";
}

std::vector<SfPart> SfdiskParts(const std::string& img) {
  RunResult r = Run({"sfdisk", "--json", img});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<SfPart> v;
  const std::string part(R"re("start":\s*(\d+),\s*"size":\s*(\d+),\s*"type":\s*"([0-9a-fA-F]+)")re");
  for (const auto& it : vt::test::ReAll(r.out, part))
    v.push_back({std::stoull(it[1]), std::stoull(it[2]),
                 static_cast<unsigned>(std::stoul(it[3], nullptr, 16))});
  return v;
}

void ExpectVerified(const std::string& img) {
  RunResult v = Run({"sfdisk", "--verify", img});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_NE(v.out.find("No errors detected"), std::string::npos) << v.out << v.err;
}

void ExpectParted(const std::string& img, const std::vector<SfPart>& parts) {
  RunResult p = Run({"parted", "-s", img, "unit", "s", "print"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.err, "");
  for (const SfPart& t : parts) {
    const std::string row("\\n *[0-9]+ +" + std::to_string(t.start) + "s +" + std::to_string(t.start + t.size - 1) +
                         "s +" + std::to_string(t.size) + "s ");
    EXPECT_TRUE(vt::test::ReFound(p.out, row)) << "parted shows no partition " << t << "\n" << p.out;
  }
}

// ---------------------------------------------------------------------------
// Test volume classes, hooked in through the factory for the Linux code.

// Every sector used, like the raw volume, but a file system of its own: no
// surface test unless asked, and it takes bad sectors in its stride.
class WholeVolume : public VOLUME_BASE {
 public:
  using VOLUME_BASE::VOLUME_BASE;
  int BeginMove(STATE_MAP** map, BAD_SECT_LIST*, partition_info_tag*, uint32_t* spu, uint32_t* units) override {
    return GenerateBitmap(map, spu, units, VOLUME_BITMAP_FOR_MOVE, nullptr);
  }
};

// Units of 8 sectors, of which 50 in every 150 are free.
constexpr uint32_t kSparseSpu = 8;
bool SparseUsed(uint32_t unit) { return (unit / 50) % 3 != 1; }

class SparseVolume : public WholeVolume {
 public:
  using WholeVolume::WholeVolume;
  int GenerateBitmap(STATE_MAP** map, uint32_t* spu, uint32_t* units, uint32_t, uint32_t* unitsOpt) override {
    const uint32_t n = partition->ulSavedSize / kSparseSpu;
    delete bitmap;
    bitmap = new STATE_MAP;
    if (!bitmap || bitmap->Init(n) != 0) return 3;
    for (uint32_t u = 0; u < n; ++u)
      if (SparseUsed(u)) bitmap->Set(u);
    *map = bitmap;
    *spu = kSparseSpu;
    *units = n;
    if (unitsOpt) *unitsOpt = n;
    return 0;
  }
};

VOLUME_BASE* MakeWhole(partition_info_tag* pi) { return new WholeVolume(pi); }
VOLUME_BASE* MakeSparse(partition_info_tag* pi) { return new SparseVolume(pi); }

// Every sector used, and tables of its own that take gHeavyBytes of memory.
uint64_t gHeavyBytes = 0;
class HeavyVolume : public WholeVolume {
 public:
  using WholeVolume::WholeVolume;
  uint64_t HeldBytes() const override { return gHeavyBytes; }
};
VOLUME_BASE* MakeHeavy(partition_info_tag* pi) { return new HeavyVolume(pi); }

// A few long runs of used sectors over a large partition.
constexpr uint32_t kFewRuns = 16, kFewRunLength = 2048;
class FewRunsVolume : public WholeVolume {
 public:
  using WholeVolume::WholeVolume;
  int GenerateBitmap(STATE_MAP** map, uint32_t* spu, uint32_t* units, uint32_t, uint32_t* unitsOpt) override {
    const uint32_t n = partition->ulSavedSize;
    delete bitmap;
    bitmap = new STATE_MAP;
    if (!bitmap || bitmap->Init(n) != 0) return 3;
    for (uint32_t k = 0; k < kFewRuns; ++k) bitmap->SetRange(FirstOfRun(n, k), kFewRunLength);
    *map = bitmap;
    *spu = 1;
    *units = n;
    if (unitsOpt) *unitsOpt = n;
    return 0;
  }
  static uint32_t FirstOfRun(uint32_t units, uint32_t k) { return k * (units / kFewRuns) + 777; }
};
VOLUME_BASE* MakeFewRuns(partition_info_tag* pi) { return new FewRunsVolume(pi); }

// ---------------------------------------------------------------------------
// The fixture: a machine of this file opened by the disk library.

class KsMove : public MoveTest {
 protected:
  void TearDown() override {
    ksSetFsDriver(FS_LINUX, nullptr);
    if (fatRemoved_) ksSetFsDriver(FS_FAT, fatBefore_);
    MoveTest::TearDown();
  }

  // FAT-typed partitions of pattern bytes move raw, every sector, as a file
  // system without a volume class: until TearDown the FAT record keeps only
  // what the move asks of the code (movable, checked first, a boot sector
  // with a parameter block), and none of its slots.
  void WithoutFatDriver() {
    fatBefore_ = ksFindFsDriver(FS_FAT);
    ASSERT_NE(fatBefore_, nullptr);
    rawFat_.codes[0] = FS_FAT;
    rawFat_.codeCount = 1;
    rawFat_.flags = fatBefore_->flags & (FSD_MOVABLE | FSD_CHECK_BEFORE_MOVE | FSD_BPB);
    ksSetFsDriver(FS_FAT, &rawFat_);
    fatRemoved_ = true;
  }
  const FS_DRIVER* fatBefore_ = nullptr;
  FS_DRIVER rawFat_{};
  bool fatRemoved_ = false;

  // A driver record of this file for the Linux partitions: its volume class
  // and its check.
  void UseLinuxVolume(VOLUME_BASE* (*make)(partition_info_tag*)) {
    linuxFs_.makeVolume = make;
    ksSetFsDriver(FS_LINUX, &linuxFs_);
  }
  void UseLinuxCheck(int (*check)(partition_info_tag*)) {
    linuxFs_.check = check;
    ksSetFsDriver(FS_LINUX, &linuxFs_);
  }
  FS_DRIVER linuxFs_{};

  // Opens the machine's disks; the Linux partitions here may be moved raw.
  // ignoreTableErrors: the switch IPE, for layouts the table checks object to.
  void OpenMachine(const Machine& m, bool moveUnknown = true, bool ignoreTableErrors = false) {
    UseDir(m.Dir(), ignoreTableErrors ? KSLIB_IGNORE_PT_ERRORS : 0);
    if (HasFatalFailure()) return;
    if (moveUnknown) gulLibFlags |= KSLIB_MOVE_UNKNOWN;
  }

  // The engine's records after reading the tables again from the disk.
  void Reopen(const Machine& m) { OpenMachine(m); }

  static disk_info_tag* Disk0() {
    disk_info_tag* d = nullptr;
    ksGetDiskInfo(&d);
    return d;
  }
};

// ---------------------------------------------------------------------------
// Primary partitions: a Linux partition of three cylinders between free space.
//
//   P1   0x06 active    63 .. cyl 1
//   free                cyl 1 .. 4
//   P2   0x83           cyl 4 .. 7        pattern 0x5A
//   free                cyl 7 .. 12

constexpr uint32_t kP2 = C(4), kP2Size = C(3);
constexpr uint8_t kSeed = 0x5A;
const TableEntry kP1Entry{0, 0x80, 0x06, kTrack, C(1) - kTrack, kTrack};

Machine RawMachine(const std::string& machineLines = "", const std::string& diskLines = "") {
  Machine m(12, machineLines, diskLines);
  m.Table(0, {kP1Entry, {1, 0, 0x83, kP2, kP2Size, kP2}});
  m.Fill(kP2, kP2Size, kSeed);
  return m;
}

// What the disk must hold after P2 moved to `to`: the pattern at the new place,
// the entry rewritten, everything else as it was.
std::string ExpectedRawMove(const Machine& m, uint32_t to) {
  const std::string exp = m.Copy("expected.img");
  WriteSectors(exp, to, Pattern(kP2, kP2Size, kSeed));
  WriteSectors(exp, 0, TableSector({kP1Entry, {1, 0, 0x83, to, kP2Size, to}}));
  return exp;
}

struct RawCase {
  const char* name;
  uint32_t request;
  uint32_t to;
  const char* machine;    // [Machine] lines
  const char* window;     // the window the log must show, or ""
};

void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class RawMoves : public KsMove, public testing::WithParamInterface<RawCase> {};

TEST_P(RawMoves, DataAndTableArriveAtTheNewPlace) {
  const RawCase& c = GetParam();
  Machine m = RawMachine(c.machine);
  OpenMachine(m);
  partition_info_tag* p2 = Part(kP2);
  ASSERT_NE(p2, nullptr);
  const std::string expected = ExpectedRawMove(m, c.to);

  vt::test::TestBridge bridge;
  ASSERT_EQ(ksMove(p2, c.request, 0), 0) << Log();
  EXPECT_EQ(p2->ulStart, c.to);
  EXPECT_EQ(p2->ulSize, kP2Size);
  EXPECT_EQ(p2->ucType, 0x83);
  EXPECT_FALSE(p2->ulFlags & (PI_IN_PROGRESS_TYPE | PI_LOCKED));
  EXPECT_EQ(p2->pVolume, nullptr);
  EXPECT_EQ(bridge.Count("YesNo"), 0u);
  if (*c.window) {
    EXPECT_NE(Log().find(c.window), std::string::npos) << Log();
  }

  EXPECT_EQ(Cmp(expected, m.Img()), "same");
  const std::vector<SfPart> want = {{kTrack, C(1) - kTrack, 0x06}, {c.to, kP2Size, 0x83}};
  EXPECT_EQ(SfdiskParts(m.Img()), want);
  ExpectVerified(m.Img());

  // The engine reads the same from the disk, with the free space around it.
  Reopen(m);
  partition_info_tag* again = Part(c.to);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->ulSize, kP2Size);
  EXPECT_EQ(again->ucType, 0x83);
}

INSTANTIATE_TEST_SUITE_P(
    Primary, RawMoves,
    testing::Values(
        // Down by one cylinder: the areas overlap by less than the window.
        RawCase{"DownOverlapInOneWindow", C(3), C(3), "", "window of 32768 units"},
        // A start off the grid is rounded up when moving down.
        RawCase{"DownRoundedUp", C(3) - 100, C(3), "", ""},
        // Down by the whole size: into free space, no overlap.
        RawCase{"DownIntoFreeSpace", C(1), C(1), "", ""},
        // A start below the lowest allowed one goes up to it.
        RawCase{"DownToTheLowestAllowed", 5, C(1), "", ""},
        // Up by one cylinder: windows from the end downward, each at most the distance.
        RawCase{"UpOverlap", C(5), C(5), "", "window of 16065 units"},
        RawCase{"UpIntoFreeSpace", C(9), C(9), "", ""},
        RawCase{"UpToTheHighestAllowed", C(11) + 7, C(9), "", ""},
        // A machine with 1 MB: the move may use 471,859 bytes, of which the
        // map of 48,195 sectors takes 6,028, the buffer of a surface test
        // 130,048 and the list of a transfer's runs 16,384: windows of 623
        // sectors, far less than the overlap.
        RawCase{"DownOverlapManyWindows", C(3), C(3), "Memory=1\n", "window of 623 units"},
        RawCase{"UpOverlapManyWindows", C(5), C(5), "Memory=1\n", "window of 623 units"}),
    [](const testing::TestParamInfo<RawCase>& i) { return std::string(i.param.name); });

// Moves that change nothing, or that are not allowed, leave every byte alone.
TEST_F(KsMove, RefusedStartsLeaveTheDiskAlone) {
  Machine m = RawMachine();
  OpenMachine(m);
  partition_info_tag* p2 = Part(kP2);
  ASSERT_NE(p2, nullptr);
  const std::string before = vt::test::Sha256(m.Img());
  const struct {
    uint32_t request;
    int result;
  } cases[] = {
      {0xF0000001u, KSERR_NO_CHANGE},  // a front end's fault: refused, not a move to the lowest start
      {0xFFFFFFFFu, KSERR_NO_CHANGE},
      {kP2, KSERR_NO_CHANGE},               // its own start
      {kP2 + 5, KSERR_NO_CHANGE},           // rounded down onto its own start
      {kP2 - 5, KSERR_NO_CHANGE},           // rounded up onto its own start
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ksMove(p2, c.request, 0), c.result) << c.request;
    EXPECT_EQ(p2->ulStart, kP2);
    EXPECT_FALSE(p2->ulFlags & PI_LOCKED);
  }
  EXPECT_NE(Log().find("GUI error, ksMove( pi, 4026531841)"), std::string::npos) << Log();
  EXPECT_EQ(vt::test::Sha256(m.Img()), before);
}

// Without the switch that allows it, a partition the engine has no file
// system for is not moved at all.
TEST_F(KsMove, UnknownTypeNeedsTheSwitch) {
  Machine m = RawMachine();
  OpenMachine(m, false);
  const std::string before = vt::test::Sha256(m.Img());
  EXPECT_EQ(ksMove(Part(kP2), C(3), 0), KSERR_NOT_APPLICABLE);
  EXPECT_EQ(vt::test::Sha256(m.Img()), before);
}

// A raw move must find every bad sector while it can still stop: the first one
// ends it with 1035, the partition whole at its old place and its entry as it
// was.  Up front it reads only the new area outside the old one; the old area
// is read by the copy, and what the copy has not read yet when it is about to
// write into the old area is tried then.
struct RawBadCase {
  const char* name;
  uint32_t to;
  uint32_t bad;
  bool foundUpFront;  // nothing at all is written then
};

void PrintTo(const RawBadCase& c, std::ostream* os) { *os << c.name; }

class RawBadSector : public KsMove, public testing::WithParamInterface<RawBadCase> {};

TEST_P(RawBadSector, StopsTheMoveWhileTheOldPlaceIsWhole) {
  const RawBadCase& c = GetParam();
  Machine m = RawMachine("", "BadSectors=" + std::to_string(c.bad) + "\n");
  OpenMachine(m);
  const std::string before = vt::test::Sha256(m.Img());
  const std::vector<uint8_t> mbr = ReadSectors(m.Img(), 0, 1);
  EXPECT_EQ(ksMove(Part(kP2), c.to, 0), KSERR_TOO_MANY_BAD_SECTORS) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("Bad physical sector # " + std::to_string(c.bad)), std::string::npos) << log;
  EXPECT_EQ(log.find("no way back"), std::string::npos) << log;
  // The surface test up front covers the distance moved, not both areas.
  const uint32_t dist = c.to > kP2 ? c.to - kP2 : kP2 - c.to;
  const uint32_t testedFrom = c.to > kP2 ? kP2Size - dist : 0;
  EXPECT_NE(log.find("Testing " + std::to_string(dist) + " sectors starting at sector " + std::to_string(testedFrom)),
            std::string::npos)
      << log;
  if (c.foundUpFront) {
    EXPECT_EQ(vt::test::Sha256(m.Img()), before);
  }
  EXPECT_EQ(ReadSectors(m.Img(), 0, 1), mbr);
  std::vector<uint8_t> old = ReadSectors(m.Img(), kP2, kP2Size);
  EXPECT_EQ(old, Pattern(kP2, kP2Size, kSeed));
  ExpectVerified(m.Img());
  partition_info_tag* p2 = Part(kP2);
  ASSERT_NE(p2, nullptr);
  EXPECT_EQ(p2->ulSize, kP2Size);
  EXPECT_EQ(p2->ucType, 0x83);
  EXPECT_FALSE(p2->ulFlags & (PI_IN_PROGRESS_TYPE | PI_LOCKED));
}

// P2 is 48,195 sectors at cylinder 4; moved down or up by one cylinder (16,065).
INSTANTIATE_TEST_SUITE_P(
    Raw, RawBadSector,
    testing::Values(
        // In the new area below the old one: the surface test finds it.
        RawBadCase{"DownNewArea", C(3), C(3) + 500, true},
        // In the overlap, read by the copy before it writes into the old area.
        RawBadCase{"DownOverlapReadByTheCopy", C(3), kP2 + 500, false},
        // In the overlap, a place the data goes to, not read yet when the copy
        // reaches the old area.
        RawBadCase{"DownOverlapNotReadYet", C(3), kP2 + 30000, false},
        RawBadCase{"UpNewArea", C(5), kP2 + kP2Size + 700, true},
        RawBadCase{"UpOverlapReadByTheCopy", C(5), kP2 + kP2Size - 300, false},
        RawBadCase{"UpOverlapNotReadYet", C(5), kP2 + 20000, false}),
    [](const testing::TestParamInfo<RawBadCase>& i) { return std::string(i.param.name); });

// A bad sector of the old area that is no place of the new one is met by the
// copy after the point of no return: it is skipped (its place at the target
// zero-filled), every other sector arrives, and the move says so with 1050.
TEST_F(KsMove, RawMoveSkipsABadSectorOfTheOldAreaAlone) {
  for (const auto& [to, rel] : {std::pair<uint32_t, uint32_t>{C(3), 40000}, {C(5), 100}}) {
    SCOPED_TRACE(to);
    const uint32_t bad = kP2 + rel;
    Machine m = RawMachine("", "BadSectors=" + std::to_string(bad) + "\n");
    OpenMachine(m);
    std::string expected = ExpectedRawMove(m, to);
    WriteSectors(expected, to + rel, std::vector<uint8_t>(512, 0));
    partition_info_tag* p2 = Part(kP2);
    EXPECT_EQ(ksMove(p2, to, 0), KSERR_MOVED_WITH_ERRORS) << Log();
    EXPECT_NE(Log().find("ForceRead: sector " + std::to_string(rel) + " of the volume (disk sector " +
                         std::to_string(bad) + ") could not be read"),
              std::string::npos)
        << Log();
    EXPECT_NE(Log().find("1 sectors could not be read, 0 could not be written"), std::string::npos) << Log();
    // Everything but the bad sector's own bytes is at the new place.
    WriteSectors(expected, bad, ReadSectors(m.Img(), bad, 1));
    EXPECT_EQ(Cmp(expected, m.Img()), "same");
    EXPECT_EQ(p2->ulStart, to);
    EXPECT_FALSE(p2->ulFlags & (PI_IN_PROGRESS_TYPE | PI_LOCKED));
  }
}

// ---------------------------------------------------------------------------
// Cancel: allowed while the data is intact at the old place, refused after.

// The percent of the "Moving data" sub-bar in a progress report, or -1.
int MovingPercent(const vt::test::BridgeCall& c) {
  for (int k = 0; k < 4; ++k)
    if (c.progress.ulSubText[k] == KSTXT_MOVING_DATA) return c.progress.bSubPercent[k];
  return -1;
}

TEST_F(KsMove, CancelBeforeTheOldAreaRestoresTheTable) {
  // Down by one cylinder in windows of 623 sectors: the first 25 windows are
  // written below the old start.
  Machine m = RawMachine("Memory=1\n");
  OpenMachine(m);
  const std::vector<uint8_t> mbr = ReadSectors(m.Img(), 0, 1);
  vt::test::TestBridge bridge;
  bool cancelled = false;
  int first = -1;  // where the sub-bar starts (after the surface test's share)
  bridge.hook = [&](const vt::test::BridgeCall& c, uint32_t*) -> std::optional<int> {
    const int at = c.slot == "Progress" ? MovingPercent(c) : -1;
    if (at < 0 || cancelled) return std::nullopt;
    if (first < 0) first = at;
    // About a fifth of the copy done: several windows written, the old area not reached.
    if (at >= first + 12) {
      EXPECT_EQ(c.args[0], UIBRIDGE_CANCEL_ALLOWED);
      cancelled = true;
      return UIBRIDGE_NO;
    }
    return std::nullopt;
  };
  partition_info_tag* p2 = Part(kP2);
  EXPECT_EQ(ksMove(p2, C(3), 0), KSERR_CANCELLED) << Log();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(Log().find("no way back"), std::string::npos);

  // Sectors below the old start were written (free space then) ...
  EXPECT_EQ(ReadSectors(m.Img(), C(3), 5 * 655), Pattern(kP2, 5 * 655, kSeed));
  // ... but the data is whole at the old place and the table is as it was.
  EXPECT_EQ(ReadSectors(m.Img(), kP2, kP2Size), Pattern(kP2, kP2Size, kSeed));
  EXPECT_EQ(ReadSectors(m.Img(), 0, 1), mbr);
  EXPECT_EQ(SfdiskParts(m.Img()), (std::vector<SfPart>{{kTrack, C(1) - kTrack, 0x06}, {kP2, kP2Size, 0x83}}));
  ExpectVerified(m.Img());
  EXPECT_EQ(p2->ulStart, kP2);
  EXPECT_EQ(p2->ulSize, kP2Size);
  EXPECT_FALSE(p2->ulFlags & (PI_IN_PROGRESS_TYPE | PI_LOCKED));

  // The records are whole: the same move now goes through.
  bridge.hook = nullptr;
  const std::string expected = ExpectedRawMove(m, C(3));
  EXPECT_EQ(ksMove(p2, C(3), 0), 0) << Log();
  EXPECT_EQ(Cmp(expected, m.Img()), "same");
}

TEST_F(KsMove, CancelAfterTheOldAreaIsRefused) {
  Machine m = RawMachine("Memory=1\n");
  OpenMachine(m);
  const std::string expected = ExpectedRawMove(m, C(3));
  vt::test::TestBridge bridge;
  bool refusedSeen = false;
  int cancelsIgnored = 0;
  bridge.hook = [&](const vt::test::BridgeCall& c, uint32_t*) -> std::optional<int> {
    if (c.slot != "Progress" || c.args[0] != UIBRIDGE_CANCEL_REFUSED) return std::nullopt;
    // The report that announces the refusal is answered normally; every
    // report after it asks to cancel.
    if (!refusedSeen) {
      refusedSeen = true;
      return 0;
    }
    ++cancelsIgnored;
    return UIBRIDGE_NO;
  };
  partition_info_tag* p2 = Part(kP2);
  EXPECT_EQ(ksMove(p2, C(3), 0), 0) << Log();
  EXPECT_TRUE(refusedSeen);
  EXPECT_GT(cancelsIgnored, 10);
  EXPECT_NE(Log().find("no way back"), std::string::npos);
  EXPECT_EQ(Cmp(expected, m.Img()), "same");
  ExpectVerified(m.Img());
}

// The answer to the report that announces the refusal is the last chance:
// nothing of the old area is written yet.
TEST_F(KsMove, CancelAnsweredToTheRefusalStillRestores) {
  Machine m = RawMachine("Memory=1\n");
  OpenMachine(m);
  const std::vector<uint8_t> mbr = ReadSectors(m.Img(), 0, 1);
  vt::test::TestBridge bridge;
  bridge.hook = [&](const vt::test::BridgeCall& c, uint32_t*) -> std::optional<int> {
    if (c.slot == "Progress" && c.args[0] == UIBRIDGE_CANCEL_REFUSED) return UIBRIDGE_NO;
    return std::nullopt;
  };
  EXPECT_EQ(ksMove(Part(kP2), C(3), 0), KSERR_CANCELLED) << Log();
  EXPECT_EQ(ReadSectors(m.Img(), kP2, kP2Size), Pattern(kP2, kP2Size, kSeed));
  EXPECT_EQ(ReadSectors(m.Img(), 0, 1), mbr);
}

// ---------------------------------------------------------------------------
// Unreadable sectors after the point of no return.

TEST_F(KsMove, UnreadableSectorAfterThePointOfNoReturnIsReported) {
  // A file system of its own (no surface test), moved down by one cylinder in
  // windows of 909 sectors; sector 20,000 of the partition cannot be read nor
  // written, and is read long after writing has reached the old area.
  const uint32_t bad = kP2 + 20000;
  Machine m = RawMachine("Memory=1\n", "BadSectors=" + std::to_string(bad) + "\n");
  OpenMachine(m);
  UseLinuxVolume(MakeWhole);
  const uint32_t to = C(3);
  std::string expected = ExpectedRawMove(m, to);
  // Its place at the target gets zeros, not another sector's bytes ...
  WriteSectors(expected, to + 20000, std::vector<uint8_t>(512, 0));
  // ... and the bad sector itself, a target too, keeps what it had.
  WriteSectors(expected, bad, Pattern(bad, 1, kSeed));

  partition_info_tag* p2 = Part(kP2);
  EXPECT_EQ(ksMove(p2, to, 0), KSERR_MOVED_WITH_ERRORS) << Log();
  const std::string log = Log();
  EXPECT_LT(log.find("no way back"), log.find("ForceRead: sector 20000 of the volume (disk sector " +
                                              std::to_string(bad) + ") could not be read"))
      << log;
  EXPECT_NE(log.find("ForceWrite: sector 36065 of the volume (disk sector " + std::to_string(bad) +
                     ") could not be written"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("1 sectors could not be read, 1 could not be written"), std::string::npos) << log;

  // The move is complete: the table describes the new place, with its type.
  EXPECT_EQ(Cmp(expected, m.Img()), "same");
  EXPECT_EQ(SfdiskParts(m.Img()), (std::vector<SfPart>{{kTrack, C(1) - kTrack, 0x06}, {to, kP2Size, 0x83}}));
  ExpectVerified(m.Img());
  EXPECT_EQ(p2->ulStart, to);
  EXPECT_FALSE(p2->ulFlags & (PI_IN_PROGRESS_TYPE | PI_LOCKED));
}

// ---------------------------------------------------------------------------
// Only the units the file system uses move.

struct SparseCase {
  const char* name;
  uint32_t to;
};

void PrintTo(const SparseCase& c, std::ostream* os) { *os << c.name; }

class SparseMoves : public KsMove, public testing::WithParamInterface<SparseCase> {};

TEST_P(SparseMoves, OnlyUsedUnitsMove) {
  Machine m = RawMachine("Memory=1\n");
  OpenMachine(m);
  UseLinuxVolume(MakeSparse);
  const uint32_t to = GetParam().to;
  const std::string expected = m.Copy("expected.img");
  for (uint32_t u = 0; u < kP2Size / kSparseSpu; ++u)
    if (SparseUsed(u))
      WriteSectors(expected, to + u * kSparseSpu, Pattern(kP2 + u * kSparseSpu, kSparseSpu, kSeed));
  WriteSectors(expected, 0, TableSector({kP1Entry, {1, 0, 0x83, to, kP2Size, to}}));

  EXPECT_EQ(ksMove(Part(kP2), to, 0), 0) << Log();
  EXPECT_NE(Log().find("units of 8 sectors"), std::string::npos);
  EXPECT_EQ(Cmp(expected, m.Img()), "same");
  ExpectVerified(m.Img());
}

INSTANTIATE_TEST_SUITE_P(Volume, SparseMoves,
                         testing::Values(SparseCase{"Down", C(3)}, SparseCase{"Up", C(5)},
                                         SparseCase{"UpFar", C(9)}),
                         [](const testing::TestParamInfo<SparseCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Memory: the volume's tables, the map and the data share the bound.

// A machine with 1 MB: a move may use 80 % of three quarters of three quarters
// of it, 471,859 bytes.  The map of P2 (48,195 sectors) takes 6,028 of them and
// the list of a transfer's runs 16,384; what the volume holds comes off the
// window too, down to a floor of 64 KB when nothing is left.
TEST_F(KsMove, TheVolumesTablesComeOffTheWindow) {
  const struct {
    uint64_t held;
    const char* window;
  } cases[] = {
      {0, "window of 877 units of 1 sectors, 22412 bytes held, transfers of 877 units"},
      {300000, "window of 291 units of 1 sectors, 322412 bytes held, transfers of 291 units"},
      {10000000, "window of 128 units of 1 sectors, 10022412 bytes held, transfers of 128 units"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    Machine m = RawMachine("Memory=1\n");
    OpenMachine(m);
    UseLinuxVolume(MakeHeavy);
    gHeavyBytes = c.held;
    const std::string expected = ExpectedRawMove(m, C(3));
    EXPECT_EQ(ksMove(Part(kP2), C(3), 0), 0) << Log();
    EXPECT_NE(Log().find(c.window), std::string::npos) << Log();
    EXPECT_EQ(Log().find("more than the 471859 a move may use") != std::string::npos, c.held > 471859) << Log();
    EXPECT_EQ(Cmp(expected, m.Img()), "same");
  }
  gHeavyBytes = 0;
}

// A large partition with little in use, on a machine whose memory its map
// alone overflows: the searches go forward from where they stopped, the
// windows keep their floor, and only the used sectors move.
TEST_F(KsMove, LargeSparseVolumeMovesWithLittleMemory) {
  const uint32_t start = C(4), size = C(300), to = C(3);
  Machine m(306, "Memory=1\n");
  m.Table(0, {kP1Entry, {1, 0, 0x83, start, size, start}});
  for (uint32_t k = 0; k < kFewRuns; ++k) m.Fill(start + FewRunsVolume::FirstOfRun(size, k), kFewRunLength, kSeed);
  OpenMachine(m);
  UseLinuxVolume(MakeFewRuns);
  EXPECT_EQ(ksMove(Part(start), to, 0), 0) << Log();
  EXPECT_NE(Log().find("window of 128 units"), std::string::npos) << Log();
  for (uint32_t k = 0; k < kFewRuns; ++k) {
    const uint32_t rel = FewRunsVolume::FirstOfRun(size, k);
    SCOPED_TRACE(rel);
    EXPECT_EQ(ReadSectors(m.Img(), to + rel, kFewRunLength), Pattern(start + rel, kFewRunLength, kSeed));
  }
  EXPECT_EQ(SfdiskParts(m.Img()), (std::vector<SfPart>{{kTrack, C(1) - kTrack, 0x06}, {to, size, 0x83}}));
}

// ---------------------------------------------------------------------------
// Copy mode: the data of one partition into another, in another free area.

TEST_F(KsMove, CopyIntoAnotherFreeArea) {
  Machine m = RawMachine();
  OpenMachine(m);
  ASSERT_EQ(ksCreatePartition(Disk0(), 0x83, C(8), kP2Size, -1), 0) << Log();
  partition_info_tag* copy = Part(C(8));
  partition_info_tag* p2 = Part(kP2);
  ASSERT_NE(copy, nullptr);
  const std::string expected = m.Copy("expected.img");
  WriteSectors(expected, C(8), Pattern(kP2, kP2Size, kSeed));

  p2->ulSavedStart = p2->ulStart;
  p2->ulSavedSize = p2->ulSize;
  p2->ucSavedType = p2->ucType;
  p2->ucSavedFsType = p2->ucFsType;
  uint32_t state = 0;
  EXPECT_EQ(MoveVolume(copy, p2, &state, 0, MOVE_FLAG_COPY), 0) << Log();
  EXPECT_EQ(state, MOVE_STATE_DONE);
  EXPECT_EQ(p2->pVolume, nullptr);
  EXPECT_EQ(copy->pVolume, nullptr);
  EXPECT_EQ(Cmp(expected, m.Img()), "same");
  for (uint32_t h = 0; h < static_cast<uint32_t>(KS_MAX_HANDLES); ++h) EXPECT_EQ(ksHandleTable[h].ulState, KSH_FREE);
}

// ---------------------------------------------------------------------------
// Logical drives.
//
//   P1   0x06 active    63 .. cyl 1
//   free                cyl 1 .. 3
//   EXT  0x05           cyl 3 .. 7
//     L1 0x83           cyl 3 + 1 track .. cyl 5     pattern 0x11
//     L2 0x83           cyl 5 + 1 track .. cyl 7     pattern 0x22
//   free                cyl 7 .. 10

constexpr uint32_t kL1 = C(3) + kTrack, kL2 = C(5) + kTrack, kLSize = C(2) - kTrack;

Machine LogicalMachine(uint32_t extStart = C(3), const std::string& machineLines = "") {
  Machine m(10, machineLines);
  m.Table(0, {kP1Entry, {1, 0, 0x05, extStart, C(7) - extStart, extStart}});
  if (extStart < C(3)) m.Table(extStart, {{1, 0, 0x05, C(3), C(2), C(3) - extStart}});
  m.Table(C(3), {{0, 0, 0x83, kL1, kLSize, kTrack}, {1, 0, 0x05, C(5), C(2), C(5) - extStart}});
  m.Table(C(5), {{0, 0, 0x83, kL2, kLSize, kTrack}});
  m.Fill(kL1, kLSize, 0x11);
  m.Fill(kL2, kLSize, 0x22);
  return m;
}

TEST_F(KsMove, LogicalDriveMovesBelowTheExtendedPartition) {
  Machine m = LogicalMachine();
  OpenMachine(m);
  partition_info_tag* l1 = Part(kL1);
  ASSERT_NE(l1, nullptr);
  const uint32_t to = C(1) + kTrack;

  // The extended partition grows down to the drive's new record; the old
  // record lies in free space now and no table leads to it.
  std::string expected = m.Copy("expected.img");
  WriteSectors(expected, 0, TableSector({kP1Entry, {1, 0, 0x05, C(1), C(6), C(1)}}));
  WriteSectors(expected, C(1), TableSector({{0, 0, 0x83, to, kLSize, kTrack}, {1, 0, 0x05, C(5), C(2), C(4)}}));
  WriteSectors(expected, to, Pattern(kL1, kLSize, 0x11));

  vt::test::TestBridge bridge;
  ASSERT_EQ(ksMove(l1, to, 0), 0) << Log();
  WriteSectors(expected, C(3), ReadSectors(m.Img(), C(3), 1));
  EXPECT_EQ(Cmp(expected, m.Img()), "same");

  const std::vector<SfPart> want = {
      {kTrack, C(1) - kTrack, 0x06}, {C(1), C(6), 0x05}, {to, kLSize, 0x83}, {kL2, kLSize, 0x83}};
  EXPECT_EQ(SfdiskParts(m.Img()), want);
  ExpectVerified(m.Img());
  ExpectParted(m.Img(), {want[0], want[2], want[3]});
  EXPECT_EQ(l1->ulStart, to);
  EXPECT_EQ(l1->ulSize, kLSize);
  EXPECT_EQ(Disk0()->piExtended->ulStart, C(1));

  Reopen(m);
  ASSERT_NE(Part(to), nullptr);
  ASSERT_NE(Part(kL2), nullptr);
  EXPECT_EQ(Disk0()->piExtended->ulStart, C(1));
}

// EXT cyl 3 .. 8: L1 cyl 3 + 1 track .. 5, free cyl 5 .. 6, L2 cyl 6 + 1 track .. 8.
Machine UpMachine() {
  Machine m(10, "Memory=1\n");
  m.Table(0, {kP1Entry, {1, 0, 0x05, C(3), C(5), C(3)}});
  m.Table(C(3), {{0, 0, 0x83, kL1, kLSize, kTrack}, {1, 0, 0x05, C(6), C(2), C(3)}});
  m.Table(C(6), {{0, 0, 0x83, C(6) + kTrack, kLSize, kTrack}});
  m.Fill(kL1, kLSize, 0x11);
  m.Fill(C(6) + kTrack, kLSize, 0x22);
  return m;
}

TEST_F(KsMove, LogicalDriveMovesUpAndTheChainStillStartsAtTheExtendedStart) {
  // L1 moves up by one cylinder (overlapping, in windows of 627 sectors: its map is smaller): its
  // record moves to cylinder 4 and a first record without a drive keeps
  // cylinder 3, where the chain begins.
  Machine m = UpMachine();
  OpenMachine(m);
  partition_info_tag* l1 = Part(kL1);
  ASSERT_NE(l1, nullptr);
  const uint32_t to = C(4) + kTrack;
  std::string expected = m.Copy("expected.img");
  WriteSectors(expected, C(3), TableSector({{1, 0, 0x05, C(4), C(2), C(1)}}));
  WriteSectors(expected, C(4), TableSector({{0, 0, 0x83, to, kLSize, kTrack}, {1, 0, 0x05, C(6), C(2), C(3)}}));
  WriteSectors(expected, to, Pattern(kL1, kLSize, 0x11));

  ASSERT_EQ(ksMove(l1, to, 0), 0) << Log();
  EXPECT_NE(Log().find("window of 627 units"), std::string::npos);
  EXPECT_EQ(Cmp(expected, m.Img()), "same");
  const std::vector<SfPart> want = {
      {kTrack, C(1) - kTrack, 0x06}, {C(3), C(5), 0x05}, {to, kLSize, 0x83}, {C(6) + kTrack, kLSize, 0x83}};
  EXPECT_EQ(SfdiskParts(m.Img()), want);
  ExpectVerified(m.Img());
  ExpectParted(m.Img(), {want[0], want[2], want[3]});
  Reopen(m);
  ASSERT_NE(Part(to), nullptr);
  EXPECT_EQ(Part(to)->ulSize, kLSize);
}

// A cancel after the extended partition grew for the drive: the drive and its
// record go back, the extended partition keeps its new start with a first
// record without a drive there, and the chain reads as before.
TEST_F(KsMove, CancelledMoveBelowTheExtendedPartitionLeavesAValidChain) {
  Machine m = LogicalMachine(C(3), "Memory=1\n");
  OpenMachine(m);
  partition_info_tag* l1 = Part(kL1);
  std::string expected = m.Copy("expected.img");
  WriteSectors(expected, 0, TableSector({kP1Entry, {1, 0, 0x05, C(1), C(6), C(1)}}));
  WriteSectors(expected, C(1), TableSector({{1, 0, 0x05, C(3), C(2), C(2)}}));
  WriteSectors(expected, C(3), TableSector({{0, 0, 0x83, kL1, kLSize, kTrack}, {1, 0, 0x05, C(5), C(2), C(4)}}));
  // Cancelled after the last write (the places do not overlap).
  WriteSectors(expected, C(1) + kTrack, Pattern(kL1, kLSize, 0x11));
  vt::test::TestBridge bridge;
  bridge.hook = [&](const vt::test::BridgeCall& c, uint32_t*) -> std::optional<int> {
    if (c.slot == "Progress" && MovingPercent(c) == 100) return UIBRIDGE_NO;
    return std::nullopt;
  };
  EXPECT_EQ(ksMove(l1, C(1) + kTrack, 0), KSERR_CANCELLED) << Log();
  EXPECT_EQ(Cmp(expected, m.Img()), "same");
  const std::vector<SfPart> want = {
      {kTrack, C(1) - kTrack, 0x06}, {C(1), C(6), 0x05}, {kL1, kLSize, 0x83}, {kL2, kLSize, 0x83}};
  EXPECT_EQ(SfdiskParts(m.Img()), want);
  ExpectVerified(m.Img());
  ExpectParted(m.Img(), {want[0], want[2], want[3]});
  EXPECT_EQ(l1->ulStart, kL1);
  EXPECT_EQ(l1->ulEpbrSect, C(3));
  Reopen(m);
  ASSERT_NE(Part(kL1), nullptr);
  EXPECT_EQ(Disk0()->piExtended->ulStart, C(1));
}

// Moving up, the first windows are written above the old area: a cancel
// there puts the entry's size, start and type back.
TEST_F(KsMove, CancelledLogicalMoveUpRestoresTheEntry) {
  Machine m = UpMachine();
  OpenMachine(m);
  const std::string before = m.Copy("before.img");
  partition_info_tag* l1 = Part(kL1);
  vt::test::TestBridge bridge;
  int first = -1;
  bridge.hook = [&](const vt::test::BridgeCall& c, uint32_t*) -> std::optional<int> {
    const int at = c.slot == "Progress" ? MovingPercent(c) : -1;
    if (at < 0) return std::nullopt;
    if (first < 0) first = at;
    return at >= first + 5 ? std::optional<int>(UIBRIDGE_NO) : std::nullopt;
  };
  EXPECT_EQ(ksMove(l1, C(4) + kTrack, 0), KSERR_CANCELLED) << Log();
  EXPECT_EQ(Log().find("no way back"), std::string::npos);
  EXPECT_EQ(Cmp(before, m.Img(), 0, C(5)), "same");
  EXPECT_EQ(Cmp(before, m.Img(), C(6), C(4)), "same");
  EXPECT_NE(Cmp(before, m.Img(), C(5), C(1)), "same");  // free space was written
  EXPECT_EQ(SfdiskParts(m.Img()), (std::vector<SfPart>{{kTrack, C(1) - kTrack, 0x06},
                                                       {C(3), C(5), 0x05},
                                                       {kL1, kLSize, 0x83},
                                                       {C(6) + kTrack, kLSize, 0x83}}));
  ExpectVerified(m.Img());
  EXPECT_EQ(l1->ulStart, kL1);
  EXPECT_EQ(l1->ulSize, kLSize);
  EXPECT_FALSE(l1->ulFlags & (PI_IN_PROGRESS_TYPE | PI_LOCKED));
}

// The extended partition itself: its start moves by records alone.
TEST_F(KsMove, ExtendedPartitionStartMovesDown) {
  Machine m = LogicalMachine();
  OpenMachine(m);
  std::string expected = m.Copy("expected.img");
  WriteSectors(expected, 0, TableSector({kP1Entry, {1, 0, 0x05, C(1), C(6), C(1)}}));
  WriteSectors(expected, C(1), TableSector({{1, 0, 0x05, C(3), C(2), C(2)}}));
  WriteSectors(expected, C(3), TableSector({{0, 0, 0x83, kL1, kLSize, kTrack}, {1, 0, 0x05, C(5), C(2), C(4)}}));

  ASSERT_EQ(ksMove(Disk0()->piExtended, C(1), 0), 0) << Log();
  EXPECT_EQ(Cmp(expected, m.Img()), "same");
  const std::vector<SfPart> want = {
      {kTrack, C(1) - kTrack, 0x06}, {C(1), C(6), 0x05}, {kL1, kLSize, 0x83}, {kL2, kLSize, 0x83}};
  EXPECT_EQ(SfdiskParts(m.Img()), want);
  ExpectVerified(m.Img());
  ExpectParted(m.Img(), {want[0], want[2], want[3]});

  // And back up onto the first drive's record, which heads the chain again.
  Reopen(m);
  ASSERT_EQ(ksMove(Disk0()->piExtended, C(3), 0), 0) << Log();
  WriteSectors(expected, 0, TableSector({kP1Entry, {1, 0, 0x05, C(3), C(4), C(3)}}));
  WriteSectors(expected, C(3), TableSector({{0, 0, 0x83, kL1, kLSize, kTrack}, {1, 0, 0x05, C(5), C(2), C(2)}}));
  EXPECT_EQ(Cmp(expected, m.Img(), 0, C(1)), "same");
  EXPECT_EQ(Cmp(expected, m.Img(), C(3), C(7)), "same");
  EXPECT_EQ(SfdiskParts(m.Img()), (std::vector<SfPart>{want[0], {C(3), C(4), 0x05}, want[2], want[3]}));
  ExpectVerified(m.Img());
}

// A drive created in the room the extended partition grew down into, right
// after the move and after reading the tables again: it heads the chain.
TEST_F(KsMove, DriveCreatedInFrontAfterTheExtendedPartitionGrewDown) {
  for (const bool reread : {true, false}) {
    SCOPED_TRACE(reread ? "tables read again" : "records kept");
    Machine m = LogicalMachine();
    OpenMachine(m);
    ASSERT_EQ(ksMove(Disk0()->piExtended, C(1), 0), 0) << Log();
    if (reread) Reopen(m);
    ASSERT_TRUE(ksChainSound(Disk0())) << Log();
    ASSERT_EQ(ksCreatePartition(Disk0(), 0x06, C(1), C(2), -1), 0) << Log();
    const std::vector<SfPart> want = {{kTrack, C(1) - kTrack, 0x06},
                                      {C(1), C(6), 0x05},
                                      {C(1) + kTrack, C(2) - kTrack, 0x06},
                                      {kL1, kLSize, 0x83},
                                      {kL2, kLSize, 0x83}};
    EXPECT_EQ(SfdiskParts(m.Img()), want);
    ExpectVerified(m.Img());
    ExpectParted(m.Img(), {want[0], want[2], want[3], want[4]});
  }
}

// A cancel while a logical drive moves down puts its record and the chain
// back exactly, although the data had already been written over the old
// record's sector.  L2 lies one sector after its record (as some tools lay
// drives out); the table editor would give a moved drive a whole track.
//
//   EXT cyl 3 .. 7: L1 cyl 3 + 1 track .. 4, free, L2's record at cyl 6 - 1,
//   L2 cyl 6 .. 7.
Machine OneSectorMachine() {
  Machine m(10, "Memory=1\n");
  m.Table(0, {kP1Entry, {1, 0, 0x05, C(3), C(4), C(3)}});
  m.Table(C(3), {{0, 0, 0x83, kL1, C(1) - kTrack, kTrack}, {1, 0, 0x05, C(6) - 1, C(1) + 1, C(3) - 1}});
  m.Table(C(6) - 1, {{0, 0, 0x83, C(6), C(1), 1}});
  m.Fill(kL1, C(1) - kTrack, 0x11);
  m.Fill(C(6), C(1), 0x22);
  return m;
}

TEST_F(KsMove, CancelledLogicalMoveRestoresItsRecord) {
  Machine m = OneSectorMachine();
  OpenMachine(m);
  const std::string before = m.Copy("before.img");
  partition_info_tag* l2 = Part(C(6));
  ASSERT_NE(l2, nullptr);
  vt::test::TestBridge bridge;
  // Cancelled after the last write: every sector of the new place is written,
  // the old record's sector (its last) too.
  bridge.hook = [&](const vt::test::BridgeCall& c, uint32_t*) -> std::optional<int> {
    if (c.slot == "Progress" && MovingPercent(c) == 100) return UIBRIDGE_NO;
    return std::nullopt;
  };
  EXPECT_EQ(ksMove(l2, C(5), 0), KSERR_CANCELLED) << Log();
  EXPECT_EQ(Cmp(before, m.Img(), 0, C(5) - kTrack), "same");
  EXPECT_EQ(Cmp(before, m.Img(), C(6) - 1, C(1) + 1), "same");
  EXPECT_EQ(ReadSectors(m.Img(), C(5), C(1) - 1), Pattern(C(6), C(1) - 1, 0x22));
  const std::vector<SfPart> want = {
      {kTrack, C(1) - kTrack, 0x06}, {C(3), C(4), 0x05}, {kL1, C(1) - kTrack, 0x83}, {C(6), C(1), 0x83}};
  EXPECT_EQ(SfdiskParts(m.Img()), want);
  ExpectVerified(m.Img());
  EXPECT_EQ(l2->ulStart, C(6));
  EXPECT_EQ(l2->ulEpbrSect, C(6) - 1);
  EXPECT_FALSE(l2->ulFlags & (PI_IN_PROGRESS_TYPE | PI_LOCKED));
  Reopen(m);
  ASSERT_NE(Part(C(6)), nullptr);
  EXPECT_EQ(Part(C(6))->ulEpbrSect, C(6) - 1);
}

TEST_F(KsMove, LogicalDriveOneSectorAfterItsRecordMoves) {
  Machine m = OneSectorMachine();
  OpenMachine(m);
  std::string expected = m.Copy("expected.img");
  WriteSectors(expected, C(3), TableSector({{0, 0, 0x83, kL1, C(1) - kTrack, kTrack},
                                            {1, 0, 0x05, C(5) - kTrack, C(1) + kTrack, C(2) - kTrack}}));
  WriteSectors(expected, C(5) - kTrack, TableSector({{0, 0, 0x83, C(5), C(1), kTrack}}));
  WriteSectors(expected, C(5), Pattern(C(6), C(1), 0x22));
  ASSERT_EQ(ksMove(Part(C(6)), C(5), 0), 0) << Log();
  EXPECT_EQ(Cmp(expected, m.Img()), "same");
  ExpectVerified(m.Img());
  ExpectParted(m.Img(), {{kTrack, C(1) - kTrack, 0x06}, {kL1, C(1) - kTrack, 0x83}, {C(5), C(1), 0x83}});
}

// A logical drive whose end is not on a cylinder boundary: the entry cannot
// be cut back to the drive's size after the data moved, and the caller hears
// of it (the data is at the new place, the entry spans both places).
TEST_F(KsMove, FailedResizeOfAMovedLogicalDriveIsReported) {
  Machine m = LogicalMachine();
  const uint32_t size = kLSize - 100;
  m.Table(C(3), {{0, 0, 0x06, kL1, size, kTrack}, {1, 0, 0x05, C(5), C(2), C(2)}});
  // A FAT boot sector (so the type is known and the move takes every sector).
  std::vector<uint8_t> boot = Pattern(kL1, 1, 0x11);
  boot[11] = 0x00;
  boot[12] = 0x02;
  boot[510] = 0x55;
  boot[511] = 0xAA;
  WriteSectors(m.Img(), kL1, boot);
  WithoutFatDriver();
  OpenMachine(m, true, true);
  partition_info_tag* l1 = Part(kL1);
  ASSERT_NE(l1, nullptr);
  ASSERT_EQ(l1->ucFsType, FS_FAT);
  const uint32_t to = C(1) + kTrack;
  const int rc = ksMove(l1, to, 0);
  EXPECT_EQ(rc, KSERR_RESIZE_NOT_ALIGNED) << Log();
  EXPECT_NE(Log().find("could not be cut back"), std::string::npos) << Log();
  // The data and the table are at the new place (type restored), the entry
  // reaching to the old end.
  std::vector<uint8_t> moved = Pattern(kL1, size, 0x11);
  std::memcpy(moved.data(), boot.data(), 512);
  put_le32(moved.data(), 28, kTrack);  // a logical drive's hidden sectors: one track
  EXPECT_EQ(ReadSectors(m.Img(), to, size), moved);
  EXPECT_EQ(SfdiskParts(m.Img())[2], (SfPart{to, kL1 + size - to, 0x06}));
  ExpectVerified(m.Img());
}

// ---------------------------------------------------------------------------
// Cylinder 1023: a FAT16 partition that comes to end beyond it gets the LBA
// type, and the plain type again when it moves back.

TEST_F(KsMove, Fat16PastCylinder1023GetsTheLbaType) {
  Machine m(1030);
  const uint32_t at = C(1021), size = C(2);
  m.Table(0, {{0, 0, 0x06, at, size, at}});
  std::vector<uint8_t> data = Pattern(at, size, 0x33);
  data[11] = 0x00;
  data[12] = 0x02;
  data[510] = 0x55;
  data[511] = 0xAA;
  put_le32(data.data(), 28, at);
  WriteSectors(m.Img(), at, data);
  WithoutFatDriver();
  OpenMachine(m);
  partition_info_tag* p = Part(at);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->ucFsType, FS_FAT);

  // The question: "no" leaves everything as it was.
  {
    vt::test::TestBridge bridge;
    bridge.Answer("YesNo", UIBRIDGE_NO);
    EXPECT_EQ(ksMove(p, C(1023), 0), UIBRIDGE_NO);
    EXPECT_EQ(bridge.Texts("YesNo"), (std::vector<std::string>{"YesNo(552,551,0,0)"}));
    EXPECT_EQ(ReadSectors(m.Img(), at, size), data);
    EXPECT_EQ(ReadSectors(m.Img(), 0, 1), TableSector({{0, 0, 0x06, at, size, at}}));
  }

  const std::string expected = m.Copy("expected.img");
  for (const auto& [to, type] : {std::pair<uint32_t, uint8_t>{C(1023), 0x0E}, {C(1021), 0x06}}) {
    SCOPED_TRACE(to);
    vt::test::TestBridge bridge;
    ASSERT_EQ(ksMove(p, to, 0), 0) << Log();
    EXPECT_EQ(bridge.Count("YesNo"), to == C(1023) ? 1u : 0u);
    EXPECT_EQ(p->ucType, type);
    // The boot sector's hidden-sector count follows the partition's start.
    std::vector<uint8_t> want = data;
    put_le32(want.data(), 28, to);
    WriteSectors(expected, to, want);
    WriteSectors(expected, 0, TableSector({{0, 0, type, to, size, to}}));
    EXPECT_EQ(Cmp(expected, m.Img(), 0, 1), "same");
    EXPECT_EQ(Cmp(expected, m.Img(), to, size), "same");
    EXPECT_EQ(SfdiskParts(m.Img()), (std::vector<SfPart>{{to, size, type}}));
    ExpectVerified(m.Img());
  }
}

// ---------------------------------------------------------------------------
// The pieces.

TEST_F(KsMove, MountVolumeTakesTheRegisteredClassOrTheRawOne) {
  Machine m = RawMachine();
  OpenMachine(m);
  partition_info_tag* p2 = Part(kP2);
  partition_info_tag* p1 = Part(kTrack);
  ASSERT_EQ(p1->ucFsType, FS_UNFORMATTED);

  uint32_t flags = 0;
  VOLUME_BASE* v = nullptr;
  ASSERT_EQ(MountVolume(p2, &flags, &v), 0);
  EXPECT_EQ(flags, MOVE_FLAG_RAW);
  EXPECT_EQ(p2->pVolume, v);
  // A second volume for the same partition is refused and not kept.
  uint32_t flags2 = 0;
  VOLUME_BASE* v2 = reinterpret_cast<VOLUME_BASE*>(1);
  EXPECT_EQ(MountVolume(p2, &flags2, &v2), KSERR_VOLUME_IN_USE);
  EXPECT_EQ(v2, nullptr);
  EXPECT_EQ(p2->pVolume, v);
  delete v;
  EXPECT_EQ(p2->pVolume, nullptr);

  // Unformatted: the base volume, not raw.
  flags = 0;
  ASSERT_EQ(MountVolume(p1, &flags, &v), 0);
  EXPECT_EQ(flags, 0u);
  delete v;

  UseLinuxVolume(MakeSparse);
  flags = 0;
  ASSERT_EQ(MountVolume(p2, &flags, &v), 0);
  EXPECT_EQ(flags, 0u);
  EXPECT_NE(dynamic_cast<SparseVolume*>(v), nullptr);
  delete v;
}

TEST_F(KsMove, CheckRunsTheRegisteredCheck) {
  Machine m = RawMachine();
  OpenMachine(m);
  partition_info_tag* p2 = Part(kP2);
  static int calls = 0;
  static int answer = 0;
  UseLinuxCheck([](partition_info_tag*) { ++calls; return answer; });
  calls = 0;
  answer = 1234;
  p2->ulFlags &= ~PI_CHECKED;
  EXPECT_EQ(Check(p2), 1234);
  EXPECT_FALSE(p2->ulFlags & PI_CHECKED);
  answer = 0;
  EXPECT_EQ(Check(p2), 0);
  EXPECT_TRUE(p2->ulFlags & PI_CHECKED);
  EXPECT_EQ(calls, 2);
  // A type that may not be moved: marked checked, 1, the check not run.
  gulLibFlags &= ~KSLIB_MOVE_UNKNOWN;
  p2->ulFlags &= ~PI_CHECKED;
  EXPECT_EQ(Check(p2), KSERR_NOT_APPLICABLE);
  EXPECT_TRUE(p2->ulFlags & PI_CHECKED);
  EXPECT_EQ(calls, 2);
}

TEST(FindNextWindow, AscendingAndDescending) {
  STATE_MAP map;
  ASSERT_EQ(map.Init(100), 0);
  map.SetRange(10, 5);   // 10-14
  map.SetRange(20, 30);  // 20-49
  map.Set(99);
  uint32_t count = 7;
  // Ascending: from the next used unit, up to the window's number of used units.
  EXPECT_EQ(FindNextWindow(0, MOVE_FLAG_DOWN, &map, 100, 8, 0, &count), 10u);
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(FindNextWindow(0, MOVE_FLAG_UP, &map, 100, 8, 15, &count), 20u);  // no overlap: ascending
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(FindNextWindow(0, MOVE_FLAG_DOWN | MOVE_FLAG_OVERLAP, &map, 100, 100, 50, &count), 99u);
  EXPECT_EQ(count, 1u);
  // Unit 99 lies beyond a 99-unit volume: nothing left.
  EXPECT_EQ(FindNextWindow(0, MOVE_FLAG_DOWN, &map, 99, 8, 50, &count), 0u);
  EXPECT_EQ(count, 0u);
  // Descending: the span of the window size ending at the last used unit.
  const uint32_t up = MOVE_FLAG_UP | MOVE_FLAG_OVERLAP;
  EXPECT_EQ(FindNextWindow(100, up, &map, 100, 8, 0, &count), 92u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(FindNextWindow(92, up, &map, 100, 8, 0, &count), 42u);
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(FindNextWindow(20, up, &map, 100, 8, 0, &count), 7u);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(FindNextWindow(12, up, &map, 100, 20, 0, &count), 0u);  // the end is below the window
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(FindNextWindow(10, up, &map, 100, 8, 0, &count), 0u);
  EXPECT_EQ(count, 0u);
}

TEST_F(KsMove, ForcedTransfersSkipWhatFailsAndSayHowMuch) {
  Machine m = RawMachine("", "BadSectors=" + std::to_string(kP2 + 5) + "\n");
  OpenMachine(m);
  uint32_t h = Open(Part(kP2));
  std::vector<uint8_t> buf(10 * 512, 0xEE);
  EXPECT_EQ(ForceRead(h, buf.data(), 0, 10, 512), 1u);
  std::vector<uint8_t> want = Pattern(kP2, 10, kSeed);
  std::memset(want.data() + 5 * 512, 0, 512);
  EXPECT_EQ(buf, want);
  // Two 512-byte sectors a unit: the unit holding the bad sector goes whole.
  std::fill(buf.begin(), buf.end(), 0xEE);
  EXPECT_EQ(ForceRead(h, buf.data(), 0, 5, 1024), 1u);
  want = Pattern(kP2, 10, kSeed);
  std::memset(want.data() + 4 * 512, 0, 1024);
  EXPECT_EQ(buf, want);

  std::vector<uint8_t> out(10 * 512, 0x77);
  EXPECT_EQ(ForceWrite(h, out.data(), 0, 10, 512), 1u);
  std::vector<uint8_t> after = ReadSectors(m.Img(), kP2, 10);
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 5 * 512, after.begin() + 6 * 512),
            Pattern(kP2 + 5, 1, kSeed));
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 5 * 512), std::vector<uint8_t>(5 * 512, 0x77));
  // Beyond the partition nothing is transferred, and every sector counts.
  EXPECT_EQ(ForceRead(h, buf.data(), kP2Size - 2, 4, 512), 2u);
  EXPECT_EQ(ksLogClose(h), 0);
}

}  // namespace
