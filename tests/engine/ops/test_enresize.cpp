// The resize entry point over a dummy file system whose driver record plans
// with its own limits object and records every geometry change it is asked
// for: the retry ladder after "not enough free space", which failures leave
// the partition quarantined, the checks around the work; the file-system
// check's flag; the room to move in front of a partition.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "engine/core/disks/partlimits.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/ops/enops.h"
#include "tests/engine/engine/engine_machine.h"

namespace {

using namespace vt::test;

constexpr uint32_t kStart = kC;  // a cylinder boundary
constexpr uint32_t kCyls = 10;

// What the dummy's slots were asked, and what they answer.
std::vector<uint32_t> g_planned;  // sizes asked of changeGeometry, in cylinders
std::deque<int> g_answers;        // changeGeometry's answers, in order (then 0)
std::vector<std::string> g_calls; // "check", "change" in call order
int g_checkAnswer = 0;

int DummyCheck(partition_info_tag*) {
  g_calls.push_back("check");
  return g_checkAnswer;
}

int DummyMakeLimits(partition_info_tag* pi, uint32_t, PARTITION_LIMITS** out) {
  *out = new PARTITION_LIMITS();
  return (*out)->Init(pi, kC, 100 * kC, pi->ulSize);
}

int DummyChange(partition_info_tag*, PARTITION_LIMITS* limits, uint32_t) {
  g_calls.push_back("change");
  g_planned.push_back(limits->GetSize() / kC);
  if (g_answers.empty()) return 0;
  const int rc = g_answers.front();
  g_answers.pop_front();
  return rc;
}

const FS_DRIVER kDummy = {
    .name = "DUMMY",
    .codes = {FS_LINUX},
    .codeCount = 1,
    .check = DummyCheck,
    .makeLimits = DummyMakeLimits,
    .changeGeometry = DummyChange,
};

class Resize : public testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk not installed";
    ResetEngineState();
    ASSERT_EQ(ksRegisterFsDriver(&kDummy), 0);
    g_planned.clear();
    g_answers.clear();
    g_calls.clear();
    g_checkAnswer = 0;
    ASSERT_EQ(m_.Start({"/MUP"}), 0) << m_.Log();
  }
  void TearDown() override {
    // A quarantined partition would end the engine's stop with a restart.
    if (partition_info_tag* p = Part()) p->ulFlags &= ~PI_QUARANTINED;
    m_.Stop();
    ksSetFsDriver(FS_LINUX, nullptr);
  }
  partition_info_tag* Part() { return PartAt(m_.Disk(1), kStart); }

  EngineMachine m_{200, N(kStart) + "," + N(kCyls * kC) + ",83\n"};
};

struct LadderCase {
  const char* name;
  uint32_t targetCyls;
  std::deque<int> answers;
  std::vector<uint32_t> planned;
  int result;
  bool quarantined;
};

// The ladder: straight to the target; after 2008 a growth tries one cylinder
// more than the present size once, a shrink tries the target plus one, two,
// three cylinders while that stays below the present size, stopping at the
// first answer that is not 2008; only a step that worked leads to the target
// again.  Any failure of the work leaves the partition quarantined.
TEST_F(Resize, RetryLadderAndQuarantine) {
  const std::vector<LadderCase> cases = {
      {"shrink at once", 6, {0}, {6}, 0, false},
      {"shrink after three steps", 6, {2008, 2008, 2008, 0, 0}, {6, 7, 8, 9, 6}, 0, false},
      {"shrink after one step", 6, {2008, 0, 0}, {6, 7, 6}, 0, false},
      {"shrink steps stay below the present size", 8, {2008, 2008}, {8, 9}, 2008, true},
      {"shrink with no room for a step", 9, {2008}, {9}, 2008, true},
      {"shrink step fails otherwise", 6, {2008, 2008, 77}, {6, 7, 8}, 77, true},
      {"shrink fails at the target after a step", 6, {2008, 0, 2008}, {6, 7, 6}, 2008, true},
      {"grow at once", 14, {0}, {14}, 0, false},
      {"grow after one cylinder", 14, {2008, 0, 0}, {14, 11, 14}, 0, false},
      {"grow step fails", 14, {2008, 2008}, {14, 11}, 2008, true},
      {"another error at once", 14, {55}, {14}, 55, true},
  };
  for (const LadderCase& c : cases) {
    SCOPED_TRACE(c.name);
    partition_info_tag* pi = Part();
    ASSERT_NE(pi, nullptr);
    ASSERT_EQ(pi->ucFsType, FS_LINUX);
    pi->ulFlags &= ~(PI_QUARANTINED | PI_CHECKED);
    // Only a volume the system knows by a letter is held until the restart.
    pi->cDriveLetter = 'Q';
    g_planned.clear();
    g_calls.clear();
    g_answers = c.answers;
    PARTITION_LIMITS* limits = nullptr;
    ASSERT_EQ(enGetResizeLimits(pi, &limits, 0), 0);
    limits->InitLimitsForBatch(kStart, c.targetCyls * kC);
    EXPECT_EQ(enResize(pi, limits, 0), c.result);
    delete limits;
    EXPECT_EQ(g_planned, c.planned);
    EXPECT_EQ((pi->ulFlags & PI_QUARANTINED) != 0, c.quarantined);
    // Checked before and, when the work succeeded, after.
    EXPECT_EQ(g_calls.front(), "check");
    EXPECT_EQ(g_calls.back(), c.result == 0 ? "check" : "change");
  }
}

