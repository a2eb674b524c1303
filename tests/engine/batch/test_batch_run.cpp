// Batches run on machine images as the boot-time program runs them: read,
// layout check, operations in order, processed mark.  Every table change is
// judged by `sfdisk --verify`, `sfdisk --json` and `parted`; the mark is read
// back with mtools and C: checked with fsck.fat; refusals are judged with
// `cmp` of the images before and after.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include "tests/support/retext.h"
#include <string>
#include <vector>

#include "engine/core/kernel/kserror.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/native/ksntdll.h"
#include "engine/core/kernel/progress.h"
#include "tests/engine/batch/batch_fixture.h"
#include "tests/support/sfdisk_json.h"
#include "tests/support/test_bridge.h"

namespace {

using namespace batchtest;
using vt::test::TestBridge;

// ---------------------------------------------------------------------------
// The tools' view.

using Tp = vt::test::SfdiskPart;
using vt::test::SfdiskJson;

// sfdisk finds no fault, lists exactly `want`, and parted shows each of them.
void ExpectTools(const std::string& img, const std::vector<Tp>& want) {
  RunResult v = vt::test::Run({"sfdisk", "--verify", img});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_NE(v.out.find("No errors detected"), std::string::npos) << v.out << v.err;
  EXPECT_EQ(SfdiskJson(img), want);
  RunResult p = vt::test::Run({"parted", "-s", img, "unit", "s", "print"});
  EXPECT_EQ(p.status, 0) << p.err;
  for (const Tp& t : want) {
    const std::string row("\\n *[0-9]+ +" + N(t.start) + "s +" + N(t.start + t.size - 1) + "s +" + N(t.size) + "s ");
    EXPECT_TRUE(vt::test::ReFound(p.out, row)) << "parted shows no partition " << t.start << "+" << t.size << "\n"
                                                << p.out;
  }
}

bool SameFile(const std::string& a, const std::string& b) { return vt::test::Run({"cmp", "-s", a, b}).status == 0; }

std::string Copy(const std::string& img, const std::string& name) {
  const std::string to = img + "." + name;
  EXPECT_EQ(vt::test::Run({"cp", "--sparse=always", img, to}).status, 0);
  return to;
}

void ExpectCleanC(BatchMachine& m) {
  RunResult r = vt::test::Run({"fsck.fat", "-n", m.Img(0) + ""});
  // fsck.fat takes no offset: check a copy of the partition.
  const std::string part = m.Img(0) + ".c";
  ASSERT_EQ(vt::test::Run({"dd", "if=" + m.Img(0), "of=" + part, "bs=512", "skip=63", "count=" + N(5 * kC - kS),
                 "conv=sparse", "status=none"})
                .status,
            0);
  r = vt::test::Run({"fsck.fat", "-n", part});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Disk 1: p1 FAT16 (63, 10 cylinders less a track), p2 not formatted (10
// cylinders), an extended partition of 40 cylinders with one logical drive,
// and free space from cylinder 60 to the end.
const std::string kLayout = "63," + N(10 * kC - kS) + ",6\n" + N(10 * kC) + "," + N(10 * kC) + ",6\n" + N(20 * kC) +
                            "," + N(40 * kC) + ",5\n" + N(20 * kC + kS) + "," + N(20 * kC - kS) + ",6\n";
// Small enough that copying and comparing the image stays quick.
constexpr uint32_t kDisk1Cyls = 80;
const Tp kP1{kS, 10 * kC - kS, 0x06, false};
const Tp kP2{10 * kC, 10 * kC, 0x06, false};
const Tp kExt{20 * kC, 40 * kC, 0x05, false};
const Tp kLog{20 * kC + kS, 20 * kC - kS, 0x06, false};

class BatchRun : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "parted", "mkfs.fat", "mcopy", "fsck.fat", "cmp"})
      if (!vt::test::HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
    ResetAll();
    m_ = std::make_unique<BatchMachine>(kLayout, kDisk1Cyls);
    RunResult r = vt::test::Run({"mkfs.fat", "-F", "16", "-n", "DATA", "-g", "255/63", "-h", "63", "--offset", "63",
                       m_->Img(1), N((10 * kC - kS) / 2)});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(m_->Start(), 0) << m_->Log();
  }
  void TearDown() override {
    m_.reset();
    ResetAll();
  }

  disk_info_tag* Disk1() const { return GetDi(1); }
  partition_info_tag* P1() const { return PartAt(Disk1(), kS); }
  partition_info_tag* P2() const { return PartAt(Disk1(), 10 * kC); }

  // Reads the batch file the boot-time program's way and runs it.
  int ReadAndRun(int* readRet = nullptr) {
    KSBatchMgrExec* ex = new KSBatchMgrExec();
    int rc = ex->ReadBatchList(BatchFilePath);
    if (readRet) *readRet = rc;
    if (rc == 0) rc = ex->ExecuteList();
    tagged_ = ex->ulTagged;
    delete ex;
    return rc;
  }

  std::unique_ptr<BatchMachine> m_;
  uint32_t tagged_ = 0;
};

