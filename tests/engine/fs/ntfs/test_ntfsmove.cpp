// NTFS partitions moved by the move driver by their used clusters: up, down,
// overlapping or not, ntfsfix, fsstat and fls accept the volume at its new
// start, every file (a fragmented one among them) has its bytes, the boot
// sector's hidden sectors name the new start; a bad target sector under a
// used cluster refuses the move with nothing changed, one under a free
// cluster enters $Bad at its own cluster number; the source's bad clusters
// are not read.  The forbidden-region table's rules.
#include <gtest/gtest.h>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/move/ksmove.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfsfrs.h"
#include "engine/fs/ntfs/ntfsmove.h"
#include "engine/fs/ntfs/ntfsvol.h"
#include "tests/engine/fs/ntfs/ntfs_disk.h"
#include "tests/engine/fs/ntfs/ntfs_engine_util.h"

namespace ntfstest {
namespace {

constexpr uint32_t kSize = Cyl(2);
constexpr uint64_t kFiller = 9u << 20;

// The first used and the first free cluster at or after `from` of the volume
// at `start`, read through the engine.
struct Clusters {
  uint32_t used = 0, free = 0, spc = 0;
};
Clusters FindClusters(partition_info_tag* pi, uint32_t from) {
  Clusters c;
  NTFS_VOLUME vol(pi);
  EXPECT_EQ(vol.Init(0, 0, 0), 0);
  if (!vol.volBitmap) return c;
  c.used = vol.volBitmap->GetNextSet(from);
  c.free = vol.volBitmap->GetNextClear(from);
  c.spc = vol.sectsPerClust;
  vol.UnInit();
  return c;
}

class NtfsMove : public NtfsDisk {
 protected:
  // A 4096-byte-cluster volume at cylinder 1 and its clusters from the middle.
  Clusters Prepare() {
    Make(10, Cyl(1), kSize, 4096, kFiller);
    partition_info_tag* pi = Open(Cyl(1));
    const Clusters k = pi ? FindClusters(pi, kSize / 2 / 8) : Clusters{};
    m.Close();
    return k;
  }
};

uint32_t HiddenSectors(const std::string& img, uint32_t start) {
  return get_le32(vt::test::ReadSectors(img, start, 1).data(), 0x1C);
}

TEST_F(NtfsMove, TheRecordNamesTheVolumeClass) {
  const FS_DRIVER* d = ksFindFsDriver(FS_NTFS);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d->makeVolume, nullptr);
}

TEST_F(NtfsMove, UpDownOverlappingOrNotTheFilesArrive) {
  struct Case {
    uint32_t from, to, cs;
  } cases[] = {{1, 5, 4096}, {6, 1, 4096}, {1, 2, 512}, {4, 3, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + " at " + std::to_string(c.cs));
    Make(10, Cyl(c.from), kSize, c.cs, kFiller);
    // A free cluster of the volume carries a pattern: only used clusters move.
    partition_info_tag* pi = Open(Cyl(c.from));
    ASSERT_NE(pi, nullptr);
    const Clusters k = FindClusters(pi, kSize / 2 / (c.cs / 512));
    m.Close();
    const uint32_t freeSect = k.free * k.spc;
    vt::test::WriteSectors(img, Cyl(c.from) + freeSect, std::vector<uint8_t>(512, 0xE5));
    pi = Open(Cyl(c.from));
    ASSERT_NE(pi, nullptr);
    ASSERT_EQ(ksMove(pi, Cyl(c.to), 0), 0) << m.Log();
    m.Close();
    ExpectSame(Cyl(c.to), kSize);
    EXPECT_EQ(HiddenSectors(img, Cyl(c.to)), Cyl(c.to));
    EXPECT_EQ(Table(), "start=" + std::to_string(Cyl(c.to)) + ",size=" + std::to_string(kSize) + ",type=7");
    // The end backup follows the volume; the copy the generator left in the
    // middle is no part of $Boot, and none is written there.
    const auto boot = vt::test::ReadSectors(img, Cyl(c.to), 1);
    EXPECT_EQ(vt::test::ReadSectors(img, Cyl(c.to) + kSize - 1, 1), boot);
    EXPECT_NE(vt::test::ReadSectors(img, Cyl(c.to) + kSize / 2, 1), boot);
    if (c.from + 2 <= c.to || c.to + 2 <= c.from) {
      EXPECT_NE(vt::test::ReadSectors(img, Cyl(c.to) + freeSect, 1)[0], 0xE5);
    }
  }
}

TEST_F(NtfsMove, ABadTargetSectorUnderAUsedClusterRefusesTheMove) {
  const Clusters k = Prepare();
  const std::string sum = vt::test::Sha256(img);
  partition_info_tag* pi = Open(Cyl(1), "BadSectors=" + std::to_string(Cyl(5) + k.used * k.spc + 3) + "\n");
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(ksMove(pi, Cyl(5), MOVE_MODE_TEST_BAD_SECTS), KSERR_BAD_SECTS_IN_AREA) << m.Log();
  m.Close();
  EXPECT_EQ(vt::test::Sha256(img), sum);
}

TEST_F(NtfsMove, ABadSectorUnderAFreeClusterEntersBadAtItsCluster) {
  const Clusters k = Prepare();
  partition_info_tag* pi = Open(Cyl(1), "BadSectors=" + std::to_string(Cyl(5) + k.free * k.spc + 5) + "\n");
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ(ksMove(pi, Cyl(5), MOVE_MODE_TEST_BAD_SECTS), 0) << m.Log();
  m.Close();
  const std::string out = ExpectSame(Cyl(5), kSize);
  bool found = false;
  for (const ToolRun& r : NtfsInfoRuns(out, 8, "$DATA"))
    if (r.lcn >= 0) {
      EXPECT_EQ(r.vcn, static_cast<uint64_t>(r.lcn));
      EXPECT_EQ(r.lcn, k.free);
      EXPECT_EQ(r.len, 1u);
      found = true;
    }
  EXPECT_TRUE(found);
  // The bad cluster is taken: nothing may allocate it.
  const vt::test::RunResult c = vt::test::Run({"ntfscluster", "-c", std::to_string(k.free), out});
  EXPECT_NE(c.out.find("Inode 8"), std::string::npos) << c.out << c.err;
}

TEST_F(NtfsMove, TheSourcesBadClustersAreNotReadAndStayBehind) {
  Make(10, Cyl(1), kSize, 4096, kFiller);
  partition_info_tag* pi = OpenLocked(Cyl(1));
  ASSERT_NE(pi, nullptr);
  const Clusters k = FindClusters(pi, kSize / 2 / 8);
  EXPECT_EQ(MarkBad(pi, k.free * k.spc + 2), 1u);
  m.Close();
  const std::string before = Extract(Cyl(1), kSize, "before.img");
  EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", before}).status, 0);
  bool listed = false;
  for (const ToolRun& r : NtfsInfoRuns(before, 8, "$DATA")) listed |= r.lcn == k.free && r.vcn == k.free;
  EXPECT_TRUE(listed);
  // The source sector itself cannot be read: a move that tried would fail.
  pi = Open(Cyl(1), "BadSectors=" + std::to_string(Cyl(1) + k.free * k.spc + 2) + "\n");
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ(ksMove(pi, Cyl(5), 0), 0) << m.Log();
  m.Close();
  const std::string out = ExpectSame(Cyl(5), kSize);
  for (const ToolRun& r : NtfsInfoRuns(out, 8, "$DATA")) EXPECT_LT(r.lcn, 0) << r.lcn;
}

// The forbidden-region table (the volume must be mounted for it).
TEST_F(NtfsMove, ForbiddenRegionsMergeFindAndNarrow) {
  Make(10, Cyl(1), kSize, 4096, 0);
  partition_info_tag* pi = Open(Cyl(1));
  ASSERT_NE(pi, nullptr);
  NTFS_VOLUME vol(pi);
  ASSERT_EQ(vol.Init(0, 0, 0), 0);
  EXPECT_NE(vol.AddForbiddenRegion(100, 10), nullptr);
  EXPECT_NE(vol.AddForbiddenRegion(90, 10), nullptr);
  ASSERT_EQ(vol.forbiddenCount, 1u);
  EXPECT_EQ(vol.forbidden[0].start, 90u);
  EXPECT_EQ(vol.forbidden[0].count, 20u);
  EXPECT_NE(vol.AddForbiddenRegion(110, 5), nullptr);
  EXPECT_EQ(vol.forbidden[0].count, 25u);
  vol.ClearForbiddenRegions();
  ASSERT_NE(vol.AddForbiddenRegion(90, 20), nullptr);
  EXPECT_EQ(vol.IsForbiddenRegion(110, 120), nullptr);
  EXPECT_NE(vol.IsForbiddenRegion(109, 120), nullptr);
  EXPECT_EQ(vol.IsForbiddenRegion(NTFS_LCN_NEGATIVE, NTFS_LCN_NEGATIVE), nullptr);
  uint32_t s = 95, e = 200;
  vol.SkipForbiddenRegion(&s, &e, 2);
  EXPECT_EQ(s, 110u);
  EXPECT_EQ(e, 110u);
  s = 95, e = 200;
  vol.SkipForbiddenRegion(&s, &e, 1);
  EXPECT_EQ(s, 110u);
  EXPECT_EQ(e, 200u);
  s = 50, e = 100;
  vol.SkipForbiddenRegion(&s, &e, 2);
  EXPECT_EQ(s, 50u);
  EXPECT_EQ(e, 90u);
  // A full table takes nothing more and stays as it is.
  vol.ClearForbiddenRegions();
  for (uint32_t i = 0; i < 63; ++i) ASSERT_NE(vol.AddForbiddenRegion(1000 + 10 * i, 5), nullptr) << i;
  EXPECT_EQ(vol.AddForbiddenRegion(10, 2), nullptr);
  EXPECT_EQ(vol.forbiddenCount, 63u);
  EXPECT_EQ(vol.forbidden[0].start, 1000u);
  // Used clusters lie in the system files' places.
  vol.ClearForbiddenRegions();
  EXPECT_EQ(vol.ForbiddenNotEmpty(), 0);
  const uint32_t used = vol.volBitmap->GetNextSet(0);
  ASSERT_NE(vol.AddForbiddenRegion(used, 1), nullptr);
  EXPECT_EQ(vol.ForbiddenNotEmpty(), 1);
  EXPECT_EQ(vol.UnInit(), 0);
}

TEST_F(NtfsMove, BadSectorsBeyondBadsLengthAreRefused) {
  Make(10, Cyl(1), kSize, 4096, 0);
  partition_info_tag* pi = OpenLocked(Cyl(1));
  ASSERT_NE(pi, nullptr);
  NTFS_VOLUME vol(pi);
  ASSERT_EQ(vol.Init(), 0);
  BAD_SECT_LIST list;
  ASSERT_EQ(list.AddSectToList(80), 0);
  ASSERT_EQ(list.AddSectToList(81), 0);
  NTFS_FRS* f = nullptr;
  NTFS_ATTRIBUTE* bad = nullptr;
  ASSERT_EQ(ntfsOpenBad(&vol, &f, &bad), 0);
  ASSERT_EQ(bad->TruncateNonresident(0), 0);
  EXPECT_EQ(vol.AddBadClusters(bad, 0, 100, &list), 0);
  // Sectors 80 and 81 are cluster 10: one run at VCN 10.
  const auto runs = EngineRuns(bad);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_TRUE((runs[1] == ToolRun{10, 10, 1}));
  EXPECT_EQ(runs[2].vcn + runs[2].len, 100u);
  ASSERT_EQ(bad->TruncateNonresident(0), 0);
  BAD_SECT_LIST far;
  ASSERT_EQ(far.AddSectToList(8 * 200), 0);
  EXPECT_EQ(vol.AddBadClusters(bad, 0, 100, &far), KSERR_TOO_MANY_BAD_SECTORS);
  EXPECT_NE(m.Log().find("NTFS_VOLUME::AddBadClusters: size of $BAD in error"), std::string::npos);
  vol.CloseFrsAndAttribute(&f, &bad);
  vol.UnInit();
}

}  // namespace
}  // namespace ntfstest
