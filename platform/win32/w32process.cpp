// Programs started by name and the system's libraries.  The machine maps no
// program yet, so a start fails as Windows fails it for a program that is not
// there; of the libraries only ntdll.dll's product-type query is served.
#include <strings.h>

#include <cstring>
#include <string>

#include "platform/win32/w32internal.h"

namespace {

// The one library handed out.
HMODULE const kNtdll = reinterpret_cast<HMODULE>(uintptr_t{0x77F00000});

uint8_t RtlGetNtProductType(NT_PRODUCT_TYPE* type) {
  if (!type) return 0;
  auto lock = w32impl::Lock();
  vtm::Machine* m = w32impl::MachineLocked();
  if (!m) return 0;
  *type = strcasecmp(m->Product().c_str(), "Server") == 0 ? 3 : 1;
  return 1;
}

}  // namespace

DWORD WinExec(const char* cmdLine, DWORD) {
  if (!cmdLine || !*cmdLine) return w32impl::Fail(w32err::kInvalidParameter, 0u);
  return w32impl::Fail(w32err::kFileNotFound, w32err::kFileNotFound);
}

HMODULE LoadLibraryA(const char* path) {
  if (!path) return w32impl::Fail<HMODULE>(w32err::kInvalidParameter, nullptr);
  char sys[260] = {};
  const DWORD n = GetSystemDirectoryA(sys, sizeof sys);
  if (n == 0 || n >= sizeof sys) return w32impl::Fail<HMODULE>(w32err::kModNotFound, nullptr);
  const std::string want = std::string(sys) + "\\ntdll.dll";
  // Windows finds a bare name in the system directory too.
  if (strcasecmp(path, want.c_str()) == 0 || strcasecmp(path, "ntdll.dll") == 0) return kNtdll;
  return w32impl::Fail<HMODULE>(w32err::kModNotFound, nullptr);
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (module != kNtdll) return w32impl::Fail<FARPROC>(w32err::kInvalidHandle, nullptr);
  if (name && std::strcmp(name, "RtlGetNtProductType") == 0) return reinterpret_cast<FARPROC>(&RtlGetNtProductType);
  return w32impl::Fail<FARPROC>(w32err::kProcNotFound, nullptr);
}

BOOL FreeLibrary(HMODULE module) {
  return module == kNtdll ? 1 : w32impl::Fail(w32err::kInvalidHandle, 0);
}
