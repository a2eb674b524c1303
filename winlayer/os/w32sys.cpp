// The Win32 back end's system services: drive layouts and partition records,
// drive-letter definitions, telling Windows about new and deleted partitions,
// the Windows directory and the version word.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/le.h"
#include "engine/core/os/osdevice.h"
#include "platform/win32/win32api.h"
#include "winlayer/os/w32os.h"

namespace {

using ul = unsigned long;

// The drive-layout buffer the engine passes: room for 624 records.
constexpr uint32_t kLayoutBuffer = 20000;
// Put into an entry's number before the layout is set, to see whether Windows
// numbered it.
constexpr uint32_t kMarkerNumber = 0x075BC371;

// Turns a Win32 error number into an engine status by handing it to the NT-status converter with a
// cast. The device and drive-letter calls below report their system errors through here, so
// callers see one kind of code.
int Converted(uint32_t e) { return ksConvertNtStatusErr(static_cast<NTSTATUS>(e)); }

// The cast to unsigned char matters because toupper is undefined for negative values, which a
// plain char above 127 can hold.
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// The device name of "X:"; empty when Windows has none.
std::string DeviceOf(char letter) {
  char dev[3] = {Upper(letter), ':', 0};
  char target[512] = {};
  // Windows fills the buffer with a list of zero-terminated strings, the current mapping first.
  // Building the string from the array stops at the first terminator, so older mappings of the
  // letter are dropped.
  if (QueryDosDeviceA(dev, target, sizeof target) == 0) return std::string();
  return target;
}

}  // namespace

// ---------------------------------------------------------------------------
// Drive layout and partition information.

int ntGetDriveLayout(HANDLE disk, void* buf, uint32_t length) {
  // Reads the disk's layout into the caller's buffer and dumps it to the debug log. A call that
  // succeeds but returns fewer than 36 bytes, or claims more than the buffer holds, is treated as
  // a failure, so callers can read the entry count after a 0 return.
  DWORD got = 0;
  if (DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, buf, length, &got, nullptr) &&
      got >= 36 && got <= length) {
    ntPrintDriveLayout(buf, got);
    return 0;
  }
  const uint32_t e = GetLastError();
  dprintf("\nntGetDriveLayout: IOCTL_DISK_GET_DRIVE_LAYOUT failed %lu\n", static_cast<ul>(e));
  // A rejected short answer may leave the last error at 0. The fallback 31 gives the converter a
  // nonzero code in that case.
  return Converted(e ? e : 31);
}

int ntSetDriveLayout(HANDLE disk, void* buf, uint32_t length) {
  // The layout is logged before the call, so the log shows what was sent even when Windows refuses
  // it.
  ntPrintDriveLayout(buf, length);
  DWORD got = 0;
  // The same buffer serves as input and output, so the caller's records may come back changed.
  // ntNotifyCreate reads the layout afresh afterwards instead of relying on what is left here.
  if (DeviceIoControl(disk, IOCTL_DISK_SET_DRIVE_LAYOUT, buf, length, buf, length, &got, nullptr) && got >= 36)
    return 0;
  const uint32_t e = GetLastError();
  dprintf("\nntSetDriveLayout: IOCTL_DISK_SET_DRIVE_LAYOUT failed %lu\n", static_cast<ul>(e));
  // Converted like every other system error: a raw Win32 number would read as
  // an engine status of another meaning.
  return Converted(e ? e : 31);
}

int ntGetPartitionInfo(HANDLE volume, void* buf, uint32_t length) {
  DWORD got = 0;
  if (DeviceIoControl(volume, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, buf, length, &got, nullptr) &&
      got >= NT_PARTITION_INFO_SIZE)
    return 0;
  const uint32_t e = GetLastError();
  dprintf("\nntGetPartitionInfo: IOCTL_DISK_GET_PARTITION_INFO failed %lu\n", static_cast<ul>(e));
  return Converted(e ? e : 31);
}

