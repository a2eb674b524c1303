// The native OS layer over NT's native calls: drive layout and partition
// information, device names and drive-letter links, the Windows directory,
// and the mount notices, which here do nearly nothing.
#include "engine/core/native/ksntdll.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/le.h"

namespace {

// Room of the UTF-16 strings that receive link targets (the link texts stay
// below 1024 bytes).
constexpr uint32_t kNameChars = 512;

// Plain ASCII ranges, so the result doesn't depend on the C locale.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// The cast comes first because toupper is undefined for negative values other than EOF, which a
// plain char above 0x7F can be.
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// A UTF-16 string with its own buffer, empty, as the name lookups want it.
struct NameBuf {
  char16_t chars[kNameChars] = {};
  UNICODE_STRING us;
  NameBuf() { Reset(); }
  // The link lookups refuse a target whose Length isn't 0, so a buffer that has held a name must
  // be reset before it is passed again.
  void Reset() {
    us.Length = 0;
    us.MaximumLength = sizeof chars;
    // The string points into this very object: a copied NameBuf would still name the first one's
    // characters, so pass it by reference or pass &us.
    us.Buffer = chars;
  }
};

// 8-bit text of a UTF-16 string, for the log and for path parsing (names of
// the object space are plain ASCII; anything else becomes '?').
std::string Narrow(const UNICODE_STRING* us) {
  std::string out;
  if (!us || !us->Buffer) return out;
  // Length counts bytes, not characters, and leaves out any terminator: 56 bytes are 28 UTF-16
  // units.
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
    // The last argument makes the runtime allocate the wide buffer, so it must be given back with
    // RtlFreeUnicodeString. When the conversion fails there is nothing to free, and ok stays false
    // to tell both the destructor and the caller.
    ok = NT_SUCCESS(RtlAnsiStringToUnicodeString(&us, &a, true));
  }
  ~WideName() {
    if (ok) RtlFreeUnicodeString(&us);
  }
  // Two copies would free the same buffer twice.
  WideName(const WideName&) = delete;
  WideName& operator=(const WideName&) = delete;
};

// Runs a device request that fills `buf`; the bytes returned in *got.
NTSTATUS DeviceQuery(HANDLE h, uint32_t code, void* buf, uint32_t length, uint64_t* got) {
  // The status block lives on this stack frame and no event is passed, so the handle must be open
  // for synchronous I/O: the request has to be finished when the call returns, or the byte count
  // read below would not be set yet.
  IO_STATUS_BLOCK iosb;
  const NTSTATUS st = ZwDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, code, nullptr, 0, buf, length);
  *got = NT_SUCCESS(st) ? iosb.Information : 0;
  return st;
}

}  // namespace

// ---------------------------------------------------------------------------
// Drive layout and partition information.

int ntGetDriveLayout(HANDLE disk, void* buf, uint32_t length) {
  uint64_t got = 0;
  const NTSTATUS st = DeviceQuery(disk, IOCTL_DISK_GET_DRIVE_LAYOUT, buf, length, &got);
  // A good status isn't enough: the byte count must reach the smallest layout and stay within the
  // caller's buffer before it is handed on as the length to print.
  if (NT_SUCCESS(st) && got >= NT_DRIVE_LAYOUT_MIN_SIZE && got <= length) {
    ntPrintDriveLayout(buf, static_cast<uint32_t>(got));
    return 0;
  }
  const int rc = ksConvertNtStatusErr(NT_SUCCESS(st) ? 0 : st);
  dprintf("\nntGetDriveLayout: IOCTL_DISK_GET_DRIVE_LAYOUT failed %lu\n",
          static_cast<unsigned long>(static_cast<uint32_t>(rc)));
  return rc;
}

// Needs a handle that is already open; ntGetPartitionInfoFromDL gets one from a drive letter.
// Success means that at least NT_PARTITION_INFO_SIZE bytes were filled in, which lets
// GetDriveAndSector read the starting offset without checking a length itself.
int ntGetPartitionInfo(HANDLE volume, void* buf, uint32_t length) {
  uint64_t got = 0;
  const NTSTATUS st = DeviceQuery(volume, IOCTL_DISK_GET_PARTITION_INFO, buf, length, &got);
  if (NT_SUCCESS(st) && got >= NT_PARTITION_INFO_SIZE) return 0;
  const int rc = ksConvertNtStatusErr(NT_SUCCESS(st) ? 0 : st);
  dprintf("\nntGetPartitionInfo: IOCTL_DISK_GET_PARTITION_INFO failed %lu\n",
          static_cast<unsigned long>(static_cast<uint32_t>(rc)));
  return rc;
}

// Resolves the letter to its device name, opens that device, queries it and closes it again. A
// letter without a link and a device that can't be opened both give KSERR_NT_PART_NOT_FOUND; once
// the device is open, the query's own code is returned.
int ntGetPartitionInfoFromDL(char letter, void* buf, uint32_t length) {
  NameBuf device;
  if (ntGetPhysicalDeviceNameFromDL(letter, &device.us) != 0) return KSERR_NT_PART_NOT_FOUND;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &device.us, OBJ_CASE_INSENSITIVE, nullptr);
  IO_STATUS_BLOCK iosb;
  HANDLE h = nullptr;
  // FILE_SYNCHRONOUS_IO_NONALERT gives DeviceQuery the synchronous handle it relies on, and that
  // option requires SYNCHRONIZE in the access mask. Sharing read and write lets the open coexist
  // with other handles on a volume in use.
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

