// The NTFS check on volumes from the generator filled by ntfs-3g: clean
// volumes give no finding, stay byte-identical and give the statistics the
// real tools give.
#include <gtest/gtest.h>

#include <sstream>

#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/kserrtab.h"
#include "tests/engine/ntfs/ntfs_check_util.h"
#include "tests/support/test_bridge.h"

namespace ntfstest {
namespace {

using vt::test::RunResult;

uint64_t Field(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return ~0ull;
  return std::stoull(text.substr(at + key.size()));
}

class NtfsCheckClean : public ::testing::TestWithParam<uint32_t> {};

TEST_P(NtfsCheckClean, FilledVolumeIsCleanUnchangedAndCountedAsTheToolsCount) {
  const uint32_t cs = GetParam();
  NtfsMachine m(40000);
  vt::test::NtfsImageLayout shape;
  shape.sectors = m.Sectors();
  shape.clusterSize = cs;
  const std::string vol = m.Path("vol.img");
  MakeVolume(vol, shape);
  const Content c = FillVolume(vol, m.Path("scratch"), 300, cs == 512);
  if (c.files.empty()) {
    vt::test::WriteFile(m.Path("src"), Pattern(9000, 4));
    ASSERT_EQ(vt::test::Run({"ntfscp", vol, m.Path("src"), "/copied.bin"}).status, 0);
  }
  ASSERT_EQ(vt::test::Run({"ntfsfix", "-n", vol}).status, 0);
  m.PutVolume(vol);
  m.Open();
  const std::string before = vt::test::Sha256(m.Image());
  vt::test::TestBridge bridge;
  ntfs_chkdsk_tag stats;
  EXPECT_EQ(CheckNow(m.Part(), &stats), 0) << Show(Findings()) << m.Log();
  EXPECT_EQ(Findings().size(), 0u) << Show(Findings());
  EXPECT_EQ(vt::test::Sha256(m.Image()), before);
  EXPECT_FALSE(m.Part()->ulFlags & PI_UNREADABLE);

  const RunResult info = vt::test::Run({"ntfsinfo", "-m", vol});
  const uint64_t toolFree = Field(info.out, "Free Clusters:");
  EXPECT_EQ(stats.ulFreeClusters, toolFree) << info.out;
  EXPECT_EQ(stats.ulTotalClusters, Field(info.out, "Volume Size in Clusters:"));
  EXPECT_EQ(stats.ullFreeBytes, toolFree * cs);
  const RunResult fs = vt::test::Run({"fsstat", vol});
  EXPECT_EQ(stats.ulTotalClusters, Field(fs.out, "Total Cluster Range: 0 - ") + 1) << fs.out;
  // ntfscluster -i: the bytes of user files, directories and system files.
  const RunResult cl = vt::test::Run({"ntfscluster", "-i", vol});
  EXPECT_EQ(stats.ulUsedClusters, stats.ulTotalClusters - toolFree);
  if (!c.files.empty()) {
    EXPECT_EQ(stats.ulFileCount, c.files.size());
  }
  // Every cluster in use is one of a file, a directory, a system file or a
  // bad cluster: nothing is lost on a clean volume.
  EXPECT_EQ(uint64_t{stats.ulFileClusters} + stats.ulDirClusters + stats.ulSystemClusters + stats.ulBadClusters,
            stats.ulUsedClusters)
      << cl.out;

  // The driver record's estimate agrees.
  uint32_t freeSects = 0, files = 0;
  ASSERT_EQ(ksFsFreeSects(m.Part(), &freeSects, &files), 0);
  EXPECT_EQ(freeSects, toolFree * (cs / 512));
  EXPECT_EQ(files, Field(cl.out, "mft records in use      : ")) << cl.out;
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsCheckClean, ::testing::Values(512u, 1024u, 4096u));

}  // namespace
}  // namespace ntfstest
