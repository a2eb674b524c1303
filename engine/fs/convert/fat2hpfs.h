// A FAT12/16 volume becomes an HPFS volume in place: file data stays in its
// clusters and becomes the HPFS files' runs; every HPFS structure is built in
// space the FAT does not use.  Only at the end are sectors 0-19 rewritten
// and the partition type changed, bracketed by a conversion record in the
// partition's last sector and the in-progress type 0x3C.  A failure before
// that leaves the FAT volume as it was (less what packing moved).
#pragma once

#include <cstdint>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/fs/fat/fatparms.h"
#include "engine/fs/fat/fatwalk.h"

class FAT_EA;

// The conversion record in the partition's last sector.
constexpr uint32_t FLEX_SIG = 0x2A201A4C;
// The check flags the engine converts with.
constexpr uint32_t FAT2HPFS_CHECK_FLAGS = 0x4012;
// The walk's flags in conversion mode.
constexpr uint32_t FAT2HPFS_WALK_FLAGS = 3607;

int ConvertFatToHpfs(partition_info_tag* pi, sFATVARS* fv, uint32_t* space, const convert_info_tag* info,
                     uint32_t checkFlags);
// The engine's entry: 507 unless the target is HPFS.
int ksConvertFatToHpfs(partition_info_tag* pi, uint32_t* out, const convert_info_tag* info);
// The start's answer to a partition a conversion left typed 0x3C: with the
// record in the last sector, a switch-over cut before its point of no return
// gets the FAT type back, one cut after it is finished from the super and
// spare block the record names.  FSD_NOT_AVAILABLE without a record; 2023
// (nothing written) when the record cannot finish it or names another type
// than `recordedType` (0: any).
int ksResumeFatToHpfs(partition_info_tag* pi, uint8_t recordedType);

// The conversion's EA converter and long-name flag, for the entries.
void GetfeConverterAndFlags(FAT_EA** converter, uint32_t* lfnFlag);

// Sizing of the conversion: the sectors the HPFS structures need and the
// FAT's free sectors; 2008 unless the need is below what is free.
int GuesstimateMinSpaceNeeded(const sFATVARS* fv, const FAT_STATS* st, uint32_t* needed, uint32_t* freeSects);
// The longest run of free clusters, in sectors.
uint32_t LargestFatContigSects(const sFATVARS* fv);
// Clears sectors 0-19, the conversion record's sector and the top of the
// partition of FAT data, as far as the conversion needs.  0, 103, 2008, or a
// move's status.
int PackFatDisk(partition_info_tag* pi, uint32_t handle, sFATVARS* fv, uint32_t needed);
