// The ext2 check's context, problem table and log, directory information,
// utilities, the run of the passes and the check driver.
#include "engine/fs/ext2/e2check.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/fs/ext2/ext2io.h"
#include "engine/fs/ext2/ext2vol.h"

// ---- the problem table ------------------------------------------------------------

namespace {
constexpr uint32_t kSev32 = 32, kSev64 = 64, kSev128 = 128;
constexpr uint32_t kYes = PR_ANSWER_YES, kIgnore = PR_IGNORE, kLib = PR_LIB_ERROR;
// Flags 0x8 and 0x10 mark entries without effect; kept with their entries.
constexpr uint32_t kF8 = 0x8, kF10 = 0x10;
}  // namespace

// Rows hold the problem code, the engine code logged for it, a severity and the PR_ flags.
// fix_problem logs PR_1_ROOT_DTIME, for example, as 1204 at severity 64 and answers 1 because of
// kYes. Rows with kLib carry engine code 0, since their code is translated from the caller's
// errcode instead. Row order has no effect, except that the row with code 0 ends the search and
// must stay last.
const ks_e2_problem_entry problem_table[] = {
    // Superblock problems: in the table, raised by no pass.
    {0x1, 1201, kSev128, 0}, {0x2, 1201, kSev128, 0}, {0x3, 1201, kSev128, 0}, {0x4, 1201, kSev128, 0},
    {0x5, 1201, kSev128, 0}, {0x6, 1201, kSev128, 0}, {0x7, 1201, kSev128, 0}, {0x8, 1201, kSev128, 0},
    {0xB, 1201, kSev128, 0}, {0x9, 1202, kSev32, 0},
    {PR_1_PASS_HEADER, 0, kSev32, kIgnore},
    {PR_1_BAD_SUPERBLOCK, 0, kSev32, kIgnore},
    {PR_1_BAD_GROUP_DESCRIPTORS, 0, kSev32, kIgnore},
    {PR_1_SUPPRESS_MESSAGES, 0, kSev32, kIgnore},
    {PR_2_PASS_HEADER, 0, kSev32, kIgnore},
    {PR_3_PASS_HEADER, 0, kSev32, kIgnore},
    {PR_4_PASS_HEADER, 0, kSev32, kIgnore},
    {PR_5_PASS_HEADER, 0, kSev32, kIgnore},
    {PR_1_ROOT_NO_DIR, 1203, kSev128, 0},
    {PR_3_NO_ROOT_INODE, 1203, kSev128, 0},
    {PR_3_ROOT_NOT_DIR_ABORT, 1203, kSev128, 0},
    {PR_3_NO_ROOT_INODE_ABORT, 1203, kSev128, 0},
    {PR_1_ROOT_DTIME, 1204, kSev64, kYes},
    {PR_1_RESERVED_BAD_MODE, 1205, kSev64, kYes},
    {PR_1_ZERO_DTIME, 1206, kSev64, kYes | kF8},
    {PR_1_SET_DTIME, 1207, kSev64, kYes | kF8},
    {PR_1_ZERO_LENGTH_DIR, 1208, kSev64, kYes | kF8},
    {PR_1_BB_CONFLICT, 1213, kSev128, 0},
    {PR_1_IB_CONFLICT, 1213, kSev128, 0},
    {PR_1_ITABLE_CONFLICT, 1213, kSev128, 0},
    {0x1000F, 1213, kSev128, 0},
    {PR_1_BAD_PRIMARY_SUPERBLOCK, 1213, kSev128, 0},
    {PR_1_BAD_PRIMARY_GROUP_DESCRIPTOR, 1213, kSev128, 0},
    {PR_1_BB_BAD_BLOCK, 1209, kSev128, 0},
    {PR_1_IB_BAD_BLOCK, 1209, kSev128, 0},
    {PR_1_BAD_I_SIZE, 1210, kSev64, kYes | kF8},
    {PR_1_BAD_I_BLOCKS, 1211, kSev64, kYes | kF8},
    {PR_1_ILLEGAL_BLOCK_NUM, 1212, kSev128, kF8 | kF10},
    {PR_1_BB_ILLEGAL_BLOCK_NUM, 1212, kSev128, kF8 | kF10},
    {PR_1_BBINODE_BAD_METABLOCK, 1212, kSev128, kF8 | kF10},
    {PR_1_DUP_BLOCKS, 1233, kSev128, 0},
    {PR_1_ALLOCATE_IBITMAP_ERROR, 3, kSev128, 0},
    {PR_1_ALLOCATE_BBITMAP_ERROR, 3, kSev128, 0},
    {PR_1_ALLOCATE_ICOUNT, 3, kSev128, 0},
    {PR_1_ALLOCATE_DBCOUNT, 3, kSev128, 0},
    {PR_2_ALLOCATE_ICOUNT, 3, kSev128, 0},
    {PR_1_ISCAN_ERROR, 0, kSev128, kLib},
    {PR_1_BLOCK_ITERATE, 0, kSev128, kLib},
    {PR_1_ICOUNT_STORE, 0, kSev128, kLib},
    {PR_1_ADD_DBLOCK, 0, kSev128, kLib},
    {0x10002C, 0, kSev128, kLib},
    {PR_2_DBLIST_ITERATE, 0, kSev128, kLib},
    {PR_2_READ_DIRBLOCK, 0, kSev128, kLib},
    {PR_2_WRITE_DIRBLOCK, 0, kSev128, kLib},
    {PR_3_ALLOCATE_IBITMAP_ERROR, 0, kSev128, kLib},
    {PR_1_FEATURE_LARGE_FILES, 0, kSev64, kYes | kF8},
    {PR_2_BAD_INODE_DOT, 1216, kSev128, kF8},
    {PR_2_BAD_INO, 1109, kSev128, kF8},
    {PR_2_LINK_DOT, 1109, kSev128, kF8},
    {PR_2_BB_INODE, 1109, kSev128, kF8},
    {PR_2_LINK_DIR, 1109, kSev128, kF8},
    {PR_2_LINK_ROOT, 1109, kSev128, kF8},
    {PR_2_BAD_NAME, 1109, kSev128, kF8},
    {PR_2_MISSING_DOT, 1109, kSev128, kF8},
    {PR_2_MISSING_DOT_DOT, 1109, kSev128, kF8},
    {PR_2_1ST_NOT_DOT, 1109, kSev128, kF8},
    {PR_2_2ND_NOT_DOT_DOT, 1109, kSev128, kF8},
    {PR_2_DIR_CORRUPTED, 1109, kSev128, kF8},
    {0x20014, 1109, kSev128, kF8},
    {PR_2_DIRECTORY_HOLE, 1109, kSev128, kF8},
    {PR_2_DOT_NULL_TERM, 1109, kSev128, kF8},
    {PR_2_DOT_DOT_NULL_TERM, 1109, kSev128, kF8},
    {PR_2_DUP_DOT, 1109, kSev128, kF8},
    {PR_2_DUP_DOT_DOT, 1109, kSev128, kF8},
    {PR_2_FINAL_RECLEN, 1109, kSev128, kF8},
    {PR_2_SPLIT_DOT, 1109, kSev128, kF8},
    {PR_3_BAD_DOT_DOT, 1109, kSev128, kF8},
    {PR_2_UNUSED_INODE, 1217, kSev64, kYes | kF8},
    {PR_2_FADDR_ZERO, 1218, kSev128, kF8},
    {PR_2_FILE_ACL_ZERO, 1218, kSev128, kF8},
    {PR_2_DIR_ACL_ZERO, 1218, kSev128, kF8},
    {PR_2_FRAG_ZERO, 1218, kSev128, kF8},
    {PR_2_FSIZE_ZERO, 1218, kSev128, kF8},
    {PR_2_BAD_MODE, 1218, kSev128, kF8},
    {PR_2_BAD_CHAR_DEV, 1218, kSev128, kF8},
    {PR_2_BAD_BLOCK_DEV, 1218, kSev128, kF8},
    {PR_3_UNCONNECTED_DIR, 1219, kSev128, kF8},
    {PR_4_ZERO_LEN_INODE, 1220, kSev64, kYes},
    {PR_4_UNATTACHED_INODE, 1221, kSev128, kF8},
    {PR_4_BAD_REF_COUNT, 1222, kSev64, kYes | kF8},
    {PR_5_INODE_BMAP_PADDING, 1223, kSev64, kYes},
    {PR_5_BLOCK_BMAP_PADDING, 1223, kSev64, kYes},
    {PR_5_BLOCK_UNUSED, 1224, kSev64, kYes | kF10},
    {PR_5_BLOCK_USED, 1225, kSev64, kYes | kF10},
    {PR_5_INODE_UNUSED, 1226, kSev64, kYes | kF8},
    {PR_5_INODE_USED, 1227, kSev64, kYes | kF8},
    {PR_5_FREE_INODE_COUNT_GROUP, 1228, kSev64, kYes},
    {PR_5_FREE_DIR_COUNT_GROUP, 1229, kSev64, kYes},
    {PR_5_FREE_INODE_COUNT, 1230, kSev64, kYes},
    {PR_5_FREE_BLOCK_COUNT_GROUP, 1231, kSev64, kYes},
    {PR_5_FREE_BLOCK_COUNT, 1232, kSev64, kYes},
    {0, 0, 0, 0},
};

