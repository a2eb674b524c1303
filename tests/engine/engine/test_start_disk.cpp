// Starting and stopping the engine on machine directories: one made by
// `ntmachine new`, and hand-made ones with sfdisk layouts, good and bad.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include "tests/support/retext.h"
#include <string>
#include <vector>

#include "engine/core/kernel/kserror.h"
#include "engine/core/files/ksfile.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/kspref.h"
#include "engine/core/kernel/ksswitch.h"
#include "platform/nt/ntheap.h"
#include "tests/engine/engine/engine_machine.h"

namespace {

using namespace vt::test;

// Every test here shares process-wide engine state (gPrefs, gulLibFlags, gpacArgv and more), so
// the fixture resets it on both sides of a test. One start must not see what another left behind.
class StartDisk : public testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp at once, so on a skip the reset below does not run. The test
  // body is skipped too, but gtest still calls TearDown.
  void SetUp() override {
    if (!HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk not installed";
    ResetEngineState();
  }
  // A failed ASSERT leaves a test body early, so everything a test may have switched on is undone
  // here. The hook and the failing heap are cleared first, so that the reset does not run with
  // allocations still set to fail.
  void TearDown() override {
    enBeforePreferencesForTesting = nullptr;
    ntHeapSetFailing(false);
    ResetEngineState();
    unsetenv("VT_MACHINE");
  }
};

// Plain substring search. Most patterns passed in begin with a newline, which ties the match to
// the start of a log line.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---------------------------------------------------------------------------
// A machine as `ntmachine new` makes it.

TEST_F(StartDisk, StartsAndStopsOnANewMachine) {
  EngineOverMachine m;
  m.MakeWithNtmachine({"--disk", "2G", "--disk", "64M"});
  // An ASSERT inside a helper only returns from that helper, so a failed setup has to be caught
  // here before the engine is started on it.
  ASSERT_FALSE(HasFatalFailure());

  // Starts at 99 so that the later check for 0 proves the start wrote to it.
  uint32_t status = 99;
  ASSERT_EQ(m.Start({}, &status), 0) << m.Log();
  EXPECT_EQ(status, 0u);
  ASSERT_NE(gPrefs, nullptr);
  EXPECT_EQ(gPrefs->valid & 0xFF, 1u);
  EXPECT_EQ(gPrefs->badSectMask, 0xFFFFFFFFu);
  EXPECT_EQ(gWindowsRunning, 1);
  EXPECT_EQ(gDesqViewRunning, 0);
  EXPECT_EQ(gDosShellRunning, 0);
  EXPECT_TRUE(gulLibFlags & KSLIB_OPEN);

  disk_info_tag* d = nullptr;
  ASSERT_EQ(enGetDiskInfo(&d), 0);
  ASSERT_EQ(d, &diDisks[0]);
  partition_info_tag* c = PartAt(d, 63);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->cDriveLetter, 'C');
  EXPECT_TRUE(c->ulFlags & PI_WINDOWS);

  const std::string log = m.Log();
  EXPECT_TRUE(Has(log, "\nenStartEngine (command line: ) ...")) << log;
  EXPECT_TRUE(Has(log, "\nenInitializeEngine ...")) << log;
  EXPECT_TRUE(Has(log, "\n==================================================================\n"
                       "Volume        Partition       Serial   BootManager Used    Free\n"
                       "Letter:Label  Type            Number   Name   Flag Sectors Sectors\n"
                       "------------- --------------- -------- -------- -- ------- -------\n"))
      << log;
  // C: is reported by the OS; the empty second disk is free space without a letter.
  EXPECT_TRUE(vt::test::ReFound(log, "C:[^\\n?]*FAT")) << log;
  EXPECT_TRUE(Has(log, "\n*:            Free Space")) << log;
  EXPECT_TRUE(Has(log, "\nenInitializeEngine complete (ksRet == 0)")) << log;
  EXPECT_TRUE(Has(log, "\nenStartEngine complete (ksRet == 0)")) << log;

