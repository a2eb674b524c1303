// Registry calls of the Win32 stand-in over the machine's hives.
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/w32internal.h"

using namespace w32impl;

namespace {

// The root and path a key handle (predefined or opened) stands for; false for
// an unknown handle.
bool KeyPath(HKEY key, vtm::reg::RootKey* root, std::string* path) {
  if (key == HKEY_LOCAL_MACHINE) {
    *root = vtm::reg::RootKey::kLocalMachine;
    path->clear();
    return true;
  }
  if (key == HKEY_CURRENT_USER) {
    *root = vtm::reg::RootKey::kCurrentUser;
    path->clear();
    return true;
  }
  KeyObject* k = FindAs<KeyObject>(key, Kind::kKey);
  if (!k) return false;
  *root = k->root;
  *path = k->path;
  return true;
}

bool IsText(uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Text values are kept as UTF-16 in the hive; the ANSI calls see code page 1252.
std::vector<uint8_t> ToAnsi(const std::vector<uint8_t>& wide) {
  std::u16string w;
  for (size_t i = 0; i + 1 < wide.size(); i += 2) w.push_back(static_cast<char16_t>(wide[i] | (wide[i + 1] << 8)));
  const std::string a = vtm::reg::FromUtf16(w);
  return std::vector<uint8_t>(a.begin(), a.end());
}
std::vector<uint8_t> ToWide(const uint8_t* data, size_t length) {
  const std::u16string w = vtm::reg::ToUtf16(std::string(reinterpret_cast<const char*>(data), length));
  std::vector<uint8_t> out;
  out.reserve(w.size() * 2);
  for (char16_t c : w) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

std::string Join(const std::string& base, const char* sub) {
  std::string s = sub ? sub : "";
  while (!s.empty() && s.front() == '\\') s.erase(s.begin());
  if (base.empty()) return s;
  if (s.empty()) return base;
  return base + "\\" + s;
}

LONG OpenOrCreate(HKEY key, const char* subKey, HKEY* result, bool create) {
  auto lock = Lock();
  if (!result) return static_cast<LONG>(w32err::kInvalidParameter);
  *result = nullptr;
  vtm::reg::RootKey root;
  std::string base;
  if (!KeyPath(key, &root, &base)) return static_cast<LONG>(w32err::kInvalidHandle);
  vtm::Machine* m = MachineLocked();
  if (!m) return static_cast<LONG>(w32err::kNotReady);
  vtm::reg::Registry reg(*m);
  const std::string path = Join(base, subKey);
  const int rc = create ? reg.CreateKey(root, path) : reg.OpenKey(root, path);
  if (rc != 0) return rc;
  auto k = std::make_unique<KeyObject>();
  k->root = root;
  k->path = path;
  *result = AddHandle(std::move(k));
  return 0;
}

}  // namespace

LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD, DWORD, HKEY* result) {
  return OpenOrCreate(key, subKey, result, false);
}

LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD, char*, DWORD, DWORD, void*, HKEY* result,
                     DWORD* disposition) {
  if (disposition) *disposition = 0;
  return OpenOrCreate(key, subKey, result, true);
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD*, DWORD* type, uint8_t* data, DWORD* length) {
  auto lock = Lock();
  vtm::reg::RootKey root;
  std::string path;
  if (!KeyPath(key, &root, &path)) return static_cast<LONG>(w32err::kInvalidHandle);
  if (data && !length) return static_cast<LONG>(w32err::kInvalidParameter);
  vtm::Machine* m = MachineLocked();
  if (!m) return static_cast<LONG>(w32err::kNotReady);
  vtm::reg::Registry reg(*m);
  uint32_t t = 0;
  std::vector<uint8_t> bytes;
  const int rc = reg.QueryValue(root, path, name ? name : "", &t, &bytes);
  if (rc != 0) return rc;
  if (IsText(t)) bytes = ToAnsi(bytes);
  if (type) *type = t;
  if (!length) return 0;
  const DWORD room = *length;
  *length = static_cast<DWORD>(bytes.size());
  if (!data) return 0;
  if (room < bytes.size()) return static_cast<LONG>(w32err::kMoreData);
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return 0;
}

LONG RegSetValueExA(HKEY key, const char* name, DWORD, DWORD type, const uint8_t* data, DWORD length) {
  auto lock = Lock();
  vtm::reg::RootKey root;
  std::string path;
  if (!KeyPath(key, &root, &path)) return static_cast<LONG>(w32err::kInvalidHandle);
  if (!data && length) return static_cast<LONG>(w32err::kInvalidParameter);
  vtm::Machine* m = MachineLocked();
  if (!m) return static_cast<LONG>(w32err::kNotReady);
  vtm::reg::Registry reg(*m);
  const std::vector<uint8_t> bytes = IsText(type) ? ToWide(data, length) : std::vector<uint8_t>(data, data + length);
  return reg.SetValue(root, path, name ? name : "", type, bytes);
}

LONG RegDeleteValueA(HKEY key, const char* name) {
  auto lock = Lock();
  vtm::reg::RootKey root;
  std::string path;
  if (!KeyPath(key, &root, &path)) return static_cast<LONG>(w32err::kInvalidHandle);
  vtm::Machine* m = MachineLocked();
  if (!m) return static_cast<LONG>(w32err::kNotReady);
  vtm::reg::Registry reg(*m);
  return reg.DeleteValue(root, path, name ? name : "");
}

LONG RegCloseKey(HKEY key) {
  auto lock = Lock();
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) return 0;
  if (!FindAs<KeyObject>(key, Kind::kKey)) return static_cast<LONG>(w32err::kInvalidHandle);
  TakeHandle(key);
  return 0;
}
