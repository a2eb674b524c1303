// Legal operations: which operations the engine allows on each partition
// record, kept as the legal-operation bits (14 left alone, 16-31) of the
// record's ulFlags, plus the copy rules that mark the partners of a copy.
//
// The bits are recomputed whenever a record is made and after every change of
// a disk's layout.  The front ends enable their commands from them; the
// engine's entry points do not check them again.
#pragma once

#include <cstdint>

#include "engine/core/disks/ksdisk.h"

// Recomputes the record's legal-operation bits (and its beyond-cylinder-1024
// bit and Boot Manager operation word).  0; 4 for a record without a disk.
int ksLegalOps(partition_info_tag* pi);

// ksLegalOps for every record of the disk; 0.
int ksResetLegalOps(disk_info_tag* disk);

// ksLegalOps for every record of every disk of the library's list; 0.
int ksResetLegalOps();

// Marks the copy partners of pi with PI_COPY_PARTNER (0x2000) and clears the
// bit on every other record of every disk (pi's own included).  For free space
// the partners are the partitions that fit into it; for a partition, the free
// stretches it fits into.  The extended partition, extended boot records and
// the bad-MBR record have no partners and are never partners.  *count (when
// not null) gets the number of partners.  0; 4 for a null record.
int ksSetPiCopy2(partition_info_tag* pi, uint32_t* count);

// 1 when a copy of src fits into the free space freeSpace, else 0.  A copy
// into a new logical drive needs a track for its extended boot record unless
// the free space starts one track after the extended partition's start.
int CopyWillFit(const partition_info_tag* src, const partition_info_tag* freeSpace);

// What only the file systems can tell (their operations, used sectors and
// resize limits) comes from their driver records (fsdriver.h); a code without
// a record gets CanMove only when unknown types may be moved.

// Test hook: walk the disks chained from `head` (through pNext) in place of
// the library's disk list; null goes back to the library's list.
void ksSetLegalOpsDisksForTesting(disk_info_tag* head);
