// A machine for the file database library: C: a host folder holding the
// Windows directory with seeded hives, the library registered by regsvr,
// optionally D: a FAT16 partition that mkfs.fat made; the test thread in an
// apartment; and a site that records every call.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mover/filedb/ksutil.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/win32/win32api.h"
#include "tests/support/fixture.h"

namespace vt::test {

constexpr uint32_t kFatStart = 63, kFatSectors = 80262;  // D:, FAT16

struct SiteCall {
  std::string what;
  int code = 0;
  std::string text;
  std::thread::id thread;
};

// The caller's site; lives on the test's stack (its count never frees it).
class TestSite final : public IKSFileDataBaseSite {
 public:
  std::vector<SiteCall> calls;
  bool completed = false;
  int32_t result = -1;
  std::function<int32_t()> queryContinue = [] { return 1; };
  std::function<int32_t(const std::string&, int32_t)> scanDrive = [](const std::string&, int32_t) { return 0; };
  int refs = 1;

  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (!(iid == IID_IUnknown || iid == IID_IKSFileDataBaseSite)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IKSFileDataBaseSite*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  int32_t OnProgress(int32_t, int32_t done, int32_t total) override {
    Note("progress", done, std::to_string(total));
    return 0;
  }
  int32_t QueryContinue(int32_t) override {
    Note("continue", 0, "");
    return queryContinue();
  }
  int32_t OnStatus(int32_t, int16_t code, const char* text) override {
    Note("status", code, text ? text : "(null)");
    return 0;
  }
  int32_t QueryScanDrive(int32_t, int16_t reason, const char* root, int32_t type) override {
    Note("drive", reason, root);
    return scanDrive(root, type);
  }
  int32_t OnAction(int32_t, const tagAction*) override {
    Note("action", 0, "");
    return 0;
  }
  int32_t OnComplete(int32_t, int32_t r) override {
    Note("complete", r, "");
    completed = true;
    result = r;
    return 0;
  }
  std::vector<std::string> Statuses(int code) const {
    std::vector<std::string> out;
    for (const SiteCall& c : calls)
      if (c.what == "status" && c.code == code) out.push_back(c.text);
    return out;
  }
  void Reset() {
    calls.clear();
    completed = false;
    result = -1;
  }

 private:
  void Note(const char* what, int code, const std::string& text) {
    calls.push_back({what, code, text, std::this_thread::get_id()});
  }
};

inline const char* kLibrary = "C:\\Program Files\\Kestrelond\\KSUTIL.DLL";

class FileDbTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The workers end after their OnComplete: let them, so that none is
    // still running when the test's process ends.
    if (auto canUnload = reinterpret_cast<HRESULT (*)()>(Library("DllCanUnloadNow")))
      for (int i = 0; i < 400 && canUnload() != S_OK; ++i) {
        comPumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    if (apartment_) CoUninitialize();
    ResetMachines();
    unsetenv("VT_MACHINE");
  }
  // The stand-in's copies in this program, in the COM library and in KSUTIL
  // (when loaded) open the machine afresh.
  static void ResetMachines() {
    w32ResetMachineForTesting();
    comResetMachineForTesting();
    if (auto reset = reinterpret_cast<void (*)()>(Library("KsutilResetMachineForTesting"))) reset();
  }

