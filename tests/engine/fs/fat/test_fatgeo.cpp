// The cluster-size, FAT-type and size change on mkfs.fat + mcopy volumes
// (nested directories, long names, fragmented files, bad clusters), judged
// by fsck.fat, mcopy -s, blkid and sfdisk; every choice the size table
// offers; and power loss at many points of a change.
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/fs/fat/fatalign.h"
#include "engine/fs/fat/fatdir.h"
#include "engine/fs/fat/fatlimits.h"
#include "engine/fs/fat/fattable.h"
#include "engine/fs/fat/fatvol.h"
#include "platform/machine/machine.h"
#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/engine/fs/fat/fatgeo_testutil.h"
#include "tests/engine/fs/fat/fatvol_testutil.h"

namespace {

using namespace fattest;
using namespace fatvoltest;
using namespace fatgeotest;
using vt::test::TempDir;

// A partition of `cyls` cylinders from sector 63.
uint32_t PartSize(uint32_t cyls) { return static_cast<uint32_t>(cyls * kCyl - kTrack); }

// The planned change, set as the dialogs would leave the limits.
void Plan(FAT_LIMITS* l, uint32_t clustBytes, uint8_t type, uint32_t size, uint32_t root = 512) {
  l->clustBytes = clustBytes;
  l->fatType = type;
  l->plannedSize = size;
  l->rootCapacity = type == FAT_TYPE_FAT32 ? 0 : root;
}

struct GeoRow {
  const char* name;
  int kind;           // mkfs.fat -F
  uint64_t sectors;   // volume
  uint32_t spc;
  uint32_t newClust;  // bytes
  uint8_t newType;    // 2 FAT12/16, 3 FAT32
  int cylDelta;       // partition size change in cylinders
  uint32_t fatBits;   // what fsck.fat must then report
  const char* sfType; // and sfdisk
  bool bad;           // bad clusters in the fixture
};

// A volume made by mkfs.fat and mcopy, optionally with bad clusters (from a
// bad-block list), put on a machine.
struct Fixture {
  TempDir tmp;
  std::string vol;
  Files files;
  std::unique_ptr<FatMachine> m;
  Blkid before;
  Fixture(int kind, uint64_t sectors, uint32_t spc, bool bad, uint8_t type) {
    vol = tmp / "vol.img";
    std::vector<std::string> args{"-F", std::to_string(kind), "-s", std::to_string(spc), "-n", "GEOVOL"};
    if (bad) {
      // Blocks of 1 KB a little way into the data area.
      vt::test::WriteFile(tmp / "bad.txt", "700\n701\n1333\n2500\n");
      args.insert(args.end(), {"-l", tmp / "bad.txt"});
    }
    MkfsFat(vol, sectors, args);
    files = MixedFiles(4096);
    files["::SUB/DEEP/Another long name for a file.bin"] = Pattern(70000, 9);
    files["::SUB/E2/F3/G4/H5.TXT"] = Pattern(3, 10);
    FillVolume(vol, tmp.path(), files);
    before = ProbeBlkid(vol);
    m = std::make_unique<FatMachine>(sectors, type);
    m->PutVolume(vol);
  }
};

void ExpectVolume(Fixture& f, uint32_t clustBytes, uint32_t fatBits, const std::string& sfType) {
  const SfdiskPart p = ProbeSfdisk(f.m->Image());
  EXPECT_EQ(p.type, sfType);
  const std::string out = f.m->Extract(p.size, "after.img");
  const FsckReport r = Fsck(out);
  EXPECT_EQ(r.status, 0) << r.text;
  EXPECT_EQ(r.bytesPerClust, clustBytes) << r.text;
  EXPECT_EQ(r.fatBits, fatBits) << r.text;
  // The volume fills its partition as far as its clusters allow.
  EXPECT_LE(r.totalSects, p.size);
  EXPECT_GE(uint64_t{r.totalSects} * 10, p.size * 9) << r.text;
  const Blkid b = ProbeBlkid(out);
  EXPECT_EQ(b.label, f.before.label);
  EXPECT_EQ(b.uuid, f.before.uuid);
  EXPECT_EQ(b.version, "FAT" + std::to_string(fatBits));
  ExpectExtracted(out, f.tmp.path(), f.files);
}

// One change on the fixture's machine (opened and closed around it); the
// partition record's flags after it.
uint32_t ChangeOn(Fixture& f, uint32_t clustBytes, uint8_t type, uint32_t size = 0) {
  f.m->Open();
  uint32_t flags = 0;
  {
    FAT_VOLUME v(f.m->Part());
    EXPECT_EQ(v.Init(), 0);
    FAT_LIMITS lim;
    Plan(&lim, clustBytes, type, size ? size : f.m->Part()->ulSize);
    EXPECT_EQ(v.ChangeGeometry(&lim, 0), 0) << f.m->Log();
    flags = f.m->Part()->ulFlags;
  }
  f.m->Close();
  return flags;
}

class FatGeo : public ::testing::TestWithParam<GeoRow> {};

TEST_P(FatGeo, ChangeKeepsEveryFileAndFsckIsClean) {
  const GeoRow r = GetParam();
  Fixture f(r.kind, r.sectors, r.spc, r.bad, r.kind == 32 ? 0x0B : 0x06);
  f.m->Open();
  const uint32_t cyls = static_cast<uint32_t>((f.m->Part()->ulSize + kTrack) / kCyl);
  const uint32_t newSize = PartSize(cyls + r.cylDelta);
  {
    FAT_VOLUME v(f.m->Part());
    ASSERT_EQ(v.Init(), 0);
    if (r.bad) {
      EXPECT_GT(v.fatVars->CountBadClusts(), 0u);
    }
    FAT_LIMITS lim;
    Plan(&lim, r.newClust, r.newType, newSize);
    ASSERT_EQ(v.ChangeGeometry(&lim, 0), 0) << f.m->Log();
    EXPECT_EQ(v.fatVars->sectsPerClust * 512u, r.newClust);
    EXPECT_EQ(f.m->Part()->ulSize, newSize);
    if (r.kind == 32 && r.newType != FAT_TYPE_FAT32) {
      EXPECT_TRUE(f.m->Part()->ulFlags & PI_QUARANTINED);
    }
  }
  f.m->Close();
  EXPECT_EQ(ProbeSfdisk(f.m->Image()).size, newSize);
  ExpectVolume(f, r.newClust, r.fatBits, r.sfType);
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, FatGeo,
    ::testing::Values(
        GeoRow{"F16_2K_to_512", 16, 60000, 4, 512, 2, 0, 16, "4", false},
        GeoRow{"F16_512_to_4K", 16, 60000, 1, 4096, 2, 0, 16, "4", false},
        GeoRow{"F16_512_to_8K_bad_becomes_F12", 16, 60000, 1, 8192, 2, 0, 12, "1", true},
        GeoRow{"F16_4K_to_32K", 16, 300000, 8, 32768, 2, 0, 16, "6", false},
        GeoRow{"F16_32K_to_4K_bad", 16, 300000, 64, 4096, 2, 0, 16, "6", true},
        GeoRow{"F16_to_F32", 16, 600000, 16, 4096, 3, 0, 32, "b", false},
        GeoRow{"F32_to_F16", 32, 600000, 1, 8192, 2, 0, 16, "6", false},
        GeoRow{"F32_512_to_4K", 32, 600000, 1, 4096, 3, 0, 32, "b", false},
        GeoRow{"F16_shrink", 16, 100000, 4, 2048, 2, -2, 16, "6", false},
        GeoRow{"F16_grow", 16, 60000, 4, 2048, 2, 1, 16, "6", false},
        GeoRow{"F16_grow_and_to_1K", 16, 60000, 4, 1024, 2, 1, 16, "6", false},
        GeoRow{"F12_to_F16_512", 12, 16000, 8, 512, 2, 0, 16, "4", false}),
    [](const auto& i) { return std::string(i.param.name); });

// FAT16 to FAT32 and back again on the same volume.
TEST(FatGeoRoundTrip, Fat16ToFat32ToFat16) {
  Fixture f(16, 600000, 16, false, 0x06);
  ChangeOn(f, 4096, FAT_TYPE_FAT32);
  ExpectVolume(f, 4096, 32, "b");
  ChangeOn(f, 8192, FAT_TYPE_FAT16);
  ExpectVolume(f, 8192, 16, "6");
}

// More data than the new size holds: 2008 before anything is written; a
// size off the cylinder grid is refused the same way.
TEST(FatGeoLimits, TooSmallASizeChangesNothing) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MkfsFat(vol, 100000, {"-F", "16", "-s", "4"});
  Files files = MixedFiles(2048);
  files["::BIG.BIN"] = Pattern(9u << 20, 4);
  FillVolume(vol, tmp.path(), files);
  FatMachine m(100000, 0x06);
  m.PutVolume(vol);
  const std::vector<uint8_t> before = vt::test::ReadSectors(m.Image(), 0, 7 * kCyl);
  m.Open();
  {
    FAT_VOLUME v(m.Part());
    ASSERT_EQ(v.Init(), 0);
    FAT_LIMITS lim;
    Plan(&lim, 2048, FAT_TYPE_FAT16, PartSize(1));
    EXPECT_EQ(v.ChangeGeometry(&lim, 0), KSERR_NO_DISK_SPACE);
    Plan(&lim, 2048, FAT_TYPE_FAT16, PartSize(5) - 100);
    EXPECT_EQ(v.ChangeGeometry(&lim, 0), KSERR_RESIZE_NOT_ALIGNED);
    Plan(&lim, 8192, FAT_TYPE_FAT16, PartSize(1));
    EXPECT_EQ(v.ChangeGeometry(&lim, 0), KSERR_NO_DISK_SPACE);
  }
  m.Close();
  EXPECT_TRUE(vt::test::ReadSectors(m.Image(), 0, 7 * kCyl) == before);
  EXPECT_EQ(MbrType(m.Image()), 0x06);
}

