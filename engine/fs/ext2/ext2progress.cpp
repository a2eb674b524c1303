// Pass progress of the ext2 resize.
#include "engine/fs/ext2/ext2progress.h"



// Drives a two-level bar: done at 0 opens the pass's sub-bar, later calls move it by percent, and
// done reaching total closes it and puts the top bar on the pass's table entry. Missing bars or
// tables give 0.
int e2_update_progress(E2_PROGRESS* r, int pass, uint32_t done, uint32_t total) {
  if (!r || !r->top || !r->table || pass < 0 || pass > 5) return 0;
  if (pass == 0) {
    if (r->sub) {
      r->sub->Done();
      r->sub.reset();
      r->top->Update(r->table[0], 0);
    }
    return 0;
  }
  if (done == 0 || (!r->sub && done < total)) {
    r->sub.reset();
    r->top->Update(r->table[pass - 1], 0);
    r->sub.reset(new PROGRESS(r->noCancel ? UIBRIDGE_CANCEL_REFUSED : UIBRIDGE_CANCEL_ALLOWED));
    if (!r->sub) return 0;
    r->sub->SetRange(r->table[pass - 1], r->table[pass]);
    if (r->textBase) r->sub->SetText(r->textBase + static_cast<uint32_t>(pass) - 1);
    return r->sub->Update(0, 0) != 0 ? 1 : 0;
  }
  if (!r->sub) return 0;
  if (done > total) done = total;
  // In double because done * 100 passes 32 bits above 42,949,672; 50,000,000 of 100,000,000 still
  // gives 50.
  const uint32_t percent = total ? static_cast<uint32_t>(static_cast<double>(done) * 100.0 / total) : 100;
  const int rc = r->sub->Update(percent, 0);
  if (done == total) {
    r->sub->Done();
    r->sub.reset();
    r->top->Update(r->table[pass], 0);
  }
  return rc != 0 ? 1 : 0;
}
