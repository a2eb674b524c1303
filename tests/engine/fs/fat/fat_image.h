// A FAT volume file opened for byte patches, as the damaged-volume fixtures
// need them: its geometry from the boot sector, FAT entries (every copy),
// directory entries found by path.  A decoder of its own, written from the
// on-disk layout, that shares nothing with the engine.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"

namespace fattest {

// A digest of a file's bytes (FNV-1a over 1 MB reads), to tell whether
// anything in it changed.
inline uint64_t FileDigest(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return 0;
  std::vector<uint8_t> buf(1 << 20);
  uint64_t h = 1469598103934665603ull;
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buf.data(), buf.size(), at);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) h = (h ^ buf[static_cast<size_t>(i)]) * 1099511628211ull;
    at += n;
  }
  close(fd);
  return h;
}

class FatImage {
 public:
  explicit FatImage(const std::string& path) : path_(path) {
    fd_ = open(path.c_str(), O_RDWR);
    EXPECT_GE(fd_, 0) << path;
    bps = U16(11);
    spc = Byte(13);
    reserved = U16(14);
    fats = Byte(16);
    rootEntries = U16(17);
    const uint32_t total = U16(19) ? U16(19) : U32(32);
    spf = U16(22) ? U16(22) : U32(36);
    fat32 = U16(22) == 0;
    rootClust = fat32 ? U32(44) : 0;
    rootSect = reserved + fats * spf;
    dataSect = rootSect + (rootEntries * 32 + bps - 1) / bps;
    clusters = (total - dataSect) / spc;
    bits = fat32 ? 32 : clusters < 4085 ? 12 : 16;
  }
  ~FatImage() {
    if (fd_ >= 0) close(fd_);
  }
  FatImage(const FatImage&) = delete;
  FatImage& operator=(const FatImage&) = delete;

  // Writes back the blocks that changed (the file stays sparse).
  void Save() {
    for (auto& [no, b] : blocks_) {
      if (!b.dirty) continue;
      ASSERT_EQ(pwrite(fd_, b.bytes.data(), kBlock, static_cast<off_t>(no * kBlock)), static_cast<ssize_t>(kBlock));
      b.dirty = false;
    }
  }

  uint32_t ClustBytes() const { return bps * spc; }
  uint64_t ClustOffset(uint32_t c) const { return (uint64_t{dataSect} + uint64_t{c - 2} * spc) * bps; }

  // FAT entry c of copy `copy`, markers as on disk.
  uint32_t Fat(uint32_t c, uint32_t copy = 0) const {
    const uint64_t base = (uint64_t{reserved} + uint64_t{copy} * spf) * bps;
    if (bits == 32) return U32(base + 4 * c) & 0x0FFFFFFF;
    if (bits == 16) return U16(base + 2 * c);
    const uint32_t w = U16(base + c * 3 / 2);
    return (c & 1) ? w >> 4 : w & 0xFFF;
  }
  void SetFat(uint32_t c, uint32_t v, int onlyCopy = -1) {
    for (uint32_t copy = 0; copy < fats; ++copy) {
      if (onlyCopy >= 0 && copy != static_cast<uint32_t>(onlyCopy)) continue;
      const uint64_t base = (uint64_t{reserved} + uint64_t{copy} * spf) * bps;
      if (bits == 32) {
        Put32(base + 4 * c, (U32(base + 4 * c) & 0xF0000000) | (v & 0x0FFFFFFF));
      } else if (bits == 16) {
        Put16(base + 2 * c, v);
      } else {
        const uint64_t o = base + c * 3 / 2;
        uint32_t w = U16(o);
        w = (c & 1) ? (w & 0x000F) | ((v & 0xFFF) << 4) : (w & 0xF000) | (v & 0xFFF);
        Put16(o, w);
      }
    }
  }
  // The end mark and the bad mark of the volume's kind.
  uint32_t Eoc() const { return bits == 32 ? 0x0FFFFFFF : bits == 16 ? 0xFFFF : 0xFFF; }
  uint32_t Bad() const { return bits == 32 ? 0x0FFFFFF7 : bits == 16 ? 0xFFF7 : 0xFF7; }
  // FAT32: the FSInfo free-cluster count follows a change of `delta` free
  // clusters, so that the summary does not contradict the FAT.
  void AdjustFree(int delta) {
    if (!fat32) return;
    const uint64_t o = uint64_t{U16(48)} * bps + 488;
    if (U32(o) != 0xFFFFFFFF) Put32(o, U32(o) + delta);
  }
  // The first free cluster from `from`.
  uint32_t FreeClust(uint32_t from = 2) const {
    for (uint32_t c = from; c < clusters + 2; ++c)
      if (Fat(c) == 0) return c;
    return 0;
  }

