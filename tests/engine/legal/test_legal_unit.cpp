// Legal operations on records built in memory: whole layouts (with the
// free-space records the free-space module adds) mapped to the exact bit mask
// of every record, then the single rules: copy partners, the copy fit, the
// resize checks behind the file systems' driver records, a short heap and the state bits
// that must survive.  No disk is read; a FAT12/16 boot sector does not read
// here, so CanResizeRoot is left to the image tests.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kslegal.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/ksmem.h"
#include "platform/nt/ntheap.h"

namespace {

constexpr uint32_t S = 63;
constexpr uint32_t C = 255 * 63;

constexpr uint32_t SL = PI_CAN_SET_LABEL, CP = PI_CAN_COPY, HI = PI_CAN_HIDE, UH = PI_CAN_UNHIDE,
                   RB = PI_CAN_RETEST_BAD_SECTS, SA = PI_CAN_SET_ACTIVE, RC = PI_CAN_RESIZE_CLUSTER,
                   RR = PI_CAN_RESIZE_ROOT, FO = PI_CAN_FORMAT, DE = PI_CAN_DELETE, CR = PI_CAN_CREATE,
                   RS = PI_CAN_RESIZE, B28 = PI_FAT_OPS, MV = PI_CAN_MOVE, CK = PI_CAN_CHECK,
                   CI = PI_CAN_CHECK_INFO;
// What a FAT or FAT32 volume supports (CanResizeRoot aside).
constexpr uint32_t FAT = SL | RB | RC | FO | RS | B28 | MV | CK;
constexpr uint32_t FAT_NM = FAT & ~MV;  // the same where there is no room to move

std::string Bits(uint32_t m) {
  static const struct {
    uint32_t bit;
    const char* name;
  } names[] = {{SL, "SetLabel"}, {CP, "Copy"},       {HI, "Hide"},        {UH, "Unhide"},
               {RB, "RetestBad"}, {SA, "SetActive"}, {RC, "ResizeCluster"}, {RR, "ResizeRoot"},
               {FO, "Format"},    {DE, "Delete"},    {CR, "Create"},      {RS, "Resize"},
               {B28, "bit28"},    {MV, "Move"},      {CK, "Check"},       {CI, "CheckInfo"}};
  std::string s;
  for (const auto& n : names)
    if (m & n.bit) s += (s.empty() ? "" : "|") + std::string(n.name);
  return s.empty() ? "none" : s;
}

uint32_t Ops(const partition_info_tag* p) { return p->ulFlags & PI_LEGAL_OPS_MASK; }

// A disk record with the usual 255/63 geometry and no device.
struct Disk {
  disk_info_tag d{};
  explicit Disk(uint16_t num, uint16_t cyls = 100, uint32_t totalSects = 0) {
    d.usDiskNum = num;
    d.usCylinders = cyls;
    d.usHeads = 255;
    d.usSectsPerTrack = 63;
    d.ulSects1024 = 1024 * C;
    d.ulTotalSects = totalSects ? totalSects : uint32_t(cyls) * C;
    d.ulEndSect = d.ulTotalSects;
  }
  ~Disk() {
    for (int guard = 0; d.piFirst && guard < 10000; ++guard) {
      partition_info_tag* p = d.piFirst;
      ksFreePi(&p);
    }
  }
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  std::vector<partition_info_tag*> List() const {
    std::vector<partition_info_tag*> v;
    for (partition_info_tag* p = d.piFirst; p && v.size() < 1000; p = p->piNext) v.push_back(p);
    return v;
  }
  partition_info_tag* At(uint32_t start, uint8_t fs) const {
    for (partition_info_tag* p : List())
      if (p->ulStart == start && p->ucFsType == fs) return p;
    return nullptr;
  }
};

// A record as the table reader leaves it.
struct Rec {
  uint32_t start;
  uint32_t size;
  uint8_t type;
  uint8_t fs;
  uint32_t flags = 0;  // PI_ACTIVE, PI_LOGICAL, PI_UNREADABLE
  uint8_t slot = PI_NO_SLOT;
  uint32_t table = PI_NO_TABLE_SECT;
  uint16_t bytesPerSect = 512;
};

Rec Pri(uint32_t start, uint32_t size, uint8_t type, uint8_t fs, uint8_t slot, uint32_t flags = 0) {
  return Rec{start, size, type, fs, flags, slot, 0};
}
Rec Ext(uint32_t start, uint32_t size, uint8_t slot) { return Rec{start, size, 0x05, FS_EXTENDED, 0, slot, 0}; }
// An extended boot record's record: the first has no entry, later ones the link's.
Rec Epbr(uint32_t start, uint32_t size, uint32_t table = PI_NO_TABLE_SECT, uint8_t slot = PI_NO_SLOT) {
  return Rec{start, size, 0x05, FS_EPBR, PI_LOGICAL, slot, table};
}
Rec Log(uint32_t start, uint32_t size, uint8_t type, uint8_t fs, uint32_t table) {
  return Rec{start, size, type, fs, PI_LOGICAL, 0, table};
}
Rec WithBps(Rec r, uint16_t bps) {
  r.bytesPerSect = bps;
  return r;
}

partition_info_tag* Add(Disk& disk, const Rec& r) {
  void* mem = nullptr;
  EXPECT_EQ(ksGetMemory(sizeof(partition_info_tag), &mem), 0);
  std::memset(mem, 0, sizeof(partition_info_tag));
  auto* p = static_cast<partition_info_tag*>(mem);
  p->pDisk = &disk.d;
  p->ulFlags = PI_INITIALISED | r.flags;
  p->ulStart = r.start;
  p->ulSize = r.size;
  p->ulUsed = r.size;
  p->ulMaxSize = r.size;
  p->ulFiles = 1;
  p->ulCylSects = C;
  p->ulToNextCyl = C - r.start % C;
  p->ulEpbrSect = r.table;
  p->ucSlot = r.slot;
  p->ucType = r.type;
  p->ucFsType = r.fs;
  p->cDriveLetter = '*';
  p->usBytesPerSect = r.bytesPerSect;
  p->usSectScale = r.bytesPerSect % 512 == 0 ? uint16_t(r.bytesPerSect / 512) : 0;
  vAddPi(p);
  return p;
}

class Legal : public ::testing::Test {
 protected:
  void SetUp() override {
    ksLibResetForTesting();
    gulLibFlags &= ~KSLIB_MOVE_UNKNOWN;
  }
  void TearDown() override {
    ksSetLegalOpsDisksForTesting(nullptr);
    RestoreDrivers();
    gulLibFlags &= ~KSLIB_MOVE_UNKNOWN;
    ntHeapSetFailing(false);
  }

