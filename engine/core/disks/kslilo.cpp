// LILO's sector addresses after a move, and its root device after a create
// or delete (see kslilo.h).
#include "engine/core/disks/kslilo.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "engine/core/disks/ksbootfix.h"
#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/ops/enops.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"

namespace {

// Follows LILO's stored disk addresses from the boot sector through the descriptor table to the
// map sectors, and rewrites those that a partition change made stale. UpdateLiloAddr finds the
// LILO boot sectors and runs PatchLilo twice on each, first dry and then writing, with a fresh
// Walk carrying the move, the write flag and the sectors visited. Each address ends up in
// liloPatchSectReference, which decides whether it lies in the moved area and re-encodes it. An
// address is patched before it is followed, so the sectors must already be at their new place when
// this runs. UpdateLiloDevNum is a separate path that changes root device numbers and writes as it
// goes, without a dry run.
constexpr uint32_t kSect = 512;
constexpr uint8_t kDevHardDisk = 0x80;
constexpr uint8_t kDevLinear = 0x40;
constexpr uint8_t kDevDiskMask = 0x3F;
constexpr uint32_t kMaxCyl = 1023;
constexpr uint32_t kMaxLinear = 0xFFFFFF;
constexpr uint32_t kOpDelete = 4;

// Records of these types are passed over when UpdateLiloAddr looks for boot sectors.
bool SkipFs(uint8_t fs) { return fs == FS_FREE || fs == FS_EXTENDED || fs == FS_EPBR || fs == FS_BAD_MBR; }

// A count of 0 marks an unused address and also ends a list, so callers test it before they decode
// anything.
uint8_t Count(const uint8_t* addr) { return addr[LILO_ADDR_COUNT_OFS]; }

// One walk over a LILO's structures: a dry run (nothing written) or the real
// one.  Every map sector patched is remembered with the chain that patched
// it, so that a loop is caught and a sector is never shifted twice.
struct Walk {
  LILO_MOVE mv;
  bool write = false;
  // Keyed by disk and absolute sector; the value is the number of the chain that got there first.
  std::map<std::pair<const disk_info_tag*, uint32_t>, uint32_t> seen;
  // PatchMapChain raises this before use, so the first chain is number 1.
  uint32_t chain = 0;

