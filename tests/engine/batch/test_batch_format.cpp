// The batch file's lines: golden lines of the test writer and of the engine's
// WriteOp for every keyword, reader and writer round trips (labels holding
// commas, blanks and tag-like text, empty labels), every reader code, and
// the reading of whole files (empty, header only, CR without LF, NUL bytes,
// over-long lines, the processed mark).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/batch/batch_fixture.h"

namespace {

using namespace batchtest;

const BatchPart kPart{0, 1, 63, 819, 6, 1, 'D', 0, "DATA"};
const std::string kId =
    "Drv:0, OParClas:1, OStrt:63, OEnd:819, OParTyp:6, OFSTyp:1, ODrvLetter:D, OLabTyp:0, OLabSiz:4, OLab:DATA";

// ---------------------------------------------------------------------------
// Golden lines.

struct Golden {
  const char* name;
  std::function<void(BatchWriter&)> write;
  std::string line;  // without CR LF
};

std::vector<Golden> Goldens() {
  const BatchLabel lab{0, "NEW"};
  return {
      {"header", [](BatchWriter& w) { w.Header(5, 17, 2001, 9, 30, 7); },
       "VantorelBatch Version:4.0    FileCreated: 05/17/01 09:30:07"},
      {"header1999", [](BatchWriter& w) { w.Header(12, 31, 1999, 23, 59, 59); },
       "VantorelBatch Version:4.0    FileCreated: 12/31/99 23:59:59"},
      {"header2000", [](BatchWriter& w) { w.Header(1, 2, 2000, 0, 0, 0); },
       "VantorelBatch Version:4.0    FileCreated: 01/02/00 00:00:00"},
      {"secondStage", [](BatchWriter& w) { w.SecondStageHeader(2, 3, 2024, 4, 5, 6); },
       "Vantorel2ndReboot Version:4.0    FileCreated: 02/03/24 04:05:06"},
      {"windowsDir", [](BatchWriter& w) { w.WindowsDir("C:\\WINNT"); }, "WINDOWS_DIR WinDir:C:\\WINNT"},
      {"newWindowsPartition", [](BatchWriter& w) { w.NewWindowsPartition(0, 63, 2000); },
       "NEW_WINDOWS_PARTITION WinDrv:0 WinStartSect:63 WinNumSects:2000"},
      {"rebootNeeded", [](BatchWriter& w) { w.RebootNeeded(); }, "REBOOT_NEEDED"},
      {"diskConfig", [](BatchWriter& w) { w.DiskConfig(1, 63, 80262, 6, 1); },
       "DISK_CONFIG_CHECK Drv:1, OStrt:63, ONum:80262, OParTyp:6, OFSTyp:1"},
      {"copy", [](BatchWriter& w) { w.Copy(kPart, 1, 16065, 32130, 'E'); },
       "COPY " + kId + ",  DstDrv:1, DstStrt:16065, DstEnd:32130, DrvLetter:E"},
      {"create", [lab](BatchWriter& w) { w.Create(kPart, 16065, 32130, 1, 6, 16, 'F', lab); },
       "CREATE " + kId + ",  NStrt:16065, NEnd:32130, NParClas:1, NParTyp:6, NFSTyp:16, DrvLetter:F, NLabTyp:0, "
                         "NLabSiz:3, NLab:NEW"},
      {"delete", [](BatchWriter& w) { w.Delete(kPart); }, "DELETE " + kId},
      {"format", [lab](BatchWriter& w) { w.Format(kPart, 4, lab, 'G'); },
       "FORMAT " + kId + ",  NFSTyp:4, NLabTyp:0, NLabSiz:3, NLab:NEW, DrvLetter:G"},
      {"label", [lab](BatchWriter& w) { w.Label(kPart, lab); },
       "LABEL " + kId + ",  NLabTyp:0, NLabSiz:3, NLab:NEW"},
      {"adjust", [](BatchWriter& w) { w.Adjust(kPart, 63, 16065); }, "ADJUST " + kId + ",  NStrt:63, NEnd:16065"},
      {"adjustFat", [](BatchWriter& w) { w.AdjustFat(kPart, 63, 16065, 4096, 3, 512); },
       "ADJUST_FAT " + kId + ",  NStrt:63, NEnd:16065, FATClSiz:4096, FATTyp:3, FATRootCap:512"},
      {"retest", [](BatchWriter& w) { w.Retest(kPart); }, "BADSECTOR_RETEST " + kId},
      {"hide", [](BatchWriter& w) { w.Hide(kPart); }, "HIDE " + kId},
      {"unhide", [](BatchWriter& w) { w.Unhide(kPart, 'H'); }, "UNHIDE " + kId + ",  DrvLetter:H"},
      {"changeLetter", [](BatchWriter& w) { w.ChangeLetter(kPart, 'R'); },
       "CHANGE_DRIVELETTER " + kId + ",  DrvLetter:R"},
      {"resizeRoot", [](BatchWriter& w) { w.ResizeRoot(kPart, 1024); }, "RESIZE_ROOT " + kId + ",  1024"},
      {"setActive", [](BatchWriter& w) { w.SetActive(kPart); }, "SET_ACTIVE " + kId},
      {"convert", [](BatchWriter& w) { w.Convert(kPart, 7); }, "CONVERT " + kId + ",  NFSTyp:7"},
      {"lettRune", [](BatchWriter& w) { w.LettRune('D', 'E', 3); }, "LETT_RUNE ODrvLetter:D, NDrvLetter:E, DrvType:3"},
      {"ltCheck", [](BatchWriter& w) { w.LtCheck("CDEF"); }, "LTCHECK DrvLetterList:CDEF"},
  };
}

TEST(BatchGolden, WriterLinesForEveryKeyword) {
  for (const Golden& g : Goldens()) {
    BatchWriter w;
    g.write(w);
    EXPECT_EQ(w.Text(), g.line + "\r\n") << g.name;
  }
  // The example line of the format: a hide of a first partition of 756
  // sectors with the label DATA.
  BatchWriter w;
  w.Hide(kPart);
  EXPECT_EQ(w.Text(),
            "HIDE Drv:0, OParClas:1, OStrt:63, OEnd:819, OParTyp:6, OFSTyp:1, ODrvLetter:D, OLabTyp:0, OLabSiz:4, "
            "OLab:DATA\r\n");
}

// Parses one line into a fresh executor and hands back its single operation.
struct Parsed {
  std::unique_ptr<KSBatchMgrExec> ex{new KSBatchMgrExec()};
  int rc = -1;
  KSBatchOperation* Op() const { return ex->pOpHead; }
};

Parsed Parse(const std::string& line) {
  Parsed p;
  p.rc = p.ex->CreateBatchObjectFromString(line.c_str());
  return p;
}

// What WriteOp (or the record's own writer) puts into a file.
std::string WriteOf(const FileMachine& m, const std::function<int(HANDLE)>& write, int* rc = nullptr) {
  static int n = 0;
  const std::string name = "w" + std::to_string(++n) + ".ksb";
  HANDLE h = ksFileOpen(("X:\\" + name).c_str(), "wb");
  EXPECT_NE(h, nullptr);
  const int r = write(h);
  if (rc) *rc = r;
  EXPECT_EQ(ksFileClose(h), 0);
  return vt::test::ReadFile(m.Host(name));
}

TEST(BatchGolden, EngineWriteOpMatchesTheGoldenLines) {
  FileMachine m;
  int checked = 0;
  for (const Golden& g : Goldens()) {
    Parsed p = Parse(g.line);
    const std::string kw = g.line.substr(0, g.line.find(' '));
    std::string written;
    if (kw == "LETT_RUNE") {
      ASSERT_EQ(p.rc, 0);
      ASSERT_NE(p.ex->pLrHead, nullptr);
      written = WriteOf(m, [&](HANDLE h) { return p.ex->pLrHead->WriteOp(h, 1); });
    } else if (kw == "LTCHECK") {
      ASSERT_EQ(p.rc, 0);
      ASSERT_NE(p.ex->pLTCheck, nullptr);
      written = WriteOf(m, [&](HANDLE h) { return p.ex->pLTCheck->WriteOp(h, 1); });
    } else if (p.Op()) {
      ASSERT_EQ(p.rc, 0) << g.name;
      EXPECT_EQ(p.Op()->GetOperationType(), p.Op()->sOpType) << g.name;
      EXPECT_STREQ(ksBatchKeyword(p.Op()->GetOperationType()), kw.c_str()) << g.name;
      written = WriteOf(m, [&](HANDLE h) { return p.Op()->WriteOp(h, 1); });
    } else {
      continue;  // lines the builder writes, not a record
    }
    EXPECT_EQ(written, g.line + "\r\n") << g.name;
    ++checked;
  }
  EXPECT_EQ(checked, 15);  // 13 operations, LETT_RUNE and LTCHECK
}

TEST(BatchGolden, BaseWriteOpEndsWithCommaBlankWithoutTheFlagAndInvalidKeyword) {
  FileMachine m;
  UNIQUE_PARTITION_ID id{};
  id.usDiskNum = 0;
  id.ulPartClass = 1;
  id.ulStartSect = 63;
  id.ulEndSect = 819;
  id.ucPartType = 6;
  id.ucFsType = 1;
  id.cDriveLetter = 'D';
  std::strcpy(id.label.szLabel, "DATA");
  id.label.ulSize = 99;  // the writer sets it to the label's length
  KSBatchOperation base(id);
  EXPECT_EQ(base.GetOperationType(), 0);
  EXPECT_EQ(base.sOpType, -1);
  int unused = 7;
  EXPECT_EQ(base.ExecuteOp(1, 1, &unused), 1);
  EXPECT_EQ(WriteOf(m, [&](HANDLE h) { return base.WriteOp(h, 0); }), "INVALID " + kId + ", ");
  EXPECT_EQ(base.idBefore.label.ulSize, 4u);
  EXPECT_EQ(WriteOf(m, [&](HANDLE h) { return base.WriteOp(h, 1); }), "INVALID " + kId + "\r\n");
  // A subclass with own items ends its line whatever its flag says.
  KSBatchUnHide unhide(id, 'H');
  EXPECT_EQ(WriteOf(m, [&](HANDLE h) { return unhide.WriteOp(h, 0); }), "UNHIDE " + kId + ",  DrvLetter:H\r\n");
  // The INVALID line is read like any word that is no keyword.
  EXPECT_EQ(Parse("INVALID " + kId).rc, KSERR_BATCH_UNKNOWN_OP);
}

TEST(BatchGolden, WriteFailuresAre601) {
  FileMachine m;
  vt::test::WriteFile(m.Host("ro.ksb"), "x");
  HANDLE h = ksFileOpen("X:\\ro.ksb", "rb");  // opened for reading only
  ASSERT_NE(h, nullptr);
  KSBatchHide hide(UNIQUE_PARTITION_ID{});
  EXPECT_EQ(hide.WriteOp(h, 1), KSERR_BATCH_WRITE);
  KSBatchLettrune lr('D', 'E', 3);
  EXPECT_EQ(lr.WriteOp(h, 1), KSERR_BATCH_WRITE);
  EXPECT_EQ(ksFileClose(h), 0);
  EXPECT_EQ(hide.WriteOp(nullptr, 1), KSERR_BATCH_WRITE);
}

// A label holding a line break would split its line: the record refuses to
// write it, so that no bytes of a label are ever read as a line of their own.
TEST(BatchGolden, LabelsWithLineBreaksAreNeverWritten) {
  FileMachine m;
  UNIQUE_PARTITION_ID id{};
  id.ulPartClass = 1;
  std::strcpy(id.label.szLabel, "X\r\nDELETE Drv:0");
  KSBatchHide hide(id);
  int rc = 0;
  EXPECT_EQ(WriteOf(m, [&](HANDLE h) { return hide.WriteOp(h, 1); }, &rc), "");
  EXPECT_EQ(rc, KSERR_BATCH_WRITE);
  vollabel__tag lab{};
  std::strcpy(lab.szLabel, "A\nB");
  KSBatchSetVolLabel label(UNIQUE_PARTITION_ID{}, lab);
  EXPECT_EQ(WriteOf(m, [&](HANDLE h) { return label.WriteOp(h, 1); }, &rc), "");
  EXPECT_EQ(rc, KSERR_BATCH_WRITE);
}

// ---------------------------------------------------------------------------
// Round trips: writer -> reader -> WriteOp gives the same bytes, and the
// records hold the values.

TEST(BatchRoundTrip, LabelsAreReadWholeByTheirLength) {
  FileMachine m;
  const std::vector<std::string> labels = {
      "DATA, NEnd:5", "a, b", "OLab:X, DrvLetter:Q", " lead", "trail ", "", "NEnd:9, NStrt:1,", ",",
      std::string(255, 'L'), "Drv:7, OStrt:1", "x,  NFSTyp:4"};
  for (const std::string& label : labels) {
    BatchPart p = kPart;
    p.label = label;
    const BatchLabel nl{2, label};
    BatchWriter w;
    w.Create(p, 16065, 32130, 4, 6, 16, 'F', nl)
        .Format(p, 1, nl, 'G')
        .Label(p, nl)
        .Adjust(p, 100, 200)
        .Unhide(p, 'H')
        .Copy(p, 1, 5, 10, 'C');
    // Parse every line and write every record back.
    KSBatchMgrExec ex;
    size_t start = 0;
    const std::string& text = w.Text();
    while (start < text.size()) {
      const size_t crlf = text.find("\r\n", start);
      ASSERT_EQ(ex.CreateBatchObjectFromString(text.substr(start, crlf - start).c_str()), 0) << label;
      start = crlf + 2;
    }
    std::string back;
    for (KSBatchOperation* op = ex.pOpHead; op; op = op->pNext) {
      EXPECT_STREQ(op->idBefore.label.szLabel, label.c_str());
      EXPECT_EQ(op->idBefore.label.ulSize, label.size());
      EXPECT_EQ(op->idBefore.ulStartSect, 63u);
      EXPECT_EQ(op->idBefore.ulEndSect, 819u);
      EXPECT_EQ(op->idBefore.cDriveLetter, 'D');
      back += WriteOf(m, [&](HANDLE h) { return op->WriteOp(h, 1); });
    }
    EXPECT_EQ(back, text) << label;

    auto* create = static_cast<KSBatchCreate*>(ex.pOpHead);
    ASSERT_EQ(create->GetOperationType(), KSB_CREATE);
    EXPECT_EQ(create->ulNewStartSect, 16065u);
    EXPECT_EQ(create->ulNewEndSect, 32130u);
    EXPECT_EQ(create->ulNewClass, 4u);
    EXPECT_EQ(create->ucNewPartType, 6);
    EXPECT_EQ(create->ucNewFsType, 16);
    EXPECT_EQ(create->cDriveLetter, 'F');
    EXPECT_EQ(create->newLabel.ulType, 2u);
    EXPECT_STREQ(create->newLabel.szLabel, label.c_str());
    auto* format = static_cast<KSBatchFormat*>(create->pNext);
    EXPECT_EQ(format->cDriveLetter, 'G');
    EXPECT_STREQ(format->newLabel.szLabel, label.c_str());
    auto* adjust = static_cast<KSBatchAdjust*>(format->pNext->pNext);
    EXPECT_EQ(adjust->ulNewStartSect, 100u);
    EXPECT_EQ(adjust->ulNewEndSect, 200u);
    auto* unhide = static_cast<KSBatchUnHide*>(adjust->pNext);
    EXPECT_EQ(unhide->cDriveLetter, 'H');
    auto* copy = static_cast<KSBatchCopy*>(unhide->pNext);
    EXPECT_EQ(copy->usDstDiskNum, 1);
    EXPECT_EQ(copy->ulDstStartSect, 5u);
    EXPECT_EQ(copy->ulDstEndSect, 10u);
    EXPECT_EQ(copy->cDriveLetter, 'C');
  }
}

TEST(BatchRoundTrip, EmptyLabelIsABareTag) {
  BatchPart p = kPart;
  p.label = "";
  BatchWriter w;
  w.Hide(p).Label(p, BatchLabel{0, ""});
  EXPECT_EQ(w.Text(),
            "HIDE Drv:0, OParClas:1, OStrt:63, OEnd:819, OParTyp:6, OFSTyp:1, ODrvLetter:D, OLabTyp:0, OLabSiz:0, "
            "OLab:\r\n"
            "LABEL Drv:0, OParClas:1, OStrt:63, OEnd:819, OParTyp:6, OFSTyp:1, ODrvLetter:D, OLabTyp:0, OLabSiz:0, "
            "OLab:,  NLabTyp:0, NLabSiz:0, NLab:\r\n");
  Parsed h = Parse(w.Text().substr(0, w.Text().find("\r\n")));
  ASSERT_EQ(h.rc, 0);
  EXPECT_STREQ(h.Op()->idBefore.label.szLabel, "");
  EXPECT_EQ(h.Op()->idBefore.label.ulSize, 0u);
}

TEST(BatchRoundTrip, DiskConfigDrivesWindowsBlockAndLetterRecords) {
  KSBatchMgrExec ex;
  BatchWriter w;
  w.DiskConfig(3, 63, 80262, 6, 1)
      .DiskConfig(0, 0, 4294967295u, 0, 3)
      .WindowsDir("C:\\WINNT")
      .NewWindowsPartition(0, 63, 2000)
      .LettRune('D', 'E', 3)
      .LettRune('F', 'G', 5)
      .LtCheck("CDE")
      .LtCheck(std::string(200, 'Z'));
  size_t start = 0;
  const std::string& text = w.Text();
  while (start < text.size()) {
    const size_t crlf = text.find("\r\n", start);
    ASSERT_EQ(ex.CreateBatchObjectFromString(text.substr(start, crlf - start).c_str()), 0);
    start = crlf + 2;
  }
  ASSERT_NE(ex.pDcHead, nullptr);
  EXPECT_EQ(ex.pDcHead->usDiskNum, 3);
  EXPECT_EQ(ex.pDcHead->ulStartSect, 63u);
  EXPECT_EQ(ex.pDcHead->ulNumSects, 80262u);
  EXPECT_EQ(ex.pDcHead->ucPartType, 6);
  EXPECT_EQ(ex.pDcHead->ucFsType, 1);
  ASSERT_NE(ex.pDcTail, ex.pDcHead);
  EXPECT_EQ(ex.pDcTail->ulNumSects, 4294967295u);
  // The blank-separated Windows partition line reads back its three numbers.
  EXPECT_EQ(ex.usWinDiskNum, 0);
  EXPECT_EQ(ex.ulWinStartSect, 63u);
  EXPECT_EQ(ex.ulWinNumSects, 2000u);
  ASSERT_NE(ex.pszWinDir, nullptr);
  EXPECT_STREQ(ex.pszWinDir, "C:\\WINNT");
  ASSERT_NE(ex.pLrHead, nullptr);
  EXPECT_EQ(ex.pLrHead->cOldLetter, 'D');
  EXPECT_EQ(ex.pLrHead->cNewLetter, 'E');
  EXPECT_EQ(ex.pLrHead->ulDriveType, 3u);
  EXPECT_EQ(ex.pLrTail->cOldLetter, 'F');
  EXPECT_EQ(ex.pLrHead->ExecuteOp(1, 1, nullptr), 0);
  // A second LTCHECK line replaces the first; the record keeps 127 characters.
  ASSERT_NE(ex.pLTCheck, nullptr);
  EXPECT_EQ(std::string(ex.pLTCheck->acList), std::string(127, 'Z'));
  EXPECT_EQ(ex.GetOperationCount(), 0);
}

TEST(BatchRoundTrip, NewWindowsPartitionWithDifferentNumbersAndOrder) {
  KSBatchMgrExec ex;
  ASSERT_EQ(ex.CreateBatchObjectFromString("NEW_WINDOWS_PARTITION WinDrv:2 WinStartSect:16065 WinNumSects:80325"), 0);
  EXPECT_EQ(ex.usWinDiskNum, 2);
  EXPECT_EQ(ex.ulWinStartSect, 16065u);
  EXPECT_EQ(ex.ulWinNumSects, 80325u);
  // With commas too.
  ASSERT_EQ(ex.CreateBatchObjectFromString("NEW_WINDOWS_PARTITION WinDrv:1, WinStartSect:7, WinNumSects:8"), 0);
  EXPECT_EQ(ex.usWinDiskNum, 1);
  EXPECT_EQ(ex.ulWinStartSect, 7u);
  EXPECT_EQ(ex.ulWinNumSects, 8u);
}

TEST(BatchRoundTrip, RebootNeededSetsTheSecondRestartFlag) {
  ResetBatchState();
  KSBatchMgrExec ex;
  EXPECT_EQ(ntIn2ndReboot() + nt2ndRebootNeeded(), 0);
  EXPECT_EQ(ex.CreateBatchObjectFromString("REBOOT_NEEDED"), 0);
  EXPECT_EQ(nt2ndRebootNeeded(), 1);
  ResetBatchState();
}

// ---------------------------------------------------------------------------
// Reader codes.

std::string Join(const std::vector<std::string>& items, const char* sep) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) s += (i ? sep : "") + items[i];
  return s;
}

