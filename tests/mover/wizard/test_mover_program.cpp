// The mover program offscreen on machines that ntmachine makes: its
// switches, its resource library, the database's registration, one
// instance, and the drives to scan (stored in the user's hive, judged by
// hivexget).  VT_MOVER_TEST_LOG has the program write what it shows and
// close it at once.
#include <QPushButton>

#include "mover/wizard/moverapp.h"
#include "platform/utility/resources.h"
#include "tests/mover/wizard/mover_fixture.h"

namespace vt::test {
namespace {

constexpr uint32_t kDisk1Start = 63, kDisk1Sectors = 90000;

class MoverProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"mkfs.fat", "mcopy", "sfdisk", "hivexget"})
      if (!HaveTool(t)) GTEST_SKIP() << t << " missing (scripts/setup installs it)";
    ASSERT_TRUE(LoadResourceLibrary(QString::fromStdString(BinDir() + "/moverres.rcc")));
    QDir().mkpath(guitest::ShotsDir() + "/mover");
    root_ = dir_ / "m";
    RunOk({BinDir() + "/ntmachine", "new", root_, "--disk", "64M", "--disk", "48M"});
    // Disk 1: one FAT16 partition, a fixed drive after the CD-ROM's D:.
    Sfdisk(root_ + "/disk1.img", "start=" + std::to_string(kDisk1Start) + ", size=" + std::to_string(kDisk1Sectors) +
                                     ", type=6\n");
    RunOk({"mkfs.fat", "-F", "16", "--offset", std::to_string(kDisk1Start), "-n", "DATA1", root_ + "/disk1.img",
           std::to_string(kDisk1Sectors / 2)});
    WriteFile(root_ + "/machine.ini", ReadFile(root_ + "/machine.ini") + "\n[Drives]\nD=cdrom\n");
    // The letter the next boot would give it.
    WriteFile(root_ + "/driveletters", ReadFile(root_ + "/driveletters") + "E partition 1 " +
                                           std::to_string(kDisk1Start) + " " + std::to_string(kDisk1Sectors) + " 06 1\n");
    setenv("VT_MACHINE", root_.c_str(), 1);
    w32ResetMachineForTesting();
  }
  void TearDown() override {
    FreeResourceLibrary();
    w32ResetMachineForTesting();
    unsetenv("VT_MACHINE");
  }
  void RunOk(const std::vector<std::string>& argv) {
    const RunResult r = vt::test::Run(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // The program with the arguments; its log lines.
  std::vector<std::string> Mover(const std::vector<std::string>& args, int* status = nullptr,
                                 const std::string& program = BinDir() + "/mover") {
    const std::string log = dir_ / "mover.log";
    std::filesystem::remove(log);
    std::vector<std::string> argv = {"env", "QT_QPA_PLATFORM=offscreen", "VT_MACHINE=" + root_,
                                     "VT_MOVER_TEST_LOG=" + log, program};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = vt::test::Run(argv);
    if (status) *status = r.status;
    std::vector<std::string> lines;
    if (!std::filesystem::exists(log)) return lines;
    std::istringstream in(ReadFile(log));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // A value of the user's hive, read from C: by hivexget.
  std::string UserValue(const std::string& key, const std::string& value) {
    const std::string hive = dir_ / "NTUSER.DAT";
    std::filesystem::remove(hive);
    RunOk({"env", "MTOOLSRC=/dev/null", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", root_ + "/disk0.img@@32256",
           "::/WINNT/Profiles/Administrator/NTUSER.DAT", hive});
    const RunResult r = vt::test::Run({"hivexget", hive, key, value});
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return r.status == 0 ? out : "(missing: " + r.err + ")";
  }

  TempDir dir_;
  std::string root_;
};

// "-o", "-O" and both open only the drives dialog; "/O" is no switch and the
// wizard runs, after its first update of the database.  With no setting, the
// fixed drives C: and E: are listed and checked, the CD-ROM D: is not listed.
TEST_F(MoverProgram, Switches) {
  const struct {
    std::vector<std::string> args;
    std::string first;
  } cases[] = {
      {{"-o"}, "dialog 136\tlisted=CE\tchecked=CE"},
      {{"-O"}, "dialog 136\tlisted=CE\tchecked=CE"},
      {{"-d", "-O"}, "dialog 136\tlisted=CE\tchecked=CE"},
      {{"-o", "-O"}, "dialog 136\tlisted=CE\tchecked=CE"},
      {{"/O"}, "wizard\tpage=129\tupdate=0\tdrives=CE\tsimulation=0"},
      {{"-D"}, "wizard\tpage=129\tupdate=0\tdrives=CE\tsimulation=1"},
  };
  for (const auto& c : cases) {
    int status = -1;
    const std::vector<std::string> lines = Mover(c.args, &status);
    EXPECT_EQ(status, 0) << c.args[0];
    EXPECT_EQ(lines, std::vector<std::string>{c.first}) << c.args[0];
  }
}

TEST_F(MoverProgram, NoResourceLibrary) {
  const std::string alone = dir_ / "alone";
  std::filesystem::create_directories(alone);
  std::filesystem::copy_file(BinDir() + "/mover", alone + "/mover");
  int status = 0;
  EXPECT_EQ(Mover({}, &status, alone + "/mover"), std::vector<std::string>{"box\t\tCan't Load Resources."});
  EXPECT_EQ(status, 1);
}

TEST_F(MoverProgram, UnregisteredDatabase) {
  RunOk({"env", "VT_MACHINE=" + root_, BinDir() + "/regsvr", "/u", "C:\\Program Files\\Kestrelond\\KSUTIL.DLL"});
  int status = 0;
  const std::vector<std::string> lines = Mover({}, &status);
  EXPECT_EQ(lines, std::vector<std::string>{"box\t" + LoadResString(0xE000).toStdString() + "\t" +
                                            LoadResString(1213).toStdString()});
  EXPECT_EQ(status, 1);
}

// A second instance ends without a word.
TEST_F(MoverProgram, SecondInstance) {
  const QByteArray title = LoadResString(0xE000).toLatin1();
  HWND first = w32CreateMainWindow(title.constData(), title.constData());
  ASSERT_TRUE(first);
  int status = -1;
  EXPECT_TRUE(Mover({"-O"}, &status).empty());
  EXPECT_EQ(status, 0);
  DestroyWindow(first);
  EXPECT_EQ(Mover({"-O"}, &status).size(), 1u);
}

// OK with nothing checked stores the fixed drives; the defaults button
// checks exactly the fixed ones.
TEST_F(MoverProgram, DrivesDialog) {
  {
    FScannedDrivesDialog dialog;
    FCheckedListCtrl* list = dialog.List();
    ASSERT_EQ(dialog.ListedLetters().toStdString(), "CE");
    for (int i = 0; i < list->GetItemCount(); ++i) list->SetCheck(i, 2);
    guitest::Shot(dialog, "mover/drives");
    DlgItem<QPushButton>(&dialog, 1)->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // Nothing checked differs from "CE": changed, and the fixed drives stored.
    EXPECT_EQ(dialog.Drives().Changed(), 1);
    EXPECT_EQ(dialog.Drives().Drives().toStdString(), "CE");
  }
  EXPECT_EQ(UserValue("\\Software\\Kestrelond\\Mover", "ScannedDrives"), "CE");
  FScannedDrives stored;
  stored.Load();
  stored.SetDrives("E");
  EXPECT_EQ(stored.Changed(), 1);
  stored.Save();
  EXPECT_EQ(UserValue("\\Software\\Kestrelond\\Mover", "ScannedDrives"), "E");
  FScannedDrivesDialog dialog;
  FCheckedListCtrl* list = dialog.List();
  auto checked = [&] {
    std::string s;
    for (int i = 0; i < list->GetItemCount(); ++i)
      if (list->GetCheck(i) == 3) s += static_cast<char>(list->GetItemData(i));
    return s;
  };
  EXPECT_EQ(checked(), "E");
  DlgItem<QPushButton>(&dialog, 1025)->click();
  EXPECT_EQ(checked(), "CE");
  DlgItem<QPushButton>(&dialog, 2)->click();
  EXPECT_EQ(UserValue("\\Software\\Kestrelond\\Mover", "ScannedDrives"), "E");
  // Contains: by the stored string, case-blind.
  EXPECT_TRUE(stored.Contains("e:\\x"));
  EXPECT_FALSE(stored.Contains("C:\\X"));
  EXPECT_FALSE(stored.Contains(""));
}

// The program as a real window under xvfb-run: the wizard's window found by
// its title and pictured; a second start meanwhile ends at once with 0.
TEST_F(MoverProgram, RealWindowUnderXvfb) {
  for (const char* t : {"xvfb-run", "xdotool", "import"})
    if (!HaveTool(t)) GTEST_SKIP() << t << " missing (scripts/setup installs it)";
  const std::string shot = guitest::ShotsDir().toStdString() + "/mover/xvfb.png";
  std::filesystem::remove(shot);
  const std::string script =
      "\"$BIN/mover\" & pid=$!\n"
      "id=\n"
      "for i in $(seq 1 300); do\n"
      "  id=$(xdotool search --name \"$TITLE\" 2>/dev/null | head -n 1)\n"
      "  [ -n \"$id\" ] && break\n"
      "  sleep 0.1\n"
      "done\n"
      "[ -n \"$id\" ] || { echo 'no window'; kill -KILL $pid; exit 3; }\n"
      "sleep 1\n"
      "import -window root \"$SHOT\" || echo 'import failed'\n"
      "\"$BIN/mover\" -O; echo \"second=$?\"\n"
      "kill -KILL $pid; wait $pid\n"
      "exit 0\n";
  const RunResult r = vt::test::Run({"env", "-u", "QT_QPA_PLATFORM", "BIN=" + BinDir(), "SHOT=" + shot,
                                     "VT_MACHINE=" + root_, "TITLE=" + LoadResString(0xE000).toStdString(),
                                     "xvfb-run", "-a", "sh", "-c", script});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("second=0"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(std::filesystem::exists(shot)) << r.out << r.err;
}

TEST(MoverSwitchParse, Table) {
  const struct {
    const char* line;
    bool d, o;
  } cases[] = {{"", false, false},     {"-o", false, true},   {"-O -d", true, true},   {"/O", false, false},
               {"x-Dy", true, false},  {"--o", false, false}, {"- O", false, false},   {"-Q -o", false, true}};
  for (const auto& c : cases) {
    const MoverSwitches s = ParseMoverSwitches(c.line);
    EXPECT_EQ(s.d, c.d) << c.line;
    EXPECT_EQ(s.o, c.o) << c.line;
  }
}

}  // namespace
}  // namespace vt::test