TEST_F(BatchRun, Hide) {
  ASSERT_NE(P1(), nullptr);
  EXPECT_EQ(P1()->ucFsType, FS_FAT) << m_->Log();
  BatchWriter w = Preamble();
  w.Hide(PartOf(P1()));
  m_->PutBatch(w.Text());
  TestBridge bridge;
  ASSERT_EQ(ReadAndRun(), 0) << m_->Log();
  EXPECT_EQ(tagged_, 1u);
  ExpectTools(m_->Img(1), {{kS, 10 * kC - kS, 0x16, false}, kP2, kExt, kLog});
  EXPECT_EQ(m_->GetBatch(), Mark("") + w.Text());
  ExpectCleanC(*m_);
  // The report of the operation and the last progress.
  ASSERT_EQ(bridge.Count("Operation"), 1u);
  const current_op_tag& op = bridge.Last("Operation")->op;
  EXPECT_EQ(op.usOpNum, 1);
  EXPECT_EQ(op.usOpCount, 1);
  EXPECT_EQ(op.usOpType, KSB_HIDE);
  EXPECT_EQ(op.before.ulNumSects, 10 * kC - kS);
  EXPECT_EQ(op.before.usDiskPlusOne, 2);
  EXPECT_EQ(op.before.ulBytesPerSect, 512u);
  EXPECT_EQ(op.before.ulPartClass, 1u);
  EXPECT_STREQ(op.before.label.szLabel, P1()->szLabel);
  ASSERT_NE(bridge.Last("Progress"), nullptr);
  EXPECT_EQ(bridge.Last("Progress")->progress.bPercent, 100);
}


