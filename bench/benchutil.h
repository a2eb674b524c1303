// What the benchmark programs share: shell commands, timings, and the engine
// opened on a machine directory with one partition picked out.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksfsreg.h"
#include "engine/core/kernel/ksswitch.h"

namespace bench {

// The shell's exit status of `cmd` (1 when it did not exit).
inline int Sh(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
}

// Seconds `cmd` took; -1 (with a message) when it failed.
inline double Timed(const std::string& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = Sh(cmd);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (rc != 0) {
    std::fprintf(stderr, "failed (%d): %s\n", rc, cmd.c_str());
    return -1;
  }
  return s;
}

// The benchmark's working folder: argument 1, else $TMPDIR or /tmp, with
// `name` below it.
inline std::string WorkDir(int argc, char** argv, const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return (argc > 1 ? argv[1] : (tmp ? tmp : "/tmp")) + std::string("/") + name;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Opens the disks of the machine directory `dir` as program `prog` (debug log
// dir/debug.log) and finds disk 0's partition at `start` holding file system
// `fsType`; null, with a message, when either fails.
inline partition_info_tag* OpenPartition(const std::string& dir, const char* prog, uint32_t start, uint8_t fsType) {
  setenv("VT_MACHINE", dir.c_str(), 1);
  static std::string name;
  name = prog;
  static char* argv[2] = {nullptr, nullptr};
  argv[0] = name.data();
  ksSetCommandLine(KSCMD_SPLIT, nullptr, 1, argv);
  ksDebugOpen((dir + "/debug.log").c_str());
  ksRegisterFileSystems();
  if (const int rc = LibOpenDisk(); rc != 0) {
    std::fprintf(stderr, "opening the disks: status %d (see %s/debug.log)\n", rc, dir.c_str());
    return nullptr;
  }
  disk_info_tag* d = nullptr;
  ksGetDiskInfo(&d);
  for (partition_info_tag* p : Records(d))
    if (p->ulStart == start && p->ucFsType == fsType) return p;
  std::fprintf(stderr, "no partition of file system %d at %u\n", fsType, start);
  return nullptr;
}

}  // namespace bench
