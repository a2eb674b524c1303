/*
 * Fills the preferences dialog from ui->preferences and writes the choices back when it closes.
 * Both lists hold the same drives, and each row's value is the drive number handed to the
 * preferences. SetDriveTexts has to run before LoadFromPreferences, which ticks only rows that
 * already exist. OK merely sets accepted_; the storing is done by FormCloseQuery. Mouse and Space
 * handling for the tick boxes sits in eventFilter.
 */
#include "gui/shell/dlgprefs.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "engine/core/kernel/kspref.h"
#include "engine/core/kernel/uibridge.h"
#include "gui/dialogs/cibase.h"
#include "gui/dialogs/vmodelqt.h"
#include "platform/forms/vcl.h"
#include "winlayer/engine/wprefs.h"

namespace {
QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }

TColChkList* NewDriveList(QWidget* parent, const char* name) {
  auto* l = new TColChkList(parent);
  l->setObjectName(QString::fromLatin1(name));
  l->SetChkCol(0);
  l->SetPos(1, 3);   // the check box
  // eventFilter compares presses with GetPos(2), so moving this column also moves the edge of the
  // area that toggles.
  l->SetPos(2, 20);  // the drive's text
  l->setMinimumHeight(90);
  return l;
}
}  // namespace

TdlgPrefs::TdlgPrefs(TForm* owner) : TlngForm(owner) {
  setObjectName(QStringLiteral("dlgPrefs"));
  SetCaption(QStringLiteral("Vantorel Preferences"));
  auto* root = new QVBoxLayout(this);
  auto* lists = new QGridLayout;
  lblSkipBSCheck = new QLabel(QStringLiteral("Skip bad sector checks"), this);
  cklbxSkipBS = NewDriveList(this, "cklbxSkipBS");
  lblSetReadOnly = new QLabel(QStringLiteral("Set as Read-Only for Vantorel"), this);
  cklbxReadOnly = NewDriveList(this, "cklbxReadOnly");
  lists->addWidget(lblSkipBSCheck, 0, 0);
  lists->addWidget(cklbxSkipBS, 1, 0);
  lists->addWidget(lblSetReadOnly, 0, 1);
  lists->addWidget(cklbxReadOnly, 1, 1);
  root->addLayout(lists);
  ckbxIgnoreOS2EAErrs = new QCheckBox(QStringLiteral("Ignore OS/2 EA Errors on FAT"), this);
  ckbxIgnoreOS2EAErrs->setObjectName(QStringLiteral("ckbxIgnoreOS2EAErrs"));
  ckbxAllow64KClusters = new QCheckBox(QStringLiteral("Allow 64K FAT Clusters for Windows NT"), this);
  ckbxAllow64KClusters->setObjectName(QStringLiteral("ckbxAllow64KClusters"));
  root->addWidget(ckbxIgnoreOS2EAErrs);
  root->addWidget(ckbxAllow64KClusters);
  auto* fat32 = new QHBoxLayout;
  lblFAT32Supported = new QLabel(QStringLiteral("System supports FAT32:"), this);
  lblFAT32SupportedVal = new QLabel(this);
  lblFAT32SupportedVal->setObjectName(QStringLiteral("lblFAT32SupportedVal"));
  fat32->addWidget(lblFAT32Supported);
  fat32->addWidget(lblFAT32SupportedVal);
  fat32->addStretch(1);
  root->addLayout(fat32);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  btnOk = new QPushButton(QStringLiteral("&OK"), this);
  btnCancel = new QPushButton(QStringLiteral("&Cancel"), this);
  btnHelp = new QPushButton(QStringLiteral("&Help"), this);
  // An auto-default button takes Enter while it has the focus; switching that off leaves btnOk as
  // the one default.
  for (QPushButton* b : {btnOk, btnCancel, btnHelp}) {
    b->setAutoDefault(false);
    buttons->addWidget(b);
  }
  btnOk->setDefault(true);
  root->addLayout(buttons);
  // Qt delivers mouse events to a list's viewport but key events to the list itself, so the filter
  // is needed on both.
  for (TColChkList* l : {cklbxSkipBS, cklbxReadOnly}) {
    l->installEventFilter(this);
    l->viewport()->installEventFilter(this);
  }
  connect(btnOk, &QPushButton::clicked, this, [this] {
    accepted_ = true;
    SetModalResult(mrOk);
  });
  connect(btnCancel, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
  connect(btnHelp, &QPushButton::clicked, this, [this] { ShowHelp(); });
  resize(400, 280);
  CreateForm();
}

void TdlgPrefs::FormCreate() { HelpContext = 46; }

// Row i gets the value i, so the texts must come in the order of the preferences' drive numbers.
// The rows are replaced, so the ticks have to be loaded again afterwards.
void TdlgPrefs::SetDriveTexts(const QStringList& texts) {
  for (TColChkList* l : {cklbxSkipBS, cklbxReadOnly}) {
    l->Clear();
    for (int i = 0; i < texts.size(); ++i) l->Add(QStringLiteral("|") + texts[i], i);
    if (l->Count() > 0) l->SetItemIndex(0);
  }
}

// Without a preferences record the controls stay as they are.
void TdlgPrefs::LoadFromPreferences() {
  PREFERENCES* prefs = ui ? ui->preferences : nullptr;
  if (!prefs) return;
  ckbxIgnoreOS2EAErrs->setChecked(prefs->GetIgnoreOS2EAs() != 0);
  ckbxAllow64KClusters->setChecked(prefs->GetAllow64KClusters() != 0);
  int fat32 = 0;
  // A missing engine or a failed query counts as "not supported", just like a zero flag.
  const bool supported = gEngine && gEngine->IsFat32Supported(&fat32) == 0 && fat32 != 0;
  lblFAT32SupportedVal->setText(Msg(supported ? 953 : 952));
  for (int i = 0; i < cklbxSkipBS->Count(); ++i) {
    const uint32_t drive = static_cast<uint32_t>(cklbxSkipBS->GetVal(i));
    // The sense is inverted: the record says whether to check, the box whether to skip. A stored 0
    // therefore shows as a tick.
    cklbxSkipBS->SetChecked(prefs->GetCheckForBadSects(drive, 0) == 0, i);
  }
  for (int i = 0; i < cklbxReadOnly->Count(); ++i) {
    const uint32_t drive = static_cast<uint32_t>(cklbxReadOnly->GetVal(i));
    cklbxReadOnly->SetChecked(prefs->GetDriveReadOnly(drive) != 0, i);
  }
}

// Returns 0 without storing when there is no preferences record, else the status of the save.
int TdlgPrefs::StoreToPreferences() {
  PREFERENCES* prefs = ui ? ui->preferences : nullptr;
  if (!prefs) return 0;
  prefs->SetIgnoreOS2EAs(ckbxIgnoreOS2EAErrs->isChecked() ? 1 : 0);
  prefs->SetAllow64KClusters(ckbxAllow64KClusters->isChecked() ? 1 : 0);
  // Inverted as in LoadFromPreferences: a ticked row 2 stores 0 for drive 2.
  for (int i = 0; i < cklbxSkipBS->Count(); ++i)
    prefs->SetCheckForBadSects(static_cast<uint32_t>(cklbxSkipBS->GetVal(i)), cklbxSkipBS->IsChecked(i) ? 0 : 1);
  for (int i = 0; i < cklbxReadOnly->Count(); ++i)
    prefs->SetDriveReadOnly(static_cast<uint32_t>(cklbxReadOnly->GetVal(i)), cklbxReadOnly->IsChecked(i) ? 1 : 0);
  // The setters above have already changed the record in memory, so a failure here loses only the
  // saved copy.
  const int rc = enWritePreferences(prefs);
  // The choices hold for this run even when they could not be kept.
  if (gEngine) gEngine->UpdateLegalOps();
  if (rc != 0 && ui) ui->DisplayError(rc, 96, 0, 0, 0);
  return rc;
}

// Closing is never refused, even when the save fails. Clearing accepted_ keeps a later closing of
// the same dialog without OK from storing again.
void TdlgPrefs::FormCloseQuery(bool& canClose) {
  canClose = true;
  if (accepted_) StoreToPreferences();
  if (OnRepaintDrives) OnRepaintDrives();
  accepted_ = false;
}

// The range check covers the -1 that stands for "no row".
void TdlgPrefs::Toggle(TColChkList* list, int row) {
  if (row < 0 || row >= list->Count()) return;
  list->SetChecked(!list->IsChecked(row), row);
}

bool TdlgPrefs::eventFilter(QObject* watched, QEvent* e) {
  for (TColChkList* l : {cklbxSkipBS, cklbxReadOnly}) {
    if (watched == l->viewport()) {
      // Qt sends the second press of a double click as this event. On the text it toggles once; in
      // the box column the first press has toggled already, so the two cancel out.
      if (e->type() == QEvent::MouseButtonDblClick) {
        Toggle(l, l->ItemIndex());
        return true;
      }
      if (e->type() == QEvent::MouseButtonPress) {
        auto* me = static_cast<QMouseEvent*>(e);
        const QPoint at = me->position().toPoint();
        const int row = l->indexAt(at).row();
        // The press is consumed below, so the row must be selected here. The selection is also
        // what a following double click or Space acts on.
        if (row >= 0) l->SetItemIndex(row);
        // Only a press inside the check-box column toggles.
        if (row >= 0 && at.x() < l->GetPos(2)) Toggle(l, row);
        // With the focus on the list, Space reaches the key branch below.
        l->setFocus();
        return true;
      }
    } else if (watched == l && e->type() == QEvent::KeyPress &&
               static_cast<QKeyEvent*>(e)->key() == Qt::Key_Space) {
      Toggle(l, l->ItemIndex());
      return true;
    }
  }
  return TlngForm::eventFilter(watched, e);
}
