/*
 * Converts between sector numbers, packed CHS bytes and table bytes, names and classifies
 * partition records, and keeps each disk's record list sorted. A table sector is loaded into an
 * InMemEPBR_tag, which passes each 16-byte slice to its entry; Store runs the same path backwards.
 * New entries get their CHS bytes through ksSetChs, which clamps before SetLogSect does the
 * division. vAddPi builds the list that ksDiskHasGpt later walks, so the latter answers only for
 * records already added.
 */
#include "engine/core/disks/ksdisk.h"

#include <cstdio>

#include "engine/core/disks/records.h"
#include "engine/core/kernel/le.h"

namespace {

// Position among records of one start: the primary extended partition, then an
// extended boot record, then the rest.
int StartRank(const partition_info_tag* pi) {
  // The type byte decides here, not ucFsType, so ucType and the logical state must be final before
  // vAddPi ranks the record.
  if (IsExtendedType(pi->ucType)) return IsLogical(pi) ? 1 : 0;
  return 2;
}

struct TypeName {
  uint8_t type;
  const char* name;
};

// Searched only after PtName's switch on ucFsType, so 0x07 reads "QNX, UN*X" only when the record
// is neither NTFS nor HPFS. Each byte occurs once, so the order is free.
constexpr TypeName kTypeNames[] = {
    {0x01, "FAT12"},
    {0x02, "XENIX"},
    {0x03, "XENIX2"},
    {0x04, "FAT16"},
    {0x05, "Extended"},
    {0x06, "FAT16B"},
    {0x07, "QNX, UN*X"},
    {0x08, "AIX, SplitDrive"},
    {0x09, "AIX or Coherent"},
    {0x0A, "Boot Manager"},
    {0x0B, "FAT32"},
    {0x0C, "FAT32X"},
    {0x0E, "FAT16X"},
    {0x0F, "ExtendedX"},
    {0x10, "OPUS"},
    {0x11, "Hidden FAT12"},
    {0x14, "Hidden FAT16"},
    {0x16, "Hidden FAT16B"},
    {0x17, "Hidden IFS"},
    {0x18, "AST Swap"},
    {0x1B, "Hidden FAT32"},
    {0x1C, "Hidden FAT32X"},
    {0x1E, "Hidden FAT16X"},
    {0x24, "NEC DOS"},
    {0x3C, "ZuDU"},
    {0x40, "VENIX 80286"},
    {0x50, "Disk Manager"},
    {0x51, "Disk Manager"},
    {0x52, "CP/M, Sys V"},
    {0x54, "Disk Manager"},
    {0x55, "EZ-Drive"},
    {0x56, "VFeature"},
    {0x5C, "Priam EDISK"},
    {0x61, "SpeedStor"},
    {0x63, "Hurd or UN*X"},
    {0x64, "NetWare 286"},
    {0x65, "NetWare"},
    {0x70, "DiskSecure"},
    {0x75, "PC/IX"},
    {0x80, "Old MINIX"},
    {0x81, "MINIX/Linux"},
    {0x82, "Linux Swap"},
    {0x83, "Linux Ext2"},
    {0x86, "NT FT Set"},
    {0x87, "NT FT Set"},
    {0x93, "Amoeba"},
    {0x94, "Amoeba BBT"},
    {0xA0, "SaveToDisk"},
    {0xA5, "FreeBSD/386"},
    {0xA7, "NextStep"},
    {0xB7, "BSDI Swap2"},
    {0xB8, "BSDI Swap"},
    {0xC0, "CTOS"},
    {0xC1, "DR-DOS FAT12"},
    {0xC4, "DR-DOS FAT16"},
    {0xC6, "NT FT Set"},
    {0xC7, "NT FT Set"},
    {0xDB, "CP/M, Concurrent DOS, CTOS"},
    {0xE1, "SpeedStor FAT12"},
    {0xE3, "SpeedStor"},
    {0xE4, "SpeedStor FAT16"},
    {0xF1, "SpeedStor"},
    {0xF2, "DOS 3.3+"},
    {0xF4, "SpeedStor"},
    {0xFE, "LANstep"},
    {0xFF, "Xenix BBT"},
};

}  // namespace

