// ext2 check, passes 2 to 5: directory entries, connectivity of the
// directory tree, link counts against references, and the bitmaps and free
// counts on disk against what pass 1 found.
//
// Reconnecting to lost+found, rebuilding the root and filling directory holes
// follow only a yes that the problem table never gives: those findings are
// logged and stop the check, and nothing is rebuilt.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/ext2/e2check.h"
#include "engine/fs/ext2/ext2vol.h"

namespace {

// Cut to 32 bits because i_dtime, the field both callers fill with it, holds seconds in 32 bits.
uint32_t Now() { return static_cast<uint32_t>(std::time(nullptr)); }

// ---- pass 2 -----------------------------------------------------------------------

constexpr uint32_t kDirentHeader = 8;

// State handed to check_dir_block through the iterator's void pointer. One block-sized buffer
// serves the whole pass, so pointers into it are stale once the next block is read. done and total
// feed the progress call.
struct Pass2 {
  ks_e2fsck_t ctx;
  std::vector<uint8_t> buf;
  uint64_t done = 0, total = 0;
};

// The entry at `off`: inode, length, name length.
uint32_t EntIno(const uint8_t* e) { return get_le32(e, 0); }
// Entry fields are read bytewise as little-endian: inode at 0, record length at 4, name length at
// 6, file type at 7, name from 8. These accessors check no bounds, so the caller must know that 8
// bytes are left in the block.
uint32_t EntLen(const uint8_t* e) { return get_le16(e, 4); }
uint32_t EntNameLen(const uint8_t* e) { return e[6]; }
void SetEntIno(uint8_t* e, uint32_t ino) { put_le32(e, 0, ino); }
void SetEntLen(uint8_t* e, uint32_t len) { put_le16(e, 4, static_cast<uint16_t>(len)); }

// Rewrites the entry as "." or ".." (name length n) for `ino`.
void RewriteDots(uint8_t* e, uint32_t ino, uint32_t n, uint32_t room) {
  // The record length is left alone, so the entry still reaches the one after it. With n = 1 the
  // name bytes become a dot followed by zeros, which is the termination check_dot and check_dotdot
  // test for.
  SetEntIno(e, ino);
  e[6] = static_cast<uint8_t>(n);
  e[7] = EXT2_FT_DIR;
  std::memset(e + kDirentHeader, 0, std::min<uint32_t>(room, 4));
  std::memset(e + kDirentHeader, '.', n);
}

// Frees an inode both on disk and in the maps of the running check. The inode is written with zero
// links first, then the bitmaps lose its bit, then its blocks are released one by one. Used by
// process_bad_inode when the mode or device numbers make no sense.
void deallocate_inode(ks_e2fsck_t ctx, ext2_ino_t ino) {
  ext2_filsys fs = ctx->fs;
  ext2_inode inode{};
  // Keeps the link table in step with the zero written to the inode below; pass 4 reads its
  // expected count from this table.
  ext2fs_icount_store(ctx->inode_link_info, ino, 0);
  ks_e2fsck_read_inode(ctx, ino, &inode, "deallocate_inode");
  if (ks_e2fsck_stopped(ctx)) return;
  inode.i_links_count = 0;
  inode.i_dtime = Now();
  ks_e2fsck_write_inode(ctx, ino, &inode, "deallocate_inode");
  // The on-disk bitmaps must be in memory before the alloc_stats calls below, which clear bits in
  // them and adjust the free counts.
  ks_e2fsck_read_bitmaps(ctx);
  if (ks_e2fsck_stopped(ctx)) return;
  // Taken from the mode, which is still intact here, so that a freed directory also lowers the
  // directory count of its group.
  const bool isDir = LINUX_S_ISDIR(inode.i_mode);
  // Later steps go by these maps: check_dir_block skips blocks of a directory that is no longer in
  // inode_used_map, and pass 5 expects the inode to be free.
  ext2fs_unmark_inode_bitmap2(ctx->inode_used_map, ino);
  ext2fs_unmark_inode_bitmap2(ctx->inode_dir_map, ino);
  if (ctx->inode_bad_map) ext2fs_unmark_inode_bitmap2(ctx->inode_bad_map, ino);
  ext2fs_inode_alloc_stats2(fs, ino, -1, isDir ? 1 : 0);
  // Some inodes, such as devices and short symlinks, keep other data in the block array. Reading
  // that as block numbers would free blocks that belong to someone else.
  if (!ext2fs_inode_has_valid_blocks2(fs, &inode)) return;
  struct Release {
    ks_e2fsck_t ctx;
  } rel{ctx};
  problem_context pctx;
  clear_problem_context(&pctx);
  pctx.ino = ino;
  pctx.errcode = ext2fs_block_iterate3(
      fs, ino, 0, nullptr,
      [](ext2_filsys f, blk64_t* blk, e2_blkcnt_t, blk64_t, int, void* priv) -> int {
        auto* r = static_cast<Release*>(priv);
        // A pointer outside the volume has no bit in either bitmap, so it is passed over.
        // Returning 0 keeps the iteration going and leaves the pointer unchanged.
        if (*blk < f->super->s_first_data_block || *blk >= ext2fs_blocks_count(f->super)) return 0;
        // Both views change together: block_found_map is what pass 5 compares with, and the stats
        // call updates the on-disk bitmap and its counts. Changing one alone would show up in pass
        // 5 as a difference.
        ext2fs_unmark_block_bitmap2(r->ctx->block_found_map, *blk);
        ext2fs_block_alloc_stats2(f, *blk, -1);
        return 0;
      },
      &rel);
  if (pctx.errcode) {
    fix_problem(ctx, PR_2_DEALLOC_INODE, &pctx);
    ctx->flags |= E2F_FLAG_ABORT;
  }
}

// 1 when the inode was freed.
int process_bad_inode(ks_e2fsck_t ctx, ext2_ino_t dir, ext2_ino_t ino) {
  // Examines an inode that inode_bad_map marks, at the moment a directory entry names it. A bad
  // mode or device is settled first and ends the call; otherwise stray fields are zeroed one
  // question at a time and written back once. On a return of 1 the caller must clear the entry,
  // since its inode is gone.
  ext2_filsys fs = ctx->fs;
  ext2_inode inode{};
  ks_e2fsck_read_inode(ctx, ino, &inode, "process_bad_inode");
  if (ks_e2fsck_stopped(ctx)) return 0;
  problem_context pctx;
  clear_problem_context(&pctx);
  pctx.dir = dir;
  pctx.ino = ino;
  pctx.inode = &inode;
  const uint16_t mode = inode.i_mode;
  uint32_t problem = 0;
  if (!LINUX_S_ISDIR(mode) && !LINUX_S_ISREG(mode) && !LINUX_S_ISCHR(mode) && !LINUX_S_ISBLK(mode) &&
      !LINUX_S_ISLNK(mode) && !LINUX_S_ISFIFO(mode) && !LINUX_S_ISSOCK(mode))
    problem = PR_2_BAD_MODE;
  else if (LINUX_S_ISCHR(mode) && !ks_e2fsck_pass1_check_device_inode(&inode))
    problem = PR_2_BAD_CHAR_DEV;
  else if (LINUX_S_ISBLK(mode) && !ks_e2fsck_pass1_check_device_inode(&inode))
    problem = PR_2_BAD_BLOCK_DEV;
  if (problem) {
    // A refused repair returns 0, so the entry stays and is counted like an ordinary reference.
    if (fix_problem(ctx, problem, &pctx)) {
      deallocate_inode(ctx, ino);
      return 1;
    }
    return 0;
  }
  bool changed = false;
  if (inode.i_faddr && fix_problem(ctx, PR_2_FADDR_ZERO, &pctx)) {
    inode.i_faddr = 0;
    changed = true;
  }
  // These two bytes are reached by offset in a raw copy. The copy is taken after i_faddr may have
  // been cleared, so copying it back keeps that change.
  if (fs->super->s_creator_os <= 2) {
    uint8_t raw[sizeof(ext2_inode)];
    std::memcpy(raw, &inode, sizeof raw);
    if (raw[116] && fix_problem(ctx, PR_2_FRAG_ZERO, &pctx)) {
      raw[116] = 0;
      changed = true;
    }
    if (raw[117] && fix_problem(ctx, PR_2_FSIZE_ZERO, &pctx)) {
      raw[117] = 0;
      changed = true;
    }
    if (changed) std::memcpy(&inode, raw, sizeof raw);
  }
  if (inode.i_file_acl && fix_problem(ctx, PR_2_FILE_ACL_ZERO, &pctx)) {
    inode.i_file_acl = 0;
    changed = true;
  }
  // For a directory a nonzero i_size_high is reported under the directory ACL problem; for other
  // modes the field is left as it is.
  if (LINUX_S_ISDIR(mode) && inode.i_size_high && fix_problem(ctx, PR_2_DIR_ACL_ZERO, &pctx)) {
    inode.i_size_high = 0;
    changed = true;
  }
  if (changed) ks_e2fsck_write_inode(ctx, ino, &inode, "process_bad_inode");
  return 0;
}

// Each "/" or NUL in the name, asked once per entry.
bool check_name(ks_e2fsck_t ctx, uint8_t* e, problem_context* pctx) {
  // Works on the buffer in place and leaves the length alone: "a/b" becomes "a.b". The first bad
  // byte puts the question and later ones follow its answer. The caller writes the block when this
  // returns true.
  const uint32_t n = EntNameLen(e);
  bool fixed = false, asked = false, yes = false;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t& c = e[kDirentHeader + i];
    if (c != '/' && c != 0) continue;
    if (!asked) {
      yes = fix_problem(ctx, PR_2_BAD_NAME, pctx) != 0;
      asked = true;
    }
    if (!yes) break;
    c = '.';
    fixed = true;
  }
  return fixed;
}

