// EXT2_VOLUME: mounting through the library, the block map of a move, bad
// blocks, file access; the label and free-space entries; library codes.
#include "engine/fs/ext2/ext2vol.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/move/statemap.h"
#include "engine/fs/ext2/ext2io.h"

namespace {

// Opens an ext2 file system through libext2fs on top of the engine's own I/O manager and turns its
// state into what the engine works with: a map of used blocks, bad-sector lists, open files,
// labels and free-space figures. Init registers the volume, opens or builds the library handle and
// sets EXT2_VOL_INITIALISED; the block map, bad-block and OpenFile calls refuse to run without
// that flag. A move runs BeginMove, then the copying, then EndMove at the new place. UnInit closes
// the handle, which is when changes are written back. Library codes leave through
// ks_ext2_err_xlate.
constexpr uint32_t kSectBytes = 512;

// Both ends are inclusive, so a single code has first equal to last. The ranges don't overlap, so
// their order in the table has no effect on the result.
struct XlateRange {
  uint32_t first, last;  // offsets from the library's base
  int code;
};

// Library codes (offsets from the base) and the engine codes they become.
constexpr XlateRange err_xlate_table[] = {
    {1, 15, KSERR_EXT2_MAGIC},
    {19, 19, KSERR_EXT2_BAD_SB_MAGIC},
    {20, 20, KSERR_FAT_VERSION},
    {67, 68, KSERR_FAT_VERSION},
    {21, 21, KSERR_EXT2_READ_ONLY_FS},
    {22, 22, KSERR_EXT2_READ},
    {28, 28, KSERR_EXT2_READ},
    {30, 30, KSERR_EXT2_READ},
    {32, 33, KSERR_EXT2_READ},
    {23, 23, KSERR_EXT2_WRITE},
    {27, 27, KSERR_EXT2_WRITE},
    {29, 29, KSERR_EXT2_WRITE},
    {31, 31, KSERR_EXT2_WRITE},
    {24, 26, KSERR_EXT2_GROUP_DESC},
    {34, 34, KSERR_EXT2_BLOCK_SIZE},
    {35, 35, KSERR_EXT2_DIR_CORRUPT},
    {38, 38, KSERR_EXT2_DIR_FULL},
    {41, 41, KSERR_EXT2_BAD_INODE_NUM},
    {48, 50, KSERR_EXT2_BAD_INODE_NUM},
    {42, 42, KSERR_EXT2_BAD_BLOCK_NUM},
    {45, 47, KSERR_EXT2_BAD_BLOCK_NUM},
    {44, 44, KSERR_EXT2_TOO_SMALL},
    {53, 55, KSERR_EXT2_BAD_IND_BLOCK},
    {59, 59, KSERR_EXT2_MISSING_INODE_TABLE},
    {60, 60, KSERR_EXT2_SB_CORRUPT},
    {64, 64, KSERR_EXT2_SYMLINK_LOOP},
    {70, 70, KSERR_NO_MEMORY},
    {71, 71, KSERR_BAD_ARGUMENT},
    {72, 72, KSERR_EXT2_BLOCK_ALLOC},
    {73, 73, KSERR_EXT2_INODE_ALLOC},
    {74, 74, KSERR_EXT2_NOT_DIR},
    {76, 76, KSERR_FAT_FILE_NOT_FOUND},
    {77, 77, KSERR_EXT2_FILE_READ_ONLY},
    {78, 78, KSERR_EXT2_DIR_BLOCK_NOT_FOUND},
    {79, 79, KSERR_EXT2_DIR_EXISTS},
    {81, 81, KSERR_CANCELLED},
    {80, 80, KSERR_EXT2_UNIMPLEMENTED},
};

int Logged(const char* name, int rc) {
  dprintf("\n%s complete (ksRet == %lu)", name, static_cast<unsigned long>(static_cast<uint32_t>(rc)));
  return rc;
}

// Rounds down, and gives 0 for both 0 and 1. Init passes it the block size in KiB: 4096 / 1024 = 4
// gives 2, the form the superblock stores.
uint32_t Log2(uint32_t v) {
  uint32_t n = 0;
  while (v > 1) {
    v >>= 1;
    ++n;
  }
  return n;
}

// A temporary, opened volume for an entry function.
struct OpenVolume {
  std::unique_ptr<EXT2_VOLUME> vol;
  int rc = 0;
  // Init runs here, so an entry must look at rc before it touches vol->fs, which is null after a
  // failure.
  explicit OpenVolume(partition_info_tag* pi) : vol(new EXT2_VOLUME(pi)) {
    rc = vol ? vol->Init() : KSERR_NO_MEMORY;
  }
  // The close's status when nothing failed before.
  int Finish(int status) {
    // Closes even after a failure, but an earlier status wins over the close's. An entry that
    // returned without calling this would still close the volume through the destructor, yet lose
    // the write-back status.
    const int closed = vol ? vol->UnInit() : 0;
    return status != 0 ? status : closed;
  }
};

}  // namespace

