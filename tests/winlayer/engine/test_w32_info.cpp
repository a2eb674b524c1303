// The partition information calls for HPFS, NTFS and Linux swap: the kind
// records against the tests' HPFS decoder, ntfsinfo and blkid with the swap
// page the test wrote; the check reports of HPFS and NTFS against the same
// judges; and that reading never writes.
#include <cstring>
#include <ctime>
#include <fstream>
#include "tests/support/retext.h"
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/hpfs/hpfscheck.h"
#include "engine/fs/ntfs/ntfscheck.h"
#include "tests/support/hpfs_decoder.h"
#include "tests/support/hpfs_populator.h"
#include "tests/support/ntfs_image.h"
#include "tests/winlayer/w32_machine.h"
#include "winlayer/engine/eninfo.h"

namespace {

using vt::test::W32Machine;

// Sectors of a cylinder at 255 heads and 63 sectors a track: 16065.
constexpr uint32_t kCyl = 255 * 63;
// C: starts on the second track and ends at sector 48194, the last of cylinder 2, so the partition
// under test can begin on a cylinder at 48195.
constexpr uint32_t kC = 63, kSizeC = 3 * kCyl - 63;
constexpr uint32_t kP = 3 * kCyl;  // the partition under test

// A machine whose disk 0 holds C: (FAT16) and a partition of `type` at kP of
// `size` sectors.
void MakeDisk(W32Machine& m, const char* type, uint32_t size) {
  // One cylinder more than the partitions need is left behind the last one. The sum is widened to
  // 64 bits before it is turned into bytes.
  vt::test::MakeSparseImage(m.Img(0), (uint64_t{kP} + size + kCyl) * 512);
  vt::test::Sfdisk(m.Img(0), "start=" + std::to_string(kC) + ", size=" + std::to_string(kSizeC) +
                                 ", type=6, bootable\nstart=" + std::to_string(kP) + ", size=" +
                                 std::to_string(size) + ", type=" + type + "\n");
  // The size is given in blocks of 1024 bytes, hence the half. The partition at kP is left empty
  // here; the test fills it afterwards.
  ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "16", "--offset", std::to_string(kC), m.Img(0),
                           std::to_string(kSizeC / 2)})
                .status,
            0);
}

bool Have(std::initializer_list<const char*> tools) {
  for (const char* t : tools)
    if (!vt::test::HaveTool(t)) return false;
  return true;
}

// The 8-byte date as `date -u` gives it.
std::vector<uint8_t> DateOf(uint32_t t) {
  // Zero stands for no date and gives eight zero bytes. Sent through `date` it would come out as 1
  // January 1970, whose day byte is 1.
  if (t == 0) return std::vector<uint8_t>(8, 0);
  // The date tool works out the calendar, so the expected value does not come from the code under
  // test. -u keeps the local time zone out of it.
  const std::string s = vt::test::Run({"date", "-u", "-d", "@" + std::to_string(t), "+%Y %m %d %H %M %S"}).out;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  EXPECT_EQ(std::sscanf(s.c_str(), "%d %d %d %d %d %d", &y, &mo, &d, &h, &mi, &se), 6) << s;
  // Years count from 1970 and months from 0, but days from 1. 951782400 is 29 February 2000,
  // midnight, and gives 30, 1, 29, 0, 0, 0, 0, 0.
  return {static_cast<uint8_t>(y - 1970), static_cast<uint8_t>(mo - 1), static_cast<uint8_t>(d),
          static_cast<uint8_t>(h), static_cast<uint8_t>(mi), static_cast<uint8_t>(se), 0, 0};
}

// Keeps a copy of the image as it is, opens the engine and finds the
// partition at kP, which must hold `fsType`; null (the test failed) else.
partition_info_tag* CopyAndOpen(W32Machine& m, uint8_t fsType) {
  // The copy is made before the engine is opened, so a write during opening would also show up in
  // the later comparison.
  vt::test::Run({"cp", "--sparse=always", m.Img(0), m.Path("before.img")});
  EXPECT_EQ(m.Open(), 0) << m.Log();
  partition_info_tag* p = vt::test::PartAt(0, kP);
  EXPECT_NE(p, nullptr);
  // The partition type alone does not settle the file system, as type 7 serves both HPFS and NTFS.
  // A test must not go on with a record of the wrong kind.
  if (p && p->ucFsType != fsType) {
    ADD_FAILURE() << "file system " << int{p->ucFsType};
    return nullptr;
  }
  return p;
}

