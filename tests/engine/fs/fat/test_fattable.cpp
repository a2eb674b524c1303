// The in-memory FAT: widening and packing the 12-, 16- and 32-bit entries,
// reservations that never reach the disk, the free-cluster search, counts,
// predecessors, links and bounded chain walks; and on volumes made by
// mkfs.fat and filled (fragmented) by mtools: chains against the files, free
// counts against fsck.fat, every FAT copy written, corrupt chains refused.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include "tests/support/retext.h"
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/fs/fat/fatgeom.h"
#include "engine/fs/fat/fattable.h"
#include "platform/nt/ntheap.h"
#include "tests/engine/fs/fat/fat_fixture.h"

namespace {

using namespace fattest;
using vt::test::HaveTool;
using vt::test::ReadSectors;
using vt::test::TempDir;
using vt::test::WriteFile;

constexpr uint32_t kBad = FAT_ENTRY_BAD;
constexpr uint32_t kEoc = FAT_ENTRY_EOC_MARK;

// Bytes of an on-disk FAT of n entries.
uint32_t ImageBytes(uint8_t type, uint32_t entries) {
  return type == FAT_TYPE_FAT12 ? (entries * 3 + 1) / 2 : type == FAT_TYPE_FAT16 ? entries * 2 : entries * 4;
}

// A geometry of `clusters` clusters of one sector, 2 FATs, no table yet.
std::unique_ptr<FAT_VARS> Vars(uint8_t type, uint32_t clusters) {
  std::unique_ptr<FAT_VARS> v(new FAT_VARS);
  v->fatType = type;
  v->bytesPerSect = 512;
  v->sectsPerClust = 1;
  v->numFats = 2;
  v->reservedSects = 1;
  v->rootEntries = type == FAT_TYPE_FAT32 ? 0 : 512;
  v->clustCount = clusters;
  v->sectsPerFat = (ImageBytes(type, clusters + 2) + 511) / 512;
  return v;
}

// Hands a copy of an image to SetFat (which owns the engine block).
int Load(FAT_VARS& v, const std::vector<uint8_t>& img, uint32_t count = 0xFFFFFFFF) {
  void* p = nullptr;
  EXPECT_EQ(ksGetMemory(static_cast<uint32_t>(img.size()), &p), 0);
  std::memcpy(p, img.data(), img.size());
  return v.SetFat(p, static_cast<uint32_t>(img.size()), count, v.fatType);
}

std::vector<uint8_t> Image(const FAT_VARS& v) {
  std::vector<uint8_t> out(v.GetFatBufSize(), 0xCC);
  EXPECT_EQ(v.GetFat(out.data()), 0);
  return out;
}

// A table whose entries are all free but those given.
std::unique_ptr<FAT_VARS> Table(uint8_t type, uint32_t clusters, const std::map<uint32_t, uint32_t>& entries) {
  auto v = Vars(type, clusters);
  EXPECT_EQ(Load(*v, std::vector<uint8_t>(size_t{v->sectsPerFat} * 512, 0)), 0);
  for (const auto& [c, e] : entries) EXPECT_EQ(v->SetEntry(c, e), 0) << c;
  return v;
}

// ---------------------------------------------------------------------------
// Image <-> table.

// Random on-disk entries (markers, links in and out of range, and on FAT32
// set top bits) come back byte for byte.  On-disk 1 is left out: in memory it
// is a reservation, which is written as free.
TEST(FatTable, ImagesComeBackUnchanged) {
  std::mt19937 rng(7);
  struct {
    uint8_t type;
    uint32_t clusters;
  } cases[] = {{FAT_TYPE_FAT12, 4084}, {FAT_TYPE_FAT16, 65524}, {FAT_TYPE_FAT32, 70000}, {FAT_TYPE_FAT12, 1},
               {FAT_TYPE_FAT16, 4085}, {FAT_TYPE_FAT32, 65525}};
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + ", " + std::to_string(c.clusters) + " clusters");
    auto v = Vars(c.type, c.clusters);
    const uint32_t n = c.clusters + 2;
    std::vector<uint8_t> img(size_t{v->sectsPerFat} * 512, 0);
    const uint32_t mask = c.type == FAT_TYPE_FAT12 ? 0xFFF : c.type == FAT_TYPE_FAT16 ? 0xFFFF : 0xFFFFFFFF;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t e = rng() & mask;
      if ((e & 0x0FFFFFFF) == 1) e += 1;
      if (i % 5 == 0) e = (mask & 0x0FFFFFF8) | (rng() & 7);  // end-of-chain values
      if (i % 7 == 0) e = mask & 0x0FFFFFF7;                  // bad
      if (c.type == FAT_TYPE_FAT12) {
        const size_t off = size_t{i} * 3 / 2;
        if (i & 1) {
          img[off] = static_cast<uint8_t>((img[off] & 0x0F) | ((e & 0x0F) << 4));
          img[off + 1] = static_cast<uint8_t>(e >> 4);
        } else {
          img[off] = static_cast<uint8_t>(e);
          img[off + 1] = static_cast<uint8_t>((img[off + 1] & 0xF0) | (e >> 8));
        }
      } else if (c.type == FAT_TYPE_FAT16) {
        put_le16(img.data(), size_t{i} * 2, e);
      } else {
        put_le32(img.data(), size_t{i} * 4, e);
      }
    }
    ASSERT_EQ(Load(*v, img), 0);
    ASSERT_NE(v->fatTable, nullptr);
    EXPECT_EQ((v->highNibbles != nullptr), c.type == FAT_TYPE_FAT32);
    // Markers are widened with ones.
    for (uint32_t i = 7; i < n; i += 7) EXPECT_EQ(v->fatTable[i], kBad) << i;
    for (uint32_t i = 5; i < n; i += 35) EXPECT_GE(v->fatTable[i], FAT_ENTRY_EOC) << i;
    EXPECT_EQ(v->GetFatBufSize(), img.size());
    EXPECT_TRUE(Image(*v) == img);
    // Any piece of the image, cut inside an entry or a FAT12 byte pair, is
    // that slice of it; past the image's end it is zeros.
    for (int k = 0; k < 40; ++k) {
      const uint64_t at = k == 0 ? img.size() - 1 : rng() % (img.size() + 16);
      const uint32_t len = k < 20 ? 1 + rng() % 7 : 1 + rng() % 70000;
      std::vector<uint8_t> piece(len, 0xCC);
      ASSERT_EQ(v->GetFatPiece(piece.data(), at, len), 0);
      std::vector<uint8_t> want(len, 0);
      for (uint64_t b = at; b < at + len && b < img.size(); ++b) want[b - at] = img[b];
      EXPECT_TRUE(piece == want) << "at " << at << ", " << len << " bytes";
    }
  }
}