// Success is below the base too, so 0 comes back as 0 and callers can translate without testing
// first. A code inside the library's 256 but in no range, such as offset 36, falls through to
// KSERR_EXT2_MISC.
int ks_ext2_err_xlate(errcode_t code) {
  // Engine statuses (an NT status + 10000 is negative as an int) pass as they are.
  if (code < KS_E2_BASE) return static_cast<int>(code);
  if (code >= KS_E2_BASE && code < KS_E2_BASE + 256) {
    const uint32_t off = static_cast<uint32_t>(code - KS_E2_BASE);
    for (const XlateRange& r : err_xlate_table)
      if (off >= r.first && off <= r.last) return r.code;
  }
  return KSERR_EXT2_MISC;
}

// ---------------------------------------------------------------------------

EXT2_VOLUME::EXT2_VOLUME(partition_info_tag* pi) : VOLUME_BASE(pi) {}

EXT2_VOLUME::~EXT2_VOLUME() {
  // The close may still write through the I/O manager, so it comes before the volume is
  // unregistered.
  UnInit();
  ks_unregister(this);
}

int EXT2_VOLUME::Init() { return Init(0, 0, 0); }

int EXT2_VOLUME::Init(uint32_t superblock, uint32_t blockSize, uint32_t create) {
  dprintf("\nEXT2_VOLUME::Init ...");
  // A second Init closes the first handle, writing back its changes, instead of leaking it.
  if (flags & EXT2_VOL_INITIALISED) UnInit();
  fs = nullptr;
  if (!bound || !partition) return Logged("EXT2_VOLUME::Init", KSERR_VOLUME_IN_USE);
  char* name = nullptr;
  // The name returned here is what the library opens in place of a device path; it is freed below
  // once the open or the initialise is done.
  errcode_t rc = ks_register(this, &name);
  if (rc) return Logged("EXT2_VOLUME::Init", ks_ext2_err_xlate(rc));
  if (!create) {
    rc = ext2fs_open(name, EXT2_FLAG_RW, static_cast<int>(superblock), blockSize, ks_io_manager, &fs);
    if (!rc) {
      ext2_super_block* s = fs->super;
      // The two plain comparisons work because the allowed bits are the lowest ones: a value above
      // 0x1 or 0x3 must have another bit set. The allowed incompatible bit is 0x2, so there a
      // comparison would let 0x1 through, and a mask is used.
      if (s->s_feature_compat > EXT2_KS_COMPAT_OK || (s->s_feature_incompat & ~EXT2_KS_INCOMPAT_OK) != 0 ||
          s->s_feature_ro_compat > EXT2_KS_RO_COMPAT_OK) {
        // A newer volume (a journal, extents: what ext3 and ext4 write), not a
        // damaged one.
        dprintf("EXT2_VOLUME::Init: ext2 revision %lu with features beyond revision 1 (compat 0x%lX, incompat "
                "0x%lX, ro_compat 0x%lX%s%s) is not supported\n",
                static_cast<unsigned long>(s->s_rev_level), static_cast<unsigned long>(s->s_feature_compat),
                static_cast<unsigned long>(s->s_feature_incompat), static_cast<unsigned long>(s->s_feature_ro_compat),
                ext2fs_has_feature_journal(s) ? ", a journal" : "", ext2fs_has_feature_extents(s) ? ", extents" : "");
        // Set as a library code, not returned at once, so that the shared tail frees the handle
        // and the name.
        rc = EXT2_ET_UNSUPP_FEATURE;
      }
      // Blocks are whole sectors, and the volume must lie in its partition.
      else if (fs->blocksize < kSectBytes ||
               uint64_t{ext2fs_blocks_count(s)} * (fs->blocksize / kSectBytes) > partition->ulSize)
        rc = EXT2_ET_CORRUPT_SUPERBLOCK;
    }
  } else {
    const uint32_t bytes = blockSize ? blockSize : 1024;
    // Fields left at zero let the library choose its defaults.
    ext2_super_block param{};
    param.s_log_block_size = Log2(bytes / 1024);
    param.s_log_cluster_size = param.s_log_block_size;
    // With 4096-byte blocks, 100003 sectors / 8 gives 12500 blocks; the last 3 sectors stay
    // outside the file system. A twentieth of the blocks, here 625, is reserved.
    const uint32_t blocks = partition->ulSize / (bytes / kSectBytes);
    ext2fs_blocks_count_set(&param, blocks);
    ext2fs_r_blocks_count_set(&param, blocks / 20);
    rc = ext2fs_initialize(name, EXT2_FLAG_RW, &param, ks_io_manager, &fs);
  }
  if (!rc) {
    // Set only when the whole open succeeded, so the flag implies a usable fs, sectsPerBlock and
    // blockCount.
    flags |= EXT2_VOL_INITIALISED;
    sectsPerBlock = fs->blocksize / kSectBytes;
    blockCount = static_cast<uint32_t>(ext2fs_blocks_count(fs->super));
  } else if (fs) {
    // Nothing was changed: nothing to write back.
    ext2fs_free(fs);
    fs = nullptr;
  }
  ext2fs_free_mem(&name);
  return Logged("EXT2_VOLUME::Init", ks_ext2_err_xlate(rc));
}

