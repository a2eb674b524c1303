// The stateless NTFS routines and the run-list codec.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/ntfs/ntfsrun.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "tests/support/ntfs_image.h"

namespace {

// Checks the NTFS helper routines and the run-list codec on buffers built in memory, so no volume
// is mounted. Names become little-endian bytes before they are compared. Run lists are built by
// appending to a null head and are flattened to (lcn, length) pairs, so that whole lists compare
// in one step. Tests that build lists give them back to ntfsDestroyList at their end.
std::vector<uint8_t> Le(const std::u16string& s) {
  std::vector<uint8_t> b;
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  // The terminator lies outside the length that Cmp passes, which counts 16-bit units and not
  // bytes.
  b.push_back(0);
  b.push_back(0);
  return b;
}

int Cmp(const std::u16string& a, const std::u16string& b) {
  const auto x = Le(a), y = Le(b);
  return ntfsCstrcmp(static_cast<uint32_t>(a.size()), x.data(), static_cast<uint32_t>(b.size()), y.data());
}

RUN_TAG* List(std::initializer_list<std::pair<uint32_t, uint32_t>> runs) {
  RUN_TAG* first = nullptr;
  // The head's address is passed because the first append has to set it. EXPECT is used since
  // ASSERT cannot stand in a function that returns a value.
  for (auto [lcn, len] : runs) EXPECT_EQ(ntfsInsertRun(&first, nullptr, lcn, len, RUN_APPEND), 0);
  return first;
}

std::vector<std::pair<uint32_t, uint32_t>> Runs(const RUN_TAG* r) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (; r; r = r->next) out.push_back({r->lcn, r->len});
  return out;
}

TEST(NtfsStruct, CollationFoldsCaseAndOrdersByLength) {
  EXPECT_EQ(Cmp(u"abc", u"ABC"), 0);
  // When one name begins the other, the result is the first extra unit as written, 'c' (99) and
  // not the folded 'C' (67). It is negated when the second name is the longer.
  EXPECT_EQ(Cmp(u"abc", u"ab"), 'c');
  EXPECT_EQ(Cmp(u"ab", u"abc"), -'c');
  EXPECT_LT(Cmp(u"$MFT", u"$MFTMirr"), 0);
  // The first differing unit outranks length: '$' is 0x24 and '.' is 0x2E, so the longer name
  // sorts first.
  EXPECT_LT(Cmp(u"$Volume", u"."), 0);
  // Georgian letters keep their case in the comparison table.
  EXPECT_NE(Cmp(u"\u10D0", u"\u10A0"), 0);
  // This pair folds across the high byte, so a table for the low 256 units alone would fail here.
  EXPECT_EQ(Cmp(u"\u00FF", u"\u0178"), 0);
}

TEST(NtfsStruct, CollationAgreesWithTheGeneratorsTableOutsideGeorgian) {
  // The generator's table was written separately from the same ranges.
  for (uint32_t c = 0; c < 0x10000; ++c) {
    if (c >= 0x10A0 && c <= 0x10FF) continue;
    const std::u16string a(1, static_cast<char16_t>(c));
    const std::u16string b(1, static_cast<char16_t>(vt::test::NtfsImageUpcase(static_cast<uint16_t>(c))));
    // ASSERT stops at the first unit that differs, where EXPECT could print thousands of failures.
    ASSERT_EQ(Cmp(a, b), 0) << std::hex << c;
  }
}

