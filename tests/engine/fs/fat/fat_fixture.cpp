/*
 * Builds FAT volumes and disks with the real tools and reads the results back for the FAT tests. A
 * volume made in a file of its own is copied into the partition of a machine's disk image, the
 * engine opens that disk, and the partition can later be copied out again for fsck.fat or mtools.
 * Changes to the image come before Open, which yields the partition record and the handle; both
 * are dropped by Close. The report parser turns fsck.fat's text into numbers by pattern.
 */
#include "tests/engine/fs/fat/fat_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include "tests/support/retext.h"

#include <gtest/gtest.h>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksswitch.h"
#include "platform/nt/ntapi.h"
#include "tests/support/engine_machine.h"

namespace fattest {

using vt::test::ReadFile;
using vt::test::Run;
using vt::test::RunResult;

namespace {

uint32_t Num(const std::string& text, const std::string& pattern) {
  vt::test::ReGroups m;
  if (!(m = vt::test::ReSearch(text, pattern))) return 0;
  return static_cast<uint32_t>(std::stoul(m[1]));
}

}  // namespace

FsckReport Fsck(const std::string& image) {
  FsckReport r;
  RunResult run = Run({"fsck.fat", "-v", "-n", image});
  r.status = run.status;
  r.text = run.out + run.err;
  const std::string& t = r.text;
  r.bytesPerSect = Num(t, R"((\d+) bytes per logical sector)");
  r.bytesPerClust = Num(t, R"((\d+) bytes per cluster)");
  r.reserved = Num(t, R"((\d+) reserved sectors?)");
  // This pattern and the next read the same line for different numbers: "2 FATs, 16 bit entries"
  // gives 2 here and 16 below.
  r.numFats = Num(t, R"((\d+) FATs?, \d+ bit entries)");
  r.fatBits = Num(t, R"(\d+ FATs?, (\d+) bit entries)");
  r.sectsPerFat = Num(t, R"(bytes per FAT \(= (\d+) sectors?\))");
  r.rootEntries = Num(t, R"((\d+) root directory entries)");
  r.rootClust = Num(t, R"(Root directory start at cluster (\d+))");
  r.firstDataSect = Num(t, R"(Data area starts at byte \d+ \(sector (\d+)\))");
  r.clusters = Num(t, R"((\d+) data clusters)");
  r.hidden = Num(t, R"((\d+) hidden sectors)");
  r.totalSects = Num(t, R"((\d+) sectors total)");
  // From "3 files, 120/8167 clusters" this takes 120 and the next pattern 8167.
  r.usedClusters = Num(t, R"(files?, (\d+)/\d+ clusters)");
  r.summaryClusters = Num(t, R"(files?, \d+/(\d+) clusters)");
  return r;
}

void CopyRange(const std::string& src, uint64_t srcOff, const std::string& dst, uint64_t dstOff, uint64_t len) {
  const int in = open(src.c_str(), O_RDONLY);
  ASSERT_GE(in, 0) << src;
  const int out = open(dst.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(out, 0) << dst;
  std::vector<char> buf(1 << 20);
  uint64_t pos = 0;
  while (pos < len) {
    // Holes of the source stay holes (the destination is sparse or zero there).
    off_t data = lseek(in, static_cast<off_t>(srcOff + pos), SEEK_DATA);
    // lseek fails when no data follows up to the end of the file, so the rest is one hole and the
    // copy is done.
    if (data < 0) break;
    if (static_cast<uint64_t>(data) >= srcOff + len) break;
    // The end of the file counts as a hole, so data running to the end still gets a limit. The
    // limit is then cut to the range asked for, as a stretch of data may run past it.
    off_t hole = lseek(in, data, SEEK_HOLE);
    uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(hole), srcOff + len);
    for (uint64_t p = static_cast<uint64_t>(data); p < end;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - p));
      const ssize_t got = pread(in, buf.data(), n, static_cast<off_t>(p));
      ASSERT_GT(got, 0);
      // p is an offset in the source. Taking a partition out from byte 32256 (63 * 512) to offset
      // 0 puts source byte 32768 at 512. A short read is fine, since p moves on by what was read.
      ASSERT_EQ(pwrite(out, buf.data(), static_cast<size_t>(got), static_cast<off_t>(dstOff + (p - srcOff))), got);
      p += static_cast<uint64_t>(got);
    }
    pos = end - srcOff;
  }
  close(in);
  close(out);
}

