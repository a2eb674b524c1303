/*
 * Finds, reads, resizes and writes one attribute of an NTFS file record, whether its value sits in
 * the record or in clusters named by mapping pairs. Init locates the header, if need be in an
 * extension record, and BuildRunList turns the pairs into a run list through FindRun. GetDataPos
 * maps byte positions through that list for ReadData and WriteData, which also carry the index
 * blocks. AddRun, AddClusts and TruncateNonresident change list and volume bitmap together and
 * mark the runs changed; UnInit or the next nonresident read commits them. The header pointers
 * point into record buffers and must follow when bytes move.
 */
#include "engine/fs/ntfs/ntfsattr.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/ntfs/ntfsfrs.h"
#include "engine/fs/ntfs/ntfsindex.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/fs/ntfs/ntfsvol.h"

// The result of UnInit is lost here, so a caller that must know whether changed runs were
// committed calls UnInit itself.
NTFS_ATTRIBUTE::~NTFS_ATTRIBUTE() { UnInit(); }

NTFS_VOLUME* NTFS_ATTRIBUTE::Vol() const { return frs->vol; }

// Binds the object to one attribute of record f, which it first adds when create is 1. The mark is
// set last, after the header, a free slot and the run list have been found, so after any failure
// UnInit sees a closed object and does nothing.
int NTFS_ATTRIBUTE::Init(NTFS_FRS* f, int form, uint32_t t, uint32_t nameLen, const uint16_t* nm, uint32_t inst,
                         int create) {
  // An open object may be reused. If its earlier runs cannot be committed the new Init stops,
  // though UnInit has closed the object by then.
  if (mark) {
    const int rc = UnInit();
    if (rc) return rc;
  }
  if (!f || (f->flags & (FRS_F_INIT | FRS_F_IN_USE)) != (FRS_F_INIT | FRS_F_IN_USE)) return KSERR_NOT_INITIALISED;
  if (create == 1) {
    uint8_t* made = nullptr;
    // A new resident attribute takes its first value from f->pending, which is emptied whether or
    // not the add worked, so that a later attribute cannot inherit it.
    const int rc = (form & 1) ? f->AddNonresidentAttr(t, nameLen, nm, &made)
                              : f->AddResidentAttr(t, nameLen, nm, static_cast<uint32_t>(f->pending.size()),
                                                   f->pending.data(), &made);
    f->pending.clear();
    if (rc) return rc;
    // The new header's instance number replaces the caller's, so Locate finds this very attribute
    // even beside others of the same type and name.
    inst = get_le16(made, ATTR_INSTANCE);
  }
  frs = f;
  type = t;
  instance = inst;
  name.assign(nm, nm + nameLen);
  int rc = Locate(form);
  if (rc) {
    ownHdrRec.clear();
    ownSecondRec.clear();
    hdr = hdr2 = hdrRec = secondRec = nullptr;
    flags = 0;
    return rc;
  }
  NTFS_ATTRIBUTE** slot = nullptr;
  // The slot is only chosen here and filled at the end, so the record never lists a half-built
  // attribute.
  for (NTFS_ATTRIBUTE*& s : frs->attrs)
    if (!s) {
      slot = &s;
      break;
    }
  // With rc set, the steps below are skipped and the function returns before the null slot is
  // used.
  if (!slot) rc = KSERR_NTFS_TOO_MANY_ATTRS;
  // The MFT's own later segments are read through the runs found so far.
  const bool isMftData = frs->number == NTFS_MFT_FRS && type == NTFS_DATA && name.empty();
  NTFS_ATTRIBUTE* const oldMftData = Vol()->mftData;
  if (rc == 0 && isMftData) Vol()->mftData = this;
  // An attribute of an extension record gets no run list: the list starts at VCN 0, which such a
  // segment need not hold.
  if (rc == 0 && (flags & ATTR_F_NONRES) && !(frs->flags & FRS_F_EXTENSION)) rc = BuildRunList();
  if (rc && isMftData) Vol()->mftData = oldMftData;
  if (rc) {
    ntfsDestroyList(&runs);
    ownHdrRec.clear();
    ownSecondRec.clear();
    flags = 0;
    return rc;
  }
  *slot = this;
  mark = NTFS_ATTR_MARK;
  refs = 0;
  return 0;
}

