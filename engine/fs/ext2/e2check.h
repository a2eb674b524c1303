// The ext2 check: five passes over a volume opened through the library, and
// what they share.  A finding is never asked about: it is looked up in the one
// problem table, logged as an engine error that cannot be fixed, and the table
// gives the answer.  A logged finding comes back unfixed (7, or 983 when the
// list is full), which sets the abort flag: the check stops at the passes'
// next flag test, so in effect at its first finding.  Once aborted, nothing
// more is logged.
//
// Pass 1 (e2check1.cpp) reads every inode and builds the maps; passes 2-5
// (e2check25.cpp) check directories, connectivity, link counts and bitmaps.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstddef>
#include <cstdint>

#include "engine/fs/ext2/ext2progress.h"

struct partition_info_tag;

// ---- problem codes ----------------------------------------------------------
// One value per problem: the passes raise these names, the table is keyed by
// them.  The high byte tells where a problem arises: 0x01-0x05 the passes,
// 0x10 and 0x20 the set-up of passes 1 and 2.
#define KS_E2_PROBLEMS(X)                                            \
  X(PR_1_PASS_HEADER, 0x10000)                                       \
  X(PR_1_ROOT_NO_DIR, 0x10001)                                       \
  X(PR_1_ROOT_DTIME, 0x10002)                                        \
  X(PR_1_RESERVED_BAD_MODE, 0x10003)                                 \
  X(PR_1_ZERO_DTIME, 0x10004)                                        \
  X(PR_1_SET_DTIME, 0x10005)                                         \
  X(PR_1_ZERO_LENGTH_DIR, 0x10006)                                   \
  X(PR_1_BB_CONFLICT, 0x10007)                                       \
  X(PR_1_IB_CONFLICT, 0x10008)                                       \
  X(PR_1_ITABLE_CONFLICT, 0x10009)                                   \
  X(PR_1_BB_BAD_BLOCK, 0x1000A)                                      \
  X(PR_1_IB_BAD_BLOCK, 0x1000B)                                      \
  X(PR_1_BAD_I_SIZE, 0x1000C)                                        \
  X(PR_1_BAD_I_BLOCKS, 0x1000D)                                      \
  X(PR_1_ILLEGAL_BLOCK_NUM, 0x1000E)                                 \
  X(PR_1_TOO_MANY_BAD_BLOCKS, 0x10011)                               \
  X(PR_1_BB_ILLEGAL_BLOCK_NUM, 0x10012)                              \
  X(PR_1_DUP_BLOCKS, 0x10014)                                        \
  X(PR_1_BBINODE_BAD_METABLOCK, 0x10015)                             \
  X(PR_1_BAD_PRIMARY_SUPERBLOCK, 0x100019)                           \
  X(PR_1_BAD_PRIMARY_GROUP_DESCRIPTOR, 0x10001A)                     \
  X(PR_1_BAD_SUPERBLOCK, 0x10001B)                                   \
  X(PR_1_BAD_GROUP_DESCRIPTORS, 0x10001C)                            \
  X(PR_1_PROGERR_CLAIMED_BLOCK, 0x1001D)                             \
  X(PR_1_ALLOCATE_IBITMAP_ERROR, 0x100024)                           \
  X(PR_1_ALLOCATE_BBITMAP_ERROR, 0x100025)                           \
  X(PR_1_ALLOCATE_ICOUNT, 0x100026)                                  \
  X(PR_1_ALLOCATE_DBCOUNT, 0x100027)                                 \
  X(PR_1_ISCAN_ERROR, 0x100028)                                      \
  X(PR_1_BLOCK_ITERATE, 0x100029)                                    \
  X(PR_1_ICOUNT_STORE, 0x10002A)                                     \
  X(PR_1_ADD_DBLOCK, 0x10002B)                                       \
  X(PR_1_SUPPRESS_MESSAGES, 0x10002D)                                \
  X(PR_1_FEATURE_LARGE_FILES, 0x1002E)                               \
  X(PR_2_PASS_HEADER, 0x20000)                                       \
  X(PR_2_BAD_INODE_DOT, 0x20001)                                     \
  X(PR_2_BAD_INO, 0x20002)                                           \
  X(PR_2_UNUSED_INODE, 0x20003)                                      \
  X(PR_2_LINK_DOT, 0x20004)                                          \
  X(PR_2_BB_INODE, 0x20005)                                          \
  X(PR_2_LINK_DIR, 0x20006)                                          \
  X(PR_2_LINK_ROOT, 0x20007)                                         \
  X(PR_2_BAD_NAME, 0x20008)                                          \
  X(PR_2_MISSING_DOT, 0x20009)                                       \
  X(PR_2_MISSING_DOT_DOT, 0x2000A)                                   \
  X(PR_2_1ST_NOT_DOT, 0x2000B)                                       \
  X(PR_2_2ND_NOT_DOT_DOT, 0x2000C)                                   \
  X(PR_2_FADDR_ZERO, 0x2000D)                                        \
  X(PR_2_FILE_ACL_ZERO, 0x2000E)                                     \
  X(PR_2_DIR_ACL_ZERO, 0x2000F)                                      \
  X(PR_2_FRAG_ZERO, 0x20010)                                         \
  X(PR_2_FSIZE_ZERO, 0x20011)                                        \
  X(PR_2_BAD_MODE, 0x20012)                                          \
  X(PR_2_DIR_CORRUPTED, 0x20013)                                     \
  X(PR_2_DIRECTORY_HOLE, 0x20015)                                    \
  X(PR_2_DOT_NULL_TERM, 0x20016)                                     \
  X(PR_2_DOT_DOT_NULL_TERM, 0x20017)                                 \
  X(PR_2_BAD_CHAR_DEV, 0x20018)                                      \
  X(PR_2_BAD_BLOCK_DEV, 0x20019)                                     \
  X(PR_2_DUP_DOT, 0x2001A)                                           \
  X(PR_2_DUP_DOT_DOT, 0x2001B)                                       \
  X(PR_2_NO_DIRINFO, 0x2001C)                                        \
  X(PR_2_FINAL_RECLEN, 0x2001D)                                      \
  X(PR_2_ALLOCATE_ICOUNT, 0x2001E)                                   \
  X(PR_2_DBLIST_ITERATE, 0x2001F)                                    \
  X(PR_2_READ_DIRBLOCK, 0x20020)                                     \
  X(PR_2_WRITE_DIRBLOCK, 0x20021)                                    \
  X(PR_2_DEALLOC_INODE, 0x20023)                                     \
  X(PR_2_SPLIT_DOT, 0x200024)                                        \
  X(PR_3_PASS_HEADER, 0x30000)                                       \
  X(PR_3_NO_ROOT_INODE, 0x30001)                                     \
  X(PR_3_UNCONNECTED_DIR, 0x30003)                                   \
  X(PR_3_BAD_DOT_DOT, 0x30005)                                       \
  X(PR_3_ALLOCATE_IBITMAP_ERROR, 0x30011)                            \
  X(PR_3_ROOT_NOT_DIR_ABORT, 0x30014)                                \
  X(PR_3_NO_ROOT_INODE_ABORT, 0x30015)                               \
  X(PR_4_PASS_HEADER, 0x40000)                                       \
  X(PR_4_ZERO_LEN_INODE, 0x40001)                                    \
  X(PR_4_UNATTACHED_INODE, 0x40002)                                  \
  X(PR_4_BAD_REF_COUNT, 0x40003)                                     \
  X(PR_4_INCONSISTENT_COUNT, 0x40004)                                \
  X(PR_5_PASS_HEADER, 0x50000)                                       \
  X(PR_5_INODE_BMAP_PADDING, 0x50001)                                \
  X(PR_5_BLOCK_BMAP_PADDING, 0x50002)                                \
  X(PR_5_BLOCK_UNUSED, 0x50004)                                      \
  X(PR_5_BLOCK_USED, 0x50005)                                        \
  X(PR_5_INODE_UNUSED, 0x50008)                                      \
  X(PR_5_INODE_USED, 0x50009)                                        \
  X(PR_5_FREE_INODE_COUNT_GROUP, 0x5000B)                            \
  X(PR_5_FREE_DIR_COUNT_GROUP, 0x5000C)                              \
  X(PR_5_FREE_INODE_COUNT, 0x5000D)                                  \
  X(PR_5_FREE_BLOCK_COUNT_GROUP, 0x5000E)                            \
  X(PR_5_FREE_BLOCK_COUNT, 0x5000F)                                  \
  X(PR_5_BMAP_ENDPOINTS, 0x50010)                                    \
  X(PR_5_FUDGE_BITMAP_ERROR, 0x50011)