  // A dry run reports success here, so callers take the same path in both runs and meet the same
  // address errors.
  int WriteAt(const uint8_t* addr, const uint8_t* buf, uint32_t sects) {
    return write ? liloWriteListedSects(sects, buf, 1, addr) : 0;
  }
};

// Reads the one sector an address names (its first).
int ReadOne(const uint8_t* addr, uint8_t* buf) {
  uint8_t one[LILO_ADDR_SIZE];
  std::memcpy(one, addr, LILO_ADDR_SIZE);
  uint32_t got = 0;
  // Asking for one sector caps the read whatever count the address carries. An address with count
  // 0 reads nothing and becomes KSERR_END_OF_FILE below.
  const int rc = liloReadListedSects(1, buf, 1, one, &got);
  if (rc != 0) return rc;
  return got == 1 ? 0 : KSERR_END_OF_FILE;
}

int WriteOne(Walk& w, const uint8_t* addr, const uint8_t* buf) {
  uint8_t one[LILO_ADDR_SIZE];
  std::memcpy(one, addr, LILO_ADDR_SIZE);
  // liloWriteListedSects writes an address's full count and refuses a list larger than its buffer.
  // An address with count 3 would therefore fail against this one-sector buffer unless its count
  // is cut to 1 in the copy.
  one[LILO_ADDR_COUNT_OFS] = 1;
  return w.WriteAt(one, buf, 1);
}

// A sector of addresses named by `addr`: read, up to n of its addresses
// patched, written back when any changed.
int PatchListSector(Walk& w, const uint8_t* addr, uint32_t n) {
  std::vector<uint8_t> sect(kSect);
  // The caller has already patched `addr`, so this reads the list from its new place.
  int rc = ReadOne(addr, sect.data());
  if (rc != 0) return rc;
  int changed = 0;
  rc = liloPatchSectList(w.mv, n, sect.data(), &changed);
  if (rc == 0 && changed) rc = WriteOne(w, addr, sect.data());
  return rc;
}

// An image's map chain from its start address: each map sector read, its
// addresses patched (the link too, so the walk follows it to its new place),
// written back when changed.
int PatchMapChain(Walk& w, const uint8_t* start) {
  ++w.chain;
  uint8_t addr[LILO_ADDR_SIZE];
  std::memcpy(addr, start, LILO_ADDR_SIZE);
  std::vector<uint8_t> sect(kSect);
  for (uint32_t n = 0; Count(addr) != 0; ++n) {
    if (n >= LILO_MAX_CHAIN) return KSERR_UNEXPECTED;
    disk_info_tag* disk = nullptr;
    uint32_t at = 0;
    // This is not an error: the chain ends here with success, and map sectors already patched stay
    // patched.
    if (liloAddrSector(addr, &disk, &at) != 0) {
      dprintf("\nUpdateLiloAddr: a map address names no disk here; the rest of the chain is left alone");
      return 0;
    }
    const auto key = std::make_pair(static_cast<const disk_info_tag*>(disk), at);
    if (auto it = w.seen.find(key); it != w.seen.end()) {
      // Meeting a sector again within the same chain means the links form a loop. Meeting one from
      // an earlier chain means two images share their tail, which is already patched; a second
      // shift could move addresses that now happen to fall inside the old area.
      if (it->second == w.chain) {
        dprintf("\nUpdateLiloAddr: the map chain loops at sector %lu", static_cast<unsigned long>(at));
        return KSERR_UNEXPECTED;
      }
      return 0;  // shared with a chain already done
    }
    // Recorded before the link is followed, so a sector that links to itself is caught on the next
    // turn.
    w.seen.emplace(key, w.chain);
    int rc = ReadOne(addr, sect.data());
    if (rc != 0) return rc;
    // The list may end before the link; the link is patched all the same.
    int changed = 0, linkChanged = 0;
    // The first 101 addresses fill bytes 0 to 504 and the link sits at 505. It needs its own call
    // because liloPatchSectList stops at the first count of 0.
    rc = liloPatchSectList(w.mv, LILO_MAP_ADDRS - 1, sect.data(), &changed);
    if (rc == 0) rc = liloPatchSectReference(w.mv, sect.data() + LILO_MAP_LINK_OFS, &linkChanged);
    if (rc == 0 && (changed || linkChanged)) rc = WriteOne(w, addr, sect.data());
    if (rc != 0) return rc;
    // The link comes from the patched buffer, not from the disk, so a dry run also follows the
    // chain to its new place.
    std::memcpy(addr, sect.data() + LILO_MAP_LINK_OFS, LILO_ADDR_SIZE);
  }
  return 0;
}

// liloPatchDescrList: every descriptor's RAM-disk map sector and map chain.
int PatchDescrList(Walk& w, uint8_t* table, int* changed) {
  *changed = 0;
  for (uint32_t i = 0; i < LILO_MAX_DESCRS; ++i) {
    uint8_t* d = table + LILO_DESCR_OFS + i * LILO_DESCR_SIZE;
    // A zero first byte marks the end of the descriptors in use.
    if (d[0] == 0) break;
    int c = 0;
    // Both the size and the address must be set before the RAM-disk map is touched.
    if (get_le32(d, LILO_D_RAMDISK_SIZE) != 0 && Count(d + LILO_D_RAMDISK_ADDR) != 0) {
      int rc = liloPatchSectReference(w.mv, d + LILO_D_RAMDISK_ADDR, &c);
      if (rc != 0) return rc;
      *changed |= c;
      rc = PatchListSector(w, d + LILO_D_RAMDISK_ADDR, LILO_RAMDISK_MAP_ADDRS);
      if (rc != 0) return rc;
    }
    // The start address belongs to this descriptor and is patched even when its chain was already
    // handled for another image; PatchMapChain then returns at once.
    int rc = liloPatchSectReference(w.mv, d + LILO_D_START_ADDR, &c);
    if (rc != 0) return rc;
    *changed |= c;
    rc = PatchMapChain(w, d + LILO_D_START_ADDR);
    if (rc != 0) return rc;
  }
  return 0;
}

// One LILO boot sector (a copy in `boot`, read from `bootAddr`).
int PatchLilo(Walk& w, disk_info_tag* disk, uint32_t bootSect, uint8_t* boot) {
  int bootChanged = 0, c = 0;
  int rc = 0;
  if (Count(boot + LILO_DESCR_ADDR_OFS) != 0) {
    // The boot sector's copy is patched first because the table is read, and later written,
    // through these two addresses.
    rc = liloPatchSectList(w.mv, 2, boot + LILO_DESCR_ADDR_OFS, &c);
    if (rc != 0) return rc;
    bootChanged |= c;
    std::vector<uint8_t> table(LILO_TABLE_BYTES);
    uint32_t got = 0;
    rc = liloReadListedSects(2, table.data(), 2, boot + LILO_DESCR_ADDR_OFS, &got);
    if (rc != 0) return rc;
    // Two sectors are needed in total, from one address with count 2 or from two addresses. Fewer
    // would leave part of the table unread.
    if (got != 2) return KSERR_END_OF_FILE;
    int descrChanged = 0;
    rc = PatchDescrList(w, table.data(), &descrChanged);
    if (rc != 0) return rc;
    if (descrChanged) {
      // The checksum covers the descriptors, so it is recomputed after the last of them is patched
      // and before the table is written.
      put_le16(table.data(), 0, liloDescChecksum(table.data()));
      if (w.write) rc = liloWriteListedSects(2, table.data(), 2, boot + LILO_DESCR_ADDR_OFS);
      if (rc != 0) return rc;
    }
  }
  if (Count(boot + LILO_DATA_ADDR_OFS) != 0) {
    // Just the address itself is shifted; the sector it names is not opened.
    rc = liloPatchSectReference(w.mv, boot + LILO_DATA_ADDR_OFS, &c);
    if (rc != 0) return rc;
    bootChanged |= c;
  }
  if (Count(boot + LILO_LIST_ADDR_OFS) != 0) {
    rc = liloPatchSectReference(w.mv, boot + LILO_LIST_ADDR_OFS, &c);
    if (rc != 0) return rc;
    bootChanged |= c;
    // Here the named sector holds further addresses, so its contents are patched too, read through
    // the address just shifted.
    rc = PatchListSector(w, boot + LILO_LIST_ADDR_OFS, LILO_LIST_SECT_ADDRS);
    if (rc != 0) return rc;
  }
  if (Count(boot + LILO_SECOND_ADDR_OFS) != 0) {
    rc = liloPatchSectList(w.mv, LILO_SECOND_ADDRS, boot + LILO_SECOND_ADDR_OFS, &c);
    if (rc != 0) return rc;
    bootChanged |= c;
  }
  // The boot sector goes last: an error in any structure above returns before it is written.
  if (bootChanged && w.write) rc = phyWrite(disk, bootSect, boot, 1);
  return rc;
}

// The hexadecimal digits at p (at most `left` characters).
uint32_t HexDigits(const uint8_t* p, uint32_t left) {
  // Counts the digits without converting them, since the caller needs the length to find the last
  // two.
  uint32_t n = 0;
  while (n < left && std::isxdigit(p[n])) ++n;
  return n;
}

// The root device of a command line or kernel: the number it becomes, or
// itself when it stays.  *deleted is set for the deleted drive itself.
uint32_t Renumber(uint32_t dev, uint32_t base, uint32_t m, int operation, bool* deleted) {
  *deleted = false;
  // All bits above the low six must match the disk's base. With base 768 (0x300), 0x307 is
  // partition 7 of that disk, while 0x347 belongs to another and is returned unchanged.
  if ((dev & ~uint32_t{kDevDiskMask}) != base) return dev;
  const uint32_t e = dev & kDevDiskMask;
  // Numbers 1 to 4 and numbers from 5 up shift independently. Deleting 6 turns 0x307 into 0x306
  // and leaves 0x305 alone; creating 6 turns 0x306 into 0x307.
  const bool affected = (m < 5 && e <= 4 && e >= m) || (m > 4 && e > 4 && e >= m);
  if (!affected) return dev;
  if (static_cast<uint32_t>(operation) == kOpDelete) {
    if (e == m) {
      *deleted = true;
      return dev;
    }
    // The deleted number itself returned above, so e is greater than m here and the result stays
    // in the same group.
    return dev - 1;
  }
  // The last partition number has no successor on the same disk.
  return e < kDevDiskMask ? dev + 1 : dev;
}

}  // namespace

