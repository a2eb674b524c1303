// FAT limits: the choices of a FAT resize kept consistent by every setter
// (size, cluster size, FAT kind, root capacity), the 64 KB preference, the
// per-cluster-size figures, and the batch's preset refused when it is not a
// geometry the FAT can have.
#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "engine/core/kernel/kspref.h"
#include "engine/fs/fat/fatgeom.h"
#include "engine/fs/fat/fatlimits.h"
#include "tests/support/test_bridge.h"

namespace {

constexpr uint32_t kCyl = 255 * 63;

// Size ranges per cluster size as the volume's analysis gives them for an
// empty volume: FAT12/16 with c sectors a cluster c x 4096 + 65 to
// c x 65278 + 543; FAT32 (4 KB to 32 KB) c x 65792 + 1060 to
// c x 2097152 + 32800.
struct Tables {
  uint32_t f16Min[8] = {}, f16Max[8] = {}, f32Min[8] = {}, f32Max[8] = {}, clusts[8] = {};
  uint64_t slack[8] = {}, data[8] = {};
};

Tables Formula(bool withFat32 = true) {
  Tables t;
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t c = 1u << i;
    t.f16Min[i] = c * 4096 + 65;
    t.f16Max[i] = c * 65278 + 543;
    if (withFat32 && c >= 8 && c <= 64) {
      t.f32Min[i] = c * 65792 + 1060;
      t.f32Max[i] = c * 2097152 + 32800;
    }
    t.slack[i] = uint64_t{1000} * c * 512;
    t.data[i] = uint64_t{5000} * 512 + i;
  }
  return t;
}

class FatLimitsTest : public ::testing::Test {
 protected:
  // A volume of `total` sectors, `spc` sectors a cluster, on a record without
  // a cylinder grid (sizes are planned as asked) unless `grid`.
  std::unique_ptr<FAT_LIMITS> Make(const Tables& t, uint32_t total, uint32_t spc, uint32_t usedRoot = 10,
                                   uint8_t fsCode = FS_FAT, bool grid = false) {
    pi_ = partition_info_tag{};
    pi_.ulStart = 63;
    pi_.ulSize = total;
    pi_.ulMaxSize = 0xFFFFFFFFu;
    pi_.ucFsType = fsCode;
    if (grid) {
      pi_.ulCylSects = kCyl;
      pi_.ulToNextCyl = kCyl - 63;
    }
    auto l = std::make_unique<FAT_LIMITS>();
    EXPECT_EQ(l->Init(t.f16Min, t.f16Max, t.f32Min, t.f32Max, t.clusts, t.slack, t.data, total, spc, 512, usedRoot,
                      512, 1 + 2 * 200 + 32, 1, &pi_),
              0);
    return l;
  }
  void Allow64K(bool allow) {
    prefs_.allow64KClusters = allow ? 1 : 0;
    bridge_.reset();  // the old bridge hands `ui` back before the new one takes it
    bridge_ = std::make_unique<vt::test::TestBridge>(&prefs_);
  }
  void SetUp() override { Allow64K(false); }

  partition_info_tag pi_{};
  PREFERENCES prefs_;
  std::unique_ptr<vt::test::TestBridge> bridge_;
};

TEST_F(FatLimitsTest, ConstructedAsFat16WithNothingChosen) {
  FAT_LIMITS l;
  EXPECT_EQ(l.GetFatType(), FAT_TYPE_FAT16);
  EXPECT_EQ(l.GetClustSize(), 0u);
  EXPECT_EQ(l.GetRootCapacity(), 0u);
  EXPECT_EQ(l.clustIndex, 0u);
}

TEST_F(FatLimitsTest, InitTakesThePresentVolume) {
  auto l = Make(Formula(), 204800, 4);
  EXPECT_EQ(l->GetClustSize(), 2048u);
  EXPECT_EQ(l->GetSize(), 204800u);
  EXPECT_EQ(l->GetFatType(), FAT_TYPE_FAT16);
  EXPECT_EQ(l->GetRootCapacity(), 512u);
  EXPECT_EQ(l->GetOriginalRootCapacity(), 512u);
  EXPECT_EQ(l->GetUsedRootEntries(), 10u);
  // The overall range is the FAT16 tables' (64 KB not allowed).
  EXPECT_EQ(l->GetMinSize(), 4161u);
  EXPECT_EQ(l->GetMaxSize(), 64u * 65278 + 543);
  EXPECT_EQ(l->HaveParmsChanged(), 0);
  EXPECT_EQ(l->IsFat16Available(), 1);
  EXPECT_EQ(l->IsFat32Available(), 1);
  EXPECT_EQ(l->reservedSects, 1u);
}

