// The library's entry points: class objects, the unload answer and its
// registration in the machine's registry.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mover/filedb/module.h"
#include "platform/win32/win32api.h"

namespace ksutil {

namespace {

// Hands out the library's class objects, counts what must keep it loaded, and writes or removes
// the registry keys by which COM finds it. DllGetClassObject picks one of three static factories
// by class id, and a Factory passes CreateInstance on to the creation function it was built with.
// Registration goes through proxies, type library and classes in that order and stops at the first
// error, whereas removal deletes whole key trees and carries on regardless. DllCanUnloadNow agrees
// to unloading when both counters here are zero, so each Enter needs its matching Leave.
std::atomic<long> gModule{0};
std::atomic<long> gProxies{0};

// The proxy/stub class of the two marshalled interfaces is named after the
// first of them, as interface compilers name it.
const CLSID& ProxyStubClsid() { return IID_IKSActionList; }
// OLE automation's marshaller, which serves the dual interface from the type library.
const CLSID kUniversalMarshaler = {0x00020424, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

using Creator = HRESULT (*)(REFIID, void**);

class Factory final : public IClassFactory {
 public:
  explicit Factory(Creator c) : create_(c) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    // The out pointer is checked first and then cleared, so a caller that ignores the error code
    // finds null rather than a stale pointer.
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(iid == IID_IUnknown || iid == IID_IClassFactory)) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    // No AddRef is needed before returning the pointer, because the reference counts of these
    // static objects are constants.
    return S_OK;
  }
  // The factories live as long as the library.
  ULONG AddRef() override { return 2; }
  // Returns a nonzero constant, so a caller's last Release never destroys the static object.
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Objects here cannot be built into an outer object, so a request that names one is refused
    // before anything is created.
    if (outer) return CLASS_E_NOAGGREGATION;
    return create_(iid, out);
  }
  // References to a factory are not counted, so a client that wants the library to stay loaded
  // must take this lock and release it again; it goes through the same counter as live objects.
  HRESULT LockServer(int lock) override {
    if (lock) ModuleEnter();
    else ModuleLeave();
    return S_OK;
  }

 private:
  Creator create_;
};

class ProxyFactory final : public IPSFactoryBuffer {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(iid == IID_IUnknown || iid == IID_IPSFactoryBuffer)) return E_NOINTERFACE;
    *out = static_cast<IPSFactoryBuffer*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateProxy(IComChannel* channel, REFIID iid, void** proxy) override {
    // The ksutil:: prefix matters: without it the name would find this member function, which
    // would call itself without end.
    return ksutil::CreateProxy(channel, iid, proxy);
  }
};

// ---------------------------------------------------------------------------
// Registry writing under HKEY_CLASSES_ROOT.

LONG SetText(const std::string& key, const char* name, const std::string& value) {
  HKEY k = nullptr;
  // Creates missing parent keys too, so callers can write a deep key such as one ending in
  // \1.0\0\win32 in a single step.
  LONG rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
  if (rc != 0) return rc;
  // The size includes the terminating zero, which REG_SZ data is expected to carry.
  rc = RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const uint8_t*>(value.c_str()),
                      static_cast<DWORD>(value.size() + 1));
  RegCloseKey(k);
  return rc;
}

// Creates a key without a value, for markers such as Programmable whose mere presence counts.
LONG MakeKey(const std::string& key) {
  HKEY k = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
  if (rc == 0) RegCloseKey(k);
  return rc;
}

// Deletes a key with everything below it; a missing key is no error.
void DeleteTree(const std::string& key) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != 0) return;
  // Names are collected before anything is deleted, since deleting during the enumeration would
  // shift the indexes and skip keys.
  std::vector<std::string> subs;
  for (DWORD i = 0;; ++i) {
    char name[256];
    // Reset for each key because RegEnumKeyExA overwrites it with the length of the name it
    // returned.
    DWORD n = sizeof name;
    if (RegEnumKeyExA(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) != 0) break;
    subs.emplace_back(name, n);
  }
  RegCloseKey(k);
  // Children go first: RegDeleteKeyA does not delete a key that still has subkeys on NT-based
  // Windows.
  for (const std::string& s : subs) DeleteTree(key + "\\" + s);
  RegDeleteKeyA(HKEY_CLASSES_ROOT, key.c_str());
}

