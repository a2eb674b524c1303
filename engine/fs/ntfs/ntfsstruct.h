// NTFS on-disk layouts (NT 4.0's version 1.2 records) and the small stateless
// routines every NTFS file uses: update-sequence protection, rounding, cluster
// number conversions, times, default sizes, name collation and path items.
// Layout fields are offsets into byte buffers, read and written through le.h.
#pragma once

#include <cstddef>
#include <cstdint>

// Boot sector.
constexpr size_t NTFS_BS_BYTES_PER_SECT = 0x0B;
constexpr size_t NTFS_BS_SECTS_PER_CLUST = 0x0D;
constexpr size_t NTFS_BS_SECTS_PER_TRACK = 0x18;
constexpr size_t NTFS_BS_HEADS = 0x1A;
constexpr size_t NTFS_BS_HIDDEN = 0x1C;
constexpr size_t NTFS_BS_TOTAL_SECTS = 0x28;
constexpr size_t NTFS_BS_MFT_LCN = 0x30;
constexpr size_t NTFS_BS_MIRR_LCN = 0x38;
constexpr size_t NTFS_BS_CLUST_PER_FRS = 0x40;
constexpr size_t NTFS_BS_CLUST_PER_INDEX = 0x44;
constexpr size_t NTFS_BS_SERIAL = 0x48;

// File record header.
constexpr size_t FRS_USA_OFS = 0x04;
constexpr size_t FRS_USA_COUNT = 0x06;
constexpr size_t FRS_SEQUENCE = 0x10;
constexpr size_t FRS_LINKS = 0x12;
constexpr size_t FRS_FIRST_ATTR = 0x14;
constexpr size_t FRS_FLAGS = 0x16;
constexpr size_t FRS_BYTES_USED = 0x18;
constexpr size_t FRS_BYTES_ALLOC = 0x1C;
constexpr size_t FRS_BASE_REF = 0x20;
constexpr size_t FRS_NEXT_INSTANCE = 0x28;
constexpr uint16_t FRS_USA_AT = 0x2A;  // the only array place NT 4.0 writes
constexpr uint16_t FRS_IN_USE = 0x0001;
constexpr uint16_t FRS_DIRECTORY = 0x0002;
constexpr uint32_t ATTR_END = 0xFFFFFFFFu;

// Attribute record header.
constexpr size_t ATTR_TYPE = 0x00;
constexpr size_t ATTR_LENGTH = 0x04;
constexpr size_t ATTR_NONRES = 0x08;
constexpr size_t ATTR_NAME_LEN = 0x09;
constexpr size_t ATTR_NAME_OFS = 0x0A;
constexpr size_t ATTR_FLAGS = 0x0C;
constexpr size_t ATTR_INSTANCE = 0x0E;
constexpr size_t ATTR_VALUE_LEN = 0x10;   // resident
constexpr size_t ATTR_VALUE_OFS = 0x14;   // resident
constexpr size_t ATTR_INDEXED = 0x16;     // resident
constexpr size_t ATTR_LOWEST_VCN = 0x10;  // non-resident
constexpr size_t ATTR_HIGHEST_VCN = 0x18;
constexpr size_t ATTR_PAIRS_OFS = 0x20;
constexpr size_t ATTR_ALLOC_LEN = 0x28;
constexpr size_t ATTR_DATA_SIZE = 0x30;
constexpr size_t ATTR_VALID_LEN = 0x38;
constexpr uint32_t ATTR_MIN_LENGTH = 24;  // the smallest attribute record

// Attribute types.
constexpr uint32_t NTFS_STANDARD_INFORMATION = 0x10;
constexpr uint32_t NTFS_ATTRIBUTE_LIST = 0x20;
constexpr uint32_t NTFS_FILE_NAME = 0x30;
constexpr uint32_t NTFS_SECURITY_DESCRIPTOR = 0x50;
constexpr uint32_t NTFS_VOLUME_NAME = 0x60;
constexpr uint32_t NTFS_VOLUME_INFORMATION = 0x70;
constexpr uint32_t NTFS_DATA = 0x80;
constexpr uint32_t NTFS_INDEX_ROOT = 0x90;
constexpr uint32_t NTFS_INDEX_ALLOCATION = 0xA0;
constexpr uint32_t NTFS_BITMAP = 0xB0;

// Attribute list entry.
constexpr size_t ALE_TYPE = 0x00;
constexpr size_t ALE_LENGTH = 0x04;
constexpr size_t ALE_NAME_LEN = 0x06;
constexpr size_t ALE_NAME_OFS = 0x07;
constexpr size_t ALE_LOWEST_VCN = 0x08;
constexpr size_t ALE_REF = 0x10;
constexpr size_t ALE_INSTANCE = 0x18;
constexpr uint32_t ALE_MIN_LENGTH = 32;  // (26 + 2n) rounded up to 8, n >= 0

