// The error manager: per-severity limits, 983 and 7, ownership, handles, fix
// and flush.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/kernel/kserror.h"
#include "platform/nt/ntheap.h"
#include "tests/support/test_bridge.h"

namespace {

using vt::test::TestBridge;

// Drives a KSERRORMGR against a scripted TestBridge and checks what a logged error leaves behind:
// the return code, the held list and the calls the bridge saw. An error goes in through a LogError
// overload, is shown and perhaps repaired through the bridge, and counts as unfixed only if its
// severity reaches the limited one and no repair took place. The manager takes ownership, so the
// fixture compares heap blocks around each test and this counter records when probes die. Limits
// are set before logging, because held errors block a later change through
// LimitUnfixedErrorsOfSeverity.
int g_probeDeaths = 0;

// An error that counts its destruction; fixable ones repair themselves when
// asked with option 1.
class ProbeError : public KSERROR {
 public:
  ProbeError(int code, uint32_t severity, int fixable = 0)
      : KSERROR(code, severity, 0, fixable) {}
  ~ProbeError() override { ++g_probeDeaths; }
  // Returns 0 for repaired and 1 for not repaired, and sets fixed only in the first case. Option 1
  // is also what the bridge answers when a test scripts nothing, so a fixable probe is repaired by
  // default.
  int Fix(KSERRFIX& fix) override {
    if (fix.ulOption != 1) return 1;
    fixed = 1;
    return 0;
  }
};

// gtest builds a fresh fixture for each test, so limits and counts never carry over. mgr is
// declared after bridge and is therefore destroyed first, while the bridge still exists.
class ErrorMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_probeDeaths = 0;
    // The baseline is taken after bridge and mgr are constructed, so blocks they hold from
    // construction are not counted as leaks.
    live_ = ntHeapLiveBlocks();
  }
  void TearDown() override {
    // Errors still held belong to mgr, which outlives TearDown; without this flush they would show
    // up as leaked blocks.
    mgr.FlushErrors();
    EXPECT_EQ(ntHeapLiveBlocks(), live_) << "heap blocks leaked";
  }
  size_t live_ = 0;
  TestBridge bridge;
  KSERRORMGR mgr;
};