// The size table: every cluster size and kind it offers, at its smallest
// and largest size, gives a volume fsck.fat passes with every file intact.
TEST(FatGeoLimits, EveryOfferedChoiceSucceeds) {
  TempDir tmp;
  Fixture f0(16, 100000, 4, false, 0x06);
  FAT_LIMITS lim;
  f0.m->Open();
  {
    FAT_VOLUME v(f0.m->Part());
    ASSERT_EQ(v.GetGeometryLimits(&lim, 1), 0) << f0.m->Log();
  }
  f0.m->Close();
  struct Choice {
    uint32_t bytes;
    uint8_t type;
    uint32_t size;
  };
  std::vector<Choice> choices;
  for (uint32_t i = 0; i < FAT_LIMITS_CLUST_SIZES; ++i) {
    const uint32_t bytes = 512u << i;
    if (lim.fat16MinSects[i]) {
      choices.push_back({bytes, FAT_TYPE_FAT16, lim.fat16MinSects[i]});
      choices.push_back({bytes, FAT_TYPE_FAT16, lim.fat16MaxSects[i]});
    }
    if (lim.fat32MinSects[i]) {
      choices.push_back({bytes, FAT_TYPE_FAT32, lim.fat32MinSects[i]});
      choices.push_back({bytes, FAT_TYPE_FAT32, lim.fat32MaxSects[i]});
    }
    // The data in clusters of each size.
    EXPECT_GT(lim.dataBytes[i], 200000u) << i;
  }
  ASSERT_GE(choices.size(), 8u);
  for (const Choice& c : choices) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, kind " + std::to_string(c.type) + ", " + std::to_string(c.size) +
                 " sectors");
    FatMachine m(100000, 0x06);
    m.PutVolume(f0.vol);
    m.Open();
    {
      FAT_VOLUME v(m.Part());
      ASSERT_EQ(v.Init(), 0);
      FAT_LIMITS l;
      Plan(&l, c.bytes, c.type, c.size);
      ASSERT_EQ(v.ChangeGeometry(&l, 0), 0) << m.Log();
    }
    m.Close();
    const SfdiskPart p = ProbeSfdisk(m.Image());
    EXPECT_EQ(p.size, c.size);
    const std::string out = m.Extract(p.size, "choice.img");
    const FsckReport r = Fsck(out);
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.bytesPerClust, c.bytes);
    ExpectExtracted(out, tmp.path(), f0.files);
  }
}

