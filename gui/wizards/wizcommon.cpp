/*
 * Holds what the disk wizards share: size arithmetic, the welcome, drive and advanced pages, and
 * the wizard base that ties them together. FillDrives lists the disks and gives each file system
 * its starting wizard options; the advanced page shows and edits those same options, which live in
 * the VFileSystem objects and not in the page. OpenAdvanced makes a new advanced page for the
 * selected disk, stores it in the wizard's page array, fills it and runs it as a modal dialog.
 * Sizes are kept in 512-byte sectors and turned into MB for display and input.
 */
#include "gui/wizards/wizcommon.h"

#include <algorithm>
#include <cmath>

#include "engine/core/kernel/uibridge.h"
#include "engine/core/msgs/btformat.h"
#include "gui/dialogs/cibase.h"
#include "gui/dialogs/vmodelqt.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"

namespace wiz {

QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }

// Gives one decimal: 2048 sectors are "1.0" and 5000 sectors are "2.4".
QString MB(uint64_t sectors) {
  return QString::number(static_cast<double>(sectors) * 512.0 / 1048576.0, 'f', 1);
}

// Reads digits up to the first other character: "102.4" gives 102, and an empty text or one that
// begins with a letter gives 0.
uint32_t LeadingMB(const QString& text) {
  const QString t = text.trimmed();
  uint64_t v = 0;
  for (const QChar c : t) {
    if (!c.isDigit()) break;
    v = v * 10 + static_cast<uint64_t>(c.digitValue());
    // Testing after each digit stops a long number before the 64-bit value can overflow; the
    // result is then the largest 32-bit number.
    if (v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(v);
}

// The product is formed in 64 bits and then capped: 100 MB are 204800 sectors, while 2097152 MB
// would be 2^32 sectors, one more than fits, and give 0xFFFFFFFF.
uint32_t MBToSectors(uint64_t mb) {
  const uint64_t s = mb * 1048576ull / 512ull;
  return static_cast<uint32_t>(std::min<uint64_t>(s, 0xFFFFFFFFull));
}

// The greater of used space plus 20 percent and used space plus 204800 sectors (100 MB). With 100
// MB used the second wins and gives 200 MB; with 1000 MB used the first wins and gives 1200 MB.
// The two meet at 500 MB.
uint32_t DefaultMinimum(uint32_t used) {
  const uint64_t a = static_cast<uint64_t>(static_cast<double>(used) * 1.2);
  const uint64_t b = uint64_t{used} + 204800;
  return static_cast<uint32_t>(std::min<uint64_t>(std::max(a, b), 0xFFFFFFFFull));
}

// Returns the flag it was given, so a caller can show the message and decide whether to go on in
// one step.
bool ReadOnlyNotice(bool flag, const QString& text) {
  if (!flag) return false;
  Application()->MessageBox(text, QStringLiteral("Vantorel"), MB_OK | MB_ICONINFORMATION, nullptr);
  return true;
}

uint32_t Addressable(const VDrive* d) { return d ? d->ulEndSect : 0; }

// Sets the options of each file system on the disk anew, so choices made earlier on the advanced
// page are lost. Partitions without a file system are passed over.
void ResetOptions(VDrive* d, OptionsReset kind) {
  if (!d) return;
  for (uint16_t i = 0; i < d->GetPartitionCount(); ++i) {
    VPartition* p = d->GetPartition(i);
    if (!p || !p->fs) continue;
    const uint32_t used = static_cast<uint32_t>(std::max<int32_t>(p->fs->GetUsedSects(), 0));
    // Take a 300 MB partition with 250 MB used: the default minimum is 350 MB, more than the
    // partition has. Rebalance passes 8 with the minimum cut to 300 MB; the other kinds pass 2,
    // the bit the advanced page shows as resizing not allowed, also with 300 MB.
    const uint32_t minimum = DefaultMinimum(used);
    if (kind == OptionsReset::Rebalance)
      p->fs->SetWizardOptions(8, std::min(minimum, p->Size()));
    else if (p->Size() < minimum)
      p->fs->SetWizardOptions(2, p->Size());
    else
      p->fs->SetWizardOptions(8, minimum);
  }
}

void ShowError(int code) {
  // Without a user interface object the error is dropped silently.
  if (ui) ui->DisplayError(code, 96, 0, 0, 0);
}

QLabel* Text(QWidget* parent, const char* name, const QString& text, int x, int y, int w, int h, bool bold) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setGeometry(x, y, w, h);
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  if (bold) {
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
  }
  return l;
}

}  // namespace wiz