// Can be called repeatedly: with the flag clear and fs null there is nothing to close and the
// result is 0. It also drops the block map, so a map pointer obtained from GenerateBitmap must not
// be used afterwards.
int EXT2_VOLUME::UnInit() {
  errcode_t rc = 0;
  if ((flags & EXT2_VOL_INITIALISED) && fs) rc = ext2fs_close_free(&fs);
  if (fs) ext2fs_free(fs);
  fs = nullptr;
  flags &= ~EXT2_VOL_INITIALISED;
  DeleteBitmap();
  return ks_ext2_err_xlate(rc);
}

int EXT2_VOLUME::AddBadSectors(BAD_SECT_LIST* list) {
  if (!(flags & EXT2_VOL_INITIALISED)) return KSERR_NOT_INITIALISED;
  ext2_badblocks_list bb = nullptr;
  // Changing the bad-block inode takes and frees blocks, so the bitmaps must be in memory first.
  // The call costs nothing when they are loaded already.
  errcode_t rc = ext2fs_read_bitmaps(fs);
  if (!rc) rc = ks_bsl_to_badblocks_list(list, &bb, fs, 0);
  if (!rc) rc = ext2fs_update_bb_inode(fs, bb);
  if (bb) ext2fs_badblocks_list_free(bb);
  return ks_ext2_err_xlate(rc);
}

int EXT2_VOLUME::ClearBadSectors() { return AddBadSectors(nullptr); }

// The map handed out is the volume's own bitmap member, not a copy: the caller must not free it,
// and the next call or UnInit ends its life. On failure *map stays null.
int EXT2_VOLUME::GenerateBitmap(STATE_MAP** map, uint32_t* sectsPerUnit, uint32_t* units, uint32_t,
                                uint32_t* unitsOpt) {
  dprintf("\nEXT2_VOLUME::GenerateBitmap ...");
  if (!map || !sectsPerUnit || !units) return KSERR_BAD_ARGUMENT;
  *map = nullptr;
  if (!(flags & EXT2_VOL_INITIALISED)) return Logged("EXT2_VOLUME::GenerateBitmap", KSERR_NOT_INITIALISED);
  *sectsPerUnit = sectsPerBlock;
  *units = blockCount;
  ext2_badblocks_list bb = nullptr;
  errcode_t rc = ext2fs_read_bitmaps(fs);
  if (!rc) rc = ext2fs_read_bb_inode(fs, &bb);
  if (rc) return Logged("EXT2_VOLUME::GenerateBitmap", ks_ext2_err_xlate(rc));
  DeleteBitmap();
  bitmap = new STATE_MAP;
  int ret = bitmap ? bitmap->Init(blockCount) : KSERR_NO_MEMORY;
  if (ret == 0) {
    // With 1024-byte blocks the first data block is 1, and the library's map has no bit for block
    // 0; with larger blocks the loop starts at 0.
    for (uint32_t b = fs->super->s_first_data_block; b < blockCount; ++b)
      if (ext2fs_test_block_bitmap2(fs->block_map, b)) bitmap->Set(b);
    badblocks_iterate it = nullptr;
    // The library's map shows bad blocks as in use because the bad-block inode owns them, so they
    // are cleared after the copy, not before it.
    if (bb && ext2fs_badblocks_list_iterate_begin(bb, &it) == 0) {
      blk_t b = 0;
      while (ext2fs_badblocks_list_iterate(it, &b)) bitmap->Clear(b);
      ext2fs_badblocks_list_iterate_end(it);
    }
    // Comes after the clearing, so block 0 stays set whatever the bad-block list holds.
    bitmap->Set(0);
    if (unitsOpt) {
      // An index, not a count: with blocks 0 to 99 in use the result is 99.
      const uint32_t last = blockCount ? bitmap->GetPrevSet(blockCount - 1) : STATE_MAP_NONE;
      *unitsOpt = last == STATE_MAP_NONE ? 0 : last;
    }
  }
  if (bb) ext2fs_badblocks_list_free(bb);
  if (ret != 0) {
    DeleteBitmap();
    return Logged("EXT2_VOLUME::GenerateBitmap", ret);
  }
  *map = bitmap;
  return Logged("EXT2_VOLUME::GenerateBitmap", 0);
}

