#include "engine/core/kernel/ksfsreg.h"

// One line per file system: the registration function its folder defines.
#define KS_FILE_SYSTEMS(X)                      \
  X(FatRegisterFsDriver)   /* engine/fs/fat */  \
  X(HpfsRegisterFsDriver)  /* engine/fs/hpfs */ \
  X(NtfsRegisterFsDriver)  /* engine/fs/ntfs */ \
  X(Ext2RegisterFsDriver)  /* engine/fs/ext2 */ \
  X(LswapRegisterFsDriver) /* engine/fs/swap */

#define KS_DECLARE_REGISTRATION(fn) void fn();
KS_FILE_SYSTEMS(KS_DECLARE_REGISTRATION)
#undef KS_DECLARE_REGISTRATION

void ksRegisterFileSystems() {
#define KS_CALL_REGISTRATION(fn) fn();
  KS_FILE_SYSTEMS(KS_CALL_REGISTRATION)
#undef KS_CALL_REGISTRATION
}
