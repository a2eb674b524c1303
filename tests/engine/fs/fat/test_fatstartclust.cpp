// The start cluster of a directory entry is one word or two by the volume's
// FAT kind alone: a FAT32 volume near the FAT16 limit still keeps the high word.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/fs/fat/fatfile.h"
#include "engine/fs/fat/fatgeom.h"

namespace {

class VarsOnly : public FAT_FILE_OPS {
 public:
  explicit VarsOnly(FAT_VARS* v) : vars_(v) {}
  FAT_VARS* FileVars() override { return vars_; }
  uint32_t FileHandle() override { return 0; }
  int FileWriteFat() override { return 0; }

 private:
  FAT_VARS* vars_;
};

TEST(FatStartCluster, TwoWordsOnFat32WhateverTheClusterCount) {
  struct Case {
    uint8_t fatType;
    uint32_t clusters;
    uint32_t set;
    uint16_t low, high;  // bytes 26-27 and 20-21 afterwards
  } cases[] = {
      {FAT_TYPE_FAT32, 65525, 0x10002, 0x0002, 0x0001},
      {FAT_TYPE_FAT32, 65537, 0x10003, 0x0003, 0x0001},
      {FAT_TYPE_FAT32, 1000000, 0x0ABCDEF, 0xCDEF, 0x00AB},
      {FAT_TYPE_FAT16, 65524, 0x1234, 0x1234, 0xA5A5},  // high word left alone
      {FAT_TYPE_FAT12, 4084, 0x0FF0, 0x0FF0, 0xA5A5},
  };
  for (const auto& c : cases) {
    FAT_VARS vars;
    vars.fatType = c.fatType;
    vars.clustCount = c.clusters;
    VarsOnly ops(&vars);
    FAT_DIRENTRY e;
    std::memset(e.bytes, 0, sizeof e.bytes);
    e.bytes[FAT_DE_CLUST_HI] = e.bytes[FAT_DE_CLUST_HI + 1] = 0xA5;
    ops.SetStartClust(&e, c.set);
    EXPECT_EQ(e.bytes[FAT_DE_CLUST] | e.bytes[FAT_DE_CLUST + 1] << 8, c.low) << c.clusters;
    EXPECT_EQ(e.bytes[FAT_DE_CLUST_HI] | e.bytes[FAT_DE_CLUST_HI + 1] << 8, c.high) << c.clusters;
    if (c.fatType == FAT_TYPE_FAT32) {
      EXPECT_EQ(ops.GetStartClust(&e), c.set) << c.clusters;
    }
  }
}

}  // namespace
