// Editing a directory's file-name index: the place of a new name, adding a
// file's entry (the root growing in its record, or its entries moving into a
// first index block), and deleting an entry.  Full blocks are not split.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfsfrs.h"
#include "engine/fs/ntfs/ntfsindex.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/fs/ntfs/ntfsvol.h"

namespace {

const uint16_t kI30[4] = {'$', 'I', '3', '0'};
constexpr uint32_t kMaxDepth = 32;
// The root's value: index header at 0x10, bytes in use at 0x14, allocated
// at 0x18, flags at 0x1C (1: entries have children).
constexpr size_t IR_USED = IR_HEADER + IH_BYTES_USED;
constexpr size_t IR_ALLOC = IR_HEADER + IH_BYTES_ALLOC;
constexpr size_t IR_FLAGS = IR_HEADER + 0x0C;

}  // namespace

// Tells the two homes of an entry apart: the loaded block, or the root value inside the record
// buffer. The editing methods choose by this which lengths to change and what to write.
bool NTFS_INDEX::InBlock(const uint8_t* e) const {
  return (flags & INDEX_F_BLOCK) && !block.empty() && e >= block.data() && e < block.data() + block.size();
}

// Goes down one path using the sort order, unlike FindEntry. In each node it stops at the first
// entry that sorts after the name, or at the last entry; in a leaf that is the entry to insert
// before. Between A, C and the end entry, B stops at C. Meeting the name itself on the way gives
// KSERR_FAT_FILE_EXISTS.
int NTFS_INDEX::FindInsertionLocation(uint32_t nameLen, const uint16_t* name, uint8_t** entry) {
  *entry = nullptr;
  if (!(flags & INDEX_F_OPEN)) return KSERR_NOT_INITIALISED;
  block.clear();
  flags &= ~INDEX_F_BLOCK;
  uint32_t len = 0;
  uint8_t* node = root->GetResidentAttrData(&len);
  uint32_t ofs = IR_HEADER + get_le32(node, IR_HEADER + IH_FIRST_ENTRY);
  uint64_t used = uint64_t{IR_HEADER} + get_le32(node, IR_USED);
  uint32_t bound = static_cast<uint32_t>(std::min<uint64_t>(used, len));
  for (uint32_t depth = 0; depth <= kMaxDepth; ++depth) {
    uint8_t* place = nullptr;
    // Every entry is at least 16 bytes and inside the node: the walk ends.
    for (;;) {
      const int rc = ntfsCheckIndexEntry(node, ofs, bound);
      if (rc) return rc;
      uint8_t* e = node + ofs;
      const uint16_t fl = get_le16(e, IE_FLAGS);
      if (get_le16(e, IE_KEY_LENGTH) != 0) {
        const int c = ntfsCstrcmpW(nameLen, name, e[IE_KEY + FN_NAME_LEN], e + IE_KEY + FN_NAME);
        if (c == 0) return KSERR_FAT_FILE_EXISTS;
        if (c < 0) {
          place = e;
          break;
        }
      }
      if (fl & IE_LAST) {
        place = e;
        break;
      }
      ofs += get_le16(e, IE_LENGTH);
    }
    if (!(get_le16(place, IE_FLAGS) & IE_HAS_CHILD)) {
      *entry = place;
      return 0;
    }
    if (!alloc) return KSERR_NTFS_NO_INDX;
    // The child's VCN fills the last 8 bytes of the entry; ntfsCheckIndexEntry has made sure there
    // is room for it.
    const uint64_t vcn = get_le64(place, get_le16(place, IE_LENGTH) - 8);
    if (vcn >> 40) return KSERR_NTFS_INDEX_ENTRY_TOO_LONG;
    const uint32_t size = BlockSize();
    std::vector<uint8_t> child;
    try {
      child.assign(size, 0);
    } catch (const std::bad_alloc&) {
      return KSERR_NO_MEMORY;
    }
    const int rc = alloc->ReadIab(alloc->IabPos(vcn), size, child.data());
    if (rc) return rc;
    // `place` may point into the old block, which the swap hands to `child` to be freed, so the
    // VCN had to be read first and the node pointer is taken afresh.
    block.swap(child);
    blockVcn = vcn;
    flags |= INDEX_F_BLOCK;
    node = block.data();
    ofs = IB_HEADER + get_le32(node, IB_HEADER + IH_FIRST_ENTRY);
    used = uint64_t{IB_HEADER} + get_le32(node, IB_HEADER + IH_BYTES_USED);
    bound = static_cast<uint32_t>(std::min<uint64_t>(used, size));
  }
  return KSERR_NTFS_INDEX_ENTRY_TOO_LONG;
}

