// Small questions asked of partition records everywhere, and the one bounded
// walk over a disk's record list.  The lists are the engine's own, but a
// damaged one must never make a walk spin: every walk stops after
// kMaxListWalk records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/disks/ksdisk.h"

constexpr size_t kMaxListWalk = 100000;

inline bool IsExtendedType(uint8_t t) { return t == 0x05 || t == 0x0F; }
inline bool IsLogical(const partition_info_tag* p) { return (p->ulFlags & PI_LOGICAL) != 0; }
// First sector after the record, in 64 bits so that it never wraps.
inline uint64_t EndOf(const partition_info_tag* p) { return static_cast<uint64_t>(p->ulStart) + p->ulSize; }

// The records of one disk's list in order: for (partition_info_tag* p : Records(disk)).
// Records::From(p) walks from a record on, Records::After(p) from the one
// after it (a logical chain from its extended partition).
class Records {
 public:
  explicit Records(const disk_info_tag* disk) : first_(disk ? disk->piFirst : nullptr) {}
  static Records From(partition_info_tag* p) { return Records(p, 0); }
  static Records After(const partition_info_tag* p) { return Records(p ? p->piNext : nullptr, 0); }
  class iterator {
   public:
    iterator(partition_info_tag* p, size_t n) : p_(p), n_(n) {}
    partition_info_tag* operator*() const { return p_; }
    iterator& operator++() {
      p_ = (++n_ < kMaxListWalk) ? p_->piNext : nullptr;
      return *this;
    }
    bool operator!=(const iterator& o) const { return p_ != o.p_; }

   private:
    partition_info_tag* p_;
    size_t n_;
  };
  iterator begin() const { return iterator(first_, 0); }
  iterator end() const { return iterator(nullptr, 0); }

 private:
  Records(partition_info_tag* first, int) : first_(first) {}
  partition_info_tag* first_;
};

// Takes the record out of its disk's list; it stays allocated, with no next.
// False when it is not in the list.
inline bool UnlinkRecord(partition_info_tag* pi) {
  if (!pi || !pi->pDisk) return false;
  partition_info_tag** link = &pi->pDisk->piFirst;
  for (size_t n = 0; *link && n < kMaxListWalk; link = &(*link)->piNext, ++n) {
    if (*link == pi) {
      *link = pi->piNext;
      pi->piNext = nullptr;
      return true;
    }
  }
  return false;
}

// The disk's primary extended partition: the pointer the disk keeps, or the
// record itself when the pointer has been cleared in the meantime.
inline partition_info_tag* ExtendedOf(const disk_info_tag* disk) {
  if (!disk) return nullptr;
  if (disk->piExtended) return disk->piExtended;
  for (partition_info_tag* p : Records(disk))
    if (p->ucFsType == FS_EXTENDED) return p;
  return nullptr;
}