int ntGetPartitionInfoFromDL(char letter, void* buf, uint32_t length) {
  const char up = Upper(letter);
  char root[4] = {up, ':', '\\', 0};
  // The root form with the backslash is what GetDriveType expects. Removable, network and CD
  // drives, and letters not in use, stop here before a volume is opened.
  if (GetDriveTypeA(root) != DRIVE_FIXED) return KSERR_NT_PART_NOT_FOUND;
  char name[8];
  std::snprintf(name, sizeof name, "\\\\.\\%c:", up);
  // The name has no trailing backslash, as in \\.\C:, which opens the volume itself and not its
  // root directory. Both share flags are needed because a mounted volume is normally in use by
  // others.
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    dprintf(" Unable to open partition %c\n", up);
    return KSERR_NT_PART_NOT_FOUND;
  }
  const int rc = ntGetPartitionInfo(h, buf, length);
  CloseHandle(h);
  return rc;
}

// ---------------------------------------------------------------------------
// Drive letters.

int ntCreateSymbolicLink(char letter, int diskNum, int partNum) {
  char dev[3] = {Upper(letter), ':', 0};
  char target[64];
  // Disk and partition numbers go in as decimal, so disk 1 and partition 2 give
  // \Device\Harddisk1\Partition2. GetDriveAndSector reads the disk number back out of the same
  // form.
  std::snprintf(target, sizeof target, "\\Device\\Harddisk%d\\Partition%d", diskNum, partNum);
  dprintf("\nntCreateSymbolicLink: %s --> %s", dev, target);
  // A letter that already names this partition is left as it is.
  if (strcasecmp(DeviceOf(letter).c_str(), target) == 0) return 0;
  // The raw flag makes Windows take the target as an NT device path. Without it the string would
  // be treated as a DOS path and the letter would point elsewhere.
  if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, dev, target)) {
    const uint32_t e = GetLastError();
    dprintf("\nntCreateSymbolicLink: DefineDosDevice error %lu\n", static_cast<ul>(e));
    return Converted(e);
  }
  return 0;
}

int ntDeleteSymbolicLink(char letter) {
  const char up = Upper(letter);
  // Letters outside C to Z, including A, B and the '*' used for no letter, are left alone and
  // count as success.
  if (up < 'C' || up > 'Z') return 0;
  char dev[3] = {up, ':', 0};
  dprintf("\nntDeleteSymbolicLink: %s ...", dev);
  if (!DefineDosDeviceA(DDD_REMOVE_DEFINITION, dev, nullptr)) {
    const uint32_t e = GetLastError();
    if (e == w32err::kFileNotFound) return 0;  // nothing to remove
    dprintf(" DefineDosDevice error %lu\n", static_cast<ul>(e));
    return Converted(e);
  }
  return 0;
}

// Finds the disk number and first sector behind a letter, counted from 1 for A, so 3 means C. The
// sector comes from the volume's partition information and the disk number from the text of its
// device name. The outputs may be null and are written only on success.
int GetDriveAndSector(int letterNum, int* diskNum, uint32_t* startSect) {
  if (letterNum < 1 || letterNum > 26) return KSERR_NO_LETTER_PARTITION;
  const char letter = static_cast<char>('A' + letterNum - 1);
  uint8_t info[NT_PARTITION_INFO_SIZE] = {};
  if (ntGetPartitionInfoFromDL(letter, info, sizeof info) != 0) return KSERR_NO_LETTER_PARTITION;
  // The offset is in bytes and is counted in 512-byte units: 32256 becomes sector 63. A start that
  // does not fit in 32 bits is refused next, so the cast at the end loses nothing.
  const uint64_t start = get_le64(info, PIO_STARTING_OFFSET) / 512;
  if (start > UINT32_MAX) return KSERR_NO_LETTER_PARTITION;
  const std::string text = DeviceOf(letter);
  if (text.empty()) {
    dprintf("GetDriveAndSector: QueryDosDevice failed = %u\n", GetLastError());
    return KSERR_NO_DRIVE_LETTER;
  }
  // "\Device\Harddisk<n>\Partition<m>": every digit of n counts.
  static const char kPrefix[] = "\\Device\\Harddisk";
  const size_t plen = sizeof kPrefix - 1;
  if (text.size() <= plen || strncasecmp(text.c_str(), kPrefix, plen) != 0) return KSERR_NO_LETTER_PARTITION;
  uint32_t n = 0;
  size_t i = plen;
  // At most three digits are read, which keeps n from overflowing. For
  // \Device\Harddisk12\Partition1 the loop leaves n at 12 and i on the backslash. A fourth digit
  // would remain at i and fail the backslash test below, as would an empty number through i ==
  // plen.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && i < plen + 3; ++i) n = n * 10 + (text[i] - '0');
  if (i == plen || n >= KS_MAX_DISKS || (i < text.size() && text[i] != '\\')) return KSERR_NO_LETTER_PARTITION;
  dprintf("\n%c: => drive %d  starting sector: %X(%d)\r\n", letter, static_cast<int>(n),
          static_cast<unsigned>(start), static_cast<int>(start));
  if (diskNum) *diskNum = static_cast<int>(n);
  if (startSect) *startSect = static_cast<uint32_t>(start);
  return 0;
}

