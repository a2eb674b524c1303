// What the wizard tests share: their pictures go to gui-shots/test_gui_wizards.
#pragma once

#include <QDir>
#include <QTest>

#include "tests/gui/guitest.h"

namespace wiztest {

inline QImage Shot(QWidget& w, const char* name) {
  QDir().mkpath(guitest::ShotsDir() + QStringLiteral("/test_gui_wizards"));
  return guitest::Shot(w, QStringLiteral("test_gui_wizards/") + QString::fromUtf8(name));
}

// Alt and a letter: a button's mnemonic clicks it as a short press and
// release, which takes a few turns of the event loop (bounded by steps).
template <class Wizard>
void Alt(Wizard& w, Qt::Key key) {
  const int before = w.CurrentIndex();
  const bool wasVisible = w.isVisible();
  QTest::keyClick(&w, key, Qt::AltModifier);
  for (int i = 0; i < 100 && w.CurrentIndex() == before && w.isVisible() == wasVisible; ++i) QTest::qWait(10);
  QTest::qWait(20);
}

}  // namespace wiztest
