// What the Windows programs learn of the system: server or workstation, the
// Administrators group, the program's folder, the language, the letters in
// use and the Windows drive, from the machine's keys; signals that must not
// end a disk change; the second-stage batch file of the restart path; the
// FAT resize entries' held-FAT choice.
#include <csignal>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include "tests/support/retext.h"
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "engine/core/disks/partlimits.h"
#include "engine/core/ops/enops.h"
#include "engine/fs/fat/fatlimits.h"
#include "engine/fs/fat/fatvol.h"
#include "tests/support/batch_writer.h"
#include "tests/winlayer/w32_machine.h"
#include "tests/winlayer/w32_tools.h"
#include "winlayer/engine/eninfo.h"
#include "winlayer/engine/ksbatchbuild.h"
#include "winlayer/os/w32os.h"
#include "engine/core/kernel/ksmem.h"
#include "winlayer/engine/wengine.h"

namespace {

using vt::test::CTools;
using vt::test::W32Machine;

// One row of the table below: the text given as machine keys and the answers expected from it. A
// key left out of `lines` takes its default, which the row with empty text shows: workstation,
// administrator, program in C:\, language 0x0409.
struct KeyCase {
  const char* lines;  // [Machine] lines
  int server;
  int admin;
  const char* module;  // GetModuleFileNameA
  LANGID language;
};

TEST(W32System, MachineKeysAsTheProgramsSeeThem) {
  // The rows also fix how the keys are read. "server" counts like "Server", a ProgramDirectory
  // with or without its closing backslash gives just one before the file name, and Language may be
  // decimal (1031) or hexadecimal (0x040C).
  const KeyCase table[] = {
      {"", 0, 1, "C:\\VT40NT.EXE", 0x0409},
      {"Product=Server\n", 1, 1, "C:\\VT40NT.EXE", 0x0409},
      {"Product=Workstation\nAdministrator=0\n", 0, 0, "C:\\VT40NT.EXE", 0x0409},
      {"Administrator=1\nProgramDirectory=D:\\TOOLS\\VANTOREL\\\nLanguage=1031\n", 0, 1,
       "D:\\TOOLS\\VANTOREL\\VT40NT.EXE", 1031},
      {"Product=server\nLanguage=0x040C\nProgramDirectory=C:\\VT\n", 1, 1, "C:\\VT\\VT40NT.EXE", 0x040C},
  };
  for (const KeyCase& c : table) {
    // A new machine for each row, so that a key set by one row cannot answer for the next.
    W32Machine m;
    vt::test::MakeSparseImage(m.Img(0), 1 << 20);
    m.machineLines = c.lines;
    m.Ready();
    // Must come before GetModuleFileNameA is asked: the file name in the expected paths,
    // VT40NT.EXE, is this name with its extension. It is cleared again at the end of the row.
    w32SetProgramName("VT40NT");
    EXPECT_EQ(ntIsServer(), c.server) << c.lines;
    EXPECT_EQ(osIsServer(), c.server) << c.lines;
    EXPECT_EQ(ntIsAdmin(), c.admin) << c.lines;
    char path[260] = {};
    ASSERT_GT(GetModuleFileNameA(nullptr, path, sizeof path), 0u);
    EXPECT_STREQ(path, c.module) << c.lines;
    EXPECT_EQ(GetSystemDefaultLangID(), c.language) << c.lines;
    w32SetProgramName(nullptr);
    m.Close();
  }
}

// When the system directory cannot be had, the server query falls to 1, although no Product key
// asks for a server and the default is workstation. The drive query goes the other way and denies
// even C:.
TEST(W32System, ServerQueryWithoutASystemDirectoryAnswersServer) {
  W32Machine m;
  vt::test::MakeSparseImage(m.Img(0), 1 << 20);
  m.windowsDirectory = false;
  m.Ready();
  EXPECT_EQ(ntIsServer(), 1);
  EXPECT_EQ(IsWindowsDrive('C'), 0);
  m.Close();
  EXPECT_NE(m.Log().find("ntIsServer: GetSystemDirectory error"), std::string::npos) << m.Log();
}

TEST(W32System, OnlyNtdllOfTheSystemDirectoryLoads) {
  W32Machine m;
  vt::test::MakeSparseImage(m.Img(0), 1 << 20);
  m.Ready();
  EXPECT_EQ(LoadLibraryA("C:\\WINNT\\kernel32.dll"), nullptr);
  EXPECT_EQ(GetLastError(), w32err::kModNotFound);
  // Same folder and file as on the machine, in other letter case: the path is compared without
  // regard to case. The kernel32 path above fails with "module not found" and not with a null
  // handle alone, so callers can tell the reason.
  HMODULE lib = LoadLibraryA("c:\\winnt\\SYSTEM32\\NTDLL.DLL");
  ASSERT_NE(lib, nullptr);
  // A module that loads still answers only for the functions it knows; an unknown name gives null
  // and its own error code, different from that of a module not found.
  EXPECT_EQ(GetProcAddress(lib, "RtlGetVersion"), nullptr);
  EXPECT_EQ(GetLastError(), w32err::kProcNotFound);
  EXPECT_TRUE(FreeLibrary(lib));
  m.Close();
}

TEST(W32System, TokenGroupsAndTheirSize) {
  W32Machine m;
  vt::test::MakeSparseImage(m.Img(0), 1 << 20);
  m.Ready();
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD need = 0;
  // The usual first call of two: no buffer, so it fails, but leaves the size needed in `need` for
  // the calls that follow.
  EXPECT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), w32err::kInsufficientBuffer);
  // Words of 8 bytes keep the buffer aligned for the pointers inside TOKEN_GROUPS. The division
  // rounds down, so one word is added: a need of 20 bytes gives 20 / 8 + 1 = 3 words, 24 bytes.
  std::vector<uint64_t> buf(need / 8 + 1);
  DWORD got = 0;
  // One byte short is still short.
  EXPECT_FALSE(GetTokenInformation(token, TokenGroups, buf.data(), need - 1, &got));
  ASSERT_TRUE(GetTokenInformation(token, TokenGroups, buf.data(), need, &got));
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf.data());
  EXPECT_EQ(groups->GroupCount, 3u);
  PSID everyone = nullptr;
  // Authority 1 with the single subauthority 0 is S-1-1-0, the well-known SID of Everyone.
  const SID_IDENTIFIER_AUTHORITY world = {{0, 0, 0, 0, 0, 1}};
  ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, 0, 0, 0, 0, 0, 0, 0, 0, &everyone));
  EXPECT_TRUE(EqualSid(groups->Groups[0].Sid, everyone));
  // A comparison that said yes to any two SIDs would pass the line above; the second group shows
  // that it tells them apart.
  EXPECT_FALSE(EqualSid(groups->Groups[1].Sid, everyone));
  FreeSid(everyone);
  CloseHandle(token);
  m.Close();
}

