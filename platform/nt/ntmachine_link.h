// The process's machine as the NT stand-in sees it.
//
// One vtm::Machine per process, opened from $VT_MACHINE by the first call that
// needs it; other stand-ins of the same process (the registry calls, for
// example) reach the same machine through ntProcessMachine.
#pragma once

#include "platform/machine/machine.h"
#include "platform/nt/ntdef.h"

// The machine, opening it when this is the first use.  Null with
// STATUS_NO_SUCH_DEVICE in *status when $VT_MACHINE names no usable machine (the
// reason goes to standard error once).  A later call tries again.
vtm::Machine* ntProcessMachine(NTSTATUS* status);

// NT's status for a winerror code of the machine's file views and tables.
NTSTATUS ntStatusFromWinError(int winerror);
