// The sector bitmap and the bad-sector list: the map against a plain
// std::vector<bool> model (random operations and every query), its word and
// byte layout and its edges; the list's growth, merge and sort; the surface
// test over a machine disk whose BadSectors= make real read failures.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/move/statemap.h"
#include "engine/core/kernel/progress.h"
#include "tests/engine/move/move_fixture.h"
#include "tests/support/test_bridge.h"

namespace {

using movetest::MoveMachine;
using movetest::MoveTest;
using movetest::kP3;
using movetest::kP3Size;

constexpr uint32_t NONE = STATE_MAP_NONE;

// ---------------------------------------------------------------------------
// STATE_MAP

TEST(StateMap, InitSizesOneSpareWordAndStartsClear) {
  STATE_MAP m;
  EXPECT_EQ(m.GetNextSet(0), NONE);  // before Init: nothing, and no crash
  EXPECT_EQ(m.IsSet(0), 0);
  EXPECT_EQ(m.IsClear(0), 0);
  m.Set(3);
  EXPECT_EQ(m.GetSetCount(0, 100, 100), 0u);

  for (auto [units, words] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {1, 1}, {31, 1}, {32, 2},
                                                                        {64, 3}, {1000, 32}, {1024, 33}}) {
    SCOPED_TRACE(units);
    ASSERT_EQ(m.Init(units), 0);
    EXPECT_EQ(m.ulWords, words);
    EXPECT_EQ(m.GetNextSet(0), NONE);
    EXPECT_EQ(m.GetNextClear(0), 0u);
    EXPECT_EQ(m.GetClearCount(0, 0xFFFFFFFF, 0xFFFFFFFF), words * 32);
  }
  // A new Init drops the old bits.
  m.SetRange(0, 100);
  ASSERT_EQ(m.Init(64), 0);
  EXPECT_EQ(m.GetNextSet(0), NONE);
  m.UnInit();
  EXPECT_EQ(m.pulBits, nullptr);
  EXPECT_EQ(m.ulWords, 0u);
}

TEST(StateMap, BitOrderIsLsbFirstBytes) {
  STATE_MAP m;
  ASSERT_EQ(m.Init(64), 0);
  m.Set(0);
  m.Set(9);
  m.Set(31);
  m.Set(32);
  uint8_t bytes[12];
  std::memcpy(bytes, m.pulBits, sizeof bytes);  // the host is little-endian
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[1], 0x02);
  EXPECT_EQ(bytes[3], 0x80);
  EXPECT_EQ(bytes[4], 0x01);
  EXPECT_EQ(m.pulBits[0], 0x80000201u);
}

TEST(StateMap, FirstAndLastBitAndUnitsBeyondTheArray) {
  STATE_MAP m;
  ASSERT_EQ(m.Init(64), 0);  // 96 units with the spare word
  m.Set(0);
  m.Set(95);
  EXPECT_TRUE(m.IsSet(0));
  EXPECT_TRUE(m.IsSet(95));
  EXPECT_FALSE(m.IsClear(95));
  EXPECT_EQ(m.GetNextSet(1), 95u);
  EXPECT_EQ(m.GetPrevSet(95), 0u);
  EXPECT_EQ(m.GetPrevSet(96), 95u);
  EXPECT_EQ(m.GetPrevSet(0xFFFFFFFF), 95u);  // from beyond the end: the whole array
  EXPECT_EQ(m.GetSetCount(0, 95, 1000), 2u);

  // Outside the array: neither set nor clear, and changing it changes nothing.
  m.Set(96);
  m.Set(0xFFFFFFFF);
  m.Clear(1000);
  EXPECT_EQ(m.IsSet(96), 0);
  EXPECT_EQ(m.IsClear(96), 0);
  EXPECT_EQ(m.GetNextSet(96), NONE);
  EXPECT_EQ(m.GetNextClear(96), NONE);
  EXPECT_EQ(m.GetNextClear(0xFFFFFFFF), NONE);
  EXPECT_EQ(m.GetSetCount(96, 200, 100), 0u);
  EXPECT_EQ(m.GetSetCount(0, 0xFFFFFFFF, 1000), 2u);
  m.Clear(0);
  m.Clear(95);
  EXPECT_EQ(m.GetNextSet(0), NONE);
}

