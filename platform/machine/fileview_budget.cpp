// A file view whose changes are counted against the simulated power loss
// (FailWritesAfter): the FAT view's tools write into the image behind the
// Disk objects' backs, so their changes are charged here, whole or not at all.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/disk.h"

namespace vtm {
namespace {

constexpr uint64_t kSector = 512;

uint64_t SectorsOf(uint64_t bytes) { return bytes == 0 ? 1 : (bytes + kSector - 1) / kSector; }

// Charges a change, and lists it where VT_WRITE_TRACE asks (as Disk writes are).
bool Spend(uint64_t sectors, uint64_t budget) {
  const bool ok = SpendSectorWrites(sectors, budget);
  if (ok && sectors > 0)
    if (const char* trace = std::getenv("VT_WRITE_TRACE"); trace && *trace)
      if (FILE* f = std::fopen(trace, "a")) {
        std::fprintf(f, "%llu\n", static_cast<unsigned long long>(sectors));
        std::fclose(f);
      }
  return ok;
}

class BudgetedFile : public OpenFile {
 public:
  BudgetedFile(std::unique_ptr<OpenFile> inner, uint64_t budget, bool created)
      : inner_(std::move(inner)), budget_(budget), changed_(created) {}
  int Read(uint64_t off, void* buf, size_t len, size_t* got) override { return inner_->Read(off, buf, len, got); }
  int Write(uint64_t off, const void* buf, size_t len) override {
    changed_ = true;
    return inner_->Write(off, buf, len);
  }
  uint64_t Size() const override { return inner_->Size(); }
  int SetSize(uint64_t size) override {
    changed_ = true;
    return inner_->SetSize(size);
  }
  int Close() override {
    if (changed_ && !Spend(SectorsOf(inner_->Size()), budget_)) {
      inner_.reset();  // discards the copy: nothing reaches the volume
      return winerror::kWriteFault;
    }
    return inner_->Close();
  }

 private:
  std::unique_ptr<OpenFile> inner_;
  uint64_t budget_;
  bool changed_;
};

class BudgetedView : public FileView {
 public:
  BudgetedView(std::unique_ptr<FileView> inner, uint64_t budget) : inner_(std::move(inner)), budget_(budget) {}
  int Open(const std::string& path, OpenMode mode, bool writable, std::unique_ptr<OpenFile>* out) override {
    // A mode that creates or empties the file changes its directory entry at once.
    const bool creates = mode != OpenMode::kOpenExisting;
    if (creates && !Spend(1, budget_)) return winerror::kWriteFault;
    std::unique_ptr<OpenFile> f;
    const int rc = inner_->Open(path, mode, writable, &f);
    if (rc != 0) return rc;
    *out = std::make_unique<BudgetedFile>(std::move(f), budget_, creates && writable);
    return 0;
  }
  int Remove(const std::string& path) override { return Charged([&] { return inner_->Remove(path); }); }
  int Rename(const std::string& from, const std::string& to) override {
    return Charged([&] { return inner_->Rename(from, to); });
  }
  int MakeDir(const std::string& path) override { return Charged([&] { return inner_->MakeDir(path); }); }
  int RemoveDir(const std::string& path) override { return Charged([&] { return inner_->RemoveDir(path); }); }
  int List(const std::string& dir, std::vector<DirEntry>* out) override { return inner_->List(dir, out); }
  int Stat(const std::string& path, DirEntry* out) override { return inner_->Stat(path, out); }
  int SetAttributes(const std::string& path, uint32_t attributes) override {
    return Charged([&] { return inner_->SetAttributes(path, attributes); });
  }
  bool Busy() const override { return inner_->Busy(); }
  int Volume(VolumeInfo* out) override { return inner_->Volume(out); }
  bool Stamp(const std::string& path, FileStamp* out) override { return inner_->Stamp(path, out); }

 private:
  template <typename F>
  int Charged(F change) {
    if (!Spend(1, budget_)) return winerror::kWriteFault;
    return change();
  }
  std::unique_ptr<FileView> inner_;
  uint64_t budget_;
};

}  // namespace

std::unique_ptr<FileView> MakeBudgetedView(std::unique_ptr<FileView> view, uint64_t budget) {
  return std::make_unique<BudgetedView>(std::move(view), budget);
}

}  // namespace vtm
