// The small operation, conversion, check and information dialogs on the main
// window of machines that ntmachine, sfdisk and mkfs.fat make, driven
// in-process with scripted message boxes; after Apply the disks are judged by
// sfdisk, fatlabel, fsck.fat and mtools.
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QTest>
#include <QTimer>

#include <QRegularExpression>

#include <regex>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include "engine/core/kernel/progress.h"
#include "engine/core/kernel/uibridge.h"
#include "gui/dialogs/ci_small.h"
#include "gui/dialogs/dlgcheck.h"
#include "gui/dialogs/dlgclusters.h"
#include "gui/dialogs/dlgconvert.h"
#include "gui/dialogs/dlginfo.h"
#include "gui/dialogs/dlgsmall.h"
#include "gui/dialogs/vmodelqt.h"
#include "gui/shell/dlgprogress.h"
#include "gui/shell/guinum.h"
#include "gui/shell/mainform.h"
#include "gui/shell/vtbridge.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "tests/gui/guitest.h"
#include "tests/support/sfdisk_json.h"
#include "tests/winlayer/w32_machine.h"

namespace {

using vt::test::RunResult;
// A cylinder here is 255 heads times 63 sectors, the same geometry that the mkfs.fat calls get as
// -g 255/63. Partition starts and sizes below are written as multiples of it.
constexpr uint32_t C = 16065;  // sectors a cylinder
// Serves both as the application's executable name and as argv[0] of the main form. Its folder has
// to exist on the machine's first disk, which is why each machine gets a VANTOREL directory before
// it boots.
const char* kProgram = "C:\\VANTOREL\\VT40NT.EXE";
std::string S(uint64_t v) { return std::to_string(v); }

// Holds one simulated machine, the main form running on it and the message box script. A test
// normally calls MakeMachine, Open and Select, works a dialog, then calls Apply and reads the
// image with outside tools. The disk numbers are zero-based: disk 0 carries the system and disk 1
// is the one under test.
class SmallDlgTest : public ::testing::Test {
 protected:
  // A skip in SetUp leaves out the test body, but TearDown still runs. It must therefore cope with
  // a form and a machine that were not made.
  void SetUp() override {
    for (const char* t : {"sfdisk", "mkfs.fat", "fsck.fat", "fatlabel", "mdir", "mcopy", "blkid", "hivexsh"})
      if (!vt::test::HaveTool(t)) GTEST_SKIP() << t << " missing (scripts/setup installs it)";
    // Message boxes go to the script from here on, so a refusal in a dialog can be read from
    // boxes.shown and a question can be answered in advance through boxes.answers.
    Application()->SetMessageBoxService(&boxes);
    Application()->SetExeName(QString::fromLatin1(kProgram));
  }
  // The form goes first, while its machine is still open, then the machine is closed and at last
  // destroyed. Tests that restart the machine themselves set form to nullptr so that it is not
  // freed twice.
  void TearDown() override {
    if (form) {
      form->hide();
      form->Free();
      form = nullptr;
    }
    if (m_) m_->Close();
    // The service pointer refers to a member of this fixture, so it is cleared before the fixture
    // dies and the application object lives on.
    Application()->SetMessageBoxService(nullptr);
    m_.reset();
  }

  vt::test::W32Machine& M() { return *m_; }
  std::string Img1() { return M().Img(1); }
  // Runs a tool that must succeed. The ASSERT leaves just this helper, not the calling test, so
  // after a failed command the test goes on with the failure recorded.
  void Mk(const std::vector<std::string>& argv) {
    const RunResult r = vt::test::Run(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // Formats a volume as a file of its own and then copies it to its place on disk 1. For start and
  // size 5 * C that is a file of 80325 sectors, or 41126400 bytes, written at sector 80325. argv
  // is taken by value because the file's path is appended as the last argument.
  void MkVolume(uint32_t start, uint32_t size, std::vector<std::string> argv) {
    const std::string vol = M().Path("vol.tmp");
    std::filesystem::remove(vol);
    vt::test::MakeSparseImage(vol, uint64_t{size} * 512);
    argv.push_back(vol);
    Mk(argv);
    // notrunc keeps the rest of the disk image. sparse skips blocks of zeros instead of writing
    // them, which gives the right result only where the image still reads as zeros, as on a
    // freshly made disk.
    Mk({"dd", "if=" + vol, "of=" + Img1(), "bs=512", "seek=" + S(start), "conv=notrunc,sparse", "status=none"});
    std::filesystem::remove(vol);
  }
  // Disk 1: two FAT16 primaries (none active) of 5 cylinders each, files on
  // the second, free space behind.
  void MakeMachine(const std::string& disk1 = "256M") {
    m_ = std::make_unique<vt::test::W32Machine>();
    M().MakeWithNtmachine({"--disk", "64M", "--disk", disk1});
    // Byte 32256 is sector 63, where the first partition of disk 0 begins.
    Mk({"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-i", M().Img(0) + "@@32256", "::/VANTOREL"});
    // The first partition covers sectors 63 to 80324, leaving the first track to the partition
    // table. The second covers 80325 to 160649.
    vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(5 * C - 63) + ", type=6\nstart=" + S(5 * C) +
                                 ", size=" + S(5 * C) + ", type=6\n");
    // The -h value is the count of hidden sectors and has to equal the partition's start, since
    // mkfs.fat works on a separate file and cannot know where the volume will lie.
    MkVolume(63, 5 * C - 63, {"mkfs.fat", "-F", "16", "-n", "ONE", "-h", "63", "-g", "255/63"});
    MkVolume(5 * C, 5 * C, {"mkfs.fat", "-F", "16", "-n", "TWO", "-h", S(5 * C), "-g", "255/63"});
    // FILE0 to FILE2 hold 20000, 27000 and 34000 bytes of the letters a, b and c. The root
    // directory test builds the same strings again to compare, so a change of size or letter here
    // must be made there too.
    for (int i = 0; i < 3; ++i) {
      const std::string f = M().Path("f" + std::to_string(i) + ".tmp");
      vt::test::WriteFile(f, std::string(20000 + 7000 * i, static_cast<char>('a' + i)));
      Mk({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", Img1() + "@@" + S(uint64_t{5 * C} * 512), f,
          "::/FILE" + std::to_string(i) + ".BIN"});
    }
    // The boot comes last so that it finds the finished partitions and volumes.
    Mk({vt::test::BinDir() + "/ntmachine", "boot", M().Root()});
  }
  // Can be called again in one test, once the old form has been freed and the machine closed. That
  // is how tests look at a disk they have changed from outside.
  void Open() {
    M().Ready({}, false);
    char* argv[] = {const_cast<char*>(kProgram), nullptr};
    form = new TdlgMain(1, argv);
    form->Show();
    QApplication::processEvents();
    ASSERT_FALSE(form->StartupFailed());
  }
  // Selects the partition of disk 1 that starts at `start`; its index.
  int Select(uint32_t start, int disk = 1) {
    // The drive is selected before the partition because the index counts within that drive's
    // list. Dialogs built afterwards work on this selection, and tests select again after an Apply
    // before they build the next dialog.
    form->SelectDrive(disk, false);
    VDrive* d = gEngine->GetDrive(static_cast<uint32_t>(disk));
    for (int i = 0; i < d->GetPartitionCount(); ++i)
      if (d->GetPartition(static_cast<uint16_t>(i))->Start() == start) {
        form->MenuPartitionClick(i);
        return i;
      }
    // This failure does not end the test, so the caller goes on with whatever was selected before.
    ADD_FAILURE() << "no partition at " << start;
    return -1;
  }
  // Looks a partition up without touching the selection, and gives nullptr if none starts there.
  // The pointer belongs to the engine's model, which Apply reloads, so look it up again afterwards
  // instead of keeping it.
  VPartition* At(uint32_t start, int disk = 1) {
    VDrive* d = gEngine->GetDrive(static_cast<uint32_t>(disk));
    for (int i = 0; i < d->GetPartitionCount(); ++i)
      if (d->GetPartition(static_cast<uint16_t>(i))->Start() == start) return d->GetPartition(static_cast<uint16_t>(i));
    return nullptr;
  }
  // Applies the queue under the progress dialog, pressing its OK at the end.
  bool Apply() {
    // ApplyRoad does not return until the progress dialog has been answered, so the timer that
    // presses the button must be running before the call. It is a child of the form, so it cannot
    // outlive it.
    auto* poll = new QTimer(form);
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [this, poll] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<TdlgProgress*>(w); p && p->isVisible() && !p->Running() && p->ItemResult() >= 0) {
          // The completion line is read before the click, because the click ends the dialog.
          progressLine = p->lblProgBar[1]->text();
          // OK is preferred. Cancel is pressed where OK is disabled, so that a failed run also
          // ends instead of hanging the test.
          if (p->btnOK->isEnabled()) p->btnOK->click();
          else if (p->btnCancel->isEnabled()) p->btnCancel->click();
          poll->stop();
          poll->deleteLater();
          return;
        }
    });
    poll->start();
    // Remembers how many boxes came earlier, so that a failed apply reports just the boxes it
    // caused itself.
    const size_t seen = boxes.shown.size();
    const bool ok = form->ApplyRoad();
    QApplication::processEvents();
    if (!ok)
      for (size_t i = seen; i < boxes.shown.size(); ++i) ADD_FAILURE() << "box: " << boxes.shown[i].caption.toStdString() << " / " << boxes.shown[i].text.toStdString() << " / " << boxes.shown[i].flags;
    return ok;
  }
  // A partition's bytes as a volume file of their own.
  std::string Extract(uint32_t start, uint32_t size, const std::string& name = "x.vol") {
    // Without notrunc, dd replaces an existing file of that name. A test that needs the state
    // before and after side by side must pass different names. The result is a copy: changes to it
    // reach the disk only when it is written back with dd.
    const std::string vol = M().Path(name);
    Mk({"dd", "if=" + Img1(), "of=" + vol, "bs=512", "skip=" + S(start), "count=" + S(size), "status=none"});
    return vol;
  }
  // With -n fsck.fat changes nothing, and -v prints the layout figures that Field picks out. The
  // exit status is dropped here, so tests that want a verdict run the tool again.
  std::string Fsck(const std::string& vol) { return vt::test::Run({"fsck.fat", "-n", "-v", vol}).out; }
  // Gives the number in the first capture group of the first match. "(\d+) FATs" on a line with "2
  // FATs" yields 2. A missing line yields UINT64_MAX, so comparing it with a real figure fails
  // visibly.
  static uint64_t Field(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return UINT64_MAX;
    return std::stoull(m[1].str());
  }
  // Reads the type byte from the image through sfdisk, independently of the engine. -1 means that
  // no partition starts there, which keeps it apart from every type byte.
  int TypeAt(uint64_t start) {
    for (const auto& p : vt::test::SfdiskJson(Img1()))
      if (p.start == start) return p.type;
    return -1;
  }
  // Gives false both for an inactive partition and for a start where there is none.
  bool BootAt(uint64_t start) {
    for (const auto& p : vt::test::SfdiskJson(Img1()))
      if (p.start == start) return p.boot;
    return false;
  }
  // Gives an empty string when no box has been shown, so a startsWith check fails instead of
  // reading past an empty list.
  QString LastBox() const { return boxes.shown.empty() ? QString() : boxes.shown.back().text; }

  ScriptedMessageBoxes boxes;
  QString progressLine;  // the progress dialog's completion line of the last Apply
  // Not owned by a smart pointer: such forms are ended with Free. A null value tells TearDown that
  // there is nothing left to do.
  TdlgMain* form = nullptr;
  std::unique_ptr<vt::test::W32Machine> m_;
};

