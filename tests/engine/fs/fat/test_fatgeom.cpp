// FAT geometry: the one FAT-kind rule, the layout arithmetic against known
// layouts and against mkfs.fat, reading boot sectors (mkfs.fat's and
// hand-patched ones) against fsck.fat's report, and our own layouts written
// through the disk library and judged by fsck.fat and mtools.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/kspref.h"
#include "engine/core/kernel/uibridge.h"
#include "engine/fs/fat/fatgeom.h"
#include "engine/fs/fat/fattable.h"
#include "tests/engine/fs/fat/fat_fixture.h"

namespace {

using namespace fattest;
using vt::test::HaveTool;
using vt::test::ReadFile;
using vt::test::ReadSectors;
using vt::test::TempDir;
using vt::test::WriteFile;

std::unique_ptr<FAT_VARS> NewVars() { return std::unique_ptr<FAT_VARS>(new FAT_VARS); }

// The layout a format asks for: 1 reserved sector, 512-byte sectors, no
// alignment, 2 FATs.
std::unique_ptr<FAT_VARS> Layout(uint32_t total, uint32_t spc, bool fat32, uint16_t root = 512, int* rc = nullptr) {
  auto v = NewVars();
  const int r = v->CalculateVars(1, 512, total, spc, 0, 2, fat32 ? 0 : root, fat32 ? 1 : 0);
  if (rc) *rc = r;
  else EXPECT_EQ(r, 0) << "total " << total << " spc " << spc;
  return v;
}

// Entries a FAT of the geometry holds at the kind's entry width.
uint64_t EntriesHeld(const FAT_VARS& v) {
  const uint64_t bytes = uint64_t{v.bytesPerSect} * v.sectsPerFat;
  return v.fatType == FAT_TYPE_FAT12 ? bytes * 2 / 3 : v.fatType == FAT_TYPE_FAT16 ? bytes / 2 : bytes / 4;
}

// ---------------------------------------------------------------------------
// The FAT kind.

TEST(FatKind, OneRuleForEveryClusterCount) {
  struct {
    uint32_t clusters;
    uint8_t kind;
  } rows[] = {{0, 1}, {1, 1}, {4084, 1}, {4085, 2}, {4086, 2}, {65278, 2}, {65524, 2}, {65525, 3}, {65526, 3},
              {0x0FFFFFF5, 3}, {0xFFFFFFFF, 3}};
  for (const auto& r : rows) EXPECT_EQ(FatKindFromClusters(r.clusters), r.kind) << r.clusters;
  EXPECT_EQ(FatMaxClusters(FAT_TYPE_FAT12), 4084u);
  EXPECT_EQ(FatMaxClusters(FAT_TYPE_FAT16), 65524u);
  EXPECT_EQ(FatMaxClusters(FAT_TYPE_FAT32), 0x0FFFFFF5u);
  // The FAT's size follows the same rule: 12-bit entries exactly below 4085.
  EXPECT_EQ(CalculateSectsPerFat(4084, 512, 0), 12u);  // 4084 + 2044 + 3 bytes
  EXPECT_EQ(CalculateSectsPerFat(4085, 512, 0), 16u);  // 2 x 4085 + 4 bytes
  EXPECT_EQ(CalculateSectsPerFat(65278, 512, 0), 255u);
  EXPECT_EQ(CalculateSectsPerFat(196890, 512, 1), 1540u);
}

TEST(FatKind, PartitionTypeFollowsTheKind) {
  struct {
    uint8_t kind;
    uint32_t total;
    bool low;
    uint8_t type;
  } rows[] = {
      {FAT_TYPE_FAT12, 32737, true, 0x01},     // a 4084-cluster FAT12 is 0x01, whatever its size
      {FAT_TYPE_FAT12, 200000, false, 0x01},
      {FAT_TYPE_FAT16, 32768, true, 0x04},
      {FAT_TYPE_FAT16, 65535, false, 0x04},
      {FAT_TYPE_FAT16, 65536, true, 0x06},
      {FAT_TYPE_FAT16, 65536, false, 0x0E},
      {FAT_TYPE_FAT32, 200000, true, 0x0B},
      {FAT_TYPE_FAT32, 200000, false, 0x0C},
      {0, 1000, true, 0},
  };
  for (const auto& r : rows) EXPECT_EQ(FatPartitionType(r.kind, uint64_t{r.total} * 512, r.low), r.type) << int{r.kind} << " " << r.total;
}

// ---------------------------------------------------------------------------
// Layout arithmetic.

TEST(FatLayout, KnownLayouts) {
  struct Row {
    uint32_t total, spc;
    bool fat32;
    uint8_t kind;
    uint32_t spf, rootEntries, clusters, volTotal, reserved;
  } rows[] = {
      // Capped at the 255-sector FAT16: the surplus becomes root sectors, the
      // trimming gives clusters back, and the total ends where the FAT reaches.
      {4192256, 64, false, FAT_TYPE_FAT16, 255, 1536, 65278, 4178399, 1},
      {2095104, 32, false, FAT_TYPE_FAT16, 255, 1024, 65278, 2089471, 1},
      {1046528, 16, false, FAT_TYPE_FAT16, 255, 1024, 65278, 1045023, 1},
      {4178367, 64, false, FAT_TYPE_FAT16, 255, 512, 65278, 4178367, 1},  // 32 sectors to spare
      {204800, 4, false, FAT_TYPE_FAT16, 200, 512, 51091, 204800, 1},       // 100 MB
      {40960, 4, false, FAT_TYPE_FAT16, 40, 512, 10211, 40960, 1},          // 20 MB
      {32768, 4, false, FAT_TYPE_FAT16, 32, 512, 8167, 32768, 1},
      {32729, 8, false, FAT_TYPE_FAT12, 12, 512, 4084, 32729, 1},
      // Would be a 4085-cluster FAT12: the FAT's reach stops at 4084 clusters
      // and the freed sectors widen the FATs.
      {32737, 8, false, FAT_TYPE_FAT12, 16, 512, 4084, 32737, 1},
      {200000, 1, true, FAT_TYPE_FAT32, 1540, 0, 196888, 200000, 32},
  };
  for (const Row& r : rows) {
    auto v = Layout(r.total, r.spc, r.fat32);
    SCOPED_TRACE(std::to_string(r.total) + " sectors, " + std::to_string(r.spc) + " per cluster");
    EXPECT_EQ(v->fatType, r.kind);
    EXPECT_EQ(v->sectsPerFat, r.spf);
    EXPECT_EQ(v->rootEntries, r.rootEntries);
    EXPECT_EQ(v->clustCount, r.clusters);
    EXPECT_EQ(v->totalSects, r.volTotal);
    EXPECT_EQ(v->reservedSects, r.reserved);
    EXPECT_EQ(v->numFats, 2);
    EXPECT_EQ(v->fatMirrored, 1u);
    EXPECT_EQ(v->fsInfoSect, 1);
    EXPECT_EQ(v->backupBootSect, 6);
  }
}

// Every layout over a range of sizes and cluster sizes is one kind, its FAT
// holds its clusters, and it fits the total it was given.
TEST(FatLayout, SweepKeepsKindFatAndTotalConsistent) {
  uint32_t layouts = 0;
  for (uint32_t spc : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u}) {
    for (uint64_t total = 2000; total <= 8500000; total = total * 1009 / 1000 + 7) {
      for (uint16_t root : {uint16_t{512}, uint16_t{1024}}) {
        auto v = NewVars();
        const int rc = v->CalculateVars(1, 512, static_cast<uint32_t>(total), spc, 0, 2, root, 0);
        if (rc != 0) {
          EXPECT_TRUE(rc == KSERR_FAT_BAD_PARMS || rc == KSERR_FAT_ROOT_TOO_BIG) << rc;
          continue;
        }
        ++layouts;
        SCOPED_TRACE(std::to_string(total) + "/" + std::to_string(spc) + "/" + std::to_string(root));
        ASSERT_NE(v->fatType, FAT_TYPE_FAT32);
        EXPECT_EQ(v->fatType, FatKindFromClusters(v->clustCount));
        EXPECT_LE(v->clustCount, 65278u);
        EXPECT_GE(EntriesHeld(*v), uint64_t{v->clustCount} + 2);
        EXPECT_LE(v->totalSects, total);
        EXPECT_LE(uint64_t{v->FirstDataSect()} + uint64_t{v->clustCount} * spc, v->totalSects);
        EXPECT_EQ(v->clustCount, (v->totalSects - v->FirstDataSect()) / spc);
        EXPECT_LE(v->sectsPerFat, 0xFFFFu);
        EXPECT_GE(v->rootEntries, root);
        EXPECT_LE(v->rootEntries, 1536);
        EXPECT_EQ(uint32_t{v->rootEntries} % 16, 0u);  // whole root sectors
      }
    }
  }
  EXPECT_GT(layouts, 1000u);

