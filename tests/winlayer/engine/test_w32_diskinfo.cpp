// "VirtualInfo" as hivexsh reads it from the machine's SYSTEM hive, decoded
// here field by field: the plan's partitions with their letters and logical
// numbers, the types Windows does not mount left out, a disk the plan does not
// show kept, and inconsistent fault-tolerance data refused with nothing written.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/winlayer/w32_machine.h"
#include "tests/winlayer/w32_tools.h"
#include "winlayer/engine/ntdiskbuild.h"

namespace {

using vt::test::CTools;
using vt::test::W32Machine;

// The readers use at(), so a value that is too short throws and fails the test instead of reading
// past its end. Numbers are stored low byte first.
uint16_t Le16(const std::vector<uint8_t>& v, size_t o) { return static_cast<uint16_t>(v.at(o) | (v.at(o + 1) << 8)); }
uint32_t Le32(const std::vector<uint8_t>& v, size_t o) { return Le16(v, o) | (uint32_t{Le16(v, o + 2)} << 16); }
uint64_t Le64(const std::vector<uint8_t>& v, size_t o) { return Le32(v, o) | (uint64_t{Le32(v, o + 4)} << 32); }
void Put16(std::vector<uint8_t>& v, size_t o, uint16_t x) {
  v.at(o) = x & 0xFF;
  v.at(o + 1) = x >> 8;
}
void Put32(std::vector<uint8_t>& v, size_t o, uint32_t x) {
  Put16(v, o, x & 0xFFFF);
  Put16(v, o + 2, x >> 16);
}
void Put64(std::vector<uint8_t>& v, size_t o, uint64_t x) {
  Put32(v, o, static_cast<uint32_t>(x));
  Put32(v, o + 4, static_cast<uint32_t>(x >> 32));
}

// A DISK value with one disk of one partition, and an FT area of one
// component whose member points at `memberOffset` (none when 0).
std::vector<uint8_t> Value(uint32_t signature, uint32_t memberOffset, uint32_t ftType) {
  // The 44-byte header, the disk count (4), one disk (8) and one partition (52): 108 bytes in all.
  std::vector<uint8_t> v(44 + 4 + 8 + 52, 0);
  Put32(v, 0, 3);
  // Offset and size of the disk area, at bytes 12 and 16. The same pair for the FT area stands at
  // 20 and 24.
  Put32(v, 12, 44);
  Put32(v, 16, 4 + 8 + 52);
  Put16(v, 44, 1);
  Put16(v, 48, 1);
  Put32(v, 52, signature);
  const size_t p = 56;
  Put32(v, p + 0, ftType);
  Put64(v, p + 8, 63ull * 512);
  Put64(v, p + 16, 16002ull * 512);
  v[p + 40] = 'Q';
  v[p + 41] = 1;
  Put16(v, p + 42, 1);
  if (memberOffset) {
    // The FT area begins right behind the disk area, at 108, and takes 32 bytes: its count (4), a
    // component (12) and one member (16).
    Put32(v, 20, static_cast<uint32_t>(v.size()));
    Put32(v, 24, 4 + 12 + 16);
    std::vector<uint8_t> ft(4 + 12 + 16, 0);
    Put16(ft, 0, 1);
    Put16(ft, 4, 1);
    // The member starts at 4 + 12 = 16 and keeps, at its byte 8, the offset of its partition
    // counted from the start of the whole value. The good offset here is 56.
    Put32(ft, 16 + 8, memberOffset);
    v.insert(v.end(), ft.begin(), ft.end());
  } else {
    // Without an FT area the offset still points at the end of the disk area, and the size stays
    // 0.
    Put32(v, 20, static_cast<uint32_t>(v.size()));
  }
  return v;
}

// Start and count are in sectors, and the letter '*' stands for no letter.
PLANNED_PARTITION Entry(uint32_t start, uint32_t count, uint8_t type, char letter) {
  PLANNED_PARTITION p;
  p.ulStartSect = start;
  p.ulNumSects = count;
  p.ucPartType = type;
  p.cDriveLetter = letter;
  return p;
}

class W32DiskInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::test::HaveCTools()) GTEST_SKIP() << "needs mtools and hivex";
    m_.MakeWithNtmachine({"--disk", "256M"});
    c_ = std::make_unique<CTools>(m_.Img(0));
  }
  W32Machine m_;
  std::unique_ptr<CTools> c_;
};

