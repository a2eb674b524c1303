// The registry calls of the Win32 stand-in over the machine's hive files,
// judged by hivexsh, hivexget and reglookup reading those files.
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/platform/win32/w32_services.h"

namespace {


// The hive behind HKEY_CURRENT_USER. The paths are relative to the test's host folder, where "c"
// holds drive C:.
const std::string kUserHive = "c/WINNT/Profiles/Administrator/NTUSER.DAT";
// The hive's root stands for HKEY_LOCAL_MACHINE\SOFTWARE itself, so SOFTWARE\Kestrelond in a call
// is \Kestrelond when a tool reads the file.
const std::string kSoftware = "c/WINNT/system32/config/SOFTWARE";
// The hive behind HKEY_USERS\.DEFAULT.
const std::string kDefault = "c/WINNT/system32/config/DEFAULT";

// Runs the registry calls on one side and reads the hive files with outside tools on the other. A
// test makes keys and values with Create and SetString, then asks hivexget through Get or hivexsh
// through Shell what the file now holds. Some of these looks happen while key handles are still
// open, so a change has to be in the file when its call returns, not when the key is closed.
class W32Registry : public vt::test::W32Services {
 protected:
  void SetUp() override {
    for (const char* tool : {"hivexsh", "hivexget", "reglookup"})
      if (!vt::test::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
    Make();
  }

  // Gives hivexget's output unchanged: strings and numbers come with a line end, which the
  // expected texts carry too, while binary data comes as bare bytes. The value name "@" stands for
  // the key's default value.
  std::string Get(const std::string& hive, const std::string& key, const std::string& value) {
    auto r = vt::test::Run({"hivexget", Host(hive), key, value});
    EXPECT_EQ(r.status, 0) << key << " " << value << ": " << r.err;
    return r.out;
  }
  // hivexsh's lines for a script.
  std::vector<std::string> Shell(const std::string& hive, const std::string& script) {
    // The script goes to hivexsh on its standard input, one command on each line, so a "cd" holds
    // for the commands after it.
    auto r = vt::test::Run({"hivexsh", Host(hive)}, script);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // Opens the key if it exists and otherwise makes it together with any missing parents. The
  // caller has to close the handle; after a failure, which is recorded but does not stop the test,
  // it is null.
  HKEY Create(HKEY root, const char* path) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0) << path;
    return k;
  }
  static LONG SetString(HKEY k, const char* name, const std::string& text, DWORD type = REG_SZ) {
    // The size includes the terminating zero, as the registry expects for strings: "CDE" is passed
    // as 4 bytes. The result is handed back because some tests expect an error.
    return RegSetValueExA(k, name, 0, type, reinterpret_cast<const uint8_t*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
  }

  std::vector<std::string> EnumKeys(HKEY k) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
      char name[300];
      // Set anew in each round, since the call replaces the buffer size with the length of the
      // name it found.
      DWORD chars = sizeof name;
      const LONG rc = RegEnumKeyExA(k, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
      if (rc == static_cast<LONG>(w32err::kNoMoreItems)) break;
      EXPECT_EQ(rc, 0);
      // Any other error would come back for every index, so without this the loop might never end.
      if (rc) break;
      EXPECT_EQ(chars, std::strlen(name));
      names.push_back(name);
    }
    return names;
  }
};

// Writes one value of each kind through a single key and reads them back with three tools, whose
// different ways of printing decide the expected texts.
TEST_F(W32Registry, ValuesOfEveryTypeReadByHivex) {
  DWORD disposition = 0;
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Kestrelond\\Mover", 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                            &disposition),
            0);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(SetString(k, "ScannedDrives", "CDE"), 0);
  ASSERT_EQ(SetString(k, "Path", "%SystemRoot%\\system32", REG_EXPAND_SZ), 0);
  // The literal is split after \xDF because the 'e' that follows is a hex digit and would be drawn
  // into the escape.
  ASSERT_EQ(SetString(k, "Latin", "Gr\xF6\xDF" "e \x80"), 0);  // code page 1252
  const char multi[] = "C:\\one\0D:\\two\0";
  // sizeof counts the zero written after the second string and the one the compiler adds, 15 bytes
  // in all, so the list ends with the empty string that REG_MULTI_SZ needs.
  ASSERT_EQ(RegSetValueExA(k, "Multi", 0, REG_MULTI_SZ, reinterpret_cast<const uint8_t*>(multi), sizeof multi), 0);
  const uint32_t dword = 0xA1B2C3D4;
  ASSERT_EQ(RegSetValueExA(k, "Count", 0, REG_DWORD, reinterpret_cast<const uint8_t*>(&dword), 4), 0);
  const uint8_t bin[] = {0, 1, 2, 0xFF, 0x80, 7};
  ASSERT_EQ(RegSetValueExA(k, "Blob", 0, REG_BINARY, bin, sizeof bin), 0);
  ASSERT_EQ(RegSetValueExA(k, "Nothing", 0, REG_NONE, nullptr, 0), 0);
  // A null name means the key's default value, which hivexget calls "@".
  ASSERT_EQ(SetString(k, nullptr, "the default"), 0);
  ASSERT_EQ(RegCloseKey(k), 0);

