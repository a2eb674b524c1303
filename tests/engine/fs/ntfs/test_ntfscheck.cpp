// The NTFS check on volumes from the generator filled by ntfs-3g: clean
// volumes give no finding, stay byte-identical and give the statistics the
// real tools give.
#include <gtest/gtest.h>

#include "tests/engine/fs/ntfs/ntfs_check_util.h"

namespace ntfstest {
namespace {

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
  ExpectCleanAndCounted(m.Part(), m.Image(), vol, cs, c.files.size());
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsCheckClean, ::testing::Values(512u, 1024u, 4096u));

}  // namespace
}  // namespace ntfstest
