// Times the file database library's move against the shell's tools.  Run by
// hand, never by the tests:
//
//   filedb_move_bench [work-dir [registry-values]]
//                                    (defaults: $TMPDIR or /tmp; 50,000)
//
// A machine of folder drives (C: with the Windows folder and its hives, D:
// empty) and the library registered by regsvr beside this program.
//   1. Moving 2,000 files (200 MB in 20 folders) from C: to D: with Update,
//      ScanForMove and PerformMoveActions (only the last is timed), beside
//      "cp -a" and "rm -r" of the same tree (goal: at most 3 times theirs).
//   2. The registry pass over a SOFTWARE hive of 50,000 REG_SZ values (keys
//      of 100, kChanged of them naming the old folder), timed as a
//      PerformMoveActions of one registry action, beside reglookup of that
//      hive (goal: at most 10 times its time).
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "mover/filedb/ksutil.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/win32/win32api.h"

namespace {

namespace fs = std::filesystem;
using bench::Sh;
using bench::Timed;

constexpr int kFolders = 20, kPerFolder = 100, kFileBytes = 100 * 1024;
constexpr int kPerKey = 100;
// Values naming the old folder.  Each rewrite writes the whole hive file and
// the next read parses it again, so the pass costs about one parse per
// changed value on top of the walk.
constexpr int kChanged = 10;

class Site final : public IKSFileDataBaseSite {
 public:
  bool done = false;
  int32_t result = -1;
  std::atomic<int> refs{1};
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (!(iid == IID_IUnknown || iid == IID_IKSFileDataBaseSite)) return E_NOINTERFACE;
    *out = static_cast<IKSFileDataBaseSite*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  int32_t OnProgress(int32_t, int32_t, int32_t) override { return 0; }
  int32_t QueryContinue(int32_t) override { return 1; }
  int32_t OnStatus(int32_t, int16_t, const char*) override { return 0; }
  int32_t QueryScanDrive(int32_t, int16_t, const char*, int32_t) override { return 0; }
  int32_t OnAction(int32_t, const tagAction*) override { return 0; }
  int32_t OnComplete(int32_t, int32_t r) override {
    result = r;
    done = true;
    return 0;
  }
};

std::string ProgramDir() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

bool WriteBytes(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  return static_cast<bool>(f.flush());
}

// A tree of kFolders folders of kPerFolder files.
bool MakeTree(const std::string& root) {
  std::string data(kFileBytes, '\0');
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = root + "/DIR" + std::to_string(d);
    fs::create_directories(folder);
    for (int i = 0; i < kPerFolder; ++i) {
      for (size_t k = 0; k < data.size(); k += 4096) data[k] = static_cast<char>(d * 131 + i + k);
      if (!WriteBytes(folder + "/F" + std::to_string(i) + ".DAT", data)) return false;
    }
  }
  return true;
}

int32_t RunOperation(const std::function<HRESULT(Site*)>& start) {
  Site site;
  if (FAILED(start(&site))) return -1;
  // Until the worker has let go of the site too (its last release comes
  // through this apartment after OnComplete).
  comPumpUntil([&] { return site.done && site.refs == 1; });
  return site.result;
}

