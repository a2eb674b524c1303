// Power loss during a raw move: the machine's "fail every write after N
// sectors" switch freezes the image at N, and the image is then judged from its
// own bytes: the partition's entry carries the in-progress type 0x3C exactly
// while its data is neither wholly at the old place nor wholly at the new one,
// and every sector of the partition is still at its old or its new place.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "engine/core/move/ksmove.h"
#include "tests/engine/move/move_fixture.h"
#include "tests/support/test_bridge.h"

namespace {

using movetest::kCyl;
using movetest::Pattern;
using movetest::TableSector;
using vt::test::ReadSectors;
using vt::test::TempDir;
using vt::test::WriteSectors;

constexpr uint32_t C(uint32_t cyls) { return cyls * kCyl; }
constexpr uint32_t kTrack = 63;
constexpr uint32_t kOld = C(4), kSize = C(3);
constexpr uint8_t kSeed = 0xA7;
constexpr uint8_t kType = 0x83;
constexpr uint8_t kInFlux = 0x3C;
constexpr int kSlot = 1;  // the moved partition's MBR slot

// A machine of 12 cylinders: P1 (0x06) in cylinder 0, the Linux partition in
// cylinders 4..7 filled with the pattern, free space around it.  1 MB of
// memory gives many windows, so a cut lands between windows as well as inside.
struct CrashMachine {
  TempDir dir;
  std::string Img() const { return dir / "disk0.img"; }

  explicit CrashMachine(uint64_t failAfter, bool armed) {
    vt::test::MakeSparseImage(Img(), uint64_t{C(12)} * 512);
    WriteSectors(Img(), 0,
                 TableSector({{0, 0x80, 0x06, kTrack, C(1) - kTrack, kTrack}, {kSlot, 0, kType, kOld, kSize, kOld}}));
    WriteSectors(Img(), kOld, Pattern(kOld, kSize, kSeed));
    std::string machine = "[Machine]\nWindowsDirectory=C:\\WINNT\nMemory=1\n";
    if (armed) machine += "FailWritesAfter=" + std::to_string(failAfter) + "\n";
    vt::test::WriteFile(dir / "machine.ini", machine + "[Disk0]\nImage=disk0.img\n");
  }
};

class KsMoveCrash : public movetest::MoveTest {
 protected:
  void TearDown() override {
    unsetenv("VT_FAIL_WRITES_AFTER");
    MoveTest::TearDown();
  }

