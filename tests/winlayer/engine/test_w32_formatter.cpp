// The machine's own "format.com": the NTFS format of the Windows programs
// runs our formatter (vtformat) over the engine's NTFS writer.  Judged by
// ntfs-3g (probe, ntfsinfo) and sfdisk; a refused or impossible format leaves
// the disk image byte for byte as it was.
#include <algorithm>
#include "tests/support/retext.h"
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "tests/support/fixture.h"
#include "tests/support/ntfs_image.h"
#include "tests/support/sfdisk_json.h"
#include "tests/support/test_bridge.h"
#include "tests/winlayer/w32_machine.h"
#include "winlayer/engine/ntformat.h"

namespace {

using vt::test::RunResult;
using vt::test::W32Machine;

// Disk 0: C: (FAT16, active) and D: behind it, both ending on cylinders.
constexpr uint32_t kC = 63, kSizeC = 48132, kD = 48195, kSizeD = 32130;

// Each test asks this first and skips, rather than fails, on a machine without the tools. The
// first tool not found ends the search.
bool HaveTools() {
  for (const char* t : {"sfdisk", "mkfs.fat", "mlabel", "ntfsinfo", "ntfs-3g.probe", "cmp", "dd"})
    if (!vt::test::HaveTool(t)) return false;
  return true;
}

// D: as the test wants it before the format.
enum class Before { kFatLabelled, kFatUnlabelled, kNtfs, kTooSmallFat };

// A partition below the NTFS minimum that still ends on a cylinder needs
// small cylinders: 16 heads of 63 sectors, CHS fields written to match.
constexpr uint32_t kSmallHeads = 16, kSmallCyl = kSmallHeads * 63;
// C: runs from sector 63 to 47375, the end of cylinder 46 at 1008 sectors a cylinder. D: starts
// right behind it at 47376 and takes four cylinders, 4032 sectors or about 2 MB.
constexpr uint32_t kSmallSizeC = 47 * kSmallCyl - kC, kSmallD = 47 * kSmallCyl, kSmallSizeD = 4 * kSmallCyl;

// Writes the three CHS bytes of sector `lba` at `at`, for the small geometry alone. Sector 47376
// is cylinder 47, head 0, sector 1 and gives 00 01 2F; D:'s last sector 51407 is cylinder 50, head
// 15, sector 63 and gives 0F 3F 32. Sectors count from 1, heads and cylinders from 0.
void PutChs(std::vector<uint8_t>& mbr, size_t at, uint32_t lba) {
  const uint32_t cyl = lba / kSmallCyl, head = lba / 63 % kSmallHeads, sect = lba % 63 + 1;
  mbr[at] = static_cast<uint8_t>(head);
  // The middle byte holds the sector in its low six bits and bits 8 and 9 of the cylinder in its
  // top two. The cylinders of the small disk stay below 256, so those two bits are zero here.
  mbr[at + 1] = static_cast<uint8_t>(sect | (cyl >> 8 & 3) << 6);
  mbr[at + 2] = static_cast<uint8_t>(cyl);
}

// Partitions disk 0, always formats C: as FAT16 and then fills D: as `before` asks. It has to run
// before the machine is opened, as it may also set the disk's geometry lines. It returns void
// because the ASSERT macros leave a function without a value.
void MakeDisk(W32Machine& m, Before before) {
  // 40 MB are 81920 sectors. The larger layout ends at sector 80324, so the image reaches past D:
  // with either pair of sizes.
  vt::test::MakeSparseImage(m.Img(0), 40ull << 20);
  const bool small = before == Before::kTooSmallFat;
  const uint32_t sizeC = small ? kSmallSizeC : kSizeC, startD = small ? kSmallD : kD;
  const uint32_t sizeD = small ? kSmallSizeD : kSizeD;
  // The entry starts as type 6 for the FAT cases, so that a test can see the format change it to
  // 7. The NTFS case has type 7 from the start.
  const char* typeD = before == Before::kNtfs ? "7" : "6";
  vt::test::Sfdisk(m.Img(0), "start=" + std::to_string(kC) + ", size=" + std::to_string(sizeC) +
                                 ", type=6, bootable\nstart=" + std::to_string(startD) + ", size=" +
                                 std::to_string(sizeD) + ", type=" + typeD + "\n");
  // The machine's geometry and the CHS fields of the table must tell the same story, so both are
  // changed together: the lines for the machine first, then the two entries in the sector on disk.
  if (small) {
    m.diskLines[0] = "Heads=" + std::to_string(kSmallHeads) + "\nSectorsPerTrack=63";
    std::vector<uint8_t> mbr = vt::test::ReadSectors(m.Img(0), 0, 1);
    // The partition table starts at 0x1BE with 16 bytes an entry, and just the first two are in
    // use. Within an entry, the start sector is at byte 8 and the size at byte 12, both
    // little-endian.
    for (size_t e = 0x1BE; e < 0x1BE + 2 * 16; e += 16) {
      // The top byte is widened to unsigned before the shift, because a value of 0x80 or more
      // shifted by 24 would not fit a signed int.
      const uint32_t start = mbr[e + 8] | mbr[e + 9] << 8 | mbr[e + 10] << 16 | uint32_t{mbr[e + 11]} << 24;
      const uint32_t size = mbr[e + 12] | mbr[e + 13] << 8 | mbr[e + 14] << 16 | uint32_t{mbr[e + 15]} << 24;
      PutChs(mbr, e + 1, start);
      // The CHS end names the last sector inside the partition, hence the minus one: 47376 + 4032
      // - 1 = 51407.
      PutChs(mbr, e + 5, start + size - 1);
    }
    vt::test::WriteSectors(m.Img(0), 0, mbr);
  }
  // mkfs.fat takes its offset in sectors but its size in blocks of 1024 bytes, so the sector count
  // is halved. For the larger layout 48132 sectors become 24066 blocks.
  ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "16", "--offset", std::to_string(kC), m.Img(0),
                           std::to_string(sizeC / 2)})
                .status,
            0);
  // The old NTFS volume is built in a file of its own and then laid over D:. Its hidden sector
  // count has to be D:'s start, as the volume will lie there. The early return keeps mkfs.fat from
  // writing over it.
  if (before == Before::kNtfs) {
    vt::test::NtfsImageLayout shape;
    shape.sectors = kSizeD;
    shape.hiddenSectors = kD;
    shape.label = "OLDNTFS";
    const std::string vol = m.Path("old.vol");
    ASSERT_EQ(vt::test::MakeNtfs12Image(vol, shape), "");
    // conv=notrunc matters: without it dd would cut the image off behind the copied volume.
    ASSERT_EQ(vt::test::Run({"dd", "if=" + vol, "of=" + m.Img(0), "bs=512", "seek=" + std::to_string(kD),
                             "conv=notrunc", "status=none"})
                  .status,
              0);
    return;
  }
  // FAT16 needs at least 4085 clusters, more than the 4032 sectors of the small D:, so that one is
  // made FAT12.
  std::vector<std::string> mkfs{"mkfs.fat", "-F", before == Before::kTooSmallFat ? "12" : "16"};
  if (before != Before::kFatUnlabelled) mkfs.insert(mkfs.end(), {"-n", "DATA"});
  mkfs.insert(mkfs.end(), {"--offset", std::to_string(startD), m.Img(0), std::to_string(sizeD / 2)});
  ASSERT_EQ(vt::test::Run(mkfs).status, 0);
}

