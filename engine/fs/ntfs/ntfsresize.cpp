// Resizing an NTFS volume in place at its end.  Shrinking forbids the
// clusters that go and moves every run out of them; growing first takes the
// partition's new sectors.  Both rebuild the volume bitmap for the new
// cluster count, size $Bad to it, place the boot sector's backup outside the
// clusters and refresh the MFT mirror.
//
// A shrink that cannot empty the clusters that go leaves the volume at its
// old size: $Bad and the bitmap keep their old lengths (the bitmap is cut
// only once the runs are out), and no backup boot sector is written where a
// cluster of the volume may lie.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/progress.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfsfrs.h"
#include "engine/fs/ntfs/ntfsmove.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/fs/ntfs/ntfsvol.h"

namespace {

constexpr const char* kName = "NTFS Resize";
constexpr uint32_t kMinBootBytes = 8192;
// A shrink leaves at least this many clusters free.
constexpr int64_t kMinFreeClusters = 2048;
// A bitmap placed before the middle cluster must not start below this one.
constexpr uint32_t kMinBitmapLcn = 32;
// The partition's type while the volume's structures disagree.
constexpr uint8_t kInProgressType = 0x3C;

constexpr uint32_t kTextReading = 664;       // "Reading data"
constexpr uint32_t kTextBadSectors = 632;    // "Checking for bad sectors"
constexpr uint32_t kTextClearing = 639;      // "Clearing truncated partition"
constexpr uint32_t kTextChanging = 631;      // "Changing structures"
constexpr uint32_t kTextWriting = 666;       // "Writing data"

constexpr uint32_t kErrors = 100;
constexpr uint32_t kUnfixed = 1;
constexpr uint32_t kSeverity = 96;

enum BitmapPlan { kKeep = 0, kExtend = 1, kTruncate = 2, kRelocate = 3 };

int Traced(const char* tag, int rc) {
  if (rc) dprintf("%s: [%s] error %d\n", kName, tag, rc);
  return rc;
}

void SetupErrors() {
  if (G_pErrorList) G_pErrorList->SetupErrorList(kErrors, kUnfixed, kSeverity);
}

bool Real(const RUN_TAG* r) { return r && r->len && r->lcn != NTFS_LCN_NEGATIVE && r->lcn != NTFS_LCN_SPARSE; }

// The first real run touching a forbidden region; null when none.
RUN_TAG* FirstForbidden(NTFS_ATTRIBUTE* attr, NTFS_VOLUME* vol) {
  uint32_t guard = 0;
  for (RUN_TAG* r = attr->runs; r && guard < 0x1000000; r = r->next, ++guard)
    if (Real(r) && vol->IsForbiddenRegion(r->lcn, static_cast<uint32_t>(std::min<uint64_t>(
                                                      uint64_t{r->lcn} + r->len, 0xFFFFFFFFu))))
      return r;
  return nullptr;
}

// An attribute worth a look for runs: (type, name) of a non-resident header
// in the record, or of a list entry whose first segment lies elsewhere.
struct AttrKey {
  uint32_t type = 0;
  std::vector<uint16_t> name;
};

int CollectAttributes(NTFS_FRS* frs, std::vector<AttrKey>* out) {
  uint8_t* hdr = nullptr;
  int rc = frs->GetFirstAttr(&hdr);
  // Every step moves on inside a record already checked by TestFrs.
  for (uint32_t guard = 0; rc == 0 && hdr && guard < 4096; ++guard) {
    const uint32_t type = get_le32(hdr, ATTR_TYPE);
    if (type == NTFS_ATTRIBUTE_LIST) {
      // A long list keeps its entries in clusters of its own: they move too.
      if (hdr[ATTR_NONRES]) out->push_back(AttrKey{NTFS_ATTRIBUTE_LIST, {}});
      uint8_t* e = nullptr;
      int lr = (frs->flags & FRS_F_LIST_LOADED) ? 0 : frs->GetAttributeList();
      if (lr == 0) lr = frs->GetFirstAttrListEntry(&e);
      for (uint32_t g2 = 0; lr == 0 && e && g2 < 65536; ++g2) {
        uint32_t rec = 0;
        if (ntfsRefToFrs(e + ALE_REF, &rec) == 0 && rec != frs->number && get_le64(e, ALE_LOWEST_VCN) == 0) {
          AttrKey k;
          k.type = get_le32(e, ALE_TYPE);
          for (uint32_t i = 0; i < e[ALE_NAME_LEN]; ++i) k.name.push_back(get_le16(e + e[ALE_NAME_OFS], 2 * i));
          out->push_back(std::move(k));
        }
        lr = frs->GetNextAttrListEntry(&e);
      }
    } else if (hdr[ATTR_NONRES]) {
      AttrKey k;
      k.type = type;
      const uint8_t* n = hdr + get_le16(hdr, ATTR_NAME_OFS);
      for (uint32_t i = 0; i < hdr[ATTR_NAME_LEN]; ++i) k.name.push_back(get_le16(n, 2 * i));
      out->push_back(std::move(k));
    }
    rc = frs->GetNextAttr(&hdr);
  }
  return 0;
}

}  // namespace

