// HPFS volumes resized in place, directly and through the record's resize
// slot: growth by a little and across bands, hot-fix lists that follow the
// size, shrinks that carry files, directories and system structures below
// the new end, the refusals that keep the old size; and power cuts during a
// growth and a shrink, judged by the decoder, blkid and sfdisk.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/hpfs/hpfsdisk.h"
#include "engine/fs/hpfs/hpfscheck.h"
#include "engine/fs/hpfs/hpfsformat.h"
#include "engine/fs/hpfs/hpfsmove.h"
#include "engine/fs/hpfs/hpfsresize.h"
#include "platform/machine/machine.h"
#include "tests/engine/fs/hpfs/hpfs_machine.h"
#include "tests/engine/fs/hpfs/hpfs_testutil.h"

namespace hpfstest {
namespace {

constexpr uint32_t kStart = 63;
// A partition from kStart that ends on the k-th cylinder boundary.
constexpr uint32_t S(uint32_t k) { return Cyl(k) - kStart; }

// Files spread over a volume: data of every run count, EAs, directories of
// several levels.
std::vector<PopFile> SomeFiles() { return RichFiles(); }

class HpfsResize : public HpfsMachine {
 protected:
  void Volume(uint32_t size, uint32_t systemFrom = 0, uint32_t filesFrom = 0, bool outside = true) {
    PopOptions opt;
    opt.maxPerDirblk = 4;
    opt.dirblksOutsideBand = outside;
    opt.label = "RESIZE";
    opt.systemFrom = systemFrom;
    opt.filesFrom = filesFrom;
    Make(8, kStart, size, opt, SomeFiles());
  }
  // Resizes through the record's slot (or the function itself) and closes.
  int Resize(uint32_t newSize, bool slot = true, uint32_t mode = 0) {
    partition_info_tag* pi = OpenLocked(kStart);
    if (!pi) return -1;
    uint32_t out = 0;
    const int rc =
        slot ? ksFindFsDriver(FS_HPFS)->resize(pi, newSize, mode, &out) : ksResizeHpfs(pi, newSize, mode, &out);
    m.Close();
    return rc;
  }
  // The engine's own check agrees with the decoder.
  void EngineCheckPasses() {
    partition_info_tag* p = Open(kStart);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ksHpfsCheckDisk(p, nullptr), 0) << m.Log();
    m.Close();
  }
  std::string TableFor(uint32_t size, int type = 7) {
    return "start=" + std::to_string(kStart) + ",size=" + std::to_string(size) + ",type=" + std::to_string(type);
  }
};

TEST_F(HpfsResize, SizesThatChangeNothing) {
  Volume(30000);
  const std::string sum = vt::test::Sha256(img);
  for (uint32_t n : {30000u, 30003u, 30004u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Resize(n, false), 0) << m.Log();
    EXPECT_EQ(vt::test::Sha256(img), sum);
  }
}

TEST_F(HpfsResize, GrowthsDecodeAtTheNewSize) {
  struct Case {
    uint32_t from, to;
  } cases[] = {{S(1) - 5, S(1)}, {S(1), S(3)}, {S(2), S(4)}, {S(2) - 400, S(3)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    Volume(c.from);
    ASSERT_EQ(Resize(c.to), 0) << m.Log();
    const Decoded d = ExpectSame(kStart, c.to);
    EXPECT_EQ(d.sectsOnVol, c.to & ~3u);
    EXPECT_EQ(d.hugeSects, c.to);
    EXPECT_EQ(d.maxHotfixes, (c.to & ~3u) > 39999 ? 100u : (c.to & ~3u) / 400);
    EXPECT_EQ(Table(), TableFor(c.to));
    // The marker is gone.
    EXPECT_EQ(vt::test::ReadSectors(img, kStart + c.to - 1, 1), std::vector<uint8_t>(512, 0));
    EXPECT_NE(Blkid(kStart).find("LABEL=RESIZE"), std::string::npos);
    EngineCheckPasses();
  }
}

TEST_F(HpfsResize, AGrowthTestsTheAddedSectorsAndListsTheBadOnes) {
  Volume(S(2));
  const uint32_t bad = S(3) - 100;
  m.diskLines[0] = "BadSectors=" + std::to_string(kStart + bad) + "\n";
  partition_info_tag* pi = Open(kStart, m.diskLines[0]);
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ(ksLogOpen(pi, &handle), 0);
  ASSERT_EQ(ksLogLock(handle), 0);
  uint32_t out = 0;
  ASSERT_EQ(ksFindFsDriver(FS_HPFS)->resize(pi, S(3), 1, &out), 0) << m.Log();
  EXPECT_EQ(out, 1u);
  m.Close();
  const Decoded d = ExpectSame(kStart, S(3));
  EXPECT_EQ(d.badList, std::vector<uint32_t>{bad});
}

TEST_F(HpfsResize, ShrinksCarryEverythingBelowTheNewEnd) {
  struct Case {
    uint32_t size, systemFrom, filesFrom, to;
  } cases[] = {
      {S(3), 0, 40000, S(2)},          // files above the new end
      {S(3), 36000, 42000, S(1)},      // system structures and files above it
      {S(4), 50000, 20000, S(3)},      // four bands to three
      {S(3), 0, 0, S(1)},              // everything low already
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " -> " + std::to_string(c.to));
    Volume(c.size, c.systemFrom, c.filesFrom);
    ASSERT_EQ(Resize(c.to), 0) << m.Log();
    const Decoded d = ExpectSame(kStart, c.to);
    EXPECT_EQ(d.sectsOnVol, c.to & ~3u);
    EXPECT_EQ(d.hugeSects, c.to);
    EXPECT_EQ(Table(), TableFor(c.to));
    EXPECT_NE(Blkid(kStart).find("LABEL=RESIZE"), std::string::npos);
    EngineCheckPasses();
  }
}

TEST_F(HpfsResize, ShrinkBelowTheUsedSizeIsRefusedFirst) {
  Volume(30000);
  const std::string sum = vt::test::Sha256(img);
  partition_info_tag* pi = OpenLocked(kStart);
  ASSERT_NE(pi, nullptr);
  pi->ulUsed = 25000;
  uint32_t out = 0;
  EXPECT_EQ(ksResizeHpfs(pi, 20000, 0, &out), KSERR_SIZE_BELOW_USED);
  EXPECT_EQ(out, 0u);
  m.Close();
  EXPECT_EQ(vt::test::Sha256(img), sum);
}

TEST_F(HpfsResize, AShrinkWithNoRoomForTheBandIsRefusedAndTheOldSizeDecodes) {
  // The band lies above the new end; below it, bad sectors every 150
  // sectors leave no run the band's size.
  PopOptions opt;
  opt.label = "RESIZE";
  opt.systemFrom = 30000;
  for (uint32_t s = 200; s < S(1); s += 150) opt.bad.push_back(s);
  Make(8, kStart, S(3), opt, SomeFiles());
  const int rc = Resize(S(1));
  EXPECT_TRUE(rc == KSERR_HPFS_SHRINK || rc == KSERR_NO_DISK_SPACE) << rc << m.Log();
  // Refused by the second pass's last try for the band, before the new size.
  EXPECT_NE(m.Log().find("for the directory band"), std::string::npos) << m.Log();
  const Decoded d = DecodeHpfs(img, uint64_t{kStart} * 512, S(3));
  // Sectors the refused shrink took and did not give back may leak.
  for (const std::string& e : d.errors) EXPECT_NE(e.find("owned by nothing"), std::string::npos) << e;
  EXPECT_EQ(Contents(d), before);
  EXPECT_EQ(d.sectsOnVol, S(3) & ~3u);
  EXPECT_EQ(Table(), TableFor(S(3)));
}

// Directories of several dirblks each, their files small, from `filesFrom`.
std::vector<PopFile> Tree(int dirs, int perDir) {
  std::vector<PopFile> files;
  for (int d = 0; d < dirs; ++d)
    for (int i = 0; i < perDir; ++i) {
      PopFile f;
      f.path = "\\D" + std::to_string(d) + "\\F" + std::to_string(i) + ".TXT";
      f.data = Bytes(100 + 37 * i, 1000 * d + i);
      files.push_back(f);
    }
  return files;
}

TEST_F(HpfsResize, AStructureInTheBandsOnlyGapIsPushedAsideAndTheShrinkGoesThrough) {
  // Everything lies above the new end.  Below it, bad sectors every 150
  // sectors leave one gap of 298 sectors for the band (cut to 200 for the
  // smaller volume), and the hot-fix list sits in its middle: only once it
  // is pushed aside does the band fit.
  constexpr uint32_t kTo = S(1), kGapBad = 7850, kGapEnd = 8150, kParked = 8000;
  PopOptions opt;
  opt.label = "RESIZE";
  opt.maxPerDirblk = 4;
  opt.systemFrom = 36000;
  opt.filesFrom = 40000;
  for (uint32_t s = 200; s < kTo; s += 150)
    if (s <= kGapBad || s >= kGapEnd) opt.bad.push_back(s);
  Make(8, kStart, S(3), opt, Tree(3, 12));
  ASSERT_GT(layout.dirbandSects, DirbandSects(kTo & ~3u));
  // The hot-fix list moved into the gap, by hand.
  const uint64_t base = kStart;
  vt::test::WriteSectors(img, base + kParked, vt::test::ReadSectors(img, base + layout.hotfixList, 4));
  for (uint32_t k = 0; k < 4; ++k) {
    SetBitmapBit(img, base, layout, kParked + k, false);
    SetBitmapBit(img, base, layout, layout.hotfixList + k, true);
  }
  std::vector<uint8_t> super = vt::test::ReadSectors(img, base + 16, 1), spare = vt::test::ReadSectors(img, base + 17, 1);
  put_le32(spare.data(), SP_HOTFIX_LIST, kParked);
  HpfsSetChksums(super.data(), spare.data());
  vt::test::WriteSectors(img, base + 17, spare);
  {
    const Decoded d = DecodeHpfs(img, base * 512, S(3));
    ASSERT_TRUE(d.ok()) << d.Report();
  }
  ASSERT_EQ(Resize(kTo), 0) << m.Log();
  const Decoded d = ExpectSame(kStart, kTo);
  EXPECT_EQ(d.sectsOnVol, kTo & ~3u);
  EXPECT_EQ(d.dirbandSects, DirbandSects(kTo & ~3u));
  EXPECT_GT(d.dirbandStart, kGapBad);
  EXPECT_LT(d.dirbandStart + d.dirbandSects, kGapEnd + 1);
  EXPECT_EQ(Table(), TableFor(kTo));
  EngineCheckPasses();
}

TEST_F(HpfsResize, ADirblkThatCannotLeaveTheCutRegionRefusesTheShrinkBeforeTheNewSize) {
  // The band is full, so dirblks of a large directory lie outside it, above
  // the new end; below it, bad sectors every fourth sector leave no room for
  // a dirblk.  Fnodes and data move in pieces; the dirblks stay where they are.
  std::vector<PopFile> files;
  for (int i = 0; i < 400; ++i) {
    PopFile f;
    f.path = "\\D\\F" + std::to_string(i);
    f.data = Bytes(20, 300 + i);
    files.push_back(f);
  }
  PopOptions opt;
  opt.label = "RESIZE";
  opt.maxPerDirblk = 4;
  opt.filesFrom = 20000;
  opt.systemFrom = 13000;
  for (uint32_t s = 40; s < 16000; s += 4)
    if (s < 13000 || s >= 13600) opt.bad.push_back(s);
  Make(8, kStart, S(2), opt, files);
  const Decoded was = DecodeHpfs(img, uint64_t{kStart} * 512, S(2));
  ASSERT_GT(was.dirblksOutsideBand, 0u);
  EXPECT_EQ(Resize(S(1)), KSERR_HPFS_SHRINK) << m.Log();
  // Refused by the check of the range given up, not earlier.
  EXPECT_NE(m.Log().find("still in use"), std::string::npos) << m.Log();
  const Decoded d = DecodeHpfs(img, uint64_t{kStart} * 512, S(2));
  for (const std::string& e : d.errors) EXPECT_NE(e.find("owned by nothing"), std::string::npos) << e;
  EXPECT_EQ(Contents(d), before);
  EXPECT_EQ(d.sectsOnVol, S(2) & ~3u);
  EXPECT_EQ(d.hugeSects, S(2));
  EXPECT_EQ(Table(), TableFor(S(2)));
}

TEST_F(HpfsResize, ABandDirblkOnABadSectorRefusesTheBandMoveUntouched) {
  Volume(S(3), 36000, 40000);
  ASSERT_GE(layout.rootDirblk, S(1));
  // The root's dirblk is listed as holding a bad sector: it cannot be copied whole.
  Poke32(img, kStart, 16, 20, 1);
  Poke32(img, kStart, layout.badList, 4, layout.rootDirblk + 1);
  const std::string sum = vt::test::Sha256(img);
  EXPECT_EQ(Resize(S(1)), KSERR_HPFS_MOVE_DIRBAND) << m.Log();
  EXPECT_EQ(vt::test::Sha256(img), sum);
}

TEST_F(HpfsResize, AFormattedVolumeShrinksThroughItsBandAndGrowsAgain) {
  // Format puts the band in the middle and the bitmap blocks at their slots.
  Volume(S(3));
  partition_info_tag* pi = OpenLocked(kStart);
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ(FormatHpfsPartition(pi, "FORMATTED", 0), 0) << m.Log();
  m.Close();
  const Decoded f = DecodeHpfs(img, uint64_t{kStart} * 512, S(3));
  ASSERT_TRUE(f.ok()) << f.Report();
  ASSERT_GT(f.dirbandStart, S(1));
  for (uint32_t to : {S(1), S(4), S(2)}) {
    SCOPED_TRACE(to);
    ASSERT_EQ(Resize(to), 0) << m.Log();
    const Decoded d = DecodeHpfs(img, uint64_t{kStart} * 512, to);
    EXPECT_TRUE(d.ok()) << d.Report();
    EXPECT_EQ(d.sectsOnVol, to & ~3u);
    EXPECT_EQ(d.serial, f.serial);
    EXPECT_EQ(Table(), TableFor(to));
    EXPECT_NE(Blkid(kStart).find("LABEL=FORMATTED"), std::string::npos);
    EngineCheckPasses();
  }
}

TEST_F(HpfsResize, RandomPlacementsAndSizes) {
  // Fixed seed, a bounded number of cases: structures and files anywhere,
  // sizes up and down by whole cylinders.
  std::mt19937 rng(20240);
  for (int n = 0; n < 8; ++n) {
    const uint32_t from = 2 + rng() % 3;
    uint32_t to = 1 + rng() % 5;
    if (to == from) to = from == 1 ? 2 : from - 1;
    const uint32_t filesFrom = rng() % 2 ? 0 : 1000 + rng() % (S(from) - 8000);
    const uint32_t systemFrom = rng() % 2 ? 0 : 1000 + rng() % (S(from) - 4000);
    SCOPED_TRACE("case " + std::to_string(n) + ": " + std::to_string(from) + " -> " + std::to_string(to) +
                 " cylinders, system from " + std::to_string(systemFrom) + ", files from " + std::to_string(filesFrom));
    Volume(S(from), systemFrom, filesFrom, rng() % 2);
    ASSERT_EQ(Resize(S(to)), 0) << m.Log();
    const Decoded d = ExpectSame(kStart, S(to));
    EXPECT_EQ(d.sectsOnVol, S(to) & ~3u);
    EXPECT_EQ(Table(), TableFor(S(to)));
    EngineCheckPasses();
  }
}

// Power cuts: the writes of a whole run are counted, then the run is cut
// after each of a spread of them.
class HpfsResizeCut : public HpfsResize {
 protected:
  uint64_t Writes(uint32_t newSize) {
    const std::string saved = m.Path("saved.img");
    vt::test::Run({"cp", "--sparse=always", img, saved});
    partition_info_tag* pi = OpenLocked(kStart);
    base_ = vtm::SectorWritesThisProcess();
    uint32_t out = 0;
    EXPECT_EQ(ksResizeHpfs(pi, newSize, 0, &out), 0) << m.Log();
    const uint64_t n = vtm::SectorWritesThisProcess() - base_;
    m.Close();
    vt::test::Run({"cp", "--sparse=always", saved, img});
    return n;
  }
  // Cut after `after` sectors of the run's writes (the machine reads the
  // limit when it starts); the resize's status.
  int CutAfter(uint32_t newSize, uint64_t after) {
    setenv("VT_FAIL_WRITES_AFTER", std::to_string(base_ + after).c_str(), 1);
    partition_info_tag* pi = OpenLocked(kStart);
    uint32_t out = 0;
    const int rc = pi ? ksResizeHpfs(pi, newSize, 0, &out) : -1;
    unsetenv("VT_FAIL_WRITES_AFTER");
    m.Close();
    return rc;
  }
  uint64_t base_ = 0;
  void TearDown() override { unsetenv("VT_FAIL_WRITES_AFTER"); }
};

// Errors a cut may leave besides a clean volume.
bool Tolerated(const std::string& e) {
  return e.find("owned by nothing") != std::string::npos || e.find("checksum") != std::string::npos;
}

TEST_F(HpfsResizeCut, AGrowthCutAnywhereLeavesTheOldVolumeTheMarkedOneOrTheNew) {
  constexpr uint32_t kFrom = S(2), kTo = S(4);
  Volume(kFrom);
  const std::string clean = m.Path("clean.img");
  vt::test::Run({"cp", "--sparse=always", img, clean});
  const uint64_t total = Writes(kTo);
  ASSERT_GT(total, 5u);
  for (uint64_t cut = 0; cut < total; cut += std::max<uint64_t>(1, total / 40)) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(total));
    vt::test::Run({"cp", "--sparse=always", clean, img});
    EXPECT_NE(CutAfter(kTo, cut), 0);
    const std::string table = Table();
    if (table == TableFor(kFrom)) {
      const Decoded d = DecodeHpfs(img, uint64_t{kStart} * 512, kFrom);
      for (const std::string& e : d.errors) EXPECT_TRUE(Tolerated(e)) << e;
      EXPECT_EQ(Contents(d), before);
      continue;
    }
    if (table == TableFor(kTo)) {
      // Past the type's return: the new size, its marker maybe not yet cleared.
      const Decoded d = DecodeHpfs(img, uint64_t{kStart} * 512, kTo);
      for (const std::string& e : d.errors) EXPECT_TRUE(Tolerated(e)) << e;
      EXPECT_EQ(d.sectsOnVol, kTo & ~3u);
      EXPECT_EQ(Contents(d), before);
      continue;
    }
    // In flux: the in-progress type, the marker at the new last sector.
    EXPECT_NE(table.find("type=3c"), std::string::npos) << table;
    EXPECT_EQ(Peek32(img, kStart, kTo - 1, 0), HPFS_EXPAND_MARKER_SIG);
    EXPECT_EQ(Peek32(img, kStart, kTo - 1, 16), kFrom & ~3u);
    EXPECT_EQ(Peek32(img, kStart, kTo - 1, 20), kTo);
    const std::vector<uint8_t> bs = vt::test::ReadSectors(img, kStart, 1);
    if (bs[510] != 0x55) {
      EXPECT_EQ(Blkid(kStart).find("LABEL="), std::string::npos);
    }
  }
}

