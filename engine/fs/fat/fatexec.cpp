// The cluster-move executor (see fatexec.h).
#include "engine/fs/fat/fatexec.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/os/oslayer.h"
#include "engine/fs/fat/fatdir.h"
#include "engine/fs/fat/fattable.h"
#include "engine/fs/fat/fatvol.h"

namespace {

constexpr uint32_t kBufBytes = 65536;
// The smallest amount of free memory that still yields one whole block: 151552 / 2 - 10240 is
// exactly 65536, while one byte less rounds down to 65535.
constexpr uint32_t kMinCore = 151551;

// Entries 0 and 1 count as open; links, end marks and bad marks all count as taken.
bool Occupied(uint32_t e) { return e >= 2; }

}  // namespace

EXECUTOR_FAT::~EXECUTOR_FAT() { UnInit(); }

// Runs from the destructor and at the start of Init, so it has to cope with an object that was
// never set up or is already empty. The mover goes before the blocks because its jobs point into
// them; the map belongs to the caller and is merely forgotten.
void EXECUTOR_FAT::UnInit() {
  moved.UnInit();
  wanted.UnInit();
  mover.UnInit();
  if (progress) {
    progress->Done();
    delete progress;
    progress = nullptr;
  }
  for (uint8_t* b : buffers) delete[] b;
  buffers.clear();
  volume = nullptr;
  moveMap = nullptr;
}

int EXECUTOR_FAT::Init(FAT_VOLUME* vol) {
  UnInit();
  if (!vol || !vol->fatVars || !vol->fatVars->fatTable) return KSERR_FAT_NOT_LOADED;
  volume = vol;
  // Cluster numbers start at 2, so with two extra bits a cluster number serves directly as its bit
  // index: 1000 clusters are numbered 2 to 1001 and need 1002 bits.
  const uint32_t units = vol->fatVars->clustCount + 2;
  if (moved.Init(units) != 0 || wanted.Init(units) != 0) return KSERR_NO_MEMORY;
  progress = new PROGRESS(UIBRIDGE_CANCEL_ALLOWED);
  if (!progress) return KSERR_NO_MEMORY;
  return MemInit();
}

int EXECUTOR_FAT::MemInit() {
  const uint32_t avail = ksQueryCoreAvail();
  if (avail <= kMinCore) return KSERR_NO_MEMORY;
  // Half the free memory less a reserve, capped by the header's limit. With 1000000 bytes
  // available this gives 489760, hence 7 blocks, and 119 job slots for 4096-byte clusters, of
  // which the blocks can fill 112.
  uint32_t budget = std::min(avail / 2 - 10240, FAT_EXEC_MAX_BUFFER_BYTES);
  const uint32_t clustBytes = uint32_t{volume->fatVars->bytesPerSect} * volume->fatVars->sectsPerClust;
  if (clustBytes == 0 || clustBytes > kBufBytes) return KSERR_FAT_BAD_GEOMETRY;
  budget = std::max(budget, kBufBytes);
  const uint32_t slots = budget / clustBytes;
  if (mover.Init(slots) != 0) return KSERR_NO_MEMORY;
  mover.ulSortFlag = 1;
  bool full = false;
  for (uint32_t i = 0; i < budget / kBufBytes && !full; ++i) {
    uint8_t* b = new (std::nothrow) uint8_t[kBufBytes];
    if (!b) continue;  // a block that cannot be had is passed over
    buffers.push_back(b);
    for (uint32_t off = 0; off + clustBytes <= kBufBytes; off += clustBytes) {
      if (!mover.AddJobBuffer(b + off, clustBytes)) {
        full = true;
        break;
      }
    }
  }
  return mover.pAvailList ? 0 : KSERR_NO_MEMORY;
}

// Records a move in the tables ahead of the data: the new cluster takes over the old one's link,
// and the old entry stays until Run frees it. A cluster without a predecessor heads a chain, so a
// directory entry names it and must be rewritten; without a reverse FAT this is assumed.
void EXECUTOR_FAT::ReflectClusterMove(uint32_t from, uint32_t to) {
  FAT_VARS* v = volume->fatVars;
  moved.Set(from);
  v->SetEntry(to, v->GetEntry(from));
  if (!v->reverseFat || v->GetPrevClust(from) == 0) dirsChanged = true;
}

