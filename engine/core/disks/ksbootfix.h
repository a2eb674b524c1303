// Boot configuration that follows partition numbers.  Creating or deleting a
// partition renumbers the partitions after it: NT's ARC paths in BOOT.INI,
// Linux's /dev/hdXN names in /etc/fstab and /etc/lilo.conf, and the root
// device LILO hands the kernel.  After such a change every readable partition
// is searched for these and they are renumbered.  Independently, a change of
// the first disk's MBR deletes the copies of the old MBR that an antivirus
// product keeps (\NCDTREE\NAVSYS*.DAT), so that it cannot put the old one back;
// the user is told.
//
// Files are reached through the engine's file layer (ksfile.h), which reaches
// FAT, NTFS and ext2 through their driver records.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/disks/ksdisk.h"

// Operation codes: a partition was created or copied (numbers at or above it
// grow), or deleted (its references go, numbers above it shrink).
constexpr int BOOTFIX_CREATED = 3;
constexpr int BOOTFIX_DELETED = 4;

// NT's number of the partition on its disk: primaries in slot order, then the
// logical drives in chain order (from 1); 0 when not found.
uint32_t GetNTBootPartitionNumber(const partition_info_tag* pi);
// Linux's number: a primary's slot + 1, a logical drive 5 + the logical
// drives before it; 0 when not found.
uint32_t GetLinuxPartitionNumber(const partition_info_tag* pi);

// After a create (3) or delete (4) of `pi`: BOOT.INI, then the Linux files.
int UpdateDLAndDNs(int operation, partition_info_tag* pi);
int UpdateNTBootFiles(int operation, partition_info_tag* pi);
int UpdateLinuxFiles(int operation, partition_info_tag* pi);
// One Linux text file on the ext2 partition `ext2`: names of disk `diskNum`
// numbered from M on follow (operation 4: those above M shrink and M's own
// are reported; otherwise those at or above M grow).  A missing file is no
// error.  A text that shrinks is cut to its new length.
int UpdateLinuxDevNum(partition_info_tag* ext2, const char* path, int diskNum, uint32_t m, int operation);

// After every change of the first disk's partition table: the antivirus MBR
// copies on each FAT primary of disk 0 are deleted.
int FirstMbrChanged();
int DeleteNortonMbrFiles(partition_info_tag* pi);

// The text rewrites, on whole texts (0 / 1: whether anything changed).
// BOOT.INI after partition N of rdisk D was created or deleted.
bool RewriteBootIni(const std::string& in, int operation, uint32_t disk, uint32_t n, std::string* out);
// /dev/hdXN names; *deletedRefs counts the names of the deleted partition.
bool RenumberLinuxNames(std::string* text, int diskNum, uint32_t m, int operation, uint32_t* deletedRefs);

// Tells the user that Linux boot data still name deleted partition M of a disk.
void ReportDeletedReference(int diskNum, uint32_t m);
