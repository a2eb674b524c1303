// The pattern table, progress and Cancel of the search, long paths, and the
// reference rules on their own (shortcuts whose fields lie, a randomized run
// over damaged shortcuts).
#include <random>

#include "tests/support/lnk_writer.h"
#include "tests/tools/remap/remap_machine.h"
#include "tools/remap/lettrune.h"
#include "tools/remap/refs.h"

using namespace remaptest;

TEST(RemapPatterns, Table) {
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "*.x" + std::to_string(i) + "\r\n";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"one pattern, blanks, comment", "   *.txt    // text files\r\n", {"*.txt"}},
      {"comments only", "// none\r\n   // still none\r\n\r\n", {}},
      {"tab before, LF ends", "\t*.ini\n*.bat", {"*.ini", "*.bat"}},
      {"17 characters cut to 12", "ABCDEFGHIJKLMNOPQ\r\n", {"ABCDEFGHIJKL"}},
  };
  for (const Case& c : cases) EXPECT_EQ(remap::ParsePatterns(c.text), c.want) << c.what;
  const std::vector<std::string> got = remap::ParsePatterns(seventy);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front(), "*.x0");
  EXPECT_EQ(got.back(), "*.x63");
}

class RemapSearch : public ::testing::Test {
 protected:
  void Put(const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) {
      std::filesystem::create_directories(std::filesystem::path(m_.Scratch("in/" + name)).parent_path());
      vt::test::WriteFile(m_.Scratch("in/" + name), bytes);
    }
    m_.PutTree(m_.Scratch("in"));
  }
  std::vector<std::string> Found() {
    remap::Lettrune l(kProgramFolder, "D:", "E:");
    l.App().ScanFiles();
    return Describe(l.App().list);
  }
  RemapMachine m_;
};

// The pattern file beside the program: missing gives the defaults; comments
// only find nothing; one pattern finds only its files.
TEST_F(RemapSearch, PatternFileDecidesTheFiles) {
  Put({{"A.INI", "x=D:\\A\r\n"}, {"B.TXT", "D:\\B\r\n"}});
  RecordingBridge bridge;
  EXPECT_EQ(Found(), std::vector<std::string>{"D:\\A.INI"});
  vt::test::WriteFile(m_.Host("VANTOREL/KSMAP.DAT"), "// nothing here\r\n");
  w32ResetMachineForTesting();
  EXPECT_TRUE(Found().empty());
  vt::test::WriteFile(m_.Host("VANTOREL/KSMAP.DAT"), "  *.txt   // text\r\n");
  w32ResetMachineForTesting();
  EXPECT_EQ(Found(), std::vector<std::string>{"D:\\B.TXT"});
}

// Four selected items report 25, 50, 75 and 100; none selected reports nothing.
TEST_F(RemapSearch, ChangeProgressQuarters) {
  Put({{"A.INI", "D:\\A"}, {"B.INI", "D:\\B"}, {"C.INI", "D:\\C"}, {"E.INI", "D:\\E"}, {"F.INI", "D:\\F"}});
  RecordingBridge bridge;
  remap::Lettrune l(kProgramFolder, "D:", "E:");
  l.App().ScanFiles();
  ASSERT_EQ(l.App().list.fileCount, 5);
  l.App().list.first->selected = 0;
  const remap::ApplyCounts c = l.ChangeAll();
  EXPECT_EQ(bridge.Percents(remap::kProgressChange), (std::vector<int>{25, 50, 75, 100}));
  EXPECT_EQ(c.changed, 4);
  bridge.reports.clear();
  for (remap::ChangeItem* i = l.App().list.first; i; i = i->next) i->selected = 0;
  l.ChangeAll();
  EXPECT_TRUE(bridge.Percents(remap::kProgressChange).empty());
}

// A Cancel during the file search keeps what was found and skips the
// registry.
TEST_F(RemapSearch, CancelKeepsFindsAndSkipsRegistry) {
  std::map<std::string, std::string> files;
  for (int d = 0; d < 4; ++d)
    for (int f = 0; f < 5; ++f) files["DIR" + std::to_string(d) + "/F" + std::to_string(f) + ".INI"] = "D:\\X";
  Put(files);
  RecordingBridge bridge;
  m_.Merge("SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE",
           "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Remap]\n\"A\"=\"D:\\\\A\"\n");
  // Stop once the search pass is under way and has found something.
  remap::Lettrune l(kProgramFolder, "D:", "E:");
  bridge.answer = [&](int pct, uint32_t kind) { return kind == remap::kProgressFiles && l.App().list.fileCount >= 5 ? 7 : 0; };
  l.Scan();
  EXPECT_GE(l.App().list.fileCount, 5);
  EXPECT_LT(l.App().list.fileCount, 20);
  EXPECT_EQ(l.App().list.regCount, 0);
  EXPECT_TRUE(bridge.Percents(remap::kProgressRegistry).empty());
  // Without the Cancel all are found, the registry too, and the file
  // progress climbs to 100.
  bridge.answer = nullptr;
  bridge.reports.clear();
  remap::Lettrune all(kProgramFolder, "D:", "E:");
  all.Scan();
  EXPECT_EQ(all.App().list.fileCount, 20);
  EXPECT_EQ(all.App().list.regCount, 1);
  const std::vector<int> p = bridge.Percents(remap::kProgressFiles);
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.back(), 100);
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
}

