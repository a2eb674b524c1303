/*
 * Keeps one MFT record in memory, checks it, and hands out the attributes and indexes opened on
 * it. Init reads or builds the record, and one in use must pass TestFrs before the object gets its
 * mark; TestFrs also loads the attribute list if there is one. Open attributes sit in a table of
 * slots and point into the bytes of this record or an extension record, so UpdateAttributes must
 * shift those pointers when the bytes move. Write commits the attributes before the record itself,
 * and UnInit closes whatever is still open.
 */
#include "engine/fs/ntfs/ntfsfrs.h"

#include <cstring>
#include <new>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfsindex.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/fs/ntfs/ntfsvol.h"

namespace {

constexpr int KSERR_BAD_KIND = 951;

// The reserved records of a version 1.2 volume: default size, security kind
// and name in the root directory.
struct SysFile {
  // Counted in MFT records for entries 0 and 1, which Init multiplies by the record size: 16
  // records of 1024 bytes give 16384. The other entries are not scaled.
  uint32_t size;
  uint8_t kind;
  const char* name;
};
// Indexed by record number, so the order is fixed. Entries 11 to 15 have no name and reach
// InitUsedFrs with a name length of 0.
constexpr SysFile kSysFiles[16] = {
    {16, 1, "$MFT"},         {4, 1, "$MFTMirr"}, {0x100000, 1, "$LogFile"}, {0, 2, "$Volume"},
    {0x8CA0, 1, "$AttrDef"}, {0, 3, "."},        {0, 1, "$Bitmap"},         {0x2000, 1, "$Boot"},
    {0, 1, "$BadClus"},      {0, 3, "$Quota"},   {0x20000, 1, "$UpCase"},   {0, 2, ""},
    {0, 2, ""},              {0, 2, ""},         {0, 2, ""},                {0, 2, ""}};

}  // namespace

// The result of UnInit is lost here; a caller that needs the error has to call UnInit itself
// first.
NTFS_FRS::~NTFS_FRS() { UnInit(); }

