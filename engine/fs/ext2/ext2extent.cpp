// Run tables of the ext2 resize.
#include "engine/fs/ext2/ext2extent.h"

#include <algorithm>
#include <new>

namespace {

constexpr size_t kInitialRuns = 50;
constexpr size_t kGrowRuns = 100;

// Compares old numbers only; the order of two runs with equal old_loc after a sort is unspecified.
bool extent_cmp(const ks_extent_entry& a, const ks_extent_entry& b) { return a.old_loc < b.old_loc; }

void Sort(ks_extent_table* t) {
  if (t->sorted) return;
  std::sort(t->list.begin(), t->list.end(), extent_cmp);
  t->sorted = true;
}

}  // namespace

errcode_t ks_ext2fs_create_extent_table(ks_extent_table** table, int size) {
  if (!table) return EXT2_ET_INVALID_ARGUMENT;
  auto* t = new (std::nothrow) ks_extent_table;
  if (!t) return EXT2_ET_NO_MEMORY;
  try {
    // A zero or negative size falls back to 50 runs. The caller's pointer is set only after this
    // reservation succeeds, so a failure leaves it untouched.
    t->list.reserve(size > 0 ? static_cast<size_t>(size) : kInitialRuns);
  } catch (const std::bad_alloc&) {
    delete t;
    return EXT2_ET_NO_MEMORY;
  }
  *table = t;
  return 0;
}

void ks_ext2fs_free_extent_table(ks_extent_table* table) { delete table; }

errcode_t ks_ext2fs_add_extent_entry(ks_extent_table* t, uint32_t old_loc, uint32_t new_loc) {
  if (!t) return EXT2_ET_INVALID_ARGUMENT;
  if (!t->list.empty()) {
    ks_extent_entry& last = t->list.back();
    // Both numbers must continue the last run: after (100, 500, 3), adding 103 to 503 makes its
    // size 4, while 103 to 600 starts a new run. The sums are 64-bit so that a run ending at
    // 0xFFFFFFFF does not wrap round to 0.
    if (uint64_t{last.old_loc} + last.size == old_loc && uint64_t{last.new_loc} + last.size == new_loc) {
      ++last.size;
      return 0;
    }
    // While sorted is true the last run has the highest old number, so comparing with its end is
    // enough.
    if (old_loc < uint64_t{last.old_loc} + last.size) t->sorted = false;
  }
  try {
    if (t->list.size() == t->list.capacity()) t->list.reserve(t->list.size() + kGrowRuns);
    t->list.push_back({old_loc, new_loc, 1});
  } catch (const std::bad_alloc&) {
    return EXT2_ET_NO_MEMORY;
  }
  return 0;
}

// A lookup may reorder the list, so it counts as a change to the table although it adds nothing.
uint32_t ks_ext2fs_extent_translate(ks_extent_table* t, uint32_t old_loc) {
  if (!t || t->list.empty()) return 0;
  Sort(t);
  // Interpolation search: the guess follows where old_loc lies between the
  // lowest and the highest run.
  size_t low = 0, high = t->list.size() - 1;
  while (low <= high) {
    const ks_extent_entry& lo = t->list[low];
    const ks_extent_entry& hi = t->list[high];
    size_t mid = low;
    if (low != high && hi.old_loc > lo.old_loc) {
      double r = old_loc < lo.old_loc ? 0.0
                 : old_loc > hi.old_loc ? 1.0
                                        : static_cast<double>(old_loc - lo.old_loc) / (hi.old_loc - lo.old_loc);
      // With runs at 100, 200 and 300, looking up 205 gives r = 105/200 = 0.525 and mid = 0 +
      // int(2 * 0.525) = 1, the run at 200.
      mid = low + static_cast<size_t>(static_cast<double>(high - low) * r);
      mid = std::min(mid, high);
    }
    const ks_extent_entry& e = t->list[mid];
    if (old_loc >= e.old_loc && old_loc < uint64_t{e.old_loc} + e.size) return e.new_loc + (old_loc - e.old_loc);
    if (old_loc < e.old_loc) {
      // high is unsigned; going below index 0 would wrap to a huge value and keep the loop
      // running.
      if (mid == 0) break;
      high = mid - 1;
    } else {
      low = mid + 1;
    }
  }
  return 0;
}

int ks_ext2fs_iterate_extent(ks_extent_table* t, uint32_t* old_loc, uint32_t* new_loc, uint32_t* size) {
  if (!t) return 0;
  if (!old_loc || !new_loc || !size) {
    // Rewind again after adding runs: a later sort moves entries under the cursor, and runs could
    // then be skipped or repeated.
    Sort(t);
    t->cursor = 0;
    return 0;
  }
  if (t->cursor >= t->list.size()) {
    *old_loc = *new_loc = *size = 0;
    return 0;
  }
  const ks_extent_entry& e = t->list[t->cursor++];
  *old_loc = e.old_loc;
  *new_loc = e.new_loc;
  *size = e.size;
  return 1;
}