TEST(FatTable, EntriesAsTheDiskHasThem) {
  // FAT32: the top 4 bits are kept apart and restored; entries 0 and 1 are
  // kept exactly as read.
  auto v = Vars(FAT_TYPE_FAT32, 100);
  std::vector<uint8_t> img(size_t{v->sectsPerFat} * 512, 0);
  put_le32(img.data(), 0, 0x0FFFFFF8);
  put_le32(img.data(), 4, 0xFFFFFFFF);
  put_le32(img.data(), 8, 0xFFFFFFFF);   // end of chain with its top bits set
  put_le32(img.data(), 12, 0x10000005);  // link to 5, top bits 1
  put_le32(img.data(), 16, 0xF0000000);  // free, top bits set
  put_le32(img.data(), 20, 0x0FFFFFF7);
  ASSERT_EQ(Load(*v, img), 0);
  EXPECT_EQ(v->fatTable[0], 0x0FFFFFF8u);
  EXPECT_EQ(v->fatTable[1], 0xFFFFFFFFu);
  EXPECT_EQ(v->fatTable[2], kEoc);
  EXPECT_EQ(v->fatTable[3], 5u);
  EXPECT_EQ(v->fatTable[4], 0u);
  EXPECT_EQ(v->fatTable[5], kBad);
  EXPECT_EQ(v->CountFreeClusts(), 100u - 3u);
  EXPECT_TRUE(Image(*v) == img);

  // A short FAT32 image: the entries it lacks are free.
  auto s = Vars(FAT_TYPE_FAT32, 1000);
  ASSERT_EQ(Load(*s, std::vector<uint8_t>(img.begin(), img.begin() + 12)), 0);
  EXPECT_EQ(s->fatTable[2], kEoc);
  EXPECT_EQ(s->fatTable[3], 0u);
  EXPECT_EQ(s->fatTable[1001], 0u);
  // At most `count` entries are decoded.
  auto c = Vars(FAT_TYPE_FAT16, 10);
  std::vector<uint8_t> img16(512, 0);
  for (int i = 0; i < 12; ++i) put_le16(img16.data(), size_t(i) * 2, 0xFFFF);
  ASSERT_EQ(Load(*c, img16, 4), 0);
  EXPECT_EQ(c->fatTable[3], kEoc);
  EXPECT_EQ(c->fatTable[4], 0u);
  // FAT12 odd and even entries.
  auto t = Vars(FAT_TYPE_FAT12, 10);
  std::vector<uint8_t> img12(512, 0);
  img12[0] = 0xF8, img12[1] = 0xFF, img12[2] = 0xFF;  // entries 0 and 1
  img12[3] = 0x03, img12[4] = 0x70, img12[5] = 0xFF;  // entry 2 -> 3, entry 3 bad (0xFF7)
  ASSERT_EQ(Load(*t, img12), 0);
  EXPECT_EQ(t->fatTable[0], 0xFFFFFFF8u);
  EXPECT_EQ(t->fatTable[1], 0xFFFFFFFFu);
  EXPECT_EQ(t->fatTable[2], 3u);
  EXPECT_EQ(t->fatTable[3], kBad);
  EXPECT_TRUE(Image(*t) == img12);
  // An unknown type is refused (and the image freed).
  const size_t live = ntHeapLiveBlocks();
  void* p = nullptr;
  ASSERT_EQ(ksGetMemory(512, &p), 0);
  EXPECT_EQ(t->SetFat(p, 512, 12, 7), KSERR_BAD_ARGUMENT);
  EXPECT_EQ(t->fatTable, nullptr);
  EXPECT_EQ(ntHeapLiveBlocks(), live - 1);  // the old table went too
}

TEST(FatTable, ReservationsNeverReachTheImage) {
  for (uint8_t type : {FAT_TYPE_FAT12, FAT_TYPE_FAT16, FAT_TYPE_FAT32}) {
    auto v = Table(type, 50, {{2, 3}, {3, kEoc}, {10, kBad}});
    const auto clean = Image(*v);
    v->ReserveClusts(0, 60);
    EXPECT_EQ(v->CountFreeClusts(), 0u);
    EXPECT_EQ(v->fatTable[4], FAT_ENTRY_RESERVED);
    EXPECT_TRUE(Image(*v) == clean) << int{type};
    v->AllowClusts(2, 51);
    EXPECT_EQ(v->CountFreeClusts(), 47u);
    EXPECT_EQ(v->fatTable[10], kBad);
    EXPECT_EQ(v->fatTable[3], kEoc);
  }
}

// ---------------------------------------------------------------------------
// Free clusters and counts.