  // A copy of the code's driver record (an empty one without) in its place
  // until RestoreDrivers, for the test to fill slots of.
  FS_DRIVER* Driver(uint8_t fs) {
    const FS_DRIVER* before = ksFindFsDriver(fs);
    saved_.push_back({fs, before});
    FS_DRIVER& d = copies_.emplace_back(before ? *before : FS_DRIVER{});
    ksSetFsDriver(fs, &d);
    return &d;
  }
  void RestoreDrivers() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) ksSetFsDriver(it->first, it->second);
    saved_.clear();
    copies_.clear();
  }

  // Chains the disks in order and makes them the list the rules walk.
  static void UseDisks(const std::vector<Disk*>& disks) {
    for (size_t i = 0; i + 1 < disks.size(); ++i) disks[i]->d.pNext = &disks[i + 1]->d;
    ksSetLegalOpsDisksForTesting(&disks.front()->d);
  }

  std::vector<std::pair<uint8_t, const FS_DRIVER*>> saved_;
  std::deque<FS_DRIVER> copies_;
};

// ---------------------------------------------------------------------------
// Layouts to bit masks.

struct Want {
  uint32_t start;
  uint8_t fs;
  uint32_t ops;
};

struct Layout {
  const char* name;
  uint16_t diskNum;
  std::vector<Rec> recs;
  std::vector<Want> want;  // every record of the list after the free space is added, in list order
  uint32_t totalSects = 0;  // 0: the whole 100 cylinders
  bool addFree = true;
  bool moveUnknown = false;
};

void CheckLayout(const Layout& l) {
  SCOPED_TRACE(l.name);
  gulLibFlags = l.moveUnknown ? (gulLibFlags | KSLIB_MOVE_UNKNOWN) : (gulLibFlags & ~KSLIB_MOVE_UNKNOWN);
  Disk disk(l.diskNum, 100, l.totalSects);
  ksSetLegalOpsDisksForTesting(&disk.d);
  for (const Rec& r : l.recs) Add(disk, r);
  if (l.addFree) {
    ASSERT_EQ(ksAddFree(&disk.d), 0);
  }
  EXPECT_EQ(ksResetLegalOps(), 0);
  const std::vector<partition_info_tag*> list = disk.List();
  ASSERT_EQ(list.size(), l.want.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const Want& w = l.want[i];
    SCOPED_TRACE("record " + std::to_string(i) + " at " + std::to_string(list[i]->ulStart));
    EXPECT_EQ(list[i]->ulStart, w.start);
    EXPECT_EQ(list[i]->ucFsType, w.fs);
    EXPECT_EQ(Bits(Ops(list[i])), Bits(w.ops));
  }
  ksSetLegalOpsDisksForTesting(nullptr);
  gulLibFlags &= ~KSLIB_MOVE_UNKNOWN;
}

