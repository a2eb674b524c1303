// "Create Partition": a new partition in the selected free space: type, label,
// size, class, place in the free space and drive letter.
#pragma once

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>

#include "gui/components/intlists.h"
#include "gui/shell/lngform.h"
#include "platform/forms/stdctrls.h"

class CI_CREATE;

class TdlgCreatePart : public TlngForm {
  Q_OBJECT
 public:
  explicit TdlgCreatePart(TForm* owner);
  ~TdlgCreatePart() override;

  int ItemError() const { return error_; }
  CI_CREATE* Item() const { return item_; }
  void UpdateDisplay();
  void cbxPartTypeChange();
  void rdoClassClick(bool primary);
  void rdoPositionClick(bool atEnd);
  void cbxDriveLettersChange();
  void edtSizeExit();
  void spnSizeClick(TUDBtnType button);
  void btnOKClick();

  QLabel *lblPartType, *lblNewLabel, *lblSize, *lblMB, *lblDriveLetter, *lblDriveLetterVal, *lblMessage;
  TComboBoxInt* cbxPartType;
  TEdit* edtNewLabel;
  TEdit* edtSize;
  TEdit* edtSizePartner;  // hidden: the up-down's own edit
  TUpDown* spnSize;
  QGroupBox *grpCreateAs, *grpPosition;
  QRadioButton *rdoLogical, *rdoPrimary, *rdoBeginFS, *rdoEndFS;
  TComboBoxInt* cbxDriveLetters;
  QPlainTextEdit* mmoMessage;
  QPushButton *btnOK, *btnCancel, *btnHelp;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void ApplySizeText(int remember);
  CI_CREATE* item_ = nullptr;
  int error_ = 0;
  bool updating_ = false;
};
