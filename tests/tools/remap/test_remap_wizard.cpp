// The wizard offscreen: its routes, its checks of the letters, the search
// that cannot be closed but can be stopped, the end page; its pictures go
// to gui-shots/test_tools_remap.
#include <QCoreApplication>
#include <QDir>
#include <QTest>
#include <QTimer>

#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "tests/gui/guitest.h"
#include "tests/tools/remap/remap_machine.h"
#include "tools/remap/remapmain.h"

using namespace remaptest;

namespace {

void Shot(QWidget& w, const char* name) {
  // The page host lays a new page out at the next turn of the event loop.
  QCoreApplication::processEvents();
  QDir().mkpath(guitest::ShotsDir() + QStringLiteral("/test_tools_remap"));
  guitest::Shot(w, QStringLiteral("test_tools_remap/") + QString::fromLatin1(name));
}

}  // namespace

class RemapWizard : public ::testing::Test {
 protected:
  void SetUp() override {
    Application()->SetMessageBoxService(&boxes);
    std::map<std::string, std::string> files = {{"APP.INI", "x=D:\\APP\r\n"}, {"RO.INI", "y=D:\\RO\r\n"}};
    for (int i = 0; i < 30; ++i) files["DIR/F" + std::to_string(i) + ".INI"] = "D:\\F";
    for (const auto& [name, bytes] : files) {
      std::filesystem::create_directories(std::filesystem::path(m.Scratch("in/" + name)).parent_path());
      vt::test::WriteFile(m.Scratch("in/" + name), bytes);
    }
    m.PutTree(m.Scratch("in"));
    m.Attrib("+r", "::/RO.INI");
    m.Merge("SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE",
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Remap]\n\"A\"=\"D:\\\\A\"\n");
    w = std::make_unique<TfrmMain>();
    w->programFolder = kProgramFolder;
    w->Show();
  }
  void TearDown() override {
    if (w) w->Free();
    w.release();
    Application()->SetMessageBoxService(nullptr);
  }
  void Next() { w->btnNext->click(); }
  void Back() { w->btnBack->click(); }
  void Choose(const char* from, const char* to) {
    w->SelectDrives->cbxFrom->setCurrentIndex(from ? w->SelectDrives->cbxFrom->findText(from) : -1);
    w->SelectDrives->cbxTo->setCurrentIndex(to ? w->SelectDrives->cbxTo->findText(to) : -1);
  }

  RemapMachine m;
  ScriptedMessageBoxes boxes;
  std::unique_ptr<TfrmMain> w;
};

TEST_F(RemapWizard, Routes) {
  EXPECT_EQ(w->CurrentIndex(), 0);
  EXPECT_FALSE(w->btnBack->isEnabled());
  Shot(*w, "page0_intro");
  Next();
  EXPECT_EQ(w->CurrentIndex(), 1);
  EXPECT_TRUE(w->NumChanges->radOneDrive->hasFocus() || !w->isActiveWindow());
  Next();  // one drive: straight to the letters
  EXPECT_EQ(w->CurrentIndex(), 3);
  Back();
  EXPECT_EQ(w->CurrentIndex(), 1);
  w->NumChanges->radMoreThanOneDrive->setChecked(true);
  Next();
  EXPECT_EQ(w->CurrentIndex(), 2);
  Shot(*w, "page2_multihelp");
  Next();
  EXPECT_EQ(w->CurrentIndex(), 3);
  Back();  // more than one: back to the help
  EXPECT_EQ(w->CurrentIndex(), 2);
  Next();
  Choose("D:", "E:");
  Shot(*w, "page3_select");
  Next();
  EXPECT_EQ(w->CurrentIndex(), 9);
  // The drive list: the fixed drives only (C: is a folder drive here).
  ASSERT_EQ(w->SearchDrives->lstResults->count(), 1);
  EXPECT_EQ(w->SearchDrives->lstResults->item(0)->text(), "D:");
  Shot(*w, "page9_drives");
  Back();
  EXPECT_EQ(w->CurrentIndex(), 3);
  EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(RemapWizard, LetterChecks) {
  Next();
  Next();
  ASSERT_EQ(w->CurrentIndex(), 3);
  Choose("D:", nullptr);
  Next();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, TlngForm::GetString(MsgId{299}));
  EXPECT_EQ(boxes.shown[0].flags & MB_ICON_MASK, MB_ICONERROR);
  EXPECT_EQ(w->CurrentIndex(), 3);
  // C: asks with No as the default; No (or closing the box) stays.
  Choose("C:", "E:");
  Next();
  ASSERT_EQ(boxes.shown.size(), 2u);
  EXPECT_EQ(boxes.shown[1].text, TlngForm::GetString(MsgId{296}));
  EXPECT_EQ(boxes.shown[1].flags & MB_BUTTON_MASK, MB_YESNO);
  EXPECT_TRUE(boxes.shown[1].flags & MB_DEFBUTTON2);
  EXPECT_EQ(w->CurrentIndex(), 3);
  boxes.answers.push_back(IDYES);
  Next();
  EXPECT_EQ(w->CurrentIndex(), 9);
  // The same letter twice is not refused.
  Back();
  Choose("E:", "E:");
  Next();
  EXPECT_EQ(w->CurrentIndex(), 9);
}