// Searches the record itself first, then the attribute list. A nonresident header counts only if
// it starts at VCN 0, because the first segment carries the sizes; in an extension record any
// segment will do. On a form mismatch hdr and flags are already set, and Init clears them.
int NTFS_ATTRIBUTE::Locate(int form) {
  uint8_t* a = nullptr;
  int rc = frs->GetFirstAttr(&a);
  while (rc == 0) {
    if (get_le32(a, ATTR_TYPE) == type && a[ATTR_NAME_LEN] == name.size() &&
        (name.empty() || ntfsCstrcmpW(static_cast<uint32_t>(name.size()), name.data(), a[ATTR_NAME_LEN],
                                      a + get_le16(a, ATTR_NAME_OFS)) == 0) &&
        (instance == NTFS_ANY_INSTANCE || get_le16(a, ATTR_INSTANCE) == instance) &&
        (!a[ATTR_NONRES] || get_le64(a, ATTR_LOWEST_VCN) == 0 || (frs->flags & FRS_F_EXTENSION)))
      break;
    rc = frs->GetNextAttr(&a);
  }
  if (rc == 0) {
    hdrRec = frs->buf.data();
    hdrRecNo = frs->number;
    hdr = a;
  } else if (rc == KSERR_NTFS_ATTR_MISSING) {
    if (frs->flags & FRS_F_EXTENSION) return KSERR_NTFS_ATTR_MISSING;
    uint8_t* entry = nullptr;
    rc = frs->FindAttrListEntry(type, static_cast<uint32_t>(name.size()), name.data(), instance, 0, &entry);
    if (rc) return KSERR_NTFS_ATTR_MISSING;
    if (get_le64(entry, ALE_LOWEST_VCN) != 0) return KSERR_NTFS_ATTR_MISSING;
    rc = GetExternalFrs(entry);
    if (rc) return rc;
    // GetExternalFrs can succeed by setting hdr2 alone, which is not enough to open the attribute.
    if (!hdr) return KSERR_NTFS_ATTR_MISSING;
  } else {
    return rc;
  }
  flags = ATTR_F_OPEN | (hdr[ATTR_NONRES] ? ATTR_F_NONRES : 0);
  // The wildcard is replaced by the number found, so the object stands for one definite attribute
  // from here on.
  if (instance == NTFS_ANY_INSTANCE) instance = get_le16(hdr, ATTR_INSTANCE);
  if (form != NTFS_FORM_ANY) {
    // Apart from NTFS_FORM_ANY, the lowest bit decides: odd asks for a nonresident attribute, even
    // for a resident one.
    const bool wantNonres = form & 1;
    if (wantNonres && !(flags & ATTR_F_NONRES)) return KSERR_NTFS_MUST_BE_NONRESIDENT;
    if (!wantNonres && (flags & ATTR_F_NONRES)) return KSERR_NTFS_MUST_BE_RESIDENT;
  }
  return 0;
}

// Commits changed runs first, while header and record are still at hand, and then tears everything
// down even if the commit failed; its result is what the caller gets. A second call returns 0.
int NTFS_ATTRIBUTE::UnInit() {
  if (!mark && !flags) return 0;
  int rc = 0;
  if (mark && (flags & ATTR_F_RUNS_CHANGED)) rc = CommitRunList();
  ntfsDestroyList(&runs);
  if (frs) frs->ForgetAttribute(this);
  // The volume must not keep a pointer to an attribute that is being closed.
  if (frs && Vol() && Vol()->mftData == this) Vol()->mftData = nullptr;
  ownHdrRec.clear();
  ownSecondRec.clear();
  hdr = hdr2 = hdrRec = secondRec = nullptr;
  flags = 0;
  mark = 0;
  return rc;
}

// Loads the record that an attribute list entry names. A first segment or a resident attribute
// goes to ownHdrRec and hdr, a later segment to ownSecondRec and hdr2. Thus the header with the
// sizes stays in place while FindRun goes through later segments, of which one record is held at a
// time.
int NTFS_ATTRIBUTE::GetExternalFrs(const uint8_t* entry) {
  uint32_t n = 0;
  int rc = ntfsRefToFrs(entry + ALE_REF, &n);
  if (rc) return rc;
  if ((flags & ATTR_F_HDR_OWNED) && hdrRec && hdrRecNo == n) {
    secondRec = hdrRec;
    secondRecNo = n;
    hdr2 = hdr;
    return 0;
  }
  if (secondRec && secondRecNo == n) {
    // One record may hold several segments: find the one the entry names.
    uint8_t* found = nullptr;
    rc = frs->FindExtAttrHdr(secondRec, entry, &found);
    if (rc == 0) hdr2 = found;
    return rc;
  }
  // A local buffer takes the record until all checks have passed; only then is it swapped in, so a
  // record that fails them does not replace the one held.
  std::vector<uint8_t> rec;
  try {
    rec.assign(Vol()->frsSize, 0);
  } catch (const std::bad_alloc&) {
    return KSERR_NO_MEMORY;
  }
  rc = Vol()->ReadFrs(n, rec.data(), 1);
  if (rc) return rc;
  // The last two bytes of a file reference are a sequence number. If it differs from the record's
  // own, the record has been reused since the entry was written.
  if (get_le16(rec.data(), FRS_SEQUENCE) != get_le16(entry, ALE_REF + 6)) return KSERR_NTFS_EXT_ATTR_HEADER;
  rc = frs->TestFrs(rec.data(), 1, 0);
  if (rc) return rc;
  uint8_t* found = nullptr;
  rc = frs->FindExtAttrHdr(rec.data(), entry, &found);
  if (rc) return rc;
  const size_t at = static_cast<size_t>(found - rec.data());
  if (found[ATTR_NONRES] && get_le64(entry, ALE_LOWEST_VCN) != 0) {
    ownSecondRec.swap(rec);
    secondRec = ownSecondRec.data();
    secondRecNo = n;
    hdr2 = secondRec + at;
    flags |= ATTR_F_SECOND_OWNED;
  } else {
    ownHdrRec.swap(rec);
    hdrRec = ownHdrRec.data();
    hdrRecNo = n;
    hdr = hdrRec + at;
    flags |= ATTR_F_HDR_OWNED;
  }
  return 0;
}

