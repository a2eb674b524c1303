// The view of a drive letter bound to a host folder: Windows paths looked up
// without regard to case on a case-sensitive host, changes written back on
// Close, and nothing reachable outside the folder.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine/fileview.h"
#include "tests/support/fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace vtm;
using vt::test::ReadFile;
using vt::test::TempDir;
using vt::test::WriteFile;

// Fixture giving each test a fresh view over an empty host folder. Put and Get go through the
// view, while Host names the same file on the host, so a test can act on one side and check the
// result on the other.
class FolderViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bound folder sits one level below the temporary directory, which leaves room beside it
    // for files that are on the host but outside the view.
    drive_ = tmp_ / "drive";
    fs::create_directories(drive_);
    // The folder has to exist by now: a view of a missing folder answers its calls with kNotReady.
    view_ = MakeFolderView(drive_);
  }

  // Joins with a forward slash and does no case folding, so rel must be spelled exactly as the
  // host stores it.
  std::string Host(const std::string& rel) const { return drive_ + "/" + rel; }

  // Writes data through the view and closes the file.
  int Put(const std::string& path, const std::string& data, OpenMode mode = OpenMode::kCreateAlways) {
    // Returns the first non-zero code. If Write fails, f is destroyed without Close and the
    // written data never reaches the host.
    std::unique_ptr<OpenFile> f;
    if (int rc = view_->Open(path, mode, true, &f)) return rc;
    if (int rc = f->Write(0, data.data(), data.size())) return rc;
    return f->Close();
  }

  // Reads a whole file through the view.
  std::string Get(const std::string& path, int* rc) {
    // A failed open and an empty file both give an empty string, so callers that care must look at
    // rc.
    std::unique_ptr<OpenFile> f;
    *rc = view_->Open(path, OpenMode::kOpenExisting, false, &f);
    if (*rc) return "";
    std::string s(static_cast<size_t>(f->Size()), '\0');
    size_t got = 0;
    *rc = f->Read(0, s.data(), s.size(), &got);
    // Cuts the buffer to the bytes really read, so a short read shows up as a shorter string and
    // not as trailing zeros.
    s.resize(got);
    // A read error is kept in rc; Close is then skipped and the destructor releases the file.
    if (!*rc) *rc = f->Close();
    return s;
  }

  // Members are destroyed in reverse order, so view_ goes away before tmp_. Keep tmp_ first.
  TempDir tmp_;
  std::string drive_;
  std::unique_ptr<FileView> view_;
};

TEST_F(FolderViewTest, OpensExistingNamesIgnoringCase) {
  fs::create_directories(Host("WINNT/System32/config"));
  WriteFile(Host("WINNT/System32/config/SYSTEM"), "hive bytes");
  int rc = -1;
  // Besides case, these spellings vary the separators: forward slashes, a missing leading
  // separator, a doubled one and a "." component all lead to the same file.
  for (const char* p : {"\\WINNT\\System32\\config\\SYSTEM", "\\winnt\\SYSTEM32\\CONFIG\\system",
                        "winnt/system32/config/System", "\\WinNT//system32\\.\\config\\SYSTEM"}) {
    EXPECT_EQ(Get(p, &rc), "hive bytes") << p;
    EXPECT_EQ(rc, 0) << p;
  }
  // An exact match wins over another that differs only in case.
  WriteFile(Host("WINNT/readme.txt"), "lower");
  // Needs a case-sensitive host; otherwise this would overwrite readme.txt instead of adding a
  // second file.
  WriteFile(Host("WINNT/README.TXT"), "upper");
  EXPECT_EQ(Get("\\winnt\\README.TXT", &rc), "upper");
  EXPECT_EQ(Get("\\winnt\\readme.txt", &rc), "lower");
  // Trailing dots and blanks are no part of a name.
  EXPECT_EQ(Get("\\winnt\\readme.txt. .", &rc), "lower");
}

