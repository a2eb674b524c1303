// The machine's registry: hive files inside the Windows volume, read and
// written through the drive letter's file view, so that every program, the
// registry calls and the engine's own hive editing see the same bytes.  A
// change is written at once; a read is served from the last read of the hive
// while the view's stamp of the file shows no change since.
//
//   HKEY_LOCAL_MACHINE\SYSTEM    <windir>\system32\config\SYSTEM
//   HKEY_LOCAL_MACHINE\SOFTWARE  <windir>\system32\config\SOFTWARE
//   HKEY_LOCAL_MACHINE\SAM       <windir>\system32\config\SAM
//   HKEY_LOCAL_MACHINE\SECURITY  <windir>\system32\config\SECURITY
//   HKEY_USERS\.DEFAULT          <windir>\system32\config\DEFAULT
//   HKEY_USERS\<kUserSid>        <windir>\Profiles\<kProfileUser>\NTUSER.DAT
//
// HKEY_CURRENT_USER is the user's key inside HKEY_USERS and HKEY_CLASSES_ROOT
// is HKEY_LOCAL_MACHINE\SOFTWARE\Classes: every path is taken to one of the
// two real roots first, so a write through one name is seen through the other.
//
// "SYSTEM\CurrentControlSet" is looked up in SYSTEM\Select ("Current") on
// every call, as NT's link does.  Paths are "\"-separated, case-insensitive,
// and start below the root key given.  Calls return 0 or a Win32 error code
// (vtm::winerror, vtm::reg::regerror): a missing key, value or hive file is
// ERROR_FILE_NOT_FOUND, a damaged hive ERROR_BADDB, and what the file view
// answers passes through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/registry/hive.h"

namespace vtm::reg {

enum class RootKey { kLocalMachine, kCurrentUser, kUsers, kClassesRoot };

// The one user whose profile holds HKEY_CURRENT_USER, and that user's SID
// (the local Administrator account: relative id 500).
constexpr const char* kProfileUser = "Administrator";
constexpr const char* kUserSid = "S-1-5-21-1877355382-1465891726-2318402843-500";
// The profile of nobody logged on, a hive of its own under HKEY_USERS.
constexpr const char* kDefaultUser = ".DEFAULT";

// The real root and path that a path under any root stands for:
// HKEY_CURRENT_USER\x is HKEY_USERS\<kUserSid>\x and HKEY_CLASSES_ROOT\x is
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes\x.
void CanonicalPath(RootKey* root, std::string* path);

// Where a registry path lives.
struct HiveLocation {
  char letter = 0;          // drive of the Windows directory
  std::string file;         // path of the hive file in that drive's view
  std::string path;         // key path inside the hive, before CurrentControlSet is resolved
  bool systemHive = false;  // the SYSTEM hive, where CurrentControlSet is resolved
};

// Splits an NT registry path: "\Registry\Machine\System\..." gives
// (kLocalMachine, "System\..."); "\Registry\User\.DEFAULT\..." gives
// (kUsers, ".DEFAULT\..."); "\Registry\User\<user>\..." gives
// (kCurrentUser, "..."), the machine having one user.  Case-insensitive;
// ERROR_FILE_NOT_FOUND for any other root.
int ParseNtRegistryPath(const std::string& ntPath, RootKey* root, std::string* path);

class Registry {
 public:
  explicit Registry(Machine& machine);

  // Keys.  HKEY_LOCAL_MACHINE and HKEY_USERS themselves exist and list the
  // hives whose files exist; they hold no values.
  int OpenKey(RootKey root, const std::string& path);
  int CreateKey(RootKey root, const std::string& path, bool* created = nullptr);
  // A key with subkeys is refused with ERROR_ACCESS_DENIED, as on NT; a hive's
  // root key and the key a root stands for cannot be deleted.
  int DeleteKey(RootKey root, const std::string& path);
  int EnumKey(RootKey root, const std::string& path, uint32_t index, std::string* name);
  int QueryKeyInfo(RootKey root, const std::string& path, KeyInfo* info);

