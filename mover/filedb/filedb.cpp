// KSFileDataBase: the object, its methods and the frame its workers run in.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mover/filedb/module.h"
#include "mover/filedb/worker.h"
#include "platform/win32/win32api.h"

namespace ksutil {

class FileDataBase;

namespace {

// One row for each method of the interface. Name lookup, the type description and Invoke all go by
// this table, so a new method needs its row here.
struct Member {
  const char* name;
  DISPID id;
  const char* help;
};
const Member kMembers[] = {
    {"InitNew", 9, "Initialize an empty database"},
    {"Update", 11, "Update the FileDataBase"},
    {"ScanForMove", 12, "Scan the system and return Actions for a Move"},
    {"PerformMoveActions", 13, "Perform the provided actions and return the results"},
};
constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHresult(0x8002000Eu);

// Compares a UTF-16 name with an ASCII one, ignoring the case of a to z, since Automation names
// are not case-sensitive. Both must end together: Init does not match InitNew.
bool SameName(const char16_t* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    const char16_t x = *a >= u'a' && *a <= u'z' ? static_cast<char16_t>(*a - 32) : *a;
    const char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 32) : *b;
    if (x != static_cast<unsigned char>(y)) return false;
  }
  return *a == 0 && *b == 0;
}

HRESULT IdsOfNames(const char16_t* const* names, uint32_t count, DISPID* ids) {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  HRESULT hr = S_OK;
  for (uint32_t i = 0; i < count; ++i) {
    // Set before the lookup, so that each id is filled in even on failure; -1 is Automation's id
    // for an unknown name.
    ids[i] = -1;
    // Only the members have names; the type declares no parameters.
    if (i > 0 || !names[i]) {
      // The loop goes on, so a known first name still gets its id. For update and cookie the ids
      // are 11 and -1, and the answer is DISP_E_UNKNOWNNAME.
      hr = DISP_E_UNKNOWNNAME;
      continue;
    }
    bool found = false;
    for (const Member& m : kMembers)
      if (SameName(names[i], m.name)) {
        ids[i] = m.id;
        found = true;
      }
    if (!found) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

// The type description: the four members, their ids and help strings.
class TypeInfo final : public ITypeInfo {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  // The counts are constants because the one instance is a static in GetTypeInfo and is not freed
  // by its users.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetIDsOfNames(const char16_t* const* names, uint32_t count, DISPID* ids) override {
    return IdsOfNames(names, count, ids);
  }
  HRESULT GetDocumentation(DISPID id, std::string* name, std::string* doc) override {
    for (const Member& m : kMembers)
      if (m.id == id) {
        // Either output may be null when the caller wants only the other.
        if (name) *name = m.name;
        if (doc) *doc = m.help;
        return S_OK;
      }
    if (id == -1) {  // the type itself
      if (name) *name = "IKSFileDataBase";
      if (doc) *doc = "IKSFileDataBase Interface";
      return S_OK;
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }
};

// Parameter blocks, owned by the worker.
struct Block {
  // A plain pointer; Start takes a reference on the object before the worker gets the block.
  FileDataBase* db = nullptr;
  int32_t cookie = 0;
  // The caller's interfaces in marshalled form. They belong to the caller's apartment, so the
  // worker must not call them directly and unpacks its own pointers from these streams.
  IStream* site = nullptr;
  IStream* actions = nullptr;
  IStream* results = nullptr;
  std::vector<std::string> paths;
  // Tells the worker what to run. Update relies on the default, while the other two methods set
  // it.
  enum class Op { kUpdate, kScan, kPerform } op = Op::kUpdate;
  bool perform = false, destinationTooLong = false;
  std::string destination;
};

// For the ways out on which no worker takes the streams over. A stream not yet made is null and
// skipped, and clearing the pointers makes a second call do nothing.
void ReleaseStreams(Block* b) {
  if (b->site) b->site->Release();
  if (b->actions) b->actions->Release();
  if (b->results) b->results->Release();
  b->site = b->actions = b->results = nullptr;
}

std::string RegText(const char* key, const char* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != 0) return {};
  char buf[MAX_PATH + 1] = {};
  // The buffer has one byte more than is offered here, so there is room for the NUL even if the
  // stored text lacks one. Longer data makes the query fail and gives an empty text.
  DWORD type = 0, length = MAX_PATH;
  const LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<uint8_t*>(buf), &length);
  RegCloseKey(k);
  // REG_EXPAND_SZ is accepted, but its variables are not expanded.
  if (rc != 0 || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
  buf[length <= MAX_PATH ? length : MAX_PATH] = '\0';
  return buf;
}

}  // namespace

