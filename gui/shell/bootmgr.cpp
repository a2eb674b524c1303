/*
 * Edits the IBM Boot Manager menu through three dialogs: the editor, a picker for partitions to
 * add and a form for an entry's name. LoadMenu reads the partition records into items_, the menu
 * being edited, originals_, the menu as read, and readBytes_, the marks to put back on cancel.
 * Name and default changes stay in items_, while Add and Delete also change the live partition
 * records at once. Save/Exit writes the preferences, then removes the original entries and adds
 * the edited ones. Row n of clstMenu must stay the line of items_[n], since the handlers index
 * both with one number.
 */
#include "gui/shell/bootmgr.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cctype>

#include "engine/core/disks/enbtman.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/ksengine.h"
#include "engine/core/kernel/uibridge.h"
#include "platform/forms/vcl.h"
#include "winlayer/engine/wbootman.h"
#include "winlayer/engine/wengine.h"

namespace {
QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }
// Names are read as Latin-1, the same coding in which the properties dialog stores them, so a name
// survives the round trip.
QString Local(const std::string& s) { return QString::fromLatin1(s.c_str()); }

bool IsLogicalPart(const partition_info_tag* pi) { return (pi->ulFlags & PI_LOGICAL) != 0; }

// Every partition record of every disk, in disk and list order.
template <typename Fn>
void ForEachPartition(disk_info_tag* disks, Fn fn) {
  // The counters bound the walk to 64 disks and 100000 partitions a disk, so that a list linked
  // back to itself still ends.
  int guardDisks = 0;
  for (disk_info_tag* d = disks; d && guardDisks < 64; d = d->pNext, ++guardDisks) {
    int guard = 0;
    for (partition_info_tag* pi = d->piFirst; pi && guard < 100000; pi = pi->piNext, ++guard) fn(pi);
  }
}

QPushButton* NewButton(QWidget* parent, const char* name, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setAutoDefault(false);
  return b;
}

// The seconds typed: the edit's leading decimal number (0 when none); -1 past
// what an int holds.
int LeadingSeconds(const QString& text) {
  const std::string s = text.trimmed().toStdString();
  long long v = 0;
  for (char c : s) {
    // The cast is needed because isdigit is undefined for negative char values. The first
    // character that is no digit ends the number: "12 s" gives 12, and "-5" gives 0.
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    v = v * 10 + (c - '0');
    // Testing after each digit keeps v far from overflow, as it can reach at most 10000009 before
    // the test. The cut is at one million: "1000000" is returned as it is, "1000001" gives -1.
    if (v > 1000000) return -1;
  }
  return static_cast<int>(v);
}
}  // namespace

// ---------------------------------------------------------------------------
// Properties