  for (uint32_t spc : {1u, 8u, 64u}) {
    for (uint64_t total = 600000; total <= 134215680; total = total * 13 / 10) {
      auto v = NewVars();
      const int rc = v->CalculateVars(1, 512, static_cast<uint32_t>(total), spc, 0, 2, 0, 1);
      if (rc != 0) {
        EXPECT_EQ(rc, KSERR_FAT_BAD_PARMS);
        continue;
      }
      SCOPED_TRACE(std::to_string(total) + "/" + std::to_string(spc));
      EXPECT_EQ(v->fatType, FAT_TYPE_FAT32);
      EXPECT_EQ(FatKindFromClusters(v->clustCount), FAT_TYPE_FAT32);
      EXPECT_EQ(v->reservedSects, 32u);
      EXPECT_EQ(v->rootEntries, 0);
      EXPECT_EQ(v->GetRootSects(), 0u);
      EXPECT_GE(EntriesHeld(*v), uint64_t{v->clustCount} + 2);
      EXPECT_LE(uint64_t{v->FirstDataSect()} + uint64_t{v->clustCount} * spc, v->totalSects);
    }
  }
}

// The slack that an alignment target adds goes into the FATs (FAT32) or is
// shared between the FATs and the root (FAT12/16); the data area then starts
// on the target's cluster boundary.
TEST(FatLayout, AlignmentTargetPutsTheDataAreaOnTheBoundary) {
  EXPECT_EQ(AlignFat(5, 3, 4), 2u);
  EXPECT_EQ(AlignFat(5, 5, 4), 0u);
  EXPECT_EQ(AlignFat(0, 7, 8), 1u);
  EXPECT_EQ(AlignFat(9, 7, 0), 0u);
  for (uint32_t target : {1u, 3u, 100u, 1023u}) {
    auto a = NewVars();
    ASSERT_EQ(a->CalculateVars(1, 512, 1048576, 8, target, 2, 0, 1), 0);
    EXPECT_EQ(a->FirstDataSect() % 8, target % 8) << target;
    auto b = NewVars();
    ASSERT_EQ(b->CalculateVars(1, 512, 204800, 4, target, 2, 512, 0), 0);
    EXPECT_EQ(b->FirstDataSect() % 4, target % 4) << target;
    EXPECT_EQ(b->fatType, FatKindFromClusters(b->clustCount));
  }
}