// Checks the whole map before anything moves and fills wanted, which SelectTempClust later steers
// around. A swap such as 5 to 9 and 9 to 5 passes, because both destinations are themselves
// vacated; 5 to 9 alone fails while 9 holds data.
int EXECUTOR_FAT::CheckMapIntegrity(const uint32_t* map) {
  FAT_VARS* v = volume->fatVars;
  for (uint32_t i = 2; i <= v->GetLastClust() && i >= 2; ++i) {
    const uint32_t d = map[i];
    if (d == 0) continue;
    if (!v->IsClust(d) || d == i) return KSERR_FAT_ALIGN_MAP;
    // A source must hold data, and a destination must be free, reserved, or
    // itself be vacated.
    const uint32_t s = v->GetEntry(i);
    if (!Occupied(s) || s == FAT_ENTRY_BAD) return KSERR_FAT_ALIGN_MAP;
    const uint32_t e = v->GetEntry(d);
    if (e > FAT_ENTRY_RESERVED && map[d] == 0) return KSERR_FAT_ALIGN_MAP;
    if (wanted.IsSet(d)) return KSERR_FAT_ALIGN_MAP;  // named twice
    wanted.Set(d);
  }
  return 0;
}

uint32_t EXECUTOR_FAT::CountMapEntries() const {
  const FAT_VARS* v = volume->fatVars;
  uint32_t n = 0;
  for (uint32_t i = 2; i <= v->GetLastClust() && i >= 2; ++i)
    if (moveMap[i]) ++n;
  return n;
}

uint32_t EXECUTOR_FAT::CountUsedJobs() const {
  uint32_t n = 0;
  for (const JOB* j = mover.pActiveList; j && n < mover.ulSlotCount; j = j->pNext) ++n;
  return n;
}

// Percentage of the map done, judged by the entries still in it: with 200 at the start and 50
// left, (20000 - 5000) / 200 gives 75. A detour adds an entry for the rest of its pass, so more
// can be pending than there was at the start; the result is then held at 0.
uint32_t EXECUTOR_FAT::CalcProgress(uint32_t all, uint32_t extra) const {
  if (all == 0) return 100;
  const uint64_t pending = CountMapEntries();
  const uint64_t done = (uint64_t{all} + extra) * 100;
  return done > pending * 100 ? static_cast<uint32_t>(std::min<uint64_t>((done - pending * 100) / all, 100)) : 0;
}

// A free cluster that is also a destination of the map is passed over, because data parked there
// would block the move that needs it. The search wraps from the last cluster to 2 and gives
// 0xFFFFFFFF when nothing suitable turns up.
uint32_t EXECUTOR_FAT::SelectTempClust(uint32_t start) {
  const FAT_VARS* v = volume->fatVars;
  for (uint32_t c = v->SelectFreeClust(start), n = 0; c != 0 && n <= v->clustCount; ++n) {
    if (!wanted.IsSet(c)) return c;
    const uint32_t next = c + 1 > v->GetLastClust() ? 2 : c + 1;
    c = v->SelectFreeClust(next);
    if (c == start) break;
  }
  return 0xFFFFFFFFu;
}

// Queues copies into open destinations for as long as jobs last. ReflectClusterMove fills the
// destination's entry at once, so no second job can pick it. A cluster vacated in this pass keeps
// its entry, so nothing is written over it while the FAT on disk may still name it.
bool EXECUTOR_FAT::QueueDirect() {
  FAT_VARS* v = volume->fatVars;
  bool queued = false;
  for (uint32_t i = 2; i <= v->GetLastClust() && i >= 2; ++i) {
    const uint32_t d = moveMap[i];
    if (d == 0 || Occupied(v->GetEntry(d)) || moved.IsSet(i)) continue;
    JOB* job = mover.GetAvailableJob();
    if (!job) break;
    job->ulReadPos = v->ClustToSect(i);
    job->ulWritePos = v->ClustToSect(d);
    job->ulLength = v->sectsPerClust;
    mover.ActivateJob(job);
    ReflectClusterMove(i, d);
    queued = true;
  }
  return queued;
}