// All ones means that the attribute is not open, so it must be told apart from a size. For a
// resident attribute this and the next two methods all give the value length.
uint64_t NTFS_ATTRIBUTE::GetDataSize() const {
  if (!hdr || !(flags & ATTR_F_OPEN)) return ~uint64_t{0};
  return (flags & ATTR_F_NONRES) ? get_le64(hdr, ATTR_DATA_SIZE) : get_le32(hdr, ATTR_VALUE_LEN);
}

uint64_t NTFS_ATTRIBUTE::GetAllocatedLength() const {
  if (!hdr || !(flags & ATTR_F_OPEN)) return ~uint64_t{0};
  return (flags & ATTR_F_NONRES) ? get_le64(hdr, ATTR_ALLOC_LEN) : get_le32(hdr, ATTR_VALUE_LEN);
}

uint64_t NTFS_ATTRIBUTE::GetValidLength() const {
  if (!hdr || !(flags & ATTR_F_OPEN)) return ~uint64_t{0};
  return (flags & ATTR_F_NONRES) ? get_le64(hdr, ATTR_VALID_LEN) : get_le32(hdr, ATTR_VALUE_LEN);
}

// Changes the recorded sizes only: no cluster is added or freed and no value byte moves. An alloc
// or valid that is negative as a signed number asks for the default, which for a nonresident
// attribute is the size rounded by RoundClust and the size itself.
int NTFS_ATTRIBUTE::SetAttributeSize(uint64_t size, uint64_t alloc, uint64_t valid, int force, int updateDir) {
  if (!(flags & ATTR_F_OPEN)) return KSERR_NOT_INITIALISED;
  if (flags & ATTR_F_NONRES) {
    put_le64(hdr, ATTR_DATA_SIZE, size);
    if (static_cast<int64_t>(alloc) < 0) alloc = Vol()->RoundClust(size);
    // Without force the allocated length only grows: with 8192 recorded, 4096 is ignored and 12288
    // is stored.
    if (force || alloc > get_le64(hdr, ATTR_ALLOC_LEN)) put_le64(hdr, ATTR_ALLOC_LEN, alloc);
    if (static_cast<int64_t>(valid) < 0) valid = size;
    put_le64(hdr, ATTR_VALID_LEN, valid);
  } else {
    put_le32(hdr, ATTR_VALUE_LEN, static_cast<uint32_t>(size));
    // This default is the attribute's whole length, header included, and serves only the copy in
    // the file name.
    if (static_cast<int64_t>(alloc) < 0) alloc = get_le32(hdr, ATTR_LENGTH);
  }
  // A header in an extension record is not part of the base record's buffer, so its change is
  // flagged separately.
  if (hdrRec != frs->buf.data()) flags |= ATTR_F_HDR_CHANGED;
  if (type != NTFS_DATA || !name.empty()) return 0;
  return UpdateNameSizes(size, alloc, updateDir);
}

int NTFS_ATTRIBUTE::UpdateNameSizes(uint64_t size, uint64_t alloc, int updateDir) {
  // The file's first name in its base record keeps a copy of the sizes.
  uint8_t* a = nullptr;
  int rc = frs->GetFirstAttr(&a);
  while (rc == 0 && !(get_le32(a, ATTR_TYPE) == NTFS_FILE_NAME && !a[ATTR_NONRES])) rc = frs->GetNextAttr(&a);
  // The sizes in the name are mere copies, so a record without a resident name is no error.
  if (rc) return 0;
  uint8_t* fn = a + get_le16(a, ATTR_VALUE_OFS);
  const uint32_t valueLen = get_le32(a, ATTR_VALUE_LEN);
  // The first test lets the name length be read at all, the second checks the name itself: 5
  // characters need FN_NAME + 10 bytes.
  if (valueLen < FN_NAME || valueLen < FN_NAME + 2u * fn[FN_NAME_LEN]) return 0;
  put_le64(fn, FN_REAL_SIZE, size);
  put_le64(fn, FN_ALLOC_SIZE, alloc);
  // Only an entry in the root directory follows.
  if (!updateDir || get_le32(fn, FN_PARENT) != NTFS_ROOT_FRS || get_le16(fn, FN_PARENT + 4) != 0 ||
      frs->number == NTFS_ROOT_FRS)
    return 0;
  const uint32_t n = fn[FN_NAME_LEN];
  // The length is a single byte, so 255 characters are enough for every name.
  uint16_t wide[255];
  for (uint32_t i = 0; i < n; ++i) wide[i] = get_le16(fn, FN_NAME + 2 * i);
  NTFS_VOLUME* v = Vol();
  NTFS_FRS* root = nullptr;
  rc = v->OpenFrs(NTFS_ROOT_FRS, NTFS_FRS_STRICT, &root);
  if (rc) return rc;
  NTFS_INDEX* index = nullptr;
  rc = root->OpenIndex(0, &index);
  if (rc == 0) {
    uint8_t* e = nullptr;
    rc = index->FindEntry(n, wide, &e);
    if (rc == 0 && e) {
      // The key of a directory entry is a copy of the file name value, hence the same field
      // offsets behind IE_KEY.
      put_le64(e, IE_KEY + FN_REAL_SIZE, size);
      put_le64(e, IE_KEY + FN_ALLOC_SIZE, alloc);
      // An entry in the root is written with the root's record: left in the
      // cache it would be lost when the record closes.
      if (index->flags & INDEX_F_BLOCK)
        rc = index->alloc->WriteIab(index->BlockSize(), index->alloc->IabPos(index->blockVcn), index->block.data());
      else
        rc = root->Write();
    }
    // An opened index and the root record are closed even after a failure, and the earliest error
    // is the one returned.
    const int rc2 = root->CloseIndex(&index);
    if (rc == 0) rc = rc2;
  }
  const int rc3 = v->CloseFrs(&root);
  return rc ? rc : rc3;
}