TEST(FatLayout, RefusesWhatCannotBeLaidOut) {
  struct Row {
    uint32_t bps, total, spc;
    uint16_t nFats, root;
    int fat32, rc;
  } rows[] = {
      {512, 204800, 0, 2, 512, 0, KSERR_FAT_BAD_PARMS},     // no cluster size
      {512, 204800, 3, 2, 512, 0, KSERR_FAT_BAD_PARMS},     // not a power of two
      {512, 204800, 4, 0, 512, 0, KSERR_FAT_BAD_PARMS},     // no FAT
      {0, 204800, 4, 2, 512, 0, KSERR_FAT_BAD_PARMS},
      {500, 204800, 4, 2, 512, 0, KSERR_FAT_BAD_PARMS},
      {512, 100, 1, 2, 512, 0, KSERR_FAT_BAD_PARMS},        // no room for data
      {512, 2000, 8, 2, 512, 0, KSERR_FAT_BAD_PARMS},       // FAT12 below 256 clusters
      {512, 204800, 4, 2, 2000, 0, KSERR_FAT_ROOT_TOO_BIG}, // root above 1536 entries
      {512, 100000, 8, 2, 0, 1, KSERR_FAT_BAD_PARMS},       // FAT32 of 12k clusters
      {512, 4194304, 1, 2, 0, 1, KSERR_FAT_BAD_PARMS},      // FAT32 above 2097152 clusters
      {512, 204800, 4, 2, 512, 0, 0},
  };
  for (const Row& r : rows) {
    auto v = NewVars();
    EXPECT_EQ(v->CalculateVars(1, r.bps, r.total, r.spc, 0, r.nFats, r.root, r.fat32), r.rc)
        << r.bps << "/" << r.total << "/" << r.spc << "/" << r.nFats << "/" << r.root;
  }
  // The record of unusable arguments is zeros, never a division by zero.
  FAT_PARMS p;
  CalculateFAT(1, 512, 1000, 0, 0, 2, 512, 0, &p);
  EXPECT_EQ(p.clustCount, 0u);
  CalculateFAT(1, 0, 1000, 4, 0, 2, 512, 0, &p);
  EXPECT_EQ(p.sectsPerFat, 0u);
  CalculateFAT(1, 512, 1000, 4, 0, 0, 512, 0, &p);
  EXPECT_EQ(p.dataSects, 0u);
}

// A FAT16 asked of a partition far larger than 65278 clusters of that size
// is not refused: the volume ends where its FAT's reach ends.
TEST(FatLayout, OversizedTotalEndsWhereTheFatReaches) {
  auto v = Layout(4192256, 2, false);
  EXPECT_EQ(v->fatType, FAT_TYPE_FAT16);
  EXPECT_EQ(v->clustCount, 65278u);
  EXPECT_EQ(v->sectsPerFat, 255u);
  EXPECT_EQ(v->totalSects, v->FirstDataSect() + 65278u * 2);
  EXPECT_GT(v->GetRootSects(), 32u);
  EXPECT_LE(v->GetRootSects(), 64u);
}

// ---------------------------------------------------------------------------
// Cluster size of a new volume.

class AllowBridge {
 public:
  explicit AllowBridge(bool allow64K) : bridge_(&prefs_), saved_(ui) {
    prefs_.allow64KClusters = allow64K ? 1 : 0;
    ui = &bridge_;
  }
  ~AllowBridge() { ui = saved_; }

 private:
  PREFERENCES prefs_;
  UIBRIDGE bridge_;
  UIBRIDGE* saved_;
};

TEST(FatClustSize, NewVolumes) {
  struct {
    uint32_t sects;
    int rc;
    uint8_t spc;
  } fat16[] = {{32737, 0, 8},    {32768, 0, 4},     {260096, 0, 4},   {260097, 0, 8},   {522240, 0, 8},
               {1046528, 0, 16}, {2095104, 0, 32},  {4192256, 0, 64}, {4192257, 727, 0}, {6291456, 727, 0}},
    fat32[] = {{16775168, 0, 8}, {16775169, 0, 16}, {33552384, 0, 16}, {67106816, 0, 32},
               {134215680, 0, 64}, {134215681, 727, 0}};
  AllowBridge noBig(false);
  for (const auto& r : fat16) {
    uint8_t spc = 0;
    EXPECT_EQ(FatSelectClustSize(r.sects, &spc), r.rc) << r.sects;
    if (r.rc == 0) {
      EXPECT_EQ(spc, r.spc) << r.sects;
    }
  }
  for (const auto& r : fat32) {
    uint8_t spc = 0;
    EXPECT_EQ(FatSelectFat32ClustSize(r.sects, &spc), r.rc) << r.sects;
    if (r.rc == 0) {
      EXPECT_EQ(spc, r.spc) << r.sects;
    }
  }
  {
    AllowBridge big(true);
    uint8_t spc = 0;
    EXPECT_EQ(FatSelectClustSize(6291456, &spc), 0);  // 3 GB with 64 KB clusters
    EXPECT_EQ(spc, 128);
    EXPECT_EQ(FatSelectClustSize(8386561, &spc), KSERR_FAT_NO_CLUST_SIZE);
  }
  ui = nullptr;
  uint8_t spc = 0;
  EXPECT_EQ(FatSelectClustSize(6291456, &spc), KSERR_FAT_NO_CLUST_SIZE);  // nobody allows it
}