int EXT2_VOLUME::BeginMove(STATE_MAP** map, BAD_SECT_LIST* bad, partition_info_tag* target, uint32_t* sectsPerUnit,
                           uint32_t* units) {
  dprintf("\nEXT2_VOLUME::BeginMove ...");
  if (!map || !target || !sectsPerUnit || !units) return Logged("EXT2_VOLUME::BeginMove", KSERR_BAD_ARGUMENT);
  *map = nullptr;
  if (!(flags & EXT2_VOL_INITIALISED) || !partition) return Logged("EXT2_VOLUME::BeginMove", KSERR_NOT_INITIALISED);
  BAD_SECT_LIST local;
  // With a caller's list, this volume's own bad blocks are added to it and are there for a later
  // EndMove. With the local one they serve only the check below.
  BAD_SECT_LIST* list = bad ? bad : &local;

  // This volume's own bad blocks where the target overlies it are bad target
  // sectors too.
  const uint64_t pStart = partition->ulStart, tStart = target->ulStart;
  // Worked out in 64 bits, since a start plus a size may pass 32 bits.
  const uint64_t tEnd = tStart + target->ulSize;
  bool overlaps = false;
  uint64_t first = 0, last = 0;
  if (target->pDisk == partition->pDisk) {
    if (tStart >= pStart && tStart < pStart + target->ulSize) {
      overlaps = true;
      // Target start 1800, partition start 1000 and 8 sectors a block give first = 800 / 8 = 100:
      // blocks from there to the end are considered.
      first = (tStart - pStart) / sectsPerBlock;
      last = blockCount;
    } else if (tEnd > pStart && tEnd <= pStart + target->ulSize) {
      overlaps = true;
      // The target reaches in from below, so first stays 0. With the partition at 1000 and the
      // target ending at 1400, last is 400 / 8 = 50.
      last = (tEnd - pStart) / sectsPerBlock;
    }
  }
  if (overlaps) {
    ext2_badblocks_list bb = nullptr;
    errcode_t rc = ext2fs_read_bb_inode(fs, &bb);
    if (!rc)
      rc = ks_badblocks_list_to_bsl(bb, &list, fs->blocksize, partition->ulStart, static_cast<uint32_t>(first),
                                    static_cast<uint32_t>(std::min<uint64_t>(last, 0xFFFFFFFFu)));
    if (bb) ext2fs_badblocks_list_free(bb);
    if (rc) return Logged("EXT2_VOLUME::BeginMove", ks_ext2_err_xlate(rc));
  }
  list->SortBadSects();

  int ret = GenerateBitmap(map, sectsPerUnit, units, VOLUME_BITMAP_FOR_MOVE, nullptr);
  if (ret != 0) return Logged("EXT2_VOLUME::BeginMove", ret);
  // A block in use must not land on a bad sector: it would be lost (and then
  // listed as bad).  Nothing has moved yet.
  for (uint32_t i = 0; i < list->GetCount(); ++i) {
    const uint64_t s = list->GetSect(i);
    if (s < tStart || s >= tStart + uint64_t{blockCount} * sectsPerBlock) continue;
    // The block that would land on this sector: for a target at 2000 with 8 sectors a block,
    // sector 2019 is 19 / 8 = block 2.
    const uint32_t b = static_cast<uint32_t>((s - tStart) / sectsPerBlock);
    if ((*map)->IsSet(b)) {
      dprintf("EXT2_VOLUME::BeginMove: bad sector %lu under block %lu in use\n", static_cast<unsigned long>(s),
              static_cast<unsigned long>(b));
      *map = nullptr;
      DeleteBitmap();
      return Logged("EXT2_VOLUME::BeginMove", KSERR_BAD_SECTS_IN_AREA);
    }
  }
  return Logged("EXT2_VOLUME::BeginMove", 0);
}

