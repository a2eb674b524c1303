// A FAT volume made by mkfs.fat and filled by mtools, moved by the driver on a
// machine with little memory: the FAT's tables and the map are counted against
// the machine's bound (the window gives way to them), and fsck.fat and mtools
// find the volume and its files whole at the new place.
#include <cstdint>
#include "tests/support/retext.h"
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksfsreg.h"
#include "engine/core/move/ksmove.h"
#include "engine/fat_hpfs/fatvol.h"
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
RunResult FsckAt(const std::string& img, uint32_t sector, const std::string& dir) {
  const std::string part = dir + "/part.img";
  RunResult r = vt::test::Run({"dd", "if=" + img, "of=" + part, "bs=512", "skip=" + std::to_string(sector),
                     "count=" + std::to_string(kFatSize), "status=none"});
  EXPECT_EQ(r.status, 0) << r.err;
  return Run({"fsck.fat", "-n", part});
}

TEST_F(KsMoveFat, TablesAndMapShareTheBoundAndTheFilesArrive) {
  for (const char* memory : {"Memory=1\n", "Memory=4\n"}) {
    SCOPED_TRACE(memory);
    vt::test::TempDir dir;
    const std::string img = dir / "disk0.img";
    vt::test::MakeSparseImage(img, uint64_t{C(10)} * 512);
    vt::test::WriteSectors(img, 0,
                           TableSector({{0, 0x80, 0x06, kTrack, C(1) - kTrack, kTrack}, {1, 0, 0x06, kFat, kFatSize, kFat}}));
    // FAT16 with clusters of one sector: a FAT of about 47,000 entries.
    RunResult r = vt::test::Run({"mkfs.fat", "-F", "16", "-s", "1", "-h", std::to_string(kFat), "--offset", std::to_string(kFat),
                       img, std::to_string(kFatSize / 2)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      std::string data(200000 + 37 * i, '\0');
      for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(k * 31 + i * 7 + (k >> 9));
      WriteFile(dir / name, data);
      r = vt::test::Run({"mcopy", "-i", At(img, kFat), dir / name, "::" + name});
      ASSERT_EQ(r.status, 0) << r.err;
      names.push_back(name);
    }
    WriteFile(dir / "machine.ini",
              std::string("[Machine]\nWindowsDirectory=C:\\WINNT\n") + memory + "[Disk0]\nImage=disk0.img\n");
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
    // 4-byte entries and once more as the image EndMove writes) and the map
    // are held, and with the window they stay within what the move may use.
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
    const RunResult f = FsckAt(img, C(3), dir.path());
    EXPECT_EQ(f.status, 0) << f.out << f.err;
    for (const std::string& name : names) {
      r = vt::test::Run({"mcopy", "-n", "-i", At(img, C(3)), "::" + name, dir / ("back-" + name)});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(vt::test::Sha256(dir / ("back-" + name)), vt::test::Sha256(dir / name)) << name;
    }
  }
}

}  // namespace