TEST_F(FatLimitsTest, FatThirtyTwoVolumeCountsAsTypeThreeWithOneReservedSector) {
  auto l = Make(Formula(), 1000000, 8, 0, FS_FAT32);
  EXPECT_EQ(l->GetFatType(), FAT_TYPE_FAT32);
  EXPECT_EQ(l->origFatType, FAT_TYPE_FAT32);
  EXPECT_EQ(l->reservedSects, 1u);
  EXPECT_EQ(l->GetRootCapacity(), 0u);
  EXPECT_EQ(l->GetMinSize(), 8u * 65792 + 1060);
}

TEST_F(FatLimitsTest, Without64KPreferenceIndexSevenIsNeverOffered) {
  auto l = Make(Formula(), 204800, 4);
  EXPECT_EQ(l->GetValidClustSizes(), 0x7Fu);
  l->SetClustSize(65536);
  EXPECT_EQ(l->GetClustSize(), 2048u);
  EXPECT_EQ(l->prefClustBytes, 2048u);
  EXPECT_EQ(l->GetSize(), 204800u);
}

TEST_F(FatLimitsTest, With64KPreferenceTheSizeMovesIntoItsRange) {
  Allow64K(true);
  auto l = Make(Formula(), 204800, 4);
  EXPECT_EQ(l->GetValidClustSizes(), 0xFFu);
  l->SetClustSize(65536);
  EXPECT_EQ(l->GetClustSize(), 65536u);
  EXPECT_EQ(l->GetSize(), 128u * 4096 + 65);
  EXPECT_EQ(l->HaveParmsChanged(), 1);
}

TEST_F(FatLimitsTest, FatThirtyTwoOffersNoIndexSeven) {
  Allow64K(true);
  Tables t = Formula();
  t.f32Min[7] = 1;
  t.f32Max[7] = 0xFFFFFFF0u;
  auto l = Make(t, 1000000, 8, 0, FS_FAT32);
  EXPECT_EQ(l->GetValidClustSizes(), 0x78u);
}

TEST_F(FatLimitsTest, SizeOutsideEveryRangeKeepsClusterAndType) {
  Tables t;
  t.f16Min[2] = 10000;
  t.f16Max[2] = 20000;
  t.f16Min[5] = 50000;
  t.f16Max[5] = 60000;
  auto l = Make(t, 15000, 4);
  l->SetSize(30000);
  EXPECT_EQ(l->GetSize(), 30000u);
  EXPECT_EQ(l->GetClustSize(), 2048u);
  EXPECT_EQ(l->GetFatType(), FAT_TYPE_FAT16);
  // Inside the 16 KB range: that cluster size is taken.
  l->SetSize(55000);
  EXPECT_EQ(l->GetClustSize(), 16384u);
  // Back into the 2 KB range: the preferred size again.
  l->SetSize(12000);
  EXPECT_EQ(l->GetClustSize(), 2048u);
}

TEST_F(FatLimitsTest, FirstSetSizeAppliesTheRecommendedClusterSize) {
  auto l = Make(Formula(), 600000, 16);
  EXPECT_EQ(l->GetClustSize(), 8192u);
  EXPECT_EQ(l->GetRecClustSize(), 2048u);
  l->SetSize(200000);
  EXPECT_EQ(l->GetClustSize(), 2048u);
  // Beyond the 2 KB range: the first of the order whose range holds it.
  l->SetSize(600000);
  EXPECT_EQ(l->GetClustSize(), 8192u);
}

TEST_F(FatLimitsTest, SetClustSizeMovesThePlannedSizeIntoItsRange) {
  auto l = Make(Formula(), 204800, 4);
  l->SetClustSize(512);
  EXPECT_EQ(l->GetClustSize(), 512u);
  EXPECT_EQ(l->GetSize(), 65278u + 543);
  l->SetClustSize(32768);
  EXPECT_EQ(l->GetSize(), 64u * 4096 + 65);
}