enum ks_e2_problem : uint32_t {
#define KS_E2_PROBLEM_ENUM(name, value) name = value,
  KS_E2_PROBLEMS(KS_E2_PROBLEM_ENUM)
#undef KS_E2_PROBLEM_ENUM
};

// Problem table flags.
constexpr uint32_t PR_ANSWER_YES = 0x1;   // fixing is the answer
constexpr uint32_t PR_IGNORE = 0x2;       // neither logged nor fixed
constexpr uint32_t PR_LIB_ERROR = 0x4;    // log the translated library error

struct ks_e2_problem_entry {
  uint32_t code;      // problem
  uint32_t engine;    // engine error code logged
  uint32_t severity;  // 32, 64 or 128
  uint32_t flags;     // PR_*
};

// The table, ended by an entry of code 0.
extern const ks_e2_problem_entry problem_table[];
// The entry of a problem; null when the table lacks it.
const ks_e2_problem_entry* find_problem(uint32_t code);

// The problems the table leaves out on purpose: each is logged as 1200 with
// the problem as its value (and stops the check).
extern const uint32_t ks_e2_untabled_problems[];
extern const size_t ks_e2_untabled_count;

// ---- the check context --------------------------------------------------------

// ks_e2fsck_struct::flags.
constexpr uint32_t E2F_FLAG_ABORT = 0x1;
constexpr uint32_t E2F_FLAG_CANCEL = 0x2;
constexpr uint32_t E2F_FLAG_RESTART = 0x4;
constexpr uint32_t E2F_FLAG_RUN_RETURN = 0x7;
constexpr uint32_t E2F_FLAG_SIGNAL_MASK = 0x3;
constexpr uint32_t E2F_FLAG_RUNNING = 0x10;