// A failing check before the work changes nothing and quarantines nothing;
// a partition checked earlier in the run is not checked again first.
TEST_F(Resize, ChecksAroundTheWork) {
  partition_info_tag* pi = Part();
  ASSERT_NE(pi, nullptr);
  PARTITION_LIMITS* limits = nullptr;
  ASSERT_EQ(enGetResizeLimits(pi, &limits, 0), 0);
  limits->InitLimitsForBatch(kStart, 6 * kC);

  g_checkAnswer = 123;
  pi->ulFlags &= ~PI_CHECKED;
  EXPECT_EQ(enResize(pi, limits, 0), 123);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"check"}));
  EXPECT_EQ(pi->ulFlags & PI_QUARANTINED, 0u);

  g_checkAnswer = 0;
  g_calls.clear();
  pi->ulFlags |= PI_CHECKED;
  EXPECT_EQ(enResize(pi, limits, 0), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"change", "check"}));
  delete limits;
}

// Only a check that ran and passed marks the partition checked.
TEST_F(Resize, CheckFlagOnlyForACheckThatRan) {
  partition_info_tag* pi = Part();
  ASSERT_NE(pi, nullptr);
  pi->ulFlags &= ~PI_CHECKED;
  g_checkAnswer = 9;
  EXPECT_EQ(ksCheckFs(pi, 0), 9);
  EXPECT_EQ(pi->ulFlags & PI_CHECKED, 0u);

  FS_DRIVER noCheck = kDummy;
  noCheck.check = nullptr;
  ksSetFsDriver(FS_LINUX, &noCheck);
  EXPECT_EQ(ksCheckFs(pi, 0), FSD_NOT_AVAILABLE);
  EXPECT_EQ(pi->ulFlags & PI_CHECKED, 0u);
  ksSetFsDriver(FS_LINUX, &kDummy);

  g_checkAnswer = 0;
  EXPECT_EQ(ksCheckFs(pi, 0), 0);
  EXPECT_NE(pi->ulFlags & PI_CHECKED, 0u);
}

// The resize dispatch: a file system resized through its own limits object
// is not resized by size here; without a resize slot it is "not available";
// an unlocked partition is refused.
TEST_F(Resize, ResizeDispatch) {
  partition_info_tag* pi = Part();
  ASSERT_NE(pi, nullptr);
  uint32_t out = 5;
  EXPECT_EQ(ksResize(pi, 6 * kC, 0, &out), KSERR_LOCK_VIOLATION);
  EXPECT_EQ(out, 0u);
  pi->ulFlags |= PI_LOCKED;
  EXPECT_EQ(ksResize(pi, 6 * kC, 0, &out), FSD_NOT_AVAILABLE);
  FS_DRIVER bySize = kDummy;
  bySize.makeLimits = nullptr;
  bySize.changeGeometry = nullptr;
  ksSetFsDriver(FS_LINUX, &bySize);
  EXPECT_EQ(ksResize(pi, 6 * kC, 0, &out), FSD_NOT_AVAILABLE);  // no resize limits, no resize
  resize_info_tag ri;
  EXPECT_EQ(enGetResizeInfo(pi, &ri), FSD_NOT_AVAILABLE);
  ksSetFsDriver(FS_LINUX, &kDummy);
  pi->ulFlags &= ~PI_LOCKED;
  EXPECT_EQ(AssignSerialNumber(0, 1, FS_LINUX, pi->ulSize), FSD_NOT_AVAILABLE);
}

// Free space that ends before the next cylinder position its start rounds
// up to gives no room to move down, not a wrapped-around one.  (The free
// record is cut short in memory: the disk library makes no free record
// smaller than a cylinder.)
TEST(MoveInfo, FreeSpaceEndingBeforeTheRoundedStartGivesNoRoom) {
  if (!HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk not installed";
  ResetEngineState();
  EngineMachine m{200, "63," + N(kC - 63) + ",83\n" + N(5 * kC) + "," + N(4 * kC) + ",83\n"};
  ASSERT_EQ(m.Start({"/MUP"}), 0) << m.Log();
  partition_info_tag* second = PartAt(m.Disk(1), 5 * kC);
  partition_info_tag* gap = FreeAt(m.Disk(1), kC);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(gap, nullptr);
  move_info_tag mi;
  EXPECT_EQ(enGetMoveInfo(second, &mi), 0);
  EXPECT_EQ(mi.ulDown, 4 * kC);
  EXPECT_EQ(mi.ulSize, second->ulSize);
  gap->ulStart += 100;
  gap->ulSize = 10;
  gap->ulToNextCyl = 50;  // the next position: 2 cylinders less 50
  EXPECT_EQ(enGetMoveInfo(second, &mi), 0);
  EXPECT_EQ(mi.ulDown, 0u);
  m.Stop();
}

}  // namespace