// Writes the loaded block back to where blockVcn says it came from, so it works only after a
// search has left a block loaded.
int NTFS_INDEX::WriteBuffer() {
  if (!(flags & INDEX_F_OPEN)) return KSERR_NOT_INITIALISED;
  if (!(flags & INDEX_F_BLOCK) || !alloc) return KSERR_NTFS_MUST_BE_NONRESIDENT;
  return alloc->WriteIab(BlockSize(), alloc->IabPos(blockVcn), block.data());
}

// Opens a gap of d bytes by shifting the rest of the record, not just the rest of the root. The
// caller must have checked that the record has room for d more bytes. The value length, attribute
// length, record length and both index sizes all grow by the same d. The change stays in memory
// until the caller writes the record.
int NTFS_INDEX::InsertInRoot(uint8_t* place, const uint8_t* entry, uint32_t d) {
  uint8_t* rec = frs->buf.data();
  const uint32_t used = get_le32(rec, FRS_BYTES_USED);
  const uint32_t at = static_cast<uint32_t>(place - rec);
  std::memmove(place + d, place, used - at);
  std::memcpy(place, entry, d);
  uint32_t len = 0;
  uint8_t* value = root->GetResidentAttrData(&len);
  put_le32(root->hdr, ATTR_VALUE_LEN, len + d);
  put_le32(root->hdr, ATTR_LENGTH, get_le32(root->hdr, ATTR_LENGTH) + d);
  put_le32(rec, FRS_BYTES_USED, used + d);
  put_le32(value, IR_USED, get_le32(value, IR_USED) + d);
  put_le32(value, IR_ALLOC, get_le32(value, IR_ALLOC) + d);
  // Open attributes behind the root hold pointers into this buffer and must follow the shift.
  frs->UpdateAttributes(rec, root->hdr, static_cast<int32_t>(d));
  return 0;
}

int NTFS_INDEX::InsertInBlock(uint8_t* place, const uint8_t* entry, uint32_t d) {
  const uint32_t size = BlockSize();
  uint8_t* b = block.data();
  const uint32_t used = get_le32(b, IB_HEADER + IH_BYTES_USED);
  // Bytes in use count from the index header, so IB_HEADER is added to get the true end of the
  // entries. A block without room is refused before anything is changed.
  if (uint64_t{IB_HEADER} + used + d > size) return KSERR_ILLEGAL_OPERATION;
  const uint32_t at = static_cast<uint32_t>(place - b);
  std::memmove(place + d, place, IB_HEADER + used - at);
  std::memcpy(place, entry, d);
  put_le32(b, IB_HEADER + IH_BYTES_USED, used + d);
  return WriteBuffer();
}