TEST_F(ErrorMgrTest, NewManagerHasNoLimits) {
  EXPECT_EQ(mgr.GetMaxErrors(), KSLIST_UNBOUNDED);
  EXPECT_EQ(mgr.GetUnfixedLimit(), 0xFFFFFFFFu);
  EXPECT_EQ(mgr.GetLimitedSeverity(), 128u);
  EXPECT_EQ(mgr.GetUnfixedCount(), 0u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(mgr.LogError(2001, 96), 0);
  EXPECT_EQ(mgr.GetErrorCount(), 200u);
}

// Resize settings: a warning passes; the first unfixed error is reported and
// stops the operation; the next one never reaches the bridge.
TEST_F(ErrorMgrTest, ResizeSettingsStopAtFirstUnfixedError) {
  // The arguments are the most errors held, the unfixed count that stops the operation and the
  // lowest severity counted: 100, 1 and 96 here.
  ASSERT_EQ(mgr.SetupErrorList(100, 1, 96), 0);
  bridge.Answer("AddError", 0);
  EXPECT_EQ(mgr.LogError(993, 64), 0);
  EXPECT_EQ(mgr.GetUnfixedCount(), 0u);
  // The first counted error brings the unfixed count to the limit of 1, so this call already
  // returns 983 although the error is shown and kept.
  EXPECT_EQ(mgr.LogError(2005, 96, 17), KSERR_TOO_MANY_ERRORS);
  EXPECT_EQ(mgr.GetUnfixedCount(), 1u);
  EXPECT_EQ(bridge.Texts("AddError"),
            (std::vector<std::string>{"AddError(#993)", "AddError(#2005)"}));
  EXPECT_EQ(mgr.LogError(2006, 96), KSERR_TOO_MANY_ERRORS);
  // Severity 128 is refused too, so the limit covers 96 and above, not 96 alone.
  EXPECT_EQ(mgr.LogError(2007, 128), KSERR_TOO_MANY_ERRORS);
  EXPECT_EQ(bridge.Count("AddError"), 2u);
  EXPECT_EQ(mgr.GetErrorCount(), 2u);
  // A warning is still reported, but the limit reached stops it as well.
  EXPECT_EQ(mgr.LogError(993, 64), KSERR_TOO_MANY_ERRORS);
  EXPECT_EQ(bridge.Count("AddError"), 3u);
}

TEST_F(ErrorMgrTest, WarningReturnsTheBridgesAnswer) {
  ASSERT_EQ(mgr.SetupErrorList(100, 1, 96), 0);
  bridge.Answer("AddError", 7);
  EXPECT_EQ(mgr.LogError(993, 64), 7);
  EXPECT_EQ(mgr.GetErrorCount(), 1u);  // kept all the same
}

TEST_F(ErrorMgrTest, BootSettingsReportThirtyErrorsThen983) {
  ASSERT_EQ(mgr.SetupErrorList(100, 30, 96), 0);
  for (int i = 1; i <= 29; ++i) ASSERT_EQ(mgr.LogError(2000 + i, 96), 0) << i;
  // With 29 unfixed errors held, the 30th reaches the limit: it is still reported and kept but
  // returns 983. The 31st is neither, so both counts stay at 30.
  EXPECT_EQ(mgr.LogError(2030, 96), KSERR_TOO_MANY_ERRORS);
  EXPECT_EQ(mgr.LogError(2031, 96), KSERR_TOO_MANY_ERRORS);
  EXPECT_EQ(bridge.Count("AddError"), 30u);
  EXPECT_EQ(mgr.GetErrorCount(), 30u);
}

TEST_F(ErrorMgrTest, ListLimitRefusesThe101stUnreported) {
  ASSERT_EQ(mgr.SetupErrorList(100, 30, 96), 0);
  // Severity 64 is below 96, so the unfixed limit of 30 plays no part and only the list maximum of
  // 100 can stop these.
  for (int i = 1; i <= 99; ++i) ASSERT_EQ(mgr.LogError(993, 64), 0) << i;
  EXPECT_EQ(mgr.LogError(993, 64), KSERR_TOO_MANY_ERRORS);  // the list is now full
  bridge.Clear();
  KSERROR* e = new ProbeError(501, 64);
  uint32_t h = 99;
  EXPECT_EQ(mgr.LogError(e, &h), KSERR_TOO_MANY_ERRORS);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(g_probeDeaths, 1);  // refused errors are deleted
  EXPECT_EQ(bridge.Count("AddError"), 0u);
  EXPECT_EQ(mgr.GetErrorCount(), 100u);
}

TEST_F(ErrorMgrTest, UnfixedFatalErrorGives7) {
  // The library's default manager: only severity 128 limited, no limit.
  EXPECT_EQ(mgr.LogError(2010, 128), KSERR_CANCELLED);
  bridge.Answer("AddError", 983);
  EXPECT_EQ(mgr.LogError(2010, 128, 1), KSERR_CANCELLED);  // whatever the bridge said
  EXPECT_EQ(mgr.GetUnfixedCount(), 2u);
  // Repaired by the bridge's fix question, a fatal error does not stop anything.
  KSERROR* e = new ProbeError(2011, 128, 1);
  EXPECT_EQ(mgr.LogError(e), 0);
  EXPECT_EQ(mgr.GetUnfixedCount(), 2u);
  bridge.Answer("GetFixOption", 0);
  e = new ProbeError(2012, 128, 1);
  EXPECT_EQ(mgr.LogError(e), KSERR_CANCELLED);
}

TEST_F(ErrorMgrTest, FixedErrorsDoNotCountAgainstTheLimit) {
  ASSERT_EQ(mgr.SetupErrorList(100, 1, 96), 0);
  // Each of the five is repaired, so the count stays at 0 and the limit of 1 is not reached; the
  // declined sixth raises it to 1 and gets 983.
  for (int i = 0; i < 5; ++i) {
    KSERROR* e = new ProbeError(1609, 96, 1);
    ASSERT_EQ(mgr.LogError(e), 0) << i;
  }
  EXPECT_EQ(mgr.GetUnfixedCount(), 0u);
  bridge.Answer("GetFixOption", 0);  // the user declines this one
  KSERROR* e = new ProbeError(1609, 96, 1);
  EXPECT_EQ(mgr.LogError(e), KSERR_TOO_MANY_ERRORS);
}

TEST_F(ErrorMgrTest, LimitsCannotChangeWhileErrorsAreHeld) {
  ASSERT_EQ(mgr.SetupErrorList(100, 30, 96), 0);
  ASSERT_EQ(mgr.LogError(2001, 96), 0);
  EXPECT_EQ(mgr.LimitUnfixedErrorsOfSeverity(64, 1), KSERR_ERRORS_HELD);
  EXPECT_EQ(mgr.GetLimitedSeverity(), 96u);
  EXPECT_EQ(mgr.GetUnfixedLimit(), 30u);
  EXPECT_EQ(mgr.GetUnfixedCount(), 1u);
}

TEST_F(ErrorMgrTest, FlushAndSetupStartOver) {
  ASSERT_EQ(mgr.SetupErrorList(100, 1, 96), 0);
  EXPECT_EQ(mgr.LogError(2001, 96), KSERR_TOO_MANY_ERRORS);
  EXPECT_EQ(mgr.LogError(2002, 96), KSERR_TOO_MANY_ERRORS);
  // Flushing has to zero the unfixed count as well as the list; otherwise the count of 1 would
  // keep 2003 from being reported.
  ASSERT_EQ(mgr.FlushErrors(), 0);
  EXPECT_EQ(mgr.GetErrorCount(), 0u);
  EXPECT_EQ(mgr.GetUnfixedCount(), 0u);
  bridge.Clear();
  EXPECT_EQ(mgr.LogError(2003, 96), KSERR_TOO_MANY_ERRORS);  // reported again
  EXPECT_EQ(bridge.Count("AddError"), 1u);
  // The next operation's setup discards the errors and sets its own limits.
  ASSERT_EQ(mgr.SetupErrorList(100, 30, 96), 0);
  EXPECT_EQ(mgr.GetErrorCount(), 0u);
  EXPECT_EQ(mgr.GetUnfixedLimit(), 30u);
  EXPECT_EQ(mgr.LogError(2004, 96), 0);
}

TEST_F(ErrorMgrTest, SetupWithSmallerMaxKeepsHeldErrorsOut) {
  // SetupErrorList flushes first, so a smaller maximum always takes effect.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(mgr.LogError(993, 64), 0);
  ASSERT_EQ(mgr.SetupErrorList(2, 30, 96), 0);
  EXPECT_EQ(mgr.GetMaxErrors(), 2u);
  EXPECT_EQ(mgr.LogError(993, 64), 0);
  EXPECT_EQ(mgr.LogError(993, 64), KSERR_TOO_MANY_ERRORS);
}

TEST_F(ErrorMgrTest, NullErrorIsABadPointer) {
  KSERROR* e = nullptr;
  EXPECT_EQ(mgr.LogError(e), KSERR_BAD_POINTER);
  EXPECT_EQ(bridge.Count("AddError"), 0u);
}

TEST_F(ErrorMgrTest, ManagerOwnsAndClearsTheCallersPointer) {
  KSERROR* e = new ProbeError(2001, 96);
  // LogError nulls the pointer passed by reference, so a second copy is needed to inspect the
  // object. It dangles once FlushErrors has run.
  KSERROR* raw = e;
  uint32_t h = 0;
  EXPECT_EQ(mgr.LogError(e, &h), 0);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(raw->owner, &mgr);
  EXPECT_EQ(KSERRORHANDLER::GetErrorFromHandle(h), raw);
  EXPECT_EQ(g_probeDeaths, 0);
  mgr.FlushErrors();
  EXPECT_EQ(g_probeDeaths, 1);
}

TEST_F(ErrorMgrTest, HandlesStayValidUntilFlush) {
  std::vector<uint32_t> handles;
  std::vector<KSERROR*> objects;
  for (int i = 0; i < 50; ++i) {
    uint32_t h = 0;
    ASSERT_EQ(mgr.LogError(2000 + i, 96, static_cast<uint32_t>(i), &h), 0);
    ASSERT_NE(h, 0u);
    handles.push_back(h);
    KSERROR* e = nullptr;
    ASSERT_EQ(mgr.FindError(e, static_cast<uint32_t>(i)), 0);
    objects.push_back(e);
  }
  // The bridge saw each error's own handle.
  std::vector<uint32_t> seen;
  for (const auto& c : bridge.Calls())
    if (c.slot == "AddError") seen.push_back(c.args[0]);
  EXPECT_EQ(seen, handles);
  // Moving the list's position around does not disturb the handles.
  KSERROR* e = nullptr;
  ASSERT_EQ(mgr.FindError(e, 3), 0);
  for (int i = 49; i >= 0; --i) {
    KSERRORHANDLER holder(handles[i]);
    EXPECT_EQ(holder.GetErrorFromHandle(), objects[i]);
    EXPECT_EQ(objects[i]->code, 2000 + i);
    EXPECT_EQ(objects[i]->GetValue(0), static_cast<uint32_t>(i));
  }
  // Distinct handles.
  std::vector<uint32_t> sorted = handles;
  std::sort(sorted.begin(), sorted.end());
  // After sorting, equal handles would be neighbours, and unique returns end() only if it finds
  // none.
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // After the flush a stale handle finds nothing, and new errors get new handles.
  ASSERT_EQ(mgr.FlushErrors(), 0);
  for (uint32_t h : handles) EXPECT_EQ(KSERRORHANDLER::GetErrorFromHandle(h), nullptr);
  uint32_t h = 0;
  ASSERT_EQ(mgr.LogError(2100, 96, &h), 0);
  // A reused number would let an old handle find an unrelated error.
  EXPECT_EQ(std::find(handles.begin(), handles.end(), h), handles.end());
  EXPECT_EQ(KSERRORHANDLER::GetErrorFromHandle(0), nullptr);
}

TEST_F(ErrorMgrTest, RemovedErrorKeepsItsHandleUntilDeleted) {
  uint32_t h = 0;
  ASSERT_EQ(mgr.LogError(2001, 96, &h), 0);
  KSERROR* e = nullptr;
  // Removal passes ownership to the caller: the error leaves the list but not the handle lookup,
  // which depends on the object's lifetime. The delete below is required, or the block counts as
  // leaked.
  ASSERT_EQ(mgr.RemoveError(e), 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->owner, nullptr);
  EXPECT_EQ(mgr.GetErrorCount(), 0u);
  EXPECT_EQ(KSERRORHANDLER::GetErrorFromHandle(h), e);
  delete e;
  EXPECT_EQ(KSERRORHANDLER::GetErrorFromHandle(h), nullptr);
}

TEST_F(ErrorMgrTest, ErrorListOperations) {
  for (int c : {1, 2, 3}) ASSERT_EQ(mgr.LogError(c, 64), 0);
  KSERROR* e = nullptr;
  // Looking up index 0 also makes that error the current one, which decides where InsertError puts
  // the probe.
  ASSERT_EQ(mgr.FindError(e, 0), 0);
  EXPECT_EQ(e->code, 1);
  // Inserted after the current error.
  KSERROR* x = new ProbeError(9, 64);
  ASSERT_EQ(mgr.InsertError(x), 0);
  std::vector<int> codes;
  for (uint32_t i = 0; i < mgr.GetErrorCount(); ++i) {
    ASSERT_EQ(mgr.FindError(e, i), 0);
    codes.push_back(e->code);
  }
  EXPECT_EQ(codes, (std::vector<int>{1, 9, 2, 3}));
  ASSERT_EQ(mgr.FindError(e, 1), 0);
  ASSERT_EQ(mgr.RemoveError(), 0);  // deletes the probe
  EXPECT_EQ(g_probeDeaths, 1);
  EXPECT_EQ(mgr.FindError(e, 3), KSERR_LIST_BAD_INDEX);
  EXPECT_EQ(e, nullptr);
}

TEST_F(ErrorMgrTest, TwoValuesInTheOrderGiven) {
  uint32_t h = 0;
  ASSERT_EQ(mgr.LogError(2020, 96, 11, 22, &h), 0);
  KSERROR* e = KSERRORHANDLER::GetErrorFromHandle(h);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->GetValueCount(), 2u);
  EXPECT_EQ(e->GetValue(0), 11u);
  EXPECT_EQ(e->GetValue(1), 22u);
  EXPECT_EQ(bridge.Texts("DisplayError"),
            (std::vector<std::string>{"DisplayError(2020,96,2,11,22)"}));
}

