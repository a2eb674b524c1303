// The FAT record's resize: size, cluster size, FAT kind and root capacity
// change in place through the volume's geometry change, planned on a
// FAT_LIMITS; and the serial number a copy gets.
#pragma once

#include <cstdint>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/fsdriver.h"

class PARTITION_LIMITS;

// A new FAT_LIMITS filled with the geometry limits of the mounted volume.
int FatMakeLimits(partition_info_tag* pi, uint32_t mode, PARTITION_LIMITS** limits);
// Reads (set 0) or plans (set 1) cluster size, kind and root capacity.
int FatGeometry(PARTITION_LIMITS* limits, fs_geometry_tag* g, int set);
// The plan of a FAT_LIMITS carried out on the mounted volume.
int FatChangeGeometry(partition_info_tag* pi, PARTITION_LIMITS* limits, uint32_t mode);
// The smallest and largest size the volume's geometry limits allow.
int FatResizeLimits(partition_info_tag* pi, uint32_t* minSize, uint32_t* maxSize);
// A size change alone, cluster size and kind kept.
int FatResize(partition_info_tag* pi, uint32_t newSize, uint32_t mode, uint32_t* out);
// Serial number into the boot sector (FAT32: and its backup).
int FatAssignSerial(uint32_t handle, uint32_t serial, uint32_t size);
// Bad clusters tested again: those that read well are freed, the FAT written.
int FatRetestBadSectors(partition_info_tag* pi);
// 2026 when a FAT12/16 (fsType 1) or FAT32 (13) volume cannot be laid out
// in the partition's size -- FAT12/16 asked where only FAT32 fits included.
int FatFormatFits(partition_info_tag* pi, uint8_t fsType);

// The start's mending of a partition a FAT change left typed 0x3C while it
// moved data under the old geometry (entry 1 of the first FAT carries the
// mark and the partition's own type): what the cut moves left allocated to
// no file is freed, the FAT copies made one and the type put back.
// FSD_NOT_AVAILABLE without the mark; 2014 when the mark names another type
// than `recordedType` (0: any) or the directory tree is not whole (nothing
// written then).
int FatResumeChange(partition_info_tag* pi, uint8_t recordedType);
