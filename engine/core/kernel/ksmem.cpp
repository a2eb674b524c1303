#include "engine/core/kernel/ksmem.h"

#include <cstdint>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "platform/nt/ntheap.h"
#include "platform/nt/ntsysinfo.h"

namespace {

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kSectorBufSize = 512;

// Bytes of a page count; a machine with 4 GB or more is reported as the
// largest figure a 32-bit count can hold rather than wrapping to a small one.
uint32_t PageBytes(uint32_t pages) {
  const uint64_t bytes = static_cast<uint64_t>(pages) * kPageSize;
  return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

}  // namespace

uint32_t gulMemFlags = 0;

int LibOpenMem() {
  if (gulMemFlags & KSMEM_HEAP_OPEN) return 0;
  // Marked open first: the figures below reopen nothing.
  gulMemFlags |= KSMEM_HEAP_OPEN;
  dprintf("LibOpenMem: QueryCorePhys    = %lu\n", static_cast<unsigned long>(QueryCorePhys()));
  dprintf("LibOpenMem: ksQueryCoreAvail = %lu\n", static_cast<unsigned long>(ksQueryCoreAvail()));
  dprintf("LibOpenMem: ksQueryCoreOpt   = %lu\n", static_cast<unsigned long>(ksQueryCoreOpt()));
  return 0;
}

int ksGetMemory(uint32_t size, void** pp) {
  if (!(gulMemFlags & KSMEM_HEAP_OPEN)) {
    int ret = LibOpenMem();
    if (ret) return ret;
  }
  if (!pp) return KSERR_BAD_ARGUMENT;
  if (size == 0) {
    dprintf("ksGetMemory: size = 0\n");
    *pp = nullptr;
    return KSERR_NO_MEMORY;
  }
  *pp = RtlAllocateHeap(hProcessHeap, 0, size);
  return *pp ? 0 : KSERR_NO_MEMORY;
}

int ksFreeMemory(void** pp) {
  if (!(gulMemFlags & KSMEM_HEAP_OPEN)) {
    dprintf("ksFreeMemory: called before ksGetMemory\n");
    return KSERR_BAD_POINTER;
  }
  if (!pp) return KSERR_BAD_ARGUMENT;
  if (!*pp) return 0;
  // A block the heap does not own is never handed to the heap's free: freeing a
  // stale or foreign pointer would corrupt the heap.
  if (!RtlValidateHeap(hProcessHeap, 0, *pp)) {
    dprintf("ksFreeMemory error: Bad pointer: 0x%lX\n",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(*pp)));
    return 0;
  }
  RtlFreeHeap(hProcessHeap, 0, *pp);
  *pp = nullptr;
  return 0;
}

int CheckPtr(void* p) {
  // Null names no block (the heap call would take it as "the whole heap").
  if (!p) return KSERR_BAD_POINTER;
  return RtlValidateHeap(hProcessHeap, 0, p) ? 0 : KSERR_BAD_POINTER;
}

uint8_t* TempSectorBuf() {
  void* p = nullptr;
  if (ksGetMemory(kSectorBufSize, &p) != 0) return nullptr;
  return static_cast<uint8_t*>(p);
}

void ReleaseSectorBuf(uint8_t** pp) {
  if (!pp) return;
  void* p = *pp;
  ksFreeMemory(&p);
  *pp = static_cast<uint8_t*>(p);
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

// Engine objects: a failed allocation is a null result, which makes the
// new-expression skip the constructor.  Sizes beyond the 32-bit request of
// ksGetMemory fail rather than being cut short.
void* KSOBJECT::operator new(std::size_t size) noexcept {
  if (size > UINT32_MAX) return nullptr;
  void* p = nullptr;
  if (ksGetMemory(static_cast<uint32_t>(size), &p) != 0) return nullptr;
  return p;
}

void* KSOBJECT::operator new[](std::size_t size) noexcept { return KSOBJECT::operator new(size); }

void KSOBJECT::operator delete(void* p) noexcept {
  if (p) ksFreeMemory(&p);
}

void KSOBJECT::operator delete[](void* p) noexcept {
  if (p) ksFreeMemory(&p);
}
