// The library's disks as the system names them: LibOpenDisk opens every
// disk the OS layer offers and reads its tables, then attaches the system's
// drive letters (DriveLetters) and finds the Windows partition.  A program
// with an edition of its own of these two (tools/bootsel) links that instead.
#include <strings.h>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksswitch.h"
#include "engine/core/os/osdevice.h"

namespace {

// Reads one decimal number of at most 10 digits; false when there is none or it
// does not fit 32 bits.  *p is left after the number.
bool ParseDecimal(const char*& p, uint32_t* value) {
  uint64_t v = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9') {
    if (++digits > 10) return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    ++p;
  }
  if (digits == 0 || v > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// The geometry override "/USG=n,cyl,heads,spt" for disk `diskNum`: only the
// first /USG= argument after the program counts, and it names disks 1 to 9.
// False when it does not name this disk or its numbers are unusable (logged).
bool UsgOverride(uint32_t diskNum, uint64_t* cyls, uint32_t* heads, uint32_t* spt) {
  if (!(gulCmdLineFlags & KSCMD_SPLIT) || !gpacArgv) return false;
  const char* usg = nullptr;
  for (int i = 1; i < giArgc; ++i) {
    if (gpacArgv[i] && strncasecmp(gpacArgv[i], "/USG=", 5) == 0) {
      usg = gpacArgv[i];
      break;
    }
  }
  if (!usg || usg[5] != static_cast<char>('1' + diskNum) || usg[6] != ',') return false;
  const char* p = usg + 7;
  uint32_t c = 0, h = 0, s = 0;
  const bool ok = ParseDecimal(p, &c) && *p++ == ',' && ParseDecimal(p, &h) && *p++ == ',' &&
                  ParseDecimal(p, &s) && *p == '\0';
  if (!ok || h == 0 || s == 0 || h > 0xFFFF || s > 0xFFFF) {
    dprintf("LibOpenDisk: ignoring unusable geometry override %s\n", usg);
    return false;
  }
  *cyls = c;
  *heads = h;
  *spt = s;
  return true;
}

// Opens disk j and reads its geometry into the record.  1 when the disk is
// ready; 0 when the enumeration stops here (no usable disk); *err set when the
// whole open ends.
int OpenOneDisk(uint32_t j, disk_info_tag* d, int* err) {
  HANDLE h = nullptr;
  KS_DISK_GEOMETRY geo{};
  const int rc = osOpenDisk(j, &h, &geo);
  if (rc == KS_OSDISK_END) return 0;
  if (rc != 0) {
    *err = rc;
    return 0;
  }
  uint64_t cylinders = geo.ullCylinders;
  uint32_t heads = geo.ulHeads;
  uint32_t spt = geo.ulSectsPerTrack;
  if (UsgOverride(j, &cylinders, &heads, &spt))
    dprintf("LibOpenDisk: disk %lu geometry set to %llu cylinders, %lu heads, %lu sectors/track\n",
            static_cast<unsigned long>(j), static_cast<unsigned long long>(cylinders),
            static_cast<unsigned long>(heads), static_cast<unsigned long>(spt));

  ksSetDiskGeometry(d, j, h, cylinders, heads, spt);
  return 1;
}

// The record a letter's partition maps to: the first partition (primary or
// logical drive) of the disk whose start is the one NT reports.
partition_info_tag* FindLetterRecord(int diskNum, uint32_t start) {
  for (int i = 0;; ++i) {
    disk_info_tag* d = GetDi(i);
    if (!d) return nullptr;
    if (d->usDiskNum != diskNum) continue;
    for (partition_info_tag* p : Records(d)) {
      const PARTITION_CLASS c = ksPartClass(p);
      if ((c == PC_PRIMARY || c == PC_LOGICAL) && p->ulStart == start) return p;
    }
    return nullptr;
  }
}

}  // namespace

int LibOpenDisk() {
  dprintf("\nLibOpenDisk ...");
  int ret = 0;
  giLibDisksOpen = 0;
  const uint32_t n = osQueryNumDisks();
  disk_info_tag* prev = nullptr;
  for (uint32_t j = 0; j < n && j < static_cast<uint32_t>(KS_MAX_DISKS); ++j) {
    disk_info_tag* d = &diDisks[j];
    // A record left from an earlier start is rebuilt from scratch; its disk
    // handle is not carried over.
    osCloseHandle(d->hDevice);
    *d = disk_info_tag{};
    int err = 0;
    if (!OpenOneDisk(j, d, &err)) {
      *d = disk_info_tag{};
      if (err != 0) {
        dprintf("\nLibOpenDisk complete (ksRet == %lu)", static_cast<unsigned long>(static_cast<uint32_t>(err)));
        return err;
      }
      break;  // geometry unreadable: the disks read so far are kept
    }
    if (prev) prev->pNext = d;
    prev = d;
    ++giLibDisksOpen;
    ret = ksReadDiskTables(static_cast<int>(j), d);
    if (ret != 0) break;
  }

  if (ret == 0) {
    ret = DriveLetters();
    if (ret != 0)
      dprintf("LibOpenDisk: no drive letter of the machine names a partition of its disks (%d)\n", ret);
  }
  if (ret == 0 && IsWindowsRunning()) {
    ret = SetWindowsPartition();
    if (ret != 0)
      dprintf("LibOpenDisk: the Windows directory of the machine is on none of its partitions (%d)\n", ret);
  }
  dprintf("\nLibOpenDisk complete (ksRet == %lu)", static_cast<unsigned long>(static_cast<uint32_t>(ret)));
  return ret;
}

int DriveLetters() {
  dprintf("DriveLetters: Query NT for Drive Letters\n");
  int ret = KSERR_NO_LETTER_PARTITION;
  bool attached = false;
  for (int n = 3; n <= 26; ++n) {
    int diskNum = 0;
    uint32_t start = 0;
    ret = GetDriveAndSector(n, &diskNum, &start);
    if (ret != 0) continue;
    partition_info_tag* pi = FindLetterRecord(diskNum, start);
    if (pi) {
      pi->cDriveLetter = static_cast<char>(n + 64);
      pi->ulFlags |= PI_OS_LETTER;
      attached = true;
    }
  }
  return attached ? 0 : ret;
}