struct OpItems {
  const char* keyword;
  std::vector<std::string> own;
  int code;
  uint16_t type;
};

const std::vector<std::string> kIdItems = {"Drv:0",     "OParClas:1",    "OStrt:63",  "OEnd:819",  "OParTyp:6",
                                           "OFSTyp:1", "ODrvLetter:D", "OLabTyp:0", "OLabSiz:4", "OLab:DATA"};

const std::vector<OpItems> kOps = {
    {"CREATE",
     {"NStrt:16065", "NEnd:32130", "NParClas:1", "NParTyp:6", "NFSTyp:16", "DrvLetter:F", "NLabTyp:0", "NLabSiz:3",
      "NLab:NEW"},
     KSERR_BATCH_PARSE_CREATE,
     KSB_CREATE},
    {"DELETE", {}, KSERR_BATCH_PARSE_DELETE, KSB_DELETE},
    {"ADJUST", {"NStrt:63", "NEnd:16065"}, KSERR_BATCH_PARSE_ADJUST, KSB_ADJUST},
    {"ADJUST_FAT",
     {"NStrt:63", "NEnd:16065", "FATClSiz:4096", "FATTyp:3", "FATRootCap:512"},
     KSERR_BATCH_PARSE_FATADJUST,
     KSB_ADJUST_FAT},
    {"LABEL", {"NLabTyp:0", "NLabSiz:3", "NLab:NEW"}, KSERR_BATCH_PARSE_LABEL, KSB_LABEL},
    {"HIDE", {}, KSERR_BATCH_PARSE_HIDE, KSB_HIDE},
    {"UNHIDE", {"DrvLetter:H"}, KSERR_BATCH_PARSE_HIDE, KSB_UNHIDE},
    {"CHANGE_DRIVELETTER", {"DrvLetter:R"}, KSERR_BATCH_PARSE_CHANGELETTER, KSB_CHANGE_DRIVELETTER},
    {"SET_ACTIVE", {}, KSERR_BATCH_PARSE_SETACTIVE, KSB_SET_ACTIVE},
    {"COPY", {"DstDrv:1", "DstStrt:16065", "DstEnd:32130", "DrvLetter:E"}, KSERR_BATCH_PARSE_COPY, KSB_COPY},
    {"FORMAT", {"NFSTyp:4", "NLabTyp:0", "NLabSiz:3", "NLab:NEW", "DrvLetter:G"}, KSERR_BATCH_PARSE_FORMAT, KSB_FORMAT},
    {"CONVERT", {"NFSTyp:7"}, KSERR_BATCH_PARSE_CONVERT, KSB_CONVERT},
    {"BADSECTOR_RETEST", {}, KSERR_BATCH_PARSE_RETEST, KSB_BADSECTOR_RETEST},
};