// A batch FORMAT to NTFS writes the engine's own NTFS volume: type 0x07,
// the label, a volume ntfs-3g takes as clean.
TEST_F(BatchRun, FormatNtfs) {
  for (const char* tool : {"ntfs-3g.probe", "ntfslabel", "ntfsfix"})
    if (!vt::test::HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  ASSERT_NE(P2(), nullptr);
  BatchWriter w = Preamble();
  w.Format(PartOf(P2()), FS_NTFS, BatchLabel{0, "NTVOL"}, '*');
  m_->PutBatch(w.Text());
  TestBridge bridge;
  ASSERT_EQ(ReadAndRun(), 0) << m_->Log();
  ExpectTools(m_->Img(1), {kP1, {10 * kC, 10 * kC, 0x07, false}, kExt, kLog});
  const std::string part = m_->Img(1) + ".ntfs";
  ASSERT_EQ(vt::test::Run({"dd", "if=" + m_->Img(1), "of=" + part, "bs=512", "skip=" + N(10 * kC),
                           "count=" + N(10 * kC), "conv=sparse", "status=none"})
                .status,
            0);
  EXPECT_EQ(vt::test::Run({"ntfs-3g.probe", "--readwrite", part}).status, 0);
  EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", part}).status, 0);
  EXPECT_EQ(vt::test::Run({"ntfslabel", part}).out, "NTVOL\n");
}

// A fresh machine on another layout of disk 1 (the fixture's own goes first).
void Remake(std::unique_ptr<BatchMachine>& m, const std::string& layout) {
  m.reset();
  ResetAll();
  m = std::make_unique<BatchMachine>(layout, kDisk1Cyls);
  ASSERT_EQ(m->Start(), 0) << m->Log();
}

TEST_F(BatchRun, HideOfAHiddenAndUnhideOfAVisiblePartitionWriteNothing) {
  const std::string before = Copy(m_->Img(1), "before");
  BatchWriter w = Preamble();
  w.Unhide(PartOf(P2()), 'K');
  m_->PutBatch(w.Text());
  ASSERT_EQ(ReadAndRun(), 0) << m_->Log();
  EXPECT_TRUE(SameFile(before, m_->Img(1)));
  EXPECT_EQ(m_->GetBatch(), Mark("") + w.Text());

  // Hidden before the engine starts: a HIDE changes nothing.
  m_->Stop();
  ASSERT_EQ(vt::test::Run({"sfdisk", "--part-type", m_->Img(1), "2", "16"}).status, 0);
  ASSERT_EQ(m_->Start(), 0) << m_->Log();
  const std::string hidden = Copy(m_->Img(1), "hidden");
  BatchWriter h = Preamble();
  h.Hide(PartOf(P2()));
  m_->PutBatch(h.Text());
  ASSERT_EQ(ReadAndRun(), 0) << m_->Log();
  EXPECT_TRUE(SameFile(hidden, m_->Img(1)));
}

TEST_F(BatchRun, UnhideGivesTheTypeBackAndTheLetter) {
  m_->Stop();
  ASSERT_EQ(vt::test::Run({"sfdisk", "--part-type", m_->Img(1), "1", "16"}).status, 0);
  ASSERT_EQ(m_->Start(), 0) << m_->Log();
  ASSERT_EQ(P1()->ucType, 0x16);
  BatchWriter w = Preamble();
  w.Unhide(PartOf(P1()), 'K');
  m_->PutBatch(w.Text());
  TestBridge bridge;
  ASSERT_EQ(ReadAndRun(), 0) << m_->Log();
  ExpectTools(m_->Img(1), {kP1, kP2, kExt, kLog});
  EXPECT_EQ(m_->GetBatch(), Mark("") + w.Text());
  // The report carries the new letter in place of the recorded one.
  ASSERT_NE(bridge.Last("Operation"), nullptr);
  EXPECT_EQ(bridge.Last("Operation")->op.usOpType, KSB_UNHIDE);
  EXPECT_EQ(bridge.Last("Operation")->op.before.cDriveLetter, 'K');
}

TEST_F(BatchRun, Delete) {
  BatchWriter w = Preamble();
  w.Delete(PartOf(P2())).Delete(PartOf(PartAt(Disk1(), 20 * kC + kS)));
  m_->PutBatch(w.Text());
  ASSERT_EQ(ReadAndRun(), 0) << m_->Log();
  ExpectTools(m_->Img(1), {kP1, kExt});
  EXPECT_EQ(m_->GetBatch(), Mark("") + w.Text());
  ExpectCleanC(*m_);
}

TEST_F(BatchRun, CreatePrimaryAndLogical) {
  partition_info_tag* freeEnd = nullptr;
  partition_info_tag* freeLog = nullptr;
  for (partition_info_tag* p : Records(Disk1())) {
    if (p->ucFsType != FS_FREE) continue;
    if (p->ulFlags & PI_LOGICAL)
      freeLog = p;
    else if (p->ulStart >= 60 * kC)
      freeEnd = p;
  }
  ASSERT_NE(freeEnd, nullptr);
  ASSERT_NE(freeLog, nullptr);
  BatchWriter w = Preamble();
  w.Create(PartOf(freeEnd), 60 * kC, 70 * kC, 1, 6, FS_UNFORMATTED, 'M', BatchLabel{0, "NEW, ONE"});
  w.Create(PartOf(freeLog), 40 * kC, 50 * kC, 4, 6, FS_UNFORMATTED, 'N', BatchLabel{0, ""});
  m_->PutBatch(w.Text());
  TestBridge bridge;
  ASSERT_EQ(ReadAndRun(), 0) << m_->Log();
  ExpectTools(m_->Img(1), {kP1, kP2, kExt, kLog, {40 * kC + kS, 10 * kC - kS, 0x06, false}, {60 * kC, 10 * kC, 0x06, false}});
  EXPECT_EQ(m_->GetBatch(), Mark("") + w.Text());
  // The report describes the new partition.
  ASSERT_EQ(bridge.Count("Operation"), 2u);
  const current_op_tag& op = bridge.Calls()[0].slot == "Operation" ? bridge.Calls()[0].op : bridge.Last("Operation")->op;
  (void)op;
  std::vector<current_op_tag> ops;
  for (const auto& c : bridge.Calls())
    if (c.slot == "Operation") ops.push_back(c.op);
  EXPECT_EQ(ops[0].usOpType, KSB_CREATE);
  EXPECT_EQ(ops[0].usOpNum, 1);
  EXPECT_EQ(ops[0].usOpCount, 2);
  EXPECT_EQ(ops[0].before.cDriveLetter, 'M');
  EXPECT_STREQ(ops[0].before.label.szLabel, "NEW, ONE");
  EXPECT_EQ(ops[0].before.bFsType, FS_UNFORMATTED);
  EXPECT_EQ(ops[0].before.ulNumSects, 10 * kC);
  EXPECT_EQ(ops[1].before.ulPartClass, 4u);
}

// A CREATE whose free space grew since the batch was written (a neighbour
// deleted earlier in the same batch) passes, as long as the new partition fits.
TEST_F(BatchRun, CreateInFreeSpaceThatGrewEarlierInTheBatch) {
  Remake(m_, "63," + N(10 * kC - kS) + ",6\n" + N(10 * kC) + "," + N(5 * kC) + ",6\n" + N(20 * kC) + "," +
                 N(10 * kC) + ",6\n");
  partition_info_tag* gap = nullptr;
  for (partition_info_tag* p : Records(Disk1()))
    if (p->ucFsType == FS_FREE && p->ulStart == 15 * kC) gap = p;
  ASSERT_NE(gap, nullptr) << m_->Log();
  BatchWriter w = Preamble();
  w.Delete(PartOf(PartAt(Disk1(), 10 * kC)));
  w.Create(PartOf(gap), 12 * kC, 20 * kC, 1, 6, FS_UNFORMATTED, 'M', BatchLabel{});
  m_->PutBatch(w.Text());
  ASSERT_EQ(ReadAndRun(), 0) << m_->Log();
  ExpectTools(m_->Img(1), {kP1, {12 * kC, 8 * kC, 0x06, false}, {20 * kC, 10 * kC, 0x06, false}});
}

TEST_F(BatchRun, SetActive) {
  BatchWriter w = Preamble();
  w.SetActive(PartOf(P2()));
  m_->PutBatch(w.Text());
  ASSERT_EQ(ReadAndRun(), 0) << m_->Log();
  // The other DOS primary is hidden with it; the extended partition stays.
  ExpectTools(m_->Img(1), {{kS, 10 * kC - kS, 0x16, false}, {10 * kC, 10 * kC, 0x06, true}, kExt, kLog});
  EXPECT_EQ(m_->GetBatch(), Mark("") + w.Text());
}

std::string LetterTarget(char letter) {
  char16_t chars[256] = {};
  UNICODE_STRING us;
  us.Length = 0;
  us.MaximumLength = sizeof chars;
  us.Buffer = chars;
  if (ntGetPhysicalDeviceNameFromDL(letter, &us) != STATUS_SUCCESS) return "";
  std::string s;
  for (int i = 0; i < us.Length / 2; ++i) s.push_back(static_cast<char>(chars[i]));
  return s;
}

TEST_F(BatchRun, ChangeDriveLetter) {
  const char old = P1()->cDriveLetter;
  ASSERT_TRUE(old >= 'D' && old <= 'Z') << old;
  const std::string device = LetterTarget(old);
  ASSERT_NE(device, "");
  ASSERT_EQ(LetterTarget('R'), "");
  const std::string before = Copy(m_->Img(1), "before");
  BatchWriter w = Preamble();
  w.ChangeLetter(PartOf(P1()), 'R');
  m_->PutBatch(w.Text());
  TestBridge bridge;
  ASSERT_EQ(ReadAndRun(), 0) << m_->Log();
  EXPECT_EQ(LetterTarget('R'), device);
  EXPECT_EQ(LetterTarget(old), "");
  EXPECT_EQ(P1()->cDriveLetter, 'R');
  // The tables are untouched.
  EXPECT_TRUE(SameFile(before, m_->Img(1)));
  ExpectTools(m_->Img(1), {kP1, kP2, kExt, kLog});
  EXPECT_EQ(m_->GetBatch(), Mark("") + w.Text());
  ASSERT_NE(bridge.Last("Operation"), nullptr);
  EXPECT_EQ(bridge.Last("Operation")->op.after.cDriveLetter, 'R');
  // The files of the volume are there under the new letter.
  HANDLE h = ksFileOpen("R:\\NEWFILE.TXT", "w");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ksFileWrite(h, "x", 1), 1u);
  EXPECT_EQ(ksFileClose(h), 0);
}

