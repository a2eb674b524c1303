// The small cache: what reaches the volume, and how often.  Reads of sectors
// the cache lacks come in runs, one request each; long requests in pieces
// of at most 50 sectors; a dirty sector is written once, when evicted or
// flushed; a shrink writes what its block held.  Judged on the image bytes.
#include <gtest/gtest.h>

#include "engine/fs/hpfs/hpfscache.h"
#include "tests/engine/fs/hpfs/hpfs_fixture.h"

namespace hpfstest {
namespace {

// Sector s of the partition holds bytes s % 251 and s / 251.
std::vector<uint8_t> Pattern(uint32_t first, uint32_t count) {
  std::vector<uint8_t> v(size_t{count} * 512);
  for (uint32_t k = 0; k < count; ++k)
    for (uint32_t i = 0; i < 512; ++i)
      v[size_t{k} * 512 + i] = static_cast<uint8_t>(i % 2 ? (first + k) % 251 : (first + k) / 251);
  return v;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, uint32_t from, uint32_t count) {
  return {v.begin() + size_t{from} * 512, v.begin() + size_t{from + count} * 512};
}

class HpfsCacheIO : public ::testing::Test {
 protected:
  void SetUp() override { vt::test::WriteSectors(d.Image(), kStart, Pattern(0, 2000)); }
  void TearDown() override {
    SmallCacheKill();
    d.Close();
  }
  HpfsDisk d{2000};
};

TEST_F(HpfsCacheIO, ALongReadComesInPiecesOfFiftyAndInOrder) {
  d.Open();
  ASSERT_EQ(globalSmallCacheInit(d.Handle()), 0);
  EXPECT_EQ(GlobalSmallCache()->first->totalBufs, 56u);
  std::vector<uint8_t> back(120 * 512);
  ASSERT_EQ(SmallCacheRead(200, back.data(), 120), 0);
  EXPECT_TRUE(back == Pattern(200, 120));
  EXPECT_EQ(SmallCacheReadsForTesting(), 3u);  // 20, then 50, then 50
  // The last piece is still held: no request.
  std::vector<uint8_t> again(50 * 512);
  ASSERT_EQ(SmallCacheRead(270, again.data(), 50), 0);
  EXPECT_TRUE(again == Pattern(270, 50));
  EXPECT_EQ(SmallCacheReadsForTesting(), 3u);
}

TEST_F(HpfsCacheIO, OnlyTheMissingRunsAreRead) {
  d.Open();
  ASSERT_EQ(globalSmallCacheInit(d.Handle()), 0);
  std::vector<uint8_t> buf(40 * 512);
  ASSERT_EQ(SmallCacheRead(1000, buf.data(), 5), 0);
  ASSERT_EQ(SmallCacheRead(1010, buf.data(), 5), 0);
  ASSERT_EQ(SmallCacheReadsForTesting(), 2u);
  // 995-999 missing, 1000-1004 held, 1005-1009 missing, 1010-1014 held,
  // 1015-1019 missing: three runs, three requests.
  ASSERT_EQ(SmallCacheRead(995, buf.data(), 25), 0);
  EXPECT_TRUE(Slice(buf, 0, 25) == Pattern(995, 25));
  EXPECT_EQ(SmallCacheReadsForTesting(), 5u);
}

TEST_F(HpfsCacheIO, DirtySectorsReachTheVolumeOnceWhenEvictedOrFlushed) {
  d.Open();
  ASSERT_EQ(globalSmallCacheInit(d.Handle()), 0);
  const std::vector<uint8_t> ours(56 * 512, 0xC3);
  ASSERT_EQ(SmallCacheWrite(0, ours.data(), 56), 0);
  ASSERT_EQ(SmallCacheWrite(0, ours.data(), 56), 0);
  EXPECT_EQ(SmallCacheWritesForTesting(), 0u);
  EXPECT_EQ(vt::test::ReadSectors(d.Image(), kStart, 56), Pattern(0, 56));
  // The write's first piece was sectors 0-5 and its second 6-55, each moved
  // to the head in order: the least recently used are 5 down to 0, then 55
  // down to 52.  Reading ten other sectors evicts exactly those.
  std::vector<uint8_t> buf(10 * 512);
  ASSERT_EQ(SmallCacheRead(500, buf.data(), 10), 0);
  EXPECT_EQ(SmallCacheWritesForTesting(), 10u);
  EXPECT_EQ(vt::test::ReadSectors(d.Image(), kStart, 6), Slice(ours, 0, 6));
  EXPECT_EQ(vt::test::ReadSectors(d.Image(), kStart + 6, 46), Pattern(6, 46));
  EXPECT_EQ(vt::test::ReadSectors(d.Image(), kStart + 52, 4), Slice(ours, 0, 4));
  ASSERT_EQ(SmallCacheKill(), 0);
  EXPECT_EQ(SmallCacheWritesForTesting(), 56u);
  EXPECT_EQ(vt::test::ReadSectors(d.Image(), kStart, 56), ours);
}

TEST_F(HpfsCacheIO, AShrinkWritesItsBlockAndTheRestStaysCached) {
  d.Open();
  SMALL_CACHE c;
  ASSERT_EQ(SmallCacheInit(d.Handle(), &c, 10, 1), 0);
  ASSERT_EQ(c.first->totalBufs, 14u);
  ASSERT_EQ(SmallCacheExpand(&c), 0);
  ASSERT_EQ(c.first->totalBufs, 21u);
  const std::vector<uint8_t> ours(21 * 512, 0x5A);
  ASSERT_EQ(SmallCacheWrite(&c, 300, ours.data(), 21), 0);
  ASSERT_EQ(SmallCacheShrink(&c), 0);
  EXPECT_EQ(c.first->totalBufs, 14u);
  // The seven sectors the last block held are on the volume, the others not.
  int written = 0;
  for (uint32_t s = 300; s < 321; ++s) written += vt::test::ReadSectors(d.Image(), kStart + s, 1) == Slice(ours, 0, 1);
  EXPECT_EQ(written, 7);
  // Reads of the range give our bytes whether cached or written.
  std::vector<uint8_t> back(21 * 512);
  ASSERT_EQ(SmallCacheRead(&c, 300, back.data(), 14), 0);
  ASSERT_EQ(SmallCacheRead(&c, 314, back.data() + 14 * 512, 7), 0);
  EXPECT_TRUE(back == ours);
  ASSERT_EQ(SmallCacheUninit(&c), 0);
  EXPECT_EQ(c.first, nullptr);
  EXPECT_EQ(vt::test::ReadSectors(d.Image(), kStart + 300, 21), ours);
}

TEST_F(HpfsCacheIO, ARequestLargerThanTheCacheIsCutToItsSize) {
  d.Open();
  SMALL_CACHE c;
  ASSERT_EQ(SmallCacheInit(d.Handle(), &c, 0, 1), 0);
  ASSERT_EQ(c.first->totalBufs, 7u);
  const std::vector<uint8_t> ours = Pattern(1500, 30);
  ASSERT_EQ(SmallCacheWrite(&c, 700, ours.data(), 30), 0);
  std::vector<uint8_t> back(30 * 512);
  ASSERT_EQ(SmallCacheRead(&c, 700, back.data(), 30), 0);
  EXPECT_TRUE(back == ours);
  ASSERT_EQ(SmallCacheUninit(&c), 0);
  EXPECT_EQ(vt::test::ReadSectors(d.Image(), kStart + 700, 30), ours);
}

}  // namespace
}  // namespace hpfstest
