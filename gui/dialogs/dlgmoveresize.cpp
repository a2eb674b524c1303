/*
 * Lets the user plan a partition's new size and place, and carries the plan out on OK. The
 * CI_RESIZE item holds the plan: edits, up-downs, keys and mouse call its setters, then
 * UpdateDisplay() reads the result back into the edits, the message and the bar. SectorsToPixels()
 * and PixelsToSectors() convert between the item's sectors and bar widths. Build() makes the
 * widgets and the item, and Finish() must follow from the most derived constructor. If the item
 * reports an error, item_ stays null and the handlers leave the plan alone.
 */
#include "gui/dialogs/dlgmoveresize.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "engine/core/kernel/kspref.h"
#include "gui/dialogs/ci_resize.h"
#include "gui/dialogs/dlgpartcommon.h"
#include "gui/dialogs/vmodelqt.h"
#include "gui/shell/guinum.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"

using namespace dlgpart;

namespace {

constexpr int kBarW = 420;
constexpr int kBarH = 34;
constexpr int kDragW = 6;
constexpr int kBevel = 1;

// Red sits in the low byte: 0xFF8000 gives red 0, green 128 and blue 255.
QColor FromBgr(uint32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

QFrame* Panel(QWidget* parent, const char* name, bool raised) {
  auto* f = new QFrame(parent);
  f->setObjectName(QString::fromLatin1(name));
  f->setAutoFillBackground(true);
  if (raised) {
    f->setFrameStyle(QFrame::Panel | QFrame::Raised);
    f->setLineWidth(kBevel);
  }
  // Without tracking, Qt sends moves only while a button is down, and the hover cursors set in
  // eventFilter() would not change.
  f->setMouseTracking(true);
  return f;
}

void Fill(QWidget* w, const QColor& c) {
  QPalette p = w->palette();
  p.setColor(QPalette::Window, c);
  w->setPalette(p);
}

}  // namespace

// Looks for an exact match among six bar colours. Full channels fall from 255 to 192 and half ones
// from 128 to 64, so (0, 255, 0) becomes (0, 192, 0). A colour outside the table comes back
// unchanged, and the minimum part then looks the same as the bar.
QColor MinPartColor(const QColor& bar) {
  const int r = bar.red(), g = bar.green(), b = bar.blue();
  const struct {
    int r, g, b, dr, dg, db;
  } shades[] = {{0, 255, 0, 0, 192, 0},     {128, 0, 128, 64, 0, 64},   {0, 128, 128, 0, 64, 64},
                {0, 0, 255, 0, 0, 192},     {255, 0, 255, 192, 0, 192}, {0, 255, 255, 0, 192, 192}};
  for (const auto& s : shades)
    if (s.r == r && s.g == g && s.b == b) return QColor(s.dr, s.dg, s.db);
  return bar;
}

// Build() and Finish() are separate because a virtual call made while this class is under
// construction cannot reach a derived override. The FAT class uses the other constructor and calls
// Finish() itself, so that its own FillClusterSizes() and UpdateDisplay() run.
TdlgMoveResize::TdlgMoveResize(TForm* owner) : TdlgMoveResize(owner, false) { Finish(); }

TdlgMoveResize::TdlgMoveResize(TForm* owner, bool fat) : TlngForm(owner) { Build(fat); }

// Makes the widgets first and the item last. A failing item thus still leaves a complete form,
// which the destructor needs when it clears OnExit on the three edits.
void TdlgMoveResize::Build(bool fat) {
  SetCaption(QStringLiteral("Resize / Move Partition"));
  HelpContext = 60;
  Application()->RegisterCursor(crSizeWE, QCursor(Qt::SizeHorCursor));
  // Registers the move cursor only while its id still yields a plain arrow, so one registered
  // earlier is kept.
  if (Application()->Cursor(crMove).shape() == Qt::ArrowCursor)
    Application()->RegisterCursor(crMove, LoadCursorResource("MOVE"));
  setMouseTracking(true);
  auto* v = new QVBoxLayout(this);
  auto* g = new QGridLayout;
  auto makeRow = [&](int row, const QString& text, TEdit*& edit, TEdit*& partner, TUpDown*& spin, QLabel*& label,
                     const char* editName, const char* spinName) {
    label = new QLabel(text, this);
    edit = new TEdit(this);
    edit->setObjectName(QString::fromLatin1(editName));
    label->setBuddy(edit);
    // The up-down is tied to a hidden edit, so its own count does not show. The visible edit gets
    // its text from the item, and spnClick() uses only the direction of a click.
    partner = new TEdit(this);
    partner->hide();
    spin = new TUpDown(this);
    spin->setObjectName(QString::fromLatin1(spinName));
    spin->Min = -32000;
    spin->Max = 32000;
    spin->SetAssociate(partner);
    // A click on the arrows leaves the focus where it is, so the edit in use does not exit.
    spin->setFocusPolicy(Qt::NoFocus);
    spin->UpButton()->setFocusPolicy(Qt::NoFocus);
    spin->DownButton()->setFocusPolicy(Qt::NoFocus);
    g->addWidget(label, row, 0);
    g->addWidget(edit, row, 1);
    g->addWidget(spin, row, 2);
    g->addWidget(new QLabel(QStringLiteral("MB"), this), row, 3);
    edit->installEventFilter(this);
    edit->OnExit = [this](TEdit* e) { EditExit(e); };
    spin->OnClick = [this](TUpDown* s, TUDBtnType b) { spnClick(s, b); };
  };
  makeRow(0, QStringLiteral("&New Size:"), edtNewSize, edtSizePartner, spnSize, lblNewSize, "edtNewSize", "spnSize");
  makeRow(1, QStringLiteral("Free Space &Before:"), edtFreeSpaceBef, edtBefPartner, spnFreeSpaceBef, lblFreeSpaceBef,
          "edtFreeSpaceBef", "spnFreeSpaceBef");
  makeRow(2, QStringLiteral("Free Space &After:"), edtFreeSpaceAf, edtAfPartner, spnFreeSpaceAf, lblFreeSpaceAf,
          "edtFreeSpaceAf", "spnFreeSpaceAf");
  lblMinSize = new QLabel(QStringLiteral("Minimum Size:"), this);
  lblMinSizeVal = new QLabel(this);
  lblMinSizeVal->setObjectName(QStringLiteral("lblMinSizeVal"));
  lblMaxSize = new QLabel(QStringLiteral("Maximum Size:"), this);
  lblMaxSizeVal = new QLabel(this);
  lblMaxSizeVal->setObjectName(QStringLiteral("lblMaxSizeVal"));
  g->addWidget(lblMinSize, 0, 4);
  g->addWidget(lblMinSizeVal, 0, 5);
  g->addWidget(lblMaxSize, 1, 4);
  g->addWidget(lblMaxSizeVal, 1, 5);
  if (fat) {
    lblClustSize = new QLabel(QStringLiteral("&Cluster Size:"), this);
    cbxClustSize = new TComboBoxInt(this);
    cbxClustSize->setObjectName(QStringLiteral("cbxClustSize"));
    lblClustSize->setBuddy(cbxClustSize);
    g->addWidget(lblClustSize, 2, 4);
    g->addWidget(cbxClustSize, 2, 5);
  }
  g->setColumnMinimumWidth(4, 90);
  v->addLayout(g);

  // Each panel's geometry is relative to its parent: the background holds the space panels and the
  // bar, the bar holds the minimum part and the drag areas, and each drag area holds its handle.
  // Later siblings lie on top, so the drag areas still get the mouse where the minimum part
  // overlaps them.
  pnlResizeBarDkBkgnd = Panel(this, "pnlResizeBarDkBkgnd", false);
  // The fixed size applies at once; the pixel limits at the end of this method depend on it
  // through BarWidth().
  pnlResizeBarDkBkgnd->setFixedSize(kBarW, kBarH);
  Fill(pnlResizeBarDkBkgnd, vcl::clGray);
  pnlSpaceBefore = Panel(pnlResizeBarDkBkgnd, "pnlSpaceBefore", false);
  pnlSpaceAfter = Panel(pnlResizeBarDkBkgnd, "pnlSpaceAfter", false);
  Fill(pnlSpaceBefore, vcl::clGray);
  Fill(pnlSpaceAfter, vcl::clGray);
  pnlResizeBar = Panel(pnlResizeBarDkBkgnd, "pnlResizeBar", true);
  pnlMinSize = Panel(pnlResizeBar, "pnlMinSize", false);
  Fill(pnlMinSize, QColor(0, 192, 0));
  pnlDragAreaL = Panel(pnlResizeBar, "pnlDragAreaL", false);
  pnlDragAreaR = Panel(pnlResizeBar, "pnlDragAreaR", false);
  pnlDragHandleL = Panel(pnlDragAreaL, "pnlDragHandleL", true);
  pnlDragHandleR = Panel(pnlDragAreaR, "pnlDragHandleR", true);
  for (QWidget* w : {static_cast<QWidget*>(pnlResizeBarDkBkgnd), static_cast<QWidget*>(pnlSpaceBefore),
                     static_cast<QWidget*>(pnlSpaceAfter), static_cast<QWidget*>(pnlResizeBar),
                     static_cast<QWidget*>(pnlMinSize), static_cast<QWidget*>(pnlDragAreaL),
                     static_cast<QWidget*>(pnlDragAreaR), static_cast<QWidget*>(pnlDragHandleL),
                     static_cast<QWidget*>(pnlDragHandleR)})
    w->installEventFilter(this);
  v->addWidget(pnlResizeBarDkBkgnd, 0, Qt::AlignHCenter);

  lblMessage = new QLabel(QStringLiteral("Information:"), this);
  v->addWidget(lblMessage);
  mmoMessage = new QPlainTextEdit(this);
  mmoMessage->setObjectName(QStringLiteral("mmoMessage"));
  mmoMessage->setReadOnly(true);
  mmoMessage->setFixedHeight(48);
  mmoMessage->setFocusPolicy(Qt::NoFocus);
  v->addWidget(mmoMessage);
  const ButtonRow b = MakeButtons(this);
  btnOK = b.ok;
  btnCancel = b.cancel;
  btnHelp = b.help;
  v->addLayout(b.layout);
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });

  item_ = new CI_RESIZE(CI_TYPE_RESIZE);
  error_ = item_->lError;
  // error_ keeps the code for ItemError() after the item is gone. The pixel limits stay zero and
  // Finish() skips the first display.
  if (error_ != 0) {
    delete item_;
    item_ = nullptr;
    return;
  }
  if (gCiUi) SetCaption(Caption() + QStringLiteral(" - ") + QString::fromUtf8(gCiUi->GetPartitionCaption(item_->partition)));
  // extended_ changes the bar's behaviour: its body cannot be dragged, its edges stop at the two
  // limits below, and the minimum part keeps its place while the edges move.
  extended_ = item_->kind == 8;
  lblMinSizeVal->setText(MBText(item_->minMB, true) + QStringLiteral(" MB"));
  lblMaxSizeVal->setText(MBText(item_->maxMB, true) + QStringLiteral(" MB"));
  const int H = Allowance();
  minWidth_ = SectorsToPixels(item_->minSize);
  maxWidth_ = SectorsToPixels(item_->maxSize);
  // SectorsToPixels() includes the allowance of 16, which a position must not have. An offset of a
  // quarter of the range gives 116, so the left edge may go right to about 100.
  extLeftLimit_ = SectorsToPixels(item_->maxStartOffset) - H;
  // The matching limit for the right edge, measured from the far end: a lowestEndToEnd of a
  // quarter of the range gives 420 + 16 - 3 - 116 = 317, and the edge may not go left of it.
  extRightLimit_ = BarWidth() + H - 3 - SectorsToPixels(item_->lowestEndToEnd);
  pnlResizeBar->setCursor(Qt::ArrowCursor);
}

