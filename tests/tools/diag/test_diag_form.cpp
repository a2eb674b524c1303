// OstrakNT's form offscreen and its report: the lists of one disk, the row
// findings, the error boxes through the message-box service, the start-up
// refusals, the report as text lines (saved with CR LF, copied) and printed
// to PDF (judged by pdfinfo and pdftotext).
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/records.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "platform/win32/vtwindow.h"
#include "platform/win32/win32api.h"
#include "tests/gui/guitest.h"
#include "tests/tools/diag/diag_machine.h"
#include "tools/diag/diskinspector.h"
#include "tools/diag/fmtnum.h"
#include "tools/diag/startup.h"

// Readable failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using diagtest::EntryOfs;
using diagtest::Plant;
using vt::test::W32Machine;

// A whole line of 92 signs, so comparing a report line with it also fails on a separator that is
// too short or too long.
const QString kSep(92, QLatin1Char('='));

// Each test prepares m_ and its disk images first and then calls Open, because the form reads the
// disks while it opens. The message-box service is in place before that, so boxes raised during
// opening land in boxes_.
class DiagForm : public ::testing::Test {
 protected:
  void SetUp() override {
    Application()->SetMessageBoxService(&boxes_);
    m_.windowsDirectory = false;
  }
  void TearDown() override {
    // The form goes first, while the box service it may call is still installed. The service is
    // then unset because boxes_ dies with the fixture and the application would keep a dangling
    // pointer.
    Close();
    Application()->SetMessageBoxService(nullptr);
  }
  // Opens the form over the machine as the program does.
  TDiskInspector* Open() {
    // The machine has to be ready before the form is constructed: TheThreeErrorBoxes finds the
    // boxes of the first disk right after Open, without a show().
    m_.Ready({}, false);
    form_ = new TDiskInspector();
    // A fixed clock makes the report repeatable. Month, day, hour, minute and second are all
    // single digits, so the report's date line also proves the zero padding.
    form_->Clock = [] { return QDateTime(QDate(2026, 3, 7), QTime(9, 5, 4)); };
    form_->resize(900, 640);
    return form_;
  }
  // Tests call this themselves before they hash the images, and TearDown calls it again. Clearing
  // form_ keeps the second call from freeing the form twice.
  void Close() {
    if (form_) form_->Free();
    form_ = nullptr;
    m_.Close();
  }
  // Returns the texts in row order, so the index of a value in the result is also its row number.
  // The tests use this to find a partition's row by its start sector.
  QStringList Column(QTreeWidget* l, int col) {
    QStringList v;
    for (int i = 0; i < l->topLevelItemCount(); ++i) v << l->topLevelItem(i)->text(col);
    return v;
  }
  // An empty box gives a list with one empty string, not an empty list, because split keeps empty
  // parts.
  QStringList BoxLines() { return form_->ErrorMsgBox->toPlainText().split(QLatin1Char('\n')); }
  // ASSERT_NE needs a void function and leaves just this helper: after a missing row the calling
  // test goes on.
  void ClickRow(QTreeWidget* l, int row) {
    QTreeWidgetItem* it = l->topLevelItem(row);
    ASSERT_NE(it, nullptr);
    // visualItemRect is in viewport coordinates and depends on the scroll position. Without
    // scrolling first, the centre of a hidden row could lie outside the viewport and the click
    // would miss it.
    l->scrollToItem(it);
    QTest::mouseClick(l->viewport(), Qt::LeftButton, {}, l->visualItemRect(it).center());
  }

  W32Machine m_;
  // The boxes of a whole test add up in shown, so a test that opens the form twice clears the list
  // in between.
  ScriptedMessageBoxes boxes_;
  TDiskInspector* form_ = nullptr;
};

TEST_F(DiagForm, AMachineWithoutDisksShowsDiskOneEmpty) {
  m_.disks = 0;
  TDiskInspector* f = Open();
  f->show();
  guitest::Shot(*f, QStringLiteral("diag-nodisk"));
  // With no disk the list still offers one entry, and the geometry fields show zeros instead of
  // staying blank.
  ASSERT_EQ(f->HardDiskComboBox->count(), 1);
  EXPECT_EQ(f->HardDiskComboBox->itemText(0), QStringLiteral("Disk 1"));
  EXPECT_EQ(f->HardDisk->text(), QStringLiteral("1"));
  EXPECT_EQ(f->Cylinders->text(), QStringLiteral("0"));
  EXPECT_EQ(f->Heads->text(), QStringLiteral("0"));
  EXPECT_EQ(f->SectorsPerTrack->text(), QStringLiteral("0"));
  EXPECT_EQ(f->PartInfoListView->topLevelItemCount(), 0);
  EXPECT_EQ(f->PartTablesListView->topLevelItemCount(), 0);
  EXPECT_EQ(f->Caption(), QStringLiteral("Ostrakel"));
  EXPECT_TRUE(boxes_.shown.empty());
}

