// The application selection and scan pages.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>

#include <functional>
#include <vector>

#include "mover/wizard/moverwizard.h"
#include "mover/wizard/scanneddrives.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "platform/utility/resources.h"

namespace {
// The wait cursor while a page works.
struct WaitCursor {
  // Qt keeps override cursors on a stack, so each one set needs one restore; the destructor
  // supplies it on every way out of the scope.
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};
QIcon Std(QStyle::StandardPixmap p) { return QApplication::style()->standardIcon(p); }
}  // namespace

// The cast is unchecked, so these pages may be added only to an FMoverWizard.
FMoverWizard* FMoverBasePropertyPage::Wizard() const { return static_cast<FMoverWizard*>(Sheet()); }

// ---------------------------------------------------------------------------
// FSelectApplication

FSelectApplication::FSelectApplication() : FMoverBasePropertyPage(129) {
  if (auto* t = Tree())
    connect(t, &QTreeWidget::currentItemChanged, this, [this] { OnSelectionChanged(); });
  if (auto* e = ItemAs<QLineEdit>(1015)) e->setReadOnly(true);
  if (auto* b = ItemAs<QPushButton>(1022)) connect(b, &QPushButton::clicked, this, [this] { OnDrives(); });
}

FNameSpaceTreeCtrl* FSelectApplication::Tree() const { return ItemAs<FNameSpaceTreeCtrl>(1001); }

void FSelectApplication::OnInitDialog() {
  if (Tree()) Tree()->Init(1);
}

bool FSelectApplication::OnSetActive() {
  WaitCursor wait;
  SetHelpContext(2100);
  SetWizardButtons();
  // The tree is built only while the sheet holds no chosen item. DoNext stores one, so coming back
  // to this page keeps the tree and its selection.
  if (!Sheet()->NameSpaceData()) BuildTree();
  if (Tree()) Tree()->setFocus();
  if (QWidget* frame = Item(1021)) {
    // The board is placed in the sheet's coordinates, so the frame's position is translated from
    // the page first. raise() then keeps the page from covering the board.
    const QPoint at = frame->mapTo(Sheet(), QPoint(0, 0));
    Sheet()->ChalkBoard()->setGeometry(QRect(at, frame->size()));
    Sheet()->ChalkBoard()->raise();
    Sheet()->ChalkBoard()->update();
  }
  return FMoverBasePropertyPage::OnSetActive();
}

void FSelectApplication::BuildTree() {
  FNameSpaceTreeCtrl* t = Tree();
  if (!t) return;
  // DeleteAllItems destroys the items these pointers name. Left set, they would make
  // BuildDrivesBranch delete drivesRoot a second time and CanDoNext compare with dead items.
  root = startMenu = desktop = commonStartMenu = commonDesktop = drivesRoot = nullptr;
  t->DeleteAllItems();
  t->ShowFiles(1);
  for (const char* ext : {".exe", ".com", ".lnk", ".bat"}) t->AddExtensionFilter(QString::fromLatin1(ext));
  if (auto* e = ItemAs<QLineEdit>(1015)) e->setText(LoadResString(1006));
  root = t->InsertNameSpaceItem(nullptr, LoadResString(1005), nullptr, 0, Std(QStyle::SP_ComputerIcon));
  BuildDrivesBranch();
  if (root) {
    auto special = [&](int folder, const QIcon& icon, int text) {
      QTreeWidgetItem* item = t->InsertNameSpaceItem(root, folder, 0, icon);
      if (item) item->setText(0, LoadResString(text));
      return item;
    };
    startMenu = special(CSIDL_STARTMENU, Std(QStyle::SP_DirHomeIcon), 1000);
    desktop = special(CSIDL_DESKTOPDIRECTORY, Std(QStyle::SP_DesktopIcon), 1001);
    if (IsNT()) {
      commonStartMenu = special(CSIDL_COMMON_STARTMENU, QIcon(), 1003);
      commonDesktop = special(CSIDL_COMMON_DESKTOPDIRECTORY, QIcon(), 1004);
    }
    root->setExpanded(true);
    if (startMenu) startMenu->setExpanded(true);
  }
}

