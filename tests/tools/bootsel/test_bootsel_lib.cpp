// The boot selector's edition of the disk library, in the test's own process
// over a machine directory: sector I/O at its true 64-bit position, the eight
// drives it opens, Win32 errors turned into engine codes with their debug
// lines, a refused geometry, drive letters confirmed by volume serial numbers
// (mkfs.fat's ids), the Windows version check, the memory layer and the signal
// handlers.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksmem.h"
#include "tests/support/engine_machine.h"
#include "tests/support/fixture.h"
#include "tools/bootsel/bootlib.h"

namespace {

using vt::test::EngineOverMachine;

constexpr uint32_t kCyl = 16065;  // 255 heads x 63 sectors

bool HaveTools() {
  for (const char* t : {"sfdisk", "mkfs.fat", "dd"})
    if (!vt::test::HaveTool(t)) return false;
  return true;
}

// A FAT16 volume of `sectors` at `start` with a fixed serial number.
void MakeFat(const std::string& img, uint32_t start, uint32_t sectors, const char* id, const char* label,
             const char* fat = "16") {
  const auto r = vt::test::Run({"mkfs.fat", "-F", fat, "-i", id, "-n", label, "--offset", std::to_string(start),
                                img, std::to_string(sectors / 2)});
  ASSERT_EQ(r.status, 0) << r.err;
}

// One primary FAT16 partition of two cylinders on a fresh disk image.
void OneFatDisk(const std::string& img, const char* id, const char* label, bool active = true) {
  vt::test::MakeSparseImage(img, 4ull * kCyl * 512);
  vt::test::Sfdisk(img, std::string("start=63, size=") + std::to_string(2 * kCyl - 63) + ", type=6" +
                            (active ? ", bootable" : "") + "\n");
  MakeFat(img, 63, 2 * kCyl - 63, id, label);
}

class KsBootLib : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "sfdisk, mkfs.fat or dd missing";
    m.program = "KSBOOTNT";
  }
  EngineOverMachine m;
};

TEST_F(KsBootLib, ReadsASectorBeyondFourGigabytesWhereItIs) {
  vt::test::MakeSparseImage(m.Img(0), 8ull << 30);
  // A pattern at sector 9,000,003 (byte 4,608,001,536), planted by dd.
  const std::string pattern = m.Path("pattern");
  std::string bytes(1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  vt::test::WriteFile(pattern, bytes);
  ASSERT_EQ(vt::test::Run({"dd", "if=" + pattern, "of=" + m.Img(0), "bs=512", "seek=9000003", "conv=notrunc",
                           "status=none"})
                .status,
            0);
  ASSERT_EQ(m.Open(), 0) << m.Log();
  uint8_t buf[1024] = {};
  ASSERT_EQ(phyRead(&diDisks[0], 9000003, buf, 2), 0) << m.Log();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), sizeof buf), bytes);
  // The same bytes 4 GiB lower are not the pattern (a 32-bit offset would land there).
  uint8_t low[512] = {};
  ASSERT_EQ(phyRead(&diDisks[0], 9000003 - 8388608, low, 1), 0);
  EXPECT_NE(std::string(reinterpret_cast<char*>(low), 512), bytes.substr(0, 512));
}

TEST_F(KsBootLib, OpensTheFirstEightOfNineDrives) {
  // Every volume its own serial number, so that the letters are confirmed.
  for (int n = 0; n < 9; ++n) OneFatDisk(m.Img(n), ("1234ABC" + std::to_string(n)).c_str(), "DISK");
  ASSERT_EQ(m.Open(), 0) << m.Log();
  EXPECT_EQ(giLibDisksOpen, 8);
  int n = 0;
  disk_info_tag* d = nullptr;
  ksGetDiskInfo(&d);
  for (; d; d = d->pNext) EXPECT_EQ(d->usDiskNum, n++);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(diDisks[8].hDevice, nullptr);
}

TEST_F(KsBootLib, BadSectorsAndTransfersPastTheEndGiveTheConvertedCodes) {
  OneFatDisk(m.Img(0), "0BAD0001", "BAD");
  m.diskLines[0] = "BadSectors=" + std::to_string(3 * kCyl);
  ASSERT_EQ(m.Open(), 0) << m.Log();
  disk_info_tag* d = &diDisks[0];
  uint8_t buf[1024] = {};
  const uint32_t bad = 3 * kCyl;
  std::filesystem::remove(m.LogPath());
  ASSERT_TRUE(ksDebugOpen(m.LogPath().c_str()));
  // ERROR_CRC on reading, ERROR_WRITE_FAULT on writing.
  EXPECT_EQ(phyRead(d, bad - 1, buf, 2), 45);
  EXPECT_EQ(phyWrite(d, bad, buf, 1), 49);
  // Nothing transferred at the disk's end: no system error, the direction's fault.
  const uint32_t end = static_cast<uint32_t>(vt::test::FileSize(m.Img(0)) / 512);
  EXPECT_EQ(phyRead(d, end, buf, 1), 50);
  EXPECT_EQ(phyWrite(d, end, buf, 1), 49);
  const std::string b = std::to_string(bad), e = std::to_string(end);
  EXPECT_EQ(m.Log(), "phyRead: 1884 " + std::to_string(bad - 1) + " 2\nOS Error 23 converted to 45\n" +
                         "phyWrite: 2193 " + b + " 1\nOS Error 29 converted to 49\n" +
                         "phyRead: 1889 " + e + " 1\nphyWrite: 2199 " + e + " 1\n");
}

