// Engine memory over the process heap, the memory figures, and the debug log
// that both write to.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksmem.h"
#include "platform/nt/ntheap.h"
#include "platform/nt/ntsysinfo.h"
#include "tests/support/fixture.h"

namespace {

using vt::test::ReadFile;
using vt::test::TempDir;

// Collects what the engine writes to its debug log during a test.
class DebugLog {
 public:
  // The expectation records a failure if the log cannot be opened, since a constructor has no
  // result to return.
  DebugLog() : path_(dir_ / "debug.log") { EXPECT_TRUE(ksDebugOpen(path_.c_str())); }
  ~DebugLog() { ksDebugClose(); }
  std::string Text() const { return ReadFile(path_); }
  const std::string& path() const { return path_; }

 private:
  // dir_ must stay declared before path_: members are initialised in declaration order, and path_
  // is built from dir_. Destruction runs the other way, after the destructor body has closed the
  // log.
  TempDir dir_;
  std::string path_;
};

// Upper-case digits without padding or prefix, as they appear in the engine's "Bad pointer" line;
// callers put "0x" in front.
std::string Hex(const void* p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

// Turns the simulated heap exhaustion off again whatever the test does.
struct HeapFailure {
  HeapFailure() { ntHeapSetFailing(true); }
  ~HeapFailure() { ntHeapSetFailing(false); }
};

// Restores the default machine memory after a test changes it.
struct MachineMemory {
  // Setting the machine size also replaces a figure given to ntSetAvailableMemory, so this one
  // call undoes both kinds of change.
  ~MachineMemory() { ntSetMachineMemory(kNtDefaultMachineMemory); }
};

// Clears only the flag and releases no block. The next call that needs the heap goes through its
// first-open path again and logs the memory figures once more.
void CloseHeap() { gulMemFlags &= ~KSMEM_HEAP_OPEN; }

TEST(EngineMemory, FreeBeforeTheHeapIsOpen) {
  DebugLog log;
  CloseHeap();
  int local = 0;
  void* p = &local;
  EXPECT_EQ(ksFreeMemory(&p), 6);
  EXPECT_EQ(p, &local) << "the caller's pointer is left alone";
  void* none = nullptr;
  // Before the heap is open even a null variable gives 6; once it is open, the same call returns
  // 0.
  EXPECT_EQ(ksFreeMemory(&none), 6);
  EXPECT_EQ(log.Text(),
            "ksFreeMemory: called before ksGetMemory\n"
            "ksFreeMemory: called before ksGetMemory\n");
  EXPECT_EQ(gulMemFlags & KSMEM_HEAP_OPEN, 0u) << "a free does not open the heap";
}

TEST(EngineMemoryDeathTest, FreeFirstInAFreshProcess) {
  // CloseHeap only imitates the unopened state, whereas a re-executed child has gulMemFlags at its
  // real initial value. Exit code 99 marks a changed pointer, so it cannot be confused with the
  // expected 6.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts the program anew
  EXPECT_EXIT(
      {
        int local = 0;
        void* p = &local;
        const int ret = ksFreeMemory(&p);
        std::exit(p == &local ? ret : 99);
      },
      testing::ExitedWithCode(6), "");
}

TEST(EngineMemory, FirstAllocationOpensTheHeapAndLogsTheFigures) {
  MachineMemory restore;
  // Must come before the allocation, because the figures are read and logged when the heap opens.
  // 64 MB is 67108864 bytes; three quarters of it, 50331648, is available, and three quarters of
  // that, 37748736, is the optimum.
  ntSetMachineMemory(64ull * 1024 * 1024);
  DebugLog log;
  CloseHeap();
  void* p = nullptr;
  ASSERT_EQ(ksGetMemory(10, &p), 0);
  EXPECT_NE(gulMemFlags & KSMEM_HEAP_OPEN, 0u);
  EXPECT_EQ(ksFreeMemory(&p), 0);
  // Later opens do nothing.
  EXPECT_EQ(LibOpenMem(), 0);
  EXPECT_EQ(log.Text(),
            "LibOpenMem: QueryCorePhys    = 67108864\n"
            "LibOpenMem: ksQueryCoreAvail = 50331648\n"
            "LibOpenMem: ksQueryCoreOpt   = 37748736\n");
}

TEST(EngineMemory, ZeroBytesIsOutOfMemory) {
  // Opened before the log starts, so that the lines written by a first open cannot get into the
  // text compared below.
  ASSERT_EQ(LibOpenMem(), 0);
  DebugLog log;
  int local = 0;
  // Starts non-null, so the null seen afterwards proves that the failed call cleared it.
  void* p = &local;
  EXPECT_EQ(ksGetMemory(0, &p), 3);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(log.Text(), "ksGetMemory: size = 0\n");
  EXPECT_EQ(ksGetMemory(16, nullptr), 4);
}

TEST(EngineMemory, FreeClearsThePointerAndFreesOnce) {
  ASSERT_EQ(LibOpenMem(), 0);
  void* none = nullptr;
  EXPECT_EQ(ksFreeMemory(&none), 0);

  // Other blocks may be live already, so the counts are compared with this baseline and not with
  // zero.
  const size_t before = ntHeapLiveBlocks();
  void* p = nullptr;
  ASSERT_EQ(ksGetMemory(100, &p), 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(CheckPtr(p), 0);
  EXPECT_EQ(ntHeapLiveBlocks(), before + 1);
  EXPECT_EQ(ksFreeMemory(&p), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(ksFreeMemory(&p), 0) << "the second call sees the cleared variable";
  EXPECT_EQ(ntHeapLiveBlocks(), before);
}

TEST(EngineMemory, StaleCopyIsRefusedNotFreedAgain) {
  ASSERT_EQ(LibOpenMem(), 0);
  void* a = nullptr;
  ASSERT_EQ(ksGetMemory(64, &a), 0);
  // ksFreeMemory clears only the variable it is given, so b keeps the old address. Nothing may be
  // allocated from the engine heap before b is tried, or a new block could reuse that address and
  // make b valid again.
  void* b = a;
  const size_t live = ntHeapLiveBlocks();
  ASSERT_EQ(ksFreeMemory(&a), 0);
  EXPECT_EQ(CheckPtr(b), 6);

  DebugLog log;
  EXPECT_EQ(ksFreeMemory(&b), 6) << "a refused pointer is an error, not a success";
  EXPECT_NE(b, nullptr) << "a refused pointer stays as it was";
  EXPECT_EQ(ntHeapLiveBlocks(), live - 1);
  EXPECT_EQ(log.Text(), "ksFreeMemory error: Bad pointer: 0x" + Hex(b) + "\n");
}

TEST(EngineMemory, ForeignPointersAreLoggedAndLeftAlone) {
  ASSERT_EQ(LibOpenMem(), 0);
  void* block = nullptr;
  ASSERT_EQ(ksGetMemory(64, &block), 0);
  int onStack = 0;
  void* fromMalloc = std::malloc(32);
  ASSERT_NE(fromMalloc, nullptr);

  DebugLog log;
  std::string want;
  // A stack address, a block from another allocator, and an address 8 bytes inside a live engine
  // block.
  for (void* foreign : {static_cast<void*>(&onStack), fromMalloc,
                        static_cast<void*>(static_cast<char*>(block) + 8)}) {
    void* p = foreign;
    EXPECT_EQ(CheckPtr(p), 6);
    EXPECT_EQ(ksFreeMemory(&p), 6);
    EXPECT_EQ(p, foreign);
    want += "ksFreeMemory error: Bad pointer: 0x" + Hex(foreign) + "\n";
  }
  EXPECT_EQ(log.Text(), want);
  EXPECT_EQ(CheckPtr(block), 0) << "an interior pointer does not free its block";
  EXPECT_EQ(CheckPtr(nullptr), 6);
  std::free(fromMalloc);  // still ours: the engine did not touch it
  EXPECT_EQ(ksFreeMemory(&block), 0);
}

TEST(EngineMemory, SectorBuffers) {
  uint8_t* buf = TempSectorBuf();
  ASSERT_NE(buf, nullptr);
  for (int i = 0; i < 512; ++i) buf[i] = static_cast<uint8_t>(i);  // the whole sector is usable
  EXPECT_EQ(CheckPtr(buf), 0);
  ReleaseSectorBuf(&buf);
  EXPECT_EQ(buf, nullptr);
  ReleaseSectorBuf(&buf);  // nothing left to give back
  ReleaseSectorBuf(nullptr);
}

// Takes its operator new and delete from KSOBJECT. The counters are shared by the tests in this
// program, so a test resets the ones it checks.
struct Probe : KSOBJECT {
  static int constructed;
  static int destroyed;
  Probe() { ++constructed; }
  ~Probe() { ++destroyed; }
  char payload[40] = {};
};
int Probe::constructed = 0;
int Probe::destroyed = 0;

TEST(EngineMemory, EngineObjectsComeFromTheEngineHeap) {
  Probe::constructed = Probe::destroyed = 0;
  Probe* p = new Probe;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Probe::constructed, 1);
  EXPECT_EQ(CheckPtr(p), 0);
  void* raw = p;
  delete p;
  EXPECT_EQ(Probe::destroyed, 1);
  EXPECT_EQ(CheckPtr(raw), 6);

  Probe* many = new Probe[3];
  ASSERT_NE(many, nullptr);
  // One from the single object plus three from the array.
  EXPECT_EQ(Probe::constructed, 4);
  delete[] many;
  EXPECT_EQ(Probe::destroyed, 4);

  EXPECT_EQ(KSOBJECT::operator new(0), nullptr);
  KSOBJECT::operator delete(nullptr);
}

TEST(EngineMemory, ExhaustedHeap) {
  ASSERT_EQ(LibOpenMem(), 0);
  Probe::constructed = 0;
  // Created after LibOpenMem has succeeded; its destructor ends the failure even when an assertion
  // leaves the test early.
  HeapFailure failing;
  // A new expression tests for null and skips the constructor only if operator new is declared
  // non-throwing, so KSOBJECT's must stay that way.
  Probe* p = new Probe;
  EXPECT_EQ(p, nullptr);
  Probe* many = new Probe[4];
  EXPECT_EQ(many, nullptr);
  EXPECT_EQ(Probe::constructed, 0) << "no constructor runs without memory";

  int local = 0;
  void* q = &local;
  EXPECT_EQ(ksGetMemory(16, &q), 3);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(TempSectorBuf(), nullptr);
}

TEST(EngineMemory, MemoryFigures) {
  MachineMemory restore;
  ntSetMachineMemory(kNtDefaultMachineMemory);
  EXPECT_EQ(QueryCorePhys(), 256u * 1024 * 1024);
  EXPECT_EQ(ksQueryCoreAvail(), 192u * 1024 * 1024);
  EXPECT_EQ(ksQueryCoreOpt(), 144u * 1024 * 1024);

  ntSetAvailableMemory(4096);
  EXPECT_EQ(ksQueryCoreAvail(), 4096u);
  EXPECT_EQ(ksQueryCoreOpt(), 3072u);
  // 8193 bytes hold two whole 4096-byte pages, hence 8192, and three quarters of that is 6144.
  ntSetAvailableMemory(4097 + 4096);  // whole pages only
  EXPECT_EQ(ksQueryCoreAvail(), 8192u);
  EXPECT_EQ(ksQueryCoreOpt(), 6144u);

  // A machine of 4 GB or more does not wrap to a small figure.
  ntSetMachineMemory(8ull << 30);
  EXPECT_EQ(QueryCorePhys(), 0xFFFFFFFFu);
  EXPECT_EQ(ksQueryCoreAvail(), 0xFFFFFFFFu);
  // 4 GB is one more than 32 bits can hold, so the physical figure is capped, while its three
  // quarters, 3 GB, still fits and is reported exactly.
  ntSetMachineMemory(4ull << 30);
  EXPECT_EQ(QueryCorePhys(), 0xFFFFFFFFu);
  EXPECT_EQ(ksQueryCoreAvail(), 3u << 30);
}

TEST(EngineMemory, AvailableMemoryOpensTheHeap) {
  DebugLog log;
  CloseHeap();
  EXPECT_EQ(ksQueryCoreAvail(), 192u * 1024 * 1024);
  EXPECT_NE(gulMemFlags & KSMEM_HEAP_OPEN, 0u);
  EXPECT_NE(log.Text().find("LibOpenMem: QueryCorePhys    = 268435456\n"), std::string::npos);
}

TEST(NtSystemInformation, ClassesAndLengths) {
  SYSTEM_BASIC_INFORMATION sbi{};
  // A value no call would return, so the check shows that the length was written.
  uint32_t len = 99;
  EXPECT_EQ(NtQuerySystemInformation(SystemBasicInformation, &sbi, sizeof sbi, &len), STATUS_SUCCESS);
  EXPECT_EQ(len, sizeof sbi);
  EXPECT_EQ(sbi.PageSize, 4096u);
  // 65536 pages of 4096 bytes make the default 256 MB; the 49152 available pages below make 192
  // MB.
  EXPECT_EQ(sbi.NumberOfPhysicalPages, 65536u);

  SYSTEM_PERFORMANCE_INFORMATION spi{};
  EXPECT_EQ(NtQuerySystemInformation(SystemPerformanceInformation, &spi, sizeof spi, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(spi.AvailablePages, 49152u);

  uint8_t small[4] = {};
  EXPECT_EQ(NtQuerySystemInformation(SystemBasicInformation, small, sizeof small, &len),
            STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(len, sizeof(SYSTEM_BASIC_INFORMATION));
  // Large enough that the unknown class, not the length, is what gets refused.
  uint8_t big[64] = {};
  EXPECT_EQ(NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(1), big, sizeof big, nullptr),
            STATUS_INVALID_INFO_CLASS);
  EXPECT_EQ(NtQuerySystemInformation(SystemBasicInformation, nullptr, 64, nullptr), STATUS_INVALID_PARAMETER);

  EXPECT_TRUE(NT_ERROR(STATUS_INFO_LENGTH_MISMATCH));
  // The top two bits give the severity: binary 10 is a warning, which is neither success nor
  // error, and only 11 counts as an error.
  EXPECT_FALSE(NT_ERROR(static_cast<NTSTATUS>(0x80000005u)));  // a warning still carries data
  EXPECT_FALSE(NT_SUCCESS(static_cast<NTSTATUS>(0x80000005u)));
}

TEST(ProcessHeap, OnlyItsOwnLiveBlocks) {
  int other = 0;
  EXPECT_EQ(RtlAllocateHeap(&other, 0, 16), nullptr) << "not the process heap";
  void* p = RtlAllocateHeap(hProcessHeap, 0, 0);
  ASSERT_NE(p, nullptr) << "a zero-byte block is still a block";
  EXPECT_TRUE(RtlValidateHeap(hProcessHeap, 0, p));
  EXPECT_FALSE(RtlValidateHeap(&other, 0, p));
  EXPECT_FALSE(RtlFreeHeap(&other, 0, p));
  EXPECT_TRUE(RtlFreeHeap(hProcessHeap, 0, p));
  EXPECT_FALSE(RtlFreeHeap(hProcessHeap, 0, p)) << "freed once only";
  EXPECT_FALSE(RtlValidateHeap(hProcessHeap, 0, p));
  EXPECT_FALSE(RtlFreeHeap(hProcessHeap, 0, &other));
  // Null is accepted here, unlike in CheckPtr, which answers 6 for it.
  EXPECT_TRUE(RtlFreeHeap(hProcessHeap, 0, nullptr));
  EXPECT_TRUE(RtlValidateHeap(hProcessHeap, 0, nullptr));
}

TEST(DebugOutput, BoundedAppendedAndFlushed) {
  TempDir dir;
  const std::string path = dir / "dbg.log";
  vt::test::WriteFile(path, "earlier run\n");
  ASSERT_TRUE(ksDebugOpen(path.c_str()));
  // The newline, 7 characters of name and 22 of remaining text make 30.
  EXPECT_EQ(dprintf("\n%s complete (ksRet == %lu)", "enCheck", 0ul), 30);
  // Readable at once, before the log is closed.
  EXPECT_EQ(ReadFile(path), "earlier run\n\nenCheck complete (ksRet == 0)");

  const std::string longText(3000, 'x');
  // The result is the length after the cut at 1023 characters, not the 3000 asked for.
  EXPECT_EQ(dprintf("%s", longText.c_str()), 1023);
  ksDebugClose();
  EXPECT_EQ(ReadFile(path).size(), 12u + 30u + 1023u);

  // With no log open the text goes nowhere but the length is still reported.
  EXPECT_EQ(dprintf("abc%d", 7), 4);
  EXPECT_EQ(ReadFile(path).size(), 12u + 30u + 1023u);

  EXPECT_FALSE(ksDebugOpen((dir / "missing/dir/log").c_str()));
  EXPECT_FALSE(ksDebugOpen(""));
  EXPECT_FALSE(ksDebugOpen(nullptr));
}

}  // namespace
