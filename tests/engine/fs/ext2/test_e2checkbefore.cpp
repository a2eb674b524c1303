// The check before a move and a resize writes nothing unless the volume
// passes: volumes made by mke2fs -d and damaged in a table of ways (the
// superblock's counts and first inode, a group descriptor, an inode, a
// directory entry, bitmaps) are refused with the finding's own code, and the
// disk image's sha256 is the same afterwards, however often the operation is
// tried.  A randomized variant damages random bytes of the structures.
#include <fstream>

#include "engine/core/disks/partlimits.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/move/ksmove.h"
#include "engine/core/ops/enops.h"
#include "engine/fs/ext2/ext2vol.h"
#include "tests/engine/fs/ext2/ext2_fixture.h"

namespace {

using namespace ext2test;

constexpr uint32_t kStart = kCyl;
constexpr uint32_t kSize = 2 * kCyl;  // two groups of 1 KiB blocks
constexpr uint32_t kTarget = 3 * kCyl;
constexpr uint32_t kGrown = 3 * kCyl;

class E2CheckBefore : public Ext2Machine {
 protected:
  void SetUp() override {
    Layout(uint64_t{6 * kCyl} * 512, "label: dos\nstart=" + std::to_string(kStart) +
                                         ", size=" + std::to_string(kSize) + ", type=83\n");
  }
  void MakeVolume() {
    files_.reset(new Files(m.Dir() / "src", 30, 54));
    vt::test::WriteFile(files_->dir + "/data/deep/inner", std::string(100, 'd'));
    const RunResult r = Mke2fs(Img(), kStart, kSize / 2, 1024, kAccepted, files_->dir);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Fsck(Img(), kStart).status, 0);
  }
  RunResult Debugfs(const std::string& cmd) {
    return vt::test::Run({"debugfs", "-w", "-R", cmd, At(Img(), kStart)});
  }
  uint64_t DebugfsNumber(const std::string& cmd, const std::string& key = "") {
    const RunResult r = vt::test::Run({"debugfs", "-R", cmd, At(Img(), kStart)});
    vt::test::ReGroups g;
    if (!(g = vt::test::ReSearch(r.out + r.err, key + "\\s*([0-9]+)"))) return 0;
    return std::stoull(g[1]);
  }
  // `bytes` at byte `offset` of the partition.
  void Poke(uint64_t offset, const std::string& bytes) {
    std::fstream img(Img(), std::ios::in | std::ios::out | std::ios::binary);
    img.seekp(static_cast<std::streamoff>(uint64_t{kStart} * 512 + offset));
    img.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string U32(uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  }
  int Move() {
    Open();
    const int rc = ksMove(Part(kStart), kTarget, 0);
    m.Close();
    return rc;
  }
  int Grow() {
    Open();
    partition_info_tag* pi = Part(kStart);
    PARTITION_LIMITS* limits = nullptr;
    int rc = enGetResizeLimits(pi, &limits, 0);
    if (rc == 0 && limits) {
      limits->InitLimitsForBatch(kStart, kGrown);
      rc = enResize(pi, limits, 0);
    }
    delete limits;
    m.Close();
    return rc;
  }
  std::string Table() { return vt::test::Run({"sfdisk", "-d", Img()}).out; }

  std::unique_ptr<Files> files_;
};

}  // namespace

TEST_F(E2CheckBefore, ADamagedVolumeIsRefusedWithItsFindingAndNotAByteChanges) {
  // damage: debugfs commands one a line ({B}: a file's first block, {F}: a
  // free block), or "poke OFFSET VALUE" (a 32-bit value at a partition byte).
  // fsckPasses: e2fsck -fn passes it (the superblock's counts are kept
  // loosely; bad primary descriptors are read from their backups).
  struct Case {
    const char* name;
    std::string damage;
    int code;
    bool fsckPasses = false;
    int tries = 1;  // a boot-time run refused again and again
  } const cases[] = {
      {"superblock free-block count", "poke 1036 3", 1232, true},
      {"superblock free-inode count", "poke 1040 7", 1230, true},
      {"first ordinary inode past lost+found", "poke 1108 14", 1205, false, 3},
      {"inode bitmap of group 0 beyond the volume", "poke 2052 4000000", 1224, true},
      {"group's free-block count", "set_bg 1 free_blocks_count 5", 1231},
      {"block pointer past the end", "sif /data/f1.bin block[0] 99999999", 1212},
      {"block pointer into another file", "sif /data/f1.bin block[0] {B}", 1233},
      {"deletion time on a file in use", "sif /data/f1.bin dtime 12345", 1207},
      {"directory size", "sif /data/deep size 1", 1210},
      {"link count one too many", "sif /data/f1.bin links_count 2", 1222},
      {"entry naming a cleared inode", "clri /data/deep/inner", 1217},
      {"entry length past its block", "zap_block -f /data/deep -o 4 -l 2 -p 0x10 0", 1109},
      {"block marked free", "freeb {B}", 1225},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    MakeVolume();
    std::string cmd = c.damage;
    const std::string b = std::to_string(DebugfsNumber("bmap /data/deep/f3.bin 0"));
    const std::string f = std::to_string(DebugfsNumber("ffb 1 9000", "found:"));
    for (auto [key, value] : {std::pair<std::string, std::string>{"{B}", b}, {"{F}", f}})
      for (size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, key.size(), value);
    if (cmd.rfind("poke ", 0) == 0) {
      std::istringstream in(cmd.substr(5));
      uint64_t offset = 0;
      uint32_t value = 0;
      in >> offset >> value;
      Poke(offset, U32(value));
    } else {
      const RunResult d = Debugfs(cmd);
      ASSERT_EQ(d.status, 0) << d.err;
    }
    const RunResult fsck = Fsck(Img(), kStart);
    if (!c.fsckPasses) { ASSERT_NE(fsck.status, 0) << "no damage after " << cmd; }
    const std::string before = vt::test::Sha256(Img());
    const std::string table = Table();

    // Tried again and again (a boot-time run refused each time): nothing
    // changes, and each try finds the same.
    for (int run = 0; run < c.tries; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      EXPECT_EQ(Move(), c.code) << m.Log();
      EXPECT_EQ(vt::test::Sha256(Img()), before);
      EXPECT_EQ(Grow(), c.code) << m.Log();
      EXPECT_EQ(vt::test::Sha256(Img()), before);
    }
    EXPECT_EQ(Table(), table);
    const RunResult after = Fsck(Img(), kStart);
    EXPECT_EQ(after.status, fsck.status);
    EXPECT_EQ(after.out, fsck.out);
  }
}

