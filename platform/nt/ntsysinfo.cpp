/*
 * Answers each query by filling a zeroed record on the stack and copying it out whole, so a failed
 * query leaves the caller's buffer untouched. Page counts come from two process-wide atomics: the
 * physical byte count, and an available byte count or a sentinel meaning none was set. Setting the
 * physical size resets the available figure, so a test has to set its own figure afterwards.
 */
#include "platform/nt/ntsysinfo.h"

#include <atomic>
#include <cstring>

#include "platform/nt/ntmachine_link.h"

namespace {

constexpr uint32_t kPageSize = 4096;
constexpr uint64_t kNoOverride = ~0ull;

std::atomic<uint64_t> g_physBytes{kNtDefaultMachineMemory};
std::atomic<uint64_t> g_availBytes{kNoOverride};

// Drops a partial page, so 10000 bytes give 2 pages, and caps at UINT32_MAX instead of wrapping.
uint32_t PagesOf(uint64_t bytes) {
  uint64_t pages = bytes / kPageSize;
  return pages > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(pages);
}

template <typename T>
NTSTATUS Copy(const T& record, void* buffer, uint32_t length, uint32_t* returnLength) {
  if (returnLength) *returnLength = sizeof(T);
  if (length < sizeof(T)) return STATUS_INFO_LENGTH_MISMATCH;
  std::memcpy(buffer, &record, sizeof(T));
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NtQuerySystemInformation(SYSTEM_INFORMATION_CLASS infoClass, void* buffer, uint32_t length,
                                  uint32_t* returnLength) {
  if (returnLength) *returnLength = 0;
  if (!buffer) return STATUS_INVALID_PARAMETER;
  // The first query of a process may come before any other call: open the
  // machine now so that its memory setting is the one reported.
  NTSTATUS machineStatus = STATUS_SUCCESS;
  vtm::Machine* machine = ntProcessMachine(&machineStatus);
  const uint32_t physPages = PagesOf(g_physBytes.load());
  switch (infoClass) {
    case SystemBasicInformation: {
      SYSTEM_BASIC_INFORMATION sbi{};
      sbi.PageSize = kPageSize;
      sbi.NumberOfPhysicalPages = physPages;
      return Copy(sbi, buffer, length, returnLength);
    }
    case SystemPerformanceInformation: {
      SYSTEM_PERFORMANCE_INFORMATION spi{};
      const uint64_t avail = g_availBytes.load();
      // Widened to 64 bits because three times the page count can exceed 32; 256 MB is 65536
      // pages, so 49152 are available.
      spi.AvailablePages = avail == kNoOverride
                               ? static_cast<uint32_t>(static_cast<uint64_t>(physPages) * 3 / 4)
                               : PagesOf(avail);
      return Copy(spi, buffer, length, returnLength);
    }
    case SystemConfigurationInformation: {
      // Only this class needs the machine; the memory classes answer even when it could not be
      // opened.
      if (!machine) return machineStatus;
      SYSTEM_CONFIGURATION_INFORMATION sci{};
      sci.NumberOfDisks = static_cast<uint32_t>(machine->DiskCount());
      return Copy(sci, buffer, length, returnLength);
    }
  }
  return STATUS_INVALID_INFO_CLASS;
}

void ntSetMachineMemory(uint64_t bytes) {
  g_physBytes.store(bytes);
  g_availBytes.store(kNoOverride);
}

void ntSetAvailableMemory(uint64_t bytes) {
  // The sentinel itself is stored one lower so it still counts as an override; the page count is
  // capped either way.
  g_availBytes.store(bytes == kNoOverride ? bytes - 1 : bytes);
}
