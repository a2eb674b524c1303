// The batch builder: its file against the test's own BatchWriter, its lock
// test, the processed tag and the converter's start; then the whole course
// from planning to the boot-time program's run under "ntmachine boot", judged
// by sfdisk, mtools, hivex and fsck.fat.
#include <filesystem>
#include "tests/support/retext.h"
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/batch/ksbatch.h"
#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/kslib.h"
#include "tests/support/batch_writer.h"
#include "tests/support/fixture.h"
#include "tests/support/sfdisk_json.h"
#include "tests/winlayer/w32_machine.h"
#include "tests/winlayer/w32_tools.h"
#include "winlayer/engine/ksbatchbuild.h"
#include "winlayer/engine/ksboot.h"
#include "winlayer/engine/ntdiskbuild.h"

namespace {

using vt::test::BatchPart;
using vt::test::BatchWriter;
using vt::test::CTools;
using vt::test::W32Machine;

// Sectors per cylinder, 255 * 63. Partition edges in these tests lie on multiples of it: D: starts
// at sector 63 and ends before 5 * 16065 = 80325, so it has 80262 sectors.
constexpr uint32_t kCyl = 16065;
// The same file as kBatch, in the form mtools takes; the two paths must be changed together.
const std::string kBatchInC = "::/WINNT/system32/KS_VT40.KSB";
const std::string kBatch = "C:\\WINNT\\system32\\KS_VT40.KSB";
// Compared byte for byte after the boot-time run, so its line ends and the order of its lines
// matter.
const std::string kUserBootIni =
    "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINNT\r\n[operating systems]\r\n"
    "multi(0)disk(0)rdisk(0)partition(1)\\WINNT=\"Windows NT Workstation Version 4.00\"\r\n";

// The record of the engine at `start` of `disk` as the model would show it.
PLANNED_PARTITION Planned(int disk, uint32_t start) {
  // Returned with its default values when the disk or the start sector is not found; callers that
  // need a real record check pi.
  PLANNED_PARTITION p;
  const disk_info_tag* d = GetDi(disk);
  // Ends the walk after 1000 records, so a list linked into a ring fails the test instead of
  // hanging it.
  int guard = 0;
  for (partition_info_tag* pi = d ? d->piFirst : nullptr; pi && guard < 1000; pi = pi->piNext, ++guard) {
    if (pi->ulStart != start || pi->ucFsType == FS_EPBR) continue;
    p.pi = pi;
    p.usDiskNum = static_cast<uint16_t>(disk);
    // Free space goes through here too and counts as primary unless its record carries the logical
    // flag.
    p.ulClass = (pi->ulFlags & PI_LOGICAL) ? KSBATCH_CLASS_LOGICAL : KSBATCH_CLASS_PRIMARY;
    p.ulStartSect = pi->ulStart;
    p.ulNumSects = pi->ulSize;
    p.ucPartType = pi->ucType;
    p.ucFsType = pi->ucFsType;
    p.label = pi->szLabel;
    p.cDriveLetter = pi->cDriveLetter;
    break;
  }
  return p;
}

// The end is exclusive: for D: it is 63 + 80262 = 80325, which is also where the free space
// starts.
BatchPart PartOf(const PLANNED_PARTITION& p) {
  BatchPart b;
  b.disk = p.usDiskNum;
  b.cls = p.ulClass;
  b.start = p.ulStartSect;
  b.end = p.ulStartSect + p.ulNumSects;
  b.type = p.ucPartType;
  b.fs = p.ucFsType;
  b.letter = p.cDriveLetter;
  b.label = p.label;
  return b;
}

std::string Sfdisk(const std::string& img) {
  return vt::test::Run({"sfdisk", "-d", img}).out;
}

// Gives each test a machine that has booted once, with C: on disk 0 and D: plus free space on disk
// 1. A test calls Open before it asks the engine anything, and Close before it reads the disks
// with outside tools.
class W32BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::test::HaveCTools()) GTEST_SKIP() << "needs mtools, hivex, sfdisk, dosfstools";
    m_.MakeWithNtmachine({"--disk", "512M", "--disk", "256M"});
    // Needs the image path, so it can be made only after the machine exists.
    c_ = std::make_unique<CTools>(m_.Img(0));
    // Disk 1: one FAT16 primary with files, then free space.
    vt::test::Sfdisk(m_.Img(1), "start=63, size=" + std::to_string(5 * kCyl - 63) + ", type=6\n");
    // mkfs.fat takes the offset in sectors but the size in blocks of 1024 bytes, hence the
    // halving: 80262 / 2 = 40131.
    ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "16", "--offset", "63", "-n", "DATA", m_.Img(1),
                             std::to_string((5 * kCyl - 63) / 2)})
                  .status,
              0);
    // Files of 20000, 40000 and 60000 bytes, each with its letters shifted by i, so that a lost or
    // swapped file shows in its checksum.
    for (int i = 0; i < 3; ++i) {
      const std::string host = m_.Path("file" + std::to_string(i));
      std::string data;
      for (int k = 0; k < 20000 * (i + 1); ++k) data += static_cast<char>('a' + (k * 7 + i) % 26);
      vt::test::WriteFile(host, data);
      // The empty MTOOLSRC keeps the user's own mtools settings out. The 32256 after @@ is the
      // byte offset of the volume, 63 * 512.
      ASSERT_EQ(vt::test::Run({"env", "MTOOLSRC=/dev/null", "mcopy", "-i", m_.Img(1) + "@@32256", host,
                               "::/FILE" + std::to_string(i) + ".TXT"})
                    .status,
                0);
      sums_.push_back(vt::test::Sha256(host));
    }
    c_->Put("::/BOOT.INI", kUserBootIni);
    // A boot gives disk 1's partition its letter (D:).
    const vt::test::RunResult r = vt::test::Run({vt::test::BinDir() + "/ntmachine", "boot", m_.Root()});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  W32Machine m_;
  std::unique_ptr<CTools> c_;
  // Entry i is the checksum of FILEi.TXT as it was before any batch ran.
  std::vector<std::string> sums_;
};

