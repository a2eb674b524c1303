/*
 * Formats a partition through two chained modal forms. The first asks for the current volume label
 * and has its CI_FORMAT check it; once that passes, it hides itself and opens the second, which
 * offers the allowed types, takes a new label and calls Run. Each form creates and deletes its own
 * CI_FORMAT, so the two do not share one item. Creating the item can fail, so whoever creates a
 * form has to read ItemError before showing it.
 */
#include "gui/dialogs/dlgformat.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include "gui/dialogs/ci_format.h"
#include "gui/dialogs/dlgpartcommon.h"
#include "gui/dialogs/vmodelqt.h"
#include "gui/shell/guinum.h"
#include "platform/forms/vcl.h"

using namespace dlgpart;

// --- TdlgFormat ---------------------------------------------------------------

TdlgFormat::TdlgFormat(TForm* owner) : TlngForm(owner) {
  SetCaption(QStringLiteral("Format Partition"));
  HelpContext = 76;
  auto* v = new QVBoxLayout(this);
  auto* g = new QGridLayout;
  lblPartType = new QLabel(QStringLiteral("Partition &Type:"), this);
  cbxPartType = new TComboBoxInt(this);
  cbxPartType->setObjectName(QStringLiteral("cbxPartType"));
  lblPartType->setBuddy(cbxPartType);
  lblNewLabel = new QLabel(QStringLiteral("&Label:"), this);
  edtNewLabel = new TEdit(this);
  edtNewLabel->setObjectName(QStringLiteral("edtNewLabel"));
  lblNewLabel->setBuddy(edtNewLabel);
  g->addWidget(lblPartType, 0, 0);
  g->addWidget(cbxPartType, 0, 1);
  g->addWidget(lblNewLabel, 1, 0);
  g->addWidget(edtNewLabel, 1, 1);
  v->addLayout(g);
  const ButtonRow b = MakeButtons(this);
  btnOK = b.ok;
  btnCancel = b.cancel;
  btnHelp = b.help;
  v->addLayout(b.layout);
  setMinimumWidth(320);
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });

  // A failed construction is reported through lError. The type list then stays empty and no change
  // or key handler is attached; the form is only fit to be freed.
  item_ = new CI_FORMAT;
  error_ = item_->lError;
  if (error_ == 0) {
    // An entry with null text takes its name from the message number; the others are shown as
    // written. The table order is also the order in the list.
    const struct {
      const char* text;
      int msg;
      uint8_t type;
    } types[] = {{"FAT", 0, FS_FAT},   {"FAT32", 0, FS_FAT32},   {"HPFS", 0, FS_HPFS},
                 {"NTFS", 0, FS_NTFS}, {nullptr, 349, FS_EXT2}, {nullptr, 350, FS_LINUX_SWAP}};
    // The FS_ code is stored as the entry's value, so SelectedType does not depend on the
    // position, which shifts when a type is left out.
    for (const auto& t : types)
      if (item_->CanFormatAs(t.type))
        cbxPartType->Add(t.text ? QString::fromLatin1(t.text) : Msg(t.msg), t.type);
    cbxPartType->SetItemIndex(0);
    edtNewLabel->setText(QString::fromStdString(item_->currentLabel));
    // Called by hand because the signal is connected only afterwards; without this call the first
    // entry's label limit and colours would not be applied.
    cbxPartTypeChange();
    connect(cbxPartType, &QComboBox::currentIndexChanged, this, [this] { cbxPartTypeChange(); });
    // The type is passed as a callable rather than a value, so the guard can ask for the current
    // choice after the user changes it.
    GuardLabelKeys(edtNewLabel, item_, [this] { return SelectedType(); });
  }
  CreateForm();
}

TdlgFormat::~TdlgFormat() {
  // The key handler was set up with item_, and the edit, a child widget, outlives this destructor
  // body. Dropping the handler first keeps it from reaching a deleted item.
  edtNewLabel->OnKeyPress = nullptr;
  delete item_;
  item_ = nullptr;
}

uint8_t TdlgFormat::SelectedType() const {
  // A negative value means no usable entry and becomes 0. A plain cast would turn -1 into 255.
  const int v = cbxPartType->GetVal(cbxPartType->ItemIndex());
  return v < 0 ? 0 : static_cast<uint8_t>(v);
}

// Swap space gets no label here, so the field is emptied, disabled and greyed. The length limit
// set at the end is what btnOKClick reads back through MaxLength.
void TdlgFormat::cbxPartTypeChange() {
  const uint8_t t = SelectedType();
  const bool swap = t == FS_LINUX_SWAP;
  lblNewLabel->setEnabled(!swap);
  edtNewLabel->setEnabled(!swap);
  QPalette pal = edtNewLabel->palette();
  pal.setColor(QPalette::Base, swap ? vcl::clBtnFace : vcl::clWindow);
  edtNewLabel->setPalette(pal);
  if (swap) edtNewLabel->clear();
  edtNewLabel->SetMaxLength(VT_GUI::GetMaxLabelLength(t));
}