// Breaks up rings and chains of moves into occupied places. For 5 to 9 and 9 to 5, cluster 9 is
// copied to a free one, say 20, and the map becomes 5 to 9, 9 to 20, 20 to 5. Once 9 is freed, 5
// moves there in the next pass, and 20 goes to 5 in the one after.
bool EXECUTOR_FAT::QueueIndirect() {
  FAT_VARS* v = volume->fatVars;
  bool queued = false;
  uint32_t cursor = 0;
  for (uint32_t i = 2; i <= v->GetLastClust() && i >= 2; ++i) {
    uint32_t d = moveMap[i];
    if (d == 0 || !Occupied(v->GetEntry(d)) || moved.IsSet(d) || moved.IsSet(i)) continue;
    // Follow the occupied destinations; each step detours one occupant.
    for (uint32_t steps = 0; steps <= v->clustCount; ++steps) {
      const uint32_t e = moveMap[d];
      // No detour is needed when the occupant's own destination is open or being vacated in this
      // pass, or when the occupant has moved already.
      if (e == 0 || !Occupied(v->GetEntry(e)) || moved.IsSet(e) || moved.IsSet(d)) break;
      const uint32_t t = SelectTempClust(cursor);
      if (t == 0xFFFFFFFFu) {
        stuck = true;
        return queued;
      }
      JOB* job = mover.GetAvailableJob();
      if (!job) return queued;
      cursor = t;
      job->ulReadPos = v->ClustToSect(d);
      job->ulWritePos = v->ClustToSect(t);
      job->ulLength = v->sectsPerClust;
      mover.ActivateJob(job);
      ReflectClusterMove(d, t);
      // The final goal passes to the temporary copy, and the occupant's own entry now names that
      // copy, so links to it are redirected as for a direct move.
      moveMap[t] = moveMap[d];
      moveMap[d] = t;
      queued = true;
      d = e;
    }
  }
  return queued;
}

// The batch is read before it is written, and each half gets half of the share on the bar: at 40
// with a share of 20, reading runs from 40 to 50 and writing from 50 to 60.
int EXECUTOR_FAT::RunActive(uint32_t share) {
  PROGRESS* p = progress;
  const uint32_t at = CalcProgress(total, 0);
  const uint32_t half = std::max<uint32_t>(share / 2, 0);
  p->SetRange(std::min(at, 100u), std::min(at + half, 100u));
  int rc = mover.ExecuteRead(volume->handle);
  if (rc != 0) return rc;
  p->SetRange(std::min(at + half, 100u), std::min(at + 2 * half, 100u));
  return mover.ExecuteWrite(volume->handle);
}

int EXECUTOR_FAT::WriteFatCounted() {
  ++fatWrites;
  // Never held: the FAT on disk must describe the data at every step.
  return FatWriteFat(volume->handle, volume->fatVars);
}

// The volume attribute rules out labels and long-name entries alike. The "." and ".." entries are
// handled like the others, so they follow when the directory they name moves.
bool EXECUTOR_FAT::PatchSector(uint8_t* sect) {
  const FAT_VARS* v = volume->fatVars;
  bool changed = false;
  for (uint32_t k = 0; k < v->bytesPerSect / FAT_DIRENTRY_SIZE; ++k) {
    uint8_t* e = sect + k * FAT_DIRENTRY_SIZE;
    if (e[0] == FAT_DE_END) break;
    if (e[0] == FAT_DE_DELETED || (e[FAT_DE_ATTR] & FAT_ATTR_VOLUME)) continue;
    const uint32_t s = FatEntryStartClust(v, e);
    if (!v->IsClust(s) || !moved.IsSet(s) || moveMap[s] == 0) continue;
    FatSetEntryStartClust(v, e, moveMap[s]);
    changed = true;
  }
  return changed;
}

