/*
 * Builds the ARC path of the running Windows from its directory, its partition's disk number and
 * the number NT gives that partition. The text is formed in a local buffer and reaches the
 * caller's only once it is known to fit, so a failure leaves that buffer unchanged.
 */
#include "engine/core/os/ntbootentry.h"

#include <cstdio>
#include <cstring>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/os/osdevice.h"

int ntCreateBootEntry(char* buf, uint32_t length) {
  dprintf("\nntCreateBootEntry ...");
  if (!buf || length == 0) return KSERR_BAD_ARGUMENT;
  char winDir[260] = {};
  const uint32_t got = GetWindowsDirectory(winDir, sizeof winDir);
  // GetWindowsDirectory returns the needed size when the buffer is too small; the name is then
  // dropped and the entry ends in the backslash.
  if (got == 0 || got > sizeof winDir) winDir[0] = '\0';
  partition_info_tag* pi = GetWindowsPartition();
  if (!pi || !pi->pDisk) {
    dprintf("\nntCreateBootEntry: Unable to locate the initial Windows partition.");
    return KSERR_NO_WINDOWS_PARTITION;
  }
  // NT's partition number is the one ARC paths count with.
  uint8_t info[NT_PARTITION_INFO_SIZE] = {};
  const int rc = ntGetPartitionInfoFromStartSect(pi->pDisk->usDiskNum, pi->ulStart, info, sizeof info);
  if (rc != 0) return rc;
  // The directory without its drive and backslash ("C:\WINNT" gives "WINNT").
  const char* rest = winDir;
  if (rest[0] && rest[1] == ':') rest += 2;
  if (*rest == '\\') ++rest;
  char text[400];
  // Disk 0, partition 1 and WINNT give 41 characters, so length must be at least 42.
  const int n = std::snprintf(text, sizeof text, "multi(0)disk(0)rdisk(%u)partition(%u)\\%s",
                              static_cast<unsigned>(pi->pDisk->usDiskNum),
                              static_cast<unsigned>(get_le32(info, PIO_PARTITION_NUMBER)), rest);
  // A cut entry would start the wrong installation, or none.
  if (n < 0 || static_cast<uint32_t>(n) >= length || static_cast<size_t>(n) >= sizeof text) {
    dprintf("\nntCreateBootEntry: the entry needs %d characters.", n);
    return KSERR_BAD_ARGUMENT;
  }
  // Zeroing the whole buffer first also supplies the terminator, which the copy leaves out.
  std::memset(buf, 0, length);
  std::memcpy(buf, text, static_cast<size_t>(n));
  return 0;
}
