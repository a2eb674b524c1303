// "/BATCHFILE": hand-written batch files in the machine's system folder,
// the confirmation form answered from a timer, the drives judged by mtype.
#include <QCoreApplication>
#include <QDir>
#include <QTimer>

#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "tests/gui/guitest.h"
#include "tests/tools/remap/remap_machine.h"
#include "tools/remap/remapmain.h"

using namespace remaptest;

namespace {

std::string Rec(char o, char n, int type = 3) {
  return std::string("LETT_RUNE ODrvLetter:") + o + ", NDrvLetter:" + n + ", DrvType:" + std::to_string(type) + "\r\n";
}

const std::string kTag = "BATCH_FILE_PROCESSED\r\n";
const std::string kHead = "KSBATCH 1\r\n\r\n";

}  // namespace

class RemapBatchMode : public ::testing::Test {
 protected:
  void Make(const std::string& drives = "") {
    m = std::make_unique<RemapMachine>(drives);
    std::map<std::string, std::string> files = {{"A.INI", "a=D:\\A\r\n"}, {"B.INI", "b=E:\\B\r\n"}, {"C.BAT", "c:\\x f:\\y\r\n"}};
    std::filesystem::create_directories(m->Scratch("in"));
    for (const auto& [name, bytes] : files) vt::test::WriteFile(m->Scratch("in/" + name), bytes);
    m->PutTree(m->Scratch("in"));
    Application()->SetMessageBoxService(&boxes);
    main = std::make_unique<TfrmMain>();
    main->programFolder = kProgramFolder;
    progress = std::make_unique<TfrmCommandLineProgress>();
    confirm = std::make_unique<TConfirmMappingsForm>();
  }
  void TearDown() override {
    if (confirm) confirm.release()->Free();
    if (progress) progress.release()->Free();
    if (main) main.release()->Free();
    Application()->SetMessageBoxService(nullptr);
  }
  // C: is a folder drive (remote): the batch file lies in its root.
  void Batch(const std::string& text) {
    vt::test::WriteFile(m->Host("KS_VT40.KSB"), text);
    w32ResetMachineForTesting();
  }
  // Runs the batch mode; the confirmation, when shown, is answered with
  // `answer` after its lines are kept.
  bool RunMode(int answer = mrOk, const char* line = "LETTRNNT.EXE /batchfile") {
    shownLines.clear();
    confirmShown = false;
    QTimer::singleShot(0, [&, answer] {
      if (!confirm->isVisible()) return;
      confirmShown = true;
      for (int i = 0; i < confirm->lbxMappings->count(); ++i)
        shownLines.push_back(confirm->lbxMappings->item(i)->text().toStdString());
      QDir().mkpath(guitest::ShotsDir() + QStringLiteral("/test_tools_remap"));
      guitest::Shot(*confirm, QStringLiteral("test_tools_remap/confirm"));
      (answer == mrOk ? confirm->Button1 : confirm->Button2)->click();
    });
    const bool handled = RunBatchFileMode(line, main.get(), progress.get(), confirm.get());
    QCoreApplication::processEvents();
    w32ResetMachineForTesting();
    return handled;
  }
  std::string Type(const char* path) { return vt::test::Run(m->Mtool("mtype", {path})).out; }

  std::unique_ptr<RemapMachine> m;
  ScriptedMessageBoxes boxes;
  std::unique_ptr<TfrmMain> main;
  std::unique_ptr<TfrmCommandLineProgress> progress;
  std::unique_ptr<TConfirmMappingsForm> confirm;
  std::vector<std::string> shownLines;
  bool confirmShown = false;
};

// A chain in the worst order: every reference ends on its own new letter.
TEST_F(RemapBatchMode, ChainRunsInSafeOrder) {
  Make();
  Batch(kTag + kHead + Rec('D', 'E') + Rec('F', 'G') + Rec('E', 'F') + "\r\n");
  EXPECT_TRUE(RunMode());
  ASSERT_TRUE(confirmShown);
  EXPECT_EQ(shownLines, (std::vector<std::string>{
                            "1)  Search for references to: F: and replace them with: G:  (Local drive)",
                            "2)  Search for references to: E: and replace them with: F:  (Local drive)",
                            "3)  Search for references to: D: and replace them with: E:  (Local drive)"}));
  EXPECT_EQ(Type("::/A.INI"), "a=E:\\A\r\n");
  EXPECT_EQ(Type("::/B.INI"), "b=F:\\B\r\n");
  EXPECT_EQ(Type("::/C.BAT"), "c:\\x g:\\y\r\n");
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_FALSE(progress->isVisible());
}

