// The repairs behind the NTFS check's repairable findings: an attribute's
// size fields, a directory entry's copy of its file's name information,
// clusters in use but free in the volume bitmap, lost clusters and files that
// share clusters.  Each locks the volume (or finds the caller holding the
// lock) and writes what it changed before it returns.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/kslist.h"
#include "engine/core/kernel/le.h"
#include "engine/core/move/statemap.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfscheck.h"
#include "engine/fs/ntfs/ntfserror.h"
#include "engine/fs/ntfs/ntfsfrs.h"
#include "engine/fs/ntfs/ntfsindex.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/fs/ntfs/ntfsvol.h"

namespace {

constexpr size_t kNameInfoBytes = 0x40;  // parent, times, sizes, attributes and the word after

int First(int a, int b) { return a ? a : b; }

// The volume lock for one repair: taken here, or already the caller's.
class RepairLock {
 public:
  explicit RepairLock(NTFS_VOLUME* v) : vol_(v) {
    rc_ = vol_->Lock();
    own_ = rc_ == 0;
    if (rc_ == KSERR_ALREADY_LOCKED) rc_ = 0;
  }
  ~RepairLock() {
    if (own_) vol_->Unlock(0);
  }
  int rc() const { return rc_; }

 private:
  NTFS_VOLUME* vol_;
  int rc_ = 0;
  bool own_ = false;
};

// Records a repair never deletes: the system files of the volume's version.
uint32_t SystemRecords(const NTFS_VOLUME* vol) {
  const uint8_t major = vol->volInfo[8];
  if (major == 1) return 24;
  if (major == 3) return 28;
  return 0;
}

// Whether every directory entry of record n (one for each of its file names)
// can be taken out of its parent's index: an entry over a child block is kept
// whole by the removal, and a record must never be freed under an entry that
// still names it.
int IndexesLetGo(NTFS_VOLUME* vol, uint32_t n) {
  NTFS_FRS* f = nullptr;
  int rc = vol->OpenFrs(n, NTFS_FRS_STRICT, &f);
  if (rc) return rc;
  struct Name {
    uint32_t parent;
    std::vector<uint16_t> chars;
  };
  std::vector<Name> names;
  uint8_t* h = nullptr;
  rc = f->GetFirstAttr(&h);
  while (rc == 0) {
    if (get_le32(h, ATTR_TYPE) == NTFS_FILE_NAME && !h[ATTR_NONRES]) {
      const uint32_t vlen = get_le32(h, ATTR_VALUE_LEN);
      const uint8_t* v = h + get_le16(h, ATTR_VALUE_OFS);
      if (vlen >= FN_NAME && FN_NAME + 2u * v[FN_NAME_LEN] <= vlen) {
        Name nm{get_le32(v, FN_PARENT), std::vector<uint16_t>(v[FN_NAME_LEN])};
        for (size_t i = 0; i < nm.chars.size(); ++i) nm.chars[i] = get_le16(v + FN_NAME, 2 * i);
        names.push_back(std::move(nm));
      }
    }
    rc = f->GetNextAttr(&h);
  }
  rc = rc == KSERR_NTFS_ATTR_MISSING ? 0 : rc;
  rc = First(rc, vol->CloseFrs(&f));
  for (const Name& nm : names) {
    if (rc) break;
    NTFS_FRS* d = nullptr;
    rc = vol->OpenFrs(nm.parent, NTFS_FRS_STRICT, &d);
    if (rc) break;
    NTFS_INDEX idx;
    rc = idx.Init(d, 2);
    if (rc == 0) {
      uint8_t* e = nullptr;
      rc = idx.FindEntry(static_cast<uint32_t>(nm.chars.size()), nm.chars.data(), &e);
      if (rc == 0 && e && (get_le16(e, IE_FLAGS) & IE_HAS_CHILD)) rc = KSERR_ILLEGAL_OPERATION;
    }
    // A name already missing from its index has nothing to remove.
    if (rc == KSERR_FAT_FILE_NOT_FOUND) rc = 0;
    rc = First(rc, idx.UnInit());
    rc = First(rc, vol->CloseFrs(&d));
  }
  return rc;
}

// The file name of record n (resident, first of them) as the repair needs it.
int ReadFileName(NTFS_VOLUME* vol, uint32_t n, std::vector<uint8_t>* value) {
  NTFS_FRS* f = nullptr;
  NTFS_ATTRIBUTE* fn = nullptr;
  int rc = vol->OpenFrs(n, NTFS_FRS_STRICT, &f);
  if (rc) return rc;
  rc = f->OpenAttribute(NTFS_FORM_ANY, NTFS_FILE_NAME, 0, nullptr, NTFS_ANY_INSTANCE, 0, &fn);
  if (rc == KSERR_NTFS_ATTR_MISSING) rc = KSERR_NTFS_NO_FILE_NAME;
  if (rc == 0 && (fn->flags & ATTR_F_NONRES)) rc = KSERR_NTFS_MUST_BE_RESIDENT;
  if (rc == 0) {
    uint32_t len = 0;
    const uint8_t* v = fn->GetResidentAttrData(&len);
    if (len < FN_NAME || FN_NAME + 2u * v[FN_NAME_LEN] > len)
      rc = KSERR_NTFS_NO_FILE_NAME;
    else
      value->assign(v, v + len);
  }
  rc = First(rc, f->CloseAttribute(&fn));
  return First(rc, vol->CloseFrs(&f));
}

// Lost clusters (already set in the volume bitmap) become the data of a new
// file in the root, "FILEnnnn.KSE" with the first number not yet taken.
int GiveToNewFile(NTFS_VOLUME* vol, uint32_t first, uint32_t count) {
  char name[24];
  uint32_t n = 0, dir = 0;
  int rc = KSERR_FAT_FILE_EXISTS;
  for (uint32_t i = 0; i < 0xFFFF && rc == KSERR_FAT_FILE_EXISTS; ++i) {
    std::snprintf(name, sizeof name, "FILE%.4x.KSE", static_cast<unsigned>(i));
    rc = vol->NtfsCreateFile(name, 0, &n, &dir);
    dprintf("NTFS_VOLUME::FixLostClusters: NtfsCreateFile called with file \"%s\". ksRet = %lu\n", name,
            static_cast<unsigned long>(rc));
  }
  if (rc) return rc;
  NTFS_FRS* f = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  rc = vol->OpenFrs(n, NTFS_FRS_STRICT, &f);
  if (rc) return rc;
  rc = f->OpenAttribute(NTFS_FORM_ANY, NTFS_DATA, 0, nullptr, NTFS_ANY_INSTANCE, 0, &data);
  if (rc == 0 && !(data->flags & ATTR_F_NONRES)) {
    // The new file's empty resident data is made again non-resident.
    uint8_t* hdr = data->hdr;
    rc = f->CloseAttribute(&data);
    if (rc == 0) f->RemoveAttrAt(f->buf.data(), hdr);
    if (rc == 0) rc = f->OpenAttribute(NTFS_FORM_NONRESIDENT, NTFS_DATA, 0, nullptr, NTFS_ANY_INSTANCE, 1, &data);
  }
  dprintf("NTFS_VOLUME::FixLostClusters: Adding lost clusters to file's data attribute.\n");
  const uint64_t bytes = uint64_t{count} * vol->clusterSize;
  if (rc == 0) rc = data->AddRun(first, count);
  // The directory entry keeps the sizes 0 it was made with.
  if (rc == 0) rc = data->SetAttributeSize(bytes, bytes, bytes, 1, 0);
  if (data) rc = First(rc, f->CloseAttribute(&data));
  if (rc) {
    vol->CloseFrs(&f);
    return rc;
  }
  rc = f->Write();
  rc = First(rc, vol->CloseFrs(&f));
  if (rc == 0) rc = vol->WriteVolumeBitmap();
  if (rc) {
    dprintf("NTFS_VOLUME::FixLostClusters->ERROR: Unable to write lost clusters to disk.\n");
    return KSERR_WRITE_FAULT;
  }
  dprintf("NTFS_VOLUME::FixLostClusters: Wrote lost clusters to disk.\n");
  return 0;
}

}  // namespace

