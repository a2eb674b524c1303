/*
 * Keeps the user's choices as bits, one mask bit per disk, with two global overrides consulted
 * before the bad-sector mask.
 */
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
  // Never-test is checked first, so it wins if both overrides are set.
  if (gNeverTestBadSects) return 0;
  if (gAlwaysTestBadSects) return 1;
  // The modulo keeps the shift below 32; disk 33 shares bit 1 with disk 1.
  return (badSectMask >> (disk % 32)) & 1u;
}

void PREFERENCES::SetIgnoreOS2EAs(int flag) {
  if (flag)
    options |= KSPREF_IGNORE_OS2_EAS;
  else
    options &= ~KSPREF_IGNORE_OS2_EAS;
}

void PREFERENCES::SetCheckForBadSects(uint32_t disk, int flag) {
  const uint32_t bit = 1u << (disk % 32);
  if (flag)
    badSectMask |= bit;
  else
    badSectMask &= ~bit;
}

int PREFERENCES::GetDriveReadOnly(uint32_t disk) const {
  // No wrapping here: disk 32 must not alias disk 0.
  if (disk > 31) return 1;
  return (badSectMask2 >> disk) & 1u;
}

void PREFERENCES::SetDriveReadOnly(uint32_t disk, int flag) {
  if (disk > 31) return;
  if (flag)
    badSectMask2 |= 1u << disk;
  else
    badSectMask2 &= ~(1u << disk);
}
