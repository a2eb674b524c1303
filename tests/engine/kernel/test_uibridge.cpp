// The base bridge: how a logged error is shown or turned into a fix question,
// the default answers, and the scripted test bridge itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/kspref.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/kernel/uibridge.h"
#include "platform/nt/ntheap.h"
#include "tests/support/test_bridge.h"

namespace {

using vt::test::TestBridge;
using Texts = std::vector<std::string>;

// A fixable error that records the fix it was given.  `repairs` decides whether
// Fix succeeds; `marks` whether it sets the fixed flag when it does.
class RecordingError : public KSERROR {
 public:
  RecordingError(int code, uint32_t severity, bool repairs = true, bool marks = true)
      : KSERROR(code, severity, 0, 1), repairs(repairs), marks(marks) {}
  // Notes the call, the option and the values before it decides the outcome, so a test can check
  // what arrived even when the repair fails. A value that yields no number is skipped, and
  // fixValues holds the last call's values alone.
  int Fix(KSERRFIX& fix) override {
    ++calls;
    option = fix.ulOption;
    fixValues.clear();
    for (uint32_t i = 0; i < fix.values.GetSize(); ++i) {
      uint32_t n = 0;
      if (ksListItemNumber(fix.values[i], &n)) fixValues.push_back(n);
    }
    if (!repairs) return 1;
    // With `marks` false the call reports success while `fixed` stays unset, so the two signals of
    // a repair disagree.
    if (marks) fixed = 1;
    return 0;
  }
  bool repairs;
  bool marks;
  int calls = 0;
  uint32_t option = 0;
  std::vector<uint32_t> fixValues;
};

// A non-fixable error with any number of values.
class PlainError : public KSERROR {
 public:
  PlainError(int code, uint32_t severity) : KSERROR(code, severity) {}
  int Fix(KSERRFIX&) override { return 1; }
};

// Logs errors through a real manager into the scripted bridge. Tests allocate the errors and never
// delete them; they stay readable after Log until TearDown flushes the manager, which has to come
// before the block count is compared.
class BridgeTest : public ::testing::Test {
 protected:
  // Taken once the members exist, so blocks the bridge and manager hold from construction belong
  // to the baseline.
  void SetUp() override { live_ = ntHeapLiveBlocks(); }
  void TearDown() override {
    mgr.FlushErrors();
    EXPECT_EQ(ntHeapLiveBlocks(), live_) << "heap blocks leaked";
  }
  // Logs `e` and returns the bridge calls made for it.
  Texts Log(KSERROR* e, int* result = nullptr) {
    // Drops earlier calls, so the returned texts cover this one error even when a test logs
    // several.
    bridge.Clear();
    int r = mgr.LogError(e);
    if (result) *result = r;
    return bridge.Texts();
  }
  size_t live_ = 0;
  // Declared ahead of mgr: the bridge is installed in `ui` before the manager is built, and it
  // outlives the manager on destruction.
  TestBridge bridge;
  KSERRORMGR mgr;
};

TEST_F(BridgeTest, NonFixableErrorShowsAtMostTwoValues) {
  KSERROR* e = new PlainError(2002, 96);
  e->AddValue(5);
  e->AddValue(6);
  e->AddValue(7);
  // The third value, 7, is dropped and the count says 2, the number shown rather than the number
  // held.
  EXPECT_EQ(Log(e), (Texts{"AddError(#2002)", "DisplayError(2002,96,2,5,6)"}));
  KSERROR* one = new PlainError(2003, 64);
  one->AddValue(u"NAME", 9);  // a named value shows its number
  EXPECT_EQ(Log(one), (Texts{"AddError(#2003)", "DisplayError(2003,64,1,9,0)"}));
  EXPECT_EQ(Log(new PlainError(2004, 128)), (Texts{"AddError(#2004)", "DisplayError(2004,128,0,0,0)"}));
}

TEST_F(BridgeTest, DeclinedFixShowsNotFixedAndNo990) {
  // Answer 0 declines the repair: Fix is not called and the status shows 0. Error 990 is kept for
  // a repair that was tried and failed, and the declined error still lets LogError return 0.
  bridge.Answer("GetFixOption", 0);
  auto* e = new RecordingError(1609, 96);
  e->AddValue(100);
  e->AddValue(200);
  int r = -1;
  EXPECT_EQ(Log(e, &r), (Texts{"AddError(#1609)", "GetFixOption(1609,96,2,100,200,[])",
                               "DisplayFixedStatus(1609,0)"}));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(e->calls, 0);
  EXPECT_EQ(e->fixed, 0);
}

TEST_F(BridgeTest, EngineFixErrorWithOption1EndsFixed) {
  bridge.Answer("GetFixOption", 1);
  KSERROR* e = new ENGINE_FIX_ERROR(1, 1105, 96, 42);
  KSERROR* raw = e;
  int r = -1;
  // The last constructor argument, 42, arrives as the error's single value, so the count is 1 and
  // the second slot is 0.
  EXPECT_EQ(Log(e, &r), (Texts{"AddError(#1105)", "GetFixOption(1105,96,1,42,0,[])",
                               "DisplayFixedStatus(1105,1)"}));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(raw->fixed, 1);
}

TEST_F(BridgeTest, FailedFixShowsError990WithTheCode) {
  auto* fails = new RecordingError(1630, 96, /*repairs=*/false);
  // No answer is scripted here, so the base default of 1 accepts the fix and Fix runs. Error 990
  // follows the status and carries the failed code, 1630, as its one value.
  EXPECT_EQ(Log(fails), (Texts{"AddError(#1630)", "GetFixOption(1630,96,0,0,0,[])",
                               "DisplayFixedStatus(1630,0)", "DisplayError(990,96,1,1630,0)"}));
  EXPECT_EQ(fails->calls, 1);
  EXPECT_EQ(fails->option, 1u);
  // Fix said yes but left the error unmarked: still not repaired.
  auto* unmarked = new RecordingError(1604, 96, true, /*marks=*/false);
  EXPECT_EQ(Log(unmarked), (Texts{"AddError(#1604)", "GetFixOption(1604,96,0,0,0,[])",
                                  "DisplayFixedStatus(1604,0)", "DisplayError(990,96,1,1604,0)"}));
}

TEST_F(BridgeTest, CrossLinkedFilesAskWithAllRecordNumbers) {
  auto* e = new RecordingError(KSERR_CROSSLINKED_FILES, 96);
  e->AddValue(u"A.TXT", 31);
  e->AddValue(u"B.TXT", 32);
  e->AddValue(u"C.TXT", 33);
  // The 4 is the option returned and 32 is written to the answer parameter; the two reach Fix
  // separately, as ulOption and as the single list value.
  bridge.Answer("GetFixOption", 4, 32);  // keep record 32
  // The record numbers travel in the bracketed list, so the count and both value slots stay 0.
  EXPECT_EQ(Log(e), (Texts{"AddError(#501)", "GetFixOption(501,96,0,0,0,[31 32 33])",
                           "DisplayFixedStatus(501,1)"}));
  EXPECT_EQ(e->option, 4u);
  EXPECT_EQ(e->fixValues, (std::vector<uint32_t>{32}));
}

TEST_F(BridgeTest, CrossLinkedOtherOptionsCarryNoValue) {
  auto* e = new RecordingError(KSERR_CROSSLINKED_FILES, 96);
  e->AddValue(u"A.TXT", 31);
  // An answer value of 31 is scripted on purpose, to show that it is discarded with option 2.
  bridge.Answer("GetFixOption", 2, 31);
  Log(e);
  EXPECT_EQ(e->option, 2u);
  EXPECT_TRUE(e->fixValues.empty());
  // Without values 501 asks like any other code.
  auto* bare = new RecordingError(KSERR_CROSSLINKED_FILES, 96);
  EXPECT_EQ(Log(bare)[1], "GetFixOption(501,96,0,0,0,[])");
}

TEST_F(BridgeTest, OutOfMemoryGivesUpQuietly) {
  // The array for the cross-link question cannot be had.
  auto* e = new RecordingError(KSERR_CROSSLINKED_FILES, 96);
  e->AddValue(u"A.TXT", 31);
  KSERROR* k = e;
  bridge.Clear();
  // The heap fails during LogError alone: the error and its values must be allocated beforehand,
  // and the heap must work again before the checks and TearDown.
  ntHeapSetFailing(true);
  int r = mgr.LogError(k);
  ntHeapSetFailing(false);
  EXPECT_EQ(r, 0);
  // The array is needed before the question can be put, so GetFixOption is not reached.
  EXPECT_EQ(bridge.Texts(), (Texts{"AddError(#501)"}));
  EXPECT_EQ(e->fixed, 0);
  EXPECT_EQ(mgr.GetUnfixedCount(), 0u);  // severity 96 is not limited by default
  // The fix record cannot be had.
  auto* f = new RecordingError(1609, 128);
  k = f;
  bridge.Clear();
  ntHeapSetFailing(true);
  r = mgr.LogError(k);
  ntHeapSetFailing(false);
  EXPECT_EQ(r, KSERR_CANCELLED);  // a fatal error left unfixed
  // Here the question needs no array and is asked; the failure comes after the answer, so neither
  // Fix nor the fixed status follows.
  EXPECT_EQ(bridge.Texts(), (Texts{"AddError(#1609)", "GetFixOption(1609,128,0,0,0,[])"}));
  EXPECT_EQ(f->calls, 0);
}

TEST_F(BridgeTest, UnknownHandleShowsNothing) {
  EXPECT_EQ(bridge.AddError(0u), KSERR_BAD_POINTER);
  EXPECT_EQ(bridge.AddError(0xFFFFFFF0u), KSERR_BAD_POINTER);
  // Both calls are still recorded, with ? for the code, but no DisplayError follows.
  EXPECT_EQ(bridge.Texts(), (Texts{"AddError(#?)", "AddError(#?)"}));
}

TEST_F(BridgeTest, BaseDefaults) {
  PREFERENCES prefs;
  UIBRIDGE base(&prefs);
  EXPECT_EQ(base.preferences, &prefs);
  // YesNo hands back its third argument, the default answer; 7 and 0 together rule out a constant.
  EXPECT_EQ(base.YesNo(521, 520, 7, 0), 7);
  EXPECT_EQ(base.YesNo(521, 520, 0, 0), 0);
  EXPECT_EQ(base.OKCancel(574, 569, 0), 0);
  EXPECT_EQ(base.MessageBox(555, 522, 3), 0);
  EXPECT_EQ(base.InitProgress(nullptr), 0);
  EXPECT_EQ(base.Progress(&PROGRESS::piUI, 3), 0);
  EXPECT_EQ(base.Operation(nullptr), 0);
  EXPECT_EQ(base.DisplayError(2001, 96, 0, 0, 0), 0);
  uint32_t answer = 0;
  // Accepting with option 1 is the default, which is why tests without a scripted answer get as
  // far as Fix.
  EXPECT_EQ(base.GetFixOption(1609, 96, 0, 0, 0, nullptr, 0, &answer), 1);
}

TEST_F(BridgeTest, DirectAddErrorFormsDisplay) {
  // Calling through the base type makes overload lookup start in UIBRIDGE. The number of values
  // passed, 2, 1 or 0, becomes the count, and unused slots are 0.
  UIBRIDGE& b = bridge;
  b.AddError(2001, 96, 1, 2);
  b.AddError(2002, 64, 3);
  b.AddError(2003, 128);
  EXPECT_EQ(bridge.Texts("DisplayError"),
            (Texts{"DisplayError(2001,96,2,1,2)", "DisplayError(2002,64,1,3,0)",
                   "DisplayError(2003,128,0,0,0)"}));
}

// --- the test bridge's own script ------------------------------------------

TEST(TestBridgeScript, AnswersInOrderThenBase) {
  TestBridge b;
  // The list serves calls 1 and 2, call 3 falls through to the base, and AnswerAt, counting from
  // 1, takes call 4.
  b.Answers("YesNo", {7, 0}).AnswerAt("YesNo", 4, 7);
  EXPECT_EQ(ui->YesNo(1, 2, 0, 0), 7);
  EXPECT_EQ(ui->YesNo(1, 2, 0, 0), 0);
  EXPECT_EQ(ui->YesNo(1, 2, 5, 0), 5);  // base: the default answer
  EXPECT_EQ(ui->YesNo(1, 2, 0, 0), 7);  // the 4th call
  EXPECT_EQ(b.Texts("YesNo"), (Texts{"YesNo(1,2,0,0)", "YesNo(1,2,0,0)", "YesNo(1,2,5,0)",
                                     "YesNo(1,2,0,0)"}));
  EXPECT_EQ(b.Last("YesNo")->result, 7);
  // A value returned by the hook becomes the call's result, while nullopt leaves it to the base,
  // as MessageBox shows with 0. A call answered by the hook is still recorded.
  b.hook = [](const vt::test::BridgeCall& c, uint32_t*) -> std::optional<int> {
    if (c.slot == "OKCancel") return 7;
    return std::nullopt;
  };
  EXPECT_EQ(ui->OKCancel(574, 569, 0), 7);
  EXPECT_EQ(ui->MessageBox(555, 522, 1), 0);
  EXPECT_EQ(b.Count("OKCancel"), 1u);
}

TEST(TestBridgeScript, InstallsItselfAndRestoresThePrevious) {
  UIBRIDGE* before = ui;
  {
    TestBridge outer;
    EXPECT_EQ(ui, &outer);
    ASSERT_NE(outer.preferences, nullptr);
    {
      // Declared before the inner bridge, so the preferences outlive the bridge that points to
      // them.
      PREFERENCES p;
      TestBridge inner(&p);
      EXPECT_EQ(ui, &inner);
      EXPECT_EQ(inner.preferences, &p);
    }
    EXPECT_EQ(ui, &outer);
  }
  EXPECT_EQ(ui, before);
}

TEST(TestBridgeScript, RecordsOperationReports) {
  TestBridge b;
  current_op_tag op{};
  op.usOpNum = 2;
  op.usOpCount = 3;
  op.usOpType = 10;
  op.after.ulBytesPerSect = 2048;
  EXPECT_EQ(ui->Operation(&op), 0);
  ASSERT_NE(b.Last("Operation"), nullptr);
  EXPECT_EQ(b.Last("Operation")->text, "Operation(2/3 type=10)");
  // The text leaves out the sector size, so it is checked in the operation record kept with the
  // call.
  EXPECT_EQ(b.Last("Operation")->op.after.ulBytesPerSect, 2048u);
}

}  // namespace
