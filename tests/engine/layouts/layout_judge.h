// Judging a table edit on a disk laid out by sfdisk: markers in every
// partition, what `sfdisk --verify`, `sfdisk -d` and `sfdisk --json` say
// before and after, and the engine's records against sfdisk's list, both as
// the edit left them and as a fresh start of the engine reads them.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/ksdisk.h"
#include "tests/engine/engine/engine_machine.h"
#include "tests/support/fixture.h"
#include "tests/support/sfdisk_json.h"

namespace vt::test {

using Tp = SfdiskPart;

// The partitions the engine's records list for a disk, as sfdisk lists them.
inline std::vector<Tp> EngineView(disk_info_tag* d) {
  std::vector<Tp> v;
  for (partition_info_tag* p : Records(d)) {
    if (p->ucFsType == FS_FREE || p->ucFsType == FS_EPBR || p->ucFsType == FS_BAD_MBR) continue;
    v.push_back({p->ulStart, p->ulSize, p->ucType, (p->ulFlags & PI_ACTIVE) != 0});
  }
  std::sort(v.begin(), v.end(), [](const Tp& a, const Tp& b) {
    return a.start != b.start ? a.start < b.start : a.size > b.size;
  });
  return v;
}

inline bool IsBad(disk_info_tag* d) { return d && (d->ulFlags & DISK_BAD_MBR); }

// What sfdisk --verify finds, without the line that counts free sectors.
inline std::set<std::string> VerifyFindings(const std::string& img) {
  RunResult r = Run({"sfdisk", "--verify", img});
  std::set<std::string> out;
  std::istringstream in(r.out + r.err);
  for (std::string line; std::getline(in, line);) {
    // An empty first extended boot record is what deleting the drive it
    // held leaves (the chain begins at the extended start); sfdisk notes it.
    if (line.find("omitting empty partition") != std::string::npos) continue;
    // sfdisk adds the extended partition's size to its drives' sizes: a well
    // filled extended partition passes the disk's size without any overlap.
    if (line.find("Total allocated sectors") != std::string::npos) continue;
    if (line.empty() || line.find("Remaining") == 0 || line.find("No errors detected") != std::string::npos ||
        line.find("error detected") != std::string::npos || line.find("errors detected") != std::string::npos ||
        line == img + ":")
      continue;
    out.insert(line);
  }
  return out;
}

inline std::vector<uint8_t> MarkerBytes(const Tp& p, int which) {
  std::vector<uint8_t> b(512, 0);
  const std::string text = "MARK " + N(p.start) + " " + N(p.size) + (which ? " last" : " first");
  for (size_t i = 0; i < 500; ++i) b[i] = static_cast<uint8_t>(text[i % text.size()]);
  return b;  // no 0xAA55: the partition reads as not formatted
}

// The partitions that hold data (not the extended container).
inline std::vector<Tp> DataParts(const std::vector<Tp>& all) {
  std::vector<Tp> v;
  for (const Tp& p : all)
    if (p.type != 0x05 && p.type != 0x0F && p.type != 0x85 && p.size > 0) v.push_back(p);
  return v;
}

inline void WriteMarkers(const std::string& img, const std::vector<Tp>& parts) {
  for (const Tp& p : DataParts(parts)) {
    WriteSectors(img, p.start, MarkerBytes(p, 0));
    WriteSectors(img, p.start + p.size - 1, MarkerBytes(p, 1));
  }
}

// A digest of every byte of a sparse image, read through its data extents
// only: sectors of zeros count as holes, so two images digest the same
// exactly when their bytes are the same.  Hashing a large sparse image whole
// would read hundreds of gigabytes of holes.
inline std::string ImageDigest(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "unreadable";
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  std::vector<uint8_t> buf(1 << 20);
  off_t pos = 0;
  for (;;) {
    const off_t data = lseek(fd, pos, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole <= data) break;
    for (off_t at = data; at < hole;) {
      const size_t want = static_cast<size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buf.size())));
      const ssize_t got = pread(fd, buf.data(), want, at);
      if (got <= 0) break;
      for (ssize_t i = 0; i + 512 <= got; i += 512) {
        bool zero = true;
        for (int k = 0; k < 512 && zero; ++k) zero = buf[i + k] == 0;
        if (zero) continue;
        const uint64_t sector = static_cast<uint64_t>(at + i) / 512;
        mix(reinterpret_cast<const uint8_t*>(&sector), sizeof sector);
        mix(buf.data() + i, 512);
      }
      at += got;
    }
    pos = hole;
  }
  close(fd);
  return std::to_string(h);
}

