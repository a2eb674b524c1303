// The main window's life: its controls, FormCreate (engine, preferences,
// bridge, disks, services), the close query and FormDestroy.
#include "gui/shell/mainform.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

#include "engine/core/kernel/ksengine.h"
#include "engine/core/kernel/kspref.h"
#include "engine/core/kernel/ksswitch.h"
#include "engine/core/msgs/btformat.h"
#include "gui/dialogs/cibase.h"
#include "gui/dialogs/dlgcheck.h"
#include "gui/shell/guinum.h"
#include "gui/shell/vtbridge.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "platform/win32/win32api.h"
#include "winlayer/engine/wbootman.h"
#include "gui/dialogs/vmodelqt.h"
#include "winlayer/os/w32lib.h"

// Sets up the main window of a partition tool, runs its startup and takes it down again. The
// constructor copies the command line, builds the widgets and menus and calls CreateForm last,
// because FormCreate works on those widgets. Most buttons and menu items end in RunDialogCommand
// with a command name, while DialogFactories exposes the table of dialogs keyed by such names.
// FormCreate opens the engine, then the bridge, then the disks, and a failure on the way sets
// startupFailed_, which also lets the window close without questions. The flags created_ and
// refreshing_ hold back redraws and list clicks at the wrong moment. FormDestroy clears the global
// pointers before it frees the objects they point to.
TdlgMain* gMainForm = nullptr;

namespace {
// Wraps a plain message number in MsgId, so the calls below can name a text by its number alone.
QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }

// The map base: boxes are placed by hand, again whenever its width changes.
class MapBase : public QWidget {
 public:
  explicit MapBase(QWidget* parent, std::function<void()> resized) : QWidget(parent), resized_(std::move(resized)) {}

 protected:
  // Fires on every resize, height changes included; MapBaseResized sorts out whether the width
  // really differs. The base class handles the event first.
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    // Calling an empty std::function throws std::bad_function_call, so a widget made without a
    // callback must skip this.
    if (resized_) resized_();
  }

 private:
  std::function<void()> resized_;
};
}  // namespace

namespace {
// Builds the table on the first call and hands the same one back afterwards. The four Register
// functions fill it before anyone can see it, and C++ makes this kind of static initialisation run
// once even with several threads.
DialogTable& Dialogs() {
  static DialogTable* table = [] {
    // Allocated on the heap and held by a plain pointer, so no destructor runs for it at program
    // exit and late users still find it whole.
    auto* t = new DialogTable;
    RegisterPartitionDialogs(*t);
    RegisterSmallDialogs(*t);
    RegisterWizardDialogs(*t);
    RegisterShellDialogs(*t);
    return t;
  }();
  return *table;
}
}  // namespace

// Returns a reference into the shared table, not a copy: an entry added or replaced by a caller
// stays in force for later lookups.
std::map<std::string, DialogFactory>& TdlgMain::DialogFactories() { return Dialogs().byCommand; }

std::function<TForm*(TForm* owner, CI_DELETE* item)>& TdlgMain::DeleteDialog() { return Dialogs().deleteDialog; }

// The order matters here: the argument strings are complete before pointers to them are taken, the
// widgets exist before the menus are hung on the menu bar, and CreateForm comes last.
TdlgMain::TdlgMain(int argc, char** argv) : TlngForm(nullptr) {
  for (int i = 0; i < argc && argv && argv[i]; ++i) args_.emplace_back(argv[i]);
  // Guarantees at least one entry, so the engine gets a program name even when argc is 0 or argv
  // is null.
  if (args_.empty()) args_.emplace_back("vt40nt");
  // These pointers aim into the strings held by args_. Adding to args_ or changing its strings
  // later could move the characters and leave argv_ dangling, so both must stay untouched from
  // here on.
  for (std::string& a : args_) argv_.push_back(a.data());
  // Ends the array with a null pointer as a C argv does. It is not counted: two arguments give
  // args_.size() of 2 but three entries in argv_.
  argv_.push_back(nullptr);
  setWindowFlags(Qt::Window);
  setObjectName(QStringLiteral("dlgMain"));
  HelpContext = 1;
  Application()->RegisterCursor(5, LoadCursorResource("MOVE"));
  Application()->RegisterCursor(crHandPoint, LoadCursorResource("HAND"));
  // The handler captures this window, which is why the destructor resets OnHint.
  Application()->OnHint = [this](const QString& hint) {
    if (barStatus) barStatus->SetPanelText(0, hint);
  };
  BuildControls();
  BuildMenus();
  // Set before CreateForm, so code that runs during form creation can already reach the window
  // through the global.
  gMainForm = this;
  CreateForm();
}

// Clears the global only if it still points here, so destroying one window cannot wipe the pointer
// to another.
TdlgMain::~TdlgMain() {
  if (gMainForm == this) gMainForm = nullptr;
  Application()->OnHint = nullptr;
  // Covers the case where FormDestroy has not released the native window; when it has, window_ is
  // already null and nothing is destroyed twice.
  if (window_) DestroyWindow(static_cast<HWND>(window_));
}

