// The FAT record's free-space figures against fsck.fat -n -v on volumes
// that mkfs.fat made and mtools filled: FAT12, FAT16 and FAT32, holes left
// by deleted files, bad clusters, sectors past the last cluster.
#include <gtest/gtest.h>

#include "engine/core/kernel/fsdriver.h"
#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/engine/fs/fat/fatvol_testutil.h"

namespace {

using fattest::Fsck;
using fattest::FsckReport;
using fattest::Pattern;

TEST(FatFreeSpace, AgreesWithFsck) {
  struct Case {
    const char* name;
    uint64_t sectors;
    std::vector<std::string> mkfs;
    bool badList;
  } cases[] = {
      {"FAT12, one sector a cluster", 4000, {"-F", "12", "-s", "1"}, false},
      {"FAT16, four sectors a cluster, bad clusters", 40000, {"-F", "16", "-s", "4"}, true},
      {"FAT16, 64 sectors a cluster", 300000, {"-F", "16", "-s", "64"}, false},
      {"FAT32", 140000, {"-F", "32", "-s", "1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::test::TempDir tmp;
    const std::string vol = tmp / "vol.img";
    std::vector<std::string> args = c.mkfs;
    if (c.badList) {
      // Two 1 KiB blocks well inside the data area.
      const std::string list = tmp / "bad.txt";
      vt::test::WriteFile(list, "5000\n5001\n9000\n");
      args.insert(args.end(), {"-l", list});
    }
    fattest::MkfsFat(vol, c.sectors, args);
    fatvoltest::Files files;
    for (int i = 0; i < 12; ++i) files["::F" + std::to_string(i) + ".BIN"] = Pattern(700 * i + 1, i);
    files["::Dir/Sub/Deep.bin"] = Pattern(40000, 99);
    fatvoltest::FillVolume(vol, tmp.path(), files);
    // Holes: every other file deleted.
    for (int i = 0; i < 12; i += 2)
      ASSERT_EQ(fattest::Mtools("mdel", vol, {"::F" + std::to_string(i) + ".BIN"}).status, 0);
    const FsckReport r = Fsck(vol);
    ASSERT_EQ(r.status, 0) << r.text;
    ASSERT_EQ(r.bytesPerSect, 512u);
    const uint32_t spc = r.bytesPerClust / 512;
    const uint64_t tail = uint64_t{r.totalSects} - r.firstDataSect - uint64_t{r.clusters} * spc;
    const uint64_t expected = uint64_t{r.summaryClusters - r.usedClusters} * spc + tail;

    fattest::FatMachine m(c.sectors, c.mkfs[1] == std::string("32") ? 0x0C : 0x06);
    m.PutVolume(vol);
    m.Open();
    uint32_t free = 0, count = 0;
    ASSERT_EQ(ksFsFreeSects(m.Part(), &free, &count), 0) << m.Log();
    EXPECT_EQ(free, expected) << r.text;
    EXPECT_EQ(count, 1u);
    m.Close();
  }
}

}  // namespace
