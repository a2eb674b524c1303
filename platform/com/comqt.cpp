#include "platform/com/comqt.h"

#include <QCoreApplication>
#include <QObject>

#include "platform/com/com.h"

void comAttachQtThread() {
  // One receiver per thread, living as long as the thread: posted events to
  // it run in whatever event loop the thread is in.
  thread_local QObject receiver;
  QObject* target = &receiver;
  comSetApartmentWaker([target] {
    QMetaObject::invokeMethod(target, [] { comPumpMessages(); }, Qt::QueuedConnection);
  });
}