TEST_F(W32BatchTest, FileEqualsTheWritersText) {
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  KSBatchMgrBuild b;
  const PLANNED_PARTITION d = Planned(1, 63);
  ASSERT_NE(d.pi, nullptr);
  UNIQUE_PARTITION_ID id;
  // The result 1 means that no restart is needed for this partition: D: is not among the busy
  // drives here.
  ASSERT_EQ(b.MakePartitionIDAndTestLock(d, &id), 1);
  EXPECT_EQ(b.IsRebootNeeded(), 0);
  PLANNED_PARTITION relabelled = d;
  relabelled.label = "NEW, LABEL:X";
  ASSERT_EQ(b.AddSetVolLabel(relabelled, id), 1);
  ASSERT_EQ(b.AddSetActive(d, id), 1);
  PLANNED_PARTITION made;
  made.usDiskNum = 1;
  made.ulStartSect = 5 * kCyl;
  made.ulNumSects = 5 * kCyl;
  made.ucPartType = 6;
  made.ucFsType = FS_UNFORMATTED;
  made.cDriveLetter = 'E';
  UNIQUE_PARTITION_ID freeId;
  // The ID describes the free space as the engine sees it now, while made describes what is to be
  // put there. AddCreate needs both.
  b.MakePartitionID(Planned(1, 5 * kCyl), &freeId);
  ASSERT_EQ(b.AddCreate(made, freeId), 1);
  ASSERT_EQ(b.AddDelete(d, id), 1);
  EXPECT_EQ(b.GetOperationCount(), 4u);
  EXPECT_EQ(b.RemoveLastOperation(), 0);  // the DELETE goes again
  EXPECT_EQ(b.GetOperationCount(), 3u);
  // Queued after the operations, yet the layout lines stand before them in the file, as the
  // expected text below shows.
  ASSERT_EQ(b.AddDiskConfigChecks(), 0);
  ASSERT_EQ(b.WriteBatch(kBatch.c_str()), 0) << m_.Log();
  // A successful write empties the queue; FailuresToCreateKeepTheQueue covers the opposite case.
  EXPECT_FALSE(b.HasOperations());
  // Taken before Close, because Planned walks the engine's own records.
  const BatchPart fp = PartOf(Planned(1, 5 * kCyl));
  m_.Close();

  const std::string text = c_->Get(kBatchInC);
  // The first line holds the time of writing, so it is only matched against a pattern. Everything
  // after its CR LF is compared exactly.
  const size_t eol = text.find("\r\n");
  ASSERT_NE(eol, std::string::npos);
  EXPECT_TRUE(vt::test::ReMatches(text.substr(0, eol), "VantorelBatch Version:4\\.0    FileCreated: "
                                          "[01][0-9]/[0-3][0-9]/[0-9][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]"))
      << text.substr(0, eol);
  BatchWriter w;
  w.Blank();
  // Disk 0: C: and the free space behind it; disk 1: D: and the free space.
  w.DiskConfig(0, 63, 1044162, 6, FS_FAT);
  w.DiskConfig(1, 63, 5 * kCyl - 63, 6, FS_FAT);
  // 256M is 524288 sectors, or 32 whole cylinders. The free space therefore ends at 32 * 16065 =
  // 514080, and the sectors beyond the last whole cylinder are not listed.
  w.DiskConfig(1, 5 * kCyl, 32 * kCyl - 5 * kCyl, 0, FS_FREE);
  w.Blank();
  // Built from d and not from relabelled: the lines name the partition by its present label, and
  // the new label is passed separately.
  BatchPart dp = PartOf(d);
  w.Label(dp, {0, "NEW, LABEL:X"});
  w.SetActive(dp);
  // The free space is given in full, from 80325 to 514080; the new partition takes only 80325 to
  // 160650 of it.
  w.Create(fp, 5 * kCyl, 10 * kCyl, 1, 6, FS_UNFORMATTED, 'E', {0, ""});
  w.Blank();
  EXPECT_EQ(text.substr(eol + 2), w.Text());
}

