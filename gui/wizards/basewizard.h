// The wizard frame: a dialog with a picture at the left, a panel that hosts
// the current page form, and the Hints, Back, Next and Cancel buttons; and
// the base of every page.  The frame knows nothing of disks: a wizard gives
// it its pages and a table of moves, and answers the frame's questions when
// a page is left.  The main program's wizards and the remapping tool use it.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <vector>

#include "gui/components/images.h"
#include "gui/components/intlists.h"
#include "gui/shell/lngform.h"

// The five button states of the frame.
enum class TWizardButtons { First, Middle, Last, Done, Processing };

// Targets of a move besides a page index.
constexpr int kWizNone = -1;   // no move (Back on a first page)
constexpr int kWizStay = -2;   // the page stays (a check failed)
constexpr int kWizClose = -3;  // the wizard closes

// One row of a wizard's navigation table: on `page`, Next goes to `next`
// and Back to `back`; a move onto `page` sets `state` and records `help`.
// A `renew` page is made anew on every visit (its show handler computes
// again what it shows).
struct TWizardMove {
  int page;
  int next;
  int back;
  TWizardButtons state;
  int help;
  bool renew = false;
};

class TfrmBaseWizardPage : public TlngForm {
  Q_OBJECT
 public:
  explicit TfrmBaseWizardPage(TForm* owner = nullptr);

  TTileImage* imgTexture;
  QLabel* lblPageHeader;
  QLabel* lblContinue;

  // The frame calls this after a move onto the page and its button state:
  // what the page shows is computed here.
  virtual void PageEntered() {}
  // Ends the making of a page object: its texts are translated.  The code
  // that makes a page calls it once the page's controls are all there.
  void FinishCreate() { CreateForm(); }

 protected:
  // Enter and Escape belong to the frame's Next and Cancel: a page hosted
  // in the frame hands them on (a focused button of its own still takes
  // Enter).
  void keyPressEvent(QKeyEvent* e) override;
};

class TfrmBaseWizard : public TlngForm {
  Q_OBJECT
 public:
  explicit TfrmBaseWizard(TForm* owner = nullptr);
  ~TfrmBaseWizard() override;

  // The colour of the page host (16248301: 237, 237, 247).
  static QColor HostColor();

  void SetFirstPageButtons();
  void SetMiddlePageButtons();
  void SetLastPageButtons();
  void SetDonePageButtons();
  void SetProcessingButtons();
  void SetButtons(TWizardButtons state);
  TWizardButtons ButtonState() const { return state_; }

  void btnNextClick();
  void btnBackClick();
  void btnCancelClick();
  void btnHintClick();

  // The page hosted now, its index (its Tag; -1 without one) and the help
  // number recorded for it.
  TForm* CurrentPage() const { return pnlFormBase->Form(); }
  int CurrentIndex() const;
  int HelpNumber() const { return help_; }
  // Hosts the page of an index and sets the state of its row.
  void ShowPage(int index);
  // The page of an index (null when there is none).
  TForm* Page(int index) const;
  // Puts a page in at an index; the page before is freed.
  void SetPage(int index, TForm* page);

  // The result a Cancel (or Escape) ends a modal run with; a caller that
  // redraws after every run sets mrOk.
  int CancelResult;

  TTileImage* bmpTextureMain;
  QFrame* Shape1;
  TTransparentImage* imgMain;
  TFormPanel* pnlFormBase;
  QFrame* Bevel1;
  QPushButton* btnHint;
  QPushButton* btnBack;
  QPushButton* btnNext;
  QPushButton* btnCancel;

 protected:
  // The navigation table, one row a page.
  std::vector<TWizardMove> Moves;
  const TWizardMove* MoveOf(int page) const;

  // Leaving a page by Next towards `next`: the page to go to, kWizStay or
  // kWizClose.  The wizard's checks and its apply step live here.
  virtual int LeavePage(int page, int next) { (void)page; return next; }
  // Leaving a page by Back towards `back`.
  virtual int LeavePageBack(int page, int back) { (void)page; return back; }
  // A new page object for a renewed index.
  virtual TForm* MakePage(int index) { (void)index; return nullptr; }
  // Called after a move onto a page and its state were set.
  virtual void PageShown(int index) { (void)index; }
  // Ends the run: Finish's result is mrOk.
  void CloseWizard(int result);

  void FormCreate() override;
  void FormDestroy() override;
  void keyPressEvent(QKeyEvent* e) override;

 public slots:
  void reject() override;

 private:
  void FreePages();
  std::vector<QPointer<TForm>> pages_;
  TWizardButtons state_ = TWizardButtons::First;
  int help_ = 0;
  bool freed_ = false;
};