  // Byte offsets of every 32-byte entry slot of a directory (0: the root).
  std::vector<uint64_t> DirSlots(uint32_t dirClust) const {
    std::vector<uint64_t> out;
    if (dirClust == 0 && !fat32) {
      for (uint32_t i = 0; i < rootEntries; ++i) out.push_back(uint64_t{rootSect} * bps + 32 * i);
      return out;
    }
    uint32_t c = dirClust == 0 ? rootClust : dirClust;
    for (uint32_t n = 0; c >= 2 && c < clusters + 2 && n <= clusters; ++n) {
      for (uint32_t i = 0; i < ClustBytes() / 32; ++i) out.push_back(ClustOffset(c) + 32 * i);
      c = Fat(c);
    }
    return out;
  }
  // Offset of the short entry of `path` ("SUB/C.BIN", 8.3 names), 0 when absent.
  uint64_t Entry(const std::string& path) const {
    uint32_t dir = 0;
    size_t p = 0;
    for (;;) {
      const size_t slash = path.find('/', p);
      const std::string part = path.substr(p, slash == std::string::npos ? std::string::npos : slash - p);
      const std::string name = Name11(part);
      uint64_t found = 0;
      for (uint64_t o : DirSlots(dir)) {
        if (Byte(o) == 0) break;
        if (Byte(o) == 0xE5 || (Byte(o + 11) & 0x3F) == 0x0F) continue;
        if (Bytes(o, 11) == name) {
          found = o;
          break;
        }
      }
      if (!found || slash == std::string::npos) return found;
      dir = StartOf(found);
      p = slash + 1;
    }
  }
  uint32_t StartOf(uint64_t entry) const {
    return U16(entry + 26) | (fat32 ? uint32_t{U16(entry + 20)} << 16 : 0);
  }
  void SetStart(uint64_t entry, uint32_t c) {
    Put16(entry + 26, c & 0xFFFF);
    if (fat32) Put16(entry + 20, c >> 16);
  }
  // A free slot of a directory (the end mark's slot), 0 when full.
  uint64_t FreeSlot(uint32_t dirClust) const {
    for (uint64_t o : DirSlots(dirClust))
      if (Byte(o) == 0 || Byte(o) == 0xE5) return o;
    return 0;
  }
  // Writes a short entry into `slot`.
  void PutEntry(uint64_t slot, const std::string& name83, uint8_t attr, uint32_t start, uint32_t size) {
    const std::string n = Name11(name83);
    for (uint64_t k = 0; k < 32; ++k) At(slot + k) = k < 11 ? static_cast<uint8_t>(n[k]) : 0;
    At(slot + 11) = attr;
    SetStart(slot, start);
    Put32(slot + 28, size);
  }

  static std::string Name11(const std::string& s) {
    std::string out(11, ' ');
    const size_t dot = s.find('.');
    const std::string base = s.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : s.substr(dot + 1);
    for (size_t i = 0; i < base.size() && i < 8; ++i) out[i] = base[i];
    for (size_t i = 0; i < ext.size() && i < 3; ++i) out[8 + i] = ext[i];
    return out;
  }

  uint16_t U16(uint64_t o) const { return static_cast<uint16_t>(Byte(o) | (Byte(o + 1) << 8)); }
  uint32_t U32(uint64_t o) const { return U16(o) | (uint32_t{U16(o + 2)} << 16); }
  void Put16(uint64_t o, uint32_t v) {
    At(o) = static_cast<uint8_t>(v);
    At(o + 1) = static_cast<uint8_t>(v >> 8);
  }
  void Put32(uint64_t o, uint32_t v) {
    Put16(o, v & 0xFFFF);
    Put16(o + 2, v >> 16);
  }
  // Byte o, for writing (its block is written by Save).
  uint8_t& At(uint64_t o) {
    Block& b = Load(o / kBlock);
    b.dirty = true;
    return b.bytes[o % kBlock];
  }
  uint8_t Byte(uint64_t o) const { return Load(o / kBlock).bytes[o % kBlock]; }
  std::string Bytes(uint64_t o, size_t n) const {
    std::string s;
    for (size_t k = 0; k < n; ++k) s += static_cast<char>(Byte(o + k));
    return s;
  }

  uint32_t bps = 0, spc = 0, reserved = 0, fats = 0, rootEntries = 0, spf = 0, rootClust = 0;
  uint32_t rootSect = 0, dataSect = 0, clusters = 0, bits = 0;
  bool fat32 = false;

 private:
  // The file is read in blocks as they are touched: volumes are tens of
  // megabytes, patches a few bytes.
  static constexpr uint64_t kBlock = 4096;
  struct Block {
    std::vector<uint8_t> bytes;
    bool dirty = false;
  };
  Block& Load(uint64_t no) const {
    auto it = blocks_.find(no);
    if (it != blocks_.end()) return it->second;
    Block b;
    b.bytes.assign(kBlock, 0);
    const ssize_t n = pread(fd_, b.bytes.data(), kBlock, static_cast<off_t>(no * kBlock));
    EXPECT_EQ(n, static_cast<ssize_t>(kBlock)) << "block " << no << " of " << path_;
    return blocks_.emplace(no, std::move(b)).first->second;
  }

  std::string path_;
  int fd_ = -1;
  mutable std::map<uint64_t, Block> blocks_;
};

}  // namespace fattest