// Codes that have no row in problem_table. Passing one to fix_problem takes the unlisted path:
// KSERR_EXT2_CHK_UNLISTED is logged at fatal severity with the code as its value, and the answer
// is 0.
const uint32_t ks_e2_untabled_problems[] = {
    PR_1_TOO_MANY_BAD_BLOCKS, PR_1_PROGERR_CLAIMED_BLOCK, PR_2_NO_DIRINFO, PR_2_DEALLOC_INODE,
    PR_4_INCONSISTENT_COUNT, PR_5_BMAP_ENDPOINTS, PR_5_FUDGE_BITMAP_ERROR,
};
const size_t ks_e2_untabled_count = sizeof ks_e2_untabled_problems / sizeof ks_e2_untabled_problems[0];

// Linear search that stops at the row with code 0, so looking up 0 itself gives null. If a code
// were listed twice, the earlier row would win.
const ks_e2_problem_entry* find_problem(uint32_t code) {
  for (const ks_e2_problem_entry* e = problem_table; e->code != 0; ++e)
    if (e->code == code) return e;
  return nullptr;
}

// The three fields set to all ones must be set after the memset. Zero would read as a real value,
// such as group 0. errcode becomes 0 here, so a caller reporting a kLib problem has to fill it in
// after this call.
void clear_problem_context(problem_context* pctx) {
  std::memset(pctx, 0, sizeof *pctx);
  pctx->blkcount = -1;
  pctx->group = static_cast<dgrp_t>(-1);
  pctx->num = static_cast<uint64_t>(-1);
}

