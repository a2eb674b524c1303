// The native OS layer over NT's native calls: drive layout and partition
// information, device names and drive-letter links, the Windows directory and
// partition, and the mount notices.
#include "engine/core/native/ksntdll.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksmem.h"

namespace {

// Room of the UTF-16 strings that receive link targets (the link texts stay
// below 1024 bytes).
constexpr uint32_t kNameChars = 512;

// Offsets of NT's partition-information record.
constexpr uint32_t PIO_STARTING_OFFSET = 0;
constexpr uint32_t PIO_PARTITION_LENGTH = 8;
constexpr uint32_t PIO_HIDDEN_SECTORS = 16;
constexpr uint32_t PIO_PARTITION_NUMBER = 20;
constexpr uint32_t PIO_PARTITION_TYPE = 24;
constexpr uint32_t PIO_BOOT_INDICATOR = 25;
constexpr uint32_t PIO_RECOGNIZED = 26;

uint32_t GetLe32(const uint8_t* b, size_t off) {
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
uint64_t GetLe64(const uint8_t* b, size_t off) {
  return static_cast<uint64_t>(GetLe32(b, off)) | (static_cast<uint64_t>(GetLe32(b, off + 4)) << 32);
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// A UTF-16 string with its own buffer, empty, as the name lookups want it.
struct NameBuf {
  char16_t chars[kNameChars] = {};
  UNICODE_STRING us;
  NameBuf() { Reset(); }
  void Reset() {
    us.Length = 0;
    us.MaximumLength = sizeof chars;
    us.Buffer = chars;
  }
};

// 8-bit text of a UTF-16 string, for the log and for path parsing (names of
// the object space are plain ASCII; anything else becomes '?').
std::string Narrow(const UNICODE_STRING* us) {
  std::string out;
  if (!us || !us->Buffer) return out;
  const uint32_t n = us->Length / 2u;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const char16_t c = us->Buffer[i];
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

// Opens a named object; the name is converted for the call.
struct WideName {
  UNICODE_STRING us{};
  bool ok = false;
  explicit WideName(const char* text) {
    ANSI_STRING a;
    RtlInitAnsiString(&a, text);
    ok = NT_SUCCESS(RtlAnsiStringToUnicodeString(&us, &a, true));
  }
  ~WideName() {
    if (ok) RtlFreeUnicodeString(&us);
  }
  WideName(const WideName&) = delete;
  WideName& operator=(const WideName&) = delete;
};

// Runs a device request that fills `buf`; the bytes returned in *got.
NTSTATUS DeviceQuery(HANDLE h, uint32_t code, void* buf, uint32_t length, uint64_t* got) {
  IO_STATUS_BLOCK iosb;
  const NTSTATUS st = ZwDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, code, nullptr, 0, buf, length);
  *got = NT_SUCCESS(st) ? iosb.Information : 0;
  return st;
}

// The drive layout into buf; *got the bytes NT returned.
int GetDriveLayoutSized(HANDLE disk, void* buf, uint32_t length, uint64_t* got) {
  const NTSTATUS st = DeviceQuery(disk, IOCTL_DISK_GET_DRIVE_LAYOUT, buf, length, got);
  if (NT_SUCCESS(st) && *got >= NT_DRIVE_LAYOUT_MIN_SIZE && *got <= length) {
    ntPrintDriveLayout(buf, static_cast<uint32_t>(*got));
    return 0;
  }
  const int rc = ksConvertNtStatusErr(NT_SUCCESS(st) ? 0 : st);
  dprintf("\nntGetDriveLayout: IOCTL_DISK_GET_DRIVE_LAYOUT failed %lu\n", static_cast<unsigned long>(static_cast<uint32_t>(rc)));
  return rc;
}

disk_info_tag* DiskByNumber(int diskNum) {
  disk_info_tag* d = nullptr;
  ksGetDiskInfo(&d);
  for (int guard = 0; d && guard < KS_MAX_DISKS; d = d->pNext, ++guard)
    if (d->usDiskNum == diskNum) return d;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Drive layout and partition information.

int ntGetDriveLayout(HANDLE disk, void* buf, uint32_t length) {
  uint64_t got = 0;
  return GetDriveLayoutSized(disk, buf, length, &got);
}

void ntPrintDriveLayout(const void* layout, uint32_t length) {
  if (!layout || length < NT_DRIVE_LAYOUT_HEADER_SIZE) return;
  const uint8_t* b = static_cast<const uint8_t*>(layout);
  const uint32_t count = GetLe32(b, 0);
  dprintf("\n\nPartitionCount: %lu", static_cast<unsigned long>(count));
  dprintf("\nSignature:      %08X\n", GetLe32(b, 4));
  dprintf("\n     Index    StartingOffset    PartitionLength   Hidden  Num  Typ  Boot  Recognized");
  const uint32_t fits = (length - NT_DRIVE_LAYOUT_HEADER_SIZE) / NT_PARTITION_INFO_SIZE;
  for (uint32_t i = 0; i < count && i < fits; ++i) {
    const uint8_t* r = b + NT_DRIVE_LAYOUT_HEADER_SIZE + i * NT_PARTITION_INFO_SIZE;
    const bool recognized = r[PIO_RECOGNIZED] != 0;
    dprintf("\n%10lu%18llu%19llu%9X  %02lu  %02lu  %02lu    %lu", static_cast<unsigned long>(i),
            static_cast<unsigned long long>(GetLe64(r, PIO_STARTING_OFFSET)),
            static_cast<unsigned long long>(GetLe64(r, PIO_PARTITION_LENGTH)),
            recognized ? GetLe32(r, PIO_HIDDEN_SECTORS) : 0u,
            static_cast<unsigned long>(GetLe32(r, PIO_PARTITION_NUMBER)),
            static_cast<unsigned long>(r[PIO_PARTITION_TYPE]), static_cast<unsigned long>(r[PIO_BOOT_INDICATOR]),
            static_cast<unsigned long>(r[PIO_RECOGNIZED]));
  }
}

int ntGetPartitionInfo(HANDLE volume, void* buf, uint32_t length) {
  uint64_t got = 0;
  const NTSTATUS st = DeviceQuery(volume, IOCTL_DISK_GET_PARTITION_INFO, buf, length, &got);
  if (NT_SUCCESS(st) && got >= NT_PARTITION_INFO_SIZE) return 0;
  const int rc = ksConvertNtStatusErr(NT_SUCCESS(st) ? 0 : st);
  dprintf("\nntGetPartitionInfo: IOCTL_DISK_GET_PARTITION_INFO failed %lu\n",
          static_cast<unsigned long>(static_cast<uint32_t>(rc)));
  return rc;
}

int ntGetPartitionInfoFromDL(char letter, void* buf, uint32_t length) {
  NameBuf device;
  if (ntGetPhysicalDeviceNameFromDL(letter, &device.us) != 0) return KSERR_NT_PART_NOT_FOUND;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &device.us, OBJ_CASE_INSENSITIVE, nullptr);
  IO_STATUS_BLOCK iosb;
  HANDLE h = nullptr;
  const NTSTATUS st = NtCreateFile(&h, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &oa, &iosb, nullptr, 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT,
                                   nullptr, 0);
  if (!NT_SUCCESS(st) || !h) {
    dprintf(" NtCreateFile(%c:) failed = %X\n", letter, static_cast<uint32_t>(st));
    return KSERR_NT_PART_NOT_FOUND;
  }
  const int rc = ntGetPartitionInfo(h, buf, length);
  NtClose(h);
  return rc;
}

int ntGetPartitionInfoFromStartSect(int diskNum, uint32_t startSect, void* buf, uint32_t length) {
  disk_info_tag* disk = DiskByNumber(diskNum);
  if (!disk) {
    dprintf("\nntGetPartitionInfoFromStartSect: Error invalid drive number.");
    return KSERR_NT_PART_NOT_FOUND;
  }
  constexpr uint32_t kLayoutSize = 20000;
  void* block = nullptr;
  int rc = ksGetMemory(kLayoutSize, &block);
  if (rc != 0) return rc;
  uint64_t got = 0;
  rc = GetDriveLayoutSized(disk->hDevice, block, kLayoutSize, &got);
  if (rc == 0) {
    const uint8_t* b = static_cast<const uint8_t*>(block);
    const uint32_t count = GetLe32(b, 0);
    const uint64_t fits = (got - NT_DRIVE_LAYOUT_HEADER_SIZE) / NT_PARTITION_INFO_SIZE;
    const uint64_t want = uint64_t{startSect} * 512u;
    rc = KSERR_NT_PART_NOT_FOUND;
    for (uint32_t i = 0; i < count && i < fits; ++i) {
      const uint8_t* r = b + NT_DRIVE_LAYOUT_HEADER_SIZE + uint64_t{i} * NT_PARTITION_INFO_SIZE;
      if (GetLe64(r, PIO_STARTING_OFFSET) != want) continue;
      if (buf) std::memcpy(buf, r, length < NT_PARTITION_INFO_SIZE ? length : NT_PARTITION_INFO_SIZE);
      rc = 0;
      break;
    }
    if (rc != 0) dprintf("\nntGetPartitionInfoFromStartSect: Error identifying the partition info struct.");
  }
  ksFreeMemory(&block);
  return rc;
}

// ---------------------------------------------------------------------------
// Device names and drive letters.

NTSTATUS ntGetPhysicalDeviceNameFromLogical(const char* linkPath, UNICODE_STRING* target) {
  if (!linkPath || !target || target->Length != 0 || target->MaximumLength < 512 || !target->Buffer) {
    dprintf(" Invalid unicode string.");
    return 1;
  }
  WideName name(linkPath);
  if (!name.ok) {
    dprintf(" Invalid unicode string.");
    return 1;
  }
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name.us, OBJ_CASE_INSENSITIVE, nullptr);
  HANDLE link = nullptr;
  NTSTATUS st = ZwOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_ALL_ACCESS, &oa);
  if (!NT_SUCCESS(st)) {
    dprintf(" Error %08X opening '%s'", static_cast<uint32_t>(st), linkPath);
    return st;
  }
  std::memset(target->Buffer, 0, target->MaximumLength);
  uint32_t returned = 0;
  st = ZwQuerySymbolicLinkObject(link, target, &returned);
  NtClose(link);
  if (NT_ERROR(st)) {
    dprintf(" Error %08X querying '%s'", static_cast<uint32_t>(st), linkPath);
    return st;
  }
  dprintf("\n\t%s -> %s\n", linkPath, Narrow(target).c_str());
  return 0;
}

NTSTATUS ntGetPhysicalDeviceNameFromDL(char letter, UNICODE_STRING* target) {
  char link[8];
  std::snprintf(link, sizeof link, "\\??\\%c:", letter);
  return ntGetPhysicalDeviceNameFromLogical(link, target);
}

int ntGetDLFromPhysicalDeviceName(const UNICODE_STRING* device, char* letter) {
  const std::string name = Narrow(device);
  if (device && device->Buffer && letter) {
    const uint32_t deviceChars = device->Length / 2u;
    for (char c = 'C'; c <= 'Z'; ++c) {
      NameBuf target;
      if (ntGetPhysicalDeviceNameFromDL(c, &target.us) != 0) continue;
      const uint32_t n = target.us.Length / 2u;
      if (n == 0 || n > deviceChars) continue;
      if (std::memcmp(target.us.Buffer, device->Buffer, n * sizeof(char16_t)) != 0) continue;
      // The target must name the whole device, not the start of a longer
      // name: "...\Partition1" is not the device of "...\Partition10\WINNT".
      if (n < deviceChars && device->Buffer[n] != u'\\') continue;
      *letter = c;
      dprintf("\nntGetDLFromPhysicalDeviceName (%s == %c:)", name.c_str(), c);
      return 0;
    }
  }
  dprintf("\nntGetDLFromPhysicalDeviceName (%s == *:)", name.c_str());
  return 1;
}

int ntCreateSymbolicLink(char letter, int diskNum, int partNum) {
  if (!IsLetter(letter)) return KSERR_BAD_ARGUMENT;
  letter = Upper(letter);
  {
    NameBuf existing;
    if (ntGetPhysicalDeviceNameFromDL(letter, &existing.us) == 0) return 0;
  }
  char link[8];
  std::snprintf(link, sizeof link, "\\??\\%c:", letter);
  char device[64];
  std::snprintf(device, sizeof device, "\\Device\\Harddisk%d\\Partition%d", diskNum, partNum);
  WideName linkName(link);
  WideName targetName(device);
  if (!linkName.ok || !targetName.ok) return ksConvertNtStatusErr(STATUS_INVALID_PARAMETER);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &linkName.us, OBJ_PERMANENT | OBJ_CASE_INSENSITIVE, nullptr);
  HANDLE h = nullptr;
  const NTSTATUS st = ZwCreateSymbolicLinkObject(&h, SYMBOLIC_LINK_ALL_ACCESS, &oa, &targetName.us);
  if (!NT_SUCCESS(st)) {
    dprintf("\nntCreateSymbolicLink: failed in call to ZwCreateSymbolicLinkObject: 0x%08X", static_cast<uint32_t>(st));
    return ksConvertNtStatusErr(st);
  }
  dprintf("\nntCreateSymbolicLink: %s --> %s", link, device);
  NtClose(h);
  return 0;
}

