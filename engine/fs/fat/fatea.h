// OS/2 extended attributes kept on a FAT volume.  OS/2 stores every file's
// EAs in one hidden root file, "EA DATA. SF", and puts a 16-bit handle into
// the file's directory entry (offset 20 on FAT12/16).  The volume's own EA
// access (OpenEA, GetEA, CheckEas, ZeroEAs) is FAT_VOLUME's, declared in
// fatvol.h and defined in fatea.cpp; this header adds the file's layout, the
// partition-level check and FAT_EA, one volume's EA reader.
//
// The file's layout (cluster bytes = bytes per sector x sectors per cluster):
//   header, bytes 0-511: "ED" at 0; from 32, 240 16-bit page bases that never
//     decrease.  Base 0 is also the number of clusters holding the header and
//     the handle table.
//   handle table, bytes 512 .. base 0 x cluster bytes: 16-bit entries, 128 to
//     a page; 0xFFFF is a handle without EAs.  A page's first entry is 0xFFFF
//     or 0; within a page the other used entries never decrease.
//   record of handle h at cluster (entry of h + base of page h / 128): "EA" at
//     0; at 26 the list size L (32 bits, counting itself); from 30 the list:
//     flag byte (0 or 0x80), name length, value length (16 bits), name, a
//     zero, value.  A value begins with its 16-bit type.
//
// Everything in the file is untrusted: the header must describe a table that
// lies inside the file, and no record, list entry or value is read past
// what was read from the file.
#pragma once

#include <cstdint>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/ksmem.h"

class FAT_VOLUME;

// The file's name as a path of the volume's root.
constexpr const char* FAT_EA_FILE_NAME = "EA DATA. SF";
// The copy a cluster-size change re-bases before it takes the file's name.
constexpr const char* FAT_EA_TEMP_NAME = "\xFF^DATA.QXV";

// Header and table geometry.
constexpr uint32_t FAT_EA_HEADER_BYTES = 512;
constexpr uint32_t FAT_EA_BASES_OFS = 32;
constexpr uint32_t FAT_EA_PAGE_BASES = 240;
constexpr uint32_t FAT_EA_PAGE_BYTES = 256;
constexpr uint32_t FAT_EA_HANDLES_PER_PAGE = 128;
// A table longer than this many pages is no EA file.
constexpr uint32_t FAT_EA_MAX_PAGES = 256;
constexpr uint16_t FAT_EA_NO_HANDLE = 0xFFFF;
// Record layout.
constexpr uint32_t FAT_EA_REC_LIST_SIZE = 26;
constexpr uint32_t FAT_EA_REC_LIST = 30;
// Every reader passes a buffer of this size for one record.
constexpr uint32_t FAT_EA_BUF_BYTES = 65536;

// EA value types.
constexpr uint16_t EAT_BINARY = 0xFFFE;
constexpr uint16_t EAT_ASCII = 0xFFFD;
constexpr uint16_t EAT_BITMAP = 0xFFFB;
constexpr uint16_t EAT_METAFILE = 0xFFFA;
constexpr uint16_t EAT_ICON = 0xFFF9;
constexpr uint16_t EAT_EA = 0xFFEE;
constexpr uint16_t EAT_MVMT = 0xFFDF;
constexpr uint16_t EAT_MVST = 0xFFDE;

// Mounts a FAT_VOLUME on the partition, runs CheckEas, unmounts: 0 (also
// without an EA file), 2024, or the mount's or a read's status.
int ksCheckFatEas(partition_info_tag* pi);

// One FAT volume's EA reader for the conversion to HPFS: loads the EA record
// of one file at a time.
class FAT_EA : public KSOBJECT {
 public:
  FAT_EA() = default;
  ~FAT_EA();
  FAT_EA(const FAT_EA&) = delete;
  FAT_EA& operator=(const FAT_EA&) = delete;

  // Mounts a FAT_VOLUME on the partition and allocates the EA buffer: 0, 3,
  // or the mount's status.
  int Init(partition_info_tag* pi);
  // Deletes the volume and the buffers; 0.
  int UnInit();
  // Handle 0, and a handle out of range or deleted, mean no EAs (0, nothing
  // loaded); a record read sets `loaded`.  Else GetEA's status.
  int LoadEa(uint16_t handle);
  // The current file's long name: FAT keeps none here, always "".
  int GetLongname(char* result);
  // Writes the loaded EAs as the HPFS EA list of a file (hpfsea.cpp).
  int CreateHpfsEa(uint8_t* fnode, uint32_t fnodeLsn, uint8_t* dirent, uint32_t handle);

  FAT_VOLUME* volume = nullptr;  // owned
  uint8_t* workBuf = nullptr;    // owned; for writing the EAs as HPFS data
  uint8_t* eaBuf = nullptr;      // owned; FAT_EA_BUF_BYTES
  uint32_t loaded = 0;           // 1: eaBuf holds the current file's record
};