TEST(StateMap, RangesAcrossWordsAndCutAtTheEnd) {
  STATE_MAP m;
  ASSERT_EQ(m.Init(64), 0);
  m.SetRange(30, 40);  // 30-31 singly, word 1 whole, 64-69 singly
  EXPECT_EQ(m.pulBits[0], 0xC0000000u);
  EXPECT_EQ(m.pulBits[1], 0xFFFFFFFFu);
  EXPECT_EQ(m.pulBits[2], 0x0000003Fu);
  m.ClearRange(31, 34);  // 31 .. 64
  EXPECT_EQ(m.pulBits[0], 0x40000000u);
  EXPECT_EQ(m.pulBits[1], 0u);
  EXPECT_EQ(m.pulBits[2], 0x0000003Eu);

  // Past the end: cut; start + count past 2^32: cut too.
  ASSERT_EQ(m.Init(64), 0);
  m.SetRange(90, 100);
  EXPECT_EQ(m.pulBits[2], 0xFC000000u);
  m.SetRange(10, 0xFFFFFFFF);
  EXPECT_EQ(m.pulBits[0], 0xFFFFFC00u);
  EXPECT_EQ(m.pulBits[1], 0xFFFFFFFFu);
  m.ClearRange(0, 0);
  m.SetRange(200, 5);
  EXPECT_EQ(m.GetSetCount(0, 95, 1000), 86u);
  m.ClearRange(0, 0xFFFFFFFF);
  EXPECT_EQ(m.GetNextSet(0), NONE);
}

TEST(StateMap, SearchesOfTheTextEdges) {
  STATE_MAP m;
  ASSERT_EQ(m.Init(64), 0);
  EXPECT_EQ(m.GetPrevSet(0), NONE);
  m.Set(32);
  EXPECT_EQ(m.GetPrevSet(33), 32u);
  EXPECT_EQ(m.GetPrevSet(32), NONE);
  m.Clear(32);
  m.Set(5);
  EXPECT_EQ(m.GetPrevSet(33), 5u);
  EXPECT_EQ(m.GetNextSet(6), NONE);

  // Whole words skipped in both directions.
  ASSERT_EQ(m.Init(10000), 0);
  m.Set(9000);
  EXPECT_EQ(m.GetNextSet(1), 9000u);
  EXPECT_EQ(m.GetPrevSet(10000), 9000u);
  m.SetRange(0, 10016);  // every unit of the array
  EXPECT_EQ(m.GetNextClear(0), NONE);
  EXPECT_EQ(m.GetPrevClear(10016), NONE);
  m.Clear(4321);
  EXPECT_EQ(m.GetNextClear(0), 4321u);
  EXPECT_EQ(m.GetPrevClear(10016), 4321u);
  EXPECT_EQ(m.GetPrevClear(4321), NONE);
}

