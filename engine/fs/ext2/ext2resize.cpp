// Growing and shrinking an ext2 file system in place.  The core works on two
// library handles of the volume: the old file system, which matches the disk,
// and a duplicate edited into the new one.  Blocks are copied to their new
// places before anything refers to them; inode tables move last, each moved
// table recorded in the old file system's descriptors at once.
//
// Before the first inode is rewritten the old superblock is marked as having
// errors: from then on a stop leaves a volume that asks for a check, and the
// new superblock (written last, clean) ends that state.  Cancelling is
// refused from then on.
#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "engine/core/disks/kspart.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/progress.h"
#include "engine/fs/ext2/ext2extent.h"
#include "engine/fs/ext2/ext2io.h"
#include "engine/fs/ext2/ext2progress.h"
#include "engine/fs/ext2/ext2vol.h"

namespace {

// The core's "no room" status (the used inodes or the moved blocks do not fit).
constexpr errcode_t kNoSpace = KSERR_EXT2_NO_SPACE;
// Returned by the progress hook to stop the run; the core hands it up like a failure, and
// ext2Resize translates it.
constexpr errcode_t kCancelRequested = KS_E2_BASE + 81;

// Passes reported through the hook.
constexpr int kPassExtendItable = 1;
constexpr int kPassBlockReloc = 2;
constexpr int kPassInodeScan = 3;
constexpr int kPassInodeRefUpd = 4;
constexpr int kPassMoveItable = 5;

// Text ids of the passes: base + pass - 1.
constexpr uint32_t kResizeTextBase = 284;
constexpr uint32_t kGrowTable[6] = {0, 0, 50, 75, 100, 100};
constexpr uint32_t kShrinkTable[6] = {0, 40, 55, 85, 85, 100};

// In this stage a copied block does not land on one the old file system has in use.
constexpr int kAvoidOld = 1;
// Entered once the whole range has been tried: blocks the old bitmap has in use may now be taken
// if the new one has them free.
constexpr int kDesperation = 2;

struct ext2_resize_struct;
using resize_progress_fn = errcode_t (*)(ext2_resize_struct* rfs, int pass, uint64_t done, uint64_t total);

// State of one run, shared by the passes. bmap is made by block_mover and used up by the inode
// scan; imap is made by the scan and used up by inode_ref_fix. The destructor takes what an early
// return leaves.
struct ext2_resize_struct {
  ext2_filsys old_fs = nullptr;
  ext2_filsys new_fs = nullptr;
  // Blocks get_new_block must not hand out, whatever the new block map says: those a shrink cuts
  // off, grown descriptor areas, and old inode tables that are still to be read.
  ext2fs_block_bitmap reserve_blocks = nullptr;
  // Blocks whose contents need a new place; block_mover copies those of them that the old block
  // map has in use.
  ext2fs_block_bitmap move_blocks = nullptr;
  ks_extent_table* bmap = nullptr;
  // Old to new inode numbers, created with the first inode that moves; null means that no
  // directory entry has to change.
  ks_extent_table* imap = nullptr;
  int64_t needed_blocks = 0;
  int flags = 0;
  // Holds one group's inode table. block_mover copies through it as well, so one read there may
  // not exceed inode_blocks_per_group blocks.
  std::vector<char> itable_buf;
  blk64_t new_blk = 0;
  int alloc_state = 0;
  resize_progress_fn progress = nullptr;
  E2_PROGRESS* prog = nullptr;
  // Set once the old superblock carries the error mark.
  bool marked = false;

