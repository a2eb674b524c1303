// The drive page and the advanced-options page over a machine: the drive
// list, the options reset of the two variants, the advanced page's range,
// minimum, reset and its disk map by pixels; the read-only notice and a disk
// without partitions.
#include <QPointer>

#include "tests/gui/wizards/wizmachine.h"

namespace {

using namespace wiztest;

class Advanced : public WizardMachine {
 protected:
  // Disk 1: a FAT32 of 26 cylinders (203.9 MB: the table check wants whole
  // cylinders) holding 10 MB, an extended partition with two FAT16
  // logicals.  Disk 2: an empty table.
  void Layout() {
    MakeMachine("256M", {"64M"});
    const uint32_t fat32 = 26 * C - 63;
    vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(fat32) + ", type=c\nstart=" + S(26 * C) +
                                 ", size=" + S(6 * C) + ", type=5\n");
    Logicals(26 * C, {{26 * C + T, 3 * C - T, 6}, {29 * C + T, 3 * C - T, 6}});
    MkFat(63, fat32, {"-F", "32"}, "BIG32");
    AddFiles(63, 1, 10 * 1048576, "TEN");
    MkFat(26 * C + T, 3 * C - T, {"-F", "16"}, "LOG1");
    MkFat(29 * C + T, 3 * C - T, {"-F", "16"}, "LOG2");
    vt::test::Sfdisk(M().Img(2), "label: dos\n");
    Boot();
    Open();
  }
  VPartition* At(uint32_t start) {
    VDrive* d = gEngine->GetDrive(1);
    for (uint16_t i = 0; i < d->GetPartitionCount(); ++i)
      if (d->GetPartition(i)->Start() == start) return d->GetPartition(i);
    return nullptr;
  }
  // Runs `inside` while the advanced page is up (modal), then closes it.
  void WithAdvanced(TfrmDiskWizard& w, const std::function<void(TfrmAdvanced&)>& inside) {
    bool ran = false;
    QTimer::singleShot(0, &w, [&] {
      TfrmAdvanced* a = w.AdvancedPage();
      ASSERT_NE(a, nullptr);
      ASSERT_TRUE(a->isVisible());
      inside(*a);
      ran = true;
      a->btnOk->click();
    });
    w.DrivePage()->btnAdvanced->click();
    EXPECT_TRUE(ran);
  }
};

TEST_F(Advanced, DriveListAndOptionsReset) {
  Layout();
  auto* w = new TfrmCreate(form);
  ShowWizard(*w);
  w->btnNextClick();
  TColumnList* l = w->DrivePage()->lstDrives;
  ASSERT_EQ(l->Count(), 3);
  EXPECT_EQ(l->ItemIndex(), 0);
  EXPECT_EQ(l->GetStr(0), QStringLiteral("1|") + wiz::MB(gEngine->GetDrive(0)->ulEndSect) + QStringLiteral(" MB|C:"));
  EXPECT_EQ(l->GetStr(1), QStringLiteral("2|") + wiz::MB(gEngine->GetDrive(1)->ulEndSect) + QStringLiteral(" MB|D:, E:, F:"));
  EXPECT_EQ(l->GetStr(2).section(QLatin1Char('|'), 2), QString());  // no lettered partition
  Shot(*w, "advanced-drive-list");
  w->btnCancelClick();
  w->Free();

  // The two variants of the reset on one partition, by used sectors.
  VPartition* p = At(63);
  ASSERT_NE(p, nullptr);
  const uint32_t size = p->Size();
  const struct {
    uint32_t used;
    uint32_t createBits, createMin, spreadBits, spreadMin;
  } rows[] = {
      {0, 8, 204800, 8, 204800},
      {200000, 8, 404800, 8, 404800},
      {250000, 2, size, 8, size},          // used + 100 MB passes the size
      {1100000, 2, size, 8, size},         // used x 1.2 is the larger
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.used);
    p->fs->lUsed = static_cast<int32_t>(r.used);
    uint32_t bits = 0, minimum = 0;
    wiz::ResetOptions(gEngine->GetDrive(1), wiz::OptionsReset::Create);
    p->fs->GetWizardOptions(&bits, &minimum);
    EXPECT_EQ(bits, r.createBits);
    EXPECT_EQ(minimum, r.createMin);
    wiz::ResetOptions(gEngine->GetDrive(1), wiz::OptionsReset::Rebalance);
    p->fs->GetWizardOptions(&bits, &minimum);
    EXPECT_EQ(bits, r.spreadBits);
    EXPECT_EQ(minimum, r.spreadMin);
  }
  EXPECT_EQ(wiz::DefaultMinimum(2000000), 2400000u);
}

