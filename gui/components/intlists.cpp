/*
 * Pairs list and combo box lines with an integer, draws a sunken legend panel and hosts one form
 * inside another. The two list classes keep the integer as item data under Qt::UserRole and
 * resolve each index first, so a bad one reads as -1 or an empty string. The form panel swaps its
 * form through SetNewForm, and destroyForms_ decides whether the old one is freed.
 */
#include "gui/components/intlists.h"

#include <QPainter>
#include <QVBoxLayout>

#include "gui/components/canvas.h"
#include "platform/forms/tform.h"
#include "platform/forms/vcl.h"

// --- TComboBoxInt -----------------------------------------------------------

int TComboBoxInt::Resolve(int index) const {
  if (index == kSelected) index = currentIndex();
  return index >= 0 && index < count() ? index : -1;
}

int TComboBoxInt::Add(const QString& text, int value) {
  addItem(text, value);
  return count() - 1;
}

void TComboBoxInt::Insert(int index, const QString& text, int value) { insertItem(index, text, value); }

int TComboBoxInt::GetVal(int index) const {
  const int i = Resolve(index);
  if (i < 0) return -1;
  const QVariant v = itemData(i);
  // An entry added without data also reads as -1.
  return v.isValid() ? v.toInt() : -1;
}

QString TComboBoxInt::GetStr(int index) const {
  const int i = Resolve(index);
  return i < 0 ? QString() : itemText(i);
}

// --- TListBoxInt ------------------------------------------------------------

int TListBoxInt::Resolve(int index) const {
  if (index == kSelected) index = currentRow();
  return index >= 0 && index < count() ? index : -1;
}

int TListBoxInt::Add(const QString& text, int value) {
  auto* i = new QListWidgetItem(text);
  i->setData(Qt::UserRole, value);
  // The list widget owns the item from here on.
  addItem(i);
  return count() - 1;
}

void TListBoxInt::Insert(int index, const QString& text, int value) {
  auto* i = new QListWidgetItem(text);
  i->setData(Qt::UserRole, value);
  insertItem(index, i);
}

int TListBoxInt::GetVal(int index) const {
  const int i = Resolve(index);
  if (i < 0) return -1;
  const QVariant v = item(i)->data(Qt::UserRole);
  return v.isValid() ? v.toInt() : -1;
}

QString TListBoxInt::GetStr(int index) const {
  const int i = Resolve(index);
  return i < 0 ? QString() : item(i)->text();
}

// --- TLegendPanel -----------------------------------------------------------

TLegendPanel::TLegendPanel(QWidget* owner) : QFrame(owner), color_(vcl::clBtnFace) {
  setFrameShape(QFrame::NoFrame);
}

void TLegendPanel::SetColor(const QColor& c) {
  color_ = c;
  update();
}

void TLegendPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  TCanvas c(&p);
  // R and B one pixel inside the right and bottom edges.
  const int L = 0, T = 0, R = width() - 1, B = height() - 1;
  // Draws the lower right half first, including the bottom left and top right corners, then the
  // upper left half between them. The ends at t - 1 and r - 1 allow for LineTo leaving out its
  // last point.
  auto frame = [&](int l, int t, int r, int b, const QColor& lowRight, const QColor& upLeft) {
    c.penColor = lowRight;
    c.MoveTo(l, b);
    c.LineTo(r, b);
    c.LineTo(r, t - 1);
    c.penColor = upLeft;
    c.MoveTo(r - 1, t);
    c.LineTo(l, t);
    c.LineTo(l, b);
  };
  frame(L, T, R, B, vcl::clBtnHighlight, vcl::clBtnShadow);
  frame(L + 1, T + 1, R - 1, B - 1, vcl::clBtnFace, vcl::clWindowFrame);
  c.brushColor = color_;
  // On a 100 by 50 panel the frames take the two outer pixels on each side, and this fills 2 to 97
  // by 2 to 47.
  c.FillRect(L + 2, T + 2, R - 1, B - 1);
}

// --- TFormPanel -------------------------------------------------------------

TFormPanel::TFormPanel(QWidget* owner) : QFrame(owner) {
  auto* l = new QVBoxLayout(this);
  // No margins, so a hosted form fills the panel to its edges.
  l->setContentsMargins(0, 0, 0, 0);
  setAutoFillBackground(true);
}

QColor TFormPanel::Color() const { return palette().color(QPalette::Window); }

void TFormPanel::SetColor(const QColor& c) {
  QPalette pal = palette();
  pal.setColor(QPalette::Window, c);
  setPalette(pal);
}

// Shows the new form before hiding the old one. Null just empties the panel, and passing the
// current form again does not hide or free it.
void TFormPanel::SetNewForm(TForm* form) {
  TForm* previous = form_;
  form_ = form;
  if (form != nullptr) {
    form->setParent(this, Qt::Widget);  // a child, without a window's border
    QPalette pal = form->palette();
    pal.setColor(QPalette::Window, Color());
    form->setPalette(pal);
    form->setAutoFillBackground(true);
    layout()->addWidget(form);
    // setParent hides a widget, so it must be shown again.
    form->show();
  }
  if (previous != nullptr && previous != form) {
    previous->hide();
    layout()->removeWidget(previous);
    // When not freed, the old form stays a hidden child of the panel and can be passed in again
    // later.
    if (destroyForms_) previous->Free();
  }
}

void TFormPanel::ClearForm() {
  if (destroyForms_ && form_ != nullptr) form_->Free();
  // Forgotten in either case, so the next SetNewForm finds no previous form to hide or free.
  form_ = nullptr;
}
