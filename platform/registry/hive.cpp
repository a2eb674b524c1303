// The hive's keys and values in memory: look-up, creation, deletion,
// enumeration and the typed value forms.  Reading and writing the file are
// hive_load.cpp and hive_save.cpp.
#include "platform/registry/hive.h"

#include "platform/machine/fileview.h"
#include "platform/registry/hive_format.h"

namespace vtm::reg {

using namespace hivefmt;

Hive::Hive(Empty) : root_(std::make_unique<Key>()) {}

Hive::Hive(const std::string& rootName) : root_(std::make_unique<Key>()) {
  root_->name = ToUtf16(rootName);
  root_->lastWrite = NowFileTime();
  // Keys refer to descriptors by index and the root's index starts at 0, so entry 0 has to exist.
  descriptors_.push_back(DefaultDescriptor());
}

// Defined here because destroying root_ needs the complete Key, which hive.h only declares.
Hive::~Hive() = default;

std::string Hive::RootName() const { return FromUtf16(root_->name); }

// Walks down from the root, one binary search per name. An empty path has no parts and gives the
// root itself. The pointer is borrowed from the tree and dies when that key is deleted.
const Hive::Key* Hive::Find(const std::string& path) const {
  const Key* key = root_.get();
  for (const auto& part : SplitPath(path)) {
    bool found;
    size_t pos = SubkeyPos(*key, part, &found);
    if (!found) return nullptr;
    key = key->subkeys[pos].get();
  }
  return key;
}

Hive::Key* Hive::Find(const std::string& path) {
  return const_cast<Key*>(static_cast<const Hive*>(this)->Find(path));
}

// Each change to a key's values or to its list of subkeys ends here, so the time stamp and
// modified_ stay in step with the tree.
void Hive::Touch(Key* key) {
  key->lastWrite = NowFileTime();
  modified_ = true;
}

bool Hive::KeyExists(const std::string& path) const { return Find(path) != nullptr; }

int Hive::CreateKey(const std::string& path, bool* created) {
  if (created) *created = false;
  auto parts = SplitPath(path);
  if (parts.size() > kMaxKeyDepth) return winerror::kInvalidParameter;
  // All names are checked before the first insertion, so a refused path leaves no half-made chain
  // of keys behind.
  for (const auto& part : parts)
    if (!ValidKeyName(part)) return winerror::kInvalidParameter;
  Key* key = root_.get();
  for (const auto& part : parts) {
    bool found;
    size_t pos = SubkeyPos(*key, part, &found);
    if (!found) {
      auto sub = std::make_unique<Key>();
      sub->name = part;
      // Only the index is copied, so parent and child share one entry of descriptors_.
      sub->security = key->security;  // a new key takes its parent's security
      sub->lastWrite = NowFileTime();
      // Inserting at the position the search returned keeps the subkeys sorted; SubkeyPos is a
      // binary search and would miss keys in an unsorted list.
      key->subkeys.insert(key->subkeys.begin() + static_cast<std::ptrdiff_t>(pos), std::move(sub));
      Touch(key);
      // The flag is rewritten at each level, so the last name decides. For "A\B" with A present
      // and B missing, A sets false and B then sets true.
      if (created) *created = true;
    } else if (created) {
      *created = false;
    }
    key = key->subkeys[pos].get();
  }
  return 0;
}

int Hive::DeleteKey(const std::string& path, bool withSubkeys) {
  auto parts = SplitPath(path);
  // The root has no parent list to be erased from.
  if (parts.empty()) return winerror::kAccessDenied;
  Key* parent = root_.get();
  size_t pos = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    bool found;
    pos = SubkeyPos(*parent, parts[i], &found);
    if (!found) return winerror::kFileNotFound;
    // The descent stops one level early: for "A\B" parent ends as A and pos as B's place among A's
    // subkeys.
    if (i + 1 < parts.size()) parent = parent->subkeys[pos].get();
  }
  if (!parent->subkeys[pos]->subkeys.empty() && !withSubkeys) return winerror::kAccessDenied;
  // The parent owns its subkeys, so this frees the key with its values and everything below it.
  // The descriptors stay, and indexes held by other keys remain valid.
  parent->subkeys.erase(parent->subkeys.begin() + static_cast<std::ptrdiff_t>(pos));
  Touch(parent);
  return 0;
}

// The index is a plain position in the sorted list, so creating or deleting a subkey between calls
// shifts those behind it. After subkey 0 is deleted, the former subkey 1 answers to index 0.
int Hive::EnumKey(const std::string& path, uint32_t index, std::string* name) const {
  const Key* key = Find(path);
  if (!key) return winerror::kFileNotFound;
  if (index >= key->subkeys.size()) return regerror::kNoMoreItems;
  *name = FromUtf16(key->subkeys[index]->name);
  return 0;
}

int Hive::QueryKeyInfo(const std::string& path, KeyInfo* info) const {
  const Key* key = Find(path);
  if (!key) return winerror::kFileNotFound;
  *info = KeyInfo{};
  info->subkeys = static_cast<uint32_t>(key->subkeys.size());
  info->values = static_cast<uint32_t>(key->values.size());
  info->lastWriteTime = key->lastWrite;
  // Lengths count UTF-16 units without a terminator. The maxima start at 0, which is also the
  // answer for a key with no subkeys or values.
  for (const auto& sub : key->subkeys)
    info->maxSubkeyNameChars = std::max<uint32_t>(info->maxSubkeyNameChars, static_cast<uint32_t>(sub->name.size()));
  for (const auto& v : key->values) {
    info->maxValueNameChars = std::max<uint32_t>(info->maxValueNameChars, static_cast<uint32_t>(v.name.size()));
    info->maxValueDataBytes = std::max<uint32_t>(info->maxValueDataBytes, static_cast<uint32_t>(v.data.size()));
  }
  return 0;
}

