// The NTFS volume towards the rest of the engine: the bad clusters of $Bad
// kept in step with the engine's bad-sector lists, the move driver's slots
// (the used clusters to move, the bad sectors of the new place), and the
// forbidden regions whose clusters a resize gives up.
#include <algorithm>
#include <cstring>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfsfrs.h"
#include "engine/fs/ntfs/ntfsmove.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/fs/ntfs/ntfsvol.h"

namespace {

// The reboot rule's kind for a volume whose structures a move rewrote.
constexpr int kRebootVolumeMoved = 7;

// A run that owns clusters on the disk. Holes carry one of two marker values in place of a cluster
// number, which must not reach bitmap or sector arithmetic.
bool RealRun(const RUN_TAG* r) { return r->len && r->lcn != NTFS_LCN_NEGATIVE && r->lcn != NTFS_LCN_SPARSE; }

// The bitmap is tested along with the flag because callers use volBitmap straight afterwards.
bool Mounted(const NTFS_VOLUME* v) { return (v->flags & NTFS_VOL_MOUNTED) && v->volBitmap; }

}  // namespace

// The sum is made in 64 bits so that a large start and length cannot wrap to a small value. A run
// ending exactly at totalClusters is accepted.
int ntfsCheckBadRun(const NTFS_VOLUME* vol, const RUN_TAG* r) {
  // A damaged $Bad must not make a list of billions of sectors.
  return uint64_t{r->lcn} + r->len <= vol->totalClusters ? 0 : KSERR_NTFS_CLUSTER_BEYOND_END;
}

// On success the caller must close both the record and the attribute with CloseFrsAndAttribute. A
// resident stream is closed here before the error is returned, so after a failure there is nothing
// to close.
int ntfsOpenBad(NTFS_VOLUME* vol, NTFS_FRS** frs, NTFS_ATTRIBUTE** attr) {
  static const uint16_t kBad[] = {'$', 'B', 'a', 'd'};
  const int rc = vol->OpenFrsAndAttribute(NTFS_BADCLUS_FRS, NTFS_DATA, 4, kBad, frs, attr);
  if (rc == 0 && !((*attr)->flags & ATTR_F_NONRES)) {
    vol->CloseFrsAndAttribute(frs, attr);
    return KSERR_NTFS_MUST_BE_NONRESIDENT;
  }
  return rc;
}

// Sums the lengths of the real runs and leaves the holes out. The count is zeroed before anything
// can fail.
int NTFS_VOLUME::CountBadClusters(uint64_t* count) {
  *count = 0;
  if (!(flags & NTFS_VOL_MOUNTED)) return KSERR_NOT_INITIALISED;
  NTFS_FRS* frs = nullptr;
  NTFS_ATTRIBUTE* bad = nullptr;
  int rc = ntfsOpenBad(this, &frs, &bad);
  if (rc) return rc;
  uint32_t guard = 0;
  // The guard ends the walk after 0x1000000 runs, so a list that loops back on itself cannot hang
  // it.
  for (const RUN_TAG* r = bad->runs; r && guard < 0x1000000; r = r->next, ++guard)
    if (RealRun(r)) *count += r->len;
  return CloseFrsAndAttribute(&frs, &bad);
}

// Appends runs that cover firstVcn up to, not including, endVcn: a run of one for each bad cluster
// and holes between them. A cluster's position in $Bad equals its number on the volume. With 8
// sectors per cluster, sectors 16, 17 and 40 over 0 to 10 give a hole of 2, cluster 2, a hole of
// 2, cluster 5 and a hole of 4. The list must be sorted and count sectors from the volume's start.
int NTFS_VOLUME::AddBadClusters(NTFS_ATTRIBUTE* attr, uint64_t firstVcn, uint64_t endVcn, const BAD_SECT_LIST* list) {
  uint64_t c = firstVcn;
  const uint32_t n = list ? list->GetCount() : 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t d = list->GetSect(i) / sectsPerClust;
    // Several bad sectors can fall in one cluster: after sector 16 has added cluster 2, c is 3 and
    // sector 17 is passed over. A sector out of order would be dropped here too.
    if (d < c) continue;
    if (d >= endVcn) {
      dprintf("NTFS_VOLUME::AddBadClusters: size of $BAD in error\n");
      return KSERR_TOO_MANY_BAD_SECTORS;
    }
    int rc = 0;
    if (d > c) rc = attr->AddRun(NTFS_BAD_HOLE, static_cast<uint32_t>(d - c));
    if (rc == 0) rc = attr->AddRun(static_cast<uint32_t>(d), 1);
    if (rc) return rc;
    c = d + 1;
  }
  if (c < endVcn) return attr->AddRun(NTFS_BAD_HOLE, static_cast<uint32_t>(endVcn - c));
  return 0;
}