  // Opens the machine with unknown types movable (the raw path) and moves the
  // partition; the move's status.
  int MoveOn(const CrashMachine& m, uint32_t to) {
    unsetenv("VT_FAIL_WRITES_AFTER");
    UseDir(m.dir.path());
    if (HasFatalFailure()) return -1;
    gulLibFlags |= KSLIB_MOVE_UNKNOWN;
    partition_info_tag* pi = Part(kOld);
    EXPECT_NE(pi, nullptr);
    if (!pi) return -1;
    vt::test::TestBridge bridge;
    return ksMove(pi, to, 0);
  }
};

struct Verdict {
  bool wholeOld = true, wholeNew = true;
  std::vector<uint32_t> lost;  // sectors of the partition found at neither place
};

// Where each sector's pattern is, read straight from the image.
Verdict Judge(const std::string& img, uint32_t to) {
  Verdict v;
  const std::vector<uint8_t> want = Pattern(kOld, kSize, kSeed);
  const std::vector<uint8_t> oldArea = ReadSectors(img, kOld, kSize);
  const std::vector<uint8_t> newArea = ReadSectors(img, to, kSize);
  for (uint32_t i = 0; i < kSize; ++i) {
    const size_t off = size_t{i} * 512;
    const bool atOld = std::equal(want.begin() + off, want.begin() + off + 512, oldArea.begin() + off);
    const bool atNew = std::equal(want.begin() + off, want.begin() + off + 512, newArea.begin() + off);
    v.wholeOld = v.wholeOld && atOld;
    v.wholeNew = v.wholeNew && atNew;
    if (!atOld && !atNew) v.lost.push_back(i);
  }
  return v;
}

std::string Ranges(const std::vector<uint32_t>& v) {
  std::ostringstream os;
  size_t shown = 0;
  for (size_t i = 0; i < v.size() && shown < 8; ++shown) {
    size_t j = i;
    while (j + 1 < v.size() && v[j + 1] == v[j] + 1) ++j;
    os << v[i] << ".." << v[j] << " ";
    i = j + 1;
  }
  return os.str();
}

struct Direction {
  const char* name;
  uint32_t to;
};

class CrashAt : public KsMoveCrash, public testing::WithParamInterface<Direction> {};

TEST_P(CrashAt, EntryIsInFluxExactlyWhileTheDataIsAndNothingIsLost) {
  const uint32_t to = GetParam().to;

  // The writes of a whole move, and what it leaves.
  uint64_t total = 0;
  {
    CrashMachine m(0, false);
    ASSERT_EQ(MoveOn(m, to), 0) << Log();
    total = vtm::SectorWritesThisProcess();
    const Verdict v = Judge(m.Img(), to);
    EXPECT_TRUE(v.wholeNew);
    const std::vector<uint8_t> mbr = ReadSectors(m.Img(), 0, 1);
    EXPECT_EQ(mbr[446 + 16 * kSlot + 4], kType);
    EXPECT_EQ(get_le32(mbr.data(), 446 + 16 * kSlot + 8), to);
  }
  ASSERT_GT(total, uint64_t{kSize});

  std::set<uint64_t> cuts = {0, 1, 2, 3, 4, total / 8, total / 4, total / 3, total / 2, 2 * total / 3,
                             3 * total / 4, 7 * total / 8, total - 4, total - 3, total - 2, total - 1, total};
  // Either side of the first few window boundaries (655 sectors with 1 MB).
  for (uint64_t w = 1; w <= 3; ++w)
    for (int64_t d = -1; d <= 2; ++d) cuts.insert(static_cast<uint64_t>(static_cast<int64_t>(w * 655) + d));

  for (uint64_t n : cuts) {
    if (n > total) continue;
    SCOPED_TRACE("FailWritesAfter=" + std::to_string(n) + " of " + std::to_string(total));
    CrashMachine m(n, true);
    const int rc = MoveOn(m, to);
    if (n < total) {
      EXPECT_NE(rc, 0) << "a move whose writes failed reported success";
    } else {
      EXPECT_EQ(rc, 0) << Log();
    }

    const std::vector<uint8_t> mbr = ReadSectors(m.Img(), 0, 1);
    const uint8_t type = mbr[446 + 16 * kSlot + 4];
    const uint32_t start = get_le32(mbr.data(), 446 + 16 * kSlot + 8);
    const Verdict v = Judge(m.Img(), to);

    EXPECT_TRUE(v.lost.empty()) << v.lost.size() << " sectors at neither place: " << Ranges(v.lost);
    EXPECT_TRUE(type == kType || type == kInFlux) << "type " << int{type};
    if (!v.wholeOld && !v.wholeNew) {
      EXPECT_EQ(type, kInFlux) << "data in flux but the entry says " << int{type} << " at " << start;
    }
    if (type == kType) {
      EXPECT_TRUE((start == kOld && v.wholeOld) || (start == to && v.wholeNew))
          << "entry at " << start << " but the data is wholly at old: " << v.wholeOld << ", new: " << v.wholeNew;
    }
    if (n == total / 2) {
      // Half-way through an overlapping move the data is at neither place
      // wholly: shows the switch really cut the move.
      EXPECT_FALSE(v.wholeOld);
      EXPECT_FALSE(v.wholeNew);
    }
    if (n == total) {
      EXPECT_TRUE(v.wholeNew);
      EXPECT_EQ(type, kType);
      EXPECT_EQ(start, to);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Raw, CrashAt,
                         testing::Values(Direction{"DownOverlap", C(3)}, Direction{"UpOverlap", C(5)}),
                         [](const testing::TestParamInfo<Direction>& i) { return std::string(i.param.name); });

}  // namespace