int ntDeleteSymbolicLink(char letter) {
  const char up = Upper(letter);
  if (!IsLetter(letter) || up < 'C') return 0;
  char link[8];
  std::snprintf(link, sizeof link, "\\??\\%c:", up);
  dprintf("\nntDeleteSymbolicLink: %s ... ", link);
  WideName name(link);
  if (!name.ok) return ksConvertNtStatusErr(STATUS_INVALID_PARAMETER);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name.us, OBJ_CASE_INSENSITIVE, nullptr);
  HANDLE h = nullptr;
  NTSTATUS st = ZwOpenSymbolicLinkObject(&h, DELETE, &oa);
  if (!NT_SUCCESS(st)) {
    dprintf(" Error 0x%08X in call to ZwOpenSymbolicLinkObject", static_cast<uint32_t>(st));
    return ksConvertNtStatusErr(st);
  }
  st = ZwMakeTemporaryObject(h);
  if (!NT_SUCCESS(st)) {
    dprintf(" Error 0x%08X in call to ZwMakeTemporaryObject", static_cast<uint32_t>(st));
    ZwClose(h);
    return ksConvertNtStatusErr(st);
  }
  st = ZwClose(h);
  if (!NT_SUCCESS(st)) {
    dprintf(" Error 0x%08X in call to ZwClose", static_cast<uint32_t>(st));
    return ksConvertNtStatusErr(st);
  }
  return 0;
}

