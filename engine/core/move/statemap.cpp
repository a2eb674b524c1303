/*
 * Holds a bit map with range, search and count operations, and a growable array of bad sector
 * numbers filled by a surface test. The map's set and clear variants share one routine per
 * operation; searches and counts invert the words when clear units are wanted, so they only ever
 * look for one bits. Before Init the map's capacity is 0, and the bounds checks against it keep
 * the null array from being touched. TestSects verifies whole blocks, reads a failed block sector
 * by sector and records failures through AddSectToList, while MergeBadSects reserves its room
 * before adding.
 */
#include "engine/core/move/statemap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/progress.h"

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
// Room for 512 more entries of four bytes.
constexpr uint32_t kListGrowBytes = 2048;
constexpr uint32_t kTestBlockSects = BAD_SECT_TEST_BLOCK;
constexpr uint32_t kSectBytes = 512;

// Bits at and above `bit` (0-31).
constexpr uint32_t MaskFrom(uint32_t bit) { return kAllOnes << bit; }
// Bits at and below `bit` (0-31).
constexpr uint32_t MaskUpTo(uint32_t bit) { return bit == 31 ? kAllOnes : (1u << (bit + 1)) - 1; }

// Read failures that say nothing about the medium: bad pointer, disk not
// accessible, write protected, drive not ready, lock violation, internal error;
// also a bad argument or a handle that is not open, which would otherwise list
// every sector of a sound disk as bad.
bool IsNotMediumError(int code) {
  switch (code) {
    case 4:
    case 21:
    case 6:
    case 40:
    case 41:
    case 44:
    case 53:
    case 56:
      return true;
    // Any other code counts as a medium fault and makes TestSects probe the block sector by
    // sector.
    default:
      return false;
  }
}

struct ProgressDeleter {
  void operator()(PROGRESS* p) const { delete p; }
};

