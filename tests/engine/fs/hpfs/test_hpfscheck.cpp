// The HPFS check over volumes the tests' populator wrote: a clean volume
// passes, balances with the decoder's figures and is not written; each kind
// of damage gives its code; random damage never hangs or crashes the check.
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "engine/core/kernel/kserrtab.h"
#include "engine/fs/hpfs/hpfscheck.h"
#include "engine/fs/hpfs/hpfsdisk.h"
#include "engine/fs/hpfs/hpfsvol.h"
#include "platform/nt/ntsysinfo.h"
#include "engine/core/kernel/le.h"
#include "tests/engine/fs/hpfs/hpfs_fixture.h"
#include "tests/engine/fs/hpfs/hpfs_testutil.h"
#include "tests/support/hpfs_decoder.h"
#include "tests/support/test_bridge.h"

namespace hpfstest {
namespace {

// The size spans three bitmap blocks of 16,384 sectors each, so bitmapBlocks[1] exists for the
// damage table. A fiftieth of it, 800 sectors, is what the free figure of the report leaves out.
constexpr uint32_t kSects = 40000;

// Populates one volume per test and keeps a copy of the image, so a test can damage the volume
// many times and return to the start without populating it again. The layout tells where the
// populator put each structure; it describes the image only while that volume, or a restored copy
// of it, is in place.
class HpfsCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    opt.partSects = kSects;
    // Four entries at most in a dirblk force even small directories to split, which gives the walk
    // real B-trees with down pointers to follow.
    opt.maxPerDirblk = 4;
    opt.bad = {39000, 39001};
    // The populator and the decoder take a byte offset, hence the factor of 512, while Poke,
    // Peek32 and SetBitmapBit take kStart itself as a sector number.
    layout = PopulateHpfs(d.Image(), kStart * 512, opt, RichFiles());
    clean = d.Path("clean.img");
    vt::test::Run({"cp", "--sparse=always", d.Image(), clean});
  }
  // Opens the library anew for each check, so nothing held from before a poke can hide it, and
  // does not lock the handle. The flags are copied before Close, which drops the partition record;
  // tests read them from the member afterwards. A null report is passed on as it is.
  int Check(hpfs_chkdsk_tag* report = nullptr) {
    d.Open("", false);
    const int rc = ksHpfsCheckDisk(d.Part(), report);
    flags = d.Part()->ulFlags;
    d.Close();
    return rc;
  }
  // Undoes pokes and bitmap changes alike by copying the whole image back. The sectors in the
  // layout hold again afterwards, since the copy was taken from the same populated volume.
  void Restore() { vt::test::Run({"cp", "--sparse=always", clean, d.Image()}); }

  HpfsDisk d{kSects};
  PopOptions opt;
  PopLayout layout;
  std::string clean;
  uint32_t flags = 0;
};

// The decoder is an independent reading of the same image, so the report is compared with figures
// the check had no part in. The image hash taken before and after shows that not one byte was
// written.
TEST_F(HpfsCheck, CleanVolumePassesBalancesAndIsNotWritten) {
  const Decoded dec = DecodeHpfs(d.Image(), kStart * 512, kSects);
  ASSERT_TRUE(dec.ok()) << dec.Report();
  const std::string before = vt::test::Sha256(d.Image());
  hpfs_chkdsk_tag r{};
  ASSERT_EQ(Check(&r), 0) << d.Log();
  EXPECT_EQ(vt::test::Sha256(d.Image()), before);
  EXPECT_EQ(flags & PI_UNREADABLE, 0u);
  uint64_t bytes = 0, dataSects = 0;
  uint32_t files = 0, dirs = 0;
  for (const auto& [path, f] : dec.files) {
    if (f.dir) {
      ++dirs;
      continue;
    }
    ++files;
    bytes += f.size;
    // Rounds each file up to whole sectors: 0 bytes take 0, 512 take 1 and 513 take 2. The sum is
    // per file, as rounding the total of the bytes would come out too low.
    dataSects += (f.size + 511) / 512;
  }
  EXPECT_EQ(r.fileBytes, bytes);
  EXPECT_EQ(r.dataSects, dataSects);
  EXPECT_EQ(r.fileFnodes, files);
  EXPECT_EQ(r.dirFnodes, dirs);
  EXPECT_EQ(r.badSects, 2u);
  EXPECT_EQ(r.totalSects, kSects);
  // The decoder counts every free sector, the report 800 fewer (40,000 / 50). The next line shows
  // where they go: used, free and bad must still add up to the whole partition, so the reserve is
  // counted as used.
  EXPECT_EQ(r.freeSects, dec.freeSects - kSects / 50);
  EXPECT_EQ(r.usedSects + r.freeSects + r.badSects, kSects);
}

