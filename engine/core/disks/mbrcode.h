// The sector that the partition editor writes as the MBR of a disk that has no
// partition table yet: our master boot code, an empty table and the 0xAA55
// signature.
#pragma once

#include <cstdint>

extern const uint8_t MasterBootRecord[512];

// Layout of the boot code inside MasterBootRecord: instructions from offset 0
// up to MBR_CODE_INSN_END, then the three messages (zero-terminated) and the
// drive byte; zero up to byte 440.
constexpr uint32_t MBR_CODE_INSN_END = 0xD9;
constexpr uint32_t MBR_CODE_LOAD_ADDR = 0x0600;   // where the code runs after moving itself
