// Buffered sector mover: batches many small copies of sector runs within one
// volume and carries them out in two sweeps, all reads in ascending order of
// source position, then all writes in ascending order of destination position
// (with the sort flag set).  Each job owns a slice of memory that the caller
// hands over and moves at most that slice.
//
// A pass of the caller: take available jobs and activate them with work,
// ExecuteRead, ExecuteWrite, ClearAllActive.  Positions are in the volume's
// file-system sectors (ksFatRead / ksFatWrite); position 0 means "nothing to
// read" (the buffer is already filled) or "nothing to write".
#pragma once

#include <cstdint>

#include "engine/core/kernel/ksmem.h"

// Which list holds a job (bookkeeping of the mover; callers only read it).
enum JOB_LIST : uint32_t {
  JOB_ON_NO_LIST = 0,  // popped by GetAvailableJob, not yet activated
  JOB_ON_FREE = 1,
  JOB_ON_AVAILABLE = 2,
  JOB_ON_ACTIVE = 3,
};

struct JOB {
  JOB* pNext;            // link within whichever list holds the job
  uint32_t ulReadPos;    // first sector to read; 0: the job reads nothing
  uint32_t ulWritePos;   // first sector to write; 0: the job writes nothing
  uint32_t ulLength;     // sectors to move
  uint8_t* pBuffer;      // the job's slice of the caller's memory
  uint32_t ulBufLen;     // bytes in the slice
  int iResult;           // last I/O code of the job; -1 until executed
  uint32_t ulList;       // JOB_LIST
};

class MOVER : public KSOBJECT {
 public:
  MOVER() = default;
  ~MOVER();
  MOVER(const MOVER&) = delete;
  MOVER& operator=(const MOVER&) = delete;

  // Frees any old slots, allocates n cleared jobs and chains them all into the
  // free list in slot order (slot 0 at the head).  3 when out of memory, 4 for
  // n = 0.
  int Init(uint32_t n);
  // Frees the slots; the count becomes 0 and every list empty.  0.
  int UnInit();

  // Moves the first free job to the head of the available list with this
  // buffer slice: 1 when done, 0 when no free job is left (or buf is null or
  // bytes 0).
  int AddJobBuffer(void* buf, uint32_t bytes);
  // Pops the head of the available list (its link cleared), or null.
  JOB* GetAvailableJob();
  // Pushes the job on the active list; the caller has set its positions and
  // length.  4 when the job is not one of this mover's slots, is already on a
  // list, has length 0 or has no buffer.
  int ActivateJob(JOB* job);

  // The read sweep over the active list (sorted first with the sort flag set):
  // every job's result becomes -1, then each job with a read position reads
  // its length into its buffer (ksFatRead) in list order, its code kept in its
  // result; the first failure ends the sweep with that code (the jobs after it
  // keep -1).  Progress (cancel allowed) counts sectors read; a non-zero
  // answer ends the sweep with that answer.  A job whose length does not fit
  // its slice fails with 4 before any transfer.  3 when no progress object.
  int ExecuteRead(uint32_t handle);
  // The same with the write position, SortForWrite and ksFatWrite.
  int ExecuteWrite(uint32_t handle);

  // The active job whose write range (write position .. + length - 1) holds the
  // sector, or null; jobs that write nothing (length or write position 0) are
  // passed over.
  JOB* GetWriteJob(uint32_t sector);
  // Every active job, in list order, to the head of the available list, its
  // positions and length zeroed (the buffer slice stays with the job).
  void ClearAllActive();
  // Stable ascending sorts of the active list by read / write position.
  void SortForRead();
  void SortForWrite();

  JOB* pFreeList = nullptr;     // jobs without a buffer
  JOB* pAvailList = nullptr;    // jobs with a buffer, ready for work
  JOB* pActiveList = nullptr;   // jobs with work queued
  JOB* pSlots = nullptr;        // all jobs, owned
  uint32_t ulSortFlag = 0;      // 1: sort the active list before each sweep
  uint32_t ulSlotCount = 0;

 private:
  int Execute(uint32_t handle, bool write);
  void SortActive(bool byWrite);
  bool IsSlot(const JOB* job) const;
};