TEST_F(W32BatchTest, EmptyQueueWritesHeaderLayoutAndTwoBlankLines) {
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  KSBatchMgrBuild b;
  ASSERT_EQ(b.AddDiskConfigChecks(), 0);
  ASSERT_EQ(b.WriteBatch(kBatch.c_str()), 0);
  m_.Close();
  const std::string text = c_->Get(kBatchInC);
  BatchWriter w;
  w.Blank().DiskConfig(0, 63, 1044162, 6, FS_FAT).DiskConfig(1, 63, 5 * kCyl - 63, 6, FS_FAT);
  // The second and third blank lines enclose the operations; with an empty queue they follow each
  // other directly.
  w.DiskConfig(1, 5 * kCyl, 27 * kCyl, 0, FS_FREE).Blank().Blank();
  ASSERT_NE(text.find("\r\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.find("\r\n") + 2), w.Text());
}

TEST_F(W32BatchTest, LockTestMeetsTheBusyLetter) {
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  KSBatchMgrBuild b;
  UNIQUE_PARTITION_ID id;
  // Free space has no letter: no lock is needed.
  EXPECT_EQ(b.MakePartitionIDAndTestLock(Planned(1, 5 * kCyl), &id), 1);
  EXPECT_EQ(b.IsRebootNeeded(), 0);
  const PLANNED_PARTITION c = Planned(0, 63);
  ASSERT_EQ(c.cDriveLetter, 'C');
  // C: is busy, so the lock fails; the builder remembers this until ClearRebootNeeded.
  EXPECT_EQ(b.MakePartitionIDAndTestLock(c, &id), 0);
  EXPECT_EQ(b.IsRebootNeeded(), 1);
  // FAT to NTFS needs no lock of ours.
  KSBatchMgrBuild b2;
  // Uses a fresh builder, since the flag of b is already set and would hide what this call does.
  EXPECT_EQ(b2.MakeConvertID(c, &id, FS_NTFS), 1);
  EXPECT_EQ(b2.IsRebootNeeded(), 0);
  b.ClearRebootNeeded();
  EXPECT_EQ(b.IsRebootNeeded(), 0);
}

TEST_F(W32BatchTest, FailuresToCreateKeepTheQueue) {
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  KSBatchMgrBuild b;
  UNIQUE_PARTITION_ID id;
  const PLANNED_PARTITION d = Planned(1, 63);
  b.MakePartitionID(d, &id);
  ASSERT_EQ(b.AddHide(d, id), 1);
  // The machine has no drive Q:, so the file cannot be created and the operation stays queued.
  EXPECT_EQ(b.WriteBatch("Q:\\KS_VT40.KSB"), KSERR_BATCH_CREATE);
  EXPECT_EQ(b.GetOperationCount(), 1u);
  b.Clear();
}

// firstLine includes its own line end and is put in front of an ordinary header; left empty, it
// gives an untagged file.
struct TagCase {
  const char* name;
  std::string firstLine;
  int tagged;
  std::string message;
};

class W32TagTest : public W32BatchTest, public ::testing::WithParamInterface<TagCase> {};

TEST_P(W32TagTest, ReadsTheFirstLine) {
  c_->Put(kBatchInC, GetParam().firstLine + "VantorelBatch Version:4.0\r\n");
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  // Starts with junk so that the untagged cases prove the buffer is emptied, not just left alone.
  char message[100] = "junk";
  EXPECT_EQ(IsBatchFileTagged(message), GetParam().tagged);
  EXPECT_EQ(std::string(message), GetParam().message);
}

// Only CR followed by LF ends the tag line. In the last case the line runs to 1121 characters
// before its end and is not accepted as a tag. The names become test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, W32TagTest,
                         ::testing::Values(TagCase{"TagAlone", "BATCH_FILE_PROCESSED\r\n", 1, ""},
                                           TagCase{"TagWithMessage", "BATCH_FILE_PROCESSED Error 631\r\n", 1,
                                                   "Error 631"},
                                           TagCase{"NoTag", "", 0, ""},
                                           TagCase{"CrWithoutLf", "BATCH_FILE_PROCESSED\rX\n", 0, ""},
                                           TagCase{"LineTooLong", "BATCH_FILE_PROCESSED " + std::string(1100, 'x') +
                                                                      "\r\n",
                                                   0, ""}),
                         [](const ::testing::TestParamInfo<TagCase>& i) { return std::string(i.param.name); });

TEST_F(W32BatchTest, ConverterThatCannotStartFails) {
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  KSBatchMgrBuild b;
  // The converter set here outlasts this test, so it is reset below. The check between is an
  // EXPECT, which lets the reset run even when it fails.
  ksSetFatToNtfsConverter(ksStartFatToNtfsConverter);
  EXPECT_EQ(ksConvertFatToNtfs("D:"), 10000 + 2);
  ksSetFatToNtfsConverter(nullptr);
}

// The whole course: a queue whose lock test meets the busy C:, the batch file,
// the scheduling, then the boot-time program's run under "ntmachine boot".
TEST_F(W32BatchTest, RoundTripThroughTheBootTimeProgram) {
  c_->SetBootExecute({"autocheck autochk *"});
  // Windows holds D: too (its files are in use): the lock test fails there.
  std::string ini = vt::test::ReadFile(m_.Path("machine.ini"));
  // Replaces exactly the 12 characters of "BusyDrives=C". It has to happen before Open, and it
  // throws if the text is not in the file.
  ini.replace(ini.find("BusyDrives=C"), 12, "BusyDrives=C,D");
  vt::test::WriteFile(m_.Path("machine.ini"), ini);
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  KSBatchMgrBuild b;
  const PLANNED_PARTITION d = Planned(1, 63);
  ASSERT_EQ(d.cDriveLetter, 'D');
  UNIQUE_PARTITION_ID id;
  // The failed lock still fills in the ID, which the operation below uses.
  ASSERT_EQ(b.MakePartitionIDAndTestLock(d, &id), 0);
  ASSERT_EQ(b.IsRebootNeeded(), 1);
  ASSERT_EQ(b.AddSetActive(d, id), 1);
  PLANNED_PARTITION made;
  made.usDiskNum = 1;
  made.ulStartSect = 5 * kCyl;
  made.ulNumSects = 5 * kCyl;
  made.ucPartType = 6;
  made.ucFsType = FS_UNFORMATTED;
  made.cDriveLetter = 'G';  // not the letter Windows would give it: the plan's letters hold
  UNIQUE_PARTITION_ID freeId;
  ASSERT_EQ(b.MakePartitionIDAndTestLock(Planned(1, 5 * kCyl), &freeId), 1);
  ASSERT_EQ(b.AddCreate(made, freeId), 1);
  ASSERT_EQ(b.AddDiskConfigChecks(), 0);
  // The plan lists the partitions as they should be after the run: one on disk 0, and on disk 1
  // both D: and the new one. Free space is not entered.
  PLAN_VIEW plan;
  for (int n = 0; n < 2; ++n) {
    PLANNED_DRIVE drive;
    drive.usDiskNum = static_cast<uint16_t>(n);
    drive.ulSignature = GetDi(n)->ulDiskSignature;
    drive.entries.push_back(Planned(n, 63));
    if (n == 1) drive.entries.push_back(made);
    plan.drives.push_back(drive);
  }
  ASSERT_EQ(ntDiskInfoBuild(plan), 0) << m_.Log();
  char path[300] = {};
  GetBatchFileName(path, sizeof path);
  ASSERT_EQ(std::string(path), kBatch);
  ASSERT_EQ(b.WriteBatch(path), 0) << m_.Log();
  // Does not run the batch itself: it leaves the boot entry, the changed BOOT.INI and the restart
  // request checked below.
  ASSERT_EQ(ksBootAndProcessBatch(path, ""), 0) << m_.Log();
  m_.Close();

  // The new entry stands before autochk, and the boot programs run in list order.
  EXPECT_EQ(c_->BootExecute(), "autocheck autovtnt /bat=" + kBatch + "\nautocheck autochk *\n\n");
  EXPECT_EQ(c_->Type("::/BOOT.INI"),
            "[boot loader]\r\ntimeout=0\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINNT\r\n");
  // The user's BOOT.INI is kept here meanwhile; after the run it must be back under its own name.
  EXPECT_EQ(c_->Type("::/BOOT.KSB"), kUserBootIni);
  EXPECT_TRUE(std::filesystem::exists(m_.Path("restart")));

  // Read before the boot, so that the Information value found afterwards can be compared with it.
  const std::vector<uint8_t> virtualInfo = c_->DiskValue("VirtualInfo");
  ASSERT_FALSE(virtualInfo.empty());
  const vt::test::RunResult r = vt::test::Run({vt::test::BinDir() + "/ntmachine", "boot", m_.Root()}, "\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::vector<vt::test::SfdiskPart> parts = vt::test::SfdiskJson(m_.Img(1));
  ASSERT_EQ(parts.size(), 2u) << Sfdisk(m_.Img(1)) << r.out;
  EXPECT_EQ(parts[0].start, 63u);
  EXPECT_TRUE(parts[0].boot);
  EXPECT_EQ(parts[1].start, 5u * kCyl);
  EXPECT_EQ(parts[1].size, 5u * kCyl);
  EXPECT_EQ(c_->Get(kBatchInC).rfind("BATCH_FILE_PROCESSED", 0), 0u) << c_->Get(kBatchInC);
  EXPECT_EQ(c_->BootExecute(), "autocheck autochk *\n\n");
  EXPECT_EQ(c_->Type("::/BOOT.INI"), kUserBootIni);
  // Stricter than the check above: the line end right after the blank means the run left no error
  // message.
  EXPECT_EQ(c_->Get(kBatchInC).rfind("BATCH_FILE_PROCESSED \r\n", 0), 0u) << r.out;
  EXPECT_EQ(c_->DiskValue("Information"), virtualInfo);
  // Letters: C: and D: kept, the new partition G: as planned.
  std::string err;
  std::unique_ptr<vtm::Machine> mach = vtm::Machine::Open(m_.Root(), &err);
  ASSERT_TRUE(mach) << err;
  ASSERT_TRUE(mach->Letter('C') && mach->Letter('D') && mach->Letter('G')) << vt::test::ReadFile(m_.Path("driveletters"));
  EXPECT_EQ(mach->Letter('D')->disk, 1);
  EXPECT_EQ(mach->Letter('D')->startSector, 63u);
  EXPECT_EQ(mach->Letter('G')->startSector, 5u * kCyl);
  // E: was free, so its absence shows that the planned letter G: was used and no second one was
  // given.
  EXPECT_FALSE(mach->Letter('E'));
  // Volumes clean, files whole.
  for (const auto& [img, count] : {std::pair{m_.Img(0), 1044162u}, std::pair{m_.Img(1), 5 * kCyl - 63}}) {
    // Cuts the volume out into its own file, because it starts at sector 63 of the image. With -n
    // fsck.fat only reads, and status 0 means it found no errors.
    const vt::test::RunResult f =
        vt::test::Run({"sh", "-c", "dd if='" + img + "' bs=512 skip=63 count=" + std::to_string(count) +
                                       " status=none of='" + img + ".vol' && fsck.fat -n '" + img + ".vol'"});
    EXPECT_EQ(f.status, 0) << f.out << f.err;
  }
  for (int i = 0; i < 3; ++i) {
    const std::string out = m_.Path("back" + std::to_string(i));
    ASSERT_EQ(vt::test::Run({"env", "MTOOLSRC=/dev/null", "mcopy", "-n", "-i", m_.Img(1) + "@@32256",
                             "::/FILE" + std::to_string(i) + ".TXT", out})
                  .status,
              0);
    // D: was only made active, so its files must come back unchanged although its disk was
    // repartitioned.
    EXPECT_EQ(vt::test::Sha256(out), sums_[i]);
  }
}

}  // namespace