// ---- logging ------------------------------------------------------------------------

int ifErrorLog(int fixable, int code, uint32_t severity) {
  // Without the error manager a finding still fails the check.
  if (!G_pErrorList) return KSERR_NOT_OPEN;
  return G_pErrorList->LogError(fixable, KSERRKIND::EngineFix, code, severity);
}

// Same as ifErrorLog with one number passed along to the message; fix_problem uses it to report
// which code had no row.
int ifErrorLog1i(int fixable, int code, uint32_t severity, uint32_t value) {
  if (!G_pErrorList) return KSERR_NOT_OPEN;
  return G_pErrorList->LogError(fixable, KSERRKIND::EngineFix, code, severity, value);
}

namespace {
// Remembers the log's status and the finding's code for RunCheck, which builds its return value
// from the two. Any status other than 0 stops the run; a status of 0 lets the passes go on.
void KeepResult(ks_e2fsck_t ctx, int rc, int code) {
  ctx->last_log_result = rc;
  ctx->last_finding = code;
  if (rc != 0) ctx->flags |= E2F_FLAG_ABORT;
}
}  // namespace

// Returns 1 when the caller should make the repair and 0 when it should leave things alone. The
// answer comes from the table row, not from the status the log gave back, so it can be 1 even
// though this same call has just set E2F_FLAG_ABORT.
int fix_problem(ks_e2fsck_t ctx, uint32_t code, problem_context* pctx) {
  // One finding per run: after the first, the run is stopping and nothing
  // more is logged or repaired.
  if (ctx->flags & E2F_FLAG_ABORT) return 0;
  const ks_e2_problem_entry* e = find_problem(code);
  if (!e) {
    dprintf("ext2 check: problem 0x%lX is not in the table\n", static_cast<unsigned long>(code));
    KeepResult(ctx, ifErrorLog1i(0, KSERR_EXT2_CHK_UNLISTED, KSERR_SEV_FATAL, code), KSERR_EXT2_CHK_UNLISTED);
    return 0;
  }
  // Pass headers and similar notices end here: nothing is logged, the context keeps its last
  // finding, and the run continues.
  if (e->flags & PR_IGNORE) return 0;
  // Library problems have no fixed engine code; it is translated from pctx->errcode. Without a
  // context the translation is given 0, so callers reporting a PR_LIB_ERROR code need to pass one.
  const int engine = (e->flags & PR_LIB_ERROR) ? ks_ext2_err_xlate(pctx ? pctx->errcode : 0)
                                               : static_cast<int>(e->engine);
  dprintf("ext2 check: problem 0x%lX, engine code %d\n", static_cast<unsigned long>(code), engine);
  KeepResult(ctx, ifErrorLog(0, engine, e->severity), engine);
  return (e->flags & PR_ANSWER_YES) ? 1 : 0;
}

