/*
 * Keeps copies of file records packed one behind the other in fixed-size blocks, next to a
 * read-ahead window, all sized once from a byte budget. Put cuts the zero tail off a record and
 * notes its place in a per-record index; Get and Head follow that index and put the zeros back. A
 * copy is not replaced while it stands, so Clear has to run before a changed record can be kept
 * again. A failed allocation shrinks or stops the cache instead of raising an error.
 */
#include "engine/fs/ntfs/ntfsfrscache.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/kernel/le.h"
#include "engine/fs/ntfs/ntfsstruct.h"

NTFS_FRS_CACHE::NTFS_FRS_CACHE(uint32_t frsSize, uint32_t records, uint64_t budget) : frsSize_(frsSize) {
  // An eighth of the budget for the window, a sixteenth at most for the
  // index; the copies take the rest.
  const uint64_t win = std::min<uint64_t>(kWindowBytes, budget / 8) / frsSize;
  if (win >= 2) {
    try {
      window_.assign(static_cast<size_t>(win * frsSize), 0);
      windowRecords_ = static_cast<uint32_t>(win);
    } catch (const std::bad_alloc&) {
      windowRecords_ = 0;
    }
  }
  // Records numbered past the index are simply not cached. With a 16 MiB budget it covers at most
  // 262144 records (16 MiB / 16 / 4).
  const uint64_t entries = std::min<uint64_t>(records, budget / 16 / sizeof(uint32_t));
  try {
    index_.assign(static_cast<size_t>(entries), 0);
    opened_.assign(static_cast<size_t>(entries), false);
  } catch (const std::bad_alloc&) {
    index_.clear();
    opened_.clear();
  }
  const uint64_t held = HeldBytes();
  const uint64_t rest = budget > held ? budget - held : 0;
  blockBytes_ = static_cast<uint32_t>(std::min<uint64_t>(kBlockBytes, rest) & ~uint64_t{7});
  // A copy must not straddle two blocks, so a block that cannot hold a full record and its 8-byte
  // length leaves maxBlocks_ at 0, and Put then refuses everything.
  maxBlocks_ = blockBytes_ >= frsSize + 8 ? static_cast<uint32_t>(rest / blockBytes_) : 0;
}

bool NTFS_FRS_CACHE::Head(uint32_t n, uint8_t* out, uint32_t bytes) const {
  if (n >= index_.size() || index_[n] == 0 || bytes > frsSize_) return false;
  const uint64_t at = uint64_t{index_[n] - 1} * 8;
  const uint8_t* p = blocks_[at / blockBytes_].get() + at % blockBytes_;
  uint32_t len = 0;
  std::memcpy(&len, p, sizeof len);
  const uint32_t k = std::min(len, bytes);
  std::memcpy(out, p + 8, k);
  std::memset(out + k, 0, bytes - k);
  return true;
}

bool NTFS_FRS_CACHE::Get(uint32_t n, uint8_t* rec) const {
  if (n >= index_.size() || index_[n] == 0) return false;
  const uint64_t at = uint64_t{index_[n] - 1} * 8;
  const uint8_t* p = blocks_[at / blockBytes_].get() + at % blockBytes_;
  uint32_t len = 0;
  std::memcpy(&len, p, sizeof len);
  std::memcpy(rec, p + 8, len);
  std::memset(rec + len, 0, frsSize_ - len);
  return true;
}

namespace {

const uint8_t kZeros[4096] = {};

bool AllZero(const uint8_t* p, uint32_t n) {
  for (uint32_t done = 0; done < n; done += sizeof kZeros) {
    const uint32_t k = std::min<uint32_t>(n - done, sizeof kZeros);
    if (std::memcmp(p + done, kZeros, k) != 0) return false;
  }
  return true;
}

}  // namespace

bool NTFS_FRS_CACHE::Put(uint32_t n, const uint8_t* rec) {
  if (n >= index_.size() || maxBlocks_ == 0) return false;
  if (index_[n] != 0) return true;
  // The copy ends at the last non-zero byte, rounded up to 8.  A record's
  // bytes in use (its header says) usually end it: the rest is checked
  // whole, then the words before are trimmed.
  uint32_t len = frsSize_;
  // Computed in 64 bits so that a damaged count near 2^32 cannot wrap to a small value when
  // rounded up.
  const uint64_t used = (uint64_t{get_le32(rec, FRS_BYTES_USED)} + 7) & ~uint64_t{7};
  if (used < frsSize_ && AllZero(rec + used, frsSize_ - static_cast<uint32_t>(used)))
    len = static_cast<uint32_t>(used);
  while (len >= 8) {
    uint64_t w = 0;
    std::memcpy(&w, rec + len - 8, 8);
    if (w) break;
    len -= 8;
  }
  const uint32_t need = 8 + len;
  if (blocksUsed_ == 0 || pos_ + need > blockBytes_) {
    // After Clear the old blocks are still there and are filled again before a new one is
    // allocated.
    if (blocksUsed_ == blocks_.size()) {
      if (blocks_.size() >= maxBlocks_) return false;
      std::unique_ptr<uint8_t[]> b(new (std::nothrow) uint8_t[blockBytes_]);
      if (!b) {
        maxBlocks_ = 0;
        return false;
      }
      try {
        blocks_.push_back(std::move(b));
      } catch (const std::bad_alloc&) {
        maxBlocks_ = 0;
        return false;
      }
    }
    ++blocksUsed_;
    pos_ = 0;
  }
  uint8_t* p = blocks_[blocksUsed_ - 1].get() + pos_;
  std::memcpy(p, &len, sizeof len);
  std::memcpy(p + 8, rec, len);
  // The 1 added keeps 0 free for "no copy". With 256 KiB blocks, a copy at offset 1032 of the
  // second block gets (262144 + 1032) / 8 + 1 = 32898.
  index_[n] = static_cast<uint32_t>((uint64_t{blocksUsed_ - 1} * blockBytes_ + pos_) / 8 + 1);
  pos_ += need;
  return true;
}

void NTFS_FRS_CACHE::Clear() {
  std::fill(index_.begin(), index_.end(), 0);
  std::fill(opened_.begin(), opened_.end(), false);
  blocksUsed_ = 0;
  pos_ = 0;
  winBase_ = winFirst_ = winEnd_ = 0;
  lastRequest = 0xFFFFFFFFu;
}

uint64_t NTFS_FRS_CACHE::HeldBytes() const {
  return window_.size() + index_.size() * sizeof(uint32_t) + opened_.size() / 8 +
         uint64_t{blocks_.size()} * blockBytes_;
}
