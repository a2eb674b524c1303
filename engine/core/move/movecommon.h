// What the move driver's files share: the operation code of a move, the disk
// sector, and the log line every step of a move ends with.
#pragma once

#include <cstdint>

#include "engine/core/kernel/ksdebug.h"

namespace movecommon {

// Operation code of a move for the partition-change notice and the reboot rule.
constexpr int kOpMove = 10;
constexpr uint32_t kDiskSect = 512;

inline unsigned long UL(uint64_t v) { return static_cast<unsigned long>(v); }

// Logs a step's result and gives it back.
inline int Complete(const char* name, int ret) {
  dprintf("\n%s complete (ksRet == %lu)", name, UL(static_cast<uint32_t>(ret)));
  return ret;
}

}  // namespace movecommon
