// The native back end's file layer: WINNTBOOT_FILE, the plain host-file
// functions and the engine's debug log file, all over NT's file calls on the
// device of a drive letter.
#include "engine/core/native/ntfile.h"

#include <cstdint>
#include <string>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/native/ksntdll.h"

namespace {

// Written as unsigned and cast, because the top bit makes it a negative NTSTATUS, which NT_SUCCESS
// takes as a failure.
constexpr NTSTATUS kStatusInsufficientResources = static_cast<NTSTATUS>(0xC000009Au);

// Accepts ASCII letters only, whatever the locale. KS_OpenFile depends on that when it makes the
// letter upper case by clearing one bit.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// The caller owns the object and deletes it, as ntQuickBootRestore does after ksFileClose.
FILE_BASE* osNewHostFile() {
  dprintf("ksFileOpen: Using NT Boot mode file I/O library\n");
  return new WINNTBOOT_FILE();
}

// ---------------------------------------------------------------------------
// WINNTBOOT_FILE

WINNTBOOT_FILE::~WINNTBOOT_FILE() {
  // Catches a handle that was never closed. The result of NtClose is lost here, so a caller who
  // needs to know about a failing close must close the file first.
  if (hHandle) {
    NtClose(hHandle);
    hHandle = nullptr;
  }
}

// A single bit of KSFILE_REFUSED in the mode is enough to refuse it.
bool WINNTBOOT_FILE::Refuses(uint32_t mode) const { return (mode & KSFILE_REFUSED) != 0; }

// Turns the open kind into NT access rights and a disposition for pszCompletePath, which must be
// set by then. The starting values are those of kReadWrite: both directions, and the file must
// exist. The NT status is not passed on; each failure becomes KSERR_FILE_OPEN.
int WINNTBOOT_FILE::OpenSystem(HostOpenKind kind, HANDLE* handle) {
  uint32_t access = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE;
  uint32_t disposition = FILE_OPEN;
  switch (kind) {
    case HostOpenKind::kRead:
      access = GENERIC_READ | SYNCHRONIZE;
      break;
    case HostOpenKind::kReadWrite:
      break;
    case HostOpenKind::kAppend:
      // With FILE_APPEND_DATA but no FILE_WRITE_DATA, NT puts every write at the end of the file,
      // wherever the position stands. The disposition stays FILE_OPEN, so a missing file is not
      // created.
      access = FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE;
      break;
    case HostOpenKind::kCreateNew:
      // Fails when the file already exists, whereas FILE_OVERWRITE_IF below empties an existing
      // file or creates a new one.
      disposition = FILE_CREATE;
      break;
    case HostOpenKind::kCreateAlways:
      disposition = FILE_OVERWRITE_IF;
      break;
  }
  const NTSTATUS st = KS_OpenFile(handle, pszCompletePath, access, disposition);
  return st == STATUS_SUCCESS && *handle ? 0 : KSERR_FILE_OPEN;
}

bool WINNTBOOT_FILE::CloseSystem(HANDLE handle) { return NT_SUCCESS(NtClose(handle)); }

int WINNTBOOT_FILE::Read(void* buf, uint32_t length, uint32_t* count) {
  *count = 0;
  if (!hHandle) return KSERR_FILE_READ;
  IO_STATUS_BLOCK iosb;
  // No byte offset is passed, so the read starts at the handle's current position and moves it on.
  // SetSystemPosition changes that same position.
  const NTSTATUS st = NtReadFile(hHandle, nullptr, nullptr, nullptr, &iosb, buf, length, nullptr, nullptr);
  if (st == STATUS_END_OF_FILE) return 0;  // nothing left: a short read of 0 bytes
  if (!NT_SUCCESS(st)) return KSERR_FILE_READ;
  *count = static_cast<uint32_t>(iosb.Information > length ? length : iosb.Information);
  return 0;
}

int WINNTBOOT_FILE::Write(const void* buf, uint32_t length, uint32_t* count) {
  *count = 0;
  if (!hHandle) return KSERR_FILE_WRITE;
  IO_STATUS_BLOCK iosb;
  const NTSTATUS st = NtWriteFile(hHandle, nullptr, nullptr, nullptr, &iosb, buf, length, nullptr, nullptr);
  *count = static_cast<uint32_t>(iosb.Information > length ? length : iosb.Information);
  if (!NT_SUCCESS(st)) return KSERR_FILE_WRITE;
  // NT may report success for a partial write. That is an error here, with *count telling how much
  // was written, while Read returns 0 for a short read.
  if (*count < length) return KSERR_FILE_SHORT_WRITE;
  return 0;
}

int WINNTBOOT_FILE::SetSystemPosition(uint64_t position) {
  FILE_POSITION_INFORMATION info;
  info.CurrentByteOffset.QuadPart = static_cast<int64_t>(position);
  IO_STATUS_BLOCK iosb;
  const NTSTATUS st = ZwSetInformationFile(hHandle, &iosb, &info, sizeof info, FilePositionInformation);
  if (!NT_SUCCESS(st)) {
    dprintf("WINNTBOOT_FILE::Seek error %lu", static_cast<unsigned long>(static_cast<uint32_t>(st)));
    return KSERR_FILE_SEEK;
  }
  return 0;
}

// Without a handle the query is skipped and STATUS_INVALID_HANDLE stands in for its status, so
// both cases share one failure path. A negative offset fails too, which keeps the unsigned
// conversion from yielding a huge position.
int WINNTBOOT_FILE::Tell(uint64_t* position) {
  FILE_POSITION_INFORMATION info{};
  IO_STATUS_BLOCK iosb;
  const NTSTATUS st = hHandle ? ZwQueryInformationFile(hHandle, &iosb, &info, sizeof info, FilePositionInformation)
                              : STATUS_INVALID_HANDLE;
  if (!NT_SUCCESS(st) || info.CurrentByteOffset.QuadPart < 0) {
    dprintf("WINNTBOOT_FILE::Tell error %lu", static_cast<unsigned long>(static_cast<uint32_t>(st)));
    *position = 0;
    return KSERR_FILE_TELL;
  }
  *position = static_cast<uint64_t>(info.CurrentByteOffset.QuadPart);
  return 0;
}

// Reports the end of file, not the space allocated on disk. A missing handle and a negative value
// fail as in Tell.
int WINNTBOOT_FILE::Size(uint64_t* size) {
  FILE_STANDARD_INFORMATION info{};
  IO_STATUS_BLOCK iosb;
  const NTSTATUS st = hHandle ? ZwQueryInformationFile(hHandle, &iosb, &info, sizeof info, FileStandardInformation)
                              : STATUS_INVALID_HANDLE;
  if (!NT_SUCCESS(st) || info.EndOfFile.QuadPart < 0) {
    dprintf("WINNTBOOT_FILE::Size error %lu", static_cast<unsigned long>(static_cast<uint32_t>(st)));
    *size = 0;
    return KSERR_FILE_SIZE;
  }
  *size = static_cast<uint64_t>(info.EndOfFile.QuadPart);
  return 0;
}

// The end of the file moves: a shorter size cuts it, a longer one extends it.
int WINNTBOOT_FILE::SetSize(uint64_t size) {
  // NT holds the end of file as a signed 64-bit number, so a larger size would turn negative in
  // the cast below.
  if (size > static_cast<uint64_t>(INT64_MAX)) return KSERR_BAD_ARGUMENT;
  FILE_END_OF_FILE_INFORMATION info{};
  info.EndOfFile.QuadPart = static_cast<int64_t>(size);
  IO_STATUS_BLOCK iosb;
  const NTSTATUS st =
      hHandle ? ZwSetInformationFile(hHandle, &iosb, &info, sizeof info, FileEndOfFileInformation) : STATUS_INVALID_HANDLE;
  if (!NT_SUCCESS(st)) {
    dprintf("WINNTBOOT_FILE::SetSize error %lu", static_cast<unsigned long>(static_cast<uint32_t>(st)));
    return KSERR_FILE_WRITE;
  }
  return 0;
}
// The output is left untouched, so callers must look at the result before using it.
int WINNTBOOT_FILE::GetAttributes(uint32_t*) { return KSERR_NOT_APPLICABLE; }
int WINNTBOOT_FILE::SetAttributes(uint32_t) { return KSERR_NOT_APPLICABLE; }

// ---------------------------------------------------------------------------
// Plain host files.

NTSTATUS KS_OpenFile(HANDLE* handle, const char* path, uint32_t access, uint32_t disposition) {
  if (!handle) return STATUS_INVALID_PARAMETER;
  *handle = nullptr;
  // Failures are NT error statuses, so that no caller can take them for success.
  if (!path || !IsLetter(path[0]) || path[1] != ':') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  // Clearing bit 0x20 gives the upper-case letter: 'c' (0x63) becomes 'C' (0x43). This holds only
  // because IsLetter has already passed.
  const char letter = static_cast<char>(path[0] & ~0x20);
  std::string rest = path + 2;
  // "X:" alone names the volume itself, never a file.
  if (rest.empty()) return STATUS_OBJECT_NAME_INVALID;
  // There is no current directory per drive here: "C:BOOT.INI" is taken from the root, as
  // "\BOOT.INI".
  if (rest[0] != '\\') rest.insert(rest.begin(), '\\');

  // 256 UTF-16 units are the 512 bytes the name lookup requires, and Length 0 marks the target as
  // empty.
  char16_t deviceChars[256] = {};
  UNICODE_STRING device;
  device.Length = 0;
  device.MaximumLength = sizeof deviceChars;
  device.Buffer = deviceChars;
  // Compared with STATUS_SUCCESS because the lookup can also return 1 for an unusable string,
  // which NT_SUCCESS would accept.
  if (ntGetPhysicalDeviceNameFromDL(letter, &device) != STATUS_SUCCESS) return STATUS_OBJECT_PATH_NOT_FOUND;

  ANSI_STRING ansiRest;
  // UNICODE_STRING counts bytes in 16 bits: 0x7FFF characters make 65534 bytes, and one more would
  // not fit.
  if (rest.size() > 0x7FFF) return STATUS_OBJECT_NAME_INVALID;
  RtlInitAnsiString(&ansiRest, rest.c_str());
  UNICODE_STRING uRest;
  if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&uRest, &ansiRest, true))) return kStatusInsufficientResources;
  const uint32_t total = static_cast<uint32_t>(device.Length) + uRest.Length;
  // The extra 2 bytes are the terminator counted in MaximumLength. A device name of 28 characters
  // and "\BOOT.INI" give 56 + 18 = 74 bytes, and a MaximumLength of 76.
  if (total + 2 > 0xFFFF) {
    RtlFreeUnicodeString(&uRest);
    return STATUS_OBJECT_NAME_INVALID;
  }
  std::u16string full(device.Buffer, device.Length / 2);
  full.append(uRest.Buffer, uRest.Length / 2);
  RtlFreeUnicodeString(&uRest);
  UNICODE_STRING name;
  // The name only points into full, so full must stay alive and unchanged until NtCreateFile
  // returns.
  name.Buffer = full.data();
  name.Length = static_cast<uint16_t>(full.size() * 2);
  name.MaximumLength = static_cast<uint16_t>(full.size() * 2 + 2);

  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr);
  IO_STATUS_BLOCK iosb;
  uint32_t options = FILE_NON_DIRECTORY_FILE | FILE_WRITE_THROUGH;
  // Each option needs its own right in access: FILE_DELETE_ON_CLOSE needs DELETE, and synchronous
  // I/O needs SYNCHRONIZE. Mode 'd' of ksFileOpen asks for DELETE without SYNCHRONIZE; the other
  // opens here do the reverse.
  options |= (access & DELETE) ? FILE_DELETE_ON_CLOSE : FILE_SYNCHRONOUS_IO_NONALERT;
  // The share mode is 0, so while this handle is open, another open of the file for reading,
  // writing or deleting fails.
  return NtCreateFile(handle, access, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, 0, disposition, options, nullptr,
                      0);
}

