// The command-line splitter and the switch lookup, and the engine's small
// services (ksID, enIsLogical, enRoundSize), on records built in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/ksengine.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/kernel/ksswitch.h"
#include "platform/nt/ntheap.h"

namespace {

// ---------------------------------------------------------------------------
// Splitting.

// Splits through the two functions as a caller does: the count sizes the
// table, and the split must fill exactly that many entries.
std::vector<std::string> Split(const char* line) {
  const int n = CountCommandLineArgs(line);
  EXPECT_GE(n, 1);
  // Entries start null, so one the split leaves unfilled shows up in the loop below instead of
  // being read as a stray pointer.
  std::vector<char*> table(static_cast<size_t>(n), nullptr);
  EXPECT_EQ(CreateCommandLineArgList(line, table.data()), 0);
  std::vector<std::string> out;
  for (char* p : table) {
    EXPECT_NE(p, nullptr) << "the count says more than the split makes for [" << line << "]";
    if (!p) continue;
    out.emplace_back(p);
    // Each argument is a heap block of its own that the caller frees; the table belongs to the
    // vector. The copy is needed because ksFreeMemory takes the address of a void pointer, and a
    // char** does not convert to that.
    void* block = p;
    ksFreeMemory(&block);
  }
  return out;
}

struct SplitCase {
  const char* line;
  std::vector<std::string> args;
};

class EngineSplitTable : public testing::TestWithParam<SplitCase> {};

// The count is checked on its own first, so a wrong table size is reported apart from wrong texts.
TEST_P(EngineSplitTable, CountAndSplitAgree) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(CountCommandLineArgs(c.line), static_cast<int>(c.args.size())) << "[" << c.line << "]";
  EXPECT_EQ(Split(c.line), c.args) << "[" << c.line << "]";
}

// Traced for pre"q"post tail: the quote discards "pre", the closing quote ends "q", "post" starts
// afresh and the blank ends it, leaving three arguments. Only quotes and blanks separate; a tab
// stays inside its argument.
INSTANTIATE_TEST_SUITE_P(
    Lines, EngineSplitTable,
    testing::Values(
        SplitCase{"a \"b c\" d", {"a", "b c", "d"}},
        SplitCase{"x\"y z\"", {"y z"}},              // text before a quote is dropped
        SplitCase{"\"y\"z", {"y", "z"}},             // text after a closing quote is a new argument
        SplitCase{"", {""}},                         // an empty line is one empty argument
        SplitCase{" a", {"", "a"}},                  // a leading blank makes an empty first argument
        SplitCase{"  a   b   ", {"", "a", "b"}},     // runs of blanks are one separator, none at the end
        SplitCase{"prog \"open to the end", {"prog", "open to the end"}},
        SplitCase{"a \"\"", {"a", ""}},
        SplitCase{"\"a\"\"b\"", {"a", "b"}},
        SplitCase{"pre\"q\"post tail", {"q", "post", "tail"}},
        SplitCase{"autovtnt /bat=C:\\VT.BAT \"/dbg=C:\\my log.txt\" -NBS",
                  {"autovtnt", "/bat=C:\\VT.BAT", "/dbg=C:\\my log.txt", "-NBS"}},
        SplitCase{"tab\tis not a blank", {"tab\tis", "not", "a", "blank"}}));

// A null line counts 0, unlike an empty line, which counts 1. The split returns 4 if either
// pointer is null.
TEST(EngineSplit, NullLineAndNullTable) {
  EXPECT_EQ(CountCommandLineArgs(nullptr), 0);
  char* table[1] = {};
  EXPECT_EQ(CreateCommandLineArgList(nullptr, table), 4);
  EXPECT_EQ(CreateCommandLineArgList("a", nullptr), 4);
}