std::string OpLine(const OpItems& op, const std::vector<std::string>& id, const std::vector<std::string>& own) {
  std::string s = std::string(op.keyword) + " " + Join(id, ", ");
  if (!op.own.empty()) s += ",  " + Join(own, ", ");
  return s;
}

// Every operation line parses whole, and lacking any one of its items gives
// its own code: a tag is never found inside another ("DrvLetter:" inside
// "ODrvLetter:", "OStrt:" inside "NStrt:", ...).
TEST(BatchReaderCodes, EveryMissingItemGivesTheLinesCode) {
  for (const OpItems& op : kOps) {
    Parsed whole = Parse(OpLine(op, kIdItems, op.own));
    ASSERT_EQ(whole.rc, 0) << op.keyword;
    ASSERT_NE(whole.Op(), nullptr);
    EXPECT_EQ(whole.Op()->GetOperationType(), op.type);
    for (size_t i = 0; i < kIdItems.size(); ++i) {
      std::vector<std::string> id = kIdItems;
      id.erase(id.begin() + static_cast<long>(i));
      Parsed p = Parse(OpLine(op, id, op.own));
      EXPECT_EQ(p.rc, op.code) << op.keyword << " without " << kIdItems[i];
      EXPECT_EQ(p.Op(), nullptr);
    }
    for (size_t i = 0; i < op.own.size(); ++i) {
      std::vector<std::string> own = op.own;
      own.erase(own.begin() + static_cast<long>(i));
      Parsed p = Parse(OpLine(op, kIdItems, own));
      EXPECT_EQ(p.rc, op.code) << op.keyword << " without " << op.own[i];
      EXPECT_EQ(p.Op(), nullptr);
    }
  }
}