NTSTATUS KS_CloseFile(HANDLE handle) { return NtClose(handle); }

// Only the first character of the mode counts, so "rb" and "r+" both open an existing file for
// reading, as do a null or unknown mode. 'a' creates a missing file, 'w' empties or creates one,
// and 'd' replaces the file and has it deleted when its handle closes.
HANDLE ksFileOpen(const char* path, const char* mode) {
  uint32_t access = GENERIC_READ | SYNCHRONIZE;
  uint32_t disposition = FILE_OPEN;
  switch (mode ? mode[0] : 'r') {
    case 'a':
      access = FILE_APPEND_DATA | SYNCHRONIZE;
      disposition = FILE_OPEN_IF;
      break;
    case 'd':
      access = GENERIC_READ | GENERIC_WRITE | DELETE;
      disposition = FILE_SUPERSEDE;
      break;
    case 'w':
      access = GENERIC_WRITE | SYNCHRONIZE;
      disposition = FILE_OVERWRITE_IF;
      break;
    default:
      break;
  }
  HANDLE h = nullptr;
  if (KS_OpenFile(&h, path, access, disposition) != STATUS_SUCCESS) return nullptr;
  return h;
}

// Returns 0 or -1, not the KSERR codes that the FILE_BASE methods use.
int ksFileClose(HANDLE file) {
  if (!file) return -1;
  return NT_SUCCESS(KS_CloseFile(file)) ? 0 : -1;
}