TEST(W32System, LettersInUseAndTheWindowsDrive) {
  W32Machine m;
  vt::test::MakeSparseImage(m.Img(0), 64ull << 20);
  // The partitions touch: 63 + 48132 = 48195, where the second begins.
  vt::test::Sfdisk(m.Img(0), "start=63, size=48132, type=6, bootable\nstart=48195, size=48195, type=6\n");
  std::filesystem::create_directories(m.Path("hostE"));
  m.drives = "G=folder:hostE\n";
  ASSERT_EQ(m.Open(), 0) << m.Log();
  // C: and D: from the disk, G: the folder.
  EXPECT_EQ(ntGetAvailDriveLetters(), (1u << 2) | (1u << 3) | (1u << 6));
  // Bit 0 stands for A:, so C:, D: and G: make 4 + 8 + 64 = 76 in the mask.
  EXPECT_EQ(osGetAvailDriveLetters(), GetLogicalDrives());
  EXPECT_EQ(IsWindowsDrive('C'), 1);
  EXPECT_EQ(IsWindowsDrive('c'), 0);  // compared with its case
  EXPECT_EQ(IsWindowsDrive('D'), 0);
  m.Close();
}

// Reaching the end of the test is the real check. With the default action in force, the first
// raise would end the whole test process.
TEST(W32System, InterruptAndTerminationDoNotEndTheProgram) {
  W32Machine m;
  vt::test::MakeSparseImage(m.Img(0), 16ull << 20);
  vt::test::Sfdisk(m.Img(0), "start=63, size=16002, type=6, bootable\n");
  ASSERT_EQ(m.Open(), 0) << m.Log();
  // Twice each: the handler must still be there after it has run.
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGINT, SIGTERM}) EXPECT_EQ(std::raise(sig), 0);
  m.Close();
  // Signal actions belong to the process and outlast the machine, so the defaults go back for the
  // tests that run after this one.
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) std::signal(sig, SIG_DFL);
}

// Renames an 11-character entry in the root of the FAT16 volume at sector 63.
void RenameRootEntry(const std::string& img, const std::string& from, const std::string& to) {
  // A negative offset means that the name was not found. The ASSERTs here leave only this helper;
  // the calling test goes on after the failure is recorded.
  const int64_t at = vt::test::FatRootEntryOffset(img, 63, from);
  ASSERT_GE(at, 0) << from << " not in the root";
  // Opened for reading as well as writing because writing alone would cut the image to nothing.
  std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.good());
  f.seekp(static_cast<std::streamoff>(at));
  // Writes 11 bytes whatever the length of `to`, so the caller must give the full directory form:
  // 8 characters of name and 3 of extension, filled with blanks and without a dot.
  f.write(to.data(), 11);
}

