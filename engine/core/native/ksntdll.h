// The native OS layer: the engine's os* and nt* calls (oslayer.h) over NT's
// native interface, the boot-time program's back end.  This header adds what
// only the native back end has: NT's names for devices and drive letters, the
// disk count of the system's configuration, and the registry query of the
// DISK value.
//
// Texts are 8-bit engine texts; the system calls take UTF-16.
#pragma once

#include <cstdint>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/os/osdevice.h"
#include "engine/core/os/oslayer.h"
#include "platform/nt/ntapi.h"

// The native back end's OS version word (NT 4).
constexpr uint32_t KS_NT_VERSION_WORD = 0x20000;

// The disk count of the system's configuration; 32 when the query fails.
uint32_t QueryNumDisksNtBoot();

// Device names and drive letters.  The two name lookups return raw NT statuses
// (or 1 for an unusable string); `target` must be empty with room for at least
// 512 bytes.
NTSTATUS ntGetPhysicalDeviceNameFromLogical(const char* linkPath, UNICODE_STRING* target);
NTSTATUS ntGetPhysicalDeviceNameFromDL(char letter, UNICODE_STRING* target);
int ntGetDLFromPhysicalDeviceName(const UNICODE_STRING* device, char* letter);

// Where the DISK value lives.
constexpr const char16_t* NT_DISK_KEY_PATH = u"\\REGISTRY\\MACHINE\\SYSTEM\\DISK";

// The query routine of ntDiskInfoRead: accepts only REG_BINARY and copies the
// data into a new process-heap block; entryContext is an NT_DISKINFO_QUERY.
struct NT_DISKINFO_QUERY {
  uint8_t* pData;
  uint32_t ulLength;
};
NTSTATUS ntDiskInfoQueryRegistryRoutine(const char16_t* valueName, uint32_t valueType, void* valueData,
                                        uint32_t valueLength, void* context, void* entryContext);
