// ext2 check, pass 1: every inode once, in inode-table order; the maps of
// inodes and blocks in use, directories, link counts, the directory blocks
// and the directory information that the later passes work on.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "engine/core/kernel/ksdebug.h"
#include "engine/fs/ext2/e2check.h"

namespace {

// An inode whose indirect blocks are examined later, in the order of its
// first indirect block.
struct process_inode_block {
  // The whole inode is copied because the scan overwrites its own buffer with the next inode
  // before the batch is examined.
  ext2_ino_t ino;
  ext2_inode inode;
};

// State of one run of the pass, shared by the scan loop, the group callback and the block
// callbacks. The batch holds inodes still to be examined, so it has to be emptied through
// process_inodes before the maps count as complete.
struct Pass1 {
  ks_e2fsck_t ctx;
  ext2_filsys fs;
  std::vector<process_inode_block> batch;
  char* block_buf = nullptr;  // three blocks
  // Largest file size that the twelve direct and three indirect levels can map, indexed by the
  // superblock's s_log_block_size. ks_e2fsck_pass1 fills it and check_blocks compares against it.
  uint64_t max_sizes[4] = {};  // 1, 2, 4 and 8 KiB blocks
};

// What the block callbacks gather about one inode while ext2fs_block_iterate3 walks its block
// pointers. check_blocks compares the totals with the inode's own fields afterwards.
struct process_block_struct {
  Pass1* p1;
  ext2_ino_t ino;
  ext2_inode* inode;
  bool is_dir;
  bool clear = false;
  bool fragmented = false;
  // Counts data and indirect blocks alike, since i_blocks covers both; illegal blocks and holes
  // stay out.
  blk64_t num_blocks = 0;
  // Highest logical data block seen. The start value -1 means none, so that (last_block + 1)
  // blocks gives a needed size of 0.
  e2_blkcnt_t last_block = -1;
  // Physical block visited before this one; 0 means there is none yet, so the first block can't
  // count as a break.
  blk64_t previous_block = 0;
  uint32_t num_illegal_blocks = 0;
  bool suppress = false;
  problem_context* pctx;
};

uint32_t Now() { return static_cast<uint32_t>(std::time(nullptr)); }

// ---- the library's inode hooks: the inode under examination -----------------

ks_e2fsck_t Ctx(ext2_filsys fs) { return static_cast<ks_e2fsck_t>(fs->priv_data); }

// Gives the library's block iteration the pointers of the inode held in memory. For another inode,
// or with nothing stashed, the answer "not handled" makes the library fetch them itself.
errcode_t pass1_get_blocks(ext2_filsys fs, ext2_ino_t ino, blk_t* blocks) {
  ks_e2fsck_t ctx = Ctx(fs);
  if (!ctx || !ctx->stashed_inode || ino != ctx->stashed_ino) return EXT2_ET_CALLBACK_NOTHANDLED;
  for (int i = 0; i < EXT2_N_BLOCKS; ++i) blocks[i] = ctx->stashed_inode->i_block[i];
  return 0;
}

// Serves the stashed copy, which may already carry changes made during the examination, instead of
// a fresh read from disk.
errcode_t pass1_read_inode(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode) {
  ks_e2fsck_t ctx = Ctx(fs);
  if (!ctx || !ctx->stashed_inode || ino != ctx->stashed_ino) return EXT2_ET_CALLBACK_NOTHANDLED;
  *inode = *ctx->stashed_inode;
  return 0;
}

errcode_t pass1_write_inode(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode) {
  ks_e2fsck_t ctx = Ctx(fs);
  // Keeps the copy in memory in step with what the library is about to write. When the caller
  // passes the stashed inode itself there is nothing to copy.
  if (ctx && ctx->stashed_inode && ino == ctx->stashed_ino && inode != ctx->stashed_inode)
    *ctx->stashed_inode = *inode;
  // The library writes it to disk too.
  return EXT2_ET_CALLBACK_NOTHANDLED;
}

// Decides from the stashed mode, so the library needn't read the inode again just to learn whether
// it is a directory.
errcode_t pass1_check_directory(ext2_filsys fs, ext2_ino_t ino) {
  ks_e2fsck_t ctx = Ctx(fs);
  if (!ctx || !ctx->stashed_inode || ino != ctx->stashed_ino) return EXT2_ET_CALLBACK_NOTHANDLED;
  return LINUX_S_ISDIR(ctx->stashed_inode->i_mode) ? 0 : EXT2_ET_NO_DIRECTORY;
}

// A null hook returns the library to its own disk access. The hooks lean on the stash in the
// context, so they are on only while the pass maintains it.
void SetHooks(ext2_filsys fs, bool on) {
  fs->get_blocks = on ? pass1_get_blocks : nullptr;
  fs->check_directory = on ? pass1_check_directory : nullptr;
  fs->read_inode = on ? pass1_read_inode : nullptr;
  fs->write_inode = on ? pass1_write_inode : nullptr;
}

// ---- blocks ----------------------------------------------------------------------

void mark_block_used(ks_e2fsck_t ctx, blk64_t block) {
  // The first claim of a block goes into the found map, a further one into the duplicate map. The
  // fast bitmap calls skip the range check, so the caller must have ruled out blocks outside the
  // volume.
  if (ext2fs_fast_test_block_bitmap2(ctx->block_found_map, block)) {
    // The duplicate map is created at the first shared block. Its mere existence later tells
    // ks_e2fsck_pass1 that blocks are claimed more than once.
    if (!ctx->block_dup_map) {
      const errcode_t rc = ext2fs_allocate_block_bitmap(ctx->fs, "multiply claimed block map", &ctx->block_dup_map);
      if (rc) {
        problem_context pctx;
        clear_problem_context(&pctx);
        pctx.errcode = rc;
        pctx.num = 3;
        fix_problem(ctx, PR_1_ALLOCATE_BBITMAP_ERROR, &pctx);
        ctx->flags |= E2F_FLAG_ABORT;
        return;
      }
    }
    ext2fs_fast_mark_block_bitmap2(ctx->block_dup_map, block);
  } else {
    ext2fs_fast_mark_block_bitmap2(ctx->block_found_map, block);
  }
}

// Valid blocks run from s_first_data_block up to, but not including, the block count. With a first
// block of 1 and a count of 8192, blocks 1 to 8191 pass, while 0 and 8192 don't.
bool IllegalBlock(ext2_filsys fs, blk64_t blk) {
  return blk < fs->super->s_first_data_block || blk >= ext2fs_blocks_count(fs->super);
}

// Called by the library for each block pointer of an inode. A negative blockcnt marks an indirect
// block, zero and up is the logical position of a data block. BLOCK_CHANGED makes the library
// store the altered pointer, BLOCK_ABORT ends the walk.
int process_block(ext2_filsys fs, blk64_t* block_nr, e2_blkcnt_t blockcnt, blk64_t, int, void* priv) {
  auto* p = static_cast<process_block_struct*>(priv);
  ks_e2fsck_t ctx = p->p1->ctx;
  problem_context* pctx = p->pctx;
  const blk64_t blk = *block_nr;
  int ret = 0;

  if (blk == 0) {
    // A hole inside a directory's size: pass 2 decides about it.
    if (p->is_dir && blockcnt >= 0 &&
        static_cast<uint64_t>(blockcnt) * fs->blocksize < EXT2_I_SIZE(p->inode)) {
      // The hole is listed as block 0 at its logical position. In a directory of 4096 bytes with
      // 1024-byte blocks, a hole at position 3 starts at 3072 and is listed; one at position 4
      // starts at 4096 and is not.
      if (const errcode_t rc = ext2fs_add_dir_block2(fs->dblist, p->ino, 0, blockcnt)) {
        pctx->errcode = rc;
        fix_problem(ctx, PR_1_ADD_DBLOCK, pctx);
        ctx->flags |= E2F_FLAG_ABORT;
        return BLOCK_ABORT;
      }
    }
    return 0;
  }

  // Any step other than to the next physical block counts, indirect blocks included: 100, 101, 103
  // is fragmented. Holes return earlier and leave previous_block alone.
  if (p->previous_block && blk != p->previous_block + 1) p->fragmented = true;
  p->previous_block = blk;

  if (IllegalBlock(fs, blk)) {
    ++p->num_illegal_blocks;
    // Asked at the 12th, 24th and each further twelfth illegal block. A yes to the first question
    // gives up the whole inode through clear; a yes to the second ends these repeated questions
    // for this inode.
    if (!p->suppress && p->num_illegal_blocks % 12 == 0) {
      if (fix_problem(ctx, PR_1_TOO_MANY_BAD_BLOCKS, pctx)) {
        p->clear = true;
        return BLOCK_ABORT;
      }
      if (fix_problem(ctx, PR_1_SUPPRESS_MESSAGES, pctx)) p->suppress = true;
    }
    pctx->blk = blk;
    pctx->blkcount = blockcnt;
    if (fix_problem(ctx, PR_1_ILLEGAL_BLOCK_NUM, pctx)) {
      *block_nr = 0;
      ret = BLOCK_CHANGED;
    }
    // The context is shared with the later findings about this inode, so the block fields are set
    // back to their neutral values.
    pctx->blk = 0;
    pctx->blkcount = -1;
    return ret;
  }

  // Comes after the range test, because mark_block_used indexes the bitmap without checking.
  mark_block_used(ctx, blk);
  ++p->num_blocks;
  if (blockcnt >= 0) p->last_block = std::max(p->last_block, blockcnt);

  // Only data blocks of directories enter the list, each with its logical position; indirect
  // blocks hold pointers, not entries.
  if (p->is_dir && blockcnt >= 0) {
    if (const errcode_t rc = ext2fs_add_dir_block2(fs->dblist, p->ino, blk, blockcnt)) {
      pctx->errcode = rc;
      pctx->blk = blk;
      pctx->num = static_cast<uint64_t>(blockcnt);
      fix_problem(ctx, PR_1_ADD_DBLOCK, pctx);
      ctx->flags |= E2F_FLAG_ABORT;
      return BLOCK_ABORT;
    }
  }
  return ret;
}

// Removes the inode: no links, deleted now, out of the maps.
void ClearInode(ks_e2fsck_t ctx, ext2_ino_t ino, ext2_inode* inode, const char* why) {
  // The stored link count is set to 0 along with the inode's own, and both maps drop the inode, so
  // that the inode, the counts and the maps agree on its removal.
  inode->i_links_count = 0;
  ext2fs_icount_store(ctx->inode_link_info, ino, 0);
  inode->i_dtime = Now();
  ks_e2fsck_write_inode(ctx, ino, inode, why);
  ext2fs_unmark_inode_bitmap2(ctx->inode_dir_map, ino);
  ext2fs_unmark_inode_bitmap2(ctx->inode_used_map, ino);
}

// Walks the blocks of one inode, then compares size and sector count with what the walk found. The
// inode must be the stashed one, so that the library hooks serve this copy rather than the disk's.
void check_blocks(Pass1* p1, problem_context* pctx, ext2_ino_t ino, ext2_inode* inode) {
  ks_e2fsck_t ctx = p1->ctx;
  ext2_filsys fs = p1->fs;
  // Inodes whose i_block doesn't hold block numbers, such as devices, have nothing to walk.
  if (!ext2fs_inode_has_valid_blocks2(fs, inode)) return;

  process_block_struct pb{};
  pb.p1 = p1;
  pb.ino = ino;
  pb.inode = inode;
  pb.is_dir = LINUX_S_ISDIR(inode->i_mode);
  pb.pctx = pctx;
  pctx->ino = ino;
  // Holes are requested for directories only, since process_block does nothing with a hole in
  // another kind of inode.
  pctx->errcode = ext2fs_block_iterate3(fs, ino, pb.is_dir ? BLOCK_FLAG_HOLE : 0, p1->block_buf, process_block, &pb);
  // Tested before errcode: a callback that aborted the run has already raised its own finding, and
  // a second one for the same cause would add nothing.
  if (ks_e2fsck_stopped(ctx)) return;
  if (pctx->errcode) {
    fix_problem(ctx, PR_1_BLOCK_ITERATE, pctx);
    ctx->flags |= E2F_FLAG_ABORT;
    return;
  }
  // An inode with at least a full group's worth of blocks can't be expected to lie in one run, so
  // it is left out of the count.
  if (pb.fragmented && pb.num_blocks < fs->super->s_blocks_per_group) ++ctx->fs_fragmented;

  // The inode is read again before being cleared, as the walk may have changed it. The restart
  // flag doesn't count as stopped, so the scan goes on, but ks_e2fsck_run starts no further pass
  // while it is set.
  if (pb.clear) {
    ks_e2fsck_read_inode(ctx, ino, inode, "check_blocks");
    if (ks_e2fsck_stopped(ctx)) return;
    ClearInode(ctx, ino, inode, "check_blocks");
    ctx->flags |= E2F_FLAG_RESTART;
    return;
  }

  // i_blocks counts 512-byte units. A file with 13 data blocks of 1 KiB also needs one indirect
  // block, so 14 blocks give 28 sectors.
  const blk64_t sectors = pb.num_blocks * (fs->blocksize / 512);
  if (pb.is_dir && pb.num_blocks == 0) {
    if (fix_problem(ctx, PR_1_ZERO_LENGTH_DIR, pctx)) {
      ClearInode(ctx, ino, inode, "check_blocks");
      if (ctx->fs_directory_count) --ctx->fs_directory_count;
      return;
    }
  }

  // Values 1 to 4 record which size rule failed; the code below only asks whether it is nonzero.
  int bad_size = 0;
  uint64_t size = 0;
  const uint64_t bs = fs->blocksize;
  if (pb.is_dir) {
    size = inode->i_size;
    // A directory's size must be whole blocks and cover its last block, with room for preallocated
    // blocks on top. With 1 KiB blocks, last block 2 and 8 preallocated blocks, 3072 to 11264
    // bytes pass in steps of 1024.
    const uint64_t need = static_cast<uint64_t>(pb.last_block + 1) * bs;
    if (size % bs != 0 || size < need)
      bad_size = 1;
    else if (size > need + uint64_t{fs->super->s_prealloc_dir_blocks} * bs)
      bad_size = 2;
  } else {
    size = EXT2_I_SIZE(inode);
    const uint32_t idx = std::min<uint32_t>(3, static_cast<uint32_t>(fs->super->s_log_block_size));
    // A file must reach at least the start of its last block: with last block 5 of 1 KiB, 5000
    // bytes fails and 5120 passes. A larger size is accepted up to the mapping limit, since the
    // end of a file may be a hole.
    if (pb.last_block >= 0 && size < static_cast<uint64_t>(pb.last_block) * bs)
      bad_size = 3;
    else if (size > p1->max_sizes[idx])
      bad_size = 4;
  }
  if (bad_size) {
    // The proposed size ends with the last block found: last block 5 of 1 KiB gives 6144 bytes.
    pctx->num = static_cast<uint64_t>(pb.last_block + 1) * bs;
    if (fix_problem(ctx, PR_1_BAD_I_SIZE, pctx)) {
      inode->i_size = static_cast<uint32_t>(pctx->num);
      // In a directory these 32 bits hold the directory ACL, not the upper half of the size, so
      // they are left alone.
      if (!pb.is_dir) inode->i_size_high = static_cast<uint32_t>(pctx->num >> 32);
      ks_e2fsck_write_inode(ctx, ino, inode, "check_blocks");
    }
    pctx->num = static_cast<uint64_t>(-1);
  }
  if (!pb.is_dir && inode->i_size_high) ++ctx->large_files;
  if (inode->i_blocks != sectors) {
    pctx->num = sectors;
    if (fix_problem(ctx, PR_1_BAD_I_BLOCKS, pctx)) {
      inode->i_blocks = static_cast<uint32_t>(sectors);
      ks_e2fsck_write_inode(ctx, ino, inode, "check_blocks");
    }
    pctx->num = static_cast<uint64_t>(-1);
  }
}

// ---- the bad-block inode ---------------------------------------------------------

void bad_block_indirect(ks_e2fsck_t ctx, blk64_t blk) {
  problem_context pctx;
  clear_problem_context(&pctx);
  pctx.blk = blk;
  fix_problem(ctx, PR_1_BBINODE_BAD_METABLOCK, &pctx);
  ctx->flags |= E2F_FLAG_ABORT;
}

// Callback for the blocks listed in the bad-block inode. Its data blocks are the bad blocks
// themselves, so a free one is merely reserved. The inode comes first in the scan, when the found
// map holds little beyond the group tables.
int process_bad_block(ext2_filsys fs, blk64_t* block_nr, e2_blkcnt_t blockcnt, blk64_t, int, void* priv) {
  auto* p = static_cast<process_block_struct*>(priv);
  ks_e2fsck_t ctx = p->p1->ctx;
  problem_context* pctx = p->pctx;
  const blk64_t blk = *block_nr;
  if (!blk) return 0;
  pctx->blk = blk;
  pctx->blkcount = blockcnt;
  if (IllegalBlock(fs, blk)) {
    if (fix_problem(ctx, PR_1_BB_ILLEGAL_BLOCK_NUM, pctx)) {
      *block_nr = 0;
      return BLOCK_CHANGED;
    }
    return 0;
  }
  if (blockcnt < 0) {
    if (ext2fs_test_block_bitmap2(ctx->block_found_map, blk))
      bad_block_indirect(ctx, blk);
    else
      mark_block_used(ctx, blk);
    return 0;
  }
  ++ctx->fs_badblocks_count;
  if (!ext2fs_test_block_bitmap2(ctx->block_found_map, blk)) {
    ext2fs_mark_block_bitmap2(ctx->block_found_map, blk);
    return 0;
  }
  // In use already: a table of some group lies on a bad block.
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    blk64_t super = 0, old_desc = 0, new_desc = 0;
    blk_t used = 0;
    ext2fs_super_and_bgd_loc2(fs, g, &super, &old_desc, &new_desc, &used);
    const bool hasSuper = g == 0 || ext2fs_bg_has_super(fs, g);
    // The tests go from superblock to descriptors to bitmaps to inode table, and the first match
    // ends the search. Clearing the pointer, as offered for group 0, takes the block off the
    // bad-block list.
    if (hasSuper && blk == super) {
      if (g == 0) {
        if (fix_problem(ctx, PR_1_BAD_PRIMARY_SUPERBLOCK, pctx)) {
          *block_nr = 0;
          return BLOCK_CHANGED;
        }
        return 0;
      }
      fix_problem(ctx, PR_1_BAD_SUPERBLOCK, pctx);
      return 0;
    }
    // The descriptor copy is a run of desc_blocks: starting at 2 with 3 blocks it covers 2, 3 and
    // 4. An old_desc of 0 means the group has no copy at that place.
    if (hasSuper && old_desc && blk >= old_desc && blk < old_desc + fs->desc_blocks) {
      if (g == 0) {
        pctx->blk = *block_nr;
        if (fix_problem(ctx, PR_1_BAD_PRIMARY_GROUP_DESCRIPTOR, pctx)) {
          *block_nr = 0;
          return BLOCK_CHANGED;
        }
        return 0;
      }
      fix_problem(ctx, PR_1_BAD_GROUP_DESCRIPTORS, pctx);
      return 0;
    }
    pctx->group = g;
    if (blk == ext2fs_block_bitmap_loc(fs, g)) {
      if (fix_problem(ctx, PR_1_BB_BAD_BLOCK, pctx)) {
        ctx->invalid_block_bitmap_flag[g]++;
        ctx->invalid_bitmaps++;
      }
      return 0;
    }
    if (blk == ext2fs_inode_bitmap_loc(fs, g)) {
      if (fix_problem(ctx, PR_1_IB_BAD_BLOCK, pctx)) {
        ctx->invalid_inode_bitmap_flag[g]++;
        ctx->invalid_bitmaps++;
      }
      return 0;
    }
    const blk64_t it = ext2fs_inode_table_loc(fs, g);
    if (blk >= it && blk < it + fs->inode_blocks_per_group) return 0;  // the scan skips those inodes
    // The group didn't match, so its number is withdrawn; a finding raised after the loop then
    // names no group.
    pctx->group = static_cast<dgrp_t>(-1);
  }
  // Reached when the block is in use but no group's tables account for it.
  fix_problem(ctx, PR_1_PROGERR_CLAIMED_BLOCK, pctx);
  return 0;
}

