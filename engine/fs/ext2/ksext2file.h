// The engine's own file layer on ext2 volumes: a KSENGINE_FILE over an open file
// of an EXT2_VOLUME, for the boot-configuration fix-ups that rewrite
// /etc/fstab and /etc/lilo.conf.  It is the file layer of the ext2 driver
// record; ordinary opens (ksFileOpen) do not reach it, ksFileOpenOwnLayer does.
//
// The object uses the partition's mounted volume when it has one; otherwise
// it opens and locks a logical-volume handle and opens an EXT2_VOLUME of its
// own, holding the lock until Close (which writes back what changed).
#pragma once

#include <cstdint>

#include "engine/core/files/ksfile.h"

class EXT2_VOLUME;
struct EXT2_FILE;

class KSEXT2_FILE : public KSENGINE_FILE {
 public:
  KSEXT2_FILE() = default;
  ~KSEXT2_FILE() override;  // as Close

  // An existing file (modes 1, 2 and 4; 4 at its end); creating is refused
  // with 302, as is a file that is not there.
  int Open() override;
  // Closes the file and an owned volume (its status), unlocks and closes the
  // handle this object took.
  int Close() override;
  int Read(void* buf, uint32_t length, uint32_t* count) override;    // 304 on failure
  int Write(const void* buf, uint32_t length, uint32_t* count) override;  // 306 on failure
  // Origin KSFILE_SEEK_SET only (others: 1); 308 when refused.
  int Seek(int64_t offset, uint32_t origin) override;
  int Tell(uint64_t* position) override;
  int Size(uint64_t* size) override;
  // A shorter size drops the file's tail and its blocks.
  int SetSize(uint64_t size) override;
  int GetAttributes(uint32_t* attributes) override;  // 0, nothing done
  int SetAttributes(uint32_t attributes) override;   // 0, nothing done

 private:
  EXT2_VOLUME* Volume() const;
  EXT2_FILE* file_ = nullptr;
  uint64_t position_ = 0;
};
