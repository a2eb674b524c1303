/*
 * Shows the disk engine's findings in a window with two lists and a text box, and saves or copies
 * a report as text. FormCreate registers the sink, starts the engine and fills the combo box;
 * ShowDisk then rebuilds the lists for one chosen disk. Each row carries just the address of its
 * record's findings, which a click or key release turns back into text. Partition rows point into
 * engine records and table rows into entries held by sink_, so rows must be cleared before their
 * records go.
 */
#include "tools/diag/diskinspector.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFontDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPageSetupDialog>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksengine.h"
#include "gui/components/wallpaper.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "tools/diag/about.h"
#include "tools/diag/fmtnum.h"

namespace {

// Data role, set on column 0 of a row, that holds the address of the record's finding list as an
// integer. The row does not own that list.
constexpr int kFindingListRole = Qt::UserRole + 1;

// One list column: header text, starting width in pixels, and whether header and cells are
// right-aligned.
struct Column {
  const char* caption;
  int width;
  bool right;
};

// The order here must match the order of the cells ShowDisk builds for a partition. A column added
// in one place needs its cell added in the other, or values land under the wrong header.
constexpr Column kPartColumns[] = {
    {"Volume", 113, false},    {"Errors", 39, true},     {"PartType", 65, false},  {"Status", 63, false},
    {"Size (MB)", 60, true},   {"PartSect", 78, true},   {"#", 30, true},          {"Start Sector", 78, true},
    {"Total Sectors", 78, true}, {"UsedSects", 78, true}, {"FreeSects", 78, true},
};

// Pairs with the fourteen cells ShowDisk builds for a table entry. Head and Sect appear twice:
// first for the beginning of the entry, then for its end.
constexpr Column kEntryColumns[] = {
    {"Volume", 97, false}, {"Errors", 39, true}, {"PartSect", 72, true}, {"#", 27, true}, {"Boot", 34, false},
    {"BCyl", 39, true},    {"Head", 38, true},   {"Sect", 34, true},     {"FS", 33, true}, {"ECyl", 39, true},
    {"Head", 38, true},    {"Sect", 34, true},   {"StartSect", 72, true}, {"NumSects", 72, true},
};

// N is deduced from the array, so the column count follows the table without a separate constant.
template <size_t N>
QTreeWidget* MakeList(QWidget* parent, const Column (&cols)[N]) {
  auto* l = new QTreeWidget(parent);
  l->setRootIsDecorated(false);
  l->setUniformRowHeights(true);
  l->setAllColumnsShowFocus(true);
  l->setSelectionMode(QAbstractItemView::SingleSelection);
  l->setColumnCount(static_cast<int>(N));
  QStringList captions;
  for (const Column& c : cols) captions << QString::fromLatin1(c.caption);
  l->setHeaderLabels(captions);
  for (int i = 0; i < static_cast<int>(N); ++i) {
    l->setColumnWidth(i, cols[i].width);
    l->headerItem()->setTextAlignment(i, (cols[i].right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
  }
  // Without this Qt would widen the last column to fill the list and override its given width.
  l->header()->setStretchLastSection(false);
  return l;
}

// Pass the same column table the list was made with, since it supplies the alignment of each cell.
// Creating the item with the list as parent appends it, and the list then owns it.
template <size_t N>
QTreeWidgetItem* AddRow(QTreeWidget* l, const Column (&cols)[N], const QStringList& cells,
                        const finding_list_tag* findings) {
  auto* item = new QTreeWidgetItem(l, cells);
  for (int i = 0; i < static_cast<int>(N); ++i)
    item->setTextAlignment(i, (cols[i].right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
  // Just the address is kept, so the findings must stay alive and in place for as long as the row
  // exists.
  item->setData(0, kFindingListRole, QVariant::fromValue<quintptr>(reinterpret_cast<quintptr>(findings)));
  return item;
}

// A quiet texture for the panels behind the buttons and around the lists.
QPixmap PanelTexture() {
  QImage img(16, 16, QImage::Format_RGB32);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      // The base grey runs from 206 to 210, and every eighth diagonal is 6 lighter. At x=1, y=0
      // the sum is 206 + 7 % 5 = 208; at 0,0 it is 206 + 0 + 6 = 212. The largest value possible
      // is 216, or 220 for the slightly raised blue, so no channel passes 255.
      const int v = 206 + ((x * 7 + y * 13) % 5) + (((x + y) % 8) == 0 ? 6 : 0);
      img.setPixel(x, y, qRgb(v, v, v + 4));
    }
  return QPixmap::fromImage(img);
}

TWallPaper* MakePanel(QWidget* parent) {
  auto* p = new TWallPaper(parent);
  p->SetBitmap(PanelTexture());
  p->SetBevel(TPanelBevel::bvRaised);
  p->SetBevelWidth(1);
  return p;
}

QString Latin(const char* s) { return QString::fromLatin1(s); }

// Appends to the box without clearing it; callers clear first. A '|' in a finding's text is a line
// break, so "a|b" gives two lines. The guard ends the walk after 100000 findings, even if the
// chain loops back on itself.
void AddFindingLines(QPlainTextEdit* box, const finding_list_tag& list) {
  int guard = 0;
  for (const finding_tag* f = list.head; f && guard < 100000; f = f->next, ++guard)
    for (const QString& piece : QString::fromLatin1(f->text.c_str()).split(QLatin1Char('|')))
      box->appendPlainText(piece);
}

}  // namespace

// The volume text of a partition, as the list and the report show it.
QString VolumeText(const partition_info_tag* p) {
  // Both '*' and zero count as having no drive letter.
  const bool noLetter = p->cDriveLetter == '*' || p->cDriveLetter == 0;
  if (noLetter && p->szLabel[0] == 0) return QString();
  QString v = noLetter ? QStringLiteral("*") : QString(QLatin1Char(p->cDriveLetter));
  // A colon follows a letter flagged PI_OS_LETTER, a question mark any other letter. With the
  // label DATA, letter C gives "C:DATA" or "C?DATA", and no letter gives "*:DATA". With neither
  // letter nor label the text is already empty above.
  v += (p->ulFlags & PI_OS_LETTER) || noLetter ? QLatin1Char(':') : QLatin1Char('?');
  return v + Latin(p->szLabel);
}

// Gives "Pri" or "Log", with ",Boot" added when the partition is active, as in "Pri,Boot".
QString StatusText(const partition_info_tag* p) {
  QString s = IsLogical(p) ? QStringLiteral("Log") : QStringLiteral("Pri");
  if (p->ulFlags & PI_ACTIVE) s += QStringLiteral(",Boot");
  return s;
}

// Builds the widgets first, then the connections, then the dialog functions, and calls CreateForm
// at the very end, when all of them are in place.
TDiskInspector::TDiskInspector(TForm* owner) : TForm(owner), printer_(std::make_unique<QPrinter>(QPrinter::PrinterResolution)) {
  SetCaption(Latin(kOstrakTitle));
  resize(900, 640);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  MainMenu = new QMenuBar(this);
  QMenu* file = MainMenu->addMenu(QStringLiteral("&File"));
  SaveAs1 = file->addAction(QStringLiteral("Save &As..."));
  CopyTo1 = file->addAction(QStringLiteral("Copy to Clipboard"));
  Print1 = file->addAction(QStringLiteral("&Print..."));
  PrinterSetup1 = file->addAction(QStringLiteral("Printer &Setup..."));
  Font2 = file->addAction(QStringLiteral("Printer F&ont..."));
  file->addSeparator();
  About1 = file->addAction(QStringLiteral("About..."));
  file->addSeparator();
  Exit1 = file->addAction(QStringLiteral("&Close"));
  outer->setMenuBar(MainMenu);

  // The top panel: the disk, its size and geometry.
  TWallPaper* top = MakePanel(this);
  auto* tl = new QGridLayout(top);
  tl->setContentsMargins(8, 8, 8, 8);
  auto* driveLabel = new QLabel(QStringLiteral("Physical &Drive:"), top);
  HardDiskComboBox = new QComboBox(top);
  HardDiskComboBox->setMinimumWidth(110);
  driveLabel->setBuddy(HardDiskComboBox);
  SizeMB = new QLabel(top);
  SizeMB->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  SizeMB->setMinimumWidth(70);
  HardDisk = new QLabel(top);
  Cylinders = new QLabel(top);
  Heads = new QLabel(top);
  SectorsPerTrack = new QLabel(top);
  tl->addWidget(driveLabel, 0, 0);
  tl->addWidget(HardDiskComboBox, 0, 1);
  tl->addWidget(SizeMB, 0, 2);
  tl->addWidget(new QLabel(QStringLiteral("MB Total Size"), top), 0, 3);
  auto* geo = new QHBoxLayout;
  geo->addWidget(new QLabel(QStringLiteral("Disk: "), top));
  geo->addWidget(HardDisk);
  geo->addSpacing(16);
  geo->addWidget(new QLabel(QStringLiteral("Cylinders:"), top));
  geo->addWidget(Cylinders);
  geo->addSpacing(16);
  geo->addWidget(new QLabel(QStringLiteral("Heads:"), top));
  geo->addWidget(Heads);
  geo->addSpacing(16);
  geo->addWidget(new QLabel(QStringLiteral("Sectors/Track:"), top));
  geo->addWidget(SectorsPerTrack);
  geo->addStretch(1);
  tl->addLayout(geo, 0, 4);
  tl->setColumnStretch(4, 1);
  outer->addWidget(top);

  // The lists and the findings.
  TWallPaper* middle = MakePanel(this);
  auto* ml = new QVBoxLayout(middle);
  ml->setContentsMargins(8, 6, 8, 6);
  auto* tablesLabel = new QLabel(QStringLiteral("Disk Geometry Information:"), middle);
  PartTablesListView = MakeList(middle, kEntryColumns);
  tablesLabel->setBuddy(PartTablesListView);
  auto* partsLabel = new QLabel(QStringLiteral("Partition Information:"), middle);
  PartInfoListView = MakeList(middle, kPartColumns);
  partsLabel->setBuddy(PartInfoListView);
  auto* errLabel = new QLabel(QStringLiteral("Disk && partition errors:"), middle);
  errLabel->setTextFormat(Qt::PlainText);
  errLabel->setText(QStringLiteral("Disk & partition errors:"));
  ErrorMsgBox = new QPlainTextEdit(middle);
  ErrorMsgBox->setReadOnly(true);
  ErrorMsgBox->setLineWrapMode(QPlainTextEdit::NoWrap);
  ml->addWidget(tablesLabel);
  ml->addWidget(PartTablesListView, 3);
  ml->addWidget(partsLabel);
  ml->addWidget(PartInfoListView, 3);
  ml->addWidget(errLabel);
  ml->addWidget(ErrorMsgBox, 2);
  outer->addWidget(middle, 1);

  // The buttons.
  TWallPaper* bottom = MakePanel(this);
  auto* bl = new QHBoxLayout(bottom);
  bl->setContentsMargins(8, 6, 8, 6);
  btnSaveAs = new QPushButton(QStringLiteral("Save &As..."), bottom);
  btnCopy = new QPushButton(QStringLiteral("Copy to Clipboard"), bottom);
  btnFont = new QPushButton(QStringLiteral("Printer F&ont..."), bottom);
  btnPrint = new QPushButton(QStringLiteral("&Print..."), bottom);
  btnClose = new QPushButton(QStringLiteral("&Close"), bottom);
  for (QPushButton* b : {btnSaveAs, btnCopy, btnFont, btnPrint}) bl->addWidget(b);
  bl->addStretch(1);
  bl->addWidget(btnClose);
  // In a Qt dialog an auto-default button can be pressed by Enter. Turning this off keeps Enter in
  // a list from setting off a save, a print or a close.
  for (QPushButton* b : {btnSaveAs, btnCopy, btnFont, btnPrint, btnClose}) b->setAutoDefault(false);
  outer->addWidget(bottom);

  // The activated signal comes from a user's choice and not from setCurrentIndex. It also fires
  // when the same disk is picked again, which simply rebuilds the view.
  connect(HardDiskComboBox, qOverload<int>(&QComboBox::activated), this, [this](int) { HardDiskComboBoxClick(); });
  connect(PartInfoListView, &QTreeWidget::itemClicked, this, [this] { PartInfoListViewClick(); });
  connect(PartTablesListView, &QTreeWidget::itemClicked, this, [this] { PartTablesListViewClick(); });
  // itemClicked covers the mouse only. The filter lets eventFilter see key releases, so moving
  // through rows with the arrow keys updates the findings as well.
  PartInfoListView->installEventFilter(this);
  PartTablesListView->installEventFilter(this);
  connect(btnSaveAs, &QPushButton::clicked, this, [this] { SaveAsClick(); });
  connect(SaveAs1, &QAction::triggered, this, [this] { SaveAsClick(); });
  connect(btnCopy, &QPushButton::clicked, this, [this] { CopyToClipboardClick(); });
  connect(CopyTo1, &QAction::triggered, this, [this] { CopyToClipboardClick(); });
  connect(btnFont, &QPushButton::clicked, this, [this] { FontClick(); });
  connect(Font2, &QAction::triggered, this, [this] { FontClick(); });
  connect(btnPrint, &QPushButton::clicked, this, [this] { PrintClick(); });
  connect(Print1, &QAction::triggered, this, [this] { PrintClick(); });
  connect(PrinterSetup1, &QAction::triggered, this, [this] { PrinterSetupClick(); });
  connect(About1, &QAction::triggered, this, [this] { AboutClick(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { CloseClick(); });
  connect(Exit1, &QAction::triggered, this, [this] { CloseClick(); });

  // The dialogs are held as replaceable functions. Each returns true only when the user accepts,
  // and this one writes the name only in that case.
  SaveDialog1 = [this](QString* name) {
    QFileDialog d(this, QStringLiteral("Save As"));
    d.setAcceptMode(QFileDialog::AcceptSave);
    d.setDefaultSuffix(QStringLiteral("txt"));
    d.setNameFilters({QStringLiteral("Text files (*.txt)"), QStringLiteral("All files (*.*)")});
    if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return false;
    *name = d.selectedFiles().first();
    return true;
  };
  PrintDialog1 = [this](QPrinter* p) {
    QPrintDialog d(p, this);
    return d.exec() == QDialog::Accepted;
  };
  PrinterSetupDialog1 = [this](QPrinter* p) {
    QPageSetupDialog d(p, this);
    return d.exec() == QDialog::Accepted;
  };
  // The caller's font is changed only on acceptance, so a cancelled dialog leaves it as it was.
  FontDialog1 = [this](QFont* f) {
    bool ok = false;
    const QFont chosen = QFontDialog::getFont(&ok, *f, this, QStringLiteral("Printer Font"));
    if (ok) *f = chosen;
    return ok;
  };
  Clock = [] { return QDateTime::currentDateTime(); };

  CreateForm();
}

// The lists are still alive here, because Qt deletes child widgets in the base class destructor,
// after this body has run. StopEngine can therefore still clear them.
TDiskInspector::~TDiskInspector() { StopEngine(); }

// Runs from both FormDestroy and the destructor. The flag is dropped first, so whichever call
// comes second does nothing, and so does a call before the engine was started.
void TDiskInspector::StopEngine() {
  if (!engineOpen_) return;
  engineOpen_ = false;
  // The lists point into the findings: empty them before the records go.
  PartInfoListView->clear();
  PartTablesListView->clear();
  enStopEngine();
  // The sink is taken away after the engine has stopped, so the engine has it for its whole run.
  ksSetFindingSink(nullptr);
}

// Needs the widgets from the constructor, since it fills the combo box and calls ShowDisk.
void TDiskInspector::FormCreate() {
  PrinterFont = QFont(QStringLiteral("Arial"));
  PrinterFont.setPointSize(8);
  // Printed pages of the time: 300 dots an inch keeps the columns, which
  // are given in device units, wide enough for their numbers.
  printer_->setResolution(300);

  // Must come before enStartEngine, so that what is reported while the disks are being read
  // reaches sink_.
  ksSetFindingSink(&sink_);
  engineOpen_ = true;
  uint32_t status = 0;
  // No command line: no switch applies.  Whatever disks were read are shown.
  (void)enStartEngine(KSCMD_SPLIT, nullptr, 0, nullptr, &status);

  disk_info_tag* d = nullptr;
  ksGetDiskInfo(&d);
  // The walk stops at the end of the chain or after KS_MAX_DISKS records. Disk numbers start at
  // zero inside the engine and at one on screen, so number 0 is listed as "Disk 1".
  for (int n = 0; d && n < KS_MAX_DISKS; d = d->pNext, ++n)
    HardDiskComboBox->addItem(QStringLiteral("Disk %1").arg(d->usDiskNum + 1));
  // A machine without disks still shows disk 1, empty.
  if (HardDiskComboBox->count() == 0) HardDiskComboBox->addItem(QStringLiteral("Disk 1"));
  HardDiskComboBox->setCurrentIndex(0);
  // setCurrentIndex does not emit activated, so the first disk has to be shown by hand.
  ShowDisk(0);
}

void TDiskInspector::FormDestroy() { StopEngine(); }

void TDiskInspector::HardDiskComboBoxClick() { ShowDisk(HardDiskComboBox->currentIndex()); }

// Rebuilds the whole view for one disk. The index serves both as the position in the engine's
// chain and as the disk number matched against table entries, so the chain has to run in disk
// number order from 0. An index past the end shows an empty disk.
void TDiskInspector::ShowDisk(int index) {
  PartTablesListView->clear();
  PartInfoListView->clear();
  disk_info_tag* disk = nullptr;
  ksGetDiskInfo(&disk);
  for (int i = 0; disk && i < index; ++i) disk = disk->pNext;
  static const disk_info_tag kNoDisk{};
  const disk_info_tag* d = disk ? disk : &kNoDisk;

  // Widening the first factor makes the whole product 64-bit, so it cannot wrap at 32 bits. For
  // example, 16383 cylinders, 16 heads and 63 sectors give 16,514,064.
  const uint64_t sects = uint64_t{d->usCylinders} * d->usHeads * d->usSectsPerTrack;
  // SectMb is given a 32-bit count, so a larger product is held at the maximum instead of wrapping
  // round to a small size.
  SizeMB->setText(SectMb(sects > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sects)));

  ErrorMsgBox->clear();
  if (!d->findings.head)
    ErrorMsgBox->appendPlainText(QStringLiteral("No disk errors detected."));
  else
    AddFindingLines(ErrorMsgBox, d->findings);
  // Only findings of the kind FINDING_ERROR raise the message; the box above lists the others too.
  if (ksCountFindings(d->findings, FINDING_ERROR) > 0)
    Application()->MessageBox(
        QStringLiteral("Disk error(s) were detected for this drive. See the 'Errors:' list for more details."),
        QStringLiteral("Disk Information"), MB_OK | MB_ICONERROR, this);

  HardDisk->setText(QString::number(index + 1));
  Cylinders->setText(QString::number(d->usCylinders));
  Heads->setText(QString::number(d->usHeads));
  SectorsPerTrack->setText(QString::number(d->usSectsPerTrack));

  int entryErrors = 0;
  int guard = 0;
  // The sink keeps the entries of all disks in one chain, so the whole chain is walked and other
  // disks' entries are skipped. The guard bounds the walk at a million entries.
  for (table_entry_tag* e = sink_.FirstEntry(); e && guard < 1000000; e = e->next, ++guard) {
    if (!disk || e->usDiskNum != index) continue;
    // PI_NO_SLOT marks an entry without a table slot. Its sector and slot number would mean
    // nothing, so words or dashes stand in for them.
    const bool noSlot = e->ucSlot == PI_NO_SLOT;
    // The cells follow kEntryColumns. The Boot and FS bytes are shown as two upper-case hex digits
    // padded with zero, so 10 appears as "0A"; the other numbers are decimal.
    QStringList cells{Latin(e->szLabel),
                      QString::number(ksCountFindings(e->findings)),
                      noSlot ? QStringLiteral("None") : QString::number(e->ulTableSect),
                      noSlot ? QStringLiteral("--") : QString::number(e->ucSlot),
                      QStringLiteral("%1").arg(e->ucBootInd, 2, 16, QLatin1Char('0')).toUpper(),
                      QString::number(e->ulBeginCyl),
                      QString::number(e->ulBeginHead),
                      QString::number(e->ulBeginSect),
                      QStringLiteral("%1").arg(e->ucType, 2, 16, QLatin1Char('0')).toUpper(),
                      QString::number(e->ulEndCyl),
                      QString::number(e->ulEndHead),
                      QString::number(e->ulEndSect),
                      QString::number(e->ulStart),
                      QString::number(e->ulNumSects)};
    AddRow(PartTablesListView, kEntryColumns, cells, &e->findings);
    entryErrors += ksCountFindings(e->findings, FINDING_ERROR);
  }
  // Selecting the first row from code does not emit itemClicked, so the text box keeps the disk's
  // own findings until the user clicks a row or releases a key in a list.
  if (PartTablesListView->topLevelItemCount() > 0) {
    PartTablesListView->setCurrentItem(PartTablesListView->topLevelItem(0));
    PartTablesListView->topLevelItem(0)->setSelected(true);
  }
  // One message covers the disk, however many entries have errors; the total is gathered in the
  // loop above.
  if (entryErrors > 0)
    Application()->MessageBox(
        QStringLiteral("Disk Geometry error(s) were detected for this drive.\n\nClick on items in the 'Disk Geometry "
                       "Information' list which have non-zero \nvalues in the 'Errors' column for more details (shown "
                       "in the 'Disk & partition errors' box)."),
        QStringLiteral("Disk Information"), MB_OK | MB_ICONERROR, this);

  int partErrors = 0;
  if (disk) {
    // Partition rows come from the engine's records for this disk, not from the sink. That is why
    // StopEngine has to clear this list before it stops the engine.
    for (partition_info_tag* p : Records(disk)) {
      const bool noSlot = p->ucSlot == PI_NO_SLOT;
      // The cells follow kPartColumns. Sector numbers go through FormatThousands here, while the
      // table entries above show theirs as plain digits.
      QStringList cells{VolumeText(p),
                        QString::number(ksCountFindings(p->findings)),
                        Latin(PtName(p, 1)),
                        StatusText(p),
                        SectMb(p->ulSize),
                        noSlot ? QStringLiteral("None") : FormatThousands(p->ulEpbrSect),
                        noSlot ? QStringLiteral("---") : QString::number(p->ucSlot),
                        FormatThousands(p->ulStart),
                        FormatThousands(p->ulSize),
                        FormatThousands(p->ulUsed),
                        FormatThousands(p->ulFree)};
      AddRow(PartInfoListView, kPartColumns, cells, &p->findings);
      partErrors += ksCountFindings(p->findings, FINDING_ERROR);
    }
  }
  if (PartInfoListView->topLevelItemCount() > 0) {
    PartInfoListView->setCurrentItem(PartInfoListView->topLevelItem(0));
    PartInfoListView->topLevelItem(0)->setSelected(true);
  }
  if (partErrors > 0)
    Application()->MessageBox(
        QStringLiteral("Partition error(s) were detected for this drive.\n\nClick on items in the 'Partition "
                       "Information' list which have non-zero \nvalues in the 'Errors' column for more details (shown "
                       "in the 'Disk & partition errors' box)."),
        QStringLiteral("Disk Information"), MB_OK | MB_ICONERROR, this);
}

// Replaces the text box's content with one row's findings, or with the given text when there are
// none. Without a current row it leaves the box alone.
void TDiskInspector::ShowRowFindings(QTreeWidgetItem* item, const char* none) {
  if (!item) return;
  // Turns the stored integer back into the pointer AddRow put there. It is read straight away, so
  // a row that outlived its record would lead to freed memory.
  const auto* list = reinterpret_cast<const finding_list_tag*>(item->data(0, kFindingListRole).value<quintptr>());
  ErrorMsgBox->clear();
  if (!list || !list->head)
    ErrorMsgBox->appendPlainText(Latin(none));
  else
    AddFindingLines(ErrorMsgBox, *list);
}

void TDiskInspector::PartInfoListViewClick() {
  if (PartInfoListView->topLevelItemCount() == 0) return;
  // Uses the current row, not the one carried by the signal, so the same method serves both clicks
  // and keys.
  ShowRowFindings(PartInfoListView->currentItem(), "No partition errors detected.");
}

void TDiskInspector::PartTablesListViewClick() {
  if (PartTablesListView->topLevelItemCount() == 0) return;
  ShowRowFindings(PartTablesListView->currentItem(), "No disk geometry errors detected.");
}

bool TDiskInspector::eventFilter(QObject* watched, QEvent* e) {
  // The list moves its current row on the key press, so by the release currentItem is already the
  // new row.
  if (e->type() == QEvent::KeyRelease) {
    if (watched == PartInfoListView) PartInfoListViewClick();
    if (watched == PartTablesListView) PartTablesListViewClick();
  }
  // The event is passed on and not swallowed, so the lists keep their normal key handling.
  return TForm::eventFilter(watched, e);
}

// Both saving and copying take their lines from here, so the file and the clipboard hold the same
// report.
QStringList TDiskInspector::ReportLines() {
  QStringList lines;
  int lineNo = 4;
  BuildReport(kTextMode, &lines, 0, 0, lineNo, QRect());
  return lines;
}

void TDiskInspector::SaveAsClick() {
  QString name;
  // A missing dialog function, a cancel or an empty name ends the save before the report is built.
  if (!SaveDialog1 || !SaveDialog1(&name) || name.isEmpty()) return;
  const QStringList lines = ReportLines();
  QByteArray data;
  // Each line, the last included, ends in a carriage return and line feed. The file is Latin-1, so
  // characters outside that set are not kept.
  for (const QString& l : lines) data += l.toLatin1() + "\r\n";
  QFile f(name);
  // The checks run in order and stop at the first failure. QFile buffers its writes, so the flush
  // brings out errors such as a full disk while they can still be reported. Opening already
  // empties an existing file, so a failed write does not leave the old content behind.
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size() || !f.flush()) {
    Application()->MessageBox(QStringLiteral("Cannot write %1: %2").arg(name, f.errorString()),
                              QStringLiteral("Error"), MB_OK | MB_ICONERROR, this);
    return;
  }
  f.close();
}

void TDiskInspector::CopyToClipboardClick() {
  QString text;
  for (const QString& l : ReportLines()) text += l + QStringLiteral("\r\n");
  // The clipboard gets the text as Unicode, without the Latin-1 step used for the file.
  QApplication::clipboard()->setText(text);
}

void TDiskInspector::FontClick() {
  // The dialog works on a copy, and PrinterFont changes only when it returns true.
  QFont f = PrinterFont;
  if (FontDialog1 && FontDialog1(&f)) PrinterFont = f;
}

void TDiskInspector::PrinterSetupClick() {
  // The dialog gets the form's own printer object, so accepted settings stay on it for as long as
  // the form lives.
  if (PrinterSetupDialog1) PrinterSetupDialog1(printer_.get());
}

void TDiskInspector::AboutClick() {
  auto* about = new TAbout(this);
  about->ShowModal();
  // Freed here because the form would otherwise keep each about box as a child until it is
  // destroyed itself.
  about->Free();
}

void TDiskInspector::CloseClick() {
  // The rows point at the entries' findings: they go first.
  PartTablesListView->clear();
  // Drops the table entries only. The partition rows can stay, since they point at engine records,
  // which live on until StopEngine.
  sink_.ClearEntries();
  Close();
}
