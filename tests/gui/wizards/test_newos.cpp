// The prepare-for-new-OS wizard: the systems' file systems and sizes, its
// size and label checks, and a new primary partition after Apply.
#include "tests/gui/wizards/wizmachine.h"

namespace {

using namespace wiztest;

class NewOS : public WizardMachine {
 protected:
  // Disk 1: a small FAT16 that may not shrink (its minimum is above its
  // size) and free space behind it.
  void Layout(uint32_t fatCyls = 6) {
    // The partition ends on a cylinder boundary, and what lies behind it stays free for the new
    // one.
    MakeMachine("256M");
    vt::test::Sfdisk(Img1(), "label: dos\nstart=63, size=" + S(fatCyls * C - 63) + ", type=6\n");
    MkFat(63, fatCyls * C - 63, {"-F", "16"}, "KEEP");
    AddFiles(63, 5, 100000, "K");
    Boot();
    Open();
  }
  // Walks to the system page with the second disk chosen. A wrong page is only recorded and the
  // wizard is returned all the same; the caller has to free it.
  TfrmNewOS* ToOSPage() {
    auto* w = new TfrmNewOS(form);
    ShowWizard(*w);
    w->btnNextClick();
    w->DrivePage()->lstDrives->SetItemIndex(1);
    w->btnNextClick();
    EXPECT_EQ(w->CurrentIndex(), 2);
    return w;
  }
  // The order is FAT, FAT32, NTFS, Linux, HPFS, and the rows of the test below must list their
  // values the same way.
  static std::vector<bool> Offered(TfrmCreateFS* f) {
    return {f->btnFAT->isEnabled(), f->btnFAT32->isEnabled(), f->btnNTFS->isEnabled(), f->btnLinux->isEnabled(),
            f->btnHPFS->isEnabled()};
  }
};

TEST_F(NewOS, SystemsOfferTheirFileSystems) {
  Layout();
  TfrmNewOS* w = ToOSPage();
  TfrmNewOSOS* os = w->OSPage();
  // The order of the rows matters, as one wizard runs them all and carries its choice along. Linux
  // has to move the choice off FAT, and OS/2 after it has to bring it back from Ext2.
  const struct {
    QRadioButton* pick;
    std::vector<bool> offered;
    uint8_t chosen;
  } rows[] = {
      {os->btnWin95, {true, true, false, false, false}, FS_FAT},
      {os->btnLinux, {false, false, false, true, false}, FS_EXT2},
      {os->btnOS2, {true, false, false, false, true}, FS_FAT},
      {os->btnWinNT, {true, false, true, false, false}, FS_FAT},
      {os->btnDOS, {true, false, false, false, false}, FS_FAT},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pick->text().toStdString());
    r.pick->setChecked(true);
    w->btnNextClick();
    ASSERT_EQ(w->CurrentIndex(), 3);
    EXPECT_EQ(Offered(w->FSPage()), r.offered);
    EXPECT_EQ(w->FSPage()->FSCode(), r.chosen);
    Shot(*w, ("newos-fs-" + r.pick->objectName().toStdString()).c_str());
    // Back to the system page, where the next row makes its pick.
    w->btnBackClick();
  }
  // FAT32 chosen for Windows 95/98, then Windows NT: the choice moves to FAT.
  os->btnWin95->setChecked(true);
  w->btnNextClick();
  // FAT32 is not offered for Windows NT, so a choice simply carried over would name a button that
  // is disabled.
  w->FSPage()->btnFAT32->setChecked(true);
  w->btnBackClick();
  os->btnWinNT->setChecked(true);
  w->btnNextClick();
  EXPECT_EQ(w->FSPage()->FSCode(), FS_FAT);
  w->btnCancelClick();
  w->Free();
}