// ---- the group tables -------------------------------------------------------------

void mark_table_blocks(ks_e2fsck_t ctx) {
  ext2_filsys fs = ctx->fs;
  problem_context pctx;
  clear_problem_context(&pctx);
  for (dgrp_t g = 0; g < fs->group_desc_count && !ks_e2fsck_stopped(ctx); ++g) {
    pctx.group = g;
    ext2fs_reserve_super_and_bgd(fs, g, ctx->block_found_map);
    ext2fs_reserve_super_and_bgd(fs, g, ctx->block_illegal_map);
    const blk64_t it = ext2fs_inode_table_loc(fs, g);
    if (it) {
      for (blk64_t b = it, i = 0; i < fs->inode_blocks_per_group; ++i, ++b) {
        // A table running past the end of the volume is cut off here, which keeps the bitmap calls
        // in range.
        if (b >= ext2fs_blocks_count(fs->super)) break;
        if (ext2fs_test_block_bitmap2(ctx->block_found_map, b)) {
          pctx.blk = b;
          if (fix_problem(ctx, PR_1_ITABLE_CONFLICT, &pctx)) {
            ctx->invalid_inode_table_flag[g]++;
            ctx->invalid_bitmaps++;
          }
        } else {
          ext2fs_mark_block_bitmap2(ctx->block_found_map, b);
          ext2fs_mark_block_bitmap2(ctx->block_illegal_map, b);
        }
      }
    }
    struct {
      blk64_t loc;
      uint32_t problem;
      int* flags;
    } const maps[] = {{ext2fs_block_bitmap_loc(fs, g), PR_1_BB_CONFLICT, ctx->invalid_block_bitmap_flag},
                      {ext2fs_inode_bitmap_loc(fs, g), PR_1_IB_CONFLICT, ctx->invalid_inode_bitmap_flag}};
    for (const auto& m : maps) {
      // A location of 0 or one outside the volume has no bit in the map and is passed over.
      if (!m.loc || m.loc >= ext2fs_blocks_count(fs->super)) continue;
      if (ext2fs_test_block_bitmap2(ctx->block_found_map, m.loc)) {
        pctx.blk = m.loc;
        if (fix_problem(ctx, m.problem, &pctx)) {
          m.flags[g]++;
          ctx->invalid_bitmaps++;
        }
      } else {
        ext2fs_mark_block_bitmap2(ctx->block_found_map, m.loc);
        ext2fs_mark_block_bitmap2(ctx->block_illegal_map, m.loc);
      }
    }
  }
}