  // The two handles are not freed here: on failure the old one still belongs to the caller, and
  // resize_fs deals with both.
  ~ext2_resize_struct() {
    if (reserve_blocks) ext2fs_free_block_bitmap(reserve_blocks);
    if (move_blocks) ext2fs_free_block_bitmap(move_blocks);
    ks_ext2fs_free_extent_table(bmap);
    ks_ext2fs_free_extent_table(imap);
  }
};

errcode_t Report(ext2_resize_struct* rfs, int pass, uint64_t done, uint64_t total) {
  return rfs->progress ? rfs->progress(rfs, pass, done, total) : 0;
}

uint64_t BlocksOf(ext2_filsys fs) { return ext2fs_blocks_count(fs->super); }

errcode_t AllocItableBuf(ext2_resize_struct* rfs) {
  if (rfs->itable_buf.empty())
    rfs->itable_buf.assign(size_t{rfs->old_fs->blocksize} * rfs->old_fs->inode_blocks_per_group, 0);
  return 0;
}

// ---------------------------------------------------------------------------

errcode_t adjust_superblock(ext2_resize_struct* rfs, uint64_t new_size) {
  // Gives the duplicate its new size and appends the new groups. The old handle is only read; what
  // reaches the disk here is the zeroed inode tables of groups the old file system does not have.
  ext2_filsys fs = rfs->new_fs, old_fs = rfs->old_fs;
  ext2fs_mark_super_dirty(fs);
  ext2fs_mark_bb_dirty(fs);
  ext2fs_mark_ib_dirty(fs);
  ext2_super_block* s = fs->super;
  const uint64_t bpg = s->s_blocks_per_group, first = s->s_first_data_block;
  // The division by bpg and the subtractions of first below rely on this test.
  if (bpg == 0 || new_size <= first) return EXT2_ET_TOOSMALL;
  ext2fs_blocks_count_set(s, new_size);

  uint64_t groups = 0;
  // A last group too small to be useful is dropped by cutting the count to a group boundary and
  // working everything out again. With 32,768 blocks per group, first at 0 and 512 inode table
  // blocks, 98,400 blocks leave 96 in a fourth group; the second turn runs with 98,304 blocks and
  // three full groups.
  for (int guard = 0;; ++guard) {
    const uint64_t blocks = ext2fs_blocks_count(s);
    if (blocks <= first || guard > 2) return EXT2_ET_TOOSMALL;
    groups = (blocks - first + bpg - 1) / bpg;
    if (groups == 0 || groups > 0xFFFFFFFFull) return EXT2_ET_TOOSMALL;
    const uint64_t descBlocks = (groups + EXT2_DESC_PER_BLOCK(s) - 1) / EXT2_DESC_PER_BLOCK(s);
    // The most a group can spend on itself: inode table, descriptors, and 3 for the superblock and
    // the two bitmaps, the same sum adj reaches below.
    const uint64_t overhead = fs->inode_blocks_per_group + descBlocks + 3;
    const uint64_t rem = (blocks - first) % bpg;
    fs->group_desc_count = static_cast<dgrp_t>(groups);
    fs->desc_blocks = static_cast<unsigned long>(descBlocks);
    if (groups == 1 && rem && rem < overhead) return EXT2_ET_TOOSMALL;
    // The 50 is the least room for contents a partial last group must offer. With a single group
    // the cut leaves nothing past first, and the next turn refuses the size.
    if (rem && rem < overhead + 50) {
      ext2fs_blocks_count_set(s, blocks - rem);
      continue;
    }
    break;
  }
  const uint64_t inodes = uint64_t{s->s_inodes_per_group} * groups;
  // Inode counts are 32 bits wide, so the cast below would lose the upper part of a larger
  // product.
  if (inodes > 0xFFFFFFFFull) return EXT2_ET_TOOSMALL;
  s->s_inodes_count = static_cast<uint32_t>(inodes);

  // Signed because a shrink makes it negative. If more blocks go than are free, the count is held
  // at 0 here; ks_ext2fs_calculate_summary_stats counts afresh later.
  const int64_t delta = static_cast<int64_t>(ext2fs_blocks_count(s)) - static_cast<int64_t>(BlocksOf(old_fs));
  const int64_t freeBlocks = static_cast<int64_t>(ext2fs_free_blocks_count(old_fs->super)) + delta;
  ext2fs_free_blocks_count_set(s, freeBlocks > 0 ? static_cast<uint64_t>(freeBlocks) : 0);
  // In 64 bits: a 32-bit product overflows past some 859 million blocks.
  const uint64_t percent = ext2fs_r_blocks_count(old_fs->super) * 100 / BlocksOf(old_fs);
  // The reserve keeps its whole percentage, rounded down: 4,999 of 100,000 blocks counts as 4
  // percent, which gives 8,000 of 200,000.
  ext2fs_r_blocks_count_set(s, percent * ext2fs_blocks_count(s) / 100);

  errcode_t rc = ext2fs_resize_inode_bitmap2(s->s_inodes_count, s->s_inodes_count, fs->inode_map);
  if (rc) return rc;
  // The block map extends to the end of the last group even when that group is partial: 3 groups
  // of 8,192 with first at 1 give 24,576.
  const uint64_t realEnd = bpg * groups + first - 1;
  rc = ext2fs_resize_block_bitmap2(ext2fs_blocks_count(s) - 1, realEnd, fs->block_map);
  if (rc) return rc;
  if (fs->desc_blocks != old_fs->desc_blocks) {
    rc = ext2fs_resize_mem(old_fs->desc_blocks * fs->blocksize, fs->desc_blocks * fs->blocksize, &fs->group_desc);
    if (rc) return rc;
    // The enlarged part of the array has no defined contents until it is cleared.
    if (fs->desc_blocks > old_fs->desc_blocks)
      std::memset(reinterpret_cast<char*>(fs->group_desc) + old_fs->desc_blocks * fs->blocksize, 0,
                  (fs->desc_blocks - old_fs->desc_blocks) * fs->blocksize);
  }
  // Each inode in use needs a number in the new range. Tested before this function's first write
  // to the disk.
  if (s->s_inodes_count < old_fs->super->s_inodes_count - old_fs->super->s_free_inodes_count) return kNoSpace;

  // The old last group: its blocks as they were and as they are now.
  if (fs->group_desc_count >= old_fs->group_desc_count) {
    auto lastSize = [&](ext2_filsys f) {
      const uint64_t r = (BlocksOf(f) - first) % bpg;
      return r ? r : bpg;
    };
    const uint64_t oldBlocks = lastSize(old_fs);
    const uint64_t newBlocks = fs->group_desc_count == old_fs->group_desc_count ? lastSize(fs) : bpg;
    const dgrp_t g = old_fs->group_desc_count - 1;
    // The group gains or loses the difference in its size: 5,000 free in a group of 6,000 blocks
    // become 7,192 when it grows to 8,192.
    ext2fs_bg_free_blocks_count_set(fs, g, static_cast<uint32_t>(ext2fs_bg_free_blocks_count(fs, g) + newBlocks - oldBlocks));
    ext2fs_group_desc_csum_set(fs, g);
  }
  if (fs->group_desc_count <= old_fs->group_desc_count) return 0;

  // New groups: their tables, zeroed inode tables.
  std::vector<char> zeros(size_t{fs->blocksize} * fs->inode_blocks_per_group, 0);
  const dgrp_t added = fs->group_desc_count - old_fs->group_desc_count;
  if ((rc = Report(rfs, kPassExtendItable, 0, added)) != 0) return rc;
  for (dgrp_t i = old_fs->group_desc_count; i < fs->group_desc_count; ++i) {
    // Locations of 0 tell ext2fs_allocate_group_table below that both bitmaps and the inode table
    // still need a place.
    std::memset(ext2fs_group_desc(fs, fs->group_desc, i), 0, EXT2_DESC_SIZE(s));
    const uint64_t groupBlock = first + uint64_t{i} * bpg;
    // Blocks the group spends on itself. With a superblock backup, 2 descriptor blocks and 512
    // inode table blocks this is 3 + 514 = 517; without the backup, 514.
    uint64_t adj = 0;
    if (ext2fs_bg_has_super(fs, i)) {
      for (uint64_t b = 0; b <= fs->desc_blocks; ++b) ext2fs_mark_block_bitmap2(fs->block_map, groupBlock + b);
      adj = 1 + fs->desc_blocks;
    }
    adj += 2 + fs->inode_blocks_per_group;
    const uint64_t numBlocks = i == fs->group_desc_count - 1 ? ext2fs_blocks_count(s) - groupBlock : bpg;
    ext2fs_free_blocks_count_set(s, ext2fs_free_blocks_count(s) - std::min<uint64_t>(adj, ext2fs_free_blocks_count(s)));
    s->s_free_inodes_count += s->s_inodes_per_group;
    ext2fs_bg_free_blocks_count_set(fs, i, static_cast<uint32_t>(numBlocks > adj ? numBlocks - adj : 0));
    ext2fs_bg_free_inodes_count_set(fs, i, s->s_inodes_per_group);
    ext2fs_bg_used_dirs_count_set(fs, i, 0);
    // Without a bitmap of its own the library searches and marks fs->block_map, so the superblock
    // and descriptor blocks must be marked before this call.
    if ((rc = ext2fs_allocate_group_table(fs, i, nullptr)) != 0) return rc;
    ext2fs_group_desc_csum_set(fs, i);
    // The place may hold leftovers of earlier use, which would be read as inodes once the group
    // belongs to the file system.
    rc = io_channel_write_blk64(fs->io, ext2fs_inode_table_loc(fs, i), static_cast<int>(fs->inode_blocks_per_group),
                                zeros.data());
    if (rc) return rc;
    io_channel_flush(fs->io);
    if ((rc = Report(rfs, kPassExtendItable, i - old_fs->group_desc_count + 1, added)) != 0) return rc;
  }
  io_channel_flush(fs->io);
  return 0;
}

// Every group's superblock backup and descriptors (where it has them), its
// bitmaps and its inode table.
errcode_t mark_table_blocks(ext2_filsys fs, ext2fs_block_bitmap* out) {
  ext2fs_block_bitmap bmap = nullptr;
  const errcode_t rc = ext2fs_allocate_block_bitmap(fs, "meta-data blocks", &bmap);
  if (rc) return rc;
  const uint64_t first = fs->super->s_first_data_block, bpg = fs->super->s_blocks_per_group;
  for (dgrp_t i = 0; i < fs->group_desc_count; ++i) {
    const uint64_t groupBlock = first + uint64_t{i} * bpg;
    if (ext2fs_bg_has_super(fs, i))
      for (uint64_t b = 0; b <= fs->desc_blocks; ++b) ext2fs_mark_block_bitmap2(bmap, groupBlock + b);
    const blk64_t table = ext2fs_inode_table_loc(fs, i);
    // A location of 0 means a table without a place and marks nothing.
    for (uint64_t b = 0; table && b < fs->inode_blocks_per_group; ++b) ext2fs_mark_block_bitmap2(bmap, table + b);
    if (ext2fs_block_bitmap_loc(fs, i)) ext2fs_mark_block_bitmap2(bmap, ext2fs_block_bitmap_loc(fs, i));
    if (ext2fs_inode_bitmap_loc(fs, i)) ext2fs_mark_block_bitmap2(bmap, ext2fs_inode_bitmap_loc(fs, i));
  }
  *out = bmap;
  return 0;
}

// True for a block the old file system uses for something other than its group tables. The range
// test comes first because b may lie past the old end after a grow.
bool InUseOld(ext2_resize_struct* rfs, ext2fs_block_bitmap meta, blk64_t b) {
  return b < BlocksOf(rfs->old_fs) && ext2fs_test_block_bitmap2(rfs->old_fs->block_map, b) &&
         !ext2fs_test_block_bitmap2(meta, b);
}

// Decides, without writing to the disk, what has to be copied and what the allocator must leave
// alone. block_mover then works from the two bitmaps filled here.
errcode_t blocks_to_move(ext2_resize_struct* rfs) {
  ext2_filsys fs = rfs->new_fs, old_fs = rfs->old_fs;
  // Both bitmaps are tested with block numbers of either file system, so they take the size of the
  // larger one.
  ext2_filsys larger = BlocksOf(old_fs) > BlocksOf(fs) ? old_fs : fs;
  errcode_t rc = ext2fs_allocate_block_bitmap(larger, "reserved blocks", &rfs->reserve_blocks);
  if (!rc) rc = ext2fs_allocate_block_bitmap(larger, "blocks to be moved", &rfs->move_blocks);
  if (rc) return rc;
  ext2fs_block_bitmap meta = nullptr;
  if ((rc = mark_table_blocks(old_fs, &meta)) != 0) return rc;
  std::unique_ptr<std::remove_pointer_t<ext2fs_block_bitmap>, void (*)(ext2fs_block_bitmap)> metaGuard(
      meta, ext2fs_free_block_bitmap);

  // The blocks a shrink cuts off.
  for (blk64_t b = BlocksOf(fs); b < BlocksOf(old_fs); ++b) {
    ext2fs_mark_block_bitmap2(rfs->reserve_blocks, b);
    if (InUseOld(rfs, meta, b)) {
      ext2fs_mark_block_bitmap2(rfs->move_blocks, b);
      ++rfs->needed_blocks;
    }
  }
  // With the same number of descriptor blocks no group table has to give way, and the cut-off
  // blocks above are all there is to move.
  if (old_fs->desc_blocks == fs->desc_blocks) return 0;

  const dgrp_t maxGroups = std::min(old_fs->group_desc_count, fs->group_desc_count);
  const uint64_t first = fs->super->s_first_data_block, bpg = fs->super->s_blocks_per_group;
  for (dgrp_t i = 0; i < maxGroups; ++i) {
    if (!ext2fs_bg_has_super(fs, i)) continue;
    const uint64_t groupBlock = first + uint64_t{i} * bpg;
    // The tail of each descriptor area becomes free: going from 3 descriptor blocks to 2 releases
    // groupBlock + 3.
    if (fs->desc_blocks < old_fs->desc_blocks) {
      for (uint64_t b = groupBlock + 1 + fs->desc_blocks; b < groupBlock + 1 + old_fs->desc_blocks; ++b) {
        ext2fs_unmark_block_bitmap2(fs->block_map, b);
        --rfs->needed_blocks;
      }
      continue;
    }
    // More descriptor blocks: the backup area grows over what followed it.
    for (uint64_t b = groupBlock; b < groupBlock + 1 + old_fs->desc_blocks; ++b)
      ext2fs_mark_block_bitmap2(rfs->reserve_blocks, b);
    for (uint64_t b = groupBlock + 1 + old_fs->desc_blocks; b < groupBlock + 1 + fs->desc_blocks; ++b) {
      ext2fs_mark_block_bitmap2(rfs->reserve_blocks, b);
      ext2fs_mark_block_bitmap2(fs->block_map, b);
      const blk64_t table = ext2fs_inode_table_loc(fs, i);
      // A table of this group that is in the way gives up its location and is placed again below;
      // other contents in use are marked for copying.
      if (b == ext2fs_block_bitmap_loc(fs, i)) {
        ext2fs_block_bitmap_loc_set(fs, i, 0);
      } else if (b == ext2fs_inode_bitmap_loc(fs, i)) {
        ext2fs_inode_bitmap_loc_set(fs, i, 0);
      } else if (table && b >= table && b < table + fs->inode_blocks_per_group) {
        // The first block hit gives up the whole table. For the following ones table is 0, and
        // InUseOld leaves them out because meta holds them.
        ext2fs_inode_table_loc_set(fs, i, 0);
      } else if (InUseOld(rfs, meta, b)) {
        ext2fs_mark_block_bitmap2(rfs->move_blocks, b);
      }
      ++rfs->needed_blocks;
    }
    if (ext2fs_inode_table_loc(fs, i) && ext2fs_inode_bitmap_loc(fs, i) && ext2fs_block_bitmap_loc(fs, i)) continue;

    // Some table lost its place: the others stay reserved, the library
    // places the missing ones.
    if (ext2fs_block_bitmap_loc(fs, i)) ext2fs_mark_block_bitmap2(rfs->reserve_blocks, ext2fs_block_bitmap_loc(fs, i));
    if (ext2fs_inode_bitmap_loc(fs, i)) ext2fs_mark_block_bitmap2(rfs->reserve_blocks, ext2fs_inode_bitmap_loc(fs, i));
    if (const blk64_t t = ext2fs_inode_table_loc(fs, i))
      for (uint64_t b = 0; b < fs->inode_blocks_per_group; ++b) ext2fs_mark_block_bitmap2(rfs->reserve_blocks, t + b);
    // The search goes by reserve_blocks, which does not tell where file contents lie, so a table
    // may be placed on top of some. The code below marks the new places in the block map and sends
    // such contents to move_blocks.
    if ((rc = ext2fs_allocate_group_table(fs, i, rfs->reserve_blocks)) != 0) return rc;
    ext2fs_group_desc_csum_set(fs, i);

    for (const bool blockMap : {true, false}) {
      const blk64_t was = blockMap ? ext2fs_block_bitmap_loc(old_fs, i) : ext2fs_inode_bitmap_loc(old_fs, i);
      const blk64_t now = blockMap ? ext2fs_block_bitmap_loc(fs, i) : ext2fs_inode_bitmap_loc(fs, i);
      if (was == now) continue;
      ext2fs_mark_block_bitmap2(fs->block_map, now);
      if (InUseOld(rfs, meta, now)) ext2fs_mark_block_bitmap2(rfs->move_blocks, now);
    }
    const blk64_t oldTable = ext2fs_inode_table_loc(old_fs, i), newTable = ext2fs_inode_table_loc(fs, i);
    if (oldTable == newTable) continue;
    rfs->needed_blocks += fs->inode_blocks_per_group;
    for (uint64_t b = 0; b < fs->inode_blocks_per_group; ++b) {
      ext2fs_mark_block_bitmap2(fs->block_map, newTable + b);
      if (InUseOld(rfs, meta, newTable + b)) ext2fs_mark_block_bitmap2(rfs->move_blocks, newTable + b);
      // The old table is read by the inode scan until it moves last.
      ext2fs_mark_block_bitmap2(rfs->reserve_blocks, oldTable + b);
    }
  }
  return 0;
}

void init_block_alloc(ext2_resize_struct* rfs) {
  rfs->alloc_state = kAvoidOld;
  rfs->new_blk = rfs->new_fs->super->s_first_data_block;
}

// The next block free in the new file system and not reserved; first those
// free in the old one too, then any.  0: none.
blk64_t get_new_block(ext2_resize_struct* rfs) {
  // new_blk moves forward within a stage, so a long run of calls costs one walk over the bitmaps
  // per stage instead of one per block.
  ext2_filsys fs = rfs->new_fs;
  const uint64_t end = BlocksOf(fs), oldEnd = BlocksOf(rfs->old_fs);
  for (;;) {
    if (rfs->new_blk >= end) {
      if (rfs->alloc_state == kDesperation) return 0;
      rfs->alloc_state = kDesperation;
      rfs->new_blk = fs->super->s_first_data_block;
      continue;
    }
    const blk64_t b = rfs->new_blk;
    if (ext2fs_test_block_bitmap2(fs->block_map, b) || ext2fs_test_block_bitmap2(rfs->reserve_blocks, b) ||
        (rfs->alloc_state == kAvoidOld && b < oldEnd && ext2fs_test_block_bitmap2(rfs->old_fs->block_map, b))) {
      ++rfs->new_blk;
      continue;
    }
    // new_blk stays on b: the caller must mark the block in the new block map, or the next call
    // returns it again.
    return b;
  }
}

// Works in two steps: every block to move first gets its new place in bmap, then the contents are
// copied extent by extent. Running out of room therefore shows before the first copy is made.
errcode_t block_mover(ext2_resize_struct* rfs) {
  ext2_filsys fs = rfs->new_fs, old_fs = rfs->old_fs;
  AllocItableBuf(rfs);
  errcode_t rc = ks_ext2fs_create_extent_table(&rfs->bmap, 0);
  if (rc) return rc;
  init_block_alloc(rfs);
  uint64_t toMove = 0;
  for (blk64_t b = old_fs->super->s_first_data_block; b < BlocksOf(old_fs); ++b) {
    if (!ext2fs_test_block_bitmap2(old_fs->block_map, b) || !ext2fs_test_block_bitmap2(rfs->move_blocks, b)) continue;
    const blk64_t nb = get_new_block(rfs);
    if (!nb) return kNoSpace;
    ext2fs_mark_block_bitmap2(fs->block_map, nb);
    if ((rc = ks_ext2fs_add_extent_entry(rfs->bmap, static_cast<uint32_t>(b), static_cast<uint32_t>(nb))) != 0)
      return rc;
    ++toMove;
  }
  if (toMove == 0) return 0;

  ks_ext2fs_iterate_extent(rfs->bmap, nullptr, nullptr, nullptr);
  if ((rc = Report(rfs, kPassBlockReloc, 0, toMove)) != 0) return rc;
  uint64_t moved = 0;
  // Limits a copy to what itable_buf holds: with 512 blocks in a table, an extent of 1,200 goes in
  // pieces of 512, 512 and 176.
  const uint32_t piece = std::max<uint32_t>(1, fs->inode_blocks_per_group);
  uint32_t from = 0, to = 0, size = 0;
  while (ks_ext2fs_iterate_extent(rfs->bmap, &from, &to, &size) && size) {
    while (size > 0) {
      const uint32_t c = std::min(size, piece);
      rc = io_channel_read_blk64(fs->io, from, static_cast<int>(c), rfs->itable_buf.data());
      if (!rc) rc = io_channel_write_blk64(fs->io, to, static_cast<int>(c), rfs->itable_buf.data());
      if (rc) return rc;
      size -= c;
      from += c;
      to += c;
      moved += c;
      if (rfs->progress) {
        // Flushed before the hook is asked, so that the blocks reported as moved are not still
        // held in the channel.
        io_channel_flush(fs->io);
        if ((rc = Report(rfs, kPassBlockReloc, moved, toMove)) != 0) return rc;
      }
    }
    io_channel_flush(fs->io);
  }
  return 0;
}

// ---------------------------------------------------------------------------

struct process_block_struct {
  ext2_resize_struct* rfs;
  ext2_ino_t ino;
  int is_dir;
  // Tells the scan that the iteration has rewritten the inode, which makes the scan's own copy out
  // of date.
  int changed;
  // The callback can only ask the library to abort; the reason travels here.
  errcode_t error;
};

// Called by the library for each block of an inode of the old handle. It swaps in the block's new
// number, and BLOCK_CHANGED makes the library store it.
int process_block(ext2_filsys fs, blk64_t* block_nr, e2_blkcnt_t blockcnt, blk64_t, int, void* priv) {
  auto* pb = static_cast<process_block_struct*>(priv);
  int ret = 0;
  if (pb->rfs->bmap) {
    const uint32_t nb = ks_ext2fs_extent_translate(pb->rfs->bmap, static_cast<uint32_t>(*block_nr));
    // A translation of 0 means the block keeps its place.
    if (nb) {
      *block_nr = nb;
      ret |= BLOCK_CHANGED;
      pb->changed = 1;
    }
  }
  // Negative counts are indirect blocks, which hold no directory entries. The number listed is the
  // new one, since block_mover has already copied the contents there.
  if (pb->is_dir && blockcnt >= 0) {
    const errcode_t rc = ext2fs_add_dir_block2(fs->dblist, pb->ino, *block_nr, blockcnt);
    if (rc) {
      pb->error = rc;
      ret |= BLOCK_ABORT;
    }
  }
  return ret;
}

errcode_t progress_callback(ext2_filsys fs, ext2_inode_scan, dgrp_t group, void* priv) {
  auto* rfs = static_cast<ext2_resize_struct*>(priv);
  // The scan reports after each group; after the last there is nothing left.
  if (group + 1 > rfs->old_fs->group_desc_count) return 0;
  io_channel_flush(fs->io);
  return Report(rfs, kPassInodeScan, group + 1, rfs->old_fs->group_desc_count);
}

// From here on inodes change on the disk: the old superblock asks for a check
// until the new one is written.
errcode_t MarkOldHasErrors(ext2_resize_struct* rfs) {
  if (rfs->marked) return 0;
  ext2_filsys old_fs = rfs->old_fs;
  old_fs->super->s_state &= static_cast<uint16_t>(~EXT2_VALID_FS);
  old_fs->super->s_state |= EXT2_ERROR_FS;
  // With this flag a flush leaves the backup superblocks and descriptors as they are.
  old_fs->flags |= EXT2_FLAG_MASTER_SB_ONLY;
  ext2fs_mark_super_dirty(old_fs);
  rfs->marked = true;
  return ext2fs_flush(old_fs);
}

// Walks the old file system's inodes through the old handle, as their tables have not moved yet.
// Block numbers go through bmap, directory blocks are listed in old_fs->dblist for inode_ref_fix,
// and inodes past the new range are copied to free numbers noted in imap.
errcode_t inode_scan_and_fix(ext2_resize_struct* rfs) {
  ext2_filsys fs = rfs->new_fs, old_fs = rfs->old_fs;
  if (old_fs->group_desc_count <= fs->group_desc_count && !rfs->bmap) return 0;

  // The scan's block iteration must take block numbers past the old end.
  const uint64_t oldBlocks = BlocksOf(old_fs);
  if (BlocksOf(fs) > oldBlocks) ext2fs_blocks_count_set(old_fs->super, BlocksOf(fs));
  // Puts the old count back on every way out, because the old superblock is written again while
  // inode tables move.
  struct Restore {
    ext2_filsys f;
    uint64_t n;
    ~Restore() { ext2fs_blocks_count_set(f->super, n); }
  } restore{old_fs, oldBlocks};

  ext2_inode_scan scan = nullptr;
  errcode_t rc = ext2fs_open_inode_scan(old_fs, 0, &scan);
  if (rc) return rc;
  std::unique_ptr<std::remove_pointer_t<ext2_inode_scan>, void (*)(ext2_inode_scan)> scanGuard(scan,
                                                                                              ext2fs_close_inode_scan);
  if (!old_fs->dblist && (rc = ext2fs_init_dblist(old_fs, nullptr)) != 0) return rc;
  // The library's block iteration needs room for one block of each level: single, double and
  // triple indirect.
  std::vector<char> blockBuf(size_t{old_fs->blocksize} * 3);
  if ((rc = Report(rfs, kPassInodeScan, 0, old_fs->group_desc_count)) != 0) return rc;
  ext2fs_set_inode_callback(scan, progress_callback, rfs);

  // The highest inode number that stays: 3 groups of 8,192 give 24,576, so inode 24,577 is the
  // first to move.
  const uint64_t startToMove = uint64_t{fs->group_desc_count} * fs->super->s_inodes_per_group;
  // The search for free numbers starts behind the reserved inodes and goes forward, each number
  // being marked once it is given out.
  ext2_ino_t newInode = EXT2_FIRST_INODE(fs->super);
  const uint64_t limit = uint64_t{old_fs->super->s_inodes_count} + 1;
  for (uint64_t guard = 0; guard <= limit; ++guard) {
    ext2_ino_t ino = 0;
    ext2_inode inode{};
    rc = ext2fs_get_next_inode(scan, &ino, &inode);
    if (rc) return rc;
    if (!ino) break;
    if (inode.i_links_count == 0) continue;
    process_block_struct pb{rfs, ino, LINUX_S_ISDIR(inode.i_mode) ? 1 : 0, 0, 0};
    // Device files and short symbolic links keep other data where the block numbers would be, and
    // translating that would damage them.
    if (ext2fs_inode_has_valid_blocks2(old_fs, &inode) && (rfs->bmap || pb.is_dir)) {
      rc = ext2fs_block_iterate3(old_fs, ino, 0, blockBuf.data(), process_block, &pb);
      if (!rc) rc = pb.error;
      if (rc) return rc;
    }
    if (ino <= startToMove) continue;

    // The inode lies in a group that goes: it takes a free number.
    while (newInode <= fs->super->s_inodes_count && ext2fs_test_inode_bitmap2(fs->inode_map, newInode)) ++newInode;
    if (newInode > fs->super->s_inodes_count) return kNoSpace;
    ext2fs_mark_inode_bitmap2(fs->inode_map, newInode);
    // The iteration stored new block numbers in the inode on the disk; copying the version read
    // before it would bring the old numbers back.
    if (pb.changed && (rc = ext2fs_read_inode(old_fs, ino, &inode)) != 0) return rc;
    if ((rc = ext2fs_write_inode(old_fs, newInode, &inode)) != 0) return rc;
    if (pb.is_dir) {
      const dgrp_t g = ext2fs_group_of_ino(fs, newInode);
      // Counted here because ks_ext2fs_calculate_summary_stats renews the block and inode counts
      // but not the directory counts.
      ext2fs_bg_used_dirs_count_set(fs, g, ext2fs_bg_used_dirs_count(fs, g) + 1);
      ext2fs_group_desc_csum_set(fs, g);
    }
    if (!rfs->imap && (rc = ks_ext2fs_create_extent_table(&rfs->imap, 0)) != 0) return rc;
    if ((rc = ks_ext2fs_add_extent_entry(rfs->imap, ino, newInode)) != 0) return rc;
  }
  io_channel_flush(fs->io);
  ks_ext2fs_free_extent_table(rfs->bmap);
  rfs->bmap = nullptr;
  return 0;
}

struct istruct {
  ext2_resize_struct* rfs;
  uint64_t num;
  uint64_t max;
  errcode_t error;
};

int check_and_change_inodes(ext2_ino_t, int, ext2_dir_entry* dirent, int offset, int, char*, void* priv) {
  auto* is = static_cast<istruct*>(priv);
  // Offset 0 is the start of a directory block, so num counts blocks, the same unit as max.
  if (offset == 0) {
    io_channel_flush(is->rfs->old_fs->io);
    if (const errcode_t rc = Report(is->rfs, kPassInodeRefUpd, ++is->num, is->max)) {
      is->error = rc;
      return DIRENT_ABORT;
    }
  }
  // An entry with inode 0 is unused and has nothing to translate.
  if (!dirent->inode) return 0;
  const uint32_t nb = ks_ext2fs_extent_translate(is->rfs->imap, dirent->inode);
  if (!nb) return 0;
  dirent->inode = nb;
  return DIRENT_CHANGED;
}

// Runs over the directory blocks listed by the scan and replaces the numbers of moved inodes,
// including those in the "." and ".." entries.
errcode_t inode_ref_fix(ext2_resize_struct* rfs) {
  if (!rfs->imap) return 0;
  istruct is{rfs, 0, rfs->old_fs->dblist ? ext2fs_dblist_count2(rfs->old_fs->dblist) : 0, 0};
  errcode_t rc = Report(rfs, kPassInodeRefUpd, 0, is.max);
  if (rc) return rc;
  // Empty entries are included so that a block beginning with one still reaches the callback at
  // offset 0 and is counted.
  if (rfs->old_fs->dblist)
    rc = ext2fs_dblist_dir_iterate(rfs->old_fs->dblist, DIRENT_FLAG_INCLUDE_EMPTY, nullptr, check_and_change_inodes,
                                   &is);
  // A failure inside the callback is kept in is.error and must be picked up separately.
  if (!rc) rc = is.error;
  ks_ext2fs_free_extent_table(rfs->imap);
  rfs->imap = nullptr;
  return rc;
}

// Free blocks and inodes of every group and in all, from the bitmaps.
errcode_t ks_ext2fs_calculate_summary_stats(ext2_filsys fs) {
  const uint64_t first = fs->super->s_first_data_block, end = BlocksOf(fs), bpg = fs->super->s_blocks_per_group;
  uint64_t totalFree = 0;
  // By now block_mover and the inode scan have marked what they gave out, so these counts replace
  // the running ones kept by adjust_superblock.
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    const uint64_t a = first + uint64_t{g} * bpg, b = std::min(end, a + bpg);
    uint32_t n = 0;
    for (uint64_t blk = a; blk < b; ++blk) n += !ext2fs_test_block_bitmap2(fs->block_map, blk);
    ext2fs_bg_free_blocks_count_set(fs, g, n);
    totalFree += n;
  }
  ext2fs_free_blocks_count_set(fs->super, totalFree);
  const uint64_t ipg = fs->super->s_inodes_per_group;
  uint64_t totalIfree = 0;
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    uint32_t n = 0;
    // Inode numbers start at 1: with 8,192 per group, group 1 holds 8,193 to 16,384.
    for (uint64_t i = 1; i <= ipg; ++i) {
      const uint64_t ino = uint64_t{g} * ipg + i;
      if (ino > fs->super->s_inodes_count) break;
      n += !ext2fs_test_inode_bitmap2(fs->inode_map, static_cast<ext2_ino_t>(ino));
    }
    ext2fs_bg_free_inodes_count_set(fs, g, n);
    // The checksum covers the descriptor's counts, so it is set after both of them.
    ext2fs_group_desc_csum_set(fs, g);
    totalIfree += n;
  }
  fs->super->s_free_inodes_count = static_cast<uint32_t>(totalIfree);
  ext2fs_mark_super_dirty(fs);
  return 0;
}

