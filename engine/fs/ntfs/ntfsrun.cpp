/*
 * Edits doubly linked lists of cluster runs, intersects two such lists, and translates between
 * runs and the packed mapping pairs stored in NTFS attributes. ntfsInsertRun does the linking for
 * the other routines: AddRunList, Sort and the & operator hand it a tail pointer they move on
 * themselves, so building a list needs no walk per run. The codec is layered, with the element
 * routines below the pair routines and ntfsCommitRuns on top. Offsets in pairs are relative to the
 * run before, so runs must be encoded in list order.
 */
#include "engine/fs/ntfs/ntfsrun.h"

#include <algorithm>
#include <new>
#include <vector>

#include "engine/core/kernel/kserrtab.h"
#include "engine/fs/ntfs/ntfsstruct.h"

namespace {

// No attribute the model handles has more runs than clusters can be numbered
// in 32 bits; the bound only stops a cyclic list.
constexpr uint32_t kMaxRuns = 0x10000000u;

// Gives null for an empty list, which callers take to mean that there is no tail yet.
RUN_TAG* LastOf(RUN_TAG* r) {
  for (uint32_t i = 0; r && r->next && i < kMaxRuns; ++i) r = r->next;
  return r;
}

}  // namespace

// Reduces the five modes to two, before or after a reference run, and then relinks the neighbours.
// An unknown mode returns 0 just as success does, so the return value does not show that a run was
// added.
int ntfsInsertRun(RUN_TAG** first, RUN_TAG* ref, uint32_t lcn, uint32_t len, int mode) {
  if (mode < RUN_NEW_LIST || mode > RUN_BEFORE_LAST) return 0;
  RUN_TAG* r = new (std::nothrow) RUN_TAG;
  if (!r) return KSERR_NO_MEMORY;
  r->lcn = lcn;
  r->len = len;
  if (!*first) {
    *first = r;
    return 0;
  }
  if (mode == RUN_NEW_LIST) {  // a list exists: keep it, put the run first
    mode = RUN_BEFORE;
    ref = *first;
  }
  if (mode == RUN_APPEND) {
    mode = RUN_AFTER;
    ref = LastOf(*first);
  } else if (mode == RUN_BEFORE_LAST) {
    mode = RUN_BEFORE;
    ref = LastOf(*first);
  }
  // Without a reference the head stands in: RUN_AFTER then puts the run second, not at the end, so
  // callers that append must pass the real tail.
  if (!ref) ref = *first;
  if (mode == RUN_BEFORE) {
    r->next = ref;
    r->prev = ref->prev;
    if (ref->prev) ref->prev->next = r;
    ref->prev = r;
    if (*first == ref) *first = r;
  } else {
    r->prev = ref;
    r->next = ref->next;
    if (ref->next) ref->next->prev = r;
    ref->next = r;
  }
  return 0;
}

void ntfsDestroyList(RUN_TAG** first) {
  RUN_TAG* r = *first;
  for (uint32_t i = 0; r && i < kMaxRuns; ++i) {
    // The link is read before the delete, because r is gone afterwards.
    RUN_TAG* next = r->next;
    delete r;
    r = next;
  }
  *first = nullptr;
}

uint32_t ntfsCountRuns(const RUN_TAG* r) {
  uint32_t n = 0;
  for (; r && n < kMaxRuns; r = r->next) ++n;
  return n;
}

int NTFS_RUNLIST::Init(const RUN_TAG* list) {
  if (first || !list) return KSERR_BAD_ARGUMENT;
  return AddRunList(list, nullptr, RUN_NEW_LIST);
}

// Appends copies of the runs, so the source list stays with its owner. When memory runs out, the
// runs copied so far remain in this list and last points at the final one of them.
int NTFS_RUNLIST::AddRunList(const RUN_TAG* list, const RUN_TAG*, int mode) {
  if (!list) return KSERR_BAD_ARGUMENT;
  if (mode == RUN_BEFORE || mode == RUN_AFTER || mode == RUN_BEFORE_LAST || mode == 6) return 1;
  if (mode != RUN_NEW_LIST && mode != RUN_APPEND) return KSERR_BAD_ARGUMENT;
  if (mode == RUN_NEW_LIST && first) return KSERR_NOT_INITIALISED;
  // The tail is found again from the head, since first is a public member and may have been
  // changed without last.
  last = LastOf(first);
  for (uint32_t i = 0; list && i < kMaxRuns; list = list->next, ++i) {
    if (ntfsInsertRun(&first, last, list->lcn, list->len, RUN_AFTER) != 0) return KSERR_NO_MEMORY;
    last = last ? last->next : first;
  }
  return 0;
}

