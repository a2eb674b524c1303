#include "platform/registry/registry.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace vtm::reg {

namespace {

// Hive files are read whole; NT 4.0 would not load anything near this size.
constexpr uint64_t kMaxHiveFile = 256u << 20;

constexpr const char* kMachineHives[] = {"SAM", "SECURITY", "SOFTWARE", "SYSTEM"};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('\\', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '\\';
    out += parts[i];
  }
  return out;
}

// "C:\WINNT" -> 'C' and "\WINNT".
bool SplitWindowsDirectory(const std::string& windir, char* letter, std::string* dir) {
  if (windir.size() < 2 || windir[1] != ':' || !std::isalpha(static_cast<unsigned char>(windir[0])))
    return false;
  *letter = static_cast<char>(std::toupper(static_cast<unsigned char>(windir[0])));
  std::string rest = windir.substr(2);
  auto parts = Split(rest);
  dir->clear();
  for (const auto& p : parts) *dir += "\\" + p;
  return true;
}

bool IsMachineRoot(RootKey root, const std::string& path) {
  return root == RootKey::kLocalMachine && Split(path).empty();
}

// The "SYSTEM\CurrentControlSet" link: the set that Select\Current names.
int ResolveControlSet(const Hive& hive, std::string* path) {
  auto parts = Split(*path);
  if (parts.empty() || Upper(parts[0]) != "CURRENTCONTROLSET") return 0;
  uint32_t current = 0;
  if (hive.GetDword("Select", "Current", &current) != 0 || current == 0 || current > 999)
    return winerror::kFileNotFound;
  char name[32];
  std::snprintf(name, sizeof name, "ControlSet%03u", current);
  parts[0] = name;
  *path = Join(parts, 0);
  return 0;
}

}  // namespace

int ParseNtRegistryPath(const std::string& ntPath, RootKey* root, std::string* path) {
  auto parts = Split(ntPath);
  if (parts.size() < 2 || Upper(parts[0]) != "REGISTRY") return winerror::kFileNotFound;
  std::string top = Upper(parts[1]);
  if (top == "MACHINE") {
    *root = RootKey::kLocalMachine;
    *path = Join(parts, 2);
    return 0;
  }
  if (top == "USER" && parts.size() >= 3) {
    *root = RootKey::kCurrentUser;
    *path = Join(parts, 3);
    return 0;
  }
  return winerror::kFileNotFound;
}

Registry::Registry(Machine& machine) : machine_(machine) {}

int Registry::Locate(RootKey root, const std::string& path, HiveLocation* out) const {
  *out = HiveLocation{};
  std::string dir;
  if (!SplitWindowsDirectory(machine_.WindowsDirectory(), &out->letter, &dir)) return winerror::kPathNotFound;
  auto parts = Split(path);
  if (root == RootKey::kCurrentUser) {
    out->file = dir + "\\Profiles\\" + kProfileUser + "\\NTUSER.DAT";
    out->path = Join(parts, 0);
    return 0;
  }
  if (parts.empty()) return 0;  // HKEY_LOCAL_MACHINE itself: no hive
  std::string hive = Upper(parts[0]);
  if (std::find(std::begin(kMachineHives), std::end(kMachineHives), hive) == std::end(kMachineHives))
    return winerror::kFileNotFound;
  out->file = dir + "\\system32\\config\\" + hive;
  out->path = Join(parts, 1);
  out->systemHive = hive == "SYSTEM";
  return 0;
}