// The file-system code is tested before the logical state, so free space or an EPBR inside the
// extended partition keeps its own class instead of becoming PC_LOGICAL.
PARTITION_CLASS ksPartClass(const partition_info_tag* pi) {
  switch (pi->ucFsType) {
    case FS_FREE: return PC_FREE;
    case FS_EPBR: return PC_EPBR;
    case FS_EXTENDED: return PC_EXTENDED;
    default: break;
  }
  return IsLogical(pi) ? PC_LOGICAL : PC_PRIMARY;
}

void BIOS_HSC::SetLogSect(uint32_t sector, const disk_info_tag* disk) {
  const uint32_t spt = disk ? disk->usSectsPerTrack : 0;
  const uint32_t heads = disk ? disk->usHeads : 0;
  if (spt == 0 || heads == 0) {
    ucHead = ucSectCyl = ucCyl = 0;
    return;
  }
  // Sectors count from 1, heads and cylinders from 0. With 255 heads and 63 sectors, sector 16065
  // gives sector 1, then q = 255, hence head 0 and cylinder 1.
  SetSect(sector % spt + 1);
  const uint32_t q = sector / spt;
  SetHead(q % heads);
  SetCyl(q / heads);
}

void ksSetChs(BIOS_HSC& hsc, uint32_t sector, const disk_info_tag* disk) {
  const uint32_t spt = disk ? disk->usSectsPerTrack : 0;
  const uint32_t heads = disk ? disk->usHeads : 0;
  if (spt == 0 || heads == 0) {
    hsc.ucHead = hsc.ucSectCyl = hsc.ucCyl = 0;
    return;
  }
  const uint64_t cylSects = static_cast<uint64_t>(heads) * spt;
  // With 255 heads and 63 sectors per track, sector 16450560 is the first one clamped, to
  // 1023/254/63. Without this SetCyl would wrap it to cylinder 0.
  if (sector / cylSects >= 1024) {
    hsc.SetHead(heads - 1);
    hsc.SetSect(spt);
    hsc.SetCyl(1023);
    return;
  }
  hsc.SetLogSect(sector, disk);
}

void PartEntry_tag::Load(const uint8_t* p) {
  ucBootInd = p[0];
  hscBegin.Load(p + 1);
  ucType = p[4];
  hscEnd.Load(p + 5);
  ulRelStart = get_le32(p, 8);
  ulNumSects = get_le32(p, 12);
}

void PartEntry_tag::Store(uint8_t* p) const {
  p[0] = ucBootInd;
  hscBegin.Store(p + 1);
  p[4] = ucType;
  hscEnd.Store(p + 5);
  put_le32(p, 8, ulRelStart);
  put_le32(p, 12, ulNumSects);
}

PartEntry_tag ksMakePartEntry(const disk_info_tag* disk, uint8_t bootInd, uint8_t type, uint32_t start,
                              uint32_t count, uint32_t base) {
  PartEntry_tag e{};
  e.ucBootInd = bootInd;
  ksSetChs(e.hscBegin, start, disk);
  e.ucType = type;
  // Both CHS values come from absolute sectors; only ulRelStart is counted from base. Start 63
  // with count 16002 ends at sector 16064. An empty entry uses start, as count - 1 would point one
  // sector before it.
  ksSetChs(e.hscEnd, count ? static_cast<uint32_t>(uint64_t{start} + count - 1) : start, disk);
  e.ulRelStart = start - base;
  e.ulNumSects = count;
  return e;
}

// The signature is stored as read and not compared, so the caller has to test usSignature before
// relying on the entries.
void InMemEPBR_tag::Load(const uint8_t* sector) {
  ucBmBootable = sector[PT_BM_BOOTABLE_OFS];
  for (uint32_t i = 0; i < PT_BM_NAME_LEN; ++i) acBmName[i] = sector[PT_BM_NAME_OFS + i];
  for (uint32_t i = 0; i < PT_ENTRIES; ++i) aEntries[i].Load(sector + PT_ENTRY_OFS + i * PT_ENTRY_SIZE);
  usSignature = get_le16(sector, PT_SIGNATURE_OFS);
}

