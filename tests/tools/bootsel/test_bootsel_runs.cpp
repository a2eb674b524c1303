// ksbootnt run over machine directories: a table of runs, each on a fresh
// machine, judged by sfdisk --json (types and the one active entry), file
// (the active entry), cmp (every other byte of both disks), the exit code,
// whether a restart was recorded, and what the program printed; the listing
// to the byte; power cuts (FailWritesAfter=) at every write of a selection;
// and a library that does not open.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/bootsel/bootsel_machine.h"

namespace {

using bootsel_test::BootMachine;
using bootsel_test::kCyl;
using bootsel_test::Layout;

// Layout A: slots 06 DOS (ID 1, active), 07 (ID 2), 83 (ID 3), extended.
// Layout B: slots 07 NTFS 3.1 (ID 3, active), 16 HIDDEN (ID 1), extended, 93 (ID 2).
// Layout C: slots 06 DOS (ID 1, active), 1E LBAHID (ID 2), 82 (ID 3), extended.
struct Case {
  const char* name;
  Layout layout;
  std::vector<std::string> args;
  std::string keys;
  int exitCode;
  bool restart;
  std::vector<int> types;  // after the run, in slot order
  int active;              // slot of the active entry after the run
  std::vector<std::string> says;
  std::vector<std::string> saysNot = {};
  std::string machineLines = "";
};

const std::vector<int> kA = {0x06, 0x07, 0x83, 0x05};
const std::vector<int> kB = {0x07, 0x16, 0x05, 0x93};
const std::vector<int> kC = {0x06, 0x1E, 0x82, 0x05};

const char kInvalidId[] = "\nError:  Invalid partition ID number.\n\nPlease enter a number in the range 1-3.\n";
const char kNotPrimary[] = "\nError:  The partition you selected is not a primary partition\n";
const char kInvalidParameter[] = "\nError:  You have entered an invalid parameter.\n\nPlease try again.\n";
const char kPrompt[] =
    "\n\nSelect the operating system partition you wish to boot\nusing one of the partition IDs above.\n\n"
    "Enter ID:  ";
const char kUnhideQuestion[] =
    "OS/2 and Windows 95 do not support multiple visible\nprimary partitions. If you unhide this partition and "
    "then\nboot OS/2 or Windows 95, data loss can occur.\nContinue with unhide? (Y/N): ";

const Case kCases[] = {
    // The second ID active, the DOS volume (C:) hidden; no restart, 33 for the lettered change.
    {"IdTwoMarkActiveOnly", Layout::kA, {"/P:2", "/A"}, "", 33, false, {0x16, 0x07, 0x83, 0x05}, 1, {}},
    // By label, case-blind: DOS is active already, so no boot write; 07 is hidden.
    {"ByLabel", Layout::kA, {"/V:dos"}, "", 0, true, {0x06, 0x17, 0x83, 0x05}, 0, {}},
    {"UnknownLabel", Layout::kA, {"/V:NOSUCH"}, "", 0, false, kA, 0, {"\nError:  Invalid volume label \"NOSUCH\".\n"}},
    {"IdFive", Layout::kA, {"/P:5"}, "", 0, false, kA, 0, {kInvalidId}},
    {"InvalidThenId", Layout::kA, {"/X", "/P:1"}, "", 0, true, {0x06, 0x17, 0x83, 0x05}, 0, {}, {"invalid"}},
    {"IdThenInvalid", Layout::kA, {"/P:1", "/X"}, "", 0, false, kA, 0, {kInvalidParameter}},
    {"Usage",
     Layout::kA,
     {"/?"},
     "",
     0,
     false,
     kA,
     0,
     {"KS Boot marks the selected partition active and reboots the computer.\n\nUsage:\tksboot [switches]\n\n",
      "     ksboot /V:UPC\tSelect operating system partition\n\t\t\t\twith volume label \"UPC\"\n\t"},
     {"Enter ID"}},
    {"OsVersion",
     Layout::kA,
     {"/OS"},
     "y",
     0,
     false,
     kA,
     0,
     {"Push 'Y' to print _osmajor and _osminor (Y/N)?\n\nOS Major:  4\n\nOS Minor:  0\n"}},
    // "/A" alone asks, and the choice made there still keeps the restart back.
    {"MarkActiveOnlyAsks", Layout::kA, {"/A"}, "2\n", 33, false, {0x16, 0x07, 0x83, 0x05}, 1, {kPrompt}},
    {"TypedZero", Layout::kA, {}, "0\n", 0, false, kA, 0, {std::string(kPrompt) + "0\n" + kInvalidId}},
    // 7 is no ID: refused, and no unused slot stands in for it.
    {"TypedUnlistedId", Layout::kA, {}, "7\n", 0, false, kA, 0, {std::string("7\n") + kNotPrimary}},
    {"TypedFour", Layout::kA, {}, "4\n", 0, false, kA, 0, {kNotPrimary}},
    {"TypedNothing", Layout::kA, {}, "\n", 0, false, kA, 0, {kInvalidId}},
    // Linux: active, nothing hidden.
    {"TypedLinux", Layout::kA, {}, "3\n", 0, true, kA, 2, {}},
    {"ActiveOneAgain", Layout::kA, {"/P:1"}, "", 0, true, {0x06, 0x17, 0x83, 0x05}, 0, {}},
    {"NotNt",
     Layout::kA,
     {},
     "1\n",
     23,
     false,
     kA,
     0,
     {"Error:  The disks could not be read: Unsupported version of operating system (error 23).\n"},
     {"Enter ID", "Disk 1"},
     "Version=95\n"},
    // 0x93 is no hidden DOS type: it is made active and keeps its type.
    {"OtherHiddenTypeKept", Layout::kB, {"/P:2"}, "", 0, true, {0x07, 0x16, 0x05, 0x93}, 3, {}},
    // The hidden FAT16 partition: the NTFS volume is hidden, the choice unhidden.
    {"HiddenFatChosen", Layout::kB, {"/P:1"}, "", 0, true, {0x17, 0x06, 0x05, 0x93}, 1, {}, {"(Y/N)"}},
    // Hidden 1E: its activation hides nothing, so DOS stays visible and
    // unhiding asks first.
    {"UnhideYes", Layout::kC, {"/P:2"}, "y\n", 0, true, {0x06, 0x0E, 0x82, 0x05}, 1, {kUnhideQuestion}},
    {"UnhideNoKeepsTheChoiceActive", Layout::kC, {"/P:2"}, "n\n", 0, true, kC, 1, {kUnhideQuestion}},
    {"UnhideWrongAnswerFirst",
     Layout::kC,
     {"/P:2", "/A"},
     "maybe\n\nY\n",
     0,  // no restart, and none due: the unhidden partition has no letter
     false,
     {0x06, 0x0E, 0x82, 0x05},
     1,
     {std::string(kUnhideQuestion) + "maybe\nInvalid answer - Enter 'Y' for Yes or 'N' for No: \nInvalid answer - "
                                     "Enter 'Y' for Yes or 'N' for No: Y\n"}},
    // Linux swap cannot be the active partition.
    {"SwapCannotBeActive",
     Layout::kC,
     {"/P:3"},
     "",
     1,
     false,
     kC,
     0,
     {"\nError:  The partition you selected cannot be made the active partition.\n"}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KsBootRuns : public ::testing::TestWithParam<Case> {};

TEST_P(KsBootRuns, Run) {
  if (!bootsel_test::HaveTools()) GTEST_SKIP() << "sfdisk, mkfs.fat, mkntfs, mtools, file, cmp or script missing";
  const Case& c = GetParam();
  BootMachine m(c.layout, c.machineLines);
  const auto r = m.Run(c.args, c.keys);
  EXPECT_EQ(r.status, c.exitCode) << r.out << r.err;
  EXPECT_EQ(m.RestartRecorded(), c.restart) << r.out;
  m.ExpectDisks(c.types, c.active);
  EXPECT_EQ(r.out.rfind("\n\n\n\nKS Boot -- Version 1.0\n", 0), 0u) << r.out;
  for (const std::string& s : c.says) EXPECT_NE(r.out.find(s), std::string::npos) << "wants: " << s << "\n" << r.out;
  for (const std::string& s : c.saysNot) EXPECT_EQ(r.out.find(s), std::string::npos) << "not: " << s << "\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Table, KsBootRuns, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Megabytes with one decimal, tenths rounded half up.
std::string Mb(uint32_t sectors) {
  const uint64_t tenths = (uint64_t{sectors} * 10 + 1024) / 2048;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string Row(const char* id, const std::string& volume, const char* type, const char* status, uint32_t size,
                uint32_t used, uint32_t free) {
  char b[160];
  std::snprintf(b, sizeof b, "%s%-16s%-13s%-17s%8s %8s %8s\n", id, volume.c_str(), type, status, Mb(size).c_str(),
                Mb(used).c_str(), Mb(free).c_str());
  return b;
}

const char kHeading[] =
    "\n================================== Disk 1 ==================================\n"
    "ID  Volume          Type         Status           Size(MB) Used(MB) Free(MB)\n"
    "--  --------------- ------------ ---------------- -------- -------- --------\n";

TEST(KsBootListing, ShowsTheSelectablePrimariesOfTheFirstDisk) {
  if (!bootsel_test::HaveTools()) GTEST_SKIP();
  BootMachine m(Layout::kA);
  const uint32_t dosSize = 2 * kCyl - 63;
  const uint32_t dosFree = m.FatFreeSectors(63);
  ASSERT_GT(dosSize - dosFree, 64u) << "README.TXT takes room";
  const auto r = m.Run({"/S"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n\n\n\nKS Boot -- Version 1.0\nCopyright (c) Kestrelond.  All rights reserved.\n" +
                       std::string(kHeading) +
                       Row("\x10" "1  ", "C:DOS", "FAT", "Primary,Bootable", dosSize, dosSize - dosFree, dosFree) +
                       Row(" 2  ", "*:", "Unknown 10", "Unformatted", 2 * kCyl, 0, 2 * kCyl) +
                       Row(" 3  ", "*:", "Unknown 0B", "Primary", 2 * kCyl, 2 * kCyl, 0));
  EXPECT_FALSE(m.RestartRecorded());
  m.ExpectDisks(kA, 0);
}

TEST(KsBootListing, IdsFollowTheDiskNotTheTableSlots) {
  if (!bootsel_test::HaveTools()) GTEST_SKIP();
  BootMachine m(Layout::kB);
  const auto r = m.Run({"/S"});
  EXPECT_EQ(r.status, 0);
  const size_t at = r.out.find(kHeading);
  ASSERT_NE(at, std::string::npos) << r.out;
  // The NTFS volume has its letter (C:, confirmed by its serial number; the
  // table reading takes no NTFS label); the hidden one has none.
  const std::string rows = r.out.substr(at + std::strlen(kHeading));
  EXPECT_EQ(rows.substr(0, 54), " 1  *:HIDDEN        FAT          Primary              ") << rows;
  EXPECT_NE(rows.find("\n 2  *:              Unknown 93   Primary              "), std::string::npos) << rows;
  EXPECT_NE(rows.find("\n\x10" "3  C:              NTFS         Primary,Bootable     "), std::string::npos) << rows;
}

// With the library's DBG switch the debug lines come to the console too: a
// bad sector where disk 1's table is gives the converted code.
TEST(KsBootListing, DebugLinesOnTheConsoleWithDbg) {
  if (!bootsel_test::HaveTools()) GTEST_SKIP();
  BootMachine m(Layout::kA, "", "BadSectors=0\n");
  auto r = m.Run({"/S"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("phyRead: 1884 0 1\n"), std::string::npos) << r.out;
  EXPECT_NE(vt::test::ReadFile(m.Dir() + "/debugoutput").find("phyRead: 1884 0 1\nOS Error 23 converted to 45\n"),
            std::string::npos);
  r = m.Run({"/S", "/DBG"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("phyRead: 1884 0 1\nOS Error 23 converted to 45\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kslib: OS Win32 4.0."), std::string::npos) << r.out;
  m.ExpectDisks(kA, 0);
}

// A power cut at each write of a selection: the table keeps exactly one
// active entry, the run ends with the write's error and no restart.
struct CutCase {
  const char* name;
  Layout layout;
  std::vector<std::string> args;
  std::string keys;
  // What the disk shows after a cut at write k (k = 0, 1, ...); the last row
  // is the uncut run's.
  std::vector<std::pair<std::vector<int>, int>> after;
};

const CutCase kCuts[] = {
    {"ActivateThenHide", Layout::kA, {"/P:2"}, "", {{kA, 0}, {kA, 1}, {{0x16, 0x07, 0x83, 0x05}, 1}}},
    {"ActivateHideUnhide",
     Layout::kB,
     {"/P:1"},
     "",
     {{kB, 0}, {kB, 1}, {{0x17, 0x16, 0x05, 0x93}, 1}, {{0x17, 0x06, 0x05, 0x93}, 1}}},
    {"ActivateAskUnhide", Layout::kC, {"/P:2"}, "y\n", {{kC, 0}, {kC, 1}, {{0x06, 0x0E, 0x82, 0x05}, 1}}},
    {"HideWithoutActivating", Layout::kA, {"/P:1"}, "", {{kA, 0}, {{0x06, 0x17, 0x83, 0x05}, 0}}},
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class KsBootCuts : public ::testing::TestWithParam<CutCase> {};

TEST_P(KsBootCuts, EveryWriteCut) {
  if (!bootsel_test::HaveTools()) GTEST_SKIP();
  const CutCase& c = GetParam();
  for (size_t k = 0; k < c.after.size(); ++k) {
    SCOPED_TRACE("FailWritesAfter=" + std::to_string(k));
    const bool cut = k + 1 < c.after.size();
    BootMachine m(c.layout, cut ? "FailWritesAfter=" + std::to_string(k) + "\n" : "");
    const auto r = m.Run(c.args, c.keys);
    EXPECT_EQ(r.status, cut ? 49 : 0) << r.out;  // ERROR_WRITE_FAULT
    EXPECT_EQ(m.RestartRecorded(), !cut);
    m.ExpectDisks(c.after[k].first, c.after[k].second);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, KsBootCuts, ::testing::ValuesIn(kCuts),
                         [](const ::testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

// Two volumes with one serial number: the library does not open, and the
// program says why before anything is asked.
TEST(KsBootOpenFailure, DuplicateSerialNumbersAre118WithTheirText) {
  if (!bootsel_test::HaveTools()) GTEST_SKIP();
  vt::test::TempDir dir;
  const std::string d0 = dir / "disk0.img", d1 = dir / "disk1.img";
  vt::test::MakeSparseImage(d0, 12ull * kCyl * 512);
  vt::test::Sfdisk(d0, "start=63, size=" + std::to_string(8 * kCyl - 63) + ", type=c, bootable\nstart=" +
                           std::to_string(8 * kCyl) + ", size=" + std::to_string(2 * kCyl) + ", type=6\n");
  ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "32", "-i", "3232CAFE", "--offset", "63", d0,
                           std::to_string((8 * kCyl - 63) / 2)})
                .status,
            0);
  bootsel_test::Mkfat(d0, 8 * kCyl, 2 * kCyl, "5E5E0001", "ONE");
  vt::test::MakeSparseImage(d1, 4ull * kCyl * 512);
  vt::test::Sfdisk(d1, "start=63, size=" + std::to_string(2 * kCyl - 63) + ", type=6\n");
  bootsel_test::Mkfat(d1, 63, 2 * kCyl - 63, "5E5E0001", "TWO");
  vt::test::WriteFile(dir / "machine.ini", "[Machine]\nWindowsDirectory=C:\\WINNT\n[Disk0]\nImage=disk0.img\n"
                                           "[Disk1]\nImage=disk1.img\n");
  const std::string before = vt::test::Sha256(d0);
  setenv("VT_MACHINE", dir.path().c_str(), 1);
  const auto r = vt::test::Run({KSBOOTNT}, "1\n");
  unsetenv("VT_MACHINE");
  EXPECT_EQ(r.status, 118) << r.out;
  EXPECT_NE(r.out.find("\nError:  The disks could not be read: Two volumes have the same serial number (error 118).\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Enter ID"), std::string::npos) << r.out;
  EXPECT_EQ(vt::test::Sha256(d0), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "restart"));
}

// A restart that cannot be recorded (the user lacks the shutdown privilege):
// the framed message after the machine's shortened wait, and the program
// ends once nobody is left to restart the machine.
TEST(KsBootRestart, UnrecordedRestartShowsTheFramedMessage) {
  if (!bootsel_test::HaveTools()) GTEST_SKIP();
  BootMachine m(Layout::kA, "Administrator=0\n");
  const auto r = m.Run({"/P:3"}, "x");
  EXPECT_EQ(r.status, 33);
  EXPECT_FALSE(m.RestartRecorded());
  EXPECT_NE(r.out.find("\n\n\n\n\n\n\n\n\n\n\n"
                       "+--------------------------------------+\n"
                       "| Vantorel was unable to reboot        |\n"
                       "| your machine.  Please reboot your    |\n"
                       "| machine now. (Press Ctrl-Alt-Del)    |\n"
                       "+--------------------------------------+\n"),
            std::string::npos)
      << r.out;
  m.ExpectDisks(kA, 2);
}

}  // namespace
