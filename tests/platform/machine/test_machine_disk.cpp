// The machine over real image files: sector I/O and its faults, geometry and
// partition tables as sfdisk sees them, drive letters, restart and quarantine
// records, opening errors and file views.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include "tests/support/retext.h"

#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "tests/support/fixture.h"

namespace vtm {
namespace {

using vt::test::FileSize;
using vt::test::MakeSparseImage;
using vt::test::ReadFile;
using vt::test::ReadSectors;
using vt::test::Sfdisk;
using vt::test::Sha256;
using vt::test::TempDir;
using vt::test::WriteFile;
using vt::test::WriteSectors;

// 64 bits wide, so that sizes such as 8 * 1024 * kMiB do not overflow int arithmetic.
constexpr uint64_t kMiB = 1024 * 1024;

// Sets or clears an environment variable for one test and puts it back after.
class EnvGuard {
 public:
  // A null value means the variable is unset for the test. The old text is copied first, because
  // the pointer from getenv may not survive the setenv below.
  EnvGuard(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old) old_ = old;
    // Kept apart from the text, so that a variable that was set but empty is restored as empty and
    // not removed.
    had_ = old != nullptr;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// Reports a failed open with its message but still returns the null pointer, since a fatal gtest
// assertion cannot be used in a function that returns a value. Callers therefore need their own
// ASSERT_TRUE before using the machine.
std::unique_ptr<Machine> OpenOk(const std::string& dir) {
  std::string err;
  std::unique_ptr<Machine> m = Machine::Open(dir, &err);
  EXPECT_TRUE(m) << err;
  return m;
}

// The reverse of OpenOk: opening must fail, and the message is returned for an exact comparison.
std::string OpenError(const std::string& dir) {
  std::string err;
  std::unique_ptr<Machine> m = Machine::Open(dir, &err);
  EXPECT_FALSE(m);
  return err;
}

// A machine of one sparse disk of the given size with extra [Disk0] lines.
struct OneDisk {
  // Declared before image, whose initializer uses it. Destroying the struct also removes the
  // directory, so a OneDisk must outlive the machine opened on it.
  TempDir dir;
  std::string image = dir / "disk0.img";
  // machineLines land under [Machine] and diskLines under [Disk0], after Image. Extra lines must
  // end with a newline, or machineLines would run into the [Disk0] heading.
  OneDisk(uint64_t bytes, const std::string& diskLines = "", const std::string& machineLines = "") {
    MakeSparseImage(image, bytes);
    WriteFile(dir / "machine.ini",
              "[Machine]\n" + machineLines + "[Disk0]\nImage=disk0.img\n" + diskLines);
  }
};

std::vector<uint8_t> Pattern(uint32_t sectors, uint8_t seed) {
  std::vector<uint8_t> v(sectors * 512ull);
  // The i / 512 term makes neighbouring sectors differ. Without it they would all be equal, since
  // 512 * 7 = 3584 is a multiple of 256, and data written one sector off would go unnoticed.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
  return v;
}

TEST(MachineDisk, ReadsAndWritesWholeSectorsIncludingTheLast) {
  OneDisk md(8 * kMiB);
  auto m = OpenOk(md.dir.path());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->DiskCount(), 1);
  Disk* d = m->GetDisk(0);
  ASSERT_TRUE(d);
  // An index past the end or below zero gives null, not a crash or an error code.
  EXPECT_EQ(m->GetDisk(1), nullptr);
  EXPECT_EQ(m->GetDisk(-1), nullptr);
  const uint64_t total = 8 * kMiB / 512;
  EXPECT_EQ(d->Geom().totalSectors, total);
  EXPECT_EQ(d->Number(), 0);
  EXPECT_EQ(d->Path(), md.image);

  std::vector<uint8_t> a = Pattern(300, 1);  // larger than one pwrite of some hosts' pages
  ASSERT_EQ(d->Write(10, 300, a.data()), IoStatus::kOk);
  std::vector<uint8_t> last = Pattern(1, 99);
  // 8 MiB is 16384 sectors, so this writes sector 16383, the highest valid one. An off-by-one in
  // the range check would refuse it.
  ASSERT_EQ(d->Write(total - 1, 1, last.data()), IoStatus::kOk);
  // Flushed first, because the next checks read the image through a separate reader and not
  // through the Disk.
  ASSERT_EQ(d->Flush(), IoStatus::kOk);
  // Another reader sees the bytes where they belong.
  EXPECT_EQ(ReadSectors(md.image, 10, 300), a);
  EXPECT_EQ(ReadSectors(md.image, total - 1, 1), last);

