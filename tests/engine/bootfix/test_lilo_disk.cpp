// LILO's maps after a move and its root device after a create or delete, on
// a synthetic LILO built from the published layout: boot sector, descriptor
// table with three images, map chains, a RAM-disk map and a list sector.
// The test's own decoder follows every address afterwards and checks that it
// names the sector it named before the move.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/core/disks/kslilo.h"
#include "engine/core/disks/ksbootfix.h"
#include "tests/engine/bootfix/bootfix_machine.h"
#include "tests/support/test_bridge.h"

namespace {

using namespace bootfix;
using vt::test::PartAt;
using vt::test::ReadSectors;
using vt::test::WriteSectors;
using Sector = std::vector<uint8_t>;

constexpr uint32_t kLilo = kC;            // the partition holding LILO's boot sector
constexpr uint32_t kOld = 3 * kC;         // where the moved partition was
constexpr uint32_t kNew = 6 * kC;         // where it is now
constexpr uint32_t kMovedSize = 2 * kC;

// The test's own encoding and decoding of the five bytes (255 heads, 63
// sectors per track, disk 0).
Sector Chs(uint32_t s, uint8_t count = 1) {
  const uint32_t sect = s % 63 + 1, head = (s / 63) % 255, cyl = s / 63 / 255;
  return {static_cast<uint8_t>(sect | ((cyl >> 8) << 6)), static_cast<uint8_t>(cyl), 0x80, static_cast<uint8_t>(head),
          count};
}
Sector Lin(uint32_t s, uint8_t count = 1) {
  return {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8), 0xC0, static_cast<uint8_t>(s >> 16), count};
}
uint32_t Decode(const uint8_t* a) {
  if (a[2] & 0x40) return a[0] | (a[1] << 8) | (a[3] << 16);
  const uint32_t cyl = a[1] | ((a[0] & 0xC0) << 2);
  return (cyl * 255 + a[3]) * 63 + (a[0] & 0x3F) - 1;
}
void Put(Sector& s, size_t off, const Sector& addr) { std::memcpy(&s[off], addr.data(), addr.size()); }
// A data sector: its tag at the start.
Sector Tagged(const std::string& tag) {
  Sector s(512, 0);
  const std::string t = "T:" + tag;
  std::memcpy(s.data(), t.data(), t.size());
  return s;
}
// The tag of a data sector; "" for LILO's own sectors.
std::string TagOf(const Sector& s) {
  if (s[0] != 'T' || s[1] != ':') return "";
  return std::string(reinterpret_cast<const char*>(s.data()) + 2, 8).c_str();
}

class LiloTest : public BootfixMachine {
 protected:
  std::map<uint32_t, Sector> sectors_;  // what the fixture writes, by absolute sector

  // Everything the moved partition held is written at its new place: offsets
  // are relative to the partition; the addresses still name the old place.
  void InMoved(uint32_t rel, const Sector& s) { sectors_[kNew + rel] = s; }
  uint32_t Old(uint32_t rel) { return kOld + rel; }

