// The mover's pages and program on machine directories: C: a host folder
// with the Windows directory and seeded hives (the library registered by
// regsvr), disk 0 with D: a FAT16 made by mkfs.fat and E: a FAT16 whose root
// folder is full; the resource library of the build; message boxes scripted.
#pragma once

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <string>
#include <vector>

#include "mover/wizard/moverwizard.h"
#include "mover/wizard/scanneddrives.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "platform/utility/resources.h"
#include "tests/gui/guitest.h"
#include "tests/mover/filedb/filedb_fixture.h"

namespace vt::test {

constexpr uint32_t kDStart = 63, kDSectors = 80262;          // D:, FAT16
constexpr uint32_t kEStart = 80325, kESectors = 40000;       // E:, FAT16 with 16 root entries

// A database that answers as told and lets the test send the notifications.
class FakeDb final : public IKSFileDataBase {
 public:
  HRESULT scanResult = S_OK, performResult = S_OK, updateResult = S_OK;
  int32_t updateComplete = 0;  // the result the Update reports at once
  int32_t cookie = 0;
  IKSFileDataBaseSite* site = nullptr;
  std::vector<std::string> paths;
  int scans = 0, performs = 0, updates = 0;
  int32_t perform = -1;
  std::string destination;
  int refs = 1;

  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (!(iid == IID_IUnknown || iid == IID_IKSFileDataBase || iid == IID_IDispatch)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IKSFileDataBase*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, const char16_t* const*, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, uint16_t, void*, void*, void*, uint32_t*) override { return E_NOTIMPL; }
  HRESULT InitNew() override { return S_OK; }
  HRESULT Update(int32_t c, IKSFileDataBaseSite* s) override {
    ++updates;
    if (updateResult != S_OK) return updateResult;
    s->OnStatus(c, 3, "D:");
    s->OnComplete(c, updateComplete);
    return S_OK;
  }
  HRESULT ScanForMove(int32_t c, IKSFileDataBaseSite* s, const char* const* p, int32_t count,
                      IKSActionList*) override {
    ++scans;
    if (scanResult != S_OK) return scanResult;
    if (!p || count <= 0) return E_INVALIDARG;
    cookie = c;
    site = s;
    paths.assign(p, p + count);
    return S_OK;
  }
  HRESULT PerformMoveActions(int32_t c, IKSFileDataBaseSite* s, int32_t perf, const char* dest, IKSActionList*,
                             IKSActionList*) override {
    ++performs;
    if (performResult != S_OK) return performResult;
    cookie = c;
    site = s;
    perform = perf;
    destination = dest ? dest : "";
    return S_OK;
  }
};

class MoverTest : public FileDbTest {
 protected:
  void SetUp() override {
    for (const char* t : {"mkfs.fat", "mcopy", "mmd", "sfdisk", "hivexget"})
      if (!HaveTool(t)) GTEST_SKIP() << t << " missing (scripts/setup installs it)";
    ASSERT_TRUE(LoadResourceLibrary(QString::fromStdString(BinDir() + "/moverres.rcc")));
    QDir().mkpath(guitest::ShotsDir() + "/mover");
    Application()->SetMessageBoxService(&boxes);
  }
  void TearDown() override {
    delete wizard;
    wizard = nullptr;
    BrowseForFolderHook() = nullptr;
    Application()->SetMessageBoxService(nullptr);
    FreeResourceLibrary();
    FileDbTest::TearDown();
  }