// Merges the given sectors with those $Bad already records, then rebuilds its runs from the union.
// Sectors count from the start of the volume, not of the disk. A null list just rebuilds what is
// there.
int NTFS_VOLUME::AddBadSectors(BAD_SECT_LIST* list) {
  if (!Mounted(this)) return KSERR_NOT_INITIALISED;
  NTFS_FRS* frs = nullptr;
  NTFS_ATTRIBUTE* bad = nullptr;
  int rc = ntfsOpenBad(this, &frs, &bad);
  if (rc) return rc;
  BAD_SECT_LIST all;
  if (list) rc = all.MergeBadSects(list);
  uint32_t guard = 0;
  for (const RUN_TAG* r = bad->runs; rc == 0 && r && guard < 0x1000000; r = r->next, ++guard) {
    if (!RealRun(r)) continue;
    rc = ntfsCheckBadRun(this, r);
    if (rc == 0)
      rc = all.AddRange(static_cast<uint32_t>(uint64_t{r->lcn} * sectsPerClust),
                        static_cast<uint32_t>(uint64_t{r->len} * sectsPerClust));
  }
  if (rc == 0) {
    // AddBadClusters relies on ascending order.
    all.SortBadSects();
    // The length must be taken before the truncation below, which drops the runs it is measured
    // by.
    const uint64_t end = bad->GetAllocatedLength() / clusterSize;
    // The old runs go (their clusters leave the bitmap) and come back, with
    // the new ones, marked in use: nothing may allocate a bad cluster.
    rc = bad->TruncateNonresident(0);
    if (rc == 0) rc = AddBadClusters(bad, 0, end, &all);
    if (rc == 0) rc = frs->Write();
  }
  const int rc2 = CloseFrsAndAttribute(&frs, &bad);
  return rc ? rc : rc2;
}

// Leaves $Bad as a single hole over the whole volume. The hole keeps the stream's full length,
// from which AddBadSectors later takes the end of its rebuild.
int NTFS_VOLUME::ClearBadSectors() {
  if (!Mounted(this)) return KSERR_NOT_INITIALISED;
  NTFS_FRS* frs = nullptr;
  NTFS_ATTRIBUTE* bad = nullptr;
  int rc = ntfsOpenBad(this, &frs, &bad);
  if (rc) return rc;
  rc = bad->TruncateNonresident(0);
  if (rc == 0) rc = bad->AddRun(NTFS_BAD_HOLE, static_cast<uint32_t>(totalClusters));
  if (rc == 0) rc = frs->Write();
  const int rc2 = CloseFrsAndAttribute(&frs, &bad);
  return rc ? rc : rc2;
}

