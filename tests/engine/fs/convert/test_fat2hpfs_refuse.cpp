// What the conversion refuses leaves every byte of the disk as it was: a
// compressed-volume host, an unreadable last sector, a volume too full,
// 64 KB clusters, FAT32, and FAT errors that fsck.fat -n reports as well.
#include <gtest/gtest.h>

#include "engine/core/kernel/kserror.h"
#include "tests/engine/fs/fat/fat_image.h"
#include "tests/engine/fs/convert/f2h_util.h"

namespace {

using namespace f2h;
using fatvoltest::Files;

// Runs the conversion and expects `code` with the disk image unchanged.
void ExpectRefused(FatDisk& d, int code, const std::string& keys = "") {
  d.Open(keys);
  d.m->Close();
  const std::string before = vt::test::Sha256(d.m->Image());
  d.m->Open(keys);
  EXPECT_EQ(ConvertToHpfs(d.m->Part()), code) << d.m->Log();
  d.m->Close();
  EXPECT_EQ(vt::test::Sha256(d.m->Image()), before) << "the disk changed";
}

Files Some() { return {{"::A.BIN", Pattern(7000, 1)}, {"::DIR/B.TXT", "bee"}, {"::C.BIN", Pattern(3000, 2)}}; }

TEST(FatToHpfsRefuse, CompressedVolumeHost) {
  FatDisk d(40000, {"-F", "16", "-s", "4"});
  Files f = Some();
  f["::STACVOL.DSK"] = Pattern(4000, 3);
  d.Fill(f);
  ExpectRefused(d, KSERR_HPFS_STAC_VOLUME);
}

TEST(FatToHpfsRefuse, UnreadableLastSector) {
  FatDisk d(40000, {"-F", "16", "-s", "4"});
  d.Fill(Some());
  d.Open();
  const uint64_t last = 63 + d.PartSectors() - 1;
  d.m->Close();
  ExpectRefused(d, KSERR_KS_SECTOR_NOT_CREATED, "BadSectors=" + std::to_string(last));
}

TEST(FatToHpfsRefuse, TooFull) {
  FatDisk d(4000, {"-F", "12", "-s", "1"});
  // Leaves fewer free sectors than the HPFS structures need.
  d.Fill({{"::BIG.BIN", Pattern(1900 * 512, 4)}, {"::BIG2.BIN", Pattern(1880 * 512, 5)}});
  ExpectRefused(d, KSERR_NO_DISK_SPACE);
}

TEST(FatToHpfsRefuse, SixtyFourKilobyteClusters) {
  FatDisk d(540000, {"-F", "16", "-s", "128"});
  d.Fill(Some());
  ExpectRefused(d, KSERR_FAT_CLUSTER_TOO_BIG);
}

TEST(FatToHpfsRefuse, Fat32) {
  FatDisk d(140000, {"-F", "32", "-s", "1"}, 0x0B);
  d.Fill(Some());
  ExpectRefused(d, KSERR_FAT_BAD_GEOMETRY);
}

// FAT damage that fsck.fat -n sees too.
TEST(FatToHpfsRefuse, FatErrorsFsckAlsoReports) {
  struct Case {
    const char* what;
    int code;
    void (*damage)(fattest::FatImage&);
  };
  const Case cases[] = {
      {"lost cluster", KSERR_FAT_LOST_CLUSTERS,
       [](fattest::FatImage& img) {
         for (uint32_t c = img.clusters; c > 2; --c)
           if (img.Fat(c) == 0) {
             img.SetFat(c, 0xFFFF);
             return;
           }
       }},
      {"cross-linked", KSERR_CROSSLINKED_FILES,
       [](fattest::FatImage& img) { img.Put16(img.Entry("C.BIN") + 26, static_cast<uint16_t>(img.U16(img.Entry("A.BIN") + 26))); }},
      {"size mismatch", KSERR_FAT_SIZE_MISMATCH,
       [](fattest::FatImage& img) { img.Put32(img.Entry("A.BIN") + 28, 20000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FatDisk d(40000, {"-F", "16", "-s", "4"});
    d.Fill(Some());
    {
      fattest::FatImage img(d.vol);
      c.damage(img);
      img.Save();
    }
    const auto fsck = vt::test::Run({"fsck.fat", "-n", d.vol});
    EXPECT_NE(fsck.status, 0) << fsck.out;
    ExpectRefused(d, c.code);
  }
}

}  // namespace
