// The engine's model of the machine's hard disks: one disk_info_tag for each
// physical disk, one partition_info_tag for every table entry, extended boot
// record, stretch of free space and unreadable table, and the partition-table
// sector in its on-disk and in-memory forms.
//
// Sector numbers and sizes are unsigned 32-bit counts of 512-byte sectors;
// starts are absolute (sector 0 is the MBR) unless a field says otherwise.
// On-disk bytes are read and written with the Load/Store members below, never
// by laying these records over a buffer.
#pragma once

#include <cstdint>

#include "engine/core/os/ostypes.h"

struct partition_info_tag;
struct disk_info_tag;
class VOLUME_BASE;

// The disk library's fixed array of disk records holds this many disks.
constexpr int KS_MAX_DISKS = 32;

// ---------------------------------------------------------------------------
// Disk flags (disk_info_tag::ulFlags)

constexpr uint32_t DISK_HAS_FREE_RECORDS = 0x2;   // free-space records are in the list
constexpr uint32_t DISK_BAD_MBR = 0x4;            // the list holds a single bad-MBR record
constexpr uint32_t DISK_PROBE_CYLINDERS = 0x8;    // may be probed for cylinders beyond 1023

struct finding_tag;
// A record's findings of the partition-table checks (ksfind.h): empty unless
// a finding sink was set while the disks were read.  The sink owns them.
struct finding_list_tag {
  finding_tag* head;
  finding_tag* tail;
};

struct disk_info_tag {
  partition_info_tag* piFirst;   // head of the disk's partition list
  disk_info_tag* pNext;          // next disk record, null after the last disk
  uint32_t ulFlags;              // DISK_* bits
  uint16_t usDiskNum;            // counted from 0
  uint16_t usCylinders;
  uint16_t usHeads;              // tracks per cylinder
  uint16_t usSectsPerTrack;
  HANDLE hDevice;                // the whole physical disk
  partition_info_tag* piExtended;  // primary extended partition, null when none
  uint32_t ulSects1024;          // sectors below cylinder 1024: heads x spt x 1024
  uint32_t ulTotalSects;         // cylinders x heads x spt
  uint32_t ulEndSect;            // end of the addressable area (raised when a partition reaches beyond)
  uint32_t ulDiskSignature;      // MBR bytes 440-443, 0 when none
  finding_list_tag findings;     // of the disk's tables (ksfind.h)
};

// ---------------------------------------------------------------------------
// Partition record flags (partition_info_tag::ulFlags)

// State bits 0-15.
constexpr uint32_t PI_INITIALISED = 0x1;
constexpr uint32_t PI_ACTIVE = 0x2;             // boot indicator non-zero
constexpr uint32_t PI_LOGICAL = 0x4;            // lies inside the extended partition
constexpr uint32_t PI_UNREADABLE = 0x8;         // reading its first sector failed
constexpr uint32_t PI_CHECKED = 0x10;           // the file system passed its check in this run
constexpr uint32_t PI_CLONE = 0x20;             // detached copy, never part of a list
constexpr uint32_t PI_WINDOWS = 0x40;           // holds the Windows directory
constexpr uint32_t PI_LOCKED = 0x80;
constexpr uint32_t PI_IN_PROGRESS_TYPE = 0x100; // carries the in-progress type 0x3C instead of its own
constexpr uint32_t PI_QUARANTINED = 0x200;      // held through the OS until restart
constexpr uint32_t PI_BEYOND_1024 = 0x400;      // start + size > ulSects1024
constexpr uint32_t PI_OS_LETTER = 0x800;        // the OS reports a drive letter for it
constexpr uint32_t PI_KNOWN_FS_TYPE = 0x1000;   // geometry faults are errors, not notes
constexpr uint32_t PI_COPY_PARTNER = 0x2000;    // a copy partner exists
constexpr uint32_t PI_NOT_SUPPORTED = 0x8000;   // its file system is of a newer version: no operation on it

// Legal-operation bits (bit 14 and bits 16-31), named after the properties that show them.
constexpr uint32_t PI_CAN_DEFRAG = 0x4000;             // CanDeFrag (never set by the engine)
constexpr uint32_t PI_CAN_SET_LABEL = 0x10000;         // CanSetLabel
constexpr uint32_t PI_CAN_COPY = 0x20000;              // CanCopy
constexpr uint32_t PI_CAN_HIDE = 0x40000;              // CanHide
constexpr uint32_t PI_CAN_UNHIDE = 0x80000;            // CanUnhide
constexpr uint32_t PI_CAN_RETEST_BAD_SECTS = 0x100000; // CanRetestBadSects
constexpr uint32_t PI_CAN_SET_ACTIVE = 0x200000;       // CanSetActive
constexpr uint32_t PI_CAN_RESIZE_CLUSTER = 0x400000;   // CanResizeCluster
constexpr uint32_t PI_CAN_RESIZE_ROOT = 0x800000;      // CanResizeRoot
constexpr uint32_t PI_CAN_FORMAT = 0x1000000;          // CanFormat
constexpr uint32_t PI_CAN_DELETE = 0x2000000;          // CanDelete
constexpr uint32_t PI_CAN_CREATE = 0x4000000;          // CanCreate
constexpr uint32_t PI_CAN_RESIZE = 0x8000000;          // CanResize
constexpr uint32_t PI_FAT_OPS = 0x10000000;            // set with the FAT operations; nothing tests it
constexpr uint32_t PI_CAN_MOVE = 0x20000000;           // CanMove
constexpr uint32_t PI_CAN_CHECK = 0x40000000;          // CanCheck
constexpr uint32_t PI_CAN_CHECK_INFO = 0x80000000;     // CanCheckInfo
constexpr uint32_t PI_LEGAL_OPS_MASK = 0xFFFF0000;     // the bits the legal-operation pass computes

