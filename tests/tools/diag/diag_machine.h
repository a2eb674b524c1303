// What the diagnostic tool's tests share: a machine of sfdisk-made disks,
// faults planted with printf | dd, the engine opened as the tool opens it
// (no switches, findings kept), and the findings read back.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/ksfind.h"
#include "engine/core/kernel/ksengine.h"
#include "tests/winlayer/w32_machine.h"

namespace diagtest {

using vt::test::Run;
using vt::test::Sh;

// One finding as (severity, text).
using Finding = std::pair<int, std::string>;
using Findings = std::vector<Finding>;

inline Findings Read(const finding_list_tag& l) {
  Findings v;
  for (const finding_tag* f = l.head; f && v.size() < 1000; f = f->next) v.emplace_back(f->severity, f->text);
  return v;
}

inline std::ostream& operator<<(std::ostream& os, const Finding& f) { return os << f.first << ":" << f.second; }

// 8 cylinders of 255 x 63: a bootable FAT primary, an extended partition
// with one logical FAT drive one track behind its boot record, a Linux
// primary.  No check finds anything in it.
inline const char kCleanLayout[] =
    "label: dos\n"
    "start=63, size=32067, type=6, bootable\n"
    "start=32130, size=64260, type=5\n"
    "start=32193, size=64197, type=6\n"
    "start=96390, size=16065, type=83\n";

// The same with three logical drives as sfdisk places them: the second and
// third one sector behind their boot records.
inline const char kChainLayout[] =
    "label: dos\n"
    "start=63, size=32067, type=6, bootable\n"
    "start=32130, size=64260, type=5\n"
    "start=32193, size=16002, type=6\n"
    "start=48258, size=16002, type=83\n"
    "start=64323, size=32067, type=6\n"
    "start=96390, size=16065, type=83\n";

// Writes bytes at a byte offset of an image with printf | dd conv=notrunc.
inline void Plant(const std::string& image, uint64_t offset, const std::vector<uint8_t>& bytes) {
  std::string esc;
  char b[8];
  for (uint8_t x : bytes) {
    std::snprintf(b, sizeof b, "\\%03o", x);
    esc += b;
  }
  const auto r = Sh("printf '" + esc + "' | dd of='" + image + "' bs=1 seek=" + std::to_string(offset) +
                    " conv=notrunc status=none");
  ASSERT_EQ(r.status, 0) << r.err;
}

inline std::vector<uint8_t> Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Byte offset of entry `slot` of the table in sector `sect`.
inline uint64_t EntryOfs(uint64_t sect, int slot) { return sect * 512 + 446 + 16 * slot; }

// A 64 MiB image laid out by sfdisk.
inline void MakeDisk(const std::string& image, const std::string& layout, uint64_t bytes = 64ull << 20) {
  vt::test::MakeSparseImage(image, bytes);
  vt::test::Sfdisk(image, layout);
}

// The engine opened as OstrakNT opens it, on the fixture's machine.
class DiagEngine {
 public:
  explicit DiagEngine(vt::test::W32Machine& m) : m_(m) {}
  ~DiagEngine() { Stop(); }
  int Start() {
    m_.Ready({}, false);
    ksSetFindingSink(&sink);
    started_ = true;
    uint32_t st = 0;
    return enStartEngine(KSCMD_SPLIT, nullptr, 0, nullptr, &st);
  }
  void Stop() {
    if (!started_) return;
    started_ = false;
    enStopEngine();
    ksSetFindingSink(nullptr);
    m_.Close();
  }
  // The table-entry records of disk n, in the order made.
  std::vector<table_entry_tag*> Entries(int disk) const {
    std::vector<table_entry_tag*> v;
    for (table_entry_tag* e = sink.FirstEntry(); e && v.size() < 1000; e = e->next)
      if (e->usDiskNum == disk) v.push_back(e);
    return v;
  }
  FINDING_SINK sink;

 private:
  vt::test::W32Machine& m_;
  bool started_ = false;
};

}  // namespace diagtest