  EXPECT_EQ(enStopEngine(), 0);
  m.Forget();
  EXPECT_EQ(gPrefs, nullptr);
  EXPECT_EQ(gpacArgv, nullptr);
  EXPECT_FALSE(gulLibFlags & KSLIB_OPEN);
  EXPECT_EQ(G_pErrorList, nullptr);
  EXPECT_TRUE(Has(m.Log(), "\nenStopEngine complete (ksRet == 0)"));
}

// A program that names no file-system code of its own still gets the FAT
// classes from the engine start: the label writer and the engine's own file
// layer work on C:, judged by fatlabel and mtype.
TEST_F(StartDisk, TheStartMakesTheFatCodeAvailable) {
  if (!HaveTool("fatlabel") || !HaveTool("mtype")) GTEST_SKIP() << "dosfstools/mtools not installed";
  EngineOverMachine m;
  m.MakeWithNtmachine({"--disk", "64M"});
  ASSERT_FALSE(HasFatalFailure());
  uint32_t status = 99;
  ASSERT_EQ(m.Start({}, &status), 0) << m.Log();
  disk_info_tag* d = nullptr;
  ASSERT_EQ(enGetDiskInfo(&d), 0);
  partition_info_tag* c = PartAt(d, 63);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(ksSetVolumeLabel(c, "SYSTEM"), 0);

  // The path carries no drive letter; the volume comes from the partition argument c.
  FILE_BASE* f = ksFileOpen("\\ENGINE.TXT", KSFILE_CREATE_ALWAYS | KSFILE_ENGINE_LAYER, c, nullptr);
  ASSERT_NE(f, nullptr);
  uint32_t written = 0;
  // The text is 21 characters long, and the terminating null is not written. That is why mtype
  // must give back exactly the text, with nothing after it.
  EXPECT_EQ(ksFileWrite(f, "written by the engine", 21, &written), 0);
  EXPECT_EQ(written, 21u);
  EXPECT_EQ(ksFileClose(f), 0);
  // Closing does not free the object; it still belongs to the caller.
  delete f;
  EXPECT_EQ(enStopEngine(), 0);
  m.Forget();

  // The tools look at the image only after the engine has stopped. The volume begins at sector 63,
  // so dd skips 63 blocks of 512 bytes to give fatlabel a file that starts with the volume. mtype
  // reads the whole image instead and takes the same place as a byte offset: 63 * 512 = 32256.
  const std::string img = m.Img(0);
  std::string part = m.Dir() / "c.fat";
  RunResult r = vt::test::Run({"dd", "if=" + img, "of=" + part, "bs=512", "skip=63", "status=none"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = vt::test::Run({"fatlabel", part});
  EXPECT_EQ(r.out, "SYSTEM\n") << r.err;
  r = vt::test::Run({"mtype", "-i", img + "@@32256", "::/ENGINE.TXT"});
  EXPECT_EQ(r.out, "written by the engine");
}

// ---------------------------------------------------------------------------
// Switches read at the start.

struct BadSectCase {
  // Switches handed to the start, followed by the values the two bad-sector globals must hold
  // afterwards.
  std::vector<std::string> switches;
  int never;
  int always;
};

class StartBadSects : public StartDisk, public testing::WithParamInterface<BadSectCase> {};

TEST_P(StartBadSects, CbsWinsWhateverTheOrder) {
  const BadSectCase& c = GetParam();
  EngineMachine m;
  // 7 is neither 0 nor 1, so a start that left one of the globals alone would fail the checks
  // below, even in the case with no switches.
  gNeverTestBadSects = 7;  // whatever an earlier start left
  gAlwaysTestBadSects = 7;
  ASSERT_EQ(m.Start(c.switches), 0) << m.Log();
  EXPECT_EQ(gNeverTestBadSects, c.never);
  EXPECT_EQ(gAlwaysTestBadSects, c.always);
  ASSERT_NE(gPrefs, nullptr);
  // With these arguments only the never flag turns the answer to 0. No switch at all and CBS both
  // give 1.
  EXPECT_EQ(gPrefs->GetCheckForBadSects(1, 0), c.never ? 0 : 1);
  EXPECT_EQ(m.Stop(), 0);
}

// Besides the plain cases, the rows cover both prefixes, both letter cases and a switch with a
// trailing letter: -nbsx still counts as NBS. The last two give both switches in either order, and
// CBS wins each time.
INSTANTIATE_TEST_SUITE_P(Switches, StartBadSects,
                         testing::Values(BadSectCase{{}, 0, 0}, BadSectCase{{"/NBS"}, 1, 0},
                                         BadSectCase{{"-nbsx"}, 1, 0}, BadSectCase{{"-cbs"}, 0, 1},
                                         BadSectCase{{"/NBS", "/CBS"}, 0, 1},
                                         BadSectCase{{"/CBS", "-nbs"}, 0, 1}));

TEST_F(StartDisk, UvmSetsItsMemoryBit) {
  EngineMachine m;
  // Cleared first, so that the check after the plain start shows that the start does not set the
  // bit by itself.
  gulMemFlags &= ~KSMEM_UVM;
  ASSERT_EQ(m.Start(), 0) << m.Log();
  EXPECT_FALSE(gulMemFlags & KSMEM_UVM);
  ASSERT_EQ(m.Start({"-uvm"}), 0) << m.Log();
  EXPECT_TRUE(gulMemFlags & KSMEM_UVM);
  gulMemFlags &= ~KSMEM_UVM;
}

TEST_F(StartDisk, DbgOpensTheDebugLogWithEitherPrefixAndDbIsNoDbg) {
  for (const char* sw : {"/dbg=X:\\dbg.log", "-DBG=X:\\dbg.log"}) {
    EngineMachine m;
    // X: is the machine's folder, so X:\dbg.log is this file.
    WriteFile(m.Folder() + "/dbg.log", "");  // the log is appended to, not created
    ASSERT_EQ(m.Start({sw}), 0) << m.Log();
    EXPECT_TRUE(gulLibFlags & KSLIB_DEBUG);
    EXPECT_STREQ(ksDebugFileName(), "X:\\dbg.log");
    EXPECT_EQ(m.Stop(), 0);
    EXPECT_FALSE(gulLibFlags & KSLIB_DEBUG);
    EXPECT_EQ(ksDebugFileName(), nullptr);
    const std::string log = ReadFile(m.Folder() + "/dbg.log");
    EXPECT_TRUE(Has(log, "***** BEGIN DEBUG - NT BOOT (X:\\dbg.log) *****")) << sw << "\n" << log;
    // The command line is logged as empty although a switch was given, because the switches arrive
    // already split. The test that starts from one unsplit line finds that line here instead.
    EXPECT_TRUE(Has(log, "\nenStartEngine (command line: ) ...")) << sw;
    // The stop's last line goes into the log before it is closed.
    EXPECT_TRUE(Has(log, "\nenStopEngine complete (ksRet == 0)")) << sw;
  }

  EngineMachine m;
  WriteFile(m.Folder() + "/dbg.log", "");
  // Extra letters after a switch name are accepted, as -nbsx shows, but a shortened name is not:
  // DB does not stand for DBG, and the file stays empty.
  ASSERT_EQ(m.Start({"/DB=X:\\dbg.log"}), 0) << m.Log();
  EXPECT_FALSE(gulLibFlags & KSLIB_DEBUG);
  EXPECT_EQ(ksDebugFileName(), nullptr);
  EXPECT_EQ(ReadFile(m.Folder() + "/dbg.log"), "");
}

TEST_F(StartDisk, AnUnsplitCommandLineIsSplitOwnedAndReleased) {
  EngineMachine m;
  // Splits into three entries, counting the program name. The quotes are dropped and the space
  // inside them is kept, so the third entry is the whole switch with its file name.
  const std::string line = "autovtnt /NBS \"/dbg=X:\\my log.txt\"";
  WriteFile(m.Folder() + "/my log.txt", "");
  ASSERT_EQ(m.StartLine(line), 0) << m.Log();
  EXPECT_EQ(gulCmdLineFlags, KSCMD_SPLIT);
  ASSERT_EQ(giArgc, 3);
  EXPECT_STREQ(gpacArgv[2], "/dbg=X:\\my log.txt");
  EXPECT_EQ(gNeverTestBadSects, 1);
  // Counted while the engine still runs, to be compared with the count after the stop. The
  // comparison below asks for at least five blocks fewer, not exactly five.
  const size_t live = ntHeapLiveBlocks();
  EXPECT_EQ(enStopEngine(), 0);
  EXPECT_EQ(gpacArgv, nullptr);
  EXPECT_EQ(giArgc, 0);
  // The table, its three texts and the preferences object are given back
  // (the error manager too).
  EXPECT_LE(ntHeapLiveBlocks() + 5, live);
  const std::string log = ReadFile(m.Folder() + "/my log.txt");
  EXPECT_TRUE(Has(log, "\nenStartEngine (command line: " + line + ") ...")) << log;
}

TEST_F(StartDisk, NoSwitchesAtAll) {
  EngineMachine m;
  m.WriteIni();
  // enStartEngine is called directly here, so the test itself points VT_MACHINE at the machine
  // directory. TearDown removes the variable again.
  setenv("VT_MACHINE", m.Dir().path().c_str(), 1);
  uint32_t status = 5;
  ASSERT_EQ(enStartEngine(0, nullptr, 0, nullptr, &status), 0);
  EXPECT_EQ(status, 0u);
  // Begins as a non-null pointer to show that a switch that is not found sets the output to null.
  const char* out = "untouched";
  EXPECT_EQ(ksCheckForSwitch("NBS", &out, 0), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(enStopEngine(), 0);
}

// ---------------------------------------------------------------------------
// Start failures.

struct FailCase {
  // This text does more than label the trace: the test body compares it to choose the setup.
  // Change it in both places, or the case runs on an unaltered machine.
  const char* what;
  int code;
};

TEST_F(StartDisk, HandMadeMachinesFailCleanlyWithTheLibrarysCode) {
  const std::vector<FailCase> cases = {{"no Windows directory", 986},
                                       {"no drive letters", 255},
                                       {"two extended entries", 100}};
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.what);
    EngineMachine m;
    const std::string what = c.what;
    if (what == "no Windows directory") m.windowsDirectory = false;
    if (what == "no drive letters") {
      // Both disks get nothing but a type 83 partition, which leaves no volume to take a drive
      // letter.
      Sfdisk(m.Img(0), "label: dos\nunit: sectors\n63," + N(5 * kC - kS) + ",83,*\n");
      Sfdisk(m.Img(1), "label: dos\nunit: sectors\n63," + N(5 * kC - kS) + ",83\n");
    }
    if (what == "two extended entries") {
      Sfdisk(m.Img(1), "label: dos\nunit: sectors\n" + N(kC) + "," + N(10 * kC) + ",5\n" + N(11 * kC) + "," +
                           N(10 * kC) + ",83\n");
      // The second entry becomes a second extended partition.
      std::vector<uint8_t> mbr = ReadSectors(m.Img(1), 0, 1);
      // The partition table starts at byte 446 with 16 bytes per entry, and the type is byte 4 of
      // an entry, so 446 + 16 + 4 = 466 is the type of the second entry. The check makes sure the
      // right byte is patched.
      ASSERT_EQ(mbr[446 + 16 + 4], 0x83);
      mbr[446 + 16 + 4] = 0x05;
      WriteSectors(m.Img(1), 0, mbr);
    }
    uint32_t status = 99;
    EXPECT_EQ(m.Start({}, &status), c.code) << m.Log();
    // The error comes back only as the return value; the status is set to 0 even when the start
    // fails.
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(gPrefs, nullptr);
    const std::string log = m.Log();
    EXPECT_TRUE(Has(log, "\nenStartEngine complete (ksRet == " + N(c.code) + ")")) << log;
    // These failures come before enInitializeEngine is entered. Stopping after such a failed start
    // must still return 0.
    EXPECT_FALSE(Has(log, "\nenInitializeEngine ...")) << log;
    EXPECT_EQ(m.Stop(), 0);
  }
}

TEST_F(StartDisk, PreferencesThatCannotBeMadeFailTheStartWith3) {
  EngineMachine m;
  // The heap begins to fail only when the hook is called. The log checks below show that
  // enInitializeEngine had already completed by then, so the failure hits the making of the
  // preferences alone.
  enBeforePreferencesForTesting = [] { ntHeapSetFailing(true); };
  uint32_t status = 99;
  const int ret = m.Start({}, &status);
  // Allocation is restored right after the call, since the stop and the second start below need a
  // working heap.
  ntHeapSetFailing(false);
  enBeforePreferencesForTesting = nullptr;
  EXPECT_EQ(ret, KSERR_NO_MEMORY);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(gPrefs, nullptr);
  EXPECT_TRUE(Has(m.Log(), "\nenInitializeEngine complete (ksRet == 0)"));
  EXPECT_TRUE(Has(m.Log(), "\nenStartEngine complete (ksRet == 3)"));
  EXPECT_EQ(m.Stop(), 0);

  // The next start on the same machine is whole again.
  ASSERT_EQ(m.Start(), 0) << m.Log();
  EXPECT_NE(gPrefs, nullptr);
}

// ---------------------------------------------------------------------------
// Restart.

int g_exit = -1;
// The replacement functions in the restart test are lambdas without captures, so they pass their
// results out through these globals.
std::string g_shown;

TEST_F(StartDisk, RebootWithNrbDoesNothing) {
  EngineMachine m;
  ASSERT_EQ(m.Start({"/nrb"}), 0) << m.Log();
  // The call is still logged and returns 0, but neither the reboot flag nor the restart file
  // appears.
  EXPECT_EQ(enReboot("Rebooting...\n"), 0);
  EXPECT_FALSE(gulLibFlags & KSLIB_IN_REBOOT);
  EXPECT_FALSE(std::filesystem::exists(m.Dir() / "restart"));
  EXPECT_TRUE(Has(m.Log(), "\nenReboot ..."));
}

TEST_F(StartDisk, RebootRecordsTheRestartAndEnds) {
  EngineMachine m;
  ASSERT_EQ(m.Start(), 0) << m.Log();
  g_exit = -1;
  g_shown.clear();
  // The replacement records the code and returns, so enReboot comes back to the test and its own
  // return value can be checked.
  ksExitProcess = [](int s) { g_exit = s; };
  ksShowStr = [](const char* t) { g_shown += t; };
  EXPECT_EQ(enReboot("Rebooting...\n"), KSERR_REBOOT_NOW);
  EXPECT_EQ(g_exit, KS_EXIT_RESTARTED);
  EXPECT_EQ(g_shown, "Rebooting...\n");
  EXPECT_TRUE(gulLibFlags & KSLIB_IN_REBOOT);
  EXPECT_TRUE(std::filesystem::exists(m.Dir() / "restart"));
}

// ---------------------------------------------------------------------------
// The start-up report.

TEST_F(StartDisk, ReportMarksLettersTheOsDoesNotReport) {
  EngineMachine m(200, "63," + N(10 * kC - kS) + ",6\n" + N(10 * kC) + "," + N(10 * kC) + ",83\n");
  ASSERT_EQ(m.Start(), 0) << m.Log();
  partition_info_tag* c = PartAt(m.Disk(0), 63);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->cDriveLetter, 'C');
  ASSERT_TRUE(c->ulFlags & PI_OS_LETTER);
  partition_info_tag* linux = PartAt(m.Disk(1), 10 * kC);
  ASSERT_NE(linux, nullptr);
  EXPECT_EQ(linux->cDriveLetter, '*');
  // "%c%c%-12s%-16s%08X %-8s %02X%8lu%8lu": a row with no letter, no label,
  // serial 0, no Boot Manager name.
  const std::string linuxRow("\\n\\*:            Linux.{11}00000000          00[ 0-9]{16}\\n");
  EXPECT_TRUE(vt::test::ReFound(m.Log(), linuxRow)) << m.Log();

  // Clearing the bit in the engine's own partition record and initializing again prints a second
  // report from the changed record. The colon after the letter then becomes a question mark.
  c->ulFlags &= ~PI_OS_LETTER;
  ASSERT_EQ(enInitializeEngine(), 0);
  EXPECT_TRUE(Has(m.Log(), "\nC?            ")) << m.Log();
}

}  // namespace