// Puts "EA DATA. SF" (a name with blanks, which mtools cannot give) into the
// root: copied in as EADATA.SF and renamed in its directory entry.
void PutEaFile(const std::string& img, const std::string& bytes) {
  CTools(img).Put("::/EADATA.SF", bytes);
  // In directory form "EADATA" gets two blanks to reach 8 characters. The new name has its blank
  // inside the 8 and another at the start of the extension.
  RenameRootEntry(img, "EADATA  SF ", "EA DATA  SF");
}

// Gives each test its own 256 MB disk with an installed system and mtools access to its files.
// Tests change or read files through c_ only while the machine is closed, and open it again to let
// the engine see the result.
class W32SecondStage : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may use c_ without
    // asking whether it was set.
    if (!vt::test::HaveCTools()) GTEST_SKIP() << "needs mtools and hivex";
    m_.MakeWithNtmachine({"--disk", "256M"});
    c_ = std::make_unique<CTools>(m_.Img(0));
  }
  W32Machine m_;
  std::unique_ptr<CTools> c_;
};

TEST_F(W32SecondStage, ChangeLetterLineForEveryLetteredPartition) {
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  partition_info_tag* c = vt::test::PartAt(0, 63);
  ASSERT_NE(c, nullptr);
  char path[300] = {};
  Get2ndRebootBatchFileName(path, sizeof path);
  EXPECT_STREQ(path, "C:\\WINNT\\system32\\KS_NTBT.KSB");
  // The walk: C: itself, a planned partition without a letter, a planned one
  // with a letter.
  PLANNED_PARTITION pc;
  // C: is planned just as it stands: place, size and types come from the partition found on the
  // disk.
  pc.pi = c;
  pc.ulStartSect = c->ulStart;
  pc.ulNumSects = c->ulSize;
  pc.ucPartType = c->ucType;
  pc.ucFsType = c->ucFsType;
  pc.cDriveLetter = 'C';
  pc.label = "SYSTEM";
  PLANNED_PARTITION none;
  none.ulStartSect = 600000;
  none.ulNumSects = 1000;
  none.ucPartType = 7;
  none.ucFsType = 4;
  // Takes over the 1000 sectors and both types of the one without a letter, so the expected line
  // below ends at 700000 + 1000 = 701000.
  PLANNED_PARTITION pe = none;
  // Comes back as the second field of the expected E: line. The class of C: is left at its
  // default, and its line has 1 there.
  pe.ulClass = 4;
  pe.ulStartSect = 700000;
  pe.cDriveLetter = 'E';
  const std::vector<PLANNED_PARTITION> walk = {pc, none, pe};
  KSBatchMgrBuild b;
  ASSERT_EQ(b.Write2ndRebootBatch(path, walk.data(), walk.size()), 0) << m_.Log();
  // Lines that only give letters do not count as operations, although the batch has text.
  EXPECT_EQ(b.HasOperations(), 0);
  // C: is busy for a Windows program: its lock test marks the restart.
  EXPECT_EQ(b.IsRebootNeeded(), 1);
  // A path that cannot be written gives 600 and leaves the operation count at zero.
  EXPECT_EQ(b.Write2ndRebootBatch("Q:\\NOWHERE\\KS_NTBT.KSB", walk.data(), walk.size()), 600);
  EXPECT_EQ(b.HasOperations(), 0);
  // Copied while the machine is open, because `c` points into the engine's data and is not used
  // after Close.
  const uint32_t cStart = c->ulStart, cSize = c->ulSize;
  const unsigned cType = c->ucType, cFs = c->ucFsType;
  m_.Close();

  const std::string text = c_->Get("::/WINNT/system32/KS_NTBT.KSB");
  // The first empty line ends the header. The header holds the time of writing, so it is matched
  // by pattern; the body after these 4 characters must match byte for byte.
  const size_t head = text.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << text;
  EXPECT_TRUE(vt::test::ReMatches(text.substr(0, head), R"(Vantorel2ndReboot Version:4\.0    FileCreated: \d\d/\d\d/\d\d \d\d:\d\d:\d\d)"))
      << text;
  // The expected body is built by the test's own writer. It has two lines for three planned
  // partitions: the one without a letter leaves no trace. The end sector given is the first one
  // past the partition.
  vt::test::BatchWriter w;
  w.ChangeLetter({0, 1, cStart, cStart + cSize, cType, cFs, 'C', 0, "SYSTEM"}, 'C');
  w.ChangeLetter({0, 4, 700000, 701000, 7, 4, 'E', 0, ""}, 'E');
  EXPECT_EQ(text.substr(head + 4), w.Text());
}

