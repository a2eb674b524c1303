// The Win32 stand-in's process state: the machine, the handle table, the last
// error, the system facts (version, directories, program path, language,
// memory), the heap, the privileges and the restart.
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <map>
#include <new>
#include <string>

#include "platform/win32/w32internal.h"

namespace {

// Answers Win32 system, heap, privilege, restart and SID calls from one process-wide State, which
// S() builds on first use. Calls that need the machine take this mutex through Lock() and then ask
// MachineLocked(), which loads the machine or leaves an error behind. Kernel objects live in the
// handle table. The volume objects there also decide which partitions count as locked and get
// quarantined at exit or restart. The helpers on S() take no lock themselves, so their callers
// must hold it. The heap keeps its own mutex and block map.
std::recursive_mutex g_mu;
// Kept per thread, so a failure on one thread does not overwrite the code another thread is about
// to read, and no lock is needed.
thread_local DWORD t_lastError = 0;

struct State {
  std::unique_ptr<vtm::Machine> machine;
  std::map<uintptr_t, std::unique_ptr<w32impl::Object>> handles;
  // Handle values run 0x100, 0x104, 0x108 and are not handed out again after a close, so a stale
  // handle finds nothing instead of a newer object.
  uintptr_t next = 0x100;
  // Set once the missing machine has been reported on stderr, so that repeated calls do not repeat
  // the message.
  bool told = false;
  // One flag for the whole process, not one per token: a change through one token handle counts
  // for the others too.
  bool shutdownPrivilege = false;
  std::string programName;
  // A program that ends with a volume still locked leaves it held until the
  // restart: the machine keeps it as a quarantine.
  ~State() {
    // Must run before the table is cleared, because the search for held locks walks the handles.
    if (machine) w32impl::QuarantineHeldLocks(*machine);
    handles.clear();
  }
};

State& S() {
  static State s;
  return s;
}

// The heap: block start -> size.
std::mutex g_heapMu;
// Ordered by address so that HeapValidate can find the block that starts at or below a pointer.
// Callers hold g_heapMu while they use the map.
std::map<uintptr_t, size_t>& Blocks() {
  static std::map<uintptr_t, size_t> blocks;
  return blocks;
}

// Returns the length without the terminator when the text fits, otherwise the size needed with it,
// and then writes nothing. For "C:\WINNT" (8 characters) a length of 8 returns 9, while a length
// of 9 copies and returns 8.
DWORD CopyOut(const std::string& text, char* buf, DWORD length) {
  if (!buf || length <= text.size()) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

}  // namespace

namespace w32impl {

std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock<std::recursive_mutex>(g_mu); }

// A failed load is not remembered: the next call tries again. On null the last error is already
// set, so callers can simply return their failure value. The pointer stays owned by the state.
vtm::Machine* MachineLocked() {
  State& s = S();
  if (!s.machine) {
    std::string error;
    s.machine = vtm::Machine::FromEnvironment(&error);
    if (!s.machine) {
      if (!s.told) {
        s.told = true;
        std::fprintf(stderr, "Win32 calls: no machine: %s\n", error.c_str());
      }
      SetLastError(w32err::kNotReady);
      return nullptr;
    }
  }
  return s.machine.get();
}

HANDLE AddHandle(std::unique_ptr<Object> obj) {
  State& s = S();
  const uintptr_t h = s.next;
  s.next += 4;
  s.handles[h] = std::move(obj);
  return reinterpret_cast<HANDLE>(h);
}

// The pointer is borrowed and goes stale once the handle is taken or the table is cleared, so use
// it under the lock. Unknown values, null included, give nullptr.
Object* FindHandle(HANDLE h) {
  auto it = S().handles.find(reinterpret_cast<uintptr_t>(h));
  return it == S().handles.end() ? nullptr : it->second.get();
}

// Moves the object out before erasing its entry, so the erase does not destroy it. The caller then
// owns it and decides when it dies.
std::unique_ptr<Object> TakeHandle(HANDLE h) {
  auto it = S().handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == S().handles.end()) return nullptr;
  std::unique_ptr<Object> o = std::move(it->second);
  S().handles.erase(it);
  return o;
}

std::vector<Object*> AllObjects() {
  std::vector<Object*> out;
  for (auto& [h, o] : S().handles) out.push_back(o.get());
  return out;
}

// Compares disk and start sector, not the letter, so a lock taken through one letter also covers
// another letter bound to the same partition.
bool PartitionLocked(const vtm::DriveBinding& b) {
  for (Object* o : AllObjects()) {
    if (o->kind != Kind::kVolume) continue;
    auto* v = static_cast<VolumeObject*>(o);
    if (v->locked && v->binding.kind == vtm::DriveBinding::Kind::kPartition && v->binding.disk == b.disk &&
        v->binding.startSector == b.startSector)
      return true;
  }
  return false;
}

