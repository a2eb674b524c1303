// The engine's one general container: a bounded, doubly linked list of items
// with a remembered current position, so that walking it by ascending or
// descending index costs one step per index.  Linked items belong to the list.
#pragma once

#include <cstdint>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/ksmem.h"

constexpr uint32_t KSLIST_UNBOUNDED = 0xFFFFFFFFu;

// Base of every list item (and of KSLIST itself, so that a list can be an item
// of another list).  Allocation goes through the engine heap (KSOBJECT): `new`
// yields null when memory is short.
class KSLISTITEM : public KSOBJECT {
 public:
  KSLISTITEM() = default;
  virtual ~KSLISTITEM();
  KSLISTITEM(const KSLISTITEM&) = delete;
  KSLISTITEM& operator=(const KSLISTITEM&) = delete;

  KSLISTITEM* pNext = nullptr;  // null at the tail
  KSLISTITEM* pPrev = nullptr;  // null at the head
};

class KSLIST : public KSLISTITEM {
 public:
  explicit KSLIST(uint32_t maxSize);
  ~KSLIST() override;

  // Links item next to the current one and makes it current: before it when
  // `before` is non-zero, after it otherwise.  A null item is ignored (0).
  int Insert(KSLISTITEM* item, int before);
  // Unlinks the current item and hands it over; its successor (or, after the
  // tail, the head) becomes current.
  int Remove(KSLISTITEM*& item);
  // Unlinks the current item and deletes it.
  int Remove();
  // Makes the item at index current and returns it, walking from the current
  // position.  On failure the position is unchanged and item is null.
  int Retrieve(KSLISTITEM*& item, uint32_t index);
  KSLISTITEM* operator[](uint32_t index);

  bool IsFull() const { return ulSize >= ulMaxSize; }
  uint32_t GetSize() const { return ulSize; }
  uint32_t GetMaxSize() const { return ulMaxSize; }
  int SetMaxSize(uint32_t n);
  int FlushAll();

  KSLISTITEM* GetFirst() const { return pFirst; }
  KSLISTITEM* GetCurrent() const { return pCurrent; }
  uint32_t GetCurrentIndex() const { return ulCurrentIndex; }

 private:
  uint32_t ulMaxSize;
  uint32_t ulSize = 0;
  KSLISTITEM* pFirst = nullptr;
  KSLISTITEM* pCurrent = nullptr;
  uint32_t ulCurrentIndex = 0;
};

// A numeric value (of an error or of a fix answer).
class KSLISTULONG : public KSLISTITEM {
 public:
  explicit KSLISTULONG(uint32_t value = 0) : ulValue(value) {}
  uint32_t ulValue;
};

// A named value: an owned copy of a UTF-16 string and a number (for example a
// file name with its record number).
class KSLISTSTRZULONG : public KSLISTITEM {
 public:
  KSLISTSTRZULONG() = default;
  ~KSLISTSTRZULONG() override;
  // Stores value and a fresh copy of str (null counts as empty); 3 when the copy
  // cannot be allocated.
  int Init(const char16_t* str, uint32_t value);

  char16_t* pszString = nullptr;
  uint32_t ulValue = 0;
};

// The number an item carries when it is one of the value items above.
bool ksListItemNumber(const KSLISTITEM* item, uint32_t* value);
