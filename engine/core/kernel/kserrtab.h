// The engine's status codes: one row each, with its name, the text shown for
// it and its flags.  The KSERR_<name> constants, the boot-time catalogue's
// error texts and the names the debug log prints all come from these rows.
//
// Rows are in code order and a code has one name.  A code without a text
// (nullptr) is never shown to the user: the caller handles it or the boot-time
// program shows an empty text.  Texts are the system's own, kept exactly,
// line breaks and leading blanks included.
#pragma once

#include <cstddef>
#include <cstdint>

// Flags of a row.
constexpr uint32_t KSERR_F_LOG_ONLY = 1;  // written to the debug log, never returned

// X(code, name, text, flags)
#define KSERR_TABLE(X) \
  X(1, NOT_APPLICABLE, nullptr, 0) /* does not apply: to this file system, this partition or this move */ \
  X(2, ILLEGAL_OPERATION, "This operation is illegal", 0) \
  X(3, NO_MEMORY, "Not enough memory\n", 0) \
  X(4, BAD_ARGUMENT, "Bad argument/parameter", 0) \
  X(6, BAD_POINTER, "Bad pointer", 0) /* also: a record not in its disk's list */ \
  X(7, CANCELLED, "Operation cancelled by user", 0) \
  X(9, NO_MEMORY_TO_COMPLETE, "Not enough memory to complete the operation.", 0) \
  X(10, END_OF_FILE, "At end of file", 0) \
  X(20, NOT_OPEN, "The library or the partition is not open", 0) \
  X(21, BAD_HANDLE, "Illegal handle, or no handles available", 0) \
  X(23, UNSUPPORTED_OS, "Unsupported version of operating system", 0) \
  X(27, CANNOT_LOCK, "Cannot lock drive", 0) \
  X(28, CANNOT_UNLOCK, "Cannot unlock drive", 0) \
  X(29, ALREADY_LOCKED, "Cannot lock a locked drive", 0) \
  X(30, ALREADY_UNLOCKED, "Cannot unlock an unlocked drive", 0) \
  X(33, REBOOT_NOW, "The machine must be rebooted now", 0) \
  X(38, RUNNING_FROM_PARTITION, "Program is running from that partition. \n             Either run from a floppy or another partition.", 0) \
  X(39, NO_WINDOWS_PARTITION, "Error notifying the operating system of new parameters", 0) \
  X(40, DISK_NO_ACCESS, "A hard disk is present but can't be accessed", 0) \
  X(41, WRITE_PROTECTED, "Can not write, disk is write protected", 0) \
  X(44, DRIVE_NOT_READY, "Drive not ready\n", 0) \
  X(45, CRC_ERROR, "CRC error in data\n", 0) \
  X(46, FAT_SEEK, "Seek error", 0) \
  X(47, NTFS_NEGATIVE_LENGTH, nullptr, 0) /* an NTFS file whose allocated length reads negative */ \
  X(48, SECTOR_NOT_FOUND, "Sector not found\n", 0) \
  X(49, WRITE_FAULT, "Write fault", 0) \
  X(50, READ_FAULT, "Read fault\n", 0) \
  X(51, GENERAL_FAILURE, "General hard disk failure", 0) \
  X(53, LOCK_VIOLATION, "Lock violation\n", 0) \
  X(56, UNEXPECTED, "Unexpected internal error", 0) /* also: beyond the partition, a read past a file's size, a broken chain */ \
  X(57, CYL_TOO_LARGE, "Cylinder number is too large for BIOS", 0) \
  X(58, BOOT_SECTOR_WRITE, "Unable to write to the boot sector.\n             Virus protection software may be running", 0) \
  X(59, VOLUME_IN_USE, "Pi already has an associated volume mounted and in use", 0) \
  X(78, FLOPPY_WRITE_PROTECTED, "Floppy Write-Protected", 0) \
  X(79, READ_ONLY_MEDIA, "Read only Media", 0) \
  X(85, DISKINFO_FORMAT, nullptr, 0) /* hive-file format error, value not found, malformed value */ \
  X(100, PT_BAD, "Partition table is bad", 0) \
  X(101, DISKINFO_FT, nullptr, 0) /* a fault-tolerance member points nowhere */ \
  X(102, FAT_BOOT_SECT, "Boot sector information not correct", 0) \
  X(103, KS_SECTOR_NOT_CREATED, "Could not create KS sector (bad sector)", 0) \
  X(104, PT_NO_SECTORS, "No sectors in partition", 0) \
  X(105, PT_BEGIN_HEAD, "Partition starts on wrong boundary", 0) \
  X(106, PT_BEGIN_SECTOR, "Partition doesn't start with sector one", 0) \
  X(107, PT_BEGIN_AFTER_END, "Partition begins after end of disk", KSERR_F_LOG_ONLY) \
  X(108, PT_END_CYLINDER, "Partition doesn't end at end of cylinder", 0) \
  X(109, PT_END_AFTER_END, "Partition ends after end of disk", KSERR_F_LOG_ONLY) \
  X(110, PT_COUNT, "Partition table number of sectors is inconsistent", 0) \
  X(113, PT_OVERLAP, "Partitions overlap\n", 0) /* also found by the FAT volume */ \
  X(114, PT_LOGICAL_VS_EPBR, "Start of Logical vs. EPBR is not correct", 0) \
  X(116, PT_BEGIN_START, "Partition table Begin and Start inconsistent", 0) \
  X(117, NO_DRIVE_LETTER, "Partition's drive letter can not be identified", 0) \
  X(119, FORMATTED_SINCE, "A drive has been formatted since starting", 0) \
  X(120, PT_CHAIN, "The logical drive chain is incompatible", 0) \
  X(121, PT_MBR_UNREADABLE, "The first sector of the drive can not be read", 0) \
  X(122, BAD_SECTS_IN_AREA, "A bad sector was found in the current or new partition area.\n              The operation cannot be safely performed. No changes were made.", 0) \
  X(123, COPY_SPACE_TOO_SMALL, "The copy operation failed because the free space is too small", 0) \
  X(124, COPY_NOT_CREATED, "The copy failed because the copy could not be created", 0) \
  X(126, EXTENDED_EXISTS, "Unable to copy the extended since one already exists", 0) \
  X(255, NO_LETTER_PARTITION, nullptr, 0) /* GetDriveAndSector: the letter is not a partition */ \
  X(300, FAT_FILE_EXISTS, "A file with the specified name already exists", 0) /* FileCreate found the name */ \
  X(301, FILE_CANT_OPEN, "The file could not be opened", 0) \
  X(302, FILE_OPEN, "The file could not be opened or created", 0) \
  X(303, FILE_CLOSE, "The file could not be closed", 0) \
  X(304, FILE_READ, "The file could not be read from", 0) \
  X(305, FILE_READ_NOTHING, nullptr, 0) /* a boot file that could not be read whole, or read nothing */ \
  X(306, FILE_WRITE, "The file could not be written to successfully", 0) \
  X(307, FILE_SHORT_WRITE, "Less bytes were written to the file than desired", 0) \
  X(308, FILE_SEEK, "Could not seek to the file location specified", 0) \
  X(309, FILE_TELL, "Unable to get the current read/write position of the specified file handle", 0) \
  X(310, FILE_SIZE, "Unable to get the size of the file", 0) \
  X(311, FILE_SET_ATTRIBUTES, "Unable to set the file attributes", 0) \
  X(312, FILE_GET_ATTRIBUTES, "Unable to get the file attributes", 0) \
  X(321, NO_FILE_IO, "The specified file system has no file I/O functions", 0) \
  X(330, FILE_TOO_LARGE, "File size greater than 32 bit value (4294967296)", 0) \
  X(335, NAVSYS_DELETED, "The master boot record of the first disk changed: %lu saved copies of the old one (\\NCDTREE\\NAVSYS*.DAT) were deleted so that antivirus software cannot put it back.", 0) \
  X(336, LINUX_DELETED_REF, "Linux boot data (fstab, lilo.conf or LILO's root device) still name the deleted partition %lu of disk %lu; change them by hand.", 0) \
  X(352, BOOT_CHKDSK_SCHEDULED, "Autovtnt cannot run if check and fix scheduled", 0) \
  X(353, BOOT_CONVERT_SCHEDULED, "Autovtnt cannot run if convert.exe scheduled", 0) \
  X(354, BOOT_DEFRAG_FAT_SCHEDULED, "Autovtnt cannot run if Diskeeper scheduled", 0) \
  X(355, BOOT_DEFRAG_NTFS_SCHEDULED, nullptr, 0) /* shown with 354's text: no two codes share a text here */ \
  X(356, BOOT_UNKNOWN_SCHEDULED, "Boot mode cannot run if unknown application scheduled", 0) \
  X(357, BOOT_MODE_UNSUPPORTED, "Boot mode not supported on this operating system", 0) \
  X(500, SUBDIR_CORRUPT, "Subdirectory is corrupted", 0) \
  X(501, CROSSLINKED_FILES, "Cross-linked files were found", 0) \
  X(502, NAME_EXISTS, "Name already exists in directory", 0) \
  X(503, PATH_NOT_FOUND, "Path was not found", 0) \
  X(504, FAT_FILE_NOT_FOUND, "File not found", 0) \
  X(505, PATH_INVALID, "Path was invalid", 0) \
  X(506, NO_SPACE_TO_SHRINK, "Not enough free space on partition to shrink", 0) \
  X(507, CONVERT_NOT_AVAILABLE, "The conversion to this file system is not available", 0) \
  X(508, NO_CHANGE, "As specified, the operation does not change the partition", 0) /* also: a move start above 0xF0000000, refused unchanged */ \
  X(509, FAT_BAD_SECT_IN_FS, "A bad sector was detected in the current or new FS area", 0) \
  X(510, FAT_VERSION, "The version of the file system is not supported.", 0) \
  X(600, BATCH_CREATE, "Error trying to create batch file", 0) \
  X(601, BATCH_WRITE, "Error trying to write batch file", 0) \
  X(602, BATCH_NOT_FOUND, "Batch file not found", 0) \
  X(603, BATCH_UNKNOWN_OP, "Unknown batch operation", 0) \
  X(610, BATCH_PARSE_LETTRUNE, "Error trying to parse Lett Rune command", 0) \
  X(611, BATCH_PARSE_DISKCONFIG, "Error trying to parse DiskConfig data", 0) \
  X(612, BATCH_PARSE_CREATE, "Error trying to parse a batch Create command", 0) \
  X(613, BATCH_PARSE_DELETE, "Error trying to parse a batch Delete command", 0) \
  X(614, BATCH_PARSE_ADJUST, "Error trying to parse a batch Adjust command", 0) \
  X(615, BATCH_PARSE_FATADJUST, "Error trying to parse a batch FATAdjust command", 0) \
  X(616, BATCH_PARSE_LABEL, "Error trying to parse a batch Set Label command", 0) \
  X(617, BATCH_PARSE_HIDE, "Error trying to parse a batch Hide command", 0) /* HIDE and UNHIDE */ \
  X(618, BATCH_PARSE_SETACTIVE, "Error trying to parse a batch SetActive command", 0) \
  X(619, BATCH_PARSE_FORMAT, "Error trying to parse a batch Format command", 0) \
  X(620, BATCH_PARSE_COPY, "Error trying to parse a batch Copy command", 0) \
  X(621, BATCH_PARSE_CONVERT, "Error trying to parse a batch Convert command", 0) \
  X(622, BATCH_PARSE_RETEST, "Error trying to parse a batch BadSectRetest command", 0) \
  X(623, BATCH_PARSE_CHANGELETTER, "Error trying to parse a batch ChangeDriveLetter command", 0) \
  X(625, BATCH_CONFIG_CHANGED, "Can't execute any operation: disk configuration has changed since batch file was created", 0) \
  X(630, BATCH_WRONG_PART_TYPE, "Can't execute the operation: Wrong partition type", 0) \
  X(631, BATCH_PART_NOT_FOUND, "Can't execute the operation: Can't find correct partition", 0) \
  X(632, BATCH_PART_CHANGED, "Can't execute the operation: Partition location, size, or type is different than anticipated", 0) \
  X(633, BATCH_COPY_DEST, "Can't execute the Copy operation: Can't find correct Destination partition", 0) \
  X(634, BATCH_PROCESSED, nullptr, 0) /* the file has been run already */ \
  X(702, OS_BAD_CALL, nullptr, 0) /* the system refused the call's arguments or handle */ \
  X(704, NO_EPBR, nullptr, 0) /* no extended boot record where one must be */ \
  X(705, NO_EPBR2, nullptr, 0) \
  X(707, NOT_A_CLONE, nullptr, 0) \
  X(708, NOT_FREE_SPACE, nullptr, 0) /* not given free space; also a first EPBR at or after the next one */ \
  X(709, BAD_1ST_FREE, nullptr, 0) /* after a first free stretch: neither free nor EPBR */ \
  X(713, FAT_RANGE_NOT_EMPTY, nullptr, 0) /* vacating left used clusters in the range */ \
  X(714, SIZE_BELOW_USED, nullptr, 0) /* the new size is below the used space */ \
  X(715, NO_SECTOR_BUF, nullptr, 0) /* no sector buffer */ \
  X(716, PT_NO_EXTENDED, nullptr, 0) /* a link entry with no extended partition */ \
  X(717, NO_ROOM, nullptr, 0) /* a second extended partition, or it does not fit */ \
  X(718, NO_MBR_SLOT, nullptr, 0) /* no free slot in the MBR */ \
  X(719, RESIZE_TOO_LARGE, "Attempt to resize too large", 0) \
  X(720, RESIZE_NOT_ALIGNED, "Attempt to resize without cylinder alignment", 0) \
  X(721, NTFS_EXTENSION_FRS, nullptr, 0) /* an extension record where a base record is needed */ \
  X(722, NTFS_IN_HOLE, nullptr, 0) /* a data position inside a hole */ \
  X(725, NOT_INITIALISED, nullptr, 0) /* an object used before its Init */ \
  X(726, NTFS_NO_BITMAP, nullptr, 0) /* the volume has no bitmap */ \
  X(727, FAT_NO_CLUST_SIZE, nullptr, 0) /* no cluster size for the size */ \
  X(728, NTFS_RUN_NOT_PLACED, nullptr, 0) /* clusters of a run found no new place */ \
  X(729, NO_BOOT_MANAGER, nullptr, 0) \
  X(730, BM_NO_EPBR, nullptr, 0) /* a logical drive's extended boot record missing or without its signature */ \
  X(732, NTFS_TOO_MANY_ATTRS, nullptr, 0) /* eight attributes of a record already open */ \
  X(733, NTFS_TOO_MANY_FRS, nullptr, 0) /* eight records already open, or no reserved record free */ \
  X(735, LIST_EMPTY, nullptr, 0) /* the list holds no item */ \
  X(736, LIST_FULL, nullptr, 0) /* the list holds its maximum */ \
  X(737, LIST_DAMAGED, nullptr, 0) /* the links end before the recorded size */ \
  X(741, LIST_BAD_INDEX, nullptr, 0) /* index beyond the last item */ \
  X(742, ERRORS_HELD, nullptr, 0) /* limits changed while errors are held */ \
  X(745, PARSE_ERROR, "Error: %d\n", 0) \
  X(746, NO_DELIMITER, nullptr, 0) /* no separator in the string */ \
  X(747, NO_ITEM, "No item found in string after delimeter", 0) \
  X(951, INVALID_VALUE, "An invalid value was entered", 0) \
  X(952, SAME_VALUE, "Value entered is the same as the current value. No change made.", 0) \
  X(955, BAD_PARAMETER_FORM, "Invalid parameter entered. (Parameters must start with '/' or '-')", 0) \
  X(958, BATCH_NO_NAME, "Could not open script command file.", 0) \
  X(959, PARAM_TOO_LONG, nullptr, 0) /* a command-line value too long to take */ \
  X(967, SECT_PAST_VOLUME_END, nullptr, 0) /* a sector past the end of the volume */ \
  X(968, LABEL_MISMATCH, "Incorrect Volume Label entered, Deletion not performed.", 0) \
  X(971, LABEL_TOO_LONG, "The label entered was too long.", 0) \
  X(972, LABEL_BAD_CHARS, "Invalid characters in the label.", 0) \
  X(973, LABEL_LEADING_BLANK, "Volume Label can not have leading spaces.", 0) \
  X(983, TOO_MANY_ERRORS, "Too many errors found, process halted.", 0) \
  X(986, NT_PART_NOT_FOUND, nullptr, 0) /* partition lookups that find nothing */ \
  X(990, UNABLE_TO_FIX, "Unable to fix error #%lu.", 0) \
  X(992, CONVERT_NO_LETTER, "Cannot convert from FAT to NTFS since the partition has no drive letter.", 0) \
  X(993, OPEN_FILES_NO_LOCK, "Partition contains open files so partition cannot be locked. Check will continue.", 0) \
  X(1000, EA_INVALID, "Extended Attributes invalid", 0) \
  X(1001, EA_FILE_INVALID, "Extended Attributes special file invalid", 0) \
  X(1002, EA_ORPHANED, "Found orphaned extended attribute", 0) \
  X(1003, HPFS_INIT, "Error trying to init HPFS partition", 0) \
  X(1004, HPFS_FNODE_PARENT, "The Fnode parent ptr is not correct", 0) \
  X(1005, HPFS_FNODE_NOT_DIR, "Fnode is not dir, but should be!", 0) \
  X(1006, HPFS_DIRBLK_NOT_LEAF, "Dirblock is a node, not a leaf", 0) \
  X(1007, HPFS_DIRBLK_SIG, "Dirblk sig or back ptrs not correct", 0) \
  X(1008, HPFS_FIRST_DIR_ENTRY, "First directory entry is incorrect", 0) \
  X(1009, HPFS_ALLOC_SECT, "Sector in alloc sect not correct", 0) \
  X(1010, HPFS_SECTS_NOT_SIZE, "Number of sectors not equal to file size", 0) \
  X(1011, HPFS_ALLOC_SECT_SIG, "Alloc sect signature or self ptr not correct", 0) \
  X(1012, HPFS_SUPERBLOCK, "SuperBlock not valid", 0) \
  X(1013, HPFS_SPAREBLOCK, "SpareBlock not valid", 0) \
  X(1014, HPFS_NOT_OS2_FORMAT, "Partition not formatted by OS/2 2.x", 0) \
  X(1015, HPFS_SYS_SECT_NOT_MARKED, "System sector not marked unavailable", 0) \
  X(1016, HPFS_DIR_READ, "Sector read error in dir structure", 0) \
  X(1017, HPFS_SYS_READ, "Sector read error in system structure", 0) \
  X(1018, HPFS_ROOT_FNODE, "Root Fnode ptr invalid", 0) \
  X(1019, HPFS_BITMAP_NOT_MARKED, "Bitmap sectors not marked unavailable", 0) \
  X(1020, HPFS_DIRTY, "OS/2 wasn't shut down properly", 0) \
  X(1021, HPFS_HOTFIXES_ACTIVE, "Hot fixes active -- run CHKDSK from OS/2", 0) \
  X(1022, HPFS_MARKED_CORRUPT, "OS/2 marked partition as corrupt!", 0) \
  X(1023, HPFS_TOO_MANY_HOTFIXES, "Too many hot fixes -- run CHKDSK from OS/2", 0) \
  X(1024, HPFS_HOTFIX_NOT_MARKED, "Hot-fix sectors not marked unavailable", 0) \
  X(1025, HPFS_DIRBLKS_NOT_MARKED, "Reserved dirblks not marked unavailable", 0) \
  X(1026, HPFS_CODEPAGE, "Error in code-page structure", 0) \
  X(1027, HPFS_SECTS_UNACCOUNTED, "Could not account for all sectors", 0) \
  X(1028, HPFS_SECTS_OVERCOUNTED, "Counted more sectors than exist on partition!", 0) \
  X(1029, HPFS_BITMAP_WRITE, "Error writing bitmap to disk", 0) \
  X(1030, HPFS_ALLOC_PARENT, "Alloc sector's parent ptr invalid", 0) \
  X(1031, HPFS_MOVE_STRUCTURES, "Could not move internal disk structures", 0) \
  X(1032, HPFS_MOVE_DIRBAND, "Could not move the Directory Band", 0) \
  X(1033, HPFS_SHRINK, "Could not shrink partition", 0) \
  X(1034, HPFS_BAD_SECT_LIST, "List of bad sectors is corrupted", 0) \
  X(1035, TOO_MANY_BAD_SECTORS, "Too many bad sectors on partition", 0) \
  X(1036, HPFS_STORAGE_ALLOCS, "Storage block has wrong # of allocations", 0) \
  X(1037, HPFS_DIR_ENTRY, "Dir entry is corrupt\n", 0) \
  X(1038, HPFS_DIRBLK_CORRUPT, "Directory block is corrupt", 0) \
  X(1039, HPFS_DIRBLK_CACHE, "Error reading into DirBlk cache", 0) \
  X(1040, HPFS_DIRBLK_ALIGN, "DirBlk sector must be multiple of 4", 0) \
  X(1041, HPFS_VOLUME_SIZE, "SuperBlk.ulSectsOnVol > Bs.bsHugeSects", 0) \
  X(1042, HPFS_HOTFIX_COUNT, "Incorrect # of hotfix sects", 0) \
  X(1043, HPFS_DIRBLK_PARENT, "Parent of dirblk is not fnode", 0) \
  X(1044, HPFS_EMPTY_ALLOC, "Number of sectors in allocation cannot be 0", 0) \
  X(1045, HPFS_STAC_VOLUME, "Stac volume detected -- delete Stac volume before converting!", 0) \
  X(1046, HPFS_NO_SECTOR, "Cannot allocate sector on disk", 0) \
  X(1047, HPFS_VERSION, "Invalid or unknown HPFS version", 0) \
  X(1048, HPFS_TOO_SMALL, "Partition is too small; can not format", 0) \
  X(1049, HPFS_BAD_SYSTEM_AREA, "Can not format -- bad system area", 0) \
  X(1050, MOVED_WITH_ERRORS, nullptr, 0) /* moved, but some sectors could not be read or written: not a clean success */ \
  X(1100, EXT2_MISC, "Miscellaneous ext2 library error", 0) \
  X(1101, EXT2_UNIMPLEMENTED, "Ext2 functionality not implemented", 0) \
  X(1102, EXT2_MAGIC, "Internal ext2 library error: incorrect structure magic number", 0) \
  X(1103, EXT2_BAD_SB_MAGIC, "Bad magic number in super-block", 0) \
  X(1104, EXT2_READ_ONLY_FS, "Attempt to write to filesystem opened read-only", 0) \
  X(1105, EXT2_READ, "Can't read ext2 filesystem data", 0) \
  X(1106, EXT2_WRITE, "Can't write ext2 filesystem data", 0) \
  X(1107, EXT2_GROUP_DESC, "Corrupt ext2 group descriptor", 0) \
  X(1108, EXT2_BLOCK_SIZE, "Filesystem has unexpected block size", 0) \
  X(1109, EXT2_DIR_CORRUPT, "EXT2 directory corrupted", 0) \
  X(1110, EXT2_DIR_FULL, "No free space in the directory", 0) \
  X(1111, EXT2_BAD_INODE_NUM, "Illegal inode number passed to ext2 library", 0) \
  X(1112, EXT2_BAD_BLOCK_NUM, "Illegal block number passed to ext2 library", 0) \
  X(1113, EXT2_TOO_SMALL, "Not enough space to build proposed filesystem", 0) \
  X(1114, EXT2_BAD_IND_BLOCK, "Illegal indirect block found", 0) \
  X(1115, EXT2_MISSING_INODE_TABLE, "A block group is missing an inode table", 0) \
  X(1116, EXT2_SB_CORRUPT, "The ext2 superblock is corrupt", 0) \
  X(1117, EXT2_SYMLINK_LOOP, "Too many symbolic links encountered.", 0) \
  X(1118, EXT2_NO_SPACE, "Not enough free space in the ext2 file system for the new size", 0) \
  X(1120, EXT2_BLOCK_ALLOC, "Could not allocate block in ext2 filesystem", 0) \
  X(1121, EXT2_INODE_ALLOC, "Could not allocate inode in ext2 filesystem", 0) \
  X(1122, EXT2_NOT_DIR, "Ext2 inode is not a directory", 0) \
  X(1124, EXT2_FILE_READ_ONLY, "File open read-only", 0) \
  X(1125, EXT2_DIR_BLOCK_NOT_FOUND, "Ext2 directory block not found", 0) \
  X(1126, EXT2_DIR_EXISTS, "Ext2 directory already exists", 0) \
  X(1127, EXT2_CHK_INVALID_BITMAPS, nullptr, 0) /* a group bitmap or inode table of the ext2 check is invalid */ \
  X(1200, EXT2_CHK_UNLISTED, nullptr, 0) /* an ext2 check problem missing from its table (value: the problem) */ \
  X(1201, EXT2_CHK_SUPERBLOCK, nullptr, 0) \
  X(1202, EXT2_CHK_SUPERBLOCK_NOTE, nullptr, 0) \
  X(1203, EXT2_CHK_ROOT, nullptr, 0) /* root inode missing or not a directory */ \
  X(1204, EXT2_CHK_ROOT_DTIME, nullptr, 0) \
  X(1205, EXT2_CHK_RESERVED_MODE, nullptr, 0) \
  X(1206, EXT2_CHK_ZERO_DTIME, nullptr, 0) /* deleted inode without deletion time */ \
  X(1207, EXT2_CHK_SET_DTIME, nullptr, 0) /* inode in use with a deletion time */ \
  X(1208, EXT2_CHK_DIR_NO_BLOCKS, nullptr, 0) \
  X(1209, EXT2_CHK_BAD_BLOCK_IN_BITMAP, nullptr, 0) \
  X(1210, EXT2_CHK_BAD_SIZE, nullptr, 0) \
  X(1211, EXT2_CHK_BAD_BLOCK_COUNT, nullptr, 0) \
  X(1212, EXT2_CHK_ILLEGAL_BLOCK, nullptr, 0) \
  X(1213, EXT2_CHK_METADATA_CONFLICT, nullptr, 0) \
  X(1216, EXT2_CHK_BAD_DOT_INODE, nullptr, 0) \
  X(1217, EXT2_CHK_ENTRY_UNUSED_INODE, nullptr, 0) \
  X(1218, EXT2_CHK_BAD_INODE_FIELDS, nullptr, 0) \
  X(1219, EXT2_CHK_UNCONNECTED_DIR, nullptr, 0) \
  X(1220, EXT2_CHK_EMPTY_UNATTACHED, nullptr, 0) \
  X(1221, EXT2_CHK_UNATTACHED_INODE, nullptr, 0) \
  X(1222, EXT2_CHK_LINK_COUNT, nullptr, 0) \
  X(1223, EXT2_CHK_BITMAP_PADDING, nullptr, 0) \
  X(1224, EXT2_CHK_BLOCK_MARKED_USED, nullptr, 0) \
  X(1225, EXT2_CHK_BLOCK_MARKED_FREE, nullptr, 0) \
  X(1226, EXT2_CHK_INODE_MARKED_USED, nullptr, 0) \
  X(1227, EXT2_CHK_INODE_MARKED_FREE, nullptr, 0) \
  X(1228, EXT2_CHK_GROUP_FREE_INODES, nullptr, 0) \
  X(1229, EXT2_CHK_GROUP_DIRECTORIES, nullptr, 0) \
  X(1230, EXT2_CHK_FREE_INODES, nullptr, 0) \
  X(1231, EXT2_CHK_GROUP_FREE_BLOCKS, nullptr, 0) \
  X(1232, EXT2_CHK_FREE_BLOCKS, nullptr, 0) \
  X(1233, EXT2_CHK_SHARED_BLOCKS, nullptr, 0) /* blocks claimed by more than one inode */ \
  X(1500, NTFS_BOOT_SIGNATURE, "Bad boot signature byte", 0) \
  X(1503, NTFS_CLUSTER_SIZE, "Bad NTFS cluster size", 0) \
  X(1504, NTFS_JOURNAL_TOO_SHORT, "Journal file too short", 0) \
  X(1507, NTFS_FRS_SIGNATURE, "Bad file record signature", 0) \
  X(1508, NTFS_INDX_SIGNATURE, "Bad directory buffer signature", 0) \
  X(1510, NTFS_RESTART_SIGNATURE, "Bad restart entry signature", 0) \
  X(1511, NTFS_RESTART_FORMAT, "Bad restart record format", 0) \
  X(1513, NTFS_ATTR_POSITION, "Bad attribute position in file record", 0) \
  X(1517, NTFS_ATTR_MISSING, "Required file attribute missing", 0) \
  X(1518, NTFS_ATTR_FIT, "File attribute doesn't fit", 0) \
  X(1519, NTFS_ATTR_DATA_FIT, "File attribute data doesn't fit", 0) \
  X(1520, NTFS_EXT_ATTR_HEADER, "External attribute header mismatch", 0) \
  X(1521, NTFS_MUST_BE_NONRESIDENT, "Attribute must be nonresident", 0) \
  X(1522, NTFS_MUST_BE_RESIDENT, "Attribute must be resident", 0) \
  X(1523, NTFS_CLUSTER_BEYOND_END, "Cluster beyond end", 0) \
  X(1524, NTFS_CLUSTER_TOO_LARGE, "Cluster number too large", 0) \
  X(1525, NTFS_INDX_SIZE, "Bad directory buffer size", 0) \
  X(1526, NTFS_INDEX_ENTRY_TOO_LONG, "Directory entry too long", 0) \
  X(1527, NTFS_USN, "Bad update sequence number", 0) \
  X(1529, NTFS_INDEX_FLAGS, "Directory entry flags wrong, File %lu (%lu)", 0) \
  X(1530, NTFS_NO_LINKS, "File has no links, File %lu (%lu)", 0) \
  X(1531, NTFS_TOO_FEW_CLUSTERS, "Too few clusters", 0) \
  X(1532, NTFS_TOO_MANY_CLUSTERS, "Too many clusters, File %lu (%lu)", 0) \
  X(1533, NTFS_RUN_LIST_TOO_LONG, "Allocated cluster list too long", 0) \
  X(1534, NTFS_CLUSTER_CROSSLINKED, "Cluster crosslinked or not allocated", 0) \
  X(1535, NTFS_ATTR_LIST_LENGTH, "External attribute list wrong length", 0) \
  X(1537, NTFS_FILE_NUMBER_TOO_LARGE, "File number greater than 4 billion", 0) \
  X(1538, NTFS_NO_CONTIGUOUS_SPACE, "Can't find contiguous space to move", 0) \
  X(1541, NTFS_FRS_SIZE, "Bad file record size", 0) \
  X(1542, NTFS_EXTENT_GAP, "Gap between attribute extents, File %lu (%lu)", 0) \
  X(1543, NTFS_EXTENT_OVERLAP, "Attribute extents overlap, File %lu (%lu)", 0) \
  X(1544, NTFS_NESTED_ATTR_LIST, "External attribute list in external attribute", 0) \
  X(1545, NTFS_ATTR_ORDER, "File attributes out of order", 0) \
  X(1546, NTFS_ATTR_FORM, "Attribute neither resident nor nonresident", 0) \
  X(1547, NTFS_VCN_MISMATCH, "Attribute VCN range wrong, File %lu (%lu)", 0) \
  X(1548, NTFS_MFT_TOO_SMALL, "File table has fewer than 16 entries", 0) \
  X(1549, NTFS_MFT_TOO_LARGE, "File table has more than 4 billion entries", 0) \
  X(1550, NTFS_ATTR_INSTANCE, "Attribute instance number too large", 0) \
  X(1551, NTFS_PARTITION_FULL, "Partition full, File %lu (%lu)", 0) \
  X(1552, NTFS_FRS_UNUSED, "The requested FRS entry is unused (free)", 0) \
  X(1600, NTFS_BOOT_SECTOR, "Error in NTFS boot sector", 0) \
  X(1601, NTFS_PARTITION, "Error in NTFS partition", 0) \
  X(1602, NTFS_MFT_MIRROR, "File table backup mismatch", 0) \
  X(1603, NTFS_SYSTEM_FILES_NOT_IN_ROOT, "System files not all in root, File %lu (%lu)", 0) \
  X(1604, NTFS_BAD_INDEX_INFO, "Directory entry does not match file, File %lu (%lu)", 0) \
  X(1605, NTFS_PARENT_NOT_DIR, "Parent is not a directory, File %lu (%lu)", 0) \
  X(1606, NTFS_SYSTEM_FRS_FREE, "System file records not all marked used, File %lu", 0) \
  X(1607, NTFS_FRS_MARKED_FREE, "File record marked free, File %lu", 0) \
  X(1608, NTFS_FRS_MARKED_USED, "File record marked used, File %lu", 0) \
  X(1609, NTFS_LOST_CLUSTERS, "Lost cluster(s), Clusters %lu - %lu", 0) \
  X(1610, NTFS_BITMAP_OVERFLOW, "Volume bitmap overflow bits not set, Cluster %lu", 0) \
  X(1611, NTFS_SYSTEM_FILE_NAME, "Bad system file name, File %lu (%lu)", 0) \
  X(1612, NTFS_DIR_FLAG_NOT_SET, "Directory flag not set, File %lu (%lu)", 0) \
  X(1613, NTFS_DIR_FLAG_SET, "Directory flag set for non-directory, File %lu", 0) \
  X(1614, NTFS_BOOT_POSITION, "Bad boot record position, File %lu (%lu)", 0) \
  X(1617, NTFS_NO_INDX, "No directory buffer, File %lu", 0) \
  X(1618, NTFS_NO_INDEX_BITMAP, "Directory buffer bitmap missing, File %lu (%lu)", 0) \
  X(1620, NTFS_BOOT_BACKUP, "Backup boot record mismatch, File %lu (%lu)", 0) \
  X(1621, NTFS_MFT_MIRROR_SIZE, "Bad backup file table size, File %lu (%lu)", 0) \
  X(1622, NTFS_BOOT_TOO_SHORT, "Boot record too short, File %lu (%lu)", 0) \
  X(1623, NTFS_ROOT_NOT_DIR, "Root not a directory, File %lu (%lu)", 0) \
  X(1624, NTFS_ROOT_FORMAT, "Bad root directory format, File %lu (%lu)", 0) \
  X(1625, NTFS_INDEX_DEPTH, "Directory index too deep, File %lu (%lu)", 0) \
  X(1626, NTFS_UPCASE_SIZE, "Bad upcase table size, File %lu (%lu)", 0) \
  X(1627, NTFS_UPCASE, "Upcase table incorrect, File %lu (%lu)", 0) \
  X(1628, NTFS_ATTR_LIST_ORDER, "Attribute list out of order, File %lu (%lu)", 0) \
  X(1629, NTFS_ATTRDEF_FORMAT, "Bad attribute definition table format, File %lu (%lu)", 0) \
  X(1630, NTFS_ATTR_SIZES, "Inconsistent sizes in attribute header, File %lu (%lu)", 0) \
  X(1631, NTFS_BITMAP_SIZE, "Volume bitmap wrong size, File %lu (%lu)", 0) \
  X(1632, NTFS_BITMAP_FRAGMENTED, "Volume bitmap not contiguous, File %lu (%lu)", 0) \
  X(1633, NTFS_NO_DATA, "Non-directory lacks data, File %lu", 0) \
  X(1634, NTFS_DIR_HAS_DATA, "Directory has non-directory data, File %lu (%lu)", 0) \
  X(1635, NTFS_NO_FILE_NAME, "Missing internal file name, File %lu (%lu)", 0) \
  X(1636, NTFS_NO_STD_INFO, "Missing standard information, File %lu", 0) \
  X(1637, NTFS_MFT_BITMAP_SIZE, "File table bitmap wrong size", 0) \
  X(1638, NTFS_INDX_BEYOND_BITMAP, "Directory buffer beyond its bitmap, File %lu (%lu)", 0) \
  X(1639, NTFS_INDX_UNREACHED, "Directory buffer marked used but not in tree, File %lu (%lu)", 0) \
  X(1640, NTFS_INDX_NOT_MARKED, "Directory buffer not marked used, File %lu (%lu)", 0) \
  X(1641, NTFS_INDEX_BITMAP_ALONE, "Directory buffer bitmap without buffers, File %lu (%lu)", 0) \
  X(1642, NTFS_INDEX_SEQUENCE, "Directory entry sequence number wrong, File %lu (%lu)", 0) \
  X(1643, NTFS_NAME_NOT_INDEXED, "File name not flagged indexed, File %lu (%lu)", 0) \
  X(1644, NTFS_SYSTEM_SEQUENCE, "Bad system file sequence number, File %lu seq. %lu", 0) \
  X(1645, NTFS_BADCLUS_SIZE, "Bad cluster file has nonzero size, File %lu (%lu)", 0) \
  X(1646, NTFS_BADCLUS_ATTR_SIZE, "Bad cluster attribute has wrong size, File %lu (%lu)", 0) \
  X(1648, NTFS_LOG_TOO_SMALL, "Log file contains less that 1Mbyte", 0) \
  X(1649, NTFS_LOG_TOO_LARGE, "Log file contains more that 4Mbytes", 0) \
  X(1650, NTFS_TOO_FRAGMENTED, "Partition too fragmented to copy or resize", 0) \
  X(1651, NTFS_INDEX_LENGTH, "Index has nonzero length, File %lu (%lu)", 0) \
  X(1652, NTFS_ATTR_LIST_ENTRY, "Bad attribute list entry, File %lu (%lu)", 0) \
  X(1653, NTFS_SYSTEM_COMPRESSED, "System file compressed, File %lu", 0) \
  X(2001, FAT_COPIES_DIFFER, "FAT copies are not identical", 0) \
  X(2002, FAT_BAD_ENTRIES, "There are invalid entries in the FAT", 0) /* also: a directory or file chain that loops or leaves the volume */ \
  X(2003, FAT_SIZE_MISMATCH, "File size does not match FAT allocation for file", 0) \
  X(2004, FAT_BAD_DIR_CLUST, "An invalid cluster was found in a directory entry", 0) \
  X(2005, FAT_LOST_CLUSTERS, "One or more lost clusters are present", 0) \
  X(2006, FAT_TOO_MANY_CLUSTERS, "Too many clusters to allocate at once", 0) \
  X(2007, FAT_CLUSTER_TOO_BIG, "Cluster size is > MAX_CLUST_BYTES", 0) \
  X(2008, NO_DISK_SPACE, "Not enough free space in partition", 0) \
  X(2009, FAT_ROOT_FULL, nullptr, 0) /* the fixed root has no free entry */ \
  X(2011, FAT_VOL_AND_DIR, "Entry cannot have both VOL and DIR bits set", 0) \
  X(2012, FAT_TOO_BIG, "Formatted FAT file system too big for partition", 0) \
  X(2013, FAT_BAD_GEOMETRY, "A component of FAT geometry is bad", 0) \
  X(2014, CHANGE_INTERRUPTED, "A change of this partition was interrupted and cannot be finished or undone; nothing was written to the partition", 0) \
  X(2016, FAT_EA_ALLOCATION, "An extended attribute allocation error was found. \n               Run OS/2's CHKDSK /f.", 0) \
  X(2017, FAT_EA_INDEX_RANGE, "The specified EA index is outside the range of the EA file", 0) \
  X(2018, FAT_EA_INDEX_DELETED, "The specified EA index is was allocated, but has been deleted", 0) \
  X(2019, FAT_NOT_LOADED, "A file seek or read was attempted but the FAT is not loaded", 0) \
  X(2020, FAT_ALIGN_MAP, "The cluster alignment map is invalid", 0) \
  X(2021, FAT_NOT_ALIGNED, "Data in the disk is not aligned as expected", 0) \
  X(2022, FAT_DATA_IN_BAD, "Data was not cleared from clusters that will be marked bad", 0) \
  X(2023, HPFS_CONVERT_INTERRUPTED, "The conversion of this partition from FAT to HPFS was interrupted and cannot be finished; nothing was written to the partition", 0) \
  X(2024, FAT_EA_FILE_CORRUPT, "The OS/2 Extended Attribute file is corrupt", 0) \
  X(2025, FAT_ROOT_TOO_BIG, "The requested partition parameters result in a root directory that is too large.", 0) \
  X(2026, FAT_BAD_PARMS, "The requested fat partition would have invalid parameters", 0) \
  X(2027, FAT_TOO_MANY_ROOT_ENTRIES, "The root directory holds more entries than the FAT root directory can take", 0)