// Tests the three places where a label is checked: the key filter, the item's own rules and the OK
// button. Then it applies an accepted label and lets fatlabel read it back.
TEST_F(SmallDlgTest, LabelRulesKeysAndApply) {
  MakeMachine();
  Open();
  Select(5 * C);
  auto* dlg = new TdlgLabel(form);
  ASSERT_EQ(dlg->ItemError(), 0);
  EXPECT_TRUE(dlg->Caption().startsWith(QStringLiteral("Label Partition - "))) << dlg->Caption().toStdString();
  EXPECT_EQ(dlg->lblCurLabelVal->text(), QStringLiteral("TWO"));
  EXPECT_EQ(dlg->edtNewLabel->MaxLength(), 11);
  EXPECT_EQ(dlg->HelpContext, 75);
  dlg->Show();
  dlg->edtNewLabel->setFocus();
  dlg->edtNewLabel->selectAll();
  // The count belongs to the application and is not reset per test, so only the difference counts.
  // Of the six keys in NE*W.L the star and the dot are refused, which leaves four letters and two
  // beeps.
  const int beeps = Application()->BeepCount();
  QTest::keyClicks(dlg->edtNewLabel, QStringLiteral("NE*W.L"));
  EXPECT_EQ(dlg->edtNewLabel->text(), QStringLiteral("NEWL"));
  EXPECT_EQ(Application()->BeepCount(), beeps + 2);
  guitest::Shot(*dlg, QStringLiteral("label"));
  // Texts the keys cannot make still meet the rules at OK; the dialog stays.
  EXPECT_EQ(dlg->Item()->SetLabel("TWELVECHARSX"), 971);
  // Eleven characters is the longest label taken. The twelve in the line before give 971.
  EXPECT_EQ(dlg->Item()->SetLabel("ELEVENCHARS"), 0);
  // A plus sign or a dot gives 972, and a leading blank gives 973. setText does not pass through
  // the key filter, so these texts do reach the OK button.
  const struct { const char* text; int code; } bad[] = {{"A+B", 972}, {" AB", 973}, {"A.B", 972}};
  for (const auto& b : bad) {
    dlg->edtNewLabel->setText(QString::fromLatin1(b.text));
    dlg->btnOK->click();
    EXPECT_TRUE(LastBox().startsWith(QStringLiteral("Error #") + QString::number(b.code))) << LastBox().toStdString();
    EXPECT_EQ(dlg->ModalResult(), 0) << b.text;
    // After a refusal the whole text is selected, so that the next key typed replaces it.
    EXPECT_EQ(dlg->edtNewLabel->selectedText(), dlg->edtNewLabel->text());
  }
  // None of the three refused clicks may have left anything in the queue.
  EXPECT_FALSE(gEngine->HasPendingChanges());
  // A blank inside a label is allowed, and the trailing ones are no reason to refuse it.
  dlg->edtNewLabel->setText(QStringLiteral("NEW LBL  "));
  dlg->btnOK->click();
  EXPECT_EQ(dlg->ModalResult(), mrOk);
  dlg->hide();
  dlg->Free();
  ASSERT_TRUE(gEngine->HasPendingChanges());
  ASSERT_TRUE(Apply());
  const std::string vol = Extract(5 * C, 5 * C);
  const RunResult l = vt::test::Run({"fatlabel", vol});
  // Cuts the trailing blanks and the newline. For empty output find_last_not_of gives npos, npos +
  // 1 wraps to 0, and the comparison sees an empty string.
  EXPECT_EQ(l.out.substr(0, l.out.find_last_not_of(" \n") + 1), "NEW LBL");
  EXPECT_EQ(vt::test::Run({"fsck.fat", "-n", vol}).status, 0);
}

// Takes one partition through hide, unhide and set active, with an Apply after each step. The type
// byte and the boot flag are read from the image every time, so a change that stays in the model
// does not pass.
TEST_F(SmallDlgTest, HideUnhideAndSetActive) {
  MakeMachine();
  Open();
  // Hide.
  Select(5 * C);
  auto* hide = new TdlgHide(form);
  ASSERT_EQ(hide->ItemError(), 0);
  EXPECT_EQ(hide->HelpContext, 91);
  guitest::Shot(*hide, QStringLiteral("hide"));
  // The dialog has not been shown. A click on its button is enough to run the handler and set
  // ModalResult.
  hide->btnOK->click();
  EXPECT_EQ(hide->ModalResult(), mrOk);
  hide->Free();
  ASSERT_TRUE(Apply());
  // Hiding adds 0x10 to the type byte, so FAT16's 0x06 becomes 0x16. The neighbour at sector 63
  // must keep its own type.
  EXPECT_EQ(TypeAt(5 * C), 0x16);
  EXPECT_EQ(TypeAt(63), 0x06);
  // Unhide: the model asks whether another visible primary may stay.
  Select(5 * C);
  EXPECT_EQ(form->mnuHidePart->text(), QStringLiteral("Unhi&de Partition..."));
  auto* unhide = new TdlgUnhide(form);
  ASSERT_EQ(unhide->ItemError(), 0);
  // One answer covers the one question of the dialog. The Apply below asks again and needs an
  // answer of its own.
  boxes.answers = {IDYES};
  unhide->btnOK->click();
  EXPECT_EQ(unhide->ModalResult(), mrOk);
  unhide->Free();
  // The engine asks the same again when it carries the unhide out.
  boxes.answers = {IDYES};
  ASSERT_TRUE(Apply());
  EXPECT_EQ(TypeAt(5 * C), 0x06);
  // Set active: none active yet; then the second one, then the first.
  Select(5 * C);
  auto* act = new TdlgSetActive(form);
  ASSERT_EQ(act->ItemError(), 0);
  EXPECT_EQ(act->lblCurActiveVal->text(), QStringLiteral("(No Active on Drive)"));
  EXPECT_TRUE(act->lblNewActiveVal->text().contains(QStringLiteral("TWO"))) << act->lblNewActiveVal->text().toStdString();
  EXPECT_EQ(act->lblSetActive2->text(), QString());
  guitest::Shot(*act, QStringLiteral("setactive"));
  act->btnOK->click();
  EXPECT_EQ(act->ModalResult(), mrOk);
  act->Free();
  ASSERT_TRUE(Apply());
  EXPECT_TRUE(BootAt(5 * C));
  EXPECT_FALSE(BootAt(63));
  // With the flag now on the second partition, activating the first must also clear the old flag.
  // The two checks after Apply prove that it moved and was not merely added.
  Select(63);
  act = new TdlgSetActive(form);
  EXPECT_TRUE(act->lblCurActiveVal->text().contains(QStringLiteral("TWO")));
  act->btnOK->click();
  act->Free();
  ASSERT_TRUE(Apply());
  EXPECT_TRUE(BootAt(63));
  EXPECT_FALSE(BootAt(5 * C));
  EXPECT_EQ(vt::test::Run({"sfdisk", "--verify", Img1()}).status, 0);
}