// Each base has its low six bits clear, so a partition number can be added to it directly. Any
// other disk number gives 0.
uint32_t liloDevBase(int diskNum) {
  static constexpr uint32_t kBases[4] = {768, 832, 5632, 5696};
  return diskNum >= 0 && diskNum < 4 ? kBases[diskNum] : 0;
}

// A null pointer gives false.
bool liloIsBootSect(const uint8_t* sect) {
  return sect && std::memcmp(sect + LILO_SIG_OFS, "LILO", 4) == 0 && sect[LILO_STAGE_OFS] == 1;
}

int liloDecodeAddr(const uint8_t* addr, const disk_info_tag* geometry, uint32_t* sector) {
  *sector = 0;
  // liloAddrSector relies on this check: it passes on whatever GetDi returned, null included.
  if (!geometry) return KSERR_NOT_APPLICABLE;
  if (addr[2] & kDevLinear) {
    *sector = addr[0] | (uint32_t{addr[1]} << 8) | (uint32_t{addr[3]} << 16);
    return 0;
  }
  const uint32_t sect = addr[0] & 0x3F;
  // The top two bits of byte 0 become cylinder bits 8 and 9. Bytes 0x41 and 0x02 give sector 1 and
  // cylinder 256 + 2 = 258; with head 0, 255 heads and 63 sectors per track that is absolute
  // sector 4144770.
  const uint32_t cyl = addr[1] | ((uint32_t{addr[0]} & 0xC0) << 2);
  const uint32_t head = addr[3];
  // CHS sectors count from 1, so 0 is invalid. A geometry with zero heads or zero sectors per
  // track fails here for every CHS address.
  if (sect == 0 || sect > geometry->usSectsPerTrack || head >= geometry->usHeads) return KSERR_NOT_APPLICABLE;
  *sector = static_cast<uint32_t>((uint64_t{cyl} * geometry->usHeads + head) * geometry->usSectsPerTrack + sect - 1);
  return 0;
}