// A swap has no safe order: refused in words, nothing changed.
TEST_F(RemapBatchMode, SwapRefused) {
  Make();
  Batch(kTag + Rec('D', 'E') + Rec('E', 'D'));
  EXPECT_TRUE(RunMode());
  EXPECT_FALSE(confirmShown);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_TRUE(boxes.shown[0].text.contains("circle")) << boxes.shown[0].text.toStdString();
  EXPECT_EQ(Type("::/A.INI"), "a=D:\\A\r\n");
  EXPECT_EQ(Type("::/B.INI"), "b=E:\\B\r\n");
}

// Reading errors are shown with their number and text; nothing changes.
TEST_F(RemapBatchMode, ReadingErrorsShown) {
  Make();
  struct Case {
    std::string text;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {kTag + Rec('D', 'E') + "HIDE x\rLTCHECK\r\n", "Error #603"},
      {kTag + std::string(1500, 'x') + "\r\n" + Rec('D', 'E'), "Error #603"},
      {kTag + "LETT_RUNE ODrvLetter:D, DrvType:3\r\n", "Error #610: Error trying to parse Lett Rune command"},
  };
  for (const Case& c : cases) {
    boxes.shown.clear();
    Batch(c.text);
    EXPECT_TRUE(RunMode());
    EXPECT_FALSE(confirmShown);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_TRUE(boxes.shown[0].text.startsWith(c.shown)) << boxes.shown[0].text.toStdString();
    EXPECT_EQ(boxes.shown[0].flags & MB_ICON_MASK, MB_ICONERROR);
  }
  EXPECT_EQ(Type("::/A.INI"), "a=D:\\A\r\n");
}

// A CD-ROM record takes the letter the CD-ROM drive has now.
TEST_F(RemapBatchMode, CdromRecordTakesTheDrivesLetter) {
  Make("R=cdrom\n");
  Batch(kTag + Rec('D', 'Q', 5));
  EXPECT_TRUE(RunMode());
  EXPECT_EQ(shownLines, std::vector<std::string>{
                            "1)  Search for references to: D: and replace them with: R:  (CD-ROM drive)"});
  EXPECT_EQ(Type("::/A.INI"), "a=R:\\A\r\n");
}

// A removable record without a removable drive is left out and named, and
// never writes a NUL letter.
TEST_F(RemapBatchMode, RecordWithoutItsDriveLeftOut) {
  Make();
  Batch(kTag + Rec('D', 'A', 2) + Rec('E', 'F'));
  EXPECT_TRUE(RunMode());
  ASSERT_EQ(shownLines.size(), 2u);
  EXPECT_EQ(shownLines[0], "1)  Search for references to: E: and replace them with: F:  (Local drive)");
  EXPECT_NE(shownLines[1].find("Left out: D:"), std::string::npos) << shownLines[1];
  EXPECT_EQ(Type("::/A.INI"), "a=D:\\A\r\n");
  EXPECT_EQ(Type("::/B.INI"), "b=F:\\B\r\n");
}

// The wizard runs instead: no switch, an untagged file, a tag with an
// error, no batch file, Cancel on the confirmation.
TEST_F(RemapBatchMode, WizardRunsOtherwise) {
  Make();
  Batch(kTag + Rec('D', 'E'));
  EXPECT_FALSE(RunMode(mrOk, "LETTRNNT.EXE"));
  EXPECT_FALSE(confirmShown);
  Batch(kHead + Rec('D', 'E'));
  EXPECT_FALSE(RunMode());
  Batch("BATCH_FILE_PROCESSED 2014 A change of this partition was interrupted\r\n" + Rec('D', 'E'));
  EXPECT_FALSE(RunMode());
  EXPECT_FALSE(confirmShown);
  std::filesystem::remove(m->Host("KS_VT40.KSB"));
  w32ResetMachineForTesting();
  EXPECT_FALSE(RunMode());
  Batch(kTag + Rec('D', 'E'));
  EXPECT_FALSE(RunMode(mrCancel));
  EXPECT_TRUE(confirmShown);
  EXPECT_EQ(Type("::/A.INI"), "a=D:\\A\r\n");
  EXPECT_TRUE(boxes.shown.empty());
}

// Cancel on the progress form stops the chain: the later letters are not
// remapped and the user is told.
TEST_F(RemapBatchMode, CancelStopsTheChain) {
  Make();
  Batch(kTag + Rec('E', 'F') + Rec('D', 'E'));
  QTimer t;
  QObject::connect(&t, &QTimer::timeout, [&] {
    if (progress->isVisible() && progress->cancelTag == 0) {
      QDir().mkpath(guitest::ShotsDir() + QStringLiteral("/test_tools_remap"));
      guitest::Shot(*progress, QStringLiteral("test_tools_remap/batch_progress"));
      progress->btnCancel->click();
    }
  });
  t.start(0);
  EXPECT_TRUE(RunMode());
  t.stop();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_TRUE(boxes.shown[0].text.contains("stopped")) << boxes.shown[0].text.toStdString();
  EXPECT_EQ(Type("::/A.INI"), "a=D:\\A\r\n");  // D: to E: never ran
}