  std::vector<uint8_t> back(300 * 512);
  ASSERT_EQ(d->Read(10, 300, back.data()), IoStatus::kOk);
  EXPECT_EQ(back, a);
  std::vector<uint8_t> one(512);
  ASSERT_EQ(d->Read(total - 1, 1, one.data()), IoStatus::kOk);
  EXPECT_EQ(one, last);
  // A transfer of no sectors succeeds and must not touch the buffer, which is null here.
  EXPECT_EQ(d->Read(0, 0, nullptr), IoStatus::kOk);
  EXPECT_EQ(FileSize(md.image), 8 * kMiB);
}

TEST(MachineDisk, OutOfRangeTransfersFailAndNeverGrowTheImage) {
  // 100 bytes past the last whole sector: the partial sector is not part of the disk.
  OneDisk md(4 * kMiB + 100);
  auto m = OpenOk(md.dir.path());
  ASSERT_TRUE(m);
  Disk* d = m->GetDisk(0);
  const uint64_t total = 4 * kMiB / 512;
  ASSERT_EQ(d->Geom().totalSectors, total);
  std::vector<uint8_t> buf(4 * 512, 0xAB);
  std::string before = Sha256(md.image);

  EXPECT_EQ(d->Read(total, 1, buf.data()), IoStatus::kOutOfRange);
  // With 8192 sectors, this starts on the last valid one and runs one past it. The range must be
  // checked for the request as a whole, not just for its first sector.
  EXPECT_EQ(d->Read(total - 1, 2, buf.data()), IoStatus::kOutOfRange);
  EXPECT_EQ(d->Write(total, 1, buf.data()), IoStatus::kOutOfRange);
  EXPECT_EQ(d->Write(total - 3, 4, buf.data()), IoStatus::kOutOfRange);
  EXPECT_EQ(d->Write(total + 1000, 1, buf.data()), IoStatus::kOutOfRange);
  // sector + count would wrap to a small number.
  EXPECT_EQ(d->Write(UINT64_MAX - 1, 3, buf.data()), IoStatus::kOutOfRange);
  // Here sector + count wraps to exactly 0, so comparing the plain sum with the total would let it
  // through.
  EXPECT_EQ(d->Read(UINT64_MAX, 1, buf.data()), IoStatus::kOutOfRange);
  // The buffer holds four sectors, so the request has to be refused before any byte is copied into
  // it.
  EXPECT_EQ(d->Read(1, UINT32_MAX, buf.data()), IoStatus::kOutOfRange);
  EXPECT_EQ(d->Verify(total, 1), IoStatus::kOutOfRange);
  EXPECT_EQ(d->Verify(total - 1, 2), IoStatus::kOutOfRange);
  EXPECT_EQ(d->Verify(UINT64_MAX, 1), IoStatus::kOutOfRange);
  // The whole disk in one request: more than the pipe holds at a time.
  EXPECT_EQ(d->Verify(0, static_cast<uint32_t>(total)), IoStatus::kOk);
  EXPECT_EQ(d->Verify(total - 1, 1), IoStatus::kOk);
  EXPECT_EQ(d->Verify(0, 0), IoStatus::kOk);

  EXPECT_EQ(FileSize(md.image), 4 * kMiB + 100);
  EXPECT_EQ(Sha256(md.image), before);  // nothing of a refused write reached the image
}

TEST(MachineDisk, ShrunkImageIsAnErrorNotRegrown) {
  OneDisk md(4 * kMiB);
  auto m = OpenOk(md.dir.path());
  ASSERT_TRUE(m);
  Disk* d = m->GetDisk(0);
  // The machine still believes in 8192 sectors while the file now has 4096. Sector 6000 passes the
  // range check and must fail as an I/O error. A plain write there would silently extend the file
  // again.
  ASSERT_EQ(truncate(md.image.c_str(), 2 * kMiB), 0);
  std::vector<uint8_t> buf(512, 1);
  EXPECT_EQ(d->Write(6000, 1, buf.data()), IoStatus::kIoError);
  EXPECT_EQ(d->Read(6000, 1, buf.data()), IoStatus::kIoError);
  // A check that runs into the new end fails as the read does, and the next
  // one that stays inside is not disturbed by what was left of the last.
  EXPECT_EQ(d->Verify(3000, 3000), IoStatus::kIoError);
  // Sectors 0 to 4095 are exactly what is left of the image, so this runs right up to the new end
  // and must still pass.
  EXPECT_EQ(d->Verify(0, 4096), IoStatus::kOk);
  EXPECT_EQ(FileSize(md.image), 2 * kMiB);
  EXPECT_EQ(d->Write(100, 1, buf.data()), IoStatus::kOk);
}

TEST(MachineDisk, BadSectorsFailReadsAndWritesTouchingThem) {
  // Marks sectors 100 to 103 and the single sector 200 as bad, which covers both the range and the
  // lone number form of the setting.
  OneDisk md(4 * kMiB, "BadSectors=100-103,200\n");
  auto m = OpenOk(md.dir.path());
  ASSERT_TRUE(m);
  Disk* d = m->GetDisk(0);
  std::vector<uint8_t> buf = Pattern(8, 5);
  std::string before = Sha256(md.image);
  // The cases sit on both sides of each edge: 98+2 ends at 99 and passes, 99+2 reaches 100 and
  // fails, 195+8 covers 200 in its middle, and 201+8 starts just after it. The largest count is 8,
  // the size of buf.
  struct Case {
    uint64_t sector;
    uint32_t count;
    IoStatus want;
  } cases[] = {
      {99, 1, IoStatus::kOk},         {98, 2, IoStatus::kOk},       {99, 2, IoStatus::kBadSector},
      {100, 1, IoStatus::kBadSector}, {103, 1, IoStatus::kBadSector}, {104, 1, IoStatus::kOk},
      {96, 8, IoStatus::kBadSector},  {199, 1, IoStatus::kOk},      {195, 8, IoStatus::kBadSector},
      {201, 8, IoStatus::kOk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d->Read(c.sector, c.count, buf.data()), c.want) << "read " << c.sector << "+" << c.count;
    EXPECT_EQ(d->Verify(c.sector, c.count), c.want) << "verify " << c.sector << "+" << c.count;
  }
  for (const Case& c : cases) {
    // Writes that would succeed are left out, because they would change the image and spoil the
    // hash comparison below.
    if (c.want == IoStatus::kOk) continue;
    EXPECT_EQ(d->Write(c.sector, c.count, buf.data()), c.want) << "write " << c.sector << "+" << c.count;
  }
  EXPECT_EQ(Sha256(md.image), before);  // failed writes wrote nothing
}

TEST(MachineDisk, FailWritesAfterAllowsExactlyThatManySectors) {
  OneDisk md(4 * kMiB, "", "FailWritesAfter=5\n");
  // The variable overrides the ini setting, so it is cleared in case the surrounding environment
  // has one.
  EnvGuard env("VT_FAIL_WRITES_AFTER", nullptr);
  // Sector writes are counted for the whole process. Without the reset, writes from earlier tests
  // would eat into the budget of 5.
  ResetSectorWritesForTesting();
  auto m = OpenOk(md.dir.path());
  ASSERT_TRUE(m);
  Disk* d = m->GetDisk(0);
  std::vector<uint8_t> a = Pattern(4, 1);
  std::vector<uint8_t> zero(4 * 512, 0);
  // Uses 3 of the 5 sectors. The next write of 4 gets its first 2 onto the disk and then fails, as
  // a power cut in the middle of a transfer would. That leaves nothing for the write at 30.
  ASSERT_EQ(d->Write(10, 3, a.data()), IoStatus::kOk);
  // Two of these four sectors are still within the budget: they land, the rest do not.
  EXPECT_EQ(d->Write(20, 4, a.data()), IoStatus::kIoError);
  EXPECT_EQ(SectorWritesThisProcess(), 5u);
  EXPECT_EQ(d->Write(30, 1, a.data()), IoStatus::kIoError);
  EXPECT_EQ(ReadSectors(md.image, 10, 3), std::vector<uint8_t>(a.begin(), a.begin() + 3 * 512));
  EXPECT_EQ(ReadSectors(md.image, 20, 2), std::vector<uint8_t>(a.begin(), a.begin() + 2 * 512));
  // The image started out sparse, so sectors that were not written read back as zeros.
  EXPECT_EQ(ReadSectors(md.image, 22, 2), std::vector<uint8_t>(2 * 512, 0));
  EXPECT_EQ(ReadSectors(md.image, 30, 1), std::vector<uint8_t>(512, 0));
  // Reads go on working after the power is "lost".
  std::vector<uint8_t> back(512);
  EXPECT_EQ(d->Read(10, 1, back.data()), IoStatus::kOk);
}

TEST(MachineDisk, EnvironmentOverridesFailWritesAfter) {
  OneDisk md(4 * kMiB, "", "FailWritesAfter=5\n");
  std::vector<uint8_t> a = Pattern(1, 1);
  {
    // The budget of 2 from the environment must win over the 5 in machine.ini, so the third write
    // fails. The guard comes before OpenOk because the variable is examined when the machine is
    // opened.
    EnvGuard env("VT_FAIL_WRITES_AFTER", "2");
    ResetSectorWritesForTesting();
    auto m = OpenOk(md.dir.path());
    ASSERT_TRUE(m);
    Disk* d = m->GetDisk(0);
    EXPECT_EQ(d->Write(1, 1, a.data()), IoStatus::kOk);
    EXPECT_EQ(d->Write(2, 1, a.data()), IoStatus::kOk);
    EXPECT_EQ(d->Write(3, 1, a.data()), IoStatus::kIoError);
  }
  {
    // Zero is a real budget that refuses the very first sector. It must not be taken to mean that
    // there is no limit.
    EnvGuard env("VT_FAIL_WRITES_AFTER", "0");
    ResetSectorWritesForTesting();
    auto m = OpenOk(md.dir.path());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->GetDisk(0)->Write(1, 1, a.data()), IoStatus::kIoError);
  }
  {
    // A value that is not a number makes opening fail, with the variable and its text in the
    // message, instead of being ignored.
    EnvGuard env("VT_FAIL_WRITES_AFTER", "many");
    EXPECT_EQ(OpenError(md.dir.path()), "VT_FAIL_WRITES_AFTER=many: expected a number of sector writes");
  }
}

TEST(MachineDisk, ReadOnlyImageRefusesWrites) {
  OneDisk md(1 * kMiB);
  bool root = geteuid() == 0;
  // root passes by file modes: the immutable attribute refuses even root a write open.
  if (root) {
    // The test is skipped where the attribute cannot be set, for example on a file system without
    // support for it. The guard below does not exist yet at this point, and there is nothing to
    // undo.
    if (vt::test::Run({"chattr", "+i", md.image}).status != 0) GTEST_SKIP() << "no chattr +i here";
  } else {
    ASSERT_EQ(chmod(md.image.c_str(), 0444), 0);
  }
  // Clears the immutable attribute at the end of the test. Being declared after md, it is
  // destroyed first, so the temporary directory can still delete the image. The file mode set for
  // other users does not prevent deletion and needs no undoing.
  struct Restore {
    std::string path;
    bool root;
    ~Restore() {
      if (root) vt::test::Run({"chattr", "-i", path});
    }
  } restore{md.image, root};
  // Opening succeeds even though the image cannot be written. The refusal comes from Write, as
  // kReadOnly, and reads go on working.
  auto m = OpenOk(md.dir.path());
  ASSERT_TRUE(m);
  Disk* d = m->GetDisk(0);
  std::vector<uint8_t> buf(512, 1);
  EXPECT_EQ(d->Read(0, 1, buf.data()), IoStatus::kOk);
  EXPECT_EQ(d->Write(0, 1, buf.data()), IoStatus::kReadOnly);
  EXPECT_EQ(d->Flush(), IoStatus::kOk);
}

// "N cylinders, H heads, S sectors/track" from sfdisk -g.
TEST(MachineDisk, GeometryMatchesSfdisk) {
  // Apart from the first, the sizes carry odd sectors. The last is one sector short of three
  // cylinders of 255 * 63 = 16065 sectors, so it shows whether the cylinder count is rounded as
  // sfdisk rounds it.
  for (uint64_t bytes : std::vector<uint64_t>{100 * kMiB, 1024 * kMiB + 512 * 7, 8 * 1024 * kMiB + 3 * 512, 16065ull * 512 * 3 - 512}) {
    OneDisk md(bytes);
    auto m = OpenOk(md.dir.path());
    ASSERT_TRUE(m);
    const Geometry& g = m->GetDisk(0)->Geom();
    vt::test::RunResult r = vt::test::Run({"sfdisk", "-g", md.image});
    ASSERT_EQ(r.status, 0) << r.err;
    vt::test::ReGroups mm;
    ASSERT_TRUE((mm = vt::test::ReSearch(r.out, R"((\d+) cylinders, (\d+) heads, (\d+) sectors/track)")))
        << r.out;
    EXPECT_EQ(g.cylinders, std::stoul(mm[1])) << bytes;
    EXPECT_EQ(g.heads, std::stoul(mm[2]));
    EXPECT_EQ(g.sectorsPerTrack, std::stoul(mm[3]));
    // Checked against the image size itself, because leftover sectors that fill no cylinder still
    // belong to the disk.
    EXPECT_EQ(g.totalSectors, bytes / 512);
  }
}

TEST(MachineDisk, GeometryFromMachineIni) {
  OneDisk md(64 * kMiB, "Heads=16\nSectorsPerTrack=32\n");
  auto m = OpenOk(md.dir.path());
  ASSERT_TRUE(m);
  const Geometry& g = m->GetDisk(0)->Geom();
  EXPECT_EQ(g.heads, 16u);
  EXPECT_EQ(g.sectorsPerTrack, 32u);
  // 64 MiB is 131072 sectors, and at 16 * 32 = 512 sectors a cylinder that gives 256. Heads and
  // sectors come from the file and the cylinders are derived from them.
  EXPECT_EQ(g.cylinders, 64 * kMiB / 512 / (16 * 32));
}

struct SfPart {
  uint64_t start, size;
  int type;
  bool bootable;
};

// The partitions of sfdisk --json, extended containers left out.
std::vector<SfPart> SfdiskJson(const std::string& image) {
  vt::test::RunResult r = vt::test::Run({"sfdisk", "--json", image});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<SfPart> out;
  // Matches just the innermost braces, which picks out the partition objects and passes over the
  // table that encloses them.
  const std::string obj(R"(\{([^{}]*)\})");
  for (const auto& it : vt::test::ReAll(r.out, obj)) {
    std::string body = it[1];
    vt::test::ReGroups s, z, t;
    // An object missing any of the three fields is not a partition and is skipped. The pattern for
    // the type needs a longer raw string delimiter because it contains a closing parenthesis
    // followed by a quote.
    if (!(s = vt::test::ReSearch(body, R"("start":\s*(\d+))")) ||
        !(z = vt::test::ReSearch(body, R"("size":\s*(\d+))")) ||
        !(t = vt::test::ReSearch(body, R"re("type":\s*"([0-9a-fA-F]+)")re")))
      continue;
    SfPart p{std::stoull(s[1]), std::stoull(z[1]), static_cast<int>(std::stoul(t[1], nullptr, 16)),
             body.find("\"bootable\": true") != std::string::npos};
    // Types 05 and 0F are extended containers. Partitions() leaves them out too, so the two lists
    // can be compared index by index.
    if (p.type == 0x05 || p.type == 0x0F) continue;
    out.push_back(p);
  }
  return out;
}

void ExpectPartitionsMatchSfdisk(Machine& m, int disk, const std::string& image) {
  std::vector<SfPart> want = SfdiskJson(image);
  std::vector<MachinePartition> got;
  for (const MachinePartition& p : m.Partitions())
    if (p.disk == disk) got.push_back(p);
  // Stops before the loop indexes both lists. It ends just this helper, so the calling test
  // carries on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].startSector, want[i].start) << i;
    EXPECT_EQ(got[i].sectorCount, want[i].size) << i;
    EXPECT_EQ(got[i].type, want[i].type) << i;
    EXPECT_EQ(got[i].active, want[i].bootable) << i;
    // The number is the position in the list, starting at 1. Containers and empty slots therefore
    // use up no number: primaries in slots 1 and 3 are numbered 1 and 2.
    EXPECT_EQ(got[i].ntPartitionNumber, static_cast<int>(i) + 1);
    EXPECT_EQ(got[i].disk, disk);
  }
}