// File-name value.
constexpr size_t FN_PARENT = 0x00;
constexpr size_t FN_ALLOC_SIZE = 0x28;
constexpr size_t FN_REAL_SIZE = 0x30;
constexpr size_t FN_NAME_LEN = 0x40;
constexpr size_t FN_NAME = 0x42;

// Index root value, index header, index entry, index block.
constexpr size_t IR_BLOCK_SIZE = 0x08;
constexpr size_t IR_CLUST_PER_BLOCK = 0x0C;
constexpr size_t IR_HEADER = 0x10;
constexpr size_t IH_FIRST_ENTRY = 0x00;
constexpr size_t IH_BYTES_USED = 0x04;
constexpr size_t IH_BYTES_ALLOC = 0x08;
constexpr size_t IE_REF = 0x00;
constexpr size_t IE_LENGTH = 0x08;
constexpr size_t IE_KEY_LENGTH = 0x0A;
constexpr size_t IE_FLAGS = 0x0C;
constexpr size_t IE_KEY = 0x10;
constexpr uint16_t IE_HAS_CHILD = 0x1;
constexpr uint16_t IE_LAST = 0x2;
constexpr uint32_t IE_MIN_LENGTH = 16;
constexpr size_t IB_USA_OFS = 0x04;
constexpr size_t IB_USA_COUNT = 0x06;
constexpr size_t IB_VCN = 0x10;
constexpr size_t IB_HEADER = 0x18;
constexpr uint16_t IB_USA_AT = 0x28;

// Reserved records.
constexpr uint32_t NTFS_MFT_FRS = 0;
constexpr uint32_t NTFS_MFTMIRR_FRS = 1;
constexpr uint32_t NTFS_VOLUME_FRS = 3;
constexpr uint32_t NTFS_ROOT_FRS = 5;
constexpr uint32_t NTFS_BITMAP_FRS = 6;
constexpr uint32_t NTFS_BOOT_FRS = 7;
constexpr uint32_t NTFS_FIRST_USER_FRS = 24;

// LCN marks of the in-memory run list.
constexpr uint32_t NTFS_LCN_NEGATIVE = 0xFFFFFFFFu;  // a hole written with an offset
constexpr uint32_t NTFS_LCN_SPARSE = 0xFFFFFFFEu;    // a hole without offset bytes

uint32_t ntfsLcnToSlcn(int64_t lcn);
int64_t ntfsSlcnToLcn(uint32_t slcn);
// Non-zero when the record's base reference is not zero (an extension record).
int ntfsIsExternalFrs(const uint8_t* frs);
// A file reference whose bytes 4-5 are 0: the record number of its low 32 bits.
// 1537 when the upper bits are set (the model numbers records in 32 bits).
int ntfsRefToFrs(const uint8_t* ref, uint32_t* frs);

uint32_t ntfsRound8(uint32_t n);
uint32_t ntfsRound64(uint32_t n);

uint32_t ntfsNtToPosixTime(uint64_t t);
uint32_t ntfsLogFileSize(uint64_t volumeBytes);
uint32_t ntfsDefaultSPC(uint32_t sectors);

// Update-sequence protection of `sectors` 512-byte sectors; `usa` points at
// the array inside `buf`, which holds the sectors.
void ntfsAddSeq(uint8_t* buf, uint8_t* usa, uint32_t sectors);
int ntfsRemoveSeq(uint8_t* buf, const uint8_t* usa, uint32_t sectors);
// The array of a protected structure whose header gives its place at
// `usaOfsField` and its word count at usaOfsField + 2: 1527 unless it lies at
// `expectedOfs` with `size` / 512 + 1 words; else the protection is removed.
int ntfsUnprotect(uint8_t* buf, uint32_t size, uint16_t expectedOfs);
int ntfsProtect(uint8_t* buf, uint32_t size, uint16_t expectedOfs);

// Collation of counted UTF-16 names (16-bit units from little-endian bytes,
// so names can be compared where they lie on disk).
int ntfsCstrcmp(uint32_t len1, const uint8_t* name1, uint32_t len2, const uint8_t* name2);
// The same for a name held in memory as 16-bit units.
int ntfsCstrcmpW(uint32_t len1, const uint16_t* name1, uint32_t len2, const uint8_t* name2);

// Path items: wide strings with a terminating zero.
int ParseLastItem(uint16_t* str, uint16_t sep, uint16_t** last);
int CopyFirstItem(const uint16_t* str, uint16_t sep, const uint16_t** rest, uint16_t* dst, uint32_t capacity);
int ValidFileOrDirName(const uint16_t* name);
int ValidPathAndFile(const uint16_t* path);