TEST_F(HpfsResizeCut, AShrinkCutBeforeTheNewSizeKeepsTheOldVolume) {
  constexpr uint32_t kFrom = S(3), kTo = S(2);
  // Files with one run each above the new end: their data and fnodes move.
  std::vector<PopFile> files;
  for (int i = 0; i < 12; ++i) {
    PopFile f;
    f.path = "\\F" + std::to_string(i) + ".BIN";
    f.data = Bytes(512 * (1 + 37 * i) + 3, 20 + i);
    f.runs = 1 + i % 3;
    files.push_back(f);
  }
  PopOptions opt;
  opt.filesFrom = 40000;
  opt.label = "RESIZE";
  Make(8, kStart, kFrom, opt, files);
  const std::string clean = m.Path("clean.img");
  vt::test::Run({"cp", "--sparse=always", img, clean});
  const uint64_t total = Writes(kTo);
  ASSERT_GT(total, 5u);
  for (uint64_t cut = 0; cut < total; cut += std::max<uint64_t>(1, total / 40)) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(total));
    vt::test::Run({"cp", "--sparse=always", clean, img});
    EXPECT_NE(CutAfter(kTo, cut), 0);
    const Decoded old = DecodeHpfs(img, uint64_t{kStart} * 512, kFrom);
    if (old.sectsOnVol != (kFrom & ~3u)) continue;  // past the new size's write
    for (const std::string& e : old.errors) EXPECT_TRUE(Tolerated(e)) << e;
    EXPECT_EQ(Contents(old), before);
  }
}