// ---- the batch ----------------------------------------------------------------------

void process_inodes(Pass1* p1, problem_context* pctx) {
  ks_e2fsck_t ctx = p1->ctx;
  if (p1->batch.empty()) return;
  const ext2_ino_t old_ino = ctx->stashed_ino;
  ext2_inode* const old_inode = ctx->stashed_inode;
  // Sorting by indirect block makes the reads of those blocks run forward across the disk. Entries
  // without a single indirect block have 0 there and come first; equal keys keep their scan order.
  std::stable_sort(p1->batch.begin(), p1->batch.end(), [](const process_inode_block& a, const process_inode_block& b) {
    return a.inode.i_block[EXT2_IND_BLOCK] < b.inode.i_block[EXT2_IND_BLOCK];
  });
  for (process_inode_block& e : p1->batch) {
    if (ks_e2fsck_stopped(ctx)) break;
    // The hooks answer only for the stashed inode, so the stash has to move to each entry before
    // its blocks are walked.
    ctx->stashed_ino = e.ino;
    ctx->stashed_inode = &e.inode;
    pctx->inode = &e.inode;
    check_blocks(p1, pctx, e.ino, &e.inode);
  }
  p1->batch.clear();
  ctx->stashed_ino = old_ino;
  ctx->stashed_inode = old_inode;
}

