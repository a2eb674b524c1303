/*
 * Wizards that look for poorly spread or wasted disk space and carry out or recommend a change.
 * Each one fills a table of moves between numbered pages, and LeavePage replaces the table's next
 * page once the engine has judged the disks. The redistribute and reclaim wizards judge the one
 * selected disk, then go to a confirm page or to a page saying there is nothing to do; leaving the
 * confirm page forward runs the change and closes the wizard, or stays there on an error. The
 * analyze wizard tests the disks that are not read-only and offers buttons that open those two or
 * the create wizard modally.
 */
#include "gui/wizards/wizspread.h"

#include <QHideEvent>
#include <QLayout>

#include "engine/core/msgs/btformat.h"
#include "gui/dialogs/cibase.h"
#include "gui/dialogs/vmodelqt.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"

using wiz::Made;
using wiz::Msg;
using wiz::Text;

namespace {

// Reuses the create wizard's welcome page with another header and text; its note is hidden because
// it is not given a text for these wizards.
TfrmCreateWelcome* Welcome(const QString& header, const QString& text) {
  auto* w = Made(new TfrmCreateWelcome(nullptr));
  w->lblPageHeader->setText(header);
  w->lblWelcome->setText(text);
  w->lblNote->hide();
  return w;
}

// Only the empty frame is made here. The drive map inside it is added by PageShown, when a disk
// has been selected.
QFrame* MapHost(QWidget* parent, const char* name, int y) {
  auto* f = new QFrame(parent);
  f->setObjectName(QString::fromLatin1(name));
  f->setGeometry(16, y, 340, 30);
  return f;
}

}  // namespace

// --- Redistribute ----------------------------------------------------------------

TfrmRebalanceOk::TfrmRebalanceOk(TForm* owner) : TfrmBaseWizardPage(owner) {
  lblPageHeader->setText(QStringLiteral("Drive is already balanced"));
  lblMessage = Text(this, "lblMessage",
                    QStringLiteral("The drive you selected already has its free space distributed evenly across the "
                                   "different partitions. Click the Back button to select a different drive or set "
                                   "Advanced settings. Click Exit to cancel the wizard."),
                    16, 44, 340, 90);
  lblContinue->hide();
}

TfrmRebalanceConfirm::TfrmRebalanceConfirm(TForm* owner) : TfrmBaseWizardPage(owner) {
  lblPageHeader->setText(QStringLiteral("Confirm changes"));
  lblPrompt = Text(this, "lblPrompt",
                   QStringLiteral("Click Finish to redistribute now, or click Back and enter Advanced settings to "
                                  "customize how Vantorel will redistribute your free space."),
                   16, 38, 340, 60);
  lblCurrent = Text(this, "lblCurrent", QStringLiteral("Current"), 16, 120, 100, 14);
  pnlCurrent = MapHost(this, "pnlCurrent", 136);
  lblNew = Text(this, "lblNew", QStringLiteral("New"), 16, 176, 100, 14);
  pnlNew = MapHost(this, "pnlNew", 192);
  lblContinue->setText(QStringLiteral("Click Finish to redistribute the free space."));
}

// The two-argument TfrmCreate constructor builds the frame only, so every page used here is set
// below.
TfrmRebalance::TfrmRebalance(TForm* owner) : TfrmCreate(owner, 0) {
  setObjectName(QStringLiteral("frmRebalance"));
  SetCaption(QStringLiteral("Redistribute free space"));
  // These replace the page numbers inherited from TfrmCreate. Page 4 is a TfrmRebalanceConfirm, so
  // the inherited ConfirmPage() gives null here and PageShown does its own cast.
  drivePage_ = 1;
  advancedPage_ = 2;
  confirmPage_ = 4;
  SetPage(0, Welcome(QStringLiteral("Redistribute free space"),
                     QStringLiteral("This wizard will redistribute the free space on a specifed hard drive, causing "
                                    "the free space to be spread evenly across the partitions.")));
  auto* drive = Made(new TfrmCreateDrive(nullptr));
  drive->lblPageHeader->setText(QStringLiteral("Select hard drive to redistribute"));
  drive->lblDrives->setText(QStringLiteral("Select the physical hard drive that will have its free space redistributed."));
  SetPage(1, drive);
  SetPage(3, Made(new TfrmRebalanceOk(nullptr)));
  SetPage(4, Made(new TfrmRebalanceConfirm(nullptr)));
  // Each row gives a page, its next page and its back page. Page 1 names 4 as its next, but
  // LeavePage may answer 3 instead; both result pages lead back to 1, where the disk is judged
  // again.
  Moves = {{0, 1, kWizNone, TWizardButtons::First, 144},
           {1, 4, 0, TWizardButtons::Middle, 145},
           {3, kWizClose, 1, TWizardButtons::Done, 144},
           {4, kWizClose, 1, TWizardButtons::Last, 146, true}};
  CreateForm();
}

