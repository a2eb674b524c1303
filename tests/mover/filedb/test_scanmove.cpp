// ScanForMove: the move plan for an application's files, judged against find
// below the application's folder, and the refusals and failures by code.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "tests/mover/filedb/filedb_fixture.h"
#include "tests/support/lnk_writer.h"

namespace vt::test {
namespace {

// Runs ScanForMove on a small C: drive and compares the planned actions with what find lists on
// the host. Each test seeds the files with SetUpMachine, runs Update to build the catalogue, then
// calls Scan, which fills an Outcome with the result code, the site's statuses and the actions. Of
// and MoveTargets pick actions out of that Outcome, while FindBelow gives the independent list to
// hold them against. A file written after Update is unknown to the scan, so the order of these
// calls matters.
class ScanMove : public FileDbTest {
 protected:
  void SetUpMachine(const std::string& moreDrives = "") {
    Make(false, moreDrives);
    for (const char* f : {"Program Files/App/RUN.EXE", "Program Files/App/SUB/A.DLL", "Program Files/App/APP.INI",
                          "Program Files/App/SETUP.STF", "Program Files/TOP.EXE", "APPS/ONE/X.EXE",
                          "APPS/TWO/Y.EXE", "WINNT/NOTEPAD.EXE", "WINNT/WIN.INI", "WINNT/SYSTEM.INI", "ROOT.EXE",
                          "AUTOEXEC.BAT", "CONFIG.SYS", "Program Files/Kestrelond/KSUTIL.DLL", "APP2/BIN/T.EXE",
                          "APP2/A/F1.TXT", "APP2/B/F2.TXT", "APP2/F3.TXT", "X/BIN/T.EXE", "Y/BIN/T.EXE"})
      HostFile(f, std::string("data of ") + f);
    // Both shortcuts name the same program, but one lies outside the folder that moves and the
    // other inside it, so the plan has to address them differently.
    LnkFields run;
    run.target = "C:\\Program Files\\App\\RUN.EXE";
    HostFile("WINNT/Profiles/Administrator/Desktop/RUN.LNK", MakeLnk(run));
    HostFile("Program Files/App/APP.LNK", MakeLnk(run));
  }

