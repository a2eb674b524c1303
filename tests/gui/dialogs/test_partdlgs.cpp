// The Resize / Move, Create, Delete, Format and Copy dialogs and their items
// over machines made by ntmachine, sfdisk, mkfs.fat and mtools, driven
// in-process with scripted message boxes; after Apply the disks are judged
// by sfdisk, fsck.fat, fatlabel, blkid and mtools.
#include <QAbstractScrollArea>
#include <QApplication>
#include <QRadioButton>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QPointer>
#include <QTimer>

#include <cmath>
#include <set>
#include <regex>

#include "engine/core/kernel/kspref.h"
#include "engine/core/kernel/uibridge.h"
#include "gui/dialogs/ci_copy.h"
#include "gui/dialogs/ci_create.h"
#include "gui/dialogs/ci_format.h"
#include "gui/dialogs/ci_label.h"
#include "gui/dialogs/ci_resize.h"
#include "gui/dialogs/dlgcopy.h"
#include "gui/dialogs/dlgcreatepart.h"
#include "gui/dialogs/dlgdelete.h"
#include "gui/dialogs/dlgformat.h"
#include "gui/dialogs/dlgmoveresize.h"
#include "gui/dialogs/vmodelqt.h"
#include "gui/shell/dlgprogress.h"
#include "gui/shell/guinum.h"
#include "gui/shell/mainform.h"
#include "gui/shell/vtbridge.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "tests/gui/guitest.h"
#include "tests/support/mbr_entry.h"
#include "tests/support/sfdisk_json.h"
#include "tests/winlayer/w32_machine.h"

namespace {

using vt::test::RunResult;
// Drives the partition dialogs in-process over disk images and judges the result with outside
// tools. A test builds a machine, opens the main form on disk 1, selects a slot, edits through a
// dialog or its item and presses OK, which only queues the work. Apply then commits the queue
// under the progress dialog, and the image is read back. Two orders matter: checksums for
// comparison are taken before Open, and the selection is made before a dialog or item is built,
// since their constructors are given no partition. Message boxes are answered and recorded by
// `boxes`.
constexpr uint32_t C = 16065;  // sectors a cylinder (255 heads, 63 sectors)
// One track. The first partition of a disk starts at this sector, and a logical partition starts
// this far behind its own table sector.
constexpr uint32_t T = 63;
// Serves as the application's executable name and as argv[0] of the main form. Its directory is
// the one MakeMachine creates on disk 0.
const char* kProgram = "C:\\VANTOREL\\VT40NT.EXE";

std::string S(uint64_t v) { return std::to_string(v); }

// The modal form on top, while a modal loop runs.
QWidget* TopModal() {
  // Qt's own answer comes first; otherwise the last visible modal window found is taken. The
  // result is null when no modal form is up, so callers test it or pass it through qobject_cast,
  // which accepts null.
  if (QWidget* w = QApplication::activeModalWidget()) return w;
  QWidget* found = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->isModal()) found = w;
  return found;
}

// Disk 1 (1 GB, 130 cylinders):
//   P1   FAT16 "SYSTEM1"  63 .. 5C
//   free                  5C .. 8C
//   P2   FAT16 "DATA16"   8C .. 14C   three files
//   free                  14C .. 20C
//   ext                   20C .. 40C: a FAT16 logical "LOGFAT" 20C+63 .. 26C, free after it
//   free                  40C .. the end
constexpr uint32_t kP2 = 8 * C;
// 6 * 16065 = 96390 sectors, about 47 MB. The free slot at 14C has exactly this size and the one
// at 5C only half of it, which the copy tests rely on.
constexpr uint32_t kP2Size = 6 * C;
// The extended partition's first sector, 20C = 321300, holds the table, so the logical's data
// begins at 321363.
constexpr uint32_t kLog = 20 * C + T;

