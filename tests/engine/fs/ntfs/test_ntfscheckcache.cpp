// The NTFS check reads the MFT ahead and keeps copies of the records it read.
// Whatever the memory lets it keep, the check must say and do exactly what
// the record-by-record reads say and do: the same result, findings (codes,
// severities, values), statistics and, with a bridge that repairs nothing,
// an unchanged image; after repairs the same follow-up check.  The reference
// is the check on a machine with no memory to spare (nothing is cached);
// compared with a machine whose memory holds part of the records and one
// that holds them all, on a volume with many files, on fixed damages and on
// a fixed-seed set of random damages to records and index blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <tuple>

#include "engine/core/kernel/le.h"
#include "engine/core/os/oslayer.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfsfrs.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/fs/ntfs/ntfsvol.h"
#include "platform/nt/ntsysinfo.h"
#include "tests/engine/fs/ntfs/ntfs_check_util.h"
#include "tests/support/test_bridge.h"

namespace ntfstest {
namespace {

using vt::test::RunResult;

// What one check said and did.
struct Outcome {
  int rc = 0;
  std::vector<std::tuple<int, uint32_t, std::vector<uint32_t>>> findings;
  std::vector<uint32_t> stats;
  uint32_t partFlags = 0;
  std::string image;     // sha256 after a check that repaired nothing
  std::string followUp;  // findings of a second check after repairs
};

std::string Show(const Outcome& o) {
  std::string s = "rc " + std::to_string(o.rc) + " flags " + std::to_string(o.partFlags) + ":";
  for (const auto& [code, sev, values] : o.findings) {
    s += " " + std::to_string(code) + "/" + std::to_string(sev);
    for (uint32_t v : values) s += "," + std::to_string(v);
  }
  s += " stats";
  for (uint32_t v : o.stats) s += " " + std::to_string(v);
  return s + " then " + o.followUp;
}

std::vector<uint32_t> Numbers(const ntfs_chkdsk_tag& t) {
  return {static_cast<uint32_t>(t.ullFileBytes), static_cast<uint32_t>(t.ullSlackBytes), t.ulFileClusters,
          t.ulDirClusters, t.ulSystemClusters, t.ulUsedClusters, t.ulFreeClusters, t.ulBadClusters,
          t.ulTotalClusters, t.ulFileCount, t.ulSystemFileCount, t.ulDirCount};
}

void ScriptFix(vt::test::TestBridge& b, int option) {
  b.hook = [option](const vt::test::BridgeCall& c, uint32_t* o) -> std::optional<int> {
    if (c.slot != "GetFixOption") return std::nullopt;
    if (o) *o = 0;
    return option;
  };
}

// Memory the machine can spare: none (nothing is cached), a little (a small
// window and part of the records), or what the machine has.
enum class Memory { kNone, kLittle, kAll };

Outcome CheckWith(NtfsMachine& m, const std::string& vol, Memory mem, int fixOption) {
  Outcome o;
  m.Close();
  m.PutVolume(vol);
  m.Open();
  // Opening the machine sets its memory; the figure a test sets comes after.
  if (mem == Memory::kNone) ntSetAvailableMemory(0);
  if (mem == Memory::kLittle) ntSetAvailableMemory(2u << 20);
  {
    vt::test::TestBridge bridge;
    ScriptFix(bridge, fixOption);
    ntfs_chkdsk_tag stats;
    o.rc = CheckNow(m.Part(), &stats);
    o.stats = Numbers(stats);
    o.partFlags = m.Part()->ulFlags;
    for (uint32_t i = 0; G_pErrorList && i < G_pErrorList->GetErrorCount(); ++i) {
      KSERROR* e = nullptr;
      if (G_pErrorList->FindError(e, i) != 0 || !e) continue;
      std::vector<uint32_t> values;
      for (uint32_t k = 0; k < e->GetValueCount(); ++k) values.push_back(e->GetValue(k));
      o.findings.emplace_back(e->code, e->severity, values);
    }
  }
  if (fixOption == 0) {
    // The bytes of the whole disk image, hashed here: a tool run per check
    // would cost more than the check.
    std::ifstream in(m.Image(), std::ios::binary);
    std::vector<char> chunk(1 << 20);
    uint64_t h = 1469598103934665603ull;
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
      for (std::streamsize i = 0; i < in.gcount(); ++i) h = (h ^ static_cast<uint8_t>(chunk[i])) * 1099511628211ull;
      if (!in) break;
    }
    o.image = std::to_string(h);
  } else {
    vt::test::TestBridge bridge;
    ntfs_chkdsk_tag stats;
    o.followUp = std::to_string(CheckNow(m.Part(), &stats)) + " " + ntfstest::Show(Findings());
  }
  ntSetMachineMemory(kNtDefaultMachineMemory);
  return o;
}

// The three memories agree on `vol`, with a bridge that repairs nothing and
// (unless `repairs` is false) with one that repairs with option 1.
void ExpectSameEverywhere(NtfsMachine& m, const std::string& vol, const std::string& what, bool repairs = true) {
  for (int fix : {0, 1}) {
    if (fix && !repairs) break;
    const Outcome ref = CheckWith(m, vol, Memory::kNone, fix);
    const Outcome little = CheckWith(m, vol, Memory::kLittle, fix);
    const Outcome all = CheckWith(m, vol, Memory::kAll, fix);
    EXPECT_EQ(Show(little), Show(ref)) << what << ", fix option " << fix;
    EXPECT_EQ(Show(all), Show(ref)) << what << ", fix option " << fix;
    if (fix == 0) {
      EXPECT_EQ(little.image, ref.image) << what;
      EXPECT_EQ(all.image, ref.image) << what;
    }
  }
}

// One filled volume for the suite: filling through FUSE is the slow part.
class NtfsCheckCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!FuseWorks()) return;
    m_ = new NtfsMachine(40000);
    vt::test::NtfsImageLayout shape;
    shape.sectors = m_->Sectors();
    shape.clusterSize = 4096;
    vol_ = m_->Path("vol.img");
    MakeVolume(vol_, shape);
    // Wide and deep directories, resident and non-resident files, and a file
    // fragmented enough for an attribute list: many more records than the
    // small memory's window and copies hold.
    filled_ = !FillVolume(vol_, m_->Path("scratch"), 400, true).files.empty() &&
              vt::test::Run({"ntfsfix", "-n", vol_}).status == 0;
  }
  static void TearDownTestSuite() {
    delete m_;
    m_ = nullptr;
  }
  void SetUp() override {
    if (!FuseWorks()) GTEST_SKIP() << "ntfs-3g cannot mount here";
    ASSERT_TRUE(filled_);
    const auto boot = ReadAt(vol_, 0, 512);
    cs_ = get_le16(boot.data(), 0x0B) * boot[0x0D];
    const int8_t v = static_cast<int8_t>(boot[0x40]);
    frs_ = v < 0 ? 1u << -v : v * cs_;
    mft_ = NtfsInfoRuns(vol_, 0, "$DATA");
    ASSERT_FALSE(mft_.empty());
  }

  uint64_t RecordOffset(uint32_t n) const {
    const uint64_t byte = uint64_t{n} * frs_;
    for (const ToolRun& r : mft_)
      if (byte / cs_ >= r.vcn && byte / cs_ < r.vcn + r.len) return (r.lcn + (byte / cs_ - r.vcn)) * cs_ + byte % cs_;
    return 0;
  }
  uint32_t Records() const { return static_cast<uint32_t>((mft_.back().vcn + mft_.back().len) * cs_ / frs_); }

  // A copy of the filled volume with `edit` applied.
  std::string Damaged(const std::string& name, const std::function<void(const std::string&)>& edit) {
    const std::string copy = m_->Path(name);
    std::filesystem::copy_file(vol_, copy, std::filesystem::copy_options::overwrite_existing);
    edit(copy);
    return copy;
  }

  static inline NtfsMachine* m_ = nullptr;
  static inline std::string vol_;
  static inline bool filled_ = false;
  uint32_t cs_ = 0, frs_ = 0;
  std::vector<ToolRun> mft_;
};

