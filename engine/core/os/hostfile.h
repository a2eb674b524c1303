// The shape both back ends give a file of the running system: the open chosen
// by the mode's low bits, the position arithmetic of a seek and the close.
// Each back end supplies the system calls underneath.
#pragma once

#include <cstdint>

#include "engine/core/files/ksfile.h"
#include "engine/core/os/ostypes.h"

// What a host file's mode asks the system for.
enum class HostOpenKind {
  kRead,          // an existing file
  kReadWrite,     // an existing file
  kAppend,        // an existing file, every write at its end
  kCreateNew,     // a new file; fails when it exists
  kCreateAlways,  // a new or emptied file
};

// The kind for the mode's low bits (KSFILE_OPEN_MASK); false for any other.
bool HostOpenKindOf(uint32_t mode, HostOpenKind* kind);

class HOST_FILE : public FILE_BASE {
 public:
  // 4 for a mode the back end refuses, a missing path, an unknown open or a
  // file already open; else the system's open status.
  int Open() override;
  // 0 when nothing is open; KSERR_FILE_CLOSE when the system's close failed.
  int Close() override;
  // From the start, the position or the end (where the offset counts back).
  // A target before the start or past 64 bits is refused (308), and so is one
  // past the end where the back end keeps to the file's range.
  int Seek(int64_t offset, uint32_t origin) override;

 protected:
  virtual bool Refuses(uint32_t mode) const = 0;
  // Opens pszCompletePath for the kind: 0 with the handle, or the status.
  virtual int OpenSystem(HostOpenKind kind, HANDLE* handle) = 0;
  virtual bool CloseSystem(HANDLE handle) = 0;
  // The length of the open file, without moving its position.
  virtual int SystemSize(uint64_t* size) = 0;
  virtual int SetSystemPosition(uint64_t position) = 0;
  // Whether a seek may go past the end of the file.
  virtual bool SeeksPastEnd() const = 0;
};