// Three rounds on one disk, each with its own open: no EA file (writes held), an EA file of zeros
// (error 2024 from both entries), and one with a good header (writes not held). The choice itself
// is seen only in the log.
TEST_F(W32SecondStage, FatResizeEntriesHoldTheFatWithoutTheEaFile) {
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  partition_info_tag* c = vt::test::PartAt(0, 63);
  ASSERT_NE(c, nullptr);
  // Start values that cannot pass for an answer: a `hi` still at 7 would fail against the present
  // size.
  uint32_t lo = 7, hi = 7;
  // The FAT record's limits, after the choice: they hold the present size.
  EXPECT_EQ(enGetNoFailResizeLimits(c, &lo, &hi), 0);
  EXPECT_GT(lo, 0u);
  EXPECT_LE(lo, c->ulSize);
  EXPECT_GE(hi, c->ulSize);
  // A missing result pointer and a missing partition are both refused with 4.
  EXPECT_EQ(enGetNoFailResizeLimits(c, nullptr, &hi), 4);
  EXPECT_EQ(enGetNoFailResizeLimits(nullptr, &lo, &hi), 4);
  m_.Close();
  EXPECT_NE(m_.Log().find("enGetNoFailResizeLimits: FAT writes held"), std::string::npos) << m_.Log();

  // A file of zeros is no EA file: its error ends the entries.
  PutEaFile(m_.Img(0), std::string(1024, '\0'));
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  // Looked up again after each open; the pointer from the round before is no longer used.
  c = vt::test::PartAt(0, 63);
  EXPECT_EQ(enGetNoFailResizeLimits(c, &lo, &hi), 2024);
  FAT_LIMITS plan;
  // The same EA error comes out of the resize entry, though the plan has been given no limits at
  // all.
  EXPECT_EQ(enNoFailResize(c, &plan, 0), 2024);
  m_.Close();

  // Header and handle table in the first cluster (page base 0 = 1).
  std::string ea(65536, '\xFF');
  // Bytes 0 to 511 become zero, apart from the 1 at byte 32 set next; the rest of the 65536 bytes
  // stay 0xFF.
  std::fill(ea.begin(), ea.begin() + 512, '\0');
  ea[32] = 1;
  // The file of zeros goes back to its plain name first. Otherwise the root would end up with two
  // entries of the name with blanks.
  RenameRootEntry(m_.Img(0), "EA DATA  SF", "EADATA  SF ");
  PutEaFile(m_.Img(0), ea);
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  c = vt::test::PartAt(0, 63);
  lo = hi = 7;
  EXPECT_EQ(enGetNoFailResizeLimits(c, &lo, &hi), 0);
  EXPECT_LE(lo, c->ulSize);
  EXPECT_GE(hi, c->ulSize);
  // The program runs from C:: the resize after the choice cannot lock it.
  PARTITION_LIMITS* limits = nullptr;
  // The limits object is allocated by the call and belongs to the test, which deletes it below.
  ASSERT_EQ(enGetResizeLimits(c, &limits, 0), 0);
  // Asks for the place and size the partition already has, so the failure that follows comes from
  // the lock and not from an impossible size.
  limits->InitLimitsForBatch(c->ulStart, c->ulSize);
  EXPECT_EQ(enNoFailResize(c, limits, 0), 38);
  delete limits;
  m_.Close();
  EXPECT_NE(m_.Log().find("enGetNoFailResizeLimits: FAT writes not held"), std::string::npos) << m_.Log();
  EXPECT_NE(m_.Log().find("enNoFailResize: FAT writes not held"), std::string::npos) << m_.Log();
}

}  // namespace