TEST(NtfsStruct, UpdateSequenceRoundTripAndMismatch) {
  std::vector<uint8_t> rec(1024, 0);
  // The pattern leaves 0xF2 0xF9 at the end of both sectors (510 * 7 = 3570, low byte 0xF2), so a
  // stamped 0 is visibly different from the data.
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(i * 7);
  put_le16(rec.data(), 4, 0x2A);
  // Three entries serve 1024 bytes: the sequence number and one saved tail for each 512-byte
  // sector. They fill 0x2A to 0x2F.
  put_le16(rec.data(), 6, 3);
  put_le16(rec.data(), 0x2A, 0xFFFF);
  const std::vector<uint8_t> plain = rec;
  ASSERT_EQ(ntfsProtect(rec.data(), 1024, 0x2A), 0);
  EXPECT_EQ(get_le16(rec.data(), 0x2A), 0x0000);  // wraps, no value skipped
  EXPECT_EQ(get_le16(rec.data(), 510), 0);
  // Copied while still protected, because the next call puts the saved tails back into rec.
  std::vector<uint8_t> torn = rec;
  ASSERT_EQ(ntfsUnprotect(rec.data(), 1024, 0x2A), 0);
  // The comparison starts behind the array, whose contents rightly differ from plain after the
  // round trip.
  EXPECT_EQ(std::vector<uint8_t>(rec.begin() + 0x30, rec.end()), std::vector<uint8_t>(plain.begin() + 0x30, plain.end()));
  // A second sector torn: the first is restored, 1527.
  put_le16(torn.data(), 1022, 0x1234);
  EXPECT_EQ(ntfsUnprotect(torn.data(), 1024, 0x2A), KSERR_NTFS_USN);
  EXPECT_EQ(get_le16(torn.data(), 510), get_le16(plain.data(), 510));
  // The array at 0x30 (as later systems write it) is refused.
  put_le16(torn.data(), 4, 0x30);
  EXPECT_EQ(ntfsUnprotect(torn.data(), 1024, 0x2A), KSERR_NTFS_USN);
}

TEST(NtfsStruct, SmallRoutines) {
  EXPECT_EQ(ntfsLcnToSlcn(0x100000005ll), 5u);
  EXPECT_EQ(ntfsLcnToSlcn(-1), 0xFFFFFFFFu);
  // Only 0xFFFFFFFF widens to -1. The value below it stays unsigned, 4294967294 and not -2.
  EXPECT_EQ(ntfsSlcnToLcn(0xFFFFFFFEu), 0xFFFFFFFEll);
  EXPECT_EQ(ntfsSlcnToLcn(0xFFFFFFFFu), -1);
  // A hundredth of the volume, held between 1 MiB and 4 MiB: 99 MiB would give 1038090 and is
  // raised to 0x100000. For 200000000 the hundredth, 2000000, is cut down to 488 * 4096 = 1998848.
  EXPECT_EQ(ntfsLogFileSize(99ull << 20), 0x100000u);
  EXPECT_EQ(ntfsLogFileSize(200000000ull), 1998848u);
  EXPECT_EQ(ntfsLogFileSize(419470400ull), 0x400000u);
  EXPECT_EQ(ntfsLogFileSize(1ull << 33), 0x400000u);
  // The values sit on both sides of the steps, so a comparison off by one shows up.
  const uint32_t spc[][2] = {{0xFFFFF, 1}, {0x100000, 2}, {0x1FFFFF, 2}, {0x200000, 4}, {0x400000, 8}};
  for (auto [n, want] : spc) EXPECT_EQ(ntfsDefaultSPC(n), want) << n;
  // The low six bytes are the record number and the last two a sequence number, which must not
  // leak into frs. Setting byte 4 makes the number 2^32 + 5, too large for 32 bits.
  uint8_t ref[8] = {5, 0, 0, 0, 0, 0, 5, 0};
  uint32_t frs = 0;
  EXPECT_EQ(ntfsRefToFrs(ref, &frs), 0);
  EXPECT_EQ(frs, 5u);
  ref[4] = 1;
  EXPECT_EQ(ntfsRefToFrs(ref, &frs), KSERR_NTFS_FILE_NUMBER_TOO_LARGE);
}

