// The analyze wizard: disk setups to recommendations, the recommendation
// page's Previous and Next, and a recommended wizard run from it through the
// main window's command, its queue shown there afterwards.
#include "tests/gui/wizards/wizmachine.h"

namespace {

using namespace wiztest;

// Builds small disk images, lets the analyze wizard judge them and compares its findings with a
// table. A row's name picks the layout in LayOut, disk1ReadOnly hides the second drive as well,
// and the three remaining flags are both the expected findings and the source of the expected page
// list. The first test pages through the findings and leaves without running one. The second
// drives two nested modal wizards from a timer and checks what stays queued.
struct DiskSetup {
  const char* name;
  bool disk1ReadOnly;
  bool reclaim, redistribute, create;
};

class Analyze : public WizardMachine {
 protected:
  // The images are partitioned, formatted and filled before Boot and Open, so the engine reads
  // finished disks. A name that matches no branch writes no partition table and raises no error,
  // so the spelling in the test rows has to match exactly.
  void LayOut(const std::string& name) {
    MakeMachine(name == "uneven free space" ? "512M" : "256M");
    if (name == "one primary filling the disk") {
      vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(32 * C - 63) + ", type=6\n");
      // 32 cylinders are about 514,000 sectors. At 8 sectors per cluster that gives some 64,000
      // clusters, just under the FAT16 limit of 65,524; 4 per cluster would double the count and
      // pass it.
      MkFat(63, 32 * C - 63, {"-F", "16", "-s", "8"}, "ALL");
    } else if (name == "small free slot and logicals" || name == "all read-only") {
      vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(10 * C - 63) + ", type=6\nstart=" + S(10 * C) +
                                   ", size=" + S(22 * C) + ", type=5\n");
      Logicals(10 * C, {{10 * C + T, 22 * C - T, 6}});
      MkFat(63, 10 * C - 63, {"-F", "16", "-s", "4"}, "PRI");
      // Used space plus 100 MB passes the size of both partitions here: 30 + 100 against about 78
      // MB, and 100 + 100 against about 173 MB.
      AddFiles(63, 1, 30 * 1048576, "P");
      MkFat(10 * C + T, 22 * C - T, {"-F", "16", "-s", "8"}, "LOG");
      AddFiles(10 * C + T, 1, 100 * 1048576, "L");
    } else if (name == "uneven free space") {
      // Partitions above their minimum (used + 100 MB), which the analysis
      // leaves resizable.
      vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(18 * C - 63) + ", type=6\nstart=" + S(18 * C) +
                                   ", size=" + S(18 * C) + ", type=6\nstart=" + S(36 * C) + ", size=" + S(18 * C) +
                                   ", type=6\n");
      MkFat(63, 18 * C - 63, {"-F", "16", "-s", "8"}, "ONE");
      AddFiles(63, 1, 2 * 1048576, "A");
      MkFat(18 * C, 18 * C, {"-F", "16", "-s", "8"}, "TWO");
      AddFiles(18 * C, 1, 20 * 1048576, "B");
      MkFat(36 * C, 18 * C, {"-F", "16", "-s", "8"}, "THREE");
      // Each partition is about 141 MB. The fills of 2, 20 and 40 MB give minimums near 102, 120
      // and 140 MB, so a larger fill here would leave the third no room to shrink.
      AddFiles(36 * C, 1, 40 * 1048576, "C");
    } else if (name == "one Linux partition") {
      // Only the table entry is written; no file system is made inside it.
      vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(32 * C - 63) + ", type=83\n");
    } else if (name == "large clusters") {
      vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(18 * C - 63) + ", type=6\nstart=" + S(18 * C) +
                                   ", size=" + S(5 * C) + ", type=5\n");
      Logicals(18 * C, {{18 * C + T, 5 * C - T, 6}});
      MkFat(63, 18 * C - 63, {"-F", "16", "-s", "64"}, "SLACK");
      // With 64 sectors per cluster, each 1200-byte file occupies 32 KB, so 60 files take nearly 2
      // MB for 72,000 bytes of data.
      AddFiles(63, 60, 1200, "S");
      MkFat(18 * C + T, 5 * C - T, {"-F", "16", "-s", "4"}, "LOG");
    }
    Boot();
    Open();
    // Disk 1 (C:) is left out of every analysis here.
    gEngine->GetPreferences()->SetDriveReadOnly(0, 1);
  }
};

