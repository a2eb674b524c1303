// A FAT32 grow from 512- to 1024-byte clusters cut by a power loss at many
// points of its writes.  Each cut leaves either a volume fsck.fat -n passes
// with every file, or the partition typed 0x3C; the next start mends a cut
// in the moves (fsck.fat and every file again), and the change run again
// then finishes; a partition the start cannot mend is left byte for byte.
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/batch/ksbatchops.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/ksengine.h"
#include "engine/core/kernel/kserror.h"
#include "engine/fs/fat/fatlimits.h"
#include "engine/fs/fat/fatvol.h"
#include "platform/machine/machine.h"
#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/engine/fs/fat/fatgeo_testutil.h"
#include "tests/engine/fs/fat/fatvol_testutil.h"
#include "tests/support/fixture.h"

namespace {

using namespace fattest;
using namespace fatvoltest;
using namespace fatgeotest;
using vt::test::TempDir;

constexpr uint64_t kVolSects = 70000;  // FAT32 of 512-byte clusters
constexpr uint8_t kType = 0x0C;

struct Plan32 {
  uint32_t size = 0;
  void Into(FAT_LIMITS* l) const {
    l->clustBytes = 1024;
    l->fatType = FAT_TYPE_FAT32;
    l->plannedSize = size;
    l->rootCapacity = 0;
  }
};

class FatGeoCut : public ::testing::Test {
 protected:
  void SetUp() override {
    vol_ = tmp_ / "vol.img";
    MkfsFat(vol_, kVolSects, {"-F", "32", "-s", "1", "-n", "CUTVOL"});
    files_ = MixedFiles(512);
    files_["::SUB/DEEP/Another long name for a file.bin"] = Pattern(70000, 9);
    files_["::SUB/E2/F3/G4/H5.TXT"] = Pattern(3, 10);
    for (int i = 0; i < 12; ++i) files_["::FRAG/F" + std::to_string(i) + ".BIN"] = Pattern(1500 + 700 * i, 20 + i);
    FillVolume(vol_, tmp_.path(), files_);
    // Gaps between the files' clusters, so that the moves have work to do.
    for (int i = 0; i < 12; i += 2) Mtools("mdel", vol_, {"::FRAG/F" + std::to_string(i) + ".BIN"});
    for (int i = 0; i < 12; i += 2) files_.erase("::FRAG/F" + std::to_string(i) + ".BIN");
    plan_.size = static_cast<uint32_t>(9 * kCyl - kTrack);
  }

  // A fresh machine over the volume; the change cut after `budget` sector
  // writes (0: whole).  The sector writes it made.
  uint64_t Run(uint64_t budget, int* rc) {
    // A disk with room for the grow: the partition of 5 cylinders first.
    m_ = std::make_unique<FatMachine>(plan_.size, kType);
    vt::test::Sfdisk(m_->Image(), "label: dos\nunit: sectors\n" + std::to_string(kTrack) + "," +
                                      std::to_string(5 * kCyl - kTrack) + ",c\n");
    m_->PutVolume(vol_);
    FailWritesAfter(budget ? base_ + budget : 0);
    m_->Open();
    FailWritesAfter(0);
    const uint64_t at = vtm::SectorWritesThisProcess();
    {
      FAT_VOLUME v(m_->Part());
      EXPECT_EQ(v.Init(), 0);
      FAT_LIMITS lim;
      plan_.Into(&lim);
      *rc = v.ChangeGeometry(&lim, 0);
    }
    const uint64_t made = vtm::SectorWritesThisProcess() - at;
    if (budget == 0) base_ = at;
    m_->Close();
    return made;
  }

  // fsck.fat -n and every file on the partition as the table now has it.
  void ExpectSound(const std::string& what) {
    SCOPED_TRACE(what);
    const SfdiskPart p = ProbeSfdisk(m_->Image());
    const std::string out = m_->Extract(p.size, "judge.img");
    const FsckReport r = Fsck(out);
    EXPECT_EQ(r.status, 0) << r.text;
    ExpectExtracted(out, tmp_.path(), files_);
  }

  // The batch line's record of the partition before the change.
  static UNIQUE_PARTITION_ID LineId() {
    UNIQUE_PARTITION_ID u{};
    u.usDiskNum = 0;
    u.ulPartClass = KSBATCH_CLASS_PRIMARY;
    u.ulStartSect = static_cast<uint32_t>(kTrack);
    u.ulEndSect = static_cast<uint32_t>(5 * kCyl);
    u.ucPartType = kType;
    u.ucFsType = FS_FAT32;
    u.cDriveLetter = '*';
    return u;
  }

