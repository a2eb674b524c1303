/*
 * Implements two step-by-step wizards: one creates a partition, the other creates one for an
 * operating system to be installed. The page classes build controls and report what is chosen;
 * TfrmCreate drives them, filling a page in PageShown and checking its input in LeavePage. The
 * confirm page previews the new layout, and Apply sends the same choices to the disk model once
 * that preview has succeeded. TfrmNewOS reuses this flow with an extra operating-system page and
 * its own size and label rules. The page index fields, the SetPage slots and the Moves table must
 * agree, because the shared code finds pages by those indexes.
 */
#include "gui/wizards/wizcreate.h"

#include <algorithm>
#include <cstdlib>

#include "engine/core/msgs/btformat.h"
#include "gui/dialogs/cibase.h"
#include "gui/dialogs/vmodelqt.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"

using wiz::Made;
using wiz::Msg;
using wiz::Text;

namespace {

// Buttons made with the same parent exclude one another in Qt, so a page needs no button group to
// keep a single choice.
QRadioButton* Radio(QWidget* parent, const char* name, const QString& text, int y) {
  auto* b = new QRadioButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setGeometry(32, y, 320, 20);
  return b;
}

// The message text is itself the format string, so the number and types of the arguments must fit
// the placeholders of that message. The temporary string behind c_str() lives until btFormatText
// has returned.
QString Format(int id, auto... args) {
  return QString::fromStdString(btFormatText(Msg(id).toStdString().c_str(), args...));
}

// The text comes ready to show, while the title is a message id that is looked up here.
void ErrorBox(const QString& text, int title, QWidget* owner) {
  Application()->MessageBox(text, Msg(title), MB_OK | MB_ICONERROR, owner);
}

}  // namespace

// --- Pages ----------------------------------------------------------------------

TfrmCreateFS::TfrmCreateFS(TForm* owner) : TfrmBaseWizardPage(owner) {
  lblPageHeader->setText(QStringLiteral("Select file system type"));
  lblPrompt = Text(this, "lblPrompt",
                   QStringLiteral("Select the file system type that you want for your new partition. FAT is recommended "
                                  "since it is compatible with most operating systems."),
                   16, 38, 340, 48);
  btnFAT = Radio(this, "btnFAT", QStringLiteral("FAT (recommended)"), 96);
  btnFAT32 = Radio(this, "btnFAT32", QStringLiteral("FAT32 (Windows 98, Windows 95B, OSR2 or later)"), 120);
  btnNTFS = Radio(this, "btnNTFS", QStringLiteral("NTFS (Windows NT only)"), 144);
  btnLinux = Radio(this, "btnLinux", QStringLiteral("Ext2 (Linux only)"), 168);
  btnHPFS = Radio(this, "btnHPFS", QStringLiteral("HPFS (OS/2 only)"), 192);
  // With a button checked from the start, FSCode has a real file system to return even if the user
  // changes nothing.
  btnFAT->setChecked(true);
}

// Gives 0 when no button is checked. The order of the tests does not matter, since the buttons
// exclude one another.
uint8_t TfrmCreateFS::FSCode() const {
  if (btnHPFS->isChecked()) return FS_HPFS;
  if (btnLinux->isChecked()) return FS_EXT2;
  if (btnNTFS->isChecked()) return FS_NTFS;
  if (btnFAT32->isChecked()) return FS_FAT32;
  if (btnFAT->isChecked()) return FS_FAT;
  return 0;
}

// Only the Ext2 name comes from the message table, because its wording depends on the wizard:
// ShowConfirmPage passes 1295 for a bootable partition and 1225 otherwise. Without a checked
// button the name is empty.
QString TfrmCreateFS::FSName(int ext2Message) const {
  if (btnFAT->isChecked()) return QStringLiteral("FAT");
  if (btnFAT32->isChecked()) return QStringLiteral("FAT32");
  if (btnNTFS->isChecked()) return QStringLiteral("NTFS");
  if (btnLinux->isChecked()) return Msg(ext2Message);
  if (btnHPFS->isChecked()) return QStringLiteral("HPFS");
  return QString();
}

// The checked button can be disabled, because TfrmNewOS::PageShown turns off file systems that the
// chosen system does not offer; such a button gets no focus.
void TfrmCreateFS::PageEntered() {
  for (QRadioButton* b : {btnFAT, btnFAT32, btnNTFS, btnLinux, btnHPFS})
    if (b->isChecked() && b->isEnabled()) b->setFocus();
}

