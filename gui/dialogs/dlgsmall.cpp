/*
 * Holds small dialogs that each confirm or edit one partition operation. A constructor makes its
 * item, keeps the item's error in itemError_, adds its rows to body and calls Finish() last; it
 * reads the item's partition data only when that error is 0. On OK the item's Run() does the work
 * and its return code decides the modal result. The label and root dialogs stay open after a
 * failure so that the entry can be corrected, while the others close as cancelled.
 */
#include "gui/dialogs/dlgsmall.h"

#include <QFormLayout>
#include <QHBoxLayout>

#include "engine/core/kernel/uibridge.h"
#include "gui/dialogs/ci_label.h"
#include "gui/dialogs/vmodelqt.h"
#include "gui/shell/guinum.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"

namespace {
QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }

QLabel* Named(QLabel* l, const char* name) {
  l->setObjectName(QLatin1String(name));
  return l;
}
}  // namespace

// --- TdlgSmall --------------------------------------------------------------

TdlgSmall::TdlgSmall(TForm* owner, const QString& caption, int helpContext)
    : TlngForm(owner), helpContext_(helpContext) {
  SetCaption(caption);
  // Derived constructors add their rows to this layout. The buttons are made here but enter the
  // layout only in Finish(), which keeps them below those rows.
  body = new QVBoxLayout(this);
  btnOK = new QPushButton(QStringLiteral("OK"), this);
  btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btnHelp = new QPushButton(QStringLiteral("&Help"), this);
  btnOK->setObjectName(QStringLiteral("btnOK"));
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  btnHelp->setObjectName(QStringLiteral("btnHelp"));
}

// Must be the last step of a derived constructor: rows added to body afterwards would land under
// the buttons, and CreateForm() would run before they exist.
void TdlgSmall::Finish() {
  body->addSpacing(8);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(btnOK);
  row->addWidget(btnCancel);
  row->addWidget(btnHelp);
  body->addLayout(row);
  btnOK->setDefault(true);
  btnOK->setAutoDefault(true);
  btnCancel->setAutoDefault(false);
  btnHelp->setAutoDefault(false);
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
  connect(btnHelp, &QPushButton::clicked, this, [this] { ShowHelp(); });
  setMinimumWidth(360);
  CreateForm();
}

// The constructor only stores the help context; it reaches HelpContext here, when the form is
// created.
void TdlgSmall::FormCreate() {
  Application()->SetScreenCursor(crDefault);
  HelpContext = helpContext_;
}

void TdlgSmall::ShowError(int code) {
  if (ui) ui->DisplayError(code, 96, 0, 0, 0);
}

// Gives an empty name while gCiUi is not set, so callers need no check of their own.
QString TdlgSmall::DisplayName(const VPartition* p) {
  return gCiUi ? QString::fromLatin1(gCiUi->GetPartitionCaption(p)) : QString();
}

// Leaves the caption as it is when there is no item or the item has no partition.
void TdlgSmall::AppendPartitionName(const CIBASE* item) {
  if (item && item->partition) SetCaption(Caption() + QStringLiteral(" - ") + DisplayName(item->partition));
}

// --- TdlgLabel --------------------------------------------------------------

TdlgLabel::TdlgLabel(TForm* owner) : TdlgSmall(owner, QStringLiteral("Label Partition"), 75) {
  item_ = std::make_unique<CI_LABEL>();
  itemError_ = item_->lError;
  auto* form = new QFormLayout;
  lblCurLabelVal = Named(new QLabel(this), "lblCurLabelVal");
  edtNewLabel = new TEdit(this);
  edtNewLabel->setObjectName(QStringLiteral("edtNewLabel"));
  form->addRow(QStringLiteral("Current Label:"), lblCurLabelVal);
  form->addRow(QStringLiteral("New Label:"), edtNewLabel);
  body->addLayout(form);
  if (itemError_ == 0) {
    AppendPartitionName(item_.get());
    // The label on display has its ampersands escaped, but the edit gets the raw text, because
    // that text goes back to the item on OK. Latin-1 is used in both directions, so each byte of
    // the label maps to one character.
    lblCurLabelVal->setText(QString::fromLatin1(VT_GUI::EscapeAmpersands(item_->currentLabel).c_str()));
    edtNewLabel->setText(QString::fromLatin1(item_->currentLabel.c_str()));
    // A partition without a file system object counts as type 0 when the maximum length is looked
    // up.
    const uint8_t type = item_->partition->fs ? item_->partition->fs->GetFSType() : 0;
    edtNewLabel->SetMaxLength(VT_GUI::GetMaxLabelLength(type));
  }
  edtNewLabel->OnKeyPress = [this](TEdit*, QChar& key) { edtNewLabelKeyPress(key); };
  Finish();
}