// Frees a proposal that LeavePage built but PageShown did not get to consume.
TfrmRebalance::~TfrmRebalance() {
  if (proposal_) VDrive::FreeLayoutList(proposal_);
}

// Goes straight to TfrmDiskWizard::FormCreate and passes over TfrmCreate's version.
void TfrmRebalance::FormCreate() {
  if (TfrmCreateDrive* d = DrivePage()) {
    d->FillDrives(wiz::OptionsReset::Rebalance);
    d->OnAdvanced = [this] { OpenAdvanced(); };
  }
  TfrmDiskWizard::FormCreate();
}

// Only the confirm page can be made anew. A new one starts with null maps, which PageShown then
// creates.
TForm* TfrmRebalance::MakePage(int index) {
  return index == 4 ? Made(new TfrmRebalanceConfirm(nullptr)) : nullptr;
}

// Leaving page 1 builds the proposal and picks the result page; leaving page 4 runs the
// redistribution. TfrmCreate::LeavePage is deliberately not called, since its page numbers mean
// other pages: its default size page is also 4.
int TfrmRebalance::LeavePage(int page, int next) {
  if (page == 1) {
    if (DiskIsReadOnly(1439)) return kWizStay;
    VDrive* d = SelectedDrive();
    if (!d) return kWizStay;
    // A proposal from an earlier pass is released first, because the pointer is about to be filled
    // again.
    if (proposal_) VDrive::FreeLayoutList(proposal_);
    proposal_ = nullptr;
    int nothing = 0;
    d->PreviewRebalance(&proposal_, &nothing);
    uint32_t verdict = 0;
    const int judged = d->AnalyzeRebalance(&verdict);
    // The confirm page needs all three: the preview found something to do, the analysis succeeded
    // and the verdict is above 1. A verdict of 1 leads to page 3, a verdict of 2 to page 4.
    // TfrmAnalyze::Analyze uses the same threshold, so keep the two in step.
    if (nothing || !judged || verdict <= 1) {
      if (proposal_) VDrive::FreeLayoutList(proposal_);
      proposal_ = nullptr;
      return 3;
    }
    // The proposal stays allocated on this path, as PageShown draws it on the confirm page.
    return 4;
  }
  if (page == 4) {
    VDrive* d = SelectedDrive();
    Application()->SetScreenCursor(crHourGlass);
    // The model answers 1 when the run went through, else the error of the
    // step that failed (the run then left the model as it was).
    const int rc = d ? d->Rebalance() : KSERR_NO_MEMORY;
    // The normal cursor is back before an error message can appear.
    Application()->SetScreenCursor(crDefault);
    if (rc != 1) {
      wiz::ShowError(rc);
      return kWizStay;
    }
    return kWizClose;
  }
  return next;
}

