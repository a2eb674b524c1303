// The mounted ext2 volume (the ext2 member of the VOLUME_BASE family) and the
// engine's entries on ext2 partitions: format, label, free space, file access
// for the boot-configuration fix-ups, resize, and the translation of the ext2
// library's codes into engine statuses.
//
// All sector traffic goes through the library and the engine's I/O manager
// (ext2io.h) on the volume's logical-volume handle.  Each entry builds a
// temporary volume, opens it, works, and closes it (the library's close
// writes back what changed).
//
// The library is opened without 64-bit bitmaps: block numbers stay 32-bit, as
// the engine's sector numbers are.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstdint>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/move/volbase.h"

class BAD_SECT_LIST;
class E2_OVERLAY;
class STATE_MAP;

// Text ids.
constexpr uint32_t KSTXT_EXT2_EXTENDING_ITABLE = 284;  // "Extending the inode table"
constexpr uint32_t KSTXT_EXT2_CREATING_STRUCTURES = 641;  // "Creating structures"

// EXT2_VOLUME::flags.
constexpr uint32_t EXT2_VOL_INITIALISED = 0x1;

// The features the engine handles: compatible none but directory
// preallocation, incompatible only the file type in directory entries,
// read-only-compatible only sparse superblocks and large files.
constexpr uint32_t EXT2_KS_COMPAT_OK = 0x1;
constexpr uint32_t EXT2_KS_INCOMPAT_OK = 0x2;
constexpr uint32_t EXT2_KS_RO_COMPAT_OK = 0x3;

// An open file of the volume.
struct EXT2_FILE {
  ext2_file_t file = nullptr;
  ext2_ino_t ino = 0;
};

class EXT2_VOLUME : public VOLUME_BASE {
 public:
  explicit EXT2_VOLUME(partition_info_tag* pi);
  // UnInit (its status is lost), then the base destructor.
  ~EXT2_VOLUME() override;

  // Opens the file system as it is on the partition.
  int Init() override;
  // Opens (create 0) or makes in memory (create 1) the file system; block
  // size 0 takes 1024.  0, 59 (not bound), 510 (features), or a translated
  // library code.
  int Init(uint32_t superblock, uint32_t blockSize, uint32_t create);
  // Closes the library handle when open (the close writes back what changed);
  // its translated status.
  int UnInit() override;
  // Replaces the bad-block inode's list by the listed partition-relative sectors.
  int AddBadSectors(BAD_SECT_LIST* list) override;
  // Empties the bad-block inode.
  int ClearBadSectors() override;
  // One unit a block: the blocks in use (bad blocks clear, block 0 set).
  int GenerateBitmap(STATE_MAP** map, uint32_t* sectsPerUnit, uint32_t* units, uint32_t mode,
                     uint32_t* unitsOpt) override;
  // Takes the bad sectors of the target place (absolute, in `bad`): this
  // volume's own bad blocks that the target covers are added; a bad sector
  // under a block in use refuses the move (122, nothing made), one under a
  // free block is carried to EndMove.  Then the map.
  int BeginMove(STATE_MAP** map, BAD_SECT_LIST* bad, partition_info_tag* target, uint32_t* sectsPerUnit,
                uint32_t* units) override;
  // At the new place: the bad-block inode from `bad` (absolute sectors).
  // 725 when not open.
  int EndMove(BAD_SECT_LIST* bad) override;
  // No boot-sector field to follow the place: 0.
  int UpdateHiddenSects() override;
  // The library's bitmaps and the block buffers a move keeps.
  uint64_t HeldBytes() const override;

  // ---- files (the boot-configuration fix-ups) ----------------------------
  // Opens `path` (from the root, links followed) for reading and writing.
  // 725 when not open, 3 without memory, else a translated library code.
  int OpenFile(const char* path, EXT2_FILE** file);
  // Closes and frees (null accepted).
  int CloseFile(EXT2_FILE* file);
  int Seek(EXT2_FILE* file, uint64_t position);
  int Read(EXT2_FILE* file, void* buf, uint32_t length, uint32_t* count);
  // 49 when fewer bytes were written than asked.
  int Write(EXT2_FILE* file, const void* buf, uint32_t length, uint32_t* count);
  int GetFileSize(EXT2_FILE* file, uint64_t* size);
  // Sets the size; a shorter file loses its tail (and its blocks).
  int SetFileSize(EXT2_FILE* file, uint64_t size);

  ext2_filsys fs = nullptr;     // the open library handle
  uint32_t sectsPerBlock = 0;
  uint32_t blockCount = 0;
  uint32_t flags = 0;           // EXT2_VOL_*
  // When set, the library's writes are held there instead of reaching the
  // disk (not owned).
  E2_OVERLAY* overlay = nullptr;
};

// The engine's status for a library code: engine codes (below the library's
// base) unchanged; unknown library codes 1100.
int ks_ext2_err_xlate(errcode_t code);

// Formats the partition (label may be null; testBad: test every sector first).
int ext2Format(partition_info_tag* pi, const char* label, uint32_t testBad);
// The 16-byte volume name and a terminator (17 bytes).
int ext2GetVolLabel(partition_info_tag* pi, char* label);
// Up to 16 bytes of `label` (null: none) as the volume name.
int ext2SetVolLabel(partition_info_tag* pi, const char* label);
// Free sectors; the partition record's file count from the inodes in use.
int ext2EstimateFilesAndFreeSects(partition_info_tag* pi, uint32_t* freeSects);
// Resizes the file system and its partition to newSize sectors.
int ext2Resize(partition_info_tag* pi, uint32_t newSize, uint32_t flags);
