// The NTFS format through the system formatter with a stand-in formatter
// mapped in: its arguments and standard input as it received them, the
// language's answer, the progress read from its output (full format) or
// climbing while a thread drains it (quick format), its exit code, and the new
// volume judged by ntfsinfo.
#include <algorithm>
#include "tests/support/retext.h"
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "tests/support/fixture.h"
#include "tests/support/ntfs_image.h"
#include "tests/support/test_bridge.h"
#include "tests/winlayer/w32_machine.h"
#include "winlayer/engine/ntformat.h"

namespace {

using vt::test::W32Machine;

constexpr uint32_t kD = 48195, kSizeD = 48195;

// Records its arguments and input, prints percentage lines (one too long to
// be one), writes the prepared volume over the partition when given one,
// lingers, and ends with the code it is told.
constexpr const char* kFormatter = R"(dir=$1; code=$2; vol=$3; img=$4; seek=$5; linger=$6; shift 6
printf '%s\n' "$*" > "$dir/argv"
cat > "$dir/stdin"
printf 'The type of the file system is FAT.\r\n'
printf '12 percent completed.\r57 percent completed.\r1234 percent\r100 percent completed.\r\nFormat complete.\r\n'
if [ -n "$vol" ]; then dd if="$vol" of="$img" bs=512 seek="$seek" conv=notrunc status=none; fi
sleep "$linger"
exit "$code"
)";

struct FormatCase {
  const char* name;
  const char* language;  // Language=
  uint32_t mode;         // bit 0: full format
  const char* code;      // the formatter's exit code
  bool writesVolume;
  const char* label;
  int result;            // -1: any failure of the volume's open
  const char* argv;
  const char* input;
};

class W32FormatRun : public ::testing::TestWithParam<FormatCase> {};

