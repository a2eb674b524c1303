// The device layer both back ends share.
#include "engine/core/os/osdevice.h"

#include <cctype>
#include <cstring>

#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/le.h"

namespace {

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Walks the engine's disk list, not an index, and gives up after KS_MAX_DISKS records, so a list
// linked into a loop still ends. Null when no record has the number.
disk_info_tag* DiskByNumber(int diskNum) {
  disk_info_tag* d = nullptr;
  ksGetDiskInfo(&d);
  for (int guard = 0; d && guard < KS_MAX_DISKS; d = d->pNext, ++guard)
    if (d->usDiskNum == diskNum) return d;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Drive layout and partition information.

void ntPrintDriveLayout(const void* layout, uint32_t length) {
  if (!layout || length < NT_DRIVE_LAYOUT_HEADER_SIZE) return;
  const uint8_t* b = static_cast<const uint8_t*>(layout);
  const uint32_t count = get_le32(b, 0);
  dprintf("\n\nPartitionCount: %lu", static_cast<unsigned long>(count));
  dprintf("\nSignature:      %08X\n", get_le32(b, 4));
  dprintf("\n     Index    StartingOffset    PartitionLength   Hidden  Num  Typ  Boot  Recognized");
  // Whole records behind the header: a length of 100 leaves 92 bytes, so 2 records. The loop stops
  // at this or at the stored count, whichever is smaller.
  const uint32_t fits = (length - NT_DRIVE_LAYOUT_HEADER_SIZE) / NT_PARTITION_INFO_SIZE;
  for (uint32_t i = 0; i < count && i < fits; ++i) {
    const uint8_t* r = b + NT_DRIVE_LAYOUT_HEADER_SIZE + i * NT_PARTITION_INFO_SIZE;
    // Decides whether the hidden-sector field is shown; a record that is not recognized prints 0
    // there, its other fields as stored.
    const bool recognized = r[PIO_RECOGNIZED] != 0;
    dprintf("\n%10lu%18llu%19llu%9X  %02lu  %02lu  %02lu    %lu", static_cast<unsigned long>(i),
            static_cast<unsigned long long>(get_le64(r, PIO_STARTING_OFFSET)),
            static_cast<unsigned long long>(get_le64(r, PIO_PARTITION_LENGTH)),
            recognized ? get_le32(r, PIO_HIDDEN_SECTORS) : 0u,
            static_cast<unsigned long>(get_le32(r, PIO_PARTITION_NUMBER)),
            static_cast<unsigned long>(r[PIO_PARTITION_TYPE]), static_cast<unsigned long>(r[PIO_BOOT_INDICATOR]),
            static_cast<unsigned long>(r[PIO_RECOGNIZED]));
  }
}

int ntGetPartitionInfoFromStartSect(int diskNum, uint32_t startSect, void* buf, uint32_t length) {
  disk_info_tag* disk = DiskByNumber(diskNum);
  if (!disk) {
    dprintf("\nntGetPartitionInfoFromStartSect: Error invalid drive number.");
    return KSERR_NT_PART_NOT_FOUND;
  }
  // Room for the header and 624 records: (20000 - 8) / 32.
  constexpr uint32_t kLayoutSize = 20000;
  void* block = nullptr;
  int rc = ksGetMemory(kLayoutSize, &block);
  if (rc != 0) return rc;
  // Cleared first: records the system did not fill read as empty.
  std::memset(block, 0, kLayoutSize);
  rc = ntGetDriveLayout(disk->hDevice, block, kLayoutSize);
  if (rc == 0) {
    const uint8_t* b = static_cast<const uint8_t*>(block);
    const uint32_t count = get_le32(b, 0);
    const uint32_t fits = (kLayoutSize - NT_DRIVE_LAYOUT_HEADER_SIZE) / NT_PARTITION_INFO_SIZE;
    // Records give their start in bytes, so sector 63 is looked for as 32256. The product is 64
    // bits wide because from sector 8388608 on it no longer fits in 32.
    const uint64_t want = uint64_t{startSect} * 512u;
    rc = KSERR_NT_PART_NOT_FOUND;
    for (uint32_t i = 0; i < count && i < fits; ++i) {
      const uint8_t* r = b + NT_DRIVE_LAYOUT_HEADER_SIZE + uint64_t{i} * NT_PARTITION_INFO_SIZE;
      if (get_le64(r, PIO_STARTING_OFFSET) != want) continue;
      // A short buffer gets the front part of the record, and a null one makes the call a plain
      // test for existence.
      if (buf) std::memcpy(buf, r, length < NT_PARTITION_INFO_SIZE ? length : NT_PARTITION_INFO_SIZE);
      rc = 0;
      break;
    }
    if (rc != 0) dprintf("\nntGetPartitionInfoFromStartSect: Error identifying the partition info struct.");
  }
  // The loop leaves by break, not by return, so that found, not found and a failed layout read all
  // free the block here.
  ksFreeMemory(&block);
  return rc;
}

// ---------------------------------------------------------------------------
// Drive letters and the Windows partition.

int ntAssignDriveLetter(partition_info_tag* pi, char letter) {
  if (!pi || !pi->pDisk) return KSERR_BAD_ARGUMENT;
  // The letter it already has, in either case, is a success without a lock or a system call.
  if (IsLetter(letter) && IsLetter(pi->cDriveLetter) && Upper(letter) == Upper(pi->cDriveLetter)) return 0;
  uint32_t handle = 0;
  int rc = ksLogOpen(pi, &handle);
  if (rc != 0) return rc;
  rc = ksLogLock(handle);
  if (rc != 0) {
    ksLogClose(handle);
    return rc;
  }
  // Only the system's own partition number is taken from this record; the engine's record is not
  // used for it.
  uint8_t info[NT_PARTITION_INFO_SIZE] = {};
  const bool lettered = IsLetter(pi->cDriveLetter);
  if (lettered && pi->hVolume) {
    rc = ntGetPartitionInfo(pi->hVolume, info, sizeof info);
    if (rc != 0) {
      ksLogUnlock(handle, 0);
      ksLogClose(handle);
      return rc;
    }
  } else {
    // A partition locked without a system handle (under the native back end,
    // every one but the Windows partition) is found in the system's layout by
    // its disk and start.
    rc = ntGetPartitionInfoFromStartSect(pi->pDisk->usDiskNum, pi->ulStart, info, sizeof info);
  }
  // The new letter first: one that another partition holds refuses the
  // change, and the partition keeps the letter it has.
  if (rc == 0)
    rc = ntCreateSymbolicLink(letter, pi->pDisk->usDiskNum, static_cast<int>(get_le32(info, PIO_PARTITION_NUMBER)));
  // A partition that had no letter has no old link to remove.
  if (rc == 0 && lettered) rc = ntDeleteSymbolicLink(pi->cDriveLetter);
  // 0 releases the lock without quarantine. The results of the release are dropped, so the caller
  // gets the status of the letter change.
  ksLogUnlock(handle, 0);
  ksLogClose(handle);
  return rc;
}

// Returns the first flagged record in disk order. It finds nothing until SetWindowsPartition has
// set the flag. The log text has no line break of its own and continues the current line.
partition_info_tag* GetWindowsPartition() {
  disk_info_tag* d = nullptr;
  ksGetDiskInfo(&d);
  for (; d; d = d->pNext)
    for (partition_info_tag* pi : Records(d))
      if (pi->ulFlags & PI_WINDOWS) {
        dprintf(" (pi == %0X)", static_cast<unsigned>(reinterpret_cast<uintptr_t>(pi)));
        return pi;
      }
  dprintf(" (pi == NULL)");
  return nullptr;
}

int SetWindowsPartition() {
  char windows[1024];
  const uint32_t n = GetWindowsDirectory(windows, sizeof windows);
  // A length above the buffer size means that nothing was copied, and 0 means failure; in both
  // cases windows[0] must not be read.
  if (n != 0 && n <= sizeof windows) {
    const char letter = Upper(windows[0]);
    disk_info_tag* d = nullptr;
    ksGetDiskInfo(&d);
    for (; d; d = d->pNext)
      for (partition_info_tag* pi : Records(d))
        if (IsLetter(pi->cDriveLetter) && Upper(pi->cDriveLetter) == letter) {
          // The first match ends the search, so one call marks at most one record.
          pi->ulFlags |= PI_WINDOWS;
          return 0;
        }
  }
  // Reached as well when the directory's path does not begin with a letter, since only records
  // with a real drive letter are compared.
  dprintf("\nSetWindowsPartition error (pi not found)");
  return KSERR_NT_PART_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// Mount questions.

int ntQueryCanMount(uint8_t type, uint8_t fsType) {
  dprintf("\nntQueryCanMount ...");
  // The file system is tested before the type: 0x0B with FS_FAT32 gives 0 here, although 0x0B is
  // in the list below. Type 0x07 is refused only together with FS_HPFS.
  if ((type == 0x07 && fsType == FS_HPFS) || fsType == FS_FAT32) return 0;
  auto mountable = [](uint8_t t) {
    return t == 0x01 || t == 0x04 || t == 0x06 || t == 0x07 || t == 0x0B || t == 0x0C || t == 0x0E;
  };
  // Drops the top bit, so 0x86 is judged as 0x06. A type such as 0x16 is in neither form of the
  // list and gives 0.
  if (mountable(type & 0x7F)) return 1;
  // Drops bit 0x40 as well, but only when 0x80 is set: 0xC6 becomes 0x46 above and fails, then
  // 0x06 here and passes. A plain 0x46 stays refused.
  if ((type & 0x80) && mountable(type & 0x3F)) return 1;  // fault-tolerant set members
  return 0;
}

int osQueryCanMount(uint8_t type, uint8_t fsType) { return ntQueryCanMount(type, fsType); }

int osAssignDriveLetter(partition_info_tag* pi, char letter) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  const int rc = ntAssignDriveLetter(pi, letter);
  if (rc != 0) return rc;
  // Also reached when the partition had this letter already: the flag is then set and the stored
  // letter takes the case the caller used.
  pi->ulFlags |= PI_OS_LETTER;
  pi->cDriveLetter = letter;
  return 0;
}