namespace {

// Returns the first run of non-blank characters after "key:", so "Block count:   48195" gives
// "48195". The key goes into the pattern as it is, so it must hold no special regex characters. A
// missing key gives "", on which the std::stoull of the callers throws and fails the test.
std::string Field(const std::string& text, const std::string& key) {
  vt::test::ReGroups m;
  if (!(m = vt::test::ReSearch(text, key + R"(:\s+(\S+))"))) return "";
  return m[1];
}

TEST(W32Info, Ext2ThroughItsRecordAgreesWithDumpe2fs) {
  for (const char* t : {"sfdisk", "mkfs.fat", "mke2fs", "dumpe2fs", "e2fsck", "cmp"})
    if (!vt::test::HaveTool(t)) GTEST_SKIP() << "needs " << t;
  W32Machine m;
  constexpr uint32_t kE = 48195, kSizeE = 96390;
  vt::test::MakeSparseImage(m.Img(0), 96ull << 20);
  vt::test::Sfdisk(m.Img(0), "start=63, size=48132, type=6, bootable\nstart=48195, size=96390, type=83\n");
  // mkfs.fat counts in blocks of 1 KiB: 24066 of them are the 48132 sectors of the partition.
  ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "16", "--offset", "63", m.Img(0), "24066"}).status, 0);
  // Widened to 64 bits before multiplying: 48195 * 512 = 24675840 bytes, the form in which mke2fs
  // and the other ext2 tools take the place of a volume.
  const std::string off = std::to_string(uint64_t{kE} * 512);
  const auto mk = vt::test::Run({"mke2fs", "-F", "-q", "-t", "ext2", "-b", "1024", "-O",
                                 "none,sparse_super,large_file,filetype", "-I", "128", "-L", "LINUXVOL", "-E",
                                 "offset=" + off, m.Img(0), std::to_string(kSizeE / 2)});
  ASSERT_EQ(mk.status, 0) << mk.err;
  const std::string dump = vt::test::Run({"dumpe2fs", "-h", m.Img(0) + "?offset=" + off}).out;
  const uint64_t blocks = std::stoull(Field(dump, "Block count"));
  const uint64_t freeBlocks = std::stoull(Field(dump, "Free blocks"));
  // Taken before the engine first opens the disk, so the comparison at the end covers everything
  // it did, locks included.
  vt::test::Run({"cp", m.Img(0), m.Path("before.img")});

  ASSERT_EQ(m.Open(), 0) << m.Log();
  partition_info_tag* e = vt::test::PartAt(0, kE);
  ASSERT_NE(e, nullptr);
  EN_INFO info;
  ASSERT_EQ(enInfo(e, &info), 0) << m.Log();
  EXPECT_EQ(info.ucKind, EN_INFO_EXT2);
  EXPECT_EQ(info.ucFilled, 1);
  EXPECT_EQ(info.place.ulFirstSect, kE);
  EXPECT_EQ(info.volume.ulTotalSects, kSizeE);
  // Blocks of 1024 bytes are two sectors each. Free space is reckoned as the partition less the
  // used blocks.
  EXPECT_EQ(info.volume.ulFreeSects, kSizeE - (blocks - freeBlocks) * 2);
  EXPECT_EQ(info.volume.ulUsedSects + info.volume.ulFreeSects, kSizeE);
  EXPECT_STREQ(info.volume.szLabel, "LINUXVOL");
  // The ext2 kind record as dumpe2fs reads the superblock.
  EXPECT_EQ(info.ext2.ucRevision, std::stoul(Field(dump, "Filesystem revision #")));
  EXPECT_EQ(info.ext2.ucSectsPerBlock, 2);
  EXPECT_EQ(info.ext2.usBytesPerSect, 512);
  EXPECT_EQ(info.ext2.ulTotalSects, kSizeE);
  EXPECT_EQ(info.ext2.ulFreeSects, kSizeE - (blocks - freeBlocks) * 2);
  EXPECT_EQ(info.ext2.ulUsedSects, (blocks - freeBlocks) * 2);
  EXPECT_EQ(info.ext2.ulBadSects, 0u);
  // The check walks both (ext2 has no check of its own here) and writes
  // nothing: the boot records rewritten by the locks are the same bytes.
  int untouched = 0x5A;
  // The walk's verdict is e2fsck's.
  EXPECT_EQ(vt::test::Run({"e2fsck", "-fn", m.Img(0) + "?offset=" + off}).status, 0);
  // For ext2 the caller's record is left alone, which is why a plain int can stand in for it; the
  // 0x5A pattern would show a write.
  EXPECT_EQ(enInfoCheck(e, &untouched), 0) << m.Log();
  EXPECT_EQ(untouched, 0x5A);
  // The record may be null for a FAT volume too, when only the verdict is wanted; a null partition
  // gives 4.
  EXPECT_EQ(enInfoCheck(vt::test::PartAt(0, 63), nullptr), 0) << m.Log();
  EXPECT_EQ(enInfoCheck(nullptr, nullptr), 4);
  m.Close();
  EXPECT_NE(m.Log().find("FlushOSCache complete (ksRet == 0)"), std::string::npos) << m.Log();
  EXPECT_EQ(vt::test::Run({"cmp", m.Img(0), m.Path("before.img")}).status, 0);
}

