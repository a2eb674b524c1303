// The in-memory FAT: widening the on-disk entries and packing them back, the
// free-cluster search, counts, chain links and walks, the reverse FAT, and
// reading and writing the FAT copies.
#include "engine/fs/fat/fattable.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/disks/kslib.h"

namespace {

// ksFreeMemory takes the pointer's address, but here that is a local copy. The caller's own
// pointer keeps its old value and must be cleared by the caller. Null is accepted.
void FreeBlock(void* p) {
  if (p) ksFreeMemory(&p);
}

// A zeroed block of n 32-bit words, or null.
uint32_t* NewWords(uint64_t n) {
  // A request for no words still gets one, so null always means failure. Sizes that do not fit the
  // allocator's 32-bit argument are refused.
  const uint64_t bytes = std::max<uint64_t>(n, 1) * 4;
  if (bytes > UINT32_MAX) return nullptr;
  void* p = nullptr;
  if (ksGetMemory(static_cast<uint32_t>(bytes), &p) != 0) return nullptr;
  std::memset(p, 0, static_cast<size_t>(bytes));
  return static_cast<uint32_t*>(p);
}

// Bad and end marks are raised to the top of the 32-bit range: 0x0FFFFFF7 becomes 0xFFFFFFF7,
// while 0x0FFFFFF6 stays as it is. FAT12 and FAT16 entries are widened likewise, so one set of
// constants serves the three kinds.
uint32_t Widen28(uint32_t low28) { return low28 >= 0x0FFFFFF7 ? (low28 | 0xF0000000u) : low28; }

}  // namespace

// Clearing the counts along with the pointers makes Limit() return 1, which turns the loops over
// clusters into no-ops. clustCount and the rest of the geometry stay.
void FAT_VARS::FreeTable() {
  FreeBlock(fatTable);
  FreeBlock(highNibbles);
  FreeBlock(reverseFat);
  fatTable = nullptr;
  highNibbles = nullptr;
  reverseFat = nullptr;
  tableEntries_ = 0;
  reverseEntries_ = 0;
}

// The highest cluster number that may index the table, whichever is lower of the geometry's and
// the table's own. It is 1 without a usable table, so a loop from 2 to Limit() does not run.
uint32_t FAT_VARS::Limit() const {
  if (!fatTable || tableEntries_ < 3) return 1;
  return std::min(GetLastClust(), tableEntries_ - 1);
}

// ---------------------------------------------------------------------------
// Image <-> table.

