// The small operation dialogs: label, bad-sector retest, hide, unhide, set
// active, root capacity and drive letter.  Each owns one command item, made
// in its constructor, whose construction error the opener reads first.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "gui/components/intlists.h"
#include "gui/dialogs/ci_label.h"
#include "gui/dialogs/ci_small.h"
#include "gui/shell/lngform.h"
#include "platform/forms/stdctrls.h"

// What the seven share: OK (default), Cancel and Help under the body, the
// help context, the item and its error.
class TdlgSmall : public TlngForm {
  Q_OBJECT
 public:
  int ItemError() const { return itemError_; }

  QPushButton* btnOK;
  QPushButton* btnCancel;
  QPushButton* btnHelp;

 protected:
  TdlgSmall(TForm* owner, const QString& caption, int helpContext);
  // Adds the buttons under what the body holds and connects them.
  void Finish();
  void FormCreate() override;
  virtual void btnOKClick() = 0;
  // An error box for a non-zero code (through the current bridge).
  static void ShowError(int code);
  // " - " and the partition's display name after the caption.
  void AppendPartitionName(const CIBASE* item);
  static QString DisplayName(const VPartition* p);

  QVBoxLayout* body;
  int itemError_ = 0;

 private:
  int helpContext_;
};

class TdlgLabel : public TdlgSmall {
  Q_OBJECT
 public:
  explicit TdlgLabel(TForm* owner);
  CI_LABEL* Item() const { return item_.get(); }
  QLabel* lblCurLabelVal;
  TEdit* edtNewLabel;

 protected:
  void btnOKClick() override;

 private:
  void edtNewLabelKeyPress(QChar& key);
  std::unique_ptr<CI_LABEL> item_;
};

class TdlgBSRetest : public TdlgSmall {
  Q_OBJECT
 public:
  explicit TdlgBSRetest(TForm* owner);

 protected:
  void btnOKClick() override;

 private:
  std::unique_ptr<CI_RETEST> item_;
};

class TdlgHide : public TdlgSmall {
  Q_OBJECT
 public:
  explicit TdlgHide(TForm* owner);

 protected:
  void btnOKClick() override;

 private:
  std::unique_ptr<CI_HIDE> item_;
};

class TdlgUnhide : public TdlgSmall {
  Q_OBJECT
 public:
  explicit TdlgUnhide(TForm* owner);

 protected:
  void btnOKClick() override;

 private:
  std::unique_ptr<CI_UNHIDE> item_;
};

class TdlgSetActive : public TdlgSmall {
  Q_OBJECT
 public:
  explicit TdlgSetActive(TForm* owner);
  QLabel* lblCurActiveVal;
  QLabel* lblNewActiveVal;
  QLabel* lblSetActive1;
  QLabel* lblSetActive2;

 protected:
  void btnOKClick() override;

 private:
  std::unique_ptr<CI_SET_ACTIVE> item_;
};

class TdlgResizeRoot : public TdlgSmall {
  Q_OBJECT
 public:
  explicit TdlgResizeRoot(TForm* owner);
  CI_RESIZE_ROOT* Item() const { return item_.get(); }
  QLabel* lblCurUsedVal;
  QLabel* lblCurCapacityVal;
  TEdit* edtNewCapacity;
  TUpDown* spnNewCapacity;
  // Reads the edit into the plan (rounded to the step, clamped) and shows
  // the result; a text that is no whole number puts the planned value back.
  void edtNewCapacityExit();

 protected:
  void btnOKClick() override;

 private:
  std::unique_ptr<CI_RESIZE_ROOT> item_;
};

class TdlgChgDriveLetter : public TdlgSmall {
  Q_OBJECT
 public:
  explicit TdlgChgDriveLetter(TForm* owner);
  CI_CHGDRVLET* Item() const { return item_.get(); }
  QLabel* lblCurDriveLetterVal;
  TComboBoxInt* cbxDriveLetters;

 protected:
  void btnOKClick() override;

 private:
  std::unique_ptr<CI_CHGDRVLET> item_;
};
