// Preferences: the defaults every front end starts from (and the boot-time
// program keeps), and how the bad-sector switches override the mask.
#include <gtest/gtest.h>

#include "engine/core/kernel/kspref.h"
#include "tests/support/test_bridge.h"

namespace {

class PrefTest : public ::testing::Test {
 protected:
  void SetUp() override { gNeverTestBadSects = gAlwaysTestBadSects = 0; }
  void TearDown() override { gNeverTestBadSects = gAlwaysTestBadSects = 0; }
};

TEST_F(PrefTest, DefaultsOfARecordNeverStored) {
  PREFERENCES p;
  EXPECT_EQ(p.valid & 0xFF, 1u);
  EXPECT_EQ(p.options, 4u);
  EXPECT_EQ(p.badSectMask, 0xFFFFFFFFu);
  EXPECT_EQ(p.badSectMask2, 0u);
  EXPECT_EQ(p.GetIgnoreOS2EAs(), 0);
  EXPECT_EQ(p.GetAllow64KClusters(), 0);
  for (uint32_t disk = 0; disk < 70; ++disk) EXPECT_NE(p.GetCheckForBadSects(disk, 0), 0) << disk;
}

TEST_F(PrefTest, EngineReadsThemThroughTheBridge) {
  vt::test::TestBridge bridge;  // the boot-time way: defaults, no stored record
  ASSERT_NE(ui->preferences, nullptr);
  EXPECT_EQ(ui->preferences->GetIgnoreOS2EAs(), 0);
  EXPECT_NE(ui->preferences->GetCheckForBadSects(0, 0), 0);
}

TEST_F(PrefTest, OptionBits) {
  PREFERENCES p;
  p.options = 2;
  EXPECT_EQ(p.GetIgnoreOS2EAs(), 1);
  p.options = 0xFFFFFFFDu;  // everything but bit 1
  EXPECT_EQ(p.GetIgnoreOS2EAs(), 0);
  p.allow64KClusters = 1;
  EXPECT_NE(p.GetAllow64KClusters(), 0);
}

struct BadSectCase {
  int never, always;
  uint32_t mask, disk;
  bool tested;
};

TEST_F(PrefTest, BadSectorTestPerDiskAndSwitches) {
  const BadSectCase cases[] = {
      {0, 0, 0x2, 33, true},          // disk 33 uses bit 1
      {0, 0, 0x2, 32, false},
      {0, 0, 0x2, 1, true},
      {0, 0, 0x80000000u, 31, true},
      {0, 0, 0x7FFFFFFFu, 63, false},
      {1, 0, 0xFFFFFFFFu, 0, false},  // NBS: never, even with the bit set
      {0, 1, 0, 5, true},             // CBS: always, even with the bit clear
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.never << c.always << " mask " << c.mask << " disk "
                                      << c.disk);
    gNeverTestBadSects = c.never;
    gAlwaysTestBadSects = c.always;
    PREFERENCES p;
    p.badSectMask = c.mask;
    EXPECT_EQ(p.GetCheckForBadSects(c.disk, 0) != 0, c.tested);
  }
}

}  // namespace