// A volume whose data does not fit at large clusters offers none of them.
TEST(FatGeoLimits, FullVolumeOffersNoLargeClusters) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MkfsFat(vol, 60000, {"-F", "16", "-s", "1"});
  // 1100 small files: at 32 KB clusters they need more groups than there are.
  vt::test::Sh("mkdir -p '" + tmp / "MANY" + "' && cd '" + tmp / "MANY" +
               "' && for i in $(seq 1 1100); do echo $i > F$i.TXT; done");
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  ASSERT_EQ(vt::test::Run({"mcopy", "-s", "-i", vol, tmp / "MANY", "::"}).status, 0);
  FatMachine m(60000, 0x06);
  m.PutVolume(vol);
  m.Open();
  FAT_VOLUME v(m.Part());
  FAT_LIMITS lim;
  ASSERT_EQ(v.GetGeometryLimits(&lim, 0), 0);
  EXPECT_NE(lim.fat16MinSects[0], 0u);
  EXPECT_NE(lim.fat16MinSects[5], 0u);
  for (uint32_t i = 6; i < FAT_LIMITS_CLUST_SIZES; ++i) {
    EXPECT_EQ(lim.fat16MinSects[i], 0u) << i;
    EXPECT_EQ(lim.fat32MinSects[i], 0u) << i;
  }
  EXPECT_EQ(lim.clustsNeeded[0], v.fatVars->CountUsedClusts());
}

