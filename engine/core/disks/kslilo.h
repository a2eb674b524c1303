// LILO's sector addresses.  The Linux boot loader reads no file system at
// boot: its boot sector, its descriptor table and its map sectors hold the
// disk address of every sector it loads.  When a partition moves, the
// addresses that point into the old area follow it (UpdateLiloAddr); when a
// logical drive is created or deleted, the root device LILO hands the kernel
// is renumbered (UpdateLiloDevNum).
//
// A sector address is LILO's five bytes: sector and cylinder bits 8-9 (or
// linear bits 0-7), cylinder bits 0-7 (linear 8-15), device (bit 7 hard disk,
// bit 6 linear, bits 0-5 the BIOS disk number, which is the engine's disk
// number), head (linear 16-23), and a count of sectors (0 ends a list).
//
// Everything read is untrusted: lists are bounded by their sectors, map
// chains by the sectors they visit, and an update first runs without writing
// so that an address it cannot re-encode leaves every sector as it was.
#pragma once

#include <cstdint>

#include "engine/core/disks/ksdisk.h"

constexpr uint32_t LILO_ADDR_SIZE = 5;
constexpr uint32_t LILO_ADDR_COUNT_OFS = 4;

// Boot sector: "LILO" at 2 and the byte 1 at 6.
constexpr uint32_t LILO_SIG_OFS = 2;
constexpr uint32_t LILO_STAGE_OFS = 6;
constexpr uint32_t LILO_DESCR_ADDR_OFS = 20;   // two addresses: the descriptor table
constexpr uint32_t LILO_DATA_ADDR_OFS = 30;    // one address
constexpr uint32_t LILO_LIST_ADDR_OFS = 38;    // a sector of up to 20 addresses
constexpr uint32_t LILO_LIST_SECT_ADDRS = 20;
constexpr uint32_t LILO_SECOND_ADDR_OFS = 43;  // up to 10 addresses: the second stage
constexpr uint32_t LILO_SECOND_ADDRS = 10;

// Descriptor table: two sectors, a checksum word, then 52-byte descriptors.
constexpr uint32_t LILO_TABLE_BYTES = 1024;
constexpr uint32_t LILO_DESCR_OFS = 2;
constexpr uint32_t LILO_DESCR_SIZE = 52;
// Only whole descriptors lie in the table: 19 of them.
constexpr uint32_t LILO_MAX_DESCRS = (LILO_TABLE_BYTES - LILO_DESCR_OFS) / LILO_DESCR_SIZE;
constexpr uint32_t LILO_D_RAMDISK_SIZE = 32;   // u32
constexpr uint32_t LILO_D_RAMDISK_ADDR = 36;
constexpr uint32_t LILO_D_START_ADDR = 41;
constexpr uint16_t LILO_CHECKSUM_INIT = 0xABCD;

// Map sector: 102 addresses, the last one the link to the next map sector.
constexpr uint32_t LILO_MAP_ADDRS = 102;
constexpr uint32_t LILO_MAP_LINK_OFS = 505;
constexpr uint32_t LILO_RAMDISK_MAP_ADDRS = 101;
// First map sector of an image: the command line's and the kernel boot
// sector's addresses; the kernel's root device word.
constexpr uint32_t LILO_MAP_CMDLINE_OFS = 5;
constexpr uint32_t LILO_MAP_KERNEL_OFS = 10;
constexpr uint32_t LILO_KERNEL_ROOT_OFS = 508;

// The most map sectors one chain may hold (a chain is one image's map).
constexpr uint32_t LILO_MAX_CHAIN = 65536;

// Linux device numbers of disks 0-3 (hda..hdd); the partition number is in
// the low 6 bits.
uint32_t liloDevBase(int diskNum);

// Whether a sector is a LILO boot sector.
bool liloIsBootSect(const uint8_t* sect);

// A move of [oldStart, oldEnd) on `disk` by `shift` sectors.
struct LILO_MOVE {
  const disk_info_tag* disk = nullptr;
  uint32_t oldStart = 0;
  uint32_t oldEnd = 0;
  int64_t shift = 0;
};

// The sector an address names by the geometry of `geometry` (its disk).  1
// for an impossible CHS sector.
int liloDecodeAddr(const uint8_t* addr, const disk_info_tag* geometry, uint32_t* sector);
// The absolute sector an address names and the disk it lies on.  1 when it
// names no hard disk of the machine (or an impossible CHS sector).
int liloAddrSector(const uint8_t* addr, disk_info_tag** disk, uint32_t* sector);

// Reads from each address in turn the smaller of its count and what is still
// wanted, until a count of 0, n addresses or nothing more wanted.  *got (may
// be null) is the number of sectors read.  The first read error is returned.
int liloReadListedSects(uint32_t wanted, uint8_t* buf, uint32_t n, const uint8_t* list, uint32_t* got = nullptr);
// Writes each address's full count in turn from `buf` (`sects` sectors).
// 10 when fewer sectors remain than an address's count (nothing written).
int liloWriteListedSects(uint32_t sects, const uint8_t* buf, uint32_t n, const uint8_t* list);

// Shifts one address when it names a sector of the moved area; *changed says
// whether it did.  57 when the new place cannot be written in the address's
// form (a CHS cylinder past 1023, a linear sector past 24 bits).
int liloPatchSectReference(const LILO_MOVE& mv, uint8_t* addr, int* changed);
// The same on up to n addresses, stopping at a count of 0.
int liloPatchSectList(const LILO_MOVE& mv, uint32_t n, uint8_t* list, int* changed);
// The descriptor table's checksum over its 511 words after the checksum word.
uint16_t liloDescChecksum(const uint8_t* table);

// After partition `pi` moved from oldStart to newStart: every LILO boot
// sector on every partition, its descriptor table, its image maps and its
// RAM-disk maps follow.  3 out of memory, 56 for a map chain that loops or
// runs past LILO_MAX_CHAIN, 57 for an address that cannot name the new place
// (nothing written then), else read and write codes.
int UpdateLiloAddr(partition_info_tag* pi, uint32_t oldStart, uint32_t newStart);

// Renumbers the root device in the command lines and kernel boot sectors of
// the images of the LILO on `lilo` (whose boot sector is `bootSect`) after
// logical drive M of disk `diskNum` was deleted (operation 4) or created.
// A root device naming the deleted drive itself is left alone and reported.
int UpdateLiloDevNum(partition_info_tag* lilo, const uint8_t* bootSect, int diskNum, uint32_t m, int operation);
