/*
 * Runs the command item inside FormActivate, on the thread that also serves the window. The dialog
 * stays alive during the run only because SetOverall and SetSubBar repaint and process messages.
 * Such a message may be a Cancel click, which then just sets cancelled_; the closing waits until
 * Execute returns. running_ blocks both a second start and an early close, and the enabled state
 * of the two buttons decides the result when the window is closed.
 */
#include "gui/shell/dlgprogress.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "engine/core/kernel/uibridge.h"
#include "gui/dialogs/cibase.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"

namespace {
QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }

TGauge* NewGauge(QWidget* parent) {
  auto* g = new TGauge(parent);
  g->setFixedHeight(18);
  g->ForeColor = vcl::clNavy;
  g->BackColor = vcl::clWhite;
  return g;
}
}  // namespace

TdlgProgress::TdlgProgress(CIBASE* item) : TlngForm(nullptr), item_(item) {
  SetCaption(QStringLiteral("Progress"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  auto* v = new QVBoxLayout(this);
  lblProgress = new QLabel(QStringLiteral("Entire Process"), this);
  lblProgress->setObjectName(QStringLiteral("lblProgress"));
  v->addWidget(lblProgress);
  pnlTotal = new QWidget(this);
  auto* tl = new QHBoxLayout(pnlTotal);
  tl->setContentsMargins(0, 0, 0, 0);
  prgBarTotal = NewGauge(pnlTotal);
  tl->addWidget(prgBarTotal);
  v->addWidget(pnlTotal);
  // The sub-bars start hidden, matching the zeros in subText_, until SetSubBar gets a text for
  // them.
  for (int i = 0; i < 4; ++i) {
    lblProgBar[i] = new QLabel(this);
    lblProgBar[i]->setObjectName(QStringLiteral("lblProgBar%1").arg(i + 1));
    v->addWidget(lblProgBar[i]);
    pnlProgBar[i] = new QWidget(this);
    auto* l = new QHBoxLayout(pnlProgBar[i]);
    l->setContentsMargins(0, 0, 0, 0);
    prgBar[i] = NewGauge(pnlProgBar[i]);
    l->addWidget(prgBar[i]);
    v->addWidget(pnlProgBar[i]);
    pnlProgBar[i]->hide();
    lblProgBar[i]->hide();
  }
  lblOpLabel = new QLabel(QStringLiteral("Current operation"), this);
  lblOpLabel->setObjectName(QStringLiteral("lblOpLabel"));
  v->addWidget(lblOpLabel);
  mmoOperation = new QPlainTextEdit(this);
  mmoOperation->setReadOnly(true);
  mmoOperation->setFixedHeight(64);
  v->addWidget(mmoOperation);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  btnOK = new QPushButton(QStringLiteral("&OK"), this);
  btnCancel = new QPushButton(QStringLiteral("&Cancel"), this);
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  v->addLayout(buttons);
  setMinimumWidth(440);
  btnOK->setEnabled(false);
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
  // FormCreate may change lblProgress, so the controls have to exist before this call.
  CreateForm();
}

// Message 995 remains the caption when there is no item; an item of an unlisted type gets 994.
void TdlgProgress::FormCreate() {
  SetCaption(Msg(995));
  if (!item_) return;
  switch (item_->ucType) {
    case 1: SetCaption(Msg(986)); break;
    case 2: SetCaption(Msg(985)); break;
    case 5: SetCaption(Msg(972)); break;
    case 6: SetCaption(Msg(973)); break;
    case 7: SetCaption(Msg(977)); break;
    case 10: SetCaption(Msg(998)); break;
    case 14: SetCaption(Msg(970)); break;
    case 15: SetCaption(Msg(956)); break;
    case 16: case 17: SetCaption(Msg(975)); break;
    case 18: SetCaption(Msg(997)); break;
    case 26:
      SetCaption(Msg(957));
      lblProgress->setText(Msg(976));
      break;
    default: SetCaption(Msg(994)); break;
  }
}

void TdlgProgress::FormActivate() {
  if (running_) return;
  // Lets the dialog paint before Execute blocks. This can activate the form again, so activated_
  // is tested only afterwards: if a nested call has run the item, this one returns.
  Application()->ProcessMessages();
  if (activated_ || !item_) return;
  activated_ = true;
  running_ = true;
  result_ = item_->Execute();
  running_ = false;
  // Status 7 shows no error and does not close the dialog by itself, yet it is no success either:
  // it leads to Cancel below.
  const bool failed = result_ != 0 && result_ != 7;
  if (failed && ui) ui->DisplayError(result_, 96, 0, 0, 0);
  // A last report may have left both buttons off: the dialog must still
  // close, with OK after success and with Cancel otherwise.
  if (result_ == 0) {
    btnOK->setEnabled(true);
    btnCancel->setEnabled(false);
    btnOK->setFocus();
  } else {
    btnCancel->setEnabled(true);
  }
  // A cancelled run ends with mrCancel even if the item returned 0. An uncancelled success stays
  // open until the user presses OK.
  if (failed || cancelled_) SetModalResult(mrCancel);
}

// The bar only moves forward and stops at 100: after 60, a report of 40 changes nothing, and 130
// shows as 100.
void TdlgProgress::SetOverall(int percent) {
  // Until the bar has moved, each report repaints the whole dialog and handles messages; later
  // ones repaint the bar alone.
  if (prgBarTotal->Progress() == 0) {
    repaint();
    Application()->ProcessMessages();
  }
  const int bar = prgBarTotal->Progress();
  if (bar < percent && bar < 100) {
    prgBarTotal->SetProgress(percent > 100 ? 100 : percent);
    prgBarTotal->repaint();
  }
  // Execute may still be running here. OK is offered already, but FormCloseQuery refuses to close
  // until running_ is cleared.
  if (prgBarTotal->Progress() >= 100 && !btnOK->isEnabled()) {
    Application()->Title = Msg(987);
    btnOK->setEnabled(true);
    btnCancel->setEnabled(false);
    btnOK->setFocus();
  }
}

void TdlgProgress::SetSubBar(int index, int percent, uint32_t textId) {
  if (index < 1 || index > 4) return;
  const int i = index - 1;
  if (textId == 0) {
    // isHidden tells whether the panel itself was hidden; isVisible would also be false while the
    // dialog is not on screen.
    if (!pnlProgBar[i]->isHidden()) {
      pnlProgBar[i]->hide();
      lblProgBar[i]->hide();
      // Without this reset, the same text id sent again would look unchanged and the bar would
      // stay hidden.
      subText_[i] = 0;
    }
  } else if (textId != subText_[i]) {
    lblProgBar[i]->setText(Msg(static_cast<int>(textId)));
    pnlProgBar[i]->show();
    lblProgBar[i]->show();
    subText_[i] = textId;
  }
  prgBar[i]->SetProgress(percent);
  // This is where a Cancel click gets handled during a run.
  Application()->ProcessMessages();
}

void TdlgProgress::btnCancelClick() {
  cancelled_ = true;
  // While the item runs the dialog stays: it closes once the item returns.
  if (!running_) SetModalResult(mrCancel);
}

void TdlgProgress::btnOKClick() { SetModalResult(mrOk); }

// With both buttons enabled Cancel wins; with neither, the dialog stays open.
void TdlgProgress::FormCloseQuery(bool& canClose) {
  if (running_) {
    canClose = false;
  } else if (btnCancel->isEnabled()) {
    SetModalResult(mrCancel);
  } else if (btnOK->isEnabled()) {
    SetModalResult(mrOk);
  } else {
    canClose = false;
  }
}