TfBmProp::TfBmProp(TForm* owner, MENU_ITEM* item) : TlngForm(owner), item_(item) {
  setObjectName(QStringLiteral("fBmProp"));
  SetCaption(QStringLiteral("IBM Boot Manager Item Properties"));
  auto* root = new QVBoxLayout(this);
  auto* page = new QGroupBox(QStringLiteral("General"), this);
  auto* grid = new QGridLayout(page);
  lblName = new QLabel(QStringLiteral("New &Name:"), page);
  ebxName = new TEdit(page);
  ebxName->setObjectName(QStringLiteral("ebxName"));
  ebxName->SetMaxLength(8);
  lblName->setBuddy(ebxName);
  lblCurrentName = new QLabel(QStringLiteral("Current Name:"), page);
  lblOldName = new QLabel(page);
  lblVolN = new QLabel(QStringLiteral("Volume Name:"), page);
  lblVolName = new QLabel(page);
  lblPartT = new QLabel(QStringLiteral("Partition Type:"), page);
  lblPartType = new QLabel(page);
  lblPrimary = new QLabel(QStringLiteral("Primary:"), page);
  lblPrimaryYN = new QLabel(page);
  int row = 0;
  for (auto [a, b] : {std::pair<QWidget*, QWidget*>{lblName, ebxName}, {lblCurrentName, lblOldName},
                      {lblVolN, lblVolName}, {lblPartT, lblPartType}, {lblPrimary, lblPrimaryYN}}) {
    grid->addWidget(a, row, 0);
    // The increment belongs to this second call, so a caption and its value share a row.
    grid->addWidget(b, row++, 1);
  }
  root->addWidget(page);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  btnOK = NewButton(this, "btnOK", QStringLiteral("OK"));
  btnCancel = NewButton(this, "btnCancel", QStringLiteral("Cancel"));
  btnHelp = NewButton(this, "btnHelp", QStringLiteral("&Help"));
  btnOK->setDefault(true);
  for (QPushButton* b : {btnOK, btnCancel, btnHelp}) buttons->addWidget(b);
  root->addLayout(buttons);
  // Shows the typed name as the current one when editing ends. This touches only the label; the
  // item is written by OK.
  connect(ebxName, &QLineEdit::editingFinished, this, [this] { lblOldName->setText(ebxName->text()); });
  connect(btnOK, &QPushButton::clicked, this, [this] {
    // item_ is borrowed from the caller and changed in place. The editor passes a copy of its
    // entry, so the menu line itself changes only when the caller sees mrOk and stores that copy.
    if (item_) item_->name = ebxName->text().toLatin1().toStdString();
    SetModalResult(mrOk);
  });
  // Cancel changes nothing: the line keeps its partition in the menu.
  connect(btnCancel, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
  connect(btnHelp, &QPushButton::clicked, this, [this] { ShowHelp(); });
  resize(300, 220);
  CreateForm();
}

// Fills the fields from the item. Without an item nothing is filled; with an item but no partition
// the names are shown and the partition fields stay empty.
void TfBmProp::FormActivate() {
  HelpContext = 208;
  if (!item_) return;
  lblOldName->setText(Local(item_->name));
  ebxName->setText(Local(item_->name));
  partition_info_tag* pi = item_->partition;
  if (!pi) return;
  lblPrimaryYN->setText(Msg(IsLogicalPart(pi) ? 421 : 423));
  // The type name may be null, and is then shown as empty text.
  const char* type = enGetPtName(pi);
  lblPartType->setText(QString::fromLatin1(type ? type : ""));
  lblVolName->setText(QString::fromLatin1(pi->szLabel));
  ebxName->setFocus();
  ebxName->selectAll();
}

// ---------------------------------------------------------------------------
// Add

TfBmAddPt::TfBmAddPt(TForm* owner) : TlngForm(owner) {
  setObjectName(QStringLiteral("fBmAddPt"));
  SetCaption(QStringLiteral("IBM Boot Manager Add Partition"));
  auto* root = new QVBoxLayout(this);
  hdrctrlAddOS = new THeaderControl(this);
  hdrctrlAddOS->AddSection(QStringLiteral("Volume Name"), 180);
  hdrctrlAddOS->AddSection(QStringLiteral("Partition Type"), 100);
  hdrctrlAddOS->AddSection(QStringLiteral("Primary"), 500);
  hdrctrlAddOS->setFixedHeight(20);
  clstAddPt = new TColumnList(this);
  clstAddPt->setObjectName(QStringLiteral("clstAddPt"));
  // Each column starts 2 pixels inside its header section: the sections are 180 and 100 wide, so
  // the columns begin at 0 + 2, 180 + 2 and 280 + 2. Dragging a section applies the same rule
  // again.
  clstAddPt->SetPos(1, 2);
  clstAddPt->SetPos(2, 182);
  clstAddPt->SetPos(3, 282);
  hdrctrlAddOS->OnSectionResize = [this](THeaderControl* h, int) {
    // Header sections count from 0 and list columns from 1, hence i + 1. At most nine columns are
    // moved.
    for (int i = 0; i < h->SectionCount() && i < 9; ++i) clstAddPt->SetPos(i + 1, h->SectionLeft(i) + 2);
    clstAddPt->viewport()->update();
  };
  root->setSpacing(0);
  root->addWidget(hdrctrlAddOS);
  root->addWidget(clstAddPt, 1);
  auto* buttons = new QHBoxLayout;
  // The layout has no spacing, so that the header touches the list. This margin puts the gap above
  // the buttons back.
  buttons->setContentsMargins(0, 8, 0, 0);
  buttons->addStretch(1);
  btnOk = NewButton(this, "btnOk", QStringLiteral("OK"));
  btnCancel = NewButton(this, "btnCancel", QStringLiteral("Cancel"));
  btnHelp = NewButton(this, "btnHelp", QStringLiteral("&Help"));
  btnOk->setDefault(true);
  for (QPushButton* b : {btnOk, btnCancel, btnHelp}) buttons->addWidget(b);
  root->addLayout(buttons);
  connect(btnOk, &QPushButton::clicked, this, [this] { SetModalResult(mrOk); });
  connect(clstAddPt, &QListWidget::itemDoubleClicked, this, [this] {
    // A double click counts as OK, but not while OK is disabled because there is nothing to
    // choose.
    if (btnOk->isEnabled()) SetModalResult(mrOk);
  });
  connect(btnCancel, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
  connect(btnHelp, &QPushButton::clicked, this, [this] { ShowHelp(); });
  resize(420, 240);
  CreateForm();
}

// Rebuilds the list on each activation, which also frees the earlier items and makes pointers got
// from Chosen invalid. If the disks cannot be read, the list stays empty and OK is disabled.
void TfBmAddPt::FormActivate() {
  HelpContext = 207;
  clstAddPt->Clear();
  items_.clear();
  disk_info_tag* disks = nullptr;
  if (enGetDiskInfo(&disks) == 0) {
    ForEachPartition(disks, [this](partition_info_tag* pi) {
      // Leaves out partitions already in the menu, those that may not be added and the boot
      // manager's own partition. The editor marks an added partition at once, so it is not offered
      // a second time even before saving.
      if (pi->ucBmBootable != 0 || !(pi->ulBmLegalOps & BM_OPS_CAN_ADD) || pi->ucFsType == FS_BOOT_MANAGER) return;
      const char* type = enGetPtName(pi);
      const QString line = QString::fromLatin1(pi->szLabel) + QLatin1Char('|') + QString::fromLatin1(type ? type : "") +
                           QLatin1Char('|') + Msg(IsLogicalPart(pi) ? 369 : 372);
      // The volume label is the first proposal for the menu name. Lines and items are added in
      // pairs, which lets Chosen use the row as an index.
      items_.push_back(std::make_unique<MENU_ITEM>(pi->szLabel, pi, (pi->ulBmLegalOps & BM_OPS_DEFAULT) ? 1 : 0));
      clstAddPt->Add(line, static_cast<int>(items_.size() - 1));
    });
  }
  const bool any = clstAddPt->Count() > 0;
  if (any) clstAddPt->SetItemIndex(0);
  clstAddPt->setEnabled(any);
  btnOk->setEnabled(any);
}

// The result still belongs to this form, so a caller must copy it before freeing the form. It is
// null when no line is selected.
MENU_ITEM* TfBmAddPt::Chosen() const {
  const int row = clstAddPt->ItemIndex();
  return row >= 0 && row < static_cast<int>(items_.size()) ? items_[static_cast<size_t>(row)].get() : nullptr;
}

// ---------------------------------------------------------------------------
// The editor

TfBmMain::TfBmMain(TForm* owner) : TlngForm(owner) {
  setObjectName(QStringLiteral("fBmMain"));
  SetCaption(QStringLiteral("IBM Boot Manager Configuration"));
  auto* root = new QVBoxLayout(this);
  auto* menuBox = new QGroupBox(QStringLiteral("IBM Boot Manager Runtime Menu"), this);
  auto* menuLayout = new QHBoxLayout(menuBox);
  auto* listSide = new QVBoxLayout;
  listSide->setSpacing(0);
  hdrctrlMenuHeader = new THeaderControl(menuBox);
  hdrctrlMenuHeader->AddSection(QStringLiteral("Menu Name"), 200);
  hdrctrlMenuHeader->AddSection(QStringLiteral("Default"), 1000);
  hdrctrlMenuHeader->setFixedHeight(20);
  clstMenu = new TColumnList(menuBox);
  clstMenu->setObjectName(QStringLiteral("clstMenu"));
  clstMenu->SetPos(1, 2);
  clstMenu->SetPos(2, 202);
  clstOriginalMenu = new TColumnList(menuBox);
  // This list is filled beside clstMenu with the menu as read, but is not shown.
  clstOriginalMenu->setVisible(false);
  hdrctrlMenuHeader->OnSectionResize = [this](THeaderControl* h, int) {
    for (int i = 0; i < h->SectionCount() && i < 9; ++i) clstMenu->SetPos(i + 1, h->SectionLeft(i) + 2);
    clstMenu->viewport()->update();
  };
  listSide->addWidget(hdrctrlMenuHeader);
  listSide->addWidget(clstMenu, 1);
  menuLayout->addLayout(listSide, 1);
  auto* menuButtons = new QVBoxLayout;
  btnAdd = NewButton(menuBox, "btnAdd", QStringLiteral("&Add..."));
  btnDelete = NewButton(menuBox, "btnDelete", QStringLiteral("&Delete"));
  btnProp = NewButton(menuBox, "btnProp", QStringLiteral("&Properties..."));
  btnDefault = NewButton(menuBox, "btnDefault", QStringLiteral("Se&t as Default"));
  for (QPushButton* b : {btnAdd, btnDelete, btnProp, btnDefault}) menuButtons->addWidget(b);
  menuButtons->addStretch(1);
  menuLayout->addLayout(menuButtons);
  root->addWidget(menuBox, 1);

  auto* delayBox = new QGroupBox(QStringLiteral("Startup Delay"), this);
  auto* delay = new QHBoxLayout(delayBox);
  rbtnNone = new QRadioButton(QStringLiteral("None"), delayBox);
  rbtnIndefinite = new QRadioButton(QStringLiteral("Indefinite"), delayBox);
  rbtnTimed = new QRadioButton(QStringLiteral("Timed"), delayBox);
  rbtnNone->setObjectName(QStringLiteral("rbtnNone"));
  rbtnIndefinite->setObjectName(QStringLiteral("rbtnIndefinite"));
  rbtnTimed->setObjectName(QStringLiteral("rbtnTimed"));
  ebxDelaySec = new TEdit(delayBox);
  ebxDelaySec->setObjectName(QStringLiteral("ebxDelaySec"));
  ebxDelaySec->setMaximumWidth(60);
  lblSeconds = new QLabel(QStringLiteral("Seconds"), delayBox);
  for (QWidget* w : std::initializer_list<QWidget*>{rbtnNone, rbtnIndefinite, rbtnTimed, ebxDelaySec, lblSeconds})
    delay->addWidget(w);
  delay->addStretch(1);
  root->addWidget(delayBox);
  chkAdvanced = new QCheckBox(QStringLiteral("Advanced Boot Menu Options"), this);
  chkAdvanced->setObjectName(QStringLiteral("chkAdvanced"));
  root->addWidget(chkAdvanced);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  btnSaveExit = NewButton(this, "btnSaveExit", QStringLiteral("&Save/Exit"));
  btnCancel = NewButton(this, "btnCancel", QStringLiteral("&Cancel"));
  btnHelp = NewButton(this, "btnHelp", QStringLiteral("&Help"));
  for (QPushButton* b : {btnSaveExit, btnCancel, btnHelp}) buttons->addWidget(b);
  root->addLayout(buttons);

  connect(btnAdd, &QPushButton::clicked, this, [this] { btnAddClick(); });
  connect(btnDelete, &QPushButton::clicked, this, [this] { btnDeleteClick(); });
  connect(btnProp, &QPushButton::clicked, this, [this] { btnPropClick(); });
  connect(clstMenu, &QListWidget::itemDoubleClicked, this, [this] { btnPropClick(); });
  connect(btnDefault, &QPushButton::clicked, this, [this] { btnDefaultClick(); });
  connect(btnSaveExit, &QPushButton::clicked, this, [this] { btnSaveExitClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
  connect(btnHelp, &QPushButton::clicked, this, [this] { ShowHelp(); });
  // The clicked signal comes from the user and not from setChecked, so code that sets a radio
  // button has to call SetDelayEnabled itself, as is done below and in LoadMenu.
  connect(rbtnNone, &QRadioButton::clicked, this, [this] { SetDelayEnabled(false); });
  connect(rbtnIndefinite, &QRadioButton::clicked, this, [this] { SetDelayEnabled(false); });
  connect(rbtnTimed, &QRadioButton::clicked, this, [this] { SetDelayEnabled(true); });
  // These are the values that remain if the disks or the preferences cannot be read.
  rbtnNone->setChecked(true);
  ebxDelaySec->setText(QStringLiteral("0"));
  SetDelayEnabled(false);
  resize(440, 330);
  CreateForm();
}

// LoadMenu writes to the lists and the delay controls, so this must not run before the constructor
// has built them.
void TfBmMain::FormCreate() {
  LoadMenu();
  HelpContext = 109;
}

void TfBmMain::SetDelayEnabled(bool on) {
  ebxDelaySec->setEnabled(on);
  lblSeconds->setEnabled(on);
}

QString TfBmMain::LineText(const MENU_ITEM& item, int yesId, int noId) const {
  return Local(item.name) + QLatin1Char('|') + Msg(item.isDefault ? yesId : noId);
}

// Starts from empty lists, so it can be called again. The preferences are read last and
// independently of the menu: if that read fails, the menu is still shown with the delay controls
// unchanged.
void TfBmMain::LoadMenu() {
  clstMenu->Clear();
  clstOriginalMenu->Clear();
  items_.clear();
  originals_.clear();
  readBytes_.clear();
  disk_info_tag* disks = nullptr;
  if (enGetDiskInfo(&disks) != 0) return;
  {
    // The default marks as the settings sector names them now.
    WIN_BOOT_MANAGER bm;
    bm.Init();
    partition_info_tag* def = nullptr;
    bm.GetBootManagerDefault(&def);
    ForEachPartition(disks, [this](partition_info_tag* pi) {
      // The marks are kept for each partition walked, not just for menu entries, since Add may
      // later change one that is outside the menu now.
      readBytes_.push_back({pi, pi->ucBmBootable, pi->ulBmLegalOps});
      if (pi->ucBmBootable != 1) return;
      const int def = (pi->ulBmLegalOps & BM_OPS_DEFAULT) ? 1 : 0;
      auto item = std::make_unique<MENU_ITEM>(pi->szBmName, pi, def);
      const QString line = LineText(*item, 406, 397);
      clstMenu->Add(line, 0);
      clstOriginalMenu->Add(line, 0);
      // The copy for originals_ must be made before the move on the next line empties item. Both
      // entries point to the same partition record but have their own name and default flag.
      originals_.push_back(std::make_unique<MENU_ITEM>(*item));
      items_.push_back(std::move(item));
    });
    bm.UnInit();
  }
  if (clstMenu->Count() > 0) clstMenu->SetItemIndex(0);
  if (clstOriginalMenu->Count() > 0) clstOriginalMenu->SetItemIndex(0);
  BM_PREFS prefs{};
  if (enGetBootManagerPrefs(&prefs) == 0) {
    // The no-timeout flag is tested first and wins over a stored number of seconds. Without it, 0
    // seconds means None and a larger number means Timed.
    if (prefs.ucNoTimeout) {
      rbtnIndefinite->setChecked(true);
      ebxDelaySec->setText(QStringLiteral("0"));
    } else if (prefs.usSeconds > 0) {
      rbtnTimed->setChecked(true);
      ebxDelaySec->setText(QString::number(prefs.usSeconds));
    } else {
      rbtnNone->setChecked(true);
      ebxDelaySec->setText(QStringLiteral("0"));
    }
    // setChecked sends no click, so the seconds field is brought in line with the chosen button
    // here.
    SetDelayEnabled(rbtnTimed->isChecked());
    chkAdvanced->setChecked(prefs.ucMode == 1);
  }
}

// Takes over the item and keeps list and items_ in step. A row at or past the end appends, a lower
// one replaces: with three lines, row 3 adds a fourth and row 1 rewrites the second.
void TfBmMain::ReplaceLine(int row, std::unique_ptr<MENU_ITEM> item, int yesId, int noId) {
  // The text has to be built before the item is moved away.
  const QString text = LineText(*item, yesId, noId);
  if (row >= clstMenu->Count()) {
    clstMenu->Add(text, 0);
    items_.push_back(std::move(item));
  } else {
    clstMenu->item(row)->setText(text);
    items_[static_cast<size_t>(row)] = std::move(item);
  }
}

// Picks a partition, then asks for its name. The entry joins the menu only if both dialogs end
// with OK; cancelling the second drops the copy and leaves the partition unmarked.
void TfBmMain::btnAddClick() {
  auto* add = new TfBmAddPt(this);
  if (add->ShowModal() == mrOk && add->Chosen()) {
    // The chosen item belongs to the add form, so the menu gets a copy that outlives it.
    auto copy = std::make_unique<MENU_ITEM>(*add->Chosen());
    auto* prop = new TfBmProp(this, copy.get());
    if (prop->ShowModal() == mrOk) {
      // The live record is marked now, and BootManLegalOps is called after the mark is set. Both
      // fields go back to their read values if the editor closes without saving.
      copy->partition->ucBmBootable = 1;
      BootManLegalOps(copy->partition);
      // The current count is the first free row, which makes ReplaceLine append.
      const int row = clstMenu->Count();
      ReplaceLine(row, std::move(copy), 405, 396);
      clstMenu->SetItemIndex(row);
    }
    prop->Free();
  }
  add->Free();
}

void TfBmMain::btnDeleteClick() {
  const int row = clstMenu->ItemIndex();
  if (row < 0 || row >= static_cast<int>(items_.size())) return;
  partition_info_tag* pi = items_[static_cast<size_t>(row)]->partition;
  pi->ucBmBootable = 0;
  BootManLegalOps(pi);
  // takeItem only detaches the line and leaves the caller to delete it. The item is erased at the
  // same index, or later rows would point to the wrong entries.
  delete clstMenu->takeItem(row);
  items_.erase(items_.begin() + row);
  // The selection goes to the line that moved up, or to the last one: after deleting row 2 of
  // three lines, min(2, 1) selects row 1. An emptied list gets no selection.
  if (clstMenu->Count() > 0) clstMenu->SetItemIndex(std::min(row, clstMenu->Count() - 1));
}

// Goes through the whole menu so that the selected row ends up as the single default. This changes
// the lines and items_ only; the engine is told when the menu is saved.
void TfBmMain::btnDefaultClick() {
  const int row = clstMenu->ItemIndex();
  if (row < 0 || row >= static_cast<int>(items_.size())) return;
  for (int i = 0; i < static_cast<int>(items_.size()); ++i) {
    auto copy = std::make_unique<MENU_ITEM>(*items_[static_cast<size_t>(i)]);
    copy->isDefault = i == row ? 1 : 0;
    ReplaceLine(i, std::move(copy), 404, 394);
  }
  clstMenu->SetItemIndex(row);
}

void TfBmMain::btnPropClick() {
  const int row = clstMenu->ItemIndex();
  if (row < 0 || row >= static_cast<int>(items_.size())) return;
  // The copy carries the default flag of its line.
  auto copy = std::make_unique<MENU_ITEM>(*items_[static_cast<size_t>(row)]);
  auto* prop = new TfBmProp(this, copy.get());
  // The move hands over the same object the dialog points to, so that pointer stays valid until
  // the dialog is freed on the next line.
  if (prop->ShowModal() == mrOk) ReplaceLine(row, std::move(copy), 402, 393);
  prop->Free();
  clstMenu->SetItemIndex(row);
}

// Puts the menu back through the engine after a failed rewrite: added entries go first, then the
// original ones are added in the order read, with the names they had.
void TfBmMain::RestoreOriginalMenu() {
  // Entries of the new menu that the original did not have leave it again.
  for (const auto& item : items_) {
    bool original = false;
    // Entries are matched by partition and not by name, so a renamed entry still counts as
    // original.
    for (const auto& o : originals_) original = original || o->partition == item->partition;
    if (!original && item->partition->ucBmBootable) enRemoveFromBootManager(item->partition);
  }
  for (const auto& o : originals_) enAddToBootManager(o->partition, o->name.c_str());
  // The default is set in a second pass, when the entries have been added again.
  for (const auto& o : originals_)
    if (o->isDefault) enSetBootManagerDefault(o->partition);
}

// Restores the two fields in memory and makes no engine call, which is enough while nothing of the
// menu has been written.
void TfBmMain::RestoreMenuBytes() {
  for (const MenuBytes& b : readBytes_) {
    b.partition->ucBmBootable = b.bootable;
    b.partition->ulBmLegalOps = b.ops;
  }
}

void TfBmMain::FormCloseQuery(bool& canClose) {
  canClose = true;
  // Add and Delete mark the live records at once; without Save/Exit the
  // records go back to what the disk holds.
  if (!saved_) RestoreMenuBytes();
}

// Works in a fixed order: check the delay, write the preferences, remove the original entries, add
// the edited ones. A refused delay or failed preferences therefore stop it before the menu is
// touched.
void TfBmMain::btnSaveExitClick() {
  disk_info_tag* disks = nullptr;
  if (enGetDiskInfo(&disks) != 0) {
    // This exit leaves saved_ unset, so FormCloseQuery puts the read marks back. The exit after
    // failed preferences does the same.
    SetModalResult(mrOk);
    return;
  }
  BM_PREFS prefs{};
  // The text is read whichever button is checked, but its limits are enforced just for Timed. With
  // None both fields stay 0, which LoadMenu reads as None again.
  const int seconds = LeadingSeconds(ebxDelaySec->text());
  if (rbtnIndefinite->isChecked()) {
    prefs.ucNoTimeout = 1;
  } else if (rbtnTimed->isChecked()) {
    // A longer delay would not fit the tick count: refused, the editor stays.
    if (seconds < 0 || seconds > kMaxDelaySeconds) {
      if (ui) ui->MessageBox(30, 951, 0);
      ebxDelaySec->setFocus();
      ebxDelaySec->selectAll();
      return;
    }
    prefs.usSeconds = static_cast<uint16_t>(seconds);
  }
  // The number is stored beside the no-timeout flag, forced into range instead of refused: a text
  // that gave -1 is stored as 0.
  if (rbtnIndefinite->isChecked()) prefs.usSeconds = static_cast<uint16_t>(std::clamp(seconds, 0, kMaxDelaySeconds));
  prefs.ucMode = chkAdvanced->isChecked() ? 1 : 0;
  if (enSetBootManagerPrefs(&prefs) != 0) {
    if (ui) ui->MessageBox(30, 34, 0);
    SetModalResult(mrOk);
    return;
  }
  // The whole menu is rewritten; a failure part way puts the menu as it was
  // read back before saying so, so that no entry is lost on disk.
  int message = 0;
  // Removal goes through originals_, so entries deleted in the editor leave the menu as well. The
  // first failure sets the message, and a non-zero message skips the adding below.
  for (const auto& o : originals_) {
    if (enRemoveFromBootManager(o->partition) != 0) {
      message = 31;
      break;
    }
  }
  if (message == 0) {
    for (const auto& item : items_) {
      if (enAddToBootManager(item->partition, item->name.c_str()) != 0) {
        message = 32;
        break;
      }
      // The entry is made the default right after it has been added, so the engine already knows
      // it when the call comes.
      if (item->isDefault && enSetBootManagerDefault(item->partition) != 0) {
        message = 33;
        break;
      }
    }
  }
  if (message != 0) {
    RestoreOriginalMenu();
    if (ui) ui->MessageBox(30, static_cast<uint32_t>(message), 0);
  }
  // Set after a failed rewrite too, so that FormCloseQuery does not put the marks read at the
  // start over records that the engine calls have worked on since.
  saved_ = true;
  SetModalResult(mrOk);
}
