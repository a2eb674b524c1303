/*
 * Builds a modal form that deletes nothing itself: it shows the partition described by the
 * caller's item and asks for its volume label. The item judges the typed text in CheckConfirmText,
 * and OK closes the form with mrOk only when that returns 0. A refusal shows the error and leaves
 * the form open for another try.
 */
#include "gui/dialogs/dlgdelete.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include "gui/dialogs/cibase.h"
#include "gui/dialogs/dlgpartcommon.h"
#include "platform/forms/vcl.h"

using namespace dlgpart;

// A null item is tolerated: the two value labels stay empty and btnOKClick returns at once, so OK
// never closes the form.
TdlgDelete::TdlgDelete(TForm* owner, CI_DELETE* item) : TlngForm(owner), item_(item) {
  SetCaption(QStringLiteral("Delete Partition"));
  HelpContext = 74;
  auto* v = new QVBoxLayout(this);
  lblPartID = new QLabel(this);
  lblPartID->setObjectName(QStringLiteral("lblPartID"));
  v->addWidget(lblPartID);
  lblWarning = new QLabel(QStringLiteral("Deleting this partition will DESTROY any existing data!"), this);
  lblWarning->setObjectName(QStringLiteral("lblWarning"));
  QFont bold = lblWarning->font();
  bold.setBold(true);
  lblWarning->setFont(bold);
  v->addWidget(lblWarning);
  auto* g = new QGridLayout;
  lblCurVolLabel = new QLabel(QStringLiteral("Current volume label:"), this);
  lblCurVolLabelVal = new QLabel(this);
  lblCurVolLabelVal->setObjectName(QStringLiteral("lblCurVolLabelVal"));
  g->addWidget(lblCurVolLabel, 0, 0);
  g->addWidget(lblCurVolLabelVal, 0, 1);
  lblEnterCurLabel1 = new QLabel(QStringLiteral("Enter current volume label to confirm partition"), this);
  lblEnterCurLabel2 = new QLabel(QStringLiteral("deletion:"), this);
  edtEnterCurLabel = new TEdit(this);
  edtEnterCurLabel->setObjectName(QStringLiteral("edtEnterCurLabel"));
  lblEnterCurLabel2->setBuddy(edtEnterCurLabel);
  g->addWidget(lblEnterCurLabel1, 1, 0, 1, 2);
  g->addWidget(lblEnterCurLabel2, 2, 0);
  g->addWidget(edtEnterCurLabel, 2, 1);
  v->addLayout(g);
  const ButtonRow b = MakeButtons(this);
  btnOK = b.ok;
  btnCancel = b.cancel;
  btnHelp = b.help;
  v->addLayout(b.layout);
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  setMinimumWidth(380);
  if (item_) {
    lblPartID->setText(MsgArg(186, Escaped(item_->displayName)));
    lblCurVolLabelVal->setText(Escaped(item_->GetDisplayLabel()));
  }
  edtEnterCurLabel->setFocus();
  CreateForm();
}

void TdlgDelete::btnOKClick() {
  if (!item_) return;
  // Zero means the text was accepted. For other codes the whole entry is selected and focused, so
  // the next keystroke replaces it.
  const int rc = item_->CheckConfirmText(edtEnterCurLabel->text().toStdString());
  if (rc != 0) {
    ShowError(rc);
    edtEnterCurLabel->selectAll();
    edtEnterCurLabel->setFocus();
    return;
  }
  SetModalResult(mrOk);
}