TEST(W32Info, HpfsDatesAgreeWithDate) {
  if (!vt::test::HaveTool("date")) GTEST_SKIP() << "needs date";
  uint8_t d[8];
  HpfsTimeToDate(d, 0);
  // Zero is a case of its own and gives 8 zero bytes, even the day, where a converted 1970-01-01
  // would have day 1.
  EXPECT_EQ(std::vector<uint8_t>(d, d + 8), std::vector<uint8_t>(8, 0));
  // The values reach the last second of the first day, a leap day in a century year, and both
  // sides of the signed 32-bit range. 951782400 must give 30, 1, 29, 0, 0, 0: years from 1970,
  // months from 0, days from 1. 0xFFFFFFFF lies in 2106, so the year byte is 136 and the time is
  // taken as unsigned.
  for (uint32_t t : {1u, 86399u, 951782400u /* 2000-02-29 */, 0x7FFFFFFFu, 0xFFFFFFFFu, 1234567890u}) {
    HpfsTimeToDate(d, t);
    const std::string s =
        vt::test::Run({"date", "-u", "-d", "@" + std::to_string(t), "+%Y %m %d %H %M %S"}).out;
    int y, mo, da, h, mi, se;
    ASSERT_EQ(std::sscanf(s.c_str(), "%d %d %d %d %d %d", &y, &mo, &da, &h, &mi, &se), 6) << s;
    EXPECT_EQ(d[0], y - 1970) << t;
    EXPECT_EQ(d[1], mo - 1) << t;
    EXPECT_EQ(d[2], da) << t;
    EXPECT_EQ(d[3], h) << t;
    EXPECT_EQ(d[4], mi) << t;
    EXPECT_EQ(d[5], se) << t;
    EXPECT_EQ(d[6] | d[7], 0) << t;
  }
}

}  // namespace

#include "tests/support/ntfs_image.h"

