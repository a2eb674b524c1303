// The native back end's disks, volumes and machine: the disks
// "\Device\Harddisk%d\Partition0" read and written with synchronous NT file
// calls, the NT status conversion, the hold on the Windows partition while it
// is locked, the restart, and the local date and time.
#include <cctype>
#include <cstdio>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/le.h"
#include "engine/core/native/ksntdll.h"
#include "platform/nt/ntapi.h"
#include "platform/nt/ntsysinfo.h"

namespace {

// The longest transfer handed to the NT layer in one call: its length is a
// 32-bit byte count.
constexpr uint32_t kMaxSectorsPerCall = 0x400000;  // 2 GiB

// NT's geometry record: cylinders (64 bits), media type, tracks per cylinder,
// sectors per track, bytes per sector.
constexpr uint32_t kGeometrySize = 24;

int PhyIo(disk_info_tag* disk, uint32_t sector, void* buf, uint32_t count, bool write) {
  if (!disk || (!buf && count != 0)) return KSERR_BAD_ARGUMENT;
  uint8_t* p = static_cast<uint8_t*>(buf);
  uint32_t done = 0;
  while (done < count) {
    const uint32_t n = (count - done < kMaxSectorsPerCall) ? count - done : kMaxSectorsPerCall;
    IO_STATUS_BLOCK iosb;
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<int64_t>((static_cast<uint64_t>(sector) + done) * 512u);
    NTSTATUS st = write ? NtWriteFile(disk->hDevice, nullptr, nullptr, nullptr, &iosb, p + uint64_t{done} * 512,
                                      n * 512u, &offset, nullptr)
                        : NtReadFile(disk->hDevice, nullptr, nullptr, nullptr, &iosb, p + uint64_t{done} * 512,
                                     n * 512u, &offset, nullptr);
    if (st < 0) {
      dprintf(write ? "phyWrite: 2352 0x%08X %lu %lu\n" : "phyRead: 1986 0x%08X %lu %lu\n",
              static_cast<uint32_t>(st), static_cast<unsigned long>(sector), static_cast<unsigned long>(count));
      if (NT_ERROR(st)) return ksConvertNtStatusErr(st);
    }
    done += n;
  }
  return 0;
}

// The local time broken into its fields.
TIME_FIELDS LocalTimeFields() {
  LARGE_INTEGER sys, local;
  NtQuerySystemTime(&sys);
  RtlSystemTimeToLocalTime(&sys, &local);
  TIME_FIELDS tf{};
  RtlTimeToTimeFields(&local, &tf);
  return tf;
}

}  // namespace

// ---------------------------------------------------------------------------
// Library, disks and sector I/O.

int osOpenLibrary() {
  dprintf("kslib: OS WinNtBoot ?.?.\n");
  return 0;
}

int ksConvertNtStatusErr(NTSTATUS status) {
  const uint32_t s = static_cast<uint32_t>(status);
  const uint32_t r = (s == 1) ? 1u : s + 10000u;
  dprintf("\nOS Error %X converted to %X", s, r);
  return static_cast<int>(r);
}

int phyRead(disk_info_tag* disk, uint32_t sector, void* buf, uint32_t count) {
  return PhyIo(disk, sector, buf, count, false);
}

int phyWrite(disk_info_tag* disk, uint32_t sector, const void* buf, uint32_t count) {
  // The NT write call takes the buffer as const; PhyIo only reads it here.
  return PhyIo(disk, sector, const_cast<void*>(buf), count, true);
}

int phyVerify(disk_info_tag* disk, uint32_t sector, uint32_t count) {
  if (!disk) return KSERR_BAD_ARGUMENT;
  uint32_t done = 0;
  while (done < count) {
    const uint32_t n = (count - done < kMaxSectorsPerCall) ? count - done : kMaxSectorsPerCall;
    uint8_t info[kVerifyInformationBytes];
    put_le64(info, 0, (static_cast<uint64_t>(sector) + done) * 512u);
    put_le32(info, 8, n * 512u);
    IO_STATUS_BLOCK iosb;
    const NTSTATUS st =
        ZwDeviceIoControlFile(disk->hDevice, nullptr, nullptr, nullptr, &iosb, IOCTL_DISK_VERIFY, info, sizeof info,
                              nullptr, 0);
    if (NT_ERROR(st)) {
      dprintf("phyVerify: 0x%08X %lu %lu\n", static_cast<uint32_t>(st), static_cast<unsigned long>(sector),
              static_cast<unsigned long>(count));
      return ksConvertNtStatusErr(st);
    }
    done += n;
  }
  return 0;
}