IKSActionList* NewList() {
  IKSActionList* l = nullptr;
  CoCreateInstance(CLSID_KSActionList, nullptr, CLSCTX_INPROC_SERVER, IID_IKSActionList, reinterpret_cast<void**>(&l));
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string work = bench::WorkDir(argc, argv, "filedb_move_bench");
  const int kKeys = std::max(1, (argc > 2 ? std::atoi(argv[2]) : 50000) / kPerKey);
  fs::remove_all(work);
  const std::string machine = work + "/machine";
  for (const char* d : {"c", "d", "base"}) fs::create_directories(machine + "/" + d);
  WriteBytes(machine + "/machine.ini",
             "[Machine]\nWindowsDirectory=C:\\WINNT\nVersion=4.0\n[Drives]\nC=folder:c\nD=folder:d\n");
  setenv("VT_MACHINE", machine.c_str(), 1);
  {
    std::string error;
    std::unique_ptr<vtm::Machine> m = vtm::Machine::Open(machine, &error);
    if (!m) {
      std::fprintf(stderr, "machine: %s\n", error.c_str());
      return 2;
    }
    vtm::reg::Registry reg(*m);
    if (reg.SeedHives() != 0) return 2;
  }
  fs::create_directories(machine + "/c/Program Files/Kestrelond");
  if (Sh("'" + ProgramDir() + "/regsvr' 'C:\\Program Files\\Kestrelond\\KSUTIL.DLL' >/dev/null") != 0) return 2;

  // 1. The move.
  std::printf("tree: %d files of %d KiB in %d folders\n", kFolders * kPerFolder, kFileBytes / 1024, kFolders);
  if (!MakeTree(machine + "/c/APP") || Sh("cp -a '" + machine + "/c/APP' '" + machine + "/c/APPB'") != 0) return 2;
  Sh("sync");
  const double shell = Timed("cp -a '" + machine + "/c/APPB' '" + machine + "/base/APPB' && rm -r '" + machine +
                             "/c/APPB'");
  std::printf("cp -a and rm -r:     %.2f s\n", shell);

  w32ResetMachineForTesting();
  comResetMachineForTesting();
  if (CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) != S_OK) return 2;
  IKSFileDataBase* db = nullptr;
  if (FAILED(CoCreateInstance(CLSID_KSFileDataBase, nullptr, CLSCTX_INPROC_SERVER, IID_IKSFileDataBase,
                              reinterpret_cast<void**>(&db))) ||
      FAILED(db->InitNew()))
    return 2;
  if (RunOperation([&](Site* s) { return db->Update(1, s); }) != 0) return 2;
  IKSActionList* plan = NewList();
  // One file of each folder: the folders are the application's top folders.
  std::vector<std::string> names;
  for (int d = 0; d < kFolders; ++d) names.push_back("C:\\APP\\DIR" + std::to_string(d) + "\\F0.DAT");
  std::vector<const char*> given;
  for (const std::string& n : names) given.push_back(n.c_str());
  if (RunOperation([&](Site* s) { return db->ScanForMove(2, s, given.data(), kFolders, plan); }) != 0) return 2;
  IKSActionList* results = NewList();
  const auto t0 = std::chrono::steady_clock::now();
  const int32_t moved = RunOperation([&](Site* s) { return db->PerformMoveActions(3, s, 1, "D:\\APP", plan, results); });
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("PerformMoveActions:  %.2f s (result %d)  ratio %.2f (goal <= 3)\n", ours, moved,
              shell > 0 ? ours / shell : 0.0);
  if (Sh("diff -r '" + machine + "/base/APPB' '" + machine + "/d/APP' >/dev/null") != 0)
    std::printf("the moved tree differs from the copied one\n");
  plan->Release();
  results->Release();

  // 2. The registry pass over a large SOFTWARE hive.
  const std::string hive = machine + "/c/WINNT/system32/config/SOFTWARE";
  std::string reg = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench]\n\n";
  for (int k = 0; k < kKeys; ++k) {
    reg += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\K" + std::to_string(k) + "]\n";
    for (int v = 0; v < kPerKey; ++v) {
      const bool names = (k * kPerKey + v) % std::max(1, kKeys * kPerKey / kChanged) == 0;
      reg += "\"V" + std::to_string(v) + "\"=\"" + (names ? "C:\\\\OLD\\\\APP\\\\X.EXE" : "C:\\\\OTHER\\\\PLACE\\\\Y.EXE") +
             "\"\n";
    }
    reg += "\n";
  }
  if (!WriteBytes(work + "/big.reg", reg) ||
      Sh("hivexregedit --merge --prefix 'HKEY_LOCAL_MACHINE\\SOFTWARE' '" + hive + "' '" + work + "/big.reg'") != 0)
    return 2;
  w32ResetMachineForTesting();
  const double lookup = Timed("reglookup '" + hive + "' >/dev/null");
  std::printf("reglookup:           %.2f s (%d values)\n", lookup, kKeys * kPerKey);
  IKSActionList* one = NewList();
  tagAction a{};
  a.dwAction = ACTION_UPDATE_REGISTRY;
  a.bPerformAction = 1;
  std::snprintf(a.szFromPath, sizeof a.szFromPath, "C:\\OLD\\APP");
  ULONG pos = 0;
  one->AddAction(&a, &pos);
  results = NewList();
  const auto t1 = std::chrono::steady_clock::now();
  const int32_t edited = RunOperation([&](Site* s) { return db->PerformMoveActions(4, s, 1, "D:\\NEW", one, results); });
  const double regs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  std::printf("registry pass:       %.2f s (result %d)  ratio %.2f (goal <= 10)\n", regs, edited,
              lookup > 0 ? regs / lookup : 0.0);
  const int changed = Sh("test \"$(reglookup -t SZ '" + hive + "' | grep -c 'D:\\\\NEW\\\\X.EXE')\" = " +
                         std::to_string(kChanged));
  if (changed != 0) std::printf("the registry pass did not rewrite every value that named the old folder\n");
  one->Release();
  results->Release();
  db->Release();
  // The last worker ends after its OnComplete: let it before leaving.
  if (void* lib = dlopen((ProgramDir() + "/libksutil.so").c_str(), RTLD_NOW | RTLD_NOLOAD))
    if (auto canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllCanUnloadNow")))
      for (int i = 0; i < 2000 && canUnload() != S_OK; ++i) {
        comPumpMessages();
        usleep(5000);
      }
  CoUninitialize();
  fs::remove_all(work);
  return 0;
}
