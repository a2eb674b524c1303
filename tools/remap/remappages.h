// The ten pages of lettrnnt's wizard and the two forms of its batch mode.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>

#include "gui/wizards/basewizard.h"
#include "platform/forms/stdctrls.h"

// A list of lines each with a mark that a click or the space key flips
// (the drives to search, the changes to make).
class TMarkList : public QListWidget {
  Q_OBJECT
 public:
  explicit TMarkList(QWidget* parent = nullptr);
  // A line with its mark; `object` rides along (a change item).
  void AddLine(const QString& text, bool marked, void* object = nullptr, const QIcon& icon = QIcon(),
               const QColor& colour = QColor());
  bool Marked(int row) const;
  void* Object(int row) const;
  // Called after a mark was flipped.
  std::function<void(int row, bool marked)> OnFlip;

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void Flip(int row);
};

class TfrmIntro : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmIntro(TForm* owner = nullptr);
};

class TfrmNumChanges : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmNumChanges(TForm* owner = nullptr);
  QRadioButton* radOneDrive;
  QRadioButton* radMoreThanOneDrive;
};

class TfrmMultiDriveHelp : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmMultiDriveHelp(TForm* owner = nullptr);
};

class TfrmSelectDrives : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmSelectDrives(TForm* owner = nullptr);
  QComboBox* cbxFrom;
  QComboBox* cbxTo;
};

class TfrmSearching : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmSearching(TForm* owner = nullptr);
  QLabel* lblActionPrompt;
  TGauge* barProgress;
};

class TfrmResults : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmResults(TForm* owner = nullptr);
  QLabel* lblFilesFound;
  QLabel* lblRegisterFound;
  QRadioButton* radChangeAll;
  QRadioButton* radViewChanges;
};

class TfrmDetailedResults : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmDetailedResults(TForm* owner = nullptr);
  TMarkList* lstResults;
};

class TfrmChanging : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmChanging(TForm* owner = nullptr);
  QLabel* lblActionPrompt;
  TGauge* barProgress;
};

class TfrmComplete : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmComplete(TForm* owner = nullptr);
  QLabel* lblSummary;
  QLabel* lblStartAgainPrompt;
  QPushButton* btnStartAgain;
};

class TfrmSearchDrives : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmSearchDrives(TForm* owner = nullptr);
  TMarkList* lstResults;
};

// Batch mode: the order of the remappings for the user to confirm.
class TConfirmMappingsForm : public TlngForm {
  Q_OBJECT
 public:
  explicit TConfirmMappingsForm(TForm* owner = nullptr);
  QLabel* Label1;
  QLabel* Label2;
  QListWidget* lbxMappings;
  QPushButton* Button1;
  QPushButton* Button2;
};

// Batch mode: the progress of one remapping.
class TfrmCommandLineProgress : public TlngForm {
  Q_OBJECT
 public:
  explicit TfrmCommandLineProgress(TForm* owner = nullptr);
  QLabel* lblTitle;
  QLabel* lblStatus;
  QLabel* lblDrives;
  TGauge* barProgress;
  QPushButton* btnCancel;
  int cancelTag = 0;  // 1 once Cancel was pressed
};
