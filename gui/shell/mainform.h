// The main window: one disk at a time as a map of partition boxes and a
// columned partition list, the menus and toolbar of every command, the
// pending-operation count, and Apply / Discard of the planned queue.  It owns
// the engine facade, the bridge, the GUI services object and the selection
// item for the whole run.
#pragma once

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/components/collist.h"
#include "gui/components/partpanel.h"
#include "gui/dialogs/dlgregister.h"
#include "gui/shell/lngform.h"
#include "platform/forms/stdctrls.h"

class VEngine;
class VDrive;
class VPartition;
class VT_GUI;
class VTCPPB_UIBRIDGE;
class CIBASE;
class CI_DELETE;
class PREFERENCES;

// The scale of one drive's map.
class DriveMapSizer {
 public:
  DriveMapSizer(VDrive* drive, int mapWidth);
  // The box width (border included) of a partition.
  int SizePanel(const VPartition* p);

  int largestKind = 0;
  uint32_t largestStart = 0;
  bool largestLogical = false;
  int logicalCount = 0;
  double scale = 0;
  int deficit = 0;
  int logicalDeficit = 0;
  int logicalWidthSum = 0;
};

class TdlgMain : public TlngForm {
  Q_OBJECT
 public:
  // commandLine: the process's arguments, the program first.
  TdlgMain(int argc, char** argv);
  ~TdlgMain() override;

  bool StartupFailed() const { return startupFailed_; }

  // 7.102
  void FillDriveLists();
  void RefreshDisplay();
  QString BuildPartitionRow(const VPartition* p);
  void SetPanelCapabilities(TPartPanel* box, const VPartition* p);
  TPartPanel* FindPanel(int index) const;
  void PartPanelClick(TPartPanel* box);
  void PartPanelMouseDown(TPartPanel* box, Qt::MouseButton button);
  void lbxPartListClick();
  void MenuPartitionClick(int index);
  void SelectDrive(int drive, bool fromMenu);
  // 7.103
  void UpdateCommandStates(TPartPanel* box);
  bool ApplyRoad();
  void mnuApplyChangesClick();
  void mnuDiscardChangesClick();
  void mnuExitClick();
  void mnuDeleteClick();
  void RunDialogCommand(const std::string& command);
  void ShowDisksUpdatedNotice();
  void tmrInitMsgTimer();
  // The tools (maintools.cpp).
  bool ConfirmToolLaunch();
  // Starts the program file with the command line; a failed start says so.
  bool LaunchTool(const std::string& application, const std::string& commandLine);
  bool LettruneExists();
  bool TresswayExists();
  bool OrvintaConfigExists();
  bool RescueSetupExists();
  void UpdateToolStates();
  void mnuLettruneClick();
  void mnuTresswayClick();
  void mnuORVNConfClick();
  void mnuCreateRescueDiskClick();
  void mnuScanDiskClick();
  // The drive box again, with the read-only marks the preferences give now.
  void RepaintDriveMarks();
  std::string ProgramPath() const;
  std::string ProgramFolder() const;  // drive and folder, with the last backslash

  // The dialogs of the commands, by command name ("Create", "Format", ...).
  static std::map<std::string, DialogFactory>& DialogFactories();
  // The delete dialog, on the item the main window made.
  static std::function<TForm*(TForm* owner, CI_DELETE* item)>& DeleteDialog();

