// The mover's pages over a database that the test scripts: which items
// allow Next, the scan's notifications, the destination checks in their
// order, the move's results and the action list dialog.
#include <QTreeWidget>

#include "tests/mover/wizard/mover_fixture.h"

namespace vt::test {
namespace {

class MoverPages : public MoverTest {
 protected:
  void SetUp() override {
    MoverTest::SetUp();
    if (IsSkipped()) return;
    MakeMover();
    HostFile("WINNT/Profiles/Administrator/Desktop/RUN.EXE", "run");
    HostFile("WINNT/Profiles/Administrator/Desktop/NOTES.TXT", "notes");
    HostFile("APP/RUN.EXE", "run");
  }
  FNameSpaceTreeCtrl* SelectTree() { return wizard->selectApplication.Tree(); }
  // The edit's whole text (it shows it shortened to fit).
  QString Edit1015() { return wizard->selectApplication.ItemAs<QLineEdit>(1015)->toolTip(); }
  QString Desktop() { return GetSpecialFolderPath(CSIDL_DESKTOPDIRECTORY); }

  // Picks the desktop's program and goes on to the scan page.
  void ToScan() {
    FSelectApplication& page = wizard->selectApplication;
    QTreeWidgetItem* run = FindPath(SelectTree(), page.desktop, Desktop() + "\\RUN.EXE");
    ASSERT_TRUE(run);
    SelectTree()->setCurrentItem(run);
    Click(FBaseWizard::kIdNext);
    ASSERT_EQ(Active(), 130);
  }
  // Scanned, with the application's folder reported: on the pre-move page.
  void ToPreMove(const QString& app = "C:\\APP") {
    ToScan();
    db.site->OnStatus(db.cookie, 9, app.toLatin1().constData());
    db.site->OnComplete(db.cookie, 0);
    Turn();
    ASSERT_EQ(Active(), 142);
  }
  QLineEdit* Destination() { return wizard->preOperation.ItemAs<QLineEdit>(1006); }
  QLabel* Status(FBasePropertyPage& p, int id) { return p.ItemAs<QLabel>(id); }
};

// The first update runs when the wizard first shows, for the scanned drives.
TEST_F(MoverPages, TheFirstUpdateRunsAtStart) {
  Open();
  EXPECT_EQ(db.updates, 1);
  EXPECT_EQ(wizard->LastScanResult(), 0);
  EXPECT_EQ(wizard->Drives().toStdString(), "DE");
  EXPECT_EQ(wizard->Busy(), 0);
  guitest::Shot(*wizard, "mover/select");
}

// Only a program (or a folder of one) allows Next; everything else shows the hint.
TEST_F(MoverPages, CanDoNextTable) {
  Open();
  FSelectApplication& page = wizard->selectApplication;
  QTreeWidgetItem* drive = nullptr;
  for (int i = 0; page.drivesRoot && i < page.drivesRoot->childCount(); ++i)
    if (SelectTree()->GetPathName(page.drivesRoot->child(i)) == "D:\\") drive = page.drivesRoot->child(i);
  QTreeWidgetItem* programs = FindPath(SelectTree(), page.startMenu, GetSpecialFolderPath(CSIDL_PROGRAMS));
  QTreeWidgetItem* program = FindPath(SelectTree(), page.desktop, Desktop() + "\\RUN.EXE");
  struct Case {
    const char* name;
    QTreeWidgetItem* item;
    bool next;
  } cases[] = {
      {"computer root", page.root, false},   {"Start Menu", page.startMenu, false},
      {"desktop", page.desktop, false},      {"drives root", page.drivesRoot, false},
      {"a drive", drive, false},             {"Programs folder", programs, false},
      {"a program", program, true},
  };
  // A text file is not offered at all.
  EXPECT_FALSE(FindPath(SelectTree(), page.desktop, Desktop() + "\\NOTES.TXT"));
  for (const Case& c : cases) {
    ASSERT_TRUE(c.item) << c.name;
    SelectTree()->setCurrentItem(c.item);
    Turn(2);
    EXPECT_EQ(page.CanDoNext(), c.next) << c.name;
    EXPECT_EQ(wizard->ButtonById(FBaseWizard::kIdNext)->isEnabled(), c.next) << c.name;
    EXPECT_EQ(Edit1015().toStdString(), c.next ? (Desktop() + "\\RUN.EXE").toStdString() : Res(1006)) << c.name;
  }
  EXPECT_FALSE(wizard->ButtonById(FBaseWizard::kIdBack)->isEnabled());
}

// The scan gets the chosen item and everything below it; its statuses show,
// 9 sets the application's folder, and Next follows a clean end.
TEST_F(MoverPages, ScanStatusesAndNext) {
  Open();
  ToScan();
  EXPECT_EQ(db.scans, 1);
  ASSERT_EQ(db.paths.size(), 1u);
  EXPECT_EQ(db.paths[0], (Desktop() + "\\RUN.EXE").toStdString());
  EXPECT_EQ(wizard->Busy(), 1);
  EXPECT_FALSE(wizard->ButtonById(FBaseWizard::kIdNext)->isEnabled());
  EXPECT_FALSE(wizard->ButtonById(FBaseWizard::kIdBack)->isEnabled());
  EXPECT_FALSE(wizard->ButtonById(FBaseWizard::kIdCancel)->isEnabled());
  // The sheet's cookies are small ids of its own.
  EXPECT_GT(db.cookie, 0);
  EXPECT_LT(db.cookie, 100);
  QLabel* status = Status(wizard->scanForMove, 1004);
  const std::pair<int, int> lines[] = {{7, 1315}, {8, 1316}, {16, 1317}, {17, 1318}, {5, 1319}};
  for (auto [code, id] : lines) {
    db.site->OnStatus(db.cookie, static_cast<int16_t>(code), "");
    EXPECT_EQ(status->text().toStdString(), Res(id)) << code;
  }
  db.site->OnStatus(db.cookie, 9, "C:\\APP");
  EXPECT_EQ(status->text().toStdString(), "");
  EXPECT_EQ(wizard->applicationPath.toStdString(), "C:\\APP");
  db.site->OnProgress(db.cookie, 0, 40);
  db.site->OnProgress(db.cookie, 10, 40);
  EXPECT_EQ(wizard->scanForMove.ItemAs<QProgressBar>(1002)->value(), 10);
  guitest::Shot(*wizard, "mover/scan");
  db.site->OnComplete(db.cookie, 0);
  Turn();
  EXPECT_EQ(Active(), 142);
  EXPECT_EQ(wizard->Busy(), 0);
  EXPECT_EQ(wizard->ChalkBoard()->CurrentStep(), 2);
  EXPECT_TRUE(Shown().empty());
}

// 21, 22 and 23 each show their box with the file named.
TEST_F(MoverPages, RefusedFileBoxes) {
  Open();
  ToScan();
  const std::pair<int, int> cases[] = {{21, 1341}, {22, 1339}, {23, 1340}};
  for (auto [code, id] : cases) {
    db.site->OnStatus(db.cookie, static_cast<int16_t>(code), "C:\\X\\Y.EXE");
    EXPECT_EQ(Shown(), std::vector<std::string>{Res(id, {"C:\\X\\Y.EXE"})}) << code;
  }
}

// Stop is asked through QueryContinue; the page waits for OnComplete, and a
// failure result shows its box and goes back.
TEST_F(MoverPages, StopWaitsForCompletion) {
  Open();
  ToScan();
  EXPECT_EQ(db.site->QueryContinue(db.cookie), 1);
  wizard->scanForMove.ItemAs<QPushButton>(1003)->click();
  EXPECT_EQ(db.site->QueryContinue(db.cookie), 0);
  Turn();
  EXPECT_EQ(Active(), 130);
  EXPECT_EQ(wizard->Busy(), 1);
  db.site->OnComplete(db.cookie, 3);
  Turn();
  EXPECT_EQ(Active(), 129);
  EXPECT_EQ(Shown(), std::vector<std::string>{FBaseWizard::DatabaseErrorText(3).toStdString()});
  EXPECT_EQ(wizard->Busy(), 0);
  EXPECT_EQ(wizard->ChalkBoard()->CurrentStep(), 1);
  // A cookie nobody holds any more stops at once.
  EXPECT_EQ(db.site->QueryContinue(999), 0);
}

TEST_F(MoverPages, ScanFailureGoesBack) {
  Open();
  ToScan();
  db.site->OnComplete(db.cookie, 7);
  Turn();
  EXPECT_EQ(Active(), 129);
  EXPECT_EQ(Shown(), std::vector<std::string>{FBaseWizard::DatabaseErrorText(7).toStdString()});
}

// A scan that cannot start: its message, back, and the sheet not left busy.
TEST_F(MoverPages, ScanThatCannotStart) {
  Open();
  db.scanResult = E_FAIL;
  FSelectApplication& page = wizard->selectApplication;
  SelectTree()->setCurrentItem(FindPath(SelectTree(), page.desktop, Desktop() + "\\RUN.EXE"));
  Click(FBaseWizard::kIdNext);
  Turn();
  EXPECT_EQ(Shown(), std::vector<std::string>{Res(1211)});
  EXPECT_EQ(Active(), 129);
  EXPECT_EQ(wizard->Busy(), 0);
  EXPECT_TRUE(wizard->ButtonById(FBaseWizard::kIdNext)->isEnabled());
  EXPECT_TRUE(wizard->ButtonById(FBaseWizard::kIdCancel)->isEnabled());
}

// Back from the pre-move page passes over the scan and keeps the selection.
TEST_F(MoverPages, BackKeepsTheSelection) {
  Open();
  ToPreMove();
  EXPECT_EQ(wizard->preOperation.ItemAs<QLabel>(1029)->text().toStdString(), "C:\\APP");
  EXPECT_EQ(Destination()->text().toStdString(), "C:\\APP");
  EXPECT_EQ(wizard->ButtonById(FBaseWizard::kIdNext)->text().toStdString(), Res(1105));
  EXPECT_EQ(HelpContextNow(), 2200);
  guitest::Shot(*wizard, "mover/premove");
  Click(FBaseWizard::kIdBack);
  EXPECT_EQ(Active(), 129);
  EXPECT_EQ(HelpContextNow(), 2100);
  Application()->HelpFile = "C:\\MOVER\\TressWy.hlp";
  Click(FBaseWizard::kIdHelp);
  Application()->HelpFile.clear();
  ASSERT_FALSE(Application()->HelpCalls().empty());
  EXPECT_EQ(Application()->HelpCalls().back().data, 2100);
  EXPECT_EQ(SelectTree()->GetSelectedPathName(), Desktop() + "\\RUN.EXE");
  EXPECT_TRUE(wizard->ButtonById(FBaseWizard::kIdNext)->isEnabled());
  EXPECT_EQ(wizard->ChalkBoard()->CurrentStep(), 1);
}

// The destination's checks, in their order: the boxes shown (answers No
// unless given) and where the wizard stands after.
TEST_F(MoverPages, DoNextOrderTable) {
  Open();
  // D:'s free bytes as mtools counts them, with the folder the cases use made.
  ASSERT_EQ(MtoolsD("mmd", {"::/EXIST"}).status, 0);
  const RunResult dir = MtoolsD("mdir", {"::/"});
  const size_t freeAt = dir.out.find(" bytes free");
  ASSERT_NE(freeAt, std::string::npos) << dir.out;
  std::string digits;
  for (size_t i = dir.out.rfind('\n', freeAt) + 1; i < freeAt; ++i)
    if (isdigit(static_cast<unsigned char>(dir.out[i]))) digits += dir.out[i];
  const uint64_t dFree = std::stoull(digits);
  ASSERT_GT(dFree, 1000000u);

  struct Case {
    const char* name;
    std::string dest;
    uint32_t planBytes;
    std::vector<int> answers;     // IDYES / IDNO in order
    std::vector<int> boxes;       // resource ids of the boxes (0: a box of another text)
    int page;                     // the page after
  };
  const Case cases[] = {
      {"case only", "c:\\app", 0, {}, {1200}, 142},
      {"nested", "c:\\App\\New", 0, {}, {1200}, 142},
      {"nested, slash", "C:/APP/NEW/", 0, {}, {1200}, 142},
      {"a sibling with the same start", "C:\\APPLE", 0, {IDNO}, {1338}, 142},
      {"free space below the plan", "D:\\EXIST", static_cast<uint32_t>(dFree + 1), {IDNO}, {1209}, 142},
      {"free space equal to the plan", "D:\\EXIST", static_cast<uint32_t>(dFree), {IDNO}, {1206}, 142},
      {"UNC root passes the space check", "\\\\SERVER\\SHARE\\APP", 0, {IDNO}, {1338}, 142},
      {"an unscanned drive", "C:\\NEWAPP", 0, {IDNO}, {1338}, 142},
      {"an existing folder", "D:\\EXIST", 0, {IDYES}, {1206}, 137},
      {"a missing folder is made", "D:\\NEW\\SUB", 0, {IDYES}, {1202}, 137},
      {"a missing folder refused", "D:\\NOT", 0, {IDNO}, {1202}, 142},
      {"a folder where no file can be made", "E:\\", 0, {IDYES}, {1206, 0}, 142},
      {"a root with its backslash", "D:\\", 0, {IDYES, IDNO}, {1206, 1204}, 142},
      {"a root without it", "D:", 0, {IDYES, IDNO}, {1206, 1204}, 142},
      {"a root accepted", "D:\\", 0, {IDYES, IDYES}, {1206, 1204}, 137},
  };
  ToPreMove();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Active(), 142);
    // The plan: one file move of the size given.
    ASSERT_EQ(wizard->CreateActionList(), S_OK);
    if (c.planBytes) {
      tagAction a{};
      a.dwAction = ACTION_MOVE_FILE;
      a.bPerformAction = 1;
      strcpy(a.szFromPath, "C:\\APP\\BIG.DAT");
      strcpy(a.szToPath, "\\APP\\BIG.DAT");
      a.dwFromPathSize = c.planBytes;
      ULONG pos = 0;
      ASSERT_EQ(wizard->ActionList()->AddAction(&a, &pos), S_OK);
    }
    Destination()->setText(QString::fromStdString(c.dest));
    boxes.answers.assign(c.answers.begin(), c.answers.end());
    boxes.shown.clear();
    Click(FBaseWizard::kIdNext);
    std::vector<int> ids;
    for (const MessageBoxRecord& r : boxes.shown) {
      int id = 0;
      for (int k : {1200, 1338, 1209, 1204, 1210})
        if (r.text == LoadResString(k)) id = k;
      if (r.text == FormatResString(1206, {QString::fromStdString(c.dest)}) + LoadResString(1201)) id = 1206;
      if (r.text == FormatResString(1202, {QString::fromStdString(c.dest)}) + LoadResString(1201)) {
        id = 1202;
        EXPECT_EQ(r.caption.toStdString(), Res(1203));
      }
      ids.push_back(id);
    }
    EXPECT_EQ(ids, c.boxes);
    EXPECT_EQ(Active(), c.page);
    if (c.page == 137) {
      EXPECT_EQ(db.destination, c.dest);
      EXPECT_EQ(db.perform, 1);
      EXPECT_EQ(wizard->Busy(), 2);
      // Back to the pre-move page for the next case: the move fails.
      db.site->OnComplete(db.cookie, 1);
      Turn();
      boxes.shown.clear();
      ASSERT_EQ(Active(), 142);
    }
  }
  EXPECT_EQ(MtoolsD("mdir", {"-b", "::/NEW"}).out, "::/NEW/SUB/\n");
}

