// The HPFS volume layout as the engine reads and writes it: where each field
// of the boot sector, super block, spare block, fnode, ALSEC, dirblk and
// directory entry lies, the signatures, and the small rules every HPFS
// writer shares (structure checksum, timestamps, the short-name test).
// Everything goes through the little-endian helpers at these offsets.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t HPFS_SECT = 512;
constexpr uint32_t HPFS_DIRBLK_SECTS = 4;
constexpr uint32_t HPFS_DIRBLK_BYTES = 2048;
constexpr uint32_t HPFS_BAND_SECTS = 16384;
constexpr uint32_t HPFS_BITMAP_BYTES = 2048;
constexpr uint32_t HPFS_SYSTEM_SECTS = 20;
constexpr uint32_t HPFS_MIN_SECTS = 400;
constexpr uint32_t HPFS_LSN_SUPER = 16;
constexpr uint32_t HPFS_LSN_SPARE = 17;
constexpr uint32_t HPFS_FUNC3_ABOVE = 0x800000;

// Boot sector.
constexpr size_t BS_SECTS_PER_TRACK = 24, BS_HEADS = 26, BS_HIDDEN = 28, BS_HUGE_SECTS = 32, BS_SECTS = 19;
constexpr size_t BS_BOOT_SIG = 38, BS_SERIAL = 39, BS_LABEL = 43, BS_LABEL_LEN = 11, BS_FS_TYPE = 54;

// Super block.
constexpr uint32_t SB_SIG1_VALUE = 0xF995E849, SB_SIG2_VALUE = 0xFA53E9C5;
constexpr size_t SB_SIG1 = 0, SB_SIG2 = 4, SB_VERSION = 8, SB_FUNC_VERSION = 9, SB_ROOT_FNODE = 12;
constexpr size_t SB_SECTS_ON_VOL = 16, SB_BAD_SECTS = 20, SB_BITMAP_LIST = 24, SB_BAD_LIST = 32;
constexpr size_t SB_DIRBAND_SECTS = 48, SB_DIRBAND_START = 52, SB_DIRBAND_END = 56, SB_DIRBAND_BITMAP = 60;
constexpr size_t SB_USER_ID_TABLE = 96;

// Spare block.
constexpr uint32_t SP_SIG1_VALUE = 0xF9911849, SP_SIG2_VALUE = 0xFA5229C5;
constexpr size_t SP_SIG1 = 0, SP_SIG2 = 4, SP_FLAGS = 8, SP_HOTFIX_LIST = 12, SP_HOTFIXES_USED = 16;
constexpr size_t SP_MAX_HOTFIXES = 20, SP_SPARE_DIRBLKS_FREE = 24, SP_SPARE_DIRBLKS = 28, SP_CODE_PAGE_INFO = 32;
constexpr size_t SP_CODE_PAGES = 36, SP_SUPER_CHKSUM = 40, SP_SPARE_CHKSUM = 44, SP_SPARE_DIRBLK = 108;
// Spare dirblks that fit in the spare block.
constexpr uint32_t SP_MAX_SPARE_DIRBLKS = (512 - SP_SPARE_DIRBLK) / 4;
constexpr uint8_t SPF_DIRTY = 0x01, SPF_HOTFIXES = 0x04, SPF_CORRUPT = 0x08, SPF_NOT_TESTED = 0x20,
                  SPF_EXTRA = 0x40;

// Code pages.
constexpr uint32_t CPI_SIG = 0x494521F7, CPD_SIG = 0x894521F7;

// Fnode.
constexpr uint32_t FNODE_SIG = 0xF7E40AAE;
constexpr size_t FN_NAME_LEN = 12, FN_NAME = 13, FN_PARENT = 28, FN_EA_EXT_SIZE = 44, FN_EA_LSN = 48;
constexpr size_t FN_EA_INT_SIZE = 52, FN_EA_FLAGS = 54, FN_FLAGS = 55, FN_ALBLK = 56, FN_FILE_SIZE = 160;
constexpr size_t FN_EA_OFFSET = 184, FN_EA_AREA = 196;
constexpr size_t FN_DIR_TOP_DIRBLK = 72;

