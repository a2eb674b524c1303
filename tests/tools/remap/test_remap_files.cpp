// The file search and rewrite on a FAT drive that mkfs.fat made and mcopy
// filled: what is listed against grep over the same tree, what is written
// against cmp, lnkinfo and file.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "tests/support/lnk_writer.h"
#include "tests/tools/remap/remap_machine.h"
#include "tools/remap/lettrune.h"
#include "tools/remap/refs.h"

namespace fs = std::filesystem;
using namespace remaptest;

namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// A program group: "PMCC", its checksum, then paths among binary words.
std::string Group() {
  std::string g = "PMCC";
  g += Bytes({0, 0, 0x40, 0});
  g += std::string("Tools\0", 6) + Bytes({1, 0, 2, 0, 0xFF, 0x7F});
  g += std::string("D:\\APP\\RUN.EXE\0d:\\app\0", 22);
  g += Bytes({0x10, 0x20, 0x30});
  if (g.size() % 2) g.push_back('\0');
  std::vector<uint8_t> v(g.begin(), g.end());
  remap::FixGroupChecksum(&v);
  return std::string(v.begin(), v.end());
}

// A program-information file: title, program, working folder, parameters,
// and the extension signature `file` knows it by.
std::string Pif(const std::string& program, const std::string& folder) {
  std::string p(0x171, '\0');
  const std::string title = "Run App";
  p.replace(0x02, title.size(), title);
  p.replace(0x24, program.size(), program);
  p.replace(0x65, folder.size(), folder);
  p += std::string("MICROSOFT PIFEX\0", 16) + Bytes({0xFF, 0xFF, 0x00, 0x00, 0x71, 0x01});
  return p;
}

std::string SpecialFolderBlock() {
  // 16 bytes: size, signature 0xA0000005, folder id, offset into the ID list.
  return vt::test::LnkBlock(0xA0000005u, Bytes({0x26, 0, 0, 0, 0x14, 0, 0, 0}));
}

vt::test::LnkFields AppLink(bool unicode) {
  vt::test::LnkFields l;
  l.idList = vt::test::LnkDriveIdList("D:\\");
  l.target = "D:\\APP\\RUN.EXE";
  l.workingDir = "d:\\app";
  l.arguments = "/cfg=D:\\APP\\RUN.CFG";
  l.iconLocation = "D:\\APP\\RUN.ICO";
  l.description = "CARD: reader";
  l.unicode = unicode;
  return l;
}

// The tree the tests put on D:: name -> bytes.
std::map<std::string, std::string> Tree() {
  std::map<std::string, std::string> t;
  t["APP.INI"] = "[Paths]\r\nData=D:\\DATA\r\nlower=d:\\win\r\nCard=CARD:\r\nTwice=DD:\r\n";
  t["SETUP.REG"] = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\App]\r\n\"Path\"=\"D:\\\\APPS\"\r\n";
  t["AUTOEXEC.BAT"] = "SET PATH=d:\\dos;C:\\WIN\r\n";
  t["NOREF.BAT"] = "echo CARD: and DD: and 3D: only\r\n";
  t["CONFIG.SYS"] = "DEVICE=D:\\DRV\\X.SYS\r\n";
  t["DRIVER.SYS"] = Bytes({0x4D, 0x5A, 0, 0, 'd', ':', 0x90, 0, 0x20, 'D', ':', '\\', 0});
  t["HSPMODEM.INF"] = "HSP modem\r\nD:\\MODEM\r\n";
  t["OTHER.INF"] = "[x]\r\nD:\\SETUP\r\n";
  t["NOTES.TXT"] = "D:\\NOT\\A\\PATTERN\r\n";
  t["PROG.GRP"] = Group();
  t["RUN.PIF"] = Pif("D:\\APP\\RUN.EXE", "D:\\APP");
  t["RO.INI"] = "x=D:\\READONLY\r\n";
  t["SUB/DEEP/DEEP.CFG"] = "path d:\\deep\r\n";
  t["SUB/APP.LNK"] = vt::test::MakeLnk(AppLink(true));
  vt::test::LnkFields ansi = AppLink(false);
  ansi.extraBlock = SpecialFolderBlock();
  t["SUB/ANSI.LNK"] = vt::test::MakeLnk(ansi);
  vt::test::LnkFields noref;
  noref.target = "C:\\WIN\\NOTEPAD.EXE";
  noref.description = "Open D: later";  // a word "D:" in a description is text, found and rewritten
  noref.unicode = false;
  t["SUB/NOTE.LNK"] = vt::test::MakeLnk(noref);
  return t;
}