// Partitions already in quarantine are skipped, so two locked handles on the same one add it once.
// Other kinds of binding are left alone.
void QuarantineHeldLocks(vtm::Machine& m) {
  for (Object* o : AllObjects()) {
    if (o->kind != Kind::kVolume) continue;
    auto* v = static_cast<VolumeObject*>(o);
    if (v->locked && v->binding.kind == vtm::DriveBinding::Kind::kPartition &&
        !m.IsQuarantined(v->binding.disk, v->binding.startSector))
      m.Quarantine(v->binding.disk, v->binding.startSector);
  }
}

bool ShutdownPrivilegeEnabled() { return S().shutdownPrivilege; }
void SetShutdownPrivilege(bool enabled) { S().shutdownPrivilege = enabled; }

std::string ProgramName() {
  State& s = S();
  // A name set by the program wins. Otherwise Linux supplies the process name, which the kernel
  // cuts to 15 characters, and "program" stands in if it can't be read.
  if (!s.programName.empty()) return s.programName;
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? std::string("program") : name;
}

}  // namespace w32impl

using namespace w32impl;

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

void w32SetProgramName(const char* name) {
  auto lock = Lock();
  S().programName = name ? name : "";
}

// The handle counter and the program name survive the reset, so handles from before it do not
// match new objects. The next call that needs a machine loads one afresh.
void w32ResetMachineForTesting() {
  auto lock = Lock();
  State& s = S();
  s.handles.clear();  // no quarantine: the test ends the program's life here
  s.machine.reset();
  s.told = false;
  s.shutdownPrivilege = false;
  vtm::ResetSectorWritesForTesting();
}

// ---------------------------------------------------------------------------
// The system.

BOOL GetVersionExA(OSVERSIONINFOA* info) {
  auto lock = Lock();
  // The caller must fill in the size first. A larger structure is accepted, but just the fields of
  // the basic one are written.
  if (!info || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOA)) return Fail(w32err::kInvalidParameter, 0);
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  const std::string& v = m->Version();
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  // Windows 95 and NT 4.0 both report version 4.0, so callers have to tell them apart by the
  // platform id.
  if (v == "95") {
    info->dwMajorVersion = 4;
    info->dwMinorVersion = 0;
    info->dwBuildNumber = 950;
    info->dwPlatformId = VER_PLATFORM_WIN32_WINDOWS;
  } else {
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    if (v == "3.51") {
      info->dwMajorVersion = 3;
      info->dwMinorVersion = 51;
      info->dwBuildNumber = 1057;
    } else if (v == "5.0") {
      info->dwMajorVersion = 5;
      info->dwMinorVersion = 0;
      info->dwBuildNumber = 2195;
    } else {
      // Any version string not matched above is reported as NT 4.0.
      info->dwMajorVersion = 4;
      info->dwMinorVersion = 0;
      info->dwBuildNumber = 1381;
    }
  }
  return 1;
}

DWORD GetWindowsDirectoryA(char* buf, DWORD length) {
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  // An empty Windows directory means there is none to report, which is a failure and not an empty
  // string.
  if (m->WindowsDirectory().empty()) return Fail(w32err::kFileNotFound, 0u);
  return CopyOut(m->WindowsDirectory(), buf, length);
}

DWORD GetSystemDirectoryA(char* buf, DWORD length) {
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  if (m->WindowsDirectory().empty()) return Fail(w32err::kFileNotFound, 0u);
  return CopyOut(m->SystemDirectory(), buf, length);
}

DWORD GetModuleFileNameA(void*, char* buf, DWORD length) {
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  // The zero check also protects the length - 1 below, which would wrap to a huge unsigned value.
  if (!m || !buf || length == 0) return 0;
  std::string dir = m->ProgramDirectory();
  // Without a program directory the program is placed in the root of the Windows drive:
  // "C:\WINDOWS" gives "C:".
  if (dir.empty()) dir = m->WindowsDirectory().empty() ? std::string("C:") : m->WindowsDirectory().substr(0, 2);
  // Avoids a double backslash when the directory is a root: "A:\" becomes "A:" before the
  // separator is added.
  if (dir.back() == '\\') dir.pop_back();
  std::string path = dir + "\\" + ProgramName() + ".EXE";
  // Win32 cuts the path to the buffer and returns the characters copied.
  const size_t n = path.size() < length - 1 ? path.size() : length - 1;
  std::memcpy(buf, path.data(), n);
  buf[n] = '\0';
  // Tells a cut path from one that just fits. "A:\PROGRAM.EXE" has 14 characters: a buffer of 10
  // gets "A:\PROGRA" and this error, while a buffer of 15 gets it whole and leaves the last error
  // alone.
  if (n < path.size()) SetLastError(w32err::kInsufficientBuffer);
  return static_cast<DWORD>(n);
}

