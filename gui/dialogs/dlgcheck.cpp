/*
 * Runs a partition check inside a modal dialog and lists its findings as they come in. The check
 * is a direct call made when the dialog is first activated, so the progress report and the fix
 * question pump messages to keep the buttons alive. Reports reach the bridge, which turns them
 * into rows of the dialog's list; a fixable finding waits for Fix or Cancel, and its outcome is
 * later written into the same row. The bridge's dialog pointer has to be set before the check
 * starts and cleared before the dialog goes away, since without it errors and fix questions fall
 * back to the base bridge.
 */
#include "gui/dialogs/dlgcheck.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/kernel/uibridge.h"
#include "gui/dialogs/vmodelqt.h"
#include "gui/shell/guinum.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "winlayer/engine/wengine.h"

namespace {
QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }

// Picks one of two texts per severity, for a question or for a plain report. AddLine puts nothing
// between this text and the number, so any column break there has to come from the text itself. An
// unlisted severity gives a question no text at all, and its row then starts with the number.
QString SeverityText(uint32_t severity, bool question) {
  switch (severity) {
    case 32: return Msg(question ? 1108 : 1109);
    case 64: return Msg(question ? 1130 : 1131);
    case 96: return Msg(question ? 1092 : 1093);
    case 128: return Msg(question ? 1087 : 1088);
    default: return question ? QString() : Msg(1126);
  }
}

QPushButton* Button(QWidget* parent, const char* name, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QLatin1String(name));
  // Qt makes an auto-default button the default once it has the focus; switching that off leaves
  // Enter to the button a form picks explicitly.
  b->setAutoDefault(false);
  return b;
}
// A gap, then Fix (the default, closing with OK) and Ignore (Cancel) on the right.
void AddFixIgnoreRow(TlngForm* form, QVBoxLayout* v, QPushButton** fix, QPushButton** ignore) {
  v->addWidget(new QLabel(QString(), form));
  auto* row = new QHBoxLayout;
  row->addStretch();
  *fix = Button(form, "btnFix", QStringLiteral("&Fix"));
  *ignore = Button(form, "btnIgnore", QStringLiteral("&Ignore"));
  (*fix)->setDefault(true);
  (*fix)->setAutoDefault(true);
  row->addWidget(*fix);
  row->addWidget(*ignore);
  v->addLayout(row);
  QObject::connect(*fix, &QPushButton::clicked, form, [form] { form->SetModalResult(mrOk); });
  QObject::connect(*ignore, &QPushButton::clicked, form, [form] { form->SetModalResult(mrCancel); });
}

}  // namespace

// --- VTCPPB_CHKBRIDGE -------------------------------------------------------

VTCPPB_CHKBRIDGE::VTCPPB_CHKBRIDGE(PREFERENCES* prefs) : VTCPPB_UIBRIDGE(prefs) { InstallFixDialogs(*this); }

// Opens the dialog on the caller's item and blocks until it closes; the check itself runs from
// FormActivate, inside ShowModal. The dialog pointer is therefore set first, so that the reports
// find the list, and cleared before Free. A null item returns 0, which is neither answer of the
// dialog.
int VTCPPB_CHKBRIDGE::InitProgress(CIBASE* item) {
  if (!item) return 0;
  auto* dlg = new TdlgChkProg(item);
  dialog = dlg;
  currentItem = item;
  const int result = dlg->ShowModal();
  dialog = nullptr;
  dlg->Free();
  return result == mrOk ? UIBRIDGE_YES : UIBRIDGE_NO;
}

