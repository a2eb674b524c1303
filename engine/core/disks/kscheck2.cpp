#include "engine/core/disks/kscheck2.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/files/cpcvt.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/disks/ksfind.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/secbuf.h"

namespace {

// ---------------------------------------------------------------------------
// The check codes and their catalogue texts, in one place.

struct CheckCode {
  int code;
  const char* text;
};

constexpr CheckCode kCheckCodes[] = {
    {KSERR_PT_BAD, "Partition table is bad"},
    {KSERR_PT_NO_SECTORS, "No sectors in partition"},
    {KSERR_PT_BEGIN_HEAD, "Partition starts on wrong boundary"},
    {KSERR_PT_BEGIN_SECTOR, "Partition doesn't start with sector one"},
    {KSERR_PT_BEGIN_AFTER_END, "Partition begins after end of disk"},
    {KSERR_PT_END_CYLINDER, "Partition doesn't end at end of cylinder"},
    {KSERR_PT_END_AFTER_END, "Partition ends after end of disk"},
    {KSERR_PT_COUNT, "Partition table number of sectors is inconsistent"},
    {KSERR_PT_OVERLAP, "Partitions overlap\n"},
    {KSERR_PT_LOGICAL_VS_EPBR, "Start of Logical vs. EPBR is not correct"},
    {KSERR_PT_BEGIN_START, "Partition table Begin and Start inconsistent"},
    {KSERR_PT_CHAIN, "The logical drive chain is incompatible"},
    {KSERR_PT_MBR_UNREADABLE, "The first sector of the drive can not be read"},
    {KSERR_CYL_TOO_LARGE, "Cylinder number is too large for BIOS"},
    {KSERR_PT_NO_EXTENDED, ""},
};

// Type bytes whose geometry faults are errors rather than notes.
constexpr uint8_t kKnownFsTypes[] = {0x01, 0x04, 0x06, 0x0E, 0x11, 0x14, 0x16,
                                     0x1E, 0x0B, 0x0C, 0x1B, 0x1C, 0x07, 0x17};

bool IsFat32Type(uint8_t type) { return type == 0x0B || type == 0x0C || type == 0x1B || type == 0x1C; }

uint32_t Clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

uint64_t CylSects(const disk_info_tag* d) {
  return static_cast<uint64_t>(d->usHeads) * d->usSectsPerTrack;
}

// Sectors of the disk as its geometry reports them.
uint32_t GeometrySects(const disk_info_tag* d) { return Clamp32(CylSects(d) * d->usCylinders); }

// Reads one sector at start + offset of the partition; a sum beyond the 32-bit
// sector range is an unreadable sector, never a wrapped one.
int ReadPartSector(partition_info_tag* pi, uint32_t offset, uint8_t* buf) {
  const uint64_t sector = static_cast<uint64_t>(pi->ulStart) + offset;
  if (sector > UINT32_MAX) return KSERR_BAD_ARGUMENT;
  return phyRead(pi->pDisk, static_cast<uint32_t>(sector), buf, 1);
}

// Copies the label bytes, strips trailing blanks and converts it into szLabel.
void TakeLabel(partition_info_tag* pi, const uint8_t* src) {
  uint32_t n = 11;
  while (n > 0 && (src[n - 1] == ' ' || src[n - 1] == 0)) --n;
  // A label ends at its first zero byte as well.
  for (uint32_t i = 0; i < n; ++i) {
    if (src[i] == 0) {
      n = i;
      break;
    }
  }
  char dos[12] = {};
  std::memcpy(dos, src, n);
  cpcvt(CP_WIN, pi->szLabel, CP_DOS, dos, sizeof pi->szLabel);
}

void LogEntryLine(const partition_info_tag* pi, const PartEntry_tag* e, const KS_CHS& b, const KS_CHS& en) {
  if (pi->ucSlot == PI_NO_SLOT)
    dprintf("   None -");
  else
    dprintf("%7lu %d", static_cast<unsigned long>(pi->ulEpbrSect), pi->ucSlot);
  dprintf(" %02X%6u%5u%5u %02X", e->ucBootInd, b.cyl, b.head, b.sect, e->ucType);
  dprintf("%5u%5u%5u%8lu%8lu\n", en.cyl, en.head, en.sect, static_cast<unsigned long>(pi->ulStart),
          static_cast<unsigned long>(e->ulNumSects));
}

// The absolute sector a decoded triple names (may be negative for sector 0).
int64_t ChsToSector(const KS_CHS& c, const disk_info_tag* d) {
  return static_cast<int64_t>(d->usSectsPerTrack) *
             (static_cast<int64_t>(c.cyl) * d->usHeads + c.head) +
         static_cast<int64_t>(c.sect) - 1;
}

}  // namespace

// ---------------------------------------------------------------------------

const char* ksCheckCodeText(int code) {
  for (const CheckCode& c : kCheckCodes)
    if (c.code == code) return c.text;
  return "";
}

