/*
 * Runs the wizard, the batch mode and the program's entry. In the wizard, LeavePage turns page
 * moves into work: leaving the drive list builds a Lettrune object and scans, and leaving either
 * result page applies the changes. The scans and changes run synchronously on the GUI thread, so
 * they report through TUIWizard::Progress, which moves a gauge, pumps messages and hands a Cancel
 * back as its answer. Batch mode uses the same bridge and engine but repeats scan and change for
 * each mapping without showing the wizard.
 */
#include "tools/remap/remapmain.h"

#include <QApplication>
#include <QStyle>

#include <cctype>
#include <exception>

#include "engine/core/batch/ksbatch.h"
#include "engine/core/msgs/errtext.h"
#include "engine/core/os/oslayer.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "platform/win32/win32api.h"
#include "winlayer/engine/ksbatchbuild.h"

namespace {

QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }

// These values are page indexes and must match the order of the pages array in the TfrmMain
// constructor. kDrives comes last here although the user sees it between kSelect and the search;
// the moves set the visible order, not the numbers.
enum Page { kIntro = 0, kNumChanges, kMultiHelp, kSelect, kSearching, kResults, kDetails, kChanging, kComplete, kDrives };

// GetModuleFileNameA answers the buffer size when the path does not fit, so a cut path is treated
// as no path and gives an empty string. Otherwise the text is kept up to and including the last
// backslash: "C:\Tools\x.exe" gives "C:\Tools\".
std::string ProgramFolder() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string p(path, n < sizeof path ? n : 0);
  const size_t slash = p.rfind('\\');
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

}  // namespace

// --- TUIWizard ----------------------------------------------------------------

int TUIWizard::Progress(progress_info_tag* info, uint32_t kind) {
  // A report without info counts as 0 percent.
  const int pct = info ? info->bPercent : 0;
  if (batch_) {
    const int status = kind == remap::kProgressRegistry ? 1140 : kind == remap::kProgressFiles ? 1139 : 1142;
    batch_->lblStatus->setText(Msg(status));
    batch_->lblDrives->setText(Msg(1138) + QChar(old_) + Msg(1143) + QChar(new_) + QLatin1Char(':'));
    batch_->barProgress->SetProgress(pct);
    // The work runs inside the GUI thread, so a click on Cancel is only delivered while messages
    // are pumped here. The flag must therefore be read after this call.
    Application()->ProcessMessages();
    // cancelTag stays set, so later reports also answer 7 and the loop in RunBatchFileMode can see
    // that it has to stop the remaining mappings.
    return batch_->cancelTag == 1 ? 7 : 0;
  }
  // Only the change step has its own page; file and registry reports both drive the gauge of the
  // search page.
  if (kind == remap::kProgressChange) main_->Changing->barProgress->SetProgress(pct);
  else main_->Searching->barProgress->SetProgress(pct);
  Application()->ProcessMessages();
  if (main_->cancelRequest) {
    // Unlike the batch flag, this request is used up by one report.
    main_->cancelRequest = false;
    return 7;
  }
  return 0;
}

// --- TfrmMain -------------------------------------------------------------------

TfrmMain::TfrmMain(TForm* owner) : TfrmBaseWizard(owner) {
  setWindowTitle(QStringLiteral("Lettrune"));
  programFolder = ProgramFolder();
  bridge_ = new TUIWizard(this);
  // The global bridge is replaced for the life of this form; the old pointer is kept so that the
  // destructor can put it back.
  previousBridge_ = ui;
  ui = bridge_;
  Intro = new TfrmIntro(nullptr);
  NumChanges = new TfrmNumChanges(nullptr);
  MultiDriveHelp = new TfrmMultiDriveHelp(nullptr);
  SelectDrives = new TfrmSelectDrives(nullptr);
  Searching = new TfrmSearching(nullptr);
  Results = new TfrmResults(nullptr);
  DetailedResults = new TfrmDetailedResults(nullptr);
  Changing = new TfrmChanging(nullptr);
  Complete = new TfrmComplete(nullptr);
  SearchDrives = new TfrmSearchDrives(nullptr);
  // The position in this array is the page index, so it has to follow enum Page: SearchDrives is
  // element 9, which is kDrives.
  const TForm* pages[] = {Intro, NumChanges, MultiDriveHelp, SelectDrives, Searching,
                          Results, DetailedResults, Changing, Complete, SearchDrives};
  for (int i = 0; i < 10; ++i) SetPage(i, const_cast<TForm*>(pages[i]));
  using B = TWizardButtons;
  // Each row gives a page, its default next page, its default back page and its button set.
  // LeavePage and LeavePageBack override some of them: kNumChanges lists kMultiHelp as next, but
  // goes to kSelect when only one drive letter changed. The two working pages have no moves, as
  // the code that shows them also leaves them.
  Moves = {
      {kIntro, kNumChanges, kWizNone, B::First, 0},     {kNumChanges, kMultiHelp, kIntro, B::Middle, 0},
      {kMultiHelp, kSelect, kNumChanges, B::Middle, 0}, {kSelect, kDrives, kNumChanges, B::Middle, 0},
      {kDrives, kResults, kSelect, B::Middle, 0},       {kSearching, kWizNone, kWizNone, B::Processing, 0},
      {kResults, kDetails, kDrives, B::Middle, 0},      {kDetails, kComplete, kResults, B::Middle, 0},
      {kChanging, kWizNone, kWizNone, B::Processing, 0}, {kComplete, kWizClose, kWizNone, B::Last, 0},
  };
  // Cancel stops a running search or change instead of closing.
  disconnect(btnCancel, &QPushButton::clicked, nullptr, nullptr);
  connect(btnCancel, &QPushButton::clicked, this, [this] { CancelClicked(); });
  connect(Complete->btnStartAgain, &QPushButton::clicked, this, [this] { btnStartAgainClick(); });
  CreateForm();
}