// Unlike KeepResult, this sets the abort flag whatever the log returns, even 0. If the run is
// already stopping, nothing is logged, so the first finding stays the one that RunCheck reports.
void ks_e2fsck_log_abort(ks_e2fsck_t ctx, int code, uint32_t severity) {
  if (!(ctx->flags & E2F_FLAG_ABORT)) {
    const int rc = ifErrorLog(0, code, severity);
    ctx->last_log_result = rc;
    ctx->last_finding = code;
  }
  ctx->flags |= E2F_FLAG_ABORT;
}

// Stops the run without logging a finding. If nothing was logged before, last_log_result is still
// 0 and RunCheck reports KSERR_EXT2_CHK_SHARED_BLOCKS in its place.
void fatal_error(ks_e2fsck_t ctx, const char* text) {
  if (text) dprintf("ext2 check: %s\n", text);
  ctx->flags |= E2F_FLAG_ABORT;
}

// Tests bits 4 to 6 of the mask: 0x10 gives 1, 0x0F gives 0. The context is not used.
int end_problem_latch(ks_e2fsck_t, int mask) { return (mask & 0x70) != 0; }

// ---- utilities ------------------------------------------------------------------------

void* ks_e2fsck_allocate_memory(ks_e2fsck_t ctx, size_t size, const char* description) {
  // The block comes back zeroed. On failure the error is already logged and the run is marked as
  // aborted, so a caller has to test for null and return, without reporting it again.
  void* p = nullptr;
  const errcode_t rc = ext2fs_get_memzero(size, &p);
  if (rc) {
    dprintf("ext2 check: no memory for %s\n", description ? description : "?");
    ks_e2fsck_log_abort(ctx, ks_ext2_err_xlate(rc), KSERR_SEV_FATAL);
    return nullptr;
  }
  return p;
}

void ks_e2fsck_read_bitmaps(ks_e2fsck_t ctx) {
  // Bitmaps already marked invalid are not read at all; the check ends with its own code. The
  // caller learns of either failure through E2F_FLAG_ABORT, because nothing is returned.
  if (ctx->invalid_bitmaps) {
    ks_e2fsck_log_abort(ctx, KSERR_EXT2_CHK_INVALID_BITMAPS, KSERR_SEV_FATAL);
    return;
  }
  if (const errcode_t rc = ext2fs_read_bitmaps(ctx->fs))
    ks_e2fsck_log_abort(ctx, ks_ext2_err_xlate(rc), KSERR_SEV_FATAL);
}

void ks_e2fsck_read_inode(ks_e2fsck_t ctx, ext2_ino_t ino, ext2_inode* inode, const char* proc) {
  // A failed read is not returned to the caller. It shows up as E2F_FLAG_ABORT in ctx->flags, so
  // the contents of *inode should not be relied on until that flag has been tested.
  if (const errcode_t rc = ext2fs_read_inode(ctx->fs, ino, inode)) {
    dprintf("ext2 check: %s: inode %lu not read\n", proc, static_cast<unsigned long>(ino));
    ks_e2fsck_log_abort(ctx, ks_ext2_err_xlate(rc), KSERR_SEV_FATAL);
  }
}