TEST_F(W32DiskInfoTest, PlanDecodedFieldByField) {
  m_.Ready();
  const std::vector<uint8_t> current = Value(0xABCD1234u, 0, 4);
  // The last argument picks the value: 0 writes the current one, "Information", and 1 the planned
  // one, "VirtualInfo". This signature is on neither planned disk, so its disk must be carried
  // over.
  ASSERT_EQ(ntDiskInfoWrite(current.data(), static_cast<uint32_t>(current.size()), 0), 0);
  PLAN_VIEW plan;
  PLANNED_DRIVE d0;
  d0.ulSignature = 0x11111111u;
  // Of the five entries three should come through: the extended one (0x05) and the hidden one
  // (0x16) drop out, and the lower-case 'd' has to be stored as 'D'.
  d0.entries = {Entry(63, 16002, 0x06, 'C'), Entry(16065, 16065, 0x05, '*'), Entry(16128, 16002, 0x0B, 'd'),
                Entry(32193, 16002, 0x16, 'H'), Entry(48258, 16002, 0x07, 'E')};
  PLANNED_DRIVE d1;
  d1.usDiskNum = 1;
  d1.ulSignature = 0x22222222u;
  d1.entries = {Entry(63, 32067, 0x0E, '*')};
  plan.drives = {d0, d1};
  ASSERT_EQ(ntDiskInfoBuild(plan), 0) << m_.Log();
  m_.Close();

  const std::vector<uint8_t> v = c_->DiskValue("VirtualInfo");
  ASSERT_GE(v.size(), 48u);
  EXPECT_EQ(Le32(v, 0), 3u);
  EXPECT_EQ(Le32(v, 12), 44u);
  const uint32_t diskSize = Le32(v, 16);
  // 4 + 164 + 60 + 60 = 288 bytes: the count, the planned disk with three partitions, the planned
  // disk with one, and the carried one. The value is then 44 + 288 = 332 bytes long.
  EXPECT_EQ(diskSize, 4u + (8 + 3 * 52) + (8 + 52) + (8 + 52));
  EXPECT_EQ(Le32(v, 20), 44u + diskSize);
  EXPECT_EQ(Le32(v, 24), 0u);
  EXPECT_EQ(v.size(), 44u + diskSize);
  EXPECT_EQ(Le16(v, 44), 3u);
  struct Want {
    uint64_t start, length;
    char letter;
    uint8_t assign;
    uint16_t logical;
  };
  size_t at = 48;
  // Moves `at` past each disk it checks. The calls must therefore follow the order of the disks in
  // the value, and after the last one `at` stands at the carried disk.
  auto check_disk = [&](uint32_t sig, const std::vector<Want>& parts) {
    EXPECT_EQ(Le16(v, at), parts.size());
    EXPECT_EQ(Le32(v, at + 4), sig);
    at += 8;
    for (const Want& w : parts) {
      EXPECT_EQ(Le32(v, at + 0), 4u);
      EXPECT_EQ(Le32(v, at + 4), 0u);
      // The plan counts in sectors, the value in bytes: sector 63 becomes 32256.
      EXPECT_EQ(Le64(v, at + 8), w.start * 512);
      EXPECT_EQ(Le64(v, at + 16), w.length * 512);
      EXPECT_EQ(Le64(v, at + 24), 0u);
      EXPECT_EQ(v[at + 40], static_cast<uint8_t>(w.letter));
      EXPECT_EQ(v[at + 41], w.assign);
      EXPECT_EQ(Le16(v, at + 42), w.logical);
      EXPECT_EQ(Le16(v, at + 44), 0xFFFFu);
      EXPECT_EQ(Le16(v, at + 46), 0u);
      EXPECT_EQ(v[at + 48], 1u);
      at += 52;
    }
  };
  check_disk(0x11111111u, {{63, 16002, 'C', 1, 1}, {16128, 16002, 'D', 1, 2}, {48258, 16002, 'E', 1, 3}});
  // A partition without a letter gets letter byte 0 and no assignment, but it still takes a
  // logical number. The numbers run on across disks, so it is 4 after the three on the first disk.
  check_disk(0x22222222u, {{63, 32067, 0, 0, 4}});
  // The disk the plan does not show, as it was.
  EXPECT_EQ(std::vector<uint8_t>(v.begin() + static_cast<long>(at), v.end()),
            std::vector<uint8_t>(current.begin() + 48, current.begin() + 48 + 60));
  // The current value is left alone.
  EXPECT_EQ(c_->DiskValue("Information"), current);
}