// Holds the machine, the main form and the scripted message boxes of one test. GoogleTest builds a
// new fixture for each test, but Application() and gPrefs are reached from outside it, so what a
// test changes there has to be put back in TearDown.
class PartDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs. It then finds
    // `form` and `m_` null, which is why it checks both.
    for (const char* t : {"sfdisk", "mkfs.fat", "fsck.fat", "fatlabel", "mcopy", "mdir", "blkid"})
      if (!vt::test::HaveTool(t)) GTEST_SKIP() << t << " missing (scripts/setup installs it)";
    Application()->SetMessageBoxService(&boxes);
    Application()->SetExeName(QString::fromLatin1(kProgram));
  }
  void TearDown() override {
    // ResizeFat64KAsked turns this preference on. Resetting it here covers a test that leaves at a
    // failed ASSERT before its own reset.
    if (gPrefs) gPrefs->SetAllow64KClusters(0);
    if (form) {
      form->hide();
      form->Free();
      form = nullptr;
    }
    if (m_) m_->Close();
    // The application holds a pointer to `boxes`, which dies with the fixture, so the pointer has
    // to be cleared here.
    Application()->SetMessageBoxService(nullptr);
    m_.reset();
  }

  vt::test::W32Machine& M() { return *m_; }
  std::string Img1() { return M().Img(1); }
  // Runs one set-up command and records a fatal failure on a nonzero exit status. ASSERT returns
  // only from this helper, so the caller still goes on to its next line.
  void Mk(const std::vector<std::string>& argv) {
    const RunResult r = vt::test::Run(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // mtools reads "image@@bytes" as a file system inside a larger file: sector 128520 becomes
  // @@65802240. The product is taken in 64 bits because sectors from 8388608 on lie past 4 GB, and
  // one test uses a 9 GB disk.
  std::string Offset(uint32_t start) { return Img1() + "@@" + S(uint64_t{start} * 512); }
  // Formats a separate sparse file of exactly the partition's size and then copies it into the
  // image, so that mkfs.fat cannot write beyond the partition. `argv` comes without its target,
  // which is appended last.
  void MkVolume(uint32_t start, uint32_t size, std::vector<std::string> argv) {
    const std::string vol = M().Path("vol.tmp");
    std::filesystem::remove(vol);
    vt::test::MakeSparseImage(vol, uint64_t{size} * 512);
    argv.push_back(vol);
    Mk(argv);
    // notrunc keeps the part of the image that lies behind the partition. sparse seeks over blocks
    // of zeros instead of writing them, which relies on the target area holding zeros already.
    Mk({"dd", "if=" + vol, "of=" + Img1(), "bs=512", "seek=" + S(start), "conv=notrunc,sparse", "status=none"});
    std::filesystem::remove(vol);
  }
  static void Chs(uint32_t lba, uint8_t* out) { vt::test::PutChs(lba, out); }
  static void Entry(uint8_t* e, uint8_t type, uint32_t start, uint32_t size, uint32_t rel) {
    vt::test::PutTableEntry(e, type, start, size, rel);
  }
  // Files of pseudo-random bytes (fixed seed) on a FAT volume of disk 1.
  void PutFiles(uint32_t start, int count, size_t bytes, const std::string& prefix = "F") {
    // The seed includes the start sector, so volumes get different contents and a file taken from
    // the wrong volume fails its checksum. The unsigned arithmetic below simply wraps at 32 bits.
    uint32_t x = 12345 + start;
    for (int i = 0; i < count; ++i) {
      // Each file is 1000 bytes longer than the one before: the three on P2 have 700000, 701000
      // and 702000 bytes, so two swapped files differ in length too.
      std::string data(bytes + static_cast<size_t>(i) * 1000, '\0');
      for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
      }
      const std::string name = prefix + S(static_cast<uint64_t>(i)) + ".BIN";
      const std::string f = M().Path(name);
      vt::test::WriteFile(f, data);
      // MTOOLS_SKIP_CHECK=1 makes mtools pass over its plausibility checks of the volume's
      // geometry.
      Mk({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", Offset(start), f, "::/" + name});
      std::filesystem::remove(f);
    }
  }
  // The files of a FAT volume at `start`: name -> sha256.
  std::map<std::string, std::string> Sums(uint32_t start, int count, const std::string& prefix = "F") {
    // The keys are file names without the start sector, so the map of a moved or copied volume can
    // be compared directly with that of its source. A file that cannot be read is entered as
    // "missing", and the comparison then shows which one was lost.
    std::map<std::string, std::string> sums;
    for (int i = 0; i < count; ++i) {
      const std::string name = prefix + S(static_cast<uint64_t>(i)) + ".BIN";
      const std::string out = M().Path("out.tmp");
      std::filesystem::remove(out);
      const RunResult r =
          vt::test::Run({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-n", "-i", Offset(start), "::/" + name, out});
      sums[name] = r.status == 0 ? vt::test::Sha256(out) : "missing";
      std::filesystem::remove(out);
    }
    return sums;
  }
  // A partition's bytes as a file of its own.
  std::string Extract(uint32_t start, uint32_t size, const std::string& name) {
    // The file stays in the machine's directory under `name` for the caller to use; a later call
    // with the same name replaces it. Two extracts to be compared therefore need different names.
    const std::string vol = M().Path(name);
    std::filesystem::remove(vol);
    const RunResult r = vt::test::Run(
        {"dd", "if=" + Img1(), "of=" + vol, "bs=512", "skip=" + S(start), "count=" + S(size), "status=none"});
    // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that returns
    // void.
    EXPECT_EQ(r.status, 0);
    return vol;
  }
  // Checks a copy, and with -n, so nothing gets repaired: a nonzero status speaks of the partition
  // as the program left it. The verbose form adds the details some tests search for, such as the
  // cluster size.
  RunResult Fsck(uint32_t start, uint32_t size, bool verbose = false) {
    const std::string vol = Extract(start, size, "fsck.vol");
    RunResult r = vt::test::Run({"fsck.fat", verbose ? "-nv" : "-n", vol});
    std::filesystem::remove(vol);
    return r;
  }

  // The layout above; `big` adds a 313 MB FAT16 "BIG16" at 40C; `full`
  // instead fills disk 1 with one 1 GB FAT16.
  enum class Layout { Standard, Big, Full };
  // The order is table, volumes, files, boot. PutFiles needs a formatted volume, and MkVolume
  // would overwrite files put there earlier. The program itself is not started here, so a test can
  // still add files or take checksums before it calls Open.
  void MakeMachine(Layout layout = Layout::Standard) {
    m_ = std::make_unique<vt::test::W32Machine>();
    M().MakeWithNtmachine({"--disk", "64M", "--disk", "1G"});
    // 32256 is 63 * 512, the byte offset of a partition starting at sector 63.
    Mk({"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-i", M().Img(0) + "@@32256", "::/VANTOREL"});
    if (layout == Layout::Full) {
      const uint32_t size = 130 * C - 63;
      // From sector 63 to the end of cylinder 130, 2088387 sectors. With 64 sectors a cluster that
      // makes about 32,600 clusters, within FAT16's limit; small clusters would give too many.
      vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(size) + ", type=6\n");
      MkVolume(63, size, {"mkfs.fat", "-F", "16", "-s", "64", "-n", "FULL", "-h", "63", "-g", "255/63"});
      Mk({vt::test::BinDir() + "/ntmachine", "boot", M().Root()});
      return;
    }
    // Standard uses three of the four table entries, so exactly one more primary can be created or
    // copied. Big takes the fourth entry as well.
    vt::test::Sfdisk(Img1(), "label: dos\n"
                     "start=63, size=" + S(5 * C - 63) + ", type=6, bootable\n"
                     "start=" + S(kP2) + ", size=" + S(kP2Size) + ", type=6\n"
                     "start=" + S(20 * C) + ", size=" + S(20 * C) + ", type=5\n" +
                     (layout == Layout::Big ? "start=" + S(40 * C) + ", size=" + S(40 * C) + ", type=6\n" : ""));
    // The extended partition needs a table sector of its own, with entries from byte 446 and 55 AA
    // at the end. The logical starts 63 sectors behind it and ends at a cylinder: 20C + 63 + 6C -
    // 63 = 26C.
    std::vector<uint8_t> ebr(512, 0);
    Entry(ebr.data() + 446, 0x06, kLog, 6 * C - T, T);
    ebr[510] = 0x55;
    ebr[511] = 0xAA;
    vt::test::WriteSectors(Img1(), 20 * C, ebr);
    // -h stores the number of sectors before the volume in its boot sector, so in each of these
    // calls it has to equal the partition's start.
    MkVolume(63, 5 * C - 63, {"mkfs.fat", "-F", "16", "-n", "SYSTEM1", "-h", "63", "-g", "255/63"});
    MkVolume(kP2, kP2Size, {"mkfs.fat", "-F", "16", "-n", "DATA16", "-h", S(kP2), "-g", "255/63"});
    MkVolume(kLog, 6 * C - T, {"mkfs.fat", "-F", "16", "-n", "LOGFAT", "-h", S(kLog), "-g", "255/63"});
    // 642600 sectors at 16 a cluster (8 KB) make about 40,000 clusters, which still fits FAT16.
    if (layout == Layout::Big)
      MkVolume(40 * C, 40 * C, {"mkfs.fat", "-F", "16", "-s", "16", "-n", "BIG16", "-h", S(40 * C), "-g", "255/63"});
    PutFiles(kP2, 3, 700000);
    PutFiles(63, 1, 50000);
    Mk({vt::test::BinDir() + "/ntmachine", "boot", M().Root()});
  }
  // Leaves the new form in `form`, where TearDown frees it. A test may open a second session, but
  // has to free the first form and set `form` to null before that, or the old one is lost.
  TdlgMain* Open() {
    M().Ready({}, false);
    char* argv[] = {const_cast<char*>(kProgram), nullptr};
    form = new TdlgMain(1, argv);
    form->Show();
    QApplication::processEvents();
    form->SelectDrive(1, false);
    return form;
  }
  VDrive* D() { return gEngine->GetDrive(1); }
  // Used and free slots share one numbering, so an index can shift when a partition appears or
  // goes. Tests therefore look slots up by start sector. For no match the result is -1, which
  // Select turns into a failure.
  int IndexAt(uint32_t start) {
    for (int i = 0; i < D()->GetPartitionCount(); ++i)
      if (D()->GetPartition(static_cast<uint16_t>(i))->Start() == start) return i;
    return -1;
  }
  // The free slot that holds `sector`.
  int FreeAt(uint32_t sector) {
    for (int i = 0; i < D()->GetPartitionCount(); ++i) {
      VPartition* p = D()->GetPartition(static_cast<uint16_t>(i));
      // End() is the first sector after the slot, hence the strict comparison: 14C belongs to the
      // free slot 14C .. 20C, while 20C belongs to the extended partition.
      if (p->IsFree() && p->Start() <= sector && sector < p->End()) return i;
    }
    return -1;
  }
  // Goes through the main form's menu handler and then checks gSelectedPartition, the selection
  // that the dialogs and items built next work on. An index of -1 stops it before the click.
  void Select(int index) {
    ASSERT_GE(index, 0);
    form->MenuPartitionClick(index);
    ASSERT_EQ(gSelectedPartition, index);
  }
  // Gives an empty string when fewer boxes were shown, so that a startsWith check fails instead of
  // reading past the end.
  QString Box(size_t i) { return i < boxes.shown.size() ? boxes.shown[i].text : QString(); }
  // Commits the queue under the progress dialog, pressing its OK at the end.
  void Apply() { ASSERT_TRUE(ApplyAnswer()); }
  // Returns what ApplyRoad says, for tests that expect a commit to be cancelled; Apply wraps it
  // for those that need it to succeed.
  bool ApplyAnswer() {
    // ApplyRoad does not return before the progress dialog is closed, so the closing click has to
    // come from a timer that fires while the dialog is up.
    auto* poll = new QTimer(form);
    poll->setInterval(20);
    // The lambda copies what it captures, so the counter sits behind a shared pointer to keep its
    // value from one timeout to the next.
    auto ticks = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, [=] {
      TdlgProgress* d = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<TdlgProgress*>(w); p && p->isVisible()) d = p;
      // Waits until a visible progress dialog has stopped running and has a result; a negative
      // result means that there is none yet.
      if (!d || d->Running() || d->ItemResult() < 0) return;
      // The click comes at the second tick that finds the commit finished, so the dialog gets
      // another 20 ms of event handling first.
      if (++*ticks == 2) {
        // A failed or cancelled commit closes with Cancel.
        (d->ItemResult() == 0 ? d->btnOK : d->btnCancel)->click();
        poll->stop();
        poll->deleteLater();
      }
    });
    poll->start();
    // After a click the timer has asked for its own deletion and may be gone when ApplyRoad
    // returns. The guarded pointer is then null; otherwise the timer is still there and is stopped
    // here, for instance when no progress dialog came up.
    QPointer<QTimer> guard(poll);
    const bool ok = form->ApplyRoad();
    if (guard) {
      guard->stop();
      guard->deleteLater();
    }
    return ok;
  }
  // A mouse event in screen coordinates to a widget.
  static void Mouse(QWidget* w, QEvent::Type type, const QPoint& local) {
    const QPoint global = w->mapToGlobal(local);
    // The argument before the modifiers tells which buttons are held once the event has happened,
    // so a release reports none.
    QMouseEvent e(type, QPointF(local), QPointF(global), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
  }
  // Presses at the widget's centre, moves in four steps and releases dx pixels to the side. The
  // product is divided last, so the fourth step lands exactly on dx: 30 gives 7, 15, 22, 30.
  static void Drag(QWidget* w, int dx) {
    const QPoint at(w->width() / 2, w->height() / 2);
    Mouse(w, QEvent::MouseButtonPress, at);
    for (int k = 1; k <= 4; ++k) Mouse(w, QEvent::MouseMove, at + QPoint(dx * k / 4, 0));
    Mouse(w, QEvent::MouseButtonRelease, at + QPoint(dx, 0));
  }

  // `shown` records the boxes in order and `answers` holds the scripted replies. Tests that count
  // boxes after an earlier part clear `shown` first.
  ScriptedMessageBoxes boxes;
  TdlgMain* form = nullptr;
  std::unique_ptr<vt::test::W32Machine> m_;
};

// --- the items' tables --------------------------------------------------------

TEST_F(PartDlgTest, LabelChecksAndCopyTargets) {
  MakeMachine();
  Open();
  Select(IndexAt(kP2));
  CI_LABEL item;
  ASSERT_EQ(item.lError, 0);
  EXPECT_EQ(item.currentLabel, "DATA16");
  // Code 0 accepts the text and `stored` is then the label kept; 971 is too long, 972 a character
  // the type does not allow, 973 a leading space. " LEAD TOO LONG" gives 973, so the leading space
  // is judged before the length. Trailing spaces are cut. The accepted lengths shown are 11 for
  // FAT, 16 for ext2 and 31 for NTFS.
  const struct {
    const char* text;
    uint8_t type;
    int code;
    const char* stored;
  } cases[] = {
      {"ELEVEN CHAR", FS_FAT, 0, "ELEVEN CHAR"},
      {"TWELVE CHARS", FS_FAT, 971, nullptr},
      {"TWELVE CHARS", FS_FAT32, 971, nullptr},
      {"TWELVE CHARS", FS_HPFS, 971, nullptr},
      {"A.B", FS_FAT, 972, nullptr},
      {"A.B", FS_NTFS, 0, "A.B"},
      {"A*B", FS_FAT, 972, nullptr},
      {"A|B", FS_FAT32, 972, nullptr},
      {" LEAD", FS_FAT, 973, nullptr},
      {" LEAD TOO LONG", FS_FAT, 973, nullptr},
      {" LEAD", FS_EXT2, 0, " LEAD"},
      {"TRAIL   ", FS_FAT, 0, "TRAIL"},
      {"    ", FS_NTFS, 0, ""},
      {"0123456789012345678901234567890", FS_NTFS, 0, "0123456789012345678901234567890"},
      {"012345678901234567890123456789012", FS_NTFS, 971, nullptr},
      {"0123456789abcdef", FS_EXT2, 0, "0123456789abcdef"},
      {"0123456789abcdefg", FS_EXT2, 971, nullptr},
      {"DATA.", 0, 972, nullptr},  // the bound FAT volume's own type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "' type " + S(c.type));
    EXPECT_EQ(item.SetLabel(c.text, c.type), c.code);
    if (c.stored) { EXPECT_EQ(item.newLabel, c.stored); }
  }

  // Display labels: what stands for a missing label, typed in lower case.
  ASSERT_EQ(D()->GetPartition(static_cast<uint16_t>(IndexAt(kP2)))->fs->SetVolLabel("", 0, 0), 0);
  const std::pair<uint8_t, const char*> kinds[] = {{FS_FAT, "NO NAME"},  {FS_FAT32, "NO NAME"},
                                                   {FS_NTFS, "NO NAME"}, {FS_EXT2, "NO NAME"},
                                                   {FS_HPFS, "NO NAME"}, {FS_LINUX_SWAP, "LINUX SWAP"},
                                                   {FS_UNFORMATTED, "UNKNOWN"}, {FS_LINUX, "UNKNOWN"}};
  VFileSystem* fs = D()->GetPartition(static_cast<uint16_t>(IndexAt(kP2)))->fs;
  // The loop writes each type straight into the live file system object and builds both items
  // afterwards, so that they see it. The real type has to return before the copy checks, which
  // work on the same partition.
  const uint8_t kept = fs->ucFsType;
  for (const auto& [type, text] : kinds) {
    fs->ucFsType = type;
    CI_DELETE del;
    CI_FORMAT fmt;
    EXPECT_EQ(del.GetDisplayLabel(), text);
    EXPECT_EQ(fmt.GetDisplayLabel(), text);
    // The confirmation ignores case: "no name" passes for "NO NAME", while the extra letter in "no
    // namex" gives 968.
    std::string lower = text;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(del.CheckConfirmText(lower), 0) << lower;
    fmt.SetConfirmText(lower);
    EXPECT_EQ(fmt.CheckConfirmText(), 0) << lower;
    fmt.SetConfirmText(lower + "x");
    EXPECT_EQ(fmt.CheckConfirmText(), 968);
  }
  fs->ucFsType = kept;

  // Copy targets of P2 over disk 1's slots: forward and backward searches
  // against the slots' own answers, wrapping at either end.
  CI_COPY copy;
  ASSERT_EQ(copy.lError, 0);
  const int n = D()->GetPartitionCount();
  // Each slot's own answer is the reference. The searches of CI_COPY are then compared with a
  // plain walk over this table, from every starting slot.
  std::vector<bool> can(static_cast<size_t>(n));
  int first = -1;
  for (int i = 0; i < n; ++i) {
    can[static_cast<size_t>(i)] = D()->GetPartition(static_cast<uint16_t>(i))->CanReceiveCopy(copy.partition) != 0;
    if (can[static_cast<size_t>(i)] && first < 0) first = i;
  }
  ASSERT_GE(first, 0);
  EXPECT_FALSE(can[static_cast<size_t>(FreeAt(5 * C))]) << "23 MB cannot hold 47 MB";
  EXPECT_TRUE(can[static_cast<size_t>(FreeAt(14 * C))]);
  EXPECT_TRUE(can[static_cast<size_t>(FreeAt(50 * C))]);
  // Disk 0 has no room: the first disk with a receiving slot is disk 1.
  EXPECT_EQ(copy.GetTargetDisk(), 1);
  EXPECT_EQ(copy.GetTargetSlot(), first);
  // A search looks at `from` itself before it moves on. The backward walk adds n before taking the
  // remainder, because % keeps a negative sign in C++: with 8 slots, one step back from 0 is (0 -
  // 1 + 8) % 8 = 7.
  for (int from = 0; from < n; ++from) {
    int fwd = CI_NO_SLOT, back = CI_NO_SLOT;
    for (int k = 0; k < n && fwd == CI_NO_SLOT; ++k)
      if (can[static_cast<size_t>((from + k) % n)]) fwd = (from + k) % n;
    for (int k = 0; k < n && back == CI_NO_SLOT; ++k)
      if (can[static_cast<size_t>((from - k + n) % n)]) back = (from - k + n) % n;
    EXPECT_EQ(copy.FindTargetForward(1, from), fwd) << from;
    EXPECT_EQ(copy.FindTargetBackward(1, from), back) << from;
  }
  // Disk 0 has slots but none that can receive, and disk 7 does not exist in this machine; both
  // must answer CI_NO_SLOT.
  EXPECT_EQ(copy.FindTargetForward(0, 0), CI_NO_SLOT);
  EXPECT_EQ(copy.FindTargetForward(7, 0), CI_NO_SLOT);
  copy.SelectDrive(0);
  EXPECT_EQ(copy.GetTargetSlot(), CI_NO_SLOT);
  // Nowhere to copy to is an error of its own, and nothing is queued.
  EXPECT_EQ(copy.Run(), 123);
  copy.SelectDrive(1);
  // The 23 MB gap cannot hold P2. The setter is handed it all the same, so Run has to notice by
  // itself and answer as it does without a target.
  copy.SetTargetSlot(FreeAt(5 * C));
  EXPECT_EQ(copy.Run(), 123);
  EXPECT_FALSE(gEngine->HasPendingChanges());
}

// --- resize and move --------------------------------------------------------

TEST_F(PartDlgTest, ResizeFatDragsKeysAndColours) {
  MakeMachine();
  Open();
  Select(IndexAt(kP2));
  auto* dlg = new TdlgMoveResizeFAT(form);
  ASSERT_EQ(dlg->ItemError(), 0);
  dlg->show();
  QApplication::processEvents();
  CI_RESIZE& c = *dlg->Item();
  guitest::Shot(*dlg, QStringLiteral("resize-fat-start"));
  EXPECT_EQ(dlg->Caption().left(26), QStringLiteral("Resize / Move Partition - "));
  EXPECT_EQ(c.size, kP2Size);
  EXPECT_GT(c.freeBefore, 0u);
  EXPECT_GT(c.freeAfter, 0u);
  // `c` and `l` refer to objects reached through the dialog, so neither may be used after
  // dlg->Free() at the end. Both show the current plan after each edit without being fetched
  // again.
  const VLimits& l = *c.limits;
  const uint32_t range = l.ulRangeEnd - l.ulRangeStart;
  // What the edits show is what the plan holds, and the three add up.
  auto shownAsPlanned = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(c.size, l.ulSize);
    EXPECT_EQ(c.freeBefore + c.size + c.freeAfter, range);
    EXPECT_EQ(dlg->edtNewSize->text(), QString::fromUtf8(VT_GUI().FormatMB(SectorsToMB(l.ulSize), true)));
    EXPECT_EQ(dlg->edtFreeSpaceBef->text(), QString::fromUtf8(VT_GUI().FormatMB(SectorsToMB(l.GetFreeBefore()), true)));
    EXPECT_EQ(dlg->edtFreeSpaceAf->text(), QString::fromUtf8(VT_GUI().FormatMB(SectorsToMB(l.GetFreeAfter()), true)));
    EXPECT_EQ(l.End() % C, 0u) << "cylinder end";
    // The bar where the plan is, to a pixel or two.
    EXPECT_NEAR(dlg->pnlResizeBar->width(), dlg->SectorsToPixels(c.size), 2);
  };
  shownAsPlanned("start");

  // Colours: the bar in FAT's green, the minimum part darker.
  const QImage bar = guitest::Shot(*dlg->pnlResizeBarDkBkgnd, QStringLiteral("resize-fat-bar"));
  // mapTo turns a point inside the inner panel into the coordinates of the background panel, which
  // is the one that was photographed.
  const QPoint minAt = dlg->pnlMinSize->mapTo(dlg->pnlResizeBarDkBkgnd, QPoint(1, dlg->pnlMinSize->height() / 2));
  EXPECT_EQ(guitest::At(bar, minAt.x(), minAt.y()), QColor(0, 192, 0));
  const QPoint barAt = dlg->pnlResizeBar->mapTo(dlg->pnlResizeBarDkBkgnd,
                                                QPoint(dlg->pnlResizeBar->width() - 10, 3));
  EXPECT_EQ(guitest::At(bar, barAt.x(), barAt.y()), QColor(0, 255, 0));
  // Full green goes to 192 and teal's 128s go to 64, but red comes back unchanged, so the minimum
  // part is not darker than the bar for every colour.
  EXPECT_EQ(MinPartColor(QColor(0, 128, 128)), QColor(0, 64, 64));
  EXPECT_EQ(MinPartColor(QColor(0, 255, 0)), QColor(0, 192, 0));
  EXPECT_EQ(MinPartColor(QColor(255, 0, 0)), QColor(255, 0, 0));

  // The right handle: the end follows, the start stays.
  const uint32_t start0 = l.ulStart;
  Drag(dlg->pnlDragHandleR, 30);
  EXPECT_GT(c.size, kP2Size);
  EXPECT_EQ(l.ulStart, start0);
  shownAsPlanned("right handle");
  guitest::Shot(*dlg, QStringLiteral("resize-fat-right-handle"));
  // The left handle: the start follows, the end stays.
  const uint32_t end1 = l.End();
  Drag(dlg->pnlDragHandleL, -25);
  EXPECT_LT(l.ulStart, start0);
  EXPECT_EQ(l.End(), end1);
  shownAsPlanned("left handle");
  // The body: the place changes, the size stays.
  const uint32_t size2 = c.size, start2 = l.ulStart;
  Drag(dlg->pnlResizeBar, 20);
  EXPECT_EQ(c.size, size2);
  EXPECT_GT(l.ulStart, start2);
  shownAsPlanned("body");
  guitest::Shot(*dlg, QStringLiteral("resize-fat-moved"));
  // The move cursor outlasts the release of the button; the next mouse move over the free space is
  // what brings the arrow back.
  EXPECT_EQ(Application()->ScreenCursor(), crMove);
  Mouse(dlg->pnlSpaceAfter, QEvent::MouseMove, QPoint(1, 1));
  EXPECT_EQ(Application()->ScreenCursor(), crArrow);

  // The right handle pulled past the minimum: the plan takes the minimum
  // itself (it used to keep the size before while the bar showed the minimum).
  Drag(dlg->pnlDragHandleR, -400);
  EXPECT_EQ(l.ulSize, c.minSize);
  EXPECT_EQ(c.size, c.minSize);
  shownAsPlanned("minimum");
  // Going to the maximum first makes the return to the minimum a real change, which has to arrive
  // in the limits.
  c.SetSizeMB(c.maxMB);
  c.SetSizeSectors(c.minSize);
  EXPECT_EQ(l.ulSize, c.minSize) << "every size reaches the limits, the minimum too";

  // Up in "New Size:" grows by whole cylinders until the text changes,
  // never past the maximum.
  dlg->edtNewSize->setFocus();
  QString before = dlg->edtNewSize->text();
  uint32_t sizeBefore = c.size;
  // The slots around P2 span 15 cylinders, 5C to 20C, and each accepted press adds at least one.
  // The bound of 400 is therefore far above what is needed and only ends a loop that never gets to
  // the maximum.
  for (int k = 0; k < 400 && c.size < c.maxSize; ++k) {
    QTest::keyClick(dlg->edtNewSize, Qt::Key_Up);
    ASSERT_NE(dlg->edtNewSize->text(), before);
    ASSERT_EQ((c.size - sizeBefore) % C, 0u);
    ASSERT_LE(c.size, c.maxSize);
    before = dlg->edtNewSize->text();
    sizeBefore = c.size;
  }
  EXPECT_EQ(c.size, c.maxSize);
  QTest::keyClick(dlg->edtNewSize, Qt::Key_Up);
  EXPECT_EQ(c.size, c.maxSize);
  QTest::keyClick(dlg->edtNewSize, Qt::Key_Down);
  EXPECT_LT(c.size, c.maxSize);
  // A size typed below the minimum clamps.
  dlg->edtNewSize->setText(QStringLiteral("0.1"));
  // The exit handler is called directly, in place of moving the focus away, to have the typed text
  // taken over.
  dlg->EditExit(dlg->edtNewSize);
  EXPECT_EQ(c.size, c.minSize);
  EXPECT_EQ(dlg->edtNewSize->text(), QString::fromUtf8(VT_GUI().FormatMB(c.minMB, true)));
  // No number: the value shown before comes back.
  dlg->edtNewSize->setText(QStringLiteral("abc"));
  dlg->EditExit(dlg->edtNewSize);
  EXPECT_EQ(dlg->edtNewSize->text(), QString::fromUtf8(VT_GUI().FormatMB(c.minMB, true)));
  guitest::Shot(*dlg, QStringLiteral("resize-fat-minimum"));
  dlg->Free();
}

TEST_F(PartDlgTest, ResizeFatRefusalsAndQuestions) {
  MakeMachine();
  Open();
  Select(IndexAt(kP2));
  // 952: nothing changed; closes with Cancel.
  {
    auto* dlg = new TdlgMoveResizeFAT(form);
    dlg->btnOKClick();
    EXPECT_EQ(dlg->ModalResult(), mrCancel);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_TRUE(Box(0).startsWith(QStringLiteral("Error #952\n"))) << Box(0).toStdString();
    dlg->Free();
  }
  // 951: a planned size outside the limits.
  {
    auto* dlg = new TdlgMoveResizeFAT(form);
    // Written straight into the field, past the clamping the edits do, so that the refusal comes
    // from the range check in Run.
    dlg->Item()->sizeMB = dlg->Item()->maxMB + 1;
    EXPECT_EQ(dlg->Item()->Run(), 951);
    dlg->Free();
  }
  // Only the cluster size changed: 891/892; No closes with OK, nothing queued.
  {
    TdlgMoveResizeFAT* dlg = nullptr;
    // Which entry changes the cluster size and still leaves the size at 47 MB depends on the
    // volume, so the entries are tried one after another, each in a new dialog. The dialog that
    // fits is not freed in the loop, since the rest of the block goes on with it.
    bool found = false;
    for (int i = 0; i < 8 && !found; ++i) {
      dlg = new TdlgMoveResizeFAT(form);
      ASSERT_NE(dlg->cbxClustSize, nullptr);
      for (int k = 0; k < dlg->cbxClustSize->count(); ++k)
        EXPECT_NE(dlg->cbxClustSize->itemText(k), QStringLiteral("64 K (NT)")) << "not without the preference";
      const uint32_t now = dlg->Item()->clusterSize;
      if (i < dlg->cbxClustSize->count()) {
        dlg->cbxClustSize->setCurrentIndex(i);
        dlg->cbxClustSizeChange();
        found = dlg->Item()->clusterSize != now && dlg->Item()->size == kP2Size;
      }
      if (!found) dlg->Free();
    }
    ASSERT_TRUE(found) << "a cluster size whose range holds 47 MB";
    guitest::Shot(*dlg, QStringLiteral("resize-fat-clusters"));
    boxes.shown.clear();
    boxes.answers = {IDNO};
    dlg->btnOKClick();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("No Size Change"));
    EXPECT_TRUE(boxes.shown[0].text.contains(QStringLiteral("Only the cluster size has changed")));
    EXPECT_EQ(dlg->ModalResult(), mrOk);
    EXPECT_FALSE(gEngine->HasPendingChanges());
    dlg->Free();
  }
  // The Resize / Move command opens the FAT variant on a FAT partition; Escape
  // cancels it.
  {
    QString type;
    // RunDialogCommand blocks in the dialog's modal loop, so the checks and the key that closes it
    // are queued beforehand and run inside that loop. The later tests that open a dialog through
    // the main form work the same way.
    QTimer::singleShot(0, [&] {
      QWidget* w = TopModal();
      type = w ? QString::fromLatin1(w->metaObject()->className()) : QString();
      if (w) QTest::keyClick(w, Qt::Key_Escape);
    });
    form->RunDialogCommand("Resize / Move");
    EXPECT_EQ(type, QStringLiteral("TdlgMoveResizeFAT"));
    EXPECT_FALSE(gEngine->HasPendingChanges());
  }
}