TEST(NtfsStruct, PathItems) {
  // Each component may have up to 255 characters, also when it is not the last, as the final case
  // shows. A trailing separator leaves no file name and fails, while '*' is accepted.
  struct Case {
    std::u16string path;
    int valid;
  } cases[] = {
      {u"\\dir\\file.txt", 1}, {u"dir\\", 0},   {u"", 0},         {u"\\a*b", 1},
      {u"a/b", 0},             {u"a\\\\b", 0}, {u"a:b", 0},      {std::u16string(255, u'x'), 1},
      {std::u16string(256, u'x'), 0},          {u"\\" + std::u16string(256, u'x') + u"\\f", 0},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> w(c.path.begin(), c.path.end());
    w.push_back(0);
    EXPECT_EQ(ValidPathAndFile(w.data()), c.valid) << std::string(c.path.begin(), c.path.end());
  }
  const uint16_t sepFirst[] = {'\\', 'a', 0}, none[] = {'a', 'b', 0};
  const uint16_t* rest = nullptr;
  uint16_t item[8];
  // A separator in first place and a missing separator give different codes, so a caller can tell
  // them apart.
  EXPECT_EQ(CopyFirstItem(sepFirst, '\\', &rest, item, 8), 747);
  EXPECT_EQ(CopyFirstItem(none, '\\', &rest, item, 8), 746);
}

