// Times the move driver against dd on images of the same layout.  Run by hand,
// never by the tests:
//
//   move_bench [work-dir] [pairs] [cases]
//       (default: $TMPDIR or /tmp; 7 pairs; cases raw,fat,scale)
//   move_bench move DIR FROM TO     one move (what the pairs time)
//   move_bench open DIR             the disks opened, nothing more (the
//                                   program's own peak RSS)
//
// Cases:
//   raw   a partition without a file-system class, about 1 GiB, moved 13
//         cylinders (102 MiB) down and back up; dd bs=1M copies the same bytes
//         between the same offsets.
//   fat   a FAT32 volume of about 1 GiB, 60 % full of fragmented files, moved
//         the same way; against dd of the whole partition and dd of as many
//         bytes as the volume uses.
//   scale raw partitions of 256 MiB, 1 GiB and 4 GiB moved down and up by a
//         tenth of their size: seconds per GiB.
//
// Our move runs as a command of its own (this program, "move" mode), as dd
// does, so that both pay for starting.  Ours and dd work on two images built
// alike (dd's upward copy over an overlap garbles the data, which must stay
// whole for our next move).  The two of a pair run one after the other, ours
// first in even pairs and dd first in odd ones; each command is followed by
// fdatasync of its image (not a machine-wide sync).  Reported: the medians of
// the per-pair ratios, "command only" and "command + fdatasync".  Peak RSS of
// our command comes from /usr/bin/time -v.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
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
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksfsreg.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksswitch.h"
#include "engine/core/kernel/le.h"
#include "engine/core/move/ksmove.h"
#include "engine/fs/fat/fatvol.h"

extern char** environ;

namespace {

constexpr uint32_t kCyl = 255 * 63;
constexpr uint32_t kChunk = 2048;  // sectors written per fill request
constexpr double kGiB = 1024.0 * 1024 * 1024;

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

void PutEntry(uint8_t* mbr, int slot, uint8_t boot, uint8_t type, uint32_t start, uint32_t size) {
  uint8_t* e = mbr + 446 + 16 * slot;
  e[0] = boot;
  PutChs(e + 1, start);
  e[4] = type;
  PutChs(e + 5, start + size - 1);
  put_le32(e, 8, start);
  put_le32(e, 12, size);
}

// Non-zero bytes that depend on the partition-relative sector number.
void FillSector(uint8_t* p, uint32_t rel) {
  for (uint32_t i = 0; i < 512; ++i) p[i] = static_cast<uint8_t>(0x5A + rel * 13 + i * 7 + (rel >> 8)) | 1;
  put_le32(p, 0, rel);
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

int RunCmd(const std::vector<std::string>& argv, bool quiet = false) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int sp = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (sp != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Datasync(const std::string& img) {
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = open(img.c_str(), O_RDWR);
  if (fd >= 0) {
    fdatasync(fd);
    close(fd);
  }
  return Seconds(t0);
}

// One machine: a directory with machine.ini and disk0.img.
struct Layout {
  uint32_t diskCyls;
  uint32_t low;    // the lower start
  uint32_t high;   // the higher start (where the partition begins)
  uint32_t size;
};

bool MakeRawImage(const std::string& dir, const Layout& l, const std::string& memory) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/machine.ini") << "[Machine]\nWindowsDirectory=C:\\WINNT\n" << memory
                                      << "[Disk0]\nImage=disk0.img\n";
  const std::string img = dir + "/disk0.img";
  const int fd = open(img.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const uint64_t total = uint64_t{l.diskCyls} * kCyl;
  std::vector<uint8_t> buf(size_t{kChunk} * 512, 0);
  bool ok = true;
  // Every sector written, so that no copy pays for allocating blocks.
  for (uint64_t s = 0; ok && s < total; s += kChunk) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, total - s));
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t abs = s + i;
      if (abs >= l.high && abs < uint64_t{l.high} + l.size)
        FillSector(&buf[size_t{i} * 512], static_cast<uint32_t>(abs - l.high));
      else
        std::memset(&buf[size_t{i} * 512], 0, 512);
    }
    ok = WriteAll(fd, buf.data(), size_t{n} * 512, s * 512);
  }
  // C: in cylinder 0 (the machine needs a drive letter), the moved partition
  // in the second slot.
  std::vector<uint8_t> mbr(512, 0);
  PutEntry(mbr.data(), 0, 0x80, 0x06, 63, kCyl - 63);
  PutEntry(mbr.data(), 1, 0, 0x83, l.high, l.size);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  ok = ok && WriteAll(fd, mbr.data(), mbr.size(), 0);
  ok = fsync(fd) == 0 && ok;
  return close(fd) == 0 && ok;
}

