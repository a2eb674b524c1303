// Write-back of an attribute's changed run list into its file records as
// mapping pairs: the first segment where the header lies, further segments
// in extension records listed in the base record's attribute list, new
// extension records when the runs outgrow them, and the release of those a
// shrunk run list no longer fills.
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfsfrs.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/fs/ntfs/ntfsvol.h"

namespace {

// Whether a list entry names the attribute (type and a name that collates
// equal).
bool EntryOf(const uint8_t* e, const NTFS_ATTRIBUTE* a) {
  const uint32_t n = e[ALE_NAME_LEN];
  return get_le32(e, ALE_TYPE) == a->type && n == a->name.size() &&
         (n == 0 || ntfsCstrcmpW(n, a->name.data(), n, e + e[ALE_NAME_OFS]) == 0);
}

// The offset in the list of the k-th entry of the attribute with a lowest
// VCN above 0; 1517 when there are fewer.
int LaterEntry(NTFS_FRS* frs, const NTFS_ATTRIBUTE* a, uint32_t k, uint32_t* ofs) {
  if (!(frs->flags & FRS_F_LIST_LOADED)) return KSERR_NTFS_ATTR_MISSING;
  uint8_t* e = nullptr;
  int rc = frs->GetFirstAttrListEntry(&e);
  // Each step moves on by at least 32 bytes inside the list.
  while (rc == 0) {
    if (EntryOf(e, a) && get_le64(e, ALE_LOWEST_VCN) != 0) {
      if (k == 0) {
        *ofs = static_cast<uint32_t>(e - frs->listData);
        return 0;
      }
      --k;
    }
    rc = frs->GetNextAttrListEntry(&e);
  }
  return rc;
}

// Encodes runs from *run into the segment `seg` of `rec`, which may grow into
// the record's free space or shrink; the bytes behind it move.  The segment
// starts at VCN v.
int FillSegment(uint32_t size, uint8_t* rec, uint8_t* seg, RUN_TAG** run, uint64_t v, uint32_t* covered,
                int32_t* change) {
  const uint32_t used = get_le32(rec, FRS_BYTES_USED);
  const uint32_t at = static_cast<uint32_t>(seg - rec);
  const uint32_t len = get_le32(seg, ATTR_LENGTH);
  const uint32_t po = get_le16(seg, ATTR_PAIRS_OFS);
  const int64_t cap = int64_t{size} - used + (len - po) - 8;
  if (cap < 2) return KSERR_NTFS_ATTR_FIT;
  std::vector<uint8_t> pairs;
  try {
    pairs.assign(static_cast<size_t>(cap) + 1, 0);
  } catch (const std::bad_alloc&) {
    return KSERR_NO_MEMORY;
  }
  uint32_t written = 0, clusters = 0;
  ntfsCommitRuns(run, pairs.data(), static_cast<uint32_t>(cap), &written, &clusters);
  const uint32_t newLen = ntfsRound8(po + written);
  const int32_t d = static_cast<int32_t>(newLen) - static_cast<int32_t>(len);
  std::memmove(rec + at + newLen, rec + at + len, used - at - len);
  if (d < 0) std::memset(rec + used + d, 0, static_cast<size_t>(-d));
  std::memcpy(seg + po, pairs.data(), written);
  std::memset(seg + po + written, 0, newLen - po - written);
  put_le32(seg, ATTR_LENGTH, newLen);
  put_le32(rec, FRS_BYTES_USED, static_cast<uint32_t>(static_cast<int64_t>(used) + d));
  put_le64(seg, ATTR_LOWEST_VCN, v);
  // No clusters: a highest VCN of -1, all ones, as the other readers expect.
  put_le64(seg, ATTR_HIGHEST_VCN, clusters ? v + clusters - 1 : ~uint64_t{0});
  *covered = clusters;
  *change = d;
  return 0;
}

// The clusters the runs from `run` would cover in the segment, unchanged.
uint32_t TrialFill(uint32_t size, const uint8_t* rec, const uint8_t* seg, RUN_TAG* run, bool* all) {
  const uint32_t used = get_le32(rec, FRS_BYTES_USED);
  const uint32_t len = get_le32(seg, ATTR_LENGTH);
  const uint32_t po = get_le16(seg, ATTR_PAIRS_OFS);
  const int64_t cap = int64_t{size} - used + (len - po) - 8;
  *all = false;
  if (cap < 2) return 0;
  std::vector<uint8_t> pairs(static_cast<size_t>(cap) + 1, 0);
  uint32_t written = 0, clusters = 0;
  ntfsCommitRuns(&run, pairs.data(), static_cast<uint32_t>(cap), &written, &clusters);
  *all = run == nullptr;
  return clusters;
}

}  // namespace