using wiz::Msg;

using wiz::Text;

namespace {

QString ClassName(uint32_t cls) {
  switch (cls) {
    case 0: return Msg(1248);
    case VCLASS_PRIMARY: return Msg(1252);
    case VCLASS_EXTENDED: return Msg(1251);
    case VCLASS_LOGICAL: return Msg(1247);
    // A class value without a case of its own still gets a text, so the column isn't left blank.
    default: return Msg(1254);
  }
}

}  // namespace

// --- Welcome ----------------------------------------------------------------

TfrmCreateWelcome::TfrmCreateWelcome(TForm* owner) : TfrmBaseWizardPage(owner) {
  lblPageHeader->setText(QStringLiteral("Create new partition"));
  lblWelcome = Text(this, "lblWelcome", QStringLiteral("This wizard will help you create a new partition on your hard drive."),
                    16, 44, 340, 40);
  lblNote = Text(this, "lblNote",
                 QStringLiteral("IMPORTANT! You need to know that creating a new partition can possibly change the drive "
                                "letters of existing drives. The Lettrune utility will help you manage drive letter changes."),
                 16, 96, 340, 60);
  lblHints = Text(this, "lblHints", QStringLiteral("Click Hints at any time for helpful information."), 16, 170, 340, 20);
}

// --- Drive page ---------------------------------------------------------------

TfrmCreateDrive::TfrmCreateDrive(TForm* owner) : TfrmBaseWizardPage(owner) {
  lblPageHeader->setText(QStringLiteral("Select hard drive"));
  lblDrives = Text(this, "lblDrives", QStringLiteral("Select the physical hard drive where the new partition will be created."),
                   16, 38, 340, 32);
  hdrDrives = new THeaderControl(this);
  hdrDrives->setObjectName(QStringLiteral("hdrDrives"));
  hdrDrives->AddSection(QStringLiteral("Disk #"), 59);
  hdrDrives->AddSection(QStringLiteral("Size"), 94);
  hdrDrives->AddSection(QStringLiteral("Drive letters"), 220);
  hdrDrives->setGeometry(16, 76, 340, 18);
  // The header serves as a caption row; disabled, it takes no clicks.
  hdrDrives->setEnabled(false);
  lstDrives = new TColumnList(this);
  lstDrives->setObjectName(QStringLiteral("lstDrives"));
  lstDrives->setGeometry(16, 94, 340, 110);
  // The column starts follow the header's sections: the second section begins at 59 and the third
  // at 59 + 94 = 153, and the texts start a pixel or two further right.
  lstDrives->SetPos(1, 4);
  lstDrives->SetPos(2, 60);
  lstDrives->SetPos(3, 155);
  btnAdvanced = new QPushButton(QStringLiteral("&Advanced..."), this);
  btnAdvanced->setObjectName(QStringLiteral("btnAdvanced"));
  btnAdvanced->setGeometry(256, 212, 100, 25);
  btnAdvanced->setAutoDefault(false);
  connect(btnAdvanced, &QPushButton::clicked, this, [this] {
    // The page doesn't know its wizard; the button does nothing until OnAdvanced has been set.
    if (OnAdvanced) OnAdvanced();
  });
}

void TfrmCreateDrive::PageEntered() { lstDrives->setFocus(); }

// The row number doubles as the disk index, because FillDrives adds one row for each drive in
// engine order. Leaving a drive out there would break this.
int TfrmCreateDrive::SelectedDisk() const { return lstDrives->ItemIndex(); }