int ksIsKnownFsType(uint8_t type) {
  for (uint8_t t : kKnownFsTypes)
    if (t == type) return 1;
  return 0;
}

disk_info_tag* GetDi(int index) {
  if (index < 0) return nullptr;
  disk_info_tag* d = nullptr;
  ksGetDiskInfo(&d);
  // The chain has at most one record per disk slot; a longer one is broken.
  for (int i = 0; d && i < index && i < KS_MAX_DISKS; ++i) d = d->pNext;
  return index < KS_MAX_DISKS ? d : nullptr;
}

uint32_t Sect2Cyl(const disk_info_tag* disk, uint32_t sector) {
  KS_CHS chs = ksTrueChs(sector, disk);
  return chs.cyl;
}

KS_CHS ksDecodeChs(const BIOS_HSC& hsc) { return KS_CHS{hsc.Cyl(), hsc.Head(), hsc.Sect()}; }

KS_CHS ksTrueChs(uint32_t sector, const disk_info_tag* disk) {
  KS_CHS c{0, 0, 0};
  if (!disk || disk->usSectsPerTrack == 0 || disk->usHeads == 0) return c;
  const uint32_t spt = disk->usSectsPerTrack;
  const uint32_t q = sector / spt;
  c.sect = sector % spt + 1;
  c.head = q % disk->usHeads;
  c.cyl = q / disk->usHeads;
  return c;
}

int IsPartKnownHidden(uint8_t type) {
  switch (type) {
    case 0x11: case 0x14: case 0x16: case 0x17: case 0x1B: case 0x1C: case 0x1E: case 0x84:
    case 0x93:
      return 1;
    default:
      return 0;
  }
}

uint8_t ApplyHidden(uint8_t type, int hide) {
  if (!hide) return type;
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
      return static_cast<uint8_t>(type | 0x10);
    default:
      return type;
  }
}

// ---------------------------------------------------------------------------
// Records.

int TryToExpandDrive(disk_info_tag* disk, uint32_t cyl, int /*flag*/) {
  // The flag once let an entry raise the disk's end on its word alone; the end
  // now moves only when the last sector of the claimed cylinder reads, so the
  // engine never addresses sectors the disk does not have.
  if (!disk) return KSERR_BAD_ARGUMENT;
  const uint64_t s = CylSects(disk);
  if (s == 0) return KSERR_CYL_TOO_LARGE;
  if (cyl >= 1024 && !(disk->ulFlags & DISK_PROBE_CYLINDERS)) return KSERR_CYL_TOO_LARGE;
  const uint64_t newTotal = s * (static_cast<uint64_t>(cyl) + 1);
  // The probe sector (the last of cylinder cyl) must be a 32-bit sector, and
  // the new cylinder count must fit the record's 16-bit field.
  if (newTotal - 1 > UINT32_MAX || cyl + 1ull > UINT16_MAX) return KSERR_CYL_TOO_LARGE;
  const int ret = TestReadSector(disk, static_cast<uint32_t>(newTotal - 1));
  if (ret != 0) return ret;
  if (newTotal > disk->ulTotalSects) {
    disk->usCylinders = static_cast<uint16_t>(cyl + 1);
    disk->ulTotalSects = static_cast<uint32_t>(newTotal);
    dprintf("Warning: The OS reported too few cylinders.  %u cylinders are present.\n", cyl + 1);
    // Kept with the table entry made last (the entry's own record is made
    // after its partition record, whose making probes here).
    if (FINDING_SINK* sink = ksFindingSink())
      AddEntryFinding(sink->LastEntry(), FINDING_WARNING,
                      "Warning: The OS reported too few cylinders.  %u cylinders are present.", cyl + 1);
    dprintf("----Disk %d changed to %u Cylinders\n", disk->usDiskNum, cyl + 1);
  }
  if (newTotal > disk->ulEndSect) disk->ulEndSect = static_cast<uint32_t>(newTotal);
  return 0;
}

