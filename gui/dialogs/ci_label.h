// The volume label rules shared by the commands that set a label.
#pragma once

#include <string>

class VPartition;

// Checks a new label for the partition's file system: 971 too long (32
// characters for NTFS, 16 for ext2, 11 otherwise), 973 a leading blank and
// 972 a character FAT and HPFS do not allow (neither test for NTFS and
// ext2); 0 when it passes, and then trailing blanks are cut off the label.
int CheckLabel(const VPartition* p, std::string& label);
