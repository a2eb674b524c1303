// Little-endian access to on-disk bytes at a byte offset.  Every structure the
// engine reads or writes (tables, boot sectors, registry values) goes through
// these; callers bound the offset by what was read.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint16_t get_le16(const uint8_t* b, size_t off) {
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}
inline uint32_t get_le32(const uint8_t* b, size_t off) {
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
inline uint64_t get_le64(const uint8_t* b, size_t off) {
  return static_cast<uint64_t>(get_le32(b, off)) | (static_cast<uint64_t>(get_le32(b, off + 4)) << 32);
}
inline void put_le16(uint8_t* b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t* b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le64(uint8_t* b, size_t off, uint64_t v) {
  put_le32(b, off, static_cast<uint32_t>(v));
  put_le32(b, off + 4, static_cast<uint32_t>(v >> 32));
}
