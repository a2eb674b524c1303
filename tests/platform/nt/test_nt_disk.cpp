// The NT stand-in on machines made of sfdisk images: disk geometry and drive
// layout against sfdisk, disk and volume I/O against the image bytes, bad
// sectors, volume locks against open files, files read back with mtools,
// drive-letter links against the machine's table, and disks numbered past 9.
#include "tests/support/retext.h"

#include <gtest/gtest.h>

#include "platform/nt/ntapi.h"
#include "platform/nt/ntsysinfo.h"
#include "tests/platform/nt/nt_test_util.h"

namespace {

using namespace nttest;
using vt::test::FileSize;
using vt::test::MakeSparseImage;
using vt::test::ReadSectors;

using vt::test::RunResult;
using vt::test::Sfdisk;
using vt::test::Sh;
using vt::test::WriteFile;
using vt::test::WriteSectors;

// The image holds 2097152 sectors. At 255 x 63 = 16065 sectors a cylinder that is 130 whole
// cylinders (2088450 sectors) and 8702 sectors over, so a cylinder count that rounds up would
// differ.
constexpr uint64_t kDiskBytes = 1ull << 30;  // 130 cylinders of 255 x 63

// Two primaries (the first active FAT16), an extended partition with three
// logical drives (FAT16, NTFS type, Linux), all on cylinder boundaries.
const char* kLayout =
    "label: dos\n"
    "unit: sectors\n\n"
    "start=63, size=16002, type=6, bootable\n"
    "start=16065, size=16065, type=83\n"
    "start=32130, size=96390, type=5\n"
    "start=32193, size=16002, type=6\n"
    "start=48258, size=16002, type=7\n"
    "start=64323, size=32067, type=83\n";

// Deterministic filler that also tells sectors apart. i * 7 repeats every 256 bytes, so without
// the i >> 9 term all sectors would be equal and a transfer to the wrong one could pass. With seed
// 11, sector 0 starts with byte 11 and sector 1 with 12.
std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

// One partition as sfdisk reports it. Start and size are in sectors, and the start counts from the
// beginning of the disk, for logical drives too.
struct SfPart {
  uint64_t start = 0, size = 0;
  uint8_t type = 0;
  bool boot = false;
};

// sfdisk's own view of the image (--json), partitions in its order.
std::vector<SfPart> SfdiskParts(const std::string& image, uint32_t* id) {
  RunResult r = vt::test::Run({"sfdisk", "--json", image});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<SfPart> v;
  // The pattern relies on sfdisk printing the keys in the order node, start, size, type, bootable.
  // The type is hexadecimal without a prefix, and "bootable" appears only for active partitions,
  // hence the optional fourth group.
  const std::string part(R"re(\{\s*"node":\s*"[^"]*",\s*"start":\s*(\d+),\s*"size":\s*(\d+),\s*"type":\s*"([0-9a-fA-F]+)"(,\s*"bootable":\s*true)?)re");
  for (const auto& it : vt::test::ReAll(r.out, part)) {
    SfPart p;
    p.start = std::stoull(it[1]);
    p.size = std::stoull(it[2]);
    p.type = static_cast<uint8_t>(std::stoul(it[3], nullptr, 16));
    p.boot = it.Took(4);
    v.push_back(p);
  }
  vt::test::ReGroups m;
  // Without a match *id keeps the caller's value, so callers set it beforehand.
  if ((m = vt::test::ReSearch(r.out, R"re("id":\s*"0x([0-9a-fA-F]+)")re")))
    *id = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
  return v;
}

// Each test gets its own machine directory with a freshly partitioned disk0.img. The disk has no
// machine description until the test calls Machine, and tests that need files call Format before
// that.
class NtDisk : public testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so the tools are checked
    // before any image is made.
    for (const char* tool : {"sfdisk", "mkfs.fat", "mtype", "fsck.fat"})
      if (!vt::test::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
    image = md / "disk0.img";
    MakeSparseImage(image, kDiskBytes);
    Sfdisk(image, kLayout);
  }
  // machineLines land in the [Machine] section. diskLines follow the Image line and so belong to
  // [Disk0], unless they open a section of their own as FolderLetterIsNoVolume does with [Drives].
  void Machine(const std::string& machineLines = "", const std::string& diskLines = "") {
    md.Ini("[Machine]\nWindowsDirectory=C:\\WINNT\n" + machineLines + "[Disk0]\nImage=disk0.img\n" + diskLines);
  }
  // FAT16 in the first primary (C:) and the first logical drive (D:).
  void Format() {
    // --offset counts sectors, and the last argument counts blocks of 1 KiB: 8001 blocks are 16002
    // sectors, exactly the size of both partitions. The second drive starts at 32193, which is 63
    // sectors into the extended partition at 32130.
    for (const char* at : {"63", "32193"}) {
      RunResult r = vt::test::Run({"mkfs.fat", "-F", "16", "-s", "2", "--offset=" + std::string(at), image, "8001"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  std::string Mtype(const std::string& path, int* status = nullptr) {
    // mtools reads the image itself, starting at byte 63 * 512 = 32256 where C: begins. The result
    // therefore does not depend on the code under test.
    RunResult r = vt::test::Run({"mtype", "-i", image + "@@" + std::to_string(63 * 512), "::" + path});
    // A caller that passes status expects that the file may be missing and judges the result
    // itself. Otherwise a failing mtype fails the test.
    if (status) *status = r.status;
    else EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // Copies C: out of the image, so that the file system starts at byte 0 of a file, and checks the
  // copy. With -n fsck.fat only reports, and any finding gives a nonzero status.
  void FsckClean() {
    std::string part = md / "c.img";
    ASSERT_EQ(Sh("dd if=" + image + " of=" + part + " bs=512 skip=63 count=16002 status=none").status, 0);
    RunResult r = vt::test::Run({"fsck.fat", "-n", part});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  MachineDir md;
  std::string image;
};

// ---- geometry and layout ----

TEST_F(NtDisk, GeometryEqualsSfdisks) {
  Machine();
  RunResult r = vt::test::Run({"sfdisk", "-g", image});
  ASSERT_EQ(r.status, 0) << r.err;
  vt::test::ReGroups m;
  ASSERT_TRUE((m = vt::test::ReSearch(r.out, R"((\d+) cylinders, (\d+) heads, (\d+) sectors/track)")))
      << r.out;
  // The geometry belongs to the disk, so a handle on a partition has to give the same answer as
  // one on the whole disk.
  for (const char* name : {"\\Device\\Harddisk0\\Partition0", "\\Device\\Harddisk0\\Partition2"}) {
    HANDLE h = OpenShared(name);
    // The record is 24 bytes: cylinders (8 bytes), then media type, heads, sectors per track and
    // bytes per sector (4 bytes each). The 0xEE filling makes a field left unwritten show up.
    std::vector<uint8_t> g(24, 0xEE);
    uint64_t info = 0;
    ASSERT_EQ(Ioctl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, &g, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 24u);
    EXPECT_EQ(Le64(g, 0), std::stoull(m[1])) << name;
    EXPECT_EQ(Le32(g, 8), 12u);
    EXPECT_EQ(Le32(g, 12), std::stoul(m[2]));
    EXPECT_EQ(Le32(g, 16), std::stoul(m[3]));
    EXPECT_EQ(Le32(g, 20), 512u);
    // One byte short of the record. The request must fail as a whole and set info back from 24 to
    // 0.
    std::vector<uint8_t> small(23);
    EXPECT_EQ(Ioctl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, &small, &info), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(info, 0u);
    NtClose(h);
  }
}

TEST_F(NtDisk, DriveLayoutHasFourRecordsPerTableAndNtNumbers) {
  Machine();
  uint32_t id = 0;
  std::vector<SfPart> sf = SfdiskParts(image, &id);
  ASSERT_EQ(sf.size(), 6u);  // p1, p2, extended, three logicals

  HANDLE h = OpenShared("\\Device\\Harddisk0\\Partition0");
  // A header of 8 bytes (record count, disk signature) and 32 bytes for each record. Four tables,
  // the MBR and three extended boot records, with four slots each make 16 records, 520 bytes in
  // all.
  std::vector<uint8_t> out(8 + 32 * 16);
  uint64_t info = 0;
  ASSERT_EQ(Ioctl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, &out, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, out.size());
  ASSERT_EQ(Le32(out, 0), 16u);
  EXPECT_EQ(Le32(out, 4), id);

  // A layout record taken apart. Start and length are in bytes, hidden is in sectors.
  struct Rec {
    uint64_t start, length;
    uint32_t hidden, number;
    uint8_t type, boot, recognized, rewrite;
  };
  auto rec = [&](size_t i) {
    size_t o = 8 + 32 * i;
    return Rec{Le64(out, o), Le64(out, o + 8), Le32(out, o + 16), Le32(out, o + 20),
               out[o + 24], out[o + 25], out[o + 26], out[o + 27]};
  };
  // Compares a record with sfdisk's entry, turning its sectors into bytes. Hidden, number and
  // recognized have no counterpart in sfdisk's output, so the caller works them out.
  auto expectPart = [&](const Rec& r, const SfPart& p, uint32_t hidden, uint32_t number, bool recognized) {
    EXPECT_EQ(r.start, p.start * 512);
    EXPECT_EQ(r.length, p.size * 512);
    EXPECT_EQ(r.hidden, hidden);
    EXPECT_EQ(r.number, number);
    EXPECT_EQ(r.type, p.type);
    EXPECT_EQ(r.boot, p.boot ? 1 : 0);
    EXPECT_EQ(r.recognized, recognized ? 1 : 0);
    EXPECT_EQ(r.rewrite, 0);
  };
  // Unused slots stay in the layout as zeroed records, which keeps every table at four records and
  // makes the index arithmetic below work.
  auto expectEmpty = [&](const Rec& r) {
    EXPECT_EQ(r.start, 0u);
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(r.type, 0);
    EXPECT_EQ(r.number, 0u);
    EXPECT_EQ(r.hidden, 0u);
  };

  // The MBR: both primaries numbered 1 and 2, the container unnumbered.
  expectPart(rec(0), sf[0], 63, 1, true);
  // Type 83 gets a partition number but is not marked recognized. For a primary the hidden sectors
  // count from sector 0 and so equal its start.
  expectPart(rec(1), sf[1], 16065, 2, false);
  expectPart(rec(2), sf[2], 32130, 0, false);
  expectEmpty(rec(3));

  // Each extended boot record: its logical drive (counted from the record) and
  // the link to the next record (counted from the extended partition).
  uint64_t ebr = sf[2].start;
  // Follows the chain as the layout does. For k = 0 the record is at 32130 and its drive at 32193,
  // so hidden is 63 and the number 3. The link then leads to sector 48257, and for k = 1 the drive
  // at 48258 has hidden 1 and number 4.
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const SfPart& logical = sf[3 + k];
    EXPECT_EQ(ReadSectors(image, ebr, 1)[510], 0x55);  // really a table there
    // Numbers continue after the two primaries, and the container takes none. Record 4 + 4 * k is
    // the first slot of the k-th extended boot record, because the MBR fills records 0 to 3.
    expectPart(rec(4 + 4 * k), logical, static_cast<uint32_t>(logical.start - ebr), static_cast<uint32_t>(3 + k),
               logical.type != 0x83);
    Rec link = rec(5 + 4 * k);
    // The first two boot records have a successor. The third ends the chain, and its second slot
    // is empty.
    if (k < 2) {
      EXPECT_EQ(link.type, 0x05);
      EXPECT_EQ(link.number, 0u);
      EXPECT_EQ(link.recognized, 0);
      // The start field is absolute and hidden is relative to the extended partition, so the two
      // have to agree on the same target.
      EXPECT_EQ(link.hidden, link.start / 512 - sf[2].start);
      // The next round measures its drive from the record just found. Keeping the old value would
      // make hidden wrong from the second drive on.
      ebr = link.start / 512;
    } else {
      expectEmpty(link);
    }
    expectEmpty(rec(6 + 4 * k));
    expectEmpty(rec(7 + 4 * k));
  }

  // NT fails a buffer that cannot hold every record, writing nothing.
  std::vector<uint8_t> small(8 + 32 * 15, 0xEE);
  EXPECT_EQ(Ioctl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, &small, &info), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(info, 0u);
  EXPECT_EQ(small[0], 0xEE);
  NtClose(h);

  // The partition information of a logical volume is its layout record.
  h = OpenShared("\\Device\\Harddisk0\\Partition4");
  // sf[4] is the second logical drive although it is the fifth entry: sfdisk lists the container
  // as sf[2], which NT leaves unnumbered. That is how index 4 and partition number 4 come to match
  // here.
  std::vector<uint8_t> pi(32);
  ASSERT_EQ(Ioctl(h, IOCTL_DISK_GET_PARTITION_INFO, &pi, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 32u);
  EXPECT_EQ(Le64(pi, 0), sf[4].start * 512);
  EXPECT_EQ(Le64(pi, 8), sf[4].size * 512);
  EXPECT_EQ(Le32(pi, 20), 4u);
  EXPECT_EQ(pi[24], 0x07);
  EXPECT_EQ(pi[26], 1);
  NtClose(h);
  // ... and of the whole disk, the disk.
  h = OpenShared("\\Device\\Harddisk0\\Partition0");
  // Partition0 starts at 0, has the length of the whole image and carries number 0, which is also
  // what unnumbered records show.
  ASSERT_EQ(Ioctl(h, IOCTL_DISK_GET_PARTITION_INFO, &pi, &info), STATUS_SUCCESS);
  EXPECT_EQ(Le64(pi, 0), 0u);
  EXPECT_EQ(Le64(pi, 8), kDiskBytes);
  EXPECT_EQ(Le32(pi, 20), 0u);
  std::vector<uint8_t> none(4);
  EXPECT_EQ(Ioctl(h, 0x00070030 /* not served */, &none, &info), STATUS_INVALID_DEVICE_REQUEST);
  NtClose(h);
}

TEST_F(NtDisk, CyclicChainEndsTheLayout) {
  // The second record's link points back at the first record.
  std::vector<uint8_t> ebr2 = ReadSectors(image, 48257, 1);
  std::vector<uint8_t> ebr1 = ReadSectors(image, 32130, 1);
  // The second table entry starts at 446 + 16 and has its type in byte 4. Type 5 there confirms
  // that 48257 holds the second boot record and that it has a link to bend.
  ASSERT_EQ(ebr2[446 + 16 + 4], 0x05);
  // Bytes 8 to 11 of an entry hold the start sector, for links relative to the extended partition.
  // Zero therefore means 32130 + 0, where the chain began.
  for (int i = 0; i < 4; ++i) ebr2[446 + 16 + 8 + i] = 0;  // link start 0: the extended partition's first record
  WriteSectors(image, 48257, ebr2);
  Machine();
  HANDLE h = OpenShared("\\Device\\Harddisk0\\Partition0");
  // Room for 64 records, far more than the expected 12, so it is the loop detection and not the
  // buffer size that ends the walk.
  std::vector<uint8_t> out(8 + 32 * 64);
  ASSERT_EQ(Ioctl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, &out), STATUS_SUCCESS);
  EXPECT_EQ(Le32(out, 0), 12u);  // the MBR and the two records before the loop
  NtClose(h);
}

TEST_F(NtDisk, UnpartitionedDiskHasNoRecords) {
  // Replaces the partitioned image from SetUp with an empty one of 16 MiB, before the machine is
  // described. Its sector 0 is all zeros and holds no partition table.
  MakeSparseImage(image, 16ull << 20);
  Machine();
  HANDLE h = OpenShared("\\Device\\Harddisk0\\Partition0");
  std::vector<uint8_t> out(64, 0xEE);
  uint64_t info = 0;
  ASSERT_EQ(Ioctl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, &out, &info), STATUS_SUCCESS);
  // Success with the 8-byte header alone: a disk without a table is not an error.
  EXPECT_EQ(info, 8u);
  EXPECT_EQ(Le32(out, 0), 0u);
  NtClose(h);
}

// ---- sector I/O ----

TEST_F(NtDisk, WholeDiskTransfersAreTheImageBytes) {
  Machine();
  HANDLE h = OpenShared("\\Device\\Harddisk0\\Partition0");
  std::vector<uint8_t> data = Pattern(3 * 512, 11);
  uint64_t n = 0;
  ASSERT_EQ(Write(h, data.data(), 1536, 1000 * 512, &n), STATUS_SUCCESS);
  EXPECT_EQ(n, 1536u);
  WriteFile(md / "want.bin", std::string(data.begin(), data.end()));
  // The comparison goes through dd and cmp instead of the test helpers. The pipeline returns the
  // status of cmp, which is 0 only when both inputs are equal to the end.
  EXPECT_EQ(Sh("dd if=" + image + " bs=512 skip=1000 count=3 status=none | cmp - " + (md / "want.bin")).status, 0);

  // Reads at the current position follow one another.
  std::vector<uint8_t> a(512), b(1024);
  ASSERT_EQ(Read(h, a.data(), 512, 1000 * 512), STATUS_SUCCESS);
  // The read before it gave an explicit offset and left the position behind its data, at sector
  // 1001. These 1024 bytes are therefore sectors 1001 and 1002, the second and third of the
  // pattern.
  ASSERT_EQ(Read(h, b.data(), 1024, kAtPosition, &n), STATUS_SUCCESS);
  EXPECT_EQ(n, 1024u);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), data.begin() + 512));
  // The last sector of the disk can be read.
  const int64_t last = static_cast<int64_t>(kDiskBytes - 512);
  EXPECT_EQ(Read(h, a.data(), 512, last), STATUS_SUCCESS);

  // Nothing beyond the end, nothing unaligned, and the image never grows.
  EXPECT_EQ(Read(h, a.data(), 512, static_cast<int64_t>(kDiskBytes), &n), STATUS_END_OF_FILE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Write(h, b.data(), 1024, last), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Write(h, a.data(), 512, static_cast<int64_t>(kDiskBytes)), STATUS_END_OF_FILE);
  // Offset and length must each be a multiple of 512: first the offset is wrong, then the length.
  // The third call is aligned but lies before the start of the disk.
  EXPECT_EQ(Read(h, a.data(), 512, 100), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Read(h, a.data(), 100, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Read(h, a.data(), 512, -512), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(FileSize(image), kDiskBytes);
  NtClose(h);
}

TEST_F(NtDisk, VolumeIoIsBoundedByThePartition) {
  Machine();
  const uint64_t start = 16065, size = 16065;  // the second primary
  HANDLE h = OpenShared("\\Device\\Harddisk0\\Partition2");
  std::vector<uint8_t> data = Pattern(512, 3);
  // Offsets on a volume count from its own start. The last sector, 16064, is sector 16065 + 16064
  // = 32129 of the disk.
  const int64_t lastOff = static_cast<int64_t>((size - 1) * 512);
  ASSERT_EQ(Write(h, data.data(), 512, lastOff), STATUS_SUCCESS);
  EXPECT_EQ(ReadSectors(image, start + size - 1, 1), data);
  std::vector<uint8_t> first = Pattern(512, 9);
  ASSERT_EQ(Write(h, first.data(), 512, 0), STATUS_SUCCESS);
  EXPECT_EQ(ReadSectors(image, start, 1), first);

  // The sector behind this volume is 32130, the first extended boot record. A write that spilled
  // over would damage the chain of logical drives.
  std::vector<uint8_t> next = ReadSectors(image, start + size, 1);
  std::vector<uint8_t> two(1024);
  EXPECT_EQ(Write(h, two.data(), 1024, lastOff), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Write(h, two.data(), 512, static_cast<int64_t>(size * 512)), STATUS_END_OF_FILE);
  EXPECT_EQ(Read(h, two.data(), 512, static_cast<int64_t>(size * 512)), STATUS_END_OF_FILE);
  EXPECT_EQ(ReadSectors(image, start + size, 1), next);  // the neighbour is untouched
  EXPECT_EQ(ReadSectors(image, start + size - 1, 1), data);

  std::vector<uint8_t> pi(32);
  ASSERT_EQ(Ioctl(h, IOCTL_DISK_GET_PARTITION_INFO, &pi), STATUS_SUCCESS);
  EXPECT_EQ(Le64(pi, 0), start * 512);
  // For a primary the hidden sectors are its distance from sector 0. The type below is reported as
  // it stands in the table even though the partition is not recognized.
  EXPECT_EQ(Le32(pi, 16), 16065u);
  EXPECT_EQ(Le32(pi, 20), 2u);
  EXPECT_EQ(pi[24], 0x83);
  EXPECT_EQ(pi[26], 0);

  // The size as file information: the partition's bytes.
  IO_STATUS_BLOCK iosb;
  FILE_STANDARD_INFORMATION fsi{};
  ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &fsi, sizeof fsi, FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(fsi.EndOfFile.QuadPart, static_cast<int64_t>(size * 512));
  NtClose(h);
  EXPECT_EQ(FileSize(image), kDiskBytes);
}

TEST_F(NtDisk, ReadOnlyHandleCannotWrite) {
  Machine();
  HANDLE h = nullptr;
  ASSERT_EQ(Create("\\Device\\Harddisk0\\Partition0", GENERIC_READ, kShareRW, FILE_OPEN, 0, &h), STATUS_SUCCESS);
  std::vector<uint8_t> s(512);
  // The sharing flags allow writing, so the refusal can only come from the access asked for at the
  // open.
  EXPECT_EQ(Write(h, s.data(), 512, 0), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Read(h, s.data(), 512, 0), STATUS_SUCCESS);
  NtClose(h);
}

TEST_F(NtDisk, BadSectorsFailWithDeviceDataError) {
  // Bad sectors are numbered from the start of the disk. 16070 lies in the second primary, 5
  // sectors after its start at 16065.
  Machine("", "BadSectors=100,16070\n");
  HANDLE disk = OpenShared("\\Device\\Harddisk0\\Partition0");
  std::vector<uint8_t> buf(4 * 512);
  // Starts nonzero so that the failing read below is seen to set the count to 0.
  uint64_t n = 7;
  EXPECT_EQ(Read(disk, buf.data(), 512, 99 * 512), STATUS_SUCCESS);
  // Covers sectors 98 to 101. One bad sector in the range fails the whole transfer, and the good
  // sectors before it are not counted.
  EXPECT_EQ(Read(disk, buf.data(), 2048, 98 * 512, &n), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Write(disk, buf.data(), 512, 100 * 512), STATUS_DEVICE_DATA_ERROR);
  NtClose(disk);
  HANDLE vol = OpenShared("\\Device\\Harddisk0\\Partition2");  // starts at 16065
  EXPECT_EQ(Read(vol, buf.data(), 512, 5 * 512), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(Read(vol, buf.data(), 512, 4 * 512), STATUS_SUCCESS);
  NtClose(vol);
}

namespace {
// Builds the input record byte by byte in little-endian order: the offset in 8 bytes, then the
// length in 4. The buffer has 16 bytes, but only inLength of them are announced, which lets a
// caller present a record that is cut short.
NTSTATUS Verify(HANDLE h, int64_t offset, uint32_t length, uint32_t inLength = 12) {
  std::vector<uint8_t> in(16, 0);
  for (int i = 0; i < 8; ++i) in[i] = static_cast<uint8_t>(static_cast<uint64_t>(offset) >> (8 * i));
  for (int i = 0; i < 4; ++i) in[8 + i] = static_cast<uint8_t>(length >> (8 * i));
  IO_STATUS_BLOCK iosb;
  return ZwDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, IOCTL_DISK_VERIFY, in.data(), inLength, nullptr,
                               0);
}
}  // namespace

// The check answers as a read of the same bytes would, on the disk and on a
// volume, and takes nothing outside the device.
TEST_F(NtDisk, VerifyAnswersAsTheReadWould) {
  Machine("", "BadSectors=100,16070\n");
  const std::vector<uint8_t> mbr = ReadSectors(image, 0, 1);
  HANDLE disk = OpenShared("\\Device\\Harddisk0\\Partition0");
  HANDLE vol = OpenShared("\\Device\\Harddisk0\\Partition2");  // sectors 16065..32129
  // The volume cases sit on both sides of its end: from sector 6, 16059 sectors reach exactly
  // 16065 and one more is refused. The 4 MiB case starts at 101, just behind a bad sector. A check
  // that starts at the end of the disk gives STATUS_INVALID_PARAMETER, where a read gives
  // STATUS_END_OF_FILE.
  struct Case {
    HANDLE h;
    int64_t off;
    uint32_t len;
    NTSTATUS want;
  } cases[] = {
      {disk, 99 * 512, 512, STATUS_SUCCESS},
      {disk, 98 * 512, 2048, STATUS_DEVICE_DATA_ERROR},
      {disk, 101 * 512, 4 * 1024 * 1024, STATUS_SUCCESS},
      {disk, 0, 513, STATUS_INVALID_PARAMETER},
      {disk, 3, 512, STATUS_INVALID_PARAMETER},
      {disk, -512, 512, STATUS_INVALID_PARAMETER},
      {disk, static_cast<int64_t>(kDiskBytes) - 512, 512, STATUS_SUCCESS},
      {disk, static_cast<int64_t>(kDiskBytes), 512, STATUS_INVALID_PARAMETER},
      {vol, 5 * 512, 512, STATUS_DEVICE_DATA_ERROR},
      {vol, 6 * 512, 16059 * 512, STATUS_SUCCESS},
      {vol, 6 * 512, 16060 * 512, STATUS_INVALID_PARAMETER},
      {vol, 0, 0, STATUS_SUCCESS},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Verify(c.h, c.off, c.len), c.want) << (c.h == disk ? "disk " : "volume ") << c.off << "+" << c.len;
  EXPECT_EQ(Verify(disk, 0, 512, 11), STATUS_INVALID_PARAMETER);  // the record cut short
  NtClose(vol);
  NtClose(disk);
  EXPECT_EQ(FileSize(image), kDiskBytes);
  // Verifying must not change the disk. Sector 0 was among the places checked, so it is compared
  // with the copy taken at the start.
  EXPECT_EQ(ReadSectors(image, 0, 1), mbr);
}

TEST_F(NtDisk, UnreadableMbrFailsTheLayout) {
  // Sector 0 is the MBR, without which no layout can be built.
  Machine("", "BadSectors=0\n");
  HANDLE h = OpenShared("\\Device\\Harddisk0\\Partition0");
  std::vector<uint8_t> out(8 + 32 * 16, 0xEE);
  uint64_t info = 5;
  EXPECT_EQ(Ioctl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, &out, &info), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(info, 0u);
  std::vector<uint8_t> g(24);
  EXPECT_EQ(Ioctl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, &g), STATUS_SUCCESS);  // the geometry needs no sector
  NtClose(h);
}

// ---- volume locks ----

TEST_F(NtDisk, VolumeLockFailsWhileAFileOfItsLetterIsOpen) {
  Format();
  Machine();
  HANDLE file = nullptr;
  ASSERT_EQ(Create("\\??\\C:\\lock.txt", kRW, 0, FILE_CREATE, FILE_NON_DIRECTORY_FILE, &file), STATUS_SUCCESS);

  HANDLE vol = nullptr;
  // An open of the volume that does not share writing counts as a lock, and the open file on C:
  // stands in its way.
  EXPECT_EQ(Create("\\??\\C:", kRW, FILE_SHARE_READ, FILE_OPEN, 0, &vol), STATUS_SHARING_VIOLATION);
  // The same volume under its device name is refused too, so the check goes by the partition and
  // not by the name used.
  EXPECT_EQ(Create("\\Device\\Harddisk0\\Partition1", kRW, FILE_SHARE_READ, FILE_OPEN, 0, &vol),
            STATUS_SHARING_VIOLATION);
  // Another letter's volume is not held by it, and a shared open is no lock.
  ASSERT_EQ(Create("\\??\\D:", kRW, FILE_SHARE_READ, FILE_OPEN, 0, &vol), STATUS_SUCCESS);
  NtClose(vol);
  ASSERT_EQ(Create("\\??\\C:", kRW, kShareRW, FILE_OPEN, 0, &vol), STATUS_SUCCESS);
  NtClose(vol);

  ASSERT_EQ(NtClose(file), STATUS_SUCCESS);
  HANDLE lock = nullptr;
  // Succeeds only because the file was closed before. The lower-case letter names the same volume.
  ASSERT_EQ(Create("\\??\\c:", kRW, FILE_SHARE_READ, FILE_OPEN, 0, &lock), STATUS_SUCCESS);
  // One lock at a time, and no file opens under it.
  EXPECT_EQ(Create("\\Device\\Harddisk0\\Partition1", kRW, FILE_SHARE_READ, FILE_OPEN, 0, &vol),
            STATUS_SHARING_VIOLATION);
  // A file open under a lock gives STATUS_ACCESS_DENIED, while a second lock gives
  // STATUS_SHARING_VIOLATION.
  EXPECT_EQ(Create("\\??\\C:\\lock.txt", kRW, 0, FILE_OPEN, 0, &file), STATUS_ACCESS_DENIED);
  // \SystemRoot leads to C:\WINNT, which this test never creates. The answer is still access
  // denied and not name not found, so the lock is checked before the directory is looked up.
  EXPECT_EQ(Create("\\SystemRoot", GENERIC_READ, kShareRW, FILE_OPEN, FILE_DIRECTORY_FILE, &file),
            STATUS_ACCESS_DENIED);
  ASSERT_EQ(NtClose(lock), STATUS_SUCCESS);
  ASSERT_EQ(Create("\\??\\C:\\lock.txt", kRW, 0, FILE_OPEN, 0, &file), STATUS_SUCCESS);
  NtClose(file);
}

// ---- files ----

TEST_F(NtDisk, FileWrittenThroughTheLetterReadsBackWithMtools) {
  Format();
  Machine();
  HANDLE h = nullptr;
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(Create("\\??\\C:\\x.txt", kRW, 0, FILE_CREATE, FILE_NON_DIRECTORY_FILE, &h, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, FILE_CREATED);
  const std::string line = "hello world\r\n";
  uint64_t n = 0;
  ASSERT_EQ(Write(h, line.data(), static_cast<uint32_t>(line.size()), kAtPosition, &n), STATUS_SUCCESS);
  EXPECT_EQ(n, line.size());
  // Continues at the position the first write left, so the file has 26 bytes.
  ASSERT_EQ(Write(h, line.data(), static_cast<uint32_t>(line.size()), kAtPosition), STATUS_SUCCESS);
  EXPECT_EQ(Mtype("X.TXT"), "");  // the volume sees the change at the close
  HANDLE second = nullptr;
  // The first handle shares nothing, and X.TXT names the same file as x.txt because case does not
  // matter.
  EXPECT_EQ(Create("\\??\\C:\\X.TXT", GENERIC_READ, kShareRW, FILE_OPEN, 0, &second), STATUS_SHARING_VIOLATION);
  ASSERT_EQ(NtClose(h), STATUS_SUCCESS);
  EXPECT_EQ(Mtype("X.TXT"), line + line);
  FsckClean();

  // Read back at the current position, to the end.
  ASSERT_EQ(Create("\\Device\\Harddisk0\\Partition1\\x.txt", GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, 0, &h, &iosb),
            STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, FILE_OPENED);
  char buf[64] = {};
  ASSERT_EQ(Read(h, buf, 5, kAtPosition, &n), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // The buffer has 64 bytes but only 26 - 5 = 21 remain. A short read succeeds, and
  // STATUS_END_OF_FILE comes only when nothing is left, as in the next read.
  ASSERT_EQ(Read(h, buf, sizeof buf, kAtPosition, &n), STATUS_SUCCESS);
  EXPECT_EQ(n, 2 * line.size() - 5);
  EXPECT_EQ(Read(h, buf, sizeof buf, kAtPosition, &n), STATUS_END_OF_FILE);
  EXPECT_EQ(Write(h, buf, 1, 0), STATUS_ACCESS_DENIED);
  FILE_STANDARD_INFORMATION fsi{};
  ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &fsi, sizeof fsi, FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(fsi.EndOfFile.QuadPart, static_cast<int64_t>(2 * line.size()));
  EXPECT_EQ(fsi.Directory, 0);
  FILE_POSITION_INFORMATION pos{};
  ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &pos, sizeof pos, FilePositionInformation), STATUS_SUCCESS);
  EXPECT_EQ(pos.CurrentByteOffset.QuadPart, static_cast<int64_t>(2 * line.size()));
  // Byte 6 is the "w" of the first line, so the next read at the position starts there.
  pos.CurrentByteOffset.QuadPart = 6;
  ASSERT_EQ(ZwSetInformationFile(h, &iosb, &pos, sizeof pos, FilePositionInformation), STATUS_SUCCESS);
  ASSERT_EQ(Read(h, buf, 5, kAtPosition), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buf, 5), "world");
  ASSERT_EQ(NtClose(h), STATUS_SUCCESS);

  // Append access writes at the end whatever offset is given.
  ASSERT_EQ(Create("\\??\\C:\\x.txt", FILE_APPEND_DATA | SYNCHRONIZE, 0, FILE_OPEN, 0, &h), STATUS_SUCCESS);
  // The offset 0 would overwrite "hello", but the text has to land at byte 26 behind both lines.
  ASSERT_EQ(Write(h, "tail", 4, 0), STATUS_SUCCESS);
  ASSERT_EQ(NtClose(h), STATUS_SUCCESS);
  EXPECT_EQ(Mtype("X.TXT"), line + line + "tail");

  // The end of file can be set.
  ASSERT_EQ(Create("\\??\\C:\\x.txt", kRW, 0, FILE_OPEN, 0, &h), STATUS_SUCCESS);
  FILE_END_OF_FILE_INFORMATION eof{};
  eof.EndOfFile.QuadPart = 5;
  // Shortens the file from 30 bytes to 5. The fsck.fat run at the end also checks that the volume
  // is still consistent.
  ASSERT_EQ(ZwSetInformationFile(h, &iosb, &eof, sizeof eof, FileEndOfFileInformation), STATUS_SUCCESS);
  ASSERT_EQ(NtClose(h), STATUS_SUCCESS);
  EXPECT_EQ(Mtype("X.TXT"), "hello");
  FsckClean();
}

TEST_F(NtDisk, DispositionsFollowNt) {
  Format();
  Machine();
  HANDLE h = nullptr;
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(Create("\\??\\C:\\a.txt", kRW, 0, FILE_OPEN_IF, 0, &h, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, FILE_CREATED);
  ASSERT_EQ(Write(h, "first", 5, 0), STATUS_SUCCESS);
  NtClose(h);
  ASSERT_EQ(Create("\\??\\C:\\a.txt", kRW, 0, FILE_OPEN_IF, 0, &h, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, FILE_OPENED);
  NtClose(h);

  // The cases share one volume and run in order. a.txt keeps "first" until the FILE_OVERWRITE case
  // empties it, and c.txt must be created by FILE_OVERWRITE_IF before FILE_SUPERSEDE can replace
  // it.
  struct Case {
    const char* name;
    uint32_t disposition;
    NTSTATUS status;
    uint64_t information;
    const char* after;  // the file's text afterwards, null when it should not exist
  } cases[] = {
      {"\\??\\C:\\a.txt", FILE_CREATE, STATUS_OBJECT_NAME_COLLISION, 0, "first"},
      {"\\??\\C:\\b.txt", FILE_OPEN, STATUS_OBJECT_NAME_NOT_FOUND, 0, nullptr},
      {"\\??\\C:\\b.txt", FILE_OVERWRITE, STATUS_OBJECT_NAME_NOT_FOUND, 0, nullptr},
      {"\\??\\C:\\nodir\\b.txt", FILE_CREATE, STATUS_OBJECT_PATH_NOT_FOUND, 0, nullptr},
      {"\\??\\C:\\a.txt", FILE_OVERWRITE, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
      {"\\??\\C:\\c.txt", FILE_OVERWRITE_IF, STATUS_SUCCESS, FILE_CREATED, ""},
      {"\\??\\C:\\c.txt", FILE_SUPERSEDE, STATUS_SUCCESS, FILE_SUPERSEDED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.disposition));
    h = nullptr;
    EXPECT_EQ(Create(c.name, kRW, 0, c.disposition, 0, &h, &iosb), c.status);
    // The information value is compared only after a success, so the zeros in the failing rows are
    // not checked.
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(iosb.Information, c.information);
      NtClose(h);
    }
    std::string path = std::string(c.name).substr(7);
    for (char& ch : path)
      if (ch == '\\') ch = '/';
    int status = 0;
    std::string text = Mtype(path, &status);
    if (c.after) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(text, c.after);
    } else {
      EXPECT_NE(status, 0);
    }
  }
}

TEST_F(NtDisk, DirectoriesAndTheWindowsDirectory) {
  Format();
  Machine();
  HANDLE h = nullptr;
  IO_STATUS_BLOCK iosb;
  // The volume is freshly formatted, so the link resolves but the directory it names does not
  // exist yet.
  EXPECT_EQ(Create("\\SystemRoot", GENERIC_READ, kShareRW, FILE_OPEN, FILE_DIRECTORY_FILE, &h),
            STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(Create("\\??\\C:\\WINNT", GENERIC_READ, kShareRW, FILE_CREATE, FILE_DIRECTORY_FILE, &h, &iosb),
            STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, FILE_CREATED);
  uint8_t b[4];
  // A directory handle opens like a file handle but serves no reads.
  EXPECT_EQ(Read(h, b, 4, 0), STATUS_INVALID_DEVICE_REQUEST);
  NtClose(h);
  EXPECT_EQ(Create("\\??\\C:\\WINNT", GENERIC_READ, kShareRW, FILE_CREATE, FILE_DIRECTORY_FILE, &h),
            STATUS_OBJECT_NAME_COLLISION);

  // Written through \SystemRoot and looked up by mtools under WINNT, which shows that the link
  // leads into the directory made through C:.
  ASSERT_EQ(Create("\\SystemRoot\\win.ini", kRW, 0, FILE_CREATE, FILE_NON_DIRECTORY_FILE, &h), STATUS_SUCCESS);
  ASSERT_EQ(Write(h, "[windows]\r\n", 11, 0), STATUS_SUCCESS);
  ASSERT_EQ(NtClose(h), STATUS_SUCCESS);
  EXPECT_EQ(Mtype("WINNT/WIN.INI"), "[windows]\r\n");

  ASSERT_EQ(Create("\\SystemRoot", GENERIC_READ, kShareRW, FILE_OPEN, FILE_DIRECTORY_FILE, &h), STATUS_SUCCESS);
  FILE_STANDARD_INFORMATION fsi{};
  ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &fsi, sizeof fsi, FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(fsi.Directory, 1);
  NtClose(h);
  // The kind asked for has to match what is there: a file opened as a directory fails, and so does
  // a directory opened as a file, each with its own status.
  EXPECT_EQ(Create("\\SystemRoot\\win.ini", GENERIC_READ, kShareRW, FILE_OPEN, FILE_DIRECTORY_FILE, &h),
            STATUS_NOT_A_DIRECTORY);
  EXPECT_EQ(Create("\\SystemRoot", GENERIC_READ, kShareRW, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &h),
            STATUS_FILE_IS_A_DIRECTORY);

  // Deleted when closed, when asked for at the open.
  ASSERT_EQ(Create("\\??\\C:\\temp.txt", kRW | DELETE, 0, FILE_SUPERSEDE, FILE_DELETE_ON_CLOSE, &h), STATUS_SUCCESS);
  ASSERT_EQ(Write(h, "x", 1, 0), STATUS_SUCCESS);
  ASSERT_EQ(NtClose(h), STATUS_SUCCESS);
  int status = 0;
  // Passing status keeps Mtype from failing the test, because the file is expected to be gone.
  Mtype("TEMP.TXT", &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(Create("\\??\\C:\\temp.txt", kRW, 0, FILE_SUPERSEDE, FILE_DELETE_ON_CLOSE, &h),
            STATUS_INVALID_PARAMETER);  // without delete access
  FsckClean();
}

TEST_F(NtDisk, PartitionsWithoutFilesShowNone) {
  Format();
  Machine();
  // Both opens use FILE_OPEN_IF, which creates a missing file elsewhere. The refusal therefore
  // concerns the volume and not the missing name.
  HANDLE h = nullptr;
  // E: is the NTFS-typed logical drive: the machine shows no files on it.
  EXPECT_EQ(Create("\\??\\E:\\x.txt", kRW, 0, FILE_OPEN_IF, 0, &h), STATUS_UNRECOGNIZED_VOLUME);
  // The Linux primary has no letter at all.
  EXPECT_EQ(Create("\\Device\\Harddisk0\\Partition2\\x.txt", kRW, 0, FILE_OPEN_IF, 0, &h),
            STATUS_UNRECOGNIZED_VOLUME);
}

// ---- links ----

std::string QueryLink(const std::string& name, NTSTATUS* status = nullptr) {
  // Opens the link for queries and returns its target, or an empty string if it cannot be opened.
  // *status receives the status of the open or, if that succeeded, of the query.
  Name n(name);
  HANDLE h = nullptr;
  NTSTATUS st = ZwOpenSymbolicLinkObject(&h, SYMBOLIC_LINK_QUERY, &n.oa);
  if (status) *status = st;
  if (st != STATUS_SUCCESS) return {};
  char16_t buf[256];
  // A UNICODE_STRING counts bytes and not characters, so the 256 units of buf give a maximum
  // length of 512.
  UNICODE_STRING target{0, sizeof buf, buf};
  uint32_t len = 0;
  st = ZwQuerySymbolicLinkObject(h, &target, &len);
  NtClose(h);
  if (status) *status = st;
  EXPECT_EQ(len, target.Length);
  return Narrow(target);
}

TEST_F(NtDisk, DriveLetterLinksFollowTheMachineTable) {
  Machine();
  EXPECT_EQ(QueryLink("\\??\\C:"), "\\Device\\Harddisk0\\Partition1");
  EXPECT_EQ(QueryLink("\\DosDevices\\d:"), "\\Device\\Harddisk0\\Partition3");
  EXPECT_EQ(QueryLink("\\??\\E:"), "\\Device\\Harddisk0\\Partition4");
  EXPECT_EQ(QueryLink("\\SystemRoot"), "\\Device\\Harddisk0\\Partition1\\WINNT");
  NTSTATUS st;
  QueryLink("\\??\\F:", &st);
  EXPECT_EQ(st, STATUS_OBJECT_NAME_NOT_FOUND);

  // Too small a buffer: the length needed, nothing copied.
  Name c("\\??\\C:");
  HANDLE h = nullptr;
  ASSERT_EQ(ZwOpenSymbolicLinkObject(&h, SYMBOLIC_LINK_QUERY, &c.oa), STATUS_SUCCESS);
  // Room for 4 characters where the target has 28. The reported length is in bytes, so 56 is
  // expected, and the "z" filling shows that no part was copied.
  char16_t small[4] = {u'z', u'z', u'z', u'z'};
  UNICODE_STRING target{0, sizeof small, small};
  uint32_t len = 0;
  EXPECT_EQ(ZwQuerySymbolicLinkObject(h, &target, &len), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 2u * std::string("\\Device\\Harddisk0\\Partition1").size());
  EXPECT_EQ(target.Length, 0);
  EXPECT_EQ(small[0], u'z');
  EXPECT_EQ(ZwMakeTemporaryObject(h), STATUS_ACCESS_DENIED);  // opened for queries only
  NtClose(h);

  // A new letter for the Linux logical drive, seen by another program of the machine.
  WriteSectors(image, 64323, Pattern(512, 77));
  Name f("\\??\\F:", OBJ_CASE_INSENSITIVE | OBJ_PERMANENT);
  Name dev("\\Device\\Harddisk0\\Partition5");
  ASSERT_EQ(ZwCreateSymbolicLinkObject(&h, SYMBOLIC_LINK_ALL_ACCESS, &f.oa, &dev.us), STATUS_SUCCESS);
  NtClose(h);
  // Asks for the letter through a separate view of the machine after the creating handle was
  // closed, so the link has to be stored with the machine and not just held by this process.
  std::optional<vtm::DriveBinding> b = md.Other()->Letter('F');
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, vtm::DriveBinding::Kind::kPartition);
  EXPECT_EQ(b->disk, 0);
  EXPECT_EQ(b->startSector, 64323u);
  EXPECT_EQ(b->sectorCount, 32067u);
  EXPECT_EQ(b->partitionType, 0x83);
  EXPECT_EQ(b->ntPartitionNumber, 5);
  EXPECT_EQ(QueryLink("\\??\\F:"), "\\Device\\Harddisk0\\Partition5");
  HANDLE vol = OpenShared("\\??\\F:");
  std::vector<uint8_t> sector(512);
  ASSERT_EQ(Read(vol, sector.data(), 512, 0), STATUS_SUCCESS);
  // The letter was bound to the partition at 64323, so sector 0 of F: has to be the pattern
  // written straight into the image above.
  EXPECT_EQ(sector, Pattern(512, 77));
  NtClose(vol);
  EXPECT_EQ(ZwCreateSymbolicLinkObject(&h, SYMBOLIC_LINK_ALL_ACCESS, &f.oa, &dev.us), STATUS_OBJECT_NAME_COLLISION);

  // Removed as NT removes a permanent link: made temporary, then closed.
  Name del("\\??\\F:");
  ASSERT_EQ(ZwOpenSymbolicLinkObject(&h, DELETE, &del.oa), STATUS_SUCCESS);
  // Needs the DELETE access from the open. The query-only handle earlier was refused the same
  // call.
  ASSERT_EQ(ZwMakeTemporaryObject(h), STATUS_SUCCESS);
  EXPECT_TRUE(md.Other()->Letter('F'));  // until the last handle goes
  ASSERT_EQ(NtClose(h), STATUS_SUCCESS);
  EXPECT_FALSE(md.Other()->Letter('F'));
  QueryLink("\\??\\F:", &st);
  EXPECT_EQ(st, STATUS_OBJECT_NAME_NOT_FOUND);

  // A link made without OBJ_PERMANENT lives as long as its handle.
  Name g("\\??\\G:");
  // g has no OBJ_PERMANENT flag, unlike f, so closing this handle removes the letter without
  // ZwMakeTemporaryObject.
  ASSERT_EQ(ZwCreateSymbolicLinkObject(&h, SYMBOLIC_LINK_ALL_ACCESS, &g.oa, &dev.us), STATUS_SUCCESS);
  EXPECT_TRUE(md.Other()->Letter('G'));
  NtClose(h);
  EXPECT_FALSE(md.Other()->Letter('G'));

  // Only volumes that exist get letters; the Windows directory stays.
  Name missing("\\Device\\Harddisk0\\Partition9");
  // A partition that does not exist and the whole disk, which exists but is no volume, give
  // different errors. Neither attempt may leave the letter F behind.
  EXPECT_EQ(ZwCreateSymbolicLinkObject(&h, SYMBOLIC_LINK_ALL_ACCESS, &f.oa, &missing.us), STATUS_OBJECT_PATH_NOT_FOUND);
  Name whole("\\Device\\Harddisk0\\Partition0");
  EXPECT_EQ(ZwCreateSymbolicLinkObject(&h, SYMBOLIC_LINK_ALL_ACCESS, &f.oa, &whole.us), STATUS_OBJECT_NAME_INVALID);
  EXPECT_FALSE(md.Other()->Letter('F'));
  Name root("\\SystemRoot");
  ASSERT_EQ(ZwOpenSymbolicLinkObject(&h, SYMBOLIC_LINK_ALL_ACCESS, &root.oa), STATUS_SUCCESS);
  // This handle has every access right, so the refusal protects the link itself and is not the
  // access check seen with C: above.
  EXPECT_EQ(ZwMakeTemporaryObject(h), STATUS_ACCESS_DENIED);
  NtClose(h);
}

TEST_F(NtDisk, FolderLetterIsNoVolume) {
  ASSERT_EQ(Sh("mkdir -p " + (md / "share")).status, 0);
  WriteFile(md / "share/note.txt", "folder text");
  Machine("", "[Drives]\nP=folder:share\n");
  EXPECT_EQ(QueryLink("\\??\\P:"), "\\Device\\VtFolder\\P");
  HANDLE h = OpenShared("\\??\\P:");
  uint8_t s[512];
  // The drive letter opens, but there is no disk behind it, so sector reads and disk requests are
  // both refused as invalid for the device.
  EXPECT_EQ(Read(h, s, 512, 0), STATUS_INVALID_DEVICE_REQUEST);
  std::vector<uint8_t> g(24);
  EXPECT_EQ(Ioctl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, &g), STATUS_INVALID_DEVICE_REQUEST);
  NtClose(h);
  ASSERT_EQ(Create("\\??\\P:\\NOTE.TXT", GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, 0, &h), STATUS_SUCCESS);
  char buf[32];
  uint64_t n = 0;
  ASSERT_EQ(Read(h, buf, sizeof buf, 0, &n), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buf, n), "folder text");
  HANDLE lock = nullptr;
  // A folder letter follows the same sharing rule as a partition: NOTE.TXT is still open, so the
  // lock is refused.
  EXPECT_EQ(Create("\\??\\P:", kRW, FILE_SHARE_READ, FILE_OPEN, 0, &lock), STATUS_SHARING_VIOLATION);
  NtClose(h);
}

// ---- many disks ----

TEST(NtManyDisks, DiskNumbersPastNineWork) {
  MachineDir md;
  std::string ini = "[Machine]\nWindowsDirectory=C:\\WINNT\n";
  // Disks 0 to 10 are blank images of 16 MiB, and only disk 10 is partitioned afterwards. Its
  // partition ends below sector 16065, well within the 32768 sectors of the image.
  for (int i = 0; i < 11; ++i) {
    std::string name = "disk" + std::to_string(i) + ".img";
    MakeSparseImage(md / name, 16ull << 20);
    ini += "[Disk" + std::to_string(i) + "]\nImage=" + name + "\n";
  }
  Sfdisk(md / "disk10.img", "label: dos\nunit: sectors\n\nstart=63, size=16002, type=6\n");
  md.Ini(ini);

  SYSTEM_CONFIGURATION_INFORMATION sci{};
  ASSERT_EQ(NtQuerySystemInformation(SystemConfigurationInformation, &sci, sizeof sci, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(sci.NumberOfDisks, 11u);

  HANDLE h = OpenShared("\\Device\\Harddisk10\\Partition0");
  std::vector<uint8_t> data = Pattern(512, 42);
  // Sector 7 lies between the MBR and the partition at sector 63, so the table that is read below
  // stays intact.
  ASSERT_EQ(Write(h, data.data(), 512, 7 * 512), STATUS_SUCCESS);
  EXPECT_EQ(ReadSectors(md / "disk10.img", 7, 1), data);
  // If only the first digit of the number were read, Harddisk10 would mean disk 1 and the pattern
  // would appear in its image.
  EXPECT_EQ(ReadSectors(md / "disk1.img", 7, 1), std::vector<uint8_t>(512, 0));
  std::vector<uint8_t> layout(8 + 32 * 4);
  ASSERT_EQ(Ioctl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, &layout), STATUS_SUCCESS);
  // Byte 20 of the first record, behind the 8-byte header, is the partition number.
  EXPECT_EQ(Le32(layout, 8 + 20), 1u);
  NtClose(h);

  // The only partition of the machine is C:, on disk 10.
  EXPECT_EQ(QueryLink("\\??\\C:"), "\\Device\\Harddisk10\\Partition1");
  h = OpenShared("\\Device\\Harddisk10\\Partition1");
  ASSERT_EQ(Write(h, data.data(), 512, 0), STATUS_SUCCESS);
  EXPECT_EQ(ReadSectors(md / "disk10.img", 63, 1), data);
  NtClose(h);
  HANDLE none = nullptr;
  // 11 is the first number without a disk. 100 begins with the digits of disk 10, which exists, so
  // it would open if the number were cut after two digits.
  EXPECT_EQ(Create("\\Device\\Harddisk11\\Partition0", kRW, kShareRW, FILE_OPEN, 0, &none),
            STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(Create("\\Device\\Harddisk100\\Partition0", kRW, kShareRW, FILE_OPEN, 0, &none),
            STATUS_OBJECT_PATH_NOT_FOUND);
}

}  // namespace