// ---------------------------------------------------------------------------
// The layout check.

TEST_F(BatchRun, ASnapshotThatNoLongerMatchesStopsBeforeAnythingIsWritten) {
  const std::string before = Copy(m_->Img(1), "before");
  struct Case {
    const char* name;
    std::function<void(BatchWriter&)> snapshot;
    const char* logLine;
  };
  auto all = [](BatchWriter& w) { Snapshot(w); };
  const std::vector<Case> cases = {
      {"size", [](BatchWriter& w) {
         disk_info_tag* d = nullptr;
         ksGetDiskInfo(&d);
         for (; d; d = d->pNext)
           for (partition_info_tag* p : Records(d))
             w.DiskConfig(d->usDiskNum, p->ulStart, p->ulSize + (p->ulStart == 10 * kC ? kC : 0), p->ucType,
                          p->ucFsType);
       }, "DEBUG: Num Sects don't match"},
      {"one more", [all](BatchWriter& w) { all(w); w.DiskConfig(1, 78 * kC, kC, 6, 16); },
       "DEBUG: some Disk Config struct remaining that is not FS_FREE"},
      {"one fewer", [](BatchWriter& w) {
         disk_info_tag* d = nullptr;
         ksGetDiskInfo(&d);
         for (; d; d = d->pNext)
           for (partition_info_tag* p : Records(d))
             if (p->ulStart != 20 * kC + kS) w.DiskConfig(d->usDiskNum, p->ulStart, p->ulSize, p->ucType, p->ucFsType);
       }, "DEBUG: Drives or partitions have been detected that were not present when batch file was created."},
      {"fs type", [](BatchWriter& w) {
         disk_info_tag* d = nullptr;
         ksGetDiskInfo(&d);
         for (; d; d = d->pNext)
           for (partition_info_tag* p : Records(d))
             w.DiskConfig(d->usDiskNum, p->ulStart, p->ulSize, p->ucType,
                          p->ulStart == kS && d->usDiskNum == 1 ? static_cast<unsigned>(FS_NTFS) : p->ucFsType);
       }, "DEBUG: FSTypes don't match"},
  };
  for (const Case& c : cases) {
    ResetBatchState();
    SetBatchFilePath("C:\\KS_VT40.KSB");
    BatchWriter w;
    w.Header(5, 17, 2001, 9, 30, 0).Blank();
    c.snapshot(w);
    w.Blank().Hide(PartOf(P1())).Delete(PartOf(P2()));
    m_->PutBatch(w.Text());
    int readRet = 0;
    EXPECT_EQ(ReadAndRun(&readRet), KSERR_BATCH_CONFIG_CHANGED) << c.name;
    EXPECT_EQ(readRet, KSERR_BATCH_CONFIG_CHANGED);
    EXPECT_TRUE(SameFile(before, m_->Img(1))) << c.name;
    EXPECT_EQ(m_->GetBatch(), Mark("Error 625 reading the batch file.") + w.Text()) << c.name;
    EXPECT_NE(m_->Log().find(c.logLine), std::string::npos) << c.name;
  }
  // Free-space records count on neither side: a snapshot without them matches.
  ResetBatchState();
  BatchWriter w;
  disk_info_tag* d = nullptr;
  ksGetDiskInfo(&d);
  for (; d; d = d->pNext)
    for (partition_info_tag* p : Records(d))
      if (p->ucFsType != FS_FREE) w.DiskConfig(d->usDiskNum, p->ulStart, p->ulSize, p->ucType, p->ucFsType);
  w.Hide(PartOf(P1()));
  m_->PutBatch(w.Text());
  EXPECT_EQ(ReadAndRun(), 0) << m_->Log();
}

TEST_F(BatchRun, DisksChangedSinceTheBatchWasWritten) {
  BatchWriter w = Preamble();
  w.Hide(PartOf(P1()));
  m_->Stop();
  // The partition deleted and made again one cylinder shorter.
  ASSERT_EQ(vt::test::Run({"sfdisk", "--delete", m_->Img(1), "2"}).status, 0);
  vt::test::Sfdisk(m_->Img(1), "label: dos\nunit: sectors\n63," + N(10 * kC - kS) + ",6\n" + N(10 * kC) + "," +
                                   N(9 * kC) + ",6\n" + N(20 * kC) + "," + N(40 * kC) + ",5\n" + N(20 * kC + kS) +
                                   "," + N(20 * kC - kS) + ",6\n");
  ASSERT_EQ(m_->Start(), 0) << m_->Log();
  const std::string before = Copy(m_->Img(1), "before");
  m_->PutBatch(w.Text());
  EXPECT_EQ(ReadAndRun(), KSERR_BATCH_CONFIG_CHANGED);
  EXPECT_TRUE(SameFile(before, m_->Img(1)));
  EXPECT_EQ(m_->GetBatch(), Mark("Error 625 reading the batch file.") + w.Text());
}

