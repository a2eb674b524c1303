// PerformMoveActions on a machine: a planned move carried out, judged by the
// files' checksums, the catalogue, the results list and the result codes.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <cstring>

#include "tests/mover/filedb/filedb_fixture.h"
#include "tests/support/lnk_writer.h"

namespace vt::test {
namespace {

// Carries out planned moves on a machine whose C: and D: are host folders, so files the mover
// writes can be read back directly. SetUpMachine lays out an application and the files that refer
// to it, Plan catalogues the machine and turns one program path into an action list, and Run
// performs that list and hands back the reported actions with the result code. Files have to be in
// place before Plan, because the list is built from what is found then. The tests cover a full
// move, a run that leaves the disk alone, hand-made lists, and runs where some actions fail.
std::string Pif(const std::string& program, const std::string& folder) {
  std::string b(545, '\0');
  // Each replace puts in as many bytes as it takes out, so the buffer stays 545 bytes long and
  // later offsets do not shift. The zeros left behind the text end the string.
  b.replace(36, program.size(), program);
  b.replace(101, folder.size(), folder);
  // The signature is 15 characters, and the added NUL makes up the 16 bytes replaced.
  b.replace(0x171, 16, std::string("MICROSOFT PIFEX") + '\0');
  return b;
}

class Perform : public FileDbTest {
 protected:
  // C: a folder with the application, a shortcut to it and the Windows and
  // boot files that name it; D: an empty folder drive.
  void SetUpMachine() {
    // The folder exists before the machine description names it as a drive.
    std::filesystem::create_directories(dir_ / "d");
    Make(false, "D=folder:d\n");
    // Each file holds its own path as its data, so a mix-up between two files shows in the
    // content.
    for (const char* f : {"Program Files/App/RUN.EXE", "Program Files/App/SUB/A.DLL", "Program Files/App/Readme.txt"})
      HostFile(f, std::string("data of ") + f);
    HostFile("Program Files/App/APP.INI", "[Paths]\r\nHome=C:\\Program Files\\App\r\n");
    HostFile("WINNT/WIN.INI", "[windows]\r\nload=C:\\Program Files\\App\\RUN.EXE\r\n");
    // SYSTEM.INI and CONFIG.SYS do not mention the application, unlike the other Windows and boot
    // files here.
    HostFile("WINNT/SYSTEM.INI", "[boot]\r\n");
    HostFile("WINNT/APP.PIF", Pif("C:\\Program Files\\App\\RUN.EXE", "C:\\Program Files\\App"));
    HostFile("AUTOEXEC.BAT", "C:\\Program Files\\App\\RUN.EXE\r\n");
    HostFile("CONFIG.SYS", "\r\n");
    LnkFields run;
    run.target = "C:\\Program Files\\App\\RUN.EXE";
    run.workingDir = "C:\\Program Files\\App";
    HostFile("WINNT/Profiles/Administrator/Desktop/RUN.LNK", MakeLnk(run));
  }
  // The catalogue is updated first and the scan then fills a new list. The caller owns that list
  // and must release it.
  IKSActionList* Plan(IKSFileDataBase* db) {
    TestSite s;
    EXPECT_EQ(Update(db, s), 0);
    IKSActionList* list = NewList();
    const char* given[] = {"C:\\Program Files\\App\\RUN.EXE"};
    TestSite scan;
    // S_OK is only the answer of the call itself. The outcome arrives through the site, so it is
    // checked after Wait, and each operation gets a fresh TestSite to keep the results apart.
    EXPECT_EQ(db->ScanForMove(5, &scan, given, 1, list), S_OK);
    Wait(scan);
    EXPECT_EQ(scan.result, 0);
    return list;
  }
  // Copies the reported actions out before releasing the output list, and returns the result the
  // site received. The input list stays with the caller, who can run it again.
  int32_t Run(IKSFileDataBase* db, bool perform, const char* destination, IKSActionList* list,
              std::vector<tagAction>* results, TestSite* site) {
    IKSActionList* out = NewList();
    EXPECT_EQ(db->PerformMoveActions(7, site, perform, destination, list, out), S_OK);
    Wait(*site);
    *results = Actions(out);
    out->Release();
    return site->result;
  }
  // For callers that need the result code but not the calls the site received.
  int32_t Run(IKSFileDataBase* db, bool perform, const char* destination, IKSActionList* list,
              std::vector<tagAction>* results) {
    TestSite site;
    return Run(db, perform, destination, list, results, &site);
  }
  // Every file below a host folder with its checksum.
  std::string TreeSums(const std::string& rel) const {
    // Changing into the folder first keeps the listed paths relative, and the fixed sort order
    // makes two listings comparable as text. Splitting at newlines keeps a name with a space, such
    // as "Program Files", in one piece.
    return Sh("cd '" + std::string(dir_ / rel) + "' && find . -type f | LC_ALL=C sort | xargs -d '\\n' sha256sum").out;
  }
  // Sorted, so two lists compare equal whatever their order, while repeated kinds still count.
  static std::vector<uint32_t> Kinds(const std::vector<tagAction>& actions) {
    std::vector<uint32_t> k;
    for (const tagAction& a : actions) k.push_back(a.dwAction);
    std::sort(k.begin(), k.end());
    return k;
  }
  static std::vector<std::string> Catalogued(IKSFileDataBase* db, const std::string& prefix) {
    std::vector<std::string> out;
    // A file's line is "F", a tab, the path, then another tab. For a path of 8 characters the
    // second tab is at index 10, and 10 - 2 gives the length to cut out from index 2.
    for (const std::string& l : Catalogue(db))
      if (l.rfind("F\t" + prefix, 0) == 0) out.push_back(l.substr(2, l.find('\t', 2) - 2));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Declaring this overload hides the fixture's Make, which is why the using line below brings
  // that one back. The paths are copied without a length check, so they must fit the fields.
  tagAction Make(uint32_t kind, int32_t performed, const char* path = "", const char* from = "", const char* to = "") {
    tagAction a{};
    a.dwAction = kind;
    a.bPerformAction = 1;
    a.bActionPerformed = performed;
    std::strcpy(a.szPath, path);
    std::strcpy(a.szFromPath, from);
    std::strcpy(a.szToPath, to);
    return a;
  }
  using FileDbTest::Make;
};

TEST_F(Perform, MovesAFolderToAnotherDrive) {
  SetUpMachine();
  // Read now, because the source is gone once the move is done.
  const std::string run = ReadFile(Host("Program Files/App/RUN.EXE"));
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Vendor", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  const std::string home = "C:\\Program Files\\App\\RUN.EXE";
  // The size counts the terminating NUL, which belongs to the data of a REG_SZ value.
  ASSERT_EQ(RegSetValueExA(k, "Run", 0, REG_SZ, reinterpret_cast<const uint8_t*>(home.c_str()), home.size() + 1), 0);
  RegCloseKey(k);
  ResetMachines();
  IKSFileDataBase* db = NewDb();
  IKSActionList* list = Plan(db);
  int32_t planned = 0;
  ASSERT_EQ(list->GetNumActions(&planned), S_OK);
  std::vector<tagAction> results;
  TestSite site;
  // The destination ends in a backslash here, yet the paths expected below have a single
  // separator.
  ASSERT_EQ(Run(db, true, "D:\\Apps\\App\\", list, &results, &site), 0);
  EXPECT_EQ(static_cast<int32_t>(results.size()), planned);
  EXPECT_EQ(ReadFile(dir_ / "d/Apps/App/RUN.EXE"), run);
  EXPECT_TRUE(std::filesystem::exists(std::string(dir_ / "d/Apps/App/SUB/A.DLL")));
  // The source is called Readme.txt, but the plan's upper-case name is the one created. The
  // destination folders keep the case they were given in.
  EXPECT_TRUE(std::filesystem::exists(std::string(dir_ / "d/Apps/App/README.TXT")));
  EXPECT_FALSE(std::filesystem::exists(Host("Program Files/App")));
  EXPECT_EQ(ReadFile(dir_ / "d/Apps/App/APP.INI"), "[Paths]\r\nHome=D:\\Apps\\App\r\n");
  EXPECT_EQ(ReadFile(Host("AUTOEXEC.BAT")), "D:\\Apps\\App\\RUN.EXE\r\n");
  // Qualified, because the class's own Run hides the free function that starts a program.
  EXPECT_EQ(vt::test::Run({"file", "-b", Host("WINNT/APP.PIF")}).out,
            "Windows Program Information File for D:\\Apps\\App\\RUN.EXE, directory=D:\\Apps\\App\n");
  ResetMachines();
  char buf[MAX_PATH] = {};
  // On input the length is the size of the buffer, and the query overwrites it with the number of
  // bytes stored.
  DWORD type = 0, length = sizeof buf;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Vendor", 0, KEY_READ, &k), 0);
  ASSERT_EQ(RegQueryValueExA(k, "Run", nullptr, &type, reinterpret_cast<uint8_t*>(buf), &length), 0);
  RegCloseKey(k);
  EXPECT_STREQ(buf, "D:\\Apps\\App\\RUN.EXE");
  // Stages: registry, Windows INI files, PIF files, then the tidying.
  std::vector<int> stages;
  for (const SiteCall& c : site.calls)
    if (c.what == "status") stages.push_back(c.code);
  // The whole sequence is compared, so an extra, missing or reordered stage fails. The last three
  // codes also come for an empty list, as SmallListsAndUnknownKinds checks.
  EXPECT_EQ(stages, (std::vector<int>{18, 19, 20, 5, 5, 6}));
  EXPECT_EQ(site.calls.back().what, "complete");
  list->Release();
  db->Release();
}

TEST_F(Perform, PerformFalseChangesOnlyTheCatalogue) {
  SetUpMachine();
  IKSFileDataBase* db = NewDb();
  IKSActionList* list = Plan(db);
  const std::vector<tagAction> planned = Actions(list);
  // Taken after planning, so a difference can only come from the run itself.
  const std::string before = TreeSums("c");
  // An empty listing would make the comparison after the run meaningless.
  ASSERT_FALSE(before.empty());
  std::vector<tagAction> results, again;
  TestSite site;
  ASSERT_EQ(Run(db, false, "D:\\Apps\\App", list, &results, &site), 0);
  // Nothing on disk (the hives among the files) nor on D:.
  EXPECT_EQ(TreeSums("c"), before);
  EXPECT_TRUE(std::filesystem::is_empty(std::string(dir_ / "d")));
  // Kinds 1 to 7 reported, the Windows files' action not.
  std::vector<tagAction> expected;
  for (const tagAction& a : planned)
    if (a.dwAction != ACTION_UPDATE_WINDOWS_FILES) expected.push_back(a);
  EXPECT_EQ(Kinds(results), Kinds(expected));
  for (uint32_t kind = 1; kind <= 7; ++kind)
    EXPECT_NE(std::find(Kinds(results).begin(), Kinds(results).end(), kind), Kinds(results).end()) << kind;
  // The flag is set although nothing on disk was touched, so it does not prove that a file
  // changed.
  for (const tagAction& a : results) EXPECT_EQ(a.bActionPerformed, 1);
  // The site saw every action with its paths completed.
  size_t seen = 0;
  // All planned actions are counted here, including the Windows files' action that the results
  // leave out.
  for (const SiteCall& c : site.calls) seen += c.what == "action";
  EXPECT_EQ(seen, planned.size());
  // The catalogue has the files at their new places.
  EXPECT_EQ(Catalogued(db, "D:\\APPS\\APP\\"),
            (std::vector<std::string>{"D:\\APPS\\APP\\APP.INI", "D:\\APPS\\APP\\README.TXT", "D:\\APPS\\APP\\RUN.EXE",
                                      "D:\\APPS\\APP\\SUB\\A.DLL"}));
  EXPECT_TRUE(Catalogued(db, "C:\\PROGRAM FILES\\APP\\").empty());
  // A trailing backslash gives the same completed paths.
  ASSERT_EQ(Run(db, false, "D:\\Apps\\App\\", list, &again), 0);
  // Stops the test on a size mismatch, before the loop could index past the shorter list.
  ASSERT_EQ(again.size(), results.size());
  // Compares whole structures, so the bytes behind each string's end have to match as well.
  for (size_t i = 0; i < again.size(); ++i)
    EXPECT_EQ(std::memcmp(&again[i], &results[i], sizeof(tagAction)), 0) << results[i].szPath << results[i].szToPath;
  list->Release();
  db->Release();
}

TEST_F(Perform, SmallListsAndUnknownKinds) {
  SetUpMachine();
  IKSFileDataBase* db = NewDb();
  TestSite s;
  ASSERT_EQ(Update(db, s), 0);
  {  // Empty: done, the catalogue still tidied.
    IKSActionList* list = NewList();
    std::vector<tagAction> results;
    TestSite site;
    EXPECT_EQ(Run(db, true, "D:\\X", list, &results, &site), 0);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(site.Statuses(5).size(), 2u);
    EXPECT_EQ(site.Statuses(6).size(), 1u);
    list->Release();
  }
  {  // An unknown kind is reported exactly when it came marked performed.
    IKSActionList* list = NewList();
    ULONG pos = 0;
    // A path starting with a backslash is relative to the destination: "\A" with "D:\X" is
    // reported as "D:\X\A".
    tagAction marked = Make(99, 1, "\\A"), unmarked = Make(98, 0, "\\B");
    ASSERT_EQ(list->AddAction(&marked, &pos), S_OK);
    ASSERT_EQ(list->AddAction(&unmarked, &pos), S_OK);
    std::vector<tagAction> results;
    EXPECT_EQ(Run(db, true, "D:\\X", list, &results), 0);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].dwAction, 99u);
    EXPECT_STREQ(results[0].szPath, "D:\\X\\A");
    list->Release();
  }
  {  // A read-only source is still deleted.
    ASSERT_NE(SetFileAttributesA("C:\\Program Files\\App\\RUN.EXE", FILE_ATTRIBUTE_READONLY), 0);
    ResetMachines();
    IKSActionList* list = NewList();
    ULONG pos = 0;
    // An empty path stands for the destination itself, so the folder action creates D:\RO and the
    // move ends at D:\RO\RUN.EXE.
    tagAction dir = Make(ACTION_CREATE_FOLDER, 0, ""), move = Make(ACTION_MOVE_FILE, 0, "", "C:\\Program Files\\App\\RUN.EXE", "\\RUN.EXE");
    // The move is added ahead of the folder it needs, and both must still succeed.
    ASSERT_EQ(list->AddAction(&move, &pos), S_OK);
    ASSERT_EQ(list->AddAction(&dir, &pos), S_OK);
    std::vector<tagAction> results;
    EXPECT_EQ(Run(db, true, "D:\\RO", list, &results), 0);
    EXPECT_EQ(results.size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(Host("Program Files/App/RUN.EXE")));
    EXPECT_EQ(ReadFile(dir_ / "d/RO/RUN.EXE"), "data of Program Files/App/RUN.EXE");
    list->Release();
  }
  db->Release();
}

TEST_F(Perform, PathsTooLongAreRefusedNotCut) {
  SetUpMachine();
  IKSFileDataBase* db = NewDb();
  IKSActionList* list = Plan(db);
  // 252 characters: the folders fit, no file path does; 300: nothing fits.
  for (size_t length : {252u, 300u}) {
    // At 252 characters, "\SUB" makes 256 and stays within the 259 a path may have, while
    // "\RUN.EXE" already makes 260.
    const std::string destination = "D:\\" + std::string(length - 3, 'L');
    std::vector<tagAction> results;
    EXPECT_EQ(Run(db, true, destination.c_str(), list, &results), 17) << length;
    for (const tagAction& a : results) {
      EXPECT_NE(a.dwAction, ACTION_MOVE_FILE);
      // Reads as an implication: with the 300-character destination no folder creation may be
      // reported either.
      EXPECT_TRUE(length < 260 || a.dwAction != ACTION_CREATE_FOLDER);
      EXPECT_LE(std::strlen(a.szPath), 259u);
    }
    // Looks for files only, since the shorter destination may leave folders on D:.
    EXPECT_TRUE(Sh("find '" + std::string(dir_ / "d") + "' -type f").out.empty());
    EXPECT_EQ(ReadFile(Host("Program Files/App/RUN.EXE")), "data of Program Files/App/RUN.EXE");
    EXPECT_EQ(ReadFile(Host("Program Files/App/SUB/A.DLL")), "data of Program Files/App/SUB/A.DLL");
  }
  list->Release();
  db->Release();
}

TEST_F(Perform, ReferencesAndFilesLeftBehindAreReported) {
  SetUpMachine();
  // A key twice in a section, a program path that will not fit its PIF field.
  const std::string ini =
      "[Paths]\r\nExe=C:\\Program Files\\App\\A.EXE\r\nExe=C:\\Program Files\\App\\B.EXE\r\nHome=C:\\Program Files\\App\r\n";
  // Replaces the file SetUpMachine wrote, before the scan reads it.
  HostFile("Program Files/App/APP.INI", ini);
  IKSFileDataBase* db = NewDb();
  IKSActionList* list = Plan(db);
  int32_t planned = 0;
  ASSERT_EQ(list->GetNumActions(&planned), S_OK);
  // Readme.txt is held open by a program: it can be neither copied nor moved.
  auto hold = reinterpret_cast<void (*)(const char*, int)>(Library("KsutilHoldFileForTesting"));
  auto release = reinterpret_cast<void (*)()>(Library("KsutilReleaseFilesForTesting"));
  ASSERT_TRUE(hold && release);
  // Held only after planning, so the update and the scan still find the file free.
  hold("C:\\Program Files\\App\\Readme.txt", 0);
  // 3 + 34 + 1 + 18 makes 56, which the PIF's folder field can take. The program path is 8
  // characters longer through "\RUN.EXE" and is too long for its field.
  const std::string destination = "D:\\" + std::string(34, 'P') + "\\" + std::string(18, 'Q');  // 56 characters
  std::vector<tagAction> results;
  TestSite site;
  const int32_t result = Run(db, true, destination.c_str(), list, &results, &site);
  release();
  EXPECT_EQ(result, 17);
  std::set<std::string> left;
  // Collects the planned actions that have no reported counterpart. Reported paths may be longer
  // than planned ones, so containment is tested, and an empty planned field matches anything.
  for (const tagAction& a : Actions(list)) {
    bool reported = false;
    for (const tagAction& r : results)
      reported |= r.dwAction == a.dwAction && std::string(r.szFromPath).find(a.szFromPath) != std::string::npos &&
                  std::string(r.szPath).find(a.szPath) != std::string::npos;
    if (!reported) left.insert(std::to_string(a.dwAction) + " " + a.szPath + a.szFromPath);
  }
  // Each entry is the kind, then path and source path joined without a separator, hence
  // "APP.INIC:". The INI edit counts as failed although one of its keys was changed.
  EXPECT_EQ(left, (std::set<std::string>{"1 C:\\PROGRAM FILES\\APP\\README.TXT",
                                         "6 C:\\PROGRAM FILES\\APP\\APP.INIC:\\PROGRAM FILES\\APP",
                                         "8 C:\\PROGRAM FILES\\APP"}));
  // Confirms the set above from the other side: exactly three actions are missing from the
  // results.
  EXPECT_EQ(static_cast<int32_t>(results.size()), planned - 3);
  // The duplicate lines as they were, the single key new.
  std::string host = destination.substr(3);
  std::replace(host.begin(), host.end(), '\\', '/');
  EXPECT_EQ(ReadFile(dir_ / ("d/" + host + "/APP.INI")),
            "[Paths]\r\nExe=C:\\Program Files\\App\\A.EXE\r\nExe=C:\\Program Files\\App\\B.EXE\r\nHome=" + destination +
                "\r\n");
  // The PIF: the folder fits and is new, the program (63 characters) not.
  EXPECT_EQ(vt::test::Run({"file", "-b", Host("WINNT/APP.PIF")}).out,
            "Windows Program Information File for C:\\Program Files\\App\\RUN.EXE, directory=" + destination + "\n");
  // The held file stays where it was; so does its folder.
  EXPECT_EQ(ReadFile(Host("Program Files/App/Readme.txt")), "data of Program Files/App/Readme.txt");
  list->Release();
  db->Release();
}

TEST_F(Perform, AShortcutThatCannotFindItsTargetIsNotSaved) {
  SetUpMachine();
  const std::string link = ReadFile(Host("WINNT/Profiles/Administrator/Desktop/RUN.LNK"));
  IKSFileDataBase* db = NewDb();
  TestSite s;
  ASSERT_EQ(Update(db, s), 0);
  IKSActionList* list = NewList();
  ULONG pos = 0;
  // The program was never moved: the rewritten link would point nowhere.
  tagAction edit = Make(ACTION_UPDATE_SHORTCUT, 0, "C:\\WINNT\\Profiles\\Administrator\\Desktop\\RUN.LNK",
                        "C:\\Program Files\\App", "");
  ASSERT_EQ(list->AddAction(&edit, &pos), S_OK);
  std::vector<tagAction> results;
  EXPECT_EQ(Run(db, true, "D:\\Nowhere", list, &results), 17);
  // A failed action is left out of the results, and the link must keep its old bytes.
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(ReadFile(Host("WINNT/Profiles/Administrator/Desktop/RUN.LNK")), link);
  list->Release();
  db->Release();
}

}  // namespace
}  // namespace vt::test