// The cluster list is filled before the first UpdateDisplay(), which selects the current size in
// it. CreateForm() runs even without an item.
void TdlgMoveResize::Finish() {
  if (item_) {
    FillClusterSizes();
    UpdateDisplay(true);
    edtNewSize->setFocus();
  }
  CreateForm();
}

TdlgMoveResize::~TdlgMoveResize() {
  // The edits lose the focus while the form goes: nothing to apply then.
  for (TEdit* e : {edtNewSize, edtFreeSpaceBef, edtFreeSpaceAf}) e->OnExit = nullptr;
  delete item_;
  item_ = nullptr;
  // The screen cursor belongs to the whole application, so a shape set by this dialog must not
  // outlive it. Other cursors are left alone.
  if (Application()->ScreenCursor() == crSizeWE || Application()->ScreenCursor() == crMove ||
      Application()->ScreenCursor() == crArrow)
    Application()->SetScreenCursor(crDefault);
}

void TdlgMoveResize::FormDestroy() { SetCursorShape(crDefault); }

int TdlgMoveResize::BarWidth() const { return pnlResizeBarDkBkgnd->width(); }
// Two drag areas with their bevels plus two pixels, 2 * (6 + 1) + 2 = 16: the narrowest bar, and
// the width that stands for zero sectors.
int TdlgMoveResize::Allowance() const { return 2 * (kDragW + kBevel) + 2; }

