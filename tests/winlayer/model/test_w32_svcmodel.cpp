// The planning model's calls for the dialogs (cluster-size figures, free space
// before and after, the label block, the bad-table word, the preference
// setters) on volumes mkfs.fat made, and three faults: the lock test writes
// nothing, closing the engine leaves a disk without a signature as it is, and
// a discard forgets the second restart.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "engine/core/os/ntstage.h"
#include "engine/fs/fat/fatlimits.h"
#include "engine/fs/fat/fatvol.h"
#include "platform/machine/machine.h"
#include "platform/win32/win32api.h"
#include "tests/support/fixture.h"
#include "tests/winlayer/model/w32_plan.h"
#include "winlayer/model/vmodel.h"
#include "winlayer/engine/wprefs.h"

using namespace vt::plantest;

namespace {

class SvcModelTest : public PlanTest {
 protected:
  // Disk 1: a FAT16 D: of 5 cylinders with files of several sizes in two
  // directories, and a FAT32 E: behind a gap.
  void MakeTwoVolumes() {
    MakeMachine("512M");
    vt::test::Sfdisk(M().Img(1), "start=63, size=" + std::to_string(5 * kCyl - 63) + ", type=6\nstart=" +
                                     std::to_string(10 * kCyl) + ", size=" + std::to_string(20 * kCyl) + ", type=c\n");
    MkfsFat(63, 5 * kCyl - 63, "16", "DATA");
    MkfsFat(10 * kCyl, 20 * kCyl, "32", "BIG");
    sizes_ = {1, 511, 512, 513, 4095, 4096, 4097, 70000, 300001};
    Mtools({"mmd", "::/SUB"});
    for (size_t i = 0; i < sizes_.size(); ++i) {
      const std::string host = M().Path("f" + std::to_string(i));
      vt::test::WriteFile(host, std::string(sizes_[i], static_cast<char>('a' + i)));
      Mtools({"mcopy", host, (i % 2 ? "::/SUB/F" : "::/F") + std::to_string(i)});
    }
    Boot();
  }
  void Mtools(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"-i", M().Img(1) + "@@32256"});
    args.insert(args.begin(), {"env", "MTOOLSRC=/dev/null"});
    const vt::test::RunResult r = vt::test::Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  VPartition* At(uint32_t start) {
    for (VPartition* p = engine_->GetDrive(1)->first; p; p = p->next)
      if (!p->IsFree() && p->Start() == start) return p;
    return nullptr;
  }
  std::vector<uint64_t> sizes_;
};

// The figures per cluster size are the engine's FAT_LIMITS::GetClustInfo for
// the same volume; the wasted sectors are the files' slack that mdir's sizes
// give; the rows are the plan's tables (FAT32 widening the range given).
TEST_F(SvcModelTest, ClusterSizeLimitsAreTheEnginesFigures) {
  MakeTwoVolumes();
  ASSERT_EQ(StartModel(), 0) << M().Log();
  for (uint32_t start : {63u, 10 * kCyl}) {
    VPartition* p = At(start);
    ASSERT_NE(p, nullptr);
    // Mode 1: the tables with the waste walk of every file.
    std::unique_ptr<VLimits> base(p->fs->NewLimits(1, 0));
    auto* plan = dynamic_cast<VFatLimits*>(base.get());
    ASSERT_NE(plan, nullptr);
    FAT_VOLUME vol(p->pi);
    ASSERT_EQ(vol.Init(), 0);
    FAT_LIMITS lim;
    ASSERT_EQ(vol.GetGeometryLimits(&lim, 1), 0);
    for (uint32_t i = 0; i < 8; ++i) {
      const uint32_t bytes = 512u << i;
      uint32_t occ = 1, waste = 1, mn = 0, mx = 0, eOcc = 0, eWaste = 0, eMn = 0, eMx = 0;
      plan->GetClusterSizeLimits(bytes, &occ, &waste, &mn, &mx);
      lim.GetClustInfo(bytes, &eOcc, &eWaste, &eMn, &eMx);
      EXPECT_EQ(occ, eOcc) << start << " " << bytes;
      EXPECT_EQ(waste, eWaste) << start << " " << bytes;
      if (plan->ucPlannedKind != 3) {
        EXPECT_EQ(mn, plan->FatMin(i));
        EXPECT_EQ(mx, plan->FatMax(i));
      } else {
        EXPECT_EQ(mn, plan->Fat32Min(i));
        EXPECT_EQ(mx, plan->Fat32Max(i));
      }
      if (start == 63) {
        uint64_t slack = 0;
        for (uint64_t s : sizes_) slack += (s + bytes - 1) / bytes * bytes - s;
        EXPECT_EQ(waste, slack / 512) << bytes;
        EXPECT_GT(occ, waste);
      }
    }
    // FAT32 takes its row's range where it is wider than the one given.
    if (plan->ucPlannedKind == 3) {
      for (uint32_t i = 0; i < 8; ++i) {
        if (!plan->Fat32Min(i)) continue;
        uint32_t mn = plan->Fat32Min(i) + 1, mx = 1, o = 0, w = 0;
        plan->GetClusterSizeLimits(512u << i, &o, &w, &mn, &mx);
        EXPECT_EQ(mn, plan->Fat32Min(i));
        EXPECT_EQ(mx, plan->Fat32Max(i));
        mn = 1;
        mx = 0xFFFFFFFFu;
        plan->GetClusterSizeLimits(512u << i, &o, &w, &mn, &mx);
        EXPECT_EQ(mn, 1u);
        EXPECT_EQ(mx, 0xFFFFFFFFu);
      }
    }
    // A size that is no cluster size gives nothing and leaves the range.
    uint32_t o = 9, w = 9, mn = 5, mx = 6;
    plan->GetClusterSizeLimits(3000, &o, &w, &mn, &mx);
    EXPECT_EQ(o, 0u);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(mn, 5u);
    EXPECT_EQ(mx, 6u);
  }
}