// Reads each table whole before writing it, since its old and new places may overlap. It comes
// after the inode passes, which still find the tables at their old places.
errcode_t move_itables(ext2_resize_struct* rfs) {
  ext2_filsys fs = rfs->new_fs, old_fs = rfs->old_fs;
  const dgrp_t maxGroups = std::min(old_fs->group_desc_count, fs->group_desc_count);
  AllocItableBuf(rfs);
  uint64_t toMove = 0;
  for (dgrp_t i = 0; i < maxGroups; ++i) toMove += ext2fs_inode_table_loc(old_fs, i) != ext2fs_inode_table_loc(fs, i);
  // With nothing to move, the new superblock is left for resize_fs to write when it closes the
  // handle.
  if (toMove == 0) return 0;
  errcode_t rc = Report(rfs, kPassMoveItable, 0, toMove);
  if (rc) return rc;
  old_fs->flags |= EXT2_FLAG_MASTER_SB_ONLY;

  const uint64_t ipb = fs->inode_blocks_per_group, size = ipb * fs->blocksize;
  char* buf = rfs->itable_buf.data();
  uint64_t moved = 0;
  for (dgrp_t i = 0; i < maxGroups; ++i) {
    const blk64_t oldBlk = ext2fs_inode_table_loc(old_fs, i), newBlk = ext2fs_inode_table_loc(fs, i);
    if (oldBlk == newBlk) continue;
    const int64_t diff = static_cast<int64_t>(newBlk) - static_cast<int64_t>(oldBlk);
    if ((rc = io_channel_read_blk64(fs->io, oldBlk, static_cast<int>(ipb), buf)) != 0) return rc;
    // Zero blocks at the table's end need no writing where the new table's
    // tail lies over the old table's zero tail.
    uint64_t zeros = 0;
    while (zeros < size && buf[size - 1 - zeros] == 0) ++zeros;
    const int64_t z = static_cast<int64_t>(zeros / fs->blocksize);
    // With 8 table blocks going from 100 to 102 and the last 5 of them zero, the first 3 are
    // written to 102 to 104. Blocks 105 to 107 are already zero from the old table, and the second
    // write clears 108 and 109.
    const bool shortcut = diff > 0 && diff < z;
    const uint64_t n = shortcut ? ipb - static_cast<uint64_t>(z) : ipb;
    rc = io_channel_write_blk64(fs->io, newBlk, static_cast<int>(n), buf);
    if (rc) {
      // The failed write may have run over part of the old table, which the descriptors still
      // name, so that part is put back from the buffer. The first failure is the one returned.
      io_channel_write_blk64(fs->io, oldBlk, static_cast<int>(n), buf);
      return rc;
    }
    if (shortcut) {
      rc = io_channel_write_blk64(fs->io, oldBlk + ipb, static_cast<int>(diff), buf + (ipb - diff) * fs->blocksize);
      if (rc) return rc;
    }
    ext2fs_inode_table_loc_set(old_fs, i, newBlk);
    ext2fs_group_desc_csum_set(old_fs, i);
    ext2fs_mark_super_dirty(old_fs);
    if (rfs->progress) {
      // Written before the next table moves, so that the descriptors on the disk name the place
      // where this one now lies.
      if ((rc = ext2fs_flush(old_fs)) != 0) return rc;
      if ((rc = Report(rfs, kPassMoveItable, ++moved, toMove)) != 0) return rc;
    }
  }
  return ext2fs_flush(fs);
}

