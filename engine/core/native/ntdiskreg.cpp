// The native back end's access to the DISK value: "Information" and
// "VirtualInfo" under HKLM\SYSTEM\DISK through NT's registry calls, in blocks
// of the process heap, and new disk signatures from the system time.
#include <cstring>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/native/ksntdll.h"
#include "engine/core/os/ntdiskinfo.h"
#include "platform/nt/ntheap.h"

namespace {

using ul = unsigned long;

}  // namespace

// RtlQueryRegistryValues calls this back while ntDiskInfoRead waits for it. An error status
// returned here ends the query and becomes the result that ntDiskInfoRead converts.
NTSTATUS ntDiskInfoQueryRegistryRoutine(const char16_t*, uint32_t valueType, void* valueData, uint32_t valueLength,
                                        void*, void* entryContext) {
  dprintf("\nntDiskInfoQueryRegistryRoutine ... (ValueLength == %lu)", static_cast<ul>(valueLength));
  auto* q = static_cast<NT_DISKINFO_QUERY*>(entryContext);
  if (!q) return STATUS_INVALID_PARAMETER;
  if (valueType != REG_BINARY) return STATUS_OBJECT_TYPE_MISMATCH;
  if (valueLength && !valueData) return STATUS_INVALID_PARAMETER;
  // An empty value still gets a one-byte block, so a null pData can only mean that no value was
  // stored; ulLength keeps the true length of 0.
  auto* block = static_cast<uint8_t*>(RtlAllocateHeap(hProcessHeap, 0, valueLength ? valueLength : 1));
  if (!block) return STATUS_NO_MEMORY;
  if (valueLength) std::memcpy(block, valueData, valueLength);
  // The earlier block goes only after its successor is filled, so a failed allocation leaves pData
  // and ulLength a matching pair.
  if (q->pData) RtlFreeHeap(hProcessHeap, 0, q->pData);
  q->pData = block;
  q->ulLength = valueLength;
  return STATUS_SUCCESS;
}

// Takes blocks from ntDiskInfoRead, which live in hProcessHeap. The caller's pointer is cleared,
// so a second call does nothing.
void ntDiskInfoFree(uint8_t** block) {
  if (!block || !*block) return;
  RtlFreeHeap(hProcessHeap, 0, *block);
  *block = nullptr;
}

// On success the caller owns the block and releases it with ntDiskInfoFree. When the query or the
// format check fails, the outputs stay null and 0.
int ntDiskInfoRead(uint8_t** block, uint32_t* length) {
  dprintf("\nntDiskInfoRead ...");
  if (!block || !length) return KSERR_BAD_ARGUMENT;
  *block = nullptr;
  *length = 0;
  NT_DISKINFO_QUERY q{nullptr, 0};
  // The second, zeroed entry ends the table; without it the system would read on past the array.
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  table[0].QueryRoutine = ntDiskInfoQueryRegistryRoutine;
  // Makes a missing value an error; otherwise the query could succeed without the routine having
  // run.
  table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED;
  table[0].Name = u"Information";
  table[0].EntryContext = &q;
  const NTSTATUS st = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, NT_DISK_KEY_PATH, table, nullptr, nullptr);
  if (!NT_SUCCESS(st)) {
    if (q.pData) RtlFreeHeap(hProcessHeap, 0, q.pData);
    const int ret = ksConvertNtStatusErr(st);
    dprintf("\nntDiskInfoRead error %lu: Unable to read HKLM\\SYSTEM\\DISK.\n", static_cast<ul>(ret));
    return ret;
  }
  // Everything that walks the value later relies on its areas lying inside it.
  std::vector<NT_DISK_DESC> disks;
  if (ntDiskInfoDisks(q.pData, q.ulLength, &disks) != 0) {
    dprintf("\nntDiskInfoRead: HKLM\\SYSTEM\\DISK\\Information is malformed (%lu bytes).\n",
            static_cast<ul>(q.ulLength));
    ntDiskInfoShow(q.pData, q.ulLength);
    RtlFreeHeap(hProcessHeap, 0, q.pData);
    return KSERR_DISKINFO_FORMAT;
  }
  ntDiskInfoShow(q.pData, q.ulLength);
  *block = q.pData;
  *length = q.ulLength;
  return 0;
}

// The block stays the caller's. A nonzero virtualInfo writes "VirtualInfo", which ntDiskInfoRead
// does not read back.
int ntDiskInfoWrite(const uint8_t* block, uint32_t length, int virtualInfo) {
  dprintf("\nntDiskInfoWrite ...");
  std::vector<NT_DISK_DESC> disks;
  if (!block || ntDiskInfoDisks(block, length, &disks) != 0) {
    dprintf("\nntDiskInfoWrite: the data does not hold a whole HKLM\\SYSTEM\\DISK value.\n");
    return KSERR_BAD_ARGUMENT;
  }
  // The byte count written comes from the data's own layout, not from the caller's length, so it
  // is taken only after the check above has passed.
  const uint32_t stored = static_cast<uint32_t>(ntDiskInfoStoredLength(block, length));
  const NTSTATUS st = RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, NT_DISK_KEY_PATH,
                                            virtualInfo ? u"VirtualInfo" : u"Information", REG_BINARY, block, stored);
  if (!NT_SUCCESS(st)) {
    const int ret = ksConvertNtStatusErr(st);
    dprintf("\nntDiskInfoWrite error %lu: Unable to write HKLM\\SYSTEM\\DISK.\n", static_cast<ul>(ret));
    return ret;
  }
  ntDiskInfoShow(block, length);
  dprintf(" %lu bytes successfully written to the registry.", static_cast<ul>(stored));
  return 0;
}

uint32_t ntFormDiskSignature(disk_info_tag*) {
  dprintf("\nntFormDiskSignature ...");
  LARGE_INTEGER now;
  NtQuerySystemTime(&now);
  // Dropping 16 bits leaves steps of 65536 * 100 ns, about 6.55 ms, so two calls within one step
  // give the same signature. For example, time 0x01BF53EB256D4000 shifts to 0x01BF53EB256D, keeps
  // 0x53EB256D and returns 0x53EB256E.
  return static_cast<uint32_t>(static_cast<uint64_t>(now.QuadPart) >> 16) + 1;
}