// Replaces a resident value in place and shifts what follows when the length rounded to 8 changes.
// From 10 to 20 bytes, o8 is 16, n8 is 24 and d is 8: the tail moves up by 8, both recorded
// lengths grow by 8 and the last 4 bytes are zeroed. oldLen must be the present length, as it
// fixes where the tail starts. If the value does not fit, nothing has been changed.
int NTFS_ATTRIBUTE::ChangeResidentValue(uint32_t oldLen, uint32_t newLen, const uint8_t* bytes) {
  if (!(flags & ATTR_F_OPEN)) return KSERR_NOT_INITIALISED;
  if (flags & ATTR_F_NONRES) return KSERR_NTFS_MUST_BE_RESIDENT;
  uint8_t* value = hdr + get_le16(hdr, ATTR_VALUE_OFS);
  const uint32_t o8 = ntfsRound8(oldLen), n8 = ntfsRound8(newLen);
  const uint32_t size = static_cast<uint32_t>(hdrRec == frs->buf.data() ? frs->buf.size() : Vol()->frsSize);
  if (o8 != n8) {
    const int32_t d = static_cast<int32_t>(n8) - static_cast<int32_t>(o8);
    const uint32_t used = get_le32(hdrRec, FRS_BYTES_USED);
    if (d > 0 && static_cast<uint32_t>(d) > get_le32(hdrRec, FRS_BYTES_ALLOC) - used) return KSERR_NTFS_ATTR_DATA_FIT;
    // FRS_BYTES_ALLOC is itself a field of the record, so the growth is also held against the real
    // buffer size.
    if (static_cast<uint64_t>(used) + (d > 0 ? d : 0) > size) return KSERR_NTFS_ATTR_DATA_FIT;
    const size_t tail = static_cast<size_t>(value - hdrRec) + o8;
    // The old and new places of the tail can overlap, which memcpy would not allow.
    std::memmove(hdrRec + tail + d, hdrRec + tail, used - tail);
    put_le32(hdr, ATTR_LENGTH, static_cast<uint32_t>(get_le32(hdr, ATTR_LENGTH) + d));
    put_le32(hdrRec, FRS_BYTES_USED, static_cast<uint32_t>(used + d));
    // Open attributes behind the value moved with the bytes: their header
    // pointers must follow, or they would read and write the wrong place.
    frs->UpdateAttributes(hdrRec, hdr, d);
  }
  // The new bytes must not come from this record: its tail may have moved by now, and the two
  // ranges must be separate.
  std::memcpy(value, bytes, newLen);
  if (n8 > newLen) std::memset(value + newLen, 0, n8 - newLen);
  put_le32(hdr, ATTR_VALUE_LEN, newLen);
  if (hdrRec != frs->buf.data()) flags |= ATTR_F_HDR_CHANGED;
  return 0;
}

// The pointer leads into the record buffer and holds only until the record's bytes move or the
// attribute closes. When null is returned, len is left as it was.
uint8_t* NTFS_ATTRIBUTE::GetResidentAttrData(uint32_t* len) {
  if (!(flags & ATTR_F_OPEN) || (flags & ATTR_F_NONRES)) return nullptr;
  *len = get_le32(hdr, ATTR_VALUE_LEN);
  return hdr + get_le16(hdr, ATTR_VALUE_OFS);
}