// What was on the disk before an edit, to judge it by.
struct Before {
  std::vector<Tp> parts;
  std::set<std::string> findings;
  std::string image;
};

inline Before Snap(const std::string& img, bool digest = true) {
  return {SfdiskJson(img), VerifyFindings(img), digest ? ImageDigest(img) : std::string()};
}

// The table part of the checks every edit must pass: sfdisk's findings, the
// other partitions' entries and the engine's records.  `targets` are the
// starts of the partitions the edit was about; `keepTypes` false when the
// edit may change the type bytes or boot flags of other partitions (set
// active hides them).
inline void JudgeTable(const std::string& what, const std::string& img, const Before& before, disk_info_tag* d,
                       const std::set<uint64_t>& targets, bool keepTypes) {
  SCOPED_TRACE(what);
  const std::vector<Tp> after = SfdiskJson(img);
  // sfdisk finds nothing it did not find before.
  for (const std::string& f : VerifyFindings(img))
    EXPECT_TRUE(before.findings.count(f)) << "new finding of sfdisk --verify: " << f;
  // Every partition not aimed at is still there, with its start and size.
  for (const Tp& p : before.parts) {
    if (targets.count(p.start)) continue;
    const bool container = p.type == 0x05 || p.type == 0x0F || p.type == 0x85;
    bool found = false;
    for (const Tp& a : after) {
      if (a.start != p.start) continue;
      if (container) {
        // The extended partition may grow with a logical drive; never shrink.
        found = found || a.size >= p.size;
      } else {
        found = found || (a.size == p.size && (!keepTypes || a.type == p.type));
      }
    }
    EXPECT_TRUE(found) << "partition " << p << " is gone or changed";
  }
  // The engine's records say what sfdisk says.
  if (d && !IsBad(d)) {
    EXPECT_EQ(EngineView(d), after) << "the engine's records after the edit";
  }
}

// JudgeTable, and every marker outside the targets intact.
inline void JudgeEdit(const std::string& what, const std::string& img, const Before& before, disk_info_tag* d,
                      const std::set<uint64_t>& targets, bool keepTypes) {
  JudgeTable(what, img, before, d, targets, keepTypes);
  SCOPED_TRACE(what);
  // Every marker outside the target is intact.
  for (const Tp& p : DataParts(before.parts)) {
    if (targets.count(p.start)) continue;
    EXPECT_EQ(ReadSectors(img, p.start, 1), MarkerBytes(p, 0)) << "first sector of " << p << " overwritten";
    EXPECT_EQ(ReadSectors(img, p.start + p.size - 1, 1), MarkerBytes(p, 1)) << "last sector of " << p << " overwritten";
  }
}

// A fresh start of the engine reads what sfdisk reads.
inline void JudgeReread(EngineMachine& m, bool ipe) {
  ASSERT_EQ(m.Start(ipe ? std::vector<std::string>{"/IPE"} : std::vector<std::string>{}), 0) << m.Log();
  disk_info_tag* d = m.Disk(1);
  ASSERT_NE(d, nullptr);
  if (!IsBad(d)) {
    EXPECT_EQ(EngineView(d), SfdiskJson(m.Img(1))) << "the engine's re-read";
  }
}

}  // namespace vt::test
