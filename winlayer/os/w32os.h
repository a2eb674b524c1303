// The Win32 back end's own entry points beyond the OS layer (oslayer.h):
// the system services the engine's Windows build names.
#pragma once

#include <cstdint>

#include "engine/core/os/oslayer.h"

// Sets the disk's layout (checks and numbers the entries; the tables are the
// engine's to write).  0 or the converted Win32 error.
int ntSetDriveLayout(HANDLE disk, void* buf, uint32_t length);
// 1 when Windows has a device for the partition's letter.
int ntQueryIsMounted(partition_info_tag* pi);
int ntNotifyMount(partition_info_tag* pi);
int ntNotifyCreate(partition_info_tag* pi, int fsType, char letter);
int ntNotifyDismount(partition_info_tag* pi);
int ntNotifyDelete(partition_info_tag* pi);

// ksQueryCoreAvail's rule for given figures (bytes).
uint32_t ksQueryCoreAvailFor(uint64_t phys, uint64_t freePageFile, bool uvm);

// The drive letters in use (bit 0 = A).
uint32_t ntGetAvailDriveLetters();
uint32_t osGetAvailDriveLetters();
// 1 when the Windows directory lies on `letter` (compared with its case).
int IsWindowsDrive(char letter);
// 1 unless the system is a workstation (also when that cannot be learnt).
int ntIsServer();
int osIsServer();
// 1 when the process's token holds the Administrators group.
int ntIsAdmin();
