// The boot selector's back end of the engine's OS layer: the library's start
// (the system's version, the signal handlers), the physical drives 0 to 7,
// sector I/O, Win32's error codes, the restart, the debug output, the heap
// and memory figures, and the local date and time.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/le.h"
#include "platform/win32/win32api.h"
#include "tools/bootsel/bootlib.h"

namespace {

// The largest transfer handed to the system at once: its byte count is 32 bits.
constexpr uint32_t kMaxSectorsPerCall = 0x400000;
constexpr uint32_t kGeometrySize = 24;
constexpr uint32_t kSectorBytes = 512;

struct ErrorMap {
  uint32_t win32;
  int code;
};
constexpr ErrorMap kErrorMap[] = {
    {0, 0},    {1, 702},  {6, 702},  {15, 702},  {87, 702},  {111, 702}, {117, 702},
    {19, 41},  {21, 44},  {142, 44}, {23, 45},   {27, 48},   {29, 49},   {88, 49},
    {30, 50},  {31, 51},  {33, 53},  {108, 53},  {119, 40},  {167, 27},
};

volatile std::sig_atomic_t g_signalsTaken = 0;

extern "C" void BootLibTakeSignal(int sig) {
  // Recorded and re-armed: an interrupted table write would leave the disk
  // half changed, so these requests never end the program.
  g_signalsTaken = g_signalsTaken + 1;
  std::signal(sig, BootLibTakeSignal);
}

void DebugSink(const char* text) {
  OutputDebugStringA(text);
  if (gulLibFlags & KSLIB_DEBUG) _cputs(text);
}

enum class Io { kRead, kWrite };

int PhyIo(disk_info_tag* disk, uint32_t sector, void* buf, uint32_t count, Io io) {
  if (!disk || !disk->hDevice || (!buf && count != 0)) return KSERR_BAD_ARGUMENT;
  const bool write = io == Io::kWrite;
  auto* p = static_cast<uint8_t*>(buf);
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = count - done < kMaxSectorsPerCall ? count - done : kMaxSectorsPerCall;
    const uint32_t at = sector + done;
    // The offset is a 64-bit product: sectors beyond 4 GB are read where they are.
    if (!SetFilePointerEx(disk->hDevice, static_cast<int64_t>(uint64_t{at} * kSectorBytes), nullptr, FILE_BEGIN)) {
      const uint32_t e = GetLastError();
      dprintf(write ? "phyWrite: 2179 %lu\n" : "phyRead: 1871 %lu\n", static_cast<unsigned long>(at));
      return BootLibConvertError(e);
    }
    DWORD got = 0;
    uint8_t* at8 = p + uint64_t{done} * kSectorBytes;
    // A short transfer is told by the error the system reports for it, if any.
    SetLastError(0);
    const BOOL ok = write ? WriteFile(disk->hDevice, at8, n * kSectorBytes, &got, nullptr)
                          : ReadFile(disk->hDevice, at8, n * kSectorBytes, &got, nullptr);
    int rc = 0;
    if (!ok) {
      const uint32_t e = GetLastError();
      dprintf(write ? "phyWrite: 2193 %lu %lu\n" : "phyRead: 1884 %lu %lu\n", static_cast<unsigned long>(at),
              static_cast<unsigned long>(n));
      rc = BootLibConvertError(e);
      if (rc == 0) rc = write ? 49 : 50;
    } else if (got != n * kSectorBytes) {
      // Nothing, or only part, was transferred: the rest never reached the disk.
      const uint32_t e = GetLastError();
      dprintf(write ? "phyWrite: 2199 %lu %lu\n" : "phyRead: 1889 %lu %lu\n", static_cast<unsigned long>(at),
              static_cast<unsigned long>(n));
      rc = e != 0 ? BootLibConvertError(e) : 0;
      if (rc == 0) rc = write ? 49 : 50;
    }
    // A general failure is reported as the fault of the transfer's direction.
    if (rc == 51) rc = write ? 49 : 50;
    if (rc != 0) return rc;
    done += n;
  }
  return 0;
}

uint32_t Clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

MEMORYSTATUS MemoryStatus() {
  MEMORYSTATUS st{};
  st.dwLength = sizeof st;
  GlobalMemoryStatus(&st);
  return st;
}

