// The machine's own reading of NT's DISK value ("Information" under
// HKLM\SYSTEM\DISK): which partition of which disk keeps which drive letter.
// Written from the value's layout alone and sharing nothing with the engine,
// so that a boot judges what the engine wrote with another reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ntm {

// A partition description that asks for a letter.
struct StickyLetter {
  uint32_t signature;       // of the disk's MBR (bytes 440-443)
  uint64_t startingOffset;  // of the partition, in bytes
  char letter;              // 'A'..'Z'
};

// Every sticky letter of a DISK value, disks and partitions in the value's
// order; descriptions whose letter is not A-Z (either case) are skipped.
// False, with *out empty, when the value's header, disk area or a disk's
// partition list does not lie within the `length` bytes.
bool ReadDiskValueLetters(const uint8_t* data, size_t length, std::vector<StickyLetter>* out);

}  // namespace ntm