  const std::string key = "\\Software\\Kestrelond\\Mover";
  EXPECT_EQ(Get(kUserHive, key, "ScannedDrives"), "CDE\n");
  EXPECT_EQ(Get(kUserHive, key, "Path"), "%SystemRoot%\\system32\n");
  // The same text in UTF-8: the code page byte F6 has become C3 B6, DF has become C3 9F, and 80,
  // the euro sign, E2 82 AC.
  EXPECT_EQ(Get(kUserHive, key, "Latin"), "Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC\n");
  // Only the beginning is compared, so what hivexget prints after the last string does not matter.
  EXPECT_EQ(Get(kUserHive, key, "Multi").rfind("C:\\one\nD:\\two\n", 0), 0u);
  // hivexget prints a DWORD as a signed number, so 0xA1B2C3D4 appears as -1582119980.
  EXPECT_EQ(Get(kUserHive, key, "Count"), std::to_string(static_cast<int32_t>(0xA1B2C3D4u)) + "\n");
  EXPECT_EQ(Get(kUserHive, key, "Blob"), std::string(reinterpret_cast<const char*>(bin), sizeof bin));
  EXPECT_EQ(Get(kUserHive, key, "@"), "the default\n");
  const auto lsval = Shell(kUserHive, "cd Software\\Kestrelond\\Mover\nlsval\n");
  EXPECT_NE(std::find(lsval.begin(), lsval.end(), "\"Nothing\"=hex(0):"), lsval.end());
  EXPECT_NE(std::find(lsval.begin(), lsval.end(), "\"Count\"=dword:a1b2c3d4"), lsval.end());

  // reglookup reads the same file: a second reader's verdict.
  auto r = vt::test::Run({"reglookup", "-H", "-p", "/Software/Kestrelond/Mover", Host(kUserHive)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("/Software/Kestrelond/Mover/ScannedDrives,SZ,CDE,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/Software/Kestrelond/Mover/Count,DWORD,0xA1B2C3D4,"), std::string::npos) << r.out;
  // reglookup uses '%' as its own escape mark and therefore prints a real one as %25.
  EXPECT_NE(r.out.find("/Software/Kestrelond/Mover/Path,EXPAND_SZ,%25SystemRoot%25\\system32,"), std::string::npos)
      << r.out;
  // reglookup joins the strings of a list with '|'.
  EXPECT_NE(r.out.find("/Software/Kestrelond/Mover/Multi,MULTI_SZ,C:\\one|D:\\two,"), std::string::npos) << r.out;
}

TEST_F(W32Registry, EnumerationOrderAndSizesMatchTheFile) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrelond\\Orvinta\\1.0");
  // Made in an order that is neither sorted nor the expected one, so an enumeration in order of
  // creation would fail.
  for (const char* sub : {"zeta", "Alpha", "beta", "UserInfo", "_under", "MIXED case name", "a1"}) {
    HKEY s = Create(k, sub);
    RegCloseKey(s);
  }
  ASSERT_EQ(SetString(k, "ConfigExe", "C:\\ORVINTA\\CONFIG.EXE"), 0);
  ASSERT_EQ(SetString(k, "b", "2"), 0);
  ASSERT_EQ(SetString(k, "A long value name", std::string(300, 'x')), 0);
  const uint32_t one = 1;
  ASSERT_EQ(RegSetValueExA(k, "Flag", 0, REG_DWORD, reinterpret_cast<const uint8_t*>(&one), 4), 0);