int liloAddrSector(const uint8_t* addr, disk_info_tag** disk, uint32_t* sector) {
  *disk = nullptr;
  *sector = 0;
  const uint8_t dev = addr[2];
  if (!(dev & kDevHardDisk)) return KSERR_NOT_APPLICABLE;
  disk_info_tag* d = GetDi(dev & kDevDiskMask);
  const int rc = liloDecodeAddr(addr, d, sector);
  // The disk is handed out only on success; after a failure the caller holds null and sector 0.
  if (rc == 0) *disk = d;
  return rc;
}

int liloReadListedSects(uint32_t wanted, uint8_t* buf, uint32_t n, const uint8_t* list, uint32_t* got) {
  uint32_t done = 0;
  for (uint32_t i = 0; i < n && done < wanted; ++i) {
    const uint8_t* addr = list + i * LILO_ADDR_SIZE;
    if (Count(addr) == 0) break;
    disk_info_tag* disk = nullptr;
    uint32_t at = 0;
    int rc = liloAddrSector(addr, &disk, &at);
    if (rc != 0) return rc;
    // With 2 sectors wanted and counts of 1 and 5, this reads 1 and then 1, so the buffer needs
    // room for `wanted` sectors and no more.
    const uint32_t k = std::min<uint32_t>(Count(addr), wanted - done);
    rc = phyRead(disk, at, buf + uint64_t{done} * kSect, k);
    if (rc != 0) return rc;
    done += k;
  }
  // Set on success only. A short list is no error here, so callers that need an exact number must
  // compare it.
  if (got) *got = done;
  return 0;
}

