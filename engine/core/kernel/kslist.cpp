/*
 * Keeps the list by relinking pointers around one remembered position: pCurrent and ulCurrentIndex
 * change together, and Insert, Remove and Retrieve all start from them. To edit at a given index,
 * call Retrieve first, then Insert or Remove. The value items at the end are list items that carry
 * a number, which ksListItemNumber reads back through the base pointer.
 */
#include "engine/core/kernel/kslist.h"

#include <string>

#include "engine/core/kernel/ksdebug.h"

KSLISTITEM::~KSLISTITEM() = default;

KSLIST::KSLIST(uint32_t maxSize) : ulMaxSize(maxSize) {}

KSLIST::~KSLIST() { FlushAll(); }

int KSLIST::Insert(KSLISTITEM* item, int before) {
  if (item == nullptr) return 0;
  if (IsFull()) return KSERR_LIST_FULL;
  if (ulSize == 0) {
    item->pNext = nullptr;
    item->pPrev = nullptr;
    pFirst = item;
    pCurrent = item;
    ulCurrentIndex = 0;
  } else {
    if (pCurrent == nullptr) return KSERR_LIST_DAMAGED;
    // With A B C and B current at index 1, inserting X before gives A X B C with X at 1; inserting
    // after gives A B X C with X at 2.
    if (before) {
      item->pPrev = pCurrent->pPrev;
      item->pNext = pCurrent;
      if (pCurrent->pPrev != nullptr)
        pCurrent->pPrev->pNext = item;
      else
        pFirst = item;
      pCurrent->pPrev = item;
      // The new item takes the current index; the old current moves one up.
    } else {
      item->pNext = pCurrent->pNext;
      item->pPrev = pCurrent;
      if (pCurrent->pNext != nullptr) pCurrent->pNext->pPrev = item;
      pCurrent->pNext = item;
      ++ulCurrentIndex;
    }
    pCurrent = item;
  }
  ++ulSize;
  return 0;
}

int KSLIST::Remove(KSLISTITEM*& item) {
  item = nullptr;
  if (ulSize == 0 || pCurrent == nullptr) return KSERR_LIST_EMPTY;
  KSLISTITEM* p = pCurrent;
  if (p->pPrev != nullptr)
    p->pPrev->pNext = p->pNext;
  else
    pFirst = p->pNext;
  if (p->pNext != nullptr) {
    p->pNext->pPrev = p->pPrev;
    pCurrent = p->pNext;  // same index
  } else {
    pCurrent = pFirst;
    ulCurrentIndex = 0;
  }
  --ulSize;
  if (ulSize == 0) {
    pFirst = nullptr;
    pCurrent = nullptr;
    ulCurrentIndex = 0;
  }
  // Clear the links so that the item handed over keeps no pointers into the list.
  p->pNext = nullptr;
  p->pPrev = nullptr;
  item = p;
  return 0;
}

int KSLIST::Remove() {
  KSLISTITEM* item = nullptr;
  int ret = Remove(item);
  if (ret == 0) delete item;
  return ret;
}

int KSLIST::Retrieve(KSLISTITEM*& item, uint32_t index) {
  item = nullptr;
  if (ulSize == 0) return KSERR_LIST_EMPTY;
  if (index >= ulSize) return KSERR_LIST_BAD_INDEX;
  // Walk on local copies, so that a failed walk leaves the stored position alone.
  KSLISTITEM* p = pCurrent;
  uint32_t i = ulCurrentIndex;
  // Walk from where we are: index loops in either direction stay linear.
  while (p != nullptr && i < index) {
    p = p->pNext;
    ++i;
  }
  while (p != nullptr && i > index) {
    p = p->pPrev;
    --i;
  }
  if (p == nullptr) {
    dprintf("KSLIST::Retrieve()\r\n  list smaller than indicated size\r\n");
    return KSERR_LIST_DAMAGED;
  }
  pCurrent = p;
  ulCurrentIndex = index;
  item = p;
  return 0;
}

KSLISTITEM* KSLIST::operator[](uint32_t index) {
  KSLISTITEM* item = nullptr;
  if (Retrieve(item, index) != 0) return nullptr;
  return item;
}

// The limit never drops below the current size: asking for 3 with 5 items linked sets 5 and still
// returns 0.
int KSLIST::SetMaxSize(uint32_t n) {
  if (n < ulSize) {
    dprintf("KSLIST::SetMaxSize()\r\n  requested max size < current size\r\n");
    ulMaxSize = ulSize;
  } else {
    ulMaxSize = n;
  }
  return 0;
}

// Needs no rewind: from B in A B C it deletes B, C, then A, because removing the tail wraps to the
// head.
int KSLIST::FlushAll() {
  for (;;) {
    int ret = Remove();
    if (ret == KSERR_LIST_EMPTY) return 0;
    if (ret != 0) return ret;
  }
}

KSLISTSTRZULONG::~KSLISTSTRZULONG() {
  if (pszString != nullptr) {
    void* p = pszString;
    ksFreeMemory(&p);
    pszString = nullptr;
  }
  ulValue = 0;
}

// The old string is freed first, so str must not point into it; on failure the new value stays and
// pszString is null.
int KSLISTSTRZULONG::Init(const char16_t* str, uint32_t value) {
  ulValue = value;
  if (pszString != nullptr) {
    void* old = pszString;
    ksFreeMemory(&old);
    pszString = nullptr;
  }
  const size_t len = str != nullptr ? std::char_traits<char16_t>::length(str) : 0;
  const uint64_t bytes = (static_cast<uint64_t>(len) + 1) * sizeof(char16_t);
  // ksGetMemory takes a 32-bit size; a larger count would be cut short by the cast.
  if (bytes > 0xFFFFFFFFu) return KSERR_NO_MEMORY;
  void* p = nullptr;
  if (ksGetMemory(static_cast<uint32_t>(bytes), &p) != 0 || p == nullptr) return KSERR_NO_MEMORY;
  char16_t* copy = static_cast<char16_t*>(p);
  for (size_t i = 0; i < len; ++i) copy[i] = str[i];
  copy[len] = u'\0';
  pszString = copy;
  return 0;
}

// Returns false and leaves *value untouched for a null item or another type.
bool ksListItemNumber(const KSLISTITEM* item, uint32_t* value) {
  if (auto* n = dynamic_cast<const KSLISTULONG*>(item)) {
    *value = n->ulValue;
    return true;
  }
  if (auto* s = dynamic_cast<const KSLISTSTRZULONG*>(item)) {
    *value = s->ulValue;
    return true;
  }
  return false;
}