  // `cycle`: the third image's chain leads back to its first map sector.
  void Build(bool cycle = false) {
    Layout("63,16002,6,*\n" + N(kLilo) + "," + N(kC) + ",83\n" + N(kNew) + "," + N(kMovedSize) + ",83\n",
           uint64_t{kNew + kMovedSize} * 512);
    // The old place holds nothing LILO should read any more.
    for (uint32_t r = 0; r < 200; ++r) sectors_[kOld + r] = Tagged("STALE");
    for (uint32_t r = 0; r < 200; ++r) InMoved(r, Tagged("D" + std::to_string(r)));

    Sector boot(512, 0);
    std::memcpy(&boot[2], "LILO", 4);
    boot[6] = 1;
    Put(boot, 20, Chs(Old(10)));
    Put(boot, 25, Lin(Old(11)));
    Put(boot, 30, Chs(Old(5)));
    Put(boot, 38, Lin(kLilo + 3));          // a list sector outside the moved area
    Put(boot, 43, Chs(Old(1), 2));
    Put(boot, 48, Lin(Old(3), 2));
    boot[510] = 0x55;
    boot[511] = 0xAA;
    sectors_[kLilo] = boot;

    Sector list = Tagged("");
    Put(list, 0, Lin(Old(6)));
    Put(list, 5, Lin(kOld - 1));            // just below the old start: stays
    Put(list, 10, Chs(kLilo + 7));          // outside: stays
    sectors_[kLilo + 3] = list;
    sectors_[kOld - 1] = Tagged("BELOW");
    sectors_[kLilo + 7] = Tagged("LILO7");

    Sector table(1024, 0);
    for (uint32_t i = 0; i < 3; ++i) {
      const size_t d = 2 + i * 52;
      const std::string name = "image" + std::to_string(i);
      std::memcpy(&table[d], name.data(), name.size());
      Put(table, d + 41, i == 1 ? Lin(Old(20 + i * 10)) : Chs(Old(20 + i * 10)));
      // Two map sectors an image, linked; the first names the command line
      // and the kernel's boot sector.
      Sector m1(512, 0), m2(512, 0);
      Put(m1, 0, Lin(Old(100 + i * 20)));
      Put(m1, 5, Chs(Old(50 + i)));
      Put(m1, 10, Lin(Old(60 + i)));
      Put(m1, 15, Chs(Old(101 + i * 20), 2));
      Put(m1, 505, Chs(Old(21 + i * 10)));
      Put(m2, 0, Lin(Old(110 + i * 20), 3));
      if (cycle && i == 2) Put(m2, 505, Lin(Old(20 + i * 10)));
      InMoved(20 + i * 10, m1);
      InMoved(21 + i * 10, m2);
      Sector cmd(512, 0);
      const std::string line = "BOOT_IMAGE=linux root=0306 ro";
      std::memcpy(cmd.data(), line.data(), line.size());
      InMoved(50 + i, cmd);
      Sector kern = Tagged("K" + std::to_string(i));
      kern[508] = 0x06;
      kern[509] = 0x03;
      InMoved(60 + i, kern);
    }
    // The first image has a RAM disk and its map sector.
    table[2 + 32] = 0x00;
    table[2 + 33] = 0x10;
    Put(table, 2 + 36, Chs(Old(80)));
    Sector ram(512, 0);
    Put(ram, 0, Lin(Old(90)));
    Put(ram, 5, Chs(Old(91)));
    InMoved(80, ram);
    uint16_t sum = 0xABCD;
    for (size_t off = 2; off < 1024; off += 2) sum ^= static_cast<uint16_t>(table[off] | (table[off + 1] << 8));
    table[0] = static_cast<uint8_t>(sum);
    table[1] = static_cast<uint8_t>(sum >> 8);
    InMoved(10, Sector(table.begin(), table.begin() + 512));
    InMoved(11, Sector(table.begin() + 512, table.end()));
    for (const auto& [at, s] : sectors_) WriteSectors(Img(), at, s);
    ASSERT_EQ(m.Open(), 0) << m.Log();
  }

  Sector Read(uint32_t s) { return ReadSectors(Img(), s, 1); }

