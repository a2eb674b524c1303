// The native OS layer: the engine's os* and nt* calls over NT's native
// interface (the boot-time program's back end).  Which partition types NT can
// mount, NT's own view of a disk (drive layout, partition information), the
// drive-letter links "\??\X:", the Windows directory and the partition that
// holds it, and the mount notices, which here do nearly nothing.
//
// Texts are 8-bit engine texts; the system calls take UTF-16.
#pragma once

#include <cstdint>

#include "engine/core/disks/ksdisk.h"
#include "platform/nt/ntapi.h"

// The native back end's OS version word (NT 4).
constexpr uint32_t KS_NT_VERSION_WORD = 0x20000;

// Sizes of NT's records as the platform publishes them.
constexpr uint32_t NT_PARTITION_INFO_SIZE = 32;      // one partition-information record
constexpr uint32_t NT_DRIVE_LAYOUT_HEADER_SIZE = 8;  // partition count, disk signature
constexpr uint32_t NT_DRIVE_LAYOUT_MIN_SIZE = 40;    // header and one record

// Drive layout and partition information.  Buffers hold NT's little-endian
// records; lengths are in bytes.
int ntGetDriveLayout(HANDLE disk, void* buf, uint32_t length);
// Logs the layout; only the records that lie inside `length` bytes are read.
void ntPrintDriveLayout(const void* layout, uint32_t length);
int ntGetPartitionInfo(HANDLE volume, void* buf, uint32_t length);
int ntGetPartitionInfoFromDL(char letter, void* buf, uint32_t length);
int ntGetPartitionInfoFromStartSect(int diskNum, uint32_t startSect, void* buf, uint32_t length);

// Device names and drive letters.  The two name lookups return raw NT statuses
// (or 1 for an unusable string); `target` must be empty with room for at least
// 512 bytes.
NTSTATUS ntGetPhysicalDeviceNameFromLogical(const char* linkPath, UNICODE_STRING* target);
NTSTATUS ntGetPhysicalDeviceNameFromDL(char letter, UNICODE_STRING* target);
int ntGetDLFromPhysicalDeviceName(const UNICODE_STRING* device, char* letter);
int ntCreateSymbolicLink(char letter, int diskNum, int partNum);
int ntDeleteSymbolicLink(char letter);
int ntAssignDriveLetter(partition_info_tag* pi, char letter);

// The Windows directory ("C:\WINNT") and the system directory beneath it: the
// length including the terminator; 0 on failure; GetWindowsDirectory returns
// the needed length without copying when the buffer is too short,
// GetSystemDirectory returns 0 then.
uint32_t GetWindowsDirectory(char* buf, uint32_t length);
uint32_t GetSystemDirectory(char* buf, uint32_t length);
partition_info_tag* GetWindowsPartition();
int SetWindowsPartition();
int IsWindowsRunning();
int IsDosShellRunning();

// Mount notices and the portable entry points.
int ntQueryCanMount(uint8_t type, uint8_t fsType);
int osQueryCanMount(uint8_t type, uint8_t fsType);
int osNotifyMount(partition_info_tag* pi);
int osNotifyDelete(partition_info_tag* pi);
int osNotifyDismount(partition_info_tag* pi);
int osNotifyCreate(partition_info_tag* pi, int kind, char letter);
int osAssignDriveLetter(partition_info_tag* pi, char letter);
uint32_t osGetVersion();