// Builds the entry from the file's own $FILE_NAME value, finds its place and inserts it in one of
// three ways: into the loaded block, into the root if the record has room, or into a new first
// block after the root's entries have moved there.
int NTFS_INDEX::AddIndexEntry(uint32_t n) {
  if (!(flags & INDEX_F_OPEN)) return KSERR_NOT_INITIALISED;
  dprintf("AddIndexEntry: Start\n");
  NTFS_VOLUME* vol = frs->vol;
  NTFS_FRS* file = nullptr;
  NTFS_ATTRIBUTE* fn = nullptr;
  int rc = vol->OpenFrs(n, NTFS_FRS_STRICT, &file);
  if (rc) return rc;
  rc = file->OpenAttribute(NTFS_FORM_ANY, NTFS_FILE_NAME, 0, nullptr, NTFS_ANY_INSTANCE, 0, &fn);
  if (rc == 0 && (fn->flags & ATTR_F_NONRES)) rc = KSERR_NTFS_MUST_BE_RESIDENT;
  uint32_t vlen = 0;
  const uint8_t* value = rc == 0 ? fn->GetResidentAttrData(&vlen) : nullptr;
  if (rc == 0 && (vlen < FN_NAME || vlen < FN_NAME + 2u * value[FN_NAME_LEN])) rc = KSERR_NTFS_ATTR_POSITION;
  std::vector<uint8_t> entry;
  uint32_t d = 0;
  std::vector<uint16_t> name;
  if (rc == 0) {
    const uint32_t nl = value[FN_NAME_LEN];
    for (uint32_t i = 0; i < nl; ++i) name.push_back(get_le16(value, FN_NAME + 2 * i));
    // 82 is the 16-byte entry header plus the 66 fixed bytes of a file name. A name of 5
    // characters takes 82 + 10 = 92, rounded up to 96.
    d = ntfsRound8(82 + 2 * nl);
    try {
      entry.assign(d, 0);
    } catch (const std::bad_alloc&) {
      rc = KSERR_NO_MEMORY;
    }
  }
  if (rc == 0) {
    // The reference carries the record's own sequence number, so that a
    // reused record is named as it now stands.
    put_le32(entry.data(), IE_REF, n);
    put_le16(entry.data(), IE_REF + 6, get_le16(file->buf.data(), FRS_SEQUENCE));
    put_le16(entry.data(), IE_LENGTH, static_cast<uint16_t>(d));
    put_le16(entry.data(), IE_KEY_LENGTH, static_cast<uint16_t>(FN_NAME + 2 * name.size()));
    std::memcpy(entry.data() + IE_KEY, value, FN_NAME + 2 * name.size());
    uint8_t* place = nullptr;
    rc = FindInsertionLocation(static_cast<uint32_t>(name.size()), name.data(), &place);
    if (rc == 0 && !place) rc = KSERR_ILLEGAL_OPERATION;
    if (rc == 0 && alloc && BlockSize() < d) rc = KSERR_BAD_POINTER;
    if (rc == 0 && InBlock(place)) {
      rc = InsertInBlock(place, entry.data(), d);
    } else if (rc == 0 && uint64_t{get_le32(frs->buf.data(), FRS_BYTES_USED)} + d <= frs->buf.size()) {
      rc = InsertInRoot(place, entry.data(), d);
    } else if (rc == 0) {
      // Reached when the place is in the root and the record is full. An index that already has
      // blocks is refused, as AddIab builds block 0 from nothing.
      rc = alloc ? KSERR_ILLEGAL_OPERATION : AddIab();
      if (rc == 0) rc = TransferIndexRootData();
      // The first `place` is stale once the entries have moved. The search now goes through the
      // root's single entry down into block 0.
      if (rc == 0) rc = FindInsertionLocation(static_cast<uint32_t>(name.size()), name.data(), &place);
      if (rc == 0 && !InBlock(place)) rc = KSERR_ILLEGAL_OPERATION;
      if (rc == 0 && BlockSize() < d) rc = KSERR_BAD_POINTER;
      if (rc == 0) rc = InsertInBlock(place, entry.data(), d);
    }
  }
  // The directory goes to disk before the file's link count is raised, so a failed index write
  // leaves the count as it was.
  if (rc == 0) rc = frs->Write();
  if (rc == 0) {
    put_le16(file->buf.data(), FRS_LINKS, static_cast<uint16_t>(get_le16(file->buf.data(), FRS_LINKS) + 1));
    rc = file->Write();
  }
  // Reached on failures past OpenFrs too, so that the file record is closed; the earliest error
  // wins.
  const int rc2 = file->CloseAttribute(&fn);
  const int rc3 = vol->CloseFrs(&file);
  block.clear();
  flags &= ~INDEX_F_BLOCK;
  return rc ? rc : rc2 ? rc2 : rc3;
}

