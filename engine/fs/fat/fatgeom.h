// FAT geometry: the boot sector with its BIOS parameter block, the FSInfo
// sector, the in-memory geometry record FAT_VARS that every FAT operation works
// from, and the arithmetic that lays out a new or changed FAT volume.
//
// FAT_VARS also owns the in-memory FAT; the table operations (SetFat, GetFat,
// the free-cluster search, counts, chains, the reverse FAT) are declared here
// with the class and live in fattable.cpp (see fattable.h for the volume-level
// reading and writing of the FAT copies).
//
// Sector numbers in FAT_VARS are relative to the volume's boot sector and are
// in file-system sectors (ksFatRead / ksFatWrite units).
//
// The FAT kind of a cluster count is decided in one place only,
// FatKindFromClusters: FAT12 below 4085 clusters, FAT16 below 65525, FAT32
// from there on.  Every layout and every mount takes its kind from it (a boot
// sector in FAT32 form mounts as FAT32); later code asks FAT_VARS::fatType.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/uniqueid.h"

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// FAT kinds (FAT_VARS::fatType).

constexpr uint8_t FAT_TYPE_FAT12 = 1;
constexpr uint8_t FAT_TYPE_FAT16 = 2;
constexpr uint8_t FAT_TYPE_FAT32 = 3;

// Largest cluster count of each kind.  A FAT32 cluster number must stay below
// the 28-bit markers (0x0FFFFFF7 and up), hence 0x0FFFFFF5 clusters (2 to
// 0x0FFFFFF6).
constexpr uint32_t FAT12_MAX_CLUSTERS = 4084;
constexpr uint32_t FAT16_MAX_CLUSTERS = 65524;
constexpr uint32_t FAT32_MAX_CLUSTERS = 0x0FFFFFF5;

// The one rule: FAT12 below 4085 clusters, FAT16 below 65525, FAT32 above.
uint8_t FatKindFromClusters(uint32_t clusters);
// The largest cluster count of a kind (0 for an unknown kind).
uint32_t FatMaxClusters(uint8_t fatType);
// Bits of one FAT entry of a kind: 12, 16 or 32 (0 for an unknown kind).
uint32_t FatEntryBits(uint8_t fatType);

// The partition type byte that fits a FAT volume, from its kind: FAT32 0x0B
// (0x0C when it reaches past the first 1024 cylinders and is not logical),
// FAT16 0x04 below 32 MiB (65536 sectors of 512 bytes), else 0x06 (0x0E past
// cylinder 1024 and not logical), FAT12 0x01.  `volumeBytes`: the volume's
// size in bytes (its logical sectors may be larger than 512 bytes, so their
// count says nothing alone).  `lowOrLogical`: the partition ends within the
// disk's first 1024 cylinders or is a logical drive.  0 for an unknown kind.
uint8_t FatPartitionType(uint8_t fatType, uint64_t volumeBytes, bool lowOrLogical);

// ---------------------------------------------------------------------------
// Boot-sector offsets.

constexpr uint32_t FAT_BS_BYTES_PER_SECT = 11;
constexpr uint32_t FAT_BS_SECTS_PER_CLUST = 13;
constexpr uint32_t FAT_BS_RESERVED = 14;
constexpr uint32_t FAT_BS_NUM_FATS = 16;
constexpr uint32_t FAT_BS_ROOT_ENTRIES = 17;
constexpr uint32_t FAT_BS_TOTAL16 = 19;
constexpr uint32_t FAT_BS_MEDIA = 21;
constexpr uint32_t FAT_BS_SECTS_PER_FAT16 = 22;
constexpr uint32_t FAT_BS_SECTS_PER_TRACK = 24;
constexpr uint32_t FAT_BS_HEADS = 26;
constexpr uint32_t FAT_BS_HIDDEN = 28;
constexpr uint32_t FAT_BS_TOTAL32 = 32;
// FAT12/16 extension.
constexpr uint32_t FAT_BS_SERIAL = 39;
constexpr uint32_t FAT_BS_LABEL = 43;
constexpr uint32_t FAT_BS_FS_NAME = 54;
// FAT32 extension.
constexpr uint32_t FAT32_BS_SECTS_PER_FAT = 36;
constexpr uint32_t FAT32_BS_EXT_FLAGS = 40;
constexpr uint32_t FAT32_BS_VERSION = 42;
constexpr uint32_t FAT32_BS_ROOT_CLUST = 44;
constexpr uint32_t FAT32_BS_FSINFO = 48;
constexpr uint32_t FAT32_BS_BACKUP = 50;
constexpr uint32_t FAT32_BS_SERIAL = 67;
constexpr uint32_t FAT32_BS_LABEL = 71;
constexpr uint32_t FAT32_BS_FS_NAME = 82;