// Maps a length linearly to a bar width, from 16 pixels for no sectors to 418 for the whole range;
// half the range gives 16 + 201 = 217. The product needs 64 bits. Without a usable range the
// result is the bare allowance. For a position, callers subtract the allowance.
int TdlgMoveResize::SectorsToPixels(uint32_t s) const {
  const int H = Allowance();
  const int64_t span = BarWidth() - H - 2;
  const int64_t range = item_ && item_->limits ? int64_t{item_->limits->ulRangeEnd} - item_->limits->ulRangeStart : 0;
  if (range <= 0) return H;
  return H + static_cast<int>(span * int64_t{s} / range);
}

// Takes off the allowance and scales back: 217 pixels give 201 / 402, half the range. Widths up to
// the allowance give 0. Both directions round down, so a round trip can lose up to about one
// pixel's worth of sectors.
uint32_t TdlgMoveResize::PixelsToSectors(int p) const {
  const int H = Allowance();
  const int64_t span = BarWidth() - H - 2;
  const int64_t range = item_ && item_->limits ? int64_t{item_->limits->ulRangeEnd} - item_->limits->ulRangeStart : 0;
  if (p <= H || span <= 0 || range <= 0) return 0;
  const int64_t s = range * (p - H) / span;
  return static_cast<uint32_t>(std::clamp<int64_t>(s, 0, UINT32_MAX));
}