TEST_F(DiagForm, ListsOneDiskAtATimeAndRowsShowTheirFindings) {
  diagtest::MakeDisk(m_.Img(0), diagtest::kCleanLayout);
  diagtest::MakeDisk(m_.Img(1), diagtest::kChainLayout);
  // Byte 2 of a partition entry holds the begin sector in its low six bits. With 3 there, C,H,S
  // 0,1,3 is sector (0 x 255 + 1) x 63 + 3 - 1 = 65, while the entry's start field still says 63.
  Plant(m_.Img(0), EntryOfs(0, 0) + 2, {3});  // begin sector 3: errors 106 and 116
  // Taken after the planted byte and before the form opens, so any later difference comes from the
  // form.
  const std::string sum0 = vt::test::Sha256(m_.Img(0)), sum1 = vt::test::Sha256(m_.Img(1));
  TDiskInspector* f = Open();
  f->show();
  // The entry errors of disk 1 were announced.
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].caption, QStringLiteral("Disk Information"));
  EXPECT_TRUE(boxes_.shown[0].text.startsWith(QStringLiteral("Disk Geometry error(s) were detected for this drive.")));

  ASSERT_EQ(f->HardDiskComboBox->count(), 2);
  EXPECT_EQ(f->HardDiskComboBox->itemText(1), QStringLiteral("Disk 2"));
  EXPECT_EQ(f->Cylinders->text(), QStringLiteral("8"));
  EXPECT_EQ(f->Heads->text(), QStringLiteral("255"));
  EXPECT_EQ(f->SectorsPerTrack->text(), QStringLiteral("63"));
  // Whole cylinders give the size: 8 x 255 x 63 = 128,520 sectors. The expected text comes from
  // sect2mb itself, so this line checks the sector count and not how the megabytes are formatted.
  EXPECT_EQ(f->SizeMB->text(), QString::fromLatin1(sect2mb(8 * 16065)));

  // Table entries: MBR slots, then the logical drive's.
  QTreeWidget* t = f->PartTablesListView;
  ASSERT_EQ(t->topLevelItemCount(), 4);
  // Column 1 counts findings, not lines: the first row's 3 stands for errors 106, 116 and 110,
  // which fill eight lines of the box.
  EXPECT_EQ(Column(t, 1), (QStringList{"3", "0", "0", "0"}));
  // Column 2 is the sector of the table that holds the entry: 0 for the MBR, 32130 for the logical
  // drive's own boot record.
  EXPECT_EQ(Column(t, 2), (QStringList{"0", "0", "0", "32130"}));
  EXPECT_EQ(Column(t, 4), (QStringList{"80", "00", "00", "00"}));
  EXPECT_EQ(Column(t, 7), (QStringList{"3", "1", "1", "1"}));
  EXPECT_EQ(Column(t, 8), (QStringList{"06", "05", "83", "06"}));
  // Starts are absolute sectors, for the logical drive too: 32130 + 63 = 32193.
  EXPECT_EQ(Column(t, 12), (QStringList{"63", "32130", "96390", "32193"}));
  // Row 0 is current before any click, so the click that follows does not change the current row
  // and must fill the box all the same.
  EXPECT_EQ(t->currentItem(), t->topLevelItem(0));

  // A row of three-piece findings: each piece a line of its own.
  ClickRow(t, 0);
  // The numbers follow from the planted sector. The end at C,H,S 1,254,63 is sector (255 + 254) x
  // 63 + 62 = 32129, and 32129 - 65 + 1 = 32065, two fewer than the 32067 in the entry.
  EXPECT_EQ(BoxLines(), (QStringList{"Error #106: Partition didn't begin on head boundary.",
                                     "  ucBeginSector expected to be 1, not 3.",
                                     "Error #116: Starting sector of partition is inconsistent.", "  ulStartSect = 63",
                                     "  Begin C,H,S = 65", "Error #110: Number of sectors in partition is inconsistent.",
                                     "  ucSectors   = 32067", "  end - begin = 32065"}));
  // A row without findings has to replace the text of the row before it, not leave it standing.
  ClickRow(t, 1);
  EXPECT_EQ(BoxLines(), QStringList{"No disk geometry errors detected."});

  // Partitions: grouped numbers, each of its own (several in one row).
  QTreeWidget* p = f->PartInfoListView;
  // Free space takes rows of its own in this list, so rows are looked up by start sector and not
  // by a fixed number. The search text has to carry the grouping commas.
  const QStringList starts = Column(p, 7);
  ASSERT_TRUE(starts.contains(QStringLiteral("96,390")));
  const int linux = static_cast<int>(starts.indexOf(QStringLiteral("96,390")));
  // One cylinder, 255 x 63 = 16,065 sectors. The start is 6 x 16,065 = 96,390.
  EXPECT_EQ(p->topLevelItem(linux)->text(8), QStringLiteral("16,065"));
  EXPECT_EQ(p->topLevelItem(linux)->text(6), QStringLiteral("2"));
  EXPECT_EQ(p->topLevelItem(linux)->text(3), QStringLiteral("Pri"));
  const int boot = static_cast<int>(starts.indexOf(QStringLiteral("63")));
  EXPECT_EQ(p->topLevelItem(boot)->text(3), QStringLiteral("Pri,Boot"));
  const int logical = static_cast<int>(starts.indexOf(QStringLiteral("32,193")));
  ASSERT_GE(logical, 0);
  EXPECT_EQ(p->topLevelItem(logical)->text(3), QStringLiteral("Log"));
  EXPECT_EQ(p->topLevelItem(logical)->text(5), QStringLiteral("32,130"));
  // The extended partition has 64,260 sectors from 32,130. Less the 63 before the logical drive
  // that leaves 64,197, and 32,193 + 64,197 = 96,390, where the next primary begins.
  EXPECT_EQ(p->topLevelItem(logical)->text(8), QStringLiteral("64,197"));
  // Free space has no slot: "None" and "---".
  bool freeRow = false;
  for (int i = 0; i < p->topLevelItemCount(); ++i)
    if (p->topLevelItem(i)->text(5) == QStringLiteral("None")) {
      // The flag makes the test fail when no free row is listed at all; the loop alone would pass
      // without checking anything.
      freeRow = true;
      EXPECT_EQ(p->topLevelItem(i)->text(6), QStringLiteral("---"));
    }
  EXPECT_TRUE(freeRow);
  ClickRow(p, linux);
  EXPECT_EQ(BoxLines(), QStringList{"No partition errors detected."});
  guitest::Shot(*f, QStringLiteral("diag-disk1"));

  // Disk 2: the logical drives not one head behind their boot records.
  f->HardDiskComboBox->setCurrentIndex(1);
  // Qt sends activated for a user's choice but not for setCurrentIndex, so the test calls the
  // click handler itself.
  f->HardDiskComboBoxClick();
  EXPECT_EQ(f->HardDisk->text(), QStringLiteral("2"));
  p = f->PartInfoListView;
  // Cylinder 4 begins at 4 x 16,065 = 64,260, and one track further is 64,323. The list groups the
  // number, while the finding's text writes it as 64323.
  const int fatLogical = static_cast<int>(Column(p, 7).indexOf(QStringLiteral("64,323")));
  ASSERT_GE(fatLogical, 0);
  EXPECT_EQ(p->topLevelItem(fatLogical)->text(1), QStringLiteral("1"));
  // The keyboard moves through the rows and shows each row's findings.
  p->setFocus();
  // The row above is made current first, so that the key press is what brings up the findings of
  // the wanted row. This needs at least one row above it.
  p->setCurrentItem(p->topLevelItem(fatLogical - 1));
  QTest::keyClick(p, Qt::Key_Down);
  EXPECT_EQ(BoxLines(), QStringList{"Error #114: Logical starting at 64323 is not one head away from EPBR."});
  // The boxes of disk 1 are still in the list, hence back(). The first 36 characters are enough to
  // tell which kind of box it was.
  EXPECT_EQ(boxes_.shown.back().text.left(36), QStringLiteral("Partition error(s) were detected for"));
  guitest::Shot(*f, QStringLiteral("diag-disk2"));

  // The form is closed before the hashes are compared, so a write made while it shuts down would
  // be caught too.
  Close();
  EXPECT_EQ(vt::test::Sha256(m_.Img(0)), sum0);
  EXPECT_EQ(vt::test::Sha256(m_.Img(1)), sum1);
}