TEST_F(ErrorMgrTest, LogErrorsAreNeverRepaired) {
  KSLOGERROR e(2001, 96, 5);
  KSERRFIX fix(4);
  e.fixed = 1;
  EXPECT_EQ(e.Fix(fix), 1);
  EXPECT_EQ(e.fixed, 0);
  EXPECT_EQ(fix.ulOption, 0u);
  EXPECT_EQ(e.fixable, 0);
  EXPECT_EQ(e.type, 0);
}

TEST_F(ErrorMgrTest, EngineFixErrorRepairsWhenFixable) {
  // Unlike the probe, this class ignores the option: only its flag decides, so even 0 repairs it.
  for (uint32_t option : {1u, 5u, 0u}) {
    ENGINE_FIX_ERROR yes(1, 1105, 96);
    KSERRFIX fix(option);
    EXPECT_EQ(yes.Fix(fix), 0);
    EXPECT_EQ(yes.fixed, 1);
    ENGINE_FIX_ERROR no(0, 1105, 96, 3);
    EXPECT_EQ(no.Fix(fix), 1);
    EXPECT_EQ(no.fixed, 0);
    EXPECT_EQ(no.GetValue(0), 3u);
  }
  ENGINE_FIX_ERROR two(2, 1105, 96);  // only the flag 1 means fixable
  EXPECT_EQ(two.fixable, 0);
}

