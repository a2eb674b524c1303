#include "tests/engine/fs/ntfs/ntfs_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ntfstest {

using vt::test::Run;
using vt::test::RunResult;

namespace {

constexpr uint64_t kCyl = 255 * 63;

}  // namespace

void MakeVolume(const std::string& file, const vt::test::NtfsImageLayout& shape) {
  const std::string err = vt::test::MakeNtfs12Image(file, shape);
  ASSERT_EQ(err, "");
}

bool FuseWorks() {
  static int state = -1;
  if (state < 0) {
    vt::test::TempDir dir;
    vt::test::NtfsImageLayout shape;
    shape.sectors = 16384;
    state = 0;
    if (vt::test::MakeNtfs12Image(dir / "probe.img", shape).empty() && vt::test::HaveTool("ntfs-3g")) {
      std::filesystem::create_directory(dir / "m");
      Fuse f(dir / "probe.img", dir / "m");
      state = f.ok() ? 1 : 0;
    }
  }
  return state == 1;
}

Fuse::Fuse(const std::string& image, const std::string& dir) : dir_(dir) {
  std::filesystem::create_directories(dir);
  const RunResult r = Run({"ntfs-3g", image, dir});
  ok_ = r.status == 0;
}

Fuse::~Fuse() { Unmount(); }

namespace {

// A file of /proc, or "" once its process has gone: reading the entry of a
// process that ends meanwhile fails with ESRCH, which the stream library
// throws from inside the read.
std::string ProcText(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Whether an ntfs-3g process still serves the mount point `dir`.
bool DaemonServes(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string cmd = ProcText(e.path() / "cmdline");
    std::vector<std::string> argv;
    for (size_t at = 0; at < cmd.size();) {
      const size_t end = cmd.find('\0', at);
      argv.push_back(cmd.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (argv.empty() || std::filesystem::path(argv[0]).filename() != "ntfs-3g") continue;
    for (const std::string& a : argv)
      if (a == dir) return true;
  }
  return false;
}

}  // namespace

void UnmountAndWait(const std::string& dir) {
  // The kernel answers "busy" while the release of a file closed a moment
  // ago is still on its way to ntfs-3g: try again for a while.
  for (int i = 0; i < 200 && Run({"fusermount", "-u", dir}).status != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // fusermount returns once the mount is gone, but ntfs-3g writes the
  // volume's last state (clean flag, bitmaps) while it shuts down: the image
  // is only whole once the daemon has exited.
  for (int i = 0; i < 2000 && DaemonServes(dir); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Fuse::Unmount() {
  if (!ok_) return;
  ok_ = false;
  UnmountAndWait(dir_);
}

std::string Pattern(size_t bytes, uint32_t seed) {
  std::string s(bytes, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < bytes; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

std::string NtfsCat(const std::string& image, const std::string& path, bool* ok) {
  const RunResult r = Run({"ntfscat", image, path});
  if (ok) *ok = r.status == 0;
  return r.status == 0 ? r.out : std::string();
}

std::vector<ToolRun> NtfsInfoRuns(const std::string& image, uint32_t frs, const std::string& attrName) {
  const RunResult r = Run({"ntfsinfo", "-v", "-i", std::to_string(frs), image});
  std::vector<ToolRun> runs;
  std::istringstream in(r.out);
  std::string line;
  bool inAttr = false, inList = false;
  while (std::getline(in, line)) {
    if (line.rfind("Dumping attribute ", 0) == 0) {
      inAttr = line.find("Dumping attribute " + attrName + " ") == 0;
      inList = false;
      continue;
    }
    if (!inAttr) continue;
    if (line.find("Runlist:") != std::string::npos) {
      inList = true;
      continue;
    }
    if (!inList) continue;
    unsigned long long vcn = 0, len = 0;
    char lcnText[64] = {};
    if (std::sscanf(line.c_str(), " 0x%llx %63s 0x%llx", &vcn, lcnText, &len) == 3) {
      const std::string l = lcnText;
      // A segment's dump shows the VCNs other segments map as not mapped.
      if (l.rfind("0x", 0) != 0 && l != "<HOLE>") continue;
      const int64_t lcn = l.rfind("0x", 0) == 0 ? static_cast<int64_t>(std::stoull(l.substr(2), nullptr, 16)) : -1;
      // Each segment's dump may list the runs known so far again.
      const uint64_t next = runs.empty() ? 0 : runs.back().vcn + runs.back().len;
      if (vcn >= next) runs.push_back({vcn, lcn, len});
    } else {
      inList = false;
    }
  }
  return runs;
}

NtfsMachine::NtfsMachine(uint64_t sectors) : image_(engine_.Img(0)) {
  const uint64_t cyls = (sectors + kStart + kCyl - 1) / kCyl;
  sectors_ = cyls * kCyl - kStart;
  vt::test::MakeSparseImage(image_, (cyls + 1) * kCyl * 512);
  engine_.disks = 1;
  vt::test::Sfdisk(image_, "label: dos\nunit: sectors\n" + std::to_string(kStart) + "," + std::to_string(sectors_) +
                               ",7\n");
}

NtfsMachine::~NtfsMachine() { Close(); }

void NtfsMachine::PutVolume(const std::string& volumeFile) {
  // Large blocks: a copy sector by sector takes most of a check test's time.
  const RunResult r = Run({"dd", "if=" + volumeFile, "of=" + image_, "bs=1M", "seek=" + std::to_string(kStart * 512),
                           "oflag=seek_bytes", "conv=notrunc,sparse", "status=none"});
  ASSERT_EQ(r.status, 0) << r.err;
}

void NtfsMachine::Open(const std::string& diskKeys) {
  Close();
  engine_.diskLines[0] = diskKeys;
  open_ = true;
  ASSERT_EQ(engine_.Open(), 0) << Log();
  pi_ = vt::test::PartAt(0, kStart);
  ASSERT_NE(pi_, nullptr) << Log();
}

void NtfsMachine::Close() {
  if (!open_) return;
  open_ = false;
  pi_ = nullptr;
  engine_.Close();
}

std::string NtfsMachine::Extract(const std::string& name) {
  const std::string out = engine_.Path(name);
  std::filesystem::remove(out);
  const RunResult r = Run({"dd", "if=" + image_, "of=" + out, "bs=1M", "skip=" + std::to_string(kStart * 512),
                           "count=" + std::to_string(sectors_ * 512), "iflag=skip_bytes,count_bytes", "conv=sparse",
                           "status=none"});
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

std::string NtfsMachine::Log() const { return engine_.Log(); }

}  // namespace ntfstest
