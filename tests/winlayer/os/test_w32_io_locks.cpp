// The Win32 back end's sector I/O and volume locks on a machine whose disk
// sfdisk laid out and mkfs.fat formatted: bytes against dd, the machine's
// injected faults as engine statuses, the lock outcomes, and a quarantine
// that outlives the program until "ntmachine boot".
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/enpart.h"
#include "tests/support/fixture.h"
#include "tests/support/sfdisk_json.h"
#include "tests/winlayer/w32_machine.h"
#include "winlayer/os/w32lib.h"
#include "winlayer/os/w32os.h"

namespace {

using vt::test::Run;
using vt::test::RunResult;
using vt::test::W32Machine;
using vt::test::PartAt;

// Cylinder-aligned for 255 heads and 63 sectors per track.
constexpr uint32_t kC = 63;     // C: (busy: Windows runs there)
constexpr uint32_t kD = 48195;  // D:
// C: runs up to D: with no gap, 63 + 48132 = 48195, so a transfer that crosses kD touches sectors
// of both volumes.
constexpr uint32_t kSizeC = 48132;
constexpr uint32_t kSizeD = 48195;
// 131072 sectors. D: ends at 48195 + 48195 = 96390, which leaves 34682 sectors behind it for the
// tests that create a partition or write outside both volumes.
constexpr uint64_t kDiskBytes = 64ull << 20;

bool HaveTools() {
  for (const char* t : {"sfdisk", "mkfs.fat", "dd", "cmp", "mcopy"})
    if (!vt::test::HaveTool(t)) return false;
  return true;
}

// Two FAT16 primaries, C: and D:, with a file on D:.
void MakeDisk(W32Machine& m) {
  vt::test::MakeSparseImage(m.Img(0), kDiskBytes);
  vt::test::Sfdisk(m.Img(0), "start=" + std::to_string(kC) + ", size=" + std::to_string(kSizeC) +
                                 ", type=6, bootable\nstart=" + std::to_string(kD) +
                                 ", size=" + std::to_string(kSizeD) + ", type=6\n");
  // mkfs.fat takes the offset in sectors but the size in blocks of 1024 bytes, hence the halving:
  // 48132 sectors are 24066 blocks, and the odd 48195 rounds down to 24097.
  for (auto [start, size] : {std::pair{kC, kSizeC}, std::pair{kD, kSizeD}}) {
    const RunResult r = Run({"mkfs.fat", "-F", "16", "--offset", std::to_string(start), "-n", "VOL",
                             m.Img(0), std::to_string(size / 2)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  vt::test::WriteFile(m.Path("hello.txt"), "hello from D\n");
  // mtools wants the volume's place as a byte offset after "@@", here 48195 * 512 = 24675840. The
  // empty MTOOLSRC keeps the user's own drive settings out of the test.
  const RunResult r = Run({"env", "MTOOLSRC=/dev/null", "mcopy", "-i", m.Img(0) + "@@" + std::to_string(kD * 512ull),
                           m.Path("hello.txt"), "::HELLO.TXT"});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Reads sectors without the engine, so that its transfers have an outside judge. Each call
// overwrites the same file beside the image, and a range past the image's end comes back shorter
// than asked.
std::vector<uint8_t> Dd(const std::string& img, uint64_t sector, uint32_t count) {
  const std::string out = img + ".dd";
  const RunResult r = Run({"dd", "if=" + img, "of=" + out, "bs=512", "skip=" + std::to_string(sector),
                           "count=" + std::to_string(count), "status=none"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string s = vt::test::ReadFile(out);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// SetUp lays out the disk but does not open the engine: each test first changes the program path
// or the machine's settings, then calls Open itself. Handle needs that Open, since it looks the
// partition up in the engine's list.
class W32IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "needs sfdisk, dosfstools, mtools";
    // Appended, as the tests do with their own lines, so C: stays busy in every test of this
    // fixture.
    m_.machineLines += "BusyDrives=C\n";
    MakeDisk(m_);
  }
  // A handle of the partition at `start` of disk 0.
  uint32_t Handle(uint32_t start) {
    partition_info_tag* pi = PartAt(0, start);
    EXPECT_NE(pi, nullptr);
    // 99 is a filler that shows when ksLogOpen stored no handle. The checks here are EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    uint32_t h = 99;
    EXPECT_EQ(ksLogOpen(pi, &h), 0);
    return h;
  }
  W32Machine m_;
};

TEST_F(W32IoTest, SectorsReadAndWrittenEqualDd) {
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  disk_info_tag* d = GetDi(0);
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> buf(8 * 512);
  ASSERT_EQ(phyRead(d, kD, buf.data(), 8), 0);
  EXPECT_EQ(buf, Dd(m_.Img(0), kD, 8));
  // Across the end of one partition into the next.
  std::vector<uint8_t> wide(40 * 512);
  // Sectors 48175 to 48214, twenty from each volume: phyRead counts from the start of the disk and
  // does not stop at a partition's end.
  ASSERT_EQ(phyRead(d, kD - 20, wide.data(), 40), 0);
  EXPECT_EQ(wide, Dd(m_.Img(0), kD - 20, 40));

  std::vector<uint8_t> pattern(3 * 512);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
  // 131072 - 3 = 131069, so the write ends exactly on the last sector, 131071. One sector more
  // would be the cut transfer of the fault table below.
  const uint32_t at = static_cast<uint32_t>(kDiskBytes / 512) - 3;  // the disk's last three sectors
  ASSERT_EQ(phyWrite(d, at, pattern.data(), 3), 0);
  EXPECT_EQ(Dd(m_.Img(0), at, 3), pattern);
}

// Every injected fault and every transfer the disk cannot take whole gives the
// table's status, never 0, and a refused write changes nothing.
struct FaultCase {
  const char* name;
  std::string diskLine;
  std::string machineLine;
  bool write;
  uint32_t sector;
  uint32_t count;
  int status;
  // False where the sectors ahead of the failing one may already be on the disk; the image is then
  // not compared.
  bool imageUnchanged;
};

class W32FaultTest : public W32IoTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(W32FaultTest, GivesTheStatus) {
  const FaultCase& c = GetParam();
  m_.diskLines[0] = c.diskLine;
  m_.machineLines += c.machineLine;
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  // Hashed after Open, so that whatever opening does to the image is not put down to the transfer.
  const std::string before = vt::test::Sha256(m_.Img(0));
  // The filler differs from the zeros of a sparse image, so a stray write there changes the hash.
  // The count is widened before it is multiplied into bytes.
  std::vector<uint8_t> buf(uint64_t{c.count} * 512, 0xA5);
  disk_info_tag* d = GetDi(0);
  const int rc = c.write ? phyWrite(d, c.sector, buf.data(), c.count) : phyRead(d, c.sector, buf.data(), c.count);
  EXPECT_EQ(rc, c.status) << m_.Log();
  EXPECT_NE(rc, 0);
  if (c.imageUnchanged) {
    EXPECT_EQ(vt::test::Sha256(m_.Img(0)), before);
  }
}

// Sector 131071, the highest that exists: two sectors from here are cut after the first, and kLast
// + 1 lies wholly outside.
constexpr uint32_t kLast = static_cast<uint32_t>(kDiskBytes / 512) - 1;

// A transfer fails if one of its sectors is bad: the read covers 49998 to 50001 and meets 50000.
// The bad-sector write starts on the good sector 49999, yet the image must stay as it was, so it
// is refused whole. Past the end the status depends on the direction, 50 for a read and 49 for a
// write.
INSTANTIATE_TEST_SUITE_P(
    Table, W32FaultTest,
    ::testing::Values(FaultCase{"BadSectorRead", "BadSectors=50000-50003\n", "", false, 49998, 4, 45, true},
                      FaultCase{"BadSectorWrite", "BadSectors=50000\n", "", true, 49999, 2, 49, true},
                      FaultCase{"PowerLostBeforeWrite", "", "FailWritesAfter=0\n", true, 60000, 1, 49, true},
                      FaultCase{"PowerLostInWrite", "", "FailWritesAfter=1\n", true, 60000, 4, 49, false},
                      FaultCase{"ReadCutAtTheEnd", "", "", false, kLast, 2, 50, true},
                      FaultCase{"WriteCutAtTheEnd", "", "", true, kLast, 2, 49, false},
                      FaultCase{"ReadPastTheEnd", "", "", false, kLast + 1, 1, 50, true},
                      FaultCase{"WritePastTheEnd", "", "", true, kLast + 5, 1, 49, true}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

TEST_F(W32IoTest, BusyLetterRefusesTheLockAndWritesNothing) {
  m_.program = "A:\\VT40NT.EXE";  // not running from C:, which would refuse with 38 first
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  const std::string before = vt::test::Sha256(m_.Img(0));
  const uint32_t h = Handle(kC);
  EXPECT_EQ(ksLogLock(h), KSERR_CANNOT_LOCK);
  // The refusal must leave the partition unmarked, or the engine's list would claim a lock that it
  // does not hold.
  EXPECT_EQ(PartAt(0, kC)->ulFlags & PI_LOCKED, 0u);
  EXPECT_EQ(vt::test::Sha256(m_.Img(0)), before);
}

TEST_F(W32IoTest, LockUnlockOutcomes) {
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  const uint32_t h = Handle(kD);
  EXPECT_EQ(ksLogUnlock(h, 0), KSERR_ALREADY_UNLOCKED);
  ASSERT_EQ(ksLogLock(h), 0) << m_.Log();
  // The held lock shows as a volume handle in the partition's entry; the unlock below must clear
  // it again.
  EXPECT_NE(PartAt(0, kD)->hVolume, nullptr);
  // While held, the letter's files cannot be opened.
  EXPECT_EQ(CreateFileA("D:\\HELLO.TXT", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), w32err::kAccessDenied);
  EXPECT_EQ(ksLogLock(h), KSERR_ALREADY_LOCKED);
  EXPECT_EQ(ksLogUnlock(h, 0), 0);
  EXPECT_EQ(PartAt(0, kD)->hVolume, nullptr);
  EXPECT_EQ(ksLogUnlock(h, 0), KSERR_ALREADY_UNLOCKED);
  // The file opens again, which shows that the unlock released the volume itself and not just the
  // engine's own mark.
  HANDLE f = CreateFileA("D:\\HELLO.TXT", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  CloseHandle(f);
}

TEST_F(W32IoTest, OpenFileOfTheLetterRefusesTheLock) {
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  HANDLE f = CreateFileA("D:\\HELLO.TXT", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  const uint32_t h = Handle(kD);
  EXPECT_EQ(ksLogLock(h), KSERR_CANNOT_LOCK);
  CloseHandle(f);
  // The same handle locks once the file is closed: a refused lock neither spoils the handle nor
  // sticks to the partition.
  EXPECT_EQ(ksLogLock(h), 0);
  EXPECT_EQ(ksLogUnlock(h, 0), 0);
}

TEST_F(W32IoTest, RunningFromTheLetterGives38) {
  m_.program = "D:\\TOOLS\\VT40NT.EXE";
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  EXPECT_EQ(ksLogLock(Handle(kD)), KSERR_RUNNING_FROM_PARTITION);
  EXPECT_EQ(PartAt(0, kD)->hVolume, nullptr);
}

TEST_F(W32IoTest, QuarantineHoldsInANewProgramUntilTheMachineBoots) {
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  uint32_t h = Handle(kD);
  ASSERT_EQ(ksLogLock(h), 0);
  // A quarantine is set by the unlock, so the volume must be locked first. This program may still
  // lock it again below, while the next one is refused until the boot.
  ASSERT_EQ(ksLogUnlock(h, KSUNLOCK_QUARANTINE), 0);
  EXPECT_EQ(ksIsRebootNeeded(), 1);
  // Locked again at once, logically only.
  EXPECT_EQ(ksLogLock(h), 0);
  EXPECT_EQ(ksLogUnlock(h, 0), 0);
  // The program ends asking for the restart, as the library close does.
  ASSERT_EQ(ksRequestRestart("test"), 0);
  m_.Close();

  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  // A new handle for each Open, since the one before belonged to the library that Close ended.
  h = Handle(kD);
  EXPECT_EQ(ksLogLock(h), KSERR_CANNOT_LOCK);
  EXPECT_EQ(CreateFileA("D:\\HELLO.TXT", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  m_.Close();

  const RunResult r = vt::test::Run({vt::test::BinDir() + "/ntmachine", "boot", m_.Root()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  h = Handle(kD);
  EXPECT_EQ(ksLogLock(h), 0) << m_.Log();
  EXPECT_EQ(ksLogUnlock(h, 0), 0);
}

TEST_F(W32IoTest, RestartRefusedWithoutThePrivilegeIsAnError) {
  m_.machineLines += "Administrator=0\n";
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  const int rc = ksReboot("going down");
  // A system error with no engine status of its own comes back as 10000 plus its number; 1314 is
  // the missing privilege.
  EXPECT_EQ(rc, 10000 + 1314);
  EXPECT_FALSE(std::filesystem::exists(m_.Path("restart")));
}

TEST_F(W32IoTest, WindowsNinetyFiveIsRefusedBeforeAnyDisk) {
  m_.machineLines += "Version=95\n";
  EXPECT_EQ(m_.Open(), KSERR_UNSUPPORTED_OS);
  // With no disk list built, GetDi has nothing to return even for disk 0.
  EXPECT_EQ(GetDi(0), nullptr);
}

TEST(W32Memory, AvailableMemoryRule) {
  // 6291456 bytes (6 MiB) are held back, but the answer does not fall below 2 MiB. 5 MiB would go
  // negative and gets the floor, 8 MiB meets it exactly, and 64 MiB gives 58 MiB. In the last call
  // the 100 MiB passed in come back whole, with nothing held back.
  EXPECT_EQ(ksQueryCoreAvailFor(5u << 20, 0, false), 2097152u);
  EXPECT_EQ(ksQueryCoreAvailFor(8u << 20, 0, false), 2097152u);
  EXPECT_EQ(ksQueryCoreAvailFor(64u << 20, 0, false), (64u << 20) - 6291456u);
  EXPECT_EQ(ksQueryCoreAvailFor(64u << 20, 100u << 20, true), 100u << 20);
}

TEST(W32Errors, ConversionTable) {
  // Several system errors share one status (1 and 87 both give 702), so the number cannot be
  // turned back. The last two rows have no status of their own and get 10000 added.
  const std::pair<uint32_t, int> table[] = {{0, 0},    {1, 702},  {87, 702},  {19, 41},   {21, 44},  {142, 44},
                                            {23, 45},  {27, 48},  {29, 49},   {88, 49},   {30, 50},  {31, 51},
                                            {33, 53},  {108, 53}, {119, 40},  {167, 27},  {5, 10005}, {1314, 11314}};
  for (const auto& [e, s] : table) EXPECT_EQ(ksConvertNtStatusErr(static_cast<NTSTATUS>(e)), s) << e;
}

}  // namespace

namespace {

partition_info_tag* FreeAfter(uint32_t sector) {
  const disk_info_tag* d = GetDi(0);
  int guard = 0;
  // The step limit ends the walk even if the list loops. Free space that begins before the given
  // sector is passed over, and null means no disk or no such space.
  for (partition_info_tag* p = d ? d->piFirst : nullptr; p && guard < 1000; p = p->piNext, ++guard)
    if (p->ucFsType == FS_FREE && p->ulStart >= sector) return p;
  return nullptr;
}

TEST_F(W32IoTest, CreatedPartitionIsNamedInTheLetterTable) {
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  partition_info_tag* f = FreeAfter(kD + kSizeD);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(enCreate(f, FS_UNFORMATTED, nullptr, 16065, f->ulStart, 0, 'E'), 0) << m_.Log();
  const std::vector<vt::test::SfdiskPart> parts = vt::test::SfdiskJson(m_.Img(0));
  // Fatal, because parts[2] is read below.
  ASSERT_EQ(parts.size(), 3u);
  std::string err;
  // The letter is looked up in the machine opened afresh from its folder, not in the engine's
  // lists.
  std::unique_ptr<vtm::Machine> mach = vtm::Machine::Open(m_.Root(), &err);
  ASSERT_TRUE(mach) << err;
  const std::optional<vtm::DriveBinding> e = mach->Letter('E');
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->disk, 0);
  EXPECT_EQ(e->startSector, parts[2].start);
  EXPECT_EQ(e->sectorCount, parts[2].size);
  EXPECT_EQ(e->ntPartitionNumber, 3);  // the third entry sfdisk lists
  EXPECT_NE(PartAt(0, static_cast<uint32_t>(parts[2].start))->ulFlags & PI_OS_LETTER, 0u);
  char target[64] = {};
  ASSERT_GT(QueryDosDeviceA("E:", target, sizeof target), 0u);
  EXPECT_STREQ(target, "\\Device\\Harddisk0\\Partition3");
}

TEST_F(W32IoTest, NoticeOfAnUnknownStartGives986) {
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  partition_info_tag* d = PartAt(0, kD);
  ASSERT_NE(d, nullptr);
  partition_info_tag ghost = *d;
  // Sector 48258 lies inside D: but no partition begins there, so the notice must match on the
  // exact start. The change is made to a copy, which leaves the engine's entry alone.
  ghost.ulStart = kD + 63;
  EXPECT_EQ(ntNotifyCreate(&ghost, FS_FAT, 'F'), KSERR_NT_PART_NOT_FOUND);
  EXPECT_EQ(GetDriveTypeA("F:\\"), DRIVE_NO_ROOT_DIR);
}

TEST_F(W32IoTest, DiskNumbersPastNineAreReadWhole) {
  // Disks 1..11 are small blank images; disk 11's partition is the first
  // primary of its disk and gets D: (disk 0's second partition E:).
  for (int n = 1; n <= 11; ++n) {
    vt::test::MakeSparseImage(m_.Img(n), 16ull << 20);
  }
  vt::test::Sfdisk(m_.Img(11), "start=63, size=16002, type=6\n");
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  int disk = -1;
  uint32_t start = 0;
  char target[64] = {};
  ASSERT_GT(QueryDosDeviceA("D:", target, sizeof target), 0u);
  EXPECT_STREQ(target, "\\Device\\Harddisk11\\Partition1");
  // Drives count from A: as 1, so 4 is D:. Reading just the first digit of "Harddisk11" would give
  // disk 1, which is blank.
  ASSERT_EQ(GetDriveAndSector(4, &disk, &start), 0);
  EXPECT_EQ(disk, 11);
  EXPECT_EQ(start, 63u);
}

}  // namespace

namespace {

TEST(W32Version, VersionWordOfTheMachine) {
  const std::pair<const char*, uint32_t> table[] = {{"3.51", 0x10000}, {"4.0", 0x20000}, {"5.0", 0x40000}, {"95", 256}};
  for (auto [version, word] : table) {
    // A new machine for each row, because the version has to be among its settings before Ready.
    // The engine's disk library is not opened here, so a small blank disk is enough.
    W32Machine m;
    vt::test::MakeSparseImage(m.Img(0), 1 << 20);
    m.machineLines += std::string("Version=") + version + "\n";
    m.Ready();
    EXPECT_EQ(osGetVersion(), word) << version;
    m.Close();
  }
}

}  // namespace
