// A machine directory for ksbootnt runs: disk 0 in one of two sfdisk layouts
// of four entries, disk 1 with one FAT volume, volumes made by mkfs.fat and
// mkntfs; the program run over it; and what sfdisk, file and cmp say after.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/sfdisk_json.h"

namespace bootsel_test {

constexpr uint32_t kCyl = 16065;  // 255 heads x 63 sectors
constexpr uint32_t kDiskCyls = 10;

inline bool HaveTools() {
  for (const char* t : {"sfdisk", "mkfs.fat", "mkntfs", "mkswap", "mcopy", "mdir", "file", "cmp", "dd", "script"})
    if (!vt::test::HaveTool(t)) return false;
  return true;
}

// One MBR entry as the layout writes it (slot order is the script's order).
struct Entry {
  uint32_t start;
  uint32_t size;
  int type;
  bool boot;
};

enum class Layout {
  // Slots: 06 FAT16 "DOS" (active, C:), 07 unformatted, 83 empty, extended
  // holding a FAT16 logical drive "LOGICAL"; in start order.
  kA,
  // Slots out of start order: 07 NTFS 3.1 by mkntfs (active, C:), hidden 16
  // FAT16 "HIDDEN" first on the disk, the extended partition with a FAT16
  // logical drive "LOGIC2", 93 empty.
  kB,
  // Slots: 06 FAT16 "DOS" (active, C:), hidden 1E FAT16 "LBAHID" (a hidden
  // type whose activation hides nothing), 82 by mkswap, extended with "LOGIC3".
  kC,
};

inline std::vector<Entry> Entries(Layout l) {
  if (l == Layout::kA)
    return {{63, 2 * kCyl - 63, 0x06, true},
            {2 * kCyl, 2 * kCyl, 0x07, false},
            {4 * kCyl, 2 * kCyl, 0x83, false},
            {6 * kCyl, 4 * kCyl, 0x05, false}};
  if (l == Layout::kB)
    return {{4 * kCyl, 2 * kCyl, 0x07, true},
            {63, 2 * kCyl - 63, 0x16, false},
            {6 * kCyl, 4 * kCyl, 0x05, false},
            {2 * kCyl, 2 * kCyl, 0x93, false}};
  return {{63, 2 * kCyl - 63, 0x06, true},
          {2 * kCyl, 2 * kCyl, 0x1E, false},
          {4 * kCyl, 2 * kCyl, 0x82, false},
          {6 * kCyl, 4 * kCyl, 0x05, false}};
}

inline std::string Hex(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

inline void Mkfat(const std::string& img, uint32_t start, uint32_t sectors, const std::string& id,
                  const std::string& label) {
  const auto r = vt::test::Run({"mkfs.fat", "-F", "16", "-i", id, "-n", label, "--offset", std::to_string(start),
                                img, std::to_string(sectors / 2)});
  ASSERT_EQ(r.status, 0) << r.err;
}

// The machine in a scratch folder; VT_MACHINE points at it for the runs.
class BootMachine {
 public:
  explicit BootMachine(Layout layout, const std::string& machineLines = "", const std::string& disk1Lines = "")
      : layout_(layout), disk1Lines_(disk1Lines) {
    Build(machineLines);
  }
  ~BootMachine() { unsetenv("VT_MACHINE"); }

  std::string Dir() const { return dir_.path(); }
  std::string Img(int n) const { return dir_ / ("disk" + std::to_string(n) + ".img"); }
  std::string Before(int n) const { return dir_ / ("before" + std::to_string(n) + ".img"); }
  bool RestartRecorded() const { return std::filesystem::exists(dir_ / "restart"); }
  void SetMachineLines(const std::string& lines) { WriteIni(lines); }

  // Runs ksbootnt with the arguments, the keys on its standard input.
  vt::test::RunResult Run(const std::vector<std::string>& args, const std::string& keys = "") const {
    setenv("VT_MACHINE", dir_.path().c_str(), 1);
    std::vector<std::string> argv{KSBOOTNT};
    argv.insert(argv.end(), args.begin(), args.end());
    return vt::test::Run(argv, keys);
  }

  // The free sectors mtools counts on the FAT volume at `start` of disk 0.
  uint32_t FatFreeSectors(uint32_t start) const {
    const auto r = vt::test::Run({"mdir", "-i", Img(0) + "@@" + std::to_string(uint64_t{start} * 512), "::"});
    const size_t at = r.out.find(" bytes free");
    EXPECT_NE(at, std::string::npos) << r.out << r.err;
    if (at == std::string::npos) return 0;
    size_t b = at;
    std::string digits;
    while (b > 0 && (std::isdigit(static_cast<unsigned char>(r.out[b - 1])) || r.out[b - 1] == ' ')) --b;
    for (size_t i = b; i < at; ++i)
      if (r.out[i] != ' ') digits += r.out[i];
    return static_cast<uint32_t>(std::stoull(digits) / 512);
  }

  // Disk 0's MBR entries as they should be after a run: `types` and the
  // active slot (-1 none) in slot order; the rest of the MBR, every other
  // sector of disk 0 and all of disk 1 as they were before.
  void ExpectDisks(const std::vector<int>& types, int activeSlot) const {
    const std::vector<vt::test::SfdiskPart> parts = vt::test::SfdiskJson(Img(0));
    int actives = 0;
    for (const auto& p : parts) actives += p.boot;
    EXPECT_EQ(actives, activeSlot >= 0 ? 1 : 0) << "sfdisk: exactly one active entry";
    std::vector<Entry> entries = Entries(layout_);
    for (size_t slot = 0; slot < entries.size(); ++slot) {
      bool found = false;
      for (const auto& p : parts)
        if (p.start == entries[slot].start && p.size == entries[slot].size) {
          found = true;
          EXPECT_EQ(p.type, types[slot]) << "slot " << slot;
          EXPECT_EQ(p.boot, static_cast<int>(slot) == activeSlot) << "slot " << slot;
        }
      EXPECT_TRUE(found) << "slot " << slot;
    }
    // `file` names the active entry.
    const auto f = vt::test::Run({"file", "-b", Img(0)});
    for (size_t slot = 0; slot < entries.size(); ++slot) {
      const std::string e = "partition " + std::to_string(slot + 1) + " : ID=0x" + Hex(types[slot]) + ", ";
      const size_t at = f.out.find(e);
      ASSERT_NE(at, std::string::npos) << f.out;
      EXPECT_EQ(f.out.compare(at + e.size(), 6, "active") == 0, static_cast<int>(slot) == activeSlot) << f.out;
    }
    // Only the boot indicators and type bytes of the MBR may have changed.
    std::vector<uint8_t> want = vt::test::ReadSectors(Before(0), 0, 1);
    for (size_t slot = 0; slot < 4; ++slot) {
      want[446 + 16 * slot] = static_cast<int>(slot) == activeSlot ? 0x80 : 0x00;
      want[446 + 16 * slot + 4] = static_cast<uint8_t>(types[slot]);
    }
    EXPECT_EQ(vt::test::ReadSectors(Img(0), 0, 1), want) << "the MBR beyond its boot and type bytes";
    EXPECT_EQ(vt::test::Run({"cmp", "-i", "512", Before(0), Img(0)}).status, 0) << "disk 0 past its MBR";
    EXPECT_EQ(vt::test::Run({"cmp", Before(1), Img(1)}).status, 0) << "disk 1";
  }

  // The entries' types as they were.
  std::vector<int> Types() const {
    std::vector<int> t;
    for (const Entry& e : Entries(layout_)) t.push_back(e.type);
    return t;
  }

 private:
  void WriteIni(const std::string& machineLines) {
    vt::test::WriteFile(dir_ / "machine.ini", "[Machine]\nWindowsDirectory=C:\\WINNT\n" + machineLines +
                                                  "[Disk0]\nImage=disk0.img\n[Disk1]\nImage=disk1.img\n" +
                                                  disk1Lines_);
  }

  void Build(const std::string& machineLines) {
    ASSERT_TRUE(HaveTools());
    const std::string d0 = Img(0), d1 = Img(1);
    vt::test::MakeSparseImage(d0, uint64_t{kDiskCyls} * kCyl * 512);
    std::string script;
    for (const Entry& e : Entries(layout_))
      script += "start=" + std::to_string(e.start) + ", size=" + std::to_string(e.size) + ", type=" + Hex(e.type) +
                (e.boot ? ", bootable" : "") + "\n";
    // The logical drive in the extended partition, one track after its record.
    script += "start=" + std::to_string(6 * kCyl + 63) + ", size=" + std::to_string(2 * kCyl - 63) + ", type=6\n";
    vt::test::Sfdisk(d0, script);
    if (layout_ == Layout::kA) {
      Mkfat(d0, 63, 2 * kCyl - 63, "0D050001", "DOS");
      Mkfat(d0, 6 * kCyl + 63, 2 * kCyl - 63, "0D050002", "LOGICAL");
      // Some files, so that the used and free columns differ from the size.
      const std::string readme = std::string(VT_SOURCE_DIR) + "/README.md";
      ASSERT_EQ(vt::test::Run({"mcopy", "-i", d0 + "@@" + std::to_string(63 * 512), readme, "::README.TXT"}).status,
                0);
    } else if (layout_ == Layout::kC) {
      Mkfat(d0, 63, 2 * kCyl - 63, "0D050005", "DOS");
      Mkfat(d0, 2 * kCyl, 2 * kCyl, "0D050006", "LBAHID");
      Mkfat(d0, 6 * kCyl + 63, 2 * kCyl - 63, "0D050007", "LOGIC3");
      const std::string swap = dir_ / "swap.vol";
      vt::test::MakeSparseImage(swap, uint64_t{2} * kCyl * 512);
      ASSERT_EQ(vt::test::Run({"mkswap", "-q", swap}).status, 0);
      ASSERT_EQ(vt::test::Run({"dd", "if=" + swap, "of=" + d0, "bs=512", "seek=" + std::to_string(4 * kCyl),
                               "conv=notrunc,sparse", "status=none"})
                    .status,
                0);
      std::filesystem::remove(swap);
    } else {
      Mkfat(d0, 63, 2 * kCyl - 63, "0D050003", "HIDDEN");
      Mkfat(d0, 6 * kCyl + 63, 2 * kCyl - 63, "0D050004", "LOGIC2");
      const std::string ntfs = dir_ / "ntfs.vol";
      vt::test::MakeSparseImage(ntfs, uint64_t{2} * kCyl * 512);
      ASSERT_EQ(vt::test::Run({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-p", std::to_string(4 * kCyl), "-H", "255",
                               "-S", "63", "-L", "NTFS", ntfs})
                    .status,
                0);
      ASSERT_EQ(vt::test::Run({"dd", "if=" + ntfs, "of=" + d0, "bs=512", "seek=" + std::to_string(4 * kCyl),
                               "conv=notrunc,sparse", "status=none"})
                    .status,
                0);
      std::filesystem::remove(ntfs);
    }
    vt::test::MakeSparseImage(d1, uint64_t{4} * kCyl * 512);
    vt::test::Sfdisk(d1, "start=63, size=" + std::to_string(2 * kCyl - 63) + ", type=6\n");
    Mkfat(d1, 63, 2 * kCyl - 63, "0D150001", "DISK1");
    WriteIni(machineLines);
    for (int n = 0; n < 2; ++n)
      ASSERT_EQ(vt::test::Run({"cp", "--sparse=always", Img(n), Before(n)}).status, 0);
  }

  Layout layout_;
  std::string disk1Lines_;
  vt::test::TempDir dir_;
};

}  // namespace bootsel_test
