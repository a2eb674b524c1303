// "Format Verification" (the label typed to confirm) and "Format Partition"
// (the type the size allows and the new label).
#pragma once

#include <QLabel>
#include <QPushButton>

#include "gui/components/intlists.h"
#include "gui/shell/lngform.h"
#include "platform/forms/stdctrls.h"

class CI_FORMAT;

class TdlgFormat : public TlngForm {
  Q_OBJECT
 public:
  explicit TdlgFormat(TForm* owner);
  ~TdlgFormat() override;

  int ItemError() const { return error_; }
  CI_FORMAT* Item() const { return item_; }
  uint8_t SelectedType() const;
  void cbxPartTypeChange();
  void btnOKClick();

  QLabel *lblPartType, *lblNewLabel;
  TComboBoxInt* cbxPartType;
  TEdit* edtNewLabel;
  QPushButton *btnOK, *btnCancel, *btnHelp;

 private:
  CI_FORMAT* item_ = nullptr;
  int error_ = 0;
};

class TdlgFormatConf : public TlngForm {
  Q_OBJECT
 public:
  explicit TdlgFormatConf(TForm* owner);
  ~TdlgFormatConf() override;

  int ItemError() const { return error_; }
  void btnContinueClick();

  QLabel *lblPartID, *lblWarning, *lblCurVolLabel, *lblCurVolLabelVal, *lblEnterCurLabel1, *lblEnterCurLabel2;
  TEdit* edtEnterCurLabel;
  QPushButton *btnContinue, *btnCancel, *btnHelp;
  // The format dialog while it is shown from here (a test reaches it).
  TdlgFormat* formatDialog = nullptr;

 private:
  CI_FORMAT* item_ = nullptr;
  int error_ = 0;
};