// Creates the item, names it and connects its handler with the window as context, so the
// connection ends when the window does. The small lambda drops the checked flag that triggered
// carries. An empty handler is allowed and leaves the item unconnected.
QAction* TdlgMain::AddAction(QMenu* menu, const char* name, const QString& caption,
                             const std::function<void()>& handler) {
  QAction* a = menu->addAction(caption);
  a->setObjectName(QString::fromLatin1(name));
  if (handler) connect(a, &QAction::triggered, this, [handler] { handler(); });
  return a;
}

// Lays out, from top to bottom, the menu bar, the toolbar dock, the main panel and the status bar.
// Signals are connected near the end, once the widgets they use exist. Qt parents own the widgets,
// so the raw member pointers are not deleted by hand.
void TdlgMain::BuildControls() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  mnuMainMenu = new QMenuBar(this);
  root->setMenuBar(mnuMainMenu);

  dckTop = new TDock97(this);
  tlbrMain = new TToolbar97(dckTop);
  dckTop->AddToolbar(tlbrMain);
  cbxDrives = new QComboBox(tlbrMain);
  cbxDrives->setObjectName(QStringLiteral("cbxDrives"));
  cbxDrives->setMinimumWidth(150);
  tlbrMain->addWidget(cbxDrives);
  auto button = [this](const char* name, const QString& text, const QString& hint) {
    auto* b = new TToolbarButton97(tlbrMain);
    b->setObjectName(QString::fromLatin1(name));
    b->setText(text);
    b->SetHint(hint);
    tlbrMain->addWidget(b);
    return b;
  };
  tlbrMain->addWidget(new TToolbarSep97(tlbrMain));
  ttbtnApply = button("ttbtnApply", QStringLiteral("Apply"), QStringLiteral("Apply the pending operations"));
  ttbtnDiscard = button("ttbtnDiscard", QStringLiteral("Discard"), QStringLiteral("Discard the pending operations"));
  tlbrMain->addWidget(new TToolbarSep97(tlbrMain));
  tbbtnMove = button("tbbtnMove", QStringLiteral("Resize"), QStringLiteral("Resize or move the selected partition"));
  tbbtnCreate = button("tbbtnCreate", QStringLiteral("Create"), QStringLiteral("Create a partition"));
  tbbtnDelete = button("tbbtnDelete", QStringLiteral("Delete"), QStringLiteral("Delete the selected partition"));
  tbbtnFormat = button("tbbtnFormat", QStringLiteral("Format"), QStringLiteral("Format the selected partition"));
  tbbtnLabel = button("tbbtnLabel", QStringLiteral("Label"), QStringLiteral("Change the volume label"));
  tbbtnCopy = button("tbbtnCopy", QStringLiteral("Copy"), QStringLiteral("Copy the selected partition"));
  tbbtnCheck = button("tbbtnCheck", QStringLiteral("Check"), QStringLiteral("Check the selected partition"));
  tbbtnInfo = button("tbbtnInfo", QStringLiteral("Info"), QStringLiteral("Information on the selected partition"));
  root->addWidget(dckTop);

  pnlMainBase = new QWidget(this);
  auto* main = new QVBoxLayout(pnlMainBase);
  main->setContentsMargins(6, 4, 6, 4);
  main->setSpacing(2);
  Panel6 = new QLabel(QStringLiteral(" Disk map"), pnlMainBase);
  Panel6->setFixedHeight(16);
  // Lets eventFilter see mouse presses on this label, which has no click signal of its own to
  // connect.
  Panel6->installEventFilter(this);
  main->addWidget(Panel6);
  pnlDiskMap = new QFrame(pnlMainBase);
  pnlDiskMap->setObjectName(QStringLiteral("pnlDiskMap"));
  pnlDiskMap->setFixedHeight(72);
  auto* mapLayout = new QHBoxLayout(pnlDiskMap);
  mapLayout->setContentsMargins(4, 4, 4, 4);
  // The callback can fire while the window is still being built or first laid out; MapBaseResized
  // ignores it until created_ is set.
  pnlDiskMapBase = new MapBase(pnlDiskMap, [this] { MapBaseResized(); });
  pnlDiskMapBase->setObjectName(QStringLiteral("pnlDiskMapBase"));
  mapLayout->addWidget(pnlDiskMapBase);
  main->addWidget(pnlDiskMap);

  HeaderControl1 = new THeaderControl(pnlMainBase);
  // Section titles with their widths in pixels. The very wide last section makes the header run on
  // past the right edge of the window.
  const std::pair<const char*, int> sections[] = {{"Volume", 119}, {"Type", 95},  {"Size", 70},      {"Used", 65},
                                                  {"Free", 65},    {"Status", 70}, {"Pri/Log", 10000}};
  for (auto [text, w] : sections) HeaderControl1->AddSection(QString::fromLatin1(text), w);
  HeaderControl1->setFixedHeight(20);
  main->addWidget(HeaderControl1);
  lbxPartList = new TColumnList(pnlMainBase);
  lbxPartList->setObjectName(QStringLiteral("lbxPartList"));
  // Column starts that match the sections above: the sum of the widths before each column, less 1
  // except for the first. The second starts at 119 - 1 = 118, the third at 119 + 95 - 1 = 213.
  // Change both tables together.
  const int cols[] = {0, 118, 213, 283, 348, 413, 483};
  // Columns are numbered from 1 while the array starts at 0, hence i + 1.
  for (int i = 0; i < 7; ++i) lbxPartList->SetPos(i + 1, cols[i]);
  // Columns 3, 4 and 5 are Size, Used and Free, right-aligned so that their figures line up.
  for (int c : {3, 4, 5}) lbxPartList->SetAlign(c, claRight);
  lbxPartList->SetClipText(true);
  lbxPartList->installEventFilter(this);
  // The list is a scroll area: mouse presses arrive at its viewport and focus changes at the list
  // itself, so eventFilter has to be installed on both.
  lbxPartList->viewport()->installEventFilter(this);
  main->addWidget(lbxPartList, 1);
  // Dragging a header section moves the columns by the same rule as the starting table: the
  // section's left edge, less 1 for all but the first. The loop stops at nine columns or at the
  // last section, whichever comes first.
  HeaderControl1->OnSectionResize = [this](THeaderControl* h, int) {
    for (int i = 0; i < h->SectionCount() && i < 9; ++i)
      lbxPartList->SetPos(i + 1, h->SectionLeft(i) - (i > 0 ? 1 : 0));
    lbxPartList->viewport()->update();
  };
  // Row changes also come from code that rebuilds the list. While refreshing_ is set they are
  // ignored, so a rebuild is not taken for a user's choice.
  connect(lbxPartList, &QListWidget::currentRowChanged, this, [this](int) {
    if (!refreshing_) lbxPartListClick();
  });

  pnlBottom = new QWidget(pnlMainBase);
  auto* bottom = new QHBoxLayout(pnlBottom);
  bottom->setContentsMargins(0, 4, 0, 0);
  // Adds each button to the row at once, so the order of the calls, with the stretch and label
  // between them, is the order on screen from left to right.
  auto push = [this, bottom](const char* name, const QString& text) {
    auto* b = new QPushButton(text, pnlBottom);
    b->setObjectName(QString::fromLatin1(name));
    bottom->addWidget(b);
    return b;
  };
  btnWizCreate = push("btnWizCreate", QStringLiteral("Create"));
  btnRebalance = push("btnRebalance", QStringLiteral("Redistribute"));
  btnWizPrepare = push("btnWizPrepare", QStringLiteral("Prepare"));
  btnWizAnalyze = push("btnWizAnalyze", QStringLiteral("Analyze"));
  btnWizReclaim = push("btnWizReclaim", QStringLiteral("Reclaim"));
  bottom->addStretch(1);
  btnApply = push("btnApply", QStringLiteral("&Apply"));
  btnApplyText = new QLabel(QStringLiteral("Apply Changes"), pnlBottom);
  bottom->addWidget(btnApplyText);
  btnExit = push("btnExit", QStringLiteral("E&xit"));
  btnExitText = new QLabel(QStringLiteral("Exit"), pnlBottom);
  // Hidden and not put in the layout, unlike the Apply label, so it takes up no room in the row.
  btnExitText->hide();
  main->addWidget(pnlBottom);
  root->addWidget(pnlMainBase, 1);

  barStatus = new TStatusBar(this);
  barStatus->AddPanel(375);
  barStatus->AddPanel(100);
  root->addWidget(barStatus);

  mnuPartPopup = new QMenu(this);
  tmrInitMsg = new QTimer(this);
  // Fires once, 1.5 seconds after FormCreate starts it, and FormCreate does so only if the
  // selected drive is marked read-only.
  tmrInitMsg->setSingleShot(true);
  tmrInitMsg->setInterval(1500);
  connect(tmrInitMsg, &QTimer::timeout, this, [this] { tmrInitMsgTimer(); });

  // The activated signal comes from the user's choice and not from setting the index in code, so
  // filling the box does not trigger SelectDrive. The false tells it that the choice was not made
  // in the menu.
  connect(cbxDrives, qOverload<int>(&QComboBox::activated), this, [this](int i) { SelectDrive(i, false); });
  connect(ttbtnApply, &QToolButton::clicked, this, [this] { mnuApplyChangesClick(); });
  connect(btnApply, &QPushButton::clicked, this, [this] { mnuApplyChangesClick(); });
  connect(ttbtnDiscard, &QToolButton::clicked, this, [this] { mnuDiscardChangesClick(); });
  connect(btnExit, &QPushButton::clicked, this, [this] { mnuExitClick(); });
  connect(tbbtnDelete, &QToolButton::clicked, this, [this] { mnuDeleteClick(); });
  connect(tbbtnMove, &QToolButton::clicked, this, [this] { RunDialogCommand("Resize / Move"); });
  connect(tbbtnCreate, &QToolButton::clicked, this, [this] { RunDialogCommand("Create"); });
  connect(tbbtnFormat, &QToolButton::clicked, this, [this] { RunDialogCommand("Format"); });
  connect(tbbtnLabel, &QToolButton::clicked, this, [this] { RunDialogCommand("Label"); });
  connect(tbbtnCopy, &QToolButton::clicked, this, [this] { RunDialogCommand("Copy"); });
  connect(tbbtnCheck, &QToolButton::clicked, this, [this] { RunDialogCommand("Check"); });
  connect(tbbtnInfo, &QToolButton::clicked, this, [this] { RunDialogCommand("Info"); });
  connect(btnWizCreate, &QPushButton::clicked, this, [this] { RunDialogCommand("Create Wizard"); });
  connect(btnRebalance, &QPushButton::clicked, this, [this] { RunDialogCommand("Redistribute Wizard"); });
  connect(btnWizPrepare, &QPushButton::clicked, this, [this] { RunDialogCommand("Prepare Wizard"); });
  connect(btnWizAnalyze, &QPushButton::clicked, this, [this] { RunDialogCommand("Analyze Wizard"); });
  connect(btnWizReclaim, &QPushButton::clicked, this, [this] { RunDialogCommand("Reclaim Wizard"); });
  setMinimumSize(636, 450);
  resize(640, 480);
}

