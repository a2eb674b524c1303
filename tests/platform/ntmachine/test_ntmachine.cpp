// ntmachine new and boot, judged by sfdisk, fsck.fat, mtools and hivex.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/engine/diskinfo/diskvalue.h"
#include "tests/support/fixture.h"

namespace {

// hivexget prints a multi-string one string a line, then an empty line.
const std::string kBootExecuteOut = "autocheck autochk *\n\n";

using vt::test::RunResult;
using vt::test::TempDir;

std::string Ntmachine() { return vt::test::BinDir() + "/ntmachine"; }

// C: of a new machine starts at sector 63.
const std::string kCOffset = "@@32256";

// Copies a file out of C: with mtools and returns its host path.
std::string CopyOut(const TempDir& t, const std::string& image, const std::string& path,
                    const std::string& name) {
  std::string out = t / name;
  // The suffix on the image name makes mtools start at byte 63 * 512 = 32256, where C: begins. The
  // -n stops mcopy from asking before it overwrites a host file.
  RunResult r = vt::test::Run({"mcopy", "-n", "-i", image + kCOffset, "::" + path, out});
  // A failed copy is recorded but does not end the test, since gtest's ASSERT macros need a
  // function that returns void. The path comes back either way.
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

TEST(NtmachineNew, LaysOutAnActiveFat16CThatTheRealToolsAccept) {
  TempDir t;
  std::string dir = t / "m";
  // The first disk is larger than the 2 GiB a FAT16 volume can have here, so C: has to be made
  // smaller than its disk.
  RunResult r = vt::test::Run({Ntmachine(), "new", dir, "--disk", "3G", "--disk", "64M"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string img = dir + "/disk0.img";
  EXPECT_EQ(vt::test::FileSize(img), 3ull << 30);
  EXPECT_EQ(vt::test::FileSize(dir + "/disk1.img"), 64ull << 20);

  // One active FAT16 primary at 63, ending on a cylinder boundary below 2 GiB.
  r = vt::test::Run({"sfdisk", "-d", img});
  ASSERT_EQ(r.status, 0) << r.err;
  // The spaces are sfdisk's own column padding and have to match exactly. 4192902 sectors are
  // 2146765824 bytes, just under 2 GiB.
  EXPECT_NE(r.out.find("start=          63, size=     4192902, type=6, bootable"), std::string::npos) << r.out;
  // A cylinder is 255 heads * 63 sectors = 16065 sectors. The partition ends at 4192965, which is
  // 261 of them.
  EXPECT_EQ((63 + 4192902) % 16065, 0u);
  EXPECT_EQ(vt::test::Run({"sfdisk", "--verify", img}).status, 0);

  // fsck.fat on the partition's own bytes.
  std::string part = t / "c.fat";
  // fsck.fat wants the file system at the start of a file, so the partition is cut out first. The
  // iflag values make skip and count mean bytes although the block size is 4 MiB, and conv=sparse
  // keeps runs of zeros from taking up disk space.
  r = vt::test::Run({"dd", "if=" + img, "of=" + part, "bs=4M", "iflag=skip_bytes,count_bytes", "skip=32256",
                     "count=" + std::to_string(4192902ull * 512), "conv=sparse", "status=none"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = vt::test::Run({"fsck.fat", "-n", part});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<uint8_t> boot = vt::test::ReadSectors(img, 63, 1);
  // The type label of a FAT16 boot sector is eight bytes at offset 54, filled up with spaces.
  EXPECT_EQ(std::string(boot.begin() + 54, boot.begin() + 62), "FAT16   ");
  // The low two bytes of the hidden sector count, little-endian. It has to equal the partition's
  // start sector.
  EXPECT_EQ(boot[28] | boot[29] << 8, 63) << "hidden sectors";

  // The Windows directory, BOOT.INI and the hives are inside C:.
  r = vt::test::Run({"mdir", "-i", img + kCOffset, "-b", "::/WINNT/system32/config"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("SYSTEM"), std::string::npos);
  EXPECT_NE(r.out.find("SOFTWARE"), std::string::npos);
  r = vt::test::Run({"mtype", "-i", img + kCOffset, "::/BOOT.INI"});
  EXPECT_NE(r.out.find("multi(0)disk(0)rdisk(0)partition(1)\\WINNT"), std::string::npos) << r.out;

  std::string system = CopyOut(t, img, "/WINNT/system32/config/SYSTEM", "SYSTEM");
  // The path names ControlSet001 because CurrentControlSet is not stored in the hive;
  // Select\Current, read next, says which set is meant.
  r = vt::test::Run({"hivexget", system, "ControlSet001\\Control\\Session Manager", "BootExecute"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kBootExecuteOut);
  r = vt::test::Run({"hivexget", system, "Select", "Current"});
  EXPECT_EQ(r.out, "1\n");
  // The DISK value a disk administrator leaves: disk 0 by its MBR signature,
  // C: at sector 63 with its letter.
  r = vt::test::Run({"hivexsh", system}, "cd DISK\nls\nlsval\n");
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> mbr = vt::test::ReadSectors(img, 0, 1);
  // The signature is little-endian at offset 440. The top byte is cast first because shifting an
  // int by 24 could run into the sign bit.
  const uint32_t signature = mbr[440] | mbr[441] << 8 | mbr[442] << 16 | static_cast<uint32_t>(mbr[443]) << 24;
  EXPECT_NE(signature, 0u);
  vt::test::DvPart c;
  c.start = 63ull * 512;
  c.length = 4192902ull * 512;
  c.letter = 'C';
  c.logical = 1;
  std::string hex;
  char b[4];
  // Builds the value that is expected and prints it as hivexsh does, two digits and a comma for
  // each byte. The comma after the last byte is removed below.
  for (uint8_t x : vt::test::DiskValue({{signature, {c}}})) {
    std::snprintf(b, sizeof b, "%02x,", x);
    hex += b;
  }
  hex.pop_back();
  EXPECT_EQ(r.out, "\"Information\"=hex(3):" + hex + "\n");

  // C: is the letter of the FAT partition.
  std::string letters = vt::test::ReadFile(dir + "/driveletters");
  EXPECT_NE(letters.find("C partition 0 63 4192902"), std::string::npos) << letters;
}

TEST(NtmachineNew, BlankMachineHasAFolderCAndEmptyDisks) {
  TempDir t;
  std::string dir = t / "m";
  RunResult r = vt::test::Run({Ntmachine(), "new", dir, "--blank", "--disk", "32M"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A first sector of zeros means no partition table and no disk signature.
  EXPECT_EQ(vt::test::ReadSectors(dir + "/disk0.img", 0, 1), std::vector<uint8_t>(512, 0));
  struct stat st;
  // C: is an ordinary host folder here, so its hive can be opened directly, without mtools.
  EXPECT_EQ(stat((dir + "/C/WINNT/system32/config/SYSTEM").c_str(), &st), 0);
  r = vt::test::Run({"hivexget", dir + "/C/WINNT/system32/config/SYSTEM", "ControlSet001\\Control\\Session Manager",
           "BootExecute"});
  EXPECT_EQ(r.out, kBootExecuteOut);
}

TEST(NtmachineNew, RefusesBadArgumentsAndLeavesExistingDirectoriesAlone) {
  TempDir t;
  // Status 2 stands for a command line that is wrong in itself, status 1 for a well-formed one
  // whose directory cannot be used.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"new", t / "a", "--disk", "12X"}, 2, "bad disk size"},
      {{"new", t / "b", "--disk", "1M"}, 2, "at least 16M"},
      {{"new", t / "c", "--frobnicate"}, 2, "unknown argument"},
      {{"boot"}, 2, "usage"},
      {{"boot", t / "nowhere"}, 1, "machine directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{Ntmachine()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = vt::test::Run(argv);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  std::string dir = t / "full";
  ASSERT_EQ(vt::test::Run({"mkdir", dir}).status, 0);
  // With a file in it the directory counts as in use: new has to fail with status 1 and leave the
  // file as it was.
  vt::test::WriteFile(dir + "/keep", "mine");
  RunResult r = vt::test::Run({Ntmachine(), "new", dir});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(vt::test::ReadFile(dir + "/keep"), "mine");
}

TEST(NtmachineBoot, FreshMachineBootsCleanlyAndReportsProgramsItLacks) {
  TempDir t;
  std::string dir = t / "m";
  ASSERT_EQ(vt::test::Run({Ntmachine(), "new", dir, "--disk", "64M"}).status, 0);
  // The hash is taken before the boot, so any write to the image shows up, even one that leaves
  // the file system valid.
  std::string before = vt::test::Sha256(dir + "/disk0.img");
  RunResult r = vt::test::Run({Ntmachine(), "boot", dir});
  // A program missing from the boot entry is reported on stderr but does not make the boot fail.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Windows has started"), std::string::npos);
  EXPECT_NE(r.err.find("no program autochk"), std::string::npos) << r.err;
  // Booting changes nothing on the disk.
  EXPECT_EQ(vt::test::Sha256(dir + "/disk0.img"), before);
}

// A stand-in boot program that asks for a restart every time it runs, through
// the machine's restart record, and counts its runs.
void WriteRestartingProgram(const std::string& dir) {
  std::string path = dir + "/autovtnt";
  // Each run adds a line to runs and compares the count with limit. Up to the limit it writes the
  // restart record; past it, it exits with 0 and writes none. With a limit of 3, runs one to three
  // ask for a restart and the fourth does not.
  vt::test::WriteFile(path,
                      "#!/bin/sh\n"
                      "echo run >> \"$VT_MACHINE/runs\"\n"
                      "[ \"$(wc -l < \"$VT_MACHINE/runs\")\" -le \"$(cat \"$VT_MACHINE/limit\")\" ] || exit 0\n"
                      "printf 'who=autovtnt\\nhow=test\\n' > \"$VT_MACHINE/restart\"\n");
  // Without the execute bit the script could not be started as a program.
  chmod(path.c_str(), 0755);
}

// The ASSERTs in here only leave this function. The caller goes on after a failure, which is still
// recorded.
void SetBootExecute(const TempDir& t, const std::string& dir, const std::string& entry) {
  std::string img = dir + "/disk0.img";
  // hivexsh needs a host file, so the hive is copied out, edited and copied back over the
  // original.
  std::string system = CopyOut(t, img, "/WINNT/system32/config/SYSTEM", "SYSTEM.edit");
  // hivexsh -w with setval: key, value count, then name and typed data; a
  // REG_MULTI_SZ goes in as hex UTF-16LE with two terminators.
  std::string hex;
  char b[8];
  for (char c : entry) {
    // Each ASCII character becomes two bytes, low byte first: 'a' is written as 61,00. The cast
    // keeps a negative char from printing as eight digits.
    std::snprintf(b, sizeof b, "%02x,00,", static_cast<unsigned char>(c));
    hex += b;
  }
  // The first zero unit ends the string and the second ends the list.
  hex += "00,00,00,00";
  // setval replaces all values of the key, so BootExecute is the only one left in Session Manager.
  // Nothing reaches the file without the commit.
  RunResult r = vt::test::Run({"hivexsh", "-w", system},
                              "cd ControlSet001\\Control\\Session Manager\nsetval 1\nBootExecute\nhex:7:" + hex +
                                  "\ncommit\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = vt::test::Run({"mcopy", "-o", "-i", img + kCOffset, system, "::/WINNT/system32/config/SYSTEM"});
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(NtmachineBoot, RunsAutovtntEntriesAgainAfterEachRestartUpToTheLimit) {
  TempDir t;
  std::string dir = t / "m";
  ASSERT_EQ(vt::test::Run({Ntmachine(), "new", dir}).status, 0);
  std::string bin = t / "bin";
  ASSERT_EQ(vt::test::Run({"mkdir", bin}).status, 0);
  WriteRestartingProgram(bin);
  SetBootExecute(t, dir, "autocheck autovtnt /bat=C:\\WINNT\\system32\\KS_VT40.KSB");
  setenv("VT_NATIVE_DIR", bin.c_str(), 1);

  // Three restarts, then the program lets Windows start.
  vt::test::WriteFile(dir + "/limit", "3\n");
  RunResult r = vt::test::Run({Ntmachine(), "boot", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  // One first run and three restarts make four lines.
  EXPECT_EQ(vt::test::ReadFile(dir + "/runs"), "run\nrun\nrun\nrun\n");
  EXPECT_NE(r.out.find("Windows has started"), std::string::npos);

  // A program that always restarts is stopped after 8 restarts.
  unlink((dir + "/runs").c_str());
  vt::test::WriteFile(dir + "/limit", "1000\n");
  r = vt::test::Run({Ntmachine(), "boot", dir});
  unsetenv("VT_NATIVE_DIR");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("more than 8 restarts"), std::string::npos) << r.err;
  // The first run and eight restarts are nine runs, each adding the four bytes of "run" and a
  // newline. The ninth request for a restart is the one refused.
  EXPECT_EQ(vt::test::ReadFile(dir + "/runs").size(), 9 * 4u);
}

}  // namespace

namespace {

uint32_t MbrSignature(const std::string& image) {
  std::vector<uint8_t> mbr = vt::test::ReadSectors(image, 0, 1);
  return mbr[440] | mbr[441] << 8 | mbr[442] << 16 | static_cast<uint32_t>(mbr[443]) << 24;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string hex;
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The comma goes before every byte but the first, so none is left at the end for hivexsh to
    // trip over.
    std::snprintf(b, sizeof b, i ? ",%02x" : "%02x", bytes[i]);
    hex += b;
  }
  return hex;
}

TEST(NtmachineBoot, KeepsTheLettersThatTheDiskDataNames) {
  TempDir t;
  std::string dir = t / "m";
  ASSERT_EQ(vt::test::Run({Ntmachine(), "new", dir, "--disk", "64M", "--disk", "64M"}).status, 0);
  // A FAT partition on disk 1: NT would call it D: by itself.
  std::string disk1 = dir + "/disk1.img";
  vt::test::Sfdisk(disk1, "label: dos\nstart=63, size=64197, type=6\n");
  // This boot gives the new partition its default letter, so the K: found later can only come from
  // the edited DISK value.
  ASSERT_EQ(vt::test::Run({Ntmachine(), "boot", dir}).status, 0);
  EXPECT_NE(vt::test::ReadFile(dir + "/driveletters").find("D partition 1 63 64197"), std::string::npos);

  // The DISK data names it K: and keeps C: where it is.
  using vt::test::DvDisk;
  std::vector<DvDisk> disks(2);
  disks[0].signature = MbrSignature(dir + "/disk0.img");
  disks[1].signature = MbrSignature(disk1);
  // The DISK value identifies a disk by its MBR signature, so with a zero or two equal ones the
  // letters could not be matched to their disks.
  ASSERT_NE(disks[0].signature, 0u);
  ASSERT_NE(disks[1].signature, disks[0].signature);
  uint64_t cSectors = 0;
  {
    std::string letters = vt::test::ReadFile(dir + "/driveletters");
    size_t at = letters.find("C partition 0 63 ");
    ASSERT_NE(at, std::string::npos) << letters;
    // The text searched for is 17 characters long, so the sector count starts right behind it, and
    // stoull stops at the first character that is not a digit.
    cSectors = std::stoull(letters.substr(at + 17));
  }
  // The table counts in sectors but the DISK value in bytes, hence the factor of 512 on start and
  // length.
  disks[0].parts.push_back({63 * 512, cSectors * 512, 'C'});
  disks[1].parts.push_back({63 * 512, 64197ull * 512, 'K'});
  std::string img = dir + "/disk0.img";
  std::string system = CopyOut(t, img, "/WINNT/system32/config/SYSTEM", "SYSTEM.disk");
  // The value is written as type 3, REG_BINARY. As with any setval, it replaces whatever DISK held
  // before.
  RunResult r = vt::test::Run({"hivexsh", "-w", system},
                              "cd DISK\nsetval 1\nInformation\nhex:3:" + Hex(vt::test::DiskValue(disks)) +
                                  "\ncommit\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(vt::test::Run({"mcopy", "-o", "-i", img + kCOffset, system, "::/WINNT/system32/config/SYSTEM"}).status, 0);

  r = vt::test::Run({Ntmachine(), "boot", dir});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string letters = vt::test::ReadFile(dir + "/driveletters");
  EXPECT_NE(letters.find("K partition 1 63 64197"), std::string::npos) << letters;
  EXPECT_NE(letters.find("C partition 0 63 "), std::string::npos) << letters;
  // The partition has moved from D: to K:, so its old letter must be gone and not listed beside
  // the new one.
  EXPECT_EQ(letters.find("D partition"), std::string::npos) << letters;
}

}  // namespace
