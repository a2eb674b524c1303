// The engine over the Win32 back end on a machine directory, in the test's own
// process: machine.ini written from the fields, every program-wide state reset
// between runs (a reset stands for a new process), the disk library opened as
// a Windows program opens it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksswitch.h"
#include "platform/machine/machine.h"
#include "platform/win32/win32api.h"
#include "tests/support/fixture.h"

namespace vt::test {

class W32Machine {
 public:
  W32Machine() : root_(dir_.path()) {}
  ~W32Machine() { Close(); }
  W32Machine(const W32Machine&) = delete;
  W32Machine& operator=(const W32Machine&) = delete;

  std::string machineLines = "WindowsDirectory=C:\\WINNT\n";  // [Machine] lines
  std::vector<std::string> diskLines = {""};                     // one entry a disk
  std::string drives;                                            // [Drives] lines
  std::string program = "C:\\VANTOREL\\VT40NT.EXE";

  const std::string& Root() const { return root_; }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  std::string Img(int n) const { return Path("disk" + std::to_string(n) + ".img"); }
  std::string LogPath() const { return dir_ / "host.log"; }
  std::string Log() const { return ReadFile(LogPath()); }

  // Runs over a directory that `ntmachine new` made; its machine.ini is kept.
  void MakeWithNtmachine(const std::vector<std::string>& args) {
    std::vector<std::string> argv{BinDir() + "/ntmachine", "new", dir_ / "m"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = Run(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    root_ = dir_ / "m";
    writeIni_ = false;
  }

  void WriteIni() {
    std::string ini = "[Machine]\n" + machineLines;
    for (size_t n = 0; n < diskLines.size(); ++n) {
      ini += "[Disk" + std::to_string(n) + "]\nImage=disk" + std::to_string(n) + ".img\n" + diskLines[n];
      if (!ini.empty() && ini.back() != '\n') ini += "\n";
    }
    if (!drives.empty()) ini += "[Drives]\n" + drives;
    WriteFile(Path("machine.ini"), ini);
  }

  // A fresh program: every state reset, VT_MACHINE here, the command line
  // "program switches...", the debug log open.
  void Ready(const std::vector<std::string>& switches = {}) {
    Close();
    if (writeIni_) WriteIni();
    Reset();
    setenv("VT_MACHINE", root_.c_str(), 1);
    active_ = true;
    args_ = {program};
    args_.insert(args_.end(), switches.begin(), switches.end());
    ptrs_.clear();
    for (std::string& a : args_) ptrs_.push_back(a.data());
    ptrs_.push_back(nullptr);
    EXPECT_EQ(ksSetCommandLine(KSCMD_SPLIT, nullptr, static_cast<int>(args_.size()), ptrs_.data()), 0);
    std::filesystem::remove(LogPath());
    EXPECT_TRUE(ksDebugOpen(LogPath().c_str()));
  }

  int Open(const std::vector<std::string>& switches = {}) {
    Ready(switches);
    return ksLibOpen();
  }

  void Close() {
    if (!active_) return;
    active_ = false;
    Reset();
    unsetenv("VT_MACHINE");
  }

  static void Reset() {
    ksDebugClose();
    ksLibResetForTesting();
    ksReleaseCommandLine();
    w32ResetMachineForTesting();
    vtm::ResetSectorWritesForTesting();
  }

 private:
  TempDir dir_;
  std::string root_;
  bool writeIni_ = true;
  bool active_ = false;
  std::vector<std::string> args_;
  std::vector<char*> ptrs_;
};

// The partition (not free space, not an extended boot record) at `start`.
inline partition_info_tag* W32PartAt(int disk, uint32_t start) {
  const disk_info_tag* d = GetDi(disk);
  int guard = 0;
  for (partition_info_tag* p = d ? d->piFirst : nullptr; p && guard < 1000; p = p->piNext, ++guard)
    if (p->ulStart == start && p->ucFsType != FS_FREE && p->ucFsType != FS_EPBR) return p;
  return nullptr;
}

}  // namespace vt::test
