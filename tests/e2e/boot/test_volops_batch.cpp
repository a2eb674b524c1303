// Batch files of volume operations run by autovtnt on machines made by
// ntmachine, disks laid out by sfdisk and filled by mkfs.fat and mtools.
// Judged by sfdisk (--json, --verify), fsck.fat -n on the extracted
// partition, every file against its original checksum, fatlabel, blkid and
// the batch file's mark.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/hpfs_decoder.h"
#include "tests/support/sfdisk_json.h"

namespace {

using vt::test::RunResult;
using vt::test::SfdiskPart;
using vt::test::TempDir;

// A cylinder is 8,225,280 bytes. Partition bounds below are written as multiples of it, and a
// volume at the front of a disk starts at sector 63, one track in, so its size is a whole number
// of cylinders less 63.
constexpr uint64_t kC = 16065;  // sectors per cylinder (255 x 63)
// The mtools suffix giving the byte offset of a volume inside a disk image: sector 63 times 512 is
// 32256, where C: starts on disk 0.
const std::string kCOffset = "@@32256";
// The same file under two names: this one is handed to the program, the next is for mtools. They
// have to change together, or the program runs a different file from the one PutBatch wrote.
const std::string kBatch = "C:\\WINNT\\system32\\KS_VT40.KSB";
const std::string kBatchInC = "::/WINNT/system32/KS_VT40.KSB";
// The first line of a fresh batch. After a run the rows expect the mark in its place, so a batch
// that was not processed still shows this header and fails the comparison.
const std::string kHeader = "VantorelBatch Version:4.0    FileCreated: 12/17/26 03:30:00";

std::string N(uint64_t v) { return std::to_string(v); }

// A FAT volume laid into a disk: where, what kind, and the files on it.
struct Vol {
  int disk;
  // Start and size are in 512-byte sectors counted from the start of the disk. Batch lines use
  // start plus size as the end, which is the first sector after the partition.
  uint64_t start;
  uint64_t size;
  // The partition type byte. It goes to sfdisk in hex and into the batch lines in decimal, so 0x0b
  // is "b" in one and 11 in the other.
  int type;
  int fatBits;          // 12, 16, 32; 0: zero-filled, not formatted
  int clusterSects;
  std::string label;
  std::map<std::string, uint64_t> files;  // path in the volume -> bytes
};

// The OFSTyp code of a volume. FAT12 and FAT16 share code 1; a partition left unformatted gets 16.
// The snapshot lines and the operation lines both take it from here, so they agree on what a
// partition holds.
unsigned FsOf(int fatBits) { return fatBits == 32 ? 13 : fatBits ? 1 : 16; }

// One machine in a temporary directory. The calls follow an order: Build lays out disks and files,
// PutBatch snapshots those tables into the batch file, optional edits to the registry or
// machine.ini come next, then Boot runs the program. Afterwards the images are examined with
// outside tools.
class Vm {
 public:
  explicit Vm(const std::vector<std::string>& disks) {
    dir_ = t_ / "m";
    // Disk 0 is the 3G system disk that holds C:. The sizes passed in become disks 1, 2 and so on,
    // which is why the test volumes start at disk 1.
    std::vector<std::string> argv{vt::test::BinDir() + "/ntmachine", "new", dir_, "--disk", "3G"};
    for (const auto& d : disks) {
      argv.push_back("--disk");
      argv.push_back(d);
    }
    RunResult r = vt::test::Run(argv);
    // A fatal assertion cannot be used in a constructor, so a failed ntmachine is recorded here
    // and the test goes on to Build.
    EXPECT_EQ(r.status, 0) << r.err;
  }
  std::string Img(int disk) const { return dir_ + "/disk" + N(disk) + ".img"; }
  std::string Tmp(const std::string& name) const { return t_ / name; }
  const std::string& Dir() const { return dir_; }

  // Lays out the disks' tables and writes every volume with its files.
  void Build(const std::vector<Vol>& vols) {
    std::map<int, std::string> scripts;
    // Lines are gathered per disk because sfdisk writes a whole table at once. The order of the
    // vector becomes the order of the table entries, and the checks that index the table, such as
    // [1] for P2, rely on it.
    for (const Vol& v : vols) scripts[v.disk] += N(v.start) + "," + N(v.size) + "," + Hex(v.type) + "\n";
    for (const auto& [disk, script] : scripts) vt::test::Sfdisk(Img(disk), script);
    for (const Vol& v : vols) {
      // The partition exists in the table but its sectors stay zero, which gives the FORMAT rows
      // something unformatted to work on.
      if (v.fatBits == 0) continue;
      // Made in place: mkfs.fat at the partition's offset, mtools through it.
      const std::string part = Img(v.disk) + "@@" + N(v.start * 512);
      // The units differ within this one command: --offset and -h count sectors, while the final
      // block count is in 1 KiB blocks, hence size / 2. P2 has 128520 sectors and so 64260 blocks.
      // For an odd size the last sector stays outside the file system.
      std::vector<std::string> mkfs{"mkfs.fat", "-F", N(v.fatBits), "-s", N(v.clusterSects), "-g", "255/63",
                                    "-h", N(v.start), "-n", v.label, "-i", Serial(v), "--offset", N(v.start),
                                    Img(v.disk), N(v.size / 2)};
      RunResult r = vt::test::Run(mkfs);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      for (const auto& [path, bytes] : v.files) {
        const std::string host = Tmp("file.bin");
        vt::test::WriteFile(host, Content(path, bytes));
        const size_t slash = path.rfind('/');
        // mmd makes one level at a time, so a parent has to exist first. The map's sorted order
        // provides that: DIR/B.TXT makes DIR before DIR/SUB/C.DAT needs DIR/SUB. With -D s a
        // directory that exists is skipped, as when Y is asked for twice.
        if (slash != std::string::npos) vt::test::Run({"mmd", "-D", "s", "-i", part, "::/" + path.substr(0, slash)});
        r = vt::test::Run({"mcopy", "-i", part, host, "::/" + path});
        ASSERT_EQ(r.status, 0) << r.err;
      }
    }
  }

