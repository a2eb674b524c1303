// "Delete Partition": the user types the partition's volume label to confirm.
// The main window owns the item and runs it after OK.
#pragma once

#include <QLabel>
#include <QPushButton>

#include "gui/shell/lngform.h"
#include "platform/forms/stdctrls.h"

class CI_DELETE;

class TdlgDelete : public TlngForm {
  Q_OBJECT
 public:
  TdlgDelete(TForm* owner, CI_DELETE* item);

  void btnOKClick();

  QLabel *lblPartID, *lblWarning, *lblCurVolLabel, *lblCurVolLabelVal, *lblEnterCurLabel1, *lblEnterCurLabel2;
  TEdit* edtEnterCurLabel;
  QPushButton *btnOK, *btnCancel, *btnHelp;

 private:
  CI_DELETE* item_;  // not owned
};