TfrmMain::~TfrmMain() {
  // Restored only while our bridge is still the installed one, so that a bridge set later is not
  // overwritten. This must come before the delete, or ui would point to a freed object.
  if (ui == bridge_) ui = previousBridge_;
  delete bridge_;
  bridge_ = nullptr;
}

void TfrmMain::FormCreate() {
  TfrmBaseWizard::FormCreate();
  // Fills the list on the SearchDrives page, which must therefore exist before this runs.
  FillDrives();
}

void TfrmMain::FormDestroy() {
  lettrune_.reset();
  TfrmBaseWizard::FormDestroy();
}

// Messages are pumped during a search or change, so a close could arrive in the middle of it.
// mayClose_ is false for that time, which keeps the form and lettrune_ alive under the running
// call.
void TfrmMain::FormCloseQuery(bool& canClose) { canClose = mayClose_; }

void TfrmMain::reject() { CancelClicked(); }

void TfrmMain::CancelClicked() {
  // reject() comes here without a click on the button, so the disabled state has to be tested: on
  // the last page it makes this a no-op.
  if (!btnCancel->isEnabled()) return;
  const int page = CurrentIndex();
  if (page == kSearching || page == kChanging) {
    // Only a request is left here; the engine call is still on the stack, and its next progress
    // report picks the request up.
    cancelRequest = true;
    return;
  }
  lettrune_.reset();
  CloseWizard(CancelResult);
}

void TfrmMain::FillDrives() {
  TMarkList* l = SearchDrives->lstResults;
  l->clear();
  const QIcon drive = style()->standardIcon(QStyle::SP_DriveHDIcon);
  for (char c = 'A'; c <= 'Z'; ++c) {
    const char root[4] = {c, ':', '\\', 0};
    // Only fixed drives are offered, all marked at first; removable, CD-ROM and network drives are
    // left out.
    if (GetDriveTypeA(root) != DRIVE_FIXED) continue;
    // The root without its backslash: "D:".
    l->AddLine(QString::fromLatin1(root, 2), true, nullptr, drive);
  }
}

// Each row carries a pointer to its ChangeItem, which belongs to lettrune_, so the rows must not
// be used after lettrune_ is reset or replaced. The marks are taken from the items, so choices
// survive going back and viewing the list again.
void TfrmMain::FillResults() {
  TMarkList* l = DetailedResults->lstResults;
  l->clear();
  if (!lettrune_) return;
  const QIcon file = style()->standardIcon(QStyle::SP_FileIcon);
  const QIcon reg = style()->standardIcon(QStyle::SP_FileDialogDetailedView);
  for (remap::ChangeItem* i = lettrune_->App().list.first; i; i = i->next) {
    std::string d;
    i->Describe(&d);
    // The first character of a description marks its kind and selects the icon and the red colour
    // of read-only items; the text shown starts at the second character.
    const char kind = d.empty() ? 0 : d[0];
    l->AddLine(QString::fromLatin1(d.c_str() + 1), i->selected != 0, i, kind == remap::kDescReg ? reg : file,
               kind == remap::kDescReadOnly ? QColor(Qt::red) : QColor());
  }
  // Writes each flip straight into the item, so no pass over the list is needed before the change
  // starts.
  l->OnFlip = [l](int row, bool marked) {
    if (auto* item = static_cast<remap::ChangeItem*>(l->Object(row))) item->selected = marked ? 1 : 0;
  };
}

