// HPFS partitions through the batch's ADJUST line and the engine's resize
// limits: grown, shrunk and moved end to end, judged by the decoder, sfdisk
// and blkid; a hidden HPFS partition alone on its disk opens and grows.
#include <algorithm>
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "engine/core/batch/ksbatchops.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/ops/enops.h"
#include "tests/engine/fs/hpfs/hpfs_machine.h"
#include "tests/engine/fs/hpfs/hpfs_testutil.h"

namespace hpfstest {
namespace {

class HpfsBatch : public HpfsMachine {
 protected:
  void Volume(uint32_t start, uint32_t size, uint32_t filesFrom = 0, const char* type = "7") {
    PopOptions opt;
    opt.maxPerDirblk = 4;
    opt.dirblksOutsideBand = true;
    opt.label = "BATCHED";
    opt.filesFrom = filesFrom;
    Make(8, start, size, opt, RichFiles(), type);
  }
  static UNIQUE_PARTITION_ID Id(const partition_info_tag* pi) {
    UNIQUE_PARTITION_ID u{};
    u.usDiskNum = 0;
    u.ulPartClass = KSBATCH_CLASS_PRIMARY;
    u.ulStartSect = pi->ulStart;
    u.ulEndSect = pi->ulStart + pi->ulSize;
    u.ucPartType = pi->ucType;
    u.ucFsType = pi->ucFsType;
    u.cDriveLetter = '*';
    return u;
  }
  // One ADJUST line's operation on the partition at `start`; its status.
  int Adjust(uint32_t start, uint32_t newStart, uint32_t newSize) {
    partition_info_tag* pi = Open(start);
    if (!pi) return -1;
    // The figures the engine takes when it starts.
    EXPECT_EQ(ksQueryPartFreeSects(pi), 0);
    KSBatchAdjust op(Id(pi), newStart, newStart + newSize);
    int reboot = 0;
    const int rc = op.ExecuteOp(1, 1, &reboot);
    m.Close();
    return rc;
  }
  std::string Entry(uint32_t start, uint32_t size, const char* type = "7") {
    return "start=" + std::to_string(start) + ",size=" + std::to_string(size) + ",type=" + type;
  }
  static std::string Field(const std::string& exportText, const std::string& key) {
    const size_t at = exportText.find("\n" + key + "=");
    const size_t from = at == std::string::npos ? exportText.rfind(key + "=", 0) : at + 1;
    if (from == std::string::npos) return "";
    const size_t v = from + key.size() + 1;
    return exportText.substr(v, exportText.find('\n', v) - v);
  }
};

TEST_F(HpfsBatch, AdjustGrowsShrinksAndMovesEndToEnd) {
  struct Case {
    const char* name;
    uint32_t start, size, filesFrom, newStart, newSize;
  } cases[] = {
      {"grow", Cyl(2), Cyl(2), 0, Cyl(2), Cyl(3)},
      {"shrink through files above the new end", Cyl(2), Cyl(3), 40000, Cyl(2), Cyl(2)},
      {"shrink and move down", Cyl(2), Cyl(3), 36000, Cyl(1), Cyl(2)},
      {"grow and move up", Cyl(1), Cyl(2), 0, Cyl(3), Cyl(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume(c.start, c.size, c.filesFrom);
    const std::string id = Blkid(c.start);
    ASSERT_EQ(Adjust(c.start, c.newStart, c.newSize), 0) << m.Log();
    EXPECT_EQ(Table(), Entry(c.newStart, c.newSize));
    const Decoded d = ExpectSame(c.newStart, c.newSize);
    EXPECT_EQ(d.sectsOnVol, c.newSize & ~3u);
    EXPECT_EQ(d.hugeSects, c.newSize);
    EXPECT_EQ(d.hiddenSects, c.newStart);
    const std::string now = Blkid(c.newStart);
    EXPECT_EQ(Field(now, "TYPE"), "hpfs");
    EXPECT_EQ(Field(now, "LABEL"), "BATCHED");
    EXPECT_EQ(Field(now, "UUID"), Field(id, "UUID"));
    // The engine's own check agrees on the new volume.
    partition_info_tag* pi = Open(c.newStart);
    ASSERT_NE(pi, nullptr);
    EXPECT_EQ(ksFindFsDriver(FS_HPFS)->check(pi), 0) << m.Log();
    m.Close();
  }
}

// FORMAT to HPFS over an old FAT volume, then LABEL, each one batch line:
// the decoder and the engine's check pass, blkid sees only HPFS with the
// label, the type byte is 07.
TEST_F(HpfsBatch, FormatAndLabelLinesEndToEnd) {
  Volume(Cyl(2), Cyl(2));
  const uint64_t base = uint64_t{Cyl(2)} * 512;
  // An old FAT volume over it, as a user would format it away.
  const std::string fat = m.Path("fat.img");
  vt::test::MakeSparseImage(fat, uint64_t{Cyl(2)} * 512);
  ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "16", "-n", "OLDFAT", fat}).status, 0);
  ASSERT_EQ(vt::test::Run({"dd", "if=" + fat, "of=" + img, "bs=512", "seek=" + std::to_string(Cyl(2)), "conv=notrunc,sparse",
                           "status=none"})
                .status,
            0);
  vt::test::Sfdisk(img, "label: dos\nunit: sectors\n" + std::to_string(Cyl(2)) + "," + std::to_string(Cyl(2)) + ",6\n");
  auto line = [&](auto make) {
    partition_info_tag* pi = Open(Cyl(2));
    if (!pi) return -1;
    std::unique_ptr<KSBatchOperation> op(make(Id(pi)));
    int reboot = 0;
    const int rc = op->ExecuteOp(1, 1, &reboot);
    m.Close();
    return rc;
  };
  vollabel__tag label{};
  std::snprintf(label.szLabel, sizeof label.szLabel, "%s", "FRESH");
  label.ulSize = 5;
  ASSERT_EQ(line([&](const UNIQUE_PARTITION_ID& u) { return new KSBatchFormat(u, FS_HPFS, label, '*'); }), 0)
      << m.Log();
  EXPECT_EQ(Table(), Entry(Cyl(2), Cyl(2)));
  std::string blk = Blkid(Cyl(2));
  EXPECT_EQ(Field(blk, "TYPE"), "hpfs") << blk;
  EXPECT_EQ(Field(blk, "LABEL"), "FRESH") << blk;
  EXPECT_EQ(blk.find("vfat"), std::string::npos) << blk;
  std::snprintf(label.szLabel, sizeof label.szLabel, "%s", "RENAMED");
  label.ulSize = 7;
  ASSERT_EQ(line([&](const UNIQUE_PARTITION_ID& u) { return new KSBatchSetVolLabel(u, label); }), 0) << m.Log();
  blk = Blkid(Cyl(2));
  EXPECT_EQ(Field(blk, "LABEL"), "RENAMED") << blk;
  const Decoded d = DecodeHpfs(img, base, Cyl(2));
  EXPECT_TRUE(d.ok()) << d.Report();
  EXPECT_EQ(d.files.size(), 1u);  // the root alone
  partition_info_tag* pi = Open(Cyl(2));
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(ksFindFsDriver(FS_HPFS)->check(pi), 0) << m.Log();
  m.Close();
}

// A shrink asked below what the volume can give up stops at the smallest
// size the limits allow, a cylinder end, every file kept.
TEST_F(HpfsBatch, AdjustBelowTheSmallestSizeStopsThere) {
  Volume(Cyl(2), Cyl(3), 36000);
  partition_info_tag* pi = Open(Cyl(2));
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ(ksQueryPartFreeSects(pi), 0);
  resize_info_tag ri{};
  ASSERT_EQ(enGetResizeInfo(pi, &ri), 0);
  m.Close();
  ASSERT_LT(ri.ulMinSize, Cyl(3));
  ASSERT_EQ(Adjust(Cyl(2), Cyl(2), 600), 0) << m.Log();
  EXPECT_EQ(Table(), Entry(Cyl(2), ri.ulMinSize));
  ExpectSame(Cyl(2), ri.ulMinSize);
}

// The smallest size keeps the used sectors and a margin of at least 500
// sectors, at most the free ones, a sixteenth of the used ones and two per
// file; the engine rounds it up to a cylinder end.
TEST_F(HpfsBatch, ResizeLimitsOfTheRecord) {
  Volume(Cyl(2), Cyl(3));
  partition_info_tag* pi = Open(Cyl(2));
  ASSERT_NE(pi, nullptr);
  const FS_DRIVER* d = ksFindFsDriver(FS_HPFS);
  ASSERT_NE(d->resizeLimits, nullptr);
  struct Case {
    uint32_t used, free, files, min;
  } cases[] = {
      {20000, 3000, 10, 20500},        // the 500-sector floor
      {20000, 3000, 1000, 21250},      // a sixteenth of the used
      {20000, 700, 1000, 20700},       // the free
      {20000, 3000, 300, 20600},       // two per file
      {Cyl(3) - 100, 100, 5, Cyl(3)},  // never above the size
  };
  const partition_info_tag saved = *pi;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.used);
    pi->ulUsed = c.used;
    pi->ulFree = c.free;
    pi->ulFiles = c.files;
    uint32_t lo = 0, hi = 0;
    ASSERT_EQ(d->resizeLimits(pi, &lo, &hi), 0);
    EXPECT_EQ(lo, c.min);
    EXPECT_EQ(hi, pi->ulMaxSize);
    resize_info_tag ri{};
    ASSERT_EQ(enGetResizeInfo(pi, &ri), 0);
    EXPECT_GE(ri.ulMinSize, c.min);
    EXPECT_EQ((pi->ulStart + ri.ulMinSize) % kCylSects, 0u);
    EXPECT_LT(ri.ulMinSize - std::min(c.min, ri.ulMinSize), kCylSects);
  }
  *pi = saved;
  m.Close();
}