TEST_F(FatLimitsTest, ChoicesWhoseRangeLiesBeyondThePartitionsLargestSizeAreRefused) {
  Tables t = Formula();
  auto l = std::make_unique<FAT_LIMITS>();
  partition_info_tag pi{};
  pi.ulStart = 63;
  pi.ulSize = 204800;
  pi.ulMaxSize = 300000;  // the 32 KB range starts at 262209, the 64 KB one above
  pi.ucFsType = FS_FAT;
  ASSERT_EQ(l->Init(t.f16Min, t.f16Max, t.f32Min, t.f32Max, t.clusts, t.slack, t.data, 204800, 4, 512, 10, 512,
                    433, 1, &pi),
            0);
  EXPECT_EQ(l->GetMaxSize(), 300000u);
  l->SetClustSize(32768);
  EXPECT_EQ(l->GetClustSize(), 32768u);
  EXPECT_EQ(l->GetSize(), 262209u);
  Allow64K(true);
  auto k = std::make_unique<FAT_LIMITS>();
  ASSERT_EQ(k->Init(t.f16Min, t.f16Max, t.f32Min, t.f32Max, t.clusts, t.slack, t.data, 204800, 4, 512, 10, 512,
                    433, 1, &pi),
            0);
  k->SetClustSize(65536);
  EXPECT_EQ(k->GetClustSize(), 2048u);
  EXPECT_LE(k->GetSize(), 300000u);
  // FAT32 needs at least 527396 sectors here.
  k->SetFatType(FAT_TYPE_FAT32);
  EXPECT_EQ(k->GetFatType(), FAT_TYPE_FAT16);
  EXPECT_LE(k->GetSize(), 300000u);
}

TEST_F(FatLimitsTest, FatTypeWithoutTablesIsRefused) {
  auto l = Make(Formula(false), 1000000, 16);
  EXPECT_EQ(l->IsFat32Available(), 0);
  l->SetFatType(FAT_TYPE_FAT32);
  EXPECT_EQ(l->GetFatType(), FAT_TYPE_FAT16);
  EXPECT_EQ(l->reqFatType, FAT_TYPE_FAT16);
}

TEST_F(FatLimitsTest, FatTypeThirtyTwoTakesItsFirstFittingClusterAndNoRoot) {
  auto l = Make(Formula(), 1000000, 16);
  l->SetFatType(FAT_TYPE_FAT32);
  EXPECT_EQ(l->GetFatType(), FAT_TYPE_FAT32);
  EXPECT_EQ(l->GetClustSize(), 4096u);
  EXPECT_EQ(l->GetRootCapacity(), 0u);
  EXPECT_EQ(l->GetValidClustSizes(), 0x78u);
  // A FAT32 volume too small for FAT32 is moved up into the FAT32 range.
  auto s = Make(Formula(), 300000, 8);
  s->SetFatType(FAT_TYPE_FAT32);
  EXPECT_EQ(s->GetFatType(), FAT_TYPE_FAT32);
  EXPECT_EQ(s->GetSize(), 8u * 65792 + 1060);
  EXPECT_EQ(s->GetClustSize(), 4096u);
}

struct RootCase {
  uint32_t used, min, max;
};

TEST_F(FatLimitsTest, RootCapacityRangeFollowsTheEntriesInUse) {
  for (const RootCase c : {RootCase{300, 512, 1024}, RootCase{700, 704, 1024}, RootCase{512, 512, 1024},
                           RootCase{1030, 1040, 1040}}) {
    auto l = Make(Formula(), 204800, 4, c.used);
    EXPECT_EQ(l->GetMinRootEntries(), c.min) << c.used;
    EXPECT_EQ(l->GetMaxRootEntries(), c.max) << c.used;
  }
}

TEST_F(FatLimitsTest, RootCapacityStepsByClusterOrBySector) {
  // Geometry unchanged, 2 KB clusters: a cluster holds 64 entries.
  auto l = Make(Formula(), 204800, 4);
  EXPECT_EQ(l->GetRootIncrement(), 64u);
  l->SetRootCapacity(800);
  EXPECT_EQ(l->GetRootCapacity(), 800u);
  EXPECT_EQ(l->HaveParmsChanged(), 1);
  l->SetRootCapacity(2000);  // beyond the maximum: kept
  EXPECT_EQ(l->GetRootCapacity(), 800u);
  EXPECT_EQ(l->reqRootEntries, 2000u);
  // 16 KB clusters and the geometry unchanged: the capacity can't change.
  auto big = Make(Formula(), 1000000, 32);
  EXPECT_EQ(big->GetRootIncrement(), 512u);
  big->SetRootCapacity(800);
  EXPECT_EQ(big->GetRootCapacity(), 512u);
  // Once the size changes a sector's worth is the step.
  big->SetSize(900000);
  EXPECT_EQ(big->GetRootIncrement(), 16u);
  big->SetRootCapacity(801);
  EXPECT_EQ(big->GetRootCapacity(), 816u);  // whole sectors of entries
}