// Checks how the capacity field treats unchanged, odd and invalid input, then applies a larger
// root directory and compares it with fsck.fat's figure.
TEST_F(SmallDlgTest, ResizeRootRoundsRefusesTheSameAndApplies) {
  MakeMachine();
  Open();
  Select(5 * C);
  auto* dlg = new TdlgResizeRoot(form);
  ASSERT_EQ(dlg->ItemError(), 0);
  CI_RESIZE_ROOT* item = dlg->Item();
  const uint32_t start = item->GetRootEntries();
  EXPECT_EQ(start, 512u);
  const uint32_t step = item->GetRootEntryStep();
  // A step of 1 would leave no value between two steps, and the rounding check below would prove
  // nothing.
  ASSERT_GT(step, 1u);
  EXPECT_EQ(dlg->lblCurCapacityVal->text(), QStringLiteral("512 entries"));
  EXPECT_EQ(dlg->lblCurUsedVal->text(), QString::number(item->GetUsedRootEntries()) + QStringLiteral(" entries"));
  EXPECT_EQ(dlg->spnNewCapacity->Increment, static_cast<int>(step));
  // The same value: 952, and the dialog stays with the value selected.
  dlg->btnOK->click();
  // Here the refusal keeps the dialog open, unlike the drive letter and cluster dialogs, which
  // close with Cancel on the same error.
  EXPECT_TRUE(LastBox().startsWith(QStringLiteral("Error #952"))) << LastBox().toStdString();
  EXPECT_EQ(dlg->ModalResult(), 0);
  // Between two steps: rounded to the nearer.
  dlg->edtNewCapacity->setText(QString::number(start + step + step / 2 - 1));
  // Called directly in place of moving the focus away, which keeps the test independent of the
  // window system's focus.
  dlg->edtNewCapacityExit();
  EXPECT_EQ(dlg->edtNewCapacity->text(), QString::number(start + step));
  // No whole number: an error in words and the planned value back.
  const size_t shown = boxes.shown.size();
  dlg->edtNewCapacity->setText(QStringLiteral("12x"));
  dlg->edtNewCapacityExit();
  EXPECT_EQ(boxes.shown.size(), shown + 1);
  EXPECT_EQ(dlg->edtNewCapacity->text(), QString::number(start + step));
  // The buttons go on from the restored value, so one click up leads to start + 2 * step, not to a
  // value derived from the refused text.
  dlg->spnNewCapacity->Click(TUDBtnType::btNext);
  const uint32_t planned = item->GetRootEntries();
  EXPECT_EQ(planned, start + 2 * step);
  guitest::Shot(*dlg, QStringLiteral("resizeroot"));
  dlg->btnOK->click();
  EXPECT_EQ(dlg->ModalResult(), mrOk);
  dlg->Free();
  // Taken from the image before Apply, under its own name so that the later copy does not
  // overwrite it.
  const std::string before = Extract(5 * C, 5 * C, "before.vol");
  const std::string beforeList = vt::test::Run({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-b", "-i", before, "::"}).out;
  ASSERT_TRUE(Apply());
  const std::string vol = Extract(5 * C, 5 * C);
  const std::string f = Fsck(vol);
  // The engine fills the sectors up to the next cluster boundary of the
  // data area with entries: at least the planned capacity, less than a step
  // more.
  const uint64_t root = Field(f, R"(\s(\d+) root directory entries)");
  EXPECT_GE(root, planned) << f;
  // With a plan of 640 entries and a step of 64, fsck.fat may report 640 to 703.
  EXPECT_LT(root, planned + step) << f;
  EXPECT_EQ(vt::test::Run({"fsck.fat", "-n", vol}).status, 0);
  // On FAT16 the root directory lies in front of the data area, so enlarging it affects where the
  // data may lie. The file contents show that the directory entries still lead to the right
  // clusters.
  for (int i = 0; i < 3; ++i) {
    const std::string out = M().Path("o.bin");
    // mcopy asks before it overwrites a file on the host, so the output of the last round is
    // removed first.
    std::filesystem::remove(out);
    Mk({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", vol, "::/FILE" + std::to_string(i) + ".BIN", out});
    EXPECT_EQ(vt::test::ReadFile(out), std::string(20000 + 7000 * i, static_cast<char>('a' + i)));
  }
}

// Checks which letters are offered, that keeping the current one is refused, and that a new one
// reaches both the reloaded model and the machine's own table after a boot.
TEST_F(SmallDlgTest, DriveLetterListSameAndApply) {
  MakeMachine();
  Open();
  Select(5 * C);
  VPartition* p = At(5 * C);
  const char current = p->fs->GetDriveLetter();
  // The star stands for a partition without a letter, and the list checks below need a real one.
  ASSERT_NE(current, '*');
  auto* dlg = new TdlgChgDriveLetter(form);
  ASSERT_EQ(dlg->ItemError(), 0);
  EXPECT_EQ(dlg->lblCurDriveLetterVal->text(), QString(QChar(current)) + QLatin1Char(':'));
  EXPECT_EQ(dlg->cbxDriveLetters->currentText(), QString(QChar(current)) + QLatin1Char(':'));
  // Letters other partitions hold are not offered.
  std::set<char> used;
  // Collects the letters of both disks. The partition under test is left out, because its own
  // letter must stay in the list.
  for (uint32_t d = 0; d < 2; ++d) {
    VDrive* drive = gEngine->GetDrive(d);
    for (int i = 0; i < drive->GetPartitionCount(); ++i) {
      VPartition* q = drive->GetPartition(static_cast<uint16_t>(i));
      if (q != p && q->fs && q->fs->GetDriveLetter() != '*') used.insert(q->fs->GetDriveLetter());
    }
  }
  // With no letter in use elsewhere, the check that none is offered would pass without proving
  // anything.
  ASSERT_FALSE(used.empty());
  for (int i = 0; i < dlg->cbxDriveLetters->count(); ++i) {
    // The value stored with an entry is the distance from A, so 2 stands for C.
    const char c = static_cast<char>('A' + dlg->cbxDriveLetters->GetVal(i));
    EXPECT_EQ(dlg->cbxDriveLetters->GetStr(i), QString(QChar(c)) + QLatin1Char(':'));
    EXPECT_EQ(used.count(c), 0u) << c;
  }
  guitest::Shot(*dlg, QStringLiteral("driveletter"));
  dlg->btnOK->click();
  EXPECT_TRUE(LastBox().startsWith(QStringLiteral("Error #952"))) << LastBox().toStdString();
  // The unchanged letter is reported as an error, and the dialog still closes, with Cancel as its
  // result and nothing queued.
  EXPECT_EQ(dlg->ModalResult(), mrCancel);
  dlg->Free();
  EXPECT_FALSE(gEngine->HasPendingChanges());
  dlg = new TdlgChgDriveLetter(form);
  const int last = dlg->cbxDriveLetters->count() - 1;
  const char chosen = static_cast<char>('A' + dlg->cbxDriveLetters->GetVal(last));
  // The last entry must be a different letter, or OK would run into the refusal tested above.
  ASSERT_NE(chosen, current);
  dlg->cbxDriveLetters->SetItemIndex(last);
  dlg->btnOK->click();
  EXPECT_EQ(dlg->ModalResult(), mrOk);
  dlg->Free();
  ASSERT_TRUE(Apply());
  // The reloaded model reads the machine's letters again.
  ASSERT_NE(At(5 * C), nullptr);
  EXPECT_EQ(At(5 * C)->fs->GetDriveLetter(), chosen);
  // After a boot the machine's letter table gives the partition that sfdisk
  // lists at that start the new letter.
  form->hide();
  form->Free();
  form = nullptr;
  // The machine is closed before ntmachine, a separate program, boots the same directory.
  M().Close();
  Mk({vt::test::BinDir() + "/ntmachine", "boot", M().Root()});
  ASSERT_NE(TypeAt(5 * C), -1);
  const std::string table = vt::test::ReadFile(M().Path("driveletters"));
  // The blank after the start sector is part of the search, so that 80325 does not match a longer
  // number with the same digits in front.
  EXPECT_NE(table.find(std::string(1, chosen) + " partition 1 " + S(5 * C) + " "), std::string::npos) << table;
  EXPECT_EQ(table.find(std::string(1, current) + " partition 1 " + S(5 * C) + " "), std::string::npos) << table;
}

// A check item that reports through the current bridge as the engine's
// check does: findings, fix questions, progress.
class ScriptedCheck : public CIBASE {
 public:
  ScriptedCheck() : CIBASE(CI_TYPE_CHECK) {}
  // The test's script, called within the bridge's InitProgress. The lambdas capture locals by
  // reference, so these must live until that call has returned.
  std::function<int()> run;
  int Execute() override { return run ? run() : 0; }
};

// Presses a button of the modal dialog of type D once it is up (and once
// `when` says so).
template <typename D>
void WhenUp(std::function<void(D*)> step, std::function<bool(D*)> when = nullptr) {
  // The timer has no parent and deletes itself after its one hit. It must be set up before the
  // call that opens the dialog, since that call does not return until the dialog is answered.
  auto* poll = new QTimer;
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [=] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<D*>(w); d && d->isVisible() && (!when || when(d))) {
        // Stopped before the step runs, because the step may open another event loop in which the
        // timer would fire again. The loop is left straight after the step, which may have closed
        // widgets that the list still names.
        poll->stop();
        poll->deleteLater();
        step(d);
        return;
      }
  });
  poll->start();
}

// Sends three fix questions through the bridge and answers each in a different way. It checks the
// codes that come back to the engine's side: 6 for delete, 4 for keeping one record, 0 for
// declined.
TEST_F(SmallDlgTest, CheckBridgeFixQuestionsAndDialogs) {
  MakeMachine();
  Open();
  Select(5 * C);
  VTCPPB_CHKBRIDGE bridge(gEngine->GetPreferences());
  // The bridge is a local object, so the global pointer is put back as soon as InitProgress
  // returns and before the bridge goes out of scope.
  UIBRIDGE* own = ui;
  ui = &bridge;
  ScriptedCheck item;
  std::vector<int> answers;
  uint32_t keep = 0;
  uint32_t records[] = {17, 42};
  item.run = [&] {
    progress_info_tag info{};
    info.bPercent = 10;
    ui->Progress(&info, UIBRIDGE_CANCEL_ALLOWED);
    ui->DisplayError(2005, 96, 0, 0, 0);
    // The numbers 5 and 9 are the first and last cluster of the range, and the row in the list
    // names them.
    answers.push_back(ui->GetFixOption(1609, 96, 2, 5, 9, nullptr, 0, &keep));
    ui->DisplayFixedStatus(1609, answers.back() != 0);
    // Passes two file records and their count. The record the user chooses to keep comes back
    // through keep, while the return value tells only which kind of answer was given.
    answers.push_back(ui->GetFixOption(501, 128, 0, 0, 0, records, 2, &keep));
    ui->DisplayFixedStatus(501, answers.back() != 0);
    answers.push_back(ui->GetFixOption(2005, 64, 0, 0, 0, nullptr, 0, &keep));
    ui->DisplayFixedStatus(2005, answers.back() != 0);
    info.bPercent = 100;
    ui->Progress(&info, UIBRIDGE_CANCEL_ALLOWED);
    return 0;
  };
  // Lost clusters: Fix, then Delete in the dialog (6).  Cross links: Fix,
  // keep the second record (4, 42).  The third: Cancel declines (No).
  WhenUp<TdlgChkProg>([](TdlgChkProg* d) { d->btnFix->click(); }, [](TdlgChkProg* d) { return d->FixState() == 2; });
  WhenUp<TdlgErrLstClust>([&](TdlgErrLstClust* d) {
    EXPECT_TRUE(d->rbtnSave->isChecked());
    guitest::Shot(*d, QStringLiteral("lostclusters"));
    d->rbtnDelete->setChecked(true);
    d->btnFix->click();
    // The pollers for the next question are set up in here, after this one has been answered. Set
    // up at the start, they would compete for the first question, since FixState is 2 for each of
    // them.
    WhenUp<TdlgChkProg>([](TdlgChkProg* c) { c->btnFix->click(); }, [](TdlgChkProg* c) { return c->FixState() == 2; });
    WhenUp<TdlgErrCrssLnk>([&](TdlgErrCrssLnk* x) {
      EXPECT_EQ(x->lbxFiles->count(), 2);
      EXPECT_EQ(x->lbxFiles->GetStr(0), QStringLiteral("FRS #17"));
      EXPECT_EQ(x->lbxFiles->ItemIndex(), 0);
      EXPECT_TRUE(x->rbtnSaveAll->isChecked());
      guitest::Shot(*x, QStringLiteral("crosslinked"));
      // Index 1 is record 42. The preset is index 0 with all copies saved, so both the row and the
      // radio button have to change for the answer 4 with 42.
      x->lbxFiles->SetItemIndex(1);
      x->rbtnSaveOne->setChecked(true);
      x->btnFix->click();
      WhenUp<TdlgChkProg>([](TdlgChkProg* c) {
        guitest::Shot(*c, QStringLiteral("check-question"));
        c->btnCancel->click();
      }, [](TdlgChkProg* c) { return c->FixState() == 2 && c->lbxErrs->Count() >= 4; });
      // Waits for the end of the run, not for a question, and then presses the same button, which
      // by now closes the dialog.
      WhenUp<TdlgChkProg>([](TdlgChkProg* c) {
        guitest::Shot(*c, QStringLiteral("check-done"));
        c->btnCancel->click();
      }, [](TdlgChkProg* c) { return !c->Running() && c->Result() >= 0; });
    });
  });
  const int r = bridge.InitProgress(&item);
  ui = own;
  EXPECT_EQ(r, UIBRIDGE_NO);  // the dialog ends with Close, as Cancel
  EXPECT_EQ(answers, (std::vector<int>{6, 4, 0}));
  EXPECT_EQ(keep, 42u);
}

// The same dialog, read after the check: its lines by number.
TEST_F(SmallDlgTest, CheckListsLinesAndCloses) {
  MakeMachine();
  Open();
  Select(5 * C);
  VTCPPB_CHKBRIDGE bridge(gEngine->GetPreferences());
  UIBRIDGE* own = ui;
  ui = &bridge;
  ScriptedCheck item;
  uint32_t keep = 0;
  QStringList lines;
  // Set from within the script and checked after the dialog has gone.
  bool closedWhileOff = false;
  item.run = [&] {
    progress_info_tag info{};
    info.bPercent = 30;
    ui->Progress(&info, UIBRIDGE_CANCEL_REFUSED);  // Cancel off
    auto* d = bridge.dialog;
    // The close box does nothing while Cancel is off.
    QCloseEvent e;
    // sendEvent delivers the close event at once, and processEvents then runs whatever it may have
    // posted. A closed dialog and a recorded cancel request both count as a failure.
    QApplication::sendEvent(d, &e);
    QApplication::processEvents();
    closedWhileOff = !d->isVisible() || d->CancelRequested();
    ui->DisplayError(2005, 96, 0, 0, 0);
    ui->GetFixOption(1609, 64, 2, 5, 9, nullptr, 0, &keep);
    ui->DisplayFixedStatus(1609, 0);
    info.bPercent = 100;
    ui->Progress(&info, UIBRIDGE_CANCEL_ALLOWED);
    return 0;
  };
  // Both pollers are active from the start, and their conditions keep them apart: this one needs
  // an open question, the next one a finished run.
  WhenUp<TdlgChkProg>([](TdlgChkProg* c) { c->btnCancel->click(); }, [](TdlgChkProg* c) { return c->FixState() == 2; });
  WhenUp<TdlgChkProg>([&](TdlgChkProg* c) {
    for (int i = 0; i < c->lbxErrs->Count(); ++i) lines << c->lbxErrs->GetStr(i);
    EXPECT_EQ(c->btnCancel->text(), QStringLiteral("&Close"));
    c->btnCancel->click();
  }, [](TdlgChkProg* c) { return !c->Running() && c->Result() >= 0; });
  bridge.InitProgress(&item);
  ui = own;
  EXPECT_FALSE(closedWhileOff);
  // Must be fatal, because the lines below index the list.
  ASSERT_EQ(lines.size(), 3);
  // A row has four fields divided by bars: severity, whether it was fixed, number and text. A
  // finding without a question leaves the second field empty, and a declined fix puts No there.
  EXPECT_EQ(lines[0], QStringLiteral("Error||2005|One or more lost clusters are present"));
  EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Warning|No|1609|Lost cluster(s), Clusters 5 - 9"))) << lines[1].toStdString();
  EXPECT_EQ(lines[2], QStringLiteral("Info|||Check Complete"));
}

// Cancel is pressed in the middle of a long run. The bridge has to pass it on through the return
// value of Progress, which is the one way the script learns of it.
TEST_F(SmallDlgTest, CheckCancelWhileCheckingStops) {
  MakeMachine();
  Open();
  Select(5 * C);
  VTCPPB_CHKBRIDGE bridge(gEngine->GetPreferences());
  UIBRIDGE* own = ui;
  ui = &bridge;
  ScriptedCheck item;
  int reports = 0;
  item.run = [&] {
    progress_info_tag info{};
    // The bound ends the test even if the cancel does not arrive, and the last check then fails.
    for (int i = 0; i < 100000; ++i) {
      ++reports;
      // Stays between 0 and 98, so the dialog is not told that the check is complete.
      info.bPercent = static_cast<uint8_t>(i % 99);
      if (ui->Progress(&info, UIBRIDGE_CANCEL_ALLOWED) == UIBRIDGE_NO) return 7;
    }
    return 0;
  };
  // Waits for a few reports, so that the click falls into a running check and not into its start.
  WhenUp<TdlgChkProg>([](TdlgChkProg* c) { c->btnCancel->click(); }, [&](TdlgChkProg*) { return reports > 3; });
  const int r = bridge.InitProgress(&item);
  ui = own;
  EXPECT_EQ(r, UIBRIDGE_NO);
  EXPECT_LT(reports, 100000);
}

// The real check through the main window's command: a clean volume, then a
// lost chain and two cross-linked files that the test writes into the FAT.
TEST_F(SmallDlgTest, CheckCommandOnCleanAndDamagedVolumes) {
  MakeMachine();
  Open();
  Select(5 * C);
  QStringList lines;
  // Must be called before each check command, since the command returns only after the dialog is
  // closed. The lines are cleared on each reading, so a second check does not see those of the
  // first.
  auto readLines = [&] {
    WhenUp<TdlgChkProg>([&](TdlgChkProg* c) {
      lines.clear();
      for (int i = 0; i < c->lbxErrs->Count(); ++i) lines << c->lbxErrs->GetStr(i);
      guitest::Shot(*c, QStringLiteral("check-") + QString::number(lines.size()));
      c->btnCancel->click();
    }, [](TdlgChkProg* c) { return !c->Running() && c->Result() >= 0; });
  };
  readLines();
  form->RunDialogCommand("Check");
  EXPECT_EQ(lines, QStringList{QStringLiteral("Info|||Check Complete, 0 Errors Found")});
  // Damage: the FAT of the second volume (FAT16, read by fsck.fat -v) gets a
  // chain no file owns, and FILE1.BIN starts on FILE0.BIN's first cluster.
  form->hide();
  // The form is freed and the machine closed before the image is changed from outside. Open later
  // builds both anew from the damaged disk.
  form->Free();
  form = nullptr;
  M().Close();
  const std::string vol = Extract(5 * C, 5 * C);
  const std::string f = Fsck(vol);
  const uint64_t fatStart = Field(f, R"(First FAT starts at byte (\d+))");
  const uint64_t perFat = Field(f, R"((\d+) bytes per FAT)");
  const uint64_t rootStart = Field(f, R"(Root directory starts at byte (\d+))");
  ASSERT_NE(fatStart, UINT64_MAX) << f;
  std::string bytes = vt::test::ReadFile(vol);
  const uint64_t lost = 300;
  // Each copy of the FAT gets the same bytes, the second one perFat bytes behind the first, so the
  // two copies do not differ from each other.
  for (uint64_t copy = 0; copy < 2; ++copy) {
    const uint64_t at = fatStart + copy * perFat;
    bytes[at + lost * 2] = static_cast<char>(lost + 1);
    bytes[at + lost * 2 + 1] = 0;
    bytes[at + (lost + 1) * 2] = static_cast<char>(0xFF);
    bytes[at + (lost + 1) * 2 + 1] = static_cast<char>(0xFF);
  }
  // Root entries: the label, FILE0, FILE1, FILE2 (32 bytes each).
  uint64_t e0 = 0, e1 = 0;
  // Walks the 512 root entries of 32 bytes each. A name is stored as eight plus three characters
  // padded with blanks and without a dot, hence the three blanks in the search text.
  for (uint64_t e = rootStart; e < rootStart + 512 * 32; e += 32) {
    if (bytes.compare(e, 11, "FILE0   BIN") == 0) e0 = e;
    if (bytes.compare(e, 11, "FILE1   BIN") == 0) e1 = e;
  }
  // Offset 0 is the boot sector, so 0 can stand for an entry that was not found.
  ASSERT_TRUE(e0 && e1);
  // Bytes 26 and 27 of a directory entry hold the file's first cluster. Once FILE1 points at
  // FILE0's chain, the clusters it had before belong to no file.
  bytes[e1 + 26] = bytes[e0 + 26];
  bytes[e1 + 27] = bytes[e0 + 27];
  vt::test::WriteFile(vol, bytes);
  const RunResult seen = vt::test::Run({"fsck.fat", "-n", vol});
  // Makes sure that the damage is real by the outside tool's judgement before the product's check
  // is tested on it.
  EXPECT_NE(seen.status, 0);
  // Written without sparse: the place already holds data, and skipped blocks of zeros would leave
  // old bytes there.
  Mk({"dd", "if=" + vol, "of=" + Img1(), "bs=512", "seek=" + S(5 * C), "conv=notrunc", "status=none"});
  Open();
  Select(5 * C);
  readLines();
  form->RunDialogCommand("Check");
  // At least the two findings and the closing line.
  ASSERT_GE(lines.size(), 3);
  // Severity and the fixed field are left open in the pattern. The number and the whole text must
  // match.
  EXPECT_TRUE(lines.filter(QRegularExpression(QStringLiteral("^\\w+\\|[^|]*\\|501\\|Cross-linked files were found$"))).size() >= 1)
      << lines.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(lines.filter(QRegularExpression(QStringLiteral("^\\w+\\|[^|]*\\|2005\\|One or more lost clusters are present$"))).size() >= 1)
      << lines.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(lines.back(), QStringLiteral("Info|||Check Complete"));
  // The check repairs nothing by itself: the damage stays.
  EXPECT_NE(vt::test::Run({"fsck.fat", "-n", Extract(5 * C, 5 * C, "after.vol")}).status, 0);
}

// Compares the figures of the information dialog with those fsck.fat and blkid find in a copy of
// the same volume, so none of the expected layout values come from the engine.
TEST_F(SmallDlgTest, InfoAgainstTheTools) {
  MakeMachine();
  Open();
  Select(5 * C);
  auto* dlg = new TdlgInfo(form);
  ASSERT_EQ(dlg->ItemError(), 0);
  EXPECT_TRUE(dlg->Caption().startsWith(QStringLiteral("Partition Information - ")));
  const std::string vol = Extract(5 * C, 5 * C);
  const std::string f = Fsck(vol);
  // Takes out the thousands separators, so that the text can be read as a number or compared with
  // plain digits.
  auto val = [&](const char* key) { return dlg->Value(QLatin1String(key))->text().remove(QLatin1Char(',')); };
  EXPECT_EQ(val("Sectors per FAT:"), QStringLiteral("%1 in each of %2 FATs")
                                         .arg(Field(f, R"(= (\d+) sectors\))"))
                                         .arg(Field(f, R"((\d+) FATs)")));
  // 512 entries of 32 bytes are 16384 bytes, which fill 32 sectors.
  EXPECT_EQ(val("Root directory capacity:"),
            QStringLiteral("%1 entries in %2 sectors").arg(Field(f, R"((\d+) root directory entries)")).arg(32));
  // Both sides count from the start of the volume. The physical sectors further down count from
  // the start of the disk.
  EXPECT_EQ(val("First Data sector:").toULongLong(), Field(f, R"(Data area starts at byte \d+ \(sector (\d+)\))"));
  EXPECT_EQ(val("First FAT sector:").toULongLong(), Field(f, R"(First FAT starts at byte \d+ \(sector (\d+)\))"));
  EXPECT_EQ(dlg->lblCurClustSize->text(), QStringLiteral("%1 K").arg(Field(f, R"((\d+) bytes per cluster)") / 1024));
  const std::string uuid = vt::test::Run({"blkid", "-s", "UUID", "-o", "value", vol}).out;
  // blkid writes the serial number with a hyphen and ends its output with a newline, while the
  // dialog puts a colon in the middle.
  EXPECT_EQ(dlg->Value(QStringLiteral("Serial Number:"))->text().replace(QLatin1Char(':'), QLatin1Char('-')).toStdString() + "\n", uuid);
  EXPECT_EQ(val("First physical sector:").toULongLong(), 5 * C);
  EXPECT_EQ(val("Total physical sectors:").toULongLong(), 5 * C);
  // 10 * 16065 - 1 is 160649, the last sector that belongs to the partition.
  EXPECT_EQ(val("Last physical sector:").toULongLong(), 10 * C - 1);
  // The pie starts at 0 until filled, and its shares add up to 100.
  const CI_INFO* it = dlg->Item();
  EXPECT_EQ(it->usedPct + it->freePct + it->badPct, 100);
  EXPECT_EQ(static_cast<int>(dlg->pctUsagePie->Value(1)), it->usedPct);
  EXPECT_EQ(static_cast<int>(dlg->pctUsagePie->Value(2)), it->freePct);
  // Gathering at the first activation, then Close.
  bool gathered = false;
  // Set up before ShowModal, which returns only when this step has pressed Close. It waits until
  // gathering is over and the status label is hidden again, so the pages are complete when they
  // are captured.
  WhenUp<TdlgInfo>([&](TdlgInfo* d) {
    gathered = d->Item()->checkInfoValid != 0;
    for (QWidget* page : {d->tabDiskUsage, d->tabClusterWaste, d->tabPartInfo, d->tabFATInfo}) {
      d->tabControl->setCurrentWidget(page);
      guitest::Shot(*d, QStringLiteral("info-") + page->objectName());
    }
    EXPECT_EQ(d->btnCancel->text(), QStringLiteral("&Close"));
    d->btnCancel->click();
  }, [](TdlgInfo* d) { return !d->Gathering() && d->lblStatus->isHidden(); });
  EXPECT_EQ(dlg->ShowModal(), mrCancel);
  EXPECT_TRUE(gathered);
  EXPECT_EQ(dlg->Value(QStringLiteral("Waste Total:"))->text().remove(QLatin1Char(',')).toULongLong(),
            dlg->Item()->allocatedBytes);
  EXPECT_GT(dlg->Item()->allocatedBytes, 0u);
  dlg->Free();
}

// Goes through the three FAT and HPFS conversions by way of the main form's factories, then the
// NTFS dialog, with and without a valid selection.
TEST_F(SmallDlgTest, ConvertDialogsTextsKeysHelpAndRefusedNtfs) {
  MakeMachine();
  Open();
  Select(5 * C);
  const struct { const char* command; const char* caption; int help; } rows[] = {
      {"Convert FAT32", "Convert Partition to FAT32", 98},
      {"Convert HPFS", "Convert Partition to HPFS", 99},
      {"Convert FAT", "Convert Partition to FAT", 101}};
  for (const auto& r : rows) {
    // Preset to -1, so that the 0 checked below must have been written by the factory.
    int error = -1;
    TForm* f = TdlgMain::DialogFactories().at(r.command)(form, &error);
    auto* d = qobject_cast<TdlgConvert*>(f);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(d->Caption(), QLatin1String(r.caption));
    EXPECT_TRUE(d->lblPartID->text().startsWith(QStringLiteral("Selected partition: ")));
    d->btnHelp->click();
    EXPECT_EQ(Application()->HelpCalls().back().data, r.help);
    d->Show();
    // Enter lands on Cancel here, so a stray key cannot queue a conversion.
    QTest::keyClick(d, Qt::Key_Return);
    EXPECT_EQ(d->ModalResult(), mrCancel) << r.command;
    guitest::Shot(*d, QString::fromLatin1(r.command).replace(QLatin1Char(' '), QLatin1Char('-')));
    d->hide();
    d->Free();
  }
  // An item error keeps the help per target.
  gSelectedPartition = 99;
  // With the selection out of range the factory reports 1 but still returns a form. Its Help
  // button must work, and the form must be freed like a usable one.
  for (const auto& r : rows) {
    int error = -1;
    TForm* f = TdlgMain::DialogFactories().at(r.command)(form, &error);
    EXPECT_EQ(error, 1);
    static_cast<TdlgConvert*>(f)->btnHelp->click();
    EXPECT_EQ(Application()->HelpCalls().back().data, r.help);
    f->Free();
  }
  // Puts back a valid selection after the rounds with an impossible index.
  Select(5 * C);
  EXPECT_FALSE(gEngine->HasPendingChanges());
  // FAT to NTFS: Enter answers No.
  auto* n = new TdlgCvtNTFS(form);
  n->Show();
  QTest::keyClick(n, Qt::Key_Return);
  EXPECT_EQ(n->ModalResult(), mrCancel);
  guitest::Shot(*n, QStringLiteral("convert-ntfs"));
  n->hide();
  n->Free();
  // Yes where the model refuses the conversion: the refusal shown, nothing
  // applied, the window stays.
  gSelectedPartition = 99;  // nothing selected: the item cannot be made
  n = new TdlgCvtNTFS(form);
  n->btnYes->click();
  EXPECT_FALSE(n->applied);
  EXPECT_TRUE(LastBox().startsWith(QStringLiteral("Error #1"))) << LastBox().toStdString();
  n->Free();
  // Lets events that are still waiting run first, so that a close posted by the dialog would show
  // in the check below.
  QApplication::processEvents();
  EXPECT_TRUE(form->isVisible());
}

// Covers a conversion that is accepted and then fails while it is carried out: the user has to be
// told, the main window has to stay, and the volume must be unchanged to the byte.
TEST_F(SmallDlgTest, NtfsConversionCommitFailsAndSaysSo) {
  MakeMachine();
  Open();
  Select(5 * C);
  const std::string before = vt::test::Sha256(Extract(5 * C, 5 * C, "before.vol"));
  auto* n = new TdlgCvtNTFS(form);
  // The path tested here is the one that commits at once, without a restart.
  ASSERT_TRUE(n->live);
  auto* poll = new QTimer(form);
  poll->setInterval(20);
  QObject::connect(poll, &QTimer::timeout, [poll] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* p = qobject_cast<TdlgProgress*>(w); p && p->isVisible() && !p->Running() && p->ItemResult() >= 0) {
        if (p->btnOK->isEnabled()) p->btnOK->click();
        else p->btnCancel->click();
        // The timer is stopped but not deleted here. It belongs to the form and goes with it.
        poll->stop();
        return;
      }
  });
  poll->start();
  // Yes queues and applies in one go, so the progress dialog opens within this click and the
  // poller above has to end it.
  n->btnYes->click();
  EXPECT_FALSE(n->applied);
  bool errorShown = false;
  // The error need not be the last box shown, so all of them are searched.
  for (const auto& b : boxes.shown) errorShown |= b.text.startsWith(QStringLiteral("Error #"));
  EXPECT_TRUE(errorShown);
  n->Free();
  QApplication::processEvents();
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(vt::test::Sha256(Extract(5 * C, 5 * C, "after.vol")), before);
}

