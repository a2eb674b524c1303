// The boot selector's edition of the library's disks: the physical drives 0
// to 7 read through the engine's table reading, then the drive letters the
// system is expected to use, confirmed against the volume serial numbers of
// the letters that exist.
#include <cstdio>
#include <vector>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksdebug.h"
#include "platform/win32/win32api.h"
#include "tools/bootsel/bootlib.h"

namespace {

constexpr int kDuplicateSerial = 118;

// The partitions this edition expects the system to give a letter: FAT types
// with a FAT volume, and 0x07 with HPFS or NTFS.
bool Letterable(const partition_info_tag* pi) {
  switch (pi->ucType) {
    case 0x01: case 0x04: case 0x06:
      return pi->ucFsType == FS_FAT;
    case 0x07:
      return pi->ucFsType == FS_HPFS || pi->ucFsType == FS_NTFS;
    default:
      return false;
  }
}

std::vector<disk_info_tag*> Disks() {
  std::vector<disk_info_tag*> disks;
  disk_info_tag* d = nullptr;
  ksGetDiskInfo(&d);
  for (; d && disks.size() < BOOTLIB_MAX_DRIVES; d = d->pNext) disks.push_back(d);
  return disks;
}

class LetterGiver {
 public:
  // Gives the next letter (none beyond Z) and checks it.
  void Give(partition_info_tag* pi) {
    if (next_ > 'Z') return;
    const char letter = next_++;
    pi->cDriveLetter = letter;
    if (BootLibLetterConfirmed(pi, letter)) {
      pi->ulFlags |= PI_OS_LETTER;
    } else {
      ++unconfirmed_;
      dprintf("DriveLetters: ++ulNumNonDefault = %lu Drive %c:\n", unconfirmed_, letter);
    }
  }
  unsigned long unconfirmed_ = 0;

 private:
  char next_ = 'C';
};

}  // namespace

bool DriveIsLocal(char letter) {
  char root[4];
  std::snprintf(root, sizeof root, "%c:\\", letter);
  const DWORD type = GetDriveTypeA(root);
  dprintf("DriveIsLocal: %c: %d\n", letter, static_cast<int>(type));
  return type == DRIVE_FIXED || type == DRIVE_REMOVABLE;
}

int Letter2SerialNum(char letter, uint32_t* serial) {
  char root[4];
  std::snprintf(root, sizeof root, "%c:\\", letter);
  DWORD s = 0;
  if (!GetVolumeInformationA(root, nullptr, 0, &s, nullptr, nullptr, nullptr, 0)) {
    const uint32_t e = GetLastError();
    dprintf("Letter2SerialNum: Drive %c: Win32 Error %lu\n", letter, static_cast<unsigned long>(e));
    if (serial) *serial = 0;
    return BootLibConvertError(e);
  }
  dprintf("Letter2SerialNum: Drive %c: Serial Number %08lX\n", letter, static_cast<unsigned long>(s));
  if (serial) *serial = s;
  return 0;
}

bool ksCanCarryDriveLetter(const partition_info_tag* pi) {
  if (gulLibFlags & KSLIB_MOVE_UNKNOWN) return true;
  if (!pi) return false;
  switch (pi->ucFsType) {
    case FS_FAT: case FS_NTFS: case FS_HPFS: case FS_UNFORMATTED:
      return true;
    default:
      return false;
  }
}

bool BootLibLetterConfirmed(const partition_info_tag* pi, char letter) {
  // An unformatted partition has no serial number to compare.
  if (pi->ucFsType == FS_UNFORMATTED) return true;
  uint32_t serial = 0;
  return DriveIsLocal(letter) && Letter2SerialNum(letter, &serial) == 0 && serial == pi->ulSerial;
}

int DriveLetters() {
  const std::vector<disk_info_tag*> disks = Disks();
  for (disk_info_tag* d : disks)
    for (partition_info_tag* p : Records(d)) {
      p->cDriveLetter = '*';
      p->ulFlags &= ~PI_OS_LETTER;
    }

  LetterGiver giver;
  // One primary a disk first: its active one where it has one, on a second
  // round the first of the disks still without a letter.
  std::vector<bool> given(disks.size(), false);
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < disks.size(); ++i) {
      if (given[i]) continue;
      for (partition_info_tag* p : Records(disks[i])) {
        if (IsLogical(p) || !Letterable(p) || (round == 0 && !(p->ulFlags & PI_ACTIVE))) continue;
        giver.Give(p);
        given[i] = true;
        break;
      }
    }
  for (disk_info_tag* d : disks)
    for (partition_info_tag* p : Records(d))
      if (IsLogical(p) && Letterable(p)) giver.Give(p);
  for (disk_info_tag* d : disks)
    for (partition_info_tag* p : Records(d))
      if (!IsLogical(p) && Letterable(p) && p->cDriveLetter == '*') giver.Give(p);

  if (giver.unconfirmed_ == 0) return 0;
  dprintf("DriveLetters: ulNumNonDefault = %lu\n", giver.unconfirmed_);
  // The letters that exist name their volumes by serial number.
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    uint32_t serial = 0;
    if (!DriveIsLocal(letter) || Letter2SerialNum(letter, &serial) != 0) continue;
    partition_info_tag* owner = nullptr;
    for (disk_info_tag* d : disks)
      for (partition_info_tag* p : Records(d)) {
        if (!Letterable(p) || p->ulSerial != serial) continue;
        if (owner) {
          // Two volumes with one serial number: the letter could be either.
          dprintf("DriveLetters: Error #%d, SerialNumber = 0x%08lX\n", kDuplicateSerial,
                  static_cast<unsigned long>(serial));
          return kDuplicateSerial;
        }
        owner = p;
      }
    if (!owner || (owner->ulFlags & PI_OS_LETTER)) continue;
    // The letter is the owner's alone: whoever was expected to get it loses it.
    for (disk_info_tag* d : disks)
      for (partition_info_tag* p : Records(d))
        if (p != owner && p->cDriveLetter == letter) p->cDriveLetter = '*';
    owner->cDriveLetter = letter;
    owner->ulFlags |= PI_OS_LETTER;
    --giver.unconfirmed_;
    dprintf("DriveLetters: --ulNumNonDefault = %lu Drive %c:\n", giver.unconfirmed_, letter);
  }
  if (giver.unconfirmed_ > 0)
    dprintf("DriveLetters: Error #117 (ignored), ulNumNonDefault = %lu\n", giver.unconfirmed_);
  return 0;
}

int LibOpenDisk() {
  giLibDisksOpen = 0;
  disk_info_tag* prev = nullptr;
  int ret = 0;
  for (uint32_t j = 0; j < BOOTLIB_MAX_DRIVES; ++j) {
    disk_info_tag* d = &diDisks[j];
    osCloseHandle(d->hDevice);
    *d = disk_info_tag{};
    HANDLE h = nullptr;
    KS_DISK_GEOMETRY geo{};
    const int rc = osOpenDisk(j, &h, &geo);
    if (rc == KS_OSDISK_END) break;  // the disks read so far are kept
    if (rc != 0) return rc;
    ksSetDiskGeometry(d, j, h, geo.ullCylinders, geo.ulHeads, geo.ulSectsPerTrack);
    if (prev) prev->pNext = d;
    prev = d;
    ++giLibDisksOpen;
    ret = ksReadDiskTables(static_cast<int>(j), d);
    if (ret != 0) return ret;
  }
  return DriveLetters();
}
