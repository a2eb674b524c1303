/*
 * Paints three bitmap controls and checks the number typed into an edit. The setters store a
 * picture, colour or flag and ask for a repaint; masking, tiling and the choice of glyph happen
 * when painting. The button is a small state machine driven by mouse and focus events, its state
 * choosing the glyph. The edit checks its text on Enter and when it loses focus.
 */
#include "gui/components/images.h"

#include <QBitmap>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLocale>
#include <QPainter>
#include <QTimer>

#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"

namespace {

// The picture with the transparent colour masked out.
QPixmap Masked(const QPixmap& p, const QColor& transparent) {
  if (p.isNull()) return p;
  QPixmap out = p;
  // The mask goes on the copy, so the stored picture keeps all its pixels and another transparent
  // colour can be applied at the next paint.
  out.setMask(p.createMaskFromColor(transparent, Qt::MaskInColor));
  return out;
}

}  // namespace

// --- TTransparentImage ------------------------------------------------------

TTransparentImage::TTransparentImage(QWidget* owner) : QWidget(owner), transparent_(vcl::clBlack) {}

void TTransparentImage::SetPicture(const QPixmap& p) {
  picture_ = p;
  update();
}

void TTransparentImage::SetTransparentColor(const QColor& c) {
  transparent_ = c;
  update();
}

void TTransparentImage::Draw(QPainter& target, int x, int y) const {
  if (picture_.isNull()) return;
  // The picture is not scaled: a control smaller than the picture shows its top left part.
  target.drawPixmap(QPoint(x, y), Masked(picture_, transparent_), QRect(0, 0, width(), height()));
}

void TTransparentImage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  Draw(p, 0, 0);
}

// --- TTileImage -------------------------------------------------------------

TTileImage::TTileImage(QWidget* owner) : QWidget(owner) { resize(105, 105); }

void TTileImage::SetBitmap(const QPixmap& p) {
  bitmap_ = p;
  PictureChanged();
}

void TTileImage::SetAutoSize(bool v) {
  autoSize_ = v;
  PictureChanged();
}

void TTileImage::SetCenter(bool v) {
  center_ = v;
  PictureChanged();
}

void TTileImage::PictureChanged() {
  // Resizing comes first, because the opacity test below compares the bitmap with the control's
  // new size.
  if (autoSize_ && !bitmap_.isNull()) resize(bitmap_.size());
  // An opaque control gets no background erased by Qt, so this is claimed only when a single
  // bitmap covers the whole area.
  setAttribute(Qt::WA_OpaquePaintEvent,
               !bitmap_.isNull() && bitmap_.width() >= width() && bitmap_.height() >= height());
  update();
}

void TTileImage::paintEvent(QPaintEvent*) {
  // Reset before the early return, so TilesDrawn() gives 0 when there is no bitmap.
  tiles_ = 0;
  const int w = bitmap_.width(), h = bitmap_.height();
  if (bitmap_.isNull() || w == 0 || h == 0) return;
  QPainter p(this);
  // A 50 by 50 bitmap on the initial 105 by 105 area takes 3 by 3 = 9 tiles, the outer ones cut
  // off by the control's edge. A zero step would never end, hence the test above.
  for (int y = 0; y < height(); y += h)
    for (int x = 0; x < width(); x += w) {
      p.drawPixmap(x, y, bitmap_);
      ++tiles_;
    }
}

// --- TGraphicBtn ------------------------------------------------------------

TGraphicBtn::TGraphicBtn(QWidget* owner) : QWidget(owner) {
  // Without tracking, move events arrive only while a button is held, and hovering could not
  // activate the glyph.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
}

void TGraphicBtn::SetActiveGlyph(const QPixmap& p) {
  if (p.isNull()) return;
  active_ = p;
  update();
}
void TGraphicBtn::SetInactiveGlyph(const QPixmap& p) {
  if (p.isNull()) return;
  inactive_ = p;
  update();
}
void TGraphicBtn::SetFocusGlyph(const QPixmap& p) {
  if (p.isNull()) return;
  focus_ = p;
  update();
}

void TGraphicBtn::SetState(State s) {
  if (s == state_) return;
  state_ = s;
  // What lies under the button shows through by itself: a repaint is enough.
  update();
}

void TGraphicBtn::paintEvent(QPaintEvent*) {
  // The control takes the size of the first glyph present, in this order, whichever glyph is
  // shown. Resizing only on a difference keeps one paint from causing the next without end.
  for (const QPixmap* g : {&inactive_, &active_, &focus_})
    if (!g->isNull()) {
      if (size() != g->size()) resize(g->size());
      break;
    }
  const QPixmap& glyph = state_ == kInactive ? inactive_ : (state_ == kActive ? active_ : focus_);
  if (glyph.isNull()) return;
  QPainter p(this);
  p.drawPixmap(0, 0, Masked(glyph, vcl::clWhite));
}

void TGraphicBtn::mouseMoveEvent(QMouseEvent* e) {
  QWidget::mouseMoveEvent(e);
  // Only an inactive button reacts, so moving over a focused one keeps its focus glyph.
  // focusOutEvent is what sets kInactive again.
  if (state_ == kInactive) SetState(kActive);
}

void TGraphicBtn::mousePressEvent(QMouseEvent* e) {
  QWidget::mousePressEvent(e);
  setFocus(Qt::MouseFocusReason);
}

void TGraphicBtn::focusInEvent(QFocusEvent* e) {
  QWidget::focusInEvent(e);
  if (!active_.isNull()) SetState(kFocused);
}

void TGraphicBtn::focusOutEvent(QFocusEvent* e) {
  QWidget::focusOutEvent(e);
  if (!inactive_.isNull()) SetState(kInactive);
}

// --- TDoubleEdit ------------------------------------------------------------

TDoubleEdit::TDoubleEdit(QWidget* owner) : QLineEdit(owner) {}

bool TDoubleEdit::TextIsNumber() const {
  bool ok = false;
  // The C locale is tried first, so "1.5" is accepted whatever the system's decimal sign; the
  // system locale then gets its turn. Empty text fails both.
  QLocale::c().toDouble(text().trimmed(), &ok);
  if (!ok) QLocale::system().toDouble(text().trimmed(), &ok);
  return ok;
}

void TDoubleEdit::Check() {
  if (checking_ || TextIsNumber()) return;
  // The message box takes the focus from the edit, which can bring focusOutEvent back here; the
  // flag keeps a second box from opening.
  checking_ = true;
  Application()->MessageBox(QStringLiteral("Value entered is not a valid number"), QStringLiteral("Error"),
                            MB_OK | MB_ICONERROR, this);
  setFocus(Qt::OtherFocusReason);
  selectAll();
  checking_ = false;
}

void TDoubleEdit::focusOutEvent(QFocusEvent* e) {
  QLineEdit::focusOutEvent(e);
  // A focus lost to the message box itself is not a leaving of the edit.
  if (e->reason() != Qt::PopupFocusReason) Check();
}

void TDoubleEdit::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    // Enter stops here and does not reach QLineEdit, so it does not emit returnPressed.
    Check();
    return;
  }
  QLineEdit::keyPressEvent(e);
}
