// The writers of new HPFS structures that format (and later the FAT to HPFS
// conversion) share: boot sector and boot code, super and spare block, code
// pages, hot-fix list, user ID table, root fnode and its top dirblk.  They
// fill HpfsVars and write through the small cache.
#pragma once

#include <cstdint>

#include "engine/core/disks/ksdisk.h"

// The upper-case tables of code pages 850 and 437 for 0x80-0xFF.
extern const uint8_t CodePage0[128];
extern const uint8_t CodePage1[128];

// The engine's date and time in seconds since 1970.
uint32_t ksGetCurrentTime();

// A new top dirblk for a directory: the fnode's storage names it, the dirblk
// holds the special first entry and the end entry.  Times below 1980 are
// taken as 1980-01-01.
void HpfsBuildDirblk(uint8_t* fnode, uint32_t fnodeLsn, uint8_t* dirblk, uint32_t dirblkLsn, uint32_t time);

int ConvertHotFixes(uint8_t* scratch);
int ConvertCodePage(uint8_t* scratch, uint32_t flags);
void HpfsCreateCP(uint8_t* info, uint8_t* data, uint32_t lsnData);
int ConvertUserID(uint8_t* scratch, uint32_t suggestion, uint32_t flags);
int CreateRootFnodeDirblk(uint8_t* scratch, uint32_t rootDirblk);
// Sectors 1 to 7 (boot code) and sector 0; label in the engine's code page
// (null: none).
int CreateHpfsBoot(partition_info_tag* pi, uint32_t handle, const char* label);
// Signatures, versions and the spare flags (0x20, or 0 when every sector was tested).
void CreateSuperSpare(int tested);
// The record takes the boot sector's serial number and label.
void UpdatePiVolume(partition_info_tag* pi, const uint8_t* bs);
// The allocator's run by a suggestion (0xFFFFFFFF: none); 1046 on failure.
int GetBestRun(uint32_t suggestion, uint32_t* out, uint32_t count, uint32_t flags);