TEST_F(NewOS, SizesLabelsAndANewPrimary) {
  // 26 free cylinders: about 200 MB.
  Layout(6);
  VDrive* d = gEngine->GetDrive(1);
  TfrmNewOS* w = ToOSPage();
  // Linux needs 250 MB: refused with what is there, back to the type page.
  w->OSPage()->btnLinux->setChecked(true);
  w->btnNextClick();
  // Cleared so that only the boxes of the next step are counted.
  boxes.shown.clear();
  w->btnNextClick();
  uint32_t mn = 0, mx = 0, sg = 0;
  // Asks the engine for the same range the wizard should have used, so the expected message
  // follows the real disk and not a fixed number.
  ASSERT_NE(d->GetCreateSizeRange(1, static_cast<int>(d->ulEndSect / 20), FS_EXT2, 4, &mn, &mx, &sg), 0);
  // 512000 sectors are 250 MB. If the disk had that much room, the refusal checked below would not
  // be due.
  ASSERT_LT(mx, 512000u);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Not enough space available"));
  EXPECT_EQ(boxes.shown[0].text,
            QStringLiteral("The operating system you selected requires at least 250.0 MB to install.\n\nThe maximum "
                           "size available is only %1 MB.\n\nChanging advanced options may free up more space.")
                .arg(QString::number(mx / 2048.0, 'f', 1)));
  EXPECT_EQ(w->CurrentIndex(), 3);
  // DOS: 30 MB suggested.
  w->btnBackClick();
  w->OSPage()->btnDOS->setChecked(true);
  w->btnNextClick();
  boxes.shown.clear();
  w->btnNextClick();
  // Page 4 is passed over, so Next leads from 3 straight to 5.
  ASSERT_EQ(w->CurrentIndex(), 5);
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_EQ(w->SizePage()->edtSize->text(), QStringLiteral("30.0"));
  EXPECT_EQ(w->SizePage()->lblRecommended->text(), QStringLiteral("30.0"));
  Shot(*w, "newos-size");
  // A size that is no number reads as 0: refused.
  w->SizePage()->edtSize->setText(QStringLiteral("abc"));
  w->btnNextClick();
  // The list was empty before this Next, so the one box comes from the bad size.
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Invalid size"));
  EXPECT_TRUE(boxes.shown[0].text.startsWith(QStringLiteral("You entered a size of 0.0 MB")));
  w->SizePage()->edtSize->setText(QStringLiteral("30"));
  w->btnNextClick();
  ASSERT_EQ(w->CurrentIndex(), 6);
  // Labels: a hyphen is refused, a blank passes.
  const struct {
    const char* text;
    bool ok;
  } labels[] = {{"WIN-95", false}, {"WIN 95", true}};
  // The refused label must come first: the good one moves the wizard on to page 7, and the label
  // page is then no longer the one Next checks.
  for (const auto& l : labels) {
    SCOPED_TRACE(l.text);
    boxes.shown.clear();
    w->LabelPage()->edtLabel->setText(QString::fromLatin1(l.text));
    w->btnNextClick();
    if (l.ok) {
      EXPECT_EQ(w->CurrentIndex(), 7);
      EXPECT_TRUE(boxes.shown.empty());
    } else {
      EXPECT_EQ(w->CurrentIndex(), 6);
      ASSERT_EQ(boxes.shown.size(), 1u);
      EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Invalid label"));
      EXPECT_EQ(boxes.shown[0].text, QStringLiteral("The label you entered has invalid characters. Only the letters "
                                                    "A-Z and the numbers 0-9 are acceptable."));
    }
  }
  Shot(*w, "newos-bootman");
  w->btnNextClick();
  ASSERT_EQ(w->CurrentIndex(), 8);
  auto* c = w->ConfirmPage();
  ASSERT_TRUE(c->previewOk);
  EXPECT_EQ(c->lblOS->text(), QStringLiteral("DOS / Windows 3.x"));
  EXPECT_EQ(c->lblSize->text(), QStringLiteral("30.0 MB"));
  EXPECT_EQ(c->lblLabel->text(), QStringLiteral("WIN 95"));
  Shot(*w, "newos-confirm");
  // Taken before Finish, which only queues the work; the disk is compared again after ApplyQueue
  // has run.
  const auto before = vt::test::SfdiskJson(Img1());
  w->btnNextClick();
  EXPECT_FALSE(w->isVisible());
  w->Free();
  ASSERT_TRUE(ApplyQueue());
  EXPECT_EQ(vt::test::Run({"sfdisk", "--verify", Img1()}).status, 0);
  const auto after = vt::test::SfdiskJson(Img1());
  ASSERT_EQ(after.size(), before.size() + 1);
  bool found = false;
  for (const auto& p : after) {
    // The old partition must still start at sector 63 and pass the check; anything else in the
    // table is the new one.
    if (p.start == 63) {
      JudgeFat(p.start, p.size);
      continue;
    }
    found = true;
    // The new partition must end within the first 1024 cylinders.
    EXPECT_LE(p.start + p.size, 1024u * C) << "a new primary";
    // Types 1, 4 and 6 are FAT12, small FAT16 and FAT16, any of which suits a DOS partition of
    // this size.
    EXPECT_TRUE(p.type == 1 || p.type == 4 || p.type == 6) << p;
    // Partitions end on cylinders of nearly 8 MB, so the size may miss the 30 MB asked for by
    // about one cylinder.
    EXPECT_NEAR(static_cast<double>(p.size) / 2048.0, 30.0, 8.0);
    JudgeFat(p.start, p.size);
    EXPECT_EQ(Label(p.start, p.size), "WIN 95");
  }
  EXPECT_TRUE(found);
  // These are the five files Layout wrote: the old partition lost none and the new one adds none.
  EXPECT_EQ(filesSeen, 5);
}

}  // namespace