TEST(BatchReaderCodes, LinesWithoutIdentity) {
  struct Case {
    std::string line;
    int code;
  };
  const std::vector<Case> cases = {
      {"DISK_CONFIG_CHECK Drv:1, OStrt:63, ONum:80262, OParTyp:6, OFSTyp:1", 0},
      {"DISK_CONFIG_CHECK OStrt:63, ONum:80262, OParTyp:6, OFSTyp:1", KSERR_BATCH_PARSE_DISKCONFIG},
      {"DISK_CONFIG_CHECK Drv:1, ONum:80262, OParTyp:6, OFSTyp:1", KSERR_BATCH_PARSE_DISKCONFIG},
      {"DISK_CONFIG_CHECK Drv:1, OStrt:63, OParTyp:6, OFSTyp:1", KSERR_BATCH_PARSE_DISKCONFIG},
      {"DISK_CONFIG_CHECK Drv:1, OStrt:63, ONum:80262, OFSTyp:1", KSERR_BATCH_PARSE_DISKCONFIG},
      {"DISK_CONFIG_CHECK Drv:1, OStrt:63, ONum:80262, OParTyp:6", KSERR_BATCH_PARSE_DISKCONFIG},
      {"DISK_CONFIG_CHECK", KSERR_BATCH_PARSE_DISKCONFIG},
      {"NEW_WINDOWS_PARTITION WinStartSect:63 WinNumSects:2000", KSERR_BATCH_PARSE_DISKCONFIG},
      {"NEW_WINDOWS_PARTITION WinDrv:0 WinNumSects:2000", KSERR_BATCH_PARSE_DISKCONFIG},
      {"NEW_WINDOWS_PARTITION WinDrv:0 WinStartSect:63", KSERR_BATCH_PARSE_DISKCONFIG},
      {"LETT_RUNE ODrvLetter:D, NDrvLetter:E, DrvType:3", 0},
      {"LETT_RUNE NDrvLetter:E, DrvType:3", KSERR_BATCH_PARSE_LETTRUNE},
      {"LETT_RUNE ODrvLetter:D, DrvType:3", KSERR_BATCH_PARSE_LETTRUNE},
      {"LETT_RUNE ODrvLetter:D, NDrvLetter:E", KSERR_BATCH_PARSE_LETTRUNE},
      {"LETT_RUNE ODrvLetter:, NDrvLetter:E, DrvType:3", KSERR_BATCH_PARSE_LETTRUNE},
      {"WINDOWS_DIR", KSERR_BATCH_PARSE_LETTRUNE},
      {"WINDOWS_DIR Dir:C:\\WINNT", KSERR_BATCH_PARSE_LETTRUNE},
      {"LTCHECK", KSERR_BATCH_PARSE_LETTRUNE},
      {"LTCHECK List:CDE", KSERR_BATCH_PARSE_LETTRUNE},
      {"VantorelBatch Version:4.0    FileCreated: 05/17/01 09:30:07", 0},
      {"Vantorel2ndReboot Version:4.0    FileCreated: 05/17/01 09:30:07", 0},
      // Only the header as it is written: a header word with anything else
      // after it is no header.
      {"VantorelBatch", KSERR_BATCH_UNKNOWN_OP},
      {"VantorelBatch Version:4.0    FileCreated: 05/17/01 09:30:07\nHIDE", KSERR_BATCH_UNKNOWN_OP},
      {"VantorelBatch Version:4.0    FileCreated: 05/17/01 09:30:07 ", KSERR_BATCH_UNKNOWN_OP},
      {"VantorelBatch Version:4.0 FileCreated: 05/17/01 09:30:07", KSERR_BATCH_UNKNOWN_OP},
      {"VantorelBatch Version:3.0    FileCreated: 05/17/01 09:30:07", KSERR_BATCH_UNKNOWN_OP},
      {"VantorelBatch Version:4.0    FileCreated: 5/17/01 09:30:07", KSERR_BATCH_UNKNOWN_OP},
      {"Vantorel2ndReboot Version:4.0    FileCreated: 05/17/01 09:30:0x", KSERR_BATCH_UNKNOWN_OP},
      {"Vantorel2ndReboot", KSERR_BATCH_UNKNOWN_OP},
      {"REBOOT_NEEDED", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.line).rc, c.code) << c.line;
  ResetBatchState();
}

