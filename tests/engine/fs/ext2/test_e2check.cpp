// The ext2 check: sound volumes (made by mke2fs in several forms and by our
// own format) pass with nothing logged and not a byte changed; volumes that
// debugfs damaged, each damage confirmed by e2fsck, log one finding with its
// code and severity, and the move driver refuses them with that code and not
// a byte written.  Where the table answers yes the check asked for itself
// repairs, leaving a volume e2fsck finds sound.
#include <fstream>
#include <optional>
#include <set>

#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/move/ksmove.h"
#include "engine/fs/ext2/e2check.h"
#include "engine/fs/ext2/ext2vol.h"
#include "tests/engine/fs/ext2/ext2_fixture.h"

namespace {

using namespace ext2test;
using vt::test::BridgeCall;

constexpr uint32_t kStart = kCyl;
constexpr uint32_t kSize = 2 * kCyl;  // about 16 MiB: two groups of 1 KiB blocks
constexpr uint32_t kTarget = 3 * kCyl;

class E2Check : public Ext2Machine {
 protected:
  void SetUp() override {
    Layout(uint64_t{5 * kCyl} * 512, "label: dos\nstart=" + std::to_string(kStart) +
                                         ", size=" + std::to_string(kSize) + ", type=83\n");
  }
  // Files with blocks (direct and indirect), a directory with a file in it.
  std::string Source() {
    const std::string dir = m.Dir() / "src";
    std::filesystem::create_directories(dir + "/dir1");
    vt::test::WriteFile(dir + "/file1", std::string(5000, 'a'));
    vt::test::WriteFile(dir + "/file2", std::string(3000, 'b'));
    vt::test::WriteFile(dir + "/big", std::string(300000, 'c'));
    vt::test::WriteFile(dir + "/dir1/inner", std::string(100, 'd'));
    return dir;
  }
  void MakeVolume(uint32_t blockSize = 1024, const std::vector<std::string>& options = kAccepted, bool files = true) {
    const RunResult r = Mke2fs(Img(), kStart, kSize / (blockSize / 512), blockSize, options, files ? Source() : "");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  RunResult Debugfs(const std::string& cmd, bool write = false) {
    std::vector<std::string> argv{"debugfs"};
    if (write) argv.push_back("-w");
    argv.insert(argv.end(), {"-R", cmd, At(Img(), kStart)});
    return vt::test::Run(argv);
  }
  // The first number after `key` in debugfs's output.
  uint64_t DebugfsNumber(const std::string& cmd, const std::string& key = "") {
    const RunResult r = Debugfs(cmd);
    const std::string text = r.out + r.err;
    vt::test::ReGroups m;
    if (!(m = vt::test::ReSearch(text, key + "\\s*([0-9]+)"))) return 0;
    return std::stoull(m[1]);
  }
  int CheckSlot() {
    const FS_DRIVER* d = ksFindFsDriver(FS_EXT2);
    if (!d || !d->check) return -1;
    return d->check(Part(kStart));
  }
  // "code,severity" of each error shown.
  std::vector<std::string> Shown() const {
    std::vector<std::string> v;
    for (const std::string& t : bridge.Texts("DisplayError")) {
      vt::test::ReGroups m;
      if ((m = vt::test::ReSearch(t, "DisplayError\\(([0-9]+),([0-9]+),"))) v.push_back(m[1] + "," + m[2]);
    }
    return v;
  }
};

TEST_F(E2Check, EveryProblemThePassesRaiseIsInTheTableOnce) {
  std::set<uint32_t> untabled(ks_e2_untabled_problems, ks_e2_untabled_problems + ks_e2_untabled_count);
  std::set<uint32_t> seen;
  for (const ks_e2_problem_entry* e = problem_table; e->code != 0; ++e) {
    EXPECT_TRUE(seen.insert(e->code).second) << std::hex << e->code << " twice";
    EXPECT_TRUE(e->severity == 32 || e->severity == 64 || e->severity == 128) << std::hex << e->code;
  }
  const std::pair<const char*, uint32_t> raised[] = {
#define KS_E2_PROBLEM_PAIR(name, value) {#name, value},
      KS_E2_PROBLEMS(KS_E2_PROBLEM_PAIR)
#undef KS_E2_PROBLEM_PAIR
  };
  for (const auto& [name, code] : raised) {
    const bool tabled = find_problem(code) != nullptr;
    EXPECT_NE(tabled, untabled.count(code) == 1) << name << " 0x" << std::hex << code;
  }
}

TEST_F(E2Check, AProblemMissingFromTheTableLogs1200WithTheCode) {
  MakeVolume();
  Open();
  ks_e2fsck_t ctx = nullptr;
  ASSERT_EQ(ks_e2fsck_allocate_context(&ctx), 0);
  problem_context pctx;
  clear_problem_context(&pctx);
  EXPECT_EQ(fix_problem(ctx, PR_1_PASS_HEADER, &pctx), 0);
  EXPECT_EQ(ctx->flags, 0u);
  EXPECT_EQ(fix_problem(ctx, PR_4_INCONSISTENT_COUNT, &pctx), 0);
  EXPECT_EQ(ctx->flags & E2F_FLAG_ABORT, E2F_FLAG_ABORT);
  EXPECT_NE(ctx->last_log_result, 0);
  EXPECT_EQ(bridge.Texts("DisplayError"),
            (std::vector<std::string>{"DisplayError(1200,128,1," + std::to_string(PR_4_INCONSISTENT_COUNT) + ",0)"}));
  // Aborted: the next finding is not logged.
  EXPECT_EQ(fix_problem(ctx, PR_1_ROOT_DTIME, &pctx), 0);
  EXPECT_EQ(bridge.Count("DisplayError"), 1u);
  ks_e2fsck_free_context(ctx);
}

TEST_F(E2Check, ADirectoryTableThatCannotGrowLogs3AndAborts) {
  MakeVolume(1024, {"-O", "none,sparse_super,large_file,filetype", "-I", "128", "-N", "64"}, false);
  Open();
  EXT2_VOLUME vol(Part(kStart));
  ASSERT_EQ(vol.Init(), 0);
  ks_e2fsck_t ctx = nullptr;
  ASSERT_EQ(ks_e2fsck_allocate_context(&ctx), 0);
  ctx->fs = vol.fs;
  const ext2_ino_t inodes = vol.fs->super->s_inodes_count;
  // In reverse order: each entry goes in at the front.
  for (ext2_ino_t i = inodes; i >= 1; --i) ks_e2fsck_add_dir_info(ctx, i, 2);
  EXPECT_EQ(ctx->flags, 0u);
  ASSERT_EQ(ks_e2fsck_get_num_dirinfo(ctx), inodes);
  ks_e2fsck_add_dir_info(ctx, 5, 7);  // the same inode: in place
  EXPECT_EQ(ks_e2fsck_get_num_dirinfo(ctx), inodes);
  ASSERT_NE(ks_e2fsck_get_dir_info(ctx, 5), nullptr);
  EXPECT_EQ(ks_e2fsck_get_dir_info(ctx, 5)->parent, 7u);
  for (ext2_ino_t i = 1; i <= inodes; ++i) ASSERT_NE(ks_e2fsck_get_dir_info(ctx, i), nullptr) << i;
  EXPECT_EQ(ks_e2fsck_get_dir_info(ctx, inodes + 1), nullptr);
  EXPECT_EQ(bridge.Count("DisplayError"), 0u);
  ks_e2fsck_add_dir_info(ctx, inodes + 1, 2);
  EXPECT_EQ(ctx->flags & E2F_FLAG_ABORT, E2F_FLAG_ABORT);
  EXPECT_EQ(Shown(), (std::vector<std::string>{"3,128"}));
  ks_e2fsck_free_context(ctx);
  EXPECT_EQ(vol.UnInit(), 0);
}

TEST_F(E2Check, ADirectoryBetweenTwoEntriesIsNotFound) {
  MakeVolume(1024, kAccepted, false);
  Open();
  EXT2_VOLUME vol(Part(kStart));
  ASSERT_EQ(vol.Init(), 0);
  ks_e2fsck_t ctx = nullptr;
  ASSERT_EQ(ks_e2fsck_allocate_context(&ctx), 0);
  ctx->fs = vol.fs;
  for (ext2_ino_t i : {20u, 2u, 11u, 40u, 30u}) ks_e2fsck_add_dir_info(ctx, i, 2);
  for (ext2_ino_t i : {2u, 11u, 20u, 30u, 40u}) EXPECT_NE(ks_e2fsck_get_dir_info(ctx, i), nullptr) << i;
  for (ext2_ino_t i : {1u, 12u, 25u, 35u, 41u}) EXPECT_EQ(ks_e2fsck_get_dir_info(ctx, i), nullptr) << i;
  ext2_ino_t cursor = 0, last = 0;
  while (ks_dir_info* d = ks_e2fsck_dir_info_iter(ctx, &cursor)) {
    EXPECT_GT(d->ino, last);
    last = d->ino;
  }
  EXPECT_EQ(cursor, 5u);
  ks_e2fsck_free_context(ctx);
  EXPECT_EQ(vol.UnInit(), 0);
}

TEST_F(E2Check, SoundVolumesPassWithNothingLoggedAndNothingWritten) {
  struct Case {
    const char* name;
    uint32_t blockSize;
    std::vector<std::string> options;
    bool files;
  } const cases[] = {
      {"1 KiB blocks, files", 1024, kAccepted, true},
      {"4 KiB blocks, files", 4096, kAccepted, true},
      {"revision 0, files", 1024, {"-r", "0"}, true},
      {"1 KiB blocks, empty", 1024, kAccepted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    MakeVolume(c.blockSize, c.options, c.files);
    const RunResult f = Fsck(Img(), kStart);
    ASSERT_EQ(f.status, 0) << f.out;
    const std::string before = vt::test::Sha256(Img());
    Open();
    bridge.Clear();
    EXPECT_EQ(CheckSlot(), 0) << m.Log();
    EXPECT_EQ(bridge.Count("DisplayError"), 0u);
    EXPECT_EQ(bridge.Count("AddError"), 0u);
    m.Close();
    EXPECT_EQ(vt::test::Sha256(Img()), before);
  }
}

TEST_F(E2Check, OurOwnFormatPasses) {
  Open();
  ASSERT_EQ(ext2Format(Part(kStart), "checked", 0), 0) << m.Log();
  m.Close();
  ASSERT_EQ(Fsck(Img(), kStart).status, 0);
  const std::string before = vt::test::Sha256(Img());
  Open();
  bridge.Clear();
  EXPECT_EQ(CheckSlot(), 0) << m.Log();
  EXPECT_EQ(bridge.Count("DisplayError"), 0u);
  m.Close();
  EXPECT_EQ(vt::test::Sha256(Img()), before);
}

TEST_F(E2Check, ACancelEndsTheCheckWith7AndWritesNothing) {
  MakeVolume();
  const std::string before = vt::test::Sha256(Img());
  Open();
  bridge.hook = [](const BridgeCall& call, uint32_t*) -> std::optional<int> {
    if (call.slot == "Progress") return 7;
    return std::nullopt;
  };
  EXPECT_EQ(CheckSlot(), KSERR_CANCELLED);
  bridge.hook = nullptr;
  EXPECT_EQ(bridge.Count("DisplayError"), 0u);
  m.Close();
  EXPECT_EQ(vt::test::Sha256(Img()), before);
}

// A finding the error list has no room for still fails the check, with the
// list's own answer.
TEST_F(E2Check, AFullErrorListEndsTheCheckWith983) {
  MakeVolume();
  ASSERT_EQ(Debugfs("sif /file1 dtime 12345", true).status, 0);
  Open();
  ASSERT_NE(G_pErrorList, nullptr);
  ASSERT_EQ(G_pErrorList->SetupErrorList(1, 0xFFFFFFFFu, KSERR_SEV_FATAL), 0);
  G_pErrorList->LogError(1, KSERR_SEV_WARNING);  // the list is now full
  ASSERT_EQ(G_pErrorList->GetErrorCount(), 1u);
  bridge.Clear();
  EXPECT_EQ(CheckSlot(), KSERR_TOO_MANY_ERRORS);
  EXPECT_EQ(bridge.Count("DisplayError"), 0u);
  G_pErrorList->SetupErrorList(KSLIST_UNBOUNDED, 0xFFFFFFFFu, KSERR_SEV_FATAL);
}

TEST_F(E2Check, DamagedVolumesLogOneFindingAndTheMoveIsRefused) {
  struct Case {
    const char* name;
    std::string damage;  // debugfs commands, one a line; {B}: file1's first block, {F}: a free block
    int code;
    uint32_t severity;
    bool repaired;  // the table answers yes: e2fsck finds the volume sound after
  } const cases[] = {
      {"root not a directory", "sif <2> mode 0100644", 1203, 128, false},
      {"deletion time on the root", "sif <2> dtime 12345", 1204, 64, true},
      {"a reserved inode with a mode", "sif <9> mode 0100644", 1205, 64, true},
      {"no links and no deletion time", "sif /file1 links_count 0", 1206, 64, false},
      {"deletion time on a file in use", "sif /file1 dtime 12345", 1207, 64, true},
      {"directory size", "sif /dir1 size 1", 1210, 64, true},
      {"block past the end", "sif /file1 block[0] 99999999", 1212, 128, false},
      {"two files share a block", "sif /file2 block[0] {B}", 1233, 128, false},
      {"entry length past its block", "zap_block -f /dir1 -o 4 -l 2 -p 0x10 0", 1109, 128, false},
      {"file without a name", "unlink /file2", 1221, 128, false},
      {"link count one too many", "sif /file1 links_count 2", 1222, 64, true},
      {"inode marked free", "freei /file1", 1227, 64, true},
      {"block marked free", "freeb {B}", 1225, 64, true},
      {"free block marked used", "setb {F}", 1224, 64, true},
      {"group's free-block count", "set_bg 1 free_blocks_count 5", 1231, 64, true},
      {"a directory with two parents", "link /dir1 /dir2", 1109, 128, false},
      {"a hole inside a directory", "sif /dir1 block[2] {F}\nsif /dir1 size 3072\nsif /dir1 blocks 4\nsetb {F}", 1109,
       128, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    MakeVolume();
    std::string cmd = c.damage;
    const std::string b = std::to_string(DebugfsNumber("bmap /file1 0"));
    const std::string f = std::to_string(DebugfsNumber("ffb 1 9000", "found:"));
    for (auto [key, value] : {std::pair<std::string, std::string>{"{B}", b}, {"{F}", f}})
      for (size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, key.size(), value);
    std::istringstream lines(cmd);
    for (std::string line; std::getline(lines, line);) {
      const RunResult d = Debugfs(line, true);
      ASSERT_EQ(d.status, 0) << d.err;
    }
    const RunResult before = Fsck(Img(), kStart);
    ASSERT_NE(before.status, 0) << "e2fsck finds no damage after " << cmd;
    const std::string sha = vt::test::Sha256(Img());

    // The move is refused with the finding's code and writes nothing.
    Open();
    bridge.Clear();
    EXPECT_EQ(ksMove(Part(kStart), kTarget, 0), c.code) << m.Log();
    EXPECT_EQ(Shown(), (std::vector<std::string>{std::to_string(c.code) + "," + std::to_string(c.severity)}))
        << m.Log();
    m.Close();
    EXPECT_EQ(vt::test::Sha256(Img()), sha);
    const std::string table = vt::test::Run({"sfdisk", "-d", Img()}).out;
    EXPECT_TRUE(vt::test::ReFound(table, "start=\\s*" + std::to_string(kStart) + ", size=\\s*" +
                                                        std::to_string(kSize) + ", type=83"))
        << table;
    // The check asked for itself finds the same and repairs what the table
    // answers yes to.
    Open();
    bridge.Clear();
    EXPECT_EQ(CheckSlot(), c.code) << m.Log();
    m.Close();
    const RunResult after = Fsck(Img(), kStart);
    if (c.repaired)
      EXPECT_EQ(after.status, 0) << "before:\n" << before.out << "after:\n" << after.out;
    else
      EXPECT_NE(after.status, 0);
  }
}

}  // namespace

namespace {

using namespace ext2test;

// Random bytes over the volume's structures (fixed seed): whatever the
// damage, the check ends; a pass logs nothing and writes nothing; a failure
// shows one finding at most; a volume e2fsck finds sound passes (unless it
// took the backup descriptors to find it so).
TEST_F(E2Check, RandomDamageToTheStructures) {
  MakeVolume();
  // The partition's bytes as mke2fs left them, put back before each case.
  std::string golden(uint64_t{kSize} * 512, '\0');
  {
    std::ifstream in(Img(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(uint64_t{kStart} * 512));
    in.read(golden.data(), static_cast<std::streamsize>(golden.size()));
    ASSERT_TRUE(in.good());
  }
  // Where the structures lie (blocks of 1 KiB).
  const std::string header = vt::test::Run({"dumpe2fs", At(Img(), kStart)}).out;
  vt::test::ReGroups sm;
  ASSERT_TRUE((sm = vt::test::ReSearch(header, "Inode table at ([0-9]+)")));
  const uint64_t itable = std::stoull(sm[1]);
  ASSERT_TRUE((sm = vt::test::ReSearch(header, "Block bitmap at ([0-9]+)")));
  const uint64_t bbitmap = std::stoull(sm[1]);
  ASSERT_TRUE((sm = vt::test::ReSearch(header, "Inode bitmap at ([0-9]+)")));
  const uint64_t ibitmap = std::stoull(sm[1]);
  const uint64_t rootDir = DebugfsNumber("bmap <2> 0");
  const uint64_t dir1 = DebugfsNumber("bmap /dir1 0");
  ASSERT_NE(rootDir, 0u);
  ASSERT_NE(dir1, 0u);
  struct Area {
    uint64_t block, offset, length;
  } const areas[] = {
      {itable, 0, 20 * 128},  // the first 20 inodes
      {rootDir, 0, 1024}, {dir1, 0, 1024}, {bbitmap, 0, 128}, {ibitmap, 0, 8}, {2, 0, 64},  // descriptors
  };
  std::mt19937 rng(20261217);
  int passed = 0, failed = 0;
  for (int k = 0; k < 30; ++k) {
    const Area& a = areas[rng() % std::size(areas)];
    std::string what;
    {
      std::fstream img(Img(), std::ios::in | std::ios::out | std::ios::binary);
      img.seekp(static_cast<std::streamoff>(uint64_t{kStart} * 512));
      img.write(golden.data(), static_cast<std::streamsize>(golden.size()));
      const int bytes = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < bytes; ++i) {
        const uint64_t at = uint64_t{kStart} * 512 + a.block * 1024 + a.offset + rng() % a.length;
        const char v = static_cast<char>(rng());
        img.seekp(static_cast<std::streamoff>(at));
        img.write(&v, 1);
        what += " block " + std::to_string(a.block) + " byte " + std::to_string(at % 1024) + "=" +
                std::to_string(static_cast<uint8_t>(v));
      }
    }
    SCOPED_TRACE("case " + std::to_string(k) + ":" + what);
    const RunResult fsck = Fsck(Img(), kStart);
    const std::string before = vt::test::Sha256(Img());
    Open();
    bridge.Clear();
    const int rc = CheckSlot();
    const size_t shown = bridge.Count("DisplayError");
    m.Close();
    if (rc == 0) {
      ++passed;
      EXPECT_EQ(shown, 0u);
      EXPECT_EQ(vt::test::Sha256(Img()), before);
    } else {
      ++failed;
      EXPECT_LE(shown, 1u) << bridge.Texts("DisplayError").size();
    }
    // e2fsck -n passes bad primary descriptors when the backups are sound;
    // the engine works on the primary ones and must refuse them.
    if (fsck.status == 0 && fsck.out.find("backup blocks") == std::string::npos &&
        fsck.err.find("backup blocks") == std::string::npos) {
      EXPECT_EQ(rc, 0) << "e2fsck finds the volume sound";
    }
  }
  // The seed must damage both ways.
  EXPECT_GT(passed, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
