// Building file records: empty records, attribute records inserted at their
// sorted place and removed again, the standard attributes of a new record,
// and the attribute list with its entries (resident, or as clusters when the
// record has no room).
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/os/oslayer.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfsfrs.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/fs/ntfs/ntfsvol.h"

namespace {

// Writes the name as little-endian 16-bit units. With n = 0 the pointer is not read, so unnamed
// attributes may pass a null name.
void PutName(uint8_t* dst, uint32_t n, const uint16_t* name) {
  for (uint32_t i = 0; i < n; ++i) put_le16(dst, 2 * i, name[i]);
}

// Whether the name of an attribute header or list entry (bytes at `at`,
// `len` characters) sorts after the given name.
int CompareName(uint32_t nameLen, const uint16_t* name, uint32_t len, const uint8_t* at) {
  // Callers use the sign: negative means the given name sorts first, zero means the names are
  // equal. InsertAttr stops on zero too and AddAttributeListEntry does not, so equal names are
  // placed differently in the record and in the list.
  return ntfsCstrcmpW(nameLen, name, len, at);
}

// Writes 8 + 4 * subs.size() bytes: 12 for one sub-authority, 16 for two. The 6-byte authority is
// big-endian, so a small value belongs in its last byte, p[7].
void PutSid(uint8_t* p, uint8_t authority, std::initializer_list<uint32_t> subs) {
  p[0] = 1;
  p[1] = static_cast<uint8_t>(subs.size());
  std::memset(p + 2, 0, 6);
  p[7] = authority;
  uint32_t i = 0;
  for (uint32_t s : subs) put_le32(p, 8 + 4 * i++, s);
}

// Fills only the 8 bytes in front of the SID. The caller writes the SID at p + 8, and `size` must
// cover both: 20 with a 12-byte SID, 24 with a 16-byte one.
void PutAce(uint8_t* p, uint8_t aceFlags, uint16_t size, uint32_t mask) {
  p[0] = 0;  // allowed
  p[1] = aceFlags;
  put_le16(p, 2, size);
  put_le32(p, 4, mask);
}

}  // namespace

// Builds a self-relative descriptor and returns its size; `out` needs room for 104 bytes. Kinds 1
// and 2 have two ACEs: the ACL at 20 takes 8 + 20 + 24 = 52 bytes, so the owner SID lies at 72,
// the group SID at 88 and the end at 104. Other kinds have one ACE: 8 + 20 = 28 bytes, owner at
// 48, group at 64, end at 80. The fixed offsets below depend on these sums, so a changed SID or
// ACE moves everything after it.
uint32_t ntfsSecurityDescriptor(uint32_t kind, uint8_t* out) {
  const bool sys = kind == 1 || kind == 2;
  const uint32_t size = sys ? 104 : 80;
  std::memset(out, 0, size);
  out[0] = 1;
  put_le16(out, 2, 0x8004);
  put_le32(out, 4, sys ? 72 : 48);
  put_le32(out, 8, sys ? 88 : 64);
  put_le32(out, 0x10, 20);
  uint8_t* acl = out + 0x14;
  acl[0] = 2;
  put_le16(acl, 2, sys ? 52 : 28);
  put_le16(acl, 4, sys ? 2 : 1);
  if (sys) {
    const uint32_t mask = kind == 1 ? 0x120089 : 0x12019F;
    PutAce(out + 0x1C, 0, 20, mask);
    PutSid(out + 0x24, 5, {18});
    PutAce(out + 0x30, 0, 24, mask);
    PutSid(out + 0x38, 5, {32, 544});
    PutSid(out + 0x48, 5, {32, 544});
    PutSid(out + 0x58, 5, {32, 544});
  } else if (kind == 3) {
    // ACE flags 3 let files and subdirectories inherit the entry, which grants full access to
    // Everyone (authority 1, sub-authority 0).
    PutAce(out + 0x1C, 3, 20, 0x1F01FF);
    PutSid(out + 0x24, 1, {0});
    PutSid(out + 0x30, 5, {32, 544});
    PutSid(out + 0x40, 5, {32, 544});
  } else {
    PutAce(out + 0x1C, 0, 20, 0x12019F);
    PutSid(out + 0x24, 5, {18});
    PutSid(out + 0x30, 5, {32, 544});
    PutSid(out + 0x40, 5, {32, 544});
  }
  return size;
}

