// The COM stand-in: result codes, GUIDs, IUnknown and class factories,
// single-threaded apartments, in-process activation through the machine's
// registry, and interface marshalling between the apartments of one process.
//
// Libraries (in-process servers) are host shared objects: a machine path in
// InprocServer32 names one by its file name, "KSUTIL.DLL" standing for
// "libksutil.so" beside the running program (or in $VT_W32_PROGRAM_DIR).
// Every program and every such library links this one shared library, so
// that all of them see the same apartments.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

using HRESULT = int32_t;
using ULONG = uint32_t;

constexpr HRESULT MakeHresult(uint32_t v) { return static_cast<HRESULT>(v); }
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002u);
constexpr HRESULT E_POINTER = MakeHresult(0x80004003u);
constexpr HRESULT E_FAIL = MakeHresult(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MakeHresult(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHresult(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHresult(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHresult(0x80040154u);
constexpr HRESULT REGDB_E_IIDNOTREG = MakeHresult(0x80040155u);
constexpr HRESULT CO_E_NOTINITIALIZED = MakeHresult(0x800401F0u);
constexpr HRESULT CO_E_DLLNOTFOUND = MakeHresult(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = MakeHresult(0x800401F9u);
constexpr HRESULT RPC_E_CHANGED_MODE = MakeHresult(0x80010106u);
constexpr HRESULT RPC_E_DISCONNECTED = MakeHresult(0x80010108u);
constexpr HRESULT RPC_E_WRONG_THREAD = MakeHresult(0x8001010Eu);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHresult(0x80020003u);
constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHresult(0x80020006u);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MakeHresult(0x8002802Bu);
constexpr HRESULT SELFREG_E_CLASS = MakeHresult(0x80040201u);
inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const GUID&;
using REFCLSID = const GUID&;
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, as the registry keeps it.
std::string comGuidText(const GUID& g);
// Parses that form (either case); false for anything else.
bool comParseGuid(const char* text, GUID* g);

// Interfaces: the slots in order, as the binary contract has them.
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
  virtual HRESULT LockServer(int lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// A marshalled interface waiting to be taken out in another apartment.
struct IStream : IUnknown {
 protected:
  ~IStream() = default;
};

// The proxy's way to its object: the call runs in the object's apartment,
// on its thread, while the calling thread waits (and serves calls made to its
// own apartment meanwhile).  RPC_E_WRONG_THREAD when called from another
// apartment than the proxy's; RPC_E_DISCONNECTED when the owner apartment has
// ended.  The call gets the object's interface pointer of the proxy's IID.
struct IComChannel : IUnknown {
  virtual HRESULT Call(const std::function<HRESULT(void* object)>& call) = 0;

 protected:
  ~IComChannel() = default;
};

// Served by a library's DllGetClassObject for its proxy/stub class: makes the
// proxy of one of its interfaces over a channel.
struct IPSFactoryBuffer : IUnknown {
  virtual HRESULT CreateProxy(IComChannel* channel, REFIID iid, void** proxy) = 0;

 protected:
  ~IPSFactoryBuffer() = default;
};

extern const IID IID_IUnknown;        // {00000000-0000-0000-C000-000000000046}
extern const IID IID_IClassFactory;   // {00000001-0000-0000-C000-000000000046}
extern const IID IID_IPSFactoryBuffer;  // {D5F569D0-593B-101A-B569-08002B2DBF7A}

// Apartments.  Only single-threaded apartments exist here; a thread must enter
// one before it creates objects or takes interfaces out of streams.  A second
// CoInitializeEx on the thread gives S_FALSE and must be paired too.
constexpr uint32_t COINIT_APARTMENTTHREADED = 0x2;
HRESULT CoInitializeEx(void* reserved, uint32_t flags);
HRESULT CoInitialize(void* reserved);
void CoUninitialize();

// Serving the calls other apartments made to this thread's objects: a thread
// without an event loop runs them here; a Qt thread gets them in its event
// loop (modal loops too) once comAttachQtThread has run on it.
// Runs every call waiting now; the number run.
int comPumpMessages();
// Runs calls until done() is true (checked after each call and at least every
// few milliseconds).
void comPumpUntil(const std::function<bool()>& done);
// Calls waiting for this thread's apartment.
int comPendingCalls();
// Installs the function that wakes this apartment's thread when a call
// arrives (it runs on the caller's thread); null removes it.
void comSetApartmentWaker(std::function<void()> waker);

// Activation.  CLSCTX values are accepted and only in-process servers exist.
constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
constexpr uint32_t CLSCTX_ALL = 0x17;
// The library named by HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 is
// loaded and asked with DllGetClassObject.  REGDB_E_CLASSNOTREG when the key
// or its path is missing, CO_E_DLLNOTFOUND when the library cannot be
// loaded, CO_E_ERRORINDLL when it has no DllGetClassObject; the class's own
// classes (the shell's ShellLink) need no registration.
HRESULT CoGetClassObject(REFCLSID clsid, uint32_t context, void* reserved, REFIID iid, void** out);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid, void** out);

// Marshalling between the apartments of the process.  The interface is kept
// with its apartment; taken out in the same apartment it is the object
// itself, in another one a proxy that the library named by the interface's
// HKEY_CLASSES_ROOT\Interface\{iid}\ProxyStubClsid32 makes
// (REGDB_E_IIDNOTREG when none is registered).  Taking it out releases the
// stream whether it worked or not.
HRESULT CoMarshalInterThreadInterfaceInStream(REFIID iid, IUnknown* object, IStream** stream);
HRESULT CoGetInterfaceAndReleaseStream(IStream* stream, REFIID iid, void** out);

// Libraries.  A machine path ("C:\X\KSUTIL.DLL") and the host file that
// stands for it; empty when there is none.
std::string comHostLibrary(const std::string& machinePath);
// Loads the library a machine path names (kept loaded for the process's life,
// as COM keeps the libraries it loaded until they say they may go); null with
// CO_E_DLLNOTFOUND when it cannot be loaded.
void* comLoadLibrary(const std::string& machinePath, HRESULT* error);
// The machine path through which the library holding the address was loaded;
// Win32's length rules (characters without the terminator, or the size needed
// with it when the buffer is short), 0 when the library was not loaded
// through comLoadLibrary.
uint32_t comModuleFileName(const void* addressInLibrary, char* buf, uint32_t length);

// Test hook: forgets the machine the stand-in's own Win32 calls opened (the
// registry it reads), so that the next call opens $VT_MACHINE afresh.
void comResetMachineForTesting();