TEST_F(DiagForm, VolumeColumnMarksMissingAndUnconfirmedLetters) {
  diagtest::MakeDisk(m_.Img(0), diagtest::kCleanLayout);
  TDiskInspector* f = Open();
  // These are the engine's own records, found by disk and start sector. The test edits them in
  // memory and leaves the image alone.
  partition_info_tag* fat = vt::test::PartAt(0, 63);
  partition_info_tag* lnx = vt::test::PartAt(0, 96390);
  partition_info_tag* log = vt::test::PartAt(0, 32193);
  ASSERT_TRUE(fat && lnx && log);
  fat->cDriveLetter = '*';
  std::strcpy(fat->szLabel, "SYSTEM");
  lnx->cDriveLetter = 'E';
  // With this flag clear, the letter is followed by a question mark instead of a colon.
  lnx->ulFlags &= ~PI_OS_LETTER;
  std::strcpy(lnx->szLabel, "LNX");
  log->cDriveLetter = 'D';
  log->ulFlags |= PI_OS_LETTER;
  log->szLabel[0] = 0;
  // Fills the rows again from the edited records. The test relies on this handler not reading the
  // disk anew, which would drop the edits.
  f->HardDiskComboBoxClick();
  const QStringList starts = Column(f->PartInfoListView, 7);
  // starts was read after the refresh, so its indexes match the rows. Each start asked for must
  // exist: indexOf would give -1 and topLevelItem a null pointer.
  auto volume = [&](const char* start) {
    return f->PartInfoListView->topLevelItem(static_cast<int>(starts.indexOf(QLatin1String(start))))->text(0);
  };
  EXPECT_EQ(volume("63"), QStringLiteral("*:SYSTEM"));
  EXPECT_EQ(volume("96,390"), QStringLiteral("E?LNX"));
  EXPECT_EQ(volume("32,193"), QStringLiteral("D:"));
  EXPECT_EQ(volume("32,130"), QString()) << "no letter and no label: empty";
}

