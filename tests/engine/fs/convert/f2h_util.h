// Helpers of the conversion tests: a FAT volume made by mkfs.fat and filled
// with mtools on a machine's disk, what mtools says about it before the
// conversion (every file's bytes, attributes, mdir times), the conversion
// through the FAT record's convert slot, and the HPFS directory entries read
// straight from the converted image.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include "tests/support/retext.h"
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/fsdriver.h"
#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/engine/fs/fat/fatvol_testutil.h"
#include "tests/support/fixture.h"
#include "tests/support/hpfs_decoder.h"

namespace f2h {

using fattest::FatMachine;
using fattest::Mtools;
using fattest::Pattern;

inline std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One file or directory as mtools sees it.
struct FatItem {
  std::string data;
  bool dir = false;
  std::string attrs;  // letters of mattrib: A, H, R, S
  std::string mtime;  // "YYYY-MM-DD HH:MM" of mdir
};
// By upper-cased HPFS-style path ("\DIR\NAME").
using FatView = std::map<std::string, FatItem>;

// Every file and directory of the volume with its bytes, attributes and time.
inline FatView ReadFatView(const std::string& vol, const std::string& scratch) {
  FatView view;
  const std::string out = scratch + "/mcopy-out";
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  const auto cp = Mtools("mcopy", vol, {"-s", "-n", "-m", "::*", out + "/"});
  EXPECT_EQ(cp.status, 0) << cp.err;
  for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
    std::string rel = e.path().string().substr(out.size());
    std::replace(rel.begin(), rel.end(), '/', '\\');
    FatItem& it = view[Upper(rel)];
    it.dir = e.is_directory();
    if (!it.dir) it.data = vt::test::ReadFile(e.path().string());
  }
  const auto at = Mtools("mattrib", vol, {"-/", "::"});
  std::istringstream as(at.out);
  for (std::string line; std::getline(as, line);) {
    const size_t p = line.find("::/");
    if (p == std::string::npos || line.size() <= p + 3) continue;
    std::string path = "\\" + line.substr(p + 3);
    std::replace(path.begin(), path.end(), '/', '\\');
    std::string letters;
    for (char c : line.substr(0, p))
      if (c != ' ') letters.push_back(c);
    std::sort(letters.begin(), letters.end());
    auto f = view.find(Upper(path));
    if (f != view.end()) f->second.attrs = letters;
  }
  const auto md = Mtools("mdir", vol, {"-/", "-a", "::"});
  std::istringstream ms(md.out);
  const std::string dirLine("^Directory for ::/(.*)$");
  const std::string entry(R"(^(.{8}) (.{3}) +(<DIR>|\d+) (\d{4}-\d\d-\d\d) +(\d+):(\d\d)(?:  (.*))?$)");
  std::string dir = "\\";
  for (std::string line; std::getline(ms, line);) {
    vt::test::ReGroups m;
    if ((m = vt::test::ReWhole(line, dirLine))) {
      dir = "\\" + m[1];
      std::replace(dir.begin(), dir.end(), '/', '\\');
      if (dir.back() != '\\') dir.push_back('\\');
      continue;
    }
    if (!(m = vt::test::ReWhole(line, entry))) continue;
    std::string name = m[7];
    if (name.empty()) {
      std::string base = m[1], ext = m[2];
      while (!base.empty() && base.back() == ' ') base.pop_back();
      while (!ext.empty() && ext.back() == ' ') ext.pop_back();
      name = ext.empty() ? base : base + "." + ext;
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name == "." || name == "..") continue;
    char hm[8];
    std::snprintf(hm, sizeof hm, "%02d:%s", std::stoi(m[5]), m[6].c_str());
    auto f = view.find(Upper(dir + name));
    if (f != view.end()) f->second.mtime = m[4] + " " + hm;
  }
  return view;
}

// One directory entry of the converted volume.
struct HpfsItem {
  uint8_t attr = 0;
  uint8_t flags = 0;
  uint32_t mtime = 0;
  uint32_t size = 0;
  std::string name;   // as stored
};

inline uint32_t G32(const std::vector<uint8_t>& b, size_t o) {
  return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (uint32_t{b[o + 3]} << 24);
}
inline uint16_t G16(const std::vector<uint8_t>& b, size_t o) { return static_cast<uint16_t>(b[o] | (b[o + 1] << 8)); }

