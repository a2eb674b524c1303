// Entry points that change the partition tables: create, delete, set active,
// hide and unhide.  The batch operations and the Windows program call them;
// each works on the engine's records and writes the disk at once.
//
// Formatting belongs to the file systems: enCreate formats a new partition
// through enFormat (its file system's driver record) and takes the partition
// away again when that fails; a file system without a format is refused with
// KSERR_NOT_APPLICABLE (1) before anything is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/disks/ksdisk.h"

// Texts of the questions (boot-time catalogue ids).
constexpr uint32_t EN_TITLE_WARNING = 574;           // "Warning"
constexpr uint32_t EN_TEXT_ACTIVE_DELETE = 569;      // "This is the active partition. ..."
constexpr uint32_t EN_TEXT_HIDE_BM_BOOTABLE = 518;   // "This partition is bootable from Boot Manager. ..."
constexpr uint32_t EN_TEXT_UNHIDE_MULTIPLE = 519;    // "OS/2 and Windows 95/98 do not support multiple visible ..."
constexpr uint32_t EN_TEXT_CREATING = 651;           // progress text "Creating partition"

// Option bit of enHide: the caller holds the partition (no lock, no notice).
constexpr uint32_t EN_HIDE_HELD = 0x1;

// Creates a partition of FS_TYPE fsType (extended, not formatted, or a file
// system to format) in
// the free-space record `freePi`, asked to start at `firstSect` with `size`
// sectors; placed on the cylinder grid of the free record (a logical drive
// when the start lies inside the extended partition).  label and mode are for
// the format; letter goes to the OS notice.  0; 3; 708 not free space; 717 no
// room; 1 for a file system the engine cannot format; the format's error; or
// the first error of the table change.
int enCreate(partition_info_tag* freePi, uint8_t fsType, const char* label, uint32_t size, uint32_t firstSect,
             uint32_t mode, char letter);

// Deletes the partition (for an extended boot record, its logical drive; for
// the extended partition, every logical drive with it) and frees `pi`.
// Deleting the active primary partition of disk 0 asks first (OKCancel); any
// answer but OK is returned and nothing is deleted.  0, the answer, or the
// first error.
int enDelete(partition_info_tag* pi);

// Makes a primary partition the active one of its disk (when CanSetActive
// holds): the old active entry is cleared in the same table write.  Then the
// other DOS/Windows/OS2 primaries are hidden and the partition itself is
// unhidden where the legal operations allow.  0 or the first error.
int enSetActive(partition_info_tag* pi);

// Hides a partition whose CanHide holds (type | 0x10), or unhides one whose
// CanUnhide holds and whose type is one of the hidden forms 0x11, 0x14, 0x16,
// 0x17, 0x1B, 0x1C, 0x1E (type & 0x0F).  Any other partition is left alone
// and refused with KSERR_NOT_APPLICABLE (1).  Questions that are answered
// with anything but yes end the call with the answer (a "no" to the Boot
// Manager question with 0).  options: EN_HIDE_HELD.
int enHide(partition_info_tag* pi, uint32_t options);

// The hidden forms 0x11, 0x14, 0x16, 0x17, 0x1B, 0x1C, 0x1E of the DOS,
// Windows and OS/2 types: the only ones enHide unhides (by clearing bit 0x10).
bool IsListedHiddenType(uint8_t type);

// Rewrites the boot indicators of some entries of one table sector in a
// single write: either all of them change on disk or none does.  0, 4 for a
// slot beyond 3, 715, or the I/O error.
struct BootByte {
  uint8_t slot;
  uint8_t value;
};
int WriteBootIndicators(disk_info_tag* disk, uint32_t tableSect, const BootByte* changes, size_t count);