int CreatePi(disk_info_tag* disk, uint8_t bmBootable, const char* bmName, uint8_t bootInd,
             uint32_t start, uint32_t size, uint8_t type, uint32_t tableSect, uint8_t slot,
             partition_info_tag** ppi) {
  if (ppi) *ppi = nullptr;
  if (!disk) return KSERR_BAD_ARGUMENT;
  void* mem = nullptr;
  if (ksGetMemory(sizeof(partition_info_tag), &mem) != 0 || !mem) return KSERR_NO_MEMORY;
  std::memset(mem, 0, sizeof(partition_info_tag));
  auto* pi = static_cast<partition_info_tag*>(mem);

  pi->pDisk = disk;
  if (bootInd) pi->ulFlags |= PI_ACTIVE;
  if (tableSect != 0) pi->ulFlags |= PI_LOGICAL;
  const uint64_t end = static_cast<uint64_t>(start) + size;
  if (end > disk->ulSects1024) pi->ulFlags |= PI_BEYOND_1024;

  pi->ulStart = start;
  pi->ulSize = size;
  pi->ulUsed = size;
  pi->ulMaxSize = size;
  pi->ulFiles = 1;
  pi->ulCylSects = Clamp32(CylSects(disk));
  pi->ulToNextCyl = pi->ulCylSects ? pi->ulCylSects - start % pi->ulCylSects : 0;
  pi->ulEpbrSect = tableSect;
  pi->ucSlot = slot;
  pi->ucType = type;
  pi->ucFsType = FS_UNKNOWN;
  pi->cDriveLetter = '*';

  if (bmName) {
    uint32_t n = 0;
    while (n < 8 && bmName[n]) {
      pi->szBmName[n] = bmName[n];
      ++n;
    }
    pi->szBmName[n] = 0;
    while (n > 0 && pi->szBmName[n - 1] == ' ') pi->szBmName[--n] = 0;
  }
  pi->ucBmBootable = bmBootable;
  pi->usBytesPerSect = 512;
  pi->usSectScale = 1;
  pi->ulFlags |= PI_INITIALISED;

  // A second extended entry (kept when table errors are ignored) must not take
  // the place of the first: the chain that is followed belongs to the first.
  partition_info_tag* const firstExt = disk->piExtended;

  if (type != 0) {
    if (end > disk->ulEndSect && size > 0) {
      TryToExpandDrive(disk, Sect2Cyl(disk, static_cast<uint32_t>(end - 1)), 1);
    }
    const int ret = SetFSType(pi);
    if (ret != 0) {
      disk->piExtended = firstExt;
      ksFreeMemory(&mem);
      return ret;
    }
    ksLegalOps(pi);
  }

  vAddPi(pi);
  if (firstExt && pi->ucFsType == FS_EXTENDED) disk->piExtended = firstExt;
  if (ppi) *ppi = pi;
  return 0;
}

int InitPi(InMemEPBR_tag* table, int diskIndex, uint32_t tableSect, int slot, int ignore) {
  if (!table || slot < 0 || slot >= static_cast<int>(PT_ENTRIES)) return KSERR_BAD_ARGUMENT;
  disk_info_tag* disk = GetDi(diskIndex);
  if (!disk) return KSERR_BAD_ARGUMENT;
  PartEntry_tag& e = table->aEntries[slot];

  int ret = 0;
  uint8_t bmBootable = 0;
  char bmName[PT_BM_NAME_LEN + 1] = {};
  const char* pName = nullptr;
  if (tableSect != 0) {
    uint64_t abs;
    if (IsExtendedType(e.ucType)) {
      if (!disk->piExtended) {
        ret = KSERR_PT_NO_EXTENDED;
      }
      abs = static_cast<uint64_t>(e.ulRelStart) + (disk->piExtended ? disk->piExtended->ulStart : 0);
    } else {
      abs = static_cast<uint64_t>(e.ulRelStart) + tableSect;
      bmBootable = table->ucBmBootable;
      std::memcpy(bmName, table->acBmName, PT_BM_NAME_LEN);
      pName = bmName;
    }
    // A start beyond the 32-bit sector range cannot be a real one.
    if (ret == 0 && abs > UINT32_MAX) ret = KSERR_PT_BAD;
    if (ret == 0) e.ulRelStart = static_cast<uint32_t>(abs);
  }

  partition_info_tag* pi = nullptr;
  if (ret == 0)
    ret = CreatePi(disk, bmBootable, pName, e.ucBootInd, e.ulRelStart, e.ulNumSects, e.ucType,
                   tableSect, static_cast<uint8_t>(slot), &pi);
  if (ret == 0) ret = CheckPt(disk, &e, pi, ignore);
  // Findings being kept: no entry fault stops the reading (the finding says it).
  if (ret != 0 && ksFindingSink()) {
    dprintf("InitPi: entry %d of sector %lu kept despite error %d\n", slot, static_cast<unsigned long>(tableSect), ret);
    return 0;
  }
  if (ret != 0) return BadMbr(disk, static_cast<uint32_t>(ret), ignore);
  return 0;
}