// When the maximum size is below the range, the pointer may go only as far as a bar of maximum
// width could reach from either present edge. A bar from 100 to 200 with maxWidth_ 150 accepts 50
// to 250.
bool TdlgMoveResize::InDragRange(int x) const {
  const int64_t range = item_ && item_->limits ? int64_t{item_->limits->ulRangeEnd} - item_->limits->ulRangeStart : 0;
  if (item_ && item_->maxSize < range) {
    const int left = pnlResizeBar->x();
    const int right = left + pnlResizeBar->width();
    return x >= right - maxWidth_ && x <= left + maxWidth_;
  }
  return x >= 0 && x <= BarWidth();
}

// Places the bar, gives the space panels what remains on each side and puts the handles back at
// the ends. On a visible form Qt delivers the bar's Resize event inside setGeometry(), so
// eventFilter() can pass the new width to the item before this returns. Callers that must prevent
// that set layingOut_ or suppressResize_ first.
void TdlgMoveResize::SetBar(int left, int width) {
  const int W = BarWidth();
  const int h = pnlResizeBarDkBkgnd->height();
  width = std::max(width, Allowance());
  pnlResizeBar->setGeometry(left, 0, width, h);
  pnlSpaceBefore->setGeometry(0, 0, std::max(left, 0), h);
  pnlSpaceAfter->setGeometry(left + width, 0, std::max(W - left - width, 0), h);
  const int inner = h - 2 * kBevel;
  pnlDragAreaL->setGeometry(kBevel, kBevel, kDragW, inner);
  pnlDragAreaR->setGeometry(width - kBevel - kDragW, kBevel, kDragW, inner);
  pnlDragHandleL->setGeometry(0, inner / 4, kDragW, inner / 2);
  pnlDragHandleR->setGeometry(0, inner / 4, kDragW, inner / 2);
  // Comes after the bar is placed, as it reads the bar's new position and width.
  PlaceMinPart();
}