TfrmCreateSize::TfrmCreateSize(TForm* owner) : TfrmBaseWizardPage(owner) {
  lblPageHeader->setText(QStringLiteral("Select partition size"));
  lblPrompt = Text(this, "lblPrompt",
                   QStringLiteral("Enter the size of the partition. Vantorel calculated a recommended size, which you "
                                  "can accept or change."),
                   16, 38, 340, 48);
  lblMinPrompt = Text(this, "lblMinPrompt", QStringLiteral("Minimum size (MB)"), 32, 96, 150, 16);
  lblMinSize = Text(this, "lblMinSize", QString(), 190, 96, 100, 16, true);
  lblMaxPrompt = Text(this, "lblMaxPrompt", QStringLiteral("Maximum size (MB)"), 32, 118, 150, 16);
  lblMaxSize = Text(this, "lblMaxSize", QString(), 190, 118, 100, 16, true);
  lblRecommendedPrompt = Text(this, "lblRecommendedPrompt", QStringLiteral("Recommended size"), 32, 140, 150, 16);
  lblRecommended = Text(this, "lblRecommended", QString(), 190, 140, 100, 16, true);
  // The recommended size stays hidden in the plain wizard. The TfrmNewOS constructor shows both
  // labels, and its ShowSizePage fills in the value.
  lblRecommendedPrompt->hide();
  lblRecommended->hide();
  lblSizePrompt = Text(this, "lblSizePrompt", QStringLiteral("Size for new partition"), 32, 172, 150, 16);
  edtSize = new TEdit(this);
  edtSize->setObjectName(QStringLiteral("edtSize"));
  edtSize->setGeometry(190, 169, 80, 21);
  lblMB = Text(this, "lblMB", QStringLiteral("MB"), 276, 172, 30, 16);
}

TfrmCreateLabel::TfrmCreateLabel(TForm* owner) : TfrmBaseWizardPage(owner) {
  lblPageHeader->setText(QStringLiteral("Partition label"));
  lblPrompt = Text(this, "lblPrompt",
                   QStringLiteral("Adding a descriptive label to your new partition is helpful to recognize how the "
                                  "drive is used. Some common labels are DATA, BACKUP, APPS, or GAMES."),
                   16, 38, 340, 60);
  lblLabelPrompt = Text(this, "lblLabelPrompt", QStringLiteral("Label for new partition"), 32, 118, 150, 16);
  edtLabel = new TEdit(this);
  edtLabel->setObjectName(QStringLiteral("edtLabel"));
  edtLabel->setGeometry(32, 138, 250, 21);
  // Upper-case entry matters to TfrmNewOS::LabelIsValid, which accepts the letters A to Z but no
  // lower-case ones.
  edtLabel->SetCharCase(TEditCharCase::ecUpperCase);
}

// The value labels start empty and are filled by ShowConfirmPage. Constructing this page also
// changes the hint timing of the Application object, which is not limited to this page.
TfrmCreateConfirm::TfrmCreateConfirm(TForm* owner) : TfrmBaseWizardPage(owner) {
  lblPageHeader->setText(QStringLiteral("Confirm creation of new partition"));
  lblPrompt = Text(this, "lblPrompt",
                   QStringLiteral("You have chosen to create a new partition with the following characteristics:"), 16,
                   34, 340, 30);
  const int x1 = 32, x2 = 150;
  lblDrivePrompt = Text(this, "lblDrivePrompt", QStringLiteral("Create on disk #"), x1, 66, 110, 15);
  lblDrive = Text(this, "lblDrive", QString(), x2, 66, 200, 15, true);
  lblSizePrompt = Text(this, "lblSizePrompt", QStringLiteral("Size"), x1, 82, 110, 15);
  lblSize = Text(this, "lblSize", QString(), x2, 82, 200, 15, true);
  lblLabelPrompt = Text(this, "lblLabelPrompt", QStringLiteral("Label"), x1, 98, 110, 15);
  lblLabel = Text(this, "lblLabel", QString(), x2, 98, 200, 15, true);
  lblFSPrompt = Text(this, "lblFSPrompt", QStringLiteral("File system type"), x1, 114, 110, 15);
  lblFileSystemType = Text(this, "lblFileSystemType", QString(), x2, 114, 200, 15, true);
  lblOSPrompt = Text(this, "lblOSPrompt", QStringLiteral("OS to install"), x1, 130, 110, 15);
  lblOS = Text(this, "lblOS", QString(), x2, 130, 200, 15, true);
  // The operating-system row is for TfrmNewOS, whose MakePage shows it again.
  lblOSPrompt->hide();
  lblOS->hide();
  lblCurrent = Text(this, "lblCurrent", QStringLiteral("Current"), 16, 150, 100, 14);
  // The two frames are only holders: ShowConfirmPage puts a TDriveMap into each the first time the
  // page is shown.
  pnlCurrent = new QFrame(this);
  pnlCurrent->setObjectName(QStringLiteral("pnlCurrent"));
  pnlCurrent->setGeometry(16, 165, 340, 30);
  lblNew = Text(this, "lblNew", QStringLiteral("New"), 16, 198, 100, 14);
  pnlNew = new QFrame(this);
  pnlNew->setObjectName(QStringLiteral("pnlNew"));
  pnlNew->setGeometry(16, 213, 340, 30);
  lblContinue->setText(QStringLiteral("Click Finish to create the partition."));
  // The disk map's hints show at once and stay.
  Application()->HintPause = 0;
  Application()->HintShortPause = 0;
  Application()->HintHidePause = 65535;
}