void ks_e2fsck_write_inode(ks_e2fsck_t ctx, ext2_ino_t ino, ext2_inode* inode, const char* proc) {
  if (const errcode_t rc = ext2fs_write_inode(ctx->fs, ino, inode)) {
    dprintf("ext2 check: %s: inode %lu not written\n", proc, static_cast<unsigned long>(ino));
    ks_e2fsck_log_abort(ctx, ks_ext2_err_xlate(rc), KSERR_SEV_FATAL);
  }
}

int ks_e2fsck_progress(ks_e2fsck_t ctx, int pass, uint32_t done, uint32_t total) {
  // Without a callback the answer is 0, which means carry on. With UpdateProgress installed, 1
  // means the user cancelled.
  if (!ctx->progress) return 0;
  return ctx->progress(ctx, pass, done, total);
}

// ---- directory information -------------------------------------------------------------

void ks_e2fsck_add_dir_info(ks_e2fsck_t ctx, ext2_ino_t ino, ext2_ino_t parent) {
  // The table is created by the first call and kept sorted by inode number without duplicates,
  // which the binary search in ks_e2fsck_get_dir_info depends on. It starts with ten spare
  // entries, capped at the inode count: 40 directories on a volume with 1000 inodes give room for
  // 50. If the directories can't be counted, 1024 is assumed.
  if (!ctx->dir_info) {
    ext2_ino_t num = 0;
    if (ext2fs_get_num_dirs(ctx->fs, &num) != 0) num = 1024;
    ctx->dir_info_limit = ctx->fs->super->s_inodes_count;
    ctx->dir_info_size = std::min<ext2_ino_t>(num + 10, ctx->dir_info_limit);
    ctx->dir_info_count = 0;
    void* p = nullptr;
    if (ctx->dir_info_size == 0 ||
        ext2fs_get_array(ctx->dir_info_size, sizeof(ks_dir_info), &p) != 0) {
      ctx->dir_info_size = 0;
      ks_e2fsck_log_abort(ctx, KSERR_NO_MEMORY, KSERR_SEV_FATAL);
      return;
    }
    ctx->dir_info = static_cast<ks_dir_info*>(p);
  }
  // Overwrite an entry of the same inode in place.
  ext2_ino_t i = ctx->dir_info_count;
  // Inodes arriving in ascending order take this short path and go at the end, with no search.
  if (i == 0 || ino > ctx->dir_info[i - 1].ino) {
    // appended
  } else {
    while (i > 0 && ctx->dir_info[i - 1].ino >= ino) --i;
    // The loop has stopped at the first entry whose inode is not below the new one. With inodes 2,
    // 11, 15 in the table, adding 12 stops at index 2 and moves 15 up, while adding 11 stops at
    // index 1 and overwrites that entry. Both fields after the inode start out as the parent.
    if (i < ctx->dir_info_count && ctx->dir_info[i].ino == ino) {
      ctx->dir_info[i] = {ino, parent, parent};
      return;
    }
  }
  if (ctx->dir_info_count >= ctx->dir_info_size) {
    // A table that cannot grow stops the check: a dropped directory would be
    // reported as a wrong finding later.
    const ext2_ino_t grown = std::min<uint64_t>(uint64_t{ctx->dir_info_size} + 10, ctx->dir_info_limit);
    void* p = ctx->dir_info;
    // Growth is ten entries at a time, so 50 becomes 60. Once the size has reached the inode
    // count, the cap makes grown equal to the current size, and this test stops the run instead of
    // writing past the array.
    if (grown <= ctx->dir_info_size ||
        ext2fs_resize_array(sizeof(ks_dir_info), ctx->dir_info_size, grown, &p) != 0) {
      ks_e2fsck_log_abort(ctx, KSERR_NO_MEMORY, KSERR_SEV_FATAL);
      return;
    }
    ctx->dir_info = static_cast<ks_dir_info*>(p);
    ctx->dir_info_size = grown;
  }
  // Opens a gap at i. For an appended entry i equals the count, so zero bytes are moved. Both this
  // move and the resize above can invalidate ks_dir_info pointers handed out earlier, so callers
  // must not hold one across an add.
  std::memmove(ctx->dir_info + i + 1, ctx->dir_info + i, (ctx->dir_info_count - i) * sizeof(ks_dir_info));
  ctx->dir_info[i] = {ino, parent, parent};
  ++ctx->dir_info_count;
}

