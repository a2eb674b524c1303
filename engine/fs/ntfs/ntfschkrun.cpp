// The record-level checks behind the NTFS check: one record's runs against
// the cluster claim map, one directory's index B-tree, the search for the
// records that share clusters with a cross-linked one, the entry search in a
// resident index root, the quick free-space estimate and the trace's name
// formatting.  Each returns a code; the check decides what it means.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/kslist.h"
#include "engine/core/kernel/le.h"
#include "engine/core/move/statemap.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfscheck.h"
#include "engine/fs/ntfs/ntfserror.h"
#include "engine/fs/ntfs/ntfsfrs.h"
#include "engine/fs/ntfs/ntfsindex.h"
#include "engine/fs/ntfs/ntfsrun.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/fs/ntfs/ntfsvol.h"

namespace {

// The four UTF-16 units carry no terminator, so each use passes the length 4 beside the pointer.
const uint16_t kI30[4] = {'$', 'I', '3', '0'};
// A B-tree deeper than this is a loop of child pointers.
constexpr uint32_t kMaxIndexDepth = 32;
// An index bitmap larger than this is damage (it would describe 32 GiB of
// index blocks).
constexpr uint64_t kMaxIndexBitmapBytes = 1u << 20;
// Runs a damaged list could hold; the walk stops there.
constexpr uint32_t kMaxRunsWalked = 1u << 22;
// Bit of the file attributes in a file name value or index key. CheckNamedRecord wants it set in
// both places for a directory and clear in both for an ordinary file.
constexpr uint32_t kIndexPresent = 0x10000000;
// Offsets within a file name value. They serve for an index key as well, because a key of a
// directory index has the same layout.
constexpr size_t FN_CREATION = 0x08;
constexpr size_t FN_FILE_ATTRS = 0x38;
// A record with this flag, unless it is also marked as a directory, is excused from both content
// checks in CheckNamedRecord.
constexpr uint16_t FRS_VIEW_INDEX = 0x0008;

// Keeps the earlier code when both fail. Both arguments are evaluated before the call, so a close
// passed as `b` runs even when `a` already holds an error.
int First(int a, int b) { return a ? a : b; }

// A hole takes up VCNs but has no cluster on the volume, so it must not reach the claim map or the
// cluster counts.
bool IsHole(uint32_t lcn) { return lcn == NTFS_LCN_NEGATIVE || lcn == NTFS_LCN_SPARSE; }

// The name of an attribute-list entry as 16-bit units.
std::vector<uint16_t> EntryName(const uint8_t* e) {
  std::vector<uint16_t> name(e[ALE_NAME_LEN]);
  for (size_t i = 0; i < name.size(); ++i) name[i] = get_le16(e + e[ALE_NAME_OFS], 2 * i);
  return name;
}

bool SameName(const NTFS_ATTRIBUTE* a, const uint8_t* e) {
  // The lengths are compared first, so two unnamed attributes match at once. The units must then
  // be equal one by one, without case folding.
  if (a->name.size() != e[ALE_NAME_LEN]) return false;
  for (size_t i = 0; i < a->name.size(); ++i)
    if (a->name[i] != get_le16(e + e[ALE_NAME_OFS], 2 * i)) return false;
  return true;
}

// The highest VCN of an attribute over all its extents, checking that each
// extent starts one past the one before (1543 overlap, 1542 gap).
int HighestVcn(NTFS_ATTRIBUTE* a, uint64_t* highest) {
  NTFS_FRS* frs = a->frs;
  // `expect` is the VCN the next extent must start at. An empty first extent stores all ones as
  // its highest VCN, which wraps to 0 here; the final subtraction wraps it back, and the caller's
  // `highest + 1` gives 0 again.
  uint64_t expect = get_le64(a->hdr, ATTR_HIGHEST_VCN) + 1;
  if (frs->flags & FRS_F_LIST_LOADED) {
    NTFS_VOLUME* vol = frs->vol;
    std::vector<uint8_t> rec;
    uint8_t* e = nullptr;
    bool sawFirst = false;
    int rc = frs->GetFirstAttrListEntry(&e);
    // Each step moves on by at least 32 bytes inside the list.
    while (rc == 0) {
      if (get_le32(e, ALE_TYPE) == a->type && SameName(a, e)) {
        const uint64_t low = get_le64(e, ALE_LOWEST_VCN);
        // The first matching entry with VCN 0 is the extent `a->hdr` already covers. A second one
        // goes through the checks below like any later extent.
        if (low == 0 && !sawFirst) {
          sawFirst = true;
        } else {
          // If the first extent ends at VCN 99, `expect` is 100: an extent starting at 90 is an
          // overlap, one starting at 110 a gap.
          if (low < expect) return KSERR_NTFS_EXTENT_OVERLAP;
          if (low > expect) return KSERR_NTFS_EXTENT_GAP;
          uint32_t n = 0;
          rc = ntfsRefToFrs(e + ALE_REF, &n);
          if (rc) return rc;
          uint8_t* seg = nullptr;
          // An extent in the base record itself is looked up in the buffer already in memory;
          // others are read into `rec`. `seg` then points into `rec`, so it is good only until the
          // next assign.
          if (n == frs->number) {
            rc = frs->FindExtAttrHdr(frs->buf.data(), e, &seg);
          } else {
            try {
              rec.assign(vol->frsSize, 0);
            } catch (const std::bad_alloc&) {
              return KSERR_NO_MEMORY;
            }
            rc = vol->ReadFrs(n, rec.data(), 1);
            if (rc == 0) rc = frs->FindExtAttrHdr(rec.data(), e, &seg);
          }
          if (rc) return rc;
          // The list entry and the header it leads to must agree on the starting VCN, or the
          // continuity test above would rest on the wrong extent.
          if (!seg[ATTR_NONRES] || get_le64(seg, ATTR_LOWEST_VCN) != low) return KSERR_NTFS_VCN_MISMATCH;
          const uint64_t high = get_le64(seg, ATTR_HIGHEST_VCN);
          // An empty extent is accepted: with `low` 100, a `high` of 99 passes and leaves `expect`
          // at 100, while 98 is refused.
          if (high + 1 < low) return KSERR_NTFS_VCN_MISMATCH;
          expect = high + 1;
        }
      }
      rc = frs->GetNextAttrListEntry(&e);
    }
    // The "missing" code is how the entry walk reports its end; any other code is a real failure.
    if (rc != KSERR_NTFS_ATTR_MISSING) return rc;
  }
  *highest = expect - 1;
  return 0;
}

// One non-resident attribute met at its first extent: its clusters, slack and
// the fit of its runs in its allocation.
int CheckFirstExtent(NTFS_ATTRIBUTE* a, STATE_MAP* claim, uint32_t version, uint32_t* clusters, uint32_t* slack,
                     NTCHK_RUNSTATE* state) {
  const uint32_t cs = a->frs->vol->clusterSize;
  const uint64_t allocClusters = a->GetAllocatedLength() / cs;
  // Cluster numbers and counts are 32 bits wide here, so an allocation of 2^32 clusters or more is
  // refused before the runs are walked.
  if (allocClusters >> 32) return KSERR_NTFS_CLUSTER_BEYOND_END;
  uint64_t next = 0;
  const int rc = ntchkCheckRunMap(a, claim, version, clusters, &next, state);
  // A cross-link does not stop the work: the fit and the slack are still determined, and the code
  // is handed on at the end. Any other error leaves the slack untouched.
  if (rc && rc != KSERR_NTFS_CLUSTER_CROSSLINKED) return rc;
  if (allocClusters < next) return KSERR_NTFS_TOO_MANY_CLUSTERS;
  const uint64_t size = a->GetDataSize();
  // With 4096-byte clusters, 10000 bytes of data leave 1808 in the last cluster and so 2288 of
  // slack. An exact multiple, or an empty attribute, adds nothing.
  if (size % cs) *slack += cs - static_cast<uint32_t>(size % cs);
  return rc;
}

// State shared by the whole recursive walk of one directory, passed by reference. `bitmap` points
// to a working copy owned by ntchkCheckIndex, and its bits are used up as buffers are reached.
struct IndexWalk {
  NTFS_FRS* dir = nullptr;
  NTFS_ATTRIBUTE* alloc = nullptr;
  STATE_MAP* bitmap = nullptr;
  uint32_t bitCount = 0;
  uint32_t bufSize = 0;
  uint32_t perBuffer = 0;  // VCN units per index buffer
  STATE_MAP* dirMap = nullptr;
  const STATE_MAP* reported = nullptr;
  uint32_t buffers = 0;
  uint32_t* recordOut = nullptr;
};

// Declared ahead because the walk is mutually recursive: an entry with a child leads to the
// entries of the child's buffer.
int CheckIndexEntries(IndexWalk& w, const uint8_t* node, uint32_t ofs, uint32_t bound, uint32_t depth);

// The file an entry names, against the entry.
int CheckNamedRecord(IndexWalk& w, const uint8_t* e) {
  NTFS_VOLUME* vol = w.dir->vol;
  const uint8_t* key = e + IE_KEY;
  const uint32_t n = get_le32(e, IE_REF);
  NTFS_FRS* f = nullptr;
  int rc = vol->OpenFrs(n, NTFS_FRS_STRICT, &f);
  if (rc) return rc;
  NTFS_ATTRIBUTE* fn = nullptr;
  NTFS_ATTRIBUTE* other = nullptr;
  // The last two bytes of the reference hold the sequence number. An entry carrying 5 for a record
  // now at 6 refers to an earlier use of that record.
  if (get_le16(e, IE_REF + 6) != get_le16(f->buf.data(), FRS_SEQUENCE)) rc = KSERR_NTFS_INDEX_SEQUENCE;
  if (rc == 0) {
    rc = f->OpenAttribute(NTFS_FORM_ANY, NTFS_FILE_NAME, 0, nullptr, NTFS_ANY_INSTANCE, 0, &fn);
    if (rc == KSERR_NTFS_ATTR_MISSING) rc = KSERR_NTFS_NO_FILE_NAME;
  }
  const uint8_t* value = nullptr;
  uint32_t len = 0;
  if (rc == 0) {
    // `value` is set only in the last test, so rc 0 after this block also means that `value` is
    // non-null and holds the fixed part of a file name. The comparisons below depend on that.
    if (fn->flags & ATTR_F_NONRES)
      rc = KSERR_NTFS_MUST_BE_RESIDENT;
    else if (!(fn->hdr[ATTR_INDEXED] & 1))
      rc = KSERR_NTFS_NAME_NOT_INDEXED;
    else if ((value = fn->GetResidentAttrData(&len)) == nullptr || len < FN_NAME)
      rc = KSERR_NTFS_NO_FILE_NAME;
  }
  const uint16_t links = get_le16(f->buf.data(), FRS_LINKS);
  if (rc == 0 && links == 0) rc = KSERR_NTFS_NO_LINKS;
  // With a single link the name found must be the one this entry stands for, so its parent has to
  // be this directory and match the key in full, sequence included. With more links the first name
  // may belong to another directory, and the parents are not compared.
  if (rc == 0 && links == 1 &&
      (get_le32(key, FN_PARENT) != w.dir->number || get_le64(key, FN_PARENT) != get_le64(value, FN_PARENT)))
    rc = KSERR_NTFS_BAD_INDEX_INFO;
  // A record whose own findings were logged already is not examined again.
  if (rc == 0 && !(w.reported && w.reported->IsSet(n))) {
    const uint16_t recFlags = get_le16(f->buf.data(), FRS_FLAGS);
    const uint32_t keyAttrs = get_le32(key, FN_FILE_ATTRS), nameAttrs = get_le32(value, FN_FILE_ATTRS);
    // A directory must have an $I30 root, and a record that is neither a directory nor a view
    // index must have an unnamed data attribute. A missing one comes back as the error of the
    // open.
    if (recFlags & FRS_DIRECTORY) {
      rc = f->OpenAttribute(NTFS_FORM_ANY, NTFS_INDEX_ROOT, 4, kI30, NTFS_ANY_INSTANCE, 0, &other);
      if (rc == 0 && (!(keyAttrs & kIndexPresent) || !(nameAttrs & kIndexPresent))) rc = KSERR_NTFS_INDEX_FLAGS;
    } else if (!(recFlags & FRS_VIEW_INDEX)) {
      rc = f->OpenAttribute(NTFS_FORM_ANY, NTFS_DATA, 0, nullptr, NTFS_ANY_INSTANCE, 0, &other);
      if (rc == 0 && ((keyAttrs | nameAttrs) & kIndexPresent)) rc = KSERR_NTFS_INDEX_FLAGS;
      // For records 1 to 11 the creation time in the key must also equal the one in the record's
      // file name.
      if (rc == 0 && n >= 1 && n <= 11 && get_le64(key, FN_CREATION) != get_le64(value, FN_CREATION))
        rc = KSERR_NTFS_INDEX_FLAGS;
    }
  }
  // The closes run after an error too, attributes before the record they belong to, and the first
  // error is the one returned.
  rc = First(rc, f->CloseAttribute(&other));
  rc = First(rc, f->CloseAttribute(&fn));
  return First(rc, vol->CloseFrs(&f));
}

// Descends into the child first, then checks the entry itself. `recordOut` follows the walk, so
// after a failure it names the entry at which the walk stopped; it is set again after the child
// because the recursion has overwritten it.
int CheckIndexEntry(IndexWalk& w, const uint8_t* e, uint32_t depth) {
  *w.recordOut = get_le32(e, IE_REF);
  const uint16_t fl = get_le16(e, IE_FLAGS);
  if (fl & IE_HAS_CHILD) {
    // A bitmap also guarantees that `w.alloc` is open, since ntchkCheckIndex refuses one without
    // the other before the walk starts.
    if (!w.bitmap) return KSERR_NTFS_NO_INDEX_BITMAP;
    // The root is depth 0, so at most 32 buffers are held at once. At the largest accepted size of
    // 64 KiB that is 2 MiB.
    if (depth >= kMaxIndexDepth) return KSERR_NTFS_INDEX_DEPTH;
    // The child's VCN takes the last 8 bytes of the entry: in an entry of 24 bytes it starts at
    // byte 16.
    const uint64_t vcn = get_le64(e, get_le16(e, IE_LENGTH) - 8);
    // With 8 VCN units per buffer, VCN 24 is buffer 3 and is looked up at bit 3 of the bitmap.
    const uint64_t bufNo = vcn / w.perBuffer;
    if (bufNo >= w.bitCount) return KSERR_NTFS_INDX_BEYOND_BITMAP;
    if (!w.bitmap->IsSet(static_cast<uint32_t>(bufNo))) return KSERR_NTFS_INDX_NOT_MARKED;
    // Cleared as it is reached: a buffer reached twice (a cycle) is then
    // "not marked" the second time.
    w.bitmap->Clear(static_cast<uint32_t>(bufNo));
    // Each level needs a buffer of its own, because `e` still points into the parent's buffer and
    // is read again after the recursion.
    std::vector<uint8_t> buf;
    try {
      buf.assign(w.bufSize, 0);
    } catch (const std::bad_alloc&) {
      return KSERR_NO_MEMORY;
    }
    int rc = w.alloc->ReadIab(w.alloc->IabPos(vcn), w.bufSize, buf.data());
    if (rc) return rc;
    ++w.buffers;
    // The used size and the first entry's offset count from the index header, hence the added
    // IB_HEADER. The sum is 64 bits wide so that a damaged value near 2^32 cannot wrap and pass
    // the bound.
    const uint64_t bound = uint64_t{IB_HEADER} + get_le32(buf.data(), IB_HEADER + IH_BYTES_USED);
    if (bound > w.bufSize) return KSERR_NTFS_INDEX_ENTRY_TOO_LONG;
    const uint64_t first = uint64_t{IB_HEADER} + get_le32(buf.data(), IB_HEADER + IH_FIRST_ENTRY);
    if (first >= bound) return KSERR_NTFS_INDEX_ENTRY_TOO_LONG;
    rc = CheckIndexEntries(w, buf.data(), static_cast<uint32_t>(first), static_cast<uint32_t>(bound), depth + 1);
    if (rc) return rc;
    *w.recordOut = get_le32(e, IE_REF);
  }
  // A file number has 48 bits in the reference, but this code works with the low 32. The upper 16
  // must be zero, or the number would be cut to that of a different record.
  if (get_le16(e, IE_REF + 4) != 0) return KSERR_NTFS_FILE_NUMBER_TOO_LARGE;
  // The closing entry has no key. It may still have a child, which is why this test comes after
  // the descent.
  if (fl & IE_LAST) return 0;
  const uint8_t* key = e + IE_KEY;
  // The fixed part of the key must be there before the parent, times and attributes are read from
  // it.
  if (get_le16(e, IE_KEY_LENGTH) < FN_NAME) return KSERR_NTFS_INDEX_ENTRY_TOO_LONG;
  if (get_le16(key, FN_PARENT + 4) != 0) return KSERR_NTFS_FILE_NUMBER_TOO_LARGE;
  if (w.dirMap && !w.dirMap->IsSet(get_le32(key, FN_PARENT))) return KSERR_NTFS_PARENT_NOT_DIR;
  return CheckNamedRecord(w, e);
}

int CheckIndexEntries(IndexWalk& w, const uint8_t* node, uint32_t ofs, uint32_t bound, uint32_t depth) {
  // Each entry is at least 16 bytes and inside the bound: the walk ends.
  for (;;) {
    // Must pass before any field of the entry is used: the flags, the length and the child VCN are
    // all read on the strength of it.
    int rc = ntfsCheckIndexEntry(node, ofs, bound);
    if (rc) return rc;
    const uint8_t* e = node + ofs;
    rc = CheckIndexEntry(w, e, depth);
    if (rc) return rc;
    if (get_le16(e, IE_FLAGS) & IE_LAST) return 0;
    ofs += get_le16(e, IE_LENGTH);
  }
}

char g_fmtBufs[4][256];
uint32_t g_fmtNext = 0;

}  // namespace

