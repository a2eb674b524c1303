// A move as a program of its own, for the test that weighs its memory:
//
//   move_rss_child DIR open          opens the disks of machine DIR, nothing more
//   move_rss_child DIR FROM TO       moves disk 0's partition at FROM to TO
//
// The work runs in a process forked for it, whose peak resident size (from
// wait4) goes to standard output in KiB: the peak of the process that was
// started would include the pages of whatever started it.  Exit status 0 on
// success.  A partition type without a file-system class moves raw.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksfsreg.h"
#include "engine/core/kernel/ksswitch.h"
#include "engine/core/move/ksmove.h"

namespace {

int Work(int argc, char** argv) {
  const std::string dir = argv[1];
  setenv("VT_MACHINE", dir.c_str(), 1);
  static char prog[] = "move_rss_child";
  static char* args[] = {prog, nullptr};
  ksSetCommandLine(KSCMD_SPLIT, nullptr, 1, args);
  ksDebugOpen((dir + "/debug.log").c_str());
  ksRegisterFileSystems();
  if (LibOpenDisk() != 0) return 3;
  if (argc == 3) return std::strcmp(argv[2], "open") == 0 ? 0 : 2;
  gulLibFlags |= KSLIB_MOVE_UNKNOWN;
  const uint32_t from = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const uint32_t to = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  disk_info_tag* d = nullptr;
  ksGetDiskInfo(&d);
  partition_info_tag* pi = nullptr;
  for (partition_info_tag* p : Records(d))
    if (p->ulStart == from && p->ucFsType != FS_FREE && p->ucFsType != FS_EPBR) pi = p;
  if (!pi) return 4;
  const int rc = ksMove(pi, to, 0);
  if (rc != 0 || pi->ulStart != to) {
    std::fprintf(stderr, "ksMove %u -> %u: status %d\n", from, to, rc);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return 5;
  if (pid == 0) _exit(Work(argc, argv));
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return 5;
  std::printf("%ld\n", ru.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 6;
}
