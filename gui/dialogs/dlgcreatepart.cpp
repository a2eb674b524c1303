/*
 * Collects the settings of a new partition and keeps them in a CI_CREATE item, which is the one
 * source of what the dialog shows. A handler passes the user's change to the item and mostly ends
 * in UpdateDisplay(), which reads the values back, since one change can affect others. The size is
 * typed freely and reaches the item when the edit loses the focus, on an arrow key or on OK. The
 * label is handed over only on OK, just before the item runs.
 */
#include "gui/dialogs/dlgcreatepart.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "gui/dialogs/ci_create.h"
#include "gui/dialogs/dlgpartcommon.h"
#include "gui/dialogs/vmodelqt.h"
#include "gui/shell/guinum.h"
#include "platform/forms/vcl.h"

using namespace dlgpart;

TdlgCreatePart::TdlgCreatePart(TForm* owner) : TlngForm(owner) {
  SetCaption(QStringLiteral("Create Partition"));
  HelpContext = 67;
  auto* v = new QVBoxLayout(this);
  auto* g = new QGridLayout;
  lblPartType = new QLabel(QStringLiteral("Partition &Type:"), this);
  cbxPartType = new TComboBoxInt(this);
  cbxPartType->setObjectName(QStringLiteral("cbxPartType"));
  lblPartType->setBuddy(cbxPartType);
  g->addWidget(lblPartType, 0, 0);
  g->addWidget(cbxPartType, 0, 1, 1, 3);
  lblNewLabel = new QLabel(QStringLiteral("&Label:"), this);
  edtNewLabel = new TEdit(this);
  edtNewLabel->setObjectName(QStringLiteral("edtNewLabel"));
  lblNewLabel->setBuddy(edtNewLabel);
  g->addWidget(lblNewLabel, 1, 0);
  g->addWidget(edtNewLabel, 1, 1, 1, 3);
  lblSize = new QLabel(QStringLiteral("&Size:"), this);
  edtSize = new TEdit(this);
  edtSize->setObjectName(QStringLiteral("edtSize"));
  lblSize->setBuddy(edtSize);
  edtSizePartner = new TEdit(this);
  edtSizePartner->hide();
  spnSize = new TUpDown(this);
  spnSize->setObjectName(QStringLiteral("spnSize"));
  spnSize->Min = -32000;
  spnSize->Max = 32000;
  // The up-down is tied to a hidden edit, which keeps its own counter out of edtSize. The visible
  // size changes through OnClick, where the item works out the step.
  spnSize->SetAssociate(edtSizePartner);
  spnSize->setFocusPolicy(Qt::NoFocus);
  spnSize->UpButton()->setFocusPolicy(Qt::NoFocus);
  spnSize->DownButton()->setFocusPolicy(Qt::NoFocus);
  lblMB = new QLabel(QStringLiteral("MB"), this);
  g->addWidget(lblSize, 2, 0);
  g->addWidget(edtSize, 2, 1);
  g->addWidget(spnSize, 2, 2);
  g->addWidget(lblMB, 2, 3);
  v->addLayout(g);
  auto* groups = new QHBoxLayout;
  grpCreateAs = new QGroupBox(QStringLiteral("Create as:"), this);
  auto* ca = new QVBoxLayout(grpCreateAs);
  rdoLogical = new QRadioButton(QStringLiteral("Logical Partition"), grpCreateAs);
  rdoPrimary = new QRadioButton(QStringLiteral("Primary Partition"), grpCreateAs);
  rdoLogical->setChecked(true);
  ca->addWidget(rdoLogical);
  ca->addWidget(rdoPrimary);
  grpPosition = new QGroupBox(QStringLiteral("Position:"), this);
  auto* po = new QVBoxLayout(grpPosition);
  rdoBeginFS = new QRadioButton(QStringLiteral("Beginning of free space"), grpPosition);
  rdoEndFS = new QRadioButton(QStringLiteral("End of free space"), grpPosition);
  rdoBeginFS->setChecked(true);
  po->addWidget(rdoBeginFS);
  po->addWidget(rdoEndFS);
  groups->addWidget(grpCreateAs);
  groups->addWidget(grpPosition);
  v->addLayout(groups);
  auto* dl = new QHBoxLayout;
  lblDriveLetter = new QLabel(QStringLiteral("&Drive Letter:"), this);
  cbxDriveLetters = new TComboBoxInt(this);
  cbxDriveLetters->setObjectName(QStringLiteral("cbxDriveLetters"));
  lblDriveLetter->setBuddy(cbxDriveLetters);
  lblDriveLetterVal = new QLabel(QStringLiteral("None"), this);
  lblDriveLetterVal->setObjectName(QStringLiteral("lblDriveLetterVal"));
  dl->addWidget(lblDriveLetter);
  dl->addWidget(cbxDriveLetters);
  dl->addWidget(lblDriveLetterVal);
  dl->addStretch();
  v->addLayout(dl);
  lblMessage = new QLabel(QStringLiteral("Information:"), this);
  v->addWidget(lblMessage);
  mmoMessage = new QPlainTextEdit(this);
  mmoMessage->setObjectName(QStringLiteral("mmoMessage"));
  mmoMessage->setReadOnly(true);
  mmoMessage->setFixedHeight(52);
  mmoMessage->setFocusPolicy(Qt::NoFocus);
  v->addWidget(mmoMessage);
  const ButtonRow b = MakeButtons(this);
  btnOK = b.ok;
  btnCancel = b.cancel;
  btnHelp = b.help;
  v->addLayout(b.layout);
  setMinimumWidth(400);

  item_ = new CI_CREATE;
  error_ = item_->lError;
  if (error_ == 0) {
    const struct {
      const char* text;
      int msg;
      uint8_t type;
    } types[] = {{"FAT", 0, FS_FAT},       {"FAT32", 0, FS_FAT32},        {"HPFS", 0, FS_HPFS},
                 {"NTFS", 0, FS_NTFS},     {nullptr, 161, FS_EXT2},       {nullptr, 162, FS_LINUX_SWAP},
                 {nullptr, 151, FS_EXTENDED}};
    // Types that the item refuses are left out, and an entry without a fixed text takes its name
    // from the message table. The unformatted entry below is added without a test, so the list is
    // never empty.
    for (const auto& t : types)
      if (item_->CanCreateType(t.type)) cbxPartType->Add(t.text ? QString::fromLatin1(t.text) : Msg(t.msg), t.type);
    cbxPartType->Add(Msg(168), FS_UNFORMATTED);
    cbxPartType->SetItemIndex(0);
    edtNewLabel->clear();
    UpdateDisplay();
    GuardLabelKeys(edtNewLabel, item_, [this] { return item_->GetFSType(); });
    // Qt sends activated and clicked for user actions only, so UpdateDisplay() can set the boxes
    // and radio buttons without running these handlers.
    connect(cbxPartType, &QComboBox::activated, this, [this] { cbxPartTypeChange(); });
    connect(rdoLogical, &QRadioButton::clicked, this, [this] { rdoClassClick(false); });
    connect(rdoPrimary, &QRadioButton::clicked, this, [this] { rdoClassClick(true); });
    connect(rdoBeginFS, &QRadioButton::clicked, this, [this] { rdoPositionClick(false); });
    connect(rdoEndFS, &QRadioButton::clicked, this, [this] { rdoPositionClick(true); });
    connect(cbxDriveLetters, &QComboBox::activated, this, [this] { cbxDriveLettersChange(); });
    edtSize->OnExit = [this](TEdit*) { edtSizeExit(); };
    edtSize->installEventFilter(this);
    spnSize->OnClick = [this](TUpDown*, TUDBtnType bt) { spnSizeClick(bt); };
  }
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  CreateForm();
}

