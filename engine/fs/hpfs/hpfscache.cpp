// The small write-back cache.  Requests are cut into pieces of at most 50
// sectors so that each piece fits the cache; a run of sectors missing from
// the cache is read from the volume in one request; a sector reaches the
// volume only when its buffer is evicted or flushed.
#include "engine/fs/hpfs/hpfscache.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/hpfs/hpfsdisk.h"

namespace {

uint32_t g_writes = 0;
uint32_t g_reads = 0;

uint32_t BufBytes(const SMALL_CACHE* c) { return c->first->sectsPerBuf * HPFS_SECT; }

void LinkAtHead(SC_BLOCK* f, SC_BUF* b) {
  b->prev = nullptr;
  b->next = f->head;
  if (f->head) f->head->prev = b;
  f->head = b;
  if (!f->tail) f->tail = b;
}

void LinkAtTail(SC_BLOCK* f, SC_BUF* b) {
  b->next = nullptr;
  b->prev = f->tail;
  if (f->tail) f->tail->next = b;
  f->tail = b;
  if (!f->head) f->head = b;
}

SC_BLOCK* LastBlock(SMALL_CACHE* c) {
  SC_BLOCK* b = c->first;
  while (b && b->next) b = b->next;
  return b;
}

uint32_t PieceLimit(const SMALL_CACHE* c) { return std::min(c->first->totalBufs, SC_MAX_IO); }

}  // namespace

namespace {

// A block of seven buffers of `spb` sectors, linked at the tail of the list.
int AddBlock(SMALL_CACHE* c, uint32_t spb) {
  const uint32_t bytes = static_cast<uint32_t>(sizeof(SC_BLOCK)) + SC_BUFS_PER_BLOCK * spb * HPFS_SECT;
  void* mem = nullptr;
  if (int rc = ksGetMemory(bytes, &mem)) return rc;
  auto* blk = new (mem) SC_BLOCK;
  blk->sectsPerBuf = spb;
  blk->size = bytes;
  SC_BLOCK* last = LastBlock(c);
  blk->number = last ? last->number + 1 : 0;
  if (last) last->next = blk;
  else c->first = blk;
  uint8_t* data = static_cast<uint8_t*>(mem) + sizeof(SC_BLOCK);
  for (uint32_t i = 0; i < SC_BUFS_PER_BLOCK; ++i) {
    SC_BUF* b = &blk->bufs[i];
    b->data = data + size_t{i} * spb * HPFS_SECT;
    b->block = blk->number;
    b->index = i;
    LinkAtTail(c->first, b);
  }
  c->first->totalBufs += SC_BUFS_PER_BLOCK;
  return 0;
}

// Unhooks and frees the last block; its buffers must be clean or given up.
void FreeLastBlock(SMALL_CACHE* c) {
  SC_BLOCK* last = LastBlock(c);
  if (last == c->first) {
    c->first = nullptr;
  } else {
    for (SC_BUF& b : last->bufs) SmallCacheUnlinkBuf(c, &b);
    c->first->totalBufs -= SC_BUFS_PER_BLOCK;
    SC_BLOCK* prev = c->first;
    while (prev->next != last) prev = prev->next;
    prev->next = nullptr;
  }
  last->~SC_BLOCK();
  void* mem = last;
  ksFreeMemory(&mem);
}

// A DIRBLK written to a sector other than the one it names is a writer's
// fault; the write still goes ahead.
void WarnIfCorrupt(uint32_t first, const uint8_t* in, uint32_t count) {
  if (size_t{count} * HPFS_SECT >= HPFS_DIRBLK_BYTES && get_le32(in, 0) == DIRBLK_SIG &&
      get_le32(in, DB_SELF) != first)
    dprintf("Sector %ld is corrupt!\n", static_cast<long>(first));
}

}  // namespace

int SmallCacheExpand(SMALL_CACHE* c) { return AddBlock(c, c->first ? c->first->sectsPerBuf : 1); }