// A hidden HPFS partition alone on its disk (the system drive on a second
// disk, as NT needs one lettered partition): the engine opens it, and the
// partition grows and keeps its hidden type.
TEST_F(HpfsBatch, AHiddenPartitionAloneOnItsDiskOpensAndGrows) {
  Volume(Cyl(1), Cyl(2), 0, "17");
  vt::test::MakeSparseImage(m.Img(1), uint64_t{Cyl(2)} * 512);
  vt::test::Sfdisk(m.Img(1), "label: dos\nunit: sectors\n63," + std::to_string(Cyl(1) - 63) + ",6\n");
  m.disks = 2;
  partition_info_tag* pi = Open(Cyl(1));
  ASSERT_NE(pi, nullptr) << m.Log();
  EXPECT_EQ(pi->ucType, 0x17);
  EXPECT_EQ(pi->ucFsType, FS_HPFS);
  m.Close();
  ASSERT_EQ(Adjust(Cyl(1), Cyl(1), Cyl(3)), 0) << m.Log();
  EXPECT_EQ(Table(), Entry(Cyl(1), Cyl(3), "17"));
  const Decoded d = ExpectSame(Cyl(1), Cyl(3));
  EXPECT_EQ(d.sectsOnVol, Cyl(3) & ~3u);
}

}  // namespace
}  // namespace hpfstest