void NTFS_FRS::InitFrs(uint8_t* rec, uint32_t size, uint16_t recFlags) {
  std::memset(rec, 0, size);
  std::memcpy(rec, "FILE", 4);
  // One update sequence number plus one saved word per 512-byte sector: a 1024-byte record gives
  // 3, which is 6 bytes of array before the first attribute's offset is rounded up to 8.
  const uint32_t count = size / 512 + 1;
  put_le16(rec, FRS_USA_OFS, FRS_USA_AT);
  put_le16(rec, FRS_USA_COUNT, static_cast<uint16_t>(count));
  put_le16(rec, FRS_SEQUENCE, 1);
  const uint32_t first = ntfsRound8(2 * count + FRS_USA_AT);
  put_le16(rec, FRS_FIRST_ATTR, static_cast<uint16_t>(first));
  put_le16(rec, FRS_FLAGS, recFlags);
  put_le32(rec, first, ATTR_END);
  // The bytes in use include the end marker and the 4 bytes after it. InsertAttr relies on this
  // when it looks for the marker with ofs + 8 <= used.
  put_le32(rec, FRS_BYTES_USED, first + 8);
  put_le32(rec, FRS_BYTES_ALLOC, size);
}

// Opens a zeroed gap of `size` bytes at the sorted place and returns its address. FRS_BYTES_USED
// is left as it was: the caller fills in the header and then adds the length. Every error return
// comes before the first change, so a failed call leaves the record untouched. `size` must be a
// multiple of 8 to keep the following attributes aligned.
int NTFS_FRS::InsertAttr(uint32_t type, uint32_t nameLen, const uint16_t* name, uint32_t size, uint8_t** out) {
  if ((flags & (FRS_F_INIT | FRS_F_IN_USE)) != (FRS_F_INIT | FRS_F_IN_USE)) return KSERR_NOT_INITIALISED;
  uint8_t* rec = buf.data();
  const uint32_t used = get_le32(rec, FRS_BYTES_USED);
  // Summed in 64 bits so that a huge size cannot wrap. AddAttributeListAttr takes this error code
  // as its cue to put the list in clusters.
  if (uint64_t{used} + size > buf.size()) return KSERR_NTFS_ATTR_DATA_FIT;
  uint32_t ofs = get_le16(rec, FRS_FIRST_ATTR);
  // The record passed TestFrs, so each step moves on by at least 24 bytes
  // inside the bytes in use; the end marker sorts after every type.
  while (ofs + 8 <= used) {
    const uint8_t* a = rec + ofs;
    const uint32_t t = get_le32(a, ATTR_TYPE);
    if (t == ATTR_END || t > type) break;
    // Stops at an equal name as well, so a new attribute goes in front of those with the same type
    // and name; of several file names, the last one added comes first.
    if (t == type && CompareName(nameLen, name, a[ATTR_NAME_LEN], a + get_le16(a, ATTR_NAME_OFS)) <= 0) break;
    const uint32_t len = get_le32(a, ATTR_LENGTH);
    if (len < ATTR_MIN_LENGTH) return KSERR_NTFS_ATTR_POSITION;
    ofs += len;
  }
  if (ofs + 8 > used) return KSERR_NTFS_ATTR_POSITION;
  std::memmove(rec + ofs + size, rec + ofs, used - ofs);
  std::memset(rec + ofs, 0, size);
  UpdateAttributes(rec, rec + ofs - 1, static_cast<int32_t>(size));
  *out = rec + ofs;
  return 0;
}

// Closes the gap left by an attribute and clears the freed tail. With 400 bytes in use and a
// 96-byte attribute at 152, the 152 bytes from 248 on, end marker included, move to 152, and 304
// to 399 are zeroed. The length is read first because the move overwrites the header. Afterwards
// `hdr` points at the following attribute or the end marker.
void NTFS_FRS::RemoveAttrAt(uint8_t* rec, uint8_t* hdr) {
  const uint32_t used = get_le32(rec, FRS_BYTES_USED);
  const uint32_t at = static_cast<uint32_t>(hdr - rec);
  const uint32_t len = get_le32(hdr, ATTR_LENGTH);
  std::memmove(hdr, hdr + len, used - at - len);
  std::memset(rec + used - len, 0, len);
  put_le32(rec, FRS_BYTES_USED, used - len);
  UpdateAttributes(rec, hdr, -static_cast<int32_t>(len));
}