// The check-information buffer (filled with 0x5A first) of the partition at
// kP through enInfoCheck, which must pass and write nothing to the disk;
// empty when the test failed.
std::vector<uint8_t> CheckInfoOf(W32Machine& m, uint8_t fsType) {
  partition_info_tag* p = CopyAndOpen(m, fsType);
  if (!p) return {};
  // The fill makes untouched bytes recognisable: a caller can check that the bytes behind the
  // report still hold 0x5A.
  std::vector<uint8_t> buf(EN_CHECK_INFO_BYTES, 0x5A);
  EXPECT_EQ(enInfoCheck(p, buf.data()), 0) << m.Log();
  // The comparison waits until the engine is closed, so a write at closing would be caught too.
  m.Close();
  EXPECT_EQ(vt::test::Run({"cmp", m.Img(0), m.Path("before.img")}).status, 0);
  return buf;
}

// ---------------------------------------------------------------------------
// HPFS.

constexpr uint32_t kSizeH = 3 * kCyl;

// A small tree with a bit of each kind: a plain file, a file in five runs, one with an extended
// attribute in its fnode, and an empty directory. None of the file sizes is a multiple of 512:
// 3000, 20000 and 700 bytes take 6, 40 and 2 sectors and leave 72, 480 and 324 bytes of slack.
std::vector<hpfstest::PopFile> HpfsFiles() {
  std::vector<hpfstest::PopFile> files;
  files.push_back({"\\README.TXT", false, std::string(3000, 'r'), 1, hpfstest::EaForm::kNone, {}});
  files.push_back({"\\DATA", true, "", 1, hpfstest::EaForm::kNone, {}});
  hpfstest::PopFile runs{"\\DATA\\RUNS.BIN", false, std::string(20000, 'x'), 1, hpfstest::EaForm::kNone, {}};
  runs.runs = 5;
  files.push_back(runs);
  hpfstest::PopFile ea{"\\DATA\\WITHEA.TXT", false, std::string(700, 'e'), 1, hpfstest::EaForm::kNone, {}};
  ea.eaForm = hpfstest::EaForm::kInFnode;
  ea.eas = {{".LONGNAME", "A long name", 0}};
  files.push_back(ea);
  files.push_back({"\\DATA\\EMPTY", true, "", 1, hpfstest::EaForm::kNone, {}});
  return files;
}

// What the super and spare block say beyond the decoder's figures.
struct HpfsState {
  // Seconds since 1970, with 0 for a volume that was not checked or optimized yet.
  uint32_t lastCheck = 0, lastOptimize = 0;
  // Goes unchanged into byte 8 of the spare block.
  uint8_t spareFlags = 0;
  uint32_t hotfixesUsed = 0;
};

// Stamps the super and spare block as `s` says and puts the spare block's
// checksums right again.
void Stamp(const std::string& img, const HpfsState& s) {
  // The super block is sector 16 of the volume and the spare block sector 17, so one read and one
  // write cover both.
  std::vector<uint8_t> sb = vt::test::ReadSectors(img, kP + 16, 2);
  put_le32(sb.data(), 40, s.lastCheck);
  put_le32(sb.data(), 44, s.lastOptimize);
  uint8_t* sp = sb.data() + 512;
  sp[8] = s.spareFlags;
  put_le32(sp, 16, s.hotfixesUsed);
  // The order of the checksums matters. The super block's sum is stored in the spare block and is
  // therefore covered by the spare block's own sum, which has to come last.
  put_le32(sp, 40, hpfstest::Chksum(sb.data(), 512));
  // The field is cleared first because the sum runs over the whole sector, this field included; a
  // leftover value would make it wrong.
  put_le32(sp, 44, 0);
  put_le32(sp, 44, hpfstest::Chksum(sp, 512));
  vt::test::WriteSectors(img, kP + 16, sb);
}