// The low byte of mode picks the kind of record, while NTFS_FRS_ALLOW_EXT is tested separately on
// the whole value. The mark is set only at the very end, so a failed Init leaves it clear.
int NTFS_FRS::Init(NTFS_VOLUME* v, uint32_t n, uint32_t mode) {
  if (mark) {
    // UnInit clears the mark even when it reports an error, so a second Init after that error goes
    // past this step.
    const int rc = UnInit();
    if (rc) return rc;
  }
  if (!v || !(v->flags & NTFS_VOL_MOUNTED)) return KSERR_NOT_INITIALISED;
  vol = v;
  const uint32_t kind = mode & 0xFF;
  try {
    // A record read fills every byte: the room of a reused record is enough.
    if (kind == NTFS_FRS_READ || kind == NTFS_FRS_STRICT)
      buf.resize(vol->frsSize);
    else
      buf.assign(vol->frsSize, 0);
  } catch (const std::bad_alloc&) {
    return KSERR_NO_MEMORY;
  }
  int rc = 0;
  if (kind == NTFS_FRS_EMPTY) {
    // An empty free record, as the MFT's growth and released extension
    // records write it.
    InitFrs(buf.data(), vol->frsSize, 0);
    // Without FRS_F_IN_USE the checks below are skipped, and GetFirstAttr and GetNextAttr refuse
    // the record.
    flags = FRS_F_INIT;
  } else if (kind == NTFS_FRS_NEW) {
    number = n;
    // The longest name in the table has eight characters, so 16 units are enough. The names are
    // plain ASCII, and each byte widens to one UTF-16 unit.
    uint16_t wide[16] = {};
    uint32_t len = 0;
    uint64_t alloc = 0, real = 0;
    uint32_t sec = 3;
    if (n < 16) {
      const SysFile& sf = kSysFiles[n];
      for (; sf.name[len]; ++len) wide[len] = static_cast<uint8_t>(sf.name[len]);
      sec = sf.kind;
      uint64_t def = sf.size;
      if (n <= 1) {
        alloc = real = def * vol->frsSize;
      } else {
        if (n == NTFS_BITMAP_FRS) def = (vol->totalClusters + 63) & ~uint64_t{63};
        alloc = def;
        real = vol->RoundClust(def);
      }
    }
    rc = InitUsedFrs(len, wide, alloc, real, sec);
    if (rc) {
      flags = 0;
      return rc;
    }
  } else if (kind == NTFS_FRS_READ || kind == NTFS_FRS_STRICT) {
    rc = vol->ReadFrs(n, buf.data(), kind == NTFS_FRS_STRICT);
    if (rc) return rc;
    flags = FRS_F_INIT;
    // A plain read accepts a record that is free or lacks the signature: it stays without
    // FRS_F_IN_USE and is not tested. The strict kind turns the same case into an error.
    if (std::memcmp(buf.data(), "FILE", 4) == 0 && (get_le16(buf.data(), FRS_FLAGS) & FRS_IN_USE))
      flags |= FRS_F_IN_USE;
    else if (kind == NTFS_FRS_STRICT)
      return KSERR_NTFS_FRS_SIGNATURE;
  } else {
    return KSERR_BAD_KIND;
  }
  number = n;
  if (flags & FRS_F_IN_USE) {
    rc = TestFrs(buf.data(), 0, 1);
    // An extension record only makes sense through its base record, so it is refused unless the
    // caller asked for it.
    if (rc == 0 && ntfsIsExternalFrs(buf.data())) {
      if (mode & NTFS_FRS_ALLOW_EXT)
        flags |= FRS_F_EXTENSION;
      else
        rc = KSERR_NTFS_EXTENSION_FRS;
    }
    if (rc) {
      flags = 0;
      return rc;
    }
  }
  mark = NTFS_FRS_MARK;
  refs = 0;
  return 0;
}

// Goes on through all slots after a failure and returns the first error. Each slot is emptied
// before its attribute is torn down, so the table never points to an object already given back.
int NTFS_FRS::UnInit() {
  int result = 0;
  for (NTFS_ATTRIBUTE*& a : attrs) {
    if (!a) continue;
    NTFS_ATTRIBUTE* attr = a;
    a = nullptr;
    const int rc = attr->UnInit();
    if (rc && !result) result = rc;
    if (vol)
      vol->GiveAttribute(attr);
    else
      delete attr;
  }
  if (vol) vol->ForgetFrs(this);
  // listData may point into ownedList, so the pointers and the buffer are dropped together.
  ownedList.clear();
  listHdr = listData = nullptr;
  listSize = 0;
  flags = 0;
  mark = 0;
  refs = 0;
  return result;
}

// The order matters: run lists are committed first, so that header changes they cause are in the
// bytes written afterwards, then the headers held in other records, then this record.
int NTFS_FRS::Write() {
  if (!(flags & FRS_F_INIT)) return KSERR_NOT_INITIALISED;
  for (NTFS_ATTRIBUTE* a : attrs) {
    if (!a) continue;
    int rc = a->CommitRunList();
    if (rc) return rc;
    // Headers lying in this record's own buffer need no write here, as the final write covers
    // them.
    if ((a->flags & ATTR_F_HDR_CHANGED) && a->hdrRec && a->hdrRec != buf.data()) {
      rc = vol->WriteFrs(nullptr, a->hdrRecNo, a->hdrRec);
      if (rc) return rc;
    }
    a->flags &= ~ATTR_F_HDR_CHANGED;
  }
  const int rc = vol->WriteFrs(this, number, buf.data());
  // Only after the record is on disk may the attributes let go of what they moved away from; a
  // failed write skips this.
  if (rc == 0)
    for (NTFS_ATTRIBUTE* a : attrs)
      if (a) a->ReleaseMovedFrom();
  return rc;
}