void MkfsFat(const std::string& file, uint64_t sectors, const std::vector<std::string>& args) {
  vt::test::MakeSparseImage(file, sectors * 512);
  std::vector<std::string> argv = {"mkfs.fat"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(file);
  RunResult r = Run(argv);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

RunResult Mtools(const std::string& tool, const std::string& image, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tool, "-i", image};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv);
}

std::string Pattern(size_t bytes, uint32_t seed) {
  std::string s(bytes, '\0');
  // A linear congruential generator whose unsigned arithmetic wraps at 32 bits, so a seed gives
  // the same bytes on every run. Bits 16 to 23 are used because the lowest bits of such a
  // generator repeat after short periods.
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < bytes; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// ---------------------------------------------------------------------------

FatMachine::FatMachine(uint64_t sectors, uint8_t type) : image_(engine_.Img(0)) {
  // Rounds up so that the partition, which starts at sector 63, ends on a cylinder. For 20000
  // sectors this gives 2 cylinders and a partition of 32130 - 63 = 32067 sectors. The image gets
  // one cylinder more.
  const uint64_t cyls = (sectors + kTrack + kCyl - 1) / kCyl;
  partSectors_ = cyls * kCyl - kTrack;
  vt::test::MakeSparseImage(image_, (cyls + 1) * kCyl * 512);
  engine_.disks = 1;
  char typeHex[8];
  snprintf(typeHex, sizeof typeHex, "%x", type);
  vt::test::Sfdisk(image_, "label: dos\nunit: sectors\n" + std::to_string(kTrack) + "," +
                               std::to_string(partSectors_) + "," + typeHex + "\n");
}

FatMachine::~FatMachine() { Close(); }

void FatMachine::PutVolume(const std::string& volumeFile) {
  // Holes of the volume file are not written, so the image keeps what it had there. On a fresh
  // image that is zeros.
  CopyRange(volumeFile, 0, image_, kTrack * 512, vt::test::FileSize(volumeFile));
}

void FatMachine::AddLetteredDisk() {
  vt::test::MakeSparseImage(engine_.Img(1), 2 * kCyl * 512);
  vt::test::Sfdisk(engine_.Img(1), "label: dos\nunit: sectors\n" + std::to_string(kTrack) + "," +
                                       std::to_string(kCyl - kTrack) + ",6\n");
  engine_.disks = 2;
}

void FatMachine::FillFirstSector(uint8_t byte) {
  vt::test::WriteSectors(image_, kTrack, std::vector<uint8_t>(512, byte));
}

void FatMachine::Open(const std::string& diskKeys, const std::vector<std::string>& switches) {
  // Lets a test open again with other keys without closing first.
  Close();
  engine_.diskLines[0] = diskKeys;
  // Set before the checks, so that Close still shuts the engine down when one of them fails
  // halfway.
  open_ = true;
  ASSERT_EQ(engine_.Open(switches), 0) << Log();
  pi_ = vt::test::PartAt(0, kTrack);
  ASSERT_NE(pi_, nullptr) << Log();
  ASSERT_EQ(ksLogOpen(pi_, &handle_), 0);
}

void FatMachine::Close() {
  // Makes a second call harmless: the destructor calls this even after a test has closed the
  // machine itself.
  if (!open_) return;
  open_ = false;
  pi_ = nullptr;
  handle_ = 0xFFFFFFFF;
  engine_.Close();
}

std::string FatMachine::Extract(uint64_t sectors, const std::string& name) {
  const std::string out = engine_.Path(name);
  vt::test::MakeSparseImage(out, sectors * 512);
  CopyRange(image_, kTrack * 512, out, 0, sectors * 512);
  return out;
}

std::string FatMachine::Log() const { return engine_.Log(); }

}  // namespace fattest