// ---------------------------------------------------------------------------
// The running system.

uint32_t GetWindowsDirectory(char* buf, uint32_t length) {
  const DWORD n = GetWindowsDirectoryA(buf, length);
  if (n == 0) return 0;
  return n < length ? n + 1 : n;  // with the terminator; the size needed when short
}

uint32_t GetSystemDirectory(char* buf, uint32_t length) {
  const DWORD n = GetSystemDirectoryA(buf, length);
  // Unlike GetWindowsDirectory above, a buffer that is too short gives 0, not the size needed. On
  // success the count includes the terminator, so a path of 19 characters returns 20.
  if (n == 0 || n >= length) return 0;
  return n + 1;
}

int IsWindowsRunning() { return 1; }
int IsDosShellRunning() { return 0; }

int osIsNetworkDrive(char letter) {
  const char root[4] = {letter, ':', '\\', '\0'};
  return GetDriveTypeA(root) == DRIVE_REMOTE ? 1 : 0;
}

uint32_t osGetVersion() {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExA(&info)) return 0;
  if (info.dwPlatformId == VER_PLATFORM_WIN32_NT) {
    // Only the major version counts, so 5.0, 5.1 and 5.2 give the same word. A major version
    // outside 3 to 5 gives 0, the same answer as a failed query.
    switch (info.dwMajorVersion) {
      case 3: return 0x10000;
      case 4: return 0x20000;
      case 5: return 0x40000;
      default: return 0;
    }
  }
  if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
    if (info.dwMajorVersion != 4) return 0;
    // On the 4.x line any nonzero minor version, such as 4.10 or 4.90, gives 1024. Minor version 0
    // is split further by the service text.
    if (info.dwMinorVersion != 0) return 1024;
    // The letter may stand first or after one other character, so both places are tested. A text
    // of " B" gives 512, while " A" or an empty text gives 256. The second character is taken as 0
    // when the first one ends the string.
    const char c0 = info.szCSDVersion[0], c1 = c0 ? info.szCSDVersion[1] : 0;
    const bool osr2 = (Upper(c0) > 'A' && std::isalpha(static_cast<unsigned char>(c0))) ||
                      (Upper(c1) > 'A' && std::isalpha(static_cast<unsigned char>(c1)));
    return osr2 ? 512 : 256;
  }
  return 0;
}

uint32_t ntGetAvailDriveLetters() { return GetLogicalDrives(); }
uint32_t osGetAvailDriveLetters() { return ntGetAvailDriveLetters(); }

int IsWindowsDrive(char letter) {
  char dir[260] = {};
  const DWORD n = GetWindowsDirectoryA(dir, sizeof dir);
  // A path that did not fit leaves n at or above the buffer size, and the answer is then 0.
  return n > 0 && n < sizeof dir && dir[0] == letter ? 1 : 0;
}