int ntAssignDriveLetter(partition_info_tag* pi, char letter) {
  if (!pi || !pi->pDisk) return KSERR_BAD_ARGUMENT;
  uint32_t handle = 0;
  int rc = ksLogOpen(pi, &handle);
  if (rc != 0) return rc;
  rc = ksLogLock(handle);
  if (rc != 0) {
    ksLogClose(handle);
    return rc;
  }
  uint8_t info[NT_PARTITION_INFO_SIZE] = {};
  const bool lettered = IsLetter(pi->cDriveLetter);
  if (lettered && pi->hVolume) {
    rc = ntGetPartitionInfo(pi->hVolume, info, sizeof info);
    if (rc != 0) {
      ksLogUnlock(handle, 0);
      ksLogClose(handle);
      return rc;
    }
  } else {
    // Only the Windows partition holds a volume handle while locked; any other
    // partition is found in NT's layout by its disk and start.
    rc = ntGetPartitionInfoFromStartSect(pi->pDisk->usDiskNum, pi->ulStart, info, sizeof info);
  }
  if (rc == 0 && lettered) rc = ntDeleteSymbolicLink(pi->cDriveLetter);
  if (rc == 0)
    rc = ntCreateSymbolicLink(letter, pi->pDisk->usDiskNum, static_cast<int>(GetLe32(info, PIO_PARTITION_NUMBER)));
  ksLogUnlock(handle, 0);
  ksLogClose(handle);
  return rc;
}