LANGID GetSystemDefaultLangID() {
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  // There is no failure value here, so US English is the answer without a machine.
  return m ? m->Language() : 0x0409;
}

void GlobalMemoryStatus(MEMORYSTATUS* st) {
  if (!st) return;
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  // The call can't report failure, so 256 MB is assumed without a machine. With 64 MB the figures
  // below become 48 MB of free memory and 32 MB of free page file.
  const uint64_t total = m ? m->MemoryBytes() : (256ull << 20);
  std::memset(st, 0, sizeof *st);
  st->dwLength = sizeof *st;
  st->dwTotalPhys = static_cast<size_t>(total);
  // The programs before us take a quarter of the machine.
  st->dwAvailPhys = static_cast<size_t>(total - total / 4);
  st->dwTotalPageFile = static_cast<size_t>(total);
  st->dwAvailPageFile = static_cast<size_t>(total / 2);
  st->dwMemoryLoad = 25;
  st->dwTotalVirtual = size_t{2} << 30;
  st->dwAvailVirtual = size_t{2} << 30;
}

// ---------------------------------------------------------------------------
// Heap.

HANDLE GetProcessHeap() { return reinterpret_cast<HANDLE>(uintptr_t{0x50000}); }

void* HeapAlloc(HANDLE, DWORD, size_t bytes) {
  void* p = ::operator new(bytes ? bytes : 1, std::nothrow);
  if (!p) return Fail<void*>(w32err::kNotEnoughMemory, nullptr);
  std::lock_guard<std::mutex> g(g_heapMu);
  // A request for zero bytes is recorded as one byte, so that HeapValidate still accepts the
  // block's own address.
  Blocks()[reinterpret_cast<uintptr_t>(p)] = bytes ? bytes : 1;
  return p;
}

BOOL HeapFree(HANDLE, DWORD, void* block) {
  {
    std::lock_guard<std::mutex> g(g_heapMu);
    // The entry goes before the memory does. In the other order another thread could be given the
    // same address, and its new entry would be erased. Null, unknown and already freed blocks stop
    // here with an error.
    if (Blocks().erase(reinterpret_cast<uintptr_t>(block)) == 0) return Fail(w32err::kInvalidParameter, 0);
  }
  ::operator delete(block);
  return 1;
}

BOOL HeapValidate(HANDLE, DWORD, const void* p) {
  if (!p) return 0;
  std::lock_guard<std::mutex> g(g_heapMu);
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  // Finds the first block starting above the pointer, so the one before it is the only candidate.
  // Addresses inside a block pass too: for 16 bytes at 0x1000, 0x100F is valid and 0x1010 is not.
  auto it = Blocks().upper_bound(a);
  if (it == Blocks().begin()) return 0;
  --it;
  return a < it->first + it->second ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Privileges and restart.

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(~uintptr_t{0}); }

BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
  auto lock = Lock();
  if (!token || process != GetCurrentProcess()) return Fail(w32err::kInvalidHandle, 0);
  *token = AddHandle(std::make_unique<TokenObject>());
  return 1;
}

BOOL LookupPrivilegeValueA(const char*, const char* name, LUID* luid) {
  if (!name || !luid) return Fail(w32err::kInvalidParameter, 0);
  if (strcasecmp(name, "SeShutdownPrivilege") != 0) return Fail(1313u /* ERROR_NO_SUCH_PRIVILEGE */, 0);
  // AdjustTokenPrivileges tests for this same number, so the two must change together.
  luid->LowPart = 19;
  luid->HighPart = 0;
  return 1;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, const TOKEN_PRIVILEGES* state, DWORD, TOKEN_PRIVILEGES*,
                           DWORD*) {
  auto lock = Lock();
  if (!FindAs<TokenObject>(token, Kind::kToken)) return Fail(w32err::kInvalidHandle, 0);
  if (disableAll) {
    SetShutdownPrivilege(false);
    SetLastError(0);
    return 1;
  }
  if (!state || state->PrivilegeCount != 1) return Fail(w32err::kInvalidParameter, 0);
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  if (state->Luid.LowPart == 19) {
    const bool enable = (state->Attributes & SE_PRIVILEGE_ENABLED) != 0;
    if (enable && !m->Administrator()) {
      // As on Windows, the call succeeds although the privilege was not granted. The caller has to
      // read the last error to notice, which is why full success clears it.
      SetLastError(w32err::kNotAllAssigned);
      return 1;
    }
    SetShutdownPrivilege(enable);
  }
  SetLastError(0);
  return 1;
}