// Builds the menu bar and then the pop-up menu for partitions. BuildControls must have run, since
// both mnuMainMenu and mnuPartPopup are created there.
void TdlgMain::BuildMenus() {
  // Makes a handler for one command name. The inner lambda keeps the bare pointer and not the
  // text, so pass string literals, which live as long as the program.
  auto cmd = [this](const char* command) { return [this, command] { RunDialogCommand(command); }; };
  mnuGeneral = mnuMainMenu->addMenu(QStringLiteral("&General"));
  mnuApplyChanges = AddAction(mnuGeneral, "mnuApplyChanges", QStringLiteral("&Apply Changes"),
                              [this] { mnuApplyChangesClick(); });
  mnuApplyChanges->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_A));
  mnuDiscardChanges = AddAction(mnuGeneral, "mnuDiscardChanges", QStringLiteral("&Discard Changes"),
                                [this] { mnuDiscardChangesClick(); });
  mnuDiscardChanges->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
  mnuGeneral->addSeparator();
  mnuModifyPrefs = AddAction(mnuGeneral, "mnuModifyPrefs", QStringLiteral("&Preferences..."), cmd("Preferences"));
  mnuCrtRescueDisk = AddAction(mnuGeneral, "mnuCrtRescueDisk", QStringLiteral("&Create Rescue Diskette"), nullptr);
  // Stays hidden and has no handler; the next item has the same caption and carries the action.
  mnuCrtRescueDisk->setVisible(false);
  mnuCreateRescueDisk =
      AddAction(mnuGeneral, "mnuCreateRescueDisk", QStringLiteral("&Create Rescue Diskette"),
                                      [this] { mnuCreateRescueDiskClick(); });
  mnuGeneral->addSeparator();
  mnuExit = AddAction(mnuGeneral, "mnuExit", QStringLiteral("E&xit"), [this] { mnuExitClick(); });
  // Tool buttons and menu items share their shortcuts' window.
  for (QAction* a : {mnuApplyChanges, mnuDiscardChanges}) addAction(a);

  mnuDrives = mnuMainMenu->addMenu(QStringLiteral("&Drives"));
  mnuPartitions = mnuMainMenu->addMenu(QStringLiteral("&Partitions"));
  mnuOperations = mnuMainMenu->addMenu(QStringLiteral("&Operations"));
  mnuMoveResize = AddAction(mnuOperations, "mnuMoveResize", QStringLiteral("&Resize / Move..."), cmd("Resize / Move"));
  mnuCreate = AddAction(mnuOperations, "mnuCreate", QStringLiteral("Crea&te..."), cmd("Create"));
  mnuDelete = AddAction(mnuOperations, "mnuDelete", QStringLiteral("&Delete..."), [this] { mnuDeleteClick(); });
  mnuLabel = AddAction(mnuOperations, "mnuLabel", QStringLiteral("&Label..."), cmd("Label"));
  mnuFormat = AddAction(mnuOperations, "mnuFormat", QStringLiteral("&Format..."), cmd("Format"));
  mnuCopy = AddAction(mnuOperations, "mnuCopy", QStringLiteral("Cop&y..."), cmd("Copy"));
  mnuCheck = AddAction(mnuOperations, "mnuCheck", QStringLiteral("&Check..."), cmd("Check"));
  mnuInfo = AddAction(mnuOperations, "mnuInfo", QStringLiteral("&Info..."), cmd("Info"));
  mnuScanDisk = AddAction(mnuOperations, "mnuScanDisk", QStringLiteral("&NT CheckDisk"), [this] { mnuScanDiskClick(); });
  mnuConvert = mnuOperations->addMenu(QStringLiteral("Con&vert"));
  mnuConvert->setObjectName(QStringLiteral("mnuConvert"));
  mnuCvtToFAT32 = AddAction(mnuConvert, "mnuCvtToFAT32", QStringLiteral("FAT to FAT&32..."), cmd("Convert FAT32"));
  mnuCvtToHPFS = AddAction(mnuConvert, "mnuCvtToHPFS", QStringLiteral("FAT to &HPFS..."), cmd("Convert HPFS"));
  mnuCvtToNTFS = AddAction(mnuConvert, "mnuCvtToNTFS", QStringLiteral("FAT to &NTFS..."), cmd("Convert NTFS"));
  mnuCvtToFAT = AddAction(mnuConvert, "mnuCvtToFAT", QStringLiteral("FAT32 to &FAT..."), cmd("Convert FAT"));
  mnuConvertFATtoMuscle =
      AddAction(mnuConvert, "mnuConvertFATtoMuscle", QStringLiteral("Convert FAT to Muscle"), cmd("Credits"));
  // Hidden until eventFilter sees a mouse press with Ctrl and Shift on the disk map's title label.
  mnuConvertFATtoMuscle->setVisible(false);
  mnuAdvanced = mnuOperations->addMenu(QStringLiteral("&Advanced"));
  mnuAdvanced->setObjectName(QStringLiteral("mnuAdvanced"));
  mnuChgDrvLetter =
      AddAction(mnuAdvanced, "mnuChgDrvLetter", QStringLiteral("Change Drive &Letter..."), cmd("Change Drive Letter"));
  mnuBadSectRetest =
      AddAction(mnuAdvanced, "mnuBadSectRetest", QStringLiteral("&Bad Sector Retest..."), cmd("Bad Sector Retest"));
  // Goes to HideUnhideClick and not through a command name, as does its pop-up twin.
  mnuHidePart = AddAction(mnuAdvanced, "mnuHidePart", QStringLiteral("&Hide Partition..."), [this] { HideUnhideClick(); });
  mnuResizeRoot = AddAction(mnuAdvanced, "mnuResizeRoot", QStringLiteral("Resize &Root..."), cmd("Resize Root"));
  mnuSetActive = AddAction(mnuAdvanced, "mnuSetActive", QStringLiteral("Set &Active..."), cmd("Set Active"));
  mnuClustAnalyzer =
      AddAction(mnuAdvanced, "mnuClustAnalyzer", QStringLiteral("Resize &Clusters..."), cmd("Resize Clusters"));

  mnuTools = mnuMainMenu->addMenu(QStringLiteral("&Tools"));
  mnuLettrune = AddAction(mnuTools, "mnuLettrune", QStringLiteral("&Lettrune"), [this] { mnuLettruneClick(); });
  mnuTressway = AddAction(mnuTools, "mnuTressway", QStringLiteral("&Tressway"), [this] { mnuTresswayClick(); });
  mnuORVNConf = AddAction(mnuTools, "mnuORVNConf", QStringLiteral("&Orvinta Configuration"), [this] { mnuORVNConfClick(); });
  mnuIBMBMConf = AddAction(mnuTools, "mnuIBMBMConf", QStringLiteral("&IBM Boot Manager Configuration"),
                           cmd("Boot Manager"));
  mnuWizards = mnuMainMenu->addMenu(QStringLiteral("&Wizards"));
  mnuWizCreate = AddAction(mnuWizards, "mnuWizCreate", QStringLiteral("&Create New Partition..."), cmd("Create Wizard"));
  mnuWizRebalance = AddAction(mnuWizards, "mnuWizRebalance", QStringLiteral("&Redistribute Free Space..."),
                              cmd("Redistribute Wizard"));
  mnuWizPrepare =
      AddAction(mnuWizards, "mnuWizPrepare", QStringLiteral("&Prepare for New OS..."), cmd("Prepare Wizard"));
  mnuWizAnalyze =
      AddAction(mnuWizards, "mnuWizAnalyze", QStringLiteral("&Analyze and Recommend..."), cmd("Analyze Wizard"));
  mnuWizReclaim =
      AddAction(mnuWizards, "mnuWizReclaim", QStringLiteral("Reclaim &Wasted Space..."), cmd("Reclaim Wizard"));
  mnuHelp = mnuMainMenu->addMenu(QStringLiteral("&Help"));
  mnuContents = AddAction(mnuHelp, "mnuContents", QStringLiteral("&Contents"),
                          [] { Application()->HelpCommand(HELP_FINDER, 0); });
  mnuIndex = AddAction(mnuHelp, "mnuIndex", QStringLiteral("&Index"),
                       [] { Application()->HelpCommand(HELP_PARTIALKEY, 0); });
  mnuLanguage = AddAction(mnuHelp, "mnuLanguage", QStringLiteral("&Language"), nullptr);
  mnuLanguage->setVisible(false);
  mnuAbout = AddAction(mnuHelp, "mnuAbout", QStringLiteral("&About"), cmd("About"));

  // The pop-up twins.
  mnuMoveResizePup = AddAction(mnuPartPopup, "mnuMoveResizePup", QStringLiteral("&Resize / Move..."), cmd("Resize / Move"));
  // The twins pass the same command strings as the Operations items, and the toolbar repeats
  // several of them. A command that is renamed must be changed in all of these places and wherever
  // its dialog is registered.
  mnuCreatePup = AddAction(mnuPartPopup, "mnuCreatePup", QStringLiteral("Crea&te..."), cmd("Create"));
  mnuDeletePup = AddAction(mnuPartPopup, "mnuDeletePup", QStringLiteral("&Delete..."), [this] { mnuDeleteClick(); });
  mnuLabelPup = AddAction(mnuPartPopup, "mnuLabelPup", QStringLiteral("&Label..."), cmd("Label"));
  mnuFormatPup = AddAction(mnuPartPopup, "mnuFormatPup", QStringLiteral("&Format..."), cmd("Format"));
  mnuCopyPup = AddAction(mnuPartPopup, "mnuCopyPup", QStringLiteral("Cop&y..."), cmd("Copy"));
  mnuCheckPup = AddAction(mnuPartPopup, "mnuCheckPup", QStringLiteral("&Check..."), cmd("Check"));
  mnuInfoPup = AddAction(mnuPartPopup, "mnuInfoPup", QStringLiteral("&Info..."), cmd("Info"));
  mnuScanDiskPup = AddAction(mnuPartPopup, "mnuScanDiskPup", QStringLiteral("&NT CheckDisk"), [this] { mnuScanDiskClick(); });
  mnuConvertPup = mnuPartPopup->addMenu(QStringLiteral("Con&vert"));
  mnuCvtToFAT32Pup = AddAction(mnuConvertPup, "mnuCvtToFAT32Pup", QStringLiteral("FAT to FAT&32..."), cmd("Convert FAT32"));
  mnuCvtToHPFSPup = AddAction(mnuConvertPup, "mnuCvtToHPFSPup", QStringLiteral("FAT to &HPFS..."), cmd("Convert HPFS"));
  mnuCvtToNTFSPup = AddAction(mnuConvertPup, "mnuCvtToNTFSPup", QStringLiteral("FAT to &NTFS..."), cmd("Convert NTFS"));
  mnuCvtToFATPup = AddAction(mnuConvertPup, "mnuCvtToFATPup", QStringLiteral("FAT32 to &FAT..."), cmd("Convert FAT"));
  mnuAdvancedPup = mnuPartPopup->addMenu(QStringLiteral("&Advanced"));
  mnuChgDrvLetterPup = AddAction(mnuAdvancedPup, "mnuChgDrvLetterPup", QStringLiteral("Change Drive &Letter..."),
                                 cmd("Change Drive Letter"));
  mnuBadSectRetestPup = AddAction(mnuAdvancedPup, "mnuBadSectRetestPup", QStringLiteral("&Bad Sector Retest..."),
                                  cmd("Bad Sector Retest"));
  mnuHidePartPup =
      AddAction(mnuAdvancedPup, "mnuHidePartPup", QStringLiteral("&Hide Partition..."), [this] { HideUnhideClick(); });
  mnuResizeRootPup = AddAction(mnuAdvancedPup, "mnuResizeRootPup", QStringLiteral("Resize &Root..."), cmd("Resize Root"));
  mnuSetActivePup = AddAction(mnuAdvancedPup, "mnuSetActivePup", QStringLiteral("Set &Active..."), cmd("Set Active"));
  mnuResizeClustersPup =
      AddAction(mnuAdvancedPup, "mnuResizeClustersPup", QStringLiteral("Resize &Clusters..."), cmd("Resize Clusters"));
}

