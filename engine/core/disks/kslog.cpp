// Logical volumes: partition handles, partition-relative sector I/O, locks with
// their quarantine, the boot-sector write check, the rules that decide whether
// a change needs a restart, and small library services.  The system's own hold
// on a locked volume and the restart itself are the OS layer's.
#include <cctype>
#include <cstring>

#include "engine/core/kernel/fsdriver.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/ksswitch.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/secbuf.h"

// Every handle given out below is an index into this table, and PartitionOf turns it back into the
// partition record before sector I/O or locking goes on. The slot holds only a state and a
// pointer: the lock and quarantine marks live in the record's ulFlags, so two handles opened on
// one partition share one lock.
KS_HANDLE_SLOT ksHandleTable[KS_MAX_HANDLES];

namespace {

// Returns null for an index past the table, a free slot or a slot opened for a physical disk. The
// range test must come first, because it guards the indexing below.
partition_info_tag* PartitionOf(uint32_t handle) {
  if (handle >= static_cast<uint32_t>(KS_MAX_HANDLES)) return nullptr;
  if (ksHandleTable[handle].ulState != KSH_PARTITION) return nullptr;
  return ksHandleTable[handle].pi;
}

// Decides whether the system has a volume to lock: without a drive letter, locking and unlocking
// change only PI_LOCKED and never call the OS layer.
bool HasLetter(const partition_info_tag* pi) {
  const char c = pi->cDriveLetter;
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The program's own path: the first argument when the engine has a table,
// else the command line as handed over.
const char* ProgramPath() {
  if ((gulCmdLineFlags & KSCMD_SPLIT) && gpacArgv && giArgc > 0 && gpacArgv[0]) return gpacArgv[0];
  return gpcCmdLine;
}

// Partition-relative transfer of `count` units of `scale` disk sectors.
// With verify the medium is read and nothing comes back (buf unused).
int LogIo(uint32_t handle, uint32_t sector, void* buf, uint32_t count, uint32_t scale, bool write,
          bool verify = false) {
  // Sector and count are in units of scale. With scale 4, sector 3 and count 2, end is (3 + 2) * 4
  // = 20, so the partition needs at least 20 disk sectors, and the transfer covers 8 sectors from
  // ulStart + 12.
  partition_info_tag* pi = PartitionOf(handle);
  if (!pi) return KSERR_BAD_HANDLE;
  if (!pi->pDisk) return KSERR_BAD_ARGUMENT;
  // Compared in 64 bits so that sector + count never wraps.
  const uint64_t end = (uint64_t{sector} + count) * scale;
  // The end is exclusive: in a partition of 100 sectors, sector 99 with count 1 gives 100 and
  // passes, while count 2 gives 101 and is refused before the disk is touched.
  if (end > pi->ulSize) return KSERR_UNEXPECTED;
  if (scale == 0) return KSERR_NOT_APPLICABLE;
  const uint64_t first = uint64_t{pi->ulStart} + uint64_t{sector} * scale;
  const uint64_t n = uint64_t{count} * scale;
  // A record reaching past sector 2^32 cannot be addressed by the disk layer.
  if (first + n > (1ull << 32)) return KSERR_UNEXPECTED;
  if (write) return phyWrite(pi->pDisk, static_cast<uint32_t>(first), buf, static_cast<uint32_t>(n));
  if (verify) return phyVerify(pi->pDisk, static_cast<uint32_t>(first), static_cast<uint32_t>(n));
  return phyRead(pi->pDisk, static_cast<uint32_t>(first), buf, static_cast<uint32_t>(n));
}

// Reads a sector and writes it back unchanged: read errors are returned as they
// are, a refused write is 58.
int RewriteOne(disk_info_tag* disk, uint32_t sector, uint8_t* buf) {
  int rc = phyRead(disk, sector, buf, 1);
  if (rc != 0) return rc;
  return phyWrite(disk, sector, buf, 1) != 0 ? KSERR_BOOT_SECTOR_WRITE : 0;
}

}  // namespace

// Accepts only slots in the physical state, so a partition handle passed here by mistake stays
// open. Resetting the slot makes its number available again.
int ksPhyClose(uint32_t handle) {
  if (handle >= static_cast<uint32_t>(KS_MAX_HANDLES) || ksHandleTable[handle].ulState != KSH_PHYSICAL)
    return KSERR_BAD_ARGUMENT;
  ksHandleTable[handle] = KS_HANDLE_SLOT{};
  return 0;
}

// Takes the lowest free slot and writes *handle only on success; a full table gives
// KSERR_BAD_HANDLE. Numbers are reused after a close, so an old handle may later name another
// partition.
int ksLogOpen(partition_info_tag* pi, uint32_t* handle) {
  if (!pi || !handle || !(pi->ulFlags & PI_INITIALISED)) return KSERR_BAD_ARGUMENT;
  for (uint32_t i = 0; i < static_cast<uint32_t>(KS_MAX_HANDLES); ++i) {
    if (ksHandleTable[i].ulState == KSH_FREE) {
      ksHandleTable[i].ulState = KSH_PARTITION;
      ksHandleTable[i].pi = pi;
      *handle = i;
      return 0;
    }
  }
  return KSERR_BAD_HANDLE;
}

// Frees the slot but leaves PI_LOCKED and any system lock in place. Unlock first, since
// ksLogUnlock needs an open handle.
int ksLogClose(uint32_t handle) {
  if (!PartitionOf(handle)) return KSERR_BAD_ARGUMENT;
  ksHandleTable[handle] = KS_HANDLE_SLOT{};
  return 0;
}

int ksQueryLogPi(uint32_t handle, partition_info_tag** pi) {
  partition_info_tag* p = PartitionOf(handle);
  if (!p) return KSERR_BAD_HANDLE;
  if (!pi) return KSERR_BAD_ARGUMENT;
  *pi = p;
  return 0;
}

int ksLogRead(uint32_t handle, uint32_t sector, void* buf, uint32_t count) {
  return LogIo(handle, sector, buf, count, 1, false);
}

int ksLogVerify(uint32_t handle, uint32_t sector, uint32_t count) {
  return LogIo(handle, sector, nullptr, count, 1, false, true);
}

int ksLogWrite(uint32_t handle, uint32_t sector, const void* buf, uint32_t count) {
  return LogIo(handle, sector, const_cast<void*>(buf), count, 1, true);
}

// Counts in units of usSectScale disk sectors, where ksLogRead counts in single ones. The record
// is looked up here just to get that scale; a scale of 0 ends in KSERR_NOT_APPLICABLE.
int ksFatRead(uint32_t handle, uint32_t sector, void* buf, uint32_t count) {
  partition_info_tag* pi = PartitionOf(handle);
  if (!pi) return KSERR_BAD_HANDLE;
  return LogIo(handle, sector, buf, count, pi->usSectScale, false);
}

int ksFatWrite(uint32_t handle, uint32_t sector, const void* buf, uint32_t count) {
  partition_info_tag* pi = PartitionOf(handle);
  if (!pi) return KSERR_BAD_HANDLE;
  return LogIo(handle, sector, const_cast<void*>(buf), count, pi->usSectScale, true);
}

int ksLogLock(uint32_t handle) {
  dprintf("\nksLogLock (kshandle == %lu) ...", static_cast<unsigned long>(handle));
  partition_info_tag* pi = PartitionOf(handle);
  if (!pi) return KSERR_BAD_HANDLE;
  if (pi->ulFlags & PI_LOCKED) {
    dprintf("\nksLogLock complete (ksRet == %s)", ksErrDebugName(KSERR_ALREADY_LOCKED));
    return KSERR_ALREADY_LOCKED;
  }
  // The system lock was kept when the volume was quarantined, so asking for it again is skipped,
  // and so is the boot sector check.
  if (pi->ulFlags & PI_QUARANTINED) {
    dprintf("\n Partition is Quarantined.  Set logical lock only.\nksLogLock complete (ksRet == KS_OK)");
    pi->ulFlags |= PI_LOCKED;
    return 0;
  }
  if (HasLetter(pi)) {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(pi->cDriveLetter)));
    const char* self = ProgramPath();
    // Locking the volume the program was started from is refused. Only a path of the form "C:..."
    // is recognised; a path without a drive letter passes this test.
    if (self && self[0] && self[1] == ':' && std::toupper(static_cast<unsigned char>(self[0])) == letter) {
      dprintf("ksLogLock: Running from same Drive letter. Can't get lock.\n");
      return KSERR_RUNNING_FROM_PARTITION;
    }
    const int rc = osLockVolume(pi);
    if (rc != 0) return rc;
  }
  // Must be set before the boot sector check: if that fails, ksLogUnlock would otherwise answer
  // KSERR_ALREADY_UNLOCKED and leave the system lock held.
  pi->ulFlags |= PI_LOCKED;
  const int rc = ksReWriteBootSector(handle);
  if (rc != 0) {
    // Flags of 0 ask for a real release, not a quarantine. The caller gets the check's error, not
    // the result of the unlock.
    ksLogUnlock(handle, 0);
    return rc;
  }
  dprintf("\nksLogLock complete (ksRet == %lu)", 0ul);
  return 0;
}

