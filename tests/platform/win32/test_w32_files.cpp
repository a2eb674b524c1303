// The Win32 file, drive and volume calls over a machine: a FAT16 C: and a
// FAT32 D: that mkfs.fat made and mtools filled, a folder E:, a removable A:
// and a CD-ROM R: without media.  Listings are judged by `mdir -a -/` and
// `mattrib -/`, copies and moves by mcopy, sha256sum and fsck.fat -n, space by
// minfo and fsck.fat -v, volumes by blkid.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/win32api.h"
#include "tests/support/fixture.h"

namespace {

using vt::test::RunResult;

// Starts and sizes are in 512-byte sectors. The partitions touch: 63 + 48132 = 48195, where D:
// begins. D: ends at 48195 + 160650 = 208845, within the 262144 sectors of the 128 MiB image.
constexpr uint32_t kC = 63, kSizeC = 48132;        // FAT16
// One-sector clusters give this small volume well over the 65525 clusters that FAT32 needs.
constexpr uint32_t kD = 48195, kSizeD = 160650;    // FAT32 with 512-byte clusters

// One missing tool is enough to skip every test of the fixture, because both the volumes and the
// expected values come from these programs.
bool HaveTools() {
  for (const char* t : {"sfdisk", "mkfs.fat", "mcopy", "mdir", "mattrib", "minfo", "fsck.fat", "blkid"})
    if (!vt::test::HaveTool(t)) return false;
  return true;
}

// One entry as mdir lists it.
struct Listed {
  // The common form into which MdirTree and FindTree bring their entries, so that two whole trees
  // can be compared as maps. shortName is empty if the entry has no separate 8.3 name, and
  // longName then holds the only name.
  std::string shortName, longName;
  bool dir = false;
  uint64_t size = 0;
  uint32_t attr = 0;
  bool operator==(const Listed& o) const {
    return shortName == o.shortName && longName == o.longName && dir == o.dir && size == o.size && attr == o.attr;
  }
};
// Lets a failed comparison print readable entries. It has to be in the namespace of Listed, where
// gtest finds it by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Listed& l) {
  return os << "{" << l.shortName << " '" << l.longName << "' " << (l.dir ? "DIR" : std::to_string(l.size)) << " a"
            << l.attr << "}";
}