struct HpfsInfoCase {
  const char* name;
  HpfsState state;
  std::vector<uint32_t> bad;  // listed bad sectors (volume-relative)
  // The status bits expected in the record, worked out by hand from the spare flags above.
  uint32_t status;
};

class W32HpfsInfo : public ::testing::TestWithParam<HpfsInfoCase> {};

// Builds a volume, stamps its state and reads it twice, once with the test decoder and once with
// enInfo; the two have to agree field by field.
TEST_P(W32HpfsInfo, KindRecordAgreesWithTheDecoder) {
  const HpfsInfoCase& c = GetParam();
  if (!Have({"sfdisk", "mkfs.fat", "date", "cmp"})) GTEST_SKIP() << "needs sfdisk, mkfs.fat, date, cmp";
  W32Machine m;
  MakeDisk(m, "7", kSizeH);
  hpfstest::PopOptions opt;
  opt.partSects = kSizeH;
  opt.hiddenSects = kP;
  opt.bad = c.bad;
  opt.label = "OS2DATA";
  hpfstest::PopulateHpfs(m.Img(0), uint64_t{kP} * 512, opt, HpfsFiles());
  Stamp(m.Img(0), c.state);
  // Decoded after the stamping, so a mistake in the checksums stops the test here and is not
  // blamed on the engine.
  const hpfstest::Decoded dec = hpfstest::DecodeHpfs(m.Img(0), uint64_t{kP} * 512, kSizeH);
  ASSERT_TRUE(dec.ok()) << dec.Report();
  // The raw sectors serve for the fields taken straight from the disk below: the version and the
  // spare directory block counts.
  const std::vector<uint8_t> sb = vt::test::ReadSectors(m.Img(0), kP + 16, 2);
  partition_info_tag* p = CopyAndOpen(m, FS_HPFS);
  ASSERT_NE(p, nullptr);
  EN_INFO info;
  ASSERT_EQ(enInfo(p, &info), 0) << m.Log();
  m.Close();
  EXPECT_EQ(info.ucKind, EN_INFO_HPFS);
  EXPECT_EQ(info.ucFilled, 1);
  EXPECT_EQ(info.place.ulFirstSect, kP);
  EXPECT_EQ(info.place.ulNumSects, kSizeH);
  EXPECT_STREQ(info.volume.szLabel, "OS2DATA");

  const EN_INFO_HPFS_REC& h = info.hpfs;
  // A fiftieth of the volume, at most 4096 sectors, is held back and not reported as free. 48195
  // sectors give 963; the cap starts to count at 204800 sectors.
  const uint32_t reserve = std::min(dec.sectsOnVol / 50, 4096u);
  EXPECT_EQ(h.ucVersion, sb[8]);
  EXPECT_EQ(h.ulTotalSects, dec.sectsOnVol);
  // The inner minimum keeps the difference from wrapping below zero on a volume with less free
  // space than the reserve.
  EXPECT_EQ(h.ulFreeSects, dec.freeSects - std::min(reserve, dec.freeSects));
  EXPECT_EQ(h.ulBadSects, dec.badList.size());
  // The reserve thus has to turn up among the used sectors, or the three figures would not add up
  // to the volume. The sum is taken in 64 bits so it cannot wrap.
  EXPECT_EQ(uint64_t{h.ulUsedSects} + h.ulFreeSects + h.ulBadSects, dec.sectsOnVol);
  EXPECT_EQ(h.ulStatus, c.status);
  EXPECT_EQ(std::vector<uint8_t>(h.lastCheck, h.lastCheck + 8), DateOf(c.state.lastCheck));
  EXPECT_EQ(std::vector<uint8_t>(h.lastOptimize, h.lastOptimize + 8), DateOf(c.state.lastOptimize));
  EXPECT_EQ(h.ulDirbandFirst, dec.dirbandStart);
  // The last sector is inclusive, hence the minus one.
  EXPECT_EQ(h.ulDirbandLast, dec.dirbandStart + dec.dirbandSects - 1);
  // A directory block takes four sectors.
  EXPECT_EQ(h.ulDirblks, dec.dirbandSects / 4);
  EXPECT_EQ(h.ulFreeDirblks, dec.dirbandFreeDirblks);
  EXPECT_EQ(h.ulHotfixes, dec.maxHotfixes);
  EXPECT_EQ(h.ulHotfixesUsed, c.state.hotfixesUsed);
  EXPECT_EQ(h.ulSpareDirblks, get_le32(sb.data() + 512, 28));
  // The spare block stores the total at offset 28 and the number still free at 24, so the used
  // ones are the difference.
  EXPECT_EQ(h.ulSpareDirblksUsed, get_le32(sb.data() + 512, 28) - get_le32(sb.data() + 512, 24));
  // Reading writes nothing.
  EXPECT_EQ(vt::test::Run({"cmp", m.Img(0), m.Path("before.img")}).status, 0);
}