  // The decoder's walk: every address in LILO's structures with what the
  // sector it names holds (the tag, or the kind of structure).
  std::vector<std::string> Walk() {
    std::vector<std::string> seen;
    const Sector boot = Read(kLilo);
    auto visit = [&](const uint8_t* a, const std::string& what) {
      const uint32_t s = Decode(a);
      seen.push_back(what + "@" + (s >= kNew && s < kNew + kMovedSize ? "new+" + N(s - kNew) : N(s)) + ":" +
                     TagOf(Read(s)) + ((a[2] & 0x40) ? ":lin" : ":chs") + "x" + N(a[4]));
      return s;
    };
    const uint32_t t0 = visit(&boot[20], "table0"), t1 = visit(&boot[25], "table1");
    Sector table = Read(t0), second = Read(t1);
    table.insert(table.end(), second.begin(), second.end());
    uint16_t sum = 0xABCD;
    for (size_t off = 2; off < 1024; off += 2) sum ^= static_cast<uint16_t>(table[off] | (table[off + 1] << 8));
    seen.push_back(sum == (table[0] | (table[1] << 8)) ? "checksum ok" : "checksum bad");
    visit(&boot[30], "data");
    const Sector list = Read(visit(&boot[38], "list"));
    for (int i = 0; i < 3; ++i) visit(&list[i * 5], "listed");
    visit(&boot[43], "second");
    visit(&boot[48], "second");
    for (int i = 0; i < 3; ++i) {
      const uint8_t* d = &table[2 + i * 52];
      if (i == 0) {
        const Sector ram = Read(visit(d + 36, "ram"));
        visit(&ram[0], "ram0");
        visit(&ram[5], "ram1");
      }
      uint8_t link[5];
      std::memcpy(link, d + 41, 5);
      for (int k = 0; k < 4 && link[4]; ++k) {
        const Sector map = Read(visit(link, "map" + N(i)));
        for (int a = 0; a < 101 && map[a * 5 + 4]; ++a) visit(&map[a * 5], "  addr");
        std::memcpy(link, &map[505], 5);
      }
    }
    return seen;
  }
};

TEST_F(LiloTest, EveryAddressIntoTheMovedAreaFollowsIt) {
  Build();
  // Before: the addresses name the old place.
  EXPECT_EQ(Decode(&Read(kLilo)[30]), Old(5));
  EXPECT_EQ(TagOf(Read(Old(5))), "STALE");
  ASSERT_EQ(UpdateLiloAddr(PartAt(0, kNew), kOld, kNew), 0) << m.Log();
  m.Close();
  const std::vector<std::string> after = Walk();
  const std::vector<std::string> want = {
      "table0@new+10::chsx1", "table1@new+11::linx1", "checksum ok", "data@new+5:D5:chsx1",
      "list@" + N(kLilo + 3) + "::linx1", "listed@new+6:D6:linx1", "listed@" + N(kOld - 1) + ":BELOW:linx1",
      "listed@" + N(kLilo + 7) + ":LILO7:chsx1", "second@new+1:D1:chsx2", "second@new+3:D3:linx2",
      "ram@new+80::chsx1", "ram0@new+90:D90:linx1", "ram1@new+91:D91:chsx1",
      "map0@new+20::chsx1", "  addr@new+100:D100:linx1", "  addr@new+50::chsx1",
      "  addr@new+60:K0:linx1", "  addr@new+101:D101:chsx2", "map0@new+21::chsx1", "  addr@new+110:D110:linx3",
      "map1@new+30::linx1", "  addr@new+120:D120:linx1", "  addr@new+51::chsx1",
      "  addr@new+61:K1:linx1", "  addr@new+121:D121:chsx2", "map1@new+31::chsx1", "  addr@new+130:D130:linx3",
      "map2@new+40::chsx1", "  addr@new+140:D140:linx1", "  addr@new+52::chsx1",
      "  addr@new+62:K2:linx1", "  addr@new+141:D141:chsx2", "map2@new+41::chsx1", "  addr@new+150:D150:linx3"};
  EXPECT_EQ(after, want);
}

TEST_F(LiloTest, ALoopingMapChainIsRefusedAndNothingIsWritten) {
  Build(true);
  const std::string before = vt::test::Sha256(Img());
  EXPECT_EQ(UpdateLiloAddr(PartAt(0, kNew), kOld, kNew), KSERR_UNEXPECTED);
  m.Close();
  EXPECT_EQ(vt::test::Sha256(Img()), before);
}

TEST_F(LiloTest, AMoveElsewhereLeavesItAlone) {
  Build();
  const std::string before = vt::test::Sha256(Img());
  // A partition of the same disk moved from an area LILO does not use.
  EXPECT_EQ(UpdateLiloAddr(PartAt(0, kNew), 10 * kC, kNew), 0);
  m.Close();
  EXPECT_EQ(vt::test::Sha256(Img()), before);
}

