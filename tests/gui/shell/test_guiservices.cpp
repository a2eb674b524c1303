// The GUI services object and number helpers, the bridge's texts and boxes,
// and the progress dialog run by a scripted item.
#include <QLocale>
#include <QTest>

#include <clocale>
#include <cstring>

#include "engine/core/kernel/progress.h"
#include "engine/core/msgs/btformat.h"
#include <QTimer>
#include "engine/core/msgs/errtext.h"
#include "gui/dialogs/cibase.h"
#include "gui/shell/dlgprogress.h"
#include "gui/shell/guinum.h"
#include "gui/shell/vtbridge.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "tests/gui/guitest.h"
#include "gui/dialogs/vmodelqt.h"

namespace {

// A slot of the model without an engine behind it: entry and file system only.
struct Slot {
  // The default letter '*' stands for no drive letter: the caption of such a slot begins with its
  // label, as TypeTextsShortAndLong checks at its end. The 409600 sectors make 200 MB at 512 bytes
  // each.
  Slot(uint8_t type, uint8_t fsType, char letter = '*', const char* label = "", uint32_t cls = VCLASS_PRIMARY,
       uint8_t boot = 0) {
    // The partition is made first, because the file system made next is given a pointer to it.
    p = std::make_unique<VPartition>(nullptr, 0, new VMbrEntry(boot, type, 63, 409600, nullptr), cls, 0);
    p->fs = new VFileSystem(p.get(), letter, fsType);
    // The length goes in without the terminating zero, so the default label "" has length 0.
    p->fs->SetVolLabel(label, static_cast<uint32_t>(std::strlen(label)), 0);
  }
  // Owns the partition. The tests pass p.get() on, so a Slot has to live as long as that pointer
  // is in use.
  std::unique_ptr<VPartition> p;
};

// Each case becomes a Slot whose type text is asked for twice, short and long. Each text is
// compared before the next call, so no returned pointer is kept across calls.
TEST(GuiServices, TypeTextsShortAndLong) {
  VT_GUI g;
  struct Case {
    uint8_t type, fs;
    const char* shortText;
    const char* longText;
  };
  // Type byte and file system decide together: 0x06 reads FAT16B with FS_FAT but Unformatted with
  // FS_UNFORMATTED. For 0x16 the short form says Hidden FAT and only the long one FAT16B. The
  // unnamed 0x42 shows its number in the short form and nothing behind the two blanks in the long
  // one; free space has no hex number at all.
  const Case cases[] = {
      {0x06, FS_FAT, "FAT16B", "06 (Hex)  FAT16B"},
      {0x16, FS_FAT, "Hidden FAT", "16 (Hex)  Hidden FAT16B"},
      {0x1B, FS_FAT32, "Hidden FAT32", "1B (Hex)  Hidden FAT32"},
      {0x17, FS_NTFS, "Hidden NTFS", "17 (Hex)  Hidden NTFS"},
      {0x42, 0x42, "Type 42", "42 (Hex)  "},
      {0x82, FS_LINUX_SWAP, "Linux Swap", "82 (Hex)  Linux Swap"},
      {0x83, FS_EXT2, "Linux Ext2", "83 (Hex)  Linux Ext2"},
      {0x05, FS_EXTENDED, "Extended", "05 (Hex)  Extended"},
      {0x06, FS_UNFORMATTED, "Unformatted", "06 (Hex)  Unformatted"},
      {0x00, FS_FREE, "Free Space", "Free Space"},
  };
  for (const Case& c : cases) {
    Slot s(c.type, c.fs);
    // The cast makes a failure print the type as a hex number; a plain uint8_t would come out as a
    // character.
    EXPECT_STREQ(g.GetTypeText(s.p.get(), true), c.shortText) << std::hex << int(c.type);
    EXPECT_STREQ(g.GetTypeText(s.p.get(), false), c.longText) << std::hex << int(c.type);
  }
  // The caption joins letter, label and the short type text in brackets.
  Slot lettered(0x06, FS_FAT, 'E', "DATA");
  EXPECT_STREQ(g.GetPartitionCaption(lettered.p.get()), "E:DATA (FAT16B)");
  Slot unlettered(0x16, FS_FAT, '*', "OLD");
  EXPECT_STREQ(g.GetPartitionCaption(unlettered.p.get()), "OLD (Hidden FAT)");
}

TEST(GuiServices, NumbersColoursAndLabels) {
  // 100 sectors are 0.0488 MB and round to 0.0, 103 are 0.0503 MB and round to 0.1; 409600 / 2048
  // is exactly 200.
  EXPECT_EQ(SectorsToMB(100), 0.0);
  EXPECT_EQ(SectorsToMB(103), 0.1);
  EXPECT_EQ(SectorsToMB(409600), 200.0);
  // The exact binary value decides a tie: 4016.25 is exact and goes to even.
  EXPECT_EQ(RoundToTenth(4016.25), 4016.2);
  EXPECT_EQ(RoundToTenth(4016.35), 4016.3);  // 4016.3499999...
  int a, b, c;
  // Three equal parts of 33.3 percent round to 33 each, which makes 99; the missing one goes to
  // the middle part.
  CalcPercentages(2048, 2048, 2048, &a, &b, &c);
  EXPECT_EQ((std::array{a, b, c}), (std::array{33, 34, 33}));
  // A total of zero must give three zeros instead of a division by zero.
  CalcPercentages(0, 0, 0, &a, &b, &c);
  EXPECT_EQ((std::array{a, b, c}), (std::array{0, 0, 0}));
  CalcPercentages(100, 2048, 2048, &a, &b, &c);  // below 0.05 MB counts as nothing
  EXPECT_EQ((std::array{a, b, c}), (std::array{0, 50, 50}));
  CalcPercentages(4096, 2048, 4096, &a, &b, &c);  // 40 20 40: first and third, the first
  EXPECT_EQ((std::array{a, b, c}), (std::array{40, 20, 40}));
  CalcPercentages(1000, 1000, 1048, &a, &b, &c);  // 33 33 34
  // Only the sum is checked here: whichever part takes the rounding, the three have to make 100.
  EXPECT_EQ(a + b + c, 100);
  // Qt reads a single '&' in a label or menu text as the mark of a shortcut key, so each one is
  // doubled to be shown.
  EXPECT_EQ(VT_GUI::EscapeAmpersands("A&B"), "A&&B");
  EXPECT_EQ(VT_GUI::EscapeAmpersands("&&"), "&&&&");
  EXPECT_EQ(VT_GUI::GetFSColor(1, FS_FAT32), 0x808000u);
  EXPECT_EQ(VT_GUI::GetFSColor(1, FS_FAT), 0x00FF00u);
  EXPECT_EQ(VT_GUI::GetFSColor(10, FS_EXT2), 0x800080u);
  EXPECT_EQ(VT_GUI::GetFSColor(12, 0x42), 0x000080u);
  EXPECT_EQ(VT_GUI::GetMaxLabelLength(FS_NTFS), 32);
  EXPECT_EQ(VT_GUI::GetMaxLabelLength(FS_EXT2), 16);
  // Swap answers 0, which leaves no room for a label.
  EXPECT_EQ(VT_GUI::GetMaxLabelLength(FS_LINUX_SWAP), 0);
  // 33.3 percent of 1000 is 333; a fraction lost on the way to the whole number would show as 332.
  EXPECT_EQ(VT_GUI::PercentOf(33.3, 1000), 333u);
}

// Formatting and read-back hold under a locale whose decimal mark is a
// comma; only the texts shown take the locale's separators.
TEST(GuiServices, GermanLocale) {
  // setlocale returns null and changes nothing when the locale does not exist, so the skip leaves
  // no setting behind.
  const char* got = std::setlocale(LC_ALL, "de_DE.UTF-8");
  if (!got) GTEST_SKIP() << "de_DE.UTF-8 is not generated (scripts/setup makes it)";
  // Qt does not follow a later setlocale call, so its default locale is switched separately; the C
  // functions and Qt then both use the comma.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  VT_GUI g;
  EXPECT_EQ(SectorsToMB(103), 0.1);
  EXPECT_EQ(SectorsToMB(4193280), 2047.5);
  // With true the text takes the locale's separators for showing; with false it keeps the plain
  // point in every locale.
  EXPECT_STREQ(g.FormatMB(2047.5, true), "2.047,5");
  EXPECT_STREQ(g.FormatMB(2047.5, false), "2047.5");
  // Only the thousands separator goes, which is the point in German; the decimal comma stays.
  EXPECT_STREQ(g.StripSeparators("2.047,5"), "2047,5");
  int a, b, c;
  CalcPercentages(2048, 2048, 2048, &a, &b, &c);
  EXPECT_EQ(b, 34);
  EXPECT_EQ(FormatThousands(10485760), QStringLiteral("10.485.760"));
  // Both locales are set for the whole process, so they are put back here before the last checks;
  // otherwise later tests would format with commas.
  std::setlocale(LC_ALL, "C");
  QLocale::setDefault(QLocale::c());
  // 1234567.25 lies exactly between two tenths and goes to the even one, as 4016.25 does in
  // RoundToTenth.
  EXPECT_STREQ(g.FormatMB(1234567.25, true), "1,234,567.2");
  EXPECT_STREQ(g.StripSeparators("2,047.5"), "2047.5");
}

// ---------------------------------------------------------------------------
// The bridge.

class BridgeTest : public ::testing::Test {
 protected:
  // Boxes go to the scripted service instead of the screen, and the global ui points at this
  // bridge, so calls through ui and calls on bridge reach the same object.
  void SetUp() override {
    Application()->SetMessageBoxService(&boxes);
    previous = ui;
    ui = &bridge;
  }
  // Both globals point into this fixture, whose members are destroyed after TearDown; left in
  // place they would dangle in the next test.
  void TearDown() override {
    ui = previous;
    Application()->SetMessageBoxService(nullptr);
  }
  // Keeps each box in `shown` and presses the buttons that a test has put in `answers`.
  ScriptedMessageBoxes boxes;
  VTCPPB_UIBRIDGE bridge{nullptr};
  UIBRIDGE* previous = nullptr;
};

TEST_F(BridgeTest, AnswersPerKind) {
  struct Case {
    const char* slot;
    uint32_t kind;
    int boxAnswer;
    int answer;
    unsigned flags;  // -1: no box
  };
  // The kind picks the icon: 0 none, 1 information, 2 exclamation, 3 question. For a kind without
  // a box MessageBox still answers 0, but OKCancel answers 7, the same as a pressed Cancel, so
  // nothing is taken as agreed to.
  const Case cases[] = {
      {"MessageBox", 0, IDOK, 0, MB_OK},
      {"MessageBox", 1, IDOK, 0, MB_OK | MB_ICONINFORMATION},
      {"MessageBox", 2, IDOK, 0, MB_OK | MB_ICONEXCLAMATION},
      {"MessageBox", 3, IDOK, 0, MB_OK | MB_ICONQUESTION},
      {"MessageBox", 4, IDOK, 0, ~0u},
      {"OKCancel", 2, IDOK, 0, MB_OKCANCEL | MB_ICONEXCLAMATION},
      {"OKCancel", 0, IDCANCEL, 7, MB_OKCANCEL},
      {"OKCancel", 9, IDOK, 7, ~0u},
      {"YesNo", 3, IDYES, 0, MB_YESNO | MB_ICONQUESTION},
      {"YesNo", 1, IDNO, 7, MB_YESNO | MB_ICONINFORMATION},
  };
  for (const Case& c : cases) {
    boxes.shown.clear();
    // The list is replaced for each case, so an answer that a case without a box left unused
    // cannot reach the next one.
    boxes.answers = {c.boxAnswer};
    // No case expects -1, so a slot name that matches none of the three calls fails.
    int r = -1;
    if (std::string(c.slot) == "MessageBox") r = bridge.MessageBox(856, 855, c.kind);
    if (std::string(c.slot) == "OKCancel") r = bridge.OKCancel(856, 855, c.kind);
    if (std::string(c.slot) == "YesNo") r = bridge.YesNo(856, 855, 0, c.kind);
    EXPECT_EQ(r, c.answer) << c.slot << c.kind;
    if (c.flags == ~0u) {
      EXPECT_TRUE(boxes.shown.empty()) << c.slot << c.kind;
      continue;
    }
    // Stops the test here, since the next lines read shown[0].
    ASSERT_EQ(boxes.shown.size(), 1u) << c.slot << c.kind;
    EXPECT_EQ(boxes.shown[0].flags, c.flags);
    EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Read Only drive"));
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral("This drive has been set as Read-Only in preferences"));
  }
}