// Power loss at many points of a change: while the partition is not marked
// 0x3C every file reads as written under the old geometry.
TEST(FatGeoCrash, FilesReadableUnlessMarkedInProgress) {
  Fixture f(16, 60000, 1, false, 0x06);
  CutRuns runs(f.vol, 60000, 0x06, [](FAT_VOLUME& v) {
    FAT_LIMITS lim;
    Plan(&lim, 8192, FAT_TYPE_FAT16, v.partition->ulSize);
    return v.ChangeGeometry(&lim, 0);
  });
  const int unmarked = runs.CutAtSteps(16, 100, [&](const CutRuns::Result& r) {
    ExpectFiles(r.volume, f.files);
  });
  EXPECT_GT(unmarked, 0);
}

// The alignment offset is the one under which most runs already sit in
// whole groups.
TEST(FatAlign, OffsetFollowsTheRuns) {
  Fixture f(16, 60000, 1, false, 0x06);
  f.m->Open();
  FAT_VOLUME v(f.m->Part());
  ASSERT_EQ(v.Init(), 0);
  FAT_VARS* fv = v.fatVars;
  ASSERT_EQ(fv->GenerateReverseFat(), 0);
  const uint32_t a4 = v.FindOptimumAlignment(4);
  EXPECT_LT(a4, 4u);
  // 128 sectors a cluster from 1: a ratio beyond 64 counters.
  const uint32_t a128 = v.FindOptimumAlignment(128);
  EXPECT_LT(a128, 128u);
  fv->DestroyReverseFat();
  // The old cluster of an old cluster's first sector, under a new layout.
  std::unique_ptr<FAT_VARS> nv(new FAT_VARS);
  ASSERT_EQ(nv->CalculateVars(1, 512, fv->totalSects, 4, fv->FirstDataSect(), fv->numFats, 512, 0), 0);
  for (uint32_t c : {2u, 3u, 100u, fv->GetLastClust()}) {
    const uint32_t k = v.XlatClust(nv.get(), c);
    if (nv->IsClust(k)) {
      EXPECT_LE(nv->ClustToSect(k), fv->ClustToSect(c));
      EXPECT_GT(nv->ClustToSect(k) + 4, fv->ClustToSect(c));
    }
  }
  EXPECT_EQ(v.XlatClust(nv.get(), 0), 0u);
  EXPECT_EQ(v.XlatClust(nv.get(), FAT_ENTRY_EOC_MARK), FAT_ENTRY_EOC_MARK);
}

}  // namespace

