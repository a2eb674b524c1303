// Engine pieces of the Windows build on a machine that ntmachine made.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "engine/core/disks/partlimits.h"
#include "engine/core/ops/enops.h"
#include "engine/core/files/ksfile.h"
#include "engine/core/os/ntdiskinfo.h"
#include "engine/core/os/ntstage.h"
#include "tests/support/batch_writer.h"
#include "tests/winlayer/w32_machine.h"
#include "tests/winlayer/w32_tools.h"
#include "winlayer/os/w32file.h"
#include "winlayer/engine/wengine.h"

namespace {

using vt::test::CTools;
using vt::test::W32Machine;

// The text between the colon and the closing dollar sign is copied with both blanks, five
// characters in all, and the returned pointer stands on the terminating NUL. Text without a stamp
// leaves an empty string.
TEST(W32EnginePieces, RevisionStampKeepsItsBlanks) {
  char out[32];
  char* end = ExtractRevisionNumber("$Revision: 102 $", out);
  EXPECT_STREQ(out, " 102 ");
  EXPECT_EQ(end, out + 5);
  ExtractRevisionNumber("no stamp", out);
  EXPECT_STREQ(out, "");
}

TEST(W32EnginePieces, Estimates) {
  // 0xFFFFFFFF is the answer for no estimate, here for a volume of 100 sectors. Callers have to
  // test for it before using the number as a size.
  EXPECT_EQ(ext2EstimateNewVolumeSects(100, 0, 0), 0xFFFFFFFFu);
  // The two sizes lie at 16384 sectors and one past it, so a step in the estimate at that size is
  // pinned down.
  EXPECT_EQ(HpfsEstimateNewVolumeSects(16384, 10), 34u);
  EXPECT_EQ(HpfsEstimateNewVolumeSects(16385, 0), 28u);
  // A volume that only grows never needs fewer sectors.
  uint32_t last = 0;
  for (uint32_t s = 20000; s < 2000000; s += 77777) {
    const uint32_t e = ext2EstimateNewVolumeSects(s, 0, 100);
    ASSERT_NE(e, 0xFFFFFFFFu) << s;
    EXPECT_LT(e, s);
    // The estimate may fall a little between two sizes, by at most 2 * 8192 = 16384 sectors. A
    // larger drop fails.
    EXPECT_GE(e + 2 * 8192, last) << s;
    last = e;
  }
  EXPECT_EQ(ntfsPosixToNtTime(0), 0x019DB1DED538EF35ull);
  // NT time counts in units of 100 nanoseconds, so one second is 10,000,000 of them.
  EXPECT_EQ(ntfsPosixToNtTime(1) - ntfsPosixToNtTime(0), 10000000ull);
}

class W32EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::test::HaveCTools()) GTEST_SKIP() << "needs mtools and hivex";
    m_.MakeWithNtmachine({"--disk", "256M"});
    c_ = std::make_unique<CTools>(m_.Img(0));
  }
  W32Machine m_;
  std::unique_ptr<CTools> c_;
};

TEST_F(W32EngineTest, PartitionByLetterAndAttributesThroughTheFileLayer) {
  ASSERT_EQ(vt::test::Run(c_->Mtool("mattrib", {"+r", "+h", "::/BOOT.INI"})).status, 0);
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  // The letter is matched in either case. '*', the mark for no letter, must not find a partition
  // that has none.
  partition_info_tag* c = ksFindPartByDL('c');
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ulStart, 63u);
  EXPECT_EQ(ksFindPartByDL('Q'), nullptr);
  EXPECT_EQ(ksFindPartByDL('*'), nullptr);
  EXPECT_STREQ(enGetPtName(c), PtName(c, 0));
  uint32_t a = 0;
  ASSERT_EQ(ksFileGetAttributes("C:\\BOOT.INI", &a, nullptr), 0);
  // The low three bits are read-only (1), hidden (2) and system (4), so +r and +h give 3.
  EXPECT_EQ(a & 0x07u, 0x03u);
  // 0x20 is the archive bit. The call sets the whole attribute byte, which takes read-only and
  // hidden away, as mattrib confirms below.
  ASSERT_EQ(ksFileSetAttributes("C:\\BOOT.INI", 0x20, nullptr), 0);
  EXPECT_EQ(ksFileGetAttributes("C:\\NOFILE.TXT", &a, nullptr), 312);
  EXPECT_EQ(ksFileGetAttributes(nullptr, &a, nullptr), 4);
  m_.Close();
  const std::string attrs = c_->Attrib("::/BOOT.INI");
  // Neither R nor A occurs in BOOT.INI, so the file's name cannot disturb the two searches.
  EXPECT_EQ(attrs.find('R'), std::string::npos) << attrs;
  EXPECT_NE(attrs.find('A'), std::string::npos) << attrs;
}