// Gives the index its first block: a non-resident $INDEX_ALLOCATION with an empty block at VCN 0,
// and a $BITMAP marking it used. The block gets no end entry, so a search would reject it until
// TransferIndexRootData has filled it.
int NTFS_INDEX::AddIab() {
  if (flags & INDEX_F_BLOCK) return KSERR_NTFS_MUST_BE_NONRESIDENT;
  NTFS_VOLUME* vol = frs->vol;
  uint8_t* h = nullptr;
  int rc = frs->AddNonresidentAttr(NTFS_INDEX_ALLOCATION, 4, kI30, &h);
  // No room in the record for the new attribute: add an attribute list, then try once more.
  if (rc == KSERR_NTFS_ATTR_DATA_FIT) {
    rc = frs->AddAttributeListAttr();
    if (rc == 0) rc = frs->AddNonresidentAttr(NTFS_INDEX_ALLOCATION, 4, kI30, &h);
  }
  if (rc) return rc;
  rc = frs->OpenAttribute(NTFS_FORM_NONRESIDENT, NTFS_INDEX_ALLOCATION, 4, kI30, NTFS_ANY_INSTANCE, 0, &alloc);
  if (rc) return rc;
  const uint32_t size = BlockSize();
  // Clusters of 4096 bytes or less hold whole blocks; a larger cluster
  // holds one block.
  const uint32_t clusters = (size + vol->clusterSize - 1) / vol->clusterSize;
  // The count is 4 for a 4096-byte block on 1024-byte clusters (5119 / 1024) and 1 on 64 KiB
  // clusters. The volume bitmap is written before the block, so the clusters are marked taken
  // before they hold data.
  rc = alloc->AddClusts(clusters);
  if (rc == 0) rc = vol->WriteVolumeBitmap();
  if (rc == 0) rc = alloc->SetAttributeSize(uint64_t{clusters} * vol->clusterSize, ~uint64_t{0}, ~uint64_t{0}, 1, 0);
  std::vector<uint8_t> b;
  if (rc == 0) {
    try {
      b.assign(size, 0);
    } catch (const std::bad_alloc&) {
      rc = KSERR_NO_MEMORY;
    }
  }
  if (rc == 0) {
    std::memcpy(b.data(), "INDX", 4);
    // One update-sequence word for each 512-byte sector plus the check word itself: 9 for a
    // 4096-byte block.
    const uint32_t count = size / 512 + 1;
    put_le16(b.data(), IB_USA_OFS, IB_USA_AT);
    put_le16(b.data(), IB_USA_COUNT, static_cast<uint16_t>(count));
    // Entries start behind the 16-byte index header and the padded update-sequence array. For 9
    // words that is 24 + 16 = 40, counted from the index header.
    const uint32_t first = ntfsRound8(2 * count) + 16;
    put_le32(b.data(), IB_HEADER + IH_FIRST_ENTRY, first);
    put_le32(b.data(), IB_HEADER + IH_BYTES_USED, first);
    put_le32(b.data(), IB_HEADER + IH_BYTES_ALLOC, size - IB_HEADER);
    rc = alloc->WriteIab(size, alloc->IabPos(0), b.data());
  }
  if (rc) return rc;
  const uint8_t bits[8] = {1};
  rc = frs->AddResidentAttr(NTFS_BITMAP, 4, kI30, 8, bits, nullptr);
  // A list loaded already means that step has been taken, so the error stands rather than a second
  // list being added.
  if (rc == KSERR_NTFS_ATTR_DATA_FIT && !(frs->flags & FRS_F_LIST_LOADED)) {
    rc = frs->AddAttributeListAttr();
    if (rc == 0) rc = frs->AddResidentAttr(NTFS_BITMAP, 4, kI30, 8, bits, nullptr);
  }
  if (rc == 0) rc = frs->Write();
  return rc;
}

