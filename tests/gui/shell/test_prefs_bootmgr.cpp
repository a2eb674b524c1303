// The main window's Preferences, the OS/2 Boot Manager menu editor, the About
// and credits boxes, the launch-wait dialog and the tool launches, on machines
// that ntmachine makes.  The stored bytes are judged by mtools and by the
// images' sectors, the tables by sfdisk.
#include <QApplication>
#include <QKeyEvent>
#include <QTest>
#include <QTimer>

#include <cstring>
#include <filesystem>

#include "engine/core/kernel/kspref.h"
#include "engine/core/kernel/uibridge.h"
#include "gui/dialogs/cibase.h"
#include "gui/dialogs/vmodelqt.h"
#include "gui/shell/about.h"
#include "gui/shell/bootmgr.h"
#include "gui/shell/dlgprefs.h"
#include "gui/shell/dlgprogress.h"
#include "gui/shell/launchwait.h"
#include "gui/shell/mainform.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "platform/win32/win32api.h"
#include "tests/gui/guitest.h"
#include "tests/support/mbr_entry.h"
#include "tests/support/sfdisk_json.h"
#include "tests/winlayer/w32_machine.h"
#include "tests/winlayer/w32_tools.h"

namespace {

using vt::test::RunResult;
// 255 heads of 63 sectors, the geometry that the mkfs.fat calls below pass as 255/63.
constexpr uint32_t C = 16065;  // sectors a cylinder
// Sectors a track; the first partition starts behind the first track, and each logical one track
// behind its boot record.
constexpr uint32_t T = 63;

std::string S(uint64_t v) { return std::to_string(v); }
// Cuts n raw bytes at an offset, zeros and blanks included. There is no range check: off + n has
// to lie inside the sectors read.
std::string Bytes(const std::vector<uint8_t>& s, size_t off, size_t n) {
  return std::string(reinterpret_cast<const char*>(s.data()) + off, n);
}
// Low byte first: 540 is stored as 1C 02 and read as 0x1C + 0x02 * 256.
uint16_t U16(const std::vector<uint8_t>& s, size_t off) { return static_cast<uint16_t>(s[off] | (s[off + 1] << 8)); }

// Runs `step` on the first visible form of type F (a modal one first), once.
template <class F>
void When(QObject* parent, std::function<void(F*)> step) {
  // Has to be called before the click or trigger that opens the form, since that call does not
  // return while a modal form is up. The timer belongs to `parent` and goes with it if the form
  // never appears.
  auto* poll = new QTimer(parent);
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [poll, step] {
    // The modal form is the one on top, so it is taken before other open forms are searched.
    F* f = qobject_cast<F*>(QApplication::activeModalWidget());
    if (!f) {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<F*>(w); p && p->isVisible()) f = p;
    }
    if (!f || !f->isVisible()) return;
    // Stopped before the step runs, because the step may open further dialogs with event loops of
    // their own, in which this timer would fire and run the step again.
    poll->stop();
    // Deleted later and not at once, since this handler is still running out of the timer's own
    // connection.
    poll->deleteLater();
    step(f);
  });
  poll->start();
}

class ShellFormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without one of these programs the disks could not be made or judged, so the test is skipped
    // before anything is installed.
    for (const char* t : {"sfdisk", "mkfs.fat", "fsck.fat", "mcopy", "mtype", "mmd", "hivexsh"})
      if (!vt::test::HaveTool(t)) GTEST_SKIP() << t << " missing (scripts/setup installs it)";
    Application()->SetMessageBoxService(&boxes);
    program = "C:\\VANTOREL\\VT40NT.EXE";
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp as well, so CloseForm copes with a missing form and
    // machine. The form goes before the machine whose disks it has open, and the boxes before the
    // fixture's members are destroyed.
    CloseForm();
    Application()->SetMessageBoxService(nullptr);
    // An empty command takes the mapping away, so the next test does not inherit this one's
    // launcher.
    w32MapProgramForTesting("kslaunch.exe", {});
    m_.reset();
  }

  // Valid only after MakeMachine; before that m_ is null.
  vt::test::W32Machine& M() { return *m_; }
  std::string Img1() { return M().Img(1); }
  // Works on C:, which lies on disk 0; the tests lay out disk 1 themselves.
  vt::test::CTools Tools() { return vt::test::CTools(M().Img(0)); }

  void MakeMachine() {
    m_ = std::make_unique<vt::test::W32Machine>();
    M().MakeWithNtmachine({"--disk", "64M", "--disk", "512M"});
  }
  // Runs a command that has to succeed. The ASSERT leaves only this helper, so a caller that must
  // stop needs ASSERT_NO_FATAL_FAILURE around its own call.
  void Mk(const std::vector<std::string>& argv) {
    const RunResult r = vt::test::Run(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  std::vector<std::string> Mtool(const std::string& tool, const std::vector<std::string>& args) {
    return Tools().Mtool(tool, args);
  }
  // A folder of C: and the folders above it.
  void MakeFolder(const std::string& path) {
    // Makes one level after the other: for ::/WORK/SUB the rounds try "::", "::/WORK" and
    // "::/WORK/SUB", and the search that finds no further slash ends the loop.
    std::string at;
    size_t i = 0;
    while (i != std::string::npos) {
      const size_t next = path.find('/', i + 1);
      at = path.substr(0, next);
      // The result is ignored on purpose: "::" is the root and cannot be made, and the upper
      // folders may be there already.
      vt::test::Run(Mtool("mmd", {"-D", "s", at}));
      i = next;
    }
  }
  void PutFile(const std::string& path, const std::string& data) {
    // The path needs at least one slash, since the part before the last one is made as a folder.
    const size_t slash = path.rfind('/');
    MakeFolder(path.substr(0, slash));
    Tools().Put(path, data);
  }
  void MkVolume(uint32_t start, uint32_t size, std::vector<std::string> argv) {
    // The file system is made in a file of its own, exactly as large as the partition, and then
    // copied to its place in the disk image.
    const std::string vol = M().Path("vol.tmp");
    std::filesystem::remove(vol);
    // Widened before the multiplication, because size * 512 overflows 32 bits from 8388608 sectors
    // on.
    vt::test::MakeSparseImage(vol, uint64_t{size} * 512);
    // mkfs takes its target as the last argument.
    argv.push_back(vol);
    Mk(argv);
    // seek counts in blocks of 512 bytes, so it is the start sector. notrunc keeps the rest of the
    // image; sparse skips blocks of zeros instead of writing them, so the place has to be empty
    // before.
    Mk({"dd", "if=" + vol, "of=" + Img1(), "bs=512", "seek=" + S(start), "conv=notrunc,sparse", "status=none"});
    std::filesystem::remove(vol);
  }
  static void Chs(uint32_t lba, uint8_t* out) { vt::test::PutChs(lba, out); }
  // `start` is counted from the start of the disk, `rel` from the place the entry refers to: T for
  // a logical behind its own record, next - extStart for a link in the chain.
  static void Entry(uint8_t* e, uint8_t type, uint32_t start, uint32_t size, uint32_t rel) {
    vt::test::PutTableEntry(e, type, start, size, rel);
  }
  // Logical drives, each one track behind its boot record: {start, size, type}.
  void WriteChain(uint32_t extStart, const std::vector<std::array<uint32_t, 3>>& logicals) {
    // Writes one boot record for each logical, in the order given. The first table slot, at 446,
    // holds the logical, and the second, at 462, the link to the next record.
    for (size_t k = 0; k < logicals.size(); ++k) {
      std::vector<uint8_t> ebr(512, 0);
      const uint32_t at = logicals[k][0] - T;
      Entry(ebr.data() + 446, static_cast<uint8_t>(logicals[k][2]), logicals[k][0], logicals[k][1], T);
      // The last record gets no link, and the empty slot ends the chain.
      if (k + 1 < logicals.size()) {
        // For the layout of BootManagerTest the next record lies at cylinder 16 and the link is 5
        // cylinders from the extended partition's start. Its size of 5 * C covers the record's
        // track and the logical behind it.
        const uint32_t next = logicals[k + 1][0] - T;
        Entry(ebr.data() + 462, 0x05, next, logicals[k + 1][0] + logicals[k + 1][1] - next, next - extStart);
      }
      ebr[510] = 0x55;
      ebr[511] = 0xAA;
      vt::test::WriteSectors(Img1(), at, ebr);
    }
  }
  // Disk 1 with one FAT16 primary.
  void OneFatOnDisk1() {
    // The size is cut by the first 63 sectors, so the partition ends on the boundary of cylinder
    // 10.
    vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(10 * C - 63) + ", type=6\n");
    // The value for -h, the hidden sectors, is the partition's start sector and has to follow it.
    MkVolume(63, 10 * C - 63, {"mkfs.fat", "-F", "16", "-n", "DATA1", "-h", "63", "-g", "255/63"});
  }
  // Takes the disks as they are, so the tests lay them out before this call and open the main
  // window after it.
  void Boot() { Mk({vt::test::BinDir() + "/ntmachine", "boot", M().Root()}); }

  TdlgMain* Open(const std::vector<std::string>& switches = {}) {
    M().Ready({}, false);
    Application()->SetExeName(QString::fromStdString(program));
    // The strings live in a member, so the pointers handed to the form stay good after this
    // function returns.
    args_ = {program};
    args_.insert(args_.end(), switches.begin(), switches.end());
    // The pointers are taken once args_ is complete, because adding to the vector could move the
    // strings.
    std::vector<char*> argv;
    for (std::string& a : args_) argv.push_back(a.data());
    // A null pointer closes the list, as in the argv of a real program.
    argv.push_back(nullptr);
    form = new TdlgMain(static_cast<int>(args_.size()), argv.data());
    form->Show();
    // Lets the window handle its first events, so that the test meets it shown and filled.
    QApplication::processEvents();
    return form;
  }
  void CloseForm() {
    // Clearing `form` lets a test close the window itself, to open it anew or at its end, and
    // TearDown call this again.
    if (form) {
      form->hide();
      form->Free();
      form = nullptr;
    }
    if (m_) M().Close();
  }
  int IndexAt(int drive, uint32_t start) {
    // Drives count from 0, so 1 is the second disk. The search goes by start sector because the
    // layouts are written in sectors; the result is -1 when nothing starts there.
    VDrive* d = gEngine->GetDrive(static_cast<uint32_t>(drive));
    for (int i = 0; i < d->GetPartitionCount(); ++i)
      if (d->GetPartition(static_cast<uint16_t>(i))->Start() == start) return i;
    return -1;
  }
  // Presses OK on the progress dialog once its item returned.
  void OkWhenProgressDone() {
    // Has to be started before the action that opens the progress dialog, since that action
    // returns only when the dialog is closed. If the item failed, Cancel is pressed instead, so
    // the test goes on to its checks and does not hang.
    auto* poll = new QTimer(form);
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [poll] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<TdlgProgress*>(w); p && p->isVisible() && !p->Running() && p->ItemResult() >= 0) {
          (p->btnOK->isEnabled() ? p->btnOK : p->btnCancel)->click();
          poll->stop();
          poll->deleteLater();
        }
    });
    poll->start();
  }
  std::string Shots(const char* name) { return std::string("prefs-bootmgr/") + name; }
  QString Shot(QWidget& w, const char* name) {
    // guitest::Shot makes only the folder for all pictures, and saving does not create the one
    // below it.
    QDir().mkpath(guitest::ShotsDir() + QStringLiteral("/prefs-bootmgr"));
    guitest::Shot(w, QString::fromStdString(Shots(name)));
    return QString::fromStdString(Shots(name));
  }

  ScriptedMessageBoxes boxes;
  TdlgMain* form = nullptr;
  std::string program;
  // Backs the argv of the open form, so it is not to be changed while that form lives.
  std::vector<std::string> args_;
  std::unique_ptr<vt::test::W32Machine> m_;
};

// ---------------------------------------------------------------------------
// Preferences

// Red ink in a drive box picture: the read-only mark.
int RedPixels(const QIcon& icon) {
  // Draws the icon at a fixed size of 16 by 12, so the counts of two icons can be compared.
  const QImage img = icon.pixmap(16, 12).toImage();
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      // Limits instead of one exact red let slightly different shades count; transparent pixels
      // are left out because their colour is not seen.
      if (c.alpha() > 0 && c.red() > 200 && c.green() < 80 && c.blue() < 80) ++n;
    }
  return n;
}

