// Times the FAT to HPFS conversion against fsck.fat -n on the same volume,
// then the HPFS check of the converted volume against that same fsck.fat -n
// (each the median of three runs).  Run by hand, never by the tests:
//
//   fat_to_hpfs_bench [work-dir]     (default: $TMPDIR or /tmp)
//
// The image: a 1 GiB FAT16 partition at sector 63 holding 30,000 small files
// in 30 directories (written by mcopy).  fsck.fat -n reads a copy of the
// partition; the conversion and the check run in children ("convert" and
// "check" modes) on a machine over the image.  Reported: the times and
// their ratios (goals: at most 5 for the conversion, 1.5 for the check).
#include <unistd.h>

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

constexpr uint32_t kStart = 63;
constexpr uint32_t kSize = 130 * 255 * 63 - 63;  // about 1 GiB, to a cylinder end
constexpr int kDirs = 30, kPerDir = 1000;

int ConvertCommand(const std::string& dir) {
  partition_info_tag* pi = bench::OpenPartition(dir, "fat_to_hpfs_bench", kStart, FS_FAT);
  if (!pi) return 2;
  convert_info_tag info;
  info.targetFsType = FS_HPFS;
  uint32_t out = 0;
  const int rc = ksFindFsDriver(FS_FAT)->convert(pi, &out, &info);
  if (rc != 0) std::fprintf(stderr, "conversion: status %d\n", rc);
  return rc == 0 ? 0 : 1;
}

int CheckCommand(const std::string& dir) {
  partition_info_tag* pi = bench::OpenPartition(dir, "fat_to_hpfs_bench", kStart, FS_HPFS);
  if (!pi) return 2;
  const int rc = ksFindFsDriver(FS_HPFS)->check(pi);
  if (rc != 0) std::fprintf(stderr, "check: status %d\n", rc);
  return rc == 0 ? 0 : 1;
}

bool MakeImage(const std::string& dir) {
  const std::string img = dir + "/ours/disk0.img";
  const uint64_t diskSects = uint64_t{kStart} + kSize + 255 * 63;
  std::string cmd = "truncate -s " + std::to_string(diskSects * 512) + " " + img +
                    " && printf 'label: dos\\nstart=63, size=" + std::to_string(kSize) +
                    ", type=6, bootable\\n' | sfdisk -q " + img + " && mkfs.fat -F 16 -s 64 --offset " +
                    std::to_string(kStart) + " " + img + " " + std::to_string(kSize / 2) + " >/dev/null";
  if (Sh(cmd) != 0) return false;
  const std::string src = dir + "/files";
  for (int d = 0; d < kDirs; ++d) {
    const std::string sub = src + "/D" + std::to_string(100 + d) + " directory";
    std::filesystem::create_directories(sub);
    for (int i = 0; i < kPerDir; ++i)
      // Names unique in their first characters keep mtools' short names quick.
      std::ofstream(sub + "/N" + std::to_string(10000 + i) + " file.dat") << std::string(100 + (i * 37) % 4000, 'x');
  }
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  return Sh("mcopy -s -i " + img + "@@" + std::to_string(uint64_t{kStart} * 512) + " '" + src + "'/* ::") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "convert") return ConvertCommand(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "check") return CheckCommand(argv[2]);
  const char* tmp = std::getenv("TMPDIR");
  const std::string work = (argc > 1 ? argv[1] : (tmp ? tmp : "/tmp")) + std::string("/fat_to_hpfs_bench");
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work + "/ours");
  if (!MakeImage(work)) {
    std::fprintf(stderr, "could not build the image in %s\n", work.c_str());
    return 2;
  }
  std::ofstream(work + "/ours/machine.ini") << "[Machine]\nWindowsDirectory=C:\\WINNT\n[Disk0]\nImage=disk0.img\n";
  const std::string part = work + "/part.img";
  if (Sh("dd if=" + work + "/ours/disk0.img of=" + part + " bs=512 skip=" + std::to_string(kStart) + " count=" +
         std::to_string(kSize) + " conv=sparse status=none") != 0)
    return 2;
  std::vector<double> fscks;
  for (int i = 0; i < 3; ++i) fscks.push_back(Timed("fsck.fat -n " + part + " >/dev/null 2>&1"));
  const double fsck = Median(fscks);
  const std::string self = std::filesystem::canonical("/proc/self/exe");
  const double conv = Timed(self + " convert " + work + "/ours");
  if (fsck < 0 || conv < 0) return 1;
  std::printf("conversion %.2fs, fsck.fat -n %.2fs: ratio %.2f (goal: at most 5)\n", conv, fsck, conv / fsck);
  // The page cache holds both images by now: the check and fsck.fat both
  // read from memory.
  std::vector<double> checks;
  for (int i = 0; i < 3; ++i) checks.push_back(Timed(self + " check " + work + "/ours"));
  const double check = Median(checks);
  if (check < 0) return 1;
  std::printf("HPFS check %.2fs, fsck.fat -n %.2fs: ratio %.2f (goal: at most 1.5)\n", check, fsck, check / fsck);
  return 0;
}