void SmallCacheUnlinkBuf(SMALL_CACHE* c, SC_BUF* b) {
  SC_BLOCK* f = c->first;
  if (b->prev) b->prev->next = b->next;
  else f->head = b->next;
  if (b->next) b->next->prev = b->prev;
  else f->tail = b->prev;
  b->next = b->prev = nullptr;
}

int SmallCacheFlush(SMALL_CACHE* c, SC_BUF* b) {
  if (!(b->flags & SC_DIRTY) || !(b->flags & SC_VALID) || b->sector == SC_EMPTY) return 0;
  const int rc = ksLogWrite(c->handle, b->sector, b->data, c->first->sectsPerBuf);
  if (rc == 0) {
    b->flags &= static_cast<uint8_t>(~SC_DIRTY);
    ++g_writes;
  }
  return rc;
}

int SmallCacheFlushAll(SMALL_CACHE* c, SC_BUF* from) {
  if (!c->first) return 0;
  for (SC_BUF* b = from ? from : c->first->head; b; b = b->next)
    if (int rc = SmallCacheFlush(c, b)) return rc;
  return 0;
}

int SmallCacheShrink(SMALL_CACHE* c) {
  SC_BLOCK* last = LastBlock(c);
  if (!last) return 0;
  for (SC_BUF& b : last->bufs)
    if (int rc = SmallCacheFlush(c, &b)) return rc;
  FreeLastBlock(c);
  return 0;
}

int SmallCacheUninit(SMALL_CACHE* c) {
  // Every buffer is written that can be; the memory goes back either way.
  const int rc = SmallCacheFlushAll(c, nullptr);
  while (c->first) FreeLastBlock(c);
  return rc;
}

int SmallCacheInit(uint32_t handle, SMALL_CACHE* c, uint32_t minBuffers, uint32_t sectsPerBuf) {
  if (c->first) SmallCacheUninit(c);
  c->handle = handle;
  if (minBuffers == 0) minBuffers = 1;
  if (sectsPerBuf == 0) sectsPerBuf = 1;
  int rc = 0;
  while (!c->first || c->first->totalBufs < minBuffers)
    if ((rc = AddBlock(c, sectsPerBuf)) != 0) break;
  return c->first ? 0 : rc;
}

int SmallCacheSetupIO(SMALL_CACHE* c, uint32_t first, uint32_t count) {
  if (!c->first || count == 0 || count > PieceLimit(c)) return KSERR_BAD_ARGUMENT;
  SC_BUF* chosen[SC_MAX_IO] = {};
  const auto inRange = [&](const SC_BUF* b) { return b->sector != SC_EMPTY && b->sector - first < count; };
  // Buffers already holding a sector of the range are used where they are.
  for (SC_BUF* b = c->first->head; b; b = b->next)
    if (inRange(b)) chosen[b->sector - first] = b;
  // Each missing sector takes the least recently used buffer outside the range.
  SC_BUF* victim = c->first->tail;
  for (uint32_t k = 0; k < count; ++k) {
    if (chosen[k]) continue;
    while (victim && inRange(victim)) victim = victim->prev;
    if (!victim) return KSERR_BAD_ARGUMENT;  // more sectors than buffers: excluded above
    if (int rc = SmallCacheFlush(c, victim)) return rc;
    victim->sector = first + k;
    victim->flags = 0;
    chosen[k] = victim;
    victim = victim->prev;
  }
  // The range goes to the head of the list, in sector order.
  for (uint32_t k = count; k-- > 0;) {
    SmallCacheUnlinkBuf(c, chosen[k]);
    LinkAtHead(c->first, chosen[k]);
  }
  return 0;
}