// On a volume without bad marks a retest is still a change that gets queued and applied, and it
// must leave the volume valid.
TEST_F(SmallDlgTest, RetestQueuesAndKeepsTheVolume) {
  MakeMachine();
  Open();
  Select(5 * C);
  auto* d = new TdlgBSRetest(form);
  ASSERT_EQ(d->ItemError(), 0);
  EXPECT_EQ(d->HelpContext, 90);
  guitest::Shot(*d, QStringLiteral("retest"));
  d->btnOK->click();
  EXPECT_EQ(d->ModalResult(), mrOk);
  d->Free();
  ASSERT_TRUE(gEngine->HasPendingChanges());
  ASSERT_TRUE(Apply());
  EXPECT_EQ(vt::test::Run({"fsck.fat", "-n", Extract(5 * C, 5 * C)}).status, 0);
}

// Sizes go up and then down, so that both growing and shrinking are covered.
TEST_F(SmallDlgTest, StatusBarHintPanelFollowsTheWidth) {
  MakeMachine();
  Open();
  for (int w : {700, 900, 640}) {
    form->resize(w, form->height());
    QApplication::processEvents();
    // The panel takes what the fixed 265 pixels leave: 635 at a width of 900. The form's actual
    // width is used because it may differ from the one asked for.
    EXPECT_EQ(form->barStatus->PanelWidth(0), form->width() - 265) << w;
  }
}

}  // namespace