class W32FilesTest : public ::testing::Test {
 protected:
  // Builds the disk from the outside in: image, partition table, file systems, machine.ini, then
  // the files. C: and D: are not named under [Drives]; their letters come from the partitions of
  // Disk0.
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "needs sfdisk, dosfstools, mtools, blkid";
    vt::test::MakeSparseImage(Img(), 128ull << 20);
    vt::test::Sfdisk(Img(), "start=" + std::to_string(kC) + ", size=" + std::to_string(kSizeC) +
                                ", type=6, bootable\nstart=" + std::to_string(kD) + ", size=" + std::to_string(kSizeD) +
                                ", type=c\n");
    Mkfs("16", kC, kSizeC, "SYSTEM", {});
    // "-s 1" asks for one sector per cluster, which kSizeD was chosen for.
    Mkfs("32", kD, kSizeD, "DATAVOL", {"-s", "1"});
    std::filesystem::create_directories(dir_ / "edir");
    vt::test::WriteFile(dir_ / "machine.ini",
                        "[Machine]\nWindowsDirectory=C:\\WINNT\n[Disk0]\nImage=disk0.img\n[Drives]\n"
                        "A=removable\nR=cdrom\nE=folder:edir\n");
    // What the tools put on C:.
    Host("Long File Name.txt", std::string(5000, 'x'));
    Host("small", "hello\n");
    // 300000 bytes take up many clusters, so copying it tests the following of a cluster chain,
    // which the 6-byte file cannot.
    Host("big", Pattern(300000));
    Mtools({"mmd", "::/Program Files"});
    Mtools({"mmd", "::/Program Files/Sub Dir"});
    Mtools({"mmd", "::/WINNT"});
    // The order of these two copies decides the aliases: the first gets LONGFI~1.TXT, the second
    // LONGFI~2.TXT, and several tests expect just that.
    Mtools({"mcopy", Host("Long File Name.txt"), "::/Long File Name.txt"});
    Mtools({"mcopy", Host("Long File Name.txt"), "::/Long File Nice.txt"});
    Mtools({"mcopy", Host("small"), "::/readme.txt"});
    Mtools({"mcopy", Host("small"), "::/AUTOEXEC.BAT"});
    // Fits 8.3 in length but mixes upper and lower case, a case of its own for the listing.
    Mtools({"mcopy", Host("small"), "::/Mixed.Txt"});
    Mtools({"mcopy", Host("big"), "::/Program Files/Sub Dir/app data.bin"});
    Mtools({"mcopy", Host("small"), "::/Program Files/SETUP.INI"});
    Mtools({"mattrib", "+h", "+s", "::/AUTOEXEC.BAT"});
    Mtools({"mattrib", "+r", "::/readme.txt"});
    // Without its archive bit this file has no attributes at all, the case that Windows reports as
    // FILE_ATTRIBUTE_NORMAL.
    Mtools({"mattrib", "-a", "::/Mixed.Txt"});
    // The variable is set before the reset, so the machine opened next is the one in this test's
    // directory and not that of an earlier test.
    setenv("VT_MACHINE", dir_.path().c_str(), 1);
    w32ResetMachineForTesting();
  }
  // Runs before dir_ is destroyed, so the machine is let go while its image still exists. gtest
  // calls it after a skipped SetUp too.
  void TearDown() override { w32ResetMachineForTesting(); }

  std::string Img() const { return dir_ / "disk0.img"; }
  // The prefix "h-" keeps the source files apart from disk0.img, machine.ini and the other names
  // in the same directory. The overload with data also writes the file and returns its path, so it
  // can stand inside a call.
  std::string Host(const std::string& name) const { return dir_ / ("h-" + name); }
  std::string Host(const std::string& name, const std::string& data) const {
    vt::test::WriteFile(Host(name), data);
    return Host(name);
  }
  // Gives a, h, o, v, c and so on, repeating after 26 bytes. As 512 is not a multiple of 26,
  // neighbouring sectors differ, and swapping them would change the checksum.
  static std::string Pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7) % 26);
    return s;
  }
  // Makes a file system inside the partitioned image. --offset counts sectors, but the last
  // argument counts blocks of 1024 bytes, hence size / 2: 48132 sectors are 24066 blocks. Extra
  // options have to come before the image name.
  void Mkfs(const std::string& bits, uint32_t start, uint32_t size, const std::string& label,
            const std::vector<std::string>& more) {
    std::vector<std::string> argv = {"mkfs.fat", "-F", bits, "--offset", std::to_string(start), "-n", label};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(Img());
    argv.push_back(std::to_string(size / 2));
    const RunResult r = vt::test::Run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // mtools takes a volume within an image as "file@@offset" with the offset in bytes: C: is at 63
  // * 512 = 32256.
  std::string Vol(uint32_t start) const { return Img() + "@@" + std::to_string(uint64_t{start} * 512); }
  RunResult Mtools(std::vector<std::string> args, uint32_t start = kC) const {
    // The two insertions cannot change places: begin() + 1 is the spot after the tool's name only
    // until "env" is put in front. {"mdir", "::/"} becomes env, the two settings, mdir, -i, the
    // volume, ::/. The empty configuration and fixed locale keep the output the same on every
    // host.
    args.insert(args.begin() + 1, {"-i", Vol(start)});
    args.insert(args.begin(), {"env", "MTOOLSRC=/dev/null", "LC_ALL=C.UTF-8"});
    RunResult r = vt::test::Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
  // fsck.fat -n on a copy of the volume.
  RunResult Fsck(uint32_t start, uint32_t size, bool verbose = false) const {
    // The volume is cut out of the image first, so that the checker finds its boot sector at
    // offset 0.
    const std::string v = dir_ / "vol.img";
    vt::test::Run({"dd", "if=" + Img(), "of=" + v, "bs=512", "skip=" + std::to_string(start), "count=" + std::to_string(size),
         "status=none"});
    // When verbose is off, -n is simply given twice, which changes nothing.
    return vt::test::Run({"fsck.fat", "-n", verbose ? "-v" : "-n", v});
  }

  // Every entry below the root as mdir and mattrib list it, by path.
  std::map<std::string, Listed> MdirTree(uint32_t start) const {
    std::map<std::string, Listed> out;
    const std::string text = Mtools({"mdir", "-a", "-/", "::/"}, start).out;
    std::istringstream in(text);
    std::string line, where;
    // The groups are the 8-character base, the 3-character extension, "<DIR>" or the size, and a
    // long name if one follows the time. Headings, totals and blank lines do not match and are
    // passed over.
    static const std::regex entry(R"(^(.{8}) (.{3}) +(<DIR>|\d+) +\d{4}-\d\d-\d\d +\d?\d:\d\d(?:. (.*)| ?)$)");
    while (std::getline(in, line)) {
      // "Directory for ::/" is 17 characters long, so what remains is the path without a leading
      // slash, and nothing for the root.
      if (line.rfind("Directory for ::/", 0) == 0) {
        where = line.substr(17);
        continue;
      }
      std::smatch m;
      if (!std::regex_match(line, m, entry)) continue;
      auto trim = [](std::string s) {
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
      };
      Listed l;
      const std::string base = trim(m[1]), ext = trim(m[2]);
      // FindTree checks these two itself and does not list them, so they are left out here as
      // well.
      if (base == "." || base == "..") continue;
      std::string shortName = ext.empty() ? base : base + "." + ext;
      // The long name is the key if there is one. Otherwise the 8.3 name stands in for it and
      // shortName stays empty, as cAlternateFileName does.
      l.longName = m[4].matched && !m[4].str().empty() ? m[4].str() : shortName;
      // Windows shows the 8.3 entry only beside a long name.
      l.shortName = m[4].matched && !m[4].str().empty() ? Upper(shortName) : "";
      l.dir = m[3] == "<DIR>";
      l.size = l.dir ? 0 : std::stoull(m[3]);
      out[(where.empty() ? "" : where + "/") + l.longName] = l;
    }
    // "  A  SHR     ::/path"
    const std::string attrs = Mtools({"mattrib", "-/", "::/"}, start).out;
    std::istringstream ain(attrs);
    while (std::getline(ain, line)) {
      // In the layout shown above the path begins at column 16, after "::/"; a shorter line has
      // none.
      if (line.size() < 16) continue;
      const std::string path = line.substr(16);
      auto it = out.find(path);
      // A path that mdir did not list is ignored, so this pass can never add an entry.
      if (it == out.end()) continue;
      uint32_t a = it->second.dir ? FILE_ATTRIBUTE_DIRECTORY : 0;
      if (line[2] == 'A') a |= FILE_ATTRIBUTE_ARCHIVE;
      if (line[5] == 'S') a |= FILE_ATTRIBUTE_SYSTEM;
      if (line[6] == 'H') a |= FILE_ATTRIBUTE_HIDDEN;
      if (line[7] == 'R') a |= FILE_ATTRIBUTE_READONLY;
      it->second.attr = a;
    }
    return out;
  }
  // Changes ASCII letters only and leaves other bytes alone, whatever the locale.
  static std::string Upper(std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
  }

  // Every entry below `root` ("C:") through FindFirstFileA, by path; "." and
  // ".." must come first in each directory below the root.
  std::map<std::string, Listed> FindTree(const std::string& root) {
    std::map<std::string, Listed> out;
    // Directories still to be read, as paths below the root with backslashes; "" is the root.
    // Using a list instead of recursion means that each search is closed before the next one
    // opens.
    std::vector<std::string> todo = {""};
    while (!todo.empty()) {
      const std::string dir = todo.back();
      todo.pop_back();
      WIN32_FIND_DATAA d;
      const std::string pattern = root + "\\" + (dir.empty() ? "" : dir + "\\") + "*.*";
      HANDLE h = FindFirstFileA(pattern.c_str(), &d);
      // Only the root may come up empty. A subdirectory has at least "." and "..", so a failed
      // search there is an error.
      if (h == INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(dir.empty()) << pattern << " " << GetLastError();
        continue;
      }
      int n = 0;
      do {
        const std::string name = d.cFileName;
        // n counts the entries seen so far. Below the root, entry 0 must be "." and entry 1 "..";
        // from entry 2 on all are recorded. In the root there is nothing to skip.
        if (!dir.empty() && n < 2) {
          EXPECT_EQ(name, n == 0 ? "." : "..") << dir;
          EXPECT_NE(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
          ++n;
          continue;
        }
        ++n;
        Listed l;
        l.longName = name;
        l.shortName = d.cAlternateFileName;
        l.dir = d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        // The size comes in two 32-bit halves; the high one is widened before the shift so that no
        // bits are lost.
        l.size = (uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow;
        // FILE_ATTRIBUTE_NORMAL means that no other attribute is set. MdirTree has 0 for that, so
        // it is mapped to 0 here.
        l.attr = d.dwFileAttributes == FILE_ATTRIBUTE_NORMAL ? 0 : d.dwFileAttributes;
        EXPECT_NE(d.ftLastWriteTime.dwHighDateTime, 0u) << name;
        const std::string path = (dir.empty() ? "" : dir + "/") + name;
        out[path] = l;
        if (l.dir) todo.push_back(dir.empty() ? name : dir + "\\" + name);
      } while (FindNextFileA(h, &d));
      // Checked before FindClose, which could replace the last error. It shows that the loop
      // stopped at the end of the directory and not at a read error.
      EXPECT_EQ(GetLastError(), w32err::kNoMoreFiles);
      EXPECT_TRUE(FindClose(h));
    }
    // Paths with "/" as mdir names them.
    std::map<std::string, Listed> fixed;
    for (auto& [p, l] : out) {
      std::string q = p;
      for (char& c : q)
        if (c == '\\') c = '/';
      fixed[q] = l;
    }
    return fixed;
  }

  // Copies a file out of the volume with mcopy and returns its checksum, so the judgement does not
  // depend on the code being tested.
  std::string ReadBack(const std::string& path, uint32_t start) {
    const std::string out = dir_ / "readback";
    // Removes the previous result first: if mcopy failed, an old copy could otherwise still give
    // the expected sum.
    std::remove(out.c_str());
    Mtools({"mcopy", "-n", path, out}, start);
    return vt::test::Sha256(out);
  }

  vt::test::TempDir dir_;
};

TEST_F(W32FilesTest, FatListingEqualsMdirAndMattrib) {
  for (auto [letter, start] : {std::pair{"C:", kC}, std::pair{"D:", kD}}) {
    // D: is empty after mkfs.fat, so it gets a long-named directory with a file in it; C: was
    // filled in SetUp.
    if (start == kD) {
      Mtools({"mmd", "::/A Folder With A Long Name"}, kD);
      Mtools({"mcopy", Host("small"), "::/A Folder With A Long Name/x"}, kD);
    }
    const auto want = MdirTree(start);
    const auto got = FindTree(letter);
    EXPECT_EQ(got, want) << letter;
    // Two empty trees would be equal as well; this makes sure that something was compared.
    EXPECT_FALSE(want.empty());
  }
  // The volume keeps 8.3 names beside long ones only.
  const auto c = FindTree("C:");
  EXPECT_EQ(c.at("Long File Name.txt").shortName, "LONGFI~1.TXT");
  EXPECT_EQ(c.at("Long File Nice.txt").shortName, "LONGFI~2.TXT");
  EXPECT_EQ(c.at("AUTOEXEC.BAT").shortName, "");
}

TEST_F(W32FilesTest, PatternsAndSearchErrors) {
  struct Case {
    const char* pattern;
    std::set<std::string> names;  // empty: the search fails
    DWORD error;
  };
  const std::vector<Case> cases = {
      {"C:\\*.txt", {"Long File Name.txt", "Long File Nice.txt", "readme.txt", "Mixed.Txt"}, 0},
      {"C:\\LONGFI~2.TXT", {"Long File Nice.txt"}, 0},       // by its 8.3 name
      {"C:\\longfi~1.*", {"Long File Name.txt"}, 0},
      {"C:\\auto????.bat", {"AUTOEXEC.BAT"}, 0},
      {"C:\\WINNT", {"WINNT"}, 0},                            // a directory itself
      {"C:\\WINNT\\*", {".", ".."}, 0},
      {"C:\\PROGRA~1\\SUBDIR~1\\*.bin", {"app data.bin"}, 0},
      {"C:\\nothing*", {}, w32err::kFileNotFound},
      {"C:\\no such dir\\*.*", {}, w32err::kPathNotFound},
      {"Q:\\*.*", {}, w32err::kPathNotFound},
      {"A:\\*.*", {}, w32err::kNotReady},
      {"R:\\*.*", {}, w32err::kNotReady},
  };
  for (const Case& c : cases) {
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA(c.pattern, &d);
    if (c.names.empty()) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.pattern;
      EXPECT_EQ(GetLastError(), c.error) << c.pattern;
      continue;
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.pattern << " " << GetLastError();
    // A set, because the order of the matches is not part of this test.
    std::set<std::string> names;
    // FindFirstFileA has already delivered the first match, so the name is taken before asking for
    // the next.
    do names.insert(d.cFileName);
    while (FindNextFileA(h, &d));
    FindClose(h);
    EXPECT_EQ(names, c.names) << c.pattern;
  }
  EXPECT_FALSE(FindClose(reinterpret_cast<HANDLE>(uintptr_t{0x12345})));
}

TEST_F(W32FilesTest, ShortAndLongPathsAgreeWithTheVolume) {
  char buf[MAX_PATH];
  struct Case {
    const char* longPath;
    const char* shortPath;
  };
  // Each pair is tried in both directions. A name with no separate alias, such as readme.txt,
  // comes back in its own case, and a trailing backslash is kept.
  for (const Case& c : std::vector<Case>{
           {"C:\\Program Files\\Sub Dir\\app data.bin", "C:\\PROGRA~1\\SUBDIR~1\\APPDAT~1.BIN"},
           {"C:\\Long File Nice.txt", "C:\\LONGFI~2.TXT"},
           {"C:\\readme.txt", "C:\\readme.txt"},
           {"C:\\Program Files\\", "C:\\PROGRA~1\\"},
           {"C:\\", "C:\\"},
       }) {
    // On success the result is the length without the terminator: 15 for C:\LONGFI~2.TXT.
    ASSERT_EQ(GetShortPathNameA(c.longPath, buf, sizeof buf), std::strlen(c.shortPath)) << c.longPath;
    EXPECT_STREQ(buf, c.shortPath);
    ASSERT_EQ(GetLongPathNameA(c.shortPath, buf, sizeof buf), std::strlen(c.longPath)) << c.shortPath;
    EXPECT_STREQ(buf, c.longPath);
  }
  // The 8.3 names are mdir's.
  const std::string listed = Mtools({"mdir", "::/Program Files/Sub Dir"}).out;
  // mdir prints base and extension in columns without the dot, hence the blank in the text looked
  // for.
  EXPECT_NE(listed.find("APPDAT~1 BIN"), std::string::npos) << listed;
  // A short buffer asks for the size with the terminator.
  EXPECT_EQ(GetShortPathNameA("C:\\Long File Nice.txt", buf, 5), std::strlen("C:\\LONGFI~2.TXT") + 1);
  EXPECT_EQ(GetShortPathNameA("C:\\missing.txt", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), w32err::kFileNotFound);
  EXPECT_EQ(GetShortPathNameA("C:\\missing\\x.txt", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), w32err::kPathNotFound);
}

TEST_F(W32FilesTest, CopiesAndMovesJudgedByMtoolsAndFsck) {
  // Taken from the host file that mcopy put on C:, and used for each later place of the same data.
  const std::string bigSum = vt::test::Sha256(Host("big"));
  // Across letters, with the attributes.
  ASSERT_TRUE(CopyFileA("C:\\Program Files\\Sub Dir\\app data.bin", "D:\\Copy Of App.bin", 1)) << GetLastError();
  EXPECT_EQ(ReadBack("::/Copy Of App.bin", kD), bigSum);
  ASSERT_TRUE(CopyFileA("C:\\AUTOEXEC.BAT", "D:\\AUTOEXEC.BAT", 0)) << GetLastError();
  EXPECT_EQ(GetFileAttributesA("D:\\AUTOEXEC.BAT"),
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
  // Fail-if-exists, and a plain overwrite.
  EXPECT_FALSE(CopyFileA("C:\\readme.txt", "D:\\Copy Of App.bin", 1));
  EXPECT_EQ(GetLastError(), w32err::kFileExists);
  // The refused copy must not have touched the target, which still holds the large file.
  EXPECT_EQ(ReadBack("::/Copy Of App.bin", kD), bigSum);
  ASSERT_TRUE(CopyFileA("C:\\readme.txt", "D:\\Copy Of App.bin", 0)) << GetLastError();
  // 6 bytes replace 300000: the sum would also differ if the old tail were still there.
  EXPECT_EQ(ReadBack("::/Copy Of App.bin", kD), vt::test::Sha256(Host("small")));
  // Errors: a directory, a missing source, a read-only target.
  EXPECT_FALSE(CopyFileA("C:\\WINNT", "D:\\W", 0));
  EXPECT_EQ(GetLastError(), w32err::kAccessDenied);
  EXPECT_FALSE(CopyFileA("C:\\none", "D:\\none", 0));
  EXPECT_EQ(GetLastError(), w32err::kFileNotFound);
  EXPECT_FALSE(CopyFileA("C:\\small", "C:\\readme.txt", 0));

  // Moves on one letter (a file into a directory, a directory renamed) and
  // across letters (a file; a directory cannot).
  ASSERT_TRUE(MoveFileA("C:\\Long File Name.txt", "C:\\WINNT\\Moved Name.txt")) << GetLastError();
  ASSERT_TRUE(MoveFileA("C:\\Program Files", "C:\\Programs")) << GetLastError();
  // Only the top directory was renamed; the file two levels down must be found under the new path
  // with its data unchanged.
  EXPECT_EQ(ReadBack("::/Programs/Sub Dir/app data.bin", kC), bigSum);
  ASSERT_TRUE(MoveFileA("C:\\Programs\\Sub Dir\\app data.bin", "D:\\moved.bin")) << GetLastError();
  EXPECT_EQ(ReadBack("::/moved.bin", kD), bigSum);
  // A move across letters has to put the data on the other volume and take it away here, so both
  // ends are checked.
  EXPECT_EQ(GetFileAttributesA("C:\\Programs\\Sub Dir\\app data.bin"), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(MoveFileA("C:\\Programs", "D:\\Programs"));
  EXPECT_EQ(GetLastError(), w32err::kNotSameDevice);
  // A move never replaces an existing target, neither on the same letter nor on another, unlike
  // CopyFileA with 0 as its last argument.
  EXPECT_FALSE(MoveFileA("C:\\Mixed.Txt", "C:\\readme.txt"));
  EXPECT_EQ(GetLastError(), w32err::kAlreadyExists);
  EXPECT_FALSE(MoveFileA("C:\\Mixed.Txt", "D:\\moved.bin"));
  EXPECT_EQ(GetLastError(), w32err::kAlreadyExists);

  // Directories.
  ASSERT_TRUE(CreateDirectoryA("D:\\New Folder", nullptr)) << GetLastError();
  EXPECT_FALSE(CreateDirectoryA("D:\\New Folder", nullptr));
  EXPECT_EQ(GetLastError(), w32err::kAlreadyExists);
  EXPECT_FALSE(CreateDirectoryA("D:\\no\\such", nullptr));
  ASSERT_TRUE(CopyFileA("C:\\readme.txt", "D:\\New Folder\\r.txt", 1));
  EXPECT_FALSE(RemoveDirectoryA("D:\\New Folder"));
  EXPECT_EQ(GetLastError(), 145u);  // not empty
  // r.txt was copied from the read-only readme.txt and attributes travel with a copy, so they are
  // cleared before the file is deleted. The directory can only go once it is empty.
  ASSERT_TRUE(SetFileAttributesA("D:\\New Folder\\r.txt", FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(DeleteFileA("D:\\New Folder\\r.txt"));
  ASSERT_TRUE(RemoveDirectoryA("D:\\New Folder")) << GetLastError();
  EXPECT_TRUE(RemoveDirectoryA("C:\\Programs\\Sub Dir"));

  // Starts again with a fresh machine, so the listing below shows what is in the image and not
  // what was held in memory during the changes.
  w32ResetMachineForTesting();
  const auto want = MdirTree(kD);
  EXPECT_EQ(FindTree("D:"), want);
  EXPECT_EQ(want.count("New Folder"), 0u);
  // Both volumes are checked, because the moves between letters changed both. Status 0 means that
  // fsck.fat found no errors.
  for (auto [start, size] : {std::pair{kC, kSizeC}, std::pair{kD, kSizeD}}) {
    const RunResult r = Fsck(start, size);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

TEST_F(W32FilesTest, FreeSpaceAndVolumesEqualMinfoFsckAndBlkid) {
  for (auto [root, start, size] : {std::tuple{"C:\\", kC, kSizeC}, std::tuple{"D:\\", kD, kSizeD}}) {
    DWORD spc = 0, bps = 0, freeC = 0, total = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA(root, &spc, &bps, &freeC, &total)) << root << " " << GetLastError();
    const std::string info = Mtools({"minfo", "::"}, start).out;
    EXPECT_NE(info.find("sector size: " + std::to_string(bps) + " bytes"), std::string::npos) << info;
    EXPECT_NE(info.find("cluster size: " + std::to_string(spc) + " sectors"), std::string::npos) << info;
    // "vol.img: 12 files, 3/10211 clusters"
    const RunResult f = Fsck(start, size, true);
    std::smatch m;
    // The second number is the clusters in use and the third the total. In the line above that
    // makes 10211 in total and 10211 - 3 = 10208 free.
    static const std::regex counts(R"((\d+) files, (\d+)/(\d+) clusters)");
    ASSERT_TRUE(std::regex_search(f.out, m, counts)) << f.out;
    EXPECT_EQ(total, std::stoul(m[3])) << root;
    EXPECT_EQ(freeC, std::stoul(m[3]) - std::stoul(m[2])) << root;

    char label[32], fs[16];
    DWORD serial = 0, maxComp = 0, flags = 0;
    ASSERT_TRUE(GetVolumeInformationA(root, label, sizeof label, &serial, &maxComp, &flags, fs, sizeof fs))
        << GetLastError();
    // Probes the image itself at the volume's byte offset. The export format gives one KEY=value
    // per line.
    const std::string blk =
        vt::test::Run({"blkid", "-p", "-O", std::to_string(uint64_t{start} * 512), "-o", "export", Img()}).out;
    // The line breaks on both sides make the whole line count, so a label that is only part of the
    // real one does not pass.
    EXPECT_NE(blk.find("\nLABEL=" + std::string(label) + "\n"), std::string::npos) << blk;
    char uuid[16];
    // FAT serial numbers are written as two halves in hexadecimal: 0x1A2B3C4D is 1A2B-3C4D.
    std::snprintf(uuid, sizeof uuid, "%04X-%04X", serial >> 16, serial & 0xFFFF);
    EXPECT_NE(blk.find("\nUUID=" + std::string(uuid) + "\n"), std::string::npos) << blk;
    EXPECT_STREQ(fs, start == kC ? "FAT" : "FAT32");
    EXPECT_EQ(maxComp, 255u);
  }
  // A label the tools change shows at once.
  Mtools({"mlabel", "::NEWNAME"});
  char label[32];
  // There is no reset between mlabel and this call, so the label must be read from the volume
  // again. Outputs that are not wanted may be null.
  ASSERT_TRUE(GetVolumeInformationA("C:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_STREQ(label, "NEWNAME");
  // Roots need their backslash; a short label buffer fails; drives without a
  // medium are not ready.
  EXPECT_FALSE(GetVolumeInformationA("C:", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), w32err::kInvalidName);
  // Three bytes cannot hold NEWNAME and its terminator; the call fails and does not shorten the
  // label.
  EXPECT_FALSE(GetVolumeInformationA("C:\\", label, 3, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), w32err::kBadLength);
  EXPECT_FALSE(GetVolumeInformationA("A:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), w32err::kNotReady);
  DWORD spc = 0, bps = 0, freeC = 0, total = 0;
  EXPECT_FALSE(GetDiskFreeSpaceA("R:\\", &spc, &bps, &freeC, &total));
  EXPECT_EQ(GetLastError(), w32err::kNotReady);
  EXPECT_TRUE(GetDiskFreeSpaceA("E:\\", &spc, &bps, &freeC, &total));
  // The numbers for a folder depend on the host's disk, so only a total above zero can be
  // expected.
  EXPECT_GT(total, 0u);
}

TEST_F(W32FilesTest, DriveTypesAndLogicalDrives) {
  // "d:" passes without a backslash and in lower case, where GetVolumeInformationA insists on the
  // backslash. A folder letter counts as a network drive, and an unassigned letter has no root.
  const std::vector<std::pair<const char*, DWORD>> table = {
      {"A:\\", DRIVE_REMOVABLE}, {"R:\\", DRIVE_CDROM},       {"C:\\", DRIVE_FIXED}, {"d:", DRIVE_FIXED},
      {"E:\\", DRIVE_REMOTE},    {"Q:\\", DRIVE_NO_ROOT_DIR}, {"B:\\", DRIVE_NO_ROOT_DIR},
  };
  for (auto [root, type] : table) EXPECT_EQ(GetDriveTypeA(root), type) << root;
  char buf[64];
  const DWORD n = GetLogicalDriveStringsA(sizeof buf, buf);
  // Five roots of four characters each, terminators included, make 20; the final extra terminator
  // is not counted.
  ASSERT_EQ(n, 20u);
  // The length 21 is given because the text contains null characters and would otherwise end after
  // the first root.
  EXPECT_EQ(std::string(buf, n + 1), std::string("A:\\\0C:\\\0D:\\\0E:\\\0R:\\\0\0", 21));
  // If the buffer is too small, the result is the size needed with the final terminator, 21.
  EXPECT_EQ(GetLogicalDriveStringsA(4, buf), 21u);
  // Bit 0 is A:, so R: is bit 17; C:, D: and E: are bits 2 to 4.
  EXPECT_EQ(GetLogicalDrives(), (1u << 0) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << ('R' - 'A')));
}

// The folder letter makes the aliases Windows would, and its listing is the
// host's.
TEST_F(W32FilesTest, FolderAliasesFollowTheNumericTailRule) {
  const std::string e = dir_ / "edir";
  // Each name with its alias, or "" if it fits 8.3 as it is. Inner and leading dots are dropped,
  // "+" and "=" become "_", and the extension is cut to three characters. The first two rows show
  // the aliases without the last file; they are corrected below.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Long File Name.txt", "LONGFI~1.TXT"}, {"Long File Nice.txt", "LONGFI~2.TXT"},
      {"readme.txt", ""},                     {"a.b.c.d", "ABC~1.D"},
      {".bashrc", "BASHRC~1"},                {"x+y=z.text", "X_Y_Z~1.TEX"},
      {"LONGFI~1.TXT", ""},  // an 8.3 name already there: the aliases step over it
  };
  // Each file contains its own name, so its size must equal the length of the name, which the loop
  // below checks.
  for (auto& [name, alias] : files) vt::test::WriteFile(e + "/" + name, name);
  std::map<std::string, std::string> got;
  WIN32_FIND_DATAA d;
  HANDLE h = FindFirstFileA("E:\\*", &d);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  do {
    got[d.cFileName] = d.cAlternateFileName;
    EXPECT_EQ(d.nFileSizeLow, std::strlen(d.cFileName));
  } while (FindNextFileA(h, &d));
  FindClose(h);
  std::map<std::string, std::string> want(files.begin(), files.end());
  // LONGFI~1.TXT is a real file here, so the numbering for the long names starts at 2.
  want["Long File Name.txt"] = "LONGFI~2.TXT";
  want["Long File Nice.txt"] = "LONGFI~3.TXT";
  EXPECT_EQ(got, want);
  char buf[MAX_PATH];
  ASSERT_GT(GetShortPathNameA("E:\\Long File Nice.txt", buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "E:\\LONGFI~3.TXT");
  // The alias is accepted in lower case and leads back to the name as the host spells it.
  ASSERT_GT(GetLongPathNameA("E:\\abc~1.d", buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "E:\\a.b.c.d");
  // A copy from FAT into the folder is byte for byte.
  ASSERT_TRUE(CopyFileA("C:\\Program Files\\Sub Dir\\app data.bin", "E:\\app.bin", 1));
  EXPECT_EQ(vt::test::Sha256(e + "/app.bin"), vt::test::Sha256(Host("big")));
}

// GetFileTime on a handle: a folder letter's file gives the host file's
// modification time, a FAT file what FindFirstFileA lists for it; a write
// through the handle makes its last-write time the time of that write.
TEST_F(W32FilesTest, FileTimesOfHandles) {
  const std::string host = dir_ / "edir/times.txt";
  vt::test::WriteFile(host, "old\n");
  // The first entry is the access time and the second the modification time. They are years apart,
  // so mixing them up would show.
  struct timespec when[2] = {{1000000000, 0}, {1200000000, 500000000}};  // 2001 and 2008, UTC
  ASSERT_EQ(utimensat(AT_FDCWD, host.c_str(), when, 0), 0);
  HANDLE h = CreateFileA("E:\\times.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  FILETIME written{}, accessed{};
  ASSERT_TRUE(GetFileTime(h, nullptr, &accessed, &written));
  const uint64_t kEpoch = 116444736000000000ull;  // 1970 in NT time
  // NT time counts steps of 100 ns: 1200000000.5 seconds times 10000000 is 12000000005000000, so
  // the half second must survive.
  EXPECT_EQ((uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime, kEpoch + 12000000005000000ull);
  CloseHandle(h);

  WIN32_FIND_DATAA d;
  // The listed times are taken before the file is opened for writing, as the reference for the
  // handle's times.
  HANDLE f = FindFirstFileA("C:\\Mixed.Txt", &d);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  FindClose(f);
  h = CreateFileA("C:\\Mixed.Txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  FILETIME c{};
  ASSERT_TRUE(GetFileTime(h, &c, nullptr, &written));
  EXPECT_EQ(written.dwLowDateTime, d.ftLastWriteTime.dwLowDateTime);
  EXPECT_EQ(written.dwHighDateTime, d.ftLastWriteTime.dwHighDateTime);
  EXPECT_EQ(c.dwLowDateTime, d.ftCreationTime.dwLowDateTime);
  FILETIME before{};
  // Read just before the write, so the new time may be equal but not earlier. A time rounded down
  // to FAT's two-second steps could fall below it.
  GetSystemTimeAsFileTime(&before);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, "new", 3, &done, nullptr));
  ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &written));
  EXPECT_GE((uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime,
            (uint64_t{before.dwHighDateTime} << 32) | before.dwLowDateTime);
  CloseHandle(h);
  // The closed handle is used on purpose: it must be refused as invalid and not answer with the
  // last known times.
  EXPECT_FALSE(GetFileTime(h, nullptr, nullptr, &written));
  EXPECT_EQ(GetLastError(), w32err::kInvalidHandle);
}

}  // namespace
