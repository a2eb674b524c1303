// The Win32 back end's disks and volumes: opening the physical drives,
// sector I/O, the Win32 error conversion, the lock of every lettered volume,
// the restart, and the local date and time.
#include <csignal>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/le.h"
#include "platform/win32/win32api.h"
#include "winlayer/os/w32os.h"
#include "winlayer/os/w32ntfsview.h"

namespace {

// The longest transfer handed to the system in one call: its length is a
// 32-bit byte count.
constexpr uint32_t kMaxSectorsPerCall = 0x400000;  // 2 GiB
constexpr uint32_t kGeometrySize = 24;
constexpr uint32_t kMaxPhysicalDrives = 32;

// Win32 errors with an engine status of their own.
struct ErrorMap {
  uint32_t win32;
  int status;
};
constexpr ErrorMap kErrorMap[] = {
    {0, 0},     {1, 702},   {6, 702},   {15, 702},  {87, 702},  {111, 702}, {117, 702}, {19, 41},
    {21, 44},   {142, 44},  {23, 45},   {27, 48},   {29, 49},   {88, 49},   {30, 50},   {31, 51},
    {33, 53},   {108, 53},  {119, 40},  {167, 27},
};

int PhyIo(disk_info_tag* disk, uint32_t sector, void* buf, uint32_t count, bool write) {
  if (!disk || !disk->hDevice || (!buf && count != 0)) return KSERR_BAD_ARGUMENT;
  uint8_t* p = static_cast<uint8_t*>(buf);
  uint32_t done = 0;
  while (done < count) {
    const uint32_t n = (count - done < kMaxSectorsPerCall) ? count - done : kMaxSectorsPerCall;
    const uint32_t at = sector + done;
    if (!SetFilePointerEx(disk->hDevice, static_cast<int64_t>(uint64_t{at} * 512u), nullptr, FILE_BEGIN)) {
      dprintf(write ? "phyWrite: 2179 %lu\n" : "phyRead: 1871 %lu\n", static_cast<unsigned long>(at));
      return ksConvertNtStatusErr(static_cast<NTSTATUS>(GetLastError()));
    }
    DWORD got = 0;
    const BOOL ok = write ? WriteFile(disk->hDevice, p + uint64_t{done} * 512, n * 512u, &got, nullptr)
                          : ReadFile(disk->hDevice, p + uint64_t{done} * 512, n * 512u, &got, nullptr);
    if (!ok) {
      const uint32_t e = GetLastError();
      dprintf(write ? "phyWrite: 2193 %lu %lu\n" : "phyRead: 1884 %lu %lu\n", static_cast<unsigned long>(at),
              static_cast<unsigned long>(n));
      const int rc = ksConvertNtStatusErr(static_cast<NTSTATUS>(e));
      // A general failure of a transfer is reported as the fault of its direction.
      if (rc == 51) return write ? 49 : 50;
      return rc != 0 ? rc : (write ? 49 : 50);
    }
    // Anything short of the whole transfer is a failure: the sectors past it
    // were never read or written.
    if (got != n * 512u) {
      dprintf(write ? "phyWrite: 2199 %lu %lu\n" : "phyRead: 1889 %lu %lu\n", static_cast<unsigned long>(at),
              static_cast<unsigned long>(n));
      return write ? 49 : 50;
    }
    done += n;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Library, disks and sector I/O.

namespace {

// Interrupt, break (the terminal's quit key here) and termination.
constexpr int kIgnoredSignals[] = {SIGINT, SIGQUIT, SIGTERM};

extern "C" void IgnoreSignal(int sig) {
  // Re-armed, as the run time resets a handler once it has run.
  std::signal(sig, IgnoreSignal);
}

}  // namespace

int osOpenLibrary() {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  const BOOL ok = GetVersionExA(&info);
  if (ok)
    dprintf("kslib: OS Win32 %u.%u.%u Platform=%u\n", info.dwMajorVersion, info.dwMinorVersion,
            info.dwBuildNumber & 0xFFFFu, info.dwPlatformId);
  if (!ok || info.dwPlatformId != VER_PLATFORM_WIN32_NT) return KSERR_UNSUPPORTED_OS;
  // An interrupt, break or termination in the middle of a disk change would
  // leave the tables half written: these signals are taken and dropped.
  for (int sig : kIgnoredSignals) std::signal(sig, IgnoreSignal);
  // The machine shows NTFS letters through the engine's NTFS code.
  w32InstallNtfsViews();
  return 0;
}

int ksConvertNtStatusErr(NTSTATUS status) {
  const uint32_t e = static_cast<uint32_t>(status);
  int r = static_cast<int>(e + 10000u);
  for (const ErrorMap& m : kErrorMap) {
    if (m.win32 == e) {
      r = m.status;
      break;
    }
  }
  dprintf("\nOS Error %X converted to %X", e, static_cast<uint32_t>(r));
  return r;
}

int phyRead(disk_info_tag* disk, uint32_t sector, void* buf, uint32_t count) {
  return PhyIo(disk, sector, buf, count, false);
}

int phyWrite(disk_info_tag* disk, uint32_t sector, const void* buf, uint32_t count) {
  return PhyIo(disk, sector, const_cast<void*>(buf), count, true);
}

// Read through a small buffer: the data is not wanted, only the medium's answer.
int phyVerify(disk_info_tag* disk, uint32_t sector, uint32_t count) {
  constexpr uint32_t kStep = 128;
  uint8_t scratch[kStep * 512];
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = count - done < kStep ? count - done : kStep;
    if (const int rc = PhyIo(disk, sector + done, scratch, n, false); rc != 0) return rc;
    done += n;
  }
  return 0;
}

uint32_t osQueryNumDisks() { return kMaxPhysicalDrives; }

int osOpenDisk(uint32_t diskNum, HANDLE* handle, KS_DISK_GEOMETRY* geometry) {
  if (!handle || !geometry) return KSERR_BAD_ARGUMENT;
  *handle = nullptr;
  char name[40];
  std::snprintf(name, sizeof name, "\\\\.\\PhysicalDrive%lu", static_cast<unsigned long>(diskNum));
  HANDLE q = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (q == INVALID_HANDLE_VALUE) {
    if (diskNum == 0) return ksConvertNtStatusErr(static_cast<NTSTATUS>(GetLastError()));
    return KS_OSDISK_END;
  }
  uint8_t geo[kGeometrySize] = {};
  DWORD got = 0;
  const BOOL ok = DeviceIoControl(q, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, geo, sizeof geo, &got, nullptr);
  const uint32_t error = ok ? 0 : GetLastError();
  CloseHandle(q);
  const uint64_t cyls = get_le64(geo, 0);
  const uint32_t media = get_le32(geo, 8);
  const uint32_t heads = get_le32(geo, 12);
  const uint32_t spt = get_le32(geo, 16);
  const uint32_t bps = get_le32(geo, 20);
  if (!ok) {
    if (error == 21) {
      dprintf("\nLibOpenDisk: %s is removable and a disk is not present.", name);
    } else {
      dprintf("LibOpenDisk: IOCTL.DRIVE.GEO failed %lu\n", static_cast<unsigned long>(error));
    }
    return KS_OSDISK_END;
  }
  if (media == 11) {
    dprintf("\nLibOpenDisk: %s is removable and a disk is present.", name);
    return KS_OSDISK_END;
  }
  // Heads or sectors per track of 0 (or beyond 16 bits) would make every CHS
  // division meaningless: such a drive is skipped like any unusable one.
  if (got != kGeometrySize || cyls >= (1ull << 32) || bps != 512 || media != kW32FixedMedia || heads == 0 ||
      spt == 0 || heads > 0xFFFF || spt > 0xFFFF) {
    dprintf("LibOpenDisk: IOCTL.DRIVE.GEO failed %lu\n", 0ul);
    return KS_OSDISK_END;
  }
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return diskNum == 0 ? ksConvertNtStatusErr(GetLastError()) : KS_OSDISK_END;
  *handle = h;
  geometry->ullCylinders = cyls;
  geometry->ulHeads = heads;
  geometry->ulSectsPerTrack = spt;
  return 0;
}

void osCloseHandle(HANDLE handle) {
  if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

// ---------------------------------------------------------------------------
// Volume locks: every lettered volume is held through Windows while locked.

int osLockVolume(partition_info_tag* pi) {
  if (!(pi->ulFlags & PI_OS_LETTER)) return KSERR_NO_DRIVE_LETTER;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(pi->cDriveLetter)));
  char name[8];
  std::snprintf(name, sizeof name, "\\\\.\\%c:", letter);
  dprintf("\n Locking file %s", name);
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    dprintf("ksLogLock: CreateFile failed = %u\n", GetLastError());
    return KSERR_CANNOT_LOCK;
  }
  DWORD got = 0;
  if (!DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr)) {
    dprintf("ksLogLock: FSCTL_LOCK_VOLUME failed = %u\n", GetLastError());
    CloseHandle(h);
    return KSERR_CANNOT_LOCK;
  }
  pi->hVolume = h;
  dprintf("\n OS Lock handle == %X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(h)));
  return 0;
}

