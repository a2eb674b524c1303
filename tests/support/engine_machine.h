// The engine over a machine directory, for the tests that run the engine in
// their own process: the machine directory in a scratch folder (or one made
// by `ntmachine new`), its machine.ini, the reset of every program-wide state
// between runs, the engine opened (the disk library) or started (the entry
// point) as the boot-time program does, and the record look-ups by disk and
// start sector.
//
//   vt::test::EngineOverMachine m;
//   MakeSparseImage(m.Img(0), 64ull << 20);      // the test's own layout
//   m.drives = "X=folder:xdir\n";
//   ASSERT_EQ(m.Open(), 0) << m.Log();            // or m.Start(), m.Ready()
//   partition_info_tag* p = vt::test::PartAt(1, 63);
//
// Header only: it is compiled into the test programs that link the engine.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksengine.h"
#include "engine/core/kernel/ksswitch.h"
#include "platform/machine/machine.h"
#include "tests/support/fixture.h"
// A test program of the Windows build defines VT_TEST_WIN32_MACHINE for all
// its sources: its engine runs over the Win32 stand-in, whose state is reset
// in place of the NT one's.
#ifdef VT_TEST_WIN32_MACHINE
#include "platform/win32/win32api.h"
#else
#include "platform/nt/ntapi.h"
#endif

namespace vt::test {

// Puts the engine, the debug log, the command line, the platform stand-in and
// the machine's write counter back to a fresh program's.
inline void ResetEngineState() {
  ksDebugClose();
  ksLibResetForTesting();
  ksReleaseCommandLine();
#ifdef VT_TEST_WIN32_MACHINE
  w32ResetMachineForTesting();
#else
  ntResetMachineForTesting();
#endif
  vtm::ResetSectorWritesForTesting();
}

class EngineOverMachine {
 public:
  EngineOverMachine() : root_(dir_.path()) {}
  virtual ~EngineOverMachine() { Close(); }
  EngineOverMachine(const EngineOverMachine&) = delete;
  EngineOverMachine& operator=(const EngineOverMachine&) = delete;

  // What machine.ini says (written at every Ready).  The disks are disk0.img,
  // disk1.img, ... in the machine directory: `disks` of them, or (-1) as many
  // as exist there from disk0.img on.
  bool windowsDirectory = true;     // WindowsDirectory=C:\WINNT
  std::string machineLines;         // more [Machine] lines
  int disks = -1;
  std::map<int, std::string> diskLines;  // more lines of a [DiskN] section
  std::string drives;               // [Drives] lines, "X=folder:xdir\n"
  // The program name the command line starts with.
  std::string program = "autovtnt";

