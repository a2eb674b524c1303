// The memory a whole move takes, weighed from outside: a FAT move and a raw
// move run as programs of their own on a machine with 1 MB, and the peak
// resident size of each (the kernel's count for the child) stays within that
// bound over what the same program takes to open the disks, and within the
// bound plus the program's own 4 MB.  (The figures come from the kernel's
// count for the process that did the work, as getrusage gives it.)  fsck.fat, mtools and sfdisk judge the
// result.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/move/move_fixture.h"

namespace {

using movetest::kCyl;
using movetest::Pattern;
using movetest::TableSector;
using vt::test::RunResult;

constexpr uint32_t C(uint32_t cyls) { return cyls * kCyl; }
constexpr uint32_t kTrack = 63;
constexpr long kMemoryKiB = 1024;       // Memory=1
constexpr long kProgramKiB = 4 * 1024;  // the program's own

// Whether the sanitizers' run-time is in this program: the sanitized build
// links it into every test program, whose test objects themselves may have
// been compiled without it.
bool Sanitized() { return dlsym(RTLD_DEFAULT, "__asan_init") != nullptr; }

struct Child {
  int status = -1;
  long peakKiB = 0;
};

// Runs the move program beside this test's executable; it reports the peak of
// the process that did the work.
Child RunChild(const std::vector<std::string>& args) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "move_rss_child";
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  const RunResult r = vt::test::Run(all);
  Child c;
  c.status = r.status;
  c.peakKiB = std::atol(r.out.c_str());
  return c;
}

std::string At(const std::string& img, uint32_t sector) { return img + "@@" + std::to_string(uint64_t{sector} * 512); }

void WriteMachine(const vt::test::TempDir& dir) {
  vt::test::WriteFile(dir / "machine.ini",
                      "[Machine]\nWindowsDirectory=C:\\WINNT\nMemory=1\n[Disk0]\nImage=disk0.img\n");
}

// The move's peak over the program that only opens the disks, and in all.
// `tableKiB`: a FAT the volume must hold whole, which may take the move past
// the machine's bound (its window gives way down to its floor), but nothing
// beside it may: no second copy of it.  (Opening holds that FAT too, for a
// while; what the heap keeps of it after a free varies, so the bound over the
// opening makes room for it once more, and the bound in all is the tight one.)
void ExpectWithinTheBound(const std::string& dir, uint32_t from, uint32_t to, long tableKiB = 0) {
  const Child open = RunChild({dir, "open"});
  ASSERT_EQ(open.status, 0);
  const Child move = RunChild({dir, std::to_string(from), std::to_string(to)});
  ASSERT_EQ(move.status, 0) << vt::test::ReadFile(dir + "/debug.log");
  ::testing::Test::RecordProperty("open_peak_kib", std::to_string(open.peakKiB));
  ::testing::Test::RecordProperty("move_peak_kib", std::to_string(move.peakKiB));
  std::printf("peak RSS: opening the disks %ld KiB, the move %ld KiB\n", open.peakKiB, move.peakKiB);
  // The sanitizers' shadow memory is no part of the move.
  if (Sanitized()) return;
  EXPECT_LE(move.peakKiB, open.peakKiB + kMemoryKiB + tableKiB);
  EXPECT_LE(move.peakKiB, kMemoryKiB + kProgramKiB + tableKiB);
}

// Files of a few MB on the FAT volume at `start`, through mtools.
std::vector<std::string> CopyFiles(const vt::test::TempDir& dir, const std::string& img, uint32_t start, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    std::string data(1000000 + 511 * i, '\0');
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(k * 17 + i * 5 + (k >> 10));
    vt::test::WriteFile(dir / name, data);
    names.push_back(name);
  }
  std::vector<std::string> copy = {"mcopy", "-i", At(img, start)};
  for (const std::string& n : names) copy.push_back(dir / n);
  copy.push_back("::");
  const RunResult r = vt::test::Run(copy);
  EXPECT_EQ(r.status, 0) << r.err;
  return names;
}