int ntfsForEachNonresident(NTFS_FRS* frs, const std::function<int(NTFS_ATTRIBUTE*)>& visit) {
  uint8_t* h = nullptr;
  int rc = frs->GetFirstAttr(&h);
  while (rc == 0) {
    // Only first extents are opened, so an attribute split over several extents is visited once.
    if (h[ATTR_NONRES] && get_le64(h, ATTR_LOWEST_VCN) == 0) {
      NTFS_ATTRIBUTE* a = nullptr;
      int r = frs->OpenAttributeByHeader(h, &a);
      if (r == 0) r = visit(a);
      r = First(r, frs->CloseAttribute(&a));
      if (r) return r;
    }
    rc = frs->GetNextAttr(&h);
  }
  if (rc != KSERR_NTFS_ATTR_MISSING) return rc;
  // Without a loaded attribute list there are no entries to follow, and the headers seen above are
  // the whole answer.
  if (!(frs->flags & FRS_F_LIST_LOADED)) return 0;
  uint8_t* e = nullptr;
  rc = frs->GetFirstAttrListEntry(&e);
  while (rc == 0) {
    // Entries that point back to the base record were met as headers in the first loop; taking
    // them here would visit them twice.
    if (get_le32(e, ALE_REF) != frs->number && get_le64(e, ALE_LOWEST_VCN) == 0) {
      const std::vector<uint16_t> name = EntryName(e);
      NTFS_ATTRIBUTE* a = nullptr;
      int r = frs->OpenAttribute(NTFS_FORM_ANY, get_le32(e, ALE_TYPE), static_cast<uint32_t>(name.size()),
                                 name.data(), get_le16(e, ALE_INSTANCE), 0, &a);
      // A list entry does not tell whether its attribute is resident, so it has to be opened first
      // and is passed on only if it is not.
      if (r == 0 && (a->flags & ATTR_F_NONRES)) r = visit(a);
      r = First(r, frs->CloseAttribute(&a));
      if (r) return r;
    }
    rc = frs->GetNextAttrListEntry(&e);
  }
  return rc == KSERR_NTFS_ATTR_MISSING ? 0 : rc;
}