// "." of directory d; true when the entry changed.
bool check_dot(ks_e2fsck_t ctx, uint8_t* e, ext2_ino_t d, problem_context* pctx) {
  // Settles the first entry of a directory in up to three steps: name and presence, then inode
  // number, then surplus length. len is read once at the start, and RewriteDots does not change
  // it.
  const uint32_t len = EntLen(e), n = EntNameLen(e);
  uint32_t problem = 0;
  bool created = false, changed = false;
  if (EntIno(e) == 0)
    problem = PR_2_MISSING_DOT;
  else if (n != 1 || e[kDirentHeader] != '.')
    problem = PR_2_1ST_NOT_DOT;
  else if (len > kDirentHeader + 1 && e[kDirentHeader + 1] != 0)
    problem = PR_2_DOT_NULL_TERM;
  if (problem) {
    if (fix_problem(ctx, problem, pctx)) {
      // A rewrite also sets the inode to d, so the inode question below is not asked again after
      // it.
      RewriteDots(e, d, 1, len - kDirentHeader);
      created = changed = true;
    }
  }
  if (EntIno(e) != d) {
    if (fix_problem(ctx, PR_2_BAD_INODE_DOT, pctx)) {
      SetEntIno(e, d);
      changed = true;
    }
  }
  // An entry for "." needs 12 bytes; what lies beyond becomes an unused entry with inode 0. The
  // walk has already required a multiple of 4, so the shortest length split is 28, giving 12 and
  // 16. For an entry just created the split goes unasked, as part of the same repair.
  if (len >= 25 && (created || fix_problem(ctx, PR_2_SPLIT_DOT, pctx))) {
    SetEntLen(e, 12);
    uint8_t* rest = e + 12;
    SetEntIno(rest, 0);
    SetEntLen(rest, len - 12);
    rest[6] = rest[7] = 0;
    changed = true;
  }
  return changed;
}

// ".." of directory d.
bool check_dotdot(ks_e2fsck_t ctx, uint8_t* e, ext2_ino_t d, problem_context* pctx) {
  // Checks the second entry and records where it points. The inode number is not judged here,
  // because the real parent may not be known until the other directory blocks have been read; pass
  // 3 compares the two.
  const uint32_t len = EntLen(e), n = EntNameLen(e);
  uint32_t problem = 0;
  if (EntIno(e) == 0)
    problem = PR_2_MISSING_DOT_DOT;
  else if (n != 2 || e[kDirentHeader] != '.' || e[kDirentHeader + 1] != '.')
    problem = PR_2_2ND_NOT_DOT_DOT;
  else if (len > kDirentHeader + 2 && e[kDirentHeader + 2] != 0)
    problem = PR_2_DOT_DOT_NULL_TERM;
  // Looked up before any repair, since a directory without a record has nowhere to keep its
  // parent. That stops the check, and the caller tells this case apart by repeating the lookup.
  ks_dir_info* info = ks_e2fsck_get_dir_info(ctx, d);
  if (!info) {
    pctx->ino = d;
    fix_problem(ctx, PR_2_NO_DIRINFO, pctx);
    ctx->flags |= E2F_FLAG_ABORT;
    return false;
  }
  if (problem) {
    if (fix_problem(ctx, problem, pctx)) {
      // Pass 3 puts the right parent in.
      RewriteDots(e, EXT2_ROOT_INO, 2, len - kDirentHeader);
      return true;
    }
    return false;
  }
  // Reached when the name was in order. After a rewrite or a refusal the recorded dotdot stays as
  // it was.
  info->dotdot = EntIno(e);
  return false;
}