// Hands out the volume's own bitmap, not a copy, with the bad clusters cleared from it. The caller
// may use it only as long as the volume keeps it.
int NTFS_VOLUME::GenerateBitmap(STATE_MAP** map, uint32_t* sectsPerUnit, uint32_t* units, uint32_t,
                                uint32_t* unitsOpt) {
  if (!map || !sectsPerUnit || !units) return KSERR_BAD_ARGUMENT;
  if (!Mounted(this)) return KSERR_NOT_INITIALISED;
  NTFS_FRS* frs = nullptr;
  NTFS_ATTRIBUTE* bad = nullptr;
  int rc = ntfsOpenBad(this, &frs, &bad);
  if (rc) return rc;
  // Bad clusters hold nothing to carry over.
  uint32_t guard = 0;
  for (const RUN_TAG* r = bad->runs; rc == 0 && r && guard < 0x1000000; r = r->next, ++guard) {
    if (!RealRun(r)) continue;
    rc = ntfsCheckBadRun(this, r);
    volBitmap->ClearRange(r->lcn, r->len);
    // The bitmap in memory no longer matches the disk; the flag makes EndMove write it.
    flags |= NTFS_VOL_BITMAP_CHANGED;
  }
  const int rc2 = CloseFrsAndAttribute(&frs, &bad);
  if (rc == 0) rc = rc2;
  if (rc) return rc;
  *map = volBitmap;
  *sectsPerUnit = sectsPerClust;
  *units = static_cast<uint32_t>(totalClusters);
  // The partition's size in whole clusters, which can differ from the volume's own cluster count.
  if (unitsOpt) *unitsOpt = partition ? partition->ulSize / sectsPerClust : 0;
  return 0;
}

// Prepares a move in a fixed order: the old bad clusters leave the bitmap, those inside the target
// join the list, and then each listed sector is tested against the clusters still in use. Sectors
// in the list count from the start of the disk. The outputs may be filled in even when a later
// step fails, so the result must be checked first.
int NTFS_VOLUME::BeginMove(STATE_MAP** map, BAD_SECT_LIST* list, partition_info_tag* target, uint32_t* sectsPerUnit,
                           uint32_t* units) {
  dprintf("\nNTFS_VOLUME::BeginMove ...");
  if (!map || !target || !sectsPerUnit || !units) return KSERR_BAD_ARGUMENT;
  if (!Mounted(this) || !partition) return KSERR_NOT_INITIALISED;
  // Two boot sectors that disagree leave the volume to a check.
  if (bootMismatch) return KSERR_NTFS_BOOT_BACKUP;
  NTFS_FRS* frs = nullptr;
  NTFS_ATTRIBUTE* bad = nullptr;
  int rc = ntfsOpenBad(this, &frs, &bad);
  if (rc) return rc;
  const uint64_t tFirst = target->ulStart, tEnd = tFirst + target->ulSavedSize;
  bool added = false;
  uint32_t guard = 0;
  for (const RUN_TAG* r = bad->runs; rc == 0 && r && guard < 0x1000000; r = r->next, ++guard) {
    if (!RealRun(r)) continue;
    rc = ntfsCheckBadRun(this, r);
    if (rc) break;
    // A bad cluster that the new place covers stays bad there: the clusters
    // of the run whose first sector lies in the target area.
    if (list && target->pDisk == partition->pDisk) {
      // The 64-bit copies keep the products and sums below from wrapping in 32 bits.
      const uint64_t base = partition->ulStart, spc = sectsPerClust;
      const uint64_t s0 = r->lcn * spc + base;
      // Both indexes round up to the first cluster that starts at or past a boundary. With 8
      // sectors per cluster and a run of 4 clusters from sector 180, a target from 190 to 204
      // gives i0 = 2 and i1 = 3: only the cluster at 196 is added.
      const uint64_t i0 = s0 >= tFirst ? 0 : (tFirst - s0 + spc - 1) / spc;
      const uint64_t i1 = s0 >= tEnd ? 0 : std::min<uint64_t>(r->len, (tEnd - s0 + spc - 1) / spc);
      if (i0 < i1) {
        rc = list->AddRange(static_cast<uint32_t>(s0 + i0 * spc), static_cast<uint32_t>((i1 - i0) * spc));
        added = true;
      }
    }
    // This must come before the test against the list, or an old bad cluster would count as data
    // to be placed.
    volBitmap->ClearRange(r->lcn, r->len);
    flags |= NTFS_VOL_BITMAP_CHANGED;
  }
  if (rc == 0 && list) {
    if (added) list->SortBadSects();
    for (uint32_t i = 0; i < list->GetCount(); ++i) {
      const uint32_t s = list->GetSect(i);
      if (s < tFirst) continue;
      // A cluster keeps its number in the move, so the distance from the target's start tells
      // which one will land on the sector: 20 sectors in, at 8 per cluster, is cluster 2. Sectors
      // beyond the last cluster do no harm to the data and are passed over.
      const uint64_t c = (s - tFirst) / sectsPerClust;
      if (c < totalClusters && volBitmap->IsSet(static_cast<uint32_t>(c))) {
        dprintf("NTFS_VOLUME::BeginMove: bad sector %lu under cluster %lu in use\n", static_cast<unsigned long>(s),
                static_cast<unsigned long>(c));
        rc = KSERR_BAD_SECTS_IN_AREA;
        break;
      }
    }
  }
  if (rc == 0) {
    *map = volBitmap;
    *sectsPerUnit = sectsPerClust;
    *units = static_cast<uint32_t>(totalClusters);
    rc = ReadBootBackupPos(target->ulSavedSize);
    if (rc == 0) VerifyMiddleBackup(target->ulSavedSize);
  }
  const int rc2 = CloseFrsAndAttribute(&frs, &bad);
  if (rc == 0) rc = rc2;
  dprintf("\nNTFS_VOLUME::BeginMove complete (ksRet == %d)", rc);
  return rc;
}