bool TfrmMain::CheckDrives() {
  QComboBox* from = SelectDrives->cbxFrom;
  QComboBox* to = SelectDrives->cbxTo;
  if (from->currentIndex() < 0 || to->currentIndex() < 0) {
    Application()->MessageBox(Msg(299), Msg(294), MB_OK | MB_ICONERROR, this);
    return false;
  }
  if (from->currentText().startsWith(QLatin1Char('C'), Qt::CaseInsensitive)) {
    // Remapping from C: needs a second consent. No is the default button, so pressing Enter does
    // not go on.
    if (Application()->MessageBox(Msg(296), Msg(292), MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2, this) != IDYES)
      return false;
  }
  return true;
}

int TfrmMain::RunSearch() {
  // No close from the moment the search page shows.
  mayClose_ = false;
  Searching->barProgress->SetProgress(0);
  ShowPage(kSearching);
  Application()->ProcessMessages();
  const std::string from = SelectDrives->cbxFrom->currentText().toStdString();
  const std::string to = SelectDrives->cbxTo->currentText().toStdString();
  // Replacing the object also drops the result of an earlier search, as happens after Start Again
  // or after going back.
  lettrune_ = std::make_unique<remap::Lettrune>(programFolder, from.c_str(), to.c_str());
  std::string letters;
  for (int r = 0; r < SearchDrives->lstResults->count(); ++r)
    if (SearchDrives->lstResults->Marked(r)) letters += SearchDrives->lstResults->item(r)->text().left(1).toStdString();
  lettrune_->App().SetSearchDrives(letters);
  // A request left over from an earlier run would otherwise stop this search at its first report.
  cancelRequest = false;
  remap::g_cancel = 0;
  mayClose_ = false;
  Searching->lblActionPrompt->setText(Msg(297));
  // Lets the new prompt be painted before the scan takes over the thread.
  Application()->ProcessMessages();
  lettrune_->App().ScanFiles();
  Searching->lblActionPrompt->setText(Msg(298));
  Application()->ProcessMessages();
  lettrune_->App().ScanRegistry();
  mayClose_ = true;
  return kResults;
}

int TfrmMain::Change() {
  // Answering No keeps the user on the current page with the search result intact, so the change
  // can still be started later.
  if (Application()->MessageBox(Msg(293), Msg(291), MB_YESNO | MB_ICONEXCLAMATION, this) != IDYES) return kWizStay;
  mayClose_ = false;
  Changing->barProgress->SetProgress(0);
  ShowPage(kChanging);
  Application()->ProcessMessages();
  cancelRequest = false;
  mayClose_ = false;
  // The counts are kept in a member because PageShown builds the summary from them after this
  // method has returned.
  counts_ = lettrune_ ? lettrune_->ChangeAll() : remap::ApplyCounts{};
  mayClose_ = true;
  return kComplete;
}

// Answers the page to show next, or kWizStay to remain. The long steps run inside this call:
// leaving kDrives returns only when both scans are over, and the working page is shown by
// RunSearch or Change itself.
int TfrmMain::LeavePage(int page, int next) {
  switch (page) {
    case kNumChanges:
      return NumChanges->radOneDrive->isChecked() ? kSelect : kMultiHelp;
    case kSelect:
      return CheckDrives() ? kDrives : kWizStay;
    case kDrives:
      return RunSearch();
    case kResults:
      if (Results->radViewChanges->isChecked()) {
        FillResults();
        return kDetails;
      }
      return Change();
    case kDetails:
      return Change();
    case kComplete:
      lettrune_.reset();
      return kWizClose;
    default:
      return next;
  }
}

int TfrmMain::LeavePageBack(int page, int back) {
  // Mirrors the choice made on the way forward, so that the help page is skipped in both
  // directions when one drive letter changed.
  if (page == kSelect) return NumChanges->radOneDrive->isChecked() ? kNumChanges : kMultiHelp;
  return back;
}