// Callback for one directory block. It reads the block, walks its entries by record length,
// repairs them in the buffer, counts references and writes the block back once if something
// changed. DIRENT_ABORT ends the iteration over the list; 0 goes on to the next block.
int check_dir_block(ext2_filsys fs, ext2_db_entry2* db, void* priv) {
  auto* p2 = static_cast<Pass2*>(priv);
  ks_e2fsck_t ctx = p2->ctx;
  if (ks_e2fsck_progress(ctx, 2, static_cast<uint32_t>(++p2->done), static_cast<uint32_t>(p2->total)))
    return DIRENT_ABORT;
  if (ks_e2fsck_stopped(ctx)) return DIRENT_ABORT;
  const ext2_ino_t d = db->ino;
  // The directory may have been freed earlier in this same pass through process_bad_inode. Its
  // remaining blocks are then no longer directory data.
  if (!ext2fs_test_inode_bitmap2(ctx->inode_used_map, d)) return 0;

  problem_context pctx;
  clear_problem_context(&pctx);
  pctx.ino = d;
  pctx.dir = d;
  pctx.blk = db->blk;
  pctx.blkcount = db->blockcnt;
  if (db->blk == 0) {
    // A hole inside the directory: a new block would be needed.
    fix_problem(ctx, PR_2_DIRECTORY_HOLE, &pctx);
    return ks_e2fsck_stopped(ctx) ? DIRENT_ABORT : 0;
  }
  uint8_t* buf = p2->buf.data();
  const uint32_t bs = fs->blocksize;
  // A block that can't be read stops the whole check: its entries would be missing from the
  // counts, and pass 4 would take the inodes they name for unattached.
  pctx.errcode = io_channel_read_blk64(fs->io, db->blk, 1, buf);
  if (pctx.errcode) {
    fix_problem(ctx, PR_2_READ_DIRBLOCK, &pctx);
    ctx->flags |= E2F_FLAG_ABORT;
    return DIRENT_ABORT;
  }

  const ext2_ino_t first_ino = EXT2_FIRST_INODE(fs->super);
  const ext2_ino_t inodes = fs->super->s_inodes_count;
  // State 0 expects ".", state 1 expects "..", and 2 means ordinary entries. The two dots belong
  // to logical block 0 alone, so later blocks start at 2.
  int state = db->blockcnt == 0 ? 0 : 2;
  bool changed = false;
  uint32_t off = 0;
  // Every entry is at least 8 bytes long: the walk ends within bs / 8 steps.
  while (off < bs) {
    uint8_t* e = buf + off;
    pctx.num = off;
    // Too little room for even a header. Lengths are multiples of 4, so this is a tail of 4 bytes:
    // in a 1024-byte block, entries that end at 1020 leave it.
    if (bs - off < kDirentHeader) {
      if (fix_problem(ctx, PR_2_FINAL_RECLEN, &pctx)) {
        changed = true;
      }
      break;
    }
    uint32_t len = EntLen(e);
    // The length must stay in the block, hold a header and the name, and be a multiple of 4. Later
    // code reads the name and steps by len on the strength of this test. A length of 0 would
    // otherwise keep the walk in place for good.
    if (len > bs - off || len < kDirentHeader || len % 4 != 0 || EntNameLen(e) + kDirentHeader > len) {
      if (!fix_problem(ctx, PR_2_DIR_CORRUPTED, &pctx)) {
        // Without a usable length there is no way to find the next entry, so a refusal marks the
        // volume as not valid and ends the iteration.
        ext2fs_unmark_valid(fs);
        return DIRENT_ABORT;
      }
      // Everything up to the end of the block becomes one unused entry. In a 1024-byte block with
      // damage at offset 24, the entry gets length 1000 and inode 0, and the walk ends after it.
      len = bs - off;
      SetEntIno(e, 0);
      SetEntLen(e, len);
      e[6] = e[7] = 0;
      changed = true;
    }
    pctx.dirent = reinterpret_cast<ext2_dir_entry*>(e);
    if (state == 0) {
      changed |= check_dot(ctx, e, d, &pctx);
    } else if (state == 1) {
      changed |= check_dotdot(ctx, e, d, &pctx);
      // Returns at once just for the missing record. Other stops fall through to the test at the
      // end of the loop, which still lets the block be written.
      if (ks_e2fsck_stopped(ctx) && !ks_e2fsck_get_dir_info(ctx, d)) return DIRENT_ABORT;
    } else if (EntIno(e) == d) {
      pctx.ino = d;
      if (fix_problem(ctx, PR_2_LINK_DOT, &pctx)) {
        SetEntIno(e, 0);
        changed = true;
      }
    }

    // Read again because the dot checks above may have changed or cleared it. An inode of 0 marks
    // an unused entry, which counts for nothing.
    const ext2_ino_t ino = EntIno(e);
    if (ino != 0) {
      pctx.ino = ino;
      const uint32_t n = EntNameLen(e);
      const bool isDot = n == 1 && e[kDirentHeader] == '.';
      const bool isDotDot = n == 2 && e[kDirentHeader] == '.' && e[kDirentHeader + 1] == '.';
      uint32_t problem = 0;
      // The range test comes first because the tests after it use ino as a bitmap index. With a
      // first inode of 11, an entry for 5 is bad while 2, the root, is accepted. The order also
      // decides which problem is reported, since one is chosen per entry.
      if ((ino < first_ino && ino != EXT2_ROOT_INO) || ino > inodes)
        problem = PR_2_BAD_INO;
      else if (!ext2fs_fast_test_inode_bitmap2(ctx->inode_used_map, ino))
        problem = PR_2_UNUSED_INODE;
      else if (ctx->inode_bb_map && ext2fs_test_inode_bitmap2(ctx->inode_bb_map, ino))
        problem = PR_2_BB_INODE;
      else if (state >= 2 && isDot)
        problem = PR_2_DUP_DOT;
      else if (state >= 2 && isDotDot)
        problem = PR_2_DUP_DOT_DOT;
      else if (state >= 2 && ino == EXT2_ROOT_INO)
        problem = PR_2_LINK_ROOT;
      bool skip = false;
      if (problem) {
        if (fix_problem(ctx, problem, &pctx)) {
          SetEntIno(e, 0);
          changed = true;
          skip = true;
        } else {
          ext2fs_unmark_valid(fs);
          // A number out of range can't be used with the maps and counters below, so it is skipped
          // even when the entry stays. Other refused problems leave a real inode, whose reference
          // still counts.
          skip = problem == PR_2_BAD_INO;
        }
      }
      // Inodes marked suspect are examined when a name leads to them, so the finding can report
      // the directory.
      if (!skip && ctx->inode_bad_map && ext2fs_test_inode_bitmap2(ctx->inode_bad_map, ino)) {
        if (process_bad_inode(ctx, d, ino)) {
          SetEntIno(e, 0);
          changed = true;
          skip = true;
        }
      }
      if (!skip) {
        changed |= check_name(ctx, e, &pctx);
        // The dots are left out here: "." and ".." also name directories but do not make the
        // current one their parent.
        if (state >= 2 && ext2fs_fast_test_inode_bitmap2(ctx->inode_dir_map, ino)) {
          ks_dir_info* sub = ks_e2fsck_get_dir_info(ctx, ino);
          if (!sub) {
            fix_problem(ctx, PR_2_NO_DIRINFO, &pctx);
            ctx->flags |= E2F_FLAG_ABORT;
            return DIRENT_ABORT;
          }
          // A directory may have one parent. If entries in 12 and then in 15 both name directory
          // 20, the one read first is kept as parent and the second is offered for removal.
          if (sub->parent) {
            pctx.ino2 = sub->parent;
            if (fix_problem(ctx, PR_2_LINK_DIR, &pctx)) {
              SetEntIno(e, 0);
              changed = true;
              skip = true;
            }
            pctx.ino2 = 0;
          } else {
            // Pass 3 climbs these links; a directory still at 0 after this pass was named by no
            // entry that was kept.
            sub->parent = d;
          }
        }
      }
      if (!skip) {
        // Counts this reference, dots included. A directory with three subdirectories reaches 5:
        // its name in the parent, its own "." and three "..". Pass 4 holds this number against the
        // link count. References beyond the first also go into fs_links_count.
        uint16_t refs = 0;
        ext2fs_icount_increment(ctx->inode_count, ino, &refs);
        if (refs > 1) ++ctx->fs_links_count;
        ++ctx->fs_total_count;
      }
      // Back to the directory itself, so that a finding about the next entry does not carry the
      // inode of this one.
      pctx.ino = d;
    }
    // Leaves by break instead of return, so that repairs already in the buffer are written below.
    if (ks_e2fsck_stopped(ctx)) break;
    // Moves by the length read at the top of the loop, not by one that a dot check may have stored
    // since.
    off += len;
    if (state < 2) ++state;
  }

  // One write covers every repair to the block. A failed write stops the check, since the counts
  // and maps already reflect the repaired entries.
  if (changed) {
    pctx.errcode = io_channel_write_blk64(fs->io, db->blk, 1, buf);
    if (pctx.errcode) {
      fix_problem(ctx, PR_2_WRITE_DIRBLOCK, &pctx);
      ctx->flags |= E2F_FLAG_ABORT;
      return DIRENT_ABORT;
    }
    ext2fs_mark_changed(fs);
  }
  return ks_e2fsck_stopped(ctx) ? DIRENT_ABORT : 0;
}

}  // namespace

