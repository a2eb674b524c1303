/*
 * Opens the $I30 index of a directory record and looks names up in it. Init opens the root and,
 * where there is one, the allocation attribute, and sets INDEX_F_OPEN only when both have passed
 * their checks; the searches refuse to run without that flag. FindEntry starts SearchNode on the
 * root's entries, and SearchNode calls itself on child blocks read from disk. The entry returned
 * points into the record's root value or into the member `block`, so it is good only until the
 * next search or UnInit.
 */
#include "engine/fs/ntfs/ntfsindex.h"

#include <new>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfsfrs.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/fs/ntfs/ntfsvol.h"

namespace {

const uint16_t kI30[4] = {'$', 'I', '3', '0'};

// A B-tree deeper than this is a loop of child pointers.
constexpr uint32_t kMaxDepth = 32;

}  // namespace

// Bounds are tested as `bound - ofs`, after `ofs >= bound` is ruled out, so no sum can wrap. A
// node lacking a last entry makes the walk reach `bound` and fail here, instead of passing for
// "name not found".
int ntfsCheckIndexEntry(const uint8_t* node, uint32_t ofs, uint32_t bound) {
  if (ofs >= bound || bound - ofs < IE_MIN_LENGTH) return KSERR_NTFS_INDEX_ENTRY_TOO_LONG;
  const uint8_t* e = node + ofs;
  const uint32_t len = get_le16(e, IE_LENGTH);
  const uint32_t key = get_le16(e, IE_KEY_LENGTH);
  const uint16_t fl = get_le16(e, IE_FLAGS);
  const uint32_t tail = (fl & IE_HAS_CHILD) ? 8 : 0;
  if (len < IE_MIN_LENGTH + tail || len % 8 != 0 || len > bound - ofs) return KSERR_NTFS_INDEX_ENTRY_TOO_LONG;
  if (IE_KEY + key + tail > len) return KSERR_NTFS_INDEX_ENTRY_TOO_LONG;
  // The key must hold the fixed part of a file name before its length byte is read, hence the
  // order of the two tests.
  if (key != 0 && (key < FN_NAME || FN_NAME + 2u * e[IE_KEY + FN_NAME_LEN] > key))
    return KSERR_NTFS_INDEX_ENTRY_TOO_LONG;
  return 0;
}

int NTFS_INDEX::Init(NTFS_FRS* f, int kind) {
  UnInit();
  frs = f;
  int rc = frs->OpenAttribute(NTFS_FORM_RESIDENT, NTFS_INDEX_ROOT, 4, kI30, NTFS_ANY_INSTANCE, kind == 1 ? 1 : 0,
                              &root);
  if (rc) return rc;
  uint32_t len = 0;
  const uint8_t* value = root->GetResidentAttrData(&len);
  if (len < IR_HEADER + 16) {
    frs->CloseAttribute(&root);
    return KSERR_NTFS_INDX_SIZE;
  }
  rc = frs->OpenAttribute(NTFS_FORM_NONRESIDENT, NTFS_INDEX_ALLOCATION, 4, kI30, NTFS_ANY_INSTANCE, 0, &alloc);
  // A small directory lives wholly in its root; a null `alloc` stands for that from here on.
  if (rc == KSERR_NTFS_ATTR_MISSING) {
    alloc = nullptr;
    rc = 0;
  }
  if (rc == 0 && alloc) {
    const uint32_t size = get_le32(value, IR_BLOCK_SIZE);
    // The root gives the block size a second time: in clusters when these are 4096 bytes or less,
    // in 512-byte units when larger. A 4096-byte block is thus stored as 4 with 1024-byte clusters
    // and as 8 with 64 KiB clusters.
    const uint64_t byClusters = uint64_t{value[IR_CLUST_PER_BLOCK]} * frs->vol->clusterSize;
    // Blocks are read whole into memory and carry one update-sequence word
    // per sector: sizes beyond 64 KiB are damage.
    if (size < 512 || size % 512 != 0 || size > 0x10000 ||
        (frs->vol->clusterSize <= 4096 ? byClusters != size : uint64_t{value[IR_CLUST_PER_BLOCK]} * 512 != size))
      rc = KSERR_NTFS_INDX_SIZE;
  }
  if (rc) {
    frs->CloseAttribute(&alloc);
    frs->CloseAttribute(&root);
    return rc;
  }
  flags = INDEX_F_OPEN;
  return 0;
}

