// A Qt caller: while it sits in a modal dialog, the worker's calls to its
// site arrive through the dialog's event loop.
#include <QApplication>
#include <QDialog>
#include <QTimer>

#include "platform/com/comqt.h"
#include "tests/mover/filedb/filedb_fixture.h"

namespace vt::test {
namespace {

class FileDbQt : public FileDbTest {};

TEST_F(FileDbQt, AModalDialogKeepsReceivingCalls) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  Make();
  HostFile("APP/RUN.EXE", "run");
  comAttachQtThread();
  IKSFileDataBase* db = NewDb();
  TestSite site;
  QDialog dialog;
  bool completedInside = false;
  int steps = 0;
  QTimer poll;
  // Steps, not time: the dialog closes once the operation has completed, or
  // gives up after many turns of its loop.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (site.completed) {
      completedInside = true;
      dialog.accept();
    } else if (++steps > 20000) {
      dialog.reject();
    }
  });
  poll.start(5);
  ASSERT_EQ(db->Update(9, &site), S_OK);
  dialog.exec();
  poll.stop();
  EXPECT_TRUE(completedInside);
  EXPECT_EQ(site.result, 0);
  for (const SiteCall& c : site.calls) EXPECT_EQ(c.thread, std::this_thread::get_id());
  db->Release();
  comSetApartmentWaker(nullptr);
}

}  // namespace
}  // namespace vt::test
