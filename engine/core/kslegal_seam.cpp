// Stand-in for the legal-operation rules until they are built: record
// creation and the list check call these, and they leave every bit as it is.
// The real rules replace this file (delete it when they land).
#include "engine/core/kscheck2.h"

int ksLegalOps(partition_info_tag* /*pi*/) { return 0; }

int ksResetLegalOps(disk_info_tag* /*disk*/) { return 0; }

int ksResetLegalOps() { return 0; }