TEST(StateMap, CountsStopAtMax) {
  STATE_MAP m;
  ASSERT_EQ(m.Init(1000), 0);
  EXPECT_EQ(m.GetSetCount(10, 5, 100), 0u);
  EXPECT_EQ(m.GetClearCount(10, 5, 100), 0u);
  EXPECT_EQ(m.GetSetCount(7, 7, 100), 0u);
  EXPECT_EQ(m.GetClearCount(7, 7, 100), 1u);
  m.Set(7);
  EXPECT_EQ(m.GetSetCount(7, 7, 100), 1u);
  EXPECT_EQ(m.GetClearCount(7, 7, 100), 0u);
  m.Clear(7);
  EXPECT_EQ(m.GetClearCount(0, 1000, 100), 100u);
  EXPECT_EQ(m.GetClearCount(0, 1000, 0), 0u);
  EXPECT_EQ(m.GetClearCount(0, 999, 5000), 1000u);
  EXPECT_EQ(m.GetSetCount(0, 999, 5000), 0u);  // empty map
  m.SetRange(0, 1024);                         // full map
  EXPECT_EQ(m.GetSetCount(0, 1023, 0xFFFFFFFF), 1024u);
  EXPECT_EQ(m.GetSetCount(3, 100, 40), 40u);
  EXPECT_EQ(m.GetSetCount(3, 100, 98), 98u);
  EXPECT_EQ(m.GetSetCount(3, 100, 99), 98u);
  EXPECT_EQ(m.GetClearCount(0, 1023, 1000), 0u);
}

// Random operations and every query compared with a plain model.
TEST(StateMap, AgreesWithAModel) {
  std::mt19937 rng(12345);
  for (uint32_t units : {1u, 31u, 32u, 33u, 95u, 200u, 777u}) {
    SCOPED_TRACE(units);
    STATE_MAP m;
    ASSERT_EQ(m.Init(units), 0);
    const uint32_t cap = m.ulWords * 32;
    std::vector<bool> ref(cap, false);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    for (int step = 0; step < 3000; ++step) {
      const uint32_t a = pick(cap + 40), b = pick(cap + 40);
      switch (pick(4)) {
        case 0:
          m.Set(a);
          if (a < cap) ref[a] = true;
          break;
        case 1:
          m.Clear(a);
          if (a < cap) ref[a] = false;
          break;
        case 2:
          m.SetRange(a, b);
          for (uint64_t u = a; u < uint64_t{a} + b && u < cap; ++u) ref[u] = true;
          break;
        default:
          m.ClearRange(a, b);
          for (uint64_t u = a; u < uint64_t{a} + b && u < cap; ++u) ref[u] = false;
          break;
      }
      const uint32_t u = pick(cap + 40), v = pick(cap + 40), max = pick(cap + 5);
      auto next = [&](bool want) {
        for (uint32_t i = u; i < cap; ++i)
          if (ref[i] == want) return i;
        return NONE;
      };
      auto prev = [&](bool want) {
        for (uint32_t i = std::min(u, cap); i-- > 0;)
          if (ref[i] == want) return i;
        return NONE;
      };
      auto count = [&](bool want) {
        uint32_t n = 0;
        for (uint32_t i = u; i <= v && i < cap; ++i) n += ref[i] == want;
        return std::min(n, max);
      };
      ASSERT_EQ(m.IsSet(u), u < cap && ref[u] ? 1 : 0) << step;
      ASSERT_EQ(m.IsClear(u), u < cap && !ref[u] ? 1 : 0) << step;
      ASSERT_EQ(m.GetNextSet(u), next(true)) << step;
      ASSERT_EQ(m.GetNextClear(u), next(false)) << step;
      // Bounded: nothing at or beyond the limit v is an answer.
      auto within = [&](uint32_t at) { return at != NONE && at < v ? at : NONE; };
      ASSERT_EQ(m.GetNextSet(u, v), within(next(true))) << step;
      ASSERT_EQ(m.GetNextClear(u, v), within(next(false))) << step;
      ASSERT_EQ(m.GetPrevSet(u), prev(true)) << step;
      ASSERT_EQ(m.GetPrevClear(u), prev(false)) << step;
      ASSERT_EQ(m.GetSetCount(u, v, max), count(true)) << step;
      ASSERT_EQ(m.GetClearCount(u, v, max), count(false)) << step;
    }
  }
}

