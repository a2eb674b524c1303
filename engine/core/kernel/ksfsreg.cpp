#include "engine/core/kernel/ksfsreg.h"

// One line per file system: the registration function its folder defines.
#define KS_FILE_SYSTEMS(X)                        \
  X(FatRegisterFsDriver)   /* engine/fat_hpfs */  \
  X(HpfsRegisterFsDriver)  /* engine/fat_hpfs */  \
  X(NtfsRegisterFsDriver)  /* engine/ntfs_ext2 */ \
  X(Ext2RegisterFsDriver)  /* engine/ntfs_ext2 */ \
  X(LswapRegisterFsDriver) /* engine/ntfs_ext2 */

#define KS_DECLARE_REGISTRATION(fn) void fn();
KS_FILE_SYSTEMS(KS_DECLARE_REGISTRATION)
#undef KS_DECLARE_REGISTRATION

void ksRegisterFileSystems() {
#define KS_CALL_REGISTRATION(fn) fn();
  KS_FILE_SYSTEMS(KS_CALL_REGISTRATION)
#undef KS_CALL_REGISTRATION
}