// The heap must be open before its live blocks are counted. The check between the two
// ntHeapSetFailing calls is an EXPECT, not an ASSERT: an early return there would leave the heap
// failing for the tests that follow.
TEST(EngineSplit, OutOfMemoryLeavesNothingAllocated) {
  ASSERT_EQ(LibOpenMem(), 0);
  const size_t before = ntHeapLiveBlocks();
  char* table[3] = {};
  ntHeapSetFailing(true);
  EXPECT_EQ(CreateCommandLineArgList("a b c", table), 3);
  ntHeapSetFailing(false);
  EXPECT_EQ(ntHeapLiveBlocks(), before);
}

// ---------------------------------------------------------------------------
// Looking switches up.

class EngineSwitches : public testing::Test {
 protected:
  // Runs after each test, even a failed one, so the global command line never refers to strings
  // that died with the fixture.
  void TearDown() override { ksReleaseCommandLine(); }

  // Hands the engine a split table, as the boot-time program does.
  void Use(std::vector<std::string> args) {
    // The strings must sit in their final place before their addresses are taken: a short
    // std::string keeps its text inside the object, so moving it or growing args_ afterwards would
    // leave ptrs_ dangling.
    args_ = std::move(args);
    ptrs_.clear();
    for (std::string& a : args_) ptrs_.push_back(a.data());
    ASSERT_EQ(ksSetCommandLine(KSCMD_SPLIT, nullptr, static_cast<int>(ptrs_.size()), ptrs_.data()), 0);
  }

  std::vector<std::string> args_;
  std::vector<char*> ptrs_;
};

// The return code and the text are judged separately: an absent switch gives 0 and null, while a
// switch whose wanted next word is missing gives 4 and null.
struct LookupCase {
  std::vector<std::string> args;
  const char* name;
  uint32_t options;
  int rc;
  const char* out;  // null: the switch is absent
};

// WithParamInterface adds only the parameter; testing::Test comes once, through EngineSwitches,
// which also brings Use and the release in TearDown.
class EngineLookupTable : public EngineSwitches, public testing::WithParamInterface<LookupCase> {};

TEST_P(EngineLookupTable, FindsTheLastOccurrence) {
  const LookupCase& c = GetParam();
  Use(c.args);
  // A non-null start value proves that the lookup itself writes null when the switch is absent.
  const char* out = "untouched";
  EXPECT_EQ(ksCheckForSwitch(c.name, &out, c.options), c.rc);
  if (c.out)
    EXPECT_STREQ(out, c.out);
  else
    EXPECT_EQ(out, nullptr);
}

// The last occurrence decides even when it fails: in /PAM 1 /PAM the final switch has no word
// after it, so the result is 4 and null, not the earlier "1".
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineLookupTable,
    testing::Values(
        LookupCase{{"prog", "/dbg=x.log"}, "DBG", 0, 0, "/dbg=x.log"},
        LookupCase{{"prog", "-DBG=x.log"}, "DBG", 0, 0, "-DBG=x.log"},
        LookupCase{{"prog", "/DB"}, "DBG", 0, 0, nullptr},            // shorter than the name
        LookupCase{{"prog", "DBG"}, "DBG", 0, 0, nullptr},            // no prefix
        LookupCase{{"prog", "+NBS", "\\NBS"}, "NBS", 0, 0, nullptr},  // not a switch prefix
        LookupCase{{"/NBS"}, "NBS", 0, 0, nullptr},                   // entry 0 is the program
        LookupCase{{"prog", "/NBSX"}, "NBS", 0, 0, "/NBSX"},          // compared over the name only
        LookupCase{{"prog", "/nbs", "-x", "-NbS"}, "NBS", 0, 0, "-NbS"},
        LookupCase{{"prog", "/dbg=a", "-Dbg=b"}, "DBG", 0, 0, "-Dbg=b"},
        LookupCase{{"prog", "/PAM", "100"}, "PAM", KSSW_NEXT_WORD, 0, "100"},
        LookupCase{{"prog", "/PAM", "100", "-pam", "200"}, "PAM", KSSW_NEXT_WORD, 0, "200"},
        LookupCase{{"prog", "/PAM"}, "PAM", KSSW_NEXT_WORD, 4, nullptr},
        LookupCase{{"prog", "/PAM", "1", "/PAM"}, "PAM", KSSW_NEXT_WORD, 4, nullptr},
        // The word handed out is skipped: the search goes on after it.
        LookupCase{{"prog", "/PAM", "/PAM", "5"}, "PAM", KSSW_NEXT_WORD, 0, "/PAM"},
        LookupCase{{"prog", "/PAM", "100"}, "PAM", 0, 0, "/PAM"}));