int SetFSType(partition_info_tag* pi) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  if (pi->ucFsType == FS_FREE) return 0;
  const uint8_t t = pi->ucType;
  switch (t) {
    case 0x01: case 0x04: case 0x06: case 0x0E: case 0x11: case 0x14: case 0x16: case 0x1E:
      pi->ucFsType = FS_FAT;
      return CheckBootSect(pi);
    case 0x07: case 0x17:
      pi->ucFsType = FS_HPFS;
      return CheckBootSect(pi);
    case 0x0B: case 0x0C: case 0x1B: case 0x1C:
      pi->ucFsType = FS_FAT32;
      return CheckBootSect(pi);
    case 0x05: case 0x0F:
      if (pi->ulEpbrSect != 0) {
        pi->ucFsType = FS_EPBR;
      } else {
        pi->ucFsType = FS_EXTENDED;
        if (pi->pDisk) pi->pDisk->piExtended = pi;
      }
      return 0;
    case 0x02: case 0x03: case 0xFF:
      pi->ucFsType = FS_XENIX;
      return 0;
    case 0x0A:
      pi->ucFsType = FS_BOOT_MANAGER;
      return 0;
    case 0x3C:
      pi->ucFsType = FS_DAZIZE;
      return 0;
    case 0x51: case 0x64: case 0x65:
      pi->ucFsType = FS_NETWARE;
      return 0;
    case 0x82:
      pi->ucFsType = FS_LINUX_SWAP;
      return CheckLinuxSwap(pi);
    case 0x80: case 0x81: case 0x83:
      pi->ucFsType = FS_LINUX;
      return CheckSuperBlock(pi);
    default:
      pi->ucFsType = t > 0x10 ? t : static_cast<uint8_t>(FS_UNKNOWN);
      return 0;
  }
}

int CheckBootSect(partition_info_tag* pi) {
  if (!pi || !pi->pDisk) return KSERR_BAD_ARGUMENT;
  SectorBuf buf;
  if (!buf) return KSERR_NO_SECTOR_BUF;
  uint8_t* b = buf.get();
  int r = ReadPartSector(pi, 0, b);
  // FAT32 keeps a copy of its boot sector at sector 6.
  if (r != 0 && IsFat32Type(pi->ucType)) r = ReadPartSector(pi, 6, b);
  if (r != 0) {
    pi->ulFlags |= PI_UNREADABLE;
    return 0;
  }
  if (get_le16(b, 510) != PT_SIGNATURE && (pi->ucType == 0x07 || pi->ucType == 0x17) && pi->ulSize > 1) {
    // An NTFS boot sector that lost its signature is a damaged volume, not
    // free space: its name at 3, or its backup in the partition's last sector.
    bool ntfs = std::memcmp(b + 3, "NTFS    ", 8) == 0;
    if (!ntfs) {
      SectorBuf last;
      ntfs = last && ReadPartSector(pi, pi->ulSize - 1, last.get()) == 0 &&
             std::memcmp(last.get() + 3, "NTFS    ", 8) == 0 && get_le16(last.get(), 510) == PT_SIGNATURE;
    }
    if (ntfs) {
      dprintf("CheckBootSect: an NTFS boot sector without its signature\n");
      pi->ucFsType = FS_NTFS;
      pi->ulSerial = get_le32(b, 72);
      pi->usBytesPerSect = 512;
      pi->usSectScale = 1;
      return 0;
    }
  }
  if (get_le16(b, 510) != PT_SIGNATURE) {
    pi->ucFsType = FS_UNFORMATTED;
    pi->ulUsed = 0;
    pi->ulFree = pi->ulSize;
    return 0;
  }
  if (std::memcmp(b + 3, "NTFS    ", 8) == 0 && get_le16(b, 19) == 0 && get_le32(b, 32) == 0) {
    pi->ucFsType = FS_NTFS;
    pi->ulSerial = get_le32(b, 72);
  } else if (IsFat32Type(pi->ucType)) {
    TakeLabel(pi, b + 71);
    pi->ulSerial = get_le32(b, 67);
  } else if (b[38] == 0x29 || b[38] == 0x28) {
    TakeLabel(pi, b + 43);
    pi->ulSerial = get_le32(b, 39);
  }
  if (pi->ucFsType == FS_FAT || pi->ucFsType == FS_NTFS || pi->ucFsType == FS_FAT32) {
    const uint16_t bps = get_le16(b, 11);
    pi->usBytesPerSect = bps;
    pi->usSectScale = (bps % 512 == 0) ? static_cast<uint16_t>(bps / 512) : 0;
  }
  return 0;
}

int CheckSuperBlock(partition_info_tag* pi) {
  if (!pi || !pi->pDisk) return KSERR_BAD_ARGUMENT;
  SectorBuf buf;
  if (!buf) return KSERR_NO_SECTOR_BUF;
  uint8_t* b = buf.get();
  if (ReadPartSector(pi, 2, b) != 0) {
    pi->ulFlags |= PI_UNREADABLE;
    return 0;
  }
  const uint16_t magic = get_le16(b, 56);
  if (magic == 0xEF53) {
    dprintf("CheckSuperBlock: ext2 fs\n");
    pi->ucFsType = FS_EXT2;
  } else if (magic == 0xEF51) {
    dprintf("CheckSuperBlock: ext2 fs (pre 02b)\n");
  } else if (magic == 0x137D) {
    dprintf("CheckSuperBlock: ext fs\n");
  } else {
    const uint16_t minix = get_le16(b, 16);
    if (minix == 0x137F)
      dprintf("CheckSuperBlock: orig minix fs\n");
    else if (minix == 0x138F)
      dprintf("CheckSuperBlock: minix (30) fs\n");
    else if (minix == 0x2468)
      dprintf("CheckSuperBlock: minix V2 fs\n");
  }
  return 0;
}