void TfrmRebalance::PageShown(int index) {
  if (index == 3) {
    // The message serves as a format string for the disk number, which is shown counting from 1:
    // disk index 0 appears as 1. The temporary strings live until the end of the full expression,
    // so the c_str() pointer is valid during the call.
    Page(3)->findChild<QLabel*>(QStringLiteral("lblPageHeader"))
        ->setText(QString::fromStdString(btFormatText(Msg(1361).toStdString().c_str(), SelectedDisk() + 1)));
  } else if (index == 4) {
    auto* c = dynamic_cast<TfrmRebalanceConfirm*>(Page(4));
    VDrive* d = SelectedDrive();
    if (c && d) {
      // Both maps are created together, so testing one is enough. Showing the same page again
      // reuses them.
      if (!c->mapCurrent) {
        c->mapCurrent = new TDriveMap(c->pnlCurrent);
        c->mapNew = new TDriveMap(c->pnlNew);
      }
      // The current layout is a list made for this drawing and freed below; the proposed one comes
      // from LeavePage.
      VLayoutEntry* now = d->CreateLayoutList();
      c->mapCurrent->SetDrive(SelectedDisk());
      c->mapNew->SetDrive(SelectedDisk());
      c->mapCurrent->SetList(now);
      c->mapNew->SetList(proposal_);
      c->mapCurrent->Refresh();
      c->mapNew->Refresh();
      // The maps hold the lists only while they refresh. The order is set, refresh, clear, free:
      // both maps are cleared before either list goes away.
      c->mapCurrent->SetList(nullptr);
      c->mapNew->SetList(nullptr);
      VDrive::FreeLayoutList(now);
    }
    // The proposal is used up by one showing, even if no map could be drawn. Coming back to this
    // page goes through page 1, which builds a new one.
    if (proposal_) VDrive::FreeLayoutList(proposal_);
    proposal_ = nullptr;
  }
}

// --- Reclaim ---------------------------------------------------------------------

TfrmReclaimConfirmOptimize::TfrmReclaimConfirmOptimize(TForm* owner) : TfrmBaseWizardPage(owner) {
  lblPageHeader->setText(QStringLiteral("Confirm optimize"));
  lblReduce = Text(this, "lblReduce", QStringLiteral("Vantorel will reduce the cluster size in the FAT partitions."), 16,
                   44, 340, 32);
  lblNewPartition = Text(this, "lblNewPartition",
                         QStringLiteral("A new logical partition will automatically be created so you can use the "
                                        "newly reclaimed free space."),
                         16, 84, 340, 32);
  lblSpacePrompt = Text(this, "lblSpacePrompt", QStringLiteral("Amount of disk space that will be reclaimed:"), 16, 132,
                        250, 16);
  lblSpace = Text(this, "lblSpace", QString(), 266, 132, 100, 16, true);
  lblContinue->setText(QStringLiteral("Click Finish to reclaim space."));
}

TfrmReclaimFail::TfrmReclaimFail(TForm* owner) : TfrmBaseWizardPage(owner) {
  lblPageHeader->setText(QStringLiteral("No changes recommended"));
  lblMessage = Text(this, "lblMessage",
                    QStringLiteral("Based on your configuration and the wizard criteria, no changes are recommended."),
                    16, 44, 340, 40);
  lblContinue->setText(Msg(276));
}

TfrmReclaim::TfrmReclaim(TForm* owner) : TfrmDiskWizard(owner) {
  setObjectName(QStringLiteral("frmReclaim"));
  SetCaption(QStringLiteral("Reclaim wasted space"));
  drivePage_ = 2;
  advancedPage_ = 8;
  SetPage(0, Welcome(QStringLiteral("Reclaim wasted space"),
                     QStringLiteral("This wizard will scan your drives, looking for partitions that have wasted space. "
                                    "It will then recommend and make changes.")));
  auto* drive = Made(new TfrmCreateDrive(nullptr));
  drive->lblDrives->setText(QStringLiteral("Select the physical hard drive for reclaiming wasted space. Vantorel will "
                                           "attempt to reclaim wasted space on the selected drive."));
  SetPage(2, drive);
  SetPage(6, Made(new TfrmReclaimConfirmOptimize(nullptr)));
  SetPage(7, Made(new TfrmReclaimFail(nullptr)));
  // Page 2 names 6 as its next page, while LeavePage answers 7 when nothing can be reclaimed. Both
  // lead back to the disk selection.
  Moves = {{0, 2, kWizNone, TWizardButtons::First, 147},
           {2, 6, 0, TWizardButtons::Middle, 154},
           {6, kWizClose, 2, TWizardButtons::Last, 155},
           {7, kWizClose, 2, TWizardButtons::Last, 150}};
  CreateForm();
}

