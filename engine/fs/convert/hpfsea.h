// OS/2 EAs of a FAT file written as an HPFS EA list: small lists inside the
// fnode, larger ones in sector runs mapped directly or through an ALSEC;
// large single values out of line.  FAT_EA::CreateHpfsEa (declared with
// FAT_EA) lives here too.  Everything is written through the conversion's
// sector cache into sectors of its allocator.
#pragma once

#include <cstdint>
#include <vector>

// A run of EA data: its byte length and first sector.
struct HPFS_EA_RUN {
  uint32_t bytes;
  uint32_t lsn;
};

// The most runs one list or value may take.
constexpr uint32_t HPFS_EA_MAX_RUNS = 128;
// Values longer than this go out of line.
constexpr uint32_t HPFS_EA_INLINE_VALUE = 128;
// The fnode's EA area.
constexpr uint32_t HPFS_EA_AREA_BYTES = 316;

// Writes `bytes` of `data` to one newly assigned contiguous run and appends
// it: 0, 1000 (already 128 runs), 2008, or the write's status.
int HpfsWrite(std::vector<HPFS_EA_RUN>* runs, const uint8_t* data, uint32_t bytes, uint32_t handle);
// Fills an ALSEC's leaves from logical sector `first`; the logical sector
// after the last run.
uint32_t FillLeaf(uint8_t* alsec, const HPFS_EA_RUN* runs, uint32_t count, uint32_t first);
// Maps any number of runs from the ALSEC (its own sector already in it);
// leaf ALSECs are written, the given one is not.
int HpfsBuildAlsec(const HPFS_EA_RUN* runs, uint32_t count, uint8_t* alsec, uint32_t handle);