// The third line, with no size, makes an extended partition of the remaining space, so the three
// lines after it become logicals. The expected sectors and letters below depend on this layout:
// partition 1 starts at 2048, partition 2 at 43008 and the container at 83968.
const char* kFiveParts =
    "label: dos\n"
    ",20M,6,*\n"
    ",20M,7\n"
    ",,5\n"
    ",10M,6\n"
    ",10M,83\n"
    ",,b\n";

TEST(MachinePartitions, MatchSfdiskPrimariesThenLogicals) {
  OneDisk md(100 * kMiB);
  Sfdisk(md.image, kFiveParts);
  auto m = OpenOk(md.dir.path());
  ASSERT_TRUE(m);
  std::vector<MachinePartition> p = m->Partitions();
  ASSERT_EQ(p.size(), 5u);
  EXPECT_FALSE(p[0].logical);
  EXPECT_FALSE(p[1].logical);
  EXPECT_TRUE(p[2].logical && p[3].logical && p[4].logical);
  ExpectPartitionsMatchSfdisk(*m, 0, md.image);
}

TEST(MachinePartitions, OtherLayoutsMatchSfdisk) {
  const char* layouts[] = {
      // Extended in the middle slot: primaries keep slot order around it.
      "label: dos\n,10M,e\n,50M,f\n,10M,c,*\n,5M,4\n,5M,1\n",
      // Only primaries, one unused slot between them.
      "label: dos\n1: start=2048,size=20480,type=6\n3: start=40960,size=20480,type=7\n",
      // Nothing but an empty extended partition.
      "label: dos\n,,5\n",
      // No partitions at all.
      "label: dos\n",
  };
  for (const char* l : layouts) {
    // Adds the layout text to any failure, since the checks sit in a helper shared by all the
    // layouts.
    SCOPED_TRACE(l);
    OneDisk md(100 * kMiB);
    Sfdisk(md.image, l);
    auto m = OpenOk(md.dir.path());
    ASSERT_TRUE(m);
    ExpectPartitionsMatchSfdisk(*m, 0, md.image);
  }
}