TEST(FatTable, SelectFreeClust) {
  // The only free cluster is 3.
  std::map<uint32_t, uint32_t> full;
  for (uint32_t c = 2; c <= 11; ++c) full[c] = kEoc;
  auto v = Table(FAT_TYPE_FAT16, 10, full);
  EXPECT_EQ(v->SelectFreeClust(2), 0u);
  EXPECT_EQ(v->FirstFreeClust(), 0u);
  v->fatTable[3] = 0;
  const uint32_t entry1 = v->fatTable[1];
  EXPECT_EQ(v->SelectFreeClust(5), 3u);  // wraps to the start
  EXPECT_EQ(v->fatTable[1], entry1);
  EXPECT_EQ(v->SelectFreeClust(3), 3u);
  EXPECT_EQ(v->SelectFreeClust(0), 3u);
  EXPECT_EQ(v->SelectFreeClust(1000), 3u);  // beyond the last cluster
  // Never 0 or 1 as a cluster, even though entries 0 and 1 are free-looking.
  auto e = Table(FAT_TYPE_FAT16, 10, {});
  e->fatTable[0] = 0;
  e->fatTable[1] = 0;
  EXPECT_EQ(e->SelectFreeClust(0), 2u);
  EXPECT_EQ(e->SelectFreeClust(11), 11u);
  EXPECT_EQ(e->FirstFreeClust(), 2u);
}

TEST(FatTable, ReserveAllowAndCounts) {
  auto v = Table(FAT_TYPE_FAT32, 20, {{4, 5}, {5, kEoc}, {7, kBad}, {9, kEoc}});
  v->ReserveClusts(3, 10);  // only the free ones of 3..10
  for (uint32_t c : {3u, 6u, 8u, 10u}) EXPECT_EQ(v->fatTable[c], FAT_ENTRY_RESERVED) << c;
  EXPECT_EQ(v->fatTable[4], 5u);
  EXPECT_EQ(v->fatTable[7], kBad);
  EXPECT_EQ(v->fatTable[2], 0u);
  EXPECT_EQ(v->fatTable[11], 0u);
  EXPECT_EQ(v->CountUsedClusts(), 8u);  // reservations and bad count as used
  EXPECT_EQ(v->CountFreeClusts(), 12u);
  EXPECT_EQ(v->CountBadClusts(), 1u);
  EXPECT_EQ(v->CountUsedClusts(4, 5), 2u);
  EXPECT_EQ(v->CountFreeClusts(10, 3), 0u);  // empty range
  EXPECT_EQ(v->CountUsedClusts(0, 0xFFFFFFFF), 8u);  // clamped
  v->AllowClusts(0, 0xFFFFFFFF);
  EXPECT_EQ(v->CountFreeClusts(), 16u);
  EXPECT_EQ(v->fatTable[4], 5u);
  EXPECT_EQ(v->CountBadClusts(7, 7), 1u);
}

// ---------------------------------------------------------------------------
// Predecessors, links and chain counts.

TEST(FatTable, PrevClustWithAndWithoutReverseFat) {
  // Chains 2 -> 3 -> 8 -> end and 5 -> 8 (a cross-link), 10 -> 9 -> end.
  auto v = Table(FAT_TYPE_FAT16, 20, {{2, 3}, {3, 8}, {8, kEoc}, {5, 8}, {10, 9}, {9, kEoc}, {12, 0xFF00}});
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass ? "reverse FAT" : "scan");
    EXPECT_EQ(v->GetPrevClust(2), 0u);  // first of its chain
    EXPECT_EQ(v->GetPrevClust(3), 2u);
    EXPECT_EQ(v->GetPrevClust(9), 10u);
    EXPECT_EQ(v->GetPrevClust(0), 0u);
    EXPECT_EQ(v->GetPrevClust(1), 0u);
    EXPECT_EQ(v->GetPrevClust(22), 0u);  // outside the table
    EXPECT_EQ(v->GetPrevClust(0xFFFFFFFF), 0u);
    // Two clusters point at 8: the scan finds the lower, the reverse FAT keeps the higher.
    EXPECT_EQ(v->GetPrevClust(8), pass ? 5u : 3u);
    ASSERT_EQ(v->GenerateReverseFat(), 0);
  }
  v->DestroyReverseFat();
  EXPECT_EQ(v->reverseFat, nullptr);
  uint32_t chains = 0;
  ASSERT_EQ(v->CountClustChains(&chains), 0);
  EXPECT_EQ(chains, 4u);  // 2, 5, 10 and 12 (whose link leaves the volume)
  EXPECT_EQ(v->reverseFat, nullptr);
}

TEST(FatTable, LinkClusts) {
  auto v = Table(FAT_TYPE_FAT12, 6, {{2, 3}, {3, kEoc}, {4, kEoc}});
  ASSERT_EQ(v->LinkClust(2, 5), 0);  // 2 -> 5 -> 3
  EXPECT_EQ(v->fatTable[2], 5u);
  EXPECT_EQ(v->fatTable[5], 3u);
  ASSERT_EQ(v->LinkNewClust(3), 0);  // 3 -> 6 -> end
  EXPECT_EQ(v->fatTable[3], 6u);
  EXPECT_EQ(v->fatTable[6], kEoc);
  ASSERT_EQ(v->LinkNewClust(4), 0);  // the only free one left is 7
  EXPECT_EQ(v->fatTable[4], 7u);
  uint32_t n = 0;
  EXPECT_EQ(v->ChainLength(2, &n), 0);
  EXPECT_EQ(n, 4u);
  // Full: 2008 and nothing changes.
  const auto before = Image(*v);
  EXPECT_EQ(v->LinkNewClust(2), KSERR_NO_DISK_SPACE);
  EXPECT_TRUE(Image(*v) == before);
  // Numbers that are not clusters change nothing.
  EXPECT_EQ(v->LinkClust(1, 5), KSERR_FAT_BAD_ENTRIES);
  EXPECT_EQ(v->LinkClust(2, 8), KSERR_FAT_BAD_ENTRIES);
  EXPECT_EQ(v->LinkNewClust(0), KSERR_FAT_BAD_ENTRIES);
  EXPECT_TRUE(Image(*v) == before);
}