// HPFS_STATUS_NOT_ACTIVE is expected where flag 0x01 is clear, as in the first and third case. The
// second sets 0x01 and 0x04 and expects dirty and hotfixes instead; 0x08 in the third adds
// corrupt. Its date, 0x7FFFFFFF, is the largest a signed 32-bit time can hold: 19 January 2038,
// 03:14:07.
INSTANTIATE_TEST_SUITE_P(
    Table, W32HpfsInfo,
    ::testing::Values(HpfsInfoCase{"NeverCheckedClean", {}, {}, HPFS_STATUS_NOT_ACTIVE},
                      HpfsInfoCase{"DirtyWithHotfixesAndBadSectors",
                                   {951782400u, 1234567890u, 0x01 | 0x04, 2},
                                   {40000, 40001, 45000},
                                   HPFS_STATUS_DIRTY | HPFS_STATUS_HOTFIXES},
                      HpfsInfoCase{"MarkedCorruptCheckedOnce",
                                   {0x7FFFFFFFu, 0, 0x08, 0},
                                   {},
                                   HPFS_STATUS_NOT_ACTIVE | HPFS_STATUS_CORRUPT}),
    [](const ::testing::TestParamInfo<HpfsInfoCase>& i) { return std::string(i.param.name); });

// The check page of an HPFS volume: the check's report from enInfoCheck,
// balanced against the decoder; a damaged volume's finding stands in the
// error list with severity 128.
TEST(W32HpfsCheckInfo, ReportAgreesWithTheDecoderAndDamageIsLogged) {
  if (!Have({"sfdisk", "mkfs.fat", "cmp"})) GTEST_SKIP() << "needs sfdisk, mkfs.fat, cmp";
  W32Machine m;
  MakeDisk(m, "7", kSizeH);
  hpfstest::PopOptions opt;
  opt.partSects = kSizeH;
  opt.hiddenSects = kP;
  opt.bad = {40000, 40001};
  const hpfstest::PopLayout layout = hpfstest::PopulateHpfs(m.Img(0), uint64_t{kP} * 512, opt, HpfsFiles());
  const hpfstest::Decoded dec = hpfstest::DecodeHpfs(m.Img(0), uint64_t{kP} * 512, kSizeH);
  ASSERT_TRUE(dec.ok()) << dec.Report();
  uint64_t bytes = 0;
  uint32_t files = 0, dirs = 0;
  // The expected totals come from the decoder's list of what is on the volume, not from the list
  // handed to the populator.
  for (const auto& [path, f] : dec.files) {
    if (f.dir) {
      ++dirs;
    } else {
      ++files;
      bytes += f.size;
    }
  }
  const std::vector<uint8_t> buf = CheckInfoOf(m, FS_HPFS);
  // CheckInfoOf returns an empty buffer when it failed, and the copy below would then read past
  // its end.
  ASSERT_EQ(buf.size(), EN_CHECK_INFO_BYTES);
  hpfs_chkdsk_tag r;
  // Copied into a proper structure, because a byte buffer should not be read through a pointer of
  // another type.
  std::memcpy(&r, buf.data(), sizeof r);
  const uint32_t reserve = std::min(dec.sectsOnVol / 50, 4096u);
  EXPECT_EQ(r.totalSects, dec.sectsOnVol);
  EXPECT_EQ(r.totalBytes, uint64_t{dec.sectsOnVol} * 512);
  EXPECT_EQ(r.freeSects, dec.freeSects - reserve);
  EXPECT_EQ(r.badSects, dec.badList.size());
  EXPECT_EQ(uint64_t{r.usedSects} + r.freeSects + r.badSects, dec.sectsOnVol);
  EXPECT_EQ(r.fileFnodes, files);
  EXPECT_EQ(r.dirFnodes, dirs);
  EXPECT_EQ(r.fileBytes, bytes);
  // Each file and each directory has one fnode, and an fnode is one sector.
  EXPECT_EQ(r.fnodeSects, files + dirs);
  // Data is handed out in whole sectors, so content and slack together must fill them exactly.
  EXPECT_EQ(uint64_t{r.dataSects} * 512, r.fileBytes + r.slackBytes);
  // The bytes past the report are the caller's.
  EXPECT_EQ(buf[sizeof r], 0x5A);

  // The root's fnode names another parent: the check's finding is the
  // result and is logged for the dialog.
  std::vector<uint8_t> fnode = vt::test::ReadSectors(m.Img(0), kP + layout.rootFnode, 1);
  // The engine is closed at this point and opened again below, so the check meets the damaged
  // fnode from the disk and not an earlier reading.
  put_le32(fnode.data(), 28, 77);
  vt::test::WriteSectors(m.Img(0), kP + layout.rootFnode, fnode);
  ASSERT_EQ(m.Open(), 0) << m.Log();
  partition_info_tag* p = vt::test::PartAt(0, kP);
  ASSERT_NE(p, nullptr);
  uint8_t damaged[EN_CHECK_INFO_BYTES];
  // Called directly and not through CheckInfoOf, which demands a result of 0.
  const int rc = enInfoCheck(p, damaged);
  EXPECT_GT(rc, 1000) << m.Log();
  ASSERT_NE(G_pErrorList, nullptr);
  ASSERT_GT(G_pErrorList->GetErrorCount(), 0u);
  KSERROR* last = nullptr;
  // Entries count from 0, so the newest is at the count minus one. The check for a count above
  // zero just before keeps this from wrapping.
  ASSERT_EQ(G_pErrorList->FindError(last, G_pErrorList->GetErrorCount() - 1), 0);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->code, rc);
  EXPECT_EQ(last->severity, 128u);
  m.Close();
  // The independent decoder must still reject the volume: the damage was real, and the check
  // reported it without repairing it.
  EXPECT_FALSE(hpfstest::DecodeHpfs(m.Img(0), uint64_t{kP} * 512, kSizeH).ok());
}