// End of file, a failed read and a null argument all give 0, so the result alone cannot tell them
// apart.
uint32_t ksFileRead(HANDLE file, void* buf, uint32_t length) {
  if (!file || !buf) return 0;
  IO_STATUS_BLOCK iosb;
  const NTSTATUS st = NtReadFile(file, nullptr, nullptr, nullptr, &iosb, buf, length, nullptr, nullptr);
  if (!NT_SUCCESS(st)) return 0;
  return static_cast<uint32_t>(iosb.Information > length ? length : iosb.Information);
}

// A partial write shows only in the returned count, which the caller must compare with length.
uint32_t ksFileWrite(HANDLE file, const void* buf, uint32_t length) {
  if (!file || !buf) return 0;
  IO_STATUS_BLOCK iosb;
  const NTSTATUS st = NtWriteFile(file, nullptr, nullptr, nullptr, &iosb, buf, length, nullptr, nullptr);
  if (!NT_SUCCESS(st)) return 0;
  return static_cast<uint32_t>(iosb.Information > length ? length : iosb.Information);
}

// ---------------------------------------------------------------------------
// The engine's debug log file.

HANDLE osDebugLogOpen(const char* path) {
  // An existing file of the machine by its DOS path ("X:\dir\file"); a path
  // without a drive letter and colon is refused.
  if (!path || !IsLetter(path[0]) || path[1] != ':') return nullptr;
  std::string ntPath = "\\??\\";
  ntPath += path;
  ANSI_STRING ansi;
  RtlInitAnsiString(&ansi, ntPath.c_str());
  UNICODE_STRING name;
  if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&name, &ansi, true))) return nullptr;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr);
  IO_STATUS_BLOCK iosb;
  HANDLE h = nullptr;
  // Append access only: every write lands at the end of the file.
  const NTSTATUS st = NtCreateFile(&h, FILE_APPEND_DATA | SYNCHRONIZE, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                                   FILE_SHARE_READ, FILE_OPEN,
                                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
  // The converted name is needed only for the open, so it is freed before the status is looked at,
  // on success and failure alike.
  RtlFreeUnicodeString(&name);
  return NT_SUCCESS(st) ? h : nullptr;
}

bool osDebugLogWrite(HANDLE log, const char* text, uint32_t length) {
  IO_STATUS_BLOCK iosb;
  const NTSTATUS st = NtWriteFile(log, nullptr, nullptr, nullptr, &iosb, text, length, nullptr, nullptr);
  // A partly written text counts as a failure too.
  return NT_SUCCESS(st) && iosb.Information == length;
}

// Accepts null, so the result of a failed osDebugLogOpen can be passed in.
void osDebugLogClose(HANDLE log) {
  if (log) NtClose(log);
}