  // The file's bytes: the same for the same path and size, every time.
  static std::string Content(const std::string& path, uint64_t bytes) {
    // Seeding from the path gives each name its own data, so files swapped or cross-linked by an
    // operation show up as differences. The checks regenerate the bytes instead of keeping copies;
    // std::hash need only be stable within one run of the test program for that.
    std::mt19937 gen(static_cast<uint32_t>(std::hash<std::string>{}(path)));
    std::string s(bytes, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
  }

  // The batch: header, the layout snapshot of every disk as sfdisk sees it
  // (FS_TYPE from `fs`, by disk and start), the operations.
  void PutBatch(const std::map<std::pair<int, uint64_t>, unsigned>& fs, const std::vector<std::string>& ops) {
    std::string text = kHeader + "\r\n\r\n";
    for (int disk = 0; disk < 8; ++disk) {
      // Images are numbered without gaps, so the first missing one ends the list.
      if (access(Img(disk).c_str(), F_OK) != 0) break;
      // A disk without a table has nothing to snapshot.
      if (vt::test::Run({"sfdisk", "--json", Img(disk)}).status != 0) continue;
      for (const SfdiskPart& p : vt::test::SfdiskJson(Img(disk))) {
        auto it = fs.find({disk, p.start});
        // Partitions not in the map get a default: FAT on the system disk, which Build's callers
        // do not describe, and the unformatted code elsewhere.
        const unsigned code = it != fs.end() ? it->second : (disk == 0 ? 1u : 16u);
        // ONum is a sector count, unlike the OEnd of the operation lines, which is an end
        // position. The figures come from the table as it stands now, so Build has to run first.
        text += "DISK_CONFIG_CHECK Drv:" + N(disk) + ", OStrt:" + N(p.start) + ", ONum:" + N(p.size) +
                ", OParTyp:" + N(p.type) + ", OFSTyp:" + N(code) + "\r\n";
      }
    }
    text += "\r\n";
    for (const auto& op : ops) text += op + "\r\n";
    const std::string host = Tmp("batch.tmp");
    vt::test::WriteFile(host, text);
    // -o overwrites an existing batch file without asking; a prompt would stall the test.
    RunResult r = vt::test::Run({"mcopy", "-o", "-i", Img(0) + kCOffset, host, kBatchInC});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string BatchFirstLine() {
    const std::string host = Tmp("batch.get");
    // Any earlier copy is removed so that a failed mcopy cannot pass off an old first line as the
    // new one.
    std::remove(host.c_str());
    vt::test::Run({"mcopy", "-n", "-i", Img(0) + kCOffset, kBatchInC, host});
    const std::string s = vt::test::ReadFile(host);
    // Without a CRLF find returns npos and the whole text is returned, which then fails the
    // comparison with the expected mark.
    return s.substr(0, s.find("\r\n"));
  }
  // Values in HKLM\SYSTEM\DISK as Windows and its program leave them.
  void PrepareDiskValues() {
    const std::string system = Tmp("SYSTEM.disk");
    std::remove(system.c_str());
    RunResult r = vt::test::Run({"mcopy", "-n", "-i", Img(0) + kCOffset, "::/WINNT/system32/config/SYSTEM", system});
    ASSERT_EQ(r.status, 0) << r.err;
    // setval 2 replaces all values of the DISK key with the two that follow, each a name and its
    // binary data. The commit writes the change to the host copy, which then has to be copied back
    // into the volume.
    r = vt::test::Run({"hivexsh", "-w", system},
                      "cd DISK\nsetval 2\nInformation\nhex:3:01,02,03,04\nVirtualInfo\nhex:3:05,06,07,08\ncommit\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = vt::test::Run({"mcopy", "-o", "-i", Img(0) + kCOffset, system, "::/WINNT/system32/config/SYSTEM"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The DISK key's "Information" value as hivexsh shows its bytes.
  std::string DiskInformation() {
    const std::string system = Tmp("SYSTEM.get");
    std::remove(system.c_str());
    vt::test::Run({"mcopy", "-n", "-i", Img(0) + kCOffset, "::/WINNT/system32/config/SYSTEM", system});
    const std::string out = vt::test::Run({"hivexsh", system}, "cd DISK\nlsval\n").out;
    const size_t at = out.find("\"Information\"=hex(3):");
    if (at == std::string::npos) return "<none>";
    const size_t from = at + 20;
    return out.substr(from, out.find('\n', from) - from);
  }
  RunResult Boot() {
    // The program finds its machine through this variable. It belongs to the whole process, so two
    // Vm objects must not boot at the same time in different threads; it is cleared again once the
    // run ends.
    setenv("VT_MACHINE", dir_.c_str(), 1);
    // The three newlines are the program's input, there to answer prompts that wait for Enter.
    RunResult r = vt::test::Run({vt::test::BinDir() + "/autovtnt", "/bat=" + kBatch}, "\n\n\n");
    unsetenv("VT_MACHINE");
    return r;
  }
  std::string Restart() const {
    // A missing record and an empty one both come back as an empty string, so callers compare with
    // "" to learn whether a restart was asked for.
    if (access((dir_ + "/restart").c_str(), F_OK) != 0) return "";
    return vt::test::ReadFile(dir_ + "/restart");
  }
  void AddIniLines(int disk, const std::string& lines) {
    std::string ini = vt::test::ReadFile(dir_ + "/machine.ini");
    // The lines go directly after the Image line, inside the disk's own section. The match is on
    // the exact text, so a change in how machine.ini is laid out stops the test at the assertion
    // instead of putting the lines under another disk.
    const std::string section = "[Disk" + N(disk) + "]\nImage=disk" + N(disk) + ".img\n";
    const size_t at = ini.find(section);
    ASSERT_NE(at, std::string::npos) << ini;
    ini.insert(at + section.size(), lines);
    vt::test::WriteFile(dir_ + "/machine.ini", ini);
  }

  // The partition copied out of its disk image.
  std::string Extract(int disk, uint64_t start, uint64_t size) {
    // The name holds disk and start but not the size, so a second extract from the same start
    // replaces the first. Partitions at sector 63 of disks 1 and 2 stay apart through the disk
    // number.
    const std::string out = Tmp("x" + N(disk) + "_" + N(start) + ".img");
    std::remove(out.c_str());
    // conv=sparse leaves holes where blocks are all zero, so mostly empty partitions take little
    // room on the host.
    RunResult r = vt::test::Sh("dd if=" + Img(disk) + " of=" + out + " bs=512 skip=" + N(start) + " count=" +
                               N(size) + " conv=sparse status=none");
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  static std::string Hex(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
  }
  static std::string Serial(const Vol& v) {
    char b[16];
    // A fixed serial per disk and start lets a check tell a source from its copy. P2 starts at
    // 128520, which is 504 times 255, so its remainder is 0 and its serial 00001100; P1 ends in
    // 3f.
    std::snprintf(b, sizeof b, "%08x", static_cast<unsigned>(0x1000 + v.disk * 0x100 + v.start % 0xFF));
    return b;
  }

 private:
  TempDir t_;
  std::string dir_;
};

// Verdicts on one extracted volume.
void ExpectSoundVolume(const std::string& part, const std::map<std::string, uint64_t>& files, const std::string& what) {
  RunResult r = vt::test::Run({"fsck.fat", "-n", part});
  // fsck.fat returns 1 even for errors it could repair, so requiring 0 rejects any inconsistency
  // it finds. -n keeps it from writing to the volume. With an empty file map this check is the
  // whole verdict.
  EXPECT_EQ(r.status, 0) << what << ": fsck.fat -n\n" << r.out << r.err;
  for (const auto& [path, bytes] : files) {
    const std::string host = part + ".file";
    std::remove(host.c_str());
    r = vt::test::Run({"mcopy", "-n", "-i", part, "::/" + path, host});
    // A fatal failure leaves only this helper; the caller carries on with its remaining checks.
    ASSERT_EQ(r.status, 0) << what << ": " << path << " " << r.err;
    // The comparison is reduced to a bool so that a mismatch prints the path and not megabytes of
    // binary data.
    EXPECT_EQ(vt::test::ReadFile(host) == Vm::Content(path, bytes), true) << what << ": " << path << " differs";
  }
}

std::string Blkid(const std::string& part, const std::string& tag) {
  // -p probes the image itself and bypasses the blkid cache, which could hold an answer from
  // before the run. A tag the volume lacks yields an empty string.
  RunResult r = vt::test::Run({"blkid", "-p", "-o", "value", "-s", tag, part});
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Fatlabel(const std::string& part) {
  RunResult r = vt::test::Run({"fatlabel", part});
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void ExpectTableSound(const std::string& img) {
  RunResult r = vt::test::Run({"sfdisk", "--verify", img});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The identity items of a line for a partition.
std::string Id(int disk, uint64_t start, uint64_t size, int type, unsigned fs, const std::string& label = "",
               unsigned cls = 1) {
  return "Drv:" + N(disk) + ", OParClas:" + N(cls) + ", OStrt:" + N(start) + ", OEnd:" + N(start + size) +
         ", OParTyp:" + N(type) + ", OFSTyp:" + N(fs) + ", ODrvLetter:*, OLabTyp:0, OLabSiz:" + N(label.size()) +
         ", OLab:" + label;
}
// The old label is left empty even for volumes that have one, such as SRC2, so these lines
// identify a partition by position, type and file system.
std::string Id(const Vol& v) { return Id(v.disk, v.start, v.size, v.type, FsOf(v.fatBits)); }

bool HaveTools() {
  // A missing tool skips the tests instead of failing them. mmd and mdir are part of mtools and
  // come with mcopy.
  for (const char* tool : {"mcopy", "mkfs.fat", "fsck.fat", "sfdisk", "fatlabel", "blkid", "dd", "hivexsh"})
    if (!vt::test::HaveTool(tool)) return false;
  return true;
}

// The two volumes most rows start from, on disk 1 (1 GiB, 130 cylinders).
const std::map<std::string, uint64_t> kFiles1 = {
    {"A.BIN", 300000}, {"DIR/B.TXT", 51234}, {"DIR/SUB/C.DAT", 1200000}, {"EMPTY.TXT", 0}};
// LAST.BIN is 12289 bytes, one more than three of P2's 4096-byte clusters, so its fourth cluster
// holds a single byte. An operation that rounds the length down or loses the tail of a chain would
// be caught by it.
const std::map<std::string, uint64_t> kFiles2 = {
    {"X.BIN", 2500000}, {"Y/Z.DAT", 777777}, {"Y/SMALL.TXT", 17}, {"LAST.BIN", 4096 * 3 + 1}};
// P1 fills cylinders 0 to 4 except for the first track; P2 fills 8 to 15. That leaves 5 to 7 free
// for moves down and everything from 16 on for growth, moves up and copies.
Vol P1() { return {1, 63, 5 * kC - 63, 6, 16, 4, "SRC1", kFiles1}; }
Vol P2() { return {1, 8 * kC, 8 * kC, 6, 16, 8, "SRC2", kFiles2}; }

// Keyed by disk and start because that is all PutBatch can match against sfdisk's list. The starts
// have to be those Build used.
std::map<std::pair<int, uint64_t>, unsigned> FsMap(const std::vector<Vol>& vols) {
  std::map<std::pair<int, uint64_t>, unsigned> m;
  for (const Vol& v : vols) m[{v.disk, v.start}] = FsOf(v.fatBits);
  return m;
}

// One machine, one batch, one boot. The rows fill the members by position, so the order here
// matters, and the last two can be left off.
struct Row {
  const char* name;
  std::vector<Vol> vols;
  // Called after Build and before the boot, with the built machine at hand, so a row can also
  // record the state of the disks at this point.
  std::function<std::vector<std::string>(Vm&)> ops;
  // After success the mark ends in a space with nothing behind it; after a failure the error and
  // the number of the operation follow. The comparison is exact, so the trailing space counts.
  std::string mark;                          // first line of the batch file afterwards
  std::function<void(Vm&, const RunResult&)> check;
  // These are added behind the system disk, so the default gives a single 1 GiB disk 1.
  std::vector<std::string> disks = {"1G"};
  bool diskValues = false;                   // the DISK key holds values, as on a machine Windows ran on
};

// googletest finds this by argument lookup and prints the row's name; otherwise it would dump the
// bytes of the struct.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// P2 moved or resized by one ADJUST line to `start`, `size`: the table says
// so, P1 is untouched, P2's volume is sound and holds every file.
Row AdjustRow(const char* name, uint64_t start, uint64_t size) {
  // A FAT16 volume below 65536 sectors is typed 0x04.
  const int type = size < 65536 ? 0x04 : 0x06;
  // The lambdas capture by value because they run long after this function has returned and its
  // parameters are gone.
  return {name,
          {P1(), P2()},
          [=](Vm&) { return std::vector<std::string>{"ADJUST " + Id(P2()) + ", NStrt:" + N(start) + ", NEnd:" + N(start + size)}; },
          "BATCH_FILE_PROCESSED ",
          [=](Vm& m, const RunResult&) {
            const Vol p1 = P1(), p2 = P2();
            // Comparing the whole table also proves that no entry was added, lost or reordered.
            EXPECT_EQ(vt::test::SfdiskJson(m.Img(1)),
                      (std::vector<SfdiskPart>{{p1.start, p1.size, 6, false}, {start, size, type, false}}));
            ExpectTableSound(m.Img(1));
            ExpectSoundVolume(m.Extract(1, p1.start, p1.size), p1.files, "P1");
            const std::string x = m.Extract(1, start, size);
            ExpectSoundVolume(x, p2.files, "P2");
            EXPECT_EQ(Fatlabel(x), "SRC2");
          }};
}

std::vector<Row> Rows() {
  std::vector<Row> rows = {
      AdjustRow("MoveDown", 6 * kC, 8 * kC),
      AdjustRow("MoveUp", 20 * kC, 8 * kC),
      AdjustRow("Grow", 8 * kC, 12 * kC),
      AdjustRow("Shrink", 8 * kC, 4 * kC),
      AdjustRow("ShrinkAndMoveDown", 6 * kC, 5 * kC),
      AdjustRow("GrowAndMoveUp", 17 * kC, 13 * kC),
  };
  // At 512 bytes per cluster the 128520 sectors give well over the 65525 clusters FAT32 needs; at
  // the old 4096 bytes there would be only about 16000. FATRootCap is 0 because a FAT32 root
  // directory is an ordinary cluster chain without a fixed capacity.
  rows.push_back({"Fat16ToFat32",
                  {P1(), P2()},
                  [](Vm&) {
                    return std::vector<std::string>{"ADJUST_FAT " + Id(P2()) + ", NStrt:" + N(8 * kC) + ", NEnd:" +
                                                    N(16 * kC) + ", FATClSiz:512, FATTyp:3, FATRootCap:0"};
                  },
                  "BATCH_FILE_PROCESSED ",
                  [](Vm& m, const RunResult&) {
                    EXPECT_EQ(vt::test::SfdiskJson(m.Img(1))[1], (SfdiskPart{8 * kC, 8 * kC, 0x0b, false}));
                    const std::string x = m.Extract(1, 8 * kC, 8 * kC);
                    EXPECT_EQ(Blkid(x, "VERSION"), "FAT32");
                    ExpectSoundVolume(x, P2().files, "P2");
                  }});
  // The second line has to describe the partition as the first one leaves it, with type 0x0b and
  // code 13, and not as it was when the batch was written. Its 4096-byte clusters bring the count
  // back into the FAT16 range.
  rows.push_back({"Fat16ToFat32AndBack",
                  {P1(), P2()},
                  [](Vm&) {
                    return std::vector<std::string>{
                        "ADJUST_FAT " + Id(P2()) + ", NStrt:" + N(8 * kC) + ", NEnd:" + N(16 * kC) +
                            ", FATClSiz:512, FATTyp:3, FATRootCap:0",
                        "ADJUST_FAT " + Id(1, 8 * kC, 8 * kC, 0x0b, 13) + ", NStrt:" + N(8 * kC) + ", NEnd:" +
                            N(16 * kC) + ", FATClSiz:4096, FATTyp:2, FATRootCap:512"};
                  },
                  "BATCH_FILE_PROCESSED ",
                  [](Vm& m, const RunResult&) {
                    EXPECT_EQ(vt::test::SfdiskJson(m.Img(1))[1], (SfdiskPart{8 * kC, 8 * kC, 0x06, false}));
                    const std::string x = m.Extract(1, 8 * kC, 8 * kC);
                    EXPECT_EQ(Blkid(x, "VERSION"), "FAT16");
                    ExpectSoundVolume(x, P2().files, "P2");
                  }});
  rows.push_back({"ClusterSize",
                  {P1(), P2()},
                  [](Vm&) {
                    return std::vector<std::string>{"ADJUST_FAT " + Id(P2()) + ", NStrt:" + N(8 * kC) + ", NEnd:" +
                                                    N(16 * kC) + ", FATClSiz:16384, FATTyp:2, FATRootCap:512"};
                  },
                  "BATCH_FILE_PROCESSED ",
                  [](Vm& m, const RunResult&) {
                    const std::string x = m.Extract(1, 8 * kC, 8 * kC);
                    RunResult r = vt::test::Run({"fsck.fat", "-nv", x});
                    // The space before the number keeps a longer figure that merely ends in 16384
                    // from matching.
                    EXPECT_NE(r.out.find(" 16384 bytes per cluster"), std::string::npos) << r.out;
                    ExpectSoundVolume(x, P2().files, "P2");
                  }});
  {
    // One cylinder is 16065 sectors, about 8 MB. FORMAT gets the same NFSTyp:1 for it as for P1,
    // so the size has to decide between FAT12 and FAT16, and the old type 0x06 has to become 0x01.
    Vol p3{1, 16 * kC, kC, 6, 0, 0, "", {}};
    Vol p4{1, 20 * kC, 40 * kC, 0x0b, 0, 0, "", {}};
    rows.push_back({"FormatFat12Fat16Fat32",
                    {P1(), P2(), p3, p4},
                    [=](Vm&) {
                      return std::vector<std::string>{
                          "FORMAT " + Id(P1()) + ", NFSTyp:1, NLabTyp:0, NLabSiz:5, NLab:FMT16, DrvLetter:*",
                          "FORMAT " + Id(p3) + ", NFSTyp:1, NLabTyp:0, NLabSiz:5, NLab:FMT12, DrvLetter:*",
                          "FORMAT " + Id(p4) + ", NFSTyp:13, NLabTyp:0, NLabSiz:5, NLab:FMT32, DrvLetter:*"};
                    },
                    "BATCH_FILE_PROCESSED ",
                    [=](Vm& m, const RunResult&) {
                      const auto t = vt::test::SfdiskJson(m.Img(1));
                      ASSERT_EQ(t.size(), 4u);
                      EXPECT_EQ(t[0].type, 0x06);
                      EXPECT_EQ(t[2].type, 0x01);
                      EXPECT_EQ(t[3].type, 0x0b);
                      ExpectTableSound(m.Img(1));
                      struct { uint64_t start, size; const char* version; const char* label; } want[] = {
                          {P1().start, P1().size, "FAT16", "FMT16"}, {p3.start, p3.size, "FAT12", "FMT12"},
                          {p4.start, p4.size, "FAT32", "FMT32"}};
                      for (const auto& w : want) {
                        const std::string x = m.Extract(1, w.start, w.size);
                        EXPECT_EQ(Blkid(x, "VERSION"), w.version) << w.label;
                        EXPECT_EQ(Fatlabel(x), w.label);
                        ExpectSoundVolume(x, {}, w.label);
                        // P1 had files before, so an empty listing shows that the format cleared
                        // the root directory and did not just relabel the volume.
                        RunResult r = vt::test::Run({"mdir", "-b", "-i", x, "::/"});
                        EXPECT_EQ(r.out, "") << w.label;
                      }
                      // P2 is left alone.
                      ExpectSoundVolume(m.Extract(1, P2().start, P2().size), P2().files, "P2");
                    }});
  }
  {
    // A FAT12/16 format asked of a partition only FAT32 fits is refused before
    // anything is written: the old volume's system area stays byte for byte,
    // and its files with it.  (Judged in place: the volume is 2 GiB.)
    Vol big{1, 63, 262 * kC - 63, 0x0c, 32, 8, "BIG", kFiles1};
    // Shared because two lambdas use it: ops fills it before the boot and check reads it
    // afterwards. A plain string captured by value would give each lambda its own copy.
    auto before = std::make_shared<std::string>();
    const uint64_t head = 20000;  // boot sectors, both FATs, the first clusters
    // The volume has 4208967 sectors. Even at 64 sectors per cluster that makes about 65700
    // clusters, more than the 65524 FAT16 can number. Its 262 cylinders do not fit on the default
    // 1 GiB disk either, hence the 3G disk at the end of the row.
    rows.push_back({"FormatThatCannotFitLeavesTheVolume",
                    {big},
                    [=](Vm& m) {
                      *before = vt::test::Sha256(m.Extract(1, big.start, head));
                      return std::vector<std::string>{"FORMAT " + Id(big) +
                                                      ", NFSTyp:1, NLabTyp:0, NLabSiz:3, NLab:NEW, DrvLetter:*"};
                    },
                    "BATCH_FILE_PROCESSED Error 2026 executing operation 1 of 1",
                    [=](Vm& m, const RunResult&) {
                      EXPECT_EQ(vt::test::SfdiskJson(m.Img(1))[0], (SfdiskPart{big.start, big.size, 0x0c, false}));
                      EXPECT_EQ(vt::test::Sha256(m.Extract(1, big.start, head)), *before);
                      const std::string img = m.Img(1) + "@@" + N(big.start * 512);
                      for (const auto& [path, bytes] : big.files) {
                        const std::string host = m.Tmp("big.file");
                        std::remove(host.c_str());
                        ASSERT_EQ(vt::test::Run({"mcopy", "-n", "-i", img, "::/" + path, host}).status, 0) << path;
                        EXPECT_TRUE(vt::test::ReadFile(host) == Vm::Content(path, bytes)) << path;
                      }
                    },
                    {"3G"}});
  }
  {
    Row convert{"ConvertToHpfs",
                {P1(), P2()},
                [](Vm&) { return std::vector<std::string>{"CONVERT " + Id(P1()) + ",  NFSTyp:7"}; },
                "BATCH_FILE_PROCESSED ",
                [](Vm& m, const RunResult&) {
                  RunResult r = vt::test::Run({"sfdisk", "--part-type", m.Img(1), "1"});
                  EXPECT_EQ(r.out.find_first_not_of(' '), r.out.find('7')) << r.out << r.err;
                  const std::string x1 = m.Extract(1, P1().start, P1().size);
                  EXPECT_EQ(Blkid(x1, "TYPE"), "hpfs");
                  EXPECT_EQ(Blkid(x1, "LABEL"), "SRC1");
                  // fsck.fat and mtools read only FAT, so the converted volume is judged by the
                  // decoder of the test support code instead of ExpectSoundVolume.
                  const hpfstest::Decoded d = hpfstest::DecodeHpfs(x1, 0, P1().size);
                  EXPECT_TRUE(d.ok()) << d.Report();
                  for (const auto& [path, bytes] : P1().files) {
                    // The decoder lists files by full path with backslashes, so DIR/SUB/C.DAT is
                    // looked up as \DIR\SUB\C.DAT.
                    std::string hp = "\\" + path;
                    std::replace(hp.begin(), hp.end(), '/', '\\');
                    // Has to be fatal: at() below throws for a missing path.
                    ASSERT_EQ(d.files.count(hp), 1u) << hp << "\n" << d.Report();
                    EXPECT_TRUE(d.files.at(hp).data == Vm::Content(path, bytes)) << hp << " differs";
                  }
                  ExpectSoundVolume(m.Extract(1, P2().start, P2().size), P2().files, "P2");
                  // The type changed: the DISK data were rebuilt.
                  EXPECT_NE(m.DiskInformation(), "01,02,03,04");
                }};
    // Set by name because the initializer above stops before the disks member and leaves its
    // default in place.
    convert.diskValues = true;
    rows.push_back(convert);
  }
  // Covers both directions: a new label on P1 and, with size 0 and no text, removal of the one on
  // P2.
  rows.push_back({"Label",
                  {P1(), P2()},
                  [](Vm&) {
                    return std::vector<std::string>{
                        "LABEL " + Id(P1()) + ", NLabTyp:0, NLabSiz:7, NLab:NEWNAME",
                        "LABEL " + Id(P2()) + ", NLabTyp:0, NLabSiz:0, NLab:"};
                  },
                  "BATCH_FILE_PROCESSED ",
                  [](Vm& m, const RunResult&) {
                    const std::string x1 = m.Extract(1, P1().start, P1().size);
                    EXPECT_EQ(Fatlabel(x1), "NEWNAME");
                    ExpectSoundVolume(x1, P1().files, "P1");
                    const std::string x2 = m.Extract(1, P2().start, P2().size);
                    EXPECT_EQ(Blkid(x2, "LABEL"), "");
                    ExpectSoundVolume(x2, P2().files, "P2");
                  }});
  rows.push_back({"CopyOnTheSameDiskLandsWhereTheLineSays",
                  {P1(), P2()},
                  [](Vm&) {
                    // The free space starts at 16 cylinders; the line asks for 22.
                    return std::vector<std::string>{"COPY " + Id(P2()) + ", DstDrv:1, DstStrt:" + N(22 * kC) +
                                                    ", DstEnd:" + N(40 * kC) + ", DrvLetter:*"};
                  },
                  "BATCH_FILE_PROCESSED ",
                  [](Vm& m, const RunResult&) {
                    const auto t = vt::test::SfdiskJson(m.Img(1));
                    ASSERT_EQ(t.size(), 3u);
                    // The target range is 18 cylinders wide, but the copy keeps the source's 8 and
                    // takes the range's first sector as its start.
                    EXPECT_EQ(t[2], (SfdiskPart{22 * kC, 8 * kC, 6, false}));
                    ExpectTableSound(m.Img(1));
                    const std::string src = m.Extract(1, P2().start, P2().size);
                    const std::string copy = m.Extract(1, 22 * kC, 8 * kC);
                    ExpectSoundVolume(src, P2().files, "source");
                    ExpectSoundVolume(copy, P2().files, "copy");
                    EXPECT_EQ(Fatlabel(copy), "SRC2");
                    // Checked on its own because a missing serial would also differ from the
                    // source's and satisfy the next line.
                    EXPECT_NE(Blkid(copy, "UUID"), "");
                    EXPECT_NE(Blkid(copy, "UUID"), Blkid(src, "UUID"));
                  }});
  // Disk 2 has no volumes in this row, so Build gives it no partition table and PutBatch writes no
  // snapshot lines for it. The copy has to create the table as well as the partition.
  rows.push_back({"CopyToAnotherDisk",
                  {P1(), P2()},
                  [](Vm&) {
                    return std::vector<std::string>{"COPY " + Id(P1()) + ", DstDrv:2, DstStrt:63, DstEnd:" +
                                                    N(30 * kC) + ", DrvLetter:*"};
                  },
                  "BATCH_FILE_PROCESSED ",
                  [](Vm& m, const RunResult& r) {
                    // The console names both disks, counted from 1.
                    EXPECT_NE(r.out.find("on Drive:2) \n    To free space on Drive:3"), std::string::npos) << r.out;
                    const auto t = vt::test::SfdiskJson(m.Img(2));
                    ASSERT_EQ(t.size(), 1u);
                    EXPECT_EQ(t[0], (SfdiskPart{63, 5 * kC - 63, 6, false}));
                    ExpectTableSound(m.Img(2));
                    const std::string src = m.Extract(1, P1().start, P1().size);
                    const std::string copy = m.Extract(2, 63, 5 * kC - 63);
                    ExpectSoundVolume(src, P1().files, "source");
                    ExpectSoundVolume(copy, P1().files, "copy");
                    EXPECT_NE(Blkid(copy, "UUID"), Blkid(src, "UUID"));
                    // From Serial: 0x1000 + 1 * 0x100 + 63 % 255 is 0x113f, which blkid prints in
                    // upper case with a dash.
                    EXPECT_EQ(Blkid(src, "UUID"), "0000-113F");  // the source keeps its own
                  },
                  {"1G", "256M"}});
  {
    // The copy of a FAT32 volume lands off the cylinder grid; cut to whole
    // cylinders it would have too few clusters for FAT32, so its resize
    // fails, and a copy that fails leaves no partition behind.
    Vol small32{1, 63, 5 * kC - 63, 0x0b, 32, 1, "SMALL32", kFiles1};
    // The source has 80262 sectors at one sector per cluster, which leaves about 79000 clusters.
    // Whole cylinders within that size come to four, or 64260 sectors, already below the 65525
    // clusters FAT32 needs before the FATs are taken off.
    rows.push_back({"CopyThatFailsLeavesNoPartition",
                    {small32},
                    [=](Vm&) {
                      return std::vector<std::string>{"COPY " + Id(small32) + ", DstDrv:1, DstStrt:" + N(30 * kC) +
                                                      ", DstEnd:" + N(60 * kC) + ", DrvLetter:*"};
                    },
                    "BATCH_FILE_PROCESSED Error 2026 executing operation 1 of 1",
                    [=](Vm& m, const RunResult&) {
                      EXPECT_EQ(vt::test::SfdiskJson(m.Img(1)),
                                (std::vector<SfdiskPart>{{small32.start, small32.size, 0x0b, false}}));
                      ExpectTableSound(m.Img(1));
                      ExpectSoundVolume(m.Extract(1, small32.start, small32.size), small32.files, "source");
                    }});
  }
  // Operations finished before the failure stay in effect and those after it are not run. The
  // fourth line is valid for P2 in its moved place, so if it did run the label would read NEVER
  // instead of SRC2.
  rows.push_back({"ThirdOperationFails",
                  {P1(), P2()},
                  [](Vm&) {
                    return std::vector<std::string>{
                        "LABEL " + Id(P1()) + ", NLabTyp:0, NLabSiz:5, NLab:FIRST",
                        "ADJUST " + Id(P2()) + ", NStrt:" + N(6 * kC) + ", NEnd:" + N(14 * kC),
                        // Nothing lies there.
                        "ADJUST " + Id(1, 100 * kC, 8 * kC, 6, 1) + ", NStrt:" + N(90 * kC) + ", NEnd:" + N(98 * kC),
                        "LABEL " + Id(1, 6 * kC, 8 * kC, 6, 1) + ", NLabTyp:0, NLabSiz:5, NLab:NEVER"};
                  },
                  "BATCH_FILE_PROCESSED Error 631 executing operation 3 of 4",
                  [](Vm& m, const RunResult& r) {
                    EXPECT_NE(r.out.find("Error 631"), std::string::npos) << r.out;
                    EXPECT_EQ(vt::test::SfdiskJson(m.Img(1)),
                              (std::vector<SfdiskPart>{{63, 5 * kC - 63, 6, false}, {6 * kC, 8 * kC, 6, false}}));
                    const std::string x1 = m.Extract(1, P1().start, P1().size);
                    EXPECT_EQ(Fatlabel(x1), "FIRST");
                    ExpectSoundVolume(x1, P1().files, "P1");
                    const std::string x2 = m.Extract(1, 6 * kC, 8 * kC);
                    EXPECT_EQ(Fatlabel(x2), "SRC2");
                    ExpectSoundVolume(x2, P2().files, "P2");
                  }});
  {
    // The files fill more than the shrink leaves: every step of the ladder
    // runs out of room, the partition is quarantined, and the program ends
    // through the restart record with the volume as it was.
    Vol full = P2();
    // This is 54,525,952 bytes. It fits the 65,802,240-byte partition together with P2's other
    // files, but three cylinders hold only 24,675,840.
    full.files["HUGE.BIN"] = 52u << 20;
    rows.push_back({"FailedResizeQuarantinesAndRestarts",
                    {P1(), full},
                    [=](Vm&) {
                      return std::vector<std::string>{"ADJUST " + Id(full) + ", NStrt:" + N(8 * kC) + ", NEnd:" +
                                                      N(11 * kC)};
                    },
                    "BATCH_FILE_PROCESSED Error 2008 executing operation 1 of 1",
                    [=](Vm& m, const RunResult&) {
                      EXPECT_NE(m.Restart(), "");
                      EXPECT_EQ(vt::test::SfdiskJson(m.Img(1))[1], (SfdiskPart{8 * kC, 8 * kC, 6, false}));
                      ExpectSoundVolume(m.Extract(1, full.start, full.size), full.files, "P2");
                    }});
  }
  return rows;
}

class VolumeBatch : public testing::TestWithParam<Row> {};

TEST_P(VolumeBatch, OneBoot) {
  if (!HaveTools()) GTEST_SKIP() << "mtools, dosfstools, sfdisk or blkid missing";
  const Row& row = GetParam();
  Vm m(row.disks);
  m.Build(row.vols);
  // An assertion inside Build returns from Build alone, so each step is followed by this check;
  // without it the program would boot a half-made machine and report misleading errors.
  if (HasFatalFailure()) return;
  // The arguments are evaluated before PutBatch starts, so row.ops sees the disks as Build left
  // them.
  m.PutBatch(FsMap(row.vols), row.ops(m));
  if (HasFatalFailure()) return;
  if (row.diskValues) m.PrepareDiskValues();
  if (HasFatalFailure()) return;
  const RunResult r = m.Boot();
  EXPECT_EQ(m.BatchFirstLine(), row.mark) << r.out << r.err;
  // Asked of every row, whether its batch succeeds or fails: the program has to leave a restart
  // record.
  EXPECT_NE(m.Restart(), "") << r.out;
  row.check(m, r);
  // The program's output is added once at the end for any kind of failure, since many of the
  // checks above do not print it.
  if (HasFailure()) ADD_FAILURE() << "transcript:\n" << r.out;
}

// The row name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Machines, VolumeBatch, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// A bad-sector retest: of two clusters marked bad, the one whose sectors the
// machine still fails stays marked; the one that reads well is free again.
TEST(VolumeBatchRetest, ClustersThatReadWellAreFreed) {
  if (!HaveTools()) GTEST_SKIP() << "mtools, dosfstools, sfdisk or blkid missing";
  Vm m({"1G"});
  const Vol p1 = P1();
  m.Build({p1, P2()});
  if (HasFatalFailure()) return;
  // P1's layout as mkfs.fat made it.
  const std::vector<uint8_t> boot = vt::test::ReadSectors(m.Img(1), p1.start, 1);
  // Fields of the FAT boot sector, little-endian: sectors per cluster at 13, reserved sectors at
  // 14, number of FATs at 16, root entries at 17, sectors per FAT at 22. The last is zero on
  // FAT32, so this layout arithmetic holds for FAT12 and FAT16.
  const uint32_t spc = boot[13];
  const uint32_t reserved = boot[14] | (boot[15] << 8);
  const uint32_t fats = boot[16];
  const uint32_t rootEntries = boot[17] | (boot[18] << 8);
  const uint32_t spf = boot[22] | (boot[23] << 8);
  // Counted from the start of the volume. Root entries take 32 bytes each, so 512 of them would
  // fill 32 sectors between the FATs and the first cluster.
  const uint32_t dataStart = reserved + fats * spf + rootEntries * 32 / 512;
  // P1's files hold about 1.55 MB, fewer than 800 clusters of 2048 bytes, so these two lie well
  // past them.
  const uint32_t stillBad = 3000, nowGood = 3001;  // free clusters past the files
  // The mark goes into every FAT; copies that disagree would be an error of their own to fsck.fat.
  for (uint32_t f = 0; f < fats; ++f) {
    const uint64_t fatSect = p1.start + reserved + f * spf;
    for (uint32_t c : {stillBad, nowGood}) {
      // FAT16 entries are two bytes. Cluster 3000 is at byte 6000, which is sector 11, offset 368,
      // and 3001 follows at 370. Both share a sector, so each round has to write it back before
      // the next one reads it.
      std::vector<uint8_t> s = vt::test::ReadSectors(m.Img(1), fatSect + c * 2 / 512, 1);
      // Stops the test if the cluster is in use, because marking it bad would cut a file's chain.
      ASSERT_EQ(s[c * 2 % 512] | (s[c * 2 % 512 + 1] << 8), 0) << c;
      // 0xFFF7 is the FAT16 mark for a bad cluster, stored low byte first.
      s[c * 2 % 512] = 0xF7;
      s[c * 2 % 512 + 1] = 0xFF;
      vt::test::WriteSectors(m.Img(1), fatSect + c * 2 / 512, s);
    }
  }
  // Clusters are numbered from 2, so cluster 3000 lies 2998 clusters into the data area. The start
  // of the partition is added because the machine counts sectors over the whole disk.
  const uint64_t badSect = p1.start + dataStart + (stillBad - 2) * spc;
  // The failing sector is the second of the cluster's four, so a retest that reads only the first
  // would wrongly free it. Cluster 3001 begins at badSect + 4 and is unaffected.
  m.AddIniLines(1, "BadSectors=" + N(badSect + 1) + "\n");
  m.PutBatch(FsMap({p1, P2()}), {"BADSECTOR_RETEST " + Id(p1)});
  const RunResult r = m.Boot();
  EXPECT_EQ(m.BatchFirstLine(), "BATCH_FILE_PROCESSED ") << r.out;
  // Both outcomes are checked in each FAT, since a retest that updated just one would leave the
  // copies different.
  for (uint32_t f = 0; f < fats; ++f) {
    const uint64_t fatSect = p1.start + reserved + f * spf;
    const std::vector<uint8_t> s = vt::test::ReadSectors(m.Img(1), fatSect + stillBad * 2 / 512, 1);
    EXPECT_EQ(s[stillBad * 2 % 512] | (s[stillBad * 2 % 512 + 1] << 8), 0xFFF7) << "FAT " << f;
    EXPECT_EQ(s[nowGood * 2 % 512] | (s[nowGood * 2 % 512 + 1] << 8), 0) << "FAT " << f;
  }
  ExpectSoundVolume(m.Extract(1, p1.start, p1.size), p1.files, "P1");
}

}  // namespace
