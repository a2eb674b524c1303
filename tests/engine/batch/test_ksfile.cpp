// The file access layer: complete paths, the choice between NT's file layer
// and the engine's own, WINNTBOOT_FILE's operations on a folder drive of the
// machine (judged by the host file's bytes), and the plain NT file functions.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/core/kernel/ksmem.h"
#include "engine/core/native/ntfile.h"
#include "tests/engine/batch/batch_fixture.h"

namespace {

using namespace batchtest;

class KsFile : public testing::Test {
 protected:
  std::string Host(const std::string& name) const { return m_.Host(name); }
  std::string Log() const { return m_.Log(); }

  FileMachine m_;
};

partition_info_tag Part(uint8_t fs, char letter, uint32_t flags) {
  partition_info_tag pi{};
  pi.ucFsType = fs;
  pi.ucType = fs == FS_NTFS ? 0x07 : 0x06;
  pi.cDriveLetter = letter;
  pi.ulFlags = flags;
  return pi;
}

std::string Complete(const char* path, const partition_info_tag* pi) {
  char* out = nullptr;
  EXPECT_EQ(CreateCompletePath(path, pi, &out), 0);
  std::string s = out ? out : "";
  void* p = out;
  ksFreeMemory(&p);
  return s;
}

TEST_F(KsFile, CompletePaths) {
  const partition_info_tag c = Part(FS_FAT, 'C', PI_OS_LETTER);
  const partition_info_tag none = Part(FS_FAT, '*', 0);
  EXPECT_EQ(Complete("BOOT.INI", &c), "C:\\BOOT.INI");
  EXPECT_EQ(Complete("\\BOOT.INI", &c), "C:\\BOOT.INI");
  EXPECT_EQ(Complete("D:\\BOOT.INI", &c), "D:\\BOOT.INI");
  EXPECT_EQ(Complete("BOOT.INI", &none), "BOOT.INI");
  EXPECT_EQ(Complete("BOOT.INI", nullptr), "BOOT.INI");
  EXPECT_EQ(Complete("", &c), "C:\\");
  char* out = nullptr;
  EXPECT_EQ(CreateCompletePath(nullptr, &c, &out), KSERR_BAD_ARGUMENT);
  EXPECT_EQ(CreateCompletePath("x", &c, nullptr), KSERR_BAD_ARGUMENT);
}

// A stand-in for the engine's own file layer that records what it was asked.
struct FakeEngineFile : FILE_BASE {
  static int made;
  static std::string lastPath;
  FakeEngineFile() { ++made; }
  int Open() override {
    lastPath = GetCompletePath();
    return 0;
  }
};
int FakeEngineFile::made = 0;
std::string FakeEngineFile::lastPath;
FILE_BASE* MakeFake() { return new FakeEngineFile(); }

TEST_F(KsFile, TheEngineLayerIsChosenAsTheRulesSay) {
  FakeEngineFile::made = 0;
  partition_info_tag fat = Part(FS_FAT, 'X', PI_OS_LETTER);
  ScopedFileLayer noFat(FS_FAT, nullptr);
  ScopedFileLayer noFat32(FS_FAT32, nullptr);
  ScopedFileLayer noNtfs(FS_NTFS, nullptr);
  ScopedFileLayer noExt2(FS_EXT2, nullptr);

  // Asked for, but the file system's own layer is not in the engine: nothing.
  EXPECT_EQ(ksHasEngineFileLayer(FS_FAT), 0);
  EXPECT_EQ(ksFileOpen("\\a.txt", KSFILE_READ | KSFILE_ENGINE_LAYER, &fat, nullptr), nullptr);
  EXPECT_NE(Log().find("ksFileOpen: Using Kestrelond FAT file I/O library"), std::string::npos);
  EXPECT_NE(Log().find("Error 321"), std::string::npos);

  ScopedFileLayer fakeFat(FS_FAT, MakeFake);
  ScopedFileLayer fakeFat32(FS_FAT32, MakeFake);
  ScopedFileLayer fakeNtfs(FS_NTFS, MakeFake);
  ScopedFileLayer fakeExt2(FS_EXT2, MakeFake);
  EXPECT_EQ(ksHasEngineFileLayer(FS_FAT), 1);
  std::unique_ptr<FILE_BASE> f(ksFileOpen("\\a.txt", KSFILE_READ | KSFILE_ENGINE_LAYER, &fat, nullptr));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(FakeEngineFile::made, 1);
  EXPECT_EQ(FakeEngineFile::lastPath, "X:\\a.txt");
  // A second name is refused by the FAT layer before anything is made.
  EXPECT_EQ(ksFileOpen("\\a.txt", KSFILE_READ | KSFILE_ENGINE_LAYER, &fat, "\\b.txt"), nullptr);
  EXPECT_EQ(FakeEngineFile::made, 1);

  // FAT32 volumes are served by the FAT layer too, with the same rule.
  partition_info_tag fat32 = Part(FS_FAT32, 'X', PI_OS_LETTER);
  EXPECT_EQ(ksFileOpen("\\b.txt", KSFILE_READ | KSFILE_ENGINE_LAYER, &fat32, "\\c.txt"), nullptr);
  f.reset(ksFileOpen("\\b.txt", KSFILE_READ | KSFILE_ENGINE_LAYER, &fat32, nullptr));
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(FakeEngineFile::made, 2);

  // Quarantined, no letter, or a letter the OS did not report: the engine's
  // layer even without the bit.
  partition_info_tag ntfsQ = Part(FS_NTFS, 'X', PI_OS_LETTER | PI_QUARANTINED);
  f.reset(ksFileOpen("\\q.txt", KSFILE_READ, &ntfsQ, nullptr));
  EXPECT_NE(f, nullptr);
  EXPECT_NE(Log().find("ksFileOpen: Using Kestrelond NTFS file I/O library"), std::string::npos);
  partition_info_tag noLetter = Part(FS_FAT, '*', 0);
  f.reset(ksFileOpen("\\q.txt", KSFILE_READ, &noLetter, nullptr));
  EXPECT_NE(f, nullptr);
  partition_info_tag unreported = Part(FS_FAT, 'X', 0);
  f.reset(ksFileOpen("\\q.txt", KSFILE_READ, &unreported, nullptr));
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(FakeEngineFile::made, 5);

  // ext2 and file systems without file functions: nothing, never the maker.
  partition_info_tag ext2 = Part(FS_EXT2, 'X', 0);
  EXPECT_EQ(ksFileOpen("\\q.txt", KSFILE_READ, &ext2, nullptr), nullptr);
  partition_info_tag hpfs = Part(FS_HPFS, '*', 0);
  EXPECT_EQ(ksFileOpen("\\q.txt", KSFILE_READ, &hpfs, nullptr), nullptr);
  EXPECT_EQ(ksFileOpen("X:\\q.txt", KSFILE_READ | KSFILE_ENGINE_LAYER, nullptr, nullptr), nullptr);
  EXPECT_EQ(FakeEngineFile::made, 5);

  // A lettered partition the OS knows: NT's layer, through its letter.
  vt::test::WriteFile(Host("sub/n.txt"), "nt");
  f.reset(ksFileOpen("\\sub\\n.txt", KSFILE_READ, &fat, nullptr));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(FakeEngineFile::made, 5);
  EXPECT_STREQ(f->GetCompletePath(), "X:\\sub\\n.txt");
  char buf[8] = {};
  uint32_t got = 0;
  EXPECT_EQ(ksFileRead(f.get(), buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(buf, got), "nt");
  EXPECT_EQ(ksFileClose(f.get()), 0);
}

TEST_F(KsFile, NtLayerOpensByModeAndRefusesTheRest) {
  vt::test::WriteFile(Host("e.txt"), "0123456789");
  // 0x81: an initialised object that is not open.
  std::unique_ptr<FILE_BASE> f(ksFileOpen("X:\\e.txt", KSFILE_READ | KSFILE_NO_OPEN, nullptr, nullptr));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetAccess(), 0u);
  char buf[16];
  uint32_t got = 99;
  EXPECT_EQ(ksFileRead(f.get(), buf, sizeof buf, &got), KSERR_FILE_READ);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(f->Open(), 0);
  EXPECT_EQ(f->GetAccess(), KSFILE_ACCESS_READ);
  EXPECT_EQ(ksFileRead(f.get(), buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(buf, got), "0123456789");
  EXPECT_EQ(ksFileClose(f.get()), 0);

  EXPECT_EQ(ksFileOpen("X:\\e.txt", KSFILE_READ | KSFILE_REFUSED, nullptr, nullptr), nullptr);
  EXPECT_EQ(ksFileOpen("X:\\e.txt", 0x03, nullptr, nullptr), nullptr);
  EXPECT_EQ(ksFileOpen("X:\\missing.txt", KSFILE_READ, nullptr, nullptr), nullptr);
  EXPECT_EQ(ksFileOpen("X:\\e.txt", KSFILE_CREATE_NEW, nullptr, nullptr), nullptr);  // exists
  EXPECT_EQ(ksFileOpen(nullptr, KSFILE_READ, nullptr, nullptr), nullptr);
  EXPECT_EQ(ksFileOpen("e.txt", KSFILE_READ, nullptr, nullptr), nullptr);  // no drive letter

  f.reset(ksFileOpen("X:\\new.txt", KSFILE_CREATE_NEW, nullptr, nullptr));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetAccess(), KSFILE_ACCESS_WRITE);
  uint32_t put = 0;
  EXPECT_EQ(ksFileWrite(f.get(), "abc", 3, &put), 0);
  EXPECT_EQ(put, 3u);
  EXPECT_EQ(ksFileClose(f.get()), 0);
  EXPECT_EQ(vt::test::ReadFile(Host("new.txt")), "abc");

  f.reset(ksFileOpen("X:\\new.txt", KSFILE_CREATE_ALWAYS, nullptr, nullptr));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ksFileWrite(f.get(), "Z", 1, &put), 0);
  EXPECT_EQ(ksFileClose(f.get()), 0);
  EXPECT_EQ(vt::test::ReadFile(Host("new.txt")), "Z");

