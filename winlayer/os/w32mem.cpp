// The Win32 back end's memory: the process heap and Windows' memory figures.
#include <cstdint>

#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/ksswitch.h"
#include "platform/win32/win32api.h"

namespace {

constexpr uint64_t kSixMB = 6291456;
constexpr uint64_t kTwoMB = 2097152;

uint32_t Clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

MEMORYSTATUS Status() {
  MEMORYSTATUS st{};
  st.dwLength = sizeof st;
  GlobalMemoryStatus(&st);
  return st;
}

}  // namespace

void* osHeapAlloc(uint32_t size) { return HeapAlloc(GetProcessHeap(), 0, size); }

bool osHeapFree(void* block) {
  // A block the heap does not own is refused, never freed.
  if (!block || !HeapValidate(GetProcessHeap(), 0, block)) return false;
  return HeapFree(GetProcessHeap(), 0, block) != 0;
}

int CheckPtr(void* p) { return (p && HeapValidate(GetProcessHeap(), 0, p)) ? 0 : 6; }

uint32_t QueryCorePhys() { return Clamp32(Status().dwTotalPhys); }

// Physical memory less 6 MB, but never less than 2 MB; with UVM the larger of
// physical memory and the free page file.
uint32_t ksQueryCoreAvailFor(uint64_t phys, uint64_t freePageFile, bool uvm) {
  if (uvm) return Clamp32(phys > freePageFile ? phys : freePageFile);
  if (phys <= kSixMB || phys - kSixMB <= kTwoMB) return static_cast<uint32_t>(kTwoMB);
  return Clamp32(phys - kSixMB);
}

uint32_t ksQueryCoreAvail() {
  if (LibOpenMem() != 0) return 0;
  const MEMORYSTATUS st = Status();
  const char* sw = nullptr;
  const bool uvm = ksCheckForSwitch("UVM", &sw, 0) == 0 && sw != nullptr;
  return ksQueryCoreAvailFor(st.dwTotalPhys, st.dwAvailPageFile, uvm);
}

uint32_t ksQueryCoreOpt() {
  const uint64_t avail = Status().dwAvailPhys;
  return Clamp32(avail - avail / 8);
}