  // Subkeys in the file's order (NT's: by upper-cased name, so '_' follows
  // the letters), as reglookup walks them; hivexsh lists the same names.
  auto walk = vt::test::Run({"reglookup", "-H", "-t", "KEY", "-p", "/Kestrelond/Orvinta/1.0", Host(kSoftware)});
  ASSERT_EQ(walk.status, 0) << walk.err;
  std::vector<std::string> stored;
  std::istringstream in(walk.out);
  for (std::string line; std::getline(in, line);) {
    const std::string prefix = "/Kestrelond/Orvinta/1.0/";
    // "/Kestrelond/Orvinta/1.0/beta,KEY,..." gives "beta": the prefix goes and the first comma
    // ends the name, so the names used here must not hold one. The line of the key itself lacks
    // the last slash and is passed over.
    if (line.rfind(prefix, 0) == 0) stored.push_back(line.substr(prefix.size(), line.find(',') - prefix.size()));
  }
  const std::vector<std::string> enumerated = EnumKeys(k);
  EXPECT_EQ(enumerated, stored);
  // '_' is 0x5F, above 'Z' (0x5A) but below 'a' (0x61), so it comes last only if names are
  // compared in upper case.
  EXPECT_EQ(enumerated.back(), "_under");
  auto ls = Shell(kSoftware, "cd Kestrelond\\Orvinta\\1.0\nls\n");
  std::vector<std::string> sorted = enumerated;
  // Both lists are sorted because hivexsh is asked only for the set of names; the order has been
  // checked against reglookup.
  std::sort(sorted.begin(), sorted.end());
  std::sort(ls.begin(), ls.end());
  EXPECT_EQ(sorted, ls);

  // Values in the order they were made, with their sizes.
  const auto lsval = Shell(kSoftware, "cd Kestrelond\\Orvinta\\1.0\nlsval\n");
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[64];
    DWORD chars = sizeof name, type = 0, length = 0;
    // A null data pointer asks for the size alone; the second call then fetches the bytes into a
    // buffer of just that size.
    const LONG rc = RegEnumValueA(k, i, name, &chars, nullptr, &type, nullptr, &length);
    if (rc == static_cast<LONG>(w32err::kNoMoreItems)) break;
    ASSERT_EQ(rc, 0);
    std::vector<uint8_t> data(length);
    DWORD room = length;
    // The first call left the length of the name here, without room for the terminator, so the
    // full buffer size has to be put back.
    chars = sizeof name;
    ASSERT_EQ(RegEnumValueA(k, i, name, &chars, nullptr, &type, data.data(), &room), 0);
    EXPECT_EQ(room, length);
    if (type == REG_SZ) {
      // The size is that of the ANSI text with its terminator, not of the UTF-16 form in the file.
      EXPECT_EQ(length, std::strlen(reinterpret_cast<char*>(data.data())) + 1) << name;
    }
    names.push_back(name);
  }
  // Stops the test on a difference, since the loop below uses one index for both lists.
  ASSERT_EQ(names.size(), lsval.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(lsval[i].rfind("\"" + names[i] + "\"=", 0), 0u) << lsval[i];

  DWORD subkeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
  FILETIME written{};
  ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subkeys, &maxSub, nullptr, &values, &maxName, &maxData,
                             nullptr, &written),
            0);
  EXPECT_EQ(subkeys, ls.size());
  EXPECT_EQ(values, lsval.size());
  // The longest names are counted in characters without the terminator, here 15 for the subkeys
  // and 17 for the values, so a caller has to add one for its buffer.
  EXPECT_EQ(maxSub, std::strlen("MIXED case name"));
  EXPECT_EQ(maxName, std::strlen("A long value name"));
  EXPECT_GE(maxData, 301u);  // stored as UTF-16: 602 bytes, room for the ANSI form
  // The high half counts steps of about 429 seconds since 1601, so zero would mean that no time
  // was stored.
  EXPECT_GT(written.dwHighDateTime, 0u);

  // A short name buffer, the end of the list.
  char small[4];
  DWORD chars = sizeof small;
  // In sorted order a1, Alpha, beta the index 2 is "beta": four letters and a terminator need 5
  // bytes, one more than there is.
  EXPECT_EQ(RegEnumKeyExA(k, 2, small, &chars, nullptr, nullptr, nullptr, nullptr),
            static_cast<LONG>(w32err::kMoreData));
  DWORD length = 3;
  uint8_t data[3];
  char name[64];
  chars = sizeof name;
  EXPECT_EQ(RegEnumValueA(k, 0, name, &chars, nullptr, nullptr, data, &length), static_cast<LONG>(w32err::kMoreData));
  // Although the data did not fit, the length tells how much room is needed: 21 characters and the
  // terminator.
  EXPECT_EQ(length, std::strlen("C:\\ORVINTA\\CONFIG.EXE") + 1);
  chars = sizeof small;
  // The seven subkeys have the indexes 0 to 6, so 7 is the first beyond the end. That is reported
  // even though the buffer is small.
  EXPECT_EQ(RegEnumKeyExA(k, 7, small, &chars, nullptr, nullptr, nullptr, nullptr),
            static_cast<LONG>(w32err::kNoMoreItems));
  RegCloseKey(k);
}