// Goes through the dialog twice: once with OK, after which record, picture and menu have to show
// the change, and once with Cancel, after which nothing may have moved.
TEST_F(ShellFormsTest, PreferencesStoreTheRecordAndGuardTheDrive) {
  MakeMachine();
  OneFatOnDisk1();
  Boot();
  MakeFolder("::/VANTOREL");
  // Taken before the program starts, to compare the first 63 sectors after the record has been
  // stored.
  const std::vector<uint8_t> track0 = vt::test::ReadSectors(M().Img(0), 0, T);
  Open();
  ASSERT_FALSE(form->StartupFailed());
  form->SelectDrive(1, false);
  const int fat = IndexAt(1, 63);
  ASSERT_GE(fat, 0);
  form->MenuPartitionClick(fat);
  // Both commands have to be on before, or finding them off later would not prove that the
  // read-only mark did it.
  ASSERT_TRUE(form->mnuFormat->isEnabled());
  ASSERT_TRUE(form->mnuMoveResize->isEnabled());
  EXPECT_EQ(RedPixels(form->cbxDrives->itemIcon(1)), 0);

  QString fat32, shot;
  // textClickToggles starts as true because false is the expected result; the others start as
  // false for the same reason.
  bool afterSpace = false, afterDouble = false, afterClick = false, textClickToggles = true;
  // Prepared first, because the trigger below stays inside the dialog until a button closes it.
  // What the step notes is checked after that.
  When<TdlgPrefs>(form, [&](TdlgPrefs* d) {
    fat32 = d->lblFAT32SupportedVal->text();
    EXPECT_EQ(d->Caption(), QStringLiteral("Vantorel Preferences"));
    EXPECT_EQ(d->cklbxReadOnly->Count(), 2);
    // The '|' parts the columns: the first is left for the check box, the second holds the drive's
    // text from the main window.
    EXPECT_EQ(d->cklbxReadOnly->GetStr(1), QStringLiteral("|") + form->cbxDrives->itemText(1));
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(d->cklbxSkipBS->IsChecked(i)) << i;
      EXPECT_FALSE(d->cklbxReadOnly->IsChecked(i)) << i;
    }
    // Space on line 2 of the read-only list.
    d->cklbxReadOnly->setFocus();
    d->cklbxReadOnly->SetItemIndex(1);
    QTest::keyClick(d->cklbxReadOnly, Qt::Key_Space);
    afterSpace = d->cklbxReadOnly->IsChecked(1) && !d->cklbxReadOnly->IsChecked(0);
    // A double click on the text of line 1 of the skip list.
    QWidget* vp = d->cklbxSkipBS->viewport();
    const QRect r0 = d->cklbxSkipBS->visualItemRect(d->cklbxSkipBS->item(0));
    // x = 60 lies in the text and x = 8, used below, in the box column. A double click toggles
    // from the text as well, a single click only in the box column.
    QTest::mouseDClick(vp, Qt::LeftButton, {}, QPoint(60, r0.center().y()));
    afterDouble = d->cklbxSkipBS->IsChecked(0);
    // A click on the text does nothing; one in the box column toggles.
    const QRect r1 = d->cklbxSkipBS->visualItemRect(d->cklbxSkipBS->item(1));
    QTest::mouseClick(vp, Qt::LeftButton, {}, QPoint(60, r1.center().y()));
    textClickToggles = d->cklbxSkipBS->IsChecked(1);
    QTest::mouseClick(vp, Qt::LeftButton, {}, QPoint(8, r1.center().y()));
    afterClick = d->cklbxSkipBS->IsChecked(1);
    d->ckbxIgnoreOS2EAErrs->setChecked(true);
    Shot(*d, "prefs");
    // Ends the modal loop, so mnuModifyPrefs->trigger() returns.
    d->btnOk->click();
  });
  form->mnuModifyPrefs->trigger();
  EXPECT_EQ(fat32, QStringLiteral("No"));
  EXPECT_TRUE(afterSpace);
  EXPECT_TRUE(afterDouble);
  EXPECT_FALSE(textClickToggles);
  EXPECT_TRUE(afterClick);
  // The message reads shown[0] only when the check fails, and then there is a box to read.
  EXPECT_TRUE(boxes.shown.empty()) << boxes.shown[0].text.toStdString();

  // The record beside the program: valid, EA errors ignored (4|2), disks 0
  // and 1 not tested, disk 1 read-only.
  const std::string record = Tools().Type("::/VANTOREL/KSDATA.002");
  // Four numbers of 32 bits, low byte first: 1 for valid, 6 for the flags 4|2, 0xFFFFFFFC with the
  // bits of disks 0 and 1 cleared for not tested, and 2, which is bit 1, for disk 1 read-only.
  const uint8_t want[16] = {1, 0, 0, 0, 6, 0, 0, 0, 0xFC, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0};
  EXPECT_EQ(record, std::string(reinterpret_cast<const char*>(want), 16));
  // The settings belong in the file on C: and nowhere in the sectors before the first partition.
  EXPECT_EQ(vt::test::ReadSectors(M().Img(0), 0, T), track0) << "the first track is left alone";
  // Drive 2 carries the read-only picture; its partition lost resize and format.
  EXPECT_GT(RedPixels(form->cbxDrives->itemIcon(1)), 4);
  EXPECT_EQ(RedPixels(form->cbxDrives->itemIcon(0)), 0);
  Shot(*form, "main-after-prefs");
  form->SelectDrive(1, false);
  form->MenuPartitionClick(fat);
  EXPECT_FALSE(form->mnuFormat->isEnabled());
  EXPECT_FALSE(form->mnuMoveResize->isEnabled());
  // Looked up in the engine after the dialog closed; the refusal has to hold in the file system
  // object too and not just in the menu.
  VPartition* p = gEngine->GetDrive(1)->GetPartition(static_cast<uint16_t>(fat));
  ASSERT_NE(p->fs, nullptr);
  EXPECT_FALSE(p->fs->CanResize());
  EXPECT_FALSE(p->fs->CanMove());
  EXPECT_FALSE(p->fs->CanFormat());

  // Cancel leaves the record and the engine's preferences as they were.
  boxes.shown.clear();
  When<TdlgPrefs>(form, [&](TdlgPrefs* d) {
    // The second opening starts from the stored choices, so the ticks of the first one are there
    // again.
    EXPECT_TRUE(d->cklbxReadOnly->IsChecked(1));
    EXPECT_TRUE(d->cklbxSkipBS->IsChecked(0));
    d->cklbxReadOnly->setFocus();
    d->cklbxReadOnly->SetItemIndex(1);
    // Changes two settings, so that Cancel has something to throw away.
    QTest::keyClick(d->cklbxReadOnly, Qt::Key_Space);
    d->ckbxAllow64KClusters->setChecked(true);
    d->btnCancel->click();
  });
  form->mnuModifyPrefs->trigger();
  EXPECT_EQ(Tools().Type("::/VANTOREL/KSDATA.002"), record);
  EXPECT_TRUE(ui->preferences->GetDriveReadOnly(1));
  EXPECT_EQ(ui->preferences->GetAllow64KClusters(), 0);
  CloseForm();
}

TEST_F(ShellFormsTest, PreferencesWithNeverTestShowEveryDriveSkipped) {
  MakeMachine();
  OneFatOnDisk1();
  Boot();
  // No box is ticked in this test; the switch alone has to make both drives appear as skipped.
  Open({"/NBS"});
  ASSERT_FALSE(form->StartupFailed());
  std::vector<bool> checked;
  When<TdlgPrefs>(form, [&](TdlgPrefs* d) {
    for (int i = 0; i < d->cklbxSkipBS->Count(); ++i) checked.push_back(d->cklbxSkipBS->IsChecked(i));
    Shot(*d, "prefs-nbs");
    d->btnCancel->click();
  });
  form->mnuModifyPrefs->trigger();
  EXPECT_EQ(checked, std::vector<bool>({true, true}));
  CloseForm();
}

// ---------------------------------------------------------------------------
// Boot Manager

// Disk 1: the Boot Manager (1 cylinder), primaries DOSA and DOSB, an extended
// partition with the logicals LOGI (in the menu) and a second one outside it.
class BootManagerTest : public ShellFormsTest {
 protected:
  // All values are sectors from the start of the disk. Each primary behind the Boot Manager starts
  // on a cylinder and is 5 cylinders long; the logicals start one track behind their records at
  // cylinders 11 and 16.
  static constexpr uint32_t kBm = 63, kP1 = C, kP2 = 6 * C, kExt = 11 * C, kL1 = 11 * C + T, kL2 = 16 * C + T;
  // The settings are the second sector of the Boot Manager's partition, and the menu table begins
  // at the fourth.
  static constexpr uint32_t kSettings = kBm + 1, kTable = kBm + 3;
  static constexpr uint32_t kEbr1 = kL1 - T, kEbr2 = kL2 - T;

