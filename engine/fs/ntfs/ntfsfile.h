// An open NTFS file: its unnamed data stream, its record, the position of the
// next read or write and whether it changed (its record is written on close).
#pragma once

#include <cstdint>

class NTFS_ATTRIBUTE;
class NTFS_FRS;

constexpr uint32_t NTFS_FILE_CHANGED = 0x2;

struct NTFS_FILE_TAG {
  NTFS_ATTRIBUTE* data = nullptr;
  NTFS_FRS* frs = nullptr;
  uint32_t position = 0;
  uint32_t flags = 0;
};
