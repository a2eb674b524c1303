// The boot-time console bridge: golden transcripts of progress reports and of
// operation descriptions as they appear on the boot screen, the names it
// shows, the error line, and its answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "boottime/bsttty.h"
#include "boottime/btmsg.h"
#include "engine/core/kernel/kspref.h"
#include "engine/core/kernel/progress.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Two line breaks close whatever line the screen was on, then come 78 dashes and a line end.
// Operation() is expected to print this before each header.
const std::string kRule = "\n\n" + std::string(78, '-') + "\n";
// A progress line ends without a line break, so the completion message brings its own two before
// the text.
const std::string kDone = "\n\n      The operation completed successfully.\n";

// The progress state belongs to the class, not to a bridge object: it is reset through a static
// call, and a new bridge in the next test would not clear it.
class BttyBridge : public testing::Test {
 protected:
  // Whether a report starts a new line or redraws the current one depends on the reports before
  // it, so each test has to begin idle.
  void SetUp() override { BTTY_UIBRIDGE::ResetProgressForTesting(); }
  void TearDown() override { BTTY_UIBRIDGE::ResetProgressForTesting(); }

  // Declared before the bridge because members are built in this order and the bridge is given
  // this object's address.
  PREFERENCES prefs;
  BTTY_UIBRIDGE bridge{&prefs};
};

// One report: the overall percent and up to four (percent, text id) sub-bars.
struct Report {
  uint8_t overall;
  std::vector<std::pair<uint8_t, uint32_t>> subBars;
  // With this default a report draws its line. A value of 1, which lacks bit 1, suppresses the
  // line but not the completion message.
  uint32_t cancel = UIBRIDGE_CANCEL_ALLOWED;
};

// Feeds the reports to the bridge in order under one capture, so the result shows the control
// characters between lines as well as the lines themselves. Each call must return 0.
std::string Transcript(BTTY_UIBRIDGE& bridge, const std::vector<Report>& reports) {
  CaptureStdout();
  for (const Report& r : reports) {
    // Zeroing first leaves the unused sub-bars at percent 0 and text id 0, which the bridge takes
    // as nothing to show.
    progress_info_tag info{};
    info.bPercent = r.overall;
    // Entries after the fourth are dropped, as a report has four sub-bars.
    for (size_t i = 0; i < r.subBars.size() && i < 4; ++i) {
      info.bSubPercent[i] = r.subBars[i].first;
      info.ulSubText[i] = r.subBars[i].second;
    }
    EXPECT_EQ(bridge.Progress(&info, r.cancel), 0);
  }
  return GetCapturedStdout();
}

// The expected string is the whole output, compared exactly: "\n" opens a new line, "\r" redraws
// the current one.
struct ProgressCase {
  const char* name;
  std::vector<Report> reports;
  std::string expected;
};

TEST_F(BttyBridge, ProgressTranscripts) {
  // A line starts with "\r" while its text stays the same and with "\n" when the text changes. In
  // the first case, text 632 goes from 10% to 50% in place, text 665 opens a new line, and the
  // report at 80% without a sub-bar opens the overall line. The first 100% adds the completion
  // message and returns the bridge to idle, so the second 100% prints nothing. In the last case, a
  // report of 100% directly after a sub-bar redraws that sub-bar's text at 100% instead of
  // switching to the overall line.
  const ProgressCase cases[] = {
      {"sub-bar text kept, changed, ended; then the overall line",
       {{5, {{10, 632}}},
        {20, {{50, 632}}},
        {40, {{0, 665}}},
        {60, {{100, 665}}},
        {80, {}},
        {90, {}},
        {100, {}},
        {100, {}}},
       "\nChecking for bad sectors: 10% Entire Process: 5%"
       "\rChecking for bad sectors: 50% Entire Process: 20%"
       "\nVerifying destination: 0% Entire Process: 40%"
       "\rVerifying destination: 100% Entire Process: 60%"
       "\nEntire Process: 80%"
       "\rEntire Process: 90%"
       "\rEntire Process: 100%" +
           kDone},
      {"the first unfinished sub-bar with a text is the one shown",
       {{30, {{100, 641}, {0, 0}, {25, 664}}}, {35, {{100, 641}, {0, 0}, {75, 664}}}},
       "\nReading data: 25% Entire Process: 30%"
       "\rReading data: 75% Entire Process: 35%"},
      {"a sub-bar appearing under the overall line takes over",
       {{10, {}}, {20, {{40, 666}}}, {30, {{90, 666}}}},
       "\nEntire Process: 10%"
       "\nWriting data: 40% Entire Process: 20%"
       "\rWriting data: 90% Entire Process: 30%"},
      {"nothing to show: no percent and no text",
       {{0, {}}, {0, {{0, 0}, {0, 0}}}},
       ""},
      {"a finished operation reported while idle shows nothing", {{100, {}}}, ""},
      {"without bit 1 of the flags only the completion is shown",
       {{50, {{10, 632}}, 1}, {100, {}, 1}},
       kDone},
      {"straight to 100: the completion message",
       {{0, {{0, 651}}}, {100, {}}},
       "\nCreating partition: 0% Entire Process: 0%"
       "\rCreating partition: 100% Entire Process: 100%" +
           kDone},
  };
  for (const ProgressCase& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp() runs once for the whole table. The third case stops at 30% without completing, so
    // without this reset the cases that expect an idle bridge would start with an operation still
    // under way.
    BTTY_UIBRIDGE::ResetProgressForTesting();
    EXPECT_EQ(Transcript(bridge, c.reports), c.expected);
  }
}

