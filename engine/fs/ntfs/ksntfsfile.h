// The engine's own file layer on NTFS volumes: a FILE_BASE whose file is the
// unnamed data stream of a file on an NTFS_VOLUME read and written directly
// through the partition, for partitions that NT has not mounted, that have
// no drive letter or that are quarantined (ksFileOpen picks it; see
// ksfile.h).  It is the file layer of the NTFS driver record (ntfsreg.cpp).
//
// The object uses the partition's mounted volume when it has one; otherwise
// it opens and locks a logical-volume handle and mounts an NTFS_VOLUME of its
// own, holding the lock until Close.
#pragma once

#include <cstdint>

#include "engine/core/files/ksfile.h"

class NTFS_VOLUME;
struct NTFS_FILE_TAG;

// The slots behave as KSFAT_FILE's (ksfatfile.h) with these differences:
// Init refuses a second name with 1; mode 16 or 32 creates the file in an
// existing directory (NtfsCreateFile); Close gives 303 when the file's
// record cannot be written; a failed Write leaves the file closed.
class KSNTFS_FILE : public KSENGINE_FILE {
 public:
  KSNTFS_FILE() = default;
  ~KSNTFS_FILE() override;  // as Close

  int Init(const char* path, uint32_t mode, partition_info_tag* pi, const char* secondName) override;
  int Open() override;
  int Close() override;
  int Read(void* buf, uint32_t length, uint32_t* count) override;
  int Write(const void* buf, uint32_t length, uint32_t* count) override;
  int Seek(int64_t offset, uint32_t origin) override;
  int Tell(uint64_t* position) override;
  int Size(uint64_t* size) override;
  int SetSize(uint64_t size) override;
  int GetAttributes(uint32_t* attributes) override;  // 0, nothing done
  int SetAttributes(uint32_t attributes) override;   // 0, nothing done

  NTFS_FILE_TAG* ntfsFile = nullptr;  // the open file

 private:
  NTFS_VOLUME* Volume() const;
};
