// The catalogue against the texts this system is known to show, number by
// number.  The tables below are the reference: they were collected from the
// texts as they are quoted with their numbers wherever a message id or an
// error code is described, and every one must come back exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "boottime/btmsg.h"

namespace {

struct Quoted {
  uint32_t number;
  const char* text;
};

// Message ids with their texts.
const Quoted kQuotedMessages[] = {
    {65, "Initializing the command line failed = 0x%0x\n"},
    {66, "Initializing the command line failed, too many args"},
    {68, "Open Keyboard device failed status = 0x%0x\n"},
    {96, "About to execute batchfile %s\n\n"},
    {99, "Error initializing Vantorel, return code=%d\n"},
    {100, "Error %d executing Batch.\n\n"},
    {103, "Error %d reading the batch file.\n\n"},
    {104, "Error %lu in BTTYMAIN."},
    {112, "\nAutovtnt failed the reboot process.  Please reset your computer.\n"},
    {113, "\nBTTYMAIN::Execute: error %lu writing HKLM\\SYSTEM\\DISK\n"},
    {114, "\nVantorel will now reboot your system."},
    {115, "\n\nError %lu."},
    {116, "\n\nRebooting ..."},
    {118, "All operations completed."},
    {119, "Boot manager"},
    {120, "Changing drive letter on partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) \n    To:%c"},
    {121, "Changing drive letter references from %c: to %c:"},
    {122, "Converting partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) \n    To type: %s"},
    {123, "Copying partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) \n    To free space on Drive:%i"},
    {124, "Creating partition: %c:%s \n    (%s, %s, %ld.%ld MB) on Drive:%i"},
    {125, "Current operation (%i of %i)"},
    {126, "Deleting partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i)"},
    {127, "Extended"},
    {128, "Extended volume"},
    {129, "Formatting partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) \n    New label and type: %s (%s)"},
    {130, "Free space"},
    {131, "Hiding partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i)"},
    {132, "Logical volume"},
    {133, "Moving partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) \n    Up by: %ld.%ld MB"},
    {134, "Moving partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) \n    Down by: %ld.%ld MB"},
    {135, "Moving partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) \n    Up by: %ld.%ld MB, and resizing to: %ld.%ld MB"},
    {136, "Moving partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) \n    Down by: %ld.%ld MB, and resizing to: %ld.%ld MB"},
    {137, "None"},
    {138, "None"},
    {139, "Not formated"},
    {140, "Primary volume"},
    {141, "Resizing partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) \n    New size: %ld.%ld MB"},
    {142, "Resizing root directory on partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i)"},
    {143, "Restesting for bad sectors on partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i)"},
    {144, "Setting label on partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) to %s"},
    {145, "Setting partition active: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i)"},
    {146, "Unhiding partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i)"},
    {147, "Unknown operation"},
    {148, "Unknown"},
    {279, "Checking inodes, blocks, and sizes"},
    {280, "Checking directory structure"},
    {281, "Checking directory connectivity"},
    {282, "Checking reference counts"},
    {283, "Checking group summary information"},
    {284, "Extending the inode table"},
    {285, "Relocating blocks"},
    {286, "Scanning inode table"},
    {287, "Updating inode references"},
    {288, "Moving inode table"},
    {292, "Entire Process:"},
    {518, "This partition is bootable from Boot Manager.\nIf you hide this partition, you will not be\nable to boot from it. Continue with hide?"},
    {519, "OS/2 and Windows 95/98 do not support multiple visible\nprimary partitions. If you unhide this partition and then\nboot OS/2 or Windows 95/98, data loss can occur.\nContinue with unhide?"},
    {520, "Only OS/2 and Windows NT 3.X will be able to access the partition.\nAre you sure you want to do this?"},
    {521, "Converting to HPFS"},
    {522, "There were no errors reported during the conversion of this partition.\nHowever, there is not enough memory to perform the final Check of the partition."},
    {551, "The partition may not be bootable.\nAre you sure you want to do this?"},
    {552, "Moving past cylinder 1023"},
    {555, "Not Enough Memory"},
    {566, "The partition may not be bootable.\nAre you sure you want to do this?"},
    {567, "Resizing past cylinder 1023"},
    {569, "This is the active partition.\nAfter deletion set another partition active."},
    {574, "Warning"},
    {593, "     Vantorel 4.0 BOOT-TIME App for WinNT \r\n"},
    {594, "Rebooting..."},
    {595, "\r\nVantorel 4.0 BOOT-TIME App for WinNT complete.\r\n\r\n"},
    {628, "Adjusting Extended Attributes"},
    {629, "Aligning data"},
    {631, "Changing structures"},
    {632, "Checking for bad sectors"},
    {633, "Checking current integrity"},
    {635, "Checking index structure"},
    {636, "Checking for lost clusters"},
    {637, "Checking system file entries"},
    {638, "Checking user file entries"},
    {639, "Clearing truncated partition"},
    {640, "Copying data"},
    {641, "Creating structures"},
    {646, "Moving data"},
    {648, "Changing drive letter"},
    {649, "Converting partition"},
    {650, "Copying partition"},
    {651, "Creating partition"},
    {652, "Deleting partition"},
    {653, "Formatting partition"},
    {654, "Hiding partition"},
    {655, "Setting Label on partition"},
    {657, "Moving partition"},
    {658, "Resizing partition"},
    {659, "Retesting bad sectors"},
    {660, "Setting partition active"},
    {661, "      The operation completed successfully."},
    {662, "Unhiding partition"},
    {664, "Reading data"},
    {665, "Verifying destination"},
    {666, "Writing data"},
    {992, "\n\n  ERROR #%d: %s\n\n"},
    {1094, "Press Any Key to Continue"},
};

// Error codes with their texts.
const Quoted kQuotedErrors[] = {
    {2, "This operation is illegal"},
    {3, "Not enough memory\n"},
    {4, "Bad argument/parameter"},
    {6, "Bad pointer"},
    {7, "Operation cancelled by user"},
    {9, "Not enough memory to complete the operation."},
    {10, "At end of file"},
    {20, "The library or the partition is not open"},
    {21, "Illegal handle, or no handles available"},
    {27, "Cannot lock drive"},
    {28, "Cannot unlock drive"},
    {29, "Cannot lock a locked drive"},
    {30, "Cannot unlock an unlocked drive"},
    {33, "The machine must be rebooted now"},
    {38, "Program is running from that partition. \n             Either run from a floppy or another partition."},
    {46, "Seek error"},
    {49, "Write fault"},
    {53, "Lock violation\n"},
    {56, "Unexpected internal error"},
    {57, "Cylinder number is too large for BIOS"},
    {58, "Unable to write to the boot sector.\n             Virus protection software may be running"},
    {59, "Pi already has an associated volume mounted and in use"},
    {100, "Partition table is bad"},
    {102, "Boot sector information not correct"},
    {103, "Could not create KS sector (bad sector)"},
    {104, "No sectors in partition"},
    {105, "Partition starts on wrong boundary"},
    {106, "Partition doesn't start with sector one"},
    {107, "Partition begins after end of disk"},
    {108, "Partition doesn't end at end of cylinder"},
    {109, "Partition ends after end of disk"},
    {110, "Partition table number of sectors is inconsistent"},
    {113, "Partitions overlap\n"},
    {114, "Start of Logical vs. EPBR is not correct"},
    {116, "Partition table Begin and Start inconsistent"},
    {117, "Partition's drive letter can not be identified"},
    {119, "A drive has been formatted since starting"},
    {120, "The logical drive chain is incompatible"},
    {121, "The first sector of the drive can not be read"},
    {122, "A bad sector was found in the current or new partition area.\n              The operation cannot be safely performed. No changes were made."},
    {123, "The copy operation failed because the free space is too small"},
    {124, "The copy failed because the copy could not be created"},
    {126, "Unable to copy the extended since one already exists"},
    {300, "A file with the specified name already exists"},
    {301, "The file could not be opened"},
    {302, "The file could not be opened or created"},
    {303, "The file could not be closed"},
    {304, "The file could not be read from"},
    {306, "The file could not be written to successfully"},
    {307, "Less bytes were written to the file than desired"},
    {308, "Could not seek to the file location specified"},
    {309, "Unable to get the current read/write position of the specified file handle"},
    {310, "Unable to get the size of the file"},
    {321, "The specified file system has no file I/O functions"},
    {330, "File size greater than 32 bit value (4294967296)"},
    {357, "Boot mode not supported on this operating system"},
    {500, "Subdirectory is corrupted"},
    {501, "Cross-linked files were found"},
    {502, "Name already exists in directory"},
    {503, "Path was not found"},
    {504, "File not found"},
    {505, "Path was invalid"},
    {506, "Not enough free space on partition to shrink"},
    {508, "As specified, the operation does not change the partition"},
    {509, "A bad sector was detected in the current or new FS area"},
    {510, "The version of the file system is not supported."},
    {600, "Error trying to create batch file"},
    {601, "Error trying to write batch file"},
    {602, "Batch file not found"},
    {603, "Unknown batch operation"},
    {610, "Error trying to parse Lett Rune command"},
    {611, "Error trying to parse DiskConfig data"},
    {612, "Error trying to parse a batch Create command"},
    {613, "Error trying to parse a batch Delete command"},
    {614, "Error trying to parse a batch Adjust command"},
    {615, "Error trying to parse a batch FATAdjust command"},
    {616, "Error trying to parse a batch Set Label command"},
    {617, "Error trying to parse a batch Hide command"},
    {618, "Error trying to parse a batch SetActive command"},
    {619, "Error trying to parse a batch Format command"},
    {620, "Error trying to parse a batch Copy command"},
    {621, "Error trying to parse a batch Convert command"},
    {622, "Error trying to parse a batch BadSectRetest command"},
    {623, "Error trying to parse a batch ChangeDriveLetter command"},
    {625, "Can't execute any operation: disk configuration has changed since batch file was created"},
    {630, "Can't execute the operation: Wrong partition type"},
    {631, "Can't execute the operation: Can't find correct partition"},
    {632, "Can't execute the operation: Partition location, size, or type is different than anticipated"},
    {633, "Can't execute the Copy operation: Can't find correct Destination partition"},
    {719, "Attempt to resize too large"},
    {720, "Attempt to resize without cylinder alignment"},
    {745, "Error: %d\n"},
    {983, "Too many errors found, process halted."},
    {990, "Unable to fix error #%lu."},
    {992, "Cannot convert from FAT to NTFS since the partition has no drive letter."},
    {993, "Partition contains open files so partition cannot be locked. Check will continue."},
    {1000, "Extended Attributes invalid"},
    {1001, "Extended Attributes special file invalid"},
    {1002, "Found orphaned extended attribute"},
    {1003, "Error trying to init HPFS partition"},
    {1004, "The Fnode parent ptr is not correct"},
    {1005, "Fnode is not dir, but should be!"},
    {1006, "Dirblock is a node, not a leaf"},
    {1007, "Dirblk sig or back ptrs not correct"},
    {1008, "First directory entry is incorrect"},
    {1009, "Sector in alloc sect not correct"},
    {1010, "Number of sectors not equal to file size"},
    {1011, "Alloc sect signature or self ptr not correct"},
    {1012, "SuperBlock not valid"},
    {1013, "SpareBlock not valid"},
    {1014, "Partition not formatted by OS/2 2.x"},
    {1015, "System sector not marked unavailable"},
    {1016, "Sector read error in dir structure"},
    {1017, "Sector read error in system structure"},
    {1018, "Root Fnode ptr invalid"},
    {1019, "Bitmap sectors not marked unavailable"},
    {1020, "OS/2 wasn't shut down properly"},
    {1021, "Hot fixes active -- run CHKDSK from OS/2"},
    {1022, "OS/2 marked partition as corrupt!"},
    {1023, "Too many hot fixes -- run CHKDSK from OS/2"},
    {1024, "Hot-fix sectors not marked unavailable"},
    {1025, "Reserved dirblks not marked unavailable"},
    {1026, "Error in code-page structure"},
    {1027, "Could not account for all sectors"},
    {1028, "Counted more sectors than exist on partition!"},
    {1029, "Error writing bitmap to disk"},
    {1030, "Alloc sector's parent ptr invalid"},
    {1031, "Could not move internal disk structures"},
    {1032, "Could not move the Directory Band"},
    {1033, "Could not shrink partition"},
    {1034, "List of bad sectors is corrupted"},
    {1035, "Too many bad sectors on partition"},
    {1036, "Storage block has wrong # of allocations"},
    {1037, "Dir entry is corrupt\n"},
    {1038, "Directory block is corrupt"},
    {1039, "Error reading into DirBlk cache"},
    {1040, "DirBlk sector must be multiple of 4"},
    {1041, "SuperBlk.ulSectsOnVol > Bs.bsHugeSects"},
    {1042, "Incorrect # of hotfix sects"},
    {1043, "Parent of dirblk is not fnode"},
    {1044, "Number of sectors in allocation cannot be 0"},
    {1045, "Stac volume detected -- delete Stac volume before converting!"},
    {1046, "Cannot allocate sector on disk"},
    {1047, "Invalid or unknown HPFS version"},
    {1048, "Partition is too small; can not format"},
    {1049, "Can not format -- bad system area"},
    {1100, "Miscellaneous ext2 library error"},
    {1101, "Ext2 functionality not implemented"},
    {1102, "Internal ext2 library error: incorrect structure magic number"},
    {1103, "Bad magic number in super-block"},
    {1104, "Attempt to write to filesystem opened read-only"},
    {1105, "Can't read ext2 filesystem data"},
    {1106, "Can't write ext2 filesystem data"},
    {1107, "Corrupt ext2 group descriptor"},
    {1108, "Filesystem has unexpected block size"},
    {1109, "EXT2 directory corrupted"},
    {1110, "No free space in the directory"},
    {1111, "Illegal inode number passed to ext2 library"},
    {1112, "Illegal block number passed to ext2 library"},
    {1113, "Not enough space to build proposed filesystem"},
    {1114, "Illegal indirect block found"},
    {1115, "A block group is missing an inode table"},
    {1116, "The ext2 superblock is corrupt"},
    {1117, "Too many symbolic links encountered."},
    {1120, "Could not allocate block in ext2 filesystem"},
    {1121, "Could not allocate inode in ext2 filesystem"},
    {1122, "Ext2 inode is not a directory"},
    {1124, "File open read-only"},
    {1125, "Ext2 directory block not found"},
    {1126, "Ext2 directory already exists"},
    {1500, "Bad boot signature byte"},
    {1503, "Bad NTFS cluster size"},
    {1504, "Journal file too short"},
    {1507, "Bad file record signature"},
    {1508, "Bad directory buffer signature"},
    {1510, "Bad restart entry signature"},
    {1511, "Bad restart record format"},
    {1513, "Bad attribute position in file record"},
    {1517, "Required file attribute missing"},
    {1518, "File attribute doesn't fit"},
    {1519, "File attribute data doesn't fit"},
    {1520, "External attribute header mismatch"},
    {1521, "Attribute must be nonresident"},
    {1522, "Attribute must be resident"},
    {1523, "Cluster beyond end"},
    {1524, "Cluster number too large"},
    {1525, "Bad directory buffer size"},
    {1526, "Directory entry too long"},
    {1527, "Bad update sequence number"},
    {1531, "Too few clusters"},
    {1533, "Allocated cluster list too long"},
    {1534, "Cluster crosslinked or not allocated"},
    {1535, "External attribute list wrong length"},
    {1537, "File number greater than 4 billion"},
    {1538, "Can't find contiguous space to move"},
    {1541, "Bad file record size"},
    {1544, "External attribute list in external attribute"},
    {1545, "File attributes out of order"},
    {1546, "Attribute neither resident nor nonresident"},
    {1548, "File table has fewer than 16 entries"},
    {1549, "File table has more than 4 billion entries"},
    {1550, "Attribute instance number too large"},
    {1551, "Partition full, File %lu (%lu)"},
    {1552, "The requested FRS entry is unused (free)"},
    {1600, "Error in NTFS boot sector"},
    {1601, "Error in NTFS partition"},
    {1602, "File table backup mismatch"},
    {1603, "System files not all in root, File %lu (%lu)"},
    {1606, "System file records not all marked used, File %lu"},
    {1607, "File record marked free, File %lu"},
    {1608, "File record marked used, File %lu"},
    {1609, "Lost cluster(s), Clusters %lu - %lu"},
    {1610, "Volume bitmap overflow bits not set, Cluster %lu"},
    {1611, "Bad system file name, File %lu (%lu)"},
    {1612, "Directory flag not set, File %lu (%lu)"},
    {1613, "Directory flag set for non-directory, File %lu"},
    {1614, "Bad boot record position, File %lu (%lu)"},
    {1617, "No directory buffer, File %lu"},
    {1620, "Backup boot record mismatch, File %lu (%lu)"},
    {1621, "Bad backup file table size, File %lu (%lu)"},
    {1622, "Boot record too short, File %lu (%lu)"},
    {1623, "Root not a directory, File %lu (%lu)"},
    {1624, "Bad root directory format, File %lu (%lu)"},
    {1626, "Bad upcase table size, File %lu (%lu)"},
    {1627, "Upcase table incorrect, File %lu (%lu)"},
    {1629, "Bad attribute definition table format, File %lu (%lu)"},
    {1630, "Inconsistent sizes in attribute header, File %lu (%lu)"},
    {1631, "Volume bitmap wrong size, File %lu (%lu)"},
    {1632, "Volume bitmap not contiguous, File %lu (%lu)"},
    {1633, "Non-directory lacks data, File %lu"},
    {1634, "Directory has non-directory data, File %lu (%lu)"},
    {1635, "Missing internal file name, File %lu (%lu)"},
    {1636, "Missing standard information, File %lu"},
    {1637, "File table bitmap wrong size"},
    {1644, "Bad system file sequence number, File %lu seq. %lu"},
    {1645, "Bad cluster file has nonzero size, File %lu (%lu)"},
    {1646, "Bad cluster attribute has wrong size, File %lu (%lu)"},
    {1648, "Log file contains less that 1Mbyte"},
    {1649, "Log file contains more that 4Mbytes"},
    {1650, "Partition too fragmented to copy or resize"},
    {1651, "Index has nonzero length, File %lu (%lu)"},
    {1653, "System file compressed, File %lu"},
    {2001, "FAT copies are not identical"},
    {2002, "There are invalid entries in the FAT"},
    {2003, "File size does not match FAT allocation for file"},
    {2004, "An invalid cluster was found in a directory entry"},
    {2005, "One or more lost clusters are present"},
    {2006, "Too many clusters to allocate at once"},
    {2007, "Cluster size is > MAX_CLUST_BYTES"},
    {2008, "Not enough free space in partition"},
    {2011, "Entry cannot have both VOL and DIR bits set"},
    {2012, "Formatted FAT file system too big for partition"},
    {2013, "A component of FAT geometry is bad"},
    {2016, "An extended attribute allocation error was found. \n               Run OS/2's CHKDSK /f."},
    {2017, "The specified EA index is outside the range of the EA file"},
    {2018, "The specified EA index is was allocated, but has been deleted"},
    {2019, "A file seek or read was attempted but the FAT is not loaded"},
    {2020, "The cluster alignment map is invalid"},
    {2021, "Data in the disk is not aligned as expected"},
    {2022, "Data was not cleared from clusters that will be marked bad"},
    {2024, "The OS/2 Extended Attribute file is corrupt"},
    {2025, "The requested partition parameters result in a root directory that is too large."},
    {2026, "The requested fat partition would have invalid parameters"},
};

// Shorter forms in which some error texts are also quoted: the text without
// its line end, or only its first line.  The catalogue keeps the full text.
const Quoted kShortForms[] = {
    {3, "Not enough memory"},
    {53, "Lock violation"},
    {113, "Partitions overlap"},
    {122, "A bad sector was found in the current or new partition area."},
    {2016, "An extended attribute allocation error was found. "},
};

TEST(BtCatalogue, EveryQuotedMessageTextIsStoredExactly) {
  for (const Quoted& q : kQuotedMessages) {
    SCOPED_TRACE(q.number);
    EXPECT_STREQ(btMsgText(q.number), q.text);
    EXPECT_STREQ(strAry[q.number], q.text);
  }
}

TEST(BtCatalogue, EveryQuotedErrorTextIsStoredExactly) {
  for (const Quoted& q : kQuotedErrors) {
    SCOPED_TRACE(q.number);
    EXPECT_STREQ(btErrorText(q.number), q.text);
    ASSERT_LT(errStrAry[q.number], BT_ERRTEXT_COUNT);
    EXPECT_STREQ(errorStrAry[errStrAry[q.number]], q.text);
  }
}

TEST(BtCatalogue, ShortFormsArePrefixesOfTheStoredTextUpToALineBreak) {
  for (const Quoted& q : kShortForms) {
    SCOPED_TRACE(q.number);
    const std::string stored = btErrorText(q.number);
    const size_t n = std::strlen(q.text);
    ASSERT_GT(stored.size(), n);
    EXPECT_EQ(stored.substr(0, n), q.text);
    EXPECT_EQ(stored[n], '\n');
  }
}

TEST(BtCatalogue, OnlyTheListedNumbersHaveTexts) {
  std::set<uint32_t> messages, errors;
  for (const Quoted& q : kQuotedMessages) messages.insert(q.number);
  for (const Quoted& q : kQuotedErrors) errors.insert(q.number);
  for (uint32_t id = 0; id < BT_STR_COUNT; ++id) {
    if (!messages.count(id)) {
      EXPECT_STREQ(strAry[id], "") << id;
    }
  }
  for (uint32_t code = 0; code < BT_ERRCODE_COUNT; ++code) {
    if (!errors.count(code)) {
      EXPECT_EQ(errStrAry[code], 0u) << code;
    }
  }
}

TEST(BtCatalogue, OutOfRangeAndTextlessNumbersGiveTheEmptyText) {
  EXPECT_STREQ(btMsgText(0), "");
  EXPECT_STREQ(btMsgText(1243), "");
  EXPECT_STREQ(btMsgText(1244), "");
  EXPECT_STREQ(btMsgText(0xFFFFFFFFu), "");
  EXPECT_STREQ(strAry[1243], "");
  EXPECT_STREQ(btErrorText(0), "");
  EXPECT_STREQ(btErrorText(1), "");    // the engine's "does not apply": no text
  EXPECT_STREQ(btErrorText(634), "");  // already processed: no text
  EXPECT_STREQ(btErrorText(715), "");
  EXPECT_STREQ(btErrorText(2100), "");
  EXPECT_STREQ(btErrorText(0xFFFFFFFFu), "");
  EXPECT_STREQ(errorStrAry[0], "");
  EXPECT_STREQ(errorStrAry[BT_ERRTEXT_COUNT - 1], "");
}

TEST(BtCatalogue, TwoNoneIdsShareATextButNoTwoCodesDo) {
  EXPECT_STREQ(btMsgText(137), btMsgText(138));
  EXPECT_STREQ(btMsgText(137), "None");
  std::set<std::string> seen;
  for (uint32_t code = 0; code < BT_ERRCODE_COUNT; ++code) {
    if (errStrAry[code] == 0) continue;
    EXPECT_TRUE(seen.insert(btErrorText(code)).second) << "code " << code << " repeats a text";
  }
}

TEST(BtCatalogue, TableShapes) {
  EXPECT_EQ(strAry.size(), 1244u);
  EXPECT_EQ(errStrAry.size(), 2100u);
  EXPECT_EQ(errorStrAry.size(), 485u);
  size_t longest = 0;
  for (const Quoted& q : kQuotedMessages) longest = std::max(longest, std::strlen(q.text));
  for (const Quoted& q : kQuotedErrors) longest = std::max(longest, std::strlen(q.text));
  EXPECT_EQ(btLongestText(), longest);
}

}  // namespace