// A move walks the map in runs: the next used unit, then the end of its run
// cut at the window.  Over a map of 64 Mi units all in use, walked in runs of
// 909 (a machine with 1 MB), each search must stop at its cut: the words the
// searches look at add up to the map's length once (each run's search starts
// in a word the last one ended in), not a run's worth times the map.
TEST(StateMap, AWalkInRunsCostsTheMapsLengthOnce) {
  constexpr uint32_t kUnits = 64u << 20;
  constexpr uint32_t kRun = 909;
  STATE_MAP m;
  ASSERT_EQ(m.Init(kUnits), 0);
  m.SetRange(0, kUnits);
  m.Clear(kUnits - 5);  // one hole near the end
  const uint64_t before = m.WordsSearched();
  uint64_t runs = 0, units = 0;
  for (uint32_t u = 0; u < kUnits;) {
    u = m.GetNextSet(u, kUnits);
    if (u == NONE) break;
    const uint32_t cut = static_cast<uint32_t>(std::min<uint64_t>(kUnits, uint64_t{u} + kRun));
    uint32_t end = m.GetNextClear(u, cut);
    if (end == NONE) end = cut;
    ++runs;
    units += end - u;
    u = end;
  }
  EXPECT_EQ(units, uint64_t{kUnits} - 1);
  EXPECT_EQ(runs, (uint64_t{kUnits} - 5 + kRun - 1) / kRun + 1);
  // Every word once, plus the two searches' first words of each run.
  EXPECT_LE(m.WordsSearched() - before, uint64_t{kUnits} / 32 + 4 * runs);
}

// ---------------------------------------------------------------------------
// BAD_SECT_LIST

std::vector<uint32_t> Entries(const BAD_SECT_LIST& l) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < l.GetCount(); ++i) v.push_back(l.GetSect(i));
  return v;
}

TEST(BadSectList, AddsInOrderAndGrowsByTwoKilobytes) {
  BAD_SECT_LIST l;
  EXPECT_EQ(l.pulEntries, nullptr);
  EXPECT_EQ(l.IsSectInBadList(0), 0);
  ASSERT_EQ(l.AddSectToList(900), 0);
  ASSERT_EQ(l.AddSectToList(5), 0);
  EXPECT_EQ(l.ulCapacity, 2048u);
  EXPECT_EQ(Entries(l), (std::vector<uint32_t>{900, 5}));
  EXPECT_EQ(l.IsSectInBadList(5), 1);
  EXPECT_EQ(l.IsSectInBadList(6), 0);
  EXPECT_EQ(l.GetSect(2), 0u);

  for (uint32_t i = 0; i < 510; ++i) ASSERT_EQ(l.AddSectToList(10000 + i), 0);
  EXPECT_EQ(l.ulCount, 512u);
  EXPECT_EQ(l.ulCapacity, 2048u);
  ASSERT_EQ(l.AddSectToList(7), 0);  // entry 513 needs the next 2 KB
  EXPECT_EQ(l.ulCapacity, 4096u);
  EXPECT_EQ(l.GetSect(0), 900u);
  EXPECT_EQ(l.GetSect(511), 10509u);
  EXPECT_EQ(l.GetSect(512), 7u);
}

TEST(BadSectList, RangesStopAtTheEndOfTheSectorSpace) {
  BAD_SECT_LIST l;
  ASSERT_EQ(l.AddRange(100, 4), 0);
  EXPECT_EQ(Entries(l), (std::vector<uint32_t>{100, 101, 102, 103}));
  EXPECT_EQ(l.AddRange(0xFFFFFFFE, 3), KSERR_BAD_ARGUMENT);
  EXPECT_EQ(l.GetCount(), 4u);
  ASSERT_EQ(l.AddRange(0xFFFFFFFE, 2), 0);
  ASSERT_EQ(l.AddRange(50, 0), 0);
  EXPECT_EQ(Entries(l), (std::vector<uint32_t>{100, 101, 102, 103, 0xFFFFFFFE, 0xFFFFFFFF}));
}

