// A small machine for the tests of moving data: one disk laid out by hand
// (cylinder-aligned, 255 heads, 63 sectors per track), opened by the disk
// library from a fresh machine directory for every test.
//
//   P1   FAT16 (0x06), active     63 .. cylinder 2            C:
//   EXT  extended (0x05)          cylinders 2 .. 6
//     L1 FAT16 (0x06)             one track into cylinder 2 .. cylinder 6
//   P3   Linux (0x83)             cylinders 6 .. 8            the raw area
//   free                          cylinders 8 .. 10
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/le.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksswitch.h"
#include "platform/machine/machine.h"
#include "platform/nt/ntapi.h"
#include "tests/support/engine_machine.h"
#include "tests/support/fixture.h"

namespace movetest {

constexpr uint32_t kCyl = 255 * 63;
constexpr uint32_t kDiskCyls = 10;
constexpr uint32_t kP1 = 63, kP1Size = 2 * kCyl - 63;
constexpr uint32_t kExt = 2 * kCyl, kExtSize = 4 * kCyl;
constexpr uint32_t kL1 = kExt + 63, kL1Size = 4 * kCyl - 63;
constexpr uint32_t kP3 = 6 * kCyl, kP3Size = 2 * kCyl;

inline void PutChs(uint8_t* p, uint32_t lba) {
  uint32_t c = lba / kCyl, h = (lba / 63) % 255, s = lba % 63 + 1;
  if (c > 1023) {
    c = 1023;
    h = 254;
    s = 63;
  }
  p[0] = static_cast<uint8_t>(h);
  p[1] = static_cast<uint8_t>((s & 0x3F) | ((c >> 2) & 0xC0));
  p[2] = static_cast<uint8_t>(c);
}

struct TableEntry {
  int slot;
  uint8_t boot;
  uint8_t type;
  uint32_t absStart;
  uint32_t size;
  uint32_t stored;  // the start field as written (relative in an EBR)
};

inline std::vector<uint8_t> TableSector(const std::vector<TableEntry>& entries) {
  std::vector<uint8_t> s(512, 0);
  for (const TableEntry& e : entries) {
    uint8_t* p = &s[446 + 16 * e.slot];
    p[0] = e.boot;
    PutChs(p + 1, e.absStart);
    p[4] = e.type;
    PutChs(p + 5, e.absStart + e.size - 1);
    put_le32(p, 8, e.stored);
    put_le32(p, 12, e.size);
  }
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// Sectors whose every byte depends on the absolute sector number and the seed,
// with the sector number in the first four bytes: any misplaced sector shows.
inline std::vector<uint8_t> Pattern(uint32_t firstSector, uint32_t sectors, uint8_t seed) {
  std::vector<uint8_t> v(size_t{sectors} * 512);
  for (uint32_t s = 0; s < sectors; ++s) {
    uint8_t* p = &v[size_t{s} * 512];
    const uint32_t abs = firstSector + s;
    for (uint32_t i = 0; i < 512; ++i) p[i] = static_cast<uint8_t>(seed + abs * 13 + i * 7 + (abs >> 8));
    put_le32(p, 0, abs);
  }
  return v;
}

// A machine directory with the layout above on disk 0; `disk0Lines` go into the
// [Disk0] section (BadSectors=...).
struct MoveMachine {
  vt::test::TempDir dir;
  std::string Image() const { return dir / "disk0.img"; }

  explicit MoveMachine(const std::string& disk0Lines = "") {
    vt::test::MakeSparseImage(Image(), uint64_t{kDiskCyls} * kCyl * 512);
    vt::test::WriteSectors(Image(), 0,
                           TableSector({{0, 0x80, 0x06, kP1, kP1Size, kP1},
                                        {1, 0x00, 0x05, kExt, kExtSize, kExt},
                                        {2, 0x00, 0x83, kP3, kP3Size, kP3}}));
    vt::test::WriteSectors(Image(), kExt, TableSector({{0, 0, 0x06, kL1, kL1Size, 63}}));
    vt::test::WriteFile(dir / "machine.ini", "[Machine]\nWindowsDirectory=C:\\WINNT\n[Disk0]\nImage=disk0.img\n" +
                                                 disk0Lines);
  }
};

// Each test starts from a clean library and NT stand-in; Use opens the disks of
// a machine with a debug log of its own.
class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override { Clean(); }
  void TearDown() override {
    engine_.Close();
    Clean();
    unsetenv("VT_MACHINE");
  }

  static void Clean() { vt::test::ResetEngineState(); }

  void Use(const MoveMachine& m) { UseDir(m.dir.path()); }
  void Use(const std::string& dir) { UseDir(dir); }

  // Opens the disks of the machine directory `dir` (its own machine.ini), with
  // the library flags `flags` set before the disks are read.
  void UseDir(const std::string& dir, uint32_t flags = 0) {
    engine_.Attach(dir);
    engine_.Ready();
    gulLibFlags |= flags;
    ASSERT_EQ(LibOpenDisk(), 0) << Log();
  }

  std::string Log() const { return engine_.Log(); }

  // The record of a partition (not free space, not an EPBR record) at `start`
  // on disk 0.
  static partition_info_tag* Part(uint32_t start) { return vt::test::PartAt(0, start); }

  static uint32_t Open(partition_info_tag* pi) {
    uint32_t h = 99;
    EXPECT_EQ(ksLogOpen(pi, &h), 0);
    return h;
  }

  vt::test::EngineOverMachine engine_;
};

}  // namespace movetest