int NTFS_ATTRIBUTE::LoadSegmentRecord(const uint8_t* entry, SegmentRecord* s) {
  uint32_t n = 0;
  int rc = ntfsRefToFrs(entry + ALE_REF, &n);
  if (rc) return rc;
  s->n = n;
  s->base = false;
  s->own.clear();
  if (n == frs->number) {
    s->rec = frs->buf.data();
    s->base = true;
    return 0;
  }
  if ((flags & ATTR_F_HDR_OWNED) && n == hdrRecNo) {
    s->rec = hdrRec;
    return 0;
  }
  try {
    s->own.assign(Vol()->frsSize, 0);
  } catch (const std::bad_alloc&) {
    return KSERR_NO_MEMORY;
  }
  rc = Vol()->ReadFrs(n, s->own.data(), 1);
  if (rc) return rc;
  if (get_le16(s->own.data(), FRS_SEQUENCE) != get_le16(entry, ALE_REF + 6)) return KSERR_NTFS_EXT_ATTR_HEADER;
  rc = frs->TestFrs(s->own.data(), 1, 0);
  if (rc) return rc;
  s->rec = s->own.data();
  return 0;
}

int NTFS_ATTRIBUTE::StoreSegmentRecord(SegmentRecord* s) {
  // The base record is written by its owner (NTFS_FRS::Write).
  if (s->base) return 0;
  return Vol()->WriteFrs(nullptr, s->n, s->rec);
}

bool NTFS_ATTRIBUTE::IsMftData() const { return frs->number == NTFS_MFT_FRS && type == NTFS_DATA && name.empty(); }

int NTFS_ATTRIBUTE::CommitRunList() {
  if (!(flags & ATTR_F_NONRES) || !(flags & ATTR_F_RUNS_CHANGED)) return 0;
  NTFS_VOLUME* v = Vol();
  if (!v->mftBitmap) return KSERR_NTFS_NO_BITMAP;
  // Cleared first: reading records of the MFT while its own runs are written
  // must not commit again.
  flags &= ~ATTR_F_RUNS_CHANGED;
  const int rc = CommitAll();
  if (rc) flags |= ATTR_F_RUNS_CHANGED;
  // A cached later segment may be stale now; it is read again when needed.
  if (flags & ATTR_F_SECOND_OWNED) {
    ownSecondRec.clear();
    secondRec = hdr2 = nullptr;
    flags &= ~ATTR_F_SECOND_OWNED;
  }
  return rc;
}

int NTFS_ATTRIBUTE::CommitAll() {
  NTFS_VOLUME* v = Vol();
  const uint32_t size = v->frsSize;
  uint8_t* base = frs->buf.data();
  const bool mft = IsMftData();
  bool all = false;
  const uint32_t fit = TrialFill(size, hdrRec, hdr, runs, &all);
  if (!all && hdrRec == base) {
    if (mft) {
      // Record 0 must map at least the MFT's first 16 records, or their
      // extension records could not be reached.
      const uint32_t c16 = size < v->clusterSize ? 16 / (v->clusterSize / size) : (size / v->clusterSize) * 16;
      if (fit < c16) return KSERR_NTFS_ATTR_POSITION;
    } else {
      // The attribute moves whole into an extension record of its own.
      const int rc = AddExternalFrs(0);
      if (rc) return rc;
    }
  }
  RUN_TAG* rest = runs;
  uint32_t covered = 0;
  int32_t change = 0;
  RUN_TAG* cut = nullptr;
  RUN_TAG* after = nullptr;
  if (!all && mft) {
    // Record 0 keeps only the runs that map the first 16 records, leaving
    // room for the attribute list.
    const uint32_t c16 = size < v->clusterSize ? 16 / (v->clusterSize / size) : (size / v->clusterSize) * 16;
    uint64_t sum = 0;
    for (RUN_TAG* r = runs; r; r = r->next) {
      sum += r->len;
      if (sum >= c16) {
        cut = r;
        break;
      }
    }
    if (cut) {
      after = cut->next;
      cut->next = nullptr;
    }
  }
  int rc = FillSegment(size, hdrRec, hdr, &rest, 0, &covered, &change);
  if (cut) {
    cut->next = after;
    if (rc == 0 && !rest) rest = after;
  }
  if (rc) return rc;
  frs->UpdateAttributes(hdrRec, hdr, change);
  if (hdrRec != base) {
    rc = v->WriteFrs(nullptr, hdrRecNo, hdrRec);
    if (rc) return rc;
    flags &= ~ATTR_F_HDR_CHANGED;
  }
  uint64_t vcn = covered;
  uint32_t k = 0;
  bool listChanged = false;
  // Each turn writes at least one run, so the runs bound the loop.
  while (rest) {
    uint32_t eofs = 0;
    SegmentRecord s;
    uint8_t* seg = nullptr;
    rc = LaterEntry(frs, this, k, &eofs);
    if (rc == 0) {
      uint8_t* e = frs->listData + eofs;
      rc = LoadSegmentRecord(e, &s);
      if (rc == 0) rc = frs->FindExtAttrHdr(s.rec, e, &seg);
      if (rc) return rc;
    } else if (rc == KSERR_NTFS_ATTR_MISSING || rc == KSERR_NTFS_ATTR_LIST_LENGTH) {
      rc = AddExternalFrs(vcn, &s, &eofs);
      if (rc) return rc;
      seg = s.rec + get_le16(s.rec, FRS_FIRST_ATTR);
    } else {
      return rc;
    }
    rc = FillSegment(size, s.rec, seg, &rest, vcn, &covered, &change);
    if (rc) return rc;
    if (covered == 0) return KSERR_NTFS_ATTR_FIT;
    frs->UpdateAttributes(s.rec, seg, change);
    put_le64(frs->listData + eofs, ALE_LOWEST_VCN, vcn);
    listChanged = true;
    rc = StoreSegmentRecord(&s);
    if (rc) return rc;
    vcn += covered;
    ++k;
  }
  rc = DeleteUnusedExternals(k);
  if (rc) return rc;
  if (listChanged && (frs->flags & FRS_F_LIST_OWNED))
    return frs->WriteNonResidentData(0, frs->listData, frs->listSize, NTFS_ATTRIBUTE_LIST, 0, nullptr);
  return 0;
}