// The library calls this when the scan has finished a group. The pending batch is examined before
// progress is reported, and a cancel travels back as the result of ext2fs_get_next_inode, where
// ScanLoop turns it into the cancel flag.
errcode_t scan_callback(ext2_filsys fs, ext2_inode_scan, dgrp_t group, void* priv) {
  auto* p1 = static_cast<Pass1*>(priv);
  problem_context pctx;
  clear_problem_context(&pctx);
  process_inodes(p1, &pctx);
  if (ks_e2fsck_progress(p1->ctx, 1, group + 1, fs->group_desc_count)) return EXT2_ET_CANCEL_REQUESTED;
  return 0;
}

void handle_fs_bad_blocks(ks_e2fsck_t ctx) {
  // Moving a group's tables needs a yes that the table never gives to the
  // problems that mark them invalid; without one the tables stay.
  dprintf("ext2 check: %lu invalid group tables left in place\n", static_cast<unsigned long>(ctx->invalid_bitmaps));
  ctx->invalid_bitmaps = 0;
}

// On failure the number tells in the finding which of the maps couldn't be made, and the run is
// aborted. A caller that gets false must return without touching the map.
bool AllocInodeMap(ks_e2fsck_t ctx, const char* what, ext2fs_inode_bitmap* map, uint64_t number) {
  problem_context pctx;
  clear_problem_context(&pctx);
  pctx.errcode = ext2fs_allocate_inode_bitmap(ctx->fs, what, map);
  if (!pctx.errcode) return true;
  pctx.num = number;
  fix_problem(ctx, PR_1_ALLOCATE_IBITMAP_ERROR, &pctx);
  ctx->flags |= E2F_FLAG_ABORT;
  return false;
}