// Decodes the mapping pairs in the segment headers and does not use the run list, which is why
// BuildRunList can rest on it. It picks the segment for vcn, then adds up lengths and LCN changes
// until a pair covers it. Every output may be null. A hole gives -1 as the LCN and -2 as the run's
// LCN.
int NTFS_ATTRIBUTE::FindRun(uint64_t vcn, int64_t* lcnOut, uint64_t* leftOut, int64_t* runLcnOut, uint64_t* runLenOut,
                            uint8_t** pairOut, uint32_t* obOut) {
  if (!(flags & ATTR_F_OPEN)) return KSERR_NOT_INITIALISED;
  if (!(flags & ATTR_F_NONRES)) return KSERR_NTFS_MUST_BE_NONRESIDENT;
  NTFS_VOLUME* v = Vol();
  const bool ext = frs->flags & FRS_F_EXTENSION;
  // Below 2^48 the product with a cluster size of up to 64 KB stays within 64 bits, so the first
  // test guards the second.
  if (!ext && (vcn >= (uint64_t{1} << 48) || vcn * v->clusterSize >= get_le64(hdr, ATTR_ALLOC_LEN)))
    return KSERR_END_OF_FILE;
  uint8_t* seg = hdr;
  if (vcn > get_le64(seg, ATTR_HIGHEST_VCN)) {
    if (ext) return KSERR_END_OF_FILE;
    uint8_t* entry = nullptr;
    int rc = frs->FindAttrListEntry(type, static_cast<uint32_t>(name.size()), name.data(), NTFS_ANY_INSTANCE, vcn,
                                    &entry);
    if (rc) return rc == KSERR_NTFS_ATTR_MISSING ? KSERR_NTFS_TOO_FEW_CLUSTERS : rc;
    uint32_t n = 0;
    rc = ntfsRefToFrs(entry + ALE_REF, &n);
    if (rc) return rc;
    // A later segment can also lie in the base record, which is in memory already and needs no
    // load.
    if (n == frs->number) {
      uint8_t* found = nullptr;
      rc = frs->FindExtAttrHdr(frs->buf.data(), entry, &found);
      if (rc) return rc;
      seg = found;
    } else {
      rc = GetExternalFrs(entry);
      if (rc == KSERR_NTFS_ATTR_MISSING && !(flags & ATTR_F_HDR_OWNED)) rc = KSERR_NTFS_TOO_FEW_CLUSTERS;
      if (rc) return rc;
      if (hdr2 && vcn >= get_le64(hdr2, ATTR_LOWEST_VCN)) seg = hdr2;
    }
  }
  const uint32_t len = get_le32(seg, ATTR_LENGTH);
  const uint32_t po = get_le16(seg, ATTR_PAIRS_OFS);
  const uint8_t* p = seg + po;
  const uint8_t* end = seg + len;
  uint64_t start = get_le64(seg, ATTR_LOWEST_VCN);
  // Each segment starts its LCN changes from 0 again, so it can be decoded without the segments
  // before it.
  int64_t running = 0;
  const uint64_t limit = std::max<uint64_t>(v->totalClusters, v->clusterLimit);
  bool any = false;
  // Each pair moves on by at least two bytes inside the segment.
  while (p < end) {
    NTFS_PAIR pair;
    const int rc = ntfsGetMappingPair(p, end, &pair);
    if (rc) return rc;
    if (pair.len == 0) break;
    any = true;
    // Wrapping arithmetic: damaged pairs must not overflow a signed sum.
    running = static_cast<int64_t>(static_cast<uint64_t>(running) + static_cast<uint64_t>(pair.change));
    // A pair without offset bytes is a hole and names no cluster, so the bound does not apply to
    // it.
    if (pair.offsetBytes && running >= 0 && static_cast<uint64_t>(running) + pair.len > limit)
      return KSERR_NTFS_CLUSTER_BEYOND_END;
    // Pairs of 10 clusters at +100 and 5 at +50 give runs at LCN 100 and 150. VCN 12 misses the
    // first; in the second start is 10, so the LCN is 152 and 3 clusters are left.
    if (vcn >= start && vcn - start < pair.len) {
      int64_t lcn = running;
      if (pair.offsetBytes == 0) {
        lcn = -1;
      } else if (running >= 0) {
        const uint64_t at = static_cast<uint64_t>(running) + (vcn - start);
        if (at >> 32) return KSERR_NTFS_CLUSTER_TOO_LARGE;
        lcn = static_cast<int64_t>(at);
      }
      if (lcnOut) *lcnOut = lcn;
      if (leftOut) *leftOut = pair.len - (vcn - start);
      if (runLcnOut) *runLcnOut = pair.offsetBytes ? running : -2;
      if (runLenOut) *runLenOut = pair.len;
      if (pairOut) *pairOut = const_cast<uint8_t*>(p);
      if (obOut) *obOut = pair.offsetBytes;
      return 0;
    }
    start += pair.len;
    p += pair.size;
  }
  // After at least one pair, vcn lies within the allocated length but no pair covers it. With no
  // pair at all the attribute is simply empty.
  return any ? KSERR_NTFS_TOO_FEW_CLUSTERS : KSERR_END_OF_FILE;
}

// Asks FindRun for the run at VCN 0, then for the one right behind it, and so on until
// KSERR_END_OF_FILE, the one result that means success. Other errors discard the partial list.
int NTFS_ATTRIBUTE::BuildRunList() {
  ntfsDestroyList(&runs);
  RUN_TAG* tail = nullptr;
  uint64_t vcn = 0;
  // Every run found moves the VCN on by its length; the walk ends at the
  // allocated length, which bounds it.
  for (;;) {
    int64_t runLcn = 0;
    uint64_t left = 0, runLen = 0;
    uint32_t ob = 0;
    const int rc = FindRun(vcn, nullptr, &left, &runLcn, &runLen, nullptr, &ob);
    if (rc == KSERR_END_OF_FILE) return 0;
    if (rc) {
      ntfsDestroyList(&runs);
      return rc;
    }
    // List entries hold 32-bit lengths, so a longer run is refused rather than cut.
    if (left >> 32) {
      ntfsDestroyList(&runs);
      return KSERR_NTFS_CLUSTER_TOO_LARGE;
    }
    const uint32_t lcn = ob == 0 ? NTFS_LCN_SPARSE : ntfsLcnToSlcn(runLcn);
    // The run is taken from the VCN on: a segment may start inside a pair's
    // range only on a damaged volume, and then only the rest counts.
    const uint32_t at = ob == 0 || runLcn < 0 ? lcn : static_cast<uint32_t>(runLcn + (runLen - left));
    if (ntfsInsertRun(&runs, tail, at, static_cast<uint32_t>(left), RUN_AFTER) != 0) {
      ntfsDestroyList(&runs);
      return KSERR_NO_MEMORY;
    }
    // The first insertion has no tail and sets runs itself; afterwards the tail steps along, so
    // the list is not searched again for its end.
    tail = tail ? tail->next : runs;
    vcn += left;
  }
}

