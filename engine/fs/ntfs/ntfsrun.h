// NTFS run lists: the in-memory list of runs (VCNs implicit, in order), its
// editing primitive, owned copies (NTFS_RUNLIST) and the mapping-pair codec.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/kernel/ksmem.h"

struct RUN_TAG {
  RUN_TAG* next = nullptr;
  RUN_TAG* prev = nullptr;
  uint32_t lcn = 0;  // or NTFS_LCN_NEGATIVE / NTFS_LCN_SPARSE
  uint32_t len = 0;
};

// InsertRun modes.
constexpr int RUN_NEW_LIST = 1;
constexpr int RUN_BEFORE = 2;
constexpr int RUN_AFTER = 3;
constexpr int RUN_APPEND = 4;
constexpr int RUN_BEFORE_LAST = 5;

// Adds one run; 3 when out of memory.  An empty list takes the run whatever
// the mode; an unknown mode adds nothing.
int ntfsInsertRun(RUN_TAG** first, RUN_TAG* ref, uint32_t lcn, uint32_t len, int mode);
void ntfsDestroyList(RUN_TAG** first);
// Runs of a list, bounded so that a damaged (cyclic) list cannot hang a walk.
uint32_t ntfsCountRuns(const RUN_TAG* first);

class NTFS_RUNLIST : public KSOBJECT {
 public:
  NTFS_RUNLIST() = default;
  ~NTFS_RUNLIST() { UnInit(); }
  NTFS_RUNLIST(const NTFS_RUNLIST&) = delete;
  NTFS_RUNLIST& operator=(const NTFS_RUNLIST&) = delete;

  int Init(const RUN_TAG* list);
  int AddRunList(const RUN_TAG* list, const RUN_TAG* ignored, int mode);
  int UnInit();
  static int runCmp(const RUN_TAG* a, const RUN_TAG* b);
  int Sort();
  // The clusters both lists hold, as a new list the caller owns (free it with
  // ntfsDestroyList); null when either is empty or a sort fails.
  RUN_TAG* operator&(NTFS_RUNLIST* other);

  RUN_TAG* first = nullptr;
  RUN_TAG* last = nullptr;
};

int64_t ntfsGetMappingElement(uint32_t n, const uint8_t* bytes);
uint32_t ntfsSetMappingElement(int64_t v, uint8_t* dst);
// Encodes one pair into `out` (room for 17 bytes); its size.
uint32_t ntfsSetMappingPair(uint32_t len, int64_t change, int hole, uint8_t* out);

// One decoded pair.  0, or 1533 when the pair runs past `end` or its fields
// are wider than 8 bytes.  A header byte 0 gives *len 0 (the end).
struct NTFS_PAIR {
  uint64_t len = 0;
  int64_t change = 0;
  uint32_t offsetBytes = 0;
  uint32_t size = 0;
};
int ntfsGetMappingPair(const uint8_t* pair, const uint8_t* end, NTFS_PAIR* out);

// Encodes runs from *run into dst (capacity bytes) until the next pair would
// not fit, then the end byte; *run is left on the first run not written.
void ntfsCommitRuns(RUN_TAG** run, uint8_t* dst, uint32_t capacity, uint32_t* written, uint32_t* clusters);
