// The mounted FAT volume: mounting volumes made by mkfs.fat and refusing
// corrupt boot sectors, the sector map of a move, bad sectors before, during
// and after a move, and the boot-sector and type fix-ups -- judged by
// fsck.fat, mtools and the image bytes.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/move/statemap.h"
#include "engine/fs/fat/fatdir.h"
#include "engine/fs/fat/fattable.h"
#include "engine/fs/fat/fatvol.h"
#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/engine/fs/fat/fatvol_testutil.h"
#include "tests/support/test_bridge.h"

namespace {

using namespace fattest;
using namespace fatvoltest;
using vt::test::ReadSectors;
using vt::test::TempDir;
using vt::test::WriteSectors;

struct Setup {
  TempDir tmp;
  std::string vol;
  std::unique_ptr<FatMachine> m;
};

// A volume made with `mkfs` arguments and filled, put at sector 63 of a
// machine's disk 0 and opened.
std::unique_ptr<Setup> Make(uint64_t sectors, uint8_t type, const std::vector<std::string>& mkfs,
                            const Files& files, const std::string& diskKeys = "") {
  auto s = std::make_unique<Setup>();
  s->vol = s->tmp / "vol.img";
  MkfsFat(s->vol, sectors, mkfs);
  FillVolume(s->vol, s->tmp.path(), files);
  s->m = std::make_unique<FatMachine>(sectors, type);
  s->m->PutVolume(s->vol);
  s->m->Open(diskKeys);
  return s;
}

uint32_t SetCount(const STATE_MAP* map, uint32_t units) { return map->GetSetCount(0, units - 1, 0xFFFFFFFF); }

// ---------------------------------------------------------------------------
// Mounting.

struct KindRow {
  int kind;
  uint64_t sectors;
  uint8_t type;
};

class FatVolMount : public ::testing::TestWithParam<KindRow> {};

TEST_P(FatVolMount, MountsWhatMkfsMadeAndMatchesFsck) {
  const KindRow k = GetParam();
  auto s = Make(k.sectors, k.type, {"-F", std::to_string(k.kind)}, {{"::A.TXT", "hello"}});
  const FsckReport f = Fsck(s->vol);
  FAT_VOLUME vol(s->m->Part());
  ASSERT_EQ(vol.Init(), 0) << s->m->Log();
  ASSERT_NE(vol.fatVars, nullptr);
  EXPECT_EQ(vol.fatVars->fatType, k.kind == 12 ? FAT_TYPE_FAT12 : k.kind == 16 ? FAT_TYPE_FAT16 : FAT_TYPE_FAT32);
  EXPECT_EQ(vol.fatVars->clustCount, f.clusters);
  EXPECT_EQ(vol.fatVars->FirstDataSect(), f.firstDataSect);
  EXPECT_EQ(vol.clustBytes, f.bytesPerClust);
  EXPECT_EQ(s->m->Part()->pVolume, &vol);
  // A second volume on the same partition is refused and leaves the first.
  {
    FAT_VOLUME second(s->m->Part());
    EXPECT_EQ(second.Init(), KSERR_VOLUME_IN_USE);
  }
  EXPECT_EQ(s->m->Part()->pVolume, &vol);
  // Mounting again unmounts first.
  EXPECT_EQ(vol.Init(), 0);
  EXPECT_EQ(vol.UnInit(), 0);
  EXPECT_EQ(vol.fatVars, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatVolMount,
                         ::testing::Values(KindRow{12, 8000, 0x01}, KindRow{16, 100000, 0x06},
                                           KindRow{32, 600000, 0x0B}),
                         [](const auto& i) { return "FAT" + std::to_string(i.param.kind); });

// Boot sectors with fields of 0 (or beyond the partition) give an error, never
// a crash or a hang.
struct CorruptRow {
  const char* name;
  uint32_t offset;
  uint32_t width;
  uint32_t value;
};

class FatVolCorruptBoot : public ::testing::TestWithParam<CorruptRow> {};

TEST_P(FatVolCorruptBoot, RefusedWithAStatus) {
  const CorruptRow c = GetParam();
  auto s = Make(100000, 0x06, {"-F", "16"}, {{"::A.TXT", "x"}});
  s->m->Close();
  std::vector<uint8_t> boot = ReadSectors(s->m->Image(), kTrack, 1);
  for (uint32_t i = 0; i < c.width; ++i) boot[c.offset + i] = static_cast<uint8_t>(c.value >> (8 * i));
  WriteSectors(s->m->Image(), kTrack, boot);
  s->m->Open();
  FAT_VOLUME vol(s->m->Part());
  const int rc = vol.Init();
  EXPECT_NE(rc, 0);
  STATE_MAP* map = nullptr;
  uint32_t spu = 0, units = 0;
  EXPECT_NE(vol.GenerateBitmap(&map, &spu, &units, 0, nullptr), 0);
  char label[12];
  EXPECT_NE(vol.SetVolLabel("X"), 0);
  (void)label;
}

INSTANTIATE_TEST_SUITE_P(ZeroFields, FatVolCorruptBoot,
                         ::testing::Values(CorruptRow{"BytesPerSector", 11, 2, 0},
                                           CorruptRow{"SectorsPerCluster", 13, 1, 0},
                                           CorruptRow{"ReservedSectors", 14, 2, 0},
                                           CorruptRow{"NumberOfFats", 16, 1, 0},
                                           CorruptRow{"SectorsPerFat", 22, 2, 0},
                                           CorruptRow{"TotalSectors", 32, 4, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(FatVolMountLimits, VolumeLargerThanItsPartitionIsRefused) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MkfsFat(vol, 100000, {"-F", "16"});
  FatMachine m(50000, 0x06);
  m.PutVolume(vol);
  m.Open();
  ASSERT_LT(m.PartSectors(), 100000u);
  {
    FAT_VOLUME v(m.Part());
    EXPECT_EQ(v.Init(), KSERR_PT_OVERLAP);
  }
  char label[12];
  EXPECT_EQ(ksGetFatVol(m.Part(), label), KSERR_PT_OVERLAP);
}

// ---------------------------------------------------------------------------
// The sector map of a move.

TEST(FatVolBitmap, SmallClustersMapWholeClustersLargeOnlyWhatSizesReach) {
  for (const int spc : {4, 8}) {
    SCOPED_TRACE(spc);
    auto s = Make(100000, 0x06, {"-F", "16", "-s", std::to_string(spc)},
                  {{"::ONE.TXT", "x"}, {"::TWO.BIN", Pattern(513, 1)}});
    FAT_VOLUME vol(s->m->Part());
    ASSERT_EQ(vol.Init(), 0);
    STATE_MAP* map = nullptr;
    uint32_t spu = 0, units = 0, units2 = 0;
    ASSERT_EQ(vol.GenerateBitmap(&map, &spu, &units, 0, &units2), 0);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map, vol.bitmap);
    EXPECT_EQ(spu, 1u);
    EXPECT_EQ(units, vol.fatVars->totalSects);
    EXPECT_EQ(units2, units);
    const uint32_t sys = vol.fatVars->FirstDataSect();
    for (uint32_t u = 0; u < sys; ++u) ASSERT_TRUE(map->IsSet(u)) << u;
    // 1 byte: one sector of a large cluster; 513 bytes: two.
    EXPECT_EQ(SetCount(map, units), spc < 5 ? sys + 2u * spc : sys + 1 + 2);
  }
}

TEST(FatVolBitmap, LargeClusterMapCoversEveryFileAndDirectory) {
  auto s = Make(200000, 0x06, {"-F", "16", "-s", "16"}, MixedFiles(8192));
  std::vector<bool> mapped;
  {
    FAT_VOLUME vol(s->m->Part());
    ASSERT_EQ(vol.Init(), 0);
    STATE_MAP* map = nullptr;
    uint32_t spu = 0, units = 0;
    ASSERT_EQ(vol.GenerateBitmap(&map, &spu, &units, 0, nullptr), 0);
    for (uint32_t u = 0; u < units; ++u) mapped.push_back(map->IsSet(u) != 0);
    // A directory table of the same walk lists every directory cluster.
    ASSERT_NE(vol.dirTable, nullptr);
    EXPECT_GE(vol.dirTable->count, 5u);
  }
  // Only the mapped sectors copied to a fresh image: every file still reads.
  s->m->Close();
  const std::string copy = s->tmp / "copy.img";
  const std::string all = vt::test::ReadFile(s->vol);
  std::string out(all.size(), '\0');
  for (size_t u = 0; u < mapped.size(); ++u)
    if (mapped[u]) out.replace(u * 512, 512, all, u * 512, 512);
  vt::test::WriteFile(copy, out);
  ExpectFiles(copy, MixedFiles(8192));
  const FsckReport f = Fsck(copy);
  EXPECT_EQ(f.status, 0) << f.text;
}

TEST(FatVolBitmap, DirectoryLoopGivesAnErrorNotAHang) {
  auto s = Make(100000, 0x06, {"-F", "16", "-s", "8"}, {{"::D1/D2/F.TXT", "abc"}});
  // Point D2's entry in D1 back at D1's own cluster.
  FAT_VOLUME vol(s->m->Part());
  ASSERT_EQ(vol.Init(), 0);
  uint8_t d1[32], d2[32];
  ASSERT_EQ(FatFindPath(&vol, "D1", d1), 0);
  ASSERT_EQ(FatFindPath(&vol, "D1\\D2", d2), 0);
  const uint32_t c1 = FatEntryStartClust(vol.fatVars, d1);
  const uint32_t sect = vol.fatVars->ClustToSect(c1);
  std::vector<uint8_t> buf(512);
  ASSERT_EQ(ksFatRead(vol.handle, sect, buf.data(), 1), 0);
  bool patched = false;
  for (uint32_t i = 0; i < 16; ++i)
    if (std::memcmp(buf.data() + i * 32, d2, 11) == 0) {
      put_le16(buf.data(), i * 32 + 26, c1);
      patched = true;
    }
  ASSERT_TRUE(patched);
  ASSERT_EQ(ksFatWrite(vol.handle, sect, buf.data(), 1), 0);
  STATE_MAP* map = nullptr;
  uint32_t spu = 0, units = 0;
  EXPECT_EQ(vol.GenerateBitmap(&map, &spu, &units, 0, nullptr), KSERR_FAT_BAD_ENTRIES);
  EXPECT_EQ(map, nullptr);
  EXPECT_EQ(vol.bitmap, nullptr);
  EXPECT_EQ(vol.BuildDirTable(), KSERR_FAT_BAD_ENTRIES);
  EXPECT_NE(vol.Vacate(2, 3), 0);
}

// A directory whose chain loops back on itself, and a file whose chain runs
// past the volume's end: errors or a stop, never a hang or a read off the end.
TEST(FatVolBitmap, CyclicDirectoryChainAndChainPastTheEnd) {
  auto s = Make(100000, 0x06, {"-F", "16", "-s", "8"},
                {{"::D1/F.TXT", "abc"}, {"::BIG.BIN", Pattern(20000, 2)}});
  FAT_VOLUME vol(s->m->Part());
  ASSERT_EQ(vol.Init(), 0);
  uint8_t d1[32], big[32];
  ASSERT_EQ(FatFindPath(&vol, "D1", d1), 0);
  ASSERT_EQ(FatFindPath(&vol, "BIG.BIN", big), 0);
  const uint32_t c1 = FatEntryStartClust(vol.fatVars, d1);
  const uint32_t b1 = FatEntryStartClust(vol.fatVars, big);
  ASSERT_EQ(vol.fatVars->SetEntry(c1, c1), 0);                             // D1 -> D1 -> ...
  ASSERT_EQ(vol.fatVars->SetEntry(b1, vol.fatVars->GetLastClust() + 40), 0);  // off the volume
  STATE_MAP* map = nullptr;
  uint32_t spu = 0, units = 0;
  EXPECT_EQ(vol.GenerateBitmap(&map, &spu, &units, 0, nullptr), KSERR_FAT_BAD_ENTRIES);
  // The table's walk ends the directory at its end entry, before the loop.
  EXPECT_EQ(vol.BuildDirTable(), 0);
  // The file alone: its first cluster is mapped, nothing past the end.
  ASSERT_EQ(vol.fatVars->SetEntry(c1, FAT_ENTRY_EOC_MARK), 0);
  ASSERT_EQ(vol.GenerateBitmap(&map, &spu, &units, 0, nullptr), 0);
  EXPECT_EQ(map->GetSetCount(vol.fatVars->ClustToSect(b1), units - 1, 0xFFFFFFFF) -
                map->GetSetCount(vol.fatVars->ClustToSect(b1) + 8, units - 1, 0xFFFFFFFF),
            8u);
}

// ---------------------------------------------------------------------------
// Bad sectors.

TEST(FatVolBad, MarkListAndClear) {
  auto s = Make(200000, 0x06, {"-F", "16", "-s", "4"}, {{"::A.BIN", Pattern(4096, 1)}});
  FAT_VOLUME vol(s->m->Part());
  ASSERT_EQ(vol.Init(), 0);
  FAT_VARS* v = vol.fatVars;
  uint8_t a[32];
  ASSERT_EQ(FatFindPath(&vol, "A.BIN", a), 0);
  const uint32_t used = FatEntryStartClust(v, a);
  const uint32_t last = v->GetLastClust();
  BAD_SECT_LIST list;
  ASSERT_EQ(list.AddSectToList(v->ClustToSect(last) + 1), 0);     // a free cluster, second sector
  ASSERT_EQ(list.AddSectToList(v->ClustToSect(last - 5)), 0);
  EXPECT_EQ(vol.AddBadSectors(&list), 0);
  EXPECT_EQ(v->GetEntry(last), FAT_ENTRY_BAD);
  EXPECT_EQ(v->GetEntry(last - 5), FAT_ENTRY_BAD);
  // Again: clusters already bad stay so.
  EXPECT_EQ(vol.AddBadSectors(&list), 0);

  BAD_SECT_LIST* got = nullptr;
  ASSERT_EQ(vol.GetBadSectorList(&got), 0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->GetCount(), 8u);
  EXPECT_TRUE(got->IsSectInBadList(v->ClustToSect(last) + 3));
  EXPECT_TRUE(got->IsSectInBadList(v->ClustToSect(last - 5)));
  delete got;

  BAD_SECT_LIST data;
  ASSERT_EQ(data.AddSectToList(v->ClustToSect(used) + 2), 0);
  EXPECT_EQ(vol.AddBadSectors(&data), KSERR_FAT_DATA_IN_BAD);
  BAD_SECT_LIST sys;
  ASSERT_EQ(sys.AddSectToList(1), 0);
  EXPECT_EQ(vol.AddBadSectors(&sys), KSERR_FAT_BAD_SECT_IN_FS);
  // The tail behind the last cluster has no entry: passed over.
  BAD_SECT_LIST tail;
  ASSERT_EQ(tail.AddSectToList(v->ClustToSect(last) + v->sectsPerClust), 0);
  EXPECT_EQ(vol.AddBadSectors(&tail), 0);

  EXPECT_EQ(vol.ClearBadSectors(), 0);
  EXPECT_EQ(v->CountBadClusts(), 0u);
}

TEST(FatVolBad, BadListOfAVolumeAbove65535SectorsHasFullNumbers) {
  auto s = Make(300000, 0x06, {"-F", "16", "-s", "8"}, {});
  FAT_VOLUME vol(s->m->Part());
  ASSERT_EQ(vol.Init(), 0);
  const uint32_t c = vol.fatVars->GetLastClust();
  ASSERT_EQ(vol.fatVars->SetEntry(c, FAT_ENTRY_BAD), 0);
  BAD_SECT_LIST* got = nullptr;
  ASSERT_EQ(vol.GetBadSectorList(&got), 0);
  ASSERT_EQ(got->GetCount(), 8u);
  EXPECT_GT(got->GetSect(0), 65535u);
  EXPECT_EQ(got->GetSect(0), vol.fatVars->ClustToSect(c));
  delete got;
}

// BeginMove to the volume's own place with a bad sector under a file: the
// file's cluster is emptied first, the cluster is marked, and after EndMove
// every file reads as before and fsck.fat is clean with one bad cluster.
TEST(FatVolBad, BeginMoveRelocatesDataAroundABadSector) {
  const Files files = MixedFiles(2048);
  auto s = Make(100000, 0x06, {"-F", "16", "-s", "4"}, files);
  partition_info_tag* pi = s->m->Part();
  uint32_t bad = 0;
  {
    FAT_VOLUME vol(pi);
    ASSERT_EQ(vol.Init(), 0);
    uint8_t e[32];
    ASSERT_EQ(FatFindPath(&vol, "SUB\\DEEP\\BIG.BIN", e), 0);
    const uint32_t c = FatEntryStartClust(vol.fatVars, e);
    uint32_t third = c;
    for (int i = 0; i < 3; ++i) third = vol.fatVars->GetEntry(third);
    bad = pi->ulStart + vol.fatVars->ClustToSect(third) + 1;

    BAD_SECT_LIST list;
    ASSERT_EQ(list.AddSectToList(bad), 0);
    // The free cluster the data would go to first is bad as well.
    const uint32_t firstFree = vol.fatVars->SelectFreeClust(2);
    ASSERT_EQ(list.AddSectToList(pi->ulStart + vol.fatVars->ClustToSect(firstFree)), 0);
    STATE_MAP* map = nullptr;
    uint32_t spu = 0, units = 0;
    ASSERT_EQ(vol.BeginMove(&map, &list, pi, &spu, &units), 0) << s->m->Log();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(vol.fatVars->GetEntry(third), FAT_ENTRY_BAD);
    EXPECT_EQ(vol.fatVars->GetEntry(firstFree), FAT_ENTRY_BAD);
    EXPECT_FALSE(map->IsSet(vol.fatVars->ClustToSect(third)));
    ASSERT_EQ(vol.EndMove(&list), 0);
  }
  s->m->Close();
  const std::string out = s->m->Extract(100000);
  ExpectFiles(out, files);
  const FsckReport f = Fsck(out);
  EXPECT_EQ(f.status, 0) << f.text;
}

TEST(FatVolBad, BeginMoveRefusesABadSectorInTheTargetSystemArea) {
  auto s = Make(100000, 0x06, {"-F", "16"}, {{"::A.TXT", "a"}});
  partition_info_tag* pi = s->m->Part();
  FAT_VOLUME vol(pi);
  ASSERT_EQ(vol.Init(), 0);
  BAD_SECT_LIST list;
  ASSERT_EQ(list.AddSectToList(pi->ulStart + vol.fatVars->FirstDataSect() - 1), 0);
  STATE_MAP* map = nullptr;
  uint32_t spu = 0, units = 0;
  EXPECT_EQ(vol.BeginMove(&map, &list, pi, &spu, &units), KSERR_FAT_BAD_SECT_IN_FS);
  EXPECT_EQ(map, nullptr);
}

// After a move a listed sector under a used cluster leaves the cluster used,
// logs, and fails the call -- never a success with data on a bad sector.
TEST(FatVolBad, EndMoveWithDataOnABadSectorFails) {
  auto s = Make(100000, 0x06, {"-F", "16", "-s", "4"}, {{"::A.BIN", Pattern(9000, 3)}});
  partition_info_tag* pi = s->m->Part();
  FAT_VOLUME vol(pi);
  ASSERT_EQ(vol.Init(), 0);
  uint8_t e[32];
  ASSERT_EQ(FatFindPath(&vol, "A.BIN", e), 0);
  const uint32_t c = FatEntryStartClust(vol.fatVars, e);
  const uint32_t freeC = vol.fatVars->GetLastClust();
  BAD_SECT_LIST list;
  ASSERT_EQ(list.AddSectToList(pi->ulStart + vol.fatVars->ClustToSect(freeC)), 0);
  ASSERT_EQ(list.AddSectToList(pi->ulStart + vol.fatVars->ClustToSect(c) + 3), 0);
  EXPECT_EQ(vol.EndMove(&list), KSERR_FAT_DATA_IN_BAD);
  EXPECT_NE(vol.fatVars->GetEntry(c), FAT_ENTRY_BAD);
  EXPECT_EQ(vol.fatVars->GetEntry(freeC), FAT_ENTRY_BAD);
  EXPECT_NE(s->m->Log().find("Error: data in bad cluster"), std::string::npos);
  // The free cluster's mark reached every FAT copy.
  FAT_VARS disk;
  std::vector<uint8_t> boot(512);
  ASSERT_EQ(ksFatRead(vol.handle, 0, boot.data(), 1), 0);
  ASSERT_EQ(disk.Init(boot.data()), 0);
  ASSERT_EQ(FatLoadFat(vol.handle, &disk), 0);
  EXPECT_EQ(disk.GetEntry(freeC), FAT_ENTRY_BAD);

  BAD_SECT_LIST sys;
  ASSERT_EQ(sys.AddSectToList(pi->ulStart + 2), 0);
  EXPECT_EQ(vol.EndMove(&sys), KSERR_FAT_BAD_SECT_IN_FS);
  EXPECT_NE(s->m->Log().find("Error: bad sector in FS area"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Boot-sector and type fix-ups.

TEST(FatVolFixups, UpdateHiddenSectsWritesThePartitionStart) {
  auto s = Make(100000, 0x06, {"-F", "16", "-h", "0"}, {{"::A.TXT", "a"}});
  {
    FAT_VOLUME vol(s->m->Part());
    ASSERT_EQ(vol.Init(), 0);
    ASSERT_EQ(vol.UpdateHiddenSects(), 0);
    EXPECT_EQ(vol.fatVars->hiddenSects, 63u);
  }
  s->m->Close();
  const FsckReport f = Fsck(s->m->Extract(100000));
  EXPECT_EQ(f.hidden, 63u) << f.text;
  EXPECT_EQ(f.status, 0) << f.text;
}

TEST(FatVolFixups, UpdateHiddenSectsKeepsTheFat32BackupInStep) {
  auto s = Make(600000, 0x0B, {"-F", "32", "-h", "0"}, {{"::A.TXT", "a"}});
  {
    FAT_VOLUME vol(s->m->Part());
    ASSERT_EQ(vol.Init(), 0);
    ASSERT_EQ(vol.UpdateHiddenSects(), 0);
  }
  s->m->Close();
  const FsckReport f = Fsck(s->m->Extract(600000));
  EXPECT_EQ(f.hidden, 63u) << f.text;
  EXPECT_EQ(f.status, 0) << f.text;
  EXPECT_EQ(f.text.find("differences between boot sector"), std::string::npos) << f.text;
}

struct TypeRow {
  const char* name;
  uint64_t sectors;
  std::vector<std::string> mkfs;
  uint8_t startType;
  uint8_t want;
};

class FatVolType : public ::testing::TestWithParam<TypeRow> {};

TEST_P(FatVolType, ResetPartitionTypeWritesTheFittingType) {
  const TypeRow& r = GetParam();
  auto s = Make(r.sectors, r.startType, r.mkfs, {});
  // An interrupted restructuring leaves type 0x3C; the reset mends it.  (A
  // hidden partition is not marked first: 0x3C would hide that it was hidden.)
  const bool hidden = r.want == 0x16;
  if (!hidden) {
    {
      FAT_VOLUME vol(s->m->Part());
      ASSERT_EQ(vol.Init(), 0);
      ASSERT_EQ(vol.HidePartitionType(), 0);
    }
    s->m->Close();
    EXPECT_EQ(ReadSectors(s->m->Image(), 0, 1)[446 + 4], 0x3C);
    s->m->Open();
  }
  {
    FAT_VOLUME vol(s->m->Part());
    ASSERT_EQ(vol.Init(), 0);
    // The partition hidden now (as the hide operation leaves its record).
    if (hidden) s->m->Part()->ucType = 0x16;
    ASSERT_EQ(vol.ResetPartitionType(), 0);
    EXPECT_EQ(s->m->Part()->ucType, r.want);
  }
  s->m->Close();
  EXPECT_EQ(ReadSectors(s->m->Image(), 0, 1)[446 + 4], r.want);
}

INSTANTIATE_TEST_SUITE_P(
    Types, FatVolType,
    ::testing::Values(TypeRow{"Fat16Of40MB", 81920, {"-F", "16"}, 0x01, 0x06},
                      TypeRow{"Fat16Below65536", 60000, {"-F", "16"}, 0x06, 0x04},
                      TypeRow{"Fat12", 8000, {"-F", "12"}, 0x06, 0x01},
                      TypeRow{"Fat32", 600000, {"-F", "32"}, 0x06, 0x0B},
                      TypeRow{"HiddenFat16KeepsHidden", 81920, {"-F", "16"}, 0x06, 0x16}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(FatVolFixups, AssignSerialNumberAndGeometry) {
  auto s = Make(100000, 0x06, {"-F", "16"}, {{"::A.TXT", "a"}});
  {
    FAT_VOLUME vol(s->m->Part());
    ASSERT_EQ(vol.Init(), 0);
    ASSERT_EQ(vol.AssignSerialNumber(0x12345678), 0);
    EXPECT_EQ(s->m->Part()->ulSerial, 0x12345678u);
    ASSERT_EQ(vol.SetDriveGeometry(128, 32), 0);
  }
  s->m->Close();
  const std::vector<uint8_t> b = ReadSectors(s->m->Image(), kTrack, 1);
  EXPECT_EQ(get_le32(b.data(), FAT_BS_SERIAL), 0x12345678u);
  EXPECT_EQ(get_le16(b.data(), FAT_BS_HEADS), 128u);
  EXPECT_EQ(get_le16(b.data(), FAT_BS_SECTS_PER_TRACK), 32u);
  EXPECT_EQ(Fsck(s->m->Extract(100000)).status, 0);
}

TEST(FatVolFixups, HeldFatWritesWriteNothing) {
  auto s = Make(100000, 0x06, {"-F", "16"}, {{"::A.TXT", "a"}});
  FAT_VOLUME vol(s->m->Part());
  ASSERT_EQ(vol.Init(), 0);
  const uint32_t freeC = vol.fatVars->GetLastClust();
  ASSERT_EQ(vol.fatVars->SetEntry(freeC, FAT_ENTRY_BAD), 0);
  vol.fatWritesHeld = 1;
  EXPECT_EQ(vol.WriteFat(0), 0);
  FAT_VARS disk;
  std::vector<uint8_t> boot(512);
  ASSERT_EQ(ksFatRead(vol.handle, 0, boot.data(), 1), 0);
  ASSERT_EQ(disk.Init(boot.data()), 0);
  ASSERT_EQ(FatLoadFat(vol.handle, &disk), 0);
  EXPECT_EQ(disk.GetEntry(freeC), FAT_ENTRY_FREE);
}

TEST(FatVolQuery, UsedSectorsFact) {
  auto s = Make(100000, 0x06, {"-F", "16", "-s", "4"}, {{"::A.BIN", Pattern(5000, 1)}});
  uint32_t used = 0;
  ASSERT_EQ(ksFsUsedSects(s->m->Part(), &used), 0);
  const FsckReport f = Fsck(s->vol);
  EXPECT_EQ(used, f.firstDataSect + f.usedClusters * 4);
  EXPECT_EQ(s->m->Part()->pVolume, nullptr);
}

}  // namespace

namespace {

// The sectors of bad clusters tested again: only those still unreadable are
// listed, and the FAT stays as it was.
TEST(FatVolBad, RetestListsOnlySectorsStillBad) {
  TempDir tmp;
  const std::string volFile = tmp / "vol.img";
  MkfsFat(volFile, 100000, {"-F", "16", "-s", "4"});
  const FsckReport f = Fsck(volFile);
  const uint32_t last = f.clusters + 1;
  const uint32_t badRel = f.firstDataSect + (last - 2) * 4 + 1;
  FatMachine m(100000, 0x06);
  m.PutVolume(volFile);
  m.Open("BadSectors=" + std::to_string(kTrack + badRel));
  vt::test::TestBridge bridge;
  FAT_VOLUME vol(m.Part());
  ASSERT_EQ(vol.Init(), 0);
  ASSERT_EQ(vol.fatVars->SetEntry(last, FAT_ENTRY_BAD), 0);
  ASSERT_EQ(vol.fatVars->SetEntry(last - 1, FAT_ENTRY_BAD), 0);
  BAD_SECT_LIST list;
  ASSERT_EQ(vol.RetestBadSectors(&list), 0) << m.Log();
  ASSERT_EQ(list.GetCount(), 1u);
  EXPECT_EQ(list.GetSect(0), badRel);
  EXPECT_EQ(vol.fatVars->GetEntry(last - 1), FAT_ENTRY_BAD);
}

// A move's hidden-sector fix-up reaches the saved boot-sector images too.
TEST(FatVolFixups, SavedBootImagesFollowTheHiddenSectors) {
  TempDir tmp;
  const std::string volFile = tmp / "vol.img";
  MkfsFat(volFile, 100000, {"-F", "16", "-h", "0"});
  // Another system's copy of the boot sector, and one too short to be one.
  std::vector<uint8_t> boot = ReadSectors(volFile, 0, 1);
  vt::test::WriteFile(tmp / "bs", std::string(boot.begin(), boot.end()));
  vt::test::WriteFile(tmp / "short", "tiny");
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  ASSERT_EQ(Mtools("mcopy", volFile, {tmp / "bs", "::BOOTSECT.DOS"}).status, 0);
  ASSERT_EQ(Mtools("mcopy", volFile, {tmp / "short", "::BOOTSECT.W40"}).status, 0);
  FatMachine m(100000, 0x06);
  m.PutVolume(volFile);
  m.Open();
  {
    FAT_VOLUME vol(m.Part());
    ASSERT_EQ(vol.Init(), 0);
    ASSERT_EQ(vol.UpdateHiddenSects(), 0);
  }
  m.Close();
  const std::string out = m.Extract(100000);
  const auto r = Mtools("mtype", out, {"::BOOTSECT.DOS"});
  ASSERT_EQ(r.out.size(), 512u);
  EXPECT_EQ(get_le32(reinterpret_cast<const uint8_t*>(r.out.data()), FAT_BS_HIDDEN), 63u);
  EXPECT_EQ(Mtools("mtype", out, {"::BOOTSECT.W40"}).out, "tiny");
  EXPECT_EQ(Fsck(out).status, 0);
}

}  // namespace