TEST_F(DiagForm, TheThreeErrorBoxes) {
  // A disk error: two extended entries (and the second disk is not read).
  diagtest::MakeDisk(m_.Img(0), diagtest::kCleanLayout);
  diagtest::MakeDisk(m_.Img(1), diagtest::kCleanLayout);
  const auto s0 = vt::test::ReadSectors(m_.Img(0), 0, 1);
  // The table begins at byte 446 with 16 bytes an entry, so the copied range is slot 1, the
  // extended partition. Written into slot 3 as well, it gives the MBR two extended entries.
  Plant(m_.Img(0), EntryOfs(0, 3), std::vector<uint8_t>(s0.begin() + 446 + 16, s0.begin() + 446 + 32));
  TDiskInspector* f = Open();
  EXPECT_EQ(f->HardDiskComboBox->count(), 1);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].caption, QStringLiteral("Disk Information"));
  EXPECT_EQ(boxes_.shown[0].text, QStringLiteral("Disk error(s) were detected for this drive. See the 'Errors:' list "
                                                 "for more details."));
  EXPECT_EQ(boxes_.shown[0].flags, MB_OK | MB_ICONERROR);
  // A disk error stands in the box as soon as the form is open, without a click on a row.
  EXPECT_EQ(BoxLines(), QStringList{"Error #100: Partition table contains two extended partitions."});
  Close();

  // Entry and partition errors: begin sector 3 and an overlapping primary.
  boxes_.shown.clear();
  // Building the layout anew removes the second extended entry. Otherwise the disk error would
  // come first again and the two boxes wanted here could not be seen.
  diagtest::MakeDisk(m_.Img(0), diagtest::kCleanLayout);
  std::remove(m_.Img(1).c_str());
  Plant(m_.Img(0), EntryOfs(0, 0) + 2, {3});
  // Bytes 8 to 11 of an entry are its start sector, low byte first. 80,325 is 5 x 16,065, inside
  // the extended partition that runs from 32,130 to 96,389, so the two overlap.
  Plant(m_.Img(0), EntryOfs(0, 2) + 8, diagtest::Le32(80325));
  f = Open();
  // Both kinds are announced on one opening, the geometry box before the partition box.
  ASSERT_EQ(boxes_.shown.size(), 2u);
  EXPECT_EQ(boxes_.shown[0].text,
            QStringLiteral("Disk Geometry error(s) were detected for this drive.\n\nClick on items in the 'Disk Geometry "
                           "Information' list which have non-zero \nvalues in the 'Errors' column for more details "
                           "(shown in the 'Disk & partition errors' box)."));
  EXPECT_EQ(boxes_.shown[1].text,
            QStringLiteral("Partition error(s) were detected for this drive.\n\nClick on items in the 'Partition "
                           "Information' list which have non-zero \nvalues in the 'Errors' column for more details "
                           "(shown in the 'Disk & partition errors' box)."));
  for (const auto& b : boxes_.shown) EXPECT_EQ(b.caption, QStringLiteral("Disk Information"));
  // Entry and partition findings do not count as disk errors: the box says so until a row is
  // clicked.
  EXPECT_EQ(BoxLines(), QStringList{"No disk errors detected."});
}

