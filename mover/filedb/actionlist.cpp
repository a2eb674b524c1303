// KSActionList: an ordered list of actions, newest first.
#include <atomic>
#include <cstring>

#include "mover/filedb/module.h"
#include "mover/filedb/stores.h"

namespace ksutil {

namespace {

// Each action is a tagAction record in a memory store, and a handle list orders the records. The
// position given to callers is the handle of a list node, not an index, and 0 means no position.
// The reference count starts at 1 for the creator.
class ActionList final : public IKSActionList {
 public:
  ActionList() {
    // Paired with ModuleLeave in the destructor, so the module counts this object for its whole
    // life.
    ModuleEnter();
    store_ = new (std::nothrow) MemoryStore;
    // A constructor cannot report a failed allocation, so list_ stays null and the list methods
    // answer E_UNEXPECTED.
    if (store_) list_ = new (std::nothrow) HandleList(store_, store_, true);
  }
  ~ActionList() {
    // The list works on the store, so it goes first, while the store still exists.
    delete list_;
    if (store_) store_->Release();
    ModuleLeave();
  }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(iid == IID_IUnknown || iid == IID_IKSActionList)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IKSActionList*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because refs_ no longer exists after delete.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  HRESULT GetFirstActionPosition(ULONG* pos) override {
    if (!pos) return E_INVALIDARG;
    if (!list_) return E_UNEXPECTED;
    *pos = list_->First();
    return S_OK;
  }
  HRESULT GetLastActionPosition(ULONG* pos) override {
    if (!pos) return E_INVALIDARG;
    if (!list_) return E_UNEXPECTED;
    *pos = list_->Last();
    return S_OK;
  }
  // The position is both input and output. An input of 0 gives 0 again with S_OK, not an error.
  HRESULT GetNextActionPosition(ULONG* pos) override {
    if (!pos) return E_INVALIDARG;
    if (!list_) return E_UNEXPECTED;
    *pos = *pos ? list_->Next(*pos) : 0;
    return S_OK;
  }
  HRESULT GetPrevActionPosition(ULONG* pos) override {
    if (!pos) return E_INVALIDARG;
    if (!list_) return E_UNEXPECTED;
    *pos = *pos ? list_->Prev(*pos) : 0;
    return S_OK;
  }
  HRESULT GetAction(ULONG pos, tagAction* action) override {
    if (!action) return E_INVALIDARG;
    if (!list_) return E_UNEXPECTED;
    void* p = nullptr;
    if (HRESULT hr = Record(pos, &p); FAILED(hr)) return hr;
    std::memcpy(action, p, sizeof *action);
    // Record returns the data locked, so each successful call needs this matching Unlock once the
    // copy is done.
    store_->Unlock(list_->Item(pos));
    return S_OK;
  }
  HRESULT ModifyAction(ULONG pos, const tagAction* action) override {
    if (!action) return E_INVALIDARG;
    if (!list_) return E_UNEXPECTED;
    void* p = nullptr;
    if (HRESULT hr = Record(pos, &p); FAILED(hr)) return hr;
    std::memcpy(p, action, sizeof *action);
    store_->Unlock(list_->Item(pos));
    return S_OK;
  }
  HRESULT AddAction(const tagAction* action, ULONG* pos) override {
    if (!action || !pos) return E_INVALIDARG;
    if (!list_) return E_UNEXPECTED;
    *pos = 0;
    Handle record = 0;
    if (HRESULT hr = store_->Alloc(sizeof(tagAction), &record); FAILED(hr)) return hr;
    void* p = nullptr;
    if (HRESULT hr = store_->Lock(record, &p); FAILED(hr)) {
      // The record is not in the list yet, so nothing else would free it. *pos is already 0 on
      // this and the later failure path.
      store_->Free(record);
      return hr;
    }
    std::memcpy(p, action, sizeof *action);
    store_->Unlock(record);
    // Adding at the front makes the newest action the first one.
    const Handle node = list_->AddFront(record);
    if (!node) {
      store_->Free(record);
      return E_FAIL;
    }
    *pos = node;
    return S_OK;
  }
  HRESULT DeleteAction(ULONG pos) override {
    if (pos == 0) return E_INVALIDARG;
    if (!list_) return E_UNEXPECTED;
    if (!list_->First()) return E_FAIL;
    list_->Remove(pos);
    return S_OK;
  }
  HRESULT GetNumActions(int32_t* count) override {
    if (!count) return E_INVALIDARG;
    if (!list_) return E_UNEXPECTED;
    *count = static_cast<int32_t>(list_->Count());
    return S_OK;
  }

 private:
  // The record of a node of this list, locked.
  HRESULT Record(ULONG pos, void** p) {
    // Callers must have checked list_. The position is verified as a node before its item is read,
    // and the record size must match tagAction exactly, since callers copy that many bytes.
    if (pos == 0) return E_INVALIDARG;
    if (!list_->IsNode(pos)) return E_FAIL;
    const Handle record = list_->Item(pos);
    if (store_->SizeOf(record) != sizeof(tagAction)) return E_FAIL;
    return store_->Lock(record, p);
  }

  std::atomic<ULONG> refs_{1};
  MemoryStore* store_ = nullptr;
  HandleList* list_ = nullptr;
};

}  // namespace

HRESULT CreateActionList(REFIID iid, void** out) {
  auto* l = new (std::nothrow) ActionList;
  if (!l) return E_OUTOFMEMORY;
  // The new object has one reference. On success QueryInterface makes it 2 and Release leaves 1
  // for the caller; on failure Release brings it to 0 and deletes the object.
  const HRESULT hr = l->QueryInterface(iid, out);
  l->Release();
  return hr;
}

}  // namespace ksutil