namespace {

// A disk with more lettered boxes than the map holds at their smallest: the
// first box starts at the left edge (no leading spacer) and they run on past
// the right edge.
TEST_F(SmallDlgTest, MoreBoxesThanFitStartAtTheLeftEdge) {
  m_ = std::make_unique<vt::test::W32Machine>();
  M().MakeWithNtmachine({"--disk", "64M", "--disk", "256M"});
  Mk({"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-i", M().Img(0) + "@@32256", "::/VANTOREL"});
  constexpr uint32_t T = 63;
  constexpr int kLogicals = 30;
  // The extended partition takes 30 cylinders behind the first one. Together that is 31 * 16065 =
  // 498015 sectors, which fits into the 524288 of a 256 MB disk.
  vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(C - 63) + ", type=1\nstart=" + S(C) + ", size=" +
                               S(uint64_t{kLogicals} * C) + ", type=5\n");
  MkVolume(63, C - 63, {"mkfs.fat", "-F", "12", "-n", "P1", "-h", "63", "-g", "255/63"});
  // Fills one 16-byte partition entry. start is the absolute sector and serves the cylinder, head
  // and sector fields, while rel is the start relative to whatever base the entry uses and goes
  // into the last eight bytes with the size.
  auto entry = [](uint8_t* e, uint8_t type, uint32_t start, uint32_t size, uint32_t rel) {
    // Sector 16128, for example, is cylinder 1, head 1, sector 1 and gives the bytes 1, 1, 1.
    // Cylinders stop at 1023 because there are ten bits for them, the upper two of which share a
    // byte with the sector.
    auto chs = [](uint32_t lba, uint8_t* out) {
      uint32_t cyl = std::min<uint32_t>(lba / C, 1023);
      out[0] = static_cast<uint8_t>((lba / 63) % 255);
      out[1] = static_cast<uint8_t>((lba % 63 + 1) | ((cyl >> 8) << 6));
      out[2] = static_cast<uint8_t>(cyl & 0xFF);
    };
    e[0] = 0;
    chs(start, e + 1);
    e[4] = type;
    chs(start + size - 1, e + 5);
    // Both numbers are stored with the lowest byte first.
    for (int i = 0; i < 4; ++i) {
      e[8 + i] = static_cast<uint8_t>(rel >> (8 * i));
      e[12 + i] = static_cast<uint8_t>(size >> (8 * i));
    }
  };
  for (int k = 0; k < kLogicals; ++k) {
    // Each logical drive takes one whole cylinder: its own table in the first sector, and the
    // volume one track later.
    const uint32_t at = (1 + k) * C;
    std::vector<uint8_t> ebr(512, 0);
    entry(ebr.data() + 446, 0x01, at + T, C - T, T);
    // The link to the next table counts from the start of the extended partition, which is sector
    // C. For k = 0 the next table is at 32130 and the entry holds 16065. The last table gets no
    // link, which ends the chain.
    if (k + 1 < kLogicals) entry(ebr.data() + 462, 0x05, at + C, C, at + C - C);
    // The signature 55 AA that marks the sector as a valid partition table.
    ebr[510] = 0x55;
    ebr[511] = 0xAA;
    vt::test::WriteSectors(Img1(), at, ebr);
    // The hidden sector count is the absolute start of the volume, not its distance from the table
    // in front of it.
    MkVolume(at + T, C - T, {"mkfs.fat", "-F", "12", "-h", S(at + T), "-g", "255/63"});
  }
  Mk({vt::test::BinDir() + "/ntmachine", "boot", M().Root()});
  Open();
  form->resize(520, form->height());
  QApplication::processEvents();
  form->SelectDrive(1, false);
  QApplication::processEvents();
  guitest::Shot(*form, QStringLiteral("many-boxes"));
  const int W = form->pnlDiskMapBase->width();
  int total = 0, lettered = 0;
  QWidget* first = nullptr;
  // Adds up the widths of the direct children and finds the leftmost one. The leading spacer is
  // left out, since its width is checked separately.
  for (QObject* c : form->pnlDiskMapBase->children())
    if (auto* w = qobject_cast<QWidget*>(c); w && w != form->leadingSpacer) {
      total += w->width();
      if (!first || w->x() < first->x()) first = w;
    }
  VDrive* d = gEngine->GetDrive(1);
  for (int i = 0; i < d->GetPartitionCount(); ++i) {
    VPartition* p = d->GetPartition(static_cast<uint16_t>(i));
    if (p->fs && p->fs->GetDriveLetter() != '*') {
      ++lettered;
      EXPECT_GE(form->FindPanel(i)->width(), 19) << i;
    }
  }
  // Not all 31 volumes can have a letter, as there are just 26. Fifteen lettered boxes of 19
  // pixels or more are asked for as a minimum.
  ASSERT_GE(lettered, 15);
  // A precondition on the layout: if the boxes fitted, the checks on the left edge would not cover
  // the crowded case.
  ASSERT_GT(total, W + 6) << "the layout must not fit for this test";
  EXPECT_EQ(form->leadingSpacer->width(), 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->x(), 0);
  EXPECT_EQ(first, form->FindPanel(0));
}

}  // namespace

