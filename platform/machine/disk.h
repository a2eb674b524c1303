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
// Spends `sectors` of the process-wide write budget (FailWritesAfter) for a
// change made into an image by other means than a Disk: all or nothing.
// False when the budget does not cover them; the power is then off, and every
// later write, through a Disk or not, fails as well.
bool SpendSectorWrites(uint64_t sectors, uint64_t budget);

// A file view whose changes (a changed file written back, a removal, rename,
// new directory or attribute change) each cost the sectors they write from
// that budget, counted as the file's size rounded up to sectors, and one for
// a change of a directory entry (a file created or emptied when it is opened).  A change the budget cannot cover is
// not made and answers kWriteFault.
std::unique_ptr<FileView> MakeBudgetedView(std::unique_ptr<FileView> view, uint64_t budget);
// A view that keeps what it read from the volume inside `image` while the
// image is certainly unchanged (fileview_cache.cpp).
std::unique_ptr<FileView> MakeCachedView(std::unique_ptr<FileView> view, const std::string& image);

std::unique_ptr<Disk> OpenImageDisk(int number, const std::string& path, const DiskOptions& opts,
                                    std::string* error);

}  // namespace vtm