// The part is minWidth_ less the allowance, so a minWidth_ of 116 draws 100 pixels. When docked it
// is also cut to the room between the drag areas.
void TdlgMoveResize::PlaceMinPart() {
  const int h = pnlResizeBar->height() - 2 * kBevel;
  const int H = Allowance();
  const int partWidth = std::max(minWidth_ - H, 0);
  if (extended_) {
    // Kept over the logical partitions, not docked to the bar.
    const int x = extLeftLimit_ + H / 2 - pnlResizeBar->x();
    // Taking off the bar's x cancels the bar's own movement. With extLeftLimit_ 100, x is 68 for a
    // bar at 40 and 48 for a bar at 60, which is 108 on the background both times.
    pnlMinSize->setGeometry(x, kBevel, partWidth, h);
  } else {
    pnlMinSize->setGeometry(kBevel + kDragW, kBevel, std::min(partWidth, std::max(pnlResizeBar->width() - H + 2, 0)), h);
  }
}

void TdlgMoveResize::LayoutBar() {
  if (!item_) return;
  const CI_RESIZE& c = *item_;
  const int W = BarWidth();
  const int H = Allowance();
  const int64_t range = int64_t{c.limits->ulRangeEnd} - c.limits->ulRangeStart;
  int width = c.size > c.minSize ? SectorsToPixels(c.size) : minWidth_;
  // A size that fills or exceeds the range is held to the full 418 pixels.
  if (c.size >= c.maxSize && int64_t{c.size} >= range) width = W - 2;
  int left = 0;
  // A side without free space docks the bar there, so rounding leaves no gap. With a range of
  // 1000, size 333 and 667 before, the width is 149 and the scaled left edge would be 268, ending
  // at 417; docking gives 269 and ends at 418.
  if (c.freeBefore == 0) left = 0;
  else if (c.freeAfter > 0) left = SectorsToPixels(c.freeBefore) - H;
  else left = W - width - 2;
  // The width comes from the item here, so the Resize event must not write the rounded pixel value
  // back to it.
  layingOut_ = true;
  SetBar(std::max(left, 0), width);
  layingOut_ = false;
}

// With redraw false the bar stays where it is. Drags need that, as the bar would otherwise jump
// from under the pointer to the item's value.
void TdlgMoveResize::UpdateDisplay(bool redraw) {
  if (!item_) return;
  const CI_RESIZE& c = *item_;
  // Setting a text moves the edit's cursor, so an equal text is left alone.
  auto put = [](TEdit* e, const QString& t) {
    if (e->text() != t) e->setText(t);
  };
  put(edtNewSize, MBText(c.sizeMB, true));
  put(edtFreeSpaceAf, MBText(c.freeAfterMB, true));
  put(edtFreeSpaceBef, MBText(c.freeBeforeMB, true));
  const QString message = c.status ? Msg(static_cast<int>(c.status)) : QString();
  if (mmoMessage->toPlainText() != message) mmoMessage->setPlainText(message);
  const uint8_t fsType = c.partition->fs ? c.partition->fs->GetFSType() : 0;
  const QColor bar = FromBgr(VT_GUI::GetFSColor(c.kind, fsType));
  for (QWidget* w : {static_cast<QWidget*>(pnlResizeBar), static_cast<QWidget*>(pnlDragAreaL),
                     static_cast<QWidget*>(pnlDragAreaR), static_cast<QWidget*>(pnlDragHandleL),
                     static_cast<QWidget*>(pnlDragHandleR)})
    Fill(w, bar);
  Fill(pnlMinSize, MinPartColor(bar));
  if (redraw) LayoutBar();
}

