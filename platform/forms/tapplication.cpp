#include "platform/forms/tapplication.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QWidget>

#include "platform/forms/vcl.h"

namespace {

int ClosedAnswer(unsigned flags) {
  switch (flags & MB_BUTTON_MASK) {
    case MB_OK: return IDOK;
    case MB_YESNO: return IDNO;
    default: return IDCANCEL;
  }
}

class QtMessageBoxes : public MessageBoxService {
 public:
  int Show(QWidget* parent, const QString& text, const QString& caption, unsigned flags) override {
    QMessageBox box(parent);
    box.setText(text);
    box.setWindowTitle(caption);
    switch (flags & MB_ICON_MASK) {
      case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
      case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
      case MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
      case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
      default: break;
    }
    switch (flags & MB_BUTTON_MASK) {
      case MB_OKCANCEL: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
      case MB_YESNO: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
      case MB_YESNOCANCEL: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel); break;
      default: box.setStandardButtons(QMessageBox::Ok); break;
    }
    if ((flags & MB_DEFBUTTON2) && (flags & MB_BUTTON_MASK) == MB_YESNO) box.setDefaultButton(QMessageBox::No);
    switch (box.exec()) {
      case QMessageBox::Ok: return IDOK;
      case QMessageBox::Yes: return IDYES;
      case QMessageBox::No: return IDNO;
      case QMessageBox::Cancel: return IDCANCEL;
      default: return ClosedAnswer(flags);
    }
  }
};

}  // namespace

int ScriptedMessageBoxes::Show(QWidget*, const QString& text, const QString& caption, unsigned flags) {
  MessageBoxRecord r{text, caption, flags, ClosedAnswer(flags)};
  if (!answers.empty()) {
    r.answer = answers.front();
    answers.pop_front();
  }
  if (onShow) onShow(r);
  shown.push_back(r);
  return r.answer;
}

TApplication::TApplication() : realBoxes_(std::make_unique<QtMessageBoxes>()) {
  boxes_ = realBoxes_.get();
  // The program path as the process got it, at most 259 characters.
  exeName_ = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
  exeName_.truncate(259);
}

TApplication::~TApplication() {
  for (const QPointer<QWidget>& f : forms_) delete f.data();
}

QString TApplication::ExeName() const { return exeName_; }
void TApplication::SetExeName(const QString& path) { exeName_ = path.left(259); }

void TApplication::ShowHint(const QString& hint) {
  if (OnHint) OnHint(hint);
}

void TApplication::ProcessMessages() { QCoreApplication::processEvents(); }

void TApplication::Terminate() { terminated_ = true; }

int TApplication::MessageBox(const QString& text, const QString& caption, unsigned flags, QWidget* parent) {
  return boxes_->Show(parent, text, caption, flags);
}

void TApplication::SetMessageBoxService(MessageBoxService* service) {
  boxes_ = service != nullptr ? service : realBoxes_.get();
}

bool TApplication::HelpCommand(unsigned command, long data) {
  if (HelpFile.isEmpty()) return false;
  helpCalls_.push_back(HelpCall{HelpFile, command, data});
  return true;
}

bool TApplication::HelpContext(long context) { return HelpCommand(HELP_CONTEXT, context); }

void TApplication::Beep(unsigned) {
  ++beeps_;
  QApplication::beep();
}

void TApplication::RegisterCursor(int number, const QCursor& cursor) { cursors_[number] = cursor; }

QCursor TApplication::Cursor(int number) const {
  auto it = cursors_.find(number);
  if (it != cursors_.end()) return it->second;
  switch (number) {
    case crHourGlass: return QCursor(Qt::WaitCursor);
    case crHandPoint: return QCursor(Qt::PointingHandCursor);
    default: return QCursor(Qt::ArrowCursor);
  }
}

void TApplication::SetScreenCursor(int number) {
  if (screenCursor_ != crDefault) QApplication::restoreOverrideCursor();
  screenCursor_ = number;
  if (number != crDefault) QApplication::setOverrideCursor(Cursor(number));
}

void TApplication::AdoptForm(QWidget* form) { forms_.emplace_back(form); }

TApplication* Application() {
  // Lives as long as the process, as the program's application object does.
  static TApplication* app = new TApplication;
  return app;
}

QCursor LoadCursorResource(const char* name) {
  const QString n = QString::fromLatin1(name);
  if (n == QLatin1String("MOVE")) return QCursor(Qt::SizeAllCursor);
  if (n == QLatin1String("HAND")) return QCursor(Qt::PointingHandCursor);
  return QCursor(Qt::ArrowCursor);
}

void MessageBeep(unsigned type) { Application()->Beep(type); }