// Answers whether ksLogLock could get the system lock, by taking and releasing it. It leaves
// PI_LOCKED alone and does not try the boot sector writes, so ksLogLock can still fail after a 0
// here.
int ksLogTestLock(uint32_t handle) {
  dprintf("\nksLogTestLock (kshandle == %lu) ...", static_cast<unsigned long>(handle));
  partition_info_tag* pi = PartitionOf(handle);
  if (!pi) return KSERR_BAD_HANDLE;
  int rc = 0;
  if (pi->ulFlags & PI_LOCKED) {
    rc = KSERR_ALREADY_LOCKED;
  } else if ((pi->ulFlags & PI_QUARANTINED) || !HasLetter(pi)) {
    rc = 0;  // the lock would be logical only (a quarantined volume's system lock is ours)
  } else {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(pi->cDriveLetter)));
    const char* self = ProgramPath();
    if (self && self[0] && self[1] == ':' && std::toupper(static_cast<unsigned char>(self[0])) == letter) {
      rc = KSERR_RUNNING_FROM_PARTITION;
    } else {
      rc = osLockVolume(pi);
      if (rc == 0) rc = osUnlockVolume(pi);
    }
  }
  dprintf("\nksLogTestLock complete (ksRet == %lu)", static_cast<unsigned long>(static_cast<uint32_t>(rc)));
  return rc;
}

