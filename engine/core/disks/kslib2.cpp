// The disk library: reading the disks' tables, the library switches and
// state, and closing.  The disks themselves are the OS layer's (osOpenDisk,
// phyRead, phyWrite); which disks there are is LibOpenDisk's (kslibdisks.cpp).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <strings.h>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/ksfind.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/ksswitch.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/secbuf.h"
#include "engine/core/os/osdevice.h"

// Opening turns the command-line switches into gulLibFlags, sets up the error manager and the OS
// and memory layers, and then opens the disks. For a disk, the geometry is stored first; the table
// reader then makes records from sector 0, follows the chain of extended boot records, and finally
// has the list completed and free space added. The disk array, its open count and the flag word
// are shared by all these steps. Closing checks for quarantined partitions before it releases
// anything, and a found one ends the process instead.
uint32_t gulLibFlags = 0;
disk_info_tag diDisks[KS_MAX_DISKS];
int giLibDisksOpen = 0;

namespace {

// The block that /PAM= asked for; kept for the life of the process.
void* g_pamBlock = nullptr;

// A logical drive chain longer than this is taken for a damaged table: the
// visited set already stops loops, this stops a crafted chain of distinct
// sectors from filling memory with records.
constexpr size_t kMaxChainTables = 4096;

// Sector counts are 32 bits; a product beyond that is clamped and said so, not
// cut to its low bits.
uint32_t ClampSectors(uint64_t value, const char* what, uint32_t diskNum) {
  // The largest 32-bit value itself passes unchanged. With the cylinder count capped at 65535, a
  // disk size is clamped only when one cylinder holds more than 65537 sectors, as 65537 * 65535 is
  // exactly 0xFFFFFFFF.
  if (value <= 0xFFFFFFFFull) return static_cast<uint32_t>(value);
  dprintf("LibOpenDisk: disk %lu %s of %llu sectors clamped to %lu\n", static_cast<unsigned long>(diskNum),
          what, static_cast<unsigned long long>(value), 0xFFFFFFFFul);
  return 0xFFFFFFFFu;
}

// The clamped count also limits the disk size worked out from it: 100000 cylinders of 255 heads
// and 63 sectors become 65535 * 16065 = 1052819775 sectors.
uint16_t ClampCylinders(uint64_t cyls, uint32_t diskNum) {
  if (cyls <= 0xFFFF) return static_cast<uint16_t>(cyls);
  dprintf("LibOpenDisk: disk %lu has %llu cylinders; using 65535\n", static_cast<unsigned long>(diskNum),
          static_cast<unsigned long long>(cyls));
  return 0xFFFF;
}

void DefaultExit(int status) { std::exit(status); }

// Flushed at once, so the text is out even when stdout is buffered and the process ends by some
// way that skips the normal exit.
void DefaultShowStr(const char* text) {
  if (!text) return;
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void LogDiskHeading(const disk_info_tag* d) {
  dprintf("\n==============================================================\n");
  dprintf("Disk %u:  %u Cylinders, %u Heads, %u Sectors/Track.\n", d->usDiskNum, d->usCylinders, d->usHeads,
          d->usSectsPerTrack);
  dprintf("====================== Partition Tables ======================\n");
  dprintf("Partition      ----Begin----    ------End-----   Start     Num\n");
  dprintf("Sector  # Boot Cyl Head Sect FS  Cyl Head Sect    Sect   Sects\n");
  dprintf("------- - ---- --- ---- ---- -- ---- ---- ---- ------- -------\n");
}

// Follows the chain of extended boot records from `linkStart`.  0 or the code
// that ends the whole open.
int ReadChain(int diskIndex, disk_info_tag* d, uint32_t linkStart, bool ipe) {
  std::set<uint32_t> visited;
  bool haveLink = true;
  uint32_t sect = linkStart;
  while (haveLink) {
    haveLink = false;
    // The insert comes first, so the size includes the current sector: 4096 distinct tables are
    // read and the 4097th ends the walk. Under IPE the records made so far are kept and the open
    // goes on.
    if (!visited.insert(sect).second || visited.size() > kMaxChainTables) {
      dprintf("Error #%u: Logical drive chain returns to sector %lu or is too long.\n", KSERR_PT_BAD,
              static_cast<unsigned long>(sect));
      return ipe ? 0 : KSERR_PT_BAD;
    }
    // A fresh, cleared table for each link: ReadPartTable leaves the entries alone when the
    // signature does not match, so a reused one would still show the previous link's entries.
    InMemEPBR_tag table{};
    int rc = ReadPartTable(&table, d, sect);
    if (rc != 0) {
      // Under IPE a failed read merely ends the chain, except for code 50, which is passed up even
      // then.
      if (ipe && rc != 50) return 0;
      return rc;
    }
    if (table.usSignature != PT_SIGNATURE) {
      dprintf("Warning: Logical drive chain points to sector without partition table.\n");
      AddDiskFinding(d, FINDING_WARNING, "Warning: Logical drive chain points to sector without partition table.");
      return 0;
    }
    bool linkSeen = false;
    uint32_t next = 0;
    for (int slot = 0; slot < static_cast<int>(PT_ENTRIES); ++slot) {
      const uint8_t type = table.aEntries[slot].ucType;
      if (type == 0) continue;
      rc = InitPi(&table, diskIndex, sect, slot, ipe ? 1 : 0);
      if (rc != 0) return rc;
      // Once the disk is marked as having a bad MBR no more links are followed. The 0 lets the
      // caller go on to its completion steps.
      if (d->ulFlags & DISK_BAD_MBR) return 0;
      if (!IsExtendedType(type)) continue;
      if (linkSeen) {
        dprintf("Error #%u: Partition table contains two EPBR chains.\n", KSERR_PT_BAD);
        AddDiskFinding(d, FINDING_ERROR, "Error #%u: Partition table contains two EPBR chains.", KSERR_PT_BAD);
        if (!ipe) return KSERR_PT_BAD;
        continue;  // its record stays; its chain is not followed
      }
      linkSeen = true;
      next = table.aEntries[slot].ulRelStart;  // made absolute by InitPi
    }
    // The link is followed only after every slot has been handled, so a data entry that stands
    // after the link entry still gets its record.
    if (linkSeen) {
      haveLink = true;
      sect = next;
    }
  }
  return 0;
}

// The record made from entry `slot` of the table at `tableSect`.
partition_info_tag* TableRecord(disk_info_tag* d, uint32_t tableSect, int slot) {
  // Table sector and slot together identify the entry a record came from. Null when the list holds
  // no such record, which the caller has to test.
  for (partition_info_tag* pi : Records(d))
    if (pi->ulEpbrSect == tableSect && pi->ucSlot == slot) return pi;
  return nullptr;
}

}  // namespace

// Must run before ksReadDiskTables, which takes the disk's size from here. The list pointers are
// cleared without freeing anything, so records still hanging from them would be lost, and pNext
// has to be linked afterwards.
void ksSetDiskGeometry(disk_info_tag* d, uint32_t diskNum, HANDLE handle, uint64_t cylinders, uint32_t heads,
                       uint32_t sectsPerTrack) {
  d->hDevice = handle;
  d->usCylinders = ClampCylinders(cylinders, diskNum);
  d->usHeads = static_cast<uint16_t>(heads);
  d->usSectsPerTrack = static_cast<uint16_t>(sectsPerTrack);
  d->usDiskNum = static_cast<uint16_t>(diskNum);
  const uint64_t cylSects = uint64_t{heads} * sectsPerTrack;
  // The product is formed in 64 bits so that the clamp sees its true value. With 255 heads and 63
  // sectors per track the limit is 16065 * 1024 = 16450560 sectors.
  d->ulSects1024 = ClampSectors(cylSects * 1024, "1024-cylinder limit", diskNum);
  d->ulTotalSects = ClampSectors(cylSects * d->usCylinders, "size", diskNum);
  d->ulEndSect = d->ulTotalSects;
  d->piFirst = nullptr;
  d->piExtended = nullptr;
  d->pNext = nullptr;
}

int ksReadDiskTables(int diskIndex, disk_info_tag* d) {
  const bool ipe = (gulLibFlags & KSLIB_IGNORE_PT_ERRORS) != 0;
  InMemEPBR_tag mbr{};
  int rc = ReadPartTable(&mbr, d, 0);
  LogDiskHeading(d);
  if (rc != 0) {
    dprintf("LibOpenDisk: Error %u reading MBR\n", static_cast<unsigned>(rc));
    // When BadMbr gives 0 the disk stays in use and goes through the same completion steps as a
    // readable one.
    rc = BadMbr(d, KSERR_PT_MBR_UNREADABLE, ipe ? 1 : 0);
    if (rc != 0) return rc;
  } else if (mbr.usSignature == PT_SIGNATURE) {
    bool haveExt = false;
    uint32_t extStart = 0;
    partition_info_tag* firstExt = nullptr;
    for (int slot = 0; slot < static_cast<int>(PT_ENTRIES); ++slot) {
      const uint8_t type = mbr.aEntries[slot].ucType;
      if (type == 0) continue;
      rc = InitPi(&mbr, diskIndex, 0, slot, ipe ? 1 : 0);
      if (rc != 0) return rc;
      // Leaves the loop rather than the function: the chain is skipped, but the records still pass
      // through CompleteDnPi and ksAddFree.
      if (d->ulFlags & DISK_BAD_MBR) break;
      if (!IsExtendedType(type)) continue;
      if (haveExt) {
        dprintf("Error #%u: Partition table contains two extended partitions.\n", KSERR_PT_BAD);
        AddDiskFinding(d, FINDING_ERROR, "Error #%u: Partition table contains two extended partitions.", KSERR_PT_BAD);
        if (!ipe) return KSERR_PT_BAD;
        continue;  // its record stays; its chain is not followed
      }
      haveExt = true;
      extStart = mbr.aEntries[slot].ulRelStart;
      // InitPi returns only a status, so the record it made is looked up by its origin. It is kept
      // because a later extended entry may replace d->piExtended.
      firstExt = TableRecord(d, 0, slot);
    }
    if (haveExt && !(d->ulFlags & DISK_BAD_MBR)) {
      // A second extended entry (kept under IPE) made itself the disk's
      // extended partition; the chain followed is the first one's, and its
      // links are relative to the first one's start.
      if (firstExt) d->piExtended = firstExt;
      rc = ReadChain(diskIndex, d, extStart, ipe);
      if (rc != 0) return rc;
    }
  } else {
    dprintf("Info: No partition table present on this drive.\n");
    AddDiskFinding(d, FINDING_INFO, "Info: No partition table present on this drive.");
    // The single free record starts at sector 0 and covers the whole disk; CopyWillFit later takes
    // the MBR's track off such a space.
    rc = InitFreePi(0, d->ulTotalSects, d, 0);
    if (rc != 0) return rc;
  }
  // The readable, unreadable and missing table cases all meet here. Free space is added only after
  // CompleteDnPi has accepted the partition records.
  rc = CompleteDnPi(diskIndex, ipe ? 1 : 0);
  if (rc != 0) return rc;
  return ksAddFree(d);
}

void ksCloseHandleSlots() {
  // The slot index is the handle. Results of the close calls are dropped, so one failure does not
  // keep the remaining slots open.
  for (uint32_t i = 0; i < KS_MAX_HANDLES; ++i) {
    if (ksHandleTable[i].ulState == KSH_PHYSICAL)
      ksPhyClose(i);
    else if (ksHandleTable[i].ulState == KSH_PARTITION)
      ksLogClose(i);
  }
}

namespace {

bool AnyQuarantined() {
  // With no disk open the walk starts at null and the answer is false, whatever the array still
  // contains.
  for (disk_info_tag* d = giLibDisksOpen ? &diDisks[0] : nullptr; d; d = d->pNext)
    for (partition_info_tag* pi : Records(d))
      if (pi->ulFlags & PI_QUARANTINED) return true;
  return false;
}

}  // namespace

KS_EXIT_FN ksExitProcess = DefaultExit;
KS_SHOWSTR_FN ksShowStr = DefaultShowStr;

void log2chs(uint32_t sector, const disk_info_tag* disk, KS_CHS* chs) {
  if (!chs) return;
  // Cleared before the geometry test, which also keeps the divisions below from dividing by zero.
  // Example with 255 heads and 63 sectors: sector 16128 is track 256, hence cylinder 1, head 1,
  // sector 1.
  chs->cyl = chs->head = chs->sect = 0;
  if (!disk || disk->usSectsPerTrack == 0 || disk->usHeads == 0) return;
  const uint32_t spt = disk->usSectsPerTrack;
  const uint32_t track = sector / spt;
  chs->cyl = track / disk->usHeads;
  chs->head = track % disk->usHeads;
  chs->sect = sector % spt + 1;
}

int ksLog2Chs(uint32_t sector, const disk_info_tag* disk, uint16_t* cyl, uint16_t* head, uint16_t* sect) {
  // Needs no initial value, since log2chs clears it before any early return.
  KS_CHS chs;
  log2chs(sector, disk, &chs);
  if (cyl) *cyl = static_cast<uint16_t>(chs.cyl);
  if (head) *head = static_cast<uint16_t>(chs.head);
  if (sect) *sect = static_cast<uint16_t>(chs.sect);
  return 0;
}

// Only the space character is cut, so a tab or line end stops the search. A text made up of blanks
// becomes empty.
void StripTrailingSpaces(char* text) {
  if (!text) return;
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') --n;
  text[n] = '\0';
}

int ReadPartTable(InMemEPBR_tag* table, disk_info_tag* disk, uint32_t sector) {
  if (!table || !disk) return KSERR_BAD_ARGUMENT;
  SectorBuf sb;
  uint8_t* buf = sb.get();
  if (!buf) return KSERR_NO_SECTOR_BUF;
  // A marker that is not a valid signature. KSERR_CYL_TOO_LARGE is let through below, and if such
  // a read leaves the buffer unfilled, old contents cannot pass for a partition table.
  put_le16(buf, PT_SIGNATURE_OFS, 0xF6F6);
  const int rc = phyRead(disk, sector, buf, 1);
  if (rc != 0 && rc != KSERR_CYL_TOO_LARGE) return rc;
  const uint16_t sig = get_le16(buf, PT_SIGNATURE_OFS);
  if (sig == PT_SIGNATURE) {
    table->Load(buf);
    if (sector == 0) disk->ulDiskSignature = get_le32(buf, PT_DISK_SIGNATURE_OFS);
  } else {
    // Only the signature word changes here and the result is still 0, so callers must test
    // usSignature before they look at the entries.
    table->usSignature = sig;
  }
  return 0;
}

int ksLibOpen() {
  dprintf("\nksLibOpen ...");
  static const struct {
    const char* name;
    uint32_t bit;
  } kSwitches[] = {{"IPE", KSLIB_IGNORE_PT_ERRORS}, {"DBG", KSLIB_DEBUG}, {"AMW", KSLIB_AMW},
                   {"IEB", KSLIB_IEB},             {"UEB", KSLIB_UEB},   {"MUP", KSLIB_MOVE_UNKNOWN}};
  // Read before the disks are opened because ksReadDiskTables already depends on the IPE bit. Bits
  // are only added, so those set by an earlier open stay set.
  for (const auto& sw : kSwitches) {
    const char* arg = nullptr;
    if (ksCheckForSwitch(sw.name, &arg, 0) == 0 && arg) gulLibFlags |= sw.bit;
  }

  delete G_pErrorList;
  G_pErrorList = new KSERRORMGR();
  if (!G_pErrorList) return 3;

  int rc = osOpenLibrary();
  if (rc != 0) return rc;
  rc = LibOpenMem();
  if (rc != 0) return rc;

  const char* pam = nullptr;
  if (ksCheckForSwitch("PAM", &pam, KSSW_NEXT_WORD) == 0 && pam) {
    char* end = nullptr;
    const unsigned long long want = std::strtoull(pam, &end, 0);
    // This code stands when the text is no number, the value exceeds 32 bits or a block is already
    // held. Base 0 accepts hex and octal, so 0x1000 asks for 4096. A failure is only logged and
    // the open continues.
    int err = 3;
    if (end != pam && want <= 0xFFFFFFFFull && !g_pamBlock)
      err = ksGetMemory(static_cast<uint32_t>(want), &g_pamBlock);
    if (err != 0)
      dprintf("ksLibOpen: /PAM failed %lu\n", static_cast<unsigned long>(err));
    else
      dprintf("ksLibOpen: /PAM success. ksQueryCoreAvail = %lu\n", static_cast<unsigned long>(ksQueryCoreAvail()));
  }

  rc = LibOpenDisk();
  if (rc != 0) return rc;

  // Set only after every step has succeeded; an early return above leaves the bit as it was.
  gulLibFlags |= KSLIB_OPEN;
  dprintf("\nksLibOpen complete (ksRet == %lu)", 0ul);
  return 0;
}

int ksLibClose() {
  dprintf("\nksLibClose ...");
  // Tested before anything is released, so on this path the slots, the error manager and the open
  // flag are untouched.
  if (AnyQuarantined()) {
    // The quarantined volume is held until the machine restarts: nothing may
    // go on, so the restart is recorded and the program ends here.
    dprintf("\nksLibClose: ERROR called with quarantined drives.");
    ksRequestRestart("ksLibClose");
    ksShowStr("\nksLibClose ERROR: should not be called with quarantined drives.");
    ksExitProcess(KS_EXIT_QUARANTINE_STOP);
    // Reached only when a replaced exit function returns, as std::exit does not.
    return KSERR_REBOOT_NOW;
  }
  gulLibFlags &= ~KSLIB_OPEN;
  if (!(gulLibFlags & KSLIB_REBOOT_NEEDED)) ksCloseHandleSlots();
  delete G_pErrorList;
  G_pErrorList = nullptr;
  dprintf("\nksLibClose complete (ksRet == %lu)", 0ul);
  return (gulLibFlags & KSLIB_REBOOT_NEEDED) ? KSERR_REBOOT_NOW : 0;
}

int ksGetDiskInfo(disk_info_tag** disk) {
  if (disk) *disk = giLibDisksOpen > 0 ? &diDisks[0] : nullptr;
  return 0;
}

int ksGetDiskInfo(disk_info_tag** disk, uint32_t) { return ksGetDiskInfo(disk); }

void ksLibResetForTesting() {
  ksDisableDebugMessages();
  // Slots are wiped, not closed, and this comes first so that none still points at a record freed
  // below.
  for (uint32_t i = 0; i < KS_MAX_HANDLES; ++i) ksHandleTable[i] = KS_HANDLE_SLOT{};
  // Goes through the whole array instead of the pNext chain, so a record that was filled but never
  // linked is reset too.
  for (int j = 0; j < KS_MAX_DISKS; ++j) {
    disk_info_tag* d = &diDisks[j];
    // Bounded: a list that ksFreePi could not shorten would otherwise spin.
    for (size_t guard = 0; d->piFirst && guard < kMaxListWalk; ++guard) {
      partition_info_tag* pi = d->piFirst;
      // The volume handle is closed while its record still exists. ksFreePi is expected to move
      // d->piFirst on, which is what lets the loop end before its guard.
      osCloseHandle(pi->hVolume);
      pi->hVolume = nullptr;
      ksFreePi(&pi);
    }
    osCloseHandle(d->hDevice);
    *d = disk_info_tag{};
  }
  giLibDisksOpen = 0;
  delete G_pErrorList;
  G_pErrorList = nullptr;
  gulLibFlags = 0;
  ksExitProcess = DefaultExit;
  ksShowStr = DefaultShowStr;
}