// Partition must already describe the new place, since its start is subtracted from the absolute
// sectors. A null list leaves the volume with no bad blocks.
int EXT2_VOLUME::EndMove(BAD_SECT_LIST* bad) {
  dprintf("\nEXT2_VOLUME::EndMove ...");
  if (!(flags & EXT2_VOL_INITIALISED) || !partition) return Logged("EXT2_VOLUME::EndMove", KSERR_NOT_INITIALISED);
  int rc = ClearBadSectors();
  if (rc != 0) return Logged("EXT2_VOLUME::EndMove", rc);
  BAD_SECT_LIST rel;
  for (uint32_t i = 0; bad && i < bad->GetCount(); ++i) {
    const uint32_t s = bad->GetSect(i);
    // Testing the start first keeps the unsigned subtraction from wrapping. With a start of 5000,
    // sector 5012 passes and is listed as 12.
    if (s < partition->ulStart || s - partition->ulStart >= partition->ulSize) continue;
    if ((rc = rel.AddSectToList(s - partition->ulStart)) != 0) return Logged("EXT2_VOLUME::EndMove", rc);
  }
  return Logged("EXT2_VOLUME::EndMove", AddBadSectors(&rel));
}

int EXT2_VOLUME::UpdateHiddenSects() { return 0; }

uint64_t EXT2_VOLUME::HeldBytes() const {
  if (!fs) return 0;
  // The block and inode bitmaps, the descriptors and the block cache.
  const uint64_t groups = fs->group_desc_count;
  // One bit a block and an inode, 32 bytes a group and two block buffers. For 80000 blocks, 20000
  // inodes, 3 groups and 4096-byte blocks: 10000 + 2500 + 96 + 8192 = 20788.
  return uint64_t{blockCount} / 8 + uint64_t{fs->super->s_inodes_count} / 8 + groups * 32 + 2ull * fs->blocksize;
}

// ---------------------------------------------------------------------------
// Files.

int EXT2_VOLUME::OpenFile(const char* path, EXT2_FILE** file) {
  if (!file || !path) return KSERR_BAD_ARGUMENT;
  *file = nullptr;
  if (!(flags & EXT2_VOL_INITIALISED)) return KSERR_NOT_INITIALISED;
  ext2_ino_t ino = 0;
  // Writes may allocate blocks and truncation frees them.
  errcode_t rc = ext2fs_read_bitmaps(fs);
  // The root is given as the current directory too, so a path without a leading slash also starts
  // there.
  if (!rc) rc = ext2fs_namei_follow(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, path, &ino);
  if (rc) return ks_ext2_err_xlate(rc);
  auto* f = new EXT2_FILE;
  if (!f) return KSERR_NO_MEMORY;
  f->ino = ino;
  // The library's file keeps a pointer to fs, so CloseFile must come before UnInit.
  rc = ext2fs_file_open(fs, ino, EXT2_FILE_WRITE, &f->file);
  if (rc) {
    delete f;
    return ks_ext2_err_xlate(rc);
  }
  *file = f;
  return 0;
}

// The EXT2_FILE is freed even when the library's close fails, so the pointer is dead after any
// return.
int EXT2_VOLUME::CloseFile(EXT2_FILE* file) {
  if (!file) return 0;
  const errcode_t rc = file->file ? ext2fs_file_close(file->file) : 0;
  delete file;
  return ks_ext2_err_xlate(rc);
}

int EXT2_VOLUME::Seek(EXT2_FILE* file, uint64_t position) {
  if (!file || !file->file) return KSERR_BAD_ARGUMENT;
  return ks_ext2_err_xlate(ext2fs_file_llseek(file->file, position, EXT2_SEEK_SET, nullptr));
}