int Registry::ReadHiveFile(FileView* view, const std::string& file, std::unique_ptr<Hive>* out) {
  std::unique_ptr<OpenFile> f;
  int rc = view->Open(file, OpenMode::kOpenExisting, false, &f);
  if (rc == winerror::kPathNotFound) rc = winerror::kFileNotFound;  // no config folder: no hive
  if (rc) return rc;
  uint64_t size = f->Size();
  if (size > kMaxHiveFile) {
    f->Close();
    return regerror::kBadDb;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  size_t done = 0;
  while (done < bytes.size()) {
    size_t got = 0;
    rc = f->Read(done, bytes.data() + done, bytes.size() - done, &got);
    if (rc == 0 && got == 0) rc = winerror::kReadFault;  // shorter than it said
    if (rc) {
      f->Close();
      return rc;
    }
    done += got;
  }
  f->Close();
  return Hive::Load(bytes, out);
}

int Registry::WriteHiveFile(FileView* view, const std::string& file, const Hive& hive) {
  std::vector<uint8_t> bytes;
  if (int rc = hive.Serialize(&bytes)) return rc;
  std::unique_ptr<OpenFile> f;
  if (int rc = view->Open(file, OpenMode::kOpenAlways, true, &f)) return rc;
  // The view works on a private copy; nothing reaches the volume before Close.
  int rc = f->Write(0, bytes.data(), bytes.size());
  if (rc == 0) rc = f->SetSize(bytes.size());
  if (rc) return rc;  // dropping the file unclosed discards the change
  return f->Close();
}

int Registry::MakeDirs(FileView* view, const std::string& dir) {
  std::string at;
  for (const auto& part : Split(dir)) {
    at += "\\" + part;
    DirEntry e;
    if (view->Stat(at, &e) == 0) {
      if (!(e.attributes & fileattr::kDirectory)) return winerror::kPathNotFound;
      continue;
    }
    int rc = view->MakeDir(at);
    if (rc && rc != winerror::kAlreadyExists) return rc;
  }
  return 0;
}

int Registry::Run(RootKey root, const std::string& path, bool write, const EditFn& fn) {
  HiveLocation loc;
  if (int rc = Locate(root, path, &loc)) return rc;
  if (loc.file.empty()) return winerror::kAccessDenied;  // HKEY_LOCAL_MACHINE holds no values
  int err = 0;
  FileView* view = machine_.View(loc.letter, &err);
  if (!view) return err ? err : winerror::kPathNotFound;
  std::unique_ptr<Hive> hive;
  if (int rc = ReadHiveFile(view, loc.file, &hive)) return rc;
  std::string inHive = loc.path;
  if (loc.systemHive)
    if (int rc = ResolveControlSet(*hive, &inHive)) return rc;
  if (int rc = fn(*hive, inHive)) return rc;
  if (write && hive->Modified()) return WriteHiveFile(view, loc.file, *hive);
  return 0;
}

int Registry::Edit(RootKey root, const std::string& path, const EditFn& fn) { return Run(root, path, true, fn); }

int Registry::Read(RootKey root, const std::string& path, const EditFn& fn) { return Run(root, path, false, fn); }

int Registry::OpenKey(RootKey root, const std::string& path) {
  if (IsMachineRoot(root, path)) return 0;
  return Read(root, path, [](Hive& h, const std::string& p) {
    return h.KeyExists(p) ? 0 : winerror::kFileNotFound;
  });
}

int Registry::CreateKey(RootKey root, const std::string& path, bool* created) {
  if (created) *created = false;
  if (IsMachineRoot(root, path)) return 0;
  // Hives are not made by creating keys: a key right below HKEY_LOCAL_MACHINE must exist.
  HiveLocation loc;
  if (root == RootKey::kLocalMachine && Locate(root, path, &loc) == winerror::kFileNotFound)
    return winerror::kAccessDenied;
  return Edit(root, path, [created](Hive& h, const std::string& p) { return h.CreateKey(p, created); });
}

int Registry::DeleteKey(RootKey root, const std::string& path) {
  if (IsMachineRoot(root, path)) return winerror::kAccessDenied;
  return Edit(root, path, [](Hive& h, const std::string& p) { return h.DeleteKey(p, false); });
}

int Registry::EnumKey(RootKey root, const std::string& path, uint32_t index, std::string* name) {
  if (IsMachineRoot(root, path)) {
    // The hives whose files exist, in NT's order.
    HiveLocation loc;
    if (int rc = Locate(root, "SYSTEM", &loc)) return rc;
    int err = 0;
    FileView* view = machine_.View(loc.letter, &err);
    if (!view) return err ? err : winerror::kPathNotFound;
    std::string config = loc.file.substr(0, loc.file.rfind('\\') + 1);
    uint32_t n = 0;
    for (const char* hive : kMachineHives) {
      DirEntry e;
      if (view->Stat(config + hive, &e) != 0 || (e.attributes & fileattr::kDirectory)) continue;
      if (n++ == index) {
        *name = hive;
        return 0;
      }
    }
    return regerror::kNoMoreItems;
  }
  return Read(root, path, [&](Hive& h, const std::string& p) { return h.EnumKey(p, index, name); });
}

int Registry::QueryKeyInfo(RootKey root, const std::string& path, KeyInfo* info) {
  if (IsMachineRoot(root, path)) {
    *info = KeyInfo{};
    std::string name;
    while (EnumKey(root, path, info->subkeys, &name) == 0) {
      ++info->subkeys;
      info->maxSubkeyNameChars = std::max<uint32_t>(info->maxSubkeyNameChars, static_cast<uint32_t>(name.size()));
    }
    return 0;
  }
  return Read(root, path, [&](Hive& h, const std::string& p) { return h.QueryKeyInfo(p, info); });
}

int Registry::EnumValue(RootKey root, const std::string& path, uint32_t index, std::string* name,
                        uint32_t* type, std::vector<uint8_t>* data) {
  if (IsMachineRoot(root, path)) return regerror::kNoMoreItems;
  return Read(root, path, [&](Hive& h, const std::string& p) { return h.EnumValue(p, index, name, type, data); });
}

int Registry::QueryValue(RootKey root, const std::string& path, const std::string& name, uint32_t* type,
                         std::vector<uint8_t>* data) {
  if (IsMachineRoot(root, path)) return winerror::kFileNotFound;
  return Read(root, path, [&](Hive& h, const std::string& p) { return h.QueryValue(p, name, type, data); });
}

int Registry::SetValue(RootKey root, const std::string& path, const std::string& name, uint32_t type,
                       const std::vector<uint8_t>& data) {
  return Edit(root, path, [&](Hive& h, const std::string& p) { return h.SetValue(p, name, type, data); });
}

int Registry::DeleteValue(RootKey root, const std::string& path, const std::string& name) {
  if (IsMachineRoot(root, path)) return winerror::kFileNotFound;
  return Edit(root, path, [&](Hive& h, const std::string& p) { return h.DeleteValue(p, name); });
}

int Registry::RenameValue(RootKey root, const std::string& path, const std::string& oldName,
                          const std::string& newName) {
  if (IsMachineRoot(root, path)) return winerror::kFileNotFound;
  return Edit(root, path, [&](Hive& h, const std::string& p) { return h.RenameValue(p, oldName, newName); });
}

int Registry::GetString(RootKey root, const std::string& path, const std::string& name, std::string* out) {
  if (IsMachineRoot(root, path)) return winerror::kFileNotFound;
  return Read(root, path, [&](Hive& h, const std::string& p) { return h.GetString(p, name, out); });
}

int Registry::SetString(RootKey root, const std::string& path, const std::string& name, const std::string& text,
                        uint32_t type) {
  return Edit(root, path, [&](Hive& h, const std::string& p) { return h.SetString(p, name, text, type); });
}

int Registry::GetDword(RootKey root, const std::string& path, const std::string& name, uint32_t* out) {
  if (IsMachineRoot(root, path)) return winerror::kFileNotFound;
  return Read(root, path, [&](Hive& h, const std::string& p) { return h.GetDword(p, name, out); });
}

int Registry::SetDword(RootKey root, const std::string& path, const std::string& name, uint32_t value) {
  return Edit(root, path, [&](Hive& h, const std::string& p) { return h.SetDword(p, name, value); });
}

int Registry::GetMultiString(RootKey root, const std::string& path, const std::string& name,
                             std::vector<std::string>* out) {
  if (IsMachineRoot(root, path)) return winerror::kFileNotFound;
  return Read(root, path, [&](Hive& h, const std::string& p) { return h.GetMultiString(p, name, out); });
}

int Registry::SetMultiString(RootKey root, const std::string& path, const std::string& name,
                             const std::vector<std::string>& strings) {
  return Edit(root, path, [&](Hive& h, const std::string& p) { return h.SetMultiString(p, name, strings); });
}

std::unique_ptr<Hive> Registry::NewSystemHive() {
  auto h = std::make_unique<Hive>();
  const std::string sm = "ControlSet001\\Control\\Session Manager";
  h->CreateKey(sm);
  h->SetMultiString(sm, "BootExecute", {"autocheck autochk *"});
  h->CreateKey("Select");
  h->SetDword("Select", "Current", 1);
  h->SetDword("Select", "Default", 1);
  h->SetDword("Select", "Failed", 0);
  h->SetDword("Select", "LastKnownGood", 1);
  h->CreateKey("DISK");
  return h;
}

std::unique_ptr<Hive> Registry::NewSoftwareHive(const std::string& version, const std::string& windowsDirectory) {
  auto h = std::make_unique<Hive>();
  const std::string cv = "Microsoft\\Windows NT\\CurrentVersion";
  h->CreateKey(cv);
  h->SetString(cv, "CurrentVersion", version.empty() ? "4.0" : version);
  if (!windowsDirectory.empty()) h->SetString(cv, "SystemRoot", windowsDirectory);
  return h;
}

std::unique_ptr<Hive> Registry::NewUserHive() { return std::make_unique<Hive>(); }

int Registry::SeedHives(bool replace) {
  HiveLocation system, user;
  if (int rc = Locate(RootKey::kLocalMachine, "SYSTEM", &system)) return rc;
  if (int rc = Locate(RootKey::kCurrentUser, "", &user)) return rc;
  int err = 0;
  FileView* view = machine_.View(system.letter, &err);
  if (!view) return err ? err : winerror::kPathNotFound;
  std::string config = system.file.substr(0, system.file.rfind('\\'));
  std::string profile = user.file.substr(0, user.file.rfind('\\'));
  if (int rc = MakeDirs(view, config)) return rc;
  if (int rc = MakeDirs(view, profile)) return rc;
  struct Seed {
    std::string file;
    std::unique_ptr<Hive> hive;
  };
  Seed seeds[] = {{config + "\\SYSTEM", NewSystemHive()},
                  {config + "\\SOFTWARE", NewSoftwareHive(machine_.Version(), machine_.WindowsDirectory())},
                  {user.file, NewUserHive()}};
  for (const Seed& s : seeds) {
    DirEntry e;
    if (!replace && view->Stat(s.file, &e) == 0) continue;
    if (int rc = WriteHiveFile(view, s.file, *s.hive)) return rc;
  }
  return 0;
}

}  // namespace vtm::reg