TEST_F(HpfsCheck, DirtyNoteIsNotAnError) {
  // Byte 8 of the spare block holds several flag bits. Bit 0x01 alone only earns a log line, while
  // 0x04 and 0x08 in the same byte are errors in the damage table below.
  Poke(d.Image(), kStart, 17, 8, {0x01});
  EXPECT_EQ(Check(), 0) << d.Log();
  EXPECT_NE(d.Log().find("unwritten data"), std::string::npos);
}

// One row of the table: how to damage the image, given the layout to find the structure, and the
// one code the check must then return.
struct Damage {
  const char* what;
  std::function<void(const std::string&, const PopLayout&)> apply;
  int code;
};

// Sets the bit to the state asked rather than toggling it; true marks the sector free. It only
// supplies kStart for the table's rows.
void FlipBit(const std::string& i, const PopLayout& l, uint32_t sector, bool free) {
  SetBitmapBit(i, kStart, l, sector, free);
}

// The last entry of a dirblk (its end entry) points down to `to`.
void EndEntryDown(const std::string& i, uint32_t dirblk, uint32_t to) {
  // Walks the entries from offset 20 by their 16-bit lengths until the first free offset, kept at
  // byte 4 of the dirblk; the entry last passed is the end entry. The walk needs lengths above 0,
  // so it must run on a dirblk whose entries are still undamaged.
  std::vector<uint8_t> b = vt::test::ReadSectors(i, kStart + dirblk, 4);
  const uint32_t freeOff = Peek32(i, kStart, dirblk, 4);
  uint32_t pos = 20, last = 20;
  while (pos < freeOff) {
    last = pos;
    pos += b[pos] | (b[pos + 1] << 8);
  }
  const uint32_t len = b[last] | (b[last + 1] << 8);
  // Only an entry with flag 4 ends in a down pointer. Without it, its last four bytes would be
  // other data and the poke would cause some different damage.
  ASSERT_TRUE(b[last + 2] & 4) << "the end entry has no down pointer";
  // The pointer is the entry's last four bytes. An end entry at 600 of length 36 has it at 632,
  // and Poke turns that into byte 120 of the dirblk's second sector.
  Poke32(i, kStart, dirblk, last + len - 4, to);
}

