// ntmachine new: a fresh machine directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/machine/machine.h"
#include "platform/ntmachine/ntmachine.h"
#include "platform/ntmachine/run.h"
#include "platform/ntmachine/seed.h"

namespace ntm {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kCylinderSectors = 255ull * 63;
constexpr uint64_t kFirstSector = 63;
// The FAT16 partition of C: ends on a cylinder boundary and holds at most 2 GiB.
constexpr uint64_t kMaxCSectors = 2ull * 1024 * 1024 * 1024 / 512;
constexpr uint64_t kMinDiskBytes = 16ull * 1024 * 1024;

const char kBootIni[] =
    "[boot loader]\r\n"
    "timeout=30\r\n"
    "default=multi(0)disk(0)rdisk(0)partition(1)\\WINNT\r\n"
    "[operating systems]\r\n"
    "multi(0)disk(0)rdisk(0)partition(1)\\WINNT=\"Windows NT Workstation Version 4.00\"\r\n"
    "multi(0)disk(0)rdisk(0)partition(1)\\WINNT=\"Windows NT Workstation Version 4.00 [VGA mode]\" /basevideo /sos\r\n";

bool MakeSparse(const std::string& path, uint64_t bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = ftruncate(fileno(f), static_cast<off_t>(bytes)) == 0;
  return std::fclose(f) == 0 && ok;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f.flush());
}

// Lays out disk 0: one active primary FAT16 partition from sector 63 to the
// last whole cylinder below 2 GiB, formatted.
bool LayOutSystemDisk(const std::string& image, uint64_t bytes) {
  uint64_t cylinders = bytes / 512 / kCylinderSectors;
  uint64_t maxCyl = kMaxCSectors / kCylinderSectors;
  uint64_t cyl = cylinders < maxCyl ? cylinders : maxCyl;
  if (cyl < 1) {
    std::fprintf(stderr, "ntmachine: disk 0 is too small for a C: partition\n");
    return false;
  }
  uint64_t size = cyl * kCylinderSectors - kFirstSector;
  char script[128];
  std::snprintf(script, sizeof script, "label: dos\nstart=%llu, size=%llu, type=6, bootable\n",
                static_cast<unsigned long long>(kFirstSector), static_cast<unsigned long long>(size));
  Result r = RunProgram({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image}, script);
  if (r.status != 0) {
    std::fprintf(stderr, "ntmachine: sfdisk failed on %s: %s\n", image.c_str(), r.err.c_str());
    return false;
  }
  r = RunProgram({"mkfs.fat", "-F", "16", "-g", "255/63", "-h", std::to_string(kFirstSector), "--offset",
                  std::to_string(kFirstSector), image, std::to_string(size / 2)},
                 "");
  if (r.status != 0) {
    std::fprintf(stderr, "ntmachine: mkfs.fat failed on %s: %s\n", image.c_str(), r.err.c_str());
    return false;
  }
  return true;
}

int MakeDirs(vtm::FileView* view, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) {
    int rc = view->MakeDir(d);
    if (rc != 0 && rc != vtm::winerror::kAlreadyExists && rc != vtm::winerror::kFileExists) return rc;
  }
  return 0;
}

int WriteViewFile(vtm::FileView* view, const std::string& path, const std::string& data) {
  std::unique_ptr<vtm::OpenFile> f;
  int rc = view->Open(path, vtm::OpenMode::kCreateAlways, true, &f);
  if (rc != 0) return rc;
  rc = f->Write(0, data.data(), data.size());
  int rc2 = f->Close();
  return rc != 0 ? rc : rc2;
}

int ReadViewFile(vtm::FileView* view, const std::string& path, std::string* data) {
  std::unique_ptr<vtm::OpenFile> f;
  int rc = view->Open(path, vtm::OpenMode::kOpenExisting, false, &f);
  if (rc != 0) return rc;
  data->assign(f->Size(), '\0');
  size_t got = 0;
  rc = f->Read(0, data->data(), data->size(), &got);
  if (rc == 0 && got != data->size()) rc = vtm::winerror::kReadFault;
  int rc2 = f->Close();
  return rc != 0 ? rc : rc2;
}

