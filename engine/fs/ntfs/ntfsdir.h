// Directories of NTFS_VOLUME as a file browser sees them: a path of UTF-16
// names looked up through the name indexes, a directory's names listed in
// index order, and a record's own attributes, times and data size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class NTFS_VOLUME;

struct NTFS_DIR_ITEM {
  uint32_t frs = 0;
  std::u16string name;       // the long name (POSIX, Win32 or Win32-and-DOS name)
  std::u16string shortName;  // the DOS name beside a Win32 one; empty when the file has none
  uint32_t attributes = 0;   // the standard information's file attributes (read-only, hidden, system, archive)
  bool directory = false;
  uint64_t size = 0;         // the unnamed data stream's size; 0 for a directory
  uint64_t created = 0;      // NT times of the standard information
  uint64_t written = 0;
  uint64_t accessed = 0;
};

// The record a path names, looked up from the root by its names (none: the
// root).  KSERR_FAT_FILE_NOT_FOUND when the last name is missing,
// KSERR_PATH_NOT_FOUND when a name above it is missing or no directory.
int ntfsLookupPath(NTFS_VOLUME* vol, const std::vector<std::u16string>& path, uint32_t* frs);

// A record as an item (its name left empty).  KSERR_FAT_FILE_NOT_FOUND for a
// record not in use.
int ntfsStatRecord(NTFS_VOLUME* vol, uint32_t frs, NTFS_DIR_ITEM* out);

// The names of a directory's index in collation order, each filled from its
// record; the root's own "." and the metadata files are left out.
int ntfsListDirectory(NTFS_VOLUME* vol, uint32_t dirFrs, std::vector<NTFS_DIR_ITEM>* out);
