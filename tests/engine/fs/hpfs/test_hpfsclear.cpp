// The HPFS structure mover on its own: a forbidden zone at the top of a
// populated volume is emptied, every file keeps its bytes and the decoder and
// the engine's check pass; runs that fit nowhere whole are split, full
// allocation blocks grow a level (the two new ALSECs of a split written
// before the node that names them), an EA run that cannot move whole gets an
// ALSEC, dirblks outside the band are gathered into it, and the old place of
// a moved fnode no longer carries the fnode signature.
#include <random>

#include <gtest/gtest.h>

#include "engine/core/kernel/kserrtab.h"
#include "engine/fs/hpfs/hpfscheck.h"
#include "engine/fs/hpfs/hpfsdisk.h"
#include "engine/fs/hpfs/hpfsmove.h"
#include "engine/fs/hpfs/hpfsvol.h"
#include "tests/engine/fs/hpfs/hpfs_machine.h"
#include "tests/engine/fs/hpfs/hpfs_testutil.h"

namespace hpfstest {
namespace {

constexpr uint32_t kStart = 63;
constexpr uint32_t kSize = 30000;
constexpr uint32_t kZone = 24000;  // from here to the end nothing may stay

PopFile File(const std::string& path, std::string data, uint32_t runs) {
  PopFile f;
  f.path = path;
  f.data = std::move(data);
  f.runs = runs;
  return f;
}

class HpfsClear : public HpfsMachine {
 protected:
  // Files from the zone's start up; bad sectors every `gap` sectors below
  // it (0: none) leave only free runs of gap - 1 sectors there.
  void Volume(const std::vector<PopFile>& files, uint32_t gap, bool outside = false) {
    PopOptions opt;
    opt.maxPerDirblk = 4;
    opt.dirblksOutsideBand = outside;
    opt.filesFrom = kZone;
    // The system structures in a window of their own, holes around it.
    opt.systemFrom = kZone - 2000;
    if (gap)
      for (uint32_t s = 40; s < kZone; s += gap)
        if (s < kZone - 2000 || s >= kZone - 1400) opt.bad.push_back(s);
    Make(2, kStart, kSize, opt, files);
  }
  // Clears [kZone, end) and judges the volume.
  Decoded Clear() {
    partition_info_tag* pi = Open(kStart);
    EXPECT_NE(pi, nullptr);
    if (!pi) return {};
    HpfsResetExtents();
    ClearForbiddenZones();
    EXPECT_EQ(AddToForbiddenZones(kZone, kSize - kZone), 0);
    gulNewSectsOnVol = kZone;
    EXPECT_EQ(HpfsClearRegion(pi), 0) << m.Log();
    gulNewSectsOnVol = 0;
    ClearForbiddenZones();
    // Nothing in the zone is in use any more.
    EXPECT_EQ(ksInitHpfsParms(pi), 0);
    uint32_t used = 0;
    std::string where;
    for (uint32_t s = kZone; s < kSize; ++s)
      if (!HpfsIsFree(s) && used++ < 8) where += " " + std::to_string(s);
    EXPECT_EQ(used, 0u) << "in use:" << where;
    EXPECT_EQ(ksHpfsCheckDisk(pi, nullptr), 0) << m.Log();
    m.Close();
    return ExpectSame(kStart, kSize);
  }
};

TEST_F(HpfsClear, RichVolumeLeavesTheZone) {
  Volume(RichFiles(), 0, true);
  Clear();
}

TEST_F(HpfsClear, ARunThatFitsStaysOneLeafAndTheOldFnodeLosesItsSignature) {
  Volume({File("\\ONE.BIN", Bytes(100 * 512, 1), 1)}, 0);
  const uint32_t oldFnode = layout.fnodes["\\ONE.BIN"];
  ASSERT_GE(oldFnode, kZone);
  const Decoded d = Clear();
  EXPECT_EQ(d.files.at("\\ONE.BIN").runs, 1u);
  EXPECT_LT(d.files.at("\\ONE.BIN").fnode, kZone);
  EXPECT_NE(Peek32(img, kStart, oldFnode, 0), FNODE_SIG);
}

TEST_F(HpfsClear, RunsThatFitNowhereWholeAreSplit) {
  struct Case {
    const char* what;
    uint32_t runs, runSects, wantRunsAtLeast, wantAlsecs;
  } cases[] = {
      // one run of 300 through holes of 49: leaves follow in the fnode
      {"fnode with room", 1, 300, 3, 0},
      // eight leaves of 100: the fnode becomes a node over one ALSEC
      {"full fnode", 8, 100, 9, 1},
      // forty leaves of 100: the full ALSEC splits into two of twenty
      {"full ALSEC", 40, 100, 41, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Volume({File("\\F.BIN", Bytes(size_t{c.runs} * c.runSects * 512, c.runs), c.runs)}, 50);
    const Decoded d = Clear();
    const DecodedFile& f = d.files.at("\\F.BIN");
    EXPECT_GE(f.runs, c.wantRunsAtLeast);
    EXPECT_GE(f.alsecs, c.wantAlsecs);
    if (c.wantAlsecs == 0) {
      EXPECT_EQ(f.alsecs, 0u);
    }
  }
}

TEST_F(HpfsClear, AnEaRunThatCannotMoveWholeGetsAnAlsec) {
  PopFile f{"\\EA.BIN", false, Bytes(10, 3), 1, EaForm::kRun,
            {{".LONGNAME", Bytes(60000, 4), 0}, {"MORE", Bytes(60000, 5), 0}}};
  Volume({f}, 100);
  const Decoded d = Clear();
  const DecodedFile& df = d.files.at("\\EA.BIN");
  ASSERT_EQ(df.eas.size(), 2u);
  EXPECT_EQ(df.eas[0].value, Bytes(60000, 4));
  // lsnEa names an ALSEC now.
  EXPECT_EQ(vt::test::ReadSectors(img, kStart + df.fnode, 1)[54], 2);
}

// An EA list in more than the 150 ranges the mover gathers it in is
// refused (1031), as the check refuses it.
TEST_F(HpfsClear, AnEaListOfMoreThan150RunsIsRefused) {
  PopFile f{"\\EA.BIN", false, Bytes(10, 3), 1, EaForm::kAlsec,
            {{"ONE", Bytes(40000, 4), 0}, {"TWO", Bytes(40000, 5), 0}}};
  f.eaRuns = 151;
  Volume({f}, 0);
  partition_info_tag* pi = Open(kStart);
  ASSERT_NE(pi, nullptr);
  HpfsResetExtents();
  ClearForbiddenZones();
  EXPECT_EQ(AddToForbiddenZones(kZone, kSize - kZone), 0);
  gulNewSectsOnVol = kZone;
  EXPECT_EQ(HpfsClearRegion(pi), KSERR_HPFS_MOVE_STRUCTURES) << m.Log();
  gulNewSectsOnVol = 0;
  ClearForbiddenZones();
  m.Close();
  // What moved before the refusal moved whole.
  ExpectSame(kStart, kSize);
}

// The zone table holds 39 zones and the entry that ends it: a 40th is
// refused (1033) rather than written past the table, while a zone that
// adjoins one only extends it.
TEST(HpfsZones, ZonesPast39AreRefusedAndAdjoiningOnesMerge) {
  ClearForbiddenZones();
  for (uint32_t i = 0; i < 39; ++i) ASSERT_EQ(AddToForbiddenZones(100000 + 100 * i, 10), 0) << i;
  EXPECT_EQ(AddToForbiddenZones(100000 + 100 * 39, 10), KSERR_HPFS_SHRINK);
  EXPECT_EQ(AddToForbiddenZones(100010, 5), 0);  // right after the first
  EXPECT_EQ(AddToForbiddenZones(100095, 5), 0);  // right before the second
  EXPECT_TRUE(InForbiddenZone(100014, 1));
  EXPECT_TRUE(InForbiddenZone(100095, 1));
  EXPECT_FALSE(InForbiddenZone(100015, 80));
  ClearForbiddenZones();
  EXPECT_FALSE(InForbiddenZone(100000, 1));
}

TEST_F(HpfsClear, DirblksOutsideTheBandAreGathered) {
  std::vector<PopFile> files;
  for (int i = 0; i < 30; ++i) files.push_back(File("\\D\\F" + std::to_string(i), Bytes(20, i), 1));
  Volume(files, 0, true);
  const Decoded was = DecodeHpfs(img, uint64_t{kStart} * 512, kSize);
  ASSERT_GT(was.dirblksOutsideBand, 0u);
  const Decoded d = Clear();
  EXPECT_EQ(d.dirblksOutsideBand, 0u);
}

TEST_F(HpfsClear, RandomHolesUnderARichVolume) {
  // Fixed seed, a bounded number of cases: free space below the zone in
  // holes of random size, every kind of file above it.
  std::mt19937 rng(4321);
  for (int n = 0; n < 6; ++n) {
    const uint32_t gap = 50 + rng() % 120;  // one bad-sector block: the list is the shrink's to move
    SCOPED_TRACE("holes of " + std::to_string(gap - 1));
    Volume(RichFiles(), gap, rng() % 2);
    Clear();
  }
}

}  // namespace
}  // namespace hpfstest
