// The registry of a fresh machine and the Session Manager's boot list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine/machine.h"

namespace ntm {

// Writes the SYSTEM and SOFTWARE hives of a new machine: ControlSet001 with
// Select, BootExecute = "autocheck autochk *" and an empty SYSTEM\DISK.
// SYSTEM\DISK "Information" holds the machine's disks as NT's disk
// administrator leaves them: every disk with an MBR signature, its
// partitions of types NT mounts and their drive letters.
int SeedRegistry(vtm::Machine& m);
// The same into the registry of `into`, the DISK value from the disks of `disks`.
int SeedRegistry(vtm::Machine& into, vtm::Machine& disks);

// That "Information" value for the machine's disks as they are now.
std::vector<uint8_t> BuildDiskValue(vtm::Machine& m);

// The BootExecute entries under CurrentControlSet\Control\Session Manager.
int ReadBootExecute(vtm::Machine& m, std::vector<std::string>* entries);

// The letters NT keeps for partitions in SYSTEM\DISK "Information": disks are
// found by their MBR signature, partitions by their start.  No value, or one
// that cannot be read, gives no sticky letters.
std::map<std::pair<int, uint64_t>, char> ReadStickyLetters(vtm::Machine& m);

}  // namespace ntm