// Runs the startup in a fixed order and returns early in two places, when the engine does not
// start and when the drives do not load. After either, startupFailed_ is true while services_,
// selection_ and the activation timer are still null, so closing and destroying must cope with a
// half-built form.
void TdlgMain::FormCreate() {
  // 1-2: the engine facade, the caption.
  Application()->HintHidePause = 65535;
  engine_ = std::make_unique<VEngine>();
  // A borrowed pointer for code outside this class; engine_ remains the owner and FormDestroy
  // clears the global first.
  gEngine = engine_.get();
  gSelectedDrive = 0;
  gSelectedPartition = 0;
  SetCaption(Msg(612));
  window_ = w32CreateMainWindow("KSVantorel", Msg(612).toLatin1().constData());
  // 3: the engine, opened with the command line.
  uint32_t status = 0;
  int rc = engine_->StartEngine(KSCMD_SPLIT, nullptr, static_cast<int>(args_.size()), argv_.data(), &status, 0);
  // The bridge does not exist yet, so this error is shown through Application and not through ui.
  if (rc != 0) {
    const std::string text = Msg(631).toStdString() + btFormatText(": %s %lu.", Msg(620).toStdString(), rc);
    Application()->MessageBox(QString::fromStdString(text), Msg(620), MB_OK);
    startupFailed_ = true;
    return;
  }
  // 4-5: the preferences (a failure only warns), the bridge.
  if (engine_->ReadPreferences() != 0) Application()->MessageBox(Msg(770), Msg(619), MB_OK);
  // Fetched even after a failed read, since that failure only warns. The pointer comes from the
  // engine and is not freed by this class.
  prefs_ = engine_->GetPreferences();
  bridge_ = std::make_unique<VTCPPB_UIBRIDGE>(prefs_);
  // Done before LoadDrives, so the fix dialogs are already in place while the disks are read.
  InstallFixDialogs(*bridge_);
  ui = bridge_.get();
  // 6: the disks.  Only a letter conflict with a network drive is explained
  // as one; any other failure shows its own code and text.
  rc = engine_->LoadDrives(1);
  if (rc != 0) {
    if (rc == VMODEL_NETWORK_LETTER_CONFLICT)
      Application()->MessageBox(Msg(854), Msg(46), MB_OK | MB_ICONERROR);
    else
      ui->DisplayError(rc, 96, 0, 0, 0);
    startupFailed_ = true;
    return;
  }
  // 7-8: the services object, the selection item.
  services_ = std::make_unique<VT_GUI>();
  gCiUi = services_.get();
  selection_ = std::make_unique<CIBASE>(CI_TYPE_SELECTION);
  // 10: the drive lists and the display.
  layout()->activate();
  FillDriveLists();
  // Set just before the first RefreshDisplay; from here on a change of the map's width triggers a
  // redraw.
  created_ = true;
  RefreshDisplay();
  // 12-14.
  mnuIBMBMConf->setVisible(enIsBootManagerPresent() == 0);
  UpdateToolStates();
  mnuScanDisk->setText(Msg(801));
  mnuScanDisk->setStatusTip(Msg(771));
  mnuScanDiskPup->setText(Msg(800));
  mnuScanDiskPup->setStatusTip(Msg(772));
  // 15-20.
  if (ui->preferences && ui->preferences->GetDriveReadOnly(static_cast<uint32_t>(gSelectedDrive)))
    tmrInitMsg->start();
  // With a single drive there is nothing to switch to, so the whole menu disappears. Hiding goes
  // through menuAction(), the menu's entry in the bar, as the QMenu itself is just the drop-down.
  mnuDrives->menuAction()->setVisible(engine_->GetDriveCount() >= 2);
  // Shrinks a window taller than the usable screen: at height 480 with 470 available it becomes
  // 460. The minimum height of 450 set in BuildControls still applies.
  if (QScreen* s = QGuiApplication::primaryScreen(); s && s->availableGeometry().height() < height())
    resize(width(), s->availableGeometry().height() - 10);
  lbxPartList->SetItemHeight(fontMetrics().height() + 3);
  Application()->Title = Msg(923);
  QString exe = Application()->ExeName();
  const int cut = std::max(exe.lastIndexOf(QLatin1Char('\\')), exe.lastIndexOf(QLatin1Char('/')));
  Application()->HelpFile = exe.left(cut + 1) + QStringLiteral("vt40.hlp");
  // Another start of the program asks this window to the front.
  activation_ = new QTimer(this);
  // Checks four times a second until FormDestroy stops it.
  activation_->setInterval(250);
  connect(activation_, &QTimer::timeout, this, [this] {
    // window_ is tested because the native window may not exist, and FormDestroy sets it to null.
    if (window_ && w32ActivationRequested(static_cast<HWND>(window_))) {
      // Three steps, each for a different state: showNormal brings the window back if minimised,
      // raise puts it above the others and activateWindow asks for the keyboard focus.
      showNormal();
      raise();
      activateWindow();
    }
  });
  activation_->start();
}