// An NT status s that the engine passes on is reported as s + KSERR_NT_BASE:
// above every code of the table.
constexpr int KSERR_NT_BASE = 10000;

// Turns one table row into one constant: the row of code 3 becomes constexpr int KSERR_NO_MEMORY =
// 3, and its text and flags are dropped. The name is an operand of ##, so it is pasted as written
// even where a platform header defines a macro of the same name. Two rows with one name would
// define the same constant twice and fail to compile, which keeps the names unique; equal codes
// are caught by ksErrTableInOrder.
#define KSERR_DEFINE_CONSTANT(code, name, text, flags) constexpr int KSERR_##name = code;
KSERR_TABLE(KSERR_DEFINE_CONSTANT)
#undef KSERR_DEFINE_CONSTANT

struct KSERR_ENTRY {
  // The key of the binary search in ksErrEntry: positive and found in one row only. It is an int
  // like the KSERR_ constants and the engine's results, so a result can be looked up without a
  // cast. 0, the result for success, has no row.
  int code;
  // Made from a string literal, so it is never null and holds at least the six characters of the
  // prefix; ksErrDebugName relies on this when it steps over the first two. The string is static
  // and is not to be freed.
  const char* name;  // "KSERR_..."
  // Some texts are printf patterns: the one of 335 takes one %lu, the one of 336 two, the one of
  // 745 a %d. The row does not say so, so whoever shows a text must know from the code which
  // values to supply. %lu expects an unsigned long, which is wider than uint32_t on some 64-bit
  // hosts, so error values need a cast. Line breaks can stand at the end (code 3) or inside (code
  // 38).
  const char* text;  // nullptr: no text
  // A mask of KSERR_F_ bits; test it with & so that a row can carry further flags later. The
  // functions below do not look at it: they answer for the log-only codes 107 and 109 as for any
  // other row.
  uint32_t flags;
};

