// Pieces shared by the platform/nt sources: the handle table and its objects,
// the process lock, name parsing and text helpers.  Private to platform/nt.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/nt/ntapi.h"

namespace ntimpl {

// Every call runs under this one lock: the handle table, the privileges and
// the machine's views are process-wide.
std::unique_lock<std::mutex> Lock();

// The machine under the lock (ntProcessMachine without taking it again).
vtm::Machine* MachineLocked(NTSTATUS* status);

// ---- objects behind handles ----

enum class Kind { kDevice, kFile, kLink, kToken, kKeyboard };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  const Kind kind;
  uint32_t access = 0;
};

// A whole disk, a partition as a volume, or a letter bound to a host folder.
struct DeviceObject : Object {
  DeviceObject() : Object(Kind::kDevice) {}
  enum class Class { kDisk, kVolume, kFolder } cls = Class::kDisk;
  int disk = -1;
  uint64_t startSector = 0;    // kVolume: absolute first sector
  uint64_t sectorCount = 0;    // kDisk: the whole disk
  int ntNumber = 0;            // kVolume: NT's partition number
  uint8_t type = 0;            // kVolume: the partition type
  char letter = 0;             // kFolder, or the letter a volume was opened through
  bool exclusive = false;      // opened without FILE_SHARE_WRITE (a volume lock)
  uint64_t position = 0;
};

// A file or directory of a drive letter's file view.
struct FileObject : Object {
  FileObject() : Object(Kind::kFile) {}
  char letter = 0;
  vtm::FileView* view = nullptr;
  std::unique_ptr<vtm::OpenFile> file;  // null for a directory
  std::string path;                     // inside the view, Windows form
  bool directory = false;
  bool appendOnly = false;
  bool deleteOnClose = false;
  uint64_t position = 0;
};

// "\??\X:" (letter 'C'..'Z') or "\SystemRoot" (letter 0).
struct LinkObject : Object {
  LinkObject() : Object(Kind::kLink) {}
  char letter = 0;
  bool temporary = false;  // removed from the letter table when its last handle closes
};

struct TokenObject : Object {
  TokenObject() : Object(Kind::kToken) {}
};

// Handle table (under the lock).  Handles are small multiples of 4 and are not
// reused while the process lives, so a stale handle is refused, not misread.
HANDLE AddHandle(std::unique_ptr<Object> obj);
Object* FindHandle(HANDLE h);
std::unique_ptr<Object> TakeHandle(HANDLE h);
// Every live object, for the sharing checks.
std::vector<Object*> AllObjects();
// Drops every handle without closing files properly (test reset).
void DropAllHandles();

template <typename T>
T* FindAs(HANDLE h, Kind k) {
  Object* o = FindHandle(h);
  return o && o->kind == k ? static_cast<T*>(o) : nullptr;
}

// ---- access masks ----
bool WantsRead(uint32_t access);
bool WantsWrite(uint32_t access);   // write data (or generic write / all)
bool WantsAppend(uint32_t access);  // append data (or generic write / all)

// ---- names ----

// What an object name means on this machine.
struct Target {
  enum class Kind { kDisk, kVolume, kFolderVolume, kFile } kind = Kind::kDisk;
  int disk = -1;
  uint64_t startSector = 0;
  uint64_t sectorCount = 0;
  int ntNumber = 0;
  uint8_t type = 0;
  char letter = 0;   // kFolderVolume, kFile; a volume opened through its letter
  std::string path;  // kFile: the path inside the letter's view ("\" is the root)
};

// Parses an NT object name for NtCreateFile.  Statuses: OBJECT_NAME_NOT_FOUND,
// OBJECT_PATH_NOT_FOUND, OBJECT_PATH_SYNTAX_BAD, OBJECT_NAME_INVALID,
// UNRECOGNIZED_VOLUME.
NTSTATUS ParseName(vtm::Machine& m, const std::string& name, Target* out);

// The link text of a drive letter: "\Device\Harddisk%d\Partition%d" or
// "\Device\VtFolder\X"; empty when the letter is not bound.
std::string LetterTarget(const vtm::DriveBinding& b);

// The letter bound to a partition (disk, first sector), 0 when none.
char LetterOfPartition(vtm::Machine& m, int disk, uint64_t startSector);

// The current partition with NT number `number` on disk `disk`.
std::optional<vtm::MachinePartition> FindPartition(vtm::Machine& m, int disk, int number);

// ---- text ----
bool FromUnicode(const UNICODE_STRING* s, std::string* utf8);  // false: malformed string
std::u16string ToUtf16(const std::string& utf8);
bool StartsWithNoCase(const std::string& s, const std::string& prefix);
bool EqualsNoCase(const std::string& a, const std::string& b);

// ---- little-endian output ----
inline void put_le32(uint8_t* b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le64(uint8_t* b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get_le16(const uint8_t* b, size_t off) {
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}
inline uint32_t get_le32(const uint8_t* b, size_t off) {
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
inline uint64_t get_le64(const uint8_t* b, size_t off) {
  return get_le32(b, off) | (static_cast<uint64_t>(get_le32(b, off + 4)) << 32);
}

// Sets the I/O status block (when given) and returns the status.
inline NTSTATUS Complete(IO_STATUS_BLOCK* iosb, NTSTATUS status, uint64_t information) {
  if (iosb) {
    iosb->Status = status;
    iosb->Information = information;
  }
  return status;
}

// ---- devices (ntdevice.cpp) ----
NTSTATUS OpenDevice(vtm::Machine& m, const Target& t, uint32_t access, uint32_t share, uint32_t disposition,
                    uint32_t options, HANDLE* handle, uint64_t* information);
NTSTATUS DeviceTransfer(vtm::Machine& m, DeviceObject& d, bool write, void* buffer, uint32_t length,
                        const LARGE_INTEGER* byteOffset, IO_STATUS_BLOCK* iosb);
NTSTATUS DeviceControl(vtm::Machine& m, DeviceObject& d, uint32_t code, const void* in, uint32_t inLength,
                       void* out, uint32_t outLength, IO_STATUS_BLOCK* iosb);
// True while a handle holds the volume of a letter exclusively (a volume lock).
bool LetterLocked(vtm::Machine& m, char letter);

// ---- the keyboard class device (ntconsole.cpp) ----
// True for "\Device\KeyboardClass0" (any case).
bool IsKeyboardDeviceName(const std::string& name);
// Opens it under the lock: adds a kKeyboard handle.
NTSTATUS OpenKeyboard(uint32_t access, uint32_t disposition, uint32_t options, HANDLE* handle,
                      uint64_t* information);
// Reads one input record; called WITHOUT the lock, since it waits for input.
NTSTATUS KeyboardTransfer(uint32_t access, bool write, void* buffer, uint32_t length,
                          IO_STATUS_BLOCK* iosb);

// Privileges enabled on the process token and the process quotas (ntproc.cpp);
// reset by the test hook.
void ResetProcessState();

}  // namespace ntimpl
