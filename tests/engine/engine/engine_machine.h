// A machine directory for the engine's start and entry-point tests: disk 0
// holds an active primary of type 0x06 (C:, the Windows partition; not
// formatted, the engine only needs its table entry), disk 1 is the disk the
// tests lay out with sfdisk, and X: is a host folder (for debug logs).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/ksengine.h"
#include "engine/core/disks/kslib.h"
#include "platform/machine/machine.h"
#include "platform/nt/ntapi.h"
#include "tests/support/fixture.h"

namespace vt::test {

constexpr uint32_t kS = 63;          // sectors per track
constexpr uint32_t kC = 255 * 63;    // sectors per cylinder

inline std::string N(uint64_t v) { return std::to_string(v); }

// Puts the engine and the NT stand-in back to nothing.
inline void ResetEngineState() {
  ksDebugClose();
  ksLibResetForTesting();
  ksReleaseCommandLine();
  ntResetMachineForTesting();
  vtm::ResetSectorWritesForTesting();
}

class EngineMachine {
 public:
  // disk1Script: sfdisk input for disk 1 (empty: no table at all).
  explicit EngineMachine(uint32_t disk1Cyls = 200, const std::string& disk1Script = "")
      : disk1Cyls_(disk1Cyls) {
    MakeSparseImage(Img(0), 64ull << 20);
    Sfdisk(Img(0), "label: dos\nunit: sectors\n63," + N(5 * kC - kS) + ",6,*\n");
    MakeSparseImage(Img(1), uint64_t{disk1Cyls} * kC * 512);
    if (!disk1Script.empty()) Sfdisk(Img(1), "label: dos\nunit: sectors\n" + disk1Script);
    std::filesystem::create_directories(dir_ / "xdir");
  }
  ~EngineMachine() { Stop(); }
  EngineMachine(const EngineMachine&) = delete;
  EngineMachine& operator=(const EngineMachine&) = delete;

  std::string Img(int n) const { return dir_ / ("disk" + std::to_string(n) + ".img"); }
  const TempDir& Dir() const { return dir_; }
  std::string Folder() const { return dir_ / "xdir"; }

  // Extra lines of [Machine], and whether the machine names a Windows directory.
  std::string machineLines;
  bool windowsDirectory = true;

  void WriteIni() const {
    WriteFile(dir_ / "machine.ini", std::string("[Machine]\n") +
                                        (windowsDirectory ? "WindowsDirectory=C:\\WINNT\n" : "") + machineLines +
                                        "[Disk0]\nImage=disk0.img\n[Disk1]\nImage=disk1.img\n"
                                        "[Drives]\nX=folder:xdir\n");
  }

  // Starts the engine with a split argument table (entry 0 "autovtnt").
  int Start(const std::vector<std::string>& switches = {}, uint32_t* status = nullptr) {
    Prepare();
    args_ = {"autovtnt"};
    args_.insert(args_.end(), switches.begin(), switches.end());
    ptrs_.clear();
    for (std::string& a : args_) ptrs_.push_back(a.data());
    started_ = true;
    return enStartEngine(KSCMD_SPLIT, nullptr, static_cast<int>(ptrs_.size()), ptrs_.data(), status);
  }

  // Starts the engine with a command line for it to split.
  int StartLine(const std::string& line, uint32_t* status = nullptr) {
    Prepare();
    line_.assign(line.begin(), line.end());
    line_.push_back('\0');
    started_ = true;
    return enStartEngine(KSCMD_UNSPLIT, line_.data(), 0, nullptr, status);
  }

  // Stops the engine (its result) and frees every record.
  int Stop() {
    if (!started_) return 0;
    started_ = false;
    const int ret = enStopEngine();
    ResetEngineState();
    unsetenv("VT_MACHINE");
    return ret;
  }

  std::string Log() const { return ReadFile(dir_ / "host.log"); }

  disk_info_tag* Disk(int n) const { return GetDi(n); }

 private:
  void Prepare() {
    Stop();
    WriteIni();
    ResetEngineState();
    setenv("VT_MACHINE", dir_.path().c_str(), 1);
    ksDebugOpen((dir_ / "host.log").c_str());
  }

  TempDir dir_;
  uint32_t disk1Cyls_;
  std::vector<std::string> args_;
  std::vector<char*> ptrs_;
  std::vector<char> line_;
  bool started_ = false;
};

inline std::vector<partition_info_tag*> Records(disk_info_tag* d) {
  std::vector<partition_info_tag*> v;
  for (partition_info_tag* p = d ? d->piFirst : nullptr; p && v.size() < 1000; p = p->piNext) v.push_back(p);
  return v;
}

// The partition (not free space, not an extended boot record) at `start`.
inline partition_info_tag* PartAt(disk_info_tag* d, uint32_t start) {
  for (partition_info_tag* p : Records(d))
    if (p->ulStart == start && p->ucFsType != FS_FREE && p->ucFsType != FS_EPBR) return p;
  return nullptr;
}

inline partition_info_tag* FreeAt(disk_info_tag* d, uint32_t sector) {
  for (partition_info_tag* p : Records(d))
    if (p->ucFsType == FS_FREE && p->ulStart <= sector && sector - p->ulStart < p->ulSize) return p;
  return nullptr;
}

inline size_t CountFs(disk_info_tag* d, uint8_t fs) {
  size_t n = 0;
  for (partition_info_tag* p : Records(d)) n += p->ucFsType == fs;
  return n;
}

}  // namespace vt::test