// While the search runs the window refuses to close; Cancel stops it and the
// files found so far are kept, the registry is not searched.
TEST_F(RemapWizard, SearchCannotCloseButStops) {
  Next();
  Next();
  Choose("D:", "E:");
  Next();
  ASSERT_EQ(w->CurrentIndex(), 9);
  bool closed = true;
  int attempts = 0;
  std::function<void()> poke = [&] {
    if (w->CurrentIndex() != 4) return;
    ++attempts;
    closed = w->Close();
    Shot(*w, "page4_searching");
    w->btnCancel->click();
  };
  QTimer t;
  QObject::connect(&t, &QTimer::timeout, [&] { poke(); });
  t.start(0);
  Next();
  t.stop();
  ASSERT_GE(attempts, 1);
  EXPECT_FALSE(closed);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->CurrentIndex(), 5);
  EXPECT_EQ(w->Current()->App().list.regCount, 0);
  EXPECT_LT(w->Current()->App().list.fileCount, 32);
  EXPECT_EQ(w->Results->lblRegisterFound->text(), "0");
  // After the search the window closes again.
  EXPECT_TRUE(w->MayClose());
}

// One drive letter: the change runs, the end page counts the read-only file
// it could not change and offers only Finish.
TEST_F(RemapWizard, ChangeAndEndPage) {
  Next();
  Next();
  Choose("D:", "E:");
  Next();
  Next();  // search
  ASSERT_EQ(w->CurrentIndex(), 5);
  EXPECT_EQ(w->Results->lblFilesFound->text(), "32");
  EXPECT_EQ(w->Results->lblRegisterFound->text(), "1");
  Shot(*w, "page5_results");
  w->Results->radViewChanges->setChecked(true);
  Next();
  ASSERT_EQ(w->CurrentIndex(), 6);
  ASSERT_EQ(w->DetailedResults->lstResults->count(), 33);
  Shot(*w, "page6_details");
  // Leave the first line out with the space key.
  w->DetailedResults->lstResults->setCurrentRow(0);
  QTest::keyClick(w->DetailedResults->lstResults, Qt::Key_Space);
  EXPECT_FALSE(w->DetailedResults->lstResults->Marked(0));
  const std::string skipped = [&] {
    std::string d;
    static_cast<remap::ChangeItem*>(w->DetailedResults->lstResults->Object(0))->Describe(&d);
    return d.substr(1);
  }();
  Next();  // the question: No stays
  EXPECT_EQ(w->CurrentIndex(), 6);
  EXPECT_EQ(boxes.shown.back().text, TlngForm::GetString(MsgId{293}));
  boxes.answers.push_back(IDYES);
  Next();
  ASSERT_EQ(w->CurrentIndex(), 8);
  Shot(*w, "page8_complete");
  const remap::ApplyCounts& c = w->LastCounts();
  EXPECT_EQ(c.selected, 32);
  EXPECT_EQ(c.failed, 1);
  EXPECT_EQ(w->Complete->lblPageHeader->text(), "Process Incomplete");
  EXPECT_TRUE(w->Complete->lblSummary->text().contains("1 could not be changed"));
  EXPECT_FALSE(w->btnCancel->isEnabled());
  EXPECT_FALSE(w->btnBack->isEnabled());
  EXPECT_FALSE(w->Complete->btnStartAgain->isVisibleTo(w->Complete));
  EXPECT_EQ(w->btnNext->text(), "&Finish");
  // The files as mtools reads them.
  w32ResetMachineForTesting();
  EXPECT_EQ(vt::test::Run(m.Mtool("mtype", {"::/APP.INI"})).out, "x=E:\\APP\r\n");
  EXPECT_EQ(vt::test::Run(m.Mtool("mtype", {"::/RO.INI"})).out, "y=D:\\RO\r\n");
  EXPECT_EQ(skipped.rfind("D:\\", 0), 0u);
  Next();
  EXPECT_FALSE(w->isVisible());
}

// After "More than one drive letter changed" the end page offers Start
// Again, which returns to the letters with the last choice kept.
TEST_F(RemapWizard, StartAgainAfterMoreThanOne) {
  Next();
  w->NumChanges->radMoreThanOneDrive->setChecked(true);
  Next();
  Next();
  Choose("D:", "E:");
  Next();
  Next();
  boxes.answers.push_back(IDYES);
  Next();
  ASSERT_EQ(w->CurrentIndex(), 8);
  EXPECT_TRUE(w->Complete->btnStartAgain->isVisibleTo(w->Complete));
  w->Complete->btnStartAgain->click();
  EXPECT_EQ(w->CurrentIndex(), 3);
  EXPECT_EQ(w->SelectDrives->cbxFrom->currentText(), "D:");
  EXPECT_EQ(w->SelectDrives->cbxTo->currentText(), "E:");
  EXPECT_TRUE(w->btnCancel->isEnabled());
}

// Every drive left out: no file is searched, the registry still is.
TEST_F(RemapWizard, NoDriveSearchesOnlyTheRegistry) {
  Next();
  Next();
  Choose("D:", "E:");
  Next();
  ASSERT_EQ(w->CurrentIndex(), 9);
  w->SearchDrives->lstResults->setCurrentRow(0);
  QTest::keyClick(w->SearchDrives->lstResults, Qt::Key_Space);
  EXPECT_FALSE(w->SearchDrives->lstResults->Marked(0));
  Next();
  ASSERT_EQ(w->CurrentIndex(), 5);
  EXPECT_EQ(w->Results->lblFilesFound->text(), "0");
  EXPECT_EQ(w->Results->lblRegisterFound->text(), "1");
  // Back checks the drives again on page 9, the mark kept.
  Back();
  EXPECT_EQ(w->CurrentIndex(), 9);
  EXPECT_FALSE(w->SearchDrives->lstResults->Marked(0));
}