TEST_F(W32Registry, KeysAndValuesDeleted) {
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\Gone\\Child");
  ASSERT_EQ(SetString(k, "v", "1"), 0);
  RegCloseKey(k);
  HKEY parent = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Gone", 0, KEY_ALL_ACCESS, &parent), 0);
  ASSERT_EQ(SetString(parent, "keep", "x"), 0);
  ASSERT_EQ(SetString(parent, "drop", "y"), 0);
  // The key still has the subkey Child, and a key with subkeys is not deleted. Its values are no
  // hindrance, as the later delete shows while "keep" is still there.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Gone"), static_cast<LONG>(w32err::kAccessDenied));
  // Value names are matched without regard to case, so this removes "drop" and the next call finds
  // nothing.
  ASSERT_EQ(RegDeleteValueA(parent, "DROP"), 0);
  EXPECT_EQ(RegDeleteValueA(parent, "drop"), static_cast<LONG>(w32err::kFileNotFound));
  auto lsval = Shell(kUserHive, "cd Software\\Gone\nlsval\n");
  EXPECT_EQ(lsval, std::vector<std::string>{"\"keep\"=\"x\""});
  ASSERT_EQ(RegDeleteKeyA(parent, "child"), 0);
  EXPECT_EQ(Shell(kUserHive, "cd Software\\Gone\nls\n"), std::vector<std::string>{});
  // With Child gone the delete succeeds, even though the parent handle is still open.
  ASSERT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Gone"), 0);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Gone"), static_cast<LONG>(w32err::kFileNotFound));
  // Run directly, because Get would record the failure that is expected here.
  EXPECT_EQ(vt::test::Run({"hivexget", Host(kUserHive), "\\Software\\Gone"}).status, 1);
  // The handle of a deleted key no longer reaches anything.
  EXPECT_EQ(SetString(parent, "late", "z"), static_cast<LONG>(w32err::kFileNotFound));
  RegCloseKey(parent);
  // Roots stay, also those that stand for keys inside others.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ""), static_cast<LONG>(w32err::kInvalidParameter));
  EXPECT_EQ(RegDeleteKeyA(HKEY_USERS, vtm::reg::kUserSid), static_cast<LONG>(w32err::kAccessDenied));
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE"), static_cast<LONG>(w32err::kAccessDenied));
  HKEY classes = nullptr;
  // The refused delete above must have left the root usable.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "", 0, KEY_READ, &classes), 0);
  RegCloseKey(classes);
}

