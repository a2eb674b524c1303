// The process: its token and privileges, its quotas, and the restart.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "platform/nt/ntinternal.h"
#include "platform/nt/ntmachine_link.h"

using namespace ntimpl;

namespace {

// The privileges enabled on the process token (by LUID low part).
std::set<uint32_t> g_enabled;
// Empty until ntSetProgramName gives a name; ProgramName then falls back to the system's.
std::string g_programName;

// What a fresh NT 4.0 process gets; only the working-set sizes matter to anyone.
QUOTA_LIMITS DefaultQuotas() {
  QUOTA_LIMITS q{};
  q.PagedPoolLimit = 0x80000;
  q.NonPagedPoolLimit = 0x10000;
  q.MinimumWorkingSetSize = 204'800;
  q.MaximumWorkingSetSize = 1'413'120;
  q.PagefileLimit = UINT32_MAX;
  q.TimeLimit.QuadPart = -1;
  return q;
}
QUOTA_LIMITS g_quotas = DefaultQuotas();

// A fixed value that is compared directly and never looked up in the handle table.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Reads g_programName, so the caller holds the lock. If the file cannot be read the name stays
// empty and "unknown" is used.
std::string ProgramName() {
  if (!g_programName.empty()) return g_programName;
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "unknown" : name;
}

}  // namespace

namespace ntimpl {

// Called with the lock held, so it must not take it. The program name is kept.
void ResetProcessState() {
  g_enabled.clear();
  g_quotas = DefaultQuotas();
}

}  // namespace ntimpl

void ntSetProgramName(const char* name) {
  auto lock = Lock();
  g_programName = name ? name : "";
}

HANDLE NtCurrentProcess() { return kCurrentProcess; }

NTSTATUS NtOpenProcessToken(HANDLE process, uint32_t access, HANDLE* token) {
  if (!token) return STATUS_INVALID_PARAMETER;
  *token = nullptr;
  // Only the process's own token can be opened.
  if (process != kCurrentProcess) return STATUS_INVALID_HANDLE;
  auto lock = Lock();
  auto t = std::make_unique<TokenObject>();
  t->access = access;
  *token = AddHandle(std::move(t));
  return STATUS_SUCCESS;
}

// The enabled set belongs to the process and not to the token object, so a change through one
// handle holds for all of them. Clearing everything ignores the LUID.
NTSTATUS NtAdjustPrivilegesToken(HANDLE token, bool disableAll, uint32_t privilegeLuid, bool enable) {
  auto lock = Lock();
  auto* t = FindAs<TokenObject>(token, Kind::kToken);
  if (!t) return FindHandle(token) ? STATUS_OBJECT_TYPE_MISMATCH : STATUS_INVALID_HANDLE;
  if (!(t->access & (TOKEN_ADJUST_PRIVILEGES | GENERIC_ALL))) return STATUS_ACCESS_DENIED;
  if (disableAll) {
    g_enabled.clear();
    return STATUS_SUCCESS;
  }
  // Taking a privilege away needs no machine; only enabling one has to ask whether the user is an
  // administrator.
  if (!enable) {
    g_enabled.erase(privilegeLuid);
    return STATUS_SUCCESS;
  }
  NTSTATUS st;
  vtm::Machine* m = MachineLocked(&st);
  if (!m) return st;
  // An ordinary user's token holds none of the privileges our programs ask for.
  if (!m->Administrator()) return STATUS_PRIVILEGE_NOT_HELD;
  g_enabled.insert(privilegeLuid);
  return STATUS_SUCCESS;
}

NTSTATUS NtShutdownSystem(SHUTDOWN_ACTION action) {
  auto lock = Lock();
  NTSTATUS st;
  vtm::Machine* m = MachineLocked(&st);
  if (!m) return st;
  // The caller must have enabled this privilege through NtAdjustPrivilegesToken first; being an
  // administrator is not enough.
  if (!g_enabled.count(SE_SHUTDOWN_PRIVILEGE)) return STATUS_PRIVILEGE_NOT_HELD;
  switch (action) {
    case ShutdownReboot:
      return ntStatusFromWinError(m->RequestRestart(ProgramName(), "NtShutdownSystem"));
    case ShutdownNoReboot:
    case ShutdownPowerOff:
      return STATUS_NOT_SUPPORTED;
  }
  // Reached only by a value outside the three named actions.
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS NtDelayExecution(bool alertable, const LARGE_INTEGER* interval) {
  if (alertable) return STATUS_NOT_SUPPORTED;
  if (!interval) return STATUS_INVALID_PARAMETER;
  int64_t ticks = interval->QuadPart;
  // A positive interval is a point in time, a negative one a duration. A deadline 50 ticks ahead
  // gives now - deadline = -50, the same form as a duration.
  if (ticks > 0) {
    LARGE_INTEGER now{};
    if (NtQuerySystemTime(&now) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    ticks = now.QuadPart - ticks;  // a time already past waits nothing
  }
  {
    // The block ends the lock before the sleep, so other threads can go on with their calls
    // meanwhile. Without a machine the pause is simply kept.
    auto lock = Lock();
    NTSTATUS st;
    vtm::Machine* m = MachineLocked(&st);
    if (m && m->SkipPauses()) return STATUS_SUCCESS;
  }
  // Ticks are 100 ns: -10,000,000 becomes 1,000,000 microseconds, one second. Fewer than ten ticks
  // round down to no wait.
  if (ticks < 0) std::this_thread::sleep_for(std::chrono::microseconds(-ticks / 10));
  return STATUS_SUCCESS;
}

NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS infoClass, void* info, uint32_t length,
                                   uint32_t* returnLength) {
  // Cleared first, so a failed call reports a length of 0.
  if (returnLength) *returnLength = 0;
  if (process != kCurrentProcess) return STATUS_INVALID_HANDLE;
  if (infoClass != ProcessQuotaLimits) return STATUS_INVALID_INFO_CLASS;
  // The size must match exactly; a larger buffer is refused too.
  if (length != sizeof(QUOTA_LIMITS)) return STATUS_INFO_LENGTH_MISMATCH;
  if (!info) return STATUS_INVALID_PARAMETER;
  auto lock = Lock();
  std::memcpy(info, &g_quotas, sizeof g_quotas);
  if (returnLength) *returnLength = sizeof g_quotas;
  return STATUS_SUCCESS;
}

NTSTATUS NtSetInformationProcess(HANDLE process, PROCESSINFOCLASS infoClass, const void* info, uint32_t length) {
  if (process != kCurrentProcess) return STATUS_INVALID_HANDLE;
  if (infoClass != ProcessQuotaLimits) return STATUS_INVALID_INFO_CLASS;
  if (length != sizeof(QUOTA_LIMITS)) return STATUS_INFO_LENGTH_MISMATCH;
  if (!info) return STATUS_INVALID_PARAMETER;
  // Copied and checked before the lock is taken, so a refused request leaves the stored quotas
  // untouched.
  QUOTA_LIMITS q;
  std::memcpy(&q, info, sizeof q);
  // Keeps the stored minimum from exceeding the maximum; equal sizes are allowed.
  if (q.MinimumWorkingSetSize > q.MaximumWorkingSetSize) return STATUS_INVALID_PARAMETER;
  auto lock = Lock();
  // Only the working-set sizes can be changed by a program, as on NT.
  g_quotas.MinimumWorkingSetSize = q.MinimumWorkingSetSize;
  g_quotas.MaximumWorkingSetSize = q.MaximumWorkingSetSize;
  return STATUS_SUCCESS;
}
