// Partition limits: the size range, the anchored edges, the cylinder rounding
// of a planned size (never outside the range), and what counts as a change.
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "engine/core/disks/partlimits.h"

namespace {

constexpr uint32_t kCyl = 255 * 63;

// A record at `start` of `size` sectors on the 255/63 cylinder grid.
partition_info_tag Part(uint32_t start, uint32_t size, uint32_t cylSects = kCyl) {
  partition_info_tag pi{};
  pi.ulStart = start;
  pi.ulSize = size;
  pi.ulCylSects = cylSects;
  pi.ulToNextCyl = cylSects ? cylSects - start % cylSects : 0;
  return pi;
}

// Whether a size ends the partition on a cylinder boundary.
bool OnGrid(const partition_info_tag& pi, uint32_t size) {
  return size >= pi.ulToNextCyl && (size - pi.ulToNextCyl) % pi.ulCylSects == 0;
}

TEST(PartitionLimits, ConstructedAnchorsTheLeftEdgeAndHoldsZeros) {
  PARTITION_LIMITS l;
  EXPECT_EQ(l.GetAnchor(), PL_ANCHOR_LEFT);
  EXPECT_EQ(l.GetMinSize(), 0u);
  EXPECT_EQ(l.GetMaxSize(), 0u);
  EXPECT_EQ(l.GetSize(), 0u);
  EXPECT_EQ(l.Init(nullptr, 1, 2, 3), 4);
}

TEST(PartitionLimits, RightEdgeRangeFromTheMoveRoom) {
  partition_info_tag pi = Part(1000, 5000, 0);
  PARTITION_LIMITS l;
  ASSERT_EQ(l.Init(&pi, 100, 1000000, 5000), 0);
  l.SetLeftEdgeLimits(100, 200);
  EXPECT_EQ(l.lowestStart, 900u);
  EXPECT_EQ(l.highestStart, 1200u);
  EXPECT_EQ(l.presentEnd, 6000u);
  l.AnchorRightEdge();
  EXPECT_EQ(l.GetAnchor(), PL_ANCHOR_RIGHT);
  EXPECT_EQ(l.GetMinSize(), 4800u);
  EXPECT_EQ(l.GetMaxSize(), 5100u);
}

TEST(PartitionLimits, RightEdgeNeverBelowTheFileSystemsMinimum) {
  // Moving the start up by 200 would leave 4800 sectors, less than the
  // 4900 the data needs.
  partition_info_tag pi = Part(1000, 5000, 0);
  PARTITION_LIMITS l;
  ASSERT_EQ(l.Init(&pi, 4900, 5050, 5000), 0);
  l.SetLeftEdgeLimits(100, 200);
  l.AnchorRightEdge();
  EXPECT_EQ(l.GetMinSize(), 4900u);
  EXPECT_EQ(l.GetMaxSize(), 5050u);
  l.SetSize(1);
  EXPECT_EQ(l.GetSize(), 4900u);
  EXPECT_EQ(l.GetPlannedStart(), 1100u);
}

TEST(PartitionLimits, RightAnchoredShrinkMovesTheStartUpAndKeepsTheEnd) {
  partition_info_tag pi = Part(1000, 5000, 0);
  PARTITION_LIMITS l;
  ASSERT_EQ(l.Init(&pi, 100, 1000000, 5000), 0);
  l.SetLeftEdgeLimits(100, 200);
  l.AnchorRightEdge();
  l.SetSize(4850);
  EXPECT_EQ(l.GetSize(), 4850u);
  EXPECT_EQ(l.GetPlannedStart(), 1150u);
  EXPECT_EQ(l.GetPlannedStart() + l.GetSize(), 6000u);
  // Left anchored again: the start stays where it was planned.
  l.AnchorLeftEdge();
  l.SetSize(4900);
  EXPECT_EQ(l.GetPlannedStart(), 1150u);
}

struct RoundCase {
  const char* name;
  uint32_t start, minSize, maxSize, asked, want;
};

// Partition at 63: sizes ending on a cylinder are 16002 + k x 16065.
const RoundCase kRoundCases[] = {
    {"nearest cylinder down", 63, 1000, 200000, 48232, 48132},
    {"nearest cylinder up", 63, 1000, 200000, 57000, 64197},
    // The minimum lies 100 past a boundary: the nearest is below it, so the
    // next cylinder up is planned.
    {"below the minimum steps one cylinder up", 63, 48232, 200000, 10, 64197},
    // The maximum lies 9000 past a boundary: nearest rounds above it.
    {"above the maximum steps one cylinder down", 63, 1000, 57132, 900000, 48132},
    {"a range without a boundary keeps the held size", 63, 48200, 48300, 10, 48200},
    {"a range without a boundary, from above", 63, 48200, 48300, 90000, 48300},
    {"on a boundary stays", 63, 1000, 200000, 32067, 32067},
};

class PartitionLimitsRound : public ::testing::TestWithParam<RoundCase> {};

TEST_P(PartitionLimitsRound, PlannedSizeIsInRangeAndOnACylinderWhereOneFits) {
  const RoundCase& c = GetParam();
  partition_info_tag pi = Part(c.start, 100000);
  PARTITION_LIMITS l;
  ASSERT_EQ(l.Init(&pi, c.minSize, c.maxSize, 100000), 0);
  l.SetSize(c.asked);
  EXPECT_EQ(l.GetSize(), c.want) << c.name;
  EXPECT_GE(l.GetSize(), c.minSize);
  EXPECT_LE(l.GetSize(), c.maxSize);
}

INSTANTIATE_TEST_SUITE_P(Table, PartitionLimitsRound, ::testing::ValuesIn(kRoundCases));

TEST(PartitionLimits, RandomRangesNeverPlanOutsideTheRange) {
  std::mt19937 rng(1151);
  for (int i = 0; i < 5000; ++i) {
    const uint32_t cyl = std::uniform_int_distribution<uint32_t>(1, 70000)(rng);
    const uint32_t start = std::uniform_int_distribution<uint32_t>(1, 50000000)(rng);
    const uint32_t lo = std::uniform_int_distribution<uint32_t>(0, 40000000)(rng);
    const uint32_t hi = lo + std::uniform_int_distribution<uint32_t>(0, 3 * cyl)(rng);
    const uint32_t asked = std::uniform_int_distribution<uint32_t>(0, 0xFFFFFFFFu)(rng);
    partition_info_tag pi = Part(start, hi, cyl);
    PARTITION_LIMITS l;
    ASSERT_EQ(l.Init(&pi, lo, hi, hi), 0);
    l.SetSize(asked % 3 == 0 ? asked : asked % (hi + cyl + 1));
    const uint32_t s = l.GetSize();
    ASSERT_GE(s, lo) << i;
    ASSERT_LE(s, hi) << i;
    // A boundary inside the range is always found.
    bool boundaryInside = false;
    for (uint64_t b = pi.ulToNextCyl; b <= hi; b += cyl) {
      if (b >= lo) {
        boundaryInside = true;
        break;
      }
    }
    if (boundaryInside) {
      ASSERT_TRUE(OnGrid(pi, s)) << i << " size " << s;
    }
  }
}

TEST(PartitionLimits, OnlyASizeChangeCounts) {
  partition_info_tag pi = Part(63, 100000);
  PARTITION_LIMITS l;
  ASSERT_EQ(l.Init(&pi, 1000, 200000, 100000), 0);
  EXPECT_EQ(l.HaveParmsChanged(), 0);
  l.InitLimitsForBatch(16065, 100000);
  EXPECT_EQ(l.GetPlannedStart(), 16065u);
  EXPECT_EQ(l.HaveParmsChanged(), 0);
  l.InitLimitsForBatch(16065, 100001);
  EXPECT_EQ(l.HaveParmsChanged(), 1);
}

TEST(PartitionLimits, InitTakesThePartitionsStart) {
  partition_info_tag pi = Part(16065, 32130);
  PARTITION_LIMITS l;
  ASSERT_EQ(l.Init(&pi, 10, 20, 32130), 0);
  EXPECT_EQ(l.GetPartition(), &pi);
  EXPECT_EQ(l.presentStart, 16065u);
  EXPECT_EQ(l.GetPlannedStart(), 16065u);
  EXPECT_EQ(l.GetSize(), 32130u);
  // Move room larger than the start stops at sector 0.
  l.SetLeftEdgeLimits(20000, 5);
  EXPECT_EQ(l.lowestStart, 0u);
  EXPECT_EQ(l.highestStart, 16070u);
}

}  // namespace
