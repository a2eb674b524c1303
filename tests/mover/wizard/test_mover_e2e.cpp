// The mover's wizard with the real file database library on a machine that
// ntmachine made: the first update at start, the application's folder picked,
// scanned, a destination typed and the move carried out.  Judged by
// sha256sum of every file (paired by upper-cased relative path), mdir,
// lnkinfo on the desktop's shortcut, hivexget on the SOFTWARE hive and
// find's sizes against the summary.
#include <map>
#include <sstream>

#include "platform/com/comqt.h"
#include "tests/mover/wizard/mover_fixture.h"
#include "tests/support/lnk_writer.h"

namespace vt::test {
namespace {

constexpr uint64_t kCOffset = 63 * 512;

class MoverEndToEnd : public MoverTest {
 protected:
  void SetUp() override {
    MoverTest::SetUp();
    if (IsSkipped()) return;
    for (const char* t : {"lnkinfo", "sha256sum", "find"})
      if (!HaveTool(t)) GTEST_SKIP() << t << " missing (scripts/setup installs it)";
    machine_ = dir_ / "m";
    RunResult r = vt::test::Run({BinDir() + "/ntmachine", "new", machine_, "--disk", "32M"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::filesystem::create_directories(machine_ + "/d");
    WriteFile(machine_ + "/machine.ini", ReadFile(machine_ + "/machine.ini") + "\n[Drives]\nD=folder:d\n");
    std::filesystem::remove(machine_ + "/driveletters");
    setenv("VT_MACHINE", machine_.c_str(), 1);
    ResetMachines();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    apartment_ = true;
    comAttachQtThread();
  }
  void TearDown() override {
    delete wizard;
    wizard = nullptr;
    if (real_) real_->Release();
    real_ = nullptr;
    comSetApartmentWaker(nullptr);
    MoverTest::TearDown();
  }
  std::string Image() const { return machine_ + "/disk0.img@@" + std::to_string(kCOffset); }
  RunResult Mt(std::vector<std::string> args) const {
    args.insert(args.begin() + 1, {"-i", Image()});
    args.insert(args.begin(), {"env", "MTOOLSRC=/dev/null", "MTOOLS_SKIP_CHECK=1", "LC_ALL=C.UTF-8"});
    return vt::test::Run(args);
  }
  void Put(const std::string& path, const std::string& data) {
    const std::string host = dir_ / "stage.bin";
    WriteFile(host, data);
    for (size_t cut = path.find('/'); cut != std::string::npos; cut = path.find('/', cut + 1))
      Mt({"mmd", "-D", "s", "::/" + path.substr(0, cut)});
    const RunResult r = Mt({"mcopy", "-o", host, "::/" + path});
    ASSERT_EQ(r.status, 0) << path << r.err;
  }
  std::string Get(const std::string& path, const std::string& host) {
    std::filesystem::remove_all(host);
    const RunResult r = Mt({"mcopy", "-s", "-n", "::/" + path, host});
    EXPECT_EQ(r.status, 0) << path << r.err;
    return host;
  }
  // Every file below a host folder: upper-cased relative path -> sha256.
  static std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::string rel = std::filesystem::relative(e.path(), dir).string();
      for (char& c : rel) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      out[rel] = vt::test::Run({"sha256sum", e.path().string()}).out.substr(0, 64);
    }
    return out;
  }
  std::string LnkTarget(const std::string& file) {
    std::istringstream in(vt::test::Run({"lnkinfo", file}).out);
    for (std::string l; std::getline(in, l);) {
      const size_t at = l.find("Local path");
      if (at != std::string::npos) {
        std::string v = l.substr(l.find(':', at) + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
        while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
        return v;
      }
    }
    return "(none)";
  }

  // The application: C:\APP with a subfolder, a desktop shortcut to its
  // program and its App Paths value.
  void Stage() {
    Put("APP/RUN.EXE", std::string("MZ program\0\x01\x02", 13) + std::string(5000, 'p'));
    Put("APP/SUB/A.DLL", std::string(70000, 'a'));
    Put("APP/README.TXT", "read me\r\n");
    LnkFields desk;
    desk.target = "C:\\APP\\RUN.EXE";
    desk.workingDir = "C:\\APP";
    Put("WINNT/Profiles/Administrator/Desktop/APP.LNK", MakeLnk(desk));
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\RUN.EXE",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              0);
    const char v[] = "C:\\APP\\RUN.EXE";
    ASSERT_EQ(RegSetValueExA(k, "", 0, REG_SZ, reinterpret_cast<const uint8_t*>(v), sizeof v), 0);
    RegCloseKey(k);
    ResetMachines();
  }

  // Through the pages, as a user would: the folder picked, scanned, the
  // destination typed and confirmed; on the summary page at the end.
  // The boxes after the two the destination asked are left in `after`.
  void Move(int flag, const std::string& dest, const std::function<void()>& beforeMove = nullptr) {
    real_ = NewDb();
    ASSERT_TRUE(real_);
    FScannedDrives drives;
    drives.Load();
    ASSERT_EQ(drives.Drives().toStdString(), "C");
    wizard = new FMoverWizard(real_, drives.Drives(), 0xE000, flag);
    wizard->show();
    ASSERT_TRUE(TurnUntil([&] { return wizard->ScanSystemDone(); }));
    ASSERT_EQ(wizard->LastScanResult(), 0);
    FSelectApplication& page = wizard->selectApplication;
    QTreeWidgetItem* app = FindPath(page.Tree(), page.drivesRoot, "C:\\APP");
    ASSERT_TRUE(app);
    page.Tree()->setCurrentItem(app);
    Click(FBaseWizard::kIdNext);
    ASSERT_TRUE(TurnUntil([&] { return Active() != 130; }));
    ASSERT_EQ(Active(), 142) << (boxes.shown.empty() ? "" : boxes.shown.back().text.toStdString());
    EXPECT_EQ(wizard->applicationFolder.toStdString(), "C:\\APP");
    wizard->preOperation.ItemAs<QLineEdit>(1006)->setText(QString::fromStdString(dest));
    // D: is not scanned (1338), the folder is made (1202).
    boxes.answers = {IDYES, IDYES};
    boxes.shown.clear();
    if (beforeMove) beforeMove();
    Click(FBaseWizard::kIdNext);
    ASSERT_EQ(Active(), 137);
    ASSERT_TRUE(TurnUntil([&] { return Active() != 137; }));
    ASSERT_EQ(Active(), 135);
    std::vector<std::string> shown;
    after.clear();
    for (const auto& b : boxes.shown) (shown.size() < 2 ? shown : after).push_back(b.text.toStdString());
    EXPECT_EQ(shown, (std::vector<std::string>{Res(1338), Res(1202, {QString::fromStdString(dest)}) + Res(1201)}));
    guitest::Shot(*wizard, "mover/e2e-summary");
  }

  std::string machine_;
  IKSFileDataBase* real_ = nullptr;
  std::vector<std::string> after;
};

TEST_F(MoverEndToEnd, MovesAnApplication) {
  Stage();
  const std::map<std::string, std::string> before = Tree(Get("APP", dir_ / "before"));
  ASSERT_EQ(before.size(), 3u);
  Move(0, "D:\\MOVED");
  // The application folder's contents go into the destination.
  const std::string moved = machine_ + "/d/MOVED";
  ASSERT_TRUE(std::filesystem::is_directory(moved)) << vt::test::Run({"find", machine_ + "/d"}).out;
  EXPECT_EQ(Tree(moved), before);
  // The sources are gone.
  EXPECT_NE(Mt({"mdir", "-b", "::/APP"}).status, 0) << Mt({"mdir", "-b", "::/APP"}).out;
  // The desktop's shortcut and the App Paths value name the new place.
  EXPECT_EQ(LnkTarget(Get("WINNT/Profiles/Administrator/Desktop/APP.LNK", dir_ / "APP.LNK")), "D:\\MOVED\\RUN.EXE");
  const std::string software = Get("WINNT/system32/config/SOFTWARE", dir_ / "SOFTWARE");
  const RunResult path = vt::test::Run(
      {"hivexget", software, "\\Microsoft\\Windows\\CurrentVersion\\App Paths\\RUN.EXE", "@"});
  EXPECT_EQ(path.out, "D:\\MOVED\\RUN.EXE\n") << path.err;
  // The summary's size is the moved files' size.
  const RunResult sizes = vt::test::Run({"find", moved, "-type", "f", "-printf", "%s\n"});
  uint64_t total = 0;
  std::istringstream in(sizes.out);
  for (std::string l; std::getline(in, l);) total += std::stoull(l);
  EXPECT_EQ(wizard->postOperation.moved.toStdString(), Res(1208, {FormatDiskSizeAsString(total)}));
  EXPECT_EQ(GetActionListDiskSpace(wizard->ResultsList()), total);
  EXPECT_EQ(wizard->postOperation.destination.toStdString(), "D:\\MOVED");
  EXPECT_TRUE(after.empty());
}

// A program still running cannot be deleted: result 16, whose message names
// what the library listed for removal later; the summary follows.
TEST_F(MoverEndToEnd, FilesLeftBehindAreNamed) {
  Stage();
  // The library is loaded by the wizard's database: its hooks from then on.
  void (*release)() = nullptr;
  Move(0, "D:\\MOVED", [&] {
    auto hold = reinterpret_cast<void (*)(const char*, int)>(Library("KsutilHoldFileForTesting"));
    release = reinterpret_cast<void (*)()>(Library("KsutilReleaseFilesForTesting"));
    ASSERT_TRUE(hold && release);
    hold("C:\\APP\\RUN.EXE", 1);
  });
  ASSERT_TRUE(release);
  release();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].rfind(FBaseWizard::DatabaseErrorText(16).toStdString(), 0), 0u) << after[0];
  EXPECT_NE(after[0].find("C:\\APP\\RUN.EXE"), std::string::npos) << after[0];
  EXPECT_TRUE(std::filesystem::exists(machine_ + "/d/MOVED/RUN.EXE"));
}

// With the simulation flag ("-D") nothing of the application's tree changes.
TEST_F(MoverEndToEnd, SimulationChangesNothing) {
  Stage();
  const std::map<std::string, std::string> before = Tree(Get("APP", dir_ / "before"));
  const std::string lnk = vt::test::Sha256(Get("WINNT/Profiles/Administrator/Desktop/APP.LNK", dir_ / "a.lnk"));
  Move(1, "D:\\MOVED");
  EXPECT_EQ(Tree(Get("APP", dir_ / "after")), before);
  EXPECT_EQ(vt::test::Sha256(Get("WINNT/Profiles/Administrator/Desktop/APP.LNK", dir_ / "b.lnk")), lnk);
  EXPECT_FALSE(std::filesystem::exists(machine_ + "/d/MOVED/RUN.EXE"));
}

}  // namespace
}  // namespace vt::test
