// Nested progress scopes: mapping into the overall percentage, sub-bars and
// their texts, what reaches the bridge, and cancelling.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/kernel/progress.h"
#include "tests/support/test_bridge.h"

namespace {

using vt::test::TestBridge;
using Texts = std::vector<std::string>;

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(PROGRESS::start, nullptr); }
  void TearDown() override { EXPECT_EQ(PROGRESS::start, nullptr); }
  TestBridge bridge;
};

TEST_F(ProgressTest, NewOutermostReportsZeroAtOnce) {
  PROGRESS top;
  EXPECT_EQ(bridge.Texts(), (Texts{"Progress(0|0/0 0/0 0/0 0/0|3)"}));
  EXPECT_EQ(PROGRESS::start, &top);
}

TEST_F(ProgressTest, NewOutermostStartsTheRecordOver) {
  PROGRESS::piUI.bPercent = 55;
  PROGRESS::piUI.ulSubText[2] = 9;
  PROGRESS::iSubBarLevel = 2;
  PROGRESS top;
  EXPECT_EQ(PROGRESS::iSubBarLevel, 0);
  EXPECT_EQ(bridge.Last("Progress")->text, "Progress(0|0/0 0/0 0/0 0/0|3)");
}

TEST_F(ProgressTest, BarNeverMovesBack) {
  PROGRESS top;
  bridge.Clear();
  EXPECT_EQ(top.Update(50, 0), 0);
  EXPECT_EQ(top.Update(30, 0), 0);
  EXPECT_EQ(top.Update(50, 0), 0);
  EXPECT_EQ(top.Update(500, 1000), 0);
  EXPECT_EQ(bridge.Texts(), (Texts{"Progress(50|0/0 0/0 0/0 0/0|3)"}));
}

TEST_F(ProgressTest, PercentArithmetic) {
  struct Case {
    uint32_t done, total, percent;
  };
  const Case cases[] = {
      {3000000000u, 4000000000u, 75},  // no 32-bit overflow
      {1, 3, 33},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 100},
      {250, 0, 100},  // a percent above 100 is capped
      {7, 0, 7},
      {5, 2, 100},    // more done than the total
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.done << "/" << c.total);
    PROGRESS top;
    top.Update(c.done, c.total);
    EXPECT_EQ(PROGRESS::piUI.bPercent, c.percent);
  }
}

// An outer object holding a check object with range 0-7 and text 633.
TEST_F(ProgressTest, CheckObjectMapsIntoItsRange) {
  PROGRESS top;
  PROGRESS check;
  check.SetRange(0, 7);
  check.SetText(633);
  EXPECT_EQ(check.GetLevel(), 1);
  bridge.Clear();
  EXPECT_EQ(check.Update(50, 100), 0);
  EXPECT_EQ(PROGRESS::piUI.bPercent, 3);
  EXPECT_EQ(PROGRESS::piUI.bSubPercent[0], 3);
  EXPECT_EQ(PROGRESS::piUI.ulSubText[0], 633u);
  // One report for the change, carrying both bars.
  EXPECT_EQ(bridge.Texts(), (Texts{"Progress(3|3/633 0/0 0/0 0/0|3)"}));
  // An inner object never leaves its range.
  check.Update(400, 100);
  EXPECT_EQ(PROGRESS::piUI.bPercent, 7);
}

// The executor's shape: one outer object whose range moves from slice to slice,
// one inner object with a text per operation.
TEST_F(ProgressTest, SlicesOfABatchGiveTheOverallPercentages) {
  PROGRESS exec;
  std::vector<int> overall;
  const uint32_t slice = 99 / 3;
  for (uint32_t i = 1; i <= 3; ++i) {
    exec.SetRange((i - 1) * slice, i * slice);
    PROGRESS op;
    op.SetText(600 + i);
    EXPECT_EQ(op.GetLevel(), 1);  // each operation takes sub-bar 1 again
    for (uint32_t done = 0; done <= 4; ++done) {
      op.Update(done, 4);
      overall.push_back(PROGRESS::piUI.bPercent);
    }
    EXPECT_EQ(PROGRESS::piUI.bSubPercent[0], 100);
    EXPECT_EQ(PROGRESS::piUI.ulSubText[0], 600 + i);
    EXPECT_EQ(op.Done(), 0);
    EXPECT_EQ(PROGRESS::iSubBarLevel, 0);
  }
  EXPECT_EQ(overall, (std::vector<int>{0, 8, 16, 24, 33, 33, 41, 49, 57, 66, 66, 74, 82, 90, 99}));
  EXPECT_EQ(PROGRESS::piUI.ulSubText[0], 0u);  // released by Done
  exec.Done();
  EXPECT_EQ(PROGRESS::piUI.bPercent, 100);
  EXPECT_EQ(bridge.Last("Progress")->text, "Progress(100|0/0 0/0 0/0 0/0|3)");
}