// Each row starts from the restored volume and must give exactly its own code, so the damage may
// not trip a rule that the check tests earlier. Whoever reorders the tests in the check will see
// it here as a row with another row's code.
TEST_F(HpfsCheck, EachDamageGivesItsCode) {
  const uint32_t b = static_cast<uint32_t>(kStart);
  // Several values sit just beside a limit: 101 hot fixes are too many, while 99 are merely the
  // wrong count. The free hot-fix sector is looked up at offset 400, just past the first hundred
  // 32-bit words of the list. The run at 0xFFFFFFFE is so near the top of 32 bits that its start
  // plus a length of 2 wraps to 0.
  const std::vector<Damage> table = {
      {"boot signature byte", [b](auto& i, auto&) { Poke(i, b, 0, 38, {0}); }, KSERR_FAT_BOOT_SECT},
      {"boot sector count below the volume", [b](auto& i, auto&) { Poke32(i, b, 0, 32, 1000); },
       KSERR_HPFS_VOLUME_SIZE},
      {"super signature", [b](auto& i, auto&) { Poke32(i, b, 16, 0, 0); }, KSERR_HPFS_SUPERBLOCK},
      {"volume past the partition", [b](auto& i, auto&) {
         // Both counts are raised together. With only the super block's raised, the boot sector's
         // count would be the smaller one, which the row above expects to end in
         // KSERR_HPFS_VOLUME_SIZE.
         Poke32(i, b, 0, 32, 0x7FFFFFF0);
         Poke32(i, b, 16, 16, 0x7FFFFFF0);
       }, KSERR_HPFS_SUPERBLOCK},
      {"version", [b](auto& i, auto&) { Poke(i, b, 16, 8, {3}); }, KSERR_HPFS_VERSION},
      {"spare signature", [b](auto& i, auto&) { Poke32(i, b, 17, 4, 0); }, KSERR_HPFS_SPAREBLOCK},
      {"hot fixes active", [b](auto& i, auto&) { Poke(i, b, 17, 8, {0x04}); }, KSERR_HPFS_HOTFIXES_ACTIVE},
      {"marked corrupt", [b](auto& i, auto&) { Poke(i, b, 17, 8, {0x08}); }, KSERR_HPFS_MARKED_CORRUPT},
      {"too many hot fixes", [b](auto& i, auto&) { Poke32(i, b, 17, 20, 101); }, KSERR_HPFS_TOO_MANY_HOTFIXES},
      {"wrong hot-fix count", [b](auto& i, auto&) { Poke32(i, b, 17, 20, 99); }, KSERR_HPFS_HOTFIX_COUNT},
      {"hot-fix sector free", [b](auto& i, auto& l) { FlipBit(i, l, Peek32(i, b, l.hotfixList, 400), true); },
       KSERR_HPFS_HOTFIX_NOT_MARKED},
      {"spare dirblk free", [](auto& i, auto& l) { FlipBit(i, l, l.spareDirblks[3] + 1, true); },
       KSERR_HPFS_DIRBLKS_NOT_MARKED},
      {"code-page signature", [b](auto& i, auto& l) { Poke32(i, b, l.cpInfo, 0, 0); }, KSERR_HPFS_CODEPAGE},
      {"code-page chain loops", [b](auto& i, auto& l) { Poke32(i, b, l.cpInfo, 12, l.cpInfo); },
       KSERR_HPFS_CODEPAGE},
      {"code-page count", [b](auto& i, auto&) { Poke32(i, b, 17, 36, 2); }, KSERR_HPFS_CODEPAGE},
      {"bitmap block free", [](auto& i, auto& l) { FlipBit(i, l, l.bitmapBlocks[1], true); },
       KSERR_HPFS_SYS_SECT_NOT_MARKED},
      {"band sector free", [](auto& i, auto& l) { FlipBit(i, l, l.dirbandStart + 100, true); },
       KSERR_HPFS_SYS_SECT_NOT_MARKED},
      {"bad sector free", [](auto& i, auto& l) { FlipBit(i, l, 39001, true); }, KSERR_HPFS_SYS_SECT_NOT_MARKED},
      {"bad count past the volume", [b](auto& i, auto&) { Poke32(i, b, 16, 20, 0xFFFFFF00); },
       KSERR_HPFS_BAD_SECT_LIST},
      {"bad list needs a second block", [b](auto& i, auto&) { Poke32(i, b, 16, 20, 600); },
       KSERR_HPFS_BAD_SECT_LIST},
      {"root fnode parent", [b](auto& i, auto& l) { Poke32(i, b, l.rootFnode, 28, 77); }, KSERR_HPFS_ROOT_FNODE},
      {"directory not flagged", [b](auto& i, auto& l) { Poke(i, b, l.fnodes.at("\\EA\\"), 55, {0}); },
       KSERR_HPFS_FNODE_NOT_DIR},
      {"file fnode parent", [b](auto& i, auto& l) { Poke32(i, b, l.fnodes.at("\\A.TXT"), 28, 5); },
       KSERR_HPFS_FNODE_PARENT},
      {"root fnode signature", [b](auto& i, auto& l) { Poke32(i, b, l.rootFnode, 0, 0); }, KSERR_HPFS_ROOT_FNODE},
      {"file fnode signature", [b](auto& i, auto& l) { Poke32(i, b, l.fnodes.at("\\EIGHT.BIN"), 0, 0x12345678); },
       KSERR_HPFS_FNODE_PARENT},
      {"directory fnode signature", [b](auto& i, auto& l) { Poke32(i, b, l.fnodes.at("\\DEEP\\SUB\\"), 0, 0); },
       KSERR_HPFS_FNODE_PARENT},
      {"directory fnode parent", [b](auto& i, auto& l) { Poke32(i, b, l.fnodes.at("\\DEEP\\SUB\\"), 28, 5); },
       KSERR_HPFS_FNODE_PARENT},
      {"dirblk self pointer", [b](auto& i, auto& l) { Poke32(i, b, l.dirblks.at("\\EA\\")[0], 16, 8); },
       KSERR_HPFS_DIRBLK_SIG},
      {"down pointer to its own dirblk", [](auto& i, auto& l) {
         // The root's top dirblk has a valid signature and self pointer, so only the link leading
         // back to it can give the damage away.
         EndEntryDown(i, l.rootDirblk, l.rootDirblk);
       }, KSERR_HPFS_DIRBLK_SIG},
      {"down pointers in a cycle", [b](auto& i, auto& l) {
         // A child dirblk points back up to the top; the top's parent pointer
         // is made to look right for it.
         const auto& blks = l.dirblks.at("\\DEEP\\SUB\\");
         // The child must itself have children, since EndEntryDown insists on an existing down
         // pointer. The small limit of entries per dirblk makes this tree deep enough for that.
         EndEntryDown(i, blks[1], blks[0]);
         Poke32(i, b, blks[0], 12, blks[1]);
       }, KSERR_HPFS_DIRBLK_SIG},
      {"entry of length 0", [b](auto& i, auto& l) { Poke(i, b, l.dirblks.at("\\EA\\")[0], 20 + 36, {0, 0}); },
       KSERR_HPFS_DIR_ENTRY},
      {"allocation count", [b](auto& i, auto& l) { Poke(i, b, l.fnodes.at("\\A.TXT"), 60, {3}); },
       KSERR_HPFS_STORAGE_ALLOCS},
      {"leaf logical", [b](auto& i, auto& l) { Poke32(i, b, l.alsecs.at("\\NINE.BIN")[0], 20 + 12, 9); },
       KSERR_HPFS_ALLOC_SECT},
      {"ALSEC parent", [b](auto& i, auto& l) { Poke32(i, b, l.alsecs.at("\\NINE.BIN")[0], 8, 3); },
       KSERR_HPFS_ALLOC_PARENT},
      {"ALSEC signature", [b](auto& i, auto& l) { Poke32(i, b, l.alsecs.at("\\NINE.BIN")[0], 0, 3); },
       KSERR_HPFS_ALLOC_SECT_SIG},
      {"ALSEC pointing at itself", [b](auto& i, auto& l) {
         // The node ALSEC of the 481-run file names itself as its first child.
         const uint32_t node = l.alsecs.at("\\R481.BIN")[0];
         // The entries of an ALSEC start at offset 20, and in a node the child's sector is the
         // second word of an entry. The node's signature is intact, so the row expects the parent
         // error: read as its own child, it does not name itself as parent.
         Poke32(i, b, node, 20 + 4, node);
       }, KSERR_HPFS_ALLOC_PARENT},
      {"size beyond the runs", [b](auto& i, auto& l) { Poke32(i, b, l.fnodes.at("\\EIGHT.BIN"), 160, 9000); },
       KSERR_HPFS_SECTS_NOT_SIZE},
      {"data run free", [](auto& i, auto& l) { FlipBit(i, l, l.firstRun.at("\\EIGHT.BIN"), true); },
       KSERR_HPFS_BITMAP_NOT_MARKED},
      {"run past the volume", [b](auto& i, auto& l) { Poke32(i, b, l.fnodes.at("\\A.TXT"), 72, 0xFFFFFFFE); },
       KSERR_HPFS_BITMAP_NOT_MARKED},
      {"EA run free", [](auto& i, auto& l) { FlipBit(i, l, l.eaSect.at("\\EA\\RUN"), true); },
       KSERR_HPFS_SYS_SECT_NOT_MARKED},
      {"EA ALSEC parent", [b](auto& i, auto& l) { Poke32(i, b, l.eaSect.at("\\EA\\ALSEC"), 8, 3); },
       KSERR_HPFS_ALLOC_PARENT},
      {"EA list runs past its data", [b](auto& i, auto& l) { Poke(i, b, l.fnodes.at("\\EA\\INFNODE"), 197, {200}); },
       KSERR_EA_INVALID},
      {"free sector marked used", [](auto& i, auto& l) { FlipBit(i, l, kSects - 1, false); },
       KSERR_HPFS_SECTS_UNACCOUNTED},
      {"fnode marked free", [](auto& i, auto& l) { FlipBit(i, l, l.fnodes.at("\\A.TXT"), true); },
       KSERR_HPFS_SECTS_OVERCOUNTED},
  };
  for (const Damage& dmg : table) {
    SCOPED_TRACE(dmg.what);
    Restore();
    dmg.apply(d.Image(), layout);
    EXPECT_EQ(Check(), dmg.code) << d.Log();
    // Every kind of damage must also mark the partition record unreadable, not just return a code.
    // A cancelled check, tested further down, must leave that flag clear.
    EXPECT_TRUE(flags & PI_UNREADABLE);
  }
}

