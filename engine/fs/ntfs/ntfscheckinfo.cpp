// The NTFS record's check with its report (ntfs_chkdsk_tag), for the
// partition information call.
#include "engine/fs/ntfs/ntfscheckinfo.h"

#include "engine/core/kernel/kserrtab.h"
#include "engine/fs/ntfs/ntfscheck.h"

int NtfsCheckInfo(partition_info_tag* pi, void* record, size_t size, int lockFlag) {
  if (!pi || (record && size < sizeof(ntfs_chkdsk_tag))) return KSERR_BAD_ARGUMENT;
  // The check writes its statistics only when it passed: a failed one leaves
  // the caller's record as it was.
  ntfs_chkdsk_tag stats;
  const int rc = ntfsCheck(pi, &stats, lockFlag == 1 ? 1 : 0);
  if (rc == 0 && record) *static_cast<ntfs_chkdsk_tag*>(record) = stats;
  return rc;
}
