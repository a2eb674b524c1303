// The application object of the form library: the title, the program's path,
// hint timing, letting pending messages through, the terminating flag, the
// screen's cursors, and the services the forms reach through it: the message
// box (replaceable, so that tests script the answers and read what was shown),
// the help file and the beep.
#pragma once

#include <QCursor>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QWidget;

// Shows a message box and answers IDOK, IDCANCEL, IDYES or IDNO.
class MessageBoxService {
 public:
  virtual ~MessageBoxService() = default;
  virtual int Show(QWidget* parent, const QString& text, const QString& caption, unsigned flags) = 0;
};

// What one message box showed, and its answer.
struct MessageBoxRecord {
  QString text;
  QString caption;
  unsigned flags = 0;
  int answer = 0;
};

// A message box service that shows nothing: it answers from a script and
// keeps what it was asked to show.  When the script is used up it answers as
// a closed box would (IDCANCEL, or IDNO for Yes/No, IDOK for OK alone).
class ScriptedMessageBoxes : public MessageBoxService {
 public:
  int Show(QWidget* parent, const QString& text, const QString& caption, unsigned flags) override;
  std::deque<int> answers;
  std::vector<MessageBoxRecord> shown;
  // Called while the "box" is up, before it answers (a test can look at the
  // focus or the state of the form that asked).
  std::function<void(const MessageBoxRecord&)> onShow;
};

// One call of the help file.
struct HelpCall {
  QString file;
  unsigned command = 0;
  long data = 0;
};

// Help commands.
constexpr unsigned HELP_CONTEXT = 0x1;
constexpr unsigned HELP_FINDER = 0xF;
constexpr unsigned HELP_PARTIALKEY = 0x105;

// Screen cursors.
constexpr int crDefault = 0;
constexpr int crArrow = -2;
constexpr int crHourGlass = -11;
constexpr int crHandPoint = -21;

class TApplication : public QObject {
  Q_OBJECT
 public:
  TApplication();
  ~TApplication() override;

  QString Title;
  // The full path of the program file; the forms find their files beside it.
  QString ExeName() const;
  void SetExeName(const QString& path);

  // Hint timing in milliseconds (the class library's defaults).
  int HintPause = 500;
  int HintShortPause = 50;
  int HintHidePause = 2500;
  // The hint handler: called with a control's hint when the pointer rests on it.
  std::function<void(const QString&)> OnHint;
  void ShowHint(const QString& hint);

  // Lets pending window messages through (painting, input, timers).
  void ProcessMessages();
  bool Terminated() const { return terminated_; }
  void Terminate();

  // The application message box: text, caption, MB_* flags; answers ID*.
  int MessageBox(const QString& text, const QString& caption, unsigned flags, QWidget* parent = nullptr);
  // Replaces the message box service (null: the real boxes again).  The
  // service is not owned.
  void SetMessageBoxService(MessageBoxService* service);

  // The help file and its calls.  No help viewer runs here: the calls are
  // kept, in order, and the last one can be read.
  QString HelpFile;
  bool HelpCommand(unsigned command, long data);
  bool HelpContext(long context);
  const std::vector<HelpCall>& HelpCalls() const { return helpCalls_; }

  // MessageBeep: counted, and the system's beep.
  void Beep(unsigned type);
  int BeepCount() const { return beeps_; }

  // Screen cursors: registered ones by number ("MOVE", "HAND"), and the
  // cursor the whole screen shows (crDefault: each control's own).
  void RegisterCursor(int number, const QCursor& cursor);
  QCursor Cursor(int number) const;
  void SetScreenCursor(int number);
  int ScreenCursor() const { return screenCursor_; }

  // Forms the application owns; freed with it.
  void AdoptForm(QWidget* form);

 private:
  QString exeName_;
  bool terminated_ = false;
  MessageBoxService* boxes_ = nullptr;
  std::unique_ptr<MessageBoxService> realBoxes_;
  std::vector<HelpCall> helpCalls_;
  int beeps_ = 0;
  std::map<int, QCursor> cursors_;
  int screenCursor_ = crDefault;
  std::vector<QPointer<QWidget>> forms_;
};

// The program's one application object (made on first use).
TApplication* Application();

// A cursor of the program's resources by name: "MOVE" and "HAND".
QCursor LoadCursorResource(const char* name);

// The beep of the message functions.
void MessageBeep(unsigned type);
