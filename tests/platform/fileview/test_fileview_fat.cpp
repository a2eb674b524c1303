// The view of a drive letter bound to a FAT partition inside a disk image.
// Volumes are made by mkfs.fat at an offset behind an sfdisk table; every
// verdict comes from mtools run here directly and from fsck.fat -n.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine/fileview.h"
#include "tests/support/fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace vtm;
using vt::test::ReadFile;

using vt::test::RunResult;
using vt::test::Sha256;
using vt::test::TempDir;
using vt::test::WriteFile;

// The standard fixes the output of mt19937 for a given seed, so a size and seed name the same
// bytes in each run. The bytes take all values, zeros and line ends included.
std::string Payload(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// mtools takes the names of existing files as patterns.
std::string Esc(const std::string& s) {
  // Of the pattern characters only the brackets matter, since FAT names cannot hold * or ?.
  // "a[1].txt" becomes "a\[1\].txt".
  std::string out;
  for (char c : s) {
    if (c == '[' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Tests change the volume through view_ and judge it with mtools and fsck.fat, or the other way
// round, so the view is not its own witness. SetUp only looks for the tools; each test makes the
// volume it needs, and img_ and start_ tell the helpers where that volume lies.
class FatViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mdir", "mcopy", "mattrib", "mkfs.fat", "fsck.fat", "sfdisk"})
      if (!vt::test::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  }

  // A disk image of imageMiB with one partition at startSector holding a new
  // FAT volume of the given kind, and the view of it.
  void MakeVolume(int bits, uint64_t startSector, uint64_t imageMiB) {
    // Volume() and ExpectClean() build their commands from img_ and start_, so both are set before
    // anything else.
    img_ = tmp_ / "disk.img";
    start_ = startSector;
    vt::test::MakeSparseImage(img_, imageMiB << 20);
    // The partition type in the table has to agree with the FAT width: 1 for FAT12, 6 for FAT16, c
    // for FAT32.
    const char* type = bits == 12 ? "1" : bits == 16 ? "6" : "c";
    vt::test::Sfdisk(img_, "start=" + std::to_string(startSector) + ", type=" + type + "\n");
    // mkfs.fat counts its offset in sectors, while MakeFatView below takes bytes: start 63 is
    // passed as 63 here and as 32256 there.
    RunResult r = vt::test::Run({"mkfs.fat", "-F", std::to_string(bits), "--offset", std::to_string(startSector),
                       "-n", "TESTVOL", img_});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    view_ = MakeFatView(img_, startSector * 512);
    // A check of the empty volume first, so that damage found later in a test comes from what the
    // test did.
    ExpectClean();
  }

  // The form mtools wants for its -i option, with the offset in bytes: start 2048 gives
  // "@@1048576".
  std::string Volume() const { return img_ + "@@" + std::to_string(start_ * 512); }

  // One mtools command on the volume, with settings of our own.
  RunResult Mt(const std::string& tool, std::vector<std::string> args) {
    // The temporary HOME and the null MTOOLSRC keep the user's own configuration out. The UTF-8
    // locale is needed for the names with accented letters.
    std::vector<std::string> argv = {"env", "HOME=" + tmp_.path(), "MTOOLSRC=/dev/null",
                                     "MTOOLS_SKIP_CHECK=1", "LC_ALL=C.UTF-8", tool, "-i", Volume()};
    argv.insert(argv.end(), args.begin(), args.end());
    return vt::test::Run(argv);
  }

  // The names mdir shows in a directory ("::/dir/").
  std::set<std::string> MdirNames(const std::string& dir) {
    // With -b each line is a full path, and a directory ends in a slash. "::/Dst/Old Source/"
    // loses that slash first and then everything up to the last one left, which gives "Old
    // Source". -a adds the hidden entries.
    RunResult r = Mt("mdir", {"-a", "-b", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> names;
    size_t p = 0;
    while (p < r.out.size()) {
      size_t e = r.out.find('\n', p);
      // A last line without a line end runs to the end of the text, and p then passes the size and
      // stops the loop.
      if (e == std::string::npos) e = r.out.size();
      std::string line = r.out.substr(p, e - p);
      p = e + 1;
      if (line.empty()) continue;
      if (line.back() == '/') line.pop_back();
      names.insert(line.substr(line.rfind('/') + 1));
    }
    return names;
  }

  // A file of the volume copied out by mcopy, or "<missing>".
  std::string McopyOut(const std::string& dosPath) {
    // One host name serves all calls, so the former copy is removed before mcopy runs.
    std::string out = tmp_ / "mcopy-out";
    fs::remove(out);
    RunResult r = Mt("mcopy", {"-n", dosPath, out});
    if (r.status != 0) return "<missing>";
    return ReadFile(out);
  }

  // The attribute columns mattrib shows for one file ("A  SHR").
  std::string MattribOf(const std::string& dosPath) {
    RunResult r = Mt("mattrib", {dosPath});
    EXPECT_EQ(r.status, 0) << r.err;
    // The flags sit at fixed places: in the six characters taken from column 2, A is at 0, S at 3,
    // H at 4 and R at 5. Unset flags stay blanks, so the expected texts need their exact spacing.
    return r.out.size() >= 8 ? r.out.substr(2, 6) : "";
  }

  // fsck.fat -n over the partition's bytes finds nothing wrong.
  void ExpectClean() {
    // fsck.fat is given a file that starts with the volume, so dd first copies the image from the
    // partition's first sector to its end. With -n it changes nothing, and the large copy is
    // deleted again after the check.
    std::string part = tmp_ / "part.img";
    RunResult d = vt::test::Run({"dd", "if=" + img_, "of=" + part, "bs=512", "skip=" + std::to_string(start_),
                       "status=none"});
    ASSERT_EQ(d.status, 0) << d.err;
    RunResult r = vt::test::Run({"fsck.fat", "-n", part});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    fs::remove(part);
  }

  // Returns the first error of open, write and close, or 0. Data reach the volume at Close, so a
  // failed write drops them with the handle. The default mode empties an existing file first;
  // kOpenExisting overwrites from the start and does not shorten, so shorter data would leave the
  // old tail.
  int Put(const std::string& path, const std::string& data, OpenMode mode = OpenMode::kCreateAlways) {
    std::unique_ptr<OpenFile> f;
    if (int rc = view_->Open(path, mode, true, &f)) return rc;
    if (int rc = f->Write(0, data.data(), data.size())) return rc;
    return f->Close();
  }

  // Reads at the growing offset s.size() until a read succeeds with 0 bytes. A small chunk makes
  // the reads cross sector borders at odd places. On an error rc keeps the code, the text holds
  // what was read so far, and the handle is dropped without Close.
  std::string Get(const std::string& path, int* rc, size_t chunk = 1 << 20) {
    std::unique_ptr<OpenFile> f;
    *rc = view_->Open(path, OpenMode::kOpenExisting, false, &f);
    if (*rc) return "";
    std::string s;
    std::vector<char> buf(chunk);
    for (;;) {
      size_t got = 0;
      *rc = f->Read(s.size(), buf.data(), buf.size(), &got);
      if (*rc || got == 0) break;
      s.append(buf.data(), got);
    }
    if (!*rc) *rc = f->Close();
    return s;
  }

  TempDir tmp_;
  std::string img_;
  uint64_t start_ = 0;
  std::unique_ptr<FileView> view_;
};

// bits is the FAT width given to mkfs.fat, start the partition's first sector, and mib the size of
// the whole image.
struct Layout {
  int bits;
  uint64_t start;
  uint64_t mib;
};

// FatViewTest is already a gtest Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class FatLayoutTest : public FatViewTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(FatLayoutTest, WrittenFilesReadBackByMtoolsAndTheView) {
  const Layout& l = GetParam();
  MakeVolume(l.bits, l.start, l.mib);
  ASSERT_EQ(view_->MakeDir("\\Dir One"), 0);
  // The parent is named in another case than it was made with, and the new directory must still
  // land in "Dir One", where mcopy looks for it below.
  ASSERT_EQ(view_->MakeDir("\\dir one\\Sub"), 0);
  ExpectClean();

  const std::string payload = Payload(300000, 7);
  std::unique_ptr<OpenFile> f;
  ASSERT_EQ(view_->Open("\\DIR ONE\\sub\\Payload.bin", OpenMode::kCreateNew, true, &f), 0);
  // Writes of 7919 bytes do not line up with sectors or clusters. 300000 bytes take 38 of them: 37
  // full ones make 293003, and the last has 6997.
  for (size_t off = 0; off < payload.size(); off += 7919) {
    size_t n = std::min<size_t>(7919, payload.size() - off);
    ASSERT_EQ(f->Write(off, payload.data() + off, n), 0);
  }
  EXPECT_EQ(f->Size(), payload.size());
  ASSERT_EQ(f->Close(), 0);
  ExpectClean();

  std::string host = tmp_ / "payload";
  WriteFile(host, payload);
  std::string out = tmp_ / "out";
  RunResult r = Mt("mcopy", {"-n", "::/Dir One/Sub/Payload.bin", out});
  ASSERT_EQ(r.status, 0) << r.err;
  // Comparing hashes keeps a failure message short, where the contents would print as 300000 bytes
  // of binary.
  EXPECT_EQ(Sha256(out), Sha256(host));
  RunResult t = Mt("mtype", {"::/dir one/sub/payload.bin"});
  EXPECT_EQ(t.out.size(), payload.size());
  // EXPECT_TRUE on the comparison, unlike EXPECT_EQ, does not print both binary strings when they
  // differ.
  EXPECT_TRUE(t.out == payload);

  int rc = -1;
  EXPECT_TRUE(Get("\\dir one\\SUB\\payload.BIN", &rc, 4099) == payload);
  EXPECT_EQ(rc, 0);
  DirEntry e;
  ASSERT_EQ(view_->Stat("\\Dir One\\Sub\\Payload.bin", &e), 0);
  EXPECT_EQ(e.name, "Payload.bin");
  EXPECT_EQ(e.size, payload.size());
  EXPECT_EQ(e.attributes, fileattr::kArchive);

  // Change the middle and cut the tail of the file in place.
  ASSERT_EQ(view_->Open("\\Dir One\\Sub\\Payload.bin", OpenMode::kOpenExisting, true, &f), 0);
  // The 7 bytes lie inside the part that is kept, and the new size of 150001 ends in the middle of
  // a sector, so the last cluster stays partly used.
  ASSERT_EQ(f->Write(100000, "CHANGED", 7), 0);
  ASSERT_EQ(f->SetSize(150001), 0);
  ASSERT_EQ(f->Close(), 0);
  ExpectClean();
  // The same change made on the host copy: cut first, then replace 7 bytes by 7, so the length
  // stays 150001.
  std::string expect = payload.substr(0, 150001);
  expect.replace(100000, 7, "CHANGED");
  WriteFile(host, expect);
  r = Mt("mcopy", {"-n", "::/Dir One/Sub/Payload.bin", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Sha256(out), Sha256(host));
}

// Each FAT width is tried with the partition at sector 63 and at sector 2048, so an offset worked
// out wrongly for one start does not hide behind the other.
INSTANTIATE_TEST_SUITE_P(Layouts, FatLayoutTest,
                         ::testing::Values(Layout{12, 63, 4}, Layout{12, 2048, 6}, Layout{16, 63, 24},
                                           Layout{16, 2048, 24}, Layout{32, 2048, 40}, Layout{32, 63, 40}),
                         [](const ::testing::TestParamInfo<Layout>& i) {
                           // Gives names such as Fat12At63. gtest wants them unique and made of
                           // letters, digits and underscores, and the image size is not part of
                           // them, so a new layout needs its own pair of bits and start.
                           return "Fat" + std::to_string(i.param.bits) + "At" + std::to_string(i.param.start);
                         });

// The opposite direction of the layout test: mtools writes and the view reads.
TEST_F(FatViewTest, FilesPutByMcopyReadThroughTheView) {
  MakeVolume(16, 2048, 24);
  const std::string payload = Payload(123457, 11);
  std::string host = tmp_ / "in.bin";
  WriteFile(host, payload);
  ASSERT_EQ(Mt("mmd", {"::/Incoming"}).status, 0);
  RunResult r = Mt("mcopy", {host, "::/Incoming/Data File.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Mt("mcopy", {host, "::/SHORT.TXT"}).status, 0);

  int rc = -1;
  EXPECT_TRUE(Get("\\incoming\\DATA FILE.BIN", &rc) == payload);
  EXPECT_EQ(rc, 0);
  // The 8.3 names reach the same files.
  EXPECT_TRUE(Get("\\INCOMING\\DATAFI~1.BIN", &rc) == payload);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(Get("\\short.txt", &rc) == payload);

  std::vector<DirEntry> list;
  ASSERT_EQ(view_->List("\\", &list), 0);
  // mkfs.fat was given a label, which is an entry of the root directory too; a count of 2 shows
  // that List leaves it out.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Incoming");
  EXPECT_EQ(list[0].shortName, "INCOMING");
  EXPECT_EQ(list[0].attributes, fileattr::kDirectory);
  EXPECT_EQ(list[1].name, "SHORT.TXT");
  EXPECT_EQ(list[1].size, payload.size());
  ASSERT_EQ(view_->List("\\Incoming", &list), 0);
  // A subdirectory also holds the entries "." and "..", and the count of 1 shows that they are not
  // listed.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Data File.bin");
  EXPECT_EQ(list[0].shortName, "DATAFI~1.BIN");
  EXPECT_EQ(list[0].size, payload.size());
}

TEST_F(FatViewTest, LongNamesWithBlanksAndOddCharactersRoundTrip) {
  MakeVolume(32, 2048, 40);
  const std::vector<std::string> names = {
      "report 2024;v2.txt", "it's a 'quote'.txt", "$HOME and `ls`.txt", "semi;colon & amp",
      "brackets [x].txt",   "a  double  blank",   "Ünïcödé ñame.txt",     "#hash%percent@at!.x",
      "=equal+plus,comma",  "(paren) {brace} ~tilde", "dots.in.the.middle.tar.gz",
      "x y", " leading blank", "A Very Long Name That Goes On And On Past The Old Limits Of Eight Dot Three.document"};
  ASSERT_EQ(view_->MakeDir("\\My Documents"), 0);
  // Each content holds the file's number and name, so a read that reaches the wrong file cannot
  // pass.
  for (size_t i = 0; i < names.size(); ++i)
    ASSERT_EQ(Put("\\My Documents\\" + names[i], "content " + std::to_string(i) + " " + names[i]), 0)
        << names[i];
  ExpectClean();

  EXPECT_EQ(MdirNames("::/My Documents/"), std::set<std::string>(names.begin(), names.end()));
  std::vector<DirEntry> list;
  ASSERT_EQ(view_->List("\\my documents", &list), 0);
  std::set<std::string> listed;
  for (const auto& e : list) listed.insert(e.name);
  EXPECT_EQ(listed, std::set<std::string>(names.begin(), names.end()));
  for (size_t i = 0; i < names.size(); ++i) {
    std::string want = "content " + std::to_string(i) + " " + names[i];
    // Only the mtools side needs Esc. The view gets the name as it is, here and in the Get below.
    EXPECT_EQ(McopyOut("::/My Documents/" + Esc(names[i])), want) << names[i];
    int rc = -1;
    EXPECT_EQ(Get("\\MY DOCUMENTS\\" + names[i], &rc), want) << names[i];
    EXPECT_EQ(rc, 0);
  }
  // Trailing dots and blanks are no part of a name, as in Win32.
  ASSERT_EQ(Put("\\My Documents\\trailing. . ", "t"), 0);
  EXPECT_EQ(McopyOut("::/My Documents/trailing"), "t");
  int rc = -1;
  EXPECT_EQ(Get("\\my documents\\TRAILING.", &rc), "t");
  ExpectClean();
}

// MakeVolume is not used, as the image path itself is under test. The volume fills the whole
// image, so its offset is 0.
TEST_F(FatViewTest, ImagePathsWithOddCharacters) {
  fs::path dir = tmp_ / "-dir with blanks @@2048 ;x";
  fs::create_directories(dir);
  img_ = (dir / "-disk@@0.img").string();
  start_ = 0;
  vt::test::MakeSparseImage(img_, 4 << 20);
  ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "12", img_}).status, 0);
  view_ = MakeFatView(img_, 0);
  ASSERT_EQ(Put("\\file.txt", "odd image path"), 0);
  std::vector<DirEntry> list;
  ASSERT_EQ(view_->List("\\", &list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "file.txt");
  // The helpers write path and offset as one text joined by @@, which would be ambiguous for a
  // path that holds @@ itself. The volume is copied to a plain name, and img_ is moved to it for
  // the checks.
  std::string copy = tmp_ / "plain.img";
  fs::copy_file(img_, copy);
  img_ = copy;
  EXPECT_EQ(McopyOut("::/file.txt"), "odd image path");
  ExpectClean();
}

TEST_F(FatViewTest, NamesAreNeverTakenAsPatterns) {
  MakeVolume(16, 63, 24);
  // a1.txt and d1 are decoys: they are what "a[1].txt" and "d[1]" would match as patterns. They
  // must come through every step below untouched.
  std::string host = tmp_ / "plain";
  WriteFile(host, "plain one");
  ASSERT_EQ(Mt("mcopy", {host, "::/a1.txt"}).status, 0);
  ASSERT_EQ(Mt("mmd", {"::/d1"}).status, 0);

  // "a[1].txt" as a pattern would be "a1.txt".
  std::unique_ptr<OpenFile> f;
  // The decoy is there and the bracketed name is not, so "not found" proves that the name was
  // compared literally. The same holds for the Remove that follows.
  EXPECT_EQ(view_->Open("\\a[1].txt", OpenMode::kOpenExisting, false, &f), winerror::kFileNotFound);
  EXPECT_EQ(view_->Remove("\\a[1].txt"), winerror::kFileNotFound);
  ASSERT_EQ(Put("\\a[1].txt", "bracketed"), 0);
  ASSERT_EQ(view_->MakeDir("\\d[1]"), 0);
  ASSERT_EQ(Put("\\d[1]\\inner.txt", "in brackets"), 0);
  EXPECT_EQ(McopyOut("::/a1.txt"), "plain one");
  EXPECT_EQ(McopyOut("::/a\\[1\\].txt"), "bracketed");
  // The empty d1 shows that inner.txt went into "d[1]" and not into the decoy.
  EXPECT_EQ(MdirNames("::/d1/"), std::set<std::string>{});
  EXPECT_EQ(MdirNames("::/d\\[1\\]/"), std::set<std::string>{"inner.txt"});
  ASSERT_EQ(view_->SetAttributes("\\a[1].txt", fileattr::kHidden), 0);
  // The attributes of the decoy are still those mcopy gave it; the hidden flag went to the
  // bracketed file alone.
  EXPECT_EQ(MattribOf("::/a1.txt"), "A     ");
  EXPECT_EQ(view_->Rename("\\a[1].txt", "\\d[1]\\b[2].txt"), 0);
  EXPECT_EQ(McopyOut("::/a1.txt"), "plain one");
  // The parentheses keep the braced list together, because the preprocessor would split the
  // macro's arguments at its comma.
  EXPECT_EQ(MdirNames("::/d\\[1\\]/"), (std::set<std::string>{"inner.txt", "b[2].txt"}));
  EXPECT_EQ(view_->Remove("\\d[1]\\b[2].txt"), 0);
  EXPECT_EQ(view_->Remove("\\d[1]\\inner.txt"), 0);
  EXPECT_EQ(view_->RemoveDir("\\d[1]"), 0);
  EXPECT_EQ(MdirNames("::/"), (std::set<std::string>{"a1.txt", "d1"}));
  ExpectClean();
}

TEST_F(FatViewTest, NamesWithLeadingDashesAreNotOptions) {
  MakeVolume(16, 2048, 24);
  // Passed on bare, these would be read by a command line tool as switches, and "-i other.img"
  // could even point mtools to another image.
  const std::vector<std::string> names = {"-o", "-D", "--help", "-i other.img", "-", "-s -r x"};
  for (const auto& n : names) ASSERT_EQ(Put("\\" + n, "dash " + n), 0) << n;
  EXPECT_EQ(MdirNames("::/"), std::set<std::string>(names.begin(), names.end()));
  for (const auto& n : names) {
    EXPECT_EQ(McopyOut("::/" + n), "dash " + n) << n;
    int rc = -1;
    EXPECT_EQ(Get("\\" + n, &rc), "dash " + n) << n;
    EXPECT_EQ(view_->SetAttributes("\\" + n, fileattr::kReadOnly | fileattr::kArchive), 0) << n;
    EXPECT_EQ(MattribOf("::/" + n), "A    R") << n;
    // The read-only flag is taken off again, because the view refuses to remove read-only files
    // and the names are removed further down.
    EXPECT_EQ(view_->SetAttributes("\\" + n, fileattr::kNormal), 0) << n;
  }
  EXPECT_EQ(view_->MakeDir("\\-d"), winerror::kAlreadyExists);  // "-D" is there
  ASSERT_EQ(view_->MakeDir("\\-dir"), 0);
  ASSERT_EQ(view_->Rename("\\-o", "\\-dir\\-x2"), 0);
  EXPECT_EQ(MdirNames("::/-dir/"), std::set<std::string>{"-x2"});
  for (const auto& n : names) {
    // "-o" was moved to "\-dir\-x2" above and is removed there under its new name.
    if (n != "-o") {
      EXPECT_EQ(view_->Remove("\\" + n), 0) << n;
    }
  }
  EXPECT_EQ(view_->Remove("\\-dir\\-X2"), 0);
  EXPECT_EQ(view_->RemoveDir("\\-DIR"), 0);
  EXPECT_EQ(MdirNames("::/"), std::set<std::string>{});
  ExpectClean();
}

TEST_F(FatViewTest, RenameMoveAndDelete) {
  MakeVolume(12, 63, 4);
  ASSERT_EQ(view_->MakeDir("\\Src"), 0);
  ASSERT_EQ(view_->MakeDir("\\Dst"), 0);
  ASSERT_EQ(Put("\\Src\\readme.txt", "read me"), 0);
  ASSERT_EQ(Put("\\Src\\other.txt", "other"), 0);

  // The source is found whatever its case, while the new name is stored in the case given here, as
  // the listing shows after the move.
  EXPECT_EQ(view_->Rename("\\src\\README.TXT", "\\src\\Read Me First.txt"), 0);
  ExpectClean();
  EXPECT_EQ(view_->Rename("\\src\\read me first.txt", "\\DST\\Moved Here.txt"), 0);
  ExpectClean();
  EXPECT_EQ(MdirNames("::/Src/"), std::set<std::string>{"other.txt"});
  EXPECT_EQ(MdirNames("::/Dst/"), std::set<std::string>{"Moved Here.txt"});
  EXPECT_EQ(McopyOut("::/Dst/Moved Here.txt"), "read me");

  // Only the case changes.
  EXPECT_EQ(view_->Rename("\\dst\\moved here.txt", "\\dst\\MOVED HERE.TXT"), 0);
  // Old and new name are the same file when case is ignored, so the view must not take the source
  // itself for an existing target.
  EXPECT_EQ(MdirNames("::/Dst/"), std::set<std::string>{"MOVED HERE.TXT"});
  ExpectClean();

  // Four refusals: the target exists, the source is missing, the target's directory is missing,
  // and a directory would move below itself, which would cut it off from the tree.
  EXPECT_EQ(view_->Rename("\\src\\other.txt", "\\dst\\moved here.txt"), winerror::kAlreadyExists);
  EXPECT_EQ(view_->Rename("\\src\\none.txt", "\\dst\\x.txt"), winerror::kFileNotFound);
  EXPECT_EQ(view_->Rename("\\src\\other.txt", "\\nowhere\\x.txt"), winerror::kPathNotFound);
  EXPECT_EQ(view_->Rename("\\src", "\\src\\inner"), winerror::kAccessDenied);
  // The file named in two of the refused renames is still in its old place with its contents.
  EXPECT_EQ(McopyOut("::/Src/other.txt"), "other");

  // A whole directory moves.
  EXPECT_EQ(view_->Rename("\\src", "\\dst\\Old Source"), 0);
  EXPECT_EQ(McopyOut("::/Dst/Old Source/other.txt"), "other");
  ExpectClean();

  EXPECT_EQ(view_->Remove("\\dst\\old source\\OTHER.TXT"), 0);
  EXPECT_EQ(view_->Remove("\\dst\\old source\\OTHER.TXT"), winerror::kFileNotFound);
  // Remove is for files, so a directory gets access denied even though it is empty by now.
  EXPECT_EQ(view_->Remove("\\dst\\old source"), winerror::kAccessDenied);
  EXPECT_EQ(view_->Remove("\\nowhere\\x"), winerror::kPathNotFound);
  EXPECT_EQ(MdirNames("::/Dst/Old Source/"), std::set<std::string>{});
  ExpectClean();
}

TEST_F(FatViewTest, DirectoriesAndNonEmptyRemoval) {
  MakeVolume(16, 2048, 24);
  ASSERT_EQ(view_->MakeDir("\\WINNT"), 0);
  ASSERT_EQ(view_->MakeDir("\\winnt\\system32"), 0);
  ASSERT_EQ(view_->MakeDir("\\winnt\\system32\\config"), 0);
  EXPECT_EQ(view_->MakeDir("\\WinNT"), winerror::kAlreadyExists);
  // The root has no entry of its own to find, yet it counts as an existing directory.
  EXPECT_EQ(view_->MakeDir("\\"), winerror::kAlreadyExists);
  EXPECT_EQ(view_->MakeDir("\\none\\x"), winerror::kPathNotFound);
  ASSERT_EQ(Put("\\winnt\\system32\\config\\SYSTEM", Payload(70000, 3)), 0);
  // Files and directories share one set of names, so the file SYSTEM blocks a directory "system".
  EXPECT_EQ(view_->MakeDir("\\winnt\\system32\\config\\system"), winerror::kAlreadyExists);
  ExpectClean();

  EXPECT_EQ(view_->RemoveDir("\\winnt\\system32\\config"), winerror::kDirNotEmpty);
  EXPECT_EQ(view_->RemoveDir("\\winnt"), winerror::kDirNotEmpty);
  // Each reason has its own code: kDirNotEmpty with entries inside, kDirectory for a file,
  // kFileNotFound for nothing there, and kAccessDenied for the root.
  EXPECT_EQ(view_->RemoveDir("\\winnt\\system32\\config\\system"), winerror::kDirectory);
  EXPECT_EQ(view_->RemoveDir("\\nothing"), winerror::kFileNotFound);
  EXPECT_EQ(view_->RemoveDir("\\"), winerror::kAccessDenied);
  EXPECT_EQ(MdirNames("::/WINNT/system32/config/"), std::set<std::string>{"SYSTEM"});

  std::vector<DirEntry> list;
  // List reports a file and a missing name alike as a path that is not found, unlike RemoveDir,
  // which tells the two apart.
  EXPECT_EQ(view_->List("\\winnt\\system32\\config\\system", &list), winerror::kPathNotFound);
  EXPECT_EQ(view_->List("\\winnt\\nothing", &list), winerror::kPathNotFound);
  ASSERT_EQ(view_->List("\\winnt\\system32", &list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "config");

  // The tree is taken down from the innermost entry, as each directory has to be empty when its
  // turn comes.
  ASSERT_EQ(view_->Remove("\\winnt\\system32\\config\\system"), 0);
  EXPECT_EQ(view_->RemoveDir("\\winnt\\system32\\config"), 0);
  EXPECT_EQ(view_->RemoveDir("\\winnt\\system32"), 0);
  EXPECT_EQ(view_->RemoveDir("\\winnt"), 0);
  EXPECT_EQ(MdirNames("::/"), std::set<std::string>{});
  ExpectClean();
}

TEST_F(FatViewTest, AttributesAgreeWithMattrib) {
  MakeVolume(12, 2048, 6);
  ASSERT_EQ(Put("\\BOOT.INI", "[boot loader]\r\n"), 0);
  EXPECT_EQ(MattribOf("::/BOOT.INI"), "A     ");
  ASSERT_EQ(view_->SetAttributes("\\boot.ini", fileattr::kReadOnly | fileattr::kHidden), 0);
  // SetAttributes replaces the whole set: the archive flag that the file got when it was written
  // is gone because it was not passed.
  EXPECT_EQ(MattribOf("::/BOOT.INI"), "    HR");
  DirEntry e;
  ASSERT_EQ(view_->Stat("\\Boot.Ini", &e), 0);
  EXPECT_EQ(e.attributes, fileattr::kReadOnly | fileattr::kHidden);
  // mtools changes the flags without the view knowing, and the next Stat must show them, so an
  // answer kept from the earlier Stat would fail here.
  ASSERT_EQ(Mt("mattrib", {"+s", "+a", "::/BOOT.INI"}).status, 0);
  ASSERT_EQ(view_->Stat("\\boot.ini", &e), 0);
  EXPECT_EQ(e.attributes,
            fileattr::kReadOnly | fileattr::kHidden | fileattr::kSystem | fileattr::kArchive);

  // Read-only: no writing, truncating or removing; reading is fine.
  std::unique_ptr<OpenFile> f;
  EXPECT_EQ(view_->Open("\\boot.ini", OpenMode::kOpenExisting, true, &f), winerror::kAccessDenied);
  EXPECT_EQ(view_->Open("\\boot.ini", OpenMode::kCreateAlways, true, &f), winerror::kAccessDenied);
  EXPECT_EQ(view_->Remove("\\boot.ini"), winerror::kAccessDenied);
  int rc = -1;
  EXPECT_EQ(Get("\\boot.ini", &rc), "[boot loader]\r\n");

  // A written hidden system file keeps those bits and gains archive.
  ASSERT_EQ(view_->SetAttributes("\\boot.ini", fileattr::kHidden | fileattr::kSystem), 0);
  EXPECT_EQ(MattribOf("::/BOOT.INI"), "   SH ");
  // kOpenExisting does not shorten the file, but the new text is longer, 26 bytes over 15, so
  // nothing old remains. The read-only flag had to go before this open for writing.
  ASSERT_EQ(Put("\\boot.ini", "[boot loader]\r\ntimeout=0\r\n", OpenMode::kOpenExisting), 0);
  EXPECT_EQ(MattribOf("::/BOOT.INI"), "A  SH ");
  EXPECT_EQ(McopyOut("::/BOOT.INI"), "[boot loader]\r\ntimeout=0\r\n");
  // So does one that is emptied by its open.
  ASSERT_EQ(view_->SetAttributes("\\boot.ini", fileattr::kHidden), 0);
  // No bytes are written, so it is the emptying by kCreateAlways that sets the archive flag here.
  ASSERT_EQ(Put("\\boot.ini", "", OpenMode::kCreateAlways), 0);
  EXPECT_EQ(MattribOf("::/BOOT.INI"), "A   H ");
  EXPECT_EQ(McopyOut("::/BOOT.INI"), "");

  ASSERT_EQ(view_->SetAttributes("\\boot.ini", fileattr::kNormal), 0);
  EXPECT_EQ(MattribOf("::/BOOT.INI"), "      ");

  ASSERT_EQ(view_->MakeDir("\\Hidden Dir"), 0);
  // The directory flag may be passed along, and the call further down leaves it out. Either way
  // the entry stays a directory.
  ASSERT_EQ(view_->SetAttributes("\\hidden dir", fileattr::kHidden | fileattr::kDirectory), 0);
  std::vector<DirEntry> list;
  ASSERT_EQ(view_->List("\\", &list), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].name, "Hidden Dir");
  EXPECT_EQ(list[1].attributes, fileattr::kHidden | fileattr::kDirectory);
  // This also drops the hidden flag. The directory is empty, so the refusal below comes from the
  // read-only flag and not from its contents.
  ASSERT_EQ(view_->SetAttributes("\\hidden dir", fileattr::kReadOnly), 0);
  EXPECT_EQ(view_->RemoveDir("\\hidden dir"), winerror::kAccessDenied);
  EXPECT_EQ(view_->SetAttributes("\\none", fileattr::kHidden), winerror::kFileNotFound);
  ExpectClean();
}

TEST_F(FatViewTest, OpenModesBusyAndPrivateCopies) {
  MakeVolume(16, 63, 24);
  ASSERT_EQ(Put("\\old.txt", "old contents"), 0);
  ASSERT_EQ(view_->MakeDir("\\dir"), 0);
  std::unique_ptr<OpenFile> f, g;
  // Refused opens, by reason: no such file, a file in the way of kCreateNew, a missing parent, a
  // file used as parent, a directory, a colon in the name, and a path through "..".
  EXPECT_EQ(view_->Open("\\missing.txt", OpenMode::kOpenExisting, false, &f), winerror::kFileNotFound);
  EXPECT_EQ(view_->Open("\\OLD.TXT", OpenMode::kCreateNew, true, &f), winerror::kFileExists);
  EXPECT_EQ(view_->Open("\\nodir\\x.txt", OpenMode::kOpenAlways, true, &f), winerror::kPathNotFound);
  EXPECT_EQ(view_->Open("\\old.txt\\x.txt", OpenMode::kOpenAlways, true, &f), winerror::kPathNotFound);
  EXPECT_EQ(view_->Open("\\dir", OpenMode::kOpenExisting, false, &f), winerror::kAccessDenied);
  EXPECT_EQ(view_->Open("\\a:b", OpenMode::kCreateAlways, true, &f), winerror::kInvalidName);
  EXPECT_EQ(view_->Open("\\..\\x", OpenMode::kCreateAlways, true, &f), winerror::kAccessDenied);
  // None of the refused opens may leave the view counting an open file.
  EXPECT_FALSE(view_->Busy());

  ASSERT_EQ(view_->Open("\\old.txt", OpenMode::kOpenExisting, true, &f), 0);
  EXPECT_TRUE(view_->Busy());
  // The name in another case is the same file, and even opening it for reading is refused while a
  // writer has it. Remove and Rename are held off in the same way.
  EXPECT_EQ(view_->Open("\\OLD.txt", OpenMode::kOpenExisting, false, &g), winerror::kSharingViolation);
  EXPECT_EQ(view_->Remove("\\old.txt"), winerror::kSharingViolation);
  EXPECT_EQ(view_->Rename("\\old.txt", "\\new.txt"), winerror::kSharingViolation);
  ASSERT_EQ(f->Write(0, "NEW", 3), 0);
  EXPECT_EQ(McopyOut("::/old.txt"), "old contents");  // not before Close
  f.reset();                                           // dropped, not written
  EXPECT_FALSE(view_->Busy());
  EXPECT_EQ(McopyOut("::/old.txt"), "old contents");

  // A new file exists from its open on; CreateAlways empties at once.
  ASSERT_EQ(view_->Open("\\made.txt", OpenMode::kOpenAlways, true, &f), 0);
  // mcopy finds the empty file while the handle is still open, so creation does not wait for
  // Close, whereas written data do.
  EXPECT_EQ(McopyOut("::/made.txt"), "");
  ASSERT_EQ(f->Close(), 0);
  ASSERT_EQ(view_->Open("\\old.txt", OpenMode::kCreateAlways, true, &f), 0);
  EXPECT_EQ(f->Size(), 0u);
  EXPECT_EQ(McopyOut("::/old.txt"), "");
  // Writing at 5 in a file of length 0 makes 9 bytes: five zeros, then "late".
  ASSERT_EQ(f->Write(5, "late", 4), 0);  // leaves a hole of zeros
  ASSERT_EQ(f->Close(), 0);
  EXPECT_EQ(McopyOut("::/old.txt"), std::string(5, '\0') + "late");
  // Close ends the handle but not the object, so f can still be called and must answer with an
  // error.
  EXPECT_EQ(f->Close(), winerror::kInvalidHandle);
  size_t got = 0;
  char c;
  EXPECT_EQ(f->Read(0, &c, 1, &got), winerror::kInvalidHandle);
  ExpectClean();

  // The view may go while a file is open; the file still closes into the volume.
  ASSERT_EQ(view_->Open("\\late.txt", OpenMode::kCreateNew, true, &f), 0);
  ASSERT_EQ(f->Write(0, "after the view", 14), 0);
  // The open file must keep what it needs to reach the volume, as Close below runs with the view
  // already destroyed.
  view_.reset();
  ASSERT_EQ(f->Close(), 0);
  EXPECT_EQ(McopyOut("::/late.txt"), "after the view");
  ExpectClean();
}

TEST_F(FatViewTest, DiskFullIsReportedAndLeavesTheVolumeClean) {
  // The image has 2 MiB and the payload 3 MiB, so the loop has to meet the end of the space. 3 MiB
  // is exactly 48 blocks of 65536, so no write reads past the payload.
  MakeVolume(12, 63, 2);
  const std::string big = Payload(3 << 20, 5);
  std::unique_ptr<OpenFile> f;
  ASSERT_EQ(view_->Open("\\big.bin", OpenMode::kCreateNew, true, &f), 0);
  size_t written = 0;
  int rc = 0;
  for (size_t off = 0; off < big.size(); off += 65536) {
    rc = f->Write(off, big.data() + off, 65536);
    if (rc) break;
    written += 65536;
  }
  EXPECT_EQ(rc, winerror::kDiskFull);
  EXPECT_GT(written, 0u);
  // Growing by SetSize is held to the same limit as writing, and its failure must not spoil the
  // data already accepted.
  EXPECT_EQ(f->SetSize(big.size()), winerror::kDiskFull);
  ASSERT_EQ(f->Close(), 0);  // what was written fits
  ExpectClean();
  // Exactly the accepted blocks are there: the refused write left no part of itself behind.
  EXPECT_TRUE(McopyOut("::/big.bin") == big.substr(0, written));

  // Two files that each fit but not together: the second Close finds it full.
  ASSERT_EQ(view_->Remove("\\big.bin"), 0);
  std::unique_ptr<OpenFile> a, b;
  ASSERT_EQ(view_->Open("\\a.bin", OpenMode::kCreateNew, true, &a), 0);
  ASSERT_EQ(view_->Open("\\b.bin", OpenMode::kCreateNew, true, &b), 0);
  // Two thirds of what fitted before is fine for one file, but two make four thirds. With 30
  // blocks written, or 1966080 bytes, each part would be 1310720 and both together 2621440.
  const size_t part = written * 2 / 3;
  ASSERT_EQ(a->Write(0, big.data(), part), 0);
  // The shift by 1000 gives b other contents than a, so data of b that ended up in a would be
  // noticed.
  ASSERT_EQ(b->Write(0, big.data() + 1000, part), 0);
  ASSERT_EQ(a->Close(), 0);
  // Both writes above succeeded because an open file does not claim space on the volume. The
  // shortage appears when the second one is stored, so callers have to check the result of Close.
  EXPECT_EQ(b->Close(), winerror::kDiskFull);
  // A Close that fails still gives up the file, so the view is not left busy.
  EXPECT_FALSE(view_->Busy());
  ExpectClean();
  EXPECT_TRUE(McopyOut("::/a.bin") == big.substr(0, part));
}

TEST_F(FatViewTest, HostSettingsOfMtoolsDoNotLeakIn) {
  MakeVolume(16, 2048, 24);
  ASSERT_EQ(Put("\\Mixed Case.Txt", "x"), 0);
  ASSERT_EQ(Put("\\lower.txt", "y"), 0);
  // A broken ~/.mtoolsrc and settings that change the listing format.
  TempDir home;
  // The settings go into this process's own environment, from which the commands that the view
  // runs would inherit them.
  WriteFile(home / ".mtoolsrc", "this is not a configuration line\n");
  // HOME is copied into a string, since the pointer from getenv may not outlast the setenv that
  // follows.
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.path().c_str(), 1);
  setenv("MTOOLSRC", (home / ".mtoolsrc").c_str(), 1);
  setenv("MTOOLS_TWENTY_FOUR_HOUR_CLOCK", "0", 1);
  setenv("MTOOLS_DATE_STRING", "dd.mm.yy", 1);
  setenv("MTOOLS_LOWER_CASE", "1", 1);
  setenv("MTOOLS_DOTTED_DIR", "1", 1);
  auto view = MakeFatView(img_, start_ * 512);
  std::vector<DirEntry> list;
  // The result is kept and asserted after the variables are restored. An ASSERT at this point
  // would leave the test at once and hand the broken settings to the tests after it.
  int rc = view->List("\\", &list);
  unsetenv("MTOOLSRC");
  unsetenv("MTOOLS_TWENTY_FOUR_HOUR_CLOCK");
  unsetenv("MTOOLS_DATE_STRING");
  unsetenv("MTOOLS_LOWER_CASE");
  unsetenv("MTOOLS_DOTTED_DIR");
  setenv("HOME", oldHome.c_str(), 1);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Mixed Case.Txt");
  EXPECT_EQ(list[1].name, "lower.txt");
  // The 8.3 columns parsed: the long name's entry, and none beside a name
  // that is itself 8.3 (lower case kept by the entry's case flags).
  EXPECT_EQ(list[0].shortName, "MIXEDC~1.TXT");
  EXPECT_EQ(list[1].shortName, "");
}

TEST_F(FatViewTest, NoFatVolumeGivesErrorsNotCrashes) {
  img_ = tmp_ / "blank.img";
  vt::test::MakeSparseImage(img_, 4 << 20);
  auto view = MakeFatView(img_, 0);
  std::vector<DirEntry> list;
  // An image of zeros has no boot sector to read, and that must come out as a read fault, not as
  // an empty directory or a missing file.
  EXPECT_EQ(view->List("\\", &list), winerror::kReadFault);
  DirEntry e;
  EXPECT_EQ(view->Stat("\\x", &e), winerror::kReadFault);
  std::unique_ptr<OpenFile> f;
  // Just some error is asked for here, but f must stay null, so a caller cannot go on with a
  // half-opened file.
  EXPECT_NE(view->Open("\\x", OpenMode::kCreateAlways, true, &f), 0);
  EXPECT_EQ(f, nullptr);
  auto missing = MakeFatView(tmp_ / "no-such.img", 0);
  EXPECT_NE(missing->List("\\", &list), 0);
  // The image was not grown or written.
  EXPECT_EQ(vt::test::FileSize(img_), 4u << 20);
  EXPECT_EQ(vt::test::Run({"sh", "-c", "cmp -s -n 4194304 " + img_ + " /dev/zero"}).status, 0);
}

}  // namespace
