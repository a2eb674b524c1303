// Volumes of newer versions of the file systems the engine knows, made by
// today's tools (mkntfs: NTFS 3.1; mke2fs -t ext4: a journal and extents;
// mkswap: a version-1 swap area): each is listed as not supported, with the
// version named in the log, offers no operation, and every operation asked
// of it is refused with 510 and writes nothing (the image's sha256).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/disks/kslegal.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/ops/enops.h"
#include "tests/engine/bootfix/bootfix_machine.h"
#include "tests/support/test_bridge.h"

namespace {

using namespace bootfix;
using vt::test::FreeAt;
using vt::test::PartAt;
using vt::test::TestBridge;

struct Row {
  const char* what;
  std::vector<std::string> mkfs;  // the volume file's path is appended
  const char* type;               // partition type for sfdisk
  uint8_t fsType;
  const char* logged;             // what the log says of it
};

class NewerFormatTest : public BootfixMachine {};

TEST_F(NewerFormatTest, AreListedAsNotSupportedAndEveryOperationIsRefused) {
  const uint32_t size = 4 * kC - kS;
  const Row rows[] = {
      {"NTFS 3.1", {"mkntfs", "-F", "-f", "-q", "-s", "512", "-p", "63", "-H", "255", "-S", "63"}, "7", FS_NTFS,
       "NTFS version 3.1 is not supported"},
      {"ext4", {"mke2fs", "-F", "-q", "-t", "ext4", "-b", "1024"}, "83", FS_EXT2, "is not supported"},
      {"swap version 1", {"mkswap", "-f"}, "82", FS_LINUX_SWAP, "Linux swap version 1 is not supported"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (!vt::test::HaveTool(row.mkfs[0])) {
      ADD_FAILURE() << row.mkfs[0] << " not installed";
      continue;
    }
    m.Close();
    Layout(N(kS) + "," + N(size) + "," + row.type + "\n");
    const std::string vol = m.Dir() / "vol.img";
    vt::test::MakeSparseImage(vol, uint64_t{size} * 512);
    std::vector<std::string> argv = row.mkfs;
    argv.push_back(vol);
    RunResult r = vt::test::Run(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = vt::test::Run({"dd", "if=" + vol, "of=" + Img(), "bs=512", "seek=63", "conv=notrunc", "status=none"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string before = vt::test::Sha256(Img());

    ASSERT_EQ(m.Start(), 0) << m.Log();
    partition_info_tag* pi = PartAt(0, kS);
    ASSERT_NE(pi, nullptr) << m.Log();
    EXPECT_EQ(pi->ucFsType, row.fsType);
    EXPECT_TRUE(pi->ulFlags & PI_NOT_SUPPORTED) << std::hex << pi->ulFlags;
    EXPECT_FALSE(pi->ulFlags & PI_UNREADABLE);
    EXPECT_EQ(pi->ulFlags & PI_LEGAL_OPS_MASK, 0u) << std::hex << pi->ulFlags;
    EXPECT_NE(m.Log().find(row.logged), std::string::npos) << m.Log();
    {
      TestBridge bridge;
      EXPECT_EQ(enCheck(pi, 0), KSERR_FAT_VERSION);
      EXPECT_EQ(enLabel(pi, "NEWLABEL"), KSERR_FAT_VERSION);
      EXPECT_EQ(enFormat(pi, row.fsType, "FRESH", 0), KSERR_FAT_VERSION);
      EXPECT_EQ(enFormat(pi, FS_FAT, "FRESH", 0), KSERR_FAT_VERSION);
      PARTITION_LIMITS* limits = nullptr;
      EXPECT_EQ(enGetResizeLimits(pi, &limits, 0), KSERR_FAT_VERSION);
      EXPECT_EQ(limits, nullptr);
      EXPECT_EQ(enMove(pi, 6 * kC, 0), KSERR_FAT_VERSION);
      EXPECT_EQ(enRetestBadSectors(pi), KSERR_FAT_VERSION);
      partition_info_tag* free = FreeAt(vt::test::DiskAt(0), 5 * kC);
      ASSERT_NE(free, nullptr) << m.Log();
      EXPECT_EQ(enCopyPartition(pi, free, 0, 0, '*'), KSERR_FAT_VERSION);
      EXPECT_EQ(ksLegalOps(pi), 0);
      EXPECT_EQ(pi->ulFlags & PI_LEGAL_OPS_MASK, 0u);
    }
    m.Close();
    EXPECT_EQ(vt::test::Sha256(Img()), before);
    // The tools still take the volume for what it was.
    const std::string blkid = vt::test::Run({"blkid", "-p", "-O", N(uint64_t{kS} * 512), "-o", "export", Img()}).out;
    EXPECT_NE(blkid.find(row.fsType == FS_NTFS ? "TYPE=ntfs" : row.fsType == FS_EXT2 ? "TYPE=ext4" : "TYPE=swap"),
              std::string::npos)
        << blkid;
  }
}

}  // namespace
