// The rules every HPFS writer shares, the code pages format writes, the
// sector allocator and the small cache, and the mounted volume's refusals.
#include <gtest/gtest.h>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/hpfs/hpfsalloc.h"
#include "engine/fs/hpfs/hpfsdisk.h"
#include "engine/fs/hpfs/hpfsformat.h"
#include "engine/fs/hpfs/hpfsvol.h"
#include "engine/fs/hpfs/hpfswrite.h"
#include "tests/engine/fs/hpfs/hpfs_fixture.h"
#include "tests/engine/fs/hpfs/hpfs_testutil.h"
#include "tests/support/hpfs_decoder.h"

namespace hpfstest {
namespace {

// Packs a FAT date: years since 1980 from bit 9, month in bits 5 to 8, day in bits 0 to 4. Nothing
// is checked, which lets a test build the impossible months 0 and 15.
uint16_t FatDate(uint32_t year, uint32_t month, uint32_t day) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}

// These are the values the decoder's own Chksum is held to, so the engine and its judge are pinned
// to the same sum.
TEST(HpfsRules, Checksum) {
  std::vector<uint8_t> zero(512, 0);
  EXPECT_EQ(HpfsComputeChksum(zero.data(), zero.size()), 0u);
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(HpfsComputeChksum(abc, 3), 0x0C38B180u);
}

TEST(HpfsRules, DateToSecs) {
  EXPECT_EQ(DateToSecs(FatDate(1980, 1, 1), 0), 315532800u);
  // 1980 is a leap year: January and February have 31 + 29 = 60 days, and 60 * 86400 = 5184000
  // seconds lie between this value and the one above.
  EXPECT_EQ(DateToSecs(FatDate(1980, 3, 1), 0), 320716800u);
  // Against the C library's own count of days (no time zone).
  // 2100 is no leap year; 2106 is the last year seconds since 1970 hold.
  for (uint32_t year : {1999u, 2000u, 2001u, 2100u, 2101u, 2105u}) {
    // February 1 lies before a leap day and March 1 after it, so a wrong leap rule shows as a
    // difference of one day. December adds up nearly the whole month table.
    for (uint32_t month : {2u, 3u, 12u}) {
      struct tm t {};
      t.tm_year = static_cast<int>(year) - 1900;
      t.tm_mon = static_cast<int>(month) - 1;
      t.tm_mday = 1;
      t.tm_hour = 13;
      t.tm_min = 37;
      t.tm_sec = 42;
      const uint32_t want = static_cast<uint32_t>(timegm(&t));
      // FAT time counts seconds in twos, so 21 stands for the 42 given to timegm.
      EXPECT_EQ(DateToSecs(FatDate(year, month, 1), (13 << 11) | (37 << 5) | 21), want) << year << "-" << month;
    }
  }
  // Months the date cannot hold read from inside the table.
  EXPECT_EQ(DateToSecs(FatDate(1990, 0, 1), 0), DateToSecs(FatDate(1990, 1, 1), 0));
  EXPECT_EQ(DateToSecs(FatDate(1990, 15, 1), 0), DateToSecs(FatDate(1990, 12, 1), 0));
}

// The result is 0 for a name that fits 8.3 and 0x40 for one that does not. The cases sit at the
// limits: 12345678.123 just fits, FILE.TEXT has one letter too many after the dot, .PROFILE has
// nothing before it and A.B.C has two dots. Byte 0xE9 is accepted, 0xFF is not.
TEST(HpfsRules, CheckNewname) {
  struct Case {
    const char* name;
    uint8_t want;
  };
  const Case cases[] = {{"README.TXT", 0},   {"A", 0},          {"caf\xE9.DOC", 0}, {"12345678.123", 0},
                        {"LONGFILENAME", 0x40}, {".PROFILE", 0x40}, {"A.B.C", 0x40},  {"FILE.TEXT", 0x40},
                        {"A+B", 0x40},       {"", 0x40},        {"A\xFF", 0x40},    {"X[1]", 0x40},
                        {"{A}~!#$%.&'(", 0}};
  for (const Case& c : cases) EXPECT_EQ(CheckNewname(c.name, strlen(c.name)), c.want) << c.name;
}

// Leading digits are read up to the first other character. A string without any gives 0, so the
// result alone cannot tell "x1" from "0".
TEST(HpfsRules, ConvertNum) {
  EXPECT_EQ(ConvertNum("42abc"), 42u);
  EXPECT_EQ(ConvertNum("x1"), 0u);
  EXPECT_EQ(ConvertNum(""), 0u);
}

TEST(HpfsRules, CodePagesCarryTheirChecksums) {
  std::vector<uint8_t> info(512), data(512);
  HpfsCreateCP(info.data(), data.data(), 1234);
  EXPECT_EQ(get_le32(data.data(), 8), 0xEF58E182u);
  EXPECT_EQ(get_le32(data.data(), 12), 0xD09DFFE3u);
  EXPECT_EQ(get_le16(data.data(), 20), 26);
  EXPECT_EQ(get_le16(data.data(), 22), 162);
  // The information sector repeats the checksum found at offset 8 of the data sector, and further
  // on holds the sector number passed in, so the two sectors belong together and a change to one
  // must reach the other.
  EXPECT_EQ(get_le32(info.data(), 16 + 4), 0xEF58E182u);
  EXPECT_EQ(get_le32(info.data(), 32 + 8), 1234u);
  EXPECT_EQ(get_le16(info.data(), 32 + 2), 437);
}

// The allocator over a bitmap of its own making.
class Allocator : public ::testing::Test {
 protected:
  // A set bit means a free sector. One bitmap block covers 16384 sectors but the volume has 1000,
  // so the bits past the end stay clear and read as used. Sector 999, for example, is bit 7 of
  // byte 124. The free bits must be set before AllocBits takes the first 20 sectors away again.
  void SetUp() override {
    HpfsVars.Reset();
    put_le32(HpfsVars.SuperBlk, SB_SECTS_ON_VOL, 1000);
    HpfsVars.ulBlocks = 1;
    HpfsVars.bitmap.assign(2048, 0);
    HpfsVars.blockDirty.assign(1, 0);
    for (uint32_t s = 0; s < 1000; ++s) HpfsVars.bitmap[s >> 3] |= static_cast<uint8_t>(1u << (s & 7));
    HpfsAssignInit(1000);
    AllocBits(0, 20);  // the system area
  }
  // HpfsVars is global, so state left here would leak into the tests that run next in the same
  // process.
  void TearDown() override { HpfsVars.Reset(); }
};

TEST_F(Allocator, TailPastTheVolumeIsUsed) {
  EXPECT_TRUE(HpfsIsFree(999));
  EXPECT_FALSE(HpfsIsFree(1000));
  EXPECT_FALSE(HpfsIsFree(16383));
}

// Follows the allocator from both ends. Sectors 20 to 23 go first; with 25 used, the group 24 to
// 27 is broken and the next aligned run is 28. From the top, 996 to 999 go first. The plain
// contiguous request for 3 then gets 993, directly below, as it need not be aligned.
TEST_F(Allocator, RunsUpAndDown) {
  uint32_t a = 0;
  ASSERT_EQ(HpfsAssignSect(&a, 4, HPFS_ASSIGN_UP_RUN), 0);
  EXPECT_EQ(a, 20u);
  AllocBits(25, 1);
  ASSERT_EQ(HpfsAssignSect(&a, 4, HPFS_ASSIGN_UP_RUN), 0);
  EXPECT_EQ(a, 28u) << "a run skips a used sector and stays aligned";
  ASSERT_EQ(HpfsAssignSect(&a, 4, HPFS_ASSIGN_DOWN_RUN), 0);
  EXPECT_EQ(a, 996u);
  ASSERT_EQ(HpfsAssignSect(&a, 3, HPFS_ASSIGN_DOWN | HPFS_ASSIGN_CONTIG | HPFS_ASSIGN_MARK), 0);
  EXPECT_EQ(a, 993u);
  // Sectors 993 to 999 are the last two allocations together; a count of 0 shows that both were
  // marked as used.
  EXPECT_EQ(CountAvailable(993, 7), 0u);
}

// With the even sectors from 20 up taken, no two free sectors adjoin. One sector is still found at
// 21, although the contiguous flag is set, while a request for two fails.
TEST_F(Allocator, ASingleSectorIgnoresTheContiguousFlag) {
  for (uint32_t s = 20; s < 1000; s += 2) AllocBits(s, 1);
  uint32_t a = 0;
  ASSERT_EQ(HpfsAssignSect(&a, 1, HPFS_ASSIGN_CONTIG | HPFS_ASSIGN_MARK), 0);
  EXPECT_EQ(a, 21u);
  EXPECT_EQ(HpfsAssignSect(&a, 2, HPFS_ASSIGN_CONTIG | HPFS_ASSIGN_MARK), KSERR_NO_DISK_SPACE);
}

// The cursor is put at 900 and everything from there to the end is taken, so the search has to go
// back to the low sectors. The answer 20 also shows that a run of 8 is aligned to 4, not to its
// own length. A run longer than the volume ends in an error rather than an endless search.
TEST_F(Allocator, SearchStartsOverBelowTheCursor) {
  HpfsAssignSuggest(900, 0);
  AllocBits(900, 100);
  uint32_t a = 0;
  ASSERT_EQ(HpfsAssignSect(&a, 8, HPFS_ASSIGN_UP_RUN), 0);
  EXPECT_EQ(a, 20u);
  EXPECT_EQ(HpfsAssignSect(&a, 2000, HPFS_ASSIGN_UP_RUN), KSERR_NO_DISK_SPACE);
}

TEST(HpfsCache, ASectorWrittenTwiceReachesTheVolumeOnce) {
  HpfsDisk d(2000);
  d.Open();
  ASSERT_EQ(globalSmallCacheInit(d.Handle()), 0);
  std::vector<uint8_t> a(512, 0xA1), b(512, 0xB2), big(120 * 512);
  ASSERT_EQ(SmallCacheWrite(100, a.data(), 1), 0);
  ASSERT_EQ(SmallCacheWrite(100, b.data(), 1), 0);
  // Each sector is filled with its own index, so swapped or shifted sectors would show in the
  // comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i / 512);
  ASSERT_EQ(SmallCacheWrite(200, big.data(), 120), 0);
  std::vector<uint8_t> back(120 * 512);
  ASSERT_EQ(SmallCacheRead(200, back.data(), 120), 0);
  // This read comes before the flush, so it must return what was just written whether or not it
  // has reached the volume.
  EXPECT_TRUE(back == big);
  ASSERT_EQ(SmallCacheKill(), 0);
  // The count is taken after SmallCacheKill has flushed: one sector for the two writes to 100 plus
  // the 120 of the large write. Had both small writes gone out, it would be 122.
  EXPECT_EQ(SmallCacheWritesForTesting(), 121u);
  d.Close();
  EXPECT_EQ(vt::test::ReadSectors(d.Image(), kStart + 100, 1), b);
  EXPECT_EQ(vt::test::ReadSectors(d.Image(), kStart + 200, 120), big);
}

// The mounted volume refuses what is not a whole HPFS volume of its partition.
TEST(HpfsVolume, InitRefusals) {
  constexpr uint32_t kSects = 20000;
  struct Case {
    const char* what;
    uint32_t lsn, off, value;
    int code;
  };
  const Case cases[] = {
      {"super signature", 16, 0, 0, KSERR_HPFS_SUPERBLOCK},
      {"volume past the partition", 16, 16, kSects + 4, KSERR_HPFS_SUPERBLOCK},
      {"spare signature", 17, 0, 0, KSERR_HPFS_SPAREBLOCK},
      {"bad count past the volume", 16, 20, kSects + 1, KSERR_HPFS_BAD_SECT_LIST},
  };
  HpfsDisk d(kSects);
  PopOptions o;
  o.partSects = kSects;
  PopulateHpfs(d.Image(), kStart * 512, o, {});
  const std::string clean = d.Path("clean.img");
  vt::test::Run({"cp", "--sparse=always", d.Image(), clean});
  // Each case changes one 32-bit value in a fresh copy of a good volume, so the code returned can
  // be put down to that value alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vt::test::Run({"cp", "--sparse=always", clean, d.Image()});
    Poke32(d.Image(), kStart, c.lsn, c.off, c.value);
    d.Open("", false);
    {
      // The inner block ends the volume's life before d.Close() closes the disk it works on.
      HPFS_VOLUME vol(d.Part());
      EXPECT_EQ(vol.Init(), c.code);
    }
    d.Close();
  }
  vt::test::Run({"cp", "--sparse=always", clean, d.Image()});
  // The image is intact again here; what fails is reading the spare block, sector 17 of the
  // volume, given as an absolute sector number. Init must report the read error, not a bad
  // signature.
  d.Open("BadSectors=" + std::to_string(kStart + 17));
  HPFS_VOLUME vol(d.Part());
  EXPECT_EQ(vol.Init(), KSERR_HPFS_SYS_READ);
}