// Turns one row into an entry and the comma after it. #name makes a string of the name and the
// compiler joins it to the literal before it, so NO_MEMORY gives "KSERR_NO_MEMORY", spelled like
// the constant. The four values are assigned by position and must follow the order of the fields
// in KSERR_ENTRY; name and text have the same type, so swapping those two would compile without a
// complaint.
#define KSERR_DEFINE_ENTRY(code, name, text, flags) KSERR_ENTRY{code, "KSERR_" #name, text, flags},
// inline gives the program one table however many source files include this header, so row
// addresses from ksErrEntry can be compared between them. constexpr lets the order check and the
// lookups run during compilation; no start-up code fills the table, so even constructors of global
// objects can look up a code. The comma that the last row leaves behind is allowed in an
// initialiser list.
inline constexpr KSERR_ENTRY ksErrTable[] = {KSERR_TABLE(KSERR_DEFINE_ENTRY)};
#undef KSERR_DEFINE_ENTRY

// Worked out from the array, so adding or removing a row needs no change here. Valid indexes run
// from 0 to one less than this. The division works only on the array itself; on a pointer, such as
// the result of ksErrEntry, sizeof would measure something else.
inline constexpr size_t KSERR_ENTRY_COUNT = sizeof ksErrTable / sizeof ksErrTable[0];

