// The machine's registry: hive files inside the Windows volume of a machine
// directory, reached through the drive letter's file view.
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/machine/machine.h"
#include "tests/support/fixture.h"

namespace {

using namespace vtm::reg;
using vtm::winerror::kAccessDenied;
using vtm::winerror::kFileNotFound;
using vtm::winerror::kPathNotFound;
namespace fs = std::filesystem;

// The four short names below stand for root keys and a path the tests use over and over.
// kSessionManager goes through CurrentControlSet on purpose, so a test that uses it also depends
// on the value Current in SYSTEM\Select.
constexpr RootKey HKLM = RootKey::kLocalMachine;
constexpr RootKey HKCU = RootKey::kCurrentUser;
constexpr RootKey HKU = RootKey::kUsers;
const std::string kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";

// A machine whose drive C: (or another letter) is a host folder.
class MachineRegistry : public ::testing::Test {
 protected:
  // Builds the smallest machine that can hold a registry: a host folder named after the letter in
  // lower case, and a machine.ini that maps the letter to it. Make("D:\\NT40\\", 'D') creates the
  // folder d and writes the line D=folder:d. It does not seed any hive; a test calls SeedHives
  // itself.
  void Make(const std::string& windowsDirectory = "C:\\WINNT", char letter = 'C') {
    std::string folder(1, static_cast<char>(std::tolower(letter)));
    fs::create_directories(dir_ / folder);
    std::string ini = "[Machine]\n";
    // An empty argument leaves the key out altogether instead of writing it with no value;
    // NoWindowsDirectory relies on that.
    if (!windowsDirectory.empty()) ini += "WindowsDirectory=" + windowsDirectory + "\n";
    ini += "Version=4.0\n[Drives]\n" + std::string(1, letter) + "=folder:" + folder + "\n";
    vt::test::WriteFile(dir_ / "machine.ini", ini);
    std::string error;
    machine_ = vtm::Machine::Open(dir_.path(), &error);
    ASSERT_TRUE(machine_) << error;
    reg_ = std::make_unique<Registry>(*machine_);
  }

  // Host path of something in the machine directory. The drive's folder comes first and is lower
  // case, as Make creates it: C:\WINNT is c/WINNT.
  std::string Host(const std::string& rel) const { return dir_ / rel; }