namespace {

// FAT16 to FAT32 that fails after the root became a chain (not enough room
// at the size asked for): the fixed root comes back, the type too, and the
// volume is the FAT16 volume it was.
TEST(FatGeoFat32, FailureAfterTheDynamicRootRestoresTheFixedRoot) {
  Fixture f(16, 600000, 16, false, 0x06);
  uint32_t sect = 0;
  f.m->Open();
  {
    // A sector the engine cannot read inside a file the larger FAT32 FATs
    // will cover: the move fails after the root became a chain.
    FAT_VOLUME v(f.m->Part());
    ASSERT_EQ(v.Init(), 0);
    uint8_t e[32];
    ASSERT_EQ(FatFindPath(&v, "ONE.BIN", e), 0);
    const uint32_t c = FatEntryStartClust(v.fatVars, e);
    ASSERT_LT(v.fatVars->ClustToSect(c), 1000u);
    sect = static_cast<uint32_t>(kTrack + v.fatVars->ClustToSect(c) + 1);
  }
  f.m->Close();
  f.m->Open("BadSectors=" + std::to_string(sect));
  {
    FAT_VOLUME v(f.m->Part());
    ASSERT_EQ(v.Init(), 0);
    FAT_LIMITS lim;
    Plan(&lim, 4096, FAT_TYPE_FAT32, f.m->Part()->ulSize);
    EXPECT_NE(v.ChangeGeometry(&lim, 0), 0) << f.m->Log();
  }
  f.m->Close();
  EXPECT_EQ(MbrType(f.m->Image()), 0x06);
  const std::string out = f.m->Extract(600000, "after.img");
  const FsckReport r = Fsck(out);
  EXPECT_EQ(r.status, 0) << r.text;
  EXPECT_EQ(r.fatBits, 16u);
  EXPECT_EQ(Mtools("mdir", out, {"-b", "::"}).out.find("DYN_ROOT"), std::string::npos);
  ExpectExtracted(out, f.tmp.path(), f.files);
}

// A change to FAT32 cut off once the root was a chain leaves the DYN_ROOT
// entry; the next change takes that chain as the root instead of nesting it.
TEST(FatGeoFat32, RetryAfterAnInterruptedChangeDoesNotNestTheRoot) {
  Fixture f(16, 600000, 16, false, 0x06);
  f.m->Open();
  {
    FAT_VOLUME v(f.m->Part());
    ASSERT_EQ(v.Init(), 0);
    ASSERT_EQ(v.HidePartitionType(), 0);
    uint32_t first = 0;
    ASSERT_EQ(v.CreateDynamicRoot(&first), 0);
    ASSERT_TRUE(v.fatVars->IsClust(first));
  }
  f.m->Close();
  EXPECT_EQ(MbrType(f.m->Image()), 0x3C);
  f.m->Open();
  {
    FAT_VOLUME v(f.m->Part());
    ASSERT_EQ(v.Init(), 0);
    FAT_LIMITS lim;
    Plan(&lim, 4096, FAT_TYPE_FAT32, f.m->Part()->ulSize);
    ASSERT_EQ(v.ChangeGeometry(&lim, 0), 0) << f.m->Log();
  }
  f.m->Close();
  const std::string out = f.m->Extract(ProbeSfdisk(f.m->Image()).size, "after.img");
  EXPECT_EQ(Fsck(out).status, 0) << Fsck(out).text;
  EXPECT_EQ(Mtools("mdir", out, {"-b", "::"}).out.find("DYN_ROOT"), std::string::npos);
  ExpectVolume(f, 4096, 32, "b");
}

// OS/2 extended attributes are indexed by cluster: a cluster-size change of
// a volume whose EA file cannot be read as one is refused before anything
// is moved, and leaves no copy of it behind.
TEST(FatGeoEa, ClusterSizeChangeWithACorruptEaFileIsRefused) {
  Fixture f(16, 60000, 4, false, 0x06);
  f.m->Close();
  const std::string image = f.m->Image() + "@@" + std::to_string(kTrack * 512);
  vt::test::WriteFile(f.tmp / "ea", std::string(2048, '\0'));
  ASSERT_EQ(Mtools("mcopy", image, {f.tmp / "ea", "::EADATA.SF"}).status, 0);
  f.m->Open();
  {
    FAT_VOLUME v(f.m->Part());
    ASSERT_EQ(v.Init(), 0);
    ASSERT_EQ(v.FileRename("EADATA.SF", "EA DATA. SF", 0), 0);
  }
  f.m->Close();
  const std::vector<uint8_t> before = vt::test::ReadSectors(f.m->Image(), 0, 4 * kCyl);
  f.m->Open();
  {
    FAT_VOLUME v(f.m->Part());
    ASSERT_EQ(v.Init(), 0);
    FAT_LIMITS lim;
    Plan(&lim, 1024, FAT_TYPE_FAT16, f.m->Part()->ulSize);
    EXPECT_EQ(v.ChangeGeometry(&lim, 0), KSERR_FAT_EA_FILE_CORRUPT);
    // Same cluster size: nothing to re-base.
    Plan(&lim, 2048, FAT_TYPE_FAT16, f.m->Part()->ulSize);
    EXPECT_EQ(v.ChangeGeometry(&lim, 0), 0) << f.m->Log();
  }
  f.m->Close();
  ExpectVolume(f, 2048, 16, "4");
  const std::string out = f.m->Extract(ProbeSfdisk(f.m->Image()).size, "after.img");
  EXPECT_EQ(Mtools("mdir", out, {"-a", "-b", "::"}).out.find("QXV"), std::string::npos);
}

}  // namespace