int osUnlockVolume(partition_info_tag* pi) {
  if (!pi->hVolume) return 0;
  dprintf("\n OS Lock handle == %X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(pi->hVolume)));
  DWORD got = 0;
  const BOOL ok = DeviceIoControl(pi->hVolume, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr);
  if (!ok) dprintf("ksLogUnlock: FSCTL_UNLOCK_VOLUME failed = %u\n", GetLastError());
  if (!CloseHandle(pi->hVolume)) dprintf("ksLogUnlock: CloseHandle failed = %u\n", GetLastError());
  pi->hVolume = nullptr;
  return ok ? 0 : KSERR_CANNOT_UNLOCK;
}

// ---------------------------------------------------------------------------
// Restart.

int ksRequestRestart(const char* who) {
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    TOKEN_PRIVILEGES tp{};
    if (LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &tp.Luid)) {
      tp.PrivilegeCount = 1;
      tp.Attributes = SE_PRIVILEGE_ENABLED;
      AdjustTokenPrivileges(token, 0, &tp, 0, nullptr, nullptr);  // a refusal shows in ExitWindowsEx
    }
    CloseHandle(token);
  } else {
    dprintf("%s: OpenProcessToken failed %lu\n", who, static_cast<unsigned long>(GetLastError()));
  }
  // The log is closed before the machine goes down, so that it is complete.
  ksDisableDebugMessages();
  if (!ExitWindowsEx(EWX_REBOOT, 0)) {
    const uint32_t e = GetLastError();
    dprintf("%s: ExitWindowsEx failed %lu\n", who, static_cast<unsigned long>(e));
    return ksConvertNtStatusErr(static_cast<NTSTATUS>(e));
  }
  return 0;
}