// Runs from BuildTree and again when the set of drives was edited. Deleting the branch item
// deletes its children too, while the other branches stay as they are.
void FSelectApplication::BuildDrivesBranch() {
  FNameSpaceTreeCtrl* t = Tree();
  if (!t) return;
  if (drivesRoot) {
    delete drivesRoot;
    drivesRoot = nullptr;
  }
  drivesRoot = t->InsertNameSpaceItem(nullptr, LoadResString(1002), nullptr, 0, Std(QStyle::SP_DriveHDIcon));
  if (!drivesRoot) return;
  FScannedDrives drives;
  drives.Load();
  for (const QChar letter : drives.Drives()) {
    const QString path = QString(letter) + QStringLiteral(":\\");
    FNameSpaceData d;
    // A stored letter whose root cannot be resolved gets no item.
    if (GetFullyQualifiedPIDL(path, &d)) t->InsertNameSpaceItem(drivesRoot, &d, 1);
  }
  drivesRoot->setExpanded(true);
}

void FSelectApplication::OnSelectionChanged() {
  SetWizardButtons();
  // Asks CanDoNext, so the path is shown just for items that may be chosen; for others the box
  // goes back to the text BuildTree gave it.
  if (auto* e = ItemAs<QLineEdit>(1015))
    FitFilePathToWindow(CanDoNext() ? Tree()->GetSelectedPathName() : LoadResString(1006), e);
}

// Accepts an item that has a path and is neither a branch item of this page nor a whole drive.
// "C:\" hangs directly from drivesRoot and is refused; "C:\Games" hangs from the drive's item and
// passes. The user's Programs folder is refused by its path, since it is no branch item of its
// own.
bool FSelectApplication::CanDoNext() {
  FNameSpaceTreeCtrl* t = Tree();
  if (!t) return false;
  QTreeWidgetItem* item = t->currentItem();
  const QString path = t->GetPathName(item);
  if (path.isEmpty()) return false;
  if (path.compare(GetSpecialFolderPath(CSIDL_PROGRAMS), Qt::CaseInsensitive) == 0) return false;
  for (QTreeWidgetItem* own : {root, startMenu, desktop, commonStartMenu, commonDesktop, drivesRoot})
    if (item == own) return false;
  return !(drivesRoot && item->parent() == drivesRoot);
}

int FSelectApplication::DoNext() {
  // Handed over before the base moves on, because the scan page reads it in OnSetActive.
  Sheet()->SetNameSpaceData(Tree()->Data(Tree()->currentItem()));
  return FMoverBasePropertyPage::DoNext();
}

void FSelectApplication::OnDrives() {
  FScannedDrivesDialog dialog(this);
  MoverRunModal(dialog, QStringLiteral("dialog 136"));
  // The flag is set only by accepting a different set of drives, so a cancelled dialog causes no
  // new system scan and leaves the branch alone.
  if (dialog.Drives().Changed()) {
    Sheet()->ScanSystem(dialog.Drives().Drives());
    BuildDrivesBranch();
  }
  // The dialog's constructor switched the help context to 2110; this puts the page's own back.
  SetHelpContext(2100);
}

// ---------------------------------------------------------------------------
// FScanForMove

FScanForMove::FScanForMove(IKSFileDataBase* db, IKSFileDataBaseSite* site)
    : FMoverBasePropertyPage(130), db_(db), site_(site) {
  if (auto* b = ItemAs<QPushButton>(1003)) connect(b, &QPushButton::clicked, this, [this] { OnStop(); });
}

FScanForMove::~FScanForMove() {
  // The sheet gave out a cookie for this page as a callback, so it has to drop the page before the
  // object is gone.
  if (Sheet()) Sheet()->ForgetCallback(this);
}

FNameSpaceTreeCtrl* FScanForMove::Tree() const { return ItemAs<FNameSpaceTreeCtrl>(1000); }

void FScanForMove::OnInitDialog() {
  if (Tree()) Tree()->Init(1);
}

bool FScanForMove::OnSetActive() {
  // Drops what an earlier scan reported; status code 9 fills both again.
  Wizard()->applicationPath.clear();
  Wizard()->applicationFolder.clear();
  FNameSpaceTreeCtrl* t = Tree();
  t->DeleteAllItems();
  t->ShowFiles(1);
  if (const FNameSpaceData* d = Sheet()->NameSpaceData()) {
    QTreeWidgetItem* item = t->InsertNameSpaceItem(nullptr, d, 0);
    if (item) {
      // Has to come before StartScan, whose walk collects only the items the tree already holds.
      t->ExpandAllItems(item);
      t->setCurrentItem(item);
      FitFilePathToWindow(LoadResString(1007) + t->GetSelectedPathName(), Item(1004));
    }
  }
  StartScan();
  return FMoverBasePropertyPage::OnSetActive();
}

