// NTFS volumes resized in place through the driver record, ksResize and
// enResize: grown and shrunk (runs, the mirror and the bitmap moving out of
// the cut clusters), judged by ntfsresize --info, ntfsfix, fsstat, fls, the
// partition table and every file's bytes; a shrink below the used size is
// refused with nothing changed; a shrink that cannot empty the cut clusters
// leaves a sound volume of the old size; writes failing part way never
// report success and leave the files that did not move as they were.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "engine/core/batch/ksbatchops.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/partlimits.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/move/ksmove.h"
#include "engine/core/ops/enops.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfsmove.h"
#include "engine/fs/ntfs/ntfsvol.h"
#include "tests/engine/fs/ntfs/ntfs_disk.h"
#include "tests/engine/fs/ntfs/ntfs_engine_util.h"

namespace ntfstest {
namespace {

using vt::test::RunResult;

class NtfsResize : public NtfsDisk {
 protected:
  // What ntfsresize --info finds: 0 and the volume's size in bytes (its
  // clusters and the boot sector).  A volume with bad clusters is read as such.
  static uint64_t ToolSize(const std::string& vol, bool bad = false) {
    std::vector<std::string> argv{"ntfsresize", "--info", "--force", "--no-progress-bar", vol};
    if (bad) argv.insert(argv.begin() + 1, "--bad-sectors");
    const RunResult r = vt::test::Run(argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const size_t at = r.out.find("Current volume size:");
    if (at == std::string::npos) {
      ADD_FAILURE() << r.out;
      return 0;
    }
    return std::stoull(r.out.substr(at + 20));
  }
  // The data size of $Bitmap as ntfsinfo reads it.
  static uint64_t BitmapBytes(const std::string& vol) {
    const RunResult r = vt::test::Run({"ntfsinfo", "-v", "-i", "6", vol});
    const size_t data = r.out.find("Dumping attribute $DATA");
    const size_t at = data == std::string::npos ? data : r.out.find("Data size:", data);
    if (at == std::string::npos) {
      ADD_FAILURE() << r.out;
      return 0;
    }
    return std::stoull(r.out.substr(at + 10));
  }
  uint64_t TotalSects(uint32_t start) { return get_le64(vt::test::ReadSectors(img, start, 1).data(), 0x28); }
  // Checks every judge of a volume of `size` sectors at `start`.
  void ExpectVolume(uint32_t start, uint32_t size, uint32_t cs) {
    EXPECT_EQ(Table(), "start=" + std::to_string(start) + ",size=" + std::to_string(size) + ",type=7");
    const std::string out = ExpectSame(start, size);
    EXPECT_EQ(TotalSects(start), size - 1u);
    const uint64_t clusters = (size - 1u) / (cs / 512);
    EXPECT_EQ(ToolSize(out), clusters * cs + 512);
    EXPECT_EQ(BitmapBytes(out), (clusters + 63) / 64 * 8);
    // The backup in the last sector, which no cluster covers.
    EXPECT_EQ(vt::test::ReadSectors(img, start + size - 1, 1), vt::test::ReadSectors(img, start, 1));
  }
};

TEST_F(NtfsResize, TheRecordResizesWithItsLimits) {
  const FS_DRIVER* d = ksFindFsDriver(FS_NTFS);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d->resize, nullptr);
  EXPECT_NE(d->resizeLimits, nullptr);
  EXPECT_EQ(d->checkShare, 10);
}

TEST_F(NtfsResize, ASizeOfTheSameClusterCountChangesNothing) {
  Make(10, Cyl(1), Cyl(2), 4096, 9u << 20);
  const std::string sum = vt::test::Sha256(img);
  partition_info_tag* pi = OpenLocked(Cyl(1));
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(ntfsResize(pi, Cyl(2) + 1, 0), 0) << m.Log();
  m.Close();
  EXPECT_EQ(vt::test::Sha256(img), sum);
}

struct SizeCase {
  const char* name;
  uint32_t cs, from, to;
  uint64_t filler;
};

class NtfsResizeSizes : public NtfsResize, public ::testing::WithParamInterface<SizeCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, NtfsResizeSizes,
    ::testing::Values(SizeCase{"GrowBy2Cyl4096", 4096, Cyl(2), Cyl(4), 9u << 20},
                      SizeCase{"GrowBy1Cyl512", 512, Cyl(2), Cyl(3), 9u << 20},
                      SizeCase{"ShrinkToHalf4096", 4096, Cyl(4), Cyl(2), 25u << 20},
                      SizeCase{"ShrinkToAThird2048", 2048, Cyl(3), Cyl(1), 15u << 20},
                      SizeCase{"ShrinkToHalf512", 512, Cyl(2), Cyl(1), 9u << 20}),
    [](const ::testing::TestParamInfo<SizeCase>& i) { return std::string(i.param.name); });

// Through ksResize (the limits, the record's slot) and back again through
// enResize, the engine's entry.
TEST_P(NtfsResizeSizes, FilesAndToolsAgreeAtTheNewSizeAndBack) {
  const SizeCase c = GetParam();
  Make(10, Cyl(1), c.from, c.cs, c.filler);
  partition_info_tag* pi = OpenLocked(Cyl(1));
  ASSERT_NE(pi, nullptr);
  uint32_t out = 7;
  ASSERT_EQ(ksResize(pi, c.to, 0, &out), 0) << m.Log();
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(pi->ulSize, c.to);
  m.Close();
  ExpectVolume(Cyl(1), c.to, c.cs);

  pi = Open(Cyl(1));
  ASSERT_NE(pi, nullptr);
  PARTITION_LIMITS* limits = nullptr;
  ASSERT_EQ(enGetResizeLimits(pi, &limits, 0), 0) << m.Log();
  limits->InitLimitsForBatch(Cyl(1), c.from);
  EXPECT_EQ(enResize(pi, limits, 0), 0) << m.Log();
  delete limits;
  m.Close();
  ExpectVolume(Cyl(1), c.from, c.cs);
}

// One batch ADJUST line moves and resizes at once: the move driver and the
// resize both reach the volume through its record.
TEST_F(NtfsResize, TheBatchAdjustMovesAndResizes) {
  struct Case {
    const char* name;
    uint32_t from, size, to, newSize;
  } cases[] = {{"grow and move up", Cyl(1), Cyl(2), Cyl(4), Cyl(3)},
               {"shrink and move down", Cyl(4), Cyl(2), Cyl(1), Cyl(1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(10, c.from, c.size, 512, 9u << 20);
    partition_info_tag* pi = Open(c.from);
    ASSERT_NE(pi, nullptr);
    UNIQUE_PARTITION_ID id{};
    id.usDiskNum = 0;
    id.ulPartClass = KSBATCH_CLASS_PRIMARY;
    id.ulStartSect = c.from;
    id.ulEndSect = c.from + c.size;
    id.ucPartType = 7;
    id.ucFsType = FS_NTFS;
    id.cDriveLetter = pi->cDriveLetter ? pi->cDriveLetter : '*';
    KSBatchAdjust adjust(id, c.to, c.to + c.newSize);
    int reboot = 0;
    EXPECT_EQ(adjust.ExecuteOp(1, 1, &reboot), 0) << m.Log();
    m.Close();
    ExpectVolume(c.to, c.newSize, 512);
    EXPECT_EQ(get_le32(vt::test::ReadSectors(img, c.to, 1).data(), 0x1C), c.to);
  }
}

TEST_F(NtfsResize, AShrinkBelowTheUsedSizeIsRefusedWithNothingChanged) {
  Make(10, Cyl(1), Cyl(2), 512, 0);
  const std::string vol = m.Path("vol.img");
  {
    // More files fill the volume.
    const std::string big = Pattern(11u << 20, 3);
    Extract(Cyl(1), Cyl(2), "vol.img");
    Copy(vol, "/big.bin", big);
    ASSERT_EQ(vt::test::Run({"dd", "if=" + vol, "of=" + img, "bs=512", "seek=" + std::to_string(Cyl(1)), "conv=notrunc",
                   "status=none"})
                  .status,
              0);
  }
  const std::string sum = vt::test::Sha256(img);
  partition_info_tag* pi = OpenLocked(Cyl(1));
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(ntfsResize(pi, Cyl(1), 0), KSERR_NO_SPACE_TO_SHRINK) << m.Log();
  EXPECT_NE(m.Log().find("NTFS Resize: [IBITM03] error 506"), std::string::npos);
  EXPECT_EQ(pi->ulSize, Cyl(2));
  m.Close();
  EXPECT_EQ(vt::test::Sha256(img), sum);
}

TEST_F(NtfsResize, AGrowthFindsTheBadSectorsOfTheAddedArea) {
  Make(10, Cyl(1), Cyl(2), 4096, 9u << 20);
  const uint32_t badRel = Cyl(3) + 17;
  partition_info_tag* pi = OpenLocked(Cyl(1), "BadSectors=" + std::to_string(Cyl(1) + badRel) + "," +
                                                  std::to_string(Cyl(1) + badRel + 1) + "\n");
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ(ntfsResize(pi, Cyl(4), 1), 0) << m.Log();
  m.Close();
  const std::string out = ExpectSame(Cyl(1), Cyl(4));
  EXPECT_EQ(ToolSize(out, true), uint64_t{(Cyl(4) - 1) / 8} * 4096 + 512);
  // One bad cluster, at its own number, taken in the bitmap.
  std::vector<ToolRun> real;
  for (const ToolRun& r : NtfsInfoRuns(out, 8, "$DATA"))
    if (r.lcn >= 0) real.push_back(r);
  ASSERT_EQ(real.size(), 1u);
  EXPECT_TRUE((real[0] == ToolRun{badRel / 8, badRel / 8, 1}));
  const RunResult c = vt::test::Run({"ntfscluster", "-c", std::to_string(badRel / 8), out});
  EXPECT_NE(c.out.find("Inode 8"), std::string::npos) << c.out << c.err;
}

// The middle cluster of the new size is bad: the runs leave the cut
// clusters, but that one cannot be emptied.  The volume stays at its old
// size, sound, its bitmap of the old length.
TEST_F(NtfsResize, AShrinkThatCannotEmptyTheCutKeepsTheOldVolume) {
  Make(10, Cyl(1), Cyl(2), 512, 9u << 20);
  partition_info_tag* pi = OpenLocked(Cyl(1));
  ASSERT_NE(pi, nullptr);
  const uint32_t half = Cyl(1) / 2;
  ASSERT_EQ(MarkBad(pi, half), 1u);
  const uint64_t bitmapBefore = BitmapBytes(Extract(Cyl(1), Cyl(2), "before.img"));
  const auto bootSect = vt::test::ReadSectors(img, Cyl(1), 1);
  EXPECT_EQ(ntfsResize(pi, Cyl(1), 0), KSERR_NTFS_RUN_NOT_PLACED) << m.Log();
  EXPECT_EQ(pi->ulSize, Cyl(2));
  m.Close();
  const std::string out = ExpectSame(Cyl(1), Cyl(2));
  EXPECT_EQ(Table(), "start=" + std::to_string(Cyl(1)) + ",size=" + std::to_string(Cyl(2)) + ",type=7");
  EXPECT_EQ(TotalSects(Cyl(1)), Cyl(2) - 1u);
  EXPECT_EQ(ToolSize(out, true), uint64_t{Cyl(2) - 1} * 512 + 512);
  EXPECT_EQ(BitmapBytes(out), bitmapBefore);
  EXPECT_EQ(vt::test::ReadSectors(img, Cyl(1) + Cyl(2) - 1, 1), vt::test::ReadSectors(img, Cyl(1), 1));
  // No backup went into the new size's last sector, a cluster of the volume.
  EXPECT_NE(vt::test::ReadSectors(img, Cyl(1) + Cyl(1) - 1, 1), bootSect);
  bool listed = false;
  for (const ToolRun& r : NtfsInfoRuns(out, 8, "$DATA")) listed |= r.lcn == half;
  EXPECT_TRUE(listed);
}

// A growth whose middle cluster is bad: the partition has grown, but the
// volume keeps its old size in it, sound, and names no new cluster.
TEST_F(NtfsResize, AGrowthThatCannotEmptyTheMiddleKeepsTheOldVolume) {
  Make(10, Cyl(1), Cyl(2), 512, 9u << 20);
  partition_info_tag* pi = OpenLocked(Cyl(1));
  ASSERT_NE(pi, nullptr);
  const uint32_t half = Cyl(3) / 2;
  ASSERT_EQ(MarkBad(pi, half), 1u);
  const uint64_t bitmapBefore = BitmapBytes(Extract(Cyl(1), Cyl(2), "before.img"));
  EXPECT_EQ(ntfsResize(pi, Cyl(3), 0), KSERR_NTFS_RUN_NOT_PLACED) << m.Log();
  m.Close();
  EXPECT_EQ(Table(), "start=" + std::to_string(Cyl(1)) + ",size=" + std::to_string(Cyl(3)) + ",type=7");
  const std::string out = ExpectSame(Cyl(1), Cyl(3));
  EXPECT_EQ(TotalSects(Cyl(1)), Cyl(2) - 1u);
  EXPECT_EQ(ToolSize(out, true), uint64_t{Cyl(2) - 1} * 512 + 512);
  EXPECT_EQ(BitmapBytes(out), bitmapBefore);
  // The backup in the partition's last sector, outside the clusters.
  EXPECT_EQ(vt::test::ReadSectors(img, Cyl(1) + Cyl(3) - 1, 1), vt::test::ReadSectors(img, Cyl(1), 1));
}

// Writes fail after the n-th: the resize never reports success, and the
// files whose clusters did not have to move read as before.
TEST_F(NtfsResize, WritesFailingPartWayNeverSucceedAndKeepUnmovedFiles) {
  // A smaller filler: some files lie below the new end, some above.
  Make(10, Cyl(1), Cyl(2), 1024, 7u << 20);
  const std::string vol = Extract(Cyl(1), Cyl(2), "orig.img");
  const uint32_t newClusters = (Cyl(1) - 1) / 2;
  std::map<std::string, std::string> unmoved;
  size_t moving = 0;
  for (const auto& [path, data] : files) {
    bool low = true;
    for (const ToolRun& r : NtfsInfoRuns(vol, Inode(vol, path.substr(1)), "$DATA"))
      low &= r.lcn < 0 || uint64_t(r.lcn) + r.len <= newClusters;
    if (low) unmoved[path] = data;
    else ++moving;
  }
  ASSERT_GT(unmoved.size(), 1u);
  ASSERT_GT(moving, 0u);
  const std::string copy = m.Path("copy.img");
  ASSERT_EQ(vt::test::Run({"cp", "--sparse=always", img, copy}).status, 0);
  bool succeeded = false;
  uint32_t failures = 0;
  for (uint32_t n : {1u, 2u, 3u, 5u, 8u, 13u, 30u, 60u, 120u, 250u, 500u, 1000u, 4000u}) {
    SCOPED_TRACE("FailWritesAfter=" + std::to_string(n));
    ASSERT_EQ(vt::test::Run({"cp", "--sparse=always", copy, img}).status, 0);
    m.machineLines = "FailWritesAfter=" + std::to_string(n) + "\n";
    partition_info_tag* pi = Open(Cyl(1));
    ASSERT_NE(pi, nullptr);
    // The lock itself writes: too few writes for it leave nothing to test.
    int rc = ksLogOpen(pi, &handle);
    if (rc == 0) rc = ksLogLock(handle);
    if (rc) {
      m.Close();
      m.machineLines.clear();
      continue;
    }
    rc = ntfsResize(pi, Cyl(1), 0);
    m.Close();
    m.machineLines.clear();
    EXPECT_NE(rc, 1);
    if (rc) ++failures;
    if (rc == 0) {
      succeeded = true;
      ExpectVolume(Cyl(1), Cyl(1), 1024);
      break;
    }
    const std::string out = Extract(Cyl(1), Cyl(2), "cut.img");
    for (const auto& [path, data] : unmoved) EXPECT_TRUE(NtfsCat(out, path) == data) << path;
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GE(failures, 3u);
}

}  // namespace
}  // namespace ntfstest

namespace ntfstest {
namespace {

// Random moves and resizes of one volume (fixed seed, a few steps): after
// every step the table, ntfsfix, sleuthkit, ntfsresize --info and every
// file's bytes agree with the partition's place and size.
TEST_F(NtfsResize, RandomMovesAndResizesKeepEveryFile) {
  // Another seed and more steps by hand: VT_SEED=n VT_STEPS=n.
  const char* seedText = std::getenv("VT_SEED");
  const char* stepsText = std::getenv("VT_STEPS");
  std::mt19937 rng(seedText ? static_cast<uint32_t>(std::stoul(seedText)) : 5u);
  const int steps = stepsText ? std::stoi(stepsText) : 6;
  const uint32_t kCyls = 10;
  const uint32_t cs = 512u << (rng() % 3);
  uint32_t start = Cyl(1), size = Cyl(2);
  Make(kCyls, start, size, cs, 9u << 20);
  for (int step = 0; step < steps; ++step) {
    const bool move = rng() % 2 == 0;
    const uint32_t sizeCyls = size / kCylSects;
    const uint32_t startCyl = start / kCylSects;
    partition_info_tag* pi = nullptr;
    if (move) {
      uint32_t to = startCyl;
      while (to == startCyl) to = 1 + rng() % (kCyls - sizeCyls);
      SCOPED_TRACE("step " + std::to_string(step) + ": move to cylinder " + std::to_string(to));
      pi = Open(start);
      ASSERT_NE(pi, nullptr);
      ASSERT_EQ(ksMove(pi, Cyl(to), 0), 0) << m.Log();
      start = Cyl(to);
    } else {
      const uint32_t room = kCyls - startCyl;
      uint32_t cyls = sizeCyls;
      while (cyls == sizeCyls) cyls = 1 + rng() % std::min<uint32_t>(room, 4);
      SCOPED_TRACE("step " + std::to_string(step) + ": resize to " + std::to_string(cyls) + " cylinders");
      pi = OpenLocked(start);
      ASSERT_NE(pi, nullptr);
      uint32_t out = 0;
      const int rc = ksResize(pi, Cyl(cyls), 0, &out);
      // The engine keeps the smallest size the used sectors allow.
      ASSERT_TRUE(rc == 0 || rc == KSERR_NO_CHANGE) << rc << m.Log();
      size = pi->ulSize;
    }
    m.Close();
    SCOPED_TRACE("at " + std::to_string(start) + ", " + std::to_string(size) + " sectors, clusters of " +
                 std::to_string(cs));
    ExpectVolume(start, size, cs);
  }
}

}  // namespace
}  // namespace ntfstest