void TdlgFormat::btnOKClick() {
  if (!item_) return;
  btnOK->setFocus();
  const uint8_t t = SelectedType();
  const int maxLength = edtNewLabel->MaxLength();
  if (maxLength > 0 && edtNewLabel->text().size() > maxLength) {
    ShowError(CI_ERR_LABEL_TOO_LONG);
    edtNewLabel->setFocus();
    return;
  }
  // A limit of 0 skips the length test above, so the text is dropped here and SetLabel receives an
  // empty label.
  if (maxLength == 0) edtNewLabel->clear();
  int rc = item_->SetLabel(edtNewLabel->text().toStdString(), t);
  if (rc != 0) {
    ShowError(rc);
    edtNewLabel->selectAll();
    edtNewLabel->setFocus();
    return;
  }
  // Label errors leave the form open for correction, but once Run has been tried a failure closes
  // it with mrCancel.
  rc = item_->Run(t);
  if (rc != 0) {
    ShowError(rc);
    SetModalResult(mrCancel);
    return;
  }
  SetModalResult(mrOk);
}

// --- TdlgFormatConf -----------------------------------------------------------

TdlgFormatConf::TdlgFormatConf(TForm* owner) : TlngForm(owner) {
  SetCaption(QStringLiteral("Format Verification"));
  HelpContext = 76;
  auto* v = new QVBoxLayout(this);
  lblPartID = new QLabel(this);
  lblPartID->setObjectName(QStringLiteral("lblPartID"));
  v->addWidget(lblPartID);
  lblWarning = new QLabel(QStringLiteral("Formatting this partition will DESTROY any existing data!"), this);
  QFont bold = lblWarning->font();
  bold.setBold(true);
  lblWarning->setFont(bold);
  v->addWidget(lblWarning);
  auto* g = new QGridLayout;
  lblCurVolLabel = new QLabel(QStringLiteral("Current volume label is:"), this);
  lblCurVolLabelVal = new QLabel(this);
  lblCurVolLabelVal->setObjectName(QStringLiteral("lblCurVolLabelVal"));
  g->addWidget(lblCurVolLabel, 0, 0);
  g->addWidget(lblCurVolLabelVal, 0, 1);
  lblEnterCurLabel1 = new QLabel(QStringLiteral("Enter current volume label to confirm partition"), this);
  lblEnterCurLabel2 = new QLabel(QStringLiteral("reformat:"), this);
  edtEnterCurLabel = new TEdit(this);
  edtEnterCurLabel->setObjectName(QStringLiteral("edtEnterCurLabel"));
  lblEnterCurLabel2->setBuddy(edtEnterCurLabel);
  g->addWidget(lblEnterCurLabel1, 1, 0, 1, 2);
  g->addWidget(lblEnterCurLabel2, 2, 0);
  g->addWidget(edtEnterCurLabel, 2, 1);
  v->addLayout(g);
  const ButtonRow b = MakeButtons(this, QStringLiteral("C&ontinue"));
  btnContinue = b.ok;
  btnCancel = b.cancel;
  btnHelp = b.help;
  v->addLayout(b.layout);
  setMinimumWidth(380);
  connect(btnContinue, &QPushButton::clicked, this, [this] { btnContinueClick(); });

  item_ = new CI_FORMAT;
  error_ = item_->lError;
  if (error_ == 0) {
    lblPartID->setText(MsgArg(342, Escaped(item_->displayName)));
    lblCurVolLabelVal->setText(Escaped(item_->GetDisplayLabel()));
  }
  edtEnterCurLabel->setFocus();
  CreateForm();
}

TdlgFormatConf::~TdlgFormatConf() { delete item_; }

void TdlgFormatConf::btnContinueClick() {
  if (!item_) return;
  btnContinue->setFocus();
  // The text has to be stored first, since CheckConfirmText takes no argument and judges what the
  // item holds.
  item_->SetConfirmText(edtEnterCurLabel->text().toStdString());
  const int rc = item_->CheckConfirmText();
  if (rc != 0) {
    ShowError(rc);
    edtEnterCurLabel->selectAll();
    edtEnterCurLabel->setFocus();
    return;
  }
  auto* dlg = new TdlgFormat(this);
  const int error = dlg->ItemError();
  if (error != 0) {
    ShowError(error);
    dlg->Free();
    SetModalResult(mrCancel);
    return;
  }
  hide();
  // Set only while ShowModal runs and cleared before Free, so the pointer is not left referring to
  // a freed form.
  formatDialog = dlg;
  const int result = dlg->ShowModal();
  formatDialog = nullptr;
  dlg->Free();
  // The second form's result becomes this one's, so the caller gets mrOk only after Run has
  // succeeded.
  SetModalResult(result);
}
