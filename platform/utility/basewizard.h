// utility's wizard sheet and page base on Qt.
//
// The sheet holds the file database, its action and results lists, the
// chosen shell item, the step list and the site object through which the
// database calls back: every call of an operation is forwarded to the
// callback that started it, found by the cookie the sheet handed out for it
// (ids of the sheet's own, never addresses), on the user-interface thread.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "mover/filedb/ksutil.h"
#include "platform/utility/controls.h"
#include "platform/utility/utility.h"

class QPushButton;
class QStackedWidget;
class FBaseWizard;

// What an operation's calls are forwarded to.
class FSiteCallback {
 public:
  virtual ~FSiteCallback() = default;
  virtual void OnProgress(int32_t position, int32_t range) = 0;
  virtual void OnComplete(int32_t result) = 0;
  virtual int IsCancelled() = 0;
  virtual void OnStatus(int16_t code, const QString& text) = 0;
  // 0 when the drive is to be catalogued.
  virtual int OnQueryScanDrive(int16_t reason, const QString& root, int32_t driveType) = 0;
  virtual void OnAction(const tagAction* action) = 0;
};

// The help context the help command opens (the application's).
void SetHelpContext(int context);
int HelpContextNow();

// A page: a dialog template of the resource library.
class FBasePropertyPage : public QWidget {
  Q_OBJECT
 public:
  explicit FBasePropertyPage(int dialogId, QWidget* parent = nullptr);
  int DialogId() const { return dialogId_; }
  FBaseWizard* Sheet() const { return sheet_; }

  // The class library's page operations.  OnSetActive false refuses the
  // activation; OnKillActive false keeps the page.
  virtual bool OnSetActive();
  virtual bool OnKillActive() { return true; }
  // The page to go to: its dialog id, 0 the neighbour, -1 stay.
  virtual int OnWizardNext();
  virtual int OnWizardBack();
  // The page window's creation (once, before the first activation).
  virtual void OnInitDialog();

  virtual bool CanDoNext() { return true; }
  virtual bool CanDoBack() { return true; }
  virtual int DoNext() { return 0; }
  virtual int DoBack() { return 0; }
  virtual void SetWizardButtons();
  virtual void IncrementChalkBoard();
  virtual void DecrementChalkBoard();

  // The template's control, by id.
  QWidget* Item(int id) const;
  template <typename T>
  T* ItemAs(int id) const {
    return qobject_cast<T*>(Item(id));
  }

 private:
  friend class FBaseWizard;
  int dialogId_;
  FBaseWizard* sheet_ = nullptr;
  bool initialised_ = false;
};

class FBaseWizard : public QDialog {
  Q_OBJECT
 public:
  enum Button { kBackButton = 0, kNextButton = 1 };
  // Button ids of the sheet.
  static constexpr int kIdBack = 0x3023, kIdNext = 0x3024, kIdFinish = 0x3025, kIdCancel = 2, kIdHelp = 0x0E,
                       kIdAbout = 0x3026;

  FBaseWizard(IKSFileDataBase* db, const QString& drives, int captionId, int flag, QWidget* parent = nullptr,
              int firstPage = 0);
  ~FBaseWizard() override;

  void AddPage(FBasePropertyPage* page);
  int PageCount() const { return static_cast<int>(pages_.size()); }
  FBasePropertyPage* Page(int index) const;
  FBasePropertyPage* ActivePage() const { return Page(active_); }
  int ActiveIndex() const { return active_; }
  QPushButton* ButtonById(int id) const;

  IKSFileDataBase* DataBase() const { return db_; }
  IKSFileDataBaseSite* Site() const;
  QString Drives() const { return drives_; }
  int Flag() const { return flag_; }
  // The cookie under which an operation's calls reach the callback.
  int32_t CookieFor(FSiteCallback* callback);
  void ForgetCallback(FSiteCallback* callback);

  // A new empty list in the sheet's action (results) list: 0, or the error.
  HRESULT CreateActionList();
  HRESULT CreateResultsActionList();
  IKSActionList* ActionList() const { return actions_; }
  IKSActionList* ResultsList() const { return results_; }

  void SetNameSpaceData(const FNameSpaceData* data);
  const FNameSpaceData* NameSpaceData() const { return nameSpace_ ? &*nameSpace_ : nullptr; }
  void SetTree(FNameSpaceTreeCtrl* tree) { tree_ = tree; }
  FNameSpaceTreeCtrl* Tree() const { return tree_; }
  FChalkBoard* ChalkBoard() const { return chalk_; }

  int Simulation() const { return simulation_; }
  void SetSimulation(int on) { simulation_ = on; }
  // 0 idle, 1 scanning, 2 moving.
  int Busy() const { return busy_; }
  void SetBusy(int busy) {
    busy_ = busy;
    UpdateButtons();
  }
  void EnableExit(int enable);
  bool ExitEnabled() const { return exitEnabled_; }
  void SetDoneMode(int done);
  int DoneMode() const { return doneMode_; }

  // A message that explains a result code of the database.
  void DisplayDatabaseError(int32_t result);
  static QString DatabaseErrorText(int32_t result);
  // Brings the database up to date for the drives (an Update under a
  // progress dialog, drives outside the string left out); its result.
  int32_t ScanSystem(const QString& drives);
  int32_t LastScanResult() const { return lastScan_; }
  bool ScanSystemDone() const { return scans_ > 0; }

  // Presses Back or Next once the current call has returned, as the user
  // would; dropped when the page that asked is no longer active.
  void PressButton(Button button);
  void SetWizardButtons(bool back, bool next);

  // Runs the sheet modally; its result.
  int DoModal();
  virtual void ShowAbout() {}

  void Next();
  void Back();

 protected:
  // The window's creation: -1 stops it.
  virtual int OnCreate();
  virtual bool OnInitDialog();
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void reject() override;

 private:
  class SiteImpl;
  class UpdateCallback;
  bool GoTo(int index, bool forward);
  int IndexOfDialog(int id) const;
  void UpdateButtons();

  IKSFileDataBase* db_;
  QString drives_;
  int flag_;
  int firstPage_;
  SiteImpl* site_;
  std::map<int32_t, FSiteCallback*> callbacks_;
  int32_t nextCookie_ = 1;
  IKSActionList* actions_ = nullptr;
  IKSActionList* results_ = nullptr;
  std::optional<FNameSpaceData> nameSpace_;
  QPointer<FNameSpaceTreeCtrl> tree_;
  FChalkBoard* chalk_;
  std::vector<FBasePropertyPage*> pages_;
  QStackedWidget* stack_;
  QPushButton *back_, *next_, *cancel_, *help_, *about_;
  int active_ = -1;
  int simulation_ = 0;
  int busy_ = 0;
  bool exitEnabled_ = true;
  int doneMode_ = 0;
  bool created_ = false;
  int32_t lastScan_ = -1;
  int scans_ = 0;
  bool backOn_ = false, nextOn_ = false;
};