namespace {

// The bitmap has one bit per cluster: 409600 bits are 51200 bytes, or 100 sectors. Each file adds
// 3 sectors, so 7 files give 100 + 4096 + 21 + 408 = 4625.
TEST(W32Info, NtfsEstimates) {
  // 200 MB, default clusters (1 sector): 100 bitmap sectors, a 2 MB log.
  for (uint32_t files : {0u, 7u, 1000u}) EXPECT_EQ(ntfsEstimateNewVolumeSects(409600, 0, files), 100 + 4096 + 3 * files + 408);
  // A cluster size of 0 asks for the default, which for this volume is 1 sector.
  EXPECT_EQ(ntfsEstimateNewVolumeSects(409600, 1, 0), ntfsEstimateNewVolumeSects(409600, 0, 0));
  // Larger clusters need fewer bitmap sectors.
  EXPECT_LT(ntfsEstimateNewVolumeSects(409600, 8, 0), ntfsEstimateNewVolumeSects(409600, 1, 0));
}

TEST(W32Info, NtfsThroughItsRecordAndFileRecordNames) {
  for (const char* t : {"sfdisk", "mkfs.fat", "ntfsinfo", "dd"})
    if (!vt::test::HaveTool(t)) GTEST_SKIP() << "needs " << t;
  W32Machine m;
  constexpr uint32_t kN = 48195, kSizeN = 48195;
  vt::test::MakeSparseImage(m.Img(0), 64ull << 20);
  vt::test::Sfdisk(m.Img(0), "start=63, size=48132, type=6, bootable\nstart=48195, size=48195, type=7\n");
  ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "16", "--offset", "63", m.Img(0), "24066"}).status, 0);
  vt::test::NtfsImageLayout shape;
  // Size and hidden sectors must agree with the partition table entry, since the volume is made as
  // a separate file and then copied into the disk at that place.
  shape.sectors = kSizeN;
  shape.hiddenSectors = kN;
  shape.label = "NTVOL";
  const std::string vol = m.Path("ntfs.vol");
  ASSERT_EQ(vt::test::MakeNtfs12Image(vol, shape), "");
  const std::string info = vt::test::Run({"ntfsinfo", "-m", vol}).out;
  vt::test::ReGroups fm;
  ASSERT_TRUE((fm = vt::test::ReSearch(info, R"(Free Clusters: (\d+))"))) << info;
  const uint64_t freeClusters = std::stoull(fm[1]);
  // notrunc keeps the part of the disk image behind the copied volume; without it dd would cut the
  // file there.
  ASSERT_EQ(vt::test::Run({"dd", "if=" + vol, "of=" + m.Img(0), "bs=512", "seek=" + std::to_string(kN), "conv=notrunc",
                           "status=none"})
                .status,
            0);

  ASSERT_EQ(m.Open(), 0) << m.Log();
  partition_info_tag* n = vt::test::PartAt(0, kN);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->ucFsType, FS_NTFS);
  EN_INFO ei;
  ASSERT_EQ(enInfo(n, &ei), 0) << m.Log();
  EXPECT_EQ(ei.ucKind, EN_INFO_NTFS);
  EXPECT_EQ(ei.ucFilled, 1);
  // Fixed at 8 sectors for each cluster; further down the same count is checked with the cluster
  // size the record itself reports.
  EXPECT_EQ(ei.volume.ulFreeSects, freeClusters * 8);
  EXPECT_EQ(ei.volume.ulUsedSects + ei.volume.ulFreeSects, kSizeN);
  EXPECT_STREQ(ei.volume.szLabel, "NTVOL");
  // The NTFS kind record against what ntfsinfo reads from the same volume.
  auto num = [&](const char* re) -> uint64_t {
    // A pattern that is not found gives the largest 64-bit number, which no field compared here
    // can equal, so the check fails instead of passing by accident.
    vt::test::ReGroups mm;
    if (!(mm = vt::test::ReSearch(info, re))) return ~0ull;
    return std::stoull(mm[1]);
  };
  vt::test::ReGroups vm;
  ASSERT_TRUE((vm = vt::test::ReSearch(info, R"(Volume Version: (\d+)\.(\d+))"))) << info;
  EXPECT_EQ(ei.ntfs.ucMajorVersion, std::stoul(vm[1]));
  EXPECT_EQ(ei.ntfs.ucMinorVersion, std::stoul(vm[2]));
  EXPECT_EQ(ei.ntfs.usFrsSize, num(R"(MFT Record Size: (\d+))"));
  EXPECT_EQ(ei.ntfs.usBytesPerSect, num(R"(Sector Size: (\d+))"));
  EXPECT_EQ(ei.ntfs.ucSectsPerClust * 512u, num(R"(Cluster Size: (\d+))"));
  EXPECT_EQ(ei.ntfs.ulMftClust, num(R"(LCN of Data Attribute for FILE_MFT: (\d+))"));
  const uint64_t spc = ei.ntfs.ucSectsPerClust;
  EXPECT_EQ(ei.ntfs.ulTotalSects, num(R"(Volume Size in Clusters: (\d+))") * spc);
  EXPECT_EQ(ei.ntfs.ulFreeSects, freeClusters * spc);
  EXPECT_EQ(ei.ntfs.ulBadSects, 0u);
  // These totals count whole clusters, while the volume record above covers the partition. 48195
  // is no multiple of 8, so the two differ: whole clusters reach 48192 sectors at most, and the
  // rest counts as used there.
  EXPECT_EQ(ei.ntfs.ulUsedSects + ei.ntfs.ulFreeSects, ei.ntfs.ulTotalSects);

  // Fixed record numbers of NTFS system files; record 5 is the root directory, whose name is a
  // single dot.
  const std::pair<uint32_t, const char*> names[] = {{0, "$MFT"}, {3, "$Volume"}, {5, "."}, {6, "$Bitmap"}};
  for (auto [frs, want] : names) {
    char* name = nullptr;
    ASSERT_EQ(ntfsGetFrsFileName(n, frs, &name), 0) << frs << m.Log();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, want);
    // ksFreeMemory takes the address of a void pointer, so the name, which the caller must free,
    // goes through one.
    void* block = name;
    ksFreeMemory(&block);
  }
  // A marker that is never followed: it shows that a refused call, here on the FAT partition,
  // leaves the pointer as it was.
  char* name = reinterpret_cast<char*>(1);
  EXPECT_EQ(ntfsGetFrsFileName(vt::test::PartAt(0, 63), 0, &name), 4);
  EXPECT_EQ(name, reinterpret_cast<char*>(1));  // nothing allocated, nothing set
  EXPECT_EQ(ntfsGetFrsFileName(n, 0, nullptr), 4);
  m.Close();
}

}  // namespace

