// A small OS back end for linking the engine without any system stand-in:
// disks are byte vectors in memory, drive letters are whatever the test says,
// and everything else answers "not there" or fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stub {

// Forgets every disk and letter and clears the counters.
void Reset();
// Adds the next disk (numbered from 0): the image's bytes and its geometry.
void AddDisk(std::vector<uint8_t> image, uint32_t heads, uint32_t sectsPerTrack);
const std::vector<uint8_t>& DiskBytes(int disk);
// Drive letter `letter` names the partition of `disk` that starts at `startSect`.
void SetLetter(char letter, int disk, uint32_t startSect);

// What the engine asked of the back end.
struct Counters {
  int writes = 0;        // phyWrite calls
  int locks = 0;         // osLockVolume calls
  int unlocks = 0;       // osUnlockVolume calls
  int heapBlocks = 0;    // blocks handed out and not yet given back
};
const Counters& Count();

}  // namespace stub