  // C: a folder; D: a FAT16 partition when fat; more lines for [Drives].
  void Make(bool fat = false, const std::string& moreDrives = "", bool registerLibrary = true) {
    std::filesystem::create_directories(dir_ / "c");
    std::string disks;
    if (fat) {
      MakeSparseImage(Img(), 48ull << 20);
      Sfdisk(Img(), "start=" + std::to_string(kFatStart) + ", size=" + std::to_string(kFatSectors) + ", type=6\n");
      const RunResult r = vt::test::Run({"mkfs.fat", "-F", "16", "--offset", std::to_string(kFatStart), "-n", "DATA", Img(),
                               std::to_string(kFatSectors / 2)});
      ASSERT_EQ(r.status, 0) << r.err;
      disks = "[Disk0]\nImage=disk0.img\n";
    }
    WriteFile(dir_ / "machine.ini", "[Machine]\nWindowsDirectory=C:\\WINNT\nVersion=4.0\n" + disks +
                                        "[Drives]\nC=folder:c\n" + moreDrives);
    setenv("VT_MACHINE", dir_.path().c_str(), 1);
    ResetMachines();
    {
      std::string error;
      std::unique_ptr<vtm::Machine> m = vtm::Machine::Open(dir_.path(), &error);
      ASSERT_TRUE(m) << error;
      vtm::reg::Registry reg(*m);
      ASSERT_EQ(reg.SeedHives(), 0);
    }
    std::filesystem::create_directories(Host("Program Files/Kestrelond"));
    if (registerLibrary) {
      const RunResult r = vt::test::Run({BinDir() + "/regsvr", kLibrary});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    apartment_ = true;
  }

  std::string Img() const { return dir_ / "disk0.img"; }
  std::string Host(const std::string& rel) const { return dir_ / ("c/" + rel); }
  void HostFile(const std::string& rel, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(Host(rel)).parent_path());
    WriteFile(Host(rel), data);
  }
  RunResult Mtools(std::vector<std::string> args) const {
    args.insert(args.begin() + 1, {"-i", Img() + "@@" + std::to_string(uint64_t{kFatStart} * 512)});
    args.insert(args.begin(), {"env", "MTOOLSRC=/dev/null", "LC_ALL=C.UTF-8"});
    RunResult r = vt::test::Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  IKSFileDataBase* NewDb(bool init = true) {
    IKSFileDataBase* db = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_KSFileDataBase, nullptr, CLSCTX_INPROC_SERVER, IID_IKSFileDataBase,
                               reinterpret_cast<void**>(&db)),
              S_OK);
    if (db && init) {
      EXPECT_EQ(db->InitNew(), S_OK);
    }
    return db;
  }
  IKSActionList* NewList() {
    IKSActionList* l = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_KSActionList, nullptr, CLSCTX_INPROC_SERVER, IID_IKSActionList,
                               reinterpret_cast<void**>(&l)),
              S_OK);
    return l;
  }
  // Until OnComplete, and until the worker has let go of the site (its last
  // release comes through this apartment after OnComplete).
  static void Wait(TestSite& site) {
    comPumpUntil([&] { return site.completed && site.refs == 1; });
  }
  int32_t Update(IKSFileDataBase* db, TestSite& site) {
    site.Reset();
    EXPECT_EQ(db->Update(1, &site), S_OK);
    Wait(site);
    return site.result;
  }
  // The library's own exports (the test hooks, DllCanUnloadNow).
  static void* Library(const char* symbol) {
    void* h = dlopen((BinDir() + "/libksutil.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    return h ? dlsym(h, symbol) : nullptr;
  }
  static std::vector<std::string> Catalogue(IKSFileDataBase* db) {
    auto fn = reinterpret_cast<uint32_t (*)(IKSFileDataBase*, char*, uint32_t)>(Library("KsutilCatalogueForTesting"));
    std::vector<std::string> lines;
    if (!fn) return lines;
    std::string buf(fn(db, nullptr, 0), '\0');
    fn(db, buf.data(), static_cast<uint32_t>(buf.size()));
    size_t at = 0;
    for (size_t nl; (nl = buf.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(buf.substr(at, nl - at));
    return lines;
  }
  // The actions in the order they were added (last to previous).
  static std::vector<tagAction> Actions(IKSActionList* l) {
    std::vector<tagAction> out;
    ULONG pos = 0;
    EXPECT_EQ(l->GetLastActionPosition(&pos), S_OK);
    for (int guard = 0; pos && guard < 100000; ++guard) {
      tagAction a{};
      EXPECT_EQ(l->GetAction(pos, &a), S_OK);
      out.push_back(a);
      EXPECT_EQ(l->GetPrevActionPosition(&pos), S_OK);
    }
    return out;
  }

  TempDir dir_;
  bool apartment_ = false;
};

}  // namespace vt::test
