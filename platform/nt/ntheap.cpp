#include "platform/nt/ntheap.h"

#include <cstdlib>
#include <mutex>
#include <unordered_set>

namespace {

// The handle only has to be unique and non-null; it names this one heap.
char g_processHeapTag;

// Live blocks are recorded disguised, so that a leak checker does not take the
// record itself for a reference and still reports blocks that nobody frees.
constexpr uintptr_t kDisguise = static_cast<uintptr_t>(0xA5A5A5A5A5A5A5A5ull);
uintptr_t Key(const void* p) { return reinterpret_cast<uintptr_t>(p) ^ kDisguise; }

struct HeapState {
  std::mutex lock;
  std::unordered_set<uintptr_t> live;
  bool failing = false;
};

// Never destroyed: engine objects may be freed from static destructors that run
// after this file's statics would be gone.
HeapState& State() {
  static HeapState* s = new HeapState;
  return *s;
}

bool IsProcessHeap(HANDLE heap) { return heap == &g_processHeapTag; }

}  // namespace

HANDLE hProcessHeap = &g_processHeapTag;

void* RtlAllocateHeap(HANDLE heap, uint32_t /*flags*/, size_t size) {
  if (!IsProcessHeap(heap)) return nullptr;
  HeapState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.failing) return nullptr;
  // A zero-byte request still yields a distinct block, as on NT.
  void* p = std::malloc(size ? size : 1);
  if (!p) return nullptr;
  try {
    s.live.insert(Key(p));
  } catch (...) {
    std::free(p);
    return nullptr;
  }
  return p;
}

bool RtlFreeHeap(HANDLE heap, uint32_t /*flags*/, void* block) {
  if (!IsProcessHeap(heap)) return false;
  if (!block) return true;
  HeapState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.live.erase(Key(block)) == 0) return false;
  std::free(block);
  return true;
}

bool RtlValidateHeap(HANDLE heap, uint32_t /*flags*/, const void* block) {
  if (!IsProcessHeap(heap)) return false;
  if (!block) return true;
  HeapState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  return s.live.count(Key(block)) != 0;
}

void ntHeapSetFailing(bool failing) {
  HeapState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  s.failing = failing;
}

size_t ntHeapLiveBlocks() {
  HeapState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  return s.live.size();
}
