/*
 * Runs a wizard dialog over a file database, with its pages in a stack above one shared row of
 * buttons. Next() and Back() ask the active page where to go, and GoTo() leaves the old page and
 * enters the new one. The database reports through one site object, which turns a cookie into a
 * callback registered with CookieFor(). ScanSystem() runs an update under a nested dialog and
 * holds busy_ meanwhile, which blocks navigation and closing. Callbacks are held as raw pointers
 * and must be forgotten before they die.
 */
#include "platform/utility/basewizard.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>

#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "platform/utility/resources.h"

namespace {
// One help context for the whole process, read at the moment F1 or the Help button is pressed.
int& HelpNow() {
  static int context = 0;
  return context;
}
}  // namespace

void SetHelpContext(int context) { HelpNow() = context; }
int HelpContextNow() { return HelpNow(); }

// ---------------------------------------------------------------------------
// The page base.

FBasePropertyPage::FBasePropertyPage(int dialogId, QWidget* parent) : QWidget(parent), dialogId_(dialogId) {
  // A template's trees are shell trees, its check lists utility's.
  BuildDialog(dialogId, this, [](const ControlTemplate& c, QWidget* p) -> QWidget* {
    if (c.kind == QLatin1String("tree")) return new FNameSpaceTreeCtrl(p);
    if (c.kind == QLatin1String("checklist")) return new FCheckedListCtrl(p);
    return nullptr;
  });
}

QWidget* FBasePropertyPage::Item(int id) const { return GetDlgItem(this, id); }

// Called once by GoTo(), on the page's first activation and not from the constructor, so the
// controls and the sheet are already there.
void FBasePropertyPage::OnInitDialog() {}

bool FBasePropertyPage::OnSetActive() {
  SetWizardButtons();
  return true;
}

// DoNext() gives -1 to stay, 0 for the following page, or the dialog id of the page to show. The
// chalk board moves on only when the page agrees to leave.
int FBasePropertyPage::OnWizardNext() {
  const int id = DoNext();
  if (id != -1) IncrementChalkBoard();
  return id;
}

int FBasePropertyPage::OnWizardBack() {
  const int id = DoBack();
  if (id != -1) DecrementChalkBoard();
  return id;
}

void FBasePropertyPage::SetWizardButtons() {
  // Only the active page may set the shared buttons, so a page in the background can call this
  // without effect.
  if (sheet_ && sheet_->ActivePage() == this) sheet_->SetWizardButtons(CanDoBack(), CanDoNext());
}

void FBasePropertyPage::IncrementChalkBoard() {
  if (sheet_ && sheet_->ChalkBoard()) sheet_->ChalkBoard()->Increment();
}

void FBasePropertyPage::DecrementChalkBoard() {
  if (sheet_ && sheet_->ChalkBoard()) sheet_->ChalkBoard()->Decrement();
}

// ---------------------------------------------------------------------------
// The site: the database's calls, forwarded by cookie.

class FBaseWizard::SiteImpl final : public IKSFileDataBaseSite {
 public:
  explicit SiteImpl(FBaseWizard* sheet) : sheet_(sheet) {}
  // Called when the wizard goes away. The database may hold its own reference to the site, which
  // then lives on without a sheet, and Target() finds nobody.
  void Detach() { sheet_ = nullptr; }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(iid == IID_IUnknown || iid == IID_IKSFileDataBaseSite)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IKSFileDataBaseSite*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  int32_t OnProgress(int32_t cookie, int32_t done, int32_t total) override {
    if (FSiteCallback* c = Target(cookie)) c->OnProgress(done, total);
    return 0;
  }
  int32_t QueryContinue(int32_t cookie) override {
    FSiteCallback* c = Target(cookie);
    // Nobody left to report to: stop.
    return c && !c->IsCancelled() ? 1 : 0;
  }
  int32_t OnStatus(int32_t cookie, int16_t code, const char* text) override {
    if (FSiteCallback* c = Target(cookie)) c->OnStatus(code, QString::fromLatin1(text ? text : ""));
    return 0;
  }
  int32_t QueryScanDrive(int32_t cookie, int16_t reason, const char* root, int32_t type) override {
    FSiteCallback* c = Target(cookie);
    // With nobody to ask, the answer is 1, the same that UpdateCallback gives for a drive not in
    // its list.
    return c ? c->OnQueryScanDrive(reason, QString::fromLatin1(root ? root : ""), type) : 1;
  }
  int32_t OnAction(int32_t cookie, const tagAction* action) override {
    if (FSiteCallback* c = Target(cookie)) c->OnAction(action);
    return 0;
  }
  int32_t OnComplete(int32_t cookie, int32_t result) override {
    if (FSiteCallback* c = Target(cookie)) c->OnComplete(result);
    return 0;
  }

