/*
 * Carries sector runs through caller-supplied buffers by passing the jobs of one slot array
 * between three linked lists. AddJobBuffer moves a slot from free to available, GetAvailableJob
 * detaches it for the caller to fill in, ActivateJob queues it, and ClearAllActive sends it back
 * to available with its buffer. ExecuteRead and ExecuteWrite share one sweep that differs only in
 * the position field and transfer call, so the read has to come first for the buffers to hold what
 * is written. Init precedes all of this, because it makes the slots whose count bounds the list
 * walks.
 */
#include "engine/core/move/mover.h"

#include <cstring>
#include <memory>

#include "engine/core/kernel/kserror.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/progress.h"

namespace {

// Releases the progress object on each early return of Execute.
struct ProgressDeleter {
  void operator()(PROGRESS* p) const { delete p; }
};

// Sort and sweep both choose their position here, so they agree on the field. Jobs with position 0
// sort to the front and are then skipped.
uint32_t KeyOf(const JOB* job, bool byWrite) { return byWrite ? job->ulWritePos : job->ulReadPos; }

}  // namespace

MOVER::~MOVER() { UnInit(); }

int MOVER::Init(uint32_t n) {
  // Runs before the checks, so a failed Init, even with n = 0, leaves the mover empty and not with
  // its old slots.
  UnInit();
  if (n == 0) return KSERR_BAD_ARGUMENT;
  // A 32-bit product could wrap and allocate fewer slots than ulSlotCount claims.
  const uint64_t bytes = uint64_t{n} * sizeof(JOB);
  if (bytes > UINT32_MAX) return KSERR_NO_MEMORY;
  void* p = nullptr;
  if (ksGetMemory(static_cast<uint32_t>(bytes), &p) != 0 || !p) return KSERR_NO_MEMORY;
  std::memset(p, 0, static_cast<size_t>(bytes));
  pSlots = static_cast<JOB*>(p);
  ulSlotCount = n;
  for (uint32_t i = 0; i < n; ++i) {
    pSlots[i].pNext = i + 1 < n ? &pSlots[i + 1] : nullptr;
    pSlots[i].iResult = -1;
    pSlots[i].ulList = JOB_ON_FREE;
  }
  pFreeList = &pSlots[0];
  return 0;
}

// Harmless to repeat. Job pointers still held by the caller dangle afterwards; the buffer slices
// are not freed here.
int MOVER::UnInit() {
  if (pSlots) {
    void* p = pSlots;
    ksFreeMemory(&p);
  }
  pSlots = nullptr;
  ulSlotCount = 0;
  pFreeList = pAvailList = pActiveList = nullptr;
  return 0;
}

// Compares integer addresses, as ordering unrelated pointers is not defined in C++. Were a JOB 48
// bytes, offset 96 would be slot 2, while offset 100 would be refused as the middle of a slot.
bool MOVER::IsSlot(const JOB* job) const {
  if (!job || !pSlots) return false;
  const uintptr_t a = reinterpret_cast<uintptr_t>(job);
  const uintptr_t base = reinterpret_cast<uintptr_t>(pSlots);
  if (a < base) return false;
  const uintptr_t off = a - base;
  return off % sizeof(JOB) == 0 && off / sizeof(JOB) < ulSlotCount;
}

int MOVER::AddJobBuffer(void* buf, uint32_t bytes) {
  if (!pFreeList || !buf || bytes == 0) return 0;
  JOB* job = pFreeList;
  pFreeList = job->pNext;
  // Only the pointer is kept, so the memory must outlive the job's use of it.
  job->pBuffer = static_cast<uint8_t*>(buf);
  job->ulBufLen = bytes;
  job->pNext = pAvailList;
  job->ulList = JOB_ON_AVAILABLE;
  pAvailList = job;
  return 1;
}

JOB* MOVER::GetAvailableJob() {
  JOB* job = pAvailList;
  if (!job) return nullptr;
  pAvailList = job->pNext;
  job->pNext = nullptr;
  // This is the one state ActivateJob accepts.
  job->ulList = JOB_ON_NO_LIST;
  return job;
}

int MOVER::ActivateJob(JOB* job) {
  // A job pushed twice would link the list into a ring.
  if (!IsSlot(job) || job->ulList != JOB_ON_NO_LIST || job->ulLength == 0 || !job->pBuffer)
    return KSERR_BAD_ARGUMENT;
  // Pushing at the head makes an unsorted sweep run in reverse order of activation.
  job->pNext = pActiveList;
  job->ulList = JOB_ON_ACTIVE;
  pActiveList = job;
  return 0;
}

int MOVER::ExecuteRead(uint32_t handle) { return Execute(handle, false); }
int MOVER::ExecuteWrite(uint32_t handle) { return Execute(handle, true); }