// Runs check_dir_block over the list of directory blocks and leaves inode_count, the parents and
// the ".." targets behind for passes 3 and 4. It needs the maps, link table and directory records
// from pass 1.
void ks_e2fsck_pass2(ks_e2fsck_t ctx) {
  ext2_filsys fs = ctx->fs;
  problem_context pctx;
  clear_problem_context(&pctx);
  if (!(ctx->options & E2F_OPT_QUIET)) fix_problem(ctx, PR_2_PASS_HEADER, &pctx);
  pctx.errcode = ext2fs_create_icount2(fs, EXT2_ICOUNT_OPT_INCREMENT, 0, ctx->inode_link_info, &ctx->inode_count);
  if (pctx.errcode) {
    fix_problem(ctx, PR_2_ALLOCATE_ICOUNT, &pctx);
    ctx->flags |= E2F_FLAG_ABORT;
    return;
  }
  Pass2 p2{ctx, {}, 0, 0};
  p2.buf.assign(fs->blocksize, 0);
  // No entry names the root in the ordinary way, so it is made its own parent beforehand. Pass 3
  // then accepts a root whose ".." is 2.
  if (ks_dir_info* root = ks_e2fsck_get_dir_info(ctx, EXT2_ROOT_INO)) root->parent = EXT2_ROOT_INO;
  if (fs->dblist) {
    // Directory blocks in disk order.
    ext2fs_dblist_sort2(fs->dblist, nullptr);
    p2.total = ext2fs_dblist_count2(fs->dblist);
    if (ks_e2fsck_progress(ctx, 2, 0, static_cast<uint32_t>(p2.total))) {
      ctx->flags |= E2F_FLAG_CANCEL;
    } else {
      // In disk order a child can come before its parent, and block 5 of a directory before block
      // 0. The callback therefore just records links, and judging the tree waits for pass 3.
      pctx.errcode = ext2fs_dblist_iterate2(fs->dblist, check_dir_block, &p2);
      // A stop is tested before the error code, so that a finding already logged is not followed
      // by a second one about the iteration.
      if (ks_e2fsck_stopped(ctx)) {
        // stopped by a finding or a cancel
      } else if (pctx.errcode) {
        fix_problem(ctx, PR_2_DBLIST_ITERATE, &pctx);
        ctx->flags |= E2F_FLAG_ABORT;
      }
    }
    // The list and inode_bad_map are released here on success and on a stop alike. The null
    // pointers keep later code from using them.
    ext2fs_free_dblist(fs->dblist);
    fs->dblist = nullptr;
  }
  if (ctx->inode_bad_map) ext2fs_free_inode_bitmap(ctx->inode_bad_map);
  ctx->inode_bad_map = nullptr;
}

// ---- pass 3 -------------------------------------------------------------------------

namespace {

// Two inode bitmaps with different lifetimes: loop holds the path of the climb under way and is
// cleared for each start, while done keeps its marks for the whole pass. They start as null so
// that cleanup can free just what was allocated.
struct Pass3 {
  ks_e2fsck_t ctx;
  ext2fs_inode_bitmap loop = nullptr;
  ext2fs_inode_bitmap done = nullptr;
};

// The root must be in use and a directory, since every climb in this pass is meant to end there.
// Otherwise the abort flag is set and ks_e2fsck_pass3 skips its loop.
void check_root(Pass3* p3) {
  ks_e2fsck_t ctx = p3->ctx;
  problem_context pctx;
  clear_problem_context(&pctx);
  pctx.ino = EXT2_ROOT_INO;
  if (ext2fs_test_inode_bitmap2(ctx->inode_used_map, EXT2_ROOT_INO)) {
    if (!ext2fs_test_inode_bitmap2(ctx->inode_dir_map, EXT2_ROOT_INO)) {
      fix_problem(ctx, PR_3_ROOT_NOT_DIR_ABORT, &pctx);
      ctx->flags |= E2F_FLAG_ABORT;
    }
    return;
  }
  // Rebuilding the root needs a yes the table does not give.
  fix_problem(ctx, PR_3_NO_ROOT_INODE, &pctx);
  fix_problem(ctx, PR_3_NO_ROOT_INODE_ABORT, &pctx);
  ctx->flags |= E2F_FLAG_ABORT;
}

// Climbs from p through the parents until it meets a directory already handled. With 20 in 15, 15
// in 12 and 12 in the root, a start at 20 marks 20, 15 and 12; later starts at 12 or 15 end on
// their first step.
void check_directory(Pass3* p3, ks_dir_info* p) {
  ks_e2fsck_t ctx = p3->ctx;
  problem_context pctx;
  clear_problem_context(&pctx);
  ext2fs_clear_inode_bitmap(p3->loop);
  ks_dir_info* dir = p;
  // Each step marks a directory done, so the walk is bounded by their number.
  for (ext2_ino_t steps = 0; steps <= ks_e2fsck_get_num_dirinfo(ctx); ++steps) {
    if (ext2fs_test_inode_bitmap2(p3->done, dir->ino)) break;
    ext2fs_mark_inode_bitmap2(p3->done, dir->ino);
    ext2fs_mark_inode_bitmap2(p3->loop, dir->ino);
    // Parent 0 means that no entry leads here. A parent already on this path means a ring: if 30
    // and 31 name each other, a climb from 30 reaches 31 and finds 30 in loop. Neither has a way
    // to the root, and the ring is reported once because its members are now done.
    if (!dir->parent || ext2fs_test_inode_bitmap2(p3->loop, dir->parent)) {
      pctx.ino = dir->ino;
      pctx.dir = dir->parent;
      // Reconnecting to lost+found follows a yes the table does not give.
      if (!fix_problem(ctx, PR_3_UNCONNECTED_DIR, &pctx)) ext2fs_unmark_valid(ctx->fs);
      break;
    }
    ks_dir_info* up = ks_e2fsck_get_dir_info(ctx, dir->parent);
    if (!up) {
      pctx.ino = dir->parent;
      fix_problem(ctx, PR_2_DOT_NULL_TERM, &pctx);
      ctx->flags |= E2F_FLAG_ABORT;
      return;
    }
    dir = up;
  }
  if (ks_e2fsck_stopped(ctx)) return;
  // Compares for the starting directory p, not for the one where the climb ended. The pass starts
  // once from each directory, so the ones passed on the way get their own turn.
  if (p->dotdot != p->parent) {
    pctx.ino = p->ino;
    pctx.ino2 = p->dotdot;
    pctx.dir = p->parent;
    if (!fix_problem(ctx, PR_3_BAD_DOT_DOT, &pctx)) ext2fs_unmark_valid(ctx->fs);
  }
}

}  // namespace