// Browse: the folder browser starts at the typed destination, with title
// 1008 (49 characters at most); the chosen folder replaces the text, and
// Cancel keeps it.
TEST_F(MoverPages, BrowseForTheDestination) {
  Open();
  ToPreMove();
  QString title, start;
  QString answer = "D:\CHOSEN";
  BrowseForFolderHook() = [&](const QString& t, const QString& s, QString* result) {
    title = t;
    start = s;
    if (answer.isEmpty()) return 0;
    *result = answer;
    return 1;
  };
  Destination()->setText("D:\TYPED");
  wizard->preOperation.ItemAs<QPushButton>(1005)->click();
  EXPECT_EQ(title, LoadResString(1008).left(49));
  EXPECT_EQ(start.toStdString(), "D:\TYPED");
  EXPECT_EQ(Destination()->text().toStdString(), "D:\CHOSEN");
  answer.clear();
  wizard->preOperation.ItemAs<QPushButton>(1005)->click();
  EXPECT_EQ(Destination()->text().toStdString(), "D:\CHOSEN");
  // An empty destination: Next is off.
  Destination()->clear();
  Turn(2);
  EXPECT_FALSE(wizard->ButtonById(FBaseWizard::kIdNext)->isEnabled());
}

// The move's results: 16 and 17 go on to the summary, others back.
TEST_F(MoverPages, MoveResults) {
  // The paths the library left for later, as it lists them beside itself.
  HostFile("Program Files/Kestrelond/KSInit.INI", "[rename]\r\nC:\\APP\\HELD.DAT=NUL\r\n[Folder]\r\nC:\\APP=NUL\r\n");
  Open();
  ToPreMove();
  const struct {
    int32_t result;
    int page;
  } cases[] = {{16, 135}, {17, 135}, {10, 142}, {1, 142}, {0, 135}};
  for (auto c : cases) {
    SCOPED_TRACE(c.result);
    if (Active() == 135) Click(FBaseWizard::kIdBack);
    ASSERT_EQ(Active(), 142);
    Destination()->setText("D:\\MOVED");
    boxes.answers = {IDYES};
    Click(FBaseWizard::kIdNext);
    ASSERT_EQ(Active(), 137);
    db.site->OnStatus(db.cookie, 6, "");
    EXPECT_EQ(Status(wizard->performMove, 1008)->text().toStdString(), Res(1321));
    tagAction a{};
    a.dwAction = ACTION_MOVE_FILE;
    strcpy(a.szToPath, "D:\\MOVED\\APP\\RUN.EXE");
    db.site->OnAction(db.cookie, &a);
    EXPECT_EQ(Status(wizard->performMove, 1008)->text().toStdString(), Res(1324, {"RUN.EXE"}));
    boxes.shown.clear();
    db.site->OnComplete(db.cookie, c.result);
    Turn();
    EXPECT_EQ(Active(), c.page);
    EXPECT_EQ(wizard->Busy(), 0);
    if (c.result == 0) {
      EXPECT_TRUE(boxes.shown.empty());
    } else {
      ASSERT_EQ(boxes.shown.size(), 1u);
      EXPECT_TRUE(boxes.shown[0].text.startsWith(FBaseWizard::DatabaseErrorText(c.result)));
      if (c.result == 16) {
        EXPECT_TRUE(boxes.shown[0].text.contains("C:\\APP\\HELD.DAT")) << boxes.shown[0].text.toStdString();
        EXPECT_TRUE(boxes.shown[0].text.contains("C:\\APP\n") || boxes.shown[0].text.endsWith("C:\\APP"));
      }
    }
    if (c.page == 135) {
      EXPECT_EQ(wizard->DoneMode(), 1);
      EXPECT_EQ(HelpContextNow(), 2300);
      EXPECT_EQ(wizard->postOperation.destination.toStdString(), "D:\\MOVED");
      EXPECT_EQ(wizard->ChalkBoard()->CurrentStep(), 3);
    } else {
      EXPECT_EQ(wizard->ChalkBoard()->CurrentStep(), 2);
    }
  }
  guitest::Shot(*wizard, "mover/postmove");
  // Next from the summary starts again with a new tree.
  Click(FBaseWizard::kIdNext);
  EXPECT_EQ(Active(), 129);
  EXPECT_EQ(wizard->NameSpaceData(), nullptr);
}

