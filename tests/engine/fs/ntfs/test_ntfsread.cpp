// Mounting NTFS 1.2 volumes that ntfs-3g filled, finding files by path
// through the directory B-trees and reading them back as ntfscat and icat
// give them; run lists as ntfsinfo lists them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/kserrtab.h"
#include "tests/engine/fs/ntfs/ntfs_engine_util.h"

namespace ntfstest {
namespace {

using vt::test::RunResult;

// The stream closes when the function returns, so the data has been handed to the file system
// before the caller starts another tool.
void WriteHostFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// fls -r -p: "r/r 64-128-2:\tdir1/file_1.txt" lines as path -> record.
std::map<std::string, uint32_t> FlsFiles(const std::string& image) {
  const RunResult r = vt::test::Run({"fls", "-r", "-p", "-u", image});
  std::map<std::string, uint32_t> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    const size_t colon = line.find(':');
    // A " * " in a line marks a deleted entry. A line without a tab or a colon has no name to
    // take, so it is passed over too.
    if (tab == std::string::npos || colon == std::string::npos || line.find(" * ") != std::string::npos) continue;
    const std::string kind = line.substr(0, 3);
    const size_t sp = line.find(' ');
    // stoul stops at the first dash, so "64-128-2:" gives record 64.
    const uint32_t frs = static_cast<uint32_t>(std::stoul(line.substr(sp + 1)));
    std::string name = line.substr(tab + 1);
    // Only the first character of the whole path is tested for '$', which also drops whatever lies
    // below a system directory such as $Extend.
    if (name.find(':') != std::string::npos || name[0] == '$') continue;  // streams, system files
    out[name] = frs;
    (void)kind;
  }
  return out;
}

// The expected contents, against which the engine's reads are compared. Each key starts with a
// slash, unlike the names FlsFiles returns.
struct Filled {
  std::map<std::string, std::string> files;  // NTFS path (slashes) -> content
};

// Fills the volume file through ntfs-3g: a resident file, files of a few
// clusters, a larger one and, with FUSE, directories of many files.
Filled Fill(const std::string& vol, const std::string& scratch, int dirFiles) {
  Filled f;
  f.files["/small.txt"] = "a resident value\n";
  // 5000 bytes take 10 clusters of 512, 3 of 2048 or 2 of 4096, with the last one partly filled in
  // each case.
  f.files["/five.bin"] = Pattern(5000, 1);
  f.files["/big.bin"] = Pattern(300 * 1024 + 7, 2);
  f.files["/Mixed Case Name.dat"] = Pattern(1234, 3);
  if (FuseWorks()) {
    Fuse m(vol, scratch + "/mnt");
    EXPECT_TRUE(m.ok());
    std::filesystem::create_directories(m / "dir1/sub");
    // The leading slash is cut off so that the name is taken relative to the mount point.
    for (auto& [path, data] : f.files) WriteHostFile(m / path.substr(1), data);
    for (int i = 0; i < dirFiles; ++i) {
      const std::string p = "/dir1/file_" + std::to_string(i) + ".txt";
      // The pattern length asked for grows by 37 bytes per file, from 0 to 5513 at i = 149, so one
      // directory mixes very short files with files of several clusters.
      f.files[p] = "file " + std::to_string(i) + "\n" + Pattern(static_cast<size_t>(i * 37), i + 10);
      WriteHostFile(m / p.substr(1), f.files[p]);
    }
    f.files["/dir1/sub/deep.bin"] = Pattern(70000, 99);
    WriteHostFile(m / "dir1/sub/deep.bin", f.files["/dir1/sub/deep.bin"]);
  } else {
    // ntfscp needs no mount but creates no directories here, so dirFiles has no effect and only
    // the four root files exist. One host file is rewritten as the source of each copy.
    for (auto& [path, data] : f.files) {
      WriteHostFile(scratch + "/src", data);
      EXPECT_EQ(vt::test::Run({"ntfscp", vol, scratch + "/src", path}).status, 0);
    }
  }
  return f;
}

// FindFile separates path parts with backslashes and refuses a forward slash, as the "\a/b" check
// below shows.
std::string Backslashes(std::string p) {
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

// The parameter is the cluster size in bytes.
class NtfsReadBack : public ::testing::TestWithParam<uint32_t> {};

// The volume is filled and checked as a plain image, then put on the machine's disk. The engine
// reads it from there, while ntfscat, fls and ntfsinfo read the plain image, so both sides must
// see the same volume.
TEST_P(NtfsReadBack, FilesByPathReadAsTheToolsGiveThem) {
  const uint32_t cs = GetParam();
  NtfsMachine m(60000);
  vt::test::NtfsImageLayout shape;
  shape.sectors = m.Sectors();
  shape.clusterSize = cs;
  const std::string vol = m.Path("vol.img");
  MakeVolume(vol, shape);
  const Filled filled = Fill(vol, m.Path(""), 150);
  ASSERT_EQ(vt::test::Run({"ntfsfix", "-n", vol}).status, 0);
  m.PutVolume(vol);
  m.Open();

  NTFS_VOLUME v(m.Part());
  ASSERT_EQ(v.Init(0, 0, 0), 0) << m.Log();
  // Bytes 8 and 9 of the volume information are the major and minor version, here 1.2.
  EXPECT_EQ(v.volInfo[8], 1);
  EXPECT_EQ(v.volInfo[9], 2);
  EXPECT_EQ(v.clusterSize, cs);
  int n = 0;
  for (const auto& [path, data] : filled.files) {
    std::string got;
    ASSERT_EQ(EngineRead(&v, Backslashes(path), &got), 0) << path;
    EXPECT_EQ(got, data) << path;
    // ntfscat on a sample: the tool's reading of what ntfs-3g wrote.
    if (n++ % 8 == 0 || path.find("/dir1/file_") != 0) {
      bool ok = false;
      EXPECT_EQ(got, NtfsCat(vol, path, &ok)) << path;
      EXPECT_TRUE(ok);
    }
  }
  // Every file sleuthkit lists is found by path, at the record it names.
  const std::string image = m.Image();
  // fls gets the bare volume and needs no offset; icat below reads the whole disk image and must
  // be told where the partition starts.
  const std::map<std::string, uint32_t> fls = FlsFiles(vol);
  if (FuseWorks()) {
    EXPECT_GE(fls.size(), 150u);
  }
  for (const auto& [name, frs] : fls) {
    uint32_t found = 0, dir = 0;
    ASSERT_EQ(v.FindFile(Backslashes(name).c_str(), &found, &dir), 0) << name;
    EXPECT_EQ(found, frs) << name;
    // fls names lack the leading slash of the keys in filled.files. The lookup also leaves out
    // directories, and the test on frs keeps the icat runs to a sample.
    if (filled.files.count("/" + name) && frs % 8 == 0) {
      const RunResult icat = vt::test::Run({"icat", "-o", std::to_string(kStart), image, std::to_string(frs)});
      std::string got;
      ASSERT_EQ(EngineRead(&v, Backslashes(name), &got), 0);
      EXPECT_EQ(got, icat.out) << name;
    }
  }
  // Names compare without regard to case; missing names are 504.
  std::string got;
  EXPECT_EQ(EngineRead(&v, "\\MIXED case NAME.DAT", &got), 0);
  uint32_t frs = 0, dir = 0;
  EXPECT_EQ(v.FindFile("\\nothere.txt", &frs, &dir), KSERR_FAT_FILE_NOT_FOUND);
  // A trailing backslash after a file name is a malformed path, not a missing file, while a lone
  // backslash is the root directory, record 5.
  EXPECT_EQ(v.FindFile("\\small.txt\\", &frs, &dir), KSERR_PATH_INVALID);
  EXPECT_EQ(v.FindFile("\\", &frs, &dir), 0);
  EXPECT_EQ(frs, 5u);
  EXPECT_EQ(v.FindFile("\\a/b", &frs, &dir), KSERR_PATH_INVALID);

  // Run lists as ntfsinfo has them: the MFT ntfs-3g grew, and a file.
  EXPECT_EQ(RunsDiff(EngineRuns(v.mftData), NtfsInfoRuns(vol, 0, "$DATA")), "");
  uint32_t bigFrs = 0;
  // EngineRead also hands back the record number, which is then used to open the $DATA attribute
  // (type 0x80) directly and list its runs.
  ASSERT_EQ(EngineRead(&v, "\\big.bin", &got, &bigFrs), 0);
  NTFS_FRS* f = nullptr;
  NTFS_ATTRIBUTE* a = nullptr;
  ASSERT_EQ(v.OpenFrsAndAttribute(bigFrs, 0x80, 0, nullptr, &f, &a), 0);
  EXPECT_EQ(RunsDiff(EngineRuns(a), NtfsInfoRuns(vol, bigFrs, "$DATA")), "");
  EXPECT_EQ(v.CloseFrsAndAttribute(&f, &a), 0);
  EXPECT_EQ(v.UnInit(), 0);
}

// At 512 bytes a 1024-byte file record spans two clusters; at 4096 four records share one.
INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsReadBack, ::testing::Values(512u, 2048u, 4096u));

// Compares a heavily fragmented file's bytes and runs. Punching the holes needs a mounted volume,
// so the test is skipped without FUSE.
TEST(NtfsRead, FragmentedFileWithAttributeListAndExtensionRecords) {
  if (!FuseWorks()) GTEST_SKIP() << "ntfs-3g cannot mount here";
  NtfsMachine m(24000);
  vt::test::NtfsImageLayout shape;
  shape.sectors = m.Sectors();
  // Small clusters and 1024-byte records: the runs outgrow the base record.
  shape.clusterSize = 512;
  const std::string vol = m.Path("vol.img");
  MakeVolume(vol, shape);
  const std::string big = Pattern(1536 * 1024, 7);
  {
    // Fill the volume with two-cluster files, free every other one, then
    // copy the big file into the holes.
    Fuse mnt(vol, m.Path("mnt"));
    ASSERT_TRUE(mnt.ok());
    std::filesystem::create_directories(mnt / "fill");
    // 800 bytes are too many for one 512-byte cluster, so each small file takes two.
    const std::string small = Pattern(800, 5);
    int made = 0;
    for (; made < 9000; ++made) {
      std::ofstream out(mnt / ("fill/f" + std::to_string(made)), std::ios::binary);
      out << small;
      // Buffered data may fail to reach the disk only at close, so the stream is closed before its
      // state is tested. A full volume ends the loop here.
      out.close();
      if (!out) break;
    }
    // The odd-numbered files stay and keep the freed pairs of clusters apart.
    for (int i = 0; i < made; i += 2) std::filesystem::remove(mnt / ("fill/f" + std::to_string(i)));
    WriteHostFile(mnt / "frag.bin", big);
  }
  ASSERT_EQ(vt::test::Run({"ntfsfix", "-n", vol}).status, 0);
  m.PutVolume(vol);
  m.Open();
  NTFS_VOLUME v(m.Part());
  ASSERT_EQ(v.Init(0, 0, 0), 0) << m.Log();
  std::string got;
  uint32_t frs = 0;
  ASSERT_EQ(EngineRead(&v, "\\frag.bin", &got, &frs), 0);
  // Compared as a bool so that a mismatch does not print two strings of 1.5 MB.
  EXPECT_EQ(got == big, true);
  NTFS_FRS* f = nullptr;
  NTFS_ATTRIBUTE* a = nullptr;
  ASSERT_EQ(v.OpenFrsAndAttribute(frs, 0x80, 0, nullptr, &f, &a), 0);
  const auto runs = EngineRuns(a);
  EXPECT_TRUE(f->flags & FRS_F_LIST_LOADED) << runs.size() << " runs";
  // The file needs 3072 clusters, which would be 1536 runs if all went into two-cluster holes. The
  // lower bound leaves room for longer free stretches.
  EXPECT_GE(runs.size(), 240u);
  EXPECT_EQ(RunsDiff(runs, NtfsInfoRuns(vol, frs, "$DATA")), "");
  EXPECT_EQ(v.CloseFrsAndAttribute(&f, &a), 0);
}

TEST(NtfsRead, DriverRecordGivesLabelAndFreeSectors) {
  NtfsMachine m(20000);
  vt::test::NtfsImageLayout shape;
  shape.sectors = m.Sectors();
  shape.clusterSize = 2048;
  shape.label = "DATA VOL";
  const std::string vol = m.Path("vol.img");
  MakeVolume(vol, shape);
  m.PutVolume(vol);
  m.Open();
  const FS_DRIVER* d = ksFindFsDriver(m.Part()->ucFsType);
  ASSERT_NE(d, nullptr);
  char label[64] = {};
  ASSERT_EQ(ksFsReadLabel(m.Part(), label, sizeof label), 0);
  EXPECT_STREQ(label, "DATA VOL");
  uint32_t freeSects = 0, files = 0;
  ASSERT_EQ(ksFsFreeSects(m.Part(), &freeSects, &files), 0);
  const RunResult info = vt::test::Run({"ntfsinfo", "-m", vol});
  const size_t at = info.out.find("Free Clusters:");
  ASSERT_NE(at, std::string::npos) << info.out;
  // "Free Clusters:" is 14 characters long, and stoull skips the blanks after it.
  const uint64_t toolFree = std::stoull(info.out.substr(at + 14));
  // A 2048-byte cluster is 4 sectors.
  EXPECT_EQ(freeSects, toolFree * 4);
  // Nothing was copied to this volume, so the count comes from formatting alone.
  EXPECT_EQ(files, 16u);
  uint32_t used = 0;
  ASSERT_EQ(ksFsUsedSects(m.Part(), &used), 0);
  // Used is the partition size less the free clusters, so sectors that belong to no cluster count
  // as used.
  EXPECT_EQ(used, m.Part()->ulSize - toolFree * 4);
}

}  // namespace
}  // namespace ntfstest