// The root device after logical drives come and go; the command line is
// scanned only within its sector.
TEST_F(LiloTest, TheRootDeviceFollowsTheLogicalDrives) {
  Build();
  ASSERT_EQ(UpdateLiloAddr(PartAt(0, kNew), kOld, kNew), 0) << m.Log();
  // A command line that fills its sector to the last byte.
  Sector full(512, 'x');
  std::memcpy(&full[503], "root=0309", 9);
  WriteSectors(Img(), kNew + 52, full);
  const Sector boot = Read(kLilo);
  struct Case {
    uint32_t m;
    int op;
    const char* cmd0;   // the first image's command line
    uint16_t root;      // its kernel's root word
    const char* last;   // the end of the third image's command line
    bool reported;
  };
  const std::vector<Case> cases = {
      {5, BOOTFIX_DELETED, "BOOT_IMAGE=linux root=0305 ro", 0x0305, "root=0308", false},
      {5, BOOTFIX_CREATED, "BOOT_IMAGE=linux root=0306 ro", 0x0306, "root=0309", false},
      {6, BOOTFIX_DELETED, "BOOT_IMAGE=linux root=0306 ro", 0x0306, "root=0308", true},
      {7, BOOTFIX_CREATED, "BOOT_IMAGE=linux root=0306 ro", 0x0306, "root=0309", false},
      {6, BOOTFIX_CREATED, "BOOT_IMAGE=linux root=0307 ro", 0x0307, "root=030A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + "/" + std::to_string(c.op));
    vt::test::TestBridge bridge;
    ASSERT_EQ(UpdateLiloDevNum(PartAt(0, kLilo), boot.data(), 0, c.m, c.op), 0) << m.Log();
    const Sector cmd = Read(kNew + 50);
    EXPECT_STREQ(reinterpret_cast<const char*>(cmd.data()), c.cmd0);
    const Sector kern = Read(kNew + 60);
    EXPECT_EQ(kern[508] | (kern[509] << 8), c.root);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&Read(kNew + 52)[503]), 9), c.last);
    EXPECT_EQ(Read(kNew + 52)[502], 'x');
    bool reported = false;
    for (const std::string& t : bridge.Texts("AddError"))
      reported |= t == "AddError(#" + std::to_string(KSERR_LINUX_DELETED_REF) + ")";
    EXPECT_EQ(reported, c.reported);
  }
}

// Damaged structures (fixed seed): random bytes in the boot sector's
// addresses, the descriptor table, the map sectors and the list sectors.
// The update ends (no hang, no crash), and when it refuses, nothing on the
// disk has changed.
TEST_F(LiloTest, DamagedStructuresEndAndARefusalWritesNothing) {
  Build();
  const std::vector<uint32_t> targets = {kLilo, kLilo + 3, kNew + 10, kNew + 11, kNew + 20, kNew + 21, kNew + 30,
                                         kNew + 41, kNew + 80};
  std::mt19937 rng(155);
  int refused = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    for (const auto& [at, sect] : sectors_) WriteSectors(Img(), at, sect);
    for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) {
      const uint32_t at = targets[rng() % targets.size()];
      Sector sect = Read(at);
      for (int b = 0; b < 1 + static_cast<int>(rng() % 24); ++b) {
        // Mostly within the address areas LILO reads.
        const size_t off = at == kLilo ? 20 + rng() % 80 : rng() % 512;
        sect[off] = static_cast<uint8_t>(rng());
      }
      WriteSectors(Img(), at, sect);
    }
    const std::string before = vt::test::ReadFile(Img());
    const int rc = UpdateLiloAddr(PartAt(0, kNew), kOld, kNew);
    if (rc != 0) {
      ++refused;
      EXPECT_TRUE(vt::test::ReadFile(Img()) == before) << "code " << rc;
    }
  }
  // The damage is meant to be refused now and then.
  EXPECT_GT(refused, 0);
}

}  // namespace
