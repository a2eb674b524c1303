// A file view that remembers what it read from a volume inside a disk image
// (listings, attributes, small files opened for reading) for as long as the
// image is certainly unchanged.  The FAT view answers each question by
// starting an mtools program; a program that reads the same registry hive
// many times a second would otherwise spend its time starting them.
//
// The image counts as unchanged while nothing of this process wrote a disk or
// changed a view, and the image file's size, inode and modification time are
// as they were.  A time that lies less than a moment in the past is never
// trusted: another process's write in the same clock tick would keep it, so
// nothing is kept then.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/machine/disk.h"
#include "platform/machine/machine.h"

namespace vtm {
namespace {

// Changes made through any cached view of this process.
std::atomic<uint64_t> g_viewChanges{0};

// Files larger than this are not kept.
constexpr uint64_t kMaxKeptFile = 4u << 20;
// How far in the past the image's time must lie to be trusted (coarse file
// system clocks tick every few milliseconds).
constexpr int64_t kSettledNs = 25'000'000;

struct Token {
  uint64_t writes = 0, changes = 0, size = 0, inode = 0;
  int64_t mtimeNs = 0;
  bool operator==(const Token& o) const {
    return writes == o.writes && changes == o.changes && size == o.size && inode == o.inode && mtimeNs == o.mtimeNs;
  }
};

std::string Key(const std::string& path) {
  std::string k;
  k.reserve(path.size());
  for (char c : path) k += c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (k.size() > 1 && k.back() == '\\') k.pop_back();
  if (k.empty() || k[0] != '\\') k.insert(k.begin(), '\\');
  return k;
}

// A kept file, open: it counts as an open file of the view (a volume with an
// open file cannot be locked) until it is closed or dropped.
class MemFile : public OpenFile {
 public:
  MemFile(std::shared_ptr<const std::vector<uint8_t>> bytes, std::shared_ptr<std::atomic<int>> open)
      : bytes_(std::move(bytes)), open_(std::move(open)) {
    ++*open_;
  }
  ~MemFile() override { Close(); }
  int Read(uint64_t off, void* buf, size_t len, size_t* got) override {
    *got = 0;
    if (off >= bytes_->size()) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, bytes_->size() - off));
    std::memcpy(buf, bytes_->data() + off, n);
    *got = n;
    return 0;
  }
  int Write(uint64_t, const void*, size_t) override { return winerror::kAccessDenied; }
  uint64_t Size() const override { return bytes_->size(); }
  int SetSize(uint64_t) override { return winerror::kAccessDenied; }
  int Close() override {
    if (!closed_) --*open_;
    closed_ = true;
    return 0;
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  std::shared_ptr<std::atomic<int>> open_;
  bool closed_ = false;
};

// A file open for writing: its close is a change of the volume.
class ChangingFile : public OpenFile {
 public:
  ChangingFile(std::unique_ptr<OpenFile> inner, std::function<void()> changed)
      : inner_(std::move(inner)), changed_(std::move(changed)) {}
  ~ChangingFile() override { changed_(); }
  int Read(uint64_t off, void* buf, size_t len, size_t* got) override { return inner_->Read(off, buf, len, got); }
  int Write(uint64_t off, const void* buf, size_t len) override {
    changed_();
    return inner_->Write(off, buf, len);
  }
  uint64_t Size() const override { return inner_->Size(); }
  int SetSize(uint64_t size) override {
    changed_();
    return inner_->SetSize(size);
  }
  int Close() override {
    const int rc = inner_->Close();
    changed_();
    return rc;
  }

 private:
  std::unique_ptr<OpenFile> inner_;
  std::function<void()> changed_;
};

class CachedView : public FileView {
 public:
  CachedView(std::unique_ptr<FileView> inner, std::string image) : inner_(std::move(inner)), image_(std::move(image)) {}