// Expects the partition to describe the new place already, since its start is what turns disk
// sectors into volume sectors.
int NTFS_VOLUME::EndMove(BAD_SECT_LIST* list) {
  dprintf("\nNTFS_VOLUME::EndMove ...");
  if (!Mounted(this) || !partition) return KSERR_NOT_INITIALISED;
  uint64_t had = 0;
  int rc = CountBadClusters(&had);
  BAD_SECT_LIST rel;
  const uint32_t start = partition->ulStart;
  const uint64_t sects = totalClusters * sectsPerClust;
  for (uint32_t i = 0; rc == 0 && list && i < list->GetCount(); ++i) {
    const uint32_t s = list->GetSect(i);
    // The first comparison keeps the subtraction from wrapping. With a start of 1000 and 800
    // sectors, 1016 becomes 16 and 1800 is left out.
    if (s >= start && s - start < sects) rc = rel.AddSectToList(s - start);
  }
  // $Bad is rebuilt for the new place: the old place's bad clusters are no
  // business of the volume any more.  Nothing to do when both are empty.
  if (rc == 0 && (had || rel.GetCount())) {
    // Clearing comes first because AddBadSectors keeps whatever runs it finds, which would carry
    // the old place's bad clusters along.
    rc = ClearBadSectors();
    if (rc == 0) rc = AddBadSectors(&rel);
  }
  if (rc == 0 && (flags & NTFS_VOL_BITMAP_CHANGED)) rc = WriteVolumeBitmap();
  // After a failed write the flag stays set, so the change is still known to be pending.
  if (rc == 0) flags &= ~NTFS_VOL_BITMAP_CHANGED;
  ksSeeIfRebootNeededAndSetFlag(kRebootVolumeMoved, partition);
  dprintf("\nNTFS_VOLUME::EndMove complete (ksRet == %d)", rc);
  return rc;
}

uint64_t NTFS_VOLUME::HeldBytes() const {
  uint64_t n = uint64_t{NTFS_CLUSTER_SLOTS} * clusterSize;
  if (mftBitmap) n += uint64_t{mftBitmap->ulWords} * 4;
  // EndMove writes the bitmap from a byte copy of it.
  if (volBitmap) n += uint64_t{volBitmap->ulWords} * 4;
  if (frsCache) n += frsCache->HeldBytes();
  return n;
}

void NTFS_VOLUME::ClearForbiddenRegions() {
  std::memset(forbidden, 0, sizeof forbidden);
  forbiddenCount = 0;
}

