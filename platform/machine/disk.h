// One disk of the machine over an image file or a block device.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/machine/ini.h"
#include "platform/machine/machine.h"

namespace vtm {

struct DiskOptions {
  uint32_t heads = 255;
  uint32_t sectorsPerTrack = 63;
  std::vector<SectorRange> badSectors;      // sorted, inclusive
  std::optional<uint64_t> failWritesAfter;  // process-wide budget of sector writes
};

// Opens path read-write, or read-only when the host refuses write access.
// Null with a message (naming path) in *error when it is neither a regular file
// nor a block device of 512-byte sectors, or cannot be opened.
std::unique_ptr<Disk> OpenImageDisk(int number, const std::string& path, const DiskOptions& opts,
                                    std::string* error);

}  // namespace vtm