// Offsets of an extended boot record's second entry (the link).
constexpr size_t kLinkStart = 446 + 16 + 8;

// Stores v lowest byte first, as partition tables do: 2048 (0x800) becomes 00 08 00 00. The caller
// makes sure that off + 4 lies within s.
void PatchLe32(std::vector<uint8_t>& s, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(MachinePartitions, CorruptChainsEnd) {
  OneDisk md(100 * kMiB);
  Sfdisk(md.image, kFiveParts);
  // Stays open while the image is changed underneath it, so the test also relies on Partitions()
  // reading the records afresh on each call.
  auto m = OpenOk(md.dir.path());
  ASSERT_TRUE(m);
  std::vector<MachinePartition> good = m->Partitions();
  ASSERT_EQ(good.size(), 5u);
  const uint64_t ext = 83968;  // where sfdisk puts the extended partition for kFiveParts
  // The boot record of a logical sits 2048 sectors before its data in this layout. For the last
  // one that is 131072 - 2048 = 129024.
  const uint64_t ebr1 = ext, ebr2 = good[3].startSector - 2048, ebr3 = good[4].startSector - 2048;
  // Makes sure the computed sector really is the last record, by the type byte of its first entry,
  // before the patches are built on it.
  ASSERT_EQ(ReadSectors(md.image, ebr3, 1)[446 + 4], 0x0B);
  const std::vector<uint8_t> orig3 = ReadSectors(md.image, ebr3, 1);
  const std::vector<uint8_t> orig1 = ReadSectors(md.image, ebr1, 1);

  struct Patch {
    const char* what;
    uint64_t sector;
    std::vector<uint8_t> bytes;
    // The number of logicals that must still be listed once the patch is in place.
    size_t logicals;
  };
  std::vector<Patch> patches;
  {  // Last record links back to the first: a loop through the whole chain.
    std::vector<uint8_t> s = orig3;
    s[446 + 16 + 4] = 0x05;
    // Links count from the start of the extended partition, not from the disk or the current
    // record, so 0 points back to the first record.
    PatchLe32(s, kLinkStart, 0);
    PatchLe32(s, kLinkStart + 4, 100);
    patches.push_back({"loop to first", ebr3, s, 3});
  }
  {  // Last record links to itself.
    std::vector<uint8_t> s = orig3;
    s[446 + 16 + 4] = 0x0F;
    // The same rule gives 129024 - 83968 = 45056 for a link to itself. The record's own logical
    // has been listed by then and must not appear twice, so the count stays at 3.
    PatchLe32(s, kLinkStart, static_cast<uint32_t>(ebr3 - ext));
    patches.push_back({"self loop", ebr3, s, 3});
  }
  {  // Link far beyond the end of the disk.
    std::vector<uint8_t> s = orig3;
    s[446 + 16 + 4] = 0x05;
    // Added to 83968 in 32 bits, this link would wrap to 83712, an ordinary sector of the disk.
    // The sum has to be made in 64 bits for the link to be seen as out of range.
    PatchLe32(s, kLinkStart, 0xFFFFFF00u);
    patches.push_back({"beyond the disk", ebr3, s, 3});
  }
  {  // First record loses its signature: no logicals at all.
    std::vector<uint8_t> s = orig1;
    // Losing one signature byte makes the record invalid, so the walk ends before its first
    // logical even though the rest of the chain is intact.
    s[510] = 0;
    patches.push_back({"no signature", ebr1, s, 0});
  }
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.what);
    WriteSectors(md.image, p.sector, p.bytes);
    std::vector<MachinePartition> got = m->Partitions();
    size_t logicals = 0;
    for (const MachinePartition& q : got) logicals += q.logical;
    EXPECT_EQ(logicals, p.logicals);
    // The two primaries come from the main table and must survive whatever happens to the chain.
    EXPECT_EQ(got.size(), 2 + p.logicals);
    for (size_t i = 0; i < got.size() && i < good.size(); ++i) EXPECT_EQ(got[i].startSector, good[i].startSector);
    // Both records are put back whichever was patched, so the next case starts from the intact
    // chain.
    WriteSectors(md.image, ebr3, orig3);
    WriteSectors(md.image, ebr1, orig1);
  }
  (void)ebr2;
}