// Deletes a key when nothing is left below it.
void DeleteIfEmpty(const std::string& key) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != 0) return;
  DWORD subkeys = 0, values = 0;
  const LONG rc = RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                                   nullptr, nullptr, nullptr);
  RegCloseKey(k);
  if (rc == 0 && subkeys == 0) RegDeleteKeyA(HKEY_CLASSES_ROOT, key.c_str());
}

struct ClassEntry {
  const CLSID* clsid;
  const char* name;
  const char* progId;
  const char* versionIndependent;
  bool programmable;
};
const ClassEntry kClasses[] = {
    {&CLSID_KSFileDataBase, "KSFileDataBase Class", "Kestrelond.FileDataBase.1", "Kestrelond.FileDataBase", true},
    {&CLSID_KSActionList, "KSActionList Class", "Kestrelond.ActionList.1", "Kestrelond.ActionList", false},
};

struct InterfaceEntry {
  const IID* iid;
  const char* name;
  // Count of the interface's methods including the three of IUnknown: 9 + 3 for the action list, 6
  // + 3 for the site. A method added in ksutil.h must be counted here as well.
  const char* methods;
};
const InterfaceEntry kProxied[] = {
    {&IID_IKSActionList, "IKSActionList", "12"},
    {&IID_IKSFileDataBaseSite, "IKSFileDataBaseSite", "9"},
};

// "C:\Tools\X.DLL" gives "C:\Tools"; a path without a backslash gives an empty string.
std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of('\\');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// Wraps a Win32 error as an HRESULT: access denied, 5, becomes 0x80070005, while 0 stays S_OK.
HRESULT FromReg(LONG rc) { return rc == 0 ? S_OK : MakeHresult(0x80070000u | (static_cast<uint32_t>(rc) & 0xFFFF)); }

HRESULT RegisterProxies(const std::string& module) {
  const std::string ps = "CLSID\\" + comGuidText(ProxyStubClsid());
  // From here on each write is skipped once rc is nonzero, so the first error is the one returned
  // and the loop below merely runs out. The other registration functions use the same chain.
  LONG rc = SetText(ps, "", "PSFactoryBuffer");
  if (rc == 0) rc = SetText(ps + "\\InprocServer32", "", module);
  if (rc == 0) rc = SetText(ps + "\\InprocServer32", "ThreadingModel", "Both");
  for (const InterfaceEntry& e : kProxied) {
    const std::string key = "Interface\\" + comGuidText(*e.iid);
    if (rc == 0) rc = SetText(key, "", e.name);
    if (rc == 0) rc = SetText(key + "\\ProxyStubClsid32", "", comGuidText(ProxyStubClsid()));
    if (rc == 0) rc = SetText(key + "\\NumMethods", "", e.methods);
  }
  return FromReg(rc);
}

void UnregisterProxies() {
  for (const InterfaceEntry& e : kProxied) DeleteTree("Interface\\" + comGuidText(*e.iid));
  DeleteTree("CLSID\\" + comGuidText(ProxyStubClsid()));
}

LONG RegisterTypeLibrary(const std::string& module) {
  const std::string lib = "TypeLib\\" + comGuidText(LIBID_KSUTILLib) + "\\1.0";
  LONG rc = SetText(lib, "", "KSUtil 1.0 Type Library");
  if (rc == 0) rc = SetText(lib + "\\0\\win32", "", module);
  if (rc == 0) rc = SetText(lib + "\\FLAGS", "", "0");
  if (rc == 0) rc = SetText(lib + "\\HELPDIR", "", FolderOf(module));
  // The dual interface is marshalled from the type library.
  const std::string itf = "Interface\\" + comGuidText(IID_IKSFileDataBase);
  if (rc == 0) rc = SetText(itf, "", "IKSFileDataBase");
  if (rc == 0) rc = SetText(itf + "\\ProxyStubClsid32", "", comGuidText(kUniversalMarshaler));
  if (rc == 0) rc = SetText(itf + "\\TypeLib", "", comGuidText(LIBID_KSUTILLib));
  // Must match the version subkey written under TypeLib above, because the marshaller uses it to
  // pick the library.
  if (rc == 0) rc = SetText(itf + "\\TypeLib", "Version", "1.0");
  return rc;
}

void UnregisterTypeLibrary() {
  const std::string lib = "TypeLib\\" + comGuidText(LIBID_KSUTILLib);
  DeleteTree(lib + "\\1.0");
  // The library's own key stays if another version is still registered beneath it.
  DeleteIfEmpty(lib);
  DeleteTree("Interface\\" + comGuidText(IID_IKSFileDataBase));
}