// A move that cannot start: its message, the pre-move page, the sheet idle.
TEST_F(MoverPages, MoveThatCannotStart) {
  Open(1);
  ToPreMove();
  db.performResult = E_FAIL;
  Destination()->setText("D:\\EXIST2");
  boxes.answers = {IDYES};
  Click(FBaseWizard::kIdNext);
  Turn();
  ASSERT_EQ(boxes.shown.size(), 2u);
  EXPECT_EQ(boxes.shown[1].text.toStdString(), Res(1212));
  EXPECT_EQ(Active(), 142);
  EXPECT_EQ(wizard->Busy(), 0);
  EXPECT_TRUE(wizard->ButtonById(FBaseWizard::kIdNext)->isEnabled());
  // The application's folder is still the one the scan reported.
  EXPECT_EQ(wizard->applicationFolder.toStdString(), "C:\\APP");
  // The simulation flag ("-D") asks for the actions not to be carried out.
  db.performResult = S_OK;
  boxes.answers = {IDYES};
  Click(FBaseWizard::kIdNext);
  EXPECT_EQ(Active(), 137);
  EXPECT_EQ(db.perform, 0);
  db.site->OnComplete(db.cookie, 0);
  Turn();
}

// Rows of the action list in both modes.
TEST_F(MoverPages, ActionListRows) {
  Open();
  IKSActionList* list = NewList();
  ASSERT_TRUE(list);
  struct Row {
    uint32_t kind;
    int32_t perform, performed;
  };
  const Row rows[] = {{1, 1, 1}, {1, 0, 0}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {5, 0, 0},
                      {6, 1, 1}, {7, 1, 1},  {8, 1, 1}, {8, 0, 0}, {9, 1, 1}};
  for (const Row& r : rows) {
    tagAction a{};
    a.dwAction = r.kind;
    a.bPerformAction = r.perform;
    a.bActionPerformed = r.performed;
    strcpy(a.szPath, r.kind == 5 ? "\\APP\\SUB" : "C:\\P\\F.INI");
    strcpy(a.szFromPath, "C:\\APP");
    strcpy(a.szToPath, "\\APP\\X");
    ULONG pos = 0;
    ASSERT_EQ(list->AddAction(&a, &pos), S_OK);
  }
  const QString base = "D:\\DEST";
  auto expect = [&](const Row& r, int mode) -> std::string {
    const bool on = mode == 1 ? r.perform : r.performed;
    const QString target = mode == 1 ? base + "\\APP\\X" : QString("\\APP\\X");
    const int m = mode == 1 ? 0 : 1;
    switch (r.kind) {
      case 1: return on ? Res(1300 + m, {"C:\\APP", target}) : "";
      case 2: return on ? Res(1302 + m, {"C:\\P\\F.INI"}) : "";
      case 3: return on ? Res(1304 + m, {"C:\\P\\F.INI", "C:\\APP", target}) : "";
      case 4: return on ? Res(1306 + m, {"C:\\APP", target}) : "";
      case 5: return mode == 1 ? Res(1308, {base + "\\APP\\SUB"}) : on ? Res(1309, {"\\APP\\SUB"}) : "";
      case 6:
      case 7: return on ? Res(1310 + m, {"C:\\P\\F.INI", "C:\\APP", target}) : "";
      case 8: return on ? Res(1312 + m, {"C:\\APP", target}) : "";
      default: return Res(1314);
    }
  };
  for (int mode : {1, 0}) {
    SCOPED_TRACE(mode);
    FActionListDialog dialog(list, mode == 1 ? base : QString(), mode, wizard);
    QTreeWidget* l = dialog.List();
    ASSERT_EQ(l->topLevelItemCount(), static_cast<int>(std::size(rows)));
    EXPECT_EQ(l->headerItem()->text(0).toStdString(), "Operation");
    // Mode 1 walks first to next (newest first), mode 0 last to previous.
    for (size_t i = 0; i < std::size(rows); ++i) {
      const Row& r = mode == 1 ? rows[std::size(rows) - 1 - i] : rows[i];
      EXPECT_EQ(l->topLevelItem(static_cast<int>(i))->text(0).toStdString(), expect(r, mode)) << i;
    }
    int widest = 0;
    for (int i = 0; i < l->topLevelItemCount(); ++i)
      widest = std::max(widest, QFontMetrics(l->font()).horizontalAdvance(l->topLevelItem(i)->text(0)));
    EXPECT_EQ(l->columnWidth(0), widest + 10);
    dialog.show();
    guitest::Shot(dialog, mode == 1 ? "mover/actions-planned" : "mover/actions-performed");
  }
  // Empty, and none at all: no row, width 0.
  IKSActionList* empty = NewList();
  for (IKSActionList* l : {empty, static_cast<IKSActionList*>(nullptr)}) {
    FActionListDialog dialog(l, QString(), 0, wizard);
    EXPECT_EQ(dialog.List()->topLevelItemCount(), 0);
    EXPECT_EQ(dialog.List()->columnWidth(0), 0);
  }
  empty->Release();
  list->Release();
}