namespace {

// A 200 MB FAT16 with 32 KB clusters and many small files: the notes, the
// bars, the 64 KB preference; then 4 KB clusters applied, the files kept and
// the space recovered as fsck.fat counts it.
TEST_F(SmallDlgTest, ClusterSizeAnalysisAndApply) {
  m_ = std::make_unique<vt::test::W32Machine>();
  M().MakeWithNtmachine({"--disk", "64M", "--disk", "256M"});
  Mk({"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-i", M().Img(0) + "@@32256", "::/VANTOREL"});
  // 417627 sectors, about 204 MiB.
  const uint32_t size = 26 * C - 63;
  vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(size) + ", type=6\n");
  MkVolume(63, size, {"mkfs.fat", "-F", "16", "-s", "64", "-n", "SMALLS", "-h", "63", "-g", "255/63"});
  std::vector<std::string> files;
  std::vector<std::string> cp = {"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", Img1() + "@@32256"};
  // Files of 700 to 6213 bytes. With 32 KB clusters each fills one, 4915200 bytes in all. With 4
  // KB clusters 92 files need one and 58 need two, 851968 bytes in all.
  for (int i = 0; i < 150; ++i) {
    const std::string f = M().Path("s" + std::to_string(i) + ".txt");
    vt::test::WriteFile(f, std::string(700 + 37 * i, static_cast<char>('A' + i % 26)));
    files.push_back(f);
    cp.push_back(f);
  }
  cp.push_back("::/");
  Mk(cp);
  Mk({vt::test::BinDir() + "/ntmachine", "boot", M().Root()});
  const std::string before = Fsck(Extract(63, size));
  // The whole comparison rests on this starting size, so a different choice by mkfs.fat ends the
  // test here.
  ASSERT_EQ(Field(before, R"((\d+) bytes per cluster)"), 32768u) << before;
  Open();
  Select(63);
  ASSERT_TRUE(form->mnuClustAnalyzer->isEnabled());
  // Set before the dialog is built. Each later change of the preference is followed by a new
  // dialog for the same reason.
  ui->preferences->SetAllow64KClusters(0);
  auto* dlg = new TdlgClustAnalysis(form);
  ASSERT_EQ(dlg->ItemError(), 0);
  dlg->Show();
  QApplication::processEvents();
  guitest::Shot(*dlg, QStringLiteral("clusters"));
  EXPECT_EQ(dlg->lblCurClustSizeVal->text(), QStringLiteral("32 K"));
  // Row i stands for clusters of 512 << i bytes, so row 3 is 4 KB, row 6 is 32 KB and row 7 is 64
  // KB.
  EXPECT_EQ(dlg->rows[7].notes->text(), QStringLiteral("Not Enabled"));
  QStringList listed;
  for (int i = 0; i < dlg->cbxClustSize->count(); ++i) listed << dlg->cbxClustSize->GetStr(i);
  EXPECT_FALSE(listed.contains(QStringLiteral("64 K (NT)")));
  EXPECT_TRUE(listed.contains(QStringLiteral("4 K")));
  const uint32_t valid = dlg->Item()->GetValidClusterSizes();
  bool seen = false;
  for (int i = 0; i < 7; ++i) {
    const QString note = dlg->rows[static_cast<size_t>(i)].notes->text();
    SCOPED_TRACE(i);
    // Bit i of the mask belongs to row i. Rows before the first valid size are too small and read
    // Not Allowed. Invalid rows after it are too large and read Too much waste.
    if (valid & (1u << i)) {
      seen = true;
      EXPECT_TRUE(note.endsWith(QStringLiteral(" MB")) && note.contains(QStringLiteral(" - "))) << note.toStdString();
    } else {
      EXPECT_EQ(note, seen ? QStringLiteral("Too much waste") : QStringLiteral("Not Allowed"));
    }
    // A share shows its number only above 10 %.
    for (QLabel* part : {dlg->rows[static_cast<size_t>(i)].used, dlg->rows[static_cast<size_t>(i)].waste}) {
      const QString t = part->text();
      // The last character is the percent sign, which is cut off before the number is read. An
      // empty text is a share too small to be labelled.
      if (!t.isEmpty()) { EXPECT_GT(t.chopped(1).toInt(), 10) << t.toStdString(); }
    }
  }
  // 32 KB clusters of small files waste most of the space; 4 KB much less.
  uint32_t occ32 = 0, w32 = 0, occ4 = 0, w4 = 0;
  // Limits that are not needed are passed as nullptr.
  dlg->Item()->GetClusterSizeLimits(32768, &occ32, &w32, nullptr, nullptr);
  dlg->Item()->GetClusterSizeLimits(4096, &occ4, &w4, nullptr, nullptr);
  EXPECT_GT(w32, w4);
  EXPECT_FALSE(dlg->rows[6].waste->text().isEmpty());
  dlg->hide();
  dlg->Free();
  ui->preferences->SetAllow64KClusters(1);
  dlg = new TdlgClustAnalysis(form);
  listed.clear();
  for (int i = 0; i < dlg->cbxClustSize->count(); ++i) listed << dlg->cbxClustSize->GetStr(i);
  // Bit 7 is the 64 KB size. The entry can be expected only if the volume allows that size at all,
  // whatever the preference says.
  if (dlg->Item()->GetValidClusterSizes() & 0x80) { EXPECT_TRUE(listed.contains(QStringLiteral("64 K (NT)"))); }
  EXPECT_NE(dlg->rows[7].notes->text(), QStringLiteral("Not Enabled"));
  dlg->Free();
  // Switched back, so that the remaining dialogs work without the 64 KB size.
  ui->preferences->SetAllow64KClusters(0);
  // The same size: 952.
  dlg = new TdlgClustAnalysis(form);
  dlg->btnOK->click();
  EXPECT_TRUE(LastBox().startsWith(QStringLiteral("Error #952"))) << LastBox().toStdString();
  EXPECT_EQ(dlg->ModalResult(), mrCancel);
  dlg->Free();
  // 4 KB.
  dlg = new TdlgClustAnalysis(form);
  const int at = dlg->cbxClustSize->findText(QStringLiteral("4 K"));
  ASSERT_GE(at, 0);
  dlg->cbxClustSize->setCurrentIndex(at);
  // A combo box sends activated only for choices made by the user, not for setCurrentIndex, so the
  // signal is sent by hand to make the dialog take the new size.
  emit dlg->cbxClustSize->activated(at);
  EXPECT_EQ(dlg->Item()->GetClusterSize(), 4096u);
  dlg->btnOK->click();
  EXPECT_EQ(dlg->ModalResult(), mrOk);
  dlg->Free();
  ASSERT_TRUE(Apply());
  const std::string vol = Extract(63, size);
  const std::string after = Fsck(vol);
  EXPECT_EQ(Field(after, R"((\d+) bytes per cluster)"), 4096u) << after;
  EXPECT_EQ(vt::test::Run({"fsck.fat", "-n", vol}).status, 0);
  // Every seventh file, 22 in all, keeps the number of mcopy calls small.
  for (size_t i = 0; i < files.size(); i += 7) {
    const std::string out = M().Path("o.txt");
    std::filesystem::remove(out);
    const std::string name = "s" + std::to_string(i) + ".txt";
    Mk({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", vol, "::/" + name, out});
    EXPECT_EQ(vt::test::ReadFile(out), vt::test::ReadFile(files[i])) << name;
  }
  // Used sectors as fsck.fat counts them: the data start and the used clusters.
  auto used = [&](const std::string& f) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(f, m, std::regex(R"(: \d+ files, (\d+)/\d+ clusters)"))) << f;
    return Field(f, R"(Data area starts at byte \d+ \(sector (\d+)\))") +
           std::stoull(m[1].str()) * Field(f, R"((\d+) bytes per cluster)") / 512;
  };
  // The sum is in sectors, while the completion line speaks of bytes.
  const uint64_t drop = (used(before) - used(after)) * 512;
  // The line starts with eleven blanks, and the number carries thousands separators.
  EXPECT_EQ(progressLine, QString(11, QLatin1Char(' ')) + FormatThousands(drop) +
                              QStringLiteral(" bytes of disk space recovered."));
}

}  // namespace

