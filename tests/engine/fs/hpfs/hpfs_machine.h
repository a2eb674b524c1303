// A machine whose disk 0 holds one HPFS partition (type 0x07) at a given
// start and size, written by the tests' populator, with room around it to
// move and grow; the files' bytes as the decoder read them before.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/kernel/fsdriver.h"
#include "tests/support/engine_machine.h"
#include "tests/support/fixture.h"
#include "tests/support/hpfs_decoder.h"
#include "tests/support/hpfs_populator.h"

namespace hpfstest {

constexpr uint32_t kCylSects = 255 * 63;
constexpr uint32_t Cyl(uint32_t n) { return n * kCylSects; }

class HpfsMachine : public ::testing::Test {
 protected:
  // A disk of `cyls` cylinders and the partition [start, start + size).
  void Make(uint32_t cyls, uint32_t start, uint32_t size, PopOptions opt, const std::vector<PopFile>& files,
            const char* type = "7") {
    m.Close();
    img = m.Img(0);
    vt::test::MakeSparseImage(img, uint64_t{cyls} * kCylSects * 512);
    m.disks = 1;
    vt::test::Sfdisk(img, "label: dos\nunit: sectors\n" + std::to_string(start) + "," + std::to_string(size) + "," + type + "\n");
    opt.partSects = size;
    opt.hiddenSects = start;
    layout = PopulateHpfs(img, uint64_t{start} * 512, opt, files);
    const Decoded d = DecodeHpfs(img, uint64_t{start} * 512, size);
    ASSERT_TRUE(d.ok()) << d.Report();
    before = Contents(d);
  }
  static std::map<std::string, std::string> Contents(const Decoded& d) {
    std::map<std::string, std::string> out;
    for (const auto& [path, f] : d.files) out[path] = f.dir ? "<dir>" : f.data;
    return out;
  }
  // Opens the engine (more [Disk0] and [Machine] lines) and finds the partition.
  partition_info_tag* Open(uint32_t start, const std::string& diskKeys = "", const std::string& machineKeys = "") {
    m.diskLines[0] = diskKeys;
    m.machineLines = machineKeys;
    EXPECT_EQ(m.Open({"/IPE"}), 0) << m.Log();
    partition_info_tag* pi = vt::test::PartAt(0, start);
    EXPECT_NE(pi, nullptr) << m.Log();
    return pi;
  }
  // Opens the engine and locks the partition, as a resize wants it.
  partition_info_tag* OpenLocked(uint32_t start, const std::string& machineKeys = "") {
    partition_info_tag* pi = Open(start, "", machineKeys);
    if (!pi) return nullptr;
    EXPECT_EQ(ksLogOpen(pi, &handle), 0);
    EXPECT_EQ(ksLogLock(handle), 0);
    // The used figure as the engine takes it when it starts.
    uint32_t free = 0, files = pi->ulFiles;
    EXPECT_EQ(ksFsFreeSects(pi, &free, &files), 0);
    pi->ulUsed = pi->ulSize - std::min(free, pi->ulSize);
    return pi;
  }
  // The volume at `start` decodes within `size` sectors and holds every file
  // as before.
  Decoded ExpectSame(uint32_t start, uint32_t size) {
    const Decoded d = DecodeHpfs(img, uint64_t{start} * 512, size);
    EXPECT_TRUE(d.ok()) << d.Report();
    EXPECT_EQ(Contents(d), before);
    return d;
  }
  // The partition table's one entry as "start,size,type".
  std::string Table() {
    const std::string dump = vt::test::Run({"sfdisk", "-d", img}).out;
    const size_t at = dump.find("start=");
    if (at == std::string::npos) return dump;
    std::string line = dump.substr(at, dump.find('\n', at) - at);
    std::string out;
    for (char c : line)
      if (c != ' ') out += c;
    return out;
  }
  std::string Blkid(uint32_t start) {
    return vt::test::Run({"blkid", "-p", "-O", std::to_string(uint64_t{start} * 512), "-o", "export", img}).out;
  }

  vt::test::EngineOverMachine m;
  std::string img;
  PopLayout layout;
  std::map<std::string, std::string> before;
  uint32_t handle = 0;
};

}  // namespace hpfstest
