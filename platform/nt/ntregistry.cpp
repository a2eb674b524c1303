// The run-time library's registry calls over the machine's registry.
//
// Every call reads (and, for a change, writes) the hive file of the key
// through the machine's registry.  A query gathers the values under the
// process lock and calls the routines afterwards, so that a routine may make
// any other call (allocate, log through the NT file calls) without waiting on
// the lock it would need.
#include <string>
#include <vector>

#include "platform/nt/ntapi.h"
#include "platform/nt/ntinternal.h"
#include "platform/nt/ntmachine_link.h"
#include "platform/registry/registry.h"

namespace {

constexpr NTSTATUS kStatusInsufficientResources = static_cast<NTSTATUS>(0xC000009Au);
constexpr uint32_t kServedQueryFlags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND;
// Longest name or path taken, in characters (NT's strings count bytes in 16 bits).
constexpr size_t kMaxNameChars = 32767;

// A terminated UTF-16 text in the Windows code page; false when it is null or
// has no terminator within kMaxNameChars.
bool Narrow(const char16_t* text, std::string* out) {
  out->clear();
  if (!text) return false;
  std::u16string w;
  for (size_t i = 0; text[i] != 0; ++i) {
    if (i >= kMaxNameChars) return false;
    w.push_back(text[i]);
  }
  *out = vtm::reg::FromUtf16(w);
  return true;
}

NTSTATUS FromRegError(int e) {
  switch (e) {
    case vtm::reg::regerror::kBadDb:
    case vtm::reg::regerror::kBadKey:
      return STATUS_REGISTRY_CORRUPT;
    case vtm::reg::regerror::kNotEnoughMemory:
      return kStatusInsufficientResources;
    case vtm::reg::regerror::kInvalidData:
      return STATUS_INVALID_PARAMETER;
    default:
      return ntStatusFromWinError(e);
  }
}

// The key of an absolute registry path.
NTSTATUS ParsePath(uint32_t relativeTo, const char16_t* path, vtm::reg::RootKey* root, std::string* key) {
  if ((relativeTo & ~RTL_REGISTRY_OPTIONAL) != RTL_REGISTRY_ABSOLUTE) return STATUS_INVALID_PARAMETER;
  std::string text;
  if (!Narrow(path, &text)) return STATUS_INVALID_PARAMETER;
  if (vtm::reg::ParseNtRegistryPath(text, root, key) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  return STATUS_SUCCESS;
}

struct FoundValue {
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

// What a query row asks for.
struct Wanted {
  bool all = false;   // every value of the key
  std::string name;
  bool found = false;
  std::vector<FoundValue> values;
};

// Runs one step on the machine's registry under the process lock.
template <typename Fn>
NTSTATUS WithRegistry(Fn fn) {
  auto lock = ntimpl::Lock();
  NTSTATUS st = STATUS_SUCCESS;
  vtm::Machine* m = ntimpl::MachineLocked(&st);
  if (!m) return st;
  vtm::reg::Registry reg(*m);
  return fn(reg);
}

std::u16string Wide(const std::string& name) { return vtm::reg::ToUtf16(name); }

// Calls the routine for one value; a multi-string one string at a time unless
// the row asks for it whole.
NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE& row, FoundValue& v, void* context) {
  std::u16string name = Wide(v.name);
  if (v.type == REG_MULTI_SZ && !(row.Flags & RTL_QUERY_REGISTRY_NOEXPAND)) {
    // Each string with its terminator; the list ends at an empty string.
    size_t units = v.data.size() / 2;
    size_t start = 0;
    for (size_t i = 0; i < units; ++i) {
      if (v.data[2 * i] != 0 || v.data[2 * i + 1] != 0) continue;
      if (i == start) break;
      std::vector<uint8_t> one(v.data.begin() + 2 * start, v.data.begin() + 2 * (i + 1));
      NTSTATUS st = row.QueryRoutine(name.c_str(), REG_SZ, one.data(), static_cast<uint32_t>(one.size()), context,
                                     row.EntryContext);
      if (!NT_SUCCESS(st)) return st;
      start = i + 1;
    }
    return STATUS_SUCCESS;
  }
  return row.QueryRoutine(name.c_str(), v.type, v.data.empty() ? nullptr : v.data.data(),
                          static_cast<uint32_t>(v.data.size()), context, row.EntryContext);
}

}  // namespace

NTSTATUS RtlQueryRegistryValues(uint32_t relativeTo, const char16_t* path, RTL_QUERY_REGISTRY_TABLE* queryTable,
                                void* context, void* /*environment*/) {
  if (!queryTable) return STATUS_INVALID_PARAMETER;
  vtm::reg::RootKey root;
  std::string key;
  if (NTSTATUS st = ParsePath(relativeTo, path, &root, &key); !NT_SUCCESS(st)) return st;

  // The rows; a row without a routine ends the table.
  std::vector<Wanted> wanted;
  for (RTL_QUERY_REGISTRY_TABLE* row = queryTable; row->QueryRoutine; ++row) {
    if (row->Flags & ~kServedQueryFlags) return STATUS_INVALID_PARAMETER;
    Wanted w;
    w.all = row->Name == nullptr;
    if (!w.all && !Narrow(row->Name, &w.name)) return STATUS_INVALID_PARAMETER;
    wanted.push_back(std::move(w));
  }

  bool keyMissing = false;
  NTSTATUS st = WithRegistry([&](vtm::reg::Registry& reg) {
    int rc = reg.Read(root, key, [&](vtm::reg::Hive& h, const std::string& p) {
      if (!h.KeyExists(p)) {
        keyMissing = true;
        return vtm::winerror::kFileNotFound;
      }
      for (Wanted& w : wanted) {
        if (w.all) {
          for (uint32_t i = 0;; ++i) {
            FoundValue v;
            int e = h.EnumValue(p, i, &v.name, &v.type, &v.data);
            if (e == vtm::reg::regerror::kNoMoreItems) break;
            if (e != 0) return e;
            w.values.push_back(std::move(v));
          }
          w.found = true;
          continue;
        }
        FoundValue v;
        v.name = w.name;
        int e = h.QueryValue(p, w.name, &v.type, &v.data);
        if (e == vtm::winerror::kFileNotFound) continue;
        if (e != 0) return e;
        w.found = true;
        w.values.push_back(std::move(v));
      }
      return 0;
    });
    if (rc == vtm::winerror::kFileNotFound || rc == vtm::winerror::kPathNotFound) keyMissing = true;
    return rc == 0 ? STATUS_SUCCESS : FromRegError(rc);
  });
  if (keyMissing) return (relativeTo & RTL_REGISTRY_OPTIONAL) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
  if (!NT_SUCCESS(st)) return st;

  // The routines run without the lock.
  for (size_t i = 0; i < wanted.size(); ++i) {
    const RTL_QUERY_REGISTRY_TABLE& row = queryTable[i];
    Wanted& w = wanted[i];
    if (!w.found) {
      if (row.Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
      if (row.DefaultType == REG_NONE) continue;
      NTSTATUS r = row.QueryRoutine(Wide(w.name).c_str(), row.DefaultType, row.DefaultData, row.DefaultLength,
                                    context, row.EntryContext);
      if (!NT_SUCCESS(r)) return r;
      continue;
    }
    for (FoundValue& v : w.values) {
      NTSTATUS r = Deliver(row, v, context);
      if (!NT_SUCCESS(r)) return r;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS RtlWriteRegistryValue(uint32_t relativeTo, const char16_t* path, const char16_t* valueName,
                               uint32_t valueType, const void* valueData, uint32_t valueLength) {
  vtm::reg::RootKey root;
  std::string key;
  if (NTSTATUS st = ParsePath(relativeTo, path, &root, &key); !NT_SUCCESS(st)) return st;
  std::string name;
  if (valueName && !Narrow(valueName, &name)) return STATUS_INVALID_PARAMETER;
  if (valueLength && !valueData) return STATUS_INVALID_PARAMETER;
  if (valueLength > vtm::reg::kMaxValueData) return kStatusInsufficientResources;
  const uint8_t* bytes = static_cast<const uint8_t*>(valueData);
  std::vector<uint8_t> data(bytes, bytes + valueLength);

  bool keyMissing = false;
  NTSTATUS st = WithRegistry([&](vtm::reg::Registry& reg) {
    int rc = reg.Edit(root, key, [&](vtm::reg::Hive& h, const std::string& p) {
      if (!h.KeyExists(p)) {
        keyMissing = true;
        return vtm::winerror::kFileNotFound;
      }
      return h.SetValue(p, name, valueType, data);
    });
    if (rc == vtm::winerror::kFileNotFound || rc == vtm::winerror::kPathNotFound) keyMissing = true;
    return rc == 0 ? STATUS_SUCCESS : FromRegError(rc);
  });
  if (keyMissing) return (relativeTo & RTL_REGISTRY_OPTIONAL) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
  return st;
}

NTSTATUS RtlDeleteRegistryValue(uint32_t relativeTo, const char16_t* path, const char16_t* valueName) {
  vtm::reg::RootKey root;
  std::string key;
  if (NTSTATUS st = ParsePath(relativeTo, path, &root, &key); !NT_SUCCESS(st)) return st;
  std::string name;
  if (valueName && !Narrow(valueName, &name)) return STATUS_INVALID_PARAMETER;
  bool keyMissing = false;
  NTSTATUS st = WithRegistry([&](vtm::reg::Registry& reg) {
    int rc = reg.Edit(root, key, [&](vtm::reg::Hive& h, const std::string& p) {
      if (!h.KeyExists(p)) {
        keyMissing = true;
        return vtm::winerror::kFileNotFound;
      }
      return h.DeleteValue(p, name);
    });
    return rc == 0 ? STATUS_SUCCESS : FromRegError(rc);
  });
  if (keyMissing && (relativeTo & RTL_REGISTRY_OPTIONAL)) return STATUS_SUCCESS;
  return st;
}
