// The redistribute-free-space, reclaim-wasted-space and analyze-and-recommend
// wizards.
#pragma once

#include <QList>

#include "gui/wizards/wizcreate.h"

// Also serves as page 1 of TfrmAnalyze, which replaces its header and message. In TfrmRebalance
// the header is rewritten with the disk number at each showing.
class TfrmRebalanceOk : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmRebalanceOk(TForm* owner = nullptr);
  QLabel* lblMessage;
};

class TfrmRebalanceConfirm : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmRebalanceConfirm(TForm* owner = nullptr);
  QLabel *lblPrompt, *lblCurrent, *lblNew;
  QFrame *pnlCurrent, *pnlNew;
  // Both stay null until PageShown first draws the page, and are then created together.
  TDriveMap* mapCurrent = nullptr;
  TDriveMap* mapNew = nullptr;
};

class TfrmRebalance : public TfrmCreate {
  Q_OBJECT
 public:
  explicit TfrmRebalance(TForm* owner = nullptr);
  ~TfrmRebalance() override;

 protected:
  void FormCreate() override;
  int LeavePage(int page, int next) override;
  TForm* MakePage(int index) override;
  void PageShown(int index) override;

 private:
  // Owned by the wizard. Built on leaving page 1 and freed after page 4 has drawn it, when a new
  // one is built, or by the destructor; null whenever there is none.
  VLayoutEntry* proposal_ = nullptr;
};

class TfrmReclaimConfirmOptimize : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmReclaimConfirmOptimize(TForm* owner = nullptr);
  // lblSpace stays empty until TfrmReclaim::LeavePage writes the amount into it.
  QLabel *lblReduce, *lblNewPartition, *lblSpacePrompt, *lblSpace;
};

class TfrmReclaimFail : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmReclaimFail(TForm* owner = nullptr);
  QLabel* lblMessage;
};

class TfrmReclaim : public TfrmDiskWizard {
  Q_OBJECT
 public:
  explicit TfrmReclaim(TForm* owner = nullptr);

 protected:
  void FormCreate() override;
  int LeavePage(int page, int next) override;
  QString AdvancedHeader(int diskNumber) const override;
};

// One class for all three recommendations; TfrmAnalyze gives each instance its own MakeWizard and
// changes the texts where needed.
class TfrmAnalyzeRebalance : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmAnalyzeRebalance(TForm* owner = nullptr);
  QLabel* lblMessage;
  QPushButton* btnRebalance;
  // Makes the recommended wizard (the application owns it).
  std::function<TForm*()> MakeWizard;
  // How often the button ran its wizard.
  int runs = 0;
};

class TfrmAnalyzeRecommend : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmAnalyzeRecommend(TForm* owner = nullptr);
  void btnNextClick();
  void btnBackClick();
  // The pages to show, in order; the position in that list.
  QList<TForm*> list;
  // -1 while the list is empty or the page has been hidden, otherwise a valid index into list.
  int position = -1;
  TFormPanel* pnlFormBase;
  QLabel* lblPrompt;
  QPushButton* btnBack;
  QPushButton* btnNext;
  // Called on every entry to the page. The pages it returns stay owned by the wizard, not by this
  // list.
  std::function<QList<TForm*>()> Recommended;

 protected:
  void PageEntered() override;
  void hideEvent(QHideEvent* e) override;

 private:
  void UpdateButtons();
  // Puts a page into the panel without touching position; callers set that themselves.
  void Host(TForm* page);
};

class TfrmAnalyze : public TfrmBaseWizard {
  Q_OBJECT
 public:
  explicit TfrmAnalyze(TForm* owner = nullptr);
  // The three results of the last analysis.
  bool reclaim = false, redistribute = false, create = false;
  // Runs the three tests over the disks that are not read-only.
  void Analyze();
  TfrmAnalyzeRecommend* RecommendPage() const { return dynamic_cast<TfrmAnalyzeRecommend*>(Page(2)); }
  // Index 3 is redistribute, 4 reclaim and 5 create; pages 0 to 2 are of other types and give
  // null.
  TfrmAnalyzeRebalance* RecommendationPage(int index) const { return dynamic_cast<TfrmAnalyzeRebalance*>(Page(index)); }

 protected:
  int LeavePage(int page, int next) override;
  void PageShown(int index) override;
};