// The ext2 check's overloads: kind 9 makes an engine fix error; whatever is
// left unrepaired gives 7.
struct FixOverloadCase {
  int flag;
  KSERRKIND kind;
  bool withValue;
  int bridgeOption;  // -1: the base answer (1)
  int expected;
};

TEST_F(ErrorMgrTest, FixableOverloads) {
  const FixOverloadCase cases[] = {
      {1, KSERRKIND::EngineFix, false, -1, 0},
      {1, KSERRKIND::EngineFix, true, 6, 0},
      {1, KSERRKIND::EngineFix, false, 0, KSERR_CANCELLED},
      {0, KSERRKIND::EngineFix, false, -1, KSERR_CANCELLED},
      {0, KSERRKIND::EngineFix, true, -1, KSERR_CANCELLED},
      {1, KSERRKIND::Log, false, -1, KSERR_CANCELLED},
      {1, static_cast<KSERRKIND>(3), true, -1, KSERR_CANCELLED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.flag << " " << static_cast<int>(c.kind) << " "
                                      << c.withValue << " " << c.bridgeOption);
    // Each case starts from an empty list. With a limit of 30, a single unfixed error of severity
    // 96 would give 0 from the plain overloads; the 7 comes from these ones.
    ASSERT_EQ(mgr.SetupErrorList(100, 30, 96), 0);
    // Clearing must also drop a scripted answer: the 0 of the third case would otherwise make the
    // last call of the test return 7.
    bridge.Clear();
    // An answer of 0 has to stop the repair before Fix runs, since an engine fix error repairs
    // itself under option 0 as well. Option 6 repairs like the default.
    if (c.bridgeOption >= 0) bridge.Answer("GetFixOption", c.bridgeOption);
    uint32_t h = 0;
    int r = c.withValue ? mgr.LogError(c.flag, c.kind, 1105, 96, 77, &h)
                        : mgr.LogError(c.flag, c.kind, 1105, 96, &h);
    EXPECT_EQ(r, c.expected);
    KSERROR* e = KSERRORHANDLER::GetErrorFromHandle(h);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetValueCount(), c.withValue ? 1u : 0u);
    EXPECT_EQ(e->fixed, c.expected == 0 ? 1 : 0);
    EXPECT_EQ(dynamic_cast<ENGINE_FIX_ERROR*>(e) != nullptr, c.kind == KSERRKIND::EngineFix);
  }
  // The handle pointer is optional.
  EXPECT_EQ(mgr.LogError(1, KSERRKIND::EngineFix, 1105, 96), 0);
}