// Filling the list also resets the wizard options of every disk, not just of the one selected
// later.
void TfrmCreateDrive::FillDrives(wiz::OptionsReset kind) {
  lstDrives->Clear();
  if (!gEngine) return;
  for (uint32_t i = 0; i < gEngine->GetDriveCount(); ++i) {
    VDrive* d = gEngine->GetDrive(i);
    QString letters;
    for (uint16_t k = 0; k < d->GetPartitionCount(); ++k) {
      const VPartition* p = d->GetPartition(k);
      const char c = p->fs ? p->fs->GetDriveLetter() : '*';
      // Each letter is added with a trailing separator, and the last one is cut off after the
      // loop: "C:, D:, " becomes "C:, D:".
      if (c >= 'B' && c <= 'Z') letters += QString(QLatin1Char(c)) + QStringLiteral(":, ");
    }
    if (letters.endsWith(QStringLiteral(", "))) letters.chop(2);
    wiz::ResetOptions(d, kind);
    // The bars separate the columns. The number shown counts from 1, while the value stored with
    // the row is the engine's index from 0.
    lstDrives->Add(QString::number(i + 1) + QLatin1Char('|') + wiz::MB(wiz::Addressable(d)) + Msg(1219) +
                       QLatin1Char('|') + letters,
                   static_cast<int>(i));
  }
  if (lstDrives->Count() > 0) lstDrives->SetItemIndex(0);
}

// --- Advanced page -------------------------------------------------------------

TfrmAdvanced::TfrmAdvanced(TForm* owner) : TfrmBaseWizardPage(owner) {
  // This page is larger than the base page, so the size and the texture set by the base
  // constructor are replaced.
  setFixedSize(515, 352);
  imgTexture->setGeometry(0, 0, 515, 352);
  HelpContext = 164;
  lblContinue->hide();
  lblPageHeader->setGeometry(16, 8, 480, 22);
  lblDriveMapPrompt = Text(this, "lblDriveMapPrompt", QStringLiteral("Disk map"), 16, 36, 200, 16);
  pnlCurrent = new QFrame(this);
  pnlCurrent->setObjectName(QStringLiteral("pnlCurrent"));
  pnlCurrent->setGeometry(16, 54, 483, 40);
  lblPartitions = Text(this, "lblPartitions", QStringLiteral("&Partitions"), 16, 102, 200, 16);
  hdrPartitions = new THeaderControl(this);
  hdrPartitions->setObjectName(QStringLiteral("hdrPartitions"));
  const struct {
    const char* t;
    int w;
  } cols[] = {{"Volume", 59}, {"Type", 116}, {"Size MB", 78}, {"Used MB", 74}, {"Free MB", 71}, {"Pri/Log", 90}};
  for (const auto& c : cols) hdrPartitions->AddSection(QString::fromLatin1(c.t), c.w);
  hdrPartitions->setGeometry(16, 120, 483, 18);
  hdrPartitions->setEnabled(false);
  lstPartitions = new TColumnList(this);
  lstPartitions->setObjectName(QStringLiteral("lstPartitions"));
  lstPartitions->setGeometry(16, 138, 483, 90);
  // Six text positions for the six header sections above; a change to a section's width needs a
  // matching change here.
  const int pos[] = {4, 60, 178, 256, 330, 400};
  for (int i = 0; i < 6; ++i) lstPartitions->SetPos(i + 1, pos[i]);
  lblPartitions->setBuddy(lstPartitions);
  lblAdvancedSettings = Text(this, "lblAdvancedSettings", QStringLiteral("Settings for selected partition"), 16, 236, 300, 16);
  chkAllowMove = new QCheckBox(QStringLiteral("&Allow wizard to move partition"), this);
  chkAllowMove->setObjectName(QStringLiteral("chkAllowMove"));
  chkAllowMove->setGeometry(24, 256, 240, 18);
  chkAllowResize = new QCheckBox(QStringLiteral("Allow wizard to r&esize partition"), this);
  chkAllowResize->setObjectName(QStringLiteral("chkAllowResize"));
  chkAllowResize->setGeometry(24, 276, 240, 18);
  lblMinSizePrompt = Text(this, "lblMinSizePrompt", QStringLiteral("Recommended Min. size:"), 256, 258, 144, 16);
  edtMinSizeMB = new TEdit(this);
  edtMinSizeMB->setObjectName(QStringLiteral("edtMinSizeMB"));
  edtMinSizeMB->setGeometry(402, 255, 70, 21);
  lblMinSizeMB = Text(this, "lblMinSizeMB", QStringLiteral("MB"), 476, 258, 24, 16);
  lblRangePrompt = Text(this, "lblRangePrompt", QStringLiteral("Valid range:"), 256, 282, 144, 16);
  lblRange = Text(this, "lblRange", QString(), 402, 282, 110, 16);
  // The size fields start disabled; ShowRow enables them when the selected partition may be
  // resized.
  for (QWidget* w : std::initializer_list<QWidget*>{lblMinSizePrompt, edtMinSizeMB, lblMinSizeMB, lblRangePrompt, lblRange})
    w->setEnabled(false);
  auto button = [this](const char* name, const QString& text, int x) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(x, 316, 90, 25);
    b->setAutoDefault(false);
    return b;
  };
  btnHints = button("btnHints", QStringLiteral("&Hints"), 16);
  btnReset = button("btnReset", QStringLiteral("&Reset"), 313);
  btnOk = button("btnOk", QStringLiteral("&Close"), 409);
  btnOk->setDefault(true);
  connect(lstPartitions, &QListWidget::currentRowChanged, this, [this] { lstPartitionsClick(); });
  // The clicked signal comes from the user and not from setChecked, so filling in the boxes in
  // ShowRow doesn't write options back.
  connect(chkAllowMove, &QCheckBox::clicked, this, [this] { chkAllowMoveClick(); });
  connect(chkAllowResize, &QCheckBox::clicked, this, [this] { chkAllowResizeClick(); });
  edtMinSizeMB->OnExit = [this](TEdit*) { edtMinSizeMBExit(); };
  connect(btnReset, &QPushButton::clicked, this, [this] { btnResetClick(); });
  connect(btnOk, &QPushButton::clicked, this, [this] { Close(); });
  connect(btnHints, &QPushButton::clicked, this, [] { Application()->HelpContext(164); });
  // The disk map's hints show at once and stay.
  Application()->HintPause = 0;
  Application()->HintShortPause = 0;
  Application()->HintHidePause = 65535;
}