ks_dir_info* ks_e2fsck_get_dir_info(ks_e2fsck_t ctx, ext2_ino_t ino) {
  // An empty table has to leave here, because dir_info_count - 1 would wrap around to a huge
  // unsigned index.
  if (!ctx->dir_info || ctx->dir_info_count == 0) return nullptr;
  ks_dir_info* d = ctx->dir_info;
  ext2_ino_t low = 0, high = ctx->dir_info_count - 1;
  if (d[low].ino == ino) return &d[low];
  if (d[high].ino == ino) return &d[high];
  // Both ends were compared above, so only entries strictly between low and high remain. Each step
  // moves one bound to mid, and the search ends when the bounds are neighbours. With 2, 11, 15,
  // 20, looking for 12 tests index 1 (11), then index 2 (15), and returns null.
  while (high - low > 1) {
    const ext2_ino_t mid = low + (high - low) / 2;
    if (d[mid].ino == ino) return &d[mid];
    if (d[mid].ino < ino)
      low = mid;
    else
      high = mid;
  }
  return nullptr;
}

void ks_e2fsck_free_dir_info(ks_e2fsck_t ctx) {
  if (ctx->dir_info) ext2fs_free_mem(&ctx->dir_info);
  ctx->dir_info = nullptr;
  // Count and size go back to zero along with the pointer, so the next ks_e2fsck_add_dir_info
  // creates a new table sized for the volume as it is then.
  ctx->dir_info_count = ctx->dir_info_size = 0;
}

ext2_ino_t ks_e2fsck_get_num_dirinfo(ks_e2fsck_t ctx) { return ctx->dir_info_count; }

ks_dir_info* ks_e2fsck_dir_info_iter(ks_e2fsck_t ctx, ext2_ino_t* cursor) {
  // The caller starts the cursor at 0 and gets entries in ascending inode order until null. Adding
  // an entry in mid-walk shifts the later ones, so the walk could repeat a directory or miss the
  // new one.
  if (!cursor || !ctx->dir_info || *cursor >= ctx->dir_info_count) return nullptr;
  return &ctx->dir_info[(*cursor)++];
}

// ---- the context ---------------------------------------------------------------------------

errcode_t ks_e2fsck_allocate_context(ks_e2fsck_t* ret) {
  if (!ret) return EXT2_ET_INVALID_ARGUMENT;
  *ret = new (std::nothrow) ks_e2fsck_struct;
  // On failure *ret has already been set to null, so the caller is not left with a stale pointer.
  if (!*ret) return EXT2_ET_NO_MEMORY;
  (*ret)->process_inode_size = 256;
  return 0;
}

// Releases what the passes built and clears the findings and counters, so the same context can
// serve another run. The volume pointer, the progress callback and its data are left as they are;
// RunCheck sets them again after reopening the volume.
void ks_e2fsck_reset_context(ks_e2fsck_t ctx) {
  ctx->flags = 0;
  ctx->last_log_result = 0;
  ctx->last_finding = 0;
  // Takes the map by reference so that the context's own field is nulled. That lets a reset follow
  // another reset, as ks_e2fsck_free_context does after a restart, without freeing a map twice.
  auto freeInodes = [](ext2fs_inode_bitmap& m) {
    if (m) ext2fs_free_inode_bitmap(m);
    m = nullptr;
  };
  auto freeBlocks = [](ext2fs_block_bitmap& m) {
    if (m) ext2fs_free_block_bitmap(m);
    m = nullptr;
  };
  freeInodes(ctx->inode_used_map);
  freeInodes(ctx->inode_dir_map);
  freeInodes(ctx->inode_bad_map);
  freeInodes(ctx->inode_bb_map);
  freeBlocks(ctx->block_found_map);
  freeBlocks(ctx->block_dup_map);
  freeBlocks(ctx->block_illegal_map);
  if (ctx->inode_link_info) ext2fs_free_icount(ctx->inode_link_info);
  ctx->inode_link_info = nullptr;
  if (ctx->inode_count) ext2fs_free_icount(ctx->inode_count);
  ctx->inode_count = nullptr;
  // The directory block list hangs off the volume, not the context, so this has to run while
  // ctx->fs is still open. Nulling the field keeps the later close from finding a freed list.
  if (ctx->fs && ctx->fs->dblist) {
    ext2fs_free_dblist(ctx->fs->dblist);
    ctx->fs->dblist = nullptr;
  }
  ks_e2fsck_free_dir_info(ctx);
  ext2fs_free_mem(&ctx->invalid_inode_bitmap_flag);
  ext2fs_free_mem(&ctx->invalid_block_bitmap_flag);
  ext2fs_free_mem(&ctx->invalid_inode_table_flag);
  ctx->invalid_bitmaps = 0;
  ctx->stashed_ino = 0;
  // This pointer is dropped, not freed; the reset does not treat the inode it points to as owned
  // by the context.
  ctx->stashed_inode = nullptr;
  ctx->lost_and_found = 0;
  ctx->bad_lost_and_found = 0;
  ctx->fs_directory_count = ctx->fs_regular_count = ctx->fs_blockdev_count = ctx->fs_chardev_count = 0;
  ctx->fs_links_count = ctx->fs_symlinks_count = ctx->fs_fast_symlinks_count = ctx->fs_fifo_count = 0;
  ctx->fs_total_count = ctx->fs_sockets_count = ctx->fs_ind_count = ctx->fs_dind_count = 0;
  ctx->fs_tind_count = ctx->fs_fragmented = ctx->large_files = ctx->fs_badblocks_count = 0;
}

