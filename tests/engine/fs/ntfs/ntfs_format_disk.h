// A machine whose disk 0 holds one primary partition of exactly the sectors
// asked for (not rounded to cylinders, so the disk library is opened with the
// switch that lets such a table pass), for the NTFS format and file tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/ksdisk.h"
#include "tests/engine/fs/ntfs/ntfs_fixture.h"
#include "tests/support/engine_machine.h"
#include "tests/support/fixture.h"

namespace ntfstest {

// One primary partition of exactly `sectors` sectors at sector 63 of disk 0.
class FormatDisk {
 public:
  explicit FormatDisk(uint64_t sectors, uint8_t type = 0x07) : sectors_(sectors), image_(engine_.Img(0)) {
    const uint64_t cyl = 255 * 63;
    const uint64_t total = ((kStart + sectors + cyl - 1) / cyl + 1) * cyl;
    vt::test::MakeSparseImage(image_, total * 512);
    engine_.disks = 1;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", type);
    vt::test::Sfdisk(image_, "label: dos\nunit: sectors\n63," + std::to_string(sectors) + "," + hex + "\n");
  }
  ~FormatDisk() { Close(); }

  void Open(const std::string& diskKeys = "") {
    Close();
    engine_.diskLines[0] = diskKeys;
    open_ = true;
    ASSERT_EQ(engine_.Open({"/IPE"}), 0) << engine_.Log();
    pi_ = vt::test::PartAt(0, kStart);
    ASSERT_NE(pi_, nullptr) << engine_.Log();
  }
  void Close() {
    if (!open_) return;
    open_ = false;
    pi_ = nullptr;
    engine_.Close();
  }
  // The partition's sectors as a file of their own.
  std::string Extract(const std::string& name = "vol.img") {
    const std::string out = engine_.Path(name);
    std::filesystem::remove(out);
    const vt::test::RunResult r = vt::test::Run({"dd", "if=" + image_, "of=" + out, "bs=1M", "iflag=skip_bytes,count_bytes",
                             "skip=" + std::to_string(kStart * 512), "count=" + std::to_string(sectors_ * 512),
                             "conv=sparse", "status=none"});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
  // Puts a volume file at the partition's start (call while closed).
  void PutVolume(const std::string& file) {
    const vt::test::RunResult r = vt::test::Run({"dd", "if=" + file, "of=" + image_, "bs=512",
                                                 "seek=" + std::to_string(kStart), "conv=notrunc,sparse",
                                                 "status=none"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  uint64_t Sectors() const { return sectors_; }
  std::vector<uint8_t> Sector(uint64_t s) {
    std::ifstream f(image_, std::ios::binary);
    f.seekg(static_cast<std::streamoff>((kStart + s) * 512));
    std::vector<uint8_t> b(512);
    f.read(reinterpret_cast<char*>(b.data()), 512);
    return b;
  }
  partition_info_tag* Part() const { return pi_; }
  const std::string& Image() const { return image_; }
  std::string Path(const std::string& n) const { return engine_.Path(n); }
  std::string Log() const { return engine_.Log(); }

 private:
  vt::test::EngineOverMachine engine_;
  uint64_t sectors_;
  std::string image_;
  partition_info_tag* pi_ = nullptr;
  bool open_ = false;
};

}  // namespace ntfstest