  f.reset(ksFileOpen("X:\\new.txt", KSFILE_APPEND, nullptr, nullptr));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ksFileWrite(f.get(), "YX", 2, &put), 0);
  EXPECT_EQ(ksFileClose(f.get()), 0);
  EXPECT_EQ(vt::test::ReadFile(Host("new.txt")), "ZYX");

  // A file opened for reading cannot be written.
  f.reset(ksFileOpen("X:\\new.txt", KSFILE_READ, nullptr, nullptr));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ksFileWrite(f.get(), "Q", 1, &put), KSERR_FILE_WRITE);
  EXPECT_EQ(put, 0u);
  EXPECT_EQ(f->SetAttributes(0), 1);
  uint32_t attr = 0;
  EXPECT_EQ(f->GetAttributes(&attr), 1);
  EXPECT_EQ(f->fgets(buf, sizeof buf), 1);
  EXPECT_EQ(ksFileClose(f.get()), 0);
  EXPECT_EQ(ksFileClose(f.get()), 0);  // closing twice is harmless
}

TEST_F(KsFile, SeekTellAndSize) {
  vt::test::WriteFile(Host("s.txt"), "0123456789");
  std::unique_ptr<FILE_BASE> f(ksFileOpen("X:\\s.txt", KSFILE_READ_WRITE, nullptr, nullptr));
  ASSERT_NE(f, nullptr);
  uint64_t v = 0;
  EXPECT_EQ(ksFileSize(f.get(), &v), 0);
  EXPECT_EQ(v, 10u);
  // From the end, offset 0: the end of the file.
  EXPECT_EQ(ksFileSeek(f.get(), 0, KSFILE_SEEK_END), 0);
  EXPECT_EQ(ksFileTell(f.get(), &v), 0);
  EXPECT_EQ(v, 10u);
  // From the end the offset counts back.
  EXPECT_EQ(ksFileSeek(f.get(), 4, KSFILE_SEEK_END), 0);
  char buf[16];
  uint32_t got = 0;
  EXPECT_EQ(ksFileRead(f.get(), buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(buf, got), "6789");
  // At the end a read is a success of 0 bytes.
  EXPECT_EQ(ksFileRead(f.get(), buf, sizeof buf, &got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(ksFileSeek(f.get(), 2, KSFILE_SEEK_SET), 0);
  EXPECT_EQ(ksFileSeek(f.get(), 3, KSFILE_SEEK_CUR), 0);
  EXPECT_EQ(ksFileTell(f.get(), &v), 0);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(ksFileSeek(f.get(), -5, KSFILE_SEEK_CUR), 0);
  EXPECT_EQ(ksFileTell(f.get(), &v), 0);
  EXPECT_EQ(v, 0u);
  uint32_t put = 0;
  EXPECT_EQ(ksFileWrite(f.get(), "AB", 2, &put), 0);
  // Before the start, or an unknown origin.
  EXPECT_EQ(ksFileSeek(f.get(), -1, KSFILE_SEEK_SET), KSERR_FILE_SEEK);
  EXPECT_EQ(ksFileSeek(f.get(), 11, KSFILE_SEEK_END), KSERR_FILE_SEEK);
  EXPECT_EQ(ksFileSeek(f.get(), INT64_MIN, KSFILE_SEEK_END), KSERR_FILE_SEEK);
  EXPECT_EQ(ksFileSeek(f.get(), 0, 1234), KSERR_BAD_ARGUMENT);
  // NT's layer sets the length too (the batch mark's room is probed so).
  EXPECT_EQ(ksFileSetSize(f.get(), 3), 0);
  EXPECT_EQ(ksFileClose(f.get()), 0);
  EXPECT_EQ(vt::test::ReadFile(Host("s.txt")), "AB2");
  // Closed: no position, no size.
  v = 77;
  EXPECT_EQ(ksFileTell(f.get(), &v), KSERR_FILE_TELL);
  EXPECT_EQ(v, 0u);
  v = 77;
  EXPECT_EQ(ksFileSize(f.get(), &v), KSERR_FILE_SIZE);
  EXPECT_EQ(v, 0u);
}

TEST_F(KsFile, NullArgumentsAre4) {
  uint32_t n = 0;
  uint64_t v = 0;
  char buf[4];
  EXPECT_EQ(ksFileClose(static_cast<FILE_BASE*>(nullptr)), KSERR_BAD_ARGUMENT);
  EXPECT_EQ(ksFileRead(static_cast<FILE_BASE*>(nullptr), buf, 4, &n), KSERR_BAD_ARGUMENT);
  EXPECT_EQ(ksFileWrite(static_cast<FILE_BASE*>(nullptr), buf, 4, &n), KSERR_BAD_ARGUMENT);
  EXPECT_EQ(ksFileSeek(nullptr, 0, KSFILE_SEEK_SET), KSERR_BAD_ARGUMENT);
  EXPECT_EQ(ksFileTell(nullptr, &v), KSERR_BAD_ARGUMENT);
  EXPECT_EQ(ksFileSize(nullptr, &v), KSERR_BAD_ARGUMENT);
  EXPECT_EQ(ksFileSetSize(nullptr, 0), KSERR_BAD_ARGUMENT);
  vt::test::WriteFile(Host("z.txt"), "z");
  std::unique_ptr<FILE_BASE> f(ksFileOpen("X:\\z.txt", KSFILE_READ, nullptr, nullptr));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ksFileRead(f.get(), nullptr, 4, &n), KSERR_BAD_ARGUMENT);
  EXPECT_EQ(ksFileRead(f.get(), buf, 4, nullptr), KSERR_BAD_ARGUMENT);
  EXPECT_EQ(ksFileTell(f.get(), nullptr), KSERR_BAD_ARGUMENT);
  EXPECT_EQ(ksFileClose(f.get()), 0);
  // The base class answers 1 to everything it does not provide.
  FILE_BASE base;
  EXPECT_EQ(base.Init(nullptr, 1, nullptr, nullptr), KSERR_BAD_ARGUMENT);
  EXPECT_EQ(base.Open(), 0);
  EXPECT_EQ(base.Read(buf, 1, &n), 1);
  EXPECT_EQ(base.Write(buf, 1, &n), 1);
  EXPECT_EQ(base.Seek(0, KSFILE_SEEK_SET), 1);
  EXPECT_EQ(base.Size(&v), 1);
  EXPECT_EQ(base.SetSize(0), 1);
  EXPECT_EQ(base.Close(), 0);
}

TEST_F(KsFile, PlainFunctions) {
  HANDLE h = ksFileOpen("X:\\p.txt", "w");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ksFileWrite(h, "hello", 5), 5u);
  EXPECT_EQ(ksFileClose(h), 0);
  EXPECT_EQ(vt::test::ReadFile(Host("p.txt")), "hello");

  h = ksFileOpen("x:\\P.TXT", "a+");  // any case
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ksFileWrite(h, " world", 6), 6u);
  EXPECT_EQ(ksFileClose(h), 0);
  EXPECT_EQ(vt::test::ReadFile(Host("p.txt")), "hello world");

  h = ksFileOpen("X:\\p.txt", "rb");
  ASSERT_NE(h, nullptr);
  char buf[32] = {};
  EXPECT_EQ(ksFileRead(h, buf, 5), 5u);
  EXPECT_EQ(ksFileRead(h, buf + 5, sizeof buf - 5), 6u);
  EXPECT_EQ(std::string(buf), "hello world");
  EXPECT_EQ(ksFileRead(h, buf, sizeof buf), 0u);  // the end
  EXPECT_EQ(ksFileWrite(h, "x", 1), 0u);          // read access only
  EXPECT_EQ(ksFileClose(h), 0);

  h = ksFileOpen("X:\\w.txt", "wb");  // 'w' creates the file
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ksFileClose(h), 0);
  EXPECT_TRUE(std::filesystem::exists(Host("w.txt")));

  // 'd': made anew and gone when closed.
  h = ksFileOpen("X:\\p.txt", "d");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ksFileWrite(h, "tmp", 3), 3u);
  EXPECT_EQ(ksFileClose(h), 0);
  EXPECT_FALSE(std::filesystem::exists(Host("p.txt")));

  // A path without a separator after the letter still names a file.
  h = ksFileOpen("X:w.txt", "r");
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(ksFileClose(h), 0);

  EXPECT_EQ(ksFileOpen("X:\\none.txt", "r"), nullptr);
  EXPECT_EQ(ksFileOpen("\\w.txt", "r"), nullptr);
  EXPECT_EQ(ksFileOpen("1:\\w.txt", "r"), nullptr);
  EXPECT_EQ(ksFileOpen(nullptr, "r"), nullptr);
  EXPECT_EQ(ksFileClose(static_cast<HANDLE>(nullptr)), -1);
  EXPECT_EQ(ksFileRead(static_cast<HANDLE>(nullptr), buf, 1), 0u);
}

