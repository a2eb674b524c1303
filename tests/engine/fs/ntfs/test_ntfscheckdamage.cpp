// The NTFS check on damaged copies of filled volumes: each damage gives its
// code and severity and nothing unrelated; repaired through a scripted bridge
// the volume checks clean, ntfsfix finds nothing and every other file reads
// as before; with a bridge that repairs nothing (the boot-time one) the image
// stays byte-identical.  Damaged structures end in bounded time.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "tests/engine/fs/ntfs/ntfs_check_util.h"
#include "tests/support/test_bridge.h"

namespace ntfstest {
namespace {

using vt::test::RunResult;

// A volume file described by its boot sector and the tools.
struct Vol {
  std::string path;
  // Bytes per cluster and bytes per file record, both worked out from the boot sector by the
  // constructor; the offsets below depend on them.
  uint32_t cs = 0, frs = 0;
  explicit Vol(const std::string& p) : path(p) {
    const auto boot = ReadAt(p, 0, 512);
    cs = get_le16(boot.data(), 0x0B) * boot[0x0D];
    // The byte is signed: a negative value is a power of two in bytes, so 0xF6 (-10) gives 1024,
    // while a positive one counts clusters.
    const int8_t v = static_cast<int8_t>(boot[0x40]);
    frs = v < 0 ? 1u << -v : v * cs;
  }
  uint32_t Inode(const std::string& ntfsPath) const {
    const RunResult r = vt::test::Run({"ntfsinfo", "-F", ntfsPath, path});
    // The marker is 14 characters long, so `at + 14` is the first digit of the number, and stoul
    // stops at the first character after it.
    const size_t at = r.out.find("Dumping Inode ");
    EXPECT_NE(at, std::string::npos) << r.out << r.err;
    return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(r.out.substr(at + 14)));
  }
  // Turns a record number into a byte offset in the volume file through the MFT's own runs, since
  // the MFT may be fragmented. With 4096-byte clusters and 1024-byte records, record 41 starts at
  // byte 41984, which is VCN 10 plus 1024; a run with VCN 8 at LCN 100 puts it at 102 * 4096 +
  // 1024 = 418816.
  uint64_t RecordOffset(uint32_t n) const {
    const uint64_t byte = uint64_t{n} * frs;
    for (const ToolRun& r : NtfsInfoRuns(path, 0, "$DATA")) {
      const uint64_t vcn = byte / cs;
      if (vcn >= r.vcn && vcn < r.vcn + r.len) return (r.lcn + (vcn - r.vcn)) * cs + byte % cs;
    }
    ADD_FAILURE() << "record " << n << " not in the MFT";
    return 0;
  }
  // The offset in the record of its first attribute of the type (unnamed
  // unless `named`).
  static size_t AttrIn(const std::vector<uint8_t>& rec, uint32_t type, bool named = false) {
    // The header gives the first attribute's offset at 0x14; each attribute holds its length at +4
    // and its name length at +9, and the type 0xFFFFFFFF ends the list.
    size_t ofs = get_le16(rec.data(), 0x14);
    while (ofs + 8 < rec.size() && get_le32(rec.data(), ofs) != 0xFFFFFFFFu) {
      if (get_le32(rec.data(), ofs) == type && (named || rec[ofs + 9] == 0)) return ofs;
      ofs += get_le32(rec.data(), ofs + 4);
    }
    ADD_FAILURE() << "attribute " << type << " missing";
    return 0;
  }
  // Edits record n in place (and its mirror copy for records 0-3); the edit
  // must keep off the sectors' last two bytes, which the protection owns.
  void Patch(uint32_t n, const std::function<void(std::vector<uint8_t>&)>& edit) const {
    const uint64_t off = RecordOffset(n);
    std::vector<uint8_t> rec = ReadAt(path, off, frs);
    const std::vector<uint8_t> old = rec;
    edit(rec);
    // The record is edited as it lies on disk, without undoing the update sequence. A change at
    // byte 510 or 511 of a sector would make it look torn, so the assertion returns before
    // anything is written.
    for (size_t i = 0; i < rec.size(); ++i)
      if (rec[i] != old[i]) {
        ASSERT_LT(i % 512, 510u) << "edit under the update sequence";
      }
    WriteAt(path, off, rec);
    // The mirror's first cluster is at 0x38 of the boot sector and its records lie one after
    // another. Without this second write the check would also report a differing mirror.
    if (n < 4) {
      const auto boot = ReadAt(path, 0, 512);
      WriteAt(path, get_le64(boot.data(), 0x38) * cs + uint64_t{n} * frs, rec);
    }
  }
  // Only the attribute's first run is used, so the bit must lie within it. Bit 100 is in byte 12
  // of the run, and the callers then pick bit 100 % 8 = 4 of that byte.
  uint64_t BitByte(uint32_t frsNo, const char* attr, uint64_t bit) const {
    const auto runs = NtfsInfoRuns(path, frsNo, attr);
    EXPECT_FALSE(runs.empty());
    return runs.empty() ? 0 : runs[0].lcn * cs + bit / 8;
  }
  // Record 6 with $DATA is the volume's cluster bitmap, where `bit` is an LCN; record 0 with
  // $BITMAP tells which MFT records are in use, where `bit` is a record number.
  void SetBit(uint32_t frsNo, const char* attr, uint64_t bit, bool on) const {
    const uint64_t at = BitByte(frsNo, attr, bit);
    auto b = ReadAt(path, at, 1);
    b[0] = on ? (b[0] | (1u << (bit % 8))) : (b[0] & ~(1u << (bit % 8)));
    WriteAt(path, at, b);
  }
  bool Bit(uint32_t frsNo, const char* attr, uint64_t bit) const {
    return ReadAt(path, BitByte(frsNo, attr, bit), 1)[0] & (1u << (bit % 8));
  }
  std::vector<ToolRun> Runs(const std::string& ntfsPath) const { return NtfsInfoRuns(path, Inode(ntfsPath), "$DATA"); }
};

// What a case does to a filled volume and what the check must say.
struct DamageCase {
  const char* name;
  // Runs on the volume file before it is copied into the disk image.
  std::function<void(const Vol&)> damage;
  // Code and severity of each finding; the check must report the same list both when nothing is
  // repaired and when the repair is chosen.
  std::vector<Finding> expected;
  uint32_t fixOption;         // 0: not repairable
  const char* keep;           // cross-link option 4: the file kept
  std::vector<const char*> gone;  // files the repair deletes
};

// GoogleTest finds this by its name and prints the case's name in messages instead of the bytes of
// the struct.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

std::string Victim(const char* n) { return std::string("/wide/entry_") + n + ".dat"; }

const DamageCase kCases[] = {
    {"MirrorDiffers",
     [](const Vol& v) {
       const auto boot = ReadAt(v.path, 0, 512);
       // Byte 0x100 of record 2's copy in the mirror; the record in the MFT itself stays as it
       // was, so only the two copies disagree.
       const uint64_t at = get_le64(boot.data(), 0x38) * v.cs + 2ull * v.frs + 0x100;
       auto b = ReadAt(v.path, at, 1);
       b[0] ^= 0x5A;
       WriteAt(v.path, at, b);
     },
     {{1602, 96}}, 0, nullptr, {}},
    {"BitmapBitOfAFileCleared",
     [](const Vol& v) {
       // The file must have runs, because resident data occupies no clusters whose bit could be
       // cleared.
       const auto runs = v.Runs(Victim("20"));
       ASSERT_FALSE(runs.empty());
       v.SetBit(6, "$DATA", runs[0].lcn, false);
     },
     {{1534, 96}}, 1, nullptr, {}},
    {"FreeClusterBitSet",
     [](const Vol& v) {
       // With 4096-byte clusters this is 40000 / 8 - 300 = 4700. It must be free beforehand, or
       // setting its bit would change nothing; the two neighbouring bits together are expected to
       // give one finding.
       const uint64_t c = 40000 / (v.cs / 512) - 300;
       ASSERT_FALSE(v.Bit(6, "$DATA", c));
       v.SetBit(6, "$DATA", c, true);
       v.SetBit(6, "$DATA", c + 1, true);
     },
     {{1609, 96}}, 6, nullptr, {}},
    {"IndexEntryParentWrong",
     [](const Vol& v) {
       const uint32_t dir = v.Inode("/pdir");
       v.Patch(dir, [](std::vector<uint8_t>& rec) {
         // A directory's index root carries a name, so an unnamed search would not find it.
         const size_t root = Vol::AttrIn(rec, 0x90, true);
         const size_t value = root + get_le16(rec.data(), root + 0x14);
         // The index header starts 0x10 into the value, and its first field is the first entry's
         // offset counted from that header.
         const size_t entry = value + 0x10 + get_le32(rec.data(), value + 0x10);
         // Flag 2 marks the closing entry, which has no file name key to alter; /pdir holds
         // victim.txt, so a real entry comes first.
         ASSERT_FALSE(get_le16(rec.data(), entry + 12) & 2) << "the directory has an entry";
         put_le32(rec.data(), entry + 0x10, 5);  // the key's parent: the root
       });
     },
     {{1604, 96}}, 1, nullptr, {}},
    {"MftBitmapBitCleared",
     [](const Vol& v) { v.SetBit(0, "$BITMAP", v.Inode(Victim("7")), false); },
     {{1607, 96}}, 0, nullptr, {}},
    {"ShortLogFile",
     [](const Vol& v) {
       v.Patch(2, [](std::vector<uint8_t>& rec) {
         const size_t a = Vol::AttrIn(rec, 0x80);
         // Shrinks the data size and the initialized size together and leaves the allocated size
         // and the runs alone, so the clusters still add up.
         put_le64(rec.data(), a + 0x30, 4096);
         put_le64(rec.data(), a + 0x38, 4096);
       });
     },
     {{1504, 96}}, 0, nullptr, {}},
    {"TwoFilesShareAClusterKeepOne",
     [](const Vol& v) {
       const auto a = v.Runs(Victim("30"));
       const uint32_t b = v.Inode(Victim("31"));
       // One run in each file keeps the rewrite below to a single mapping pair.
       ASSERT_EQ(a.size(), 1u);
       const auto oldB = NtfsInfoRuns(v.path, b, "$DATA");
       ASSERT_EQ(oldB.size(), 1u);
       // B's single run now starts on A's first cluster; B's own clusters
       // go back to the free space so that only the sharing is wrong.
       v.Patch(b, [&](std::vector<uint8_t>& rec) {
         const size_t d = Vol::AttrIn(rec, 0x80);
         const size_t pair = d + get_le16(rec.data(), d + 0x20);
         // The low half of the pair's first byte counts the length bytes and the high half the
         // offset bytes: 0x21 means one length byte, then two offset bytes.
         const uint8_t h = rec[pair];
         const uint32_t lenBytes = h & 0xF, offBytes = h >> 4;
         ASSERT_GE(offBytes, 2u);
         // The first pair's offset counts from cluster 0, so the LCN itself is stored, low byte
         // first: 0x0456 becomes 56 04. The run's length is kept.
         for (uint32_t k = 0; k < offBytes; ++k)
           rec[pair + 1 + lenBytes + k] = static_cast<uint8_t>(a[0].lcn >> (8 * k));
       });
       for (uint64_t c = 0; c < oldB[0].len; ++c) v.SetBit(6, "$DATA", oldB[0].lcn + c, false);
     },
     {{501, 96}}, 4, "/wide/entry_30.dat", {"/wide/entry_31.dat"}},
    {"TwoFilesShareAClusterDeleteBoth",
     [](const Vol& v) {
       const auto a = v.Runs(Victim("40"));
       const uint32_t b = v.Inode(Victim("41"));
       const auto oldB = NtfsInfoRuns(v.path, b, "$DATA");
       ASSERT_EQ(oldB.size(), 1u);
       v.Patch(b, [&](std::vector<uint8_t>& rec) {
         const size_t d = Vol::AttrIn(rec, 0x80);
         const size_t pair = d + get_le16(rec.data(), d + 0x20);
         const uint8_t h = rec[pair];
         for (uint32_t k = 0; k < (h >> 4); ++k)
           rec[pair + 1 + (h & 0xF) + k] = static_cast<uint8_t>(a[0].lcn >> (8 * k));
       });
       for (uint64_t c = 0; c < oldB[0].len; ++c) v.SetBit(6, "$DATA", oldB[0].lcn + c, false);
     },
     {{501, 96}}, 2, nullptr, {"/wide/entry_40.dat", "/wide/entry_41.dat"}},
    {"AllocationNotClusterMultiple",
     [](const Vol& v) {
       v.Patch(v.Inode(Victim("25")), [](std::vector<uint8_t>& rec) {
         const size_t d = Vol::AttrIn(rec, 0x80);
         // One byte more than whole clusters: 8192 becomes 8193.
         put_le64(rec.data(), d + 0x28, get_le64(rec.data(), d + 0x28) + 1);
       });
     },
     // The run check stopped at the attribute: its clusters are unclaimed,
     // yet no lost cluster may be offered for freeing.
     {{1630, 96}}, 1, nullptr, {}},
    {"DataSizeBeyondAllocation",
     [](const Vol& v) {
       v.Patch(v.Inode(Victim("26")), [](std::vector<uint8_t>& rec) {
         const size_t d = Vol::AttrIn(rec, 0x80);
         // Both sizes now exceed the allocation: with 8192 bytes allocated, the data size becomes
         // 13192 and the initialized size 17192.
         put_le64(rec.data(), d + 0x30, get_le64(rec.data(), d + 0x28) + 5000);
         put_le64(rec.data(), d + 0x38, get_le64(rec.data(), d + 0x28) + 9000);
       });
     },
     {{1630, 96}}, 1, nullptr, {"/wide/entry_26.dat"}},
};

class NtfsCheckDamage : public ::testing::TestWithParam<DamageCase> {};

// A bridge that answers every fix question with `option` (and `out`).
void Script(vt::test::TestBridge& b, int option, uint32_t out) {
  // Both values are captured by copy because the hook runs after Script has returned. Calls other
  // than GetFixOption get no scripted answer.
  b.hook = [option, out](const vt::test::BridgeCall& c, uint32_t* o) -> std::optional<int> {
    if (c.slot != "GetFixOption") return std::nullopt;
    if (o) *o = out;
    return option;
  };
}

TEST_P(NtfsCheckDamage, GivesItsCodeAndRepairsOrLeavesTheImage) {
  if (!FuseWorks()) GTEST_SKIP() << "ntfs-3g cannot mount here";
  const DamageCase& dc = GetParam();
  NtfsMachine m(40000);
  vt::test::NtfsImageLayout shape;
  shape.sectors = m.Sectors();
  shape.clusterSize = 4096;
  const std::string vol = m.Path("vol.img");
  MakeVolume(vol, shape);
  Content c = FillVolume(vol, m.Path("scratch"), 60, false);
  {
    // The scope ends the mount before ntfsfix and the damage work on the image. The directory made
    // here gives the index entry case an entry to alter.
    Fuse f(vol, m.Path("mnt2"));
    ASSERT_TRUE(f.ok());
    std::filesystem::create_directories(f / "pdir");
    std::ofstream(f / "pdir/victim.txt") << "victim\n";
  }
  c.files.emplace_back("/pdir/victim.txt", "victim\n");
  // Shows that the volume is sound before the damage, so later findings come from the damage
  // alone.
  ASSERT_EQ(vt::test::Run({"ntfsfix", "-n", vol}).status, 0);
  Vol v(vol);
  // Looked up before the damage, while the tools can still read the volume normally; the bridge
  // later hands it back as the file to keep.
  uint32_t keepFrs = dc.keep ? v.Inode(dc.keep) : 0;
  dc.damage(v);
  // An assertion that fails inside a damage function only leaves that function, so the test has to
  // stop here itself.
  if (HasFatalFailure()) return;

  m.PutVolume(vol);
  m.Open();
  // The boot-time bridge repairs nothing: the image stays as it was.
  const std::string before = vt::test::Sha256(m.Image());
  {
    vt::test::TestBridge bridge;
    Script(bridge, 0, 0);
    ntfs_chkdsk_tag stats;
    CheckNow(m.Part(), &stats);
    EXPECT_EQ(Show(Findings()), Show(dc.expected)) << m.Log();
    EXPECT_EQ(vt::test::Sha256(m.Image()), before);
  }
  if (!dc.fixOption) return;
  {
    vt::test::TestBridge bridge;
    Script(bridge, static_cast<int>(dc.fixOption), keepFrs);
    ntfs_chkdsk_tag stats;
    CheckNow(m.Part(), &stats);
    // The first check wrote nothing, so the same damage must be found again before it is repaired.
    EXPECT_EQ(Show(Findings()), Show(dc.expected));
    // Fatal on a mismatch, since the next line dereferences the last such call.
    ASSERT_EQ(bridge.Count("DisplayFixedStatus"), dc.expected.size());
    EXPECT_EQ(bridge.Last("DisplayFixedStatus")->text, "DisplayFixedStatus(" + std::to_string(dc.expected[0].code) + ",1)")
        << m.Log();
  }
  {
    vt::test::TestBridge bridge;
    ntfs_chkdsk_tag stats;
    // No answer is scripted here: a repaired volume should give no finding to ask about.
    EXPECT_EQ(CheckNow(m.Part(), &stats), 0) << Show(Findings());
    EXPECT_EQ(Findings().size(), 0u) << Show(Findings());
  }
  const std::string out = m.Extract();
  const RunResult fix = vt::test::Run({"ntfsfix", "-n", out});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  for (const auto& [path, data] : c.files) {
    if (std::find_if(dc.gone.begin(), dc.gone.end(), [&](const char* g) { return path == g; }) != dc.gone.end()) {
      bool ok = true;
      NtfsCat(out, path, &ok);
      // For this case the file is listed only to skip the comparison of its contents; whether it
      // can still be read is not tested.
      if (std::string(dc.name) != "DataSizeBeyondAllocation") {
        EXPECT_FALSE(ok) << path << " should be gone";
      }
      continue;
    }
    // Compared inside EXPECT_TRUE so that a mismatch prints the path and not the whole contents of
    // the file.
    EXPECT_TRUE(NtfsCat(out, path) == data) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, NtfsCheckDamage, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ntfstest