// Directories whose fnodes, dirblks (in the band and outside it) and files
// lie above the new end, and the band and the root with them: a shrink has
// to move the band, the root's fnode and dirblk and every subdirectory's.
std::vector<PopFile> MovingTree() {
  std::vector<PopFile> files;
  auto add = [&](const std::string& path, size_t bytes, uint32_t runs, int seed) {
    PopFile f;
    f.path = path;
    f.data = Bytes(bytes, seed);
    f.runs = runs;
    files.push_back(f);
  };
  for (int i = 0; i < 4; ++i) add("\\D0\\F" + std::to_string(i) + ".TXT", 60 + 90 * i, 1, i);
  for (int i = 0; i < 2; ++i) add("\\D1\\F" + std::to_string(i) + ".TXT", 70 + 90 * i, 1, 10 + i);
  for (int i = 0; i < 2; ++i) add("\\D0\\SUB\\G" + std::to_string(i), 100 * i, 1, 50 + i);
  add("\\NINE.BIN", 9 * 512 + 5, 9, 90);
  PopFile ea{"\\D1\\EA.BIN", false, Bytes(30, 91), 1, EaForm::kAlsec,
             {{"BIG", Bytes(700, 92), 0}, {"V.ALSEC", Bytes(600, 93), 3}}};
  files.push_back(ea);
  return files;
}

