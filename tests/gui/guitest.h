// What every GUI test shares: one Qt application on the offscreen platform at
// pixel ratio 1 with DejaVu Sans, and the folder its pictures go to
// (build/gui-shots, named by the build as VT_GUI_SHOTS_DIR).
#pragma once

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <gtest/gtest.h>

#include <cstdlib>

namespace guitest {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (QApplication::instance() != nullptr) return;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_SCALE_FACTOR", "1", 1);
    setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    static int argc = 1;
    static char name[] = "guitest";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(11);
    QApplication::setFont(f);
  }

 private:
  QApplication* app_ = nullptr;  // lives until the process ends
};

inline ::testing::Environment* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// A font without antialiasing, so that text pixels are the ink colour itself.
inline QFont CrispFont() {
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPixelSize(11);
  f.setStyleStrategy(QFont::NoAntialias);
  return f;
}

inline QString ShotsDir() {
#ifdef VT_GUI_SHOTS_DIR
  const QString dir = QStringLiteral(VT_GUI_SHOTS_DIR);
#else
  const QString dir = QDir::tempPath() + QStringLiteral("/gui-shots");
#endif
  QDir().mkpath(dir);
  return dir;
}

// The widget's picture, saved as <name>.png for a person to look at.
inline QImage Shot(QWidget& w, const QString& name) {
  const QPixmap pm = w.grab();
  pm.save(ShotsDir() + QLatin1Char('/') + name + QStringLiteral(".png"));
  return pm.toImage().convertToFormat(QImage::Format_RGB32);
}

inline QColor At(const QImage& img, int x, int y) { return QColor(img.pixel(x, y)); }

}  // namespace guitest