int ntfsGatherRuns(NTFS_FRS* frs, std::vector<std::pair<uint32_t, uint32_t>>* runs) {
  runs->clear();
  return ntfsForEachNonresident(frs, [runs](NTFS_ATTRIBUTE* a) {
    uint32_t walked = 0;
    for (const RUN_TAG* r = a->runs; r && walked < kMaxRunsWalked; r = r->next, ++walked) {
      if (IsHole(r->lcn) || r->len == 0) continue;
      try {
        runs->emplace_back(r->lcn, r->len);
      } catch (const std::bad_alloc&) {
        // The cast keeps the return type at `int`, as in the other return: a lambda without a
        // declared return type needs them to agree.
        return static_cast<int>(KSERR_NO_MEMORY);
      }
    }
    return 0;
  });
}

int ntchkCheckRunMap(NTFS_ATTRIBUTE* a, STATE_MAP* claim, uint32_t, uint32_t* clusters, uint64_t* nextVcn,
                     NTCHK_RUNSTATE* state) {
  const uint32_t cs = a->frs->vol->clusterSize;
  const uint64_t alloc = a->GetAllocatedLength(), size = a->GetDataSize(), valid = a->GetValidLength();
  // The sizes must satisfy allocated >= data >= valid, with the allocation in whole clusters. For
  // 4096-byte clusters 8192, 5000 and 4096 pass; an allocation of 5000 does not.
  if (alloc % cs || alloc < size || size < valid) {
    // No run has been walked at this point, so the claims do not reflect this attribute.
    if (state) state->complete = false;
    return KSERR_NTFS_ATTR_SIZES;
  }
  uint64_t highest = 0;
  int rc = HighestVcn(a, &highest);
  if (rc) {
    if (state) state->complete = false;
    return rc;
  }
  bool unclaimed = false;
  uint64_t vcn = 0;
  uint32_t walked = 0;
  for (const RUN_TAG* r = a->runs; r && walked < kMaxRunsWalked; r = r->next, ++walked) {
    vcn += r->len;
    // A hole has already advanced the VCN above but adds no clusters and claims nothing. With a
    // null `claim` the real runs are counted only.
    if (IsHole(r->lcn)) continue;
    *clusters += r->len;
    if (!claim) continue;
    const uint64_t end64 = uint64_t{r->lcn} + r->len;
    // The end is computed in 64 bits and capped, so a run that reaches past the 32-bit range
    // cannot wrap to a small end and skip the loop.
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(end64, 0xFFFFFFFFu));
    uint32_t c = r->lcn;
    // Whole words at a time: the claim is cleared for the run, and each
    // cluster that was clear already is remembered.
    while (c < end) {
      // For a run of clusters 100 to 109 with 104 already clear, the first pass clears 100 to 103
      // and notes 104 as unclaimed. The second starts at 105, finds no clear cluster and takes the
      // rest.
      const uint32_t z = claim->GetNextClear(c, end);
      const uint32_t stop = z == STATE_MAP_NONE ? end : z;
      if (stop > c) {
        claim->ClearRange(c, stop - c);
        if (state && state->cleared) {
          try {
            state->cleared->emplace_back(c, stop - c);
          } catch (const std::bad_alloc&) {
            return KSERR_NO_MEMORY;
          }
        }
      }
      if (z == STATE_MAP_NONE) break;
      unclaimed = true;
      // The cluster is gone from the claim map but was in use in the bitmap as read, so an earlier
      // claim took it. If it was clear there too, the bitmap itself lacks it.
      if (state && state->asRead && state->asRead->IsSet(z)) state->clearSetInBitmap = true;
      c = z + 1;
    }
  }
  if (nextVcn) *nextVcn = vcn;
  // The runs, holes included, must cover exactly the VCNs the headers promise. This outranks a
  // cross-link, which is returned only when the run map is otherwise consistent.
  if (vcn != highest + 1) return KSERR_NTFS_VCN_MISMATCH;
  return unclaimed ? KSERR_NTFS_CLUSTER_CROSSLINKED : 0;
}