// KS_OpenFile's failures are NT error statuses, so that no caller testing
// NT_SUCCESS takes them for an open file; "X:" alone (the volume) is no file.
TEST_F(KsFile, OpenFileFailuresAreNtErrors) {
  HANDLE h = reinterpret_cast<HANDLE>(1);
  NTSTATUS st = KS_OpenFile(&h, "w.txt", GENERIC_READ, FILE_OPEN);
  EXPECT_FALSE(NT_SUCCESS(st));
  EXPECT_EQ(h, nullptr);
  st = KS_OpenFile(&h, "Q:\\w.txt", GENERIC_READ, FILE_OPEN);  // no such letter
  EXPECT_FALSE(NT_SUCCESS(st));
  st = KS_OpenFile(&h, "X:", GENERIC_READ | GENERIC_WRITE, FILE_OPEN);
  EXPECT_FALSE(NT_SUCCESS(st));
  EXPECT_EQ(h, nullptr);
  st = KS_OpenFile(&h, "X:\\sub", GENERIC_READ, FILE_OPEN);  // a directory
  EXPECT_FALSE(NT_SUCCESS(st));
  vt::test::WriteFile(Host("k.txt"), "k");
  st = KS_OpenFile(&h, "X:\\k.txt", GENERIC_READ, FILE_OPEN);
  EXPECT_EQ(st, STATUS_SUCCESS);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(KS_CloseFile(h), STATUS_SUCCESS);
}

}  // namespace