TEST_F(PartDlgTest, ResizeFatApplied) {
  MakeMachine();
  // Has to be read before the commit, because afterwards the volume no longer starts at kP2.
  const auto sums = Sums(kP2, 3);
  Open();
  Select(IndexAt(kP2));
  auto* dlg = new TdlgMoveResizeFAT(form);
  // Grow by about 20 MB and start 1 cylinder earlier: a move and a resize.
  CI_RESIZE& c = *dlg->Item();
  // One cylinder is 16065 / 2048 = 7.84 MB, so taking 7.9 MB from the space before reaches just
  // past the next cylinder boundary.
  dlg->edtFreeSpaceBef->setText(QString::fromUtf8(VT_GUI().FormatMB(c.freeBeforeMB - 7.9, true)));
  dlg->EditExit(dlg->edtFreeSpaceBef);
  dlg->edtNewSize->setText(QString::fromUtf8(VT_GUI().FormatMB(c.sizeMB + 20, false)));
  dlg->EditExit(dlg->edtNewSize);
  // Copied out because the item goes with the dialog, while the checks after Apply still need the
  // planned values.
  const uint32_t start = c.limits->ulStart, size = c.size;
  const double shownMB = c.sizeMB;
  EXPECT_LT(start, kP2);
  EXPECT_GT(size, kP2Size);
  guitest::Shot(*dlg, QStringLiteral("resize-fat-before-apply"));
  dlg->btnOKClick();
  EXPECT_EQ(dlg->ModalResult(), mrOk);
  dlg->Free();
  EXPECT_TRUE(boxes.shown.empty()) << Box(0).toStdString();
  // The plan already counts in the engine before it is committed: the partition is found at its
  // new start, and the selection has followed it there.
  EXPECT_EQ(gSelectedPartition, IndexAt(start));
  ASSERT_TRUE(gEngine->HasPendingChanges());
  Apply();
  EXPECT_TRUE(boxes.shown.empty()) << Box(0).toStdString();
  const auto parts = vt::test::SfdiskJson(Img1());
  auto it = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.start == start; });
  ASSERT_NE(it, parts.end());
  EXPECT_EQ((it->start + it->size) % C, 0u);
  // 2048 sectors of 512 bytes make one MB, the unit the dialog shows.
  EXPECT_NEAR(static_cast<double>(it->size) / 2048.0, shownMB, 0.05);
  EXPECT_EQ(vt::test::Run({"sfdisk", "--verify", Img1()}).status, 0);
  const RunResult fsck = Fsck(it->start, static_cast<uint32_t>(it->size), true);
  EXPECT_EQ(fsck.status, 0) << fsck.out;
  EXPECT_TRUE(std::regex_search(fsck.out, std::regex("bytes per cluster"))) << fsck.out;
  // The same names with the same checksums at the new start show that the move and the resize kept
  // each file whole.
  EXPECT_EQ(Sums(it->start, 3), sums);
}