  TempDir tmp_;
  std::string vol_;
  Files files_;
  Plan32 plan_;
  std::unique_ptr<FatMachine> m_;
  uint64_t base_ = 0;
};

TEST_F(FatGeoCut, Fat32GrowToLargerClustersCutAtEveryStage) {
  int rc = -1;
  const uint64_t whole = Run(0, &rc);
  ASSERT_EQ(rc, 0) << m_->Log();
  ASSERT_GT(whole, 1000u);
  ExpectSound("the whole run");
  EXPECT_EQ(Fsck(m_->Extract(ProbeSfdisk(m_->Image()).size, "w.img")).bytesPerClust, 1024u);

  constexpr uint64_t kCuts = 36;
  int marked = 0, mended = 0, named = 0, left = 0;
  for (uint64_t k = 1; k <= kCuts; ++k) {
    const uint64_t n = whole * k / (kCuts + 1);
    SCOPED_TRACE("cut after " + std::to_string(n) + " of " + std::to_string(whole) + " sector writes");
    Run(n, &rc);
    EXPECT_NE(rc, 0);
    const bool cutMarked = MbrType(m_->Image()) == 0x3C;
    if (!cutMarked) ExpectSound("as the cut left it");
    marked += cutMarked;

    // The next start.
    const std::string sumBefore = vt::test::Sha256(m_->Image());
    m_->Open();
    ASSERT_EQ(enInitializeEngine(), 0) << m_->Log();
    partition_info_tag* pi = m_->Part();
    const bool stillMarked = pi->ucType == 0x3C;
    if (stillMarked) {
      // Cut in its restructuring: the batch line refuses (naming the
      // interrupted change while the old FAT still carries its mark) and
      // nothing is written.
      KSBatchFATAdjust op(LineId(), static_cast<uint32_t>(kTrack), static_cast<uint32_t>(kTrack) + plan_.size, 1024,
                          FAT_TYPE_FAT32, 0);
      int reboot = 0;
      const int r = op.ExecuteOp(1, 1, &reboot);
      EXPECT_TRUE(r == KSERR_CHANGE_INTERRUPTED || r == KSERR_BATCH_PART_CHANGED) << r;
      named += r == KSERR_CHANGE_INTERRUPTED;
      m_->Close();
      EXPECT_EQ(vt::test::Sha256(m_->Image()), sumBefore);
      ++left;
      continue;
    }
    if (cutMarked) {
      ++mended;
      EXPECT_EQ(pi->ucType, kType);
    }
    // The change again, as the batch line runs it at that start.
    uint32_t spc = 0;
    {
      FAT_VOLUME v(pi);
      ASSERT_EQ(v.Init(), 0);
      spc = v.fatVars->sectsPerClust;
      if (spc == 1) {
        FAT_LIMITS lim;
        plan_.Into(&lim);
        EXPECT_EQ(v.ChangeGeometry(&lim, 0), 0) << m_->Log();
      }
    }
    m_->Close();
    if (cutMarked) ExpectSound("after the start mended it and the change ran again");
    else if (spc == 1) ExpectSound("after the change ran again");
    const SfdiskPart p = ProbeSfdisk(m_->Image());
    // The finished change types the partition by its new geometry.
    EXPECT_TRUE(p.type == "b" || p.type == "c") << p.type;
    EXPECT_EQ(Fsck(m_->Extract(p.size, "f.img")).bytesPerClust, 1024u);
  }
  // Most cuts fall in the moves, which the start mends.
  EXPECT_GT(mended, 10);
  EXPECT_GT(marked, mended / 2);
  std::cout << "cuts " << kCuts << ": typed 0x3C " << marked << ", mended at the next start " << mended
            << ", left as they were " << left << " (named by the batch line " << named << ")\n";
  EXPECT_GE(named, left / 2);
}

}  // namespace

namespace {

// The batch line at the next boot meets the partition a cut in the moves
// left typed 0x3C: it mends it and runs the change to its end.
TEST_F(FatGeoCut, TheBatchLineMendsACutInTheMovesAndFinishes) {
  int rc = -1;
  const uint64_t whole = Run(0, &rc);
  ASSERT_EQ(rc, 0);
  Run(whole / 4, &rc);
  EXPECT_NE(rc, 0);
  ASSERT_EQ(MbrType(m_->Image()), 0x3C);
  m_->Open();
  const UNIQUE_PARTITION_ID u = LineId();
  KSBatchFATAdjust op(u, u.ulStartSect, u.ulStartSect + plan_.size, 1024, FAT_TYPE_FAT32, 0);
  int reboot = 0;
  EXPECT_EQ(op.ExecuteOp(1, 1, &reboot), 0) << m_->Log();
  m_->Close();
  ExpectSound("after the batch line");
  const SfdiskPart p = ProbeSfdisk(m_->Image());
  EXPECT_TRUE(p.type == "b" || p.type == "c") << p.type;
  EXPECT_EQ(p.size, plan_.size);
  EXPECT_EQ(Fsck(m_->Extract(p.size, "b.img")).bytesPerClust, 1024u);
}

// A line recorded for another type than the mark names is refused and
// nothing is written.
TEST_F(FatGeoCut, AMarkNamingAnotherTypeIsLeftAlone) {
  int rc = -1;
  const uint64_t whole = Run(0, &rc);
  ASSERT_EQ(rc, 0);
  Run(whole / 4, &rc);
  ASSERT_EQ(MbrType(m_->Image()), 0x3C);
  const std::string sum = vt::test::Sha256(m_->Image());
  m_->Open();
  EXPECT_EQ(ksFsResumeInterrupted(m_->Part(), 0x0B), KSERR_CHANGE_INTERRUPTED);
  m_->Close();
  EXPECT_EQ(vt::test::Sha256(m_->Image()), sum);
}

}  // namespace