void TdlgMain::FormShow() {}

// Asks the preferences again, because the user may have picked another drive since the timer was
// started; the notice depends on the drive selected now.
void TdlgMain::tmrInitMsgTimer() {
  tmrInitMsg->stop();
  if (ui && ui->preferences && ui->preferences->GetDriveReadOnly(static_cast<uint32_t>(gSelectedDrive)))
    ShowReadOnlyNotice();
}

void TdlgMain::ShowReadOnlyNotice() {
  if (ui) ui->MessageBox(856, 855, 1);
}

// Stays silent unless the engine is there and its ulDisksUpdated is nonzero, so callers need no
// check of their own.
void TdlgMain::ShowDisksUpdatedNotice() {
  if (engine_ && engine_->ulDisksUpdated) Application()->MessageBox(Msg(887), Msg(874), MB_OK | MB_ICONINFORMATION);
}

// Decides whether the window may close and, on the way, applies pending changes and asks for a
// restart where one is due. canClose starts as true, so each path that keeps the window open has
// to set it to false before returning.
void TdlgMain::FormCloseQuery(bool& canClose) {
  canClose = true;
  // After a failed startup there is nothing to apply, so the window closes without a question.
  if (startupFailed_ || !engine_) return;
  // A restart already under way must not be held up by further questions.
  if (enIsInRebootProcess()) return;
  if (engine_->HasPendingChanges()) {
    const int r = Application()->MessageBox(Msg(831), Msg(832), MB_YESNOCANCEL | MB_ICONQUESTION, this);
    if (r == IDYES) {
      // If applying does not succeed the window stays open, so the user is not dropped out of the
      // program at that point.
      if (!ApplyRoad()) {
        canClose = false;
        return;
      }
      // Tested again after ApplyRoad, as applying may be what raised the flag. Here the restart
      // follows without the OK/Cancel question used below.
      if (engine_->ulRestartWarningShown) {
        ShowDisksUpdatedNotice();
        enReboot(nullptr);
        return;
      }
    } else if (r != IDNO) {
      // Reached for Cancel and for any other answer that is neither Yes nor No, so an unexpected
      // result keeps the window open and the changes pending.
      canClose = false;
      return;
    }
  }
  // Reached when nothing was pending, when the user answered No, or when changes were applied
  // without raising the flag. With No, the pending changes are not applied.
  if (engine_->ulRestartWarningShown) {
    // A nonzero result keeps the window open and 0 goes on to the restart. If ui is null the
    // question is skipped and the restart goes ahead.
    if (ui && ui->OKCancel(901, 889, 2) != 0) {
      canClose = false;
      return;
    }
    ShowDisksUpdatedNotice();
    enReboot(nullptr);
    return;
  }
  ShowDisksUpdatedNotice();
}