  void LayOut() {
    // Only the four entries of the first table are made here; the logicals inside the extended
    // partition come from WriteChain.
    vt::test::Sfdisk(Img1(), "label: dos\n"
                     "start=63, size=" + S(C - 63) + ", type=a\n"
                     "start=" + S(kP1) + ", size=" + S(5 * C) + ", type=6\n"
                     "start=" + S(kP2) + ", size=" + S(5 * C) + ", type=6\n"
                     "start=" + S(kExt) + ", size=" + S(10 * C) + ", type=5\n");
    // Has to run before the menu data of LOGI is added, because it writes whole boot records and
    // would wipe that data.
    WriteChain(kExt, {{kL1, 5 * C - T, 6}, {kL2, 5 * C - T, 6}});
    MkVolume(kP1, 5 * C, {"mkfs.fat", "-F", "16", "-n", "VOLA", "-h", S(kP1), "-g", "255/63"});
    MkVolume(kP2, 5 * C, {"mkfs.fat", "-F", "16", "-n", "VOLB", "-h", S(kP2), "-g", "255/63"});
    MkVolume(kL1, 5 * C - T, {"mkfs.fat", "-F", "16", "-n", "VOLL", "-h", S(kL1), "-g", "255/63"});
    MkVolume(kL2, 5 * C - T, {"mkfs.fat", "-F", "16", "-n", "SPARE", "-h", S(kL2), "-g", "255/63"});
    // The Boot Manager's boot sector, settings sector and menu table.
    std::vector<uint8_t> boot(512, 0);
    std::memcpy(boot.data() + 3, "APJ&WN", 6);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    vt::test::WriteSectors(Img1(), kBm, boot);
    std::vector<uint8_t> settings(512, 0);
    settings[0] = 0x81;
    // The delay is kept in ticks, 18 to the second: 30 * 18 = 540, low byte first.
    settings[6] = 540 & 0xFF;  // 30 s
    settings[7] = 540 >> 8;
    // The menu mode: 0 is normal, and the editor writes 1 when the advanced box is ticked.
    settings[9] = 0;
    // Six name fields of 8 characters, 12 bytes apart, are cleared to blanks; the first one then
    // names the default entry.
    for (size_t at : {20u, 32u, 44u, 56u, 68u, 80u}) std::memset(settings.data() + at, ' ', 8);
    std::memcpy(settings.data() + 20, "DOSA    ", 8);
    vt::test::WriteSectors(Img1(), kSettings, settings);
    // Disk 1's block: the first four primary or extended entries in table order.
    std::vector<uint8_t> table(3 * 512, 0);
    struct E {
      uint32_t start;
      uint8_t first, bootable;
      const char* name;
    } entries[] = {{kBm, 0x81, 0, "        "}, {kP1, 1, 1, "DOSA    "}, {kP2, 1, 1, "DOSB    "}, {kExt, 1, 0, "        "}};
    for (int i = 0; i < 4; ++i) {
      // The table has 64 bytes for each disk, four entries of 16, so disk 1 begins at 64 and DOSB,
      // with i = 2, lies at 96.
      uint8_t* e = table.data() + 64 + 16 * i;
      e[0] = entries[i].first;
      Chs(entries[i].start, e + 1);
      // The flag at byte 4 puts the entry into the menu. Only DOSA and DOSB have it; the name
      // follows at byte 5, filled with blanks to eight.
      e[4] = entries[i].bootable;
      std::memcpy(e + 5, entries[i].name, 8);
    }
    vt::test::WriteSectors(Img1(), kTable, table);
    // LOGI's menu data in its extended boot record.
    std::vector<uint8_t> ebr = vt::test::ReadSectors(Img1(), kEbr1, 1);
    // A logical has no entry in the table; its flag and name stand in its own boot record at 394
    // and 395. The record of the second logical keeps zeros there, which leaves SPARE outside the
    // menu.
    ebr[394] = 1;
    std::memcpy(ebr.data() + 395, "LOGI    ", 8);
    vt::test::WriteSectors(Img1(), kEbr1, ebr);
  }
  // Everything the editor may write: MBR, the Boot Manager's sectors, both EBRs.
  std::vector<uint8_t> Watched() {
    // Nine sectors in all: one of the MBR, six that cover boot sector, settings and table, and one
    // for each logical's record.
    std::vector<uint8_t> all = vt::test::ReadSectors(Img1(), 0, 1);
    for (auto [at, n] : {std::pair<uint32_t, uint32_t>{kBm, 6}, {kEbr1, 1}, {kEbr2, 1}}) {
      const std::vector<uint8_t> s = vt::test::ReadSectors(Img1(), at, n);
      all.insert(all.end(), s.begin(), s.end());
    }
    return all;
  }
  QStringList Lines(TColumnList* l) {
    // Each line joins its columns with '|', so DOSA|Yes is the entry's name and whether it is the
    // default.
    QStringList out;
    for (int i = 0; i < l->Count(); ++i) out << l->GetStr(i);
    return out;
  }
  // The disk is laid out before the machine boots, and the form opens last. It contains ASSERTs,
  // so the tests call it under ASSERT_NO_FATAL_FAILURE.
  void Ready() {
    MakeMachine();
    LayOut();
    Boot();
    Open();
    ASSERT_FALSE(form->StartupFailed());
    // The menu item shows only when the Boot Manager on disk 1 was found, so this also checks the
    // layout.
    ASSERT_TRUE(form->mnuIBMBMConf->isVisible());
  }
};

// Opens Properties and Add, leaves both with Cancel and saves. The menu is unchanged then, and
// each watched sector has to read as before.
TEST_F(BootManagerTest, UnchangedMenuWritesTheSameBytes) {
  ASSERT_NO_FATAL_FAILURE(Ready());
  const std::vector<uint8_t> before = Watched();
  const std::string layout = vt::test::Run({"sfdisk", "--json", Img1()}).out;
  QStringList lines, addLines, afterCancel;
  bool timed = false;
  QString delay;
  When<TfBmMain>(form, [&](TfBmMain* f) {
    lines = Lines(f->clstMenu);
    timed = f->rbtnTimed->isChecked();
    delay = f->ebxDelaySec->text();
    Shot(*f, "bm-main");
    // Cancel in Properties leaves the entry in the menu: Add does not offer it.
    When<TfBmProp>(f, [&](TfBmProp* p) { QTest::mouseClick(p->btnCancel, Qt::LeftButton); });
    f->clstMenu->SetItemIndex(2);
    QTest::mouseClick(f->btnProp, Qt::LeftButton);
    // Each nested dialog gets its own step before the click that opens it, with `f` as parent
    // because the editor stays open around it.
    When<TfBmAddPt>(f, [&](TfBmAddPt* a) {
      addLines = Lines(a->clstAddPt);
      QTest::mouseClick(a->btnCancel, Qt::LeftButton);
    });
    QTest::mouseClick(f->btnAdd, Qt::LeftButton);
    afterCancel = Lines(f->clstMenu);
    QTest::mouseClick(f->btnSaveExit, Qt::LeftButton);
  });
  form->mnuIBMBMConf->trigger();
  EXPECT_EQ(lines, QStringList({"DOSA|Yes", "DOSB|No", "LOGI|No"}));
  EXPECT_EQ(afterCancel, lines);
  // C: of disk 0 has no label and shows as NO NAME. LOGI is missing here because it is still in
  // the menu.
  EXPECT_EQ(addLines, QStringList({"NO NAME|FAT16B|Yes", "SPARE|FAT16B|No"}));
  EXPECT_TRUE(timed);
  EXPECT_EQ(delay, QStringLiteral("30"));
  EXPECT_TRUE(boxes.shown.empty());
  // Saving writes the sectors anew even without a change, so this compares what was written with
  // what was read.
  EXPECT_TRUE(Watched() == before) << "an unchanged menu is written back byte for byte";
  EXPECT_EQ(vt::test::Run({"sfdisk", "--json", Img1()}).out, layout);
}