  // result starts at -1 because an ASSERT that fails in Scan leaves only Scan, not the test: the
  // caller's own check of result then fails too, as -1 is none of the expected codes.
  struct Outcome {
    int32_t result = -1;
    std::vector<tagAction> actions;  // in the order they were added
    TestSite site;
  };
  // S_OK only means that the scan was accepted; its result arrives through the site. Wait must
  // therefore come before result and the list are read, and the list is released only after its
  // actions were taken out.
  void Scan(IKSFileDataBase* db, const std::vector<const char*>& paths, Outcome* o) {
    IKSActionList* list = NewList();
    ASSERT_EQ(db->ScanForMove(5, &o->site, paths.data(), static_cast<int32_t>(paths.size()), list), S_OK);
    Wait(o->site);
    o->result = o->site.result;
    o->actions = Actions(list);
    list->Release();
  }
  // The pointers lead into o.actions, so they hold only while that Outcome lives and its vector
  // stays unchanged. The order of adding is kept.
  static std::vector<const tagAction*> Of(const Outcome& o, uint32_t kind) {
    std::vector<const tagAction*> out;
    for (const tagAction& a : o.actions)
      if (a.dwAction == kind) out.push_back(&a);
    return out;
  }
  // A multiset keeps duplicates, so a file planned twice makes the comparison with FindBelow fail;
  // a set would hide it.
  static std::multiset<std::string> MoveTargets(const Outcome& o) {
    std::multiset<std::string> out;
    for (const tagAction* a : Of(o, ACTION_MOVE_FILE)) out.insert(a->szToPath);
    return out;
  }
  // Files below a host folder as find lists them: "\REL\PATH" upper-cased.
  std::multiset<std::string> FindBelow(const std::string& rel) const {
    // %P leaves out the starting folder: Program Files/App/SUB/A.DLL is printed as SUB/A.DLL and
    // ends as \SUB\A.DLL, the form szToPath has when one top folder moves.
    const RunResult r = vt::test::Run({"find", Host(rel), "-type", "f", "-printf", "%P\\n"});
    std::multiset<std::string> out;
    std::stringstream ss(r.out);
    for (std::string l; std::getline(ss, l);) {
      std::replace(l.begin(), l.end(), '/', '\\');
      for (char& c : l) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      out.insert("\\" + l);
    }
    return out;
  }
};

TEST_F(ScanMove, OneProgramFilePlansTheWholeFolder) {
  SetUpMachine();
  IKSFileDataBase* db = NewDb();
  TestSite s;
  ASSERT_EQ(Update(db, s), 0);
  Outcome o;
  Scan(db, {"C:\\Program Files\\App\\RUN.EXE"}, &o);
  ASSERT_EQ(o.result, 0);
  EXPECT_EQ(o.site.Statuses(9), (std::vector<std::string>{"C:\\PROGRAM FILES\\APP"}));
  // Every file below the folder is moved once, relative to the destination.
  EXPECT_EQ(MoveTargets(o), FindBelow("Program Files/App"));
  for (const tagAction* a : Of(o, ACTION_MOVE_FILE)) {
    // The source is a full path and the target only its tail, so the old folder plus the tail must
    // give the source again: C:\PROGRAM FILES\APP and \SUB\A.DLL.
    EXPECT_EQ(std::string(a->szFromPath), "C:\\PROGRAM FILES\\APP" + std::string(a->szToPath));
    EXPECT_EQ(a->bPerformAction, 1);
  }
  // Folders: created (the top folder's own path empty), removed inner first.
  std::set<std::string> created;
  for (const tagAction* a : Of(o, ACTION_CREATE_FOLDER)) created.insert(a->szPath);
  EXPECT_EQ(created, (std::set<std::string>{"", "\\SUB"}));
  std::vector<std::string> removed;
  for (const tagAction* a : Of(o, ACTION_REMOVE_FOLDER)) removed.push_back(a->szPath);
  // The list is carried out from its end to its start. The outer folder therefore stands first and
  // SUB after it, so that SUB is gone before its parent is removed.
  EXPECT_EQ(removed, (std::vector<std::string>{"C:\\PROGRAM FILES\\APP", "C:\\PROGRAM FILES\\APP\\SUB"}));
  for (uint32_t kind : {ACTION_UPDATE_REGISTRY, ACTION_UPDATE_WINDOWS_FILES}) {
    ASSERT_EQ(Of(o, kind).size(), 1u);
    EXPECT_STREQ(Of(o, kind)[0]->szFromPath, "C:\\PROGRAM FILES\\APP");
    EXPECT_STREQ(Of(o, kind)[0]->szToPath, "");
  }
  std::map<std::string, uint32_t> edits;
  for (const tagAction& a : o.actions)
    if (a.dwAction == ACTION_UPDATE_INI || a.dwAction == ACTION_UPDATE_TEXT) {
      // 6 and 7 are the two kinds the condition lets through. SYSTEM.INI is expected with 7, like
      // SETUP.STF and the startup files, although WIN.INI and APP.INI get 6: the extension alone
      // does not decide.
      edits[a.szPath] = a.dwAction;
      EXPECT_STREQ(a.szToPath, "");
      EXPECT_STREQ(a.szFromPath, "C:\\PROGRAM FILES\\APP");
    }
  EXPECT_EQ(edits, (std::map<std::string, uint32_t>{{"C:\\PROGRAM FILES\\APP\\APP.INI", 6},
                                                    {"C:\\PROGRAM FILES\\APP\\SETUP.STF", 7},
                                                    {"C:\\WINNT\\WIN.INI", 6},
                                                    {"C:\\WINNT\\SYSTEM.INI", 7},
                                                    {"C:\\AUTOEXEC.BAT", 7},
                                                    {"C:\\CONFIG.SYS", 7}}));
  // Shortcuts: the desktop's by its own path; the one inside the folder by
  // the path it has after the move (relative to the destination).
  std::set<std::string> links;
  for (const tagAction* a : Of(o, ACTION_UPDATE_SHORTCUT)) {
    links.insert(a->szPath);
    EXPECT_STREQ(a->szFromPath, "C:\\PROGRAM FILES\\APP");
    EXPECT_STREQ(a->szToPath, "");
  }
  EXPECT_EQ(links, (std::set<std::string>{"C:\\WINNT\\PROFILES\\ADMINISTRATOR\\DESKTOP\\RUN.LNK", "\\APP.LNK"}));
  // The order they run in: folders made first, moves before the shortcuts,
  // old folders removed last.
  std::vector<uint32_t> runOrder;
  // Walks backwards, the order of execution, and folds neighbours of one kind into one entry. The
  // test i-- > 0 compares before it decrements, so three actions are visited as 2, 1, 0 and the
  // unsigned index is never used after it wraps.
  for (size_t i = o.actions.size(); i-- > 0;)
    if (runOrder.empty() || runOrder.back() != o.actions[i].dwAction) runOrder.push_back(o.actions[i].dwAction);
  EXPECT_EQ(runOrder.front(), ACTION_CREATE_FOLDER);
  EXPECT_EQ(runOrder.back(), ACTION_REMOVE_FOLDER);
  db->Release();
}

// One catalogue serves all the blocks, since scanning only plans and moves nothing. Each block has
// a fresh Outcome, so its statuses and actions come from one scan alone.
TEST_F(ScanMove, TopFoldersTheirPrefixesAndRefusals) {
  SetUpMachine();
  IKSFileDataBase* db = NewDb();
  TestSite s;
  ASSERT_EQ(Update(db, s), 0);
  {  // Siblings share their parent as the old prefix; tails tell them apart.
    Outcome o;
    Scan(db, {"C:\\APPS\\ONE\\X.EXE", "C:\\APPS\\TWO\\Y.EXE"}, &o);
    ASSERT_EQ(o.result, 0);
    // The prefix cut off is C:\APPS, so the folder's own name stays in the target: \ONE\X.EXE,
    // where a single top folder would give \X.EXE.
    EXPECT_EQ(MoveTargets(o), (std::multiset<std::string>{"\\ONE\\X.EXE", "\\TWO\\Y.EXE"}));
    std::set<std::string> tails;
    for (const tagAction* a : Of(o, ACTION_UPDATE_REGISTRY)) tails.insert(a->szToPath);
    EXPECT_EQ(tails, (std::set<std::string>{"\\ONE", "\\TWO"}));
    // Status 9 names the folder when there is a single top folder; with two of them none is
    // reported.
    EXPECT_TRUE(o.site.Statuses(9).empty());
  }
  {  // Refused by code; all refused: 9.
    Outcome o;
    // NOTEPAD.EXE and TOP.EXE lie directly in the Windows and program folders (22), ROOT.EXE in
    // the drive's root (21) and KSUTIL.DLL in the library's folder (23). THERE.EXE does not exist
    // and appears in none of the three lists.
    Scan(db, {"C:\\WINNT\\NOTEPAD.EXE", "C:\\ROOT.EXE", "C:\\Program Files\\Kestrelond\\KSUTIL.DLL",
              "C:\\Program Files\\TOP.EXE", "C:\\NOT\\THERE.EXE"},
         &o);
    EXPECT_EQ(o.result, 9);
    std::vector<std::string> w = o.site.Statuses(22);
    std::sort(w.begin(), w.end());
    EXPECT_EQ(w, (std::vector<std::string>{"C:\\PROGRAM FILES\\TOP.EXE", "C:\\WINNT\\NOTEPAD.EXE"}));
    EXPECT_EQ(o.site.Statuses(21), (std::vector<std::string>{"C:\\ROOT.EXE"}));
    EXPECT_EQ(o.site.Statuses(23), (std::vector<std::string>{"C:\\PROGRAM FILES\\KESTRELOND\\KSUTIL.DLL"}));
    EXPECT_TRUE(o.actions.empty());
  }
  // A folder inside another one is covered, whichever comes first; every
  // earlier top folder inside a new one goes (not only the first).
  for (const std::vector<const char*>& given :
       {std::vector<const char*>{"C:\\APP2\\BIN\\T.EXE", "C:\\APP2\\F3.TXT"},
        std::vector<const char*>{"C:\\APP2\\F3.TXT", "C:\\APP2\\BIN\\T.EXE"},
        std::vector<const char*>{"C:\\APP2\\A\\F1.TXT", "C:\\APP2\\B\\F2.TXT", "C:\\APP2\\F3.TXT"},
        std::vector<const char*>{"C:\\APP2\\F3.TXT", "C:\\APP2\\B\\F2.TXT", "C:\\APP2\\A\\F1.TXT"}}) {
    Outcome o;
    // F3.TXT lies in APP2 itself, so its top folder covers BIN, A and B. In the third case A and B
    // are already top folders when APP2 arrives; if one stayed, its files would be planned twice
    // and the multisets would differ.
    Scan(db, given, &o);
    ASSERT_EQ(o.result, 0) << given[0];
    EXPECT_EQ(o.site.Statuses(9), (std::vector<std::string>{"C:\\APP2"})) << given[0];
    EXPECT_EQ(MoveTargets(o), FindBelow("APP2")) << given[0];
  }
  {  // Two top folders of one last name would put both T.EXE on one target.
    Outcome o;
    Scan(db, {"C:\\X\\BIN\\T.EXE", "C:\\Y\\BIN\\T.EXE"}, &o);
    EXPECT_EQ(o.result, 10);
    EXPECT_TRUE(o.actions.empty());
  }
  {  // A given shortcut is rewritten, not moved; its program's folder moves.
    Outcome o;
    Scan(db, {"C:\\WINNT\\Profiles\\Administrator\\Desktop\\RUN.LNK"}, &o);
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(o.site.Statuses(9), (std::vector<std::string>{"C:\\PROGRAM FILES\\APP"}));
    // Equality with find also shows that the desktop's RUN.LNK is not among the moves, because it
    // lies outside the folder.
    EXPECT_EQ(MoveTargets(o), FindBelow("Program Files/App"));
    bool desktop = false;
    for (const tagAction* a : Of(o, ACTION_UPDATE_SHORTCUT))
      desktop |= std::string(a->szPath) == "C:\\WINNT\\PROFILES\\ADMINISTRATOR\\DESKTOP\\RUN.LNK";
    EXPECT_TRUE(desktop);
  }
  db->Release();
}

TEST_F(ScanMove, FilesTheCatalogueLacks) {
  std::filesystem::create_directories(dir_ / "e/APP");
  SetUpMachine("E=folder:e\n");
  WriteFile(dir_ / "e/APP/E.EXE", "e");
  IKSFileDataBase* db = NewDb();
  TestSite s;
  // Returning 1 refuses a drive and 0 admits it. rfind with position 0 tests only the beginning of
  // the root, so any root on E: matches.
  s.scanDrive = [](const std::string& root, int32_t) { return root.rfind("E:", 0) == 0 ? 1 : 0; };
  ASSERT_EQ(Update(db, s), 0);
  HostFile("LATE/NEW.EXE", "new");  // after the update
  // Both files exist on disk but not in the catalogue. The code tells why: 7 for a file newer than
  // the update on a scanned drive, 8 for a file on a drive that the site refused.
  for (auto [path, code] : {std::pair<const char*, int32_t>{"C:\\LATE\\NEW.EXE", 7}, {"E:\\APP\\E.EXE", 8}}) {
    Outcome o;
    // Outcome brings its own site, so the refusal of E: has to be set again for the scan.
    o.site.scanDrive = s.scanDrive;
    Scan(db, {path}, &o);
    EXPECT_EQ(o.result, code) << path;
    EXPECT_TRUE(o.actions.empty());
  }
  db->Release();
}

TEST_F(ScanMove, NoBootFolderNoSystemFileEdits) {
  SetUpMachine();
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Setup", 0, KEY_ALL_ACCESS,
                          &k),
            0);
  // Deleting succeeds only if the value was there, so this also proves that the machine had a
  // BootDir to lose.
  ASSERT_EQ(RegDeleteValueA(k, "BootDir"), 0);
  RegCloseKey(k);
  IKSFileDataBase* db = NewDb();
  TestSite s;
  ASSERT_EQ(Update(db, s), 0);
  Outcome o;
  Scan(db, {"C:\\APPS\\ONE\\X.EXE"}, &o);
  ASSERT_EQ(o.result, 0);
  std::set<std::string> edited;
  for (const tagAction* a : Of(o, ACTION_UPDATE_TEXT)) edited.insert(a->szPath);
  for (const tagAction* a : Of(o, ACTION_UPDATE_INI)) edited.insert(a->szPath);
  // AUTOEXEC.BAT and CONFIG.SYS drop out, and so does SYSTEM.INI, although it lies in the Windows
  // folder. WIN.INI stays.
  EXPECT_EQ(edited, (std::set<std::string>{"C:\\WINNT\\WIN.INI"}));
  db->Release();
}

}  // namespace
}  // namespace vt::test