void TfrmMain::PageShown(int index) {
  switch (index) {
    case kNumChanges:
      (NumChanges->radOneDrive->isChecked() ? NumChanges->radOneDrive : NumChanges->radMoreThanOneDrive)->setFocus();
      break;
    case kSelect:
      if (SelectDrives->cbxFrom->currentIndex() < 0 && SelectDrives->cbxTo->currentIndex() < 0)
        SelectDrives->cbxFrom->setFocus();
      break;
    case kResults: {
      const remap::ChangeList* l = lettrune_ ? &lettrune_->App().list : nullptr;
      Results->lblFilesFound->setText(QString::number(l ? l->fileCount : 0));
      Results->lblRegisterFound->setText(QString::number(l ? l->regCount : 0));
      (Results->radChangeAll->isChecked() ? Results->radChangeAll : Results->radViewChanges)->setFocus();
      break;
    }
    case kDetails:
      DetailedResults->lstResults->setFocus();
      break;
    case kDrives:
      SearchDrives->lstResults->setFocus();
      break;
    case kComplete: {
      // The changes are written by now, so there is no way back to the old results. What remains
      // is Finish, or Start Again when several letters changed.
      btnCancel->setEnabled(false);
      btnBack->setEnabled(false);
      const bool one = NumChanges->radOneDrive->isChecked();
      Complete->lblStartAgainPrompt->setVisible(!one);
      Complete->btnStartAgain->setVisible(!one);
      // Say what was not done: a read-only or locked file, a key that cannot
      // be written, or a Cancel.
      const remap::ApplyCounts& c = counts_;
      // Paths with nothing left to change count as done. With 10 selected, 7 changed, 1 with
      // nothing left and 2 failed, the text says "8 of 10".
      QString text = QStringLiteral("%1 of %2 selected paths were changed.").arg(c.changed + c.nothingLeft).arg(c.selected);
      if (c.failed > 0)
        text += QStringLiteral("\n\n%1 could not be changed (read-only or locked files, registry values that could not "
                               "be written) and still name the old drive letter.")
                    .arg(c.failed);
      if (c.skipped > 0) text += QStringLiteral("\n\n%1 were not changed because the change was stopped.").arg(c.skipped);
      Complete->lblSummary->setText(text);
      Complete->lblPageHeader->setText(c.failed || c.skipped ? QStringLiteral("Process Incomplete")
                                                             : QStringLiteral("Process Complete!"));
      Complete->lblSummary->setStyleSheet(c.failed || c.skipped ? QStringLiteral("color: #b00000;") : QString());
      break;
    }
    default:
      break;
  }
}

void TfrmMain::btnStartAgainClick() {
  // The last page disabled Back and Cancel, so the buttons are set up again before the selection
  // page shows. The introduction and the question about the number of changes are not repeated.
  SetMiddlePageButtons();
  ShowPage(kSelect);
}

// --- Batch mode ---------------------------------------------------------------------