TEST(NtfsRuns, MappingElements) {
  const uint8_t f6 = 0xF6;
  // The top bit of the last byte is the sign: 0xF6 is 246 - 256 = -10. With length 0 the byte must
  // not be looked at.
  EXPECT_EQ(ntfsGetMappingElement(1, &f6), -10);
  EXPECT_EQ(ntfsGetMappingElement(0, &f6), 0);
  // The shortest form that keeps the sign is wanted. 0x80 alone would read back as -128, so a 0x00
  // follows; -0x81 needs 0xFF after 0x7F, which alone would be +127.
  struct Case {
    int64_t v;
    std::vector<uint8_t> bytes;
  } cases[] = {{0, {0x00}}, {0x80, {0x80, 0x00}}, {-1, {0xFF}}, {-0x81, {0x7F, 0xFF}}, {0x7F, {0x7F}}};
  for (const Case& c : cases) {
    uint8_t out[8];
    const uint32_t n = ntfsSetMappingElement(c.v, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.v;
    EXPECT_EQ(ntfsGetMappingElement(n, out), c.v);
  }
}

TEST(NtfsRuns, EncodeHolesAndCapacity) {
  RUN_TAG* list = List({{100, 10}, {NTFS_LCN_SPARSE, 5}, {90, 10}});
  uint8_t out[32] = {};
  RUN_TAG* r = list;
  uint32_t written = 0, clusters = 0;
  ntfsCommitRuns(&r, out, sizeof out, &written, &clusters);
  // In a header byte the low digit is the size of the length and the high digit that of the
  // offset. The hole has no offset and leaves the base at 100, so the run at 90 is stored as 90 -
  // 100 = -10, or 0xF6.
  const std::vector<uint8_t> want = {0x11, 10, 100, 0x01, 5, 0x11, 10, 0xF6, 0};
  EXPECT_EQ(std::vector<uint8_t>(out, out + written), want);
  // Holes count too: 10 + 5 + 10.
  EXPECT_EQ(clusters, 25u);
  EXPECT_EQ(r, nullptr);
  r = list;
  // The first pair takes three bytes and does not fit in two. Only the end mark is written, and r
  // stays on the first unwritten run so that a caller can go on from there.
  ntfsCommitRuns(&r, out, 2, &written, &clusters);
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(clusters, 0u);
  EXPECT_EQ(r, list);
  RUN_TAG* neg = List({{NTFS_LCN_NEGATIVE, 50}});
  r = neg;
  ntfsCommitRuns(&r, out, sizeof out, &written, &clusters);
  // The special lcn is stored as an offset of -1 from the starting base of 0.
  EXPECT_EQ(std::vector<uint8_t>(out, out + written), (std::vector<uint8_t>{0x11, 50, 0xFF, 0}));
  ntfsDestroyList(&neg);
  ntfsDestroyList(&list);
}

TEST(NtfsRuns, DecodeRefusesPairsPastTheArea) {
  const uint8_t pairs[] = {0x21, 4, 0x10};  // the offset's second byte is missing
  NTFS_PAIR p;
  EXPECT_EQ(ntfsGetMappingPair(pairs, pairs + sizeof pairs, &p), KSERR_NTFS_RUN_LIST_TOO_LONG);
  // The area holds all 1 + 9 + 1 bytes, so the refusal comes from the width of the length, which
  // no 64-bit value can hold.
  const uint8_t wide[] = {0x19, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1};  // a 9-byte length
  EXPECT_EQ(ntfsGetMappingPair(wide, wide + sizeof wide, &p), KSERR_NTFS_RUN_LIST_TOO_LONG);
  const uint8_t zero[] = {0x11, 0, 5};  // a length of 0 would never end a walk
  EXPECT_EQ(ntfsGetMappingPair(zero, zero + sizeof zero, &p), KSERR_NTFS_RUN_LIST_TOO_LONG);
}

TEST(NtfsRuns, InsertModes) {
  RUN_TAG* l = List({{10, 1}});
  ASSERT_EQ(ntfsInsertRun(&l, nullptr, 20, 1, RUN_BEFORE_LAST), 0);
  EXPECT_EQ(Runs(l), (std::vector<std::pair<uint32_t, uint32_t>>{{20, 1}, {10, 1}}));
  // Inserting before the first run must also move the caller's head, hence &l beside the anchor l.
  ASSERT_EQ(ntfsInsertRun(&l, l, 30, 1, RUN_BEFORE), 0);
  EXPECT_EQ(l->lcn, 30u);
  ASSERT_EQ(ntfsInsertRun(&l, l, 40, 1, RUN_AFTER), 0);
  EXPECT_EQ(Runs(l), (std::vector<std::pair<uint32_t, uint32_t>>{{30, 1}, {40, 1}, {20, 1}, {10, 1}}));
  ntfsDestroyList(&l);
}

TEST(NtfsRuns, IntersectionFindsEveryOverlapAndAlwaysCopies) {
  // Runs that only touch, [0-4] and [5-9], share nothing and give an empty list. In the last case
  // a's runs are out of order, yet the overlaps are wanted in ascending order.
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> a, b, want;  // (lcn, length)
  } cases[] = {
      // [10-19], [30-39] with [15-34]: both overlaps, [30-34] included.
      {{{10, 10}, {30, 10}}, {{15, 20}}, {{15, 5}, {30, 5}}},
      {{{15, 20}}, {{10, 10}, {30, 10}}, {{15, 5}, {30, 5}}},
      {{{0, 5}}, {{5, 5}}, {}},
      {{{0, 100}}, {{10, 1}, {20, 1}, {99, 5}}, {{10, 1}, {20, 1}, {99, 1}}},
      {{{50, 10}, {0, 10}}, {{5, 50}}, {{5, 5}, {50, 5}}},
  };
  for (const Case& c : cases) {
    NTFS_RUNLIST a, b;
    RUN_TAG* la = nullptr;
    RUN_TAG* lb = nullptr;
    for (auto [l, n] : c.a) ntfsInsertRun(&la, nullptr, l, n, RUN_APPEND);
    for (auto [l, n] : c.b) ntfsInsertRun(&lb, nullptr, l, n, RUN_APPEND);
    ASSERT_EQ(a.Init(la), 0);
    ASSERT_EQ(b.Init(lb), 0);
    // This is the class's binary & with the address of b as its right operand, not a logical
    // "and".
    RUN_TAG* r = a & &b;
    EXPECT_EQ(Runs(r), c.want);
    ntfsDestroyList(&r);
    ntfsDestroyList(&la);
    ntfsDestroyList(&lb);
  }
  NTFS_RUNLIST self;
  RUN_TAG* l = List({{7, 3}});
  ASSERT_EQ(self.Init(l), 0);
  RUN_TAG* r = self & &self;
  ASSERT_NE(r, nullptr);
  // Handing back the list's own runs would let the next ntfsDestroyList free what self still
  // holds.
  EXPECT_NE(r, self.first);  // a copy the caller frees
  EXPECT_EQ(Runs(r), Runs(self.first));
  ntfsDestroyList(&r);
  ntfsDestroyList(&l);
}

}  // namespace
