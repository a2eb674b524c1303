// In-process activation: the machine's registry names a library, the host
// shared object standing for it is loaded and asked for its class object.
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "platform/com/comimpl.h"
#include "platform/shell/shelllink.h"
#include "platform/win32/win32api.h"

namespace comimpl {

// Reads a key's default value and fails on a missing key, a type that is not text, or an empty
// string. REG_EXPAND_SZ text comes back with its variables unexpanded; comHostLibrary looks only
// at the file name, so a variable in the folder part does not matter to it.
bool ClassesRootText(const std::string& path, std::string* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != 0) return false;
  char buf[1024] = {};
  // One byte is held back for the terminator, which stored registry text may lack. A value longer
  // than 1023 bytes makes the query fail.
  DWORD type = 0, length = sizeof buf - 1;
  const LONG rc = RegQueryValueExA(key, "", nullptr, &type, reinterpret_cast<uint8_t*>(buf), &length);
  RegCloseKey(key);
  if (rc != 0 || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  buf[length < sizeof buf ? length : sizeof buf - 1] = '\0';
  *value = buf;
  return !value->empty();
}

}  // namespace comimpl

using namespace comimpl;

namespace {

struct Library {
  void* handle = nullptr;
  std::string host;     // the shared object, its canonical path
  std::string machine;  // the path it was loaded by
};

// A function-local static is built on first use, so the lock and the list below also serve calls
// made while other globals are still being constructed.
std::mutex& LibraryLock() {
  static std::mutex m;
  return m;
}
std::vector<Library>& Libraries() {
  static std::vector<Library> v;
  return v;
}

// A path that cannot be resolved comes back as given. Stored and queried paths both pass through
// here, so symbolic links do not spoil their comparison.
std::string Canonical(const std::string& p) {
  std::error_code ec;
  const std::filesystem::path c = std::filesystem::canonical(p, ec);
  return ec ? p : c.string();
}

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);

}  // namespace

// Maps a machine path to a shared object in one directory, taken from the environment or else the
// program's own: "C:\Apps\Tool.DLL" gives "libtool.so", whatever the machine's folder. A name that
// still has a dot once ".dll" is cut, such as "tool.ocx", gives an empty result, as does a file
// that cannot be read.
std::string comHostLibrary(const std::string& machinePath) {
  const size_t cut = machinePath.find_last_of("\\/:");
  std::string name = cut == std::string::npos ? machinePath : machinePath.substr(cut + 1);
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0) name.resize(name.size() - 4);
  if (name.empty() || name.find('.') != std::string::npos) return {};
  std::filesystem::path dir;
  if (const char* own = std::getenv("VT_W32_PROGRAM_DIR"); own && *own) dir = own;
  if (dir.empty()) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    dir = self.parent_path();
  }
  const std::filesystem::path file = dir / ("lib" + name + ".so");
  return access(file.c_str(), R_OK) == 0 ? file.string() : std::string();
}

void* comLoadLibrary(const std::string& machinePath, HRESULT* error) {
  if (error) *error = S_OK;
  // Held through dlopen, so that two threads cannot both load and list one path. The mutex is not
  // recursive: a library's static initialisers must not call this function or comModuleFileName.
  std::lock_guard<std::mutex> lock(LibraryLock());
  for (const Library& l : Libraries())
    if (strcasecmp(l.machine.c_str(), machinePath.c_str()) == 0) return l.handle;
  const std::string host = comHostLibrary(machinePath);
  // RTLD_NOW makes an unresolved symbol fail here and not at some later call; RTLD_LOCAL keeps the
  // like-named entry points of different libraries apart.
  void* h = host.empty() ? nullptr : dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    if (error) *error = CO_E_DLLNOTFOUND;
    return nullptr;
  }
  Libraries().push_back({h, Canonical(host), machinePath});
  return h;
}

uint32_t comModuleFileName(const void* address, char* buf, uint32_t length) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) return 0;
  const std::string host = Canonical(info.dli_fname);
  std::string machine;
  {
    std::lock_guard<std::mutex> lock(LibraryLock());
    // Runs to the end of the list, so if several machine paths led to one host file, the last one
    // loaded is reported.
    for (const Library& l : Libraries())
      if (l.host == host) machine = l.machine;
  }
  if (machine.empty()) return 0;
  // A missing or short buffer is left untouched and the needed size returned, terminator included;
  // success returns the length without it. For a 12-character path, length 12 returns 13 and
  // length 13 returns 12.
  if (!buf || length < machine.size() + 1) return static_cast<uint32_t>(machine.size() + 1);
  std::memcpy(buf, machine.c_str(), machine.size() + 1);
  return static_cast<uint32_t>(machine.size());
}

HRESULT CoGetClassObject(REFCLSID clsid, uint32_t, void*, REFIID iid, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!Current()) return CO_E_NOTINITIALIZED;
  // Shell classes are tried first and need no registry entry. After that, the error tells how far
  // the search came: no class registered, no library loaded, or no entry point in it.
  if (shellGetClassObject(clsid, iid, out) == S_OK) return S_OK;
  std::string path;
  if (!ClassesRootText("CLSID\\" + comGuidText(clsid) + "\\InprocServer32", &path)) return REGDB_E_CLASSNOTREG;
  HRESULT hr = S_OK;
  void* h = comLoadLibrary(path, &hr);
  if (!h) return hr;
  auto fn = reinterpret_cast<GetClassObjectFn>(dlsym(h, "DllGetClassObject"));
  if (!fn) return CO_E_ERRORINDLL;
  return fn(clsid, iid, out);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, iid, out);
  // The factory serves this one call; the new object lives on its own reference, which the caller
  // must release.
  factory->Release();
  return hr;
}

void comResetMachineForTesting() { w32ResetMachineForTesting(); }
