// The Win32 back end's host files: DOS_FILE (the file object for files of the
// running system), the plain host-file functions and the debug log file.
#include "winlayer/os/w32file.h"

#include <map>
#include <mutex>
#include <string>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserrtab.h"
#include "platform/win32/win32api.h"

namespace {

// What a plain host-file handle was opened for.
struct HostFile {
  // Makes ksFileWrite move to the end of the file before it writes.
  bool append = false;
  std::string deleteOnClose;  // the path, for 'd' files
};
// Guards the table of handles only; the file calls themselves run outside it.
std::mutex g_mu;
// Built on first use, so it is ready whatever the order of static initialisation. Callers hold
// g_mu for as long as they use the map or an iterator into it.
std::map<HANDLE, HostFile>& HostFiles() {
  static std::map<HANDLE, HostFile> files;
  return files;
}

// Looks at the first two characters only: "C:\x" and "C:x" pass, "\\host\x" and a null pointer do
// not. The letter test comes first, so an empty string is not read past its end.
bool IsDrivePath(const char* p) {
  return p && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':';
}

// A directory counts as existing too.
bool Exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

FILE_BASE* osNewHostFile() { return new DOS_FILE(); }

// ---------------------------------------------------------------------------
// DOS_FILE

DOS_FILE::~DOS_FILE() {
  if (hHandle) CloseHandle(hHandle);
  hHandle = nullptr;
}

// Text mode together with the 0x200 flag is refused.
bool DOS_FILE::Refuses(uint32_t mode) const { return (mode & 0x100) && (mode & 0x200); }

// Turns the kind of open into access, disposition and the status for a failure; the system's own
// error code is not passed on. The handle is stored only on success. While the file is open,
// others may read it but not write it.
int DOS_FILE::OpenSystem(HostOpenKind kind, HANDLE* handle) {
  const char* path = pszCompletePath;
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  int failure = KSERR_FILE_OPEN;
  // Cleared on each open, or an object once opened for append would go on writing at the end.
  append_ = false;
  switch (kind) {
    case HostOpenKind::kRead:
      access = GENERIC_READ;
      failure = KSERR_FILE_CANT_OPEN;
      break;
    case HostOpenKind::kReadWrite:
      failure = KSERR_FILE_CANT_OPEN;
      break;
    case HostOpenKind::kAppend:
      // Tested apart so that a missing file gets its own status; any other failure to open for
      // append gives KSERR_FILE_OPEN.
      if (!Exists(path)) return KSERR_FILE_CANT_OPEN;
      append_ = true;
      break;
    case HostOpenKind::kCreateNew:
      // CREATE_ALWAYS would empty an existing file, so this test has to come first.
      if (Exists(path)) return KSERR_FAT_FILE_EXISTS;
      disposition = CREATE_ALWAYS;
      break;
    case HostOpenKind::kCreateAlways:
      disposition = CREATE_ALWAYS;
      break;
  }
  HANDLE h = CreateFileA(path, access, FILE_SHARE_READ, nullptr, disposition, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure;
  if (append_) SetFilePointerEx(h, 0, nullptr, FILE_END);
  *handle = h;
  return 0;
}

bool DOS_FILE::CloseSystem(HANDLE handle) { return CloseHandle(handle) != 0; }

// Reaching the end of the file is no error: the status is 0 and the count is short or 0.
int DOS_FILE::Read(void* buf, uint32_t length, uint32_t* count) {
  if (count) *count = 0;
  if (!hHandle || !count) return KSERR_BAD_ARGUMENT;
  DWORD got = 0;
  if (!ReadFile(hHandle, buf, length, &got, nullptr)) return KSERR_FILE_READ;
  *count = got;
  return 0;
}

// A short write is a failure, yet the count still tells how many bytes went out.
int DOS_FILE::Write(const void* buf, uint32_t length, uint32_t* count) {
  if (count) *count = 0;
  if (!hHandle || !count) return KSERR_BAD_ARGUMENT;
  // A read or seek since the last write may have moved the position, which both directions share.
  if (append_) SetFilePointerEx(hHandle, 0, nullptr, FILE_END);
  DWORD got = 0;
  const BOOL ok = WriteFile(hHandle, buf, length, &got, nullptr);
  *count = got;
  return ok && got == length ? 0 : KSERR_FILE_WRITE;
}

int DOS_FILE::SystemSize(uint64_t* size) {
  DWORD high = 0;
  // The size comes in two halves: high 1 and low 0x10 make 0x100000010.
  const DWORD low = GetFileSize(hHandle, &high);
  *size = (uint64_t{high} << 32) | low;
  return 0;
}

int DOS_FILE::SetSystemPosition(uint64_t position) {
  return SetFilePointerEx(hHandle, static_cast<int64_t>(position), nullptr, FILE_BEGIN) ? 0 : KSERR_FILE_SEEK;
}

int DOS_FILE::Tell(uint64_t* position) {
  if (!hHandle || !position) return KSERR_BAD_ARGUMENT;
  int64_t now = 0;
  // A move by 0 from the current position changes nothing and reports where the file stands.
  if (!SetFilePointerEx(hHandle, 0, &now, FILE_CURRENT)) return KSERR_FILE_TELL;
  *position = static_cast<uint64_t>(now);
  return 0;
}

// Measures by moving: notes the position, seeks to the end, reads the position there and goes
// back. Any failing step becomes KSERR_FILE_SIZE, its own status going only to the log, and leaves
// the size at all ones.
int DOS_FILE::Size(uint64_t* size) {
  dprintf("DOS_FILE::Size: Starting\n");
  if (!size) return KSERR_BAD_ARGUMENT;
  *size = ~uint64_t{0};
  uint64_t pos = 0, end = 0;
  int rc = Tell(&pos);
  if (rc != 0) {
    dprintf("DOS_FILE::Size: Failure on Tell1 (ksRet == %lu)\n", static_cast<unsigned long>(rc));
    rc = KSERR_FILE_SIZE;
  } else if ((rc = Seek(0, KSFILE_SEEK_END)) != 0) {
    dprintf("DOS_FILE::Size: Failure on Seek1 (ksRet == %lu)\n", static_cast<unsigned long>(rc));
    rc = KSERR_FILE_SIZE;
  } else if ((rc = Tell(&end)) != 0) {
    dprintf("DOS_FILE::Size: Failure on Tell2 (ksRet == %lu)\n", static_cast<unsigned long>(rc));
    rc = KSERR_FILE_SIZE;
  } else if ((rc = Seek(static_cast<int64_t>(pos), KSFILE_SEEK_SET)) != 0) {
    // The length is known by now but is withheld, as the caller's position could not be restored.
    dprintf("DOS_FILE::Size: Failure on Seek2 (ksRet == %lu)\n", static_cast<unsigned long>(rc));
    rc = KSERR_FILE_SIZE;
  } else {
    *size = end;
  }
  dprintf("DOS_FILE::Size: (ksRet == %lu)\n", static_cast<unsigned long>(rc));
  return rc;
}

int DOS_FILE::SetSize(uint64_t) { return 0; }

// Works by path, so the file need not be open. "Normal" is Windows' mark for no attributes at all
// and is given as 0; SetAttributes turns 0 back into it.
int DOS_FILE::GetAttributes(uint32_t* attributes) {
  if (!attributes || !pszCompletePath) return KSERR_BAD_ARGUMENT;
  const DWORD a = GetFileAttributesA(pszCompletePath);
  if (a == INVALID_FILE_ATTRIBUTES) return KSERR_FILE_GET_ATTRIBUTES;
  *attributes = a == FILE_ATTRIBUTE_NORMAL ? 0 : a;
  return 0;
}

int DOS_FILE::SetAttributes(uint32_t attributes) {
  if (!pszCompletePath) return KSERR_BAD_ARGUMENT;
  return SetFileAttributesA(pszCompletePath, attributes ? attributes : FILE_ATTRIBUTE_NORMAL)
             ? 0
             : KSERR_FILE_SET_ATTRIBUTES;
}

// ---------------------------------------------------------------------------
// Plain host files.

HANDLE ksFileOpen(const char* path, const char* mode) {
  // Every failure gives null, not INVALID_HANDLE_VALUE, so callers have one value to test.
  if (!IsDrivePath(path)) return nullptr;
  HostFile info;
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  // Only the first letter counts: "wb" is the same as "w". A null mode or an unlisted letter opens
  // an existing file for reading.
  switch (mode ? mode[0] : 'r') {
    case 'a':
      access = GENERIC_READ | GENERIC_WRITE;
      // Unlike DOS_FILE's append, this creates a missing file.
      disposition = OPEN_ALWAYS;
      info.append = true;
      break;
    case 'd':
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      info.deleteOnClose = path;
      break;
    case 'w':
      access = GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      break;
    default:
      break;
  }
  HANDLE h = CreateFileA(path, access, FILE_SHARE_READ, nullptr, disposition, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  std::lock_guard<std::mutex> g(g_mu);
  // Assignment also replaces an entry left under a handle value that the system has given out
  // again.
  HostFiles()[h] = info;
  return h;
}

int ksFileClose(HANDLE file) {
  if (!file) return -1;
  HostFile info;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = HostFiles().find(file);
    if (it != HostFiles().end()) {
      info = it->second;
      // Erased before the handle is closed: afterwards another thread's ksFileOpen could receive
      // the same value, and its entry would be lost.
      HostFiles().erase(it);
    }
  }
  const BOOL ok = CloseHandle(file);
  // Deletion waits for the close, as the file was opened without delete sharing. Its outcome does
  // not affect the result.
  if (!info.deleteOnClose.empty()) DeleteFileA(info.deleteOnClose.c_str());
  return ok ? 0 : -1;
}

// Returns the bytes read; 0 stands for a failure as well as for the end of the file.
uint32_t ksFileRead(HANDLE file, void* buf, uint32_t length) {
  if (!file || !buf) return 0;
  DWORD got = 0;
  return ReadFile(file, buf, length, &got, nullptr) ? got : 0;
}

uint32_t ksFileWrite(HANDLE file, const void* buf, uint32_t length) {
  if (!file || !buf) return 0;
  bool append = false;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = HostFiles().find(file);
    // The flag is copied under the lock so that the write need not hold it. A handle not in the
    // table is written at its current position.
    append = it != HostFiles().end() && it->second.append;
  }
  if (append) SetFilePointerEx(file, 0, nullptr, FILE_END);
  DWORD got = 0;
  return WriteFile(file, buf, length, &got, nullptr) ? got : 0;
}

// ---------------------------------------------------------------------------
// The engine's debug log file: an existing file, every write at its end.

HANDLE osDebugLogOpen(const char* path) {
  if (!IsDrivePath(path)) return nullptr;
  HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

bool osDebugLogWrite(HANDLE log, const char* text, uint32_t length) {
  if (!log) return false;
  DWORD got = 0;
  // A newly opened handle stands at 0, so without this move the first write would overwrite the
  // start of the log.
  SetFilePointerEx(log, 0, nullptr, FILE_END);
  return WriteFile(log, text, length, &got, nullptr) && got == length;
}

void osDebugLogClose(HANDLE log) {
  // Null is accepted, so the result of a failed osDebugLogOpen can be passed in.
  if (log) CloseHandle(log);
}
