// The redistribute and reclaim wizards: their previews, Finish and the disk
// after Apply by sfdisk, fsck.fat and the files' digests; a refused
// redistribution or reclaim is shown and the wizard stays.
#include "tests/gui/wizards/wizmachine.h"

namespace {

using namespace wiztest;

// Bytes per cluster and free bytes as fsck.fat -v reports them.
uint64_t FsckValue(const std::string& out, const std::string& what) {
  std::smatch m;
  if (what == "cluster") {
    if (std::regex_search(out, m, std::regex("([0-9]+) bytes per cluster"))) return std::stoull(m[1]);
  } else if (std::regex_search(out, m, std::regex("([0-9]+)/([0-9]+) clusters"))) {
    return std::stoull(m[2]) - std::stoull(m[1]);  // free clusters
  }
  ADD_FAILURE() << "no " << what << " in " << out;
  return 0;
}

class Spread : public WizardMachine {
 protected:
  // Disk 1: three FAT16 partitions of 8 cylinders, holding 2, 20 and 40 MB,
  // and 8 free cylinders at the end.
  void Uneven() {
    MakeMachine("256M");
    vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(8 * C - 63) + ", type=6\nstart=" + S(8 * C) +
                                 ", size=" + S(8 * C) + ", type=6\nstart=" + S(16 * C) + ", size=" + S(8 * C) +
                                 ", type=6\n");
    MkFat(63, 8 * C - 63, {"-F", "16"}, "ONE");
    AddFiles(63, 2, 1048576, "A");
    MkFat(8 * C, 8 * C, {"-F", "16"}, "TWO");
    AddFiles(8 * C, 20, 1048576, "B");
    MkFat(16 * C, 8 * C, {"-F", "16"}, "THREE");
    AddFiles(16 * C, 40, 1048576, "C");
    Boot();
    Open();
  }
  // Runs the redistribute wizard on disk 2 up to its confirm page.
  TfrmRebalance* ToConfirm() {
    auto* w = new TfrmRebalance(form);
    ShowWizard(*w);
    w->btnNextClick();
    w->DrivePage()->lstDrives->SetItemIndex(1);
    w->btnNextClick();
    return w;
  }
  static std::vector<int> Widths(const TDriveMap* m) {
    std::vector<int> v;
    for (const TPartPanel* b : m->Boxes()) v.push_back(b->width());
    return v;
  }
};

TEST_F(Spread, RedistributeAsPreviewedKeepsEveryFile) {
  Uneven();
  VDrive* d = gEngine->GetDrive(1);
  TfrmRebalance* w = ToConfirm();
  ASSERT_EQ(w->CurrentIndex(), 4);
  auto* c = dynamic_cast<TfrmRebalanceConfirm*>(w->CurrentPage());
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->mapNew, nullptr);
  Shot(*w, "rebalance-confirm");
  const std::vector<int> first = Widths(c->mapNew);
  EXPECT_NE(first, Widths(c->mapCurrent));
  // Back, a partition held still on the advanced page, Next: a new preview.
  w->btnBackClick();
  bool ran = false;
  QTimer::singleShot(0, w, [&] {
    TfrmAdvanced* a = w->AdvancedPage();
    a->lstPartitions->SetItemIndex(2);
    a->chkAllowMove->click();
    a->chkAllowResize->click();
    ran = true;
    a->btnOk->click();
  });
  w->DrivePage()->btnAdvanced->click();
  ASSERT_TRUE(ran);
  w->btnNextClick();
  ASSERT_EQ(w->CurrentIndex(), 4);
  c = dynamic_cast<TfrmRebalanceConfirm*>(w->CurrentPage());
  EXPECT_NE(Widths(c->mapNew), first);
  w->btnCancelClick();
  w->Free();
  // A new run (its drive list resets every option) finishes.
  w = ToConfirm();
  ASSERT_EQ(w->CurrentIndex(), 4);
  c = dynamic_cast<TfrmRebalanceConfirm*>(w->CurrentPage());
  EXPECT_EQ(Widths(c->mapNew), first);
  // The proposal Finish carries out, kept to judge the disk.
  VLayoutEntry* proposal = nullptr;
  int nothing = 0;
  ASSERT_EQ(d->PreviewRebalance(&proposal, &nothing), 1);
  const auto expected = Places(proposal);
  std::map<uint64_t, uint64_t> sizeAt;
  for (const VLayoutEntry* e = proposal; e; e = e->next)
    if (!e->IsFree()) sizeAt[e->start] = e->size;
  VDrive::FreeLayoutList(proposal);
  w->btnNextClick();
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(boxes.shown.empty()) << boxes.shown[0].text.toStdString();
  w->Free();
  ASSERT_TRUE(gEngine->HasPendingChanges());
  ASSERT_TRUE(ApplyQueue());
  EXPECT_EQ(vt::test::Run({"sfdisk", "--verify", Img1()}).status, 0);
  EXPECT_EQ(SfdiskPlaces(), expected);
  // Free space per partition from fsck.fat: what each size leaves beside
  // its files, so it follows the previewed sizes.
  std::vector<uint64_t> freeMB;
  for (const auto& p : vt::test::SfdiskJson(Img1())) {
    const std::string out = JudgeFat(p.start, p.size);
    EXPECT_EQ(sizeAt[p.start], p.size);
    freeMB.push_back(FsckValue(out, "free") * FsckValue(out, "cluster") / 1048576);
  }
  EXPECT_EQ(filesSeen, 62);
  ASSERT_EQ(freeMB.size(), 3u);
  for (size_t i = 0; i < freeMB.size(); ++i) EXPECT_GT(freeMB[i], 0u) << i;
}

