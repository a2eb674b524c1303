// Times the ext2 check against e2fsck -fn on one image.  Run by hand, never by
// the tests:
//
//   ext2_check_bench [work-dir] [runs]     (default: $TMPDIR or /tmp; 3 runs)
//
// The image: a 1 GiB partition with an ext2 volume of 1 KiB blocks, about half
// full: 40 directories of 24 files each (16 KiB to 1 MiB, so that direct,
// indirect and double-indirect blocks all occur), spread over the groups.
// Each run times the check through the ext2 record (this program in "check"
// mode, a process of its own as the engine would be) and e2fsck -fn on the
// image at the partition's offset, caches warm for both.  Reported: the
// median ratio of ours to e2fsck's time (goal: at most 2).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "engine/core/kernel/fsdriver.h"

namespace {

using bench::Median;
using bench::Sh;
using bench::Timed;

constexpr uint32_t kCyl = 255 * 63;
constexpr uint32_t kStart = kCyl;
constexpr uint32_t kSize = 2097152;  // 1 GiB

std::string At(const std::string& img) { return "'" + img + "?offset=" + std::to_string(uint64_t{kStart} * 512) + "'"; }

// ext2_check_bench check DIR: the ext2 record's check of the partition at kStart.
int CheckCommand(const std::string& dir) {
  partition_info_tag* pi = bench::OpenPartition(dir, "ext2_check_bench", kStart, FS_EXT2);
  if (!pi) return 2;
  const int rc = ksFindFsDriver(FS_EXT2)->check(pi);
  if (rc != 0) std::fprintf(stderr, "ext2 check: status %d\n", rc);
  return rc == 0 ? 0 : 1;
}

bool MakeImage(const std::string& dir, const std::string& img) {
  const uint64_t diskSects = uint64_t{kStart} + kSize + kCyl;
  std::string cmd = "truncate -s " + std::to_string(diskSects * 512) + " " + img + " && printf 'label: dos\\nstart=63, size=" +
                    std::to_string(kCyl - 63) + ", type=6, bootable\\nstart=" + std::to_string(kStart) +
                    ", size=" + std::to_string(kSize) + ", type=83\\n' | sfdisk -q " + img;
  if (Sh(cmd) != 0) return false;
  const std::string src = dir + "/src";
  uint64_t total = 0;
  for (int d = 0; d < 40; ++d) {
    const std::string sub = src + "/d" + std::to_string(d);
    std::filesystem::create_directories(sub);
    for (int i = 0; i < 24; ++i) {
      const uint64_t size = 16384 + uint64_t((d * 24 + i) * 7919 % 64) * 16384;
      total += size;
      if (Sh("head -c " + std::to_string(size) + " /dev/urandom > " + sub + "/f" + std::to_string(i)) != 0) return false;
    }
  }
  std::printf("files: %.0f MiB\n", static_cast<double>(total) / 1048576.0);
  cmd = "mke2fs -F -q -t ext2 -b 1024 -O none,sparse_super,large_file,filetype -I 128 -E offset=" +
        std::to_string(uint64_t{kStart} * 512) + " -d " + src + " " + img + " " + std::to_string(kSize / 2);
  if (Sh(cmd + " >/dev/null 2>&1") != 0) return false;
  std::filesystem::remove_all(src);
  return Sh("e2fsck -fn " + At(img) + " >/dev/null 2>&1") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "check") return CheckCommand(argv[2]);
  const char* tmp = std::getenv("TMPDIR");
  const std::string work = (argc > 1 ? argv[1] : (tmp ? tmp : "/tmp")) + std::string("/ext2_check_bench");
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work + "/ours");
  const std::string img = work + "/ours/disk0.img";
  if (!MakeImage(work, img)) {
    std::fprintf(stderr, "could not build the image in %s\n", work.c_str());
    return 2;
  }
  std::ofstream(work + "/ours/machine.ini") << "[Machine]\nWindowsDirectory=C:\\WINNT\n[Disk0]\nImage=disk0.img\n";
  const std::string self = std::filesystem::canonical("/proc/self/exe");
  const std::string before = work + "/before.sha";
  if (Sh("sha256sum " + img + " > " + before) != 0) return 2;
  // Warm the caches for both.
  if (Timed("e2fsck -fn " + At(img) + " >/dev/null 2>&1") < 0) return 1;
  if (Timed(self + " check " + work + "/ours") < 0) return 1;
  std::vector<double> ratios;
  for (int r = 0; r < runs; ++r) {
    const double ours = Timed(self + " check " + work + "/ours");
    const double theirs = Timed("e2fsck -fn " + At(img) + " >/dev/null 2>&1");
    if (ours < 0 || theirs < 0) return 1;
    std::printf("run %d: check %.3fs, e2fsck -fn %.3fs\n", r + 1, ours, theirs);
    ratios.push_back(ours / theirs);
  }
  if (Sh("sha256sum -c --quiet " + before) != 0) {
    std::fprintf(stderr, "the check changed the image\n");
    return 1;
  }
  std::printf("median ratio check / e2fsck -fn: %.2f (goal: at most 2)\n", Median(ratios));
  return 0;
}
