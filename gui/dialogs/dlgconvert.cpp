/*
 * Asks the user to confirm a conversion, then hands it to a CI_CONVERT item. TdlgConvert builds
 * its item in the constructor, so a refusal is known before OK is pressed, and OK runs it.
 * TdlgCvtNTFS waits for Yes before it builds an item, and does so only when the queue can be
 * committed live; otherwise it just applies what is queued. Its commit goes through CI_BATCH, and
 * success can lead to a posted close of the owner form.
 */
#include "gui/dialogs/dlgconvert.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "engine/core/kernel/uibridge.h"
#include "engine/core/msgs/btformat.h"
#include "gui/dialogs/vmodelqt.h"
#include "gui/shell/guinum.h"
#include "winlayer/os/w32lib.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"

namespace {
QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }

// Builds a read-only text box that Tab and clicks pass by, so the keyboard focus stays among the
// buttons. The height of 60 is a start value that the caller may change.
QPlainTextEdit* Memo(QWidget* parent, const char* name, const QString& text) {
  auto* m = new QPlainTextEdit(text, parent);
  m->setObjectName(QLatin1String(name));
  m->setReadOnly(true);
  m->setFixedHeight(60);
  m->setFocusPolicy(Qt::NoFocus);
  return m;
}
}  // namespace

// The window starts with the HPFS caption and texts whatever the target is; SetTexts() replaces
// them for another one. When the item reports an error the window is still built, without a
// partition name, and ItemError() returns the code.
TdlgConvert::TdlgConvert(TForm* owner, uint8_t target) : TlngForm(owner) {
  SetCaption(QStringLiteral("Convert Partition to HPFS"));
  auto* v = new QVBoxLayout(this);
  lblPartID = new QLabel(this);
  lblPartID->setObjectName(QStringLiteral("lblPartID"));
  v->addWidget(lblPartID);
  mmoWarning = Memo(this, "mmoWarning",
                    QStringLiteral("Warning: You must have OS/2 to access files on an HPFS partition.  Without it, "
                                   "converting to HPFS will cause loss of all files on this partition."));
  mmoBootable = Memo(this, "mmoBootable",
                     QStringLiteral("If the partition you are converting is bootable, run SYSINSTX after the "
                                    "conversion to restore the partition to a bootable state.  See the manual for "
                                    "more information."));
  v->addWidget(mmoWarning);
  v->addWidget(mmoBootable);
  v->addWidget(new QLabel(QStringLiteral("Continue with the conversion?"), this));
  auto* row = new QHBoxLayout;
  row->addStretch();
  btnOK = new QPushButton(QStringLiteral("OK"), this);
  btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btnHelp = new QPushButton(QStringLiteral("&Help"), this);
  row->addWidget(btnOK);
  row->addWidget(btnCancel);
  row->addWidget(btnHelp);
  v->addLayout(row);
  // Enter cancels: a conversion is confirmed by a deliberate OK.
  btnOK->setAutoDefault(false);
  // With autoDefault off, a focused button does not take over Enter, so Enter on OK or Help still
  // presses Cancel. Space or a click presses the button itself.
  btnHelp->setAutoDefault(false);
  btnCancel->setDefault(true);
  btnCancel->setAutoDefault(true);
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
  connect(btnHelp, &QPushButton::clicked, this, [this] { ShowHelp(); });
  setMinimumWidth(420);

  item_ = std::make_unique<CI_CONVERT>(target);
  itemError_ = item_->lError;
  if (itemError_ != 0) {
    // btnOKClick() tests for a null item_, so dropping the failed item makes OK end as Cancel.
    item_.reset();
  } else {
    const char* name = gCiUi ? gCiUi->GetPartitionCaption(item_->partition) : "";
    lblPartID->setText(QString::fromLatin1(
        btFormatText(Msg(128).toLatin1().constData(), VT_GUI::EscapeAmpersands(name)).c_str()));
  }
  switch (target) {
    case FS_NTFS: HelpContext = 100; break;
    case FS_HPFS: HelpContext = 99; break;
    case FS_FAT32: HelpContext = 98; break;
    default: HelpContext = 101; break;
  }
  CreateForm();
}

void TdlgConvert::FormCreate() { Application()->SetScreenCursor(crDefault); }

void TdlgConvert::SetTexts(const QString& caption, const QString& warning, const QString& bootable) {
  SetCaption(caption);
  mmoWarning->setPlainText(warning);
  mmoBootable->setPlainText(bootable);
}