TEST(BadSectList, SortIsUnsignedAndMergeAddsEachSectorOnce) {
  BAD_SECT_LIST a;
  for (uint32_t s : {0x80000000u, 5u, 0xFFFFFFFFu, 1u}) ASSERT_EQ(a.AddSectToList(s), 0);
  a.SortBadSects();
  EXPECT_EQ(Entries(a), (std::vector<uint32_t>{1, 5, 0x80000000u, 0xFFFFFFFFu}));

  BAD_SECT_LIST b;
  for (uint32_t s : {9u, 5u, 9u, 2u}) ASSERT_EQ(b.AddSectToList(s), 0);
  ASSERT_EQ(a.MergeBadSects(&b), 0);
  EXPECT_EQ(Entries(a), (std::vector<uint32_t>{1, 2, 5, 9, 0x80000000u, 0xFFFFFFFFu}));
  EXPECT_EQ(Entries(b), (std::vector<uint32_t>{9, 5, 9, 2}));  // the other list is left alone

  // An empty list merged in changes nothing (not even the order).
  BAD_SECT_LIST c, empty;
  ASSERT_EQ(c.AddSectToList(8), 0);
  ASSERT_EQ(c.AddSectToList(3), 0);
  ASSERT_EQ(c.MergeBadSects(&empty), 0);
  ASSERT_EQ(c.MergeBadSects(nullptr), 0);
  EXPECT_EQ(Entries(c), (std::vector<uint32_t>{8, 3}));
  // A list merged with itself only sorts.
  ASSERT_EQ(c.MergeBadSects(&c), 0);
  EXPECT_EQ(Entries(c), (std::vector<uint32_t>{3, 8}));
  // Into an empty list, with the room made at once for a large other list.
  BAD_SECT_LIST big, into;
  for (uint32_t i = 0; i < 1500; ++i) ASSERT_EQ(big.AddSectToList(3000 - 2 * i), 0);
  ASSERT_EQ(into.MergeBadSects(&big), 0);
  EXPECT_EQ(into.GetCount(), 1500u);
  EXPECT_EQ(into.ulCapacity, 1500u * 4 + 2048);
  EXPECT_TRUE(std::is_sorted(into.pulEntries, into.pulEntries + into.ulCount));
  EXPECT_EQ(into.GetSect(0), 2u);
}

// ---------------------------------------------------------------------------
// The surface test on a machine disk.  P3 (0x83) has no file system: its
// sectors are read through a logical-volume handle; BadSectors= are absolute.

class SurfaceTest : public MoveTest {};

TEST_F(SurfaceTest, ReadsBlocksOf254AndReportsProgressAtTheBlockBoundary) {
  MoveMachine m;
  Use(m);
  vt::test::TestBridge bridge;
  BAD_SECT_LIST l;
  const uint32_t h = Open(Part(kP3));
  EXPECT_EQ(l.TestSects(h, 0, 300, KSTXT_CHECKING_BAD_SECTORS, 1), 0) << Log();
  EXPECT_EQ(l.GetCount(), 0u);
  std::vector<int> percents;
  for (const auto& c : bridge.Calls())
    if (c.slot == "Progress") percents.push_back(c.progress.bPercent);
  EXPECT_EQ(percents, (std::vector<int>{0, 84, 100}));
  EXPECT_EQ(PROGRESS::start, nullptr);
  EXPECT_NE(Log().find("Testing 300 sectors starting at sector 0\n"), std::string::npos);

  // Nothing to test: no read at all, even on a handle that is not open.
  EXPECT_EQ(l.TestSects(7, 0, 0, KSTXT_CHECKING_BAD_SECTORS, 1), 0);
}

