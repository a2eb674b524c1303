// Free space and the extended chain.
//
// A disk's partition list holds, besides the partitions, one record for every
// stretch of free space (FS_TYPE 3) and one for every extended boot record
// (FS_TYPE 6, its logical drive is the record right after it).  Free space is
// reckoned in whole cylinders; logical free space leaves room for the track of
// the extended boot record that a new logical drive needs.
#pragma once

#include <cstdint>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/disks/ksdisk.h"

// ---------------------------------------------------------------------------
// Walking the list.

// The first record from `from` along the list whose class is in `classMask`
// and that overlaps [first, last].  With PC_FIRST_MATCH (bit 31) in the mask
// the first record of a matching class, wherever it is.  Null when last <
// first (without bit 31) or nothing matches.
partition_info_tag* ksFindPart(partition_info_tag* from, uint32_t first, uint32_t last,
                               uint32_t classMask);

// The next record after pi that is not logical; null at the end.
partition_info_tag* NextPrimary(partition_info_tag* pi);

// The chain of extended boot records follows the tables, not sector order:
// an EPBR record holds the drive whose ulEpbrSect is its sector, and links to
// the EPBR record whose entry lies in its table.

// The EPBR record that holds a logical drive; null when there is none.
partition_info_tag* EpbrOfDrive(partition_info_tag* drive);

// The next / previous EPBR record along the chain's links; null at its ends.
partition_info_tag* EpbrChainNext(partition_info_tag* epbr);
partition_info_tag* EpbrChainPrev(partition_info_tag* epbr);

// The next EPBR along the chain: for the extended partition its first one,
// for an EPBR record the one it links to, for a logical drive the one its
// own record links to.  Null at the end.
partition_info_tag* piNextEpbr(partition_info_tag* pi);

// For an EPBR record the one that links to it, for a logical drive the one
// that holds it; null otherwise.
partition_info_tag* piPrevEpbr(partition_info_tag* pi);

// The logical drive held by an EPBR record; null when there is none.
partition_info_tag* EpbrLogDrive(partition_info_tag* epbr);

// 1 when pi is an EPBR record holding no logical drive.
int EpbrForFree(partition_info_tag* pi);

// 1 when the records form one chain from the extended partition's start:
// every EPBR record reached once, at most one drive and one link in each
// table, every drive held by a reached record.  Editing a chain that is not
// sound could unlink drives, so the logical edits refuse it.
int ksChainSound(disk_info_tag* disk);

// 1 when the chain is sound, runs in ascending sector order, and every
// drive lies right after the record that holds it.
int ksChainInOrder(disk_info_tag* disk);

// The first sector after what a record claims on disk: its end, but for an
// EPBR record whose drive lies elsewhere only its own track.
uint64_t ClaimEnd(const partition_info_tag* p);

// From the extended partition's start to the farthest end among the logical
// records that directly follow it (free-space records count with their start).
uint32_t ulUsedAtStart(partition_info_tag* ext);

// ---------------------------------------------------------------------------
// Records.

// A detached copy of the whole record with PI_CLONE set; 3 when memory is short.
int ksClonePi(partition_info_tag* pi, partition_info_tag** clone);

// Frees *pp when it is a clone (and clears *pp); else 707.
int ksFreeClone(partition_info_tag** pp);

// Frees a clone, or unlinks the record from its disk's list and frees it.  6
// when it was not in the list (it is freed anyway).  *pp is cleared.  Freeing
// the disk's extended partition clears the disk's piExtended.
int ksFreePi(partition_info_tag** pp);

// Creates a free-space record and computes its legal operations; hands it out
// through ppi when that is not null.
int InitFreePi(uint32_t start, uint32_t size, disk_info_tag* disk, int logical,
               partition_info_tag** ppi = nullptr);

// Unlinks and frees every free-space record of the disk; clears
// DISK_HAS_FREE_RECORDS.
void vRemoveFree(disk_info_tag* disk);

// Recomputes the disk's free-space records (remove the old ones first with
// vRemoveFree), every record's ulMaxSize and the extended partition's used and
// free sectors.  0 or the first error of a record creation.
int ksAddFree(disk_info_tag* disk);

// ---------------------------------------------------------------------------
// Extended boot records.

// Writes one extended boot record at `sector`.  logStart 0: no logical drive,
// the link goes into entry 0.  linkStart 0: no link.  Ends are last sectors
// (inclusive).  bmName null or empty: bytes 394-402 stay zero.
int WriteEpbr(disk_info_tag* disk, uint32_t extStart, uint32_t sector, uint32_t logStart,
              uint32_t logEnd, uint8_t bootInd, uint8_t type, uint32_t linkStart, uint32_t linkEnd,
              uint8_t bmBootable, const char* bmName);

// Rewrites the sector of EPBR record `epbr` with its logical drive (if any)
// and a link to [linkStart, linkEnd] (linkStart 0: no link).
int ChangeEpbrNextPtr(partition_info_tag* epbr, uint32_t linkStart, uint32_t linkEnd);

// Adds the record of the first extended boot record of extended partition
// `ext` (at its start, no table entry), sized to the end of the logical drive
// that follows, or one track.
int ksAdd1stEpbrPi(partition_info_tag* ext);

// Writes a first extended boot record without a logical drive at `sector`,
// linked to the next extended boot record.  708 when that one is not after it.
int ksCreate1stFree(partition_info_tag* ext, uint32_t sector);

// Removes the records of a first free stretch after `ext`; 709 when the
// records there are not such a stretch.
int ksDelete1stFree(partition_info_tag* ext);