// Every entry of the converted volume, by upper-cased path.  Relies on a
// volume the decoder has passed (bounded anyway).
inline std::map<std::string, HpfsItem> ReadHpfsEntries(const std::string& image, uint64_t startSect) {
  std::map<std::string, HpfsItem> out;
  auto rd = [&](uint32_t lsn, uint32_t n) { return vt::test::ReadSectors(image, startSect + lsn, n); };
  const uint32_t root = G32(rd(16, 1), 12);
  std::function<void(uint32_t, const std::string&, int)> walkDirblk;
  std::function<void(uint32_t, const std::string&, int)> walkDir = [&](uint32_t fnode, const std::string& path,
                                                                       int depth) {
    if (depth > 40) return;
    walkDirblk(G32(rd(fnode, 1), 72), path, depth);
  };
  walkDirblk = [&](uint32_t lsn, const std::string& path, int depth) {
    if (depth > 80) return;
    const std::vector<uint8_t> b = rd(lsn, 4);
    for (uint32_t at = 20, guard = 0; at + 32 <= 2048 && guard < 200; ++guard) {
      const uint16_t len = G16(b, at);
      const uint8_t fl = b[at + 2];
      if (len < 32 || at + len > 2048) return;
      if (fl & 0x04) walkDirblk(G32(b, at + len - 4), path, depth + 1);
      if (fl & 0x08) return;
      if (!(fl & 0x01)) {
        HpfsItem it;
        it.flags = fl;
        it.attr = b[at + 3];
        it.mtime = G32(b, at + 8);
        it.size = G32(b, at + 12);
        it.name.assign(reinterpret_cast<const char*>(b.data() + at + 31), b[at + 30]);
        const std::string p = path + "\\" + it.name;
        out[Upper(p)] = it;
        if (it.attr & 0x10) walkDir(G32(b, at + 4), p, depth + 1);
      }
      at += len;
    }
  };
  walkDir(root, "", 0);
  return out;
}

inline std::string MdirTime(uint32_t secs) {
  const time_t t = secs;
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// mattrib's letters of an HPFS attribute byte.
inline std::string AttrLetters(uint8_t a) {
  std::string s;
  if (a & 0x20) s += 'A';
  if (a & 0x02) s += 'H';
  if (a & 0x01) s += 'R';
  if (a & 0x04) s += 'S';
  return s;
}

// A FAT volume of `sectors` sectors on disk 0 of a machine, partition type
// `type` at sector 63.
struct FatDisk {
  vt::test::TempDir tmp;
  std::string vol;
  uint64_t sectors = 0;
  uint8_t type = 0x06;
  std::unique_ptr<FatMachine> m;

  FatDisk(uint64_t sects, const std::vector<std::string>& mkfs, uint8_t partType = 0x06)
      : sectors(sects), type(partType) {
    vol = tmp / "vol.img";
    fattest::MkfsFat(vol, sectors, mkfs);
  }
  void Fill(const fatvoltest::Files& files) { fatvoltest::FillVolume(vol, tmp.path(), files); }
  // Puts the volume on the disk and opens the engine on it.
  void Open(const std::string& keys = "") {
    m = std::make_unique<FatMachine>(sectors, type);
    m->PutVolume(vol);
    m->Open(keys);
  }
  uint64_t PartSectors() const { return m->PartSectors(); }
  // The whole partition as a file.
  std::string Partition(const std::string& name = "part.img") {
    return m->Extract(m->PartSectors(), name);
  }
};

// Converts through the FAT record's slot.
inline int ConvertToHpfs(partition_info_tag* pi, uint8_t target = FS_HPFS) {
  const FS_DRIVER* d = ksFindFsDriver(pi->ucFsType);
  if (!d || !d->convert) return -1;
  convert_info_tag info;
  info.targetFsType = target;
  uint32_t out = 0;
  return d->convert(pi, &out, &info);
}

// The first partition's type as sfdisk reads it.
inline uint8_t MbrType(const std::string& image) {
  const auto r = vt::test::Run({"sfdisk", "--part-type", image, "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  return static_cast<uint8_t>(std::stoul(r.status == 0 ? r.out : "0", nullptr, 16));
}

inline std::string Blkid(const std::string& file) {
  return vt::test::Run({"blkid", "-p", "-o", "export", file}).out;
}

}  // namespace f2h
