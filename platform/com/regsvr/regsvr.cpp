// regsvr: registers an in-process server of the machine (its
// DllRegisterServer), or with /u removes it (DllUnregisterServer).
//
//   regsvr [/u] MODULE        MODULE a machine path such as C:\X\KSUTIL.DLL
//
// Exit status 0 when the library's answer was a success, 1 otherwise.
#include <dlfcn.h>
#include <strings.h>

#include <cstdio>
#include <string>

#include "platform/com/com.h"

int main(int argc, char** argv) {
  bool unregister = false;
  std::string module;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (strcasecmp(a.c_str(), "/u") == 0 || strcasecmp(a.c_str(), "-u") == 0) unregister = true;
    else if (module.empty()) module = a;
    else module.clear(), i = argc;
  }
  if (module.empty()) {
    std::fprintf(stderr, "usage: regsvr [/u] MODULE\n");
    return 2;
  }
  CoInitialize(nullptr);
  HRESULT hr = S_OK;
  void* h = comLoadLibrary(module, &hr);
  if (!h) {
    std::fprintf(stderr, "regsvr: %s cannot be loaded (0x%08X)\n", module.c_str(), static_cast<unsigned>(hr));
    CoUninitialize();
    return 1;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(h, entry));
  if (!fn) {
    std::fprintf(stderr, "regsvr: %s has no %s\n", module.c_str(), entry);
    CoUninitialize();
    return 1;
  }
  hr = fn();
  CoUninitialize();
  if (FAILED(hr)) {
    std::fprintf(stderr, "regsvr: %s in %s failed (0x%08X)\n", entry, module.c_str(), static_cast<unsigned>(hr));
    return 1;
  }
  std::printf("regsvr: %s in %s succeeded\n", entry, module.c_str());
  return 0;
}