TEST_F(Legal, LayoutsGiveTheirMasks) {
  const Layout layouts[] = {
      {"two primaries and free space; the active one of disk 0 is not hideable",
       0,
       {Pri(S, 10 * C - S, 0x06, FS_FAT, 0, PI_ACTIVE), Pri(10 * C, 10 * C, 0x07, FS_NTFS, 1)},
       {{S, FS_FAT, FAT_NM | DE | CI | CP},
        {10 * C, FS_NTFS, SA | HI | FO | DE | CI | SL | RS | MV | CK | CP},
        {20 * C, FS_FREE, CI | CR | CP}}},

      {"the same on disk 1: the active partition may be hidden",
       1,
       {Pri(S, 10 * C - S, 0x06, FS_FAT, 0, PI_ACTIVE), Pri(10 * C, 10 * C, 0x07, FS_NTFS, 1)},
       {{S, FS_FAT, HI | FAT_NM | DE | CI | CP},
        {10 * C, FS_NTFS, SA | HI | FO | DE | CI | SL | RS | MV | CK | CP},
        {20 * C, FS_FREE, CI | CR | CP}}},

      {"four primaries: primary free space has no slot and no partners",
       0,
       {Pri(S, 10 * C - S, 0x06, FS_FAT, 0, PI_ACTIVE), Pri(10 * C, 10 * C, 0x07, FS_NTFS, 1),
        Pri(30 * C, 10 * C, 0x83, FS_EXT2, 2), Pri(50 * C, 10 * C, 0x82, FS_LINUX_SWAP, 3)},
       {{S, FS_FAT, FAT_NM | DE | CI},
        {10 * C, FS_NTFS, SA | HI | FO | DE | CI | SL | RS | MV | CK},
        {20 * C, FS_FREE, CI},
        {30 * C, FS_EXT2, SA | FO | DE | CI | SL | RS | MV | CK},
        {40 * C, FS_FREE, CI},
        {50 * C, FS_LINUX_SWAP, FO | DE | CI | RS | MV | CK},
        {60 * C, FS_FREE, CI}}},

      {"extended partition with two logical drives",
       0,
       {Pri(S, 10 * C - S, 0x06, FS_FAT, 0, PI_ACTIVE), Ext(10 * C, 40 * C, 1), Epbr(10 * C, 10 * C),
        Log(10 * C + S, 10 * C - S, 0x06, FS_FAT, 10 * C), Epbr(20 * C, 10 * C, 10 * C, 1),
        Log(20 * C + S, 10 * C - S, 0x07, FS_NTFS, 20 * C)},
       {{S, FS_FAT, FAT_NM | DE | CI | CP},
        {10 * C, FS_EXTENDED, CI | RS},
        {10 * C, FS_EPBR, FO | DE | CI},
        {10 * C + S, FS_FAT, HI | FAT_NM | DE | CI | CP},
        {20 * C, FS_EPBR, FO | DE | CI},
        {20 * C + S, FS_NTFS, HI | FO | DE | CI | SL | RS | MV | CK | CP},
        {30 * C, FS_FREE, CI | CR | CP},
        {50 * C, FS_FREE, CI | CR | CP}}},

      {"an empty extended partition may be deleted and moved",
       0,
       {Pri(S, 10 * C - S, 0x06, FS_FAT, 0, PI_ACTIVE), Ext(10 * C, 40 * C, 1), Epbr(10 * C, S)},
       {{S, FS_FAT, FAT_NM | DE | CI | CP},
        {10 * C, FS_EXTENDED, CI | RS | MV | DE},
        {10 * C, FS_EPBR, FO | DE | CI},
        {10 * C + S, FS_FREE, CI | CR | CP},
        {50 * C, FS_FREE, CI | CR | CP}}},

      {"a partition filling the gap after its neighbour's track cannot move",
       0,
       {Pri(S, 10 * C - S, 0x07, FS_NTFS, 0), Pri(10 * C + S, 10 * C - S, 0x07, FS_NTFS, 1),
        Pri(20 * C, 10 * C, 0x07, FS_NTFS, 2)},
       // The middle one, full (its used figure is its size) and unable to
       // grow, cannot be resized either.
       {{S, FS_NTFS, SA | HI | FO | DE | CI | SL | RS | MV | CK | CP},
        {10 * C + S, FS_NTFS, SA | HI | FO | DE | CI | SL | CK | CP},
        {20 * C, FS_NTFS, SA | HI | FO | DE | CI | SL | RS | MV | CK | CP},
        {30 * C, FS_FREE, CI | CR | CP}}},

      {"one track more before it and it can move",
       0,
       {Pri(S, 10 * C - S, 0x07, FS_NTFS, 0), Pri(10 * C + 2 * S, 10 * C - 2 * S, 0x07, FS_NTFS, 1),
        Pri(20 * C, 10 * C, 0x07, FS_NTFS, 2)},
       {{S, FS_NTFS, SA | HI | FO | DE | CI | SL | RS | MV | CK | CP},
        {10 * C + 2 * S, FS_NTFS, SA | HI | FO | DE | CI | SL | MV | CK | CP},
        {20 * C, FS_NTFS, SA | HI | FO | DE | CI | SL | RS | MV | CK | CP},
        {30 * C, FS_FREE, CI | CR | CP}}},

      {"a partition reaching past the disk's end cannot be formatted and gets no file-system operations",
       0,
       {Pri(S, 10 * C - S, 0x07, FS_NTFS, 0), Pri(90 * C, 20 * C, 0x07, FS_NTFS, 1)},
       {{S, FS_NTFS, SA | HI | FO | DE | CI | SL | RS | MV | CK | CP},
        {10 * C, FS_FREE, CI | CR | CP},
        {90 * C, FS_NTFS, SA | HI | DE | CI}}},

      {"logical records of an extended partition reaching past the disk's end cannot be deleted",
       0,
       {Pri(S, 10 * C - S, 0x07, FS_NTFS, 0), Ext(50 * C, 60 * C, 1), Epbr(50 * C, C),
        Log(50 * C + S, C - S, 0x07, FS_NTFS, 50 * C)},
       {{S, FS_NTFS, SA | HI | FO | DE | CI | SL | RS | MV | CK},
        {50 * C, FS_EXTENDED, CI},
        {50 * C, FS_EPBR, FO | CI},
        {50 * C + S, FS_NTFS, HI | FO | CI}},
       0,
       false},

      {"fault-tolerant set members keep Delete and Copy only",
       0,
       {Pri(S, 10 * C - S, 0x87, FS_NTFS, 0), Pri(10 * C, 10 * C, 0x86, 0x86, 1)},
       {{S, FS_NTFS, SA | DE | CI | CP}, {10 * C, 0x86, SA | DE | CI}, {20 * C, FS_FREE, CI | CR | CP}}},

      {"file systems without operations of their own",
       0,
       {Pri(S, 10 * C - S, 0x65, FS_NETWARE, 0), Pri(10 * C, 10 * C, 0x83, FS_LINUX, 1),
        Pri(20 * C, 10 * C, 0x42, 0x42, 2)},
       {{S, FS_NETWARE, FO | DE | CI},
        {10 * C, FS_LINUX, SA | FO | DE | CI},
        {20 * C, 0x42, SA | FO | DE | CI},
        {30 * C, FS_FREE, CI | CR}}},

      {"the same with unknown types movable (MUP): moves where there is room, copies",
       0,
       {Pri(S, 10 * C - S, 0x65, FS_NETWARE, 0), Pri(10 * C, 10 * C, 0x83, FS_LINUX, 1),
        Pri(20 * C, 10 * C, 0x42, 0x42, 2)},
       {{S, FS_NETWARE, FO | DE | CI | CP},
        {10 * C, FS_LINUX, SA | FO | DE | CI | CP},
        {20 * C, 0x42, SA | FO | DE | CI | MV | CP},
        {30 * C, FS_FREE, CI | CR | CP}},
       0,
       true,
       true},

      {"not formatted, and first sectors that did not read",
       0,
       {Pri(S, 10 * C - S, 0x06, FS_UNFORMATTED, 0), Pri(10 * C, 10 * C, 0x06, FS_FAT, 1, PI_UNREADABLE),
        Pri(20 * C, 10 * C, 0x07, FS_HPFS, 2, PI_UNREADABLE)},
       {{S, FS_UNFORMATTED, SA | HI | FO | DE | CI | RS},
        {10 * C, FS_FAT, SA | HI | FO | DE | CI | CK},
        {20 * C, FS_HPFS, SA | HI | FO | DE | CI | CK | MV},
        {30 * C, FS_FREE, CI | CR | CP}}},

      {"FAT sector sizes: any multiple of 512 (1024 too) gets the FAT operations, others none",
       0,
       {WithBps(Pri(S, 10 * C - S, 0x06, FS_FAT, 0), 1024), WithBps(Pri(10 * C, 10 * C, 0x06, FS_FAT, 1), 1000),
        WithBps(Pri(20 * C, 10 * C, 0x0B, FS_FAT32, 2), 0)},
       {{S, FS_FAT, SA | HI | DE | CI | FAT_NM | CP},
        {10 * C, FS_FAT, SA | HI | FO | DE | CI | CP},
        {20 * C, FS_FAT32, SA | HI | FO | DE | CI | CP},
        {30 * C, FS_FREE, CI | CR | CP}}},

      {"FAT32 with free space behind it",
       0,
       {Pri(S, 10 * C - S, 0x0C, FS_FAT32, 0)},
       {{S, FS_FAT32, SA | HI | DE | CI | FAT | CP}, {10 * C, FS_FREE, CI | CR | CP}}},

      {"hidden types may be unhidden",
       0,
       {Pri(S, 10 * C - S, 0x16, FS_FAT, 0, PI_ACTIVE), Pri(10 * C, 10 * C, 0x84, 0x84, 1)},
       {{S, FS_FAT, UH | FAT_NM | DE | CI | CP},
        {10 * C, 0x84, SA | UH | FO | DE | CI},
        {20 * C, FS_FREE, CI | CR | CP}}},

      {"free space past the disk's reported end offers nothing",
       0,
       {Pri(S, 10 * C - S, 0x07, FS_NTFS, 0)},
       {{S, FS_NTFS, SA | HI | FO | DE | CI | SL | RS | MV | CK | CP},
        {10 * C, FS_FREE, CI | CR | CP},
        {90 * C, FS_FREE, CI}},
       90 * C},
  };
  for (const Layout& l : layouts) CheckLayout(l);
}