TEST(BatchReaderCodes, UnknownKeywordsAre603) {
  const std::string id = " " + kId;
  for (const char* kw : {"INVALID", "RESIZE_ROOT", "RESIZE", "MOVE_UP", "MOVE_DOWN", "RESIZE_MOVE_UP",
                         "RESIZE_MOVE_DOWN", "hide", "Hide", "HIDEX", "DISK_CONFIG", "BATCH_FILE_PROCESSED", "FOO"})
    EXPECT_EQ(Parse(kw + id).rc, KSERR_BATCH_UNKNOWN_OP) << kw;
  EXPECT_EQ(Parse(" HIDE " + kId).rc, KSERR_BATCH_UNKNOWN_OP);  // begins with a blank
  EXPECT_EQ(Parse("   ").rc, KSERR_BATCH_UNKNOWN_OP);           // blanks only
  EXPECT_EQ(Parse(std::string(100, 'A')).rc, KSERR_BATCH_UNKNOWN_OP);
  EXPECT_EQ(Parse(std::string(100, 'A') + " x").rc, KSERR_BATCH_UNKNOWN_OP);
}

TEST(BatchReaderCodes, NumbersAndLabelsAtTheirEdges) {
  // A value without digits reads as 0, not as a failure.
  Parsed p = Parse("HIDE Drv:0, OParClas:1, OStrt:, OEnd:x9, OParTyp: 6, OFSTyp:1z, ODrvLetter:D, OLabTyp:0, "
                   "OLabSiz:0, OLab:");
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.Op()->idBefore.ulStartSect, 0u);
  EXPECT_EQ(p.Op()->idBefore.ulEndSect, 0u);
  EXPECT_EQ(p.Op()->idBefore.ucPartType, 6);  // leading blanks skipped
  EXPECT_EQ(p.Op()->idBefore.ucFsType, 1);
  // Numbers beyond 32 bits are held at the largest value; 16- and 8-bit items
  // keep their low bits.
  p = Parse("HIDE Drv:65537, OParClas:1, OStrt:99999999999, OEnd:4294967295, OParTyp:262, OFSTyp:1, ODrvLetter:D, "
            "OLabTyp:0, OLabSiz:0, OLab:");
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.Op()->idBefore.usDiskNum, 1);
  EXPECT_EQ(p.Op()->idBefore.ulStartSect, 0xFFFFFFFFu);
  EXPECT_EQ(p.Op()->idBefore.ulEndSect, 0xFFFFFFFFu);
  EXPECT_EQ(p.Op()->idBefore.ucPartType, 6);
  // A drive-letter value: its first character.
  p = Parse("UNHIDE " + kId + ",  DrvLetter:Kxyz");
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(static_cast<KSBatchUnHide*>(p.Op())->cDriveLetter, 'K');
  // A label size beyond the bytes left: the bytes that are there, and the next
  // item is searched from the line's start.
  p = Parse("LABEL " + kId + ",  NLabTyp:0, NLabSiz:40, NLab:SHORT");
  ASSERT_EQ(p.rc, 0);
  EXPECT_STREQ(static_cast<KSBatchSetVolLabel*>(p.Op())->newLabel.szLabel, "SHORT");
  p = Parse("HIDE Drv:0, OParClas:1, OStrt:63, OEnd:819, OParTyp:6, OFSTyp:1, ODrvLetter:D, OLabTyp:0, OLabSiz:200, "
            "OLab:AB, OX:1");
  ASSERT_EQ(p.rc, 0);
  EXPECT_STREQ(p.Op()->idBefore.label.szLabel, "AB, OX:1");
  // A label size beyond what a label holds is refused with the line's code.
  EXPECT_EQ(Parse("HIDE Drv:0, OParClas:1, OStrt:63, OEnd:819, OParTyp:6, OFSTyp:1, ODrvLetter:D, OLabTyp:0, "
                  "OLabSiz:256, OLab:" + std::string(256, 'x'))
                .rc,
            KSERR_BATCH_PARSE_HIDE);
  // The fall-back search from the line's start never finds a tag inside a
  // label: a FORMAT whose own letter item is missing stays refused although
  // its label holds the tag.
  EXPECT_EQ(Parse("FORMAT Drv:0, OParClas:1, OStrt:63, OEnd:819, OParTyp:6, OFSTyp:1, ODrvLetter:D, OLabTyp:0, "
                  "OLabSiz:13, OLab:, DrvLetter:Q,  NFSTyp:4, NLabTyp:0, NLabSiz:0, NLab:")
                .rc,
            KSERR_BATCH_PARSE_FORMAT);
}