namespace {

// A fixed-seed sequence of changes on one volume, each picked at random
// among the choices the size table offers (a size anywhere in the range, on
// the cylinder grid).
TEST(FatGeoRandom, SequenceOfOfferedChangesKeepsTheVolumeSound) {
  Fixture f(16, 100000, 2, false, 0x06);
  std::mt19937 rng(20261217);
  for (int step = 0; step < 4; ++step) {
    f.m->Open();
    uint32_t bytes = 0, size = 0;
    uint8_t type = 0;
    {
      FAT_VOLUME v(f.m->Part());
      FAT_LIMITS lim;
      ASSERT_EQ(v.GetGeometryLimits(&lim, 0), 0);
      struct Range {
        uint32_t bytes, lo, hi;
        uint8_t type;
      };
      std::vector<Range> offered;
      for (uint32_t i = 0; i < FAT_LIMITS_CLUST_SIZES; ++i) {
        if (lim.fat16MinSects[i]) offered.push_back({512u << i, lim.fat16MinSects[i], lim.fat16MaxSects[i], 2});
        if (lim.fat32MinSects[i]) offered.push_back({512u << i, lim.fat32MinSects[i], lim.fat32MaxSects[i], 3});
      }
      ASSERT_FALSE(offered.empty());
      const Range r = offered[rng() % offered.size()];
      const uint32_t loCyl = static_cast<uint32_t>((r.lo + kTrack) / kCyl);
      const uint32_t hiCyl = static_cast<uint32_t>((r.hi + kTrack) / kCyl);
      size = PartSize(loCyl + (hiCyl > loCyl ? rng() % (hiCyl - loCyl + 1) : 0));
      bytes = r.bytes;
      type = r.type;
      SCOPED_TRACE("step " + std::to_string(step) + ": " + std::to_string(bytes) + " bytes, kind " +
                   std::to_string(type) + ", " + std::to_string(size) + " sectors");
      ASSERT_EQ(v.Init(), 0);
      Plan(&lim, bytes, type, size);
      ASSERT_EQ(v.ChangeGeometry(&lim, 0), 0) << f.m->Log();
    }
    f.m->Close();
    const SfdiskPart p = ProbeSfdisk(f.m->Image());
    EXPECT_EQ(p.size, size);
    const std::string out = f.m->Extract(p.size, "step.img");
    const FsckReport r = Fsck(out);
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.bytesPerClust, bytes);
    EXPECT_EQ(ProbeBlkid(out).uuid, f.before.uuid);
    ExpectExtracted(out, f.tmp.path(), f.files);
  }
}

}  // namespace