TEST_F(Legal, BadMbrRecordOnlyChecks) {
  Disk disk(0);
  disk.d.ulFlags |= DISK_BAD_MBR;
  ksSetLegalOpsDisksForTesting(&disk.d);
  Rec r{0, disk.d.ulTotalSects, 0, FS_BAD_MBR, 0, 0, KSERR_PT_MBR_UNREADABLE};
  partition_info_tag* p = Add(disk, r);
  ASSERT_EQ(ksAddFree(&disk.d), 0);
  EXPECT_EQ(ksResetLegalOps(&disk.d), 0);
  ASSERT_EQ(disk.List().size(), 1u);
  // Not CanSetActive: its "table sector" is the error code, and setting it
  // active would write an entry into that sector.
  EXPECT_EQ(Bits(Ops(p)), Bits(CK));
}

// ---------------------------------------------------------------------------
// State bits, the cylinder-1024 bit and the Boot Manager word.

TEST_F(Legal, StateBitsStayAndTheCylinder1024BitIsRecomputed) {
  Disk disk(0, 2000);  // not in the walked disk list: no copy marking touches 0x2000
  partition_info_tag* low = Add(disk, Pri(S, 10 * C - S, 0x07, FS_NTFS, 0, PI_WINDOWS | PI_LOCKED));
  partition_info_tag* high = Add(disk, Pri(1020 * C, 10 * C, 0x07, FS_NTFS, 1));
  partition_info_tag* edge = Add(disk, Pri(1014 * C, 6 * C, 0x07, FS_NTFS, 2));  // ends at cylinder 1020
  low->ulFlags |= PI_BEYOND_1024 | PI_CAN_DEFRAG | PI_COPY_PARTNER | PI_CAN_CREATE | PI_CAN_UNHIDE;
  EXPECT_EQ(ksLegalOps(low), 0);
  EXPECT_EQ(ksLegalOps(high), 0);
  EXPECT_EQ(ksLegalOps(edge), 0);
  EXPECT_FALSE(low->ulFlags & PI_BEYOND_1024);
  EXPECT_TRUE(high->ulFlags & PI_BEYOND_1024);
  EXPECT_FALSE(edge->ulFlags & PI_BEYOND_1024);
  // The state bits and CanDeFrag stay; stale legal bits go.
  EXPECT_EQ(low->ulFlags & 0xFFFF & ~PI_BEYOND_1024,
            PI_INITIALISED | PI_WINDOWS | PI_LOCKED | PI_CAN_DEFRAG | PI_COPY_PARTNER);
  EXPECT_FALSE(low->ulFlags & (PI_CAN_CREATE | PI_CAN_UNHIDE));
  EXPECT_EQ(ksLegalOps(nullptr), KSERR_BAD_ARGUMENT);
}

TEST_F(Legal, BootManagerWordIsComputedWithTheBits) {
  Disk disk(0);
  ksSetLegalOpsDisksForTesting(&disk.d);
  Add(disk, Pri(S, 10 * C - S, 0x07, FS_NTFS, 0));
  ASSERT_EQ(ksAddFree(&disk.d), 0);
  partition_info_tag* fr = disk.At(10 * C, FS_FREE);
  ASSERT_NE(fr, nullptr);
  // No Boot Manager on the machine: primary free space of disk 0 may take one.
  fr->ulBmLegalOps = 0x1234;
  EXPECT_EQ(ksLegalOps(fr), 0);
  EXPECT_EQ(fr->ulBmLegalOps, 0x80000000u);
}

