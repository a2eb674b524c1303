#include "engine/core/kernel/ksmem.h"

#include <cstdint>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"

namespace {

constexpr uint32_t kSectorBufSize = 512;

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
  *pp = osHeapAlloc(size);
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
  // stale or foreign pointer would corrupt the heap.  The caller is told, so
  // that a double free shows as the fault it is.
  if (!osHeapFree(*pp)) {
    dprintf("ksFreeMemory error: Bad pointer: 0x%lX\n",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(*pp)));
    return KSERR_BAD_POINTER;
  }
  *pp = nullptr;
  return 0;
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