void TdlgMoveResize::SetCursorShape(int cursor) {
  if (Application()->ScreenCursor() != cursor) Application()->SetScreenCursor(cursor);
}

// Keeps the pointer in global coordinates, because local ones shift as the panels move. Later
// moves are measured from this start, so rounding does not add up.
void TdlgMoveResize::Press(Drag what, const QPointF& global) {
  drag_ = what;
  pressAt_ = global;
  pressLeft_ = pnlResizeBar->x();
  pressWidth_ = pnlResizeBar->width();
  inRange_ = true;
}

// Turns a pointer position into bar geometry and then into a call on the item. Outside the range
// the bar stops but the drag goes on; as dx counts from the press, the bar catches up when the
// pointer returns.
void TdlgMoveResize::MoveTo(const QPointF& global) {
  const QPoint inBar = pnlResizeBar->mapFromGlobal(global.toPoint());
  const QPoint inBack = pnlResizeBarDkBkgnd->mapFromGlobal(global.toPoint());
  inRange_ = inBar.y() >= 0 && inBar.y() <= pnlResizeBar->height() - 2 && InDragRange(inBack.x());
  if (drag_ == Drag::Body) SetCursorShape(inRange_ ? crMove : crArrow);
  else SetCursorShape(inRange_ ? crSizeWE : crArrow);
  if (!inRange_) return;
  const int dx = static_cast<int>(global.x() - pressAt_.x());
  const int W = BarWidth();
  const int H = Allowance();
  const int oldLeft = pnlResizeBar->x();
  if (drag_ == Drag::Left) {
    const int right = pressLeft_ + pressWidth_;
    int left = pressLeft_ + dx;
    if (right - left < minWidth_ && !extended_) left = right - minWidth_;
    if (left < 0) left = 0;
    // The right edge is held, so a bar that would be too wide has its left edge pulled back: right
    // 300 with maxWidth_ 200 stops at 100.
    if (right - left > maxWidth_) left = right - maxWidth_;
    if (extended_ && left > extLeftLimit_ + 1) left = extLeftLimit_ + 1;
    if (left == oldLeft) return;
    // The change goes to the item as free space below, so the new width must not also reach
    // SetSizeSectors().
    suppressResize_ = true;
    SetBar(left, right - left);
    suppressResize_ = false;
    // The allowance is added because PixelsToSectors() takes it off again. A left of 100 in a
    // range of 804000 sectors gives 200000.
    item_->SetFreeBeforeMB(left == 0 ? 0 : SectorsToMB(PixelsToSectors(left + H)));
    UpdateDisplay(false);
  } else if (drag_ == Drag::Right) {
    const int left = pnlResizeBar->x();
    // std::clamp needs ordered bounds, hence the inner max in case maxWidth_ is below minWidth_.
    int width = std::clamp(pressWidth_ + dx, minWidth_, std::max(minWidth_, maxWidth_));
    width = std::min(width, W - left - 2);
    if (extended_ && left + width < extRightLimit_) width = extRightLimit_ - left;
    // Nothing is suppressed here: the Resize event is what carries the new width to the item
    // through eventFilter().
    if (width != pnlResizeBar->width()) SetBar(left, width);
  } else if (drag_ == Drag::Body) {
    const int width = pnlResizeBar->width();
    const int left = std::clamp(pressLeft_ + dx, 0, std::max(W - 2 - width, 0));
    if (left == oldLeft) return;
    suppressResize_ = true;
    SetBar(left, width);
    suppressResize_ = false;
    item_->MoveToFreeBeforeMB(SectorsToMB(PixelsToSectors(left + H)));
    UpdateDisplay(false);
  }
}

void TdlgMoveResize::Release() {
  if (drag_ == Drag::None) return;
  drag_ = Drag::None;
  // The bar settles on the cylinder the plan took.
  UpdateDisplay(true);
}

