// Small helpers of the HPFS tests: sector pokes on an image and the volume
// sets the decoder and check tests share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/hpfs_populator.h"

namespace hpfstest {

inline void Poke(const std::string& image, uint64_t base, uint32_t lsn, uint32_t off, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> s = vt::test::ReadSectors(image, base + lsn + off / 512, 1);
  for (size_t i = 0; i < bytes.size(); ++i) s[(off % 512) + i] = bytes[i];
  vt::test::WriteSectors(image, base + lsn + off / 512, s);
}
inline void Poke32(const std::string& image, uint64_t base, uint32_t lsn, uint32_t off, uint32_t v) {
  Poke(image, base, lsn, off,
       {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
}
inline uint32_t Peek32(const std::string& image, uint64_t base, uint32_t lsn, uint32_t off) {
  std::vector<uint8_t> s = vt::test::ReadSectors(image, base + lsn + off / 512, 1);
  const uint8_t* p = s.data() + off % 512;
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// Sets (free) or clears (used) a sector's bit in the populated volume's bitmap.
inline void SetBitmapBit(const std::string& image, uint64_t base, const PopLayout& l, uint32_t sector, bool free) {
  const uint32_t blk = l.bitmapBlocks[sector / 16384];
  const uint32_t bit = sector % 16384;
  std::vector<uint8_t> s = vt::test::ReadSectors(image, base + blk + bit / 4096, 1);
  uint8_t& b = s[(bit % 4096) / 8];
  b = free ? static_cast<uint8_t>(b | (1u << (bit & 7))) : static_cast<uint8_t>(b & ~(1u << (bit & 7)));
  vt::test::WriteSectors(image, base + blk + bit / 4096, s);
}

std::string Bytes(size_t n, uint32_t seed);

// A volume of every kind of file: runs of 1, 8, 9, 480 and 481, an empty
// file, EAs in every form, a directory B-tree several levels deep.
std::vector<PopFile> RichFiles();

}  // namespace hpfstest
