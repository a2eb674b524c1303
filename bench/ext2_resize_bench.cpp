// Times the ext2 resize against resize2fs on copies of one image.  Run by
// hand, never by the tests:
//
//   ext2_resize_bench [work-dir] [pairs]     (default: $TMPDIR or /tmp; 3 pairs)
//
// The image: a 1 GiB partition with an ext2 volume of 1 KiB blocks whose files
// lie in its upper half (a filler takes the lower half while the files are
// written, then goes).  Each pair shrinks the volume to 600 MiB and grows it
// to 2 GiB, once with ext2Resize (this program in "resize" mode, with the
// partition changing too) and once with resize2fs -f on a copy of just the
// partition (resize2fs truncates a regular file to the new size when it
// shrinks, offset or not, which would cut a whole-disk image short); e2fsck
// -fn must pass after each.  Reported: the median
// ratio of ours to resize2fs's time for each step (goal: at most 2).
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
constexpr uint32_t kSize = 2097152;       // 1 GiB
constexpr uint32_t kShrunk = 1228800;     // 600 MiB
constexpr uint32_t kGrown = 4194304;      // 2 GiB

std::string At(const std::string& img) { return "'" + img + "?offset=" + std::to_string(uint64_t{kStart} * 512) + "'"; }

// ext2_resize_bench resize DIR SIZE: ext2Resize of the partition at kStart.
int ResizeCommand(const std::string& dir, uint32_t size) {
  partition_info_tag* pi = bench::OpenPartition(dir, "ext2_resize_bench", kStart, FS_EXT2);
  if (!pi) return 2;
  const int rc = ksFindFsDriver(FS_EXT2)->resize(pi, size, 0, nullptr);
  if (rc != 0) std::fprintf(stderr, "ext2Resize to %u: status %d\n", size, rc);
  return rc == 0 ? 0 : 1;
}

bool MakeImage(const std::string& dir) {
  const std::string img = dir + "/golden.img";
  const uint64_t diskSects = uint64_t{kStart} + kGrown + kCyl;
  std::string cmd = "truncate -s " + std::to_string(diskSects * 512) + " " + img + " && printf 'label: dos\\nstart=63, size=" +
                    std::to_string(kCyl - 63) + ", type=6, bootable\\nstart=" + std::to_string(kStart) +
                    ", size=" + std::to_string(kSize) + ", type=83\\n' | sfdisk -q " + img;
  cmd += " && mke2fs -F -q -t ext2 -b 1024 -O none,sparse_super,large_file,filetype -I 128 -E offset=" +
         std::to_string(uint64_t{kStart} * 512) + " " + img + " " + std::to_string(kSize / 2);
  if (Sh(cmd) != 0) return false;
  // The filler takes the lower half; 300 files of 64 KiB to 1.6 MiB follow.
  std::ofstream script(dir + "/cmds");
  if (Sh("yes filler | head -c 540M > " + dir + "/filler") != 0) return false;
  script << "write " << dir << "/filler /filler\nmkdir /files\n";
  for (int i = 0; i < 300; ++i) {
    const std::string host = dir + "/f" + std::to_string(i);
    if (Sh("head -c " + std::to_string(65536 + (i % 25) * 65536) + " /dev/urandom > " + host) != 0) return false;
    script << "write " << host << " /files/f" << i << "\n";
  }
  script << "rm /filler\n";
  script.close();
  if (Sh("debugfs -w -f " + dir + "/cmds " + At(img) + " >/dev/null 2>&1") != 0) return false;
  return Sh("e2fsck -fn " + At(img) + " >/dev/null 2>&1") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "resize")
    return ResizeCommand(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  const char* tmp = std::getenv("TMPDIR");
  const std::string work = (argc > 1 ? argv[1] : (tmp ? tmp : "/tmp")) + std::string("/ext2_resize_bench");
  const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work + "/ours");
  std::filesystem::create_directories(work + "/theirs");
  if (!MakeImage(work)) {
    std::fprintf(stderr, "could not build the image in %s\n", work.c_str());
    return 2;
  }
  std::ofstream(work + "/ours/machine.ini") << "[Machine]\nWindowsDirectory=C:\\WINNT\n[Disk0]\nImage=disk0.img\n";
  const std::string self = std::filesystem::canonical("/proc/self/exe");
  const std::string ours = work + "/ours/disk0.img", theirs = work + "/theirs/disk0.img";
  std::vector<double> shrink, grow;
  for (int p = 0; p < pairs; ++p) {
    if (Sh("cp --sparse=always " + work + "/golden.img " + ours) != 0) return 2;
    if (Sh("dd if=" + work + "/golden.img of=" + theirs + " bs=512 skip=" + std::to_string(kStart) + " count=" +
           std::to_string(kSize) + " conv=sparse status=none") != 0)
      return 2;
    const double s1 = Timed(self + " resize " + work + "/ours " + std::to_string(kShrunk));
    const double s2 = Timed("resize2fs -f " + theirs + " " + std::to_string(kShrunk / 2) + " >/dev/null 2>&1");
    const double g1 = Timed(self + " resize " + work + "/ours " + std::to_string(kGrown));
    const double g2 = Timed("resize2fs -f " + theirs + " " + std::to_string(kGrown / 2) + " >/dev/null 2>&1");
    if (s1 < 0 || s2 < 0 || g1 < 0 || g2 < 0) return 1;
    for (const std::string& img : {At(ours), theirs})
      if (Sh("e2fsck -fn " + img + " >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "e2fsck finds %s damaged\n", img.c_str());
        return 1;
      }
    std::printf("pair %d: shrink %.2fs vs %.2fs, grow %.2fs vs %.2fs\n", p + 1, s1, s2, g1, g2);
    shrink.push_back(s1 / s2);
    grow.push_back(g1 / g2);
  }
  std::printf("median ratio ext2Resize / resize2fs: shrink %.2f, grow %.2f (goal: at most 2)\n", Median(shrink),
              Median(grow));
  return 0;
}
