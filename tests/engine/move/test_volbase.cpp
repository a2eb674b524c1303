// The volume base class on a machine disk: binding (one volume per partition),
// handles and locks, the raw volume's bitmap and move hooks, and the
// hidden-sector count written only into boot sectors that have a BIOS
// parameter block, checked in the image bytes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/move/volbase.h"
#include "tests/engine/move/move_fixture.h"

namespace {

using movetest::kL1;
using movetest::kP1;
using movetest::kP3;
using movetest::kP3Size;
using movetest::MoveMachine;
using movetest::MoveTest;
using movetest::Pattern;
using vt::test::ReadSectors;
using vt::test::Sha256;
using vt::test::WriteSectors;

bool SlotOpen(uint32_t h) {
  return h < static_cast<uint32_t>(KS_MAX_HANDLES) && ksHandleTable[h].ulState == KSH_PARTITION;
}

class VolumeBase : public MoveTest {};

TEST_F(VolumeBase, OnePartitionHasOneVolume) {
  MoveMachine m;
  Use(m);
  partition_info_tag* p3 = Part(kP3);
  ASSERT_NE(p3, nullptr);
  ASSERT_EQ(p3->pVolume, nullptr);

  VOLUME_BASE* first = new VOLUME_BASE(p3);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Init(), 0);
  EXPECT_EQ(first->bound, 1u);
  EXPECT_EQ(first->partition, p3);
  EXPECT_EQ(p3->pVolume, first);
  ASSERT_TRUE(SlotOpen(first->handle));
  partition_info_tag* viaHandle = nullptr;
  ASSERT_EQ(ksQueryLogPi(first->handle, &viaHandle), 0);
  EXPECT_EQ(viaHandle, p3);

  VOLUME_BASE* second = new VOLUME_BASE(p3);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Init(), KSERR_VOLUME_IN_USE);
  EXPECT_EQ(second->bound, 0u);
  EXPECT_EQ(second->partition, nullptr);
  EXPECT_EQ(second->handle, VOLUME_NO_HANDLE);
  delete second;
  EXPECT_EQ(p3->pVolume, first);  // the first stays bound

  const uint32_t h = first->handle;
  delete first;
  EXPECT_EQ(p3->pVolume, nullptr);  // mountable again
  EXPECT_FALSE(SlotOpen(h));

  // UnInit clears the field too; the volume keeps its handle until it goes.
  VOLUME_BASE v(p3);
  EXPECT_EQ(p3->pVolume, &v);
  EXPECT_EQ(v.UnInit(), 0);
  EXPECT_EQ(p3->pVolume, nullptr);
  VOLUME_BASE again(p3);
  EXPECT_EQ(again.Init(), 0);
}

TEST_F(VolumeBase, SetPiRebindsToTheNewPlace) {
  MoveMachine m;
  Use(m);
  partition_info_tag* p3 = Part(kP3);
  partition_info_tag* l1 = Part(kL1);
  VOLUME_BASE v(p3);
  ASSERT_EQ(v.SetPi(l1), 0);
  EXPECT_EQ(v.partition, l1);
  EXPECT_EQ(l1->pVolume, &v);
  EXPECT_EQ(p3->pVolume, nullptr);
  partition_info_tag* viaHandle = nullptr;
  ASSERT_EQ(ksQueryLogPi(v.handle, &viaHandle), 0);
  EXPECT_EQ(viaHandle, l1);
  // Exactly one slot in use: the old handle was closed before the new opened.
  int open = 0;
  for (int i = 0; i < KS_MAX_HANDLES; ++i) open += ksHandleTable[i].ulState == KSH_PARTITION;
  EXPECT_EQ(open, 1);
  EXPECT_EQ(v.SetPi(nullptr), KSERR_BAD_ARGUMENT);

  // An open that fails leaves the volume bound, without a handle.
  p3->ulFlags &= ~PI_INITIALISED;
  EXPECT_EQ(v.SetPi(p3), KSERR_BAD_ARGUMENT);
  p3->ulFlags |= PI_INITIALISED;
  EXPECT_EQ(v.partition, p3);
  EXPECT_EQ(p3->pVolume, &v);
  EXPECT_EQ(l1->pVolume, nullptr);
  EXPECT_EQ(v.handle, VOLUME_NO_HANDLE);
  uint8_t sector[512];
  EXPECT_EQ(ksLogRead(v.handle, 0, sector, 1), KSERR_BAD_HANDLE);
}

