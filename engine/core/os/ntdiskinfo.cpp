// NT's disk registry data: showing and searching the DISK value, the notices
// that file-system code sends after changing a partition, and MBR disk
// signatures.  The rebuild is in ntdiskrebuild.cpp, the values' renames inside
// the SYSTEM hive files in ntdiskhive.cpp; reading and writing the value in
// the registry are the OS layer's.
#include "engine/core/os/ntdiskinfo.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/disks/enbtman.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/files/ksfile.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/secbuf.h"
#include "engine/core/os/osdevice.h"
#include "engine/core/os/ntstage.h"

namespace {

using ul = unsigned long;

// Logs and searches the bytes of a DISK value, answers the notices about changed partitions, and
// stamps a signature into a disk's MBR. The dump and both searches first have ntDiskInfoDisks
// check the value's structure, then step through the partition descriptions by offset, so a
// malformed value yields no partition at all. The searches return pointers into the caller's
// block, which stay good only as long as that block does. The notices work on partition records
// instead and report through a flag that tells whether the partition has a drive letter.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }


// The type comes straight from the value, and the structure check covers only where areas lie, so
// an unlisted number must still give a printable name.
const char* FtTypeName(uint32_t t) {
  switch (t) {
    case FT_MIRROR: return "Mirror";
    case FT_STRIPE: return "Stripe";
    case FT_STRIPE_WITH_PARITY: return "StripeWithParity";
    case FT_VOLUME_SET: return "VolumeSet";
    case FT_NOT_A_MEMBER: return "NotAnFtMember";
    case FT_WHOLE_DISK: return "WholeDisk";
    default: return "Unknown";
  }
}

const char* FtStateName(uint32_t s) {
  switch (s) {
    case 0: return "Healthy";
    case 1: return "Orphaned";
    case 2: return "Regenerating";
    case 3: return "Initializing";
    case 4: return "SyncRedundantCopy";
    default: return "Unknown";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Showing and searching the value.

void ntDiskInfoShow(const uint8_t* block, uint32_t length) {
  dprintf("\n\nntDiskInfoShow ...\n--------------\n");
  // The last header field starts at byte 40 and is four bytes long, so 44 bytes must be there
  // before any field is read.
  if (!block || length < DISK_CONFIG_HEADER_SIZE) {
    dprintf("(no header: %lu bytes)\n", static_cast<ul>(block ? length : 0));
    return;
  }
  dprintf("Version:               %lu\n", static_cast<ul>(get_le32(block, DCH_VERSION)));
  dprintf("CheckSum:              0x%08lX\n", static_cast<ul>(get_le32(block, DCH_CHECKSUM)));
  dprintf("DirtyShutdown:         %u\n", block[DCH_DIRTY_SHUTDOWN]);
  dprintf("DiskInformationOffset: %lu\n", static_cast<ul>(get_le32(block, DCH_DISK_INFO_OFFSET)));
  dprintf("DiskInformationSize:   %lu\n", static_cast<ul>(get_le32(block, DCH_DISK_INFO_SIZE)));
  dprintf("FtInformationOffset:   %lu\n", static_cast<ul>(get_le32(block, DCH_FT_INFO_OFFSET)));
  dprintf("FtInformationSize:     %lu\n", static_cast<ul>(get_le32(block, DCH_FT_INFO_SIZE)));
  dprintf("FtStripeWidth:         %lu\n", static_cast<ul>(get_le32(block, DCH_FT_STRIPE_WIDTH)));
  dprintf("FtPoolSize:            %lu\n", static_cast<ul>(get_le32(block, DCH_FT_POOL_SIZE)));
  dprintf("NameOffset:            %lu\n", static_cast<ul>(get_le32(block, DCH_NAME_OFFSET)));
  dprintf("NameSize:              %lu\n", static_cast<ul>(get_le32(block, DCH_NAME_SIZE)));
  std::vector<NT_DISK_DESC> disks;
  // The header is already logged at this point, so a value whose areas do not fit still shows the
  // offsets and sizes that make it fail.
  if (ntDiskInfoDisks(block, length, &disks) != 0) {
    dprintf("(the disk information does not fit in the %lu bytes of the value)\n", static_cast<ul>(length));
    return;
  }
  dprintf("NumberOfDisks:         %lu\n", static_cast<ul>(disks.size()));
  for (size_t d = 0; d < disks.size(); ++d) {
    dprintf("\nDisk %lu: NumberOfPartitions %lu, Signature 0x%08lX\n", static_cast<ul>(d),
            static_cast<ul>(disks[d].ulPartitions), static_cast<ul>(disks[d].ulSignature));
    for (uint32_t i = 0; i < disks[d].ulPartitions; ++i) {
      // Descriptions follow their disk's 8-byte head without gaps: with the head at byte 48,
      // partition 0 is at 56 and partition 1 at 108.
      const uint8_t* p = block + disks[d].ulOffset + DISK_DESCRIPTION_SIZE + uint64_t{i} * DISK_PARTITION_SIZE;
      const char letter = static_cast<char>(p[DP_DRIVE_LETTER]);
      // A letter byte that is not A-Z in either case, such as the 0 of a partition without a
      // letter, is shown as a dash so that no raw control byte gets into the log.
      dprintf("  Partition %lu: %s, %s, StartingOffset %llu, Length %llu, FtLength %llu, DriveLetter %c, "
              "AssignDriveLetter %u, LogicalNumber %u, FtGroup %u, FtMember %u, Modified %u\n",
              static_cast<ul>(i), FtTypeName(get_le32(p, DP_FT_TYPE)), FtStateName(get_le32(p, DP_FT_STATE)),
              static_cast<unsigned long long>(get_le64(p, DP_STARTING_OFFSET)),
              static_cast<unsigned long long>(get_le64(p, DP_LENGTH)),
              static_cast<unsigned long long>(get_le64(p, DP_FT_LENGTH)), IsLetter(letter) ? letter : '-',
              p[DP_ASSIGN_DRIVE_LETTER], get_le16(p, DP_LOGICAL_NUMBER), get_le16(p, DP_FT_GROUP),
              get_le16(p, DP_FT_MEMBER), p[DP_MODIFIED]);
    }
  }
}

// Fault-tolerance members refer to partitions by such offsets, so the rebuild uses this to turn a
// member's reference into a disk and a start. diskIndex is written only on a match.
uint8_t* ntFindPartByOffset(uint8_t* block, uint32_t length, uint32_t offset, uint32_t* diskIndex) {
  std::vector<NT_DISK_DESC> disks;
  if (ntDiskInfoDisks(block, length, &disks) != 0) return nullptr;
  for (size_t d = 0; d < disks.size(); ++d) {
    const uint64_t first = uint64_t{disks[d].ulOffset} + DISK_DESCRIPTION_SIZE;
    const uint64_t end = first + uint64_t{disks[d].ulPartitions} * DISK_PARTITION_SIZE;
    // Only the exact start of a description counts. For a disk head at 48 with two partitions,
    // first is 56 and end is 160: 56 and 108 match, while 60 leaves a remainder of 4 and is passed
    // over. The range test must come first, because offset - first would wrap for a smaller
    // offset.
    if (offset < first || offset >= end || (offset - first) % DISK_PARTITION_SIZE != 0) continue;
    if (diskIndex) *diskIndex = static_cast<uint32_t>(d);
    return block + offset;
  }
  return nullptr;
}

// The length must take in the fault-tolerance area as well as the disks, or ntDiskInfoDisks
// refuses the value and nothing is found. If two descriptions share a start, the first one is
// returned.
uint8_t* ntFindPartByStart(uint8_t* block, uint32_t length, uint32_t diskIndex, uint64_t start) {
  std::vector<NT_DISK_DESC> disks;
  if (ntDiskInfoDisks(block, length, &disks) != 0 || diskIndex >= disks.size()) return nullptr;
  const NT_DISK_DESC& d = disks[diskIndex];
  for (uint32_t i = 0; i < d.ulPartitions; ++i) {
    uint8_t* p = block + d.ulOffset + DISK_DESCRIPTION_SIZE + uint64_t{i} * DISK_PARTITION_SIZE;
    if (get_le64(p, DP_STARTING_OFFSET) == start) return p;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Notices.

int NotifyPartitionSize(partition_info_tag* pi, const uint8_t*, int* flag, int) {
  // The flag is only ever raised here; without a letter it keeps what the caller put in it.
  if (flag && pi && IsLetter(pi->cDriveLetter)) *flag = 1;
  return 0;
}

// The flag starts at 1 and is cleared only at the very end, for a partition without a letter, so
// every error return leaves it at 1.
int NotifyPartitionInfo(int kind, partition_info_tag* pi, int* flag, uint32_t oldSize, uint32_t newSize) {
  int local = 0;
  if (!flag) flag = &local;
  *flag = 1;
  if (!pi) return KSERR_BAD_ARGUMENT;
  if (newSize != 0) {
    // An unformatted partition is reported without its first sector, so no log is opened and no
    // read can fail.
    if (pi->ucFsType == FS_UNFORMATTED) {
      NotifyPartitionSize(pi, nullptr, flag, oldSize != newSize);
    } else {
      void* sector = nullptr;
      if (ksGetMemory(512, &sector) != 0 || !sector) return 3;
      uint32_t h = 0;
      int rc = ksLogOpen(pi, &h);
      if (rc == 0) {
        // The read's result is kept while the log is closed either way, and the buffer is freed
        // before an error is returned.
        rc = ksLogRead(h, 0, sector, 1);
        ksLogClose(h);
      }
      if (rc == 0) NotifyPartitionSize(pi, static_cast<uint8_t*>(sector), flag, oldSize != newSize);
      ksFreeMemory(&sector);
      if (rc != 0) return rc;
    }
  }
  // The partition's start has not changed: the boot data that address it by
  // its place are told so, never given sizes for places.
  if (int rc = UpdateAbsoluteAddresses(kind, pi, pi->ulStart, pi->ulStart)) return rc;
  if (!IsLetter(pi->cDriveLetter)) *flag = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// MBR disk signatures.

int ntWriteMbrDiskSignature(disk_info_tag* disk, uint32_t signature) {
  // The whole sector is read, changed in four bytes and written back, because the boot code and
  // the partition table share it. After a failed read nothing is written. The rebuild records the
  // signature in its disk entry only once this has returned 0.
  SectorBuf sb;
  uint8_t* sector = sb.get();
  if (!sector) return KSERR_NO_SECTOR_BUF;
  int rc = phyRead(disk, 0, sector, 1);
  if (rc != 0) {
    dprintf("\nntWriteMbrDiskSignature: Error %lu reading the mbr.\n", static_cast<ul>(rc));
  } else {
    put_le32(sector, PT_DISK_SIGNATURE_OFS, signature);
    rc = phyWrite(disk, 0, sector, 1);
    if (rc != 0) dprintf("\nntWriteMbrDiskSignature: Error %lu writing the mbr.\n", static_cast<ul>(rc));
  }
  return rc;
}