void ks_e2fsck_free_context(ks_e2fsck_t ctx) {
  if (!ctx) return;
  ks_e2fsck_reset_context(ctx);
  delete ctx;
}

uint32_t ks_e2fsck_run(ks_e2fsck_t ctx) {
  using Pass = void (*)(ks_e2fsck_t);
  // Passes run in this order. The stop flags are tested before each one, so a pass that sets one
  // still returns normally and the rest are skipped.
  static const Pass passes[] = {ks_e2fsck_pass1, ks_e2fsck_pass2, ks_e2fsck_pass3, ks_e2fsck_pass4,
                                ks_e2fsck_pass5};
  ctx->flags |= E2F_FLAG_RUNNING;
  for (Pass p : passes) {
    if (ctx->flags & E2F_FLAG_RUN_RETURN) break;
    p(ctx);
    if (ctx->progress) ctx->progress(ctx, 0, 0, 0);
  }
  ctx->flags &= ~E2F_FLAG_RUNNING;
  // The caller gets just the bits that can end a run. A result of 0 means that all five passes ran
  // with no request to stop or restart.
  return ctx->flags & E2F_FLAG_RUN_RETURN;
}

// ---- the driver --------------------------------------------------------------------------------

namespace {

// Top bar at the end of pass p.
constexpr uint32_t kCheckTable[6] = {0, 70, 90, 92, 95, 100};
// "Checking inodes, blocks, and sizes" and the four texts after it.
constexpr uint32_t kCheckTextBase = 279;
// A run asks for another only after moving a table or clearing an inode;
// a volume that keeps asking is not sound.
constexpr int kMaxRuns = 4;

// The accepted range of 0 to 5 matches the six entries of kCheckTable; pass 0 is what
// ks_e2fsck_run sends between passes. A cancel is both returned as 1 and kept as E2F_FLAG_CANCEL,
// so it takes effect even where a pass ignores the return value.
int UpdateProgress(ks_e2fsck_t ctx, int pass, uint32_t done, uint32_t total) {
  if (pass < 0 || pass > 5 || !ctx->progress_data) return 0;
  if (e2_update_progress(ctx->progress_data, pass, done, total)) {
    ctx->flags |= E2F_FLAG_CANCEL;
    return 1;
  }
  return 0;
}

// hold: the check before an operation (writes held back until it passes).
int RunCheck(partition_info_tag* pi, bool hold) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  PROGRESS top(UIBRIDGE_CANCEL_ALLOWED);
  top.SetText(0);
  E2_PROGRESS prog;
  prog.top = &top;
  prog.textBase = kCheckTextBase;
  prog.table = kCheckTable;

  std::unique_ptr<EXT2_VOLUME> vol(new EXT2_VOLUME(pi));
  if (!vol) return KSERR_NO_MEMORY;
  E2_OVERLAY held;
  // The overlay is attached before Init, so that writes made from the moment the volume is opened
  // can be held back.
  if (hold) vol->overlay = &held;
  ks_e2fsck_t ctx = nullptr;
  if (const errcode_t rc = ks_e2fsck_allocate_context(&ctx)) return ks_ext2_err_xlate(rc);

