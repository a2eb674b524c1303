// The engine's own file layer on FAT volumes: a FILE_BASE whose file is a
// FAT_FILE of a FAT_VOLUME read and written directly through the partition,
// for partitions that NT has not mounted, that have no drive letter or that
// are quarantined (ksFileOpen picks it; see ksfile.h).  It is the file layer
// of the FAT driver record (fatreg.cpp).
//
// The object uses the partition's mounted volume when it has one; otherwise
// it opens and locks a logical-volume handle and mounts a FAT_VOLUME of its
// own, holding the lock until Close.
#pragma once

#include <cstdint>

#include "engine/core/files/ksfile.h"

class FAT_FILE;
class FAT_VOLUME;

class KSFAT_FILE : public KSENGINE_FILE {
 public:
  KSFAT_FILE() = default;
  // As Close.
  ~KSFAT_FILE() override;

  // The base Init; a second name is refused with 4.
  int Init(const char* path, uint32_t mode, partition_info_tag* pi, const char* secondName) override;
  // Finds the file by the complete path after its colon.  An existing file
  // for modes 1, 2 and 4 (4: the position at its end); mode 16 creates a new
  // root file (302 when it exists), 32 creates one or empties the one there.
  // 4 for mode bit 0x100 or no partition; a lock or mount failure's code;
  // 302 when the file is not there.
  int Open() override;
  // Closes the file; deletes an owned volume; unlocks and closes the handle
  // this object took.  0.
  int Close() override;
  // Up to `length` bytes from the position; at the end of a file fewer (the
  // count says how many).  304 on a failure.
  int Read(void* buf, uint32_t length, uint32_t* count) override;
  // All `length` bytes or 306.
  int Write(const void* buf, uint32_t length, uint32_t* count) override;
  // Origin KSFILE_SEEK_SET only (others: 1), the low 32 bits of the offset;
  // 308 when the volume refuses the position.
  int Seek(int64_t offset, uint32_t origin) override;
  int Tell(uint64_t* position) override;
  int Size(uint64_t* size) override;
  // The volume's SetFileSize; 4 above 32 bits.
  int SetSize(uint64_t size) override;
  int GetAttributes(uint32_t* attributes) override;  // 0, nothing done
  int SetAttributes(uint32_t attributes) override;   // 0, nothing done

  FAT_FILE* fatFile = nullptr;  // the open file

 private:
  FAT_VOLUME* Volume() const;
};