// --- create -----------------------------------------------------------------

TEST_F(PartDlgTest, CreateTableAndApply) {
  MakeMachine();
  Open();
  struct Row {
    uint32_t at;    // a sector inside the free slot
    int logical;    // 1 logical first, 0 primary first, -1 as the limits say
  };
  // 23 MB between primaries, 47 MB before the extended partition, inside it,
  // and 700 MB after it.
  const Row rows[] = {{5 * C + 1, 0}, {14 * C + 1, -1}, {30 * C, 1}, {50 * C, -1}};
  // Each dialog in this loop is freed without OK, so nothing is queued and the rows do not
  // influence each other.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.at);
    Select(FreeAt(r.at));
    auto* dlg = new TdlgCreatePart(form);
    ASSERT_EQ(dlg->ItemError(), 0);
    CI_CREATE& c = *dlg->Item();
    // Offered types follow the limits; Unformatted always, last.
    ASSERT_GE(dlg->cbxPartType->count(), 1);
    EXPECT_EQ(dlg->cbxPartType->GetVal(dlg->cbxPartType->count() - 1), FS_UNFORMATTED);
    // Stops before the last entry: Unformatted is offered in every case and is not put to
    // CanCreateType.
    for (int i = 0; i + 1 < dlg->cbxPartType->count(); ++i)
      EXPECT_TRUE(c.CanCreateType(static_cast<uint8_t>(dlg->cbxPartType->GetVal(i))));
    EXPECT_EQ(dlg->cbxPartType->GetVal(0), FS_FAT);
    const bool logicalFirst = r.logical < 0 ? c.CanBeLogical() != 0 : r.logical == 1;
    EXPECT_EQ(dlg->rdoLogical->isChecked(), logicalFirst);
    EXPECT_EQ(dlg->rdoPrimary->isChecked(), !logicalFirst);
    // A letter: one as text, several as a list, none as "None".
    int avail = 0;
    for (uint8_t a : c.available) avail += a ? 1 : 0;
    EXPECT_EQ(dlg->cbxDriveLetters->isVisibleTo(dlg), avail >= 2);
    if (avail == 0) { EXPECT_EQ(dlg->lblDriveLetterVal->text(), QStringLiteral("None")); }
    if (avail == 1) { EXPECT_TRUE(dlg->lblDriveLetterVal->text().endsWith(QLatin1Char(':'))); }
    // The status text is the limits' message.
    EXPECT_EQ(dlg->mmoMessage->toPlainText(), c.status ? TlngForm::GetString(MsgId{static_cast<int>(c.status)}) : QString());
    // "End of free space" is kept across type and class changes.
    dlg->rdoEndFS->click();
    EXPECT_EQ(c.limits->End(), c.limits->ulRangeEnd);
    // Only where both classes can be chosen does the test switch over and back. It ends on the
    // class offered first, from which the loop over the types then starts.
    if (dlg->rdoPrimary->isEnabled() && dlg->rdoLogical->isEnabled()) {
      (logicalFirst ? dlg->rdoPrimary : dlg->rdoLogical)->click();
      EXPECT_EQ(c.limits->End(), c.limits->ulRangeEnd);
      EXPECT_EQ(dlg->mmoMessage->toPlainText(),
                c.status ? TlngForm::GetString(MsgId{static_cast<int>(c.status)}) : QString());
      (logicalFirst ? dlg->rdoLogical : dlg->rdoPrimary)->click();
    }
    for (int i = 0; i < dlg->cbxPartType->count(); ++i) {
      dlg->cbxPartType->setCurrentIndex(i);
      dlg->cbxPartTypeChange();
      EXPECT_EQ(c.limits->End(), c.limits->ulRangeEnd) << dlg->cbxPartType->itemText(i).toStdString();
      const uint8_t t = c.GetFSType();
      EXPECT_EQ(dlg->edtNewLabel->isEnabled(), t != FS_LINUX_SWAP && t != FS_EXTENDED && t != FS_UNFORMATTED);
    }
    guitest::Shot(*dlg, QStringLiteral("create-") + QString::number(r.at / C));
    dlg->Free();
  }

  // A FAT primary of 20 MB at the end of the slot at 14C, labelled; '*' beeps.
  Select(FreeAt(14 * C + 1));
  auto* dlg = new TdlgCreatePart(form);
  CI_CREATE& c = *dlg->Item();
  dlg->edtNewLabel->setFocus();
  const int beeps = Application()->BeepCount();
  // The text is sent as key presses and not with setText, because refusing a character with a beep
  // is a reaction to typing.
  QTest::keyClicks(dlg->edtNewLabel, QStringLiteral("NEW*VOL"));
  EXPECT_EQ(dlg->edtNewLabel->text(), QStringLiteral("NEWVOL"));
  EXPECT_EQ(Application()->BeepCount(), beeps + 1);
  // NEWVOL and UMEXTRA would make 13 characters; the last two, R and A, have to be dropped.
  QTest::keyClicks(dlg->edtNewLabel, QStringLiteral("UMEXTRA"));
  EXPECT_EQ(dlg->edtNewLabel->text(), QStringLiteral("NEWVOLUMEXT")) << "11 characters at most";
  dlg->edtSize->setText(QStringLiteral("20"));
  dlg->edtSizeExit();
  dlg->rdoEndFS->click();
  // Taken over before the dialog is freed; the partition found on disk must match both numbers
  // exactly.
  const uint32_t start = c.limits->ulStart, size = c.limits->ulSize;
  EXPECT_EQ(c.limits->End(), 20 * C);
  // Sizes move in whole cylinders of about 7.84 MB, so 20 MB cannot be met exactly: two cylinders
  // are 15.7 MB and three are 23.5 MB. The tolerance is a little more than one cylinder.
  EXPECT_NEAR(SectorsToMB(size), 20.0, 8.0);
  guitest::Shot(*dlg, QStringLiteral("create-fat-end"));
  dlg->btnOKClick();
  EXPECT_EQ(dlg->ModalResult(), mrOk);
  dlg->Free();
  EXPECT_TRUE(boxes.shown.empty()) << Box(0).toStdString();
  Apply();
  EXPECT_TRUE(boxes.shown.empty()) << Box(0).toStdString();
  const auto parts = vt::test::SfdiskJson(Img1());
  auto it = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.start == start; });
  ASSERT_NE(it, parts.end());
  EXPECT_EQ(it->size, size);
  EXPECT_EQ(it->start + it->size, 20u * C);
  // Which of the low type numbers is written is left open here; fsck.fat and blkid below decide
  // whether the volume really is FAT with the right label.
  EXPECT_TRUE(it->type >= 0x01 && it->type <= 0x0F) << it->type;
  EXPECT_EQ(vt::test::Run({"sfdisk", "--verify", Img1()}).status, 0);
  EXPECT_EQ(Fsck(it->start, static_cast<uint32_t>(it->size)).status, 0);
  const std::string vol = Extract(it->start, static_cast<uint32_t>(it->size), "new.vol");
  const RunResult blkid = vt::test::Run({"blkid", "-p", "-o", "export", vol});
  EXPECT_NE(blkid.out.find("TYPE=vfat"), std::string::npos) << blkid.out;
  EXPECT_NE(blkid.out.find("LABEL=NEWVOLUMEXT"), std::string::npos) << blkid.out;
}

