/*
 * Runs a paged dialog from a table of moves. Next and Back look up the row of the hosted page, let
 * LeavePage or LeavePageBack confirm or change the target, and then show that page, close the
 * wizard (Next alone), or put the earlier button state back. The index of a page travels in its
 * Tag, which SetPage writes and CurrentIndex reads, so pages have to go in through SetPage. The
 * page array frees the pages; the host merely shows them. A hosted page passes Escape and a plain
 * Enter up to the frame unless one of its own buttons takes the Enter.
 */
#include "gui/wizards/basewizard.h"

#include <QKeyEvent>
#include <QLayout>
#include <QLinearGradient>
#include <QPainter>

#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"

namespace {

QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }

// The size is in pixels, not points, so the text keeps fitting the fixed pixel geometry whatever
// the screen's resolution.
QFont ArialPx(int px, bool bold) {
  QFont f(QStringLiteral("Arial"));
  f.setPixelSize(px);
  f.setBold(bold);
  return f;
}

// The frame's background: a fine light weave.
QPixmap TextureTile() {
  QPixmap pm(8, 8);
  pm.fill(QColor(214, 214, 226));
  QPainter p(&pm);
  p.setPen(QColor(206, 206, 220));
  p.drawLine(0, 0, 7, 7);
  // The two short lines make one diagonal across tile borders: (3,7) runs on at (4,0) of the tile
  // below, and (7,3) at (0,4) of the tile to the right, so the weave shows no seams.
  p.drawLine(0, 4, 3, 7);
  p.drawLine(4, 0, 7, 3);
  return pm;
}

// The picture at the left: a disk over a blue sky.
QPixmap MainPicture() {
  QPixmap pm(136, 265);
  QPainter p(&pm);
  QLinearGradient g(0, 0, 0, 265);
  g.setColorAt(0, QColor(40, 60, 140));
  g.setColorAt(1, QColor(150, 170, 230));
  // A new pixmap has undefined contents, so the gradient has to cover all of it before anything
  // else is drawn.
  p.fillRect(pm.rect(), g);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(30, 30, 40), 2));
  p.setBrush(QColor(200, 200, 210));
  p.drawRoundedRect(QRectF(18, 150, 100, 60), 6, 6);
  p.setBrush(QColor(240, 240, 245));
  p.drawEllipse(QRectF(30, 158, 44, 44));
  p.setBrush(QColor(60, 60, 70));
  p.drawEllipse(QRectF(48, 176, 8, 8));
  p.setPen(QPen(QColor(255, 80, 40), 3));
  p.drawLine(QPointF(56, 180), QPointF(100, 168));
  p.setBrush(QColor(40, 200, 60));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QRectF(100, 196, 8, 8));
  return pm;
}

}  // namespace

// --- TfrmBaseWizardPage ------------------------------------------------------

TfrmBaseWizardPage::TfrmBaseWizardPage(TForm* owner) : TlngForm(owner) {
  setFixedSize(373, 264);
  imgTexture = new TTileImage(this);
  imgTexture->setObjectName(QStringLiteral("imgTexture"));
  imgTexture->setGeometry(0, 0, 373, 264);
  imgTexture->lower();
  lblPageHeader = new QLabel(this);
  lblPageHeader->setObjectName(QStringLiteral("lblPageHeader"));
  lblPageHeader->setFont(ArialPx(16, true));
  lblPageHeader->setGeometry(16, 8, 350, 22);
  lblContinue = new QLabel(QStringLiteral("Click Next to continue."), this);
  lblContinue->setObjectName(QStringLiteral("lblContinue"));
  lblContinue->setFont(ArialPx(12, true));
  lblContinue->setGeometry(16, 249, 350, 15);
}

void TfrmBaseWizardPage::keyPressEvent(QKeyEvent* e) {
  const int k = e->key();
  if (isWindow()) {  // shown as a dialog of its own
    TlngForm::keyPressEvent(e);
    return;
  }
  if (k == Qt::Key_Escape) {
    // An ignored key event goes on to the parent widget, and so reaches the frame's own key
    // handler.
    e->ignore();
    return;
  }
  if ((k == Qt::Key_Return || k == Qt::Key_Enter) && e->modifiers() == Qt::NoModifier) {
    if (auto* b = qobject_cast<QPushButton*>(focusWidget()); b && isAncestorOf(b) && b->isEnabled()) {
      b->click();
      return;
    }
    e->ignore();
    return;
  }
  TlngForm::keyPressEvent(e);
}

// --- TfrmBaseWizard -----------------------------------------------------------

