// The small write-back cache of 512-byte sectors that HPFS format, the FAT to
// HPFS conversion and the HPFS writers put their many one-sector updates
// through.  Buffers come in blocks of seven from the engine heap; all buffers
// of a cache form one list, most recently used first.  One global instance
// serves one partition handle at a time.
#pragma once

#include <cstdint>

constexpr uint32_t SC_BUFS_PER_BLOCK = 7;
constexpr uint32_t SC_MAX_IO = 50;  // sectors one piece of a request may span
constexpr uint32_t SC_EMPTY = 0xFFFFFFFF;
constexpr uint8_t SC_VALID = 0x1;
constexpr uint8_t SC_DIRTY = 0x2;

struct SC_BUF {
  uint32_t sector = SC_EMPTY;
  uint8_t* data = nullptr;  // sectors per buffer x 512 bytes
  SC_BUF* next = nullptr;
  SC_BUF* prev = nullptr;
  uint8_t flags = 0;
  uint32_t block = 0;
  uint32_t index = 0;
};

struct SC_BLOCK {
  uint32_t sectsPerBuf = 1;
  uint32_t totalBufs = 0;  // of the whole cache; kept in the first block
  uint32_t size = 0;       // bytes of this block
  SC_BUF* head = nullptr;  // the list of all buffers; kept in the first block
  SC_BUF* tail = nullptr;
  SC_BLOCK* next = nullptr;
  uint32_t number = 0;
  SC_BUF bufs[SC_BUFS_PER_BLOCK];
};

struct SMALL_CACHE {
  uint32_t handle = 0;
  SC_BLOCK* first = nullptr;
};

// minBuffers 0 means 1.  The allocation failure only when not one buffer
// could be had.
int SmallCacheInit(uint32_t handle, SMALL_CACHE* cache, uint32_t minBuffers, uint32_t sectsPerBuf);
// Flushes every buffer and frees every block; the first failure is returned.
int SmallCacheUninit(SMALL_CACHE* cache);
int SmallCacheExpand(SMALL_CACHE* cache);
// Frees the last block, writing its dirty buffers first.
int SmallCacheShrink(SMALL_CACHE* cache);
void SmallCacheUnlinkBuf(SMALL_CACHE* cache, SC_BUF* buf);
// Writes one dirty buffer.
int SmallCacheFlush(SMALL_CACHE* cache, SC_BUF* buf);
// Writes `from` and every buffer after it in the list (null: the whole list).
int SmallCacheFlushAll(SMALL_CACHE* cache, SC_BUF* from);
// Makes the first `count` (at most 50) buffers of the list hold sectors
// first .. first + count - 1, in order.
int SmallCacheSetupIO(SMALL_CACHE* cache, uint32_t first, uint32_t count);
int SmallCacheRead(SMALL_CACHE* cache, uint32_t first, void* buf, uint32_t count);
int SmallCacheWrite(SMALL_CACHE* cache, uint32_t first, const void* data, uint32_t count);

// The global cache, on one partition handle: at least 50 one-sector buffers.
int globalSmallCacheInit(uint32_t handle);
int SmallCacheRead(uint32_t sector, void* buf, uint32_t count);
int SmallCacheWrite(uint32_t sector, const void* data, uint32_t count);
int SmallCacheFlushAll();
// Flushes everything and ends the global cache; the first failure is returned.
int SmallCacheKill();
SMALL_CACHE* GlobalSmallCache();

// Requests that reached the volume (for the tests of the cache).
uint32_t SmallCacheWritesForTesting();
uint32_t SmallCacheReadsForTesting();