// The file database library, registered as its setup would (regsvr beside
// ntmachine).  Its registration writes the SOFTWARE hive key by key; on a FAT
// C: every write is a round trip through mtools, so it runs on a copy of the
// hive in a staging machine whose C: is a host folder, and the hive goes back
// in one write.  A machine without the library is still a machine: a failure
// is only reported.
constexpr const char* kLibraryFolder = "\\Program Files\\Kestrelond";
constexpr const char* kLibraryPath = "C:\\Program Files\\Kestrelond\\KSUTIL.DLL";
constexpr const char* kSoftwareHive = "\\WINNT\\system32\\config\\SOFTWARE";

// regsvr beside this program, run on the machine `machineDir`; false with
// its error output when it fails, true without doing anything when there is
// no regsvr.
bool RunRegsvr(const fs::path& machineDir, std::string* err) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return true;
  const fs::path regsvr = self.parent_path() / "regsvr";
  if (access(regsvr.c_str(), X_OK) != 0) return true;
  const char* old = std::getenv("VT_MACHINE");
  const std::string saved = old ? old : "";
  setenv("VT_MACHINE", machineDir.c_str(), 1);
  const Result r = RunProgram({regsvr.string(), kLibraryPath}, "");
  if (old) setenv("VT_MACHINE", saved.c_str(), 1);
  else unsetenv("VT_MACHINE");
  *err = r.err;
  return r.status == 0;
}

void RegisterLibrary(const std::string& dir, vtm::FileView* c) {
  std::error_code ec;
  std::string hive;
  if (ReadViewFile(c, kSoftwareHive, &hive) != 0) return;
  const fs::path stage = fs::absolute(dir) / ".regsvr";
  const fs::path config = stage / "c" / "WINNT" / "system32" / "config";
  fs::create_directories(config, ec);
  bool ok = !ec && WriteText((stage / "machine.ini").string(),
                             "[Machine]\nWindowsDirectory=C:\\WINNT\n[Drives]\nC=folder:c\n") &&
            WriteText((config / "SOFTWARE").string(), hive);
  std::string err;
  if (ok) ok = RunRegsvr(stage, &err);
  std::ifstream in(config / "SOFTWARE", std::ios::binary);
  const std::string registered((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (ok) ok = !registered.empty() && WriteViewFile(c, kSoftwareHive, registered) == 0;
  fs::remove_all(stage, ec);
  if (!ok) std::fprintf(stderr, "ntmachine: %s is not registered %s\n", kLibraryPath, err.c_str());
}


// C:'s Windows folders, boot menu, the registry of `into` (the DISK value
// from the disks of `disks`) and the library's folder, through the view `c`.
int SeedWindowsFolders(vtm::FileView* c, vtm::Machine& into, vtm::Machine& disks) {
  int rc = MakeDirs(c, {"\\WINNT", "\\WINNT\\system32", "\\WINNT\\system32\\config"});
  if (rc == 0) rc = WriteViewFile(c, "\\BOOT.INI", kBootIni);
  if (rc == 0) rc = SeedRegistry(into, disks);
  if (rc == 0) rc = MakeDirs(c, {kLibraryFolder});
  return rc;
}

// The same through C:'s own view, the library registered after.
int SeedThrough(vtm::Machine& m, const std::string& dir) {
  int verr = 0;
  vtm::FileView* c = m.View('C', &verr);
  if (!c) return verr ? verr : vtm::winerror::kNotReady;
  const int rc = SeedWindowsFolders(c, m, m);
  if (rc == 0) RegisterLibrary(dir, c);
  return rc;
}

// The same for the fresh FAT volume of disk 0: made in a host folder that a
// machine of its own shows as C:, then copied into the volume in one go (one
// program instead of hundreds, each folder and file alike).
int SeedStaged(vtm::Machine& m, const std::string& dir, const std::string& machineSection) {
  std::error_code ec;
  const fs::path stage = fs::path(dir) / ".seed";
  fs::remove_all(stage, ec);
  fs::create_directories(stage / "C", ec);
  if (ec) return vtm::winerror::kAccessDenied;
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } cleanup{stage};
  // Only the [Machine] section: no disks, C: a folder.
  std::string ini = machineSection.substr(0, machineSection.find("\n["));
  ini += "\n\n[Drives]\nC=folder:C\n";
  if (!WriteText((stage / "machine.ini").string(), ini)) return vtm::winerror::kAccessDenied;
  std::string err;
  std::unique_ptr<vtm::Machine> staged = vtm::Machine::Open(stage.string(), &err);
  if (!staged) {
    std::fprintf(stderr, "ntmachine: %s\n", err.c_str());
    return vtm::winerror::kNotReady;
  }
  int verr = 0;
  vtm::FileView* c = staged->View('C', &verr);
  if (!c) return verr ? verr : vtm::winerror::kNotReady;
  if (const int rc = SeedWindowsFolders(c, *staged, m)) return rc;
  // The file database library, registered straight into the staged hive.
  std::string regErr;
  if (!RunRegsvr(fs::absolute(stage), &regErr))
    std::fprintf(stderr, "ntmachine: %s is not registered %s\n", kLibraryPath, regErr.c_str());
  std::vector<std::string> argv = {"mcopy", "-s", "-Q", "-i",
                                   m.GetDisk(0)->Path() + "@@" + std::to_string(kFirstSector * 512)};
  for (const auto& e : fs::directory_iterator(stage / "C", ec)) argv.push_back(e.path().string());
  argv.push_back("::/");
  const Result r = RunProgram(argv, "");
  if (r.status != 0) {
    std::fprintf(stderr, "ntmachine: mcopy failed: %s\n", r.err.c_str());
    return vtm::winerror::kWriteFault;
  }
  return 0;
}
}  // namespace