namespace {

// Bad marks the test puts into the FAT: the retest clears the one over
// readable sectors and keeps the one over a sector the disk cannot read.
TEST_F(SmallDlgTest, RetestClearsMarksOverGoodSectorsOnly) {
  MakeMachine();
  const std::string vol = Extract(5 * C, 5 * C);
  const std::string f = Fsck(vol);
  const uint64_t fatStart = Field(f, R"(First FAT starts at byte (\d+))");
  const uint64_t perFat = Field(f, R"((\d+) bytes per FAT)");
  const uint64_t dataSect = Field(f, R"(Data area starts at byte \d+ \(sector (\d+)\))");
  const uint64_t spc = Field(f, R"((\d+) bytes per cluster)") / 512;
  ASSERT_NE(dataSect, UINT64_MAX) << f;
  // Two clusters far behind the three small files of the second partition, so the marks do not hit
  // a cluster in use.
  const uint64_t good = 500, bad = 600;
  std::string bytes = vt::test::ReadFile(vol);
  for (uint64_t copy = 0; copy < 2; ++copy)
    for (uint64_t c : {good, bad}) {
      // 0xFFF7 is the FAT16 mark for a bad cluster, stored low byte first. Both copies of the FAT
      // get it.
      bytes[fatStart + copy * perFat + c * 2] = static_cast<char>(0xF7);
      bytes[fatStart + copy * perFat + c * 2 + 1] = static_cast<char>(0xFF);
    }
  vt::test::WriteFile(vol, bytes);
  Mk({"dd", "if=" + vol, "of=" + Img1(), "bs=512", "seek=" + S(5 * C), "conv=notrunc", "status=none"});
  // Clusters are numbered from 2, hence bad - 2. The last 1 picks the second sector of the
  // cluster, so a retest that read only its first sector would miss it. With four sectors a
  // cluster it lies 2393 sectors behind the data start.
  const uint64_t badSector = 5 * C + dataSect + (bad - 2) * spc + 1;
  std::string ini = vt::test::ReadFile(M().Path("machine.ini"));
  // The text replaced is 16 characters long including its newline, and the new setting goes right
  // below it. This has to happen before Open, which starts the machine.
  ini.replace(ini.find("Image=disk1.img\n"), 16, "Image=disk1.img\nBadSectors=" + S(badSector) + "\n");
  vt::test::WriteFile(M().Path("machine.ini"), ini);
  Open();
  Select(5 * C);
  auto* d = new TdlgBSRetest(form);
  ASSERT_EQ(d->ItemError(), 0);
  EXPECT_EQ(d->HelpContext, 90);
  EXPECT_TRUE(d->Caption().startsWith(QStringLiteral("Bad Sector Retest - ")));
  guitest::Shot(*d, QStringLiteral("retest"));
  d->btnOK->click();
  EXPECT_EQ(d->ModalResult(), mrOk);
  d->Free();
  ASSERT_TRUE(gEngine->HasPendingChanges());
  ASSERT_TRUE(Apply());
  const std::string after = vt::test::ReadFile(Extract(5 * C, 5 * C, "after.vol"));
  // Puts a 16-bit entry together from its two bytes. The casts to unsigned keep a byte such as
  // 0xF7 from being extended with its sign.
  auto entry = [&](uint64_t copy, uint64_t c) {
    return static_cast<uint8_t>(after[fatStart + copy * perFat + c * 2]) |
           static_cast<uint8_t>(after[fatStart + copy * perFat + c * 2 + 1]) << 8;
  };
  for (uint64_t copy = 0; copy < 2; ++copy) {
    // Zero marks a free cluster, so the good one is usable again, in both copies of the FAT.
    EXPECT_EQ(entry(copy, good), 0) << copy;
    EXPECT_EQ(entry(copy, bad), 0xFFF7) << copy;
  }
  EXPECT_EQ(vt::test::Run({"fsck.fat", "-n", M().Path("after.vol")}).status, 0);
}

// FAT16 of 300 MB to FAT32 and back through the convert dialog: the volume
// by fsck.fat and blkid, the files by checksum.
TEST_F(SmallDlgTest, ConvertFat16ToFat32AndBack) {
  m_ = std::make_unique<vt::test::W32Machine>();
  M().MakeWithNtmachine({"--disk", "64M", "--disk", "400M"});
  Mk({"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-i", M().Img(0) + "@@32256", "::/VANTOREL"});
  const uint32_t size = 39 * C - 63;  // about 300 MB
  vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(size) + ", type=6\n");
  MkVolume(63, size, {"mkfs.fat", "-F", "16", "-n", "CONV", "-h", "63", "-g", "255/63"});
  std::vector<std::string> files;
  std::vector<std::string> cp = {"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", Img1() + "@@32256"};
  for (int i = 0; i < 12; ++i) {
    const std::string f = M().Path("c" + std::to_string(i) + ".bin");
    std::string data(30000 + 9973 * i, '\0');
    // The pattern of each file starts at a different value, so data mixed up between files changes
    // the checksum.
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 131 + i) & 0xFF);
    vt::test::WriteFile(f, data);
    files.push_back(f);
    cp.push_back(f);
  }
  cp.push_back("::/");
  Mk(cp);
  Mk({vt::test::BinDir() + "/ntmachine", "boot", M().Root()});
  // Compares with the host's originals after each conversion, so an error in the first direction
  // is not hidden by the second.
  auto checkFiles = [&](const std::string& vol) {
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string out = M().Path("o.bin");
      std::filesystem::remove(out);
      Mk({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", vol, "::/c" + std::to_string(i) + ".bin", out});
      EXPECT_EQ(vt::test::Sha256(out), vt::test::Sha256(files[i])) << i;
    }
  };
  // The order matters: the second conversion starts from the FAT32 volume that the first one left
  // behind.
  for (const auto& step : {std::make_pair("Convert FAT32", "FAT32"), std::make_pair("Convert FAT", "FAT16")}) {
    SCOPED_TRACE(step.first);
    // The commit of a conversion restarts the machine, which ends the
    // program: the GUI part runs in a child process, the machine boots after.
    std::fflush(nullptr);
    // Buffered output has been flushed just before, since the child gets a copy of the buffers and
    // could print the same text twice.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports by exit code alone, because failures recorded in its copy of the test
    // framework do not reach the parent. 2 means no dialog, 3 nothing queued, 4 a failed Apply.
    if (child == 0) {
      Open();
      Select(63);
      int error = -1;
      auto* d = qobject_cast<TdlgConvert*>(TdlgMain::DialogFactories().at(step.first)(form, &error));
      if (!d || error != 0) _exit(2);
      d->btnOK->click();
      const bool ok = d->ModalResult() == mrOk && gEngine->HasPendingChanges();
      d->Free();
      if (!ok) _exit(3);
      // _exit skips destructors and exit handlers, so the child does not take down the machine or
      // finish the test run in the parent's place.
      _exit(Apply() ? 0 : 4);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    Mk({vt::test::BinDir() + "/ntmachine", "boot", M().Root()});
    const std::string vol = Extract(63, size);
    const RunResult fsck = vt::test::Run({"fsck.fat", "-n", "-v", vol});
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    const bool fat32 = std::string(step.second) == "FAT32";
    // fsck.fat mentions 32 bit entries only for FAT32, so the same search proves the one result
    // and rules it out for the other.
    EXPECT_EQ(fsck.out.find("32 bit entries") != std::string::npos, fat32) << fsck.out;
    const std::string version = vt::test::Run({"blkid", "-p", "-s", "VERSION", "-o", "value", vol}).out;
    EXPECT_EQ(version, std::string(step.second) + "\n");
    checkFiles(vol);
    // The type byte in the partition table must follow the file system: 0x0B for FAT32, 0x06 for
    // FAT16.
    EXPECT_EQ(TypeAt(63), fat32 ? 0x0B : 0x06);
  }
}

}  // namespace

