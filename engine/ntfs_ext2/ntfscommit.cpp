// Write-back of an attribute's changed run list into its file record as
// mapping pairs.
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/ntfs_ext2/ntfsattr.h"
#include "engine/ntfs_ext2/ntfsfrs.h"
#include "engine/ntfs_ext2/ntfsstruct.h"
#include "engine/ntfs_ext2/ntfsvol.h"

namespace {

// Whether the record's attribute list names a later segment of the attribute.
bool HasLaterSegments(NTFS_FRS* frs, const NTFS_ATTRIBUTE* a) {
  if (!(frs->flags & FRS_F_LIST_LOADED)) return false;
  uint8_t* e = nullptr;
  int rc = frs->GetFirstAttrListEntry(&e);
  while (rc == 0) {
    const uint32_t n = e[ALE_NAME_LEN];
    if (get_le32(e, ALE_TYPE) == a->type && n == a->name.size() &&
        (n == 0 || ntfsCstrcmpW(n, a->name.data(), n, e + e[ALE_NAME_OFS]) == 0) &&
        get_le64(e, ALE_LOWEST_VCN) != 0)
      return true;
    rc = frs->GetNextAttrListEntry(&e);
  }
  return false;
}

}  // namespace

int NTFS_ATTRIBUTE::CommitRunList() {
  if (!(flags & ATTR_F_NONRES) || !(flags & ATTR_F_RUNS_CHANGED)) return 0;
  NTFS_VOLUME* v = Vol();
  if (!v->mftBitmap) return KSERR_NTFS_NO_BITMAP;
  // Segments in extension records are rewritten by the extension-record
  // commit, which this volume layer does not carry yet: the runs stay marked
  // changed and nothing is written that would disagree with them.
  if (hdrRec != frs->buf.data() || HasLaterSegments(frs, this)) return KSERR_NOT_APPLICABLE;
  const uint32_t size = v->frsSize;
  const uint32_t used = get_le32(hdrRec, FRS_BYTES_USED);
  const uint32_t at = static_cast<uint32_t>(hdr - hdrRec);
  const uint32_t len = get_le32(hdr, ATTR_LENGTH);
  const uint32_t po = get_le16(hdr, ATTR_PAIRS_OFS);
  const uint32_t tailAt = at + len;
  const uint32_t tailLen = used - tailAt;
  std::vector<uint8_t> tail;
  try {
    tail.assign(hdrRec + tailAt, hdrRec + used);
  } catch (const std::bad_alloc&) {
    return KSERR_NO_MEMORY;
  }
  const uint32_t capacity = (size - used) + (len - po) - 8;
  RUN_TAG* rest = runs;
  uint32_t written = 0, clusters = 0;
  std::vector<uint8_t> pairs(capacity + 1, 0);
  ntfsCommitRuns(&rest, pairs.data(), capacity, &written, &clusters);
  if (rest) return KSERR_NTFS_ATTR_FIT;
  const uint32_t newLen = ntfsRound8(po + written);
  std::memcpy(hdr + po, pairs.data(), written);
  std::memset(hdr + po + written, 0, newLen - po - written);
  // No clusters: a highest VCN of -1, all ones, as the other readers expect.
  put_le64(hdr, ATTR_HIGHEST_VCN, clusters ? uint64_t{clusters} - 1 : ~uint64_t{0});
  put_le32(hdr, ATTR_LENGTH, newLen);
  std::memcpy(hdrRec + at + newLen, tail.data(), tailLen);
  const int32_t change = static_cast<int32_t>(newLen) - static_cast<int32_t>(len);
  if (change < 0) std::memset(hdrRec + used + change, 0, static_cast<size_t>(-change));
  put_le32(hdrRec, FRS_BYTES_USED, static_cast<uint32_t>(used + change));
  frs->UpdateAttributes(hdrRec, hdr, change);
  flags &= ~ATTR_F_RUNS_CHANGED;
  return 0;
}
