// A real move on a machine that ntmachine made: an application under
// "C:\Program Files\App" on the FAT C: (8.3 aliases by mtools) moved to a
// folder drive through CoCreateInstance, Update, ScanForMove and
// PerformMoveActions.  Judged by sha256sum, mdir, find, reglookup and
// hivexregedit on the hives copied out, crudini, lnkinfo, file and cmp.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "tests/mover/filedb/filedb_fixture.h"
#include "tests/support/lnk_writer.h"

namespace vt::test {
namespace {

using namespace std::string_literals;

// Moves one application from a FAT disk image to a folder drive and checks every kind of reference
// to it with outside tools, so the mover's own code does not judge itself. The fixture builds the
// machine, stages files into the image with mtools and copies them out again for inspection. The
// single test writes files and registry values, saves the hives, plans the move, drops one action,
// holds the program open and performs the rest. The machines are reset after registry writes and
// after the move, each time before anything is copied out of the image.
constexpr uint64_t kCOffset = 63 * 512;

// Splits at newlines and drops one trailing carriage return, so DOS and Unix text compare alike.
// Blank lines stay in as empty strings, and a final newline adds no extra entry.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// A program-information file: the program at 36, the folder at 101, the
// signature "file" knows it by.
std::string Pif(const std::string& program, const std::string& folder) {
  std::string b(545, '\0');
  // The text replaces the same number of zeros, so the offsets that follow stay valid and the
  // remaining zeros terminate it.
  b.replace(36, program.size(), program);
  b.replace(101, folder.size(), folder);
  b.replace(0x171, 16, std::string("MICROSOFT PIFEX") + '\0');
  return b;
}

// Sets up its own machine on a disk image instead of the host folders the fixture's Make provides.
// The image can only be read and written through Put and Get, while D: is an ordinary host folder
// reached through D().
class PerformMachine : public FileDbTest {
 protected:
  void SetUp() override {
    machine_ = dir_ / "m";
    RunResult r = vt::test::Run({BinDir() + "/ntmachine", "new", machine_, "--disk", "32M"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::filesystem::create_directories(machine_ + "/d");
    // Appends the drive section, keeping what ntmachine wrote into the file.
    WriteFile(machine_ + "/machine.ini", ReadFile(machine_ + "/machine.ini") + "\n[Drives]\nD=folder:d\n");
    std::filesystem::remove(machine_ + "/driveletters");  // assigned afresh, with D:
    // The variable has to name the new machine before the reset and before the first Windows call
    // below.
    setenv("VT_MACHINE", machine_.c_str(), 1);
    ResetMachines();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    apartment_ = true;
    // Stops here unless the folder drive is really there. A folder drive reports itself as a
    // remote one.
    ASSERT_EQ(GetDriveTypeA("D:\\"), DRIVE_REMOTE);
  }

  // The start of C: goes behind "@@", as mtools expects: 63 * 512 gives "disk0.img@@32256".
  std::string Image() const { return machine_ + "/disk0.img@@" + std::to_string(kCOffset); }
  RunResult Mtools(std::vector<std::string> args) const {
    // The image option goes right behind the command name, and only then is the environment put in
    // front. So "mdir -b" becomes "env ... mdir -i image -b". The other order would put the option
    // behind "env" instead.
    args.insert(args.begin() + 1, {"-i", Image()});
    args.insert(args.begin(), {"env", "MTOOLSRC=/dev/null", "LC_ALL=C.UTF-8"});
    return vt::test::Run(args);
  }
  // A file onto C: (folders made as needed, long names with mtools' aliases).
  void Put(const std::string& path, const std::string& data) {
    const std::string host = dir_ / "stage.bin";
    WriteFile(host, data);
    std::string at;
    // Creates each parent in turn: for WINNT/PIFS/SUB/DEEP.PIF that is WINNT, WINNT/PIFS and
    // WINNT/PIFS/SUB. The result is ignored, because a folder may already exist.
    for (size_t cut = path.find('/'); cut != std::string::npos; cut = path.find('/', cut + 1))
      Mtools({"mmd", "-D", "s", "::/" + path.substr(0, cut)});
    RunResult r = Mtools({"mcopy", "-o", host, "::/" + path});
    // A failure here ends only Put, and the test itself goes on.
    ASSERT_EQ(r.status, 0) << path << r.err;
    // Kept so that the moved file can later be compared with exactly what was staged.
    staged_[path] = data;
  }
  std::string Get(const std::string& path) {
    const std::string host = dir_ / "got.bin";
    // Without this, a failed copy would return the bytes of the file fetched before.
    std::filesystem::remove(host);
    RunResult r = Mtools({"mcopy", "-n", "::/" + path, host});
    EXPECT_EQ(r.status, 0) << path << r.err;
    return ReadFile(host);
  }
  // The first 64 characters are the digest in hex; the file name behind it is cut off.
  std::string Sha(const std::string& file) const { return vt::test::Run({"sha256sum", file}).out.substr(0, 64); }
  std::string D(const std::string& rel) const { return machine_ + "/d/" + rel; }

  // Writes the data byte for byte, so the caller supplies any terminating NUL, usually through Sz.
  void Value(HKEY root, const char* key, const char* name, DWORD type, const std::string& data) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    ASSERT_EQ(RegSetValueExA(k, name, 0, type, reinterpret_cast<const uint8_t*>(data.data()),
                             static_cast<DWORD>(data.size())),
              0);
    RegCloseKey(k);
  }
  static std::string Sz(const std::string& s) { return s + '\0'; }

  // reglookup's value lines (keys' times change with every edit).
  std::set<std::string> RegLookup(const std::string& hive) {
    std::set<std::string> out;
    // Only REG_SZ values are listed, so changes to expandable or multi-string values do not show
    // here. Export covers those.
    for (const std::string& l : Lines(vt::test::Run({"reglookup", "-t", "SZ", hive}).out))
      if (l.rfind("PATH,", 0) != 0) out.insert(l);
    return out;
  }
  // hivexregedit's export as key, value line pairs.
  std::set<std::string> Export(const std::string& hive) {
    std::set<std::string> out;
    std::string key;
    RunResult r = vt::test::Run({"hivexregedit", "--export", hive, "\\"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Each value line is joined to the key line last seen, which keeps equal value names under
    // different keys apart in the set.
    for (const std::string& l : Lines(r.out)) {
      if (l.rfind("[", 0) == 0) key = l;
      else if (!l.empty() && l.rfind("Windows Registry", 0) != 0) out.insert(key + " " + l);
    }
    return out;
  }
  // What is in a but not in b. Minus(before, after) gives the lines that went, and the reverse
  // gives those that came.
  static std::set<std::string> Minus(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
  }

  std::string Lnkinfo(const std::string& file, const char* field) {
    for (const std::string& l : Lines(vt::test::Run({"lnkinfo", file}).out)) {
      // Only the first colon separates name and value, since a value such as "C:\WINNT" has one of
      // its own.
      const size_t colon = l.find(':');
      if (colon == std::string::npos) continue;
      std::string name = l.substr(0, colon);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.erase(0, 1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      if (name == field) {
        std::string v = l.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
        return v;
      }
    }
    // A missing field gives a text that no expected value equals, so the check fails visibly.
    return "(none)";
  }

  std::string machine_;
  std::map<std::string, std::string> staged_;
};

TEST_F(PerformMachine, MovesAnApplicationWithEveryReference) {
  const std::string kLong = "C:\\Program Files\\App", kShort = "C:\\PROGRA~1\\APP", kNew = "D:\\Apps\\App";
  // The application.
  Put("Program Files/App/Run.exe", "MZ program\0\x01\x02 C:\\Program Files\\App"s);
  // More than 64 KB, with a distinct ending that a shortened copy would lose.
  Put("Program Files/App/Sub/A.dll", std::string(70000, 'a') + "dll");
  Put("Program Files/App/Readme.txt", "read me\r\n");
  Put("Program Files/App/Left.dat", "left where it is\r\n");
  // Covers a plain value, a quoted one with the 8.3 form, and two that must stay. "Apple" begins
  // with "App" and would be damaged by a plain prefix match.
  Put("Program Files/App/App.ini",
      "[Paths]\r\nHome=C:\\Program Files\\App\r\nData=\"C:\\PROGRA~1\\APP\\DATA\"\r\nOther=C:\\Program Files\\Apple\r\n"
      "Short=C:\\X\r\n");
  Put("Program Files/App/Setup.stf", "Dir\tC:\\Program Files\\App\r\nShort\tC:\\PROGRA~1\\APP\\SUB\r\n");
  LnkFields inner;
  // This link lies in the moved folder itself, so it is both moved and edited.
  inner.target = kLong + "\\Readme.txt";
  inner.workingDir = kLong;
  Put("Program Files/App/App.lnk", MakeLnk(inner));
  // Shortcut on the desktop: every field names the folder, in either form.
  LnkFields desk;
  desk.target = kLong + "\\Run.exe";
  desk.workingDir = kShort;
  desk.arguments = "/data \"" + kLong + "\\Sub\" /q";
  desk.iconLocation = kShort + "\\RUN.EXE";
  Put("WINNT/Profiles/Administrator/Desktop/App.lnk", MakeLnk(desk));
  // Windows and boot files.
  Put("WINNT/WIN.INI", "[windows]\r\nload=C:\\PROGRA~1\\APP\\RUN.EXE\r\nrun=\r\n[Extensions]\r\napp=C:\\Program Files\\App\\Run.exe ^.app\r\n");
  Put("WINNT/SYSTEM.INI", "[boot]\r\nshell=Explorer.exe\r\n[App]\r\ndriver=C:\\PROGRA~1\\APP\\SUB\\A.DLL\r\n");
  Put("WINNT/OTHER.INI", "[Tools]\r\nApp=C:\\Program Files\\App\\Run.exe,1\r\nApple=C:\\Program Files\\Apple\\x.exe\r\n");
  Put("WINNT/APP.PIF", Pif(kShort + "\\RUN.EXE", kShort));
  // Two folders deep, and only the program path names the application, so the working folder must
  // stay C:\WINNT.
  Put("WINNT/PIFS/SUB/DEEP.PIF", Pif(kLong + "\\Run.exe", "C:\\WINNT"));
  // The folder appears at the end of a PATH list, at the start of a line, and as the longer name
  // that must be left alone.
  Put("AUTOEXEC.BAT", "SET PATH=C:\\WINNT;C:\\PROGRA~1\\APP\r\nC:\\Program Files\\App\\Run.exe /boot\r\nREM C:\\Program Files\\Apple\r\n");
  // A reference behind two NULs shows whether the whole file is edited or just the text up to the
  // first NUL.
  Put("CONFIG.SYS", "DEVICE=C:\\PROGRA~1\\APP\\A.SYS\r\n\0\0TAIL C:\\Program Files\\App\\x\r\n"s);

  // Registry: data and names in either form, the value after a renamed one,
  // a longer folder name and the types that stay.
  const char* kVendor = "Software\\Vendor\\App";
  Value(HKEY_CURRENT_USER, kVendor, "Home", REG_SZ, Sz(kLong));
  Value(HKEY_CURRENT_USER, kVendor, "Exe", REG_SZ, Sz(kShort + "\\RUN.EXE /x"));
  Value(HKEY_CURRENT_USER, kVendor, "Apple", REG_SZ, Sz("C:\\Program Files\\Apple\\A.EXE"));
  Value(HKEY_CURRENT_USER, kVendor, "Expand", REG_EXPAND_SZ, Sz(kLong + "\\%X%"));
  // Each string has its own NUL, and one more ends the list.
  Value(HKEY_CURRENT_USER, kVendor, "Multi", REG_MULTI_SZ, Sz(kLong) + Sz(kShort) + '\0');
  const char* kShared = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";
  // Here the path is the value's name, so the move has to rename the value and keep its data.
  Value(HKEY_LOCAL_MACHINE, kShared, (kShort + "\\SUB\\A.DLL").c_str(), REG_SZ, Sz("1"));
  Value(HKEY_LOCAL_MACHINE, kShared, (kLong + "\\Run.exe").c_str(), REG_SZ, Sz("2"));
  Value(HKEY_LOCAL_MACHINE, kShared, "Next", REG_SZ, Sz(kLong + "\\Sub\\A.dll"));
  Value(HKEY_LOCAL_MACHINE, kShared, "C:\\Program Files\\Apple\\B.DLL", REG_SZ, Sz("3"));
  // The empty name addresses the key's default value.
  Value(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Run.exe", "", REG_SZ,
        Sz(kLong + "\\Run.exe"));
  ResetMachines();
  const std::string hives = dir_ / "hives";
  std::filesystem::create_directories(hives);
  // The hives are copied before the move, as the baseline for the comparisons at the end.
  WriteFile(hives + "/SOFTWARE.before", Get("WINNT/system32/config/SOFTWARE"));
  WriteFile(hives + "/NTUSER.before", Get("WINNT/Profiles/Administrator/NTUSER.DAT"));

  IKSFileDataBase* db = NewDb();
  TestSite s;
  ASSERT_EQ(Update(db, s), 0);
  IKSActionList* list = NewList();
  {
    TestSite scan;
    const char* given[] = {"C:\\Program Files\\App\\Run.exe"};
    ASSERT_EQ(db->ScanForMove(3, &scan, given, 1, list), S_OK);
    Wait(scan);
    ASSERT_EQ(scan.result, 0);
  }
  // The caller leaves one file out of the move: its folder stays behind.
  int32_t planned = 0;
  ULONG pos = 0;
  ASSERT_EQ(list->GetFirstActionPosition(&pos), S_OK);
  while (pos) {
    tagAction a{};
    ASSERT_EQ(list->GetAction(pos, &a), S_OK);
    // Goes in as the current position and comes back as the following one, or zero at the end. It
    // is fetched before the deletion, while the current position is still valid.
    ULONG next = pos;
    ASSERT_EQ(list->GetNextActionPosition(&next), S_OK);
    if (std::string(a.szFromPath) == "C:\\PROGRAM FILES\\APP\\LEFT.DAT") ASSERT_EQ(list->DeleteAction(pos), S_OK);
    pos = next;
  }
  // Counted after the deletion, so the dropped action is not expected among the results.
  ASSERT_EQ(list->GetNumActions(&planned), S_OK);
  // The program is running: once copied, it cannot be deleted.
  auto hold = reinterpret_cast<void (*)(const char*, int)>(Library("KsutilHoldFileForTesting"));
  auto release = reinterpret_cast<void (*)()>(Library("KsutilReleaseFilesForTesting"));
  ASSERT_TRUE(hold && release);
  // Held only after planning. Mode 1 still lets the file be copied, unlike the mode 0 used in
  // test_perform.cpp.
  hold("C:\\PROGRAM FILES\\APP\\RUN.EXE", 1);

  IKSActionList* out = NewList();
  TestSite site;
  ASSERT_EQ(db->PerformMoveActions(9, &site, 1, "D:\\Apps\\App", list, out), S_OK);
  Wait(site);
  release();
  // Sixteen here goes with a move whose actions all worked but whose old program and folder could
  // not be removed yet.
  EXPECT_EQ(site.result, 16);
  const std::vector<tagAction> results = Actions(out);
  // Every planned action worked and is reported, with its completed paths.
  EXPECT_EQ(static_cast<int32_t>(results.size()), planned);
  for (const tagAction& a : results) {
    EXPECT_EQ(a.bActionPerformed, 1) << a.dwAction << " " << a.szPath << a.szFromPath;
    // Reads as an implication: if the action is a file move, its target must lie below the
    // destination.
    EXPECT_TRUE(a.dwAction != ACTION_MOVE_FILE || std::string(a.szToPath).rfind("D:\\Apps\\App\\", 0) == 0);
  }
  ResetMachines();

  // Files: the same bytes at their new places under the plan's upper-case
  // names; the edited ones as expected; the sources gone.
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"Program Files/App/Run.exe", "RUN.EXE"}, {"Program Files/App/Sub/A.dll", "SUB/A.DLL"},
           {"Program Files/App/Readme.txt", "README.TXT"}}) {
    std::string expected = staged_[from];
    EXPECT_EQ(ReadFile(D("Apps/App/" + to)), expected) << to;
    WriteFile(dir_ / "expect.bin", expected);
    // Repeats the comparison with an outside tool, over a host copy of the expected bytes.
    EXPECT_EQ(Sha(D("Apps/App/" + to)), Sha(dir_ / "expect.bin")) << to;
  }
  // %P prints each path relative to the folder searched, giving names such as SUB/A.DLL.
  RunResult found = vt::test::Run({"find", D("Apps/App"), "-type", "f", "-printf", "%P\\n"});
  std::vector<std::string> names = Lines(found.out);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"APP.INI", "APP.LNK", "README.TXT", "RUN.EXE", "SETUP.STF", "SUB/A.DLL"}));
  // Only the folder part is replaced, in either form, and the rest keeps its spelling:
  // "C:\PROGRA~1\APP\SUB" becomes "D:\Apps\App\SUB".
  EXPECT_EQ(ReadFile(D("Apps/App/SETUP.STF")), "Dir\tD:\\Apps\\App\r\nShort\tD:\\Apps\\App\\SUB\r\n");
  RunResult left = Mtools({"mdir", "-b", "-/", "::/Program Files"});
  // The Sub folder is gone, while App stays because it still holds the program and the file left
  // out of the plan. The order of the listing counts too.
  EXPECT_EQ(Lines(left.out), (std::vector<std::string>{"::/Program Files/Kestrelond/",
                                                       "::/Program Files/Common Files/", "::/Program Files/App/",
                                                       "::/Program Files/Kestrelond/KSInit.INI",
                                                       "::/Program Files/App/Run.exe", "::/Program Files/App/Left.dat"}))
      << left.out;