TdlgCreatePart::~TdlgCreatePart() {
  // The size edit loses the focus while the form goes: nothing to apply then.
  edtSize->OnExit = nullptr;
  // The key guard was given item_ too, so it is unhooked before the item is deleted. The child
  // widgets live on until the base class destructors run.
  edtNewLabel->OnKeyPress = nullptr;
  delete item_;
  item_ = nullptr;
}

void TdlgCreatePart::UpdateDisplay() {
  if (!item_ || error_ != 0) return;
  updating_ = true;
  const uint8_t t = item_->GetFSType();
  edtNewLabel->SetMaxLength(VT_GUI::GetMaxLabelLength(t));
  const QString size = MBText(item_->sizeMB, false);
  // Text that is already right is left alone, since setting it again would move the cursor.
  if (edtSize->text() != size) edtSize->setText(size);
  for (int i = 0; i < cbxPartType->count(); ++i)
    if (cbxPartType->GetVal(i) == t) cbxPartType->SetItemIndex(i);
  const bool label = t != FS_EXTENDED && t != FS_UNFORMATTED && t != FS_LINUX_SWAP;
  lblNewLabel->setEnabled(label);
  edtNewLabel->setEnabled(label);
  rdoPrimary->setEnabled(item_->CanBePrimary() != 0);
  rdoLogical->setEnabled(item_->CanBeLogical() != 0);
  // Qt does not let the checked button of an exclusive group be unchecked directly. Of these two
  // calls the one with true does the switching, and the one with false changes nothing.
  rdoPrimary->setChecked(item_->primary);
  rdoLogical->setChecked(!item_->primary);
  const QString message = item_->status ? Msg(static_cast<int>(item_->status)) : QString();
  if (mmoMessage->toPlainText() != message) mmoMessage->setPlainText(message);
  // Values are letter indexes, 0 for A. With C and E free the box holds 2 and 4 and is shown; with
  // D alone the box is hidden and the label reads "D:"; with none the label shows message 163.
  cbxDriveLetters->clear();
  for (int i = 0; i < 26; ++i)
    if (item_->available[i]) cbxDriveLetters->Add(QString(QChar('A' + i)) + QLatin1Char(':'), i);
  const int n = cbxDriveLetters->count();
  cbxDriveLetters->setVisible(n >= 2);
  lblDriveLetterVal->setVisible(n < 2);
  if (n >= 2) {
    for (int i = 0; i < n; ++i)
      if (cbxDriveLetters->GetVal(i) == item_->letter) cbxDriveLetters->SetItemIndex(i);
  } else {
    lblDriveLetterVal->setText(n == 1 ? cbxDriveLetters->GetStr(0) : Msg(163));
  }
  updating_ = false;
}

