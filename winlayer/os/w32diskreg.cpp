// The Win32 back end's access to the DISK value: "Information" and
// "VirtualInfo" under HKLM\SYSTEM\DISK through Win32's registry calls, and new
// disk signatures from the clock.
#include <sys/time.h>

#include <cstring>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/le.h"
#include "engine/core/os/ntdiskinfo.h"
#include "platform/win32/win32api.h"

namespace {

using ul = unsigned long;
// Serves twice: as the buffer size when the value's length cannot be asked for, and as the length
// of the fresh value stored in its place.
constexpr uint32_t kEmptyValueLength = 48;

// Registry calls return their error instead of leaving it to GetLastError, so the code is
// converted directly: 2 (not found) has no entry in kErrorMap and becomes 10002.
int Converted(LONG e) { return ksConvertNtStatusErr(static_cast<NTSTATUS>(e)); }

}  // namespace

// Takes the pointer's address so that it can be cleared: a second call then does nothing. The
// block must come from the process heap, as ntDiskInfoRead's does.
void ntDiskInfoFree(uint8_t** block) {
  if (!block || !*block) return;
  HeapFree(GetProcessHeap(), 0, *block);
  *block = nullptr;
}

// On success the caller owns the block and releases it with ntDiskInfoFree. Both results are
// filled in only at the very end, so a failure past the argument check leaves them null and 0.
int ntDiskInfoRead(uint8_t** block, uint32_t* length) {
  dprintf("\nntDiskInfoRead ...");
  if (!block || !length) return KSERR_BAD_ARGUMENT;
  *block = nullptr;
  *length = 0;
  HKEY key = nullptr;
  LONG e = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\DISK", 0, KEY_ALL_ACCESS, &key);
  // Any failure to open leads here, and only the outcome of the creation is reported.
  if (e != 0) e = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\DISK", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr);
  if (e != 0) {
    const int ret = Converted(e);
    dprintf("\nntDiskInfoRead error %lu: Unable to open HKLM\\SYSTEM\\DISK.\n", static_cast<ul>(ret));
    return ret;
  }
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(key, "Information", nullptr, &type, nullptr, &size) != 0) size = kEmptyValueLength;
  dprintf("\nntDiskInfoRead ... (ValueLength == %lu)", static_cast<ul>(size));
  // An empty value still gets a buffer of one byte, so that the query below has somewhere to
  // point.
  auto* data = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, size ? size : 1));
  if (!data) {
    RegCloseKey(key);
    dprintf("\nntDiskInfoRead: Error allocating memory for the HKLM\\SYSTEM\\DISK\\Information.");
    return KSERR_NO_MEMORY;
  }
  // Goes in as the room in the buffer and comes back as the bytes the value really has.
  DWORD got = size;
  e = RegQueryValueExA(key, "Information", nullptr, &type, data, &got);
  // A value of another type than REG_BINARY takes this path too and is replaced.
  if (e != 0 || type != REG_BINARY) {
    // No value yet: an empty one is made and stored.
    HeapFree(GetProcessHeap(), 0, data);
    data = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, kEmptyValueLength));
    if (!data) {
      RegCloseKey(key);
      return KSERR_NO_MEMORY;
    }
    std::memset(data, 0, kEmptyValueLength);
    put_le32(data, DCH_VERSION, 3);
    // The offset points just past the header; what follows the header stays zero.
    put_le32(data, DCH_DISK_INFO_OFFSET, DISK_CONFIG_HEADER_SIZE);
    got = kEmptyValueLength;
    e = RegSetValueExA(key, "Information", 0, REG_BINARY, data, got);
    if (e != 0) {
      HeapFree(GetProcessHeap(), 0, data);
      RegCloseKey(key);
      const int ret = Converted(e);
      dprintf("\nntDiskInfoRead error %lu: Unable to read/create HKLM\\SYSTEM\\DISK.\n", static_cast<ul>(ret));
      return ret;
    }
  }
  RegCloseKey(key);
  // Everything that walks the value later relies on its areas lying inside it.
  std::vector<NT_DISK_DESC> disks;
  // Only the return code matters here, the list is dropped. A value made above passes through the
  // same check.
  if (ntDiskInfoDisks(data, got, &disks) != 0) {
    dprintf("\nntDiskInfoRead: HKLM\\SYSTEM\\DISK\\Information is malformed (%lu bytes).\n", static_cast<ul>(got));
    HeapFree(GetProcessHeap(), 0, data);
    return KSERR_DISKINFO_FORMAT;
  }
  ntDiskInfoShow(data, got);
  *block = data;
  *length = got;
  return 0;
}

// A nonzero virtualInfo selects the "VirtualInfo" value. Unlike ntDiskInfoRead, this does not
// create a missing key but reports the error.
int ntDiskInfoWrite(const uint8_t* block, uint32_t length, int virtualInfo) {
  dprintf("\nntDiskInfoWrite ...");
  std::vector<NT_DISK_DESC> disks;
  if (!block || ntDiskInfoDisks(block, length, &disks) != 0) {
    dprintf("\nntDiskInfoWrite: the data does not hold a whole HKLM\\SYSTEM\\DISK value.\n");
    return KSERR_BAD_ARGUMENT;
  }
  const uint32_t stored = static_cast<uint32_t>(ntDiskInfoStoredLength(block, length));
  HKEY key = nullptr;
  LONG e = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\DISK", 0, KEY_ALL_ACCESS, &key);
  if (e != 0) {
    const int ret = Converted(e);
    dprintf("\nntDiskInfoWrite error %lu: Unable to open HKLM\\SYSTEM\\DISK.\n", static_cast<ul>(ret));
    return ret;
  }
  e = RegSetValueExA(key, virtualInfo ? "VirtualInfo" : "Information", 0, REG_BINARY, block, stored);
  RegCloseKey(key);
  if (e != 0) {
    const int ret = Converted(e);
    dprintf("\nntDiskInfoWrite error %lu: Unable to write HKLM\\SYSTEM\\DISK.\n", static_cast<ul>(ret));
    return ret;
  }
  ntDiskInfoShow(block, length);
  dprintf(" %lu bytes successfully written to the registry.", static_cast<ul>(stored));
  return 0;
}

uint32_t ntFormDiskSignature(disk_info_tag*) {
  dprintf("\nntFormDiskSignature ...");
  // The system time as a file time: 100 ns units since 1601.
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // 11644473600 is the number of seconds from 1601 to 1970, where the Unix clock starts; a
  // microsecond is ten units of 100 ns.
  const uint64_t ft = (static_cast<uint64_t>(tv.tv_sec) + 11644473600ull) * 10000000ull +
                      static_cast<uint64_t>(tv.tv_usec) * 10u;
  // Dropping 16 bits leaves a count that steps every 65536 units, about 6.55 ms, of which the low
  // 32 bits are kept.
  return static_cast<uint32_t>(ft >> 16) + 1;
}
