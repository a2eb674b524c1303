// The BOOT.INI entry of the running Windows installation, formed the same way
// by both back ends from the OS layer's calls.
#pragma once

#include <cstdint>

// "multi(0)disk(0)rdisk(%u)partition(%u)\%s": the disk of the Windows
// partition, NT's number of it and the Windows directory without its drive.
// 0; 4 for a bad buffer or an entry that does not fit `length` (which counts
// the terminator; nothing is written then); 39 without a Windows partition;
// 986 when NT does not know the partition.
int ntCreateBootEntry(char* buf, uint32_t length);
