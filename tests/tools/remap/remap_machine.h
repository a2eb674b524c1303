// What lettrnnt's tests share: a machine whose C: is a host folder holding
// the Windows directory and the seeded hives (so reglookup and hivex read the
// hive files directly) and whose D: is a FAT16 partition that sfdisk and
// mkfs.fat made and mcopy fills; a bridge that records progress; the real
// tools' views of files and hives.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/kernel/progress.h"
#include "engine/core/kernel/uibridge.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/win32/win32api.h"
#include "tests/support/fixture.h"
#include "tools/remap/changelist.h"

namespace remaptest {

using vt::test::Run;
using vt::test::RunResult;
using vt::test::Sh;

constexpr uint32_t kFatStart = 63, kFatSectors = 80262;
inline const char* kProgramFolder = "C:\\VANTOREL\\";

// Records every progress report (percent, kind); `answer` decides the reply.
class RecordingBridge : public UIBRIDGE {
 public:
  RecordingBridge() : UIBRIDGE(nullptr) { previous_ = ui; ui = this; }
  ~RecordingBridge() override { ui = previous_; }
  int Progress(progress_info_tag* info, uint32_t kind) override {
    reports.emplace_back(info->bPercent, kind);
    return answer ? answer(info->bPercent, kind) : 0;
  }
  std::vector<int> Percents(uint32_t kind) const {
    std::vector<int> v;
    for (auto& r : reports)
      if (r.second == kind) v.push_back(r.first);
    return v;
  }
  std::vector<std::pair<int, uint32_t>> reports;
  std::function<int(int, uint32_t)> answer;

 private:
  UIBRIDGE* previous_;
};

class RemapMachine {
 public:
  // C: a folder with the hives; D: FAT16 on disk 0; more [Drives] lines.
  explicit RemapMachine(const std::string& moreDrives = "") {
    std::filesystem::create_directories(dir_ / "c/VANTOREL");
    vt::test::MakeSparseImage(Img(), 48ull << 20);
    vt::test::Sfdisk(Img(), "start=" + std::to_string(kFatStart) + ", size=" + std::to_string(kFatSectors) + ", type=6\n");
    const RunResult r = Run({"mkfs.fat", "-F", "16", "--offset", std::to_string(kFatStart), "-n", "DATA", Img(),
                             std::to_string(kFatSectors / 2)});
    EXPECT_EQ(r.status, 0) << r.err;
    vt::test::WriteFile(dir_ / "machine.ini", "[Machine]\nWindowsDirectory=C:\\WINNT\nVersion=4.0\n[Disk0]\nImage=disk0.img\n"
                                              "[Drives]\nC=folder:c\n" + moreDrives);
    setenv("VT_MACHINE", dir_.path().c_str(), 1);
    w32ResetMachineForTesting();
    std::string error;
    std::unique_ptr<vtm::Machine> m = vtm::Machine::Open(dir_.path(), &error);
    EXPECT_TRUE(m) << error;
    if (m) {
      vtm::reg::Registry reg(*m);
      EXPECT_EQ(reg.SeedHives(), 0);
    }
    w32ResetMachineForTesting();
  }
  ~RemapMachine() {
    w32ResetMachineForTesting();
    unsetenv("VT_MACHINE");
  }
  RemapMachine(const RemapMachine&) = delete;
  RemapMachine& operator=(const RemapMachine&) = delete;

  std::string Root() const { return dir_.path(); }
  std::string Img() const { return dir_ / "disk0.img"; }
  std::string Host(const std::string& rel) const { return dir_ / ("c/" + rel); }
  std::string Scratch(const std::string& rel) const { return dir_ / rel; }
  std::string Hive(const std::string& name) const {
    if (name == "NTUSER.DAT") return Host("WINNT/Profiles/Administrator/NTUSER.DAT");
    return Host("WINNT/system32/config/" + name);
  }

  std::vector<std::string> Mtool(const std::string& tool, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"env", "MTOOLSRC=/dev/null", "MTOOLS_SKIP_CHECK=1", "MTOOLS_NO_VFAT=0", tool, "-i",
                                  Img() + "@@" + std::to_string(kFatStart * 512)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Copies a host tree into D:'s root.
  void PutTree(const std::string& hostDir) const {
    std::vector<std::string> args{"-s", "-o", "-Q"};
    for (const auto& e : std::filesystem::directory_iterator(hostDir)) args.push_back(e.path().string());
    args.push_back("::/");
    const RunResult r = Run(Mtool("mcopy", args));
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    w32ResetMachineForTesting();
  }
  // Copies D:'s whole tree out to a host folder.
  void GetTree(const std::string& hostDir) const {
    std::filesystem::create_directories(hostDir);
    const RunResult r = Run(Mtool("mcopy", {"-s", "-n", "-Q", "::/*", hostDir + "/"}));
    ASSERT_EQ(r.status, 0) << r.err << r.out;
  }
  void Attrib(const std::string& flags, const std::string& path) const {
    const RunResult r = Run(Mtool("mattrib", {flags, path}));
    ASSERT_EQ(r.status, 0) << r.err;
    w32ResetMachineForTesting();
  }
  // Merges a regedit text into a hive file with hivexregedit.
  void Merge(const std::string& hive, const std::string& prefix, const std::string& regText) const {
    const std::string file = dir_ / "merge.reg";
    vt::test::WriteFile(file, regText);
    const RunResult r = Run({"hivexregedit", "--merge", "--prefix", prefix, Hive(hive), file});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    w32ResetMachineForTesting();
  }

 private:
  vt::test::TempDir dir_;
};

// The items' descriptions without their kind codes, with the codes apart.
inline std::vector<std::string> Describe(const remap::ChangeList& list, std::vector<int>* kinds = nullptr) {
  std::vector<std::string> out;
  for (remap::ChangeItem* i = list.first; i; i = i->next) {
    std::string d;
    i->Describe(&d);
    if (kinds) kinds->push_back(d.empty() ? 0 : d[0]);
    out.push_back(d.substr(1));
  }
  return out;
}

}  // namespace remaptest
