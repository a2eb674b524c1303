// DISK values made by hand for the tests, field by field, so that what the
// engine reads and writes is compared with bytes laid out independently.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vt::test {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(Bytes& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(Bytes& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get32(const Bytes& b, size_t off) {
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

struct DvPart {
  uint64_t start = 0;   // bytes
  uint64_t length = 0;  // bytes
  char letter = 0;      // 0: none
  uint16_t logical = 0;
  uint32_t ftType = 4;  // not a member
  uint32_t ftState = 0;
  uint16_t ftGroup = 0xFFFF;
  uint16_t ftMember = 0;
  uint8_t modified = 1;
  uint64_t ftLength = 0;
};

struct DvDisk {
  uint32_t signature = 0;
  std::vector<DvPart> parts;
};

// One fault-tolerance component: its type and the value offsets of its members' descriptions.
struct DvFtSet {
  uint16_t type = 0;
  std::vector<uint32_t> memberOffsets;
};

// Byte offset of partition `part` of disk `disk` within a value of these disks.
inline uint32_t DvPartOffset(const std::vector<DvDisk>& disks, size_t disk, size_t part) {
  uint32_t pos = 44 + 4;
  for (size_t d = 0; d < disk; ++d) pos += 8 + 52 * static_cast<uint32_t>(disks[d].parts.size());
  return pos + 8 + 52 * static_cast<uint32_t>(part);
}

// The value: header, disk area at 44, fault-tolerance area right behind it.
inline Bytes DiskValue(const std::vector<DvDisk>& disks, const std::vector<DvFtSet>& ft = {}, uint32_t version = 3,
                       uint32_t checksum = 0, uint32_t stripe = 0, uint32_t pool = 0) {
  uint32_t diskSize = 4;
  for (const auto& d : disks) diskSize += 8 + 52 * static_cast<uint32_t>(d.parts.size());
  uint32_t ftSize = 0;
  if (!ft.empty()) {
    ftSize = 4;
    for (const auto& s : ft) ftSize += 12 + 16 * static_cast<uint32_t>(s.memberOffsets.size());
  }
  Bytes b(44 + diskSize + ftSize, 0);
  Put32(b, 0, version);
  Put32(b, 4, checksum);
  Put32(b, 12, 44);
  Put32(b, 16, diskSize);
  Put32(b, 20, 44 + diskSize);
  Put32(b, 24, ftSize);
  Put32(b, 28, stripe);
  Put32(b, 32, pool);
  Put16(b, 44, static_cast<uint16_t>(disks.size()));
  size_t pos = 48;
  for (const auto& d : disks) {
    Put16(b, pos, static_cast<uint16_t>(d.parts.size()));
    Put32(b, pos + 4, d.signature);
    pos += 8;
    for (const auto& p : d.parts) {
      Put32(b, pos + 0, p.ftType);
      Put32(b, pos + 4, p.ftState);
      Put64(b, pos + 8, p.start);
      Put64(b, pos + 16, p.length);
      Put64(b, pos + 24, p.ftLength);
      b[pos + 40] = static_cast<uint8_t>(p.letter);
      b[pos + 41] = p.letter ? 1 : 0;
      Put16(b, pos + 42, p.logical);
      Put16(b, pos + 44, p.ftGroup);
      Put16(b, pos + 46, p.ftMember);
      b[pos + 48] = p.modified;
      pos += 52;
    }
  }
  if (!ft.empty()) {
    Put16(b, pos, static_cast<uint16_t>(ft.size()));
    pos += 4;
    for (const auto& s : ft) {
      Put16(b, pos, static_cast<uint16_t>(s.memberOffsets.size()));
      Put16(b, pos + 2, s.type);
      pos += 12;
      for (size_t m = 0; m < s.memberOffsets.size(); ++m) {
        Put16(b, pos, static_cast<uint16_t>(m));
        Put32(b, pos + 8, s.memberOffsets[m]);
        pos += 16;
      }
    }
  }
  return b;
}

}  // namespace vt::test