int NTFS_ATTRIBUTE::AddExternalFrs(uint64_t vcn, SegmentRecord* out, uint32_t* entryOfs) {
  NTFS_VOLUME* v = Vol();
  const uint32_t size = v->frsSize;
  uint8_t* base = frs->buf.data();
  const bool mft = IsMftData();
  const bool moveOut = vcn == 0 && hdrRec == base && !mft;
  int rc = 0;
  if (!(frs->flags & FRS_F_LIST_LOADED)) {
    if (moveOut) {
      // The pairs go first, to leave the list room in the base record.
      const uint32_t len = get_le32(hdr, ATTR_LENGTH);
      const uint32_t po = get_le16(hdr, ATTR_PAIRS_OFS);
      const uint32_t keep = ntfsRound8(po + 8);
      if (len > keep) {
        const uint32_t used = get_le32(base, FRS_BYTES_USED);
        const uint32_t at = static_cast<uint32_t>(hdr - base);
        std::memmove(base + at + keep, base + at + len, used - at - len);
        std::memset(base + used - (len - keep), 0, len - keep);
        std::memset(hdr + po, 0, keep - po);
        put_le32(hdr, ATTR_LENGTH, keep);
        put_le32(base, FRS_BYTES_USED, used - (len - keep));
        frs->UpdateAttributes(base, hdr, -static_cast<int32_t>(len - keep));
      }
    }
    rc = frs->AddAttributeListAttr();
    if (rc) return rc;
  }
  uint32_t n = 0;
  if (mft) {
    rc = v->Allocate15(frs, this, &n);
    // Growing the MFT here would change the runs being written: only a free
    // record it already has will do.
    if (rc == KSERR_NTFS_TOO_MANY_FRS) rc = v->AllocateFrsNoGrow(&n);
  } else {
    rc = v->AllocateFrs(&n);
  }
  if (rc) return rc;
  const uint16_t baseSeq = get_le16(base, FRS_SEQUENCE);
  const uint16_t seq = n <= 15 ? static_cast<uint16_t>(n) : static_cast<uint16_t>(baseSeq + 1);
  std::vector<uint8_t> rec;
  try {
    rec.assign(size, 0);
  } catch (const std::bad_alloc&) {
    v->DeallocateFrs(n);
    return KSERR_NO_MEMORY;
  }
  NTFS_FRS::InitFrs(rec.data(), size, FRS_IN_USE);
  put_le16(rec.data(), FRS_SEQUENCE, seq);
  put_le32(rec.data(), FRS_BASE_REF, frs->number);
  put_le16(rec.data(), FRS_BASE_REF + 6, baseSeq);
  put_le16(rec.data(), FRS_NEXT_INSTANCE, 1);
  const uint32_t first = get_le16(rec.data(), FRS_FIRST_ATTR);
  const uint32_t po = get_le16(hdr, ATTR_PAIRS_OFS);
  const uint32_t hlen = ntfsRound8(po + 8);
  uint8_t* seg = rec.data() + first;
  std::memcpy(seg, hdr, po);
  put_le32(seg, ATTR_LENGTH, hlen);
  put_le16(seg, ATTR_INSTANCE, 0);
  put_le64(seg, ATTR_LOWEST_VCN, vcn);
  put_le64(seg, ATTR_HIGHEST_VCN, vcn ? vcn - 1 : ~uint64_t{0});
  if (!moveOut) std::memset(seg + 0x23, 0, 0x40 - 0x23);  // sizes only in the first segment
  put_le32(rec.data(), first + hlen, ATTR_END);
  put_le32(rec.data(), FRS_BYTES_USED, first + hlen + 8);
  if (!moveOut) {
    uint32_t ofs = 0;
    rc = frs->AddAttributeListEntry(n, type, static_cast<uint32_t>(name.size()), name.data(), vcn, 0, seq, &ofs);
    if (rc) {
      v->DeallocateFrs(n);
      return rc;
    }
    out->n = n;
    out->base = false;
    out->own.swap(rec);
    out->rec = out->own.data();
    *entryOfs = ofs;
    return 0;
  }
  // The header leaves the base record: its list entry names the new record.
  uint8_t* e = nullptr;
  rc = frs->FindAttrListEntry(type, static_cast<uint32_t>(name.size()), name.data(), get_le16(hdr, ATTR_INSTANCE), 0,
                              &e);
  if (rc) {
    v->DeallocateFrs(n);
    return rc;
  }
  put_le32(e, ALE_REF, n);
  put_le16(e, ALE_REF + 4, 0);
  put_le16(e, ALE_REF + 6, seq);
  put_le16(e, ALE_INSTANCE, 0);
  frs->RemoveAttrAt(base, hdr);
  ownHdrRec.swap(rec);
  hdrRec = ownHdrRec.data();
  hdrRecNo = n;
  hdr = hdrRec + first;
  instance = 0;
  flags |= ATTR_F_HDR_OWNED;
  return 0;
}