// ---------------------------------------------------------------------------
// Boot sectors in memory.

// A partition record and disk as the boot-sector writer reads them.
struct FakePart {
  disk_info_tag disk{};
  partition_info_tag pi{};
  FakePart(uint32_t start, bool logical, const char* label = "") {
    disk.usHeads = 255;
    disk.usSectsPerTrack = 63;
    pi.pDisk = &disk;
    pi.ulStart = start;
    pi.ulCylSects = 255 * 63;
    pi.ulToNextCyl = pi.ulCylSects - start % pi.ulCylSects;
    if (logical) pi.ulFlags |= PI_LOGICAL;
    std::strncpy(pi.szLabel, label, sizeof pi.szLabel - 1);
  }
};

uint32_t Le32(const std::vector<uint8_t>& s, size_t off) { return get_le32(s.data(), off); }
uint16_t Le16(const std::vector<uint8_t>& s, size_t off) { return get_le16(s.data(), off); }

std::vector<uint8_t> NoiseSector(uint32_t seed) {
  const std::string p = Pattern(512, seed);
  return std::vector<uint8_t>(p.begin(), p.end());
}

TEST(FatBoot, CreateBootPatchesOnlyTheParameterFields) {
  for (bool fat32 : {false, true}) {
    SCOPED_TRACE(fat32 ? "FAT32" : "FAT16");
    auto v = fat32 ? Layout(1048576, 8, true) : Layout(204800, 4, false);
    v->serialNum = 0x1234ABCD;
    if (fat32) v->rootClust = 2;
    FakePart part(16065 + 63, true, "DATA");
    std::vector<uint8_t> before = NoiseSector(fat32 ? 7 : 3);
    before[0] = 0xE9;  // a jump of its own: kept
    std::vector<uint8_t> s = before;
    ASSERT_EQ(FatCreateBoot(s.data(), v.get(), &part.pi), 0);

    // Bytes the writer owns; every other byte (boot code above all) is kept.
    std::vector<bool> owned(512, false);
    auto own = [&](size_t off, size_t n) {
      for (size_t i = off; i < off + n; ++i) owned[i] = true;
    };
    own(3, 33);  // OEM name .. 32-bit total
    if (fat32) {
      own(36, 4), own(40, 2), own(42, 2), own(44, 4), own(48, 2), own(50, 2), own(64, 1), own(66, 1);
      own(67, 4), own(71, 11), own(82, 8), own(508, 4);
    } else {
      own(36, 1), own(37, 1), own(38, 1), own(39, 4), own(43, 11), own(54, 8), own(510, 2);
    }
    for (size_t i = 0; i < 512; ++i)
      if (!owned[i]) {
        EXPECT_EQ(s[i], before[i]) << "byte " << i;
      }

    EXPECT_EQ(std::string(reinterpret_cast<char*>(&s[3]), 8), fat32 ? "MSWIN4.1" : "MSWIN4.0");
    EXPECT_EQ(Le16(s, 11), 512);
    EXPECT_EQ(s[13], v->sectsPerClust);
    EXPECT_EQ(Le16(s, 14), v->reservedSects);
    EXPECT_EQ(s[16], 2);
    EXPECT_EQ(Le16(s, 17), fat32 ? 0 : 512);
    EXPECT_EQ(Le16(s, 19), 0);  // both totals exceed 65535
    EXPECT_EQ(s[21], 0xF8);
    EXPECT_EQ(Le16(s, 22), fat32 ? 0u : v->sectsPerFat);
    EXPECT_EQ(Le16(s, 24), 63);
    EXPECT_EQ(Le16(s, 26), 255);
    EXPECT_EQ(Le32(s, 28), 63u);  // a logical drive: its start modulo the cylinder
    EXPECT_EQ(Le32(s, 32), v->totalSects);
    const size_t label = fat32 ? 71 : 43;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&s[label]), 11), "DATA       ");
    EXPECT_EQ(Le32(s, fat32 ? 67 : 39), 0x1234ABCDu);
    EXPECT_EQ(s[fat32 ? 66 : 38], 0x29);
    if (fat32) {
      EXPECT_EQ(Le32(s, 36), v->sectsPerFat);
      EXPECT_EQ(Le32(s, 508), 0xAA550000u);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(&s[82]), 8), "FAT32   ");
    } else {
      EXPECT_EQ(Le16(s, 510), 0xAA55);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(&s[54]), 8), "FAT16   ");
    }
    // What we write reads back as the same geometry.
    auto back = NewVars();
    ASSERT_EQ(back->Init(s.data()), 0);
    EXPECT_EQ(back->fatType, v->fatType);
    EXPECT_EQ(back->clustCount, v->clustCount);
    EXPECT_EQ(back->totalSects, v->totalSects);
    EXPECT_EQ(back->sectsPerFat, v->sectsPerFat);
    EXPECT_EQ(back->FirstDataSect(), v->FirstDataSect());
    EXPECT_EQ(back->serialNum, 0x1234ABCDu);
  }
}