class FileDataBase final : public IKSFileDataBase, public ISupportErrorInfo {
 public:
  // The constructor and destructor keep the module's count in step with the objects alive.
  FileDataBase() { ModuleEnter(); }
  ~FileDataBase() { ModuleLeave(); }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // IUnknown is answered through the same base each time. The object has two bases with an
    // IUnknown of their own, and COM tells objects apart by comparing that pointer.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IKSFileDataBase)
      *out = static_cast<IKSFileDataBase*>(this);
    else if (iid == IID_ISupportErrorInfo)
      *out = static_cast<ISupportErrorInfo*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The new count is kept in a local, because after delete the member no longer exists.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // IDispatch.
  HRESULT GetTypeInfoCount(uint32_t* count) override {
    if (!count) return E_INVALIDARG;
    *count = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(uint32_t index, LCID, ITypeInfo** info) override {
    if (!info) return E_INVALIDARG;
    *info = nullptr;
    if (index != 0) return DISP_E_MEMBERNOTFOUND;
    static TypeInfo type;
    *info = &type;
    return S_OK;
  }
  HRESULT GetIDsOfNames(REFIID, const char16_t* const* names, uint32_t count, LCID, DISPID* ids) override {
    return IdsOfNames(names, count, ids);
  }
  // Late binding reaches only InitNew, the one member without arguments.
  HRESULT Invoke(DISPID id, REFIID, LCID, uint16_t, void*, void*, void*, uint32_t*) override {
    if (id == 9) return InitNew();
    // The other known members answer that the parameter count is wrong, so a script can tell them
    // from an id that does not exist.
    for (const Member& m : kMembers)
      if (m.id == id) return DISP_E_BADPARAMCOUNT;
    return DISP_E_MEMBERNOTFOUND;
  }

  // ISupportErrorInfo.
  HRESULT InterfaceSupportsErrorInfo(REFIID iid) override { return iid == IID_IKSFileDataBase ? S_OK : S_FALSE; }

  // IKSFileDataBase.
  HRESULT InitNew() override {
    // An object is initialized once: a catalogue that exists is not replaced, so the pointer
    // handed to a worker stays valid.
    if (db_ || busy_) return E_UNEXPECTED;
    auto cat = std::unique_ptr<Catalogue>(new (std::nothrow) Catalogue);
    if (!cat) return E_OUTOFMEMORY;
    // Puts the upper-cased folder into the name table and remembers its key. When a folder cannot
    // be found out, its optional stays empty and InitNew still succeeds.
    auto record = [&](const std::string& text, std::optional<Key>* key) {
      Key k;
      if (!text.empty() && SUCCEEDED(cat->names.AddName(Upper(text), &k))) *key = k;
    };
    char windows[MAX_PATH] = {};
    const DWORD n = GetWindowsDirectoryA(windows, sizeof windows);
    // If the buffer is too small the call answers the size it needs, so n at or above the buffer
    // size means there is no usable text.
    if (n > 0 && n < sizeof windows) record(windows, &cat->windowsKey);
    record(RegText("Software\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir"), &cat->programFilesKey);
    std::string boot = RegText("Software\\Microsoft\\Windows\\CurrentVersion\\Setup", "BootDir");
    if (!boot.empty() && boot.back() == '\\') boot.pop_back();
    record(boot, &cat->bootKey);
    const std::string module = ModulePath();
    const size_t cut = module.find_last_of('\\');
    if (cut != std::string::npos) record(module.substr(0, cut), &cat->ownKey);
    // Stored only when complete; until then the other operations answer E_UNEXPECTED.
    db_ = std::move(cat);
    return S_OK;
  }

  HRESULT Update(int32_t cookie, IKSFileDataBaseSite* site) override {
    if (!db_) return E_UNEXPECTED;
    auto b = std::make_unique<Block>();
    b->cookie = cookie;
    if (HRESULT hr = CoMarshalInterThreadInterfaceInStream(IID_IKSFileDataBaseSite, site, &b->site); FAILED(hr))
      return hr;
    return Start(std::move(b));
  }

  HRESULT ScanForMove(int32_t cookie, IKSFileDataBaseSite* site, const char* const* paths, int32_t count,
                      IKSActionList* actions) override {
    if (!paths || !site || !actions || count <= 0) return E_INVALIDARG;
    if (!db_) return E_UNEXPECTED;
    auto b = std::make_unique<Block>();
    b->cookie = cookie;
    b->op = Block::Op::kScan;
    // Marshalling has to happen here, on the caller's thread, while its pointers are valid.
    HRESULT hr = CoMarshalInterThreadInterfaceInStream(IID_IKSFileDataBaseSite, site, &b->site);
    if (SUCCEEDED(hr)) hr = CoMarshalInterThreadInterfaceInStream(IID_IKSActionList, actions, &b->actions);
    if (FAILED(hr)) {
      // If the second interface fails, the stream of the first has already been made and must be
      // released.
      ReleaseStreams(b.get());
      return hr;
    }
    // Copied, because the worker reads the paths after this call has returned and the caller may
    // have freed them. A null entry becomes an empty text, so positions are kept.
    for (int32_t i = 0; i < count; ++i) b->paths.emplace_back(paths[i] ? paths[i] : "");
    return Start(std::move(b));
  }

  HRESULT PerformMoveActions(int32_t cookie, IKSFileDataBaseSite* site, int32_t perform, const char* destination,
                             IKSActionList* actions, IKSActionList* results) override {
    if (!site || !actions || !results) return E_INVALIDARG;
    if (!db_) return E_UNEXPECTED;
    auto b = std::make_unique<Block>();
    b->cookie = cookie;
    b->op = Block::Op::kPerform;
    b->perform = perform != 0;
    HRESULT hr = CoMarshalInterThreadInterfaceInStream(IID_IKSFileDataBaseSite, site, &b->site);
    if (SUCCEEDED(hr)) hr = CoMarshalInterThreadInterfaceInStream(IID_IKSActionList, actions, &b->actions);
    if (SUCCEEDED(hr)) hr = CoMarshalInterThreadInterfaceInStream(IID_IKSActionList, results, &b->results);
    if (FAILED(hr)) {
      ReleaseStreams(b.get());
      return hr;
    }
    // One trailing backslash goes (D:\APPS\ and D:\APPS give the same
    // paths).  A longer text than a path field holds is never cut: the
    // actions that need it are refused.
    if (destination) {
      b->destination = destination;
      if (!b->destination.empty() && b->destination.back() == '\\') b->destination.pop_back();
      // Measured after the backslash is gone: 260 characters ending in a backslash become 259 and
      // still fit, while 260 without one are too long.
      b->destinationTooLong = b->destination.size() > 259;
    }
    return Start(std::move(b));
  }

 // Takes no lock, so call it while no operation runs. Without a catalogue the text is empty and
 // the answer is 1, for the NUL alone.
 uint32_t DumpForTesting(char* buf, uint32_t size) const {
    std::vector<std::string> lines;
    if (db_) db_->Dump(&lines);
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    if (buf && size >= text.size() + 1) std::memcpy(buf, text.c_str(), text.size() + 1);
    return static_cast<uint32_t>(text.size() + 1);
  }

 private:
  // One operation at a time: a second one while a worker runs would race it
  // over the catalogue.  The thread is started before success is answered,
  // so that every S_OK is followed by an OnComplete.
  HRESULT Start(std::unique_ptr<Block> b) {
    bool idle = false;
    // Test and claim are one atomic step, so of two callers arriving together only one goes on.
    // The loser's streams are released here, because no worker will take them.
    if (!busy_.compare_exchange_strong(idle, true)) {
      ReleaseStreams(b.get());
      return E_UNEXPECTED;
    }
    b->db = this;
    // Both counts are raised before the thread exists. The caller may drop its last reference
    // right after S_OK, and the object and the module must outlive the worker.
    AddRef();
    ModuleEnter();
    Block* raw = b.release();
    // From success on the block belongs to the worker and must not be touched here. On failure
    // each step above is undone, with the object's own reference given back last because nothing
    // may use the object after that.
    if (!StartWorker(&Worker, raw)) {
      ReleaseStreams(raw);
      delete raw;
      ModuleLeave();
      busy_ = false;
      Release();
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  static void Worker(void* p) {
    // Takes over the block that Start let go of, so it is freed on every way out.
    std::unique_ptr<Block> b(static_cast<Block*>(p));
    FileDataBase* self = b->db;
    // The thread needs an apartment of its own before it can unpack the interfaces.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IKSFileDataBaseSite* site = nullptr;
    IKSActionList* actions = nullptr;
    IKSActionList* results = nullptr;
    HRESULT hr = CoGetInterfaceAndReleaseStream(b->site, IID_IKSFileDataBaseSite, reinterpret_cast<void**>(&site));
    // The call above has released the stream whether or not it succeeded, so the pointer is
    // cleared.
    b->site = nullptr;
    if (b->actions) {
      const HRESULT h2 =
          CoGetInterfaceAndReleaseStream(b->actions, IID_IKSActionList, reinterpret_cast<void**>(&actions));
      b->actions = nullptr;
      // The first error is kept, but the remaining streams are unpacked all the same, so that each
      // one is released.
      if (SUCCEEDED(hr)) hr = h2;
    }
    if (b->results) {
      const HRESULT h3 =
          CoGetInterfaceAndReleaseStream(b->results, IID_IKSActionList, reinterpret_cast<void**>(&results));
      b->results = nullptr;
      if (SUCCEEDED(hr)) hr = h3;
    }
    // What the caller hears when an interface could not be unpacked, provided the site itself came
    // through.
    int32_t result = ksresult::kListFailed;
    if (FAILED(hr)) {
      std::fprintf(stderr, "CoGetInterfaceAndReleaseStream failed\n");
    } else {
      WorkerContext c;
      c.cookie = b->cookie;
      c.cat = self->db_.get();
      c.site = site;
      switch (b->op) {
        case Block::Op::kUpdate:
          result = Scan(c);
          // Shortcuts are resolved only after a scan that returned 0; otherwise the scan's own
          // result is reported. The status call below is made in both cases.
          if (result == 0) result = ResolveShortcuts(c, false);
          c.Status(4);
          break;
        case Block::Op::kScan:
          result = ksutil::ScanForMove(c, b->paths, actions);
          break;
        case Block::Op::kPerform:
          result = ksutil::PerformMoveActions(c, b->perform, b->destination, b->destinationTooLong, actions, results);
          break;
      }
    }
    // The catalogue is left alone from here on: the caller may start the
    // next operation as soon as it hears of this one's end.
    self->busy_ = false;
    if (site) site->OnComplete(b->cookie, result);
    // The interfaces must go before CoUninitialize, which closes the apartment they were unpacked
    // in.
    if (results) results->Release();
    if (actions) actions->Release();
    if (site) site->Release();
    CoUninitialize();
    // This may be the last reference and delete the object. The worker's own hold on the module is
    // given up only afterwards, so the destructor still runs with the module held.
    self->Release();
    ModuleLeave();
  }

  // Starts at 1 for the creator, which CreateFileDataBase gives back.
  std::atomic<ULONG> refs_{1};
  // Null until InitNew. After that only the running worker changes the catalogue, and busy_ keeps
  // it to one worker.
  std::unique_ptr<Catalogue> db_;
  std::atomic<bool> busy_{false};
};

HRESULT CreateFileDataBase(REFIID iid, void** out) {
  auto* db = new (std::nothrow) FileDataBase;
  if (!db) return E_OUTOFMEMORY;
  // On success the caller's reference is added to the creator's, and the Release below leaves a
  // count of 1. If the interface is unknown, the same Release brings the count to 0 and deletes
  // the object.
  const HRESULT hr = db->QueryInterface(iid, out);
  static_cast<IKSFileDataBase*>(db)->Release();
  return hr;
}

}  // namespace ksutil

// Test hook: the catalogue as text, one line per folder that has its record
// ("D", TAB, path) and per live file record ("F", TAB, path, TAB, flags in
// hex, TAB, attributes in hex, TAB, size, TAB, the referenced file's path),
// sorted.  The size the text needs with its NUL; the text when it fits.
extern "C" __attribute__((visibility("default"))) uint32_t KsutilCatalogueForTesting(IKSFileDataBase* object,
                                                                                       char* buf, uint32_t size) {
  // A null pointer or an object of another class gives 0, which cannot be mistaken for a size,
  // since even an empty text needs 1. A null buf asks for the size only.
  auto* db = dynamic_cast<ksutil::FileDataBase*>(object);
  if (!db) return 0;
  return db->DumpForTesting(buf, size);
}