// --- delete -----------------------------------------------------------------

TEST_F(PartDlgTest, DeleteAskedByLabelThenApplied) {
  MakeMachine();
  // The neighbours are saved before the program opens the disk and compared byte by byte at the
  // end, to show that deleting P2 touched neither of them.
  const std::string p1Before = Extract(63, 5 * C - 63, "p1.before");
  const std::string logBefore = Extract(kLog, 6 * C - T, "log.before");
  Open();
  Select(IndexAt(kP2));
  // If no delete dialog comes up, the lambda returns without a single check. This flag keeps that
  // from passing as a success.
  bool opened = false;
  QTimer::singleShot(0, [&] {
    auto* dlg = qobject_cast<TdlgDelete*>(TopModal());
    if (!dlg) return;
    opened = true;
    EXPECT_EQ(dlg->lblCurVolLabelVal->text(), QStringLiteral("DATA16"));
    EXPECT_TRUE(dlg->lblPartID->text().startsWith(QStringLiteral("Selected partition: ")));
    EXPECT_TRUE(dlg->btnOK->isDefault());
    dlg->edtEnterCurLabel->setText(QStringLiteral("DATA17"));
    // A wrong label must bring up error 968, leave the dialog open and select the text for
    // retyping. Only then is the right label entered, in lower case.
    QTest::keyClick(dlg->edtEnterCurLabel, Qt::Key_Return);  // Enter: the default button
    QApplication::processEvents();
    EXPECT_TRUE(Box(0).startsWith(QStringLiteral("Error #968\n"))) << Box(0).toStdString();
    EXPECT_EQ(dlg->edtEnterCurLabel->selectedText(), QStringLiteral("DATA17"));
    EXPECT_TRUE(dlg->isVisible());
    guitest::Shot(*dlg, QStringLiteral("delete-wrong-label"));
    dlg->edtEnterCurLabel->setText(QStringLiteral("data16"));
    dlg->btnOK->click();
  });
  // Does not return until the queued lambda has closed the dialog, so the checks after it see the
  // final state.
  form->mnuDelete->trigger();
  EXPECT_TRUE(opened);
  // The one box is the 968 from the wrong label; the accepted delete asks nothing further.
  ASSERT_EQ(boxes.shown.size(), 1u);
  ASSERT_TRUE(gEngine->HasPendingChanges());
  Apply();
  const auto parts = vt::test::SfdiskJson(Img1());
  for (const auto& p : parts) EXPECT_NE(p.start, kP2);
  EXPECT_EQ(vt::test::Run({"sfdisk", "--verify", Img1()}).status, 0);
  EXPECT_EQ(vt::test::Run({"cmp", p1Before, Extract(63, 5 * C - 63, "p1.after")}).status, 0);
  EXPECT_EQ(vt::test::Run({"cmp", logBefore, Extract(kLog, 6 * C - T, "log.after")}).status, 0);
}

// --- format -----------------------------------------------------------------

TEST_F(PartDlgTest, FormatVerifiesThenFormatsFat32) {
  MakeMachine();
  // A 300 MB primary in the free space at the end, unformatted: formatting
  // it skips the verification.
  Open();
  Select(IndexAt(kP2));
  {
    auto* conf = new TdlgFormatConf(form);
    ASSERT_EQ(conf->ItemError(), 0);
    EXPECT_EQ(conf->lblCurVolLabelVal->text(), QStringLiteral("DATA16"));
    EXPECT_EQ(conf->btnContinue->text(), QStringLiteral("C&ontinue"));
    conf->edtEnterCurLabel->setText(QStringLiteral("wrong"));
    conf->btnContinueClick();
    EXPECT_TRUE(Box(0).startsWith(QStringLiteral("Error #968\n")));
    guitest::Shot(*conf, QStringLiteral("format-verification"));
    // Types by size: 47 MB takes no FAT32.
    conf->edtEnterCurLabel->setText(QStringLiteral("data16"));
    QStringList types;
    // Pressing Continue with the right label opens the format dialog on top and waits for it, so
    // its checks are queued first. Cancelling there must also give the verification dialog the
    // result mrCancel.
    QTimer::singleShot(0, [&] {
      auto* f = qobject_cast<TdlgFormat*>(TopModal());
      if (!f) return;
      for (int i = 0; i < f->cbxPartType->count(); ++i) types << f->cbxPartType->itemText(i);
      guitest::Shot(*f, QStringLiteral("format-types-47mb"));
      f->btnCancel->click();
    });
    conf->btnContinueClick();
    EXPECT_EQ(conf->ModalResult(), mrCancel);
    EXPECT_FALSE(types.isEmpty());
    EXPECT_TRUE(types.contains(QStringLiteral("FAT")));
    EXPECT_FALSE(types.contains(QStringLiteral("FAT32")));
    conf->Free();
  }
  // Plan a 300 MB unformatted primary at 40C, then format it FAT32 "DATA".
  Select(FreeAt(50 * C));
  {
    auto* cr = new TdlgCreatePart(form);
    // The type is found by its value, since its position depends on which types the limits allow
    // for the slot.
    for (int i = 0; i < cr->cbxPartType->count(); ++i)
      if (cr->cbxPartType->GetVal(i) == FS_UNFORMATTED) cr->cbxPartType->setCurrentIndex(i);
    cr->cbxPartTypeChange();
    if (cr->rdoPrimary->isEnabled()) cr->rdoPrimary->click();
    cr->btnOKClick();
    ASSERT_EQ(cr->ModalResult(), mrOk);
    cr->Free();
  }
  // The new partition is committed before it is formatted, so the format below works on one that
  // exists on disk.
  Apply();
  form->RefreshDisplay();
  const int fresh = IndexAt(40 * C);
  ASSERT_GE(fresh, 0) << "the new partition starts at 40C";
  VPartition* p = D()->GetPartition(static_cast<uint16_t>(fresh));
  ASSERT_EQ(p->GetFSKind(), 4);
  // P2 was refused FAT32 for its 47 MB, so the second half needs a partition that is clearly
  // larger.
  ASSERT_GT(SectorsToMB(p->Size()), 256.5);
  Select(fresh);
  boxes.shown.clear();
  QStringList types;
  // Becomes true only if the first dialog to appear is the format dialog itself, which proves that
  // no verification came before it.
  bool straight = false;
  QTimer::singleShot(0, [&] {
    auto* f = qobject_cast<TdlgFormat*>(TopModal());
    if (!f) return;
    straight = true;
    for (int i = 0; i < f->cbxPartType->count(); ++i) types << f->cbxPartType->itemText(i);
    // Swap is picked on the way to FAT32 to see the label field go off and empty, and then come
    // back on.
    for (int i = 0; i < f->cbxPartType->count(); ++i)
      if (f->cbxPartType->GetVal(i) == FS_LINUX_SWAP) {
        f->cbxPartType->setCurrentIndex(i);
        EXPECT_FALSE(f->edtNewLabel->isEnabled());
        EXPECT_TRUE(f->edtNewLabel->text().isEmpty());
      }
    for (int i = 0; i < f->cbxPartType->count(); ++i)
      if (f->cbxPartType->GetVal(i) == FS_FAT32) f->cbxPartType->setCurrentIndex(i);
    EXPECT_TRUE(f->edtNewLabel->isEnabled());
    f->edtNewLabel->setFocus();
    QTest::keyClicks(f->edtNewLabel, QStringLiteral("DATA"));
    guitest::Shot(*f, QStringLiteral("format-fat32"));
    f->btnOK->click();
  });
  form->RunDialogCommand("Format");
  EXPECT_TRUE(straight) << "no verification for an unformatted partition";
  EXPECT_TRUE(types.contains(QStringLiteral("FAT32")));
  EXPECT_TRUE(boxes.shown.empty()) << Box(0).toStdString();
  Apply();
  EXPECT_TRUE(boxes.shown.empty()) << Box(0).toStdString();
  const auto parts = vt::test::SfdiskJson(Img1());
  // Accepts a start at 40C or one track behind it, so the test does not fix where the formatted
  // partition begins.
  auto it = std::find_if(parts.begin(), parts.end(), [&](const auto& q) { return q.start == 40u * C || q.start == 40u * C + T; });
  ASSERT_NE(it, parts.end());
  const std::string vol = Extract(it->start, static_cast<uint32_t>(it->size), "fat32.vol");
  const RunResult blkid = vt::test::Run({"blkid", "-p", "-o", "export", vol});
  EXPECT_NE(blkid.out.find("TYPE=vfat"), std::string::npos) << blkid.out;
  const RunResult v = vt::test::Run({"fsck.fat", "-nv", vol});
  EXPECT_EQ(v.status, 0) << v.out;
  // blkid reports vfat for FAT16 as well, so the width of the table entries is what shows that
  // this volume is FAT32.
  EXPECT_NE(v.out.find("32 bit entries"), std::string::npos) << "FAT32\n" << v.out;
  const RunResult label = vt::test::Run({"fatlabel", vol});
  EXPECT_EQ(label.out.substr(0, 4), "DATA") << label.out;
}

