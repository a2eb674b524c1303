// What the wizard tests share: their pictures go to gui-shots/test_gui_wizards.
#pragma once

#include <QDir>

#include "tests/gui/guitest.h"

namespace wiztest {

inline QImage Shot(QWidget& w, const char* name) {
  QDir().mkpath(guitest::ShotsDir() + QStringLiteral("/test_gui_wizards"));
  return guitest::Shot(w, QStringLiteral("test_gui_wizards/") + QString::fromUtf8(name));
}

}  // namespace wiztest
