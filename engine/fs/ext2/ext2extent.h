// A table of runs (old number, new number, length) for the ext2 resize: the
// blocks it relocates and the inodes it renumbers.  Runs that continue one
// another are merged as they are added; lookups sort by old number first.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstdint>
#include <vector>

struct ks_extent_entry {
  uint32_t old_loc;
  uint32_t new_loc;
  uint32_t size;
};

struct ks_extent_table {
  std::vector<ks_extent_entry> list;
  size_t cursor = 0;
  bool sorted = true;
};

// A new, empty table (room for `size` runs, 50 when 0).
errcode_t ks_ext2fs_create_extent_table(ks_extent_table** table, int size);
void ks_ext2fs_free_extent_table(ks_extent_table* table);
errcode_t ks_ext2fs_add_extent_entry(ks_extent_table* table, uint32_t old_loc, uint32_t new_loc);
// The new number of `old_loc`; 0 when no run holds it.
uint32_t ks_ext2fs_extent_translate(ks_extent_table* table, uint32_t old_loc);
// Without outputs: rewinds (sorting first).  Else the next run, 0 at the end
// (with zeros in the outputs).
int ks_ext2fs_iterate_extent(ks_extent_table* table, uint32_t* old_loc, uint32_t* new_loc, uint32_t* size);