  // The order of these three matters. Members are destroyed from last to first, so the registry
  // goes before the machine it was built on, and the machine before its directory is deleted.
  vt::test::TempDir dir_;
  std::unique_ptr<vtm::Machine> machine_;
  std::unique_ptr<Registry> reg_;
};

TEST_F(MachineRegistry, SeededHivesLiveInTheWindowsVolume) {
  Make();
  ASSERT_EQ(reg_->SeedHives(), 0);
  // The files are loaded straight from the host folder, not through reg_, which proves that
  // seeding put real hive files behind the drive letter.
  for (const char* f : {"c/WINNT/system32/config/SYSTEM", "c/WINNT/system32/config/SOFTWARE",
                        "c/WINNT/Profiles/Administrator/NTUSER.DAT"}) {
    std::unique_ptr<Hive> h;
    EXPECT_EQ(Hive::LoadFile(Host(f), &h), 0) << f;
  }
  std::vector<std::string> boot;
  ASSERT_EQ(reg_->GetMultiString(HKLM, kSessionManager, "BootExecute", &boot), 0);
  EXPECT_EQ(boot, std::vector<std::string>{"autocheck autochk *"});
  std::string s;
  ASSERT_EQ(reg_->GetString(HKLM, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion", &s), 0);
  EXPECT_EQ(s, "4.0");
  // The path is in lower case here and in mixed case above: key names are found whatever their
  // case.
  ASSERT_EQ(reg_->GetString(HKLM, "software\\microsoft\\windows nt\\currentversion", "SystemRoot", &s), 0);
  EXPECT_EQ(s, "C:\\WINNT");
  EXPECT_EQ(reg_->OpenKey(HKLM, "SYSTEM\\DISK"), 0);
  KeyInfo info;
  ASSERT_EQ(reg_->QueryKeyInfo(HKLM, "SYSTEM\\DISK", &info), 0);
  // The seeded DISK key exists but is empty. Adding the two counts checks values and subkeys at
  // once.
  EXPECT_EQ(info.values + info.subkeys, 0u);

  // A second seeding keeps what is there; a replacing one starts again.
  ASSERT_EQ(reg_->SetDword(HKLM, "SYSTEM\\DISK", "Marker", 1), 0);
  // Marker is not part of the seed, so it tells the two modes apart: it survives this call and is
  // gone after SeedHives(true).
  ASSERT_EQ(reg_->SeedHives(), 0);
  uint32_t d = 0;
  EXPECT_EQ(reg_->GetDword(HKLM, "SYSTEM\\DISK", "Marker", &d), 0);
  ASSERT_EQ(reg_->SeedHives(true), 0);
  EXPECT_EQ(reg_->GetDword(HKLM, "SYSTEM\\DISK", "Marker", &d), kFileNotFound);
}

TEST_F(MachineRegistry, CurrentControlSetFollowsSelect) {
  Make();
  ASSERT_EQ(reg_->SeedHives(), 0);
  const std::string set2 = "SYSTEM\\ControlSet002\\Control\\Session Manager";
  // The key has to be made before the value: setting a value in a missing key fails with
  // kFileNotFound, as RootsAndHives checks for SetDword.
  ASSERT_EQ(reg_->CreateKey(HKLM, set2), 0);
  ASSERT_EQ(reg_->SetMultiString(HKLM, set2, "BootExecute", {"autocheck autochk /p *"}), 0);

  // Current holds the number of the set that CurrentControlSet stands for: 2 leads to
  // ControlSet002, so the same kSessionManager path now gives the string written above.
  ASSERT_EQ(reg_->SetDword(HKLM, "SYSTEM\\Select", "Current", 2), 0);
  std::vector<std::string> boot;
  ASSERT_EQ(reg_->GetMultiString(HKLM, kSessionManager, "BootExecute", &boot), 0);
  EXPECT_EQ(boot, std::vector<std::string>{"autocheck autochk /p *"});
  // A write through the link lands in the selected set only.
  ASSERT_EQ(reg_->SetMultiString(HKLM, kSessionManager, "BootExecute",
                                 {"autocheck autovtnt C:\\WINNT\\system32\\autovtnt.exe /bat=x", "autocheck autochk *"}),
            0);
  // Both sets are read by their real names, without the link: set 2 has the two new strings, set 1
  // still has its single seeded one.
  ASSERT_EQ(reg_->GetMultiString(HKLM, set2, "BootExecute", &boot), 0);
  EXPECT_EQ(boot.size(), 2u);
  ASSERT_EQ(reg_->GetMultiString(HKLM, "SYSTEM\\ControlSet001\\Control\\Session Manager", "BootExecute", &boot), 0);
  EXPECT_EQ(boot, std::vector<std::string>{"autocheck autochk *"});
  std::string name;
  ASSERT_EQ(reg_->EnumKey(HKLM, "SYSTEM\\CurrentControlSet\\Control", 0, &name), 0);
  EXPECT_EQ(name, "Session Manager");

  // Going back to 1 shows that the choice is not fixed at first use: the next lookup already
  // follows the new number.
  ASSERT_EQ(reg_->SetDword(HKLM, "SYSTEM\\Select", "Current", 1), 0);
  ASSERT_EQ(reg_->GetMultiString(HKLM, kSessionManager, "BootExecute", &boot), 0);
  EXPECT_EQ(boot, std::vector<std::string>{"autocheck autochk *"});

  // Writing the number succeeds even if no such set exists; it is the lookups through the link
  // that fail afterwards. The same holds for 0, and for a Select key that is gone, while
  // ControlSet001 stays reachable by its own name.
  ASSERT_EQ(reg_->SetDword(HKLM, "SYSTEM\\Select", "Current", 3), 0);  // a set that is not there
  EXPECT_EQ(reg_->OpenKey(HKLM, "SYSTEM\\CurrentControlSet"), kFileNotFound);
  ASSERT_EQ(reg_->SetDword(HKLM, "SYSTEM\\Select", "Current", 0), 0);
  EXPECT_EQ(reg_->GetMultiString(HKLM, kSessionManager, "BootExecute", &boot), kFileNotFound);
  ASSERT_EQ(reg_->DeleteKey(HKLM, "SYSTEM\\Select"), 0);
  EXPECT_EQ(reg_->OpenKey(HKLM, "SYSTEM\\CurrentControlSet"), kFileNotFound);
  EXPECT_EQ(reg_->OpenKey(HKLM, "SYSTEM\\ControlSet001\\Control"), 0);
}

TEST_F(MachineRegistry, RootsAndHives) {
  Make();
  ASSERT_EQ(reg_->SeedHives(), 0);
  std::vector<std::string> hives;
  std::string name;
  // The loop stops at any nonzero result, so the check of index 2 below is needed to show that it
  // ended because the list did, after two hives at 0 and 1.
  for (uint32_t i = 0; reg_->EnumKey(HKLM, "", i, &name) == 0; ++i) hives.push_back(name);
  EXPECT_EQ(hives, (std::vector<std::string>{"SOFTWARE", "SYSTEM"}));
  EXPECT_EQ(reg_->EnumKey(HKLM, "", 2, &name), regerror::kNoMoreItems);
  EXPECT_EQ(reg_->OpenKey(HKLM, ""), 0);
  EXPECT_EQ(reg_->OpenKey(HKLM, "SAM"), kFileNotFound);        // no file
  EXPECT_EQ(reg_->OpenKey(HKLM, "HARDWARE"), kFileNotFound);   // not kept in a file
  // Directly below HKEY_LOCAL_MACHINE each name is a hive. The registry calls can neither add one
  // there, nor set a value on the root, nor delete a hive's own root key.
  EXPECT_EQ(reg_->CreateKey(HKLM, "NEWHIVE\\Key"), kAccessDenied);
  EXPECT_EQ(reg_->SetDword(HKLM, "", "x", 1), kAccessDenied);
  EXPECT_EQ(reg_->DeleteKey(HKLM, "SYSTEM"), kAccessDenied);
  EXPECT_EQ(reg_->DeleteKey(HKLM, "SYSTEM\\ControlSet001"), kAccessDenied);  // has subkeys
  EXPECT_EQ(reg_->OpenKey(HKLM, "SYSTEM\\Nothing"), kFileNotFound);
  EXPECT_EQ(reg_->SetDword(HKLM, "SYSTEM\\Nothing", "x", 1), kFileNotFound);

  // HKEY_CURRENT_USER is the profile's NTUSER.DAT.
  EXPECT_EQ(reg_->SetString(HKCU, "Software\\Test", "Folder", "C:\\APPS"), kFileNotFound);
  // Setting a value does not create its key, so the same SetString fails before CreateKey and
  // succeeds after it.
  bool created = false;
  ASSERT_EQ(reg_->CreateKey(HKCU, "Software\\Test", &created), 0);
  EXPECT_TRUE(created);
  ASSERT_EQ(reg_->SetString(HKCU, "Software\\Test", "Folder", "C:\\APPS"), 0);
  ASSERT_EQ(reg_->RenameValue(HKCU, "Software\\Test", "Folder", "Path"), 0);
  std::unique_ptr<Hive> user;
  // The file is loaded afresh while reg_ is still in use: the changes must have reached the disk
  // by the time each call returned. Inside the hive the path starts at Software, with no root in
  // front.
  ASSERT_EQ(Hive::LoadFile(Host("c/WINNT/Profiles/Administrator/NTUSER.DAT"), &user), 0);
  std::string s;
  ASSERT_EQ(user->GetString("Software\\Test", "Path", &s), 0);
  EXPECT_EQ(s, "C:\\APPS");
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(reg_->EnumValue(HKCU, "Software\\Test", 0, &name, &type, &data), 0);
  EXPECT_EQ(name, "Path");
  EXPECT_EQ(type, kRegSz);
  // A single value at index 0 and nothing at 1 means that the rename replaced the old name and did
  // not leave a copy under it.
  EXPECT_EQ(reg_->EnumValue(HKCU, "Software\\Test", 1, &name, &type, &data), regerror::kNoMoreItems);
  // Value names ignore case as key names do: "PATH" deletes the value stored as "Path".
  ASSERT_EQ(reg_->DeleteValue(HKCU, "Software\\Test", "PATH"), 0);
  ASSERT_EQ(reg_->DeleteKey(HKCU, "Software\\Test"), 0);
  EXPECT_EQ(reg_->OpenKey(HKCU, "Software\\Test"), kFileNotFound);
}

TEST_F(MachineRegistry, DamagedHiveIsRefusedAndLeftAlone) {
  Make();
  ASSERT_EQ(reg_->SeedHives(), 0);
  std::string system = Host("c/WINNT/system32/config/SYSTEM");
  std::string bytes = vt::test::ReadFile(system);
  // 4096 + 0x20 is 4128, so bytes 4128 to 4131 are cleared. The rest of the file stays as seeded.
  for (int i = 0; i < 4; ++i) bytes[4096 + 0x20 + i] = 0;  // the root cell's size: a walk would never end
  vt::test::WriteFile(system, bytes);
  std::vector<std::string> boot;
  // The file was damaged after reg_ had seeded it, so this result also shows that the registry
  // looks at the file again and does not answer from what it wrote earlier.
  EXPECT_EQ(reg_->GetMultiString(HKLM, kSessionManager, "BootExecute", &boot), regerror::kBadDb);
  EXPECT_EQ(reg_->SetDword(HKLM, "SYSTEM\\Select", "Current", 1), regerror::kBadDb);
  // The refused write must not repair, shorten or rewrite the file: it is compared byte for byte.
  EXPECT_EQ(vt::test::ReadFile(system), bytes);
  // The other hives are untouched by it.
  EXPECT_EQ(reg_->OpenKey(HKLM, "SOFTWARE\\Microsoft"), 0);
}

TEST_F(MachineRegistry, EditWritesOnceAndOnlyOnSuccess) {
  Make();
  ASSERT_EQ(reg_->SeedHives(), 0);
  std::string system = Host("c/WINNT/system32/config/SYSTEM");
  std::string before = vt::test::ReadFile(system);

  // A failing step leaves the file as it was, even after earlier changes.
  int rc = reg_->Edit(HKLM, "SYSTEM\\DISK", [](Hive& h, const std::string& p) {
    // The callback gets the path inside the hive, so the hive's own name, SYSTEM, is already cut
    // off.
    EXPECT_EQ(p, "DISK");
    // This step succeeds, but only on the loaded hive. The callback's nonzero result below then
    // becomes Edit's result, and the change is dropped with the hive.
    EXPECT_EQ(h.SetDword(p, "Half", 1), 0);
    return h.RenameValue(p, "Information", "Backup_Info");  // not there
  });
  EXPECT_EQ(rc, kFileNotFound);
  EXPECT_EQ(vt::test::ReadFile(system), before);
  // Read never writes.
  ASSERT_EQ(reg_->Read(HKLM, "SYSTEM\\DISK", [](Hive& h, const std::string& p) { return h.SetDword(p, "No", 1); }), 0);
  // The callback did change its hive and returned 0. Under Edit that would be written; under Read
  // it is lost.
  EXPECT_EQ(vt::test::ReadFile(system), before);
  // Several steps, one hive, paths inside it with the control set resolved.
  rc = reg_->Edit(HKLM, kSessionManager, [](Hive& h, const std::string& p) {
    EXPECT_EQ(p, "ControlSet001\\Control\\Session Manager");
    // The callback may touch any key of the hive, not just the one it was called for: here both
    // values go to DISK and are saved together. Returning at the first error keeps a half-done
    // pair from being written.
    if (int r = h.SetValue("DISK", "Information", kRegBinary, {1, 2, 3, 4, 5, 6})) return r;
    return h.SetValue("DISK", "VirtualInfo", kRegBinary, {6, 5, 4, 3, 2, 1});
  });
  ASSERT_EQ(rc, 0);
  std::vector<uint8_t> data;
  ASSERT_EQ(reg_->QueryValue(HKLM, "SYSTEM\\DISK", "VirtualInfo", nullptr, &data), 0);
  EXPECT_EQ(data, (std::vector<uint8_t>{6, 5, 4, 3, 2, 1}));
  // Nothing changed, nothing written.
  before = vt::test::ReadFile(system);
  ASSERT_EQ(reg_->Edit(HKLM, "SYSTEM", [](Hive&, const std::string&) { return 0; }), 0);
  EXPECT_EQ(vt::test::ReadFile(system), before);
}

TEST_F(MachineRegistry, WindowsDirectoryOnAnotherDrive) {
  // The trailing backslash is deliberate: the hive's path below must come out as \NT40\system32
  // with single separators.
  Make("D:\\NT40\\", 'D');
  ASSERT_EQ(reg_->SeedHives(), 0);
  EXPECT_TRUE(fs::exists(Host("d/NT40/system32/config/SYSTEM")));
  HiveLocation loc;
  // Locate only splits the path. The hive's file name comes out as SYSTEM although "system" was
  // asked for, and CurrentControlSet stays in loc.path unresolved; OpenKey at the end follows the
  // link.
  ASSERT_EQ(reg_->Locate(HKLM, "system\\CurrentControlSet", &loc), 0);
  EXPECT_EQ(loc.letter, 'D');
  EXPECT_EQ(loc.file, "\\NT40\\system32\\config\\SYSTEM");
  EXPECT_EQ(loc.path, "CurrentControlSet");
  EXPECT_TRUE(loc.systemHive);
  EXPECT_EQ(reg_->OpenKey(HKLM, "SYSTEM\\CurrentControlSet\\Control"), 0);
}

TEST_F(MachineRegistry, NoWindowsDirectory) {
  Make("");
  // With no Windows directory there is no place for hives, which is kPathNotFound, unlike the
  // kFileNotFound of a missing key or hive.
  EXPECT_EQ(reg_->SeedHives(), kPathNotFound);
  EXPECT_EQ(reg_->OpenKey(HKLM, "SYSTEM"), kPathNotFound);
}

// The leading parts match in any case, and the rest keeps the spelling it came with. A user's SID
// turns into HKCU and is dropped from the path, whereas .Default stays in the path under HKU.
// \Registry\User alone names no hive and fails.
TEST(NtRegistryPath, Splits) {
  struct Case {
    const char* nt;
    int rc;
    RootKey root;
    const char* path;
  } cases[] = {
      {"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Session Manager", 0, HKLM,
       "System\\CurrentControlSet\\Control\\Session Manager"},
      {"\\REGISTRY\\MACHINE\\SYSTEM\\DISK", 0, HKLM, "SYSTEM\\DISK"},
      {"\\Registry\\Machine", 0, HKLM, ""},
      // .DEFAULT is a user hive of its own, not the current user's.
      {"\\Registry\\User\\.Default\\Software", 0, HKU, ".Default\\Software"},
      {"\\Registry\\User\\S-1-5-21-1877355382-1465891726-2318402843-500\\Software", 0, HKCU, "Software"},
      {"\\Registry\\User", kFileNotFound, HKLM, ""},
      {"\\Registry\\Other\\X", kFileNotFound, HKLM, ""},
      {"\\Device\\Harddisk0", kFileNotFound, HKLM, ""},
      {"", kFileNotFound, HKLM, ""},
  };
  for (const Case& c : cases) {
    RootKey root = HKLM;
    std::string path;
    ASSERT_EQ(ParseNtRegistryPath(c.nt, &root, &path), c.rc) << c.nt;
    // The root and path in the failing rows are only fillers: after an error the outputs are not
    // looked at.
    if (c.rc) continue;
    EXPECT_EQ(root, c.root) << c.nt;
    EXPECT_EQ(path, c.path) << c.nt;
  }
}

}  // namespace