// ---------------------------------------------------------------------------
// Failures while running.

TEST_F(BatchRun, AnErrorInOperationTwoOfFiveStopsTheRunAndTheMarkedFileIsRefused) {
  BatchPart gone = PartOf(P2());
  gone.disk = 7;  // no such disk
  BatchWriter w = Preamble();
  w.Hide(PartOf(P1()))
      .Delete(gone)
      .SetActive(PartOf(P2()))
      .Delete(PartOf(P2()))
      .Hide(PartOf(PartAt(Disk1(), 20 * kC + kS)));
  m_->PutBatch(w.Text());
  TestBridge bridge;
  EXPECT_EQ(ReadAndRun(), KSERR_BATCH_PART_NOT_FOUND);
  EXPECT_EQ(tagged_, 1u);
  // Operation 1 stays done; 3 to 5 never ran.
  ExpectTools(m_->Img(1), {{kS, 10 * kC - kS, 0x16, false}, kP2, kExt, kLog});
  EXPECT_EQ(bridge.Count("Operation"), 2u);
  EXPECT_EQ(m_->GetBatch(), Mark("Error 631 executing operation 2 of 5") + w.Text());

  // The next start refuses the marked file and writes nothing.
  const std::string disk1 = Copy(m_->Img(1), "after");
  const std::string disk0 = Copy(m_->Img(0), "after");
  KSBatchMgrExec* again = new KSBatchMgrExec();
  EXPECT_EQ(again->ReadBatchList(BatchFilePath), KSERR_BATCH_PROCESSED);
  EXPECT_EQ(again->GetOperationCount(), 0);
  EXPECT_EQ(again->ulTagged, 0u);
  delete again;
  EXPECT_TRUE(SameFile(disk1, m_->Img(1)));
  EXPECT_TRUE(SameFile(disk0, m_->Img(0)));
}

TEST_F(BatchRun, OperationChecksGiveTheirCodesAndWriteNothing) {
  const std::string before = Copy(m_->Img(1), "before");
  struct Case {
    const char* name;
    std::function<KSBatchOperation*()> make;
    int code;
  };
  auto id = [this](partition_info_tag* pi) {
    BatchPart p = PartOf(pi);
    UNIQUE_PARTITION_ID u{};
    u.usDiskNum = static_cast<uint16_t>(p.disk);
    u.ulPartClass = p.cls;
    u.ulStartSect = p.start;
    u.ulEndSect = p.end;
    u.ucPartType = static_cast<uint8_t>(p.type);
    u.ucFsType = static_cast<uint8_t>(p.fs);
    u.cDriveLetter = p.letter;
    return u;
  };
  const std::vector<Case> cases = {
      {"disk beyond", [&] { auto u = id(P1()); u.usDiskNum = 9; return new KSBatchHide(u); }, KSERR_BATCH_PART_NOT_FOUND},
      {"letter of the extended", [&] { return new KSBatchChangeDriveLetter(id(PartAt(Disk1(), 20 * kC)), 'Q'); },
       KSERR_BATCH_WRONG_PART_TYPE},
      {"convert of the extended", [&] { return new KSBatchConvertTo(id(PartAt(Disk1(), 20 * kC)), FS_NTFS); },
       KSERR_BATCH_WRONG_PART_TYPE},
      {"class 3", [&] { auto u = id(P1()); u.ulPartClass = 3; return new KSBatchHide(u); }, KSERR_BATCH_WRONG_PART_TYPE},
      {"logical recorded as primary", [&] { auto u = id(PartAt(Disk1(), 20 * kC + kS)); u.ulPartClass = 1; return new KSBatchDelete(u); },
       KSERR_BATCH_PART_NOT_FOUND},
      {"nothing there", [&] { auto u = id(P1()); u.ulStartSect = 75 * kC; u.ulEndSect = 76 * kC; return new KSBatchDelete(u); },
       KSERR_BATCH_PART_NOT_FOUND},
      {"size changed", [&] { auto u = id(P1()); u.ulEndSect -= kC; return new KSBatchDelete(u); }, KSERR_BATCH_PART_CHANGED},
      {"type changed", [&] { auto u = id(P1()); u.ucPartType = 0x0B; return new KSBatchSetActive(u); }, KSERR_BATCH_PART_CHANGED},
      {"now FAT, recorded NTFS", [&] { auto u = id(P1()); u.ucFsType = FS_NTFS; return new KSBatchHide(u); }, KSERR_BATCH_PART_CHANGED},
      {"create in a partition", [&] {
         vollabel__tag l{};
         return new KSBatchCreate(id(P1()), kS, 2 * kC, 1, 6, FS_UNFORMATTED, 'Z', l);
       }, KSERR_BATCH_PART_NOT_FOUND},
      {"create in what was recorded as a partition", [&] {
         vollabel__tag l{};
         auto u = id(P1());
         u.ulStartSect = 60 * kC;
         u.ulEndSect = 70 * kC;
         u.ucFsType = FS_UNFORMATTED;
         return new KSBatchCreate(u, 60 * kC, 70 * kC, 1, 6, FS_UNFORMATTED, 'Z', l);
       }, KSERR_BATCH_PART_CHANGED},
      // The volume operations refuse before they touch anything.
      {"format of the extended", [&] {
         vollabel__tag l{};
         return new KSBatchFormat(id(PartAt(Disk1(), 20 * kC)), FS_FAT, l, 'D');
       }, KSERR_NOT_APPLICABLE},
      {"label of the extended", [&] { vollabel__tag l{}; return new KSBatchSetVolLabel(id(PartAt(Disk1(), 20 * kC)), l); },
       KSERR_BATCH_WRONG_PART_TYPE},
      {"retest of the extended", [&] { return new KSBatchBadSectorRetest(id(PartAt(Disk1(), 20 * kC))); },
       KSERR_BATCH_WRONG_PART_TYPE},
      {"adjust fat of the extended", [&] { return new KSBatchFATAdjust(id(PartAt(Disk1(), 20 * kC)), 20 * kC, 25 * kC, 4096, 2, 512); },
       KSERR_NOT_APPLICABLE},
      {"copy to a disk beyond", [&] { return new KSBatchCopy(id(P1()), 9, 60 * kC, 70 * kC, 'E'); }, KSERR_BATCH_COPY_DEST},
      {"copy into a partition", [&] { return new KSBatchCopy(id(P1()), 1, kS, 5 * kC, 'E'); }, KSERR_BATCH_COPY_DEST},
  };
  for (const Case& c : cases) {
    std::unique_ptr<KSBatchOperation> op(c.make());
    int reboot = 5;
    EXPECT_EQ(op->ExecuteOp(1, 1, &reboot), c.code) << c.name;
    EXPECT_EQ(reboot, 0) << c.name;
  }
  EXPECT_TRUE(SameFile(before, m_->Img(1)));
  // A partition recorded as not formatted that has been formatted since passes.
  auto u = id(P1());
  u.ucFsType = FS_UNFORMATTED;
  KSBatchHide hide(u);
  int reboot = 0;
  EXPECT_EQ(hide.ExecuteOp(1, 1, &reboot), 0) << m_->Log();
  EXPECT_EQ(reboot, 1);
  EXPECT_EQ(P1()->ucType, 0x16);
}