// Partition D: copied out (ntfs-3g's tools want the volume at offset 0).
std::string VolumeOfD(const W32Machine& m) {
  const std::string out = m.Path("d.vol");
  // With bs=512, skip and count are plain sector numbers. A failure is noted with EXPECT because
  // the function has to return a path.
  EXPECT_EQ(vt::test::Run({"dd", "if=" + m.Img(0), "of=" + out, "bs=512", "skip=" + std::to_string(kD),
                           "count=" + std::to_string(kSizeD), "status=none"})
                .status,
            0);
  return out;
}

// The same image, byte for byte, as the copy taken before.
void ExpectUnchanged(const W32Machine& m, const std::string& copy) {
  // cmp exits with 0 only when content and length are both the same, and its output names the
  // first difference.
  const RunResult r = vt::test::Run({"cmp", copy, m.Img(0)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Call this after the test's own changes to the image and before the step under test, since
// ExpectUnchanged compares against this moment.
std::string Copy(const W32Machine& m) {
  const std::string copy = m.Path("before.img");
  EXPECT_EQ(vt::test::Run({"cp", "--sparse=always", m.Img(0), copy}).status, 0);
  return copy;
}

// ---------------------------------------------------------------------------
// ntFormatNtfs with the machine's formatter on a partition of the machine.

struct FormatCase {
  // Becomes the last part of the test's name, so it may hold no spaces or punctuation.
  const char* name;
  Before before;
  const char* language;
  uint32_t mode;  // bit 0: full format
  // Null asks for a volume without a label; the test then expects an empty volume name.
  const char* label;
  const char* badSectors;  // BadSectors= of disk 0, or empty
};

class W32OwnFormatter : public ::testing::TestWithParam<FormatCase> {};

// Formats D: through the engine, then judges the result from outside: progress and log first, next
// the partition table and C:, and last the volume itself through the ntfs-3g tools.
TEST_P(W32OwnFormatter, WritesAnNtfs12VolumeOthersAccept) {
  const FormatCase& c = GetParam();
  if (!HaveTools()) GTEST_SKIP() << "needs sfdisk, mtools, dosfstools and ntfs-3g";
  W32Machine m;
  MakeDisk(m, c.before);
  m.machineLines = std::string("Language=") + c.language + "\nBusyDrives=C\n";
  // This replaces the disk's lines altogether. MakeDisk sets some just for the small disk, which
  // no case of this table uses.
  if (*c.badSectors) m.diskLines[0] = std::string("BadSectors=") + c.badSectors;
  // Taken before the format, to show afterwards that nothing spilled over into the neighbouring
  // partition.
  const std::vector<uint8_t> c0 = vt::test::ReadSectors(m.Img(0), kC, kSizeC);
  ASSERT_EQ(m.Open(), 0) << m.Log();
  partition_info_tag* d = vt::test::PartAt(0, kD);
  ASSERT_NE(d, nullptr);
  std::vector<uint32_t> percents;
  // Starts at a value that is not success, so the check for 0 can pass only through the call's own
  // result.
  int rc = -1;
  {
    // The bridge lives just for the call. The percentages are copied out before the block ends and
    // the bridge goes with its record.
    vt::test::TestBridge bridge;
    rc = ntFormatNtfs(d, c.label, c.mode);
    for (const vt::test::BridgeCall& call : bridge.Calls())
      if (call.slot == "Progress") percents.push_back(call.progress.bPercent);
  }
  m.Close();
  const std::string log = m.Log();
  ASSERT_EQ(rc, 0) << log;
  ASSERT_FALSE(percents.empty()) << log;
  EXPECT_EQ(percents.back(), 100u) << log;
  // The bar may stand still but must not run backwards.
  for (size_t i = 1; i < percents.size(); ++i) EXPECT_GE(percents[i], percents[i - 1]) << log;
  if (c.mode & 1) {
    // The full format's bar follows the formatter's own percentages.
    EXPECT_NE(log.find(" percent completed."), std::string::npos) << log;
    // Values strictly between 0 and 100 are counted, so a bar that just jumps from start to end
    // fails. A quick format is not held to this.
    EXPECT_GE(std::count_if(percents.begin(), percents.end(), [](uint32_t p) { return p > 0 && p < 100; }), 2)
        << log;
  }
  EXPECT_NE(log.find("Format complete"), std::string::npos) << log;

  // The partition is typed NTFS, the table otherwise as it was, and C:'s
  // bytes are untouched.
  const std::vector<vt::test::SfdiskPart> parts = vt::test::SfdiskJson(m.Img(0));
  // D: must be type 7 whichever type it began with, and C: must still be type 6 and bootable.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], (vt::test::SfdiskPart{kC, kSizeC, 6, true}));
  EXPECT_EQ(parts[1], (vt::test::SfdiskPart{kD, kSizeD, 7, false}));
  EXPECT_EQ(vt::test::ReadSectors(m.Img(0), kC, kSizeC), c0);

  const std::string vol = VolumeOfD(m);
  const RunResult probe = vt::test::Run({"ntfs-3g.probe", "--readwrite", vol});
  EXPECT_EQ(probe.status, 0) << probe.out << probe.err;
  const RunResult info = vt::test::Run({"ntfsinfo", "-m", vol});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("Volume Version: 1.2"), std::string::npos) << info.out;
  // The line break is part of the search text, so the name is compared to its end: "NEU" would not
  // match "NEUER", and a null label matches only an empty name.
  const std::string name = std::string("Volume Name: ") + (c.label ? c.label : "") + "\n";
  EXPECT_NE(info.out.find(name), std::string::npos) << info.out;
}

// Between them the cases take both modes, FAT and NTFS as the old content, and a label of exactly
// 32 characters. The bad sectors 60000 to 60007 of disk 0 lie inside D:, 11805 sectors behind its
// start.
INSTANTIATE_TEST_SUITE_P(
    Table, W32OwnFormatter,
    ::testing::Values(FormatCase{"GermanFullOverLabelledFat", Before::kFatLabelled, "0x0407", 1, "NEU", ""},
                      FormatCase{"FrenchQuickNoLabel", Before::kFatUnlabelled, "0x040C", 0, nullptr, ""},
                      FormatCase{"EnglishQuickOverNtfs", Before::kNtfs, "0x0409", 0, "Daten 2", ""},
                      FormatCase{"PortugueseFullLongestLabel", Before::kFatUnlabelled, "0x0816", 1,
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", ""},
                      // Bad sectors in the data area: the full format's test
                      // finds them and the volume still passes.
                      FormatCase{"ItalianFullOverBadSectors", Before::kFatLabelled, "0x0410", 1, "BAD",
                                 "60000-60007"}),
    [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Formats that must not happen: ntFormatNtfs fails and the image stays as it
// was.

enum class Refusal { kTooSmall, kStaleCurrentLabel, kFormatterMissing, kLabelWithLineBreak };

struct RefusedCase {
  const char* name;
  // Decides how the test spoils the format: a smaller partition, a label changed on disk, a
  // missing program or a label with a line break.
  Refusal why;
  int result;
  const char* logged;  // what the debug log shows of the refusal
};

class W32OwnFormatterRefuses : public ::testing::TestWithParam<RefusedCase> {};

// The order counts here: the disk is laid out, the engine reads it, the obstacle is put in place
// where it needs an open engine, and only then is the comparison copy taken.
TEST_P(W32OwnFormatterRefuses, LeavesTheImageAsItWas) {
  const RefusedCase& c = GetParam();
  if (!HaveTools()) GTEST_SKIP() << "needs sfdisk, mtools, dosfstools and ntfs-3g";
  W32Machine m;
  MakeDisk(m, c.why == Refusal::kTooSmall ? Before::kTooSmallFat : Before::kFatLabelled);
  m.machineLines = "BusyDrives=C\n";
  // Points the program name at a path inside the machine's directory where the test has put no
  // file, so starting it must fail.
  if (c.why == Refusal::kFormatterMissing) w32MapProgramForTesting("format.com", {m.Path("no-such-formatter")});
  ASSERT_EQ(m.Open(), 0) << m.Log();
  partition_info_tag* p = vt::test::PartAt(0, c.why == Refusal::kTooSmall ? kSmallD : kD);
  ASSERT_NE(p, nullptr);
  // The engine read "DATA" when it was opened and keeps it in its record, while the disk now says
  // "OTHER". mlabel wants the volume's place in bytes after the @@, here 48195 * 512 = 24675840.
  if (c.why == Refusal::kStaleCurrentLabel) {
    // Relabelled behind the engine's back: the label it sends is wrong.
    ASSERT_STREQ(p->szLabel, "DATA");
    ASSERT_EQ(vt::test::Run({"mlabel", "-i", m.Img(0) + "@@" + std::to_string(kD * 512ull), "::OTHER"}).status, 0);
  }
  // Comes after the relabelling, so that change is part of the copy and does not count as damage
  // by the format.
  const std::string copy = Copy(m);
  const int rc = ntFormatNtfs(p, c.why == Refusal::kLabelWithLineBreak ? "NEW\r\nX" : "NEW", 0);
  m.Close();
  // The mapping is not made through the machine object, so closing the machine is not relied on to
  // end it. It is withdrawn here for each case, set or not, before the results are judged.
  w32MapProgramForTesting("format.com", {});
  const std::string log = m.Log();
  EXPECT_EQ(rc, c.result) << log;
  EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  ExpectUnchanged(m, copy);
}

// Each refusal has its own result and its own log text, and both are checked, so a format that
// fails for another reason does not pass as the expected one.
INSTANTIATE_TEST_SUITE_P(
    Table, W32OwnFormatterRefuses,
    ::testing::Values(
        RefusedCase{"TooSmallPartition", Refusal::kTooSmall, 10004, "Partition is too small; can not format (error 1048)"},
        RefusedCase{"StaleCurrentLabel", Refusal::kStaleCurrentLabel, 10005, "not the volume's label"},
        RefusedCase{"FormatterMissing", Refusal::kFormatterMissing, 10002, "Error 2 creating a child process."},
        // The break would hand the formatter an answer of its own; nothing
        // is started.
        RefusedCase{"LabelWithLineBreak", Refusal::kLabelWithLineBreak, 4, "label holds a control character"}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// The formatter run directly: its command line and its answers.

struct DirectCase {
  const char* name;
  const char* language;
  std::vector<std::string> args;
  // What the program reads from standard input, one answer a line: for a labelled drive the
  // current label, then yes or no, then the new label.
  const char* input;
  int exitCode;
};

class W32FormatterProgram : public ::testing::TestWithParam<DirectCase> {};

// Runs vtformat as a process of its own, without the engine in between, so command lines and
// answers can be tried that ntFormatNtfs would not send.
TEST_P(W32FormatterProgram, RefusesAndChangesNothing) {
  const DirectCase& c = GetParam();
  if (!HaveTools()) GTEST_SKIP() << "needs sfdisk, mtools, dosfstools and ntfs-3g";
  W32Machine m;
  MakeDisk(m, Before::kFatLabelled);
  m.machineLines = std::string("Language=") + c.language + "\nBusyDrives=C\n";
  // Stands where the other tests call Open, as no engine call follows. The machine's lines are set
  // before it.
  m.Ready();
  const std::string copy = Copy(m);
  std::vector<std::string> argv{vt::test::BinDir() + "/vtformat"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const RunResult r = vt::test::Run(argv, c.input);
  m.Close();
  EXPECT_EQ(r.status, c.exitCode) << r.out << r.err;
  // A refusal must also say something on standard output, not just end with a code.
  EXPECT_FALSE(r.out.empty());
  ExpectUnchanged(m, copy);
}

// The exit codes fall into three groups: 1 for a command line that is not accepted, 4 for a drive
// that does not exist, 5 for a dialogue that does not lead to a format. On the German system "y"
// is not a yes. The label of 33 characters is one too long, and the input ends before another can
// be given.
INSTANTIATE_TEST_SUITE_P(
    Table, W32FormatterProgram,
    ::testing::Values(
        DirectCase{"AnswerNo", "0x0409", {"D:", "/FS:NTFS", "/Q"}, "DATA\r\nn\r\nNEW\r\n", 5},
        DirectCase{"EnglishYesOnAGermanSystem", "0x0407", {"d:", "/fs:ntfs"}, "DATA\r\ny\r\nNEW\r\n", 5},
        DirectCase{"WrongCurrentLabel", "0x0409", {"D:", "/FS:NTFS"}, "DATEN\r\ny\r\nNEW\r\n", 5},
        DirectCase{"InputEndsBeforeTheAnswer", "0x0409", {"D:", "/FS:NTFS", "/Q"}, "DATA\r\n", 5},
        DirectCase{"LabelTooLongThenNoMore", "0x0409", {"D:", "/FS:NTFS", "/Q"},
                   "DATA\r\ny\r\nABCDEFGHIJKLMNOPQRSTUVWXYZ0123456\r\n", 5},
        DirectCase{"NoSuchDrive", "0x0409", {"Q:", "/FS:NTFS", "/Q"}, "y\r\n\r\n", 4},
        DirectCase{"OtherFileSystem", "0x0409", {"D:", "/FS:FAT", "/Q"}, "DATA\r\ny\r\n\r\n", 1},
        DirectCase{"NoFileSystemSwitch", "0x0409", {"D:"}, "DATA\r\ny\r\n\r\n", 1},
        DirectCase{"NoDrive", "0x0409", {"/FS:NTFS"}, "DATA\r\ny\r\n\r\n", 1},
        DirectCase{"UnknownSwitch", "0x0409", {"D:", "/FS:NTFS", "/V:NEW"}, "DATA\r\ny\r\n\r\n", 1}),
    [](const ::testing::TestParamInfo<DirectCase>& i) { return std::string(i.param.name); });

}  // namespace

// ---------------------------------------------------------------------------
// enFormat of the Windows build: NTFS goes to the system's formatter, and the
// caller's record takes the new volume without the disks being read again;
// every other file system is the engine's own writer's.

#include "engine/core/ops/enops.h"
#include "winlayer/engine/eninfo.h"

namespace {

struct EnFormatCase {
  const char* name;
  Before before;
  const char* label;
};

class W32EnFormatNtfs : public ::testing::TestWithParam<EnFormatCase> {};

// Checks the same format from two sides: the caller's record right after enFormat, with no
// reopening in between, and the volume on disk as ntfsinfo sees it.
TEST_P(W32EnFormatNtfs, RunsTheFormatterAndTheRecordFollows) {
  const EnFormatCase& c = GetParam();
  if (!HaveTools()) GTEST_SKIP() << "needs sfdisk, mtools, dosfstools and ntfs-3g";
  W32Machine m;
  MakeDisk(m, c.before);
  m.machineLines = "BusyDrives=C\n";
  ASSERT_EQ(m.Open(), 0) << m.Log();
  partition_info_tag* d = vt::test::PartAt(0, kD);
  ASSERT_NE(d, nullptr);
  // Kept from before the format, because the letter must survive it and is also what the command
  // line in the log has to name.
  const char letter = d->cDriveLetter;
  ASSERT_EQ(enFormat(d, FS_NTFS, c.label, 0), 0) << m.Log();
  // The same record, as the formatter left the disk.
  EXPECT_EQ(d->ucType, 0x07);
  EXPECT_EQ(d->ucFsType, FS_NTFS);
  EXPECT_EQ(d->cDriveLetter, letter);
  EXPECT_STREQ(d->szLabel, c.label ? c.label : "");
  EXPECT_EQ(d->ulFlags & PI_UNREADABLE, 0u);
  EXPECT_NE(d->ulFlags & PI_CAN_CHECK, 0u);
  // Taken while the engine is still open, to be compared with ntfsinfo's figure after the close.
  const uint32_t freeSects = d->ulFree;
  EN_INFO info;
  ASSERT_EQ(enInfo(d, &info), 0) << m.Log();
  EXPECT_EQ(info.ucKind, EN_INFO_NTFS);
  EXPECT_STREQ(info.volume.szLabel, c.label ? c.label : "");
  m.Close();
  const std::string log = m.Log();
  // A mode of 0 must show up as /Q on the command line.
  EXPECT_NE(log.find(std::string("format.com ") + letter + ": /FS:ntfs /Q"), std::string::npos) << log;
  EXPECT_NE(log.find("ntFormatNtfs complete: ksRet = 0"), std::string::npos) << log;

  const std::vector<vt::test::SfdiskPart> parts = vt::test::SfdiskJson(m.Img(0));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1], (vt::test::SfdiskPart{kD, kSizeD, 7, false}));
  const std::string vol = VolumeOfD(m);
  const RunResult info3g = vt::test::Run({"ntfsinfo", "-m", vol});
  ASSERT_EQ(info3g.status, 0) << info3g.err;
  vt::test::ReGroups fm;
  ASSERT_TRUE((fm = vt::test::ReSearch(info3g.out, R"(Free Clusters: (\d+))"))) << info3g.out;
  vt::test::ReGroups cm;
  ASSERT_TRUE((cm = vt::test::ReSearch(info3g.out, R"(Cluster Size: (\d+))"))) << info3g.out;
  // The record counts free space in sectors and ntfsinfo in clusters. With clusters of 2048 bytes,
  // for example, the factor is 4, and 1000 free clusters would be 4000 sectors.
  EXPECT_EQ(uint64_t{freeSects}, std::stoull(fm[1]) * (std::stoull(cm[1]) / 512));
}

// The first case must change the partition type and take a new label; in the second the old label
// "OLDNTFS" has to vanish from the record and the disk.
INSTANTIATE_TEST_SUITE_P(Table, W32EnFormatNtfs,
                         ::testing::Values(EnFormatCase{"OverLabelledFat", Before::kFatLabelled, "NEWNTFS"},
                                           EnFormatCase{"OverNtfsNoLabel", Before::kNtfs, nullptr}),
                         [](const ::testing::TestParamInfo<EnFormatCase>& i) { return std::string(i.param.name); });

// FAT stays the engine's own writer's; an NTFS format of a partition without
// a letter fails before anything is started and the record stays as it was.
TEST(W32EnFormat, FatIsTheEnginesAndNoLetterNoFormat) {
  if (!HaveTools() || !vt::test::HaveTool("fsck.fat")) GTEST_SKIP() << "needs sfdisk, dosfstools and ntfs-3g";
  W32Machine m;
  MakeDisk(m, Before::kFatLabelled);
  m.machineLines = "BusyDrives=C\n";
  ASSERT_EQ(m.Open(), 0) << m.Log();
  partition_info_tag* d = vt::test::PartAt(0, kD);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(enFormat(d, FS_FAT, "FATNEW", 0), 0) << m.Log();
  EXPECT_EQ(d->ucFsType, FS_FAT);
  // Noted after the FAT format, since the refused NTFS format must leave this type in place.
  const uint8_t fatType = d->ucType;
  // Holds the new FAT volume, so the comparison at the end concerns the NTFS attempt and what
  // follows it.
  const std::string copy = Copy(m);
  const char letter = d->cDriveLetter;
  const uint32_t flags = d->ulFlags;
  // The letter is taken away in the record alone and the disk is not touched. Letter, flag and
  // their old values belong together, and both are put back before the machine is closed.
  d->cDriveLetter = '*';
  d->ulFlags &= ~PI_OS_LETTER;
  EXPECT_NE(enFormat(d, FS_NTFS, "X", 0), 0);
  EXPECT_EQ(d->ucFsType, FS_FAT);
  EXPECT_EQ(d->ucType, fatType);
  d->cDriveLetter = letter;
  d->ulFlags = flags;
  m.Close();
  // The log spans both formats, so this also shows that the FAT format started no outside program.
  EXPECT_EQ(m.Log().find("CommandLine"), std::string::npos) << m.Log();
  ExpectUnchanged(m, copy);
  const std::string vol = m.Path("fat.vol");
  vt::test::Run({"dd", "if=" + m.Img(0), "of=" + vol, "bs=512", "skip=" + std::to_string(kD),
                 "count=" + std::to_string(kSizeD), "status=none"});
  const RunResult fsck = vt::test::Run({"fsck.fat", "-n", vol});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  // MTOOLSRC=/dev/null keeps the user's own mtools settings from changing the outcome.
  const RunResult label = vt::test::Run({"env", "MTOOLSRC=/dev/null", "mlabel", "-s", "-i", vol, "::"});
  EXPECT_NE(label.out.find("FATNEW"), std::string::npos) << label.out << label.err;
}

}  // namespace