// The tool only looks: on a machine `ntmachine new` made (C: holds the
// registry hives), with a FAT partition that a cut-short change left typed
// 0x3C and marked in its FAT, every image is unchanged after the form came
// and went, and the partition is shown as found.
TEST_F(DiagForm, NeverWritesADiskNotEvenToFinishACutShortChange) {
  m_.MakeWithNtmachine({"--disk", "128M"});
  // The leading line break puts the section header on a line of its own even if the file ends
  // without one.
  vt::test::WriteFile(m_.Path("machine.ini"), vt::test::ReadFile(m_.Path("machine.ini")) + "\n[Disk1]\nImage=disk1.img\n");
  vt::test::MakeSparseImage(m_.Img(1), 64ull << 20);
  // The partition ends on a cylinder boundary: 63 + 32067 = 32130 = 2 x 16065.
  vt::test::Sfdisk(m_.Img(1), "label: dos\nstart=63, size=32067, type=6\n");
  const std::string vol = m_.Dir() / "vol.img";
  // The volume is formatted as a file of exactly the partition's size and copied into place
  // afterwards. The -h 63 writes the partition's start into the boot sector as its hidden sectors.
  vt::test::MakeSparseImage(vol, 32067ull * 512);
  ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "16", "-h", "63", vol}).status, 0);
  // Without conv=notrunc dd would cut the image off at the end of the copied volume, and the disk
  // would lose the space behind the partition.
  ASSERT_EQ(vt::test::Sh("dd if='" + vol + "' of='" + m_.Img(1) + "' bs=512 seek=63 conv=notrunc status=none").status, 0);
  const auto boot = vt::test::ReadSectors(vol, 0, 1);
  // Bytes 14 and 15 of a FAT boot sector give the number of reserved sectors, low byte first. The
  // first FAT begins right behind them.
  const uint32_t reserved = boot[14] | (boot[15] << 8);
  // A FAT16 entry has two bytes, so entry 1 lies at byte 2 of the FAT. With 4 reserved sectors,
  // for example, the FAT would begin at sector 67 and the entry at byte 67 x 512 + 2 = 34,306.
  Plant(m_.Img(1), (63ull + reserved) * 512 + 2, {0x06, 0x3C});  // FAT entry 1: a change of a type-06 volume
  // Byte 4 of an entry is the partition type. The MBR and the mark in the FAT now both speak of an
  // unfinished change.
  Plant(m_.Img(1), EntryOfs(0, 0) + 4, {0x3C});
  const std::string sum0 = vt::test::Sha256(m_.Img(0)), sum1 = vt::test::Sha256(m_.Img(1));
  TDiskInspector* f = Open();
  ASSERT_EQ(f->HardDiskComboBox->count(), 2) << m_.Log();
  f->HardDiskComboBox->setCurrentIndex(1);
  f->HardDiskComboBoxClick();
  ASSERT_GT(f->PartTablesListView->topLevelItemCount(), 0);
  EXPECT_EQ(f->PartTablesListView->topLevelItem(0)->text(8), QStringLiteral("3C"));
  Close();
  EXPECT_EQ(vt::test::Sha256(m_.Img(0)), sum0);
  EXPECT_EQ(vt::test::Sha256(m_.Img(1)), sum1);
  // Slot 0's type byte is also read back directly, so a failure here names the very byte that
  // changed.
  EXPECT_EQ(vt::test::ReadSectors(m_.Img(1), 0, 1)[446 + 4], 0x3C);
}

TEST_F(DiagForm, StartIsRefusedBesideTheMainProgramAndOnWindows95) {
  m_.Ready({}, false);
  EXPECT_EQ(OstrakStartupRefusal(), 0);
  // A window of the main program's class is enough to count as that program running; no second
  // process is needed.
  HWND main = w32CreateMainWindow(kVantorelWindowClass, "Vantorel");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(OstrakStartupRefusal(), 1);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, QStringLiteral("Cannot run Ostrakel while Vantorel 4.0 is running.\n"));
  EXPECT_EQ(boxes_.shown[0].caption, QStringLiteral("Error"));
  EXPECT_EQ(boxes_.shown[0].flags, MB_OK | MB_ICONERROR);
  DestroyWindow(main);
  // The answer is worked out anew on each call and not remembered from the refusal before.
  EXPECT_EQ(OstrakStartupRefusal(), 0) << "the main program has gone";
  m_.Close();

  boxes_.shown.clear();
  // The lines have to be set before Ready, and the earlier machine closed, for the new version to
  // count.
  m_.machineLines = "Version=95\n";
  m_.Ready({}, false);
  // The two refusals have codes of their own: 1 for the running main program, 2 for Windows 95.
  EXPECT_EQ(OstrakStartupRefusal(), 2);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text,
            QStringLiteral("This version of Ostrakel is built for WinNT and cannot run in Windows 95.\n"));
}

// ---------------------------------------------------------------------------
// The report.

class DiagReport : public DiagForm {
 protected:
  // Two disks; disk 1 with a three-piece finding, disk 2 with sfdisk's chain.
  void MakeTwoDisks() {
    diagtest::MakeDisk(m_.Img(0), diagtest::kCleanLayout);
    diagtest::MakeDisk(m_.Img(1), diagtest::kChainLayout);
    Plant(m_.Img(0), EntryOfs(0, 0) + 2, {3});
    // 96 MB is 96 x 1,048,576 = 100,663,296 bytes, the total the report must show. Like the disks,
    // this has to be set before Open.
    m_.machineLines = "Memory=96\n";
  }
};