bool EnableShutdownPrivilege(const char* who) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    dprintf("%s: OpenProcessToken failed %lu\n", who, static_cast<unsigned long>(GetLastError()));
    return false;
  }
  TOKEN_PRIVILEGES tp{};
  bool ok = LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &tp.Luid) != 0;
  if (ok) {
    tp.PrivilegeCount = 1;
    tp.Attributes = SE_PRIVILEGE_ENABLED;
    // A privilege the user does not hold shows in the restart's own answer.
    ok = AdjustTokenPrivileges(token, 0, &tp, 0, nullptr, nullptr) != 0;
  }
  if (!ok) dprintf("%s: SeShutdownPrivilege not enabled %lu\n", who, static_cast<unsigned long>(GetLastError()));
  CloseHandle(token);
  return ok;
}

}  // namespace

const char* const kBootLibRestartMessage =
    "+--------------------------------------+\n"
    "| Vantorel was unable to reboot        |\n"
    "| your machine.  Please reboot your    |\n"
    "| machine now. (Press Ctrl-Alt-Del)    |\n"
    "+--------------------------------------+\n";

void BootLibInstallDebugOutput() { ksSetDebugSink(DebugSink); }

uint32_t BootLibSignalsTaken() { return static_cast<uint32_t>(g_signalsTaken); }

int BootLibConvertError(uint32_t win32Error) {
  int code = static_cast<int>(win32Error + 10000u);
  for (const ErrorMap& m : kErrorMap)
    if (m.win32 == win32Error) {
      code = m.code;
      break;
    }
  dprintf("OS Error %lu converted to %u\n", static_cast<unsigned long>(win32Error), static_cast<unsigned>(code));
  return code;
}

void ksSetRebootNeeded() { gulLibFlags |= KSLIB_REBOOT_NEEDED; }

// ---------------------------------------------------------------------------
// The OS layer.

int osOpenLibrary() {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  const BOOL ok = GetVersionExA(&info);
  if (ok)
    dprintf("kslib: OS Win32 %u.%u.%u Platform=%u\n", static_cast<unsigned>(info.dwMajorVersion),
            static_cast<unsigned>(info.dwMinorVersion), static_cast<unsigned>(info.dwBuildNumber & 0xFFFFu),
            static_cast<unsigned>(info.dwPlatformId));
  if (!ok || info.dwPlatformId != VER_PLATFORM_WIN32_NT) return KSERR_UNSUPPORTED_OS;
  for (int sig : {SIGINT, SIGQUIT, SIGTERM}) std::signal(sig, BootLibTakeSignal);
  return 0;
}

int ksConvertNtStatusErr(NTSTATUS status) { return BootLibConvertError(static_cast<uint32_t>(status)); }

int phyRead(disk_info_tag* disk, uint32_t sector, void* buf, uint32_t count) {
  return PhyIo(disk, sector, buf, count, Io::kRead);
}

int phyWrite(disk_info_tag* disk, uint32_t sector, const void* buf, uint32_t count) {
  return PhyIo(disk, sector, const_cast<void*>(buf), count, Io::kWrite);
}

int phyVerify(disk_info_tag* disk, uint32_t sector, uint32_t count) {
  constexpr uint32_t kStep = 64;
  static uint8_t scratch[kStep * kSectorBytes];
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = count - done < kStep ? count - done : kStep;
    if (const int rc = PhyIo(disk, sector + done, scratch, n, Io::kRead); rc != 0) return rc;
    done += n;
  }
  return 0;
}

uint32_t osQueryNumDisks() { return BOOTLIB_MAX_DRIVES; }

int osOpenDisk(uint32_t diskNum, HANDLE* handle, KS_DISK_GEOMETRY* geometry) {
  if (!handle || !geometry) return KSERR_BAD_ARGUMENT;
  *handle = nullptr;
  if (diskNum >= BOOTLIB_MAX_DRIVES) return KS_OSDISK_END;
  char name[32];
  std::snprintf(name, sizeof name, "\\\\.\\PhysicalDrive%u", static_cast<unsigned>(diskNum));
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const uint32_t e = GetLastError();
    return diskNum == 0 ? BootLibConvertError(e) : KS_OSDISK_END;
  }
  uint8_t geo[kGeometrySize] = {};
  DWORD got = 0;
  const BOOL ok = DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, geo, sizeof geo, &got, nullptr);
  const uint32_t error = ok ? 0 : GetLastError();
  const uint64_t cylinders = get_le64(geo, 0);
  const uint32_t heads = get_le32(geo, 12);
  const uint32_t spt = get_le32(geo, 16);
  const uint32_t bps = get_le32(geo, 20);
  // Heads or sectors per track of 0, or beyond 16 bits, would make every
  // cylinder-head-sector figure meaningless, and a drive of no whole cylinder
  // holds no partition: such drives are refused too.
  if (!ok || got != kGeometrySize || cylinders >= (uint64_t{1} << 32) || cylinders == 0 || bps != kSectorBytes ||
      heads == 0 || spt == 0 || heads > 0xFFFF || spt > 0xFFFF) {
    dprintf("LibOpenDisk: IOCTL.DRIVE.GEO failed %lu\n", static_cast<unsigned long>(error));
    CloseHandle(h);
    return KS_OSDISK_END;
  }
  *handle = h;
  geometry->ullCylinders = cylinders;
  geometry->ulHeads = heads;
  geometry->ulSectsPerTrack = spt;
  return 0;
}