TEST_F(KsBootLib, Win32ErrorsConvertByTheTable) {
  ASSERT_TRUE(ksDebugOpen(m.LogPath().c_str()));
  const std::vector<std::pair<uint32_t, int>> rows = {
      {0, 0},    {1, 702}, {6, 702},  {15, 702}, {87, 702}, {111, 702}, {117, 702}, {19, 41}, {21, 44},
      {142, 44}, {23, 45}, {27, 48},  {29, 49},  {88, 49},  {30, 50},   {31, 51},   {33, 53}, {108, 53},
      {119, 40}, {167, 27}, {2, 10002}, {1314, 11314}};
  std::string want;
  for (const auto& [win32, code] : rows) {
    EXPECT_EQ(BootLibConvertError(win32), code) << win32;
    want += "OS Error " + std::to_string(win32) + " converted to " + std::to_string(code) + "\n";
  }
  EXPECT_EQ(m.Log(), want);
}

TEST_F(KsBootLib, ARefusedGeometryEndsTheListOfDisks) {
  OneFatDisk(m.Img(0), "00000010", "FIRST");
  // Less than one cylinder: no geometry the library can use.
  vt::test::MakeSparseImage(m.Img(1), 1ull << 20);
  OneFatDisk(m.Img(2), "00000012", "THIRD");
  ASSERT_EQ(m.Open(), 0) << m.Log();
  EXPECT_EQ(giLibDisksOpen, 1);
  EXPECT_EQ(diDisks[0].pNext, nullptr);
  EXPECT_NE(m.Log().find("LibOpenDisk: IOCTL.DRIVE.GEO failed 0\n"), std::string::npos) << m.Log();
}

TEST_F(KsBootLib, NoFirstDriveIsTheConvertedError) {
  m.disks = 0;
  EXPECT_EQ(m.Open(), 10002) << m.Log();  // ERROR_FILE_NOT_FOUND
  EXPECT_EQ(giLibDisksOpen, 0);
}

TEST_F(KsBootLib, TwoVolumesWithOneSerialNumberAre118) {
  // Disk 0: FAT32 (the system's C:, never one of this edition's letters) and a
  // FAT16 volume; disk 1: a FAT16 volume with the same serial number.  The
  // letter C: expected for the FAT16 volume is the FAT32 one's, and the
  // serial of D: names two volumes.
  vt::test::MakeSparseImage(m.Img(0), 12ull * kCyl * 512);
  vt::test::Sfdisk(m.Img(0), "start=63, size=" + std::to_string(8 * kCyl - 63) + ", type=c, bootable\nstart=" +
                                 std::to_string(8 * kCyl) + ", size=" + std::to_string(2 * kCyl) + ", type=6\n");
  MakeFat(m.Img(0), 63, 8 * kCyl - 63, "3232CAFE", "BIG", "32");
  MakeFat(m.Img(0), 8 * kCyl, 2 * kCyl, "5E5E0001", "ONE");
  OneFatDisk(m.Img(1), "5E5E0001", "TWO", false);
  EXPECT_EQ(m.Open(), 118) << m.Log();
  EXPECT_NE(m.Log().find("DriveLetters: Error #118, SerialNumber = 0x5E5E0001\n"), std::string::npos) << m.Log();
}

TEST_F(KsBootLib, AFat32PartitionGetsNoLetterAndTheNextTakesItsLetterBySerial) {
  vt::test::MakeSparseImage(m.Img(0), 12ull * kCyl * 512);
  vt::test::Sfdisk(m.Img(0), "start=63, size=" + std::to_string(8 * kCyl - 63) + ", type=c, bootable\nstart=" +
                                 std::to_string(8 * kCyl) + ", size=" + std::to_string(2 * kCyl) + ", type=6\n");
  MakeFat(m.Img(0), 63, 8 * kCyl - 63, "3232CAFE", "BIG", "32");
  MakeFat(m.Img(0), 8 * kCyl, 2 * kCyl, "16161616", "SMALL");
  ASSERT_EQ(m.Open(), 0) << m.Log();
  partition_info_tag* fat32 = vt::test::PartAt(0, 63);
  partition_info_tag* fat16 = vt::test::PartAt(0, 8 * kCyl);
  ASSERT_TRUE(fat32 && fat16);
  EXPECT_EQ(fat32->cDriveLetter, '*');
  // Expected as C:, which is the FAT32 volume's; found as D: by its serial.
  EXPECT_EQ(fat16->cDriveLetter, 'D');
  EXPECT_TRUE(fat16->ulFlags & PI_OS_LETTER);
  const std::string log = m.Log();
  EXPECT_NE(log.find("DriveLetters: ++ulNumNonDefault = 1 Drive C:\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DriveLetters: ulNumNonDefault = 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DriveLetters: --ulNumNonDefault = 0 Drive D:\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Letter2SerialNum: Drive D: Serial Number 16161616\n"), std::string::npos) << log;
}