// A line marked unsplit cannot be searched and gives 1; no command line at all gives 0, the same
// as a switch that is absent.
TEST_F(EngineSwitches, UnsplitLineOnlyAndNothingAtAll) {
  ksSetCommandLine(KSCMD_UNSPLIT, nullptr, 0, nullptr);
  const char* out = "untouched";
  EXPECT_EQ(ksCheckForSwitch("NBS", &out, 0), 1);
  EXPECT_EQ(out, nullptr);

  ksSetCommandLine(0, nullptr, 0, nullptr);
  // Set again because the first lookup left null here, which would let the check below pass
  // without a write.
  out = "untouched";
  EXPECT_EQ(ksCheckForSwitch("NBS", &out, 0), 0);
  EXPECT_EQ(out, nullptr);
}

TEST_F(EngineSwitches, TheEngineSplitsALineAndReleasesItsTable) {
  ASSERT_EQ(LibOpenMem(), 0);
  const size_t before = ntHeapLiveBlocks();
  char line[] = "autovtnt /NBS \"-dbg=C:\\a b.log\" /PAM 4096";
  ASSERT_EQ(ksSetCommandLine(KSCMD_UNSPLIT, line, 0, nullptr), 0);
  EXPECT_EQ(gulCmdLineFlags, KSCMD_SPLIT);
  // Compares addresses, not texts: the engine keeps the caller's pointer, so the line has to
  // outlive its use.
  EXPECT_EQ(gpcCmdLine, line);
  // Must stop the test on failure, since gpacArgv[0] is read next.
  ASSERT_EQ(giArgc, 5);
  EXPECT_STREQ(gpacArgv[0], "autovtnt");
  const char* out = nullptr;
  EXPECT_EQ(ksCheckForSwitch("dbg", &out, 0), 0);
  EXPECT_STREQ(out, "-dbg=C:\\a b.log");
  EXPECT_EQ(ksCheckForSwitch("PAM", &out, KSSW_NEXT_WORD), 0);
  EXPECT_STREQ(out, "4096");
  EXPECT_EQ(ntHeapLiveBlocks(), before + 6);  // the table and five texts
  // TearDown releases once more after this, so a release with nothing held must do no harm.
  ksReleaseCommandLine();
  EXPECT_EQ(ntHeapLiveBlocks(), before);
  EXPECT_EQ(gpacArgv, nullptr);
  EXPECT_EQ(giArgc, 0);
  EXPECT_EQ(gulCmdLineFlags, 0u);
}

// The failed split reports 3, as CreateCommandLineArgList does, and later lookups answer 1 because
// the line still counts as unsplit.
TEST_F(EngineSwitches, ASplitThatRunsOutOfMemoryLeavesTheLineUnsplit) {
  ASSERT_EQ(LibOpenMem(), 0);
  const size_t before = ntHeapLiveBlocks();
  char line[] = "autovtnt /NBS";
  ntHeapSetFailing(true);
  EXPECT_EQ(ksSetCommandLine(KSCMD_UNSPLIT, line, 0, nullptr), 3);
  ntHeapSetFailing(false);
  EXPECT_EQ(ntHeapLiveBlocks(), before);
  const char* out = nullptr;
  EXPECT_EQ(ksCheckForSwitch("NBS", &out, 0), 1);
  EXPECT_EQ(out, nullptr);
}

// ---------------------------------------------------------------------------
// Small services.