int CheckLinuxSwap(partition_info_tag* pi) {
  if (!pi || !pi->pDisk) return KSERR_BAD_ARGUMENT;
  SectorBuf buf;
  if (!buf) return KSERR_NO_SECTOR_BUF;
  uint8_t* b = buf.get();
  // The swap signature closes the first 4096-byte page (sector 7); a
  // version-1 area ("SWAPSPACE2") is swap too, refused by the swap volume.
  if (ReadPartSector(pi, 7, b) != 0 ||
      (std::memcmp(b + 502, "SWAP-SPACE", 10) != 0 && std::memcmp(b + 502, "SWAPSPACE2", 10) != 0))
    pi->ucFsType = FS_UNKNOWN;
  return 0;
}

int LargeDrivePlaceholders(const KS_CHS& chs, const disk_info_tag* disk, uint8_t type,
                           uint32_t sector) {
  if (chs.cyl == 1023 || (chs.cyl == 1022 && type == 0x65)) return 1;
  switch (type) {
    case 0x0C: case 0x0E: case 0x0F: case 0x1C: case 0x1E:
      return 1;
    default:
      break;
  }
  const KS_CHS t = ksTrueChs(sector, disk);
  return (t.cyl >= 1024 && (t.cyl & 0x3FF) == chs.cyl && t.head == chs.head && t.sect == chs.sect)
             ? 1
             : 0;
}