// The record is written by the operation itself and compared with the text an independent writer
// in the test support makes from the same fields, so the two must agree on every one of them.
TEST_F(W32EngineTest, ResizeRootRecordLine) {
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  UNIQUE_PARTITION_ID id{};
  id.usDiskNum = 0;
  id.ulPartClass = 1;
  id.ulStartSect = 63;
  id.ulEndSect = 1000;
  id.ucPartType = 6;
  id.ucFsType = 1;
  id.cDriveLetter = 'C';
  std::strcpy(id.label.szLabel, "SYS");
  KSBatchResizeRoot op(id, 1024);
  HANDLE f = ksFileOpen("C:\\ROOT.KSB", "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(op.WriteOp(f, 1), 0);
  ASSERT_EQ(ksFileClose(f), 0);
  // Starts at 7 so that the 0 checked below must have been written by ExecuteOp and cannot be left
  // over.
  int reboot = 7;
  EXPECT_EQ(op.ExecuteOp(1, 1, &reboot), 0);
  EXPECT_EQ(reboot, 0);
  m_.Close();
  vt::test::BatchWriter w;
  w.ResizeRoot({0, 1, 63, 1000, 6, 1, 'C', 0, "SYS"}, 1024);
  EXPECT_EQ(c_->Get("::/ROOT.KSB"), w.Text());
}

TEST_F(W32EngineTest, WindowsStopRebuildsTheLiveDataAndNeverSwaps) {
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  // A planned value waiting for the boot-time program.
  std::vector<uint8_t> planned(48, 0);
  // Only the version and the offset of the disk area are set. Both areas have size 0, so the
  // value's own length is 44, although 48 bytes are passed in.
  planned[0] = 3;
  planned[12] = 44;
  ASSERT_EQ(ntDiskInfoWrite(planned.data(), static_cast<uint32_t>(planned.size()), 1), 0);
  // The flag is a global shared by the tests in this process, so its value is put back after the
  // call.
  const int saved = nt2ndRebootNeededFlag;
  // Even with a second restart marked as needed, stopping the engine must not make the planned
  // value the current one or save a backup.
  nt2ndRebootNeededFlag = 1;
  enStopEngineWindows();
  nt2ndRebootNeededFlag = saved;
  m_.Close();
  // Stored with its own length: the header alone.
  EXPECT_EQ(c_->DiskValue("VirtualInfo"), std::vector<uint8_t>(planned.begin(), planned.begin() + 44));
  EXPECT_TRUE(c_->DiskValue("Backup_Info").empty());
  // The live layout: disk 0 with C: at sector 63.
  const std::vector<uint8_t> info = c_->DiskValue("Information");
  ASSERT_GE(info.size(), 44u + 4 + 8 + 52);
  // Byte 44 is the count of disks. The first partition record starts at 56, with its letter at
  // byte 40 of the record and its start in bytes at byte 8.
  EXPECT_EQ(info[44], 1u);
  EXPECT_EQ(info[56 + 40], 'C');
  uint64_t start = 0;
  // Puts the eight bytes together from the highest to the lowest, as they are stored low byte
  // first.
  for (int i = 7; i >= 0; --i) start = (start << 8) | info[56 + 8 + i];
  EXPECT_EQ(start, 63u * 512);
}

TEST_F(W32EngineTest, FatResizeHoldsWritesWithoutTheEaFile) {
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  partition_info_tag* c = ksFindPartByDL('C');
  ASSERT_NE(c, nullptr);
  PARTITION_LIMITS* limits = nullptr;
  ASSERT_EQ(enGetResizeLimits(c, &limits, 0), 0);
  // Start and size are the partition's own, so the call asks for no real change and only the way
  // to the lock is tried.
  limits->InitLimitsForBatch(c->ulStart, c->ulSize);
  // The program runs from C:: the hold is chosen, the resize's lock refused.
  EXPECT_EQ(enNoFailResize(c, limits, 0), 38);
  // enGetResizeLimits hands the object over to the caller, who has to delete it.
  delete limits;
  // The status alone would not show that the hold was chosen before the lock was refused, so the
  // log is searched too.
  EXPECT_NE(m_.Log().find("FAT writes held"), std::string::npos);
}

// Host files through DOS_FILE: the open modes and the seek range.
TEST_F(W32EngineTest, DosFileModesAndSeeks) {
  // 200 bytes, so that the positions tried below lie inside the file, at its end and one past it.
  c_->Put("::/DATA.BIN", std::string(200, 'x'));
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  // Returns the object even when the open fails, so each caller deletes it. Init must succeed in
  // every case, and the status passed back is Open's.
  auto open = [](const char* path, uint32_t mode) {
    FILE_BASE* f = osNewHostFile();
    EXPECT_EQ(f->Init(path, mode, nullptr, nullptr), 0);
    const int rc = f->Open();
    return std::pair<FILE_BASE*, int>(f, rc);
  };
  // Mode 4 wants a file that exists and must not create one, which the check for "<missing>" at
  // the end confirms.
  auto [missing, rc1] = open("C:\\NONE.BIN", 4);
  EXPECT_EQ(rc1, 301);
  delete missing;
  // Mode 0x10 refuses a file that is already there, and its contents are untouched afterwards.
  auto [exists, rc2] = open("C:\\DATA.BIN", 0x10);
  EXPECT_EQ(rc2, 300);
  delete exists;
  auto [f, rc3] = open("C:\\DATA.BIN", 1);
  ASSERT_EQ(rc3, 0);
  uint64_t size = 0;
  ASSERT_EQ(f->Size(&size), 0);
  EXPECT_EQ(size, 200u);
  // Positions past 34 inside the file are places to seek to.
  ASSERT_EQ(f->Seek(140, KSFILE_SEEK_SET), 0);
  char buf[100];
  uint32_t got = 0;
  ASSERT_EQ(f->Read(buf, 100, &got), 0);
  // A read that reaches the end is no error: from 140 only 200 - 140 = 60 of the 100 bytes are
  // left, and the count says so.
  EXPECT_EQ(got, 60u);
  // 200, the end itself, is a valid position, as the next seek shows, but 201 is not.
  EXPECT_EQ(f->Seek(201, KSFILE_SEEK_SET), 308);
  EXPECT_EQ(f->Seek(0, KSFILE_SEEK_END), 0);
  uint64_t pos = 0;
  ASSERT_EQ(f->Tell(&pos), 0);
  EXPECT_EQ(pos, 200u);
  EXPECT_EQ(f->Seek(0, 0x9999), 4);
  EXPECT_EQ(f->Close(), 0);
  delete f;
  m_.Close();
  EXPECT_EQ(c_->Get("::/NONE.BIN"), "<missing>");
  EXPECT_EQ(c_->Get("::/DATA.BIN"), std::string(200, 'x'));
}

}  // namespace