int NTFS_RUNLIST::UnInit() {
  ntfsDestroyList(&first);
  last = nullptr;
  return 0;
}

int NTFS_RUNLIST::runCmp(const RUN_TAG* a, const RUN_TAG* b) {
  return a->lcn < b->lcn ? -1 : (a->lcn > b->lcn ? 1 : 0);
}

// Sorts copies of the runs and builds a second list from them. The old list is destroyed only
// after the new one is complete, so a failure leaves the object as it was. Pointers to the old
// runs are dead after success.
int NTFS_RUNLIST::Sort() {
  if (!first) return KSERR_BAD_ARGUMENT;
  std::vector<RUN_TAG> runs;
  try {
    runs.reserve(ntfsCountRuns(first));
  } catch (const std::bad_alloc&) {
    return KSERR_NO_MEMORY;
  }
  for (RUN_TAG* r = first; r && runs.size() < kMaxRuns; r = r->next) runs.push_back(*r);
  std::stable_sort(runs.begin(), runs.end(), [](const RUN_TAG& a, const RUN_TAG& b) { return runCmp(&a, &b) < 0; });
  RUN_TAG* sorted = nullptr;
  RUN_TAG* tail = nullptr;
  for (const RUN_TAG& r : runs) {
    if (ntfsInsertRun(&sorted, tail, r.lcn, r.len, RUN_AFTER) != 0) {
      ntfsDestroyList(&sorted);
      return KSERR_NO_MEMORY;
    }
    tail = tail ? tail->next : sorted;
  }
  ntfsDestroyList(&first);
  first = sorted;
  last = tail;
  return 0;
}

// Sorts both operands in place, so their original order, and with it the implied VCNs, is lost.
// Null also comes back when nothing overlaps.
RUN_TAG* NTFS_RUNLIST::operator&(NTFS_RUNLIST* other) {
  if (!other || !first || !other->first) return nullptr;
  if (Sort() != 0) return nullptr;
  if (other != this && other->Sort() != 0) return nullptr;
  RUN_TAG* result = nullptr;
  RUN_TAG* tail = nullptr;
  // Ends are inclusive; holes (the two marks) sort last and hold no clusters.
  auto real = [](const RUN_TAG* r) { return r->len && r->lcn != NTFS_LCN_NEGATIVE && r->lcn != NTFS_LCN_SPARSE; };
  const RUN_TAG* r = first;
  const RUN_TAG* s = other->first;
  for (uint32_t guard = 0; r && s && guard < 2 * kMaxRuns; ++guard) {
    if (!real(r)) {
      r = r->next;
      continue;
    }
    if (!real(s)) {
      s = s->next;
      continue;
    }
    // In 64 bits a run near the top of the 32-bit range cannot wrap. Example: 10 with length 5
    // ends at 14, 12 with length 10 ends at 21, so lo is 12, hi is 14 and the shared run has 3
    // clusters.
    const uint64_t rEnd = uint64_t{r->lcn} + r->len - 1, sEnd = uint64_t{s->lcn} + s->len - 1;
    const uint64_t lo = std::max<uint64_t>(r->lcn, s->lcn), hi = std::min(rEnd, sEnd);
    if (lo <= hi) {
      if (ntfsInsertRun(&result, tail, static_cast<uint32_t>(lo), static_cast<uint32_t>(hi - lo + 1), RUN_AFTER) !=
          0) {
        ntfsDestroyList(&result);
        return nullptr;
      }
      tail = tail ? tail->next : result;
    }
    // The run that ends first can meet nothing further; the other may still
    // overlap the next run of its partner.
    if (rEnd < sEnd)
      r = r->next;
    else
      s = s->next;
  }
  return result;
}

int64_t ntfsGetMappingElement(uint32_t n, const uint8_t* b) {
  if (n == 0 || n > 8) return 0;
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v |= uint64_t{b[i]} << (8 * i);
  // Extends the sign of the top byte, so the single byte F0 gives -16. Eight bytes are left out
  // because a shift by 64 is undefined.
  if (n < 8 && (b[n - 1] & 0x80)) v |= ~uint64_t{0} << (8 * n);
  return static_cast<int64_t>(v);
}

