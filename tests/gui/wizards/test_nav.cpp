// Each wizard's moves as a table: after each Next, Back, Cancel, Alt+N,
// Alt+B, Enter or Escape the page shown, the four buttons, Next's caption and
// the help number Hints opens; confirm pages are new objects on every visit.
// Every page is saved as a picture.  Nothing is queued by any of it.
#include "tests/gui/wizards/wizmachine.h"

namespace {

using namespace wiztest;
using Act = std::function<void(TfrmBaseWizard&)>;

// One step of a table and what must hold after it. When page is -1 the state and help values are
// not looked at. A false renewed leaves the page's identity unchecked; it does not claim that the
// page is the old one.
struct Row {
  const char* act;   // next, back, altn, altb, enter, esc, cancel; "" for the start
  int page;          // -1: the wizard closed
  TWizardButtons state;
  int help;
  bool renewed = false;  // the page is a new object
  Act before = nullptr;  // done on the page before the act
};

struct Expect {
  bool back, next, cancel, hint;
  const char* caption;
};

// The expected buttons are spelled out here and not read from the wizard, so a wrong state in the
// frame cannot confirm itself.
Expect Of(TWizardButtons s) {
  switch (s) {
    case TWizardButtons::First: return {false, true, true, true, "&Next >"};
    case TWizardButtons::Middle: return {true, true, true, true, "&Next >"};
    case TWizardButtons::Last: return {true, true, true, true, "&Finish"};
    case TWizardButtons::Done: return {true, true, false, true, "E&xit"};
    case TWizardButtons::Processing: return {false, false, true, false, "&Next >"};
  }
  return {};
}

// An empty act matches no branch and does nothing, which lets the first row check the wizard as it
// opens. A misspelt act would do nothing as well.
void Do(TfrmBaseWizard& w, const std::string& act) {
  if (act == "next") w.btnNext->click();
  else if (act == "back") w.btnBack->click();
  else if (act == "cancel") w.btnCancel->click();
  else if (act == "altn") Alt(w, Qt::Key_N);
  else if (act == "altb") Alt(w, Qt::Key_B);
  else if (act == "enter") Key(w, Qt::Key_Return);
  else if (act == "esc") Key(w, Qt::Key_Escape);
}

// Runs the rows in order on one wizard, each starting from the page the row before left. A failed
// ASSERT ends this table only, and the caller goes on with the next wizard.
void RunTable(TfrmBaseWizard& w, const std::vector<Row>& rows, const std::string& name) {
  ShowWizard(w);
  // A QPointer turns null when its page is destroyed, so it shows that the old page is gone even
  // if the new one gets the same address.
  QPointer<TForm> last;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(name + " row " + std::to_string(i) + " " + r.act);
    if (r.before) r.before(w);
    Do(w, r.act);
    // A closed wizard has no page to check, so such a row must be the last; rows after it would
    // not run.
    if (r.page < 0) {
      EXPECT_FALSE(w.isVisible());
      return;
    }
    ASSERT_TRUE(w.isVisible());
    ASSERT_EQ(w.CurrentIndex(), r.page);
    const Expect e = Of(r.state);
    EXPECT_EQ(w.btnBack->isEnabled(), e.back);
    EXPECT_EQ(w.btnNext->isEnabled(), e.next);
    EXPECT_EQ(w.btnCancel->isEnabled(), e.cancel);
    EXPECT_EQ(w.btnHint->isEnabled(), e.hint);
    EXPECT_EQ(w.btnNext->text(), QString::fromUtf8(e.caption));
    EXPECT_EQ(w.CurrentPage()->pos(), QPoint(0, 0));
    // The count is taken before the click, so a help call left from an earlier row cannot pass for
    // this one.
    const size_t calls = Application()->HelpCalls().size();
    w.btnHint->click();
    ASSERT_EQ(Application()->HelpCalls().size(), calls + 1);
    EXPECT_EQ(Application()->HelpCalls().back().data, r.help);
    if (r.renewed) {
      // On the first renewed visit the pointer is still null and this holds by itself. From the
      // second visit on it proves that the earlier page was destroyed.
      EXPECT_TRUE(last.isNull()) << "the confirm page of the visit before is gone";
      last = w.CurrentPage();
    }
    // The row number keeps the pictures apart when a table visits the same page more than once.
    Shot(w, (name + "-" + std::to_string(r.page) + "-" + std::to_string(i)).c_str());
  }
}

class Navigation : public WizardMachine {
 protected:
  // Disk 1: a FAT16 of 8 KB clusters holding many small files, a FAT16
  // holding 30 MB, and free space: uneven, with slack to reclaim.
  void Layout() {
    MakeMachine("256M");
    // The first partition starts at sector 63 and is 63 sectors shorter, so it ends just where the
    // second begins, at cylinder 8.
    vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(8 * C - 63) + ", type=6\nstart=" + S(8 * C) +
                                 ", size=" + S(8 * C) + ", type=6\n");
    // 16 sectors of 512 bytes make the 8 KB clusters. Each 700-byte file fills less than a tenth
    // of its cluster, and that is the slack the reclaim table needs.
    MkFat(63, 8 * C - 63, {"-F", "16", "-s", "16"}, "SLACK");
    AddFiles(63, 60, 700, "S");
    MkFat(8 * C, 8 * C, {"-F", "16"}, "FULL");
    AddFiles(8 * C, 30, 1048576, "B");
    Boot();
    Open();
    Application()->HelpFile = QStringLiteral("C:\\VANTOREL\\vt40.hlp");
  }
};

