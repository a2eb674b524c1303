// A new, empty ext2 file system in a partition: the library builds it in
// memory with its own defaults (1 KiB blocks, 5 % reserved), then we write
// the inode tables, the root, lost+found, the reserved inodes and the
// bad-block inode; the library's close writes the rest.
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/move/statemap.h"
#include "engine/fs/ext2/ext2io.h"
#include "engine/fs/ext2/ext2vol.h"

namespace {

// Blocks the inode tables are zeroed with at a time.
constexpr uint32_t kZeroRun = 8;
// lost+found gets this many blocks, so that a check finds room there.
constexpr int kLostFoundBlocks = 12;

// Bad blocks: none may lie in the superblock or the primary descriptors (or
// the block after them); those in a group's backup area are already counted
// in use; every one is marked in use.
errcode_t handle_bad_blocks(ext2_filsys fs, ext2_badblocks_list bb) {
  if (!bb) return 0;
  const blk_t first = fs->super->s_first_data_block;
  const blk_t mustBeGood = first + fs->desc_blocks + 1;
  for (blk_t b = first; b <= mustBeGood; ++b)
    if (ext2fs_badblocks_list_test(bb, b)) {
      dprintf("ext2Format: bad block %lu in the primary superblock or descriptors\n", static_cast<unsigned long>(b));
      return EXT2_ET_BASE;  // no table entry: 1100
    }
  for (dgrp_t g = 1; g < fs->group_desc_count; ++g) {
    const uint64_t groupBlock = uint64_t{first} + uint64_t{g} * fs->super->s_blocks_per_group;
    for (uint64_t j = 0; j <= fs->desc_blocks; ++j) {
      const uint64_t b = groupBlock + j;
      if (b >= ext2fs_blocks_count(fs->super) || !ext2fs_badblocks_list_test(bb, static_cast<blk_t>(b))) continue;
      ext2fs_bg_free_blocks_count_set(fs, g, ext2fs_bg_free_blocks_count(fs, g) + 1);
      ext2fs_group_desc_csum_set(fs, g);
      ext2fs_free_blocks_count_add(fs->super, 1);
    }
  }
  badblocks_iterate it = nullptr;
  errcode_t rc = ext2fs_badblocks_list_iterate_begin(bb, &it);
  if (rc) return rc;
  blk_t b = 0;
  while (ext2fs_badblocks_list_iterate(it, &b)) ext2fs_mark_block_bitmap2(fs->block_map, b);
  ext2fs_badblocks_list_iterate_end(it);
  return 0;
}

errcode_t write_inode_tables(ext2_filsys fs, PROGRESS* progress) {
  std::vector<uint8_t> zeros(size_t{kZeroRun} * fs->blocksize, 0);
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    if (progress) progress->Update(g * 100 / fs->group_desc_count, 0);
    const blk64_t table = ext2fs_inode_table_loc(fs, g);
    for (uint32_t done = 0; done < fs->inode_blocks_per_group;) {
      const uint32_t n = std::min<uint32_t>(kZeroRun, fs->inode_blocks_per_group - done);
      if (const errcode_t rc = io_channel_write_blk64(fs->io, table + done, static_cast<int>(n), zeros.data()))
        return rc;
      done += n;
    }
  }
  return 0;
}

errcode_t create_lost_and_found(ext2_filsys fs) {
  static const char kName[] = "lost+found";
  errcode_t rc = ext2fs_mkdir(fs, EXT2_ROOT_INO, 0, kName);
  if (rc) return rc;
  ext2_ino_t ino = 0;
  rc = ext2fs_lookup(fs, EXT2_ROOT_INO, kName, sizeof kName - 1, nullptr, &ino);
  for (int i = 1; !rc && i < kLostFoundBlocks; ++i) rc = ext2fs_expand_dir(fs, ino);
  return rc;
}

void reserve_inodes(ext2_filsys fs) {
  const ext2_ino_t firstIno = fs->super->s_rev_level == EXT2_GOOD_OLD_REV ? EXT2_GOOD_OLD_FIRST_INO
                                                                         : fs->super->s_first_ino;
  for (ext2_ino_t i = EXT2_ROOT_INO + 1; i < firstIno && i <= fs->super->s_inodes_count; ++i)
    ext2fs_inode_alloc_stats2(fs, i, +1, 0);
  ext2fs_mark_ib_dirty(fs);
}