TEST(FatBoot, CreateBootJumpSerialLabelHiddenAndFlags) {
  auto v = Layout(40960, 4, false);
  FakePart primary(2048, false);
  std::vector<uint8_t> s(512, 0xF6);  // never written
  ASSERT_EQ(FatCreateBoot(s.data(), v.get(), &primary.pi), 0);
  EXPECT_EQ(s[0], 0xEB);
  EXPECT_EQ(s[1], 0x3C);
  EXPECT_EQ(s[2], 0x90);
  EXPECT_EQ(Le32(s, 28), 2048u);
  EXPECT_EQ(Le16(s, 19), 40960);
  EXPECT_EQ(Le32(s, 32), 40960u);  // written on FAT12/16 too
  // No label: the published "no label" mark, never blanks or zeros.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&s[43]), 11), "NO NAME    ");
  // A serial of 0 gets a new one, kept in the geometry and the record.
  EXPECT_NE(v->serialNum, 0u);
  EXPECT_EQ(primary.pi.ulSerial, v->serialNum);
  EXPECT_EQ(Le32(s, 39), v->serialNum);
  const uint32_t first = v->serialNum;
  v->serialNum = 0;
  FatCreateBoot(s.data(), v.get(), &primary.pi);
  EXPECT_NE(v->serialNum, first);

  // FAT12 names itself so.
  auto f12 = Layout(32729, 8, false);
  FatCreateBoot(s.data(), f12.get(), &primary.pi);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&s[54]), 8), "FAT12   ");

  // FAT32 extended flags: bits 0-3 and 7 are ours, the others are kept.
  auto f32 = Layout(1048576, 8, true);
  std::vector<uint8_t> t(512, 0);
  f32->extFlags = 0xFF7F;
  FatCreateBoot(t.data(), f32.get(), &primary.pi);
  EXPECT_EQ(Le16(t, 40), 0xFF70);
  f32->fatMirrored = 0;
  f32->activeFat = 1;
  FatCreateBoot(t.data(), f32.get(), &primary.pi);
  EXPECT_EQ(Le16(t, 40), 0xFFF1);
}

// ---------------------------------------------------------------------------
// Reading boot sectors.

std::vector<uint8_t> BootOf(const FAT_VARS& layout) {
  std::vector<uint8_t> s(512, 0);
  FakePart part(63, false, "T");
  auto copy = NewVars();
  copy->bytesPerSect = layout.bytesPerSect;
  copy->sectsPerClust = layout.sectsPerClust;
  copy->fatType = layout.fatType;
  copy->numFats = layout.numFats;
  copy->rootEntries = layout.rootEntries;
  copy->reservedSects = layout.reservedSects;
  copy->totalSects = layout.totalSects;
  copy->clustCount = layout.clustCount;
  copy->sectsPerFat = layout.sectsPerFat;
  copy->fatMirrored = 1;
  copy->serialNum = 77;
  copy->rootClust = layout.fatType == FAT_TYPE_FAT32 ? 2 : 0;
  FatCreateBoot(s.data(), copy.get(), &part.pi);
  return s;
}