TfrmNewOSOS::TfrmNewOSOS(TForm* owner) : TfrmBaseWizardPage(owner) {
  lblPageHeader->setText(QStringLiteral("Select operating system"));
  lblPrompt = Text(this, "lblPrompt", QStringLiteral("Select the operating system you are going to install."), 16, 38,
                   340, 32);
  btnDOS = Radio(this, "btnDOS", QStringLiteral("DOS / Windows 3.x"), 80);
  btnWin95 = Radio(this, "btnWin95", QStringLiteral("Windows 95/98"), 104);
  btnWinNT = Radio(this, "btnWinNT", QStringLiteral("Windows NT"), 128);
  btnLinux = Radio(this, "btnLinux", QStringLiteral("Linux"), 152);
  btnOS2 = Radio(this, "btnOS2", QStringLiteral("OS/2"), 176);
  btnDOS->setChecked(true);
}

// The code is the button's position in the array plus one, and NewOSSystem looks systems up by it.
// For example, btnWinNT is at index 2 and gives 3, the table row with code 3. Reordering the array
// without the table would pair a system with the wrong file systems and sizes. 0 means no choice.
uint32_t TfrmNewOSOS::OSCode() const {
  const QRadioButton* order[] = {btnDOS, btnWin95, btnWinNT, btnLinux, btnOS2};
  for (uint32_t i = 0; i < 5; ++i)
    if (order[i]->isChecked()) return i + 1;
  return 0;
}

QString TfrmNewOSOS::OSName() const {
  for (const QRadioButton* b : {btnDOS, btnWin95, btnWinNT, btnLinux, btnOS2})
    if (b->isChecked()) return b->text();
  return QString();
}

void TfrmNewOSOS::PageEntered() {
  for (QRadioButton* b : {btnDOS, btnWin95, btnWinNT, btnLinux, btnOS2})
    if (b->isChecked()) b->setFocus();
}

TfrmNewOSBootman::TfrmNewOSBootman(TForm* owner) : TfrmBaseWizardPage(owner) {
  lblPageHeader->setText(QStringLiteral("To install your new operating system"));
  lblRun = Text(this, "lblRun",
                QStringLiteral("Run your boot utility configuration program after completing this wizard and applying "
                               "the changes."),
                16, 38, 340, 44);
  lblInfoHeader = Text(this, "lblInfoHeader", QStringLiteral("Boot utility information"), 16, 92, 340, 16, true);
  lblInfo = Text(this, "lblInfo",
                 QStringLiteral("After completing this wizard and applying the changes you will need to set the new "
                                "partition active and reboot with the installation floppy for the new operating system "
                                "you are installing. See hints for more information."),
                 16, 112, 340, 80);
}

// Finds the file systems offered for an operating system and its sizes. The sizes are in sectors,
// 2048 to the megabyte: in the first row 16384 is 8 MB and 61440 is 30 MB. The table is static, so
// the returned pointer stays valid. An unknown code, such as 0, gives null, which callers have to
// test for.
const TNewOSSystem* NewOSSystem(uint32_t code) {
  static const TNewOSSystem kSystems[] = {
      {1, true, false, false, false, false, 16384, 61440},
      {2, true, true, false, false, false, 184320, 614400},
      {3, true, false, true, false, false, 239616, 716800},
      {4, false, false, false, true, false, 512000, 716800},
      {5, true, false, false, false, true, 225280, 307200},
  };
  for (const TNewOSSystem& s : kSystems)
    if (s.code == code) return &s;
  return nullptr;
}

