// Pieces shared by the platform/win32 sources: the machine, the handle table
// and its objects.  Private to platform/win32.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/win32/win32api.h"

namespace w32impl {

// Every call runs under this one lock: the handle table and the machine's
// views are process-wide.
std::unique_lock<std::recursive_mutex> Lock();

// The process's machine; null (with ERROR_NOT_READY set) when $VT_MACHINE
// cannot be opened.  Call under the lock.
vtm::Machine* MachineLocked();

// Sets the thread's last error and returns the given result.
template <typename T>
T Fail(DWORD error, T result) {
  SetLastError(error);
  return result;
}

enum class Kind { kDisk, kVolume, kFile, kKey, kToken, kPipe, kProcess, kThread,
  kFind,  // a file search (w32find.cpp)
};

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  const Kind kind;
};

struct DiskObject : Object {
  DiskObject() : Object(Kind::kDisk) {}
  int disk = -1;
  bool writable = false;
  uint64_t position = 0;
};

// "\\.\X:": the binding as it was at the open.
struct VolumeObject : Object {
  VolumeObject() : Object(Kind::kVolume) {}
  vtm::DriveBinding binding;
  bool locked = false;
};

struct FileObject : Object {
  FileObject() : Object(Kind::kFile) {}
  char letter = 0;
  std::string path;  // inside the letter's view, for GetFileTime
  std::unique_ptr<vtm::OpenFile> file;
  bool writable = false;
  uint64_t position = 0;
  uint64_t writtenAt = 0;  // NT time of the last write through this handle; 0 before one
};

struct KeyObject : Object {
  KeyObject() : Object(Kind::kKey) {}
  vtm::reg::RootKey root = vtm::reg::RootKey::kLocalMachine;
  std::string path;
};

struct TokenObject : Object {
  TokenObject() : Object(Kind::kToken) {}
};

// Handle table (under the lock).  Handles are multiples of 4 from 0x100 and
// are never reused while the process lives.
HANDLE AddHandle(std::unique_ptr<Object> obj);
Object* FindHandle(HANDLE h);
std::unique_ptr<Object> TakeHandle(HANDLE h);
std::vector<Object*> AllObjects();

template <typename T>
T* FindAs(HANDLE h, Kind k) {
  Object* o = FindHandle(h);
  return o && o->kind == k ? static_cast<T*>(o) : nullptr;
}

// Pipe ends (w32process.cpp): whether the handle is one, and a transfer on it
// made outside the lock, so that a reader waiting for data holds no one up.
bool IsPipe(HANDLE h);
BOOL PipeTransfer(HANDLE h, bool write, void* buf, DWORD length, DWORD* transferred);

// The standard handles (w32console.cpp): whether the handle is one, and a
// transfer on it (ReadFile and WriteFile use these).
bool IsConsoleHandle(HANDLE h);
BOOL ConsoleTransfer(HANDLE h, bool write, void* buf, DWORD length, DWORD* transferred);
// What OutputDebugStringA wrote, in the machine directory.
constexpr const char* kDebugRecord = "debugoutput";

// Records every lock still held as a quarantine of the machine.
void QuarantineHeldLocks(vtm::Machine& m);

// True when a volume handle of this process holds the lock of the partition.
bool PartitionLocked(const vtm::DriveBinding& b);

// Whether the shutdown privilege was enabled on the process token.
bool ShutdownPrivilegeEnabled();
void SetShutdownPrivilege(bool enabled);

std::string ProgramName();

// Programs (w32process.cpp).  A child that CreateProcessA starts finds its
// command line in this variable of its environment.
constexpr const char* kCommandLineVariable = "VT_W32_COMMAND_LINE";
// Where the machine's own programs are looked for in place of the running
// program's folder (tests set it; the programs started inherit it).
constexpr const char* kProgramDirectoryVariable = "VT_W32_PROGRAM_DIR";
// The C run-time's split of a command line (CommandLineToArgv's rules).
std::vector<std::string> SplitCommandLine(const std::string& line);
// An argument quoted so that SplitCommandLine gives it back.
std::string QuoteArgument(const std::string& arg);
// What ShellExecuteA opened, one line each, in the machine directory.
constexpr const char* kShellRecord = "shellexecute";
// The host argv that starts a command line (the program named by application,
// else by the line), or empty when the machine has no such program.
std::vector<std::string> HostCommand(const char* application, const std::string& line);

inline char UpperLetter(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
inline bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

inline void PutLe32(uint8_t* b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLe64(uint8_t* b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t GetLe64(const uint8_t* b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[off + i];
  return v;
}

}  // namespace w32impl
