// Cluster alignment and migration of a FAT volume to a new geometry: where
// old clusters group into new ones, the moves that put every chain into
// whole groups, and the rewrite of FAT, directory entries, root and boot
// sector once nothing has to move any more.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/progress.h"
#include "engine/fs/fat/fatalign.h"
#include "engine/fs/fat/fatdir.h"
#include "engine/fs/fat/fattable.h"
#include "engine/fs/fat/fatvol.h"

namespace {

// Links and end-of-chain marks both pass, so the sole cluster of a one-cluster chain counts as
// data. Free, reserved and bad entries do not.
bool HoldsData(uint32_t e) { return e > FAT_ENTRY_RESERVED && e != FAT_ENTRY_BAD; }

// The reverse FAT for the length of a call, unless the caller holds one.
class ReverseFat {
 public:
  // Nested walks can share one reverse FAT: only the object that built it destroys it, so an inner
  // call ending does not take the table from an outer one. A failed build leaves built_ false; the
  // caller must look at Status() before using GetPrevClust.
  explicit ReverseFat(FAT_VARS* v) : v_(v) {
    if (!v_->reverseFat) {
      rc_ = v_->GenerateReverseFat();
      built_ = rc_ == 0;
    }
  }
  ~ReverseFat() {
    if (built_) v_->DestroyReverseFat();
  }
  int Status() const { return rc_; }

 private:
  FAT_VARS* v_;
  int rc_ = 0;
  bool built_ = false;
};

}  // namespace

const uint8_t* cFat16BootCodeToUse = nullptr;

int FatWriteBootTemplate(uint32_t handle, uint32_t bps, bool fat32, const uint8_t* fat16Image) {
  std::vector<uint8_t> s(bps, 0);
  if (!fat32 && fat16Image) {
    // Copies a full sector of bps bytes, so the image has to be at least that long.
    std::memcpy(s.data(), fat16Image, bps);
    return ksFatWrite(handle, 0, s.data(), 1);
  }
  FatPutBootCode(s.data(), fat32);
  int rc = ksFatWrite(handle, 0, s.data(), 1);
  if (rc != 0 || !fat32) return rc;
  std::vector<uint8_t> info(bps, 0);
  put_le32(info.data(), 0, FSINFO_LEAD_SIG);
  put_le32(info.data(), 484, FSINFO_STRUC_SIG);
  // All ones in the free count and the next-free hint mean "unknown" in FSInfo, so no stale figure
  // is taken from them.
  put_le32(info.data(), FSINFO_FREE_COUNT, 0xFFFFFFFFu);
  put_le32(info.data(), FSINFO_NEXT_FREE, 0xFFFFFFFFu);
  // Stored little-endian, this gives 00 00 55 AA at bytes 508 to 511, which puts the signature in
  // the last two bytes of a 512-byte sector.
  put_le32(info.data(), 508, 0xAA550000u);
  rc = ksFatWrite(handle, 1, info.data(), 1);
  if (rc != 0) return rc;
  std::vector<uint8_t> second(bps, 0);
  put_le16(second.data(), 510, 0xAA55);
  return ksFatWrite(handle, 2, second.data(), 1);
}

// ---------------------------------------------------------------------------
// Chains.

int FatForEachChain(FAT_VARS* v, const std::function<int(const std::vector<uint32_t>&)>& fn) {
  ReverseFat rev(v);
  if (rev.Status() != 0) return rev.Status();
  std::vector<bool> seen(uint64_t{v->GetLastClust()} + 1, false);
  std::vector<uint32_t> chain;
  // The second test ends the loop if h wraps round to 0 after the highest 32-bit value.
  for (uint32_t h = 2; h <= v->GetLastClust() && h >= 2; ++h) {
    // A head holds data and has no predecessor; a cluster with one is left to be reached from its
    // own head.
    if (!HoldsData(v->GetEntry(h)) || v->GetPrevClust(h) != 0) continue;
    chain.clear();
    int rc = v->WalkChain(h, [&](uint32_t c) {
      // Two chains sharing a cluster cannot both be put in place.
      if (seen[c]) return static_cast<int>(KSERR_FAT_BAD_ENTRIES);
      seen[c] = true;
      chain.push_back(c);
      return 0;
    });
    // fn runs only once the whole chain has been collected. The vector is reused for the next
    // head, so fn must copy what it wants to keep.
    if (rc == 0) rc = fn(chain);
    if (rc != 0) return rc;
  }
  return 0;
}