// Power cut at every write of a shrink that moves the band, the root and
// subdirectory dirblks and fnodes.  A cut between moving a structure and
// correcting its children's back pointers leaves those stale: the move's
// own copy, pointer and freeing are complete, and the structure mover's
// walk (the check in its moving mode) corrects the back pointers.  So
// before the new size is written the old volume, once that walk has run
// over it, decodes with every file as before (sectors left owned by nothing
// and a stale checksum allowed).  While the new size is being written the
// partition carries the in-progress type; after that the new size decodes.
// An image's non-zero 64 KiB pieces, put back in place without a process:
// the cut loop below restores its image once for every write.
struct Snapshot {
  uint64_t size = 0;
  std::vector<std::pair<uint64_t, std::string>> pieces;
};
Snapshot TakeSnapshot(const std::string& path) {
  Snapshot s;
  const std::string all = vt::test::ReadFile(path);
  s.size = all.size();
  constexpr size_t kPiece = 65536;
  for (size_t at = 0; at < all.size(); at += kPiece) {
    const std::string piece = all.substr(at, kPiece);
    if (piece.find_first_not_of('\0') != std::string::npos) s.pieces.emplace_back(at, piece);
  }
  return s;
}
void PutSnapshot(const Snapshot& s, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(s.size)), 0);
  for (const auto& [at, piece] : s.pieces)
    ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(at)), static_cast<ssize_t>(piece.size()));
  ::close(fd);
}
// The first table entry's type and size, as sector 0 holds them.
std::pair<uint8_t, uint32_t> FirstEntry(const std::string& image) {
  const std::vector<uint8_t> mbr = vt::test::ReadSectors(image, 0, 1);
  return {mbr[446 + 4], get_le32(mbr.data(), 446 + 12)};
}