// ---------------------------------------------------------------------------
// Copy partners.

TEST_F(Legal, CopyPartnersAcrossDisksAreMarkedAndCounted) {
  Disk d0(0), d1(1);
  UseDisks({&d0, &d1});
  partition_info_tag* small = Add(d0, Pri(S, 10 * C - S, 0x06, FS_FAT, 0, PI_ACTIVE));
  partition_info_tag* big = Add(d0, Pri(10 * C, 60 * C, 0x07, FS_NTFS, 1));
  partition_info_tag* swap = Add(d0, Pri(70 * C, 5 * C, 0x82, FS_LINUX_SWAP, 2));
  partition_info_tag* net = Add(d0, Pri(75 * C, 5 * C, 0x65, FS_NETWARE, 3));
  Add(d1, Pri(S, 50 * C - S, 0x83, FS_EXT2, 0));
  ASSERT_EQ(ksAddFree(&d0.d), 0);
  ASSERT_EQ(ksAddFree(&d1.d), 0);
  partition_info_tag* free0 = d0.At(80 * C, FS_FREE);  // 20 cylinders, disk with four primaries
  partition_info_tag* free1 = d1.At(50 * C, FS_FREE);  // 50 cylinders
  ASSERT_NE(free0, nullptr);
  ASSERT_NE(free1, nullptr);
  partition_info_tag* ext2 = d1.At(S, FS_EXT2);

  // Free space on disk 1: every movable partition that fits, on both disks.
  net->ulFlags |= PI_COPY_PARTNER;  // a stale mark goes
  uint32_t n = 99;
  EXPECT_EQ(ksSetPiCopy2(free1, &n), 0);
  EXPECT_EQ(n, 3u);
  for (partition_info_tag* p : {small, swap, ext2}) EXPECT_TRUE(p->ulFlags & PI_COPY_PARTNER) << p->ulStart;
  for (partition_info_tag* p : {big, net, free0, free1}) EXPECT_FALSE(p->ulFlags & PI_COPY_PARTNER) << p->ulStart;

  // Primary free space of a disk whose four slots are taken: no partners.
  EXPECT_EQ(ksSetPiCopy2(free0, &n), 0);
  EXPECT_EQ(n, 0u);
  for (partition_info_tag* p : d0.List()) EXPECT_FALSE(p->ulFlags & PI_COPY_PARTNER);

  // A partition: the free stretches it fits into, never on a disk without a
  // free slot.
  EXPECT_EQ(ksSetPiCopy2(small, &n), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(free1->ulFlags & PI_COPY_PARTNER);
  EXPECT_FALSE(free0->ulFlags & PI_COPY_PARTNER);
  EXPECT_FALSE(small->ulFlags & PI_COPY_PARTNER);
  EXPECT_EQ(ksSetPiCopy2(big, &n), 0);  // 60 cylinders fit nowhere
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(free1->ulFlags & PI_COPY_PARTNER);
  EXPECT_EQ(ksSetPiCopy2(net, &n), 0);  // NetWare does not move
  EXPECT_EQ(n, 0u);

  // ksLegalOps runs the marking for a record that reaches the copy rule.
  EXPECT_EQ(ksLegalOps(free1), 0);
  EXPECT_TRUE(free1->ulFlags & PI_CAN_COPY);
  EXPECT_TRUE(small->ulFlags & PI_COPY_PARTNER);

  // The whole machine's records, disk after disk.
  for (Disk* d : {&d0, &d1})
    for (partition_info_tag* p : d->List()) p->ulFlags &= ~PI_LEGAL_OPS_MASK;
  EXPECT_EQ(ksResetLegalOps(), 0);
  for (Disk* d : {&d0, &d1})
    for (partition_info_tag* p : d->List()) EXPECT_TRUE(p->ulFlags & PI_CAN_CHECK_INFO) << p->ulStart;
  EXPECT_TRUE(ext2->ulFlags & PI_CAN_COPY);
  EXPECT_TRUE(free1->ulFlags & PI_CAN_COPY);
  EXPECT_FALSE(free0->ulFlags & PI_CAN_COPY);
}

TEST_F(Legal, LogicalFreeSpaceTakesCopiesOnAFullMbr) {
  Disk d0(0);
  UseDisks({&d0});
  Add(d0, Pri(S, 10 * C - S, 0x06, FS_FAT, 0));
  Add(d0, Pri(10 * C, 5 * C, 0x07, FS_NTFS, 1));
  Add(d0, Pri(15 * C, 5 * C, 0x07, FS_NTFS, 2));
  Add(d0, Ext(20 * C, 30 * C, 3));
  Add(d0, Epbr(20 * C, S));
  ASSERT_EQ(ksAddFree(&d0.d), 0);
  partition_info_tag* logFree = d0.At(20 * C + S, FS_FREE);
  partition_info_tag* priFree = d0.At(50 * C, FS_FREE);
  ASSERT_NE(logFree, nullptr);
  ASSERT_NE(priFree, nullptr);
  uint32_t n = 0;
  EXPECT_EQ(ksSetPiCopy2(logFree, &n), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(ksSetPiCopy2(priFree, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ksSetPiCopy2(d0.At(S, FS_FAT), &n), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(logFree->ulFlags & PI_COPY_PARTNER);
  EXPECT_FALSE(priFree->ulFlags & PI_COPY_PARTNER);
}

TEST_F(Legal, BookkeepingRecordsAreNeverCopyPartners) {
  // With unknown types movable, the extended partition and the extended
  // boot records would pass the movable test; they are no volumes.
  gulLibFlags |= KSLIB_MOVE_UNKNOWN;
  Disk d0(0);
  UseDisks({&d0});
  partition_info_tag* ext = Add(d0, Ext(10 * C, 10 * C, 0));
  partition_info_tag* epbr = Add(d0, Epbr(10 * C, S));
  ASSERT_EQ(ksAddFree(&d0.d), 0);
  partition_info_tag* before = d0.At(S, FS_FREE);
  partition_info_tag* logFree = d0.At(10 * C + S, FS_FREE);
  ASSERT_NE(before, nullptr);
  ASSERT_NE(logFree, nullptr);
  uint32_t n = 99;
  EXPECT_EQ(ksSetPiCopy2(before, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(ext->ulFlags & PI_COPY_PARTNER);
  EXPECT_FALSE(epbr->ulFlags & PI_COPY_PARTNER);
  // And they have no partners of their own: every mark is cleared.
  before->ulFlags |= PI_COPY_PARTNER;
  EXPECT_EQ(ksSetPiCopy2(ext, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(before->ulFlags & PI_COPY_PARTNER);
  EXPECT_EQ(ksSetPiCopy2(epbr, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ksSetPiCopy2(nullptr, &n), KSERR_BAD_ARGUMENT);
  EXPECT_EQ(n, 0u);
}

// ---------------------------------------------------------------------------
// CopyWillFit.

TEST_F(Legal, CopyFitsOnTheSameDiskAndKind) {
  Disk d0(0), d1(1);
  UseDisks({&d0, &d1});
  partition_info_tag* fr = Add(d0, Rec{10 * C, 5 * C, 0, FS_FREE, 0, PI_NO_SLOT, PI_NO_TABLE_SECT});
  Rec src = Pri(50 * C, 5 * C, 0x07, FS_NTFS, 0);
  partition_info_tag* same = Add(d0, src);
  EXPECT_EQ(CopyWillFit(same, fr), 1);
  same->ulSize = 5 * C + 1;
  EXPECT_EQ(CopyWillFit(same, fr), 0);

  // Free space in the first track loses that track, and it is held back
  // again for the comparison.
  partition_info_tag* first = Add(d1, Rec{1, 5 * C, 0, FS_FREE, 0, PI_NO_SLOT, PI_NO_TABLE_SECT});
  partition_info_tag* src1 = Add(d1, Pri(50 * C, 5 * C - 2 * S, 0x07, FS_NTFS, 0));
  EXPECT_EQ(CopyWillFit(src1, first), 1);
  src1->ulSize += 1;
  EXPECT_EQ(CopyWillFit(src1, first), 0);
  EXPECT_EQ(CopyWillFit(nullptr, first), 0);
  EXPECT_EQ(CopyWillFit(src1, nullptr), 0);
}

TEST_F(Legal, CopyElsewhereEndsOnACylinderOfTheFreeSpace) {
  Disk d0(0), d1(1);
  UseDisks({&d0, &d1});
  // Free space on a cylinder boundary: whole cylinders.
  partition_info_tag* fr = Add(d0, Rec{10 * C, 5 * C, 0, FS_FREE, 0, PI_NO_SLOT, PI_NO_TABLE_SECT});
  partition_info_tag* src = Add(d1, Pri(S, 4 * C + 1, 0x07, FS_NTFS, 0));
  EXPECT_EQ(CopyWillFit(src, fr), 1);  // rounded up to 5 cylinders
  src->ulSize = 5 * C;
  EXPECT_EQ(CopyWillFit(src, fr), 1);
  src->ulSize = 5 * C + 1;
  EXPECT_EQ(CopyWillFit(src, fr), 0);

  // Free space 100 sectors into a cylinder: the copy must end on the next
  // boundaries, so one that would fit by size alone does not.
  partition_info_tag* off = Add(d0, Rec{20 * C + 100, 5 * C, 0, FS_FREE, 0, PI_NO_SLOT, PI_NO_TABLE_SECT});
  src->ulSize = 4 * C;
  EXPECT_EQ(CopyWillFit(src, off), 1);
  src->ulSize = 5 * C - 99;
  EXPECT_EQ(CopyWillFit(src, off), 0);
}

TEST_F(Legal, LogicalFreeSpaceRightAfterTheFirstExtendedBootRecordNeedsNoTrack) {
  Disk d0(0);
  UseDisks({&d0});
  Add(d0, Ext(10 * C, 40 * C, 0));
  Add(d0, Epbr(10 * C, S));
  partition_info_tag* atFirst = Add(d0, Rec{10 * C + S, 5 * C - S, 0, FS_FREE, PI_LOGICAL});
  partition_info_tag* later = Add(d0, Rec{20 * C, 5 * C - S, 0, FS_FREE, PI_LOGICAL});
  partition_info_tag* src = Add(d0, Log(30 * C + S, 5 * C - S, 0x07, FS_NTFS, 30 * C));
  EXPECT_EQ(CopyWillFit(src, atFirst), 1);
  EXPECT_EQ(CopyWillFit(src, later), 0);
  // Elsewhere a new extended boot record's track comes off the room, and is
  // held back again for the comparison.
  src->ulSize = 5 * C - 3 * S;
  EXPECT_EQ(CopyWillFit(src, later), 1);
  src->ulSize += 1;
  EXPECT_EQ(CopyWillFit(src, later), 0);
}

// ---------------------------------------------------------------------------
// The resize checks behind the file-system seams.

uint32_t g_used = 0;
int g_usedRc = 0;
int FatUsed(partition_info_tag*, uint32_t* used) {
  *used = g_used;
  return g_usedRc;
}

uint32_t g_min = 0, g_max = 0;
int g_limitsRc = 0;
int Limits(partition_info_tag*, uint32_t* minSize, uint32_t* maxSize) {
  *minSize = g_min;
  *maxSize = g_max;
  return g_limitsRc;
}

TEST_F(Legal, QueriesAnswerNotAvailableWithoutTheRecordsSlot) {
  Disk d0(0);
  partition_info_tag* fat = Add(d0, Pri(S, C - S, 0x06, FS_FAT, 0));
  partition_info_tag* ntfs = Add(d0, Pri(C, C, 0x07, FS_NTFS, 1));
  partition_info_tag* other = Add(d0, Pri(2 * C, C, 0x83, FS_LINUX, 2));  // no record
  uint32_t a = 7, b = 7;
  EXPECT_EQ(ksFsUsedSects(other, &a), FSD_NOT_AVAILABLE);
  EXPECT_EQ(ksFsResizeLimits(other, &a, &b), FSD_NOT_AVAILABLE);
  Driver(FS_NTFS)->usedSects = nullptr;  // a record without the slots
  Driver(FS_NTFS)->resizeLimits = nullptr;
  EXPECT_EQ(ksFsUsedSects(ntfs, &a), FSD_NOT_AVAILABLE);
  EXPECT_EQ(ksFsResizeLimits(ntfs, &a, &b), FSD_NOT_AVAILABLE);
  Driver(FS_FAT)->resizeLimits = nullptr;  // the FAT record's own would mount the volume
  EXPECT_EQ(ksFsResizeLimits(fat, &a, &b), FSD_NOT_AVAILABLE);
  EXPECT_EQ(a, 7u);
  EXPECT_EQ(b, 7u);
  Driver(FS_FAT)->usedSects = FatUsed;
  Driver(FS_NTFS)->resizeLimits = Limits;
  g_used = 5;
  g_usedRc = 0;
  g_min = 1;
  g_max = 2;
  g_limitsRc = 0;
  EXPECT_EQ(ksFsUsedSects(fat, &a), 0);
  EXPECT_EQ(a, 5u);
  EXPECT_EQ(ksFsResizeLimits(ntfs, &a, &b), 0);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  RestoreDrivers();
  // The NTFS record's own limits: the used sectors and a margin, within the size.
  EXPECT_EQ(ksFsResizeLimits(ntfs, &a, &b), 0);
  EXPECT_EQ(a, ntfs->ulSize);
  EXPECT_EQ(ksFindFsDriver(FS_LINUX), nullptr);
}

TEST_F(Legal, FatResizeNeedsACylinderBeyondTheUsedSectors) {
  Disk d0(0);
  UseDisks({&d0});
  partition_info_tag* fat = Add(d0, Pri(S, 10 * C - S, 0x06, FS_FAT, 0));
  Add(d0, Pri(10 * C, 10 * C, 0x07, FS_NTFS, 1));
  ASSERT_EQ(ksAddFree(&d0.d), 0);
  ASSERT_EQ(fat->ulMaxSize, 10 * C - S);  // up to the next partition

  // Mount failure (this disk has no device): the bits stay as set.
  EXPECT_EQ(ksLegalOps(fat), 0);
  EXPECT_TRUE(fat->ulFlags & PI_CAN_RESIZE);
  Driver(FS_FAT)->usedSects = FatUsed;
  g_usedRc = 3;
  EXPECT_EQ(ksLegalOps(fat), 0);
  EXPECT_TRUE(fat->ulFlags & PI_CAN_RESIZE);

  g_usedRc = 0;
  const struct {
    uint32_t used;
    bool canResize;
  } cases[] = {
      {10 * C - S - C, true},       // exactly a cylinder to spare
      {10 * C - S - C + 1, false},  // a sector short of a cylinder
      {10 * C - S, false},          // full
      {10 * C, false},              // more in use than the partition may hold
      {100, true},
  };
  for (const auto& c : cases) {
    g_used = c.used;
    EXPECT_EQ(ksLegalOps(fat), 0);
    EXPECT_EQ((fat->ulFlags & PI_CAN_RESIZE) != 0, c.canResize) << c.used;
    // Nothing else of the FAT operations depends on it.
    EXPECT_EQ(fat->ulFlags & (SL | RB | RC | FO | B28 | CK), SL | RB | RC | FO | B28 | CK);
  }
}

TEST_F(Legal, ResizeNeedsRoomToGrowWhenLimitsAreTight) {
  Disk d0(0);
  UseDisks({&d0});
  partition_info_tag* a = Add(d0, Pri(S, 10 * C - S, 0x07, FS_NTFS, 0));
  partition_info_tag* b = Add(d0, Pri(10 * C, 10 * C, 0x83, FS_EXT2, 1));
  partition_info_tag* last = Add(d0, Pri(90 * C, 10 * C, 0x07, FS_HPFS, 2));  // ends at the disk's end
  ASSERT_EQ(ksAddFree(&d0.d), 0);                                          // free 20C..90C

  for (uint8_t fs : {FS_NTFS, FS_EXT2, FS_HPFS}) Driver(fs)->resizeLimits = Limits;
  g_limitsRc = 0;
  g_min = 5 * C;
  g_max = 6 * C - 1;  // span below a cylinder: resizing means growing
  for (partition_info_tag* p : {a, b, last}) ksLegalOps(p);
  EXPECT_FALSE(a->ulFlags & PI_CAN_RESIZE) << "a partition sits at its end";
  EXPECT_TRUE(b->ulFlags & PI_CAN_RESIZE) << "free space at its end";
  EXPECT_FALSE(last->ulFlags & PI_CAN_RESIZE) << "its end is the disk's end";

  g_max = 6 * C;  // a cylinder of play: may shrink
  for (partition_info_tag* p : {a, b, last}) ksLegalOps(p);
  EXPECT_TRUE(a->ulFlags & PI_CAN_RESIZE);
  EXPECT_TRUE(last->ulFlags & PI_CAN_RESIZE);

  g_max = 6 * C - 1;
  g_limitsRc = 1;  // limits unknown: not checked
  ksLegalOps(a);
  EXPECT_TRUE(a->ulFlags & PI_CAN_RESIZE);
}

int g_volumeOpsRc = 0;
int VolumeOps(partition_info_tag*, uint32_t* ops) {
  *ops = SL | CK;
  return g_volumeOpsRc;
}

// What the rules take from a file system's driver record: the operations it
// offers (or its volume's own answer), resize by used sectors, moving an
// unreadable volume.  The Linux code has no record of the engine's.
TEST_F(Legal, DriverRecordsOperationsAndFlagsDriveTheRules) {
  Disk d0(0);
  UseDisks({&d0});
  gulLibFlags |= KSLIB_MOVE_UNKNOWN;  // unknown types may move and be copied
  partition_info_tag* p = Add(d0, Pri(S, 10 * C - S, 0x83, FS_LINUX, 0));
  ASSERT_EQ(ksAddFree(&d0.d), 0);  // free space behind it: room to move and copy partners
  const uint32_t base = SA | FO | DE | CI | CP;

  ksLegalOps(p);
  EXPECT_EQ(Bits(Ops(p)), Bits(base | MV)) << "no record: an unknown type";
  FS_DRIVER* d = Driver(FS_LINUX);
  ksLegalOps(p);
  EXPECT_EQ(Bits(Ops(p)), Bits(base)) << "a record that offers nothing";
  d->ops = SL | RS | MV | CK;
  ksLegalOps(p);
  EXPECT_EQ(Bits(Ops(p)), Bits(base | SL | RS | MV | CK));

  // The volume's own answer stands for the record's; when it cannot be had,
  // no operations and no copy partners.
  d->volumeOps = VolumeOps;
  g_volumeOpsRc = 0;
  ksLegalOps(p);
  EXPECT_EQ(Bits(Ops(p)), Bits(base | SL | CK));
  g_volumeOpsRc = 3;
  ksLegalOps(p);
  EXPECT_EQ(Bits(Ops(p)), Bits(base & ~CP));
  d->volumeOps = nullptr;

  // Resize by the used sectors: a cylinder must stay free below the largest size.
  d->flags = FSD_RESIZE_BY_USED;
  d->usedSects = FatUsed;
  g_usedRc = 0;
  g_used = p->ulMaxSize - C;
  ksLegalOps(p);
  EXPECT_TRUE(Ops(p) & RS);
  g_used = p->ulMaxSize - C + 1;
  ksLegalOps(p);
  EXPECT_FALSE(Ops(p) & RS);
  g_usedRc = 5;  // cannot be had: the bits stay as set
  ksLegalOps(p);
  EXPECT_TRUE(Ops(p) & RS);

  // Unreadable: check and format, and move only where the record allows it.
  d->flags = 0;
  p->ulFlags |= PI_UNREADABLE;
  ksLegalOps(p);
  EXPECT_EQ(Bits(Ops(p) & (MV | CK | FO | SL)), Bits(CK | FO));
  d->flags = FSD_MOVE_UNREADABLE;
  ksLegalOps(p);
  EXPECT_EQ(Bits(Ops(p) & (MV | CK | FO | SL)), Bits(MV | CK | FO));
}

TEST_F(Legal, ExtendedPartitionResizeNeedsGrowthOrFreeSpaceAtItsEnd) {
  // The extended partition is always checked, with or without limits.
  Disk d0(0);
  UseDisks({&d0});
  Add(d0, Pri(S, 10 * C - S, 0x07, FS_NTFS, 0));
  partition_info_tag* ext = Add(d0, Ext(10 * C, 10 * C, 1));
  Add(d0, Epbr(10 * C, 10 * C));
  partition_info_tag* drive = Add(d0, Log(10 * C + S, 10 * C - S, 0x07, FS_NTFS, 10 * C));
  Add(d0, Pri(20 * C, 10 * C, 0x07, FS_NTFS, 2));
  ASSERT_EQ(ksAddFree(&d0.d), 0);
  ksLegalOps(ext);
  EXPECT_FALSE(ext->ulFlags & PI_CAN_RESIZE) << "full, and a partition right behind it";

  // A free tail inside it: it may shrink.
  drive->ulSize = 5 * C - S;
  d0.At(10 * C, FS_EPBR)->ulSize = 5 * C;
  vRemoveFree(&d0.d);
  ASSERT_EQ(ksAddFree(&d0.d), 0);
  ASSERT_NE(d0.At(15 * C, FS_FREE), nullptr);
  ksLegalOps(ext);
  EXPECT_TRUE(ext->ulFlags & PI_CAN_RESIZE);
}

// ---------------------------------------------------------------------------
// A short heap.

TEST_F(Legal, NoBlockForTheBootSectorMeansNoFatOperations) {
  Disk d0(0);
  UseDisks({&d0});
  partition_info_tag* fat16 = Add(d0, Pri(S, 10 * C - S, 0x06, FS_FAT, 0));
  partition_info_tag* fat32 = Add(d0, Pri(10 * C, 10 * C, 0x0B, FS_FAT32, 1));
  ASSERT_EQ(ksAddFree(&d0.d), 0);
  partition_info_tag* fr = d0.At(20 * C, FS_FREE);
  ASSERT_NE(fr, nullptr);
  // A stale mark on a partition: the copy rule of a FAT12/16 partition
  // would clear it.
  fat32->ulFlags |= PI_COPY_PARTNER;

  ntHeapSetFailing(true);
  EXPECT_EQ(ksLegalOps(fat16), 0);
  ntHeapSetFailing(false);
  // FAT12/16: no FAT operations, and the copy rule is skipped.
  EXPECT_EQ(Bits(Ops(fat16)), Bits(SA | HI | FO | DE | CI));
  EXPECT_TRUE(fat32->ulFlags & PI_COPY_PARTNER);

  // FAT32 takes no block.
  ntHeapSetFailing(true);
  EXPECT_EQ(ksLegalOps(fat32), 0);
  ntHeapSetFailing(false);
  EXPECT_EQ(Bits(Ops(fat32)), Bits(SA | HI | FO | DE | CI | FAT | CP));
  EXPECT_TRUE(fr->ulFlags & PI_COPY_PARTNER);
}

}  // namespace