// --- copy -------------------------------------------------------------------

TEST_F(PartDlgTest, CopyListMapAndApply) {
  MakeMachine();
  const auto sums = Sums(kP2, 3);
  Open();
  Select(IndexAt(kP2));
  auto* dlg = new TdlgCopy(form);
  ASSERT_EQ(dlg->ItemError(), 0);
  dlg->show();
  QApplication::processEvents();
  CI_COPY& c = *dlg->Item();
  EXPECT_EQ(dlg->Caption(), QStringLiteral("Copy Partition "));
  EXPECT_EQ(dlg->cbxDrives->count(), 2);
  EXPECT_EQ(dlg->cbxDrives->currentIndex(), 1);
  EXPECT_TRUE(dlg->btnOK->isEnabled());
  const int n = D()->GetPartitionCount();
  ASSERT_EQ(dlg->lbxPartList->Count(), n);
  for (int i = 0; i < n; ++i) {
    const bool can = c.CanReceive(1, i);
    EXPECT_EQ(dlg->lbxPartList->LineEnabled(i), can) << i;
    ASSERT_NE(dlg->PanelOf(i), nullptr);
    // A slot that cannot take the copy keeps its box on the map, but the box is given the kind
    // fsNone in place of its real one.
    if (!can) {
      EXPECT_EQ(dlg->PanelOf(i)->FSType(), fsNone) << i;
      if (!dlg->PanelOf(i)->IsExtended) { EXPECT_EQ(dlg->PanelOf(i)->Color(), vcl::clBtnFace) << i; }
    }
  }
  EXPECT_EQ(dlg->lbxPartList->DisabledColor(), vcl::clBtnShadow);
  const QImage shot = guitest::Shot(*dlg, QStringLiteral("copy-start"));
  // A line that cannot receive drawn in the shadow colour: some of its
  // pixels are (128, 128, 128).
  const int p2 = IndexAt(kP2);
  // visualItemRect counts from the list's viewport, while the picture covers the whole list with
  // its frame. The viewport's offset is therefore added to each pixel that is read.
  const QRect r = dlg->lbxPartList->visualItemRect(dlg->lbxPartList->item(p2));
  const QImage list = guitest::Shot(*dlg->lbxPartList, QStringLiteral("copy-list"));
  bool shadow = false;
  for (int x = r.left(); x < r.right() && !shadow; ++x)
    for (int y = r.top(); y < r.bottom() && !shadow; ++y)
      shadow = QColor(list.pixel(x + dlg->lbxPartList->viewport()->x(), y + dlg->lbxPartList->viewport()->y())) == vcl::clBtnShadow;
  EXPECT_TRUE(shadow);
  (void)shot;

  // A click on a line that cannot receive jumps to the nearest that can;
  // after Up, backwards.  Up on the first line wraps to the last.
  dlg->lbxPartList->setFocus();
  dlg->lbxPartList->SetItemIndex(p2);
  // P2 is the source and cannot receive itself, so the line moves on to the result of a forward
  // search from there, and the item's target and the map have to follow.
  EXPECT_EQ(dlg->lbxPartList->ItemIndex(), c.FindTargetForward(1, p2));
  EXPECT_EQ(c.GetTargetSlot(), dlg->lbxPartList->ItemIndex());
  EXPECT_TRUE(dlg->PanelOf(c.GetTargetSlot())->IsSelected());
  const int free14 = FreeAt(14 * C);
  dlg->lbxPartList->SetItemIndex(free14);
  QTest::keyClick(dlg->lbxPartList, Qt::Key_Up);
  // The expected line is where a backward search from the line above ends, so a line that cannot
  // receive is passed over in the direction of the key.
  EXPECT_EQ(dlg->lbxPartList->ItemIndex(), c.FindTargetBackward(1, free14 - 1));
  // Down on the last line wraps to the first, which cannot receive: on to
  // the first that can.
  ASSERT_TRUE(dlg->lbxPartList->LineEnabled(n - 1));
  dlg->lbxPartList->SetItemIndex(n - 1);
  QTest::keyClick(dlg->lbxPartList, Qt::Key_Down);
  EXPECT_EQ(dlg->lbxPartList->ItemIndex(), c.FindTargetForward(1, 0));
  // Disk 0 has no room: OK and the list go off.
  dlg->cbxDrives->setCurrentIndex(0);
  dlg->cbxDrivesChange();
  EXPECT_FALSE(dlg->btnOK->isEnabled());
  EXPECT_FALSE(dlg->lbxPartList->isEnabled());
  guitest::Shot(*dlg, QStringLiteral("copy-disk0-full"));
  dlg->cbxDrives->setCurrentIndex(1);
  dlg->cbxDrivesChange();
  EXPECT_TRUE(dlg->btnOK->isEnabled());
  // The equal-sized slot at 14C, by its box on the map.
  dlg->SelectPanel(dlg->PanelOf(free14));
  // Picking a box on the map has to move both the item's target and the line in the list; they are
  // views of the same choice.
  EXPECT_EQ(c.GetTargetSlot(), free14);
  EXPECT_EQ(dlg->lbxPartList->ItemIndex(), free14);
  dlg->btnOKClick();
  EXPECT_EQ(dlg->ModalResult(), mrOk);
  dlg->Free();
  EXPECT_TRUE(boxes.shown.empty()) << Box(0).toStdString();
  // And a second copy into the larger free space inside the extended
  // partition (the table has no room for a fifth primary).
  form->RefreshDisplay();
  // P2 is looked up again instead of using `p2`, since the queued copy may have changed the
  // numbering of the slots.
  Select(IndexAt(kP2));
  dlg = new TdlgCopy(form);
  dlg->lbxPartList->SetItemIndex(FreeAt(30 * C));
  EXPECT_EQ(dlg->Item()->GetTargetSlot(), FreeAt(30 * C));
  dlg->btnOKClick();
  EXPECT_EQ(dlg->ModalResult(), mrOk);
  dlg->Free();
  EXPECT_TRUE(boxes.shown.empty()) << Box(0).toStdString();
  Apply();
  EXPECT_TRUE(boxes.shown.empty()) << Box(0).toStdString();
  EXPECT_EQ(vt::test::Run({"sfdisk", "--verify", Img1()}).status, 0);
  const auto parts = vt::test::SfdiskJson(Img1());
  const std::string src = Extract(kP2, kP2Size, "src.vol");
  const std::string dir = vt::test::Run({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-/", "-a", "-i", src, "::"}).out;
  int copies = 0;
  for (const auto& p : parts) {
    // The first copy fills the gap at 14C. The second is a logical partition in the space free
    // from 26C on, so its data starts one track behind its table sector.
    if (p.start != 14 * C && p.start != 26 * C + T) continue;
    ++copies;
    SCOPED_TRACE(p.start);
    const std::string vol = Extract(static_cast<uint32_t>(p.start), static_cast<uint32_t>(p.size), "copy.vol");
    EXPECT_EQ(vt::test::Run({"fsck.fat", "-n", vol}).status, 0);
    EXPECT_EQ(Sums(static_cast<uint32_t>(p.start), 3), sums);
    std::string copyDir = vt::test::Run({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-/", "-a", "-i", vol, "::"}).out;
    // Reduces mdir's listing to the name, the extension and the run of digits and spaces after
    // them, which holds the size. Header and summary lines would differ between volumes and are
    // left out.
    auto files = [](const std::string& s) {
      std::string out;
      std::regex line("F[0-9] +BIN +[0-9 ]+");
      for (std::sregex_iterator i(s.begin(), s.end(), line), e; i != e; ++i) out += i->str() + "\n";
      return out;
    };
    EXPECT_EQ(files(copyDir), files(dir));
    if (p.size == kP2Size) {
      // Equal size: the same bytes past the boot sector (which holds the
      // partition's own place).
      EXPECT_EQ(vt::test::Run({"cmp", "-i", "512", src, vol}).status, 0);
    }
  }
  // The loop checks only the copies it comes across, so without this count a lost copy would go
  // unnoticed.
  EXPECT_EQ(copies, 2);
}

// --- keys -------------------------------------------------------------------

// Every dialog: OK is the default button (Enter), Escape cancels, and Tab
// reaches every control that takes the focus.
TEST_F(PartDlgTest, KeysOfEveryDialog) {
  MakeMachine();
  Open();
  // Takes over a new dialog, checks its keys and frees it, so each call needs one of its own.
  auto tabs = [&](TForm* dlg, const char* name) {
    SCOPED_TRACE(name);
    dlg->show();
    dlg->activateWindow();
    QApplication::processEvents();
    // `want` collects the controls Tab has to reach: visible, enabled, open to Tab focus, and
    // neither handing their focus to another widget nor being an inner part of a scroll area.
    // `seen` collects where the focus really went.
    std::set<QWidget*> want, seen;
    for (QWidget* w : dlg->findChildren<QWidget*>())
      if (w->isVisibleTo(dlg) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy() &&
          !qobject_cast<QAbstractScrollArea*>(w->parentWidget()) &&
          // Tab reaches a group's checked button; the arrows move inside it.
          !(qobject_cast<QRadioButton*>(w) && !qobject_cast<QRadioButton*>(w)->isChecked()))
        want.insert(w);
    // Three rounds and a few presses more leave room for stops that are not in `want`: 10 wanted
    // controls give 33 presses.
    for (int k = 0; k < 3 * static_cast<int>(want.size()) + 3; ++k) {
      // The application has no focus widget while none of its windows is active; the dialog's own
      // record of its focus is used then.
      QWidget* f = QApplication::focusWidget();
      if (!f) f = dlg->focusWidget();
      if (f) seen.insert(f);
      QTest::keyClick(f ? f : dlg, Qt::Key_Tab);
    }
    for (QWidget* w : want) EXPECT_TRUE(seen.count(w)) << w->metaObject()->className() << " " << w->objectName().toStdString();
    QPushButton* ok = dlg->findChild<QPushButton*>(QStringLiteral("btnOK"));
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(ok->isDefault());
    QTest::keyClick(dlg, Qt::Key_Escape);
    EXPECT_EQ(dlg->ModalResult(), mrCancel);
    dlg->Free();
  };
  Select(IndexAt(kP2));
  tabs(new TdlgMoveResizeFAT(form), "resize");
  tabs(new TdlgFormatConf(form), "format verification");
  tabs(new TdlgFormat(form), "format");
  tabs(new TdlgCopy(form), "copy");
  // The delete dialog is the one here that is given its item. The item has to outlive the dialog,
  // which holds because `tabs` frees the dialog before it returns.
  CI_DELETE del;
  tabs(new TdlgDelete(form, &del), "delete");
  Select(FreeAt(14 * C + 1));
  tabs(new TdlgCreatePart(form), "create");
  EXPECT_FALSE(gEngine->HasPendingChanges());
}

// The extended partition: the plain dialog; its body does not move and its
// left edge stops at the first logical partition.
TEST_F(PartDlgTest, ResizeExtendedKeepsItsLogicals) {
  MakeMachine();
  Open();
  Select(IndexAt(20 * C));
  QString type;
  QTimer::singleShot(0, [&] {
    QWidget* w = TopModal();
    // The class name gives the exact class. A qobject_cast would accept derived classes too and
    // could not tell the plain dialog from a special one built on it.
    type = w ? QString::fromLatin1(w->metaObject()->className()) : QString();
    if (auto* f = qobject_cast<TForm*>(w)) f->SetModalResult(mrCancel);
  });
  form->RunDialogCommand("Resize / Move");
  EXPECT_EQ(type, QStringLiteral("TdlgMoveResize"));
  // A second dialog is built directly and only shown, so the drags can run without a modal loop.
  auto* dlg = new TdlgMoveResize(form);
  ASSERT_EQ(dlg->ItemError(), 0);
  dlg->show();
  QApplication::processEvents();
  CI_RESIZE& c = *dlg->Item();
  EXPECT_EQ(c.kind, 8);
  const uint32_t start0 = c.limits->ulStart, size0 = c.size;
  Drag(dlg->pnlResizeBar, 40);
  EXPECT_EQ(c.limits->ulStart, start0);
  EXPECT_EQ(c.size, size0);
  EXPECT_NE(Application()->ScreenCursor(), crMove);
  // Right: never past the first logical's table sector.
  Drag(dlg->pnlDragHandleL, 150);
  // 20C is both the present start and the table sector of the first logical, so there is no room
  // to give up on this side.
  EXPECT_LE(c.limits->ulStart, 20u * C);
  EXPECT_LE(dlg->pnlResizeBar->x(), dlg->SectorsToPixels(c.maxStartOffset) - dlg->Allowance() + 1);
  // Left: into the free space before it.
  Drag(dlg->pnlDragHandleL, -80);
  EXPECT_LT(c.limits->ulStart, 20u * C);
  EXPECT_EQ(c.limits->End(), 40u * C);
  // The right edge stays behind the last logical.
  Drag(dlg->pnlDragHandleR, -400);
  // The logical ends at 26C, so however far the handle is pulled, the extended partition must not
  // end before that.
  EXPECT_GE(c.limits->End(), 26u * C);
  guitest::Shot(*dlg, QStringLiteral("resize-extended"));
  dlg->Free();
}

// "64 K (NT)" only with the preference, and asked about (823/824) after the
// cluster-only question (891/892).
TEST_F(PartDlgTest, ResizeFat64KAsked) {
  MakeMachine(Layout::Big);
  Open();
  Select(IndexAt(40 * C));
  // Gives the position of the 64 K entry, or -1 when it is not offered.
  auto has64 = [](TdlgMoveResizeFAT* d) {
    for (int i = 0; i < d->cbxClustSize->count(); ++i)
      if (d->cbxClustSize->itemText(i) == QStringLiteral("64 K (NT)")) return i;
    return -1;
  };
  // (The volume's size tables are fetched once, with the preference as it
  // stands then.)
  ASSERT_NE(gPrefs, nullptr);
  gPrefs->SetAllow64KClusters(1);
  // The run that answers No comes first, because the one that answers Yes leaves a pending change,
  // after which an empty queue could no longer be shown.
  for (int answerYes = 0; answerYes < 2; ++answerYes) {
    auto* dlg = new TdlgMoveResizeFAT(form);
    const int at = has64(dlg);
    ASSERT_GE(at, 0) << std::hex << dlg->Item()->GetValidClusterSizes() << " size " << std::dec << dlg->Item()->size;
    EXPECT_EQ(dlg->cbxClustSize->GetVal(at), 65536);
    dlg->cbxClustSize->setCurrentIndex(at);
    dlg->cbxClustSizeChange();
    EXPECT_EQ(dlg->Item()->clusterSize, 65536u);
    guitest::Shot(*dlg, QStringLiteral("resize-fat-64k"));
    boxes.shown.clear();
    // The first reply goes to the cluster-only question, the second to the 64K question. Only Yes
    // to both may queue the change, yet the dialog closes with OK either way.
    boxes.answers = {IDYES, answerYes ? IDYES : IDNO};
    dlg->btnOKClick();
    EXPECT_EQ(dlg->ModalResult(), mrOk);
    ASSERT_EQ(boxes.shown.size(), 2u);
    EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("No Size Change"));
    EXPECT_EQ(boxes.shown[1].caption, QStringLiteral("Using 64K Cluster Size"));
    EXPECT_TRUE(boxes.shown[1].text.startsWith(QStringLiteral("With the 64K cluster size specified")));
    EXPECT_EQ(gEngine->HasPendingChanges() != 0, answerYes == 1);
    dlg->Free();
  }
  gPrefs->SetAllow64KClusters(0);
  // A dialog built after the preference is turned off has to lose the entry, although the size
  // tables were fetched while it was on.
  auto* dlg = new TdlgMoveResizeFAT(form);
  EXPECT_LT(has64(dlg), 0) << "not without the preference";
  dlg->Free();
}

// Nowhere to copy to: OK is off from the start, and a run says 123 and
// closes with Cancel with nothing queued.
TEST_F(PartDlgTest, CopyWithNowhereToGo) {
  MakeMachine(Layout::Full);
  Open();
  Select(IndexAt(63));
  auto* dlg = new TdlgCopy(form);
  ASSERT_EQ(dlg->ItemError(), 0);
  // With no receiver on either disk the item reports disk 0, slot 0. These numbers alone therefore
  // do not show that a target exists; the disabled OK button does.
  EXPECT_EQ(dlg->Item()->GetTargetDisk(), 0);
  EXPECT_EQ(dlg->Item()->GetTargetSlot(), 0);
  EXPECT_FALSE(dlg->btnOK->isEnabled());
  EXPECT_FALSE(dlg->lbxPartList->isEnabled());
  guitest::Shot(*dlg, QStringLiteral("copy-nowhere"));
  // The handler is called directly, since click() does nothing on a disabled button and the answer
  // of the run is wanted here.
  dlg->btnOKClick();
  EXPECT_EQ(dlg->ModalResult(), mrCancel);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_TRUE(Box(0).startsWith(QStringLiteral("Error #123\n"))) << Box(0).toStdString();
  EXPECT_FALSE(gEngine->HasPendingChanges());
  dlg->Free();
}

// Linux volumes land as their types: an ext2 logical labelled "linuxdata"
// inside the extended partition, a swap primary after it.
TEST_F(PartDlgTest, CreateExt2AndSwapApplied) {
  MakeMachine();
  Open();
  // Plans one partition of about 40 MB in the free slot around `at` and queues it. `primary` is a
  // wish that takes effect only where the dialog allows a primary; with false the dialog's own
  // choice stands.
  auto create = [&](uint32_t at, uint8_t type, const QString& label, bool primary) {
    Select(FreeAt(at));
    auto* dlg = new TdlgCreatePart(form);
    ASSERT_EQ(dlg->ItemError(), 0);
    int entry = -1;
    for (int i = 0; i < dlg->cbxPartType->count(); ++i)
      if (dlg->cbxPartType->GetVal(i) == type) entry = i;
    ASSERT_GE(entry, 0) << "type " << int(type) << " offered";
    dlg->cbxPartType->setCurrentIndex(entry);
    dlg->cbxPartTypeChange();
    if (primary && dlg->rdoPrimary->isEnabled()) dlg->rdoPrimary->click();
    if (type == FS_LINUX_SWAP) {
      EXPECT_FALSE(dlg->edtNewLabel->isEnabled());
    } else {
      dlg->edtNewLabel->setFocus();
      QTest::keyClicks(dlg->edtNewLabel, label);
      EXPECT_EQ(dlg->edtNewLabel->text(), label);
    }
    dlg->edtSize->setText(QStringLiteral("40"));
    dlg->edtSizeExit();
    guitest::Shot(*dlg, QStringLiteral("create-type-") + QString::number(type));
    dlg->btnOKClick();
    EXPECT_EQ(dlg->ModalResult(), mrOk);
    dlg->Free();
    EXPECT_TRUE(boxes.shown.empty()) << Box(0).toStdString();
    // Brings the main form up to date with the queued partition before the next call looks for its
    // slot and selects it.
    form->RefreshDisplay();
  };
  create(30 * C, FS_EXT2, QStringLiteral("linuxdata"), false);
  // Sector 60C lies in the free space after the extended partition, and the fourth table entry is
  // still open for this primary.
  create(60 * C, FS_LINUX_SWAP, QString(), true);
  Apply();
  EXPECT_TRUE(boxes.shown.empty()) << Box(0).toStdString();
  EXPECT_EQ(vt::test::Run({"sfdisk", "--verify", Img1()}).status, 0);
  const auto parts = vt::test::SfdiskJson(Img1());
  int found = 0;
  for (const auto& p : parts) {
    // 0x83 is the table's type for a Linux file system and 0x82 the one for Linux swap; the
    // partitions from the set-up are skipped.
    if (p.type != 0x83 && p.type != 0x82) continue;
    ++found;
    SCOPED_TRACE(p.type);
    EXPECT_EQ((p.start + p.size) % C, 0u);
    // 40 MB is a little over five cylinders (39.2 MB), so whole cylinders stay well within this
    // tolerance.
    EXPECT_NEAR(static_cast<double>(p.size) / 2048.0, 40.0, 8.0);
    const std::string vol = Extract(static_cast<uint32_t>(p.start), static_cast<uint32_t>(p.size), "linux.vol");
    const RunResult blkid = vt::test::Run({"blkid", "-p", "-o", "export", vol});
    if (p.type == 0x83) {
      EXPECT_GE(p.start, 26u * C);
      EXPECT_LT(p.start, 40u * C);
      EXPECT_NE(blkid.out.find("TYPE=ext2"), std::string::npos) << blkid.out;
      EXPECT_NE(blkid.out.find("LABEL=linuxdata"), std::string::npos) << blkid.out;
    } else {
      EXPECT_GE(p.start, 40u * C);
      EXPECT_NE(blkid.out.find("TYPE=swap"), std::string::npos) << blkid.out;
    }
  }
  EXPECT_EQ(found, 2);
}

// A bridge that keeps the progress dialog's bar and Cancel button at every
// report, and presses Cancel at the first report that allows it when asked.
class MoveWatch : public VTCPPB_UIBRIDGE {
 public:
  using VTCPPB_UIBRIDGE::VTCPPB_UIBRIDGE;
  // Sits between the engine and the normal bridge. It presses Cancel before it passes the report
  // on, so the base class can already see the cancel during that same report; what it records
  // afterwards is the dialog as the base class left it. Bit 0 of `cancel` says whether cancelling
  // is allowed at this report.
  int Progress(progress_info_tag* info, uint32_t cancel) override {
    if (cancelAtFirst && progressDialog && (cancel & 1) && !pressed) {
      pressed = true;
      // click() has no effect on a disabled button, and at this first report the base class has
      // not yet had its turn, so the button is enabled by hand.
      progressDialog->btnCancel->setEnabled(true);
      progressDialog->btnCancel->click();
    }
    const int r = VTCPPB_UIBRIDGE::Progress(info, cancel);
    if (progressDialog) {
      bars.push_back(progressDialog->prgBarTotal->Progress());
      // Once true it stays true: at some report Cancel was enabled although the report did not
      // allow it. Reports after an accepted cancel are left out.
      if (!(cancel & 1) && !progressDialog->Cancelled()) cancelWhenNotAllowed |= progressDialog->btnCancel->isEnabled();
      allowed += (cancel & 1) ? 1 : 0;
    }
    return r;
  }
  bool cancelAtFirst = false;
  bool pressed = false;
  bool cancelWhenNotAllowed = false;
  int allowed = 0;
  // The total bar's value after each report, kept in order so that a bar that falls back can be
  // found afterwards.
  std::vector<int> bars;
};

// A real move of a FAT partition holding 20 MB by its bar's body: Cancel at
// the first report that allows it leaves the disk as it was, without an
// error box; run to its end the partition starts where the bar put it, clean,
// with every file.
TEST_F(PartDlgTest, RealMoveCancelledThenRun) {
  MakeMachine();
  PutFiles(kP2, 20, 1000000, "M");
  const auto sums = Sums(kP2, 20, "M");
  const auto sums3 = Sums(kP2, 3);
  // A checksum of the whole image, table and neighbours included, so that any trace of the
  // cancelled move would show.
  const std::string imageBefore = vt::test::Sha256(Img1());
  Open();
  MoveWatch watch(gEngine->GetPreferences());
  UIBRIDGE* own = ui;
  // `watch` is a local object while `ui` is not, so the former bridge has to be put back before
  // the test ends.
  ui = &watch;
  // Plans the same move in either session and returns the new start, copied before the dialog and
  // its item are freed.
  auto plan = [&]() -> uint32_t {
    Select(IndexAt(kP2));
    auto* dlg = new TdlgMoveResizeFAT(form);
    dlg->show();
    QApplication::processEvents();
    CI_RESIZE& c = *dlg->Item();
    // The twenty M files and the three F files together hold 22,293,000 bytes, about 21.3 MB, so
    // the minimum cannot lie below 20 MB.
    EXPECT_GE(SectorsToMB(c.minSize), 20.0) << "the files need their room";
    Drag(dlg->pnlResizeBar, 60);
    const uint32_t start = c.limits->ulStart;
    EXPECT_GT(start, kP2);
    EXPECT_EQ(c.size, kP2Size);
    guitest::Shot(*dlg, QStringLiteral("move-planned"));
    dlg->btnOKClick();
    EXPECT_EQ(dlg->ModalResult(), mrOk);
    dlg->Free();
    return start;
  };
  plan();
  watch.cancelAtFirst = true;
  EXPECT_FALSE(ApplyAnswer());
  EXPECT_TRUE(watch.pressed);
  EXPECT_TRUE(boxes.shown.empty()) << Box(0).toStdString();
  EXPECT_EQ(vt::test::Sha256(Img1()), imageBefore) << "a cancelled move leaves the disk as it was";

  // The run to the end, in a new session (the cancelled run leaves the
  // volume to be released by a restart of the program).
  ui = own;
  form->hide();
  form->Free();
  form = nullptr;
  Open();
  MoveWatch watch2(gEngine->GetPreferences());
  // Read again, because opening the new session may have put another bridge in place of the one
  // saved earlier.
  own = ui;
  ui = &watch2;
  const uint32_t start = plan();
  const bool applied = ApplyAnswer();
  // Restored before the first assertion that could leave the test early and let `ui` point to a
  // bridge that is gone.
  ui = own;
  EXPECT_TRUE(applied);
  // Each unexpected box becomes a failure of its own with its caption and text, so the report says
  // what went wrong.
  for (const auto& b : boxes.shown) ADD_FAILURE() << b.caption.toStdString() << ": " << b.text.toStdString();
  EXPECT_FALSE(watch2.bars.empty());
  EXPECT_GT(watch2.allowed, 0) << "Cancel was offered at some report";
  // Equal neighbours are allowed: the bar may stand still from one report to the next but must not
  // go back.
  EXPECT_TRUE(std::is_sorted(watch2.bars.begin(), watch2.bars.end())) << "the bar never falls";
  EXPECT_FALSE(watch2.cancelWhenNotAllowed);
  const auto parts = vt::test::SfdiskJson(Img1());
  auto it = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.start == start; });
  ASSERT_NE(it, parts.end());
  EXPECT_EQ(it->size, kP2Size);
  EXPECT_EQ(vt::test::Run({"sfdisk", "--verify", Img1()}).status, 0);
  const RunResult fsck = Fsck(start, kP2Size);
  EXPECT_EQ(fsck.status, 0) << fsck.out;
  EXPECT_EQ(Sums(start, 20, "M"), sums);
  EXPECT_EQ(Sums(start, 3), sums3);
}

// A disk without an extended partition starts a new partition as logical and
// says 845; free space past cylinder 1024 (a 9 GB disk): a primary placed at
// that crosses cylinder 1024 says 1153, one below it says nothing.
TEST_F(PartDlgTest, CreatePastCylinder1024) {
  // Built by hand, since MakeMachine offers neither a 9 GB disk nor one without an extended
  // partition. 9 GB are about 1174 cylinders, enough to have free space on both sides of cylinder
  // 1024.
  m_ = std::make_unique<vt::test::W32Machine>();
  M().MakeWithNtmachine({"--disk", "64M", "--disk", "9G"});
  Mk({"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-i", M().Img(0) + "@@32256", "::/VANTOREL"});
  vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(5 * C - 63) + ", type=6\n");
  MkVolume(63, 5 * C - 63, {"mkfs.fat", "-F", "16", "-n", "LOW", "-h", "63", "-g", "255/63"});
  Mk({vt::test::BinDir() + "/ntmachine", "boot", M().Root()});
  Open();
  Select(FreeAt(10 * C));
  auto* dlg = new TdlgCreatePart(form);
  ASSERT_EQ(dlg->ItemError(), 0);
  CI_CREATE& c = *dlg->Item();
  ASSERT_GT(c.limits->ulRangeEnd, 1100u * C);
  EXPECT_TRUE(dlg->rdoLogical->isChecked());
  EXPECT_EQ(c.status, 845u);
  EXPECT_EQ(dlg->mmoMessage->toPlainText(), TlngForm::GetString(MsgId{845}));
  guitest::Shot(*dlg, QStringLiteral("create-845"));
  ASSERT_TRUE(dlg->rdoPrimary->isEnabled());
  dlg->rdoPrimary->click();
  EXPECT_TRUE(c.primary);
  // 100 MB are about 13 cylinders. Placed at the beginning of the free space, near cylinder 5, the
  // partition ends far below 1024.
  dlg->edtSize->setText(QStringLiteral("100"));
  dlg->edtSizeExit();
  dlg->rdoBeginFS->click();
  EXPECT_LT(c.limits->End(), 1024u * C);
  EXPECT_NE(dlg->mmoMessage->toPlainText(), TlngForm::GetString(MsgId{1153}));
  EXPECT_EQ(c.status, 0u);
  // From below cylinder 1024 to beyond it (FAT32: FAT stops at 2 GB).
  for (int i = 0; i < dlg->cbxPartType->count(); ++i)
    if (dlg->cbxPartType->GetVal(i) == FS_FAT32) dlg->cbxPartType->setCurrentIndex(i);
  dlg->cbxPartTypeChange();
  ASSERT_EQ(c.GetFSType(), FS_FAT32);
  dlg->rdoBeginFS->click();
  // 8500 MB are 17408000 sectors, about 1084 cylinders. From cylinder 5 that ends near 1089: past
  // 1024, and still before the end of the disk.
  dlg->edtSize->setText(QStringLiteral("8500"));
  dlg->edtSizeExit();
  EXPECT_LT(c.limits->ulStart, 1024u * C);
  EXPECT_GT(c.limits->End(), 1024u * C);
  EXPECT_EQ(c.status, 1153u);
  EXPECT_EQ(dlg->mmoMessage->toPlainText(), TlngForm::GetString(MsgId{1153}));
  guitest::Shot(*dlg, QStringLiteral("create-1153"));
  // Wholly beyond it: the limits' own message for that.
  dlg->edtSize->setText(QStringLiteral("100"));
  dlg->edtSizeExit();
  // The same 100 MB at the other end of the free space start near cylinder 1161, so the whole
  // partition lies past the limit instead of crossing it.
  dlg->rdoEndFS->click();
  EXPECT_GT(c.limits->ulStart, 1024u * C);
  EXPECT_EQ(dlg->mmoMessage->toPlainText(), TlngForm::GetString(MsgId{static_cast<int>(c.status)}));
  guitest::Shot(*dlg, QStringLiteral("create-past-1024"));
  dlg->Free();
}

}  // namespace