int liloWriteListedSects(uint32_t sects, const uint8_t* buf, uint32_t n, const uint8_t* list) {
  // The whole list must fit the buffer before anything is written.
  uint32_t need = 0, addrs = 0;
  for (; addrs < n && Count(list + addrs * LILO_ADDR_SIZE) != 0; ++addrs) {
    need += Count(list + addrs * LILO_ADDR_SIZE);
    // Checked after each addition, so the sum cannot overflow. Counts of 1 and 2 against a
    // 2-sector buffer reach 3 and are refused.
    if (need > sects) return KSERR_END_OF_FILE;
  }
  uint32_t done = 0;
  for (uint32_t i = 0; i < addrs; ++i) {
    const uint8_t* addr = list + i * LILO_ADDR_SIZE;
    disk_info_tag* disk = nullptr;
    uint32_t at = 0;
    int rc = liloAddrSector(addr, &disk, &at);
    if (rc != 0) return rc;
    rc = phyWrite(disk, at, buf + uint64_t{done} * kSect, Count(addr));
    if (rc != 0) return rc;
    done += Count(addr);
  }
  return 0;
}

int liloPatchSectReference(const LILO_MOVE& mv, uint8_t* addr, int* changed) {
  *changed = 0;
  if (!mv.disk || Count(addr) == 0) return 0;
  const uint8_t dev = addr[2];
  // Addresses on other disks, or without the hard disk bit, are outside the move and stay as they
  // are.
  if (!(dev & kDevHardDisk) || (dev & kDevDiskMask) != mv.disk->usDiskNum) return 0;
  uint32_t at = 0;
  // An address that cannot be decoded is left untouched and is not treated as an error.
  if (liloDecodeAddr(addr, mv.disk, &at) != 0) return 0;
  // The old area is half-open: a sector equal to oldEnd already belongs to whatever follows the
  // partition.
  if (at < mv.oldStart || at >= mv.oldEnd) return 0;
  // Signed 64-bit arithmetic keeps a move towards the start of the disk from wrapping. A move from
  // 63 to 16128 has shift 16065 and takes sector 100 to 16165.
  const int64_t moved = int64_t{at} + mv.shift;
  if (moved < 0) return KSERR_CYL_TOO_LARGE;
  const uint32_t to = static_cast<uint32_t>(moved);
  const uint8_t diskNum = static_cast<uint8_t>(mv.disk->usDiskNum & kDevDiskMask);
  if (dev & kDevLinear) {
    if (moved > kMaxLinear) return KSERR_CYL_TOO_LARGE;
    addr[0] = static_cast<uint8_t>(to);
    addr[1] = static_cast<uint8_t>(to >> 8);
    addr[3] = static_cast<uint8_t>(to >> 16);
    addr[2] = static_cast<uint8_t>(diskNum | kDevHardDisk | kDevLinear);
  } else {
    uint16_t cyl = 0, head = 0, sect = 0;
    ksLog2Chs(to, mv.disk, &cyl, &head, &sect);
    // Worked out in 64 bits because the 16-bit `cyl` could not show every overrun. The divisor is
    // not zero, since liloDecodeAddr has already refused CHS addresses on such a geometry.
    const uint64_t cylFull = uint64_t{to} / (uint64_t{mv.disk->usHeads} * mv.disk->usSectsPerTrack);
    // Beyond cylinder 1023 a CHS address cannot say where the sector went.
    if (cylFull > kMaxCyl) {
      dprintf("\nUpdateLiloAddr: sector %lu lies beyond cylinder 1023; a CHS address cannot name it",
              static_cast<unsigned long>(to));
      return KSERR_CYL_TOO_LARGE;
    }
    // The reverse of liloDecodeAddr: cylinder 258 and sector 1 pack into 0x41 and 0x02. The count
    // in byte 4 is left alone in both forms.
    addr[0] = static_cast<uint8_t>((sect & 0x3F) | ((cyl >> 8) & 0x3) << 6);
    addr[1] = static_cast<uint8_t>(cyl);
    addr[3] = static_cast<uint8_t>(head);
    addr[2] = static_cast<uint8_t>(diskNum | kDevHardDisk);
  }
  *changed = 1;
  return 0;
}