TEST_F(KsBootLib, AnUnformattedPartitionIsConfirmedWithoutASerialNumber) {
  vt::test::MakeSparseImage(m.Img(0), 4ull * kCyl * 512);
  vt::test::Sfdisk(m.Img(0), "start=63, size=" + std::to_string(2 * kCyl - 63) + ", type=6, bootable\n");
  ASSERT_EQ(m.Open(), 0) << m.Log();
  partition_info_tag* pi = vt::test::PartAt(0, 63);
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ(pi->ucFsType, FS_UNFORMATTED);
  std::filesystem::remove(m.LogPath());
  ASSERT_TRUE(ksDebugOpen(m.LogPath().c_str()));
  // Q: does not exist: only the unformatted record is confirmed, unasked.
  EXPECT_TRUE(BootLibLetterConfirmed(pi, 'Q'));
  EXPECT_EQ(m.Log(), "");
  pi->ucFsType = FS_FAT;
  EXPECT_FALSE(BootLibLetterConfirmed(pi, 'Q'));
  EXPECT_NE(m.Log().find("DriveIsLocal: Q: 1\n"), std::string::npos) << m.Log();
}

TEST_F(KsBootLib, FileSystemsThatCarryALetter) {
  partition_info_tag pi{};
  struct Row {
    uint8_t fs;
    bool carries;
  };
  for (const Row r : {Row{FS_FAT, true}, Row{FS_NTFS, true}, Row{FS_HPFS, true}, Row{FS_UNFORMATTED, true},
                      Row{FS_FAT32, false}, Row{FS_EXT2, false}, Row{FS_LINUX, false}, Row{FS_FREE, false},
                      Row{FS_EXTENDED, false}, Row{0x93, false}}) {
    pi.ucFsType = r.fs;
    EXPECT_EQ(ksCanCarryDriveLetter(&pi), r.carries) << int(r.fs);
    gulLibFlags |= KSLIB_MOVE_UNKNOWN;  // switch MUP
    EXPECT_TRUE(ksCanCarryDriveLetter(&pi)) << int(r.fs);
    gulLibFlags &= ~KSLIB_MOVE_UNKNOWN;
  }
}

TEST_F(KsBootLib, WindowsOtherThanNtIsRefusedBeforeAnyDiskIsRead) {
  OneFatDisk(m.Img(0), "95959595", "W95");
  m.machineLines = "Version=95\n";
  EXPECT_EQ(m.Open(), 23) << m.Log();
  EXPECT_EQ(giLibDisksOpen, 0);
  EXPECT_EQ(m.Log().find("PhysicalDrive"), std::string::npos);
  EXPECT_EQ(m.Log().find("Disk 0:"), std::string::npos) << m.Log();
}

TEST_F(KsBootLib, FreeingAPointerNeverHandedOutIsAnError) {
  OneFatDisk(m.Img(0), "FEEDF00D", "MEM");
  ASSERT_EQ(m.Open(), 0) << m.Log();
  std::filesystem::remove(m.LogPath());
  ASSERT_TRUE(ksDebugOpen(m.LogPath().c_str()));
  int local = 0;
  void* p = &local;
  EXPECT_EQ(ksFreeMemory(&p), 6);
  EXPECT_EQ(p, &local) << "the pointer is left as it was";
  EXPECT_NE(m.Log().find("ksFreeMemory error: Bad pointer: 0x"), std::string::npos) << m.Log();
  void* q = nullptr;
  ASSERT_EQ(ksGetMemory(100, &q), 0);
  EXPECT_EQ(ksFreeMemory(&q), 0);
  EXPECT_EQ(q, nullptr);
}

TEST_F(KsBootLib, InterruptsAndTerminationRequestsAreRecordedAndDoNotEndTheProgram) {
  OneFatDisk(m.Img(0), "51651651", "SIG");
  ASSERT_EQ(m.Open(), 0) << m.Log();
  const uint32_t before = BootLibSignalsTaken();
  // Each handler sets itself up again: the second of each is taken too.
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGINT, SIGTERM}) ASSERT_EQ(std::raise(sig), 0);
  EXPECT_EQ(BootLibSignalsTaken(), before + 5);
}

TEST_F(KsBootLib, CloseAnswers33OnceARestartIsNeeded) {
  OneFatDisk(m.Img(0), "C105E000", "CLOSE");
  ASSERT_EQ(m.Open(), 0) << m.Log();
  EXPECT_EQ(ksLibClose(), 0);
  ASSERT_EQ(m.Open(), 0) << m.Log();
  ksSetRebootNeeded();
  EXPECT_EQ(ksLibClose(), 33);
}

}  // namespace