TEST_F(VolumeBase, LockAndUnlock) {
  MoveMachine m;
  Use(m);
  partition_info_tag* p3 = Part(kP3);
  {
    VOLUME_BASE v(p3);
    const size_t before = Log().size();
    EXPECT_EQ(v.Unlock(0), 0);  // not locked: nothing called
    EXPECT_EQ(Log().find("ksLogUnlock", before), std::string::npos);

    ASSERT_EQ(v.Lock(), 0) << Log();
    EXPECT_EQ(v.locked, 1u);
    EXPECT_TRUE(p3->ulFlags & PI_LOCKED);
    EXPECT_EQ(v.Lock(), KSERR_ALREADY_LOCKED);
    EXPECT_EQ(v.locked, 1u);
    EXPECT_EQ(v.Unlock(0), 0);
    EXPECT_EQ(v.locked, 0u);
    EXPECT_FALSE(p3->ulFlags & PI_LOCKED);

    // A volume that goes while locked gives its lock back with its handle.
    ASSERT_EQ(v.Lock(), 0);
  }
  EXPECT_FALSE(p3->ulFlags & PI_LOCKED);
}

TEST_F(VolumeBase, RawBitmapCallsEverySectorUsed) {
  MoveMachine m;
  Use(m);
  partition_info_tag* p3 = Part(kP3);
  VOLUME_BASE v(p3);
  STATE_MAP* map = nullptr;
  uint32_t spu = 0, units = 0, unitsOpt = 0;

  p3->ulSavedSize = 1000;
  ASSERT_EQ(v.GenerateBitmap(&map, &spu, &units, 0, &unitsOpt), 0);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map, v.bitmap);
  EXPECT_EQ(spu, 1u);
  EXPECT_EQ(units, 1000u);
  EXPECT_EQ(unitsOpt, 1000u);
  ASSERT_EQ(map->ulWords, 32u);
  for (uint32_t w = 0; w < map->ulWords; ++w) EXPECT_EQ(map->pulBits[w], 0xFFFFFFFFu) << w;
  EXPECT_EQ(map->GetNextClear(0), STATE_MAP_NONE);

  // Unformatted: one unit.  The new map replaces the old one.
  p3->ucFsType = FS_UNFORMATTED;
  ASSERT_EQ(v.GenerateBitmap(&map, &spu, &units, 3, nullptr), 0);
  EXPECT_EQ(units, 1u);
  EXPECT_EQ(map->ulWords, 1u);
  EXPECT_EQ(map->GetSetCount(0, 0, 10), 1u);

  // The whole partition, as the move driver saves it.
  p3->ucFsType = FS_LINUX;
  p3->ulSavedSize = p3->ulSize;
  ASSERT_EQ(v.GenerateBitmap(&map, &spu, &units, 3, nullptr), 0);
  EXPECT_EQ(units, kP3Size);
  EXPECT_EQ(map->GetSetCount(0, units - 1, 0xFFFFFFFF), kP3Size);

  EXPECT_EQ(v.GenerateBitmap(nullptr, &spu, &units, 3, nullptr), KSERR_BAD_ARGUMENT);
  VOLUME_BASE unbound(p3);
  EXPECT_EQ(unbound.GenerateBitmap(&map, &spu, &units, 3, nullptr), KSERR_VOLUME_IN_USE);
}

