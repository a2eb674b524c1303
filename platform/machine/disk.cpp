#include "platform/machine/disk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vtm {

namespace {

constexpr uint64_t kSector = 512;

// Sector writes that reached the host in this process, over every disk of every
// machine: the simulated power loss counts them all.
std::atomic<uint64_t> g_sectorWrites{0};
std::atomic<uint64_t> g_writeRequests{0};
// Held across a write while a budget is set, so that two threads cannot both
// spend the last sector of it.
std::mutex g_budgetMutex;

}  // namespace

bool SpendSectorWrites(uint64_t sectors, uint64_t budget) {
  std::lock_guard<std::mutex> lock(g_budgetMutex);
  const uint64_t used = g_sectorWrites.load();
  if (used >= budget || budget - used < sectors) {
    // Cut off before this change: nothing more reaches any disk.
    if (used < budget) g_sectorWrites = budget;
    return false;
  }
  g_sectorWrites += sectors;
  return true;
}

namespace {

class ImageDisk : public Disk {
 public:
  ImageDisk(int number, std::string path, int fd, bool readOnly, bool regular, Geometry geom,
            DiskOptions opts)
      : number_(number),
        path_(std::move(path)),
        fd_(fd),
        readOnly_(readOnly),
        regular_(regular),
        geom_(geom),
        opts_(std::move(opts)) {}
  ~ImageDisk() override {
    close(fd_);
    ClosePipe();
    if (null_ >= 0) close(null_);
  }

  int Number() const override { return number_; }
  const std::string& Path() const override { return path_; }
  const Geometry& Geom() const override { return geom_; }