// Keeps the regions in ascending order and grows a neighbour where the new one touches it: 15 to
// 20 added to 10 to 15 gives 10 to 20. It does not look for overlaps, so callers must pass
// separate ranges. The pointer leads into the array, and a later insertion may shift another
// region into that slot. Null means not mounted or full.
RUN_LIST_TAG* NTFS_VOLUME::AddForbiddenRegion(uint32_t start, uint32_t count) {
  if (!(flags & NTFS_VOL_MOUNTED)) return nullptr;
  constexpr uint32_t kMax = NTFS_FORBIDDEN_SLOTS - 1;
  for (uint32_t i = 0; i < forbiddenCount; ++i) {
    RUN_LIST_TAG& f = forbidden[i];
    if (f.count && uint64_t{f.start} + f.count == start) {
      f.count += count;
      return &f;
    }
    if (f.start > start) {
      if (uint64_t{start} + count == f.start) {
        f.start = start;
        f.count += count;
        return &f;
      }
      if (forbiddenCount >= kMax) return nullptr;
      // Copying from the end backwards keeps each entry from being overwritten before it has
      // moved.
      for (uint32_t j = forbiddenCount; j > i; --j) forbidden[j] = forbidden[j - 1];
      forbidden[i] = {start, count};
      ++forbiddenCount;
      return &forbidden[i];
    }
  }
  if (forbiddenCount >= kMax) return nullptr;
  forbidden[forbiddenCount] = {start, count};
  return &forbidden[forbiddenCount++];
}

// Returns the first region that shares a cluster with the range, whose end is exclusive: 5 to 10
// does not touch a region that starts at 10.
const RUN_LIST_TAG* NTFS_VOLUME::IsForbiddenRegion(uint32_t start, uint32_t end) const {
  if (!(flags & NTFS_VOL_MOUNTED) || start == NTFS_LCN_NEGATIVE || start == NTFS_LCN_SPARSE) return nullptr;
  for (uint32_t i = 0; i < forbiddenCount; ++i) {
    const RUN_LIST_TAG& f = forbidden[i];
    if (!f.count) continue;
    const uint64_t fe = uint64_t{f.start} + f.count;
    auto in = [&](uint64_t x) { return x >= f.start && x < fe; };
    // The first test misses a region that begins before the range, such as 10 to 40 around 20 to
    // 30; the other two catch it. An end of 0 is kept from wrapping to a huge number.
    if ((f.start >= start && f.start < end) || in(start) || (end > 0 && in(uint64_t{end} - 1))) return &f;
  }
  return nullptr;
}

// Returns 1 as soon as a used cluster is found in a region, and 0 when the volume is not mounted.
int NTFS_VOLUME::ForbiddenNotEmpty() const {
  if (!Mounted(this)) return 0;
  for (uint32_t i = 0; i < forbiddenCount; ++i) {
    const RUN_LIST_TAG& f = forbidden[i];
    if (!f.count) continue;
    const uint64_t fe = uint64_t{f.start} + f.count;
    // A region may reach past the bitmap, so the search stops at the bitmap's capacity.
    const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(fe, volBitmap->GetUnitCapacity()));
    if (f.start < limit && volBitmap->GetNextSet(f.start, limit) != STATE_MAP_NONE) return 1;
  }
  return 0;
}

// Trims a range to a part outside the first region it meets. Direction 1 keeps what follows the
// region, other values what precedes it: 10 to 50 around a region 20 to 30 becomes 30 to 50 or 10
// to 20. Equal start and end mean nothing is left. It returns after one region, so the rest may
// still meet a later one.
void NTFS_VOLUME::SkipForbiddenRegion(uint32_t* start, uint32_t* end, int direction) const {
  const uint32_t s = *start, e = *end;
  for (uint32_t i = 0; i < forbiddenCount; ++i) {
    const RUN_LIST_TAG& f = forbidden[i];
    if (!f.count) continue;
    const uint32_t fs = f.start;
    const uint32_t fe = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{fs} + f.count, 0xFFFFFFFFu));
    if (s >= fs && s < fe) {
      if (direction == 1) {
        *start = fe;
        if (fe >= e) *start = *end = fs;
      } else {
        *start = *end = fe;
      }
      return;
    }
    // Here the range starts before the region and ends inside it, so only the front part is usable
    // in either direction.
    if (e > fs && e < fe) {
      *end = fs;
      return;
    }
    if (fs > s && fs < e) {
      if (direction == 1) {
        *start = fe;
        if (fe >= e) *start = *end = fs;
      } else {
        *end = fs;
      }
      return;
    }
  }
}

VOLUME_BASE* ntfsMakeVolume(partition_info_tag* pi) { return new NTFS_VOLUME(pi); }
