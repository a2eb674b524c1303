/*
 * Starts the diagnostic tool: it refuses to run beside the main program or on Windows 95, and
 * otherwise shows the main form and runs the message loop. The application object comes first,
 * because the refusals are already message boxes.
 */
#include "tools/diag/startup.h"

#include <QApplication>

#include <exception>

#include "engine/core/os/oslayer.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "platform/win32/vtwindow.h"
#include "platform/win32/win32api.h"
#include "tools/diag/diskinspector.h"

int OstrakStartupRefusal() {
  const uint32_t version = osGetVersion();
  if (FindWindowA(kVantorelWindowClass, nullptr) != nullptr) {
    Application()->MessageBox(QStringLiteral("Cannot run Ostrakel while Vantorel 4.0 is running.\n"),
                              QStringLiteral("Error"), MB_OK | MB_ICONERROR);
    return 1;
  }
  // Any of the Windows 95 family's values (256, 512, 1024).
  if (version & 0xFF00u) {
    Application()->MessageBox(
        QStringLiteral("This version of Ostrakel is built for WinNT and cannot run in Windows 95.\n"),
        QStringLiteral("Error"), MB_OK | MB_ICONERROR);
    return 2;
  }
  return 0;
}

int OstrakMain(int argc, char** argv) {
  QApplication app(argc, argv);
  // Both refusal codes, 1 and 2, end the process with exit code 1, the same as an exception caught
  // below.
  if (OstrakStartupRefusal() != 0) return 1;
  Application()->Title = QString::fromLatin1(kOstrakTitle);
  QApplication::setApplicationName(QString::fromLatin1(kOstrakTitle));
  try {
    auto* form = new TDiskInspector();
    form->Show();
    const int rc = app.exec();
    // Freed after the message loop and before app goes out of scope, since widgets must not
    // outlive the QApplication.
    form->Free();
    return rc;
  } catch (const std::exception& e) {
    Application()->MessageBox(QString::fromLocal8Bit(e.what()), QString::fromLatin1(kOstrakTitle),
                              MB_OK | MB_ICONERROR);
    return 1;
  }
}