TEST(FormatThousands, GroupsLikePythonAndReturnsItsOwnValue) {
  const struct {
    uint64_t n;
    const char* want;  // format(n, ',')
  } cases[] = {{0, "0"},           {999, "999"},           {1000, "1,000"},
               {1234567, "1,234,567"}, {4294967295u, "4,294,967,295"}, {100000, "100,000"}};
  // The cases sit on the edges: 999 and 1000 around the first comma, 100000 where a full leading
  // group must not get a comma in front, and the largest 32-bit value.
  for (const auto& c : cases) EXPECT_EQ(FormatThousands(c.n), QLatin1String(c.want));
  // The text overload groups the digits before the point and leaves the fraction alone.
  EXPECT_EQ(FormatThousands(QStringLiteral("12345.6")), QStringLiteral("12,345.6"));
  // Two values in one expression stay two values.
  EXPECT_EQ(FormatThousands(uint64_t{1234}) + QLatin1Char('|') + FormatThousands(uint64_t{5678901}),
            QStringLiteral("1,234|5,678,901"));
}

TEST_F(DiagReport, TextModeLinesSavedWithCrLfAndCopied) {
  MakeTwoDisks();
  TDiskInspector* f = Open();
  const QStringList lines = f->ReportLines();
  ASSERT_GT(lines.size(), 40);
  const QStringList head{"Kestrelond Ostrakel -- Windows NT Version", "Date Generated:  03/07/26  09:05:04"};
  EXPECT_EQ(lines.mid(0, 2), head);
  // Three notice lines, a blank, five contact lines, a blank.
  for (int i : {2, 3, 4, 6, 7, 8, 9, 10}) EXPECT_FALSE(lines[i].isEmpty()) << i;
  EXPECT_TRUE(lines[5].isEmpty());
  EXPECT_TRUE(lines[11].isEmpty());
  // Memory=96 MB: the figures as Python's format(n, ',') groups them.
  EXPECT_EQ(lines.mid(12, 7),
            (QStringList{"General System Information:", "    Total Physical Memory (bytes):  100,663,296",
                         "    Used Physical Memory: (bytes):  25,165,824",
                         "    Maximum Page File Size: (bytes):  100,663,296",
                         "    Current Page File Size: (bytes):  50,331,648", "", ""}));
  // Disk 1's geometry section, line by line.
  const QStringList disk1{"",
                          kSep,
                          "Disk Geometry Information for Disk 1:    8 Cylinders,  255 Heads,  63 Sectors/Track",
                          "System\tPartSect\t#\tBoot\tBCyl\tHead\tSect\tFS\tECyl\tHead\tSect\tStartSect\tNumSects",
                          kSep,
                          "\t0\t0\t80\t0\t1\t3\t06\t1\t254\t63\t63\t32,067\t",
                          "Error #106: Partition didn't begin on head boundary.",
                          "  ucBeginSector expected to be 1, not 3.",
                          "Error #116: Starting sector of partition is inconsistent.",
                          "  ulStartSect = 63",
                          "  Begin C,H,S = 65",
                          "Error #110: Number of sectors in partition is inconsistent.",
                          "  ucSectors   = 32067",
                          "  end - begin = 32065",
                          "\t0\t1\t00\t2\t0\t1\t05\t5\t254\t63\t32,130\t64,260\t",
                          "\t0\t2\t00\t6\t0\t1\t83\t6\t254\t63\t96,390\t16,065\t",
                          "\t32,130\t0\t00\t2\t1\t1\t06\t5\t254\t63\t32,193\t64,197\t",
                          ""};
  EXPECT_EQ(lines.mid(19, disk1.size()), disk1);
  // 92 "=" separators, two a disk in each section; the title follows the
  // separator directly (no printer-only blank lines).
  int seps = 0;
  for (int i = 0; i < lines.size(); ++i) {
    if (lines[i].startsWith(QLatin1Char('='))) {
      EXPECT_EQ(lines[i], kSep);
      ++seps;
    }
    if (lines[i].startsWith(QStringLiteral("Disk Geometry Information for")) ||
        lines[i].startsWith(QStringLiteral("Partition Information for"))) {
      EXPECT_EQ(lines[i - 1], kSep);
    }
  }
  // Two disks x two sections x two separators.
  EXPECT_EQ(seps, 8);
  EXPECT_EQ(lines.count(QStringLiteral("Partition Information for Disk 1:    ") + QString::fromLatin1(sect2mb(8 * 16065)) +
                       QStringLiteral(" Megabytes")),
            1);
  // Partition rows: ten fields, each followed by a tab; free space as
  // "None" and "--".
  const QString partHeader =
      QStringLiteral("Volume\tPartitionType\tStatus\tSize MB\tPartSect\t#\tStartSect\tTotalSects\tUsedSects\tFreeSects");
  const int ph = static_cast<int>(lines.indexOf(partHeader));
  ASSERT_GT(ph, 0);
  int rows = 0, freeRows = 0;
  // The header is followed by a separator, so the rows begin two lines below it, and an empty line
  // ends the section.
  for (int i = ph + 2; i < lines.size() && !lines[i].isEmpty(); ++i) {
    if (lines[i].startsWith(QStringLiteral("Error")) || lines[i].startsWith(QStringLiteral("Warning")) ||
        lines[i].startsWith(QStringLiteral("Info")))
      continue;
    const QStringList fields = lines[i].split(QLatin1Char('\t'));
    // Ten fields with a tab after each split into eleven parts, the last one empty.
    ASSERT_EQ(fields.size(), 11) << lines[i].toStdString();
    EXPECT_TRUE(fields[10].isEmpty());
    ++rows;
    if (fields[4] == QStringLiteral("None")) {
      ++freeRows;
      EXPECT_EQ(fields[5], QStringLiteral("--"));
    }
    if (fields[6] == QStringLiteral("63")) {
      EXPECT_EQ(fields[2], QStringLiteral("Pri,Boot"));
    }
    if (fields[6] == QStringLiteral("32,193")) {
      EXPECT_EQ(fields[2], QStringLiteral("Log"));
      EXPECT_EQ(fields[4], QStringLiteral("32130")) << "the table sector is not grouped in text";
    }
  }
  // The boot partition, the extended one, its logical drive, the other primary and one stretch of
  // free space make five.
  EXPECT_GE(rows, 5);
  EXPECT_GE(freeRows, 1);

  // Saved: CR LF after every line and nowhere else; the clipboard the same.
  const std::string file = m_.Dir() / "report.txt";
  // Stands in for the file dialog: it fills in the name and returns true, as if the user had
  // confirmed.
  f->SaveDialog1 = [&](QString* name) {
    *name = QString::fromStdString(file);
    return true;
  };
  QTest::mouseClick(f->btnSaveAs, Qt::LeftButton);
  const std::string saved = vt::test::ReadFile(file);
  std::string want;
  // The expected bytes come from lines read earlier, while saving builds its own text. Both agree
  // on the date line because the clock is fixed.
  for (const QString& l : lines) want += l.toStdString() + "\r\n";
  EXPECT_EQ(saved, want);
  // The comparison above would miss a stray CR or LF inside a line, since the expected text is
  // built from the same lines. This loop looks at each byte pair instead.
  for (size_t i = 0; i < saved.size(); ++i) {
    if (saved[i] == '\n') {
      ASSERT_TRUE(i > 0 && saved[i - 1] == '\r') << i;
    }
    if (saved[i] == '\r') {
      ASSERT_TRUE(i + 1 < saved.size() && saved[i + 1] == '\n') << i;
    }
  }
  QTest::mouseClick(f->btnCopy, Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), saved);
  // Cancel writes nothing.
  std::remove(file.c_str());
  f->SaveDialog1 = [](QString*) { return false; };
  f->SaveAsClick();
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A report line as words, commas dropped (the printed partition row groups
// its table sector, the text row does not).
std::string Words(const std::string& text) {
  // The printed text may use the "fi" and "fl" ligatures.
  std::string line = text;
  // The search goes on from the place just replaced. It ends because neither replacement contains
  // a ligature.
  for (const auto& [lig, plain] : {std::pair<std::string, std::string>{"\xEF\xAC\x81", "fi"}, {"\xEF\xAC\x82", "fl"}})
    for (size_t at = line.find(lig); at != std::string::npos; at = line.find(lig, at)) line.replace(at, lig.size(), plain);
  std::istringstream in(line);
  std::string w, out;
  // Splitting at white space makes a tabbed report line and the padded columns of pdftotext equal:
  // both "32,193", tab, "64,197" and the same with blanks become "32193 64197".
  while (in >> w) {
    w.erase(std::remove(w.begin(), w.end(), ','), w.end());
    if (w.empty()) continue;
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The page count comes from pdfinfo and the texts from pdftotext, so the tests can hold one
// against the other.
struct Printed {
  int pages = 0;
  std::vector<std::string> pageTexts;
};

// Prints through the form's own handler, with the dialog replaced by a function that directs the
// printer to a PDF. It uses EXPECT throughout because ASSERT cannot be used in a function that
// returns a value.
Printed PrintToPdf(TDiskInspector* f, const std::string& pdf, int points, QSizeF inches) {
  f->PrinterFont.setPointSize(points);
  f->PrintDialog1 = [&](QPrinter* p) {
    p->setOutputFormat(QPrinter::PdfFormat);
    p->setOutputFileName(QString::fromStdString(pdf));
    p->setPageSize(QPageSize(inches, QPageSize::Inch));
    p->setPageOrientation(QPageLayout::Portrait);
    // Without margins the whole paper height counts, which is what ExpectedPages reckons with.
    p->setFullPage(true);
    return true;
  };
  f->PrintClick();
  Printed r;
  const auto info = vt::test::Run({"pdfinfo", pdf});
  EXPECT_EQ(info.status, 0) << info.err;
  const auto at = info.out.find("Pages:");
  if (at != std::string::npos) r.pages = std::stoi(info.out.substr(at + 6));
  const auto title = info.out.find("Title:");
  EXPECT_NE(title, std::string::npos);
  if (title != std::string::npos) {
    EXPECT_EQ(Words(info.out.substr(title + 6, info.out.find('\n', title) - title - 6)), "Kestrelond Ostrakel");
  }
  const auto text = vt::test::Run({"pdftotext", "-layout", pdf, "-"});
  EXPECT_EQ(text.status, 0) << text.err;
  std::string page;
  // pdftotext ends a page with a form feed. What is left after the last one is kept if it holds
  // words, so trailing white space does not make an extra page.
  for (char c : text.out) {
    if (c == '\f') {
      r.pageTexts.push_back(page);
      page.clear();
    } else {
      page += c;
    }
  }
  if (!Words(page).empty()) r.pageTexts.push_back(page);
  return r;
}

// Pages as the formula gives them: line height = points x dpi / 72 x 1.1,
// lines per page = page height / line height - 4, lines 4 to that limit on
// a page (at least one).
int ExpectedPages(int advances, int points, double heightInches) {
  const int dpi = 300;
  // Each step is cut to whole dots, so the order matters. At 8 points: 33 dots, line height 36,
  // and a 4-inch page gives 1200 / 36 = 33, less 4 is 29 and so 26 lines a page.
  const int px = static_cast<int>(std::lround(points * dpi / 72.0));
  const int lh = static_cast<int>(px * 1.1);
  const int lpp = static_cast<int>(heightInches * dpi) / lh - 4;
  // At 30 points on 3 inches the line height is 137, 900 / 137 is 6, and 6 - 4 - 3 gives -1. The
  // lower bound of 1 keeps the division below from failing.
  const int perPage = std::max(1, lpp - 3);
  // Rounds up: with 26 lines a page, 52 advances need 2 pages and 53 need 3.
  return (advances + perPage - 1) / perPage;
}

TEST_F(DiagReport, PrintedAtEightPointsEveryLineOnceWithFooters) {
  MakeTwoDisks();
  TDiskInspector* f = Open();
  const QStringList lines = f->ReportLines();
  const std::string pdf = m_.Dir() / "report8.pdf";
  // A wide, short page: several pages, every column on the paper.
  const Printed p = PrintToPdf(f, pdf, 8, QSizeF(15, 4));
  // Every text line is one printed line, and each disk's partition section
  // ends with one line more.
  EXPECT_EQ(p.pages, ExpectedPages(static_cast<int>(lines.size()) + 2, 8, 4));
  EXPECT_GT(p.pages, 2);
  ASSERT_EQ(static_cast<int>(p.pageTexts.size()), p.pages);
  std::map<std::string, int> printed, want;
  for (int i = 0; i < p.pages; ++i) {
    std::istringstream in(p.pageTexts[i]);
    std::string l;
    int footers = 0;
    while (std::getline(in, l)) {
      const std::string w = Words(l);
      if (w.empty()) continue;
      // The number must match the page it stands on. A footer with another number is counted as an
      // ordinary line and fails the last check of this test.
      if (w == "Kestrelond Ostrakel -- Page " + std::to_string(i + 1)) {
        ++footers;
        continue;
      }
      ++printed[w];
    }
    EXPECT_EQ(footers, 1) << "page " << i + 1;
  }
  for (const QString& l : lines) {
    const std::string w = Words(l.toStdString());
    // Separators are left out of the wanted lines, so the last loop also fails if the paper shows
    // them as text.
    if (!w.empty() && !l.startsWith(QLatin1Char('='))) ++want[w];
  }
  // The counts must agree and not just the presence, since some lines, such as the column headers,
  // occur once for each disk. A line missing on paper reads as 0.
  for (const auto& [line, n] : want) EXPECT_EQ(printed[line], n) << line;
  for (const auto& [line, n] : printed) EXPECT_EQ(want.count(line), 1u) << "printed only: " << line;
}

TEST_F(DiagReport, APageOfFewerThanEightLineHeightsStillBreaks) {
  MakeTwoDisks();
  TDiskInspector* f = Open();
  const QStringList lines = f->ReportLines();
  const std::string pdf = m_.Dir() / "report30.pdf";
  // 30 points on a 3-inch page: 6 line heights, so one line a page.
  const Printed p = PrintToPdf(f, pdf, 30, QSizeF(56, 3));
  const int advances = static_cast<int>(lines.size()) + 2;
  // Checks the test's own premise, that the chosen size really leaves one line a page, before the
  // PDF is judged by it.
  EXPECT_EQ(ExpectedPages(advances, 30, 3), advances);
  EXPECT_EQ(p.pages, advances);
  ASSERT_EQ(static_cast<int>(p.pageTexts.size()), p.pages);
  for (int i = 0; i < p.pages; ++i)
    EXPECT_NE(Words(p.pageTexts[i]).find("Kestrelond Ostrakel -- Page " + std::to_string(i + 1)), std::string::npos)
        << "page " << i + 1;
  // The first line stands on page 1, the disk title on a page of its own.
  EXPECT_NE(Words(p.pageTexts[0]).find("Kestrelond Ostrakel -- Windows NT Version"), std::string::npos);
}

}  // namespace