// One pass makes every kind of edit and saves; then the raw sectors are checked, and a second
// opening shows that the saved menu reads back.
TEST_F(BootManagerTest, EditsAreWrittenOnSave) {
  ASSERT_NO_FATAL_FAILURE(Ready());
  QStringList afterDefault, addLines, afterProp, afterAdd, afterDelete;
  QString typed;
  int selectedAfterDelete = -1;
  bool addOkEnabled = false;
  When<TfBmMain>(form, [&](TfBmMain* f) {
    // Set as Default on line 2 of 3.
    f->clstMenu->SetItemIndex(1);
    QTest::mouseClick(f->btnDefault, Qt::LeftButton);
    afterDefault = Lines(f->clstMenu);
    // Properties renames the default; a ninth character is refused.
    When<TfBmProp>(f, [&](TfBmProp* p) {
      EXPECT_EQ(p->lblOldName->text(), QStringLiteral("DOSB"));
      EXPECT_EQ(p->lblPrimaryYN->text(), QStringLiteral("Yes"));
      EXPECT_EQ(p->lblVolName->text(), QStringLiteral("VOLB"));
      p->ebxName->clear();
      // Typed key by key, so the length limit applies: of DOSBNEW12 the first eight characters
      // stay and the 2 is refused.
      QTest::keyClicks(p->ebxName, QStringLiteral("DOSBNEW12"));
      typed = p->ebxName->text();
      p->ebxName->setText(QStringLiteral("DOSBNEW"));
      Shot(*p, "bm-prop");
      QTest::mouseClick(p->btnOK, Qt::LeftButton);
    });
    f->clstMenu->SetItemIndex(1);
    QTest::mouseClick(f->btnProp, Qt::LeftButton);
    afterProp = Lines(f->clstMenu);
    // Add offers only what may join: C: of disk 0 and the logical outside
    // the menu, not the Boot Manager, the extended partition or the entries.
    When<TfBmAddPt>(f, [&](TfBmAddPt* a) {
      addLines = Lines(a->clstAddPt);
      addOkEnabled = a->btnOk->isEnabled();
      Shot(*a, "bm-add");
      // Found by its text and not by a fixed line, so the order of the offers does not matter.
      a->clstAddPt->SetItemIndex(static_cast<int>(addLines.indexOf(QStringLiteral("SPARE|FAT16B|No"))));
      // Waits for the Properties box that follows OK in Add. The timer hangs on `f`, which
      // outlives the Add dialog.
      When<TfBmProp>(f, [&](TfBmProp* p) {
        EXPECT_EQ(p->lblPrimaryYN->text(), QStringLiteral("No"));
        p->ebxName->setText(QStringLiteral("SPARE"));
        QTest::mouseClick(p->btnOK, Qt::LeftButton);
      });
      QTest::mouseClick(a->btnOk, Qt::LeftButton);
    });
    QTest::mouseClick(f->btnAdd, Qt::LeftButton);
    afterAdd = Lines(f->clstMenu);
    // Deleting the last line selects the new last line.
    f->clstMenu->SetItemIndex(3);
    QTest::mouseClick(f->btnDelete, Qt::LeftButton);
    afterDelete = Lines(f->clstMenu);
    // Four lines become three, so the selection moves from 3 to 2.
    selectedAfterDelete = f->clstMenu->ItemIndex();
    // Add it again, and a timed advanced menu.
    When<TfBmAddPt>(f, [&](TfBmAddPt* a) {
      a->clstAddPt->SetItemIndex(static_cast<int>(Lines(a->clstAddPt).indexOf(QStringLiteral("SPARE|FAT16B|No"))));
      When<TfBmProp>(f, [&](TfBmProp* p) {
        p->ebxName->setText(QStringLiteral("SPARE"));
        QTest::mouseClick(p->btnOK, Qt::LeftButton);
      });
      QTest::mouseClick(a->btnOk, Qt::LeftButton);
    });
    QTest::mouseClick(f->btnAdd, Qt::LeftButton);
    QTest::mouseClick(f->rbtnTimed, Qt::LeftButton);
    // Given in seconds; the settings sector then holds 540 ticks.
    f->ebxDelaySec->setText(QStringLiteral("30"));
    f->chkAdvanced->setChecked(true);
    Shot(*f, "bm-edited");
    QTest::mouseClick(f->btnSaveExit, Qt::LeftButton);
  });
  form->mnuIBMBMConf->trigger();
  EXPECT_EQ(afterDefault, QStringList({"DOSA|No", "DOSB|Yes", "LOGI|No"}));
  EXPECT_EQ(typed, QStringLiteral("DOSBNEW1"));
  EXPECT_EQ(afterProp, QStringList({"DOSA|No", "DOSBNEW|Yes", "LOGI|No"}));
  EXPECT_EQ(addLines, QStringList({"NO NAME|FAT16B|Yes", "SPARE|FAT16B|No"}));
  EXPECT_TRUE(addOkEnabled);
  EXPECT_EQ(afterAdd, QStringList({"DOSA|No", "DOSBNEW|Yes", "LOGI|No", "SPARE|No"}));
  EXPECT_EQ(afterDelete, QStringList({"DOSA|No", "DOSBNEW|Yes", "LOGI|No"}));
  EXPECT_EQ(selectedAfterDelete, 2);
  EXPECT_TRUE(boxes.shown.empty()) << boxes.shown[0].text.toStdString();

  const std::vector<uint8_t> table = vt::test::ReadSectors(Img1(), kTable, 1);
  // 64 skips disk 0, 16 the Boot Manager's own entry, and 4 leads to the flag; nine bytes are the
  // flag and the name.
  EXPECT_EQ(Bytes(table, 64 + 16 + 4, 9), std::string("\x01") + "DOSA    ");
  EXPECT_EQ(Bytes(table, 64 + 32 + 4, 9), std::string("\x01") + "DOSBNEW ");
  const std::vector<uint8_t> settings = vt::test::ReadSectors(Img1(), kSettings, 1);
  // The default is kept by name, so renaming the entry has to change this field too.
  EXPECT_EQ(Bytes(settings, 20, 8), "DOSBNEW ") << "the renamed default stays the default";
  EXPECT_EQ(U16(settings, 6), 540);
  EXPECT_EQ(settings[9], 1);
  const std::vector<uint8_t> ebr1 = vt::test::ReadSectors(Img1(), kEbr1, 1);
  // The logicals are checked in their own records: LOGI kept its flag, and SPARE got flag and
  // name.
  EXPECT_EQ(Bytes(ebr1, 394, 9), std::string("\x01") + "LOGI    ");
  const std::vector<uint8_t> ebr2 = vt::test::ReadSectors(Img1(), kEbr2, 1);
  EXPECT_EQ(Bytes(ebr2, 394, 9), std::string("\x01") + "SPARE   ");
  // The edits share sectors with partition tables, which sfdisk has to find intact.
  EXPECT_EQ(vt::test::Run({"sfdisk", "--verify", Img1()}).status, 0);

  // Indefinite: 0xFFFF; the mode follows the box.
  When<TfBmMain>(form, [&](TfBmMain* f) {
    EXPECT_TRUE(f->chkAdvanced->isChecked());
    EXPECT_EQ(Lines(f->clstMenu), QStringList({"DOSA|No", "DOSBNEW|Yes", "LOGI|No", "SPARE|No"}));
    QTest::mouseClick(f->rbtnIndefinite, Qt::LeftButton);
    // Without a countdown there are no seconds to enter.
    EXPECT_FALSE(f->ebxDelaySec->isEnabled());
    f->chkAdvanced->setChecked(false);
    QTest::mouseClick(f->btnSaveExit, Qt::LeftButton);
  });
  form->mnuIBMBMConf->trigger();
  const std::vector<uint8_t> s2 = vt::test::ReadSectors(Img1(), kSettings, 1);
  EXPECT_EQ(U16(s2, 6), 0xFFFF);
  EXPECT_EQ(s2[9], 0);
}