TEST_F(HpfsResizeCut, AShrinkMovingDirectoriesCutAtEveryWriteIsRepairedByTheMoverWalk) {
  constexpr uint32_t kFrom = S(3), kTo = S(2);
  PopOptions opt;
  opt.maxPerDirblk = 3;
  opt.dirblksOutsideBand = true;
  opt.systemFrom = 36000;
  opt.filesFrom = 40000;
  opt.label = "RESIZE";
  Make(4, kStart, kFrom, opt, MovingTree());
  ASSERT_GE(layout.rootFnode, kTo);
  ASSERT_GE(layout.dirbandStart, kTo);
  const Snapshot clean = TakeSnapshot(img);
  const uint64_t total = Writes(kTo);
  ASSERT_GT(total, 20u);
  int stale = 0, marked = 0;
  for (uint64_t cut = 0; cut < total; ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(total));
    PutSnapshot(clean, img);
    EXPECT_NE(CutAfter(kTo, cut), 0);
    const auto [type, size] = FirstEntry(img);
    if (type == 0x3C) {
      ++marked;
      continue;
    }
    ASSERT_EQ(type, 0x07);
    const bool shrunk = size == kTo;
    if (!shrunk) {
      ASSERT_EQ(size, kFrom);
      const Decoded cutOld = DecodeHpfs(img, uint64_t{kStart} * 512, kFrom);
      ASSERT_EQ(cutOld.sectsOnVol, kFrom & ~3u) << "the new size is on disk without the in-progress type";
      bool bad = false;
      for (const std::string& e : cutOld.errors) bad = bad || !Tolerated(e);
      stale += bad;
      // The walk runs where it has something to repair.
      if (bad) {
        partition_info_tag* pi = Open(kStart);
        ASSERT_NE(pi, nullptr);
        HpfsResetExtents();
        ClearForbiddenZones();
        gulNewSectsOnVol = 0;
        EXPECT_EQ(HpfsClearRegion(pi), 0) << m.Log();
        m.Close();
      }
    }
    const Decoded d = DecodeHpfs(img, uint64_t{kStart} * 512, shrunk ? kTo : kFrom);
    for (const std::string& e : d.errors) EXPECT_TRUE(Tolerated(e)) << e;
    EXPECT_TRUE(Contents(d) == before) << d.files.size() << " items\n" << d.Report();
    if (HasFailure()) break;
  }
  // Some cuts fell between a move and its children's correction, and some
  // into the new size's writes; sfdisk reads the last one as the new size.
  EXPECT_GT(stale, 0);
  EXPECT_GT(marked, 0);
  PutSnapshot(clean, img);
  ASSERT_EQ(Resize(kTo, false), 0) << m.Log();
  EXPECT_EQ(Table(), TableFor(kTo));
}

}  // namespace
}  // namespace hpfstest
