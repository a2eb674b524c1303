// Vacating a range of clusters and the directory table: after a vacate no
// used cluster is left in the range, every file reads as before (mtype),
// fsck.fat is clean and no reservation marker reached the disk; a range that
// cannot be emptied changes nothing.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "engine/fs/fat/fatdir.h"
#include "engine/fs/fat/fattable.h"
#include "engine/fs/fat/fatvol.h"
#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/engine/fs/fat/fatvol_testutil.h"

namespace {

using namespace fattest;
using namespace fatvoltest;
using vt::test::ReadSectors;
using vt::test::TempDir;

// One mkfs.fat layout and the partition that holds it: kind goes to -F, spc to -s, and type is the
// partition type byte.
struct VacateRow {
  const char* name;
  int kind;
  uint64_t sectors;
  uint32_t spc;
  uint8_t type;
};

// The FAT as the disk holds it (active copy), decoded.
std::unique_ptr<FAT_VARS> DiskFat(uint32_t handle) {
  // The mounted volume keeps its own table in memory, so a second one is built from sector 0 to
  // show what was really written. The checks are EXPECT because a fatal ASSERT cannot be used in a
  // function that returns a value.
  std::unique_ptr<FAT_VARS> v(new FAT_VARS);
  std::vector<uint8_t> boot(512);
  EXPECT_EQ(ksFatRead(handle, 0, boot.data(), 1), 0);
  EXPECT_EQ(v->Init(boot.data()), 0);
  EXPECT_EQ(FatLoadFat(handle, v.get()), 0);
  return v;
}

class FatVacate : public ::testing::TestWithParam<VacateRow> {};

TEST_P(FatVacate, RangeEmptiedFilesKeptFsckClean) {
  const VacateRow r = GetParam();
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MkfsFat(vol, r.sectors, {"-F", std::to_string(r.kind), "-s", std::to_string(r.spc)});
  const Files files = MixedFiles(r.spc * 512);
  FillVolume(vol, tmp.path(), files);
  FatMachine m(r.sectors, r.type);
  m.PutVolume(vol);
  m.Open();
  uint32_t first = 0, last = 0;
  {
    // Scoped so that the volume is gone before the machine is closed and its image extracted.
    FAT_VOLUME v(m.Part());
    ASSERT_EQ(v.Init(), 0);
    // The files sit at the start of the data area: empty most of it (with
    // the FAT32 root at cluster 2).
    const uint32_t used = v.fatVars->CountUsedClusts();
    // Guards the test itself: with too few used clusters the range below would prove little. With
    // 30 used, last is 2 + 60 / 3 = 22.
    ASSERT_GT(used, 20u);
    first = 2;
    last = 2 + used * 2 / 3;
    ASSERT_GT(v.fatVars->CountUsedClusts(first, last), 10u);
    ASSERT_EQ(v.Vacate(first, last), 0) << m.Log();
    for (uint32_t c = first; c <= last; ++c) {
      const uint32_t e = v.fatVars->GetEntry(c);
      ASSERT_TRUE(e == FAT_ENTRY_FREE) << c << " " << e;
    }
    // What the disk holds: no used cluster and no reservation in the range.
    auto d = DiskFat(v.handle);
    // The marker is looked for over the whole volume, since one left outside the range would be
    // just as wrong; only the range itself must be free.
    for (uint32_t c = 2; c <= d->GetLastClust(); ++c) {
      ASSERT_NE(d->GetEntry(c), FAT_ENTRY_RESERVED) << c;
      if (c >= first && c <= last) {
        ASSERT_EQ(d->GetEntry(c), FAT_ENTRY_FREE) << c;
      }
    }
    // The FAT32 root is an ordinary cluster chain and has to move too. d was read from the disk,
    // so this also proves that the boot sector names the new root cluster.
    if (r.kind == 32) {
      EXPECT_GT(d->rootClust, last);
    }
  }
  m.Close();
  const std::string out = m.Extract(r.sectors);
  const FsckReport f = Fsck(out);
  EXPECT_EQ(f.status, 0) << f.text;
  ExpectFiles(out, files);
  EXPECT_EQ(fattest::Mtools("mdir", out, {"-/", "::"}).status, 0);
}

// Cluster counts decide the FAT kind: 4000 sectors stay below 4085 clusters, 100000 / 4 gives
// about 25000, and 600000 at one sector each is well above 65525.
INSTANTIATE_TEST_SUITE_P(Kinds, FatVacate,
                         ::testing::Values(VacateRow{"Fat12", 12, 4000, 1, 0x01},
                                           VacateRow{"Fat16", 16, 100000, 4, 0x06},
                                           VacateRow{"Fat32", 32, 600000, 1, 0x0B}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(FatVacateLimits, TooLittleRoomOutsideTheRangeChangesNothing) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MkfsFat(vol, 4000, {"-F", "12", "-s", "1"});
  // Most of the volume full.
  FillVolume(vol, tmp.path(), {{"::BIG.BIN", Pattern(3000 * 512, 1)}});
  FatMachine m(4000, 0x01);
  m.PutVolume(vol);
  m.Open();
  // Opened and closed once before the snapshot, so that anything this alone writes is not blamed
  // on the vacate.
  m.Close();
  // 4063 is the 63 sectors before the partition plus the volume's 4000.
  const std::vector<uint8_t> before = ReadSectors(m.Image(), 0, 4063);
  m.Open();
  {
    FAT_VOLUME v(m.Part());
    ASSERT_EQ(v.Init(), 0);
    // The file needs 3000 clusters, but the range takes 3499 of fewer than 4000, leaving about 500
    // at most for the data to go to.
    EXPECT_EQ(v.Vacate(2, 3500), KSERR_NO_DISK_SPACE);
    EXPECT_EQ(v.fatVars->CountFreeClusts(2, v.fatVars->GetLastClust()),
              v.fatVars->clustCount - v.fatVars->CountUsedClusts());
    for (uint32_t c = 2; c <= v.fatVars->GetLastClust(); ++c) ASSERT_NE(v.fatVars->GetEntry(c), FAT_ENTRY_RESERVED);
    EXPECT_EQ(v.Vacate(10, 9), KSERR_FAT_BAD_DIR_CLUST);
    // Cluster numbers start at 2, so the highest is clustCount + 1 and an array indexed by them
    // needs clustCount + 2 places.
    std::vector<uint32_t> map(v.fatVars->clustCount + 2, 0);
    EXPECT_EQ(v.VacateMap(map.data(), 10, 9), KSERR_FAT_BAD_DIR_CLUST);
  }
  m.Close();
  EXPECT_EQ(ReadSectors(m.Image(), 0, 4063), before);
}

// A range with a bad cluster: the bad cluster stays, the data goes.
TEST(FatVacateLimits, BadClustersStayInTheRange) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MkfsFat(vol, 100000, {"-F", "16", "-s", "4"});
  const Files files = MixedFiles(2048);
  FillVolume(vol, tmp.path(), files);
  FatMachine m(100000, 0x06);
  m.PutVolume(vol);
  m.Open();
  {
    FAT_VOLUME v(m.Part());
    ASSERT_EQ(v.Init(), 0);
    const uint32_t freeC = v.fatVars->SelectFreeClust(2);
    ASSERT_EQ(v.fatVars->SetEntry(freeC, FAT_ENTRY_BAD), 0);
    // The range ends three clusters past the bad one, which puts it inside.
    ASSERT_EQ(v.Vacate(2, freeC + 3), 0);
    EXPECT_EQ(v.fatVars->GetEntry(freeC), FAT_ENTRY_BAD);
  }
  m.Close();
  const std::string out = m.Extract(100000);
  EXPECT_EQ(Fsck(out).status, 0) << Fsck(out).text;
  ExpectFiles(out, files);
}

TEST(FatDirTable, RootWithLabelLongNameAndThreeFilesIsOneEntry) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MkfsFat(vol, 100000, {"-F", "16", "-n", "LABEL"});
  FillVolume(vol, tmp.path(),
             {{"::ONE.TXT", "1"}, {"::A Long Name.text", "22"}, {"::THREE.BIN", Pattern(5000, 3)}});
  FatMachine m(100000, 0x06);
  m.PutVolume(vol);
  m.Open();
  FAT_VOLUME v(m.Part());
  ASSERT_EQ(v.Init(), 0);
  ASSERT_EQ(v.BuildDirTable(), 0);
  ASSERT_NE(v.dirTable, nullptr);
  ASSERT_EQ(v.dirTable->count, 1u);
  const FAT_DIR_TABLE_ENTRY& e = v.dirTable->entries[0];
  // A FAT16 root lies in a fixed area and has no cluster, so its key is 0.
  EXPECT_EQ(e.dirClust, 0u);
  ASSERT_EQ(e.fileCount, 3u);
  // Sorted because the order of the files in the table is not what is tested.
  std::vector<uint32_t> sizes(e.sizes, e.sizes + 3);
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<uint32_t>{1, 2, 5000}));
}