  // The machine: C: a folder, D: and E: FAT16 partitions of disk 0.
  void MakeMover() {
    std::filesystem::create_directories(dir_ / "c");
    MakeSparseImage(Img(), 64ull << 20);
    Sfdisk(Img(), "start=" + std::to_string(kDStart) + ", size=" + std::to_string(kDSectors) + ", type=6\n" +
                      "start=" + std::to_string(kEStart) + ", size=" + std::to_string(kESectors) + ", type=6\n");
    Mk({"mkfs.fat", "-F", "16", "--offset", std::to_string(kDStart), "-n", "DATA", Img(), std::to_string(kDSectors / 2)});
    Mk({"mkfs.fat", "-F", "16", "-r", "16", "--offset", std::to_string(kEStart), "-n", "FULL", Img(),
        std::to_string(kESectors / 2)});
    // E:'s root folder full: the label and a file in every other slot.
    const RunResult info = vt::test::Run({"env", "MTOOLSRC=/dev/null", "MTOOLS_SKIP_CHECK=1", "minfo", "-i", EAt(), "::"});
    const std::string key = "max available root directory slots: ";
    const size_t at = info.out.find(key);
    ASSERT_NE(at, std::string::npos) << info.out << info.err;
    const int rootSlots = std::stoi(info.out.substr(at + key.size()));
    std::vector<std::string> fill = {"env", "MTOOLSRC=/dev/null", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", EAt()};
    for (int i = 0; i + 1 < rootSlots; ++i) {
      const std::string f = dir_ / ("F" + std::to_string(i) + ".TXT");
      WriteFile(f, "x");
      fill.push_back(f);
    }
    fill.push_back("::/");
    Mk(fill);
    Make(false, "");
    // Make() wrote machine.ini without the disk: add it.
    WriteFile(dir_ / "machine.ini", ReadFile(dir_ / "machine.ini") + "[Disk0]\nImage=disk0.img\n");
    // The letters a boot gives the two partitions.
    WriteFile(dir_ / "driveletters", "D partition 0 " + std::to_string(kDStart) + " " + std::to_string(kDSectors) +
                                         " 06 1\nE partition 0 " + std::to_string(kEStart) + " " +
                                         std::to_string(kESectors) + " 06 2\nC folder c\n");
    ResetMachines();
  }
  std::string DAt() const { return Img() + "@@" + std::to_string(uint64_t{kDStart} * 512); }
  std::string EAt() const { return Img() + "@@" + std::to_string(uint64_t{kEStart} * 512); }
  void Mk(const std::vector<std::string>& argv) {
    const RunResult r = vt::test::Run(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  RunResult MtoolsD(const std::string& cmd, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"env", "MTOOLSRC=/dev/null", "MTOOLS_SKIP_CHECK=1", cmd, "-i", DAt()};
    argv.insert(argv.end(), args.begin(), args.end());
    return vt::test::Run(argv);
  }

  // Lets the sheet's queued work run: bounded by turns of the loop.
  static void Turn(int turns = 20) {
    for (int i = 0; i < turns; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  // Bounded by turns; each turn lets the library's worker threads run a little.
  static bool TurnUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 30000 && !done(); ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      if (!done()) QTest::qWait(2);
    }
    return done();
  }

  // The wizard over the fake database, shown on its first page (the first
  // update done).
  void Open(int flag = 0) {
    FScannedDrives drives;
    drives.Load();
    wizard = new FMoverWizard(&db, drives.Drives(), 0xE000, flag);
    wizard->show();
    ASSERT_TRUE(TurnUntil([&] { return wizard->ScanSystemDone(); }));
    ASSERT_EQ(wizard->ActivePage(), &wizard->selectApplication);
  }
  int Active() const { return wizard->ActivePage() ? wizard->ActivePage()->DialogId() : -1; }
  void Click(int id) {
    QPushButton* b = wizard->ButtonById(id);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->isEnabled()) << "button " << id;
    b->click();
    Turn();
  }
  // The texts the boxes showed since the last call.
  std::vector<std::string> Shown() {
    std::vector<std::string> out;
    for (const MessageBoxRecord& r : boxes.shown) out.push_back(r.text.toStdString());
    boxes.shown.clear();
    return out;
  }
  static std::string Res(int id) { return LoadResString(id).toStdString(); }
  static std::string Res(int id, const std::vector<QString>& args) { return FormatResString(id, args).toStdString(); }

  // The tree item of a path below an item, found by reading the folders on the way.
  QTreeWidgetItem* FindPath(FNameSpaceTreeCtrl* tree, QTreeWidgetItem* from, const QString& path) {
    if (!from) return nullptr;
    if (tree->GetPathName(from).compare(path, Qt::CaseInsensitive) == 0) return from;
    from->setExpanded(true);
    for (int i = 0; i < from->childCount(); ++i) {
      const QString p = tree->GetPathName(from->child(i));
      if (p.isEmpty() || path.startsWith(p, Qt::CaseInsensitive))
        if (QTreeWidgetItem* hit = FindPath(tree, from->child(i), path)) return hit;
    }
    return nullptr;
  }

  FakeDb db;
  ScriptedMessageBoxes boxes;
  FMoverWizard* wizard = nullptr;
};

}  // namespace vt::test
