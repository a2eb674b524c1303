// Writing a new, empty NTFS 1.2 volume into a partition: the boot sector and
// its two copies, the sixteen reserved MFT records with their data, and the
// root directory listing the system files.
#pragma once

#include <array>
#include <cstdint>

struct partition_info_tag;
class BAD_SECT_LIST;
class NTFS_FRS;

// The smallest partition the format lays a volume into.
constexpr uint32_t NTFS_MIN_FORMAT_SECTS = 4096;

// Formats the partition (its record's size) with a UTF-16 label (null: none,
// at most 255 characters kept); fullTest: test every sector for bad ones
// first, else only the places of the MFT and its mirror.  1048 below 4096
// sectors; 1035 when the MFT, its mirror or the boot area cannot be placed
// on good sectors, or $Bad would need more than 99 runs.
int ntfsFormat(partition_info_tag* pi, const uint16_t* label, int fullTest);

// The boot sector of a new volume, written at sectors 0, n - 1 and n / 2.
int WriteNTFSBootSectors(partition_info_tag* pi, uint32_t handle, uint64_t mftSect, uint64_t mirrSect,
                         uint32_t spc);
// The MFT's sixteen records, their data and the root index.
int CreateMFT(partition_info_tag* pi, uint32_t spc, const uint16_t* label, BAD_SECT_LIST* bad, uint64_t mirrSect);
// The root directory's index (record 5, written by the caller).
int WriteIndex(NTFS_FRS* root);
// Appends the root's entries at the index header's entries offset.
int FillInRootDirectory(NTFS_FRS* root, uint8_t* indexHeader);

// The boot program carried in every boot sector the format writes (bytes
// 0x54 to 0x1FF): a message that the volume holds no system, a key press,
// then the BIOS's next boot device; it ends in 0x55 0xAA.
extern const std::array<uint8_t, 428> NTFSBootCode;
