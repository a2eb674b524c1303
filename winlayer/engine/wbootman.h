// The OS/2 Boot Manager menu calls of the Windows programs' menu editor.
#pragma once

#include <cstdint>

#include "engine/core/disks/enbtman.h"

// The editor's preferences: no time-out (1), seconds, menu mode.
struct BM_PREFS {
  uint8_t ucNoTimeout;
  uint16_t usSeconds;
  uint8_t ucMode;
};

// The Boot Manager operations only the Windows build has.
class WIN_BOOT_MANAGER : public BOOT_MANAGER {
 public:
  // Puts the partition in the menu (bootable 1) under the 8-byte OEM name,
  // or takes it out (bootable 0; the name of a logical drive becomes its
  // first sector in hex).  729 without a Boot Manager or menu table, 730 for
  // a logical drive whose EPBR cannot be read or lacks its signature.
  int SetEntry(partition_info_tag* pi, const char* name, uint8_t bootable);
  // Writes the partition's name as the default entry; 729.
  int SetDefault(partition_info_tag* pi);
  // Rebuilds the menu table's block of a disk (-1: every disk) from its first
  // four primary or extended partitions and writes the table back.
  int BuildPrimaryTable(int diskNum);
  int GetBootManagerPrefs(BM_PREFS* prefs);
  int SetBootManagerPrefs(const BM_PREFS* prefs);
};

int enIsBootManagerPresent();
int enAddToBootManager(partition_info_tag* pi, const char* name);
int enRemoveFromBootManager(partition_info_tag* pi);
// The name is in the Windows code page; it is stored in the DOS page.
int enSetBootManagerEntry(partition_info_tag* pi, const char* name, uint8_t bootable);
int enSetBootManagerDefault(partition_info_tag* pi);
int enGetBootManagerPrefs(BM_PREFS* prefs);
int enSetBootManagerPrefs(const BM_PREFS* prefs);