int FAT_VARS::SetFat(void* buffer, uint32_t length, uint32_t count, uint8_t type) {
  // SetFat takes over `buffer` in every case: it is either freed or becomes the table, so it must
  // come from ksGetMemory and the caller must not touch it again. clustCount has to be set before,
  // and for FAT32 also the sector and FAT sizes. The old table goes first, so a failure leaves
  // none.
  FreeTable();
  if (type != FAT_TYPE_FAT12 && type != FAT_TYPE_FAT16 && type != FAT_TYPE_FAT32) {
    FreeBlock(buffer);
    return KSERR_BAD_ARGUMENT;
  }
  const uint64_t n64 = uint64_t{clustCount} + 2;
  if (n64 * 4 > UINT32_MAX) {
    FreeBlock(buffer);
    return KSERR_NO_MEMORY;
  }
  const uint32_t n = static_cast<uint32_t>(n64);
  // Entries of the image past the table are ignored, and table entries past the image stay zero.
  const uint32_t decoded = std::min(count, n);
  const uint8_t* img = static_cast<const uint8_t*>(buffer);
  if (!img) length = 0;

  if (type == FAT_TYPE_FAT32) {
    uint32_t* table = nullptr;
    if (uint64_t{length} < n64 * 4) {
      table = NewWords(n);
      if (!table) {
        FreeBlock(buffer);
        return KSERR_NO_MEMORY;
      }
      // The copy is limited by the buffer, by the size of one FAT and by the table. The rest of
      // the table keeps the zeros from NewWords.
      const uint64_t copy = std::min<uint64_t>({length, uint64_t{bytesPerSect} * sectsPerFat, n64 * 4});
      if (copy) std::memcpy(table, img, static_cast<size_t>(copy));
      FreeBlock(buffer);
      length = static_cast<uint32_t>(copy);
    } else {
      table = static_cast<uint32_t*>(buffer);  // long enough: the image becomes the table
    }
    // Eight entries share a word, so 10 entries need (10 + 7) / 8 = 2 words.
    uint32_t* nibbles = NewWords((n64 + 7) / 8);
    if (!nibbles) {
      // `table` is either the new block or the caller's buffer; this frees whichever it is.
      FreeBlock(table);
      return KSERR_NO_MEMORY;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(table);
    const uint32_t have = std::min<uint32_t>(decoded, length / 4);
    for (uint32_t i = 0; i < have; ++i) {
      // When the image serves as the table, this decodes in place. It works because each entry is
      // read before the same four bytes are overwritten.
      const uint32_t raw = get_le32(bytes, size_t{i} * 4);
      if (i < 2) {  // not clusters: kept exactly as the disk has them
        table[i] = raw;
        continue;
      }
      // The top four bits of a FAT32 entry are not part of the cluster number, so they are set
      // aside for GetFatPiece to put back. Raw 0x1FFFFFFF in entry 10 stores 1 in word 1 at bit 8,
      // and the table gets 0xFFFFFFFF.
      nibbles[i / 8] |= (raw >> 28) << (4 * (i % 8));
      table[i] = Widen28(raw & 0x0FFFFFFF);
    }
    // An adopted buffer may hold other data past the decoded entries, so the tail is cleared
    // explicitly.
    for (uint32_t i = have; i < n; ++i) table[i] = 0;
    fatTable = table;
    highNibbles = nibbles;
    tableEntries_ = n;
    return 0;
  }

  uint32_t* table = NewWords(n);
  if (!table) {
    FreeBlock(buffer);
    return KSERR_NO_MEMORY;
  }
  if (type == FAT_TYPE_FAT12) {
    for (uint32_t i = 0; i < decoded; ++i) {
      // Entry 3 starts at byte 4 and takes the upper 12 bits of the two bytes there; an even entry
      // takes the lower 12.
      const uint64_t off = uint64_t{i} * 3 / 2;
      if (off + 1 >= length) break;
      const uint16_t w = get_le16(img, static_cast<size_t>(off));
      uint32_t e = (i & 1) ? (w >> 4) : (w & 0x0FFFu);
      if (e >= 0x0FF7) e |= 0xFFFFF000u;
      table[i] = e;
    }
  } else {
    for (uint32_t i = 0; i < decoded; ++i) {
      const uint64_t off = uint64_t{i} * 2;
      if (off + 1 >= length) break;
      uint32_t e = get_le16(img, static_cast<size_t>(off));
      if (e >= 0xFFF7) e |= 0xFFFF0000u;
      table[i] = e;
    }
  }
  FreeBlock(buffer);
  fatTable = table;
  tableEntries_ = n;
  return 0;
}

uint32_t FAT_VARS::GetFatBufSize() const {
  // The image holds entries 0 .. clustCount + 1.
  const uint64_t e = uint64_t{clustCount} + 2;
  uint64_t bytes = 0;
  switch (fatType) {
    // The half byte of an odd count is rounded up: 341 entries need 511.5 bytes, so 512.
    case FAT_TYPE_FAT12: bytes = (e * 3 + 1) / 2; break;
    case FAT_TYPE_FAT16: bytes = e * 2; break;
    default: bytes = e * 4; break;
  }
  const uint64_t b = bytesPerSect ? bytesPerSect : 512;
  bytes = (bytes + b - 1) / b * b;
  // A FAT on disk may be longer than its entries need. The image then covers all of its sectors,
  // the surplus being zero.
  bytes = std::max<uint64_t>(bytes, uint64_t{bytesPerSect} * sectsPerFat);
  return static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
}

int FAT_VARS::GetFat(void* buffer) const { return GetFatPiece(buffer, 0, GetFatBufSize()); }

// Produces any window of the on-disk image without building the rest, which lets FatWriteFat work
// with a small buffer. Windows are independent: an entry that straddles two of them is visited by
// both calls, and each stores only the bytes that fall into its own. Bytes no entry covers are
// zero.
int FAT_VARS::GetFatPiece(void* buffer, uint64_t offset, uint32_t bytes) const {
  if (!buffer) return KSERR_BAD_ARGUMENT;
  uint8_t* b = static_cast<uint8_t*>(buffer);
  std::memset(b, 0, bytes);
  if (!fatTable || bytes == 0) return 0;
  const uint64_t size = GetFatBufSize();
  const uint64_t end = std::min<uint64_t>(offset + bytes, size);
  if (offset >= end) return 0;
  // Only the image's bytes in [offset, end) land in the buffer; a FAT12
  // entry shares a byte with its neighbour, whose nibble is kept.
  auto put = [&](uint64_t at, uint32_t v, uint8_t mask) {
    // FAT12 entry 341 lies in bytes 511 and 512. A window ending at 512 takes only the first byte,
    // and the next window takes the second.
    if (at < offset || at >= end) return;
    uint8_t& d = b[at - offset];
    d = static_cast<uint8_t>((d & ~mask) | (v & mask));
  };
  const uint32_t n = std::min<uint32_t>(tableEntries_, static_cast<uint32_t>(std::min<uint64_t>(
                                                           uint64_t{clustCount} + 2, UINT32_MAX)));
  // The entries whose bytes reach into the piece.
  uint64_t first = 0, last = 0;
  switch (fatType) {
    // For offset 512 this gives entry 341, whose second byte is the first in the window. The extra
    // one in `last` takes in an entry cut by the window's end.
    case FAT_TYPE_FAT12: first = offset * 2 / 3; last = end * 2 / 3 + 1; break;
    case FAT_TYPE_FAT16: first = offset / 2; last = (end + 1) / 2; break;
    default: first = offset / 4; last = (end + 3) / 4; break;
  }
  last = std::min<uint64_t>(last, n);
  for (uint64_t i = first; i < last; ++i) {
    uint32_t v = fatTable[i];
    // A reservation holds a cluster for the moment; on disk it is free.
    if (i >= 2 && v == FAT_ENTRY_RESERVED) v = FAT_ENTRY_FREE;
    switch (fatType) {
      case FAT_TYPE_FAT12: {
        const uint64_t off = i * 3 / 2;
        if (off + 1 >= size) return 0;
        // Entry 1 with value 0xABC puts C into the upper half of byte 1 and AB into byte 2. The
        // bits added when marks were widened simply fall away.
        if (i & 1) {
          put(off, (v & 0x0F) << 4, 0xF0);
          put(off + 1, v >> 4, 0xFF);
        } else {
          put(off, v, 0xFF);
          put(off + 1, v >> 8, 0x0F);
        }
        break;
      }
      case FAT_TYPE_FAT16:
        if (i * 2 + 1 >= size) return 0;
        for (uint32_t k = 0; k < 2; ++k) put(i * 2 + k, v >> (8 * k), 0xFF);
        break;
      default: {
        if (i * 4 + 3 >= size) return 0;
        // Entries 0 and 1 were stored raw with their top bits, so only real clusters get theirs
        // back from highNibbles.
        if (i >= 2) {
          const uint32_t nib = highNibbles ? (highNibbles[i / 8] >> (4 * (i % 8))) & 0x0F : 0;
          v = (v & 0x0FFFFFFF) | (nib << 28);
        }
        for (uint32_t k = 0; k < 4; ++k) put(i * 4 + k, v >> (8 * k), 0xFF);
        break;
      }
    }
  }
  return 0;
}

// Both new blocks are allocated before anything is released, so a failure leaves the old table
// whole. Added entries are zero. Shrinking drops the entries past the new end without looking at
// them, and links to them remain, so the caller must have emptied those clusters first.
int FAT_VARS::ResizeTable(uint32_t newCount) {
  const uint64_t n64 = uint64_t{newCount} + 2;
  if (n64 * 4 > UINT32_MAX) return KSERR_NO_MEMORY;
  const uint32_t n = static_cast<uint32_t>(n64);
  uint32_t* table = NewWords(n);
  if (!table) return KSERR_NO_MEMORY;
  uint32_t* nibbles = nullptr;
  if (highNibbles) {
    nibbles = NewWords((n64 + 7) / 8);
    if (!nibbles) {
      FreeBlock(table);
      return KSERR_NO_MEMORY;
    }
  }
  const uint32_t keep = std::min(n, tableEntries_);
  if (fatTable && keep) std::memcpy(table, fatTable, size_t{keep} * 4);
  // Nibbles are copied one by one because the last word may also hold some past `keep`: with 10
  // entries kept, only two of word 1 may come over. The others must be zero for the entries they
  // would belong to.
  if (nibbles)
    for (uint32_t i = 0; i < keep; ++i) nibbles[i / 8] |= ((highNibbles[i / 8] >> (4 * (i % 8))) & 0x0F) << (4 * (i % 8));
  FreeBlock(fatTable);
  FreeBlock(highNibbles);
  fatTable = table;
  highNibbles = nibbles;
  tableEntries_ = n;
  clustCount = newCount;
  // The reverse FAT has the old size and may name clusters that are gone.
  DestroyReverseFat();
  return 0;
}

// ---------------------------------------------------------------------------
// Entries, free clusters and counts.

uint32_t FAT_VARS::GetEntry(uint32_t c) const {
  // A number outside the table reads as 0, the same as an entry holding 0. Entries 0 and 1 can be
  // read too.
  if (!fatTable || c >= tableEntries_ || c > GetLastClust()) return 0;
  return fatTable[c];
}

int FAT_VARS::SetEntry(uint32_t c, uint32_t value) {
  // Entries 0 and 1 may be set as well, which is where a change mark goes. The value is stored as
  // given, so marks must already be in their widened form. An existing reverse FAT is not updated.
  if (!fatTable || c >= tableEntries_ || c > GetLastClust()) return KSERR_FAT_BAD_ENTRIES;
  fatTable[c] = value;
  return 0;
}

// Searches from `start` to the end and then wraps round to the clusters before it: with start 10
// and last 20 it tries 10 to 20, then 2 to 9. The result 0 means none is free, since 0 is never a
// cluster. Reserved clusters are passed over.
uint32_t FAT_VARS::SelectFreeClust(uint32_t start) const {
  const uint32_t last = Limit();
  if (start < 2) start = 2;
  for (uint64_t c = start; c <= last; ++c)
    if (fatTable[c] == FAT_ENTRY_FREE) return static_cast<uint32_t>(c);
  if (start >= 3) {
    const uint32_t stop = std::min(start - 1, last);
    for (uint32_t c = 2; c <= stop; ++c)
      if (fatTable[c] == FAT_ENTRY_FREE) return c;
  }
  return 0;
}

uint32_t FAT_VARS::FirstFreeClust() const { return SelectFreeClust(2); }

// Only free clusters change, so used and bad ones in the range keep their entries. A reserved
// cluster is no longer found by SelectFreeClust and counts as used until AllowClusts releases it.
void FAT_VARS::ReserveClusts(uint32_t first, uint32_t last) {
  last = std::min(last, Limit());
  for (uint64_t c = std::max<uint32_t>(first, 2); c <= last; ++c)
    if (fatTable[c] == FAT_ENTRY_FREE) fatTable[c] = FAT_ENTRY_RESERVED;
}

// Frees every reservation in the range, no matter which call made it.
void FAT_VARS::AllowClusts(uint32_t first, uint32_t last) {
  last = std::min(last, Limit());
  for (uint64_t c = std::max<uint32_t>(first, 2); c <= last; ++c)
    if (fatTable[c] == FAT_ENTRY_RESERVED) fatTable[c] = FAT_ENTRY_FREE;
}

// Whatever is not free counts as used, bad and reserved clusters included. The range is clipped to
// real clusters, and an empty one gives 0.
uint32_t FAT_VARS::CountUsedClusts(uint32_t first, uint32_t last) const {
  uint32_t n = 0;
  last = std::min(last, Limit());
  for (uint64_t c = std::max<uint32_t>(first, 2); c <= last; ++c)
    if (fatTable[c] != FAT_ENTRY_FREE) ++n;
  return n;
}
uint32_t FAT_VARS::CountUsedClusts() const { return CountUsedClusts(2, GetLastClust()); }

uint32_t FAT_VARS::CountFreeClusts(uint32_t first, uint32_t last) const {
  uint32_t n = 0;
  last = std::min(last, Limit());
  for (uint64_t c = std::max<uint32_t>(first, 2); c <= last; ++c)
    if (fatTable[c] == FAT_ENTRY_FREE) ++n;
  return n;
}
uint32_t FAT_VARS::CountFreeClusts() const { return CountFreeClusts(2, GetLastClust()); }

// These clusters are also part of the used count, so the two must not be added.
uint32_t FAT_VARS::CountBadClusts(uint32_t first, uint32_t last) const {
  uint32_t n = 0;
  last = std::min(last, Limit());
  for (uint64_t c = std::max<uint32_t>(first, 2); c <= last; ++c)
    if (fatTable[c] == FAT_ENTRY_BAD) ++n;
  return n;
}
uint32_t FAT_VARS::CountBadClusts() const { return CountBadClusts(2, GetLastClust()); }

// ---------------------------------------------------------------------------
// Predecessors.

int FAT_VARS::GenerateReverseFat() {
  // The result is a snapshot: SetEntry and LinkClust do not keep it up to date, so it must be
  // built again or destroyed after links change. A zero word means that no cluster links there.
  DestroyReverseFat();
  if (!fatTable) return KSERR_BAD_ARGUMENT;
  const uint32_t n = tableEntries_;
  uint32_t* rev = NewWords(n);
  if (!rev) return KSERR_NO_MEMORY;
  const uint32_t last = Limit();
  for (uint64_t i = 2; i <= last; ++i) {
    const uint32_t v = fatTable[i];
    if (v >= 2 && v <= last) rev[v] = static_cast<uint32_t>(i);  // the higher one wins
  }
  reverseFat = rev;
  reverseEntries_ = n;
  return 0;
}

void FAT_VARS::DestroyReverseFat() {
  FreeBlock(reverseFat);
  reverseFat = nullptr;
  reverseEntries_ = 0;
}

// With a reverse FAT this is one lookup. Without one, the cluster just before is tried first, as
// in an unbroken file, and then the whole table is searched. For cross-linked clusters the answers
// differ: if 5 and 9 both lead to 20, the reverse FAT gives 9 and the search gives 5.
uint32_t FAT_VARS::GetPrevClust(uint32_t c) const {
  const uint32_t last = Limit();
  if (c < 2 || c > last) return 0;
  if (reverseFat && c < reverseEntries_) return reverseFat[c];
  if (c > 2 && fatTable[c - 1] == c) return c - 1;
  for (uint32_t i = 2; i <= last; ++i)
    if (fatTable[i] == c) return i;
  return 0;
}

// ---------------------------------------------------------------------------
// Chains.

int FAT_VARS::LinkClust(uint32_t after, uint32_t newClust) {
  // Inserts `newClust` behind `after`, and the rest of the chain follows it: with 5 leading to 6,
  // linking 9 after 5 gives 5, 9, 6. If `after` was the end, its end mark moves to the new
  // cluster. The old entry of `newClust` is lost, so it must not lead a chain of its own.
  const uint32_t last = Limit();
  if (after < 2 || after > last || newClust < 2 || newClust > last || after == newClust)
    return KSERR_FAT_BAD_ENTRIES;
  fatTable[newClust] = fatTable[after];
  fatTable[after] = newClust;
  return 0;
}

int FAT_VARS::LinkNewClust(uint32_t after) {
  if (after < 2 || after > Limit()) return KSERR_FAT_BAD_ENTRIES;
  // Starting the search at `after` favours a cluster close behind it, which keeps the chain
  // together where possible.
  const uint32_t c = SelectFreeClust(after);
  if (c == 0) return KSERR_NO_DISK_SPACE;
  return LinkClust(after, c);
}

int FAT_VARS::CountClustChains(uint32_t* count) {
  if (!count) return KSERR_BAD_ARGUMENT;
  *count = 0;
  if (!fatTable) return 0;
  const uint32_t last = Limit();
  // A chain starts at a used cluster no entry links to.  Without a reverse
  // FAT, one bit a cluster says which are linked to: a word a cluster would
  // be a second FAT's worth of memory.
  uint32_t* linked = nullptr;
  if (!reverseFat) {
    // Bits 0 to `last` are needed: 63 takes two words, 64 takes three.
    linked = NewWords((uint64_t{last} + 32) / 32);
    if (!linked) return KSERR_NO_MEMORY;
    for (uint64_t i = 2; i <= last; ++i) {
      const uint32_t v = fatTable[i];
      if (v >= 2 && v <= last) linked[v / 32] |= 1u << (v % 32);
    }
  }
  uint32_t n = 0;
  for (uint32_t c = 2; c <= last; ++c) {
    const uint32_t v = fatTable[c];
    // Reserved clusters are not skipped, so each one that nothing links to counts as a chain. A
    // closed ring adds nothing, because each of its clusters is linked to.
    if (v == FAT_ENTRY_FREE || v == FAT_ENTRY_BAD) continue;
    const bool isLinked = linked ? (linked[c / 32] >> (c % 32)) & 1 : c < reverseEntries_ && reverseFat[c] != 0;
    if (!isLinked) ++n;
  }
  FreeBlock(linked);
  *count = n;
  return 0;
}

// Works in two passes: the first measures how much of the chain is sound, the second calls `fn`
// once for each of those clusters in order. On a damaged chain `fn` therefore still sees the good
// part before the error is returned. A nonzero result of `fn` stops the walk and is returned as it
// is; an empty `fn` only checks the chain.
int FAT_VARS::WalkChain(uint32_t start, const std::function<int(uint32_t)>& fn) const {
  const uint32_t last = Limit();
  // One link: 0 and *next when c leads on, 1 when c ends the chain, 2002 when
  // c is no cluster or its entry is free, reserved or bad.
  auto link = [&](uint32_t c, uint32_t* next) -> int {
    ++chainReads_;
    if (c < 2 || c > last) return KSERR_FAT_BAD_ENTRIES;
    const uint32_t v = fatTable[c];
    if (v == FAT_ENTRY_FREE || v == FAT_ENTRY_RESERVED || v == FAT_ENTRY_BAD) return KSERR_FAT_BAD_ENTRIES;
    if (v >= FAT_ENTRY_EOC) return 1;
    *next = v;
    return 0;
  };
  // First how many clusters `fn` may see: up to the end, the first bad link,
  // or the first cluster that comes round again.  Brent's cycle search finds
  // that in a few table reads per cluster of the chain and no memory, so a
  // damaged chain costs what it holds, not what the volume holds.
  uint64_t good = 0;  // clusters before the chain ends, errs or repeats
  int rc = 0;
  {
    uint32_t tortoise = start, hare = start, next = 0;
    uint64_t power = 1, lam = 0;
    // Every cluster is distinct until the hare meets the tortoise, and a
    // cycle is met within twice its length past its entry: this bound is
    // never reached by a sound walk.
    const uint64_t bound = 4 * uint64_t{last} + 8;
    bool cycle = false;
    for (uint64_t i = 0;; ++i) {
      const int r = link(hare, &next);
      if (r == KSERR_FAT_BAD_ENTRIES) {
        // The cluster with the bad entry is not counted: if 5 leads to 6 and the entry of 6 is
        // free, `fn` sees only 5.
        good = i;
        rc = r;
        break;
      }
      if (r == 1) {
        good = i + 1;
        break;
      }
      hare = next;
      ++lam;
      if (hare == tortoise) {
        cycle = true;
        break;
      }
      // The tortoise jumps to the hare after 1, 2, 4 and so on steps, and `lam` starts again from
      // there. When the two meet, `lam` is therefore the length of the cycle.
      if (lam == power) {
        tortoise = hare;
        power *= 2;
        lam = 0;
      }
      if (i >= bound) return KSERR_FAT_BAD_ENTRIES;
    }
    if (cycle) {
      // The cycle is lam long; its first cluster is mu links in.
      uint32_t a = start, b = start;
      // With `b` leading by one cycle length, both reach the cycle's entry together. For 5, 6, 7
      // and back to 6, `lam` is 2, so `b` starts at 7 and `a` at 5. After one step both are at 6,
      // so `mu` is 1 and three clusters are good.
      for (uint64_t i = 0; i < lam; ++i) link(b, &b);
      uint64_t mu = 0;
      while (a != b && mu <= bound) {
        link(a, &a);
        link(b, &b);
        ++mu;
      }
      good = mu + lam;
      rc = KSERR_FAT_BAD_ENTRIES;
    }
  }
  if (!fn) return rc;
  uint32_t c = start;
  for (uint64_t i = 0; i < good; ++i) {
    const int r = fn(c);
    if (r != 0) return r;
    // The link is read after `fn` has run, so `fn` must not change the entry of the cluster it was
    // given or of those still ahead.
    if (i + 1 < good) link(c, &c);
  }
  return rc;
}

// A damaged chain gives 0 and the error, not the length of its good part. A start of 0 is an error
// too, so callers handle a file without clusters themselves.
int FAT_VARS::ChainLength(uint32_t start, uint32_t* clusters) const {
  if (!clusters) return KSERR_BAD_ARGUMENT;
  uint32_t n = 0;
  const int rc = WalkChain(start, [&n](uint32_t) {
    ++n;
    return 0;
  });
  *clusters = rc == 0 ? n : 0;
  return rc;
}

int FAT_VARS::LastClustOfChain(uint32_t start, uint32_t* last) const {
  if (!last) return KSERR_BAD_ARGUMENT;
  uint32_t at = 0;
  const int rc = WalkChain(start, [&at](uint32_t c) {
    at = c;
    return 0;
  });
  *last = rc == 0 ? at : 0;
  return rc;
}

// ---------------------------------------------------------------------------
// The FAT copies on disk.

int FatReadFat(uint32_t handle, const FAT_VARS* v, void* buf) {
  if (!v || !buf) return KSERR_BAD_ARGUMENT;
  int rc = FatCheckHandleUnit(handle, v);
  if (rc != 0) return rc;
  // Only the active copy is read: with 32 reserved sectors, 1000 sectors per FAT and active copy
  // 1, it starts at sector 1032. `buf` must hold a whole copy.
  const uint64_t first = uint64_t{v->reservedSects} + uint64_t{v->activeFat} * v->sectsPerFat;
  if (first > UINT32_MAX) return KSERR_FAT_BOOT_SECT;
  return ksFatRead(handle, static_cast<uint32_t>(first), buf, v->sectsPerFat);
}

int FatLoadFat(uint32_t handle, FAT_VARS* v) {
  if (!v) return KSERR_BAD_ARGUMENT;
  const uint64_t bytes = uint64_t{v->bytesPerSect} * v->sectsPerFat;
  if (bytes == 0) return KSERR_FAT_BOOT_SECT;
  if (bytes > UINT32_MAX) return KSERR_NO_MEMORY;
  void* buf = nullptr;
  if (ksGetMemory(static_cast<uint32_t>(bytes), &buf) != 0) return KSERR_NO_MEMORY;
  const int rc = FatReadFat(handle, v, buf);
  if (rc != 0) {
    ksFreeMemory(&buf);
    return rc;
  }
  // SetFat now owns `buf` and frees it on its own failures, so it is not released here.
  return v->SetFat(buf, static_cast<uint32_t>(bytes), v->clustCount + 2, v->fatType);
}

int FatWriteFat(uint32_t handle, const FAT_VARS* v) {
  dprintf("\nFAT_VOLUME::WriteFat ...");
  auto done = [](int rc) {
    dprintf("\nFAT_VOLUME::WriteFat complete (ksRet == %lu)", static_cast<unsigned long>(rc));
    return rc;
  };
  if (!v || !v->fatTable) return done(KSERR_BAD_ARGUMENT);
  int rc = FatCheckHandleUnit(handle, v);
  if (rc != 0) return done(rc);
  // The image is made a piece at a time from the table: a whole second copy
  // of a large FAT would double what the volume holds.
  const uint32_t bps = v->bytesPerSect;
  const uint32_t pieceSects = FatPieceSects(v);
  void* buf = nullptr;
  if (ksGetMemory(pieceSects * bps, &buf) != 0) return done(KSERR_NO_MEMORY);
  // Every copy is written from the same table, whichever one is active. The first failure ends
  // both loops, so later copies may still hold the old FAT.
  for (uint32_t i = 0; i < v->numFats && rc == 0; ++i) {
    const uint64_t first = uint64_t{v->reservedSects} + uint64_t{i} * v->sectsPerFat;
    for (uint32_t s = 0; s < v->sectsPerFat && rc == 0; s += pieceSects) {
      // The last piece may be shorter: 100 sectors in pieces of 64 go out as 64 and 36.
      const uint32_t n = std::min(pieceSects, v->sectsPerFat - s);
      v->GetFatPiece(buf, uint64_t{s} * bps, n * bps);
      rc = first + s > UINT32_MAX ? KSERR_UNEXPECTED : ksFatWrite(handle, static_cast<uint32_t>(first + s), buf, n);
    }
  }
  ksFreeMemory(&buf);
  // This runs after a failed write too, since some sectors may already have changed.
  FatForgetFigures();
  // FAT32 keeps its free-cluster summary in step with the FAT.
  if (rc == 0) rc = FatWriteFsInfo(handle, v, false);
  return done(rc);
}

// Writes just the first sector of each copy, which is enough to set or clear a change mark in
// entry 1. The other entries in that sector go out with it as the table has them now. Unlike
// FatWriteFat, it leaves the FAT32 free-cluster summary alone.
int FatWriteFatHeads(uint32_t handle, const FAT_VARS* v, bool firstLast) {
  if (!v || !v->fatTable || v->numFats == 0) return KSERR_BAD_ARGUMENT;
  int rc = FatCheckHandleUnit(handle, v);
  if (rc != 0) return rc;
  std::vector<uint8_t> buf(v->bytesPerSect);
  v->GetFatPiece(buf.data(), 0, v->bytesPerSect);
  for (uint32_t k = 0; k < v->numFats && rc == 0; ++k) {
    // With `firstLast` and two copies the order is 1, then 0, so the first FAT changes only after
    // the other has been written.
    const uint32_t i = firstLast ? v->numFats - 1 - k : k;
    const uint64_t sect = uint64_t{v->reservedSects} + uint64_t{i} * v->sectsPerFat;
    rc = sect > UINT32_MAX ? KSERR_UNEXPECTED : ksFatWrite(handle, static_cast<uint32_t>(sect), buf.data(), 1);
  }
  FatForgetFigures();
  return rc;
}

namespace {
// Tags of entry 1: the moves (phase 1) and the restructuring (phase 2).
constexpr uint32_t kMarkTag32[2] = {0x0C3C3C00u, 0x0C3C2C00u};
// The low byte of each tag is zero to leave room for the partition type. The FAT12 and FAT16 marks
// lie below the bad and end values, so SetFat does not widen them.
constexpr uint32_t kMarkTag16[2] = {0x3C00u, 0x2C00u};
constexpr uint32_t kMarkTag12[2] = {0xC00u, 0xB00u};

uint32_t MarkTag(uint8_t fatType, bool restructuring) {
  const int k = restructuring ? 1 : 0;
  return fatType == FAT_TYPE_FAT32 ? kMarkTag32[k] : fatType == FAT_TYPE_FAT16 ? kMarkTag16[k] : kMarkTag12[k];
}
}  // namespace

// A FAT16 partition of type 0x06 gets 0x3C06 during the moves and 0x2C06 during the restructuring.
uint32_t FatChangeMark(uint8_t fatType, uint8_t partType, bool restructuring) {
  return MarkTag(fatType, restructuring) | partType;
}

bool FatIsChangeMark(uint8_t fatType, uint32_t entry1, uint8_t* partType, bool* restructuring) {
  // FAT32 entry 1 is kept as read from disk, so its top four bits are ignored. For the other kinds
  // all the bits above the type must match, which rules out an ordinary widened end mark.
  const uint32_t mask = fatType == FAT_TYPE_FAT32 ? 0x0FFFFF00u : 0xFFFFFF00u;
  for (const bool r : {false, true}) {
    if ((entry1 & mask) != MarkTag(fatType, r)) continue;
    const uint8_t t = static_cast<uint8_t>(entry1 & 0xFF);
    // Neither value names a type the partition could go back to, so this does not count as a mark.
    // The outputs are written only when the result is true.
    if (t == 0 || t == 0x3C) return false;
    if (partType) *partType = t;
    if (restructuring) *restructuring = r;
    return true;
  }
  return false;
}

// FAT32 leaves the top four bits clear because entry 0 is written out as stored. For FAT12 and
// FAT16 the extra high bits are cut off on writing: media 0xF8 ends up as 0xFF8 or 0xFFF8.
uint32_t FatEntry0(uint8_t fatType, uint8_t media) {
  switch (fatType) {
    case FAT_TYPE_FAT32: return 0x0FFFFF00u | media;
    case FAT_TYPE_FAT16: return 0xFFFFFF00u | media;
    default: return 0xFFFFFF00u | media;
  }
}

// The ordinary end-of-chain value of entry 1, which FatIsChangeMark does not take for a mark.
uint32_t FatEntry1(uint8_t fatType) { return fatType == FAT_TYPE_FAT32 ? 0x0FFFFFFFu : 0xFFFFFFFFu; }

uint32_t FatPieceSects(const FAT_VARS* v) {
  // A zero sector size must not divide. A sector larger than the piece gives 0 here, which the
  // next line raises to 1 so that the write loop advances.
  const uint32_t fit = FAT_PIECE_BYTES / std::max<uint32_t>(v->bytesPerSect, 1);
  return std::max<uint32_t>(1, std::min(fit, v->sectsPerFat));
}
