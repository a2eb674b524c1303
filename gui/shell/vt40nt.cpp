// vt40nt: the partitioning program's main window over the machine that
// VT_MACHINE names.
#include <QApplication>
#include <QFont>

#include "gui/shell/mainform.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPixelSize(11);
  QApplication::setFont(f);
  return WinMain(argc, argv);
}