// The signature comes from the field, so a table built in memory needs usSignature set to
// PT_SIGNATURE first.
void InMemEPBR_tag::Store(uint8_t* sector) const {
  sector[PT_BM_BOOTABLE_OFS] = ucBmBootable;
  for (uint32_t i = 0; i < PT_BM_NAME_LEN; ++i) sector[PT_BM_NAME_OFS + i] = acBmName[i];
  for (uint32_t i = 0; i < PT_ENTRIES; ++i) aEntries[i].Store(sector + PT_ENTRY_OFS + i * PT_ENTRY_SIZE);
  put_le16(sector, PT_SIGNATURE_OFS, usSignature);
}

const char* PtName(const partition_info_tag* pi, int flags) {
  if (!pi) return "";
  // Matters only for the file systems named in the switch; a hidden FAT type such as 0x16 gets its
  // "Hidden" text from the table.
  const bool hidden = (pi->ucType & 0x10) != 0;
  switch (pi->ucFsType) {
    case FS_FREE: return "Free Space";
    case FS_NTFS: return hidden ? "Hidden NTFS" : "NTFS";
    case FS_EPBR: return "EPBR";
    case FS_HPFS: return hidden ? "Hidden HPFS" : "HPFS";
    case FS_EXT2: return hidden ? "Hidden Linux Ext2" : "Linux Ext2";
    case FS_LINUX_SWAP: return "Linux Swap";
    default: break;
  }
  for (const TypeName& t : kTypeNames) {
    if (t.type == pi->ucType) return t.name;
  }
  if (!(flags & 1)) return "";
  thread_local char buf[16];
  std::snprintf(buf, sizeof buf, "Type %02X", static_cast<unsigned>(pi->ucType));
  return buf;
}

// A megabyte is 2048 sectors. For 3000 sectors, (30000 + 1024) / 2048 gives 15 tenths, printed as
// "1.5".
const char* sect2mb(uint32_t sectors) {
  // Tenths of a megabyte, rounded half up; 64 bits because sectors x 10
  // overflows 32 bits from about 205 GB on.
  const uint64_t tenths = (static_cast<uint64_t>(sectors) * 10 + 1024) / 2048;
  thread_local char buf[32];
  std::snprintf(buf, sizeof buf, "%llu.%u", static_cast<unsigned long long>(tenths / 10),
                static_cast<unsigned>(tenths % 10));
  return buf;
}

// pi must not be in a list already, because its piNext is overwritten. Without a record or a disk
// nothing happens.
void vAddPi(partition_info_tag* pi) {
  if (!pi || !pi->pDisk) return;
  disk_info_tag* disk = pi->pDisk;
  const int rank = StartRank(pi);
  // Holds the address of the pointer to change, so inserting at the head or the tail needs no
  // special case.
  partition_info_tag** link = &disk->piFirst;
  // Skip every record that belongs before pi: smaller starts, and at an equal
  // start the records of a lower or equal rank (a primary extended partition
  // goes before everything of its start).
  while (*link) {
    const partition_info_tag* cur = *link;
    if (cur->ulStart > pi->ulStart) break;
    if (cur->ulStart == pi->ulStart) {
      if (rank == 0) break;
      // An extended boot record passes only the primary extended partition at its own start; a
      // record of rank 2 passes all of them.
      if (rank == 1 && StartRank(cur) != 0) break;
    }
    link = &(*link)->piNext;
  }
  pi->piNext = *link;
  *link = pi;
  if (rank == 0) disk->piExtended = pi;
}

int ksDiskHasGpt(const disk_info_tag* disk) {
  for (partition_info_tag* p : Records(disk))
    if (!IsLogical(p) && p->ucType == kGptProtectiveType) return 1;
  return 0;
}