// Checks that the directories hang together as one tree under the root. It works from the records
// filled in pass 2 and reads no directory blocks itself.
void ks_e2fsck_pass3(ks_e2fsck_t ctx) {
  ext2_filsys fs = ctx->fs;
  problem_context pctx;
  clear_problem_context(&pctx);
  if (!(ctx->options & E2F_OPT_QUIET)) fix_problem(ctx, PR_3_PASS_HEADER, &pctx);
  Pass3 p3{ctx};
  pctx.errcode = ext2fs_allocate_inode_bitmap(fs, "inode loop detection bitmap", &p3.loop);
  // The number tells the finding which of the two bitmaps could not be allocated.
  if (pctx.errcode) pctx.num = 1;
  if (!pctx.errcode) {
    pctx.errcode = ext2fs_allocate_inode_bitmap(fs, "inode done bitmap", &p3.done);
    if (pctx.errcode) pctx.num = 2;
  }
  if (pctx.errcode) {
    fix_problem(ctx, PR_3_ALLOCATE_IBITMAP_ERROR, &pctx);
    ctx->flags |= E2F_FLAG_ABORT;
  } else {
    check_root(&p3);
    // Marked before the first climb so that reaching the root ends it.
    ext2fs_mark_inode_bitmap2(p3.done, EXT2_ROOT_INO);
    const ext2_ino_t total = ks_e2fsck_get_num_dirinfo(ctx);
    if (!ks_e2fsck_stopped(ctx) && ks_e2fsck_progress(ctx, 3, 0, total)) ctx->flags |= E2F_FLAG_CANCEL;
    ext2_ino_t cursor = 0, k = 0;
    while (!ks_e2fsck_stopped(ctx)) {
      ks_dir_info* dir = ks_e2fsck_dir_info_iter(ctx, &cursor);
      if (!dir) break;
      if (ks_e2fsck_progress(ctx, 3, ++k, total)) {
        ctx->flags |= E2F_FLAG_CANCEL;
        break;
      }
      // A directory freed during pass 2 still has a record but has lost its bit in inode_dir_map,
      // and is passed over.
      if (ext2fs_test_inode_bitmap2(ctx->inode_dir_map, dir->ino)) check_directory(&p3, dir);
    }
  }
  // No later pass looks at the directory records, so they go here, also after a stop or a failed
  // allocation.
  ks_e2fsck_free_dir_info(ctx);
  if (p3.loop) ext2fs_free_inode_bitmap(p3.loop);
  if (p3.done) ext2fs_free_inode_bitmap(p3.done);
}

// ---- pass 4 -------------------------------------------------------------------------

namespace {

// 1 when the inode is to be left alone.
int disconnect_inode(ks_e2fsck_t ctx, ext2_ino_t ino) {
  // Handles an inode in use that no entry refers to. An empty file or directory can be freed;
  // anything else is reported as unattached and kept. A return of 0 means freed, and the caller
  // then reads its counts again.
  ext2_filsys fs = ctx->fs;
  ext2_inode inode{};
  ks_e2fsck_read_inode(ctx, ino, &inode, "pass4: disconnect_inode");
  if (ks_e2fsck_stopped(ctx)) return 1;
  problem_context pctx;
  clear_problem_context(&pctx);
  pctx.ino = ino;
  pctx.inode = &inode;
  // With no blocks charged to it there is nothing to release, so this path does without the block
  // iteration that deallocate_inode needs.
  if (!inode.i_blocks && (LINUX_S_ISREG(inode.i_mode) || LINUX_S_ISDIR(inode.i_mode))) {
    if (fix_problem(ctx, PR_4_ZERO_LEN_INODE, &pctx)) {
      ext2fs_icount_store(ctx->inode_link_info, ino, 0);
      inode.i_links_count = 0;
      inode.i_dtime = Now();
      ks_e2fsck_write_inode(ctx, ino, &inode, "disconnect_inode");
      // The bitmaps have to be loaded before the stats call below changes them.
      ks_e2fsck_read_bitmaps(ctx);
      if (ks_e2fsck_stopped(ctx)) return 1;
      ext2fs_unmark_inode_bitmap2(ctx->inode_used_map, ino);
      ext2fs_unmark_inode_bitmap2(ctx->inode_dir_map, ino);
      // The counts follow the bitmap, so that the volume stays consistent.
      ext2fs_inode_alloc_stats2(fs, ino, -1, LINUX_S_ISDIR(inode.i_mode) ? 1 : 0);
      return 0;
    }
  }
  // Connecting to lost+found follows a yes the table does not give.
  if (!fix_problem(ctx, PR_4_UNATTACHED_INODE, &pctx)) ext2fs_unmark_valid(fs);
  return 1;
}

}  // namespace