TEST_F(BttyBridge, ProgressCanBeSwitchedOffAndOnAgain) {
  // Switched off, the bridge drops the completion message too: the report of 100% below prints
  // nothing.
  bridge.bProgressEnabled = 0;
  EXPECT_EQ(Transcript(bridge, {{50, {{10, 632}}}, {100, {}}}), "");
  // InitProgress() switches progress on again and accepts a null argument. The next transcript
  // proves it, and its leading "\n" shows that the line starts afresh.
  EXPECT_EQ(bridge.InitProgress(nullptr), 0);
  EXPECT_EQ(Transcript(bridge, {{50, {{10, 632}}}}), "\nChecking for bad sectors: 10% Entire Process: 50%");
  // A null report is accepted and answered with 0.
  EXPECT_EQ(bridge.Progress(nullptr, 3), 0);
}

TEST_F(BttyBridge, ProgressOfTheEngineObjectsThroughTheBridge) {
  // The engine's PROGRESS objects report through this global pointer, so it is swapped for the
  // fixture's bridge and put back afterwards.
  UIBRIDGE* saved = ui;
  ui = &bridge;
  CaptureStdout();
  {
    // Both objects live in an inner block, so their destructors have run before the captured
    // output is taken.
    PROGRESS outer;
    PROGRESS inner;
    inner.SetText(632);
    inner.Update(50, 100);
    inner.Update(100, 100);
  }
  const std::string out = GetCapturedStdout();
  // Restored before the check, so the global does not keep pointing at a bridge that dies with the
  // fixture.
  ui = saved;
  // A search, not an exact comparison: the test fixes this one line and leaves open what else the
  // two objects print.
  EXPECT_NE(out.find("\nChecking for bad sectors: 50% Entire Process: 50%"), std::string::npos) << out;
}

// An operation report with a before side and an after side.
current_op_tag Op(uint16_t type, uint16_t num = 2, uint16_t count = 5) {
  current_op_tag op{};
  op.usOpNum = num;
  op.usOpCount = count;
  op.usOpType = type;
  op.before.cDriveLetter = 'D';
  std::strcpy(op.before.label.szLabel, "DATA");
  // Cases that replace the label leave this size at 4 and still expect the full text, such as the
  // six letters of NEWVOL. The description therefore goes by the terminator and not by this size.
  op.before.label.ulSize = 4;
  op.before.bFsType = 1;           // FAT
  op.before.ulPartClass = 1;       // primary
  // 204800 sectors of 512 bytes are 104857600 bytes, which is 100.0 MB.
  op.before.ulNumSects = 204800;   // 100.0 MB
  op.before.ulBytesPerSect = 512;
  op.before.usDiskPlusOne = 1;
  // Copied last, so that the after side receives every value set above.
  op.after = op.before;
  return op;
}

struct OperationCase {
  const char* name;
  current_op_tag op;
  std::string header;
  std::string description;
};