bool AllocBlockMap(ks_e2fsck_t ctx, const char* what, ext2fs_block_bitmap* map, uint64_t number) {
  problem_context pctx;
  clear_problem_context(&pctx);
  pctx.errcode = ext2fs_allocate_block_bitmap(ctx->fs, what, map);
  if (!pctx.errcode) return true;
  pctx.num = number;
  fix_problem(ctx, PR_1_ALLOCATE_BBITMAP_ERROR, &pctx);
  ctx->flags |= E2F_FLAG_ABORT;
  return false;
}

void MarkBad(ks_e2fsck_t ctx, ext2_ino_t ino) {
  // The map is made when the first such inode appears, so a null map means that none has been
  // marked.
  if (!ctx->inode_bad_map && !AllocInodeMap(ctx, "bad inode map", &ctx->inode_bad_map, 3)) return;
  ext2fs_mark_inode_bitmap2(ctx->inode_bad_map, ino);
}

// Fields of the inode bytes that ext2 leaves to other systems: a fragment
// address, a fragment number and size (bytes 116 and 117 of the inode).
bool HasFragments(const ext2_filsys fs, const ext2_inode& inode) {
  if (inode.i_faddr) return true;
  if (fs->super->s_creator_os > 2) return false;
  // The two bytes are read by offset from a raw copy, independent of how the library's structure
  // names that area.
  uint8_t raw[sizeof(ext2_inode)];
  std::memcpy(raw, &inode, sizeof raw);
  return raw[116] != 0 || raw[117] != 0;
}

