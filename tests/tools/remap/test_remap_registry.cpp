// The registry search and rewrite on hives that hivexregedit filled: what is
// listed, and what reglookup, hivexget and hivexregedit read afterwards.
#include <algorithm>
#include <set>
#include <sstream>

#include "tests/tools/remap/remap_machine.h"
#include "tools/remap/lettrune.h"

using namespace remaptest;

namespace {

// A text as regedit's hex(n) of UTF-16LE with its terminator(s).
std::string Hex16(const std::vector<std::string>& strings, bool multi) {
  // Characters become two bytes each with a zero high byte, so the input has to be plain ASCII.
  // For example {"D:"} without multi gives "44,00,3a,00,00,00".
  std::string out;
  // Each write is six characters and a NUL, seven bytes in all, so eight are enough for values up
  // to 0xff.
  char b[8];
  auto add = [&](int c) {
    std::snprintf(b, sizeof b, "%02x,00,", c);
    out += b;
  };
  for (const std::string& s : strings) {
    for (char c : s) add(static_cast<unsigned char>(c));
    add(0);
  }
  // A REG_MULTI_SZ closes with an empty string, which is one more zero unit after the last
  // string's own terminator.
  if (multi) add(0);
  // Drops the trailing comma. This needs at least one unit written, so a call without multi must
  // pass at least one string.
  out.pop_back();
  return out;
}

// Exact, Lower, Data, Path, Expand, Multi and Open hold references that must be found. Middle has
// "D:" after a backslash, Card has it as the end of a longer word, and Bin holds the bytes of
// "D:\" as binary data, and these three must stay as they are. Expand and Multi are given in hex
// because the quoted form can only make a REG_SZ.
std::string SoftwareReg() {
  return "Windows Registry Editor Version 5.00\n\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Remap]\n"
         "\"Exact\"=\"D:\"\n"
         "\"Lower\"=\"d:\"\n"
         "\"Data\"=\"D: data\"\n"
         "\"Middle\"=\"C:\\\\D:\"\n"
         "\"Card\"=\"CARD:\\\\\"\n"
         "\"Path\"=\"d:\\\\apps\\\\Run.exe\"\n"
         "\"Expand\"=hex(2):" + Hex16({"D:\\APPS\\x.exe;%PATH%"}, false) + "\n"
         "\"Multi\"=hex(7):" + Hex16({"C:\\x", "D:\\y", "CARD:\\", "d:\\z"}, true) + "\n"
         "\"Bin\"=hex:44,3a,5c,00\n"
         "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.rmp]\n"
         "\"Open\"=\"D:\\\\TOOLS\\\\OPEN.EXE\"\n";
}

std::string UserReg() {
  return "Windows Registry Editor Version 5.00\n\n"
         "[HKEY_CURRENT_USER\\Software\\Remap]\n"
         "\"Home\"=\"D:\\\\HOME\"\n";
}

std::string Export(const RemapMachine& m, const std::string& hive, const std::string& prefix) {
  // The last argument is the key to start from, here the root of the hive; the prefix is put
  // before the key paths in the export.
  const RunResult r = vt::test::Run({"hivexregedit", "--export", "--prefix", prefix, m.Hive(hive), "\\"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The lines of b that a lacks, and of a that b lacks.
std::set<std::string> Differing(const std::string& a, const std::string& b) {
  // A multiset keeps repeated lines, so a line that occurs twice in one text and once in the other
  // counts as a difference. The order of lines, and the key a value stood under, play no part.
  auto lines = [](const std::string& t) {
    std::multiset<std::string> s;
    std::istringstream in(t);
    for (std::string l; std::getline(in, l);) s.insert(l);
    return s;
  };
  const auto la = lines(a), lb = lines(b);
  std::set<std::string> out;
  for (const auto& l : la)
    if (lb.count(l) != la.count(l)) out.insert(l);
  for (const auto& l : lb)
    if (lb.count(l) != la.count(l)) out.insert(l);
  return out;
}

// The text comes back with hivexget's closing newline, so expected values end in "\n".
std::string Hivexget(const RemapMachine& m, const std::string& hive, const std::string& key, const std::string& value) {
  const RunResult r = vt::test::Run({"hivexget", m.Hive(hive), key, value});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

}  // namespace

// Googletest builds a new fixture for each test, so the rewrite in one test can't affect the hives
// another one reads.
class RemapRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.Merge("SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE", SoftwareReg());
    m_.Merge("NTUSER.DAT", "HKEY_CURRENT_USER", UserReg());
  }
  RemapMachine m_;
};

TEST_F(RemapRegistry, ListsWhatTheRewriteChanges) {
  // Declared before the Lettrune, so it is destroyed after it.
  RecordingBridge bridge;
  remap::Lettrune l(kProgramFolder, "D:", "E:");
  l.App().ScanRegistry();
  // The one value in NTUSER.DAT is reached through HKEY_USERS and through HKEY_CURRENT_USER, so it
  // is expected under both names.
  const std::string user = std::string("HKEY_USERS\\") + vtm::reg::kUserSid + "\\Software\\Remap - Value \"Home\"";
  // A multiset, because Multi is listed once for each of its strings that holds a reference; a set
  // would hide a missing second entry.
  const std::multiset<std::string> expected = {
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Remap - Value \"Exact\"",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Remap - Value \"Lower\"",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Remap - Value \"Data\"",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Remap - Value \"Path\"",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Remap - Value \"Expand\"",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Remap - Value \"Multi\"",  // "D:\y"
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Remap - Value \"Multi\"",  // "d:\z"
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.rmp - Value \"Open\"",
      "HKEY_CLASSES_ROOT\\.rmp - Value \"Open\"",
      user,
      "Software\\Remap - Value \"Home\"",  // HKEY_CURRENT_USER: no root named
  };
  std::vector<int> kinds;
  const std::vector<std::string> got = Describe(l.App().list, &kinds);
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), expected);
  EXPECT_EQ(l.App().list.regCount, static_cast<int>(expected.size()));
  EXPECT_EQ(l.App().list.fileCount, 0);
  for (int k : kinds) EXPECT_EQ(k, remap::kDescReg);
  // Progress of the registry search: one report per key below a root, ending at 100.
  const std::vector<int> p = bridge.Percents(remap::kProgressRegistry);
  // Stops the test here on an empty list, since back() on one is undefined.
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.back(), 100);
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
}

