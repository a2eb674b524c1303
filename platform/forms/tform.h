// The form base of the form library on a Qt dialog.
//
// A form has an owner (another form, or the application when none is given)
// that frees it, a Tag, a Caption, a help context and a modal result: setting
// the modal result of a form shown modally ends ShowModal once the handler
// that set it has returned, unless FormCloseQuery refuses.  The events a form
// handles are virtual methods: FormCreate (once, when the most-derived
// constructor calls CreateForm), FormShow (each time it is shown),
// FormActivate (each activation; the first one is guaranteed after the first
// show), FormCloseQuery and FormDestroy (from Free).
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

class TForm : public QDialog {
  Q_OBJECT
 public:
  // owner: the form that owns this one, or null for the application.
  explicit TForm(TForm* owner = nullptr);
  ~TForm() override;

  TForm* Owner() const { return owner_; }
  // True when the application owns the form.
  bool OwnedByApplication() const { return owner_ == nullptr; }

  int Tag = 0;
  int HelpContext = 0;

  QString Caption() const { return windowTitle(); }
  void SetCaption(const QString& caption) { setWindowTitle(caption); }

  int ModalResult() const { return modalResult_; }
  void SetModalResult(int result);

  // Shows the form modally; returns its modal result (mrCancel when it was
  // closed without one).
  int ShowModal();
  // Shows the form modelessly.
  void Show();
  // Asks FormCloseQuery, then hides the form (a modal form ends with
  // mrCancel unless a result was set).  False when the form refused.
  bool Close();
  // FormDestroy, then the form is deleted.
  void Free();

  // Opens the help file at the form's help context.
  void ShowHelp();

 protected:
  // The most-derived constructor calls this last: translation and the like
  // (DoCreate), then FormCreate.
  void CreateForm();
  virtual void DoCreate() {}

  virtual void FormCreate() {}
  virtual void FormShow() {}
  virtual void FormActivate() {}
  virtual void FormCloseQuery(bool& canClose) { (void)canClose; }
  virtual void FormDestroy() {}

  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  bool event(QEvent* e) override;

 public slots:
  void done(int r) override;
  void accept() override { SetModalResult(mrOkValue); }
  void reject() override { SetModalResult(mrCancelValue); }

 private:
  static constexpr int mrOkValue = 1;
  static constexpr int mrCancelValue = 2;
  void Activated();
  void EndModalIfSet();

  TForm* owner_;
  int modalResult_ = 0;
  bool inModal_ = false;
  bool activatedOnce_ = false;
  bool closing_ = false;
};
