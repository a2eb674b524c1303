/*
 * Keeps zero-filled blocks in a slot table behind checked 32-bit handles, and builds doubly linked
 * lists whose nodes are such blocks. Freeing, locking and sizing go through one lookup that
 * compares slot and generation, so a freed block's old handle fails instead of reaching the slot's
 * next owner. The list holds handles, not pointers: for each access it locks a node, copies its
 * three fields in or out as little-endian bytes and unlocks it. It keeps a reference to both
 * stores for its whole life.
 */
#include "mover/filedb/stores.h"

#include <cstring>

namespace ksutil {

namespace {
constexpr uint32_t kIndexBits = 22;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kGenerationMask = (1u << (32 - kIndexBits)) - 1;
constexpr uint32_t kNodeSize = 12;

// Each store starts its generations elsewhere, so that a handle of another
// store rarely names a block of this one.
std::atomic<uint32_t> gStores{0};

uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

// The | 1 keeps the start from being 0: the first store made begins at 1, the second at 753, the
// third at 1506 & 1023 = 482, raised to 483.
MemoryStore::MemoryStore() : firstGeneration_(((gStores++ * 0x2F1u) & kGenerationMask) | 1) {}

const MemoryStore::Slot* MemoryStore::Find(Handle h) const {
  const uint32_t index = h & kIndexMask;
  if (index == 0 || index > slots_.size()) return nullptr;
  const Slot& s = slots_[index - 1];
  if (!s.used || s.generation != (h >> kIndexBits)) return nullptr;
  return &s;
}

HRESULT MemoryStore::Alloc(uint16_t size, Handle* handle) {
  if (!handle) return E_INVALIDARG;
  *handle = 0;
  uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    // Index + 1 has to fit in 22 bits, so the table stops at 4194303 slots.
    if (slots_.size() >= kIndexMask) return E_OUTOFMEMORY;
    slots_.emplace_back();
    slots_.back().generation = firstGeneration_;
    index = static_cast<uint32_t>(slots_.size() - 1);
  }
  Slot& s = slots_[index];
  // A size of 0 still gets one byte, so a live block has a non-null address; the trailing ()
  // zero-fills it.
  s.data.reset(new (std::nothrow) uint8_t[size ? size : 1]());
  if (!s.data) {
    free_.push_back(index);
    return E_OUTOFMEMORY;
  }
  s.size = size;
  s.used = true;
  ++live_;
  *handle = (s.generation << kIndexBits) | (index + 1);
  return S_OK;
}

HRESULT MemoryStore::Free(Handle h) {
  if (!Find(h)) return E_FAIL;
  Slot& s = slots_[(h & kIndexMask) - 1];
  s.data.reset();
  s.size = 0;
  s.used = false;
  // Old handles to this slot stop matching from here on. The 10-bit count goes from 1023 back to
  // 1, skipping 0, so an old handle can match again only after 1023 frees of the same slot.
  s.generation = (s.generation + 1) & kGenerationMask;
  if (s.generation == 0) s.generation = 1;
  free_.push_back((h & kIndexMask) - 1);
  --live_;
  return S_OK;
}

HRESULT MemoryStore::Lock(Handle h, void** address) {
  if (!address) return E_INVALIDARG;
  *address = nullptr;
  const Slot* s = Find(h);
  if (!s) return E_FAIL;
  *address = s->data.get();
  return S_OK;
}

// Answers 0 for a live handle and 1 otherwise; SUCCEEDED is true for both, so compare the value
// itself.
HRESULT MemoryStore::IsInvalid(Handle h) { return Find(h) ? 0 : 1; }

uint16_t MemoryStore::SizeOf(Handle h) const {
  const Slot* s = Find(h);
  return s ? s->size : 0;
}

HandleList::HandleList(Store* nodes, Store* items, bool ownsItems)
    : nodes_(nodes), items_(items ? items : nodes), owns_(ownsItems) {
  if (nodes_) nodes_->AddRef();
  if (items_) items_->AddRef();
}

HandleList::~HandleList() {
  if (nodes_) {
    Handle h = first_;
    // Bounded by what the store holds: a damaged chain cannot loop forever.
    for (uint32_t guard = 0; h && guard < (1u << kIndexBits); ++guard) {
      Node n;
      if (!Read(h, &n)) break;
      if (owns_ && n.item && items_) items_->Free(n.item);
      nodes_->Free(h);
      h = n.next;
    }
  }
  if (items_) items_->Release();
  if (nodes_) nodes_->Release();
}

bool HandleList::Read(Handle h, Node* n) const {
  void* p = nullptr;
  if (!h || !nodes_ || FAILED(nodes_->Lock(h, &p)) || !p) return false;
  auto* ms = dynamic_cast<MemoryStore*>(nodes_);
  // Only a MemoryStore can tell a block's size; there, a live handle to some other record is
  // refused before its bytes are taken for a node.
  if (ms && ms->SizeOf(h) != kNodeSize) {
    nodes_->Unlock(h);
    return false;
  }
  const auto* b = static_cast<const uint8_t*>(p);
  n->next = Get32(b);
  n->prev = Get32(b + 4);
  n->item = Get32(b + 8);
  nodes_->Unlock(h);
  return true;
}

bool HandleList::Write(Handle h, const Node& n) {
  void* p = nullptr;
  if (!h || !nodes_ || FAILED(nodes_->Lock(h, &p)) || !p) return false;
  auto* b = static_cast<uint8_t*>(p);
  Put32(b, n.next);
  Put32(b + 4, n.prev);
  Put32(b + 8, n.item);
  nodes_->Unlock(h);
  return true;
}

bool HandleList::IsNode(Handle node) const {
  Node n;
  return Read(node, &n);
}

Handle HandleList::Next(Handle node) const {
  Node n;
  return Read(node, &n) ? n.next : 0;
}
Handle HandleList::Prev(Handle node) const {
  Node n;
  return Read(node, &n) ? n.prev : 0;
}
Handle HandleList::Item(Handle node) const {
  Node n;
  return Read(node, &n) ? n.item : 0;
}
bool HandleList::SetItem(Handle node, Handle item) {
  Node n;
  if (!Read(node, &n)) return false;
  n.item = item;
  return Write(node, n);
}

Handle HandleList::Last() const {
  Handle h = first_, last = 0;
  for (uint32_t guard = 0; h && guard < (1u << kIndexBits); ++guard) {
    last = h;
    h = Next(h);
  }
  return last;
}

Handle HandleList::AddFront(Handle item) {
  if (!nodes_) return 0;
  Handle h = 0;
  if (FAILED(nodes_->Alloc(kNodeSize, &h))) return 0;
  Node n{first_, 0, item};
  // The node is complete before first_ changes, so a failure here leaves the list as it was.
  if (!Write(h, n)) {
    nodes_->Free(h);
    return 0;
  }
  Node old;
  if (first_ && Read(first_, &old)) {
    old.prev = h;
    Write(first_, old);
  }
  first_ = h;
  return h;
}

// Joins the neighbours to each other, then frees the item (when owned) and the node. False means
// an empty list or no node store. Membership is not checked, so the caller must pass a node of
// this very list.
bool HandleList::Remove(Handle node) {
  if (!first_ || !nodes_) return false;
  Node n;
  if (!Read(node, &n)) return true;  // a node that cannot be locked is left alone
  Node other;
  if (n.prev && Read(n.prev, &other)) {
    other.next = n.next;
    Write(n.prev, other);
  }
  if (n.next && Read(n.next, &other)) {
    other.prev = n.prev;
    Write(n.next, other);
  }
  if (first_ == node) first_ = n.next;
  if (owns_ && n.item && items_) items_->Free(n.item);
  nodes_->Free(node);
  return true;
}

Handle HandleList::Find(Handle item) const {
  Handle h = first_;
  for (uint32_t guard = 0; h && guard < (1u << kIndexBits); ++guard) {
    Node n;
    if (!Read(h, &n)) return 0;
    if (n.item == item) return h;
    h = n.next;
  }
  return 0;
}

uint32_t HandleList::Count() const {
  uint32_t c = 0;
  Handle h = first_;
  for (; h && c < (1u << kIndexBits); ++c) h = Next(h);
  return c;
}

}  // namespace ksutil