void WriteTree(const std::string& root, const std::map<std::string, std::string>& tree) {
  for (const auto& [name, bytes] : tree) {
    fs::create_directories(fs::path(root + "/" + name).parent_path());
    vt::test::WriteFile(root + "/" + name, bytes);
  }
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

class RemapFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = Tree();
    WriteTree(m_.Scratch("in"), tree_);
    m_.PutTree(m_.Scratch("in"));
    m_.Attrib("+r", "::/RO.INI");
  }
  RemapMachine m_;
  std::map<std::string, std::string> tree_;
};

// The files listed are those grep finds over the qualifying names, less the
// binaries and the modem .INF files.
TEST_F(RemapFiles, ListedFilesAreGrepsLessBinaries) {
  RecordingBridge bridge;
  remap::Lettrune l(kProgramFolder, "D:", "E:");
  l.App().SetSearchDrives("D");
  l.App().ScanFiles();

  m_.GetTree(m_.Scratch("out"));
  std::set<std::string> expected;
  const RunResult g = Sh("cd '" + m_.Scratch("out") + "' && LC_ALL=C grep -rlaiP '(?<![[:alnum:]])d:' .");
  ASSERT_EQ(g.status, 0) << g.err;
  const std::vector<std::string> pats = remap::DefaultPatterns();
  std::istringstream lines(g.out);
  for (std::string p; std::getline(lines, p);) {
    std::string rel = p.substr(2);
    std::string up = rel;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string base = up.substr(up.rfind('/') + 1);
    bool qualifies = false;
    for (std::string pat : pats) {
      for (char& c : pat) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (pat[0] == '*') pat.erase(0, 1);
      if (base.find(pat) != std::string::npos) qualifies = true;
    }
    const std::string bytes = vt::test::ReadFile(m_.Scratch("out/" + rel));
    const remap::FileKind kind = remap::KindOfName(base);
    if (!qualifies || (HasNul(bytes) && !remap::KindMayHoldNul(kind))) continue;
    if (base.find(".INF") != std::string::npos && bytes.compare(0, 3, "HSP") == 0) continue;
    std::string win = "D:\\" + up;
    std::replace(win.begin(), win.end(), '/', '\\');
    expected.insert(win);
  }
  std::vector<int> kinds;
  const std::vector<std::string> got = Describe(l.App().list, &kinds);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_EQ(l.App().list.fileCount, static_cast<int>(got.size()));
  // The ones grep is told to skip are indeed in the tree and hold "d:".
  for (const char* skipped : {"D:\\DRIVER.SYS", "D:\\HSPMODEM.INF", "D:\\NOREF.BAT", "D:\\NOTES.TXT"})
    EXPECT_EQ(expected.count(skipped), 0u) << skipped;
  // The read-only file is marked so.
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(kinds[i], got[i] == "D:\\RO.INI" ? remap::kDescReadOnly : remap::kDescFile) << got[i];
  EXPECT_EQ(l.App().list.regCount, 0);
}

