// The engine's I/O manager for the ext2 library, and bad-block list
// conversions.
#include "engine/fs/ext2/ext2io.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/move/statemap.h"
#include "engine/fs/ext2/ext2vol.h"

namespace {

constexpr uint32_t kSectBytes = 512;

// The channel's private record.
struct KS_PRIVATE {
  // Check compares this before any other field of the record is used.
  errcode_t magic;
  EXT2_VOLUME* volume;
  // Holds exactly channel->block_size bytes, so the buffer and the block size have to change
  // together.
  uint8_t* cache;        // one block
  uint32_t cachedBlock;  // KS_E2_NO_CACHED_BLOCK: none
};

// The one volume that ks_open can attach to. A channel copies the pointer when it opens, so later
// registrations do not affect channels already open.
EXT2_VOLUME* gRegistered = nullptr;

// Entries not set here stay null. The library's 64-bit block calls then fall back to read_blk and
// write_blk for block numbers that fit in 32 bits.
struct_io_manager MakeManager() {
  struct_io_manager m{};
  m.magic = EXT2_ET_MAGIC_IO_MANAGER;
  m.name = "Ks I/O Manager";
  m.open = ks_open;
  m.close = ks_close;
  m.set_blksize = ks_set_blksize;
  m.read_blk = ks_read_blk;
  m.write_blk = ks_write_blk;
  m.flush = ks_flush;
  return m;
}

struct_io_manager struct_ks_manager = MakeManager();

// The volume's address in hex serves as its device name: 0x12AB40 becomes "0012AB40". ks_register
// and ks_open must both build it here, or their names would not match.
void NameOf(const EXT2_VOLUME* volume, char* text, size_t size) {
  std::snprintf(text, size, "%08lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(volume)));
}

// The channel's own magic is tested before private_data is followed. priv is set only on success.
errcode_t Check(io_channel channel, KS_PRIVATE** priv) {
  if (!channel || channel->magic != EXT2_ET_MAGIC_IO_CHANNEL) return KS_E2_MAGIC_IO_CHANNEL;
  auto* p = static_cast<KS_PRIVATE*>(channel->private_data);
  if (!p || p->magic != KS_E2_PRIVATE_MAGIC) return KS_E2_MAGIC_UNIX_IO_CHANNEL;
  *priv = p;
  return 0;
}

// 1024-byte blocks give 2 and 4096-byte blocks give 8; ks_set_blksize accepts only multiples of
// 512, so nothing is lost in the division.
uint32_t SectsPerBlock(io_channel channel) { return static_cast<uint32_t>(channel->block_size) / kSectBytes; }

// Block b, n blocks, as partition sectors; false when past what a sector
// number holds (the sector I/O would refuse it anyway).
bool SectorsOf(io_channel channel, unsigned long block, uint64_t blocks, uint32_t* first, uint32_t* count) {
  const uint64_t s = SectsPerBlock(channel);
  const uint64_t f = uint64_t{block} * s, n = blocks * s;
  // The end may be exactly 2^32: with 1 KiB blocks, block 0x7FFFFFFF covers sectors 0xFFFFFFFE and
  // 0xFFFFFFFF and passes, while block 0x80000000 is refused.
  if (f > 0xFFFFFFFFull || n > 0xFFFFFFFFull || f + n > 0x100000000ull) return false;
  *first = static_cast<uint32_t>(f);
  *count = static_cast<uint32_t>(n);
  return true;
}

int LogRead(KS_PRIVATE* p, io_channel channel, unsigned long block, uint64_t blocks, void* buf) {
  uint32_t first = 0, count = 0;
  if (!SectorsOf(channel, block, blocks, &first, &count)) return KSERR_UNEXPECTED;
  const int rc = ksLogRead(p->volume->handle, first, buf, count);
  // Sectors held in the overlay are newer than the disk's, so they are laid over the data just
  // read. Without this the library would not see its own earlier writes.
  if (rc == 0 && p->volume->overlay) p->volume->overlay->Read(first, count, static_cast<uint8_t*>(buf));
  return rc;
}

int LogWrite(KS_PRIVATE* p, io_channel channel, unsigned long block, uint64_t blocks, const void* buf) {
  uint32_t first = 0, count = 0;
  if (!SectorsOf(channel, block, blocks, &first, &count)) return KSERR_UNEXPECTED;
  // With an overlay nothing reaches the disk here; the sectors wait in memory until Commit.
  if (p->volume->overlay) return p->volume->overlay->Write(first, count, static_cast<const uint8_t*>(buf));
  return ksLogWrite(p->volume->handle, first, buf, count);
}

}  // namespace

void E2_OVERLAY::Read(uint32_t first, uint32_t count, uint8_t* buf) const {
  if (held_.empty() || count == 0) return;
  // The difference is compared rather than first + count, which could wrap at the top of the
  // sector range. For first 100 and count 8, held sector 103 goes to byte 1536 of buf, and sector
  // 108 ends the loop.
  for (auto it = held_.lower_bound(first); it != held_.end() && it->first - first < count; ++it)
    std::memcpy(buf + size_t{it->first - first} * kSectBytes, it->second.data(), kSectBytes);
}

int E2_OVERLAY::Write(uint32_t first, uint32_t count, const uint8_t* buf) {
  try {
    // A sector written twice keeps the latest data. If memory runs out part way, the sectors
    // copied before that stay held.
    for (uint32_t i = 0; i < count; ++i)
      std::memcpy(held_[first + i].data(), buf + size_t{i} * kSectBytes, kSectBytes);
  } catch (const std::bad_alloc&) {
    return KSERR_NO_MEMORY;
  }
  return 0;
}

// Writes the held sectors in ascending order and stops at the first error, with the earlier runs
// already on disk. The overlay itself is not emptied.
int E2_OVERLAY::Commit(uint32_t handle) const {
  std::vector<uint8_t> run;
  for (auto it = held_.begin(); it != held_.end();) {
    const uint32_t start = it->first;
    uint32_t n = 0;
    run.clear();
    // Gathers neighbouring sectors into one write: 10, 11, 12 and 20 become a write of 3 at 10 and
    // a write of 1 at 20. This loop also advances the iterator for the outer one.
    for (; it != held_.end() && it->first == start + n; ++it, ++n)
      run.insert(run.end(), it->second.begin(), it->second.end());
    if (const int rc = ksLogWrite(handle, start, run.data(), n)) return rc;
  }
  return 0;
}

io_manager ks_io_manager = &struct_ks_manager;

// Must come before ks_open, which accepts only the name made here. The name comes from the
// library's allocator and belongs to the caller. If the allocation fails, the previous
// registration stays in force.
errcode_t ks_register(EXT2_VOLUME* volume, char** name) {
  if (!name) return KS_E2_INVALID_ARGUMENT;
  *name = nullptr;
  char* text = nullptr;
  const errcode_t rc = ext2fs_get_mem(2 * sizeof(uintptr_t) + 1, &text);
  if (rc) return rc;
  NameOf(volume, text, 2 * sizeof(uintptr_t) + 1);
  gRegistered = volume;
  *name = text;
  return 0;
}

void ks_unregister(EXT2_VOLUME* volume) {
  // Another volume may have registered since; its registration must survive this call.
  if (gRegistered == volume) gRegistered = nullptr;
}

errcode_t ks_open(const char* name, int, io_channel* channel) {
  if (!channel) return KS_E2_INVALID_ARGUMENT;
  *channel = nullptr;
  if (!name || !gRegistered) return KS_E2_BAD_DEVICE_NAME;
  char expected[2 * sizeof(uintptr_t) + 1];
  NameOf(gRegistered, expected, sizeof expected);
  if (std::strcmp(name, expected) != 0) return KS_E2_BAD_DEVICE_NAME;

  io_channel ch = nullptr;
  KS_PRIVATE* p = nullptr;
  // The zeroed allocations leave ch->name null until it is obtained, which the cleanup below
  // relies on.
  errcode_t rc = ext2fs_get_memzero(sizeof *ch, &ch);
  if (!rc) rc = ext2fs_get_mem(std::strlen(name) + 1, &ch->name);
  if (!rc) rc = ext2fs_get_memzero(sizeof *p, &p);
  if (!rc) rc = ext2fs_get_mem(1024, &p->cache);
  if (rc) {
    // The cache is the last thing allocated, so on this path there is never one to free.
    if (p) ext2fs_free_mem(&p);
    if (ch && ch->name) ext2fs_free_mem(&ch->name);
    if (ch) ext2fs_free_mem(&ch);
    return rc;
  }
  ch->magic = EXT2_ET_MAGIC_IO_CHANNEL;
  ch->manager = ks_io_manager;
  std::strcpy(ch->name, name);
  // Must agree with the 1024 bytes allocated for the cache above; ks_set_blksize later replaces
  // both.
  ch->block_size = 1024;
  ch->refcount = 1;
  p->magic = KS_E2_PRIVATE_MAGIC;
  p->volume = gRegistered;
  p->cachedBlock = KS_E2_NO_CACHED_BLOCK;
  ch->private_data = p;
  *channel = ch;
  return 0;
}

errcode_t ks_close(io_channel channel) {
  KS_PRIVATE* p = nullptr;
  if (const errcode_t rc = Check(channel, &p)) return rc;
  // Only the last holder frees the channel. No data needs writing first, since writes are passed
  // on at once, and an overlay is not committed here.
  if (--channel->refcount > 0) return 0;
  ext2fs_free_mem(&p->cache);
  ext2fs_free_mem(&p);
  channel->private_data = nullptr;
  ext2fs_free_mem(&channel->name);
  ext2fs_free_mem(&channel);
  return 0;
}

errcode_t ks_set_blksize(io_channel channel, int blksize) {
  KS_PRIVATE* p = nullptr;
  if (const errcode_t rc = Check(channel, &p)) return rc;
  if (channel->block_size == blksize) return 0;
  // Blocks are read as whole sectors.
  if (blksize <= 0 || blksize % kSectBytes != 0) return KS_E2_INVALID_ARGUMENT;
  // The cached number counts blocks of the old size: block 5 starts at byte 5120 with 1 KiB blocks
  // but at 20480 with 4 KiB blocks.
  p->cachedBlock = KS_E2_NO_CACHED_BLOCK;
  uint8_t* cache = nullptr;
  // The new buffer is obtained before the old one is freed, so a failure leaves the channel
  // working at its old block size.
  if (const errcode_t rc = ext2fs_get_mem(static_cast<unsigned long>(blksize), &cache)) return rc;
  ext2fs_free_mem(&p->cache);
  p->cache = cache;
  channel->block_size = blksize;
  return 0;
}

// A positive count is in blocks, a negative one in bytes: -100 asks for the first 100 bytes of the
// block. Single-block and byte reads fill the cache, but only single-block reads are answered from
// it.
errcode_t ks_read_blk(io_channel channel, unsigned long block, int count, void* buf) {
  if (count == 0) return 0;
  KS_PRIVATE* p = nullptr;
  if (const errcode_t rc = Check(channel, &p)) return rc;
  const size_t blockBytes = static_cast<size_t>(channel->block_size);
  auto* out = static_cast<uint8_t*>(buf);
  if (count == 1 && p->cachedBlock != KS_E2_NO_CACHED_BLOCK && block == p->cachedBlock) {
    std::memcpy(out, p->cache, blockBytes);
    return 0;
  }
  size_t size = 0;
  int rc = 0;
  if (count < 0) {
    // Widened before negating, because the lowest int has no positive counterpart in an int.
    size = static_cast<size_t>(-static_cast<int64_t>(count));
    if (size > blockBytes) return KS_E2_INVALID_ARGUMENT;
    rc = LogRead(p, channel, block, 1, p->cache);
    if (rc == 0) {
      // cachedBlock has 32 bits; a larger number is left unremembered, since its truncated form
      // could match another block.
      p->cachedBlock = block <= 0xFFFFFFFEul ? static_cast<uint32_t>(block) : KS_E2_NO_CACHED_BLOCK;
      std::memcpy(out, p->cache, size);
      return 0;
    }
    // The failed read may have overwritten part of the buffer, so its former block can no longer
    // be served.
    p->cachedBlock = KS_E2_NO_CACHED_BLOCK;
  } else {
    size = static_cast<size_t>(count) * blockBytes;
    rc = LogRead(p, channel, block, static_cast<uint64_t>(count), out);
    if (rc == 0) {
      if (count == 1) {
        std::memcpy(p->cache, out, blockBytes);
        p->cachedBlock = block <= 0xFFFFFFFEul ? static_cast<uint32_t>(block) : KS_E2_NO_CACHED_BLOCK;
      }
      return 0;
    }
  }
  // The caller gets zeros instead of leftover bytes. If the channel has an error handler, its
  // result replaces the read error, so it can turn the failure into success.
  std::memset(out, 0, size);
  if (channel->read_error) return channel->read_error(channel, block, count, buf, size, 0, rc);
  return rc;
}

errcode_t ks_write_blk(io_channel channel, unsigned long block, int count, const void* buf) {
  KS_PRIVATE* p = nullptr;
  if (const errcode_t rc = Check(channel, &p)) return rc;
  if (count == 0) return 0;
  // A multi-block write may cover the cached block, and a byte write reuses the buffer for its own
  // block.
  if (count != 1) p->cachedBlock = KS_E2_NO_CACHED_BLOCK;
  const size_t blockBytes = static_cast<size_t>(channel->block_size);
  size_t size = 0;
  int rc = 0;
  // A count of -128 with 4096-byte blocks reads the block, replaces its first 128 bytes and writes
  // all 4096 back.
  if (count < 0) {
    size = static_cast<size_t>(-static_cast<int64_t>(count));
    if (size > blockBytes) return KS_E2_INVALID_ARGUMENT;
    // The rest of the block stays as it is on the volume: a block that cannot
    // be read is not written (its tail would be garbage).
    rc = LogRead(p, channel, block, 1, p->cache);
    if (rc != 0) return rc;
    p->cachedBlock = block <= 0xFFFFFFFEul ? static_cast<uint32_t>(block) : KS_E2_NO_CACHED_BLOCK;
    std::memcpy(p->cache, buf, size);
    rc = LogWrite(p, channel, block, 1, p->cache);
    // The buffer now holds the new bytes, which the volume may not have.
    if (rc != 0) p->cachedBlock = KS_E2_NO_CACHED_BLOCK;
  } else {
    size = static_cast<size_t>(count) * blockBytes;
    rc = LogWrite(p, channel, block, static_cast<uint64_t>(count), buf);
    // Keeps the cache equal to the volume when its block is rewritten; a block that is not cached
    // is not brought in.
    if (count == 1 && p->cachedBlock != KS_E2_NO_CACHED_BLOCK && block == p->cachedBlock) {
      if (rc == 0)
        std::memcpy(p->cache, buf, blockBytes);
      else
        p->cachedBlock = KS_E2_NO_CACHED_BLOCK;
    }
  }
  if (rc != 0 && channel->write_error) return channel->write_error(channel, block, count, buf, size, 0, rc);
  return rc;
}

errcode_t ks_flush(io_channel channel) {
  KS_PRIVATE* p = nullptr;
  // Only validates the channel: it holds back no writes, and overlay sectors stay in memory until
  // Commit.
  return Check(channel, &p);
}

// start is the sector where block 0 begins. With 4 KiB blocks and start 63, bad sector 80 gives
// (80 - 63) / 8 = block 2. A null bsl yields an empty list, which ext2Format uses for its
// bad-block inode. The caller frees the result.
errcode_t ks_bsl_to_badblocks_list(const BAD_SECT_LIST* bsl, ext2_badblocks_list* list, ext2_filsys fs,
                                   uint32_t start) {
  if (!list || !fs) return KS_E2_INVALID_ARGUMENT;
  *list = nullptr;
  const uint32_t spb = static_cast<uint32_t>(fs->blocksize) / kSectBytes;
  if (spb == 0) return KS_E2_INVALID_ARGUMENT;
  const uint32_t count = bsl ? bsl->GetCount() : 0;
  ext2_badblocks_list l = nullptr;
  // The size is only a starting capacity, capped at 65536; the library enlarges the list as
  // needed.
  errcode_t rc = ext2fs_badblocks_list_create(&l, static_cast<int>(count < 0x10000 ? count : 0x10000));
  if (rc) return rc;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t sector = bsl->GetSect(i);
    // Sectors before the start would wrap in the unsigned subtraction below.
    if (sector < start) continue;
    const uint32_t block = (sector - start) / spb;
    if (block >= ext2fs_blocks_count(fs->super)) continue;
    // Several bad sectors in one block add the same number again; the library keeps it once.
    if ((rc = ext2fs_badblocks_list_add(l, block)) != 0) {
      ext2fs_badblocks_list_free(l);
      return rc;
    }
  }
  *list = l;
  return 0;
}