// "Error #" texts with the error's text filled by kind; a text is a format
// read at run time, and arguments that do not fit show a mark instead of
// being read from where none was passed.
TEST_F(BridgeTest, ErrorTextsByKind) {
  // The text of 745 holds a place for one value, that of 1529 for two.
  const int code745 = 745, code1529 = 1529;
  const std::string t745 = ksGetErrorString(ErrCode{code745});
  const std::string t1529 = ksGetErrorString(ErrCode{code1529});
  // Without a '%' in the raw texts the later checks for filled places would pass without proving
  // anything.
  ASSERT_NE(t745.find('%'), std::string::npos) << t745;
  ASSERT_NE(t1529.find('%'), std::string::npos) << t1529;
  EXPECT_EQ(bridge.FormatError(968, 0, 0, 0), "Incorrect Volume Label entered, Deletion not performed.");
  EXPECT_EQ(bridge.FormatError(code745, 0, 5, 0), t745);  // kind 0: the text as it stands
  const std::string one = bridge.FormatError(code745, 1, 5, 0);
  EXPECT_EQ(one.find('%'), std::string::npos) << one;
  EXPECT_NE(one.find('5'), std::string::npos) << one;
  const std::string two = bridge.FormatError(code1529, 2, 11, 22);
  EXPECT_NE(two.find("11"), std::string::npos) << two;
  EXPECT_NE(two.find("22"), std::string::npos) << two;
  // A two-value text given one: the missing one is marked, nothing is read.
  const std::string missing = bridge.FormatError(code1529, 1, 11, 22);
  EXPECT_NE(missing.find("<?>"), std::string::npos) << missing;
  // A text conversion given a number is refused, not read as an address.
  std::string out;
  btFormat(&out, "volume %s", std::vector<BtArg>{BtArg(uint32_t{0x1234})});
  EXPECT_EQ(out, "volume <?>");

  boxes.shown.clear();
  // The box puts the number on its first line and the error's text on the second.
  EXPECT_EQ(bridge.DisplayError(968, 96, 0, 0, 0), 0);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, QStringLiteral("Error #968\nIncorrect Volume Label entered, Deletion not performed."));
  EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Error"));
  EXPECT_EQ(boxes.shown[0].flags, MB_OK | MB_ICONERROR);
  // A number without a text still gets its box; only the part behind the line break is empty.
  bridge.DisplayError(5000, 96, 0, 0, 0);
  EXPECT_EQ(boxes.shown.back().text, QStringLiteral("Error #5000\n"));
  bridge.DisplayError(code1529, 96, 1, 11, 0);
  EXPECT_TRUE(boxes.shown.back().text.contains(QStringLiteral("<?>")));

  // The two answers are used in order by the two GetFixOption calls below: Yes returns 1, No
  // returns 0.
  boxes.answers = {IDYES, IDNO};
  uint32_t answer = 0;
  EXPECT_EQ(bridge.GetFixOption(code1529, 64, 2, 11, 22, nullptr, 0, &answer), 1);
  EXPECT_TRUE(boxes.shown.back().text.startsWith(QStringLiteral("Error #1529:   ")));
  EXPECT_TRUE(boxes.shown.back().text.endsWith(QStringLiteral("\n   Would you like to fix this error?\n\n")));
  EXPECT_EQ(boxes.shown.back().flags, MB_YESNO | MB_ICONERROR);
  EXPECT_EQ(bridge.GetFixOption(code1529, 64, 2, 11, 22, nullptr, 0, &answer), 0);
}

