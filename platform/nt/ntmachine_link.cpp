/*
 * Keeps the one machine of the process and the lock that guards it. MachineLocked opens the
 * machine on first use and hands out the same pointer afterwards; it expects the caller to hold
 * the lock from Lock(), while ntProcessMachine takes the lock itself. The reset for tests drops
 * handles, process state and machine under the same lock, and the last function turns the
 * machine's error codes into NT statuses.
 */
#include "platform/nt/ntmachine_link.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "platform/nt/ntapi.h"
#include "platform/nt/ntinternal.h"
#include "platform/nt/ntsysinfo.h"

namespace {

// Not recursive: code that holds it must call MachineLocked and not ntProcessMachine, which would
// lock again.
std::mutex g_mu;
std::unique_ptr<vtm::Machine> g_machine;
bool g_told = false;  // the reason a machine could not be opened was shown

}  // namespace

namespace ntimpl {

std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(g_mu); }

// A failed open leaves g_machine null, which is what makes the next call try again.
vtm::Machine* MachineLocked(NTSTATUS* status) {
  if (!g_machine) {
    std::string error;
    g_machine = vtm::Machine::FromEnvironment(&error);
    if (!g_machine) {
      if (!g_told) {
        g_told = true;
        std::fprintf(stderr, "NT native calls: no machine: %s\n", error.c_str());
      }
      if (status) *status = STATUS_NO_SUCH_DEVICE;
      return nullptr;
    }
    ntSetMachineMemory(g_machine->MemoryBytes());
  }
  if (status) *status = STATUS_SUCCESS;
  // The machine stays owned by g_machine; the pointer is good until the reset.
  return g_machine.get();
}

}  // namespace ntimpl

vtm::Machine* ntProcessMachine(NTSTATUS* status) {
  auto lock = ntimpl::Lock();
  return ntimpl::MachineLocked(status);
}

void ntResetMachineForTesting() {
  auto lock = ntimpl::Lock();
  // Files go before the machine that owns their views.
  ntimpl::DropAllHandles();
  ntimpl::ResetProcessState();
  g_machine.reset();
  g_told = false;
  ntSetMachineMemory(kNtDefaultMachineMemory);
  vtm::ResetSectorWritesForTesting();
}

NTSTATUS ntStatusFromWinError(int e) {
  namespace we = vtm::winerror;
  switch (e) {
    case we::kSuccess: return STATUS_SUCCESS;
    case we::kFileNotFound: return STATUS_OBJECT_NAME_NOT_FOUND;
    case we::kPathNotFound: return STATUS_OBJECT_PATH_NOT_FOUND;
    case we::kAccessDenied: return STATUS_ACCESS_DENIED;
    case we::kInvalidHandle: return STATUS_INVALID_HANDLE;
    case we::kNotReady: return STATUS_UNRECOGNIZED_VOLUME;
    // Several codes share one status, so the mapping cannot be turned back.
    case we::kWriteFault:
    case we::kReadFault: return STATUS_IO_DEVICE_ERROR;
    case we::kSharingViolation: return STATUS_SHARING_VIOLATION;
    case we::kLockViolation: return STATUS_FILE_LOCK_CONFLICT;
    case we::kHandleEof: return STATUS_END_OF_FILE;
    case we::kFileExists:
    case we::kAlreadyExists: return STATUS_OBJECT_NAME_COLLISION;
    case we::kInvalidParameter: return STATUS_INVALID_PARAMETER;
    case we::kDiskFull: return STATUS_DISK_FULL;
    case we::kInvalidName: return STATUS_OBJECT_NAME_INVALID;
    case we::kDirNotEmpty: return STATUS_DIRECTORY_NOT_EMPTY;
    case we::kDirectory: return STATUS_NOT_A_DIRECTORY;
    default: return STATUS_UNSUCCESSFUL;
  }
}
