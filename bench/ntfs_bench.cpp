// Times the NTFS resize against ntfsresize and the NTFS move against dd of
// the partition.  Run by hand, never by the tests:
//
//   ntfs_bench [work-dir] [runs]     (default: $TMPDIR or /tmp; 1 run)
//
// The image: a 2 GiB partition at cylinder 100 holding an NTFS 1.2 volume
// from the tests' generator (4 KiB clusters) with 600 MiB of files in its
// upper half: through ntfs-3g's FUSE driver a 1 GiB filler is written first,
// then the files, then the filler is deleted.  Each run, on fresh copies:
// the NTFS record's resize to 1 GiB (this program in "resize" mode) against
// `ntfsresize -f -f -s` on a copy of just the partition's bytes (goal: at
// most 2x), and ksMove of the partition down to cylinder 1 ("move" mode)
// against dd of the partition's bytes to the same place (goal: faster).
// Every timing includes flushing its image to disk; ntfsfix -n must pass on
// each result.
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
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/move/ksmove.h"
#include "engine/core/ops/enops.h"
#include "tests/support/ntfs_image.h"

namespace {

using bench::Median;
using bench::Sh;
using bench::Timed;

constexpr uint32_t kCyl = 255 * 63;
constexpr uint32_t kFrom = 100 * kCyl;
constexpr uint32_t kTo = kCyl;
constexpr uint32_t kSize = 261 * kCyl;    // 2 GiB in whole cylinders, as the engine wants
constexpr uint32_t kShrunk = 131 * kCyl;  // the first whole cylinder at or above 1 GiB
constexpr uint64_t kDiskSects = uint64_t{kFrom} + kSize + kCyl;

std::string N(uint64_t v) { return std::to_string(v); }

// ntfs_bench resize DIR: the NTFS record's resize of the partition to 1 GiB.
int ResizeCommand(const std::string& dir) {
  partition_info_tag* pi = bench::OpenPartition(dir, "ntfs_bench", kFrom, FS_NTFS);
  if (!pi) return 2;
  uint32_t handle = 0, out = 0;
  // The used and free figures, as a front end takes them: the limits follow.
  int rc = ksQueryPartFreeSects(pi);
  if (rc == 0) rc = ksLogOpen(pi, &handle);
  if (rc == 0) rc = ksLogLock(handle);
  if (rc == 0) rc = ksResize(pi, kShrunk, 0, &out);
  if (rc != 0) std::fprintf(stderr, "ntfsResize to %u: status %d (see %s/debug.log)\n", kShrunk, rc, dir.c_str());
  ksLogUnlock(handle, 0);
  ksLogClose(handle);
  return rc == 0 ? 0 : 1;
}

// ntfs_bench move DIR: ksMove of the partition down to cylinder 1.
int MoveCommand(const std::string& dir) {
  partition_info_tag* pi = bench::OpenPartition(dir, "ntfs_bench", kFrom, FS_NTFS);
  if (!pi) return 2;
  const int rc = ksMove(pi, kTo, 0);
  if (rc != 0 || pi->ulStart != kTo)
    std::fprintf(stderr, "ksMove %u -> %u: status %d (see %s/debug.log)\n", kFrom, kTo, rc, dir.c_str());
  return rc == 0 && pi->ulStart == kTo ? 0 : 1;
}

bool MakeImage(const std::string& work) {
  const std::string vol = work + "/vol.img", mnt = work + "/mnt";
  vt::test::NtfsImageLayout shape;
  shape.sectors = kSize;
  shape.hiddenSectors = kFrom;
  if (!vt::test::MakeNtfs12Image(vol, shape).empty()) return false;
  std::filesystem::create_directories(mnt);
  if (Sh("ntfs-3g " + vol + " " + mnt) != 0) return false;
  bool ok = Sh("head -c 1G /dev/zero | tr '\\0' 'f' > " + mnt + "/filler") == 0 && Sh("mkdir " + mnt + "/files") == 0;
  // 600 MiB: 60 files of 4 to 16 MiB.
  uint64_t left = 600ull << 20;
  for (int i = 0; ok && left; ++i) {
    const uint64_t n = std::min<uint64_t>(left, (4ull + (i * 7) % 13) << 20);
    ok = Sh("head -c " + N(n) + " /dev/urandom > " + mnt + "/files/f" + N(i)) == 0;
    left -= n;
  }
  ok = ok && Sh("rm " + mnt + "/filler") == 0;
  if (Sh("fusermount -u " + mnt) != 0 || !ok) return false;
  const std::string img = work + "/golden.img";
  const std::string cmd = "truncate -s " + N(kDiskSects * 512) + " " + img +
                          " && printf 'label: dos\\nstart=" + N(kFrom) + ", size=" + N(kSize) +
                          ", type=7\\n' | sfdisk -q " + img + " && dd if=" + vol + " of=" + img +
                          " bs=1M seek=" + N(uint64_t{kFrom} * 512) +
                          " oflag=seek_bytes conv=notrunc,sparse status=none";
  return Sh(cmd) == 0 && Sh("ntfsfix -n " + vol + " >/dev/null 2>&1") == 0;
}

// ntfsfix -n on `sectors` sectors of `img` from `start`.
bool Sound(const std::string& work, const std::string& img, uint64_t start, uint64_t sectors) {
  const std::string out = work + "/judge.img";
  const bool ok = Sh("dd if=" + img + " of=" + out + " bs=1M iflag=skip_bytes,count_bytes skip=" + N(start * 512) +
                     " count=" + N(sectors * 512) + " conv=sparse status=none") == 0 &&
                  Sh("ntfsfix -n " + out + " >/dev/null 2>&1") == 0;
  std::filesystem::remove(out);
  if (!ok) std::fprintf(stderr, "ntfsfix -n finds the volume in %s at %lu damaged\n", img.c_str(),
                        static_cast<unsigned long>(start));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "resize") return ResizeCommand(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "move") return MoveCommand(argv[2]);
  const std::string work = bench::WorkDir(argc, argv, "ntfs_bench");
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work + "/ours");
  if (!MakeImage(work)) {
    std::fprintf(stderr, "could not build the image in %s\n", work.c_str());
    return 2;
  }
  std::ofstream(work + "/ours/machine.ini") << "[Machine]\nWindowsDirectory=C:\\WINNT\n[Disk0]\nImage=disk0.img\n";
  const std::string self = std::filesystem::canonical("/proc/self/exe");
  const std::string ours = work + "/ours/disk0.img", theirs = work + "/theirs.img";
  const std::string copy = "cp --sparse=always " + work + "/golden.img " + ours;
  std::vector<double> resize, move;
  for (int r = 0; r < runs; ++r) {
    if (Sh(copy) != 0 || Sh("dd if=" + work + "/golden.img of=" + theirs + " bs=1M iflag=skip_bytes,count_bytes skip=" +
                            N(uint64_t{kFrom} * 512) + " count=" + N(uint64_t{kSize} * 512) +
                            " conv=sparse status=none") != 0)
      return 2;
    const double r1 = Timed(self + " resize " + work + "/ours && sync -d " + ours);
    const double r2 = Timed("ntfsresize -f -f -s " + N(uint64_t{kShrunk} * 512) + " " + theirs +
                            " >/dev/null 2>&1 && sync -d " + theirs);
    if (r1 < 0 || r2 < 0 || !Sound(work, ours, kFrom, kShrunk) || !Sound(work, theirs, 0, kShrunk)) return 1;

    if (Sh(copy) != 0 || Sh("cp --sparse=always " + work + "/golden.img " + theirs) != 0) return 2;
    const double m1 = Timed(self + " move " + work + "/ours && sync -d " + ours);
    const double m2 = Timed("dd if=" + theirs + " of=" + theirs + " bs=1M conv=notrunc status=none "
                            "iflag=skip_bytes,count_bytes oflag=seek_bytes skip=" + N(uint64_t{kFrom} * 512) +
                            " seek=" + N(uint64_t{kTo} * 512) + " count=" + N(uint64_t{kSize} * 512) +
                            " && sync -d " + theirs);
    if (m1 < 0 || m2 < 0 || !Sound(work, ours, kTo, kSize)) return 1;
    std::printf("run %d: resize to 1 GiB %.2fs vs ntfsresize %.2fs; move %.2fs vs dd %.2fs\n", r + 1, r1, r2, m1, m2);
    resize.push_back(r1 / r2);
    move.push_back(m1 / m2);
  }
  std::printf("median ratio ntfsResize / ntfsresize: %.2f (goal: at most 2); ksMove / dd: %.2f (goal: below 1)\n",
              Median(resize), Median(move));
  return 0;
}