TEST(BatchReaderCodes, LinesAtTheLengthLimit) {
  // A CREATE whose label pads the line to exactly 1023 characters is taken;
  // one character more refuses the line with its own code.
  const std::string head = "CREATE " + kId + ",  NStrt:1, NEnd:2, NParClas:1, NParTyp:6, NFSTyp:16, DrvLetter:F, "
                                             "NLabTyp:0, NLabSiz:255, NLab:";
  const std::string pad(1023 - head.size() - 255, ' ');
  // Pad inside the identity's label: OLab is the first item's label.
  std::string line = head + std::string(255, 'L');
  line.insert(head.find("NStrt"), pad);
  ASSERT_EQ(line.size(), 1023u);
  EXPECT_EQ(Parse(line).rc, 0);
  line.insert(head.find("NStrt"), " ");
  EXPECT_EQ(Parse(line).rc, KSERR_BATCH_PARSE_CREATE);
  EXPECT_EQ(Parse("FOO " + std::string(2000, 'x')).rc, KSERR_BATCH_UNKNOWN_OP);
}

// ---------------------------------------------------------------------------
// Whole files.

class BatchFile : public testing::Test {
 protected:
  void SetUp() override { m_ = std::make_unique<FileMachine>(); }
  void TearDown() override { m_.reset(); }
  // Writes the bytes as X:\b.ksb and reads them into ex.
  int Read(const std::string& bytes, KSBatchMgrExec& ex) {
    vt::test::WriteFile(m_->Host("b.ksb"), bytes);
    return ex.ReadBatchList("X:\\b.ksb");
  }
  std::unique_ptr<FileMachine> m_;
};