void ScanLoop(Pass1* p1, ext2_inode_scan scan, problem_context* pctx) {
  ks_e2fsck_t ctx = p1->ctx;
  ext2_filsys fs = p1->fs;
  ext2_inode inode{};
  ext2_ino_t ino = 0;
  const ext2_ino_t first_ino = EXT2_FIRST_INODE(fs->super);
  // The hooks see the buffer that the scan fills. It is local to this function, so the caller must
  // clear the pointer once the scan is over.
  ctx->stashed_inode = &inode;
  // The scan visits each inode once; the bound is the volume's inode count.
  for (uint64_t guard = 0; guard <= uint64_t{fs->super->s_inodes_count}; ++guard) {
    // The loop allows one turn more than there are inodes, for the call that reports the end: 16
    // inodes take 17 calls, the last giving inode 0.
    errcode_t rc = ext2fs_get_next_inode(scan, &ino, &inode);
    // The inode's bytes lie on a bad block and can't be judged. It is marked as used, so that it
    // doesn't pass for a free inode, and skipped before any field is looked at.
    if (rc == EXT2_ET_BAD_BLOCK_IN_INODE_TABLE) {
      if (!ctx->inode_bb_map && !AllocInodeMap(ctx, "inode in bad block map", &ctx->inode_bb_map, 4)) return;
      ext2fs_mark_inode_bitmap2(ctx->inode_bb_map, ino);
      ext2fs_mark_inode_bitmap2(ctx->inode_used_map, ino);
      continue;
    }
    if (rc == EXT2_ET_CANCEL_REQUESTED) {
      ctx->flags |= E2F_FLAG_CANCEL;
      return;
    }
    if (rc) {
      pctx->errcode = rc;
      fix_problem(ctx, PR_1_ISCAN_ERROR, pctx);
      ctx->flags |= E2F_FLAG_ABORT;
      return;
    }
    if (!ino) return;
    if (ks_e2fsck_stopped(ctx)) return;
    ctx->stashed_ino = ino;
    clear_problem_context(pctx);
    pctx->ino = ino;
    pctx->inode = &inode;

    // Only nonzero counts are stored; the count structure reports 0 for an inode without an entry.
    if (inode.i_links_count) {
      if ((pctx->errcode = ext2fs_icount_store(ctx->inode_link_info, ino, inode.i_links_count)) != 0) {
        pctx->num = inode.i_links_count;
        fix_problem(ctx, PR_1_ICOUNT_STORE, pctx);
        ctx->flags |= E2F_FLAG_ABORT;
        return;
      }
    }

    // The bad-block inode has its own callback, because its blocks are defects to reserve rather
    // than contents of a file.
    if (ino == EXT2_BAD_INO) {
      process_block_struct pb{};
      pb.p1 = p1;
      pb.ino = ino;
      pb.inode = &inode;
      pb.pctx = pctx;
      pctx->errcode = ext2fs_block_iterate3(fs, ino, 0, p1->block_buf, process_bad_block, &pb);
      if (ks_e2fsck_stopped(ctx)) return;
      if (pctx->errcode) {
        fix_problem(ctx, PR_1_BLOCK_ITERATE, pctx);
        ctx->flags |= E2F_FLAG_ABORT;
        return;
      }
      ext2fs_mark_inode_bitmap2(ctx->inode_used_map, ino);
      clear_problem_context(pctx);
      continue;
    }

    // The root gets two extra tests and then goes on through the ordinary path below, so it is
    // also entered as a directory.
    if (ino == EXT2_ROOT_INO) {
      if (!LINUX_S_ISDIR(inode.i_mode)) {
        if (fix_problem(ctx, PR_1_ROOT_NO_DIR, pctx)) {
          inode.i_dtime = Now();
          inode.i_links_count = 0;
          ext2fs_icount_store(ctx->inode_link_info, ino, 0);
          ks_e2fsck_write_inode(ctx, ino, &inode, "pass1");
        }
      }
      if (inode.i_dtime && inode.i_links_count) {
        if (fix_problem(ctx, PR_1_ROOT_DTIME, pctx)) {
          inode.i_dtime = 0;
          ks_e2fsck_write_inode(ctx, ino, &inode, "pass1");
        }
      }
      if (ks_e2fsck_stopped(ctx)) return;
    } else if (ino < first_ino) {
      ext2fs_mark_inode_bitmap2(ctx->inode_used_map, ino);
      // The boot loader inode may have any type but a directory; the other reserved inodes are
      // expected to have mode 0.
      const bool bad = ino == EXT2_BOOT_LOADER_INO ? LINUX_S_ISDIR(inode.i_mode) : inode.i_mode != 0;
      if (bad && fix_problem(ctx, PR_1_RESERVED_BAD_MODE, pctx)) {
        inode.i_mode = 0;
        ks_e2fsck_write_inode(ctx, ino, &inode, "pass1");
      }
      check_blocks(p1, pctx, ino, &inode);
      if (ks_e2fsck_stopped(ctx)) return;
      continue;
    }

    // An inode without links is free and stays out of the maps. One with a mode but no deletion
    // time was not properly deleted; one with mode 0 raises nothing.
    if (!inode.i_links_count) {
      if (!inode.i_dtime && inode.i_mode) {
        if (fix_problem(ctx, PR_1_ZERO_DTIME, pctx)) {
          inode.i_dtime = Now();
          ks_e2fsck_write_inode(ctx, ino, &inode, "pass1");
        }
      }
      if (ks_e2fsck_stopped(ctx)) return;
      continue;
    }

    // The link count wins over the deletion time: an inode with links is in use, so it is the time
    // that gets cleared.
    if (inode.i_dtime) {
      if (fix_problem(ctx, PR_1_SET_DTIME, pctx)) {
        inode.i_dtime = 0;
        ks_e2fsck_write_inode(ctx, ino, &inode, "pass1");
      }
      if (ks_e2fsck_stopped(ctx)) return;
    }
    ext2fs_mark_inode_bitmap2(ctx->inode_used_map, ino);
    if (HasFragments(fs, inode) || inode.i_file_acl ||
        (LINUX_S_ISDIR(inode.i_mode) && inode.i_size_high))
      MarkBad(ctx, ino);

    bool examineBlocks = true;
    if (LINUX_S_ISDIR(inode.i_mode)) {
      ext2fs_mark_inode_bitmap2(ctx->inode_dir_map, ino);
      ks_e2fsck_add_dir_info(ctx, ino, 0);
      ++ctx->fs_directory_count;
    } else if (LINUX_S_ISREG(inode.i_mode)) {
      ++ctx->fs_regular_count;
    } else if (LINUX_S_ISCHR(inode.i_mode) && ks_e2fsck_pass1_check_device_inode(&inode)) {
      ++ctx->fs_chardev_count;
    } else if (LINUX_S_ISBLK(inode.i_mode) && ks_e2fsck_pass1_check_device_inode(&inode)) {
      ++ctx->fs_blockdev_count;
    } else if (LINUX_S_ISLNK(inode.i_mode)) {
      ++ctx->fs_symlinks_count;
      // Without allocated blocks the link's target text sits in i_block itself. Walking it would
      // take the characters for block numbers.
      if (!inode.i_blocks) {
        ++ctx->fs_fast_symlinks_count;
        examineBlocks = false;
      }
    } else if (LINUX_S_ISFIFO(inode.i_mode)) {
      ++ctx->fs_fifo_count;
    } else if (LINUX_S_ISSOCK(inode.i_mode)) {
      ++ctx->fs_sockets_count;
    } else {
      // Also reached by a device inode that fails ks_e2fsck_pass1_check_device_inode.
      MarkBad(ctx, ino);
    }
    if (ks_e2fsck_stopped(ctx)) return;
    if (!examineBlocks) continue;

    if (inode.i_block[EXT2_IND_BLOCK]) ++ctx->fs_ind_count;
    if (inode.i_block[EXT2_DIND_BLOCK]) ++ctx->fs_dind_count;
    if (inode.i_block[EXT2_TIND_BLOCK]) ++ctx->fs_tind_count;
    // Inodes with indirect blocks wait in the batch, since their walk needs further reads that are
    // cheaper in disk order. The others are examined at once from the pointers already in memory.
    if (inode.i_block[EXT2_IND_BLOCK] || inode.i_block[EXT2_DIND_BLOCK] || inode.i_block[EXT2_TIND_BLOCK]) {
      p1->batch.push_back({ino, inode});
      if (p1->batch.size() >= static_cast<size_t>(ctx->process_inode_size)) process_inodes(p1, pctx);
    } else {
      check_blocks(p1, pctx, ino, &inode);
    }
    if (ks_e2fsck_stopped(ctx)) return;
  }
}

}  // namespace