BOOL ExitWindowsEx(DWORD flags, DWORD) {
  auto lock = Lock();
  if (!(flags & EWX_REBOOT)) return Fail(w32err::kNotSupported, 0);
  if (!ShutdownPrivilegeEnabled()) return Fail(w32err::kPrivilegeNotHeld, 0);
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  // Done before the restart is requested, so that volumes still locked at this point are recorded
  // on the machine.
  QuarantineHeldLocks(*m);
  const int rc = m->RequestRestart(ProgramName(), "ExitWindowsEx");
  if (rc != 0) return Fail(static_cast<DWORD>(rc), 0);
  return 1;
}

// ---------------------------------------------------------------------------
// Token groups and SIDs.

namespace {

constexpr uint32_t kSidHeader = 8;
constexpr uint8_t kMaxSubAuthorities = 8;

// Eight header bytes plus four for each sub-authority: 12 bytes for one, 16 for two, 40 for the
// maximum of eight.
uint32_t SidBytes(uint8_t count) { return kSidHeader + 4u * count; }

// Writes revision, count, six authority bytes and then the sub-authorities. The target needs
// SidBytes(subs.size()) bytes but no alignment, since the values are copied bytewise.
void PutSid(uint8_t* at, const uint8_t authority[6], const std::vector<DWORD>& subs) {
  at[0] = 1;
  at[1] = static_cast<uint8_t>(subs.size());
  std::memcpy(at + 2, authority, 6);
  for (size_t i = 0; i < subs.size(); ++i) std::memcpy(at + kSidHeader + 4 * i, &subs[i], 4);
}

}  // namespace

BOOL GetTokenInformation(HANDLE token, int infoClass, void* info, DWORD length, DWORD* returned) {
  auto lock = Lock();
  if (!FindAs<TokenObject>(token, Kind::kToken)) return Fail(w32err::kInvalidHandle, 0);
  if (infoClass != TokenGroups || !returned) return Fail(w32err::kInvalidParameter, 0);
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  struct Group {
    uint8_t authority[6];
    std::vector<DWORD> subs;
  };
  // Everyone (S-1-1-0) and the built-in Users group (S-1-5-32-545). An administrator also gets
  // S-1-5-32-544.
  std::vector<Group> groups = {{{0, 0, 0, 0, 0, 1}, {0}}, {{0, 0, 0, 0, 0, 5}, {32, 545}}};
  if (m->Administrator()) groups.push_back({{0, 0, 0, 0, 0, 5}, {32, 544}});
  const uint32_t head = static_cast<uint32_t>(offsetof(TOKEN_GROUPS, Groups) + groups.size() * sizeof(SID_AND_ATTRIBUTES));
  uint32_t need = head;
  for (const Group& g : groups) need += SidBytes(static_cast<uint8_t>(g.subs.size()));
  *returned = need;
  // Supports the usual two calls: the first, without a buffer, fails but has already stored the
  // size for the second. The SIDs take 12 + 16 = 28 bytes, or 44 for an administrator, after the
  // group array.
  if (!info || length < need) return Fail(w32err::kInsufficientBuffer, 0);
  auto* bytes = static_cast<uint8_t*>(info);
  auto* tg = static_cast<TOKEN_GROUPS*>(info);
  tg->GroupCount = static_cast<DWORD>(groups.size());
  uint32_t at = head;
  for (size_t i = 0; i < groups.size(); ++i) {
    PutSid(bytes + at, groups[i].authority, groups[i].subs);
    // Points into the caller's own buffer, so the SIDs live as long as it does and a bytewise copy
    // elsewhere still refers to the original.
    tg->Groups[i].Sid = bytes + at;
    tg->Groups[i].Attributes = 0x7;  // mandatory, enabled by default, enabled
    at += SidBytes(static_cast<uint8_t>(groups[i].subs.size()));
  }
  return 1;
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, uint8_t count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  if (!authority || !sid || count > kMaxSubAuthorities) return Fail(w32err::kInvalidParameter, 0);
  const DWORD all[kMaxSubAuthorities] = {s0, s1, s2, s3, s4, s5, s6, s7};
  // Allocated with new[], so it must be released through FreeSid and not HeapFree.
  auto* p = new (std::nothrow) uint8_t[SidBytes(count)];
  if (!p) return Fail(w32err::kNotEnoughMemory, 0);
  PutSid(p, authority->Value, std::vector<DWORD>(all, all + count));
  *sid = p;
  return 1;
}

void* FreeSid(PSID sid) {
  delete[] static_cast<uint8_t*>(sid);
  return nullptr;
}

BOOL EqualSid(PSID a, PSID b) {
  if (!a || !b) return 0;
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  // Checking the count first bounds the comparison to 40 bytes and ensures that both SIDs have the
  // same length.
  if (x[1] > kMaxSubAuthorities || x[1] != y[1]) return 0;
  return std::memcmp(x, y, SidBytes(x[1])) == 0 ? 1 : 0;
}