TEST_F(FatLimitsTest, ClusterInfoReportsSectorsAndMergesTheRange) {
  auto l = Make(Formula(), 204800, 4);
  uint32_t total = 0, slack = 0, lo = 7, hi = 7;
  l->GetClustInfo(4096, &total, &slack, &lo, &hi);
  EXPECT_EQ(slack, 8000u);
  EXPECT_EQ(total, 8000u + 5000);
  EXPECT_EQ(lo, 8u * 4096 + 65);
  EXPECT_EQ(hi, 8u * 65278 + 543);
  // FAT32: the smaller non-zero minimum and the larger maximum win.
  auto f = Make(Formula(), 1000000, 8, 0, FS_FAT32);
  lo = 100;
  hi = 100;
  f->GetClustInfo(4096, &total, &slack, &lo, &hi);
  EXPECT_EQ(lo, 100u);
  EXPECT_EQ(hi, 8u * 2097152 + 32800);
  lo = 0;
  f->GetClustInfo(4096, &total, &slack, &lo, &hi);
  EXPECT_EQ(lo, 8u * 65792 + 1060);
  // A size that is no cluster size gives nothing.
  f->GetClustInfo(3000, &total, &slack, &lo, &hi);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(slack, 0u);
}

TEST_F(FatLimitsTest, SizesFollowTheCylinderGridWithinTheRange) {
  auto l = Make(Formula(), 204800, 4, 10, FS_FAT, true);
  l->SetSize(48232);
  EXPECT_EQ(l->GetSize(), 48132u);
  // The overall minimum (4161) lies below the first boundary (16002).
  l->SetSize(1);
  EXPECT_EQ(l->GetSize(), 16002u);
  EXPECT_GE(l->GetSize(), l->GetMinSize());
}

struct BatchCase {
  uint32_t bytes;
  uint8_t type;
  uint32_t root;
  int want;
};

TEST_F(FatLimitsTest, BatchPresetIsCheckedBeforeItIsTaken) {
  const BatchCase cases[] = {
      {4096, 3, 512, 0},     {4096, 3, 0, 0},       {512, 2, 512, 0},      {65536, 2, 1024, 0},
      {2048, 2, 704, 0},     {3000, 2, 512, 615},   {256, 2, 512, 615},    {131072, 2, 512, 615},
      {0, 2, 512, 615},      {4096, 1, 512, 615},   {4096, 4, 512, 615},   {4096, 0, 512, 615},
      {4096, 2, 0, 615},     {4096, 2, 511, 615},   {4096, 2, 1025, 615},  {4096, 3, 70000, 615},
  };
  for (const BatchCase& c : cases) {
    FAT_LIMITS l;
    const int rc = l.InitFATLimitsForBatch(c.bytes, c.type, c.root);
    EXPECT_EQ(rc, c.want) << c.bytes << " " << int{c.type} << " " << c.root;
    if (rc == 0) {
      EXPECT_EQ(l.GetClustSize(), c.bytes);
      EXPECT_EQ(l.GetFatType(), c.type);
      EXPECT_EQ(l.rootCapacity, c.root);
    } else {
      EXPECT_EQ(l.GetClustSize(), 0u);
      EXPECT_EQ(l.GetFatType(), FAT_TYPE_FAT16);
      EXPECT_EQ(l.rootCapacity, 0u);
    }
  }
}

TEST_F(FatLimitsTest, NothingChangedUntilAChoiceDiffers) {
  auto l = Make(Formula(), 204800, 4);
  EXPECT_EQ(l->HaveParmsChanged(), 0);
  l->SetSize(204800);
  EXPECT_EQ(l->HaveParmsChanged(), 0);
  l->SetSize(204801);
  EXPECT_EQ(l->HaveParmsChanged(), 1);
  l->SetSize(204800);
  EXPECT_EQ(l->HaveParmsChanged(), 0);
  l->SetFatType(FAT_TYPE_FAT32);
  EXPECT_EQ(l->HaveParmsChanged(), 1);
}

}  // namespace