TEST_F(VolumeBase, BeginMoveRefusesBadSectorsAndEndMoveWritesNothing) {
  MoveMachine m;
  WriteSectors(m.Image(), kP3, Pattern(kP3, 64, 5));
  Use(m);
  partition_info_tag* p3 = Part(kP3);
  partition_info_tag* l1 = Part(kL1);
  p3->ulSavedSize = p3->ulSize;
  const std::string before = Sha256(m.Image());

  VOLUME_BASE v(p3);
  BAD_SECT_LIST bad;
  ASSERT_EQ(bad.AddSectToList(12), 0);
  STATE_MAP* map = nullptr;
  uint32_t spu = 0, units = 0;
  EXPECT_EQ(v.BeginMove(&map, &bad, l1, &spu, &units), KSERR_BAD_SECTS_IN_AREA);
  EXPECT_EQ(map, nullptr);
  EXPECT_EQ(v.bitmap, nullptr);  // no map was built

  BAD_SECT_LIST none;
  ASSERT_EQ(v.BeginMove(&map, &none, l1, &spu, &units), 0);
  EXPECT_EQ(units, kP3Size);
  EXPECT_EQ(spu, 1u);
  EXPECT_EQ(map->GetNextClear(0), STATE_MAP_NONE);
  ASSERT_EQ(v.BeginMove(&map, nullptr, l1, &spu, &units), 0);

  EXPECT_EQ(v.EndMove(&none), 0);
  EXPECT_EQ(v.AddBadSectors(&bad), 0);
  EXPECT_EQ(v.ClearBadSectors(), 0);
  EXPECT_EQ(v.AssignSerialNumber(0x12345678), 0);
  EXPECT_EQ(v.SetDriveGeometry(16, 32), 0);
  char label[16] = "XXXXXXXX";
  EXPECT_EQ(v.GetVolLabel(label, sizeof label), 0);
  EXPECT_EQ(std::string(label), "");
  BAD_SECT_LIST* own = &bad;
  EXPECT_EQ(v.GetBadSectorList(&own), 0);
  EXPECT_EQ(own, nullptr);
  // The raw volume's hidden-sector update leaves a Linux partition alone.
  EXPECT_EQ(v.UpdateHiddenSects(), 0);
  EXPECT_EQ(Sha256(m.Image()), before);
}

// Offset 28 of the first sector: written for the file systems with a BIOS
// parameter block, nowhere else; every other byte stays as it was.
TEST_F(VolumeBase, HiddenSectorsOnlyWhereABiosParameterBlockIs) {
  struct Case {
    uint32_t start;
    uint8_t fs;
    bool written;
    uint32_t expect;
  };
  for (const Case& c : std::vector<Case>{{kL1, FS_FAT, true, 63},  // logical: sectors per track
                                         {kL1, FS_HPFS, true, 63},
                                         {kP1, FS_NTFS, true, kP1},  // primary: its start
                                         {kP3, FS_FAT32, true, kP3},
                                         {kP3, FS_LINUX, false, 0},
                                         {kP3, FS_EXT2, false, 0},
                                         {kP3, FS_UNFORMATTED, false, 0},
                                         {kP3, FS_UNKNOWN, false, 0},
                                         {kP3, 0x83, false, 0}}) {
    SCOPED_TRACE(std::to_string(c.start) + " fs " + std::to_string(c.fs));
    MoveMachine m;
    const std::vector<uint8_t> first = Pattern(c.start, 1, 9);
    WriteSectors(m.Image(), c.start, first);
    Use(m);
    partition_info_tag* pi = Part(c.start);
    ASSERT_NE(pi, nullptr);
    pi->ucFsType = c.fs;
    VOLUME_BASE v(pi);
    EXPECT_EQ(v.UpdateHiddenSects(), 0) << Log();
    std::vector<uint8_t> want = first;
    if (c.written) put_le32(want.data(), 28, c.expect);
    EXPECT_EQ(ReadSectors(m.Image(), c.start, 1), want);
    if (c.written) {
      EXPECT_EQ(get_le32(ReadSectors(m.Image(), c.start, 1).data(), 28), c.expect);
    }
  }

  // An extended partition's first sector (its EBR) is never touched.
  {
    MoveMachine m;
    Use(m);
    partition_info_tag* ext = Part(movetest::kExt);
    ASSERT_NE(ext, nullptr);
    ASSERT_EQ(ext->ucFsType, FS_EXTENDED);
    const std::vector<uint8_t> ebr = ReadSectors(m.Image(), movetest::kExt, 1);
    VOLUME_BASE v(ext);
    EXPECT_EQ(v.UpdateHiddenSects(), 0);
    EXPECT_EQ(ReadSectors(m.Image(), movetest::kExt, 1), ebr);
  }
  // A boot sector that cannot be read: the library's code, nothing written.
  MoveMachine bad("BadSectors=" + std::to_string(kP1) + "\n");
  Use(bad);
  partition_info_tag* p1 = Part(kP1);
  ASSERT_NE(p1, nullptr);
  p1->ucFsType = FS_FAT;
  VOLUME_BASE v(p1);
  EXPECT_NE(v.UpdateHiddenSects(), 0);  // an NT status + 10000
}

}  // namespace
