// The NTFS 1.2 fixture generator, judged by the real tools: ntfs-3g's check,
// info and probe, sleuthkit and libfsntfs.
#include <gtest/gtest.h>

#include "tests/engine/fs/ntfs/ntfs_fixture.h"

namespace ntfstest {
namespace {

using vt::test::RunResult;

// The parameter is the cluster size in bytes; the fixture keeps no state, so each case builds its
// own image.
class NtfsImage : public ::testing::TestWithParam<uint32_t> {};

// The untouched image is checked first, then ntfscp changes it and the checks that matter are
// repeated. Only fsstat and fsntfsinfo are optional here; without the ntfs-3g tools the test fails
// rather than skips.
TEST_P(NtfsImage, ToolsAcceptTheVolumeAsVersion12) {
  vt::test::TempDir dir;
  vt::test::NtfsImageLayout shape;
  shape.sectors = 40000;
  shape.clusterSize = GetParam();
  shape.label = "GEN12";
  const std::string vol = dir / "vol.img";
  MakeVolume(vol, shape);

  // With -n ntfsfix only reports, so the readers below still see the generator's own bytes.
  const RunResult fix = vt::test::Run({"ntfsfix", "-n", vol});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  EXPECT_NE(fix.out.find("NTFS volume version is 1.2"), std::string::npos) << fix.out;
  const RunResult info = vt::test::Run({"ntfsinfo", "-m", vol});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("Volume Version: 1.2"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Cluster Size: " + std::to_string(GetParam())), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Volume Name: GEN12"), std::string::npos) << info.out;
  const RunResult probe = vt::test::Run({"ntfs-3g.probe", "--readwrite", vol});
  EXPECT_EQ(probe.status, 0) << probe.out << probe.err;
  if (vt::test::HaveTool("fsstat")) {
    const RunResult fs = vt::test::Run({"fsstat", vol});
    EXPECT_EQ(fs.status, 0) << fs.err;
    EXPECT_NE(fs.out.find("Version: Windows NT"), std::string::npos) << fs.out;
    // The layout above sets no serial, so this is the generator's default.
    EXPECT_NE(fs.out.find("Volume Serial Number: 0000000012345678"), std::string::npos) << fs.out;
  }
  if (vt::test::HaveTool("fsntfsinfo")) {
    const RunResult fi = vt::test::Run({"fsntfsinfo", vol});
    EXPECT_EQ(fi.status, 0) << fi.err;
    EXPECT_NE(fi.out.find("Version\t\t\t\t: 1.2"), std::string::npos) << fi.out;
  }
  // ntfs-3g adds files and keeps the volume sound and its record layout.
  const std::string src = dir / "src";
  // 70000 bytes cannot stay resident in a file record, so ntfscp has to allocate clusters: 137 of
  // 512 bytes, or 18 of 4096.
  vt::test::WriteFile(src, Pattern(70000, 3));
  ASSERT_EQ(vt::test::Run({"ntfscp", vol, src, "/copied.bin"}).status, 0);
  EXPECT_EQ(NtfsCat(vol, "/copied.bin"), Pattern(70000, 3));
  EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", vol}).status, 0);
  const RunResult again = vt::test::Run({"ntfsinfo", "-m", vol});
  EXPECT_NE(again.out.find("Volume Version: 1.2"), std::string::npos);
}

// One to eight sectors per cluster, so the 40000 sectors make from 40000 down to 5000 clusters.
INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsImage, ::testing::Values(512u, 1024u, 2048u, 4096u));

TEST(NtfsImageLog, LogFileIsEmptyAndBootCopiesAgree) {
  vt::test::TempDir dir;
  vt::test::NtfsImageLayout shape;
  shape.sectors = 20000;
  const std::string vol = dir / "vol.img";
  MakeVolume(vol, shape);
  const std::string log = NtfsCat(vol, "/$LogFile");
  // Fatal on mismatch, because empty output from ntfscat would pass the 0xFF search below.
  ASSERT_EQ(log.size(), 1u << 20);
  EXPECT_EQ(log.find_first_not_of('\xFF'), std::string::npos);
  // With 20000 sectors the copies compared with sector 0 are at 19999 and 10000.
  EXPECT_EQ(vt::test::ReadSectors(vol, 0, 1), vt::test::ReadSectors(vol, shape.sectors - 1, 1));
  EXPECT_EQ(vt::test::ReadSectors(vol, 0, 1), vt::test::ReadSectors(vol, shape.sectors / 2, 1));
}

}  // namespace
}  // namespace ntfstest
