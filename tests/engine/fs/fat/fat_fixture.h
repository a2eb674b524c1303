// Fixtures of the FAT tests: a machine whose disk 0 holds one FAT partition
// (opened through the disk library, with a handle on the partition), volumes
// made by mkfs.fat and moved in and out of the disk image, and fsck.fat's
// verbose report parsed into numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/disks/ksdisk.h"
#include "tests/support/engine_machine.h"
#include "tests/support/fixture.h"

namespace fattest {

constexpr uint64_t kTrack = 63;
constexpr uint64_t kCyl = 255 * 63;

// What fsck.fat -v -n says about a volume.
struct FsckReport {
  int status = -1;          // exit code
  std::string text;         // stdout + stderr
  uint32_t bytesPerSect = 0;
  uint32_t bytesPerClust = 0;
  uint32_t reserved = 0;
  uint32_t numFats = 0;
  uint32_t fatBits = 0;
  uint32_t sectsPerFat = 0;
  uint32_t rootEntries = 0;   // 0 on FAT32
  uint32_t rootClust = 0;     // FAT32 only
  uint32_t firstDataSect = 0;
  uint32_t clusters = 0;
  uint32_t hidden = 0;
  uint32_t totalSects = 0;
  uint32_t usedClusters = 0;  // the "x" of "x/y clusters"
  uint32_t summaryClusters = 0;  // the "y"
};
FsckReport Fsck(const std::string& image);

// Copies len bytes from src at srcOff into dst at dstOff (dst is not
// truncated), passing over the holes of a sparse src.
void CopyRange(const std::string& src, uint64_t srcOff, const std::string& dst, uint64_t dstOff, uint64_t len);

// Runs mkfs.fat with the arguments on a new sparse file of `sectors` sectors;
// fails the test when mkfs.fat does.
void MkfsFat(const std::string& file, uint64_t sectors, const std::vector<std::string>& args);

// mtools on a volume file: "::NAME" paths.
vt::test::RunResult Mtools(const std::string& tool, const std::string& image, const std::vector<std::string>& args);

// Bytes of a deterministic test pattern.
std::string Pattern(size_t bytes, uint32_t seed);

// A machine directory whose disk 0 has one primary partition at sector 63 of
// at least `sectors` sectors (whole cylinders), type `type`, opened through
// the disk library with a handle on the partition.  The library and the NT
// stand-in are reset when it is made and when it goes.
class FatMachine {
 public:
  FatMachine(uint64_t sectors, uint8_t type);
  ~FatMachine();
  FatMachine(const FatMachine&) = delete;
  FatMachine& operator=(const FatMachine&) = delete;

  // Puts a volume file at the partition's start; call before Open.
  void PutVolume(const std::string& volumeFile);
  // A second disk whose one partition (type 06) NT letters: a machine whose
  // partition here is hidden still has a drive for the system; call before Open.
  void AddLetteredDisk();
  // Fills the partition's first sector with a byte (a never-written sector is
  // 0xF6); call before Open.
  void FillFirstSector(uint8_t byte);
  // Writes machine.ini (with extra [Disk0] keys, e.g. "BadSectors=100") and
  // opens the library; the partition record and a handle on it.  Fails the
  // test when anything is missing.  `switches` go on the engine's command
  // line (e.g. "/IPE" for a partition that does not end on a cylinder).
  void Open(const std::string& diskKeys = "", const std::vector<std::string>& switches = {});
  // Closes the library (the image may then be changed and opened again).
  void Close();
  // The first `sectors` sectors of the partition as a file of its own.
  std::string Extract(uint64_t sectors, const std::string& name = "vol.img");

  const std::string& Image() const { return image_; }
  std::string Path(const std::string& name) const { return engine_.Path(name); }
  partition_info_tag* Part() const { return pi_; }
  uint32_t Handle() const { return handle_; }
  uint64_t PartSectors() const { return partSectors_; }
  std::string Log() const;

 private:
  vt::test::EngineOverMachine engine_;
  std::string image_;
  uint64_t partSectors_ = 0;
  partition_info_tag* pi_ = nullptr;
  uint32_t handle_ = 0xFFFFFFFF;
  bool open_ = false;
};

}  // namespace fattest
