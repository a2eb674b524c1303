// The create-partition wizard over a disk that mkfs.fat and mcopy filled:
// its moves, its checks, its preview and Finish, judged after Apply by
// sfdisk, fsck.fat, fatlabel and the files' digests.
#include "tests/gui/wizards/wizmachine.h"

namespace {

using namespace wiztest;

class CreateWizard : public WizardMachine {
 protected:
  // Disk 1: one FAT16 partition filling it, 40 files of 64 KB.
  void FullFatDisk() {
    MakeMachine("256M");
    const uint32_t cyls = 256u * 2048u / C;
    vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(cyls * C - 63) + ", type=6\n");
    MkFat(63, cyls * C - 63, {"-F", "16"}, "OLDDATA");
    AddFiles(63, 40, 65536, "F");
    Boot();
    Open();
  }
  TfrmCreate* NewWizard() {
    auto* w = new TfrmCreate(form);
    ShowWizard(*w);
    return w;
  }
  // From the welcome page to the label page on disk 2 with FAT.
  void ToLabelPage(TfrmCreate& w) {
    w.btnNextClick();
    w.DrivePage()->lstDrives->SetItemIndex(1);
    w.btnNextClick();
    ASSERT_EQ(w.CurrentIndex(), 2);
    w.btnNextClick();
    ASSERT_EQ(w.CurrentIndex(), 4);
    w.btnNextClick();
    ASSERT_EQ(w.CurrentIndex(), 5);
  }
};

TEST_F(CreateWizard, FinishThenApplyMakesTheNewMapsPartition) {
  FullFatDisk();
  TfrmCreate* w = NewWizard();
  ToLabelPage(*w);
  Shot(*w, "create-label");
  TfrmCreateSize* size = w->SizePage();
  EXPECT_GT(size->suggested, 0u);
  EXPECT_EQ(size->edtSize->text(), wiz::MB(size->suggested));
  w->LabelPage()->edtLabel->setText(QStringLiteral("DATA"));
  w->btnNextClick();
  ASSERT_EQ(w->CurrentIndex(), 6);
  EXPECT_TRUE(boxes.shown.empty()) << boxes.shown[0].text.toStdString();
  TfrmCreateConfirm* c = w->ConfirmPage();
  ASSERT_TRUE(c->previewOk);
  EXPECT_EQ(c->lblDrive->text(), QStringLiteral("2"));
  EXPECT_EQ(c->lblLabel->text(), QStringLiteral("DATA"));
  EXPECT_EQ(c->lblFileSystemType->text(), QStringLiteral("FAT"));
  EXPECT_EQ(c->lblSize->text(), wiz::MB(w->PlannedSectors()) + QStringLiteral(" MB"));
  EXPECT_EQ(w->btnNext->text(), QStringLiteral("&Finish"));
  EXPECT_TRUE(w->btnNext->isEnabled());
  Shot(*w, "create-confirm");
  // The "New" map is the planner's proposal: kept here to judge the disk.
  VDrive* d = gEngine->GetDrive(1);
  VLayoutEntry* proposal = nullptr;
  ASSERT_EQ(d->PreviewLayout(0, static_cast<int>(d->ulEndSect / 20), FS_FAT, 0, w->PlannedSectors(), "DATA", &proposal), 1);
  const auto expected = Places(proposal);
  int entries = 0;
  for (const VLayoutEntry* e = proposal; e; e = e->next) ++entries;
  VDrive::FreeLayoutList(proposal);
  EXPECT_EQ(c->mapNew->Boxes().size(), entries);
  EXPECT_EQ(c->mapCurrent->Boxes().size(), d->GetPartitionCount());
  w->btnNextClick();  // Finish
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(gEngine->HasPendingChanges());
  w->Free();
  ASSERT_TRUE(ApplyQueue());
  EXPECT_EQ(vt::test::Run({"sfdisk", "--verify", Img1()}).status, 0);
  EXPECT_EQ(SfdiskPlaces(), expected);
  int fats = 0;
  for (const auto& p : vt::test::SfdiskJson(Img1())) {
    if (p.type == 5 || p.type == 0xF) continue;
    ++fats;
    JudgeFat(p.start, p.size);
    const std::string label = Label(p.start, p.size);
    EXPECT_TRUE(label == "DATA" || label == "OLDDATA") << label;
  }
  EXPECT_EQ(fats, 2);
  EXPECT_EQ(filesSeen, 40);
}