void osCloseHandle(HANDLE handle) {
  if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

// The boot selector changes only table sectors and holds no volume: a lock
// asked of this edition is refused rather than pretended.
int osLockVolume(partition_info_tag*) { return KSERR_CANNOT_LOCK; }
int osUnlockVolume(partition_info_tag*) { return 0; }

int ksRequestRestart(const char* who) {
  EnableShutdownPrivilege(who);
  ksDisableDebugMessages();
  if (!ExitWindowsEx(EWX_REBOOT, 0)) {
    const uint32_t e = GetLastError();
    dprintf("%s: ExitWindowsEx failed %lu\n", who, static_cast<unsigned long>(e));
    return BootLibConvertError(e);
  }
  return 0;
}

int ksReboot(const char* text) {
  if (ksRequestRestart("ksReboot") == 0) {
    // The restart is recorded: the program ends as Windows would end it.
    std::fflush(stdout);
    std::exit(0);
  }
  // The restart did not come: after a while the user is asked to restart.
  Sleep(60000);
  _cputs(text ? text : kBootLibRestartMessage);
  // Waits for the user's restart; keys change nothing.  Without a console to
  // read from (the input has ended) nobody can restart here, and the program
  // ends saying a restart is due.
  while (_getch() >= 0) {
  }
  std::exit(KSERR_REBOOT_NOW);
}

int ksDateGet(KS_DATE* date) {
  if (!date) return KSERR_BAD_ARGUMENT;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (!localtime_r(&now, &tm)) return KSERR_UNEXPECTED;
  date->ucDay = static_cast<uint8_t>(tm.tm_mday);
  date->ucMonth = static_cast<uint8_t>(tm.tm_mon + 1);
  date->usYear = static_cast<uint16_t>(tm.tm_year + 1900);
  date->ucWeekday = static_cast<uint8_t>(tm.tm_wday);
  return 0;
}

int ksTimeGet(KS_TIME* time) {
  if (!time) return KSERR_BAD_ARGUMENT;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const std::time_t now = ts.tv_sec;
  std::tm tm{};
  if (!localtime_r(&now, &tm)) return KSERR_UNEXPECTED;
  time->ucHour = static_cast<uint8_t>(tm.tm_hour);
  time->ucMinute = static_cast<uint8_t>(tm.tm_min);
  time->ucSecond = static_cast<uint8_t>(tm.tm_sec);
  time->ucHundredths = static_cast<uint8_t>(ts.tv_nsec / 10000000);
  return 0;
}

// ---------------------------------------------------------------------------
// Memory: the process heap under the engine's checked blocks.

void* osHeapAlloc(uint32_t size) { return HeapAlloc(GetProcessHeap(), 0, size); }

bool osHeapFree(void* block) {
  // Only a block the heap handed out and still holds is freed.
  if (!block || !HeapValidate(GetProcessHeap(), 0, block)) return false;
  return HeapFree(GetProcessHeap(), 0, block) != 0;
}

int CheckPtr(void* p) { return p && HeapValidate(GetProcessHeap(), 0, p) ? 0 : KSERR_BAD_POINTER; }

uint32_t QueryCorePhys() { return Clamp32(MemoryStatus().dwTotalPhys); }

uint32_t ksQueryCoreAvail() {
  if (LibOpenMem() != 0) return 0;
  return Clamp32(MemoryStatus().dwAvailPhys);
}

uint32_t ksQueryCoreOpt() {
  const uint32_t avail = ksQueryCoreAvail();
  return avail - avail / 4;
}