// Hides the window and handles pending events before Run(), so that the screen below can repaint
// first. Both branches reach the last line, which takes the hourglass off; an early return added
// here would leave it on.
void TdlgConvert::btnOKClick() {
  Application()->SetScreenCursor(crHourGlass);
  Application()->ProcessMessages();
  if (!item_) {
    SetModalResult(mrCancel);
  } else {
    hide();
    Application()->ProcessMessages();
    // The bridge has shown a refusal already; nothing was queued, yet the
    // dialog's work is done.
    item_->Run();
    SetModalResult(mrOk);
  }
  Application()->SetScreenCursor(crDefault);
}

TdlgCvtNTFS::TdlgCvtNTFS(TForm* owner) : TlngForm(owner), owner_(owner) {
  SetCaption(QStringLiteral("Convert Partition to NTFS"));
  HelpContext = 100;
  auto* v = new QVBoxLayout(this);
  mmoMessage = Memo(this, "mmoMessage",
                    QStringLiteral("In order to convert from FAT to NTFS, Vantorel needs to apply all your changes "
                                   "now and exit.  CONVERT.EXE will run from a console window and convert the "
                                   "partition.  Make sure CONVERT has finished the conversion (including any "
                                   "necessary rebooting) before re-entering Vantorel."));
  mmoMessage->setFixedHeight(90);
  mmoWarning = Memo(this, "mmoWarning",
                    QStringLiteral("Warning: NTFS partitions are only visible from WindowsNT; they cannot be "
                                   "accessed from DOS, Windows 3.1, Windows95, or Windows98."));
  v->addWidget(mmoMessage);
  v->addWidget(mmoWarning);
  v->addWidget(new QLabel(QStringLiteral("Do you want to Apply Changes now?"), this));
  auto* row = new QHBoxLayout;
  row->addStretch();
  btnYes = new QPushButton(QStringLiteral("&Yes"), this);
  btnNo = new QPushButton(QStringLiteral("&No"), this);
  btnHelp = new QPushButton(QStringLiteral("&Help"), this);
  row->addWidget(btnYes);
  row->addWidget(btnNo);
  row->addWidget(btnHelp);
  v->addLayout(row);
  btnYes->setAutoDefault(false);
  btnHelp->setAutoDefault(false);
  btnNo->setDefault(true);
  btnNo->setAutoDefault(true);
  connect(btnYes, &QPushButton::clicked, this, [this] { btnYesClick(); });
  connect(btnNo, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
  connect(btnHelp, &QPushButton::clicked, this, [this] { ShowHelp(); });
  setMinimumWidth(440);
  // Without an engine the queue counts as committable. The value is settled once, so the text
  // shown and the branch taken by btnYesClick() agree.
  live = !gEngine || gEngine->CanCommitLive();
  if (!live) mmoMessage->setPlainText(Msg(760) + QStringLiteral("\n \n") + Msg(613));
  CreateForm();
}

namespace {
// The main window's Apply road: the commit item under the progress dialog.
bool ApplyQueue() {
  CI_BATCH item;
  item.Run();
  return item.result == 0;
}
}  // namespace

// There are three outcomes: not live, where the queue is applied without a conversion; live and
// accepted, where the conversion is queued and then applied with the rest; live and refused, where
// nothing is applied. All three end with mrOk, so success has to be read from applied.
void TdlgCvtNTFS::btnYesClick() {
  hide();
  Application()->ProcessMessages();
  if (!live) {
    applied = ApplyQueue();
    // A restart under way ends the session, and the program with it.
    if (applied && enIsInRebootProcess() && owner_) QMetaObject::invokeMethod(owner_, [o = owner_] { o->close(); }, Qt::QueuedConnection);
    SetModalResult(mrOk);
    return;
  }
  CI_CONVERT item(FS_NTFS);
  int rc = item.lError;
  // An error from the constructor is displayed here, while one from Run() has been shown by the
  // time it returns.
  if (rc != 0) {
    if (ui) ui->DisplayError(rc, 96, 0, 0, 0);
  } else {
    // A refused conversion was shown by the bridge and queued nothing:
    // applying now would end the program for nothing.
    rc = item.Run();
  }
  if (rc == 0) {
    applied = ApplyQueue();
    // The close is posted, not called, so it runs from the event loop after this method has set
    // the modal result. Qt drops it if the owner is destroyed first.
    if (applied && owner_) QMetaObject::invokeMethod(owner_, [o = owner_] { o->close(); }, Qt::QueuedConnection);
  }
  SetModalResult(mrOk);
}