TEST_F(SvcModelTest, FreeBeforeAndAfterLabelAndBadTableWord) {
  MakeTwoVolumes();
  ASSERT_EQ(StartModel(), 0) << M().Log();
  VPartition* e = At(10 * kCyl);
  ASSERT_NE(e, nullptr);
  std::unique_ptr<VLimits> plan(e->fs->NewLimits(0, 0));
  ASSERT_NE(plan, nullptr);
  const uint32_t end = plan->End();
  // Whole cylinders before the partition, keeping its end.
  for (uint32_t cyls : {1u, 3u, 0u, 4u}) {
    plan->SetFreeBefore(cyls * kCyl, 1);
    EXPECT_EQ(plan->GetFreeBefore(), cyls * kCyl) << cyls;
    EXPECT_EQ(plan->End(), end) << cyls;
  }
  // Free space after it, keeping the start while the size stays within the
  // plan's maximum.
  const uint32_t start = plan->ulStart;
  for (uint32_t cyls : {2u, 7u, 0u}) {
    plan->SetFreeAfter(cyls * kCyl, 1);
    EXPECT_EQ(plan->GetFreeAfter(), cyls * kCyl) << cyls;
    if (plan->ulSize < plan->ulMaxSize) { EXPECT_EQ(plan->ulStart, start) << cyls; }
  }
  // Out of range: clamped, never wrapped.
  plan->SetFreeAfter(0xFFFFFFFFu, 1);
  EXPECT_GE(plan->ulSize, plan->ulMinSize);
  EXPECT_LE(plan->End(), plan->ulRangeEnd);
  plan->SetFreeBefore(0xFFFFFFFFu, 0);
  EXPECT_LE(plan->ulStart, plan->ulHighestStart);
  EXPECT_GE(plan->ulSize, plan->ulMinSize);

  vollabel__tag label;
  std::memset(&label, 0x5A, sizeof label);
  At(63)->fs->CopyLabel(&label);
  EXPECT_EQ(std::memcmp(&label, &At(63)->fs->label, sizeof label), 0);
  EXPECT_EQ(label.ulSize, 4u);
  EXPECT_STREQ(label.szLabel, "DATA");
  At(63)->fs->CopyLabel(nullptr);
  EXPECT_EQ(At(63)->fs->GetBadTableSector(), 0u);
}