// Group k covers the old clusters from offset + 2 + k * ratio. With ratio 2, offset 1, firstData 6
// and last cluster 20, base is 3: first is (6 - 3 + 1) / 2 = 2, whose group starts at 7, since
// group 1 would start at 5, below firstData. The limit is (21 - 3) / 2 = 9, and group 8 ends
// exactly on cluster 20.
FatGroups FatGroupsOf(const FAT_VARS* v, uint32_t newSpc, uint32_t offset, uint32_t firstData, uint32_t endClust) {
  FatGroups g;
  g.ratio = v->sectsPerClust && newSpc > v->sectsPerClust ? newSpc / v->sectsPerClust : 1;
  g.offset = offset;
  const uint32_t last = std::min(endClust, v->GetLastClust());
  const uint64_t base = uint64_t{offset} + 2;
  g.first = firstData > base ? static_cast<uint32_t>((firstData - base + g.ratio - 1) / g.ratio) : 0;
  // Whole groups only: a group's last cluster must be a cluster the new
  // volume holds.
  g.limit = last + 1 >= base + g.ratio ? static_cast<uint32_t>((last + 1 - base) / g.ratio) : 0;
  return g;
}

// ---------------------------------------------------------------------------

uint32_t FAT_VOLUME::XlatClust(const FAT_VARS* nv, uint32_t c) const {
  // Values that name no cluster, such as the 0 of an empty file, and the bad and end marks come
  // back unchanged. Real clusters are translated through their first sector, so the data stays put
  // and only its number changes: with both data areas starting at sector 100 and clusters growing
  // from 4 to 8 sectors, old cluster 4 is sector 108 and becomes new cluster 3.
  if (c < 2 || c >= FAT_ENTRY_BAD || !fatVars || !nv) return c;
  if (c > fatVars->GetLastClust()) return c;
  return nv->SectToClust(fatVars->ClustToSect(c));
}

// Scores each offset from 0 to r - 1 by how many clusters could stay where they are, and returns
// the best. A result of 0 may also mean that nothing is loaded, the clusters do not grow, or the
// chain walk failed.
uint32_t FAT_VOLUME::FindOptimumAlignment(uint32_t newSpc) {
  if (!fatVars || !fatVars->fatTable || fatVars->sectsPerClust == 0) return 0;
  FAT_VARS* v = fatVars;
  const uint32_t r = newSpc / v->sectsPerClust;
  if (r < 2) return 0;
  std::vector<uint64_t> counters(r, 0);
  const int rc = FatForEachChain(v, [&](const std::vector<uint32_t>& chain) {
    for (size_t i = 0; i < chain.size(); i += r) {
      const uint32_t c = chain[i];
      const uint32_t o = (c - 2) % r;
      // A run whose group would stick out past the last cluster at this offset could not stay, so
      // it earns nothing.
      if ((c - o - 2) / r >= (v->clustCount - std::min(o, v->clustCount)) / r) continue;
      // Counts the clusters of this run that already follow each other. With r = 4, the run 7, 8,
      // 9, 20 has offset (7 - 2) % 4 = 1 and adds 3 to counters[1]; cluster 20 would have to move
      // anyway.
      uint64_t n = 1;
      for (uint32_t j = 1; j < r && i + j < chain.size() && chain[i + j] == c + j; ++j) ++n;
      counters[o] += n;
    }
    return 0;
  });
  if (rc != 0) return 0;
  uint32_t best = 0;
  // The strict comparison lets the smallest offset win a tie.
  for (uint32_t o = 1; o < r; ++o)
    if (counters[o] > counters[best]) best = o;
  return best;
}

