#include "platform/forms/tform.h"

#include <QCloseEvent>
#include <QEvent>
#include <QMetaObject>
#include <QShowEvent>

#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"

TForm::TForm(TForm* owner) : QDialog(owner, Qt::Dialog), owner_(owner) {
  // A form owned by another stays a window of its own (Qt::Dialog) and is
  // freed with its owner; one the application owns is freed with it.
  if (owner == nullptr) Application()->AdoptForm(this);
}

TForm::~TForm() = default;

void TForm::CreateForm() {
  DoCreate();
  FormCreate();
}

void TForm::SetModalResult(int result) {
  modalResult_ = result;
  if (result != mrNone && inModal_) {
    // The modal loop looks at the result once the handler has returned.
    QMetaObject::invokeMethod(this, [this] { EndModalIfSet(); }, Qt::QueuedConnection);
  }
}

void TForm::EndModalIfSet() {
  if (!inModal_ || modalResult_ == mrNone || !isVisible()) return;
  bool canClose = true;
  FormCloseQuery(canClose);
  if (!canClose) {
    modalResult_ = mrNone;
    return;
  }
  closing_ = true;
  QDialog::done(modalResult_);
  closing_ = false;
}

void TForm::done(int r) {
  // Qt's own ends of the loop (Escape, the window's close) go through the
  // modal result, so that FormCloseQuery is asked.
  SetModalResult(r == QDialog::Accepted ? mrOk : (r == QDialog::Rejected ? mrCancel : r));
}

int TForm::ShowModal() {
  modalResult_ = mrNone;
  inModal_ = true;
  QDialog::exec();
  inModal_ = false;
  if (modalResult_ == mrNone) modalResult_ = mrCancel;
  return modalResult_;
}

void TForm::Show() { QDialog::show(); }

bool TForm::Close() {
  if (inModal_) {
    if (modalResult_ == mrNone) modalResult_ = mrCancel;
    const int before = modalResult_;
    EndModalIfSet();
    return modalResult_ == before && isHidden();
  }
  return QDialog::close();
}

void TForm::Free() {
  FormDestroy();
  delete this;
}

void TForm::ShowHelp() { Application()->HelpContext(HelpContext); }

void TForm::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (e->spontaneous()) return;
  FormShow();
  if (!activatedOnce_) {
    // Some platforms (offscreen) never activate a window: the first
    // activation comes once the show is through.
    QMetaObject::invokeMethod(this, [this] {
      if (!activatedOnce_ && isVisible()) Activated();
    }, Qt::QueuedConnection);
  }
}

void TForm::closeEvent(QCloseEvent* e) {
  if (closing_) {
    e->accept();
    return;
  }
  if (inModal_) {
    e->ignore();
    if (modalResult_ == mrNone) SetModalResult(mrCancel);
    return;
  }
  bool canClose = true;
  FormCloseQuery(canClose);
  if (canClose)
    e->accept();
  else
    e->ignore();
}

bool TForm::event(QEvent* e) {
  if (e->type() == QEvent::WindowActivate) Activated();
  return QDialog::event(e);
}

void TForm::Activated() {
  activatedOnce_ = true;
  FormActivate();
}
