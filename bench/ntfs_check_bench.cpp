// Times the NTFS check against ntfsfix -n and fsstat on one volume.  Run by
// hand, never by the tests:
//
//   ntfs_check_bench [work-dir] [runs] [files]   (default: $TMPDIR or /tmp; 3 runs; 50000 files)
//
// The image: a 2 GiB partition holding an NTFS 1.2 volume from the tests'
// generator (4 KiB clusters), filled through ntfs-3g's FUSE driver with
// `files` files of 1 to 12 KiB in 100 directories.  Each run times the check
// through the NTFS record (this program in "check" mode, a process of its own
// as the engine would be), ntfsfix -n and fsstat on the volume, caches warm.
// Reported: the median ratio of ours to the slower peer (goal: at most 2).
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
#include "engine/core/kernel/kserror.h"
#include "tests/support/ntfs_image.h"

namespace {

using bench::Median;
using bench::Sh;
using bench::Timed;

constexpr uint32_t kCyl = 255 * 63;
constexpr uint32_t kStart = 63;
constexpr uint32_t kSize = 261 * kCyl - kStart;  // 2 GiB in whole cylinders, less the first track

// ntfs_check_bench check DIR: the NTFS record's check of the partition.
int CheckCommand(const std::string& dir) {
  partition_info_tag* pi = bench::OpenPartition(dir, "ntfs_check_bench", kStart, FS_NTFS);
  if (!pi) return 2;
  if (G_pErrorList) G_pErrorList->SetupErrorList(100, 30, 96);
  const int rc = ksFindFsDriver(FS_NTFS)->check(pi);
  const uint32_t found = G_pErrorList ? G_pErrorList->GetErrorCount() : 0;
  if (rc != 0 || found) std::fprintf(stderr, "NTFS check: status %d, %u findings\n", rc, found);
  return rc == 0 && !found ? 0 : 1;
}

bool MakeImage(const std::string& work, const std::string& img, const std::string& vol, int files) {
  vt::test::NtfsImageLayout shape;
  shape.sectors = kSize;
  if (!vt::test::MakeNtfs12Image(vol, shape).empty()) return false;
  const std::string mnt = work + "/mnt";
  std::filesystem::create_directories(mnt);
  if (Sh("ntfs-3g " + vol + " " + mnt) != 0) return false;
  std::string buf(12288, 'x');
  for (int i = 0; i < files; ++i) {
    const std::string d = mnt + "/d" + std::to_string(i % 100);
    if (i < 100) std::filesystem::create_directories(d);
    std::ofstream(d + "/file_" + std::to_string(i) + ".bin", std::ios::binary)
        .write(buf.data(), 1024 + (i * 7919) % 11264);
  }
  if (Sh("fusermount -u " + mnt) != 0) return false;
  const uint64_t diskSects = uint64_t{kStart} + kSize + kCyl;
  std::string cmd = "truncate -s " + std::to_string(diskSects * 512) + " " + img +
                    " && printf 'label: dos\\nstart=63, size=" + std::to_string(kSize) + ", type=7\\n' | sfdisk -q " +
                    img + " && dd if=" + vol + " of=" + img + " bs=1M seek=" + std::to_string(kStart * 512) +
                    " oflag=seek_bytes conv=notrunc,sparse status=none";
  return Sh(cmd) == 0 && Sh("ntfsfix -n " + vol + " >/dev/null 2>&1") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "check") return CheckCommand(argv[2]);
  const std::string work = bench::WorkDir(argc, argv, "ntfs_check_bench");
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int files = argc > 3 ? std::max(1, std::atoi(argv[3])) : 50000;
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work + "/ours");
  const std::string img = work + "/ours/disk0.img";
  const std::string vol = work + "/vol.img";
  if (!MakeImage(work, img, vol, files)) {
    std::fprintf(stderr, "could not build the image in %s\n", work.c_str());
    return 2;
  }
  std::ofstream(work + "/ours/machine.ini") << "[Machine]\nWindowsDirectory=C:\\WINNT\n[Disk0]\nImage=disk0.img\n";
  const std::string self = std::filesystem::canonical("/proc/self/exe");
  const std::string before = work + "/before.sha";
  if (Sh("sha256sum " + img + " > " + before) != 0) return 2;
  const std::string fix = "ntfsfix -n " + vol + " >/dev/null 2>&1";
  const std::string fs = "fsstat " + vol + " >/dev/null 2>&1";
  if (Timed(fix) < 0 || Timed(fs) < 0 || Timed(self + " check " + work + "/ours") < 0) return 1;
  std::vector<double> ratios;
  for (int r = 0; r < runs; ++r) {
    const double ours = Timed(self + " check " + work + "/ours");
    const double a = Timed(fix);
    const double b = Timed(fs);
    if (ours < 0 || a < 0 || b < 0) return 1;
    std::printf("run %d: check %.3fs, ntfsfix -n %.3fs, fsstat %.3fs\n", r + 1, ours, a, b);
    ratios.push_back(ours / std::max(a, b));
  }
  if (Sh("sha256sum -c --quiet " + before) != 0) {
    std::fprintf(stderr, "the check changed the image\n");
    return 1;
  }
  std::printf("median ratio check / slower peer: %.2f (goal: at most 2)\n", Median(ratios));
  return 0;
}
