// A machine whose disk 0 holds one partition at sector 63 of exactly the
// size asked (type 0x07), opened through the disk library with a handle on
// the partition (locked on request).
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "tests/support/engine_machine.h"
#include "tests/support/fixture.h"

namespace hpfstest {

constexpr uint64_t kStart = 63;
constexpr uint64_t kCyl = 255 * 63;

class HpfsDisk {
 public:
  explicit HpfsDisk(uint64_t sectors, const std::string& type = "7") : image_(engine_.Img(0)), sectors_(sectors) {
    const uint64_t cyls = (kStart + sectors + kCyl - 1) / kCyl + 1;
    vt::test::MakeSparseImage(image_, cyls * kCyl * 512);
    engine_.disks = 1;
    vt::test::Sfdisk(image_, "label: dos\nunit: sectors\n63," + std::to_string(sectors) + "," + type + "\n");
  }
  ~HpfsDisk() { Close(); }
  HpfsDisk(const HpfsDisk&) = delete;
  HpfsDisk& operator=(const HpfsDisk&) = delete;

  // Opens the library (extra [Disk0] keys) and a handle; locks it when asked.
  void Open(const std::string& keys = "", bool lock = true) {
    Close();
    engine_.diskLines[0] = keys;
    open_ = true;
    // Exact sizes do not end on a cylinder: the table check only notes that.
    ASSERT_EQ(engine_.Open({"/IPE"}), 0) << engine_.Log();
    pi_ = vt::test::PartAt(0, kStart);
    ASSERT_NE(pi_, nullptr) << engine_.Log();
    ASSERT_EQ(pi_->ulSize, sectors_);
    ASSERT_EQ(ksLogOpen(pi_, &handle_), 0);
    if (lock) {
      ASSERT_EQ(ksLogLock(handle_), 0);
    }
  }
  void Close() {
    if (!open_) return;
    open_ = false;
    pi_ = nullptr;
    engine_.Close();
  }
  const std::string& Image() const { return image_; }
  std::string Path(const std::string& name) const { return engine_.Path(name); }
  partition_info_tag* Part() const { return pi_; }
  uint32_t Handle() const { return handle_; }
  uint64_t Sectors() const { return sectors_; }
  std::string Log() const { return engine_.Log(); }

 private:
  vt::test::EngineOverMachine engine_;
  std::string image_;
  uint64_t sectors_;
  partition_info_tag* pi_ = nullptr;
  uint32_t handle_ = 0;
  bool open_ = false;
};

}  // namespace hpfstest