void TdlgLabel::edtNewLabelKeyPress(QChar& key) {
  // Control characters such as Backspace pass unchecked, so the user can still shorten the text.
  if (key.unicode() < 32 || !item_ || itemError_ != 0) return;
  // The text the key would make, the selection replaced by it.
  QString text = edtNewLabel->text();
  int at = edtNewLabel->cursorPosition();
  // With AT selected in DATA and the key X, at is 1, the removal leaves DA and the insertion makes
  // DXA. That result is checked, not the text now in the edit.
  if (edtNewLabel->hasSelectedText()) {
    at = edtNewLabel->selectionStart();
    text.remove(at, edtNewLabel->selectedText().size());
  }
  text.insert(at, key);
  std::string probe = text.toLatin1().toStdString();
  if (CheckLabel(item_->partition, probe) != 0) {
    // A null key drops the character before it enters the edit. The check works on a copy of the
    // text, so the item needs no restoring here.
    key = QChar();
    MessageBeep(0);
  }
}

// Run() is reached only when the item accepts the label. A failure of either step shows the code
// and selects the text for another try.
void TdlgLabel::btnOKClick() {
  int rc = item_->SetLabel(edtNewLabel->text().toLatin1().toStdString());
  if (rc == 0) rc = item_->Run();
  if (rc != 0) {
    ShowError(rc);
    edtNewLabel->selectAll();
    edtNewLabel->setFocus();
    return;
  }
  SetModalResult(mrOk);
}

// --- TdlgBSRetest -----------------------------------------------------------

TdlgBSRetest::TdlgBSRetest(TForm* owner) : TdlgSmall(owner, QStringLiteral("Bad Sector Retest"), 90) {
  item_ = std::make_unique<CI_RETEST>();
  itemError_ = item_->lError;
  for (const char* line : {"Because the FAT file system tracks bad clusters rather than bad ",
                           "sectors, operations such as move, resize, and change cluster",
                           "size mark bad some sectors which are good, just because the ",
                           "sectors were included in a bad cluster.  This operation retests the ",
                           "surface of the drive to reclaim good clusters that are marked bad."})
    body->addWidget(new QLabel(QLatin1String(line), this));
  body->addSpacing(8);
  body->addWidget(new QLabel(QStringLiteral("Continue with bad sector testing?"), this));
  if (itemError_ == 0) AppendPartitionName(item_.get());
  Finish();
}

// The dialog is hidden and pending events are handled first, so that it is gone from the screen
// before Run() takes over the thread. It closes whatever the outcome, since there is nothing here
// to correct.
void TdlgBSRetest::btnOKClick() {
  hide();
  Application()->ProcessMessages();
  const int rc = item_->Run();
  if (rc != 0) {
    ShowError(rc);
    SetModalResult(mrCancel);
    return;
  }
  SetModalResult(mrOk);
}

// --- TdlgHide / TdlgUnhide --------------------------------------------------

TdlgHide::TdlgHide(TForm* owner) : TdlgSmall(owner, QStringLiteral("Hide Partition"), 91) {
  item_ = std::make_unique<CI_HIDE>();
  itemError_ = item_->lError;
  body->addWidget(new QLabel(QStringLiteral("Hiding this partition may cause drive letters to change."), this));
  body->addSpacing(8);
  body->addWidget(new QLabel(QStringLiteral("Are you sure you want to hide this partition?"), this));
  if (itemError_ == 0) AppendPartitionName(item_.get());
  Finish();
}

// There is no entry to correct, so a failure is shown once and the dialog closes with mrCancel.
void TdlgHide::btnOKClick() {
  const int rc = item_->Run();
  if (rc != 0) ShowError(rc);
  SetModalResult(rc != 0 ? mrCancel : mrOk);
}

TdlgUnhide::TdlgUnhide(TForm* owner) : TdlgSmall(owner, QStringLiteral("Unhide Partition"), 91) {
  item_ = std::make_unique<CI_UNHIDE>();
  itemError_ = item_->lError;
  body->addWidget(new QLabel(QStringLiteral("Making this partition visible may cause drive letters "), this));
  body->addWidget(new QLabel(QStringLiteral("to change."), this));
  body->addSpacing(8);
  body->addWidget(new QLabel(QStringLiteral("Are you sure you want to unhide this partition?"), this));
  if (itemError_ == 0) AppendPartitionName(item_.get());
  Finish();
}

// Ends the same way as hiding: mrOk only when Run() returns 0, otherwise the error and mrCancel.
void TdlgUnhide::btnOKClick() {
  const int rc = item_->Run();
  if (rc != 0) ShowError(rc);
  SetModalResult(rc != 0 ? mrCancel : mrOk);
}

