// The real tools' view of a machine that `ntmachine new` made (C: is the
// FAT16 partition at sector 63 of disk 0): files of C: through mtools, the
// SYSTEM hive's values through hivex.
#pragma once

#include <cstdio>
#include "tests/support/retext.h"
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"

namespace vt::test {

inline const std::string kSessionManagerPath = "ControlSet001\\Control\\Session Manager";

class CTools {
 public:
  explicit CTools(std::string image) : image_(std::move(image)) {}

  std::vector<std::string> Mtool(const std::string& tool, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"env", "MTOOLSRC=/dev/null", "MTOOLS_SKIP_CHECK=1", tool, "-i",
                                  image_ + "@@32256"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // A file of C: ("::/BOOT.INI"), or "<missing>".
  std::string Get(const std::string& path) const {
    const std::string host = tmp_ / "get.tmp";
    std::remove(host.c_str());
    if (Run(Mtool("mcopy", {"-n", path, host})).status != 0) return "<missing>";
    return ReadFile(host);
  }
  void Put(const std::string& path, const std::string& data) const {
    const std::string host = tmp_ / "put.tmp";
    WriteFile(host, data);
    const RunResult r = Run(Mtool("mcopy", {"-o", host, path}));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // mtype's view of a file.
  std::string Type(const std::string& path) const { return Run(Mtool("mtype", {path})).out; }
  // mattrib's line for a file ("  A  R  ::/BOOT.INI" style, blanks trimmed).
  std::string Attrib(const std::string& path) const { return Run(Mtool("mattrib", {path})).out; }

  std::string SystemHive(const std::string& name) const {
    const std::string system = tmp_ / name;
    std::remove(system.c_str());
    const RunResult r = Run(Mtool("mcopy", {"-n", "::/WINNT/system32/config/SYSTEM", system}));
    EXPECT_EQ(r.status, 0) << r.err;
    return system;
  }
  // BootExecute as hivexget prints it: one entry a line.
  std::string BootExecute() const {
    const RunResult r = Run({"hivexget", SystemHive("SYSTEM.get"), kSessionManagerPath, "BootExecute"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // Writes BootExecute as a REG_MULTI_SZ of the entries.
  void SetBootExecute(const std::vector<std::string>& entries) const {
    std::string hex;
    char b[8];
    for (const auto& e : entries) {
      for (char c : e) {
        std::snprintf(b, sizeof b, "%02x,00,", static_cast<unsigned char>(c));
        hex += b;
      }
      hex += "00,00,";
    }
    hex += "00,00";
    SetHexValue(kSessionManagerPath, "BootExecute", 7, hex);
  }
  void SetHexValue(const std::string& key, const std::string& name, int type, const std::string& hex) const {
    const std::string system = SystemHive("SYSTEM.set");
    RunResult r = Run({"hivexsh", "-w", system}, "cd " + key + "\nsetval 1\n" + name + "\nhex:" +
                                                     std::to_string(type) + ":" + hex + "\ncommit\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = Run(Mtool("mcopy", {"-o", system, "::/WINNT/system32/config/SYSTEM"}));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A binary value of SYSTEM\DISK as bytes; empty when missing.
  std::vector<uint8_t> DiskValue(const std::string& name) const {
    const RunResult r = Run({"hivexsh", SystemHive("SYSTEM.dv")}, "cd DISK\nlsval\n");
    vt::test::ReGroups m;
    std::vector<uint8_t> out;
    if (!(m = vt::test::ReSearch(r.out, "\"" + name + "\"=hex\\(3\\):([0-9a-f,]*)"))) return out;
    const std::string hex = m[1];
    for (size_t i = 0; i + 1 < hex.size(); i += 3) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }

 private:
  std::string image_;
  TempDir tmp_;
};

inline bool HaveCTools() {
  for (const char* t : {"mcopy", "mtype", "mattrib", "hivexget", "hivexsh", "sfdisk", "mkfs.fat", "fsck.fat"})
    if (!HaveTool(t)) return false;
  return true;
}

// Where the root-directory entry named `name11` (11 bytes, "NAME    EXT") of
// the FAT12/16 volume at sector `partSect` lies in the image, in bytes; -1
// when the root holds none.
inline int64_t FatRootEntryOffset(const std::string& img, uint64_t partSect, const std::string& name11) {
  const std::vector<uint8_t> boot = ReadSectors(img, partSect, 1);
  const uint32_t reserved = boot[14] | (boot[15] << 8);
  const uint32_t fats = boot[16];
  const uint32_t rootEntries = boot[17] | (boot[18] << 8);
  const uint32_t perFat = boot[22] | (boot[23] << 8);
  const uint64_t root = partSect + reserved + uint64_t{fats} * perFat;
  const std::vector<uint8_t> dir = ReadSectors(img, root, (rootEntries * 32 + 511) / 512);
  for (uint32_t i = 0; i < rootEntries && 32u * i + 32 <= dir.size(); ++i)
    if (std::string(reinterpret_cast<const char*>(dir.data()) + 32 * i, 11) == name11)
      return static_cast<int64_t>(root * 512 + 32ull * i);
  return -1;
}

}  // namespace vt::test