errcode_t create_bad_block_inode(ext2_filsys fs, ext2_badblocks_list bb) {
  ext2fs_mark_inode_bitmap2(fs->inode_map, EXT2_BAD_INO);
  ext2fs_inode_alloc_stats2(fs, EXT2_BAD_INO, +1, 0);
  return ext2fs_update_bb_inode(fs, bb);
}

}  // namespace

int ext2Format(partition_info_tag* pi, const char* label, uint32_t testBad) {
  dprintf("\next2Format ...");
  if (!pi || !pi->pDisk) return KSERR_BAD_ARGUMENT;
  PROGRESS top(UIBRIDGE_CANCEL_ALLOWED);
  top.SetText(0);
  std::unique_ptr<EXT2_VOLUME> vol(new EXT2_VOLUME(pi));
  if (!vol) return KSERR_NO_MEMORY;
  int ret = vol->Init(0, 1024, 1);
  if (ret != 0) return ret;
  ext2_filsys fs = vol->fs;
  ext2_badblocks_list bb = nullptr;

  auto run = [&]() -> errcode_t {
    errcode_t rc = 0;
    {
      PROGRESS phase(UIBRIDGE_CANCEL_ALLOWED);
      phase.SetRange(0, 60);
      std::memset(fs->super->s_volume_name, 0, sizeof fs->super->s_volume_name);
      if (label) std::strncpy(reinterpret_cast<char*>(fs->super->s_volume_name), label, sizeof fs->super->s_volume_name);
      ext2fs_mark_super_dirty(fs);
      if (testBad) {
        BAD_SECT_LIST list;
        const int t = list.TestSects(vol->handle, 0, pi->ulSize, KSTXT_CHECKING_BAD_SECTORS, BAD_SECT_NO_LIMIT);
        if (t != 0) return t;
        if ((rc = ks_bsl_to_badblocks_list(&list, &bb, fs, 0)) != 0) return rc;
        if ((rc = handle_bad_blocks(fs, bb)) != 0) return rc;
      }
      phase.Update(100, 0);
    }
    {
      PROGRESS phase(UIBRIDGE_CANCEL_ALLOWED);
      phase.SetRange(60, 90);
      phase.SetText(KSTXT_EXT2_EXTENDING_ITABLE);
      if ((rc = ext2fs_allocate_tables(fs)) != 0) return rc;
      if ((rc = write_inode_tables(fs, &phase)) != 0) return rc;
      phase.Update(100, 0);
    }
    PROGRESS phase(UIBRIDGE_CANCEL_ALLOWED);
    phase.SetRange(90, 100);
    phase.SetText(KSTXT_EXT2_CREATING_STRUCTURES);
    if ((rc = ext2fs_mkdir(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, nullptr)) != 0) return rc;
    phase.Update(30, 0);
    if ((rc = create_lost_and_found(fs)) != 0) return rc;
    reserve_inodes(fs);
    if (!bb && (rc = ks_bsl_to_badblocks_list(nullptr, &bb, fs, 0)) != 0) return rc;
    if ((rc = create_bad_block_inode(fs, bb)) != 0) return rc;
    phase.Update(60, 0);
    const int closed = vol->UnInit();
    if (closed != 0) return closed;
    phase.Update(100, 0);
    return 0;
  };
  const errcode_t rc = run();
  if (bb) ext2fs_badblocks_list_free(bb);
  ret = ks_ext2_err_xlate(rc);
  if (ret == 0) {
    top.Done();
    pi->ucFsType = FS_EXT2;
  }
  // A failed format leaves a partly written file system: what was formatted
  // anyway.  The close of a half-built one is not wanted.
  if (vol->fs) {
    ext2fs_free(vol->fs);
    vol->fs = nullptr;
    vol->flags = 0;
  }
  dprintf("\next2Format complete (ksRet == %lu)", static_cast<unsigned long>(static_cast<uint32_t>(ret)));
  return ret;
}