// Looks a VCN up in the run list in memory, so uncommitted changes count here, unlike in FindRun.
// With runs of 4 clusters at 100 and 6 at 300, VCN 5 gives LCN 301 with 5 left. In a hole the
// marker comes back unchanged, without the offset added.
int NTFS_ATTRIBUTE::GetRun(uint32_t vcn, uint32_t* lcn, uint32_t* left, uint32_t* runLcn, uint32_t* runLen,
                           RUN_TAG** run) {
  uint64_t start = 0;
  for (RUN_TAG* r = runs; r; r = r->next) {
    if (vcn >= start && vcn - start < r->len) {
      const uint32_t into = static_cast<uint32_t>(vcn - start);
      const bool hole = r->lcn == NTFS_LCN_NEGATIVE || r->lcn == NTFS_LCN_SPARSE;
      if (lcn) *lcn = hole ? r->lcn : r->lcn + into;
      if (left) *left = r->len - into;
      if (runLcn) *runLcn = r->lcn;
      if (runLen) *runLen = r->len;
      if (run) *run = r;
      return 0;
    }
    start += r->len;
  }
  return KSERR_END_OF_FILE;
}

// The reverse lookup, from a cluster on the volume to the run that holds it. Holes are skipped
// because their markers are not cluster numbers.
int NTFS_ATTRIBUTE::GetLcnRun(uint32_t lcn, uint32_t* left, uint32_t* runLcn, uint32_t* runLen, RUN_TAG** run) {
  for (RUN_TAG* r = runs; r; r = r->next) {
    if (r->lcn == NTFS_LCN_NEGATIVE || r->lcn == NTFS_LCN_SPARSE) continue;
    // Comparing the difference with the length avoids the sum of LCN and length, which could wrap.
    if (lcn >= r->lcn && lcn - r->lcn < r->len) {
      if (left) *left = r->len - (lcn - r->lcn);
      if (runLcn) *runLcn = r->lcn;
      if (runLen) *runLen = r->len;
      if (run) *run = r;
      return 0;
    }
  }
  return KSERR_END_OF_FILE;
}

// For a nonresident attribute the result is a cluster and an offset in it: position 10000 with
// 4096-byte clusters is VCN 2, offset 1808. For a resident one the LCN is 0 and the offset counts
// from the start of the record, so it is added to hdrRec.
int NTFS_ATTRIBUTE::GetDataPos(uint64_t pos, int64_t* lcn, uint32_t* offset) {
  if (!(flags & ATTR_F_OPEN)) return KSERR_NOT_INITIALISED;
  if (frs->flags & FRS_F_EXTENSION) return KSERR_NTFS_EXTENSION_FRS;
  NTFS_VOLUME* v = Vol();
  if (flags & ATTR_F_NONRES) {
    if (pos > get_le64(hdr, ATTR_DATA_SIZE)) return KSERR_FAT_SEEK;
    const uint64_t vcn = pos / v->clusterSize;
    if (vcn >> 32) return KSERR_END_OF_FILE;
    uint32_t l = 0;
    const int rc = GetRun(static_cast<uint32_t>(vcn), &l, nullptr, nullptr, nullptr, nullptr);
    if (rc) return rc;
    // Sparse runs are treated like negative ones from here on.
    if (l == NTFS_LCN_SPARSE) l = NTFS_LCN_NEGATIVE;
    const int64_t wide = ntfsSlcnToLcn(l);
    if (wide < 0) return KSERR_NTFS_IN_HOLE;
    *lcn = wide;
    *offset = static_cast<uint32_t>(pos % v->clusterSize);
    return 0;
  }
  const uint64_t value = static_cast<uint64_t>(hdr - hdrRec) + get_le16(hdr, ATTR_VALUE_OFS);
  // The whole value must end inside the record before a caller copies through the offset.
  if (value + get_le32(hdr, ATTR_VALUE_LEN) > v->frsSize) return KSERR_NTFS_ATTR_FIT;
  if (pos > get_le32(hdr, ATTR_VALUE_LEN)) return KSERR_FAT_SEEK;
  *lcn = 0;
  *offset = static_cast<uint32_t>(value + pos);
  return 0;
}

// Index blocks are numbered in clusters up to a cluster size of 4096 and in 512-byte units above
// it: VCN 8 is byte 32768 with 4096-byte clusters but byte 4096 with 8192-byte ones.
uint64_t NTFS_ATTRIBUTE::IabPos(uint64_t vcn) const {
  return Vol()->clusterSize <= 4096 ? vcn * Vol()->clusterSize : vcn * 512;
}