TfrmAdvanced::~TfrmAdvanced() = default;

// Gives null for a row outside the list, including -1 when nothing is selected, so the handlers
// need just one test.
VFileSystem* TfrmAdvanced::RowFs(int row) const {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return nullptr;
  return rows_[static_cast<size_t>(row)];
}

// Returns false when the drive is missing or no partition qualifies; the caller then has nothing
// to show. rows_ is built in step with the list, because skipped partitions make row numbers
// differ from partition indexes.
bool TfrmAdvanced::Fill(int disk) {
  disk_ = disk;
  lstPartitions->Clear();
  rows_.clear();
  VDrive* d = gEngine ? gEngine->GetDrive(static_cast<uint32_t>(disk)) : nullptr;
  if (!d) return false;
  for (uint16_t i = 0; i < d->GetPartitionCount(); ++i) {
    VPartition* p = d->GetPartition(i);
    const int kind = p->GetFSKind();
    if (kind == 5 || kind == 8 || !p->fs) continue;
    const char c = p->fs->GetDriveLetter();
    // A negative used count is taken as 0 before it becomes unsigned, where it would otherwise
    // turn into a huge number.
    const uint32_t used = static_cast<uint32_t>(std::max<int32_t>(p->fs->GetUsedSects(), 0));
    const uint32_t free = p->Size() > used ? p->Size() - used : 0;
    const QString row = QString(QLatin1Char(c >= 'A' && c <= 'Z' ? c : '*')) + QStringLiteral(":|") +
                        QString::fromLatin1(p->GetTypeName()) + QLatin1Char('|') + wiz::MB(p->Size()) +
                        QLatin1Char('|') + wiz::MB(used) + QLatin1Char('|') + wiz::MB(free) + QLatin1Char('|') +
                        ClassName(p->ulClass);
    rows_.push_back(p->fs);
    lstPartitions->Add(row, static_cast<int>(rows_.size()) - 1);
  }
  if (rows_.empty()) return false;
  lstPartitions->SetItemIndex(0);
  ShowRow();
  return true;
}

