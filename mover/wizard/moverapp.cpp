/*
 * Starts the mover, chooses between the drives dialog and the wizard, and undoes its set-up on the
 * way out. MoverMain loads the resources first, since its later titles and messages come from
 * them, then checks for a running instance, enters COM and reads the switches. Two local guards
 * undo the resource and COM set-up on whichever return is taken. MoverMain and MoverRunModal
 * consult the same environment variable, so a test run gets log lines where a user would get
 * dialogs.
 */
#include "mover/wizard/moverapp.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTextStream>
#include <QTimer>

#include <cstdlib>
#include <cstring>

#include "mover/filedb/ksutil.h"
#include "mover/wizard/moverwizard.h"
#include "mover/wizard/scanneddrives.h"
#include "platform/com/comqt.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "platform/utility/resources.h"
#include "platform/utility/utility.h"

namespace {

// VT_MOVER_TEST_LOG names a file: what the program shows is written there a
// line each, and every box and dialog is closed at once (boxes with their
// default answer), so that tests can run the program unattended.
QString TestLogPath() { return QString::fromLocal8Bit(qgetenv("VT_MOVER_TEST_LOG")); }

// A log that cannot be opened is skipped silently. Line breaks in the text are written as a
// backslash and an n, so one box or dialog stays one line in the file.
void TestLog(const QString& line) {
  QFile f(TestLogPath());
  if (!f.open(QIODevice::Append | QIODevice::Text)) return;
  QString l = line;
  l.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
  QTextStream(&f) << l << "\n";
}

class LoggedBoxes : public MessageBoxService {
 public:
  int Show(QWidget*, const QString& text, const QString& caption, unsigned flags) override {
    // Where there is a choice the answer is the declining one: IDNO for yes/no, with or without
    // cancel, and IDCANCEL for OK/cancel. Other button sets get IDOK.
    TestLog(QStringLiteral("box\t") + caption + QLatin1Char('\t') + text);
    const unsigned buttons = flags & MB_BUTTON_MASK;
    return buttons == MB_YESNO || buttons == MB_YESNOCANCEL ? IDNO : buttons == MB_OKCANCEL ? IDCANCEL : IDOK;
  }
};

}  // namespace

// With a log set, the dialog is built but not run and the caller sees Rejected, so a drives dialog
// saves nothing and its Changed() stays 0. Check state 3 is a ticked box: C, D and E listed with D
// clear logs checked=CE.
int MoverRunModal(QDialog& dialog, const QString& what) {
  if (TestLogPath().isEmpty()) return dialog.exec();
  QString line = what;
  if (auto* drives = qobject_cast<FScannedDrivesDialog*>(&dialog)) {
    line += QStringLiteral("\tlisted=") + drives->ListedLetters() + QStringLiteral("\tchecked=");
    for (int i = 0; i < drives->List()->GetItemCount(); ++i)
      if (drives->List()->GetCheck(i) == 3) line += QChar(drives->List()->GetItemData(i));
  }
  TestLog(line);
  return QDialog::Rejected;
}

MoverSwitches ParseMoverSwitches(const char* commandLine) {
  MoverSwitches s;
  if (!commandLine) return s;
  const size_t n = strlen(commandLine);
  // Each dash is judged by the one character after it, and the search resumes past that character.
  // "-D-O" sets both switches; "--O" sets neither, because the second dash is used up as the first
  // one's letter. The length test keeps p + 2 from passing the terminator when a dash ends the
  // string.
  for (const char* p = strchr(commandLine, '-'); p; p = (static_cast<size_t>(p - commandLine) + 2 < n) ? strchr(p + 2, '-') : nullptr) {
    const char c = p[1];
    if (c == 'D' || c == 'd') s.d = true;
    if (c == 'O' || c == 'o') s.o = true;
  }
  return s;
}