int ksLogUnlock(uint32_t handle, uint32_t flags) {
  dprintf("\nksLogUnlock (kshandle == %lu) ...", static_cast<unsigned long>(handle));
  partition_info_tag* pi = PartitionOf(handle);
  if (!pi) return KSERR_BAD_HANDLE;
  if (!(pi->ulFlags & PI_LOCKED)) {
    dprintf("\nksLogUnlock complete (ksRet == %s)", ksErrDebugName(KSERR_ALREADY_UNLOCKED));
    return KSERR_ALREADY_UNLOCKED;
  }
  // Quarantine keeps the system lock while the logical one is dropped, and asks for a restart. No
  // method here clears the mark, so later locks and unlocks of this record stay logical. Without a
  // letter there is no system lock to keep, and the request is ignored.
  if ((flags & KSUNLOCK_QUARANTINE) && HasLetter(pi)) {
    dprintf(" (QUARANTINE REQUESTED)");
    pi->ulFlags |= PI_QUARANTINED;
    gulLibFlags |= KSLIB_REBOOT_NEEDED;
  }
  if (pi->ulFlags & PI_QUARANTINED) {
    dprintf("\n Partition is Quarantined.  Release logical lock only.\nksLogUnlock complete (ksRet == KS_OK)");
    pi->ulFlags &= ~PI_LOCKED;
    return 0;
  }
  if (HasLetter(pi)) {
    const int rc = osUnlockVolume(pi);
    // PI_LOCKED stays set when the system refuses, so the record still matches the real state and
    // the unlock can be tried again.
    if (rc != 0) return rc;
  }
  pi->ulFlags &= ~PI_LOCKED;
  dprintf("\nksLogUnlock complete (ksRet == %lu)", 0ul);
  return 0;
}

// Proves that the sectors a change depends on can be written, by writing back what they already
// hold: the disk's sector 0, then the partition's table sector, then its own first sector. The
// first failure stops the sequence.
int ksReWriteBootSector(uint32_t handle) {
  SectorBuf sb;
  uint8_t* buf = sb.get();
  if (!buf) return 3;
  partition_info_tag* pi = PartitionOf(handle);
  int rc = 0;
  if (!pi) {
    rc = KSERR_BAD_HANDLE;
  } else if (!pi->pDisk) {
    rc = KSERR_BAD_ARGUMENT;
  } else {
    // For a primary partition ulEpbrSect is 0, so this one rewrite covers its table too.
    rc = RewriteOne(pi->pDisk, 0, buf);
    // Records without a table entry (free space, the first extended boot
    // record) have no table sector to prove.
    if (rc == 0 && pi->ulEpbrSect != 0 && pi->ulEpbrSect != PI_NO_TABLE_SECT)
      rc = RewriteOne(pi->pDisk, pi->ulEpbrSect, buf);
    if (rc == 0) {
      rc = ksLogRead(handle, 0, buf, 1);
      if (rc == 0 && ksLogWrite(handle, 0, buf, 1) != 0) rc = KSERR_BOOT_SECTOR_WRITE;
    }
  }
  return rc;
}