// Lays out a 24-byte header, the name padded to 8 bytes, then the value, with the total rounded up
// to 8: no name and a 50-byte value give 74, so 80. The name length is stored in one byte and must
// not exceed 255. The address returned in `out` holds only until the record's attributes move
// again.
int NTFS_FRS::AddResidentAttr(uint32_t type, uint32_t nameLen, const uint16_t* name, uint32_t valueLen,
                              const uint8_t* value, uint8_t** out) {
  const uint32_t p = ntfsRound8(2 * nameLen);
  const uint32_t len = ntfsRound8(24 + p + valueLen);
  uint8_t* a = nullptr;
  const int rc = InsertAttr(type, nameLen, name, len, &a);
  if (rc) return rc;
  uint8_t* rec = buf.data();
  const uint16_t inst = get_le16(rec, FRS_NEXT_INSTANCE);
  put_le32(a, ATTR_TYPE, type);
  put_le32(a, ATTR_LENGTH, len);
  a[ATTR_NAME_LEN] = static_cast<uint8_t>(nameLen);
  put_le16(a, ATTR_NAME_OFS, 24);
  put_le16(a, ATTR_INSTANCE, inst);
  put_le32(a, ATTR_VALUE_LEN, valueLen);
  put_le16(a, ATTR_VALUE_OFS, static_cast<uint16_t>(24 + p));
  PutName(a + 24, nameLen, name);
  // A null value with a length leaves the value zeroed, since InsertAttr cleared the space.
  if (valueLen && value) std::memcpy(a + 24 + p, value, valueLen);
  // Each new attribute takes the record's counter as its instance number and moves the counter on,
  // so attributes of the same type and name can still be told apart.
  put_le16(rec, FRS_NEXT_INSTANCE, static_cast<uint16_t>(inst + 1));
  put_le32(rec, FRS_BYTES_USED, get_le32(rec, FRS_BYTES_USED) + len);
  if (type == NTFS_INDEX_ROOT) put_le16(rec, FRS_FLAGS, get_le16(rec, FRS_FLAGS) | FRS_DIRECTORY);
  if (out) *out = a;
  return 0;
}

// Makes an attribute without clusters; sizes and lowest VCN stay zero from InsertAttr. An unnamed
// one takes 0x40 + 8 = 72 bytes, the last 8 being room for mapping pairs, where a zero first byte
// ends the list at once.
int NTFS_FRS::AddNonresidentAttr(uint32_t type, uint32_t nameLen, const uint16_t* name, uint8_t** out) {
  const uint32_t p = ntfsRound8(2 * nameLen);
  const uint32_t po = 0x40 + p;
  const uint32_t len = po + 8;
  uint8_t* a = nullptr;
  const int rc = InsertAttr(type, nameLen, name, len, &a);
  if (rc) return rc;
  uint8_t* rec = buf.data();
  const uint16_t inst = get_le16(rec, FRS_NEXT_INSTANCE);
  put_le32(a, ATTR_TYPE, type);
  put_le32(a, ATTR_LENGTH, len);
  a[ATTR_NONRES] = 1;
  a[ATTR_NAME_LEN] = static_cast<uint8_t>(nameLen);
  put_le16(a, ATTR_NAME_OFS, 0x40);
  put_le16(a, ATTR_INSTANCE, inst);
  // Highest VCN -1 against lowest VCN 0 marks an empty range.
  put_le64(a, ATTR_HIGHEST_VCN, ~uint64_t{0});
  put_le16(a, ATTR_PAIRS_OFS, static_cast<uint16_t>(po));
  PutName(a + 0x40, nameLen, name);
  put_le16(rec, FRS_NEXT_INSTANCE, static_cast<uint16_t>(inst + 1));
  put_le32(rec, FRS_BYTES_USED, get_le32(rec, FRS_BYTES_USED) + len);
  if (type == NTFS_INDEX_ROOT) put_le16(rec, FRS_FLAGS, get_le16(rec, FRS_FLAGS) | FRS_DIRECTORY);
  if (out) *out = a;
  return 0;
}

int NTFS_FRS::AddStandardInformationAttr(uint32_t fileAttrs) {
  uint8_t v[48] = {};
  const uint64_t now = ntfsGetCurrentTime();
  for (int i = 0; i < 4; ++i) put_le64(v, 8 * i, now);
  put_le32(v, 0x20, fileAttrs);
  return AddResidentAttr(NTFS_STANDARD_INFORMATION, 0, nullptr, sizeof v, v, nullptr);
}

