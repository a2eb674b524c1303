// Two small containers shared by every file system and the move driver.
//
// STATE_MAP: a bit map over units (sectors or clusters, as its producer
// decides).  Unit u lives in word u / 32 at bit u % 32 (bit 0 least
// significant), so the array reads as an LSB-first byte bitmap on a
// little-endian machine.  A set bit means "in use" (or "marked") for the
// producer.  The map holds ulWords * 32 units: the units asked for in Init and
// the spare ones of the last word (clear unless a caller sets them).
//
// Every unit is checked against the array: a unit beyond it (or any unit before
// Init) is neither set nor clear, setting or clearing it does nothing, searches
// that run off the end answer STATE_MAP_NONE and counts stop at the end.  Maps
// are filled from what a disk says, and a corrupt count must never reach past
// the array.
//
// BAD_SECT_LIST: a growable array of bad sector numbers (relative to the start
// of the partition being tested or moved), in the order added until sorted,
// filled by the surface test TestSects.
#pragma once

#include <cstdint>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/ksmem.h"

// Result of a search that finds nothing.
constexpr uint32_t STATE_MAP_NONE = 0xFFFFFFFFu;

// Text ids the surface test is given.
constexpr uint32_t KSTXT_CHECKING_BAD_SECTORS = 632;  // "Checking for bad sectors"
constexpr uint32_t KSTXT_VERIFYING_DESTINATION = 665; // "Verifying destination"

// Sectors the surface test reads a request (its buffer: 130,048 bytes).
constexpr uint32_t BAD_SECT_TEST_BLOCK = 254;

// Allowance that never stops the surface test for the number of bad sectors.
constexpr uint32_t BAD_SECT_NO_LIMIT = 0xFFFFFFFFu;

class STATE_MAP : public KSOBJECT {
 public:
  STATE_MAP() = default;
  ~STATE_MAP();
  STATE_MAP(const STATE_MAP&) = delete;
  STATE_MAP& operator=(const STATE_MAP&) = delete;

  // Frees any old array and allocates units / 32 + 1 words, all clear (one
  // spare word even when units is a multiple of 32).  3 when out of memory
  // (no array is kept then).
  int Init(uint32_t units);
  // Frees the array; returns 0.
  int UnInit();

  void Set(uint32_t u);
  void Clear(uint32_t u);
  // Units start .. start + count - 1, cut at the end of the array.
  void SetRange(uint32_t start, uint32_t count);
  void ClearRange(uint32_t start, uint32_t count);
  // Non-zero when the unit is set / clear; 0 for a unit outside the array.
  int IsSet(uint32_t u) const;
  int IsClear(uint32_t u) const;

  // The first unit at or after u that is set / clear, spare units included;
  // STATE_MAP_NONE when the end of the array comes first.
  uint32_t GetNextSet(uint32_t u) const;
  uint32_t GetNextClear(uint32_t u) const;
  // The same, looking no further than `limit` (exclusive): STATE_MAP_NONE when
  // nothing matches before it.  A search moves forward from its cursor a word
  // at a time, so that a walk over the map in steps costs its length once.
  uint32_t GetNextSet(uint32_t u, uint32_t limit) const;
  uint32_t GetNextClear(uint32_t u, uint32_t limit) const;
  // The last unit strictly before u that is set / clear; STATE_MAP_NONE when u
  // is 0 or there is none.  A u beyond the array searches the whole array.
  uint32_t GetPrevSet(uint32_t u) const;
  uint32_t GetPrevClear(uint32_t u) const;

  // Set / clear units from first to last inclusive (last cut at the end of the
  // array), counting no further than max: min(count, max).  0 when last is
  // below first.
  uint32_t GetSetCount(uint32_t first, uint32_t last, uint32_t max) const;
  uint32_t GetClearCount(uint32_t first, uint32_t last, uint32_t max) const;

  // Units the array holds (ulWords * 32, at most 2^32 - 1 addressable).
  uint64_t GetUnitCapacity() const { return uint64_t{ulWords} * 32; }

  // Words the forward searches have looked at so far (what a walk costs).
  uint64_t WordsSearched() const { return wordsSearched_; }

  uint32_t* pulBits = nullptr;  // owned; null before Init
  uint32_t ulWords = 0;

 private:
  mutable uint64_t wordsSearched_ = 0;
  uint32_t NextMatch(uint32_t u, bool set, uint64_t limit) const;
  uint32_t PrevMatch(uint32_t u, bool set) const;
  uint32_t CountMatch(uint32_t first, uint32_t last, uint32_t max, bool set) const;
  void FillRange(uint32_t start, uint32_t count, bool set);
};

class BAD_SECT_LIST : public KSOBJECT {
 public:
  BAD_SECT_LIST() = default;
  ~BAD_SECT_LIST();
  BAD_SECT_LIST(const BAD_SECT_LIST&) = delete;
  BAD_SECT_LIST& operator=(const BAD_SECT_LIST&) = delete;

  // Logs "Found bad sector number %d\r\n" and appends the sector, growing the
  // array by 2,048 bytes when it is full.  3 when out of memory (list unchanged).
  int AddSectToList(uint32_t sector);
  // AddSectToList for first, first + 1, ..., first + count - 1; stops at the
  // first failure and returns its code.  4 when the range runs past sector
  // 0xFFFFFFFF (nothing is added then).
  int AddRange(uint32_t first, uint32_t count);
  // 1 when the sector is in the list, else 0.
  int IsSectInBadList(uint32_t sector) const;
  // Ascending (unsigned) order.
  void SortBadSects();
  // Adds every sector of `other` that is not already present (each add
  // logged), then sorts.  3 when out of memory (nothing is added then).
  int MergeBadSects(const BAD_SECT_LIST* other);
  // Surface test of `count` sectors from `first` on an open logical-volume
  // handle (partition-relative sectors).  `textId` is the progress text (632 or
  // 665); `allowance` the number of bad sectors tolerated (BAD_SECT_NO_LIMIT:
  // never stop for their number).  0, 1035 when the allowance is used up, 3
  // when out of memory, a read code of 4, 6, 21, 40, 41, 44, 53 or 56 (not a medium
  // fault), or the progress bridge's answer (a cancel).
  int TestSects(uint32_t handle, uint32_t first, uint32_t count, uint32_t textId, uint32_t allowance);

  uint32_t GetCount() const { return ulCount; }
  // Entry i, or 0 beyond the list.
  uint32_t GetSect(uint32_t i) const { return i < ulCount ? pulEntries[i] : 0; }

  uint32_t* pulEntries = nullptr;  // owned; null when empty
  uint32_t ulCount = 0;
  uint32_t ulCapacity = 0;         // bytes of entry room

 private:
  // Makes the room at least `bytes`; 3 when out of memory (entries kept).
  int Grow(uint64_t bytes);
};