// --- TdlgSetActive ----------------------------------------------------------

TdlgSetActive::TdlgSetActive(TForm* owner) : TdlgSmall(owner, QStringLiteral("Set Active Partition"), 93) {
  item_ = std::make_unique<CI_SET_ACTIVE>();
  itemError_ = item_->lError;
  auto* form = new QFormLayout;
  lblCurActiveVal = Named(new QLabel(this), "lblCurActiveVal");
  lblNewActiveVal = Named(new QLabel(this), "lblNewActiveVal");
  form->addRow(QStringLiteral("Currently active partition:"), lblCurActiveVal);
  form->addRow(QStringLiteral("Change active partition to:"), lblNewActiveVal);
  body->addLayout(form);
  body->addSpacing(8);
  lblSetActive1 = Named(new QLabel(QStringLiteral("Are you sure you want to change the active partition?"), this),
                        "lblSetActive1");
  // Starts without text and stays blank unless the case at the end of this constructor fills it.
  lblSetActive2 = Named(new QLabel(this), "lblSetActive2");
  body->addWidget(lblSetActive1);
  body->addWidget(lblSetActive2);
  if (itemError_ == 0) {
    const std::string active = CI_SET_ACTIVE::GetActiveName(gSelectedDrive);
    // An empty name means no active partition was found on the selected drive, and a message text
    // takes its place.
    lblCurActiveVal->setText(active.empty() ? Msg(1062)
                                            : QString::fromLatin1(VT_GUI::EscapeAmpersands(active).c_str()));
    lblNewActiveVal->setText(
        QString::fromLatin1(VT_GUI::EscapeAmpersands(DisplayName(item_->partition).toStdString()).c_str()));
    // For this kind of active partition both lines of the question are replaced together, so the
    // two messages have to read as one text.
    if (CI_SET_ACTIVE::GetActiveFSKind() == 6) {
      lblSetActive1->setText(Msg(1061));
      lblSetActive2->setText(Msg(1063));
    }
  }
  Finish();
}

// Like the hide dialogs, this one closes on either result and reports a failure before it does.
void TdlgSetActive::btnOKClick() {
  const int rc = item_->Run();
  if (rc != 0) ShowError(rc);
  SetModalResult(rc != 0 ? mrCancel : mrOk);
}

// --- TdlgResizeRoot ---------------------------------------------------------

TdlgResizeRoot::TdlgResizeRoot(TForm* owner) : TdlgSmall(owner, QStringLiteral("Resize Root"), 92) {
  item_ = std::make_unique<CI_RESIZE_ROOT>();
  itemError_ = item_->lError;
  auto* form = new QFormLayout;
  lblCurUsedVal = Named(new QLabel(this), "lblCurUsedVal");
  lblCurCapacityVal = Named(new QLabel(this), "lblCurCapacityVal");
  edtNewCapacity = new TEdit(this);
  edtNewCapacity->setObjectName(QStringLiteral("edtNewCapacity"));
  spnNewCapacity = new TUpDown(this);
  spnNewCapacity->setObjectName(QStringLiteral("spnNewCapacity"));
  auto* editRow = new QHBoxLayout;
  editRow->addWidget(edtNewCapacity);
  editRow->addWidget(spnNewCapacity);
  editRow->addStretch();
  form->addRow(QStringLiteral("Currently used:"), lblCurUsedVal);
  form->addRow(QStringLiteral("Current capacity:"), lblCurCapacityVal);
  form->addRow(QStringLiteral("New capacity:"), editRow);
  body->addLayout(form);
  if (itemError_ == 0) {
    AppendPartitionName(item_.get());
    // Limits, associated edit and position all come from the item, so the up-down starts on the
    // present root size. With a failed item none of them is set.
    spnNewCapacity->Max = static_cast<int>(item_->GetMaxRootEntries());
    spnNewCapacity->Min = static_cast<int>(item_->GetMinRootEntries());
    lblCurUsedVal->setText(QString::number(item_->GetUsedRootEntries()) + Msg(1046));
    lblCurCapacityVal->setText(QString::number(item_->GetRootEntries()) + Msg(1045));
    spnNewCapacity->SetAssociate(edtNewCapacity);
    spnNewCapacity->SetPosition(static_cast<int>(item_->GetRootEntries()));
    // The step is asked of the item rather than fixed, and it is read again after each click, when
    // the item may hold a different count.
    spnNewCapacity->Increment = static_cast<int>(item_->GetRootEntryStep());
  }
  edtNewCapacity->OnExit = [this](TEdit*) { edtNewCapacityExit(); };
  // The up-down works on the associated edit, so a click is handled like typed text:
  // edtNewCapacityExit() reads the edit and passes the number to the item.
  spnNewCapacity->OnClick = [this](TUpDown*, TUDBtnType) {
    edtNewCapacityExit();
    spnNewCapacity->Increment = static_cast<int>(item_->GetRootEntryStep());
  };
  Finish();
}