// Builds one record that serves each operation type. The sizes give the numbers in the expected
// texts: 409600 sectors are 200.0 MB, 614400 are 300.0 MB, and the distance of 20480 sectors is
// 10.0 MB.
current_op_tag Op(uint16_t type) {
  current_op_tag op{};
  op.usOpNum = 1;
  op.usOpCount = 3;
  op.usOpType = type;
  op.before.cDriveLetter = 'E';
  std::strcpy(op.before.label.szLabel, "DATA");
  // The size is kept beside the text and has to match its length, here and for NEW below.
  op.before.label.ulSize = 4;
  op.before.bFsType = FS_FAT;
  op.before.ulPartClass = 1;
  op.before.ulNumSects = 409600;
  op.before.ulBytesPerSect = 512;
  op.before.usDiskPlusOne = 1;
  // Copied first and changed afterwards, so what is not named below, such as the partition class,
  // stays equal on both sides.
  op.after = op.before;
  op.after.ulNumSects = 614400;
  op.after.ulBytesPerSect = 20480;  // a move's distance in sectors
  op.after.cDriveLetter = 'F';
  std::strcpy(op.after.label.szLabel, "NEW");
  op.after.label.ulSize = 3;
  op.after.bFsType = FS_FAT32;
  op.after.usDiskPlusOne = 2;
  return op;
}