  // Deferred removal: the running program and the folder still holding a
  // file, by their 8.3 paths (crudini reads the drive's colon as its own).
  WriteFile(dir_ / "KSInit.INI", Get("Program Files/Kestrelond/KSInit.INI"));
  RunResult ks = vt::test::Run({"crudini", "--get", "--format=lines", dir_ / "KSInit.INI"});
  EXPECT_EQ(Lines(ks.out), (std::vector<std::string>{"[ rename ] C = \\PROGRA~1\\APP\\RUN.EXE=NUL",
                                                     "[ Folder ] C = \\PROGRA~1\\APP=NUL"}))
      << ks.out;
  // Checks that the 8.3 path noted for removal really leads to the program still on C:.
  EXPECT_EQ(Mtools({"mdir", "-b", "::/PROGRA~1/APP/RUN.EXE"}).out, "::/PROGRA~1/APP/RUN.EXE\n");

  // INI files: the new values, the others as they were.
  const std::string appIni = D("Apps/App/APP.INI");
  auto crudini = [](const std::string& file, const char* section, const char* key) {
    RunResult r = vt::test::Run({"crudini", "--get", file, section, key});
    // Cuts off the newline that crudini prints behind the value; empty output is passed on as it
    // is.
    return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
  };
  EXPECT_EQ(crudini(appIni, "Paths", "Home"), kNew);
  // The quotes stay, and the 8.3 form gives way to the full new folder name.
  EXPECT_EQ(crudini(appIni, "Paths", "Data"), "\"" + kNew + "\\DATA\"");
  EXPECT_EQ(crudini(appIni, "Paths", "Other"), "C:\\Program Files\\Apple");
  EXPECT_EQ(crudini(appIni, "Paths", "Short"), "C:\\X");
  WriteFile(dir_ / "WIN.INI", Get("WINNT/WIN.INI"));
  EXPECT_EQ(crudini(dir_ / "WIN.INI", "windows", "load"), kNew + "\\RUN.EXE");
  EXPECT_EQ(crudini(dir_ / "WIN.INI", "Extensions", "app"), kNew + "\\Run.exe ^.app");
  WriteFile(dir_ / "OTHER.INI", Get("WINNT/OTHER.INI"));
  EXPECT_EQ(crudini(dir_ / "OTHER.INI", "Tools", "App"), kNew + "\\Run.exe,1");
  EXPECT_EQ(crudini(dir_ / "OTHER.INI", "Tools", "Apple"), "C:\\Program Files\\Apple\\x.exe");