TEST(MachinePartitions, LongChainIsCapped) {
  // An extended partition whose records each link to the next sector, far more
  // of them than any disk has: the walk stops at its cap.
  OneDisk md(8 * kMiB);
  // The links run forward and do not repeat a sector, so a check for visited records would not end
  // this walk. Only a limit on its length does.
  const uint32_t ext = 2048, n = 2000;
  std::vector<uint8_t> mbr(512, 0);
  mbr[446 + 4] = 0x05;
  PatchLe32(mbr, 446 + 8, ext);
  PatchLe32(mbr, 446 + 12, n + 10);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  WriteSectors(md.image, 0, mbr);
  std::vector<uint8_t> chain(512ull * n, 0);
  for (uint32_t i = 0; i < n; ++i) {
    size_t b = 512ull * i;
    // Every record also describes a one-sector logical, so each step of the walk adds an entry and
    // the length of the result shows where it stopped.
    chain[b + 446 + 4] = 0x06;
    PatchLe32(chain, b + 446 + 8, 1);
    PatchLe32(chain, b + 446 + 12, 1);
    chain[b + 446 + 16 + 4] = 0x05;
    PatchLe32(chain, b + kLinkStart, i + 1);
    PatchLe32(chain, b + kLinkStart + 4, 1);
    chain[b + 510] = 0x55;
    chain[b + 511] = 0xAA;
  }
  WriteSectors(md.image, ext, chain);
  auto m = OpenOk(md.dir.path());
  ASSERT_TRUE(m);
  std::vector<MachinePartition> p = m->Partitions();
  // Loose bounds: the cap must leave room for a long but plausible chain and still cut off well
  // before 2000. Its exact value is not fixed here.
  EXPECT_GT(p.size(), 100u);
  EXPECT_LE(p.size(), 256u);
}