// The resource texts' arguments are never read as formats; paths split as
// the pages need them.
TEST(MoverUtility, FormatsAndPaths) {
  EXPECT_EQ(FormatText("%s and %s, 100%%", {"%s%d", "b"}).toStdString(), "%s%d and b, 100%");
  EXPECT_EQ(FormatText("%s %s", {"only"}).toStdString(), "only ");
  const struct {
    const char* path;
    const char *drive, *dir, *name, *ext;
  } cases[] = {
      {"C:\\APP\\RUN.EXE", "C:", "\\APP\\", "RUN", ".EXE"},
      {"D:\\", "D:", "\\", "", ""},
      {"D:", "D:", "", "", ""},
      {"D:/", "D:", "/", "", ""},
      {"\\\\SERVER\\SHARE\\APP", "\\\\SERVER\\SHARE", "\\", "APP", ""},
      {"APPS\\X.Y.Z", "", "APPS\\", "X.Y", ".Z"},
  };
  for (const auto& c : cases) {
    QString drive, dir, name, ext;
    SSplitPath(c.path, &drive, &dir, &name, &ext);
    EXPECT_EQ(drive.toStdString(), c.drive) << c.path;
    EXPECT_EQ(dir.toStdString(), c.dir) << c.path;
    EXPECT_EQ(name.toStdString(), c.name) << c.path;
    EXPECT_EQ(ext.toStdString(), c.ext) << c.path;
  }
  EXPECT_EQ(FormatDiskSizeAsString(512).toStdString(), "512 bytes");
  EXPECT_EQ(FormatDiskSizeAsString(75044).toStdString(), "73.3 KB");
  EXPECT_EQ(FormatDiskSizeAsString(3u << 20).toStdString(), "3.0 MB");
}

}  // namespace
}  // namespace vt::test
