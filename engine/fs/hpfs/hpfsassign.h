// The conversion's two allocations of its own: DIRBLKs handed out in order
// from the directory band, then from below; fnodes from an fnode cursor of
// their own, so that the bottom cursor of the other requests stays put.
#pragma once

#include <cstdint>

// Starts the handing out over again (a new conversion or format).
void HpfsAssignDirblkReset();
// Four sectors for a DIRBLK: 0 or 2008.
int HpfsAssignDirblk(uint32_t* first);
// One sector for an fnode, searched upward from the fnode cursor: 0 or 2008.
int HpfsAssignFnode(uint32_t* lsn);
// Where the next fnode search starts.
void HpfsAssignFnodeCursor(uint32_t lsn);