// After the change every file differs from its copy before in one byte per
// reference, the letter in its own case; sizes stay; the group's words sum
// to 0; lnkinfo and file read the new paths; the read-only file is left and
// counted.
TEST_F(RemapFiles, RewriteChangesOneBytePerReference) {
  m_.GetTree(m_.Scratch("before"));
  RecordingBridge bridge;
  remap::Lettrune l(kProgramFolder, "D:", "E:");
  l.App().SetSearchDrives("D");
  l.App().ScanFiles();
  const int listed = l.App().list.fileCount;
  const remap::ApplyCounts c = l.ChangeAll();
  EXPECT_EQ(c.selected, listed);
  EXPECT_EQ(c.failed, 1);  // RO.INI
  EXPECT_EQ(c.changed, listed - 1);
  EXPECT_EQ(c.nothingLeft, 0);
  w32ResetMachineForTesting();
  m_.GetTree(m_.Scratch("after"));

  // References per file: what the letter bytes should become.
  const std::map<std::string, int> refs = {
      {"APP.INI", 2},      {"SETUP.REG", 1}, {"AUTOEXEC.BAT", 1}, {"CONFIG.SYS", 1}, {"OTHER.INF", 1},
      {"PROG.GRP", 2},     {"RUN.PIF", 2},   {"SUB/DEEP/DEEP.CFG", 1},
      {"SUB/APP.LNK", 5},  // drive item, base path, working folder, arguments, icon
      {"SUB/ANSI.LNK", 5}, {"SUB/NOTE.LNK", 1}};
  for (const auto& [name, bytes] : tree_) {
    SCOPED_TRACE(name);
    const std::string b = m_.Scratch("before/" + name), a = m_.Scratch("after/" + name);
    ASSERT_EQ(vt::test::FileSize(a), vt::test::FileSize(b));
    const RunResult cmp = vt::test::Run({"cmp", "-l", b, a});
    std::istringstream diff(cmp.out);
    int letters = 0, other = 0;
    for (long at; diff >> at;) {
      int from = 0, to = 0;
      diff >> std::oct >> from >> to >> std::dec;
      if ((from == 'D' && to == 'E') || (from == 'd' && to == 'e')) ++letters;
      else if (name == "PROG.GRP" && (at == 5 || at == 6)) ++other;  // the checksum word
      else ADD_FAILURE() << "byte " << at << " " << from << " -> " << to;
    }
    const auto it = refs.find(name);
    EXPECT_EQ(letters, it == refs.end() ? 0 : it->second);
    if (name != "PROG.GRP") EXPECT_EQ(other, 0);
  }
  // The group's checksum.
  const std::string grp = vt::test::ReadFile(m_.Scratch("after/PROG.GRP"));
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < grp.size(); i += 2) sum += static_cast<uint8_t>(grp[i]) | (static_cast<uint8_t>(grp[i + 1]) << 8);
  EXPECT_EQ(sum & 0xFFFF, 0u);
  // Case kept: "d:\win" became "e:\win".
  EXPECT_NE(vt::test::ReadFile(m_.Scratch("after/APP.INI")).find("lower=e:\\win\r\nCard=CARD:\r\nTwice=DD:"), std::string::npos);
  // The PIF as file(1) reads it.
  const RunResult pif = vt::test::Run({"file", "-b", m_.Scratch("after/RUN.PIF")});
  EXPECT_NE(pif.out.find("E:\\APP\\RUN.EXE"), std::string::npos) << pif.out;
  // The shortcuts as lnkinfo reads them.
  for (const char* name : {"SUB/APP.LNK", "SUB/ANSI.LNK"}) {
    SCOPED_TRACE(name);
    const RunResult li = vt::test::Run({"lnkinfo", m_.Scratch(std::string("after/") + name)});
    ASSERT_EQ(li.status, 0) << li.err;
    EXPECT_NE(li.out.find("E:\\APP\\RUN.EXE"), std::string::npos) << li.out;
    EXPECT_NE(li.out.find("e:\\app"), std::string::npos) << li.out;
    EXPECT_NE(li.out.find("/cfg=E:\\APP\\RUN.CFG"), std::string::npos) << li.out;
    EXPECT_NE(li.out.find("E:\\APP\\RUN.ICO"), std::string::npos) << li.out;
    EXPECT_NE(li.out.find("CARD: reader"), std::string::npos) << li.out;
    EXPECT_NE(li.out.find("Volume name\t\t: E:\\"), std::string::npos) << li.out;  // the ID list's drive item
    EXPECT_EQ(li.out.find("D:\\"), std::string::npos) << li.out;
  }
  // The read-only file: as it was.
  EXPECT_EQ(vt::test::ReadFile(m_.Scratch("after/RO.INI")), tree_["RO.INI"]);
}

// A second run finds nothing left of D:.
TEST_F(RemapFiles, SecondSearchFindsNothing) {
  RecordingBridge bridge;
  {
    remap::Lettrune l(kProgramFolder, "D:", "E:");
    l.App().SetSearchDrives("D");
    l.App().ScanFiles();
    l.ChangeAll();
  }
  remap::Lettrune again(kProgramFolder, "D:", "E:");
  again.App().SetSearchDrives("D");
  again.App().ScanFiles();
  EXPECT_EQ(Describe(again.App().list), std::vector<std::string>{"D:\\RO.INI"});
}