int MOVER::Execute(uint32_t handle, bool write) {
  std::unique_ptr<PROGRESS, ProgressDeleter> progress(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
  if (!progress) return KSERR_NO_MEMORY;
  if (ulSortFlag == 1) SortActive(write);

  // The lists are ours, but their links are public: every walk is bounded by
  // the number of slots.
  uint64_t total = 0;
  uint32_t steps = 0;
  // Results are reset before any transfer, so a job that is skipped or never reached shows -1 and
  // no code from an earlier sweep.
  for (JOB* j = pActiveList; j && steps < ulSlotCount; j = j->pNext, ++steps) {
    j->iResult = -1;
    if (KeyOf(j, write) != 0) total += j->ulLength;
  }

  // Bytes of one transfer unit: the volume's file-system sector.
  uint32_t scale = 1;
  partition_info_tag* pi = nullptr;
  // Without a usable record the scale stays 1. With a scale of 4, a job of 8 sectors needs 8 * 4 *
  // 512 = 16,384 bytes of buffer.
  if (ksQueryLogPi(handle, &pi) == 0 && pi && pi->usSectScale != 0) scale = pi->usSectScale;

  uint64_t done = 0;
  steps = 0;
  for (JOB* j = pActiveList; j && steps < ulSlotCount; j = j->pNext, ++steps) {
    const uint32_t pos = KeyOf(j, write);
    if (pos == 0) continue;
    // A job never transfers more than its own slice.
    if (uint64_t{j->ulLength} * scale * 512 > j->ulBufLen) {
      j->iResult = KSERR_BAD_ARGUMENT;
      return KSERR_BAD_ARGUMENT;
    }
    const int rc = write ? ksFatWrite(handle, pos, j->pBuffer, j->ulLength)
                         : ksFatRead(handle, pos, j->pBuffer, j->ulLength);
    j->iResult = rc;
    if (rc != 0) return rc;
    done += j->ulLength;
    const int answer = progress->Update(static_cast<uint32_t>(done * 100 / total), 0);
    if (answer != 0) return answer;
  }
  return progress->Done();
}

JOB* MOVER::GetWriteJob(uint32_t sector) {
  uint32_t steps = 0;
  for (JOB* j = pActiveList; j && steps < ulSlotCount; j = j->pNext, ++steps) {
    if (j->ulLength == 0 || j->ulWritePos == 0) continue;
    // The end is formed in 64 bits: a run of 32 sectors from 0xFFFFFFF0 would otherwise wrap to
    // 0x10 and match nothing.
    if (sector >= j->ulWritePos && uint64_t{sector} < uint64_t{j->ulWritePos} + j->ulLength) return j;
  }
  return nullptr;
}

void MOVER::ClearAllActive() {
  uint32_t steps = 0;
  while (pActiveList && steps < ulSlotCount) {
    JOB* j = pActiveList;
    // The next link must be saved before pNext is reused for the available list.
    pActiveList = j->pNext;
    j->ulReadPos = 0;
    j->ulWritePos = 0;
    j->ulLength = 0;
    j->pNext = pAvailList;
    j->ulList = JOB_ON_AVAILABLE;
    pAvailList = j;
    ++steps;
  }
  pActiveList = nullptr;
}

void MOVER::SortForRead() { SortActive(false); }
void MOVER::SortForWrite() { SortActive(true); }

// Bottom-up merge sort of the singly linked active list: stable (equal keys
// keep their order, as an exchange sort leaves them) and O(n log n), since a
// pass may hold hundreds of thousands of cluster jobs.
void MOVER::SortActive(bool byWrite) {
  JOB* list = pActiveList;
  if (!list || !list->pNext) return;
  // Cut the list at the slot count, so that a damaged ring cannot loop here.
  {
    JOB* j = list;
    for (uint32_t n = 1; j->pNext && n < ulSlotCount; ++n) j = j->pNext;
    j->pNext = nullptr;
  }
  // Each round merges neighbouring runs of `width` jobs. Keys 5 3 4 1 become 3 5 1 4 at width 1,
  // then 1 3 4 5 at width 2, where a single merge covers the list and ends the sort.
  for (uint64_t width = 1;; width *= 2) {
    JOB* p = list;
    JOB* head = nullptr;
    JOB* tail = nullptr;
    uint32_t merges = 0;
    while (p) {
      ++merges;
      JOB* q = p;
      uint64_t psize = 0;
      // Moves q to the start of the right run. Near the end psize may fall short of width, and the
      // right run is then empty.
      for (uint64_t i = 0; i < width && q; ++i) {
        q = q->pNext;
        ++psize;
      }
      uint64_t qsize = width;
      while (psize > 0 || (qsize > 0 && q)) {
        JOB* e;
        // Take from the left run unless the right one is strictly smaller.
        if (psize == 0) {
          e = q;
          q = q->pNext;
          --qsize;
        } else if (qsize == 0 || !q || KeyOf(p, byWrite) <= KeyOf(q, byWrite)) {
          e = p;
          p = p->pNext;
          --psize;
        } else {
          e = q;
          q = q->pNext;
          --qsize;
        }
        if (tail)
          tail->pNext = e;
        else
          head = e;
        tail = e;
      }
      p = q;
    }
    // The last job taken may still link to one placed earlier, which would close the list into a
    // ring.
    tail->pNext = nullptr;
    list = head;
    if (merges <= 1) break;
  }
  pActiveList = list;
}