int ntsizeMoveRuns(NTFS_ATTRIBUTE* attr, int* moved) {
  if (!(attr->flags & ATTR_F_NONRES)) return 0;
  NTFS_VOLUME* vol = attr->frs->vol;
  // Each move takes one run out of the regions (or fails): bounded by the
  // runs there are.
  const uint32_t bound = 2 * ntfsCountRuns(attr->runs) + 64;
  for (uint32_t i = 0; i < bound; ++i) {
    RUN_TAG* r = FirstForbidden(attr, vol);
    if (!r) return 0;
    const int rc = attr->MoveRun(r, 0);
    if (rc) return rc;
    *moved = 1;
  }
  return FirstForbidden(attr, vol) ? KSERR_NTFS_RUN_NOT_PLACED : 0;
}

int ntsizeVacate(NTFS_VOLUME* vol, PROGRESS* progress, uint32_t start, uint32_t end) {
  if (!vol->ForbiddenNotEmpty()) return 0;
  const uint32_t records = vol->GetMftRecords();
  const uint32_t step = end > start ? records / (end - start) : 0;
  int rc = 0;
  for (uint32_t i = 0; rc == 0 && i < records; ++i) {
    if (progress && step && i % step == 0) progress->Update(std::min(end, start + i / step), 0);
    if (!vol->mftBitmap->IsSet(i)) continue;
    // $Boot's clusters are fixed from cluster 0; $Bad's are the bad ones.
    if (i == NTFS_BOOT_FRS || i == NTFS_BADCLUS_FRS) continue;
    NTFS_FRS* frs = nullptr;
    rc = vol->OpenFrs(i, NTFS_FRS_READ | NTFS_FRS_ALLOW_EXT, &frs);
    if (rc) break;
    if ((frs->flags & FRS_F_IN_USE) && !(frs->flags & FRS_F_EXTENSION)) {
      std::vector<AttrKey> keys;
      try {
        CollectAttributes(frs, &keys);
      } catch (const std::bad_alloc&) {
        rc = KSERR_NO_MEMORY;
      }
      for (const AttrKey& k : keys) {
        if (rc) break;
        NTFS_ATTRIBUTE* a = nullptr;
        rc = frs->OpenAttribute(NTFS_FORM_ANY, k.type, static_cast<uint32_t>(k.name.size()), k.name.data(),
                                NTFS_ANY_INSTANCE, 0, &a);
        if (rc) break;
        int moved = 0;
        rc = ntsizeMoveRuns(a, &moved);
        // What moved is written while the attribute is open, also after a
        // later failure: the record then names the new places, whose copies
        // are complete, and the old places are given back.
        if (moved) {
          const int rc2 = frs->Write();
          if (rc == 0) rc = rc2;
        }
        const int rc2 = frs->CloseAttribute(&a);
        if (rc == 0) rc = rc2;
      }
    }
    const int rc2 = vol->CloseFrs(&frs);
    if (rc == 0) rc = rc2;
    if (rc) dprintf("ntsizeVacate: record %lu: error %d\n", static_cast<unsigned long>(i), rc);
  }
  if (rc == 0 && vol->ForbiddenNotEmpty()) rc = KSERR_NTFS_RUN_NOT_PLACED;
  if (vol->flags & NTFS_VOL_MFT_BITMAP_CHANGED) {
    const int rc2 = vol->WriteMftBitmap();
    if (rc == 0) rc = rc2;
  }
  return rc;
}

