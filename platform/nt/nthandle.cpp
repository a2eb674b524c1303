// The handle table of the process.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/nt/ntinternal.h"

namespace ntimpl {

namespace {

// Owns the object behind each open handle: adding moves it in, taking moves it out, and finding
// only lends a pointer that dies with the entry. Nothing here locks, so callers must.
std::map<uintptr_t, std::unique_ptr<Object>> g_table;
// Starts at 4 so that no handle is null; DropAllHandles does not wind it back.
uintptr_t g_next = 4;

uintptr_t Key(HANDLE h) { return reinterpret_cast<uintptr_t>(h); }

}  // namespace

HANDLE AddHandle(std::unique_ptr<Object> obj) {
  uintptr_t k = g_next;
  g_next += 4;
  g_table[k] = std::move(obj);
  return reinterpret_cast<HANDLE>(k);
}

Object* FindHandle(HANDLE h) {
  auto it = g_table.find(Key(h));
  return it == g_table.end() ? nullptr : it->second.get();
}

std::unique_ptr<Object> TakeHandle(HANDLE h) {
  auto it = g_table.find(Key(h));
  if (it == g_table.end()) return nullptr;
  std::unique_ptr<Object> o = std::move(it->second);
  g_table.erase(it);
  return o;
}

std::vector<Object*> AllObjects() {
  std::vector<Object*> v;
  v.reserve(g_table.size());
  for (auto& [k, o] : g_table) v.push_back(o.get());
  return v;
}

void DropAllHandles() { g_table.clear(); }

bool WantsRead(uint32_t access) { return access & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL); }
bool WantsWrite(uint32_t access) { return access & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL); }
// Generic write passes here and in WantsWrite, so a true result alone does not mean append-only.
bool WantsAppend(uint32_t access) { return access & (FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL); }

}  // namespace ntimpl
