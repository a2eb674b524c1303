// The Boot Manager operation word when no Boot Manager is installed: where
// one could be installed (primary free space on the first disk, at least 27
// sectors below cylinder 1024, with a free MBR slot).  The library is closed,
// so the disk list is empty and no Boot Manager is found.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/core/disks/enbtman.h"
#include "engine/core/disks/kslib.h"

namespace {

constexpr uint32_t kCyl = 255 * 63;

struct Disk {
  disk_info_tag di{};
  std::vector<partition_info_tag*> recs;

  explicit Disk(uint16_t number) {
    di.usDiskNum = number;
    di.usHeads = 255;
    di.usSectsPerTrack = 63;
    di.usCylinders = 2000;
    di.ulSects1024 = 1024 * kCyl;
    di.ulTotalSects = di.ulEndSect = 2000 * kCyl;
  }
  ~Disk() {
    for (auto* p : recs) delete p;
  }
  // Appends a record (records are given in start order).
  partition_info_tag* Add(uint8_t fsType, uint32_t start, uint32_t size, uint8_t slot = PI_NO_SLOT,
                          uint32_t flags = PI_INITIALISED) {
    auto* p = new partition_info_tag{};
    p->pDisk = &di;
    p->ucFsType = fsType;
    p->ucType = fsType == FS_FREE ? 0 : 0x06;
    p->ulStart = start;
    p->ulSize = size;
    p->ucSlot = slot;
    p->ulEpbrSect = slot == PI_NO_SLOT ? PI_NO_TABLE_SECT : 0;
    p->ulFlags = flags;
    p->cDriveLetter = '*';
    if (!recs.empty()) recs.back()->piNext = p;
    else di.piFirst = p;
    recs.push_back(p);
    return p;
  }
};

class BootManOps : public ::testing::Test {
 protected:
  void SetUp() override { ksLibResetForTesting(); }
  void TearDown() override { ksLibResetForTesting(); }
};

TEST_F(BootManOps, NoBootManagerIsFoundWithoutDisks) {
  BOOT_MANAGER bm;
  bm.Init();
  EXPECT_EQ(bm.IsBMPresent(), 0);
  EXPECT_EQ(bm.LoadBMTable(), 0);
  EXPECT_EQ(bm.Table(), nullptr);
  partition_info_tag* def = reinterpret_cast<partition_info_tag*>(1);
  EXPECT_EQ(bm.GetBootManagerDefault(&def), KSERR_NO_BOOT_MANAGER);
  EXPECT_EQ(def, nullptr);
  Disk d(0);
  auto* p = d.Add(FS_FAT, 63, kCyl - 63, 0);
  char name[9] = {};
  uint8_t flags = 0x5A;
  EXPECT_EQ(bm.GetPartName(p, name, &flags), 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(flags, 0x5A);
  // Every update is a successful no-op.
  EXPECT_EQ(UpdateBootManager(p, 63, 63 + kCyl), 0);
  EXPECT_EQ(UpdateAbsoluteAddresses(BM_NOTICE_MOVE, p, 63, 63 + kCyl), 0);
}

TEST_F(BootManOps, InstallPlaceNeedsTwentySevenSectors) {
  Disk d(0);
  d.Add(FS_FAT, 63, kCyl - 63, 0);
  auto* free26 = d.Add(FS_FREE, kCyl, 26);
  auto* free27 = d.Add(FS_FREE, kCyl + 26, 27);
  BootManLegalOps(free26);
  BootManLegalOps(free27);
  EXPECT_EQ(free26->ulBmLegalOps, 0u);
  EXPECT_EQ(free27->ulBmLegalOps, BM_OPS_CAN_INSTALL);
}

TEST_F(BootManOps, InstallPlaceCases) {
  struct Case {
    const char* what;
    uint16_t disk;
    uint8_t fs;
    uint32_t start, size, flags;
    int primariesUsed;   // MBR slots in use on the disk
    uint32_t oldOps;
    uint32_t expected;
  };
  const uint32_t lim = 1024 * kCyl;
  const Case cases[] = {
      {"plain", 0, FS_FREE, 2 * kCyl, kCyl, 0, 1, 0, BM_OPS_CAN_INSTALL},
      {"keeps bit 0 only", 0, FS_FREE, 2 * kCyl, kCyl, 0, 1, 0x7FFFFFFF, BM_OPS_CAN_INSTALL | BM_OPS_DEFAULT},
      {"old bits cleared", 0, FS_FAT, 2 * kCyl, kCyl, 0, 1, 0xFFFFFFFE, 0},
      {"second disk", 1, FS_FREE, 2 * kCyl, kCyl, 0, 1, 0, 0},
      {"logical free space", 0, FS_FREE, 2 * kCyl, kCyl, PI_LOGICAL, 1, 0, 0},
      {"last 27 below the limit", 0, FS_FREE, lim - 27, 27, 0, 1, 0, BM_OPS_CAN_INSTALL},
      {"one sector over the limit", 0, FS_FREE, lim - 26, 27, 0, 1, 0, 0},
      {"large, starting below the limit", 0, FS_FREE, lim - 100, 500 * kCyl, 0, 1, 0, BM_OPS_CAN_INSTALL},
      {"three slots used", 0, FS_FREE, 5 * kCyl, kCyl, 0, 3, 0, BM_OPS_CAN_INSTALL},
      {"all four slots used", 0, FS_FREE, 5 * kCyl, kCyl, 0, 4, 0, 0},
  };
  for (const auto& c : cases) {
    Disk d(c.disk);
    for (int i = 0; i < c.primariesUsed; ++i)
      d.Add(FS_FAT, 63, 1, static_cast<uint8_t>(i));  // only their slots matter here
    auto* p = d.Add(c.fs, c.start, c.size, PI_NO_SLOT, PI_INITIALISED | c.flags);
    p->ulBmLegalOps = c.oldOps;
    BootManLegalOps(p);
    EXPECT_EQ(p->ulBmLegalOps, c.expected) << c.what;
  }
}

TEST_F(BootManOps, EmptyDiskHasASlot) {
  // A disk whose list holds only one free-space record always has a slot.
  Disk d(0);
  auto* p = d.Add(FS_FREE, 63, 100);
  BootManLegalOps(p);
  EXPECT_EQ(p->ulBmLegalOps, BM_OPS_CAN_INSTALL);
}

TEST_F(BootManOps, LogicalAndExtendedRecordsDoNotTakeMbrSlots) {
  Disk d(0);
  d.Add(FS_FAT, 63, kCyl - 63, 0);
  d.Add(FS_FAT, kCyl, kCyl, 1);
  d.Add(FS_FAT, 2 * kCyl, kCyl, 2);
  d.Add(FS_EXTENDED, 3 * kCyl, 10 * kCyl, 3);
  // EBR link and logical drive: in extended boot records, not in the MBR.
  auto* epbr = d.Add(FS_EPBR, 3 * kCyl, 63, 1, PI_INITIALISED | PI_LOGICAL);
  epbr->ulEpbrSect = 3 * kCyl;
  auto* free = d.Add(FS_FREE, 20 * kCyl, kCyl);
  BootManLegalOps(free);
  EXPECT_EQ(free->ulBmLegalOps, 0u) << "slots 0-3 are all taken by primaries and the extended partition";

  Disk e(0);
  e.Add(FS_FAT, 63, kCyl - 63, 0);
  auto* l = e.Add(FS_FAT, 2 * kCyl, kCyl, 1, PI_INITIALISED | PI_LOGICAL);
  l->ulEpbrSect = 2 * kCyl - 63;
  auto* l2 = e.Add(FS_FAT, 3 * kCyl, kCyl, 2, PI_INITIALISED | PI_LOGICAL);
  l2->ulEpbrSect = 3 * kCyl - 63;
  auto* l3 = e.Add(FS_FAT, 4 * kCyl, kCyl, 3, PI_INITIALISED | PI_LOGICAL);
  l3->ulEpbrSect = 4 * kCyl - 63;
  auto* f2 = e.Add(FS_FREE, 20 * kCyl, kCyl);
  BootManLegalOps(f2);
  EXPECT_EQ(f2->ulBmLegalOps, BM_OPS_CAN_INSTALL);
}

}  // namespace