int ksReboot(const char*) {
  dprintf("\nksReboot ...");
  // Windows ends the program through its own session end once the restart
  // is under way; a refused request is the caller's to handle.
  return ksRequestRestart("ksReboot");
}

// ---------------------------------------------------------------------------
// Date and time.

namespace {
bool LocalNow(std::tm* tm, int* hundredths) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  const time_t t = tv.tv_sec;
  *hundredths = static_cast<int>(tv.tv_usec / 10000);
  return localtime_r(&t, tm) != nullptr;
}
}  // namespace

int ksDateGet(KS_DATE* date) {
  if (!date) return KSERR_BAD_ARGUMENT;
  std::tm tm{};
  int h = 0;
  if (!LocalNow(&tm, &h)) return KSERR_UNEXPECTED;
  date->ucDay = static_cast<uint8_t>(tm.tm_mday);
  date->ucMonth = static_cast<uint8_t>(tm.tm_mon + 1);
  date->usYear = static_cast<uint16_t>(tm.tm_year + 1900);
  date->ucWeekday = static_cast<uint8_t>(tm.tm_wday);
  return 0;
}

int ksTimeGet(KS_TIME* time) {
  if (!time) return KSERR_BAD_ARGUMENT;
  std::tm tm{};
  int h = 0;
  if (!LocalNow(&tm, &h)) return KSERR_UNEXPECTED;
  time->ucHour = static_cast<uint8_t>(tm.tm_hour);
  time->ucMinute = static_cast<uint8_t>(tm.tm_min);
  time->ucSecond = static_cast<uint8_t>(tm.tm_sec);
  time->ucHundredths = static_cast<uint8_t>(h);
  return 0;
}
