// The Boot Manager menu calls, judged by the bytes of the Boot Manager's
// sectors and of the logical drive's extended boot record.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/winlayer/w32_machine.h"
#include "winlayer/engine/wbootman.h"

namespace {

using vt::test::W32Machine;
using vt::test::PartAt;

// Sectors in a cylinder of 255 heads with 63 sectors each: 255 * 63 = 16065.
constexpr uint32_t kCyl = 16065;

std::string Bytes(const std::vector<uint8_t>& s, size_t off, size_t n) {
  return std::string(reinterpret_cast<const char*>(s.data()) + off, n);
}

// The disk holds a type 0x0A partition at sector 63, a FAT primary at cylinder 1, and an extended
// partition at cylinder 4 (4 * 16065 = 64260) with one logical drive 63 sectors inside it, at
// 64323.
class W32BootManTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::test::HaveTool("sfdisk")) GTEST_SKIP() << "needs sfdisk";
    vt::test::MakeSparseImage(m_.Img(0), 64ull << 20);
    vt::test::Sfdisk(m_.Img(0), "start=63, size=16002, type=a\nstart=16065, size=48195, type=6\n"
                                "start=64260, size=64260, type=5\nstart=64323, size=16002, type=6\n");
    // A boot sector for the type 0x0A partition, with its mark at byte 3 and the closing 55 AA. It
    // is written before Open(), so the library meets it when it reads the disk.
    std::vector<uint8_t> boot(512, 0);
    std::memcpy(boot.data() + 3, "APJ&WN", 6);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    vt::test::WriteSectors(m_.Img(0), 63, boot);
    ASSERT_EQ(m_.Open(), 0) << m_.Log();
  }
  std::vector<uint8_t> Sectors(uint64_t at, uint32_t n) { return vt::test::ReadSectors(m_.Img(0), at, n); }
  W32Machine m_;
};

// The steps build on each other: each call works on the sectors the previous one left, so they
// cannot be reordered freely.
TEST_F(W32BootManTest, MenuEntriesDefaultAndPreferences) {
  // 0 means present here and 1 absent, like a status and unlike a boolean.
  EXPECT_EQ(enIsBootManagerPresent(), 0);
  partition_info_tag* dos = PartAt(0, kCyl);
  partition_info_tag* logical = PartAt(0, 64323);
  ASSERT_NE(dos, nullptr);
  ASSERT_NE(logical, nullptr);

  ASSERT_EQ(enAddToBootManager(dos, "DOS"), 0) << m_.Log();
  // The menu table starts three sectors into the partition, with 16 bytes for each slot of the
  // partition table: active flag, head, sector, cylinder, menu flag, then a name of eight
  // characters padded with blanks.
  const std::vector<uint8_t> table = Sectors(63 + 3, 3);
  const uint8_t bmEntry[16] = {0x80, 1, 1, 0, 0, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0, 0, 0};
  EXPECT_EQ(Bytes(table, 0, 16), std::string(reinterpret_cast<const char*>(bmEntry), 16));
  // Head 0, sector 1, cylinder 1 is sector 16065, the start of the DOS partition. The 1 after it
  // puts the partition in the menu.
  const uint8_t dosEntry[16] = {0, 0, 1, 1, 1, 'D', 'O', 'S', ' ', ' ', ' ', ' ', ' ', 0, 0, 0};
  EXPECT_EQ(Bytes(table, 16, 16), std::string(reinterpret_cast<const char*>(dosEntry), 16));
  const uint8_t extEntry[16] = {0, 0, 1, 4, 0, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0, 0, 0};
  EXPECT_EQ(Bytes(table, 32, 16), std::string(reinterpret_cast<const char*>(extEntry), 16));
  EXPECT_EQ(Bytes(table, 48, 16), std::string(16, '\0'));

  ASSERT_EQ(enSetBootManagerDefault(dos), 0);
  // The default is stored as a name, not as a slot number, at byte 20 of the second sector.
  // Renaming the entry must therefore change this copy too.
  EXPECT_EQ(Bytes(Sectors(63 + 1, 1), 20, 8), "DOS     ");
  EXPECT_NE(dos->ulBmLegalOps & BM_OPS_DEFAULT, 0u);
  // Renaming the default entry keeps it the default under the new name.
  ASSERT_EQ(enAddToBootManager(dos, "MSDOS622"), 0);
  EXPECT_EQ(Bytes(Sectors(63 + 1, 1), 20, 8), "MSDOS622");
  EXPECT_EQ(Bytes(Sectors(63 + 3, 1), 16 + 5, 8), "MSDOS622");

  // A logical drive leaves the menu: its EPBR names its start in hex.
  ASSERT_EQ(enRemoveFromBootManager(logical), 0) << m_.Log();
  const std::vector<uint8_t> epbr = Sectors(64260, 1);
  // Byte 394 is the menu flag and the name follows it. The start, 64323, is 0xFB43, filled with
  // zeros to eight digits.
  EXPECT_EQ(epbr[394], 0);
  EXPECT_EQ(Bytes(epbr, 395, 8), "0000fb43");
  // A primary leaves the menu: blank name, not bootable.
  ASSERT_EQ(enRemoveFromBootManager(dos), 0);
  EXPECT_EQ(Bytes(Sectors(63 + 3, 1), 16 + 4, 9), std::string(1, '\0') + "        ");

  BM_PREFS p{0, 30, 1};
  ASSERT_EQ(enSetBootManagerPrefs(&p), 0);
  const std::vector<uint8_t> settings = Sectors(63 + 1, 1);
  // The wait is stored low byte first in timer ticks, 18 to the second: 30 * 18 = 540.
  EXPECT_EQ(settings[6] | (settings[7] << 8), 540);
  EXPECT_EQ(settings[9], 1);
  BM_PREFS back{};
  ASSERT_EQ(enGetBootManagerPrefs(&back), 0);
  EXPECT_EQ(back.usSeconds, 30);
  EXPECT_EQ(back.ucNoTimeout, 0);
  p = BM_PREFS{1, 0, 0};
  ASSERT_EQ(enSetBootManagerPrefs(&p), 0);
  ASSERT_EQ(enGetBootManagerPrefs(&back), 0);
  EXPECT_EQ(back.ucNoTimeout, 1);
  // With no timeout the stored word is 0xFFFF, and reading gives 999 seconds rather than the 0
  // that was passed in.
  EXPECT_EQ(back.usSeconds, 999);
  const std::vector<uint8_t> s2 = Sectors(63 + 1, 1);
  EXPECT_EQ(s2[6] | (s2[7] << 8), 0xFFFF);
}

// A disk with only a FAT partition: the presence call answers 1, and the calls that need the Boot
// Manager's sectors give 729.
TEST(W32BootManAbsent, Gives729) {
  if (!vt::test::HaveTool("sfdisk")) GTEST_SKIP();
  W32Machine m;
  vt::test::MakeSparseImage(m.Img(0), 16ull << 20);
  vt::test::Sfdisk(m.Img(0), "start=63, size=16002, type=6\n");
  ASSERT_EQ(m.Open(), 0) << m.Log();
  EXPECT_EQ(enIsBootManagerPresent(), 1);
  BM_PREFS p{};
  EXPECT_EQ(enGetBootManagerPrefs(&p), 729);
  EXPECT_EQ(enAddToBootManager(PartAt(0, 63), "X"), 729);
}

}  // namespace