TEST_F(Advanced, RangeMinimumResetAndMap) {
  Layout();
  auto* w = new TfrmCreate(form);
  ShowWizard(*w);
  w->btnNextClick();
  w->DrivePage()->lstDrives->SetItemIndex(1);
  VPartition* big = At(63);
  VPartition* log1 = At(26 * C + T);
  ASSERT_TRUE(big && log1);
  WithAdvanced(*w, [&](TfrmAdvanced& a) {
    EXPECT_EQ(a.lblPageHeader->text(), QStringLiteral("Advanced options for disk 2"));
    EXPECT_EQ(a.size(), QSize(515, 352));
    ASSERT_EQ(a.lstPartitions->Count(), 3);
    const QStringList row = a.lstPartitions->GetStr(0).split(QLatin1Char('|'));
    ASSERT_EQ(row.size(), 6);
    EXPECT_EQ(row[0], QStringLiteral("D:"));
    EXPECT_EQ(row[2], QStringLiteral("203.9"));
    EXPECT_EQ(row[5], QStringLiteral("Primary"));
    EXPECT_EQ(a.lstPartitions->GetStr(1).section(QLatin1Char('|'), 5), QStringLiteral("Logical"));
    // A FAT32 volume is at least 525356 sectors: the range runs backwards
    // and the minimum shown is cut to the size.
    EXPECT_EQ(a.lblRange->text(), QStringLiteral("256.5-203.9 (MB)"));
    EXPECT_EQ(a.edtMinSizeMB->text(), QStringLiteral("203.9"));
    EXPECT_TRUE(a.chkAllowMove->isChecked());
    EXPECT_TRUE(a.chkAllowResize->isChecked());
    EXPECT_TRUE(a.edtMinSizeMB->isEnabled());
    // A logical smaller than its minimum: resizing is off in this variant.
    a.lstPartitions->SetItemIndex(1);
    EXPECT_FALSE(a.chkAllowResize->isChecked());
    EXPECT_FALSE(a.edtMinSizeMB->isEnabled());
    a.lstPartitions->SetItemIndex(0);
    // Typed 350.9: 350 MB is stored, the shown value stays clamped.
    a.edtMinSizeMB->setText(QStringLiteral("350.9"));
    a.edtMinSizeMBExit();
    uint32_t bits = 0, minimum = 0;
    big->fs->GetWizardOptions(&bits, &minimum);
    EXPECT_EQ(minimum, 716800u);
    EXPECT_EQ(a.edtMinSizeMB->text(), QStringLiteral("203.9"));
    // Reset answered No changes nothing.
    boxes.answers = {IDNO};
    a.btnResetClick();
    ASSERT_FALSE(boxes.shown.empty());
    EXPECT_EQ(boxes.shown.back().text, QStringLiteral("Reset all settings to default?"));
    EXPECT_EQ(boxes.shown.back().caption, QStringLiteral("Confirm"));
    EXPECT_EQ(boxes.shown.back().flags, MB_YESNO | MB_ICONQUESTION);
    big->fs->GetWizardOptions(&bits, &minimum);
    EXPECT_EQ(minimum, 716800u);
    // The move and resize boxes store their bits.
    a.chkAllowMove->click();
    big->fs->GetWizardOptions(&bits, nullptr);
    EXPECT_EQ(bits & 1, 1u);
    a.chkAllowResize->click();
    big->fs->GetWizardOptions(&bits, nullptr);
    EXPECT_EQ(bits & 2, 2u);
    EXPECT_FALSE(a.edtMinSizeMB->isEnabled());
    boxes.answers = {IDYES};
    a.btnResetClick();
    big->fs->GetWizardOptions(&bits, &minimum);
    EXPECT_EQ(bits, 8u);
    EXPECT_TRUE(a.chkAllowResize->isChecked());
    a.lstPartitions->SetItemIndex(0);
    // The map: the logicals inside the extended box, 3 pixels in and apart.
    ASSERT_NE(a.map, nullptr);
    const QList<TPartPanel*>& boxes = a.map->Boxes();
    TPartPanel* ext = nullptr;
    std::vector<TPartPanel*> logicals;
    for (TPartPanel* b : boxes) {
      if (b->FSType() == fsExtended) ext = b;
      else if (ext && b->parentWidget() == ext) logicals.push_back(b);
    }
    ASSERT_NE(ext, nullptr);
    ASSERT_EQ(logicals.size(), 2u);
    EXPECT_EQ(logicals[0]->pos(), QPoint(3, 3));
    EXPECT_EQ(logicals[1]->x(), logicals[0]->x() + logicals[0]->width() + 3);
    EXPECT_EQ(logicals[0]->height(), ext->height() - 6);
    EXPECT_GE(logicals[0]->width(), 19);
    EXPECT_EQ(logicals[0]->Caption(), QStringLiteral("E:"));
    const QImage img = Shot(a, "advanced-page");
    const QPoint host = a.pnlCurrent->pos();
    const QPoint l0 = host + ext->pos() + logicals[0]->pos() + QPoint(logicals[0]->width() / 2, logicals[0]->height() - 4);
    EXPECT_EQ(guitest::At(img, l0.x(), l0.y()), logicals[0]->Color());
    const QPoint gap = host + ext->pos() + QPoint(logicals[1]->x() - 2, ext->height() / 2);
    EXPECT_EQ(guitest::At(img, gap.x(), gap.y()), ext->Color());
    EXPECT_TRUE(ext->toolTip().contains(QStringLiteral("Type: Extended")));
  });
  log1->fs->SetWizardOptions(0, 0);
  w->btnCancelClick();
  w->Free();

  // The rebalance variant keeps a small partition resizable.
  auto* r = new TfrmRebalance(form);
  ShowWizard(*r);
  r->btnNextClick();
  r->DrivePage()->lstDrives->SetItemIndex(1);
  WithAdvanced(*r, [&](TfrmAdvanced& a) {
    a.lstPartitions->SetItemIndex(1);
    EXPECT_TRUE(a.chkAllowResize->isChecked());
    EXPECT_EQ(a.edtMinSizeMB->text(), wiz::MB(log1->Size()));
  });
  r->btnCancelClick();
  r->Free();
  EXPECT_FALSE(gEngine->HasPendingChanges());
}