errcode_t resize2fs_update_progress(ext2_resize_struct* rfs, int pass, uint64_t done, uint64_t total) {
  if (pass < 0 || pass > 5 || !rfs->prog) return 0;
  // The bars count in 32 bits; larger values are held at the maximum instead of wrapping.
  const uint32_t d = static_cast<uint32_t>(std::min<uint64_t>(done, 0xFFFFFFFFu));
  const uint32_t t = static_cast<uint32_t>(std::min<uint64_t>(total, 0xFFFFFFFFu));
  const int cancel = e2_update_progress(rfs->prog, pass, d, t);
  // Once inodes are being rewritten the run must finish: a stop would leave
  // them pointing at blocks the old bitmaps call free.
  return cancel && pass > 0 && pass < kPassInodeScan ? kCancelRequested : 0;
}

// The resize core: the old handle is freed and the new one closed on
// success; a failure leaves the old handle to the caller.
errcode_t resize_fs(ext2_filsys fs, uint64_t new_size, int flags, E2_PROGRESS* prog) {
  // The bitmaps must be loaded before the handle is duplicated: the passes compare the old maps
  // with the copies edited in the new handle.
  errcode_t rc = ext2fs_read_bitmaps(fs);
  if (rc) return rc;
  ext2_resize_struct rfs;
  rfs.old_fs = fs;
  rfs.flags = flags;
  rfs.prog = prog;
  rfs.progress = resize2fs_update_progress;
  if ((rc = ext2fs_dup_handle(fs, &rfs.new_fs)) != 0) return rc;
  // Gathers the steps behind one result, so that a failure in any of them reaches the clean-up of
  // the duplicate below.
  auto run = [&]() -> errcode_t {
    errcode_t r = adjust_superblock(&rfs, new_size);
    if (!r) r = blocks_to_move(&rfs);
    if (!r) r = block_mover(&rfs);
    if (r) return r;
    // Applies to sub-bars opened after this point, the first being that of the inode scan.
    if (prog) prog->noCancel = true;
    const bool inodesMove = fs->group_desc_count > rfs.new_fs->group_desc_count || rfs.bmap;
    bool tablesMove = false;
    for (dgrp_t i = 0; i < std::min(fs->group_desc_count, rfs.new_fs->group_desc_count); ++i)
      tablesMove |= ext2fs_inode_table_loc(fs, i) != ext2fs_inode_table_loc(rfs.new_fs, i);
    if ((inodesMove || tablesMove) && (r = MarkOldHasErrors(&rfs)) != 0) return r;
    if (!r) r = inode_scan_and_fix(&rfs);
    if (!r) r = inode_ref_fix(&rfs);
    if (!r) r = ks_ext2fs_calculate_summary_stats(rfs.new_fs);
    if (!r) r = move_itables(&rfs);
    // The new superblock keeps the state the volume had before the mark.
    if (!r) r = ext2fs_close_free(&rfs.new_fs);
    return r;
  };
  rc = run();
  if (rc) {
    // ext2fs_close_free clears the pointer, so this meets a duplicate that was not closed.
    // ext2fs_free drops it without writing its superblock.
    if (rfs.new_fs) ext2fs_free(rfs.new_fs);
    rfs.new_fs = nullptr;
    return rc;
  }
  // Freed rather than closed, as closing could write the old superblock over the new one.
  ext2fs_free(fs);
  return 0;
}

}  // namespace