// Tells whether the table is fit for the binary search. Each row is compared with the one before
// it, and then only the two ends are tested against the allowed range: in a strictly ascending
// table the first code is the smallest and the last the largest, so they bound all the others.
constexpr bool ksErrTableInOrder() {
  // Starts at 1 because each step looks back to row i - 1. The test uses <= and so refuses equal
  // neighbours as well as falling ones. Gaps are allowed: 1, 2, 3, 4, 6 passes, but a row 5 placed
  // after 6 gives 5 <= 6 and the result false.
  for (size_t i = 1; i < KSERR_ENTRY_COUNT; ++i)
    if (ksErrTable[i].code <= ksErrTable[i - 1].code) return false;
  // 0 has to stay free because it means success. The 10000 is the value of KSERR_NT_BASE written
  // out, so the two must be changed together. With the present rows the ends are 1 and 2027. The
  // upper bound keeps passed-on NT statuses apart from the table's codes: status 5 is reported as
  // 10005, which no row can have.
  return ksErrTable[0].code > 0 && ksErrTable[KSERR_ENTRY_COUNT - 1].code < 10000;
}
// Stops the build when a row is entered twice or in the wrong place. Otherwise the mistake would
// show only at run time, as codes that ksErrEntry misses although they are in the table: the
// search drops about half of the remaining rows on one comparison and relies on none of them being
// the one wanted.
static_assert(ksErrTableInOrder(), "status codes: ascending, once each, below the NT base");

