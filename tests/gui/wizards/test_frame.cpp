// The wizard frame on its own (no disks): geometry, colours and button places
// by pixels, the five button states and moves through a small table by
// clicks and keys.
#include <QApplication>
#include <QTest>
#include <QTimer>

#include "gui/wizards/basewizard.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "tests/gui/wizards/wiztest.h"

namespace {

// Three pages: a first, a middle one whose Next is refused while `refuse`,
// and a last one made anew on each visit.
class TfrmSample : public TfrmBaseWizard {
 public:
  TfrmSample() {
    for (int i = 0; i < 2; ++i) SetPage(i, MakeNamed(i));
    Moves = {{0, 1, kWizNone, TWizardButtons::First, 11},
             {1, 2, 0, TWizardButtons::Middle, 12},
             {2, kWizClose, 1, TWizardButtons::Last, 13, true}};
    CreateForm();
  }
  bool refuse = false;
  int made = 0;
  int applied = 0;

 protected:
  TForm* MakeNamed(int i) {
    auto* p = new TfrmBaseWizardPage(nullptr);
    p->lblPageHeader->setText(QStringLiteral("Page %1").arg(i));
    return p;
  }
  TForm* MakePage(int index) override {
    ++made;
    return MakeNamed(index);
  }
  int LeavePage(int page, int next) override {
    if (page == 1 && refuse) return kWizStay;
    if (page == 2) ++applied;
    return next;
  }
};

struct Buttons {
  bool back, next, cancel, hint;
  const char* caption;
};

void ExpectButtons(TfrmBaseWizard& w, const Buttons& b, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(w.btnBack->isEnabled(), b.back);
  EXPECT_EQ(w.btnNext->isEnabled(), b.next);
  EXPECT_EQ(w.btnCancel->isEnabled(), b.cancel);
  EXPECT_EQ(w.btnHint->isEnabled(), b.hint);
  EXPECT_EQ(w.btnNext->text(), QString::fromUtf8(b.caption));
}

TEST(WizardFrame, GeometryColoursAndButtonPlaces) {
  TfrmSample w;
  w.Show();
  QApplication::processEvents();
  EXPECT_EQ(w.size(), QSize(532, 355));
  EXPECT_EQ(w.pnlFormBase->geometry(), QRect(149, 12, 372, 265));
  EXPECT_EQ(w.imgMain->size(), QSize(136, 265));
  EXPECT_EQ(w.Bevel1->geometry().top(), 291);
  for (QPushButton* b : {w.btnHint, w.btnBack, w.btnNext, w.btnCancel}) {
    EXPECT_EQ(b->size(), QSize(98, 26)) << b->objectName().toStdString();
    EXPECT_EQ(b->y(), 313);
  }
  EXPECT_TRUE(w.btnNext->isDefault());
  const QImage img = wiztest::Shot(w, "frame-first");
  // The page host's colour shows beside the header.
  EXPECT_EQ(guitest::At(img, 149 + 360, 12 + 100), QColor(237, 237, 247));
  EXPECT_EQ(guitest::At(img, 149 + 5, 12 + 240), QColor(237, 237, 247));
  // The buttons: their faces lie at their places, the frame's texture between.
  const QColor between = guitest::At(img, 320 - 10, 326);
  for (int x : {8 + 49, 214 + 49, 316 + 49, 426 + 49}) {
    EXPECT_NE(guitest::At(img, x, 313 + 2), between) << x;
  }
  EXPECT_NE(guitest::At(img, 160, 326), QColor(237, 237, 247));  // texture, not the host
  // The picture at the left is there.
  EXPECT_NE(guitest::At(img, 70, 40), guitest::At(img, 200, 40));
}

TEST(WizardFrame, FiveButtonStates) {
  TfrmSample w;
  const struct {
    TWizardButtons s;
    Buttons b;
  } rows[] = {
      {TWizardButtons::First, {false, true, true, true, "&Next >"}},
      {TWizardButtons::Middle, {true, true, true, true, "&Next >"}},
      {TWizardButtons::Last, {true, true, true, true, "&Finish"}},
      {TWizardButtons::Done, {true, true, false, true, "E&xit"}},
      {TWizardButtons::Processing, {false, false, true, false, "&Next >"}},
  };
  for (const auto& r : rows) {
    w.SetButtons(r.s);
    ExpectButtons(w, r.b, std::to_string(static_cast<int>(r.s)));
  }
}

TEST(WizardFrame, MovesByClicksAndKeys) {
  TfrmSample w;
  w.Show();
  QApplication::setActiveWindow(&w);
  w.activateWindow();
  QApplication::processEvents();
  Application()->HelpFile = QStringLiteral("C:\\VANTOREL\\VT40.HLP");
  EXPECT_EQ(w.CurrentIndex(), 0);
  EXPECT_EQ(w.HelpNumber(), 11);
  ExpectButtons(w, {false, true, true, true, "&Next >"}, "start");
  wiztest::Alt(w, Qt::Key_N);
  EXPECT_EQ(w.CurrentIndex(), 1);
  EXPECT_EQ(w.HelpNumber(), 12);
  ExpectButtons(w, {true, true, true, true, "&Next >"}, "middle");
  // A refused Next stays, with the state as it was.
  w.refuse = true;
  QTest::keyClick(w.CurrentPage(), Qt::Key_Return);
  EXPECT_EQ(w.CurrentIndex(), 1);
  ExpectButtons(w, {true, true, true, true, "&Next >"}, "refused");
  w.refuse = false;
  QTest::keyClick(&w, Qt::Key_Return);
  EXPECT_EQ(w.CurrentIndex(), 2);
  EXPECT_EQ(w.made, 1);
  ExpectButtons(w, {true, true, true, true, "&Finish"}, "last");
  wiztest::Shot(w, "frame-last");
  wiztest::Alt(w, Qt::Key_B);
  EXPECT_EQ(w.CurrentIndex(), 1);
  w.btnNext->click();
  EXPECT_EQ(w.made, 2);  // the last page is new on each visit
  w.btnBack->click();
  w.btnBack->click();
  EXPECT_EQ(w.CurrentIndex(), 0);
  ExpectButtons(w, {false, true, true, true, "&Next >"}, "back to first");
  // Hints opens the help at the page's number.
  w.btnHint->click();
  ASSERT_FALSE(Application()->HelpCalls().empty());
  EXPECT_EQ(Application()->HelpCalls().back().data, 11);
  // Escape is Cancel.
  QTest::keyClick(w.CurrentPage(), Qt::Key_Escape);
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(w.applied, 0);
}

TEST(WizardFrame, FinishAndCancelEndAModalRun) {
  for (bool finish : {true, false}) {
    TfrmSample w;
    QTimer::singleShot(0, &w, [&] {
      w.btnNext->click();
      w.btnNext->click();
      if (finish)
        w.btnNext->click();
      else
        QTest::keyClick(&w, Qt::Key_Escape);
    });
    const int r = w.ShowModal();
    EXPECT_EQ(r, finish ? mrOk : mrCancel);
    EXPECT_EQ(w.applied, finish ? 1 : 0);
  }
  // A caller that redraws after every run gets mrOk from Cancel too.
  TfrmSample w;
  w.CancelResult = mrOk;
  QTimer::singleShot(0, &w, [&] { w.btnCancel->click(); });
  EXPECT_EQ(w.ShowModal(), mrOk);
}

}  // namespace