// Memory from ksGetMemory goes back through ksFreeMemory, which takes the address of a pointer;
// the local parameter serves for that.
struct MemoryDeleter {
  void operator()(void* p) const {
    if (p) ksFreeMemory(&p);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// STATE_MAP

STATE_MAP::~STATE_MAP() { UnInit(); }

int STATE_MAP::Init(uint32_t units) {
  // The old array goes first, so after a failed allocation the capacity is 0 and the map behaves
  // as it did before Init.
  UnInit();
  // 64 units give 3 words and a capacity of 96; 0 units still give one word.
  const uint32_t words = units / 32 + 1;
  void* p = nullptr;
  // words * 4 is at most 2^29 + 4: no overflow.
  if (ksGetMemory(words * 4u, &p) != 0 || !p) return KSERR_NO_MEMORY;
  std::memset(p, 0, size_t{words} * 4);
  pulBits = static_cast<uint32_t*>(p);
  ulWords = words;
  return 0;
}

int STATE_MAP::UnInit() {
  if (pulBits) {
    void* p = pulBits;
    ksFreeMemory(&p);
  }
  pulBits = nullptr;
  ulWords = 0;
  return 0;
}

void STATE_MAP::Set(uint32_t u) {
  if (u < GetUnitCapacity()) pulBits[u / 32] |= 1u << (u % 32);
}

void STATE_MAP::Clear(uint32_t u) {
  if (u < GetUnitCapacity()) pulBits[u / 32] &= ~(1u << (u % 32));
}

int STATE_MAP::IsSet(uint32_t u) const {
  if (u >= GetUnitCapacity()) return 0;
  return (pulBits[u / 32] >> (u % 32)) & 1u ? 1 : 0;
}

int STATE_MAP::IsClear(uint32_t u) const {
  if (u >= GetUnitCapacity()) return 0;
  return (pulBits[u / 32] >> (u % 32)) & 1u ? 0 : 1;
}

void STATE_MAP::SetRange(uint32_t start, uint32_t count) { FillRange(start, count, true); }
void STATE_MAP::ClearRange(uint32_t start, uint32_t count) { FillRange(start, count, false); }

// Start 30 and count 40 give an exclusive end of 70: units 30 and 31 are done singly, 32 to 63 as
// one word, and 64 to 69 singly. The end is computed in 64 bits, so a large count is cut at the
// capacity and cannot wrap round to a low unit.
void STATE_MAP::FillRange(uint32_t start, uint32_t count, bool set) {
  const uint64_t cap = GetUnitCapacity();
  if (count == 0 || start >= cap) return;
  const uint64_t end = std::min<uint64_t>(uint64_t{start} + count, cap);  // exclusive
  uint64_t u = start;
  // Bits up to the first word boundary one at a time.
  for (; u < end && u % 32 != 0; ++u) {
    if (set)
      pulBits[u / 32] |= 1u << (u % 32);
    else
      pulBits[u / 32] &= ~(1u << (u % 32));
  }
  // Whole words.
  for (; u + 32 <= end; u += 32) pulBits[u / 32] = set ? kAllOnes : 0;
  // The rest of the last word.
  for (; u < end; ++u) {
    if (set)
      pulBits[u / 32] |= 1u << (u % 32);
    else
      pulBits[u / 32] &= ~(1u << (u % 32));
  }
}

uint32_t STATE_MAP::NextMatch(uint32_t u, bool set, uint64_t limit) const {
  // Cutting the limit first keeps wEnd inside the array. On a map without an array the limit
  // becomes 0, and the next test returns before limit - 1 could wrap or pulBits be read.
  limit = std::min(limit, GetUnitCapacity());
  if (u >= limit) return STATE_MAP_NONE;
  const uint32_t flip = set ? 0 : kAllOnes;  // the bits sought become ones
  // Words up to the one holding the last unit looked at.
  const uint32_t wEnd = static_cast<uint32_t>((limit - 1) / 32);
  uint32_t w = u / 32;
  // Hides the units before u: for u = 35 the search starts in word 1 with bits 0 to 2 masked off.
  uint32_t word = (pulBits[w] ^ flip) & MaskFrom(u % 32);
  const uint32_t w0 = w;
  while (word == 0) {
    if (++w > wEnd) {
      // Here w has already stepped past the last word read, so w - w0 is the full count; on a hit
      // the current word is added as well.
      wordsSearched_ += w - w0;
      return STATE_MAP_NONE;
    }
    word = pulBits[w] ^ flip;
  }
  wordsSearched_ += w - w0 + 1;
  const uint32_t at = w * 32 + static_cast<uint32_t>(std::countr_zero(word));
  // The last word is read whole, so a match can lie past the limit: with limit 40, a hit at unit
  // 45 is in word 1 but must be refused.
  return at < limit ? at : STATE_MAP_NONE;
}

uint32_t STATE_MAP::PrevMatch(uint32_t u, bool set) const {
  const uint64_t cap = GetUnitCapacity();
  if (u == 0 || cap == 0) return STATE_MAP_NONE;
  // u itself is excluded, and the check for 0 above keeps the subtraction from wrapping. In a map
  // of 96 units, u = 32 starts at unit 31 and u = 100 at unit 95.
  const uint64_t last = std::min<uint64_t>(uint64_t{u}, cap) - 1;  // first unit looked at
  const uint32_t flip = set ? 0 : kAllOnes;
  uint32_t w = static_cast<uint32_t>(last / 32);
  uint32_t word = (pulBits[w] ^ flip) & MaskUpTo(static_cast<uint32_t>(last % 32));
  while (word == 0) {
    if (w == 0) return STATE_MAP_NONE;
    --w;
    word = pulBits[w] ^ flip;
  }
  // The highest one bit is the nearest match below u. If word 1 is 0x10, there are 27 leading
  // zeros, giving 32 + 31 - 27 = unit 36.
  return w * 32 + 31 - static_cast<uint32_t>(std::countl_zero(word));
}

uint32_t STATE_MAP::CountMatch(uint32_t first, uint32_t last, uint32_t max, bool set) const {
  const uint64_t cap = GetUnitCapacity();
  if (last < first || first >= cap || max == 0) return 0;
  const uint64_t end = std::min<uint64_t>(uint64_t{last}, cap - 1);  // inclusive
  const uint32_t flip = set ? 0 : kAllOnes;
  const uint32_t wFirst = first / 32;
  const uint32_t wLast = static_cast<uint32_t>(end / 32);
  uint64_t n = 0;
  for (uint32_t w = wFirst; w <= wLast; ++w) {
    uint32_t word = pulBits[w] ^ flip;
    // Both masks apply when the range lies within one word: units 4 to 7 leave the mask 0xF0.
    if (w == wFirst) word &= MaskFrom(first % 32);
    if (w == wLast) word &= MaskUpTo(static_cast<uint32_t>(end % 32));
    n += static_cast<uint32_t>(std::popcount(word));
    if (n >= max) return max;  // counting stops as soon as it reaches max
  }
  // The cast loses nothing, since n is still below the 32-bit max here.
  return static_cast<uint32_t>(n);
}

uint32_t STATE_MAP::GetNextSet(uint32_t u) const { return NextMatch(u, true, GetUnitCapacity()); }
uint32_t STATE_MAP::GetNextClear(uint32_t u) const { return NextMatch(u, false, GetUnitCapacity()); }
uint32_t STATE_MAP::GetNextSet(uint32_t u, uint32_t limit) const { return NextMatch(u, true, limit); }
uint32_t STATE_MAP::GetNextClear(uint32_t u, uint32_t limit) const { return NextMatch(u, false, limit); }
uint32_t STATE_MAP::GetPrevSet(uint32_t u) const { return PrevMatch(u, true); }
uint32_t STATE_MAP::GetPrevClear(uint32_t u) const { return PrevMatch(u, false); }

uint32_t STATE_MAP::GetSetCount(uint32_t first, uint32_t last, uint32_t max) const {
  return CountMatch(first, last, max, true);
}

uint32_t STATE_MAP::GetClearCount(uint32_t first, uint32_t last, uint32_t max) const {
  return CountMatch(first, last, max, false);
}

// ---------------------------------------------------------------------------
// BAD_SECT_LIST

BAD_SECT_LIST::~BAD_SECT_LIST() {
  if (pulEntries) {
    void* p = pulEntries;
    ksFreeMemory(&p);
  }
  pulEntries = nullptr;
  ulCount = 0;
  ulCapacity = 0;
}

// The new block is filled before the old one is freed, so a failed allocation leaves entries and
// capacity as they were. Pointers into the old array are invalid after a successful growth.
int BAD_SECT_LIST::Grow(uint64_t bytes) {
  if (bytes <= ulCapacity) return 0;
  if (bytes > UINT32_MAX) return KSERR_NO_MEMORY;
  void* p = nullptr;
  if (ksGetMemory(static_cast<uint32_t>(bytes), &p) != 0 || !p) return KSERR_NO_MEMORY;
  // An empty list may have a null array, which must not be passed to memcpy.
  if (ulCount) std::memcpy(p, pulEntries, size_t{ulCount} * 4);
  if (pulEntries) {
    void* old = pulEntries;
    ksFreeMemory(&old);
  }
  pulEntries = static_cast<uint32_t*>(p);
  ulCapacity = static_cast<uint32_t>(bytes);
  return 0;
}

int BAD_SECT_LIST::AddSectToList(uint32_t sector) {
  // Unsigned so that sectors beyond 2^31 read as themselves.
  dprintf("Found bad sector number %lu\r\n", static_cast<unsigned long>(sector));
  // ulCapacity counts bytes and ulCount entries. With 2,048 bytes, entry 513 needs 2,052 and
  // triggers growth to 4,096.
  if (uint64_t{ulCapacity} < (uint64_t{ulCount} + 1) * 4) {
    const int rc = Grow(uint64_t{ulCapacity} + kListGrowBytes);
    if (rc != 0) return rc;
  }
  // Duplicates are not looked for here; a caller that wants none has to check first, as
  // MergeBadSects does.
  pulEntries[ulCount++] = sector;
  return 0;
}

int BAD_SECT_LIST::AddRange(uint32_t first, uint32_t count) {
  // A range may end exactly at the last sector number: 0xFFFFFFFE with count 2 passes, with count
  // 3 it is refused.
  if (uint64_t{first} + count > (uint64_t{1} << 32)) return KSERR_BAD_ARGUMENT;
  for (uint64_t i = 0; i < count; ++i) {
    const int rc = AddSectToList(static_cast<uint32_t>(first + i));
    // Sectors added before the failure stay in the list.
    if (rc != 0) return rc;
  }
  return 0;
}

int BAD_SECT_LIST::IsSectInBadList(uint32_t sector) const {
  // A linear scan, because the list need not be sorted. MergeBadSects calls it once per incoming
  // sector, so its cost grows with the product of both lengths.
  for (uint32_t i = 0; i < ulCount; ++i)
    if (pulEntries[i] == sector) return 1;
  return 0;
}

void BAD_SECT_LIST::SortBadSects() {
  if (ulCount >= 2) std::sort(pulEntries, pulEntries + ulCount);
}

int BAD_SECT_LIST::MergeBadSects(const BAD_SECT_LIST* other) {
  if (!other || other->ulCount == 0) return 0;
  // Room for all of the other list at once, so that no add below can fail.
  // Taken before any add: merging a list with itself adds nothing.
  const uint32_t n = other->ulCount;
  if (uint64_t{ulCapacity} < (uint64_t{ulCount} + n) * 4) {
    const int rc = Grow(uint64_t{ulCapacity} + uint64_t{n} * 4 + kListGrowBytes);
    if (rc != 0) return rc;
  }
  for (uint32_t i = 0; i < n; ++i) {
    // Read through `other` on each turn, because Grow may have replaced the array when both lists
    // are the same object.
    const uint32_t s = other->pulEntries[i];
    // Also drops repeats within the other list, as sectors added on earlier turns are found here.
    if (IsSectInBadList(s)) continue;
    const int rc = AddSectToList(s);
    if (rc != 0) return rc;
  }
  SortBadSects();
  return 0;
}

// Works in blocks of at most 254 sectors, so 600 sectors are tested as 254, 254 and 92. Sectors
// found before an early return remain in the list.
int BAD_SECT_LIST::TestSects(uint32_t handle, uint32_t first, uint32_t count, uint32_t textId,
                             uint32_t allowance) {
  dprintf("Testing %lu sectors starting at sector %lu\n", static_cast<unsigned long>(count),
          static_cast<unsigned long>(first));
  if (count == 0) return 0;
  // A stretch that wraps past sector 2^32 lies beyond any partition.
  if (uint64_t{first} + count > (uint64_t{1} << 32)) return KSERR_UNEXPECTED;

  std::unique_ptr<PROGRESS, ProgressDeleter> progress(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
  if (!progress) return KSERR_NO_MEMORY;
  progress->SetText(textId);
  void* mem = nullptr;
  if (ksGetMemory(kTestBlockSects * kSectBytes, &mem) != 0 || !mem) return KSERR_NO_MEMORY;
  // Takes ownership at once, so the returns inside the loop free the buffer too.
  std::unique_ptr<void, MemoryDeleter> buffer(mem);
  uint8_t* buf = static_cast<uint8_t*>(mem);

  uint32_t done = 0;
  uint32_t lastPercent = 0;
  while (done < count) {
    const uint32_t percent = static_cast<uint32_t>(uint64_t{done} * 100 / count);
    // The progress object is asked only when the whole percentage changes, so a cancel is noticed
    // only at those points, and 0 percent is not reported.
    if (percent != lastPercent) {
      lastPercent = percent;
      const int answer = progress->Update(percent, 0);
      if (answer != 0) return answer;
    }
    const uint32_t n = std::min(kTestBlockSects, count - done);
    const uint32_t at = first + done;
    // The data itself is not wanted: the medium's answer is.
    const int rc = ksLogVerify(handle, at, n);
    if (rc != 0) {
      // Such a fault would probably hit each single read as well and fill the list with good
      // sectors, so the test ends before the retries.
      if (IsNotMediumError(rc)) return rc;
      // A medium fault somewhere in the block: find the sectors, one try each.
      for (uint32_t i = 0; i < n; ++i) {
        // A sector that reads successfully on its own is not listed, so a failed block may add
        // nothing.
        if (ksLogRead(handle, at + i, buf, 1) == 0) continue;
        const int addRc = AddSectToList(at + i);
        if (addRc != 0) return addRc;
        // Checked after the sector is stored, so the one that uses up the allowance is in the
        // list. An allowance of 3 ends the test at the third bad sector; 0 and 1 both end it at
        // the first.
        if (allowance == 0 || --allowance == 0) return KSERR_TOO_MANY_BAD_SECTORS;
      }
    }
    done += n;
  }
  return progress->Done();
}
