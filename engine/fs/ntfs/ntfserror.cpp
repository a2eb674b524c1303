/*
 * Carries out the repair behind a finding of the NTFS check. Fix in the base class turns away
 * repeated calls and refused options, then hands over to the derived class's Repair, which passes
 * the stored record numbers, cluster bounds or map to one of the volume's Fix operations. The Init
 * forms store the values that go with a finding. Cross-linked files differ: their Init starts a
 * search that is given the error object itself, and AddXlinkClusters gathers cluster runs in a
 * list the object owns.
 */
#include "engine/fs/ntfs/ntfserror.h"

#include "engine/core/kernel/kserrtab.h"
#include "engine/fs/ntfs/ntfscheck.h"
#include "engine/fs/ntfs/ntfsrun.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/fs/ntfs/ntfsvol.h"

namespace {

// A full value list still leaves the finding worth showing.
int Kept(int rc) { return rc == KSERR_LIST_FULL || rc == 743 ? 0 : rc; }

}  // namespace

NTFS_ERROR::NTFS_ERROR(NTFS_VOLUME* vol, int code_, uint32_t severity_, int fixable_)
    : KSERROR(code_, severity_, 1, fixable_), volume(vol) {}

NTFS_ERROR::~NTFS_ERROR() { values.FlushAll(); }

int NTFS_ERROR::Fix(KSERRFIX& fix) {
  // Only a repair that returned 0 sets fixed, so a failed one can be tried again with the same or
  // another option.
  if (fixed) return 0;
  if (!TakesOption(fix.ulOption) || !volume) return 1;
  const int rc = Repair(fix);
  if (rc == 0) fixed = 1;
  return rc;
}

int NTFS_ERROR::Init(uint32_t value1, uint32_t value2) {
  // The second value is added only when the first was kept or the list was merely full; other
  // errors go back to the caller.
  int rc = Kept(AddValue(value1));
  if (rc == 0) rc = Kept(AddValue(value2));
  return rc;
}

int NTFS_ERROR::Init(uint32_t value) { return Kept(AddValue(value)); }

int NTFS_ERROR::Init() { return 0; }

NTFS_GENERAL_ERROR::NTFS_GENERAL_ERROR(NTFS_VOLUME* vol, uint32_t rec, int code_, uint32_t sev, int fixable_)
    : NTFS_ERROR(vol, code_, sev, fixable_), record(rec) {}

int NTFS_GENERAL_ERROR::Repair(KSERRFIX&) {
  if (code == KSERR_NTFS_BAD_INDEX_INFO) return volume->FixBadIndexInfo(record);
  if (code == KSERR_NTFS_ATTR_SIZES) return volume->FixBadFileLength(record, GetValue(1));
  return 1;
}

NTFS_BAD_INDEXINFO_ERROR::NTFS_BAD_INDEXINFO_ERROR(NTFS_VOLUME* vol, uint32_t dir, uint32_t file, int code_,
                                                   uint32_t sev, int fixable_)
    : NTFS_ERROR(vol, code_, sev, fixable_), dirRecord(dir), fileRecord(file) {}

int NTFS_BAD_INDEXINFO_ERROR::Repair(KSERRFIX&) { return volume->FixBadIndexInfo(fileRecord); }

NTFS_VOLBITMAP_ERROR::NTFS_VOLBITMAP_ERROR(NTFS_VOLUME* vol, STATE_MAP* map, uint32_t rec, int code_, uint32_t sev,
                                           int fixable_)
    : NTFS_ERROR(vol, code_, sev, fixable_), claim(map), record(rec) {}

int NTFS_VOLBITMAP_ERROR::Repair(KSERRFIX&) { return volume->FixBadVolumeBitmap(record, claim); }

NTFS_LOSTCLUSTER_ERROR::NTFS_LOSTCLUSTER_ERROR(NTFS_VOLUME* vol, uint32_t f, uint32_t l, int code_, uint32_t sev,
                                               int fixable_)
    : NTFS_ERROR(vol, code_, sev, fixable_), first(f), last(l) {}

int NTFS_LOSTCLUSTER_ERROR::Repair(KSERRFIX& fix) { return volume->FixLostClusters(first, last, fix.ulOption); }

NTFS_CROSSLINK_ERROR::NTFS_CROSSLINK_ERROR(NTFS_VOLUME* vol, uint32_t rec, uint32_t type_, int code_, uint32_t sev,
                                           int fixable_)
    : NTFS_ERROR(vol, code_, sev, fixable_), record(rec), attrType(type_) {}

NTFS_CROSSLINK_ERROR::~NTFS_CROSSLINK_ERROR() { delete xlinks; }

int NTFS_CROSSLINK_ERROR::Init() { return ntfsFindCrossLinks(this, record, volume); }

int NTFS_CROSSLINK_ERROR::AddXlinkClusters(const RUN_TAG* runs) {
  if (!runs) return 0;
  // The list is made for the first non-null runs and later runs are appended to it. If its Init
  // fails, the list stays in xlinks and the destructor frees it.
  if (!xlinks) {
    xlinks = new NTFS_RUNLIST;
    if (!xlinks) return KSERR_NO_MEMORY;
    return xlinks->Init(runs);
  }
  return xlinks->AddRunList(runs, nullptr, RUN_APPEND);
}

int NTFS_CROSSLINK_ERROR::Repair(KSERRFIX& fix) { return volume->FixCrossLinkedInfo(this, fix); }
