// HPFS in the engine: the mounted volume the move driver uses (HPFS_VOLUME)
// and the one shared HPFS state (HpfsVars) that the check, format and the
// later resize and conversion work on, with the bitmaps held in memory.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/move/volbase.h"
#include "engine/fs/hpfs/hpfsdisk.h"

class HPFS_VOLUME : public VOLUME_BASE {
 public:
  // Reads the super block and, when that read worked, the spare block.
  explicit HPFS_VOLUME(partition_info_tag* pi);
  ~HPFS_VOLUME() override;

  // The base's, then refuses what the copies do not show as an HPFS volume
  // that fits its partition: 1017 when a block could not be read, 1012 for a
  // bad super block (signatures, a sector count beyond the partition), 1013
  // for a bad spare block, 1034 for a bad-sector count beyond the volume.
  int Init() override;
  int AddBadSectors(BAD_SECT_LIST* list) override;
  int ClearBadSectors() override;
  int GenerateBitmap(STATE_MAP** map, uint32_t* sectsPerUnit, uint32_t* units, uint32_t mode,
                     uint32_t* unitsOpt) override;
  int BeginMove(STATE_MAP** map, BAD_SECT_LIST* bad, partition_info_tag* target, uint32_t* sectsPerUnit,
                uint32_t* units) override;
  int EndMove(BAD_SECT_LIST* bad) override;
  // The boot sector's hidden sectors for the partition's place (a logical
  // drive counts from its own boot record, as the format writes it).
  int UpdateHiddenSects() override;
  int AssignSerialNumber(uint32_t serial) override;
  int GetVolLabel(char* label, uint32_t size) override;
  int SetDriveGeometry(uint16_t heads, uint16_t sectsPerTrack) override;
  int GetBadSectorList(BAD_SECT_LIST** list) override;

  // Listed bad sectors whose absolute number lies in [from, to].
  int GetBadSectors(BAD_SECT_LIST* list, uint32_t from, uint32_t to);
  // The first run of `count` free sectors on disk, within one bitmap block.
  int FindFreeSectors(uint32_t* first, uint32_t count);
  int MarkSectors(uint32_t first, uint32_t count, int used);
  int MarkAsUsed(uint32_t first, uint32_t count) { return MarkSectors(first, count, 1); }
  int MarkAsFree(uint32_t first, uint32_t count) { return MarkSectors(first, count, 0); }

  uint8_t superBlk[HPFS_SECT] = {};
  uint8_t spareBlk[HPFS_SECT] = {};

 private:
  uint32_t SectsOnVol() const;
  // The bad-sector chain: every listed sector, and the LSNs of its blocks.
  int ReadBadChain(std::vector<uint32_t>* sects, std::vector<uint32_t>* blocks);
  int WriteSuperSpare();
  int superRead_ = -1;
  int spareRead_ = -1;
  BAD_SECT_LIST* ownBad_ = nullptr;
};

// The engine's HPFS state.
struct HPFSVARS {
  uint8_t SuperBlk[HPFS_SECT];
  uint8_t SpareBlk[HPFS_SECT];
  uint8_t Bs[HPFS_SECT];
  uint32_t ulBlocks;                    // bitmap blocks
  uint32_t ulRunStart;
  std::vector<uint32_t> bitmapLsns;     // ulBlocks + 1, the last 0
  std::vector<uint8_t> bitmap;          // ulBlocks x 2048 bytes, 1 = free
  std::vector<uint8_t> dirbandBitmap;   // 2048 bytes, 1 = free
  std::vector<uint8_t> blockDirty;      // ulBlocks flags
  uint8_t dirbandDirty[4];

  uint32_t SectsOnVol() const;
  // Zeroes everything and frees the buffers.
  void Reset();
};
extern HPFSVARS HpfsVars;

// The boot check: 0, or 102 unless the extended signature is 0x28 or 0x29
// and a sector count is given.
int HpfsBootValid(const uint8_t* bs);
// The boot sector's sector count (the 16-bit one when the 32-bit one is 0).
uint32_t HpfsBootSects(const uint8_t* bs);

// Fills HpfsVars from the partition's volume.
int ksInitHpfsParms(partition_info_tag* pi);
// Frees the bitmaps of HpfsVars.
void HpfsFreeBitmaps();

void AllocBits(uint32_t first, uint32_t count);
int UnallocBits(uint32_t handle, uint32_t first, uint32_t count);
int UnallocDirblk(uint32_t handle, uint32_t lsn, uint32_t count);
int UpdateBitmaps(uint32_t handle);
int CheckAlloc(uint32_t first, uint32_t count);
uint32_t CountAvailable(uint32_t first, uint32_t count);
uint32_t CountSetBits(const uint8_t* buf, uint32_t firstBit, uint32_t bitCount);
// Whether a sector is free in the bitmap in memory (a sector past the bitmap is not).
bool HpfsIsFree(uint32_t lsn);

// The directory-block cache: with on = 1, the used dirblks of the directory
// band, as many as the engine's spare memory (less 128,000 bytes) holds, are
// read in runs; with on = 0 it is freed.  1039 when a run can't be read.
int HpfsDirblkCacheInit(uint32_t handle, int on);
// One dirblk (4 sectors): *out points into the cache when it holds the LSN,
// else to a new 2048-byte buffer the caller gives back with HpfsDirblkFree.
int HpfsDirblkRead(uint32_t handle, uint32_t lsn, uint8_t** out);
void HpfsDirblkFree(uint8_t** p);
// Dirblks the last filling of the cache read (for the tests).
uint32_t HpfsDirblkCachedForTesting();