// ---------------------------------------------------------------------------
// Bounded chain walks.

TEST(FatTable, CorruptChainsGiveErrorsWithoutHanging) {
  struct Case {
    const char* what;
    std::map<uint32_t, uint32_t> entries;
    uint32_t start;
    int rc;
    uint32_t length;
  } cases[] = {
      {"good", {{2, 5}, {5, 3}, {3, kEoc}}, 2, 0, 3},
      {"one cluster", {{9, 0xFFFFFFF8}}, 9, 0, 1},
      {"cycle", {{2, 3}, {3, 4}, {4, 2}}, 2, KSERR_FAT_BAD_ENTRIES, 0},
      {"self link", {{6, 6}}, 6, KSERR_FAT_BAD_ENTRIES, 0},
      {"past the end", {{2, 3}, {3, 12}}, 2, KSERR_FAT_BAD_ENTRIES, 0},
      {"into free", {{2, 3}, {3, 4}}, 2, KSERR_FAT_BAD_ENTRIES, 0},
      {"into bad", {{2, 3}, {3, kBad}}, 2, KSERR_FAT_BAD_ENTRIES, 0},
      {"into a reservation", {{2, 3}, {3, 1}}, 2, KSERR_FAT_BAD_ENTRIES, 0},
      {"link to 0", {{2, 3}, {3, 0}}, 2, KSERR_FAT_BAD_ENTRIES, 0},
      {"free start", {}, 4, KSERR_FAT_BAD_ENTRIES, 0},
      {"start 0", {}, 0, KSERR_FAT_BAD_ENTRIES, 0},
      {"start past the end", {}, 11, KSERR_FAT_BAD_ENTRIES, 0},
  };
  for (const Case& c : cases) {
    auto v = Table(FAT_TYPE_FAT16, 9, c.entries);
    uint32_t n = 99;
    EXPECT_EQ(v->ChainLength(c.start, &n), c.rc) << c.what;
    EXPECT_EQ(n, c.length) << c.what;
    uint32_t last = 99;
    EXPECT_EQ(v->LastClustOfChain(c.start, &last), c.rc) << c.what;
  }
  // A chain through every cluster is good; closing it into a loop is not.
  const uint32_t count = 65524;
  auto v = Table(FAT_TYPE_FAT16, count, {});
  for (uint32_t c = 2; c < count + 1; ++c) v->fatTable[c] = c + 1;
  v->fatTable[count + 1] = kEoc;
  uint32_t n = 0, last = 0;
  EXPECT_EQ(v->ChainLength(2, &n), 0);
  EXPECT_EQ(n, count);
  EXPECT_EQ(v->LastClustOfChain(2, &last), 0);
  EXPECT_EQ(last, count + 1);
  v->fatTable[count + 1] = 2;
  EXPECT_EQ(v->ChainLength(2, &n), KSERR_FAT_BAD_ENTRIES);
  // The walk's callback can stop it.
  v->fatTable[count + 1] = kEoc;
  uint32_t seen = 0;
  EXPECT_EQ(v->WalkChain(2, [&](uint32_t) { return ++seen == 10 ? 77 : 0; }), 77);
  EXPECT_EQ(seen, 10u);
}

// A damaged chain is walked in its own length: the callback sees each of its
// clusters once, in order, up to the first that would come round again, and
// the walk reads a few table entries per cluster of the chain, not the
// volume's worth.  Chains scattered over a large FAT32 table (fixed seed).
TEST(FatTable, ADamagedChainCostsItsOwnLength) {
  const uint32_t count = 1u << 20;
  auto v = Table(FAT_TYPE_FAT32, count, {});
  std::vector<uint32_t> order(count);
  for (uint32_t i = 0; i < count; ++i) order[i] = i + 2;
  std::mt19937 rng(52);
  std::shuffle(order.begin(), order.end(), rng);
  struct Case {
    const char* what;
    uint32_t length;  // distinct clusters of the chain
    int64_t back;     // index the last links back to; -1 end of chain, -2 into a bad cluster
  } cases[] = {
      {"self link", 1, 0},           {"three back to the first", 3, 0},  {"long tail, short loop", 5000, 4998},
      {"loop through all", 200000, 0}, {"tail into a long loop", 300000, 100000}, {"good", 250000, -1},
      {"into bad", 1000, -2},
  };
  for (const Case& c : cases) {
    std::fill(v->fatTable + 2, v->fatTable + count + 2, 0u);
    for (uint32_t i = 0; i + 1 < c.length; ++i) v->fatTable[order[i]] = order[i + 1];
    const uint32_t tail = order[c.length - 1];
    v->fatTable[tail] = c.back == -1 ? kEoc : c.back == -2 ? order[c.length] : order[c.back];
    if (c.back == -2) v->fatTable[order[c.length]] = kBad;
    std::vector<uint32_t> seen;
    const uint64_t before = v->ChainReads();
    const int rc = v->WalkChain(order[0], [&](uint32_t x) {
      seen.push_back(x);
      return 0;
    });
    EXPECT_EQ(rc, c.back == -1 ? 0 : KSERR_FAT_BAD_ENTRIES) << c.what;
    ASSERT_EQ(seen.size(), c.length) << c.what;
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), order.begin())) << c.what;
    EXPECT_LE(v->ChainReads() - before, 8ull * c.length + 8) << c.what;
    uint32_t n = 99;
    EXPECT_EQ(v->ChainLength(order[0], &n), rc) << c.what;
    EXPECT_EQ(n, rc == 0 ? c.length : 0u) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Memory and absent tables.

