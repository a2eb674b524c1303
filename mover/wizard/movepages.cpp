// The destination, move and summary pages and the action list dialog.
#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include "mover/wizard/moverwizard.h"
#include "mover/wizard/scanneddrives.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "platform/utility/resources.h"

namespace {
// Holds the wait cursor for a scope, so each early return gives the old one back; Qt stacks
// override cursors, so these may nest.
struct WaitCursor {
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

void SetText(QWidget* w, const QString& text) {
  if (auto* l = qobject_cast<QLabel*>(w))
    l->setText(text);
  else if (auto* e = qobject_cast<QLineEdit*>(w))
    e->setText(text);
}

QString Text(QWidget* w) {
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  return {};
}

// "C:\A\B.EXE" -> "B.EXE".
QString FileName(const char* path) {
  QString name, ext;
  SSplitPath(QString::fromLatin1(path), nullptr, nullptr, &name, &ext);
  return name + ext;
}

// A file error for a path, with the system's words for its cause.
void FileError(QWidget* parent, const QString& path, DWORD error, int fallback) {
  QString why = SystemErrorText(error);
  if (why.isEmpty()) why = fallback ? LoadResString(fallback) : QStringLiteral("Error %1.").arg(error);
  Application()->MessageBox(path + QStringLiteral("\n") + why, LoadResString(0xE000), MB_OK | MB_ICONERROR, parent);
}

QString Normalised(QString p) {
  p.replace(QLatin1Char('/'), QLatin1Char('\\'));
  while (p.size() > 3 && p.endsWith(QLatin1Char('\\'))) p.chop(1);
  if (p.size() == 2 && p[1] == QLatin1Char(':')) p += QLatin1Char('\\');
  return p;
}
}  // namespace

// ---------------------------------------------------------------------------
// FPreOperationSummarizeMove

FPreOperationSummarizeMove::FPreOperationSummarizeMove() : FMoverBasePropertyPage(142) {
  if (auto* e = ItemAs<QLineEdit>(1006)) connect(e, &QLineEdit::textChanged, this, [this] { SetWizardButtons(); });
  if (auto* b = ItemAs<QPushButton>(1005)) connect(b, &QPushButton::clicked, this, [this] { OnBrowse(); });
  if (auto* b = ItemAs<QPushButton>(1012)) connect(b, &QPushButton::clicked, this, [this] { OnActions(); });
}

void FPreOperationSummarizeMove::ReadControls() { destination = Text(Item(1006)); }

void FPreOperationSummarizeMove::FillControls() {
  SetText(Item(1006), destination);
  FitFilePathToWindow(folder, Item(1029));
  SetText(Item(1011), space);
}

// Loads both paths from the wizard on each entry, so an edit that DoNext did not accept is gone
// when the page is entered again.
bool FPreOperationSummarizeMove::OnSetActive() {
  SetHelpContext(2200);
  destination = Wizard()->applicationPath;
  folder = Wizard()->applicationFolder;
  if (folder.isEmpty()) folder = LoadResString(1205);
  if (QPushButton* next = Sheet()->ButtonById(FBaseWizard::kIdNext)) next->setText(LoadResString(1105));
  space = FormatResString(1207, {FormatDiskSizeAsString(GetActionListDiskSpace(Sheet()->ActionList()))});
  FillControls();
  return FMoverBasePropertyPage::OnSetActive();
}

// The Next button belongs to the sheet, not to this page, so the caption set in OnSetActive has to
// be put back on leaving.
bool FPreOperationSummarizeMove::OnKillActive() {
  Sheet()->SetDoneMode(0);
  if (QPushButton* next = Sheet()->ButtonById(FBaseWizard::kIdNext)) next->setText(QStringLiteral("&Next >"));
  return true;
}

bool FPreOperationSummarizeMove::CanDoNext() {
  ReadControls();
  return !destination.isEmpty();
}

// Lets paths be compared when one is in short form or does not exist yet. For C:\PROGRA~1\NEW\SUB
// with only the first folder present, SUB and then NEW go over to tail, C:\PROGRA~1 yields its
// long name, say C:\Program Files, and the result is C:\Program Files\NEW\SUB.
QString FPreOperationSummarizeMove::LongForm(const QString& path) {
  QString p = Normalised(path);
  // The longest part that exists, in its long form; the rest as typed.
  QString head = p, tail;
  while (!head.isEmpty()) {
    char buf[1024] = {};
    const DWORD n = GetLongPathNameA(head.toLatin1().constData(), buf, sizeof buf);
    // 0 means the path could not be looked up; a count at or above the buffer size means the long
    // form did not fit. Either way a shorter head is tried.
    if (n > 0 && n < sizeof buf) {
      QString lf = QString::fromLatin1(buf);
      if (!tail.isEmpty() && !lf.endsWith(QLatin1Char('\\'))) lf += QLatin1Char('\\');
      return lf + tail;
    }
    const int slash = head.lastIndexOf(QLatin1Char('\\'));
    if (slash < 0 || head.size() <= 3) break;
    tail = tail.isEmpty() ? head.mid(slash + 1) : head.mid(slash + 1) + QLatin1Char('\\') + tail;
    // A backslash at index 2 is that of the root, so it stays: C:\NEW is cut to C:\, not to C:.
    head = head.left(slash == 2 ? 3 : slash);
  }
  return p;
}

// Compares long, upper-cased forms. An empty path on either side counts as not inside, so without
// an application folder there is nothing to refuse.
bool FPreOperationSummarizeMove::SameOrInside(const QString& dest, const QString& folder) {
  if (dest.isEmpty() || folder.isEmpty()) return false;
  const QString d = LongForm(dest).toUpper(), f = LongForm(folder).toUpper();
  if (d == f) return true;
  // The closing backslash keeps C:\APP2 from counting as inside C:\APP.
  const QString prefix = f.endsWith(QLatin1Char('\\')) ? f : f + QLatin1Char('\\');
  return d.startsWith(prefix);
}

// Runs the checks in turn. -1 keeps the user on this page; 137 is the number FPerformMove is built
// with. A missing folder is made only once the overlap, space and drive checks have passed and the
// user has agreed.
int FPreOperationSummarizeMove::DoNext() {
  WaitCursor wait;
  ReadControls();
  const QString title = LoadResString(0xE000);
  auto ask = [&](const QString& text, const QString& caption, unsigned icon) {
    return Application()->MessageBox(text, caption, MB_YESNO | icon, Sheet()) == IDYES;
  };
  // 1. Not the application's folder, nor a folder inside it: the files not
  // yet moved would be overwritten.
  if (SameOrInside(destination, Wizard()->applicationFolder)) {
    Application()->MessageBox(LoadResString(1200), title, MB_OK | MB_ICONEXCLAMATION, Sheet());
    return -1;
  }
  // 2. Room on the destination's drive.
  QString drive;
  SSplitPath(destination, &drive, nullptr, nullptr, nullptr);
  const QString root = drive + QLatin1Char('\\');
  DWORD spc = 0, bps = 0, freeClusters = 0, total = 0;
  if (!GetDiskFreeSpaceA(root.toLatin1().constData(), &spc, &bps, &freeClusters, &total)) {
    // A network path that gives no figures goes on without the space check; any other root that
    // gives none is reported as not ready.
    if (!IsUNCPath(root)) {
      FileError(Sheet(), destination, w32err::kNotReady, 1210);
      return -1;
    }
  } else {
    // Widened before the first multiplication: 1048576 clusters of 8 sectors of 512 bytes are
    // 4294967296 bytes, which would wrap to 0 in 32 bits.
    const uint64_t freeBytes = uint64_t{freeClusters} * bps * spc;
    if (GetActionListDiskSpace(Sheet()->ActionList()) > freeBytes &&
        !ask(LoadResString(1209), title, MB_ICONQUESTION))
      return -1;
  }
  // 3. A drive the database knows.
  FScannedDrives drives;
  if (!drives.Contains(destination) && !ask(LoadResString(1338), title, MB_ICONQUESTION)) return -1;
  // 4. The folder, made when it is missing.
  if (DirExists(Normalised(destination))) {
    if (!ask(FormatResString(1206, {destination}) + LoadResString(1201), Sheet()->windowTitle(), MB_ICONQUESTION))
      return -1;
  } else {
    if (!ask(FormatResString(1202, {destination}) + LoadResString(1201), LoadResString(1203), MB_ICONQUESTION))
      return -1;
    if (!SCreateDirectory(Normalised(destination))) {
      FileError(Sheet(), destination, GetLastError(), 0);
      return -1;
    }
  }
  // 5. Files can be made there.
  if (!CanCreateFileInPath(Normalised(destination), 1)) return -1;
  // 6. A drive's root folder.
  QString dir, name, ext;
  SSplitPath(destination, nullptr, &dir, &name, &ext);
  if ((dir == QLatin1String("\\") || dir == QLatin1String("/") || dir.isEmpty()) && name.isEmpty() && ext.isEmpty() &&
      !ask(LoadResString(1204), title, MB_ICONQUESTION))
    return -1;
  // Stored only now, because StartMove takes its destination from here and must not get one that a
  // step above turned down.
  Wizard()->applicationPath = destination;
  return 137;
}

void FPreOperationSummarizeMove::OnBrowse() {
  ReadControls();
  QString chosen;
  if (DisplayBrowseForFolder(Sheet(), LoadResString(1008).left(49), destination, &chosen))
    SetText(Item(1006), chosen);
}

// Shows the planned actions against the destination as now typed, accepted or not. The dialog's
// constructor sets a help context of its own, so the page's is put back afterwards.
void FPreOperationSummarizeMove::OnActions() {
  FActionListDialog dialog(Sheet()->ActionList(), Text(Item(1006)), 1, Sheet());
  MoverRunModal(dialog, QStringLiteral("dialog 132"));
  SetHelpContext(2200);
}

// ---------------------------------------------------------------------------
// FPerformMove

FPerformMove::FPerformMove(IKSFileDataBase* db, IKSFileDataBaseSite* site)
    : FMoverBasePropertyPage(137), db_(db), site_(site) {}

// The sheet knows this page as the receiver of the operation's calls and must forget it here, or a
// late call would reach a destroyed object.
FPerformMove::~FPerformMove() {
  if (Sheet()) Sheet()->ForgetCallback(this);
}

bool FPerformMove::OnSetActive() {
  if (!StartMove()) return false;
  return FMoverBasePropertyPage::OnSetActive();
}

// Holds a reference to the database for the length of the run: the failure branch gives it back
// here, otherwise OnComplete does. The sheet's busy state is paired in the same way, so a new way
// out must undo both.
bool FPerformMove::StartMove() {
  Sheet()->SetBusy(2);
  if (!db_) {
    Sheet()->SetBusy(0);
    return false;
  }
  db_->AddRef();
  HRESULT hr = Sheet()->CreateResultsActionList();
  if (hr == S_OK)
    hr = db_->PerformMoveActions(Sheet()->CookieFor(this), site_, Sheet()->Simulation() ? 0 : 1,
                                 Wizard()->applicationPath.toLatin1().constData(), Sheet()->ActionList(),
                                 Sheet()->ResultsList());
  // Also reached when the results list could not be made, in which case the move was not even
  // asked for.
  if (hr != S_OK) {
    Application()->MessageBox(LoadResString(1212), QStringLiteral("Error"), MB_OK | MB_ICONERROR, Sheet());
    db_->Release();
    // Nothing runs: the sheet is not busy.
    Sheet()->SetBusy(0);
    SetWizardButtons();
    Sheet()->PressButton(FBaseWizard::kBackButton);
    return false;
  }
  busy_ = 1;
  stop_ = 0;
  setCursor(Qt::WaitCursor);
  SetWizardButtons();
  Sheet()->EnableExit(0);
  return true;
}

// The range is taken only from a report at position 0; later positions are held to it, so 45 in a
// range of 40 shows as 40.
void FPerformMove::OnProgress(int32_t position, int32_t range) {
  auto* bar = ItemAs<QProgressBar>(1002);
  if (!bar) return;
  if (position == 0) bar->setRange(0, std::max(range, 0));
  bar->setValue(std::min(position, bar->maximum()));
}

void FPerformMove::OnStatus(int16_t code, const QString&) {
  const int id = code == 5 ? 1319 : code == 6 ? 1321 : code == 18 ? 1323 : code == 19 ? 1322 : 0;
  FitFilePathToWindow(id ? LoadResString(id) : QString(), Item(1008));
}

// A null action, or a kind without a case, leaves the text empty and so clears the line.
void FPerformMove::OnAction(const tagAction* a) {
  QString text;
  if (a) {
    switch (a->dwAction) {
      case 0: text = QStringLiteral("Doing Nothing"); break;
      case 1: text = FormatResString(1324, {FileName(a->szToPath)}); break;
      case 2: text = FormatResString(1325, {QString::fromLatin1(a->szToPath)}); break;
      case 3: text = FormatResString(1326, {FileName(a->szToPath)}); break;
      case 4: text = LoadResString(1327); break;
      case 5: text = FormatResString(1329, {QString::fromLatin1(a->szToPath)}); break;
      case 6: text = FormatResString(1330, {FileName(a->szPath)}); break;
      case 7: text = FormatResString(1331, {FileName(a->szPath)}); break;
      case 8: text = LoadResString(1328); break;
      default: break;
    }
  }
  FitFilePathToWindow(text, Item(1008));
}

// Undoes what StartMove set up, the database reference included, before it presses a button,
// because the press may change pages and the sheet must not count as busy by then. It has to run
// once for each successful start, or the reference count goes wrong.
void FPerformMove::OnComplete(int32_t result) {
  Sheet()->SetBusy(0);
  if (db_) db_->Release();
  busy_ = 0;
  stop_ = 0;
  unsetCursor();
  SetWizardButtons();
  Sheet()->EnableExit(1);
  if (result != 0) {
    Sheet()->DisplayDatabaseError(result);
    // Done with some removals or references left: the summary still follows.
    Sheet()->PressButton(result == 16 || result == 17 ? FBaseWizard::kNextButton : FBaseWizard::kBackButton);
  } else {
    Sheet()->PressButton(FBaseWizard::kNextButton);
  }
}

// ---------------------------------------------------------------------------
// FPostOperationSummarizeMove

FPostOperationSummarizeMove::FPostOperationSummarizeMove() : FMoverBasePropertyPage(135) {
  if (auto* b = ItemAs<QPushButton>(1012)) connect(b, &QPushButton::clicked, this, [this] { OnActions(); });
}

bool FPostOperationSummarizeMove::OnSetActive() {
  SetHelpContext(2300);
  Sheet()->SetDoneMode(1);
  destination = Wizard()->applicationPath;
  auto* tree = ItemAs<FNameSpaceTreeCtrl>(1000);
  TreeCopy(tree, Sheet()->Tree());
  if (tree && tree->topLevelItemCount() > 0) {
    ExpandAllChildren(tree, tree->topLevelItem(0));
    tree->scrollToItem(tree->topLevelItem(0), QAbstractItemView::PositionAtTop);
  }
  // Measured on the results list, not on the planned one that the destination page uses.
  moved = FormatResString(1208, {FormatDiskSizeAsString(GetActionListDiskSpace(Sheet()->ResultsList()))});
  FitFilePathToWindow(destination, Item(1017));
  SetText(Item(1013), moved);
  return FMoverBasePropertyPage::OnSetActive();
}

bool FPostOperationSummarizeMove::OnKillActive() {
  Sheet()->SetDoneMode(0);
  return true;
}

int FPostOperationSummarizeMove::DoNext() {
  Sheet()->SetNameSpaceData(nullptr);
  return 129;
}

// No base path is needed: with mode 0 RowText prints the paths as recorded.
void FPostOperationSummarizeMove::OnActions() {
  FActionListDialog dialog(Sheet()->ResultsList(), QString(), 0, Sheet());
  MoverRunModal(dialog, QStringLiteral("dialog 132"));
  SetHelpContext(2300);
}

// ---------------------------------------------------------------------------
// FActionListDialog

FActionListDialog::FActionListDialog(IKSActionList* list, const QString& basePath, int mode, QWidget* parent)
    : QDialog(parent), actions_(list), base_(basePath), mode_(mode) {
  // The dialog keeps its own reference to the list until its destructor; a null list is allowed
  // and gives an empty tree.
  if (actions_) actions_->AddRef();
  WaitCursor wait;
  BuildDialog(132, this);
  list_ = DlgItem<QTreeWidget>(this, 1026);
  if (!list_) list_ = new QTreeWidget(this);
  if (auto* ok = DlgItem<QPushButton>(this, 1)) connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  list_->setColumnCount(1);
  list_->setHeaderLabels({QStringLiteral("Operation")});
  list_->headerItem()->setTextAlignment(0, Qt::AlignLeft);
  // A stretched last section would override the width that Fill sets from the widest row.
  list_->header()->setStretchLastSection(false);
  list_->setColumnWidth(0, 1000);
  Fill();
  SetHelpContext(2210);
}

FActionListDialog::~FActionListDialog() {
  if (actions_) actions_->Release();
}

// Mode 1 words an action as planned and looks at bPerformAction; another mode words it as done and
// looks at bActionPerformed. Most resource strings come in pairs, so a moved file uses 1300 when
// planned and 1301 when done. An empty text means that the flag is off.
QString FActionListDialog::RowText(const tagAction& a, int mode, const QString& basePath) {
  auto L = [](const char* s) { return QString::fromLatin1(s); };
  auto withBase = [&](const char* s) {
    const QString p = L(s);
    // A path without a drive is put after the base with no separator added: \BIN\A.EXE with base
    // D:\NEW becomes D:\NEW\BIN\A.EXE. The size test comes first because p[1] needs two
    // characters.
    return p.size() < 2 || p[1] != QLatin1Char(':') ? basePath + p : p;
  };
  const QString target = withBase(a.szToPath), source = withBase(a.szPath);
  const bool on = mode == 1 ? a.bPerformAction != 0 : a.bActionPerformed != 0;
  const int id = mode == 1 ? 0 : 1;
  switch (a.dwAction) {
    case ACTION_MOVE_FILE:
      return !on ? QString()
                 : FormatResString(1300 + id, {L(a.szFromPath), mode == 1 ? target : L(a.szToPath)});
    case ACTION_REMOVE_FOLDER: return !on ? QString() : FormatResString(1302 + id, {L(a.szPath)});
    case ACTION_UPDATE_SHORTCUT:
      return !on ? QString()
                 : FormatResString(1304 + id, {L(a.szPath), L(a.szFromPath), mode == 1 ? target : L(a.szToPath)});
    case ACTION_UPDATE_REGISTRY:
      return !on ? QString() : FormatResString(1306 + id, {L(a.szFromPath), mode == 1 ? target : L(a.szToPath)});
    case ACTION_CREATE_FOLDER:
      // A folder to make is listed whatever the flag holds (planned).
      if (mode == 1) return FormatResString(1308, {source});
      return !on ? QString() : FormatResString(1309, {L(a.szPath)});
    case ACTION_UPDATE_INI:
    case ACTION_UPDATE_TEXT:
      return !on ? QString()
                 : FormatResString(1310 + id, {L(a.szPath), L(a.szFromPath), mode == 1 ? target : L(a.szToPath)});
    case ACTION_UPDATE_WINDOWS_FILES:
      return !on ? QString() : FormatResString(1312 + id, {L(a.szFromPath), mode == 1 ? target : L(a.szToPath)});
    default: return LoadResString(1314);
  }
}

void FActionListDialog::Fill() {
  list_->clear();
  if (!actions_) {
    list_->setColumnWidth(0, 0);
    return;
  }
  ULONG pos = 0;
  // Planned actions are listed from first to last, results from last to first; the step at the end
  // of the loop must go the same way.
  HRESULT hr = mode_ == 1 ? actions_->GetFirstActionPosition(&pos) : actions_->GetLastActionPosition(&pos);
  const QFontMetrics fm(list_->font());
  int widest = 0;
  int rows = 0;
  // Position 0 marks the end of the list; a call that does not return S_OK ends the loop too, and
  // the rows already made stay.
  for (; pos != 0 && hr == S_OK;) {
    tagAction a{};
    hr = actions_->GetAction(pos, &a);
    if (hr != S_OK) break;
    const QString text = RowText(a, mode_, base_);
    auto* item = new QTreeWidgetItem(list_);
    item->setText(0, text);
    widest = std::max(widest, fm.horizontalAdvance(text));
    ++rows;
    hr = mode_ == 1 ? actions_->GetNextActionPosition(&pos) : actions_->GetPrevActionPosition(&pos);
  }
  list_->setColumnWidth(0, rows ? widest + 10 : 0);
}
