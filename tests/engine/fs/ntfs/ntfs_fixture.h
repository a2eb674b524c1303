// Fixtures of the NTFS tests: NTFS 1.2 volumes from the generator, filled
// through ntfs-3g (its FUSE driver where the machine allows it, else
// ntfscp), put into a partition of a machine's disk 0 and opened through the
// disk library; the real tools' answers parsed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/disks/ksdisk.h"
#include "tests/support/engine_machine.h"
#include "tests/support/fixture.h"
#include "tests/support/ntfs_image.h"

namespace ntfstest {

constexpr uint64_t kStart = 63;

// Makes a generated volume file; fails the test when the generator does.
void MakeVolume(const std::string& file, const vt::test::NtfsImageLayout& shape);

// True when ntfs-3g can mount an image here (FUSE present and permitted).
bool FuseWorks();

// An image mounted with ntfs-3g for the life of the object.
// Unmounts an ntfs-3g mount point and waits (at most 20 s) until the daemon
// that served it has exited, so that the image is complete.
void UnmountAndWait(const std::string& dir);

class Fuse {
 public:
  Fuse(const std::string& image, const std::string& dir);
  ~Fuse();
  Fuse(const Fuse&) = delete;
  Fuse& operator=(const Fuse&) = delete;
  bool ok() const { return ok_; }
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }
  void Unmount();

 private:
  std::string dir_;
  bool ok_ = false;
};

// Bytes of a deterministic pattern.
std::string Pattern(size_t bytes, uint32_t seed);

// ntfscat of a path ("/dir/file") as bytes; empty with ok false on failure.
std::string NtfsCat(const std::string& image, const std::string& path, bool* ok = nullptr);
// Runs of an attribute as ntfsinfo -v -i N lists them: (VCN, LCN or -1, length).
struct ToolRun {
  uint64_t vcn;
  int64_t lcn;
  uint64_t len;
};
std::vector<ToolRun> NtfsInfoRuns(const std::string& image, uint32_t frs, const std::string& attrName);

// One primary partition of type 7 at sector 63 of at least `sectors` sectors
// (whole cylinders), opened through the disk library.
class NtfsMachine {
 public:
  explicit NtfsMachine(uint64_t sectors);
  // Puts a volume file at the partition's start; call before Open.
  void PutVolume(const std::string& volumeFile);
  ~NtfsMachine();
  NtfsMachine(const NtfsMachine&) = delete;
  NtfsMachine& operator=(const NtfsMachine&) = delete;

  void Open(const std::string& diskKeys = "");
  void Close();
  // The partition's sectors as a volume file of their own (for ntfs-3g tools).
  std::string Extract(const std::string& name = "out.img");

  const std::string& Image() const { return image_; }
  std::string Path(const std::string& name) const { return engine_.Path(name); }
  partition_info_tag* Part() const { return pi_; }
  uint64_t Sectors() const { return sectors_; }
  std::string Log() const;

 private:
  vt::test::EngineOverMachine engine_;
  std::string image_;
  uint64_t sectors_ = 0;
  partition_info_tag* pi_ = nullptr;
  bool open_ = false;
};

}  // namespace ntfstest