int NTFS_FRS::AddFileNameAttr(uint32_t nameLen, const uint16_t* name, uint64_t alloc, uint64_t real,
                              uint32_t fileAttrs, uint8_t nameSpace) {
  // The length is stored in a single byte, and a file name attribute without a name is refused.
  if (nameLen == 0 || nameLen > 255) return KSERR_BAD_ARGUMENT;
  std::vector<uint8_t> v;
  try {
    v.assign(FN_NAME + 2 * nameLen, 0);
  } catch (const std::bad_alloc&) {
    return KSERR_NO_MEMORY;
  }
  // The root directory, sequence number 5: a file made elsewhere gets its
  // parent afterwards.
  put_le32(v.data(), FN_PARENT, NTFS_ROOT_FRS);
  // The root directory's record number and sequence number are both 5, so one constant serves for
  // both.
  put_le16(v.data(), FN_PARENT + 6, NTFS_ROOT_FRS);
  const uint64_t now = ntfsGetCurrentTime();
  for (int i = 0; i < 4; ++i) put_le64(v.data(), 8 + 8 * i, now);
  put_le64(v.data(), FN_ALLOC_SIZE, alloc);
  put_le64(v.data(), FN_REAL_SIZE, real);
  put_le32(v.data(), 0x38, fileAttrs);
  v[FN_NAME_LEN] = static_cast<uint8_t>(nameLen);
  v[FN_NAME_LEN + 1] = nameSpace;
  PutName(v.data() + FN_NAME, nameLen, name);
  return AddResidentAttr(NTFS_FILE_NAME, 0, nullptr, static_cast<uint32_t>(v.size()), v.data(), nullptr);
}

int NTFS_FRS::AddSecurityDescriptorAttr(uint32_t kind) {
  // 104 bytes is the largest size ntfsSecurityDescriptor produces.
  uint8_t sd[104];
  const uint32_t size = ntfsSecurityDescriptor(kind, sd);
  return AddResidentAttr(NTFS_SECURITY_DESCRIPTOR, 0, nullptr, size, sd, nullptr);
}

// Rebuilds the record in buf from nothing, so earlier attributes are lost and the sequence number
// returns to 1. With nameLen 0 no file name is added. After an error the record stays partly built
// with its flags set.
int NTFS_FRS::InitUsedFrs(uint32_t nameLen, const uint16_t* name, uint64_t alloc, uint64_t real, uint32_t kind) {
  if (!vol || buf.size() != vol->frsSize) return KSERR_NOT_INITIALISED;
  InitFrs(buf.data(), vol->frsSize, FRS_IN_USE);
  // Must come before the first attribute is added, because InsertAttr refuses a record without
  // both flags.
  flags |= FRS_F_INIT | FRS_F_IN_USE;
  flags &= ~(FRS_F_LIST_LOADED | FRS_F_LIST_OWNED);
  // The old list pointers refer to contents that InitFrs has just cleared.
  listHdr = listData = nullptr;
  listSize = 0;
  ownedList.clear();
  int rc = AddStandardInformationAttr(6);
  if (rc == 0 && nameLen) rc = AddFileNameAttr(nameLen, name, alloc, real, 6, 3);
  if (rc == 0) rc = AddSecurityDescriptorAttr(kind);
  return rc;
}

