// The boot-time services of the native layer on a machine made by ntmachine:
// the BOOT.INI entry and the disk signature against what ntmachine and sfdisk
// wrote, the BOOT.INI restore judged with mtools, the quotas and the hold on
// the Windows partition.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/ksengine.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/native/ksntdll.h"
#include "engine/core/native/ntboot.h"
#include "platform/nt/ntapi.h"
#include "tests/support/engine_machine.h"
#include "tests/support/fixture.h"

namespace {

using vt::test::RunResult;

const std::string kC = "@@32256";  // C: starts at sector 63

int gExitStatus = -1;
void RecordExit(int status) { gExitStatus = status; }

class NtBoot : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mcopy", "mtype", "sfdisk"})
      if (!vt::test::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
    m_.MakeWithNtmachine({"--disk", "3G"});
  }
  void TearDown() override {
    m_.Close();
    ksExitProcess = savedExit_;
  }
  int Start() { return m_.Start(); }
  std::string Img() const { return m_.Img(0); }
  void Put(const std::string& name, const std::string& data) {
    const std::string put = m_.Dir() / "put";
    vt::test::WriteFile(put, data);
    RunResult r = vt::test::Run({"mcopy", "-o", "-i", Img() + kC, put, "::/" + name});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string Get(const std::string& name) {
    RunResult r = vt::test::Run({"mtype", "-i", Img() + kC, "::/" + name});
    return r.status == 0 ? r.out : "<missing>";
  }

  vt::test::EngineOverMachine m_;
  KS_EXIT_FN savedExit_ = ksExitProcess;
};

TEST_F(NtBoot, BootEntryIsTheOneOfTheMachinesBootIni) {
  const std::string ini = Get("BOOT.INI");
  const size_t p = ini.find("default=");
  ASSERT_NE(p, std::string::npos) << ini;
  const std::string want = ini.substr(p + 8, ini.find("\r\n", p) - p - 8);
  ASSERT_EQ(Start(), 0);
  char buf[300];
  ASSERT_EQ(ntCreateBootEntry(buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), want);
  // A cut entry would name another installation: a short buffer is refused
  // and left as it was.
  char small[12];
  std::memset(small, 'x', sizeof small);
  ASSERT_EQ(ntCreateBootEntry(small, sizeof small), 4);
  EXPECT_EQ(std::string(small, sizeof small), std::string(sizeof small, 'x'));
  char exact[64];
  ASSERT_LT(want.size(), sizeof exact);
  EXPECT_EQ(ntCreateBootEntry(exact, static_cast<uint32_t>(want.size())), 4);
  ASSERT_EQ(ntCreateBootEntry(exact, static_cast<uint32_t>(want.size() + 1)), 0);
  EXPECT_EQ(std::string(exact), want);
  EXPECT_EQ(ntCreateBootEntry(nullptr, 10), 4);
}

TEST_F(NtBoot, MbrSignatureIsSfdisksLabelId) {
  RunResult r = vt::test::Run({"sfdisk", "--disk-id", Img()});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Start(), 0);
  disk_info_tag* d = nullptr;
  ASSERT_EQ(ksGetDiskInfo(&d), 0);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x\n", ntReadMbrDiskSignature(d));
  EXPECT_EQ(std::string(hex), r.out);
}

TEST_F(NtBoot, RestorePutsTheBackupBackWhole) {
  const std::string backup = "[boot loader]\r\ntimeout=30\r\n";
  Put("BOOT.KSB", backup);
  Put("BOOT.INI", "[boot loader]\r\ntimeout=0\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINNT\r\n");
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(ntQuickBootRestore(), 0);
  EXPECT_EQ(Get("BOOT.INI"), backup);  // no tail of the longer file
  EXPECT_EQ(Get("BOOT.KSB"), backup);
}

TEST_F(NtBoot, NoActivePrimaryOnTheFirstDiskSkipsTheRestore) {
  std::vector<uint8_t> mbr = vt::test::ReadSectors(Img(), 0, 1);
  mbr[446] = 0;  // C: no longer active
  vt::test::WriteSectors(Img(), 0, mbr);
  Put("BOOT.KSB", "backup\r\n");
  const std::string ini = Get("BOOT.INI");
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(ntQuickBootRestore(), 0);
  EXPECT_EQ(Get("BOOT.INI"), ini);
}

TEST_F(NtBoot, ImageLockSetsTheWorkingSetQuotas) {
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(ntCommitAndLockImage(), 0);
  QUOTA_LIMITS q{};
  ASSERT_EQ(NtQueryInformationProcess(NtCurrentProcess(), ProcessQuotaLimits, &q, sizeof q, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(q.MinimumWorkingSetSize, 4000000u);
  EXPECT_EQ(q.MaximumWorkingSetSize, 5000000u);
}

TEST_F(NtBoot, QuarantineHoldsTheWindowsPartitionUntilTheRestart) {
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(ntQuarantineWinDir(), 0);
  partition_info_tag* pi = GetWindowsPartition();
  ASSERT_NE(pi, nullptr);
  EXPECT_TRUE(pi->ulFlags & PI_QUARANTINED);
  // Its files cannot be opened through NT any more.
  HANDLE h = nullptr;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\??\\C:\\BOOT.INI");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr);
  IO_STATUS_BLOCK iosb;
  EXPECT_FALSE(NT_SUCCESS(NtOpenFile(&h, GENERIC_READ, &oa, &iosb, FILE_SHARE_READ, FILE_NON_DIRECTORY_FILE)));
  // Closing the engine with the hold in place ends in a restart.
  ksExitProcess = RecordExit;
  gExitStatus = -1;
  enStopEngine();
  m_.Forget();
  EXPECT_EQ(gExitStatus, KS_EXIT_QUARANTINE_STOP);
}

}  // namespace