// True when the raw partition's data is wholly at `start`.
bool RawDataAt(const std::string& img, uint32_t start, uint32_t size) {
  const int fd = open(img.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::vector<uint8_t> buf(size_t{kChunk} * 512), want(512);
  bool ok = true;
  for (uint32_t s = 0; ok && s < size; s += kChunk) {
    const uint32_t n = std::min(kChunk, size - s);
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

// A FAT32 volume at l.high filled to about 60 % with fragmented files: many
// small files, every other one deleted, then large files that fill the holes.
// Returns the bytes the volume uses (clusters in use), 0 on failure.
uint64_t MakeFatImage(const std::string& dir, const Layout& l) {
  if (!MakeRawImage(dir, l, "")) return 0;
  const std::string img = dir + "/disk0.img";
  {
    const int fd = open(img.c_str(), O_RDWR);
    std::vector<uint8_t> mbr(512, 0);
    PutEntry(mbr.data(), 0, 0x80, 0x06, 63, kCyl - 63);
    PutEntry(mbr.data(), 1, 0, 0x0C, l.high, l.size);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    const bool ok = WriteAll(fd, mbr.data(), mbr.size(), 0);
    close(fd);
    if (!ok) return 0;
  }
  const std::string at = img + "@@" + std::to_string(uint64_t{l.high} * 512);
  if (RunCmd({"mkfs.fat", "-F", "32", "-s", "8", "-h", std::to_string(l.high), "--offset", std::to_string(l.high),
              img, std::to_string(uint64_t{l.size} / 2)},
             true) != 0)
    return 0;
  const std::string src = dir + "/src";
  std::filesystem::create_directories(src);
  std::mt19937 rng(7);
  auto makeFile = [&](const std::string& name, size_t bytes) {
    std::vector<char> data(bytes);
    for (char& c : data) c = static_cast<char>(rng());
    std::ofstream(src + "/" + name, std::ios::binary).write(data.data(), static_cast<std::streamsize>(bytes));
  };
  const uint64_t volBytes = uint64_t{l.size} * 512;
  // 40 % of the volume in small files; half of them go again.
  const size_t small = 256 * 1024;
  const size_t nSmall = static_cast<size_t>(volBytes * 40 / 100 / small);
  std::vector<std::string> args = {"mcopy", "-i", at};
  for (size_t i = 0; i < nSmall; ++i) {
    const std::string name = "s" + std::to_string(i) + ".dat";
    makeFile(name, small);
    args.push_back(src + "/" + name);
  }
  args.push_back("::");
  if (RunCmd(args, true) != 0) return 0;
  args = {"mdel", "-i", at};
  for (size_t i = 0; i < nSmall; i += 2) args.push_back("::s" + std::to_string(i) + ".dat");
  if (RunCmd(args, true) != 0) return 0;
  // 40 % more in large files: they fill the holes first, in fragments.
  const size_t large = 16 * 1024 * 1024;
  const size_t nLarge = static_cast<size_t>(volBytes * 40 / 100 / large);
  args = {"mcopy", "-i", at};
  for (size_t i = 0; i < nLarge; ++i) {
    const std::string name = "L" + std::to_string(i) + ".dat";
    makeFile(name, large);
    args.push_back(src + "/" + name);
  }
  args.push_back("::");
  if (RunCmd(args, true) != 0) return 0;
  std::filesystem::remove_all(src);
  const uint64_t used = nSmall / 2 * small + nLarge * large;
  return used;
}

bool FatCheck(const std::string& img, uint32_t start, uint32_t size) {
  const std::string part = img + ".part";
  const std::string cmd = "dd if=" + img + " of=" + part + " bs=512 skip=" + std::to_string(start) +
                          " count=" + std::to_string(size) + " status=none && fsck.fat -n " + part +
                          " >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  std::filesystem::remove(part);
  return rc == 0;
}

// The engine on the machine DIR with its disks open: move_bench open DIR
// does this alone, so that the program's own memory can be told apart.
int OpenCommand(const std::string& dir) {
  setenv("VT_MACHINE", dir.c_str(), 1);
  static char prog[] = "move_bench";
  static char* argv[] = {prog, nullptr};
  ksSetCommandLine(KSCMD_SPLIT, nullptr, 1, argv);
  ksDebugOpen((dir + "/debug.log").c_str());
  ksRegisterFileSystems();
  if (const int rc = LibOpenDisk(); rc != 0) {
    std::fprintf(stderr, "opening the disks: status %d (see %s/debug.log)\n", rc, dir.c_str());
    return 2;
  }
  return 0;
}

// Our move as a command: move_bench move DIR FROM TO.
int MoveCommand(const std::string& dir, uint32_t from, uint32_t to) {
  if (const int rc = OpenCommand(dir); rc != 0) return rc;
  gulLibFlags |= KSLIB_MOVE_UNKNOWN;  // a type without a file-system class moves raw
  disk_info_tag* d = nullptr;
  ksGetDiskInfo(&d);
  partition_info_tag* pi = nullptr;
  for (partition_info_tag* p : Records(d))
    if (p->ulStart == from && p->ucFsType != FS_FREE && p->ucFsType != FS_EPBR) pi = p;
  if (!pi) {
    std::fprintf(stderr, "no partition at %u\n", from);
    return 2;
  }
  const int rc = ksMove(pi, to, 0);
  if (rc != 0 || pi->ulStart != to) {
    std::fprintf(stderr, "ksMove %u -> %u: status %d, start %u\n", from, to, rc, pi->ulStart);
    return 1;
  }
  return 0;
}

struct Timing {
  double cmd = -1;   // the command alone
  double sync = 0;   // fdatasync of its image after it
  double Total() const { return cmd + sync; }
};

std::string g_self;

// Peak RSS of `move_bench open DIR`: what the program takes before any move.
long OpenRss(const std::string& dir) {
  const std::string rssFile = dir + "/time-open.txt";
  if (RunCmd({"/usr/bin/time", "-v", "-o", rssFile, g_self, "open", dir}) != 0) return -1;
  std::ifstream in(rssFile);
  std::string line;
  while (std::getline(in, line)) {
    const auto k = line.find("Maximum resident set size (kbytes): ");
    if (k != std::string::npos) return std::stol(line.substr(k + 36));
  }
  return -1;
}

// Our move under /usr/bin/time -v; *rssKiB gets its peak RSS.
Timing Ours(const std::string& dir, uint32_t from, uint32_t to, long* rssKiB) {
  const std::string rssFile = dir + "/time.txt";
  Timing t;
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = RunCmd({"/usr/bin/time", "-v", "-o", rssFile, g_self, "move", dir, std::to_string(from),
                         std::to_string(to)});
  t.cmd = Seconds(t0);
  t.sync = Datasync(dir + "/disk0.img");
  if (rc != 0) {
    std::fprintf(stderr, "our move %u -> %u failed (%d), see %s/debug.log\n", from, to, rc, dir.c_str());
    t.cmd = -1;
  }
  std::ifstream in(rssFile);
  std::string line;
  while (std::getline(in, line)) {
    const auto k = line.find("Maximum resident set size (kbytes): ");
    if (k != std::string::npos && rssKiB) *rssKiB = std::max(*rssKiB, std::stol(line.substr(k + 36)));
  }
  return t;
}

Timing Dd(const std::string& img, uint32_t from, uint32_t to, uint64_t bytes) {
  Timing t;
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = RunCmd({"dd", "if=" + img, "of=" + img, "bs=1M", "conv=notrunc", "status=none",
                         "iflag=skip_bytes,count_bytes", "oflag=seek_bytes", "skip=" + std::to_string(uint64_t{from} * 512),
                         "seek=" + std::to_string(uint64_t{to} * 512), "count=" + std::to_string(bytes)});
  t.cmd = Seconds(t0);
  t.sync = Datasync(img);
  if (rc != 0) t.cmd = -1;
  return t;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Fmt(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

// Ratios of one direction of a case, against one or more dd sizes.
struct Ratios {
  std::vector<double> oursCmd, oursTotal;
  std::vector<std::vector<double>> cmd, total;  // per dd variant
};

void Report(const char* what, const Ratios& r, const std::vector<std::string>& ddNames) {
  std::printf("  %-8s ours median %s s (+fdatasync %s s)\n", what, Fmt(Median(r.oursCmd)).c_str(),
              Fmt(Median(r.oursTotal)).c_str());
  for (size_t k = 0; k < ddNames.size(); ++k)
    std::printf("           vs %-22s ratio command only %.2f, command + fdatasync %.2f\n", ddNames[k].c_str(),
                Median(r.cmd[k]), Median(r.total[k]));
}

// Alternating pairs of one case: ours and dd down, then ours and dd up.
bool RunPairs(const std::string& ours, const std::string& ddImg, const Layout& l, int pairs,
              const std::vector<uint64_t>& ddBytes, Ratios* down, Ratios* up, long* rss,
              bool (*verify)(const std::string&, uint32_t, uint32_t)) {
  for (Ratios* r : {down, up}) {
    r->cmd.assign(ddBytes.size(), {});
    r->total.assign(ddBytes.size(), {});
  }
  for (int i = 0; i < pairs; ++i) {
    for (int dir = 0; dir < 2; ++dir) {
      const uint32_t from = dir == 0 ? l.high : l.low;
      const uint32_t to = dir == 0 ? l.low : l.high;
      Ratios* r = dir == 0 ? down : up;
      Timing o;
      std::vector<Timing> d(ddBytes.size());
      const bool oursFirst = i % 2 == 0;
      if (oursFirst) o = Ours(ours, from, to, rss);
      for (size_t k = 0; k < ddBytes.size(); ++k) d[k] = Dd(ddImg, from, to, ddBytes[k]);
      if (!oursFirst) o = Ours(ours, from, to, rss);
      if (o.cmd < 0) return false;
      if (i == 0 && verify && !verify(ours + "/disk0.img", to, l.size)) {
        std::fprintf(stderr, "the data did not arrive whole at %u\n", to);
        return false;
      }
      r->oursCmd.push_back(o.cmd);
      r->oursTotal.push_back(o.Total());
      for (size_t k = 0; k < d.size(); ++k) {
        if (d[k].cmd <= 0) return false;
        r->cmd[k].push_back(o.cmd / d[k].cmd);
        r->total[k].push_back(o.Total() / d[k].Total());
      }
    }
  }
  return true;
}

bool VerifyRaw(const std::string& img, uint32_t at, uint32_t size) { return RawDataAt(img, at, size); }
bool VerifyFat(const std::string& img, uint32_t at, uint32_t size) { return FatCheck(img, at, size); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "open") == 0) return OpenCommand(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "move") == 0)
    return MoveCommand(argv[2], static_cast<uint32_t>(std::stoul(argv[3])), static_cast<uint32_t>(std::stoul(argv[4])));

  setvbuf(stdout, nullptr, _IOLBF, 0);
  g_self = std::filesystem::canonical("/proc/self/exe");
  const char* tmp = argc > 1 ? argv[1] : std::getenv("TMPDIR");
  const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const std::string cases = argc > 3 ? argv[3] : "raw,fat,scale";
  auto wanted = [&](const char* name) { return cases.find(name) != std::string::npos; };
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/move_bench.XXXXXX";
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string root = templ;
  bool ok = true;
  std::printf("%d pairs per case; medians of per-pair ratios ours/dd\n", pairs);

  // raw, 1 GiB down 13 cylinders and back up.
  const Layout raw{156, 1 * kCyl, 14 * kCyl, 131 * kCyl};
  if (wanted("raw")) {
    long rss = 0;
    Ratios down, up;
    ok = MakeRawImage(root + "/raw", raw, "") && MakeRawImage(root + "/rawdd", raw, "") &&
         RunPairs(root + "/raw", root + "/rawdd/disk0.img", raw, pairs, {uint64_t{raw.size} * 512}, &down, &up, &rss,
                  VerifyRaw);
    std::printf("raw %.1f MiB moved by %.1f MiB (peak RSS of our command %ld KiB, Memory=256; opening the disks"
                " alone %ld KiB)\n",
                raw.size / 2048.0, (raw.high - raw.low) / 2048.0, rss, ok ? OpenRss(root + "/raw") : -1L);
    if (ok) {
      Report("down", down, {"dd bs=1M"});
      Report("up", up, {"dd bs=1M"});
    }
    std::filesystem::remove_all(root + "/rawdd");
    std::filesystem::remove_all(root + "/raw");
  }

  // fat: FAT32, 60 % full of fragmented files.
  if (ok && wanted("fat")) {
    long rss = 0;
    Ratios down, up;
    const uint64_t used = MakeFatImage(root + "/fat", raw);
    ok = used != 0 && std::filesystem::copy_file(root + "/fat/disk0.img", root + "/fatdd.img");
    if (ok) {
      ok = RunPairs(root + "/fat", root + "/fatdd.img", raw, pairs, {uint64_t{raw.size} * 512, used}, &down, &up,
                    &rss, VerifyFat);
    }
    std::printf("fat32 %.1f MiB, %.1f MiB used, moved by %.1f MiB (peak RSS %ld KiB, Memory=256)\n",
                raw.size / 2048.0, used / 1048576.0, (raw.high - raw.low) / 2048.0, rss);
    if (ok) {
      Report("down", down, {"dd of the partition", "dd of the used bytes"});
      Report("up", up, {"dd of the partition", "dd of the used bytes"});
    }
    // Peak RSS under small memory bounds: the window gives way to the FAT and the map.
    for (const char* mem : {"Memory=4\n", "Memory=2\n", "Memory=1\n"}) {
      if (!ok) break;
      std::ofstream(root + "/fat/machine.ini") << "[Machine]\nWindowsDirectory=C:\\WINNT\n" << mem
                                               << "[Disk0]\nImage=disk0.img\n";
      long r = 0;
      const Timing a = Ours(root + "/fat", raw.high, raw.low, &r);
      const Timing b = Ours(root + "/fat", raw.low, raw.high, &r);
      std::string m(mem);
      m.pop_back();
      std::printf("  %s: down %s s, up %s s (+fdatasync), peak RSS %ld KiB (opening the disks alone %ld KiB)\n",
                  m.c_str(), Fmt(a.Total()).c_str(), Fmt(b.Total()).c_str(), r, OpenRss(root + "/fat"));
      ok = a.cmd >= 0 && b.cmd >= 0 && FatCheck(root + "/fat/disk0.img", raw.high, raw.size);
    }
    std::filesystem::remove_all(root + "/fat");
    std::filesystem::remove(root + "/fatdd.img");
  }

  // scale: seconds per GiB of raw moves (down and up by a tenth).
  if (ok && wanted("scale")) {
    std::printf("scaling (raw, down and up by a tenth, median of %d pairs; Memory=256 and Memory=1)\n", pairs);
    for (const char* mem : {"", "Memory=1\n"}) {
      for (uint32_t cyls : {33u, 131u, 523u}) {
        const uint32_t dist = std::max(1u, cyls / 10);
        const Layout l{cyls + dist + 2, 1 * kCyl, (1 + dist) * kCyl, cyls * kCyl};
        const std::string dir = root + "/scale";
        long rss = 0;
        std::vector<double> perGiB, cmdPerGiB;
        ok = MakeRawImage(dir, l, mem);
        const double gib = l.size * 512.0 / kGiB;
        for (int i = 0; ok && i < pairs; ++i) {
          const Timing a = Ours(dir, l.high, l.low, &rss);
          const Timing b = Ours(dir, l.low, l.high, &rss);
          ok = a.cmd >= 0 && b.cmd >= 0;
          perGiB.push_back((a.Total() + b.Total()) / 2 / gib);
          cmdPerGiB.push_back((a.cmd + b.cmd) / 2 / gib);
        }
        ok = ok && RawDataAt(dir + "/disk0.img", l.high, l.size);
        std::string m = *mem ? std::string(mem, std::strlen(mem) - 1) : "Memory=256";
        std::printf("  %s %7.1f MiB: %s s per GiB command only, %s s per GiB +fdatasync, peak RSS %ld KiB\n",
                    m.c_str(), l.size / 2048.0, Fmt(Median(cmdPerGiB)).c_str(), Fmt(Median(perGiB)).c_str(), rss);
        std::filesystem::remove_all(dir);
        if (!ok) break;
      }
      if (!ok) break;
    }
  }
  if (!ok) std::fprintf(stderr, "FAILED; the work directory %s is kept\n", root.c_str());
  std::error_code ec;
  if (ok) std::filesystem::remove_all(root, ec);
  return ok ? 0 : 1;
}