TEST_F(BatchFile, EmptyAndHeaderOnlyFilesHaveNoOperations) {
  for (const std::string& text : {std::string(), std::string("\r\n\r\n"),
                                  std::string("VantorelBatch Version:4.0    FileCreated: 05/17/01 09:30:07\r\n\r\n"),
                                  std::string("VantorelBatch Version:4.0    FileCreated: 05/17/01 09:30:07")}) {
    KSBatchMgrExec ex;
    EXPECT_EQ(Read(text, ex), 0);
    EXPECT_EQ(ex.GetOperationCount(), 0);
    EXPECT_EQ(ex.pOpHead, nullptr);
  }
}

TEST_F(BatchFile, MissingFileIs602AndAPathWithoutDriveLetterIsMissing) {
  KSBatchMgrExec ex;
  EXPECT_EQ(ex.ReadBatchList("X:\\none.ksb"), KSERR_BATCH_NOT_FOUND);
  vt::test::WriteFile(m_->Host("b.ksb"), "");
  EXPECT_EQ(ex.ReadBatchList("\\b.ksb"), KSERR_BATCH_NOT_FOUND);
  EXPECT_EQ(ex.ReadBatchList("b.ksb"), KSERR_BATCH_NOT_FOUND);
  EXPECT_EQ(ex.ReadBatchList(nullptr), KSERR_BATCH_NOT_FOUND);
  EXPECT_EQ(ex.ReadBatchList("X:\\"), KSERR_BATCH_NOT_FOUND);
}

TEST_F(BatchFile, LinesInOrderAndTheLastLineWithoutCrLf) {
  BatchWriter w;
  // No disks are open: a snapshot of free space only matches them.
  w.Header(5, 17, 2001, 9, 30, 0).Blank().DiskConfig(0, 0, 63, 0, 3).Blank();
  w.Hide(kPart).Delete(kPart).Raw("SET_ACTIVE " + kId);
  KSBatchMgrExec ex;
  ASSERT_EQ(Read(w.Text(), ex), 0) << m_->Log();
  ASSERT_EQ(ex.GetOperationCount(), 3);
  EXPECT_EQ(ex.pOpHead->GetOperationType(), KSB_HIDE);
  EXPECT_EQ(ex.pOpHead->pNext->GetOperationType(), KSB_DELETE);
  EXPECT_EQ(ex.pOpTail->GetOperationType(), KSB_SET_ACTIVE);
  // Each line is in the debug log.
  EXPECT_NE(m_->Log().find("Contents of Batch File:"), std::string::npos);
  EXPECT_NE(m_->Log().find("SET_ACTIVE " + kId), std::string::npos);
}

TEST_F(BatchFile, CarriageReturnWithoutLineFeed) {
  for (const std::string& text : {std::string("VantorelBatch\rX\r\n"), std::string("VantorelBatch\r"),
                                  std::string("VantorelBatch\r\r\n"), std::string("\r")}) {
    KSBatchMgrExec ex;
    EXPECT_EQ(Read(text, ex), KSERR_BATCH_UNKNOWN_OP);
  }
  // A lone LF (a file whose line ends were converted) is an error wherever it
  // is, and the file is marked with it.
  for (const std::string& text :
       {std::string("VantorelBatch Version:4.0    FileCreated: 05/17/01 09:30:07\n\nHIDE x\n"),
        std::string("VantorelBatch Version:4.0    FileCreated: 05/17/01 09:30:07\r\n\n"), std::string("\n"),
        std::string("\r\n\r\nREBOOT_NEEDED\n")}) {
    KSBatchMgrExec ex;
    EXPECT_EQ(Read(text, ex), KSERR_BATCH_UNKNOWN_OP);
    EXPECT_EQ(ex.pOpHead, nullptr);
  }
}

TEST_F(BatchFile, TheProcessedMarkIsFoundFirst) {
  // The mark on the first line: nothing after it is looked at.
  KSBatchMgrExec ex;
  EXPECT_EQ(Read(Mark("") + "garbage line\r\nHIDE x\r\n", ex), KSERR_BATCH_PROCESSED);
  EXPECT_EQ(ex.pOpHead, nullptr);
  KSBatchMgrExec ex2;
  EXPECT_EQ(Read(Mark("Error 631 executing operation 2 of 5") + "\x01\x02\r\r", ex2), KSERR_BATCH_PROCESSED);
  // A mark on a later line stops the reading there, with what came before kept.
  KSBatchMgrExec ex3;
  BatchWriter w;
  w.Hide(kPart).Line("BATCH_FILE_PROCESSED ").Delete(kPart);
  EXPECT_EQ(Read(w.Text(), ex3), KSERR_BATCH_PROCESSED);
  EXPECT_EQ(ex3.GetOperationCount(), 1);
  // As the last line without CR LF it is an unknown word.
  KSBatchMgrExec ex4;
  EXPECT_EQ(Read("VantorelBatch\r\nBATCH_FILE_PROCESSED ", ex4), KSERR_BATCH_UNKNOWN_OP);
  KSBatchMgrExec ex5;
  EXPECT_EQ(Read("BATCH_FILE_PROCESSED", ex5), KSERR_BATCH_UNKNOWN_OP);
}