TEST_F(NtfsCheckCache, FilledVolumeChecksAlikeWithAnyMemory) {
  ExpectSameEverywhere(*m_, vol_, "filled volume", false);
  // And the clean volume is clean, counted and untouched with the cache.
  m_->Close();
  m_->PutVolume(vol_);
  m_->Open();
  ExpectCleanAndCounted(m_->Part(), m_->Image(), vol_, cs_, 0);
}

// Every record reads the same from the disk and from the cache, with room
// for all of them and for a few; a record written through the volume (its
// file record, or the MFT's data) reads back as written, never as cached.
TEST_F(NtfsCheckCache, RecordsReadAsOnDiskAndWritesReachThem) {
  m_->Close();
  m_->PutVolume(vol_);
  m_->Open();
  const uint32_t records = Records();
  std::vector<std::vector<uint8_t>> disk(records, std::vector<uint8_t>(frs_));
  std::vector<int> diskRc(records);
  for (Memory mem : {Memory::kLittle, Memory::kAll}) {
    // Record by record, as the disk holds them now (a write changes the
    // update sequence number).
    {
      NTFS_VOLUME plain(m_->Part());
      ASSERT_EQ(plain.Init(0, 0, 0), 0);
      for (uint32_t n = 0; n < records; ++n) diskRc[n] = plain.ReadFrs(n, disk[n].data(), 0);
      EXPECT_EQ(plain.UnInit(), 0);
    }
    ntSetAvailableMemory(mem == Memory::kLittle ? 2u << 20 : 256u << 20);
    NTFS_VOLUME vol(m_->Part());
    ASSERT_EQ(vol.Init(0, 0, 0), 0);
    vol.EnableFrsCache();
    ASSERT_NE(vol.frsCache, nullptr);
    std::vector<uint8_t> rec(frs_);
    // In order (read ahead, kept), then backwards (from the copies or, where
    // none was kept, record by record).
    for (int pass = 0; pass < 2; ++pass)
      for (uint32_t k = 0; k < records; ++k) {
        const uint32_t n = pass == 0 ? k : records - 1 - k;
        std::fill(rec.begin(), rec.end(), 0xEE);
        ASSERT_EQ(vol.ReadFrs(n, rec.data(), 0), diskRc[n]) << "record " << n << " pass " << pass;
        if (diskRc[n] == 0) {
          size_t d = 0;
          while (d < rec.size() && rec[d] == disk[n][d]) ++d;
          ASSERT_TRUE(rec == disk[n]) << "record " << n << " pass " << pass << " memory " << static_cast<int>(mem)
                                      << " first difference at " << d;
        }
      }
    // A file record changed and written, then read again: the last user
    // file's, with a free or in-use record before it.
    uint32_t n = records - 1;
    while (n > 17 && (diskRc[n] != 0 || std::memcmp(disk[n].data(), "FILE", 4) != 0 ||
                      !(get_le16(disk[n].data(), 0x16) & 1) || get_le32(disk[n].data(), 0x20) != 0))
      --n;
    NTFS_FRS* f = nullptr;
    ASSERT_EQ(vol.OpenFrs(n, NTFS_FRS_STRICT, &f), 0);
    const uint8_t was = f->buf[0x1FE - 0x10];
    f->buf[0x1FE - 0x10] ^= 0x11;
    EXPECT_EQ(f->Write(), 0);
    EXPECT_EQ(vol.CloseFrs(&f), 0);
    ASSERT_EQ(vol.ReadFrs(n, rec.data(), 1), 0);
    EXPECT_EQ(rec[0x1FE - 0x10], was ^ 0x11);
    // The MFT's data written straight: the record it holds is what is read.
    ASSERT_EQ(vol.ReadFrs(n - 1, rec.data(), 0), diskRc[n - 1]);
    std::vector<uint8_t> raw(frs_);
    ASSERT_EQ(vol.mftData->ReadData(uint64_t{n - 1} * frs_, raw.data(), frs_), 0);
    raw[0x100] ^= 0x22;
    ASSERT_EQ(vol.mftData->WriteData(uint64_t{n - 1} * frs_, raw.data(), frs_), 0);
    std::vector<uint8_t> again(frs_);
    vol.ReadFrs(n - 1, again.data(), 0);
    EXPECT_EQ(again[0x100], raw[0x100]);
    // Put back as it was for the next memory.
    raw[0x100] ^= 0x22;
    ASSERT_EQ(vol.mftData->WriteData(uint64_t{n - 1} * frs_, raw.data(), frs_), 0);
    ASSERT_EQ(vol.OpenFrs(n, NTFS_FRS_STRICT, &f), 0);
    f->buf[0x1FE - 0x10] = was;
    EXPECT_EQ(f->Write(), 0);
    EXPECT_EQ(vol.CloseFrs(&f), 0);
    EXPECT_EQ(vol.UnInit(), 0);
  }
  ntSetMachineMemory(kNtDefaultMachineMemory);
}