TEST_F(FolderViewTest, CreatesNewNamesAsGivenInsideExistingCase) {
  fs::create_directories(Host("WINNT"));
  ASSERT_EQ(Put("\\winnt\\NewFile.Txt", "made"), 0);
  EXPECT_TRUE(fs::is_regular_file(Host("WINNT/NewFile.Txt")));
  // The existing folder was matched without regard to case, so no second folder in the caller's
  // spelling may appear. Only the new last component keeps the spelling given.
  EXPECT_FALSE(fs::exists(Host("winnt")));
  EXPECT_EQ(ReadFile(Host("WINNT/NewFile.Txt")), "made");
  // Writing it again under another case reaches the same file.
  ASSERT_EQ(Put("\\WINNT\\NEWFILE.TXT", "again"), 0);
  EXPECT_EQ(ReadFile(Host("WINNT/NewFile.Txt")), "again");
  EXPECT_FALSE(fs::exists(Host("WINNT/NEWFILE.TXT")));
}

TEST_F(FolderViewTest, OpenModes) {
  WriteFile(Host("there.txt"), "old contents");
  fs::create_directories(Host("dir"));
  // Each case must fail with exactly this code. A missing last component gives kFileNotFound,
  // while a parent that is missing or is itself a file gives kPathNotFound, even in a mode that
  // may create.
  struct Case {
    const char* path;
    OpenMode mode;
    int rc;
  } cases[] = {
      {"\\missing.txt", OpenMode::kOpenExisting, winerror::kFileNotFound},
      {"\\there.txt", OpenMode::kCreateNew, winerror::kFileExists},
      {"\\nodir\\x.txt", OpenMode::kOpenAlways, winerror::kPathNotFound},
      {"\\there.txt\\x.txt", OpenMode::kOpenAlways, winerror::kPathNotFound},
      {"\\dir", OpenMode::kOpenExisting, winerror::kAccessDenied},
      {"\\", OpenMode::kOpenExisting, winerror::kAccessDenied},
  };
  for (const auto& c : cases) {
    std::unique_ptr<OpenFile> f;
    EXPECT_EQ(view_->Open(c.path, c.mode, true, &f), c.rc) << c.path;
    // A failed open must leave the pointer null.
    EXPECT_EQ(f, nullptr);
  }
  // kOpenAlways creates the file at most, never the folders leading to it.
  EXPECT_FALSE(fs::exists(Host("nodir")));

  std::unique_ptr<OpenFile> f;
  ASSERT_EQ(view_->Open("\\there.txt", OpenMode::kOpenAlways, false, &f), 0);
  EXPECT_EQ(f->Size(), 12u);
  EXPECT_EQ(f->Write(0, "x", 1), winerror::kAccessDenied);  // opened for reading
  ASSERT_EQ(f->Close(), 0);
  // The object outlives its Close, and a second Close reports an error instead of writing back
  // again.
  EXPECT_EQ(f->Close(), winerror::kInvalidHandle);

  // Creation and truncation hit the host at once, unlike written data, which waits for Close. The
  // checks below therefore look at the host while f is still open.
  ASSERT_EQ(view_->Open("\\there.txt", OpenMode::kCreateAlways, true, &f), 0);
  EXPECT_EQ(f->Size(), 0u);
  EXPECT_EQ(fs::file_size(Host("there.txt")), 0u);  // truncated by the open itself
  ASSERT_EQ(f->Close(), 0);

  ASSERT_EQ(view_->Open("\\fresh.txt", OpenMode::kOpenAlways, true, &f), 0);
  EXPECT_TRUE(fs::exists(Host("fresh.txt")));  // made by the open itself
  ASSERT_EQ(f->Close(), 0);
}