// Compares two numbers per inode: the link count noted in pass 1 and the references counted in
// pass 2. It has to follow both, and it releases the two tables at its end.
void ks_e2fsck_pass4(ks_e2fsck_t ctx) {
  ext2_filsys fs = ctx->fs;
  problem_context pctx;
  clear_problem_context(&pctx);
  if (!(ctx->options & E2F_OPT_QUIET)) fix_problem(ctx, PR_4_PASS_HEADER, &pctx);
  const dgrp_t groups = fs->group_desc_count;
  const ext2_ino_t ipg = fs->super->s_inodes_per_group;
  const ext2_ino_t first_ino = EXT2_FIRST_INODE(fs->super);
  if (ks_e2fsck_progress(ctx, 4, 0, groups)) {
    ctx->flags |= E2F_FLAG_CANCEL;
  } else {
    dgrp_t group = 0;
    // The test for 0 ends the loop if the inode count is the largest 32-bit value, where ++i would
    // wrap around.
    for (ext2_ino_t i = 1; i <= fs->super->s_inodes_count && i != 0; ++i) {
      if (ks_e2fsck_stopped(ctx)) break;
      // True on the first inode of each group after the first: with 8 inodes per group, at 9, 17
      // and so on. The test of ipg avoids a division by zero.
      if (ipg && (i - 1) % ipg == 0 && i > 1) {
        if (ks_e2fsck_progress(ctx, 4, ++group, groups)) {
          ctx->flags |= E2F_FLAG_CANCEL;
          break;
        }
      }
      // The bad-blocks inode and the reserved ones between the root and first_ino normally have no
      // names, so a count of zero is no fault for them. The root is still checked.
      if (i == EXT2_BAD_INO || (i > EXT2_ROOT_INO && i < first_ino)) continue;
      if (!ext2fs_fast_test_inode_bitmap2(ctx->inode_used_map, i)) continue;
      if (ctx->inode_bb_map && ext2fs_test_inode_bitmap2(ctx->inode_bb_map, i)) continue;
      uint16_t link_count = 0, link_counted = 0;
      ext2fs_icount_fetch(ctx->inode_link_info, i, &link_count);
      ext2fs_icount_fetch(ctx->inode_count, i, &link_counted);
      if (link_counted == 0) {
        if (disconnect_inode(ctx, i)) continue;
        // Freeing stored a 0 as the link count, so both numbers are now 0 and the comparison below
        // passes to the next inode.
        ext2fs_icount_fetch(ctx->inode_link_info, i, &link_count);
        ext2fs_icount_fetch(ctx->inode_count, i, &link_counted);
      }
      if (link_count == link_counted) continue;
      ext2_inode inode{};
      ks_e2fsck_read_inode(ctx, i, &inode, "pass4");
      if (ks_e2fsck_stopped(ctx)) break;
      clear_problem_context(&pctx);
      pctx.ino = i;
      pctx.inode = &inode;
      // The table and the inode on disk should agree at this point. A mismatch is reported
      // separately, and the reference count is dealt with after it.
      if (inode.i_links_count != link_count) {
        pctx.num = link_count;
        fix_problem(ctx, PR_4_INCONSISTENT_COUNT, &pctx);
      }
      pctx.num = link_counted;
      // The entries found are taken as the truth. An inode that claims 3 links but was named twice
      // is written back with 2.
      if (fix_problem(ctx, PR_4_BAD_REF_COUNT, &pctx)) {
        inode.i_links_count = link_counted;
        ks_e2fsck_write_inode(ctx, i, &inode, "pass4");
      }
    }
  }
  // Released on a cancel as well. inode_bb_map goes too, having served passes 2 and 4.
  if (ctx->inode_link_info) ext2fs_free_icount(ctx->inode_link_info);
  ctx->inode_link_info = nullptr;
  if (ctx->inode_count) ext2fs_free_icount(ctx->inode_count);
  ctx->inode_count = nullptr;
  if (ctx->inode_bb_map) ext2fs_free_inode_bitmap(ctx->inode_bb_map);
  ctx->inode_bb_map = nullptr;
}

// ---- pass 5 -------------------------------------------------------------------------