// Appends to *bsl when it is set, otherwise creates a list that the caller then owns. Blocks
// outside first to last, both inclusive, are left out.
errcode_t ks_badblocks_list_to_bsl(ext2_badblocks_list list, BAD_SECT_LIST** bsl, uint32_t blockSize, uint32_t start,
                                   uint32_t first, uint32_t last) {
  if (!bsl) return KS_E2_INVALID_ARGUMENT;
  const uint32_t spb = blockSize / kSectBytes;
  if (spb == 0) return KS_E2_INVALID_ARGUMENT;
  BAD_SECT_LIST* out = *bsl;
  const bool made = out == nullptr;
  if (made && !(out = new BAD_SECT_LIST)) return KS_E2_NO_MEMORY;
  errcode_t rc = 0;
  if (list) {
    badblocks_iterate it = nullptr;
    rc = ext2fs_badblocks_list_iterate_begin(list, &it);
    blk_t b = 0;
    while (!rc && ext2fs_badblocks_list_iterate(it, &b)) {
      if (b < first || b > last) continue;
      // Whole blocks are marked: block 2 of 4 KiB with start 63 becomes sectors 79 to 86, even if
      // only one of them was bad.
      const uint64_t sector = uint64_t{start} + uint64_t{b} * spb;
      if (sector + spb > 0x100000000ull) continue;
      rc = out->AddRange(static_cast<uint32_t>(sector), spb);
    }
    if (it) ext2fs_badblocks_list_iterate_end(it);
  }
  if (rc) {
    // Only a list made here is deleted; one passed in keeps the ranges added before the error.
    if (made) delete out;
    return rc;
  }
  *bsl = out;
  return 0;
}