uint32_t GetWindowsDirectory(char* buf, uint32_t length) {
  NameBuf device;
  NTSTATUS st = ntGetPhysicalDeviceNameFromLogical("\\SystemRoot", &device.us);
  if (st != 0) {
    dprintf("\nGetWindowsDirectory: Error %08X getting physical device name.", static_cast<uint32_t>(st));
    return 0;
  }
  char letter = 0;
  if (ntGetDLFromPhysicalDeviceName(&device.us, &letter) != 0) {
    dprintf("\nGetWindowsDirectory: Error %08X determining the Drive Letter.", 1u);
    return 0;
  }
  const std::string path = Narrow(&device.us);
  std::string rest;
  const size_t part = path.find("Partition");
  if (part != std::string::npos) {
    const size_t slash = path.find('\\', part);
    if (slash != std::string::npos) rest = path.substr(slash);
  }
  const std::string result = std::string(1, letter) + ":" + rest;
  const uint32_t needed = static_cast<uint32_t>(result.size() + 1);
  if (!buf || length < needed) return needed;
  std::memcpy(buf, result.c_str(), needed);
  return needed;
}

uint32_t GetSystemDirectory(char* buf, uint32_t length) {
  char windows[1024];
  const uint32_t n = GetWindowsDirectory(windows, sizeof windows);
  if (n == 0 || n > sizeof windows) return 0;
  const std::string result = std::string(windows) + "\\system32";
  const uint32_t needed = static_cast<uint32_t>(result.size() + 1);
  if (!buf || length < needed) return 0;
  std::memcpy(buf, result.c_str(), needed);
  return needed;
}