TEST_F(NtfsCheckCache, DamagedRecordsCheckAlikeWithAnyMemory) {
  const uint32_t wide = [&] {
    const RunResult r = vt::test::Run({"ntfsinfo", "-F", "/wide/entry_33.dat", vol_});
    const size_t at = r.out.find("Dumping Inode ");
    return at == std::string::npos ? 0u : static_cast<uint32_t>(std::stoul(r.out.substr(at + 14)));
  }();
  ASSERT_NE(wide, 0u);
  struct Edit {
    const char* name;
    std::function<void(const std::string&)> apply;
  };
  const std::vector<Edit> fixed = {
      // A user record's signature gone: the record-by-record walk reads it
      // as not a file record.
      {"Signature", [&](const std::string& p) { WriteAt(p, RecordOffset(wide), {'B', 'A', 'A', 'D'}); }},
      // A torn record: one sector's update sequence number differs.
      {"Torn", [&](const std::string& p) { WriteAt(p, RecordOffset(wide + 1) + 1022, {0x55, 0xAA}); }},
      // A record's bytes in use beyond the record.
      {"UsedTooLarge", [&](const std::string& p) { WriteAt(p, RecordOffset(wide + 2) + 0x18, {0, 0x40, 0, 0}); }},
      // The MFT bitmap says free for an in-use record.
      {"MftBitClear",
       [&](const std::string& p) {
         const auto runs = NtfsInfoRuns(p, 0, "$BITMAP");
         ASSERT_FALSE(runs.empty());
         const uint64_t at = runs[0].lcn * cs_ + (wide + 3) / 8;
         auto b = ReadAt(p, at, 1);
         b[0] &= static_cast<uint8_t>(~(1u << ((wide + 3) % 8)));
         WriteAt(p, at, b);
       }},
  };
  for (const Edit& e : fixed) {
    const std::string copy = Damaged(std::string(e.name) + ".img", e.apply);
    if (HasFatalFailure()) return;
    ExpectSameEverywhere(*m_, copy, e.name);
  }
}