// A conversion's drive text leads the paths of the check's error lines; with
// none they start at the root's "\".
TEST_F(HpfsCheck, ErrorLinesNameTheConvertingDrive) {
  // A file of \EA names another parent: the directory and the root
  // report the error on the way out.
  Poke32(d.Image(), kStart, layout.fnodes.at("\\EA\\RUN"), 28, 5);
  // The letter is what HpfsSetDriveText gets, with 0 standing for no call at all. For 'E' the
  // lines end in "E:\EA\" and "E:\"; with no text set the expected ones are "EA\" and, for the
  // root, nothing before the line's end.
  struct Case {
    char letter;
    const char* root;
  } cases[] = {{'E', "E:\\"}, {'*', "(no drive:)\\"}, {0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    if (c.letter)
      HpfsSetDriveText(c.letter);
    else
      HpfsClearDriveText();
    EXPECT_NE(Check(), 0);
    // The text is set before Check opens the library and still applies inside it, so it outlives
    // an open and close. Clearing it here keeps it out of the next case and of later tests.
    HpfsClearDriveText();
    const std::string log = d.Log();
    // The line break belongs to the search. Without it, the line for the EA directory would also
    // satisfy the search for the root's line, whose text is the beginning of it.
    EXPECT_NE(log.find(std::string("Error in Dir: ") + c.root + "EA\\\n"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("Error in Dir: ") + c.root + "\n"), std::string::npos) << log;
  }
}

// The walk tells its progress every fifth directory or file (at a
// directory) and lets the user cancel there: the check then ends with 7,
// writes nothing and leaves the record readable.
TEST_F(HpfsCheck, TheWalkReportsProgressAndCanBeCancelled) {
  // Directories only: every fifth item the walk meets is one.
  std::vector<PopFile> dirs;
  for (int i = 0; i < 30; ++i) {
    PopFile f;
    f.path = "\\D" + std::to_string(i);
    f.dir = true;
    dirs.push_back(f);
  }
  // Replaces the fixture's volume. The returned layout is dropped, so the member still describes
  // the old volume and must not be used in this test.
  PopulateHpfs(d.Image(), kStart * 512, opt, dirs);
  const std::string sum = vt::test::Sha256(d.Image());
  // 0 never cancels and must end in a full pass; 1 cancels at the first progress call.
  for (const int cancelAt : {0, 1}) {
    SCOPED_TRACE(cancelAt);
    vt::test::TestBridge bridge;
    int calls = 0;
    // Returning nullopt leaves a call to the bridge's default answer. Once the count is reached,
    // every later progress call is answered with 1 too, so a walk that asked again would still be
    // told to stop.
    bridge.hook = [&](const vt::test::BridgeCall& call, uint32_t*) -> std::optional<int> {
      if (call.slot != "Progress") return std::nullopt;
      ++calls;
      return cancelAt && calls >= cancelAt ? std::optional<int>(1) : std::nullopt;
    };
    const int rc = Check();
    EXPECT_GT(calls, 0);
    if (cancelAt) {
      EXPECT_EQ(rc, KSERR_CANCELLED);
      EXPECT_EQ(flags & PI_UNREADABLE, 0u);
    } else {
      EXPECT_EQ(rc, 0) << d.Log();
    }
    EXPECT_EQ(vt::test::Sha256(d.Image()), sum);
  }
}

// The code pages spread over `n` distinct data sectors (the populator's own
// first), 31 entries an information sector, in free sectors from 20,000 up.
void SpreadCodePages(const std::string& img, const PopLayout& l, uint32_t n) {
  // A set bit means free. Sector 20,000 is bit 3,616 of bitmap block 1, thus byte 452, bit 0, of
  // that block's first sector.
  auto isFree = [&](uint32_t s) {
    const std::vector<uint8_t> b = vt::test::ReadSectors(img, kStart + l.bitmapBlocks[s / 16384] + (s % 16384) / 4096, 1);
    return (b[(s % 4096) / 8] >> (s & 7)) & 1;
  };
  uint32_t next = 20000;
  // Hands out the next free sector and marks it used at once. An unmarked one would be handed over
  // to the check as a structure in free space, and one marked but never referenced would upset its
  // balance.
  auto take = [&] {
    while (!isFree(next)) ++next;
    SetBitmapBit(img, kStart, l, next, false);
    return next++;
  };
  const std::vector<uint8_t> info0 = vt::test::ReadSectors(img, kStart + l.cpInfo, 1);
  const std::vector<uint8_t> data0 = vt::test::ReadSectors(img, kStart + l.cpData, 1);
  std::vector<uint32_t> data = {l.cpData};
  // The first data sector is the populator's own, so n - 1 copies of it are written.
  while (data.size() < n) {
    data.push_back(take());
    vt::test::WriteSectors(img, kStart + data.back(), data0);
  }
  // 16 header bytes and 31 entries of 16 bytes fill a sector exactly: 16 + 31 * 16 = 512.
  const uint32_t perInfo = 31;
  // The chain must begin at the populator's information sector, because the pointer to it is left
  // as it was. For 257 entries eight more sectors are taken, nine in all.
  std::vector<uint32_t> infos = {l.cpInfo};
  while (infos.size() * perInfo < n) infos.push_back(take());
  for (size_t k = 0; k < infos.size(); ++k) {
    std::vector<uint8_t> info = info0;
    // All sectors but the last are full. With 257 entries the ninth holds 257 - 8 * 31 = 9.
    const uint32_t count = std::min<uint32_t>(perInfo, n - static_cast<uint32_t>(k * perInfo));
    put_le32(info.data(), 4, count);
    put_le32(info.data(), 12, k + 1 < infos.size() ? infos[k + 1] : 0);
    for (uint32_t i = 0; i < count; ++i) {
      // Each slot gets a copy of the populator's first entry, and only its data sector, at offset
      // 8, is then changed. The source is the untouched template, not the sector being built.
      std::copy(info0.begin() + 16, info0.begin() + 32, info.begin() + 16 + 16 * i);
      put_le32(info.data(), 16 + 16 * i + 8, data[k * perInfo + i]);
    }
    vt::test::WriteSectors(img, kStart + infos[k], info);
  }
  std::vector<uint8_t> super = vt::test::ReadSectors(img, kStart + 16, 1), spare = vt::test::ReadSectors(img, kStart + 17, 1);
  // The spare block's count must agree with the entries in the chain, or the check would refuse
  // the volume for that instead of for the number of data sectors.
  put_le32(spare.data(), SP_CODE_PAGES, n);
  // Comes after the new count is in place, so that the checksums cover it. Only the spare sector
  // is written back; the super block is read just to be passed along.
  HpfsSetChksums(super.data(), spare.data());
  vt::test::WriteSectors(img, kStart + 17, spare);
}

// Up to 256 distinct code-page data sectors are checked; one more is refused
// (1026) rather than remembered past the table.
TEST_F(HpfsCheck, CodePageDataSectorsPast256AreRefused) {
  for (const uint32_t n : {256u, 257u}) {
    SCOPED_TRACE(n);
    Restore();
    SpreadCodePages(d.Image(), layout, n);
    EXPECT_EQ(Check(), n <= 256 ? 0 : KSERR_HPFS_CODEPAGE) << d.Log();
  }
}

// The EA list of one fnode is read in at most 150 ranges: a list spread
// over 151 runs is refused (1031) rather than gathered past the table,
// while the decoder reads it whole.
TEST_F(HpfsCheck, EaListsOfMoreThan150RunsAreRefused) {
  for (const uint32_t runs : {150u, 151u}) {
    SCOPED_TRACE(runs);
    PopFile f{"\\SPREAD.EA", false, Bytes(700, 1), 2, EaForm::kAlsec,
              {{"ONE", Bytes(40000, 2), 0}, {"TWO", Bytes(40000, 3), 0}}};
    // The two values of 40,000 bytes need 157 sectors with their headers, enough to give each of
    // 151 runs at least one.
    f.eaRuns = runs;
    PopulateHpfs(d.Image(), kStart * 512, opt, {f});
    const Decoded dec = DecodeHpfs(d.Image(), kStart * 512, kSects);
    ASSERT_TRUE(dec.ok()) << dec.Report();
    ASSERT_EQ(dec.files.at("\\SPREAD.EA").eas.size(), 2u);
    // The second value starts beyond the first 40,000 bytes, so it comes out right only if the
    // decoder followed the later runs as well.
    EXPECT_TRUE(dec.files.at("\\SPREAD.EA").eas[1].value == f.eas[1].value);
    const std::string before = vt::test::Sha256(d.Image());
    EXPECT_EQ(Check(), runs <= 150 ? 0 : KSERR_HPFS_MOVE_STRUCTURES) << d.Log();
    EXPECT_EQ(vt::test::Sha256(d.Image()), before);
  }
}

// Five names of 60 characters, each with its backslash, and "\F" make a path of 307 characters.
// Every single name is short; only their sum is too long, and the decoder must object to it too.
TEST_F(HpfsCheck, PathsLongerThanTheBufferAreRefused) {
  std::vector<PopFile> deep;
  PopFile f;
  f.path = "\\" + std::string(60, 'A') + "\\" + std::string(60, 'B') + "\\" + std::string(60, 'C') + "\\" +
           std::string(60, 'D') + "\\" + std::string(60, 'E') + "\\F";
  f.data = "x";
  deep.push_back(f);
  PopulateHpfs(d.Image(), kStart * 512, opt, deep);
  EXPECT_TRUE(DecodeHpfs(d.Image(), kStart * 512, kSects).Has("path too long"));
  EXPECT_EQ(Check(), KSERR_HPFS_DIRBLK_CORRUPT);
}

TEST_F(HpfsCheck, DirblksOutsideTheBandBalance) {
  // Works on a copy, leaving the fixture's options alone. A pass here means that each dirblk
  // outside the band was both found marked used and counted, since either slip has its own code in
  // the damage table.
  PopOptions o = opt;
  o.dirblksOutsideBand = true;
  PopulateHpfs(d.Image(), kStart * 512, o, RichFiles());
  ASSERT_TRUE(DecodeHpfs(d.Image(), kStart * 512, kSects).ok());
  EXPECT_EQ(Check(), 0) << d.Log();
}

// Random damage to the structures: the check ends with some answer, never
// a hang or a crash (the sanitizer build runs this too).
TEST_F(HpfsCheck, RandomDamageNeverHangs) {
  // A fixed seed, so that a failing round can be run again with the same damage.
  std::mt19937 rng(23);
  std::vector<uint32_t> targets = {16, 17, layout.rootFnode, layout.rootDirblk, layout.cpInfo, layout.cpData,
                                   layout.bitmapList};
  for (const auto& [p, f] : layout.fnodes) targets.push_back(f);
  for (const auto& [p, v] : layout.alsecs)
    for (uint32_t a : v) targets.push_back(a);
  for (const auto& [p, v] : layout.dirblks)
    for (uint32_t x : v) targets.push_back(x), targets.push_back(x + 1);
  for (int round = 0; round < 60; ++round) {
    // Keeps a round's damage to three bytes at most, independent of the rounds before.
    Restore();
    for (int k = 0; k < 3; ++k) {
      // Sector and offset are drawn in statements of their own, which fixes the order of the
      // draws. A single byte is poked, so even offset 511 stays within its sector.
      const uint32_t lsn = targets[rng() % targets.size()];
      const uint32_t off = rng() % 512;
      Poke(d.Image(), kStart, lsn, off, {static_cast<uint8_t>(rng())});
    }
    const int rc = Check();
    // Any other answer will do, 0 included: a poke may write the value already there or hit a byte
    // the check does not look at. The real test is that the call returns.
    EXPECT_NE(rc, -1);
  }
}

// The directory-block cache and the sorted fnode reads change how the walk
// reads, never what it finds: over the clean volume and damaged copies of it
// (fixed seed), the answer, the report and the partition's flags are the
// same whether the machine can spare nothing (every dirblk read alone), room
// for a few dirblks, or all it has.
TEST_F(HpfsCheck, TheSameAnswerWithTheCachesAtAnyMemorySize) {
  uint32_t bandDirblks = 0;
  for (const auto& [p, v] : layout.dirblks)
    for (uint32_t x : v) bandDirblks += x >= layout.dirbandStart && x < layout.dirbandStart + layout.dirbandSects;
  // The middle memory size leaves room for four or five dirblks. With fewer than six in the band
  // it could hold them all, and the few case would no longer differ from the full one.
  ASSERT_GT(bandDirblks, 5u);
  struct Outcome {
    int rc;
    hpfs_chkdsk_tag report;
    uint32_t flags;
    uint32_t cached;
  };
  enum Memory { kNone, kFew, kAll };
  auto checkWith = [&](Memory mem) {
    // Zeroed at the start, because the reports are compared byte by byte and a check that stops
    // early may leave fields unset.
    Outcome o{};
    d.Open("", false);
    // The cache keeps 128,000 bytes free and counts 2053 a dirblk; the
    // engine's share is three quarters of what is available, in pages.
    if (mem == kNone) ntSetAvailableMemory(0);
    // Comes to 185,712 bytes. Three quarters of that are 139,284, and less the 128,000 kept free
    // 11,284 remain: five dirblks of 2053, or four if the rounding to pages falls before the share
    // is taken.
    if (mem == kFew) ntSetAvailableMemory((128000 + 4 * 2053) * 4 / 3 + 4096);
    o.rc = ksHpfsCheckDisk(d.Part(), &o.report);
    o.flags = d.Part()->ulFlags;
    o.cached = HpfsDirblkCachedForTesting();
    d.Close();
    return o;
  };
  std::mt19937 rng(41);
  std::vector<uint32_t> targets = {layout.rootFnode, layout.rootDirblk};
  for (const auto& [p, f] : layout.fnodes) targets.push_back(f);
  for (const auto& [p, v] : layout.dirblks)
    for (uint32_t x : v) targets.push_back(x), targets.push_back(x + 2);
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    Restore();
    for (int k = 0; round > 0 && k < 2; ++k)
      Poke(d.Image(), kStart, targets[rng() % targets.size()], rng() % 512, {static_cast<uint8_t>(rng())});
    // All three read the same damaged image, which works because the check writes nothing. The
    // full run sets no memory figure, so it depends on those of the two runs before it being gone
    // by then.
    const Outcome none = checkWith(kNone), few = checkWith(kFew), all = checkWith(kAll);
    // Cache counts are compared only on the undamaged volume, where the whole tree is walked;
    // after damage the walk may end before it has met every dirblk.
    if (round == 0) {
      EXPECT_EQ(all.rc, 0) << d.Log();
      EXPECT_EQ(none.cached, 0u);
      EXPECT_GT(few.cached, 1u);
      EXPECT_LT(few.cached, bandDirblks);
      EXPECT_EQ(all.cached, bandDirblks);
    }
    // The run without a cache is the reference, as each dirblk is then read straight from the
    // volume.
    for (const Outcome* o : {&few, &all}) {
      EXPECT_EQ(o->rc, none.rc);
      EXPECT_EQ(o->flags, none.flags);
      EXPECT_EQ(std::memcmp(&o->report, &none.report, sizeof none.report), 0);
    }
  }
}

}  // namespace
}  // namespace hpfstest