TEST(HpfsVolume, UsedSectorMapMatchesTheDecoder) {
  constexpr uint32_t kSects = 40000;
  HpfsDisk d(kSects);
  PopOptions o;
  o.partSects = kSects;
  o.bad = {30000, 30001};
  PopulateHpfs(d.Image(), kStart * 512, o, RichFiles());
  const Decoded dec = DecodeHpfs(d.Image(), kStart * 512, kSects);
  // The decoder's counts serve as the reference below, so they must come from a volume it finds in
  // order.
  ASSERT_TRUE(dec.ok()) << dec.Report();
  d.Open("", false);
  HPFS_VOLUME vol(d.Part());
  ASSERT_EQ(vol.Init(), 0);
  STATE_MAP* map = nullptr;
  uint32_t per = 0, units = 0, opt = 0;
  ASSERT_EQ(vol.GenerateBitmap(&map, &per, &units, 0, &opt), 0);
  EXPECT_EQ(per, 1u);
  EXPECT_EQ(units, kSects);
  EXPECT_EQ(opt, kSects);
  // Used sectors, bad ones not carried.
  EXPECT_EQ(map->GetSetCount(0, kSects - 1, kSects), kSects - dec.freeSects - 2);
  EXPECT_FALSE(map->IsSet(30000));
  uint32_t first = 0;
  // A request for no sectors is refused rather than met with an arbitrary position.
  EXPECT_EQ(vol.FindFreeSectors(&first, 0), KSERR_HPFS_NO_SECTOR);
  ASSERT_EQ(vol.FindFreeSectors(&first, 8), 0);
  EXPECT_EQ(map->GetSetCount(first, first + 7, 8), 0u);
  // Sectors count from 0, so kSects is the first one past the end.
  EXPECT_EQ(vol.MarkSectors(kSects, 1, 1), KSERR_SECT_PAST_VOLUME_END);
  BAD_SECT_LIST* list = nullptr;
  ASSERT_EQ(vol.GetBadSectorList(&list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetCount(), 2u);
}

// Sectors 16380 to 16387 are eight free ones in a row, but a bitmap block ends at 16383. A request
// for 8 is therefore refused, while one for 4 is met from the end of the first block.
TEST(HpfsVolume, FindFreeSectorsKeepsARunInsideOneBitmapBlock) {
  constexpr uint32_t kSects = 40000;
  HpfsDisk d(kSects);
  PopOptions o;
  o.partSects = kSects;
  const PopLayout l = PopulateHpfs(d.Image(), kStart * 512, o, {});
  // Only the last 4 sectors of band 0 and the first 4 of band 1 are free.
  for (size_t b = 0; b < l.bitmapBlocks.size(); ++b) {
    // The block starts as all used and gets free bits where s falls in the window: bits 4 to 7 of
    // byte 2047 in block 0 and bits 0 to 3 of byte 0 in block 1. Any further block stays full.
    // This is written before the volume is opened, so that Init meets the changed bitmap.
    std::vector<uint8_t> blk(2048, 0);
    for (uint32_t k = 0; k < 16384; ++k) {
      const uint64_t s = b * 16384 + k;
      if (s >= 16380 && s < 16388) blk[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    }
    vt::test::WriteSectors(d.Image(), kStart + l.bitmapBlocks[b], blk);
  }
  d.Open("", false);
  HPFS_VOLUME vol(d.Part());
  ASSERT_EQ(vol.Init(), 0);
  uint32_t first = 0;
  EXPECT_EQ(vol.FindFreeSectors(&first, 8), KSERR_HPFS_NO_SECTOR);
  ASSERT_EQ(vol.FindFreeSectors(&first, 4), 0);
  EXPECT_EQ(first, 16380u);
}

}  // namespace
}  // namespace hpfstest