// Copies cluster by cluster. A hole is not read as zeros: GetDataPos fails there, and the pieces
// before it have already been copied.
int NTFS_ATTRIBUTE::ReadData(uint64_t pos, void* out, uint32_t count) {
  if (!(flags & ATTR_F_OPEN)) return KSERR_NOT_INITIALISED;
  if (count == 0) return 0;
  uint8_t* dst = static_cast<uint8_t*>(out);
  if (!(flags & ATTR_F_NONRES)) {
    int64_t lcn = 0;
    uint32_t ofs = 0;
    const int rc = GetDataPos(pos, &lcn, &ofs);
    if (rc) return rc;
    if (pos + count > get_le32(hdr, ATTR_VALUE_LEN)) return KSERR_END_OF_FILE;
    std::memcpy(dst, hdrRec + ofs, count);
    return 0;
  }
  // Changed runs are committed before anything is read through them, and a failed commit ends the
  // read.
  if (flags & ATTR_F_RUNS_CHANGED) {
    const int rc = CommitRunList();
    if (rc) return rc;
  }
  NTFS_VOLUME* v = Vol();
  while (count) {
    int64_t lcn = 0;
    uint32_t ofs = 0;
    int rc = GetDataPos(pos, &lcn, &ofs);
    if (rc) return rc;
    // A piece ends at the cluster's end: 300 bytes from position 4000 with 4096-byte clusters are
    // copied as 96 and then 204.
    const uint32_t piece = std::min(count, v->clusterSize - ofs);
    uint8_t* cl = nullptr;
    uint32_t slot = 0;
    rc = v->LoadCluster(static_cast<uint64_t>(lcn), &cl, 1, &slot);
    if (rc) return rc;
    std::memcpy(dst, cl + ofs, piece);
    dst += piece;
    pos += piece;
    count -= piece;
  }
  return 0;
}

// Overwrites what is there: it allocates no clusters and changes no size, so the caller has to
// extend the attribute first. If a later piece fails, the earlier ones stay stored.
int NTFS_ATTRIBUTE::WriteData(uint64_t pos, const void* in, uint32_t count) {
  if (!(flags & ATTR_F_OPEN)) return KSERR_NOT_INITIALISED;
  if (count == 0) return 0;
  const uint8_t* src = static_cast<const uint8_t*>(in);
  NTFS_VOLUME* v = Vol();
  if (!(flags & ATTR_F_NONRES)) {
    // A resident value is replaced as a whole; another length goes through ChangeResidentValue.
    if (pos != 0 || count != get_le32(hdr, ATTR_VALUE_LEN)) return KSERR_BAD_ARGUMENT;
    int64_t lcn = 0;
    uint32_t ofs = 0;
    const int rc = GetDataPos(0, &lcn, &ofs);
    if (rc) return rc;
    std::memcpy(hdrRec + ofs, src, count);
    // A value in an extension record is written with that record: the base
    // record's write would not carry it.
    if (hdrRec != frs->buf.data()) return v->WriteFrs(nullptr, hdrRecNo, hdrRec);
    return 0;
  }
  while (count) {
    int64_t lcn = 0;
    uint32_t ofs = 0;
    int rc = GetDataPos(pos, &lcn, &ofs);
    if (rc) return rc;
    const uint32_t piece = std::min(count, v->clusterSize - ofs);
    uint8_t* cl = nullptr;
    uint32_t slot = 0;
    // A full cluster is overwritten entirely, so its old content is not asked for. A partial piece
    // needs it, because the rest of the cluster is stored along with the new bytes.
    rc = v->LoadCluster(static_cast<uint64_t>(lcn), &cl, piece != v->clusterSize, &slot);
    if (rc) return rc;
    std::memcpy(cl + ofs, src, piece);
    rc = v->StoreCluster(slot);
    if (rc) return rc;
    src += piece;
    pos += piece;
    count -= piece;
  }
  return 0;
}

// The buffer is usable only when 0 is returned: before ntfsUnprotect, the sector ends still hold
// the protection values instead of the data.
int NTFS_ATTRIBUTE::ReadIab(uint64_t pos, uint32_t size, uint8_t* buf) {
  int rc = ReadData(pos, buf, size);
  if (rc) return rc;
  if (std::memcmp(buf, "INDX", 4) != 0) return KSERR_NTFS_INDX_SIGNATURE;
  return ntfsUnprotect(buf, size, IB_USA_AT);
}

int NTFS_ATTRIBUTE::WriteIab(uint32_t size, uint64_t pos, uint8_t* buf) {
  if (std::memcmp(buf, "INDX", 4) != 0) return KSERR_NTFS_INDX_SIGNATURE;
  int rc = ntfsProtect(buf, size, IB_USA_AT);
  if (rc) return rc;
  rc = WriteData(pos, buf, size);
  // The protection was applied in the caller's own buffer, so it is taken out again even after a
  // failed write, whose error is the one returned.
  ntfsUnprotect(buf, size, IB_USA_AT);
  return rc;
}

