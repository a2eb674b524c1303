// The registry of a fresh machine and the Session Manager's boot list.
#pragma once

#include <string>
#include <vector>

#include "platform/machine/machine.h"

namespace ntm {

// Writes the SYSTEM and SOFTWARE hives of a new machine: ControlSet001 with
// Select, BootExecute = "autocheck autochk *" and an empty SYSTEM\DISK.
int SeedRegistry(vtm::Machine& m);

// The BootExecute entries under CurrentControlSet\Control\Session Manager.
int ReadBootExecute(vtm::Machine& m, std::vector<std::string>* entries);

}  // namespace ntm