TEST_F(FolderViewTest, ChangesReachTheHostOnCloseOnly) {
  WriteFile(Host("data.bin"), "0123456789");
  std::unique_ptr<OpenFile> f;
  ASSERT_EQ(view_->Open("\\DATA.BIN", OpenMode::kOpenExisting, true, &f), 0);
  EXPECT_TRUE(view_->Busy());
  // Four bytes at offset 8 replace "89" and add two more, giving "01234567ABCD" with size 12.
  ASSERT_EQ(f->Write(8, "ABCD", 4), 0);  // grows the file
  EXPECT_EQ(f->Size(), 12u);
  char buf[32];
  size_t got = 0;
  // Asks for 32 bytes, but only offsets 6 to 11 exist, so the read succeeds with 6.
  ASSERT_EQ(f->Read(6, buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(buf, got), "67ABCD");
  // Reading exactly at the end is a success with zero bytes, not an error.
  ASSERT_EQ(f->Read(12, buf, sizeof buf, &got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(ReadFile(Host("data.bin")), "0123456789");
  // Cuts the 12 bytes back to 10, dropping "CD", so Close writes "01234567AB".
  ASSERT_EQ(f->SetSize(10), 0);
  ASSERT_EQ(f->Close(), 0);
  EXPECT_FALSE(view_->Busy());
  EXPECT_EQ(ReadFile(Host("data.bin")), "01234567AB");

  // Destroyed without Close: the change is dropped.
  ASSERT_EQ(view_->Open("\\data.bin", OpenMode::kOpenExisting, true, &f), 0);
  ASSERT_EQ(f->Write(0, "zz", 2), 0);
  // Destruction alone must also end the busy state, or an abandoned file would block the view for
  // good.
  f.reset();
  EXPECT_FALSE(view_->Busy());
  EXPECT_EQ(ReadFile(Host("data.bin")), "01234567AB");
}

TEST_F(FolderViewTest, OpenFilesAreExclusive) {
  fs::create_directories(Host("Dir/Sub"));
  WriteFile(Host("Dir/Sub/f.txt"), "x");
  std::unique_ptr<OpenFile> f, g;
  ASSERT_EQ(view_->Open("\\dir\\sub\\F.TXT", OpenMode::kOpenExisting, false, &f), 0);
  // Both opens ask for reading only and use different spellings, yet the second is refused:
  // exclusion goes by the file reached, not by the access or the name.
  EXPECT_EQ(view_->Open("\\Dir\\Sub\\f.txt", OpenMode::kOpenExisting, false, &g), winerror::kSharingViolation);
  EXPECT_EQ(view_->Remove("\\dir\\sub\\f.txt"), winerror::kSharingViolation);
  EXPECT_EQ(view_->Rename("\\dir\\sub\\f.txt", "\\g.txt"), winerror::kSharingViolation);
  // The open file lies two levels below, so renaming a folder has to consider open files anywhere
  // beneath it.
  EXPECT_EQ(view_->Rename("\\dir", "\\dir2"), winerror::kSharingViolation);
  ASSERT_EQ(f->Close(), 0);
  EXPECT_EQ(view_->Rename("\\dir", "\\dir2"), 0);
  EXPECT_TRUE(fs::exists(Host("dir2/Sub/f.txt")));
}

TEST_F(FolderViewTest, ReadOnlyFollowsTheWriteBit) {
  WriteFile(Host("ro.txt"), "keep");
  ASSERT_EQ(view_->SetAttributes("\\RO.TXT", fileattr::kReadOnly), 0);
  struct stat st;
  ASSERT_EQ(stat(Host("ro.txt").c_str(), &st), 0);
  // The mask 0222 covers the write bits of owner, group and others; all three must be cleared.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  DirEntry e;
  ASSERT_EQ(view_->Stat("\\ro.txt", &e), 0);
  EXPECT_TRUE(e.attributes & fileattr::kReadOnly);
  EXPECT_FALSE(e.attributes & fileattr::kDirectory);

  std::unique_ptr<OpenFile> f;
  EXPECT_EQ(view_->Open("\\ro.txt", OpenMode::kOpenExisting, true, &f), winerror::kAccessDenied);
  // Refused although no write access is asked for, because kCreateAlways would empty the file.
  EXPECT_EQ(view_->Open("\\ro.txt", OpenMode::kCreateAlways, false, &f), winerror::kAccessDenied);
  // On a POSIX host deleting depends on the folder's permissions, not the file's, so this refusal
  // has to come from the view itself.
  EXPECT_EQ(view_->Remove("\\ro.txt"), winerror::kAccessDenied);
  int rc = -1;
  EXPECT_EQ(Get("\\ro.txt", &rc), "keep");

  ASSERT_EQ(view_->SetAttributes("\\ro.txt", fileattr::kNormal), 0);
  ASSERT_EQ(view_->Stat("\\ro.txt", &e), 0);
  EXPECT_FALSE(e.attributes & fileattr::kReadOnly);
  EXPECT_EQ(Put("\\ro.txt", "changed"), 0);
  EXPECT_EQ(view_->Remove("\\ro.txt"), 0);
}

TEST_F(FolderViewTest, HiddenAndSystemKeptWhereTheHostKeepsThem) {
  WriteFile(Host("boot.ini"), "[boot loader]");
  // Probes for user extended attributes first, since the checks below need a host file system that
  // can store them.
  if (setxattr(Host("boot.ini").c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "no user extended attributes on this file system";
  ASSERT_EQ(view_->SetAttributes("\\BOOT.INI", fileattr::kHidden | fileattr::kSystem | fileattr::kReadOnly), 0);
  DirEntry e;
  ASSERT_EQ(view_->Stat("\\boot.ini", &e), 0);
  // Compares the whole value, so a stray extra bit such as kArchive fails too.
  EXPECT_EQ(e.attributes, fileattr::kHidden | fileattr::kSystem | fileattr::kReadOnly);
  std::vector<DirEntry> list;
  ASSERT_EQ(view_->List("\\", &list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].attributes, e.attributes);
  // A written file gets archive and keeps the rest.
  ASSERT_EQ(view_->SetAttributes("\\boot.ini", fileattr::kHidden), 0);
  // SetAttributes replaces the whole set, so the call above also cleared kReadOnly; without that
  // this open for writing would be refused.
  ASSERT_EQ(Put("\\boot.ini", "x", OpenMode::kOpenExisting), 0);
  ASSERT_EQ(view_->Stat("\\boot.ini", &e), 0);
  EXPECT_EQ(e.attributes, fileattr::kHidden | fileattr::kArchive);
}

TEST_F(FolderViewTest, RenameMovesAndChangesCase) {
  fs::create_directories(Host("A/B"));
  WriteFile(Host("A/one.txt"), "1");
  WriteFile(Host("A/two.txt"), "2");
  EXPECT_EQ(view_->Rename("\\a\\ONE.TXT", "\\a\\b\\Moved.txt"), 0);
  EXPECT_EQ(ReadFile(Host("A/B/Moved.txt")), "1");
  EXPECT_FALSE(fs::exists(Host("A/one.txt")));
  // Looked up without case, the target is the source itself, which must not count as
  // kAlreadyExists.
  EXPECT_EQ(view_->Rename("\\a\\two.txt", "\\A\\TWO.TXT"), 0);  // case only
  EXPECT_TRUE(fs::exists(Host("A/TWO.TXT")));
  EXPECT_FALSE(fs::exists(Host("A/two.txt")));
  // The source is found as TWO.TXT after the rename above, and the target collides with Moved.txt
  // despite its different case.
  EXPECT_EQ(view_->Rename("\\a\\two.txt", "\\a\\b\\moved.TXT"), winerror::kAlreadyExists);
  EXPECT_EQ(view_->Rename("\\a\\gone.txt", "\\a\\x.txt"), winerror::kFileNotFound);
  EXPECT_EQ(view_->Rename("\\a\\two.txt", "\\nodir\\x.txt"), winerror::kPathNotFound);
  // A folder cannot move into its own subtree.
  EXPECT_EQ(view_->Rename("\\a", "\\a\\b\\inside"), winerror::kAccessDenied);
  EXPECT_EQ(view_->Rename("\\a\\b", "\\Bee"), 0);
  EXPECT_EQ(ReadFile(Host("Bee/Moved.txt")), "1");
}

TEST_F(FolderViewTest, RemoveAndDirectories) {
  EXPECT_EQ(view_->MakeDir("\\Program Files"), 0);
  EXPECT_TRUE(fs::is_directory(Host("Program Files")));
  EXPECT_EQ(view_->MakeDir("\\PROGRAM FILES"), winerror::kAlreadyExists);
  EXPECT_EQ(view_->MakeDir("\\"), winerror::kAlreadyExists);
  // Only the last component is created; a missing parent is an error.
  EXPECT_EQ(view_->MakeDir("\\none\\x"), winerror::kPathNotFound);
  ASSERT_EQ(Put("\\program files\\app.exe", "MZ"), 0);
  EXPECT_EQ(view_->MakeDir("\\program files\\APP.EXE"), winerror::kAlreadyExists);
  EXPECT_EQ(view_->RemoveDir("\\Program Files"), winerror::kDirNotEmpty);
  // RemoveDir on a file and Remove on a folder are both refused, but with different codes.
  EXPECT_EQ(view_->RemoveDir("\\Program Files\\app.exe"), winerror::kDirectory);
  EXPECT_EQ(view_->Remove("\\Program Files"), winerror::kAccessDenied);
  EXPECT_EQ(view_->RemoveDir("\\"), winerror::kAccessDenied);
  EXPECT_EQ(view_->Remove("\\program files\\APP.exe"), 0);
  EXPECT_EQ(view_->Remove("\\program files\\APP.exe"), winerror::kFileNotFound);
  EXPECT_EQ(view_->RemoveDir("\\program files"), 0);
  EXPECT_FALSE(fs::exists(Host("Program Files")));
  EXPECT_EQ(view_->RemoveDir("\\program files"), winerror::kFileNotFound);
}

TEST_F(FolderViewTest, ListAndStat) {
  fs::create_directories(Host("Sub/deeper"));
  WriteFile(Host("Sub/b.txt"), "bb");
  WriteFile(Host("Sub/A.txt"), "a");
  std::vector<DirEntry> list;
  ASSERT_EQ(view_->List("\\SUB", &list), 0);
  // Three entries also means that "." and ".." are not listed.
  ASSERT_EQ(list.size(), 3u);
  // Entries come sorted by name: b.txt was written first but is listed second.
  EXPECT_EQ(list[0].name, "A.txt");
  EXPECT_EQ(list[0].size, 1u);
  EXPECT_EQ(list[1].name, "b.txt");
  EXPECT_EQ(list[1].size, 2u);
  EXPECT_EQ(list[2].name, "deeper");
  EXPECT_TRUE(list[2].attributes & fileattr::kDirectory);
  // List gives kPathNotFound for a file as well as for a missing name, unlike Stat, which reports
  // a missing last component as kFileNotFound.
  EXPECT_EQ(view_->List("\\sub\\b.txt", &list), winerror::kPathNotFound);
  EXPECT_EQ(view_->List("\\nothing", &list), winerror::kPathNotFound);
  DirEntry e;
  ASSERT_EQ(view_->Stat("\\", &e), 0);
  EXPECT_EQ(e.attributes, fileattr::kDirectory);
  ASSERT_EQ(view_->Stat("\\sub\\DEEPER", &e), 0);
  // The name returned is the one stored on the host, not the spelling asked for.
  EXPECT_EQ(e.name, "deeper");
  EXPECT_TRUE(e.attributes & fileattr::kDirectory);
  EXPECT_EQ(view_->Stat("\\sub\\none", &e), winerror::kFileNotFound);
  EXPECT_EQ(view_->Stat("\\none\\none", &e), winerror::kPathNotFound);
}

TEST_F(FolderViewTest, DotDotAndBadNamesAreRefused) {
  WriteFile(tmp_ / "outside.txt", "secret");
  fs::create_directories(Host("a"));
  std::unique_ptr<OpenFile> f;
  // The last path would stay inside the folder if resolved, and is refused all the same: any ".."
  // component is rejected, not just those that climb out.
  for (const char* p : {"\\..\\outside.txt", "..\\outside.txt", "\\a\\..\\..\\outside.txt", "/a/../x"}) {
    EXPECT_EQ(view_->Open(p, OpenMode::kOpenExisting, false, &f), winerror::kAccessDenied) << p;
    EXPECT_EQ(view_->Open(p, OpenMode::kCreateAlways, true, &f), winerror::kAccessDenied) << p;
    EXPECT_EQ(view_->Remove(p), winerror::kAccessDenied) << p;
  }
  std::vector<DirEntry> list;
  EXPECT_EQ(view_->List("\\..", &list), winerror::kAccessDenied);
  EXPECT_EQ(view_->MakeDir("\\a\\..\\..\\made"), winerror::kAccessDenied);
  EXPECT_EQ(view_->Rename("\\a", "\\..\\a"), winerror::kAccessDenied);
  // From the folder "a" inside the drive, two steps up is tmp_, so this is where the directory
  // would have landed.
  EXPECT_FALSE(fs::exists(tmp_ / "made"));
  EXPECT_EQ(ReadFile(tmp_ / "outside.txt"), "secret");
  // The name "..." is all trailing dots, so nothing is left of it; unlike ".." it counts as an
  // invalid name, not as denied access.
  for (const char* p : {"\\a*b", "\\a?b", "\\C:\\x", "\\a|b", "\\a<b", "\\a\"b", "\\...", "\\a\tb"})
    EXPECT_EQ(view_->Open(p, OpenMode::kCreateAlways, true, &f), winerror::kInvalidName) << p;
}

TEST_F(FolderViewTest, SymlinksLeadingOutsideAreRefused) {
  fs::create_directories(tmp_ / "outside");
  WriteFile(tmp_ / "outside/secret.txt", "secret");
  fs::create_directories(Host("inside"));
  WriteFile(Host("inside/ok.txt"), "fine");
  fs::create_directory_symlink(tmp_ / "outside", Host("Escape"));
  fs::create_symlink(tmp_ / "outside/secret.txt", Host("leak.txt"));
  // Resolves from drive/inside up two levels to outside/new.txt, which does not exist. A creating
  // open that followed the link would make that file.
  fs::create_symlink("../../outside/new.txt", Host("inside/dangling.txt"));
  fs::create_directory_symlink("inside", Host("alias"));

  std::unique_ptr<OpenFile> f;
  EXPECT_EQ(view_->Open("\\escape\\secret.txt", OpenMode::kOpenExisting, false, &f), winerror::kAccessDenied);
  EXPECT_EQ(view_->Open("\\ESCAPE\\new.txt", OpenMode::kCreateAlways, true, &f), winerror::kAccessDenied);
  EXPECT_EQ(view_->Open("\\leak.txt", OpenMode::kOpenExisting, false, &f), winerror::kAccessDenied);
  EXPECT_EQ(view_->Open("\\leak.txt", OpenMode::kCreateAlways, true, &f), winerror::kAccessDenied);
  EXPECT_EQ(view_->Open("\\inside\\dangling.txt", OpenMode::kOpenAlways, true, &f), winerror::kAccessDenied);
  EXPECT_EQ(view_->SetAttributes("\\leak.txt", fileattr::kReadOnly), winerror::kAccessDenied);
  std::vector<DirEntry> list;
  EXPECT_EQ(view_->List("\\escape", &list), winerror::kAccessDenied);
  EXPECT_EQ(view_->MakeDir("\\escape\\d"), winerror::kAccessDenied);
  EXPECT_EQ(view_->Rename("\\inside\\ok.txt", "\\escape\\ok.txt"), winerror::kAccessDenied);
  // Covers both attempts to create it: through the folder link and through the dangling file link.
  EXPECT_FALSE(fs::exists(tmp_ / "outside/new.txt"));
  EXPECT_FALSE(fs::exists(tmp_ / "outside/d"));
  EXPECT_EQ(ReadFile(tmp_ / "outside/secret.txt"), "secret");
  struct stat st;
  ASSERT_EQ(stat((tmp_ / "outside/secret.txt").c_str(), &st), 0);
  // Changing permissions through a link normally affects its target, so the owner's write bit must
  // still be set after the refused SetAttributes.
  EXPECT_NE(st.st_mode & 0200, 0u);

  // Listings leave out what cannot be reached; a link that stays inside works.
  ASSERT_EQ(view_->List("\\", &list), 0);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  // Escape and leak.txt are left out, while alias stays because its target lies within the folder.
  EXPECT_EQ(names, (std::vector<std::string>{"alias", "inside"}));
  int rc = -1;
  EXPECT_EQ(Get("\\ALIAS\\ok.txt", &rc), "fine");
  EXPECT_EQ(rc, 0);
}

TEST_F(FolderViewTest, MissingFolderIsNotReady) {
  // Binding a missing folder still yields a view; the error is reported by the calls made on it,
  // and kCreateAlways does not create the folder.
  auto view = MakeFolderView(tmp_ / "no-such-folder");
  std::vector<DirEntry> list;
  EXPECT_EQ(view->List("\\", &list), winerror::kNotReady);
  std::unique_ptr<OpenFile> f;
  EXPECT_EQ(view->Open("\\x", OpenMode::kCreateAlways, true, &f), winerror::kNotReady);
}

}  // namespace
