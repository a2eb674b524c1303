// Times lettrnnt's search against the plain tools on the same data.  Run by
// hand, never by the tests:
//
//   remap_bench [work-dir] [runs] [files] [values]   (default: $TMPDIR or /tmp; 3 runs; 20000 files; 50000 values)
//
// Files: `files` files in 100 folders of a host folder that the machine binds
// as F: (typed fixed for the search), one in twenty a .INI naming D:\, the
// rest .INI, .BAT and .TXT without a reference; timed: ScanFiles of F: beside
// `grep -rlai d: F`.  Registry: a SOFTWARE hive with `values` string values in
// 500 keys (merged by hivexregedit), one in fifty naming D:\; timed:
// ScanRegistry beside `reglookup` of the hive file.  Reported: the medians and
// the ratios (goals: files within 3x, registry within 10x).
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/win32/win32api.h"
#include "tools/remap/lettrune.h"

namespace fs = std::filesystem;

namespace {

double Seconds(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work = bench::WorkDir(argc, argv, "remap_bench");
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int files = argc > 3 ? std::atoi(argv[3]) : 20000;
  const int values = argc > 4 ? std::atoi(argv[4]) : 50000;
  fs::remove_all(work);
  fs::create_directories(work + "/c/VANTOREL");
  fs::create_directories(work + "/tree");

  // The tree.
  int refs = 0;
  for (int i = 0; i < files; ++i) {
    const std::string dir = work + "/tree/DIR" + std::to_string(i % 100);
    fs::create_directories(dir);
    const char* ext = i % 3 == 0 ? ".INI" : i % 3 == 1 ? ".BAT" : ".TXT";
    std::ofstream f(dir + "/F" + std::to_string(i) + ext, std::ios::binary);
    f << "[Settings]\r\nName=File " << i << "\r\nSize=" << (i * 37) % 5000 << "\r\n";
    if (i % 20 == 0) {
      f << "Path=D:\\APPS\\" << i << "\r\n";
      ++refs;
    }
    for (int k = 0; k < 8; ++k) f << "Line" << k << "=C:\\WINNT\\SYSTEM32\\X" << k << ".DLL\r\n";
  }
  std::ofstream(work + "/machine.ini") << "[Machine]\nWindowsDirectory=C:\\WINNT\nVersion=4.0\n[Drives]\nC=folder:c\nF=folder:tree\n";
  setenv("VT_MACHINE", work.c_str(), 1);
  {
    std::string error;
    std::unique_ptr<vtm::Machine> m = vtm::Machine::Open(work, &error);
    if (!m) {
      std::fprintf(stderr, "machine: %s\n", error.c_str());
      return 1;
    }
    vtm::reg::Registry reg(*m);
    if (reg.SeedHives() != 0) return 1;
  }
  // The hive's values.
  {
    std::ofstream r(work + "/values.reg", std::ios::binary);
    r << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench]\n";
    for (int k = 0; k < 500; ++k) {
      r << "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\Key" << k << "]\n";
      for (int v = 0; v < values / 500; ++v)
        r << "\"V" << v << "\"=\"" << ((k * 500 + v) % 50 == 0 ? "D:\\\\APPS\\\\" : "C:\\\\Program Files\\\\App\\\\") << v << "\"\n";
    }
  }
  const std::string software = work + "/c/WINNT/system32/config/SOFTWARE";
  if (bench::Sh("hivexregedit --merge --prefix 'HKEY_LOCAL_MACHINE\\SOFTWARE' '" + software + "' '" + work +
                "/values.reg'") != 0)
    return 1;

  std::vector<double> scan, grep, regScan, reglookup;
  int found = 0, regFound = 0;
  for (int r = 0; r < runs; ++r) {
    w32ResetMachineForTesting();
    remap::Lettrune l("C:\\VANTOREL\\", "D:", "E:");
    l.App().driveType['F' - 'A'] = DRIVE_FIXED;  // the folder drive stands for a local disk
    l.App().SetSearchDrives("F");
    scan.push_back(Seconds([&] { l.App().ScanFiles(); }));
    found = l.App().list.fileCount;
    grep.push_back(bench::Timed("LC_ALL=C grep -rlai 'd:' '" + work + "/tree' > /dev/null"));
    regScan.push_back(Seconds([&] { l.App().ScanRegistry(); }));
    regFound = l.App().list.regCount;
    reglookup.push_back(bench::Timed("reglookup '" + software + "' > /dev/null"));
  }
  const double s = bench::Median(scan), g = bench::Median(grep), rs = bench::Median(regScan), rl = bench::Median(reglookup);
  std::printf("files: %d (%d with a reference, %d found)\n", files, refs, found);
  std::printf("ScanFiles %.3f s, grep -rlai %.3f s: %.2fx (goal 3)\n", s, g, g > 0 ? s / g : 0);
  std::printf("values: %d (%d found in all roots)\n", values, regFound);
  std::printf("ScanRegistry %.3f s, reglookup %.3f s: %.2fx (goal 10)\n", rs, rl, rl > 0 ? rs / rl : 0);
  return 0;
}