QColor TfrmBaseWizard::HostColor() {
  const int c = 16248301;  // a BGR colour number
  // Red is in the low byte and blue in the third: 16248301 is 0xF7EDED, which gives red 0xED,
  // green 0xED and blue 0xF7.
  return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

TfrmBaseWizard::TfrmBaseWizard(TForm* owner) : TlngForm(owner), CancelResult(mrCancel) {
  setFixedSize(532, 355);
  setFont(ArialPx(11, false));  // Arial 8 pt
  bmpTextureMain = new TTileImage(this);
  bmpTextureMain->setObjectName(QStringLiteral("bmpTextureMain"));
  bmpTextureMain->SetBitmap(TextureTile());
  bmpTextureMain->setGeometry(0, 0, 532, 355);
  Shape1 = new QFrame(this);
  Shape1->setObjectName(QStringLiteral("Shape1"));
  Shape1->setFrameStyle(QFrame::Box | QFrame::Plain);
  Shape1->setLineWidth(1);
  // One pixel larger than imgMain on each side (7, 11 against 8, 12, and 138 x 267 against 136 x
  // 265), so the line frames the picture.
  Shape1->setGeometry(7, 11, 138, 267);
  imgMain = new TTransparentImage(this);
  imgMain->setObjectName(QStringLiteral("imgMain"));
  imgMain->SetPicture(MainPicture());
  imgMain->setGeometry(8, 12, 136, 265);
  pnlFormBase = new TFormPanel(this);
  pnlFormBase->setObjectName(QStringLiteral("pnlFormBase"));
  pnlFormBase->setGeometry(149, 12, 372, 265);
  pnlFormBase->setFrameStyle(QFrame::NoFrame);
  pnlFormBase->SetColor(HostColor());
  pnlFormBase->SetDestroyForms(false);  // the wizard's page array owns the pages
  Bevel1 = new QFrame(this);
  Bevel1->setObjectName(QStringLiteral("Bevel1"));
  Bevel1->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  Bevel1->setGeometry(8, 291, 516, 2);
  auto button = [this](const char* name, const QString& text, int x) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(x, 313, 98, 26);
    // An auto-default button would become the dialog's default when it gets the focus; without
    // this Next would lose that role.
    b->setAutoDefault(false);
    return b;
  };
  btnHint = button("btnHint", QStringLiteral("&Hints"), 8);
  btnBack = button("btnBack", QStringLiteral("< &Back"), 214);
  btnNext = button("btnNext", QStringLiteral("&Next >"), 316);
  btnCancel = button("btnCancel", QStringLiteral("&Cancel"), 426);
  btnNext->setDefault(true);
  connect(btnHint, &QPushButton::clicked, this, [this] { btnHintClick(); });
  connect(btnBack, &QPushButton::clicked, this, [this] { btnBackClick(); });
  connect(btnNext, &QPushButton::clicked, this, [this] { btnNextClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
}

// FormDestroy may have freed the pages already; freed_ makes the second call do nothing.
TfrmBaseWizard::~TfrmBaseWizard() { FreePages(); }

// Back is off on a first page and while processing, Next and Hints are off while processing, and
// Cancel is off in the Done state alone. The click handlers test these enabled flags, so they also
// decide what the keyboard can do.
void TfrmBaseWizard::SetButtons(TWizardButtons state) {
  state_ = state;
  const bool processing = state == TWizardButtons::Processing;
  btnBack->setEnabled(state != TWizardButtons::First && !processing);
  btnNext->setEnabled(!processing);
  btnCancel->setEnabled(state != TWizardButtons::Done);
  btnHint->setEnabled(!processing);
  int msg = 1214;
  switch (state) {
    case TWizardButtons::First: msg = 1215; break;
    case TWizardButtons::Middle: msg = 1214; break;
    case TWizardButtons::Last: msg = 1212; break;
    case TWizardButtons::Done: msg = 1210; break;
    case TWizardButtons::Processing: msg = 1213; break;
  }
  btnNext->setText(Msg(msg));
}

void TfrmBaseWizard::SetFirstPageButtons() { SetButtons(TWizardButtons::First); }
void TfrmBaseWizard::SetMiddlePageButtons() { SetButtons(TWizardButtons::Middle); }
void TfrmBaseWizard::SetLastPageButtons() { SetButtons(TWizardButtons::Last); }
void TfrmBaseWizard::SetDonePageButtons() { SetButtons(TWizardButtons::Done); }
void TfrmBaseWizard::SetProcessingButtons() { SetButtons(TWizardButtons::Processing); }

int TfrmBaseWizard::CurrentIndex() const {
  const TForm* f = CurrentPage();
  return f ? f->Tag : -1;
}

// The pointer goes into Moves and is good until that vector changes. With two rows for one page
// the first one counts.
const TWizardMove* TfrmBaseWizard::MoveOf(int page) const {
  for (const TWizardMove& m : Moves)
    if (m.page == page) return &m;
  return nullptr;
}

TForm* TfrmBaseWizard::Page(int index) const {
  if (index < 0 || index >= static_cast<int>(pages_.size())) return nullptr;
  return pages_[static_cast<size_t>(index)];
}

void TfrmBaseWizard::SetPage(int index, TForm* page) {
  if (index < 0) return;
  // Slots skipped over are null: a first SetPage at index 4 makes five slots, with 0 to 3 empty,
  // and Page returns null for those.
  if (index >= static_cast<int>(pages_.size())) pages_.resize(static_cast<size_t>(index) + 1);
  TForm* old = pages_[static_cast<size_t>(index)];
  // Without this return, putting the same page in again would free the page that was just stored.
  if (old == page) return;
  if (page) page->Tag = index;
  pages_[static_cast<size_t>(index)] = page;
  if (old) {
    // The host gets its new form before the old one is freed, so it isn't left holding a freed
    // page.
    if (pnlFormBase->Form() == old) pnlFormBase->SetNewForm(page);
    old->Free();
  }
}

void TfrmBaseWizard::ShowPage(int index) {
  // The order matters: a renewed page is made first, then hosted, then the buttons and help number
  // are set, and PageEntered and PageShown come last, so that these two can still change the
  // buttons. If MakePage returns null the page already in the slot is used again. An index without
  // a row leaves buttons and help as they were.
  const TWizardMove* m = MoveOf(index);
  if (m && m->renew)
    if (TForm* fresh = MakePage(index)) SetPage(index, fresh);
  if (TForm* p = Page(index)) {
    if (pnlFormBase->Form() != p) {
      pnlFormBase->SetNewForm(p);
      // The host laid out while the page before was still in it: place the
      // page now rather than at the next turn of the event loop.
      if (pnlFormBase->layout()) pnlFormBase->layout()->activate();
      p->move(0, 0);
    }
  }
  if (m) {
    SetButtons(m->state);
    help_ = m->help;
  }
  if (auto* wp = dynamic_cast<TfrmBaseWizardPage*>(Page(index))) wp->PageEntered();
  PageShown(index);
}

void TfrmBaseWizard::btnNextClick() {
  // The key handler calls this method directly, past the button's own check, so the enabled state
  // is tested here too.
  if (!btnNext->isEnabled()) return;
  const int page = CurrentIndex();
  const TWizardMove* m = MoveOf(page);
  if (!m) return;
  const TWizardButtons before = state_;
  // A last page's Next is Finish: its state stays while the apply runs.
  if (m->next != kWizClose) SetMiddlePageButtons();
  // LeavePage has the last word: kWizClose ends with mrOk, an index of 0 or more is shown, and
  // another negative value such as kWizStay keeps the page. From a First page that stays, the
  // buttons go Middle and then back to First.
  const int target = LeavePage(page, m->next);
  if (target == kWizClose) {
    CloseWizard(mrOk);
  } else if (target >= 0) {
    ShowPage(target);
  } else {
    SetButtons(before);
  }
}

void TfrmBaseWizard::btnBackClick() {
  if (!btnBack->isEnabled()) return;
  const int page = CurrentIndex();
  const TWizardMove* m = MoveOf(page);
  // A row with kWizNone as its back target ends here, before the buttons are touched.
  if (!m || m->back < 0) return;
  const TWizardButtons before = state_;
  SetMiddlePageButtons();
  const int target = LeavePageBack(page, m->back);
  // Going back can't close the wizard: a negative target, kWizClose included, just restores the
  // buttons.
  if (target >= 0)
    ShowPage(target);
  else
    SetButtons(before);
}

void TfrmBaseWizard::btnCancelClick() {
  if (!btnCancel->isEnabled()) return;
  CloseWizard(CancelResult);
}

void TfrmBaseWizard::btnHintClick() { Application()->HelpContext(help_); }

void TfrmBaseWizard::CloseWizard(int result) {
  SetModalResult(result);
  // Shown without a modal loop (a test, or a window of its own): hide.
  if (isVisible()) Close();
}

void TfrmBaseWizard::reject() {
  // Escape counts as Cancel, so it has no effect in the Done state, where Cancel is disabled.
  if (btnCancel->isEnabled()) btnCancelClick();
}

void TfrmBaseWizard::keyPressEvent(QKeyEvent* e) {
  const int k = e->key();
  // Enter on the numeric keypad carries KeypadModifier, so it needs its own case; keys with other
  // modifiers go to the base class.
  if (e->modifiers() == Qt::NoModifier || (e->modifiers() == Qt::KeypadModifier && k == Qt::Key_Enter)) {
    if (k == Qt::Key_Escape) {
      reject();
      return;
    }
    if (k == Qt::Key_Return || k == Qt::Key_Enter) {
      // A focused, enabled button takes Enter for itself. Next is left out because the call below
      // handles it, and a disabled button also falls through to Next.
      if (auto* b = qobject_cast<QPushButton*>(focusWidget()); b && b != btnNext && b->isEnabled() && isAncestorOf(b)) {
        b->click();
        return;
      }
      btnNextClick();
      return;
    }
  }
  TlngForm::keyPressEvent(e);
}

void TfrmBaseWizard::FormCreate() {
  // The buttons get a defined state even when slot 0 is still empty and no page can be shown.
  SetFirstPageButtons();
  if (Page(0)) ShowPage(0);
  Application()->SetScreenCursor(crDefault);
}

void TfrmBaseWizard::FormDestroy() { FreePages(); }

void TfrmBaseWizard::FreePages() {
  if (freed_) return;
  freed_ = true;
  // The host lets go of its form before the pages are freed. A page destroyed elsewhere has
  // already turned null in its QPointer and is skipped below.
  pnlFormBase->ClearForm();
  for (QPointer<TForm>& p : pages_) {
    if (p) p->Free();
    p = nullptr;
  }
  pages_.clear();
}