TEST_F(BttyBridge, OperationTranscripts) {
  // The part shared by most descriptions, made from the before side. Cases that change the after
  // side still expect it unaltered.
  const std::string common = "D:DATA \n    (FAT, Primary volume, 100.0 MB on Drive:1)";
  std::vector<OperationCase> cases;
  {
    current_op_tag op = Op(2);
    // The target drive comes from the after side, while the source in the shared part stays on
    // Drive:1.
    op.after.usDiskPlusOne = 2;
    cases.push_back({"copy", op, "Current operation (2 of 5)", "Copying partition: " + common + " \n    To free space on Drive:2"});
  }
  {
    // Create describes the new partition from the before side: the after side still says drive 1,
    // yet Drive:2 is expected. With an empty label, just the space before the line break follows
    // the colon.
    current_op_tag op = Op(3, 1, 1);
    op.before.cDriveLetter = 'E';
    op.before.label.szLabel[0] = '\0';
    op.before.bFsType = 16;  // not formatted
    op.before.ulPartClass = 4;
    op.before.ulNumSects = 1024000;  // 500.0 MB
    op.before.usDiskPlusOne = 2;
    cases.push_back({"create", op, "Current operation (1 of 1)",
                     "Creating partition: E: \n    (Not formated, Logical volume, 500.0 MB) on Drive:2"});
  }
  cases.push_back({"delete", Op(4), "Current operation (2 of 5)", "Deleting partition: " + common});
  {
    current_op_tag op = Op(5);
    // The new label and type are read from the after side. The shared part keeps showing DATA and
    // FAT.
    std::strcpy(op.after.label.szLabel, "NEWVOL");
    op.after.bFsType = 13;
    cases.push_back({"format", op, "Current operation (2 of 5)",
                     "Formatting partition: " + common + " \n    New label and type: NEWVOL (FAT32)"});
  }
  {
    current_op_tag op = Op(6);
    std::strcpy(op.after.label.szLabel, "100% %s");  // a label is a value, never a format
    cases.push_back({"label", op, "Current operation (2 of 5)", "Setting label on partition: " + common + " to 100% %s"});
  }
  {
    current_op_tag op = Op(9);
    // 411648 sectors at 2048 sectors per MB give exactly 201.0.
    op.after.ulNumSects = 409600 + 2048;  // 201.0 MB
    cases.push_back({"resize", op, "Current operation (2 of 5)", "Resizing partition: " + common + " \n    New size: 201.0 MB"});
  }
  {
    current_op_tag op = Op(10);
    // For moves this field holds a distance, so the sector size has to come from the before side:
    // 16065 * 512 = 8225280 bytes, or 7.84 MB, shown as 7.8.
    op.after.ulBytesPerSect = 16065;  // the distance in sectors: 7.8 MB
    cases.push_back({"move up", op, "Current operation (2 of 5)", "Moving partition: " + common + " \n    Up by: 7.8 MB"});
  }
  {
    current_op_tag op = Op(11);
    op.after.ulBytesPerSect = 2048;  // 1.0 MB
    cases.push_back({"move down", op, "Current operation (2 of 5)", "Moving partition: " + common + " \n    Down by: 1.0 MB"});
  }
  {
    current_op_tag op = Op(12);
    // The distance is 2048 * 512 bytes, or 1.0 MB. The new size must also use the before side's
    // 512 bytes: 102400 sectors are then 50.0 MB, whereas multiplying by this field would give
    // 200.0 MB.
    op.after.ulBytesPerSect = 2048;
    op.after.ulNumSects = 102400;  // 50.0 MB
    cases.push_back({"resize and move up", op, "Current operation (2 of 5)",
                     "Moving partition: " + common + " \n    Up by: 1.0 MB, and resizing to: 50.0 MB"});
  }
  {
    current_op_tag op = Op(13);
    // 4096 sectors are 2.0 MB of distance, and the 307200 sectors below are 150.0 MB.
    op.after.ulBytesPerSect = 4096;
    op.after.ulNumSects = 307200;
    cases.push_back({"resize and move down", op, "Current operation (2 of 5)",
                     "Moving partition: " + common + " \n    Down by: 2.0 MB, and resizing to: 150.0 MB"});
  }
  cases.push_back({"retest", Op(14), "Current operation (2 of 5)", "Restesting for bad sectors on partition: " + common});
  cases.push_back({"hide", Op(15), "Current operation (2 of 5)", "Hiding partition: " + common});
  cases.push_back({"unhide", Op(16), "Current operation (2 of 5)", "Unhiding partition: " + common});
  {
    current_op_tag op = Op(17);
    op.after.cDriveLetter = 'G';
    cases.push_back({"change drive letter", op, "Current operation (2 of 5)",
                     "Changing drive letter on partition: " + common + " \n    To:G"});
  }
  cases.push_back({"resize root", Op(18), "Current operation (2 of 5)", "Resizing root directory on partition: " + common});
  cases.push_back({"set active", Op(19), "Current operation (2 of 5)", "Setting partition active: " + common});
  {
    current_op_tag op = Op(20);
    op.after.bFsType = 7;
    cases.push_back({"convert", op, "Current operation (2 of 5)", "Converting partition: " + common + " \n    To type: HPFS"});
  }
  {
    current_op_tag op = Op(21);
    // This description consists of the two letters alone, without the shared part: D from the
    // before side and F from the after side.
    op.after.cDriveLetter = 'F';
    cases.push_back({"drive-letter references", op, "Current operation (2 of 5)",
                     "Changing drive letter references from D: to F:"});
  }
  // With type, number and count all zero, the header becomes the closing message, but a
  // description line is still printed.
  cases.push_back({"all done", Op(0, 0, 0), "All operations completed.", "Unknown operation"});
  // Types 7 and 8 keep the normal header with its count and get the same description as a type
  // beyond the table.
  cases.push_back({"adjust is described by its move or resize", Op(7), "Current operation (2 of 5)", "Unknown operation"});
  cases.push_back({"adjust with FAT", Op(8), "Current operation (2 of 5)", "Unknown operation"});
  cases.push_back({"beyond the table", Op(99), "Current operation (2 of 5)", "Unknown operation"});
  {
    current_op_tag op = Op(4);
    op.before.cDriveLetter = '\0';  // no letter: nothing that could cut the line short
    op.before.bFsType = 4;
    op.before.ulPartClass = 2;
    // The product with 512 does not fit in 32 bits. It comes to 2097151.9995 MB, which rounds up
    // and carries into the whole megabytes: 2097152.0.
    op.before.ulNumSects = 0xFFFFFFFFu;  // 2 TB less one sector
    op.before.usDiskPlusOne = 3;
    cases.push_back({"large partition without a letter", op, "Current operation (2 of 5)",
                     "Deleting partition: :DATA \n    (NTFS, Extended volume, 2097152.0 MB on Drive:3)"});
  }
  {
    current_op_tag op = Op(4);
    // The description must stop by itself at 255 characters when the label has no end.
    std::memset(op.before.label.szLabel, 'L', sizeof op.before.label.szLabel);  // no terminator
    // A file system code without a name gives "Unknown", while a partition class without one, such
    // as 7, gives "None".
    op.before.bFsType = 200;
    op.before.ulPartClass = 7;
    cases.push_back({"unterminated label, unknown names", op, "Current operation (2 of 5)",
                     "Deleting partition: D:" + std::string(255, 'L') + " \n    (Unknown, None, 100.0 MB on Drive:1)"});
  }
  for (OperationCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStdout();
    EXPECT_EQ(bridge.Operation(&c.op), 0);
    // An exact match, so it also fixes that the description ends without a line break.
    EXPECT_EQ(GetCapturedStdout(), kRule + c.header + "\n" + c.description);
  }
  EXPECT_EQ(bridge.Operation(nullptr), 0);
}

