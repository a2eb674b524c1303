/*
 * Maps a file mode to an open kind and keeps the handle, position and access of one host file in
 * step with the system calls of a derived class. Open must succeed before Seek is accepted, and
 * Close makes the object ready for another Open. The stored state changes only after the system
 * call for an open or a seek has succeeded.
 */
#include "engine/core/os/hostfile.h"

#include "engine/core/kernel/kserrtab.h"

bool HostOpenKindOf(uint32_t mode, HostOpenKind* kind) {
  switch (mode & KSFILE_OPEN_MASK) {
    case KSFILE_READ:
      *kind = HostOpenKind::kRead;
      return true;
    case KSFILE_READ_WRITE:
      *kind = HostOpenKind::kReadWrite;
      return true;
    case KSFILE_APPEND:
      *kind = HostOpenKind::kAppend;
      return true;
    case KSFILE_CREATE_NEW:
      *kind = HostOpenKind::kCreateNew;
      return true;
    case KSFILE_CREATE_ALWAYS:
      *kind = HostOpenKind::kCreateAlways;
      return true;
    default:
      return false;
  }
}

int HOST_FILE::Open() {
  if (Refuses(ulMode) || !pszCompletePath || hHandle) return KSERR_BAD_ARGUMENT;
  HostOpenKind kind;
  if (!HostOpenKindOf(ulMode, &kind)) return KSERR_BAD_ARGUMENT;
  HANDLE h = nullptr;
  const int rc = OpenSystem(kind, &h);
  if (rc != 0) return rc;
  if (!h) return KSERR_FILE_OPEN;
  hHandle = h;
  ullPosition = 0;
  // Every kind but kRead is recorded as write access, including kReadWrite.
  ulAccess = kind == HostOpenKind::kRead ? KSFILE_ACCESS_READ : KSFILE_ACCESS_WRITE;
  return 0;
}

int HOST_FILE::Close() {
  if (!hHandle) return 0;
  const bool ok = CloseSystem(hHandle);
  // Cleared even when the system's close failed, so a second Close returns 0 and does not use the
  // handle again.
  hHandle = nullptr;
  return ok ? 0 : KSERR_FILE_CLOSE;
}

int HOST_FILE::Seek(int64_t offset, uint32_t origin) {
  if (!hHandle) return KSERR_BAD_ARGUMENT;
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
      if (int rc = SystemSize(&size)) return rc;
      base = static_cast<int64_t>(size);
      break;
    }
    default:
      return KSERR_BAD_ARGUMENT;
  }
  int64_t target = 0;
  // From the end, 10 in a file of 1000 bytes gives 990, and -10 gives 1010.
  const bool overflow = origin == KSFILE_SEEK_END ? __builtin_sub_overflow(base, offset, &target)
                                                  : __builtin_add_overflow(base, offset, &target);
  if (overflow || target < 0) return KSERR_FILE_SEEK;
  if (!SeeksPastEnd()) {
    uint64_t size = 0;
    // A target equal to the size is accepted.
    if (SystemSize(&size) != 0 || static_cast<uint64_t>(target) > size) return KSERR_FILE_SEEK;
  }
  if (int rc = SetSystemPosition(static_cast<uint64_t>(target))) return rc;
  ullPosition = static_cast<uint64_t>(target);
  return 0;
}
