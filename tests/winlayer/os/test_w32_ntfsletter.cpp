// An NTFS drive letter through the engine's own NTFS code: a generated NTFS
// 1.2 volume filled by ntfscp (and, where ntfs-3g can mount here, a folder
// tree made through it) as D:.  The listing is judged by `fls -r -p` and
// `ntfsls`, reads by the bytes put there, writes by `ntfscat` and
// `ntfsfix -n`, the volume by `blkid` and `ntfsinfo -m`.
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/win32api.h"
#include "tests/support/fixture.h"
#include "tests/support/ntfs_image.h"
#include "tests/winlayer/w32_machine.h"

namespace {

using vt::test::RunResult;
using vt::test::W32Machine;

constexpr uint32_t kC = 63, kSizeC = 48132;      // FAT16 C:
constexpr uint32_t kD = 48195, kSizeD = 48195;   // NTFS D:
constexpr uint64_t kDiskBytes = 64ull << 20;

bool HaveTools() {
  for (const char* t : {"sfdisk", "mkfs.fat", "ntfscp", "ntfscat", "ntfsls", "ntfsfix", "ntfsinfo", "fls", "blkid",
                        "dd"})
    if (!vt::test::HaveTool(t)) return false;
  return true;
}

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// ntfs-3g mounted in the foreground for the life of the object, so that its
// end (after fusermount -u) means the image is complete.
class Mount {
 public:
  Mount(const std::string& image, const std::string& dir) : dir_(dir) {
    if (!vt::test::HaveTool("ntfs-3g") || !vt::test::HaveTool("fusermount")) return;
    std::filesystem::create_directories(dir);
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      execlp("ntfs-3g", "ntfs-3g", "-o", "no_detach", image.c_str(), dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Bounded by steps: the mount shows in the mount table once it is up.
    for (int i = 0; i < 400 && pid_ > 0; ++i) {
      if (vt::test::ReadFile("/proc/self/mountinfo").find(" " + dir + " ") != std::string::npos) {
        ok_ = true;
        break;
      }
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(50000);
    }
  }
  ~Mount() { Unmount(); }
  bool ok() const { return ok_; }
  void Unmount() {
    if (pid_ <= 0) return;
    if (ok_) vt::test::Run({"fusermount", "-u", dir_});
    else kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

class W32NtfsLetterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "needs sfdisk, mkfs.fat, ntfs-3g tools, sleuthkit, blkid";
    vt::test::MakeSparseImage(m_.Img(0), kDiskBytes);
    vt::test::Sfdisk(m_.Img(0), "start=" + std::to_string(kC) + ", size=" + std::to_string(kSizeC) +
                                    ", type=6, bootable\nstart=" + std::to_string(kD) +
                                    ", size=" + std::to_string(kSizeD) + ", type=7\n");
    RunResult r = vt::test::Run({"mkfs.fat", "-F", "16", "--offset", std::to_string(kC), "-n", "SYSTEM", m_.Img(0),
                       std::to_string(kSizeC / 2)});
    ASSERT_EQ(r.status, 0) << r.err;
    vol_ = m_.Path("ntfs.img");
    vt::test::NtfsImageLayout shape;
    shape.sectors = kSizeD;
    shape.clusterSize = 1024;
    shape.label = "NtData";
    shape.serial = 0x1122334455667788ull;
    shape.hiddenSectors = kD;
    ASSERT_EQ(vt::test::MakeNtfs12Image(vol_, shape), "");
    files_["readme.txt"] = "hello from NTFS\r\n";
    files_["Long File Name.txt"] = Pattern(5000, 1);
    files_["BIG.BIN"] = Pattern(70000, 2);
    files_["Caf\xC3\xA9 menu.txt"] = "caf\xC3\xA9\n";
    for (const auto& [name, data] : files_) Put("/" + name, data);
    // A folder tree, where ntfs-3g can mount here (ntfscp makes no folders).
    {
      Mount mnt(vol_, m_.Path("mnt"));
      if (mnt.ok()) {
        std::filesystem::create_directories(m_.Path("mnt/Program Files/Sub Dir"));
        Host(m_.Path("mnt/Program Files/SETUP.INI"), "[setup]\r\n");
        Host(m_.Path("mnt/Program Files/Sub Dir/app data.bin"), Pattern(9000, 3));
        // A long name with the 8.3 name NT would give it beside it.
        Host(m_.Path("mnt/Program Files/Read Me First.txt"), "read me\r\n");
        const std::string dos = "README~1.TXT";
        shortNames_ = setxattr(m_.Path("mnt/Program Files/Read Me First.txt").c_str(), "system.ntfs_dos_name",
                               dos.data(), dos.size(), 0) == 0;
        files_["Program Files/Read Me First.txt"] = "read me\r\n";
        files_["Program Files/SETUP.INI"] = "[setup]\r\n";
        files_["Program Files/Sub Dir/app data.bin"] = Pattern(9000, 3);
        dirs_ = {"Program Files", "Program Files/Sub Dir"};
      }
    }
    PutVolume();
  }

  void Host(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  void Put(const std::string& name, const std::string& data) {
    Host(m_.Path("src"), data);
    const RunResult r = vt::test::Run({"ntfscp", "-f", vol_, m_.Path("src"), name});
    ASSERT_EQ(r.status, 0) << name << r.err;
  }
  void PutVolume() {
    const RunResult r = vt::test::Run({"dd", "if=" + vol_, "of=" + m_.Img(0), "bs=512", "seek=" + std::to_string(kD),
                             "conv=notrunc", "status=none"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The partition's bytes as a volume file of their own, for the ntfs-3g tools.
  std::string Extract() {
    const std::string out = m_.Path("out.img");
    const RunResult r = vt::test::Run({"dd", "if=" + m_.Img(0), "of=" + out, "bs=512", "skip=" + std::to_string(kD),
                             "count=" + std::to_string(kSizeD), "status=none"});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  // Every file and folder below a directory of D: through FindFirstFileA,
  // as "dir/name" -> size (folders -1).
  void Walk(const std::string& rel, std::map<std::string, int64_t>* out) {
    std::string pattern = "D:\\" + rel;
    for (char& c : pattern)
      if (c == '/') c = '\\';
    if (!rel.empty()) pattern += "\\";
    pattern += "*";
    WIN32_FIND_DATAA fd{};
    HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << pattern << " " << GetLastError();
    std::vector<std::string> subdirs;
    int guard = 0;
    do {
      const std::string name = fd.cFileName;
      if (name == "." || name == "..") continue;
      const std::string path = rel.empty() ? name : rel + "/" + name;
      const bool dir = fd.dwFileAttributes & 0x10;
      (*out)[path] = dir ? -1 : static_cast<int64_t>(fd.nFileSizeLow);
      if (dir) subdirs.push_back(path);
    } while (FindNextFileA(h, &fd) && ++guard < 1000);
    EXPECT_EQ(GetLastError(), w32err::kNoMoreFiles);
    FindClose(h);
    for (const std::string& d : subdirs) Walk(d, out);
  }

  // What fls -r -p lists of the volume in the image, without the metadata.
  std::set<std::string> Fls() {
    const RunResult r = vt::test::Run({"fls", "-r", "-p", "-o", std::to_string(kD), m_.Img(0)});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos || line.find('*') < tab) continue;  // deleted names
      const std::string path = line.substr(tab + 1);
      if (path.empty() || path[0] == '$') continue;
      names.insert(path);
    }
    return names;
  }

  std::string ReadThrough(const std::string& path, DWORD* error = nullptr) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (error) *error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (h == INVALID_HANDLE_VALUE) return "";
    std::string out;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    CloseHandle(h);
    return out;
  }

  bool WriteThrough(const std::string& path, DWORD disposition, const std::string& data) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    const bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr) &&
                    done == data.size();
    return CloseHandle(h) && ok;
  }

  void ExpectSound() {
    const RunResult fix = vt::test::Run({"ntfsfix", "-n", Extract()});
    EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  }

  W32Machine m_;
  std::string vol_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> dirs_;
  bool shortNames_ = false;
};

// Without the engine's disk library the letter has nothing to show it with.
TEST_F(W32NtfsLetterTest, NotReadyBeforeTheEngineOpens) {
  m_.Ready();
  WIN32_FIND_DATAA fd{};
  EXPECT_EQ(FindFirstFileA("D:\\*", &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), w32err::kNotReady);
}

// The listing equals fls -r -p's and ntfsls's; sizes are the bytes put there;
// every file reads back as it was put.
TEST_F(W32NtfsLetterTest, ListingAndReadsMatchTheTools) {
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  std::map<std::string, int64_t> seen;
  Walk("", &seen);
  std::set<std::string> ours;
  for (const auto& [path, size] : seen) ours.insert(path);
  EXPECT_EQ(ours, Fls());
  std::set<std::string> expected(dirs_.begin(), dirs_.end());
  for (const auto& [name, data] : files_) {
    expected.insert(name);
    ASSERT_TRUE(seen.count(name)) << name;
    EXPECT_EQ(seen[name], static_cast<int64_t>(data.size())) << name;
    std::string path = "D:\\" + name;
    for (char& c : path)
      if (c == '/') c = '\\';
    EXPECT_EQ(ReadThrough(path), data) << name;
  }
  EXPECT_EQ(ours, expected);
  for (const std::string& d : dirs_) EXPECT_EQ(seen[d], -1) << d;

  // The root as ntfsls lists it (names only, metadata left out).
  const RunResult ls = vt::test::Run({"ntfsls", Extract()});
  ASSERT_EQ(ls.status, 0) << ls.err;
  std::set<std::string> root;
  std::istringstream in(ls.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) root.insert(line);
  std::set<std::string> ourRoot;
  for (const std::string& p : ours)
    if (p.find('/') == std::string::npos) ourRoot.insert(p);
  EXPECT_EQ(ourRoot, root);

  // The 8.3 name beside a long one, as ntfsls -x lists the folder.
  if (shortNames_) {
    WIN32_FIND_DATAA d{};
    HANDLE h = FindFirstFileA("D:\\Program Files\\Read*", &d);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    FindClose(h);
    EXPECT_STREQ(d.cFileName, "Read Me First.txt");
    const vt::test::RunResult dos = vt::test::Run({"ntfsls", "-x", "-p", "/Program Files", Extract()});
    EXPECT_NE(dos.out.find(std::string(d.cAlternateFileName) + "\n"), std::string::npos) << dos.out;
    EXPECT_STREQ(d.cAlternateFileName, "README~1.TXT");
    EXPECT_EQ(ReadThrough("D:\\Program Files\\README~1.TXT"), "read me\r\n");
  }
  // Look-ups are case-blind; a missing name or folder gives the system's codes.
  EXPECT_EQ(ReadThrough("D:\\README.TXT"), files_["readme.txt"]);
  DWORD e = 0;
  ReadThrough("D:\\nothing.txt", &e);
  EXPECT_EQ(e, w32err::kFileNotFound);
  ReadThrough("D:\\No Folder\\x.txt", &e);
  EXPECT_EQ(e, w32err::kPathNotFound);
  WIN32_FIND_DATAA fd{};
  EXPECT_EQ(FindFirstFileA("D:\\No Folder\\*", &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), w32err::kPathNotFound);
}

// Files written through the letter read back with ntfscat; a file emptied and
// rewritten shorter, one grown out of its record, one removed; the volume
// stays sound for ntfsfix.  What the engine cannot do fails with the
// system's code and changes nothing.
TEST_F(W32NtfsLetterTest, WritesReadBackWithNtfscat) {
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  const std::string made = Pattern(12345, 7);
  ASSERT_TRUE(WriteThrough("D:\\NEW FILE.TXT", CREATE_NEW, made)) << GetLastError();
  ASSERT_TRUE(WriteThrough("D:\\readme.txt", CREATE_ALWAYS, "short\r\n")) << GetLastError();
  const std::string grown = Pattern(40000, 8);
  ASSERT_TRUE(WriteThrough("D:\\Long File Name.txt", OPEN_EXISTING, grown)) << GetLastError();
  EXPECT_FALSE(WriteThrough("D:\\readme.txt", CREATE_NEW, "x"));
  EXPECT_EQ(GetLastError(), w32err::kFileExists);
  if (!dirs_.empty()) {
    ASSERT_TRUE(WriteThrough("D:\\Program Files\\Sub Dir\\new.cfg", CREATE_NEW, "a=1\r\n")) << GetLastError();
  }
  ASSERT_TRUE(DeleteFileA("D:\\BIG.BIN")) << GetLastError();
  // More than the volume holds: refused at the write, nothing kept.
  {
    HANDLE h = CreateFileA("D:\\HUGE.BIN", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    const std::string huge(kSizeD * 512ull, 'h');
    DWORD done = 0;
    EXPECT_FALSE(WriteFile(h, huge.data(), static_cast<DWORD>(huge.size()), &done, nullptr));
    EXPECT_EQ(GetLastError(), 112u);  // ERROR_DISK_FULL
    CloseHandle(h);
    ASSERT_TRUE(DeleteFileA("D:\\HUGE.BIN")) << GetLastError();
  }

  EXPECT_FALSE(CreateDirectoryA("D:\\New Folder", nullptr));
  EXPECT_EQ(GetLastError(), w32err::kNotSupported);
  EXPECT_FALSE(MoveFileA("D:\\readme.txt", "D:\\moved.txt"));
  EXPECT_EQ(GetLastError(), w32err::kNotSupported);

  const std::string vol = Extract();
  auto cat = [&](const std::string& path) { return vt::test::Run({"ntfscat", vol, path}).out; };
  EXPECT_EQ(cat("/NEW FILE.TXT"), made);
  EXPECT_EQ(cat("/readme.txt"), "short\r\n");
  EXPECT_EQ(cat("/Long File Name.txt"), grown);
  EXPECT_NE(vt::test::Run({"ntfscat", vol, "/BIG.BIN"}).status, 0);
  if (!dirs_.empty()) {
    EXPECT_EQ(cat("/Program Files/Sub Dir/new.cfg"), "a=1\r\n");
  }
  const std::set<std::string> listed = Fls();
  EXPECT_TRUE(listed.count("NEW FILE.TXT"));
  EXPECT_FALSE(listed.count("BIG.BIN"));
  EXPECT_FALSE(listed.count("HUGE.BIN"));
  EXPECT_FALSE(listed.count("New Folder"));
  EXPECT_FALSE(listed.count("moved.txt"));
  ExpectSound();

  // What was written is what the letter reads and lists now.
  EXPECT_EQ(ReadThrough("D:\\NEW FILE.TXT"), made);
  std::map<std::string, int64_t> seen;
  Walk("", &seen);
  EXPECT_EQ(seen["NEW FILE.TXT"], 12345);
  EXPECT_EQ(seen["readme.txt"], 7);
}

// The volume's label and serial as blkid reads them, its space as ntfsinfo
// counts it; an open file keeps the volume from being locked.
TEST_F(W32NtfsLetterTest, VolumeAnswersAndLocks) {
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  char label[64] = {}, fs[16] = {};
  DWORD serial = 0, maxComp = 0, flags = 0;
  ASSERT_TRUE(GetVolumeInformationA("D:\\", label, sizeof label, &serial, &maxComp, &flags, fs, sizeof fs))
      << GetLastError();
  EXPECT_STREQ(fs, "NTFS");
  const RunResult lab = vt::test::Run({"blkid", "-p", "-s", "LABEL", "-o", "value", Extract()});
  EXPECT_EQ(std::string(label) + "\n", lab.out);
  const RunResult uuid = vt::test::Run({"blkid", "-p", "-s", "UUID", "-o", "value", Extract()});
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", serial);
  ASSERT_GE(uuid.out.size(), 16u) << uuid.out;
  EXPECT_EQ(uuid.out.substr(8, 8), hex) << uuid.out;

  DWORD spc = 0, bps = 0, freeC = 0, total = 0;
  ASSERT_TRUE(GetDiskFreeSpaceA("D:\\", &spc, &bps, &freeC, &total)) << GetLastError();
  EXPECT_EQ(bps, 512u);
  EXPECT_EQ(spc, 2u);
  const RunResult info = vt::test::Run({"ntfsinfo", "-m", Extract()});
  const size_t at = info.out.find("Free Clusters:");
  ASSERT_NE(at, std::string::npos) << info.out;
  EXPECT_EQ(std::stoull(info.out.substr(at + 14)), freeC) << info.out;

  HANDLE f = CreateFileA("D:\\readme.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  HANDLE v = CreateFileA("\\\\.\\D:", GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(v, INVALID_HANDLE_VALUE);
  DWORD got = 0;
  EXPECT_FALSE(DeviceIoControl(v, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr));
  CloseHandle(f);
  EXPECT_TRUE(DeviceIoControl(v, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr));
  DWORD e = 0;
  ReadThrough("D:\\readme.txt", &e);
  EXPECT_EQ(e, w32err::kAccessDenied);
  DeviceIoControl(v, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr);
  CloseHandle(v);
  EXPECT_EQ(ReadThrough("D:\\readme.txt"), files_["readme.txt"]);
}

}  // namespace