int liloPatchSectList(const LILO_MOVE& mv, uint32_t n, uint8_t* list, int* changed) {
  *changed = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* addr = list + i * LILO_ADDR_SIZE;
    if (Count(addr) == 0) break;
    int c = 0;
    const int rc = liloPatchSectReference(mv, addr, &c);
    // Addresses before the failing one are already changed in the caller's buffer, so that buffer
    // must not be written after an error.
    if (rc != 0) return rc;
    *changed |= c;
  }
  return 0;
}

uint16_t liloDescChecksum(const uint8_t* table) {
  uint16_t sum = LILO_CHECKSUM_INIT;
  // Starts at offset 2 to leave out the checksum word itself, so the result does not depend on the
  // old checksum.
  for (uint32_t off = 2; off + 1 < LILO_TABLE_BYTES; off += 2) sum ^= get_le16(table, off);
  return sum;
}

int UpdateLiloAddr(partition_info_tag* pi, uint32_t oldStart, uint32_t newStart) {
  dprintf("\nUpdateLiloAddr ...");
  if (!pi || !pi->pDisk) return enComplete("UpdateLiloAddr", KSERR_BAD_ARGUMENT);
  LILO_MOVE mv;
  mv.disk = pi->pDisk;
  mv.oldStart = oldStart;
  // Computed in 64 bits and clamped, so a partition reaching the end of the 32-bit sector range
  // does not wrap to a small end.
  mv.oldEnd = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{oldStart} + pi->ulSize, 0xFFFFFFFFu));
  mv.shift = int64_t{newStart} - int64_t{oldStart};
  std::vector<uint8_t> boot(kSect);
  disk_info_tag* first = nullptr;
  ksGetDiskInfo(&first);
  size_t disks = 0;
  // The disk count bounds the walk even if the pNext links never reach null.
  for (disk_info_tag* disk = first; disk && disks < KS_MAX_DISKS; disk = disk->pNext, ++disks) {
    for (partition_info_tag* p : Records(disk)) {
      if (SkipFs(p->ucFsType) || p->ulSize == 0) continue;
      int rc = phyRead(disk, p->ulStart, boot.data(), 1);
      // One unreadable partition start ends the whole update with that error.
      if (rc != 0) return enComplete("UpdateLiloAddr", rc);
      if (!liloIsBootSect(boot.data())) continue;
      dprintf("\nUpdateLiloAddr: LILO on disk %d at %lu", disk->usDiskNum, static_cast<unsigned long>(p->ulStart));
      // First without writing: an address that cannot follow, or a chain
      // that loops, leaves every sector as it was.
      std::vector<uint8_t> copy(boot);
      Walk dry{mv, false, {}, 0};
      rc = PatchLilo(dry, disk, p->ulStart, copy.data());
      if (rc == 0) {
        // A new Walk is needed: with the dry run's `seen`, each chain would look finished and its
        // map sectors would not be written. `boot` is still unpatched because the dry run worked
        // on a copy.
        Walk real{mv, true, {}, 0};
        rc = PatchLilo(real, disk, p->ulStart, boot.data());
      }
      if (rc != 0) return enComplete("UpdateLiloAddr", rc);
    }
  }
  return enComplete("UpdateLiloAddr", 0);
}