// Fills map, indexed by old cluster number, with the target of each cluster that has to move.
// Entries of clusters that stay are not touched, so the caller must size the map up to the last
// cluster and initialise it. On an error the map may be partly filled.
int FAT_VOLUME::GenerateAlignmentMap(uint32_t* map, uint32_t newSpc, uint32_t offset, uint32_t firstData,
                                     uint32_t endClust) {
  if (!map) return KSERR_BAD_ARGUMENT;
  if (!fatVars || !fatVars->fatTable) return KSERR_FAT_NOT_LOADED;
  FAT_VARS* v = fatVars;
  const FatGroups g = FatGroupsOf(v, newSpc, offset, firstData, endClust);
  const uint32_t r = g.ratio;
  // At least one slot, even when no whole group fits; usable() still refuses it because it tests
  // against g.limit.
  const uint32_t groups = std::max(g.limit, 1u);
  std::vector<bool> taken(groups, false), forbidden(groups, false);
  for (uint32_t k = 0; k < std::min(g.first, groups); ++k) forbidden[k] = true;
  for (uint32_t c = 2; c <= v->GetLastClust() && c >= 2; ++c) {
    if (v->GetEntry(c) != FAT_ENTRY_BAD) continue;
    // A bad cluster where the new FATs or root will be.
    if (c < firstData) return KSERR_FAT_BAD_SECT_IN_FS;
    if (c < offset + 2) continue;
    // One bad cluster rules out its whole group, as the new cluster would contain it. With r = 4
    // and offset 1, bad cluster 9 gives (9 - 3) / 4 = 1 and blocks clusters 7 to 10.
    const uint32_t k = (c - offset - 2) / r;
    if (k < groups) taken[k] = forbidden[k] = true;
  }
  auto usable = [&](uint32_t k) { return k >= g.first && k < g.limit && !forbidden[k]; };
  auto groupOf = [&](uint32_t c, uint32_t* k) {
    // The range test has to come first: the subtraction is unsigned and would wrap for clusters in
    // front of group 0.
    if (c < offset + 2 || (c - offset - 2) % r != 0) return false;
    *k = (c - offset - 2) / r;
    return true;
  };

  // Runs already at a group start stay where they are.
  std::vector<bool> anchored(uint64_t{v->GetLastClust()} + 1, false);
  // This pass must finish over all chains before anything is relocated; otherwise a relocated run
  // could be given a group in which another run is already anchored.
  int rc = FatForEachChain(v, [&](const std::vector<uint32_t>& chain) {
    for (size_t i = 0; i < chain.size(); i += r) {
      const uint32_t c = chain[i];
      uint32_t k = 0;
      if (!groupOf(c, &k) || !usable(k) || taken[k]) continue;
      taken[k] = true;
      anchored[c] = true;
      // The rest of the run is gathered behind its first cluster. A target may still hold a
      // cluster of another run, but a group has one owner, so that run is given a group elsewhere.
      for (uint32_t j = 1; j < r && i + j < chain.size(); ++j)
        if (chain[i + j] != c + j) map[chain[i + j]] = c + j;
    }
    return 0;
  });
  if (rc != 0) return rc;

  // Everything else into the lowest free group; groups only ever become
  // taken, so the search goes on from where the last one ended.
  uint32_t cursor = g.first;
  rc = FatForEachChain(v, [&](const std::vector<uint32_t>& chain) {
    for (size_t i = 0; i < chain.size(); i += r) {
      if (anchored[chain[i]]) continue;
      while (cursor < g.limit && (taken[cursor] || forbidden[cursor])) ++cursor;
      // A short last run takes a whole group too, so space can run out here while single clusters
      // are still free.
      if (cursor >= g.limit) return static_cast<int>(KSERR_NO_DISK_SPACE);
      taken[cursor] = true;
      // With r = 4, offset 1 and cursor 2, base is 1 + 2 + 8 = 11 and the run goes to clusters 11
      // to 14.
      const uint32_t base = offset + 2 + cursor * r;
      for (uint32_t j = 0; j < r && i + j < chain.size(); ++j)
        if (chain[i + j] != base + j) map[chain[i + j]] = base + j;
    }
    return 0;
  });
  return rc;
}