// Appends clusters that the caller has chosen; whether they are free is not checked. The sizes in
// the header stay as they are.
int NTFS_ATTRIBUTE::AddRun(uint32_t lcn, uint32_t count) {
  if (!(flags & ATTR_F_OPEN)) return KSERR_NOT_INITIALISED;
  if (!(flags & ATTR_F_NONRES)) return KSERR_NTFS_MUST_BE_NONRESIDENT;
  NTFS_VOLUME* v = Vol();
  if (!v->volBitmap) return KSERR_NTFS_NO_BITMAP;
  RUN_TAG* last = runs;
  while (last && last->next) last = last->next;
  const bool hole = lcn == NTFS_LCN_NEGATIVE || lcn == NTFS_LCN_SPARSE;
  const bool lastHole = last && (last->lcn == NTFS_LCN_NEGATIVE || last->lcn == NTFS_LCN_SPARSE);
  // A run that continues the last one extends it: 4 clusters at 100 followed by 2 at 104 become 6
  // at 100. Holes join only when their markers are equal.
  if (last && ((!hole && !lastHole && uint64_t{last->lcn} + last->len == lcn) || (hole && last->lcn == lcn))) {
    last->len += count;
  } else if (ntfsInsertRun(&runs, last, lcn, count, RUN_AFTER) != 0) {
    flags |= ATTR_F_RUNS_CHANGED;
    return KSERR_NO_MEMORY;
  }
  if (!hole) {
    // The clusters are claimed only once the list holds them, so a failed insertion leaves the
    // bitmap alone.
    v->volBitmap->SetRange(lcn, count);
    v->flags |= NTFS_VOL_BITMAP_CHANGED;
  }
  flags |= ATTR_F_RUNS_CHANGED;
  return 0;
}

// Grows the attribute by count clusters, by preference near its last run. They need not be
// contiguous, so several runs may be added.
int NTFS_ATTRIBUTE::AddClusts(uint32_t count) {
  if (!(flags & ATTR_F_OPEN)) return KSERR_NOT_INITIALISED;
  if (!(flags & ATTR_F_NONRES)) return KSERR_NTFS_MUST_BE_NONRESIDENT;
  NTFS_VOLUME* v = Vol();
  if (!v->volBitmap) return KSERR_NTFS_NO_BITMAP;
  RUN_TAG* last = runs;
  while (last && last->next) last = last->next;
  RUN_TAG* found = nullptr;
  const int rc = FindFreeClusts(count, last, 0, &found);
  flags |= ATTR_F_RUNS_CHANGED;
  if (rc) return rc;
  // FindFreeClusts returns with its own marks in the bitmap cleared again, so the clusters are
  // claimed here before another search can find them.
  for (RUN_TAG* r = found; r; r = r->next) v->volBitmap->SetRange(r->lcn, r->len);
  v->flags |= NTFS_VOL_BITMAP_CHANGED;
  if (!last) {
    runs = found;
    return 0;
  }
  // A first piece right behind the last run is merged into it: 8 clusters at 200 and 4 at 208
  // become 12 at 200. Any further pieces are linked on behind.
  if (last->lcn != NTFS_LCN_NEGATIVE && last->lcn != NTFS_LCN_SPARSE &&
      uint64_t{last->lcn} + last->len == found->lcn) {
    last->len += found->len;
    RUN_TAG* rest = found->next;
    delete found;
    found = rest;
    if (found) found->prev = nullptr;
  }
  last->next = found;
  if (found) found->prev = last;
  return 0;
}

// Keeps the first vcn clusters and frees the rest. With runs of 4 and 6 clusters and vcn 6, the
// second run has 4 left, so it is cut to 2 and its last 4 are cleared in the bitmap. If there are
// runs, vcn must lie inside them: their total length already gives KSERR_END_OF_FILE.
int NTFS_ATTRIBUTE::TruncateNonresident(uint32_t vcn) {
  if (!(flags & ATTR_F_OPEN)) return KSERR_NOT_INITIALISED;
  if (!(flags & ATTR_F_NONRES)) return KSERR_NTFS_MUST_BE_NONRESIDENT;
  NTFS_VOLUME* v = Vol();
  if (!v->volBitmap) return KSERR_NTFS_NO_BITMAP;
  auto real = [](const RUN_TAG* r) { return r->lcn != NTFS_LCN_NEGATIVE && r->lcn != NTFS_LCN_SPARSE; };
  RUN_TAG* firstToGo = nullptr;
  if (runs) {
    uint32_t left = 0;
    RUN_TAG* r = nullptr;
    const int rc = GetRun(vcn, nullptr, &left, nullptr, nullptr, &r);
    if (rc) return rc;
    if (left < r->len) {
      if (real(r)) v->volBitmap->ClearRange(r->lcn + (r->len - left), left);
      r->len -= left;
      firstToGo = r->next;
      r->next = nullptr;
    } else {
      // Here vcn is the run's first cluster, so the run goes as a whole and the list ends before
      // it.
      firstToGo = r;
      if (r->prev) r->prev->next = nullptr;
      if (runs == r) runs = nullptr;
    }
  } else if (vcn != 0) {
    // A list without runs can only be cut to 0.
    return KSERR_END_OF_FILE;
  }
  for (RUN_TAG* r = firstToGo; r;) {
    RUN_TAG* next = r->next;
    // Holes own no clusters, and their markers must not reach the bitmap as cluster numbers.
    if (real(r)) v->volBitmap->ClearRange(r->lcn, r->len);
    delete r;
    r = next;
  }
  v->flags |= NTFS_VOL_BITMAP_CHANGED;
  if (vcn == 0) {
    // No clusters: the highest VCN is -1 (all ones), as other readers expect
    // of an empty attribute.
    put_le64(hdr, ATTR_HIGHEST_VCN, ~uint64_t{0});
    // A zero byte at the start ends the mapping pairs at once, so FindRun sees no run in this
    // header.
    hdr[get_le16(hdr, ATTR_PAIRS_OFS)] = 0;
  }
  flags |= ATTR_F_RUNS_CHANGED;
  return 0;
}