void TdlgCreatePart::cbxPartTypeChange() {
  if (!item_ || updating_) return;
  const int v = cbxPartType->GetVal(cbxPartType->ItemIndex());
  if (v < 0) return;
  item_->SetFSType(static_cast<uint8_t>(v));
  if (rdoEndFS->isChecked()) item_->AnchorEnd();
  UpdateDisplay();
}

// The typed size is read before SetPrimary() can change the item's. With the end position chosen,
// that size is applied again before AnchorEnd(), so the partition is anchored with the size the
// user asked for. Text that is no number leaves the item's own size in force.
void TdlgCreatePart::rdoClassClick(bool primary) {
  if (!item_) return;
  double mb = item_->sizeMB;
  const bool number = ReadMB(edtSize->text(), &mb);
  item_->SetPrimary(primary);
  if (rdoEndFS->isChecked()) {
    if (number) item_->SetSizeMB(mb, 0);
    item_->AnchorEnd();
  }
  UpdateDisplay();
}

void TdlgCreatePart::rdoPositionClick(bool atEnd) {
  if (!item_) return;
  if (atEnd) item_->AnchorEnd();
  else item_->AnchorBegin();
  UpdateDisplay();
}

void TdlgCreatePart::cbxDriveLettersChange() {
  if (!item_ || updating_) return;
  item_->SetDriveLetter(cbxDriveLetters->GetVal(cbxDriveLetters->ItemIndex()));
}

// Text that cannot be read as a number falls back to the current size: with 500 set and "abc"
// typed, 500 is applied again and replaces the text. The edit then shows the size the item holds,
// which may differ from the one asked for. Callers must have checked item_.
void TdlgCreatePart::ApplySizeText(int remember) {
  double mb = item_->sizeMB;
  if (!ReadMB(edtSize->text(), &mb)) mb = item_->sizeMB;
  item_->SetSizeMB(mb, remember);
  const QString size = MBText(item_->sizeMB, false);
  if (edtSize->text() != size) edtSize->setText(size);
}

void TdlgCreatePart::edtSizeExit() {
  if (!item_) return;
  ApplySizeText(1);
  UpdateDisplay();
}

bool TdlgCreatePart::eventFilter(QObject* watched, QEvent* e) {
  if (watched == edtSize && e->type() == QEvent::KeyPress && item_) {
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Up || k->key() == Qt::Key_Down) {
      // The typed number is applied first, so the step starts from the size on the screen. Both
      // keys are consumed here and act as a click on the up-down.
      ApplySizeText(1);
      spnSize->Click(k->key() == Qt::Key_Up ? TUDBtnType::btNext : TUDBtnType::btPrev);
      return true;
    }
  }
  return TlngForm::eventFilter(watched, e);
}

void TdlgCreatePart::spnSizeClick(TUDBtnType button) {
  if (!item_) return;
  if (button == TUDBtnType::btNext) item_->StepSizeUp();
  else item_->StepSizeDown();
  UpdateDisplay();
}

void TdlgCreatePart::btnOKClick() {
  if (!item_) return;
  // Enter can press OK while the size edit still has the focus; moving it makes the edit run its
  // OnExit and apply the text. The comparison below catches text that is still not applied.
  btnOK->setFocus();
  if (edtSize->text() != MBText(item_->sizeMB, false)) edtSizeExit();
  const int maxLength = edtNewLabel->MaxLength();
  if (maxLength > 0 && edtNewLabel->text().size() > maxLength) {
    ShowError(CI_ERR_LABEL_TOO_LONG);
    edtNewLabel->setFocus();
    return;
  }
  // A maximum of 0 stands for a type without a label, so left-over text is cleared and SetLabel()
  // gets an empty string.
  if (maxLength == 0) edtNewLabel->clear();
  int rc = item_->SetLabel(edtNewLabel->text().toStdString(), item_->GetFSType());
  if (rc == 0) rc = item_->Run();
  // Whether the label or the run was refused, the dialog stays open with its settings and selects
  // the label for another try.
  if (rc != 0) {
    ShowError(rc);
    edtNewLabel->selectAll();
    edtNewLabel->setFocus();
    return;
  }
  SetModalResult(mrOk);
}