TEST(MachinePartitions, DiskWithoutSignatureHasNone) {
  OneDisk md(8 * kMiB);
  Sfdisk(md.image, "label: dos\n,2M,6\n");
  std::vector<uint8_t> s = ReadSectors(md.image, 0, 1);
  // The partition entry itself stays intact. Without the signature it must not be trusted, and so
  // no drive letter may come from it either.
  s[511] = 0;
  WriteSectors(md.image, 0, s);
  auto m = OpenOk(md.dir.path());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Partitions().empty());
  EXPECT_TRUE(m->DriveLetters().empty());
}

// Writes the table in one line for easy comparison: "C=0p1" is partition 1 of disk 0, and a folder
// drive shows as "E=folder" without its path.
std::string LetterList(const std::vector<DriveBinding>& t) {
  std::string s;
  for (const DriveBinding& b : t) {
    if (!s.empty()) s += ' ';
    s += std::string(1, b.letter) + "=";
    if (b.kind == DriveBinding::Kind::kFolder)
      s += "folder";
    else
      s += std::to_string(b.disk) + "p" + std::to_string(b.ntPartitionNumber);
  }
  return s;
}

// Two disks from sfdisk and a folder drive.
struct TwoDisks {
  TempDir dir;
  std::string d0 = dir / "d0.img", d1 = dir / "d1.img";
  TwoDisks() {
    MakeSparseImage(d0, 100 * kMiB);
    MakeSparseImage(d1, 100 * kMiB);
    Sfdisk(d0, kFiveParts);  // 1: 06 active, 2: 07, 3: 06, 4: 83, 5: 0b
    Sfdisk(d1, "label: dos\n,10M,83\n,10M,6\n,,5\n,10M,7\n");  // 1: 83, 2: 06, 3: 07
    // The folder has to exist before the machine is opened, because a missing one is an opening
    // error. The space in its name checks that paths are not split there.
    std::filesystem::create_directories(dir / "host dir/E");
    WriteFile(dir / "machine.ini",
              "[Machine]\nWindowsDirectory=C:\\WINNT\n"
              "[Disk0]\nImage=d0.img\n[Disk1]\nImage=" + d1 + "\n"
              "[Drives]\nC=disk\nE=folder:host dir/E\n");
  }
};

