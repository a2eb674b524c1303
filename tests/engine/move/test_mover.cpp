// The buffered sector mover on a machine disk: runs of sectors moved down, up,
// overlapping by less and by more than its buffer, each image compared with
// cmp against an expected image made independently from the fill pattern; the
// sweep order with and without sorting, failures, cancel, pre-filled jobs, and
// the job lists.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/move/mover.h"
#include "engine/core/kernel/progress.h"
#include "tests/engine/move/move_fixture.h"
#include "tests/support/test_bridge.h"

namespace {

using movetest::kP3;
using movetest::kP3Size;
using movetest::MoveMachine;
using movetest::MoveTest;
using movetest::Pattern;
using vt::test::ReadSectors;
using vt::test::WriteSectors;

constexpr uint8_t kSeed = 0x5A;

// The caller's memory, cut into job slices of the sizes given (in sectors).
struct Slices {
  std::vector<std::vector<uint8_t>> mem;
  explicit Slices(std::vector<uint32_t> sectors) {
    for (uint32_t s : sectors) mem.emplace_back(size_t{s} * 512, 0xEE);
  }
  void Give(MOVER& mv) {
    for (auto& m : mem) ASSERT_EQ(mv.AddJobBuffer(m.data(), static_cast<uint32_t>(m.size())), 1);
  }
};

// Moves n sectors from src to dst (partition-relative, in the volume's sectors)
// with the mover's jobs, one pass after another: each pass queues as many jobs
// as are available, reads them all, then writes them all.  A move up over its
// own area takes the runs from the end downward, so that no pass writes over
// data that a later pass has still to read.
int MoveRange(MOVER& mv, uint32_t h, uint32_t src, uint32_t dst, uint32_t n, uint32_t unitBytes = 512) {
  const bool descending = dst > src && dst < src + n;
  uint32_t done = 0;
  for (int passes = 0; done < n && passes < 100000; ++passes) {
    while (done < n) {
      JOB* j = mv.GetAvailableJob();
      if (!j) break;
      const uint32_t len = std::min(j->ulBufLen / unitBytes, n - done);
      const uint32_t off = descending ? n - done - len : done;
      j->ulReadPos = src + off;
      j->ulWritePos = dst + off;
      j->ulLength = len;
      if (mv.ActivateJob(j) != 0) return -2;
      done += len;
    }
    int rc = mv.ExecuteRead(h);
    if (rc == 0) rc = mv.ExecuteWrite(h);
    mv.ClearAllActive();
    if (rc != 0) return rc;
  }
  return 0;
}

class Mover : public MoveTest {
 protected:
  // Fills P3 with the pattern and keeps a copy of the image as it was.
  void FillP3(const MoveMachine& m) {
    WriteSectors(m.Image(), kP3, Pattern(kP3, kP3Size, kSeed));
    ASSERT_EQ(vt::test::Run({"cp", "--sparse=always", m.Image(), m.dir / "before.img"}).status, 0);
  }
  // The image expected after moving n sectors of P3 from src to dst: the
  // copy kept, with the pattern of the source sectors at the destination.
  std::string Expected(const MoveMachine& m, uint32_t src, uint32_t dst, uint32_t n) {
    const std::string path = m.dir / "expected.img";
    EXPECT_EQ(vt::test::Run({"cp", "--sparse=always", m.dir / "before.img", path}).status, 0);
    WriteSectors(path, kP3 + dst, Pattern(kP3 + src, n, kSeed));
    return path;
  }
  static int Cmp(const std::string& a, const std::string& b) { return vt::test::Run({"cmp", a, b}).status; }
};

TEST_F(Mover, MovesRunsDownAndUpThroughItsBuffer) {
  // The buffer: three slices of 64 sectors and one of 37, 229 sectors a pass.
  struct Case {
    const char* what;
    uint32_t src, dst, n;
  };
  const std::vector<Case> cases = {
      {"down, apart", 20000, 100, 3001},
      {"up, apart", 100, 20000, 3001},
      {"down, overlapping, shift below the buffer", 5100, 5000, 3001},
      {"up, overlapping, shift below the buffer", 5000, 5100, 3001},
      {"down, overlapping, shift above the buffer", 6000, 5000, 3001},
      {"up, overlapping, shift above the buffer", 5000, 6000, 3001},
      {"down by one sector", 8001, 8000, 500},
      {"up by one sector", 8000, 8001, 500},
      {"up to the partition's last sector", 1, kP3Size - 1000, 1000},
  };
  for (const Case& c : cases) {
    for (uint32_t sort : {0u, 1u}) {
      SCOPED_TRACE(std::string(c.what) + (sort ? ", sorted" : ", unsorted"));
      MoveMachine m;
      FillP3(m);
      Use(m);
      MOVER mv;
      ASSERT_EQ(mv.Init(6), 0);
      mv.ulSortFlag = sort;
      Slices s({64, 64, 37, 64});
      s.Give(mv);
      const uint32_t h = Open(Part(kP3));
      ASSERT_EQ(MoveRange(mv, h, c.src, c.dst, c.n), 0) << Log();
      EXPECT_EQ(Cmp(m.Image(), Expected(m, c.src, c.dst, c.n)), 0);
      EXPECT_EQ(PROGRESS::start, nullptr);
    }
  }
}

// Positions count in the volume's file-system sectors (two disk sectors here).
TEST_F(Mover, PositionsAreFileSystemSectors) {
  MoveMachine m;
  FillP3(m);
  Use(m);
  partition_info_tag* p3 = Part(kP3);
  p3->usSectScale = 2;
  MOVER mv;
  ASSERT_EQ(mv.Init(2), 0);
  Slices s({64, 64});  // 32 file-system sectors each
  s.Give(mv);
  const uint32_t h = Open(p3);
  ASSERT_EQ(MoveRange(mv, h, 2000, 2050, 100, 1024), 0) << Log();  // 200 disk sectors up by 100
  EXPECT_EQ(Cmp(m.Image(), Expected(m, 4000, 4100, 200)), 0);

  // A job longer than its slice in these units is refused before any transfer.
  const std::vector<uint8_t> at = ReadSectors(m.Image(), kP3 + 9000, 66);
  JOB* j = mv.GetAvailableJob();
  j->ulReadPos = 100;
  j->ulWritePos = 4500;
  j->ulLength = 33;
  ASSERT_EQ(mv.ActivateJob(j), 0);
  EXPECT_EQ(mv.ExecuteRead(h), KSERR_BAD_ARGUMENT);
  EXPECT_EQ(j->iResult, KSERR_BAD_ARGUMENT);
  EXPECT_EQ(mv.ExecuteWrite(h), KSERR_BAD_ARGUMENT);
  EXPECT_EQ(ReadSectors(m.Image(), kP3 + 9000, 66), at);
  EXPECT_EQ(PROGRESS::start, nullptr);
}

// Jobs activated with read positions 900, 100, 500 (lengths 10, 20, 70): the
// progress after each job shows the order of the reads.
TEST_F(Mover, SweepOrderWithAndWithoutSorting) {
  MoveMachine m;
  Use(m);
  const uint32_t h = Open(Part(kP3));
  for (uint32_t sort : {1u, 0u}) {
    SCOPED_TRACE(sort);
    vt::test::TestBridge bridge;
    MOVER mv;
    ASSERT_EQ(mv.Init(3), 0);
    mv.ulSortFlag = sort;
    Slices s({70, 70, 70});
    s.Give(mv);
    for (auto [pos, len] : std::vector<std::pair<uint32_t, uint32_t>>{{900, 10}, {100, 20}, {500, 70}}) {
      JOB* j = mv.GetAvailableJob();
      ASSERT_NE(j, nullptr);
      j->ulReadPos = pos;
      j->ulWritePos = 3000 + pos;
      j->ulLength = len;
      ASSERT_EQ(mv.ActivateJob(j), 0);
    }
    ASSERT_EQ(mv.ExecuteRead(h), 0);
    std::vector<int> percents;
    for (const auto& c : bridge.Calls())
      if (c.slot == "Progress") percents.push_back(c.progress.bPercent);
    ASSERT_GE(percents.size(), 4u);
    // Sorted: 100 (20), 500 (70), 900 (10); else last activated first: 500, 100, 900.
    const std::vector<int> want = sort ? std::vector<int>{0, 20, 90, 100} : std::vector<int>{0, 70, 90, 100};
    EXPECT_EQ(std::vector<int>(percents.begin(), percents.begin() + 4), want);
    std::vector<uint32_t> order;
    for (JOB* j = mv.pActiveList; j; j = j->pNext) order.push_back(j->ulReadPos);
    EXPECT_EQ(order, sort ? (std::vector<uint32_t>{100, 500, 900}) : (std::vector<uint32_t>{500, 100, 900}));
    for (JOB* j = mv.pActiveList; j; j = j->pNext) EXPECT_EQ(j->iResult, 0);

    // The write sweep sorts by destination; equal positions keep their order.
    if (sort) {
      mv.pActiveList->ulWritePos = 7000;  // 100's job now writes last
      mv.SortForWrite();
      order.clear();
      for (JOB* j = mv.pActiveList; j; j = j->pNext) order.push_back(j->ulReadPos);
      EXPECT_EQ(order, (std::vector<uint32_t>{500, 900, 100}));
    }
  }
}

TEST_F(Mover, SortIsStable) {
  MOVER mv;
  ASSERT_EQ(mv.Init(40), 0);
  std::vector<uint8_t> mem(40 * 512);
  for (uint32_t i = 0; i < 40; ++i) ASSERT_EQ(mv.AddJobBuffer(&mem[i * 512], 512), 1);
  for (uint32_t i = 0; i < 40; ++i) {
    JOB* j = mv.GetAvailableJob();
    j->ulReadPos = 1 + (i * 7) % 5;  // keys 1-5, many equal
    j->ulWritePos = i;               // the order of activation
    j->ulLength = 1;
    ASSERT_EQ(mv.ActivateJob(j), 0);
  }
  // The list holds them last activated first: equal keys must stay in that order.
  std::vector<std::pair<uint32_t, uint32_t>> before;
  for (JOB* j = mv.pActiveList; j; j = j->pNext) before.emplace_back(j->ulReadPos, j->ulWritePos);
  std::stable_sort(before.begin(), before.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  mv.SortForRead();
  std::vector<std::pair<uint32_t, uint32_t>> after;
  for (JOB* j = mv.pActiveList; j && after.size() < 100; j = j->pNext) after.emplace_back(j->ulReadPos, j->ulWritePos);
  EXPECT_EQ(after, before);
}

// A failing job stops its sweep: the jobs after it keep -1 and the caller
// sees the disk library's code.
TEST_F(Mover, AFailingReadStopsTheSweep) {
  MoveMachine m("BadSectors=" + std::to_string(kP3 + 510) + "\n");
  Use(m);
  const uint32_t h = Open(Part(kP3));
  MOVER mv;
  ASSERT_EQ(mv.Init(3), 0);
  mv.ulSortFlag = 1;
  Slices s({64, 64, 64});
  s.Give(mv);
  for (uint32_t pos : {900u, 100u, 500u}) {
    JOB* j = mv.GetAvailableJob();
    j->ulReadPos = pos;
    j->ulWritePos = 3000 + pos;
    j->ulLength = 20;
    ASSERT_EQ(mv.ActivateJob(j), 0);
  }
  const int rc = mv.ExecuteRead(h);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, -1);
  std::vector<int> results;
  for (JOB* j = mv.pActiveList; j; j = j->pNext) results.push_back(j->iResult);
  EXPECT_EQ(results, (std::vector<int>{0, rc, -1}));
  EXPECT_EQ(PROGRESS::start, nullptr);
}

// A job with read position 0 holds its data already: the read sweep passes it
// over (and leaves it out of the progress total), the write sweep writes it.
TEST_F(Mover, PrefilledJobsAreOnlyWritten) {
  MoveMachine m;
  FillP3(m);
  Use(m);
  const uint32_t h = Open(Part(kP3));
  vt::test::TestBridge bridge;
  MOVER mv;
  ASSERT_EQ(mv.Init(2), 0);
  mv.ulSortFlag = 1;
  Slices s({10, 30});
  s.Give(mv);
  JOB* filled = mv.GetAvailableJob();  // the 30-sector slice (pushed last)
  JOB* copy = mv.GetAvailableJob();
  ASSERT_EQ(filled->ulBufLen, 30u * 512);
  const std::vector<uint8_t> mine = Pattern(77777, 30, 0x11);
  std::copy(mine.begin(), mine.end(), filled->pBuffer);
  filled->ulReadPos = 0;
  filled->ulWritePos = 300;
  filled->ulLength = 30;
  copy->ulReadPos = 200;
  copy->ulWritePos = 400;
  copy->ulLength = 10;
  ASSERT_EQ(mv.ActivateJob(filled), 0);
  ASSERT_EQ(mv.ActivateJob(copy), 0);
  ASSERT_EQ(mv.ExecuteRead(h), 0);
  EXPECT_EQ(filled->iResult, -1);
  EXPECT_EQ(copy->iResult, 0);
  // One job of 10 sectors read: 100 % at once.
  std::vector<int> percents;
  for (const auto& c : bridge.Calls())
    if (c.slot == "Progress") percents.push_back(c.progress.bPercent);
  ASSERT_GE(percents.size(), 2u);
  EXPECT_EQ(percents[1], 100);
  ASSERT_EQ(mv.ExecuteWrite(h), 0);
  EXPECT_EQ(ReadSectors(m.Image(), kP3 + 300, 30), mine);
  EXPECT_EQ(ReadSectors(m.Image(), kP3 + 400, 10), Pattern(kP3 + 200, 10, kSeed));
}

TEST_F(Mover, ACancelAnswerEndsTheSweep) {
  MoveMachine m;
  FillP3(m);
  Use(m);
  const uint32_t h = Open(Part(kP3));
  vt::test::TestBridge bridge;
  bridge.hook = [](const vt::test::BridgeCall& call, uint32_t*) -> std::optional<int> {
    if (call.slot == "Progress" && call.progress.bPercent > 0) return 7;
    return std::nullopt;
  };
  MOVER mv;
  ASSERT_EQ(mv.Init(2), 0);
  mv.ulSortFlag = 1;
  Slices s({16, 16});
  s.Give(mv);
  for (uint32_t pos : {1000u, 2000u}) {
    JOB* j = mv.GetAvailableJob();
    std::fill(j->pBuffer, j->pBuffer + j->ulBufLen, static_cast<uint8_t>(pos / 1000));
    j->ulWritePos = pos;
    j->ulLength = 16;
    ASSERT_EQ(mv.ActivateJob(j), 0);
  }
  EXPECT_EQ(mv.ExecuteWrite(h), 7);
  EXPECT_EQ(ReadSectors(m.Image(), kP3 + 1000, 16), std::vector<uint8_t>(16 * 512, 1));
  EXPECT_EQ(ReadSectors(m.Image(), kP3 + 2000, 16), Pattern(kP3 + 2000, 16, kSeed));
  EXPECT_EQ(PROGRESS::start, nullptr);
}

// ---------------------------------------------------------------------------
// The job lists, without a disk.

TEST(MoverLists, SlotsBuffersAndActivation) {
  MOVER mv;
  EXPECT_EQ(mv.Init(0), KSERR_BAD_ARGUMENT);
  ASSERT_EQ(mv.Init(3), 0);
  EXPECT_EQ(mv.ulSlotCount, 3u);
  EXPECT_EQ(mv.pFreeList, &mv.pSlots[0]);
  EXPECT_EQ(mv.GetAvailableJob(), nullptr);

  std::vector<uint8_t> mem(4 * 1024);
  EXPECT_EQ(mv.AddJobBuffer(nullptr, 1024), 0);
  EXPECT_EQ(mv.AddJobBuffer(&mem[0], 0), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mv.AddJobBuffer(&mem[i * 1024], 1024), 1);
  EXPECT_EQ(mv.AddJobBuffer(&mem[3 * 1024], 1024), 0);  // every slot has a buffer
  EXPECT_EQ(mv.pFreeList, nullptr);
  // Slot 0 went first, so it is deepest in the available stack.
  EXPECT_EQ(mv.pAvailList, &mv.pSlots[2]);

  JOB* a = mv.GetAvailableJob();
  JOB* b = mv.GetAvailableJob();
  JOB* c = mv.GetAvailableJob();
  EXPECT_EQ(mv.GetAvailableJob(), nullptr);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->pNext, nullptr);
  EXPECT_EQ(a->pBuffer, &mem[2 * 1024]);

