#include "engine/core/kernel/kspref.h"

int gNeverTestBadSects = 0;
int gAlwaysTestBadSects = 0;
PREFERENCES* gPrefs = nullptr;

PREFERENCES::PREFERENCES()
    : valid(1),
      options(KSPREF_FRONTEND_BIT2),
      badSectMask(0xFFFFFFFFu),
      badSectMask2(0),
      allow64KClusters(0) {}

int PREFERENCES::GetCheckForBadSects(uint32_t disk, uint8_t) const {
  if (gNeverTestBadSects) return 0;
  if (gAlwaysTestBadSects) return 1;
  return (badSectMask >> (disk % 32)) & 1u;
}