int CheckPt(disk_info_tag* disk, const PartEntry_tag* entry, partition_info_tag* pi, int ignore) {
  if (!disk || !entry || !pi) return KSERR_BAD_ARGUMENT;
  const uint8_t type = entry->ucType;
  const bool link = IsExtendedType(type) && IsLogical(pi);
  const bool known = ksIsKnownFsType(type) != 0;
  if (known) pi->ulFlags |= PI_KNOWN_FS_TYPE;

  const uint32_t heads = disk->usHeads;
  const uint32_t spt = disk->usSectsPerTrack;
  const uint32_t cyls = disk->usCylinders;
  const uint32_t start = pi->ulStart;
  const uint32_t count = entry->ulNumSects;
  const uint32_t last = Clamp32(count ? static_cast<uint64_t>(start) + count - 1 : start);

  KS_CHS b = ksDecodeChs(entry->hscBegin);
  KS_CHS e = ksDecodeChs(entry->hscEnd);
  LogEntryLine(pi, entry, b, e);

  // The entry as it stands, for the findings (nothing kept without a sink).
  table_entry_tag* rec = nullptr;
  if (ksFindingSink()) {
    table_entry_tag te;
    te.usDiskNum = disk->usDiskNum;
    std::snprintf(te.szLabel, sizeof te.szLabel, "%s", pi->szLabel);
    te.ulTableSect = pi->ulEpbrSect;
    te.ucSlot = pi->ucSlot;
    te.ulBeginHead = b.head;
    te.ulBeginCyl = b.cyl;
    te.ulBeginSect = b.sect;
    te.ulEndHead = e.head;
    te.ulEndCyl = e.cyl;
    te.ulEndSect = e.sect;
    te.ucBootInd = entry->ucBootInd;
    te.ucType = type;
    te.ulStart = start;
    te.ulNumSects = count;
    rec = AddTableEntry(&te);
  }

  if (LargeDrivePlaceholders(b, disk, type, start)) {
    b = ksTrueChs(start, disk);
    dprintf("Info: Begin C,H,S values were large drive placeholders.\n");
    AddEntryFinding(rec, FINDING_INFO, "Info: Begin C,H,S values were large drive placeholders.");
  }
  if (LargeDrivePlaceholders(e, disk, type, last)) {
    e = ksTrueChs(last, disk);
    dprintf("Info: End C,H,S values were large drive placeholders.\n");
    dprintf("  Actual values are:\n");
    LogEntryLine(pi, entry, b, e);
    char where[32];
    if (pi->ucSlot == PI_NO_SLOT)
      std::snprintf(where, sizeof where, "   None -");
    else
      std::snprintf(where, sizeof where, "%7lu  %d", static_cast<unsigned long>(pi->ulEpbrSect), pi->ucSlot);
    AddEntryFinding(rec, FINDING_INFO,
                    "Info: End C,H,S values were large drive placeholders.|  Actual values are:|%s  %02X%6u%5u%5u  %02X"
                    "  %5u%5u%5u%10lu%10lu",
                    where, entry->ucBootInd, b.cyl, b.head, b.sect, type, e.cyl, e.head, e.sect,
                    static_cast<unsigned long>(start), static_cast<unsigned long>(count));
  }

  int t = 0;
  auto raise = [&t](int code) {
    if (t == 0) t = code;
  };
  // One finding: logged with its line breaks, and kept.
  auto note = [rec](int severity, const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::string line(text);
    for (char& c : line)
      if (c == '|') c = '\n';
    dprintf("%s\n", line.c_str());
    AddEntryFinding(rec, severity, "%s", text);
  };
  const int geomSev = known ? FINDING_ERROR : FINDING_INFO;
  char pre[32];

  if (entry->ucBootInd & 0x7F)
    note(FINDING_WARNING,
         "Warning: Partition boot flag expected to be 0x00 or 0x80,|  not 0x%02X. This should not be a problem.",
         entry->ucBootInd);
  if (b.cyl >= cyls)
    note(FINDING_ERROR, "Error #%u: Partition begins after end of disk.|  ucBeginCylinder (%u) must be less than %u.",
         KSERR_PT_BEGIN_AFTER_END, b.cyl, cyls);
  if (b.head >= 2) {
    if (known) raise(KSERR_PT_BEGIN_HEAD);
    std::snprintf(pre, sizeof pre, known ? "Error #%u" : "Info", KSERR_PT_BEGIN_HEAD);
    note(geomSev, "%s: Partition didn't begin on head boundary.|  ucBeginHead expected to be 0 or 1, not %u.", pre,
         b.head);
  }
  if (b.sect != 1) {
    if (known) raise(KSERR_PT_BEGIN_SECTOR);
    std::snprintf(pre, sizeof pre, known ? "Error #%u" : "Info", KSERR_PT_BEGIN_SECTOR);
    note(geomSev, "%s: Partition didn't begin on head boundary.|  ucBeginSector expected to be 1, not %u.", pre,
         b.sect);
  }
  if (e.cyl >= cyls)
    note(link ? FINDING_WARNING : FINDING_ERROR,
         "%s #%u: Partition ends after end of disk.|  ucEndCylinder (%u) must be less than %u.",
         link ? "Warning" : "Error", KSERR_PT_END_AFTER_END, e.cyl, cyls);
  if (e.head != heads - 1) {
    if (known && !link) raise(KSERR_PT_END_CYLINDER);
    std::snprintf(pre, sizeof pre, known ? "Error #%u" : "Info", KSERR_PT_END_CYLINDER);
    note(geomSev, "%s: Partition didn't end on cylinder boundary.|  ucEndHead expected to be %u, not %u.", pre,
         heads - 1, e.head);
  }
  if (e.sect != spt) {
    if (known && !link) raise(KSERR_PT_END_CYLINDER);
    std::snprintf(pre, sizeof pre, known ? "Error #%u" : "Info", KSERR_PT_END_CYLINDER);
    note(geomSev, "%s: Partition didn't end on cylinder boundary.|  ucEndSector expected to be %u, not %u.", pre,
         spt, e.sect);
  }
  const int64_t beginSect = ChsToSector(b, disk);
  if (static_cast<int64_t>(start) != beginSect) {
    note(FINDING_ERROR, "Error #%u: Starting sector of partition is inconsistent.|  ulStartSect = %lu|  Begin C,H,S = %lu",
         KSERR_PT_BEGIN_START, static_cast<unsigned long>(start), static_cast<unsigned long>(beginSect));
    raise(KSERR_PT_BEGIN_START);
  }
  if (start < pi->ulEpbrSect && pi->ulEpbrSect != PI_NO_TABLE_SECT) {
    note(FINDING_ERROR, "Error #%u: Logical Drive chain extends toward start of drive.", KSERR_PT_CHAIN);
    raise(KSERR_PT_CHAIN);
  }
  if (count == 0) {
    if (known) {
      note(FINDING_ERROR, "Error #%u: This partition unexpectedly contains no sectors.", KSERR_PT_NO_SECTORS);
      if (!link) raise(KSERR_PT_NO_SECTORS);
    } else {
      note(FINDING_INFO, "Info: This partition unexpectedly contains no sectors.");
    }
  }
  const int64_t span = ChsToSector(e, disk) + 1 - beginSect;
  if (static_cast<int64_t>(count) != span) {
    note(link ? FINDING_WARNING : FINDING_ERROR,
         "%s #%u: Number of sectors in partition is inconsistent.|  ucSectors   = %lu|  end - begin = %lu",
         link ? "Warning" : "Error", KSERR_PT_COUNT, static_cast<unsigned long>(count),
         static_cast<unsigned long>(span));
    if (!link) raise(KSERR_PT_COUNT);
  }
  return ignore ? 0 : t;
}