TEST(BridgeTexts, OperationDescriptions) {
  const std::string head = "E:DATA (FAT, Primary volume, 200.0 MB on Disk:1)";
  // Type 3 spells its partition out instead of using `head`, because there the disk stands behind
  // the bracket. Types 10 and 11, like 12 and 13, differ only in the direction. A number without a
  // description gives a fixed text.
  const std::pair<uint16_t, std::string> cases[] = {
      {2, "Copying partition: " + head + " to free space on Disk:2"},
      {3, "Creating partition: E:DATA (FAT, Primary volume, 200.0 MB) on Disk:1"},
      {4, "Deleting partition: " + head},
      {5, "Formatting partition: " + head + "; new label and type: NEW (FAT32)"},
      {6, "Setting label on partition: " + head + " to NEW"},
      {9, "Resizing partition: " + head + ", new size: 300.0 MB"},
      {10, "Moving partition: " + head + " up by: 10.0 MB"},
      {11, "Moving partition: " + head + " down by: 10.0 MB"},
      {12, "Moving partition: " + head + ", up by: 10.0 MB, and resizing to: 300.0 MB"},
      {13, "Moving partition: " + head + ", down by: 10.0 MB, and resizing to: 300.0 MB"},
      {14, "Retesting for bad sectors on partition: " + head},
      {15, "Hiding partition: " + head},
      {16, "Unhiding partition: " + head},
      {17, "Changing drive letter on partition: " + head + " to:F"},
      {18, "Resizing root directory on partition: " + head},
      {19, "Setting partition active: " + head},
      {20, "Converting partition: " + head + " to type: FAT32"},
      {21, "Changing drive letter references from E: to F:"},
      {99, "Unknown operation"},
  };
  for (const auto& [type, text] : cases)
    EXPECT_EQ(VTCPPB_UIBRIDGE::DescribeOperation(Op(type)).toStdString(), text) << type;
  EXPECT_EQ(VTCPPB_UIBRIDGE::FSTypeName(16), QStringLiteral("Not formatted"));
  // Number 16 still has a name; 17 gives an empty text instead of failing.
  EXPECT_EQ(VTCPPB_UIBRIDGE::FSTypeName(17), QString());
  EXPECT_EQ(VTCPPB_UIBRIDGE::PartClassName(4), QStringLiteral("Logical volume"));
  EXPECT_EQ(VTCPPB_UIBRIDGE::PartClassName(3), QStringLiteral("None"));
}