TEST_F(ErrorMgrTest, FixableOverloadAtTheLimitGives983) {
  ASSERT_EQ(mgr.SetupErrorList(100, 1, 96), 0);
  // Reaching the limit takes precedence: the error is unrepaired, which alone would give 7, but
  // the result is 983. The fixable one after it gets 983 too, as the limit is already reached.
  EXPECT_EQ(mgr.LogError(0, KSERRKIND::EngineFix, 1105, 96), KSERR_TOO_MANY_ERRORS);
  EXPECT_EQ(mgr.LogError(1, KSERRKIND::EngineFix, 1105, 96), KSERR_TOO_MANY_ERRORS);
}

TEST_F(ErrorMgrTest, NoBridgeMeansNothingIsShownOrFixed) {
  // ui is a global, so it is restored before the fixture goes. The checks in between use EXPECT,
  // as a failing ASSERT would leave the test with ui still null.
  UIBRIDGE* saved = ui;
  ui = nullptr;
  EXPECT_EQ(mgr.LogError(2001, 96), 0);
  EXPECT_EQ(mgr.LogError(2001, 128), KSERR_CANCELLED);
  EXPECT_EQ(mgr.LogError(1, KSERRKIND::EngineFix, 1105, 96), KSERR_CANCELLED);
  ui = saved;
  EXPECT_EQ(bridge.Count("AddError"), 0u);
}

