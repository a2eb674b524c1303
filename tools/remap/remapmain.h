// lettrnnt's wizard (`TfrmMain`), its engine bridge (`TUIWizard`) and the
// batch mode's run (`RunBatchFileMode`).
#pragma once

#include <memory>
#include <string>

#include "engine/core/kernel/uibridge.h"
#include "gui/wizards/basewizard.h"
#include "tools/remap/batchexec.h"
#include "tools/remap/lettrune.h"
#include "tools/remap/remappages.h"

class TfrmMain;

// The bridge of the remapping items: progress on the wizard's pages, or on
// the batch progress form in batch mode; Cancel answers 7 at the next report.
class TUIWizard : public UIBRIDGE {
 public:
  explicit TUIWizard(TfrmMain* main) : UIBRIDGE(nullptr), main_(main) {}
  using UIBRIDGE::AddError;
  int AddError(uint32_t) override { return 0; }
  int AddError(int, uint32_t, uint32_t, uint32_t) override { return 0; }
  int AddError(int, uint32_t, uint32_t) override { return 0; }
  int AddError(int, uint32_t) override { return 0; }
  int Operation(current_op_tag*) override { return 0; }
  int MessageBox(uint32_t, uint32_t, uint32_t) override { return 0; }
  int OKCancel(uint32_t, uint32_t, uint32_t) override { return 0; }
  int YesNo(uint32_t, uint32_t, int, uint32_t) override { return 0; }
  int InitProgress(CIBASE*) override { return 0; }
  int Progress(progress_info_tag* info, uint32_t kind) override;

  // Batch mode: progress goes to `form` for the remapping of one letter.
  void SetBatchMode(TfrmCommandLineProgress* form, char oldLetter, char newLetter) {
    batch_ = form;
    old_ = oldLetter;
    new_ = newLetter;
  }

 private:
  TfrmMain* main_;
  TfrmCommandLineProgress* batch_ = nullptr;
  char old_ = 0;
  char new_ = 0;
};

class TfrmMain : public TfrmBaseWizard {
  Q_OBJECT
 public:
  explicit TfrmMain(TForm* owner = nullptr);
  ~TfrmMain() override;

  // The folder of the program file, ending in a backslash (the pattern file
  // lies there).
  std::string programFolder;

  TfrmIntro* Intro;
  TfrmNumChanges* NumChanges;
  TfrmMultiDriveHelp* MultiDriveHelp;
  TfrmSelectDrives* SelectDrives;
  TfrmSearching* Searching;
  TfrmResults* Results;
  TfrmDetailedResults* DetailedResults;
  TfrmChanging* Changing;
  TfrmComplete* Complete;
  TfrmSearchDrives* SearchDrives;

  TUIWizard* Bridge() const { return bridge_; }
  remap::Lettrune* Current() const { return lettrune_.get(); }
  const remap::ApplyCounts& LastCounts() const { return counts_; }
  bool MayClose() const { return mayClose_; }
  bool cancelRequest = false;  // Cancel pressed while a search or change runs

  void btnStartAgainClick();
  void CancelClicked();

 protected:
  int LeavePage(int page, int next) override;
  int LeavePageBack(int page, int back) override;
  void PageShown(int index) override;
  void FormCreate() override;
  void FormDestroy() override;
  void FormCloseQuery(bool& canClose) override;

 public slots:
  void reject() override;

 private:
  bool CheckDrives();
  int RunSearch();
  int Change();
  void FillResults();
  void FillDrives();

  TUIWizard* bridge_;
  UIBRIDGE* previousBridge_;
  std::unique_ptr<remap::Lettrune> lettrune_;
  remap::ApplyCounts counts_;
  bool mayClose_ = true;
};

// "/BATCHFILE" on the command line and a batch file marked processed without
// error: the records are confirmed and run, and the answer is true (the
// program ends).  False: the wizard is to run.
bool RunBatchFileMode(const char* commandLine, TfrmMain* main, TfrmCommandLineProgress* progress,
                      TConfirmMappingsForm* confirm);

// The program: refuses the Windows 95 family, then the batch mode or the wizard.
int LettrnntMain(int argc, char** argv);