uint32_t QueryNumDisksNtBoot() {
  SYSTEM_CONFIGURATION_INFORMATION info{};
  const NTSTATUS st = NtQuerySystemInformation(SystemConfigurationInformation, &info, sizeof info, nullptr);
  if (!NT_SUCCESS(st)) {
    dprintf("QueryNumDisksNtBoot: NtQuerySystemInformation failed %ld\n", static_cast<long>(st));
    return KS_MAX_DISKS;
  }
  return info.NumberOfDisks;
}

uint32_t osQueryNumDisks() { return QueryNumDisksNtBoot(); }

int osOpenDisk(uint32_t diskNum, HANDLE* handle, KS_DISK_GEOMETRY* geometry) {
  if (!handle || !geometry) return KSERR_BAD_ARGUMENT;
  *handle = nullptr;
  char name[64];
  std::snprintf(name, sizeof name, "\\Device\\Harddisk%lu\\Partition0", static_cast<unsigned long>(diskNum));
  ANSI_STRING ansi;
  RtlInitAnsiString(&ansi, name);
  UNICODE_STRING uname;
  NTSTATUS st = RtlAnsiStringToUnicodeString(&uname, &ansi, true);
  if (!NT_SUCCESS(st)) {
    dprintf("LibOpenDisk: 2750 RtlInitAnsiString failed\n");
    return ksConvertNtStatusErr(st);
  }
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &uname, OBJ_CASE_INSENSITIVE, nullptr);
  IO_STATUS_BLOCK iosb;
  HANDLE h = nullptr;
  st = NtCreateFile(&h, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &oa, &iosb, nullptr, 0,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  RtlFreeUnicodeString(&uname);
  if (!NT_SUCCESS(st) || !h) {
    if (NT_SUCCESS(st)) st = STATUS_INVALID_PARAMETER;  // no handle: count it as the open failing
    dprintf("LibOpenDisk: 2735 0x%08X %lu\n", static_cast<uint32_t>(st), static_cast<unsigned long>(diskNum));
    return ksConvertNtStatusErr(st);
  }

  uint8_t geo[kGeometrySize] = {};
  st = ZwDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, geo,
                             sizeof geo);
  const uint64_t cyls = get_le64(geo, 0);
  const uint32_t heads = get_le32(geo, 12);
  const uint32_t spt = get_le32(geo, 16);
  const uint32_t bps = get_le32(geo, 20);
  // Heads or sectors per track of 0 (or beyond the record's 16 bits) would
  // make every later CHS division meaningless: such a geometry is unreadable.
  if (!NT_SUCCESS(st) || iosb.Information != sizeof geo || cyls >= (1ull << 32) || bps != 512 || heads == 0 ||
      spt == 0 || heads > 0xFFFF || spt > 0xFFFF) {
    dprintf("LibOpenDisk: ZwDeviceIoControlFile failed %lu\n",
            static_cast<unsigned long>(NT_SUCCESS(st) ? 0u : static_cast<uint32_t>(st)));
    NtClose(h);
    return KS_OSDISK_END;
  }
  *handle = h;
  geometry->ullCylinders = cyls;
  geometry->ulHeads = heads;
  geometry->ulSectsPerTrack = spt;
  return 0;
}

void osCloseHandle(HANDLE handle) {
  if (handle) NtClose(handle);
}

// ---------------------------------------------------------------------------
// Volume locks.  Only the Windows partition is held through NT: the boot-time
// program runs before anything else could write the others.

