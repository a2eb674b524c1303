// New identifiers for volume serial numbers, shared by every file system
// that writes one.
#pragma once

#include <cstdint>

// A new 32-bit identifier from a call counter and the time.
uint32_t GimmeUniqueID();