namespace {

// Runs an mtools command on the FAT volume at sector 63 of the image.
void Mt(const std::string& img, const std::string& tool, std::vector<std::string> args) {
  // 32256 is 63 * 512, the byte at which the volume starts. The empty configuration file keeps the
  // user's own mtools settings out of the test.
  std::vector<std::string> argv = {"env", "MTOOLSRC=/dev/null", "MTOOLS_NO_VFAT=0", tool, "-i", img + "@@32256"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = vt::test::Run(argv);
  ASSERT_EQ(r.status, 0) << tool << ": " << r.err;
}

}  // namespace

// The check page of a FAT volume: what fsck.fat counts (used and all
// clusters) and what the test put there (files, directories, hidden ones,
// long-name entries, file bytes and slack), from the engine's walk.
TEST(W32Info, FatCheckInfoCountsWhatTheToolsSee) {
  for (const char* t : {"sfdisk", "mkfs.fat", "mcopy", "mmd", "mattrib", "fsck.fat"})
    if (!vt::test::HaveTool(t)) GTEST_SKIP() << "needs " << t;
  W32Machine m;
  vt::test::MakeSparseImage(m.Img(0), 64ull << 20);
  vt::test::Sfdisk(m.Img(0), "start=63, size=64197, type=6, bootable\n");
  // 2 KiB clusters (four 512-byte sectors).
  ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "16", "-s", "4", "--offset", "63", m.Img(0), "32098"}).status, 0);
  // Must stay in step with the 4 sectors per cluster given to mkfs.fat; the byte counts expected
  // below are multiples of it.
  const uint32_t kClust = 2048;
  // Two files in the root (one hidden), a directory (hidden) holding a file
  // with a long name; sizes chosen for known slack.
  vt::test::WriteFile(m.Path("a.bin"), std::string(5000, 'a'));             // 3 clusters, slack 1144
  vt::test::WriteFile(m.Path("h.bin"), std::string(2048, 'h'));             // 1 cluster, slack 0
  vt::test::WriteFile(m.Path("long.bin"), std::string(100, 'l'));           // 1 cluster, slack 1948
  Mt(m.Img(0), "mcopy", {m.Path("a.bin"), "::/A.BIN"});
  Mt(m.Img(0), "mcopy", {m.Path("h.bin"), "::/H.BIN"});
  Mt(m.Img(0), "mattrib", {"+h", "::/H.BIN"});
  Mt(m.Img(0), "mmd", {"::/SUB"});
  Mt(m.Img(0), "mattrib", {"+h", "::/SUB"});
  // 20 characters: two long-name entries.
  Mt(m.Img(0), "mcopy", {m.Path("long.bin"), "::/SUB/A rather long name.bin"});
  // fsck.fat reads a whole device: give it the volume alone.
  vt::test::Run({"dd", "if=" + m.Img(0), "of=" + m.Path("vol.img"), "bs=512", "skip=63", "count=64197", "status=none"});
  const auto r = vt::test::Run({"fsck.fat", "-n", m.Path("vol.img")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  vt::test::ReGroups mm;
  // The closing line of fsck.fat reads "files, used/all clusters". Its file count is not used; the
  // test knows its own files.
  ASSERT_TRUE((mm = vt::test::ReSearch(r.out, R"((\d+) files, (\d+)/(\d+) clusters)"))) << r.out;
  const uint32_t usedClusts = static_cast<uint32_t>(std::stoul(mm[2]));
  const uint32_t allClusts = static_cast<uint32_t>(std::stoul(mm[3]));
  vt::test::Run({"cp", m.Img(0), m.Path("before.img")});

  ASSERT_EQ(m.Open(), 0) << m.Log();
  partition_info_tag* c = vt::test::PartAt(0, 63);
  ASSERT_NE(c, nullptr);
  FAT_CHECK_INFO info;
  // Filled with a pattern first, so that a field the check fails to set stands out, the reserved
  // one included.
  std::memset(&info, 0x5A, sizeof info);
  ASSERT_EQ(enInfoCheck(c, &info), 0) << m.Log();
  m.Close();
  EXPECT_EQ(info.ulAllClusts, allClusts);
  EXPECT_EQ(info.ulUsedClusts, usedClusts);
  EXPECT_EQ(info.ulBadClusts, 0u);
  EXPECT_EQ(info.ulUsedClusts + info.ulFreeClusts, allClusts);
  EXPECT_EQ(info.ullAllBytes, uint64_t{allClusts} * kClust);
  EXPECT_EQ(info.ullUsedBytes + info.ullFreeBytes, info.ullAllBytes);
  EXPECT_EQ(info.ulFiles, 3u);
  EXPECT_EQ(info.ulHiddenFiles, 1u);
  EXPECT_EQ(info.ulDirs, 1u);
  EXPECT_EQ(info.ulHiddenDirs, 1u);
  // Space taken, not file sizes: 3 + 1 + 1 clusters are 10240 bytes.
  EXPECT_EQ(info.ullFileBytes, 5u * kClust);
  // SUB alone. The FAT16 root directory lies in its own area before the clusters and counts
  // neither here nor among the directories. With the 5 file clusters this makes the 6 used ones.
  EXPECT_EQ(info.ullDirBytes, 1u * kClust);
  EXPECT_EQ(info.ullSlackBytes, 1144u + 0u + 1948u);
  // An entry holds 13 characters of a long name, so the one in SUB needs two, at 32 bytes each;
  // the short upper-case names need none.
  EXPECT_EQ(info.ulLfnEntries, 2u);
  EXPECT_EQ(info.ulLfnBytes, 64u);
  EXPECT_EQ(info.ulReserved, 0u);
  // Used clusters are the files' and the directory's.
  EXPECT_EQ(info.ulUsedClusts, 6u);
  // The walk writes nothing.
  EXPECT_EQ(vt::test::Run({"cmp", m.Img(0), m.Path("before.img")}).status, 0);
}
