// The bounded list: order, current position, limits, damage detection and
// ownership of its items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kslist.h"
#include "platform/nt/ntheap.h"
#include "tests/support/fixture.h"

namespace {

// Exercises KSLIST through small items that note their id here when destroyed, so order, position
// and ownership can be read off as numbers. Insert takes mode 0 for after and 1 for before the
// current item, and the new item becomes current; Retrieve moves the current position, which later
// inserts, removals and walks start from. The list owns what it accepted and deletes it on flush
// or destruction, while refused or removed items belong to the caller. The fixture's heap
// comparison turns a leak on either side into a failure.
std::vector<int> g_destroyed;

class Item : public KSLISTITEM {
 public:
  explicit Item(int id) : id(id) {}
  ~Item() override { g_destroyed.push_back(id); }
  int id;
};

// How often `what` occurs in the debug log.
size_t Occurrences(const std::string& log, const std::string& what) {
  size_t n = 0;
  // Advances by one character, so overlapping matches count as well.
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

// The cast is valid only for lists holding Item objects; null gives -1, which no item in these
// tests uses.
int Id(KSLISTITEM* p) { return p ? static_cast<Item*>(p)->id : -1; }

// The ids from head to tail, following the links (and checking the back links).
std::vector<int> Walk(const KSLIST& l) {
  std::vector<int> ids;
  KSLISTITEM* prev = nullptr;
  // The size bound ends the walk one item past the recorded size, so links that form a loop give a
  // wrong result and not an endless test.
  for (KSLISTITEM* p = l.GetFirst(); p && ids.size() <= l.GetSize(); p = p->pNext) {
    EXPECT_EQ(p->pPrev, prev);
    ids.push_back(Id(p));
    prev = p;
  }
  return ids;
}

void Fill(KSLIST& l, int n) {
  // Each item goes after the current one and becomes current, so an empty list ends up as 0 to n-1
  // with the last item current.
  for (int i = 0; i < n; ++i) ASSERT_EQ(l.Insert(new Item(i), 0), 0);
}

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_destroyed.clear();
    live_ = ntHeapLiveBlocks();
  }
  // Lists local to a test body are destroyed before this runs, so an extra live block is one that
  // nobody freed.
  void TearDown() override { EXPECT_EQ(ntHeapLiveBlocks(), live_) << "heap blocks leaked"; }
  size_t live_ = 0;
};