  // Controls.
  QMenuBar* mnuMainMenu;
  QMenu *mnuGeneral, *mnuDrives, *mnuPartitions, *mnuOperations, *mnuConvert, *mnuAdvanced, *mnuTools,
      *mnuWizards, *mnuHelp;
  QMenu *mnuPartPopup, *mnuConvertPup, *mnuAdvancedPup;
  QAction *mnuApplyChanges, *mnuDiscardChanges, *mnuModifyPrefs, *mnuCreateRescueDisk, *mnuCrtRescueDisk, *mnuExit;
  QAction *mnuMoveResize, *mnuCreate, *mnuDelete, *mnuLabel, *mnuFormat, *mnuCopy, *mnuCheck, *mnuInfo,
      *mnuScanDisk;
  QAction *mnuCvtToFAT32, *mnuCvtToHPFS, *mnuCvtToNTFS, *mnuCvtToFAT, *mnuConvertFATtoMuscle;
  QAction *mnuChgDrvLetter, *mnuBadSectRetest, *mnuHidePart, *mnuResizeRoot, *mnuSetActive, *mnuClustAnalyzer;
  QAction *mnuMoveResizePup, *mnuCreatePup, *mnuDeletePup, *mnuLabelPup, *mnuFormatPup, *mnuCopyPup,
      *mnuCheckPup, *mnuInfoPup, *mnuScanDiskPup;
  QAction *mnuCvtToFAT32Pup, *mnuCvtToHPFSPup, *mnuCvtToNTFSPup, *mnuCvtToFATPup;
  QAction *mnuChgDrvLetterPup, *mnuBadSectRetestPup, *mnuHidePartPup, *mnuResizeRootPup, *mnuSetActivePup,
      *mnuResizeClustersPup;
  QAction *mnuLettrune, *mnuTressway, *mnuORVNConf, *mnuIBMBMConf;
  QAction *mnuWizCreate, *mnuWizRebalance, *mnuWizPrepare, *mnuWizAnalyze, *mnuWizReclaim;
  QAction *mnuContents, *mnuIndex, *mnuLanguage, *mnuAbout;
  TDock97* dckTop;
  TToolbar97* tlbrMain;
  QComboBox* cbxDrives;
  TToolbarButton97 *ttbtnApply, *ttbtnDiscard, *tbbtnMove, *tbbtnCreate, *tbbtnDelete, *tbbtnFormat, *tbbtnLabel,
      *tbbtnCopy, *tbbtnCheck, *tbbtnInfo;
  QWidget* pnlMainBase;
  QLabel* Panel6;
  QFrame* pnlDiskMap;
  QWidget* pnlDiskMapBase;
  THeaderControl* HeaderControl1;
  TColumnList* lbxPartList;
  QWidget* pnlBottom;
  QPushButton *btnWizCreate, *btnRebalance, *btnWizPrepare, *btnWizAnalyze, *btnWizReclaim;
  QPushButton *btnApply, *btnExit;
  QLabel *btnApplyText, *btnExitText;
  TStatusBar* barStatus;
  QTimer* tmrInitMsg;

  // The boxes of the shown drive by partition index; the leading spacer.
  std::vector<TPartPanel*> boxes;
  QWidget* leadingSpacer = nullptr;
  QWidget* retiredBoxes_ = nullptr;  // the last display's boxes, deleted at the next refresh

 protected:
  void FormCreate() override;
  void FormShow() override;
  void FormCloseQuery(bool& canClose) override;
  void FormDestroy() override;
  void closeEvent(QCloseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void BuildControls();
  void BuildMenus();
  QAction* AddAction(QMenu* menu, const char* name, const QString& caption, const std::function<void()>& handler);
  void AddPartitionMenuItem(const VPartition* p, int index);
  void CheckMenuItem(QMenu* menu, int index);
  void SetCommand(std::initializer_list<QAction*> actions, std::initializer_list<QWidget*> buttons, bool on);
  void HideUnhideClick();
  void ShowReadOnlyNotice();
  void MapBaseResized();
  std::string LauncherPath() const;
  std::string LettrunePath() const;
  std::string TresswayPath() const;
  std::string RescueSetupPath() const;
  void StartThroughLauncher(const std::string& tool);

  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::unique_ptr<VEngine> engine_;
  std::unique_ptr<VTCPPB_UIBRIDGE> bridge_;
  std::unique_ptr<VT_GUI> services_;
  std::unique_ptr<CIBASE> selection_;
  PREFERENCES* prefs_ = nullptr;
  bool startupFailed_ = false;
  bool refreshing_ = false;
  bool created_ = false;
  bool hideIsUnhide_ = false;
  int mapWidthShown_ = -1;
  QTimer* activation_ = nullptr;
  void* window_ = nullptr;  // the machine-wide window of the class
};

// The program's entry: the refusals, one instance a machine, the splash and
// the main window's message loop.  Returns the process's exit code (1 when
// the main window could not start).
int WinMain(int argc, char** argv);

// The main window while it lives.
extern TdlgMain* gMainForm;
