// KSActionList: its order, its records byte for byte, positions that name
// no node, and its use from another apartment through the library's proxy.
#include <atomic>
#include <cstring>
#include <thread>

#include "tests/mover/filedb/filedb_fixture.h"

namespace vt::test {
namespace {

// The fixture's SetUp makes no machine, so each test calls Make() first: it registers the library
// and enters the apartment that NewList needs.
class ActionList : public FileDbTest {};

// Value-initialising leaves the fields not set here at zero. strcpy checks no bound, so path has
// to fit szPath together with its NUL.
tagAction Named(const char* path, uint32_t kind = ACTION_MOVE_FILE) {
  tagAction a{};
  a.dwAction = kind;
  std::strcpy(a.szPath, path);
  return a;
}

// Position 0 both answers for an empty list and ends a walk. The guard stops after 100 nodes, so
// links that form a ring give a failed comparison instead of a hang; a longer list would come back
// cut.
std::vector<std::string> Walk(IKSActionList* l, bool forward) {
  std::vector<std::string> out;
  ULONG pos = 0;
  EXPECT_EQ(forward ? l->GetFirstActionPosition(&pos) : l->GetLastActionPosition(&pos), S_OK);
  for (int guard = 0; pos && guard < 100; ++guard) {
    tagAction a{};
    EXPECT_EQ(l->GetAction(pos, &a), S_OK);
    out.push_back(a.szPath);
    EXPECT_EQ(forward ? l->GetNextActionPosition(&pos) : l->GetPrevActionPosition(&pos), S_OK);
  }
  return out;
}

TEST_F(ActionList, OrdersAndDeletion) {
  Make();
  IKSActionList* l = NewList();
  ASSERT_TRUE(l);
  // Starts away from 0, so that the 0 expected below shows the call wrote it.
  ULONG pos = 99;
  int32_t n = -1;
  EXPECT_EQ(l->GetFirstActionPosition(&pos), S_OK);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(l->GetLastActionPosition(&pos), S_OK);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(l->GetNextActionPosition(&pos), S_OK);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(l->GetNumActions(&n), S_OK);
  EXPECT_EQ(n, 0);
  // On an empty list an unknown position is a failure; StaleAndForeignPositionsNameNothing shows
  // the same call ignored with S_OK while the list has nodes. Position 0 is a bad argument
  // instead.
  EXPECT_EQ(l->DeleteAction(5), E_FAIL);
  EXPECT_EQ(l->DeleteAction(0), E_INVALIDARG);

  ULONG a = 0, b = 0, c = 0;
  for (auto [name, p] : {std::pair<const char*, ULONG*>{"A", &a}, {"B", &b}, {"C", &c}}) {
    const tagAction t = Named(name);
    ASSERT_EQ(l->AddAction(&t, p), S_OK);
    EXPECT_NE(*p, 0u);
  }
  // AddAction puts each new node at the front, so forward runs from newest to oldest. The order of
  // adding is had by walking from last to previous, as the fixture's Actions does.
  EXPECT_EQ(Walk(l, true), (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(Walk(l, false), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(l->GetNumActions(&n), S_OK);
  EXPECT_EQ(n, 3);

  // The first node deleted: its next is first.
  EXPECT_EQ(l->DeleteAction(c), S_OK);
  EXPECT_EQ(l->GetFirstActionPosition(&pos), S_OK);
  EXPECT_EQ(pos, b);
  // This takes the node at the other end, which leaves B both first and last.
  EXPECT_EQ(l->DeleteAction(a), S_OK);
  EXPECT_EQ(Walk(l, true), (std::vector<std::string>{"B"}));
  EXPECT_EQ(l->DeleteAction(b), S_OK);
  EXPECT_EQ(l->GetFirstActionPosition(&pos), S_OK);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(l->GetNumActions(&n), S_OK);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(l->GetAction(0, nullptr), E_INVALIDARG);
  tagAction t{};
  EXPECT_EQ(l->GetAction(0, &t), E_INVALIDARG);
  l->Release();
}

TEST_F(ActionList, RecordsRoundTripByteForByte) {
  Make();
  IKSActionList* l = NewList();
  // Every byte set, strings with bytes after their NULs.
  tagAction in;
  auto* bytes = reinterpret_cast<uint8_t*>(&in);
  // The pattern starts 11, 48, 85; as 37 is odd, any 256 bytes in a row all differ, so a shifted
  // or swapped field shows.
  for (size_t i = 0; i < sizeof in; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  // A copy made with string functions would stop at these NULs and lose the bytes behind them,
  // which the memcmp would notice.
  in.szPath[5] = '\0';
  in.szFromPath[0] = '\0';
  in.szToPath[258] = '\0';
  ULONG pos = 0;
  ASSERT_EQ(l->AddAction(&in, &pos), S_OK);
  tagAction out;
  std::memset(&out, 0xEE, sizeof out);
  ASSERT_EQ(l->GetAction(pos, &out), S_OK);
  EXPECT_EQ(std::memcmp(&in, &out, 796), 0);
  // Modified in place, read back the same.
  tagAction changed = in;
  // XOR with a nonzero value changes every byte, 0x0B to 0x51 for one, so a field that
  // ModifyAction left alone would show its old content.
  for (size_t i = 0; i < sizeof changed; ++i) reinterpret_cast<uint8_t*>(&changed)[i] ^= 0x5A;
  ASSERT_EQ(l->ModifyAction(pos, &changed), S_OK);
  ASSERT_EQ(l->GetAction(pos, &out), S_OK);
  EXPECT_EQ(std::memcmp(&changed, &out, 796), 0);
  l->Release();
}

TEST_F(ActionList, StaleAndForeignPositionsNameNothing) {
  Make();
  IKSActionList* l = NewList();
  IKSActionList* other = NewList();
  const tagAction t = Named("X");
  ULONG gone = 0, kept = 0, foreign = 0;
  ASSERT_EQ(l->AddAction(&t, &gone), S_OK);
  // Keeps a node in the list after gone is deleted, so the deletes below meet a list that is not
  // empty.
  ASSERT_EQ(l->AddAction(&t, &kept), S_OK);
  ASSERT_EQ(other->AddAction(&t, &foreign), S_OK);
  ASSERT_EQ(l->DeleteAction(gone), S_OK);
  // A new node may take the deleted one's slot: the old position still names nothing.
  ULONG reused = 0;
  ASSERT_EQ(l->AddAction(&t, &reused), S_OK);
  EXPECT_NE(reused, gone);
  tagAction out{};
  for (ULONG bad : {gone, foreign, ULONG{0x7FFFFFFF}, ULONG{1}}) {
    EXPECT_EQ(l->GetAction(bad, &out), E_FAIL) << bad;
    EXPECT_EQ(l->ModifyAction(bad, &t), E_FAIL) << bad;
    // Works on a copy, because the call overwrites its argument. A walk from a stale position thus
    // ends at once, as at the end of the list.
    ULONG p = bad;
    EXPECT_EQ(l->GetNextActionPosition(&p), S_OK);
    EXPECT_EQ(p, 0u);
    EXPECT_EQ(l->DeleteAction(bad), S_OK);  // ignored
  }
  int32_t n = 0;
  EXPECT_EQ(l->GetNumActions(&n), S_OK);
  // These are kept and reused: none of the four ignored deletes took a node.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(other->GetAction(foreign, &out), S_OK);
  other->Release();
  l->Release();
}

TEST_F(ActionList, AnotherApartmentGoesThroughTheProxy) {
  Make();
  IKSActionList* l = NewList();
  IStream* stream = nullptr;
  // Marshalled on the thread that owns the list, before the worker starts. The worker's
  // CoGetInterfaceAndReleaseStream releases the stream, so nothing here does.
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IKSActionList, l, &stream), S_OK);
  std::atomic<bool> done{false};
  HRESULT wrongThread = S_OK;
  std::vector<std::string> seen;
  std::thread worker([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IKSActionList* proxy = nullptr;
    EXPECT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_IKSActionList, reinterpret_cast<void**>(&proxy)), S_OK);
    EXPECT_NE(static_cast<void*>(proxy), static_cast<void*>(l));  // a proxy, not the object
    for (const char* name : {"A", "B", "C"}) {
      const tagAction t = Named(name);
      ULONG p = 0;
      EXPECT_EQ(proxy->AddAction(&t, &p), S_OK);
      EXPECT_NE(p, 0u);
    }
    seen = Walk(proxy, true);
    // The proxy belongs to this apartment only.
    std::thread([&] { wrongThread = proxy->GetNumActions(nullptr); }).join();
    // The proxy goes before its apartment does, and done is set last, so the test thread keeps
    // serving calls until both are finished.
    proxy->Release();
    CoUninitialize();
    done = true;
  });
  // The proxy's calls are served by this thread, so it must pump before it joins; joining first
  // would leave both threads waiting for each other.
  comPumpUntil([&] { return done.load(); });
  worker.join();
  comPumpMessages();
  EXPECT_EQ(seen, (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(wrongThread, RPC_E_WRONG_THREAD);
  // Walked directly, without the proxy: the worker's nodes are in the original object.
  EXPECT_EQ(Walk(l, false), (std::vector<std::string>{"A", "B", "C"}));
  l->Release();
}

}  // namespace
}  // namespace vt::test
