// A machine directory for the engine's start and entry-point tests: disk 0
// holds an active primary of type 0x06 (C:, the Windows partition; not
// formatted, the engine only needs its table entry), disk 1 is the disk the
// tests lay out with sfdisk, and X: is a host folder (for debug logs).
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/engine_machine.h"
#include "tests/support/fixture.h"

namespace vt::test {

constexpr uint32_t kS = 63;          // sectors per track
constexpr uint32_t kC = 255 * 63;    // sectors per cylinder

inline std::string N(uint64_t v) { return std::to_string(v); }

class EngineMachine : public EngineOverMachine {
 public:
  // disk1Script: sfdisk input for disk 1 (empty: no table at all).
  explicit EngineMachine(uint32_t disk1Cyls = 200, const std::string& disk1Script = "") {
    MakeSparseImage(Img(0), 64ull << 20);
    Sfdisk(Img(0), "label: dos\nunit: sectors\n63," + N(5 * kC - kS) + ",6,*\n");
    MakeSparseImage(Img(1), uint64_t{disk1Cyls} * kC * 512);
    if (!disk1Script.empty()) Sfdisk(Img(1), "label: dos\nunit: sectors\n" + disk1Script);
    std::filesystem::create_directories(Folder());
    disks = 2;
    drives = "X=folder:xdir\n";
  }

  std::string Folder() const { return Path("xdir"); }
  void WriteIni() const { WriteFile(Path("machine.ini"), IniText()); }
  int Stop() { return Close(); }
  disk_info_tag* Disk(int n) const { return GetDi(n); }
};

}  // namespace vt::test