TEST_P(W32FormatRun, FormatterSeesWhatThePartsSay) {
  const FormatCase& c = GetParam();
  for (const char* t : {"sfdisk", "mkfs.fat", "ntfsinfo", "dd", "sh"})
    if (!vt::test::HaveTool(t)) GTEST_SKIP() << "needs " << t;
  W32Machine m;
  vt::test::MakeSparseImage(m.Img(0), 64ull << 20);
  vt::test::Sfdisk(m.Img(0), "start=63, size=48132, type=6, bootable\nstart=48195, size=48195, type=6\n");
  ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "16", "--offset", "63", m.Img(0), "24066"}).status, 0);
  ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "16", "-n", "DATA", "--offset", std::to_string(kD), m.Img(0), "24097"}).status, 0);
  vt::test::NtfsImageLayout shape;
  shape.sectors = kSizeD;
  shape.hiddenSectors = kD;
  shape.label = "NEW";
  const std::string vol = m.Path("ntfs.vol");
  ASSERT_EQ(vt::test::MakeNtfs12Image(vol, shape), "");
  const std::string script = m.Path("format.sh");
  vt::test::WriteFile(script, kFormatter);
  m.machineLines = std::string("Language=") + c.language + "\n";
  w32MapProgramForTesting("format.com", {"sh", script, m.Root(), c.code, c.writesVolume ? vol : "", m.Img(0),
                                         std::to_string(kD), (c.mode & 1) ? "0" : "0.3"});
  const std::string before = vt::test::Sha256(m.Img(0));

  ASSERT_EQ(m.Open(), 0) << m.Log();
  partition_info_tag* d = vt::test::PartAt(0, kD);
  ASSERT_NE(d, nullptr);
  std::vector<uint32_t> percents;
  int rc = 0;
  {
    vt::test::TestBridge bridge;
    rc = ntFormatNtfs(d, c.label, c.mode);
    for (const vt::test::BridgeCall& call : bridge.Calls())
      if (call.slot == "Progress") percents.push_back(call.progress.bPercent);
  }
  m.Close();
  w32MapProgramForTesting("format.com", {});
  const std::string log = m.Log();

  EXPECT_EQ(vt::test::ReadFile(m.Path("argv")), std::string(c.argv) + "\n");
  EXPECT_EQ(vt::test::ReadFile(m.Path("stdin")), c.input);
  if (c.result >= 0)
    EXPECT_EQ(rc, c.result) << log;
  else
    EXPECT_NE(rc, 0) << log;
  if (c.mode & 1) {
    // The bar follows the output's percentages (the four-digit number is
    // none): it reaches 57 and then 100, never goes back and never past 100.
    ASSERT_FALSE(percents.empty()) << log;
    EXPECT_NE(std::find(percents.begin(), percents.end(), 57u), percents.end()) << log;
    EXPECT_EQ(percents.back(), 100u) << log;
    for (size_t i = 1; i < percents.size(); ++i) EXPECT_GE(percents[i], percents[i - 1]) << log;
    EXPECT_NE(log.find("\r57 percent completed.\r"), std::string::npos) << log;
    EXPECT_NE(log.find("ntFormatNtfs: done reading console app"), std::string::npos) << log;
  } else {
    // A percent a step while the formatter runs, never past 100; the scope's
    // end fills the bar.
    ASSERT_GE(percents.size(), 3u) << log;
    EXPECT_EQ(percents.back(), 100u) << log;
    percents.pop_back();
    for (size_t i = 1; i < percents.size(); ++i) {
      EXPECT_GE(percents[i], percents[i - 1]) << log;
      EXPECT_LE(percents[i], percents[i - 1] + 1) << log;
    }
    EXPECT_GE(percents.back(), 2u) << log;
    EXPECT_LE(percents.back(), 100u) << log;
    EXPECT_NE(log.find("Timeout expired (percent done = 0)"), std::string::npos) << log;
    EXPECT_NE(log.find("Format complete."), std::string::npos) << log;
    EXPECT_NE(log.find("ntFormatCaptureStdout: done reading console app."), std::string::npos) << log;
  }
  if (c.writesVolume) {
    const std::string out = m.Path("out.vol");
    ASSERT_EQ(vt::test::Run({"dd", "if=" + m.Img(0), "of=" + out, "bs=512", "skip=" + std::to_string(kD),
                   "count=" + std::to_string(kSizeD), "status=none"})
                  .status,
              0);
    const vt::test::RunResult info = vt::test::Run({"ntfsinfo", "-m", out});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Volume Name: NEW"), std::string::npos) << info.out;
  } else {
    EXPECT_EQ(vt::test::Sha256(m.Img(0)), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, W32FormatRun,
    ::testing::Values(
        FormatCase{"GermanFull", "0x0407", 1, "0", true, "NEW", 0, "D: /FS:ntfs", "DATA\r\nj\r\nNEW\r\n"},
        FormatCase{"FrenchQuickNoVolume", "0x040C", 0, "0", false, nullptr, -1, "D: /FS:ntfs /Q",
                   "DATA\r\no\r\n\r\n"},
        FormatCase{"PortugueseFailedExit", "0x0816", 1, "4", true, "NEW", 10004, "D: /FS:ntfs",
                   "DATA\r\ns\r\nNEW\r\n"},
        FormatCase{"JapaneseQuickFailedExit", "0x0411", 0, "5", false, "X", 10005, "D: /FS:ntfs /Q",
                   "DATA\r\ny\r\nX\r\n"}),
    [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

TEST(W32Pipes, EndsAndBrokenPipes) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(w, "abc", 3, &n, nullptr));
  EXPECT_EQ(n, 3u);
  EXPECT_FALSE(ReadFile(w, nullptr, 0, &n, nullptr));  // the wrong end
  ASSERT_TRUE(CloseHandle(w));
  char buf[8] = {};
  ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "abc");
  // The data read and every writer gone: the pipe has ended.
  EXPECT_FALSE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), w32err::kBrokenPipe);
  ASSERT_TRUE(CloseHandle(r));
  // A reader gone: the write fails, and the program lives on.
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  ASSERT_TRUE(CloseHandle(r));
  EXPECT_FALSE(WriteFile(w, "abc", 3, &n, nullptr));
  EXPECT_EQ(GetLastError(), w32err::kBrokenPipe);
  ASSERT_TRUE(CloseHandle(w));
}

// The converter and any other program the machine does not have fail as a
// missing program does; format.com (and chkdsk.exe) are the machine's own.
TEST(W32Pipes, UnmappedProgramsDoNotStart) {
  for (const char* text : {"C:\\WINNT\\system32\\CONVERT.EXE D: /FS:NTFS /V", "defrag.exe C:"}) {
    std::string line = text;
    STARTUPINFOA si{};
    PROCESS_INFORMATION pi{};
    EXPECT_FALSE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, 1, 0, nullptr, nullptr, &si, &pi)) << text;
    EXPECT_EQ(GetLastError(), w32err::kFileNotFound) << text;
  }
  EXPECT_EQ(WinExec("CONVERT.EXE  D: /FS:NTFS /V", 1), w32err::kFileNotFound);
}

}  // namespace
