// The registry of file-system driver records.
#include "engine/core/kernel/fsdriver.h"

#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/ksfsreg.h"

namespace {

constexpr int kBadArgument = 4;

// Indexed directly by the file-system code; 256 slots cover each uint8_t value, so lookups need no
// range check. The table borrows its records, and one serving several codes sits in several slots.
const FS_DRIVER* g_drivers[256] = {};

// The engine's file systems come in with the first question, so that a
// program (or test) that never starts the engine still finds them.
void EnsureFileSystems() {
  static bool registered = false;
  if (registered) return;
  registered = true;  // first: the registrations come back through here
  ksRegisterFileSystems();
}

// Codes of the disk library's own records, never a file system's.
bool NamesNoFileSystem(uint8_t code) {
  return code == FS_FREE || code == FS_EXTENDED || code == FS_EPBR || code == FS_BAD_MBR ||
         code == FS_UNFORMATTED;
}

const FS_DRIVER* DriverOf(const partition_info_tag* pi) { return pi ? ksFindFsDriver(pi->ucFsType) : nullptr; }

}  // namespace

int ksRegisterFsDriver(const FS_DRIVER* driver) {
  if (!driver || driver->codeCount == 0 || driver->codeCount > FSD_MAX_CODES) return kBadArgument;
  // Check all codes before storing any, so that a refused record leaves the table as it was.
  for (uint8_t i = 0; i < driver->codeCount; ++i)
    if (NamesNoFileSystem(driver->codes[i])) return kBadArgument;
  // The engine's own records go in first; registered later, they could replace the caller's.
  // During that registration the nested call returns at once.
  EnsureFileSystems();
  for (uint8_t i = 0; i < driver->codeCount; ++i) g_drivers[driver->codes[i]] = driver;
  return 0;
}

const FS_DRIVER* ksSetFsDriver(uint8_t fsType, const FS_DRIVER* driver) {
  // Without this, a first call would return null as the previous record, and the later built-in
  // registration could replace the driver set here.
  EnsureFileSystems();
  const FS_DRIVER* previous = g_drivers[fsType];
  g_drivers[fsType] = driver;
  return previous;
}

const FS_DRIVER* ksFindFsDriver(uint8_t fsType) {
  EnsureFileSystems();
  return g_drivers[fsType];
}

int ksFsResumeInterrupted(partition_info_tag* pi, uint8_t recordedType) {
  if (!pi) return FSD_NOT_AVAILABLE;
  EnsureFileSystems();
  // Records already asked. FAT's, for example, serves both FS_FAT and FS_FAT32 but is to be asked
  // once; each slot adds at most one entry, so 256 suffice.
  const FS_DRIVER* asked[256] = {};
  size_t n = 0;
  for (const FS_DRIVER* d : g_drivers) {
    if (!d || !d->resumeInterrupted) continue;
    bool seen = false;
    for (size_t i = 0; i < n && !seen; ++i) seen = asked[i] == d;
    if (seen) continue;
    asked[n++] = d;
    const int rc = d->resumeInterrupted(pi, recordedType);
    // A failure code ends the search too: it means the record recognised the partition, so no
    // later slot is asked.
    if (rc != FSD_NOT_AVAILABLE) return rc;
  }
  return FSD_NOT_AVAILABLE;
}

int ksFsUsedSects(partition_info_tag* pi, uint32_t* usedSects) {
  const FS_DRIVER* d = DriverOf(pi);
  // A null pi gives a null d, so it ends here as well, with the output untouched.
  if (!d || !d->usedSects || !usedSects) return FSD_NOT_AVAILABLE;
  return d->usedSects(pi, usedSects);
}

int ksFsFreeSects(partition_info_tag* pi, uint32_t* freeSects, uint32_t* files) {
  const FS_DRIVER* d = DriverOf(pi);
  if (!d || !d->freeSects || !freeSects || !files) return FSD_NOT_AVAILABLE;
  return d->freeSects(pi, freeSects, files);
}

int ksFsResizeLimits(partition_info_tag* pi, uint32_t* minSize, uint32_t* maxSize) {
  const FS_DRIVER* d = DriverOf(pi);
  if (!d || !d->resizeLimits || !minSize || !maxSize) return FSD_NOT_AVAILABLE;
  return d->resizeLimits(pi, minSize, maxSize);
}

int ksFsReadLabel(partition_info_tag* pi, char* label, size_t size) {
  const FS_DRIVER* d = DriverOf(pi);
  if (!d || !d->readLabel || !label || size == 0) return FSD_NOT_AVAILABLE;
  return d->readLabel(pi, label, size);
}