// A sound volume still moves and grows after the check, the files whole.
TEST_F(E2CheckBefore, ASoundVolumeMovesAndGrows) {
  MakeVolume();
  EXPECT_EQ(Grow(), 0) << m.Log();
  EXPECT_EQ(Fsck(Img(), kStart).status, 0);
  files_->Expect(Img(), kStart, Scratch());
  EXPECT_EQ(Move(), 0) << m.Log();
  const RunResult f = Fsck(Img(), kTarget);
  EXPECT_EQ(f.status, 0) << f.out;
  files_->Expect(Img(), kTarget, Scratch());
}

// Random bytes over the structures (fixed seed, a bounded number of cases),
// a move or a grow after each: an operation that fails leaves the image as it
// was; one that succeeds on a volume e2fsck called sound leaves a volume
// e2fsck calls sound.
TEST_F(E2CheckBefore, RandomDamageNeverWritesOnARefusal) {
  MakeVolume();
  std::string golden(uint64_t{kSize} * 512, '\0');
  {
    std::ifstream in(Img(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(uint64_t{kStart} * 512));
    in.read(golden.data(), static_cast<std::streamsize>(golden.size()));
    ASSERT_TRUE(in.good());
  }
  const std::string goldenTable = Table();
  const std::string header = vt::test::Run({"dumpe2fs", At(Img(), kStart)}).out;
  vt::test::ReGroups g;
  ASSERT_TRUE((g = vt::test::ReSearch(header, "Inode table at ([0-9]+)")));
  const uint64_t itable = std::stoull(g[1]);
  ASSERT_TRUE((g = vt::test::ReSearch(header, "Block bitmap at ([0-9]+)")));
  const uint64_t bbitmap = std::stoull(g[1]);
  const uint64_t rootDir = DebugfsNumber("bmap <2> 0");
  const uint64_t dataDir = DebugfsNumber("bmap /data 0");
  struct Area {
    uint64_t block, offset, length;
  } const areas[] = {
      {1, 0, 120},           // superblock counts, sizes and features
      {2, 0, 64},            // group descriptors
      {itable, 0, 40 * 128}, // the first 40 inodes
      {rootDir, 0, 1024}, {dataDir, 0, 1024}, {bbitmap, 0, 256},
  };
  std::mt19937 rng(5420261218);
  int refused = 0, done = 0;
  for (int k = 0; k < 16; ++k) {
    const Area& a = areas[rng() % std::size(areas)];
    std::string what;
    vt::test::Sfdisk(Img(), goldenTable);
    Poke(0, golden);
    const int bytes = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < bytes; ++i) {
      const uint64_t at = a.block * 1024 + a.offset + rng() % a.length;
      const char v = static_cast<char>(rng());
      Poke(at, std::string(1, v));
      what += " byte " + std::to_string(at) + "=" + std::to_string(static_cast<uint8_t>(v));
    }
    const bool move = k % 2 == 0;
    SCOPED_TRACE("case " + std::to_string(k) + (move ? " move:" : " grow:") + what);
    const RunResult fsck = Fsck(Img(), kStart);
    const bool sound = fsck.status == 0 && fsck.out.find("backup") == std::string::npos;
    const std::string before = vt::test::Sha256(Img());
    const int rc = move ? Move() : Grow();
    if (rc != 0) {
      ++refused;
      EXPECT_EQ(vt::test::Sha256(Img()), before) << "rc " << rc;
      EXPECT_NE(rc, KSERR_CANCELLED);
    } else {
      ++done;
      if (sound) {
        const uint32_t at = move ? kTarget : kStart;
        const RunResult f = Fsck(Img(), at);
        EXPECT_EQ(f.status, 0) << f.out;
      }
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(done, 0);
}