// Allocation header (ALBLK) and ALSEC.
constexpr uint32_t ALSEC_SIG = 0x37E40AAE;
constexpr size_t AB_FLAGS = 0, AB_FREE = 4, AB_USED = 5, AB_FREE_OFFSET = 6, AB_ENTRIES = 8;
constexpr uint8_t ABF_NODE = 0x80, ABF_FNODE_PARENT = 0x20;
constexpr size_t AS_SELF = 4, AS_PARENT = 8, AS_ALBLK = 12;
constexpr uint32_t LEAF_BYTES = 12, NODE_BYTES = 8;

// Dirblk and directory entries.
constexpr uint32_t DIRBLK_SIG = 0x77E40AAE;
constexpr size_t DB_FREE_OFFSET = 4, DB_CHANGE = 8, DB_PARENT = 12, DB_SELF = 16, DB_ENTRIES = 20;
constexpr size_t DE_LENGTH = 0, DE_FLAGS = 2, DE_ATTR = 3, DE_FNODE = 4, DE_MOD_TIME = 8, DE_FILE_SIZE = 12;
constexpr size_t DE_ACCESS_TIME = 16, DE_CREATE_TIME = 20, DE_EA_SIZE = 24, DE_CODE_PAGE = 29, DE_NAME_LEN = 30;
constexpr size_t DE_NAME = 31;
constexpr uint8_t DEF_SPECIAL = 0x01, DEF_DOWN = 0x04, DEF_END = 0x08;
constexpr uint32_t DE_MIN_LENGTH = 32;
// The most entries a dirblk can hold (each at least the shortest valid entry).
constexpr uint32_t HPFS_MAX_DIRBLK_ENTRIES = (HPFS_DIRBLK_BYTES - DB_ENTRIES) / DE_MIN_LENGTH + 4;

// 1980-01-01 00:00:00 in seconds since 1970.
constexpr uint32_t HPFS_TIME_1980 = 315532800;

// The structure checksum: every byte added, then the sum rotated left by 7.
uint32_t HpfsComputeChksum(const uint8_t* buf, size_t length);

// Seconds since 1970 from a FAT date and time.  A month of 0 or above 12
// reads as January / December so that no table is read out of range; a date
// past what 32 bits of seconds hold (February 2106) gives the largest value.
uint32_t DateToSecs(uint16_t fatDate, uint16_t fatTime);

// 0x40 when `name` (no path, `length` bytes) is not a valid 8.3 name, else 0.
uint8_t CheckNewname(const char* name, size_t length);

// The value of the leading decimal digits of a text; 0 when none.
uint32_t ConvertNum(const char* text);

// Bitmap blocks of a volume and sectors of its bitmap list.
constexpr uint32_t HpfsBitmapBlocks(uint32_t sectsOnVol) { return static_cast<uint32_t>((uint64_t{sectsOnVol} + 0x3FFF) >> 14); }
constexpr uint32_t HpfsBitmapListSects(uint32_t sectsOnVol) {
  return static_cast<uint32_t>(((uint64_t{sectsOnVol} + 0x7FFFFF) >> 23) * 4);
}
// The functional version a super block gets when it is written.
constexpr uint8_t HpfsFuncVersion(uint8_t present, uint32_t sectsOnVol) {
  return present == 4 ? 4 : (sectsOnVol > HPFS_FUNC3_ABOVE ? 3 : 2);
}
// Hot-fix list size of a volume.
constexpr uint32_t HpfsMaxHotfixes(uint32_t sectsOnVol) { return sectsOnVol > 39999 ? 100 : sectsOnVol / 400; }

// Recomputes both checksums of the spare block over `super` and `spare`
// (512 bytes each), then writes sector 16 and sector 17 in that order.
int HpfsUpdateChksums(uint32_t handle, const uint8_t* super, uint8_t* spare);
// The checksums only.
void HpfsSetChksums(const uint8_t* super, uint8_t* spare);