uint8_t* NTFS_FRS::NextIn(uint8_t* rec, uint8_t* hdr) const {
  uint8_t* next = hdr + get_le32(hdr, ATTR_LENGTH);
  if (get_le32(next, ATTR_TYPE) == ATTR_END) return nullptr;
  (void)rec;
  return next;
}

// For a record without attributes the header pointer is still set, to the end marker, along with
// KSERR_NTFS_ATTR_MISSING.
int NTFS_FRS::GetFirstAttr(uint8_t** hdr) {
  if ((flags & (FRS_F_INIT | FRS_F_IN_USE)) != (FRS_F_INIT | FRS_F_IN_USE)) return KSERR_NOT_INITIALISED;
  const uint32_t first = get_le16(buf.data(), FRS_FIRST_ATTR);
  if (first == 0 || get_le32(buf.data(), FRS_BYTES_USED) > buf.size()) return KSERR_NTFS_ATTR_POSITION;
  *hdr = buf.data() + first;
  if (get_le32(*hdr, ATTR_TYPE) == ATTR_END) return KSERR_NTFS_ATTR_MISSING;
  return 0;
}

int NTFS_FRS::GetNextAttr(uint8_t** hdr) {
  if ((flags & (FRS_F_INIT | FRS_F_IN_USE)) != (FRS_F_INIT | FRS_F_IN_USE)) return KSERR_NOT_INITIALISED;
  // The record passed TestFrs: every length is at least 24 and the chain ends
  // in the end marker inside the bytes in use.
  uint8_t* next = NextIn(buf.data(), *hdr);
  // At the end of the chain the caller's pointer is moved onto the end marker, which gives the
  // position behind the last attribute.
  if (!next) {
    *hdr = *hdr + get_le32(*hdr, ATTR_LENGTH);
    return KSERR_NTFS_ATTR_MISSING;
  }
  *hdr = next;
  return 0;
}