// The ticks have to fit in 16 bits: 3640 * 18 = 65520 does, 3641 * 18 = 65538 does not. It also
// stays below 0xFFFF, which means no countdown.
TEST_F(BootManagerTest, DelayPastTheTickCountIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Ready());
  const std::vector<uint8_t> before = Watched();
  bool stayed = false;
  When<TfBmMain>(form, [&](TfBmMain* f) {
    // 5000 * 18 is 90000 ticks, so the save is refused and the editor stays open; the second save,
    // with the largest delay allowed, closes it.
    f->ebxDelaySec->setText(QStringLiteral("5000"));
    QTest::mouseClick(f->btnSaveExit, Qt::LeftButton);
    stayed = f->isVisible();
    f->ebxDelaySec->setText(QStringLiteral("3640"));
    QTest::mouseClick(f->btnSaveExit, Qt::LeftButton);
  });
  form->mnuIBMBMConf->trigger();
  EXPECT_TRUE(stayed);
  // One box only: the refused save warns, the second one goes through in silence.
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Boot Manager Error"));
  EXPECT_EQ(boxes.shown[0].text, QStringLiteral("The startup delay must be a whole number of seconds from 0 to 3640."));
  const std::vector<uint8_t> settings = vt::test::ReadSectors(Img1(), kSettings, 1);
  EXPECT_EQ(U16(settings, 6), 3640 * 18);
  (void)before;
}

// Cancel leaves the disk and the live records as they were: a deleted entry
// is listed again the next time.
TEST_F(BootManagerTest, CancelKeepsTheMenuAsRead) {
  ASSERT_NO_FATAL_FAILURE(Ready());
  const std::vector<uint8_t> before = Watched();
  When<TfBmMain>(form, [&](TfBmMain* f) {
    f->clstMenu->SetItemIndex(0);
    QTest::mouseClick(f->btnDelete, Qt::LeftButton);
    // The deletion shows in the editor's list at once, although nothing is on the disk yet.
    EXPECT_EQ(f->clstMenu->Count(), 2);
    QTest::mouseClick(f->btnCancel, Qt::LeftButton);
  });
  form->mnuIBMBMConf->trigger();
  QStringList lines;
  When<TfBmMain>(form, [&](TfBmMain* f) {
    lines = Lines(f->clstMenu);
    // Escape leaves the editor like Cancel; without it the trigger below would not return.
    QTest::keyClick(f, Qt::Key_Escape);
  });
  form->mnuIBMBMConf->trigger();
  EXPECT_EQ(lines, QStringList({"DOSA|Yes", "DOSB|No", "LOGI|No"}));
  EXPECT_TRUE(Watched() == before);
  EXPECT_TRUE(boxes.shown.empty());
}

// A logical's EPBR that lost its signature after the editor read the menu:
// removing it fails (31), and the entries removed before it are put back.
TEST_F(BootManagerTest, FailedSaveRestoresTheMenu) {
  ASSERT_NO_FATAL_FAILURE(Ready());
  // Only the Boot Manager's sectors are compared, since the test itself changes the logical's
  // record.
  const std::vector<uint8_t> bmBefore = vt::test::ReadSectors(Img1(), kBm, 6);
  When<TfBmMain>(form, [&](TfBmMain* f) {
    // Written straight into the image while the editor is open, so its menu still lists LOGI when
    // the save meets the damaged record.
    std::vector<uint8_t> ebr = vt::test::ReadSectors(Img1(), kEbr1, 1);
    ebr[510] = 0;
    ebr[511] = 0;
    vt::test::WriteSectors(Img1(), kEbr1, ebr);
    f->clstMenu->SetItemIndex(0);
    QTest::mouseClick(f->btnDelete, Qt::LeftButton);  // the new menu would lose DOSA
    // Nothing is pressed after this, so the editor has to close by itself after the error for the
    // trigger to return.
    QTest::mouseClick(f->btnSaveExit, Qt::LeftButton);
  });
  form->mnuIBMBMConf->trigger();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Boot Manager Error"));
  EXPECT_EQ(boxes.shown[0].text, QStringLiteral("Unable to remove partition from Boot Manager"));
  // DOSA was deleted in the editor, yet its entry is back on the disk: a save that fails half way
  // keeps none of its changes.
  EXPECT_TRUE(vt::test::ReadSectors(Img1(), kBm, 6) == bmBefore) << "the primaries' entries and the default are back";
}

// ---------------------------------------------------------------------------
// About and credits

TEST_F(ShellFormsTest, AboutShowsBuildAndRecordsTheSupportAddress) {
  // Puts the program on a drive that is a plain folder, so that its file time can be set and then
  // read back in the build box.
  MakeMachine();
  OneFatOnDisk1();
  // The program on a folder drive whose file time `touch` sets.
  const std::string folder = M().Path("progs");
  std::filesystem::create_directories(folder);
  std::string ini = vt::test::ReadFile(M().Path("machine.ini"));
  // Added before Boot, so the machine starts with P: in place.
  ini += "\n[Drives]\nP=folder:" + folder + "\n";
  vt::test::WriteFile(M().Path("machine.ini"), ini);
  vt::test::WriteFile(folder + "/VT40NT.EXE", "MZ");
  // The time is set in UTC, and the process reads it in UTC as well through the setenv below, so
  // the hour shown does not depend on the host's zone.
  Mk({"env", "TZ=UTC", "touch", "-d", "2026-03-07 09:05:00", folder + "/VT40NT.EXE"});
  Boot();
  program = "P:\\VT40NT.EXE";
  setenv("TZ", "UTC", 1);
  // Makes the C library take over the changed TZ.
  tzset();
  Open();
  ASSERT_FALSE(form->StartupFailed());
  bool kl = true;
  QString version, warning;
  When<TAboutBox>(form, [&](TAboutBox* a) {
    // Read while the box is open, since a child of a closed window is no longer visible.
    kl = a->imgKLBmp->isVisible();
    version = a->Version->text();
    warning = a->Warning->text();
    Shot(*a, "about");
    // One answer for each box, in order: refuse the first support question, accept the second,
    // close the build information.
    boxes.answers = {IDCANCEL, IDOK, IDOK};
    QTest::mouseClick(a->Button1, Qt::LeftButton);  // Cancel: nothing opened
    QTest::mouseClick(a->Button1, Qt::LeftButton);  // OK: the address is opened
    QTest::mouseClick(a->VersionNum, Qt::LeftButton);
    QTest::mouseClick(a->OKButton, Qt::LeftButton);
  });
  form->mnuAbout->trigger();
  EXPECT_FALSE(kl);
  EXPECT_EQ(version, QStringLiteral("4.0"));
  EXPECT_FALSE(warning.isEmpty());
  ASSERT_EQ(boxes.shown.size(), 3u);
  EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Technical Support Help"));
  EXPECT_EQ(boxes.shown[0].text, TlngForm::GetString(MsgId{20}));
  EXPECT_EQ(boxes.shown[0].flags, MB_OKCANCEL | MB_ICONINFORMATION);
  const std::string recorded = vt::test::ReadFile(M().Path("shellexecute"));
  // A single line, although the button was pressed twice: the refused question opened nothing. The
  // tabs part the fields, and the empty ones were passed without a value.
  EXPECT_EQ(recorded, "open\t" + TlngForm::GetString(MsgId{9}).toStdString() + "\t\t\t1\n");
  EXPECT_EQ(boxes.shown[2].caption, QStringLiteral("Build Information"));
  // Day, month and hour stand without leading zeros, the month first. The wide gap before 102
  // comes from the blanks that ExtractRevisionNumber keeps.
  EXPECT_EQ(boxes.shown[2].text, QStringLiteral("Filename:  P:\\VT40NT.EXE\nCurrent Build Number:   102 \n"
                                                "Build Date:  3/7/2026  9:05\n"));
  EXPECT_EQ(TAboutBox::ExtractRevisionNumber("$Revision: 102 $"), " 102 ");
  // A text without the mark gives an empty number.
  EXPECT_EQ(TAboutBox::ExtractRevisionNumber("no mark"), "");
  CloseForm();
}