int ntchkCheckRuns(NTFS_FRS* frs, STATE_MAP* claim, uint32_t version, uint32_t* clusters, uint32_t* slack,
                   uint32_t* attrType, NTCHK_RUNSTATE* state) {
  *clusters = *slack = *attrType = 0;
  // Holds a cross-link while the walk goes on, so that the remaining attributes still make their
  // claims. Other errors end the walk through `stop`, which marks it incomplete.
  int result = 0;
  auto stop = [state](int rc) {
    if (state) state->complete = false;
    return rc;
  };
  uint8_t* h = nullptr;
  int rc = frs->GetFirstAttr(&h);
  while (rc == 0) {
    const uint32_t type = get_le32(h, ATTR_TYPE);
    *attrType = type;
    if (h[ATTR_NONRES]) {
      if (type == NTFS_STANDARD_INFORMATION || type == NTFS_FILE_NAME || type == NTFS_INDEX_ROOT)
        return stop(KSERR_NTFS_MUST_BE_RESIDENT);
      if (get_le64(h, ATTR_LOWEST_VCN) == 0) {
        // Sizes first: the open would build runs to an allocation that
        // cannot be right.
        const uint32_t cs = frs->vol->clusterSize;
        const uint64_t alloc = get_le64(h, ATTR_ALLOC_LEN), size = get_le64(h, ATTR_DATA_SIZE);
        if (alloc % cs || alloc < size || size < get_le64(h, ATTR_VALID_LEN)) return stop(KSERR_NTFS_ATTR_SIZES);
        NTFS_ATTRIBUTE* a = nullptr;
        int r = frs->OpenAttributeByHeader(h, &a);
        if (r == 0) r = CheckFirstExtent(a, claim, version, clusters, slack, state);
        r = First(r, frs->CloseAttribute(&a));
        if (r && r != KSERR_NTFS_CLUSTER_CROSSLINKED) return stop(r);
        if (r) result = r;
      }
    }
    if (type == NTFS_ATTRIBUTE_LIST) {
      uint8_t* e = nullptr;
      uint32_t lastType = 0;
      int r = frs->GetFirstAttrListEntry(&e);
      while (r == 0) {
        const uint32_t et = get_le32(e, ALE_TYPE);
        // Entries must be in ascending order of type; several of the same type in a row are fine.
        if (et < lastType) return stop(KSERR_NTFS_ATTR_LIST_ORDER);
        lastType = et;
        const uint32_t nameLen = e[ALE_NAME_LEN];
        if (nameLen && e[ALE_NAME_OFS] != 26) return stop(KSERR_NTFS_ATTR_LIST_ENTRY);
        // An entry is 26 bytes plus the name, rounded up to 8: 32 without a name, and 40 for a
        // four-unit name (26 + 8 = 34).
        if (get_le16(e, ALE_LENGTH) != ntfsRound8(26 + 2 * nameLen)) return stop(KSERR_NTFS_ATTR_LIST_ENTRY);
        // The outer loop sees the base record's own headers, so only first extents in extension
        // records are checked from the list. Checking the others again would find their clusters
        // already cleared and report false cross-links.
        if (get_le32(e, ALE_REF) != frs->number && get_le64(e, ALE_LOWEST_VCN) == 0) {
          *attrType = et;
          const std::vector<uint16_t> name = EntryName(e);
          NTFS_ATTRIBUTE* a = nullptr;
          int r2 = frs->OpenAttribute(NTFS_FORM_ANY, et, nameLen, name.data(), get_le16(e, ALE_INSTANCE), 0, &a);
          if (r2 == 0 && (a->flags & ATTR_F_NONRES)) r2 = CheckFirstExtent(a, claim, version, clusters, slack, state);
          r2 = First(r2, frs->CloseAttribute(&a));
          if (r2 && r2 != KSERR_NTFS_CLUSTER_CROSSLINKED) return stop(r2);
          if (r2) result = r2;
        }
        r = frs->GetNextAttrListEntry(&e);
      }
      if (r != KSERR_NTFS_ATTR_MISSING) return stop(r);
      *attrType = type;
    }
    rc = frs->GetNextAttr(&h);
  }
  if (rc != KSERR_NTFS_ATTR_MISSING) return stop(rc);
  return result;
}