// A table the engine turns down becomes one bad-table slot whose word is
// the table check's finding.
TEST_F(SvcModelTest, BadTableWordIsTheChecksFinding) {
  MakeMachine("64M");
  // Two overlapping primaries, written by hand: sfdisk refuses them.
  std::vector<uint8_t> mbr = vt::test::ReadSectors(M().Img(1), 0, 1);
  auto entry = [&](int slot, uint32_t start, uint32_t size) {
    uint8_t* e = mbr.data() + 446 + 16 * slot;
    std::memset(e, 0, 16);
    e[4] = 0x06;
    for (int k = 0; k < 4; ++k) {
      e[8 + k] = static_cast<uint8_t>(start >> (8 * k));
      e[12 + k] = static_cast<uint8_t>(size >> (8 * k));
    }
    e[1] = 1;  // CHS of the start: head 1, sector 1
    e[2] = 1;
    e[5] = 254;
    e[6] = 63;
    e[7] = 0;
  };
  entry(0, 63, 2 * kCyl - 63);
  entry(1, kCyl, kCyl);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  vt::test::WriteSectors(M().Img(1), 0, mbr);
  Boot();
  const int rc = StartModel();
  if (rc != 0) GTEST_SKIP() << "the engine refuses this table outright: " << rc;
  VDrive* d = engine_->GetDrive(1);
  ASSERT_NE(d, nullptr);
  VPartition* bad = nullptr;
  for (VPartition* p = d->first; p; p = p->next)
    if (p->fs && p->fs->GetFSType() == FS_BAD_MBR) bad = p;
  ASSERT_NE(bad, nullptr) << M().Log();
  EXPECT_EQ(bad->fs->GetBadTableSector(), bad->pi->ulEpbrSect);
  EXPECT_NE(bad->fs->GetBadTableSector(), 0u);
}

// The setters change the object the engine owns: the model and the store see
// it, and the record written is the one read back.
TEST_F(SvcModelTest, PreferenceSettersReachTheEnginesObject) {
  MakeTwoVolumes();
  ASSERT_EQ(StartModel(), 0) << M().Log();
  PREFERENCES* p = engine_->GetPreferences();
  ASSERT_EQ(p, gPrefs);
  p->SetDriveReadOnly(1, 1);
  EXPECT_TRUE(engine_->GetDrive(1)->IsReadOnly());
  p->SetDriveReadOnly(40, 0);
  EXPECT_EQ(p->GetDriveReadOnly(40), 1);
  p->SetIgnoreOS2EAs(1);
  p->SetCheckForBadSects(33, 0);  // disk 1's bit
  p->SetAllow64KClusters(1);
  EXPECT_EQ(p->GetIgnoreOS2EAs(), 1);
  EXPECT_EQ(p->GetCheckForBadSects(1, 0), 0);
  EXPECT_EQ(p->GetCheckForBadSects(0, 0), 1);
  EXPECT_EQ(p->GetFat32Enabled(), 1);
  auto* fat = dynamic_cast<VFatFileSystem*>(At(63)->fs);
  ASSERT_NE(fat, nullptr);
  EXPECT_TRUE(fat->IsValidClusterSize(128));
  p->SetAllow64KClusters(0);
  EXPECT_FALSE(fat->IsValidClusterSize(128));
  // The record goes to KSDATA.002 beside the program, in C:\VANTOREL.
  CreateDirectoryA("C:\\VANTOREL", nullptr);
  ASSERT_EQ(enWritePreferences(p), 0) << M().Log();
  WIN_PREFERENCES back;
  ASSERT_EQ(enReadPreferences(&back), 0);
  EXPECT_EQ(back.options, p->options);
  EXPECT_EQ(back.badSectMask, p->badSectMask);
  EXPECT_EQ(back.GetDriveReadOnly(1), 1);
  p->SetDriveReadOnly(1, 0);
  EXPECT_FALSE(engine_->GetDrive(1)->IsReadOnly());
}

// The lock test of every legal-operations update and of every queued
// operation writes nothing, on a disk the preferences mark read-only and on a
// writable one; the lock still decides what is offered.
TEST_F(SvcModelTest, LockTestWritesNothing) {
  MakeTwoVolumes();
  const std::string before0 = vt::test::Sha256(M().Img(0)), before1 = vt::test::Sha256(M().Img(1));
  ASSERT_EQ(StartModel(), 0) << M().Log();
  const uint64_t writes = vtm::SectorWritesThisProcess();
  for (int readOnly : {1, 0}) {
    gPrefs->SetDriveReadOnly(1, readOnly);
    engine_->UpdateLegalOps();
    VPartition* d = At(63);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->fs->ulCaps & VCAP_CHECK, 0u) << readOnly;
    EXPECT_EQ((d->fs->ulCaps & VCAP_FORMAT) != 0, readOnly == 0);
  }
  // A queued label change tests the lock of D: too.
  ASSERT_EQ(At(63)->fs->SetVolumeLabel("NEW", 3, 0), 0);
  EXPECT_EQ(engine_->builder->GetOperationCount(), 1u);
  EXPECT_FALSE(engine_->builder->IsRebootNeeded());
  EXPECT_EQ(vtm::SectorWritesThisProcess(), writes);
  engine_->DiscardChanges();
  EXPECT_EQ(vt::test::Sha256(M().Img(1)), before1);
  (void)before0;
}

