#include "platform/forms/stdctrls.h"

#include <QBoxLayout>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>

#include <algorithm>
#include <cstdint>

#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"

// --- THeaderControl ---------------------------------------------------------

THeaderControl::THeaderControl(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
  setModel(&model_);
  setSectionsClickable(false);
  setStretchLastSection(false);
  setSectionResizeMode(QHeaderView::Interactive);
  setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  connect(this, &QHeaderView::sectionResized, this, [this](int section, int, int) {
    if (OnSectionResize) OnSectionResize(this, section);
  });
}

int THeaderControl::AddSection(const QString& text, int width) {
  const int i = model_.columnCount();
  model_.setColumnCount(i + 1);
  model_.setHeaderData(i, Qt::Horizontal, text);
  resizeSection(i, width);
  return i;
}

QString THeaderControl::SectionText(int i) const { return model_.headerData(i, Qt::Horizontal).toString(); }

void THeaderControl::SetSectionText(int i, const QString& text) { model_.setHeaderData(i, Qt::Horizontal, text); }

// --- TEdit ------------------------------------------------------------------

TEdit::TEdit(QWidget* parent) : QLineEdit(parent) {}

void TEdit::SetMaxLength(int n) {
  maxLength_ = n < 0 ? 0 : n;
  setMaxLength(maxLength_ == 0 ? 32767 : maxLength_);
}

void TEdit::SetCharCase(TEditCharCase c) {
  charCase_ = c;
  if (c == TEditCharCase::ecUpperCase) setText(text().toUpper());
  else if (c == TEditCharCase::ecLowerCase) setText(text().toLower());
}

void TEdit::keyPressEvent(QKeyEvent* e) {
  const QString typed = e->text();
  if (typed.size() != 1 || (!OnKeyPress && charCase_ == TEditCharCase::ecNormal)) {
    QLineEdit::keyPressEvent(e);
    return;
  }
  QChar key = typed[0];
  if (OnKeyPress) OnKeyPress(this, key);
  if (key.isNull()) return;  // dropped
  if (charCase_ == TEditCharCase::ecUpperCase) key = key.toUpper();
  else if (charCase_ == TEditCharCase::ecLowerCase) key = key.toLower();
  if (key.unicode() < 32) {
    QKeyEvent changed(e->type(), e->key(), e->modifiers(), QString(key));
    QLineEdit::keyPressEvent(&changed);
    // A key the edit leaves (Enter, Escape) goes on to the form.
    e->setAccepted(changed.isAccepted());
    return;
  }
  insert(QString(key));
}

void TEdit::focusOutEvent(QFocusEvent* e) {
  QLineEdit::focusOutEvent(e);
  if (OnExit) OnExit(this);
}

// --- TUpDown ----------------------------------------------------------------

TUpDown::TUpDown(QWidget* parent) : QWidget(parent), up_(new QToolButton(this)), down_(new QToolButton(this)) {
  up_->setArrowType(Qt::UpArrow);
  down_->setArrowType(Qt::DownArrow);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  l->addWidget(up_);
  l->addWidget(down_);
  up_->setAutoRepeat(true);
  down_->setAutoRepeat(true);
  connect(up_, &QToolButton::clicked, this, [this] { Click(TUDBtnType::btNext); });
  connect(down_, &QToolButton::clicked, this, [this] { Click(TUDBtnType::btPrev); });
}

void TUpDown::SetPosition(int p) {
  position_ = std::clamp(p, std::min(Min, Max), std::max(Min, Max));
  if (associate_ != nullptr) associate_->setText(QString::number(position_));
}

void TUpDown::SetAssociate(TEdit* edit) {
  associate_ = edit;
  SetPosition(position_);
}

void TUpDown::Click(TUDBtnType button) {
  SetPosition(position_ + (button == TUDBtnType::btNext ? Increment : -Increment));
  if (OnClick) OnClick(this, button);
}

// --- TGauge -----------------------------------------------------------------

TGauge::TGauge(QWidget* parent) : QWidget(parent), ForeColor(vcl::clNavy), BackColor(vcl::clWhite) {}