// Moves all root entries, the end entry included, into block 0 and leaves a single 24-byte entry
// pointing there. Needs AddIab's block on disk and no block loaded. The record is changed in
// memory only; AddIndexEntry writes it once the insertion has succeeded.
int NTFS_INDEX::TransferIndexRootData() {
  if (!alloc) {
    dprintf("TransferIndexRootData->ERROR: No Index Allocation attribute.\n");
    return KSERR_NTFS_ATTR_MISSING;
  }
  if (!root) {
    dprintf("TransferIndexRootData->ERROR: No Index Root attribute.\n");
    return KSERR_NTFS_ATTR_MISSING;
  }
  if (flags & INDEX_F_BLOCK) {
    dprintf("TransferIndexRootData->ERROR: IAB buffer already filled with data.\n");
    return KSERR_BAD_POINTER;
  }
  if (root->flags & ATTR_F_NONRES) {
    dprintf("TransferIndexRootData->ERROR: IndexRoot attribute is Nonresident\n");
    return KSERR_NTFS_MUST_BE_RESIDENT;
  }
  const uint32_t size = BlockSize();
  std::vector<uint8_t> b;
  try {
    b.assign(size, 0);
  } catch (const std::bad_alloc&) {
    dprintf("TransferIndexRootData->ERROR: Not enough memory to read IAB.\n");
    return KSERR_NO_MEMORY;
  }
  int rc = alloc->ReadIab(alloc->IabPos(0), size, b.data());
  if (rc) {
    dprintf("TransferIndexRootData->ERROR: Unable to read Iab 0.\n");
    return rc;
  }
  uint32_t len = 0;
  uint8_t* value = root->GetResidentAttrData(&len);
  const uint32_t first = IR_HEADER + get_le32(value, IR_HEADER + IH_FIRST_ENTRY);
  const uint32_t usedEnd = IR_HEADER + get_le32(value, IR_USED);
  if (first > usedEnd || usedEnd > len) return KSERR_NTFS_INDEX_ENTRY_TOO_LONG;
  const uint32_t moved = usedEnd - first;
  const uint32_t bFirst = IB_HEADER + get_le32(b.data(), IB_HEADER + IH_FIRST_ENTRY);
  const uint32_t bUsed = get_le32(b.data(), IB_HEADER + IH_BYTES_USED);
  if (uint64_t{IB_HEADER} + bUsed + moved > size || bFirst + moved > size) {
    dprintf("TransferIndexRootData->ERROR: Frs data to save too large for Frs size.\n");
    return KSERR_BAD_POINTER;
  }
  std::memcpy(b.data() + bFirst, value + first, moved);
  put_le32(b.data(), IB_HEADER + IH_BYTES_USED, bUsed + moved);
  // Flag 0 marks the block as a leaf, while the root's own flag is set to 1 below.
  put_le32(b.data(), IB_HEADER + 0x0C, 0);
  // The root keeps one last entry pointing at block 0.  Its key length is 0:
  // an end entry carries no name.
  uint8_t* rec = frs->buf.data();
  const uint32_t recUsed = get_le32(rec, FRS_BYTES_USED);
  uint8_t* e = value + first;
  const uint32_t behind = static_cast<uint32_t>(e + moved - rec);
  // Usually negative: 416 bytes of entries give 24 - 416 = -392. A root holding just a 16-byte end
  // entry grows by 8 instead.
  const int32_t delta = 24 - static_cast<int32_t>(moved);
  // The attributes behind the root shift before the new entry is written; with only 16 bytes moved
  // out, their first 8 bytes lie where that entry goes.
  std::memmove(e + 24, e + moved, recUsed - behind);
  std::memset(e, 0, 24);
  put_le16(e, IE_LENGTH, 24);
  put_le16(e, IE_FLAGS, IE_HAS_CHILD | IE_LAST);
  // Offset 16 is the entry length less 8, where both searches read the child's VCN.
  put_le64(e, 16, 0);
  // Clears what the shorter record no longer uses, so no old entries remain behind its end.
  if (delta < 0) std::memset(rec + recUsed + delta, 0, static_cast<size_t>(-delta));
  // `first` counts from the start of the value, the index sizes from the index header, hence the
  // subtraction. With entries starting 16 bytes into the header both sizes become 40.
  put_le32(value, IR_USED, first - IR_HEADER + 24);
  put_le32(value, IR_ALLOC, first - IR_HEADER + 24);
  value[IR_FLAGS] = 1;
  put_le32(root->hdr, ATTR_VALUE_LEN, first + 24);
  put_le32(root->hdr, ATTR_LENGTH, static_cast<uint32_t>(get_le32(root->hdr, ATTR_LENGTH) + delta));
  put_le32(rec, FRS_BYTES_USED, static_cast<uint32_t>(recUsed + delta));
  frs->UpdateAttributes(rec, root->hdr, delta);
  return alloc->WriteIab(size, alloc->IabPos(0), b.data());
}

