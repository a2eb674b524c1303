// The program's entry: it runs only on NT 4.0 Workstation for an
// administrator, once a machine, and not beside Disk Administrator; then the
// splash, the main window and its message loop.  SIGTERM (the session
// ending) closes the main window as Exit does.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QSocketNotifier>
#include <QVBoxLayout>

#include <clocale>

#include "engine/core/os/oslayer.h"
#include "gui/shell/mainform.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "platform/win32/win32api.h"
#include "winlayer/os/w32os.h"

namespace {

QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }

class TdlgSplash : public TlngForm {
 public:
  TdlgSplash() : TlngForm(nullptr) {
    setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint);
    auto* v = new QVBoxLayout(this);
    vtImage = new QLabel(QStringLiteral("Vantorel 4.0"), this);
    QFont f = vtImage->font();
    f.setPixelSize(28);
    f.setBold(true);
    vtImage->setFont(f);
    vtImage->setAlignment(Qt::AlignCenter);
    klImage = new QLabel(QStringLiteral("Kestrelond"), this);
    pnlRecCloseApps = new QLabel(QStringLiteral("We recommend closing all other applications while running Vantorel."), this);
    v->addWidget(vtImage);
    v->addWidget(klImage);
    v->addWidget(pnlRecCloseApps);
    setStyleSheet(QStringLiteral("background: #c0c0c0"));
    CreateForm();
  }
  QLabel* vtImage;
  QLabel* klImage;
  QLabel* pnlRecCloseApps;

 protected:
  void FormCreate() override { klImage->hide(); }
};

int gTermPipe[2] = {-1, -1};

void OnTerm(int) {
  const char c = 1;
  if (gTermPipe[1] >= 0) (void)!write(gTermPipe[1], &c, 1);
}

int Refuse(int text, int caption) {
  Application()->MessageBox(Msg(text), Msg(caption), MB_OK | MB_ICONERROR);
  return 0;
}

}  // namespace

int WinMain(int argc, char** argv) {
  // Numbers are formatted and read back in the C conventions; Qt took the
  // locale from the environment.
  std::setlocale(LC_NUMERIC, "C");
  const uint32_t version = osGetVersion();
  if (version == 256 || version == 512 || version == 1024) return Refuse(927, 919);
  if (ntIsServer()) return Refuse(921, 918);
  if (version != 0x20000) return Refuse(922, 917);
  if (!ntIsAdmin()) return Refuse(928, 916);
  if (HWND running = FindWindowA("KSVantorel", nullptr)) {
    ShowWindow(running, SW_RESTORE);
    SetWindowPos(running, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    SetForegroundWindow(running);
    return 0;
  }
  if (FindWindowA("fdFrame", Msg(915).toLatin1().constData())) return Refuse(914, 919);

  auto* splash = new TdlgSplash;
  splash->Show();
  Application()->ProcessMessages();
  Application()->Title = QStringLiteral("Vantorel");
  auto* form = new TdlgMain(argc, argv);
  splash->Free();
  if (form->StartupFailed()) {
    form->Free();
    return 1;
  }
  // The session's end closes the window as Exit does.
  QSocketNotifier* term = nullptr;
  if (gTermPipe[0] < 0 && pipe(gTermPipe) == 0) {
    struct sigaction sa {};
    sa.sa_handler = OnTerm;
    sigaction(SIGTERM, &sa, nullptr);
  }
  if (gTermPipe[0] >= 0) {
    term = new QSocketNotifier(gTermPipe[0], QSocketNotifier::Read);
    QObject::connect(term, &QSocketNotifier::activated, form, [form] {
      char c;
      (void)!read(gTermPipe[0], &c, 1);
      form->close();
    });
  }
  form->Show();
  QApplication::exec();
  delete term;
  form->Free();
  return 0;
}