// Reaches the same keys by different roots, writing through one and reading through the other.
// This holds only if both lead to the same hive and not to copies.
TEST_F(W32Registry, CurrentUserIsInsideUsersAndClassesInsideMachine) {
  // HKEY_USERS lists the default profile and the user.
  EXPECT_EQ(EnumKeys(HKEY_USERS), (std::vector<std::string>{".DEFAULT", vtm::reg::kUserSid}));
  // Starts at 9 so that the 0 expected below must have been written by the call.
  DWORD subkeys = 0, values = 9;
  ASSERT_EQ(RegQueryInfoKeyA(HKEY_USERS, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(subkeys, 2u);
  EXPECT_EQ(values, 0u);
  EXPECT_EQ(EnumKeys(HKEY_LOCAL_MACHINE), (std::vector<std::string>{"SOFTWARE", "SYSTEM"}));

  // A write through HKEY_USERS\<SID> is read through HKEY_CURRENT_USER and back.
  const std::string viaUsers = std::string(vtm::reg::kUserSid) + "\\Software\\Shared";
  HKEY u = Create(HKEY_USERS, viaUsers.c_str());
  ASSERT_EQ(SetString(u, "From", "users"), 0);
  HKEY c = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "software\\shared", 0, KEY_ALL_ACCESS, &c), 0);
  char buf[32];
  DWORD length = sizeof buf, type = 0;
  ASSERT_EQ(RegQueryValueExA(c, "From", nullptr, &type, reinterpret_cast<uint8_t*>(buf), &length), 0);
  EXPECT_STREQ(buf, "users");
  ASSERT_EQ(SetString(c, "Back", "current user"), 0);
  // The length is both input and output: the first read left 6 for "users" and its zero, while
  // "current user" needs 13.
  length = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(u, "Back", nullptr, &type, reinterpret_cast<uint8_t*>(buf), &length), 0);
  EXPECT_STREQ(buf, "current user");
  EXPECT_EQ(Get(kUserHive, "\\Software\\Shared", "Back"), "current user\n");
  RegCloseKey(u);
  RegCloseKey(c);

  // .DEFAULT is a hive of its own.
  HKEY d = Create(HKEY_USERS, ".DEFAULT\\Control Panel\\Desktop");
  ASSERT_EQ(SetString(d, "Wallpaper", "(None)"), 0);
  RegCloseKey(d);
  // Read from the DEFAULT file, which shows that the write did not go to the user's hive.
  EXPECT_EQ(Get(kDefault, "\\Control Panel\\Desktop", "Wallpaper"), "(None)\n");

  // HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
  HKEY ext = Create(HKEY_CLASSES_ROOT, ".vtb");
  ASSERT_EQ(SetString(ext, nullptr, "VantorelBatch"), 0);
  RegCloseKey(ext);
  EXPECT_EQ(Get(kSoftware, "\\Classes\\.vtb", "@"), "VantorelBatch\n");
  HKEY viaMachine = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.VTB", 0, KEY_READ, &viaMachine), 0);
  length = sizeof buf;
  // An empty name reaches the default value just as the null name did when it was set.
  ASSERT_EQ(RegQueryValueExA(viaMachine, "", nullptr, &type, reinterpret_cast<uint8_t*>(buf), &length), 0);
  EXPECT_STREQ(buf, "VantorelBatch");
  RegCloseKey(viaMachine);
  EXPECT_EQ(EnumKeys(HKEY_CLASSES_ROOT), std::vector<std::string>{".vtb"});
  // Deleted by the machine path and then gone from HKEY_CLASSES_ROOT as well, which leaves that
  // root empty.
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.vtb"), 0);
  EXPECT_EQ(EnumKeys(HKEY_CLASSES_ROOT), std::vector<std::string>{});
}