void TdlgMain::closeEvent(QCloseEvent* e) {
  TlngForm::closeEvent(e);
  // quit() is queued and not called directly, so this event finishes being handled before the
  // message loop is told to end. A refused close leaves the event unaccepted and the program
  // running.
  if (e->isAccepted()) QMetaObject::invokeMethod(qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

// Stops the timers first, since their handlers use ui and window_, then clears each global before
// its owner is reset. It also has to work after a failed startup, when several of these pointers
// are still null.
void TdlgMain::FormDestroy() {
  tmrInitMsg->stop();
  if (activation_) activation_->stop();
  gCiUi = nullptr;
  services_.reset();
  gEngine = nullptr;
  // Clears ui only if it is this window's bridge, so a bridge installed by someone else is left
  // alone.
  if (ui == bridge_.get()) ui = nullptr;
  engine_.reset();
  bridge_.reset();
  selection_.reset();
  // Only forgotten, not deleted: the pointer was lent by the engine, which is gone by now.
  prefs_ = nullptr;
  if (window_) {
    DestroyWindow(static_cast<HWND>(window_));
    // Tells the destructor and the activation handler that the native window no longer exists.
    window_ = nullptr;
  }
}

void TdlgMain::resizeEvent(QResizeEvent* e) {
  TlngForm::resizeEvent(e);
  if (barStatus && barStatus->PanelCount() > 0) {
    // The hint panel takes the width the pending count leaves.
    barStatus->SetPanelWidth(0, width() - 265);
  }
}

// Skips calls before the form is ready and calls made during a refresh, which could otherwise
// start another refresh from inside the first.
void TdlgMain::MapBaseResized() {
  if (!created_ || refreshing_) return;
  // A change of height alone does not move the boxes, so it costs no redraw. mapWidthShown_ starts
  // at -1, which no real width equals.
  if (pnlDiskMapBase->width() != mapWidthShown_) RefreshDisplay();
}

// Handles mouse presses on the partition boxes, the list and the map's title, and focus changes of
// the list. Returning true stops the event there; everything else goes on to the base class.
bool TdlgMain::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::MouseButtonPress) {
    auto* me = static_cast<QMouseEvent*>(e);
    if (auto* box = qobject_cast<TPartPanel*>(watched)) {
      if (me->button() == Qt::RightButton) {
        // Runs before the menu opens, so the box under the mouse is dealt with first and the
        // menu's commands follow it.
        PartPanelMouseDown(box, Qt::RightButton);
        mnuPartPopup->popup(me->globalPosition().toPoint());
      } else {
        // Any button other than the right one, the middle one included, counts as a plain click.
        PartPanelClick(box);
      }
      return true;
    }
    if (watched == lbxPartList->viewport() && me->button() == Qt::RightButton) {
      const int row = lbxPartList->indexAt(me->position().toPoint()).row();
      // Below the last row indexAt gives row -1, and the current row is then kept.
      if (row >= 0) lbxPartList->setCurrentRow(row);
      // Called directly because currentRowChanged stays silent when the row under the mouse is
      // already the current one. If the row did change, the handler may run a second time here.
      lbxPartListClick();
      mnuPartPopup->popup(me->globalPosition().toPoint());
      return true;
    }
    // Both keys must be held, but any mouse button will do. Without them the press falls through
    // to the normal handling.
    if (watched == Panel6 && (me->modifiers() & Qt::ShiftModifier) && (me->modifiers() & Qt::ControlModifier)) {
      Application()->MessageBox(QStringLiteral("You've managed to enable the easter egg. Now go find it!"),
                                QStringLiteral("Easter egg enabled"), MB_OK | MB_ICONEXCLAMATION);
      mnuConvertFATtoMuscle->setVisible(true);
      return true;
    }
  } else if (watched == lbxPartList && (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut)) {
    // Draws a frame around the disk map while the list has the focus. It does not return true, so
    // the list still receives the focus event itself.
    pnlDiskMap->setFrameShape(e->type() == QEvent::FocusIn ? QFrame::Box : QFrame::NoFrame);
  }
  return TlngForm::eventFilter(watched, e);
}