TEST_F(ErrorMgrTest, OutOfMemoryGives3) {
  ntHeapSetFailing(true);
  uint32_t h = 5;
  // Results are collected first and compared after the heap works again, so no expectation runs
  // while allocation fails.
  const int r2 = mgr.LogError(2001, 96, &h);
  const int r3 = mgr.LogError(2001, 96, 1);
  const int r4 = mgr.LogError(2001, 96, 1, 2);
  const int r5 = mgr.LogError(1, KSERRKIND::EngineFix, 1105, 96);
  const int r6 = mgr.LogError(1, KSERRKIND::EngineFix, 1105, 96, 1);
  ntHeapSetFailing(false);
  EXPECT_EQ(r2, 3);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(r3, 3);
  EXPECT_EQ(r4, 3);
  EXPECT_EQ(r5, 3);
  EXPECT_EQ(r6, 3);
  EXPECT_EQ(mgr.GetErrorCount(), 0u);
  EXPECT_EQ(bridge.Count("AddError"), 0u);
}

TEST_F(ErrorMgrTest, ValuesThatCannotBeAddedAreDropped) {
  KSLOGERROR* e = nullptr;
  {
    // The error object itself is allocated, its values are not.
    e = new KSLOGERROR(2001, 96);
    ASSERT_NE(e, nullptr);
    ntHeapSetFailing(true);
    EXPECT_EQ(e->AddValue(1), 3);
    EXPECT_EQ(e->AddValue(u"NAME", 2), 3);
    ntHeapSetFailing(false);
  }
  // LogError takes a KSERROR* by reference, and a KSLOGERROR* variable cannot bind to that, so the
  // pointer is copied first.
  KSERROR* k = e;
  EXPECT_EQ(mgr.LogError(k), 0);
  EXPECT_EQ(bridge.Texts("DisplayError"),
            (std::vector<std::string>{"DisplayError(2001,96,0,0,0)"}));
  ProbeError bounded(1, 64);
  bounded.values.SetMaxSize(1);
  EXPECT_EQ(bounded.AddValue(1), 0);
  // The refused value must also be freed, or the block comparison in TearDown would fail.
  EXPECT_EQ(bounded.AddValue(2), KSERR_LIST_FULL);
  EXPECT_EQ(bounded.GetValueCount(), 1u);
}

}  // namespace