class Reclaim : public WizardMachine {};

TEST_F(Reclaim, SmallerClustersAndANewPartition) {
  MakeMachine("512M");
  // 18 cylinders of FAT16 with 32 KB clusters, 120 small files.
  vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(18 * C - 63) + ", type=6\n");
  MkFat(63, 18 * C - 63, {"-F", "16", "-s", "64"}, "SLACK");
  AddFiles(63, 120, 1500, "S");
  Boot();
  Open();
  auto* w = new TfrmReclaim(form);
  ShowWizard(*w);
  w->btnNextClick();
  w->DrivePage()->lstDrives->SetItemIndex(1);
  const uint32_t amount = gEngine->GetDrive(1)->GetTotalReclaimable();
  ASSERT_GT(amount, 0u);
  w->btnNextClick();
  ASSERT_EQ(w->CurrentIndex(), 6);
  auto* c = dynamic_cast<TfrmReclaimConfirmOptimize*>(w->CurrentPage());
  EXPECT_EQ(c->lblSpace->text(), wiz::MB(amount) + QStringLiteral(" MB"));
  EXPECT_EQ(w->btnNext->text(), QStringLiteral("&Finish"));
  Shot(*w, "reclaim-confirm");
  w->btnNextClick();
  EXPECT_FALSE(w->isVisible());
  w->Free();
  ASSERT_TRUE(ApplyQueue());
  EXPECT_EQ(vt::test::Run({"sfdisk", "--verify", Img1()}).status, 0);
  const auto parts = vt::test::SfdiskJson(Img1());
  bool slack = false, fresh = false, extended = false;
  for (const auto& p : parts) {
    if (p.type == 5 || p.type == 0xF) {
      extended = true;
      continue;
    }
    const std::string out = JudgeFat(p.start, p.size);
    if (p.start == 63) {
      slack = true;
      EXPECT_EQ(FsckValue(out, "cluster"), 16384u) << out;
    } else {
      fresh = true;
      EXPECT_TRUE(p.type == 1 || p.type == 4 || p.type == 6) << p;
    }
  }
  EXPECT_TRUE(slack);
  EXPECT_TRUE(fresh);
  EXPECT_TRUE(extended) << "the new partition is a logical one";
  EXPECT_EQ(filesSeen, 120);
}