int osLockVolume(partition_info_tag* pi) {
  if (!(pi->ulFlags & PI_WINDOWS)) {
    dprintf("\n OS lock only necessary for Windows partition.");
    pi->hVolume = nullptr;
    return 0;
  }
  if (!(pi->ulFlags & PI_OS_LETTER)) return KSERR_NO_DRIVE_LETTER;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(pi->cDriveLetter)));
  char16_t nameBuf[256] = {};
  UNICODE_STRING device;
  device.Length = 0;
  device.MaximumLength = sizeof nameBuf;
  device.Buffer = nameBuf;
  if (ntGetPhysicalDeviceNameFromDL(letter, &device) != 0) {
    dprintf("\nUnable to determine the physical device name for drive letter %c", letter);
    return KSERR_CANNOT_LOCK;
  }
  // Readers may share the volume; no one else may write it while we hold it.
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &device, OBJ_CASE_INSENSITIVE, nullptr);
  IO_STATUS_BLOCK iosb;
  HANDLE h = nullptr;
  const NTSTATUS st =
      NtCreateFile(&h, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &oa, &iosb, nullptr, 0, FILE_SHARE_READ, FILE_OPEN,
                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
  if (!NT_SUCCESS(st) || !h) return KSERR_CANNOT_LOCK;
  if (!NT_SUCCESS(iosb.Status)) {
    dprintf("\nNtCreate file failed failed with status = 0x%0x\n", static_cast<uint32_t>(iosb.Status));
    NtClose(h);
    return KSERR_CANNOT_LOCK;
  }
  pi->hVolume = h;
  dprintf("\n OS Lock handle == %X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(h)));
  return 0;
}

int osUnlockVolume(partition_info_tag* pi) {
  if ((pi->ulFlags & PI_WINDOWS) && pi->hVolume) {
    NtClose(pi->hVolume);
    pi->hVolume = nullptr;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Restart.

int ksRequestRestart(const char* who) {
  HANDLE token = nullptr;
  NTSTATUS st = NtOpenProcessToken(NtCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token);
  if (!NT_SUCCESS(st)) {
    dprintf("%s: NtOpenProcessToken failed %ld\n", who, static_cast<long>(st));
  } else {
    st = NtAdjustPrivilegesToken(token, false, SE_SHUTDOWN_PRIVILEGE, true);
    if (!NT_SUCCESS(st)) dprintf("%s: NtAdjustPrivilegesToken failed %ld\n", who, static_cast<long>(st));
    NtClose(token);
  }
  // The log is closed before the machine goes down, so that it is complete.
  ksDisableDebugMessages();
  st = NtShutdownSystem(ShutdownReboot);
  if (!NT_SUCCESS(st)) {
    dprintf("%s: NtShutdownSystem failed %ld\n", who, static_cast<long>(st));
    return ksConvertNtStatusErr(st);
  }
  return 0;
}

int ksReboot(const char* text) {
  dprintf("\nksReboot ...");
  const int rc = ksRequestRestart("ksReboot");
  if (rc != 0) return rc;
  // The restart is recorded: the program ends here, as the machine goes down.
  if (text) ksShowStr(text);
  ksExitProcess(KS_EXIT_RESTARTED);
  return KSERR_REBOOT_NOW;
}

// ---------------------------------------------------------------------------
// Date and time.

int ksDateGet(KS_DATE* date) {
  if (!date) return KSERR_BAD_ARGUMENT;
  const TIME_FIELDS tf = LocalTimeFields();
  date->ucDay = static_cast<uint8_t>(tf.Day);
  date->ucMonth = static_cast<uint8_t>(tf.Month);
  date->usYear = static_cast<uint16_t>(tf.Year);
  date->ucWeekday = static_cast<uint8_t>(tf.Weekday);
  return 0;
}

int ksTimeGet(KS_TIME* time) {
  if (!time) return KSERR_BAD_ARGUMENT;
  const TIME_FIELDS tf = LocalTimeFields();
  time->ucHour = static_cast<uint8_t>(tf.Hour);
  time->ucMinute = static_cast<uint8_t>(tf.Minute);
  time->ucSecond = static_cast<uint8_t>(tf.Second);
  time->ucHundredths = static_cast<uint8_t>(tf.Milliseconds / 10);
  return 0;
}

uint64_t ntfsGetCurrentTime() {
  LARGE_INTEGER sys;
  NtQuerySystemTime(&sys);
  return static_cast<uint64_t>(sys.QuadPart);
}