void TfrmAdvanced::FormShow() {
  // The map is made at the first showing and drawn once. Refresh only adds boxes, so the test for
  // an empty Boxes() below keeps a later showing from doubling them.
  if (!map) {
    map = new TDriveMap(pnlCurrent);
    map->SetDrive(disk_);
  }
  VDrive* d = gEngine ? gEngine->GetDrive(static_cast<uint32_t>(disk_)) : nullptr;
  if (d && map->Boxes().isEmpty()) {
    VLayoutEntry* list = d->CreateLayoutList();
    map->SetList(list);
    map->Refresh();
    // The layout list belongs to this method, so the map must drop its pointer before the list is
    // freed.
    map->SetList(nullptr);
    VDrive::FreeLayoutList(list);
  }
  lstPartitions->setFocus();
}

void TfrmAdvanced::ShowRow() {
  VFileSystem* fs = RowFs(lstPartitions->ItemIndex());
  if (!fs || !fs->partition) return;
  // While this is set the change handlers return at once, so values being filled in aren't taken
  // for the user's input.
  showing_ = true;
  uint32_t bits = 0, minimum = 0;
  fs->GetWizardOptions(&bits, &minimum);
  // The bits forbid and the boxes allow, so the sense is reversed: bit 1 set clears the move box,
  // bit 2 set clears the resize box.
  chkAllowMove->setChecked((bits & 1) == 0);
  chkAllowResize->setChecked((bits & 2) == 0);
  const bool resize = chkAllowResize->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{lblRange, lblRangePrompt, lblMinSizePrompt, edtMinSizeMB, lblMinSizeMB})
    w->setEnabled(resize);
  const VPartition* p = fs->partition;
  // The lower end of the range is the greatest of the used space, one cylinder and, for FAT32, a
  // fixed 525356 sectors.
  uint32_t lowest = static_cast<uint32_t>(std::max<int32_t>(fs->GetUsedSects(), 0));
  if (p->drive) lowest = std::max(lowest, p->drive->CylinderSize());
  if (fs->GetFSType() == FS_FAT32) lowest = std::max<uint32_t>(lowest, 525356);
  // The stored minimum is raised to the lower end and then capped at the partition's size, so the
  // size wins if the two conflict. With 100 MB stored, 150 MB as the lower end and a size of 500
  // MB, 150 MB is shown.
  const uint32_t shown = std::min(std::max(minimum, lowest), p->Size());
  lblRange->setText(wiz::MB(lowest) + QStringLiteral("-") + wiz::MB(p->Size()) + Msg(1178));
  edtMinSizeMB->setText(wiz::MB(shown));
  showing_ = false;
}

void TfrmAdvanced::lstPartitionsClick() { ShowRow(); }

// Changes the bits and writes the minimum back as it was, so a click on a check box doesn't lose
// the size.
void TfrmAdvanced::StoreOptions(uint32_t bits) {
  VFileSystem* fs = RowFs(lstPartitions->ItemIndex());
  if (!fs) return;
  uint32_t old = 0, minimum = 0;
  fs->GetWizardOptions(&old, &minimum);
  fs->SetWizardOptions(bits, minimum);
}

void TfrmAdvanced::chkAllowMoveClick() {
  VFileSystem* fs = RowFs(lstPartitions->ItemIndex());
  if (!fs || showing_) return;
  uint32_t bits = 0;
  fs->GetWizardOptions(&bits, nullptr);
  // The other bits are kept: with 8 stored, clearing the box gives 9, and checking it again gives
  // 8.
  StoreOptions(chkAllowMove->isChecked() ? (bits & ~1u) : (bits | 1u));
}