#include "winlayer/engine/ntformat.h"

namespace {

// Bit 0 of the mode asks for a full format, and without it /Q is added. The program's path is
// quoted only when it has a blank, and splitting the line again must give it back as one argument.
TEST(W32Format, CommandLineAnswersAndInput) {
  EXPECT_EQ(ntFormatCommandLine("C:\\WINNT\\system32", 'E', 0), "C:\\WINNT\\system32\\format.com E: /FS:ntfs /Q");
  EXPECT_EQ(ntFormatCommandLine("C:\\WINNT\\system32", 'E', 1), "C:\\WINNT\\system32\\format.com E: /FS:ntfs");
  EXPECT_EQ(ntFormatCommandLine("D:\\My Windows\\system32", 'E', 1),
            "\"D:\\My Windows\\system32\\format.com\" E: /FS:ntfs");
  EXPECT_EQ(w32CommandLineToArgv(ntFormatCommandLine("D:\\My Windows\\system32", 'E', 0).c_str()),
            (std::vector<std::string>{"D:\\My Windows\\system32\\format.com", "E:", "/FS:ntfs", "/Q"}));
  // The formatter expects its yes in the system's language: o for French, j for German, s for
  // Spanish, Italian and Portuguese. Japanese and the unknown language 0 fall back to y.
  const std::pair<uint16_t, char> answers[] = {{0x0409, 'y'}, {0x040C, 'o'}, {0x0407, 'j'}, {0x0C0A, 's'},
                                               {0x0410, 's'}, {0x0816, 's'}, {0x0411, 'y'}, {0x0000, 'y'}};
  for (auto [lang, answer] : answers) EXPECT_EQ(ntFormatAnswer(lang), answer) << std::hex << lang;
  partition_info_tag fat{};
  fat.ucFsType = FS_FAT;
  std::strcpy(fat.szLabel, "DATA");
  // Over a FAT volume the formatter first wants the current label, then the yes, then the new
  // label. The NTFS case below has no line for the old label, and a null new label becomes an
  // empty line.
  EXPECT_EQ(ntFormatInput(&fat, "NEW", 'j'), "DATA\r\nj\r\nNEW\r\n");
  partition_info_tag ntfs{};
  ntfs.ucFsType = FS_NTFS;
  EXPECT_EQ(ntFormatInput(&ntfs, nullptr, 'y'), "y\r\n\r\n");
}

// The parser takes one byte at a time and reports at most one number per line. "Formatting..." has
// no number, 1234 has too many digits and an empty line gives nothing, while "100 done" counts, so
// the word percent is not required.
TEST(W32Format, ProgressFromTheFormattersLines) {
  NT_FORMAT_PROGRESS_PARSER p;
  std::vector<uint32_t> seen;
  const std::string out = "Formatting...\r12 percent completed.\r40 percent\r1234 percent\r\r100 done\r";
  for (char c : out) {
    uint32_t pc = 0;
    if (p.Feed(static_cast<uint8_t>(c), &pc)) seen.push_back(pc);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{12, 40, 100}));
}