LONG RegisterClasses(const std::string& module) {
  LONG rc = 0;
  for (const ClassEntry& c : kClasses) {
    const std::string clsid = comGuidText(*c.clsid);
    const std::string key = std::string("CLSID\\") + clsid;
    if (rc == 0) rc = SetText(c.progId, "", c.name);
    if (rc == 0) rc = SetText(std::string(c.progId) + "\\CLSID", "", clsid);
    if (rc == 0) rc = SetText(c.versionIndependent, "", c.name);
    // A lookup by the version-independent name goes through CurVer to the versioned name.
    if (rc == 0) rc = SetText(std::string(c.versionIndependent) + "\\CurVer", "", c.progId);
    // The class's key is replaced whole.
    if (rc == 0) DeleteTree(key);
    if (rc == 0) rc = SetText(key, "", c.name);
    if (rc == 0) rc = SetText(key + "\\ProgID", "", c.progId);
    if (rc == 0) rc = SetText(key + "\\VersionIndependentProgID", "", c.versionIndependent);
    if (rc == 0 && c.programmable) rc = MakeKey(key + "\\Programmable");
    if (rc == 0) rc = SetText(key + "\\InprocServer32", "", module);
    // "Both" lets a client in either kind of apartment create the object directly, so its methods
    // may be called on different threads without a proxy in between.
    if (rc == 0) rc = SetText(key + "\\InprocServer32", "ThreadingModel", "Both");
  }
  return rc;
}

void UnregisterClasses() {
  for (const ClassEntry& c : kClasses) {
    DeleteTree(c.progId);
    DeleteTree(c.versionIndependent);
    DeleteTree("CLSID\\" + comGuidText(*c.clsid));
  }
}

bool gFailThreadStartForTesting = false;

}  // namespace

void ModuleEnter() { ++gModule; }
void ModuleLeave() { --gModule; }
long ModuleCount() { return gModule.load(); }
void ProxyEnter() { ++gProxies; }
void ProxyLeave() { --gProxies; }
long ProxyCount() { return gProxies.load(); }

std::string ModulePath() {
  char buf[MAX_PATH];
  // Asks with the address of a function inside the library, so the answer is the library's file
  // and not the host program's. A result of 0 or one that fills the buffer gives an empty string
  // rather than a cut path.
  const uint32_t n = comModuleFileName(reinterpret_cast<const void*>(&ModulePath), buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

// On false the body has not run, so the block still belongs to the caller. The thread is detached
// and not counted here: the caller or the body must hold the module count, or the library could be
// unloaded under running code.
bool StartWorker(ThreadBody body, void* block) {
  if (gFailThreadStartForTesting) return false;
  // std::thread reports a failed start by throwing; catching it here keeps the exception from
  // crossing a COM boundary.
  try {
    std::thread(body, block).detach();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace ksutil

using namespace ksutil;

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Function-local statics are built once, on the first request, even if several threads ask
  // together.
  static Factory databases(&CreateFileDataBase);
  static Factory lists(&CreateActionList);
  static ProxyFactory proxies;
  if (clsid == CLSID_KSFileDataBase) return databases.QueryInterface(iid, out);
  if (clsid == CLSID_KSActionList) return lists.QueryInterface(iid, out);
  if (clsid == ProxyStubClsid()) return proxies.QueryInterface(iid, out);
  return CLASS_E_CLASSNOTAVAILABLE;
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return ModuleCount() == 0 && ProxyCount() == 0 ? S_OK : S_FALSE;
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  const std::string module = ModulePath();
  // Without a path the InprocServer32 values would point nowhere, so nothing is written at all.
  if (module.empty()) return SELFREG_E_CLASS;
  if (HRESULT hr = RegisterProxies(module); FAILED(hr)) return hr;
  if (LONG rc = RegisterTypeLibrary(module)) return FromReg(rc);
  return FromReg(RegisterClasses(module));
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  // Missing keys are passed over, so this can run after a partial registration or twice in a row.
  UnregisterProxies();
  UnregisterClasses();
  UnregisterTypeLibrary();
  return S_OK;
}

// Test hook: the next worker threads fail to start while set.
__attribute__((visibility("default"))) void KsutilFailThreadStartForTesting(int fail) {
  gFailThreadStartForTesting = fail != 0;
}

}  // extern "C"

// Test hook: the library's own Win32 calls forget their machine.
extern "C" __attribute__((visibility("default"))) void KsutilResetMachineForTesting() {
  w32ResetMachineForTesting();
}