// Checks the header and the whole attribute chain of rec. With extension set, rec is a different
// record that must belong to this one; loadList has an effect only for the base record.
int NTFS_FRS::TestFrs(uint8_t* rec, int extension, int loadList) {
  if (!(flags & FRS_F_INIT) && !vol) return KSERR_NOT_INITIALISED;
  const uint32_t size = static_cast<uint32_t>(buf.size());
  const uint32_t used = get_le32(rec, FRS_BYTES_USED);
  if (get_le16(rec, FRS_USA_OFS) != FRS_USA_AT || used > size || used < 8) return KSERR_NTFS_ATTR_POSITION;
  const uint32_t first = get_le16(rec, FRS_FIRST_ATTR);
  // The first attribute must follow the update sequence array directly, rounded up to 8. A count
  // of 3 takes 6 bytes, so it starts at FRS_USA_AT + 6, rounded up.
  if (first == 0 || first != ntfsRound8(2u * get_le16(rec, FRS_USA_COUNT) + FRS_USA_AT))
    return KSERR_NTFS_ATTR_POSITION;
  if (loadList && !extension) {
    listHdr = listData = nullptr;
    listSize = 0;
    ownedList.clear();
    flags &= ~(FRS_F_LIST_LOADED | FRS_F_LIST_OWNED);
  }
  const uint32_t nextInstance = get_le16(rec, FRS_NEXT_INSTANCE);
  uint32_t lastType = 0;
  uint32_t ofs = first;
  uint32_t lastOfs = first;
  // Every attribute is at least 24 bytes long, so the walk ends within the
  // record whatever the bytes say.
  for (;;) {
    if (ofs + 4 > used || ofs + 4 > size) return KSERR_NTFS_ATTR_POSITION;
    uint8_t* a = rec + ofs;
    const uint32_t type = get_le32(a, ATTR_TYPE);
    if (type == ATTR_END) break;
    if (ofs >= used - 8 || ofs >= size - 8) return KSERR_NTFS_ATTR_POSITION;
    const uint32_t len = get_le32(a, ATTR_LENGTH);
    // The last 8 bytes in use are kept for the end marker. With 336 bytes used and an attribute at
    // 256, its length may be at most 72. The check above ensures that the subtraction cannot wrap.
    if (len < ATTR_MIN_LENGTH || len % 8 != 0 || len > used - 8 - ofs) return KSERR_NTFS_ATTR_POSITION;
    if (a[ATTR_NONRES] > 1) return KSERR_NTFS_ATTR_FORM;
    const uint32_t nameLen = a[ATTR_NAME_LEN];
    const uint32_t nameOfs = get_le16(a, ATTR_NAME_OFS);
    if (nameLen && nameOfs + 2 * nameLen > len) return KSERR_NTFS_ATTR_POSITION;
    // Room taken by the name, rounded up to 8. A name of 5 characters takes 10 bytes, so 16: a
    // resident value must then start at 40, and the run pairs no earlier than 80.
    const uint32_t p = ntfsRound8(2 * nameLen);
    if (a[ATTR_NONRES]) {
      if (len < 0x40) return KSERR_NTFS_ATTR_POSITION;
      const uint32_t pairs = get_le16(a, ATTR_PAIRS_OFS);
      if (pairs < p + 64 || (nameLen && pairs < p + nameOfs) || pairs > len) return KSERR_NTFS_ATTR_POSITION;
    } else {
      const uint32_t vo = get_le16(a, ATTR_VALUE_OFS);
      // Held in 64 bits so that rounding up a length close to 4 GB cannot wrap to a small number
      // and pass the check.
      const uint64_t vl = get_le32(a, ATTR_VALUE_LEN);
      if (vo != p + 24 || ((vl + 7) & ~uint64_t{7}) + p + 24 > len) return KSERR_NTFS_ATTR_POSITION;
    }
    if (type == NTFS_ATTRIBUTE_LIST) {
      if (extension || ntfsIsExternalFrs(rec)) return KSERR_NTFS_NESTED_ATTR_LIST;
      // Only remembered here; the list is loaded after the whole chain has passed.
      if (loadList) listHdr = a;
    }
    // Types must ascend, but equal types may follow each other.
    if (type < lastType) return KSERR_NTFS_ATTR_ORDER;
    if (get_le16(a, ATTR_INSTANCE) >= nextInstance) return KSERR_NTFS_ATTR_INSTANCE;
    lastType = type;
    lastOfs = ofs;
    ofs += len;
  }
  if (used < lastOfs + 8) return KSERR_NTFS_ATTR_POSITION;
  if (extension) {
    // The base reference is a 48-bit record number followed by a 16-bit sequence number. The upper
    // 16 bits of the number must be zero, the rest must name this record, and the sequence must
    // match the one in its buffer.
    if (!ntfsIsExternalFrs(rec) || get_le16(rec, FRS_BASE_REF + 4) != 0 ||
        get_le32(rec, FRS_BASE_REF) != number || get_le16(rec, FRS_BASE_REF + 6) != get_le16(buf.data(), FRS_SEQUENCE))
      return KSERR_NTFS_EXT_ATTR_HEADER;
  }
  if (loadList && !extension && listHdr) {
    const int rc = GetAttributeList();
    if (rc) return rc;
  }
  return 0;
}