 private:
  // Private, so the object can only end through Release().
  ~SiteImpl() = default;
  // The single way from a cookie to a callback. Null means that the sheet is gone or the cookie
  // was forgotten, and each report has to allow for it, since the database may still send some.
  FSiteCallback* Target(int32_t cookie) const {
    if (!sheet_) return nullptr;
    auto it = sheet_->callbacks_.find(cookie);
    return it == sheet_->callbacks_.end() ? nullptr : it->second;
  }
  FBaseWizard* sheet_;
  std::atomic<ULONG> refs_{1};
};

// ScanSystem's Update, followed in a small progress dialog.
class FBaseWizard::UpdateCallback final : public FSiteCallback {
 public:
  UpdateCallback(const QString& drives, QDialog* dialog, QLabel* status, QProgressBar* bar)
      : drives_(drives.toUpper()), dialog_(dialog), status_(status), bar_(bar) {}
  void OnProgress(int32_t position, int32_t range) override {
    // Position 0 starts a new run with its own range. The range is at least 1 because QProgressBar
    // shows a busy indicator for 0 to 0.
    if (position == 0) bar_->setRange(0, std::max(range, 1));
    // QProgressBar ignores a value above its maximum, so a position past the range is cut to it
    // and the bar still fills.
    bar_->setValue(std::min(position, bar_->maximum()));
  }
  void OnComplete(int32_t result) override {
    result_ = result;
    // done is what the loop in ScanSystem() waits for. It is set before accept(), so it is already
    // true when exec() returns, and the loop is skipped if the completion came before the dialog
    // was run.
    done = true;
    dialog_->accept();
  }
  int IsCancelled() override { return cancelled; }
  void OnStatus(int16_t code, const QString& text) override {
    if (code == 1 || code == 3) FitFilePathToWindow(text, status_);
  }
  int OnQueryScanDrive(int16_t, const QString& root, int32_t) override {
    // Answers 0 for a listed drive and 1 for the rest. With the drives "cd", held as "CD", the
    // root "d:\" gives 0 and "E:\" gives 1. An empty root needs its own test because contains() is
    // true for an empty text.
    return !root.isEmpty() && drives_.contains(root.left(1).toUpper()) ? 0 : 1;
  }
  void OnAction(const tagAction*) override {}
  bool done = false;
  int cancelled = 0;
  int32_t result_ = -1;

 private:
  QString drives_;
  QDialog* dialog_;
  QLabel* status_;
  QProgressBar* bar_;
};

// ---------------------------------------------------------------------------
// The sheet.