int NTFS_ATTRIBUTE::AddExternalFrs(uint64_t vcn) {
  SegmentRecord s;
  uint32_t ofs = 0;
  return AddExternalFrs(vcn, &s, &ofs);
}

int NTFS_ATTRIBUTE::DeleteUnusedExternals(uint32_t k) {
  if (!(flags & ATTR_F_NONRES) || !(frs->flags & FRS_F_LIST_LOADED)) return 0;
  NTFS_VOLUME* v = Vol();
  const uint32_t size = v->frsSize;
  // Each turn removes one entry of at least 32 bytes, so the list's size
  // bounds the loop.
  const uint32_t turns = frs->listSize / ALE_MIN_LENGTH + 1;
  for (uint32_t guard = 0; guard < turns; ++guard) {
    uint32_t eofs = 0;
    int rc = LaterEntry(frs, this, k, &eofs);
    if (rc == KSERR_NTFS_ATTR_MISSING) return 0;
    if (rc) return rc;
    const uint8_t* e = frs->listData + eofs;
    const uint32_t elen = get_le16(e, ALE_LENGTH);
    SegmentRecord s;
    rc = LoadSegmentRecord(e, &s);
    uint8_t* seg = nullptr;
    if (rc == 0) rc = frs->FindExtAttrHdr(s.rec, e, &seg);
    if (rc) return rc;
    const uint32_t first = get_le16(s.rec, FRS_FIRST_ATTR);
    const bool alone = !s.base && seg == s.rec + first &&
                       first + get_le32(seg, ATTR_LENGTH) + 8 == get_le32(s.rec, FRS_BYTES_USED) &&
                       !((flags & ATTR_F_HDR_OWNED) && s.n == hdrRecNo);
    if (!alone) {
      // A record that holds more than this segment keeps the rest.
      frs->RemoveAttrAt(s.rec, seg);
      rc = StoreSegmentRecord(&s);
    } else if (s.n > 15) {
      NTFS_FRS::InitFrs(s.rec, size, 0);
      rc = v->WriteFrs(nullptr, s.n, s.rec);
      if (rc == 0) rc = v->DeallocateFrs(s.n);
    } else {
      rc = v->WriteReservedFrs(s.n);
    }
    if (rc) return rc;
    rc = frs->RemoveAttrListEntries(eofs, elen);
    if (rc) return rc;
  }
  return KSERR_NTFS_ATTR_LIST_LENGTH;
}