// Returns 0 while the first sector has no boot signature, as after UnFormat, which fills it with
// 0xF6. A signature means something has formatted the partition meanwhile. Read errors come back
// unchanged.
int ksStillUnformatted(partition_info_tag* pi) {
  if (!pi || !pi->pDisk) return KSERR_BAD_ARGUMENT;
  SectorBuf sb;
  uint8_t* buf = sb.get();
  if (!buf) return KSERR_NO_SECTOR_BUF;
  int rc = phyRead(pi->pDisk, pi->ulStart, buf, 1);
  if (rc == 0 && get_le16(buf, PT_SIGNATURE_OFS) == PT_SIGNATURE) rc = KSERR_FORMATTED_SINCE;
  return rc;
}

int TestReadSector(disk_info_tag* disk, uint32_t sector) {
  dprintf("\nTestReadSector ...");
  void* block = nullptr;
  int rc = ksGetMemory(512, &block);
  if (rc == 0) {
    rc = phyRead(disk, sector, block, 1);
    ksFreeMemory(&block);
  }
  dprintf("\nTestReadSector complete (ksRet == %lu)", static_cast<unsigned long>(static_cast<uint32_t>(rc)));
  return rc;
}

int ksCanMoveUnknownPartTypes() { return (gulLibFlags & KSLIB_MOVE_UNKNOWN) ? 1 : 0; }

// The library-wide switch wins over everything, even a null record. Otherwise a file system
// without a driver, or whose driver lacks FSD_MOVABLE, does not move.
int ksCanMovePartType(const partition_info_tag* pi) {
  if (ksCanMoveUnknownPartTypes()) return 1;
  if (!pi) return 0;
  // An unformatted partition holds nothing to keep whole: it always moves.
  if (pi->ucFsType == FS_UNFORMATTED) return 1;
  const FS_DRIVER* driver = ksFindFsDriver(pi->ucFsType);
  return driver && (driver->flags & FSD_MOVABLE) ? 1 : 0;
}

int ksSeeIfRebootNeededAndSetFlag(int kind, const partition_info_tag* pi) {
  return ksSeeIfRebootNeededForVersion(osGetVersion(), kind, pi);
}

// The answer is left in gulLibFlags, not in the return value, which is 0 in every case. The flag
// is only ever set here, so one change that needs a restart is not undone by a later one that
// doesn't.
int ksSeeIfRebootNeededForVersion(uint32_t version, int kind, const partition_info_tag* pi) {
  if (version & 0x00FF0000u) return 0;  // every NT version word
  if (!pi) return 0;
  if (version != 64 && version != 256 && version != 512 && version != 1024) return 0;
  const bool lettered = HasLetter(pi);
  const uint8_t t = pi->ucType;
  const bool dosFat = t == 0x01 || t == 0x04 || t == 0x06 || t == 0x0E;
  const bool fat32 = t == 0x0B || t == 0x0C;
  // Of the four accepted versions only 256 is left out: an unlettered partition of type 0x0B with
  // kind 100 needs a restart under 512 but not under 256.
  const bool knowsFat32 = version == 64 || version == 512 || version == 1024;
  bool needed = false;
  switch (kind) {
    case 2:
    case 4:
    case 15:
      needed = lettered;
      break;
    case 3:
    case 16:
    case 100:
      // ucType must already hold the new type, as when ksChangePartType calls with kind 100.
      // Without a letter, a restart is needed if the type is now one the system would recognise;
      // with a letter, if it no longer is.
      if (!lettered)
        needed = dosFat || (knowsFat32 && fat32);
      else
        needed = knowsFat32 && !dosFat && !fat32;
      break;
    default:
      break;
  }
  if (needed) gulLibFlags |= KSLIB_REBOOT_NEEDED;
  return 0;
}

void enSetInRebootProcess(int flag) {
  if (flag)
    gulLibFlags |= KSLIB_IN_REBOOT;
  else
    gulLibFlags &= ~KSLIB_IN_REBOOT;
}

// Opens a handle just for the driver call and closes it whether or not the driver succeeds. No
// lock is taken here. A missing driver, or one without writeLabel, gives KSERR_NOT_APPLICABLE.
int ksSetVolumeLabel(partition_info_tag* pi, const char* label) {
  dprintf("\nksSetVolumeLabel ...");
  uint32_t handle = 0;
  int rc = ksLogOpen(pi, &handle);
  if (rc == 0) {
    const FS_DRIVER* driver = ksFindFsDriver(pi->ucFsType);
    rc = driver && driver->writeLabel ? driver->writeLabel(pi, handle, label) : KSERR_NOT_APPLICABLE;
    ksLogClose(handle);
  }
  dprintf("\nksSetVolumeLabel complete (ksRet == %lu)", static_cast<unsigned long>(static_cast<uint32_t>(rc)));
  return rc;
}