TEST_F(Reclaim, NothingToReclaimAndARefusal) {
  MakeMachine("256M");
  // 14 cylinders of FAT16 with 4 KB clusters and slack, then three more
  // primaries: the table is full.
  vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(14 * C - 63) + ", type=6\nstart=" + S(14 * C) +
                               ", size=" + S(C) + ", type=83\nstart=" + S(15 * C) + ", size=" + S(C) +
                               ", type=83\nstart=" + S(16 * C) + ", size=" + S(C) + ", type=83\n");
  MkFat(63, 14 * C - 63, {"-F", "16", "-s", "8"}, "OLD");
  AddFiles(63, 20, 1000, "N");
  Boot();
  const std::string before = vt::test::Sha256(Img1());
  Open();
  // Disk 1 (C:, ntmachine's): nothing to reclaim when its clusters are small;
  // a disk without FAT has nothing either.  Here: the page and its Finish.
  auto* w = new TfrmReclaim(form);
  ShowWizard(*w);
  w->btnNextClick();
  VDrive* d0 = gEngine->GetDrive(0);
  if (d0->GetTotalReclaimable() == 0) {
    w->DrivePage()->lstDrives->SetItemIndex(0);
    w->btnNextClick();
    EXPECT_EQ(w->CurrentIndex(), 7);
    EXPECT_EQ(w->btnNext->text(), QStringLiteral("&Finish"));
    EXPECT_EQ(w->CurrentPage()->findChild<QLabel*>(QStringLiteral("lblContinue"))->text(),
              QStringLiteral("Press Finish to end"));
    Shot(*w, "reclaim-nothing");
    w->btnBackClick();
  }
  // Disk 2: slack, but no room for the new partition: the error is shown,
  // the wizard stays and nothing is queued.
  w->DrivePage()->lstDrives->SetItemIndex(1);
  w->btnNextClick();
  ASSERT_EQ(w->CurrentIndex(), 6);
  boxes.shown.clear();
  w->btnNextClick();
  EXPECT_TRUE(w->isVisible());
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_TRUE(boxes.shown[0].text.startsWith(QStringLiteral("Error #"))) << boxes.shown[0].text.toStdString();
  EXPECT_FALSE(gEngine->HasPendingChanges());
  w->btnCancelClick();
  w->Free();
  // The full table leaves no room for a new partition either: the create
  // wizard goes back to its disk page, the new-OS wizard to its type page.
  auto* c = new TfrmCreate(form);
  ShowWizard(*c);
  c->btnNextClick();
  c->DrivePage()->lstDrives->SetItemIndex(1);
  c->btnNextClick();
  boxes.shown.clear();
  c->btnNextClick();
  EXPECT_EQ(c->CurrentIndex(), 1);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Can't create partition"));
  EXPECT_EQ(boxes.shown[0].text, QStringLiteral("A new partition could not be created on disk 2.  You may have already "
                                                "reached the limit of 4 primary partitions per disk."));
  c->btnCancelClick();
  c->Free();
  auto* n = new TfrmNewOS(form);
  ShowWizard(*n);
  n->btnNextClick();
  n->DrivePage()->lstDrives->SetItemIndex(1);
  n->btnNextClick();
  n->btnNextClick();
  boxes.shown.clear();
  n->btnNextClick();
  EXPECT_EQ(n->CurrentIndex(), 3);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_TRUE(boxes.shown[0].text.startsWith(QStringLiteral("A new partition could not be created on disk 2.\n\n")));
  n->btnCancelClick();
  n->Free();
  EXPECT_FALSE(gEngine->HasPendingChanges());
  EXPECT_EQ(vt::test::Sha256(Img1()), before);
}

TEST_F(Reclaim, ADiskWithoutFatHasNothingToReclaim) {
  MakeMachine("256M");
  vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(10 * C - 63) + ", type=83\n");
  Boot();
  const std::string before = vt::test::Sha256(Img1());
  Open();
  auto* w = new TfrmReclaim(form);
  ShowWizard(*w);
  w->btnNextClick();
  w->DrivePage()->lstDrives->SetItemIndex(1);
  w->btnNextClick();
  ASSERT_EQ(w->CurrentIndex(), 7);
  EXPECT_EQ(w->HelpNumber(), 150);
  w->btnNextClick();
  EXPECT_FALSE(w->isVisible());
  w->Free();
  EXPECT_FALSE(gEngine->HasPendingChanges());
  EXPECT_EQ(vt::test::Sha256(Img1()), before);
}

}  // namespace