  // Refused: no length, not one of this mover's jobs, activated twice.
  EXPECT_EQ(mv.ActivateJob(a), KSERR_BAD_ARGUMENT);
  JOB stranger{};
  stranger.ulLength = 1;
  stranger.pBuffer = mem.data();
  EXPECT_EQ(mv.ActivateJob(&stranger), KSERR_BAD_ARGUMENT);
  EXPECT_EQ(mv.ActivateJob(nullptr), KSERR_BAD_ARGUMENT);
  a->ulReadPos = 10;
  a->ulWritePos = 100;
  a->ulLength = 2;
  b->ulWritePos = 200;
  b->ulLength = 2;
  c->ulReadPos = 30;
  c->ulWritePos = 0;  // writes nothing
  c->ulLength = 2;
  ASSERT_EQ(mv.ActivateJob(a), 0);
  EXPECT_EQ(mv.ActivateJob(a), KSERR_BAD_ARGUMENT);
  ASSERT_EQ(mv.ActivateJob(b), 0);
  ASSERT_EQ(mv.ActivateJob(c), 0);

  EXPECT_EQ(mv.GetWriteJob(99), nullptr);
  EXPECT_EQ(mv.GetWriteJob(100), a);
  EXPECT_EQ(mv.GetWriteJob(101), a);
  EXPECT_EQ(mv.GetWriteJob(102), nullptr);  // one past a's range
  EXPECT_EQ(mv.GetWriteJob(201), b);
  EXPECT_EQ(mv.GetWriteJob(0), nullptr);  // c writes nothing
  EXPECT_EQ(mv.GetWriteJob(1), nullptr);