// ulEpbrSect of a record without a table entry; ucSlot of the same.
constexpr uint32_t PI_NO_TABLE_SECT = 0xFFFFFFFF;
constexpr uint8_t PI_NO_SLOT = 255;

struct partition_info_tag {
  partition_info_tag* piNext;   // next record of the disk's list
  disk_info_tag* pDisk;         // owning disk
  uint32_t ulFlags;             // PI_* state and legal-operation bits
  uint32_t ulBmLegalOps;        // OS/2 Boot Manager legal-operation bits
  uint32_t ulStart;             // first sector
  uint32_t ulSize;              // sectors
  uint32_t ulUsed;
  uint32_t ulFree;
  uint32_t ulFiles;             // files and directories counted or estimated
  uint32_t ulMaxSize;           // largest size it may take
  uint32_t ulToNextCyl;         // sectors from the start to the next cylinder boundary
  uint32_t ulCylSects;          // heads x sectors per track
  uint32_t ulEpbrSect;          // table holding the entry: 0 MBR, EBR sector, PI_NO_TABLE_SECT
  uint8_t ucSlot;               // 0-3, PI_NO_SLOT when none
  uint8_t ucType;               // partition type byte
  uint8_t ucFsType;             // FS_TYPE
  char cDriveLetter;            // '*' when none
  uint32_t ulSerial;            // volume serial number
  char szLabel[256];            // label, Windows code page, zero-terminated
  char szBmName[9];             // OS/2 Boot Manager name, trailing blanks stripped
  uint8_t ucBmBootable;         // OS/2 Boot Manager bootable byte
  uint16_t usBytesPerSect;      // of the file system
  uint16_t usSectScale;         // file-system sector in 512-byte sectors, 0 when not a multiple
  HANDLE hVolume;               // held while locked through the OS
  uint32_t ulSavedStart;        // state saved before a move or copy
  uint32_t ulSavedSize;
  uint32_t ulSavedEpbrSect;
  uint8_t ucSavedSlot;
  uint8_t ucSavedType;          // also the type written into a moved logical drive's new EBR
  uint8_t ucSavedFsType;
  VOLUME_BASE* pVolume;         // mounted volume, null when not mounted
  finding_list_tag findings;    // of the list check (ksfind.h)
};

// ---------------------------------------------------------------------------
// File-system codes held in ucFsType.  Codes 17-255 are the type byte itself.

enum FS_TYPE : uint8_t {
  FS_UNKNOWN = 0,
  FS_FAT = 1,            // FAT12 or FAT16
  FS_XENIX = 2,
  FS_FREE = 3,           // free-space records only
  FS_NTFS = 4,
  FS_EXTENDED = 5,       // the primary extended partition
  FS_EPBR = 6,           // extended boot record, a link of the logical chain
  FS_HPFS = 7,
  FS_BAD_MBR = 8,
  FS_EXT2 = 9,
  FS_BOOT_MANAGER = 10,  // OS/2 Boot Manager
  FS_LINUX = 11,         // Linux file systems other than ext2
  FS_LINUX_SWAP = 12,
  FS_FAT32 = 13,
  FS_DAZIZE = 14,        // in-progress type 0x3C
  FS_NETWARE = 15,
  FS_UNFORMATTED = 16,
};

// ---------------------------------------------------------------------------
// Partition classes: the kind masks for finding records.

enum PARTITION_CLASS : uint32_t {
  PC_PRIMARY = 1,
  PC_EXTENDED = 2,
  PC_EPBR = 4,
  PC_LOGICAL = 8,
  PC_FREE = 16,
  PC_FIRST_MATCH = 0x80000000,  // in a mask: the first record of a matching class
};

// The class of a record: FS_FREE, FS_EPBR, FS_EXTENDED, then the logical bit,
// else primary.
PARTITION_CLASS ksPartClass(const partition_info_tag* pi);

// ---------------------------------------------------------------------------
// Packed cylinder/head/sector, exactly as bytes 1-3 (or 5-7) of a table entry.

struct BIOS_HSC {
  uint8_t ucHead;
  uint8_t ucSectCyl;   // sector in bits 0-5, cylinder bits 8-9 in bits 6-7
  uint8_t ucCyl;       // cylinder bits 0-7