// Hands the database the paths of the chosen item and everything below it. Results come back
// through OnProgress, OnStatus and OnComplete.
void FScanForMove::StartScan() {
  Sheet()->SetBusy(1);
  if (!db_) return;
  // This reference lasts as long as the scan: OnComplete releases it, or the failure branch below
  // if the scan did not start. Each start must reach exactly one of the two.
  db_->AddRef();
  std::vector<QByteArray> paths;
  // Lists a parent before its children, one whole subtree at a time: A with children B and D, and
  // C under B, gives A, B, C, D.
  std::function<void(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* item) {
    paths.push_back(Tree()->GetPathName(item).toLatin1());
    for (int i = 0; i < item->childCount(); ++i) walk(item->child(i));
  };
  if (Tree()->topLevelItemCount() > 0) walk(Tree()->topLevelItem(0));
  std::vector<const char*> array;
  // The array points into buffers owned by paths, so paths must stay alive and unaltered until the
  // call has returned.
  for (const QByteArray& p : paths) array.push_back(p.constData());
  HRESULT hr = Sheet()->CreateActionList();
  if (hr == S_OK)
    hr = db_->ScanForMove(Sheet()->CookieFor(this), site_, array.empty() ? nullptr : array.data(),
                          static_cast<int32_t>(array.size()), Sheet()->ActionList());
  // Anything but S_OK counts as not started, even S_FALSE, which FAILED would let through.
  if (hr != S_OK) {
    Application()->MessageBox(LoadResString(1211), Sheet()->windowTitle(), MB_OK | MB_ICONERROR, Sheet());
    db_->Release();
    // Nothing runs: the sheet is not busy.
    Sheet()->SetBusy(0);
    SetWizardButtons();
    Sheet()->PressButton(FBaseWizard::kBackButton);
    return;
  }
  busy_ = 1;
  stop_ = 0;
  setCursor(Qt::BusyCursor);
  // Comes after busy_ is set, because CanDoNext and CanDoBack answer from it.
  SetWizardButtons();
  Sheet()->EnableExit(0);
}

void FScanForMove::OnProgress(int32_t position, int32_t range) {
  auto* bar = ItemAs<QProgressBar>(1002);
  if (!bar) return;
  // Position 0 fixes the range; later calls only move the bar, held to its maximum. After (0,
  // 200), a call with (250, 200) shows 200. A range of 0 or less becomes 0 to 0, which Qt draws as
  // a busy bar.
  if (position == 0) bar->setRange(0, std::max(range, 0));
  bar->setValue(std::min(position, bar->maximum()));
}

void FScanForMove::OnStatus(int16_t code, const QString& text) {
  int id = 0;
  switch (code) {
    case 5: id = 1319; break;
    case 7: id = 1315; break;
    case 8: id = 1316; break;
    case 16: id = 1317; break;
    case 17: id = 1318; break;
    // Here the text is the application's folder and not a message, so id stays 0 and the status
    // line is emptied.
    case 9:
      Wizard()->applicationPath = text;
      Wizard()->applicationFolder = text;
      break;
    case 21:
    case 22:
    case 23: {
      const int format = code == 21 ? 1341 : code == 22 ? 1339 : 1340;
      Application()->MessageBox(FormatResString(format, {text}), Sheet()->windowTitle(), MB_OK | MB_ICONEXCLAMATION,
                                Sheet());
      break;
    }
    default: break;
  }
  FitFilePathToWindow(id ? LoadResString(id) : QString(), Item(1004));
}

void FScanForMove::OnComplete(int32_t result) {
  Sheet()->SetBusy(0);
  if (db_) db_->Release();
  // Cleared before the buttons are set and pressed, since CanDoNext and CanDoBack refuse while it
  // is 1. The page then turns by itself: forward on result 0, otherwise back once the error has
  // been shown.
  busy_ = 0;
  stop_ = 0;
  unsetCursor();
  SetWizardButtons();
  Sheet()->EnableExit(1);
  if (result != 0) {
    Sheet()->DisplayDatabaseError(result);
    Sheet()->PressButton(FBaseWizard::kBackButton);
  } else {
    Sheet()->PressButton(FBaseWizard::kNextButton);
  }
}

int FScanForMove::DoNext() {
  // The sheet receives this page's own control, not a copy, so the pointer is good only while the
  // page exists.
  Sheet()->SetTree(Tree());
  return FMoverBasePropertyPage::DoNext();
}
