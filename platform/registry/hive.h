// A registry hive held in memory, read from and written to the NT 4.0 hive file
// format ("regf" base block, version 1.3, 4 KB "hbin" bins of cells, "nk" keys,
// "vk" values, "sk" security cells, "lf" subkey lists).
//
// Loading checks every offset, size, count and reference of the file, so a
// damaged hive is refused with ERROR_BADDB instead of being half-read.  Saving
// rewrites the whole file compactly; NT reads it as its own.
//
// Key paths are relative to the hive's root key: "ControlSet001\Control", with
// "\" between names; "" is the root.  Names compare without regard to case.
// Names and strings pass in and out in the Windows code page (1252); the hive
// itself keeps them in UTF-16.
//
// Every call returns 0 or a Win32 error code: a missing key or value gives
// ERROR_FILE_NOT_FOUND, a bad name or argument ERROR_INVALID_PARAMETER.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vtm::reg {

// Value types.
constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;

// Win32 error codes of the registry calls, beyond those of vtm::winerror.
namespace regerror {
constexpr int kNotEnoughMemory = 8;  // ERROR_NOT_ENOUGH_MEMORY
constexpr int kInvalidData = 13;     // ERROR_INVALID_DATA (a typed read of data of another form)
constexpr int kMoreData = 234;       // ERROR_MORE_DATA
constexpr int kNoMoreItems = 259;    // ERROR_NO_MORE_ITEMS
constexpr int kBadDb = 1009;         // ERROR_BADDB (the hive file is damaged)
constexpr int kBadKey = 1010;        // ERROR_BADKEY
}  // namespace regerror

// Longest key name NT accepts, in characters; value names are bounded by the
// 16-bit length field of the value cell.  Keys nest at most kMaxKeyDepth deep
// below the root.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxKeyDepth = 512;
constexpr size_t kMaxValueNameChars = 16383;
// Largest value data the hive accepts (the file format itself allows 2 GB).
constexpr size_t kMaxValueData = 64u << 20;

// What RegQueryInfoKey tells about a key; lengths in characters, data in bytes.
struct KeyInfo {
  uint32_t subkeys = 0;
  uint32_t values = 0;
  uint32_t maxSubkeyNameChars = 0;
  uint32_t maxValueNameChars = 0;
  uint32_t maxValueDataBytes = 0;
  uint64_t lastWriteTime = 0;  // FILETIME: 100 ns units since 1601-01-01
};

class Hive {
 public:
  static constexpr const char* kDefaultRootName = "$$$PROTO.HIV";

  // An empty hive: a root key with that name, no values, no subkeys.
  explicit Hive(const std::string& rootName = kDefaultRootName);
  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  // Reads a hive file image; ERROR_BADDB when anything in it is wrong.
  static int Load(const uint8_t* bytes, size_t size, std::unique_ptr<Hive>* out);
  static int Load(const std::vector<uint8_t>& bytes, std::unique_ptr<Hive>* out);
  static int LoadFile(const std::string& hostPath, std::unique_ptr<Hive>* out);

  // The whole hive file.  Fails only when the hive outgrows the format's
  // 32-bit offsets (ERROR_NOT_ENOUGH_MEMORY).
  int Serialize(std::vector<uint8_t>* out) const;
  // Writes the file to the host atomically: a temporary beside it, flushed,
  // then renamed over the old one.
  int SaveFile(const std::string& hostPath) const;

  std::string RootName() const;
  // True once any call changed the hive since it was made or loaded.
  bool Modified() const { return modified_; }

  // Keys.
  bool KeyExists(const std::string& path) const;
  // Creates the key and any missing keys above it; *created tells whether the
  // last one is new.
  int CreateKey(const std::string& path, bool* created = nullptr);
  // Deletes a key.  A key with subkeys is deleted only with withSubkeys, else
  // ERROR_ACCESS_DENIED, as RegDeleteKey does on NT; the root cannot go.
  int DeleteKey(const std::string& path, bool withSubkeys = false);
  // Subkey number index in NT's order (by upper-cased name); ERROR_NO_MORE_ITEMS
  // past the last one.
  int EnumKey(const std::string& path, uint32_t index, std::string* name) const;
  int QueryKeyInfo(const std::string& path, KeyInfo* info) const;

  // Values.  The default value has the empty name.
  int EnumValue(const std::string& path, uint32_t index, std::string* name, uint32_t* type,
                std::vector<uint8_t>* data) const;
  int QueryValue(const std::string& path, const std::string& name, uint32_t* type,
                 std::vector<uint8_t>* data) const;
  // The key must exist.  Any type passes; its data is kept as given.
  int SetValue(const std::string& path, const std::string& name, uint32_t type,
               const std::vector<uint8_t>& data);
  int DeleteValue(const std::string& path, const std::string& name);
  // Gives a value a new name, keeping its place, type and data;
  // ERROR_ALREADY_EXISTS when another value has that name.
  int RenameValue(const std::string& path, const std::string& oldName, const std::string& newName);

  // Typed forms.  Reads give ERROR_INVALID_DATA for a value of another type or
  // form (a REG_DWORD that is not 4 bytes long).
  int GetString(const std::string& path, const std::string& name, std::string* out) const;  // SZ, EXPAND_SZ
  int SetString(const std::string& path, const std::string& name, const std::string& text,
                uint32_t type = kRegSz);
  int GetDword(const std::string& path, const std::string& name, uint32_t* out) const;
  int SetDword(const std::string& path, const std::string& name, uint32_t value);
  int GetMultiString(const std::string& path, const std::string& name,
                     std::vector<std::string>* out) const;
  int SetMultiString(const std::string& path, const std::string& name,
                     const std::vector<std::string>& strings);

  struct Key;  // the in-memory tree, defined in hive.cpp

 private:
  struct Empty {};
  explicit Hive(Empty);  // no root name, no descriptors: Load fills them
  const Key* Find(const std::string& path) const;
  Key* Find(const std::string& path);
  void Touch(Key* key);

  std::unique_ptr<Key> root_;
  std::vector<std::vector<uint8_t>> descriptors_;  // distinct security descriptors
  uint32_t sequence_ = 1;
  bool modified_ = false;
};

// Text and data forms.
std::u16string ToUtf16(const std::string& cp1252);
std::string FromUtf16(const std::u16string& text);  // '?' for what 1252 cannot show
// REG_SZ data: UTF-16LE with its terminator.  Decoding stops at the first
// terminator or the end of the data, whichever comes first.
std::vector<uint8_t> EncodeSz(const std::string& text);
std::string DecodeSz(const std::vector<uint8_t>& data);
// REG_MULTI_SZ data: every string with its terminator, then one more; an empty
// list is two terminators.  An empty string cannot stand inside the list
// (it would end it): ERROR_INVALID_PARAMETER.
int EncodeMultiSz(const std::vector<std::string>& strings, std::vector<uint8_t>* out);
std::vector<std::string> DecodeMultiSz(const std::vector<uint8_t>& data);
std::vector<uint8_t> EncodeDword(uint32_t value);

}  // namespace vtm::reg