// The header states the rule; the loop covers i_block entries 4 to 14 and a single nonzero one is
// enough to fail.
int ks_e2fsck_pass1_check_device_inode(const ext2_inode* inode) {
  if (inode->i_flags & EXT2_IMMUTABLE_FL)
    for (int i = 4; i < EXT2_N_BLOCKS; ++i)
      if (inode->i_block[i]) return 0;
  return 1;
}

void ks_e2fsck_pass1(ks_e2fsck_t ctx) {
  ext2_filsys fs = ctx->fs;
  problem_context pctx;
  clear_problem_context(&pctx);
  if (!(ctx->options & E2F_OPT_QUIET)) fix_problem(ctx, PR_1_PASS_HEADER, &pctx);

  Pass1 p1{ctx, fs, {}, nullptr, {}};
  for (int i = 0; i < 4; ++i) {
    const uint64_t bs = 1024u << i, b = bs / 4;
    // Each indirect block holds bs / 4 pointers. For 1 KiB blocks b is 256, which gives 16843020
    // blocks and a limit of 17247252479 bytes.
    p1.max_sizes[i] = (12 + b + b * b + b * b * b) * bs - 1;
  }

  if (!AllocInodeMap(ctx, "in-use inode map", &ctx->inode_used_map, 1)) return;
  if (!AllocInodeMap(ctx, "directory inode map", &ctx->inode_dir_map, 2)) return;
  if (!AllocBlockMap(ctx, "in-use block map", &ctx->block_found_map, 1)) return;
  if (!AllocBlockMap(ctx, "illegal block map", &ctx->block_illegal_map, 2)) return;
  if ((pctx.errcode = ext2fs_create_icount2(fs, 0, 0, nullptr, &ctx->inode_link_info)) != 0) {
    fix_problem(ctx, PR_1_ALLOCATE_ICOUNT, &pctx);
    ctx->flags |= E2F_FLAG_ABORT;
    return;
  }
  // process_block adds to this list, so entries left from before would mix with those of this run.
  if (fs->dblist) {
    ext2fs_free_dblist(fs->dblist);
    fs->dblist = nullptr;
  }
  if ((pctx.errcode = ext2fs_init_dblist(fs, nullptr)) != 0) {
    fix_problem(ctx, PR_1_ALLOCATE_DBCOUNT, &pctx);
    ctx->flags |= E2F_FLAG_ABORT;
    return;
  }
  const size_t groups = fs->group_desc_count;
  ctx->invalid_inode_bitmap_flag =
      static_cast<int*>(ks_e2fsck_allocate_memory(ctx, groups * sizeof(int), "invalid inode bitmap flags"));
  ctx->invalid_block_bitmap_flag =
      static_cast<int*>(ks_e2fsck_allocate_memory(ctx, groups * sizeof(int), "invalid block bitmap flags"));
  ctx->invalid_inode_table_flag =
      static_cast<int*>(ks_e2fsck_allocate_memory(ctx, groups * sizeof(int), "invalid inode table flags"));
  if (ks_e2fsck_stopped(ctx)) return;

  // Has to precede the scan: process_bad_block and mark_block_used recognize a clash with a group
  // table only by bits already set here.
  mark_table_blocks(ctx);
  if (ks_e2fsck_stopped(ctx)) return;
  // ext2fs_block_iterate3 needs one block of buffer for each level of indirection.
  p1.block_buf = static_cast<char*>(ks_e2fsck_allocate_memory(ctx, size_t{fs->blocksize} * 3, "block interate buffer"));
  if (!p1.block_buf) return;
  p1.batch.reserve(static_cast<size_t>(ctx->process_inode_size));

  // The hooks go on only after the early returns above, so none of those can leave them installed.
  SetHooks(fs, true);
  ext2_inode_scan scan = nullptr;
  pctx.errcode = ext2fs_open_inode_scan(fs, ctx->inode_buffer_blocks, &scan);
  if (pctx.errcode) {
    fix_problem(ctx, PR_1_ISCAN_ERROR, &pctx);
    ctx->flags |= E2F_FLAG_ABORT;
  } else {
    ext2fs_inode_scan_flags(scan, EXT2_SF_SKIP_MISSING_ITABLE, 0);
    ext2fs_set_inode_callback(scan, scan_callback, &p1);
    if (ks_e2fsck_progress(ctx, 1, 0, fs->group_desc_count))
      ctx->flags |= E2F_FLAG_CANCEL;
    else
      ScanLoop(&p1, scan, &pctx);
    // Examines what is still in the batch after the scan, while the hooks are on and the scan is
    // open. After an abort or cancel the rest is dropped.
    if (!ks_e2fsck_stopped(ctx)) process_inodes(&p1, &pctx);
    ext2fs_close_inode_scan(scan);
    // The stash pointed at ScanLoop's local buffer, which no longer exists.
    ctx->stashed_ino = 0;
    ctx->stashed_inode = nullptr;
  }

  if (!ks_e2fsck_stopped(ctx)) {
    if (ctx->invalid_bitmaps) handle_fs_bad_blocks(ctx);
    // Skipped when a restart is pending, because the maps then still contain the blocks of an
    // inode that was cleared.
    if (!(ctx->flags & E2F_FLAG_RESTART) && ctx->block_dup_map) {
      // No repair for shared blocks: the finding stops the check.
      clear_problem_context(&pctx);
      fix_problem(ctx, PR_1_DUP_BLOCKS, &pctx);
      fatal_error(ctx, "blocks claimed by more than one inode");
    }
  }
  // Cleanup for both the finished and the stopped scan. With the hooks off, the library reads and
  // writes inodes by itself again.
  p1.batch.clear();
  SetHooks(fs, false);
  ext2fs_free_mem(&p1.block_buf);
  if (ctx->block_illegal_map) ext2fs_free_block_bitmap(ctx->block_illegal_map);
  ctx->block_illegal_map = nullptr;

  // A file past 2 GiB needs the large-file feature.  A volume without such
  // files keeps the feature as it is: the check writes nothing to a sound
  // volume.
  if (!ks_e2fsck_stopped(ctx) && ctx->large_files &&
      !ext2fs_has_feature_large_file(fs->super)) {
    clear_problem_context(&pctx);
    if (fix_problem(ctx, PR_1_FEATURE_LARGE_FILES, &pctx)) {
      ext2fs_set_feature_large_file(fs->super);
      ext2fs_mark_super_dirty(fs);
    }
  }
}