int UpdateLiloDevNum(partition_info_tag* lilo, const uint8_t* bootSect, int diskNum, uint32_t m, int operation) {
  dprintf("\nUpdateLiloDevNum ...");
  if (!lilo || !bootSect) return enComplete("UpdateLiloDevNum", KSERR_BAD_ARGUMENT);
  // A disk or drive number outside these ranges is reported as success with nothing changed.
  if (diskNum < 0 || diskNum > 3 || m > 98) return enComplete("UpdateLiloDevNum", 0);
  if (Count(bootSect + LILO_DESCR_ADDR_OFS) == 0) return enComplete("UpdateLiloDevNum", 0);
  const uint32_t base = liloDevBase(diskNum);
  std::vector<uint8_t> table(LILO_TABLE_BYTES), map(kSect), sect(kSect);
  uint32_t got = 0;
  int rc = liloReadListedSects(2, table.data(), 2, bootSect + LILO_DESCR_ADDR_OFS, &got);
  if (rc == 0 && got != 2) rc = KSERR_END_OF_FILE;
  if (rc != 0) return enComplete("UpdateLiloDevNum", rc);
  // Serves only to let WriteOne reach the disk; its move stays empty because no address is shifted
  // here.
  Walk w;
  w.write = true;
  for (uint32_t i = 0; i < LILO_MAX_DESCRS; ++i) {
    const uint8_t* d = table.data() + LILO_DESCR_OFS + i * LILO_DESCR_SIZE;
    if (d[0] == 0) break;
    if (Count(d + LILO_D_START_ADDR) == 0) continue;
    // The command line and kernel addresses are in the chain's first map sector, so the links are
    // not followed.
    rc = ReadOne(d + LILO_D_START_ADDR, map.data());
    if (rc != 0) return enComplete("UpdateLiloDevNum", rc);

    const uint8_t* cmdAddr = map.data() + LILO_MAP_CMDLINE_OFS;
    if (Count(cmdAddr) != 0) {
      rc = ReadOne(cmdAddr, sect.data());
      if (rc != 0) return enComplete("UpdateLiloDevNum", rc);
      bool changed = false;
      // The sector need not hold a terminator: the scan stays inside it.
      for (uint32_t at = 0; at + 5 < kSect; ++at) {
        if (std::memcmp(sect.data() + at, "root=", 5) != 0) continue;
        const uint32_t digits = HexDigits(sect.data() + at + 5, kSect - at - 5);
        // The rewrite below replaces the last two digits, and a device number with its disk part
        // needs at least three.
        if (digits <= 2) continue;
        uint32_t v = 0;
        // Stopping once v passes 0xFFFFFFF keeps the next multiplication within 32 bits. A value
        // that large matches no disk base and is left alone.
        for (uint32_t k = 0; k < digits && v <= 0xFFFFFFF; ++k) {
          const char c = static_cast<char>(sect[at + 5 + k]);
          v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(c) - 'A' + 10));
        }
        // Command lines change only for drive numbers above 4; the kernel's root word below has no
        // such limit.
        if (m <= 4) continue;
        bool deleted = false;
        const uint32_t nv = Renumber(v, base, m, operation, &deleted);
        if (deleted) ReportDeletedReference(diskNum, m);
        if (nv == v) continue;
        char hex[3];
        // Two digits suffice because Renumber alters just the low six bits. With drive 6 deleted,
        // "root=307" becomes "root=306" by writing "06" over "07", and the text keeps its length.
        std::snprintf(hex, sizeof hex, "%02X", nv & 0xFF);
        sect[at + 5 + digits - 2] = static_cast<uint8_t>(hex[0]);
        sect[at + 5 + digits - 1] = static_cast<uint8_t>(hex[1]);
        changed = true;
      }
      // Written once after the scan, so several "root=" entries in the sector share one write.
      if (changed) rc = WriteOne(w, cmdAddr, sect.data());
      if (rc != 0) return enComplete("UpdateLiloDevNum", rc);
    }

    const uint8_t* kernAddr = map.data() + LILO_MAP_KERNEL_OFS;
    if (Count(kernAddr) != 0) {
      rc = ReadOne(kernAddr, sect.data());
      if (rc != 0) return enComplete("UpdateLiloDevNum", rc);
      const uint32_t root = get_le16(sect.data(), LILO_KERNEL_ROOT_OFS);
      bool deleted = false;
      const uint32_t nv = Renumber(root, base, m, operation, &deleted);
      if (deleted) ReportDeletedReference(diskNum, m);
      if (nv != root) {
        // The new value differs from the 16-bit word read by one within its low six bits, so the
        // cast loses nothing.
        put_le16(sect.data(), LILO_KERNEL_ROOT_OFS, static_cast<uint16_t>(nv));
        rc = WriteOne(w, kernAddr, sect.data());
        if (rc != 0) return enComplete("UpdateLiloDevNum", rc);
      }
    }
  }
  return enComplete("UpdateLiloDevNum", 0);
}