int NTFS_VOLUME::FixBadFileLength(uint32_t n, uint32_t type) {
  RepairLock lock(this);
  if (lock.rc()) return lock.rc();
  // The header is mended where it lies, without opening the attribute: an
  // open would build runs to the very sizes that are wrong.
  NTFS_FRS* f = nullptr;
  uint8_t* h = nullptr;
  int rc = OpenFrs(n, NTFS_FRS_STRICT, &f);
  if (rc == 0) {
    rc = f->GetFirstAttr(&h);
    while (rc == 0 && !(get_le32(h, ATTR_TYPE) == type && h[ATTR_NAME_LEN] == 0 &&
                        (!h[ATTR_NONRES] || get_le64(h, ATTR_LOWEST_VCN) == 0)))
      rc = f->GetNextAttr(&h);
  }
  if (rc) {
    if (f) CloseFrs(&f);
    dprintf("NTFS_VOLUME::FixBadFileLength->ERROR:\n\t");
    dprintf("The attribute %lu for Frs #: %lu was not found.\n", static_cast<unsigned long>(type),
            static_cast<unsigned long>(n));
    return KSERR_NTFS_ATTR_MISSING;
  }
  if (h[ATTR_NONRES]) {
    uint64_t alloc = get_le64(h, ATTR_ALLOC_LEN);
    if (alloc % clusterSize) {
      dprintf("Attribute allocated length is wrong!\n");
      const uint64_t low = get_le64(h, ATTR_LOWEST_VCN), high = get_le64(h, ATTR_HIGHEST_VCN);
      alloc = high >= low ? (high - low + 1) * clusterSize : 0;
      put_le64(h, ATTR_ALLOC_LEN, alloc);
    }
    // Sizes past the allocation would have readers take clusters the file
    // does not own: they are brought within it.
    if (get_le64(h, ATTR_DATA_SIZE) > alloc) {
      dprintf("Attribute file size is wrong!\n");
      put_le64(h, ATTR_DATA_SIZE, alloc);
    }
    if (get_le64(h, ATTR_VALID_LEN) > get_le64(h, ATTR_DATA_SIZE)) {
      dprintf("Attribute valid data length is wrong!\n");
      put_le64(h, ATTR_VALID_LEN, get_le64(h, ATTR_DATA_SIZE));
    }
    dprintf("NTFS_VOLUME::FixBadFileLength: Writing fix to disk.\n");
    rc = WriteFrs(f, n, f->buf.data());
  }
  rc = First(rc, CloseFrs(&f));
  if (rc) {
    dprintf("NTFS_VOLUME::FixBadFileLength->ERROR: Unable to fix length information for attribute.\n");
    return KSERR_WRITE_FAULT;
  }
  dprintf("NTFS_VOLUME::FixBadFileLength: Corrected bad attribute information.\n");
  return 0;
}