int Hive::EnumValue(const std::string& path, uint32_t index, std::string* name, uint32_t* type,
                    std::vector<uint8_t>* data) const {
  const Key* key = Find(path);
  if (!key) return winerror::kFileNotFound;
  if (index >= key->values.size()) return regerror::kNoMoreItems;
  const Key::Value& v = key->values[index];
  // Each output may be null when the caller doesn't want that part.
  if (name) *name = FromUtf16(v.name);
  if (type) *type = v.type;
  if (data) *data = v.data;
  return 0;
}

int Hive::QueryValue(const std::string& path, const std::string& name, uint32_t* type,
                     std::vector<uint8_t>* data) const {
  const Key* key = Find(path);
  if (!key) return winerror::kFileNotFound;
  // Values are kept in the order they were added, not sorted, so this is a linear search that
  // ignores case; -1 means no match.
  int i = ValuePos(*key, ToUtf16(name));
  if (i < 0) return winerror::kFileNotFound;
  if (type) *type = key->values[i].type;
  if (data) *data = key->values[i].data;
  return 0;
}

int Hive::SetValue(const std::string& path, const std::string& name, uint32_t type,
                   const std::vector<uint8_t>& data) {
  // Limits are checked before the look-up, so oversized data gives an invalid parameter error even
  // when the key is missing. Exactly 64 MB still passes.
  if (name.size() > kMaxValueNameChars || data.size() > kMaxValueData) return winerror::kInvalidParameter;
  Key* key = Find(path);
  if (!key) return winerror::kFileNotFound;
  std::u16string wname = ToUtf16(name);
  int i = ValuePos(*key, wname);
  if (i < 0) {
    key->values.push_back({wname, type, data});
  } else {
    // An existing value keeps its place and the spelling of its name: setting "PATH" over "Path"
    // changes only type and data.
    key->values[i].type = type;
    key->values[i].data = data;
  }
  Touch(key);
  return 0;
}

int Hive::DeleteValue(const std::string& path, const std::string& name) {
  Key* key = Find(path);
  if (!key) return winerror::kFileNotFound;
  int i = ValuePos(*key, ToUtf16(name));
  if (i < 0) return winerror::kFileNotFound;
  // Later values move down by one, so a caller that deletes while enumerating must ask for the
  // same index again.
  key->values.erase(key->values.begin() + i);
  Touch(key);
  return 0;
}

int Hive::RenameValue(const std::string& path, const std::string& oldName, const std::string& newName) {
  if (newName.size() > kMaxValueNameChars) return winerror::kInvalidParameter;
  Key* key = Find(path);
  if (!key) return winerror::kFileNotFound;
  std::u16string wnew = ToUtf16(newName);
  int i = ValuePos(*key, ToUtf16(oldName));
  if (i < 0) return winerror::kFileNotFound;
  int j = ValuePos(*key, wnew);
  // Finding the value itself is no clash, which allows a change of case alone, such as "path" to
  // "Path".
  if (j >= 0 && j != i) return winerror::kAlreadyExists;
  key->values[i].name = wnew;
  Touch(key);
  return 0;
}

int Hive::GetString(const std::string& path, const std::string& name, std::string* out) const {
  uint32_t type;
  std::vector<uint8_t> data;
  // A failed look-up passes its error on, and *out is left as it was.
  if (int rc = QueryValue(path, name, &type, &data)) return rc;
  if (type != kRegSz && type != kRegExpandSz) return regerror::kInvalidData;
  *out = DecodeSz(data);
  return 0;
}

int Hive::SetString(const std::string& path, const std::string& name, const std::string& text, uint32_t type) {
  // DecodeSz stops at the first terminator, so text with a NUL inside would read back cut short:
  // "ab", NUL, "cd" would return as "ab".
  if (text.find('\0') != std::string::npos) return winerror::kInvalidParameter;
  return SetValue(path, name, type, EncodeSz(text));
}

int Hive::GetDword(const std::string& path, const std::string& name, uint32_t* out) const {
  uint32_t type;
  std::vector<uint8_t> data;
  if (int rc = QueryValue(path, name, &type, &data)) return rc;
  // The size test also guards get_le32, which reads four bytes unconditionally. The bytes 01 02 00
  // 00 give 0x0201, or 513.
  if (type != kRegDword || data.size() != 4) return regerror::kInvalidData;
  *out = get_le32(data.data(), 0);
  return 0;
}

int Hive::SetDword(const std::string& path, const std::string& name, uint32_t value) {
  return SetValue(path, name, kRegDword, EncodeDword(value));
}

int Hive::GetMultiString(const std::string& path, const std::string& name, std::vector<std::string>* out) const {
  uint32_t type;
  std::vector<uint8_t> data;
  if (int rc = QueryValue(path, name, &type, &data)) return rc;
  if (type != kRegMultiSz) return regerror::kInvalidData;
  *out = DecodeMultiSz(data);
  return 0;
}

int Hive::SetMultiString(const std::string& path, const std::string& name, const std::vector<std::string>& strings) {
  std::vector<uint8_t> data;
  // Encoding comes first, so a list that is refused, for example for an empty string inside it,
  // leaves the stored value untouched.
  if (int rc = EncodeMultiSz(strings, &data)) return rc;
  return SetValue(path, name, kRegMultiSz, data);
}

}  // namespace vtm::reg
