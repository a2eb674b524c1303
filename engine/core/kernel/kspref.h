// The user's engine options.  The engine reads them only through the current
// bridge (ui->preferences); the front end creates the object.  The first four
// fields, 16 bytes in this order, are the record the Windows front ends store.
#pragma once

#include <cstdint>

#include "engine/core/kernel/ksmem.h"

// Bits of PREFERENCES::options.
constexpr uint32_t KSPREF_IGNORE_OS2_EAS = 0x2;
constexpr uint32_t KSPREF_FRONTEND_BIT2 = 0x4;  // front ends' own options; not read here
constexpr uint32_t KSPREF_FRONTEND_BIT3 = 0x8;

class PREFERENCES : public KSOBJECT {
 public:
  // The defaults of a record that was never stored (also the boot-time
  // program's preferences): valid, options 4, every disk tested for bad sectors.
  PREFERENCES();

  int GetIgnoreOS2EAs() const { return (options & KSPREF_IGNORE_OS2_EAS) ? 1 : 0; }
  int GetAllow64KClusters() const { return allow64KClusters; }
  // Whether the disk is tested for bad sectors; the NBS / CBS switches override
  // the mask for the whole run.
  int GetCheckForBadSects(uint32_t disk, uint8_t) const;

  // The setters a preferences dialog changes the engine's object with (the
  // front end stores the record afterwards).
  void SetIgnoreOS2EAs(int flag);
  void SetAllow64KClusters(uint8_t value) { allow64KClusters = value; }
  // Bit (disk mod 32) of the bad-sector mask.
  void SetCheckForBadSects(uint32_t disk, int flag);
  int GetFat32Enabled() const { return 1; }
  // The read-only mask (the front ends' second mask): disks past 31 count as
  // read-only, and setting them is ignored.
  int GetDriveReadOnly(uint32_t disk) const;
  void SetDriveReadOnly(uint32_t disk, int flag);

  uint32_t valid;         // low byte 1 once the fields hold stored or default values
  uint32_t options;
  uint32_t badSectMask;   // bit n (n = disk number modulo 32): test disk n
  uint32_t badSectMask2;  // front ends' second mask; not read here
  uint8_t allow64KClusters;
};

// Engine-wide overrides of the bad-sector mask, set from the command line at
// engine start: NBS sets never-test; CBS sets always-test and clears never-test.
extern int gNeverTestBadSects;
extern int gAlwaysTestBadSects;

// The engine's own preferences object (made at engine start, deleted at stop).
extern PREFERENCES* gPrefs;