TEST_F(ListTest, InsertAfterKeepsOrderAndCurrentIsNewest) {
  KSLIST l(KSLIST_UNBOUNDED);
  Fill(l, 4);
  EXPECT_EQ(Walk(l), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(l.GetSize(), 4u);
  EXPECT_EQ(Id(l.GetCurrent()), 3);
  EXPECT_EQ(l.GetCurrentIndex(), 3u);
}

TEST_F(ListTest, InsertBeforeTakesCurrentIndex) {
  KSLIST l(KSLIST_UNBOUNDED);
  Fill(l, 3);                      // 0 1 2, current 2 at index 2
  KSLISTITEM* it = nullptr;
  ASSERT_EQ(l.Retrieve(it, 1), 0);
  ASSERT_EQ(l.Insert(new Item(9), 1), 0);
  EXPECT_EQ(Walk(l), (std::vector<int>{0, 9, 1, 2}));
  EXPECT_EQ(Id(l.GetCurrent()), 9);
  EXPECT_EQ(l.GetCurrentIndex(), 1u);
  ASSERT_EQ(l.Retrieve(it, 0), 0);
  ASSERT_EQ(l.Insert(new Item(8), 1), 0);  // before the head: new head
  EXPECT_EQ(Walk(l), (std::vector<int>{8, 0, 9, 1, 2}));
  EXPECT_EQ(l.GetCurrentIndex(), 0u);
  // Index 4 is reachable from the new head, so the inserts linked both ways and raised the size to
  // 5.
  ASSERT_EQ(l.Retrieve(it, 4), 0);
  EXPECT_EQ(Id(it), 2);
}

TEST_F(ListTest, InsertAfterInTheMiddle) {
  KSLIST l(KSLIST_UNBOUNDED);
  Fill(l, 3);
  KSLISTITEM* it = nullptr;
  ASSERT_EQ(l.Retrieve(it, 0), 0);
  ASSERT_EQ(l.Insert(new Item(7), 0), 0);
  EXPECT_EQ(Walk(l), (std::vector<int>{0, 7, 1, 2}));
  EXPECT_EQ(l.GetCurrentIndex(), 1u);
}

TEST_F(ListTest, NullItemIsIgnored) {
  KSLIST l(1);
  // Null counts as success and does not use up the one free place.
  EXPECT_EQ(l.Insert(nullptr, 0), 0);
  EXPECT_EQ(l.GetSize(), 0u);
}

TEST_F(ListTest, FullListRefusesAndLinksNothing) {
  KSLIST zero(0);
  Item* a = new Item(1);
  EXPECT_EQ(zero.Insert(a, 0), KSERR_LIST_FULL);
  EXPECT_EQ(zero.GetSize(), 0u);
  EXPECT_EQ(zero.GetFirst(), nullptr);
  EXPECT_EQ(a->pNext, nullptr);
  // The refused item was not taken over, so the test frees it.
  delete a;

  KSLIST two(2);
  Fill(two, 2);
  EXPECT_TRUE(two.IsFull());
  Item* b = new Item(5);
  EXPECT_EQ(two.Insert(b, 0), KSERR_LIST_FULL);
  EXPECT_EQ(Walk(two), (std::vector<int>{0, 1}));
  delete b;
}

TEST_F(ListTest, SetMaxSizeBelowSizeKeepsSizeAndLogs) {
  vt::test::TempDir dir;
  ASSERT_TRUE(ksDebugOpen((dir / "dbg.log").c_str()));
  KSLIST l(KSLIST_UNBOUNDED);
  Fill(l, 5);
  EXPECT_EQ(l.SetMaxSize(2), 0);
  // The request for 2 is raised to the current size of 5, which makes the list full; the call
  // still returns 0.
  EXPECT_EQ(l.GetMaxSize(), 5u);
  EXPECT_TRUE(l.IsFull());
  EXPECT_EQ(l.SetMaxSize(8), 0);
  EXPECT_EQ(l.GetMaxSize(), 8u);
  ksDebugClose();
  // Only the request for 2 is logged; raising the maximum to 8 is not.
  EXPECT_EQ(Occurrences(vt::test::ReadFile(dir / "dbg.log"),
                        "KSLIST::SetMaxSize()\r\n  requested max size < current size\r\n"),
            1u);
}

TEST_F(ListTest, RemovingTheOnlyItemClearsEverything) {
  KSLIST l(KSLIST_UNBOUNDED);
  Fill(l, 1);
  KSLISTITEM* it = nullptr;
  ASSERT_EQ(l.Remove(it), 0);
  EXPECT_EQ(Id(it), 0);
  EXPECT_EQ(it->pNext, nullptr);
  EXPECT_EQ(it->pPrev, nullptr);
  EXPECT_EQ(l.GetSize(), 0u);
  EXPECT_EQ(l.GetFirst(), nullptr);
  EXPECT_EQ(l.GetCurrent(), nullptr);
  EXPECT_EQ(l.GetCurrentIndex(), 0u);
  delete it;
  // The list works again from empty.
  ASSERT_EQ(l.Insert(new Item(4), 0), 0);
  EXPECT_EQ(Walk(l), (std::vector<int>{4}));
}

struct RemoveCase {
  // Index to remove; after Fill it equals the item's id.
  uint32_t removeAt;
  std::vector<int> left;
  int newCurrent;
  uint32_t newIndex;
};

TEST_F(ListTest, RemoveMovesCurrentToSuccessorOrHead) {
  const RemoveCase cases[] = {
      {2, {0, 1}, 0, 0},  // tail: the head becomes current
      {1, {0, 2}, 2, 1},  // middle: the former third item, same index
      {0, {1, 2}, 1, 0},  // head: the first item moves on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removeAt);
    KSLIST l(KSLIST_UNBOUNDED);
    Fill(l, 3);
    KSLISTITEM* it = nullptr;
    ASSERT_EQ(l.Retrieve(it, c.removeAt), 0);
    ASSERT_EQ(l.Remove(it), 0);
    EXPECT_EQ(Id(it), static_cast<int>(c.removeAt));
    delete it;
    EXPECT_EQ(Walk(l), c.left);
    EXPECT_EQ(Id(l.GetCurrent()), c.newCurrent);
    EXPECT_EQ(l.GetCurrentIndex(), c.newIndex);
    EXPECT_EQ(l.GetSize(), 2u);
  }
}

TEST_F(ListTest, RemoveWithoutArgumentDeletes) {
  KSLIST l(KSLIST_UNBOUNDED);
  Fill(l, 2);
  ASSERT_EQ(l.Remove(), 0);
  EXPECT_EQ(g_destroyed, (std::vector<int>{1}));
  EXPECT_EQ(Walk(l), (std::vector<int>{0}));
}

TEST_F(ListTest, EmptyListAnswers) {
  KSLIST l(KSLIST_UNBOUNDED);
  // A list is itself an item, so its address serves as a non-null pointer that is only compared,
  // not followed.
  KSLISTITEM* it = &l;  // must be cleared
  EXPECT_EQ(l.Remove(it), KSERR_LIST_EMPTY);
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(l.Remove(), KSERR_LIST_EMPTY);
  // Being empty is reported ahead of a bad index, even for index 0xFFFFFFFF.
  for (uint32_t idx : {0u, 1u, 0xFFFFFFFFu}) {
    it = &l;
    EXPECT_EQ(l.Retrieve(it, idx), KSERR_LIST_EMPTY);
    EXPECT_EQ(it, nullptr);
  }
  EXPECT_EQ(l[0], nullptr);
  EXPECT_EQ(l.FlushAll(), 0);
}

TEST_F(ListTest, RetrieveWalksBothWaysAndRejectsBadIndex) {
  KSLIST l(KSLIST_UNBOUNDED);
  Fill(l, 6);
  KSLISTITEM* it = nullptr;
  for (uint32_t i = 0; i < 6; ++i) {
    ASSERT_EQ(l.Retrieve(it, i), 0);
    EXPECT_EQ(Id(it), static_cast<int>(i));
    EXPECT_EQ(l.GetCurrentIndex(), i);
  }
  // Tests and then decrements, so the body sees 5 down to 0 although i is unsigned.
  for (uint32_t i = 6; i-- > 0;) {
    EXPECT_EQ(Id(l[i]), static_cast<int>(i));
  }
  ASSERT_EQ(l.Retrieve(it, 3), 0);
  EXPECT_EQ(l.Retrieve(it, 6), KSERR_LIST_BAD_INDEX);
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(l[100], nullptr);
  EXPECT_EQ(l.GetCurrentIndex(), 3u);  // position unchanged by the failures
  EXPECT_EQ(Id(l.GetCurrent()), 3);
}

// The walk starts at the current item: a link broken before it is not crossed
// when walking on, and is detected (737, logged, position kept) when it is.
TEST_F(ListTest, DamagedLinksAreDetectedAndWalkStartsAtCurrent) {
  vt::test::TempDir dir;
  ASSERT_TRUE(ksDebugOpen((dir / "dbg.log").c_str()));
  KSLIST l(KSLIST_UNBOUNDED);
  Fill(l, 5);
  KSLISTITEM* it = nullptr;
  ASSERT_EQ(l.Retrieve(it, 2), 0);
  KSLISTITEM* head = l.GetFirst();
  KSLISTITEM* second = head->pNext;
  head->pNext = nullptr;  // break the list between items 0 and 1
  EXPECT_EQ(l.Retrieve(it, 4), 0);   // from 2 forward: never crosses the break
  EXPECT_EQ(Id(it), 4);
  EXPECT_EQ(l.Retrieve(it, 0), 0);   // backward through the intact prev links
  second->pPrev = nullptr;           // now break the back link as well
  ASSERT_EQ(l.Retrieve(it, 0), 0);
  // Index 3 is within the size of 5, so it is not a bad index; the walk from 0 then meets the null
  // pNext of the head and reports damage.
  EXPECT_EQ(l.Retrieve(it, 3), KSERR_LIST_DAMAGED);
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(l.GetCurrentIndex(), 0u);
  EXPECT_EQ(l.GetCurrent(), head);
  head->pNext = second;  // mend it so the list can be flushed
  second->pPrev = head;
  ksDebugClose();
  EXPECT_EQ(Occurrences(vt::test::ReadFile(dir / "dbg.log"),
                        "KSLIST::Retrieve()\r\n  list smaller than indicated size\r\n"),
            1u);
}

TEST_F(ListTest, FlushAndDestructionDeleteEveryItem) {
  {
    KSLIST l(KSLIST_UNBOUNDED);
    Fill(l, 3);
    EXPECT_EQ(l.FlushAll(), 0);
    EXPECT_EQ(l.GetSize(), 0u);
    EXPECT_EQ(g_destroyed.size(), 3u);
    // These two are left for the destructor, which brings the total from 3 to 5.
    Fill(l, 2);
  }
  EXPECT_EQ(g_destroyed.size(), 5u);
}

TEST_F(ListTest, ListIsAnItemOfAnotherList) {
  KSLIST outer(KSLIST_UNBOUNDED);
  KSLIST* inner = new KSLIST(KSLIST_UNBOUNDED);
  Fill(*inner, 2);
  ASSERT_EQ(outer.Insert(inner, 0), 0);
  EXPECT_EQ(outer.FlushAll(), 0);  // deleting the inner list deletes its items
  EXPECT_EQ(g_destroyed.size(), 2u);
}

TEST_F(ListTest, NamedValueOwnsItsCopy) {
  char16_t name[] = u"FILE.TXT";
  KSLISTSTRZULONG* v = new KSLISTSTRZULONG;
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->Init(name, 42), 0);
  // Changing the caller's buffer shows whether Init copied the text or kept the pointer.
  name[0] = u'X';
  EXPECT_EQ(std::u16string(v->pszString), u"FILE.TXT");
  uint32_t n = 0;
  EXPECT_TRUE(ksListItemNumber(v, &n));
  EXPECT_EQ(n, 42u);
  // The first copy has to be freed here, or the heap comparison at the end would report it.
  ASSERT_EQ(v->Init(u"", 7), 0);  // re-init replaces the copy
  EXPECT_EQ(std::u16string(v->pszString), u"");
  delete v;

  KSLISTULONG u(9);
  EXPECT_TRUE(ksListItemNumber(&u, &n));
  EXPECT_EQ(n, 9u);
  Item plain(1);
  // An item type that carries no number gives false.
  EXPECT_FALSE(ksListItemNumber(&plain, &n));
}

TEST_F(ListTest, OutOfMemory) {
  KSLISTSTRZULONG v;
  ntHeapSetFailing(true);
  EXPECT_EQ(v.Init(u"NAME", 3), 3);
  // Operator new gives null and no exception here, in which case the constructor is not run.
  KSLISTULONG* item = new KSLISTULONG(1);  // the engine heap answers null
  ntHeapSetFailing(false);
  EXPECT_EQ(item, nullptr);
  // A failed Init leaves the pointer null, so the destructor has no string to free.
  EXPECT_EQ(v.pszString, nullptr);
}

}  // namespace