TEST_F(CreateWizard, AFailedPreviewKeepsFinishOffAndQueuesNothing) {
  FullFatDisk();
  TfrmCreate* w = NewWizard();
  ToLabelPage(*w);
  // Nothing may move or shrink: no room is left.
  VDrive* d = gEngine->GetDrive(1);
  for (uint16_t i = 0; i < d->GetPartitionCount(); ++i)
    if (VPartition* p = d->GetPartition(i); p->fs && !p->IsFree()) p->fs->SetWizardOptions(3, p->Size());
  w->LabelPage()->edtLabel->setText(QStringLiteral("DATA"));
  w->btnNextClick();
  EXPECT_EQ(w->CurrentIndex(), 6);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Can't create partition"));
  EXPECT_EQ(boxes.shown[0].text,
            QStringLiteral("A new partition could not be created on drive 2.\n\nChanging the advanced settings may "
                           "allow a new partition to be created."));
  EXPECT_EQ(boxes.shown[0].flags, MB_OK | MB_ICONERROR);
  EXPECT_FALSE(w->btnNext->isEnabled());
  EXPECT_TRUE(w->btnBack->isEnabled());
  Shot(*w, "create-preview-failed");
  w->btnNextClick();  // a click that reaches it anyway does nothing
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(gEngine->HasPendingChanges());
  w->btnCancelClick();
  EXPECT_FALSE(gEngine->HasPendingChanges());
  w->Free();

  // A preview that passed, then a planner that refuses at Finish (the
  // options changed meanwhile): the same message, the wizard stays.
  w = NewWizard();
  ToLabelPage(*w);
  w->LabelPage()->edtLabel->setText(QStringLiteral("DATA"));
  boxes.shown.clear();
  w->btnNextClick();
  ASSERT_EQ(w->CurrentIndex(), 6);
  ASSERT_TRUE(w->ConfirmPage()->previewOk);
  ASSERT_TRUE(boxes.shown.empty());
  for (uint16_t i = 0; i < d->GetPartitionCount(); ++i)
    if (VPartition* p = d->GetPartition(i); p->fs && !p->IsFree()) p->fs->SetWizardOptions(3, p->Size());
  w->btnNextClick();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->CurrentIndex(), 6);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_TRUE(boxes.shown[0].text.startsWith(QStringLiteral("A new partition could not be created on drive 2.")));
  EXPECT_EQ(w->btnNext->text(), QStringLiteral("&Finish"));
  EXPECT_FALSE(gEngine->HasPendingChanges());
  w->btnCancelClick();
  w->Free();
}

// The size is planned in whole megabytes: what is checked and shown.
TEST_F(CreateWizard, SizeAndLabelChecks) {
  FullFatDisk();
  TfrmCreate* w = NewWizard();
  ToLabelPage(*w);
  w->btnBackClick();
  ASSERT_EQ(w->CurrentIndex(), 4);
  TfrmCreateSize* s = w->SizePage();
  const double mn = s->lblMinSize->text().toDouble();
  const double mx = s->lblMaxSize->text().toDouble();
  // Below the minimum once the fraction is dropped: refused, showing the
  // planned whole megabytes.
  s->lblMinSize->setText(QString::number(std::floor(mn) + 0.5, 'f', 1));
  s->edtSize->setText(QString::number(std::floor(mn) + 0.9, 'f', 1));
  boxes.shown.clear();
  w->btnNextClick();
  EXPECT_EQ(w->CurrentIndex(), 4);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Invalid size"));
  EXPECT_EQ(boxes.shown[0].text, QStringLiteral("You entered a size of %1 MB, which is invalid.\n\nEnter a size from %2 MB to %3 MB.")
                                     .arg(QString::number(std::floor(mn), 'f', 1), QString::number(std::floor(mn) + 0.5, 'f', 1),
                                          s->lblMaxSize->text()));
  s->lblMinSize->setText(wiz::MB(s->minSize));
  // The bounds themselves pass; a text that is no number is refused.
  for (const QString& t : {QString::number(std::ceil(mn)), QString::number(std::floor(mx)), QStringLiteral("12x")}) {
    SCOPED_TRACE(t.toStdString());
    s->edtSize->setText(t);
    boxes.shown.clear();
    w->ShowPage(4);
    s->edtSize->setText(t);
    w->btnNextClick();
    const bool number = t != QStringLiteral("12x");
    EXPECT_EQ(w->CurrentIndex(), number ? 5 : 4);
    EXPECT_EQ(boxes.shown.size(), number ? 0u : 1u);
    if (number) {
      EXPECT_EQ(w->PlannedMB(), t.toUInt());
    }
  }
  // Labels: FAT refuses a leading blank (973) and the reserved characters
  // (972) through the bridge; NTFS keeps a leading blank, trims the end,
  // and takes 32 characters that FAT cuts to 11.
  w->ShowPage(5);
  const struct {
    bool ntfs;
    const char* typed;
    int error;
    const char* kept;
  } rows[] = {
      {false, " DATA", 973, nullptr}, {false, "DA*TA", 972, nullptr}, {false, "A.B", 972, nullptr},
      {false, "DATA  ", 0, "DATA"},   {true, " DATA  ", 0, " DATA"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.typed);
    (r.ntfs ? w->FSPage()->btnNTFS : w->FSPage()->btnFAT)->setChecked(true);
    w->ShowPage(5);
    w->LabelPage()->edtLabel->setText(QString::fromLatin1(r.typed));
    boxes.shown.clear();
    w->btnNextClick();
    if (r.error) {
      EXPECT_EQ(w->CurrentIndex(), 5);
      ASSERT_EQ(boxes.shown.size(), 1u);
      EXPECT_TRUE(boxes.shown[0].text.startsWith(QStringLiteral("Error #%1").arg(r.error)) ||
                  boxes.shown[0].text.contains(QString::number(r.error)))
          << boxes.shown[0].text.toStdString();
    } else {
      EXPECT_EQ(w->CurrentIndex(), 6);
      EXPECT_EQ(w->LabelPage()->edtLabel->text(), QString::fromLatin1(r.kept));
      w->btnBackClick();
    }
  }
  w->FSPage()->btnNTFS->setChecked(true);
  w->ShowPage(5);
  w->LabelPage()->edtLabel->setText(QString(32, QLatin1Char('N')));
  EXPECT_EQ(w->LabelPage()->edtLabel->text().size(), 32);
  w->FSPage()->btnFAT->setChecked(true);
  w->ShowPage(5);
  EXPECT_EQ(w->LabelPage()->edtLabel->text(), QString(11, QLatin1Char('N')));
  w->btnCancelClick();
  EXPECT_FALSE(gEngine->HasPendingChanges());
  w->Free();
}

}  // namespace