constexpr uint32_t FAT_BOOT_SECT_SIZE = 512;  // the part of sector 0 the engine reads and writes

// FSInfo sector.
constexpr uint32_t FSINFO_LEAD_SIG = 0x41615252;
constexpr uint32_t FSINFO_STRUC_SIG = 0x61417272;
constexpr uint32_t FSINFO_FREE_COUNT = 488;
constexpr uint32_t FSINFO_NEXT_FREE = 492;

// ---------------------------------------------------------------------------
// In-memory FAT entry values (the on-disk markers widened with ones).

constexpr uint32_t FAT_ENTRY_FREE = 0;
constexpr uint32_t FAT_ENTRY_RESERVED = 1;       // held for the moment; never written to disk
constexpr uint32_t FAT_ENTRY_BAD = 0xFFFFFFF7;
constexpr uint32_t FAT_ENTRY_EOC = 0xFFFFFFF8;   // this and above: end of chain
constexpr uint32_t FAT_ENTRY_EOC_MARK = 0xFFFFFFFF;

// ---------------------------------------------------------------------------
// Layout computation.

struct FAT_PARMS {
  uint32_t totalSects;     // sectors the layout uses
  uint32_t sectsPerFat;
  uint32_t rootEntries;
  uint32_t rootSects;
  uint32_t firstDataSect;
  uint32_t dataSects;
  uint32_t sectsPerClust;
  uint32_t clustCount;
  uint32_t reservedSects;
};

// Sectors one FAT of `clusters` clusters needs (12-bit entries below 4085
// clusters, 16-bit above, 32-bit with the FAT32 flag).
uint32_t CalculateSectsPerFat(uint32_t clusters, uint32_t bytesPerSect, int fat32);
// Smallest x such that position + x is congruent to target modulo unit (0 when
// unit is 0).
uint32_t AlignFat(uint32_t target, uint32_t position, uint32_t unit);
// Lays out a volume into *out.  A FAT12 layout never gets more than 4084
// clusters.  Arguments that cannot be laid out (0 bytes per sector, sectors
// per cluster or FATs) give a record of zeros but the given total.
void CalculateFAT(uint32_t reservedSects, uint32_t bytesPerSect, uint32_t totalSects, uint32_t sectsPerClust,
                  uint32_t alignTarget, uint16_t numFats, uint16_t rootEntries, int fat32, FAT_PARMS* out);

// ---------------------------------------------------------------------------
// The geometry of one FAT volume and its in-memory FAT.

class FAT_VARS : public KSOBJECT {
 public:
  FAT_VARS();
  ~FAT_VARS();
  FAT_VARS(const FAT_VARS&) = delete;
  FAT_VARS& operator=(const FAT_VARS&) = delete;

  // --- geometry (fatgeom.cpp) ---

  // Lays out a new geometry (root entries below 512 raised to 512).  0, 3,
  // 2006 (too many clusters for FAT12/16), 2025 (root above 1536 entries) or
  // 2026 (cluster count outside the kind's range, or arguments that cannot be
  // laid out).  On a failure the object keeps what was stored before the check.
  int CalculateVars(uint32_t reservedSects, uint32_t bytesPerSect, uint32_t totalSects, uint32_t sectsPerClust,
                    uint32_t alignTarget, uint16_t numFats, uint16_t rootEntries, int fat32);
  // Reads a boot sector (at least 512 bytes).  0, 102 (no signature, or a
  // parameter block that cannot describe a volume) or 510 (FAT32 version).
  int Init(const uint8_t* bootSect);