// A non-resident list is read into ownedList, whereas a resident one is used in place, so listData
// then points into the record and moves with it.
int NTFS_FRS::GetAttributeList() {
  if (!listHdr) return KSERR_NTFS_ATTR_LIST_LENGTH;
  if (listHdr[ATTR_NONRES]) {
    NTFS_ATTRIBUTE* attr = nullptr;
    int rc = OpenAttribute(NTFS_FORM_NONRESIDENT, NTFS_ATTRIBUTE_LIST, 0, nullptr, NTFS_ANY_INSTANCE, 0, &attr);
    if (rc) return rc;
    const uint64_t size = attr->GetDataSize();
    // A list is a few entries per segment; a size beyond what the records of
    // the volume could describe is damage.
    if (size > 0x1000000) rc = KSERR_NTFS_ATTR_LIST_LENGTH;
    if (rc == 0 && size) {
      try {
        ownedList.assign(static_cast<size_t>(size), 0);
      } catch (const std::bad_alloc&) {
        rc = KSERR_NO_MEMORY;
      }
      if (rc == 0) rc = attr->ReadData(0, ownedList.data(), static_cast<uint32_t>(size));
      if (rc) ownedList.clear();
    }
    // Closed even when the read failed; the earlier error takes precedence over one from closing.
    const int rc2 = CloseAttribute(&attr);
    if (rc == 0) rc = rc2;
    if (rc) return rc;
    listData = ownedList.data();
    listSize = static_cast<uint32_t>(ownedList.size());
    flags |= FRS_F_LIST_OWNED | FRS_F_LIST_LOADED;
    return 0;
  }
  const uint32_t vo = get_le16(listHdr, ATTR_VALUE_OFS);
  const uint32_t inRec = static_cast<uint32_t>(listHdr - buf.data()) + vo;
  if (vo == 0 || inRec >= buf.size()) return KSERR_NTFS_ATTR_POSITION;
  listData = buf.data() + inRec;
  listSize = get_le32(listHdr, ATTR_VALUE_LEN);
  flags |= FRS_F_LIST_LOADED;
  return 0;
}

namespace {

// An entry that lies whole inside the list, with a sound length and name.
bool EntryFits(const uint8_t* list, uint32_t size, const uint8_t* e) {
  const size_t ofs = static_cast<size_t>(e - list);
  // Must come first: the length and name fields read below lie within these minimum bytes.
  if (ofs + ALE_MIN_LENGTH > size) return false;
  const uint32_t len = get_le16(e, ALE_LENGTH);
  if (len < ALE_MIN_LENGTH || len % 8 != 0 || ofs + len > size) return false;
  return e[ALE_NAME_LEN] == 0 || e[ALE_NAME_OFS] + 2u * e[ALE_NAME_LEN] <= len;
}

}  // namespace

int NTFS_FRS::GetFirstAttrListEntry(uint8_t** entry) {
  if (!(flags & FRS_F_LIST_LOADED) || !listData) return KSERR_NTFS_ATTR_LIST_LENGTH;
  *entry = listData;
  if (listSize == 0) return KSERR_NTFS_ATTR_MISSING;
  return EntryFits(listData, listSize, listData) ? 0 : KSERR_NTFS_ATTR_POSITION;
}

// KSERR_NTFS_ATTR_MISSING is the normal end of the walk. The current entry is checked again before
// its length is used for the step, and the caller's pointer advances even when the end is reached.
int NTFS_FRS::GetNextAttrListEntry(uint8_t** entry) {
  if (!(flags & FRS_F_LIST_LOADED) || !listData) return KSERR_NTFS_ATTR_MISSING;
  if (!EntryFits(listData, listSize, *entry)) return KSERR_NTFS_ATTR_POSITION;
  uint8_t* next = *entry + get_le16(*entry, ALE_LENGTH);
  *entry = next;
  if (static_cast<size_t>(next - listData) >= listSize) return KSERR_NTFS_ATTR_MISSING;
  return EntryFits(listData, listSize, next) ? 0 : KSERR_NTFS_ATTR_POSITION;
}