namespace {

// One resize: the quantities and the objects every step shares.
class NtfsResizer {
 public:
  NtfsResizer(partition_info_tag* pi, uint32_t newSize, uint32_t mode) : pi_(pi), newSize_(newSize), mode_(mode) {}
  ~NtfsResizer() { Release(); }
  int Run();

 private:
  int Plan();
  int Grow(PROGRESS* inner, bool* resized);
  int Shrink(PROGRESS* inner);
  int WriteBitmap(bool newSize);
  // Puts the middle cluster of a partition of `partSects` sectors back into
  // $Boot; the copy is written at partSects / 2 then.
  int AddCenterBackup(uint32_t partSects);
  int WriteBoot(bool resized);
  void Release();

  partition_info_tag* pi_;
  uint32_t newSize_, mode_;
  uint32_t oldSize_ = 0;
  std::unique_ptr<NTFS_VOLUME> vol_;
  uint32_t spc_ = 0, cs_ = 0;
  uint32_t O_ = 0, N_ = 0, S_ = 0, half_ = 0;
  uint32_t oldBm_ = 0, newBits_ = 0, newBytes_ = 0, newBm_ = 0;
  bool grow_ = false, center_ = false;
  bool centerPlaced_ = false;
  uint32_t centerSector_ = 0;
  BitmapPlan plan_ = kKeep;
  RUN_TAG reserved_{};
  NTFS_FRS* badFrs_ = nullptr;
  NTFS_ATTRIBUTE* bad_ = nullptr;
  BAD_SECT_LIST found_;    // bad sectors of the added area (partition-relative)
  BAD_SECT_LIST tailBad_;  // $Bad's sectors in the clusters a shrink cuts
  std::unique_ptr<PROGRESS> outer_, inner_;
};

void NtfsResizer::Release() {
  inner_.reset();
  if (outer_) outer_->EnableCancel();
  outer_.reset();
  if (vol_) {
    if (bad_ || badFrs_) vol_->CloseFrsAndAttribute(&badFrs_, &bad_);
    vol_->UnInit();
    vol_.reset();
  }
}

int NtfsResizer::Plan() {
  NTFS_VOLUME* v = vol_.get();
  NTFS_ATTRIBUTE* bm = v->bitmapData;
  if (!bm || !(bm->flags & ATTR_F_NONRES)) return Traced("IBITM02", KSERR_NTFS_MUST_BE_NONRESIDENT);
  oldBm_ = v->SizeInClusts(ntfsRound64(O_) / 8);
  newBits_ = ntfsRound64(N_);
  newBytes_ = newBits_ / 8;
  newBm_ = v->SizeInClusts(newBytes_);
  if (!Real(bm->runs)) return Traced(grow_ ? "IBITM05" : "IBITM04", KSERR_NTFS_ATTR_POSITION);
  const uint32_t lcn = bm->runs->lcn;
  STATE_MAP* map = v->volBitmap;
  if (!grow_) {
    const int64_t left = int64_t{v->freeClusters} + N_ - O_;
    if (left < kMinFreeClusters) return Traced("IBITM03", KSERR_NO_SPACE_TO_SHRINK);
    if (!v->AddForbiddenRegion(N_, O_ - N_) || !v->AddForbiddenRegion(half_, 1))
      return Traced("IBITM03", KSERR_NTFS_TOO_MANY_FRS);
    if (v->IsForbiddenRegion(lcn, lcn + newBm_) || uint64_t{lcn} + newBm_ > N_)
      plan_ = kRelocate;
    else
      plan_ = newBm_ < oldBm_ ? kTruncate : kKeep;
  } else {
    map->ClearRange(O_, N_ - O_);
    if (newBits_ > N_) map->SetRange(N_, newBits_ - N_);
    if (!v->AddForbiddenRegion(half_, 1)) return Traced("IBITM05", KSERR_NTFS_TOO_MANY_FRS);
    const uint32_t r = bm->runs->len;
    if (v->IsForbiddenRegion(lcn, lcn + newBm_)) {
      plan_ = kRelocate;
    } else if (newBm_ <= oldBm_) {
      plan_ = kKeep;
    } else if (!bm->runs->next && r >= oldBm_ && uint64_t{lcn} + newBm_ <= N_ &&
               map->GetNextSet(lcn + oldBm_, lcn + newBm_) == STATE_MAP_NONE) {
      plan_ = kExtend;
      reserved_ = {nullptr, nullptr, lcn + oldBm_, newBm_ - oldBm_};
      if (!v->AddForbiddenRegion(reserved_.lcn, reserved_.len)) return Traced("IBITM05", KSERR_NTFS_TOO_MANY_FRS);
    } else {
      plan_ = kRelocate;
    }
  }
  if (plan_ == kRelocate) {
    RUN_TAG* found = nullptr;
    if (bm->FindFreeClusts(newBm_, nullptr, 1, &found) == 0 && found) {
      reserved_ = {nullptr, nullptr, found->lcn, newBm_};
      ntfsDestroyList(&found);
    } else {
      // Before the middle cluster; the vacating empties it.
      if (half_ < newBm_ || half_ - newBm_ < kMinBitmapLcn) return Traced("IBITM06", KSERR_NTFS_NO_CONTIGUOUS_SPACE);
      reserved_ = {nullptr, nullptr, half_ - newBm_, newBm_};
    }
    if (!v->AddForbiddenRegion(reserved_.lcn, reserved_.len)) return Traced("IBITM06", KSERR_NTFS_TOO_MANY_FRS);
  }
  dprintf("%s: %lu to %lu clusters, bitmap plan %d\n", kName, static_cast<unsigned long>(O_),
          static_cast<unsigned long>(N_), static_cast<int>(plan_));
  return 0;
}

// The bitmap's runs and size for the cluster count in force, then its bytes
// from the cluster map and record 6.
int NtfsResizer::WriteBitmap(bool resized) {
  NTFS_VOLUME* v = vol_.get();
  NTFS_ATTRIBUTE* bm = v->bitmapData;
  int rc = 0;
  if (resized) {
    if (plan_ == kTruncate) rc = Traced("SBITM01", bm->TruncateNonresident(newBm_));
    if (plan_ == kRelocate) {
      rc = Traced(grow_ ? "LBITM01" : "SBITM01", bm->TruncateNonresident(0));
      if (rc == 0) rc = Traced(grow_ ? "LBITM01" : "SBITM01", bm->AddRun(reserved_.lcn, reserved_.len));
    }
    if (plan_ == kExtend) rc = Traced("LBITM01", bm->AddRun(reserved_.lcn, reserved_.len));
    if (rc == 0)
      rc = Traced(grow_ ? "LBITM02" : "SBITM02",
                  bm->SetAttributeSize(newBytes_, uint64_t{newBm_} * cs_, newBytes_, plan_ != kKeep, 0));
    v->totalClusters = N_;
  }
  // The bits past the last cluster, up to the bitmap's 64-bit end, read as
  // in use.
  const uint32_t n = resized ? N_ : O_;
  v->volBitmap->SetRange(n, ntfsRound64(n) - n);
  if (rc == 0) rc = Traced(grow_ ? "LBITM03" : "SBITM03", v->WriteVolumeBitmap());
  if (rc == 0) rc = Traced(grow_ ? "LBITM04" : "SBITM04", v->bitmapFrs->Write());
  return rc;
}

// The cluster of the middle backup goes back into $Boot.
int NtfsResizer::AddCenterBackup(uint32_t partSects) {
  const uint32_t cluster = (partSects / spc_) / 2;
  const uint32_t bootBytes = std::max(kMinBootBytes, cs_);
  NTFS_FRS* f = nullptr;
  NTFS_ATTRIBUTE* a = nullptr;
  int rc = Traced("LBOOT01", vol_->OpenFrsAndAttribute(NTFS_BOOT_FRS, NTFS_DATA, 0, nullptr, &f, &a));
  if (rc) return rc;
  rc = Traced("LBOOT01", a->AddRun(cluster, 1));
  if (rc == 0) rc = Traced("LBOOT02", a->SetAttributeSize(bootBytes + cs_, bootBytes + cs_, bootBytes + cs_, 1, 0));
  if (rc == 0) rc = Traced("LBOOT03", f->Write());
  const int rc2 = vol_->CloseFrsAndAttribute(&f, &a);
  if (rc == 0 && rc2 == 0) {
    centerPlaced_ = true;
    centerSector_ = partSects / 2;
  }
  return rc ? rc : rc2;
}

int NtfsResizer::Grow(PROGRESS* inner, bool* resized) {
  NTFS_VOLUME* v = vol_.get();
  *resized = false;
  // The clusters the bitmap and the middle copy will take are emptied first,
  // into the old clusters only: should that fail, the volume keeps its old
  // size (in the grown partition) and nothing names a new cluster.
  inner->Update(30, 0);
  v->clusterLimit = O_;
  int rc = Traced("LMOVE01", ntsizeVacate(v, inner, 30, 60));
  if (rc) {
    const int rc2 = WriteBitmap(false);
    (void)rc2;
    return rc;
  }
  *resized = true;
  v->totalClusters = N_;
  v->clusterLimit = N_;
  inner->Update(60, 0);
  uint32_t c = static_cast<uint32_t>(bad_->GetAllocatedLength() / cs_);
  if (c > N_) c = N_;
  rc = Traced("LBADC01", v->AddBadClusters(bad_, c, N_, &found_));
  uint64_t badCount = 0;
  if (rc == 0) rc = Traced("LBADC06", v->CountBadClusters(&badCount));
  if (rc == 0)
    rc = Traced("LBADC07", bad_->SetAttributeSize(uint64_t{N_} * cs_, uint64_t{N_} * cs_, badCount * cs_, 1, 0));
  if (rc == 0) rc = Traced("LBADC08", badFrs_->Write());
  inner->Update(81, 0);
  if (rc == 0 && center_) rc = AddCenterBackup(newSize_);
  inner->Update(90, 0);
  const int rc2 = WriteBitmap(true);
  return rc ? rc : rc2;
}

int NtfsResizer::Shrink(PROGRESS* inner) {
  NTFS_VOLUME* v = vol_.get();
  // $Bad ends with the volume; its bad clusters past the end are kept aside
  // for a shrink that does not come off.
  const uint64_t badClusters = bad_->GetAllocatedLength() / cs_;
  int rc = 0;
  if (badClusters > N_) {
    uint32_t guard = 0;
    for (const RUN_TAG* r = bad_->runs; rc == 0 && r && guard < 0x1000000; r = r->next, ++guard) {
      if (!Real(r) || uint64_t{r->lcn} + r->len <= N_) continue;
      rc = ntfsCheckBadRun(v, r);
      const uint64_t first = std::max<uint64_t>(r->lcn, N_), end = uint64_t{r->lcn} + r->len;
      if (rc == 0)
        rc = tailBad_.AddRange(static_cast<uint32_t>(first * spc_), static_cast<uint32_t>((end - first) * spc_));
    }
    if (rc == 0) rc = Traced("SBADC01", bad_->TruncateNonresident(N_));
    if (rc == 0) rc = Traced("SBADC02", bad_->SetAttributeSize(uint64_t{N_} * cs_, uint64_t{N_} * cs_, 0, 1, 0));
    if (rc == 0) rc = Traced("SBADC03", badFrs_->Write());
  }
  inner->Update(40, 0);
  if (rc == 0) rc = Traced("SCLR101", ntsizeVacate(v, inner, 40, 80));
  inner->Update(81, 0);
  if (rc == 0 && center_) rc = AddCenterBackup(newSize_);
  // The table entry shrinks before the volume's structures say so.
  if (rc == 0) rc = Traced("SSETP01", ksResizePartition(pi_, newSize_));
  if (rc && badClusters > N_) {
    // Back to the old length, the cut bad clusters with it.
    int back = Traced("SBADC01", v->AddBadClusters(bad_, N_, badClusters, &tailBad_));
    if (back == 0)
      back = Traced("SBADC02", bad_->SetAttributeSize(badClusters * cs_, badClusters * cs_, 0, 1, 0));
    if (back == 0) back = Traced("SBADC03", badFrs_->Write());
  }
  inner->Update(85, 0);
  if (rc == 0 && newBits_ > N_) v->volBitmap->SetRange(N_, newBits_ - N_);
  const int rc2 = WriteBitmap(rc == 0);
  inner->Update(90, 0);
  return rc ? rc : rc2;
}

int NtfsResizer::WriteBoot(bool resized) {
  NTFS_VOLUME* v = vol_.get();
  NTFS_FRS* mirr = nullptr;
  NTFS_ATTRIBUTE* mirrData = nullptr;
  int rc = Traced("BOOT102", v->mftFrs->Write());
  if (rc == 0 && !Real(v->mftData->runs)) rc = Traced("BOOT103", KSERR_NTFS_ATTR_POSITION);
  if (rc == 0) rc = Traced("BOOT105", v->OpenFrsAndAttribute(NTFS_MFTMIRR_FRS, NTFS_DATA, 0, nullptr, &mirr, &mirrData));
  if (rc == 0 && !Real(mirrData->runs)) rc = Traced("BOOT104", KSERR_NTFS_ATTR_POSITION);
  if (rc) {
    v->CloseFrsAndAttribute(&mirr, &mirrData);
    return rc;
  }
  const uint32_t m = v->mftData->runs->lcn, mm = mirrData->runs->lcn;
  rc = Traced("BOOT104", v->CloseFrsAndAttribute(&mirr, &mirrData));
  uint8_t* boot = v->boot;
  if (resized) put_le64(boot, NTFS_BS_TOTAL_SECTS, S_);
  put_le64(boot, NTFS_BS_MFT_LCN, m);
  put_le64(boot, NTFS_BS_MIRR_LCN, mm);
  if (rc == 0) rc = Traced("BOOT106", ksLogWrite(v->handle, 0, boot, 1));
  // The backup: in the middle cluster $Boot owns, else in the last sector
  // when no cluster covers it; nowhere else.
  const uint32_t size = pi_->ulSize;
  const uint64_t clustered = v->totalClusters * spc_;
  if (rc == 0) {
    uint32_t at = 0;
    bool put = false;
    if (centerPlaced_) {
      at = centerSector_;
      put = true;
    } else if (clustered < size) {
      at = size - 1;
      put = true;
    }
    if (put) rc = Traced("BOOT201", ksLogWrite(v->handle, at, boot, 1));
  }
  if (rc == 0) rc = Traced("RMIRR03", v->WriteMftMirror());
  return rc;
}

int NtfsResizer::Run() {
  outer_.reset(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
  if (!outer_) return KSERR_NO_MEMORY_TO_COMPLETE;
  outer_->SetRange(0, 30);
  SetupErrors();
  if (!(pi_->ulFlags & PI_CAN_RESIZE)) return KSERR_NTFS_TOO_FRAGMENTED;
  outer_->SetRange(30, 35);
  inner_.reset(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
  if (!inner_) return KSERR_NO_MEMORY_TO_COMPLETE;
  inner_->SetText(kTextReading);
  oldSize_ = pi_->ulSize;
  pi_->ulSavedSize = newSize_;
  dprintf("%s: Resizing from %lu to %lu sectors\n", kName, static_cast<unsigned long>(oldSize_),
          static_cast<unsigned long>(newSize_));
  vol_.reset(new NTFS_VOLUME(pi_));
  if (!vol_) return Traced("INIT101", KSERR_NO_MEMORY_TO_COMPLETE);
  NTFS_VOLUME* v = vol_.get();
  int rc = Traced("INIT102", v->Init());
  if (rc) return rc;
  // Two boot sectors that disagree: which one is right is the check's
  // question, and the resize would write the primary over the backup.
  if (v->bootMismatch) return Traced("INIT103", KSERR_NTFS_BOOT_BACKUP);
  if ((rc = inner_->Update(20, 0)) != 0) return rc;
  dprintf("%s: Checking for backup Boot record at center of partition\n", kName);
  rc = Traced("INIT102", v->ReadBootBackupPos(oldSize_));
  if (rc) return rc;
  v->VerifyMiddleBackup(oldSize_);
  if ((rc = inner_->Update(40, 0)) != 0) return rc;

  spc_ = v->sectsPerClust;
  cs_ = v->clusterSize;
  center_ = v->middleBackup != NTFS_BACKUP_NONE;
  if (v->totalClusters > 0xFFFFFFFFu || newSize_ < 2) return KSERR_BAD_ARGUMENT;
  O_ = static_cast<uint32_t>(v->totalClusters);
  // Without a middle copy the last sector keeps the backup, also on a volume
  // that had none.
  S_ = center_ ? newSize_ : newSize_ - 1;
  N_ = S_ / spc_;
  half_ = (newSize_ / spc_) / 2;
  if (N_ == O_) return 0;
  grow_ = N_ > O_;

  rc = Traced("IBITM01", v->Init(std::max(N_, O_), 0, 1));
  if (rc) return rc;
  v->clusterLimit = N_;
  rc = Plan();
  if (rc) return rc;
  inner_->Update(80, 0);
  rc = Traced("IBADC01", ntfsOpenBad(v, &badFrs_, &bad_));
  if (rc) return rc;
  inner_->Update(90, 0);
  inner_.reset();

  outer_->SetRange(35, 45);
  if (grow_ && (mode_ & 1)) {
    // The added sectors are tested through the partition at its new size.
    const uint32_t keep = pi_->ulSize;
    pi_->ulSize = newSize_;
    rc = found_.TestSects(v->handle, oldSize_, newSize_ - oldSize_, kTextBadSectors, BAD_SECT_NO_LIMIT);
    pi_->ulSize = keep;
    if (rc) return Traced("IBADC02", rc);
    found_.SortBadSects();
  }
  if ((rc = outer_->Update(100, 0)) != 0) return rc;

  outer_->SetRange(45, 65);
  // From the first change on, the partition carries the in-progress type: a
  // cut leaves it marked, never a half-changed volume under its own type.
  // It gets its type back once the volume is whole again, at either size.
  const bool marked = (pi_->ulFlags & PI_IN_PROGRESS_TYPE) != 0;
  rc = Traced("TYPE01", ksChangePartType(pi_, kInProgressType, FS_DAZIZE));
  if (rc) return rc;
  auto unmark = [&](int status) {
    if (marked) return status;
    const int rc2 = Traced("TYPE02", ksChangePartType(pi_, pi_->ucType, pi_->ucFsType));
    return status ? status : rc2;
  };
  // A growing volume needs its sectors before anything changes: when the
  // table refuses them the volume stays as it is.
  if (grow_) {
    rc = Traced("LSETP01", ksResizePartition(pi_, newSize_));
    if (rc) return unmark(rc);
  }
  inner_.reset(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
  if (!inner_) return unmark(KSERR_NO_MEMORY_TO_COMPLETE);
  inner_->SetText(grow_ ? kTextChanging : kTextClearing);
  outer_->DisableCancel();

  // The old middle cluster leaves $Boot; the new one joins it once free.
  if (center_) {
    const uint32_t bootBytes = std::max(kMinBootBytes, cs_);
    NTFS_FRS* f = nullptr;
    NTFS_ATTRIBUTE* a = nullptr;
    rc = Traced("OBOOT101", v->OpenFrsAndAttribute(NTFS_BOOT_FRS, NTFS_DATA, 0, nullptr, &f, &a));
    if (rc == 0 && a->GetDataSize() > bootBytes) {
      rc = Traced("CBOOT01", a->TruncateNonresident(bootBytes / cs_));
      if (rc == 0) rc = Traced("CBOOT02", a->SetAttributeSize(bootBytes, bootBytes, bootBytes, 1, 0));
      if (rc == 0) rc = Traced("CBOOT03", f->Write());
    }
    const int rc2 = v->CloseFrsAndAttribute(&f, &a);
    if (rc == 0) rc = rc2;
    if (rc) return rc;
  }
  inner_->Update(20, 0);

  bool resized = false;
  int result;
  if (grow_) {
    result = Grow(inner_.get(), &resized);
  } else {
    result = Shrink(inner_.get());
    resized = result == 0;
  }
  // A resize that did not come off keeps its middle copy where it was,
  // when nothing took that cluster meanwhile.
  if (!resized && center_ && v->volBitmap->IsClear((oldSize_ / spc_) / 2) && AddCenterBackup(oldSize_) == 0)
    v->WriteVolumeBitmap();
  inner_.reset();
  outer_->SetRange(65, 70);
  inner_.reset(new PROGRESS(UIBRIDGE_CANCEL_REFUSED));
  if (inner_) inner_->SetText(kTextWriting);
  if (!resized) v->totalClusters = O_;
  rc = WriteBoot(resized);
  // The boot sector and the mirror now describe a whole volume when the
  // resize came off, or when it kept the old size in a partition that still
  // holds it; anything else (or a failed write among them) stays marked.
  const bool whole = result == 0 || (!resized && (grow_ || pi_->ulSize == oldSize_));
  if (rc == 0 && whole) rc = unmark(0);
  if (result) return result;
  if (rc) return rc;
  SetupErrors();
  return 0;
}

}  // namespace

int ntfsResize(partition_info_tag* pi, uint32_t newSize, uint32_t mode) {
  dprintf("\nntfsResize ...");
  if (!pi) return KSERR_BAD_ARGUMENT;
  int rc;
  {
    NtfsResizer r(pi, newSize, mode);
    rc = r.Run();
  }
  dprintf("\nntfsResize complete (ksRet == %d)", rc);
  return rc;
}