// The plan lists a plain partition ahead of the member, so the member's record moves from offset
// 56 to 56 + 52 = 108. The FT area must point at the new place, or the member would name the plain
// partition.
TEST_F(W32DiskInfoTest, FtMembersFollowTheirPartitions) {
  m_.Ready();
  // A mirror member at the only partition of disk 0x11111111.
  const std::vector<uint8_t> current = Value(0x11111111u, 56, 0);
  ASSERT_EQ(ntDiskInfoWrite(current.data(), static_cast<uint32_t>(current.size()), 0), 0);
  PLAN_VIEW plan;
  PLANNED_DRIVE d0;
  d0.ulSignature = 0x11111111u;
  d0.entries = {Entry(16065, 16002, 0x06, 'C'), Entry(63, 16002, 0x87, '*')};
  plan.drives = {d0};
  ASSERT_EQ(ntDiskInfoBuild(plan), 0) << m_.Log();
  m_.Close();
  const std::vector<uint8_t> v = c_->DiskValue("VirtualInfo");
  // 44 + 4 + 8 + 104 + 32 = 192 bytes, so the FT area begins at 160.
  ASSERT_EQ(v.size(), 44u + 4 + 8 + 2 * 52 + 32);
  // The member's partition is copied whole, behind the plain one.
  EXPECT_EQ(std::vector<uint8_t>(v.begin() + 56 + 52, v.begin() + 56 + 104),
            std::vector<uint8_t>(current.begin() + 56, current.begin() + 108));
  const uint32_t ft = Le32(v, 20);
  EXPECT_EQ(Le32(v, ft + 16 + 8), 56u + 52);
  EXPECT_EQ(Le16(v, ft + 16 + 2), 0u);
}

// A member offset and a partition type that do not agree with each other.
struct FtFault {
  const char* name;
  uint32_t memberOffset;
  uint32_t ftType;
};

class W32DiskInfoFtFault : public W32DiskInfoTest, public ::testing::WithParamInterface<FtFault> {};

TEST_P(W32DiskInfoFtFault, Gives101AndWritesNothing) {
  m_.Ready();
  const std::vector<uint8_t> current = Value(0x11111111u, GetParam().memberOffset, GetParam().ftType);
  ASSERT_EQ(ntDiskInfoWrite(current.data(), static_cast<uint32_t>(current.size()), 0), 0);
  PLAN_VIEW plan;
  PLANNED_DRIVE d0;
  d0.ulSignature = 0x11111111u;
  d0.entries = {Entry(63, 16002, 0x06, 'C')};
  plan.drives = {d0};
  EXPECT_EQ(ntDiskInfoBuild(plan), 101);
  m_.Close();
  // An absent value reads as empty, so the refusal came before the planned value was stored.
  EXPECT_TRUE(c_->DiskValue("VirtualInfo").empty());
  EXPECT_EQ(c_->DiskValue("Information"), current);
}

// The only record starts at 56, so 57 points inside it and 0x7FFFFFF0 lies far beyond the 140-byte
// value. In the last row the offset is right, but the partition has type 4, the type written for
// plain partitions, and not the 0 of the member test above.
INSTANTIATE_TEST_SUITE_P(Table, W32DiskInfoFtFault,
                         ::testing::Values(FtFault{"Dangling", 57, 0}, FtFault{"PastTheValue", 0x7FFFFFF0u, 0},
                                           FtFault{"NotAMember", 56, 4}),
                         [](const ::testing::TestParamInfo<FtFault>& i) { return std::string(i.param.name); });

}  // namespace