TEST(FatDirTable, SameFileTwiceIsListedOnceAndSubdirectoriesAreKeyedByCluster) {
  FAT_DIR_TABLE t;
  t.Init(nullptr);
  std::vector<uint8_t> sect(512, 0);
  // Fills the 32-byte slot i: name at 0, attribute at 11, start cluster at 26, size at 28. For
  // slot 1 the cluster lands at byte 58.
  auto put = [&](int i, const char* name, uint16_t clust, uint32_t size) {
    std::memcpy(sect.data() + i * 32, name, 11);
    sect[i * 32 + 11] = 0x20;
    put_le16(sect.data(), i * 32 + 26, clust);
    put_le32(sect.data(), i * 32 + 28, size);
  };
  put(0, "A       TXT", 10, 100);
  put(1, "B       TXT", 11, 200);
  ASSERT_EQ(t.AddDirContents(7, sect.data(), 512), 0);
  ASSERT_EQ(t.AddDirContents(7, sect.data(), 512), 0);
  put(2, "C       TXT", 12, 300);
  // 0xE5 marks the slot as deleted. A was listed by the earlier calls and stays, B is a repeat and
  // C is new, which makes three.
  sect[0] = 0xE5;
  ASSERT_EQ(t.AddDirContents(7, sect.data(), 512), 0);
  ASSERT_EQ(t.count, 1u);
  EXPECT_EQ(t.entries[0].fileCount, 3u);
  // 64 bytes are two slots: the deleted A and B. C starts at byte 64 and is not reached, so
  // directory 8 gets one file.
  ASSERT_EQ(t.AddDirContents(8, sect.data(), 64), 0);  // stops where the bytes end
  ASSERT_EQ(t.count, 2u);
  EXPECT_EQ(t.Find(8)->fileCount, 1u);
}

TEST(FatStac, CompressedVolumeHostIsRecognised) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MkfsFat(vol, 8000, {"-F", "12"});
  FatMachine m(8000, 0x01);
  FillVolume(vol, tmp.path(), {{"::STACVOL.DSK", "s"}});
  m.PutVolume(vol);
  m.Open();
  // Starts at neither 0 nor 1, so the result must have been stored by the call.
  uint32_t flag = 7;
  ASSERT_EQ(IsStacHost(m.Part(), &flag), 0);
  EXPECT_EQ(flag, 1u);
}

}  // namespace