int NTFS_VOLUME::FixBadIndexInfo(uint32_t n) {
  RepairLock lock(this);
  if (lock.rc()) return lock.rc();
  std::vector<uint8_t> value;
  int rc = ReadFileName(this, n, &value);
  if (rc) return rc;
  const uint32_t d = get_le32(value.data(), FN_PARENT);
  std::vector<uint16_t> name(value[FN_NAME_LEN]);
  for (size_t i = 0; i < name.size(); ++i) name[i] = get_le16(value.data() + FN_NAME, 2 * i);
  NTFS_FRS* dir = nullptr;
  rc = OpenFrs(d, NTFS_FRS_STRICT, &dir);
  if (rc) return rc;
  NTFS_INDEX idx;
  rc = idx.Init(dir, 2);
  uint8_t* e = nullptr;
  if (rc == 0) rc = idx.FindEntry(static_cast<uint32_t>(name.size()), name.data(), &e);
  if (rc == 0 && !e) rc = KSERR_FAT_FILE_NOT_FOUND;
  const bool inBlock = rc == 0 && (idx.flags & INDEX_F_BLOCK) && e >= idx.block.data() &&
                       e < idx.block.data() + idx.block.size();
  if (rc == 0 && !inBlock) {
    // The root's own entries only, by the exact name.
    uint32_t len = 0;
    uint8_t* root = idx.root->GetResidentAttrData(&len);
    const uint32_t first = IR_HEADER + get_le32(root, IR_HEADER + IH_FIRST_ENTRY);
    const uint32_t used = IR_HEADER + get_le32(root, IR_HEADER + IH_BYTES_USED);
    const uint32_t limit = std::min(used, len);
    if (first >= limit) rc = KSERR_NTFS_INDEX_ENTRY_TOO_LONG;
    if (rc == 0)
      rc = SearchRootIndex(limit - first, root + first, idx.BlockSize(), root + first,
                           static_cast<uint32_t>(name.size()), name.data(), &e);
    if (rc == 0 && !e) rc = KSERR_BAD_ARGUMENT;
  }
  if (rc == 0) {
    std::memcpy(e + IE_KEY, value.data(), kNameInfoBytes);
    // The entry's own reference follows the record's sequence number.
    dprintf("NTFS_VOLUME::FixBadIndexInfo: Writing fix for index: FRS# %lu, file: FRS# %lu.\n",
            static_cast<unsigned long>(d), static_cast<unsigned long>(n));
    if (inBlock) {
      dprintf("NTFS_VOLUME::FixBadIndexInfo: Write fix in IAB.\n");
      rc = idx.WriteBuffer();
    } else {
      dprintf("NTFS_VOLUME::FixBadIndexInfo: Write fix in INDEX_ROOT attribute.\n");
      rc = dir->Write();
    }
    if (rc) rc = KSERR_WRITE_FAULT;
  }
  rc = First(rc, idx.UnInit());
  return First(rc, CloseFrs(&dir));
}