// Works on copies of the root value and the index bitmap. The walk clears a bit for each buffer it
// reaches, so the bits left at the end show the buffers no entry leads to.
int ntchkCheckIndex(NTFS_FRS* dir, STATE_MAP* dirMap, uint32_t* recordOut, const STATE_MAP* reported) {
  uint32_t dummy = 0;
  IndexWalk w;
  w.dir = dir;
  w.dirMap = dirMap;
  w.reported = reported;
  w.recordOut = recordOut ? recordOut : &dummy;
  *w.recordOut = dir->number;
  NTFS_VOLUME* vol = dir->vol;
  NTFS_ATTRIBUTE* root = nullptr;
  NTFS_ATTRIBUTE* bm = nullptr;
  int rc = dir->OpenAttribute(NTFS_FORM_RESIDENT, NTFS_INDEX_ROOT, 4, kI30, NTFS_ANY_INSTANCE, 0, &root);
  if (rc) return rc;
  std::vector<uint8_t> value;
  uint32_t len = 0;
  const uint8_t* v = root->GetResidentAttrData(&len);
  try {
    value.assign(v, v + len);
  } catch (const std::bad_alloc&) {
    rc = KSERR_NO_MEMORY;
  }
  // The index header's fields are read below, so 16 bytes must exist past IR_HEADER.
  if (rc == 0 && len < IR_HEADER + 16) rc = KSERR_NTFS_INDX_SIZE;
  if (rc == 0) {
    w.bufSize = get_le32(value.data(), IR_BLOCK_SIZE);
    const uint32_t cpb = value[IR_CLUST_PER_BLOCK];
    // The block is counted in clusters up to a cluster size of 4096 and in 512-byte units above
    // it. A count of 8 gives 4096 bytes both with 512-byte and with 64 KiB clusters.
    const uint64_t expected = vol->clusterSize > 4096 ? uint64_t{cpb} * 512 : uint64_t{cpb} * vol->clusterSize;
    if (cpb == 0 || w.bufSize != expected || w.bufSize % 512 || w.bufSize > 65536) rc = KSERR_NTFS_INDX_SIZE;
    w.perBuffer = cpb;
  }
  if (rc == 0) {
    rc = dir->OpenAttribute(NTFS_FORM_NONRESIDENT, NTFS_INDEX_ALLOCATION, 4, kI30, NTFS_ANY_INSTANCE, 0, &w.alloc);
    // A small directory has neither an allocation nor a bitmap, so a missing one is no error yet.
    // Whether the two go together is tested further down.
    if (rc == KSERR_NTFS_ATTR_MISSING) rc = 0;
  }
  std::unique_ptr<STATE_MAP> bitmap;
  if (rc == 0) {
    rc = dir->OpenAttribute(NTFS_FORM_ANY, NTFS_BITMAP, 4, kI30, NTFS_ANY_INSTANCE, 0, &bm);
    if (rc == KSERR_NTFS_ATTR_MISSING) rc = 0;
  }
  if (rc == 0 && bm) {
    const uint64_t bytes = bm->GetDataSize();
    std::vector<uint8_t> bits;
    if (bytes > kMaxIndexBitmapBytes) rc = KSERR_NTFS_INDX_SIZE;
    if (rc == 0) {
      try {
        bits.assign(static_cast<size_t>(bytes), 0);
        bitmap.reset(new STATE_MAP);
      } catch (const std::bad_alloc&) {
        rc = KSERR_NO_MEMORY;
      }
    }
    if (rc == 0) rc = bm->ReadData(0, bits.data(), static_cast<uint32_t>(bytes));
    if (rc == 0) rc = bitmap->Init(static_cast<uint32_t>(bytes * 8));
    if (rc == 0) {
      w.bitCount = static_cast<uint32_t>(bytes * 8);
      // Bits run from the lowest of each byte: buffer 10 is bit 2 of byte 1.
      for (uint32_t i = 0; i < w.bitCount; ++i)
        if (bits[i / 8] & (1u << (i % 8))) bitmap->Set(i);
      w.bitmap = bitmap.get();
    }
  }
  if (rc == 0 && bm && !w.alloc) rc = KSERR_NTFS_INDEX_BITMAP_ALONE;
  if (rc == 0 && w.alloc && !bm) rc = KSERR_NTFS_NO_INDEX_BITMAP;
  if (rc == 0) {
    // The root's entries lie inside its value: the walk is bound by it.
    const uint64_t first = uint64_t{IR_HEADER} + get_le32(value.data(), IR_HEADER + IH_FIRST_ENTRY);
    const uint64_t bound =
        std::min<uint64_t>(len, uint64_t{IR_HEADER} + get_le32(value.data(), IR_HEADER + IH_BYTES_USED));
    if (first >= bound)
      rc = KSERR_NTFS_INDEX_ENTRY_TOO_LONG;
    else
      rc = CheckIndexEntries(w, value.data(), static_cast<uint32_t>(first), static_cast<uint32_t>(bound), 0);
  }
  // Meaningful only after a walk that passed, since one that stopped early leaves bits set for
  // buffers it had yet to reach.
  if (rc == 0 && w.bitmap && w.bitmap->GetNextSet(0, w.bitCount) != STATE_MAP_NONE)
    rc = KSERR_NTFS_INDX_UNREACHED;
  rc = First(rc, dir->CloseAttribute(&bm));
  rc = First(rc, dir->CloseAttribute(&w.alloc));
  return First(rc, dir->CloseAttribute(&root));
}