// Writes the fewest little-endian bytes that still decode to v with the right sign: 127 becomes
// 7F, 128 becomes 80 00, -128 becomes 80 and -129 becomes 7F FF.
uint32_t ntfsSetMappingElement(int64_t v, uint8_t* dst) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  uint32_t n = 8;
  if (b[7] == 0 || b[7] == 0xFF) {
    const uint8_t fill = b[7];
    int hi = 0;
    for (int i = 6; i >= 0; --i)
      if (b[i] != fill) {
        hi = i;
        break;
      }
    n = static_cast<uint32_t>(hi + 1);
    const bool top = b[hi] & 0x80;
    // The highest byte kept would be read with the wrong sign, so one fill byte is added.
    if ((fill == 0 && top) || (fill == 0xFF && !top)) ++n;
  }
  for (uint32_t i = 0; i < n; ++i) dst[i] = b[i];
  return n;
}

// The header's low half counts length bytes and its high half offset bytes. Length 5 with change
// 16 gives 11 05 10; a hole of length 5 gives 01 05. A zero change without the hole flag still
// takes one offset byte, which keeps it apart from a hole.
uint32_t ntfsSetMappingPair(uint32_t len, int64_t change, int hole, uint8_t* out) {
  const uint32_t lb = ntfsSetMappingElement(len, out + 1);
  uint32_t ob = 0;
  if (!(hole && change == 0)) ob = ntfsSetMappingElement(change, out + 1 + lb);
  out[0] = static_cast<uint8_t>(lb | (ob << 4));
  return 1 + lb + ob;
}

int ntfsGetMappingPair(const uint8_t* pair, const uint8_t* end, NTFS_PAIR* out) {
  *out = NTFS_PAIR{};
  if (pair >= end) return KSERR_NTFS_RUN_LIST_TOO_LONG;
  const uint32_t lb = pair[0] & 0xF, ob = pair[0] >> 4;
  if (pair[0] == 0) {
    out->size = 1;
    return 0;
  }
  // The size test comes before any field is read, so nothing at or past end is touched.
  if (lb == 0 || lb > 8 || ob > 8 || static_cast<size_t>(end - pair) < 1 + lb + ob)
    return KSERR_NTFS_RUN_LIST_TOO_LONG;
  const int64_t len = ntfsGetMappingElement(lb, pair + 1);
  // A length that is not positive would never move the VCN on.
  if (len <= 0) return KSERR_NTFS_RUN_LIST_TOO_LONG;
  out->len = static_cast<uint64_t>(len);
  out->offsetBytes = ob;
  out->change = ob ? ntfsGetMappingElement(ob, pair + 1 + lb) : 0;
  out->size = 1 + lb + ob;
  return 0;
}

void ntfsCommitRuns(RUN_TAG** run, uint8_t* dst, uint32_t capacity, uint32_t* written, uint32_t* clusters) {
  uint32_t bytes = 0, covered = 0;
  int64_t prev = 0;
  uint8_t pair[17];
  RUN_TAG* r = *run;
  for (uint32_t guard = 0; r && guard < kMaxRuns; r = r->next, ++guard) {
    uint32_t size;
    int64_t lcn = 0;
    if (r->lcn == NTFS_LCN_SPARSE) {
      size = ntfsSetMappingPair(r->len, 0, 1, pair);
    } else {
      lcn = ntfsSlcnToLcn(r->lcn);
      size = ntfsSetMappingPair(r->len, lcn - prev, 0, pair);
    }
    // In 64 bytes of capacity the pairs may take up to 62, and the end byte follows them.
    if (capacity < 1 || bytes + size >= capacity - 1) break;  // room is kept for the end byte
    for (uint32_t i = 0; i < size; ++i) dst[bytes + i] = pair[i];
    bytes += size;
    covered += r->len;
    // A sparse run has no offset, so the next change still counts from the last run that had one:
    // 100, sparse, 110 is written as 100, none, 10.
    if (r->lcn != NTFS_LCN_SPARSE) prev = lcn;
  }
  if (capacity >= 1) dst[bytes++] = 0;
  *run = r;
  *written = bytes;
  *clusters = covered;
}