void TfrmAdvanced::chkAllowResizeClick() {
  VFileSystem* fs = RowFs(lstPartitions->ItemIndex());
  if (!fs || showing_) return;
  const bool on = chkAllowResize->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{lblRange, lblRangePrompt, lblMinSizePrompt, edtMinSizeMB, lblMinSizeMB})
    w->setEnabled(on);
  uint32_t bits = 0;
  fs->GetWizardOptions(&bits, nullptr);
  // The same with the second bit: 8 becomes 10 when resizing is switched off.
  StoreOptions(on ? (bits & ~2u) : (bits | 2u));
}

void TfrmAdvanced::edtMinSizeMBExit() {
  VFileSystem* fs = RowFs(lstPartitions->ItemIndex());
  if (!fs || showing_) return;
  uint32_t bits = 0;
  fs->GetWizardOptions(&bits, nullptr);
  fs->SetWizardOptions(bits, wiz::MBToSectors(wiz::LeadingMB(edtMinSizeMB->text())));
  // Shows the row again, so the field gives the size in the usual format and within the range
  // displayed.
  ShowRow();
}

void TfrmAdvanced::btnResetClick() {
  if (Application()->MessageBox(Msg(1177), Msg(1161), MB_YESNO | MB_ICONQUESTION, this) == IDYES) {
    // The reset covers all the partitions listed, not just the selected one. The value 8 has
    // neither bit 1 nor bit 2 set, so moving and resizing are both allowed again.
    for (VFileSystem* fs : rows_) {
      const uint32_t used = static_cast<uint32_t>(std::max<int32_t>(fs->GetUsedSects(), 0));
      // Without a partition the size is 0, and the minimum becomes 0 as well.
      const uint32_t size = fs->partition ? fs->partition->Size() : 0;
      fs->SetWizardOptions(8, std::min(wiz::DefaultMinimum(used), size));
    }
  }
  ShowRow();
}

// --- The disk wizards' share ----------------------------------------------------------

TfrmCreateDrive* TfrmDiskWizard::DrivePage() const { return dynamic_cast<TfrmCreateDrive*>(Page(drivePage_)); }

// Null while the slot is empty, which is so until OpenAdvanced has run with a disk selected.
TfrmAdvanced* TfrmDiskWizard::AdvancedPage() const { return dynamic_cast<TfrmAdvanced*>(Page(advancedPage_)); }

// Gives -1 both when there is no drive page and when no row is selected, so callers need to test
// for a negative value only.
int TfrmDiskWizard::SelectedDisk() const {
  const TfrmCreateDrive* p = DrivePage();
  return p ? p->SelectedDisk() : -1;
}

VDrive* TfrmDiskWizard::SelectedDrive() const {
  const int i = SelectedDisk();
  return i >= 0 && gEngine ? gEngine->GetDrive(static_cast<uint32_t>(i)) : nullptr;
}

QString TfrmDiskWizard::AdvancedHeader(int diskNumber) const {
  return QStringLiteral("Advanced options for disk ") + QString::number(diskNumber);
}

void TfrmDiskWizard::OpenAdvanced() {
  const int disk = SelectedDisk();
  if (disk < 0) return;
  // A new page is made for each opening, without an owner, so it stands as a window of its own.
  // SetPage frees the page of the opening before and keeps this one, also when Fill finds nothing
  // to show.
  auto* adv = new TfrmAdvanced(nullptr);
  adv->FinishCreate();
  SetPage(advancedPage_, adv);
  // The header is set after FinishCreate has translated the page's texts, since it is put together
  // with the disk's number, counted from 1.
  adv->lblPageHeader->setText(AdvancedHeader(disk + 1));
  if (!adv->Fill(disk)) {
    Application()->MessageBox(Msg(1253), Msg(1249), MB_OK | MB_ICONINFORMATION, this);
    return;
  }
  // Centres the page over the wizard: at widths of 532 and 515 it starts 8 pixels in from the
  // wizard's left edge.
  adv->move(x() + (width() - adv->width()) / 2, y() + (height() - adv->height()) / 2);
  adv->ShowModal();
}

// Without a selected drive this returns false and shows no message; a read-only one gives the
// message and true.
bool TfrmDiskWizard::DiskIsReadOnly(int message) const {
  const VDrive* d = SelectedDrive();
  return wiz::ReadOnlyNotice(d && d->IsReadOnly(), Msg(message));
}