int ntIsServer() {
  dprintf("\nntIsServer ...");
  char sys[260] = {};
  const DWORD n = GetSystemDirectoryA(sys, sizeof sys);
  if (n == 0 || n >= sizeof sys) {
    dprintf("\nntIsServer: GetSystemDirectory error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  // The full path under the system directory keeps the loader from searching other directories for
  // the library.
  const std::string path = std::string(sys) + "\\ntdll.dll";
  HMODULE lib = LoadLibraryA(path.c_str());
  if (!lib) {
    dprintf("\nntIsServer: LoadLibrary error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  using ProductTypeFn = uint8_t (*)(NT_PRODUCT_TYPE*);
  auto query = reinterpret_cast<ProductTypeFn>(GetProcAddress(lib, "RtlGetNtProductType"));
  if (!query) {
    dprintf("\nntIsServer: GetProcAddress error %lu\n", static_cast<unsigned long>(GetLastError()));
    FreeLibrary(lib);
    return 1;
  }
  // The query's own result is not looked at. If it leaves the type untouched, the 0 set here
  // differs from 1 and the answer is 1, in line with the failure paths above.
  NT_PRODUCT_TYPE type = 0;
  query(&type);
  FreeLibrary(lib);
  return type != 1 ? 1 : 0;
}
int osIsServer() { return ntIsServer(); }

int ntIsAdmin() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 0;
  DWORD need = 0;
  // This first call is expected to fail for lack of room; its purpose is to put the size needed
  // into need, which stays 0 if nothing could be learnt.
  GetTokenInformation(token, TokenGroups, nullptr, 0, &need);
  // A token's groups are a few hundred bytes; anything vast is no answer.
  int admin = 0;
  if (need >= sizeof(TOKEN_GROUPS) && need <= (1u << 16)) {
    // Elements of 64 bits give the buffer the alignment that the pointers inside TOKEN_GROUPS
    // need. The size is rounded up, so 100 bytes take 13 elements.
    std::vector<uint64_t> buf((need + 7) / 8);
    DWORD got = 0;
    PSID admins = nullptr;
    if (GetTokenInformation(token, TokenGroups, buf.data(), need, &got) &&
        AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                 0, 0, 0, 0, 0, &admins)) {
      const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf.data());
      // The group count is capped by what fits in the buffer, so the loop stays inside it whatever
      // count the record holds.
      const DWORD room = static_cast<DWORD>((need - offsetof(TOKEN_GROUPS, Groups)) / sizeof(SID_AND_ATTRIBUTES));
      const DWORD count = groups->GroupCount < room ? groups->GroupCount : room;
      for (DWORD i = 0; i < count && !admin; ++i)
        if (EqualSid(groups->Groups[i].Sid, admins)) admin = 1;
      FreeSid(admins);
    }
  }
  CloseHandle(token);
  return admin;
}

// ---------------------------------------------------------------------------
// Telling Windows about partition changes.

int ntQueryIsMounted(partition_info_tag* pi) {
  if (!pi || !std::isalpha(static_cast<unsigned char>(pi->cDriveLetter))) return 0;
  if (DeviceOf(pi->cDriveLetter).empty()) {
    dprintf("\nntQueryIsMounted: QueryDosDevice failed. Drive %c: is not mounted", pi->cDriveLetter);
    return 0;
  }
  return 1;
}

int ntNotifyDismount(partition_info_tag* pi) {
  dprintf("\nntNotifyDismount ...");
  // A partition without a mounted letter needs no dismount and counts as success, which lets
  // ntNotifyDelete go on to the layout for such partitions.
  if (!pi || !ntQueryIsMounted(pi)) return 0;
  DWORD got = 0;
  if (!pi->hVolume || !DeviceIoControl(pi->hVolume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr)) {
    // With no volume handle there was no system call and so no last error to read; access denied
    // is reported in its place.
    const uint32_t e = pi->hVolume ? GetLastError() : w32err::kAccessDenied;
    dprintf("\nntNotifyDismount: FSCTL_DISMOUNT_VOLUME failed %08X\n", e);
    return Converted(e);
  }
  // The letter is removed only after the dismount succeeded, so a failed dismount leaves the
  // letter in place.
  return ntDeleteSymbolicLink(pi->cDriveLetter);
}

// Dismounts the partition, then reads the disk's layout and sets it again with each entry
// renumbered from 0 and marked for rewriting. A failed dismount ends the work before the layout is
// touched. The deleted partition is not looked for in the layout here.
int ntNotifyDelete(partition_info_tag* pi) {
  dprintf("\nntNotifyDelete ...");
  if (!pi || !pi->pDisk) return KSERR_BAD_ARGUMENT;
  int rc = ntNotifyDismount(pi);
  if (rc == 0) {
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kLayoutBuffer]);
    if (!buf) return KSERR_NO_MEMORY;
    rc = ntGetDriveLayout(pi->pDisk->hDevice, buf.get(), kLayoutBuffer);
    if (rc != 0) {
      dprintf("\nntNotifyDelete: IOCTL_DISK_GET_DRIVE_LAYOUT(1) failed %lu\n", static_cast<ul>(rc));
    } else {
      const uint32_t count = get_le32(buf.get(), 0);
      // The division rounds down, so a partial record at the buffer's end is not counted. Capping
      // the count from Windows with it keeps the writes below inside the buffer.
      const uint32_t room = (kLayoutBuffer - NT_DRIVE_LAYOUT_HEADER_SIZE) / NT_PARTITION_INFO_SIZE;
      const uint32_t n = count < room ? count : room;
      for (uint32_t i = 0; i < n; ++i) {
        uint8_t* e = buf.get() + NT_DRIVE_LAYOUT_HEADER_SIZE + NT_PARTITION_INFO_SIZE * i;
        put_le32(e, PIO_PARTITION_NUMBER, 0);
        // Byte 27 of a PARTITION_INFORMATION record is its RewritePartition flag, which tells
        // Windows that this entry has changed.
        e[27] = 1;
      }
      rc = ntSetDriveLayout(pi->pDisk->hDevice, buf.get(),
                            NT_DRIVE_LAYOUT_HEADER_SIZE + NT_PARTITION_INFO_SIZE * n);
      if (rc != 0) dprintf("\nntNotifyDelete: IOCTL_DISK_SET_DRIVE_LAYOUT failed %lu\n", static_cast<ul>(rc));
    }
  }
  dprintf("\nntNotifyDelete complete: ksRet == %lu", static_cast<ul>(rc));
  return rc;
}

