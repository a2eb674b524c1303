// Pass progress of the ext2 resize (and check): each pass gets a sub-bar of
// its own with the pass's text, and the top bar moves from one table entry to
// the next as the passes end.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/core/kernel/progress.h"

struct E2_PROGRESS {
  PROGRESS* top = nullptr;
  std::unique_ptr<PROGRESS> sub;
  uint32_t textBase = 0;           // text of pass p: base + p - 1 (none when 0)
  const uint32_t* table = nullptr; // top bar at the end of pass p: table[p], p = 0..5
  bool noCancel = false;           // sub-bars created from now on refuse a cancel
};

// Pass p (1-5) has done d of t; p = 0: a pass ended.  1 when the user
// cancelled, else 0.
int e2_update_progress(E2_PROGRESS* r, int pass, uint32_t done, uint32_t total);
