#include "platform/ntmachine/diskvalue.h"

#include "platform/machine/partitions.h"

namespace ntm {

namespace {

// The value: a 44-byte header whose u32 at 12 and 16 give the disk area's
// offset and size; the area is a u16 disk count and a spare u16, then per
// disk a u16 partition count, a spare u16 and the u32 MBR signature,
// followed by 52 bytes per partition: starting offset (u64) at 8, drive
// letter at 40, "assign a letter" flag at 41.
constexpr size_t kHeaderSize = 44;
constexpr size_t kAreaOffsetField = 12;
constexpr size_t kAreaSizeField = 16;
constexpr size_t kAreaHead = 4;
constexpr size_t kDiskHead = 8;
constexpr size_t kSignatureField = 4;
constexpr size_t kPartitionSize = 52;
constexpr size_t kStartField = 8;
constexpr size_t kLetterField = 40;
constexpr size_t kAssignField = 41;

uint64_t Le64(const uint8_t* b, size_t off) {
  return uint64_t{vtm::get_le32(b, off)} | uint64_t{vtm::get_le32(b, off + 4)} << 32;
}

}  // namespace

bool ReadDiskValueLetters(const uint8_t* data, size_t length, std::vector<StickyLetter>* out) {
  out->clear();
  if (data == nullptr || length < kHeaderSize) return false;
  const uint64_t areaOfs = vtm::get_le32(data, kAreaOffsetField);
  const uint64_t areaSize = vtm::get_le32(data, kAreaSizeField);
  if (areaSize == 0) return true;
  if (areaOfs < kHeaderSize || areaOfs + areaSize > length) return false;
  if (areaSize < kAreaHead) return true;
  const uint64_t end = areaOfs + areaSize;
  const uint32_t disks = vtm::get_le16(data, areaOfs);
  std::vector<StickyLetter> found;
  uint64_t pos = areaOfs + kAreaHead;
  // At most 65535 disks, each at least kDiskHead bytes inside the area.
  for (uint32_t d = 0; d < disks; ++d) {
    if (pos + kDiskHead > end) return false;
    const uint32_t parts = vtm::get_le16(data, pos);
    const uint32_t signature = vtm::get_le32(data, pos + kSignatureField);
    const uint64_t first = pos + kDiskHead;
    if (first + uint64_t{parts} * kPartitionSize > end) return false;
    for (uint32_t p = 0; p < parts; ++p) {
      const size_t at = first + uint64_t{p} * kPartitionSize;
      if (data[at + kAssignField] == 0) continue;
      char letter = static_cast<char>(data[at + kLetterField]);
      if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
      if (letter < 'A' || letter > 'Z') continue;
      found.push_back({signature, Le64(data, at + kStartField), letter});
    }
    pos = first + uint64_t{parts} * kPartitionSize;
  }
  *out = std::move(found);
  return true;
}

}  // namespace ntm