void TfrmReclaim::FormCreate() {
  if (TfrmCreateDrive* d = DrivePage()) {
    d->FillDrives(wiz::OptionsReset::Create);
    d->OnAdvanced = [this] { OpenAdvanced(); };
  }
  TfrmDiskWizard::FormCreate();
}

QString TfrmReclaim::AdvancedHeader(int diskNumber) const {
  return QString::fromStdString(btFormatText(Msg(1368).toStdString().c_str(), diskNumber));
}

// Leaving page 2 measures the selected disk and leaving page 6 reclaims the space. Page 7 falls
// through to the table's next page, which closes the wizard.
int TfrmReclaim::LeavePage(int page, int next) {
  if (page == 2) {
    if (DiskIsReadOnly(1443)) return kWizStay;
    VDrive* d = SelectedDrive();
    // A missing disk counts as 0 sectors and so ends on the page without recommendations.
    const uint32_t amount = d ? d->GetTotalReclaimable() : 0;
    if (amount == 0) return 7;
    // The amount is written before the confirm page is shown, because no PageShown here fills it
    // in.
    dynamic_cast<TfrmReclaimConfirmOptimize*>(Page(6))->lblSpace->setText(wiz::MB(amount) + Msg(1441));
    return 6;
  }
  if (page == 6) {
    VDrive* d = SelectedDrive();
    Application()->SetScreenCursor(crHourGlass);
    const int rc = d ? d->ReclaimSpace() : KSERR_NO_MEMORY;
    Application()->SetScreenCursor(crDefault);
    // Success is 0 here, whereas Rebalance reports it as 1; the two tests must not be merged.
    if (rc != 0) {
      wiz::ShowError(rc);
      return kWizStay;
    }
    return kWizClose;
  }
  return next;
}

// --- Analyze -----------------------------------------------------------------------

TfrmAnalyzeRebalance::TfrmAnalyzeRebalance(TForm* owner) : TfrmBaseWizardPage(owner) {
  lblPageHeader->hide();
  lblContinue->hide();
  // The same 340 by 150 as the panel of TfrmAnalyzeRecommend, in which this page is shown.
  setFixedSize(340, 150);
  imgTexture->setGeometry(0, 0, 340, 150);
  lblMessage = Text(this, "lblMessage",
                    QStringLiteral("Vantorel found that your free space is not balanced evenly across partitions. Run "
                                   "the redistribute wizard to even out the distribution of free space."),
                    8, 8, 324, 80);
  btnRebalance = new QPushButton(QStringLiteral("Run redistribute wizard"), this);
  btnRebalance->setObjectName(QStringLiteral("btnRebalance"));
  btnRebalance->setGeometry(8, 100, 220, 26);
  // Without this, Enter in a dialog could press the button while it has the focus and start the
  // wizard.
  btnRebalance->setAutoDefault(false);
  connect(btnRebalance, &QPushButton::clicked, this, [this] {
    // Disabled before the modal wizard opens, so a second click cannot start another; the handler
    // does not enable it again.
    btnRebalance->setEnabled(false);
    if (!MakeWizard) return;
    TForm* w = MakeWizard();
    if (!w) return;
    // Counts only wizards that were really made: an empty MakeWizard or a null result returns
    // earlier.
    ++runs;
    w->ShowModal();
    // ShowModal returns when the wizard is closed, and the handler then releases it.
    w->Free();
  });
}

