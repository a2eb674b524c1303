// The random draws both randomized layout tests make: numbers, coins, the
// boundary kinds of a layout (cylinder, 1 MiB, odd) and the cut of a disk
// into regions with gaps; and the environment's overrides of a run's seed
// and size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "tests/engine/engine/engine_machine.h"

namespace vt::test {

inline uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

class LayoutRng {
 public:
  explicit LayoutRng(uint64_t seed) : rng_(seed) {}
  uint64_t Below(uint64_t n) { return n ? rng_() % n : 0; }
  bool Coin(int oneIn) { return Below(oneIn) == 0; }
  template <class T>
  void Shuffle(std::vector<T>& v) { std::shuffle(v.begin(), v.end(), rng_); }

  // Start at or after `at`, on the layout's kind of boundary (mode 0
  // cylinders, 1 MiB, 2 odd).
  uint64_t Align(uint64_t at, int mode) {
    switch (mode) {
      case 0: return at <= kS ? kS : (at + kC - 1) / kC * kC + (Coin(2) ? kS : 0);
      case 1: return (at + 2047) / 2048 * 2048;
      default: return at + Below(97);
    }
  }

  // The bounds of `regions` regions cutting a disk of `total` sectors at
  // random (regions + 1 values from 0 to total).
  std::vector<uint64_t> Cuts(uint64_t total, int regions) {
    std::vector<uint64_t> cuts;
    for (int i = 0; i < regions - 1; ++i) cuts.push_back(kC + Below(total - 2 * kC));
    std::sort(cuts.begin(), cuts.end());
    cuts.insert(cuts.begin(), 0);
    cuts.push_back(total);
    return cuts;
  }

  // A layout's frame: the disk's cylinders (min + below span), the kind of
  // boundary, whether it has an extended partition (all but one in
  // `noExtOneIn`), its regions cut at random and which of them is extended.
  struct Frame {
    uint32_t cyls = 0;
    int mode = 0;
    int regions = 0;
    std::vector<uint64_t> cuts;
    int extAt = -1;
  };
  Frame DrawFrame(uint32_t minCyls, uint32_t spanCyls, int noExtOneIn) {
    for (;;) {
      Frame f;
      f.cyls = minCyls + static_cast<uint32_t>(Below(spanCyls));
      f.mode = static_cast<int>(Below(3));
      const bool ext = !Coin(noExtOneIn);
      const int prims = static_cast<int>(Below(ext ? 4 : 5));
      f.regions = prims + (ext ? 1 : 0);
      if (f.regions == 0) continue;
      f.cuts = Cuts(uint64_t{f.cyls} * kC, f.regions);
      f.extAt = ext ? static_cast<int>(Below(f.regions)) : -1;
      return f;
    }
  }

  // Up to maxLogs - 1 logical drives inside the extended partition [a, b),
  // each with room for its record in front, cut short at their ends by up
  // to `trim` sectors, at least `minLen` long; `each` takes every drive's
  // start and end as it is drawn.
  void Logicals(uint64_t a, uint64_t b, int mode, int maxLogs, uint64_t trim, uint64_t minLen,
                const std::function<void(uint64_t, uint64_t)>& each) {
    const int logs = static_cast<int>(Below(maxLogs));
    std::vector<uint64_t> lc;
    for (int k = 0; k < logs; ++k) lc.push_back(a + Below(b - a));
    std::sort(lc.begin(), lc.end());
    lc.push_back(b);
    uint64_t prev = a + 1;
    for (int k = 0; k < logs; ++k) {
      const uint64_t gap = mode == 0 ? kS : mode == 1 ? 2048 : 1 + Below(200);
      const uint64_t s = Align(std::max(prev, lc[k]) + gap, mode);
      uint64_t e = lc[k + 1] - (Coin(3) ? Below(trim) : 0);
      if (mode == 0) e = e / kC * kC;
      if (e <= s + minLen) continue;
      each(s, e);
      prev = e + 1;
    }
  }

  // A region's partition: its start and end a random way in from the
  // region's bounds, on the layout's kind of boundary.
  std::pair<uint64_t, uint64_t> Inside(uint64_t lo, uint64_t hi, int mode) {
    uint64_t a = Align(lo + (Coin(2) ? 0 : Below((hi - lo) / 4 + 1)), mode);
    if (a < kS) a = kS;
    uint64_t b = hi - (Coin(2) ? 0 : Below((hi - lo) / 4 + 1));
    if (mode == 0) b = b / kC * kC;
    return {a, b};
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace vt::test