  int ret = 0;
  uint32_t result = 0;
  for (int run = 0;; ++run) {
    if ((ret = vol->Init()) != 0) break;
    // Each run opens the volume afresh, so the context and the volume have to be linked to each
    // other again every time round.
    ctx->fs = vol->fs;
    vol->fs->priv_data = ctx;
    ctx->progress = UpdateProgress;
    ctx->progress_data = &prog;
    result = ks_e2fsck_run(ctx);
    // Ends on a cancel or abort signal, on a run that wants no restart, or on the last permitted
    // run. At run == 3 the fourth run has finished; if it still asks for a restart,
    // E2F_FLAG_RESTART stays in result and is treated as a failure below.
    if ((result & E2F_FLAG_SIGNAL_MASK) || !(result & E2F_FLAG_RESTART) || run + 1 >= kMaxRuns) {
      e2_update_progress(&prog, 0, 0, 0);
      top.Update(100, 0);
      top.Done();
      break;
    }
    dprintf("ext2Check: run %d asks for a restart\n", run + 1);
    // The reset comes before UnInit because it reaches through ctx->fs to free the block list.
    ks_e2fsck_reset_context(ctx);
    vol->UnInit();
  }
  if (ret == 0) {
    // Cancel is tested first, so a user's cancel is reported as such even if the run also logged a
    // finding or set the abort flag.
    if (result & E2F_FLAG_CANCEL) {
      ret = KSERR_CANCELLED;
    } else if (result & (E2F_FLAG_ABORT | E2F_FLAG_RESTART)) {
      // A run that stopped without a logged finding (shared blocks, a
      // volume that keeps asking for runs) still fails.
      int logged = ctx->last_log_result, code = ctx->last_finding;
      if (logged == 0) {
        logged = ifErrorLog(0, KSERR_EXT2_CHK_SHARED_BLOCKS, KSERR_SEV_FATAL);
        code = KSERR_EXT2_CHK_SHARED_BLOCKS;
      }
      // An unrepaired finding comes back from the error list as 7; nobody
      // cancelled, so the caller gets the finding's own code.
      ret = (logged == KSERR_CANCELLED || logged == 0) && code != 0 ? code : logged;
      // Keeps a stopped run from returning 0, which would let held repairs be written below.
      if (ret == 0) ret = KSERR_CANCELLED;
    }
  }
  ks_e2fsck_free_context(ctx);
  if (vol->fs) vol->fs->priv_data = nullptr;
  // The volume is closed before the held sectors are counted, so that whatever closing writes
  // through the overlay is part of the commit. A close error is returned only if the check itself
  // passed, and it too prevents the commit.
  const int closed = vol->UnInit();
  if (ret == 0) ret = closed;
  if (hold && held.Sectors() != 0) {
    dprintf("ext2Check: %lu sectors of repairs %s\n", static_cast<unsigned long>(held.Sectors()),
            ret == 0 ? "written" : "not written");
    // Held repairs reach the disk only when both the check and the close succeeded; otherwise they
    // are discarded along with held. Commit uses vol->handle, so the handle has to remain usable
    // after UnInit.
    if (ret == 0) ret = held.Commit(vol->handle);
  }
  // held is declared after vol and is therefore destroyed first. Clearing the pointer keeps the
  // volume's destructor from seeing an overlay that no longer exists.
  vol->overlay = nullptr;
  return ret;
}

}  // namespace

// Repairs are not held back here: they go to the volume as the passes make them, so a check that
// ends in an error may already have changed the disk. The second parameter is ignored.
int ext2Check(partition_info_tag* pi, void*) {
  dprintf("\next2Check ...");
  const int ret = RunCheck(pi, false);
  dprintf("\next2Check complete (ksRet == %lu)", static_cast<unsigned long>(static_cast<uint32_t>(ret)));
  return ret;
}

// Runs the same passes with writes held in memory, so a failed or cancelled check leaves its
// repairs unwritten and the caller can give up the operation.
int ext2CheckBeforeOp(partition_info_tag* pi) {
  dprintf("\next2CheckBeforeOp ...");
  const int ret = RunCheck(pi, true);
  dprintf("\next2CheckBeforeOp complete (ksRet == %lu)", static_cast<unsigned long>(static_cast<uint32_t>(ret)));
  return ret;
}