void TGauge::SetProgress(int p) {
  p = std::clamp(p, std::min(MinValue, MaxValue), std::max(MinValue, MaxValue));
  if (p == progress_) return;
  progress_ = p;
  update();
}

int TGauge::PercentDone() const {
  const int64_t span = int64_t{MaxValue} - MinValue;
  if (span <= 0) return 0;
  return static_cast<int>((int64_t{progress_} - MinValue) * 100 / span);
}

void TGauge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect r = rect();
  p.fillRect(r, BackColor);
  const int fill = static_cast<int>(int64_t{r.width()} * PercentDone() / 100);
  const QRect done(r.left(), r.top(), fill, r.height());
  p.fillRect(done, ForeColor);
  if (ShowText) {
    const QString text = QString::number(PercentDone()) + QLatin1Char('%');
    // The text shows in the fore colour over the empty part and inverted over the bar.
    p.setPen(ForeColor);
    p.drawText(r, Qt::AlignCenter, text);
    p.setClipRect(done);
    p.setPen(BackColor);
    p.drawText(r, Qt::AlignCenter, text);
  }
}

// --- TStatusBar -------------------------------------------------------------

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent) {}

int TStatusBar::AddPanel(int width) {
  panels_.push_back(Panel{QString(), width});
  update();
  return static_cast<int>(panels_.size()) - 1;
}

QString TStatusBar::PanelText(int i) const {
  return i >= 0 && i < PanelCount() ? panels_[static_cast<size_t>(i)].Text : QString();
}

void TStatusBar::SetPanelText(int i, const QString& text) {
  if (i < 0 || i >= PanelCount()) return;
  panels_[static_cast<size_t>(i)].Text = text;
  update();
}

int TStatusBar::PanelWidth(int i) const {
  return i >= 0 && i < PanelCount() ? panels_[static_cast<size_t>(i)].Width : 0;
}

void TStatusBar::SetPanelWidth(int i, int width) {
  if (i < 0 || i >= PanelCount()) return;
  panels_[static_cast<size_t>(i)].Width = width < 0 ? 0 : width;
  update();
}

QSize TStatusBar::sizeHint() const { return QSize(200, fontMetrics().height() + 6); }

void TStatusBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), vcl::clBtnFace);
  int x = 0;
  for (int i = 0; i < PanelCount(); ++i) {
    const bool last = i == PanelCount() - 1;
    const int w = last ? std::max(0, width() - x) : panels_[static_cast<size_t>(i)].Width;
    const QRect r(x, 1, w - 2, height() - 2);
    p.setPen(vcl::clBtnShadow);
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    p.setPen(vcl::clBtnHighlight);
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomRight());
    p.setPen(vcl::clWindowText);
    p.drawText(r.adjusted(3, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter, panels_[static_cast<size_t>(i)].Text);
    x += w;
  }
}

// --- toolbar ----------------------------------------------------------------

TDock97::TDock97(QWidget* parent) : QFrame(parent) {
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(2);
  l->addStretch(1);
}

void TDock97::AddToolbar(QToolBar* bar) {
  auto* l = static_cast<QHBoxLayout*>(layout());
  l->insertWidget(l->count() - 1, bar);
}

TToolbar97::TToolbar97(QWidget* parent) : QToolBar(parent) {
  setMovable(false);
  setIconSize(QSize(16, 16));
}

TToolbarButton97::TToolbarButton97(QWidget* parent) : QToolButton(parent) { setAutoRaise(true); }

void TToolbarButton97::enterEvent(QEnterEvent* e) {
  QToolButton::enterEvent(e);
  Application()->ShowHint(toolTip());
}

TToolbarSep97::TToolbarSep97(QWidget* parent) : QWidget(parent) {}

void TToolbarSep97::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int x = width() / 2 - 1;
  p.setPen(vcl::clBtnShadow);
  p.drawLine(x, 2, x, height() - 3);
  p.setPen(vcl::clBtnHighlight);
  p.drawLine(x + 1, 2, x + 1, height() - 3);
}