  uint32_t GetRootSects() const;
  uint32_t FirstDataSect() const;
  uint32_t FirstRootSect() const;
  uint32_t ClustToSect(uint32_t clust) const;
  uint32_t SectToClust(uint32_t sect) const;
  uint32_t GetLastClust() const { return clustCount + 1; }

  // --- the in-memory FAT (fattable.cpp) ---

  // Takes an on-disk image of the FAT (a ksGetMemory block of `length` bytes,
  // owned from now on) and builds fatTable (and highNibbles on FAT32) with
  // at most `count` entries decoded.  0, 3, or 4 for an unknown type.
  int SetFat(void* buffer, uint32_t length, uint32_t count, uint8_t type);
  // Bytes of the on-disk image of the table (whole sectors, at least one FAT).
  uint32_t GetFatBufSize() const;
  // Writes the on-disk image into a buffer of GetFatBufSize bytes; 0.  A
  // reservation (1) is written as free.
  int GetFat(void* buffer) const;
  // The image's bytes [offset, offset + bytes) into a buffer of `bytes`
  // bytes (past the image: zeros); 0.
  int GetFatPiece(void* buffer, uint64_t offset, uint32_t bytes) const;

  // True when v is a cluster number of the volume (2 .. GetLastClust).
  bool IsClust(uint32_t v) const { return v >= 2 && v <= GetLastClust(); }
  // Entry c of the table (0 .. GetLastClust; entries 0 and 1 are the media
  // and volume-flag entries); 0 when there is no table or c is outside it.
  uint32_t GetEntry(uint32_t c) const;
  // Sets entry c (0 .. GetLastClust); 0, or 2002 outside the table.
  int SetEntry(uint32_t c, uint32_t value);

  uint32_t SelectFreeClust(uint32_t start) const;
  uint32_t FirstFreeClust() const;
  void ReserveClusts(uint32_t first, uint32_t last);
  void AllowClusts(uint32_t first, uint32_t last);
  uint32_t CountUsedClusts(uint32_t first, uint32_t last) const;
  uint32_t CountUsedClusts() const;
  uint32_t CountFreeClusts(uint32_t first, uint32_t last) const;
  uint32_t CountFreeClusts() const;
  uint32_t CountBadClusts(uint32_t first, uint32_t last) const;
  uint32_t CountBadClusts() const;

  int GenerateReverseFat();
  void DestroyReverseFat();
  uint32_t GetPrevClust(uint32_t c) const;

  // Chain insertion (the volume's LinkClust / LinkNewClust): 0, 2002 when a
  // number is not a cluster (nothing changes), 2008 when no cluster is free.
  int LinkClust(uint32_t after, uint32_t newClust);
  int LinkNewClust(uint32_t after);
  // Number of chains (clusters neither free nor bad that nothing points to).
  int CountClustChains(uint32_t* count);

  // Bounded chain walks.  A chain is good when every link is a cluster number
  // and it ends in an end-of-chain value within clustCount clusters; a link to
  // a number outside the clusters, to a free, reserved or bad entry, or back
  // to a cluster already walked (a cycle) gives 2002.  `fn` gets each cluster
  // in order, each once: the clusters before the one that fails or would come
  // round again; a non-zero result of it ends the walk with that status.
  int WalkChain(uint32_t start, const std::function<int(uint32_t)>& fn) const;
  int ChainLength(uint32_t start, uint32_t* clusters) const;
  int LastClustOfChain(uint32_t start, uint32_t* last) const;
  // Table entries the walks have read so far: a walk reads a few per cluster
  // of its chain, however the chain is damaged.
  uint64_t ChainReads() const { return chainReads_; }

  // Sets clustCount to `newCount` and resizes the table (and highNibbles) to
  // it: the entries both sizes share are kept, new ones are free.  The reverse
  // FAT is dropped.  0, or 3 with nothing changed.
  int ResizeTable(uint32_t newCount);