// Removes one entry and closes the gap, in the block or in the record, then writes the result. The
// file's own record and its link count are not touched, and a block left without names stays
// allocated.
int NTFS_INDEX::DeleteIndexEntry(uint32_t nameLen, const uint16_t* name) {
  dprintf("DeleteIndexEntry: Start\n");
  uint8_t* e = nullptr;
  int rc = FindEntry(nameLen, name, &e);
  if (rc == 0 && !e) rc = KSERR_FAT_FILE_NOT_FOUND;
  // An entry with a child block would take its subtree with it: refused.
  if (rc == 0 && (get_le16(e, IE_FLAGS) & IE_HAS_CHILD)) rc = KSERR_ILLEGAL_OPERATION;
  if (rc == 0) {
    // Taken before the move, which overwrites the entry with those behind it.
    const uint32_t b = get_le16(e, IE_LENGTH);
    if (InBlock(e)) {
      uint8_t* blk = block.data();
      const uint32_t used = get_le32(blk, IB_HEADER + IH_BYTES_USED);
      const uint32_t end = IB_HEADER + used;
      const uint32_t at = static_cast<uint32_t>(e - blk);
      std::memmove(e, e + b, end - at - b);
      // The last b bytes are now a second copy of what was moved down, so they are cleared.
      std::memset(blk + end - b, 0, b);
      put_le32(blk, IB_HEADER + IH_BYTES_USED, used - b);
      rc = WriteBuffer();
    } else {
      uint8_t* rec = frs->buf.data();
      const uint32_t recUsed = get_le32(rec, FRS_BYTES_USED);
      const uint32_t at = static_cast<uint32_t>(e - rec);
      // The shift covers everything up to the end of the record, as attributes behind the root
      // move down too.
      std::memmove(e, e + b, recUsed - at - b);
      std::memset(rec + recUsed - b, 0, b);
      uint32_t len = 0;
      uint8_t* value = root->GetResidentAttrData(&len);
      put_le32(root->hdr, ATTR_VALUE_LEN, len - b);
      put_le32(root->hdr, ATTR_LENGTH, get_le32(root->hdr, ATTR_LENGTH) - b);
      put_le32(rec, FRS_BYTES_USED, recUsed - b);
      put_le32(value, IR_USED, get_le32(value, IR_USED) - b);
      // IR_USED has been lowered just above, so this makes both sizes equal; the root keeps no
      // spare room.
      put_le32(value, IR_ALLOC, get_le32(value, IR_USED));
      frs->UpdateAttributes(rec, root->hdr, -static_cast<int32_t>(b));
    }
    if (rc == 0) rc = frs->Write();
  }
  // Drops the loaded block, so a later WriteBuffer cannot write it again without a fresh search.
  block.clear();
  flags &= ~INDEX_F_BLOCK;
  dprintf("DeleteIndexEntry: End\n");
  return rc;
}