// A volume Windows holds fails the test (the queue needs a restart) without a
// write either.
TEST_F(SvcModelTest, FailedLockTestWritesNothingAndNeedsARestart) {
  MakeTwoVolumes();
  std::string ini = vt::test::ReadFile(M().Path("machine.ini"));
  const size_t at = ini.find("BusyDrives=C");
  ASSERT_NE(at, std::string::npos) << ini;
  ini.replace(at, 12, "BusyDrives=C,D");
  vt::test::WriteFile(M().Path("machine.ini"), ini);
  const std::string before1 = vt::test::Sha256(M().Img(1));
  ASSERT_EQ(StartModel(), 0) << M().Log();
  const uint64_t writes = vtm::SectorWritesThisProcess();
  VPartition* d = At(63);
  EXPECT_EQ(d->fs->ulCaps & VCAP_CHECK, 0u);
  ASSERT_EQ(d->fs->SetVolumeLabel("NEW", 3, 0), 0);
  EXPECT_TRUE(engine_->builder->IsRebootNeeded());
  EXPECT_EQ(vtm::SectorWritesThisProcess(), writes);
  engine_->DiscardChanges();
  EXPECT_FALSE(engine_->builder->IsRebootNeeded());
  EXPECT_EQ(vt::test::Sha256(M().Img(1)), before1);
}

// Closing the engine on a disk whose MBR carries no signature leaves sector 0
// as it was.
TEST_F(SvcModelTest, ClosingLeavesAZeroSignatureAlone) {
  MakeTwoVolumes();
  std::vector<uint8_t> mbr = vt::test::ReadSectors(M().Img(1), 0, 1);
  std::memset(mbr.data() + 440, 0, 4);
  vt::test::WriteSectors(M().Img(1), 0, mbr);
  const std::string img0 = vt::test::Sha256(M().Img(0));
  ASSERT_EQ(StartModel(), 0) << M().Log();
  engine_.reset();  // enStopEngine of the Windows build
  EXPECT_EQ(vt::test::ReadSectors(M().Img(1), 0, 1), mbr);
  EXPECT_NE(M().Log().find("has no signature; its MBR is left as it is"), std::string::npos) << M().Log();
  (void)img0;
}

// A queue that set the second-restart flag and is discarded leaves it clear.
TEST_F(SvcModelTest, DiscardClearsTheSecondRestartFlag) {
  MakeTwoVolumes();
  ASSERT_EQ(StartModel(), 0) << M().Log();
  // Shrinking the Windows partition (C: on disk 0) sets the flag.
  VPartition* c = nullptr;
  for (VPartition* p = engine_->GetDrive(0)->first; p; p = p->next)
    if (!p->IsFree() && p->fs && p->fs->cLetter == 'C') c = p;
  ASSERT_NE(c, nullptr);
  std::unique_ptr<VLimits> plan(c->fs->NewLimits(0, 0));
  ASSERT_NE(plan, nullptr);
  plan->SetSize(c->Size() - 2 * kCyl, 0);
  ASSERT_EQ(c->MoveResize(plan.get(), 1), 0);
  ASSERT_EQ(nt2ndRebootNeeded(), 1);
  engine_->DiscardChanges();
  EXPECT_EQ(nt2ndRebootNeeded(), 0);
  ASSERT_EQ(engine_->LoadDrives(0), 0);
  // The next batch has no Windows block.
  VPartition* d = At(63);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->fs->SetVolumeLabel("AFTER", 5, 0), 0);
  ASSERT_EQ(engine_->CommitChanges(), 0) << M().Log();
  EXPECT_EQ(nt2ndRebootNeeded(), 0);
}

}  // namespace