TEST_F(ShellFormsTest, CreditsOpenAfterTheHiddenClick) {
  MakeMachine();
  OneFatOnDisk1();
  Boot();
  Open();
  ASSERT_FALSE(form->StartupFailed());
  // The item has to be hidden at first, or the click would prove nothing.
  EXPECT_FALSE(form->mnuConvertFATtoMuscle->isVisible());
  // Only the press with Shift and Ctrl together is tried here; it shows a box and makes the menu
  // item visible.
  QTest::mouseClick(form->Panel6, Qt::LeftButton, Qt::ShiftModifier | Qt::ControlModifier, QPoint(5, 5));
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Easter egg enabled"));
  EXPECT_TRUE(form->mnuConvertFATtoMuscle->isVisible());
  int lines = 0;
  When<TdlgCredits>(form, [&](TdlgCredits* d) {
    // Counts the paragraphs of the text.
    lines = d->Memo1->document()->blockCount();
    Shot(*d, "credits");
    QTest::mouseClick(d->btnClose, Qt::LeftButton);
  });
  form->mnuConvertFATtoMuscle->trigger();
  EXPECT_GT(lines, 5);
  CloseForm();
}

// ---------------------------------------------------------------------------
// Launch-wait and tools

TEST_F(ShellFormsTest, LaunchWaitFollowsTheProcess) {
  MakeMachine();
  OneFatOnDisk1();
  Boot();
  Open();
  ASSERT_FALSE(form->StartupFailed());
  // A program that ends closes the dialog at the next poll, with its code.
  w32MapProgramForTesting("quick.exe", {"sh", "-c", "exit 3"});
  // The dialog starts the program and watches it; here a shell that ends at once with code 3
  // stands in for it.
  auto* dlg = new TdlgLaunchWait(form, QStringLiteral("QUICK"), "quick.exe");
  EXPECT_EQ(dlg->Timer1->interval(), 250);
  EXPECT_EQ(dlg->LaunchLabel->text(), QStringLiteral("Waiting for QUICK to close. . ."));
  EXPECT_EQ(dlg->Caption(), form->Caption());
  Shot(*dlg, "launchwait");
  // Returns when the poll has seen the program end. The code is read before Free, which ends the
  // dialog's life.
  dlg->ShowModal();
  EXPECT_FALSE(dlg->Running());
  EXPECT_EQ(dlg->LastExitCode(), 3u);
  dlg->Free();
  w32MapProgramForTesting("quick.exe", {});
  EXPECT_TRUE(boxes.shown.empty());

  // A missing program: 581 with 2, and the main window is usable at once.
  dlg = new TdlgLaunchWait(form, QStringLiteral("NOPE"), "C:\\NOWHERE\\NOPE.EXE");
  // The start fails, so no process is there to wait for and the dialog answers as cancelled.
  EXPECT_EQ(dlg->ShowModal(), mrCancel);
  dlg->Free();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, QStringLiteral("Error #2 launching program"));
  // No modal window may stay behind, since it would keep the main window from taking input.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  form->SelectDrive(1, false);
  EXPECT_TRUE(form->isEnabled());

  // NT CheckDisk on the FAT letter of disk 1: the checker runs on a copy and
  // the image stays as it was.
  setenv("VT_SKIP_PAUSES", "1", 1);
  // A checksum of the whole image notices a write anywhere on the disk.
  const std::string before = vt::test::Sha256(Img1());
  form->MenuPartitionClick(IndexAt(1, 63));
  ASSERT_TRUE(form->mnuScanDisk->isEnabled());
  // Removes the box of the failed start, so the check below sees only what the disk check shows.
  boxes.shown.clear();
  form->mnuScanDisk->trigger();
  unsetenv("VT_SKIP_PAUSES");
  EXPECT_TRUE(boxes.shown.empty()) << boxes.shown[0].text.toStdString();
  EXPECT_EQ(vt::test::Sha256(Img1()), before);
  CloseForm();
}

class ToolsTest : public ShellFormsTest {
 protected:
  // The program in a folder with a blank, the launcher mapped to a recorder.
  void Ready(bool withLettrune) {
    // Hides nothing of the base fixture's work: the disk is laid out, the machine booted, and the
    // test opens the window itself, because the menu state depends on the files present by then.
    MakeMachine();
    OneFatOnDisk1();
    Boot();
    program = "C:\\Program Files\\Kestrelond\\Vantorel\\VT40NT.EXE";
    MakeFolder("::/Program Files/Kestrelond/Vantorel");
    if (withLettrune) PutFile("::/Program Files/Kestrelond/utility/nt/lettrnnt.exe", "MZ");
    launched = M().Path("launched.txt");
    // Removed beforehand, so that the file's existence proves a start made by this test.
    std::filesystem::remove(launched);
    // `launched` becomes $0, the file to write, and printf puts each argument on a line of its
    // own. A path with a blank that was split on the way would show as two lines.
    w32MapProgramForTesting("kslaunch.exe", {"sh", "-c", "printf '%s\\n' \"$@\" > \"$0\"", launched});
  }
  std::string launched;
};

