// DIRBLK and fnode allocation of the conversion.
#include "engine/fs/hpfs/hpfsassign.h"

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/hpfs/hpfsalloc.h"
#include "engine/fs/hpfs/hpfsdisk.h"
#include "engine/fs/hpfs/hpfsvol.h"

namespace {

// Allocates directory blocks and fnodes, each from a cursor of its own that moves forward through
// a bitmap. Directory blocks come from the directory band until its slots run out, then from the
// general allocator; fnodes use the volume bitmap directly. HpfsAssignDirblkReset must run for
// each new volume, as HpfsAssignReset leaves these cursors alone.
uint32_t g_slot = 0;            // next directory-band slot
uint32_t g_fnodeCursor = HPFS_SYSTEM_SECTS;

}  // namespace

void HpfsAssignDirblkReset() {
  g_slot = 0;
  g_fnodeCursor = HPFS_SYSTEM_SECTS;
}

int HpfsAssignDirblk(uint32_t* first) {
  HPFSVARS& v = HpfsVars;
  const uint32_t start = get_le32(v.SuperBlk, SB_DIRBAND_START);
  const uint32_t slots = get_le32(v.SuperBlk, SB_DIRBAND_SECTS) / HPFS_DIRBLK_SECTS;
  while (g_slot < slots && g_slot < v.dirbandBitmap.size() * 8) {
    const uint32_t s = g_slot++;
    uint8_t& byte = v.dirbandBitmap[s >> 3];
    // A set bit means a free slot: slot 10 is bit 2 of byte 1. A passed slot is not looked at
    // again before a reset.
    if (!(byte & (1u << (s & 7)))) continue;
    byte = static_cast<uint8_t>(byte & ~(1u << (s & 7)));
    for (uint8_t& d : v.dirbandDirty) d = 1;
    *first = start + s * HPFS_DIRBLK_SECTS;
    return 0;
  }
  return HpfsAssignSect(first, HPFS_DIRBLK_SECTS, HPFS_ASSIGN_CONTIG | HPFS_ASSIGN_ALIGN4 | HPFS_ASSIGN_MARK);
}

void HpfsAssignFnodeCursor(uint32_t lsn) { g_fnodeCursor = lsn; }

int HpfsAssignFnode(uint32_t* lsn) {
  const uint32_t top = HpfsAssignQueryTop();
  // Upward from the cursor, then once more from the bottom of the volume.
  for (int pass = 0; pass < 2; ++pass) {
    // The second pass finds sectors skipped below the cursor.
    for (uint64_t s = pass ? HPFS_SYSTEM_SECTS : g_fnodeCursor; s <= top; ++s) {
      if (!HpfsIsFree(static_cast<uint32_t>(s))) continue;
      AllocBits(static_cast<uint32_t>(s), 1);
      *lsn = static_cast<uint32_t>(s);
      g_fnodeCursor = *lsn + 1;
      return 0;
    }
  }
  return KSERR_NO_DISK_SPACE;
}