TEST(FatTable, NoMemoryAndNoTable) {
  auto v = Vars(FAT_TYPE_FAT32, 1000);
  std::vector<uint8_t> img(size_t{v->sectsPerFat} * 512, 0);
  void* p = nullptr;
  ASSERT_EQ(ksGetMemory(100, &p), 0);  // shorter than the table: a new one is needed
  const size_t live = ntHeapLiveBlocks();
  ntHeapSetFailing(true);
  EXPECT_EQ(v->SetFat(p, 100, 1002, FAT_TYPE_FAT32), 3);
  ntHeapSetFailing(false);
  EXPECT_EQ(v->fatTable, nullptr);
  EXPECT_EQ(ntHeapLiveBlocks(), live - 1);  // the image was given back

  // Without a table nothing is found and nothing breaks.
  EXPECT_EQ(v->SelectFreeClust(2), 0u);
  EXPECT_EQ(v->CountUsedClusts(), 0u);
  EXPECT_EQ(v->GetPrevClust(5), 0u);
  EXPECT_EQ(v->GetEntry(5), 0u);
  EXPECT_EQ(v->SetEntry(5, 1), KSERR_FAT_BAD_ENTRIES);
  EXPECT_EQ(v->LinkNewClust(2), KSERR_FAT_BAD_ENTRIES);
  v->ReserveClusts(2, 100);
  uint32_t n = 7;
  EXPECT_EQ(v->ChainLength(2, &n), KSERR_FAT_BAD_ENTRIES);
  EXPECT_EQ(v->CountClustChains(&n), 0);
  EXPECT_EQ(n, 0u);

  ASSERT_EQ(Load(*v, img), 0);
  ntHeapSetFailing(true);
  EXPECT_EQ(v->GenerateReverseFat(), 3);
  EXPECT_EQ(v->CountClustChains(&n), 3);
  EXPECT_EQ(v->ResizeTable(2000), 3);
  ntHeapSetFailing(false);
  EXPECT_EQ(v->clustCount, 1000u);
  EXPECT_NE(v->fatTable, nullptr);

  // A clustCount changed behind the table's back never reads past it.
  v->clustCount = 5000;
  EXPECT_EQ(v->GetEntry(3000), 0u);
  EXPECT_EQ(v->SetEntry(3000, 5), KSERR_FAT_BAD_ENTRIES);
  EXPECT_EQ(v->CountFreeClusts(), 1000u);
  v->clustCount = 1000;
}

TEST(FatTable, ResizeTableKeepsEntriesAndTopBits) {
  auto v = Vars(FAT_TYPE_FAT32, 100);
  std::vector<uint8_t> img(size_t{v->sectsPerFat} * 512, 0);
  put_le32(img.data(), 4 * 50, 0x30000033);
  put_le32(img.data(), 4 * 101, 0xFFFFFFFF);
  ASSERT_EQ(Load(*v, img), 0);
  ASSERT_EQ(v->GenerateReverseFat(), 0);
  ASSERT_EQ(v->ResizeTable(300), 0);
  EXPECT_EQ(v->clustCount, 300u);
  EXPECT_EQ(v->reverseFat, nullptr);
  EXPECT_EQ(v->GetEntry(50), 0x33u);
  EXPECT_EQ(v->GetEntry(101), kEoc);
  EXPECT_EQ(v->GetEntry(301), 0u);
  EXPECT_EQ(v->CountFreeClusts(), 298u);
  v->sectsPerFat = (ImageBytes(FAT_TYPE_FAT32, 302) + 511) / 512;
  const auto out = Image(*v);
  EXPECT_EQ(get_le32(out.data(), 4 * 50), 0x30000033u);
  EXPECT_EQ(get_le32(out.data(), 4 * 101), 0xFFFFFFFFu);
}

// ---------------------------------------------------------------------------
// On volumes made by mkfs.fat and filled by mtools.

struct VolumeRow {
  int kind;
  uint32_t sectors;
  uint32_t spc;
};

std::ostream& operator<<(std::ostream& os, const VolumeRow& s) { return os << "FAT" << s.kind; }

// One directory entry of a file.
struct FileEntry {
  std::string name;  // "NAME.EXT"
  uint32_t start = 0;
  uint32_t size = 0;
  bool dir = false;
};

// A mounted volume on a machine: geometry and table read by the engine.
struct Mounted {
  std::unique_ptr<FAT_VARS> v;
  int rc = 0;
};

Mounted Mount(FatMachine& m) {
  Mounted out;
  out.v.reset(new FAT_VARS);
  std::vector<uint8_t> s(512);
  out.rc = ksFatRead(m.Handle(), 0, s.data(), 1);
  if (out.rc == 0) out.rc = out.v->Init(s.data());
  if (out.rc == 0) out.rc = FatLoadFat(m.Handle(), out.v.get());
  return out;
}

// The bytes of a chain's clusters, read through the handle.
int ReadChain(FatMachine& m, const FAT_VARS& v, uint32_t start, std::string* data) {
  data->clear();
  const uint32_t bytes = uint32_t{v.bytesPerSect} * v.sectsPerClust;
  std::string buf(bytes, '\0');
  return v.WalkChain(start, [&](uint32_t c) {
    const int rc = ksFatRead(m.Handle(), v.ClustToSect(c), buf.data(), v.sectsPerClust);
    if (rc == 0) data->append(buf);
    return rc;
  });
}