TEST_F(BttyBridge, FileSystemNames) {
  const char* names[] = {"Unknown", "FAT",  "Xenix", "Free space", "NTFS",   "Extended", "EPBR",  "HPFS",        "BADMBR",
                         "Ext2",    "Boot manager", "Linux", "LSWAP", "FAT32", "DAZize",   "NetWare", "Not formated"};
  // The array index is the code. The unary plus makes a failure print the code as a number instead
  // of a character.
  for (uint8_t code = 0; code < std::size(names); ++code) EXPECT_STREQ(bridge.GetFSTypeString(code), names[code]) << +code;
  // A code without a name never shows the name given last.
  EXPECT_STREQ(bridge.GetFSTypeString(4), "NTFS");
  // 17 is the first code past the names and 255 the largest a byte can hold. The lookup of NTFS
  // just before gives a leftover name the chance to show up here.
  EXPECT_STREQ(bridge.GetFSTypeString(17), "Unknown");
  EXPECT_STREQ(bridge.GetFSTypeString(255), "Unknown");
}

TEST_F(BttyBridge, PartitionClassNames) {
  EXPECT_STREQ(bridge.GetLogPriString(0), "None");
  EXPECT_STREQ(bridge.GetLogPriString(1), "Primary volume");
  EXPECT_STREQ(bridge.GetLogPriString(2), "Extended volume");
  // Classes are matched as whole values, not as bits: 3 is not read as 1 and 2 together but gives
  // "None".
  EXPECT_STREQ(bridge.GetLogPriString(3), "None");
  EXPECT_STREQ(bridge.GetLogPriString(4), "Logical volume");
  EXPECT_STREQ(bridge.GetLogPriString(8), "None");
}