int SmallCacheRead(SMALL_CACHE* c, uint32_t first, void* buf, uint32_t count) {
  if (!c->first) return KSERR_BAD_ARGUMENT;
  if (count == 0) return 0;
  auto* out = static_cast<uint8_t*>(buf);
  const uint32_t limit = PieceLimit(c);
  if (count > limit) {
    // The leading part first, then the last full piece.
    if (int rc = SmallCacheRead(c, first, out, count - limit)) return rc;
    out += size_t{count - limit} * HPFS_SECT;
    first += count - limit;
    count = limit;
  }
  if (int rc = SmallCacheSetupIO(c, first, count)) return rc;
  const uint32_t bytes = BufBytes(c);
  SC_BUF* b = c->first->head;
  for (uint32_t k = 0; k < count;) {
    if (b->flags & SC_VALID) {
      std::memcpy(out + size_t{k} * HPFS_SECT, b->data, bytes);
      b = b->next;
      ++k;
      continue;
    }
    // A run of buffers not yet valid: one read straight into the caller's
    // buffer, then into the cache.
    uint32_t run = 0;
    SC_BUF* e = b;
    while (k + run < count && !(e->flags & SC_VALID)) {
      ++run;
      e = e->next;
    }
    ++g_reads;
    if (int rc = ksLogRead(c->handle, first + k, out + size_t{k} * HPFS_SECT, run)) return rc;
    for (uint32_t i = 0; i < run; ++i, b = b->next) {
      std::memcpy(b->data, out + size_t{k + i} * HPFS_SECT, bytes);
      b->flags |= SC_VALID;
    }
    k += run;
  }
  return 0;
}

int SmallCacheWrite(SMALL_CACHE* c, uint32_t first, const void* data, uint32_t count) {
  const auto* in = static_cast<const uint8_t*>(data);
  WarnIfCorrupt(first, in, count);
  if (!c->first) return KSERR_BAD_ARGUMENT;
  if (count == 0) return 0;
  const uint32_t limit = PieceLimit(c);
  if (count > limit) {
    if (int rc = SmallCacheWrite(c, first, in, count - limit)) return rc;
    in += size_t{count - limit} * HPFS_SECT;
    first += count - limit;
    count = limit;
  }
  if (int rc = SmallCacheSetupIO(c, first, count)) return rc;
  const uint32_t bytes = BufBytes(c);
  SC_BUF* b = c->first->head;
  for (uint32_t k = 0; k < count; ++k, b = b->next) {
    std::memcpy(b->data, in + size_t{k} * HPFS_SECT, bytes);
    b->flags = SC_VALID | SC_DIRTY;
  }
  return 0;
}

// ---- the global cache -------------------------------------------------------------

namespace {
SMALL_CACHE g_cache;
uint32_t g_lastHandle = 0;
constexpr uint32_t kGlobalBuffers = 50;
}  // namespace

SMALL_CACHE* GlobalSmallCache() { return &g_cache; }

int globalSmallCacheInit(uint32_t handle) {
  if (g_cache.first) SmallCacheKill();
  g_lastHandle = handle;
  g_writes = 0;
  g_reads = 0;
  return SmallCacheInit(handle, &g_cache, kGlobalBuffers, 1);
}

int SmallCacheRead(uint32_t sector, void* buf, uint32_t count) {
  if (!g_cache.first) return ksLogRead(g_lastHandle, sector, buf, count);
  return SmallCacheRead(&g_cache, sector, buf, count);
}

int SmallCacheWrite(uint32_t sector, const void* data, uint32_t count) {
  if (!g_cache.first) {
    WarnIfCorrupt(sector, static_cast<const uint8_t*>(data), count);
    return ksLogWrite(g_lastHandle, sector, data, count);
  }
  return SmallCacheWrite(&g_cache, sector, data, count);
}

int SmallCacheFlushAll() { return SmallCacheFlushAll(&g_cache, nullptr); }

int SmallCacheKill() {
  if (!g_cache.first) return 0;
  return SmallCacheUninit(&g_cache);
}

uint32_t SmallCacheWritesForTesting() { return g_writes; }
uint32_t SmallCacheReadsForTesting() { return g_reads; }