// ---------------------------------------------------------------------------
// Device names and drive letters.

NTSTATUS ntGetPhysicalDeviceNameFromLogical(const char* linkPath, UNICODE_STRING* target) {
  // The target must come in empty, with a buffer of at least 512 bytes; a fresh NameBuf offers
  // 1024. A refused argument gives 1, which is not an NT error code, so compare the result with 0
  // to detect it.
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
  // Zeroing the whole buffer leaves no old characters behind the name; the query sets Length, and
  // that is what readers of the name go by.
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

// Works backwards by resolving each letter from C to Z and testing whether its target begins the
// device name, so a path below the device matches too. The first matching letter wins; A and B are
// not tried. Without a match the result is 1 and *letter is left alone.
int ntGetDLFromPhysicalDeviceName(const UNICODE_STRING* device, char* letter) {
  const std::string name = Narrow(device);
  if (device && device->Buffer && letter) {
    const uint32_t deviceChars = device->Length / 2u;
    for (char c = 'C'; c <= 'Z'; ++c) {
      // A new buffer for each letter, since the lookup accepts an empty one and the previous round
      // may have filled its own.
      NameBuf target;
      if (ntGetPhysicalDeviceNameFromDL(c, &target.us) != 0) continue;
      const uint32_t n = target.us.Length / 2u;
      // An empty target would match every device, and a longer one can't be a prefix; refusing it
      // also keeps the comparison below inside the device name.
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

// Makes the letter name \Device\Harddisk<diskNum>\Partition<partNum>. The numbers go into the name
// unchecked against the disks present, so a link can be made before anything has opened that
// partition.
int ntCreateSymbolicLink(char letter, int diskNum, int partNum) {
  if (!IsLetter(letter)) return KSERR_BAD_ARGUMENT;
  letter = Upper(letter);
  char link[8];
  std::snprintf(link, sizeof link, "\\??\\%c:", letter);
  char device[64];
  std::snprintf(device, sizeof device, "\\Device\\Harddisk%d\\Partition%d", diskNum, partNum);
  {
    // A letter that names this partition already is done; one that names
    // anything else is taken, as NT answers for an existing link.
    NameBuf existing;
    if (ntGetPhysicalDeviceNameFromDL(letter, &existing.us) == 0) {
      // Compared without regard to case, as object names are looked up here with
      // OBJ_CASE_INSENSITIVE.
      if (strcasecmp(Narrow(&existing.us).c_str(), device) == 0) return 0;
      dprintf("\nntCreateSymbolicLink: %s names %s already", link, Narrow(&existing.us).c_str());
      return ksConvertNtStatusErr(STATUS_OBJECT_NAME_COLLISION);
    }
  }
  WideName linkName(link);
  WideName targetName(device);
  if (!linkName.ok || !targetName.ok) return ksConvertNtStatusErr(STATUS_INVALID_PARAMETER);
  OBJECT_ATTRIBUTES oa;
  // OBJ_PERMANENT keeps the link alive after the handle is closed below; without it the letter
  // would vanish at NtClose. It is also why ntDeleteSymbolicLink must make the link temporary
  // first.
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
  // A non-letter, A and B count as nothing to delete and give 0, so a caller can't tell them from
  // a link that was removed.
  if (!IsLetter(letter) || up < 'C') return 0;
  char link[8];
  std::snprintf(link, sizeof link, "\\??\\%c:", up);
  dprintf("\nntDeleteSymbolicLink: %s ... ", link);
  WideName name(link);
  if (!name.ok) return ksConvertNtStatusErr(STATUS_INVALID_PARAMETER);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name.us, OBJ_CASE_INSENSITIVE, nullptr);
  HANDLE h = nullptr;
  // DELETE is the access that ZwMakeTemporaryObject needs on the handle.
  NTSTATUS st = ZwOpenSymbolicLinkObject(&h, DELETE, &oa);
  if (!NT_SUCCESS(st)) {
    dprintf(" Error 0x%08X in call to ZwOpenSymbolicLinkObject", static_cast<uint32_t>(st));
    return ksConvertNtStatusErr(st);
  }
  // This takes away the permanent mark; the name itself goes when the last handle is closed. The
  // order is therefore open, make temporary, close, and a failure of the first two leaves the link
  // in place.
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

// Takes 1 for A up to 26 for Z. The start sector comes from the partition information and the disk
// number from the text of the device name; every failure gives KSERR_NO_LETTER_PARTITION and
// leaves both outputs unwritten.
int GetDriveAndSector(int letterNum, int* diskNum, uint32_t* startSect) {
  if (letterNum < 1 || letterNum > 26) return KSERR_NO_LETTER_PARTITION;
  const char letter = static_cast<char>(letterNum + 64);
  uint8_t info[NT_PARTITION_INFO_SIZE] = {};
  if (ntGetPartitionInfoFromDL(letter, info, sizeof info) != 0) return KSERR_NO_LETTER_PARTITION;
  // Bytes to 512-byte sectors: an offset of 32256 gives sector 63. A start that doesn't fit 32
  // bits is refused rather than cut down.
  const uint64_t start = get_le64(info, PIO_STARTING_OFFSET) / 512;
  if (start > UINT32_MAX) return KSERR_NO_LETTER_PARTITION;

  char16_t nameBuf[512] = {};
  UNICODE_STRING name{};
  name.Length = 0;
  name.MaximumLength = sizeof nameBuf;
  name.Buffer = nameBuf;
  const NTSTATUS st = ntGetPhysicalDeviceNameFromDL(letter, &name);
  if (!NT_SUCCESS(st)) return KSERR_NO_LETTER_PARTITION;

  // The device name "\Device\Harddisk<n>\Partition<m>": every digit of n counts.
  std::string text;
  const uint32_t units = name.Length / 2 < 512 ? name.Length / 2 : 512;
  for (uint32_t i = 0; i < units; ++i) {
    const char16_t c = nameBuf[i];
    text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  static const char kPrefix[] = "\\Device\\Harddisk";
  const size_t plen = sizeof kPrefix - 1;
  if (text.size() <= plen || strncasecmp(text.c_str(), kPrefix, plen) != 0) return KSERR_NO_LETTER_PARTITION;
  uint32_t n = 0;
  size_t i = plen;
  // At most three digits are read, which keeps n small. For \Device\Harddisk12\Partition1 the
  // digits begin at index 16 and n becomes 12; a fourth digit stops the loop and is then refused
  // below, because it isn't a backslash.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && i < plen + 3; ++i) n = n * 10 + (text[i] - '0');
  if (i == plen || n >= KS_MAX_DISKS) return KSERR_NO_LETTER_PARTITION;
  if (i < text.size() && text[i] != '\\') return KSERR_NO_LETTER_PARTITION;

  dprintf("\n%c: => %s     starting sector: %X(%d)\r\n", letter, text.c_str(), static_cast<unsigned>(start),
          static_cast<int>(start));
  // Either output may be null when the caller needs just the other.
  if (diskNum) *diskNum = static_cast<int>(n);
  if (startSect) *startSect = static_cast<uint32_t>(start);
  return 0;
}

// Follows \SystemRoot to its device path and swaps the device part for a drive letter:
// \Device\Harddisk0\Partition1\WINNT becomes C:\WINNT if C: names that partition. Returns 0 on
// failure, else the size with the terminator, here 9.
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
    // The search starts at "Partition" so that the backslashes before it are passed over; the rest
    // begins with the one after the partition number. With nothing behind that number, the result
    // is just the letter and colon.
    const size_t slash = path.find('\\', part);
    if (slash != std::string::npos) rest = path.substr(slash);
  }
  const std::string result = std::string(1, letter) + ":" + rest;
  const uint32_t needed = static_cast<uint32_t>(result.size() + 1);
  // The same number comes back whether or not the text was copied, so the caller must compare it
  // with its own length before using buf.
  if (!buf || length < needed) return needed;
  std::memcpy(buf, result.c_str(), needed);
  return needed;
}

uint32_t GetSystemDirectory(char* buf, uint32_t length) {
  char windows[1024];
  const uint32_t n = GetWindowsDirectory(windows, sizeof windows);
  // A size above the local buffer means that nothing was copied into it, so it must not be read.
  if (n == 0 || n > sizeof windows) return 0;
  const std::string result = std::string(windows) + "\\system32";
  const uint32_t needed = static_cast<uint32_t>(result.size() + 1);
  // Unlike GetWindowsDirectory, a buffer that is null or too short gives 0 here, not the size
  // needed.
  if (!buf || length < needed) return 0;
  std::memcpy(buf, result.c_str(), needed);
  return needed;
}

int IsWindowsRunning() { return 1; }
int IsDosShellRunning() { return 0; }
// Nothing is on the network while the boot-time program runs.
int osIsNetworkDrive(char) { return 0; }

// ---------------------------------------------------------------------------
// Mount notices and the portable entry points.

int osNotifyMount(partition_info_tag*) { return 0; }
int osNotifyDelete(partition_info_tag*) { return 0; }
// Dismounts nothing: the answer is 0 for a partition already flagged PI_LOCKED, and a lock
// violation for one that isn't or for null.
int osNotifyDismount(partition_info_tag* pi) {
  return (pi && (pi->ulFlags & PI_LOCKED)) ? 0 : KSERR_LOCK_VIOLATION;
}
int osNotifyCreate(partition_info_tag*, int, char) { return 0; }

// The boot-time program writes every file system with the engine's writers.
int osFormatsItself(uint8_t) { return 0; }
// Goes with osFormatsItself, which answers 0 for every file system: formatting isn't offered at
// this layer.
int osFormatVolume(partition_info_tag*, uint8_t, const char*, uint32_t) { return KSERR_NOT_APPLICABLE; }

uint32_t osGetVersion() { return KS_NT_VERSION_WORD; }