// ---------------------------------------------------------------------------
// NTFS: the check report against ntfsinfo and the files put there by ntfscp.

TEST(W32NtfsCheckInfo, ReportAgreesWithNtfsinfo) {
  // Follows the volume from outside in: it is built and filled in a file of its own, measured with
  // ntfsinfo, copied into the partition and only then given to the engine's check.
  if (!Have({"sfdisk", "mkfs.fat", "ntfsinfo", "ntfscp", "dd", "cmp"}))
    GTEST_SKIP() << "needs sfdisk, mkfs.fat, ntfs-3g tools, dd, cmp";
  W32Machine m;
  constexpr uint32_t kSizeN = 3 * kCyl;
  MakeDisk(m, "7", kSizeN);
  vt::test::NtfsImageLayout shape;
  shape.sectors = kSizeN;
  shape.hiddenSectors = kP;
  shape.label = "NTDATA";
  const std::string vol = m.Path("ntfs.vol");
  ASSERT_EQ(vt::test::MakeNtfs12Image(vol, shape), "");
  // Files too large to stay resident, of sizes that leave slack.
  const std::vector<uint32_t> sizes = {5000, 70000, 123457};
  uint64_t bytes = 0;
  // Each file gets its own letter as content and its own name, FILE0.BIN to FILE2.BIN. The sizes
  // are added up here for the later comparison.
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string src = m.Path("f" + std::to_string(i));
    vt::test::WriteFile(src, std::string(sizes[i], static_cast<char>('a' + i)));
    const auto r = vt::test::Run({"ntfscp", "-f", vol, src, "FILE" + std::to_string(i) + ".BIN"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    bytes += sizes[i];
  }
  const std::string info = vt::test::Run({"ntfsinfo", "-m", vol}).out;
  // Takes the first number matched by the pattern. A missing line gives ~0, a count no volume has,
  // so it cannot be mistaken for a real figure.
  auto num = [&](const char* re) -> uint64_t {
    vt::test::ReGroups mm;
    if (!(mm = vt::test::ReSearch(info, re))) return ~0ull;
    return std::stoull(mm[1]);
  };
  const uint64_t total = num(R"(Volume Size in Clusters: (\d+))");
  const uint64_t free = num(R"(Free Clusters: (\d+))");
  const uint64_t clusterBytes = num(R"(Cluster Size: (\d+))");
  ASSERT_NE(total, ~0ull) << info;
  // Comes after ntfscp and ntfsinfo, which work on a volume at offset 0; the partition gets the
  // finished volume with the files in it.
  ASSERT_EQ(vt::test::Run({"dd", "if=" + vol, "of=" + m.Img(0), "bs=512", "seek=" + std::to_string(kP),
                           "conv=notrunc", "status=none"})
                .status,
            0);
  const std::vector<uint8_t> buf = CheckInfoOf(m, FS_NTFS);
  ASSERT_EQ(buf.size(), EN_CHECK_INFO_BYTES);
  ntfs_chkdsk_tag r;
  std::memcpy(&r, buf.data(), sizeof r);
  EXPECT_EQ(r.ulTotalClusters, total);
  EXPECT_EQ(r.ulFreeClusters, free);
  EXPECT_EQ(r.ulUsedClusters, total - free);
  EXPECT_EQ(r.ullTotalBytes, total * clusterBytes);
  EXPECT_EQ(r.ullFreeBytes, free * clusterBytes);
  EXPECT_EQ(r.ulBadClusters, 0u);
  EXPECT_EQ(r.ulFileCount, sizes.size());
  // The files all lie in the root, so the root is the one directory counted.
  EXPECT_EQ(r.ulDirCount, 1u);
  EXPECT_EQ(r.ullFileBytes, bytes);
  uint64_t clusters = 0;
  // Rounds up to whole clusters. With clusters of 2048 bytes, for example, 5000 bytes need 3
  // clusters and leave 6144 - 5000 = 1144 bytes of slack.
  for (uint32_t s : sizes) clusters += (s + clusterBytes - 1) / clusterBytes;
  EXPECT_EQ(r.ulFileClusters, clusters);
  EXPECT_EQ(r.ullSlackBytes, clusters * clusterBytes - bytes);
  EXPECT_EQ(buf[sizeof r], 0x5A);
}

// ---------------------------------------------------------------------------
// Linux swap: the kind record from the old-format page the test writes,
// which blkid takes for swap; the check leaves the record alone.

struct SwapCase {
  const char* name;
  uint32_t size;                 // partition sectors
  // Page numbers within the partition, at eight sectors a page. Page 0 holds the map itself and is
  // not listed here.
  std::vector<uint32_t> badPages;
};

class W32SwapInfo : public ::testing::TestWithParam<SwapCase> {};

TEST_P(W32SwapInfo, KindRecordFromThePage) {
  const SwapCase& c = GetParam();
  if (!Have({"sfdisk", "mkfs.fat", "blkid", "cmp"})) GTEST_SKIP() << "needs sfdisk, mkfs.fat, blkid, cmp";
  W32Machine m;
  MakeDisk(m, "82", c.size);
  // The map has one bit a page and ends where the signature begins: 4086 bytes of 8 bits are 32688
  // pages at most. One cylinder of 16065 sectors has 2008 whole pages.
  const uint32_t pages = std::min(c.size / 8, 32688u);
  std::vector<uint8_t> page(4096, 0);
  // A set bit marks a usable page. The loop starts at 1 because page 0 is taken by this map, so
  // its bit stays clear.
  for (uint32_t pg = 1; pg < pages; ++pg) page[pg / 8] |= static_cast<uint8_t>(1u << (pg % 8));
  // Page 100, for example, is bit 4 of byte 12.
  for (uint32_t pg : c.badPages) page[pg / 8] &= static_cast<uint8_t>(~(1u << (pg % 8)));
  // The signature fills the last ten bytes of the page, from 4086 to 4095, and is written without
  // a closing zero byte.
  std::memcpy(page.data() + 4086, "SWAP-SPACE", 10);
  vt::test::WriteSectors(m.Img(0), kP, page);
  // An outside judge confirms that the page made here really is swap, before the engine is asked
  // about it.
  const auto probe =
      vt::test::Run({"blkid", "-p", "-o", "export", "-O", std::to_string(uint64_t{kP} * 512), m.Img(0)});
  EXPECT_NE(probe.out.find("TYPE=swap"), std::string::npos) << probe.out << probe.err;
  partition_info_tag* p = CopyAndOpen(m, FS_LINUX_SWAP);
  ASSERT_NE(p, nullptr);
  EN_INFO info;
  ASSERT_EQ(enInfo(p, &info), 0) << m.Log();
  const lswap_info_tag& s = info.swap;
  EXPECT_EQ(info.ucKind, EN_INFO_SWAP);
  EXPECT_EQ(info.ucFilled, 1);
  EXPECT_EQ(s.ulStart, kP);
  EXPECT_EQ(s.ulEnd, kP + c.size - 1);
  EXPECT_EQ(s.ulSize, c.size);
  // 48195 / 16065 = 3 without remainder, so the partition begins at head 0, sector 1 of cylinder
  // 3.
  EXPECT_EQ(s.usStartCyl, kP / kCyl);
  EXPECT_EQ(s.usStartHead, 0);
  EXPECT_EQ(s.usStartSect, 1);
  // Worked out from the last sector, not the one behind it: for one cylinder 64259 / 16065 is
  // still 3, for two cylinders 80324 / 16065 is 4.
  EXPECT_EQ(s.usEndCyl, (kP + c.size - 1) / kCyl);
  EXPECT_EQ(s.usHeads, 255);
  EXPECT_EQ(s.usSectsPerTrack, 63);
  EXPECT_EQ(s.usCylinders, p->pDisk->usCylinders);
  EXPECT_EQ(s.ulSectsPerPage, 8u);
  EXPECT_EQ(s.ulBadSects, 8 * c.badPages.size());
  // The map's own page and the bad pages are taken off the full size: 16065 - 8 = 16057 in the
  // first case and 32130 - 8 - 24 = 32098 in the second. Sectors behind the last whole page stay
  // in this figure.
  EXPECT_EQ(s.ulUsableSects, c.size - 8 - 8 * c.badPages.size());
  // The check of a swap partition has no report: the buffer stays as it was.
  uint8_t buf[EN_CHECK_INFO_BYTES];
  // Filled beforehand, so that even a single byte written by the check would be noticed.
  std::memset(buf, 0x5A, sizeof buf);
  EXPECT_EQ(enInfoCheck(p, buf), 0) << m.Log();
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + sizeof buf), std::vector<uint8_t>(sizeof buf, 0x5A));
  m.Close();
  EXPECT_EQ(vt::test::Run({"cmp", m.Img(0), m.Path("before.img")}).status, 0);
}

// The second case has 4016 pages, and its bad ones sit at the edges and in between: 1 is the first
// page behind the map and 4015 the last of the partition.
INSTANTIATE_TEST_SUITE_P(Table, W32SwapInfo,
                         ::testing::Values(SwapCase{"OneCylinderAllUsable", kCyl, {}},
                                           SwapCase{"TwoCylindersThreeBadPages", 2 * kCyl, {1, 100, 4015}}),
                         [](const ::testing::TestParamInfo<SwapCase>& i) { return std::string(i.param.name); });

}  // namespace