int ksCheckPt2(disk_info_tag* disk, int ignore) {
  if (!disk) return KSERR_BAD_ARGUMENT;
  int t = 0;
  auto raise = [&t](int code) {
    if (t == 0) t = code;
  };
  const uint32_t spt = disk->usSectsPerTrack;

  dprintf("\n");
  dprintf("========================================================================\nDisk %d:  %s Megabytes\n",
          disk->usDiskNum, sect2mb(GeometrySects(disk)));
  dprintf("============================= Partition Information ====================\n");
  dprintf("Volume        Partition                        Partition   Start   Total\n"
          "Letter:Label  Type            Status   Size MB Sector  #  Sector Sectors\n"
          "------------- --------------- -------- ------- ------- - ------- -------\n");

  // The report, one line a record; notes when the MBR entries are out of order.
  bool outOfOrder = false;
  int prevSlot = -1;
  // A list longer than any disk can hold is a broken one: walk it boundedly.
  std::vector<partition_info_tag*> list;
  for (partition_info_tag* p : Records(disk)) list.push_back(p);
  for (partition_info_tag* p : list) ksClearFindings(&p->findings);

  for (partition_info_tag* p : list) {
    const bool hasLetter = p->cDriveLetter != '*' && p->cDriveLetter != 0;
    if (!hasLetter && p->szLabel[0] == 0) {
      dprintf("              ");
    } else {
      const char sep = (p->ulFlags & PI_OS_LETTER) || !hasLetter ? ':' : '?';
      dprintf("%c%c%-12s", p->cDriveLetter, sep, p->szLabel);
    }
    char status[16];
    std::snprintf(status, sizeof status, "%s%s", IsLogical(p) ? "Log" : "Pri",
                  (p->ulFlags & PI_ACTIVE) ? ",Boot" : "");
    dprintf("%-16s%-9s", PtName(p, 1), status);
    dprintf("%7s", sect2mb(p->ulSize));
    if (p->ucSlot == PI_NO_SLOT)
      dprintf("    None -");
    else
      dprintf("%8lu %d", static_cast<unsigned long>(p->ulEpbrSect), p->ucSlot);
    dprintf("%8lu%8lu\n", static_cast<unsigned long>(p->ulStart), static_cast<unsigned long>(p->ulSize));
    if (!IsLogical(p) && p->ucFsType != FS_FREE && p->ucSlot != PI_NO_SLOT) {
      if (p->ucSlot < prevSlot) outOfOrder = true;
      prevSlot = p->ucSlot;
    }
  }

  // Primary records, free space and the extended partition included.
  uint64_t prevEnd = 0;
  bool haveExt = false;
  uint64_t extStart = 0, extEnd = 0;
  bool seenActive = false;
  for (partition_info_tag* p : list) {
    if (IsLogical(p)) continue;
    const uint64_t end = EndOf(p);
    if (p->ulStart < prevEnd) {
      dprintf("Error #%u: Primary partition starting at %lu overlaps previous partition.\n", KSERR_PT_OVERLAP,
              static_cast<unsigned long>(p->ulStart));
      AddPartFinding(p, FINDING_ERROR, "Error #%u: Primary partition starting at %lu overlaps previous partition.",
                     KSERR_PT_OVERLAP, static_cast<unsigned long>(p->ulStart));
      raise(KSERR_PT_OVERLAP);
    }
    prevEnd = end;
    if (p->ucFsType == FS_EXTENDED && !haveExt) {
      haveExt = true;
      extStart = p->ulStart;
      extEnd = end;
    }
    if (disk->usDiskNum == 0 && (p->ulFlags & PI_ACTIVE)) {
      if (p->ucFsType == FS_EXTENDED) {
        dprintf("Error: Extended partition is marked active, which is illegal.\n");
        AddPartFinding(p, FINDING_ERROR, "Error: Extended partition is marked active, which is illegal.");
      }
      if (seenActive) {
        dprintf("Warning: More than one partition is marked active.\n");
        AddPartFinding(p, FINDING_WARNING, "Warning: More than one partition is marked active.");
      }
      seenActive = true;
    }
  }

  // Extended boot records.
  uint64_t prevEpbrEnd = 0;
  for (partition_info_tag* p : list) {
    if (p->ucFsType != FS_EPBR) continue;
    const uint64_t end = EndOf(p);
    const unsigned long st = p->ulStart;
    if (p->ulStart < prevEpbrEnd) {
      dprintf("Warning #%u: EPBR partition starting at %lu overlaps previous EPBR partition.\n", KSERR_PT_OVERLAP, st);
      AddPartFinding(p, FINDING_WARNING, "Warning #%u: EPBR partition starting at %lu overlaps previous EPBR partition.",
                     KSERR_PT_OVERLAP, st);
    }
    prevEpbrEnd = end;
    if (haveExt && p->ulStart < extStart) {
      dprintf("Error #%u: EPBR partition starting at %lu overlaps extended partition.\n", KSERR_PT_OVERLAP, st);
      AddPartFinding(p, FINDING_ERROR, "Error #%u: EPBR partition starting at %lu overlaps extended partition.",
                     KSERR_PT_OVERLAP, st);
      raise(KSERR_PT_OVERLAP);
    }
    if (haveExt && end > extEnd) {
      dprintf("Warning #%u: EPBR partition starting at %lu overlaps extended partition.\n", KSERR_PT_OVERLAP, st);
      AddPartFinding(p, FINDING_WARNING, "Warning #%u: EPBR partition starting at %lu overlaps extended partition.",
                     KSERR_PT_OVERLAP, st);
    }
    if (EpbrForFree(p) && (!haveExt || p->ulStart != extStart)) {
      dprintf("Warning: EPBR partition starting at %lu is without logical partition.\n", st);
      AddPartFinding(p, FINDING_WARNING, "Warning: EPBR partition starting at %lu is without logical partition.", st);
    }
  }

  // Logical drives, each against the extended boot record that holds it
  // (the chain may run in any order on the disk).
  for (partition_info_tag* p : list) {
    if (ksPartClass(p) != PC_LOGICAL) continue;
    partition_info_tag* epbr = EpbrOfDrive(p);
    const uint64_t end = EndOf(p);
    const unsigned long st = p->ulStart;
    if (!haveExt || p->ulStart < extStart || end > extEnd) {
      dprintf("Error #%u: Logical starting at %lu overlaps extended partition.\n", KSERR_PT_OVERLAP, st);
      AddPartFinding(p, FINDING_ERROR, "Error #%u: Logical starting at %lu overlaps extended partition.",
                     KSERR_PT_OVERLAP, st);
      raise(KSERR_PT_OVERLAP);
    } else if (epbr && (p->ulStart < epbr->ulStart || end > EndOf(epbr))) {
      dprintf("Warning #%u: Logical starting at %lu overlaps enclosing extended volume.\n", KSERR_PT_OVERLAP, st);
      AddPartFinding(p, FINDING_WARNING, "Warning #%u: Logical starting at %lu overlaps enclosing extended volume.",
                     KSERR_PT_OVERLAP, st);
    }
    if (!epbr || static_cast<uint64_t>(p->ulStart) != static_cast<uint64_t>(epbr->ulStart) + spt) {
      if (p->ulFlags & PI_KNOWN_FS_TYPE) {
        dprintf("Error #%u", KSERR_PT_LOGICAL_VS_EPBR);
        raise(KSERR_PT_LOGICAL_VS_EPBR);
        AddPartFinding(p, FINDING_ERROR, "Error #%u: Logical starting at %lu is not one head away from EPBR.",
                       KSERR_PT_LOGICAL_VS_EPBR, st);
      } else {
        dprintf("Info");
        AddPartFinding(p, FINDING_INFO, "Info: Logical starting at %lu is not one head away from EPBR.", st);
      }
      dprintf(": Logical starting at %lu is not one head away from EPBR.\n", st);
    }
  }

  if (outOfOrder) dprintf("Info: MBR Partition Table not in sequential order.\n");
  ksResetLegalOps(disk);
  return ignore ? 0 : t;
}

