// Update: the catalogue of a folder drive and a FAT drive against find and
// mdir, a drive the site refuses, files that went, grew or are empty,
// shortcuts that the test's own writer made (lnkinfo confirms them), and a
// link loop on a folder drive.
#include <algorithm>
#include <set>
#include <sstream>

#include "tests/mover/filedb/filedb_fixture.h"
#include "tests/support/lnk_writer.h"

namespace vt::test {
namespace {

// Builds drives of known content, runs Update and compares the catalogue with independent readers:
// find for the folder drive, mdir for the FAT drive and lnkinfo for the shortcuts. Paths and Field
// take the catalogue's tab-separated lines apart, while FindFiles and MdirEntries bring the tools'
// output into the same upper-case form with backslashes, so that whole sets can be compared. The
// catalogue is a snapshot: after a change on disk, Update has to run again before its lines are
// read anew.
class UpdateScan : public FileDbTest {
 protected:
  static std::string Up(std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
  }
  // "F path" lines of the catalogue (paths only), and "D path" lines.
  static std::set<std::string> Paths(const std::vector<std::string>& lines, char kind) {
    std::set<std::string> out;
    for (const std::string& l : lines)
      if (!l.empty() && l[0] == kind) out.insert(l.substr(2, l.find('\t', 2) - 2));
    return out;
  }
  static std::string Field(const std::vector<std::string>& lines, const std::string& path, int field) {
    for (const std::string& l : lines) {
      std::vector<std::string> f;
      std::stringstream ss(l);
      for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
      if (f.size() >= 2 && f[0] == "F" && f[1] == path) return field < static_cast<int>(f.size()) ? f[field] : "";
    }
    return "<none>";
  }
  // Files of C: as find lists them, as catalogue paths.
  std::set<std::string> FindFiles() const {
    const RunResult r = vt::test::Run({"find", dir_ / "c", "-type", "f", "-printf", "%P\\n"});
    std::set<std::string> out;
    std::stringstream ss(r.out);
    for (std::string l; std::getline(ss, l);) {
      std::replace(l.begin(), l.end(), '/', '\\');
      out.insert("C:\\" + Up(l));
    }
    return out;
  }
  // Files (or folders) of D: as mdir lists them.
  std::set<std::string> MdirEntries(bool folders) const {
    // -/ descends into folders, -b prints bare full paths and -a includes hidden files, without
    // which hidden.sys would be missing from the expected set.
    const RunResult r = Mtools({"mdir", "-/", "-a", "-b", "::"});
    std::set<std::string> out;
    std::stringstream ss(r.out);
    for (std::string l; std::getline(ss, l);) {
      if (l.rfind("::/", 0) != 0) continue;
      // mdir marks a folder by a final slash: "::/Program Files/" loses the slash, then the first
      // three characters, and becomes D:\PROGRAM FILES.
      const bool dir = l.back() == '/';
      if (dir != folders) continue;
      if (dir) l.pop_back();
      std::string p = l.substr(3);
      std::replace(p.begin(), p.end(), '/', '\\');
      out.insert("D:\\" + Up(p));
    }
    return out;
  }
  // Needs the FAT image, so it runs after Make(true). It covers long names, a folder without
  // files, a shortcut of zero bytes and a hidden file.
  void FillFat() {
    const std::string h = dir_ / "h";
    WriteFile(h, "fat data\n");
    WriteFile(dir_ / "e", "");
    Mtools({"mmd", "::/Program Files"});
    Mtools({"mmd", "::/Program Files/Long Name Dir"});
    Mtools({"mmd", "::/empty"});
    Mtools({"mcopy", h, "::/Program Files/Long Name Dir/Read Me.txt"});
    Mtools({"mcopy", h, "::/Program Files/setup.ini"});
    Mtools({"mcopy", dir_ / "e", "::/zero.lnk"});
    Mtools({"mcopy", h, "::/hidden.sys"});
    Mtools({"mattrib", "+h", "::/hidden.sys"});
  }
};

TEST_F(UpdateScan, CatalogueEqualsFindAndMdir) {
  if (!HaveTool("mdir")) GTEST_SKIP() << "needs mtools";
  Make(true);
  FillFat();
  HostFile("APP/Run.exe", "run");
  // 70000 bytes do not fit into 16 bits, so a size cut to a word would show as 4464.
  HostFile("APP/Sub Dir/a.dll", std::string(70000, 'a'));
  HostFile("APP/app.INI", "");
  HostFile("empty.lnk", "");
  HostFile("Data/readme.txt", "text");
  IKSFileDataBase* db = NewDb();
  TestSite site;
  ASSERT_EQ(Update(db, site), 0);
  std::vector<std::string> cat = Catalogue(db);
  std::set<std::string> want = FindFiles();
  for (const std::string& p : MdirEntries(false)) want.insert(p);
  EXPECT_EQ(Paths(cat, 'F'), want);
  std::set<std::string> dirs = Paths(cat, 'D');
  // Checked in one direction only, because the catalogue also holds C:'s folders and the drives
  // themselves, which mdir does not list.
  for (const std::string& d : MdirEntries(true)) EXPECT_TRUE(dirs.count(d)) << d;
  EXPECT_TRUE(dirs.count("C:") && dirs.count("D:") && dirs.count("D:\\EMPTY") && dirs.count("C:\\APP\\SUB DIR"));
  // Kinds, sizes and attributes as the drives give them.
  EXPECT_EQ(Field(cat, "C:\\EMPTY.LNK", 2), "0");  // an empty shortcut is no shortcut
  EXPECT_EQ(Field(cat, "C:\\APP\\APP.INI", 2), "20");
  EXPECT_EQ(Field(cat, "D:\\PROGRAM FILES\\SETUP.INI", 2), "20");
  EXPECT_EQ(Field(cat, "D:\\ZERO.LNK", 2), "0");
  EXPECT_EQ(Field(cat, "C:\\APP\\SUB DIR\\A.DLL", 4), "70000");
  // Only the hidden bit is compared, since the copy may have set other attributes as well.
  EXPECT_EQ(std::stoul(Field(cat, "D:\\HIDDEN.SYS", 3), nullptr, 16) & FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN);
  // Statuses: each drive, then its folders as built.
  const std::vector<std::string> drives = site.Statuses(3);
  EXPECT_EQ(drives, (std::vector<std::string>{"C:", "D:"}));
  const std::vector<std::string> folders = site.Statuses(1);
  // The status keeps the case of the disk, "Sub Dir", while the catalogue's path is upper-cased.
  EXPECT_TRUE(std::find(folders.begin(), folders.end(), "C:\\APP\\Sub Dir") != folders.end());

  // Gone, grown, refused: a second update follows the disks.
  std::filesystem::remove(Host("Data/readme.txt"));
  WriteFile(Host("APP/Run.exe"), "a longer program");
  HostFile("APP/new.pif", "pif");
  // D: was catalogued by the first update. Refusing it now must take its files and folders out,
  // not leave the old entries standing.
  site.scanDrive = [](const std::string& root, int32_t) { return root == "D:\\" ? 1 : 0; };
  ASSERT_EQ(Update(db, site), 0);
  cat = Catalogue(db);
  EXPECT_EQ(Paths(cat, 'F'), FindFiles());
  for (const std::string& d : Paths(cat, 'D')) EXPECT_NE(d.substr(0, 2), "D:") << d;
  EXPECT_EQ(Field(cat, "C:\\APP\\RUN.EXE", 4), "16");
  EXPECT_EQ(Field(cat, "C:\\APP\\NEW.PIF", 2), "40");
  db->Release();
}

TEST_F(UpdateScan, ShortcutsReferToArgumentTargetOrWorkingFolderFile) {
  if (!HaveTool("lnkinfo")) GTEST_SKIP() << "needs lnkinfo (liblnk-utils)";
  Make();
  HostFile("APP/RUN.EXE", "run");
  HostFile("DOCS/A B.TXT", "a");
  HostFile("DOCS/B.TXT", "b");
  HostFile("DOCS/C.TXT", "c");
  struct Case {
    const char* file;
    LnkFields link;
    // Empty when neither the arguments nor the target lead to an existing file.
    const char* reference;
  };
  auto link = [](const char* target, const char* args, const char* wd, bool unicode) {
    LnkFields s;
    s.target = target;
    s.arguments = args;
    s.workingDir = wd;
    s.unicode = unicode;
    return s;
  };
  // An existing file named in the arguments wins over the target. Quotes keep the blank in A
  // B.TXT, and without them a comma or a blank ends the path, so "/p,C:\DOCS\B.TXT,more" gives
  // B.TXT. NONE.TXT does not exist, so the target is taken; a bare RUN.EXE is looked for in the
  // working folder.
  const Case cases[] = {
      {"Q.LNK", link("C:\\APP\\RUN.EXE", "/x \"c:\\docs\\A B.TXT\" /y", "", true), "C:\\DOCS\\A B.TXT"},
      {"COMMA.LNK", link("C:\\APP\\RUN.EXE", "/p,C:\\DOCS\\B.TXT,more", "", false), "C:\\DOCS\\B.TXT"},
      {"BLANK.LNK", link("C:\\APP\\RUN.EXE", "/open C:\\DOCS\\C.TXT /x", "", true), "C:\\DOCS\\C.TXT"},
      {"LEAD.LNK", link("C:\\APP\\RUN.EXE", "C:\\DOCS\\B.TXT,1", "", true), "C:\\DOCS\\B.TXT"},
      {"TARGET.LNK", link("C:\\APP\\RUN.EXE", "/nofile", "", true), "C:\\APP\\RUN.EXE"},
      {"MISSARG.LNK", link("C:\\APP\\RUN.EXE", "C:\\DOCS\\NONE.TXT", "", true), "C:\\APP\\RUN.EXE"},
      {"WORKDIR.LNK", link("RUN.EXE", "", "C:\\APP", true), "C:\\APP\\RUN.EXE"},
      {"GONE.LNK", link("C:\\APP\\GONE.EXE", "", "", true), ""},
  };
  for (const Case& c : cases) {
    HostFile(std::string("LINKS/") + c.file, MakeLnk(c.link));
    // The independent reader agrees with the writer.
    const RunResult r = vt::test::Run({"lnkinfo", Host(std::string("LINKS/") + c.file)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.link.target), std::string::npos) << c.file << "\n" << r.out;
    // An empty string is found in every text, so looking for it would prove nothing.
    if (!c.link.arguments.empty()) {
      EXPECT_NE(r.out.find(c.link.arguments), std::string::npos) << r.out;
    }
  }
  IKSFileDataBase* db = NewDb();
  TestSite site;
  ASSERT_EQ(Update(db, site), 0);
  const std::vector<std::string> cat = Catalogue(db);
  for (const Case& c : cases) {
    const std::string path = std::string("C:\\LINKS\\") + c.file;
    EXPECT_EQ(Field(cat, path, 5), c.reference) << c.file;
    const unsigned flags = std::stoul(Field(cat, path, 2), nullptr, 16);
    EXPECT_EQ(flags & 0x10, 0x10u);
    // Bit 0x10 marks every shortcut here, but 0x40000000 only one whose reference was found: it
    // must be clear for GONE.LNK.
    EXPECT_EQ((flags & 0x40000000u) != 0, *c.reference != 0) << c.file;
  }
  EXPECT_EQ(site.Statuses(6).size(), 1u);
  db->Release();
}

TEST_F(UpdateScan, ALinkLoopOnAFolderDriveEnds) {
  std::filesystem::create_directories(dir_ / "e/LOOP");
  Make(false, "E=folder:e\n");
  WriteFile(dir_ / "e/LOOP/f.txt", "x");
  // The target ".." counts from the folder holding the link, so SELF leads back to the drive's
  // root and each round adds \LOOP\SELF, 10 characters. After 24 rounds the path of F.TXT has 2 +
  // 240 + 11 = 253 characters; one more round would pass the limit of 259.
  std::filesystem::create_directory_symlink("..", dir_ / "e/LOOP/SELF");
  IKSFileDataBase* db = NewDb();
  TestSite site;
  ASSERT_EQ(Update(db, site), 0);
  const std::vector<std::string> cat = Catalogue(db);
  size_t throughLoop = 0;
  for (const std::string& l : cat) {
    const std::string p = l.substr(2, l.find('\t', 2) - 2);
    EXPECT_LE(p.size(), 259u) << p;
    throughLoop += p.find("\\SELF\\LOOP\\") != std::string::npos;
  }
  // Shows that the scan did go through the link, so it did not end merely by skipping it.
  EXPECT_GT(throughLoop, 0u);
  db->Release();
}

}  // namespace
}  // namespace vt::test