TfrmAnalyzeRecommend::TfrmAnalyzeRecommend(TForm* owner) : TfrmBaseWizardPage(owner) {
  lblPageHeader->setText(QStringLiteral("Recommendations"));
  lblPrompt = Text(this, "lblPrompt",
                   QStringLiteral("Click the Previous recommendation and Next recommendation buttons to view the "
                                  "recommended actions."),
                   16, 34, 340, 32);
  pnlFormBase = new TFormPanel(this);
  pnlFormBase->setObjectName(QStringLiteral("pnlFormBase"));
  pnlFormBase->setGeometry(16, 70, 340, 150);
  pnlFormBase->SetColor(TfrmBaseWizard::HostColor());
  // The hosted pages belong to the analyze wizard and are shown again later, so the panel must not
  // destroy them when it swaps or clears its form.
  pnlFormBase->SetDestroyForms(false);
  btnBack = new QPushButton(QStringLiteral("<< &Previous recommendation"), this);
  btnBack->setObjectName(QStringLiteral("btnBack"));
  btnBack->setGeometry(8, 228, 178, 26);
  btnBack->setAutoDefault(false);
  btnNext = new QPushButton(QStringLiteral("&Next recommendation >>"), this);
  btnNext->setObjectName(QStringLiteral("btnNext"));
  btnNext->setGeometry(188, 228, 178, 26);
  btnNext->setAutoDefault(false);
  lblContinue->hide();
  connect(btnBack, &QPushButton::clicked, this, [this] { btnBackClick(); });
  connect(btnNext, &QPushButton::clicked, this, [this] { btnNextClick(); });
}

// Asks for the list on each entry, so it follows the latest analysis. With no callback or an empty
// list the position stays -1, which disables both buttons.
void TfrmAnalyzeRecommend::PageEntered() {
  list = Recommended ? Recommended() : QList<TForm*>();
  position = -1;
  if (!list.isEmpty()) {
    Host(list[0]);
    position = 0;
  }
  UpdateButtons();
}

void TfrmAnalyzeRecommend::hideEvent(QHideEvent* e) {
  TfrmBaseWizardPage::hideEvent(e);
  // A spontaneous hide comes from the window system, for example on minimizing, and keeps the
  // current recommendation. Any other hide lets go of the hosted page and the list, which
  // PageEntered builds again.
  if (!e->spontaneous()) {
    pnlFormBase->ClearForm();
    list.clear();
    position = -1;
  }
}

void TfrmAnalyzeRecommend::Host(TForm* page) {
  pnlFormBase->SetNewForm(page);
  // The layout runs now rather than later, so that the move to 0, 0 has the last word on the
  // position.
  if (pnlFormBase->layout()) pnlFormBase->layout()->activate();
  page->move(0, 0);
}

// With three pages, position 0 enables only Next, position 1 both, and position 2 only Back, since
// 2 + 1 is not below 3.
void TfrmAnalyzeRecommend::UpdateButtons() {
  btnNext->setEnabled(position >= 0 && position + 1 < list.size());
  btnBack->setEnabled(position > 0);
}

void TfrmAnalyzeRecommend::btnNextClick() {
  // Checks the range itself, as this method is public and can be called while the button is
  // disabled.
  if (position >= 0 && position + 1 < list.size()) {
    ++position;
    Host(list[position]);
  }
  UpdateButtons();
}

void TfrmAnalyzeRecommend::btnBackClick() {
  if (position > 0) {
    --position;
    Host(list[position]);
  }
  UpdateButtons();
}