// The live entries of the root directory (test-side reading of the 32-byte
// entries; long-name entries, labels and deleted entries left out).
std::vector<FileEntry> RootEntries(FatMachine& m, const FAT_VARS& v) {
  std::string raw;
  if (v.fatType == FAT_TYPE_FAT32) {
    EXPECT_EQ(ReadChain(m, v, v.rootClust, &raw), 0);
  } else {
    raw.assign(size_t{v.GetRootSects()} * v.bytesPerSect, '\0');
    EXPECT_EQ(ksFatRead(m.Handle(), v.FirstRootSect(), raw.data(), v.GetRootSects()), 0);
  }
  std::vector<FileEntry> out;
  for (size_t off = 0; off + 32 <= raw.size(); off += 32) {
    const uint8_t* e = reinterpret_cast<const uint8_t*>(raw.data()) + off;
    if (e[0] == 0) break;
    if (e[0] == 0xE5 || e[11] == 0x0F || (e[11] & 0x08)) continue;
    FileEntry f;
    std::string base(reinterpret_cast<const char*>(e), 8), ext(reinterpret_cast<const char*>(e) + 8, 3);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    f.name = ext.empty() ? base : base + "." + ext;
    f.start = get_le16(e, 26) | (v.fatType == FAT_TYPE_FAT32 ? uint32_t{get_le16(e, 20)} << 16 : 0);
    f.size = get_le32(e, 28);
    f.dir = (e[11] & 0x10) != 0;
    out.push_back(f);
  }
  return out;
}

// Sizes of the root's files as mdir lists them.
std::map<std::string, uint32_t> MdirSizes(const std::string& image) {
  std::map<std::string, uint32_t> out;
  const vt::test::RunResult r = Mtools("mdir", image, {"::"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string line(R"(^(\S+)\s+(\S+)\s+(\d+) \d{4}-)");
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    vt::test::ReGroups m;
    if ((m = vt::test::ReSearch(l, line))) out[m[1] + "." + m[2]] = static_cast<uint32_t>(std::stoul(m[3]));
  }
  return out;
}

class FatTableDisk : public ::testing::TestWithParam<VolumeRow> {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "fsck.fat", "sfdisk", "mcopy", "mdel", "mdir", "mtype", "mmd"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  }

  // A volume with fragmented files: twelve files, a filler that leaves three
  // clusters free at the end, every other file deleted, then a big file that
  // needs both the end and the holes; and a subdirectory with a file.
  std::string MakeFragmented(const VolumeRow& s) {
    const std::string vol = tmp_ / "vol.img";
    MkfsFat(vol, s.sectors, {"-F", std::to_string(s.kind), "-s", std::to_string(s.spc)});
    const uint32_t clusterBytes = 512 * s.spc;
    for (int i = 0; i < 12; ++i) {
      const std::string name = "F" + std::to_string(i) + ".BIN";
      const std::string data = Pattern(clusterBytes * (1 + i % 4) + 17 * i, 100 + i);
      WriteFile(tmp_ / name, data);
      EXPECT_EQ(Mtools("mcopy", vol, {tmp_ / name, "::" + name}).status, 0);
      files_[name] = data;
    }
    const FsckReport f = Fsck(vol);
    const uint64_t freeClusters = f.summaryClusters - f.usedClusters;
    EXPECT_GT(freeClusters, 100u);
    vt::test::MakeSparseImage(tmp_ / "FILLER.DAT", (freeClusters - 3) * clusterBytes);
    EXPECT_EQ(Mtools("mcopy", vol, {tmp_ / "FILLER.DAT", "::FILLER.DAT"}).status, 0);
    sizeOnly_["FILLER.DAT"] = static_cast<uint32_t>((freeClusters - 3) * clusterBytes);
    for (int i = 0; i < 12; i += 2) {
      const std::string name = "F" + std::to_string(i) + ".BIN";
      EXPECT_EQ(Mtools("mdel", vol, {"::" + name}).status, 0);
      files_.erase(name);
    }
    const std::string big = Pattern(clusterBytes * 10 + 5, 999);
    WriteFile(tmp_ / "BIG.DAT", big);
    EXPECT_EQ(Mtools("mcopy", vol, {tmp_ / "BIG.DAT", "::BIG.DAT"}).status, 0);
    files_["BIG.DAT"] = big;
    EXPECT_EQ(Mtools("mmd", vol, {"::SUB"}).status, 0);
    EXPECT_EQ(Mtools("mcopy", vol, {tmp_ / "F1.BIN", "::SUB/INNER.BIN"}).status, 0);
    return vol;
  }

  TempDir tmp_;
  std::map<std::string, std::string> files_;     // name -> contents
  std::map<std::string, uint32_t> sizeOnly_;     // large files checked by size only
};