TEST_F(BatchFile, BinaryAndOverLongFilesAreRefused) {
  KSBatchMgrExec a;
  EXPECT_EQ(Read(std::string("VantorelBatch\0\x7f\xff", 16) + "\r\n", a), KSERR_BATCH_UNKNOWN_OP);
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 73 + 11) & 0xFF));
  KSBatchMgrExec b;
  EXPECT_EQ(Read(binary, b), KSERR_BATCH_UNKNOWN_OP);
  // An operation line of 5000 characters: the line's own code.
  KSBatchMgrExec c;
  EXPECT_EQ(Read("HIDE " + kId + std::string(5000, 'x') + "\r\n", c), KSERR_BATCH_PARSE_HIDE);
  KSBatchMgrExec d;
  EXPECT_EQ(Read("UNHIDE " + kId + ",  DrvLetter:H" + std::string(2000, ' '), d), KSERR_BATCH_PARSE_HIDE);
  // A truncated file: the last operation line is cut inside its identity.
  BatchWriter w;
  w.Hide(kPart).Unhide(kPart, 'H');
  const std::string cut = w.Text().substr(0, w.Text().size() - 40);
  KSBatchMgrExec e;
  EXPECT_EQ(Read(cut, e), KSERR_BATCH_PARSE_HIDE);
  EXPECT_EQ(e.GetOperationCount(), 1);  // what was read stays listed
  // Cut right after a CR.
  KSBatchMgrExec f;
  EXPECT_EQ(Read(w.Text().substr(0, w.Text().size() - 1), f), KSERR_BATCH_UNKNOWN_OP);
}

// The layout check runs once, before the first operation line; snapshot lines
// after it are listed but never compared.  With no disks open, a snapshot of
// one partition no longer matches.
TEST_F(BatchFile, LayoutCheckBeforeTheFirstOperation) {
  ResetBatchState();
  BatchWriter w;
  w.DiskConfig(0, 63, 756, 6, 1).Blank().Hide(kPart);
  KSBatchMgrExec ex;
  EXPECT_EQ(Read(w.Text(), ex), KSERR_BATCH_CONFIG_CHANGED);
  // The rest is read all the same, to tell a run a restart cut off (whose
  // operations would be found done) from a layout changed otherwise.
  EXPECT_EQ(ex.GetOperationCount(), 1);
  EXPECT_EQ(gBatchLayoutCheckPending, 1);
  // Free space alone matches no disks at all; the check is then done for good.
  BatchWriter free;
  free.DiskConfig(0, 0, 63, 0, 3).Hide(kPart).DiskConfig(0, 63, 756, 6, 1).Delete(kPart);
  KSBatchMgrExec ex2;
  EXPECT_EQ(Read(free.Text(), ex2), 0);
  EXPECT_EQ(ex2.GetOperationCount(), 2);
  EXPECT_EQ(gBatchLayoutCheckPending, 0);
  ResetBatchState();
}

TEST_F(BatchFile, ChangeDriveLetterInTheSecondStageSkipsTheCheck) {
  ResetBatchState();
  ntSetIn2ndReboot(1);
  BatchWriter w;
  w.DiskConfig(0, 63, 756, 6, 1).ChangeLetter(kPart, 'R');
  KSBatchMgrExec ex;
  EXPECT_EQ(Read(w.Text(), ex), 0);
  EXPECT_EQ(ex.GetOperationCount(), 1);
  EXPECT_EQ(gBatchLayoutCheckPending, 1);  // still to be made
  // Another kind of operation still triggers it.
  w.Hide(kPart);
  KSBatchMgrExec ex2;
  EXPECT_EQ(Read(w.Text(), ex2), KSERR_BATCH_CONFIG_CHANGED);
  EXPECT_EQ(ex2.GetOperationCount(), 2);
  // Outside the second stage the letter change is checked like the others.
  ntSetIn2ndReboot(0);
  KSBatchMgrExec ex3;
  BatchWriter w3;
  w3.DiskConfig(0, 63, 756, 6, 1).ChangeLetter(kPart, 'R');
  EXPECT_EQ(Read(w3.Text(), ex3), KSERR_BATCH_CONFIG_CHANGED);
  ResetBatchState();
}

TEST_F(BatchFile, AtMost65535OperationsAreListed) {
  ResetBatchState();
  KSBatchMgrExec ex;
  const std::string line = "HIDE " + kId;
  for (int i = 0; i < 0xFFFF; ++i) ASSERT_EQ(ex.CreateBatchObjectFromString(line.c_str()), 0) << i;
  EXPECT_EQ(ex.GetOperationCount(), 0xFFFF);
  EXPECT_EQ(ex.CreateBatchObjectFromString(line.c_str()), KSERR_BATCH_PARSE_HIDE);
  EXPECT_EQ(ex.CreateBatchObjectFromString(("DELETE " + kId).c_str()), KSERR_BATCH_PARSE_DELETE);
  // Lines that are no operations are still taken.
  EXPECT_EQ(ex.CreateBatchObjectFromString("DISK_CONFIG_CHECK Drv:0, OStrt:0, ONum:1, OParTyp:0, OFSTyp:3"), 0);
  ex.PurgeLists();
  EXPECT_EQ(ex.CreateBatchObjectFromString(line.c_str()), 0);
  ResetBatchState();
}

// The mark needs the batch file's name and the Windows partition.
TEST_F(BatchFile, MarkWithoutNameOrWindowsPartitionIs601) {
  ResetBatchState();
  KSBatchMgrExec ex;
  // The machine's C: is no drive: no system directory, so no name.
  EXPECT_EQ(ex.TagBatchFileProcessed("x"), KSERR_BATCH_WRITE);
  EXPECT_NE(m_->Log().find("Unable to get the batch file name."), std::string::npos);
  // A name, but no disks are open: no Windows partition.
  SetBatchFilePath("X:\\b.ksb");
  vt::test::WriteFile(m_->Host("b.ksb"), "VantorelBatch\r\n");
  EXPECT_EQ(ex.TagBatchFileProcessed("x"), KSERR_BATCH_WRITE);
  EXPECT_NE(m_->Log().find("Unable to identify the Windows Partition.  FATAL ERROR"), std::string::npos);
  EXPECT_EQ(ex.ulTagged, 0u);
  EXPECT_EQ(vt::test::ReadFile(m_->Host("b.ksb")), "VantorelBatch\r\n");
  // The executor then runs nothing.
  KSBatchMgrExec run;
  run.AddBatchOperation(new KSBatchHide(UNIQUE_PARTITION_ID{}));
  EXPECT_EQ(run.ExecuteList(), KSERR_BATCH_WRITE);
  EXPECT_EQ(run.pOpHead, nullptr);
  ResetBatchState();
}

}  // namespace