  mv.ClearAllActive();
  EXPECT_EQ(mv.pActiveList, nullptr);
  // In list order (c, b, a) to the head of the available list: a on top.
  EXPECT_EQ(mv.pAvailList, a);
  EXPECT_EQ(a->pNext, b);
  EXPECT_EQ(b->pNext, c);
  for (JOB* j : {a, b, c}) {
    EXPECT_EQ(j->ulReadPos, 0u);
    EXPECT_EQ(j->ulWritePos, 0u);
    EXPECT_EQ(j->ulLength, 0u);
    EXPECT_NE(j->pBuffer, nullptr);
    EXPECT_EQ(j->ulBufLen, 1024u);
  }
  EXPECT_EQ(mv.GetWriteJob(100), nullptr);

  // Init again starts over; UnInit leaves nothing.
  ASSERT_EQ(mv.Init(2), 0);
  EXPECT_EQ(mv.pAvailList, nullptr);
  EXPECT_EQ(mv.pActiveList, nullptr);
  EXPECT_EQ(mv.pFreeList, &mv.pSlots[0]);
  EXPECT_EQ(mv.pSlots[0].pNext, &mv.pSlots[1]);
  EXPECT_EQ(mv.pSlots[0].iResult, -1);
  EXPECT_EQ(mv.UnInit(), 0);
  EXPECT_EQ(mv.ulSlotCount, 0u);
  EXPECT_EQ(mv.pSlots, nullptr);
  EXPECT_EQ(mv.pFreeList, nullptr);
}

}  // namespace