  // Whole text files, bytes after a NUL included.
  EXPECT_EQ(Get("WINNT/SYSTEM.INI"), "[boot]\r\nshell=Explorer.exe\r\n[App]\r\ndriver=D:\\Apps\\App\\SUB\\A.DLL\r\n");
  EXPECT_EQ(Get("AUTOEXEC.BAT"),
            "SET PATH=C:\\WINNT;D:\\Apps\\App\r\nD:\\Apps\\App\\Run.exe /boot\r\nREM C:\\Program Files\\Apple\r\n");
  // The suffix is needed here as well, or the expected text would end at the first NUL.
  EXPECT_EQ(Get("CONFIG.SYS"), "DEVICE=D:\\Apps\\App\\A.SYS\r\n\0\0TAIL D:\\Apps\\App\\x\r\n"s);

  // Program-information files below the Windows folder.
  WriteFile(dir_ / "APP.PIF", Get("WINNT/APP.PIF"));
  WriteFile(dir_ / "DEEP.PIF", Get("WINNT/PIFS/SUB/DEEP.PIF"));
  EXPECT_EQ(vt::test::Run({"file", "-b", dir_ / "APP.PIF"}).out,
            "Windows Program Information File for D:\\Apps\\App\\RUN.EXE, directory=D:\\Apps\\App\n");
  EXPECT_EQ(vt::test::Run({"file", "-b", dir_ / "DEEP.PIF"}).out,
            "Windows Program Information File for D:\\Apps\\App\\Run.exe, directory=C:\\WINNT\n");