// --- The create wizard -------------------------------------------------------------

TfrmCreate::TfrmCreate(TForm* owner, int) : TfrmDiskWizard(owner) {}

// Builds the pages of the plain wizard. TfrmNewOS goes through the overload with the extra int
// instead, which makes no pages, and then sets up its own.
TfrmCreate::TfrmCreate(TForm* owner) : TfrmDiskWizard(owner) {
  setObjectName(QStringLiteral("frmCreate"));
  SetCaption(QStringLiteral("Create new partition"));
  SetPage(0, Made(new TfrmCreateWelcome(nullptr)));
  SetPage(1, Made(new TfrmCreateDrive(nullptr)));
  SetPage(2, Made(new TfrmCreateFS(nullptr)));
  SetPage(4, Made(new TfrmCreateSize(nullptr)));
  SetPage(5, Made(new TfrmCreateLabel(nullptr)));
  SetPage(6, Made(new TfrmCreateConfirm(nullptr)));
  // The row {2, 4, 1} leads from page 2 on to 4 and back to 1. Slot 3 is left out of the table and
  // gets no page here because it is advancedPage_, reached through the drive page's button. A page
  // that moves to another slot needs its row and its index field changed together.
  Moves = {{0, 1, kWizNone, TWizardButtons::First, 136},
           {1, 2, 0, TWizardButtons::Middle, 137},
           {2, 4, 1, TWizardButtons::Middle, 138},
           {4, 5, 2, TWizardButtons::Middle, 139},
           {5, 6, 4, TWizardButtons::Middle, 140},
           {6, kWizClose, 5, TWizardButtons::Last, 141, true}};
  CreateForm();
}

// The drive list is filled and its Advanced button connected before the inherited FormCreate runs.
// Filling also resets the wizard options of the partitions, so options set earlier do not carry
// over. The callback holds a plain pointer to this wizard and must not be called after the wizard
// is gone.
void TfrmCreate::FormCreate() {
  if (TfrmCreateDrive* d = DrivePage()) {
    d->FillDrives(wiz::OptionsReset::Create);
    d->OnAdvanced = [this] { OpenAdvanced(); };
  }
  TfrmDiskWizard::FormCreate();
}

// Only the confirm page can be made on request; any other index gives null. A new page has no disk
// maps yet, and ShowConfirmPage adds them.
TForm* TfrmCreate::MakePage(int index) {
  if (index == confirmPage_) return Made(new TfrmCreateConfirm(nullptr));
  return nullptr;
}

// The product is formed in 64 bits because sectors x 5 passes the 32-bit limit above 858,993,459
// sectors. A disk of 1,000,000,000 sectors gives 50,000,000. The size query and the preview both
// receive this value.
uint32_t TfrmCreate::FivePercent() const {
  return static_cast<uint32_t>(uint64_t{wiz::Addressable(SelectedDrive())} * 5 / 100);
}

// Drops whatever follows the leading digits, so the prefilled text "1204.7" plans 1204 MB. Without
// a size page the answer is 0.
uint32_t TfrmCreate::PlannedMB() const {
  const TfrmCreateSize* s = SizePage();
  return s ? wiz::LeadingMB(s->edtSize->text()) : 0;
}

// Gives the page to go to: the proposed next one, or kWizStay when a check fails. The checks
// report their own errors, so nothing is shown here. On the confirm page the partition is created
// first, and the wizard closes only if that worked.
int TfrmCreate::LeavePage(int page, int next) {
  if (page == drivePage_) return DiskIsReadOnly(ReadOnlyMessage()) ? kWizStay : next;
  if (page == sizePage_) return SizeIsValid() ? next : kWizStay;
  if (page == labelPage_) return LabelIsValid() ? next : kWizStay;
  if (page == confirmPage_) return Apply() ? kWizClose : kWizStay;
  return next;
}

// Fills the page that has just appeared from the choices made on earlier pages, then acts on the
// outcome that the fill left in noRoom or previewOk.
void TfrmCreate::PageShown(int index) {
  if (index == sizePage_) {
    ShowSizePage();
    // ShowSizePage has already told the user why there is no room, so this only leads back to a
    // page where another choice can be made.
    if (SizePage()->noRoom) ShowPage(sizeReturnPage_);
  } else if (index == labelPage_) {
    ShowLabelPage();
  } else if (index == confirmPage_) {
    ShowConfirmPage();
    // Nothing can be finished from a failed preview.
    if (!ConfirmPage()->previewOk) btnNext->setEnabled(false);
  }
}