// The row of a code, or nullptr.
constexpr const KSERR_ENTRY* ksErrEntry(int code) {
  // The range is half open: row lo belongs to it, row hi does not. The rule the loop keeps is that
  // a code which is in the table has its row between lo and hi - 1; at the start that is the whole
  // table.
  size_t lo = 0, hi = KSERR_ENTRY_COUNT;
  // The range is empty once lo meets hi. Each turn either returns or removes at least the row at
  // mid, so the loop ends for any int, negative ones included. With the present number of rows it
  // takes at most nine turns.
  while (lo < hi) {
    // The middle, rounded down, so that it is always below hi and names a real row. With lo 4 and
    // hi 6 it is 5; with lo 4 and hi 5 it is 4. Adding half the distance to lo also avoids the sum
    // lo + hi, which could overflow in a larger table.
    const size_t mid = lo + (hi - lo) / 2;
    // The result points into the static table, so it stays valid for the whole run and must not be
    // freed.
    if (ksErrTable[mid].code == code) return &ksErrTable[mid];
    // A smaller code at mid rules out mid and all rows before it, hence mid + 1; with lo = mid a
    // range of one row would never shrink. In the other case the code at mid is larger, since
    // equality has already returned, and hi = mid is enough to drop it because hi lies outside the
    // range. Using mid - 1 there would lose a row that was not looked at, and at mid 0 it would
    // wrap round, size_t being unsigned.
    if (ksErrTable[mid].code < code)
      lo = mid + 1;
    else
      hi = mid;
  }
  // Reached for every number without a row: 0, negative values, gaps in the numbering and NT
  // statuses from 10000 up. Take a search for 5 in rows 0 to 5, which hold the codes 1, 2, 3, 4, 6
  // and 7. Row 3 holds 4, so lo becomes 4; row 5 holds 7, so hi becomes 5; row 4 holds 6, so hi
  // becomes 4. The range is empty and the answer is nullptr.
  return nullptr;
}

