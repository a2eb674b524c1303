/*
 * Runs an outside command line behind a dialog laid over its owner and ends that dialog when the
 * process exits. FormCreate starts the process; on success Timer1 drives OnTimer, which closes
 * with mrOk, and on failure a message appears and FormShow closes with mrCancel. The flag running_
 * ties the parts together, since reject, FormShow and paintEvent all decide by it.
 */
#include "gui/shell/launchwait.h"

#include <QPainter>
#include <QPixmap>

#include <vector>

#include "engine/core/msgs/btformat.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "platform/win32/win32api.h"

namespace {
// Shared limit for the command line, the program path and the title; the constructor keeps the
// first 259 characters of each.
constexpr size_t kMaxText = 259;

QPixmap HourglassPicture() {
  QPixmap pm(32, 32);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setPen(QPen(vcl::clBlack, 2));
  p.setBrush(vcl::clYellow);
  const QPoint top[] = {QPoint(6, 3), QPoint(26, 3), QPoint(16, 16)};
  const QPoint bottom[] = {QPoint(16, 16), QPoint(26, 29), QPoint(6, 29)};
  p.drawPolygon(top, 3);
  p.drawPolygon(bottom, 3);
  return pm;
}
}  // namespace

TdlgLaunchWait::TdlgLaunchWait(TForm* owner, const QString& title, const std::string& commandLine,
                               const std::string& application)
    : TlngForm(owner),
      commandLine_(commandLine.substr(0, kMaxText)),
      application_(application.substr(0, kMaxText)),
      title_(title.left(static_cast<int>(kMaxText))) {
  setObjectName(QStringLiteral("dlgLaunchWait"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  LaunchIcon = new QLabel(this);
  LaunchIcon->setPixmap(HourglassPicture());
  LaunchIcon->resize(32, 32);
  // The %s stays in place until the process has started, because FormCreate reads the label back
  // as its format.
  LaunchLabel = new QLabel(QStringLiteral("Waiting for %s to close. . ."), this);
  LaunchLabel->setObjectName(QStringLiteral("LaunchLabel"));
  Timer1 = new QTimer(this);
  Timer1->setInterval(250);
  connect(Timer1, &QTimer::timeout, this, [this] { OnTimer(); });
  // Must come last: FormCreate runs from here and uses LaunchLabel and Timer1.
  CreateForm();
}

TdlgLaunchWait::~TdlgLaunchWait() {
  // The handle stays open as long as the dialog, since OnTimer queries it; it is null when the
  // start failed.
  if (process_) CloseHandle(static_cast<HANDLE>(process_));
}

void TdlgLaunchWait::FormCreate() {
  if (auto* o = qobject_cast<QWidget*>(Owner())) {
    SetCaption(o->windowTitle());
    setGeometry(o->geometry());
    // Neither moved nor sized by its frame: it stands over its owner.
    setFixedSize(o->size());
  }
  // CreateProcessA takes a writable, null-terminated buffer, hence the copy.
  std::vector<char> line(commandLine_.begin(), commandLine_.end());
  line.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION info{};
  if (CreateProcessA(application_.empty() ? nullptr : application_.c_str(), line.data(), nullptr, nullptr, 0,
                     CREATE_DEFAULT_ERROR_MODE | NORMAL_PRIORITY_CLASS,
                     nullptr, nullptr, &startup, &info)) {
    process_ = info.hProcess;
    if (info.hThread) CloseHandle(info.hThread);
    running_ = true;
    const std::string text =
        btFormatText(LaunchLabel->text().toStdString().c_str(), title_.toStdString());
    LaunchLabel->setText(QString::fromStdString(text));
    LaunchLabel->adjustSize();
    Timer1->start();
  } else {
    // Read before hide(), as later system calls can overwrite the last error.
    const unsigned long code = GetLastError();
    hide();
    const std::string text = btFormatText(GetString(MsgId{581}).toStdString().c_str(), static_cast<uint32_t>(code));
    Application()->MessageBox(QString::fromStdString(text), QString(), MB_OK);
    SetModalResult(mrCancel);
  }
}

void TdlgLaunchWait::FormShow() {
  // A command that never started ends the dialog at once.
  if (!running_) QMetaObject::invokeMethod(this, [this] { SetModalResult(mrCancel); }, Qt::QueuedConnection);
}

void TdlgLaunchWait::OnTimer() {
  if (!process_) return;
  DWORD code = STILL_ACTIVE;
  // A failed query counts as exit code 0, so the wait ends instead of polling on.
  if (!GetExitCodeProcess(static_cast<HANDLE>(process_), &code)) code = 0;
  exitCode_ = code;
  if (code != STILL_ACTIVE) {
    Timer1->stop();
    running_ = false;
    SetModalResult(mrOk);
  }
}

void TdlgLaunchWait::reject() {
  if (!running_) TlngForm::reject();
}

void TdlgLaunchWait::paintEvent(QPaintEvent* e) {
  if (!running_) {
    hide();
    return;
  }
  // The icon and the label centred across, the label centred down.
  const int w = width(), h = height();
  // With a height of 300 and a label 20 high, labelY is 140 and a 32-pixel icon starts at 100.
  const int labelY = (h - LaunchLabel->height()) / 2;
  LaunchLabel->move((w - LaunchLabel->width()) / 2, labelY);
  LaunchIcon->move((w - LaunchIcon->width()) / 2, labelY - LaunchIcon->height() - 8);
  TlngForm::paintEvent(e);
}