TEST_F(ProgressTest, OutermostAt100ClearsSubBarsAndRepeatsTheReport) {
  PROGRESS top;
  auto phase = std::make_unique<PROGRESS>();
  phase->SetText(700);
  phase->Update(40, 0);
  EXPECT_EQ(PROGRESS::piUI.ulSubText[0], 700u);
  bridge.Clear();
  top.Update(100, 0);
  EXPECT_EQ(bridge.Texts(), (Texts{"Progress(100|0/0 0/0 0/0 0/0|3)"}));
  top.Update(100, 0);
  top.Update(100, 0);
  EXPECT_EQ(bridge.Count("Progress"), 3u);
  phase.reset();
}

TEST_F(ProgressTest, FourthNestedTextSharesSubBar3) {
  PROGRESS top;
  PROGRESS a, b, c;
  a.SetText(1);
  b.SetText(2);
  c.SetText(3);
  c.Update(10, 0);
  EXPECT_EQ(bridge.Last("Progress")->text, "Progress(10|10/1 10/2 10/3 0/0|3)");
  {
    PROGRESS d;
    d.SetText(4);
    EXPECT_EQ(d.GetLevel(), 3);
    EXPECT_EQ(PROGRESS::iSubBarLevel, 4);
    d.Update(50, 0);
    // d shows its text on sub-bar 3 until c, which holds that bar too, passes
    // the position on with its own.
    EXPECT_EQ(PROGRESS::piUI.ulSubText[2], 3u);
    EXPECT_EQ(bridge.Last("Progress")->text, "Progress(50|50/1 50/2 50/3 0/0|3)");
  }
  // Destroying it clears sub-bar 3 (the shared one) and gives back one level.
  EXPECT_EQ(PROGRESS::iSubBarLevel, 3);
  EXPECT_EQ(PROGRESS::piUI.bSubPercent[2], 0);
  EXPECT_EQ(PROGRESS::piUI.ulSubText[2], 0u);
  EXPECT_TRUE(PROGRESS::bNeedsFlush);
  EXPECT_EQ(PROGRESS::piUI.bSubPercent[3], 0);  // sub-bar 4 is never used
}

TEST_F(ProgressTest, TextsAndLevels) {
  PROGRESS top;
  top.SetText(5);  // the outermost object has no sub-bar
  EXPECT_EQ(top.GetLevel(), 0);
  EXPECT_EQ(PROGRESS::iSubBarLevel, 0);
  PROGRESS inner;
  inner.SetText(0);
  EXPECT_EQ(inner.GetLevel(), 0);
  inner.SetText(10);
  inner.SetText(11);  // replaces the text on the same sub-bar
  EXPECT_EQ(inner.GetLevel(), 1);
  EXPECT_EQ(PROGRESS::iSubBarLevel, 1);
  inner.Update(20, 0);
  EXPECT_EQ(bridge.Last("Progress")->text, "Progress(20|20/11 0/0 0/0 0/0|3)");
}

TEST_F(ProgressTest, InnerObjectWithoutTextMovesOnlyTheOverallBar) {
  PROGRESS top;
  PROGRESS a;
  a.SetRange(50, 100);
  bridge.Clear();
  a.Update(50, 0);
  EXPECT_EQ(bridge.Texts(), (Texts{"Progress(75|0/0 0/0 0/0 0/0|3)"}));
}

TEST_F(ProgressTest, ReleasedSubBarReachesTheBridgeWithTheNextReport) {
  PROGRESS top;
  {
    PROGRESS a;
    a.SetText(8);
    a.Update(10, 0);
  }
  bridge.Clear();
  top.Update(20, 0);
  EXPECT_EQ(bridge.Texts(), (Texts{"Progress(20|0/0 0/0 0/0 0/0|3)"}));
}