int NTFS_VOLUME::FixBadVolumeBitmap(uint32_t n, STATE_MAP* claim) {
  RepairLock lock(this);
  if (lock.rc()) return lock.rc();
  NTFS_FRS* f = nullptr;
  int rc = OpenFrs(n, NTFS_FRS_STRICT, &f);
  if (rc) return rc;
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  rc = ntfsGatherRuns(f, &runs);
  rc = First(rc, CloseFrs(&f));
  if (rc) return rc;
  for (const auto& [lcn, len] : runs) {
    volBitmap->SetRange(lcn, len);
    if (claim) claim->SetRange(lcn, len);
    dprintf("NTFS_VOLUME::FixBadVolumeBitmap: Set cluster %lu to cluster %lu as used.\n",
            static_cast<unsigned long>(lcn), static_cast<unsigned long>(lcn + len - 1));
  }
  if (WriteVolumeBitmap() != 0) {
    dprintf("NTFS_VOLUME::FixBadVolumeBitmap->ERROR: Unable to fix volume bitmap.\n");
    return KSERR_WRITE_FAULT;
  }
  dprintf("NTFS_VOLUME::FixBadVolumeBitmap: Wrote fix to volume bitmap.\n");
  return 0;
}

int NTFS_VOLUME::FixLostClusters(uint32_t first, uint32_t last, uint32_t option) {
  if (last < first) {
    dprintf("NTFS_VOLUME::FixLostClusters: Cluster number combination incorrect\n");
    return KSERR_BAD_ARGUMENT;
  }
  if (option != 5 && option != 6) {
    dprintf("NTFS_VOLUME::FixLostClusters->ERROR: Bad fix option for lost clusters.  Fix option: %lu\n",
            static_cast<unsigned long>(option));
    return KSERR_BAD_ARGUMENT;
  }
  RepairLock lock(this);
  if (lock.rc()) return lock.rc();
  if (option == 5) return GiveToNewFile(this, first, last - first + 1);
  volBitmap->ClearRange(first, last - first + 1);
  if (WriteVolumeBitmap() != 0) {
    dprintf("NTFS_VOLUME::FixLostClusters->ERROR: Unable to delete lost clusters from volume bitmap.\n");
    return KSERR_WRITE_FAULT;
  }
  dprintf("NTFS_VOLUME::FixLostClusters: Deleted lost clusters from volume bitmap.\n");
  return 0;
}

int NTFS_VOLUME::FixCrossLinkedInfo(NTFS_CROSSLINK_ERROR* err, KSERRFIX& fix) {
  if (!err || (fix.ulOption != 2 && fix.ulOption != 4)) return KSERR_BAD_ARGUMENT;
  uint32_t keep = 0xFFFFFFFFu;
  if (fix.ulOption == 4) {
    KSLISTITEM* item = nullptr;
    if (fix.values.Retrieve(item, 0) != 0 || !ksListItemNumber(item, &keep)) return KSERR_BAD_ARGUMENT;
  }
  RepairLock lock(this);
  if (lock.rc()) return lock.rc();
  const uint32_t system = SystemRecords(this);
  const uint32_t count = err->GetValueCount();
  // Every entry that is to go must be able to: a refusal half-way would
  // leave some files deleted and the finding still there.
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t r = err->GetValue(i);
    if (r < system || r == keep) continue;
    if (int rc = IndexesLetGo(this, r)) {
      dprintf("NTFS_VOLUME::FixCrossLinkedInfo->WARNING: %d - Unable to delete cross-linked file index entries. "
              "Frs# %lu\n",
              rc, static_cast<unsigned long>(r));
      return rc;
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t r = err->GetValue(i);
    if (r < system || r == keep) continue;
    int rc = DeleteFrsFromIndexes(r);
    if (rc) {
      dprintf("NTFS_VOLUME::FixCrossLinkedInfo->WARNING: %d - Unable to delete cross-linked file index entries. "
              "Frs# %lu\n",
              rc, static_cast<unsigned long>(r));
      return rc;
    }
    rc = DeleteFrs(r);
    if (rc) {
      dprintf("NTFS_VOLUME::FixCrossLinkedInfo->ERROR: %d - Unable to delete cross-linked file. Frs# %lu\n", rc,
              static_cast<unsigned long>(r));
      return rc;
    }
    dprintf("NTFS_VOLUME::FixCrossLinkedInfo: Deleted cross-linked file. Frs# %lu\n", static_cast<unsigned long>(r));
  }
  if (fix.ulOption != 4) return 0;
  // The deleted files gave back the clusters they shared with the one kept:
  // its runs are marked in use again.
  NTFS_FRS* f = nullptr;
  int rc = OpenFrs(keep, NTFS_FRS_STRICT, &f);
  if (rc) return rc;
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  rc = ntfsGatherRuns(f, &runs);
  if (rc == 0) rc = f->Write();
  rc = First(rc, CloseFrs(&f));
  if (rc) return rc;
  for (const auto& [lcn, len] : runs) volBitmap->SetRange(lcn, len);
  return WriteVolumeBitmap() ? KSERR_WRITE_FAULT : 0;
}