// Bit 0 of cancel says that the check can be stopped at this point, bit 1 that the percentage is
// to be shown. With cancel 3 and 40 percent, Cancel is enabled and the gauge goes to 40; with
// cancel 0, Cancel is greyed and the gauge keeps its value.
int VTCPPB_CHKBRIDGE::Progress(progress_info_tag* info, uint32_t cancel) {
  TdlgChkProg* dlg = dialog;
  if (!dlg || !info) return 0;
  Application()->ProcessMessages();
  // Pumping messages can run the Cancel handler, so the request is tested again after each pump
  // and not kept in a local.
  if (!dlg->CancelRequested()) {
    dlg->btnCancel->setEnabled((cancel & 1) != 0);
    if (cancel & 2) dlg->progBar->SetProgress(info->bPercent);
    Application()->ProcessMessages();
  }
  // At 100 percent the gauge and status go away and the button gets its closing text, although the
  // check may still be running. A press before it ends is recorded as a cancel request, and
  // FormActivate closes the dialog once the check returns.
  if (!dlg->CancelRequested() && info->bPercent >= 100) {
    dlg->btnCancel->setText(GetString(1133));
    dlg->btnCancel->setEnabled(true);
    dlg->progBar->SetProgress(100);
    dlg->progBar->hide();
    dlg->lblStatus->hide();
    Application()->ProcessMessages();
  }
  // A request made while bit 0 is clear is not lost: the flag stays set, and the first later
  // report that allows stopping returns UIBRIDGE_NO.
  if (dlg->CancelRequested()) return (cancel & 1) ? UIBRIDGE_NO : 0;
  return 0;
}

// Builds a row as severity text, number, bar, description, and returns its index, or -1 without a
// dialog. Selecting the row moves the list to the newest finding.
int VTCPPB_CHKBRIDGE::AddLine(const QString& severity, int code, uint32_t kind, uint32_t a, uint32_t b) {
  if (!dialog) return -1;
  const QString line = severity + QString::number(code) + QLatin1Char('|') +
                       QString::fromLatin1(FormatError(code, kind, a, b).c_str());
  const int at = dialog->AddLine(line, code);
  dialog->lbxErrs->SetItemIndex(at);
  return at;
}

int VTCPPB_CHKBRIDGE::DisplayError(int code, uint32_t severity, uint32_t kind, uint32_t a, uint32_t b) {
  if (!dialog) return VTCPPB_UIBRIDGE::DisplayError(code, severity, kind, a, b);
  AddLine(SeverityText(severity, false), code, kind, a, b);
  return 0;
}

int VTCPPB_CHKBRIDGE::GetFixOption(int code, uint32_t severity, uint32_t kind, uint32_t a, uint32_t b,
                                   uint32_t* array, uint32_t count, uint32_t* answer) {
  if (!dialog) return VTCPPB_UIBRIDGE::GetFixOption(code, severity, kind, a, b, array, count, answer);
  // The row is remembered before the wait, so that DisplayFixedStatus can later write the outcome
  // into it.
  dialog->SetErrorRow(AddLine(SeverityText(severity, true), code, kind, a, b));
  if (!dialog->WaitForFixChoice()) return 0;
  // For these two codes Fix only means that the user wants a repair; the base bridge then asks
  // which kind, and its option is the answer. Other codes have a single repair, option 1.
  if (code == 501 || code == 1609)
    return VTCPPB_UIBRIDGE::GetFixOption(code, severity, kind, a, b, array, count, answer);
  return 1;
}

void VTCPPB_CHKBRIDGE::DisplayFixedStatus(int, int fixed) {
  if (dialog) dialog->ShowFixResult(fixed != 0);
}

// --- TdlgChkProg ------------------------------------------------------------

TdlgChkProg::TdlgChkProg(CIBASE* item) : TdlgChkProg(nullptr, item) {}