// ---------------------------------------------------------------------------
// The progress dialog under the bridge, with an item that reports as the
// engine does.

class ScriptedItem : public CIBASE {
 public:
  // The batch type goes with the batch caption and total line that BarRisesOnlyAndFinishesWithOK
  // expects in the dialog.
  ScriptedItem() : CIBASE(CI_TYPE_BATCH) {}
  // An item without a body reports success.
  int Execute() override { return body ? body() : 0; }
  std::function<int()> body;
};

// Everything not passed stays zero. A text number of 0 means that the first sub bar has no text,
// and its panel is then expected to be hidden.
progress_info_tag Info(uint8_t overall, uint8_t sub1 = 0, uint32_t text1 = 0) {
  progress_info_tag p{};
  p.bPercent = overall;
  p.bSubPercent[0] = sub1;
  p.ulSubText[0] = text1;
  return p;
}

// Adds RunItem to the bridge's fixture. InitProgress returns only once the dialog has closed, so
// whatever looks at the dialog has to run from inside its event loop.
class ProgressTest : public BridgeTest {
 protected:
  // Runs the item under the dialog; `atEnd` looks at the dialog once the
  // item has returned and presses a button (or not).
  int RunItem(ScriptedItem& item, const std::function<void(TdlgProgress*)>& atEnd) {
    // The timer is local and its handler refers to locals; both are good only because InitProgress
    // blocks until the dialog is gone.
    QTimer poll;
    poll.setInterval(20);
    int ticks = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      TdlgProgress* d = bridge.progressDialog;
      // A negative ItemResult means that the item has not returned yet, so ticks count from its
      // end only.
      if (!d || d->Running() || d->ItemResult() < 0) return;
      // Runs once, on the third tick after the item's end, about 60 ms later, so the dialog has
      // had time to handle its last events.
      if (++ticks == 3) atEnd(d);
      // After 200 ticks, about 4 seconds, the dialog is rejected.
      if (ticks > 200) d->reject();  // the test failed: do not hang
    });
    // Started before InitProgress, which does not come back while the dialog is open.
    poll.start();
    return bridge.InitProgress(&item);
  }
};