// Among the matching entries, picks the one with the highest lowest VCN that is not above vcn.
// With segments starting at 0, 100 and 250, VCN 180 gives the one at 100. It does not check that
// the segment reaches that far.
int NTFS_FRS::FindAttrListEntry(uint32_t type, uint32_t nameLen, const uint16_t* name, uint32_t inst, uint64_t vcn,
                                uint8_t** out) {
  if (!(flags & FRS_F_LIST_LOADED)) return KSERR_NTFS_ATTR_MISSING;
  uint8_t* e = nullptr;
  uint8_t* best = nullptr;
  int rc = GetFirstAttrListEntry(&e);
  // Each step moves on by at least 32 bytes inside the list.
  while (rc == 0) {
    const uint32_t n = e[ALE_NAME_LEN];
    if (get_le32(e, ALE_TYPE) == type && n == nameLen &&
        (n == 0 || ntfsCstrcmpW(nameLen, name, n, e + e[ALE_NAME_OFS]) == 0) &&
        (inst == NTFS_ANY_INSTANCE || get_le16(e, ALE_INSTANCE) == inst)) {
      const uint64_t low = get_le64(e, ALE_LOWEST_VCN);
      if (low <= vcn && (!best || low >= get_le64(best, ALE_LOWEST_VCN))) best = e;
    }
    rc = GetNextAttrListEntry(&e);
  }
  // Any other result means a damaged entry, which fails the search even if a match was already
  // found.
  if (rc != KSERR_NTFS_ATTR_MISSING) return rc;
  if (!best) return KSERR_NTFS_ATTR_MISSING;
  *out = best;
  return 0;
}

// Finds the attribute in an extension record that a list entry describes. Type, name and instance
// must agree, and the lowest VCN too if the attribute is non-resident, as a resident header has no
// such field.
int NTFS_FRS::FindExtAttrHdr(uint8_t* rec, const uint8_t* entry, uint8_t** out) {
  const uint32_t size = static_cast<uint32_t>(buf.size());
  const uint32_t used = get_le32(rec, FRS_BYTES_USED);
  uint32_t ofs = get_le16(rec, FRS_FIRST_ATTR);
  const uint32_t type = get_le32(entry, ALE_TYPE);
  const uint32_t nameLen = entry[ALE_NAME_LEN];
  const uint8_t* name = entry + entry[ALE_NAME_OFS];
  // The record passed TestFrs; the bounds are kept all the same.
  while (ofs + ATTR_MIN_LENGTH <= used && ofs + ATTR_MIN_LENGTH <= size) {
    uint8_t* a = rec + ofs;
    if (get_le32(a, ATTR_TYPE) == ATTR_END) break;
    const uint32_t len = get_le32(a, ATTR_LENGTH);
    if (len < ATTR_MIN_LENGTH || ofs + len > used) break;
    if (get_le32(a, ATTR_TYPE) == type && a[ATTR_NAME_LEN] == nameLen &&
        (nameLen == 0 || ntfsCstrcmp(nameLen, name, nameLen, a + get_le16(a, ATTR_NAME_OFS)) == 0) &&
        get_le16(a, ATTR_INSTANCE) == get_le16(entry, ALE_INSTANCE) &&
        (!a[ATTR_NONRES] || get_le64(a, ATTR_LOWEST_VCN) == get_le64(entry, ALE_LOWEST_VCN))) {
      *out = a;
      return 0;
    }
    ofs += len;
  }
  return KSERR_NTFS_EXT_ATTR_HEADER;
}

// An attribute already open is shared: its count goes up, and form and create are ignored. Every
// successful call therefore needs its own CloseAttribute.
int NTFS_FRS::OpenAttribute(int form, uint32_t type, uint32_t nameLen, const uint16_t* name, uint32_t inst,
                            int create, NTFS_ATTRIBUTE** out) {
  for (NTFS_ATTRIBUTE* a : attrs) {
    if (a && a->type == type && a->name.size() == nameLen &&
        (inst == NTFS_ANY_INSTANCE || a->instance == inst)) {
      bool same = true;
      for (uint32_t i = 0; i < nameLen && same; ++i) {
        // The comparison takes its second string as little-endian bytes, so each unit is laid out
        // that way: 0x0041 becomes 41 00.
        uint8_t le[2] = {static_cast<uint8_t>(name[i]), static_cast<uint8_t>(name[i] >> 8)};
        same = ntfsCstrcmpW(1, &a->name[i], 1, le) == 0;
      }
      if (!same) continue;
      ++a->refs;
      *out = a;
      return 0;
    }
  }
  NTFS_ATTRIBUTE* a = vol ? vol->TakeAttribute() : new NTFS_ATTRIBUTE;
  if (!a) return KSERR_NO_MEMORY;
  const int rc = a->Init(this, form, type, nameLen, name, inst, create);
  if (rc) {
    if (vol)
      vol->GiveAttribute(a);
    else
      delete a;
    return rc;
  }
  a->refs = 1;
  *out = a;
  return 0;
}