TEST(FatBootRead, EdgeCases) {
  // FAT16 whose 16-bit total is 0: the total comes from offset 32.
  {
    auto s = BootOf(*Layout(40960, 4, false));
    put_le16(s.data(), 19, 0);
    auto v = NewVars();
    ASSERT_EQ(v->Init(s.data()), 0);
    EXPECT_EQ(v->totalSects, 40960u);
    EXPECT_EQ(v->fatType, FAT_TYPE_FAT16);
    EXPECT_EQ(v->clustCount, 10211u);
  }
  // A total beyond what the FAT addresses: mounted with the smaller total.
  {
    auto s = BootOf(*Layout(40960, 4, false));  // 40 sectors per FAT: 10238 clusters reach
    put_le16(s.data(), 19, 0);
    put_le32(s.data(), 32, 60000);
    auto v = NewVars();
    ASSERT_EQ(v->Init(s.data()), 0);
    EXPECT_EQ(v->clustCount, 40u * 512 / 2 - 2);
    EXPECT_EQ(v->totalSects, 113u + (40u * 512 / 2 - 2) * 4);
  }
  // A FAT12 whose FAT has 13 to 16 sectors is still FAT12: the kind comes
  // from the clusters, not from the FAT's size.
  for (uint16_t spf : {uint16_t{13}, uint16_t{16}}) {
    auto s = BootOf(*Layout(32729, 8, false));
    put_le16(s.data(), 22, spf);
    auto v = NewVars();
    ASSERT_EQ(v->Init(s.data()), 0);
    EXPECT_EQ(v->fatType, FAT_TYPE_FAT12) << spf;
    EXPECT_LE(v->clustCount, 4084u);
  }
  // A FAT16 parameter block whose clusters reach into FAT32 numbers.
  {
    auto s = BootOf(*Layout(40960, 1, false));
    put_le16(s.data(), 22, 600);  // room for 153598 entries
    put_le16(s.data(), 19, 0);
    put_le32(s.data(), 32, 100000);
    auto v = NewVars();
    EXPECT_EQ(v->Init(s.data()), KSERR_FAT_BOOT_SECT);
  }
  // FAT32: bytes 508-509 must be zero, although the sector ends in 55 AA.
  {
    auto s = BootOf(*Layout(1048576, 8, true));
    auto v = NewVars();
    ASSERT_EQ(v->Init(s.data()), 0);
    EXPECT_EQ(v->fatType, FAT_TYPE_FAT32);
    s[508] = 1;
    EXPECT_EQ(v->Init(s.data()), KSERR_FAT_BOOT_SECT);
  }
  // FAT32 version other than 0.
  {
    auto s = BootOf(*Layout(1048576, 8, true));
    put_le16(s.data(), 42, 1);
    auto v = NewVars();
    EXPECT_EQ(v->Init(s.data()), KSERR_FAT_VERSION);
  }
  // FAT12/16 without the signature.
  {
    auto s = BootOf(*Layout(40960, 4, false));
    s[510] = 0;
    auto v = NewVars();
    EXPECT_EQ(v->Init(s.data()), KSERR_FAT_BOOT_SECT);
  }
  // Parameter blocks that cannot describe a volume.
  struct Patch {
    size_t off;
    uint32_t value;
    int width;
    bool fat32;
  } patches[] = {
      {11, 0, 2, false},    {11, 500, 2, false},  {13, 0, 1, false},   {13, 3, 1, false}, {16, 0, 1, false},
      {14, 0, 2, false},    {36, 0, 4, true},    {44, 0, 4, true},  {44, 1, 4, true},
      {44, 200000, 4, true}, {40, 0x82, 2, true}, {19, 50, 2, false},
  };
  for (const Patch& p : patches) {
    auto s = BootOf(p.fat32 ? *Layout(1048576, 8, true) : *Layout(40960, 4, false));
    if (p.width == 1) s[p.off] = static_cast<uint8_t>(p.value);
    else if (p.width == 2) put_le16(s.data(), p.off, p.value);
    else put_le32(s.data(), p.off, p.value);
    auto v = NewVars();
    EXPECT_EQ(v->Init(s.data()), KSERR_FAT_BOOT_SECT) << "offset " << p.off << " = " << p.value;
  }
  // A FAT32 with only the second FAT active.
  {
    auto s = BootOf(*Layout(1048576, 8, true));
    put_le16(s.data(), 40, 0x81);
    auto v = NewVars();
    ASSERT_EQ(v->Init(s.data()), 0);
    EXPECT_EQ(v->fatMirrored, 0u);
    EXPECT_EQ(v->activeFat, 1);
  }
}

// ---------------------------------------------------------------------------
// Against mkfs.fat and fsck.fat.

struct GeomRow {
  int kind;            // what our rule makes of it (and mkfs.fat's -F)
  uint32_t total;
  uint32_t spc;
  uint16_t root;       // FAT12/16 root entries
  bool sameAsMkfs;     // mkfs.fat lays it out by the same numbers
  bool mkfsRefuses = false;  // mkfs.fat will not make this volume
};

std::ostream& operator<<(std::ostream& os, const GeomRow& r) {
  return os << "FAT" << r.kind << " " << r.total << " sectors " << r.spc << " per cluster";
}

// Our geometry equals what fsck.fat reports for a volume.
void ExpectSameGeometry(const FAT_VARS& v, const FsckReport& f) {
  EXPECT_EQ(f.bytesPerSect, v.bytesPerSect);
  EXPECT_EQ(f.bytesPerClust, uint32_t{v.bytesPerSect} * v.sectsPerClust);
  EXPECT_EQ(f.reserved, v.reservedSects);
  EXPECT_EQ(f.numFats, v.numFats);
  EXPECT_EQ(f.fatBits, FatEntryBits(v.fatType));
  EXPECT_EQ(f.sectsPerFat, v.sectsPerFat);
  EXPECT_EQ(f.rootEntries, v.rootEntries);
  EXPECT_EQ(f.firstDataSect, v.FirstDataSect());
  EXPECT_EQ(f.clusters, v.clustCount);
  EXPECT_EQ(f.totalSects, v.totalSects);
  EXPECT_EQ(f.hidden, v.hiddenSects);
  if (v.fatType == FAT_TYPE_FAT32) {
    EXPECT_EQ(f.rootClust, v.rootClust);
  }
}