TEST_F(NtfsCheckCache, RandomDamageChecksAlikeWithAnyMemory) {
  // Index blocks of the wide directory and records across the MFT: a few
  // bytes of each changed at random (fixed seed), under the update sequence
  // now and then too.
  uint32_t wideDir = 0;
  {
    const RunResult r = vt::test::Run({"ntfsinfo", "-F", "/wide", vol_});
    const size_t at = r.out.find("Dumping Inode ");
    ASSERT_NE(at, std::string::npos);
    wideDir = static_cast<uint32_t>(std::stoul(r.out.substr(at + 14)));
  }
  const auto blocks = NtfsInfoRuns(vol_, wideDir, "$INDEX_ALLOCATION");
  ASSERT_FALSE(blocks.empty());
  std::mt19937 rng(20261217);
  const uint32_t records = Records();
  for (int k = 0; k < 6; ++k) {
    const std::string copy = Damaged("rand" + std::to_string(k) + ".img", [&](const std::string& p) {
      const int flips = 1 + static_cast<int>(rng() % 3);
      for (int f = 0; f < flips; ++f) {
        uint64_t at = 0;
        if (rng() % 4 == 0) {
          const ToolRun& b = blocks[rng() % blocks.size()];
          at = b.lcn * cs_ + rng() % (b.len * cs_);
        } else {
          // Mostly user records, now and then a system one.
          const uint32_t n = rng() % 8 == 0 ? rng() % 16 : 16 + rng() % (records - 16);
          at = RecordOffset(n) + rng() % 0x200;
        }
        auto b = ReadAt(p, at, 1);
        b[0] ^= static_cast<uint8_t>(1 + rng() % 255);
        WriteAt(p, at, b);
      }
    });
    ExpectSameEverywhere(*m_, copy, "random damage " + std::to_string(k));
    std::filesystem::remove(copy);
  }
}

}  // namespace
}  // namespace ntfstest