  // Values.
  int EnumValue(RootKey root, const std::string& path, uint32_t index, std::string* name,
                uint32_t* type, std::vector<uint8_t>* data);
  int QueryValue(RootKey root, const std::string& path, const std::string& name, uint32_t* type,
                 std::vector<uint8_t>* data);
  int SetValue(RootKey root, const std::string& path, const std::string& name, uint32_t type,
               const std::vector<uint8_t>& data);
  int DeleteValue(RootKey root, const std::string& path, const std::string& name);
  int RenameValue(RootKey root, const std::string& path, const std::string& oldName,
                  const std::string& newName);

  int GetString(RootKey root, const std::string& path, const std::string& name, std::string* out);
  int SetString(RootKey root, const std::string& path, const std::string& name,
                const std::string& text, uint32_t type = kRegSz);
  int GetDword(RootKey root, const std::string& path, const std::string& name, uint32_t* out);
  int SetDword(RootKey root, const std::string& path, const std::string& name, uint32_t value);
  int GetMultiString(RootKey root, const std::string& path, const std::string& name,
                     std::vector<std::string>* out);
  int SetMultiString(RootKey root, const std::string& path, const std::string& name,
                     const std::vector<std::string>& strings);

  // Several steps on one hive with one read and at most one write: fn gets the
  // hive and the key path inside it (CurrentControlSet resolved).  The file is
  // written back when fn returns 0 and changed the hive.
  using EditFn = std::function<int(Hive& hive, const std::string& pathInHive)>;
  int Edit(RootKey root, const std::string& path, const EditFn& fn);
  // The same without writing anything back.
  int Read(RootKey root, const std::string& path, const EditFn& fn);

  // The hive file that holds a path.
  int Locate(RootKey root, const std::string& path, HiveLocation* out) const;

  // Writes fresh SYSTEM, SOFTWARE and DEFAULT hives and the user's
  // NTUSER.DAT, making the folders they go in; a hive file already there is
  // kept unless replace.  The folders the shell-folder values name are made
  // too (kept when there).
  int SeedHives(bool replace = false);

  // The fresh hives: SYSTEM with ControlSet001 (Control\Session Manager with
  // BootExecute "autocheck autochk *"), Select (Current, Default and
  // LastKnownGood 1, Failed 0) and an empty DISK; SOFTWARE with Classes,
  // Microsoft\Windows NT\CurrentVersion (CurrentVersion, SystemRoot) and
  // Microsoft\Windows\CurrentVersion (ProgramFilesDir, CommonFilesDir,
  // Setup\BootDir and the common shell folders under Explorer); a user hive
  // with the user's shell folders under
  // Software\Microsoft\Windows\CurrentVersion\Explorer.  With no Windows
  // directory the SOFTWARE and user hives hold no folders.
  static std::unique_ptr<Hive> NewSystemHive();
  static std::unique_ptr<Hive> NewSoftwareHive(const std::string& version, const std::string& windowsDirectory);
  static std::unique_ptr<Hive> NewUserHive(const std::string& windowsDirectory = "",
                                           const std::string& profileUser = kProfileUser);

  // The folders (full paths, "C:\WINNT\Profiles\...") that the seeded
  // shell-folder and program-folder values name, parents before children.
  static std::vector<std::string> SeededFolders(const std::string& windowsDirectory);

  // Hive files this process has read through a file view so far: a hive
  // whose view stamps it unchanged since the last read is not read again.
  static uint64_t HiveFileReads();

 private:
  std::string CacheKey(const FileView* view, const std::string& file) const;
  int Run(RootKey root, const std::string& path, bool write, const EditFn& fn);
  int ReadHiveFile(FileView* view, const std::string& file, std::unique_ptr<Hive>* out);
  // For reading only: the hive parsed once while its file is unchanged.
  int ReadHiveShared(FileView* view, const std::string& file, std::shared_ptr<Hive>* out);
  int WriteHiveFile(FileView* view, const std::string& file, const Hive& hive);
  int MakeDirs(FileView* view, const std::string& dir);
  // The hive names HKEY_LOCAL_MACHINE or HKEY_USERS lists.
  int TopHives(RootKey root, std::vector<std::string>* names);

  Machine& machine_;
};

}  // namespace vtm::reg
