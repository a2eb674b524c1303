// The check dialogs: TdlgChkProg runs a partition's check and lists what it
// finds, asking for each fixable finding whether to fix it; TdlgErrLstClust
// and TdlgErrCrssLnk choose how lost clusters and cross-linked files are
// fixed.  VTCPPB_CHKBRIDGE is the bridge while the check runs: its reports go
// into the dialog's list.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>

#include <cstdint>
#include <memory>
#include <string>

#include "gui/components/collist.h"
#include "gui/components/intlists.h"
#include "gui/dialogs/ci_small.h"
#include "gui/shell/lngform.h"
#include "gui/shell/vtbridge.h"
#include "platform/forms/stdctrls.h"

class TdlgChkProg;

class VTCPPB_CHKBRIDGE : public VTCPPB_UIBRIDGE {
 public:
  explicit VTCPPB_CHKBRIDGE(PREFERENCES* prefs);
  int Progress(progress_info_tag* info, uint32_t cancel) override;
  int InitProgress(CIBASE* item) override;
  int DisplayError(int code, uint32_t severity, uint32_t kind, uint32_t a, uint32_t b) override;
  int GetFixOption(int code, uint32_t severity, uint32_t kind, uint32_t a, uint32_t b, uint32_t* array,
                   uint32_t count, uint32_t* answer) override;
  void DisplayFixedStatus(int code, int fixed) override;

  TdlgChkProg* dialog = nullptr;

 private:
  // Adds a finding's line and selects it; its index.
  int AddLine(const QString& severity, int code, uint32_t kind, uint32_t a, uint32_t b);
};

class TdlgChkProg : public TlngForm {
  Q_OBJECT
 public:
  // On an item the caller owns (the check bridge opens it so).
  explicit TdlgChkProg(CIBASE* item);
  // The main window's Check command: the dialog owns its item and a check
  // bridge, which is the current bridge while the check runs.
  static TdlgChkProg* ForCommand(TForm* owner, int* error);
  ~TdlgChkProg() override;

  bool WaitForFixChoice();
  void SetErrorRow(int line) { errorRow_ = line; }
  void ShowFixResult(bool fixed);
  // A finding's line at the end of the list (keeps the scroll range).
  int AddLine(const QString& text, int value);

  bool CancelRequested() const { return cancelRequested_; }
  int FixState() const { return fixState_; }
  bool Running() const { return running_; }
  int Result() const { return result_; }
  int WidestLine() const { return widest_; }

  QLabel* lblStatus;
  TGauge* progBar;
  QPushButton* btnFix;
  QPushButton* btnCancel;
  QPushButton* btnHelp;
  QScrollArea* sbxErrList;
  THeaderControl* hdrErrList;
  TColumnList* lbxErrs;

 public slots:
  void reject() override;

 protected:
  void FormCreate() override;
  void FormActivate() override;
  void FormCloseQuery(bool& canClose) override;
  void FormDestroy() override;
  void closeEvent(QCloseEvent* e) override;

 private:
  TdlgChkProg(TForm* owner, CIBASE* item);
  void btnCancelClick();
  void HeaderResized();
  void Widen(const QString& line);

  CIBASE* item_;
  std::unique_ptr<CI_CHECK> ownItem_;
  std::unique_ptr<VTCPPB_CHKBRIDGE> ownBridge_;
  bool activated_ = false;
  bool running_ = false;
  int fixState_ = 3;
  int errorRow_ = -1;
  bool cancelRequested_ = false;
  int result_ = -1;
  int widest_ = 0;
  QWidget* listHost_ = nullptr;
};

class TdlgErrLstClust : public TlngForm {
  Q_OBJECT
 public:
  TdlgErrLstClust();
  QRadioButton* rbtnSave;
  QRadioButton* rbtnDelete;
  QPushButton* btnFix;
  QPushButton* btnIgnore;
};

class TdlgErrCrssLnk : public TlngForm {
  Q_OBJECT
 public:
  TdlgErrCrssLnk();
  TListBoxInt* lbxFiles;
  QRadioButton* rbtnSaveAll;
  QRadioButton* rbtnDeleteAll;
  QRadioButton* rbtnSaveOne;
  QPushButton* btnFix;
  QPushButton* btnIgnore;
};

// The fix dialogs behind the bridge's question for cross-linked files (501)
// and lost clusters (1609): the option chosen (0 none), and for 4 the file
// record to keep in *answer.
int AskFixDialog(int code, const std::string& text, uint32_t* array, uint32_t count, uint32_t* answer);
// Makes a bridge ask those two questions with the dialogs.
void InstallFixDialogs(VTCPPB_UIBRIDGE& bridge);