int ntfsFindCrossLinks(NTFS_CROSSLINK_ERROR* err, uint32_t r, NTFS_VOLUME* vol) {
  dprintf("ntfsFindCrossLinks: Start\n");
  if (!err || !vol) return KSERR_BAD_ARGUMENT;
  NTFS_FRS* base = nullptr;
  int rc = vol->OpenFrs(r, NTFS_FRS_STRICT, &base);
  if (rc) return rc;
  std::vector<std::pair<uint32_t, uint32_t>> mine;
  // The runs are copied out as pairs, so the base record can be closed before the loop opens the
  // others one at a time.
  rc = ntfsGatherRuns(base, &mine);
  vol->CloseFrs(&base);
  if (rc) return rc;
  NTFS_RUNLIST ours;
  for (const auto& [lcn, len] : mine)
    if (ntfsInsertRun(&ours.first, ours.last, lcn, len, RUN_AFTER) != 0) return KSERR_NO_MEMORY;
    else ours.last = ours.last ? ours.last->next : ours.first;
  // A record with no real clusters cannot share any, so the scan of the whole MFT is spared.
  if (!ours.first) return 0;
  const uint32_t records = vol->GetMftRecords();
  std::vector<std::pair<uint32_t, uint32_t>> theirs;
  for (uint32_t i = 0; i < records && rc == 0; ++i) {
    // Records not in use are skipped, but `r` itself is looked at even when its bit is clear.
    if (!vol->mftBitmap->IsSet(i) && i != r) continue;
    NTFS_FRS* f = nullptr;
    // A record that cannot be read shares nothing that could be known: the
    // search goes on past it.
    if (vol->OpenFrs(i, NTFS_FRS_STRICT, &f) != 0) continue;
    int g = ntfsGatherRuns(f, &theirs);
    if (g == 0 && !theirs.empty()) {
      NTFS_RUNLIST other;
      for (const auto& [lcn, len] : theirs) {
        if (ntfsInsertRun(&other.first, other.last, lcn, len, RUN_AFTER) != 0) {
          g = KSERR_NO_MEMORY;
          break;
        }
        other.last = other.last ? other.last->next : other.first;
      }
      // The intersection is a new list that belongs to this function: it is destroyed below once
      // its clusters have been added to the error.
      RUN_TAG* shared = g == 0 ? (ours & &other) : nullptr;
      if (shared) {
        g = err->AddXlinkClusters(shared);
        ntfsDestroyList(&shared);
        dprintf("ntfsFindCrossLinks: Frs# %lu cross-linked with Frs# %lu\n", static_cast<unsigned long>(r),
                static_cast<unsigned long>(i));
        NTFS_ATTRIBUTE* fn = nullptr;
        char16_t name[256] = {};
        if (g == 0) {
          g = f->OpenAttribute(NTFS_FORM_ANY, NTFS_FILE_NAME, 0, nullptr, NTFS_ANY_INSTANCE, 0, &fn);
          if (g == KSERR_NTFS_ATTR_MISSING) g = KSERR_NTFS_NO_FILE_NAME;
        }
        if (g == 0) {
          uint32_t vlen = 0;
          const uint8_t* value = fn->GetResidentAttrData(&vlen);
          if (!value) {
            g = KSERR_NTFS_MUST_BE_RESIDENT;
          } else if (vlen >= FN_NAME) {
            // Takes the smallest of the stored length, 255, which leaves room for the terminator,
            // and the units that fit in the value. Eight bytes after the fixed part allow four
            // units, whatever the length byte says.
            const uint32_t n = std::min<uint32_t>({value[FN_NAME_LEN], 255u, static_cast<uint32_t>((vlen - FN_NAME) / 2)});
            for (uint32_t k = 0; k < n; ++k) name[k] = static_cast<char16_t>(get_le16(value + FN_NAME, 2 * k));
          }
        }
        g = First(g, f->CloseAttribute(&fn));
        if (g == 0) {
          KSLISTSTRZULONG* item = new KSLISTSTRZULONG;
          if (!item || item->Init(name, i) != 0) {
            delete item;
            g = KSERR_NO_MEMORY;
          } else {
            // The list takes over the item only when the insert succeeds; otherwise it is deleted
            // here. A full list is no failure: the scan continues, and clusters shared with later
            // records are still added.
            g = err->values.Insert(item, 0);
            if (g) delete item;
            if (g == KSERR_LIST_FULL || g == 743) g = 0;
          }
        }
      }
    }
    rc = First(g, vol->CloseFrs(&f));
  }
  dprintf("ntfsFindCrossLinks: End\n");
  return rc;
}