// Asks the model for the size range in sectors and shows it in megabytes. The range depends on the
// disk and file system, so each successful visit replaces the size typed before. On failure noRoom
// is set, and PageShown reads it straight afterwards.
void TfrmCreate::ShowSizePage() {
  TfrmCreateSize* s = SizePage();
  VDrive* d = SelectedDrive();
  uint32_t mn = 0, mx = 0, sg = 0;
  if (d && d->GetCreateSizeRange(0, static_cast<int>(FivePercent()), FSPage()->FSCode(), 0, &mn, &mx, &sg) == 1) {
    s->noRoom = false;
    s->minSize = mn;
    s->maxSize = mx;
    s->suggested = sg;
    s->edtSize->setText(wiz::MB(sg));
    s->lblMinSize->setText(wiz::MB(mn));
    s->lblMaxSize->setText(wiz::MB(mx));
    s->edtSize->setFocus();
    s->edtSize->selectAll();
  } else {
    // Disks are counted from 0 in the code and from 1 in messages.
    ErrorBox(Format(1268, SelectedDisk() + 1), 1269, this);
    s->noRoom = true;
  }
}

// Both limits are inclusive and may have a decimal, while the planned size is whole. With a
// maximum of 1204.7, typing "1204.7" plans 1204 and passes; with a minimum of 7.8, typing "7.9"
// plans 7 and is refused. The three values go to Format as doubles, in the order planned, minimum,
// maximum.
bool TfrmCreate::CheckSizeAgainst(double minMB, double maxMB, int message, int title) {
  TfrmCreateSize* s = SizePage();
  // Sizes are planned in whole megabytes: that is what is checked and shown.
  const double planned = PlannedMB();
  if (minMB <= planned && planned <= maxMB) return true;
  ErrorBox(Format(message, planned, minMB, maxMB), title, this);
  s->edtSize->setFocus();
  return false;
}

// Reads the limits back from the labels, so the size is compared with the rounded figures the user
// sees and not with the exact sector counts.
bool TfrmCreate::SizeIsValid() {
  TfrmCreateSize* s = SizePage();
  const QLabel* fields[] = {s->lblMinSize, s->lblMaxSize};
  double v[2] = {};
  for (int i = 0; i < 2; ++i) {
    bool ok = false;
    v[i] = fields[i]->text().toDouble(&ok);
    if (!ok) {
      ErrorBox(QStringLiteral("'%1' is not a valid floating point value.").arg(fields[i]->text()), 1218, this);
      return false;
    }
  }
  // The whole text has to be a number. PlannedMB alone would take "100MB" as 100, but here that
  // text is refused, as is an empty box. The parsed value itself is not kept, because
  // CheckSizeAgainst uses PlannedMB.
  bool ok = false;
  s->edtSize->text().toDouble(&ok);
  if (!ok) {
    ErrorBox(QStringLiteral("'%1' is not a valid floating point value.").arg(s->edtSize->text()), 1218, this);
    s->edtSize->setFocus();
    return false;
  }
  return CheckSizeAgainst(v[0], v[1], 1222, 1218);
}

void TfrmCreate::ShowLabelPage() {
  TfrmCreateLabel* l = LabelPage();
  const uint8_t fs = FSPage()->FSCode();
  // NTFS allows 32 characters, Ext2 16, and FAT, FAT32 and HPFS 11.
  const int length = fs == FS_NTFS ? 32 : (fs == FS_EXT2 ? 16 : 11);
  l->edtLabel->SetMaxLength(length);
  // A label may remain from an earlier visit with another file system. Going back from NTFS to FAT
  // cuts a label of 20 characters to its first 11.
  if (l->edtLabel->text().size() > length) l->edtLabel->setText(l->edtLabel->text().left(length));
  l->edtLabel->setFocus();
}