partition_info_tag* GetWindowsPartition() {
  disk_info_tag* d = nullptr;
  ksGetDiskInfo(&d);
  for (; d; d = d->pNext)
    for (partition_info_tag* pi = d->piFirst; pi; pi = pi->piNext)
      if (pi->ulFlags & PI_WINDOWS) {
        dprintf(" (pi == %0X)", static_cast<unsigned>(reinterpret_cast<uintptr_t>(pi)));
        return pi;
      }
  dprintf(" (pi == NULL)");
  return nullptr;
}

int SetWindowsPartition() {
  char windows[1024];
  const uint32_t n = GetWindowsDirectory(windows, sizeof windows);
  if (n != 0 && n <= sizeof windows) {
    const char letter = Upper(windows[0]);
    disk_info_tag* d = nullptr;
    ksGetDiskInfo(&d);
    for (; d; d = d->pNext)
      for (partition_info_tag* pi = d->piFirst; pi; pi = pi->piNext)
        if (IsLetter(pi->cDriveLetter) && Upper(pi->cDriveLetter) == letter) {
          pi->ulFlags |= PI_WINDOWS;
          return 0;
        }
  }
  dprintf("\nSetWindowsPartition error (pi not found)");
  return KSERR_NT_PART_NOT_FOUND;
}

int IsWindowsRunning() { return 1; }
int IsDosShellRunning() { return 0; }

// ---------------------------------------------------------------------------
// Mount notices and the portable entry points.

int ntQueryCanMount(uint8_t type, uint8_t fsType) {
  dprintf("\nntQueryCanMount ...");
  if ((type == 0x07 && fsType == FS_HPFS) || fsType == FS_FAT32) return 0;
  auto mountable = [](uint8_t t) {
    return t == 0x01 || t == 0x04 || t == 0x06 || t == 0x07 || t == 0x0B || t == 0x0C || t == 0x0E;
  };
  if (mountable(type & 0x7F)) return 1;
  if ((type & 0x80) && mountable(type & 0x3F)) return 1;  // fault-tolerant set members
  return 0;
}

int osQueryCanMount(uint8_t type, uint8_t fsType) { return ntQueryCanMount(type, fsType); }
int osNotifyMount(partition_info_tag*) { return 0; }
int osNotifyDelete(partition_info_tag*) { return 0; }
int osNotifyDismount(partition_info_tag* pi) {
  return (pi && (pi->ulFlags & PI_LOCKED)) ? 0 : KSERR_LOCK_VIOLATION;
}
int osNotifyCreate(partition_info_tag*, int, char) { return 0; }

int osAssignDriveLetter(partition_info_tag* pi, char letter) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  const int rc = ntAssignDriveLetter(pi, letter);
  pi->ulFlags |= PI_OS_LETTER;
  pi->cDriveLetter = letter;
  return rc;
}

uint32_t osGetVersion() { return KS_NT_VERSION_WORD; }