// A fresh volume of geometry v on the machine's partition, written by the
// engine: every FAT copy (media entries, an empty table), the root, then the
// boot sector (and on FAT32 its backup and the FSInfo sectors).
void WriteFreshVolume(FatMachine& m, FAT_VARS* v) {
  const uint32_t bytes = uint32_t{v->bytesPerSect} * v->sectsPerFat;
  void* img = nullptr;
  ASSERT_EQ(ksGetMemory(bytes, &img), 0);
  std::memset(img, 0, bytes);
  ASSERT_EQ(v->SetFat(img, bytes, v->clustCount + 2, v->fatType), 0);
  ASSERT_EQ(v->SetEntry(0, FAT_ENTRY_EOC), 0);
  ASSERT_EQ(v->SetEntry(1, FAT_ENTRY_EOC_MARK), 0);
  std::vector<uint8_t> zero(size_t{v->bytesPerSect} * 64, 0);
  auto zeroSects = [&](uint32_t first, uint32_t count) {
    while (count) {
      const uint32_t n = std::min<uint32_t>(count, 64);
      ASSERT_EQ(ksFatWrite(m.Handle(), first, zero.data(), n), 0);
      first += n;
      count -= n;
    }
  };
  if (v->fatType == FAT_TYPE_FAT32) {
    v->rootClust = v->SelectFreeClust(2);
    ASSERT_EQ(v->rootClust, 2u);
    ASSERT_EQ(v->SetEntry(v->rootClust, FAT_ENTRY_EOC_MARK), 0);
    zeroSects(v->ClustToSect(v->rootClust), v->sectsPerClust);
  } else {
    zeroSects(v->FirstRootSect(), v->GetRootSects());
  }
  ASSERT_EQ(FatWriteFat(m.Handle(), v), 0) << m.Log();
  ASSERT_EQ(FatUpdateBoot(m.Handle(), v, m.Part()), 0) << m.Log();
}

class FatGeometryVsTools : public ::testing::TestWithParam<GeomRow> {};