// A file whose path would pass the system's limit is passed over; the rest
// of the drive is still searched.  An empty letter list searches no drive.
TEST_F(RemapSearch, LongPathsPassedOver) {
  std::string deep;
  for (int i = 0; i < 5; ++i) deep += std::string(60, static_cast<char>('a' + i)) + "/";
  Put({{deep + "LONG.INI", "D:\\LONG"}, {"SHORT.INI", "D:\\SHORT"}});
  RecordingBridge bridge;
  EXPECT_EQ(Found(), std::vector<std::string>{"D:\\SHORT.INI"});
  remap::Lettrune none(kProgramFolder, "D:", "E:");
  none.App().SetSearchDrives("");
  none.App().ScanFiles();
  EXPECT_EQ(none.App().list.fileCount, 0);
}

// ---------------------------------------------------------------------------
// Shortcut fields.

namespace {

std::vector<uint8_t> V(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

TEST(RemapLnk, DriveItemOnlyAfterTheComputerItem) {
  vt::test::LnkFields l;
  l.idList = vt::test::LnkDriveIdList("D:\\");
  std::vector<uint8_t> f = V(vt::test::MakeLnk(l));
  ASSERT_EQ(f[101], 'D');
  EXPECT_EQ(remap::FindInLnk(f, "D:"), std::vector<size_t>{101});
  // The first item is no computer item (another class): offset 101 is left.
  f[0x4E + 2] = 0x31;
  EXPECT_TRUE(remap::FindInLnk(f, "D:").empty());
}

TEST(RemapLnk, SpecialFolderBlockIsNoVolumeRecord) {
  vt::test::LnkFields l;
  l.target = "D:\\APP\\RUN.EXE";
  l.extraBlock = vt::test::LnkBlock(0xA0000005u, std::string("\x26\0\0\0\x14\0\0\0", 8));
  const std::vector<uint8_t> f = V(vt::test::MakeLnk(l));
  const std::vector<size_t> hits = remap::FindInLnk(f, "D:");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(std::string(f.begin() + hits[0], f.begin() + hits[0] + 14), "D:\\APP\\RUN.EXE");
}

// Damaged shortcuts (sizes and offsets rewritten at random, files cut short)
// never lead the search outside the file, and every place it names holds the
// letter and the colon.
TEST(RemapLnk, RandomDamageStaysInBounds) {
  std::mt19937 rng(4501);
  vt::test::LnkFields l;
  l.idList = vt::test::LnkDriveIdList("D:\\");
  l.target = "D:\\APP\\RUN.EXE";
  l.workingDir = "d:\\app";
  l.arguments = "D:\\x";
  l.unicode = true;
  const std::vector<uint8_t> good = V(vt::test::MakeLnk(l));
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> f = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) f[rng() % f.size()] = static_cast<uint8_t>(rng() % 3 == 0 ? 0xFF : rng());
    if (rng() % 4 == 0) f.resize(rng() % f.size());
    for (size_t at : remap::FindInLnk(f, "D:")) {
      ASSERT_LT(at + 1, f.size());
      ASSERT_TRUE(f[at] == 'D' || f[at] == 'd');
      ASSERT_EQ(f[at + (f[at + 1] == 0 ? 2 : 1)], ':');
    }
  }
}

TEST(RemapRefs, TextAndRegistryRules) {
  struct Case {
    const char* text;
    size_t fileHits;
    size_t regHits;
  };
  const Case cases[] = {
      {"D:", 1, 1},          {"d:", 1, 1},   {"D: data", 1, 1}, {"C:\\D:", 1, 0}, {"CARD:\\", 0, 0},
      {"DD:", 0, 0},         {"3D:\\x", 0, 0}, {"x;D:\\a;d:\\b", 2, 2}, {"D:x", 1, 0}, {"(D:\\)", 1, 1},
  };
  for (const Case& c : cases) {
    const std::string t = c.text;
    EXPECT_EQ(remap::FindText(reinterpret_cast<const uint8_t*>(t.data()), 0, t.size(), "D:").size(), c.fileHits) << t;
    EXPECT_EQ(remap::FindInRegText(t, 'D').size(), c.regHits) << t;
  }
  // A registry export doubles its backslashes.
  const std::string reg = "\"P\"=\"D:\\\\X\"";
  EXPECT_EQ(remap::FindText(reinterpret_cast<const uint8_t*>(reg.data()), 0, reg.size(), "D:\\", true).size(), 1u);
}