// Follows one table through its life: made at the first open, changed by calls, read back by a
// second machine and finally rebuilt as at a boot. Partitions of type 83 get no letter at any
// stage.
TEST(MachineLetters, FirstOpenAssignsTheNtWayAndKeepsTheTable) {
  TwoDisks t;
  auto m = OpenOk(t.dir.path());
  ASSERT_TRUE(m);
  // C: first primary of disk 0, D: first recognised primary of disk 1, E: the
  // folder, then the logicals of disk 0 and disk 1, then disk 0's other primary.
  EXPECT_EQ(LetterList(m->DriveLetters()), "C=0p1 D=1p2 E=folder F=0p3 G=0p5 H=1p3 I=0p2");
  // Lookup ignores case, and the folder, given in the ini relative to the machine directory, comes
  // back as a full path.
  std::optional<DriveBinding> e = m->Letter('e');
  ASSERT_TRUE(e);
  EXPECT_EQ(e->folder, t.dir / "host dir/E");
  std::optional<DriveBinding> c = m->Letter('C');
  ASSERT_TRUE(c);
  EXPECT_EQ(c->startSector, 2048u);
  EXPECT_EQ(c->sectorCount, 40960u);
  EXPECT_EQ(c->partitionType, 0x06);
  EXPECT_FALSE(m->Letter('J'));
  EXPECT_TRUE(std::filesystem::exists(t.dir / "driveletters"));

  // Run-time changes are kept for the next program; a boot starts over from sticky letters.
  EXPECT_EQ(m->RemoveLetter('I'), 0);
  // Removing a letter that is already gone is reported as an error and not quietly accepted.
  EXPECT_EQ(m->RemoveLetter('I'), winerror::kFileNotFound);
  // A copy of C: under a lower-case letter. It is stored as X, and one partition may have two
  // letters at once.
  DriveBinding x = *c;
  x.letter = 'x';
  EXPECT_EQ(m->SetLetter(x), 0);
  DriveBinding bad = *c;
  bad.letter = 'B';
  EXPECT_EQ(m->SetLetter(bad), winerror::kInvalidParameter);
  bad.letter = 'K';
  // K is acceptable as a letter, so this refusal is for disk 7, which does not exist. The one
  // before it was for the letter B.
  bad.disk = 7;
  EXPECT_EQ(m->SetLetter(bad), winerror::kInvalidParameter);
  DriveBinding folder;
  folder.letter = 'K';
  folder.kind = DriveBinding::Kind::kFolder;
  folder.folder = "relative/dir";
  EXPECT_EQ(m->SetLetter(folder), winerror::kInvalidName);
  // A line break in the path is refused too, so the text after it cannot pass for an entry of its
  // own.
  folder.folder = "/tmp/a\nZ folder /etc";
  EXPECT_EQ(m->SetLetter(folder), winerror::kInvalidName);
  // Closed before the directory is opened again, so the second machine can know the changes only
  // from what was saved.
  m.reset();

  auto again = OpenOk(t.dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(LetterList(again->DriveLetters()), "C=0p1 D=1p2 E=folder F=0p3 G=0p5 H=1p3 X=0p1");
  std::map<std::pair<int, uint64_t>, char> sticky;
  // Keys are disk number and start sector: partition 2 follows the first at 2048 + 40960 = 43008.
  sticky[{0, 43008}] = 'S';  // disk 0 partition 2 (NTFS) had S:
  // Rebuilds the table as a boot does. X was a run-time letter and is not among the sticky ones,
  // so it disappears. Partition 2 gets S back, where the first open gave it the next free letter,
  // I.
  ASSERT_EQ(again->AssignDriveLetters(sticky), 0);
  EXPECT_EQ(LetterList(again->DriveLetters()), "C=0p1 D=1p2 E=folder F=0p3 G=0p5 H=1p3 S=0p2");
}

TEST(MachineLetters, ActivePartitionOfASecondDiskComesFirstThere) {
  TempDir dir;
  MakeSparseImage(dir / "a.img", 50 * kMiB);
  MakeSparseImage(dir / "b.img", 50 * kMiB);
  Sfdisk(dir / "a.img", "label: dos\n,10M,7\n,10M,6\n");
  Sfdisk(dir / "b.img", "label: dos\n,10M,6\n,10M,e,*\n,10M,17\n");
  WriteFile(dir / "machine.ini", "[Disk0]\nImage=a.img\n[Disk1]\nImage=b.img\n");
  auto m = OpenOk(dir.path());
  ASSERT_TRUE(m);
  // On disk 1 the active second partition goes ahead of the first and takes D. The others follow
  // in disk order as E and F, and the partition of type 17 gets no letter.
  EXPECT_EQ(LetterList(m->DriveLetters()), "C=0p1 D=1p2 E=0p2 F=1p1");
}

TEST(MachineRecords, RestartAndQuarantineSurviveReopening) {
  OneDisk md(4 * kMiB);
  {
    auto m = OpenOk(md.dir.path());
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->RestartRequested());
    EXPECT_FALSE(m->Restart());
    EXPECT_TRUE(m->Quarantined().empty());
    // The line break must be turned into a space when the record is saved. Otherwise "who=forged"
    // would come back as a field of its own and replace the real name.
    EXPECT_EQ(m->RequestRestart("autovtnt", "NtShutdownSystem\nwho=forged"), 0);
    EXPECT_EQ(m->Quarantine(0, 2048), 0);
    // Added after 2048 on purpose: the list keeps the order of the calls and is not sorted. Adding
    // 2048 again succeeds without a second entry.
    EXPECT_EQ(m->Quarantine(0, 63), 0);
    EXPECT_EQ(m->Quarantine(0, 2048), 0);  // once only
    EXPECT_EQ(m->Quarantine(1, 63), winerror::kInvalidParameter);
  }
  {
    auto m = OpenOk(md.dir.path());
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->RestartRequested());
    std::optional<RestartRecord> r = m->Restart();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->who, "autovtnt");
    EXPECT_EQ(r->how, "NtShutdownSystem who=forged");
    EXPECT_TRUE(vt::test::ReMatches(r->time, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")) << r->time;
    EXPECT_EQ(m->Quarantined(), (std::vector<std::pair<int, uint64_t>>{{0, 2048}, {0, 63}}));
    EXPECT_TRUE(m->IsQuarantined(0, 63));
    // Only the exact start sector matches, not a neighbouring one.
    EXPECT_FALSE(m->IsQuarantined(0, 64));
    EXPECT_EQ(m->ClearRestart(), 0);
    // Clearing when there is nothing to clear also succeeds, so callers need not check first.
    EXPECT_EQ(m->ClearRestart(), 0);
    EXPECT_EQ(m->ClearQuarantine(), 0);
  }
  {
    auto m = OpenOk(md.dir.path());
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->RestartRequested());
    EXPECT_TRUE(m->Quarantined().empty());
    EXPECT_FALSE(m->IsQuarantined(0, 2048));
  }
  // No temporary files left behind by the atomic writes.
  for (auto& e : std::filesystem::directory_iterator(md.dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(MachineSettings, MachineSectionReachesTheCalls) {
  OneDisk md(1 * kMiB, "",
             "WindowsDirectory=C:\\WINNT\nVersion=3.51\nProduct=Server\nAdministrator=0\nBusyDrives=C,e\nMemory=32\n");
  // The trailing slash is dropped, so Dir() and the paths built from it have one form.
  auto m = OpenOk(md.dir.path() + "/");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Dir(), md.dir.path());
  EXPECT_EQ(m->WindowsDirectory(), "C:\\WINNT");
  EXPECT_EQ(m->SystemDirectory(), "C:\\WINNT\\system32");
  EXPECT_EQ(m->Version(), "3.51");
  EXPECT_EQ(m->Product(), "Server");
  EXPECT_FALSE(m->Administrator());
  EXPECT_TRUE(m->IsBusyDrive('C'));
  EXPECT_TRUE(m->IsBusyDrive('c'));
  // The setting was written as "C,e", so case is ignored both in the file and in the question.
  EXPECT_TRUE(m->IsBusyDrive('E'));
  EXPECT_FALSE(m->IsBusyDrive('D'));
  EXPECT_EQ(m->MemoryBytes(), 32ull * kMiB);

  TempDir bare;
  WriteFile(bare / "machine.ini", "");
  auto b = OpenOk(bare.path());
  ASSERT_TRUE(b);
  // Stays empty when no Windows directory is set, instead of becoming a bare "\system32". An empty
  // machine.ini is valid and gives a machine without disks and with 256 MiB of memory.
  EXPECT_EQ(b->SystemDirectory(), "");
  EXPECT_EQ(b->MemoryBytes(), 256ull * kMiB);
  EXPECT_EQ(b->DiskCount(), 0);
}

TEST(MachineOpen, ErrorsNameWhatIsWrong) {
  {
    EnvGuard env("VT_MACHINE", nullptr);
    std::string err;
    EXPECT_FALSE(Machine::FromEnvironment(&err));
    // rfind with position 0 matches at the very start only, so this tests the prefix and leaves
    // the rest of the message free. An empty variable, tested next, counts as not set.
    EXPECT_EQ(err.rfind("VT_MACHINE is not set", 0), 0u) << err;
  }
  {
    EnvGuard env("VT_MACHINE", "");
    std::string err;
    EXPECT_FALSE(Machine::FromEnvironment(&err));
    EXPECT_EQ(err.rfind("VT_MACHINE is not set", 0), 0u) << err;
  }
  TempDir dir;
  EXPECT_EQ(OpenError(dir / "nowhere"), "machine directory " + (dir / "nowhere") + ": No such file or directory");
  EXPECT_EQ(OpenError(dir.path()), dir / "machine.ini" +
                                       ": No such file or directory (not a machine directory? \"ntmachine new DIR\" "
                                       "makes one)");
  WriteFile(dir / "machine.ini", "[Machine]\nVersion=4.0\n\n[Disk0]\nImage=missing.img\n");
  EXPECT_EQ(OpenError(dir.path()),
            dir / "machine.ini" + ":5: [Disk0] Image=missing.img: " + (dir / "missing.img") +
                ": No such file or directory");
  // "." resolves to the machine directory itself, which exists but is neither a regular file nor a
  // block device.
  WriteFile(dir / "machine.ini", "[Disk0]\nImage=.\n");
  EXPECT_EQ(OpenError(dir.path()),
            dir / "machine.ini" + ":2: [Disk0] Image=.: " + dir.path() + ": neither an image file nor a block device");
  WriteFile(dir / "machine.ini", "[Drives]\nE=folder:hostdir/E\n");
  EXPECT_EQ(OpenError(dir.path()),
            dir / "machine.ini" + ":2: [Drives] E=folder:hostdir/E: " + (dir / "hostdir/E") + " is not a folder");
  WriteFile(dir / "machine.ini", "[Machine]\nVersion=9\n");
  EXPECT_EQ(OpenError(dir.path()),
            dir / "machine.ini" + ":2: [Machine] Version=9: unknown version (expected 3.51, 4.0, 5.0 or 95)");
  {
    WriteFile(dir / "machine.ini", "");
    EnvGuard env("VT_MACHINE", dir.path().c_str());
    std::string err;
    EXPECT_TRUE(Machine::FromEnvironment(&err)) << err;
  }
}

// Views: a folder letter shows the folder, a FAT letter the volume through
// mtools, anything else is not ready.
TEST(MachineViews, ByKindOfLetter) {
  if (!vt::test::HaveTool("mkfs.fat") || !vt::test::HaveTool("mcopy")) GTEST_SKIP() << "needs dosfstools and mtools";
  TempDir dir;
  std::string img = dir / "d0.img";
  MakeSparseImage(img, 64 * kMiB);
  Sfdisk(img, "label: dos\n,20M,6,*\n,20M,7\n");
  // The offset is in sectors, matching the start of partition 1, and the size is in KiB blocks:
  // 20480 of them make the partition's 20 MiB.
  ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "16", "--offset", "2048", img, "20480"}).status, 0);
  WriteFile(dir / "hello.txt", "hello\n");
  // mtools wants the offset after @@ in bytes, hence 2048 * 512 for the same place.
  ASSERT_EQ(vt::test::Run({"mcopy", "-i", img + "@@" + std::to_string(2048 * 512), dir / "hello.txt", "::/HELLO.TXT"}).status, 0);
  std::filesystem::create_directories(dir / "E");
  WriteFile(dir / "E/Note.txt", "note");
  WriteFile(dir / "machine.ini", "[Disk0]\nImage=d0.img\n[Drives]\nE=folder:E\n");
  auto m = OpenOk(dir.path());
  ASSERT_TRUE(m);
  ASSERT_EQ(LetterList(m->DriveLetters()), "C=0p1 D=0p2 E=folder");

  // Starts at -1, so the 0 checked below shows that View sets it on success as well.
  int err = -1;
  FileView* c = m->View('c', &err);
  ASSERT_TRUE(c);
  EXPECT_EQ(err, 0);
  DirEntry de;
  EXPECT_EQ(c->Stat("\\HELLO.TXT", &de), 0);
  EXPECT_EQ(de.size, 6u);
  EXPECT_EQ(m->View('C', &err), c);  // kept per letter

  FileView* e = m->View('E', &err);
  ASSERT_TRUE(e);
  // The file is called Note.txt on the host. A folder view must find it in any case, as Windows
  // would.
  EXPECT_EQ(e->Stat("\\NOTE.TXT", &de), 0);
  EXPECT_EQ(de.size, 4u);

  EXPECT_EQ(m->View('D', &err), nullptr);
  // D has a letter, but its type 7 volume cannot be shown, so it is not ready. Q has no letter at
  // all and gives a different error.
  EXPECT_EQ(err, winerror::kNotReady);
  EXPECT_EQ(m->View('Q', &err), nullptr);
  EXPECT_EQ(err, winerror::kPathNotFound);

  // Rebinding a letter gives a new view; the old one stays usable.
  DriveBinding f;
  f.letter = 'C';
  f.kind = DriveBinding::Kind::kFolder;
  f.folder = dir / "E";
  ASSERT_EQ(m->SetLetter(f), 0);
  FileView* c2 = m->View('C', &err);
  ASSERT_TRUE(c2);
  EXPECT_NE(c2, c);
  EXPECT_EQ(c2->Stat("\\note.txt", &de), 0);
  // c still points into the FAT volume after C: was moved to the folder, so the machine must keep
  // the old view alive for callers that hold the pointer.
  EXPECT_EQ(c->Stat("\\HELLO.TXT", &de), 0);
}

}  // namespace
}  // namespace vtm