TEST_F(ProgressTest, CancelPermissionFollowsTheWholeStack) {
  PROGRESS outer(UIBRIDGE_CANCEL_REFUSED);
  EXPECT_EQ(bridge.Last("Progress")->args[0], 2u);
  PROGRESS inner(UIBRIDGE_CANCEL_ALLOWED);
  inner.Update(10, 0);
  EXPECT_EQ(bridge.Last("Progress")->args[0], 2u);
  bridge.Clear();
  EXPECT_EQ(outer.EnableCancel(), 0);  // reported at once
  EXPECT_EQ(bridge.Texts(), (Texts{"Progress(10|0/0 0/0 0/0 0/0|3)"}));
  inner.Update(20, 0);
  EXPECT_EQ(bridge.Last("Progress")->args[0], 3u);
  EXPECT_EQ(inner.DisableCancel(), 0);
  EXPECT_EQ(bridge.Last("Progress")->args[0], 2u);
}

TEST_F(ProgressTest, RefusingInnerObjectRefusesUntilItGoes) {
  PROGRESS outer;
  {
    PROGRESS critical(UIBRIDGE_CANCEL_REFUSED);
    EXPECT_EQ(PROGRESS::ulStatCancel, 2u);
    // Allowing cancel further out does not lift the inner refusal.
    outer.EnableCancel();
    EXPECT_EQ(bridge.Last("Progress")->args[0], 2u);
  }
  EXPECT_EQ(PROGRESS::ulStatCancel, 3u);
}

// A long operation that reports every unit stops as soon as the bridge
// answers 7, and the bridge sees nothing after that.
TEST_F(ProgressTest, CancelFromTheBridgeStopsTheOperation) {
  auto operation = [](uint32_t units, uint32_t* stoppedAt) {
    PROGRESS top;
    PROGRESS work;
    work.SetText(633);
    for (uint32_t u = 1; u <= units; ++u) {
      int r = work.Update(u, units);
      if (r != 0) {
        *stoppedAt = u;
        return r;
      }
    }
    return work.Done();
  };
  // Reports: the new operation's 0 %, the sub-bar's first 0 %, then 1 %, 2 %.
  bridge.AnswerAt("Progress", 4, 7);
  uint32_t stoppedAt = 0;
  EXPECT_EQ(operation(1000, &stoppedAt), 7);
  EXPECT_EQ(stoppedAt, 20u);  // reports go out only when the bar moves
  EXPECT_EQ(bridge.Count("Progress"), 4u);
  EXPECT_EQ(bridge.Last("Progress")->text, "Progress(2|2/633 0/0 0/0 0/0|3)");
}

TEST_F(ProgressTest, CancelAnsweredToTheOuterReportComesBackFromTheInnerCall) {
  PROGRESS top;
  PROGRESS mid;
  PROGRESS leaf;
  leaf.SetText(1);
  bridge.Answer("Progress", 7);
  EXPECT_EQ(leaf.Update(1, 0), 7);
  EXPECT_EQ(bridge.Count("Progress"), 2u);  // the 0 % at the start, then this one
}

TEST_F(ProgressTest, NoBridgeDropsReports) {
  UIBRIDGE* saved = ui;
  ui = nullptr;
  {
    PROGRESS top;
    PROGRESS inner;
    inner.SetText(3);
    EXPECT_EQ(inner.Update(50, 0), 0);
    EXPECT_EQ(top.EnableCancel(), 0);
    EXPECT_EQ(top.Done(), 0);
    EXPECT_EQ(PROGRESS::piUI.bPercent, 100);
  }
  ui = saved;
  EXPECT_EQ(bridge.Count("Progress"), 0u);
}

TEST_F(ProgressTest, OutOfOrderDestructionLeavesNoDanglingLink) {
  PROGRESS* a = new PROGRESS;
  PROGRESS* b = new PROGRESS;
  PROGRESS* c = new PROGRESS;
  ASSERT_NE(c, nullptr);
  delete b;
  EXPECT_EQ(PROGRESS::start, c);
  EXPECT_EQ(c->GetEnclosing(), a);
  c->Update(50, 0);  // walks to a, not to the freed b
  EXPECT_EQ(PROGRESS::piUI.bPercent, 50);
  delete c;
  delete a;
}

}  // namespace