// Windows runs on C:: the formatter cannot lock it, fails (exit code 4) and
// the failure is the format's.
TEST_F(W32EngineTest, FormatterRefusesTheWindowsDrive) {
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  // Taken after Open(), so that only changes made from here on could alter it.
  const std::string before = vt::test::Sha256(m_.Img(0));
  partition_info_tag* c = ksFindPartByDL('C');
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(ntFormatNtfs(c, "NEW", 1), 10000 + 4) << m_.Log();
  m_.Close();
  EXPECT_EQ(vt::test::Sha256(m_.Img(0)), before);
}

}  // namespace

#include "tests/support/retext.h"

#include "winlayer/engine/eninfo.h"

namespace {

// minfo's value for a key ("sectors per fat: 256").
uint64_t Minfo(const std::string& text, const std::string& key) {
  vt::test::ReGroups m;
  if (!(m = vt::test::ReSearch(text, key + ": ([0-9]+)"))) return ~0ull;
  return std::stoull(m[1]);
}

TEST_F(W32EngineTest, FatInformationAgreesWithMtools) {
  // A file of known size is put first, so that the used space has a lower bound to be checked
  // against. minfo and mdir then run before the library opens the disk.
  c_->Put("::/SOME.TXT", std::string(100000, 's'));
  const std::string minfo = vt::test::Run(c_->Mtool("minfo", {"::"})).out;
  vt::test::ReGroups m;
  const std::string dir = vt::test::Run(c_->Mtool("mdir", {"::"})).out;
  ASSERT_TRUE((m = vt::test::ReSearch(dir, "([0-9 ]+) bytes free")));
  std::string digits;
  // mdir groups the digits with blanks, so they are taken out before the conversion.
  for (char ch : std::string(m[1])) if (ch != ' ') digits += ch;
  const uint64_t freeBytes = std::stoull(digits);

  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  partition_info_tag* c = ksFindPartByDL('C');
  ASSERT_NE(c, nullptr);
  EN_INFO info;
  ASSERT_EQ(enInfo(c, &info), 0) << m_.Log();
  EXPECT_EQ(info.ucKind, EN_INFO_FAT);
  EXPECT_EQ(info.ucFilled, 1);
  EXPECT_EQ(info.place.ulFirstSect, 63u);
  // The last sector is part of the partition, hence the 1 taken off.
  EXPECT_EQ(info.place.ulLastSect, 63u + Minfo(minfo, "big size") - 1);
  // With 63 sectors to a track, sector 63 is the first of the second track: cylinder 0, head 1,
  // sector 1.
  EXPECT_EQ(info.place.usFirstCyl, 0u);
  EXPECT_EQ(info.place.usFirstHead, 1u);
  EXPECT_EQ(info.place.usFirstSect, 1u);
  EXPECT_EQ(info.place.usDiskCyls, Minfo(minfo, "cylinders"));
  const EN_INFO_FAT_REC& f = info.fat;
  EXPECT_EQ(f.ucPartType, 6u);
  EXPECT_EQ(f.usBytesPerSect, Minfo(minfo, "sector size"));
  EXPECT_EQ(f.ucSectsPerClust, Minfo(minfo, "cluster size"));
  EXPECT_EQ(f.ucNumFats, Minfo(minfo, "fats"));
  EXPECT_EQ(f.usSectsPerFat, Minfo(minfo, "sectors per fat"));
  EXPECT_EQ(f.usRootEntries, Minfo(minfo, "max available root directory slots"));
  EXPECT_EQ(f.usFirstFatSect, Minfo(minfo, "reserved \\(boot\\) sectors"));
  // A root entry takes 32 bytes, so 512 entries, for example, fill 32 sectors.
  EXPECT_EQ(f.usRootSects, f.usRootEntries * 32u / 512u);
  // The areas follow each other without gaps: the reserved sectors, the FATs, the root directory,
  // the data.
  EXPECT_EQ(f.ulFirstRootSect, f.usFirstFatSect + f.ucNumFats * uint32_t{f.usSectsPerFat});
  EXPECT_EQ(f.ulFirstDataSect, f.ulFirstRootSect + f.usRootSects);
  EXPECT_EQ(uint64_t{f.ulFreeSects} * 512, freeBytes);
  EXPECT_EQ(f.ulBadSects, 0u);
  EXPECT_EQ(f.ulUsedSects + f.ulFreeSects + f.ulBadSects, f.ulTotalSects);
  // 100000 / 512 rounds down to 195, the least the file can occupy. Whole clusters may take more.
  EXPECT_GE(f.ulUsedSects, 100000u / 512);

  // Beyond the addressable end: the place only.
  partition_info_tag far = *c;
  // Works on a copy, so the library's own partition stays as it is. The record filled above is
  // passed again on purpose: its kind and filled mark must be reset and not left from the first
  // call.
  far.ulStart = c->pDisk->ulEndSect - 10;
  EXPECT_EQ(enInfo(&far, &info), 0);
  EXPECT_EQ(info.ucKind, EN_INFO_NONE);
  EXPECT_EQ(info.ucFilled, 0);
  EXPECT_EQ(info.place.ulFirstSect, far.ulStart);
}

}  // namespace
