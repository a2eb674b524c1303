// Partition-table reading and checks.
//
// When the disk library opens a disk it hands every non-empty entry of the MBR
// and of each extended boot record to InitPi: the entry becomes a
// partition_info_tag, its file system is recognised from the type byte and
// confirmed by reading the partition's first sectors, and its CHS values and
// sizes are checked against the disk's geometry.  After the tables are read,
// CompleteDnPi checks the disk's list as a whole; a disk whose tables are
// beyond repair is replaced by a single bad-MBR record (BadMbr).  Findings go
// to the debug log; a finding that is an error also yields one of the codes
// below, unless the caller asks to ignore partition-table errors.
#pragma once

#include <cstdint>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/disks/kslegal.h"  // ksLegalOps, ksResetLegalOps: CreatePi and ksCheckPt2 run them

// The catalogue text of a check code; "" for 716 and for codes that are not
// the checks'.
const char* ksCheckCodeText(int code);

// ---------------------------------------------------------------------------
// The disk list and geometry.

// The disk record at position `index` of the disk list (0 = first); null past
// the end.
disk_info_tag* GetDi(int index);

// The cylinder of an absolute sector (0 for a disk without a geometry).
uint32_t Sect2Cyl(const disk_info_tag* disk, uint32_t sector);

// A cylinder/head/sector triple decoded from the packed table bytes, or the
// true triple of a sector (full-width cylinder, no 1024 limit).
struct KS_CHS {
  uint32_t cyl;
  uint32_t head;
  uint32_t sect;
};
KS_CHS ksDecodeChs(const BIOS_HSC& hsc);
KS_CHS ksTrueChs(uint32_t sector, const disk_info_tag* disk);

// ---------------------------------------------------------------------------
// Building and checking records.

// Builds a record, classifies it (SetFSType, legal operations) and inserts it
// into the disk's list; hands it out through ppi when that is not null.
// bmName is the Boot Manager name (at most 8 characters are taken) or null.
// 0, 3 when memory is short, or the probe's error (the record is dropped).
int CreatePi(disk_info_tag* disk, uint8_t bmBootable, const char* bmName, uint8_t bootInd,
             uint32_t start, uint32_t size, uint8_t type, uint32_t tableSect, uint8_t slot,
             partition_info_tag** ppi);

// Turns entry `slot` of a table read from `tableSect` of disk `diskIndex`
// into a record and checks it.  In an extended boot record the entry's start
// is made absolute and written back into `table`, so that the caller follows
// the chain with it.  An error replaces the disk's records by the bad-MBR
// record (BadMbr), whose result is returned; 4 for a bad disk index or slot.
int InitPi(InMemEPBR_tag* table, int diskIndex, uint32_t tableSect, int slot, int ignore);

// Assigns the FS_TYPE from the type byte and runs the probe for it.
// 0, or 715 when no sector buffer.
int SetFSType(partition_info_tag* pi);

// Probes of the partition's first sectors; 0, or 715 when no sector buffer.
int CheckBootSect(partition_info_tag* pi);
int CheckSuperBlock(partition_info_tag* pi);
int CheckLinuxSwap(partition_info_tag* pi);

// Checks one table entry against the disk's geometry and logs it.  The first
// error code, 0 when there is none or `ignore` is set.
int CheckPt(disk_info_tag* disk, const PartEntry_tag* entry, partition_info_tag* pi, int ignore);

// 1 when `chs` (decoded from an entry) stands in for `sector` beyond cylinder
// 1023, else 0.
int LargeDrivePlaceholders(const KS_CHS& chs, const disk_info_tag* disk, uint8_t type,
                           uint32_t sector);

// Grows the disk's known size when a partition claims cylinders beyond it:
// probes the last sector of cylinder `cyl` when that lies inside the disk.
// 0, the probe's read error, or 57 when no probe was made.
int TryToExpandDrive(disk_info_tag* disk, uint32_t cyl, int flag);

// Logs the disk's partition report and checks its list as a whole.  The first
// error code, 0 when there is none or `ignore` is set.
int ksCheckPt2(disk_info_tag* disk, int ignore);

// Replaces the disk's records by one bad-MBR record keeping `code` in
// ulEpbrSect.  Nothing (0) when code is 0 or ignore is set; else 0, or the
// code when the record cannot be allocated.
int BadMbr(disk_info_tag* disk, uint32_t code, int ignore);

// Finishes a disk after its tables are read: first EPBR record, list check.
int CompleteDnPi(int diskIndex, int ignore);

// Attaches NT's drive letters C to Z to the records.  0 when at least one
// letter was attached, else the result of the lookup for Z.
int DriveLetters();

// 1 for the hidden types 0x11, 0x14, 0x16, 0x17, 0x1B, 0x1C, 0x1E, 0x84, 0x93.
int IsPartKnownHidden(uint8_t type);

// With hide set, the types 0x01, 0x04, 0x06, 0x07, 0x0B, 0x0C, 0x0E get their
// hidden form (bit 0x10); anything else comes back unchanged.
uint8_t ApplyHidden(uint8_t type, int hide);

// 1 for the type bytes whose geometry faults are errors (PI_KNOWN_FS_TYPE).
int ksIsKnownFsType(uint8_t type);