// Values are rounded to the nearest tenth. 52428 bytes are just under 0.05 MB and give 0.0, while
// 52429 are just over and give 0.1. A negative size gives 0.0.
TEST_F(BttyBridge, MegabytesAndTenths) {
  struct {
    double bytes;
    int64_t mb, tenths;
  } cases[] = {
      {1048576, 1, 0}, {52428, 0, 0}, {52429, 0, 1}, {0, 0, 0}, {1572864, 1, 5},
      {2199023255552.0, 2097152, 0}, {-5, 0, 0},
  };
  for (const auto& c : cases) {
    // Starting at -1 reveals an output that was not written, since zero is a valid result.
    int64_t mb = -1, tenths = -1;
    BTTY_UIBRIDGE::FormatMBValues(c.bytes, &mb, &tenths);
    EXPECT_EQ(mb, c.mb) << c.bytes;
    EXPECT_EQ(tenths, c.tenths) << c.bytes;
  }
}

TEST_F(BttyBridge, CatalogueLookupsIntoTheBuffer) {
  // The buffer holds the longest catalogue text plus 500 bytes for what the formatting adds.
  EXPECT_EQ(bridge.GetTextBufferSize(), btLongestText() + 500);
  EXPECT_STREQ(bridge.GetString(1094), "Press Any Key to Continue");
  EXPECT_STREQ(bridge.GetString(1243), "");
  EXPECT_STREQ(bridge.GetErrorString(602), "Batch file not found");
  // 2100 is one past the last code of the table. It and a negative code give an empty string, not
  // a null pointer.
  EXPECT_STREQ(bridge.GetErrorString(2100), "");
  EXPECT_STREQ(bridge.GetErrorString(-3), "");
  EXPECT_STREQ(bridge.TranslateString("as is"), "as is");
}

TEST_F(BttyBridge, ErrorLines) {
  // The count says how many of v1 and v2 are valid. With a count of 1, the second conversion of
  // error 1551 shows <?> instead of the 9 in v2, and a count of 9 is treated as 2. Error 745 shows
  // its value as signed, so 0xFFFFFFFE appears as -2. A code without a text still gets its line,
  // with nothing after the colon.
  struct {
    int code;
    uint32_t count, v1, v2;
    const char* expected;
  } cases[] = {
      {602, 0, 0, 0, "Batch file not found"},
      {1551, 2, 7, 9, "Partition full, File 7 (9)"},
      {1609, 2, 0xFFFFFFFFu, 10, "Lost cluster(s), Clusters 4294967295 - 10"},
      {990, 1, 501, 0, "Unable to fix error #501."},
      {1551, 1, 7, 9, "Partition full, File 7 (<?>)"},     // a value short
      {1551, 9, 7, 9, "Partition full, File 7 (9)"},       // never more than two
      {745, 1, 0xFFFFFFFEu, 0, "Error: -2\n"},
      {715, 2, 1, 2, ""},                                  // a code without a text
      {-1, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    CaptureStdout();
    // The second argument, 96, does not appear in the expected line.
    EXPECT_EQ(bridge.DisplayError(c.code, 96, c.count, c.v1, c.v2), 0);
    EXPECT_EQ(GetCapturedStdout(), "\n\n  ERROR #" + std::to_string(c.code) + ": " + c.expected + "\n\n");
  }
  // The engine's own error reports arrive the same way.
  CaptureStdout();
  // AddError() takes no count: both values reach the text.
  bridge.AddError(1609, 96, 10, 20);
  EXPECT_EQ(GetCapturedStdout(), "\n\n  ERROR #1609: Lost cluster(s), Clusters 10 - 20\n\n");
}

TEST_F(BttyBridge, AnswersYesAndRepairsNothing) {
  // A marker value: still finding 77 after GetFixOption() shows that it leaves the answer
  // unwritten.
  uint32_t answer = 77;
  // The answer is yes even though UIBRIDGE_NO is passed in.
  EXPECT_EQ(bridge.YesNo(574, 518, UIBRIDGE_NO, 0), UIBRIDGE_YES);
  EXPECT_EQ(bridge.OKCancel(574, 569, 0), 0);
  EXPECT_EQ(bridge.MessageBox(555, 522, 0), 0);
  EXPECT_EQ(bridge.GetFixOption(501, 96, 0, 0, 0, nullptr, 0, &answer), 0);
  EXPECT_EQ(answer, 77u);
  CaptureStdout();
  bridge.DisplayFixedStatus(501, 1);
  EXPECT_EQ(GetCapturedStdout(), "");
  // Both fields point to the caller's object, so that object has to outlive the bridge.
  EXPECT_EQ(bridge.prefs, &prefs);
  EXPECT_EQ(bridge.preferences, &prefs);
}

}  // namespace
