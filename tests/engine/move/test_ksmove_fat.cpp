// FAT volumes made by mkfs.fat and filled by mtools, moved by the driver: on a
// machine with little memory the FAT's tables and the map are counted against
// the machine's bound (the window gives way to them); the volume the check
// before the move mounted is the one that moves, so the FAT is read once; a
// move given up hands the volume back.  fsck.fat, mtools and sfdisk find the
// volume, its files and the table whole.
#include <cstdint>
#include "tests/support/retext.h"
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksfsreg.h"
#include "engine/core/move/ksmove.h"
#include "engine/fs/fat/fatvol.h"
#include "tests/engine/move/move_fixture.h"
#include "tests/support/test_bridge.h"

namespace {

using movetest::kCyl;
using movetest::TableSector;
using vt::test::Run;
using vt::test::RunResult;
using vt::test::WriteFile;

constexpr uint32_t C(uint32_t cyls) { return cyls * kCyl; }
constexpr uint32_t kTrack = 63;
constexpr uint32_t kFat = C(4), kFatSize = C(3);

class KsMoveFat : public movetest::MoveTest {};

std::string At(const std::string& img, uint32_t sector) { return img + "@@" + std::to_string(uint64_t{sector} * 512); }

// fsck.fat's verdict on the volume at `sector`, copied out.
RunResult FsckAt(const std::string& img, uint32_t sector, const std::string& dir, uint32_t size = kFatSize) {
  const std::string part = dir + "/part.img";
  RunResult r = vt::test::Run({"dd", "if=" + img, "of=" + part, "bs=512", "skip=" + std::to_string(sector),
                     "count=" + std::to_string(size), "status=none"});
  EXPECT_EQ(r.status, 0) << r.err;
  return Run({"fsck.fat", "-n", part});
}

// Formats the FAT16 volume at `start` (clusters of `spc` sectors) and copies
// six files onto it; their names.
std::vector<std::string> MakeFat16(const vt::test::TempDir& dir, uint32_t start, uint32_t size, uint32_t hidden,
                                   uint32_t spc) {
  const std::string img = dir / "disk0.img";
  RunResult r = Run({"mkfs.fat", "-F", "16", "-s", std::to_string(spc), "-h", std::to_string(hidden), "--offset",
                     std::to_string(start), img, std::to_string(size / 2)});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    std::string data(200000 + 37 * i, '\0');
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(k * 31 + i * 7 + (k >> 9));
    WriteFile(dir / name, data);
    r = Run({"mcopy", "-i", At(img, start), dir / name, "::" + name});
    EXPECT_EQ(r.status, 0) << r.err;
    names.push_back(name);
  }
  return names;
}

// fsck.fat finds the volume at `start` clean and mtools reads every file as it was.
void ExpectVolumeAt(const vt::test::TempDir& dir, uint32_t start, uint32_t size,
                    const std::vector<std::string>& names) {
  const std::string img = dir / "disk0.img";
  const RunResult f = FsckAt(img, start, dir.path(), size);
  EXPECT_EQ(f.status, 0) << f.out << f.err;
  for (const std::string& name : names) {
    const RunResult r = Run({"mcopy", "-n", "-i", At(img, start), "::" + name, dir / ("back-" + name)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(vt::test::Sha256(dir / ("back-" + name)), vt::test::Sha256(dir / name)) << name;
  }
}

// The partitions sfdisk lists: start, size and type.
std::vector<std::vector<uint64_t>> SfdiskParts(const std::string& img) {
  const RunResult r = Run({"sfdisk", "-d", img});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::vector<uint64_t>> parts;
  for (const auto& m : vt::test::ReAll(r.out, R"(start=\s*(\d+), size=\s*(\d+), type=([0-9a-f]+))"))
    parts.push_back({std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3], nullptr, 16)});
  return parts;
}