TEST_F(RemapRegistry, RewriteChangesExactlyTheFoundValues) {
  // Both exports are taken before the rewrite, as the comparison below needs the untouched hives.
  const std::string softBefore = Export(m_, "SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE");
  const std::string userBefore = Export(m_, "NTUSER.DAT", "HKEY_CURRENT_USER");
  // hivexget shows the list's closing empty string as an empty line.
  EXPECT_EQ(Hivexget(m_, "SOFTWARE", "\\Remap", "Multi"), "C:\\x\nD:\\y\nCARD:\\\nd:\\z\n\n");
  {
    RecordingBridge bridge;
    remap::Lettrune l(kProgramFolder, "D:", "E:");
    l.App().ScanRegistry();
    const remap::ApplyCounts c = l.ChangeAll();
    EXPECT_EQ(c.failed, 0);
    // The second name of the user's and the class's value finds it done.
    EXPECT_EQ(c.nothingLeft, 2);
    // The search lists 11 entries; less the 2 found already done, 9 remain. Both entries of Multi
    // count as changes.
    EXPECT_EQ(c.changed, 9);
  }
  w32ResetMachineForTesting();
  const std::string softAfter = Export(m_, "SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE");
  const std::string userAfter = Export(m_, "NTUSER.DAT", "HKEY_CURRENT_USER");
  std::set<std::string> names;
  // A changed value gives two differing lines, the old and the new, and cutting at "=" folds them
  // into one name. A line without "=", such as a key heading, would be kept whole and fail the
  // comparison.
  for (const std::string& l : Differing(softBefore, softAfter)) names.insert(l.substr(0, l.find('=')));
  // Open is a single stored value although it was listed under two roots. Middle, Card and Bin
  // must not appear here.
  EXPECT_EQ(names, (std::set<std::string>{"\"Exact\"", "\"Lower\"", "\"Data\"", "\"Path\"", "\"Expand\"", "\"Multi\"",
                                          "\"Open\""}));
  names.clear();
  for (const std::string& l : Differing(userBefore, userAfter)) names.insert(l.substr(0, l.find('=')));
  EXPECT_EQ(names, std::set<std::string>{"\"Home\""});

  // From here the new letter takes the case of the old one: "D:" becomes "E:" and "d:" becomes
  // "e:".
  EXPECT_EQ(Hivexget(m_, "SOFTWARE", "\\Remap", "Exact"), "E:\n");
  EXPECT_EQ(Hivexget(m_, "SOFTWARE", "\\Remap", "Lower"), "e:\n");
  EXPECT_EQ(Hivexget(m_, "SOFTWARE", "\\Remap", "Data"), "E: data\n");
  EXPECT_EQ(Hivexget(m_, "SOFTWARE", "\\Remap", "Middle"), "C:\\D:\n");
  EXPECT_EQ(Hivexget(m_, "SOFTWARE", "\\Remap", "Card"), "CARD:\\\n");
  EXPECT_EQ(Hivexget(m_, "SOFTWARE", "\\Remap", "Path"), "e:\\apps\\Run.exe\n");
  EXPECT_EQ(Hivexget(m_, "SOFTWARE", "\\Remap", "Expand"), "E:\\APPS\\x.exe;%PATH%\n");
  EXPECT_EQ(Hivexget(m_, "SOFTWARE", "\\Remap", "Multi"), "C:\\x\nE:\\y\nCARD:\\\ne:\\z\n\n");
  EXPECT_EQ(Hivexget(m_, "SOFTWARE", "\\Classes\\.rmp", "Open"), "E:\\TOOLS\\OPEN.EXE\n");
  EXPECT_EQ(Hivexget(m_, "NTUSER.DAT", "\\Software\\Remap", "Home"), "E:\\HOME\n");

  // reglookup reads the same values, types and sizes kept.
  const RunResult r = vt::test::Run({"reglookup", "-p", "/Remap", m_.Hive("SOFTWARE")});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {"/Remap/Exact,SZ,E:,", "/Remap/Data,SZ,E: data,", "/Remap/Bin,BINARY,D:\\%00,",
                           "/Remap/Expand,EXPAND_SZ,E:\\APPS\\x.exe;%25PATH%25,", "/Remap/Multi,MULTI_SZ,C:\\x|E:\\y|CARD:\\|e:\\z,"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}
