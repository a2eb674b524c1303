// A small NTFS 1.2 volume generator for test fixtures: the layout NT 4.0
// writes (file records with their update sequence array at 0x2A, 48-byte
// standard information, a security descriptor in every record, the sixteen
// reserved records, a root index in one index block), an empty $LogFile (all
// 0xFF, which the other readers take as clean) and a clean $Volume.  It shares
// no code with the engine, so that the engine is judged against volumes it did
// not make; ntfs-3g tools then fill them with files.
#pragma once

#include <cstdint>
#include <string>

namespace vt::test {

struct NtfsImageLayout {
  uint64_t sectors = 32768;     // partition sectors (the boot sector counts one less)
  uint32_t clusterSize = 4096;  // 512 .. 65536, a power of two
  uint32_t recordSize = 0;      // 0: 1024 below 2048-byte clusters, else one cluster (at most 4096)
  std::string label = "NTFS12";
  uint64_t serial = 0x0000000012345678ull;
  uint32_t heads = 255;
  uint32_t sectsPerTrack = 63;
  uint32_t hiddenSectors = 63;
};

// Writes the volume into `path` (created or truncated, sparse) of
// shape.sectors sectors.  Empty on success, else what went wrong.
std::string MakeNtfs12Image(const std::string& path, const NtfsImageLayout& shape);

// The upper-case form of a UTF-16 character under the table the generator
// writes into $UpCase (a copy of its own, for comparing names in tests).
uint16_t NtfsImageUpcase(uint16_t c);

}  // namespace vt::test
