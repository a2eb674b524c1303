// Registry calls of the Win32 stand-in over the machine's hives.
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/w32internal.h"

using namespace w32impl;

namespace {

// The root and path a key handle (predefined or opened) stands for; false for
// an unknown handle.
bool PredefinedRoot(HKEY key, vtm::reg::RootKey* root) {
  // Predefined handles are matched by value, without a look-up of opened keys. On false *root is
  // left as it was.
  if (key == HKEY_LOCAL_MACHINE) *root = vtm::reg::RootKey::kLocalMachine;
  else if (key == HKEY_CURRENT_USER) *root = vtm::reg::RootKey::kCurrentUser;
  else if (key == HKEY_USERS) *root = vtm::reg::RootKey::kUsers;
  else if (key == HKEY_CLASSES_ROOT) *root = vtm::reg::RootKey::kClassesRoot;
  else return false;
  return true;
}

// Predefined handles are tried first and give an empty path, so that Join later returns the subkey
// alone. Any other handle must belong to a KeyObject, whose root and path are copied out. Callers
// hold the lock already.
bool KeyPath(HKEY key, vtm::reg::RootKey* root, std::string* path) {
  if (PredefinedRoot(key, root)) {
    path->clear();
    return true;
  }
  KeyObject* k = FindAs<KeyObject>(key, Kind::kKey);
  if (!k) return false;
  *root = k->root;
  *path = k->path;
  return true;
}

// These types are converted between ANSI and UTF-16 on the way in and out; data of other types
// passes through byte for byte.
bool IsText(uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Text values are kept as UTF-16 in the hive; the ANSI calls see code page 1252.
std::vector<uint8_t> ToAnsi(const std::vector<uint8_t>& wide) {
  std::u16string w;
  // Units are stored low byte first. The bound i + 1 drops an odd last byte: 41 00 42 00 43 gives
  // "AB".
  for (size_t i = 0; i + 1 < wide.size(); i += 2) w.push_back(static_cast<char16_t>(wide[i] | (wide[i + 1] << 8)));
  const std::string a = vtm::reg::FromUtf16(w);
  return std::vector<uint8_t>(a.begin(), a.end());
}
std::vector<uint8_t> ToWide(const uint8_t* data, size_t length) {
  // The explicit length carries embedded zero bytes into the conversion, which REG_MULTI_SZ needs
  // because zeros separate its strings.
  const std::u16string w = vtm::reg::ToUtf16(std::string(reinterpret_cast<const char*>(data), length));
  std::vector<uint8_t> out;
  out.reserve(w.size() * 2);
  for (char16_t c : w) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// A null sub counts as empty, and its leading backslashes are dropped so that the separator is not
// doubled: "Software" and "\Vendor" give "Software\Vendor". When either side is empty the other is
// returned without a separator.
std::string Join(const std::string& base, const char* sub) {
  std::string s = sub ? sub : "";
  while (!s.empty() && s.front() == '\\') s.erase(s.begin());
  if (base.empty()) return s;
  if (s.empty()) return base;
  return base + "\\" + s;
}

LONG OpenOrCreate(HKEY key, const char* subKey, HKEY* result, bool create, bool* created = nullptr) {
  // The lock is taken here, so RegOpenKeyExA and RegCreateKeyExA call in without it.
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
  // Only CreateKey reports through created; on an open the flag keeps the caller's value. A
  // nonzero code from either goes back unchanged, with *result still null.
  const int rc = create ? reg.CreateKey(root, path, created) : reg.OpenKey(root, path);
  if (rc != 0) return rc;
  auto k = std::make_unique<KeyObject>();
  // The handle names the key by its real root: HKEY_CURRENT_USER's keys are
  // HKEY_USERS's, HKEY_CLASSES_ROOT's are HKEY_LOCAL_MACHINE's.
  std::string canonical = path;
  // Rewrites root and path together, after the key was reached under the name the caller used.
  // Later calls on the handle use the rewritten pair.
  vtm::reg::CanonicalPath(&root, &canonical);
  k->root = root;
  k->path = canonical;
  *result = AddHandle(std::move(k));
  return 0;
}

// Copies a name with its terminator into a buffer of *chars characters;
// ERROR_MORE_DATA when it does not fit.  *chars becomes the name's length.
LONG PutName(const std::string& name, char* buf, DWORD* chars) {
  if (!buf || !chars) return static_cast<LONG>(w32err::kInvalidParameter);
  // The terminator needs room too: a name of 5 characters needs *chars of at least 6, and 5 is
  // stored back. When it does not fit, buffer and count stay untouched.
  if (*chars < name.size() + 1) return static_cast<LONG>(w32err::kMoreData);
  std::memcpy(buf, name.c_str(), name.size() + 1);
  *chars = static_cast<DWORD>(name.size());
  return 0;
}

// The registry and the key of a handle, or an error.
struct KeyCall {
  vtm::reg::RootKey root = vtm::reg::RootKey::kLocalMachine;
  std::string path;
  vtm::Machine* machine = nullptr;
};
// The caller must hold the lock, and keep it while it uses call->machine. The handle is checked
// before the machine, so a bad handle gives kInvalidHandle even when there is no machine.
LONG Begin(HKEY key, KeyCall* call) {
  if (!KeyPath(key, &call->root, &call->path)) return static_cast<LONG>(w32err::kInvalidHandle);
  call->machine = MachineLocked();
  if (!call->machine) return static_cast<LONG>(w32err::kNotReady);
  return 0;
}

}  // namespace

// The options and access arguments are unnamed and have no effect on the open.
LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD, DWORD, HKEY* result) {
  return OpenOrCreate(key, subKey, result, false);
}

LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD, char*, DWORD, DWORD, void*, HKEY* result,
                     DWORD* disposition) {
  // Cleared first, so that a failed call leaves 0 rather than either disposition.
  if (disposition) *disposition = 0;
  bool created = false;
  const LONG rc = OpenOrCreate(key, subKey, result, true, &created);
  if (rc == 0 && disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return rc;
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
  // A null name is passed as the empty name, which in the registry means the key's default value.
  const int rc = reg.QueryValue(root, path, name ? name : "", &t, &bytes);
  if (rc != 0) return rc;
  // Conversion comes before the size is reported, so *length counts ANSI bytes, not the stored
  // UTF-16 ones.
  if (IsText(t)) bytes = ToAnsi(bytes);
  if (type) *type = t;
  if (!length) return 0;
  // The caller's capacity must be saved before *length is overwritten with the needed size. For
  // "abc" with its terminator and room for 3, *length becomes 4 and kMoreData is returned with
  // data untouched. Null data is a plain size query and succeeds.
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
  // Null data is accepted only with length 0, which stores an empty value.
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

LONG RegDeleteKeyA(HKEY key, const char* subKey) {
  auto lock = Lock();
  KeyCall c;
  if (LONG rc = Begin(key, &c)) return rc;
  // NT refuses an empty or missing name: the key itself is not deleted this way.
  if (!subKey || !*subKey) return static_cast<LONG>(w32err::kInvalidParameter);
  vtm::reg::Registry reg(*c.machine);
  // The subkey is relative to the handle's key, and DeleteKey's code is returned as it is.
  return reg.DeleteKey(c.root, Join(c.path, subKey));
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameChars, DWORD*, char* cls, DWORD* classChars,
                   FILETIME* lastWrite) {
  auto lock = Lock();
  KeyCall c;
  if (LONG rc = Begin(key, &c)) return rc;
  if (!name || !nameChars) return static_cast<LONG>(w32err::kInvalidParameter);
  vtm::reg::Registry reg(*c.machine);
  std::string sub;
  // A nonzero code for the index goes straight back, before any output is written.
  if (int rc = reg.EnumKey(c.root, c.path, index, &sub)) return rc;
  // When the name does not fit, the class and time outputs have not been touched yet.
  if (LONG rc = PutName(sub, name, nameChars)) return rc;
  // Keys here have no class.
  if (cls && classChars && *classChars) cls[0] = '\0';
  if (classChars) *classChars = 0;
  if (lastWrite) {
    vtm::reg::KeyInfo info;
    // The time belongs to the subkey, not to the handle's key, hence the joined path. If that
    // look-up fails, the time is 0 and the call still succeeds.
    const uint64_t t = reg.QueryKeyInfo(c.root, Join(c.path, sub.c_str()), &info) == 0 ? info.lastWriteTime : 0;
    lastWrite->dwLowDateTime = static_cast<DWORD>(t);
    lastWrite->dwHighDateTime = static_cast<DWORD>(t >> 32);
  }
  return 0;
}

LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameChars, DWORD*, DWORD* type, uint8_t* data,
                   DWORD* length) {
  auto lock = Lock();
  KeyCall c;
  if (LONG rc = Begin(key, &c)) return rc;
  // The name buffer is required, while type, data and length are optional; data needs length to
  // tell its capacity.
  if (!name || !nameChars || (data && !length)) return static_cast<LONG>(w32err::kInvalidParameter);
  vtm::reg::Registry reg(*c.machine);
  std::string valueName;
  uint32_t t = 0;
  std::vector<uint8_t> bytes;
  if (int rc = reg.EnumValue(c.root, c.path, index, &valueName, &t, &bytes)) return rc;
  // The name goes out before the data, so kMoreData can mean either buffer. If the name was too
  // small, *nameChars is unchanged; if the data was, *nameChars already holds the name's length. A
  // caller must set *nameChars back to the buffer's full size before another call.
  if (LONG rc = PutName(valueName, name, nameChars)) return rc;
  if (IsText(t)) bytes = ToAnsi(bytes);
  if (type) *type = t;
  if (!length) return 0;
  // Same order as in RegQueryValueExA: save the capacity, report the size, then copy if it fits.
  const DWORD room = *length;
  *length = static_cast<DWORD>(bytes.size());
  if (!data) return 0;
  if (room < bytes.size()) return static_cast<LONG>(w32err::kMoreData);
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return 0;
}

LONG RegQueryInfoKeyA(HKEY key, char* cls, DWORD* classChars, DWORD*, DWORD* subkeys, DWORD* maxSubkeyChars,
                      DWORD* maxClassChars, DWORD* values, DWORD* maxValueNameChars, DWORD* maxValueBytes,
                      DWORD* securityBytes, FILETIME* lastWrite) {
  auto lock = Lock();
  KeyCall c;
  if (LONG rc = Begin(key, &c)) return rc;
  vtm::reg::Registry reg(*c.machine);
  vtm::reg::KeyInfo info;
  // Outputs are written only after this succeeds, and each of them may be null.
  if (int rc = reg.QueryKeyInfo(c.root, c.path, &info)) return rc;
  if (cls && classChars && *classChars) cls[0] = '\0';
  if (classChars) *classChars = 0;
  if (subkeys) *subkeys = info.subkeys;
  if (maxSubkeyChars) *maxSubkeyChars = info.maxSubkeyNameChars;
  if (maxClassChars) *maxClassChars = 0;
  if (values) *values = info.values;
  if (maxValueNameChars) *maxValueNameChars = info.maxValueNameChars;
  // The stored size: text is kept in UTF-16, so this is room enough for the
  // ANSI form too, as on NT.
  if (maxValueBytes) *maxValueBytes = info.maxValueDataBytes;
  // No security descriptor size is worked out; the answer is a fixed 0.
  if (securityBytes) *securityBytes = 0;
  if (lastWrite) {
    lastWrite->dwLowDateTime = static_cast<DWORD>(info.lastWriteTime);
    lastWrite->dwHighDateTime = static_cast<DWORD>(info.lastWriteTime >> 32);
  }
  return 0;
}

LONG RegCloseKey(HKEY key) {
  auto lock = Lock();
  vtm::reg::RootKey root;
  // Predefined keys have no handle object to release, so closing one succeeds and it stays usable.
  if (PredefinedRoot(key, &root)) return 0;
  // The kind is checked before the handle is taken, so a handle of another kind is refused and
  // left in place.
  if (!FindAs<KeyObject>(key, Kind::kKey)) return static_cast<LONG>(w32err::kInvalidHandle);
  TakeHandle(key);
  return 0;
}