// The body runs inside RunItem, where the dialog exists, and notes what each report does to it;
// the lists are compared after the dialog has closed.
TEST_F(ProgressTest, BarRisesOnlyAndFinishesWithOK) {
  ScriptedItem item;
  std::vector<int> bar;
  std::vector<bool> sub1Shown;
  item.body = [&] {
    TdlgProgress* d = bridge.progressDialog;
    EXPECT_EQ(d->Caption(), QStringLiteral("Batch Progress"));
    EXPECT_EQ(d->lblProgress->text(), QStringLiteral("Entire Batch Process"));
    // The bar keeps the highest value so far: 10, 40, 30, 60, 55 show as 10, 40, 40, 60, 60. The
    // first three carry a sub text and show the sub panel, the last two carry none.
    for (uint8_t v : {10, 40, 30, 60, 55}) {
      progress_info_tag p = Info(v, v, v < 50 ? 1078 : 0);
      EXPECT_EQ(ui->Progress(&p, UIBRIDGE_CANCEL_ALLOWED), 0);
      bar.push_back(d->prgBarTotal->Progress());
      // isHidden asks about the panel itself, while isVisible would also depend on the windows
      // around it.
      sub1Shown.push_back(!d->pnlProgBar[0]->isHidden());
      EXPECT_TRUE(d->btnCancel->isEnabled());
    }
    progress_info_tag p = Info(70);
    ui->Progress(&p, UIBRIDGE_CANCEL_REFUSED);
    EXPECT_FALSE(d->btnCancel->isEnabled());
    current_op_tag op = Op(15);
    ui->Operation(&op);
    EXPECT_EQ(d->lblOpLabel->text(), QStringLiteral("Current operation (1 of 3)"));
    EXPECT_EQ(d->mmoOperation->toPlainText(), QStringLiteral("Hiding partition: E:DATA (FAT, Primary volume, 200.0 MB on Disk:1)"));
    guitest::Shot(*d, QStringLiteral("progress-running"));
    // Type 0 stands for no further operation: the label says that all are done and the description
    // is emptied.
    op.usOpType = 0;
    ui->Operation(&op);
    EXPECT_EQ(d->lblOpLabel->text(), QStringLiteral("All operations completed."));
    EXPECT_TRUE(d->mmoOperation->toPlainText().isEmpty());
    p = Info(100);
    ui->Progress(&p, UIBRIDGE_CANCEL_REFUSED);
    return 0;
  };
  // Both start at the opposite of what is expected, so a closing step that never ran is noticed.
  bool okOn = false, cancelOn = true;
  QString line;
  const int r = RunItem(item, [&](TdlgProgress* d) {
    okOn = d->btnOK->isEnabled();
    cancelOn = d->btnCancel->isEnabled();
    line = d->lblProgBar[1]->text();
    guitest::Shot(*d, QStringLiteral("progress-done"));
    // Comes last, because the click closes the dialog and lets InitProgress return.
    d->btnOK->click();
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(bar, (std::vector<int>{10, 40, 40, 60, 60}));
  EXPECT_EQ(sub1Shown, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_TRUE(okOn);
  EXPECT_FALSE(cancelOn);
  EXPECT_EQ(line, QStringLiteral("       The operation completed successfully."));
  // The bridge forgets its dialog when it ends, so a stale pointer cannot be used afterwards.
  EXPECT_EQ(bridge.progressDialog, nullptr);
}

// An item that returns while its last report left OK and Cancel both off:
// the dialog still ends (OK after success, Cancel after a refusal).
TEST_F(ProgressTest, ItemEndingWithBothButtonsOffCanBeClosed) {
  // 0 is success and 7 a refusal. In both cases exactly one button has to come on after the item's
  // return, or the dialog could not be left.
  for (int result : {0, 7}) {
    ScriptedItem item;
    item.body = [&] {
      progress_info_tag p = Info(50);
      ui->Progress(&p, UIBRIDGE_CANCEL_REFUSED);  // Cancel off, OK still off
      EXPECT_FALSE(bridge.progressDialog->btnOK->isEnabled());
      EXPECT_FALSE(bridge.progressDialog->btnCancel->isEnabled());
      return result;
    };
    bool okOn = false, cancelOn = false;
    const int r = RunItem(item, [&](TdlgProgress* d) {
      okOn = d->btnOK->isEnabled();
      cancelOn = d->btnCancel->isEnabled();
      d->close();  // the window's close box
    });
    EXPECT_EQ(okOn, result == 0) << result;
    EXPECT_EQ(cancelOn, result != 0) << result;
    // The close box gives the same answer as the button that is on.
    EXPECT_EQ(r, result == 0 ? 0 : 7) << result;
    EXPECT_TRUE(boxes.shown.empty());
  }
}

// The number 968 goes to the box only; the caller of InitProgress gets 7, the same answer as for a
// cancel. The empty closing step presses nothing.
TEST_F(ProgressTest, ErrorShowsTheBoxThenClosesWithCancel) {
  ScriptedItem item;
  item.body = [] { return 968; };
  const int r = RunItem(item, [](TdlgProgress*) {});
  EXPECT_EQ(r, 7);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_TRUE(boxes.shown[0].text.startsWith(QStringLiteral("Error #968\n")));
}

TEST_F(ProgressTest, CancelPressedWhileCancellingIsAllowed) {
  ScriptedItem item;
  std::vector<int> answers;
  item.body = [&] {
    progress_info_tag p = Info(20);
    // Pressed before the first report, so the dialog has to remember the click: the report that
    // refuses a cancel answers 0, and the next one that allows it answers 7.
    bridge.progressDialog->btnCancel->click();
    answers.push_back(ui->Progress(&p, UIBRIDGE_CANCEL_REFUSED));  // may not stop now
    answers.push_back(ui->Progress(&p, UIBRIDGE_CANCEL_ALLOWED));
    // The dialog stays up while the item runs.
    EXPECT_TRUE(bridge.progressDialog->isVisible());
    // Ends the way an item does that obeys the cancel.
    return 7;
  };
  const int r = RunItem(item, [](TdlgProgress*) {});
  EXPECT_EQ(answers, (std::vector<int>{0, 7}));
  EXPECT_EQ(r, 7);
  EXPECT_TRUE(boxes.shown.empty());  // a cancel is no error
}

}  // namespace