FBaseWizard::FBaseWizard(IKSFileDataBase* db, const QString& drives, int captionId, int flag, QWidget* parent,
                         int firstPage)
    : QDialog(parent), db_(db), drives_(drives), flag_(flag), firstPage_(firstPage), site_(new SiteImpl(this)) {
  // The wizard holds its own reference until the destructor. db may be null, and ScanSystem() then
  // returns -1.
  if (db_) db_->AddRef();
  setWindowTitle(LoadResString(captionId));
  stack_ = new QStackedWidget(this);
  chalk_ = new FChalkBoard(this);
  chalk_->setGeometry(8, 8, 150, 250);
  back_ = new QPushButton(QStringLiteral("< &Back"), this);
  next_ = new QPushButton(QStringLiteral("&Next >"), this);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  help_ = new QPushButton(QStringLiteral("&Help"), this);
  about_ = new QPushButton(QStringLiteral("&About..."), this);
  // The ids serve as object names, which is how ButtonById() finds the buttons.
  back_->setObjectName(QString::number(kIdBack));
  next_->setObjectName(QString::number(kIdNext));
  cancel_->setObjectName(QString::number(kIdCancel));
  help_->setObjectName(QString::number(kIdHelp));
  about_->setObjectName(QString::number(kIdAbout));
  // An auto-default button would take over the Enter key when it has the focus; this way Next
  // stays the default.
  for (QPushButton* b : {back_, next_, cancel_, help_, about_}) b->setAutoDefault(false);
  next_->setDefault(true);
  connect(back_, &QPushButton::clicked, this, &FBaseWizard::Back);
  connect(next_, &QPushButton::clicked, this, &FBaseWizard::Next);
  connect(cancel_, &QPushButton::clicked, this, &FBaseWizard::reject);
  connect(help_, &QPushButton::clicked, this, [] { Application()->HelpContext(HelpContextNow()); });
  connect(about_, &QPushButton::clicked, this, [this] { ShowAbout(); });
}

FBaseWizard::~FBaseWizard() {
  // Detach before Release: if the database still holds the site, later calls must not reach the
  // destroyed sheet.
  site_->Detach();
  site_->Release();
  if (actions_) actions_->Release();
  if (results_) results_->Release();
  if (db_) db_->Release();
}

IKSFileDataBaseSite* FBaseWizard::Site() const { return site_; }

void FBaseWizard::AddPage(FBasePropertyPage* page) {
  // The page needs its sheet before it is shown, as its buttons and the chalk board are reached
  // through it.
  page->sheet_ = this;
  pages_.push_back(page);
  stack_->addWidget(page);
  // Pages of one size: the largest.
  QSize size(0, 0);
  for (FBasePropertyPage* p : pages_) size = size.expandedTo(p->size());
  stack_->setGeometry(0, 0, size.width(), size.height());
  // The buttons sit 10 pixels below the largest page. For a page of 400 by 300 they are at y 310,
  // with Back at x 34, Next at 124, Cancel at 220 and Help at 310, and the dialog is fixed at 400
  // by 346.
  const int y = size.height() + 10;
  const int w = size.width();
  about_->setGeometry(8, y, 90, 26);
  help_->setGeometry(w - 90, y, 82, 26);
  cancel_->setGeometry(w - 180, y, 82, 26);
  next_->setGeometry(w - 276, y, 88, 26);
  back_->setGeometry(w - 366, y, 88, 26);
  setFixedSize(w, y + 36);
  // The chalk board overlaps the stack's area, so it must be on top to be seen.
  chalk_->raise();
}

FBasePropertyPage* FBaseWizard::Page(int index) const {
  return index >= 0 && index < PageCount() ? pages_[static_cast<size_t>(index)] : nullptr;
}