// Opens the volume, lets resize_fs do the work and changes the partition's size around it; newSize
// is in sectors.
int ext2Resize(partition_info_tag* pi, uint32_t newSize, uint32_t) {
  dprintf("\next2Resize ...");
  if (!pi) return KSERR_BAD_ARGUMENT;
  // Declared before prog, which points to it, so that it outlives any sub-bar prog still owns on
  // return.
  PROGRESS top(UIBRIDGE_CANCEL_ALLOWED);
  top.SetText(0);
  E2_PROGRESS prog;
  prog.top = &top;
  prog.textBase = kResizeTextBase;
  std::unique_ptr<EXT2_VOLUME> vol(new EXT2_VOLUME(pi));
  if (!vol) return KSERR_NO_MEMORY;
  int ret = vol->Init();
  if (ret == 0) {
    // Rounded down to whole blocks: with 8 sectors per block, 1,000,007 sectors give 125,000
    // blocks, and the last 7 sectors stay outside the file system.
    const uint32_t newBlocks = newSize / vol->sectsPerBlock;
    const bool grow = newBlocks > vol->blockCount;
    prog.table = grow ? kGrowTable : kShrinkTable;
    if (newBlocks != vol->blockCount) {
      // A grow enlarges the partition first, since the core writes inode tables past the old end.
      if (grow) ret = ksResizePartition(pi, newSize);
      if (ret == 0) {
        const errcode_t rc = resize_fs(vol->fs, newBlocks, 0, &prog);
        ret = ks_ext2_err_xlate(rc);
        if (rc == 0) {
          // The core freed the old handle.
          vol->fs = nullptr;
          // The handle is gone, so the volume must no longer count as initialised when UnInit
          // runs.
          vol->flags &= ~EXT2_VOL_INITIALISED;
        }
      }
      // A shrink cuts the partition last, once the file system has left the sectors that go.
      if (ret == 0 && !grow) ret = ksResizePartition(pi, newSize);
    }
    // Closes a sub-bar left open by a pass that was cancelled or failed.
    e2_update_progress(&prog, 0, 0, 0);
    if (ret == 0) top.Done();
  }
  // Runs after a failure too, but its own status is returned only if everything before it
  // succeeded.
  const int closed = vol->UnInit();
  vol.reset();
  if (ret == 0) ret = closed;
  dprintf("\next2Resize complete (ksRet == %lu)", static_cast<unsigned long>(static_cast<uint32_t>(ret)));
  return ret;
}