  IoStatus Read(uint64_t sector, uint32_t count, void* buf) override {
    if (!InRange(sector, count)) return IoStatus::kOutOfRange;
    if (count == 0) return IoStatus::kOk;
    if (!buf) return IoStatus::kIoError;
    if (HitsBadSector(sector, count)) return IoStatus::kBadSector;
    uint8_t* p = static_cast<uint8_t*>(buf);
    uint64_t left = count * kSector;
    uint64_t off = sector * kSector;
    while (left > 0) {
      ssize_t n = pread(fd_, p, left, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return IoStatus::kIoError;  // error, or the image ended early
      p += n;
      off += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
    }
    return IoStatus::kOk;
  }

  IoStatus Write(uint64_t sector, uint32_t count, const void* buf) override {
    const IoStatus st = WriteCounted(sector, count, buf);
    // VT_WRITE_TRACE=FILE: one line per write that reached the image, with
    // its sector count, so that a test can cut a run at every write.
    if (st == IoStatus::kOk || st == IoStatus::kIoError)
      if (const char* trace = std::getenv("VT_WRITE_TRACE"); trace && *trace)
        if (FILE* f = std::fopen(trace, "a")) {
          std::fprintf(f, "%u\n", count);
          std::fclose(f);
        }
    return st;
  }

  IoStatus WriteCounted(uint64_t sector, uint32_t count, const void* buf) {
    if (readOnly_) return IoStatus::kReadOnly;
    if (!InRange(sector, count)) return IoStatus::kOutOfRange;
    if (count == 0) return IoStatus::kOk;
    if (!buf) return IoStatus::kIoError;
    if (HitsBadSector(sector, count)) return IoStatus::kBadSector;
    ++g_writeRequests;
    if (!opts_.failWritesAfter) {
      IoStatus st = WriteAll(sector, count, buf);
      if (st == IoStatus::kOk) g_sectorWrites += count;
      return st;
    }
    // Power loss after the budget: the sectors that still fit are written, as a
    // disk loses the tail of a transfer, and the transfer fails.
    std::lock_guard<std::mutex> lock(g_budgetMutex);
    uint64_t used = g_sectorWrites.load();
    uint64_t budget = *opts_.failWritesAfter;
    if (used >= budget) return IoStatus::kIoError;
    uint32_t allowed = static_cast<uint32_t>(std::min<uint64_t>(count, budget - used));
    IoStatus st = WriteAll(sector, allowed, buf);
    if (st != IoStatus::kOk) return st;
    g_sectorWrites += allowed;
    return allowed == count ? IoStatus::kOk : IoStatus::kIoError;
  }

  IoStatus Verify(uint64_t sector, uint32_t count) override {
    if (!InRange(sector, count)) return IoStatus::kOutOfRange;
    if (count == 0) return IoStatus::kOk;
    if (HitsBadSector(sector, count)) return IoStatus::kBadSector;
    std::lock_guard<std::mutex> lock(verifyMutex_);
    const uint64_t off = sector * kSector;
    const uint64_t len = count * kSector;
    // The pages go through a pipe into /dev/null: read from the medium (a
    // failure shows as it would for pread), never copied to us.
    if (spliceWorks_) {
      const int r = SpliceAway(off, len);
      if (r == 0) return IoStatus::kOk;
      if (r < 0) return IoStatus::kIoError;
      spliceWorks_ = false;  // not offered for this file: read instead
    }
    return ReadAway(off, len);
  }

  IoStatus Flush() override {
    if (readOnly_) return IoStatus::kOk;
    while (fdatasync(fd_) != 0) {
      if (errno != EINTR) return IoStatus::kIoError;
    }
    return IoStatus::kOk;
  }

 private:
  bool InRange(uint64_t sector, uint32_t count) const {
    // Written so that sector + count cannot wrap.
    return sector <= geom_.totalSectors && count <= geom_.totalSectors - sector;
  }

  bool HitsBadSector(uint64_t sector, uint32_t count) const {
    uint64_t last = sector + count - 1;  // count >= 1 and in range: no wrap
    for (const SectorRange& r : opts_.badSectors) {
      if (r.first > last) break;  // sorted by first sector
      if (r.second >= sector) return true;
    }
    return false;
  }

  IoStatus WriteAll(uint64_t sector, uint32_t count, const void* buf) {
    uint64_t off = sector * kSector;
    uint64_t left = count * kSector;
    if (regular_ && !SizeStillCovers(off + left)) return IoStatus::kIoError;
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    while (left > 0) {
      ssize_t n = pwrite(fd_, p, left, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return IoStatus::kIoError;
      p += n;
      off += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
    }
    return IoStatus::kOk;
  }

  // The image must still reach the end of a transfer: a file shrunk by
  // someone else since it was opened is an error, not grown back.  Its size is
  // asked for before the first write, for a write past the size last seen, and
  // otherwise at most every kSizeRecheck, not for every write (a move writes
  // a megabyte at a time).  A shrink is found by the next check; writes within
  // that interval may still reach past the new end, as one racing the check
  // always could.
  bool SizeStillCovers(uint64_t end) {
    std::lock_guard<std::mutex> lock(sizeMutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!sizeChecked_ || now - sizeCheckedAt_ >= kSizeRecheck || end > knownSize_) {
      struct stat st;
      if (fstat(fd_, &st) != 0) return false;
      knownSize_ = static_cast<uint64_t>(st.st_size);
      sizeCheckedAt_ = now;
      sizeChecked_ = true;
    }
    return knownSize_ >= end;
  }

  static constexpr std::chrono::milliseconds kSizeRecheck{20};
  static constexpr size_t kPipeBytes = 1 << 20;

  void ClosePipe() {
    if (pipe_[0] >= 0) close(pipe_[0]);
    if (pipe_[1] >= 0) close(pipe_[1]);
    pipe_[0] = pipe_[1] = -1;
  }

  // 0 when every byte of [off, off + len) was read; -1 on a read failure; 1
  // when splicing is not available here (nothing has been judged).
  int SpliceAway(uint64_t off, uint64_t len) {
    if (null_ < 0) null_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (pipe_[0] < 0) {
      if (pipe2(pipe_, O_CLOEXEC) != 0) {
        pipe_[0] = pipe_[1] = -1;
        return 1;
      }
      // A larger pipe takes more pages per call; the default serves too.
      const int got = fcntl(pipe_[1], F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
      pipeBytes_ = got > 0 ? static_cast<size_t>(got) : 65536;
    }
    if (null_ < 0) return 1;
    const size_t chunk = pipeBytes_;
    bool first = true;
    while (len > 0) {
      off64_t at = static_cast<off64_t>(off);
      const ssize_t n = splice(fd_, &at, pipe_[1], nullptr, static_cast<size_t>(std::min<uint64_t>(len, chunk)), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && first && (errno == EINVAL || errno == ENOSYS)) return 1;
      if (n <= 0) return -1;  // error, or the image ended early
      first = false;
      for (ssize_t left = n; left > 0;) {
        const ssize_t m = splice(pipe_[0], nullptr, null_, nullptr, static_cast<size_t>(left), 0);
        if (m < 0 && errno == EINTR) continue;
        if (m <= 0) {
          ClosePipe();  // bytes may be left in it
          return -1;
        }
        left -= m;
      }
      off += static_cast<uint64_t>(n);
      len -= static_cast<uint64_t>(n);
    }
    return 0;
  }

  IoStatus ReadAway(uint64_t off, uint64_t len) {
    uint8_t scratch[65536];
    while (len > 0) {
      const ssize_t n = pread(fd_, scratch, static_cast<size_t>(std::min<uint64_t>(len, sizeof scratch)),
                              static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return IoStatus::kIoError;
      off += static_cast<uint64_t>(n);
      len -= static_cast<uint64_t>(n);
    }
    return IoStatus::kOk;
  }

  int number_;
  std::string path_;
  int fd_;
  bool readOnly_;
  bool regular_;
  Geometry geom_;
  DiskOptions opts_;
  std::mutex sizeMutex_;
  bool sizeChecked_ = false;
  uint64_t knownSize_ = 0;
  std::chrono::steady_clock::time_point sizeCheckedAt_;
  std::mutex verifyMutex_;
  bool spliceWorks_ = true;
  int pipe_[2] = {-1, -1};
  size_t pipeBytes_ = 65536;
  int null_ = -1;
};

}  // namespace

uint64_t SectorWritesThisProcess() { return g_sectorWrites.load(); }

uint64_t WriteRequestsThisProcess() { return g_writeRequests.load(); }

void ResetSectorWritesForTesting() { g_sectorWrites = 0; }

std::unique_ptr<Disk> OpenImageDisk(int number, const std::string& path, const DiskOptions& opts,
                                    std::string* error) {
  // Checked before opening: opening a FIFO or a terminal could block or have effects.
  struct stat pre;
  if (stat(path.c_str(), &pre) == 0 && !S_ISREG(pre.st_mode) && !S_ISBLK(pre.st_mode)) {
    *error = path + ": neither an image file nor a block device";
    return nullptr;
  }
  bool readOnly = false;
  int fd = -1;
  do {
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    readOnly = true;
    do {
      fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  uint64_t bytes = 0;
  bool regular = S_ISREG(st.st_mode);
  if (regular) {
    bytes = static_cast<uint64_t>(st.st_size);
  } else if (S_ISBLK(st.st_mode)) {
    int ssz = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0 || ioctl(fd, BLKSSZGET, &ssz) != 0) {
      *error = path + ": cannot read the size of the block device: " + std::strerror(errno);
      close(fd);
      return nullptr;
    }
    if (ssz != static_cast<int>(kSector)) {
      *error = path + ": block device has " + std::to_string(ssz) + "-byte sectors, 512 needed";
      close(fd);
      return nullptr;
    }
  } else {
    *error = path + ": neither an image file nor a block device";
    close(fd);
    return nullptr;
  }
  Geometry g;
  g.heads = opts.heads;
  g.sectorsPerTrack = opts.sectorsPerTrack;
  g.totalSectors = bytes / kSector;  // a partial last sector is not part of the disk
  uint64_t perCyl = static_cast<uint64_t>(g.heads) * g.sectorsPerTrack;
  g.cylinders = static_cast<uint32_t>(std::min<uint64_t>(g.totalSectors / perCyl, UINT32_MAX));
  return std::make_unique<ImageDisk>(number, path, fd, readOnly, regular, g, opts);
}

}  // namespace vtm