QPushButton* FBaseWizard::ButtonById(int id) const {
  // Direct children only, so a button inside a page that bears the same name is not taken for one
  // of the sheet's.
  return findChild<QPushButton*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

// Asking again for the same callback gives the same cookie. Numbers are not used again after
// ForgetCallback(), so a late report for an old cookie cannot reach a newer callback.
int32_t FBaseWizard::CookieFor(FSiteCallback* callback) {
  for (const auto& [cookie, c] : callbacks_)
    if (c == callback) return cookie;
  const int32_t cookie = nextCookie_++;
  callbacks_[cookie] = callback;
  return cookie;
}

void FBaseWizard::ForgetCallback(FSiteCallback* callback) {
  // erase() gives the next position, since the erased iterator can no longer be advanced.
  for (auto it = callbacks_.begin(); it != callbacks_.end();)
    it = it->second == callback ? callbacks_.erase(it) : std::next(it);
}

static HRESULT NewList(IKSActionList** slot) {
  IKSActionList* list = nullptr;
  const HRESULT hr = CoCreateInstance(CLSID_KSActionList, nullptr, CLSCTX_INPROC_SERVER, IID_IKSActionList,
                                      reinterpret_cast<void**>(&list));
  if (FAILED(hr) || !list) return FAILED(hr) ? hr : E_FAIL;
  // The old list is released only once the new one exists, so a failed creation leaves the slot as
  // it was.
  if (*slot) (*slot)->Release();
  *slot = list;
  return S_OK;
}

HRESULT FBaseWizard::CreateActionList() { return NewList(&actions_); }
HRESULT FBaseWizard::CreateResultsActionList() { return NewList(&results_); }

void FBaseWizard::SetNameSpaceData(const FNameSpaceData* data) {
  if (data)
    nameSpace_ = *data;
  else
    nameSpace_.reset();
}

void FBaseWizard::EnableExit(int enable) {
  exitEnabled_ = enable != 0;
  UpdateButtons();
}

void FBaseWizard::SetDoneMode(int done) {
  doneMode_ = done;
  // Only the caption changes here; a click still goes to reject().
  cancel_->setText(done ? QStringLiteral("&Finish") : QStringLiteral("Cancel"));
}

QString FBaseWizard::DatabaseErrorText(int32_t result) {
  switch (result) {
    case 0: return {};
    case 1: return QStringLiteral("A list of actions could not be read or written, or a catalogued name could not be read back.");
    case 2: return QStringLiteral("The file database is not open.");
    case 3: return QStringLiteral("The operation was stopped.");
    case 4: return QStringLiteral("The file database had nobody to report to.");
    case 5: return QStringLiteral("The file database ran out of memory.");
    case 6: return QStringLiteral("A file on a network path is not in the file database.");
    case 7: return QStringLiteral("A file of the application is not in the file database. Update the drives to scan and try again.");
    case 8: return QStringLiteral("A file of the application lies on a drive that is not scanned. Add the drive to the drives to scan.");
    case 9: return QStringLiteral("No folder of the application could be worked out.");
    case 10: return QStringLiteral("Two folders of the application would be moved onto the same place.");
    case 16: return QStringLiteral("The application was moved, but some files or folders could not be removed.");
    case 17: return QStringLiteral("The application was moved, but some references or files could not be changed. The list of performed actions shows what was done.");
    default: return QStringLiteral("The file database reported error %1.").arg(result);
  }
}

namespace {
// The paths the library listed for removal later (KSInit.INI beside it).
QStringList PathsLeftBehind() {
  QStringList out;
  FRegistryKey key;
  if (!key.OpenKey(HKEY_CLASSES_ROOT, "CLSID\\{7BAB0958-AA95-11D0-BF5B-444553540000}\\InprocServer32", KEY_READ))
    return out;
  QString module = key.GetValue(nullptr, QString());
  const int slash = module.lastIndexOf(QLatin1Char('\\'));
  // Without a backslash there is no folder to look in, and the list stays empty.
  if (slash < 0) return out;
  const QByteArray ini = (module.left(slash) + QStringLiteral("\\KSInit.INI")).toLatin1();
  for (const char* section : {"rename", "Folder"}) {
    std::vector<char> buf(32768, 0);
    const DWORD n = GetPrivateProfileSectionA(section, buf.data(), static_cast<DWORD>(buf.size()), ini.constData());
    // The section comes as NUL-terminated lines one after the other, ended by an empty one.
    // Latin-1 gives one character for each byte, so the line's length plus 1 is the step to the
    // next.
    for (size_t at = 0; at < n && buf[at];) {
      const QString line = QString::fromLatin1(&buf[at]);
      at += static_cast<size_t>(line.size()) + 1;
      const int eq = line.indexOf(QLatin1Char('='));
      // Only the part before the equals sign is the path: "C:\OLD=1" gives "C:\OLD".
      out << (eq < 0 ? line : line.left(eq));
    }
  }
  return out;
}
}  // namespace

void FBaseWizard::DisplayDatabaseError(int32_t result) {
  if (result == 0) return;
  QString text = DatabaseErrorText(result);
  unsigned icon = MB_ICONERROR;
  // Results 16 and 17 mean that the move was made but not completely, so they get a warning icon
  // instead of an error one.
  if (result == 16) {
    icon = MB_ICONEXCLAMATION;
    const QStringList left = PathsLeftBehind();
    if (!left.isEmpty()) {
      QStringList shown = left.mid(0, 20);
      // Keeps the message box to a usable height: with 23 paths, 20 are shown and then "... (3
      // more)".
      if (left.size() > 20) shown << QStringLiteral("... (%1 more)").arg(left.size() - 20);
      text += QStringLiteral("\nThey are still in place and must be removed by hand:\n") + shown.join(QLatin1Char('\n'));
    }
  } else if (result == 17) {
    icon = MB_ICONEXCLAMATION;
  }
  Application()->MessageBox(text, windowTitle(), MB_OK | icon, this);
}

// Returns only when the update has ended, with the database's result, or -1 when there is no
// database, a scan is already running or the update could not be started.
int32_t FBaseWizard::ScanSystem(const QString& drives) {
  drives_ = drives;
  if (!db_ || busy_) return -1;
  QDialog dialog(this);
  dialog.setWindowTitle(windowTitle());
  auto* layout = new QVBoxLayout(&dialog);
  auto* heading = new QLabel(QStringLiteral("Updating the file database of the drives %1...").arg(drives), &dialog);
  auto* status = new QLabel(&dialog);
  status->setMinimumWidth(320);
  auto* bar = new QProgressBar(&dialog);
  bar->setTextVisible(false);
  auto* stop = new QPushButton(QStringLiteral("&Stop"), &dialog);
  layout->addWidget(heading);
  layout->addWidget(status);
  layout->addWidget(bar);
  layout->addWidget(stop, 0, Qt::AlignRight);
  UpdateCallback cb(drives, &dialog, status, bar);
  // The button only raises a flag. The database learns of it at its next QueryContinue, and the
  // dialog stays until OnComplete.
  connect(stop, &QPushButton::clicked, &dialog, [&cb] { cb.cancelled = 1; });
  const int32_t cookie = CookieFor(&cb);
  // Set before Update(), because the nested event loop keeps delivering events to the wizard,
  // which could otherwise change page, close or start a second scan.
  busy_ = 1;
  UpdateButtons();
  const HRESULT hr = db_->Update(cookie, site_);
  int32_t result;
  if (FAILED(hr)) {
    result = -1;
  } else {
    // The dialog closes itself at OnComplete; closing it early only stops.
    while (!cb.done) {
      dialog.exec();
      // Escape or the close box ends exec() early. That counts as a stop request and the dialog is
      // shown again, because cb and the dialog are locals the database still reports to; leaving
      // before OnComplete would end their lives too soon.
      if (!cb.done) cb.cancelled = 1;
    }
    result = cb.result_;
  }
  // cb is about to go out of scope, so its cookie must stop leading to it.
  ForgetCallback(&cb);
  busy_ = 0;
  ++scans_;
  lastScan_ = result;
  UpdateButtons();
  if (FAILED(hr))
    Application()->MessageBox(QStringLiteral("The file database could not be updated (error 0x%1).")
                                  .arg(static_cast<uint32_t>(hr), 8, 16, QLatin1Char('0')),
                              windowTitle(), MB_OK | MB_ICONERROR, this);
  else if (result != 0 && result != 3)
    DisplayDatabaseError(result);
  return result;
}

void FBaseWizard::PressButton(Button button) {
  QPointer<FBasePropertyPage> asker = ActivePage();
  // Posted to the event loop, so the page's handler that asked for it returns before the page
  // changes. If the page was deleted or another became active meanwhile, the press is dropped.
  QTimer::singleShot(0, this, [this, asker, button] {
    if (!asker || asker != ActivePage()) return;
    if (button == kBackButton)
      Back();
    else
      Next();
  });
}

void FBaseWizard::SetWizardButtons(bool back, bool next) {
  // The page's wishes are stored apart from the busy state, so UpdateButtons() can bring them back
  // when a scan ends.
  backOn_ = back;
  nextOn_ = next;
  UpdateButtons();
}

void FBaseWizard::UpdateButtons() {
  back_->setEnabled(backOn_ && busy_ == 0);
  next_->setEnabled(nextOn_ && busy_ == 0);
  cancel_->setEnabled(exitEnabled_ && busy_ == 0);
}

int FBaseWizard::IndexOfDialog(int id) const {
  for (int i = 0; i < PageCount(); ++i)
    if (pages_[static_cast<size_t>(i)]->DialogId() == id) return i;
  return -1;
}

bool FBaseWizard::GoTo(int index, bool forward) {
  (void)forward;
  FBasePropertyPage* to = Page(index);
  // Covers both ends of the wizard and an unknown dialog id: on the last of 5 pages, "next" asks
  // for index 5, Page() gives null and nothing changes.
  if (!to) return false;
  FBasePropertyPage* from = ActivePage();
  // The old page may refuse to be left, and this is asked before anything has changed.
  if (from && from != to && !from->OnKillActive()) return false;
  const int old = active_;
  // Must come before OnSetActive(), because a page's SetWizardButtons() has effect only while it
  // is the active page.
  active_ = index;
  stack_->setCurrentIndex(index);
  if (!to->initialised_) {
    to->initialised_ = true;
    to->OnInitDialog();
  }
  if (!to->OnSetActive()) {
    // Refused: the old page stays.
    active_ = old;
    if (old >= 0) stack_->setCurrentIndex(old);
    // The refusing page may have set the buttons for itself, so the old page sets them again. Its
    // OnSetActive() is not called a second time.
    if (FBasePropertyPage* back = ActivePage()) back->SetWizardButtons();
    return false;
  }
  return true;
}

void FBaseWizard::Next() {
  FBasePropertyPage* page = ActivePage();
  // Checked here as well as on the button, since PressButton() gets here without a click.
  if (!page || busy_ || !page->CanDoNext()) return;
  const int id = page->OnWizardNext();
  if (id == -1) return;
  GoTo(id == 0 ? active_ + 1 : IndexOfDialog(id), true);
}

void FBaseWizard::Back() {
  FBasePropertyPage* page = ActivePage();
  if (!page || busy_ || !page->CanDoBack()) return;
  const int id = page->OnWizardBack();
  if (id == -1) return;
  GoTo(id == 0 ? active_ - 1 : IndexOfDialog(id), false);
}

// A derived wizard can return -1 here to give up before any page is shown.
int FBaseWizard::OnCreate() { return 0; }

bool FBaseWizard::OnInitDialog() { return true; }

void FBaseWizard::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // A dialog can be shown more than once, but the set-up must run only the first time.
  if (created_) return;
  created_ = true;
  if (OnCreate() == -1) {
    // Deferred because the dialog is still being shown: done() then ends the event loop of exec(),
    // and DoModal() returns -1.
    QTimer::singleShot(0, this, [this] { done(-1); });
    return;
  }
  OnInitDialog();
  GoTo(firstPage_, true);
  // A fresh database knows no files: bring it up to date for the scanned
  // drives before the first scan.
  QTimer::singleShot(0, this, [this] { ScanSystem(drives_); });
}

void FBaseWizard::closeEvent(QCloseEvent* e) {
  if (busy_ || !exitEnabled_) {
    e->ignore();
    return;
  }
  QDialog::closeEvent(e);
}

void FBaseWizard::keyPressEvent(QKeyEvent* e) {
  // The key is swallowed while the wizard may not be left. closeEvent() and reject() apply the
  // same condition, so a change to it belongs in all three and in UpdateButtons().
  if (e->key() == Qt::Key_Escape && (busy_ || !exitEnabled_)) return;
  if (e->key() == Qt::Key_F1) {
    Application()->HelpContext(HelpContextNow());
    return;
  }
  QDialog::keyPressEvent(e);
}

void FBaseWizard::reject() {
  if (busy_ || !exitEnabled_) return;
  QDialog::reject();
}

int FBaseWizard::DoModal() { return exec(); }