// Checks the label for the chosen file system and removes its trailing spaces. An empty label
// passes.
bool TfrmCreate::LabelIsValid() {
  TfrmCreateLabel* l = LabelPage();
  const uint8_t fs = FSPage()->FSCode();
  QString text = l->edtLabel->text();
  // NTFS and Ext2 labels skip the character check. For the others a leading space gives error 973
  // and is tested first; a character from the list below gives 972.
  if (fs != FS_NTFS && fs != FS_EXT2) {
    int code = 0;
    if (text.startsWith(QLatin1Char(' ')))
      code = 973;
    else
      for (const QChar c : text)
        if (QStringLiteral("\"*+,./:;<=>?[\\]|").contains(c)) code = 972;
    if (code != 0) {
      wiz::ShowError(code);
      l->edtLabel->setFocus();
      return false;
    }
  }
  while (text.endsWith(QLatin1Char(' '))) text.chop(1);
  // The trimmed text is written back because the confirm page, the preview and Apply each read the
  // label from this box. An NTFS label made only of spaces ends up empty.
  l->edtLabel->setText(text);
  return true;
}

// Sums up the choices, then has the model work out the new layout without applying it and draws it
// beneath the current one. The outcome is kept in previewOk, which governs the Finish button in
// PageShown and is tested again in Apply.
void TfrmCreate::ShowConfirmPage() {
  TfrmCreateConfirm* c = ConfirmPage();
  c->lblDrive->setText(QString::number(SelectedDisk() + 1));
  c->lblSize->setText(wiz::MB(PlannedSectors()) + Msg(Bootable() ? 1299 : 1238));
  c->lblLabel->setText(LabelPage()->edtLabel->text());
  c->lblFileSystemType->setText(FSPage()->FSName(Bootable() ? 1295 : 1225));
  // The maps are made once per page and reused when the user goes back and returns.
  if (!c->mapCurrent) {
    c->mapCurrent = new TDriveMap(c->pnlCurrent);
    c->mapNew = new TDriveMap(c->pnlNew);
  }
  VDrive* d = SelectedDrive();
  VLayoutEntry* proposal = nullptr;
  // The bytes are held in a local variable because constData() points into them during the call.
  const QByteArray label = LabelPage()->edtLabel->text().toLatin1();
  c->previewOk = d && d->PreviewLayout(Bootable(), static_cast<int>(FivePercent()), FSPage()->FSCode(), OSCode(),
                                       PlannedSectors(), label.constData(), &proposal) != 0;
  if (c->previewOk) {
    // This list belongs to the caller as well and is released at the end of the branch.
    VLayoutEntry* now = d->CreateLayoutList();
    c->mapCurrent->SetDrive(SelectedDisk());
    c->mapNew->SetDrive(SelectedDisk());
    // Each map needs its list while it refreshes. Both are then set back to null, before the lists
    // are freed, so that no map keeps a pointer to released memory.
    c->mapCurrent->SetList(now);
    c->mapNew->SetList(proposal);
    c->mapCurrent->Refresh();
    c->mapNew->Refresh();
    c->mapCurrent->SetList(nullptr);
    c->mapNew->SetList(nullptr);
    VDrive::FreeLayoutList(now);
  } else {
    ErrorBox(Format(PreviewFailedMessage(), SelectedDisk() + 1), PreviewFailedTitle(), this);
  }
  // Stands outside the branches so that a proposal is released even when the preview reported
  // failure.
  if (proposal) VDrive::FreeLayoutList(proposal);
}

// Creates the partition from the choices that were previewed, read again from the pages. A false
// result makes LeavePage keep the wizard on the confirm page.
bool TfrmCreate::Apply() {
  VDrive* d = SelectedDrive();
  // Without a successful preview nothing is sent to the model.
  if (!d || !ConfirmPage() || !ConfirmPage()->previewOk) return false;
  Application()->SetScreenCursor(crHourGlass);
  const QByteArray label = LabelPage()->edtLabel->text().toLatin1();
  const int answer = d->ApplyLayout(nullptr, Bootable(), FSPage()->FSCode(), OSCode(), PlannedSectors(), label.constData());
  // The normal cursor comes back before the result is examined, so the error box does not open
  // under an hourglass.
  Application()->SetScreenCursor(crDefault);
  if (answer == 0) {
    ErrorBox(Format(PreviewFailedMessage(), SelectedDisk() + 1), PreviewFailedTitle(), this);
    return false;
  }
  return true;
}

// --- The new-OS wizard ------------------------------------------------------------

