// The device layer both back ends share: the system's partition records and
// drive layouts as the engine reads them, which partition types the system can
// mount, finding a partition in the system's layout, giving a partition a
// drive letter, and the partition that holds the Windows directory.  The calls
// underneath are the OS layer's (oslayer.h).
#pragma once

#include <cstdint>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/os/oslayer.h"

// Sizes of the system's records as it publishes them.
constexpr uint32_t NT_PARTITION_INFO_SIZE = 32;      // one partition-information record
constexpr uint32_t NT_DRIVE_LAYOUT_HEADER_SIZE = 8;  // partition count, disk signature
constexpr uint32_t NT_DRIVE_LAYOUT_MIN_SIZE = 40;    // header and one record

// Offsets of a partition-information record.
constexpr uint32_t PIO_STARTING_OFFSET = 0;    // bytes, 64 bits
constexpr uint32_t PIO_PARTITION_LENGTH = 8;   // bytes, 64 bits
constexpr uint32_t PIO_HIDDEN_SECTORS = 16;
constexpr uint32_t PIO_PARTITION_NUMBER = 20;
constexpr uint32_t PIO_PARTITION_TYPE = 24;
constexpr uint32_t PIO_BOOT_INDICATOR = 25;
constexpr uint32_t PIO_RECOGNIZED = 26;

// Logs a drive layout; only the records that lie inside `length` bytes are read.
void ntPrintDriveLayout(const void* layout, uint32_t length);
// The partition-information record of the partition of disk `diskNum` that
// starts at `startSect`, from the system's drive layout.  0, 986 when the disk
// or the partition is not found, 3 out of memory, or the layout's status.
int ntGetPartitionInfoFromStartSect(int diskNum, uint32_t startSect, void* buf, uint32_t length);
// Gives the partition the drive letter (under a lock of its own): makes the new
// letter name it, then removes its old one.  A letter that names another
// device fails the call with nothing changed.
int ntAssignDriveLetter(partition_info_tag* pi, char letter);

// The partition holding the Windows directory (flag PI_WINDOWS), or null.
partition_info_tag* GetWindowsPartition();
// Marks the partition whose drive letter is the Windows directory's; 986 when
// none has it.
int SetWindowsPartition();

// Whether the system can give a partition of this type a drive letter (1 or 0).
int ntQueryCanMount(uint8_t type, uint8_t fsType);
int osQueryCanMount(uint8_t type, uint8_t fsType);
// ntAssignDriveLetter; on success the letter is the partition's and the system
// knows it (PI_OS_LETTER).  A failure leaves the record as it was.
int osAssignDriveLetter(partition_info_tag* pi, char letter);