// The partition entry at its new place, fsck.fat's verdict on the volume and
// every file read back by mtools.
void ExpectMovedVolume(const vt::test::TempDir& dir, const std::string& img, uint32_t to, uint32_t size,
                       const std::vector<std::string>& names) {
  const RunResult parts = vt::test::Run({"sfdisk", "-d", img});
  EXPECT_NE(parts.out.find("start=" + std::string(12 - std::to_string(to).size(), ' ') + std::to_string(to) +
                           ", size=" + std::string(12 - std::to_string(size).size(), ' ') + std::to_string(size)),
            std::string::npos)
      << parts.out;
  const std::string part = dir / "part.img";
  RunResult r = vt::test::Run({"dd", "if=" + img, "of=" + part, "bs=512", "skip=" + std::to_string(to),
                               "count=" + std::to_string(size), "status=none"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = vt::test::Run({"fsck.fat", "-n", part});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& n : names) {
    r = vt::test::Run({"mcopy", "-n", "-i", At(img, to), "::" + n, dir / ("back-" + n)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(vt::test::Sha256(dir / ("back-" + n)), vt::test::Sha256(dir / n)) << n;
  }
}

// A FAT volume of clusters of one sector made by mkfs.fat in a sparse image,
// a few files copied in by mtools, moved as a program of its own.
struct FatCase {
  const char* bits;      // mkfs.fat -F
  uint8_t type;          // partition type byte
  uint32_t from, size, to, imageCyls;
  int files;
  long tableKiB;         // the FAT's own table may exceed the bound
};

void MoveFatVolume(const FatCase& c) {
  vt::test::TempDir dir;
  const std::string img = dir / "disk0.img";
  vt::test::MakeSparseImage(img, uint64_t{C(c.imageCyls)} * 512);
  vt::test::WriteSectors(img, 0, TableSector({{0, 0x80, 0x06, kTrack, C(1) - kTrack, kTrack},
                                              {1, 0, c.type, c.from, c.size, c.from}}));
  const RunResult r = vt::test::Run({"mkfs.fat", "-F", c.bits, "-s", "1", "-h", std::to_string(c.from), "--offset",
                                     std::to_string(c.from), img, std::to_string(c.size / 2)});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> names = CopyFiles(dir, img, c.from, c.files);
  ASSERT_FALSE(::testing::Test::HasFailure());
  WriteMachine(dir);

  ExpectWithinTheBound(dir.path(), c.from, c.to, c.tableKiB);
  ExpectMovedVolume(dir, img, c.to, c.size, names);
}

// A FAT of about 63,000 entries and a map of 64,000 sectors: within the bound.
TEST(MoveMemory, AFatMoveStaysWithinTheMachinesMemory) { MoveFatVolume({"16", 0x06, C(4), C(4), C(2), 10, 8, 0}); }

// A FAT32 volume whose FAT (2 MB a copy, four bytes an entry, one entry a
// sector) is larger than the machine's memory: the check compares the copies
// and the move writes the FAT back without a second whole copy beside the
// table.
TEST(MoveMemory, AFat32MoveHoldsItsFatOnce) {
  MoveFatVolume({"32", 0x0C, C(2), C(33), C(1), 36, 3, static_cast<long>(uint64_t{C(33)} * 4 / 1024)});
}

TEST(MoveMemory, ARawMoveStaysWithinTheMachinesMemory) {
  vt::test::TempDir dir;
  const std::string img = dir / "disk0.img";
  // 32 MB moved down by a cylinder: overlapping, many windows.
  const uint32_t from = C(2), size = C(4), to = C(1);
  vt::test::MakeSparseImage(img, uint64_t{C(8)} * 512);
  vt::test::WriteSectors(img, 0, TableSector({{0, 0x80, 0x06, kTrack, C(1) - kTrack, kTrack},
                                              {1, 0, 0x83, from, size, from}}));
  vt::test::WriteSectors(img, from, Pattern(from, size, 0x3C));
  WriteMachine(dir);

  ExpectWithinTheBound(dir.path(), from, to);

  EXPECT_TRUE(vt::test::ReadSectors(img, to, size) == Pattern(from, size, 0x3C));
  const RunResult parts = vt::test::Run({"sfdisk", "--verify", img});
  EXPECT_EQ(parts.status, 0) << parts.out << parts.err;
  const RunResult dump = vt::test::Run({"sfdisk", "-d", img});
  EXPECT_NE(dump.out.find("start=       16065, size=       64260, type=83"), std::string::npos) << dump.out;
}

}  // namespace