bool ParseSize(const std::string& text, uint64_t* bytes) {
  if (text.empty() || text.size() > 24) return false;
  size_t i = 0;
  uint64_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    uint64_t d = static_cast<uint64_t>(text[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
    ++i;
  }
  if (i == 0) return false;
  uint64_t mul = 1;
  if (i < text.size()) {
    switch (text[i] | 0x20) {
      case 'k': mul = 1024ull; break;
      case 'm': mul = 1024ull * 1024; break;
      case 'g': mul = 1024ull * 1024 * 1024; break;
      default: return false;
    }
    if (++i != text.size()) return false;
  }
  if (v > UINT64_MAX / mul) return false;
  *bytes = v * mul;
  return true;
}

int NewMachine(const std::string& dir, const NewOptions& opt) {
  std::error_code ec;
  if (fs::exists(dir, ec) && !fs::is_empty(dir, ec)) {
    std::fprintf(stderr, "ntmachine: %s exists and is not empty\n", dir.c_str());
    return 1;
  }
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "ntmachine: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  std::vector<uint64_t> disks = opt.diskBytes;
  if (disks.empty()) disks.push_back(kDefaultDiskBytes);
  if (disks.size() > 32) {
    std::fprintf(stderr, "ntmachine: at most 32 disks\n");
    return 2;
  }

  std::string ini =
      "[Machine]\n"
      "WindowsDirectory=C:\\WINNT\n"
      "Version=4.0\n"
      "Product=Workstation\n"
      "Administrator=1\n"
      "BusyDrives=C\n"
      "Memory=256\n";
  for (size_t i = 0; i < disks.size(); ++i) {
    uint64_t bytes = disks[i] / 512 * 512;
    if (bytes < kMinDiskBytes) {
      std::fprintf(stderr, "ntmachine: disk %zu: at least 16M is needed\n", i);
      return 2;
    }
    std::string name = "disk" + std::to_string(i) + ".img";
    std::string image = dir + "/" + name;
    if (!MakeSparse(image, bytes)) {
      std::fprintf(stderr, "ntmachine: cannot create %s: %s\n", image.c_str(), std::strerror(errno));
      return 1;
    }
    if (i == 0 && !opt.blank && !LayOutSystemDisk(image, bytes)) return 1;
    ini += "\n[Disk" + std::to_string(i) + "]\nImage=" + name + "\n";
  }
  if (opt.blank) {
    fs::create_directories(dir + "/C", ec);
    ini += "\n[Drives]\nC=folder:C\n";
  }
  if (!WriteText(dir + "/machine.ini", ini)) {
    std::fprintf(stderr, "ntmachine: cannot write %s/machine.ini\n", dir.c_str());
    return 1;
  }

  std::string err;
  std::unique_ptr<vtm::Machine> m = vtm::Machine::Open(dir, &err);
  if (!m) {
    std::fprintf(stderr, "ntmachine: %s\n", err.c_str());
    return 1;
  }
  const int rc = opt.blank ? SeedThrough(*m, dir) : SeedStaged(*m, dir, ini);
  if (rc != 0) {
    std::fprintf(stderr, "ntmachine: cannot set up C:\\WINNT (error %d)\n", rc);
    return 1;
  }
  std::printf("ntmachine: made %s with %zu disk(s)\n", dir.c_str(), disks.size());
  return 0;
}

}  // namespace ntm