// A CONVERT that converts nothing never counts as done: at boot time the
// operating system's converter cannot be started.  (CONVERT to HPFS converts:
// the boot-time volume batch test runs it.)
TEST_F(BatchRun, ConvertAtBootTimeIsReportedAsNotPerformed) {
  const std::string before = Copy(m_->Img(1), "before");
  for (unsigned target : {static_cast<unsigned>(FS_NTFS), 13u}) {
    ResetBatchState();
    SetBatchFilePath("C:\\KS_VT40.KSB");
    BatchWriter w = Preamble();
    w.Convert(PartOf(P1()), target).Hide(PartOf(P2()));
    m_->PutBatch(w.Text());
    EXPECT_EQ(ReadAndRun(), KSERR_NOT_APPLICABLE) << target;
    EXPECT_EQ(m_->GetBatch(), Mark("Error 1 executing operation 1 of 2") + w.Text());
    EXPECT_TRUE(SameFile(before, m_->Img(1)));
    EXPECT_EQ(P1()->ucFsType, FS_FAT);
  }
  // A partition that is no FAT is not converted either.
  ResetBatchState();
  SetBatchFilePath("C:\\KS_VT40.KSB");
  BatchWriter w = Preamble();
  w.Convert(PartOf(P2()), FS_NTFS);
  m_->PutBatch(w.Text());
  EXPECT_EQ(ReadAndRun(), KSERR_NOT_APPLICABLE);

  // Where a converter can be started (the Windows program), it is started
  // with the partition's drive text and the operation is done.
  static std::string started;
  started.clear();
  ResetBatchState();
  SetBatchFilePath("C:\\KS_VT40.KSB");
  ksSetFatToNtfsConverter([](const char* drive) {
    started = drive;
    return 0;
  });
  BatchWriter ok = Preamble();
  ok.Convert(PartOf(P1()), FS_NTFS);
  m_->PutBatch(ok.Text());
  EXPECT_EQ(ReadAndRun(), 0) << m_->Log();
  EXPECT_EQ(started, std::string(1, P1()->cDriveLetter) + ":");
  EXPECT_EQ(m_->GetBatch(), Mark("") + ok.Text());
  // Without a drive letter: 992.
  P1()->cDriveLetter = '*';
  UNIQUE_PARTITION_ID u{};
  u.usDiskNum = 1;
  u.ulPartClass = 1;
  u.ulStartSect = kS;
  u.ulEndSect = 10 * kC;
  u.ucPartType = 6;
  u.ucFsType = FS_FAT;
  KSBatchConvertTo convert(u, FS_NTFS);
  int reboot = 0;
  EXPECT_EQ(convert.ExecuteOp(1, 1, &reboot), KSERR_CONVERT_NO_LETTER);
}


// ---------------------------------------------------------------------------
// Files that are no batch, and the processed mark.

TEST_F(BatchRun, TruncatedBinaryAndOverLongFilesGiveTheirCodeAndChangeNoDisk) {
  const std::string before = Copy(m_->Img(1), "before");
  BatchWriter good = Preamble();
  good.Hide(PartOf(P1())).Delete(PartOf(P2()));
  std::string binary;
  for (int i = 0; i < 3000; ++i) binary.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  struct Case {
    const char* name;
    std::string text;
    int code;
  };
  const std::string& t = good.Text();
  const std::vector<Case> cases = {
      // Cut inside the DELETE line's identity, then right after a CR.
      {"truncated in a line", t.substr(0, t.size() - 60), KSERR_BATCH_PARSE_DELETE},
      {"truncated after a CR", t.substr(0, t.size() - 1), KSERR_BATCH_UNKNOWN_OP},
      {"binary", binary, KSERR_BATCH_UNKNOWN_OP},
      {"NUL bytes", std::string("VantorelBatch\0\0\0\r\n", 19) + t, KSERR_BATCH_UNKNOWN_OP},
      {"over-long line", t + "HIDE " + BatchWriter::Identity(PartOf(P2())) + std::string(1100, ' ') + "\r\n",
       KSERR_BATCH_PARSE_HIDE},
  };
  for (const Case& c : cases) {
    ResetBatchState();
    SetBatchFilePath("C:\\KS_VT40.KSB");
    m_->PutBatch(c.text);
    int readRet = 0;
    EXPECT_EQ(ReadAndRun(&readRet), c.code) << c.name;
    EXPECT_EQ(readRet, c.code) << c.name;
    EXPECT_TRUE(SameFile(before, m_->Img(1))) << c.name;
    EXPECT_EQ(m_->GetBatch(), Mark("Error " + N(c.code) + " reading the batch file.") + c.text) << c.name;
  }
  ExpectCleanC(*m_);
}