  // Makes the machine with `ntmachine new DIR/m args...` instead; its own
  // machine.ini is kept.  Fails the test when ntmachine does.
  void MakeWithNtmachine(const std::vector<std::string>& args) {
    std::vector<std::string> argv{BinDir() + "/ntmachine", "new", dir_ / "m"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = Run(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    root_ = dir_ / "m";
    writeIni_ = false;
  }

  // Runs over a machine directory made elsewhere instead; its machine.ini is
  // kept.
  void Attach(const std::string& dir) {
    Close();
    root_ = dir;
    writeIni_ = false;
  }

  // The machine directory, a file in it, a disk's image, the scratch folder
  // around it (the machine directory itself unless made by ntmachine).
  const std::string& Root() const { return root_; }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  std::string Img(int n) const { return Path("disk" + std::to_string(n) + ".img"); }
  const TempDir& Dir() const { return dir_; }
  // The engine's debug log of the last run, and its path.
  std::string LogPath() const { return dir_ / "host.log"; }
  std::string Log() const { return ReadFile(LogPath()); }

  std::string IniText() const {
    std::string ini = "[Machine]\n";
    if (windowsDirectory) ini += "WindowsDirectory=C:\\WINNT\n";
    ini += machineLines;
    int count = disks;
    if (count < 0) {
      count = 0;
      while (count < 32 && std::filesystem::exists(Img(count))) ++count;
    }
    for (int n = 0; n < count; ++n) {
      ini += "[Disk" + std::to_string(n) + "]\nImage=disk" + std::to_string(n) + ".img\n";
      if (auto it = diskLines.find(n); it != diskLines.end() && !it->second.empty()) {
        ini += it->second;
        if (it->second.back() != '\n') ini += "\n";
      }
    }
    if (!drives.empty()) ini += "[Drives]\n" + drives;
    return ini;
  }

  // Ends the last run, writes machine.ini, resets every state, points
  // VT_MACHINE here and opens the debug log: the engine is ready to open.
  // With `withCommandLine`, the command line "program switches..." is set as
  // the boot-time program sets it (the entry point sets its own).
  void Ready(const std::vector<std::string>& switches = {}, bool withCommandLine = true) {
    Close();
    if (writeIni_) WriteFile(Path("machine.ini"), IniText());
    ResetEngineState();
    setenv("VT_MACHINE", root_.c_str(), 1);
    active_ = true;
    if (withCommandLine) {
      args_ = {program};
      args_.insert(args_.end(), switches.begin(), switches.end());
      ptrs_.clear();
      for (std::string& a : args_) ptrs_.push_back(a.data());
      ptrs_.push_back(nullptr);
      EXPECT_EQ(ksSetCommandLine(KSCMD_SPLIT, nullptr, static_cast<int>(args_.size()), ptrs_.data()), 0);
    }
    // Every run has a log of its own.
    std::filesystem::remove(LogPath());
    EXPECT_TRUE(ksDebugOpen(LogPath().c_str()));
  }

  // Ready, then the disk library opened (ksLibOpen's result).
  int Open(const std::vector<std::string>& switches = {}) {
    Ready(switches);
    return ksLibOpen();
  }

  // Ready, then the engine started with a split argument table (entry 0 the
  // program) or with a command line for it to split.
  int Start(const std::vector<std::string>& switches = {}, uint32_t* status = nullptr) {
    Ready({}, false);
    args_ = {program};
    args_.insert(args_.end(), switches.begin(), switches.end());
    ptrs_.clear();
    for (std::string& a : args_) ptrs_.push_back(a.data());
    stop_ = &enStopEngine;
    return enStartEngine(KSCMD_SPLIT, nullptr, static_cast<int>(args_.size()), ptrs_.data(), status);
  }
  int StartLine(const std::string& line, uint32_t* status = nullptr) {
    Ready({}, false);
    line_.assign(line.begin(), line.end());
    line_.push_back('\0');
    stop_ = &enStopEngine;
    return enStartEngine(KSCMD_UNSPLIT, line_.data(), 0, nullptr, status);
  }

  // Stops a started engine (enStopEngine's result, 0 otherwise), frees every
  // record and state, and lets VT_MACHINE go.
  int Close() {
    if (!active_) return 0;
    int ret = 0;
    if (stop_) ret = stop_();
    stop_ = nullptr;
    active_ = false;
    ResetEngineState();
    unsetenv("VT_MACHINE");
    return ret;
  }
  // Whether a run is on (Ready and not yet Close).
  bool Active() const { return active_; }
  // Whether the engine was started and not stopped; a test that stops it
  // itself says so with Forget().
  bool Started() const { return stop_ != nullptr; }
  void Forget() { stop_ = nullptr; }

 private:
  TempDir dir_;
  std::string root_;
  bool writeIni_ = true;
  bool active_ = false;
  // enStopEngine once the engine was started.  Only the tests that start the
  // engine link its entry points: the start registers the file-system
  // classes, which the tests that only open the disk library must not get.
  int (*stop_)() = nullptr;
  std::vector<std::string> args_;
  std::vector<char*> ptrs_;
  std::vector<char> line_;
};

// ---------------------------------------------------------------------------
// Record look-ups on the engine's lists.

// The disk at position n of the disk list; null past its end.
inline disk_info_tag* DiskAt(int n) { return GetDi(n); }

// A disk's records in list order (at most 1000: a test never makes more).
inline std::vector<partition_info_tag*> Records(const disk_info_tag* d) {
  std::vector<partition_info_tag*> v;
  for (partition_info_tag* p = d ? d->piFirst : nullptr; p && v.size() < 1000; p = p->piNext) v.push_back(p);
  return v;
}

// The partition (not free space, not an extended boot record) at `start`.
inline partition_info_tag* PartAt(const disk_info_tag* d, uint32_t start) {
  for (partition_info_tag* p : Records(d))
    if (p->ulStart == start && p->ucFsType != FS_FREE && p->ucFsType != FS_EPBR) return p;
  return nullptr;
}
inline partition_info_tag* PartAt(int disk, uint32_t start) { return PartAt(DiskAt(disk), start); }

// The free-space record holding `sector`.
inline partition_info_tag* FreeAt(const disk_info_tag* d, uint32_t sector) {
  for (partition_info_tag* p : Records(d))
    if (p->ucFsType == FS_FREE && p->ulStart <= sector && sector - p->ulStart < p->ulSize) return p;
  return nullptr;
}

// How many records of a disk have FS_TYPE `fs`.
inline size_t CountFs(const disk_info_tag* d, uint8_t fs) {
  size_t n = 0;
  for (partition_info_tag* p : Records(d)) n += p->ucFsType == fs;
  return n;
}

}  // namespace vt::test