namespace {

// FAT12 and FAT32 details against fsck.fat and blkid, the pie's faces
// against the shares, and the kinds without a file-system page.
TEST_F(SmallDlgTest, InfoFat12Fat32AndOtherKinds) {
  if (!vt::test::HaveTool("mke2fs")) GTEST_SKIP() << "mke2fs missing";
  m_ = std::make_unique<vt::test::W32Machine>();
  M().MakeWithNtmachine({"--disk", "64M", "--disk", "256M"});
  Mk({"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-i", M().Img(0) + "@@32256", "::/VANTOREL"});
  // Four primaries: FAT12, FAT32, a Linux partition, and one of type 0x42 that is left
  // unformatted.
  vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(C - 63) + ", type=1\nstart=" + S(C) + ", size=" +
                               S(10 * C) + ", type=c\nstart=" + S(11 * C) + ", size=" + S(2 * C) +
                               ", type=83\nstart=" + S(13 * C) + ", size=" + S(C) + ", type=42\n");
  MkVolume(63, C - 63, {"mkfs.fat", "-F", "12", "-n", "TWELVE", "-h", "63", "-g", "255/63"});
  // One sector a cluster gives this 78 MiB volume far more than the 65525 clusters that FAT32
  // needs at least. With 4 KB clusters it would have about 20000.
  MkVolume(C, 10 * C, {"mkfs.fat", "-F", "32", "-s", "1", "-n", "THIRTYTWO", "-h", S(C), "-g", "255/63"});
  MkVolume(11 * C, 2 * C, {"mke2fs", "-q", "-F", "-t", "ext2", "-r", "0"});
  const std::string big = M().Path("big.bin");
  // 30 MiB of data take up more than a third of the FAT32 volume, so its pie has a clear used
  // share to measure.
  vt::test::WriteFile(big, std::string(30 << 20, 'z'));
  Mk({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", Img1() + "@@" + S(uint64_t{C} * 512), big, "::/BIG.BIN"});
  Mk({vt::test::BinDir() + "/ntmachine", "boot", M().Root()});
  Open();
  const struct { uint32_t start, size; const char* kind; } parts[] = {
      {63, C - 63, "FAT12"}, {C, 10 * C, "FAT32"}, {11 * C, 2 * C, "ext2"}, {13 * C, C, "0x42"}};
  for (const auto& p : parts) {
    SCOPED_TRACE(p.kind);
    Select(p.start);
    auto* dlg = new TdlgInfo(form);
    ASSERT_EQ(dlg->ItemError(), 0);
    // The two FAT kinds are the entries whose name starts with F. It decides which pages and
    // values are expected.
    const bool fat = p.kind[0] == 'F';
    EXPECT_EQ(dlg->tabControl->isTabVisible(dlg->tabControl->indexOf(dlg->tabFATInfo)), fat);
    EXPECT_EQ(dlg->tabControl->isTabVisible(dlg->tabControl->indexOf(dlg->tabDiskUsage)), fat);
    EXPECT_TRUE(dlg->tabControl->isTabVisible(dlg->tabControl->indexOf(dlg->tabPartInfo)));
    // The dialog opens on the usage page where there is one, and on the partition page otherwise.
    EXPECT_EQ(dlg->tabControl->currentWidget(), fat ? dlg->tabDiskUsage : dlg->tabPartInfo);
    auto val = [&](const char* key) { return dlg->Value(QLatin1String(key))->text().remove(QLatin1Char(',')); };
    EXPECT_EQ(val("First physical sector:").toULongLong(), p.start);
    EXPECT_EQ(val("Total physical sectors:").toULongLong(), p.size);
    if (fat) {
      const std::string vol = Extract(p.start, p.size);
      const std::string f = Fsck(vol);
      EXPECT_EQ(val("Sectors per FAT:"), QStringLiteral("%1 in each of %2 FATs")
                                             .arg(Field(f, R"(= (\d+) sectors\))"))
                                             .arg(Field(f, R"((\d+) FATs)")));
      // On FAT32 the root directory is an ordinary cluster chain, so there is no fixed number of
      // entries to show.
      if (std::string(p.kind) == "FAT32") {
        EXPECT_EQ(val("Root directory capacity:"), QStringLiteral("Unlimited"));
      } else {
        EXPECT_TRUE(val("Root directory capacity:").startsWith(
            QStringLiteral("%1 entries in ").arg(Field(f, R"((\d+) root directory entries)"))));
      }
      EXPECT_EQ(val("First Data sector:").toULongLong(), Field(f, R"(Data area starts at byte \d+ \(sector (\d+)\))"));
      const uint64_t cluster = Field(f, R"((\d+) bytes per cluster)");
      EXPECT_EQ(dlg->lblCurClustSize->text(),
                cluster == 512 ? QStringLiteral("512 Bytes") : QStringLiteral("%1 K").arg(cluster / 1024));
      const std::string uuid = vt::test::Run({"blkid", "-s", "UUID", "-o", "value", vol}).out;
      EXPECT_EQ(dlg->Value(QStringLiteral("Serial Number:"))->text().replace(QLatin1Char(':'), QLatin1Char('-')).toStdString() + "\n", uuid);
      // The pie's faces: each colour's pixels against its share.
      const CI_INFO* it = dlg->Item();
      EXPECT_EQ(it->usedPct + it->freePct + it->badPct, 100);
      dlg->tabControl->setCurrentWidget(dlg->tabDiskUsage);
      // A fixed size keeps the number of pixels, and with it the accuracy of the ratio, the same
      // on each run.
      dlg->resize(460, 400);
      dlg->Show();
      QApplication::processEvents();
      const QImage pie = guitest::Shot(*dlg->pctUsagePie, QStringLiteral("pie-") + QLatin1String(p.kind));
      dlg->hide();
      uint64_t red = 0, blue = 0;
      for (int y = 0; y < pie.height(); ++y)
        for (int x = 0; x < pie.width(); ++x) {
          const QRgb c = pie.pixel(x, y);
          // Counts pure red for used and pure blue for free. Pixels of other shades, such as
          // outlines, count for neither.
          if (c == QColor(255, 0, 0).rgb()) ++red;
          if (c == QColor(0, 0, 255).rgb()) ++blue;
        }
      // Makes sure that a pie was really drawn, and keeps the division below away from zero.
      ASSERT_GT(red + blue, 100u);
      // Bad clusters are left out on both sides. Two hundredths allow for the whole percentages
      // and the round edge.
      EXPECT_NEAR(static_cast<double>(red) / static_cast<double>(red + blue),
                  static_cast<double>(it->usedPct) / (it->usedPct + it->freePct), 0.02)
          << red << " " << blue << " used " << it->usedPct;
    } else {
      EXPECT_FALSE(dlg->tabControl->isTabVisible(dlg->tabControl->indexOf(dlg->tabClusterWaste)));
      EXPECT_FALSE(dlg->tabControl->isTabVisible(dlg->tabControl->indexOf(dlg->tabNTFSInfo)));
      EXPECT_FALSE(dlg->tabControl->isTabVisible(dlg->tabControl->indexOf(dlg->tabHPFSInfo)));
      dlg->btnHelp->click();
      EXPECT_EQ(Application()->HelpCalls().back().data, 203);
    }
    dlg->Free();
  }
}

}  // namespace

namespace {

// The first disk's active partition is the OS/2 Boot Manager: the set-active
// dialog warns that it will be disabled.  (The machine's first disk holds
// the system: its active partition is made a Boot Manager in the model.)
TEST_F(SmallDlgTest, SetActiveWarnsOfTheBootManager) {
  MakeMachine();
  Open();
  VPartition* c = At(63, 0);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->IsActive());
  // Changed in memory only and put back below, before the second dialog is built.
  const uint8_t was = c->fs->ucFsType;
  c->fs->ucFsType = FS_BOOT_MANAGER;
  Select(5 * C);
  auto* act = new TdlgSetActive(form);
  ASSERT_EQ(act->ItemError(), 0);
  EXPECT_EQ(CI_SET_ACTIVE::GetActiveFSKind(), 6);
  // The two texts look at different disks: the selected disk 1 has no active partition, while the
  // warning comes from the active one on disk 0.
  EXPECT_EQ(act->lblCurActiveVal->text(), QStringLiteral("(No Active on Drive)"));
  EXPECT_EQ(act->lblSetActive1->text(), QStringLiteral("This will disable Boot Manager.  Are you sure"));
  EXPECT_EQ(act->lblSetActive2->text(), QStringLiteral("you want to change the active partition?"));
  guitest::Shot(*act, QStringLiteral("setactive-bootmanager"));
  act->Free();
  c->fs->ucFsType = was;
  // The counterpart with the original type: the plain question returns and the second line is
  // empty, so the warning really depended on the Boot Manager.
  act = new TdlgSetActive(form);
  EXPECT_EQ(act->lblSetActive1->text(), QStringLiteral("Are you sure you want to change the active partition?"));
  EXPECT_EQ(act->lblSetActive2->text(), QString());
  act->Free();
}

// A queue that only a restart can commit: the NTFS dialog says so (760) and
// its Yes only applies.
TEST_F(SmallDlgTest, NtfsDialogWithARestartBoundQueue) {
  MakeMachine();
  Open();
  VPartition* p = At(5 * C);
  ASSERT_NE(p, nullptr);
  // Read before the form is freed, because the partition object is not used after that.
  const char letter = p->fs->GetDriveLetter();
  form->hide();
  form->Free();
  form = nullptr;
  M().Close();
  std::string ini = vt::test::ReadFile(M().Path("machine.ini"));
  const size_t at = ini.find("BusyDrives=C");
  ASSERT_NE(at, std::string::npos);
  // The 12 characters of BusyDrives=C are replaced by the same text with the second volume's
  // letter added, which makes that drive busy too.
  ini.replace(at, 12, std::string("BusyDrives=C,") + letter);
  vt::test::WriteFile(M().Path("machine.ini"), ini);
  Open();
  // Queues a change on the busy drive. The assertion after it proves that the queue can no longer
  // be committed on the running system, which is the state the dialog is to report.
  ASSERT_EQ(At(5 * C)->Hide(1), 0);
  ASSERT_FALSE(gEngine->CanCommitLive());
  auto* n = new TdlgCvtNTFS(form);
  EXPECT_FALSE(n->live);
  EXPECT_TRUE(n->mmoMessage->toPlainText().startsWith(
      QStringLiteral("Vantorel cannot convert from FAT to NTFS at this time.")));
  EXPECT_TRUE(n->mmoMessage->toPlainText().endsWith(QStringLiteral("   Do you want to Apply Changes now?")));
  guitest::Shot(*n, QStringLiteral("convert-ntfs-restart"));
  n->Free();
}

}  // namespace

namespace {

// Escape is Cancel in every small dialog and queues nothing; Enter is the
// default button: OK (the root dialog's OK refuses the unchanged value and
// stays), Cancel in the convert dialog.
TEST_F(SmallDlgTest, EnterAndEscapeFollowTheButtons) {
  MakeMachine();
  Open();
  Select(5 * C);
  // Functions instead of finished dialogs, so that each one is built only when its turn comes and
  // after the one before has been freed.
  const std::vector<std::pair<const char*, std::function<TForm*()>>> dialogs = {
      {"Label", [&] { return new TdlgLabel(form); }},
      {"Hide", [&] { return new TdlgHide(form); }},
      {"Set Active", [&] { return new TdlgSetActive(form); }},
      {"Resize Root", [&] { return new TdlgResizeRoot(form); }},
      {"Change Drive Letter", [&] { return new TdlgChgDriveLetter(form); }},
      {"Bad Sector Retest", [&] { return new TdlgBSRetest(form); }},
      {"Resize Clusters", [&] { return new TdlgClustAnalysis(form); }},
      {"Convert FAT32", [&] { return new TdlgConvert(form, FS_FAT32); }},
      {"Info", [&] { return new TdlgInfo(form); }}};
  for (const auto& [name, make] : dialogs) {
    SCOPED_TRACE(name);
    TForm* d = make();
    d->Show();
    QApplication::processEvents();
    QTest::keyClick(d, Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_EQ(d->ModalResult(), mrCancel);
    d->hide();
    d->Free();
    // Checked in each round, so a dialog that queues something on Escape is named by the trace.
    EXPECT_FALSE(gEngine->HasPendingChanges());
  }
  auto* root = new TdlgResizeRoot(form);
  root->Show();
  root->btnOK->setFocus();
  // Counts the boxes first, so that the check shows that this very key press caused the refusal.
  const size_t shown = boxes.shown.size();
  QTest::keyClick(root, Qt::Key_Return);
  EXPECT_EQ(boxes.shown.size(), shown + 1);
  EXPECT_TRUE(LastBox().startsWith(QStringLiteral("Error #952")));
  EXPECT_EQ(root->ModalResult(), 0);
  root->hide();
  root->Free();
  // Left to the end because it queues a change, which would spoil the checks for an empty queue
  // above. The change is not applied.
  auto* hide = new TdlgHide(form);
  hide->Show();
  QTest::keyClick(hide, Qt::Key_Return);
  EXPECT_EQ(hide->ModalResult(), mrOk);
  hide->hide();
  hide->Free();
  EXPECT_TRUE(gEngine->HasPendingChanges());
}

// Cancel in the information dialog while the engine gathers: the
// information bridge answers "cancelled" where the engine may stop, and the
// dialog closes with Cancel.
TEST_F(SmallDlgTest, InfoBridgeAnswersCancel) {
  MakeMachine();
  Open();
  Select(5 * C);
  auto* dlg = new TdlgInfo(form);
  // Progress is called by hand here, without a modal loop or a gathering engine, so the order of
  // the press and the reports is fixed.
  VTCPPB_INFBRIDGE bridge(gEngine->GetPreferences());
  bridge.dialog = dlg;
  progress_info_tag info{};
  info.bPercent = 40;
  // Hidden on purpose, so that the check after the report proves that Progress brings the label
  // back.
  dlg->lblStatus->hide();
  EXPECT_EQ(bridge.Progress(&info, UIBRIDGE_CANCEL_ALLOWED), 0);
  EXPECT_FALSE(dlg->lblStatus->isHidden());
  EXPECT_EQ(dlg->progBar->Progress(), 40);
  EXPECT_TRUE(dlg->btnCancel->isEnabled());
  dlg->btnCancel->click();
  EXPECT_TRUE(dlg->CancelPressed());
  EXPECT_EQ(dlg->ModalResult(), mrCancel);
  // The press is remembered, but where cancelling is refused the engine is told to go on. The next
  // report that allows it gets the answer No.
  EXPECT_EQ(bridge.Progress(&info, UIBRIDGE_CANCEL_REFUSED), 0);
  EXPECT_EQ(bridge.Progress(&info, UIBRIDGE_CANCEL_ALLOWED), UIBRIDGE_NO);
  dlg->Free();
}

}  // namespace