  int Open(const std::string& path, OpenMode mode, bool writable, std::unique_ptr<OpenFile>* out) override {
    if (writable || mode != OpenMode::kOpenExisting) {
      Changed();
      std::unique_ptr<OpenFile> f;
      const int rc = inner_->Open(path, mode, writable, &f);
      if (rc != 0) return rc;
      *out = std::make_unique<ChangingFile>(std::move(f), [this] { Changed(); });
      return 0;
    }
    const std::string key = Key(path);
    bool trusted = false;
    Token before;
    {
      std::lock_guard<std::mutex> g(mu_);
      trusted = Fresh();
      before = token_;
      if (trusted) {
        auto it = files_.find(key);
        if (it != files_.end()) {
          *out = std::make_unique<MemFile>(it->second, open_);
          return 0;
        }
      }
    }
    std::unique_ptr<OpenFile> f;
    int rc = inner_->Open(path, mode, writable, &f);
    if (rc != 0 || !trusted || f->Size() > kMaxKeptFile) {
      if (rc == 0) *out = std::move(f);
      return rc;
    }
    auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(f->Size()));
    size_t done = 0;
    while (done < bytes->size()) {
      size_t got = 0;
      rc = f->Read(done, bytes->data() + done, bytes->size() - done, &got);
      if (rc == 0 && got == 0) rc = winerror::kReadFault;
      if (rc != 0) {
        f->Close();
        return rc;
      }
      done += got;
    }
    f->Close();
    {
      std::lock_guard<std::mutex> g(mu_);
      if (Fresh() && token_ == before) files_[key] = bytes;
    }
    *out = std::make_unique<MemFile>(bytes, open_);
    return 0;
  }
  int Remove(const std::string& path) override { return Change([&] { return inner_->Remove(path); }); }
  int Rename(const std::string& from, const std::string& to) override {
    return Change([&] { return inner_->Rename(from, to); });
  }
  int MakeDir(const std::string& path) override { return Change([&] { return inner_->MakeDir(path); }); }
  int RemoveDir(const std::string& path) override { return Change([&] { return inner_->RemoveDir(path); }); }
  int SetAttributes(const std::string& path, uint32_t attributes) override {
    return Change([&] { return inner_->SetAttributes(path, attributes); });
  }
  int List(const std::string& dir, std::vector<DirEntry>* out) override {
    return Remembered(lists_, dir, out, [&](std::vector<DirEntry>* o) { return inner_->List(dir, o); });
  }
  int Stat(const std::string& path, DirEntry* out) override {
    return Remembered(stats_, path, out, [&](DirEntry* o) { return inner_->Stat(path, o); });
  }
  bool Busy() const override { return *open_ > 0 || inner_->Busy(); }
  int Volume(VolumeInfo* out) override { return inner_->Volume(out); }
  bool Stamp(const std::string& path, FileStamp* out) override { return inner_->Stamp(path, out); }

 private:
  // The state of the image now; false when it cannot be told or is too recent
  // to be trusted.
  bool Now(Token* t) const {
    struct stat st {};
    if (::stat(image_.c_str(), &st) != 0) return false;
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t mt = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    const int64_t nt = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    if (nt - mt < kSettledNs) return false;
    t->writes = WriteRequestsThisProcess();
    t->changes = g_viewChanges.load();
    t->size = static_cast<uint64_t>(st.st_size);
    t->inode = static_cast<uint64_t>(st.st_ino);
    t->mtimeNs = mt;
    return true;
  }
  // True when what is kept still holds; forgets it otherwise.  Under mu_.
  bool Fresh() {
    Token t;
    if (!Now(&t)) {
      Forget();
      return false;
    }
    if (!(t == token_)) {
      Forget();
      token_ = t;
    }
    return true;
  }
  void Forget() {
    files_.clear();
    lists_.clear();
    stats_.clear();
    token_ = Token{};
  }
  void Changed() {
    ++g_viewChanges;
    std::lock_guard<std::mutex> g(mu_);
    Forget();
  }
  template <typename F>
  int Change(F change) {
    Changed();
    const int rc = change();
    Changed();
    return rc;
  }
  template <typename T, typename F>
  int Remembered(std::map<std::string, std::pair<int, T>>& kept, const std::string& path, T* out, F ask) {
    const std::string key = Key(path);
    bool trusted = false;
    Token before;
    {
      std::lock_guard<std::mutex> g(mu_);
      trusted = Fresh();
      before = token_;
      if (trusted) {
        auto it = kept.find(key);
        if (it != kept.end()) {
          *out = it->second.second;
          return it->second.first;
        }
      }
    }
    const int rc = ask(out);
    if (trusted) {
      std::lock_guard<std::mutex> g(mu_);
      // Kept only when nothing changed while the question was out.
      if (Fresh() && token_ == before) kept[key] = {rc, *out};
    }
    return rc;
  }

  std::unique_ptr<FileView> inner_;
  std::string image_;
  std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
  std::mutex mu_;
  Token token_;
  std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> files_;
  std::map<std::string, std::pair<int, std::vector<DirEntry>>> lists_;
  std::map<std::string, std::pair<int, DirEntry>> stats_;
};

}  // namespace

std::unique_ptr<FileView> MakeCachedView(std::unique_ptr<FileView> view, const std::string& image) {
  return std::make_unique<CachedView>(std::move(view), image);
}

}  // namespace vtm