namespace {

// FAT16 to FAT32 keeps the FAT16 boot sector in "BOOTSECT.F16" (read-only,
// hidden, system); the way back boots from it again.
TEST(FatGeoBootFile, Fat16BootSectorIsSavedAndComesBack) {
  Fixture f(16, 600000, 16, false, 0x06);
  const std::vector<uint8_t> original = vt::test::ReadSectors(f.vol, 0, 1);
  ChangeOn(f, 4096, FAT_TYPE_FAT32);
  ExpectVolume(f, 4096, 32, "b");
  std::string out = f.m->Extract(ProbeSfdisk(f.m->Image()).size, "f32.img");
  vt::test::WriteFile(f.tmp / "orig.bin", std::string(original.begin(), original.end()));
  const auto t = Mtools("mtype", out, {"::BOOTSECT.F16"});
  ASSERT_EQ(t.status, 0) << t.err;
  vt::test::WriteFile(f.tmp / "saved.bin", t.out);
  EXPECT_EQ(vt::test::Run({"cmp", f.tmp / "orig.bin", f.tmp / "saved.bin"}).status, 0);
  const std::string dir = Mtools("mdir", out, {"-a", "::BOOTSECT.F16"}).out;
  EXPECT_NE(dir.find("BOOTSECT F16"), std::string::npos) << dir;
  const std::string attrs = Mtools("mattrib", out, {"::BOOTSECT.F16"}).out;
  for (const char* a : {"A", "R", "S", "H"}) EXPECT_NE(attrs.find(a), std::string::npos) << attrs;
  // The FAT32 boot code is ours.
  const std::vector<uint8_t> b32 = vt::test::ReadSectors(out, 0, 1);
  EXPECT_NE(std::string(b32.begin() + 0x5A, b32.end()).find("A kernel file is missing"), std::string::npos);

  EXPECT_TRUE(ChangeOn(f, 8192, FAT_TYPE_FAT16) & PI_QUARANTINED);
  ExpectVolume(f, 8192, 16, "6");
  out = f.m->Extract(ProbeSfdisk(f.m->Image()).size, "f16.img");
  // mkfs.fat's boot code is back behind the new parameter block.
  const std::vector<uint8_t> b16 = vt::test::ReadSectors(out, 0, 1);
  EXPECT_TRUE(std::equal(original.begin() + 0x3E, original.end(), b16.begin() + 0x3E));
  EXPECT_TRUE(std::equal(original.begin(), original.begin() + 3, b16.begin()));
}

// Without the file the way back writes the built-in FAT16 boot sector (our
// boot program); a logical partition gets no file at all.
TEST(FatGeoBootFile, Fat32WithoutTheFileGetsTheBuiltInSector) {
  Fixture f(32, 600000, 1, false, 0x0B);
  EXPECT_TRUE(ChangeOn(f, 8192, FAT_TYPE_FAT16) & PI_QUARANTINED);
  ExpectVolume(f, 8192, 16, "6");
  const std::string out = f.m->Extract(ProbeSfdisk(f.m->Image()).size, "f16.img");
  const std::vector<uint8_t> b = vt::test::ReadSectors(out, 0, 1);
  EXPECT_EQ(b[0], 0xEB);
  EXPECT_EQ(b[1], 0x3C);
  EXPECT_EQ(std::string(b.begin() + 3, b.begin() + 11), "MSWIN4.0");
  EXPECT_NE(std::string(b.begin() + 0x3E, b.end()).find("A kernel file is missing"), std::string::npos);
  EXPECT_NE(vt::test::Run({"file", "-b", out}).out.find("FAT (16 bit)"), std::string::npos);
}

TEST(FatGeoBootFile, LogicalPartitionWritesNoFile) {
  Fixture f(16, 600000, 16, false, 0x06);
  f.m->Open();
  {
    FAT_VOLUME v(f.m->Part());
    ASSERT_EQ(v.Init(), 0);
    // The record as a logical drive's: the file is for primaries only.
    f.m->Part()->ulFlags |= PI_LOGICAL;
    FAT_LIMITS lim;
    Plan(&lim, 4096, FAT_TYPE_FAT32, f.m->Part()->ulSize);
    const int rc = v.ChangeGeometry(&lim, 0);
    f.m->Part()->ulFlags &= ~PI_LOGICAL;
    ASSERT_EQ(rc, 0) << f.m->Log();
  }
  f.m->Close();
  const std::string out = f.m->Extract(ProbeSfdisk(f.m->Image()).size, "f32.img");
  EXPECT_EQ(Fsck(out).status, 0);
  EXPECT_NE(Mtools("mtype", out, {"::BOOTSECT.F16"}).status, 0);
}

}  // namespace