// ks_e2fsck_struct::options.
constexpr uint32_t E2F_OPT_QUIET = 0x2;

// A directory: its inode, the inode its ".." names and its parent.
struct ks_dir_info {
  ext2_ino_t ino;
  ext2_ino_t dotdot;
  ext2_ino_t parent;
};

struct ks_e2fsck_struct;
using ks_e2fsck_t = ks_e2fsck_struct*;

struct ks_e2fsck_struct {
  ext2_filsys fs = nullptr;
  uint32_t flags = 0;
  uint32_t options = 0;
  int (*progress)(ks_e2fsck_t ctx, int pass, uint32_t done, uint32_t total) = nullptr;
  E2_PROGRESS* progress_data = nullptr;
  int last_log_result = 0;
  // The engine code of the finding logged last (0: none).
  int last_finding = 0;

  ext2fs_inode_bitmap inode_used_map = nullptr;
  ext2fs_inode_bitmap inode_bad_map = nullptr;
  ext2fs_inode_bitmap inode_dir_map = nullptr;
  ext2fs_inode_bitmap inode_bb_map = nullptr;
  ext2fs_block_bitmap block_found_map = nullptr;
  ext2fs_block_bitmap block_dup_map = nullptr;
  ext2fs_block_bitmap block_illegal_map = nullptr;
  ext2_icount_t inode_link_info = nullptr;  // link counts found in the inodes
  ext2_icount_t inode_count = nullptr;      // references from directory entries

  ks_dir_info* dir_info = nullptr;
  ext2_ino_t dir_info_count = 0;
  ext2_ino_t dir_info_size = 0;
  // The table never holds more entries than the volume has inodes.
  ext2_ino_t dir_info_limit = 0;

  int inode_buffer_blocks = 0;
  int process_inode_size = 256;

  ext2_ino_t stashed_ino = 0;
  ext2_inode* stashed_inode = nullptr;

  // Pass 3's lost+found (never made: the table answers no to every question
  // that would need it).
  ext2_ino_t lost_and_found = 0;
  int bad_lost_and_found = 0;

  uint32_t fs_directory_count = 0, fs_regular_count = 0, fs_blockdev_count = 0, fs_chardev_count = 0;
  uint32_t fs_links_count = 0, fs_symlinks_count = 0, fs_fast_symlinks_count = 0, fs_fifo_count = 0;
  uint32_t fs_total_count = 0, fs_sockets_count = 0, fs_ind_count = 0, fs_dind_count = 0;
  uint32_t fs_tind_count = 0, fs_fragmented = 0, large_files = 0, fs_badblocks_count = 0;