TEST_F(Advanced, ReadOnlyDiskAndNoPartitions) {
  Layout();
  auto* w = new TfrmCreate(form);
  ShowWizard(*w);
  w->btnNextClick();
  // Disk 3 has no partition: the advanced page is not shown.
  w->DrivePage()->lstDrives->SetItemIndex(2);
  boxes.shown.clear();
  w->DrivePage()->btnAdvanced->click();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, QStringLiteral("There are no partitions on selected drive"));
  EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Vantorel"));
  EXPECT_EQ(boxes.shown[0].flags, MB_OK | MB_ICONINFORMATION);
  // A read-only disk: the notice, and the wizard stays.
  gEngine->GetPreferences()->SetDriveReadOnly(1, 1);
  ASSERT_TRUE(gEngine->GetDrive(1)->IsReadOnly());
  w->DrivePage()->lstDrives->SetItemIndex(1);
  boxes.shown.clear();
  w->btnNextClick();
  EXPECT_EQ(w->CurrentIndex(), 1);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text,
            QStringLiteral("The drive you selected is marked as Read-Only in preferences, and is not available."));
  EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Vantorel"));
  EXPECT_EQ(boxes.shown[0].flags, MB_OK | MB_ICONINFORMATION);
  EXPECT_EQ(w->btnNext->text(), QStringLiteral("&Next >"));
  EXPECT_TRUE(w->btnBack->isEnabled());
  gEngine->GetPreferences()->SetDriveReadOnly(1, 0);
  w->btnCancelClick();
  w->Free();
}

// A map is drawn without letting messages through: a click queued meanwhile
// (here a timer that would free the host) waits until the drawing is done.
TEST_F(Advanced, TheMapDrawsWithoutProcessingMessages) {
  Layout();
  auto* host = new QFrame();
  host->setGeometry(0, 0, 340, 30);
  host->show();
  QPointer<QFrame> alive(host);
  bool fired = false;
  QTimer::singleShot(0, host, [&] {
    fired = true;
    host->deleteLater();
  });
  VLayoutEntry* list = gEngine->GetDrive(1)->CreateLayoutList();
  TDriveMap map(host);
  map.SetDrive(1);
  map.SetList(list);
  map.Refresh();
  EXPECT_FALSE(fired);
  EXPECT_FALSE(alive.isNull());
  EXPECT_FALSE(map.Boxes().isEmpty());
  VDrive::FreeLayoutList(list);
  map.setParent(nullptr);
  QApplication::processEvents();
  EXPECT_TRUE(fired);
}

}  // namespace
