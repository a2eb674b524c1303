// The cost of the boot-time path itself: a boot whose batch changes nothing
// reads and writes the files of C: (the batch file, the hives) through the
// machine's own FAT reader, without starting a tool for each access, and
// leaves the disk it names byte for byte as it was, reading none of the
// partition's data (the machine's disk fails those reads).  Every mtools program the
// boot could start is wrapped by a script that writes its name to a log.
// Judged by the log, sha256 of the untouched image, sfdisk --verify, fsck.fat
// -n of C:, the batch file's mark and hivexget of BootExecute.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace {

using vt::test::RunResult;
using vt::test::TempDir;

constexpr uint64_t kC = 16065;  // sectors per cylinder (255 x 63)
const std::string kC0 = "@@32256";
const std::string kSessionManager = "ControlSet001\\Control\\Session Manager";
const std::string kBatch = "C:\\WINNT\\system32\\KS_VT40.KSB";
const char* const kTools[] = {"mdir", "mcopy", "mattrib", "minfo", "mtype", "mdel", "mren", "mmove", "mmd", "mrd"};

std::string N(uint64_t v) { return std::to_string(v); }

class BootPath : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mcopy", "mdir", "fsck.fat", "sfdisk", "hivexsh", "hivexget", "sha256sum", "dd"})
      if (!vt::test::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
    m_ = t_ / "m";
    RunResult r = vt::test::Run({vt::test::BinDir() + "/ntmachine", "new", m_, "--disk", "64M", "--disk", "320M"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string Img(int d) const { return m_ + "/disk" + N(d) + ".img"; }

  // The batch (header, the table snapshot, the lines) and BootExecute naming autovtnt.
  void Arm(const std::vector<std::string>& snapshot, const std::vector<std::string>& ops) {
    std::string text = "VantorelBatch Version:4.0    FileCreated: 12/17/26 09:00:00\r\n\r\n";
    for (const auto& l : snapshot) text += l + "\r\n";
    text += "\r\n";
    for (const auto& l : ops) text += l + "\r\n";
    const std::string host = t_ / "batch";
    vt::test::WriteFile(host, text);
    RunResult r = vt::test::Run({"mcopy", "-o", "-i", Img(0) + kC0, host, "::/WINNT/system32/KS_VT40.KSB"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string system = t_ / "SYSTEM";
    r = vt::test::Run({"mcopy", "-n", "-i", Img(0) + kC0, "::/WINNT/system32/config/SYSTEM", system});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string hex;
    char b[8];
    for (const std::string& e : {std::string("autocheck autochk *"), "autocheck autovtnt /bat=" + kBatch}) {
      for (char c : e + '\0') {
        std::snprintf(b, sizeof b, "%02x,00,", static_cast<unsigned char>(c));
        hex += b;
      }
    }
    hex += "00,00";
    r = vt::test::Run({"hivexsh", "-w", system},
                      "cd " + kSessionManager + "\nsetval 1\nBootExecute\nhex:7:" + hex + "\ncommit\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = vt::test::Run({"mcopy", "-o", "-i", Img(0) + kC0, system, "::/WINNT/system32/config/SYSTEM"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Wrappers of the mtools programs that log each start, first on PATH.
  std::string Shims() {
    const std::string dir = t_ / "shims";
    mkdir(dir.c_str(), 0755);
    for (const char* tool : kTools) {
      RunResult w = vt::test::Sh(std::string("command -v ") + tool);
      std::string real = w.out.substr(0, w.out.find('\n'));
      if (real.empty()) continue;
      const std::string path = dir + "/" + tool;
      vt::test::WriteFile(path, "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >>'" + log_ + "'\nexec '" + real +
                                    "' \"$@\"\n");
      chmod(path.c_str(), 0755);
    }
    return dir;
  }

  RunResult Boot() {
    const std::string path = Shims() + ":" + std::getenv("PATH");
    return vt::test::Run({"env", "PATH=" + path, "VT_SKIP_PAUSES=1", vt::test::BinDir() + "/ntmachine", "boot", m_});
  }

  std::string Mark() {
    const std::string host = t_ / "mark";
    vt::test::Run({"mcopy", "-n", "-i", Img(0) + kC0, "::/WINNT/system32/KS_VT40.KSB", host});
    const std::string s = vt::test::ReadFile(host);
    return s.substr(0, s.find("\r\n"));
  }

  std::string BootExecute() {
    const std::string system = t_ / "SYSTEM.after";
    vt::test::Run({"mcopy", "-n", "-i", Img(0) + kC0, "::/WINNT/system32/config/SYSTEM", system});
    return vt::test::Run({"hivexget", system, kSessionManager, "BootExecute"}).out;
  }

  void ExpectCClean() {
    const std::string part = t_ / "c.img";
    RunResult r = vt::test::Sh("dd if='" + Img(0) + "' of='" + part + "' bs=1M iflag=skip_bytes skip=32256 status=none");
    ASSERT_EQ(r.status, 0) << r.err;
    r = vt::test::Run({"fsck.fat", "-n", part});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  TempDir t_;
  std::string m_;
  std::string log_ = t_ / "tools.log";
};

// An ADJUST to where the partition already is: nothing of disk 1 is read
// past the partition's first sector or written, and the boot starts no tool.
TEST_F(BootPath, AdjustToTheSamePlaceReadsNoDataStartsNoToolAndLeavesTheDiskAsItWas) {
  const uint64_t start = 8 * kC, size = 30 * kC;
  RunResult r = vt::test::Run({"sfdisk", "-q", Img(1)}, N(start) + "," + N(size) + ",6\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = "Drv:1, OParClas:1, OStrt:" + N(start) + ", OEnd:" + N(start + size) +
                         ", OParTyp:6, OFSTyp:16, ODrvLetter:*, OLabTyp:0, OLabSiz:0, OLab:";
  Arm({"DISK_CONFIG_CHECK Drv:0, OStrt:63, ONum:" + N(8 * kC - 63) + ", OParTyp:6, OFSTyp:1",
       "DISK_CONFIG_CHECK Drv:1, OStrt:" + N(start) + ", ONum:" + N(size) + ", OParTyp:6, OFSTyp:16"},
      {"ADJUST " + id + ", NStrt:" + N(start) + ", NEnd:" + N(start + size)});
  const std::string before = vt::test::Sha256(Img(1));
  // Every sector of the partition past its first one fails to read: the
  // boot must not read the partition's data to leave it where it is.
  const std::string ini = m_ + "/machine.ini";
  std::string text = vt::test::ReadFile(ini);
  const size_t at = text.find("Image=disk1.img\n");
  ASSERT_NE(at, std::string::npos) << text;
  text.insert(at + 16, "BadSectors=" + N(start + 1) + "-" + N(start + size - 1) + "\n");
  vt::test::WriteFile(ini, text);

  r = Boot();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Mark(), "BATCH_FILE_PROCESSED ") << r.out;
  EXPECT_EQ(vt::test::Sha256(Img(1)), before);
  EXPECT_EQ(vt::test::Run({"sfdisk", "--verify", Img(1)}).status, 0);
  ExpectCClean();
  EXPECT_EQ(BootExecute(), "autocheck autochk *\n\n");
  struct stat st {};
  const std::string log = stat(log_.c_str(), &st) == 0 ? vt::test::ReadFile(log_) : "";
  EXPECT_EQ(log, "") << "tools started during the boot";
}

}  // namespace