TEST_F(BatchRun, TheMarkCutsLongMessagesAndKeepsTheOldFirstLine) {
  const std::string text = "VantorelBatch Version:4.0    FileCreated: 05/17/01 09:30:00\r\n\r\nHIDE x\r\n";
  const std::string m100(100, 'm');
  const std::string m79 = std::string(78, 'a') + "Z";
  const std::string m80 = std::string(79, 'b') + "Y";
  for (const auto& [message, expect] : std::vector<std::pair<std::string, std::string>>{
           {m100, m100.substr(0, 79)}, {m79, m79}, {m80, m80.substr(0, 79)}, {"", ""}}) {
    m_->PutBatch(text);
    KSBatchMgrExec ex;
    EXPECT_EQ(ex.TagBatchFileProcessed(message.c_str()), 0) << m_->Log();
    EXPECT_EQ(ex.ulTagged, 1u);
    EXPECT_EQ(m_->GetBatch(), Mark(expect) + text);
  }
  // No message at all: the keyword and a blank.
  m_->PutBatch(text);
  KSBatchMgrExec ex;
  EXPECT_EQ(ex.TagBatchFileProcessed(nullptr), 0);
  EXPECT_EQ(m_->GetBatch(), "BATCH_FILE_PROCESSED \r\n" + text);
  ExpectCleanC(*m_);
}

TEST_F(BatchRun, TheDefaultBatchFileIsInTheSystemDirectory) {
  char name[300];
  GetBatchFileName(name, sizeof name);
  EXPECT_STREQ(name, "C:\\WINNT\\system32\\KS_VT40.KSB");
  char dir[260];
  GetBatchFileDir(dir, sizeof dir);
  EXPECT_STREQ(dir, "C:\\WINNT\\system32\\");
  // Too small a buffer gives an empty name, never a cut one.
  char tiny[10] = "x";
  GetBatchFileName(tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "");

  BatchWriter w = Preamble();
  w.Hide(PartOf(P1()));
  const std::string host = m_->Dir() / "sys.ksb";
  vt::test::WriteFile(host, w.Text());
  ASSERT_EQ(MtoolsC("mcopy", m_->Img(0), {"-o", host, "::WINNT/system32/KS_VT40.KSB"}).status, 0);
  ASSERT_EQ(BatchFilePath, nullptr);
  KSBatchMgrExec* ex = new KSBatchMgrExec();
  ASSERT_EQ(ex->ReadBatchList(name), 0) << m_->Log();
  EXPECT_EQ(ex->ExecuteList(), 0) << m_->Log();
  delete ex;
  EXPECT_EQ(m_->GetBatch("WINNT/system32/KS_VT40.KSB"), Mark("") + w.Text());
}

// The mark goes into the file that was run: a batch file named on another
// drive is marked there, never in a namesake on the Windows partition.
TEST_F(BatchRun, ABatchOnAnotherDriveIsMarkedWhereItIs) {
  m_->PutBatch("namesake on C:\r\n");
  BatchWriter w = Preamble();
  w.Hide(PartOf(P1()));
  vt::test::WriteFile(m_->Folder() + "/KS_VT40.KSB", w.Text());
  SetBatchFilePath("X:\\KS_VT40.KSB");
  ASSERT_EQ(ReadAndRun(), 0) << m_->Log();
  EXPECT_EQ(vt::test::ReadFile(m_->Folder() + "/KS_VT40.KSB"), Mark("") + w.Text());
  EXPECT_EQ(m_->GetBatch(), "namesake on C:\r\n");
}

// A batch whose outcome cannot be recorded would run again at the next
// start: with a read-only batch file nothing runs at all.
TEST_F(BatchRun, AMarkThatCannotBeWrittenStopsTheRunBeforeItStarts) {
  // A read-only attribute is what NT's file layer refuses; the engine's own
  // FAT layer is kept out of this test.
  ScopedFileLayer ntOnly(FS_FAT, nullptr);
  const std::string before = Copy(m_->Img(1), "before");
  BatchWriter w = Preamble();
  w.Hide(PartOf(P1()));
  m_->PutBatch(w.Text());
  ASSERT_EQ(MtoolsC("mattrib", m_->Img(0), {"+r", "::KS_VT40.KSB"}).status, 0);
  TestBridge bridge;
  int readRet = -1;
  EXPECT_EQ(ReadAndRun(&readRet), KSERR_FILE_CANT_OPEN);
  EXPECT_EQ(readRet, 0);
  EXPECT_EQ(tagged_, 0u);
  EXPECT_EQ(bridge.Count("Operation"), 0u);
  EXPECT_TRUE(SameFile(before, m_->Img(1)));
  EXPECT_EQ(m_->GetBatch(), w.Text());
  // A failing read is marked "as far as it can be": the marking's own failure
  // reaches the person through the error manager.
  bridge.Clear();
  m_->PutBatch("FOO\r\n");
  ASSERT_EQ(MtoolsC("mattrib", m_->Img(0), {"+r", "::KS_VT40.KSB"}).status, 0);
  KSBatchMgrExec ex;
  EXPECT_EQ(ex.ReadBatchList(BatchFilePath), KSERR_BATCH_UNKNOWN_OP);
  EXPECT_EQ(bridge.Texts("AddError"), std::vector<std::string>{"AddError(#301)"});
}