TfrmNewOS::TfrmNewOS(TForm* owner) : TfrmCreate(owner, 0) {
  setObjectName(QStringLiteral("frmNewOS"));
  SetCaption(QStringLiteral("Prepare for new operating system"));
  // The operating-system page takes slot 2, which moves the later pages up. These fields have to
  // match the slots and Moves below, since the inherited LeavePage and PageShown compare against
  // them. The drive page keeps its inherited index 1, and slot 4 stays empty for the advanced
  // page.
  fsPage_ = 3;
  advancedPage_ = 4;
  sizePage_ = 5;
  labelPage_ = 6;
  confirmPage_ = 8;
  // When there is no room, the user returns to the file-system page.
  sizeReturnPage_ = 3;
  auto* welcome = Made(new TfrmCreateWelcome(nullptr));
  welcome->lblPageHeader->setText(QStringLiteral("Prepare for new operating system"));
  welcome->lblWelcome->setText(QStringLiteral("This wizard will help you create a new primary partition on your hard "
                                              "drive, which can be used to install a new operating system."));
  SetPage(0, welcome);
  auto* drive = Made(new TfrmCreateDrive(nullptr));
  drive->lblDrives->setText(QStringLiteral("Select the physical hard drive where the new operating system will be installed."));
  SetPage(1, drive);
  SetPage(2, Made(new TfrmNewOSOS(nullptr)));
  SetPage(3, Made(new TfrmCreateFS(nullptr)));
  auto* size = Made(new TfrmCreateSize(nullptr));
  size->lblPrompt->setText(QStringLiteral("Enter the size of the partition. Vantorel calculated a recommended size for "
                                          "the selected operating system, which you can accept or change."));
  size->lblRecommendedPrompt->show();
  size->lblRecommended->show();
  SetPage(5, size);
  auto* label = Made(new TfrmCreateLabel(nullptr));
  label->lblPrompt->setText(QStringLiteral("Adding a descriptive label to your new partition is helpful to recognize "
                                           "how the drive is used. Some common labels for an operating system "
                                           "partition are WIN95, WIN98, or WINNT."));
  SetPage(6, label);
  SetPage(7, Made(new TfrmNewOSBootman(nullptr)));
  // Made through MakePage so that this page, too, has its operating-system row visible.
  SetPage(8, MakePage(8));
  Moves = {{0, 1, kWizNone, TWizardButtons::First, 156},
           {1, 2, 0, TWizardButtons::Middle, 157},
           {2, 3, 1, TWizardButtons::Middle, 158},
           {3, 5, 2, TWizardButtons::Middle, 159},
           {5, 6, 3, TWizardButtons::Middle, 160},
           {6, 7, 5, TWizardButtons::Middle, 161},
           {7, 8, 6, TWizardButtons::Middle, 162},
           {8, kWizClose, 7, TWizardButtons::Last, 163, true}};
  // Called from this constructor, where virtual calls already reach the TfrmNewOS versions; from
  // the base constructor they would not.
  CreateForm();
}

void TfrmNewOS::FormCreate() { TfrmCreate::FormCreate(); }

TForm* TfrmNewOS::MakePage(int index) {
  if (index != 8) return nullptr;
  auto* c = Made(new TfrmCreateConfirm(nullptr));
  c->lblOSPrompt->show();
  c->lblOS->show();
  return c;
}

QString TfrmNewOS::AdvancedHeader(int diskNumber) const {
  return QStringLiteral("Advanced options for disk ") + QString::number(diskNumber);
}

// Without an operating-system page the code is 0, for which NewOSSystem has no entry.
uint32_t TfrmNewOS::OSCode() const { return OSPage() ? OSPage()->OSCode() : 0; }

// Handles the file-system page itself, offering only what the chosen operating system can use, and
// leaves the other pages to TfrmCreate.
void TfrmNewOS::PageShown(int index) {
  if (index == fsPage_) {
    TfrmCreateFS* f = FSPage();
    const TNewOSSystem* sys = NewOSSystem(OSCode());
    // The buttons and the flags are matched by position, so the two arrays must keep the same
    // order.
    QRadioButton* order[] = {f->btnFAT, f->btnFAT32, f->btnNTFS, f->btnLinux, f->btnHPFS};
    const bool offered[] = {sys && sys->fat, sys && sys->fat32, sys && sys->ntfs, sys && sys->ext2, sys && sys->hpfs};
    for (int i = 0; i < 5; ++i) order[i]->setEnabled(offered[i]);
    QRadioButton* checked = nullptr;
    for (QRadioButton* b : order)
      if (b->isChecked()) checked = b;
    // A button stays checked when it is disabled, so both states are tested. A choice that is
    // still offered is kept; otherwise the first enabled button takes over. With FAT32 chosen for
    // Windows 95/98, a change to Windows NT selects FAT, and a change to Linux selects Ext2.
    if (!checked || !checked->isEnabled()) {
      for (QRadioButton* b : order)
        if (b->isEnabled()) {
          b->setChecked(true);
          b->setFocus();
          break;
        }
    } else {
      checked->setFocus();
    }
    return;
  }
  TfrmCreate::PageShown(index);
}