  // --- fields, in this order ---
  uint16_t bytesPerSect;
  uint16_t sectsPerClust;
  uint8_t fatType;        // FAT_TYPE_*
  uint16_t numFats;
  uint16_t rootEntries;   // fixed root entries; 0 on FAT32
  uint32_t reservedSects;
  uint32_t rootClust;     // FAT32 root's first cluster; 0 on FAT12/16
  uint32_t totalSects;
  uint32_t clustCount;    // clusters 2 .. clustCount + 1
  uint32_t sectsPerFat;
  uint32_t hiddenSects;
  uint32_t fatMirrored;   // 1 every copy is current; 0 only activeFat
  uint16_t activeFat;
  uint16_t fsVersion;
  uint32_t serialNum;
  uint16_t extFlags;
  uint16_t fsInfoSect;
  uint16_t backupBootSect;
  uint32_t* fatTable;     // clustCount + 2 entries, by cluster number
  uint32_t* highNibbles;  // FAT32: top 4 bits of each entry, 8 to a word
  uint32_t* reverseFat;   // clustCount + 2 entries; built on demand

 private:
  void FreeTable();
  // Entries of fatTable as allocated (every access is bounded by it as well
  // as by clustCount, which other code may change).
  uint32_t tableEntries_ = 0;
  uint32_t reverseEntries_ = 0;
  mutable uint64_t chainReads_ = 0;
  uint32_t Limit() const;  // highest cluster number with a table entry (1 when none)
};

// ---------------------------------------------------------------------------
// Boot sector, cluster size and serial numbers (the FAT volume's own
// operations of the same names call these).

// Sectors per cluster of a new FAT12/16 volume of `sects` sectors; 0 or 727
// (64 KB clusters not allowed by the preferences, or no size above 8386560
// sectors).
int FatSelectClustSize(uint32_t sects, uint8_t* spc);
// The same for FAT32; 727 above 134215680 sectors.
int FatSelectFat32ClustSize(uint32_t sects, uint8_t* spc);


// Where the boot code of a FAT32 (0x5A) or FAT12/16 (0x3E) boot sector
// starts: the parameter block lies before it.
uint32_t FatBootCodeOfs(bool fat32);
// Whether the boot sector's jump at 0 lands on code behind the parameter
// block of the kind (and inside the sector).
bool FatBootCodeFits(const uint8_t* sect, bool fat32);
// Our own boot code: the jump, the OEM name, the boot program that tells
// there is no system and the signature (the parameter block is left as is).
void FatPutBootCode(uint8_t* sect, bool fat32);

// Patches a boot sector image (512 bytes) from `vars`, the partition record
// (label, serial, hidden sectors) and its disk (heads, sectors per track).  A
// serial of 0 gets a new one, stored in vars, the sector and pi->ulSerial.
// Always 0 (4 for a null argument).
int FatCreateBoot(uint8_t* sect, FAT_VARS* vars, partition_info_tag* pi);
// Rewrites the volume's boot sector from `vars` (on FAT32 also the backup boot
// sector and both FSInfo sectors) through the handle.  The status of the
// first failing read or write, 3 without memory, 102 when the handle's sector
// size differs from the geometry's.
int FatUpdateBoot(uint32_t handle, FAT_VARS* vars, partition_info_tag* pi);
// FAT32: fills the FSInfo sector (fsInfoSect) and its backup copy
// (fsInfoSect + backupBootSect) with the signatures, the free-cluster count
// and the first free cluster of the table (0xFFFFFFFF for both without a
// table; a reservation counts as free, as it is on disk).  `always` false:
// only a sector that already carries the FSInfo signatures is rewritten.  A
// sector number outside the reserved area is passed over.  FAT12/16: 0.
int FatWriteFsInfo(uint32_t handle, const FAT_VARS* vars, bool always);
// Patches the geometry of a saved boot-sector image (another system's copy of
// the boot sector) from `vars` and the disk record.  4 for a null argument.
int FatPatchBootImage(uint8_t* sect, const FAT_VARS* vars, const disk_info_tag* disk);

// 0 when one sector of the geometry is one ksFatRead / ksFatWrite unit of the
// handle's partition; 102 when the sizes differ, the handle's status when it
// is not open.
int FatCheckHandleUnit(uint32_t handle, const FAT_VARS* vars);

// The hidden-sector count of a partition as its boot sector states it: the
// start of a primary, the start modulo the sectors per cylinder of a logical.
uint32_t FatHiddenSectsOf(const partition_info_tag* pi);