int BadMbr(disk_info_tag* disk, uint32_t code, int ignore) {
  if (code == 0 || ignore) return 0;
  if (!disk) return KSERR_BAD_ARGUMENT;
  dprintf("BadMbr: Drive %d, Partition table error #%lu.\n", disk->usDiskNum, static_cast<unsigned long>(code));
  // Free the whole list; a list longer than any disk can hold is cut short
  // rather than walked for ever.
  partition_info_tag* p = disk->piFirst;
  for (size_t n = 0; p && n < kMaxListWalk; ++n) {
    partition_info_tag* next = p->piNext;
    void* mem = p;
    ksFreeMemory(&mem);
    p = next;
  }
  disk->piFirst = nullptr;
  disk->piExtended = nullptr;

  void* mem = nullptr;
  if (ksGetMemory(sizeof(partition_info_tag), &mem) != 0 || !mem) return static_cast<int>(code);
  std::memset(mem, 0, sizeof(partition_info_tag));
  auto* pi = static_cast<partition_info_tag*>(mem);
  pi->pDisk = disk;
  pi->ucFsType = FS_BAD_MBR;
  pi->ulStart = 0;
  pi->ulSize = GeometrySects(disk);
  pi->cDriveLetter = '*';
  pi->ulEpbrSect = code;
  vAddPi(pi);
  disk->ulFlags |= DISK_BAD_MBR;
  return 0;
}

int CompleteDnPi(int diskIndex, int ignore) {
  disk_info_tag* disk = GetDi(diskIndex);
  if (!disk) return KSERR_BAD_ARGUMENT;
  if (disk->ulFlags & DISK_BAD_MBR) return 0;
  const bool keepFindings = ksFindingSink() != nullptr;
  if (disk->piExtended) {
    const int ret = ksAdd1stEpbrPi(disk->piExtended);
    if (ret != 0 && !keepFindings) return ret;
  }
  const int ret = ksCheckPt2(disk, ignore);
  if (ret != 0 && !keepFindings) return BadMbr(disk, static_cast<uint32_t>(ret), ignore);
  return 0;
}
