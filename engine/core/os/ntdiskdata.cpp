// The structure of a DISK value: where its disks and their partition
// descriptions lie, and the sticky drive letters it holds.  Plain reading of
// bytes with no engine service behind it, so that the machine's boot can use
// the letter list as NT's own boot uses the value.
#include <cstdint>
#include <vector>

#include "engine/core/kernel/le.h"
#include "engine/core/os/ntdiskinfo.h"

uint64_t ntDiskInfoStoredLength(const uint8_t* data, uint32_t length) {
  if (!data || length < DISK_CONFIG_HEADER_SIZE) return 0;
  return uint64_t{get_le32(data, DCH_DISK_INFO_OFFSET)} + get_le32(data, DCH_DISK_INFO_SIZE) +
         get_le32(data, DCH_FT_INFO_SIZE);
}

int ntDiskInfoDisks(const uint8_t* data, uint32_t length, std::vector<NT_DISK_DESC>* out) {
  if (!out) return KSERR_DISKINFO_FORMAT;
  out->clear();
  if (!data || length < DISK_CONFIG_HEADER_SIZE) return KSERR_DISKINFO_FORMAT;
  const uint64_t diskOfs = get_le32(data, DCH_DISK_INFO_OFFSET);
  const uint64_t diskSize = get_le32(data, DCH_DISK_INFO_SIZE);
  const uint64_t ftOfs = get_le32(data, DCH_FT_INFO_OFFSET);
  const uint64_t ftSize = get_le32(data, DCH_FT_INFO_SIZE);
  // The areas lie behind the header and inside the value, and so does the
  // length the value is stored with.
  if (diskSize != 0 && (diskOfs < DISK_CONFIG_HEADER_SIZE || diskOfs + diskSize > length))
    return KSERR_DISKINFO_FORMAT;
  if (ftSize != 0 && (ftOfs < DISK_CONFIG_HEADER_SIZE || ftOfs + ftSize > length)) return KSERR_DISKINFO_FORMAT;
  if (diskOfs + diskSize + ftSize > length) return KSERR_DISKINFO_FORMAT;
  if (diskSize < DISK_REGISTRY_HEADER_SIZE) return 0;

  const uint64_t end = diskOfs + diskSize;
  const uint32_t disks = get_le16(data, diskOfs);
  uint64_t pos = diskOfs + DISK_REGISTRY_HEADER_SIZE;
  std::vector<NT_DISK_DESC> found;
  for (uint32_t d = 0; d < disks; ++d) {
    if (pos + DISK_DESCRIPTION_SIZE > end) return KSERR_DISKINFO_FORMAT;
    const uint32_t parts = get_le16(data, pos + DD_PARTITION_COUNT);
    const uint64_t next = pos + DISK_DESCRIPTION_SIZE + uint64_t{parts} * DISK_PARTITION_SIZE;
    if (next > end) return KSERR_DISKINFO_FORMAT;
    found.push_back({static_cast<uint32_t>(pos), parts, get_le32(data, pos + DD_SIGNATURE)});
    pos = next;
  }
  *out = std::move(found);
  return 0;
}

int ntDiskInfoLetters(const uint8_t* data, uint32_t length, std::vector<NT_STICKY_LETTER>* out) {
  if (!out) return KSERR_DISKINFO_FORMAT;
  out->clear();
  std::vector<NT_DISK_DESC> disks;
  if (int rc = ntDiskInfoDisks(data, length, &disks)) return rc;
  std::vector<NT_STICKY_LETTER> letters;
  for (const NT_DISK_DESC& d : disks) {
    for (uint32_t i = 0; i < d.ulPartitions; ++i) {
      const uint64_t p = uint64_t{d.ulOffset} + DISK_DESCRIPTION_SIZE + uint64_t{i} * DISK_PARTITION_SIZE;
      if (data[p + DP_ASSIGN_DRIVE_LETTER] == 0) continue;
      char letter = static_cast<char>(data[p + DP_DRIVE_LETTER]);
      if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
      if (letter < 'A' || letter > 'Z') continue;
      letters.push_back({d.ulSignature, get_le64(data, p + DP_STARTING_OFFSET), letter});
    }
  }
  *out = std::move(letters);
  return 0;
}