bool TdlgMoveResize::eventFilter(QObject* watched, QEvent* e) {
  if (!item_) return TlngForm::eventFilter(watched, e);
  if (watched == pnlResizeBar && e->type() == QEvent::Resize) {
    // The bar is first laid out before the form is shown, so Qt holds that Resize event back until
    // the show, when layingOut_ is false again. Passing it on would set the size from a rounded
    // pixel width.
    if (firstResize_) {
      firstResize_ = false;
    } else if (!layingOut_ && !suppressResize_) {
      item_->SetSizeSectors(PixelsToSectors(pnlResizeBar->width()));
      UpdateDisplay(false);
    }
    return false;
  }
  if (e->type() == QEvent::KeyPress && (watched == edtNewSize || watched == edtFreeSpaceBef || watched == edtFreeSpaceAf)) {
    auto* k = static_cast<QKeyEvent*>(e);
    // Up and Down click the up-down of the same row, and the edit does not see the key.
    if (k->key() == Qt::Key_Up || k->key() == Qt::Key_Down) {
      TUpDown* spin = watched == edtNewSize ? spnSize : watched == edtFreeSpaceBef ? spnFreeSpaceBef : spnFreeSpaceAf;
      spin->Click(k->key() == Qt::Key_Up ? TUDBtnType::btNext : TUDBtnType::btPrev);
      return true;
    }
    return false;
  }
  const bool handleL = watched == pnlDragAreaL || watched == pnlDragHandleL;
  const bool handleR = watched == pnlDragAreaR || watched == pnlDragHandleR;
  const bool body = watched == pnlResizeBar || watched == pnlMinSize;
  if (e->type() == QEvent::MouseButtonPress) {
    auto* m = static_cast<QMouseEvent*>(e);
    if (m->button() != Qt::LeftButton) return false;
    if (handleL) Press(Drag::Left, m->globalPosition());
    else if (handleR) Press(Drag::Right, m->globalPosition());
    else if (body && !extended_) Press(Drag::Body, m->globalPosition());
    else if (watched == pnlSpaceBefore) {
      // The left edge goes to the click, the right edge stays.
      const int right = pnlResizeBar->x() + pnlResizeBar->width();
      // This panel starts at the left end of the background, so its local x is already a position
      // for the bar.
      int left = static_cast<int>(m->position().x());
      left = std::max(left, right - maxWidth_);
      if (extended_) left = std::min(left, extLeftLimit_ + 1);
      suppressResize_ = true;
      SetBar(left, right - left);
      suppressResize_ = false;
      item_->SetFreeBeforeMB(left == 0 ? 0 : SectorsToMB(PixelsToSectors(left + Allowance())));
      UpdateDisplay(true);
    } else if (watched == pnlSpaceAfter) {
      const int left = pnlResizeBar->x();
      // This panel starts at the bar's right edge, so its own x is added first. The new width
      // reaches the item by the Resize event, and the redraw then settles the bar on the item's
      // value.
      const int right = pnlSpaceAfter->x() + static_cast<int>(m->position().x());
      SetBar(left, std::min(right - left, maxWidth_));
      UpdateDisplay(true);
    }
    return drag_ != Drag::None || watched == pnlSpaceBefore || watched == pnlSpaceAfter;
  }
  if (e->type() == QEvent::MouseMove) {
    auto* m = static_cast<QMouseEvent*>(e);
    if (drag_ != Drag::None) {
      MoveTo(m->globalPosition());
      return true;
    }
    if (handleL || handleR) SetCursorShape(crSizeWE);
    else if (body) SetCursorShape(extended_ ? crArrow : crMove);
    else SetCursorShape(crArrow);
    return false;
  }
  if (e->type() == QEvent::MouseButtonRelease && drag_ != Drag::None) {
    Release();
    return true;
  }
  return TlngForm::eventFilter(watched, e);
}

// A text that is no number is replaced by the item's value. A number goes to the setter for that
// edit, and the redraw shows what the item made of it.
void TdlgMoveResize::EditExit(TEdit* edit) {
  if (!item_) return;
  double mb = 0;
  if (!ReadMB(edit->text(), &mb)) {
    UpdateDisplay(false);
    return;
  }
  if (edit == edtNewSize) item_->SetSizeMB(mb);
  else if (edit == edtFreeSpaceAf) item_->SetFreeAfterMB(mb);
  else item_->SetFreeBeforeMB(mb);
  UpdateDisplay(true);
}