// Tests what GenerateAlignmentMap aims for: the nth cluster of a chain sits at place n % r of a
// usable group, right behind its predecessor. A failed chain walk also gives false.
bool FAT_VOLUME::IsDataAligned(uint32_t newSpc, uint32_t offset, uint32_t firstData, uint32_t endClust) {
  if (!fatVars || !fatVars->fatTable) return false;
  FAT_VARS* v = fatVars;
  const FatGroups g = FatGroupsOf(v, newSpc, offset, firstData, endClust);
  const uint32_t r = g.ratio;
  bool ok = true;
  const int rc = FatForEachChain(v, [&](const std::vector<uint32_t>& chain) {
    for (size_t n = 0; n < chain.size() && ok; ++n) {
      const uint32_t c = chain[n];
      if (c < offset + 2) ok = false;
      else if ((c - offset - 2) % r != n % r) ok = false;
      else if (n % r != 0 && c != chain[n - 1] + 1) ok = false;
      else {
        const uint32_t k = (c - offset - 2) / r;
        if (k < g.first || k >= g.limit) ok = false;
      }
    }
    return ok ? 0 : 1;
  });
  if (rc != 0) return false;
  // The area for the new FATs and root must be entirely free; even a bad cluster there fails the
  // test.
  for (uint32_t c = 2; c < firstData && c <= v->GetLastClust(); ++c)
    if (v->GetEntry(c) != FAT_ENTRY_FREE) return false;
  // A bad cluster shares its new cluster with nothing that holds data.
  for (uint32_t c = firstData; c <= std::min(endClust, v->GetLastClust()) && c >= 2; ++c) {
    if (v->GetEntry(c) != FAT_ENTRY_BAD || c < offset + 2) continue;
    // Rounds c down to the start of its group: with offset 1 and r = 4, cluster 9 gives 3 + 6 / 4
    // * 4 = 7.
    const uint32_t base = offset + 2 + (c - offset - 2) / r * r;
    for (uint32_t j = 0; j < r; ++j)
      if (base + j <= v->GetLastClust() && HoldsData(v->GetEntry(base + j))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Roots.

int FAT_VOLUME::CreateDynamicRoot(uint32_t* firstClust) {
  if (!firstClust) return KSERR_BAD_ARGUMENT;
  *firstClust = 0;
  if (!fatVars || !fatVars->fatTable) return KSERR_FAT_NOT_LOADED;
  FAT_VARS* v = fatVars;
  const uint32_t bps = v->bytesPerSect;
  const uint32_t spc = v->sectsPerClust;
  std::vector<uint8_t> sect(bps);
  const uint32_t rootFirst = v->FirstRootSect();
  int rc = ksFatRead(handle, rootFirst, sect.data(), 1);
  if (rc != 0) return rc;
  // A change interrupted after this point left the marker: take its chain
  // instead of nesting the root a second time.
  const uint32_t marked = FatDynRootOf(v, sect.data());
  if (marked != 0) {
    *firstClust = marked;
    return 0;
  }
  uint32_t n = 0;
  rc = CountRootEntries(&n);
  if (rc != 0) return rc;
  const uint32_t d = (n * FAT_DIRENTRY_SIZE + bps - 1) / bps;
  // The chain must end with room for more entries. With 512-byte sectors and 4 per cluster, 20
  // entries use 2 sectors and are padded to 4; 64 entries fill 4 sectors exactly and get a further
  // cluster; 60 entries also use 4 sectors but leave free slots, so nothing is added.
  uint32_t toWrite = d;
  if (d % spc != 0) toWrite = (d + spc - 1) / spc * spc;
  else if (d == 0 || n % (bps / FAT_DIRENTRY_SIZE) == 0) toWrite = d + spc;  // room to grow

  const uint32_t first = v->FirstFreeClust();
  if (first == 0) return KSERR_NO_DISK_SPACE;
  // Ended at once, so that it is a complete one-cluster chain and no longer free when LinkNewClust
  // extends it.
  v->SetEntry(first, FAT_ENTRY_EOC_MARK);
  uint32_t cur = first;
  std::vector<uint8_t> zero(bps, 0);
  for (uint32_t i = 0; i < toWrite; ++i) {
    if (i > 0 && i % spc == 0) {
      rc = v->LinkNewClust(cur);
      if (rc != 0) return rc;
      cur = v->GetEntry(cur);
    }
    const uint8_t* src = zero.data();
    if (i < d) {
      rc = ksFatRead(handle, rootFirst + i, sect.data(), 1);
      if (rc != 0) return rc;
      src = sect.data();
    }
    rc = ksFatWrite(handle, v->ClustToSect(cur) + i % spc, src, 1);
    if (rc != 0) return rc;
  }
  // The chain is on disk before the root points at it.
  rc = FatWriteFat(handle, v);
  if (rc != 0) return rc;
  std::memset(sect.data(), 0, bps);
  FatPutDynRoot(sect.data(), first);
  // The marker goes into the first sector and the rest of the fixed root is zeroed. A later call
  // finds the marker and returns its chain.
  for (uint32_t i = 0; i < v->GetRootSects(); ++i) {
    rc = ksFatWrite(handle, rootFirst + i, i == 0 ? sect.data() : zero.data(), 1);
    if (rc != 0) return rc;
  }
  // A table read before the root moved no longer matches the disk.
  delete dirTable;
  dirTable = nullptr;
  *firstClust = first;
  return 0;
}

// Copies the root's cluster chain into the fixed root area and frees the chain. It is freed only
// in the FAT in memory, so the caller has to write the FAT afterwards, as MigrateGeometry does.
int FAT_VOLUME::CreateStaticRoot() {
  if (!fatVars || !fatVars->fatTable) return KSERR_FAT_NOT_LOADED;
  FAT_VARS* v = fatVars;
  const uint32_t bps = v->bytesPerSect;
  if (!v->IsClust(v->rootClust)) return KSERR_FAT_BAD_ENTRIES;
  std::vector<uint32_t> chain;
  int rc = v->WalkChain(v->rootClust, [&](uint32_t c) {
    chain.push_back(c);
    return 0;
  });
  if (rc != 0) return rc;
  // The entries in use, up to the end mark, must fit the fixed root.
  const uint32_t perSect = bps / FAT_DIRENTRY_SIZE;
  std::vector<uint8_t> data(uint64_t{chain.size()} * v->sectsPerClust * bps);
  uint32_t used = 0;
  bool ended = false;
  for (size_t k = 0; k < chain.size() && !ended; ++k) {
    uint8_t* dst = data.data() + uint64_t{k} * v->sectsPerClust * bps;
    rc = ksFatRead(handle, v->ClustToSect(chain[k]), dst, v->sectsPerClust);
    if (rc != 0) return rc;
    // Deleted entries count as used, since only the end mark stops the scan. The count runs on
    // across clusters: 100 entries are 3200 bytes and need 7 sectors of 512.
    for (uint32_t e = 0; e < v->sectsPerClust * perSect; ++e, ++used) {
      if (dst[e * FAT_DIRENTRY_SIZE] == FAT_DE_END) {
        ended = true;
        break;
      }
    }
  }
  const uint32_t need = (used * FAT_DIRENTRY_SIZE + bps - 1) / bps;
  if (v->GetRootSects() < need) {
    dprintf("Static root is too small\r\n");
    return KSERR_FAT_ROOT_FULL;
  }
  // Behind the last entry in use the fixed root is zero.
  std::memset(data.data() + uint64_t{used} * FAT_DIRENTRY_SIZE, 0, data.size() - uint64_t{used} * FAT_DIRENTRY_SIZE);
  std::vector<uint8_t> zero(bps, 0);
  const uint32_t rootFirst = v->FirstRootSect();
  int first = 0;
  for (uint32_t i = 0; i < v->GetRootSects(); ++i) {
    const uint8_t* src = uint64_t{i} * bps < data.size() ? data.data() + uint64_t{i} * bps : zero.data();
    rc = ksFatWrite(handle, rootFirst + i, src, 1);
    // The remaining sectors are still written after an error, but the chain is then kept: it is
    // freed only when the whole fixed root was written.
    if (rc != 0 && first == 0) first = rc;
  }
  if (first != 0) return first;
  for (uint32_t c : chain) v->SetEntry(c, FAT_ENTRY_FREE);
  v->rootClust = 0;
  delete dirTable;
  dirTable = nullptr;
  return 0;
}

uint32_t FatDynRootOf(const FAT_VARS* v, const uint8_t* rootSect) {
  // Name and directory attribute must both match, and the cluster must lie on the volume, before
  // the entry is taken as the marker.
  if (std::memcmp(rootSect, FAT_DYN_ROOT_NAME, 11) != 0 || rootSect[FAT_DE_ATTR] != FAT_ATTR_DIR) return 0;
  const uint32_t c = get_le16(rootSect, FAT_DE_CLUST);
  return v->IsClust(c) ? c : 0;
}

void FatPutDynRoot(uint8_t* e, uint32_t clust) {
  std::memset(e, 0, FAT_DIRENTRY_SIZE);
  std::memcpy(e, FAT_DYN_ROOT_NAME, 11);
  e[FAT_DE_ATTR] = FAT_ATTR_DIR;
  put_le16(e, FAT_DE_CLUST, clust & 0xFFFF);
}

// ---------------------------------------------------------------------------
// Migration.

int FAT_VOLUME::MigrateDir(const FAT_VARS* nv, uint32_t dirClust, bool bothWords) {
  // Handles the fixed root (dirClust 0) or one single directory cluster. It does not follow the
  // chain, so the caller passes every cluster of a directory in turn.
  FAT_VARS* v = fatVars;
  const uint32_t bps = v->bytesPerSect;
  uint32_t first = 0, count = 0;
  if (dirClust == 0) {
    first = v->FirstRootSect();
    count = v->GetRootSects();
  } else {
    first = v->ClustToSect(dirClust);
    count = v->sectsPerClust;
  }
  std::vector<uint8_t> sect(bps);
  for (uint32_t s = 0; s < count; ++s) {
    int rc = ksFatRead(handle, first + s, sect.data(), 1);
    if (rc != 0) return rc;
    bool ended = false, changed = false;
    for (uint32_t k = 0; k < bps / FAT_DIRENTRY_SIZE; ++k) {
      uint8_t* e = sect.data() + k * FAT_DIRENTRY_SIZE;
      if (e[0] == FAT_DE_END) {
        ended = true;
        break;
      }
      // Long-name entries carry the volume bit as well, and name characters lie where the high
      // cluster word would be; writing that word would damage the name.
      if (e[FAT_DE_ATTR] & FAT_ATTR_VOLUME) continue;  // labels and long names
      uint32_t old = get_le16(e, FAT_DE_CLUST);
      // Outside FAT32 this word is the extended-attribute handle, not part of a cluster number.
      if (v->fatType == FAT_TYPE_FAT32) old |= static_cast<uint32_t>(get_le16(e, FAT_DE_CLUST_HI)) << 16;
      const uint32_t now = XlatClust(nv, old);
      put_le16(e, FAT_DE_CLUST, now & 0xFFFF);
      if (bothWords) put_le16(e, FAT_DE_CLUST_HI, now >> 16);
      changed = true;
    }
    if (changed) {
      rc = ksFatWrite(handle, first + s, sect.data(), 1);
      if (rc != 0) return rc;
    }
    if (ended) break;
  }
  return 0;
}

// Takes ownership of nvRaw, which is freed on an early return and handed to InitFV otherwise. The
// new FAT is worked out in memory first, so a layout that does not fit is refused before the first
// directory sector is rewritten.
int FAT_VOLUME::MigrateGeometry(FAT_VARS* nvRaw, BAD_SECT_LIST* bad) {
  dprintf("\nFAT_VOLUME::MigrateGeometry ...");
  std::unique_ptr<FAT_VARS> nv(nvRaw);
  if (!nv || !fatVars || !fatVars->fatTable) return KSERR_FAT_NOT_LOADED;
  FAT_VARS* v = fatVars;
  PROGRESS progress(UIBRIDGE_CANCEL_REFUSED);
  progress.SetText(KSTXT_FAT_CHANGING_STRUCTS);

  const uint32_t oldSpc = v->sectsPerClust;
  const uint32_t newSpc = nv->sectsPerClust;
  const uint32_t merge = newSpc > oldSpc ? newSpc / oldSpc : 1;
  const uint32_t split = oldSpc > newSpc ? oldSpc / newSpc : 1;
  const uint32_t newBytes = uint32_t{nv->bytesPerSect} * newSpc;
  const uint32_t oldBytes = uint32_t{v->bytesPerSect} * oldSpc;

  // What each chain is: a file of known size, a directory, or a lost chain
  // (kept whole); and every directory cluster, for the entry rewrite.
  struct Kind {
    bool dir;
    uint32_t size;
  };
  std::unordered_map<uint32_t, Kind> kinds;
  std::vector<uint32_t> dirClusts;
  FatDirWalkHooks hooks;
  hooks.onDirClust = [&](uint32_t c) {
    dirClusts.push_back(c);
    return 0;
  };
  hooks.onEntry = [&](const uint8_t* e) {
    const uint32_t s = FatEntryStartClust(v, e);
    if (v->IsClust(s)) kinds[s] = Kind{(e[FAT_DE_ATTR] & FAT_ATTR_DIR) != 0, get_le32(e, FAT_DE_SIZE)};
    return 0;
  };
  int rc = FatWalkDirs(this, hooks);
  if (rc != 0) return rc;
  // No directory entry names the FAT32 root, so it is added by hand; without this it would pass
  // for a lost chain and its tail would not be cleared.
  if (v->IsClust(v->rootClust)) kinds[v->rootClust] = Kind{true, 0};

  rc = nv->ResizeTable(nv->clustCount);
  if (rc != 0) return rc;
  const bool toFat32 = nv->fatType == FAT_TYPE_FAT32;
  nv->fatTable[0] = toFat32 ? 0x0FFFFFF8u : FAT_ENTRY_EOC;
  nv->fatTable[1] = toFat32 ? 0x0FFFFFFFu : FAT_ENTRY_EOC_MARK;
  // A change that marks its restructuring keeps the mark in the new FAT
  // until it is complete.
  uint8_t markedType = 0;
  bool restructuring = false;
  if (FatIsChangeMark(v->fatType, v->fatTable[1], &markedType, &restructuring) && restructuring)
    nv->fatTable[1] = FatChangeMark(nv->fatType, markedType, true);

  // The chains, rebuilt in new cluster numbers.
  std::vector<std::pair<uint32_t, uint32_t>> zeroTails;  // directories: old last cluster, new last cluster
  rc = FatForEachChain(v, [&](const std::vector<uint32_t>& chain) -> int {
    const auto it = kinds.find(chain[0]);
    const bool dir = it != kinds.end() && it->second.dir;
    const bool file = it != kinds.end() && !it->second.dir;
    std::vector<uint32_t> out;
    // When clusters grow, each step takes merge old clusters and yields one new one; when they
    // shrink, each old cluster yields up to split new ones.
    for (size_t i = 0; i < chain.size(); i += merge) {
      const uint32_t k = XlatClust(nv.get(), chain[i]);
      if (merge > 1 && dir)
        for (uint32_t j = 1; j < merge && i + j < chain.size(); ++j)
          if (chain[i + j] != chain[i] + j) return static_cast<int>(KSERR_FAT_NOT_ALIGNED);
      uint32_t pieces = split;
      if (split > 1 && i + 1 == chain.size() && file) {
        // Only the pieces the file reaches are kept. With clusters going from 4096 to 1024 bytes,
        // a 5000-byte file uses 904 bytes of its last old cluster and keeps 1 piece of 4. A
        // remainder of 0 means the last cluster is full. Directories and lost chains have no
        // usable size and keep all pieces.
        uint32_t used = it->second.size % oldBytes;
        if (used == 0) used = oldBytes;
        pieces = (used + newBytes - 1) / newBytes;
      }
      for (uint32_t p = 0; p < pieces; ++p) out.push_back(k + p);
    }
    for (size_t i = 0; i < out.size(); ++i) {
      if (!nv->IsClust(out[i])) return static_cast<int>(KSERR_FAT_NOT_ALIGNED);
      nv->SetEntry(out[i], i + 1 < out.size() ? out[i + 1] : FAT_ENTRY_EOC_MARK);
    }
    if (dir && merge > 1) zeroTails.emplace_back(chain.back(), out.back());
    return 0;
  });
  if (rc != 0) return rc;

  // Bad clusters.
  for (uint32_t c = 2; c <= v->GetLastClust() && c >= 2; ++c) {
    if (v->GetEntry(c) != FAT_ENTRY_BAD) continue;
    const uint32_t k = XlatClust(nv.get(), c);
    if (!nv->IsClust(k)) continue;
    if (merge > 1) {
      // Looks at the old clusters inside the new one, as data beside the bad cluster would become
      // part of it. The lower bound of 2 covers a new cluster that begins in front of the old data
      // area.
      const uint32_t from = std::max<uint32_t>(v->SectToClust(nv->ClustToSect(k)), 2);
      for (uint32_t o = from; o <= v->GetLastClust() && v->ClustToSect(o) < nv->ClustToSect(k) + newSpc; ++o)
        if (HoldsData(v->GetEntry(o))) return KSERR_FAT_DATA_IN_BAD;
    }
    for (uint32_t p = 0; p < split && nv->IsClust(k + p); ++p) nv->SetEntry(k + p, FAT_ENTRY_BAD);
  }
  if (bad) {
    rc = MarkBadSectors(nv.get(), bad);
    if (rc != 0) return rc;
  }

  // Directory entries: every directory sector stays where it is.
  const bool bothWords = toFat32 || v->fatType == FAT_TYPE_FAT32 || fatWritesHeld;
  if (v->fatType != FAT_TYPE_FAT32) {
    rc = MigrateDir(nv.get(), 0, bothWords);
    if (rc != 0) return rc;
  }
  // Has to run before InitFV, because MigrateDir finds its sectors and old numbers through the old
  // geometry.
  for (size_t i = 0; i < dirClusts.size(); ++i) {
    rc = MigrateDir(nv.get(), dirClusts[i], bothWords);
    if (rc != 0) return rc;
    progress.Update(static_cast<uint32_t>(i), static_cast<uint32_t>(dirClusts.size()));
  }

  // From here on the volume is half rewritten: carry on, keep the first error.
  int first = 0;
  auto keep = [&](int r, const char* what) {
    if (r != 0) {
      dprintf("%s", what);
      if (first == 0) first = r;
    }
  };
  const uint32_t bps = v->bytesPerSect;
  std::vector<uint8_t> zero(bps, 0), sect(bps);
  // A merged last cluster reaches past the old chain, and what lies there would be read as
  // directory entries. Going from 4 to 16 sectors with two old clusters in the last group, sectors
  // 8 to 15 of the new cluster are zeroed.
  for (const auto& [oldLast, newLast] : zeroTails) {
    const uint32_t from = v->ClustToSect(oldLast) + oldSpc;
    const uint32_t to = nv->ClustToSect(newLast) + newSpc;
    for (uint32_t s = from; s < to; ++s) keep(ksFatWrite(handle, s, zero.data(), 1), "Write error in critical area\r\n");
  }
  if (v->fatType != FAT_TYPE_FAT32 && !toFat32) {
    const uint32_t oldFirst = v->FirstRootSect(), oldCount = v->GetRootSects();
    const uint32_t newFirst = nv->FirstRootSect(), newCount = nv->GetRootSects();
    if (oldFirst != newFirst || oldCount != newCount) {
      auto copy = [&](uint32_t i) {
        const uint8_t* src = zero.data();
        if (i < oldCount) {
          const int r = ksFatRead(handle, oldFirst + i, sect.data(), 1);
          // A sector that cannot be read must not be written as if it were.
          keep(r, "Read error in critical area\r\n");
          src = r == 0 ? sect.data() : zero.data();
        }
        keep(ksFatWrite(handle, newFirst + i, src, 1), "Write error in critical area\r\n");
      };
      // The old and new root may overlap, so a root moving down is copied from its first sector
      // and one moving up from its last; the other order would overwrite sectors not yet read.
      if (newFirst < oldFirst)
        for (uint32_t i = 0; i < newCount; ++i) copy(i);
      else
        for (uint32_t i = newCount; i-- > 0;) copy(i);
    }
  }
  // Translated while fatVars still holds the old geometry. A fixed root's 0 stays 0.
  nv->rootClust = XlatClust(nv.get(), v->rootClust);
  if (toFat32 && v->fatType != FAT_TYPE_FAT32) {
    keep(FatWriteBootTemplate(handle, nv->bytesPerSect, true), "Write error in critical area\r\n");
  } else if (!toFat32 && v->fatType == FAT_TYPE_FAT32) {
    keep(FatWriteBootTemplate(handle, nv->bytesPerSect, false, cFat16BootCodeToUse), "Write error in critical area\r\n");
  }
  const bool heldWas = fatWritesHeld;
  fatWritesHeld = 0;
  // From here fatVars is the new geometry, and the steps below work through it instead of v.
  rc = InitFV(nv.release());
  if (rc != 0) {
    dprintf("Memory allocation error in critical area\r\n");
    return first ? first : rc;
  }
  // After leaving FAT32 the root still lies in clusters. It moves to the fixed area before the FAT
  // is written, so that the FAT on disk already shows its chain as free.
  if (!toFat32 && fatVars->rootClust != 0) {
    keep(CreateStaticRoot(), "Static root could not be written\r\n");
    fatVars->rootClust = 0;
  }
  keep(FatWriteFat(handle, fatVars), "Write error in critical area\r\n");
  keep(UpdateBoot(), "Write error in critical area\r\n");
  (void)heldWas;
  progress.Done();
  dprintf("\nFAT_VOLUME::MigrateGeometry complete (ksRet == %lu)", static_cast<unsigned long>(first));
  return first;
}