// The instance number from the header picks out this very attribute among others of the same type
// and name. The name is copied into native units first.
int NTFS_FRS::OpenAttributeByHeader(const uint8_t* hdr, NTFS_ATTRIBUTE** out) {
  const uint32_t n = hdr[ATTR_NAME_LEN];
  std::vector<uint16_t> name(n);
  const uint8_t* p = hdr + get_le16(hdr, ATTR_NAME_OFS);
  for (uint32_t i = 0; i < n; ++i) name[i] = get_le16(p, 2 * i);
  return OpenAttribute(NTFS_FORM_ANY, get_le32(hdr, ATTR_TYPE), n, name.data(), get_le16(hdr, ATTR_INSTANCE), 0,
                       out);
}

// The caller's pointer is cleared in every case, errors included. Only the last close tears the
// attribute down, and one that is not in this record's table is refused.
int NTFS_FRS::CloseAttribute(NTFS_ATTRIBUTE** attr) {
  NTFS_ATTRIBUTE* a = *attr;
  *attr = nullptr;
  if (!a) return 0;
  if (a->mark != NTFS_ATTR_MARK || a->refs == 0) return KSERR_BAD_ARGUMENT;
  for (NTFS_ATTRIBUTE*& slot : attrs) {
    if (slot != a) continue;
    if (--a->refs) return 0;
    const int rc = a->UnInit();
    if (vol)
      vol->GiveAttribute(a);
    else
      delete a;
    return rc;
  }
  return KSERR_BAD_ARGUMENT;
}

// Only empties the slot; the object is neither freed nor its count changed.
void NTFS_FRS::ForgetAttribute(NTFS_ATTRIBUTE* attr) {
  for (NTFS_ATTRIBUTE*& slot : attrs)
    if (slot == attr) slot = nullptr;
}

// Shifts the pointers to everything behind hdr in rec after a size change; the attribute at hdr
// itself stays. If the one at offset 256 grows by 16, a header at 328 moves to 344. A negative
// change moves them back.
void NTFS_FRS::UpdateAttributes(const uint8_t* rec, const uint8_t* hdr, int32_t change) {
  for (NTFS_ATTRIBUTE* a : attrs) {
    if (!a || a->hdrRec != rec || a->hdr <= hdr) continue;
    a->hdr += change;
  }
  if (rec == buf.data() && listHdr && listHdr > hdr) {
    listHdr += change;
    // A list held in ownedList lies outside the record and does not move.
    if (!(flags & FRS_F_LIST_OWNED) && listData) listData += change;
  }
}

// Each call makes a new index object, unlike OpenAttribute, and the caller must give it back
// through CloseIndex.
int NTFS_FRS::OpenIndex(int kind, NTFS_INDEX** out) {
  NTFS_INDEX* index = new NTFS_INDEX;
  if (!index) return KSERR_NO_MEMORY;
  const int rc = index->Init(this, kind);
  if (rc) {
    delete index;
    return rc;
  }
  *out = index;
  return 0;
}

// If UnInit fails, the index is kept and the caller's pointer stays valid, unlike in
// CloseAttribute.
int NTFS_FRS::CloseIndex(NTFS_INDEX** index) {
  if (!*index) return 0;
  const int rc = (*index)->UnInit();
  if (rc) return rc;
  delete *index;
  *index = nullptr;
  return 0;
}
