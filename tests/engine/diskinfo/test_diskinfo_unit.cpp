// The DISK value's structure on values laid out by hand: the disk walk, the
// sticky letters for the machine's boot, the partition look-ups, and values
// whose counts, offsets or sizes point outside what they hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/os/ntdiskinfo.h"
#include "tests/engine/diskinfo/diskvalue.h"

namespace {

using namespace vt::test;

std::vector<DvDisk> TwoDisks() {
  DvDisk a{0x11111111, {}};
  a.parts.push_back({32256, 1000ull * 512, 'C', 1});
  a.parts.push_back({2048ull * 512, 4000ull * 512, 0, 2});
  DvDisk b{0x22222222, {}};
  b.parts.push_back({32256, 777ull * 512, 'e', 1});
  b.parts.push_back({9000ull * 512, 1ull << 40, 'F', 3});
  return {a, b};
}

TEST(DiskValue, WalksDisksAndPartitions) {
  Bytes v = DiskValue(TwoDisks());
  std::vector<NT_DISK_DESC> disks;
  ASSERT_EQ(ntDiskInfoDisks(v.data(), static_cast<uint32_t>(v.size()), &disks), 0);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].ulOffset, 48u);
  EXPECT_EQ(disks[0].ulPartitions, 2u);
  EXPECT_EQ(disks[0].ulSignature, 0x11111111u);
  EXPECT_EQ(disks[1].ulOffset, 48u + 8 + 2 * 52);
  EXPECT_EQ(disks[1].ulSignature, 0x22222222u);
  EXPECT_EQ(ntDiskInfoStoredLength(v.data(), static_cast<uint32_t>(v.size())), v.size());

  // The empty header the Windows side stores when there is no value yet:
  // 48 bytes, no disk area.
  Bytes empty(48, 0);
  Put32(empty, 0, 3);
  Put32(empty, 12, 44);
  ASSERT_EQ(ntDiskInfoDisks(empty.data(), 48, &disks), 0);
  EXPECT_TRUE(disks.empty());
}

TEST(DiskValue, StickyLettersComeFromTheDescriptionsThatAskForOne) {
  std::vector<DvDisk> d = TwoDisks();
  Bytes v = DiskValue(d);
  // A letter without its assign flag is no sticky letter; neither is a
  // non-letter with the flag.
  v[DvPartOffset(d, 0, 1) + 40] = 'D';
  v[DvPartOffset(d, 1, 1) + 40] = '#';
  std::vector<NT_STICKY_LETTER> letters;
  ASSERT_EQ(ntDiskInfoLetters(v.data(), static_cast<uint32_t>(v.size()), &letters), 0);
  ASSERT_EQ(letters.size(), 2u);
  EXPECT_EQ(letters[0].ulSignature, 0x11111111u);
  EXPECT_EQ(letters[0].ullStartingOffset, 32256u);
  EXPECT_EQ(letters[0].cLetter, 'C');
  EXPECT_EQ(letters[1].ulSignature, 0x22222222u);
  EXPECT_EQ(letters[1].ullStartingOffset, 32256u);
  EXPECT_EQ(letters[1].cLetter, 'E');  // given upper-case
}

TEST(DiskValue, FindsPartitionsByOffsetAndByStart) {
  std::vector<DvDisk> d = TwoDisks();
  Bytes v = DiskValue(d);
  const uint32_t n = static_cast<uint32_t>(v.size());
  uint32_t disk = 99;
  EXPECT_EQ(ntFindPartByOffset(v.data(), n, DvPartOffset(d, 1, 1), &disk), v.data() + DvPartOffset(d, 1, 1));
  EXPECT_EQ(disk, 1u);
  // Offsets that are not the start of a description: a disk head, the middle
  // of a description, the header, the end of the value.
  for (uint32_t off : {48u, DvPartOffset(d, 0, 0) + 8, 0u, 12u, n, 0xFFFFFFFFu})
    EXPECT_EQ(ntFindPartByOffset(v.data(), n, off, &disk), nullptr) << off;

  EXPECT_EQ(ntFindPartByStart(v.data(), n, 1, 1ull * 9000 * 512), v.data() + DvPartOffset(d, 1, 1));
  EXPECT_EQ(ntFindPartByStart(v.data(), n, 0, 32256), v.data() + DvPartOffset(d, 0, 0));
  EXPECT_EQ(ntFindPartByStart(v.data(), n, 0, 9000ull * 512), nullptr);  // on the other disk
  EXPECT_EQ(ntFindPartByStart(v.data(), n, 2, 32256), nullptr);          // no such disk
}

TEST(DiskValue, RefusesValuesWhoseAreasDoNotFit) {
  const std::vector<DvDisk> d = TwoDisks();
  const Bytes good = DiskValue(d, {{0, {DvPartOffset(d, 0, 1), DvPartOffset(d, 1, 0)}}});
  struct Case {
    const char* what;
    size_t off;
    uint32_t value;
    int width;  // 2 or 4
  } cases[] = {
      {"disk area beyond the value", 16, 0x10000, 4},
      {"disk area offset wraps", 12, 0xFFFFFFF0u, 4},
      {"disk area inside the header", 12, 8, 4},
      {"fault-tolerance area beyond the value", 24, 0x1000, 4},
      {"fault-tolerance offset wraps", 20, 0xFFFFFFF0u, 4},
      {"more disks than the area holds", 44, 3, 2},
      {"disk count at its largest", 44, 0xFFFF, 2},
      {"partitions beyond the disk area", 48 + 8 + 2 * 52, 3, 2},
      {"partition count at its largest", 48, 0xFFFF, 2},
  };
  for (const Case& c : cases) {
    Bytes v = good;
    if (c.width == 2)
      Put16(v, c.off, static_cast<uint16_t>(c.value));
    else
      Put32(v, c.off, c.value);
    const uint32_t n = static_cast<uint32_t>(v.size());
    std::vector<NT_DISK_DESC> disks{{1, 2, 3}};
    EXPECT_EQ(ntDiskInfoDisks(v.data(), n, &disks), KSERR_DISKINFO_FORMAT) << c.what;
    EXPECT_TRUE(disks.empty()) << c.what;
    std::vector<NT_STICKY_LETTER> letters{{1, 2, 'X'}};
    EXPECT_EQ(ntDiskInfoLetters(v.data(), n, &letters), KSERR_DISKINFO_FORMAT) << c.what;
    EXPECT_TRUE(letters.empty()) << c.what;
    uint32_t disk = 0;
    EXPECT_EQ(ntFindPartByOffset(v.data(), n, DvPartOffset(TwoDisks(), 0, 0), &disk), nullptr) << c.what;
    EXPECT_EQ(ntFindPartByStart(v.data(), n, 0, 32256), nullptr) << c.what;
    ntDiskInfoShow(v.data(), n);  // logs what it can, reads nothing outside
  }
  // Too short for a header, and the value cut before its stored end.
  std::vector<NT_DISK_DESC> disks;
  EXPECT_EQ(ntDiskInfoDisks(good.data(), 43, &disks), KSERR_DISKINFO_FORMAT);
  EXPECT_EQ(ntDiskInfoDisks(good.data(), static_cast<uint32_t>(good.size() - 1), &disks), KSERR_DISKINFO_FORMAT);
  EXPECT_EQ(ntDiskInfoDisks(nullptr, 100, &disks), KSERR_DISKINFO_FORMAT);
  // The writer refuses a block that is not a whole value before it reaches the registry.
  EXPECT_EQ(ntDiskInfoWrite(good.data(), static_cast<uint32_t>(good.size() - 1), 0), 4);
}

}  // namespace
