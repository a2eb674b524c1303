// A 512-byte sector buffer from the engine's pool, given back on every path.
#pragma once

#include <cstdint>

#include "engine/core/kernel/ksmem.h"

class SectorBuf {
 public:
  SectorBuf() : p_(TempSectorBuf()) {}
  ~SectorBuf() {
    if (p_) ReleaseSectorBuf(&p_);
  }
  SectorBuf(const SectorBuf&) = delete;
  SectorBuf& operator=(const SectorBuf&) = delete;
  uint8_t* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  uint8_t* p_;
};