TEST_F(ToolsTest, LettruneFollowsItsFileAndStartsAfterApply) {
  Ready(false);
  Open();
  ASSERT_FALSE(form->StartupFailed());
  // Without its file the tool's item is off. The file is added while the window is closed, and the
  // next opening finds it.
  EXPECT_FALSE(form->mnuLettrune->isEnabled());
  EXPECT_FALSE(form->mnuORVNConf->isEnabled());
  CloseForm();
  PutFile("::/Program Files/Kestrelond/utility/nt/lettrnnt.exe", "MZ");
  Open();
  ASSERT_TRUE(form->mnuLettrune->isEnabled());
  // A change that can be committed at once: 897, OK applies it.
  form->SelectDrive(1, false);
  VPartition* p = gEngine->GetDrive(1)->GetPartition(static_cast<uint16_t>(IndexAt(1, 63)));
  // Hiding is a small pending change: it turns the partition's type 06 into 16, which is looked
  // for on the disk further down.
  ASSERT_EQ(p->Hide(1), 0);
  form->RefreshDisplay();
  ASSERT_TRUE(gEngine->CanCommitLive());
  // The OK answer starts the progress dialog inside the trigger, so the step that closes it has to
  // be waiting already.
  OkWhenProgressDone();
  boxes.answers = {IDOK};
  form->mnuLettrune->trigger();
  ASSERT_GE(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Tool Information"));
  EXPECT_TRUE(boxes.shown[0].text.startsWith(QStringLiteral("Changes must be applied or discarded before running this tool. Would")));
  bool hidden = false;
  // The table is read from the image, so the change is proven to be on the disk and not just in
  // the engine.
  for (const auto& s : vt::test::SfdiskJson(Img1()))
    if (s.start == 63) hidden = s.type == 0x16;
  EXPECT_TRUE(hidden);
  // The launcher got exactly the tool's path and the program's path.
  for (int i = 0; i < 500 && !std::filesystem::exists(launched); ++i) QTest::qWait(10);
  // The file exists before it is complete. First and last line break are the same while there is
  // none or one, so this waits for the second line, for about a second at most.
  for (int i = 0; i < 100 && vt::test::ReadFile(launched).find('\n') == vt::test::ReadFile(launched).rfind('\n'); ++i)
    QTest::qWait(10);
  // The tool's path goes out with its ".." unresolved, exactly as it is joined to the program's
  // folder.
  EXPECT_EQ(vt::test::ReadFile(launched), "C:\\Program Files\\Kestrelond\\Vantorel\\..\\utility\\nt\\lettrnnt.exe\n"
                                          "C:\\Program Files\\Kestrelond\\Vantorel\\VT40NT.EXE\n");
  for (int i = 0; i < 100 && form->isVisible(); ++i) QTest::qWait(10);
  EXPECT_FALSE(form->isVisible()) << "the main window closes once the tool started";
  CloseForm();
}

TEST_F(ToolsTest, PendingRestartOrWarningStartsNothing) {
  Ready(true);
  // The FAT volume is busy: its change needs the restart.
  std::string ini = vt::test::ReadFile(M().Path("machine.ini"));
  const size_t at = ini.find("BusyDrives=C");
  ASSERT_NE(at, std::string::npos);
  // 12 is the length of the text found, BusyDrives=C, so the rest of the line stays.
  ini.replace(at, 12, "BusyDrives=C,D");
  vt::test::WriteFile(M().Path("machine.ini"), ini);
  Open();
  ASSERT_TRUE(form->mnuLettrune->isEnabled());
  form->SelectDrive(1, false);
  VPartition* p = gEngine->GetDrive(1)->GetPartition(static_cast<uint16_t>(IndexAt(1, 63)));
  // The busy entry names D, so it matters only if this partition really has that letter.
  ASSERT_EQ(p->fs->GetDriveLetter(), 'D');
  ASSERT_EQ(p->Hide(1), 0);
  form->RefreshDisplay();
  // Makes sure the tool meets a change that cannot be applied at once, unlike in
  // LettruneFollowsItsFileAndStartsAfterApply.
  ASSERT_FALSE(gEngine->CanCommitLive());
  form->mnuLettrune->trigger();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Tool Information"));
  EXPECT_TRUE(boxes.shown[0].text.contains(QStringLiteral("After the changes are applied or discarded")));
  // The refusal must not touch the change: it still waits to be applied or discarded.
  EXPECT_TRUE(gEngine->HasPendingChanges());
  // A restart already due: 899.
  gEngine->DiscardChanges();
  // Set by hand after the change is gone, so the restart is the only reason left to refuse.
  gEngine->ulRestartWarningShown = 1;
  boxes.shown.clear();
  form->mnuLettrune->trigger();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_TRUE(boxes.shown[0].text.startsWith(QStringLiteral("A reboot is necessary before running the selected tool.")));
  gEngine->ulRestartWarningShown = 0;
  // Gives a launcher started by mistake time to write its file before the next line looks for it.
  QTest::qWait(50);
  EXPECT_FALSE(std::filesystem::exists(launched));
  EXPECT_TRUE(form->isVisible());
  CloseForm();
}

TEST_F(ToolsTest, FailedStartSaysSoAndKeepsTheWindow) {
  Ready(true);
  Open();
  // Replaces the recorder that Ready mapped with a program that does not exist.
  w32MapProgramForTesting("kslaunch.exe", {M().Path("no-such-launcher")});
  form->mnuLettrune->trigger();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, QStringLiteral("Error #2 launching program"));
  // A window that closed here would leave the user with neither program; it closes only after a
  // start that worked.
  EXPECT_TRUE(form->isVisible());
  CloseForm();
}

TEST_F(ToolsTest, ConfigExeNamingAMissingFileLeavesItsItemOff) {
  Ready(false);
  // The value, written into the SOFTWARE hive with hivexsh.
  const std::string hive = M().Path("SOFTWARE.hive");
  // The hive is copied out of C:, changed as a file of the host and copied back, since hivexsh
  // works on plain files.
  Mk(Mtool("mcopy", {"-n", "::/WINNT/system32/config/SOFTWARE", hive}));
  auto setConfigExe = [&](const std::string& path) {
    // add makes a key and cd enters it, level by level down to UserInfo. setval 1 announces one
    // value, whose name and typed content follow, and nothing is stored before commit.
    const RunResult r = vt::test::Run({"hivexsh", "-w", hive},
                                      "add Kestrelond\ncd Kestrelond\nadd Orvinta\ncd Orvinta\nadd 1.0\ncd 1.0\n"
                                      "add UserInfo\ncd UserInfo\nsetval 1\nConfigExe\nstring:" + path + "\ncommit\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Mk(Mtool("mcopy", {"-o", hive, "::/WINNT/system32/config/SOFTWARE"}));
  };
  // The value names a file that is not there yet, so having the value alone must not turn the item
  // on.
  setConfigExe("C:\\ORVINTA\\ORVCFG.EXE");
  Open();
  ASSERT_FALSE(form->StartupFailed());
  EXPECT_FALSE(form->mnuORVNConf->isEnabled());
  CloseForm();
  // Now the file exists and the value is unchanged; after the next opening the item is on.
  PutFile("::/ORVINTA/ORVCFG.EXE", "MZ");
  Open();
  EXPECT_TRUE(form->mnuORVNConf->isEnabled());
  form->mnuORVNConf->trigger();
  for (int i = 0; i < 500 && !std::filesystem::exists(launched); ++i) QTest::qWait(10);
  for (int i = 0; i < 100 && vt::test::ReadFile(launched).find('\n') == vt::test::ReadFile(launched).rfind('\n'); ++i)
    QTest::qWait(10);
  // The launcher gets the same two arguments as for the other tool, here with the path taken from
  // the stored value.
  EXPECT_EQ(vt::test::ReadFile(launched), "C:\\ORVINTA\\ORVCFG.EXE\nC:\\Program Files\\Kestrelond\\Vantorel\\VT40NT.EXE\n");
  CloseForm();
}

}  // namespace
