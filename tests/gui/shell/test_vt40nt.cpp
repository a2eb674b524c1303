// vt40nt's main window over machines that ntmachine and the real tools make,
// driven in-process with scripted message boxes; the disks are judged by
// sfdisk, fsck.fat, fatlabel and mtools afterwards.
#include <QApplication>
#include <QKeyEvent>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <regex>

#include "engine/core/kernel/uibridge.h"
#include "gui/dialogs/cibase.h"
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
#include "winlayer/engine/wprefs.h"

namespace {

using vt::test::RunResult;
constexpr uint32_t C = 16065;  // sectors a cylinder
constexpr uint32_t T = 63;
const char* kProgram = "C:\\VANTOREL\\VT40NT.EXE";

std::string S(uint64_t v) { return std::to_string(v); }

// A bridge that keeps what the progress dialog showed after every report.
class WatchingBridge : public VTCPPB_UIBRIDGE {
 public:
  using VTCPPB_UIBRIDGE::VTCPPB_UIBRIDGE;
  int Progress(progress_info_tag* info, uint32_t cancel) override {
    const int r = VTCPPB_UIBRIDGE::Progress(info, cancel);
    if (progressDialog) bars.push_back(progressDialog->prgBarTotal->Progress());
    return r;
  }
  int Operation(current_op_tag* op) override {
    const int r = VTCPPB_UIBRIDGE::Operation(op);
    if (progressDialog) {
      opLabels.push_back(progressDialog->lblOpLabel->text().toStdString());
      opTexts.push_back(progressDialog->mmoOperation->toPlainText().toStdString());
    }
    return r;
  }
  std::vector<int> bars;
  std::vector<std::string> opLabels, opTexts;
};

class Vt40Test : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"sfdisk", "mkfs.fat", "fsck.fat", "mke2fs", "mkswap", "fatlabel", "mdir", "hivexsh"})
      if (!vt::test::HaveTool(t)) GTEST_SKIP() << t << " missing (scripts/setup installs it)";
    Application()->SetMessageBoxService(&boxes);
    Application()->SetExeName(QString::fromLatin1(kProgram));
  }
  void TearDown() override {
    CloseForm();
    Application()->SetMessageBoxService(nullptr);
    m_.reset();
  }

  vt::test::W32Machine& M() { return *m_; }
  std::string Img1() { return M().Img(1); }

  void MakeMachine() {
    m_ = std::make_unique<vt::test::W32Machine>();
    M().MakeWithNtmachine({"--disk", "64M", "--disk", "512M"});
    ProgramFolder();
  }
  // The program's folder on C:, where its preferences record goes.
  void ProgramFolder() {
    Mk({"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-i", M().Img(0) + "@@32256", "::/VANTOREL"});
  }
  void Mk(const std::vector<std::string>& argv) {
    const RunResult r = vt::test::Run(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // A volume of disk 1 made by `tool` on a copy, then put in place.
  void MkVolume(uint32_t start, uint32_t size, std::vector<std::string> argv) {
    const std::string vol = M().Path("vol.tmp");
    std::filesystem::remove(vol);
    vt::test::MakeSparseImage(vol, uint64_t{size} * 512);
    argv.push_back(vol);
    Mk(argv);
    Mk({"dd", "if=" + vol, "of=" + Img1(), "bs=512", "seek=" + S(start), "conv=notrunc,sparse", "status=none"});
    std::filesystem::remove(vol);
  }
  // Disk 1: an active FAT16, a hidden FAT16 (0x16), an extended partition
  // with a FAT and an ext2 logical, swap and an unformatted one, a type 0x42
  // and free space.
  void LayOutDisk1() {
    vt::test::Sfdisk(Img1(), "label: dos\n"
                     "start=63, size=" + S(5 * C - 63) + ", type=6, bootable\n"
                     "start=" + S(5 * C) + ", size=" + S(5 * C) + ", type=16\n"
                     "start=" + S(10 * C) + ", size=" + S(30 * C) + ", type=5\n"
                     "start=" + S(40 * C) + ", size=" + S(5 * C) + ", type=42\n");
    // The logical drives, each one track behind its boot record (as the
    // engine's table check wants; sfdisk would put the records elsewhere).
    const uint32_t logicals[][3] = {{10 * C + T, 8 * C - T, 0x06}, {18 * C + T, 8 * C - T, 0x83},
                                    {26 * C + T, 4 * C - T, 0x82}, {30 * C + T, 4 * C - T, 0x06}};
    for (size_t k = 0; k < 4; ++k) {
      std::vector<uint8_t> ebr(512, 0);
      const uint32_t at = logicals[k][0] - T;
      Entry(ebr.data() + 446, logicals[k][2], logicals[k][0], logicals[k][1], logicals[k][0] - at);
      if (k + 1 < 4) {
        const uint32_t next = logicals[k + 1][0] - T;
        Entry(ebr.data() + 462, 0x05, next, logicals[k + 1][0] + logicals[k + 1][1] - next, next - 10 * C);
      }
      ebr[510] = 0x55;
      ebr[511] = 0xAA;
      vt::test::WriteSectors(Img1(), at, ebr);
    }
    MkVolume(63, 5 * C - 63, {"mkfs.fat", "-F", "16", "-n", "SYSTEM1", "-h", "63", "-g", "255/63"});
    MkVolume(5 * C, 5 * C, {"mkfs.fat", "-F", "16", "-n", "HIDDEN", "-h", S(5 * C), "-g", "255/63"});
    MkVolume(10 * C + T, 8 * C - T, {"mkfs.fat", "-F", "16", "-n", "LOG&FAT", "-h", S(10 * C + T), "-g", "255/63"});
    MkVolume(18 * C + T, 8 * C - T, {"mke2fs", "-q", "-F", "-t", "ext2", "-r", "0", "-L", "EXTL"});
    MkVolume(26 * C + T, 4 * C - T, {"mkswap", "-q"});
    // A file on the logical FAT, so that used and free differ.
    const std::string file = M().Path("file.tmp");
    vt::test::WriteFile(file, std::string(300000, 'x'));
    Mk({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", Img1() + "@@" + S(uint64_t{10 * C + T} * 512), file, "::/DATA.BIN"});
  }
  // A table entry with its CHS by the 255/63 geometry.
  static void Chs(uint32_t lba, uint8_t* out) { vt::test::PutChs(lba, out); }
  static void Entry(uint8_t* e, uint8_t type, uint32_t start, uint32_t size, uint32_t rel) {
    vt::test::PutTableEntry(e, type, start, size, rel);
  }
  void Boot() { Mk({vt::test::BinDir() + "/ntmachine", "boot", M().Root()}); }

  TdlgMain* Open() {
    M().Ready({}, false);
    char* argv[] = {const_cast<char*>(kProgram), nullptr};
    form = new TdlgMain(1, argv);
    form->Show();
    QApplication::processEvents();
    return form;
  }
  void CloseForm() {
    if (form) {
      form->hide();
      form->Free();
      form = nullptr;
    }
    if (m_) M().Close();
  }
  QStringList Rows() {
    QStringList rows;
    for (int i = 0; i < form->lbxPartList->Count(); ++i) rows << form->lbxPartList->GetStr(i);
    return rows;
  }
  // Runs `step` while the progress dialog is up, once its item returned,
  // then presses OK.
  void WhenProgressDone(const std::function<void(TdlgProgress*)>& step) {
    auto* poll = new QTimer(form);
    poll->setInterval(20);
    auto* ticks = new int(0);
    QObject::connect(poll, &QTimer::timeout, [=] {
      auto* d = qobject_cast<TdlgProgress*>(QApplication::activeModalWidget());
      if (!d) {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (auto* p = qobject_cast<TdlgProgress*>(w); p && p->isVisible()) d = p;
      }
      if (!d || d->Running() || d->ItemResult() < 0) return;
      if (++*ticks == 2) {
        step(d);
        d->btnOK->click();
        poll->stop();
        delete ticks;
        poll->deleteLater();
      }
    });
    poll->start();
  }

  ScriptedMessageBoxes boxes;
  TdlgMain* form = nullptr;
  std::unique_ptr<vt::test::W32Machine> m_;
};

// What the list must show of a partition sfdisk reports.
struct Expected {
  uint64_t start, size;
  bool logical, active, hidden;
};

TEST_F(Vt40Test, DisplayAgainstTheTools) {
  MakeMachine();
  LayOutDisk1();
  Boot();
  Open();
  ASSERT_FALSE(form->StartupFailed());
  EXPECT_EQ(form->Caption(), QStringLiteral("Vantorel 4.0 by Kestrelond"));
  EXPECT_EQ(form->cbxDrives->count(), 2);
  EXPECT_TRUE(form->mnuDrives->menuAction()->isVisible());
  EXPECT_EQ(form->barStatus->PanelText(1), QStringLiteral("0 operations pending"));
  form->SelectDrive(1, false);
  guitest::Shot(*form, QStringLiteral("vt40nt-disk1"));
  const QStringList rows = Rows();
  // The rows of the partitions sfdisk lists, in order (free slots between).
  std::vector<vt::test::SfdiskPart> parts = vt::test::SfdiskJson(Img1());
  VDrive* d = gEngine->GetDrive(1);
  ASSERT_EQ(rows.size(), d->GetPartitionCount());
  size_t matched = 0;
  for (int i = 0; i < rows.size(); ++i) {
    VPartition* p = d->GetPartition(static_cast<uint16_t>(i));
    QStringList cols = rows[i].split(QLatin1Char('|'));
    SCOPED_TRACE(rows[i].toStdString());
    if (p->IsFree()) {
      EXPECT_EQ(cols.value(1), QStringLiteral("Free Space"));
      continue;
    }
    auto it = std::find_if(parts.begin(), parts.end(), [&](const vt::test::SfdiskPart& s) { return s.start == p->Start(); });
    ASSERT_NE(it, parts.end());
    ++matched;
    const bool logical = it->start > 10 * C && it->start < 40 * C;
    EXPECT_EQ(cols[0].startsWith(QStringLiteral("    ")), logical);
    if (cols.size() < 7) continue;  // a volume that failed to open
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(it->size) / 2048.0);
    EXPECT_EQ(cols[2].remove(QLatin1Char(',')).toStdString(), mb);
    EXPECT_EQ(cols[6], logical ? QStringLiteral("Logical") : QStringLiteral("Primary"));
    if (it->boot) { EXPECT_EQ(cols[5], QStringLiteral("Active")); }
    if (it->type == 0x16) {
      EXPECT_EQ(cols[5], QStringLiteral("Hidden"));
      EXPECT_EQ(cols[1], QStringLiteral("Hidden FAT"));
      EXPECT_TRUE(cols[0].startsWith(QStringLiteral("*:"))) << "a hidden volume has no letter";
    }
    if (it->type == 0x42) { EXPECT_EQ(cols[1], QStringLiteral("Type 42")); }
    if (it->type == 0x82) { EXPECT_EQ(cols[1], QStringLiteral("Linux Swap")); }
    if (it->type == 0x83) { EXPECT_EQ(cols[1], QStringLiteral("Linux Ext2")); }
    if ((it->type == 6 || it->type == 0x16) && p->GetFSKind() == 1) {
      // Label by fatlabel, free space by mdir.
      const std::string vol = M().Path("check.vol");
      Mk({"dd", "if=" + Img1(), "of=" + vol, "bs=512", "skip=" + S(it->start), "count=" + S(it->size), "status=none"});
      const RunResult label = vt::test::Run({"fatlabel", vol});
      std::string l = label.out.substr(0, label.out.find_last_not_of(" \n") + 1);
      EXPECT_TRUE(cols[0].trimmed().endsWith(QString::fromStdString(":" + l))) << l;
      const RunResult dir = vt::test::Run({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-i", vol, "::"});
      std::smatch sm;
      ASSERT_TRUE(std::regex_search(dir.out, sm, std::regex("([0-9 ]+) bytes free"))) << dir.out;
      std::string digits;
      for (char c : sm[1].str()) if (c != ' ') digits += c;
      const double freeMb = std::stod(digits) / 1048576.0;
      EXPECT_NEAR(cols[4].remove(QLatin1Char(',')).toDouble(), freeMb, 0.1);
      std::filesystem::remove(vol);
    }
  }
  EXPECT_EQ(matched, parts.size());

  // The map: boxes and spacers fill the width and 6 pixels more; lettered
  // boxes are at least 19 wide; logical boxes lie inside the extended one.
  const int W = form->pnlDiskMapBase->width();
  int total = 0;
  for (QObject* c : form->pnlDiskMapBase->children())
    if (auto* w = qobject_cast<QWidget*>(c); w && w != form->leadingSpacer) total += w->width();
  EXPECT_LE(std::abs(total - (W + 6)), rows.size()) << "total " << total << " map " << W;
  EXPECT_GE(form->leadingSpacer->width(), 0);
  const QImage map = guitest::Shot(*form->pnlDiskMapBase, QStringLiteral("vt40nt-disk1-map"));
  TPartPanel* extended = nullptr;
  for (int i = 0; i < rows.size(); ++i) {
    TPartPanel* b = form->FindPanel(i);
    ASSERT_NE(b, nullptr);
    VPartition* p = d->GetPartition(static_cast<uint16_t>(i));
    if (p->IsExtended()) extended = b;
    if (p->ulClass == VCLASS_LOGICAL) { EXPECT_EQ(b->parentWidget(), extended) << i; }
    if (p->fs && p->fs->GetDriveLetter() != '*') { EXPECT_GE(b->width(), 19) << i; }
    const QPoint centre = b->mapTo(form->pnlDiskMapBase, QPoint(b->width() / 2, b->height() - 4));
    if (!p->IsExtended() && b->width() > 8) {
      EXPECT_EQ(QColor(map.pixel(centre)), b->Color()) << i;
    }
    if (p->GetFSKind() == 1) { EXPECT_EQ(b->Color(), vcl::clLime) << i; }
    if (p->IsFree()) { EXPECT_EQ(b->Color(), vcl::clGray) << i; }
  }
}

// Selecting by click, keys, right click and the Partitions menu moves the
// bevel, the row and the check mark together; the commands follow.
TEST_F(Vt40Test, SelectionMovesEverywhere) {
  MakeMachine();
  LayOutDisk1();
  Boot();
  Open();
  form->SelectDrive(1, false);
  auto same = [&](int i) {
    EXPECT_EQ(gSelectedPartition, i);
    EXPECT_EQ(form->lbxPartList->ItemIndex(), i);
    for (int k = 0; k < static_cast<int>(form->boxes.size()); ++k) {
      EXPECT_EQ(form->FindPanel(k)->IsSelected(), k == i) << k;
      EXPECT_EQ(form->mnuPartitions->actions()[k]->isChecked(), k == i) << k;
    }
  };
  same(0);
  QTest::mouseClick(form->FindPanel(2), Qt::LeftButton, {}, QPoint(3, 3));
  same(2);
  form->lbxPartList->setFocus();
  QTest::keyClick(form->lbxPartList, Qt::Key_Down);
  same(3);
  QTest::keyClick(form->lbxPartList, Qt::Key_Up);
  same(2);
  form->mnuPartitions->actions()[4]->trigger();
  same(4);
  QTimer::singleShot(0, [this] { form->mnuPartPopup->close(); });
  QTest::mouseClick(form->FindPanel(1), Qt::RightButton, {}, QPoint(3, 3));
  same(1);
  // Commands against the kind of the selected partition.
  VDrive* d = gEngine->GetDrive(1);
  for (int i = 0; i < d->GetPartitionCount(); ++i) {
    form->MenuPartitionClick(i);
    VPartition* p = d->GetPartition(static_cast<uint16_t>(i));
    SCOPED_TRACE(i);
    EXPECT_EQ(form->mnuDelete->isEnabled(), (p->ulLegalOps & VOP_DELETE) != 0);
    EXPECT_EQ(form->tbbtnDelete->isEnabled(), form->mnuDelete->isEnabled());
    EXPECT_EQ(form->mnuCreate->isEnabled(), (p->ulLegalOps & VOP_CREATE) != 0);
    EXPECT_EQ(form->mnuFormat->isEnabled(), p->fs && p->fs->CanFormat());
    if (p->IsFree()) { EXPECT_FALSE(form->mnuDelete->isEnabled()); }
    if (p->IsFree()) { EXPECT_FALSE(form->mnuCheck->isEnabled()); }
    if (p->GetFSKind() == 1 && !p->IsHidden()) { EXPECT_TRUE(form->mnuCheck->isEnabled()); }
    if (p->IsHidden()) { EXPECT_EQ(form->mnuHidePart->text(), QStringLiteral("Unhi&de Partition...")); }
  }
}

TEST_F(Vt40Test, DeleteHideApplyUnderTheProgressDialog) {
  MakeMachine();
  LayOutDisk1();
  Boot();
  const std::string beforeP1 = vt::test::Sha256(M().Img(0));
  Open();
  WatchingBridge watch(gEngine->GetPreferences());
  UIBRIDGE* own = ui;
  ui = &watch;
  form->SelectDrive(1, false);
  VDrive* d = gEngine->GetDrive(1);
  // The unformatted logical at 30C+63: the short question (187/188).
  int unformatted = -1;
  for (int i = 0; i < d->GetPartitionCount(); ++i)
    if (d->GetPartition(static_cast<uint16_t>(i))->Start() == 30 * C + T) unformatted = i;
  ASSERT_GE(unformatted, 0);
  EXPECT_EQ(d->GetPartition(static_cast<uint16_t>(unformatted))->fs->GetFSType(), FS_UNFORMATTED);
  form->MenuPartitionClick(unformatted);
  ASSERT_TRUE(form->mnuDelete->isEnabled());
  boxes.answers = {IDOK};
  form->mnuDelete->trigger();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Delete Partition"));
  EXPECT_EQ(boxes.shown[0].text, QStringLiteral("Are you sure you want to delete this partition?"));
  EXPECT_EQ(form->barStatus->PanelText(1), QStringLiteral("1 operation pending"));
  // A hide queued on the model of the FAT logical.
  VPartition* logFat = nullptr;
  for (int i = 0; i < d->GetPartitionCount(); ++i)
    if (d->GetPartition(static_cast<uint16_t>(i))->Start() == 10 * C + T) logFat = d->GetPartition(static_cast<uint16_t>(i));
  ASSERT_NE(logFat, nullptr);
  ASSERT_EQ(logFat->Hide(1), 0);
  form->RefreshDisplay();
  EXPECT_EQ(form->barStatus->PanelText(1), QStringLiteral("2 operations pending"));
  guitest::Shot(*form, QStringLiteral("vt40nt-pending"));
  const std::string fat1 = M().Path("p1.vol");
  Mk({"dd", "if=" + Img1(), "of=" + fat1, "bs=512", "skip=63", "count=" + S(5 * C - 63), "status=none"});
  const std::string p1Sum = vt::test::Sha256(fat1);

  bool okOn = false, cancelOn = true;
  QString caption;
  WhenProgressDone([&](TdlgProgress* dlg) {
    okOn = dlg->btnOK->isEnabled();
    cancelOn = dlg->btnCancel->isEnabled();
    caption = dlg->Caption();
    guitest::Shot(*dlg, QStringLiteral("vt40nt-batch-progress"));
  });
  boxes.answers = {IDYES};
  form->activateWindow();
  QTest::keyClick(form, Qt::Key_A, Qt::ControlModifier);
  ui = own;
  EXPECT_EQ(boxes.shown.back().text, QStringLiteral("Apply changes now?"));
  EXPECT_EQ(caption, QStringLiteral("Batch Progress"));
  EXPECT_TRUE(okOn);
  EXPECT_FALSE(cancelOn);
  EXPECT_TRUE(std::is_sorted(watch.bars.begin(), watch.bars.end()));
  ASSERT_GE(watch.opLabels.size(), 3u);
  EXPECT_EQ(watch.opLabels[0], "Current operation (1 of 2)");
  EXPECT_EQ(watch.opLabels[1], "Current operation (2 of 2)");
  EXPECT_EQ(watch.opLabels.back(), "All operations completed.");
  EXPECT_TRUE(watch.opTexts[0].starts_with("Deleting partition: ")) << watch.opTexts[0];
  EXPECT_TRUE(watch.opTexts[1].starts_with("Hiding partition: ")) << watch.opTexts[1];
  EXPECT_EQ(watch.opTexts.back(), "");
  EXPECT_EQ(form->barStatus->PanelText(1), QStringLiteral("0 operations pending"));

  // The disk against the tools: the rows equal sfdisk's, the table is sound,
  // the neighbours are unchanged and the FAT volumes clean.
  const std::vector<vt::test::SfdiskPart> parts = vt::test::SfdiskJson(Img1());
  EXPECT_EQ(vt::test::Run({"sfdisk", "--verify", Img1()}).status, 0);
  bool deletedGone = true, hidden = false;
  for (const auto& p : parts) {
    if (p.start == 30 * C + T) deletedGone = false;
    if (p.start == 10 * C + T) hidden = p.type == 0x16;
  }
  EXPECT_TRUE(deletedGone);
  EXPECT_TRUE(hidden);
  d = gEngine->GetDrive(1);
  size_t shownParts = 0;
  for (int i = 0; i < d->GetPartitionCount(); ++i)
    if (!d->GetPartition(static_cast<uint16_t>(i))->IsFree()) ++shownParts;
  EXPECT_EQ(shownParts, parts.size());
  Mk({"dd", "if=" + Img1(), "of=" + fat1, "bs=512", "skip=63", "count=" + S(5 * C - 63), "status=none"});
  EXPECT_EQ(vt::test::Sha256(fat1), p1Sum);
  const std::string log = M().Path("log.vol");
  Mk({"dd", "if=" + Img1(), "of=" + log, "bs=512", "skip=" + S(10 * C + T), "count=" + S(8 * C - T), "status=none"});
  const RunResult fsck = vt::test::Run({"fsck.fat", "-n", log});
  EXPECT_EQ(fsck.status, 0) << fsck.out;
  EXPECT_EQ(vt::test::Run({"env", "MTOOLS_SKIP_CHECK=1", "mtype", "-i", log, "::/DATA.BIN"}).out, std::string(300000, 'x'));
  (void)beforeP1;
}

// Exit with work pending: Cancel keeps it, No writes nothing, Yes applies it.
TEST_F(Vt40Test, ExitWithWorkPending) {
  MakeMachine();
  LayOutDisk1();
  Boot();
  const std::string before = vt::test::Sha256(Img1());
  for (int answer : {IDCANCEL, IDNO}) {
    Open();
    form->SelectDrive(1, false);
    VDrive* d = gEngine->GetDrive(1);
    VPartition* p = nullptr;
    for (int i = 0; i < d->GetPartitionCount(); ++i)
      if (d->GetPartition(static_cast<uint16_t>(i))->Start() == 10 * C + T) p = d->GetPartition(static_cast<uint16_t>(i));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->Hide(1), 0);
    form->RefreshDisplay();
    boxes.answers = {answer};
    form->mnuExit->trigger();
    QApplication::processEvents();
    EXPECT_EQ(boxes.shown.back().text,
              QStringLiteral("Changes have been made to your disk configuration. Do you want to apply the changes?"));
    EXPECT_EQ(boxes.shown.back().flags, MB_YESNOCANCEL | MB_ICONQUESTION);
    EXPECT_EQ(form->isVisible(), answer == IDCANCEL) << answer;
    if (answer == IDCANCEL) { EXPECT_TRUE(gEngine->HasPendingChanges()); }
    CloseForm();
    EXPECT_EQ(vt::test::Sha256(Img1()), before) << answer;
  }
  // Yes applies.
  Open();
  form->SelectDrive(1, false);
  VDrive* d = gEngine->GetDrive(1);
  for (int i = 0; i < d->GetPartitionCount(); ++i)
    if (d->GetPartition(static_cast<uint16_t>(i))->Start() == 10 * C + T) { ASSERT_EQ(d->GetPartition(static_cast<uint16_t>(i))->Hide(1), 0); }
  WhenProgressDone([](TdlgProgress*) {});
  boxes.answers = {IDYES};
  form->mnuExit->trigger();
  QApplication::processEvents();
  EXPECT_FALSE(form->isVisible());
  bool hidden = false;
  for (const auto& p : vt::test::SfdiskJson(Img1()))
    if (p.start == 10 * C + T) hidden = p.type == 0x16;
  EXPECT_TRUE(hidden);
}

// Discard (Ctrl+D) drops the queue and reads the disks again.
TEST_F(Vt40Test, DiscardReloads) {
  MakeMachine();
  LayOutDisk1();
  Boot();
  const std::string before = vt::test::Sha256(Img1());
  Open();
  form->SelectDrive(1, false);
  form->MenuPartitionClick(3);
  VPartition* p = gEngine->GetDrive(1)->GetPartition(3);
  ASSERT_EQ(p->Hide(1), 0);
  form->RefreshDisplay();
  EXPECT_TRUE(form->ttbtnDiscard->isEnabled());
  boxes.answers = {IDYES};
  form->activateWindow();
  QTest::keyClick(form, Qt::Key_D, Qt::ControlModifier);
  EXPECT_EQ(boxes.shown.back().text, QStringLiteral("Discard changes now?"));
  EXPECT_FALSE(gEngine->HasPendingChanges());
  EXPECT_EQ(gSelectedPartition, 0);
  EXPECT_EQ(form->barStatus->PanelText(1), QStringLiteral("0 operations pending"));
  EXPECT_FALSE(form->btnApply->isVisible());
  CloseForm();
  EXPECT_EQ(vt::test::Sha256(Img1()), before);
}

// The refusals of the entry, by machine.ini: the text by number and no
// window (so no disk opened).
TEST_F(Vt40Test, RefusalsByMachine) {
  MakeMachine();
  const std::string ini = vt::test::ReadFile(M().Path("machine.ini"));
  struct Case {
    std::string from, to;
    const char* text;
  };
  const Case cases[] = {
      {"Version=4.0", "Version=95", "This version of Vantorel is built for Windows NT and cannot run in Windows 95.\n"},
      {"Product=Workstation", "Product=Server", "Vantorel cannot run on Windows NT Server.\n"},
      {"Version=4.0", "Version=3.51", "Vantorel can only run on Windows NT Workstation 4.0.\n"},
      {"Version=4.0", "Version=5.0", "Vantorel can only run on Windows NT Workstation 4.0.\n"},
      {"Administrator=1", "Administrator=0",
       "You must have Administrator rights in order to run Vantorel for Windows NT.\n"},
  };
  for (const Case& c : cases) {
    std::string text = ini;
    const size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.from.size(), c.to);
    // A second refusal reason later in the order does not change the text.
    if (c.to != "Administrator=0") text.replace(text.find("Administrator=1"), 15, "Administrator=0");
    vt::test::WriteFile(M().Path("machine.ini"), text);
    M().Ready({}, false);
    boxes.shown.clear();
    char* argv[] = {const_cast<char*>(kProgram), nullptr};
    EXPECT_EQ(WinMain(1, argv), 0);
    ASSERT_EQ(boxes.shown.size(), 1u) << c.to;
    EXPECT_EQ(boxes.shown[0].text.toStdString(), c.text);
    EXPECT_EQ(boxes.shown[0].flags, MB_OK | MB_ICONERROR);
    EXPECT_EQ(gMainForm, nullptr);
    EXPECT_EQ(gEngine, nullptr);
    M().Close();
  }
  vt::test::WriteFile(M().Path("machine.ini"), ini);
}

// One disk: no Drives menu.  A drive marked read-only says so 1.5 s after
// the start and when it is chosen.
TEST_F(Vt40Test, OneDiskAndReadOnlyNotice) {
  m_ = std::make_unique<vt::test::W32Machine>();
  M().MakeWithNtmachine({"--disk", "256M"});
  Open();
  EXPECT_FALSE(form->mnuDrives->menuAction()->isVisible());
  EXPECT_FALSE(form->tmrInitMsg->isActive());
  CloseForm();

  MakeMachine();
  // The preferences record beside the program: drive 0 read-only.
  Open();
  gEngine->GetPreferences()->SetDriveReadOnly(0, 1);
  ASSERT_EQ(enWritePreferences(gEngine->GetPreferences()), 0);
  CloseForm();
  Open();
  EXPECT_TRUE(form->tmrInitMsg->isActive());
  EXPECT_EQ(form->tmrInitMsg->interval(), 1500);
  boxes.shown.clear();
  for (int i = 0; i < 400 && boxes.shown.empty(); ++i) QTest::qWait(10);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Read Only drive"));
  EXPECT_EQ(boxes.shown[0].text, QStringLiteral("This drive has been set as Read-Only in preferences"));
  EXPECT_EQ(boxes.shown[0].flags, MB_OK | MB_ICONINFORMATION);
  form->SelectDrive(1, true);
  EXPECT_EQ(boxes.shown.size(), 1u);  // drive 1 is not read-only
  form->SelectDrive(0, true);
  EXPECT_EQ(boxes.shown.size(), 2u);
  EXPECT_EQ(form->cbxDrives->currentIndex(), 0);
  // A read-only drive offers no operation.
  for (int i = 0; i < static_cast<int>(form->boxes.size()); ++i) {
    form->MenuPartitionClick(i);
    EXPECT_FALSE(form->mnuDelete->isEnabled()) << i;
    EXPECT_FALSE(form->mnuCreate->isEnabled()) << i;
  }
}

}  // namespace

namespace {

// The program itself under xvfb-run: its window is found by title and
// photographed, a second start ends at once, SIGTERM ends it with 0 and the
// disks are as they were.
TEST_F(Vt40Test, TheProgramUnderXvfb) {
  for (const char* t : {"xvfb-run", "xdotool", "import"})
    if (!vt::test::HaveTool(t)) GTEST_SKIP() << t << " missing (scripts/setup installs it)";
  MakeMachine();
  LayOutDisk1();
  Boot();
  // Disk 0's partition table and disk 1 whole stay as they were (the
  // engine's close rewrites the SYSTEM hive's DISK data of the live layout
  // on C:, by design).
  const std::vector<uint8_t> mbr0 = vt::test::ReadSectors(M().Img(0), 0, 63);
  const std::string sum1 = vt::test::Sha256(Img1());
  const std::string shot = guitest::ShotsDir().toStdString() + "/vt40nt-xvfb.png";
  std::filesystem::remove(shot);
  const std::string script =
      "\"$BIN/vt40nt\" & pid=$!\n"
      "id=\n"
      "for i in $(seq 1 150); do\n"
      "  id=$(xdotool search --name 'Vantorel 4.0 by Kestrelond' 2>/dev/null | head -n 1)\n"
      "  [ -n \"$id\" ] && break\n"
      "  sleep 0.1\n"
      "done\n"
      "[ -n \"$id\" ] || { echo 'no window'; kill -KILL $pid; exit 3; }\n"
      "sleep 0.5\n"
      "import -window \"$id\" \"$SHOT\" || echo 'import failed'\n"
      "\"$BIN/vt40nt\"; echo \"second=$?\"\n"
      "kill -TERM $pid; wait $pid; echo \"first=$?\"\n";
  const RunResult r = vt::test::Run({"env", "-u", "QT_QPA_PLATFORM", "BIN=" + vt::test::BinDir(), "SHOT=" + shot, "VT_MACHINE=" + M().Root(),
                                     "xvfb-run", "-a", "sh", "-c", script});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("second=0"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("first=0"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(std::filesystem::exists(shot)) << r.out << r.err;
  EXPECT_EQ(vt::test::ReadSectors(M().Img(0), 0, 63), mbr0);
  EXPECT_EQ(vt::test::Sha256(Img1()), sum1);
}

// A disk that cannot be read at start: its error in words, with its code,
// not the network-letter text; the program ends with 1.
TEST_F(Vt40Test, UnreadableDiskAtStart) {
  MakeMachine();
  std::string ini = vt::test::ReadFile(M().Path("machine.ini"));
  const size_t at = ini.find("Image=disk0.img");
  ASSERT_NE(at, std::string::npos);
  ini.insert(at + 15, "\nBadSectors=0-63");
  vt::test::WriteFile(M().Path("machine.ini"), ini);
  M().Ready({}, false);
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  form = new TdlgMain(1, argv);
  EXPECT_TRUE(form->StartupFailed());
  ASSERT_FALSE(boxes.shown.empty());
  for (const auto& b : boxes.shown) {
    EXPECT_NE(b.caption, QStringLiteral("Drive Letter Conflict Detected.")) << b.text.toStdString();
    EXPECT_EQ(b.caption, QStringLiteral("Error")) << b.text.toStdString();
  }
  // The engine does not open: "Init failed: Error <code>."
  EXPECT_TRUE(std::regex_search(boxes.shown.back().text.toStdString(), std::regex("^Init failed: Error [0-9]+\\.$")))
      << boxes.shown.back().text.toStdString();
}

}  // namespace

namespace {

int IndexAt(uint32_t start) {
  VDrive* d = gEngine->GetDrive(1);
  for (int i = 0; i < d->GetPartitionCount(); ++i)
    if (d->GetPartition(static_cast<uint16_t>(i))->Start() == start) return i;
  return -1;
}

// The delete item: the label to type by file system, checked ignoring case;
// deleting right after a free slot moves the selection up one; the pending
// count in words.
TEST_F(Vt40Test, DeleteItemLabelsSelectionAndPendingTexts) {
  MakeMachine();
  LayOutDisk1();
  Boot();
  Open();
  form->SelectDrive(1, false);
  const std::pair<uint32_t, const char*> labels[] = {
      {5 * C, "HIDDEN"}, {18 * C + T, "EXTL"}, {26 * C + T, "LINUX SWAP"}, {30 * C + T, "UNKNOWN"}, {40 * C, "UNKNOWN"}};
  for (const auto& [start, label] : labels) {
    gSelectedPartition = IndexAt(start);
    CI_DELETE item;
    ASSERT_EQ(item.lError, 0) << start;
    EXPECT_EQ(item.GetDisplayLabel(), label) << start;
    EXPECT_FALSE(item.displayName.empty());
    std::string lower = label;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(item.CheckConfirmText(lower), 0);
    EXPECT_EQ(item.CheckConfirmText(std::string(label) + "X"), 968);
  }
  gSelectedPartition = 99;
  EXPECT_EQ(CI_DELETE().lError, 1);
  // Without the services object the display name is empty.
  CI_UI* services = gCiUi;
  gCiUi = nullptr;
  gSelectedPartition = 0;
  EXPECT_TRUE(CI_DELETE().displayName.empty());
  gCiUi = services;

  // Type 0x42 lies right after a free slot: its deletion moves the selection
  // up one; the first partition's leaves it at 0.
  const int t42 = IndexAt(40 * C);
  ASSERT_GT(t42, 0);
  ASSERT_TRUE(gEngine->GetDrive(1)->GetPartition(static_cast<uint16_t>(t42 - 1))->IsFree());
  form->MenuPartitionClick(t42);
  {
    CI_DELETE item;
    EXPECT_EQ(item.Run(), 0);
  }
  EXPECT_EQ(gSelectedPartition, t42 - 1);
  form->RefreshDisplay();
  form->MenuPartitionClick(0);
  {
    CI_DELETE item;
    EXPECT_EQ(item.Run(), 0);
  }
  EXPECT_EQ(gSelectedPartition, 0);
  form->RefreshDisplay();
  EXPECT_EQ(form->barStatus->PanelText(1), QStringLiteral("2 operations pending"));
  VPartition* logFat = gEngine->GetDrive(1)->GetPartition(static_cast<uint16_t>(IndexAt(10 * C + T)));
  ASSERT_EQ(logFat->Hide(1), 0);
  ASSERT_EQ(logFat->Unhide(1), 0);
  ASSERT_EQ(logFat->Hide(1), 0);
  form->RefreshDisplay();
  EXPECT_EQ(form->barStatus->PanelText(1), QStringLiteral("5 operations pending"));
  EXPECT_TRUE(form->btnApply->isVisible());
  EXPECT_TRUE(form->mnuApplyChanges->isEnabled());
  guitest::Shot(*form, QStringLiteral("vt40nt-five-pending"));

  // Help: the help file beside the program, its contents and its index.
  EXPECT_EQ(Application()->HelpFile, QStringLiteral("C:\\VANTOREL\\vt40.hlp"));
  form->mnuContents->trigger();
  ASSERT_FALSE(Application()->HelpCalls().empty());
  EXPECT_EQ(Application()->HelpCalls().back().command, HELP_FINDER);
  form->mnuIndex->trigger();
  EXPECT_EQ(Application()->HelpCalls().back().command, HELP_PARTIALKEY);
  // A command whose dialog is not there says so in words.
  boxes.shown.clear();
  form->RunDialogCommand("No Such Command");
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_TRUE(boxes.shown[0].text.startsWith(QStringLiteral("Error #991\n"))) << boxes.shown[0].text.toStdString();
  EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Error"));
}

}  // namespace

namespace {

// A queue that touches a busy volume needs the boot-time program: the commit
// asks first (828); Cancel keeps the queue, OK schedules the run and records
// the restart, and the next boot carries the queue out.
TEST_F(Vt40Test, BusyVolumeGoesThroughTheRestart) {
  MakeMachine();
  LayOutDisk1();
  Boot();
  std::string ini = vt::test::ReadFile(M().Path("machine.ini"));
  const size_t at = ini.find("BusyDrives=C");
  ASSERT_NE(at, std::string::npos);
  ini.replace(at, 12, "BusyDrives=C,E");
  vt::test::WriteFile(M().Path("machine.ini"), ini);
  const std::string fat1 = M().Path("p1.vol");
  Mk({"dd", "if=" + Img1(), "of=" + fat1, "bs=512", "skip=63", "count=" + S(5 * C - 63), "status=none"});
  const std::string p1Sum = vt::test::Sha256(fat1);
  const std::string before1 = vt::test::Sha256(Img1());
  for (int answer : {IDCANCEL, IDOK}) {
    Open();
    form->SelectDrive(1, false);
    VPartition* logFat = gEngine->GetDrive(1)->GetPartition(static_cast<uint16_t>(IndexAt(10 * C + T)));
    ASSERT_EQ(logFat->fs->GetDriveLetter(), 'E');
    ASSERT_EQ(logFat->Hide(1), 0);
    form->RefreshDisplay();
    // The dialog ends with whichever button the commit left on.
    auto* poll = new QTimer(form);
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [poll] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<TdlgProgress*>(w); p && p->isVisible() && !p->Running() && p->ItemResult() >= 0) {
          (p->btnOK->isEnabled() ? p->btnOK : p->btnCancel)->click();
          poll->stop();
        }
    });
    poll->start();
    boxes.shown.clear();
    boxes.answers = {IDYES, answer};
    form->mnuApplyChanges->trigger();
    for (int i = 0; i < 100 && poll->isActive(); ++i) QTest::qWait(10);
    ASSERT_GE(boxes.shown.size(), 2u);
    EXPECT_TRUE(boxes.shown[1].text.startsWith(QStringLiteral("One or more of the changes you have made require rebooting")))
        << boxes.shown[1].text.toStdString();
    EXPECT_EQ(boxes.shown[1].flags, MB_OKCANCEL | MB_ICONEXCLAMATION);
    if (answer == IDCANCEL) {
      EXPECT_TRUE(gEngine->HasPendingChanges());
      EXPECT_EQ(form->barStatus->PanelText(1), QStringLiteral("1 operation pending"));
      EXPECT_FALSE(std::filesystem::exists(M().Path("restart")));
      CloseForm();
      EXPECT_EQ(vt::test::Sha256(Img1()), before1);
      continue;
    }
    // The restart is recorded, the window goes and nothing on disk 1 changed yet.
    for (int i = 0; i < 100 && form->isVisible(); ++i) QTest::qWait(10);
    EXPECT_FALSE(form->isVisible());
    CloseForm();
  }
  bool recorded = false;
  for (const auto& e : std::filesystem::directory_iterator(M().Root()))
    if (e.path().filename().string().find("restart") != std::string::npos) recorded = true;
  EXPECT_TRUE(recorded);
  EXPECT_EQ(vt::test::Sha256(Img1()), before1);
  Boot();
  EXPECT_EQ(vt::test::Run({"sfdisk", "--verify", Img1()}).status, 0);
  bool hidden = false;
  for (const auto& p : vt::test::SfdiskJson(Img1()))
    if (p.start == 10 * C + T) hidden = p.type == 0x16;
  EXPECT_TRUE(hidden);
  Mk({"dd", "if=" + Img1(), "of=" + fat1, "bs=512", "skip=63", "count=" + S(5 * C - 63), "status=none"});
  EXPECT_EQ(vt::test::Sha256(fat1), p1Sum);
  const std::string log = M().Path("log.vol");
  Mk({"dd", "if=" + Img1(), "of=" + log, "bs=512", "skip=" + S(10 * C + T), "count=" + S(8 * C - T), "status=none"});
  EXPECT_EQ(vt::test::Run({"fsck.fat", "-n", log}).status, 0);
}

}  // namespace