  uint32_t invalid_bitmaps = 0;
  int* invalid_inode_bitmap_flag = nullptr;
  int* invalid_block_bitmap_flag = nullptr;
  int* invalid_inode_table_flag = nullptr;
};

// What a finding is about.
struct problem_context {
  errcode_t errcode;
  ext2_ino_t ino, ino2, dir;
  ext2_inode* inode;
  ext2_dir_entry* dirent;
  blk64_t blk, blk2;
  e2_blkcnt_t blkcount;
  dgrp_t group;
  uint64_t num;
  const char* str;
};
void clear_problem_context(problem_context* pctx);

// ---- shared routines ------------------------------------------------------------
errcode_t ks_e2fsck_allocate_context(ks_e2fsck_t* ret);
void ks_e2fsck_reset_context(ks_e2fsck_t ctx);
void ks_e2fsck_free_context(ks_e2fsck_t ctx);
// Passes 1-5, each while (flags & 7) is 0; flags & 7.
uint32_t ks_e2fsck_run(ks_e2fsck_t ctx);

// 1 for yes, 0 for no; logs the finding unless ignored or already aborted.
int fix_problem(ks_e2fsck_t ctx, uint32_t code, problem_context* pctx);
// The error manager's log of an engine error of kind 9 (never fixable here).
int ifErrorLog(int fixable, int code, uint32_t severity);
int ifErrorLog1i(int fixable, int code, uint32_t severity, uint32_t value);
// Logs (code, severity), keeps the result and aborts the run.
void ks_e2fsck_log_abort(ks_e2fsck_t ctx, int code, uint32_t severity);
void fatal_error(ks_e2fsck_t ctx, const char* text);
int end_problem_latch(ks_e2fsck_t ctx, int mask);

// Zeroed memory, or null after logging the failure and aborting.
void* ks_e2fsck_allocate_memory(ks_e2fsck_t ctx, size_t size, const char* description);
void ks_e2fsck_read_bitmaps(ks_e2fsck_t ctx);
void ks_e2fsck_read_inode(ks_e2fsck_t ctx, ext2_ino_t ino, ext2_inode* inode, const char* proc);
void ks_e2fsck_write_inode(ks_e2fsck_t ctx, ext2_ino_t ino, ext2_inode* inode, const char* proc);

// Directory information, sorted by inode.  Adding an entry that cannot be
// made room for logs 3 and aborts.
void ks_e2fsck_add_dir_info(ks_e2fsck_t ctx, ext2_ino_t ino, ext2_ino_t parent);
ks_dir_info* ks_e2fsck_get_dir_info(ks_e2fsck_t ctx, ext2_ino_t ino);
void ks_e2fsck_free_dir_info(ks_e2fsck_t ctx);
ext2_ino_t ks_e2fsck_get_num_dirinfo(ks_e2fsck_t ctx);
ks_dir_info* ks_e2fsck_dir_info_iter(ks_e2fsck_t ctx, ext2_ino_t* cursor);

// Progress of a pass through the context's callback; 1 when cancelled.
int ks_e2fsck_progress(ks_e2fsck_t ctx, int pass, uint32_t done, uint32_t total);
// True when the run must stop (abort or cancel).
inline bool ks_e2fsck_stopped(ks_e2fsck_t ctx) { return (ctx->flags & E2F_FLAG_SIGNAL_MASK) != 0; }

// The passes.
void ks_e2fsck_pass1(ks_e2fsck_t ctx);
void ks_e2fsck_pass2(ks_e2fsck_t ctx);
void ks_e2fsck_pass3(ks_e2fsck_t ctx);
void ks_e2fsck_pass4(ks_e2fsck_t ctx);
void ks_e2fsck_pass5(ks_e2fsck_t ctx);
// A device inode is valid unless it is immutable with block pointers 4-14 set.
int ks_e2fsck_pass1_check_device_inode(const ext2_inode* inode);

// ---- the driver -----------------------------------------------------------------
// Checks the ext2 volume of the partition (the check record is not used):
// 0 when sound; the code of the finding that stopped it (or 983 when the
// error list is full); 7 after a cancel; or the volume's open or close
// status.  Repairs the findings' table answers yes to are written.
int ext2Check(partition_info_tag* pi, void* checkRecord);
// The same check before a move or resize: what it would repair is held back
// and written only when the check passes, so a check that fails leaves the
// volume byte for byte as it was.
int ext2CheckBeforeOp(partition_info_tag* pi);
