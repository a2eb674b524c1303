// The machine's own DISK-value reader: on values laid out by hand, on damaged
// ones, and on the value the engine's full rebuild writes for a machine
// partitioned by sfdisk (read back with hivexget).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksswitch.h"
#include "engine/core/native/ksntdll.h"
#include "engine/core/os/ntdiskinfo.h"
#include "engine/core/os/ntstage.h"
#include "platform/machine/machine.h"
#include "platform/nt/ntapi.h"
#include "platform/ntmachine/diskvalue.h"
#include "tests/engine/diskinfo/diskvalue.h"
#include "tests/support/fixture.h"

namespace {

using ntm::ReadDiskValueLetters;
using ntm::StickyLetter;
using vt::test::Bytes;
using vt::test::DvDisk;
using vt::test::DvPart;

std::vector<StickyLetter> Letters(const Bytes& v, bool* ok) {
  std::vector<StickyLetter> out;
  *ok = ReadDiskValueLetters(v.data(), v.size(), &out);
  return out;
}

bool Same(const StickyLetter& a, uint32_t sig, uint64_t start, char letter) {
  return a.signature == sig && a.startingOffset == start && a.letter == letter;
}

TEST(DiskValueReader, FindsEachDisksLettersBySignatureAndStart) {
  DvDisk d0{0x11223344, {}};
  d0.parts.push_back({32256, 1000ull * 512, 'C', 1});
  d0.parts.push_back({1ull << 33, 5000ull * 512, 0, 2});      // no letter asked for
  DvDisk d1{0xA0B0C0D0, {}};
  d1.parts.push_back({(1ull << 40) + 512, 63ull * 512, 'k', 1});  // lower case, offset past 4 GiB
  d1.parts.push_back({2048ull * 512, 100ull * 512, 'Z', 2});
  DvDisk empty{0x55555555, {}};
  bool ok = false;
  std::vector<StickyLetter> l = Letters(vt::test::DiskValue({d0, empty, d1}, {{0, {44 + 4 + 8}}}), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_TRUE(Same(l[0], 0x11223344, 32256, 'C'));
  EXPECT_TRUE(Same(l[1], 0xA0B0C0D0, (1ull << 40) + 512, 'K'));
  EXPECT_TRUE(Same(l[2], 0xA0B0C0D0, 2048ull * 512, 'Z'));
}

TEST(DiskValueReader, SkipsDescriptionsWithoutAUsableLetter) {
  Bytes v = vt::test::DiskValue({{7, {{512, 512, 'D', 1}, {1024, 512, 'E', 2}, {2048, 512, 'F', 3}}}});
  const size_t first = 44 + 4 + 8;
  v[first + 52 + 40] = '[';  // just past Z
  v[first + 104 + 41] = 0;   // letter present, not to be assigned
  bool ok = false;
  std::vector<StickyLetter> l = Letters(v, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(Same(l[0], 7, 512, 'D'));
}

TEST(DiskValueReader, AnEmptyDiskAreaHoldsNoLetters) {
  Bytes v(48, 0);
  vt::test::Put32(v, 12, 44);
  bool ok = false;
  EXPECT_TRUE(Letters(v, &ok).empty());
  EXPECT_TRUE(ok);
}

// Damaged values: refused whole, never read past their length.
TEST(DiskValueReader, RefusesValuesWhoseAreasDoNotFit) {
  const Bytes good = vt::test::DiskValue({{1, {{512, 512, 'D', 1}}}, {2, {{512, 512, 'E', 1}, {1024, 512, 'F', 2}}}});
  struct Case {
    const char* what;
    size_t field;  // u32 or u16 to overwrite; SIZE_MAX: cut the value instead
    uint32_t value;
    bool wide;
  };
  const Case cases[] = {
      {"area inside the header", 12, 40, true},
      {"area past the end", 16, static_cast<uint32_t>(good.size()), true},
      {"area offset wraps", 12, 0xFFFFFFF0u, true},
      {"more disks than fit", 44, 3, false},
      {"more partitions than fit", 48 + 8 + 52, 3, false},
      {"partition count 65535", 48, 0xFFFF, false},
  };
  for (const Case& c : cases) {
    Bytes v = good;
    if (c.wide)
      vt::test::Put32(v, c.field, c.value);
    else
      vt::test::Put16(v, c.field, static_cast<uint16_t>(c.value));
    bool ok = true;
    EXPECT_TRUE(Letters(v, &ok).empty()) << c.what;
    EXPECT_FALSE(ok) << c.what;
  }
  for (size_t cut : {size_t{0}, size_t{43}, size_t{44}, size_t{60}, good.size() - 1}) {
    const Bytes v(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<StickyLetter> out;
    EXPECT_FALSE(ReadDiskValueLetters(v.data(), v.size(), &out)) << cut;
    EXPECT_TRUE(out.empty()) << cut;
  }
}

// Random bytes over a valid value, each value in a buffer of its own size so
// that the sanitizer sees any read past it.  The reader agrees with the
// engine's reader on every value: the two were written apart.
TEST(DiskValueReader, AgreesWithTheEnginesReaderOnRandomlyDamagedValues) {
  std::mt19937 rng(20261217);
  const Bytes base = vt::test::DiskValue(
      {{0x1234, {{512, 512, 'D', 1}, {4096, 512, 'q', 2}}}, {0x5678, {{32256, 512, 'C', 1}}}});
  for (int i = 0; i < 2000; ++i) {
    Bytes v = base;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) v[rng() % v.size()] = static_cast<uint8_t>(rng());
    v.resize(rng() % 4 == 0 ? rng() % (v.size() + 1) : v.size());
    std::vector<StickyLetter> mine;
    const bool ok = ReadDiskValueLetters(v.data(), v.size(), &mine);
    std::vector<NT_STICKY_LETTER> engine;
    const int rc = ntDiskInfoLetters(v.data(), static_cast<uint32_t>(v.size()), &engine);
    if (rc != 0) continue;  // the engine also checks the fault-tolerance area
    ASSERT_TRUE(ok) << i;
    ASSERT_EQ(mine.size(), engine.size()) << i;
    for (size_t k = 0; k < mine.size(); ++k)
      EXPECT_TRUE(Same(mine[k], engine[k].ulSignature, engine[k].ullStartingOffset, engine[k].cLetter)) << i;
  }
}

// The value the engine writes for a machine: every letter the machine gave a
// partition comes back, on the disk with that MBR signature, at that start.
TEST(DiskValueReader, ReadsTheValueTheEngineRebuildsForAMachine) {
  for (const char* tool : {"hivexget", "mcopy", "sfdisk"})
    if (!vt::test::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  vt::test::TempDir t;
  const std::string dir = t / "m";
  vt::test::RunResult r =
      vt::test::Run({vt::test::BinDir() + "/ntmachine", "new", dir, "--disk", "64M", "--disk", "200M"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string disk1 = dir + "/disk1.img";
  // A primary, and two logical drives behind it in an extended partition.
  vt::test::Sfdisk(disk1,
                   "label: dos\nunit: sectors\n63,64197,6\n64260,192780,5\n64323,64197,6\n128583,64197,b\n");
  std::filesystem::remove(dir + "/driveletters");

  ksDebugClose();
  ksLibResetForTesting();
  ksReleaseCommandLine();
  ntResetMachineForTesting();
  vtm::ResetSectorWritesForTesting();
  nt2ndRebootNeededFlag = 0;
  setenv("VT_MACHINE", dir.c_str(), 1);
  char prog[] = "test";
  char* argv[] = {prog, nullptr};
  ASSERT_EQ(ksSetCommandLine(KSCMD_SPLIT, nullptr, 1, argv), 0);
  ASSERT_TRUE(ksDebugOpen((t / "debug.log").c_str()));
  gulLibFlags |= KSLIB_IGNORE_PT_ERRORS;  // sfdisk's EBR placement
  ASSERT_EQ(LibOpenDisk(), 0) << vt::test::ReadFile(t / "debug.log");
  ASSERT_EQ(SetWindowsPartition(), 0);
  // The rebuild starts from the value there is: a fresh machine's holds no disks.
  const Bytes none = vt::test::DiskValue({});
  ASSERT_EQ(RtlWriteRegistryValue(0, u"\\Registry\\Machine\\SYSTEM\\DISK", u"Information", REG_BINARY,
                                  none.data(), static_cast<uint32_t>(none.size())),
            STATUS_SUCCESS);
  ASSERT_EQ(ntDiskInfoRebuild(), 0) << vt::test::ReadFile(t / "debug.log");
  ksDebugClose();
  ksLibResetForTesting();
  ksReleaseCommandLine();
  ntResetMachineForTesting();
  unsetenv("VT_MACHINE");

  const std::string hive = t / "SYSTEM";
  r = vt::test::Run({"mcopy", "-n", "-i", dir + "/disk0.img@@32256", "::/WINNT/system32/config/SYSTEM", hive});
  ASSERT_EQ(r.status, 0) << r.err;
  r = vt::test::Run({"hivexget", hive, "DISK", "Information"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes value(r.out.begin(), r.out.end());
  bool ok = false;
  const std::vector<StickyLetter> letters = Letters(value, &ok);
  ASSERT_TRUE(ok);

  // The machine's own table: "L partition DISK START COUNT" lines.
  uint32_t sig[2];
  for (int d = 0; d < 2; ++d) {
    const Bytes mbr = vt::test::ReadSectors(dir + "/disk" + std::to_string(d) + ".img", 0, 1);
    sig[d] = vt::test::Get32(mbr, 440);
    ASSERT_NE(sig[d], 0u);
  }
  const std::string table = vt::test::ReadFile(dir + "/driveletters");
  size_t expected = 0;
  size_t at = 0;
  while ((at = table.find(" partition ", at)) != std::string::npos) {
    const char letter = table[at - 1];
    int disk = -1;
    unsigned long long start = 0;
    ASSERT_EQ(std::sscanf(table.c_str() + at, " partition %d %llu", &disk, &start), 2);
    ASSERT_TRUE(disk == 0 || disk == 1);
    bool found = false;
    for (const StickyLetter& l : letters) found = found || Same(l, sig[disk], start * 512, letter);
    EXPECT_TRUE(found) << letter << ": " << table;
    ++expected;
    ++at;
  }
  EXPECT_EQ(expected, 4u) << table;  // C:, and on disk 1 the primary and the two logical drives
  EXPECT_EQ(letters.size(), expected);
}

}  // namespace