  // Shortcuts: each field on its own.
  WriteFile(dir_ / "desk.lnk", Get("WINNT/Profiles/Administrator/Desktop/App.lnk"));
  // The link was staged with both forms of the folder, and each field must now show the one new
  // path.
  EXPECT_EQ(Lnkinfo(dir_ / "desk.lnk", "Local path"), kNew + "\\Run.exe");
  EXPECT_EQ(Lnkinfo(dir_ / "desk.lnk", "Working directory"), kNew);
  EXPECT_EQ(Lnkinfo(dir_ / "desk.lnk", "Command line arguments"), "/data \"" + kNew + "\\Sub\" /q");
  EXPECT_EQ(Lnkinfo(dir_ / "desk.lnk", "Icon location"), kNew + "\\RUN.EXE");
  EXPECT_EQ(Lnkinfo(D("Apps/App/APP.LNK"), "Local path"), kNew + "\\Readme.txt");
  EXPECT_EQ(Lnkinfo(D("Apps/App/APP.LNK"), "Working directory"), kNew);

  // Registry: exactly the expected REG_SZ data and names changed.
  WriteFile(hives + "/SOFTWARE.after", Get("WINNT/system32/config/SOFTWARE"));
  WriteFile(hives + "/NTUSER.after", Get("WINNT/Profiles/Administrator/NTUSER.DAT"));
  const std::set<std::string> userBefore = RegLookup(hives + "/NTUSER.before"),
                              userAfter = RegLookup(hives + "/NTUSER.after");
  // Exactly these two lines may disappear; the value naming Apple must not be among them.
  EXPECT_EQ(Minus(userBefore, userAfter),
            (std::set<std::string>{"/Software/Vendor/App/Exe,SZ,C:\\PROGRA~1\\APP\\RUN.EXE /x,",
                                   "/Software/Vendor/App/Home,SZ,C:\\Program Files\\App,"}));
  EXPECT_EQ(Minus(userAfter, userBefore),
            (std::set<std::string>{"/Software/Vendor/App/Exe,SZ,D:\\Apps\\App\\RUN.EXE /x,",
                                   "/Software/Vendor/App/Home,SZ,D:\\Apps\\App,"}));
  const std::set<std::string> softBefore = RegLookup(hives + "/SOFTWARE.before"),
                              softAfter = RegLookup(hives + "/SOFTWARE.after");
  // The path starts at the root of the hive, which is HKEY_LOCAL_MACHINE\Software, so "Software"
  // itself does not appear. In the user hive it does.
  const std::string shared = "/Microsoft/Windows/CurrentVersion/SharedDLLs/";
  EXPECT_EQ(Minus(softBefore, softAfter),
            (std::set<std::string>{shared + "C:\\PROGRA~1\\APP\\SUB\\A.DLL,SZ,1,",
                                   shared + "C:\\Program Files\\App\\Run.exe,SZ,2,",
                                   shared + "Next,SZ,C:\\Program Files\\App\\Sub\\A.dll,",
                                   "/Microsoft/Windows/CurrentVersion/App Paths/Run.exe/,SZ,C:\\Program Files\\App\\Run.exe,"}));
  // The two renamed values keep their data, 1 and 2, and the value written after them is still
  // there with its own path changed.
  EXPECT_EQ(Minus(softAfter, softBefore),
            (std::set<std::string>{shared + "D:\\Apps\\App\\SUB\\A.DLL,SZ,1,", shared + "D:\\Apps\\App\\Run.exe,SZ,2,",
                                   shared + "Next,SZ,D:\\Apps\\App\\Sub\\A.dll,",
                                   "/Microsoft/Windows/CurrentVersion/App Paths/Run.exe/,SZ,D:\\Apps\\App\\Run.exe,"}));
  // hivexregedit: the same number of lines changed, none of them the longer
  // folder, the expandable or the multi-string value.
  const std::set<std::string> exportBefore = Export(hives + "/NTUSER.before"),
                              exportAfter = Export(hives + "/NTUSER.after");
  const std::set<std::string> gone = Minus(exportBefore, exportAfter), added = Minus(exportAfter, exportBefore);
  // This export lists all value types, so a change to the Expand or Multi value would raise the
  // count above two.
  EXPECT_EQ(gone.size(), 2u);
  EXPECT_EQ(added.size(), 2u);
  for (const std::set<std::string>* set : {&gone, &added})
    for (const std::string& l : *set)
      EXPECT_TRUE(l.find("\"Home\"") != std::string::npos || l.find("\"Exe\"") != std::string::npos) << l;
  const std::set<std::string> softGone = Minus(Export(hives + "/SOFTWARE.before"), Export(hives + "/SOFTWARE.after"));
  // Four again: two renamed values, the value after them and the default value of the App Paths
  // key.
  EXPECT_EQ(softGone.size(), 4u);
  for (const std::string& l : softGone) EXPECT_EQ(l.find("Apple"), std::string::npos) << l;

  // The catalogue knows the files at their new places.
  const std::vector<std::string> cat = Catalogue(db);
  auto catalogued = [&](const std::string& path) {
    // The tab behind the path makes the match cover the whole path, not just the beginning of a
    // longer one.
    return std::any_of(cat.begin(), cat.end(), [&](const std::string& l) { return l.rfind("F\t" + path + "\t", 0) == 0; });
  };
  EXPECT_TRUE(catalogued("D:\\APPS\\APP\\SUB\\A.DLL"));
  EXPECT_FALSE(catalogued("C:\\PROGRAM FILES\\APP\\SUB\\A.DLL"));
  out->Release();
  list->Release();
  db->Release();
}

}  // namespace
}  // namespace vt::test
