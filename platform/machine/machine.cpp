/*
 * Opens a machine directory and answers for its configuration, disks, drive letters, restart
 * request and quarantine list. Machine::Open reads the ini text, applies the environment
 * overrides, opens the disk images, checks the folders and builds a MachineImpl, which writes a
 * letter table if there is none. Letters, restart record and quarantine live in small files that
 * are read again on each query, so changes by other processes show up. Edits of the letter table
 * and the quarantine list take the mutex first, then the directory lock, and replace the whole
 * file. File views are built on demand and kept in memory per letter.
 */
#include "platform/machine/machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "platform/machine/disk.h"
#include "platform/machine/ini.h"
#include "platform/machine/letters.h"
#include "platform/machine/partitions.h"

namespace vtm {

namespace {

namespace fs = std::filesystem;

constexpr const char* kIniName = "machine.ini";
constexpr const char* kLettersName = "driveletters";
constexpr const char* kRestartName = "restart";
constexpr const char* kQuarantineName = "quarantine";
constexpr const char* kLockName = ".lock";
// Our own state files are a few lines; anything much larger is not ours.
constexpr off_t kMaxStateFile = 1 << 20;

// Reads a whole small file.  false with errno set when it cannot be read.
bool ReadSmallFile(const std::string& path, std::string* out) {
  // On failure before the first read *out is unchanged; after that it may hold a part of the file.
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not hang us
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat st;
  int bad = 0;
  if (fstat(fd, &st) != 0) bad = errno;
  else if (!S_ISREG(st.st_mode)) bad = EISDIR;
  else if (st.st_size > kMaxStateFile) bad = EFBIG;
  // close() may change errno, so the reason is saved first and put back for the caller's message.
  if (bad) {
    close(fd);
    errno = bad;
    return false;
  }
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    // The file may have grown since fstat, so the limit is applied to the bytes read as well.
    if (out->size() > static_cast<size_t>(kMaxStateFile)) break;
  }
  close(fd);
  return true;
}

// Replaces path by text through a temporary file in the same directory, so that
// a reader sees either the old file or the new one, never a part.
bool WriteFileAtomic(const std::string& path, const std::string& text) {
  static std::atomic<unsigned> serial{0};
  // Process id and counter keep the names apart between processes and between threads of one
  // process. The directory is the same because rename cannot cross file systems.
  std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(serial++);
  int fd;
  do {
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const char* p = text.data();
  size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    // write may take only part of the data; the loop goes on from where it stopped.
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  // After a failure the old file is still in place, and only the temporary one is removed.
  if (!ok) unlink(tmp.c_str());
  return ok;
}

// True for any kind of entry, directories included; a stat that fails for whatever reason counts
// as absent.
bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Serialises read-modify-write edits of the state files between processes
// (flock) and between threads (the Machine's own mutex, taken by the caller).
class DirLock {
 public:
  // Locks a separate file, because the state files are replaced by rename and a lock on one would
  // stay with the old inode. On failure fd_ is -1, so callers must ask Held() before they edit. A
  // thread that holds one must not create a second for the same directory: flock treats the two
  // opens as rivals and would wait forever.
  explicit DirLock(const std::string& dir) {
    do {
      fd_ = open((dir + "/" + kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~DirLock() {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
  }
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The restart record has one field per line, so a line break inside a value would start a line of
// its own.
std::string OneLine(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c == '\n' || c == '\r') c = ' ';
  return r;
}

// Works on the text alone, without following symbolic links: dir /m and path ../d/ give /d. The
// path must not be empty; ParseMachineIni refuses empty image and folder paths.
std::string Resolve(const std::string& dir, const std::string& path) {
  fs::path p = path[0] == '/' ? fs::path(path) : fs::path(dir) / path;
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Tells View whether a cached view still fits the table. The letter is left out because it is the
// key of the cache; a change in ntPartitionNumber alone keeps the view.
bool SameBinding(const DriveBinding& a, const DriveBinding& b) {
  return a.kind == b.kind && a.folder == b.folder && a.disk == b.disk && a.startSector == b.startSector &&
         a.sectorCount == b.sectorCount && a.partitionType == b.partitionType;
}

// Shared by all machines of the process and null until SetPartitionViewMaker is called; atomic, so
// setting it and View may run in different threads.
std::atomic<PartitionViewMaker> g_viewMaker{nullptr};

// The configuration and the disk list do not change after construction. Methods that hold mu_ call
// DriveLetters, Quarantined and MediaDrives, so these must not lock it themselves: std::mutex is
// not recursive.
class MachineImpl : public Machine {
 public:
  MachineImpl(std::string dir, MachineConfig cfg, std::vector<std::unique_ptr<Disk>> disks,
              std::vector<DriveBinding> folders)
      : dir_(std::move(dir)), cfg_(std::move(cfg)), disks_(std::move(disks)), folders_(std::move(folders)) {
    system_ = cfg_.windowsDirectory;
    if (!system_.empty()) {
      if (system_.back() != '\\') system_ += '\\';
      system_ += "system32";
    }
  }

  const std::string& Dir() const override { return dir_; }
  const std::string& WindowsDirectory() const override { return cfg_.windowsDirectory; }
  std::string SystemDirectory() const override { return system_; }
  const std::string& Version() const override { return cfg_.version; }
  const std::string& Product() const override { return cfg_.product; }
  bool Administrator() const override { return cfg_.administrator; }
  bool IsBusyDrive(char letter) const override {
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    return u >= 'A' && u <= 'Z' && cfg_.busyDrives.find(u) != std::string::npos;
  }
  // Megabytes to bytes: the default 256 gives 268435456, and the largest accepted 1048576 gives 2
  // to the power of 40.
  uint64_t MemoryBytes() const override { return cfg_.memoryMB << 20; }
  const std::string& ProgramDirectory() const override { return cfg_.programDirectory; }
  uint16_t Language() const override { return cfg_.language; }
  bool SkipPauses() const override { return cfg_.skipPauses; }

  int DiskCount() const override { return static_cast<int>(disks_.size()); }
  // The disk stays owned by the machine; callers must not delete it or use it after the machine is
  // gone.
  Disk* GetDisk(int n) override {
    if (n < 0 || n >= DiskCount()) return nullptr;
    return disks_[static_cast<size_t>(n)].get();
  }

  // Appends disk by disk in number order, the order in which AssignLetters expects its input.
  std::vector<MachinePartition> Partitions() override {
    std::vector<MachinePartition> all;
    for (auto& d : disks_) {
      std::vector<MachinePartition> p = ReadDiskPartitions(*d);
      all.insert(all.end(), p.begin(), p.end());
    }
    return all;
  }

  // A missing or unreadable file gives an empty table. No lock is needed to read, since writers
  // swap in a complete file. The sort covers a table whose lines were put in another order.
  std::vector<DriveBinding> DriveLetters() const override {
    std::string text;
    if (!ReadSmallFile(Path(kLettersName), &text)) return {};
    std::vector<DriveBinding> t = ParseLetterTable(text, dir_);
    std::sort(t.begin(), t.end(), [](const DriveBinding& a, const DriveBinding& b) { return a.letter < b.letter; });
    return t;
  }

  // Comes from the configuration and not from the table file; these letters are kept out of the
  // table by AssignDriveLetters and SetLetter.
  std::map<char, uint32_t> MediaDrives() const override {
    std::map<char, uint32_t> m;
    for (const DriveConfig& dc : cfg_.drives)
      if (dc.mediaType) m[dc.letter] = dc.mediaType;
    return m;
  }

  std::optional<DriveBinding> Letter(char letter) const override {
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    for (const DriveBinding& b : DriveLetters())
      if (b.letter == u) return b;
    return std::nullopt;
  }

  // Replaces the whole table. A letter given earlier by SetLetter survives only if the caller
  // passes it in sticky, while the folders of the configuration are added each time.
  int AssignDriveLetters(const std::map<std::pair<int, uint64_t>, char>& sticky) override {
    std::string reserved;
    for (const auto& [l, t] : MediaDrives()) reserved += l;
    std::vector<DriveBinding> table = AssignLetters(Partitions(), folders_, sticky, reserved);
    std::lock_guard<std::mutex> g(mu_);
    DirLock lock(dir_);
    if (!lock.Held()) return winerror::kWriteFault;
    return WriteTable(table);
  }

  // Checks the binding first, then reads, changes and writes the table under both locks. Returns 0
  // on success, as the other editing methods do.
  int SetLetter(const DriveBinding& binding) override {
    DriveBinding b = binding;
    b.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(b.letter)));
    if (b.letter < 'C' || b.letter > 'Z') return winerror::kInvalidParameter;
    if (MediaDrives().count(b.letter)) return winerror::kAccessDenied;
    if (b.kind == DriveBinding::Kind::kFolder) {
      // A relative path would be read back as one inside the machine directory, and a line break
      // would split the table line.
      if (b.folder.empty() || b.folder[0] != '/' || b.folder.find_first_of("\r\n") != std::string::npos)
        return winerror::kInvalidName;
    } else if (b.disk < 0 || b.disk >= DiskCount()) {
      return winerror::kInvalidParameter;
    }
    std::lock_guard<std::mutex> g(mu_);
    DirLock lock(dir_);
    if (!lock.Held()) return winerror::kWriteFault;
    // Read only after the lock is held; a table read earlier could undo an edit by another
    // process.
    std::vector<DriveBinding> t = DriveLetters();
    // The old line has to go, because ParseLetterTable keeps the first line of a letter and would
    // ignore the new one.
    t.erase(std::remove_if(t.begin(), t.end(), [&](const DriveBinding& x) { return x.letter == b.letter; }),
            t.end());
    t.push_back(b);
    std::sort(t.begin(), t.end(), [](const DriveBinding& x, const DriveBinding& y) { return x.letter < y.letter; });
    return WriteTable(t);
  }

  // A cached view of the letter is left alone, but View no longer hands it out, because it looks
  // in the table first.
  int RemoveLetter(char letter) override {
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    if (u < 'C' || u > 'Z') return winerror::kInvalidParameter;
    std::lock_guard<std::mutex> g(mu_);
    DirLock lock(dir_);
    if (!lock.Held()) return winerror::kWriteFault;
    std::vector<DriveBinding> t = DriveLetters();
    size_t before = t.size();
    t.erase(std::remove_if(t.begin(), t.end(), [&](const DriveBinding& x) { return x.letter == u; }), t.end());
    if (t.size() == before) return winerror::kFileNotFound;
    return WriteTable(t);
  }

  // Looks the letter up in the current table, returns the cached view if the binding is unchanged
  // and builds a new one otherwise. The pointer belongs to the machine and stays valid for its
  // lifetime, even after the letter is bound to something else.
  FileView* View(char letter, int* error) override {
    int dummy = 0;
    if (!error) error = &dummy;
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    std::optional<DriveBinding> b = Letter(u);
    if (!b) {
      *error = winerror::kPathNotFound;
      return nullptr;
    }
    std::lock_guard<std::mutex> g(mu_);
    auto it = views_.find(u);
    if (it != views_.end() && SameBinding(it->second.binding, *b)) {
      *error = winerror::kSuccess;
      return it->second.view.get();
    }
    std::unique_ptr<FileView> v;
    if (b->kind == DriveBinding::Kind::kFolder) {
      v = MakeFolderView(b->folder);
    } else if (IsFatPartitionType(b->partitionType) && b->disk >= 0 && b->disk < DiskCount()) {
      const std::string& image = disks_[static_cast<size_t>(b->disk)]->Path();
      // Sectors to bytes: a start at sector 63 is offset 32256.
      v = MakeFatView(image, b->startSector * 512);
      if (v) v = MakeCachedView(std::move(v), image);
      // Its changes go into a disk image: a simulated power loss cuts them too.
      if (v && cfg_.failWritesAfter) v = MakeBudgetedView(std::move(v), *cfg_.failWritesAfter);
    } else if (PartitionViewMaker maker = g_viewMaker.load(); maker && b->disk >= 0 && b->disk < DiskCount()) {
      // Its writes go through the machine's disks, which count them already.
      v = maker(*b);
    }
    // The old entry is still in views_ here, since it is retired only once its replacement exists.
    if (!v) {
      *error = winerror::kNotReady;
      return nullptr;
    }
    if (it != views_.end()) {
      // Files may still be open in the old view: keep it alive with the machine.
      retired_.push_back(std::move(it->second.view));
      views_.erase(it);
    }
    FileView* raw = v.get();
    views_[u] = CachedView{*b, std::move(v)};
    *error = winerror::kSuccess;
    return raw;
  }

  // A new request overwrites the previous record. The file is replaced as a whole and depends on
  // nothing read before, so no directory lock is taken. If the time cannot be converted, the field
  // stays empty.
  int RequestRestart(const std::string& who, const std::string& how) override {
    char when[32] = "";
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (gmtime_r(&now, &tm)) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string text = "who=" + OneLine(who) + "\nhow=" + OneLine(how) + "\ntime=" + when + "\n";
    return WriteFileAtomic(Path(kRestartName), text) ? 0 : winerror::kWriteFault;
  }

  // The presence of the file alone counts, whatever its contents.
  bool RestartRequested() const override { return FileExists(Path(kRestartName)); }

  std::optional<RestartRecord> Restart() const override {
    std::string text;
    if (!ReadSmallFile(Path(kRestartName), &text)) return std::nullopt;
    RestartRecord r;
    std::istringstream in(text);
    std::string line;
    // Lines may come in any order; unknown ones are ignored, and a field without a line keeps its
    // initial value.
    while (std::getline(in, line)) {
      if (line.compare(0, 4, "who=") == 0) r.who = line.substr(4);
      else if (line.compare(0, 4, "how=") == 0) r.how = line.substr(4);
      else if (line.compare(0, 5, "time=") == 0) r.time = line.substr(5);
    }
    return r;
  }

  int ClearRestart() override { return RemoveState(kRestartName); }

  // Adds one disk and start sector, for example the line "0 63". An entry that is already listed
  // returns success without writing.
  int Quarantine(int disk, uint64_t startSector) override {
    if (disk < 0 || disk >= DiskCount()) return winerror::kInvalidParameter;
    std::lock_guard<std::mutex> g(mu_);
    DirLock lock(dir_);
    if (!lock.Held()) return winerror::kWriteFault;
    std::vector<std::pair<int, uint64_t>> q = Quarantined();
    if (std::find(q.begin(), q.end(), std::make_pair(disk, startSector)) != q.end()) return 0;
    q.emplace_back(disk, startSector);
    // Written from the parsed list, so lines that Quarantined() skipped and repeated entries
    // disappear from the file.
    std::string text;
    for (auto& [d, s] : q) text += std::to_string(d) + " " + std::to_string(s) + "\n";
    return WriteFileAtomic(Path(kQuarantineName), text) ? 0 : winerror::kWriteFault;
  }

  bool IsQuarantined(int disk, uint64_t startSector) const override {
    std::vector<std::pair<int, uint64_t>> q = Quarantined();
    return std::find(q.begin(), q.end(), std::make_pair(disk, startSector)) != q.end();
  }

  std::vector<std::pair<int, uint64_t>> Quarantined() const override {
    std::vector<std::pair<int, uint64_t>> q;
    std::string text;
    if (!ReadSmallFile(Path(kQuarantineName), &text)) return q;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string d, s, extra;
      uint64_t dn = 0, sn = 0;
      // A line needs exactly two decimal fields. The disk limit is checked before the cast to int
      // below.
      if (!(f >> d >> s) || (f >> extra) || !ParseDecimal(d, &dn) || dn >= 32 || !ParseDecimal(s, &sn)) continue;
      auto e = std::make_pair(static_cast<int>(dn), sn);
      if (std::find(q.begin(), q.end(), e) == q.end()) q.push_back(e);
    }
    return q;
  }

  int ClearQuarantine() override { return RemoveState(kQuarantineName); }

 private:
  struct CachedView {
    DriveBinding binding;
    std::unique_ptr<FileView> view;
  };

  std::string Path(const char* name) const { return dir_ + "/" + name; }

  // The caller must hold mu_ and a DirLock, since this takes neither.
  int WriteTable(const std::vector<DriveBinding>& t) {
    return WriteFileAtomic(Path(kLettersName), FormatLetterTable(t, dir_)) ? 0 : winerror::kWriteFault;
  }

  int RemoveState(const char* name) {
    // A file that is already gone counts as success, so clearing twice does no harm.
    if (unlink(Path(name).c_str()) == 0 || errno == ENOENT) return 0;
    return winerror::kWriteFault;
  }

  std::string dir_;
  MachineConfig cfg_;
  // The index is the disk number used in bindings, partitions and quarantine entries.
  std::vector<std::unique_ptr<Disk>> disks_;
  // Only the folders from the configuration, with resolved paths; the letters in force are in the
  // table file.
  std::vector<DriveBinding> folders_;
  std::string system_;
  // Guards views_ and retired_, and is taken before the DirLock in each edit of the table or the
  // quarantine list.
  std::mutex mu_;
  // Keyed by upper-case letter. Declared after disks_ and thus destroyed before it, so views that
  // write through the disks go first.
  std::map<char, CachedView> views_;
  // Grows with each replaced view and is emptied only when the machine is destroyed.
  std::vector<std::unique_ptr<FileView>> retired_;
};

}  // namespace

// Affects views built from now on; a cached view with an unchanged binding is still returned.
void SetPartitionViewMaker(PartitionViewMaker maker) { g_viewMaker.store(maker); }

std::unique_ptr<Machine> Machine::FromEnvironment(std::string* error) {
  const char* dir = std::getenv("VT_MACHINE");
  // A variable that is set but empty counts as not set.
  if (!dir || !*dir) {
    *error = "VT_MACHINE is not set: set it to a machine directory (\"ntmachine new DIR\" makes one)";
    return nullptr;
  }
  return Open(dir, error);
}

// Checks from cheap to costly and returns null with a message at the first failure; the disks
// opened so far are then released by their unique_ptr. Nothing is written to the directory until
// every disk and folder has been accepted.
std::unique_ptr<Machine> Machine::Open(const std::string& dirArg, std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  if (dirArg.empty()) {
    *error = "no machine directory given";
    return nullptr;
  }
  std::error_code ec;
  // Made absolute so that a later change of the working directory does not move the machine. If
  // that fails, the argument is used as given.
  std::string dir = fs::absolute(fs::path(dirArg), ec).lexically_normal().string();
  if (ec) dir = dirArg;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    *error = "machine directory " + dir + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "machine directory " + dir + " is not a directory";
    return nullptr;
  }

  std::string iniPath = dir + "/" + kIniName;
  std::string text;
  if (!ReadSmallFile(iniPath, &text)) {
    *error = iniPath + ": " + std::strerror(errno) + " (not a machine directory? \"ntmachine new DIR\" makes one)";
    return nullptr;
  }
  MachineConfig cfg;
  if (!ParseMachineIni(text, iniPath, &cfg, error)) return nullptr;

  // The environment is applied after the ini text and so overrides it; an empty variable leaves
  // the ini value.
  if (const char* env = std::getenv("VT_FAIL_WRITES_AFTER"); env && *env) {
    uint64_t n = 0;
    if (!ParseDecimal(env, &n)) {
      *error = std::string("VT_FAIL_WRITES_AFTER=") + env + ": expected a number of sector writes";
      return nullptr;
    }
    cfg.failWritesAfter = n;
  }

  if (const char* env = std::getenv("VT_SKIP_PAUSES"); env && *env) {
    if (!ParseBool(env, &cfg.skipPauses)) {
      *error = std::string("VT_SKIP_PAUSES=") + env + ": expected 1 or 0";
      return nullptr;
    }
  }

  std::vector<std::unique_ptr<Disk>> disks;
  // The parser has made sure that the numbers have no gaps, so the position in the list is the
  // disk number.
  for (size_t i = 0; i < cfg.disks.size(); ++i) {
    const DiskConfig& dc = cfg.disks[i];
    DiskOptions opts;
    opts.heads = dc.heads;
    opts.sectorsPerTrack = dc.sectorsPerTrack;
    opts.badSectors = dc.badSectors;
    // Each disk receives the same number in its own options.
    opts.failWritesAfter = cfg.failWritesAfter;
    std::string why;
    std::unique_ptr<Disk> d = OpenImageDisk(static_cast<int>(i), Resolve(dir, dc.image), opts, &why);
    if (!d) {
      *error = iniPath + ":" + std::to_string(dc.line) + ": [Disk" + std::to_string(i) + "] Image=" + dc.image +
               ": " + why;
      return nullptr;
    }
    disks.push_back(std::move(d));
  }

  std::vector<DriveBinding> folders;
  for (const DriveConfig& dc : cfg.drives) {
    // Disk letters and drives without a medium need nothing on the host and make no binding here.
    if (!dc.folder) continue;
    std::string path = Resolve(dir, dc.path);
    struct stat fst;
    if (stat(path.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode)) {
      *error = iniPath + ":" + std::to_string(dc.line) + ": [Drives] " + dc.letter + "=folder:" + dc.path + ": " +
               path + " is not a folder";
      return nullptr;
    }
    DriveBinding b;
    b.letter = dc.letter;
    b.kind = DriveBinding::Kind::kFolder;
    b.folder = path;
    folders.push_back(b);
  }

  auto m = std::make_unique<MachineImpl>(dir, std::move(cfg), std::move(disks), std::move(folders));
  // An existing table is kept as it is, so a folder added to the configuration later appears only
  // after AssignDriveLetters is called.
  if (!FileExists(dir + "/" + kLettersName)) {
    if (m->AssignDriveLetters({}) != 0) {
      *error = dir + "/" + kLettersName + ": cannot write the drive-letter table: " + std::strerror(errno);
      return nullptr;
    }
  }
  return m;
}

}  // namespace vtm