TEST_P(FatGeometryVsTools, MkfsVolumesReadAsFsckSaysAndOurLayoutsPassFsck) {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "sfdisk", "mcopy", "mtype"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  const GeomRow row = GetParam();
  const bool fat32 = row.kind == 32;
  TempDir tmp;

  // 1. mkfs.fat's volume, read by us and by fsck.fat.
  const std::string mk = tmp / "mkfs.img";
  std::vector<std::string> args = {"-a", "-F", std::to_string(row.kind), "-s", std::to_string(row.spc), "-S", "512",
                                   "-f", "2", "-h", "63", "-R", fat32 ? "32" : "1"};
  if (!fat32) args.insert(args.end(), {"-r", std::to_string(row.root)});
  if (row.mkfsRefuses) {
    vt::test::MakeSparseImage(mk, uint64_t{row.total} * 512);
    args.insert(args.begin(), "mkfs.fat");
    args.push_back(mk);
    EXPECT_NE(vt::test::Run(args).status, 0);
    args = {"-a", "-F", std::to_string(row.kind), "-s", std::to_string(row.spc * 2), "-S", "512", "-f", "2", "-h",
            "63", "-R", "1", "-r", std::to_string(row.root)};  // a volume it does make, to read
  }
  ASSERT_NO_FATAL_FAILURE(MkfsFat(mk, row.total, args));
  const FsckReport mf = Fsck(mk);
  ASSERT_EQ(mf.status, 0) << mf.text;
  auto mv = NewVars();
  ASSERT_EQ(mv->Init(ReadSectors(mk, 0, 1).data()), 0);
  {
    SCOPED_TRACE("mkfs.fat's volume read by us");
    ExpectSameGeometry(*mv, mf);
  }

  // 2. Our layout of the same request.
  auto v = Layout(row.total, row.spc, fat32, row.root);
  ASSERT_EQ(FatEntryBits(v->fatType), static_cast<uint32_t>(row.kind));
  if (row.sameAsMkfs) {
    SCOPED_TRACE("our layout against mkfs.fat's");
    EXPECT_EQ(v->sectsPerFat, mf.sectsPerFat);
    EXPECT_EQ(v->rootEntries, mf.rootEntries);
    EXPECT_EQ(v->FirstDataSect(), mf.firstDataSect);
    EXPECT_EQ(v->clustCount, mf.clusters);
    EXPECT_EQ(v->totalSects, mf.totalSects);
  }

  // 3. Our layout written through the disk library onto a partition whose
  // first sector was never written, then judged by fsck.fat and mtools.
  FatMachine m(row.total, FatPartitionType(v->fatType, uint64_t{v->totalSects} * v->bytesPerSect, true));
  m.FillFirstSector(0xF6);
  ASSERT_NO_FATAL_FAILURE(m.Open());
  ASSERT_NO_FATAL_FAILURE(WriteFreshVolume(m, v.get()));
  EXPECT_EQ(v->hiddenSects, 63u);
  m.Close();
  const std::string ours = m.Extract(row.total);
  const FsckReport of = Fsck(ours);
  ASSERT_EQ(of.status, 0) << of.text;
  {
    SCOPED_TRACE("our volume as fsck.fat reads it");
    ExpectSameGeometry(*v, of);
    EXPECT_EQ(of.usedClusters, fat32 ? 1u : 0u);
    EXPECT_EQ(of.summaryClusters, v->clustCount);
  }
  // Usable by another implementation: a file goes in and comes back.
  const std::string data = Pattern(3 * 512 * row.spc + 100, row.total);
  WriteFile(tmp / "in.bin", data);
  vt::test::RunResult r = Mtools("mcopy", ours, {tmp / "in.bin", "::IN.BIN"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Mtools("mtype", ours, {"::IN.BIN"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == data);
  const FsckReport after = Fsck(ours);
  EXPECT_EQ(after.status, 0) << after.text;
  EXPECT_EQ(after.usedClusters, (fat32 ? 1u : 0u) + 4u);
  // And we read it back as we wrote it.
  auto back = NewVars();
  ASSERT_EQ(back->Init(ReadSectors(ours, 0, 1).data()), 0);
  EXPECT_EQ(back->clustCount, v->clustCount);
  EXPECT_EQ(back->fatType, v->fatType);
  EXPECT_EQ(back->totalSects, v->totalSects);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FatGeometryVsTools,
    ::testing::Values(
        // FAT12
        GeomRow{12, 2880, 1, 512, true}, GeomRow{12, 8000, 2, 512, true}, GeomRow{12, 16384, 4, 512, true},
        GeomRow{12, 32729, 8, 512, true},
        // mkfs.fat refuses 4085 clusters; we lay out 4084 with wider FATs.
        GeomRow{12, 32737, 8, 512, false, true},
        // FAT16
        GeomRow{16, 32768, 4, 512, true}, GeomRow{16, 40960, 4, 512, true}, GeomRow{16, 204800, 4, 512, true},
        GeomRow{16, 204800, 4, 1024, true}, GeomRow{16, 500000, 8, 512, true}, GeomRow{16, 131072, 2, 512, true},
        // The 255-sector FAT16 cap of our rules (mkfs.fat goes to 256 sectors).
        GeomRow{16, 1046528, 16, 512, false}, GeomRow{16, 2095104, 32, 512, false},
        GeomRow{16, 4192256, 64, 512, false}, GeomRow{16, 4178367, 64, 512, false},
        GeomRow{16, 8386560, 128, 512, false},
        // FAT32: our FAT is one sector more generous than mkfs.fat's.
        GeomRow{32, 200000, 1, 0, false}, GeomRow{32, 600000, 4, 0, false}, GeomRow{32, 1048576, 8, 0, false},
        GeomRow{32, 2097152, 2, 0, false}, GeomRow{32, 8000000, 64, 0, false},
        GeomRow{32, 16775168, 8, 0, false}));

// The boot-sector rewrite of a volume made by mkfs.fat keeps its boot code,
// copies it to the FAT32 backup and fills both FSInfo sectors with the counts
// that fsck.fat checks.
TEST(FatBootDisk, UpdateBootKeepsBootCodeAndFillsFsinfo) {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "sfdisk", "mcopy"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  for (bool fat32 : {false, true}) {
    SCOPED_TRACE(fat32 ? "FAT32" : "FAT16");
    TempDir tmp;
    const uint64_t sectors = fat32 ? 600000 : 100000;
    const std::string mk = tmp / "vol.img";
    ASSERT_NO_FATAL_FAILURE(MkfsFat(mk, sectors, {"-F", fat32 ? "32" : "16", "-s", "2", "-n", "KEEPME", "-i", "0BADF00D"}));
    WriteFile(tmp / "f.bin", Pattern(300000, 5));
    ASSERT_EQ(Mtools("mcopy", mk, {tmp / "f.bin", "::F.BIN"}).status, 0);
    const std::vector<uint8_t> before = ReadSectors(mk, 0, 1);

    FatMachine m(sectors, fat32 ? 0x0B : 0x06);
    m.PutVolume(mk);
    ASSERT_NO_FATAL_FAILURE(m.Open());
    auto v = NewVars();
    std::vector<uint8_t> s(512);
    ASSERT_EQ(ksFatRead(m.Handle(), 0, s.data(), 1), 0);
    ASSERT_EQ(v->Init(s.data()), 0);
    ASSERT_EQ(FatLoadFat(m.Handle(), v.get()), 0);
    EXPECT_EQ(std::string(m.Part()->szLabel), "KEEPME");
    ASSERT_EQ(FatUpdateBoot(m.Handle(), v.get(), m.Part()), 0) << m.Log();
    EXPECT_EQ(v->serialNum, 0x0BADF00Du);
    m.Close();
    const std::string out = m.Extract(sectors);
    const std::vector<uint8_t> after = ReadSectors(out, 0, 1);
    // Boot code: from the end of the parameter block to the signature.
    const size_t codeStart = fat32 ? 90 : 62;
    for (size_t i = codeStart; i < 508; ++i) ASSERT_EQ(after[i], before[i]) << "byte " << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&after[fat32 ? 71 : 43]), 11), "KEEPME     ");
    const FsckReport f = Fsck(out);
    EXPECT_EQ(f.status, 0) << f.text;
    if (fat32) {
      EXPECT_EQ(ReadSectors(out, v->backupBootSect, 1), after);
      const auto info = ReadSectors(out, v->fsInfoSect, 1);
      EXPECT_EQ(ReadSectors(out, v->fsInfoSect + v->backupBootSect, 1), info);
      EXPECT_EQ(get_le32(info.data(), 0), 0x41615252u);
      EXPECT_EQ(get_le32(info.data(), 484), 0x61417272u);
      EXPECT_EQ(get_le32(info.data(), 488), f.summaryClusters - f.usedClusters);
      EXPECT_EQ(get_le32(info.data(), 492), v->FirstFreeClust());
    }
  }
}

}  // namespace
