// Partition-table editing: the operations that change the tables on disk and
// the partition records in memory together.  They round sizes and positions
// to cylinders, rewrite single table entries, create and delete primary,
// extended and logical partitions (with the chain of extended boot records),
// resize partitions, move a logical drive's entry and its extended boot
// record, and change a partition's type byte.  They never touch a partition's
// contents, except the first sector of a new partition, which is overwritten
// so that it reads as not formatted.
//
// A logical drive keeps its own distance from its extended boot record: the
// engine places the drives it creates one track after their record, but a
// drive laid out by another tool (one sector, or 2048 sectors, after its
// record) keeps the distance it has whenever its entry is rewritten.
#pragma once

#include <cstdint>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/disks/ksdisk.h"

// Rounding modes of ksRoundSize and ksRoundPos.
constexpr int KS_ROUND_UP = 0;
constexpr int KS_ROUND_DOWN = 1;
constexpr int KS_ROUND_NEAREST = 2;   // a remainder of half the unit or more goes up

// Rounds value so that value - base is a multiple of unit.  A value below
// base gives base; a multiple stays.  A unit of 0 leaves the value alone; a
// result that would pass 2^32 - 1 is rounded down instead.
uint32_t ksRoundSize(uint32_t base, uint32_t unit, uint32_t value, int mode);

// Rounds value so that value + offset is a multiple of unit, with the same
// modes.  A value below unit - offset gives unit - offset (offset taken
// modulo unit when it is larger than the unit).
uint32_t ksRoundPos(uint32_t offset, uint32_t unit, uint32_t value, int mode);

// Rewrites the start and size of the record's table entry for the stretch
// [newStart, newEnd) (boot indicator and type stay), then the record's
// ulStart and ulSize.  A record without a slot changes only in memory.
int ksUpdatePt(partition_info_tag* pi, uint32_t newStart, uint32_t newEnd);

// Rewrites entry `slot` of the table at `tableSect` as a whole (last is the
// last sector, inclusive), or clears it when type is 0.  Slot 255 does
// nothing.  The relative start is start - 0 in the MBR, start - the extended
// partition's start for a link (type 0x05/0x0F), and start - tableSect for a
// logical drive.  0 or the I/O error.
int ModifyPt(disk_info_tag* disk, uint32_t tableSect, uint8_t slot, uint32_t start, uint32_t last,
             uint8_t bootInd, uint8_t type);

// Writes a sector filled with 0xF6 at `sector`.  715 or the write result.
int UnFormat(disk_info_tag* disk, uint32_t sector);

// The MBR slot for a new primary partition: the wanted slot when it is 0-3
// and free (always, on a disk without partitions), else the lowest free slot,
// else 255.
int FindAvailMbrSlot(disk_info_tag* disk, int wantedSlot);

// Creates a partition of `type` in free space: a logical drive when start
// lies inside the extended partition (with its extended boot record), else a
// primary or extended partition in the MBR slot FindAvailMbrSlot picks.  On a
// disk without partitions whose sector 0 lacks the signature, MasterBootRecord
// is written first.  The free-space records are rebuilt when the disk had them.
int ksCreatePartition(disk_info_tag* disk, uint8_t type, uint32_t start, uint32_t size, int wantedSlot);

// Deletes a partition (for an extended-boot-record record, its logical drive;
// for the extended partition, every logical record with it) and frees its
// record.  The caller rebuilds the free-space records.
int ksDeletePartition(partition_info_tag* pi);

// Changes a partition's size, keeping its start; a logical drive that grows
// past the end of the extended partition grows the extended partition too.
int ksResizePartition(partition_info_tag* pi, uint32_t newSize);

// Moves a logical drive's entry to [newStart, newStart + size): a new extended
// boot record one track before newStart takes the drive (with its saved type)
// and the link to the next record.  The drive's data is not moved.
int ksMovePartition(partition_info_tag* pi, uint32_t newStart, uint32_t size);

// Writes a new type byte into the record's entry.  Type 0x3C marks the
// partition as being restructured (record bit PI_IN_PROGRESS_TYPE, its own
// type kept in the record); any other type becomes the record's type and FS
// code.  A record without a slot is left alone.
int ksChangePartType(partition_info_tag* pi, uint8_t type, uint8_t fsType);
