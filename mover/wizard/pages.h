// The mover's five wizard pages and the dialog that lists an action list.
#pragma once

#include <QDialog>
#include <QString>

#include "mover/wizard/dbcallback.h"
#include "platform/utility/basewizard.h"

class FMoverWizard;
class QLabel;
class QLineEdit;
class QProgressBar;
class QTreeWidget;
class QTreeWidgetItem;

class FMoverBasePropertyPage : public FBasePropertyPage {
  Q_OBJECT
 public:
  using FBasePropertyPage::FBasePropertyPage;
  FMoverWizard* Wizard() const;
};

// Dialog 129: the application, picked in a tree of shell items.
class FSelectApplication : public FMoverBasePropertyPage {
  Q_OBJECT
 public:
  FSelectApplication();
  void OnInitDialog() override;
  bool OnSetActive() override;
  bool CanDoNext() override;
  bool CanDoBack() override { return false; }
  int DoNext() override;
  void IncrementChalkBoard() override {}

  FNameSpaceTreeCtrl* Tree() const;
  void BuildTree();
  void BuildDrivesBranch();
  void OnSelectionChanged();
  void OnDrives();

  // The six items (null while absent).
  QTreeWidgetItem *root = nullptr, *startMenu = nullptr, *desktop = nullptr, *commonStartMenu = nullptr,
                  *commonDesktop = nullptr, *drivesRoot = nullptr;
};

// Dialog 130: the scan for everything the move needs.
class FScanForMove : public FMoverBasePropertyPage, public FDataBaseCallback {
  Q_OBJECT
 public:
  FScanForMove(IKSFileDataBase* db, IKSFileDataBaseSite* site);
  ~FScanForMove() override;
  void OnInitDialog() override;
  bool OnSetActive() override;
  bool CanDoNext() override { return busy_ == 0; }
  bool CanDoBack() override { return busy_ == 0; }
  int DoNext() override;
  void DecrementChalkBoard() override {}

  void OnProgress(int32_t position, int32_t range) override;
  void OnComplete(int32_t result) override;
  int IsCancelled() override { return stop_; }
  void OnStatus(int16_t code, const QString& text) override;
  int OnQueryScanDrive(int16_t, const QString&, int32_t) override { return 0; }
  void OnAction(const tagAction*) override {}

  FNameSpaceTreeCtrl* Tree() const;
  void OnStop() { stop_ = 1; }
  int BusyFlag() const { return busy_; }

 private:
  void StartScan();
  IKSFileDataBase* db_;
  IKSFileDataBaseSite* site_;
  int busy_ = 0;
  int stop_ = 0;
};

// Dialog 142: the application's folder, the space needed, the destination.
class FPreOperationSummarizeMove : public FMoverBasePropertyPage {
  Q_OBJECT
 public:
  FPreOperationSummarizeMove();
  bool OnSetActive() override;
  bool OnKillActive() override;
  bool CanDoNext() override;
  int DoNext() override;
  int DoBack() override { return 129; }
  void IncrementChalkBoard() override {}
  void OnBrowse();
  void OnActions();

  // The long form of a path, its missing tail kept as typed.
  static QString LongForm(const QString& path);
  // True when dest is folder or lies inside it (case-blind, long forms).
  static bool SameOrInside(const QString& dest, const QString& folder);

  QString destination, folder, space;

 private:
  void ReadControls();
  void FillControls();
};

// Dialog 137: the move, followed.
class FPerformMove : public FMoverBasePropertyPage, public FDataBaseCallback {
  Q_OBJECT
 public:
  FPerformMove(IKSFileDataBase* db, IKSFileDataBaseSite* site);
  ~FPerformMove() override;
  bool OnSetActive() override;
  bool CanDoNext() override { return busy_ == 0; }
  bool CanDoBack() override { return busy_ == 0; }
  void DecrementChalkBoard() override {}

  void OnProgress(int32_t position, int32_t range) override;
  void OnComplete(int32_t result) override;
  int IsCancelled() override { return stop_; }
  void OnStatus(int16_t code, const QString& text) override;
  int OnQueryScanDrive(int16_t, const QString&, int32_t) override { return 0; }
  void OnAction(const tagAction* action) override;
  int BusyFlag() const { return busy_; }

 private:
  bool StartMove();
  IKSFileDataBase* db_;
  IKSFileDataBaseSite* site_;
  int busy_ = 0;
  int stop_ = 0;
};

// Dialog 135: what was moved, and where.
class FPostOperationSummarizeMove : public FMoverBasePropertyPage {
  Q_OBJECT
 public:
  FPostOperationSummarizeMove();
  bool OnSetActive() override;
  bool OnKillActive() override;
  int DoNext() override;
  int DoBack() override { return 142; }
  void OnActions();
  QString destination, moved;
};

// Dialog 132: the planned (mode 1) or performed (mode 0) actions of a list.
class FActionListDialog : public QDialog {
  Q_OBJECT
 public:
  FActionListDialog(IKSActionList* list, const QString& basePath, int mode, QWidget* parent = nullptr);
  ~FActionListDialog() override;
  QTreeWidget* List() const { return list_; }
  // One row's text.
  static QString RowText(const tagAction& a, int mode, const QString& basePath);

 private:
  void Fill();
  IKSActionList* actions_;
  QString base_;
  int mode_;
  QTreeWidget* list_ = nullptr;
};

// Runs a modal dialog; the mover's test log, when set, sees it instead.
int MoverRunModal(QDialog& dialog, const QString& what);