namespace {

// Compares the block bitmap on disk with the blocks found in use, replaces it as a whole on a yes,
// then recounts free blocks per group and for the volume. The counts come last because they are
// taken from the final bitmap.
void check_block_bitmaps(ks_e2fsck_t ctx) {
  ext2_filsys fs = ctx->fs;
  const blk64_t first = fs->super->s_first_data_block;
  const blk64_t count = ext2fs_blocks_count(fs->super);
  const dgrp_t groups = fs->group_desc_count;
  const uint32_t bpg = fs->super->s_blocks_per_group;
  problem_context pctx;
  clear_problem_context(&pctx);
  if (count <= first) return;
  // Both maps must span exactly the blocks of the volume, or the bit tests below would go out of
  // range. The number says whether the end of the found map was wrong or something else.
  if (ext2fs_get_block_bitmap_start2(ctx->block_found_map) != first ||
      ext2fs_get_block_bitmap_end2(ctx->block_found_map) != count - 1 ||
      ext2fs_get_block_bitmap_start2(fs->block_map) != first ||
      ext2fs_get_block_bitmap_end2(fs->block_map) != count - 1) {
    pctx.num = ext2fs_get_block_bitmap_end2(ctx->block_found_map) != count - 1 ? 1 : 2;
    fix_problem(ctx, PR_5_BMAP_ENDPOINTS, &pctx);
    ctx->flags |= E2F_FLAG_ABORT;
    return;
  }
  std::vector<uint32_t> free_array(groups, 0);
  uint64_t free_blocks = 0;
  auto count_free = [&]() {
    std::fill(free_array.begin(), free_array.end(), 0);
    free_blocks = 0;
    for (blk64_t b = first; b < count; ++b)
      if (!ext2fs_fast_test_block_bitmap2(fs->block_map, b)) {
        // Groups are counted from the first data block. With first = 1 and 8192 blocks per group,
        // block 8192 falls in group 0 and block 8193 in group 1.
        ++free_array[(b - first) / bpg];
        ++free_blocks;
      }
  };

  bool differences = false;
  int fixit = -1;  // the answer to the first difference
  dgrp_t group = 0;
  uint32_t inGroup = 0;
  for (blk64_t b = first; b < count; ++b) {
    const bool actual = ext2fs_fast_test_block_bitmap2(ctx->block_found_map, b);
    const bool bitmap = ext2fs_fast_test_block_bitmap2(fs->block_map, b);
    if (actual != bitmap) {
      pctx.blk = b;
      const int ans = fix_problem(ctx, actual ? PR_5_BLOCK_USED : PR_5_BLOCK_UNUSED, &pctx);
      // Later differences are still logged, but the first answer decides for the bitmap as a
      // whole, because the repair is one copy and not bit by bit.
      if (fixit < 0) fixit = ans;
      differences = true;
    }
    // The last group may be short, so the final block also closes a group. Progress runs to twice
    // the number of groups: blocks fill the first half and inodes the second.
    if (++inGroup == bpg || b == count - 1) {
      inGroup = 0;
      if (ks_e2fsck_progress(ctx, 5, ++group, 2 * groups)) {
        ctx->flags |= E2F_FLAG_CANCEL;
        return;
      }
    }
  }
  if (differences) {
    // The counts are not checked after a refusal, since they would be measured against a bitmap
    // known to differ.
    if (fixit != 1) {
      ext2fs_unmark_valid(fs);
      return;
    }
    // The copy goes into a new bitmap, so block_found_map stays with ctx and is freed at the end
    // of pass 5. After a failed copy fs->block_map is null, and the abort keeps the later steps
    // from using it.
    ext2fs_free_block_bitmap(fs->block_map);
    fs->block_map = nullptr;
    pctx.errcode = ext2fs_copy_bitmap(ctx->block_found_map, &fs->block_map);
    if (pctx.errcode) {
      ks_e2fsck_log_abort(ctx, ks_ext2_err_xlate(pctx.errcode), KSERR_SEV_FATAL);
      return;
    }
    // Bits past the last block have to be set on disk, and the copied map describes real blocks
    // alone.
    ext2fs_set_bitmap_padding(fs->block_map);
    ext2fs_mark_bb_dirty(fs);
  }
  count_free();
  for (dgrp_t g = 0; g < groups; ++g) {
    if (ext2fs_bg_free_blocks_count(fs, g) == free_array[g]) continue;
    pctx.group = g;
    pctx.blk = ext2fs_bg_free_blocks_count(fs, g);
    pctx.blk2 = free_array[g];
    // A bitmap just rebuilt takes its counts with it: that repair is the
    // finding already logged.
    if (differences || fix_problem(ctx, PR_5_FREE_BLOCK_COUNT_GROUP, &pctx)) {
      ext2fs_bg_free_blocks_count_set(fs, g, free_array[g]);
      ext2fs_mark_super_dirty(fs);
    } else {
      ext2fs_unmark_valid(fs);
    }
  }
  if (ext2fs_free_blocks_count(fs->super) != free_blocks) {
    pctx.group = 0;
    pctx.blk = ext2fs_free_blocks_count(fs->super);
    pctx.blk2 = free_blocks;
    if (differences || fix_problem(ctx, PR_5_FREE_BLOCK_COUNT, &pctx)) {
      ext2fs_free_blocks_count_set(fs->super, free_blocks);
      ext2fs_mark_super_dirty(fs);
    } else {
      ext2fs_unmark_valid(fs);
    }
  }
}

// Same course as check_block_bitmaps, for inodes numbered from 1, with the directory count of each
// group added. Progress continues in the second half: with 4 groups it reports 5 to 8 out of 8.
void check_inode_bitmaps(ks_e2fsck_t ctx) {
  ext2_filsys fs = ctx->fs;
  const ext2_ino_t count = fs->super->s_inodes_count;
  const dgrp_t groups = fs->group_desc_count;
  const ext2_ino_t ipg = fs->super->s_inodes_per_group;
  problem_context pctx;
  clear_problem_context(&pctx);
  if (count == 0 || ipg == 0) return;
  if (ext2fs_get_inode_bitmap_start2(ctx->inode_used_map) != 1 ||
      ext2fs_get_inode_bitmap_end2(ctx->inode_used_map) != count ||
      ext2fs_get_inode_bitmap_start2(fs->inode_map) != 1 || ext2fs_get_inode_bitmap_end2(fs->inode_map) != count) {
    pctx.num = ext2fs_get_inode_bitmap_end2(ctx->inode_used_map) != count ? 3 : 4;
    fix_problem(ctx, PR_5_BMAP_ENDPOINTS, &pctx);
    ctx->flags |= E2F_FLAG_ABORT;
    return;
  }
  std::vector<uint32_t> free_array(groups, 0), dir_array(groups, 0);
  uint64_t free_inodes = 0;
  auto count_free = [&]() {
    std::fill(free_array.begin(), free_array.end(), 0);
    std::fill(dir_array.begin(), dir_array.end(), 0);
    free_inodes = 0;
    for (ext2_ino_t i = 1; i <= count && i != 0; ++i) {
      const dgrp_t g = (i - 1) / ipg;
      // Keeps the index within the arrays if the inode count reaches past the last group.
      if (g >= groups) break;
      if (!ext2fs_fast_test_inode_bitmap2(fs->inode_map, i)) {
        ++free_array[g];
        ++free_inodes;
      } else if (ext2fs_fast_test_inode_bitmap2(ctx->inode_dir_map, i)) {
        ++dir_array[g];
      }
    }
  };

  bool differences = false;
  int fixit = -1;
  dgrp_t group = 0;
  for (ext2_ino_t i = 1; i <= count && i != 0; ++i) {
    const bool actual = ext2fs_fast_test_inode_bitmap2(ctx->inode_used_map, i);
    const bool bitmap = ext2fs_fast_test_inode_bitmap2(fs->inode_map, i);
    if (actual != bitmap) {
      pctx.ino = i;
      const int ans = fix_problem(ctx, actual ? PR_5_INODE_USED : PR_5_INODE_UNUSED, &pctx);
      if (fixit < 0) fixit = ans;
      differences = true;
    }
    // Inode numbers start at 1, so a group ends on a multiple of ipg; the second test covers a
    // count that ends inside a group.
    if (i % ipg == 0 || i == count) {
      if (ks_e2fsck_progress(ctx, 5, groups + ++group, 2 * groups)) {
        ctx->flags |= E2F_FLAG_CANCEL;
        return;
      }
    }
  }
  if (differences) {
    if (fixit != 1) {
      ext2fs_unmark_valid(fs);
      return;
    }
    ext2fs_free_inode_bitmap(fs->inode_map);
    fs->inode_map = nullptr;
    pctx.errcode = ext2fs_copy_bitmap(ctx->inode_used_map, &fs->inode_map);
    if (pctx.errcode) {
      ks_e2fsck_log_abort(ctx, ks_ext2_err_xlate(pctx.errcode), KSERR_SEV_FATAL);
      return;
    }
    ext2fs_set_bitmap_padding(fs->inode_map);
    ext2fs_mark_ib_dirty(fs);
  }
  // Runs after a possible replacement of inode_map. A directory is counted where both that map and
  // inode_dir_map have the bit.
  count_free();
  for (dgrp_t g = 0; g < groups; ++g) {
    pctx.group = g;
    if (ext2fs_bg_free_inodes_count(fs, g) != free_array[g]) {
      pctx.ino = ext2fs_bg_free_inodes_count(fs, g);
      pctx.ino2 = free_array[g];
      if (differences || fix_problem(ctx, PR_5_FREE_INODE_COUNT_GROUP, &pctx)) {
        ext2fs_bg_free_inodes_count_set(fs, g, free_array[g]);
        ext2fs_mark_super_dirty(fs);
      } else {
        ext2fs_unmark_valid(fs);
      }
    }
    if (ext2fs_bg_used_dirs_count(fs, g) != dir_array[g]) {
      pctx.ino = ext2fs_bg_used_dirs_count(fs, g);
      pctx.ino2 = dir_array[g];
      if (differences || fix_problem(ctx, PR_5_FREE_DIR_COUNT_GROUP, &pctx)) {
        ext2fs_bg_used_dirs_count_set(fs, g, dir_array[g]);
        ext2fs_mark_super_dirty(fs);
      } else {
        ext2fs_unmark_valid(fs);
      }
    }
  }
  if (fs->super->s_free_inodes_count != free_inodes) {
    // Replaces the number of the last group, left over from the loop above, because this finding
    // concerns the whole volume.
    pctx.group = static_cast<dgrp_t>(-1);
    pctx.ino = fs->super->s_free_inodes_count;
    pctx.ino2 = static_cast<ext2_ino_t>(free_inodes);
    if (differences || fix_problem(ctx, PR_5_FREE_INODE_COUNT, &pctx)) {
      fs->super->s_free_inodes_count = static_cast<uint32_t>(free_inodes);
      ext2fs_mark_super_dirty(fs);
    } else {
      ext2fs_unmark_valid(fs);
    }
  }
}

// Checks the padding of the inode bitmap, the bits between the last inode and the end of the last
// group. It widens the end of the bitmap to reach them and puts the old end back afterwards.
void check_inode_end(ks_e2fsck_t ctx) {
  ext2_filsys fs = ctx->fs;
  problem_context pctx;
  clear_problem_context(&pctx);
  const uint64_t end64 = uint64_t{fs->super->s_inodes_per_group} * fs->group_desc_count;
  // The product is formed in 64 bits and then capped, since inode numbers have 32.
  const ext2_ino_t end = static_cast<ext2_ino_t>(std::min<uint64_t>(end64, 0xFFFFFFFFu));
  ext2_ino_t save = 0;
  pctx.errcode = ext2fs_fudge_inode_bitmap_end(fs->inode_map, end, &save);
  if (pctx.errcode) {
    pctx.num = 1;
    fix_problem(ctx, PR_5_FUDGE_BITMAP_ERROR, &pctx);
    ctx->flags |= E2F_FLAG_ABORT;
    return;
  }
  if (save != end) {
    // Looks for the first clear padding bit. One yes sets the whole range, and the break keeps it
    // to one question. The tests against save end both loops if the counter wraps past the largest
    // number.
    for (ext2_ino_t i = save + 1; i <= end && i > save; ++i) {
      if (ext2fs_test_inode_bitmap2(fs->inode_map, i)) continue;
      if (fix_problem(ctx, PR_5_INODE_BMAP_PADDING, &pctx)) {
        for (ext2_ino_t j = save + 1; j <= end && j > save; ++j) ext2fs_mark_inode_bitmap2(fs->inode_map, j);
        ext2fs_mark_ib_dirty(fs);
      } else {
        ext2fs_unmark_valid(fs);
      }
      break;
    }
  }
  // Put back after a refusal too, so that later users of the map see just the real inodes.
  pctx.errcode = ext2fs_fudge_inode_bitmap_end(fs->inode_map, save, nullptr);
  if (pctx.errcode) {
    pctx.num = 2;
    fix_problem(ctx, PR_5_FUDGE_BITMAP_ERROR, &pctx);
    ctx->flags |= E2F_FLAG_ABORT;
  }
}

// The block counterpart of check_inode_end. With first block 1, two groups of 8192 and 10000
// blocks in all, the old end is 9999 and the new one 16384, so bits 10000 to 16384 must be set.
void check_block_end(ks_e2fsck_t ctx) {
  ext2_filsys fs = ctx->fs;
  problem_context pctx;
  clear_problem_context(&pctx);
  const blk64_t end = uint64_t{fs->super->s_blocks_per_group} * fs->group_desc_count +
                      fs->super->s_first_data_block - 1;
  blk64_t save = 0;
  pctx.errcode = ext2fs_fudge_block_bitmap_end2(fs->block_map, end, &save);
  if (pctx.errcode) {
    pctx.num = 3;
    fix_problem(ctx, PR_5_FUDGE_BITMAP_ERROR, &pctx);
    ctx->flags |= E2F_FLAG_ABORT;
    return;
  }
  if (save != end) {
    for (blk64_t b = save + 1; b <= end; ++b) {
      if (ext2fs_test_block_bitmap2(fs->block_map, b)) continue;
      if (fix_problem(ctx, PR_5_BLOCK_BMAP_PADDING, &pctx)) {
        // Every padding bit, the last one included.
        for (blk64_t j = save + 1; j <= end; ++j) ext2fs_mark_block_bitmap2(fs->block_map, j);
        ext2fs_mark_bb_dirty(fs);
      } else {
        ext2fs_unmark_valid(fs);
      }
      break;
    }
  }
  // Restores the end saved above; the padding bits just set stay in the bitmap, which is marked
  // dirty for writing.
  pctx.errcode = ext2fs_fudge_block_bitmap_end2(fs->block_map, save, nullptr);
  if (pctx.errcode) {
    pctx.num = 4;
    fix_problem(ctx, PR_5_FUDGE_BITMAP_ERROR, &pctx);
    ctx->flags |= E2F_FLAG_ABORT;
  }
}

}  // namespace