// Collects one entry per attribute first and only then inserts the list attribute, so the list has
// no entry for itself. Entries follow the order of the record, which InsertAttr keeps sorted.
int NTFS_FRS::AddAttributeListAttr() {
  if (listHdr || (flags & FRS_F_LIST_LOADED)) return KSERR_NTFS_ATTR_LIST_LENGTH;
  std::vector<uint8_t> list;
  uint8_t* a = nullptr;
  int rc = GetFirstAttr(&a);
  const uint16_t seq = get_le16(buf.data(), FRS_SEQUENCE);
  // Each step of the walk moves on by at least 24 bytes inside the record.
  while (rc == 0) {
    const uint32_t n = a[ATTR_NAME_LEN];
    // An unnamed entry takes 32 bytes; a name of 4 characters gives 34, rounded to 40.
    const uint32_t elen = ntfsRound8(26 + 2 * n);
    const size_t at = list.size();
    try {
      list.resize(at + elen, 0);
    } catch (const std::bad_alloc&) {
      return KSERR_NO_MEMORY;
    }
    uint8_t* e = list.data() + at;
    put_le32(e, ALE_TYPE, get_le32(a, ATTR_TYPE));
    put_le16(e, ALE_LENGTH, static_cast<uint16_t>(elen));
    e[ALE_NAME_LEN] = static_cast<uint8_t>(n);
    e[ALE_NAME_OFS] = 0x1A;
    // A resident header has value fields where the lowest VCN would be, so its entry gets 0.
    put_le64(e, ALE_LOWEST_VCN, a[ATTR_NONRES] ? get_le64(a, ATTR_LOWEST_VCN) : 0);
    put_le32(e, ALE_REF, number);
    put_le16(e, ALE_REF + 6, seq);
    put_le16(e, ALE_INSTANCE, get_le16(a, ATTR_INSTANCE));
    if (n) std::memcpy(e + 0x1A, a + get_le16(a, ATTR_NAME_OFS), 2 * n);
    rc = GetNextAttr(&a);
  }
  // KSERR_NTFS_ATTR_MISSING is the normal end of the walk; any other code is a real failure.
  if (rc != KSERR_NTFS_ATTR_MISSING) return rc;
  const uint32_t size = static_cast<uint32_t>(list.size());
  uint8_t* hdr = nullptr;
  rc = AddResidentAttr(NTFS_ATTRIBUTE_LIST, 0, nullptr, size, list.data(), &hdr);
  if (rc == 0) {
    listHdr = hdr;
    listData = hdr + get_le16(hdr, ATTR_VALUE_OFS);
    listSize = size;
    flags |= FRS_F_LIST_LOADED;
    return 0;
  }
  if (rc != KSERR_NTFS_ATTR_DATA_FIT) return rc;
  // No room in the record: the entries go to clusters.
  rc = AddNonresidentAttr(NTFS_ATTRIBUTE_LIST, 0, nullptr, &hdr);
  if (rc) return rc;
  listHdr = hdr;
  // From here the list lives in ownedList, not in the record, and listData must follow that
  // vector's buffer.
  ownedList.swap(list);
  listData = ownedList.data();
  listSize = size;
  flags |= FRS_F_LIST_LOADED | FRS_F_LIST_OWNED;
  return WriteNonResidentData(0, ownedList.data(), size, NTFS_ATTRIBUTE_LIST, 0, nullptr);
}

// Places the entry by type and name only. It goes after the entries equal in both, whatever their
// VCN, so the segments of one attribute have to be added in rising VCN order to stay sorted.
// nameLen must be at most 255, the most the local entry buffer holds.
int NTFS_FRS::AddAttributeListEntry(uint32_t recNo, uint32_t type, uint32_t nameLen, const uint16_t* name,
                                    uint64_t lowestVcn, uint16_t inst, uint16_t seq, uint32_t* outOfs) {
  if (!(flags & FRS_F_LIST_LOADED) || !listHdr) return KSERR_NTFS_ATTR_LIST_LENGTH;
  const uint32_t elen = ntfsRound8(26 + 2 * nameLen);
  // The place: after the entries of lower types and of the same type whose
  // names do not sort after the new one.
  uint32_t pos = 0;
  uint8_t* e = nullptr;
  int rc = GetFirstAttrListEntry(&e);
  while (rc == 0) {
    const uint32_t t = get_le32(e, ALE_TYPE);
    if (t > type || (t == type && CompareName(nameLen, name, e[ALE_NAME_LEN], e + e[ALE_NAME_OFS]) < 0)) break;
    rc = GetNextAttrListEntry(&e);
  }
  if (rc != 0 && rc != KSERR_NTFS_ATTR_MISSING) return rc;
  pos = static_cast<uint32_t>(e - listData);
  if (pos > listSize) pos = listSize;
  uint8_t entry[0x1A + 2 * 255 + 8] = {};
  put_le32(entry, ALE_TYPE, type);
  put_le16(entry, ALE_LENGTH, static_cast<uint16_t>(elen));
  entry[ALE_NAME_LEN] = static_cast<uint8_t>(nameLen);
  entry[ALE_NAME_OFS] = 0x1A;
  put_le64(entry, ALE_LOWEST_VCN, lowestVcn);
  put_le32(entry, ALE_REF, recNo);
  put_le16(entry, ALE_REF + 6, seq);
  put_le16(entry, ALE_INSTANCE, inst);
  PutName(entry + 0x1A, nameLen, name);
  if (flags & FRS_F_LIST_OWNED) {
    try {
      ownedList.insert(ownedList.begin() + pos, entry, entry + elen);
    } catch (const std::bad_alloc&) {
      return KSERR_NO_MEMORY;
    }
    // The insert may have reallocated the vector, so entry pointers taken earlier no longer hold.
    // The whole list is then written again from position 0.
    listData = ownedList.data();
    listSize += elen;
    if (outOfs) *outOfs = pos;
    return WriteNonResidentData(0, listData, listSize, NTFS_ATTRIBUTE_LIST, 0, nullptr);
  }
  uint8_t* rec = buf.data();
  const uint32_t used = get_le32(rec, FRS_BYTES_USED);
  // A resident list is not turned into clusters here: the call fails before anything has changed.
  if (uint64_t{used} + elen > buf.size()) return KSERR_NTFS_ATTR_FIT;
  uint8_t* at = listData + pos;
  // Moves the rest of the list together with all later attributes and the end marker. elen is a
  // multiple of 8, so they stay aligned and value length and attribute length can grow by the same
  // amount.
  std::memmove(at + elen, at, used - static_cast<uint32_t>(at - rec));
  std::memcpy(at, entry, elen);
  put_le32(listHdr, ATTR_VALUE_LEN, listSize + elen);
  put_le32(listHdr, ATTR_LENGTH, get_le32(listHdr, ATTR_LENGTH) + elen);
  put_le32(rec, FRS_BYTES_USED, used + elen);
  UpdateAttributes(rec, listHdr, static_cast<int32_t>(elen));
  listSize += elen;
  if (outOfs) *outOfs = pos;
  return 0;
}