TEST_F(Analyze, SetupsToRecommendations) {
  const DiskSetup rows[] = {
      {"all read-only", true, false, false, false},
      {"one primary filling the disk", false, true, false, true},  // 4 KB clusters a FAT16 this size must have
      {"small free slot and logicals", false, false, false, false},
      {"uneven free space", false, true, true, true},  // all three: 4 KB clusters again
      {"large clusters", false, true, true, true},  // the big one mostly empty beside a small one
      {"one Linux partition", false, false, false, true},
  };
  for (const DiskSetup& r : rows) {
    SCOPED_TRACE(r.name);
    LayOut(r.name);
    if (r.disk1ReadOnly) gEngine->GetPreferences()->SetDriveReadOnly(1, 1);
    auto* w = new TfrmAnalyze(form);
    ShowWizard(*w);
    w->btnNextClick();
    EXPECT_EQ(w->reclaim, r.reclaim);
    EXPECT_EQ(w->redistribute, r.redistribute);
    EXPECT_EQ(w->create, r.create);
    // The number of expected findings also decides the page: none leads to page 1, one or more to
    // page 2.
    const int count = int{r.reclaim} + int{r.redistribute} + int{r.create};
    std::string shot = std::string("analyze-") + r.name;
    std::replace(shot.begin(), shot.end(), ' ', '-');
    if (count == 0) {
      EXPECT_EQ(w->CurrentIndex(), 1);
      EXPECT_EQ(w->CurrentPage()->findChild<QLabel*>(QStringLiteral("lblPageHeader"))->text(),
                QStringLiteral("System looks good"));
      EXPECT_EQ(w->btnNext->text(), QStringLiteral("E&xit"));
      EXPECT_FALSE(w->btnCancel->isEnabled());
      EXPECT_FALSE(w->btnBack->isEnabled());
      Shot(*w, shot.c_str());
    } else {
      ASSERT_EQ(w->CurrentIndex(), 2);
      EXPECT_EQ(w->btnNext->text(), QStringLiteral("&Finish"));
      TfrmAnalyzeRecommend* rec = w->RecommendPage();
      ASSERT_EQ(rec->list.size(), count);
      // The pages in order: redistribute, reclaim, create.
      std::vector<TForm*> want;
      // Pages 3 to 5 are shown inside the recommendation page's panel, so the wizard's own index
      // stays at 2 while paging.
      if (r.redistribute) want.push_back(w->Page(3));
      if (r.reclaim) want.push_back(w->Page(4));
      if (r.create) want.push_back(w->Page(5));
      for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rec->pnlFormBase->Form(), want[static_cast<size_t>(i)]);
        EXPECT_EQ(rec->btnBack->isEnabled(), i > 0);
        EXPECT_EQ(rec->btnNext->isEnabled(), i + 1 < count);
        Shot(*w, (shot + "-" + std::to_string(i)).c_str());
        // On the last finding this button is disabled and click() does nothing. With three
        // findings, two clicks advance, and the two Back clicks below return to position 0.
        rec->btnNext->click();
      }
      for (int i = count - 1; i > 0; --i) rec->btnBack->click();
      EXPECT_EQ(rec->position, 0);
      EXPECT_FALSE(rec->btnBack->isEnabled());
    }
    w->btnNextClick();  // Finish or Exit
    EXPECT_FALSE(w->isVisible());
    w->Free();
    // Checked while the engine is still up; the form is then closed before its machine goes, and
    // the next row starts from a new one.
    EXPECT_FALSE(gEngine->HasPendingChanges());
    CloseForm();
    m_.reset();
  }
}

// From the main window: Analyze, the create recommendation run once (its
// button then off), Finish; the main window shows the queued operations.
TEST_F(Analyze, ARecommendedWizardRunsOnceAndItsQueueShows) {
  LayOut("one primary filling the disk");
  int step = 0;
  bool buttonOffAfter = false;
  int createRuns = 0;
  auto* driver = new QTimer(form);
  driver->setInterval(10);
  // RunDialogCommand blocks in a modal loop, so the wizards are operated from this handler. It
  // holds references to the test's locals, hence the stop() before they are read and go out of
  // scope.
  QObject::connect(driver, &QTimer::timeout, [&] {
    QWidget* top = QApplication::activeModalWidget();
    if (auto* c = dynamic_cast<TfrmCreate*>(top); c && c->isVisible()) {
      // Page 3 has no case because the FAT path goes from page 2 straight to 4.
      switch (c->CurrentIndex()) {
        case 0: c->btnNextClick(); break;
        case 1:
          c->DrivePage()->lstDrives->SetItemIndex(1);
          c->btnNextClick();
          break;
        case 2: case 4: c->btnNextClick(); break;
        case 5:
          c->LabelPage()->edtLabel->setText(QStringLiteral("DATA"));
          c->btnNextClick();
          break;
        case 6:
          // Counted per press of Finish: a refused one would leave page 6 up and be counted again
          // on the next tick.
          ++createRuns;
          c->btnNextClick();
          break;
      }
      return;
    }
    auto* a = dynamic_cast<TfrmAnalyze*>(top);
    if (!a || !a->isVisible()) return;
    if (step == 0 && a->CurrentIndex() == 0) {
      a->btnNextClick();
      step = 1;
    } else if (step == 1 && a->CurrentIndex() == 2) {
      step = 2;
      // The click runs the create wizard modally: from outside this timer's
      // handler, so that the timer keeps driving inside that run.
      QTimer::singleShot(0, a, [&, a] {
        // click() returns only after the create wizard has closed, so the next line sees the
        // button's state after the run. Until then step stays 2, which keeps the driver from
        // touching the analyze wizard.
        a->RecommendationPage(5)->btnRebalance->click();
        buttonOffAfter = !a->RecommendationPage(5)->btnRebalance->isEnabled();
        step = 3;
      });
    } else if (step == 3) {
      Shot(*a, "analyze-after-create");
      a->btnNextClick();
      step = 4;
    }
  });
  driver->start();
  form->RunDialogCommand("Analyze Wizard");
  driver->stop();
  EXPECT_EQ(step, 4);
  EXPECT_EQ(createRuns, 1);
  EXPECT_TRUE(buttonOffAfter);
  EXPECT_TRUE(gEngine->HasPendingChanges());
  EXPECT_NE(form->barStatus->PanelText(1), QStringLiteral("0 operations pending"));
  // Accepts singular or plural wording, since the number of queued operations is left open.
  EXPECT_TRUE(form->barStatus->PanelText(1).endsWith(QStringLiteral("pending"))) << form->barStatus->PanelText(1).toStdString();
  Shot(*form, "analyze-main-window");
}

}  // namespace
