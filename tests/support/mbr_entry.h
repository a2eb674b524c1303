// A 16-byte partition table entry as the tests write it by hand (logical
// drives one track behind their boot records, which sfdisk would place
// elsewhere): CHS by the 255-head, 63-sector geometry, capped at cylinder
// 1023.
#pragma once

#include <cstdint>

namespace vt::test {

inline void PutChs(uint32_t lba, uint8_t* out) {
  constexpr uint32_t kTrack = 63, kCyl = 255 * 63;
  uint32_t cyl = lba / kCyl;
  const uint32_t head = (lba / kTrack) % 255, sec = lba % kTrack + 1;
  if (cyl > 1023) cyl = 1023;
  out[0] = static_cast<uint8_t>(head);
  out[1] = static_cast<uint8_t>(sec | ((cyl >> 8) << 6));
  out[2] = static_cast<uint8_t>(cyl & 0xFF);
}

// Not active; `rel` is the start relative to the table's base.
inline void PutTableEntry(uint8_t* e, uint8_t type, uint32_t start, uint32_t size, uint32_t rel) {
  e[0] = 0;
  PutChs(start, e + 1);
  e[4] = type;
  PutChs(start + size - 1, e + 5);
  for (int i = 0; i < 4; ++i) {
    e[8 + i] = static_cast<uint8_t>(rel >> (8 * i));
    e[12 + i] = static_cast<uint8_t>(size >> (8 * i));
  }
}

}  // namespace vt::test