// Announces a new partition in two passes over the disk's layout. The first finds its entry by
// start offset, marks it and sets the layout; the second reads the layout back for the number
// Windows gave it. The letter is then bound to that number. Without a letter the work ends after
// the first pass, with success.
int ntNotifyCreate(partition_info_tag* pi, int fsType, char letter) {
  if (!pi || !pi->pDisk) return KSERR_BAD_ARGUMENT;
  const uint64_t offset = uint64_t{pi->ulStart} * (pi->usBytesPerSect ? pi->usBytesPerSect : 512);
  dprintf("\nntNotifyCreate ...  pi->StartSect: %lu", static_cast<ul>(pi->ulStart));
  dprintf("\n        StartingOffset %llu   HighPart: %x  LowPart: %x", static_cast<unsigned long long>(offset),
          static_cast<unsigned>(offset >> 32), static_cast<unsigned>(offset));
  // A visible FAT or NTFS partition given no letter keeps the one it has.
  const bool keep = letter == '*' && !IsPartKnownHidden(pi->ucType) && (fsType == FS_FAT || fsType == FS_NTFS);
  // The record takes the new letter before any step that can fail, so it holds that letter even
  // after an error return. For a hidden partition, '*' is stored here and later fails the isalpha
  // test, so no letter is bound.
  if (!keep) pi->cDriveLetter = letter;

  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kLayoutBuffer]);
  if (!buf) return KSERR_NO_MEMORY;
  int rc = ntGetDriveLayout(pi->pDisk->hDevice, buf.get(), kLayoutBuffer);
  if (rc != 0) {
    dprintf("\nntNotifyCreate: IOCTL_DISK_GET_DRIVE_LAYOUT(1) failed %lu\n", static_cast<ul>(rc));
    return rc;
  }
  const uint32_t room = (kLayoutBuffer - NT_DRIVE_LAYOUT_HEADER_SIZE) / NT_PARTITION_INFO_SIZE;
  const uint32_t count = get_le32(buf.get(), 0) < room ? get_le32(buf.get(), 0) : room;
  // The partition's own start in 512-byte units, as Windows counts offsets.
  const uint64_t want = uint64_t{pi->ulStart} * 512;
  int index = -1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = buf.get() + NT_DRIVE_LAYOUT_HEADER_SIZE + NT_PARTITION_INFO_SIZE * i;
    // Entries of type 0 are unused and are skipped. A partition starting at sector 63 is matched
    // by the offset 32256.
    if (e[PIO_PARTITION_TYPE] != 0 && get_le64(e, PIO_STARTING_OFFSET) == want) {
      index = static_cast<int>(i);
      break;
    }
  }
  if (index < 0) {
    dprintf("\ntNotifyCreate: Unable to match pi with an NT Ostrakel struct.");
    return KSERR_NT_PART_NOT_FOUND;
  }
  uint8_t* entry = buf.get() + NT_DRIVE_LAYOUT_HEADER_SIZE + NT_PARTITION_INFO_SIZE * index;
  // If this value is still there when the layout is read back, Windows did not number the entry.
  // Only the matched entry is changed; the others go back as they were read.
  put_le32(entry, PIO_PARTITION_NUMBER, kMarkerNumber);
  entry[27] = 1;
  rc = ntSetDriveLayout(pi->pDisk->hDevice, buf.get(), NT_DRIVE_LAYOUT_HEADER_SIZE + NT_PARTITION_INFO_SIZE * count);
  if (rc != 0) {
    dprintf("\nntNotifyCreate: IOCTL_DISK_SET_DRIVE_LAYOUT failed %lu\n", static_cast<ul>(rc));
    return rc;
  }
  if (!std::isalpha(static_cast<unsigned char>(pi->cDriveLetter))) {
    dprintf("\nntNotifyCreate: No drive letter assigned to new volume\n");
    return 0;
  }
  rc = ntGetDriveLayout(pi->pDisk->hDevice, buf.get(), kLayoutBuffer);
  if (rc != 0) {
    dprintf("\nntNotifyCreate: IOCTL_DISK_GET_DRIVE_LAYOUT(2) failed %lu\n", static_cast<ul>(rc));
    return rc;
  }
  const uint32_t count2 = get_le32(buf.get(), 0) < room ? get_le32(buf.get(), 0) : room;
  uint32_t number = kMarkerNumber;
  // The entry is looked up by its start again, not by the earlier index, so the search does not
  // depend on Windows keeping the order.
  for (uint32_t i = 0; i < count2; ++i) {
    const uint8_t* e = buf.get() + NT_DRIVE_LAYOUT_HEADER_SIZE + NT_PARTITION_INFO_SIZE * i;
    if (e[PIO_PARTITION_TYPE] != 0 && get_le64(e, PIO_STARTING_OFFSET) == want) {
      number = get_le32(e, PIO_PARTITION_NUMBER);
      break;
    }
  }
  // Zero is refused along with the marker, since Partition0 names the whole disk and the letter
  // must not be bound to that.
  if (number == kMarkerNumber || number == 0) {
    dprintf("\nntNotifyCreate: The PartitionNumber was not returned.");
    return KSERR_NT_PART_NOT_FOUND;
  }
  // An old binding of the letter goes first: Windows defines a letter anew.
  ntDeleteSymbolicLink(pi->cDriveLetter);
  rc = ntCreateSymbolicLink(pi->cDriveLetter, pi->pDisk->usDiskNum, static_cast<int>(number));
  if (rc != 0) {
    dprintf("\nntNotifyCreate: Unable to create symbolic link.  Error %08X\n", static_cast<unsigned>(rc));
    return rc;
  }
  // The flag is set last, once the letter really points to the partition; the error returns above
  // leave it as it was.
  pi->ulFlags |= PI_OS_LETTER;
  return 0;
}

// Mounting runs the same steps as creating, with the file system and letter already in the record,
// so it also sets the disk's layout again.
int ntNotifyMount(partition_info_tag* pi) {
  dprintf("\nntNotifyMount ...");
  if (!pi) return KSERR_BAD_ARGUMENT;
  return ntNotifyCreate(pi, pi->ucFsType, pi->cDriveLetter);
}

int osNotifyMount(partition_info_tag* pi) { return ntNotifyMount(pi); }
int osNotifyDelete(partition_info_tag* pi) { return ntNotifyDelete(pi); }
int osNotifyDismount(partition_info_tag* pi) { return ntNotifyDismount(pi); }
int osNotifyCreate(partition_info_tag* pi, int kind, char letter) { return ntNotifyCreate(pi, kind, letter); }