int SearchRootIndex(uint32_t limit, uint8_t* first, uint32_t, uint8_t*, uint32_t nameLen, const uint16_t* name,
                    uint8_t** entry) {
  *entry = nullptr;
  uint32_t ofs = 0;
  // Each entry moves the walk on by at least 16 bytes, and the limit ends it.
  while (ofs < limit) {
    if (ntfsCheckIndexEntry(first, ofs, limit) != 0) return KSERR_NTFS_INDEX_ENTRY_TOO_LONG;
    uint8_t* e = first + ofs;
    // Reaching the closing entry means the name is absent: the result is 0 and `entry` stays null.
    // Only the root's own entries are searched, so a name in a child buffer is not found here.
    if (get_le16(e, IE_FLAGS) & IE_LAST) return 0;
    const uint8_t* key = e + IE_KEY;
    // The key length is tested first, so the name length byte is read only from a key that has
    // one. The units are then compared exactly, case included.
    if (get_le16(e, IE_KEY_LENGTH) >= FN_NAME && key[FN_NAME_LEN] == nameLen) {
      bool same = true;
      for (uint32_t i = 0; i < nameLen && same; ++i) same = get_le16(key + FN_NAME, 2 * i) == name[i];
      if (same) {
        *entry = e;
        return 0;
      }
    }
    ofs += get_le16(e, IE_LENGTH);
  }
  return KSERR_NTFS_INDEX_ENTRY_TOO_LONG;
}