// Brings edit, up-down and item into agreement. Text that is not an unsigned whole number, such as
// -5, 12.5 or nothing at all, brings up a message and leaves the item unchanged.
void TdlgResizeRoot::edtNewCapacityExit() {
  if (!item_ || itemError_ != 0) return;
  bool ok = false;
  const QString text = edtNewCapacity->text().trimmed();
  const uint32_t n = text.toUInt(&ok);
  if (!ok) {
    Application()->MessageBox(QStringLiteral("'%1' is not a valid integer value").arg(edtNewCapacity->text()),
                              QStringLiteral("Error"), MB_OK | MB_ICONERROR, this);
  } else {
    item_->SetRootEntries(n);
  }
  // Both controls are set from the item and not from the typed number, so they show the count the
  // item actually holds, also after rejected text.
  spnNewCapacity->SetPosition(static_cast<int>(item_->GetRootEntries()));
  edtNewCapacity->setText(QString::number(item_->GetRootEntries()));
}

void TdlgResizeRoot::btnOKClick() {
  // Taking the focus from the edit can already apply its text through OnExit. The direct call that
  // follows covers the case where no focus change was delivered, and applying the same number
  // twice does no harm.
  btnOK->setFocus();
  edtNewCapacityExit();
  const int rc = item_->Run();
  if (rc != 0) {
    ShowError(rc);
    // The dialog stays open with the number selected, so that another one can be typed straight
    // away.
    edtNewCapacity->selectAll();
    edtNewCapacity->setFocus();
    return;
  }
  SetModalResult(mrOk);
}

// --- TdlgChgDriveLetter -----------------------------------------------------

TdlgChgDriveLetter::TdlgChgDriveLetter(TForm* owner)
    : TdlgSmall(owner, QStringLiteral("Change Drive Letter"), 89) {
  item_ = std::make_unique<CI_CHGDRVLET>();
  itemError_ = item_->lError;
  auto* form = new QFormLayout;
  lblCurDriveLetterVal = Named(new QLabel(QStringLiteral("None"), this), "lblCurDriveLetterVal");
  cbxDriveLetters = new TComboBoxInt(this);
  cbxDriveLetters->setObjectName(QStringLiteral("cbxDriveLetters"));
  form->addRow(QStringLiteral("Current drive letter:"), lblCurDriveLetterVal);
  form->addRow(QStringLiteral("New drive letter:"), cbxDriveLetters);
  body->addLayout(form);
  if (itemError_ == 0) {
    // The first entry is selected when the initial letter is not in the list.
    int select = 0;
    for (int i = 0; i < 26; ++i) {
      // Letters that are not available are skipped, so a row number is not a letter number. If
      // only C and E are available, E is row 1 but has the stored value 4.
      if (!item_->available[static_cast<size_t>(i)]) continue;
      const int at = cbxDriveLetters->Add(QString(QChar('A' + i)) + QLatin1Char(':'), i);
      if (i == item_->initial) select = at;
    }
    // A negative initial means the partition has no letter yet, and the label keeps its None.
    if (item_->initial >= 0) lblCurDriveLetterVal->setText(QString(QChar('A' + item_->initial)) + QLatin1Char(':'));
    cbxDriveLetters->SetItemIndex(select);
    // Connected after the first selection, so that filling the list does not set a letter on the
    // item. Clearing the selection gives -1, which is ignored.
    connect(cbxDriveLetters, &QComboBox::currentIndexChanged, this, [this](int i) {
      if (i >= 0) item_->SetDriveLetter(cbxDriveLetters->GetVal(i));
    });
  }
  Finish();
}

void TdlgChgDriveLetter::btnOKClick() {
  const int i = cbxDriveLetters->ItemIndex();
  // Sets the letter once more, because a preselected entry that the user never touched has not
  // gone through the signal. With an empty list the index is -1 and the item keeps what it has.
  if (i >= 0) item_->SetDriveLetter(cbxDriveLetters->GetVal(i));
  const int rc = item_->Run();
  // A failure closes the dialog as cancelled, unlike the label and root dialogs.
  if (rc != 0) {
    ShowError(rc);
    SetModalResult(mrCancel);
    return;
  }
  SetModalResult(mrOk);
}
