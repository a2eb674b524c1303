// Reading the partition tables of a machine disk: the MBR and the chain of
// extended boot records, the way NT numbers what it finds.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/machine/machine.h"

namespace vtm {

// Little-endian fields of on-disk structures.
inline uint16_t get_le16(const uint8_t* b, size_t off) {
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}
inline uint32_t get_le32(const uint8_t* b, size_t off) {
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

// At most this many extended boot records are followed on one disk: more than
// any real chain, few enough that a corrupt one ends quickly.
constexpr int kMaxExtendedRecords = 256;

// Primaries (slot order) then logicals (chain order) of one disk, numbered 1..
// in that order.  Empty entries and extended containers are left out.  A table
// without the 0x55AA mark ends the walk there; a chain that loops, leaves the
// disk or runs past kMaxExtendedRecords ends at the last good record.
std::vector<MachinePartition> ReadDiskPartitions(Disk& disk);

}  // namespace vtm