// Steps the plan only while there is room: free space on one side can grow if the other side has
// some to give or the partition is above its minimum size.
void TdlgMoveResize::spnClick(TUpDown* spin, TUDBtnType button) {
  if (!item_) return;
  CI_RESIZE& c = *item_;
  const bool up = button == TUDBtnType::btNext;
  if (spin == spnSize) {
    if (!up && c.minSize < c.size) c.StepSizeDown();
    if (up && c.size < c.maxSize) c.StepSizeUp();
  } else if (spin == spnFreeSpaceBef) {
    if (!up && c.freeBefore > 0) c.StepFreeBeforeDown();
    if (up && (c.freeAfter > 0 || c.size > c.minSize)) c.StepFreeBeforeUp();
  } else {
    if (!up && c.freeAfter > 0) c.StepFreeAfterDown();
    if (up && (c.freeBefore > 0 || c.size > c.minSize)) c.StepFreeAfterUp();
  }
  UpdateDisplay(true);
}

void TdlgMoveResize::btnOKClick() {
  if (!item_) return;
  btnOK->setFocus();
  // An edit whose text was not taken yet (no focus change offscreen).
  for (TEdit* e : {edtNewSize, edtFreeSpaceBef, edtFreeSpaceAf}) {
    // EditExit() refreshes all three edits from the item, so at most one pending text is applied
    // by this loop.
    const double shown = e == edtNewSize ? item_->sizeMB : e == edtFreeSpaceBef ? item_->freeBeforeMB : item_->freeAfterMB;
    if (e->text() != MBText(shown, true)) EditExit(e);
  }
  const int rc = item_->Run();
  if (rc != 0) {
    ShowError(rc);
    SetModalResult(mrCancel);
    return;
  }
  SetModalResult(mrOk);
}

// --- TdlgMoveResizeFAT --------------------------------------------------------

TdlgMoveResizeFAT::TdlgMoveResizeFAT(TForm* owner) : TdlgMoveResize(owner, true) {
  // Qt emits activated only for a choice by the user, so SetItemIndex() in UpdateDisplay() does
  // not lead back here.
  if (item_) connect(cbxClustSize, &QComboBox::activated, this, [this] { cbxClustSizeChange(); });
  Finish();
}

// Bit i of the mask stands for 512 << i bytes: bit 3 is 4096, shown as 4 K. Bit 7, 65536, also
// needs the preference. Each entry stores its byte count, because skipped sizes make the row
// differ from the bit number.
void TdlgMoveResizeFAT::FillClusterSizes() {
  if (!item_ || !cbxClustSize) return;
  const uint32_t mask = item_->GetValidClusterSizes();
  const char* texts[] = {"512", "1 K", "2 K", "4 K", "8 K", "16 K", "32 K", "64 K (NT)"};
  const bool allow64 = gPrefs && gPrefs->GetAllow64KClusters();
  for (int i = 0; i < 8; ++i) {
    if (!(mask & (1u << i))) continue;
    if (i == 7 && !allow64) continue;
    cbxClustSize->Add(QString::fromLatin1(texts[i]), 512 << i);
  }
}

void TdlgMoveResizeFAT::UpdateDisplay(bool redraw) {
  TdlgMoveResize::UpdateDisplay(redraw);
  if (!item_ || !cbxClustSize) return;
  // Selects by stored value; without a match the selection stays as it was.
  for (int i = 0; i < cbxClustSize->count(); ++i)
    if (static_cast<uint32_t>(cbxClustSize->GetVal(i)) == item_->clusterSize) cbxClustSize->SetItemIndex(i);
}

void TdlgMoveResizeFAT::cbxClustSizeChange() {
  if (!item_) return;
  const int v = cbxClustSize->GetVal(cbxClustSize->ItemIndex());
  if (v > 0) item_->SetClusterSize(static_cast<uint32_t>(v));
  UpdateDisplay(true);
}