// Makes a step that picks a disk, counted from 0, so 1 is the disk Layout fills. The wizard must
// be a TfrmDiskWizard, or the reference cast throws.
Act Disk(int i) {
  return [i](TfrmBaseWizard& w) { dynamic_cast<TfrmDiskWizard&>(w).DrivePage()->lstDrives->SetItemIndex(i); };
}
// Only the pointer is kept until the row runs, so the text must live that long, as a string
// literal does.
Act LabelText(const char* text) {
  return [text](TfrmBaseWizard& w) { dynamic_cast<TfrmCreate&>(w).LabelPage()->edtLabel->setText(QString::fromLatin1(text)); };
}

// Each block opens one wizard, walks it to its end and frees it before the next. The page numbers
// jump where a wizard passes over a page, as create does from 2 to 4.
TEST_F(Navigation, EveryWizardsTable) {
  Layout();
  using S = TWizardButtons;
  {
    auto* w = new TfrmCreate(form);
    // The label is typed once. The second visit to page 6 gets there by Enter alone, so the label
    // page must have kept its text.
    RunTable(*w,
             {{"", 0, S::First, 136},
              {"next", 1, S::Middle, 137},
              {"altn", 2, S::Middle, 138, false, Disk(1)},
              {"enter", 4, S::Middle, 139},
              {"next", 5, S::Middle, 140},
              {"next", 6, S::Last, 141, true, LabelText("DATA")},
              {"altb", 5, S::Middle, 140},
              {"enter", 6, S::Last, 141, true},
              {"back", 5, S::Middle, 140},
              {"back", 4, S::Middle, 139},
              {"back", 2, S::Middle, 138},
              {"back", 1, S::Middle, 137},
              {"altb", 0, S::First, 136},
              {"esc", -1, S::First, 0}},
             "create");
    // Closing only hides the wizard, which is why RunTable can still ask whether it is visible;
    // the object has to be freed here.
    w->Free();
  }
  {
    auto* w = new TfrmNewOS(form);
    RunTable(*w,
             {{"", 0, S::First, 156},
              {"next", 1, S::Middle, 157},
              {"next", 2, S::Middle, 158, false, Disk(1)},
              {"altn", 3, S::Middle, 159},
              {"enter", 5, S::Middle, 160},
              {"next", 6, S::Middle, 161},
              {"next", 7, S::Middle, 162, false, LabelText("WIN95")},
              {"next", 8, S::Last, 163, true},
              {"back", 7, S::Middle, 162},
              {"next", 8, S::Last, 163, true},
              {"altb", 7, S::Middle, 162},
              {"cancel", -1, S::First, 0}},
             "newos");
    w->Free();
  }
  {
    auto* w = new TfrmRebalance(form);
    // Back from page 4 must lead to page 1, the page it was reached from, and not to page 3.
    RunTable(*w,
             {{"", 0, S::First, 144},
              {"next", 1, S::Middle, 145},
              {"next", 4, S::Last, 146, true, Disk(1)},
              {"back", 1, S::Middle, 145},
              {"altn", 4, S::Last, 146, true},
              {"altb", 1, S::Middle, 145},
              {"back", 0, S::First, 144},
              {"esc", -1, S::First, 0}},
             "rebalance");
    w->Free();
  }
  {
    // Disk 1 of the machine (C: alone on it) is balanced: the page says so
    // and Exit ends the wizard.
    auto* w = new TfrmRebalance(form);
    RunTable(*w,
             {{"", 0, S::First, 144},
              {"next", 1, S::Middle, 145},
              {"next", 3, S::Done, 144, false, Disk(0)},
              {"back", 1, S::Middle, 145},
              {"enter", 3, S::Done, 144},
              {"esc", 3, S::Done, 144},  // Cancel is off
              {"next", -1, S::First, 0}},
             "balanced");
    w->Free();
  }
  {
    auto* w = new TfrmReclaim(form);
    RunTable(*w,
             {{"", 0, S::First, 147},
              {"next", 2, S::Middle, 154},
              {"next", 6, S::Last, 155, false, Disk(1)},
              {"back", 2, S::Middle, 154},
              {"altn", 6, S::Last, 155},
              {"altb", 2, S::Middle, 154},
              {"altb", 0, S::First, 147},
              {"cancel", -1, S::First, 0}},
             "reclaim");
    w->Free();
  }
  {
    auto* w = new TfrmAnalyze(form);
    RunTable(*w,
             {{"", 0, S::First, 142},
              {"next", 2, S::Last, 143},
              {"back", 0, S::First, 142},
              {"enter", 2, S::Last, 143},
              {"esc", -1, S::First, 0}},
             "analyze");
    w->Free();
  }
  // No table presses Finish: they end by Cancel, Escape or the Exit of the balanced page, so the
  // queue must still be empty.
  EXPECT_FALSE(gEngine->HasPendingChanges());
}

}  // namespace
