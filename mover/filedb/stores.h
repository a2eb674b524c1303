// Block stores and the doubly linked list of handles that the action list
// and the catalogue are made of.
//
// A handle is a 32-bit value: the block's slot in its store's pool (plus 1,
// so that 0 names nothing) and the slot's generation, which changes when the
// block is freed.  A stale handle, or one of another store, names no block:
// locking it fails instead of reaching freed or foreign memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/com/com.h"

namespace ksutil {

using Handle = uint32_t;

// IKSMemoryStore.
class Store {
 public:
  virtual ~Store() = default;
  ULONG AddRef() { return ++refs_; }
  ULONG Release() {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  virtual HRESULT Alloc(uint16_t size, Handle* handle) = 0;
  virtual HRESULT Free(Handle handle) = 0;
  virtual HRESULT Lock(Handle handle, void** address) = 0;
  virtual HRESULT Unlock(Handle handle) = 0;
  virtual HRESULT IsInvalid(Handle handle) = 0;
  virtual HRESULT SetBlockSizeHint(uint32_t) { return E_NOTIMPL; }

 private:
  std::atomic<ULONG> refs_{1};
};

// Zero-filled blocks of up to 65535 bytes from a pool.
class MemoryStore final : public Store {
 public:
  MemoryStore();
  HRESULT Alloc(uint16_t size, Handle* handle) override;
  HRESULT Free(Handle handle) override;
  HRESULT Lock(Handle handle, void** address) override;
  HRESULT Unlock(Handle) override { return S_OK; }
  HRESULT IsInvalid(Handle handle) override;
  // The block's size, 0 for a handle that names none.
  uint16_t SizeOf(Handle handle) const;
  size_t LiveBlocks() const { return live_; }

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> data;
    uint16_t size = 0;
    uint32_t generation = 0;
    bool used = false;
  };
  const Slot* Find(Handle h) const;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  uint32_t firstGeneration_;
  size_t live_ = 0;
};

// Holds nothing: allocation fails, freeing does nothing.
class NullStore final : public Store {
 public:
  HRESULT Alloc(uint16_t, Handle*) override { return E_OUTOFMEMORY; }
  HRESULT Free(Handle) override { return S_OK; }
  HRESULT Lock(Handle, void**) override { return E_FAIL; }
  HRESULT Unlock(Handle) override { return S_OK; }
  HRESULT IsInvalid(Handle) override { return 0; }
};

// A doubly linked list of item handles; its 12-byte nodes (next, previous,
// item) live in the node store.  An owning list frees its items through the
// item store when their nodes go.
class HandleList {
 public:
  HandleList(Store* nodes, Store* items, bool ownsItems = true);
  ~HandleList();
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;

  Handle First() const { return first_; }
  Handle Last() const;
  Handle Next(Handle node) const;
  Handle Prev(Handle node) const;
  Handle Item(Handle node) const;
  bool SetItem(Handle node, Handle item);
  // 0 when the node cannot be made (the list is unchanged).
  Handle AddFront(Handle item);
  bool Remove(Handle node);
  Handle Find(Handle item) const;
  uint32_t Count() const;
  // True when the handle is a node of a store of this list's kind (12 bytes).
  bool IsNode(Handle node) const;
  // Views of a chain that another record owns.
  void Attach(Handle first) { first_ = first; }
  Handle Detach() {
    const Handle f = first_;
    first_ = 0;
    return f;
  }

 private:
  struct Node {
    Handle next = 0, prev = 0, item = 0;
  };
  bool Read(Handle h, Node* n) const;
  bool Write(Handle h, const Node& n);
  Store* nodes_;
  Store* items_;
  bool owns_;
  Handle first_ = 0;
};

}  // namespace ksutil