// Checks values that no test code wrote: they are in the hives once Make in SetUp has run.
TEST_F(W32Registry, SeededFoldersAndShellFolders) {
  const std::string cv = "\\Microsoft\\Windows\\CurrentVersion";
  EXPECT_EQ(Get(kSoftware, cv, "ProgramFilesDir"), "C:\\Program Files\n");
  EXPECT_EQ(Get(kSoftware, cv, "CommonFilesDir"), "C:\\Program Files\\Common Files\n");
  EXPECT_EQ(Get(kSoftware, cv + "\\Setup", "BootDir"), "C:\\\n");
  EXPECT_EQ(Get(kSoftware, cv + "\\Explorer\\Shell Folders", "Common Desktop"),
            "C:\\WINNT\\Profiles\\All Users\\Desktop\n");
  const std::string user = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer";
  EXPECT_EQ(Get(kUserHive, user + "\\Shell Folders", "Programs"),
            "C:\\WINNT\\Profiles\\Administrator\\Start Menu\\Programs\n");
  // Here the path is stored with the variable unexpanded, whereas the "Shell Folders" key beside
  // it holds full paths.
  EXPECT_EQ(Get(kUserHive, user + "\\User Shell Folders", "Desktop"), "%USERPROFILE%\\Desktop\n");
  // Every folder a value names is there.
  for (const std::string& folder : vtm::reg::Registry::SeededFolders("C:\\WINNT")) {
    // Cuts off "C:\" and turns the slashes, so "C:\WINNT\Profiles" is looked for as
    // c/WINNT/Profiles. The drive letter itself is not checked, so the list is taken to name
    // folders on C: only.
    std::string host = folder.substr(3);
    std::replace(host.begin(), host.end(), '\\', '/');
    EXPECT_TRUE(std::filesystem::is_directory(Host("c/" + host))) << folder;
  }
  // Read through the calls as the catalogue reads it.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion", 0, KEY_READ, &k), 0);
  char buf[64];
  DWORD length = sizeof buf, type = 0;
  ASSERT_EQ(RegQueryValueExA(k, "ProgramFilesDir", nullptr, &type, reinterpret_cast<uint8_t*>(buf), &length), 0);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_STREQ(buf, "C:\\Program Files");
  RegCloseKey(k);
}

