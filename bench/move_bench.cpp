// Times the move driver against dd on the same image: a raw partition of about
// 1 GiB is moved down by 13 cylinders (about 100 MiB, overlapping) and back up
// with ksMove, then dd (bs=1M conv=notrunc) copies the same bytes between the
// same offsets.  Every step ends with sync, so both pay for reaching the disk.
//
//   move_bench [work-dir]       (default: $TMPDIR or /tmp)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/move/ksmove.h"
#include "engine/core/kernel/ksswitch.h"

extern char** environ;

namespace {

constexpr uint32_t kCyl = 255 * 63;
constexpr uint32_t kDiskCyls = 156;            // about 1.2 GiB
constexpr uint32_t kStart = 14 * kCyl;         // the partition's place
constexpr uint32_t kSize = 131 * kCyl;         // about 1 GiB
constexpr uint32_t kLow = 1 * kCyl;            // 13 cylinders (102 MiB) below
constexpr uint32_t kChunk = 2048;              // sectors written per fill request

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutChs(uint8_t* p, uint32_t lba) {
  uint32_t c = lba / kCyl, h = (lba / 63) % 255, s = lba % 63 + 1;
  if (c > 1023) {
    c = 1023;
    h = 254;
    s = 63;
  }
  p[0] = static_cast<uint8_t>(h);
  p[1] = static_cast<uint8_t>((s & 0x3F) | ((c >> 2) & 0xC0));
  p[2] = static_cast<uint8_t>(c);
}

// Non-zero bytes that depend on the partition-relative sector number.
void FillSector(uint8_t* p, uint32_t rel) {
  for (uint32_t i = 0; i < 512; ++i) p[i] = static_cast<uint8_t>(0x5A + rel * 13 + i * 7 + (rel >> 8)) | 1;
  PutLe32(p, rel);
}

bool WriteAll(int fd, const uint8_t* buf, size_t len, uint64_t off) {
  while (len > 0) {
    const ssize_t n = pwrite(fd, buf, len, static_cast<off_t>(off));
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
    off += static_cast<uint64_t>(n);
  }
  return true;
}

bool MakeImage(const std::string& img) {
  const int fd = open(img.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(uint64_t{kDiskCyls} * kCyl * 512)) == 0;
  std::vector<uint8_t> mbr(512, 0);
  // C: in cylinder 0 (the machine needs a drive letter), the benchmark
  // partition in the second slot.
  uint8_t* c = &mbr[446];
  c[0] = 0x80;
  PutChs(c + 1, 63);
  c[4] = 0x06;
  PutChs(c + 5, kCyl - 1);
  PutLe32(c + 8, 63);
  PutLe32(c + 12, kCyl - 63);
  uint8_t* e = &mbr[446 + 16];
  PutChs(e + 1, kStart);
  e[4] = 0x83;
  PutChs(e + 5, kStart + kSize - 1);
  PutLe32(e + 8, kStart);
  PutLe32(e + 12, kSize);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  ok = ok && WriteAll(fd, mbr.data(), mbr.size(), 0);
  std::vector<uint8_t> buf(size_t{kChunk} * 512);
  for (uint32_t s = 0; ok && s < kSize; s += kChunk) {
    const uint32_t n = std::min(kChunk, kSize - s);
    for (uint32_t i = 0; i < n; ++i) FillSector(&buf[size_t{i} * 512], s + i);
    ok = WriteAll(fd, buf.data(), size_t{n} * 512, (uint64_t{kStart} + s) * 512);
  }
  ok = fsync(fd) == 0 && ok;
  return close(fd) == 0 && ok;
}

// True when the partition's data is wholly at `start`.
bool DataAt(const std::string& img, uint32_t start) {
  const int fd = open(img.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::vector<uint8_t> buf(size_t{kChunk} * 512), want(512);
  bool ok = true;
  for (uint32_t s = 0; ok && s < kSize; s += kChunk) {
    const uint32_t n = std::min(kChunk, kSize - s);
    const size_t len = size_t{n} * 512;
    ok = pread(fd, buf.data(), len, static_cast<off_t>((uint64_t{start} + s) * 512)) == static_cast<ssize_t>(len);
    for (uint32_t i = 0; ok && i < n; ++i) {
      FillSector(want.data(), s + i);
      ok = std::memcmp(want.data(), &buf[size_t{i} * 512], 512) == 0;
    }
  }
  close(fd);
  return ok;
}

int RunCmd(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ksMove of the benchmark partition (now at `from`) to `to`, with the disks
// opened afresh; the seconds taken, or a negative value on failure.
double EngineMove(const std::string& dir, uint32_t from, uint32_t to) {
  ksDebugClose();
  ksLibResetForTesting();
  setenv("VT_MACHINE", dir.c_str(), 1);
  static char prog[] = "move_bench";
  static char* argv[] = {prog, nullptr};
  ksSetCommandLine(KSCMD_SPLIT, nullptr, 1, argv);
  ksDebugOpen((dir + "/debug.log").c_str());
  if (const int rc = LibOpenDisk(); rc != 0) {
    std::fprintf(stderr, "opening the disks: status %d (see %s/debug.log)\n", rc, dir.c_str());
    return -1;
  }
  gulLibFlags |= KSLIB_MOVE_UNKNOWN;  // a type without a file-system class moves raw
  disk_info_tag* d = nullptr;
  ksGetDiskInfo(&d);
  partition_info_tag* pi = nullptr;
  int guard = 0;
  for (partition_info_tag* p = d ? d->piFirst : nullptr; p && guard < 1000; p = p->piNext, ++guard)
    if (p->ulStart == from && p->ucType == 0x83) pi = p;
  if (!pi) {
    std::fprintf(stderr, "no partition at %u\n", from);
    return -1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = ksMove(pi, to, 0);
  sync();
  const double t = Seconds(t0);
  if (rc != 0 || pi->ulStart != to) {
    std::fprintf(stderr, "ksMove %u -> %u: status %d, start %u\n", from, to, rc, pi->ulStart);
    return -1;
  }
  return t;
}

double DdMove(const std::string& img, uint32_t from, uint32_t to) {
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = RunCmd({"dd", "if=" + img, "of=" + img, "bs=1M", "conv=notrunc", "status=none",
                         "iflag=skip_bytes,count_bytes", "oflag=seek_bytes", "skip=" + std::to_string(uint64_t{from} * 512),
                         "seek=" + std::to_string(uint64_t{to} * 512), "count=" + std::to_string(uint64_t{kSize} * 512)});
  sync();
  const double t = Seconds(t0);
  return rc == 0 ? t : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = argc > 1 ? argv[1] : std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/move_bench.XXXXXX";
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string dir = templ, img = dir + "/disk0.img";
  std::ofstream(dir + "/machine.ini") << "[Machine]\nWindowsDirectory=C:\\WINNT\n[Disk0]\nImage=disk0.img\n";
  int result = 1;
  if (!MakeImage(img)) {
    std::fprintf(stderr, "cannot make %s\n", img.c_str());
  } else {
    const double down = EngineMove(dir, kStart, kLow);
    const bool downOk = down >= 0 && DataAt(img, kLow);
    const double up = downOk ? EngineMove(dir, kLow, kStart) : -1;
    const bool upOk = up >= 0 && DataAt(img, kStart);
    ksLibResetForTesting();
    // dd copies forwards, so its upward copy over an overlap garbles the data;
    // only its time matters here, and it runs after the engine's moves.
    const double ddDown = DdMove(img, kStart, kLow);
    const double ddUp = ddDown >= 0 ? DdMove(img, kLow, kStart) : -1;
    const double mib = kSize / 2048.0;
    std::printf("partition %.1f MiB, moved by %.1f MiB\n", mib, (kStart - kLow) / 2048.0);
    std::printf("ksMove down %.3f s%s\nksMove up   %.3f s%s\n", down, downOk ? "" : " (FAILED)", up,
                upOk ? "" : " (FAILED)");
    std::printf("dd down     %.3f s\ndd up       %.3f s\n", ddDown, ddUp);
    if (downOk && upOk && ddDown > 0 && ddUp > 0) {
      std::printf("ratio move/dd: down %.2f, up %.2f, total %.2f (goal <= 1.5)\n", down / ddDown, up / ddUp,
                  (down + up) / (ddDown + ddUp));
      result = 0;
    }
  }
  std::error_code ec;
  if (result == 0) std::filesystem::remove_all(dir, ec);
  return result;
}