TEST_P(FatTableDisk, ChainsFreeCountsAndCopiesMatchTheTools) {
  const VolumeRow s = GetParam();
  const std::string vol = MakeFragmented(s);
  const FsckReport before = Fsck(vol);
  ASSERT_EQ(before.status, 0) << before.text;
  const auto mdir = MdirSizes(vol);

  FatMachine m(s.sectors, s.kind == 32 ? 0x0B : s.kind == 16 ? 0x06 : 0x01);
  m.PutVolume(vol);
  ASSERT_NO_FATAL_FAILURE(m.Open());
  Mounted mt = Mount(m);
  ASSERT_EQ(mt.rc, 0) << m.Log();
  FAT_VARS& v = *mt.v;
  ASSERT_EQ(FatEntryBits(v.fatType), static_cast<uint32_t>(s.kind));
  const uint32_t clusterBytes = uint32_t{v.bytesPerSect} * v.sectsPerClust;

  // Every file's chain: as long as its size says, holding what mtype reads.
  const auto entries = RootEntries(m, v);
  uint32_t seenFiles = 0;
  bool fragmented = false;
  for (const FileEntry& f : entries) {
    SCOPED_TRACE(f.name);
    uint32_t len = 0;
    ASSERT_EQ(v.ChainLength(f.start, &len), 0);
    if (f.dir) continue;
    ++seenFiles;
    ASSERT_EQ(mdir.count(f.name), 1u);
    EXPECT_EQ(f.size, mdir.at(f.name));
    EXPECT_EQ(len, (f.size + clusterBytes - 1) / clusterBytes);
    if (sizeOnly_.count(f.name)) {
      EXPECT_EQ(f.size, sizeOnly_.at(f.name));
      continue;
    }
    std::string data;
    ASSERT_EQ(ReadChain(m, v, f.start, &data), 0);
    data.resize(f.size);
    const vt::test::RunResult t = Mtools("mtype", vol, {"::" + f.name});
    ASSERT_EQ(t.status, 0);
    EXPECT_TRUE(data == t.out);
    EXPECT_TRUE(data == files_.at(f.name));
    if (f.name == "BIG.DAT") {
      v.WalkChain(f.start, [&](uint32_t c) {
        const uint32_t next = v.GetEntry(c);
        if (next < FAT_ENTRY_EOC && next != c + 1) fragmented = true;
        return 0;
      });
    }
  }
  EXPECT_EQ(seenFiles, files_.size() + sizeOnly_.size());
  EXPECT_TRUE(fragmented) << "the big file should fill the holes the deletions left";

  // Counts against fsck.fat's "used/total clusters".
  EXPECT_EQ(v.clustCount, before.summaryClusters);
  EXPECT_EQ(v.CountUsedClusts(), before.usedClusters);
  EXPECT_EQ(v.CountFreeClusts(), before.summaryClusters - before.usedClusters);
  uint32_t chains = 0;
  ASSERT_EQ(v.CountClustChains(&chains), 0);
  // Each file, SUB, the file inside it, and on FAT32 the root.
  EXPECT_EQ(chains, files_.size() + sizeOnly_.size() + 2 + (s.kind == 32 ? 1 : 0));

  // Change the table: a free cluster becomes bad and the rest of the free
  // space is reserved; then every copy is written.
  const std::vector<uint8_t> fat0 = ReadSectors(m.Image(), kTrack + v.reservedSects, v.sectsPerFat);
  const uint32_t victim = v.SelectFreeClust(v.GetLastClust() / 2);
  ASSERT_NE(victim, 0u);
  ASSERT_EQ(v.SetEntry(victim, FAT_ENTRY_BAD), 0);
  v.ReserveClusts(2, v.GetLastClust());
  ASSERT_EQ(FatWriteFat(m.Handle(), &v), 0) << m.Log();
  v.AllowClusts(2, v.GetLastClust());
  m.Close();

  const std::string out = m.Extract(s.sectors);
  std::vector<std::vector<uint8_t>> copies;
  for (uint32_t i = 0; i < v.numFats; ++i)
    copies.push_back(ReadSectors(out, v.reservedSects + uint64_t{i} * v.sectsPerFat, v.sectsPerFat));
  for (uint32_t i = 1; i < copies.size(); ++i) EXPECT_TRUE(copies[i] == copies[0]) << "copy " << i;
  // Only the bad mark differs from what mkfs.fat and mtools wrote.
  size_t differing = 0;
  for (size_t i = 0; i < fat0.size(); ++i) differing += fat0[i] != copies[0][i];
  EXPECT_GE(differing, 1u);
  EXPECT_LE(differing, s.kind == 32 ? 4u : 2u);
  const FsckReport after = Fsck(out);
  EXPECT_EQ(after.status, 0) << after.text;
  EXPECT_EQ(after.usedClusters, before.usedClusters + 1);  // the bad cluster counts as used
  EXPECT_EQ(after.usedClusters, v.CountUsedClusts());
  for (const auto& [name, data] : files_) {
    const vt::test::RunResult t = Mtools("mtype", out, {"::" + name});
    EXPECT_TRUE(t.out == data) << name;
  }
  // Read back: the same table, the bad mark included, no reservation.
  m.PutVolume(out);
  ASSERT_NO_FATAL_FAILURE(m.Open());
  Mounted again = Mount(m);
  ASSERT_EQ(again.rc, 0);
  EXPECT_EQ(again.v->GetEntry(victim), FAT_ENTRY_BAD);
  EXPECT_EQ(again.v->CountBadClusts(), 1u);
  for (uint32_t c = 2; c <= v.GetLastClust(); ++c) ASSERT_EQ(again.v->GetEntry(c), v.GetEntry(c)) << c;
}