// A run of reads reads a hive file once while nothing changes it; a change
// by another program (hivexregedit on the file) or by our own calls is seen
// by the next read, and our own writes reach the file at once.  C: a folder,
// then a FAT volume whose hive hivexregedit edits on a copy mcopy puts back.
class W32RegistryCache : public W32Registry {
 protected:
  // Opens and closes the key on every call, so each one goes the whole way from the root to the
  // value. An error is returned as text and then fails the caller's comparison with its number
  // visible.
  std::string Query() {
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", 0, KEY_READ, &k), 0);
    char buf[300] = {};
    DWORD len = sizeof buf, type = 0;
    const LONG rc = RegQueryValueExA(k, "ProgramFilesDir", nullptr, &type, reinterpret_cast<uint8_t*>(buf), &len);
    RegCloseKey(k);
    return rc == 0 ? std::string(buf) : "error " + std::to_string(rc);
  }
  // Puts a host file's modification time an hour back, as if written long
  // ago; its status change time cannot go back, so a moment passes too: a
  // file changed within a clock tick of a read is read again.
  static void Age(const std::string& path) {
    // The first entry is the access time, the second the modification time; both are set.
    struct timespec t[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
    usleep(300000);
  }
  // The text lands between quotes in a .reg script, where a backslash is written twice, so a
  // caller passes D:\\Programs to store D:\Programs. The prefix tells hivexregedit which part of
  // the key path the root of the hive stands for.
  static void Merge(const std::string& hive, const std::string& text) {
    const auto r = vt::test::Run({"hivexregedit", "--merge", "--prefix", "HKEY_LOCAL_MACHINE\\SOFTWARE", hive},
                                 "Windows Registry Editor Version 5.00\n\n"
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion]\n"
                                 "\"ProgramFilesDir\"=\"" + text + "\"\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void Run100(uint64_t maxReads, const std::string& expect) {
    // The counter belongs to the class and has earlier reads in it, so only the growth during the
    // loop is compared.
    const uint64_t before = vtm::reg::Registry::HiveFileReads();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(Query(), expect) << i;
    EXPECT_LE(vtm::reg::Registry::HiveFileReads() - before, maxReads);
  }
};

TEST_F(W32RegistryCache, FolderHiveIsReadOnceUntilChanged) {
  if (!vt::test::HaveTool("hivexregedit")) GTEST_SKIP() << "hivexregedit missing";
  // SetUp has only just made the hive, and so young a file would be read again on each query;
  // without this the limit of one read could be passed.
  Age(Host(kSoftware));
  const std::string seeded = Query();
  ASSERT_EQ(seeded.rfind("C:\\", 0), 0u) << seeded;
  Run100(1, seeded);
  // Another program's change, at once.
  Merge(Host(kSoftware), "D:\\\\Programs");
  // Asked straight after the merge, with no ageing between, since a fresh change has to be seen at
  // once.
  EXPECT_EQ(Query(), "D:\\Programs");
  Age(Host(kSoftware));
  // No query stands between Age and this run, so its first round may have to read the file again.
  // Two reads in a hundred are therefore allowed, one more than in the run above.
  Run100(2, "D:\\Programs");
  // Our own change reaches the file at once and is what we read.
  HKEY k = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
  ASSERT_EQ(SetString(k, "ProgramFilesDir", "E:\\Apps"), 0);
  RegCloseKey(k);
  // hivexget reads the file itself, so this proves that the write is on disk; the query after it
  // proves that the calls do not answer from an older reading.
  EXPECT_EQ(Get(kSoftware, "\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir"), "E:\\Apps\n");
  EXPECT_EQ(Query(), "E:\\Apps");
}

// Goes through the same steps as the folder test, but here the hive lies inside an image, so the
// host sees changes only in the times of the image file as a whole.
TEST_F(W32RegistryCache, FatHiveIsReadOnceUntilChanged) {
  for (const char* tool : {"hivexregedit", "sfdisk", "mkfs.fat", "mcopy", "mmd"})
    if (!vt::test::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  const std::string img = Host("disk0.img");
  vt::test::MakeSparseImage(img, 32ull << 20);
  vt::test::Sfdisk(img, "start=63, size=64197, type=6, bootable\n");
  // The block count is the partition's 64197 sectors halved and rounded down: 32098 blocks of 1
  // KiB.
  ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "16", "--offset", "63", img, "32098"}).status, 0);
  // Sets the machine up again with C: on the image, which also puts the hives there: mcopy finds
  // SOFTWARE on the volume further down.
  Make("", "[Disk0]\nImage=disk0.img\n");
  const std::string vol = img + "@@" + std::to_string(63 * 512);
  auto mtools = [&](std::vector<std::string> args) {
    // The order of the two inserts matters: "-i" and the volume must follow the command name,
    // which is first only until env is put before it. {"mcopy", "-n", ...} becomes env
    // MTOOLSRC=/dev/null mcopy -i vol -n ..., so no mtools settings of the account take part.
    args.insert(args.begin() + 1, {"-i", vol});
    args.insert(args.begin(), {"env", "MTOOLSRC=/dev/null"});
    const auto r = vt::test::Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  // It is the image that is aged, as the hive has no host file of its own here.
  Age(img);
  const std::string seeded = Query();
  ASSERT_EQ(seeded.rfind("C:\\", 0), 0u) << seeded;
  Run100(1, seeded);
  // Another program's change: the hive taken out, edited and put back.
  const std::string copy = Host("SOFTWARE.copy");
  mtools({"mcopy", "-n", "::/WINNT/system32/config/SOFTWARE", copy});
  Merge(copy, "D:\\\\Programs");
  // With -o the old hive is replaced without a question, which nobody could answer in a test run.
  mtools({"mcopy", "-o", copy, "::/WINNT/system32/config/SOFTWARE"});
  EXPECT_EQ(Query(), "D:\\Programs");
  Age(img);
  Run100(2, "D:\\Programs");
  HKEY k = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
  ASSERT_EQ(SetString(k, "ProgramFilesDir", "E:\\Apps"), 0);
  RegCloseKey(k);
  // The edited copy has to go first, or a failed mcopy would leave it there and hivexget would
  // read the earlier state.
  std::filesystem::remove(copy);
  mtools({"mcopy", "-n", "::/WINNT/system32/config/SOFTWARE", copy});
  auto r = vt::test::Run({"hivexget", copy, "\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir"});
  EXPECT_EQ(r.out, "E:\\Apps\n") << r.err;
  EXPECT_EQ(Query(), "E:\\Apps");
}

}  // namespace