TEST_F(SurfaceTest, OnlyTheUnreadableSectorOfAFailingBlockIsListed) {
  MoveMachine m("BadSectors=" + std::to_string(kP3 + 17) + "\n");
  Use(m);
  BAD_SECT_LIST l;
  const uint32_t h = Open(Part(kP3));
  EXPECT_EQ(l.TestSects(h, 0, 600, KSTXT_VERIFYING_DESTINATION, BAD_SECT_NO_LIMIT), 0) << Log();
  EXPECT_EQ(Entries(l), (std::vector<uint32_t>{17}));
  EXPECT_NE(Log().find("Found bad sector number 17\r\n"), std::string::npos);
  EXPECT_EQ(PROGRESS::start, nullptr);
}

TEST_F(SurfaceTest, TheAllowanceOfBadSectors) {
  // Bad: relative 17, 18 (one block), 400 (a later block).
  MoveMachine m("BadSectors=" + std::to_string(kP3 + 17) + "-" + std::to_string(kP3 + 18) + "," +
                std::to_string(kP3 + 400) + "\n");
  struct Case {
    uint32_t allowance;
    int result;
    std::vector<uint32_t> listed;
  };
  for (const Case& c : std::vector<Case>{{0, KSERR_TOO_MANY_BAD_SECTORS, {17}},
                                         {1, KSERR_TOO_MANY_BAD_SECTORS, {17}},
                                         {2, KSERR_TOO_MANY_BAD_SECTORS, {17, 18}},
                                         {3, KSERR_TOO_MANY_BAD_SECTORS, {17, 18, 400}},
                                         {4, 0, {17, 18, 400}},
                                         {BAD_SECT_NO_LIMIT, 0, {17, 18, 400}}}) {
    SCOPED_TRACE(c.allowance);
    Use(m);
    BAD_SECT_LIST l;
    const uint32_t h = Open(Part(kP3));
    EXPECT_EQ(l.TestSects(h, 0, 1000, KSTXT_CHECKING_BAD_SECTORS, c.allowance), c.result);
    EXPECT_EQ(Entries(l), c.listed);
    EXPECT_EQ(PROGRESS::start, nullptr);
  }
}

TEST_F(SurfaceTest, FailuresThatAreNotTheMediumEndTheTest) {
  MoveMachine m;
  Use(m);
  BAD_SECT_LIST l;
  const uint32_t h = Open(Part(kP3));
  // Past the partition's end (56), also when first + count wraps.
  EXPECT_EQ(l.TestSects(h, kP3Size - 10, 20, KSTXT_CHECKING_BAD_SECTORS, BAD_SECT_NO_LIMIT),
            KSERR_UNEXPECTED);
  EXPECT_EQ(l.TestSects(h, 0xFFFFFF00, 0x200, KSTXT_CHECKING_BAD_SECTORS, BAD_SECT_NO_LIMIT),
            KSERR_UNEXPECTED);
  // A handle that is not open says nothing about the sectors: no sector is
  // listed as bad for it.
  EXPECT_EQ(l.TestSects(6, 0, 600, KSTXT_CHECKING_BAD_SECTORS, BAD_SECT_NO_LIMIT), KSERR_BAD_HANDLE);
  EXPECT_EQ(l.GetCount(), 0u);
  EXPECT_EQ(PROGRESS::start, nullptr);
}

TEST_F(SurfaceTest, ACancelAnswerEndsTheTest) {
  MoveMachine m;
  Use(m);
  vt::test::TestBridge bridge;
  bridge.hook = [](const vt::test::BridgeCall& call, uint32_t*) -> std::optional<int> {
    if (call.slot == "Progress" && call.progress.bPercent > 0) return 7;
    return std::nullopt;
  };
  BAD_SECT_LIST l;
  const uint32_t h = Open(Part(kP3));
  EXPECT_EQ(l.TestSects(h, 0, 2000, KSTXT_CHECKING_BAD_SECTORS, 1), 7);
  EXPECT_EQ(bridge.Last("Progress")->progress.bPercent, 12);  // 254 of 2000
  EXPECT_EQ(PROGRESS::start, nullptr);
}

}  // namespace