bool RunBatchFileMode(const char* commandLine, TfrmMain* main, TfrmCommandLineProgress* progress,
                      TConfirmMappingsForm* confirm) {
  std::string line = commandLine ? commandLine : "";
  // Upper-casing the copy makes the switch match in any case. The cast to unsigned char is needed
  // because toupper is undefined for negative char values.
  for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (line.find("/BATCHFILE") == std::string::npos) return false;
  char message[128] = {};
  // A batch file that is not tagged, or is tagged with a message, leaves the program to the
  // wizard.
  if (!IsBatchFileTagged(message) || message[0]) return false;

  remap::LettrnperBatchExec exec;
  exec.FindRemovableAndCdromDrives();
  char path[300] = {};
  GetBatchFileName(path, sizeof path);
  const QString title = QStringLiteral("Lettrune");
  // A read error ends the run with true, so the wizard does not open after the message.
  if (const int rc = exec.ReadBatchList(path)) {
    Application()->MessageBox(QStringLiteral("Error #%1: %2\n\n%3\n\nNo drive letter references were changed.")
                                  .arg(rc)
                                  .arg(QString::fromLatin1(ksGetErrorString(ErrCode{rc})))
                                  .arg(QString::fromLatin1(path)),
                              title, MB_OK | MB_ICONERROR);
    return true;
  }
  std::string cycle;
  // With E: to F: and F: to G:, the second must run first, or references just moved to F: would
  // move on to G:. E: to F: together with F: to E: has no such order and is refused before
  // anything is written.
  if (!exec.OrderMappings(&cycle)) {
    Application()->MessageBox(
        QStringLiteral("The drive-letter records of the batch file move letters in a circle (%1). No order of "
                       "remapping keeps the references apart, so nothing was changed.")
            .arg(QString::fromLatin1(cycle.c_str())),
        title, MB_OK | MB_ICONERROR);
    return true;
  }

  confirm->lbxMappings->clear();
  for (const std::string& l : exec.ConfirmLines()) confirm->lbxMappings->addItem(QString::fromLatin1(l.c_str()));
  for (const remap::DroppedRecord& d : exec.dropped)
    confirm->lbxMappings->addItem(
        QStringLiteral("Left out: %1: to %2: (%3) - no such drive was found now.")
            .arg(QChar(d.oldLetter))
            .arg(QChar(d.recordedLetter))
            .arg(d.driveType == 2 ? QStringLiteral("Removable drive") : QStringLiteral("CD-ROM drive")));
  // Refusing the list is not an error: false opens the normal wizard.
  if (confirm->ShowModal() != mrOk) return false;

  remap::ApplyCounts total;
  int run = 0;
  progress->cancelTag = 0;
  for (const remap::KSBatchLettrnper& m : exec.mappings) {
    if (progress->cancelTag == 1) break;  // later letters depend on the earlier ones: stop the chain
    main->Bridge()->SetBatchMode(progress, m.oldLetter, m.newLetter);
    progress->barProgress->SetProgress(0);
    progress->lblStatus->setText(Msg(1139));
    progress->lblDrives->setText(Msg(1138) + QChar(m.oldLetter) + Msg(1143) + QChar(m.newLetter) + QLatin1Char(':'));
    progress->Show();
    Application()->ProcessMessages();
    const char oldDrive[3] = {m.oldLetter, ':', 0};
    const char newDrive[3] = {m.newLetter, ':', 0};
    // Each mapping gets its own object and a new scan, because the mapping before it may have
    // rewritten the same files and registry values.
    remap::Lettrune l(main->programFolder, oldDrive, newDrive);
    l.Scan();
    // A Cancel during the scan leaves before anything is written for this letter, and run is not
    // raised for it.
    if (progress->cancelTag == 1) break;
    const remap::ApplyCounts c = l.ChangeAll();
    total.selected += c.selected;
    total.changed += c.changed;
    total.nothingLeft += c.nothingLeft;
    total.failed += c.failed;
    total.skipped += c.skipped;
    ++run;
  }
  // Detaches the bridge from the progress form, which is freed later; reports go to the wizard's
  // pages again.
  main->Bridge()->SetBatchMode(nullptr, 0, 0);
  progress->hide();
  // With 3 mappings and a Cancel during the second scan, run is 1 and notRun is 2.
  const int notRun = static_cast<int>(exec.mappings.size()) - run;
  // A run that did everything ends without a message.
  if (total.failed > 0 || notRun > 0 || total.skipped > 0) {
    QString text = QStringLiteral("%1 of %2 paths found were changed.").arg(total.changed + total.nothingLeft).arg(total.selected);
    if (total.failed > 0)
      text += QStringLiteral("\n%1 could not be changed (read-only or locked files, registry values that could not be "
                             "written).")
                  .arg(total.failed);
    if (notRun > 0 || total.skipped > 0)
      text += QStringLiteral("\nThe remapping was stopped: %1 of %2 drive letters were not remapped.")
                  .arg(notRun)
                  .arg(exec.mappings.size());
    Application()->MessageBox(text, title, MB_OK | MB_ICONEXCLAMATION);
  }
  return true;
}

int LettrnntMain(int argc, char** argv) {
  // Has to exist before any form or message box, the refusal below included.
  QApplication app(argc, argv);
  if (osGetVersion() & 0xFF00u) {
    Application()->MessageBox(QStringLiteral("This version of Lettrune is built for WinNT and cannot run in Windows 95.\n"),
                              QStringLiteral("Error"), MB_OK | MB_ICONERROR);
    return 1;
  }
  Application()->Title = QStringLiteral("Lettrune NT");
  QApplication::setApplicationName(QStringLiteral("Lettrune NT"));
  try {
    auto* main = new TfrmMain();
    auto* progress = new TfrmCommandLineProgress();
    auto* confirm = new TConfirmMappingsForm();
    int rc = 0;
    // The main form is built in batch mode too, though not shown, because it owns the bridge that
    // carries the progress.
    if (!RunBatchFileMode(GetCommandLineA(), main, progress, confirm)) {
      main->Show();
      rc = app.exec();
    }
    // The forms are freed here, while app still exists; Qt widgets must not outlive the
    // QApplication.
    confirm->Free();
    progress->Free();
    main->Free();
    return rc;
  } catch (const std::exception& e) {
    Application()->MessageBox(QString::fromLocal8Bit(e.what()), QStringLiteral("Lettrune NT"), MB_OK | MB_ICONERROR);
    return 1;
  }
}