// Brings the bitmaps and free counts on disk in line with what the earlier passes found. It runs
// last because passes 2 and 4 may free inodes and blocks, which changes the maps compared here.
void ks_e2fsck_pass5(ks_e2fsck_t ctx) {
  ext2_filsys fs = ctx->fs;
  problem_context pctx;
  clear_problem_context(&pctx);
  if (!(ctx->options & E2F_OPT_QUIET)) fix_problem(ctx, PR_5_PASS_HEADER, &pctx);
  if (ks_e2fsck_progress(ctx, 5, 0, 2 * fs->group_desc_count)) {
    ctx->flags |= E2F_FLAG_CANCEL;
  } else {
    ks_e2fsck_read_bitmaps(ctx);
    using Step = void (*)(ks_e2fsck_t);
    // The bitmap steps come before the padding steps, since they may replace the very maps whose
    // ends are then checked. A stop in one step keeps the following ones from running on a missing
    // or wrong map.
    for (Step s : {check_block_bitmaps, check_inode_bitmaps, check_inode_end, check_block_end}) {
      if (ks_e2fsck_stopped(ctx)) break;
      s(ctx);
    }
  }
  // These maps have served passes 2 to 5 and are released here even when the pass was cancelled.
  if (ctx->inode_used_map) ext2fs_free_inode_bitmap(ctx->inode_used_map);
  ctx->inode_used_map = nullptr;
  if (ctx->inode_dir_map) ext2fs_free_inode_bitmap(ctx->inode_dir_map);
  ctx->inode_dir_map = nullptr;
  if (ctx->block_found_map) ext2fs_free_block_bitmap(ctx->block_found_map);
  ctx->block_found_map = nullptr;
}
