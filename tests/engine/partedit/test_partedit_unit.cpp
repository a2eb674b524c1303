// Rounding to cylinders and the choice of an MBR slot, on values and on
// records built in memory (no disk is read or written).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/disks/kspart.h"

namespace {

constexpr uint32_t kC = 255 * 63;

struct RoundCase {
  uint32_t base;
  uint32_t unit;
  uint32_t value;
  int mode;
  uint32_t want;
};

TEST(RoundSize, Table) {
  const RoundCase cases[] = {
      // The edge cases: half a unit goes up, less goes down, a multiple stays.
      {0, 100, 150, KS_ROUND_NEAREST, 200},
      {0, 100, 149, KS_ROUND_NEAREST, 100},
      {0, 100, 200, KS_ROUND_UP, 200},
      {0, 100, 200, KS_ROUND_DOWN, 200},
      {0, 100, 200, KS_ROUND_NEAREST, 200},
      {0, 100, 101, KS_ROUND_UP, 200},
      {0, 100, 199, KS_ROUND_DOWN, 100},
      {0, 101, 151, KS_ROUND_NEAREST, 101},   // odd unit: 50 of 101 is below half,
      {0, 101, 152, KS_ROUND_NEAREST, 202},   //   51 above it
      // Below the base: the base, whatever the mode.
      {1000, 100, 999, KS_ROUND_DOWN, 1000},
      {1000, 100, 0, KS_ROUND_UP, 1000},
      {1000, 100, 1000, KS_ROUND_NEAREST, 1000},
      // Cylinder rounding from a partition's position (base = sectors to the next cylinder).
      {kC - 63, kC, 5 * kC, KS_ROUND_UP, 6 * kC - 63},
      {kC - 63, kC, 5 * kC, KS_ROUND_DOWN, 5 * kC - 63},
      {kC - 63, kC, 5 * kC, KS_ROUND_NEAREST, 5 * kC - 63},
      {kC, kC, 7 * kC + kC / 2 + 1, KS_ROUND_NEAREST, 8 * kC},
      // No unit: nothing to round to.
      {0, 0, 12345, KS_ROUND_UP, 12345},
      // Rounding up past 2^32 - 1 rounds down instead of wrapping.
      {0, 100, 0xFFFFFFFFu, KS_ROUND_UP, 4294967200u},
      {0, 100, 0xFFFFFFFFu, KS_ROUND_NEAREST, 4294967200u},
      {0, kC, 0xFFFFFFF0u, KS_ROUND_UP, 0xFFFFFFF0u / kC * kC},
  };
  for (const RoundCase& c : cases)
    EXPECT_EQ(ksRoundSize(c.base, c.unit, c.value, c.mode), c.want)
        << "base " << c.base << " unit " << c.unit << " value " << c.value << " mode " << c.mode;
}

TEST(RoundPos, Table) {
  const RoundCase cases[] = {
      // Offset = sectors to the next cylinder of a partition that starts on a
      // cylinder boundary: positions on the boundaries, 0 included.
      {kC, kC, 0, KS_ROUND_UP, 0},
      {kC, kC, 100, KS_ROUND_UP, kC},
      {kC, kC, 100, KS_ROUND_DOWN, 0},
      {kC, kC, kC / 2, KS_ROUND_NEAREST, 0},
      {kC, kC, kC / 2 + 1, KS_ROUND_NEAREST, kC},
      // A partition that starts one track in: positions one track past a boundary.
      {kC - 63, kC, 10 * kC, KS_ROUND_UP, 10 * kC + 63},
      {kC - 63, kC, 10 * kC, KS_ROUND_DOWN, 9 * kC + 63},
      {kC - 63, kC, 10 * kC + 63, KS_ROUND_NEAREST, 10 * kC + 63},
      // Below unit - offset: unit - offset.
      {kC - 63, kC, 10, KS_ROUND_DOWN, 63},
      {kC - 63, kC, 62, KS_ROUND_UP, 63},
      // Offset 0: the first position is one unit.
      {0, 100, 5, KS_ROUND_DOWN, 100},
      {0, 100, 249, KS_ROUND_NEAREST, 200},
      // An offset larger than the unit counts modulo the unit.
      {130, 100, 0, KS_ROUND_UP, 70},
      {130, 100, 100, KS_ROUND_UP, 170},
      {130, 100, 100, KS_ROUND_DOWN, 70},
  };
  for (const RoundCase& c : cases)
    EXPECT_EQ(ksRoundPos(c.base, c.unit, c.value, c.mode), c.want)
        << "offset " << c.base << " unit " << c.unit << " value " << c.value << " mode " << c.mode;
  // Every result satisfies the rule: value + offset a multiple of the unit.
  for (uint32_t v : {0u, 1u, 62u, 63u, 64u, kC, kC + 1, 123456u, 0xFFFF0000u})
    for (int mode : {KS_ROUND_UP, KS_ROUND_DOWN, KS_ROUND_NEAREST})
      EXPECT_EQ((uint64_t{ksRoundPos(kC - 63, kC, v, mode)} + kC - 63) % kC, 0u) << v << " " << mode;
}

// A disk whose records are placed straight into its list; freed with it.
struct MemDisk {
  disk_info_tag d{};
  MemDisk() {
    d.usCylinders = 100;
    d.usHeads = 255;
    d.usSectsPerTrack = 63;
    d.ulTotalSects = d.ulEndSect = 100 * kC;
    d.ulSects1024 = 1024 * kC;
  }
  ~MemDisk() {
    while (d.piFirst) {
      partition_info_tag* p = d.piFirst;
      ksFreePi(&p);
    }
  }
  partition_info_tag* Add(uint32_t start, uint32_t size, uint8_t type, uint8_t fs, uint8_t slot, bool logical = false) {
    void* mem = nullptr;
    EXPECT_EQ(ksGetMemory(sizeof(partition_info_tag), &mem), 0);
    std::memset(mem, 0, sizeof(partition_info_tag));
    auto* p = static_cast<partition_info_tag*>(mem);
    p->pDisk = &d;
    p->ulStart = start;
    p->ulSize = size;
    p->ucType = type;
    p->ucFsType = fs;
    p->ucSlot = slot;
    p->ulFlags = PI_INITIALISED | (logical ? PI_LOGICAL : 0);
    vAddPi(p);
    return p;
  }
};

TEST(FindAvailMbrSlot, Table) {
  {
    MemDisk m;  // no records at all
    EXPECT_EQ(FindAvailMbrSlot(&m.d, 2), 2);
    EXPECT_EQ(FindAvailMbrSlot(&m.d, 9), 0);
    EXPECT_EQ(FindAvailMbrSlot(&m.d, -1), 0);
  }
  {
    MemDisk m;  // only one free-space record
    m.Add(63, 99 * kC, 0, FS_FREE, PI_NO_SLOT);
    EXPECT_EQ(FindAvailMbrSlot(&m.d, 3), 3);
    EXPECT_EQ(FindAvailMbrSlot(&m.d, 4), 0);
  }
  {
    MemDisk m;  // primaries in slots 0 and 2, a logical drive that says slot 1
    m.Add(63, 10 * kC - 63, 0x06, FS_FAT, 0);
    m.Add(10 * kC, 10 * kC, 0x05, FS_EXTENDED, 2);
    m.Add(10 * kC, 63, 0x05, FS_EPBR, PI_NO_SLOT, true);
    m.Add(10 * kC + 63, 10 * kC - 63, 0x83, FS_LINUX, 1, true);
    m.Add(20 * kC, 80 * kC, 0, FS_FREE, PI_NO_SLOT);
    EXPECT_EQ(FindAvailMbrSlot(&m.d, 2), 1);
    EXPECT_EQ(FindAvailMbrSlot(&m.d, 3), 3);
    EXPECT_EQ(FindAvailMbrSlot(&m.d, 1), 1);
    EXPECT_EQ(FindAvailMbrSlot(&m.d, 0), 1);
    EXPECT_EQ(FindAvailMbrSlot(&m.d, 200), 1);
  }
  {
    MemDisk m;  // all four used
    for (uint8_t s = 0; s < 4; ++s) m.Add(63 + s * 10 * kC, 5 * kC, 0x83, FS_LINUX, s);
    EXPECT_EQ(FindAvailMbrSlot(&m.d, 1), PI_NO_SLOT);
    EXPECT_EQ(FindAvailMbrSlot(&m.d, 9), PI_NO_SLOT);
  }
}

// The operations refuse what they cannot do before touching any disk.
TEST(PartEditArgs, RefusedWithoutIo) {
  MemDisk m;  // no device: any I/O would fail with an NT status, not these codes
  partition_info_tag* p = m.Add(63, 10 * kC - 63, 0x06, FS_FAT, 0);
  partition_info_tag* f = m.Add(10 * kC, 90 * kC, 0, FS_FREE, PI_NO_SLOT);
  EXPECT_EQ(ksCreatePartition(&m.d, 0x06, 20 * kC, 0, 1), 104);
  EXPECT_EQ(ksCreatePartition(nullptr, 0x06, 20 * kC, 10, 1), 4);
  EXPECT_EQ(ksCreatePartition(&m.d, 0x00, 20 * kC, 10, 1), 4);       // an empty type
  EXPECT_EQ(ksCreatePartition(&m.d, 0x06, 0, 10, 1), 4);             // over the MBR
  EXPECT_EQ(ksCreatePartition(&m.d, 0x06, 99 * kC, 2 * kC, 1), 4);   // past the disk's end
  EXPECT_EQ(ksResizePartition(f, 10), 4);
  EXPECT_EQ(ksResizePartition(p, 0), 4);
  EXPECT_EQ(ksDeletePartition(f), 4);
  EXPECT_EQ(ksDeletePartition(nullptr), 4);
  EXPECT_EQ(ksMovePartition(p, 20 * kC, kC), KSERR_NOT_APPLICABLE);
  EXPECT_EQ(ksMovePartition(p, 20 * kC, 0), 4);
  EXPECT_EQ(ModifyPt(&m.d, 0, PI_NO_SLOT, 63, 100, 0, 0x06), 0);     // slot 255 does nothing
  EXPECT_EQ(ModifyPt(&m.d, 0, 4, 63, 100, 0, 0x06), 4);
  EXPECT_EQ(ksUpdatePt(p, 100, 100), 4);                             // empty stretch
  // A record without a slot changes only in memory.
  partition_info_tag* noSlot = m.Add(30 * kC, kC, 0x83, FS_LINUX, PI_NO_SLOT);
  EXPECT_EQ(ksUpdatePt(noSlot, 31 * kC, 33 * kC), 0);
  EXPECT_EQ(noSlot->ulStart, 31 * kC);
  EXPECT_EQ(noSlot->ulSize, 2 * kC);
  EXPECT_EQ(ksChangePartType(noSlot, 0x07, FS_HPFS), 0);
  EXPECT_EQ(noSlot->ucType, 0x83);
}

}  // namespace