int MoverMain(int argc, char** argv) {
  QApplication app(argc, argv);
  LoggedBoxes logged;
  if (!TestLogPath().isEmpty()) Application()->SetMessageBoxService(&logged);
  // Declared after logged, so it is destroyed first: the application drops its pointer to the box
  // service while that object still exists.
  struct Restore {
    ~Restore() {
      Application()->SetMessageBoxService(nullptr);
      FreeResourceLibrary();
    }
  } restore;

  // 1-2. The resource library beside the program.
  if (!LoadResourceLibrary(QCoreApplication::applicationDirPath() + QStringLiteral("/moverres.rcc"))) {
    Application()->MessageBox(QString::fromLatin1(kCantLoadResources), QString(), MB_OK | MB_ICONERROR);
    return 1;
  }
  Application()->Title = LoadResString(0xE000);
  QApplication::setApplicationName(Application()->Title);
  // 3. One instance; OLE in a single-threaded apartment.
  if (IsAlreadyRunning(0xE000)) return 0;
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  comAttachQtThread();
  // Declared after the guard above, so COM is left before the resource library is freed.
  struct Uninit {
    ~Uninit() {
      comSetApartmentWaker(nullptr);
      CoUninitialize();
    }
  } uninit;
  // 4. The help file beside the program file.
  char module[MAX_PATH] = {};
  if (GetModuleFileNameA(nullptr, module, sizeof module)) {
    QString folder = QString::fromLatin1(module);
    // Keeps the trailing backslash. With no backslash, lastIndexOf gives -1, the cut falls at 0
    // and the help file is a bare name.
    folder = folder.left(folder.lastIndexOf(QLatin1Char('\\')) + 1);
    Application()->HelpFile = folder + QStringLiteral("TressWy.hlp");
  }
  // 5. The switches.
  // The words after the program's own path.
  QByteArray args;
  // argv[0] is left out so that a dash in the program's own path is not taken for a switch.
  for (int i = 1; i < argc; ++i) args += QByteArray(argv[i]) + ' ';
  const MoverSwitches sw = ParseMoverSwitches(args.constData());
  // 6. Only the drives to scan.
  if (sw.o) {
    FScannedDrivesDialog dialog;
    dialog.setWindowTitle(LoadResString(0xE000));
    MoverRunModal(dialog, QStringLiteral("dialog 136"));
    return 0;
  }
  // 7. The database.
  IKSFileDataBase* db = nullptr;
  if (FAILED(CoCreateInstance(CLSID_KSFileDataBase, nullptr, 3, IID_IKSFileDataBase, reinterpret_cast<void**>(&db))) ||
      !db) {
    Application()->MessageBox(LoadResString(1213), LoadResString(0xE000), MB_OK | MB_ICONERROR);
    return 1;
  }
  if (FAILED(db->InitNew())) {
    Application()->MessageBox(LoadResString(1214), LoadResString(0xE000), MB_OK | MB_ICONERROR);
    db->Release();
    return 1;
  }
  // 8. The wizard.
  FScannedDrives drives;
  drives.Load();
  {
    // The inner block destroys the wizard before the final Release, since its scan page keeps db
    // as a plain pointer and counts a reference only while a scan runs.
    FMoverWizard wizard(db, drives.Drives(), 0xE000, sw.d ? 1 : 0);
    if (TestLogPath().isEmpty()) {
      wizard.DoModal();
    } else {
      // Unattended: the wizard shows, updates the database and closes.
      QTimer poll;
      // Checked every 10 ms from the event loop that DoModal runs; done() then ends that loop. The
      // timer is stopped first so that the result is logged once.
      QObject::connect(&poll, &QTimer::timeout, &wizard, [&] {
        if (!wizard.ScanSystemDone()) return;
        poll.stop();
        TestLog(QStringLiteral("wizard\tpage=%1\tupdate=%2\tdrives=%3\tsimulation=%4")
                    .arg(wizard.ActivePage() ? wizard.ActivePage()->DialogId() : -1)
                    .arg(wizard.LastScanResult())
                    .arg(wizard.Drives())
                    .arg(wizard.Simulation()));
        wizard.done(QDialog::Rejected);
      });
      poll.start(10);
      wizard.DoModal();
    }
  }
  // 9. The end.
  db->Release();
  return 0;
}