partition_info_tag Record(char letter, const char* label, uint32_t start) {
  partition_info_tag pi{};
  pi.cDriveLetter = letter;
  pi.ulStart = start;
  // Copies at most one byte less than the field; the zeroed record supplies the terminator for a
  // label that fills it.
  std::strncpy(pi.szLabel, label, sizeof pi.szLabel - 1);
  return pi;
}

// The letter is printed in the case it has. The start sector is used only when the letter is '*'
// and the label is empty; '*' with a label still prints as a letter.
TEST(KsId, NamesByLetterAndLabelOrByStart) {
  partition_info_tag a = Record('D', "DATA", 63);
  EXPECT_STREQ(ksID(&a), "D:DATA");
  partition_info_tag b = Record('e', "", 63);
  EXPECT_STREQ(ksID(&b), "e:");
  partition_info_tag c = Record('*', "SWAPLESS", 63);
  EXPECT_STREQ(ksID(&c), "*:SWAPLESS");
  partition_info_tag d = Record('*', "", 4096000);
  EXPECT_STREQ(ksID(&d), "partition at 4096000");

  // One buffer: the next call overwrites the text of the last.
  const char* first = ksID(&a);
  ksID(&d);
  EXPECT_STREQ(first, "partition at 4096000");
}

TEST(KsId, LongAndUnterminatedLabelsStayInTheBuffer) {
  partition_info_tag pi = Record('F', "", 63);
  std::memset(pi.szLabel, 'L', sizeof pi.szLabel - 1);
  EXPECT_EQ(std::string(ksID(&pi)), "F:" + std::string(255, 'L'));
  // The field holds 256 bytes, so the text is cut to 255 characters rather than read on past the
  // label.
  std::memset(pi.szLabel, 'M', sizeof pi.szLabel);  // no terminator at all
  EXPECT_EQ(std::string(ksID(&pi)), "F:" + std::string(255, 'M'));
}

// Both conditions are needed: the PI_LOGICAL flag, and a type that is neither FS_EPBR nor
// FS_EXTENDED. A null record gives 0.
TEST(EnIsLogical, OnlyLogicalDrivesCount) {
  partition_info_tag pi{};
  pi.ulFlags = PI_LOGICAL;
  pi.ucFsType = FS_FAT;
  EXPECT_EQ(enIsLogical(&pi), 1);
  pi.ucFsType = FS_EPBR;
  EXPECT_EQ(enIsLogical(&pi), 0);
  pi.ucFsType = FS_EXTENDED;
  EXPECT_EQ(enIsLogical(&pi), 0);
  pi.ulFlags = 0;
  pi.ucFsType = FS_FAT;
  EXPECT_EQ(enIsLogical(&pi), 0);
  EXPECT_EQ(enIsLogical(nullptr), 0);
}

// Valid sizes are 16002 + n * 16065, since the first cylinder boundary lies 16002 sectors after
// the start. Size 32167 thus goes up to 48132 or down to 32067.
TEST(EnRoundSize, RoundsOnThePartitionsCylinderGrid) {
  constexpr uint32_t kC = 255 * 63;
  partition_info_tag pi{};
  pi.ulToNextCyl = kC - 63;  // a partition starting at sector 63
  pi.ulCylSects = kC;
  const uint32_t base = kC - 63;
  EXPECT_EQ(enRoundSize(&pi, base + kC + 100, KS_ROUND_UP), base + 2 * kC);
  EXPECT_EQ(enRoundSize(&pi, base + kC + 100, KS_ROUND_DOWN), base + kC);
  EXPECT_EQ(enRoundSize(&pi, base + kC + 100, KS_ROUND_NEAREST), base + kC);
  // Half a cylinder is 8032 in integer division, so 8033 sectors past a boundary is just over half
  // of 16065 and nearest goes up.
  EXPECT_EQ(enRoundSize(&pi, base + kC + kC / 2 + 1, KS_ROUND_NEAREST), base + 2 * kC);
  // A size already on a boundary stays put; rounding up must not add a cylinder.
  EXPECT_EQ(enRoundSize(&pi, base + 3 * kC, KS_ROUND_UP), base + 3 * kC);
}

}  // namespace