// Reading at the end of the file is no error: the status is 0 and count is less than length.
int EXT2_VOLUME::Read(EXT2_FILE* file, void* buf, uint32_t length, uint32_t* count) {
  if (count) *count = 0;
  if (!file || !file->file || !buf) return KSERR_BAD_ARGUMENT;
  unsigned int got = 0;
  const errcode_t rc = ext2fs_file_read(file->file, buf, length, &got);
  if (count) *count = got;
  return ks_ext2_err_xlate(rc);
}

int EXT2_VOLUME::Write(EXT2_FILE* file, const void* buf, uint32_t length, uint32_t* count) {
  if (count) *count = 0;
  if (!file || !file->file || !buf) return KSERR_BAD_ARGUMENT;
  unsigned int put = 0;
  const errcode_t rc = ext2fs_file_write(file->file, buf, length, &put);
  if (count) *count = put;
  if (rc) return ks_ext2_err_xlate(rc);
  // If 1024 of 4096 bytes went out without a library error, count is 1024 and the status is
  // KSERR_WRITE_FAULT.
  return put < length ? KSERR_WRITE_FAULT : 0;
}

int EXT2_VOLUME::GetFileSize(EXT2_FILE* file, uint64_t* size) {
  if (!file || !file->file || !size) return KSERR_BAD_ARGUMENT;
  // A separate variable because __u64 and uint64_t may be different types, whose pointers don't
  // convert.
  __u64 n = 0;
  const errcode_t rc = ext2fs_file_get_lsize(file->file, &n);
  *size = n;
  return ks_ext2_err_xlate(rc);
}

int EXT2_VOLUME::SetFileSize(EXT2_FILE* file, uint64_t size) {
  if (!file || !file->file) return KSERR_BAD_ARGUMENT;
  return ks_ext2_err_xlate(ext2fs_file_set_size2(file->file, size));
}

// ---------------------------------------------------------------------------
// Entries.

int ext2GetVolLabel(partition_info_tag* pi, char* label) {
  if (!pi || !label) return KSERR_BAD_ARGUMENT;
  OpenVolume v(pi);
  if (v.rc == 0) {
    // A full 16-character name has no terminator on disk, hence the seventeenth byte. The buffer
    // is left untouched when the volume can't be opened.
    std::memcpy(label, v.vol->fs->super->s_volume_name, 16);
    label[16] = '\0';
  }
  return v.Finish(v.rc);
}

int ext2SetVolLabel(partition_info_tag* pi, const char* label) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  OpenVolume v(pi);
  if (v.rc == 0) {
    auto* name = v.vol->fs->super->s_volume_name;
    // Zeroing first keeps the tail of a longer old name from showing after a shorter new one.
    std::memset(name, 0, 16);
    if (label) std::memcpy(name, label, std::min<size_t>(std::strlen(label), 16));
    // Without the dirty mark the close would not write the superblock, and the new name would be
    // lost.
    ext2fs_mark_super_dirty(v.vol->fs);
  }
  return v.Finish(v.rc);
}

int ext2EstimateFilesAndFreeSects(partition_info_tag* pi, uint32_t* freeSects) {
  if (!pi || !freeSects) return KSERR_BAD_ARGUMENT;
  OpenVolume v(pi);
  if (v.rc != 0) return v.Finish(v.rc);
  ext2_super_block* s = v.vol->fs->super;
  // Capped at the volume's block count, so a wrong counter can't report more free space than there
  // is.
  const uint64_t freeBlocks = std::min<uint64_t>(ext2fs_free_blocks_count(s), v.vol->blockCount);
  *freeSects = static_cast<uint32_t>(std::min<uint64_t>(freeBlocks * v.vol->sectsPerBlock, 0xFFFFFFFFu));
  // Counts inodes in use, so directories and reserved inodes are included: 2000 inodes with 1500
  // free give 500. Inconsistent counters give 0 instead of wrapping.
  pi->ulFiles = s->s_inodes_count >= s->s_free_inodes_count ? s->s_inodes_count - s->s_free_inodes_count : 0;
  // The bad-block inode read is the test that the inode table can be read.
  ext2_inode inode{};
  // Both results are already stored by now and stay so if this read fails; only the status tells.
  const errcode_t rc = ext2fs_read_inode(v.vol->fs, EXT2_BAD_INO, &inode);
  return v.Finish(ks_ext2_err_xlate(rc));
}