int ntfsEstimateFilesAndFreeSects(partition_info_tag* pi, uint32_t* freeSects) {
  if (!pi || !freeSects) return KSERR_BAD_ARGUMENT;
  std::unique_ptr<NTFS_VOLUME> vol(new NTFS_VOLUME(pi));
  if (!vol) return KSERR_NO_MEMORY;
  // Nothing is written: the partition need not be locked.
  int rc = vol->bound ? vol->Init(0, 0, 0) : KSERR_VOLUME_IN_USE;
  if (rc == 0) {
    const uint32_t last = static_cast<uint32_t>(vol->totalClusters ? vol->totalClusters - 1 : 0);
    // Clear clusters become sectors below: 1000 clusters of 8 sectors give 8000, and a product
    // beyond 32 bits is capped at 0xFFFFFFFF.
    const uint64_t clear = vol->totalClusters ? vol->volBitmap->GetClearCount(0, last, 0xFFFFFFFFu) : 0;
    *freeSects = static_cast<uint32_t>(std::min<uint64_t>(clear * vol->sectsPerClust, 0xFFFFFFFFu));
    const uint32_t records = vol->GetMftRecords();
    // The range includes its last record, so an empty MFT is handled apart: `records - 1` would
    // wrap to the largest number.
    pi->ulFiles = records ? vol->mftBitmap->GetSetCount(0, records - 1, 0xFFFFFFFFu) : 0;
  }
  // The volume is released after a failed Init as well, and an earlier error is kept over one from
  // the release.
  return First(rc, vol->UnInit());
}

char* fmt_get_buf() {
  // The fifth call returns the first buffer again, so at most four names can be in use at once, as
  // in one trace line. The buffers are static and must not be freed.
  char* b = g_fmtBufs[g_fmtNext];
  g_fmtNext = (g_fmtNext + 1) % 4;
  return b;
}

const char* fmt_cstr(uint32_t len, const uint16_t* chars) {
  char* b = fmt_get_buf();
  // Longer names are cut at 255 units, which leaves the last byte of the 256 for the terminator.
  const uint32_t n = std::min<uint32_t>(len, 255);
  for (uint32_t i = 0; i < n; ++i) b[i] = chars[i] < 32 || chars[i] > 127 ? '_' : static_cast<char>(chars[i]);
  b[n] = '\0';
  return b;
}