// Sizes of C: as mtools reports them.
uint64_t FreeBytesOfC(BatchMachine& m) {
  RunResult r = MtoolsC("mdir", m.Img(0), {"::"});
  vt::test::ReGroups s;
  const std::string& out = r.out;
  EXPECT_TRUE((s = vt::test::ReSearch(out, R"(([0-9 ]+) bytes free)"))) << out;
  std::string digits;
  for (char c : std::string(s[1])) if (c >= '0' && c <= '9') digits.push_back(c);
  return std::stoull(digits);
}

// C: is full and the mark would make the file grow: the room is checked
// before anything runs, so that no operation runs without its outcome being
// recorded (a run that cannot be marked would run again at every start).
TEST_F(BatchRun, AMarkThatCannotGrowTheFileStopsTheRunBeforeItStarts) {
  // Through NT's file layer (the machine's FAT driver finds the volume full).
  ScopedFileLayer ntOnly(FS_FAT, nullptr);
  RunResult info = MtoolsC("minfo", m_->Img(0), {"::"});
  vt::test::ReGroups s;
  ASSERT_TRUE((s = vt::test::ReSearch(info.out, R"(cluster size: *(\d+) sectors)"))) << info.out;
  const uint64_t cluster = std::stoull(s[1]) * 512;
  // A batch of exactly one cluster.
  BatchWriter w = Preamble();
  w.Hide(PartOf(P1()));
  std::string text = w.Text();
  ASSERT_LT(text.size(), cluster);
  // Padded with empty lines; the header line takes one blank more when the
  // padding would be odd.
  if ((cluster - text.size()) % 2) text.insert(text.find("\r\n"), " ");
  while (text.size() < cluster) text += "\r\n";
  ASSERT_EQ(text.size(), cluster);
  m_->PutBatch(text);
  // Fill the rest of C:.
  const std::string filler = m_->Dir() / "filler";
  vt::test::MakeSparseImage(filler, FreeBytesOfC(*m_));
  ASSERT_EQ(MtoolsC("mcopy", m_->Img(0), {"-o", filler, "::FILLER"}).status, 0);
  ASSERT_EQ(FreeBytesOfC(*m_), 0u);

  TestBridge bridge;
  int readRet = -1;
  const int ret = ReadAndRun(&readRet);
  EXPECT_EQ(readRet, 0) << m_->Log();
  EXPECT_NE(ret, 0);
  EXPECT_EQ(tagged_, 0u);
  // Nothing ran, and the file is as it was: not grown by the check either.
  ExpectTools(m_->Img(1), {{kS, 10 * kC - kS, 0x06, false}, kP2, kExt, kLog});
  EXPECT_NE(m_->Log().find("cannot take the processed mark"), std::string::npos) << m_->Log();
  EXPECT_EQ(m_->GetBatch(), text);
  ExpectCleanC(*m_);
}

// ---------------------------------------------------------------------------
// The executor's progress scale.

struct RangeOp : KSBatchOperation {
  static std::vector<std::pair<uint32_t, uint32_t>> seen;
  RangeOp() : KSBatchOperation(UNIQUE_PARTITION_ID{}) {}
  uint16_t GetOperationType() override { return KSB_HIDE; }
  int ExecuteOp(uint16_t, uint16_t, int* reboot) override {
    *reboot = 1;
    seen.emplace_back(PROGRESS::start->GetRangeStart(), PROGRESS::start->GetRangeEnd());
    return 0;
  }
};
std::vector<std::pair<uint32_t, uint32_t>> RangeOp::seen;

TEST_F(BatchRun, ProgressSlicesOfTheOperations) {
  for (int count : {0, 3, 100, 150}) {
    RangeOp::seen.clear();
    m_->PutBatch("VantorelBatch\r\n");
    TestBridge bridge;
    KSBatchMgrExec ex;
    for (int i = 0; i < count; ++i) ex.AddBatchOperation(new RangeOp());
    EXPECT_EQ(ex.ExecuteList(), 0) << count;
    EXPECT_EQ(ex.pOpHead, nullptr);  // all released
    EXPECT_EQ(m_->GetBatch(), Mark("") + "VantorelBatch\r\n");
    ASSERT_EQ(RangeOp::seen.size(), static_cast<size_t>(count));
    ASSERT_NE(bridge.Last("Progress"), nullptr);
    EXPECT_EQ(bridge.Last("Progress")->progress.bPercent, 100);
    if (count == 3) {
      EXPECT_EQ(RangeOp::seen, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 33}, {33, 66}, {66, 99}}));
    }
    if (count >= 100) {
      EXPECT_EQ(RangeOp::seen[0], (std::pair<uint32_t, uint32_t>{0, 1}));
      EXPECT_EQ(RangeOp::seen[98], (std::pair<uint32_t, uint32_t>{98, 99}));
      EXPECT_EQ(RangeOp::seen[99], (std::pair<uint32_t, uint32_t>{99, 99}));
      EXPECT_EQ(RangeOp::seen.back(), (std::pair<uint32_t, uint32_t>{99, 99}));
    }
  }
}

}  // namespace