// Builds the controls only; the check waits for the first activation. The item is kept as a plain
// pointer and has to outlive the dialog, unless ForCommand hands over its ownership afterwards.
TdlgChkProg::TdlgChkProg(TForm* owner, CIBASE* item) : TlngForm(owner), item_(item) {
  SetCaption(QStringLiteral("Check Partition Results"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  auto* v = new QVBoxLayout(this);
  lblStatus = new QLabel(QStringLiteral("Checking"), this);
  lblStatus->setObjectName(QStringLiteral("lblStatus"));
  progBar = new TGauge(this);
  progBar->setObjectName(QStringLiteral("progBar"));
  progBar->setFixedHeight(18);
  progBar->ForeColor = vcl::clNavy;
  v->addWidget(lblStatus);
  v->addWidget(progBar);
  sbxErrList = new QScrollArea(this);
  sbxErrList->setObjectName(QStringLiteral("sbxErrList"));
  sbxErrList->setWidgetResizable(true);
  sbxErrList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Header and list share one host widget, so they scroll sideways together and the columns stay
  // under their headings. The host has no parent here because setWidget gives it to the scroll
  // area.
  listHost_ = new QWidget;
  auto* lv = new QVBoxLayout(listHost_);
  lv->setContentsMargins(0, 0, 0, 0);
  lv->setSpacing(0);
  hdrErrList = new THeaderControl(listHost_);
  hdrErrList->setObjectName(QStringLiteral("hdrErrList"));
  hdrErrList->setFixedHeight(QFontMetrics(font()).height() + 8);
  hdrErrList->AddSection(QStringLiteral("Severity"), 50);
  hdrErrList->AddSection(QStringLiteral("Fixed"), 40);
  hdrErrList->AddSection(QStringLiteral("Number"), 50);
  hdrErrList->AddSection(QStringLiteral("Description"), 2000);
  lbxErrs = new TColumnList(listHost_);
  lbxErrs->setObjectName(QStringLiteral("lbxErrs"));
  lbxErrs->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Sections of 50, 40 and 50 pixels start the later ones at 50, 90 and 140; columns two to four
  // begin one pixel before, at 49, 89 and 139.
  const int pos[] = {2, 49, 89, 139, 1000};
  for (int i = 0; i < 5; ++i) lbxErrs->SetPos(i + 1, pos[i]);
  lv->addWidget(hdrErrList);
  lv->addWidget(lbxErrs);
  sbxErrList->setWidget(listHost_);
  v->addWidget(sbxErrList, 1);
  auto* row = new QHBoxLayout;
  row->addStretch();
  btnFix = Button(this, "btnFix", QStringLiteral("&Fix"));
  btnCancel = Button(this, "btnCancel", QStringLiteral("&Cancel"));
  btnHelp = Button(this, "btnHelp", QStringLiteral("&Help"));
  // Enter presses Cancel, so a repair needs a deliberate press of Fix.
  btnCancel->setDefault(true);
  btnCancel->setAutoDefault(true);
  row->addWidget(btnFix);
  row->addWidget(btnCancel);
  row->addWidget(btnHelp);
  v->addLayout(row);
  resize(520, 300);
  connect(btnFix, &QPushButton::clicked, this, [this] { fixState_ = 1; });
  connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
  connect(btnHelp, &QPushButton::clicked, this, [this] { ShowHelp(); });
  hdrErrList->OnSectionResize = [this](THeaderControl*, int) { HeaderResized(); };
  progBar->SetProgress(0);
  btnFix->setEnabled(false);
  CreateForm();
}

// Returns null and the item's error when the item could not be built, for instance with no
// partition selected; otherwise the caller gets a dialog that has not been shown yet.
TdlgChkProg* TdlgChkProg::ForCommand(TForm* owner, int* error) {
  auto item = std::make_unique<CI_CHECK>();
  if (item->lError != 0) {
    if (error) *error = item->lError;
    return nullptr;
  }
  auto* dlg = new TdlgChkProg(owner, item.get());
  // Moving the pointer leaves the item at the same address, so the raw pointer taken by the
  // constructor stays valid.
  dlg->ownItem_ = std::move(item);
  dlg->ownBridge_ = std::make_unique<VTCPPB_CHKBRIDGE>(ui ? ui->preferences : nullptr);
  if (error) *error = 0;
  return dlg;
}

TdlgChkProg::~TdlgChkProg() = default;

void TdlgChkProg::FormCreate() {
  lbxErrs->Clear();
  HelpContext = 200;
}

void TdlgChkProg::FormDestroy() {}

void TdlgChkProg::FormActivate() {
  // A window can be activated many times; the flag is set before the first pump, so a nested or
  // later activation cannot start a second check.
  if (activated_) return;
  activated_ = true;
  Application()->ProcessMessages();
  if (item_ && item_->partition && gCiUi)
    SetCaption(Caption() + QStringLiteral(" - ") + QString::fromLatin1(gCiUi->GetPartitionCaption(item_->partition)));
  // Run for the main window's command: this dialog's own bridge is current
  // while the check runs.
  UIBRIDGE* previous = ui;
  if (ownBridge_) {
    ownBridge_->dialog = this;
    ownBridge_->currentItem = item_;
    ui = ownBridge_.get();
  }
  running_ = true;
  result_ = item_ ? item_->Execute() : 0;
  running_ = false;
  // Statuses 0 and 7 add no error row. This has to come before the closing line, which depends on
  // whether the list has rows: a failed check that found nothing else still counts as one with
  // entries. It also has to come before the bridge is put back, so that the error lands in this
  // list.
  if (result_ != 0 && result_ != 7 && ui) ui->DisplayError(result_, 96, 0, 0, 0);
  AddLine(lbxErrs->Count() > 0 ? Msg(58) : Msg(57), 0);
  if (ownBridge_) {
    ui = previous;
    ownBridge_->dialog = nullptr;
  }
  // Whatever the last report left, the dialog can be closed now.
  btnCancel->setEnabled(true);
  btnCancel->setText(Msg(1133));
  progBar->hide();
  lblStatus->hide();
  btnFix->setEnabled(false);
  if (cancelRequested_) {
    SetModalResult(mrCancel);
    // Close is queued so that it runs after this activation handler has returned. Qt drops the
    // call if the dialog is destroyed first.
    QMetaObject::invokeMethod(this, [this] { Close(); }, Qt::QueuedConnection);
  }
}

// The button has three meanings. During a fix question it declines that one fix and the check goes
// on; during the check it records a request for Progress to pass on; afterwards it ends the
// dialog.
void TdlgChkProg::btnCancelClick() {
  if (fixState_ == 2) {
    fixState_ = 0;
    return;
  }
  cancelRequested_ = true;
  if (!running_) SetModalResult(mrCancel);
}

// Goes the same way as the button, so nothing happens while Cancel is disabled, and an open fix
// question is merely declined.
void TdlgChkProg::reject() {
  if (btnCancel->isEnabled()) btnCancelClick();
}

void TdlgChkProg::closeEvent(QCloseEvent* e) {
  // The close box counts as Cancel, and only while Cancel may be pressed.
  e->ignore();
  // The event is let through only once the check is over and the cancel result is set.
  if (!running_ && cancelRequested_ && ModalResult() == mrCancel) {
    TlngForm::closeEvent(e);
    return;
  }
  if (btnCancel->isEnabled()) btnCancelClick();
}

// While the check runs, Execute is still on the call stack and uses this dialog.
void TdlgChkProg::FormCloseQuery(bool& canClose) { canClose = !running_; }

// Holds the check inside its own call until the user decides. State 2 means waiting, 1 Fix, 0
// declined; 3 is the idle state, in which Cancel refers to the whole check again.
bool TdlgChkProg::WaitForFixChoice() {
  const bool cancelWasOn = btnCancel->isEnabled();
  btnFix->setEnabled(true);
  btnCancel->setEnabled(true);
  fixState_ = 2;
  progBar->hide();
  lblStatus->setText(Msg(62));
  lblStatus->show();
  while (fixState_ == 2) {
    // Application shutdown counts as declining, since no click may come to end the loop.
    if (Application()->Terminated() || QCoreApplication::closingDown()) {
      fixState_ = 0;
      break;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  const bool fix = fixState_ == 1;
  fixState_ = 3;
  // Cancel was enabled just for the question; the check's last word on whether it can be stopped
  // applies again.
  btnCancel->setEnabled(cancelWasOn);
  btnFix->setEnabled(false);
  progBar->show();
  lblStatus->setText(Msg(50));
  return fix;
}

// Writes the outcome into the row of the last question. The row number is used once and reset to
// -1, so a status that follows no question changes nothing.
void TdlgChkProg::ShowFixResult(bool fixed) {
  if (errorRow_ < 0 || errorRow_ >= lbxErrs->Count()) {
    errorRow_ = -1;
    return;
  }
  QString line = lbxErrs->GetStr(errorRow_);
  const int bar = line.indexOf(QLatin1Char('|'));
  // The text goes behind the first bar: a row A|B becomes A|xB, with x the outcome. Without a bar
  // it goes to the end.
  line.insert(bar < 0 ? line.size() : bar + 1, Msg(fixed ? 65 : 60));
  const int value = lbxErrs->GetVal(errorRow_);
  // takeItem hands the item over to the caller, hence the delete; its value has to be read before.
  delete lbxErrs->takeItem(errorRow_);
  lbxErrs->Insert(errorRow_, line, value);
  lbxErrs->SetItemIndex(errorRow_);
  Widen(line);
  errorRow_ = -1;
}

int TdlgChkProg::AddLine(const QString& text, int value) {
  const int at = lbxErrs->Add(text, value);
  Widen(text);
  return at;
}

// Keeps the horizontal scroll range wide enough for the longest description. With the fourth
// column at 139, a text of 500 pixels needs 639; if that exceeds the visible width less 4, the
// host grows to at least 651. The maximum never shrinks.
void TdlgChkProg::Widen(const QString& line) {
  const QString desc = TColumnList::GetColStringFromStr(line, 4);
  const int w = QFontMetrics(lbxErrs->font()).horizontalAdvance(desc) + lbxErrs->GetPos(4);
  if (w <= widest_) return;
  widest_ = w;
  if (widest_ > sbxErrList->width() - 4) {
    listHost_->setMinimumWidth(widest_ + 12);
  }
}

void TdlgChkProg::HeaderResized() {
  lbxErrs->SetPos(1, hdrErrList->SectionLeft(0));
  // With the four sections built above, this moves columns two to four and leaves the fifth
  // position at 1000.
  for (int n = 1; n < std::min(9, hdrErrList->SectionCount()); ++n)
    lbxErrs->SetPos(n + 1, hdrErrList->SectionLeft(n) - 1);
  lbxErrs->viewport()->update();
}

// --- the fix dialogs --------------------------------------------------------

TdlgErrLstClust::TdlgErrLstClust() : TlngForm(nullptr) {
  SetCaption(QStringLiteral("Error - Lost clusters"));
  auto* v = new QVBoxLayout(this);
  v->addWidget(new QLabel(QStringLiteral("Lost clusters were found on the drive"), this));
  rbtnSave = new QRadioButton(QStringLiteral("&Save lost clusters to a file"), this);
  rbtnDelete = new QRadioButton(QStringLiteral("&Delete lost clusters"), this);
  rbtnSave->setObjectName(QStringLiteral("rbtnSave"));
  rbtnDelete->setObjectName(QStringLiteral("rbtnDelete"));
  v->addWidget(rbtnSave);
  v->addWidget(rbtnDelete);
  AddFixIgnoreRow(this, v, &btnFix, &btnIgnore);
  setMinimumWidth(320);
  CreateForm();
}

TdlgErrCrssLnk::TdlgErrCrssLnk() : TlngForm(nullptr) {
  SetCaption(QStringLiteral("Error - Cross-linked files"));
  auto* v = new QVBoxLayout(this);
  v->addWidget(new QLabel(QStringLiteral("The following files or folders are cross-linked:"), this));
  lbxFiles = new TListBoxInt(this);
  lbxFiles->setObjectName(QStringLiteral("lbxFiles"));
  lbxFiles->setFixedHeight(80);
  v->addWidget(lbxFiles);
  auto* memo = new QPlainTextEdit(
      QStringLiteral("A crosslink occurs when two or more files use the same cluster (area of a disk) at the same "
                     "time.  Except in unusual circumstances, the data in the crosslinked clusters(s) is correct "
                     "for only one of the files."),
      this);
  memo->setReadOnly(true);
  memo->setFixedHeight(60);
  // Keeps the explanation out of the tab order.
  memo->setFocusPolicy(Qt::NoFocus);
  v->addWidget(memo);
  rbtnSaveAll = new QRadioButton(QStringLiteral("&Give each file a separate copy of the shared cluster(s)."), this);
  rbtnDeleteAll = new QRadioButton(QStringLiteral("&Delete all affected files."), this);
  rbtnSaveOne = new QRadioButton(QStringLiteral("&Keep selected file and delete others"), this);
  rbtnSaveAll->setObjectName(QStringLiteral("rbtnSaveAll"));
  rbtnDeleteAll->setObjectName(QStringLiteral("rbtnDeleteAll"));
  rbtnSaveOne->setObjectName(QStringLiteral("rbtnSaveOne"));
  v->addWidget(rbtnSaveAll);
  v->addWidget(rbtnDeleteAll);
  v->addWidget(rbtnSaveOne);
  AddFixIgnoreRow(this, v, &btnFix, &btnIgnore);
  setMinimumWidth(420);
  CreateForm();
}

// Cross-links give option 2 to delete all files, 3 to copy the shared clusters, 4 to keep one
// file; lost clusters give 5 to save and 6 to delete. Ignore or any other code gives 0, and
// *answer is written for option 4 alone.
int AskFixDialog(int code, const std::string&, uint32_t* array, uint32_t count, uint32_t* answer) {
  int option = 0;
  if (code == 501) {
    auto* dlg = new TdlgErrCrssLnk;
    // The names come from the selected partition's NTFS records, where it
    // has them.
    VPartition* p = CIBASE::FindPartition();
    // The record number is stored as the row's value, so the chosen row can be turned back into a
    // record. Without a name the row reads, for record 42, FRS #42.
    for (uint32_t i = 0; array && i < count; ++i) {
      QString line = QStringLiteral("FRS #") + QString::number(array[i]);
      char* name = nullptr;
      if (p && p->pi && ntfsGetFrsFileName(p->pi, array[i], &name) == 0 && name) {
        line = TlngForm::GetString(MsgId{1103}) + QString::fromLatin1(name) + QStringLiteral(", FRS #") +
               QString::number(array[i]);
      }
      // The name is released even if the lookup reported an error after setting it.
      if (name) {
        void* mem = name;
        ksFreeMemory(&mem);
      }
      dlg->lbxFiles->Add(line, static_cast<int>(array[i]));
    }
    if (dlg->lbxFiles->count() > 0) dlg->lbxFiles->SetItemIndex(0);
    // The preset choice is the one that deletes no file.
    dlg->rbtnSaveAll->setChecked(true);
    if (dlg->ShowModal() == mrOk) {
      if (dlg->rbtnSaveOne->isChecked()) {
        option = 4;
        if (answer) *answer = static_cast<uint32_t>(dlg->lbxFiles->GetVal(TListBoxInt::kSelected));
      } else if (dlg->rbtnSaveAll->isChecked()) {
        option = 3;
      } else if (dlg->rbtnDeleteAll->isChecked()) {
        option = 2;
      }
    }
    dlg->Free();
  } else if (code == 1609) {
    auto* dlg = new TdlgErrLstClust;
    dlg->rbtnSave->setChecked(true);
    if (dlg->ShowModal() == mrOk) option = dlg->rbtnSave->isChecked() ? 5 : dlg->rbtnDelete->isChecked() ? 6 : 0;
    dlg->Free();
  }
  return option;
}

void InstallFixDialogs(VTCPPB_UIBRIDGE& bridge) { bridge.fixDialog = AskFixDialog; }