// Removes a byte range, which must cover whole entries: only its end is checked against the list
// size, not the entry boundaries. As in adding, a list in clusters is written again in full, while
// a resident one is closed up inside the record.
int NTFS_FRS::RemoveAttrListEntries(uint32_t ofs, uint32_t bytes) {
  if (!(flags & FRS_F_LIST_LOADED) || !listHdr || uint64_t{ofs} + bytes > listSize) return KSERR_NTFS_ATTR_LIST_LENGTH;
  if (bytes == 0) return 0;
  if (flags & FRS_F_LIST_OWNED) {
    ownedList.erase(ownedList.begin() + ofs, ownedList.begin() + ofs + bytes);
    listData = ownedList.data();
    listSize -= bytes;
    return WriteNonResidentData(0, listData, listSize, NTFS_ATTRIBUTE_LIST, 0, nullptr);
  }
  uint8_t* rec = buf.data();
  const uint32_t used = get_le32(rec, FRS_BYTES_USED);
  uint8_t* at = listData + ofs;
  std::memmove(at, at + bytes, used - static_cast<uint32_t>(at + bytes - rec));
  std::memset(rec + used - bytes, 0, bytes);
  put_le32(listHdr, ATTR_VALUE_LEN, listSize - bytes);
  put_le32(listHdr, ATTR_LENGTH, get_le32(listHdr, ATTR_LENGTH) - bytes);
  put_le32(rec, FRS_BYTES_USED, used - bytes);
  UpdateAttributes(rec, listHdr, -static_cast<int32_t>(bytes));
  listSize -= bytes;
  return 0;
}

// Makes pos + len the new data size and valid size even if the attribute was longer, so the bytes
// given must reach the end of the data. The list functions here pass the whole list at position 0.
int NTFS_FRS::WriteNonResidentData(uint64_t pos, const uint8_t* bytes, uint32_t len, uint32_t type,
                                   uint32_t nameLen, const uint16_t* name) {
  NTFS_ATTRIBUTE* a = nullptr;
  int rc = OpenAttribute(NTFS_FORM_NONRESIDENT, type, nameLen, name, NTFS_ANY_INSTANCE, 0, &a);
  if (rc) return rc;
  const uint64_t alloc = a->GetAllocatedLength();
  const uint64_t end = pos + len;
  const uint32_t cs = vol->clusterSize;
  if (alloc < end) {
    // Rounds the shortfall up to whole clusters: with 4096-byte clusters, 4096 allocated and an
    // end of 5000, 904 bytes are short, so one cluster is added. A count beyond 32 bits would be
    // cut by the cast and is reported as a full partition.
    const uint64_t more = (end - alloc) / cs + ((end - alloc) % cs ? 1 : 0);
    rc = more >> 32 ? KSERR_NTFS_PARTITION_FULL : a->AddClusts(static_cast<uint32_t>(more));
  }
  // The sizes first: writes are bounded by the data size.  A shrinking list
  // keeps its clusters, so the allocated length stays.
  if (rc == 0) rc = a->SetAttributeSize(end, alloc < end ? vol->RoundClust(end) : alloc, end, 1, 1);
  if (rc == 0) rc = a->WriteData(pos, bytes, len);
  // Closes the attribute after a failure too; the first error takes precedence over one from
  // closing.
  const int rc2 = CloseAttribute(&a);
  return rc ? rc : rc2;
}