// How often `what` stands in the log between the last "ksMove ..." and its end.
size_t CountInLastMove(const std::string& log, const std::string& what) {
  const size_t from = log.rfind("ksMove ...");
  if (from == std::string::npos) return 0;
  size_t n = 0;
  for (size_t at = log.find(what, from); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

// A machine whose disk holds a small first primary and, as the second, a
// FAT16 volume with clusters of one sector (a FAT of about 47,000 entries);
// `memoryLine` goes into its settings.  The names of the files on the volume.
std::vector<std::string> MakeSmallClusterMachine(const vt::test::TempDir& dir, const std::string& memoryLine) {
  const std::string img = dir / "disk0.img";
  vt::test::MakeSparseImage(img, uint64_t{C(10)} * 512);
  vt::test::WriteSectors(img, 0,
                         TableSector({{0, 0x80, 0x06, kTrack, C(1) - kTrack, kTrack}, {1, 0, 0x06, kFat, kFatSize, kFat}}));
  WriteFile(dir / "machine.ini",
            "[Machine]\nWindowsDirectory=C:\\WINNT\n" + memoryLine + "[Disk0]\nImage=disk0.img\n");
  return MakeFat16(dir, kFat, kFatSize, kFat, 1);
}

TEST_F(KsMoveFat, TablesAndMapShareTheBoundAndTheFilesArrive) {
  for (const char* memory : {"Memory=1\n", "Memory=4\n"}) {
    SCOPED_TRACE(memory);
    vt::test::TempDir dir;
    const std::string img = dir / "disk0.img";
    const std::vector<std::string> names = MakeSmallClusterMachine(dir, memory);
    ASSERT_EQ(names.size(), 6u);
    Use(dir.path());
    ASSERT_FALSE(HasFatalFailure());
    ksRegisterFileSystems();
    partition_info_tag* pi = Part(kFat);
    ASSERT_NE(pi, nullptr);
    ASSERT_EQ(pi->ucFsType, FS_FAT);

    vt::test::TestBridge bridge;
    ASSERT_EQ(ksMove(pi, C(3), 0), 0) << Log();
    ASSERT_EQ(pi->ulStart, C(3));

    // "window of W units of 1 sectors, H bytes held": the FAT (as the table of
    // 4-byte entries, about twice its image, with the piece EndMove writes it
    // from) and the map are held, and with the window they stay within what
    // the move may use.
    const std::string log = Log();
    vt::test::ReGroups m;
    ASSERT_TRUE((m = vt::test::ReSearch(log, R"(window of (\d+) units of 1 sectors, (\d+) bytes held)"))) << log;
    const uint64_t window = std::stoull(m[1]), held = std::stoull(m[2]);
    const uint64_t fatBytes = uint64_t{get_le16(vt::test::ReadSectors(img, C(3), 1).data(), 22)} * 512;
    const uint64_t map = (kFatSize / 32 + 1) * 4;
    EXPECT_GT(fatBytes, 90000u);
    EXPECT_GE(held, 2 * fatBytes + map);
    const uint64_t bound = std::string(memory) == "Memory=1\n" ? 471859 : 1887436;
    EXPECT_LE(held + window * 512, bound);
    EXPECT_GT(window, 128u);

    ksLibResetForTesting();
    ExpectVolumeAt(dir, C(3), kFatSize, names);
  }
}

// A primary and a logical FAT drive, each moved up and back down: the check
// before the first move reads the FAT and mounts the volume, and that volume
// moves (no second mount); after a move the partition holds no volume.
TEST_F(KsMoveFat, TheVolumeTheCheckMountedMovesAndTheFatIsReadOnce) {
  struct Case {
    const char* name;
    bool logical;
    uint32_t start, size, up;
  };
  const Case cases[] = {
      {"primary", false, kFat, kFatSize, C(5)},
      {"logical", true, C(2) + kTrack, C(3) - kTrack, C(4) + kTrack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::test::TempDir dir;
    const std::string img = dir / "disk0.img";
    vt::test::MakeSparseImage(img, uint64_t{C(10)} * 512);
    if (c.logical) {
      vt::test::WriteSectors(img, 0, TableSector({{0, 0x80, 0x06, kTrack, C(1) - kTrack, kTrack},
                                                  {1, 0, 0x05, C(2), C(8), C(2)}}));
      vt::test::WriteSectors(img, C(2), TableSector({{0, 0, 0x06, c.start, c.size, kTrack}}));
    } else {
      vt::test::WriteSectors(img, 0, TableSector({{0, 0x80, 0x06, kTrack, C(1) - kTrack, kTrack},
                                                  {1, 0, 0x06, c.start, c.size, c.start}}));
    }
    const std::vector<std::string> names = MakeFat16(dir, c.start, c.size, c.logical ? kTrack : c.start, 4);
    ASSERT_EQ(names.size(), 6u);
    WriteFile(dir / "machine.ini", "[Machine]\nWindowsDirectory=C:\\WINNT\n[Disk0]\nImage=disk0.img\n");
    Use(dir.path());
    ASSERT_FALSE(HasFatalFailure());
    ksRegisterFileSystems();
    vt::test::TestBridge bridge;
    partition_info_tag* pi = Part(c.start);
    ASSERT_NE(pi, nullptr);
    for (const uint32_t to : {c.up, c.start}) {
      SCOPED_TRACE(to);
      ASSERT_EQ(ksMove(pi, to, 0), 0) << Log();
      ASSERT_EQ(pi->ulStart, to);
      const std::string log = Log();
      // One read of the FAT before the data moves: the check's, whose volume
      // then moves, or (the volume checked by the last move's final check)
      // the move's own mount.  The check after the move reads the new place.
      const std::string moving = log.substr(log.rfind("ksMove ..."));
      const std::string beforeData = moving.substr(0, moving.find("MoveVolume complete"));
      const size_t checks = CountInLastMove(beforeData, "FAT_VOLUME::CheckIntegrity ...");
      EXPECT_EQ(checks, to == c.up ? 1u : 0u) << log;
      EXPECT_EQ(checks + CountInLastMove(beforeData, "FAT_VOLUME::Init ..."), 1u) << log;
      EXPECT_EQ(beforeData.find("moving with the volume the check mounted") != std::string::npos, checks == 1) << log;
      EXPECT_EQ(pi->pVolume, nullptr);
    }
    const std::vector<std::vector<uint64_t>> parts = SfdiskParts(img);
    ASSERT_EQ(parts.size(), c.logical ? 3u : 2u);
    EXPECT_EQ(parts.back(), (std::vector<uint64_t>{c.start, c.size, 6}));
    ksLibResetForTesting();
    ExpectVolumeAt(dir, c.start, c.size, names);
  }
}

// Opening the disks reads a FAT volume's FAT once for its free and its used
// sectors, and the legal operations after a move take the used sectors from
// the check that closed it: no mount of the volume after the data moved.
// The resize bit they give is the one a fresh opening gives.
TEST_F(KsMoveFat, OpeningAndTheLegalOperationsAfterAMoveReadTheFatOnce) {
  vt::test::TempDir dir;
  const std::vector<std::string> names = MakeSmallClusterMachine(dir, "");
  ASSERT_EQ(names.size(), 6u);
  Use(dir.path());
  ASSERT_FALSE(HasFatalFailure());
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(Log(), "FAT_VOLUME::Init ..."), 1u) << Log();
  ksRegisterFileSystems();
  partition_info_tag* pi = Part(kFat);
  ASSERT_NE(pi, nullptr);
  vt::test::TestBridge bridge;
  ASSERT_EQ(ksMove(pi, C(3), 0), 0) << Log();
  const std::string log = Log();
  const std::string after = log.substr(log.rfind("MoveVolume complete"));
  EXPECT_EQ(count(after, "FAT_VOLUME::Init ..."), 0u) << after;
  EXPECT_EQ(count(after, "FAT_VOLUME::CheckIntegrity ..."), 1u) << after;
  const uint32_t flags = pi->ulFlags & PI_CAN_RESIZE, used = pi->ulUsed;

  ksLibResetForTesting();
  Use(dir.path());
  ASSERT_FALSE(HasFatalFailure());
  partition_info_tag* again = Part(C(3));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->ulFlags & PI_CAN_RESIZE, flags);
  EXPECT_EQ(again->ulUsed, used);
  ExpectVolumeAt(dir, C(3), kFatSize, names);
}

// A FAT move cancelled while the old place is whole: the table is put back,
// the partition holds no volume, and the same move then goes through.
TEST_F(KsMoveFat, ACancelledMoveHandsTheVolumeBack) {
  vt::test::TempDir dir;
  const std::string img = dir / "disk0.img";
  // Small windows: the cancel comes long before the old area is reached.
  const std::vector<std::string> names = MakeSmallClusterMachine(dir, "Memory=1\n");
  ASSERT_EQ(names.size(), 6u);
  Use(dir.path());
  ASSERT_FALSE(HasFatalFailure());
  ksRegisterFileSystems();
  const std::vector<std::vector<uint64_t>> before = SfdiskParts(img);
  vt::test::TestBridge bridge;
  bool cancelled = false;
  bridge.hook = [&](const vt::test::BridgeCall& call, uint32_t*) -> std::optional<int> {
    if (call.slot != "Progress" || cancelled || Log().find("window of") == std::string::npos) return std::nullopt;
    cancelled = true;
    return UIBRIDGE_NO;
  };
  partition_info_tag* pi = Part(kFat);
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(ksMove(pi, C(3), 0), KSERR_CANCELLED) << Log();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(Log().find("no way back"), std::string::npos);
  EXPECT_EQ(pi->pVolume, nullptr);
  EXPECT_EQ(pi->ulStart, kFat);
  EXPECT_EQ(SfdiskParts(img), before);
  ExpectVolumeAt(dir, kFat, kFatSize, names);

  bridge.hook = nullptr;
  ASSERT_EQ(ksMove(pi, C(3), 0), 0) << Log();
  EXPECT_EQ(pi->pVolume, nullptr);
  ksLibResetForTesting();
  ExpectVolumeAt(dir, C(3), kFatSize, names);
}

}  // namespace
