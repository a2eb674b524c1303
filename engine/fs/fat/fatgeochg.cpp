// The cluster-size, FAT-type and size change of a FAT volume in place, and
// the table of sizes every cluster size and kind allows.
//
// Phase 1 moves data under the old geometry until every file sits where the
// new one expects it; it can be abandoned at any point (the executor's moves
// are complete moves).  Phase 2 marks the partition 0x3C and rewrites the
// structures; phase 3 gives the partition its size and final type.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/files/cpcvt.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/disks/kscheck2.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/os/ntdiskinfo.h"
#include "engine/core/os/oslayer.h"
#include "engine/fs/fat/fatalign.h"
#include "engine/fs/fat/fatdir.h"
#include "engine/fs/fat/fatea.h"
#include "engine/fs/fat/fatlimits.h"
#include "engine/fs/fat/fatresize.h"
#include "engine/fs/fat/fattable.h"
#include "engine/fs/fat/fatvol.h"

namespace {

constexpr int kNotifyGeometry = 9;

bool IsPow2(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

int Logged(const char* name, int rc) {
  dprintf("\n%s complete (ksRet == %lu)", name, static_cast<unsigned long>(static_cast<uint32_t>(rc)));
  return rc;
}

constexpr uint8_t kBootFileAttr = FAT_ATTR_READONLY | FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM | FAT_ATTR_ARCHIVE;

int BootFileFailed(int rc) {
  dprintf("Unable to create or open backup boot sector file\r\n");
  return rc;
}

// A FAT12/16 volume about to become FAT32 keeps its boot sector in a root
// file, so that a change back can boot as it did (an existing file is
// written again).
int SaveFat16BootSect(FAT_VOLUME* vol) {
  const uint32_t bps = vol->fatVars->bytesPerSect;
  std::vector<uint8_t> sect(bps);
  // A change cut off after the root became a chain saved the sector before
  // it; the fixed root now holds only the marker, and nothing may join it.
  int rc = ksFatRead(vol->handle, vol->fatVars->FirstRootSect(), sect.data(), 1);
  if (rc != 0) return rc;
  if (FatDynRootOf(vol->fatVars, sect.data()) != 0) return 0;
  rc = vol->FileCreate(FAT_BOOTSECT_F16_NAME, kBootFileAttr);
  if (rc != 0 && rc != KSERR_FAT_FILE_EXISTS) return BootFileFailed(rc);
  FAT_FILE* f = nullptr;
  rc = vol->OpenFile(FAT_BOOTSECT_F16_PATH, &f, 0);
  if (rc != 0) return BootFileFailed(rc);
  std::unique_ptr<FAT_FILE> hold(f);
  rc = ksFatRead(vol->handle, 0, sect.data(), 1);
  if (rc == 0) rc = vol->Seek(f, 0);
  if (rc == 0) rc = vol->Write(f, sect.data(), bps);
  if (rc == 0) rc = vol->WriteFat(0);
  return rc;
}

// A FAT32 volume becoming FAT12/16 boots from the saved sector when there is
// one (`sect` stays empty without the file).
int LoadFat16BootSect(FAT_VOLUME* vol, std::vector<uint8_t>* sect) {
  const uint32_t bps = vol->fatVars->bytesPerSect;
  FAT_FILE* f = nullptr;
  int rc = vol->OpenFile(FAT_BOOTSECT_F16_NAME, &f, 0);
  if (rc == KSERR_FAT_FILE_NOT_FOUND) return 0;
  if (rc != 0) return BootFileFailed(rc);
  std::unique_ptr<FAT_FILE> hold(f);
  std::vector<uint8_t> s(bps);
  rc = vol->Seek(f, 0);
  if (rc == 0) rc = vol->Read(f, s.data(), bps);
  if (rc != 0) return BootFileFailed(rc);
  *sect = std::move(s);
  return 0;
}

}  // namespace

int FAT_VOLUME::ChangeGeometry(FAT_LIMITS* limits, int testSects) {
  dprintf("\nFAT_VOLUME::ChangeGeometry ...");
  if (!limits) return Logged("FAT_VOLUME::ChangeGeometry", KSERR_BAD_ARGUMENT);
  if (!partition || !fatVars || !fatVars->fatTable) return Logged("FAT_VOLUME::ChangeGeometry", KSERR_FAT_NOT_LOADED);
  FAT_VARS* v = fatVars;
  const uint32_t bps = v->bytesPerSect;
  const uint32_t scale = bps / 512;
  const uint32_t oldSpc = v->sectsPerClust;
  const uint32_t newSpc = limits->GetClustSize() / bps;
  const uint8_t newType = limits->GetFatType();
  const bool toFat32 = newType == FAT_TYPE_FAT32;
  const bool fromFat32 = v->fatType == FAT_TYPE_FAT32;
  const uint32_t newSize = limits->GetSize();
  if (!IsPow2(newSpc) || newSpc > 128 || uint64_t{newSpc} * bps > 65536 || newSize == 0 || scale == 0)
    return Logged("FAT_VOLUME::ChangeGeometry", KSERR_FAT_BAD_PARMS);
  if (fromFat32 && !toFat32 && v->rootClust == 0) return Logged("FAT_VOLUME::ChangeGeometry", KSERR_FAT_BAD_PARMS);

  // A size the partition table cannot take is refused now, not after the
  // structures were rewritten for it.
  if (newSize != partition->ulSize) {
    const disk_info_tag* disk = partition->pDisk;
    const uint64_t cyl = disk ? uint64_t{disk->usHeads} * disk->usSectsPerTrack : 0;
    if (cyl != 0 && (uint64_t{partition->ulStart} + newSize) % cyl != 0)
      return Logged("FAT_VOLUME::ChangeGeometry", KSERR_RESIZE_NOT_ALIGNED);
    if (newSize > partition->ulSize && partition->ulMaxSize != 0 && newSize > partition->ulMaxSize)
      return Logged("FAT_VOLUME::ChangeGeometry", KSERR_RESIZE_TOO_LARGE);
  }
  // The boot sector is rewritten from the record's label: a volume the
  // engine did not see as FAT (one marked in progress) has none there yet.
  if (partition->szLabel[0] == '\0') {
    char dos[12] = {};
    if (GetVolLabel(dos, sizeof dos) == 0 && std::strncmp(dos, "NO NAME", 7) != 0) {
      for (size_t n = std::strlen(dos); n > 0 && dos[n - 1] == ' '; --n) dos[n - 1] = '\0';
      cpcvt(CP_WIN, partition->szLabel, CP_DOS, dos, sizeof partition->szLabel);
      partition->szLabel[sizeof partition->szLabel - 1] = '\0';
    }
  }
  const uint32_t savedSize = partition->ulSize;
  bool restoreSize = true;
  bool locked = false;
  bool dynRoot = false;
  PROGRESS top(UIBRIDGE_CANCEL_ALLOWED);

  // The FAT on disk always follows the data: a volume whose FAT writes were
  // held gets its EA handles cleared as that course asks, and then every
  // write of the change goes through.
  if (fatWritesHeld) {
    const int r = ZeroEAs();
    if (r != 0) return Logged("FAT_VOLUME::ChangeGeometry", r);
    fatWritesHeld = 0;
  }

  int rc = 0;
  uint32_t offset = 0;
  if (newSpc > oldSpc) {
    rc = v->GenerateReverseFat();
    if (rc != 0) return Logged("FAT_VOLUME::ChangeGeometry", rc);
    offset = FindOptimumAlignment(newSpc);
    v->DestroyReverseFat();
  }

  std::unique_ptr<FAT_VARS> nv(new FAT_VARS);
  if (!nv) return Logged("FAT_VOLUME::ChangeGeometry", KSERR_NO_MEMORY);
  uint32_t reserved = 1;
  uint32_t rootEntries = 0;
  if (toFat32 && !fromFat32) {
    reserved = std::max<uint32_t>(v->reservedSects, 32);
  } else if (!toFat32) {
    uint32_t used = 0;
    rc = CountRootEntries(&used);
    if (rc != 0) return Logged("FAT_VOLUME::ChangeGeometry", rc);
    rootEntries = std::max(used, limits->GetRootCapacity());
    if (rootEntries > 0xFFFF) return Logged("FAT_VOLUME::ChangeGeometry", KSERR_FAT_ROOT_TOO_BIG);
  }
  const uint32_t oldData = v->FirstDataSect();
  const uint64_t target64 = uint64_t{oldData} + uint64_t{oldSpc} * offset;
  rc = nv->CalculateVars(reserved, bps, newSize / scale, newSpc, static_cast<uint32_t>(target64), v->numFats,
                         static_cast<uint16_t>(rootEntries), toFat32 ? 1 : 0);
  if (rc == 0 && (toFat32 ? nv->fatType != FAT_TYPE_FAT32 : nv->fatType == FAT_TYPE_FAT32)) rc = KSERR_FAT_BAD_PARMS;
  if (rc != 0) return Logged("FAT_VOLUME::ChangeGeometry", rc);
  nv->hiddenSects = v->hiddenSects;
  nv->serialNum = v->serialNum;
  // A FAT12/16 volume has no FSInfo or backup boot sector to carry over.
  if (fromFat32 && toFat32) {
    nv->extFlags = v->extFlags;
    nv->fsInfoSect = v->fsInfoSect;
    nv->backupBootSect = v->backupBootSect;
  }

  // Where the data may lie under the new geometry, in old clusters: from F
  // (the first whose sectors all lie in the new data area; a group start
  // when clusters grow) to E (the last whose sectors the new volume holds).
  const uint32_t newData = nv->FirstDataSect();
  const uint64_t newEnd = uint64_t{newData} + uint64_t{nv->clustCount} * newSpc;
  uint32_t firstData = 2;
  if (newSpc > oldSpc) {
    firstData = offset + 2 + (newData > target64 ? static_cast<uint32_t>((newData - target64) / oldSpc) : 0);
  } else if (newData > oldData) {
    firstData = (newData - 1 - oldData) / oldSpc + 3;
  }
  uint32_t endClust = 1;
  if (newEnd > oldData) endClust = static_cast<uint32_t>(std::min<uint64_t>((newEnd - oldData) / oldSpc + 1, v->GetLastClust()));
  // A bad cluster where the new FATs or root will be.
  for (uint32_t c = 2; c < firstData && c <= v->GetLastClust(); ++c)
    if (v->GetEntry(c) == FAT_ENTRY_BAD && v->ClustToSect(c) < newData)
      return Logged("FAT_VOLUME::ChangeGeometry", KSERR_FAT_BAD_SECT_IN_FS);

  // Phase 1 under the in-progress type (see BeginDataMoves); a FAT12/16
  // volume on its way to FAT32 carries the type from its root's change on.
  const uint8_t ownType = partition->ucType;
  const bool marks = !(toFat32 && !fromFat32) && ownType != 0x3C;
  bool marked = false;
  auto finish = [&](int status) {
    if (marked) {
      // What a failed move left behind is mended; when that fails too the
      // mark stays for the next start.
      const int r = EndDataMoves(ownType, true);
      if (r != 0) dprintf("\nFAT_VOLUME::ChangeGeometry: the moves could not be closed (%d)", r);
      marked = false;
    }
    if (restoreSize && partition->ulSize != savedSize) ksResizePartition(partition, savedSize);
    if (locked) Unlock(0);
    return Logged("FAT_VOLUME::ChangeGeometry", status);
  };
  // Phase 1 failed after the root became a chain: the fixed root comes back
  // so that the volume is the FAT12/16 volume it was.
  auto abandon = [&](int status) {
    if (dynRoot) {
      // When this fails too, the volume stays marked 0x3C.
      int r = CreateStaticRoot();
      if (r == 0) r = FatWriteFat(handle, v);
      if (r == 0) r = ResetPartitionType();
      if (r != 0) dprintf("\nFAT_VOLUME::ChangeGeometry: the fixed root could not be restored (%d)", r);
    }
    return finish(status);
  };

  if (!(partition->ulFlags & PI_LOCKED)) {
    rc = Lock();
    if (rc != 0) return finish(rc);
    locked = true;
  }
  if (marks) {
    marked = true;
    rc = BeginDataMoves();
    if (rc != 0) return finish(rc);
  }
  // The built-in FAT16 boot sector unless a saved one is found; the pointer
  // never outlives this call's copy.
  std::vector<uint8_t> savedBoot;
  struct BootImageReset {
    ~BootImageReset() { cFat16BootCodeToUse = nullptr; }
  } bootImageReset;
  cFat16BootCodeToUse = nullptr;
  if (!(partition->ulFlags & PI_LOGICAL)) {
    if (toFat32 && !fromFat32) rc = SaveFat16BootSect(this);
    else if (fromFat32 && !toFat32) rc = LoadFat16BootSect(this, &savedBoot);
    if (rc != 0) return finish(rc);
    if (!savedBoot.empty()) cFat16BootCodeToUse = savedBoot.data();
  }

  if (toFat32 && !fromFat32) {
    top.DisableCancel();
    rc = HidePartitionType();
    if (rc != 0) return finish(rc);
    uint32_t first = 0;
    rc = CreateDynamicRoot(&first);
    dynRoot = first != 0;
    if (rc != 0) return abandon(rc);
    v->rootClust = first;
  }

  // OS/2 EAs are found by cluster index: a copy of their file is re-based
  // for the new cluster size and moved with everything else.
  bool eaCopied = false;
  if (newSpc != oldSpc && !toFat32) {
    top.SetRange(0, 2);
    PROGRESS sub(UIBRIDGE_CANCEL_ALLOWED);
    sub.SetText(KSTXT_FAT_ADJUSTING_EAS);
    sub.Update(0, 0);
    rc = FileCopy(FAT_EA_FILE_NAME, FAT_EA_TEMP_NAME, 0);
    if (rc == KSERR_FAT_FILE_EXISTS) {
      // A copy a failed change left behind.
      rc = FileDelete(FAT_EA_TEMP_NAME, 0);
      if (rc == 0) rc = FileCopy(FAT_EA_FILE_NAME, FAT_EA_TEMP_NAME, 0);
    }
    if (rc == 0) eaCopied = true;
    else if (rc != KSERR_FAT_FILE_NOT_FOUND) return abandon(rc);
    sub.Update(95, 0);
    rc = eaCopied ? ChangeEAClustBasis(FAT_EA_TEMP_NAME, newSpc) : 0;
    if (rc != 0) {
      // A file that cannot be re-based is refused; its copy is of no use.
      FileDelete(FAT_EA_TEMP_NAME, 0);
      return abandon(rc);
    }
    sub.Done();
  }

  // Phase 1: the moves.
  std::vector<uint32_t> map(uint64_t{v->clustCount} + 2, 0);
  top.SetRange(eaCopied ? 3 : 0, 60);
  {
    PROGRESS sub(UIBRIDGE_CANCEL_ALLOWED);
    if (newSpc > oldSpc) {
      sub.SetText(KSTXT_FAT_ALIGNING);
      rc = v->GenerateReverseFat();
      if (rc == 0) rc = GenerateAlignmentMap(map.data(), newSpc, offset, firstData, endClust);
      v->DestroyReverseFat();
    } else {
      sub.SetText(KSTXT_FAT_CLEARING_TRUNCATED);
      const uint32_t last = v->GetLastClust();
      if (firstData > 2) v->ReserveClusts(2, firstData - 1);
      if (endClust < last) rc = VacateMap(map.data(), endClust + 1, last);
      if (rc == 0 && firstData > 2) {
        v->AllowClusts(2, firstData - 1);
        rc = VacateMap(map.data(), 2, firstData - 1);
      }
      v->AllowClusts(2, last);
    }
    if (rc == 0) rc = ExecuteMap(map.data());
    if (rc == 0 && !IsDataAligned(newSpc, offset, firstData, endClust)) {
      dprintf("Cluster alignment was not successful\r\n");
      rc = KSERR_FAT_NOT_ALIGNED;
    }
    if (rc != 0) return abandon(rc);
    sub.Done();
  }
  if (marked) {
    marked = false;
    rc = EndDataMoves(ownType, false);
    if (rc != 0) return finish(rc);
  }

  BAD_SECT_LIST bad;
  if (newSize > partition->ulSize) {
    rc = ksResizePartition(partition, newSize);
    if (rc != 0) return abandon(rc);
    if (testSects == 1) {
      top.SetRange(61, 81);
      const uint64_t from = uint64_t{v->totalSects} * scale;
      rc = bad.TestSects(handle, static_cast<uint32_t>(from), static_cast<uint32_t>(newSize - from),
                         KSTXT_FAT_CHECKING_BAD_SECTS, BAD_SECT_NO_LIMIT);
      if (rc != 0) return abandon(rc);
      top.SetRange(81, 100);
    } else {
      top.SetRange(61, 100);
    }
  } else {
    top.SetRange(61, 100);
  }

  dprintf("Changing the cluster size from %d to %d sectors per cluster\r\n", static_cast<int>(oldSpc),
          static_cast<int>(newSpc));
  // Phase 2: no way back.
  top.DisableCancel();
  rc = HidePartitionType();
  if (rc != 0) return abandon(rc);
  restoreSize = false;
  // The old FAT names the restructuring until the new one replaces it, so
  // that a cut here is told from one in the moves.
  if (marks) {
    v->fatTable[1] = FatChangeMark(v->fatType, ownType, true);
    rc = FatWriteFatHeads(handle, v, false);
    if (rc != 0) {
      if (locked) Unlock(0);
      return Logged("FAT_VOLUME::ChangeGeometry", rc);
    }
  }
  rc = MigrateGeometry(nv.release(), &bad);
  if (rc != 0) {
    // The volume stays marked as a change in progress; the partition keeps
    // the larger of its sizes so that nothing of the volume is cut off.
    if (locked) Unlock(0);
    return Logged("FAT_VOLUME::ChangeGeometry", rc);
  }
  v = fatVars;
  if (eaCopied) {
    // The re-based copy takes the EA file's name; until it has, the volume
    // stays marked in progress.
    rc = ReclaimUnusedEAClusts(FAT_EA_TEMP_NAME);
    int r = FileDelete(FAT_EA_FILE_NAME, 0);
    if (r == 0) r = FileRename(FAT_EA_TEMP_NAME, FAT_EA_FILE_NAME, 0);
    if (rc == 0) rc = r;
    if (rc != 0) {
      dprintf("\nFAT_VOLUME::ChangeGeometry: the EA file could not be put in place (%d)", rc);
      if (locked) Unlock(0);
      return Logged("FAT_VOLUME::ChangeGeometry", rc);
    }
  }
  if (partition->ulSize != newSize) rc = ksResizePartition(partition, newSize);
  if (rc == 0 && marks) {
    // The restructuring's mark goes (the first copy last) before the type.
    fatVars->fatTable[1] = FatEntry1(fatVars->fatType);
    rc = FatWriteFatHeads(handle, fatVars, true);
  }
  if (rc == 0) rc = ResetPartitionType();
  if (rc == 0) rc = SyncBootImages();
  int quarantine = 0;
  if (rc == 0) {
    const int r = NotifyPartitionInfo(kNotifyGeometry, partition, &quarantine, partition->ulStart, partition->ulStart);
    if (r != 0) dprintf("\nFAT_VOLUME::ChangeGeometry: notification %d", r);
  }
  if (fromFat32 && !toFat32) partition->ulFlags |= PI_QUARANTINED;
  if (locked) Unlock(quarantine ? 1u : 0u);
  locked = false;
  const uint64_t usedClusts = v->CountUsedClusts();
  const uint64_t freeSects = v->totalSects > v->FirstDataSect() + usedClusts * v->sectsPerClust
                                 ? v->totalSects - v->FirstDataSect() - usedClusts * v->sectsPerClust
                                 : 0;
  partition->ulFree = static_cast<uint32_t>(freeSects * scale);
  partition->ulUsed = partition->ulSize > partition->ulFree ? partition->ulSize - partition->ulFree : 0;
  top.Done();
  return Logged("FAT_VOLUME::ChangeGeometry", rc);
}

// ---------------------------------------------------------------------------

int FAT_VOLUME::GetGeometryLimits(FAT_LIMITS* limits, int waste) {
  dprintf("GetGeometryLimits: Starting\r\n");
  if (!limits) return KSERR_BAD_ARGUMENT;
  if (!partition) return KSERR_FAT_NOT_LOADED;
  int rc = Init();
  if (rc != 0) return rc;
  FAT_VARS* v = fatVars;
  const uint32_t bps = v->bytesPerSect;
  const uint32_t scale = bps / 512 ? bps / 512 : 1;
  const uint32_t spc = v->sectsPerClust;

  // The largest FAT32 FAT the engine can hold in memory while changing.
  const uint64_t avail = std::max<uint64_t>(ksQueryCoreAvail(), 16u << 20);
  const uint32_t fat32Bound = static_cast<uint32_t>(std::min<uint64_t>(avail / 3 / 524288 * 1024, 16384));
  dprintf("GetGeometryLimits: avail = %ld\n", static_cast<long>(avail));
  dprintf("GetGeometryLimits: Max FAT32 FAT sects = %ld\n", static_cast<long>(fat32Bound));

  uint32_t needed[FAT_LIMITS_CLUST_SIZES] = {};
  uint64_t slack[FAT_LIMITS_CLUST_SIZES] = {};
  uint64_t data[FAT_LIMITS_CLUST_SIZES] = {};
  uint32_t f16Min[FAT_LIMITS_CLUST_SIZES] = {}, f16Max[FAT_LIMITS_CLUST_SIZES] = {};
  uint32_t f32Min[FAT_LIMITS_CLUST_SIZES] = {}, f32Max[FAT_LIMITS_CLUST_SIZES] = {};

  uint64_t need64[FAT_LIMITS_CLUST_SIZES] = {};
  rc = FatForEachChain(v, [&](const std::vector<uint32_t>& chain) {
    const uint64_t n = chain.size();
    for (uint32_t i = 0; i < FAT_LIMITS_CLUST_SIZES; ++i) {
      const uint32_t s = 1u << i;
      need64[i] += s > spc ? (n * spc + s - 1) / s : n * spc / s;
    }
    return 0;
  });
  if (rc != 0) return rc;
  for (uint32_t i = 0; i < FAT_LIMITS_CLUST_SIZES; ++i)
    needed[i] = static_cast<uint32_t>(std::min<uint64_t>(need64[i], UINT32_MAX));

  // A cluster-size change copies and re-bases the EA file beside the old one.
  uint64_t eaExtra[FAT_LIMITS_CLUST_SIZES] = {};
  {
    uint8_t entry[FAT_DIRENTRY_SIZE];
    rc = FatFindPath(this, FAT_EA_FILE_NAME, entry);
    if (rc == 0) {
      const uint64_t cb = uint64_t{bps} * spc;
      const uint64_t m = (uint64_t{get_le32(entry, FAT_DE_SIZE)} + cb - 1) / cb;
      for (uint32_t i = 0; i < FAT_LIMITS_CLUST_SIZES; ++i) {
        const uint32_t s = 1u << i;
        if (s != spc) eaExtra[i] = m * (std::max(s, spc) / std::min(s, spc));
      }
    } else if (rc != KSERR_FAT_FILE_NOT_FOUND) {
      return rc;
    }
  }

  dprintf("GetGeometryLimits: Analyzing cluster chains\r\n");
  const uint32_t rootSects = v->fatType == FAT_TYPE_FAT32 ? 0 : v->GetRootSects();
  const uint32_t firstData = v->FirstDataSect();
  const uint32_t badClusts = v->CountBadClusts();
  const uint32_t freeClusts = v->CountFreeClusts();
  const uint64_t partMax = partition->ulMaxSize ? partition->ulMaxSize : partition->ulSize;
  for (uint32_t i = 0; i < FAT_LIMITS_CLUST_SIZES; ++i) {
    const uint32_t s = 1u << i;
    uint64_t room = 0;  // sectors the data leaves free
    if (s > spc) {
      const uint64_t groups = (v->clustCount - std::min(badClusts, v->clustCount)) / (s / spc);
      if (needed[i] > groups) break;
      room = uint64_t{firstData} + (groups - needed[i]) * s;
    } else {
      room = uint64_t{firstData} + uint64_t{freeClusts} * spc;
    }
    const uint64_t n = needed[i];
    const uint32_t nFats = std::max<uint32_t>(v->numFats, 1);
    if (n <= 65278) {
      const uint64_t fatBytes = 2 * (n + eaExtra[i]) + 4;
      // A FAT12 volume of fewer than 256 clusters is not laid out.
      const uint64_t minClusts = std::max<uint64_t>(n + eaExtra[i], 256);
      const uint64_t minSects =
          uint64_t{s} * minClusts + std::max<uint64_t>(v->reservedSects + rootSects + 2 * ((fatBytes + bps - 1) / bps), firstData);
      const uint64_t sys = uint64_t{v->reservedSects} + rootSects;
      const uint64_t fatSects = room > sys ? std::min<uint64_t>((room - sys) / nFats, 255) : 0;
      const uint64_t clusts = fatSects < 16 ? std::min<uint64_t>(uint64_t{bps} * fatSects * 2 / 3, 4085)
                                            : std::min<uint64_t>(uint64_t{bps} / 2 * fatSects, 65278);
      // The new FAT12/16 volume has one reserved sector.
      const uint64_t maxSects = uint64_t{s} * clusts + uint64_t{nFats} * fatSects + 1 + rootSects;
      if (fatSects > 0) {
        f16Min[i] = static_cast<uint32_t>(std::min<uint64_t>(minSects * scale, UINT32_MAX));
        f16Max[i] = static_cast<uint32_t>(std::min<uint64_t>(maxSects * scale, UINT32_MAX));
      }
    }
    const uint64_t roomFat = room > rootSects + 32 ? (room - rootSects - 32) / nFats : 0;
    if (s >= 8 && roomFat >= 514) {
      const uint64_t minClusts = uint64_t{bps} * 514 / 4;
      const uint64_t clusts = std::max<uint64_t>(n, minClusts);
      const uint64_t fatSects = n <= minClusts ? 514 : (uint64_t{bps} + 4 * n - 1) / (bps - 1);
      const uint64_t minSects = uint64_t{s} * clusts + uint64_t{nFats} * fatSects + rootSects + 32;
      const uint64_t maxFat = std::min<uint64_t>(roomFat, fat32Bound);
      const uint64_t maxSects = uint64_t{s} * (maxFat * bps / 4 - 2) + uint64_t{nFats} * maxFat + rootSects + 32;
      f32Min[i] = static_cast<uint32_t>(std::min<uint64_t>(minSects * scale, UINT32_MAX));
      f32Max[i] = static_cast<uint32_t>(std::min<uint64_t>(maxSects * scale, UINT32_MAX));
    }
  }
  // Sizes on the partition's cylinder grid, within what the disk allows.
  const disk_info_tag* disk = partition->pDisk;
  const uint32_t cyl = disk ? uint32_t{disk->usHeads} * disk->usSectsPerTrack : 0;
  auto fit = [&](uint32_t* lo, uint32_t* hi) {
    for (uint32_t i = 0; i < FAT_LIMITS_CLUST_SIZES; ++i) {
      uint32_t a = lo[i] ? ksRoundSize(0, cyl, partition->ulStart + lo[i], KS_ROUND_UP) - partition->ulStart : 0;
      uint32_t b = hi[i] ? static_cast<uint32_t>(std::min<uint64_t>(hi[i], partMax)) : 0;
      if (b) b = ksRoundSize(0, cyl, partition->ulStart + b, KS_ROUND_DOWN) - partition->ulStart;
      if (a == 0 || b == 0 || b < a) a = b = 0;
      lo[i] = a;
      hi[i] = b;
    }
  };
  fit(f16Min, f16Max);
  fit(f32Min, f32Max);

  if (waste == 1) {
    dprintf("GetGeometryLimits: Starting waste calculation\r\n");
    FatDirWalkHooks hooks;
    hooks.onDirClust = [&](uint32_t) {
      for (uint32_t i = 0; i < FAT_LIMITS_CLUST_SIZES; ++i) data[i] += (uint64_t{1} << i) * bps;
      return 0;
    };
    hooks.onEntry = [&](const uint8_t* e) {
      if (!FatIsFileEntry(e)) return 0;
      const uint64_t size = get_le32(e, FAT_DE_SIZE);
      if (size == 0) return 0;
      for (uint32_t i = 0; i < FAT_LIMITS_CLUST_SIZES; ++i) {
        const uint64_t cb = (uint64_t{1} << i) * bps;
        data[i] += size;
        slack[i] += (size + cb - 1) / cb * cb - size;
      }
      return 0;
    };
    rc = FatWalkDirs(this, hooks);
    if (rc != 0) return rc;
    dprintf("GetGeometryLimits: Waste calculations done\r\n");
  }
  uint32_t usedRoot = 0;
  rc = CountRootEntries(&usedRoot);
  if (rc != 0) return rc;
  limits->Init(f16Min, f16Max, f32Min, f32Max, needed, slack, data, v->totalSects * scale, spc, bps, usedRoot,
               v->rootEntries, firstData, v->reservedSects, partition);
  dprintf("GetGeometryLimits: Done\r\n");
  return 0;
}

// ---------------------------------------------------------------------------
// The moves of phase 1 under the in-progress type.

int FAT_VOLUME::BeginDataMoves() {
  if (!partition || !fatVars || !fatVars->fatTable) return KSERR_FAT_NOT_LOADED;
  int rc = HidePartitionType();
  if (rc != 0) return rc;
  fatVars->fatTable[1] = FatChangeMark(fatVars->fatType, partition->ucType, false);
  return FatWriteFatHeads(handle, fatVars, false);
}

int FAT_VOLUME::EndDataMoves(uint8_t type, bool repair) {
  dprintf("\nFAT_VOLUME::EndDataMoves ...");
  if (!partition || !fatVars || !fatVars->fatTable) return Logged("FAT_VOLUME::EndDataMoves", KSERR_FAT_NOT_LOADED);
  FAT_VARS* v = fatVars;
  int rc = 0;
  if (repair) {
    // Every cluster a file, a directory or the root reaches; a chain that
    // leaves the volume or runs into a free cluster is not what the moves
    // leave, and nothing is written then.
    std::vector<uint8_t> owned(uint64_t{v->clustCount} + 2, 0);
    auto claim = [&](uint32_t start) -> int {
      uint32_t c = start, n = 0;
      while (v->IsClust(c)) {
        if (owned[c]) return 0;  // reached through another name: the check's business
        const uint32_t e = v->GetEntry(c);
        if (e == FAT_ENTRY_FREE || e == FAT_ENTRY_RESERVED || e == FAT_ENTRY_BAD) return KSERR_FAT_BAD_ENTRIES;
        owned[c] = 1;
        if (++n > v->clustCount) return KSERR_FAT_BAD_ENTRIES;
        if (e >= FAT_ENTRY_EOC) return 0;
        if (!v->IsClust(e)) return KSERR_FAT_BAD_ENTRIES;
        c = e;
      }
      return 0;
    };
    if (v->fatType == FAT_TYPE_FAT32) rc = claim(v->rootClust);
    FatDirWalkHooks hooks;
    hooks.onEntry = [&](const uint8_t* e) -> int {
      if (!FatIsFileEntry(e) && !FatIsSubdirEntry(e)) return 0;
      const uint32_t s = FatEntryStartClust(v, e);
      return s == 0 ? 0 : claim(s);
    };
    if (rc == 0) rc = FatWalkDirs(this, hooks);
    uint8_t boot[4096];
    if (rc == 0 && v->bytesPerSect > sizeof boot) rc = KSERR_FAT_BAD_GEOMETRY;
    if (rc == 0) rc = ksFatRead(handle, 0, boot, 1);
    if (rc != 0) return Logged("FAT_VOLUME::EndDataMoves", rc);
    uint32_t freed = 0;
    for (uint32_t c = 2; c <= v->GetLastClust() && c >= 2; ++c) {
      const uint32_t e = v->GetEntry(c);
      if (owned[c] || e == FAT_ENTRY_FREE || e == FAT_ENTRY_BAD) continue;
      v->SetEntry(c, FAT_ENTRY_FREE);
      ++freed;
    }
    dprintf("\nFAT_VOLUME::EndDataMoves: %lu clusters of interrupted moves freed", static_cast<unsigned long>(freed));
    v->fatTable[0] = FatEntry0(v->fatType, boot[FAT_BS_MEDIA]);
    // The mark stays in entry 1 until every copy is whole.
    rc = FatWriteFat(handle, v);
    if (rc != 0) return Logged("FAT_VOLUME::EndDataMoves", rc);
  }
  v->fatTable[1] = FatEntry1(v->fatType);
  rc = FatWriteFatHeads(handle, v, true);
  if (rc == 0) rc = ksChangePartType(partition, type, v->fatType == FAT_TYPE_FAT32 ? FS_FAT32 : FS_FAT);
  return Logged("FAT_VOLUME::EndDataMoves", rc);
}

int FatResumeChange(partition_info_tag* pi, uint8_t recordedType) {
  if (!pi || pi->pVolume) return FSD_NOT_AVAILABLE;
  // Only a partition whose first sector is a FAT boot sector and whose first
  // FAT carries the mark is this file system's.
  FAT_VOLUME vol(pi);
  if (vol.Init() != 0 || !vol.fatVars || !vol.fatVars->fatTable) return FSD_NOT_AVAILABLE;
  uint8_t type = 0;
  bool restructuring = false;
  if (!FatIsChangeMark(vol.fatVars->fatType, vol.fatVars->fatTable[1], &type, &restructuring))
    return FSD_NOT_AVAILABLE;
  dprintf("\nFatResumeChange: the partition at %lu holds a FAT volume whose change was cut short in its %s",
          static_cast<unsigned long>(pi->ulStart), restructuring ? "restructuring" : "moves");
  // Half rewritten for the new geometry: named, never touched.
  if (restructuring || (recordedType != 0 && recordedType != type)) return KSERR_CHANGE_INTERRUPTED;
  int rc = vol.Lock();
  if (rc != 0) return rc;
  rc = vol.EndDataMoves(type, true);
  vol.Unlock(0);
  if (rc == KSERR_FAT_BAD_ENTRIES) rc = KSERR_CHANGE_INTERRUPTED;
  if (rc == 0) {
    // The record as a fresh read of the table would make it.
    pi->ulFlags &= ~PI_UNREADABLE;
    SetFSType(pi);
  }
  return rc;
}