TfrmAnalyze::TfrmAnalyze(TForm* owner) : TfrmBaseWizard(owner) {
  setObjectName(QStringLiteral("frmAnalyze"));
  SetCaption(QStringLiteral("Analyze and recommend"));
  SetPage(0, Welcome(QStringLiteral("Analyze and recommend"),
                     QStringLiteral("This wizard will check your hard drive(s) and recommend changes to improve "
                                    "efficiency.")));
  auto* ok = Made(new TfrmRebalanceOk(nullptr));
  ok->lblPageHeader->setText(QStringLiteral("System looks good"));
  ok->lblMessage->setText(QStringLiteral("Vantorel analyzed your system, and did not find any problems or areas that "
                                         "could be optimized."));
  SetPage(1, ok);
  auto* rec = Made(new TfrmAnalyzeRecommend(nullptr));
  // Runs when page 2 is entered, not here, so the flags must be set by then; LeavePage calls
  // Analyze before it answers 2. The order of the tests is the order in which the recommendations
  // appear.
  rec->Recommended = [this] {
    QList<TForm*> l;
    if (redistribute) l << Page(3);
    if (reclaim) l << Page(4);
    if (create) l << Page(5);
    return l;
  };
  SetPage(2, rec);
  auto* rb = Made(new TfrmAnalyzeRebalance(nullptr));
  rb->MakeWizard = [] { return static_cast<TForm*>(new TfrmRebalance(nullptr)); };
  SetPage(3, rb);
  auto* rc = Made(new TfrmAnalyzeRebalance(nullptr));
  rc->lblMessage->setText(QStringLiteral("Vantorel has determined that at least one partition has wasted space. Run "
                                         "the reclaim wasted space wizard to get this wasted space back."));
  rc->btnRebalance->setText(QStringLiteral("Run reclaim wasted space wizard"));
  rc->MakeWizard = [] { return static_cast<TForm*>(new TfrmReclaim(nullptr)); };
  SetPage(4, rc);
  auto* cr = Made(new TfrmAnalyzeRebalance(nullptr));
  cr->lblMessage->setText(QStringLiteral("Vantorel has detected that you have a single partition on your machine. "
                                         "Creating a new partition can help you organize your data better. Run the "
                                         "create partition wizard to create a new partition."));
  cr->btnRebalance->setText(QStringLiteral("Run create new partition wizard"));
  cr->MakeWizard = [] { return static_cast<TForm*>(new TfrmCreate(nullptr)); };
  SetPage(5, cr);
  // Pages 3 to 5 have no row because they appear only inside the panel of page 2. Going back from
  // page 2 to 0 means that the analysis runs again on the way forward.
  Moves = {{0, 2, kWizNone, TWizardButtons::First, 142},
           {1, kWizClose, kWizNone, TWizardButtons::Done, 142},
           {2, kWizClose, 0, TWizardButtons::Last, 143}};
  CreateForm();
}

void TfrmAnalyze::Analyze() {
  // Cleared first, so that without an engine, or on a second run, no old result remains.
  reclaim = redistribute = create = false;
  if (!gEngine) return;
  const uint32_t n = gEngine->GetDriveCount();
  // One disk with reclaimable space settles the question, so the loop stops there. The options are
  // reset before measuring, with the same kind of reset TfrmReclaim::FormCreate requests.
  for (uint32_t i = 0; i < n && !reclaim; ++i) {
    VDrive* d = gEngine->GetDrive(i);
    if (d->IsReadOnly()) continue;
    wiz::ResetOptions(d, wiz::OptionsReset::Create);
    if (d->GetTotalReclaimable() != 0) reclaim = true;
  }
  for (uint32_t i = 0; i < n && !redistribute; ++i) {
    VDrive* d = gEngine->GetDrive(i);
    if (d->IsReadOnly()) continue;
    uint32_t verdict = 0;
    if (d->AnalyzeRebalance(&verdict) && verdict > 1) redistribute = true;
  }
  // These three gather facts over all examined disks together, not per disk, so this loop has no
  // early stop.
  bool examined = false, roomy = false, logicals = false;
  for (uint32_t i = 0; i < n; ++i) {
    VDrive* d = gEngine->GetDrive(i);
    if (d->IsReadOnly()) continue;
    examined = true;
    for (uint16_t k = 0; k < d->GetPartitionCount(); ++k) {
      const VPartition* p = d->GetPartition(k);
      // Free space must exceed one cylinder; an area of exactly one cylinder does not count.
      if (p->IsFree() && p->Size() > d->CylinderSize()) roomy = true;
      if (p->ulClass == VCLASS_LOGICAL && p->fs && p->fs->GetFSType() != FS_FREE) logicals = true;
    }
  }
  // Recommends a new partition when there is room or when no disk has a logical volume in use. If
  // one disk has a logical volume, another only a primary, and neither has room, the result is
  // false. With only read-only disks, examined stays false and so does the result.
  create = examined && (roomy || !logicals);
}

int TfrmAnalyze::LeavePage(int page, int next) {
  if (page == 0) {
    Analyze();
    // The conditional applies to the whole or-chain: any one flag leads to the recommendations,
    // none to the all-good page.
    return reclaim || redistribute || create ? 2 : 1;
  }
  return next;
}

void TfrmAnalyze::PageShown(int index) {
  if (index == 1) btnBack->setEnabled(false);
}
