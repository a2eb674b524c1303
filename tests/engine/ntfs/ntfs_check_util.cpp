/*
 * Fills an NTFS volume with known files through a FUSE mount and reads or alters the image
 * directly. FillVolume records each path with the bytes written, and CatAll later reads the same
 * paths from an image, so the two can be compared index by index. SetClusterBit edits the
 * allocation bitmap in place by way of ReadAt and WriteAt.
 */
#include "tests/engine/ntfs/ntfs_check_util.h"

#include <filesystem>
#include <fstream>

namespace ntfstest {

namespace {

// Closing first flushes the buffer, so a write that fails only then, as on a full volume, still
// gives false.
bool Write(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
  f.close();
  return static_cast<bool>(f);
}

}  // namespace

// The result is empty when FUSE does not work or the mount fails.
Content FillVolume(const std::string& vol, const std::string& scratch, int wide, bool fragmented) {
  Content c;
  if (!FuseWorks()) return c;
  Fuse m(vol, scratch + "/mnt");
  if (!m.ok()) return c;
  auto add = [&](const std::string& path, std::string data) {
    if (Write(m / path.substr(1), data)) c.files.emplace_back(path, std::move(data));
  };
  std::filesystem::create_directories(m / "a/b/c/d/e/f");
  std::filesystem::create_directories(m / "wide");
  add("/small.txt", "resident\n");
  add("/five.bin", Pattern(5000, 1));
  add("/big.bin", Pattern(200 * 1024 + 3, 2));
  add("/a/b/c/d/e/f/deep.bin", Pattern(9000, 3));
  add("/a/b/mid.txt", "middle\n");
  for (int i = 0; i < wide; ++i) // Past a 4096-byte record: every one of them has runs.
    add("/wide/entry_" + std::to_string(i) + ".dat", Pattern(4500 + i * 53 % 3000, i + 7));
  if (fragmented) {
    // Two-cluster files, every other one freed, then a file into the holes.
    std::filesystem::create_directories(m / "fill");
    const std::string small = Pattern(700, 5);
    int made = 0;
    // Stops at the first failed write, so made counts complete files only. With made = 5, files 0,
    // 2 and 4 are removed and 1 and 3 recorded.
    for (; made < 1600; ++made)
      if (!Write(m / ("fill/f" + std::to_string(made)), small)) break;
    for (int i = 0; i < made; i += 2) std::filesystem::remove(m / ("fill/f" + std::to_string(i)));
    for (int i = 1; i < made; i += 2) c.files.emplace_back("/fill/f" + std::to_string(i), small);
    add("/frag.bin", Pattern(420 * 1024, 9));
  }
  return c;
}

// Bytes past the end of the file come back as zero.
std::vector<uint8_t> ReadAt(const std::string& path, uint64_t off, size_t n) {
  std::vector<uint8_t> b(n);
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(off));
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
  return b;
}

// Opening with in as well as out keeps the rest of the image; out alone would truncate it.
void WriteAt(const std::string& path, uint64_t off, const std::vector<uint8_t>& b) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(off));
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Record 6 is $Bitmap, lowest bit first: bit 19 is mask 0x08 of byte 2. The bit must lie in the
// first run.
void SetClusterBit(const std::string& vol, uint32_t clusterSize, uint64_t bit, bool on) {
  const auto runs = NtfsInfoRuns(vol, 6, "$DATA");
  if (runs.empty()) return;
  const uint64_t at = runs[0].lcn * clusterSize + bit / 8;
  auto b = ReadAt(vol, at, 1);
  b[0] = on ? (b[0] | (1u << (bit % 8))) : (b[0] & ~(1u << (bit % 8)));
  WriteAt(vol, at, b);
}

std::vector<std::string> CatAll(const std::string& image, const Content& c) {
  std::vector<std::string> out;
  for (const auto& [path, data] : c.files) out.push_back(NtfsCat(image, path));
  return out;
}

}  // namespace ntfstest