// The text of a code; "" for a code without one.
constexpr const char* ksErrText(int code) {
  // The text can be missing in two ways: the code has no row (0, 5 or 10005), or its row has a
  // null text (101). Both give "", so the result can be printed without a null check, but it does
  // not tell the two apart. A caller that needs to know must ask ksErrEntry.
  const KSERR_ENTRY* e = ksErrEntry(code);
  // && binds more tightly than ?:, so both tests are made before either result is chosen, and the
  // first keeps e->text from being read through a null pointer. Code 4 gives "Bad
  // argument/parameter", code 47 gives "". A pattern comes back as it stands in the table, with
  // its %lu or %d not yet filled in.
  return e != nullptr && e->text != nullptr ? e->text : "";
}

// The name the debug log gives a code ("ERR_ALREADY_LOCKED"); "" for a code
// that is not in the table.
constexpr const char* ksErrDebugName(int code) {
  // Here a row is enough, whether or not it has a text: 735 has none and is still logged as
  // "ERR_LIST_EMPTY". This makes the name the better choice for a log line, as many codes would
  // leave an empty text there.
  const KSERR_ENTRY* e = ksErrEntry(code);
  // Steps over the K and the S, so "KSERR_NO_MEMORY" is returned as "ERR_NO_MEMORY". Nothing is
  // copied: the pointer leads into the table's own string. The 2 belongs to the prefix written in
  // KSERR_DEFINE_ENTRY, and a change of that prefix has to be matched here. For a number without a
  // row the result is "", so only the number itself can identify such a result in the log.
  return e != nullptr ? e->name + 2 : "";
}