int NTFS_INDEX::UnInit() {
  if (!frs) return 0;
  block.clear();
  // Both attributes are closed even if the first close fails, and the first error is the one
  // returned.
  int rc = frs->CloseAttribute(&alloc);
  const int rc2 = frs->CloseAttribute(&root);
  if (!rc) rc = rc2;
  flags = 0;
  frs = nullptr;
  return rc;
}

uint32_t NTFS_INDEX::BlockSize() const {
  uint32_t len = 0;
  const uint8_t* value = root->GetResidentAttrData(&len);
  return get_le32(value, IR_BLOCK_SIZE);
}

int NTFS_INDEX::FindEntry(uint32_t nameLen, const uint16_t* name, uint8_t** entry) {
  *entry = nullptr;
  if (!(flags & INDEX_F_OPEN)) return KSERR_NOT_INITIALISED;
  block.clear();
  flags &= ~INDEX_F_BLOCK;
  uint32_t len = 0;
  uint8_t* value = root->GetResidentAttrData(&len);
  // Offsets in the index header count from the header itself, not from the start of the value. The
  // end is cut to the value's real length, so a damaged count cannot lead the walk outside it.
  const uint32_t first = IR_HEADER + get_le32(value, IR_HEADER + IH_FIRST_ENTRY);
  const uint64_t used = uint64_t{IR_HEADER} + get_le32(value, IR_HEADER + IH_BYTES_USED);
  const uint32_t bound = static_cast<uint32_t>(used < len ? used : len);
  return SearchNode(value, first, bound, nameLen, name, 0, entry);
}

// Walks in order, going into each child before comparing the entry that holds it. It does not use
// the sort order to skip subtrees, so a miss reads every block of the tree.
int NTFS_INDEX::SearchNode(uint8_t* node, uint32_t ofs, uint32_t bound, uint32_t nameLen, const uint16_t* name,
                           uint32_t depth, uint8_t** entry) {
  if (depth > kMaxDepth) return KSERR_NTFS_INDEX_ENTRY_TOO_LONG;
  // Every entry is at least 16 bytes and inside the node: the walk ends.
  for (;;) {
    int rc = ntfsCheckIndexEntry(node, ofs, bound);
    if (rc) return rc;
    uint8_t* e = node + ofs;
    const uint32_t len = get_le16(e, IE_LENGTH);
    const uint16_t fl = get_le16(e, IE_FLAGS);
    if (fl & IE_HAS_CHILD) {
      if (!alloc) return KSERR_NTFS_NO_INDX;
      const uint64_t vcn = get_le64(e, len - 8);
      const uint32_t size = BlockSize();
      std::vector<uint8_t> child;
      try {
        child.assign(size, 0);
      } catch (const std::bad_alloc&) {
        return KSERR_NO_MEMORY;
      }
      if (vcn >> 40) return KSERR_NTFS_INDEX_ENTRY_TOO_LONG;
      rc = alloc->ReadIab(alloc->IabPos(vcn), size, child.data());
      if (rc) return rc;
      const uint32_t cFirst = IB_HEADER + get_le32(child.data(), IB_HEADER + IH_FIRST_ENTRY);
      const uint64_t cUsed = uint64_t{IB_HEADER} + get_le32(child.data(), IB_HEADER + IH_BYTES_USED);
      const uint32_t cBound = static_cast<uint32_t>(cUsed < size ? cUsed : size);
      uint8_t* found = nullptr;
      rc = SearchNode(child.data(), cFirst, cBound, nameLen, name, depth + 1, &found);
      if (rc) return rc;
      if (found) {
        // The deepest level that finds the name puts its block into `block` and sets the flag.
        // Outer levels see the flag and pass the pointer on; swapping again would replace the
        // block it points into.
        if (!(flags & INDEX_F_BLOCK)) {
          // The entry lives in this block: keep it as the loaded one.
          const size_t at = static_cast<size_t>(found - child.data());
          block.swap(child);
          blockVcn = vcn;
          flags |= INDEX_F_BLOCK;
          found = block.data() + at;
        }
        *entry = found;
        return 0;
      }
    }
    const uint32_t key = get_le16(e, IE_KEY_LENGTH);
    if (key != 0) {
      const uint32_t n = e[IE_KEY + FN_NAME_LEN];
      if (ntfsCstrcmpW(nameLen, name, n, e + IE_KEY + FN_NAME) == 0) {
        *entry = e;
        return 0;
      }
    }
    if (fl & IE_LAST) return 0;
    ofs += len;
  }
}
