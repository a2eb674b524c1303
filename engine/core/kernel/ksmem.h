// The engine's memory layer: every engine allocation goes through here and a
// failure is a status code (3), never an exception.  The heap under it and the
// memory figures (CheckPtr, QueryCorePhys, ksQueryCoreAvail, ksQueryCoreOpt)
// are the OS layer's (oslayer.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/os/oslayer.h"

// Bits of gulMemFlags.
constexpr uint32_t KSMEM_HEAP_OPEN = 0x1;
constexpr uint32_t KSMEM_UVM = 0x2;  // switch UVM at engine start (nothing reads it)
extern uint32_t gulMemFlags;

int LibOpenMem();
int ksGetMemory(uint32_t size, void** pp);
// Frees *pp and clears it; null is accepted (0).  6 before any ksGetMemory and
// for a pointer the heap did not hand out or already took back: nothing is
// freed and *pp stays as it was.
int ksFreeMemory(void** pp);
uint8_t* TempSectorBuf();
void ReleaseSectorBuf(uint8_t** pp);

// Engine objects allocate through the engine heap: `new` of a class derived from
// KSOBJECT yields null when memory is short (the constructor does not run), and
// `delete` gives the block back through ksFreeMemory.  The global operator new
// is left alone so that library code keeps its usual throwing behaviour.
struct KSOBJECT {
  static void* operator new(std::size_t size) noexcept;
  static void* operator new[](std::size_t size) noexcept;
  static void operator delete(void* p) noexcept;
  static void operator delete[](void* p) noexcept;
};
