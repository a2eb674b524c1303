// The file access layer: FILE_BASE, NT's file layer and the plain NT file
// functions.  The engine's own FAT and NTFS file layers plug in through the
// file-layer slot of their driver records (fsdriver.h).
#include "engine/core/files/ksfile.h"

#include <cstring>
#include <string>

#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/native/ksntdll.h"

namespace {

constexpr NTSTATUS kStatusInsufficientResources = static_cast<NTSTATUS>(0xC000009Au);

// A copy of `text` in engine memory; null when text is null or memory is short.
char* DupText(const char* text) {
  if (!text) return nullptr;
  const size_t n = std::strlen(text);
  if (n >= 0xFFFFFFFFu) return nullptr;
  void* p = nullptr;
  if (ksGetMemory(static_cast<uint32_t>(n + 1), &p) != 0 || !p) return nullptr;
  std::memcpy(p, text, n + 1);
  return static_cast<char*>(p);
}

void FreeText(char** p) {
  if (*p) {
    void* v = *p;
    ksFreeMemory(&v);
    *p = nullptr;
  }
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool HasLetter(const partition_info_tag* pi) { return pi && IsLetter(pi->cDriveLetter); }

}  // namespace

// ---------------------------------------------------------------------------
// FILE_BASE

FILE_BASE::~FILE_BASE() {
  FreeText(&pszPath);
  FreeText(&pszSecondName);
  FreeText(&pszCompletePath);
}

int FILE_BASE::Init(const char* path, uint32_t mode, partition_info_tag* part, const char* secondName) {
  if (!path) return KSERR_BAD_ARGUMENT;
  FreeText(&pszPath);
  FreeText(&pszSecondName);
  FreeText(&pszCompletePath);
  pszPath = DupText(path);
  if (!pszPath) return 3;
  if (secondName) {
    pszSecondName = DupText(secondName);
    if (!pszSecondName) return 3;
  }
  ulMode = mode;
  pi = part;
  ullPosition = 0;
  ulAccess = 0;
  return CreateCompletePath(path, part, &pszCompletePath);
}

int FILE_BASE::Open() { return 0; }
int FILE_BASE::Close() { return 0; }
int FILE_BASE::Read(void*, uint32_t, uint32_t*) { return KSERR_NOT_APPLICABLE; }
int FILE_BASE::Write(const void*, uint32_t, uint32_t*) { return KSERR_NOT_APPLICABLE; }
int FILE_BASE::Seek(int64_t, uint32_t) { return KSERR_NOT_APPLICABLE; }
int FILE_BASE::Tell(uint64_t*) { return KSERR_NOT_APPLICABLE; }
int FILE_BASE::Size(uint64_t*) { return KSERR_NOT_APPLICABLE; }
int FILE_BASE::SetSize(uint64_t) { return KSERR_NOT_APPLICABLE; }
int FILE_BASE::GetAttributes(uint32_t*) { return KSERR_NOT_APPLICABLE; }
int FILE_BASE::SetAttributes(uint32_t) { return KSERR_NOT_APPLICABLE; }
int FILE_BASE::fgets(char*, uint32_t) { return KSERR_NOT_APPLICABLE; }

int CreateCompletePath(const char* path, const partition_info_tag* part, char** out) {
  if (!path || !out) return KSERR_BAD_ARGUMENT;
  *out = nullptr;
  const size_t n = std::strlen(path);
  if (n > 0xFFFFFFFFu - 4) return 3;
  void* p = nullptr;
  if (ksGetMemory(static_cast<uint32_t>(n + 4), &p) != 0 || !p) return 3;
  char* s = static_cast<char*>(p);
  if (std::strchr(path, ':') || !HasLetter(part)) {
    std::memcpy(s, path, n + 1);
  } else {
    size_t i = 0;
    s[i++] = part->cDriveLetter;
    s[i++] = ':';
    if (path[0] != '\\') s[i++] = '\\';
    std::memcpy(s + i, path, n + 1);
  }
  *out = s;
  return 0;
}

// ---------------------------------------------------------------------------
// WINNTBOOT_FILE

WINNTBOOT_FILE::~WINNTBOOT_FILE() {
  if (hHandle) {
    NtClose(hHandle);
    hHandle = nullptr;
  }
}

int WINNTBOOT_FILE::Open() {
  if (ulMode & KSFILE_REFUSED) return KSERR_BAD_ARGUMENT;
  if (!pszCompletePath) return KSERR_BAD_ARGUMENT;
  uint32_t access = 0;
  uint32_t disposition = 0;
  // The open is chosen by the low bits; 0x40 and 0x80 choose the layer.
  switch (ulMode & KSFILE_OPEN_MASK) {
    case KSFILE_READ:
      access = GENERIC_READ | SYNCHRONIZE;
      disposition = FILE_OPEN;
      break;
    case KSFILE_READ_WRITE:
      access = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE;
      disposition = FILE_OPEN;
      break;
    case KSFILE_APPEND:
      access = FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE;
      disposition = FILE_OPEN;
      break;
    case KSFILE_CREATE_NEW:
      access = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE;
      disposition = FILE_CREATE;
      break;
    case KSFILE_CREATE_ALWAYS:
      access = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE;
      disposition = FILE_OVERWRITE_IF;
      break;
    default:
      return KSERR_BAD_ARGUMENT;
  }
  if (hHandle) return KSERR_BAD_ARGUMENT;  // already open
  HANDLE h = nullptr;
  const NTSTATUS st = KS_OpenFile(&h, pszCompletePath, access, disposition);
  if (st != STATUS_SUCCESS || !h) return KSERR_FILE_OPEN;
  hHandle = h;
  ullPosition = 0;
  ulAccess = (ulMode & KSFILE_OPEN_MASK) == KSFILE_READ ? KSFILE_ACCESS_READ : KSFILE_ACCESS_WRITE;
  return 0;
}

int WINNTBOOT_FILE::Close() {
  if (!hHandle) return 0;
  const NTSTATUS st = NtClose(hHandle);
  hHandle = nullptr;
  return NT_SUCCESS(st) ? 0 : KSERR_FILE_CLOSE;
}

int WINNTBOOT_FILE::Read(void* buf, uint32_t length, uint32_t* count) {
  *count = 0;
  if (!hHandle) return KSERR_FILE_READ;
  IO_STATUS_BLOCK iosb;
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
  if (*count < length) return KSERR_FILE_SHORT_WRITE;
  return 0;
}

int WINNTBOOT_FILE::Seek(int64_t offset, uint32_t origin) {
  int64_t base = 0;
  switch (origin) {
    case KSFILE_SEEK_SET:
      break;
    case KSFILE_SEEK_CUR: {
      uint64_t pos = 0;
      if (int rc = Tell(&pos)) return rc;
      base = static_cast<int64_t>(pos);
      break;
    }
    case KSFILE_SEEK_END: {
      uint64_t size = 0;
      if (int rc = Size(&size)) return rc;
      base = static_cast<int64_t>(size);
      break;
    }
    default:
      return KSERR_BAD_ARGUMENT;
  }
  // From the end the offset counts back.  A position before the start (or one
  // that overflows) is no place to seek to.
  int64_t target = 0;
  const bool overflow = origin == KSFILE_SEEK_END ? __builtin_sub_overflow(base, offset, &target)
                                                  : __builtin_add_overflow(base, offset, &target);
  if (overflow || target < 0) {
    dprintf("WINNTBOOT_FILE::Seek error %lu", static_cast<unsigned long>(STATUS_INVALID_PARAMETER));
    return KSERR_FILE_SEEK;
  }
  FILE_POSITION_INFORMATION info;
  info.CurrentByteOffset.QuadPart = target;
  IO_STATUS_BLOCK iosb;
  const NTSTATUS st = hHandle ? ZwSetInformationFile(hHandle, &iosb, &info, sizeof info, FilePositionInformation)
                              : STATUS_INVALID_HANDLE;
  if (!NT_SUCCESS(st)) {
    dprintf("WINNTBOOT_FILE::Seek error %lu", static_cast<unsigned long>(static_cast<uint32_t>(st)));
    return KSERR_FILE_SEEK;
  }
  ullPosition = static_cast<uint64_t>(target);
  return 0;
}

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

int WINNTBOOT_FILE::SetSize(uint64_t) { return 0; }
int WINNTBOOT_FILE::GetAttributes(uint32_t*) { return KSERR_NOT_APPLICABLE; }
int WINNTBOOT_FILE::SetAttributes(uint32_t) { return KSERR_NOT_APPLICABLE; }

// ---------------------------------------------------------------------------
// The engine's own layers.

namespace {

using FileMaker = FILE_BASE* (*)();

// The file layer of the code's driver record, null when none.
FileMaker EngineFileMaker(uint8_t fsType) {
  const FS_DRIVER* driver = ksFindFsDriver(fsType);
  return driver ? driver->makeFile : nullptr;
}

// The object of the engine's own layer for the partition's file system, or
// null with *code set.
FILE_BASE* MakeEngineFile(partition_info_tag* part, const char* secondName, int* code) {
  const uint8_t fs = part ? part->ucFsType : 0;
  if (part && fs == FS_EXT2) {
    *code = KSERR_NOT_APPLICABLE;
    return nullptr;
  }
  const FileMaker maker = part ? EngineFileMaker(fs) : nullptr;
  if (part && (fs == FS_FAT || fs == FS_FAT32)) {
    // The FAT layer keeps no second name.
    if (secondName) {
      *code = KSERR_BAD_ARGUMENT;
      return nullptr;
    }
    dprintf("ksFileOpen: Using Kestrelond FAT file I/O library\n");
  } else if (part && fs == FS_NTFS) {
    dprintf("ksFileOpen: Using Kestrelond NTFS file I/O library\n");
  }
  if (!maker) {
    // No partition, or its file system's own file functions are not in the
    // engine (yet).
    dprintf("ksFileOpen: no engine file functions for FS type %x\n", fs);
    *code = KSERR_NO_FILE_IO;
    return nullptr;
  }
  FILE_BASE* f = maker();
  if (!f) *code = 3;
  return f;
}

}  // namespace

int ksHasEngineFileLayer(uint8_t fsType) { return EngineFileMaker(fsType) ? 1 : 0; }

FILE_BASE* ksFileOpen(const char* path, uint32_t mode, partition_info_tag* part, const char* secondName) {
  dprintf("ksFileOpen: Attempting to initialize file object for file %s.\n", path ? path : "(null)");
  if (part)
    dprintf("ksFileOpen: Partition type: %x, FS type: %x, DriveLetter: %c.\n", part->ucType, part->ucFsType,
            part->cDriveLetter);
  if (!path) return nullptr;

  const bool engineLayer = (mode & KSFILE_ENGINE_LAYER) ||
                           (part && ((part->ulFlags & PI_QUARANTINED) || !HasLetter(part) ||
                                     !(part->ulFlags & PI_OS_LETTER)));
  FILE_BASE* file = nullptr;
  int code = 0;
  if (engineLayer) {
    file = MakeEngineFile(part, secondName, &code);
  } else {
    dprintf("ksFileOpen: Using NT Boot mode file I/O library\n");
    file = new WINNTBOOT_FILE();
    if (!file) code = 3;
  }
  if (!file) {
    dprintf("ksFileOpen: Failure opening file %s.  Error %lu\n", path, static_cast<unsigned long>(code));
    return nullptr;
  }
  int rc = file->Init(path, mode, part, secondName);
  dprintf("ksFileOpen: Initing file object (ksRet == %lu)\n", static_cast<unsigned long>(rc));
  if (rc == 0 && !(mode & KSFILE_NO_OPEN)) {
    rc = file->Open();
    if (rc != 0)
      dprintf("ksFileOpen: Failure opening file %s.  Error %lu\n", path, static_cast<unsigned long>(rc));
    else
      dprintf("ksFileOpen: Opened file %s.\n", path);
  }
  if (rc != 0) {
    delete file;
    return nullptr;
  }
  return file;
}

int ksFileClose(FILE_BASE* file) {
  if (!file) return KSERR_BAD_ARGUMENT;
  return file->Close();
}

int ksFileRead(FILE_BASE* file, void* buf, uint32_t length, uint32_t* count) {
  if (!file || !count) return KSERR_BAD_ARGUMENT;
  *count = 0;
  if (!buf) return KSERR_BAD_ARGUMENT;
  const int rc = file->Read(buf, length, count);
  if (rc != 0) *count = 0;
  return rc;
}

int ksFileWrite(FILE_BASE* file, const void* buf, uint32_t length, uint32_t* count) {
  if (!file || !count) return KSERR_BAD_ARGUMENT;
  *count = 0;
  if (!buf) return KSERR_BAD_ARGUMENT;
  const int rc = file->Write(buf, length, count);
  if (rc != 0) *count = 0;
  return rc;
}

int ksFileSeek(FILE_BASE* file, int64_t offset, uint32_t origin) {
  if (!file) return KSERR_BAD_ARGUMENT;
  return file->Seek(offset, origin);
}

int ksFileTell(FILE_BASE* file, uint64_t* position) {
  if (!file || !position) return KSERR_BAD_ARGUMENT;
  const int rc = file->Tell(position);
  if (rc != 0) *position = 0;
  return rc;
}

int ksFileSize(FILE_BASE* file, uint64_t* size) {
  if (!file || !size) return KSERR_BAD_ARGUMENT;
  const int rc = file->Size(size);
  if (rc != 0) *size = 0;
  return rc;
}

int ksFileSetSize(FILE_BASE* file, uint64_t size) {
  if (!file) return KSERR_BAD_ARGUMENT;
  return file->SetSize(size);
}

// ---------------------------------------------------------------------------
// Plain NT files.

NTSTATUS KS_OpenFile(HANDLE* handle, const char* path, uint32_t access, uint32_t disposition) {
  if (!handle) return STATUS_INVALID_PARAMETER;
  *handle = nullptr;
  // Failures are NT error statuses, so that no caller can take them for success.
  if (!path || !IsLetter(path[0]) || path[1] != ':') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  const char letter = static_cast<char>(path[0] & ~0x20);
  std::string rest = path + 2;
  // "X:" alone names the volume itself, never a file.
  if (rest.empty()) return STATUS_OBJECT_NAME_INVALID;
  if (rest[0] != '\\') rest.insert(rest.begin(), '\\');

  char16_t deviceChars[256] = {};
  UNICODE_STRING device;
  device.Length = 0;
  device.MaximumLength = sizeof deviceChars;
  device.Buffer = deviceChars;
  if (ntGetPhysicalDeviceNameFromDL(letter, &device) != STATUS_SUCCESS) return STATUS_OBJECT_PATH_NOT_FOUND;

  ANSI_STRING ansiRest;
  if (rest.size() > 0x7FFF) return STATUS_OBJECT_NAME_INVALID;
  RtlInitAnsiString(&ansiRest, rest.c_str());
  UNICODE_STRING uRest;
  if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&uRest, &ansiRest, true))) return kStatusInsufficientResources;
  const uint32_t total = static_cast<uint32_t>(device.Length) + uRest.Length;
  if (total + 2 > 0xFFFF) {
    RtlFreeUnicodeString(&uRest);
    return STATUS_OBJECT_NAME_INVALID;
  }
  std::u16string full(device.Buffer, device.Length / 2);
  full.append(uRest.Buffer, uRest.Length / 2);
  RtlFreeUnicodeString(&uRest);
  UNICODE_STRING name;
  name.Buffer = full.data();
  name.Length = static_cast<uint16_t>(full.size() * 2);
  name.MaximumLength = static_cast<uint16_t>(full.size() * 2 + 2);

  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr);
  IO_STATUS_BLOCK iosb;
  uint32_t options = FILE_NON_DIRECTORY_FILE | FILE_WRITE_THROUGH;
  options |= (access & DELETE) ? FILE_DELETE_ON_CLOSE : FILE_SYNCHRONOUS_IO_NONALERT;
  return NtCreateFile(handle, access, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, 0, disposition, options, nullptr,
                      0);
}

NTSTATUS KS_CloseFile(HANDLE handle) { return NtClose(handle); }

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

int ksFileClose(HANDLE file) {
  if (!file) return -1;
  return NT_SUCCESS(KS_CloseFile(file)) ? 0 : -1;
}

uint32_t ksFileRead(HANDLE file, void* buf, uint32_t length) {
  if (!file || !buf) return 0;
  IO_STATUS_BLOCK iosb;
  const NTSTATUS st = NtReadFile(file, nullptr, nullptr, nullptr, &iosb, buf, length, nullptr, nullptr);
  if (!NT_SUCCESS(st)) return 0;
  return static_cast<uint32_t>(iosb.Information > length ? length : iosb.Information);
}

uint32_t ksFileWrite(HANDLE file, const void* buf, uint32_t length) {
  if (!file || !buf) return 0;
  IO_STATUS_BLOCK iosb;
  const NTSTATUS st = NtWriteFile(file, nullptr, nullptr, nullptr, &iosb, buf, length, nullptr, nullptr);
  if (!NT_SUCCESS(st)) return 0;
  return static_cast<uint32_t>(iosb.Information > length ? length : iosb.Information);
}
