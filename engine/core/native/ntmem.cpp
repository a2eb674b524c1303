// The native back end's memory: the process heap and the system's memory
// figures.
#include <cstdint>

#include "engine/core/kernel/ksmem.h"
#include "platform/nt/ntheap.h"
#include "platform/nt/ntsysinfo.h"

namespace {

constexpr uint32_t kPageSize = 4096;

// Bytes of a page count; a machine with 4 GB or more is reported as the
// largest figure a 32-bit count can hold rather than wrapping to a small one.
uint32_t PageBytes(uint32_t pages) {
  const uint64_t bytes = static_cast<uint64_t>(pages) * kPageSize;
  return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

}  // namespace

void* osHeapAlloc(uint32_t size) { return RtlAllocateHeap(hProcessHeap, 0, size); }

bool osHeapFree(void* block) {
  // A block the heap does not own is never handed to the heap's free: freeing a
  // stale or foreign pointer would corrupt the heap.
  if (!RtlValidateHeap(hProcessHeap, 0, block)) return false;
  return RtlFreeHeap(hProcessHeap, 0, block);
}

int CheckPtr(void* p) {
  // Null names no block (the heap call would take it as "the whole heap").
  if (!p) return 6;
  return RtlValidateHeap(hProcessHeap, 0, p) ? 0 : 6;
}

uint32_t QueryCorePhys() {
  SYSTEM_BASIC_INFORMATION sbi{};
  NTSTATUS st = NtQuerySystemInformation(SystemBasicInformation, &sbi, sizeof sbi, nullptr);
  if (NT_ERROR(st)) return 0;
  return PageBytes(sbi.NumberOfPhysicalPages);
}

uint32_t ksQueryCoreAvail() {
  if (LibOpenMem() != 0) return 0;
  SYSTEM_PERFORMANCE_INFORMATION spi{};
  NTSTATUS st = NtQuerySystemInformation(SystemPerformanceInformation, &spi, sizeof spi, nullptr);
  if (NT_ERROR(st)) return 0;
  return PageBytes(spi.AvailablePages);
}

uint32_t ksQueryCoreOpt() {
  const uint32_t a = ksQueryCoreAvail();
  return a - a / 4;
}