  uint8_t Head() const { return ucHead; }
  uint8_t Sect() const { return ucSectCyl & 0x3F; }
  uint16_t Cyl() const { return static_cast<uint16_t>(((ucSectCyl & 0xC0) << 2) | ucCyl); }
  void SetHead(unsigned head) { ucHead = static_cast<uint8_t>(head); }
  void SetSect(unsigned sect) { ucSectCyl = static_cast<uint8_t>((ucSectCyl & 0xC0) | (sect & 0x3F)); }
  // Cylinder bits above 9 are dropped.
  void SetCyl(unsigned cyl) {
    ucCyl = static_cast<uint8_t>(cyl & 0xFF);
    ucSectCyl = static_cast<uint8_t>((ucSectCyl & 0x3F) | ((cyl >> 2) & 0xC0));
  }
  // From an absolute sector by the disk's geometry, without clamping (the
  // cylinder keeps its low 10 bits).  A disk without a geometry gives 0/0/0.
  void SetLogSect(uint32_t sector, const disk_info_tag* disk);

  void Load(const uint8_t* p3) { ucHead = p3[0]; ucSectCyl = p3[1]; ucCyl = p3[2]; }
  void Store(uint8_t* p3) const { p3[0] = ucHead; p3[1] = ucSectCyl; p3[2] = ucCyl; }
};

// The CHS bytes of an absolute sector as written into a table entry: like
// SetLogSect, but a cylinder of 1024 or more is written as cylinder 1023,
// head heads - 1, sector sectors-per-track.
void ksSetChs(BIOS_HSC& hsc, uint32_t sector, const disk_info_tag* disk);

// ---------------------------------------------------------------------------
// The on-disk partition table (MBR and extended boot records).

constexpr uint32_t PT_BM_BOOTABLE_OFS = 394;
constexpr uint32_t PT_BM_NAME_OFS = 395;
constexpr uint32_t PT_BM_NAME_LEN = 8;
constexpr uint32_t PT_DISK_SIGNATURE_OFS = 440;
constexpr uint32_t PT_ENTRY_OFS = 446;
constexpr uint32_t PT_ENTRY_SIZE = 16;
constexpr uint32_t PT_ENTRIES = 4;
constexpr uint32_t PT_SIGNATURE_OFS = 510;
constexpr uint16_t PT_SIGNATURE = 0xAA55;
constexpr uint8_t PT_BOOT_ACTIVE = 0x80;

// One 16-byte table entry.
struct PartEntry_tag {
  uint8_t ucBootInd;     // 0x80 active, 0 not
  BIOS_HSC hscBegin;
  uint8_t ucType;
  BIOS_HSC hscEnd;
  uint32_t ulRelStart;   // MBR: absolute; EBR: relative (see the disk library)
  uint32_t ulNumSects;

  void Load(const uint8_t* p16);   // 16 bytes
  void Store(uint8_t* p16) const;  // 16 bytes
};

// The entry the engine writes for `count` sectors from `start` (absolute),
// its start counted from `base`: 0 in the MBR, the table's own sector for a
// logical drive, the extended partition's start for a link.  The CHS end is
// the last sector (the start itself for an empty entry).  The caller has
// checked that start >= base.
PartEntry_tag ksMakePartEntry(const disk_info_tag* disk, uint8_t bootInd, uint8_t type, uint32_t start,
                              uint32_t count, uint32_t base);

// One partition-table sector held in memory.
struct InMemEPBR_tag {
  uint8_t ucBmBootable;             // sector byte 394
  uint8_t acBmName[PT_BM_NAME_LEN]; // sector bytes 395-402, blank-padded, no terminator
  PartEntry_tag aEntries[PT_ENTRIES];
  uint16_t usSignature;             // 0xAA55 when valid

  // From / into a whole 512-byte sector.  Store writes only the bytes above
  // (394-402 and 446-511) and leaves the rest of the sector as it is.
  void Load(const uint8_t* sector);
  void Store(uint8_t* sector) const;
};

// ---------------------------------------------------------------------------
// Names and sizes for display.

// Display name of a partition's type: by FS_TYPE first (hidden variants for
// type bytes with bit 0x10), then by the type byte.  An unlisted type byte
// gives "Type %02X" when bit 0 of flags is set, else "".  The text is static
// (the "Type" form lives until the next such call in the thread); never free it.
const char* PtName(const partition_info_tag* pi, int flags);

// Size in megabytes with one decimal, tenths rounded half up, e.g. "12.3".
// The text lives until the next call in the thread.
const char* sect2mb(uint32_t sectors);

// ---------------------------------------------------------------------------
// The partition list.

// Inserts pi into the list of its disk (pi->pDisk) in ascending order of
// ulStart.  At an equal start: the primary extended partition first (and it
// becomes the disk's piExtended), then an extended boot record, then every
// other record in the order they were added.
void vAddPi(partition_info_tag* pi);

// ---------------------------------------------------------------------------
// GUID partition tables.

// The type of the MBR entry that protects a GUID partition table.
constexpr uint8_t kGptProtectiveType = 0xEE;

// 1 when the disk's MBR holds a protective entry: its real partitions are in
// a GUID partition table that this engine does not edit, so the disk is only
// listed and every operation on it is refused.
int ksDiskHasGpt(const disk_info_tag* disk);