TEST_P(FatTableDisk, CorruptChainsOnDiskGiveErrors) {
  const VolumeRow s = GetParam();
  const std::string vol = tmp_ / "vol.img";
  MkfsFat(vol, s.sectors, {"-F", std::to_string(s.kind), "-s", std::to_string(s.spc)});
  for (const char* name : {"A.BIN", "B.BIN", "C.BIN", "D.BIN", "E.BIN"}) {
    WriteFile(tmp_ / name, Pattern(512 * s.spc * 5, name[0]));
    ASSERT_EQ(Mtools("mcopy", vol, {tmp_ / name, std::string("::") + name}).status, 0);
  }
  FatMachine m(s.sectors, s.kind == 32 ? 0x0B : s.kind == 16 ? 0x06 : 0x01);
  m.PutVolume(vol);
  ASSERT_NO_FATAL_FAILURE(m.Open());
  Mounted mt = Mount(m);
  ASSERT_EQ(mt.rc, 0);
  FAT_VARS& v = *mt.v;
  std::map<std::string, uint32_t> start;
  for (const FileEntry& f : RootEntries(m, v)) start[f.name] = f.start;
  ASSERT_EQ(start.size(), 5u);
  auto nth = [&](const std::string& name, int n) {
    uint32_t c = start[name];
    for (int i = 0; i < n; ++i) c = v.GetEntry(c);
    return c;
  };
  // A: its third cluster leads back to its first (a cycle).
  ASSERT_EQ(v.SetEntry(nth("A.BIN", 2), start["A.BIN"]), 0);
  // B: its third cluster leads past the last cluster (still below the markers).
  const uint32_t pastEnd = v.GetLastClust() + 3;
  ASSERT_EQ(v.SetEntry(nth("B.BIN", 2), pastEnd), 0);
  // C: its second cluster leads into a free cluster.
  const uint32_t freeClust = v.SelectFreeClust(2);
  ASSERT_EQ(v.SetEntry(nth("C.BIN", 1), freeClust), 0);
  // D: its second cluster leads to a bad cluster.
  const uint32_t badClust = v.SelectFreeClust(freeClust + 1);
  ASSERT_EQ(v.SetEntry(badClust, FAT_ENTRY_BAD), 0);
  ASSERT_EQ(v.SetEntry(nth("D.BIN", 1), badClust), 0);
  ASSERT_EQ(FatWriteFat(m.Handle(), &v), 0);
  m.Close();
  // The damage is real: fsck.fat finds it.
  EXPECT_NE(Fsck(m.Extract(s.sectors)).status, 0);

  ASSERT_NO_FATAL_FAILURE(m.Open());
  Mounted again = Mount(m);
  ASSERT_EQ(again.rc, 0);
  // Each walk reads a few table entries per cluster of its file (five), not
  // the volume's worth.
  const uint64_t reads = again.v->ChainReads();
  for (const char* name : {"A.BIN", "B.BIN", "C.BIN", "D.BIN"}) {
    uint32_t n = 0;
    EXPECT_EQ(again.v->ChainLength(start[name], &n), KSERR_FAT_BAD_ENTRIES) << name;
    std::string data;
    EXPECT_EQ(ReadChain(m, *again.v, start[name], &data), KSERR_FAT_BAD_ENTRIES) << name;
  }
  uint32_t n = 0;
  EXPECT_EQ(again.v->ChainLength(start["E.BIN"], &n), 0);
  EXPECT_EQ(n, 5u);
  EXPECT_LE(again.v->ChainReads() - reads, 9u * (8 * 5 + 8));
  // The cycle's clusters are read once each.
  std::string data;
  EXPECT_EQ(ReadChain(m, *again.v, start["A.BIN"], &data), KSERR_FAT_BAD_ENTRIES);
  EXPECT_EQ(data.size(), size_t{3} * 512 * s.spc);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatTableDisk,
                         ::testing::Values(VolumeRow{12, 8000, 4}, VolumeRow{16, 100000, 2}, VolumeRow{32, 70000, 1}),
                         [](const ::testing::TestParamInfo<VolumeRow>& i) { return "FAT" + std::to_string(i.param.kind); });

// With mirroring off, only the active copy is read.
TEST(FatTableDiskMore, UnmirroredFat32ReadsTheActiveCopy) {
  for (const char* tool : {"mkfs.fat", "sfdisk"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MkfsFat(vol, 600000, {"-F", "32", "-s", "1"});
  auto boot = ReadSectors(vol, 0, 1);
  put_le16(boot.data(), 40, 0x81);  // only FAT 1 is active
  vt::test::WriteSectors(vol, 0, boot);
  auto v0 = std::unique_ptr<FAT_VARS>(new FAT_VARS);
  ASSERT_EQ(v0->Init(boot.data()), 0);
  auto copy1 = ReadSectors(vol, v0->reservedSects + v0->sectsPerFat, 1);
  put_le32(copy1.data(), 4 * 100, 0x0FFFFFF7);  // cluster 100 bad in copy 1 only
  vt::test::WriteSectors(vol, v0->reservedSects + v0->sectsPerFat, copy1);

  FatMachine m(600000, 0x0B);
  m.PutVolume(vol);
  ASSERT_NO_FATAL_FAILURE(m.Open());
  Mounted mt = Mount(m);
  ASSERT_EQ(mt.rc, 0);
  EXPECT_EQ(mt.v->fatMirrored, 0u);
  EXPECT_EQ(mt.v->activeFat, 1);
  EXPECT_EQ(mt.v->GetEntry(100), FAT_ENTRY_BAD);
  EXPECT_EQ(mt.v->CountBadClusts(), 1u);
}

// A copy that cannot be written stops the write; the copies before it are
// written.
TEST(FatTableDiskMore, WriteFatStopsAtTheFirstFailingCopy) {
  for (const char* tool : {"mkfs.fat", "sfdisk"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MkfsFat(vol, 100000, {"-F", "16", "-s", "2", "-f", "3"});
  auto probe = std::unique_ptr<FAT_VARS>(new FAT_VARS);
  ASSERT_EQ(probe->Init(ReadSectors(vol, 0, 1).data()), 0);
  ASSERT_EQ(probe->numFats, 3);
  const uint64_t copy1 = kTrack + probe->reservedSects + probe->sectsPerFat;

  FatMachine m(100000, 0x06);
  m.PutVolume(vol);
  ASSERT_NO_FATAL_FAILURE(m.Open("BadSectors=" + std::to_string(copy1 + 3)));
  Mounted mt = Mount(m);
  ASSERT_EQ(mt.rc, 0);
  ASSERT_EQ(mt.v->SetEntry(500, FAT_ENTRY_BAD), 0);
  const int rc = FatWriteFat(m.Handle(), mt.v.get());
  EXPECT_NE(rc, 0);
  m.Close();
  const std::string img = m.Image();
  const uint64_t copy0 = kTrack + probe->reservedSects, copy2 = copy1 + probe->sectsPerFat;
  auto entry500 = [&](uint64_t copyStart) {
    return get_le16(ReadSectors(img, copyStart + 1000 / 512, 1).data(), 1000 % 512);
  };
  EXPECT_EQ(entry500(copy0), 0xFFF7);  // written
  EXPECT_EQ(entry500(copy2), 0);       // never reached
}

}  // namespace