// Run has already pointed dirClust at the copies, so the sectors patched here lie in a directory
// cluster's new place. The cached start clusters show which directory clusters name a moved one;
// the rest are not read.
int EXECUTOR_FAT::UpdateDirInfo() {
  FAT_VARS* v = volume->fatVars;
  if (!volume->dirTable) {
    const int rc = volume->BuildDirTable();
    if (rc != 0) return rc;
  }
  FAT_DIR_TABLE* table = volume->dirTable;
  std::vector<uint8_t> buf(v->bytesPerSect);
  for (uint32_t t = 0; t < table->count; ++t) {
    FAT_DIR_TABLE_ENTRY& te = table->entries[t];
    uint32_t n = 0;
    for (uint32_t k = 0; k < te.fileCount; ++k) {
      const uint32_t s = te.startClusts[k];
      if (v->IsClust(s) && moved.IsSet(s) && moveMap[s]) {
        te.startClusts[k] = moveMap[s];
        ++n;
      }
    }
    if (n == 0) continue;
    uint32_t first = 0, count = 0;
    if (te.dirClust == 0) {
      if (v->fatType == FAT_TYPE_FAT32) continue;
      first = v->FirstRootSect();
      count = v->GetRootSects();
    } else {
      if (!v->IsClust(te.dirClust)) continue;
      first = v->ClustToSect(te.dirClust);
      count = v->sectsPerClust;
    }
    bool ended = false;
    for (uint32_t s = 0; s < count && !ended; ++s) {
      const uint32_t sect = first + s;
      // A directory cluster whose data still waits in a detour job: patch
      // that buffer too, so the later write carries the change.
      JOB* job = te.dirClust ? mover.GetWriteJob(sect) : nullptr;
      uint8_t* data = buf.data();
      if (job) {
        data = job->pBuffer + uint64_t{sect - job->ulWritePos} * v->bytesPerSect;
      } else {
        const int rc = ksFatRead(volume->handle, sect, data, 1);
        if (rc != 0) return rc;
      }
      for (uint32_t k = 0; k < v->bytesPerSect / FAT_DIRENTRY_SIZE; ++k)
        if (data[k * FAT_DIRENTRY_SIZE] == FAT_DE_END) ended = true;
      if (!PatchSector(data)) continue;
      const int rc = ksFatWrite(volume->handle, sect, data, 1);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

int EXECUTOR_FAT::Execute(uint32_t* map) {
  dprintf("\nEXECUTOR_FAT::Execute ...");
  const int rc = Run(map);
  if (rc != 0 && volume && volume->fatVars) {
    // The table in memory may hold moves that never reached the disk; the
    // FAT on disk is sound at every step, so it is the one kept.
    volume->fatVars->DestroyReverseFat();
    const int r = FatLoadFat(volume->handle, volume->fatVars);
    if (r != 0) dprintf("\nEXECUTOR_FAT::Execute: FAT not read back (%d)", r);
    delete volume->dirTable;
    volume->dirTable = nullptr;
  }
  dprintf("\nEXECUTOR_FAT::Execute complete (ksRet == %lu)", static_cast<unsigned long>(rc));
  return rc;
}

int EXECUTOR_FAT::Run(uint32_t* map) {
  if (!volume || !map) return KSERR_BAD_ARGUMENT;
  FAT_VARS* v = volume->fatVars;
  moveMap = map;
  int rc = volume->BuildDirTable();
  if (rc != 0) return rc;
  v->DestroyReverseFat();
  rc = CheckMapIntegrity(map);
  if (rc != 0) return rc;
  total = CountMapEntries();
  dirsChanged = false;
  // Entry 0 counts the FAT writes of an unfinished run on disk; both
  // entries get their own values back at the end.
  const uint32_t entry0 = v->fatTable[0];
  const uint32_t entry1 = v->fatTable[1];

  while (CountMapEntries() > 0) {
    stuck = false;
    rc = v->GenerateReverseFat();
    if (rc != 0) return rc;
    bool progressed = false;
    // Direct batches, with the detoured clusters of the last pass written
    // from their buffers first.
    for (;;) {
      const bool queued = QueueDirect();
      if (!queued && !mover.pActiveList) break;
      const uint32_t share = total ? CountUsedJobs() * 100 / total : 0;
      rc = RunActive(share);
      if (rc != 0) return rc;
      mover.ClearAllActive();
      progressed = true;
    }
    // These jobs are not cleared after they run: their buffers keep the detoured data, which the
    // end of the pass may send straight on.
    if (QueueIndirect()) {
      rc = RunActive(total ? CountUsedJobs() * 50 / total : 0);
      if (rc != 0) return rc;
      progressed = true;
    }
    v->DestroyReverseFat();
    if (!progressed) {
      // Nothing could move: no free cluster for a detour, or no job buffer.
      dprintf("\nEXECUTOR_FAT::Execute: no progress");
      return stuck ? KSERR_NO_DISK_SPACE : KSERR_NO_MEMORY;
    }
    // The copies' entries reach the disk before any link names them: a FAT
    // write cut short anywhere then mixes sectors of two sound tables.
    ++v->fatTable[0];
    rc = WriteFatCounted();
    if (rc != 0) return rc;
    // Links to moved clusters now name the copies.
    for (uint32_t i = 2; i <= v->GetLastClust() && i >= 2; ++i) {
      // For a chain 5, 6, 7 with 6 copied to 20, entry 20 already reads 7; here entry 5 changes
      // from 6 to 20, while 6 still leads to 7.
      const uint32_t e = v->GetEntry(i);
      if (v->IsClust(e) && moved.IsSet(e) && moveMap[e]) v->SetEntry(i, moveMap[e]);
    }
    if (FAT_DIR_TABLE* table = volume->dirTable) {
      for (uint32_t t = 0; t < table->count; ++t) {
        const uint32_t k = table->entries[t].dirClust;
        if (v->IsClust(k) && moved.IsSet(k) && moveMap[k]) table->entries[t].dirClust = moveMap[k];
      }
    }
    ++v->fatTable[0];
    rc = WriteFatCounted();
    if (rc != 0) return rc;
    if (dirsChanged) {
      rc = UpdateDirInfo();
      if (rc != 0) return rc;
      dirsChanged = false;
    }
    // The root chain (a FAT12/16 volume on its way to FAT32 has one too).
    if (v->IsClust(v->rootClust) && moved.IsSet(v->rootClust) && moveMap[v->rootClust]) {
      v->rootClust = moveMap[v->rootClust];
      // The old root clusters are freed next: not while the boot sector
      // still names them.
      if (v->fatType == FAT_TYPE_FAT32) {
        rc = volume->UpdateBoot();
        if (rc != 0) return rc;
      }
    }
    // With nothing left that names them, the old clusters are freed and dropped from the map,
    // which is what lets the outer loop end. It also leaves moved empty, so the bits set below
    // belong to the next pass.
    for (uint32_t e = moved.GetNextSet(2); e != STATE_MAP_NONE && e <= v->GetLastClust();
         e = moved.GetNextSet(e + 1)) {
      moveMap[e] = 0;
      v->SetEntry(e, FAT_ENTRY_FREE);
      moved.Clear(e);
    }
    ++v->fatTable[0];
    rc = WriteFatCounted();
    if (rc != 0) return rc;

    // Detoured data whose final place is free now goes there next pass
    // straight from its buffer.
    std::vector<JOB*> active;
    for (JOB* j = mover.pActiveList; j && active.size() < mover.ulSlotCount; j = j->pNext) active.push_back(j);
    mover.pActiveList = nullptr;
    for (JOB* j : active) {
      const uint32_t m = v->SectToClust(j->ulWritePos);
      const uint32_t dest = v->IsClust(m) ? moveMap[m] : 0;
      j->pNext = nullptr;
      // If the destination is still in use, the job goes back to the free list; the data is on
      // disk in the temporary cluster and is read from there later.
      if (dest == 0 || v->GetEntry(dest) != FAT_ENTRY_FREE) {
        j->ulReadPos = j->ulWritePos = j->ulLength = 0;
        j->pNext = mover.pAvailList;
        j->ulList = JOB_ON_AVAILABLE;
        mover.pAvailList = j;
        continue;
      }
      j->ulReadPos = 0;
      j->ulWritePos = v->ClustToSect(dest);
      j->ulLength = v->sectsPerClust;
      j->ulList = JOB_ON_NO_LIST;
      mover.ActivateJob(j);
      ReflectClusterMove(m, dest);
    }
    progress->Update(CalcProgress(total, 0), 0);
  }
  v->fatTable[0] = entry0;
  v->fatTable[1] = entry1;
  return WriteFatCounted();
}