// Asks for a bootable partition's range and adds the needs of the chosen operating system from the
// table.
void TfrmNewOS::ShowSizePage() {
  TfrmCreateSize* s = SizePage();
  VDrive* d = SelectedDrive();
  uint32_t mn = 0, mx = 0, sg = 0;
  if (!d || d->GetCreateSizeRange(1, static_cast<int>(FivePercent()), FSPage()->FSCode(), OSCode(), &mn, &mx, &sg) == 0) {
    ErrorBox(Format(1324, SelectedDisk() + 1), 1325, this);
    s->noRoom = true;
    return;
  }
  const TNewOSSystem* sys = NewOSSystem(OSCode());
  const uint32_t required = sys ? sys->required : 0;
  // Even the largest possible partition can be too small for the system. Windows NT requires
  // 239616 sectors, shown as 117 MB after the division by 2048. The fields are still filled below,
  // but noRoom makes PageShown leave the page.
  if (mx < required) {
    ErrorBox(Format(1330, static_cast<double>(required) / 2048.0, static_cast<double>(mx) / 2048.0), 1329, this);
    s->noRoom = true;
  } else {
    s->noRoom = false;
  }
  // The table's recommendation takes the place of the model's suggestion and is then held to the
  // range. For Windows 95/98 it is 614400 sectors (300 MB); with a maximum of 409600 the
  // suggestion becomes 409600 (200 MB). The minimum is applied last, so it wins if the two limits
  // conflict.
  uint32_t suggested = sys ? sys->recommended : sg;
  suggested = std::max(std::min(suggested, mx), mn);
  s->minSize = mn;
  s->maxSize = mx;
  s->suggested = suggested;
  s->edtSize->setText(wiz::MB(suggested));
  s->lblRecommended->setText(wiz::MB(suggested));
  s->lblMinSize->setText(wiz::MB(mn));
  s->lblMaxSize->setText(wiz::MB(mx));
  s->edtSize->setFocus();
  s->edtSize->selectAll();
}

// Takes the limits from the labels, as the plain wizard does, but does not insist that the whole
// typed text is a number: "100MB" counts as 100. Text without leading digits counts as 0 and is
// refused when the minimum is above 0.
bool TfrmNewOS::SizeIsValid() {
  TfrmCreateSize* s = SizePage();
  const double mn = std::strtod(s->lblMinSize->text().toLatin1().constData(), nullptr);
  const double mx = std::strtod(s->lblMaxSize->text().toLatin1().constData(), nullptr);
  return CheckSizeAgainst(mn, mx, 1287, 1284);
}

void TfrmNewOS::ShowLabelPage() {
  TfrmCreateLabel* l = LabelPage();
  // The limit is 11 characters here for every file system, NTFS and Ext2 included.
  l->edtLabel->SetMaxLength(11);
  if (l->edtLabel->text().size() > 11) l->edtLabel->setText(l->edtLabel->text().left(11));
  l->edtLabel->setFocus();
}

// Accepts only A to Z, digits, underscore and space, whatever the file system. An empty label
// passes, and spaces at either end are kept.
bool TfrmNewOS::LabelIsValid() {
  TfrmCreateLabel* l = LabelPage();
  for (const QChar c : l->edtLabel->text()) {
    // A character outside Latin-1 turns into 0 here, which is in none of the accepted ranges and
    // so is refused.
    const char a = c.toLatin1();
    if (!((a >= 'A' && a <= 'Z') || (a >= '0' && a <= '9') || a == '_' || a == ' ')) {
      ErrorBox(Msg(1286), 1283, this);
      l->edtLabel->setFocus();
      return false;
    }
  }
  return true;
}

// The inherited version fills the page and runs the preview; the system's name is added
// afterwards, even when the preview failed.
void TfrmNewOS::ShowConfirmPage() {
  TfrmCreate::ShowConfirmPage();
  ConfirmPage()->lblOS->setText(OSPage()->OSName());
}
