// The OS/2 Boot Manager's menu table.  The Boot Manager lives in a small
// primary partition of type 0x0A and names the primary partitions it can
// start by the packed cylinder/head/sector address of their first sector.
// When a partition moves, its entry must follow it; the engine also reads the
// names and the default entry for display, and works out which Boot Manager
// operations the front end may offer on each partition.
//
// Layout of the Boot Manager partition (sectors relative to its start):
//   sector 0    boot sector, bytes 3-8 "APJ&WN"
//   sector 1    bytes 20-27 the default entry's name, blank padded
//   sectors 3-5 the menu table: 16-byte entries, four per disk, entry
//               d x 4 + i for slot i of disk d's MBR:
//                 0 first byte (logged only), 1-3 start address (BIOS_HSC),
//                 4 bootable flags (bit 0: in the menu), 5-12 name (blank
//                 padded, no terminator), 13-15 reserved
#pragma once

#include <cstdint>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/ksmem.h"

constexpr uint8_t BM_PART_TYPE = 0x0A;
constexpr uint32_t BM_MARK_OFS = 3;
constexpr char BM_MARK[] = "APJ&WN";          // 6 bytes at BM_MARK_OFS of sector 0
constexpr uint32_t BM_SETTINGS_SECT = 1;
constexpr uint32_t BM_DEFAULT_NAME_OFS = 20;
constexpr uint32_t BM_NAME_LEN = 8;
constexpr uint32_t BM_TABLE_SECT = 3;
constexpr uint32_t BM_TABLE_SECTS = 3;
constexpr uint32_t BM_TABLE_SIZE = BM_TABLE_SECTS * 512;
constexpr uint32_t BM_ENTRY_SIZE = 16;
constexpr uint32_t BM_ENTRIES_PER_DISK = 4;
constexpr uint32_t BM_ENTRY_ADDR_OFS = 1;
constexpr uint32_t BM_ENTRY_BOOTABLE_OFS = 4;
constexpr uint32_t BM_ENTRY_NAME_OFS = 5;
constexpr uint32_t BM_ENTRY_RESERVED_OFS = 13;
constexpr uint8_t BM_BOOTABLE = 0x01;        // bootable flags / ucBmBootable: in the menu
constexpr uint32_t BM_NO_HANDLE = 0xFFFFFFFF;

// The smallest free stretch a Boot Manager can be installed in.
constexpr uint32_t BM_INSTALL_SECTS = 27;

// Bits of partition_info_tag::ulBmLegalOps.
constexpr uint32_t BM_OPS_DEFAULT = 0x00000001;      // the menu's default entry
constexpr uint32_t BM_OPS_IN_MENU = 0x28000002;      // in the menu: may be removed, renamed
constexpr uint32_t BM_OPS_CAN_SET_DEFAULT = 0x10000000;  // in the menu and not the default
constexpr uint32_t BM_OPS_CAN_ADD = 0x40000000;      // not in the menu but could be
constexpr uint32_t BM_OPS_CAN_INSTALL = 0x80000000;  // no Boot Manager: one may be installed here

// Operation code of a partition-change notice that is a move.
constexpr int BM_NOTICE_MOVE = 10;

class BOOT_MANAGER : public KSOBJECT {
 public:
  BOOT_MANAGER() = default;
  ~BOOT_MANAGER();
  BOOT_MANAGER(const BOOT_MANAGER&) = delete;
  BOOT_MANAGER& operator=(const BOOT_MANAGER&) = delete;

  // No partition, no table, no handle; 0.
  int Init();
  // Frees the table, forgets the partition, closes the handle; 0.
  int UnInit();

  // Binds pi (opening a handle on it), or with null searches every disk's
  // records for the first type-0x0A partition whose sector 0 bears the mark.
  // Finding none is not an error (the object stays unbound).  The open error
  // of a given partition is returned and leaves the object unbound.
  int SetBMPart(partition_info_tag* pi);
  // 1 when bound or one is found now, else 0.
  int IsBMPresent();
  // Reads sectors 3-5 into a new table (searching first when unbound; no
  // Boot Manager: 0 and no table) and logs the first eight entries.
  int LoadBMTable();
  // The Boot Manager name of a primary partition (9 bytes with its
  // terminator) and its bootable flags; name and flags are left alone when
  // nothing matches or there is no Boot Manager.  Always 0.
  int GetPartName(partition_info_tag* pi, char* name, uint8_t* flags);
  // Moves the entry whose address is that of oldStart to newStart's address
  // (a start of 0 gives the address 0/0/0) and writes the table back.
  // Logical drives and starts without an entry: 0.
  int NotifyPartStart(partition_info_tag* pi, uint32_t oldStart, uint32_t newStart);
  // Reads the default name, sets bit 0 of ulBmLegalOps on every record of
  // that name and clears it on the others; *out gets the last match (or
  // null).  729 when there is no Boot Manager.
  int GetBootManagerDefault(partition_info_tag** out);

  partition_info_tag* BmPartition() const { return piBm; }
  const uint8_t* Table() const { return pucTable; }

 private:
  void CloseHandle();
  void FreeTable();
  // The first of the four entries of pi's disk whose address is addr, or null.
  uint8_t* FindEntry(const partition_info_tag* pi, const uint8_t addr[3]);

  partition_info_tag* piBm = nullptr;  // the bound Boot Manager partition
  uint8_t* pucTable = nullptr;         // BM_TABLE_SIZE bytes, owned
  uint32_t ulHandle = BM_NO_HANDLE;    // logical-volume handle on piBm
};

// Recomputes pi's Boot Manager operation word (bit 0 is kept).
void BootManLegalOps(partition_info_tag* pi);

// A temporary BOOT_MANAGER's NotifyPartStart; 3 when it cannot be made.
int UpdateBootManager(partition_info_tag* pi, uint32_t oldStart, uint32_t newStart);

// Keeps the boot data that address a partition by its place on the disk in
// step after a change: the Boot Manager entry, and after a move the LILO
// addresses.  Called by the partition-change notice with its operation code.
int UpdateAbsoluteAddresses(int operation, partition_info_tag* pi, uint32_t oldStart, uint32_t newStart);
