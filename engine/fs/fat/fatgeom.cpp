// FAT geometry: reading and writing the boot sector, the layout arithmetic of
// new and changed volumes, and the choice of cluster size.
#include "engine/fs/fat/fatgeom.h"

#include <algorithm>
#include <cstring>

#include "engine/core/kernel/bootprog.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/kspref.h"
#include "engine/core/kernel/uibridge.h"

// ---------------------------------------------------------------------------
// The FAT kind.

uint8_t FatKindFromClusters(uint32_t clusters) {
  // The limits are inclusive, so a count equal to FAT12_MAX_CLUSTERS is still a FAT12. The cluster
  // count alone decides the kind; the text in the boot sector has no say.
  if (clusters <= FAT12_MAX_CLUSTERS) return FAT_TYPE_FAT12;
  if (clusters <= FAT16_MAX_CLUSTERS) return FAT_TYPE_FAT16;
  return FAT_TYPE_FAT32;
}

uint32_t FatMaxClusters(uint8_t fatType) {
  switch (fatType) {
    case FAT_TYPE_FAT12: return FAT12_MAX_CLUSTERS;
    case FAT_TYPE_FAT16: return FAT16_MAX_CLUSTERS;
    case FAT_TYPE_FAT32: return FAT32_MAX_CLUSTERS;
    default: return 0;
  }
}

uint32_t FatEntryBits(uint8_t fatType) {
  switch (fatType) {
    case FAT_TYPE_FAT12: return 12;
    case FAT_TYPE_FAT16: return 16;
    case FAT_TYPE_FAT32: return 32;
    default: return 0;
  }
}

// Picks the partition table type byte. The types 0x0C and 0x0E announce LBA access, while 0x0B and
// 0x06 are their CHS counterparts. A FAT16 below 65536 * 512 bytes (32 MB) gets 0x04 wherever it
// lies.
uint8_t FatPartitionType(uint8_t fatType, uint64_t volumeBytes, bool lowOrLogical) {
  switch (fatType) {
    case FAT_TYPE_FAT32: return lowOrLogical ? 0x0B : 0x0C;
    case FAT_TYPE_FAT16:
      if (volumeBytes < uint64_t{65536} * 512) return 0x04;
      return lowOrLogical ? 0x06 : 0x0E;
    case FAT_TYPE_FAT12: return 0x01;
    default: return 0;
  }
}

namespace {

// v & (v - 1) clears the lowest set bit, so only a power of two leaves nothing. Zero would pass
// that test too and is excluded first.
bool IsPow2(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Entries a FAT of `sectsPerFat` sectors holds with the kind's entry width.
uint64_t FatEntriesHeld(uint32_t bytesPerSect, uint32_t sectsPerFat, uint8_t fatType) {
  const uint64_t bytes = uint64_t{bytesPerSect} * sectsPerFat;
  switch (fatType) {
    // Three bytes carry two 12-bit entries. A 512-byte FAT gives 1024 / 3 = 341 whole entries, and
    // the part of an entry left over is dropped.
    case FAT_TYPE_FAT12: return bytes * 2 / 3;
    case FAT_TYPE_FAT16: return bytes / 2;
    case FAT_TYPE_FAT32: return bytes / 4;
    default: return 0;
  }
}

// Largest cluster count that a FAT of that size addresses within the kind.
uint64_t FatClusterLimit(uint32_t bytesPerSect, uint32_t sectsPerFat, uint8_t fatType) {
  const uint64_t entries = FatEntriesHeld(bytesPerSect, sectsPerFat, fatType);
  // The first two entries of a FAT belong to no cluster. One 512-byte sector of FAT16 holds 256
  // entries and so serves 254 clusters; a FAT with two entries or fewer serves none.
  const uint64_t reach = entries > 2 ? entries - 2 : 0;
  return std::min<uint64_t>(reach, FatMaxClusters(fatType));
}

}  // namespace

// ---------------------------------------------------------------------------
// Layout arithmetic.

uint32_t CalculateSectsPerFat(uint32_t clusters, uint32_t bytesPerSect, int fat32) {
  if (bytesPerSect == 0) return 0;
  const uint64_t b = bytesPerSect;
  const uint64_t n = clusters;
  // b + 4n + 7 divided by b is the 4 * (n + 2) bytes rounded up to sectors, and one spare sector
  // is added. For 100000 clusters and 512-byte sectors, 400008 bytes need 782 sectors and the
  // result is 783.
  if (fat32) return static_cast<uint32_t>((b + 4 * n + 7) / b + 1);
  // 12-bit entries exactly when the clusters make a FAT12.
  const uint64_t bytes = FatKindFromClusters(clusters) == FAT_TYPE_FAT12 ? n + (n + 4) / 2 + 3 : 2 * n + 4;
  // Rounds up to whole sectors. 1000 clusters make a FAT12 with 1000 + 502 + 3 = 1505 bytes, hence
  // 3 sectors of 512.
  return static_cast<uint32_t>((bytes + b - 1) / b);
}

// Returns how many sectors to add to position so that it leaves the same remainder as target when
// divided by unit. With target 63, position 100 and unit 8 the remainders are 7 and 4, so 3 is
// returned and 103 matches. A zero unit means no alignment.
uint32_t AlignFat(uint32_t target, uint32_t position, uint32_t unit) {
  if (unit == 0) return 0;
  return (target % unit + unit - position % unit) % unit;
}

// Solves a circular problem: the FAT size depends on the cluster count, which depends on where the
// data starts, which depends on the FAT size. It estimates, refines, cuts the clusters to what the
// FAT reaches, and then hands the sectors left over to the FATs, the root or the reserved area.
void CalculateFAT(uint32_t reservedSects, uint32_t bytesPerSect, uint32_t totalSects, uint32_t sectsPerClust,
                  uint32_t alignTarget, uint16_t numFats, uint16_t rootEntries, int fat32, FAT_PARMS* out) {
  if (!out) return;
  *out = FAT_PARMS{};
  out->totalSects = totalSects;
  out->sectsPerClust = sectsPerClust;
  out->reservedSects = reservedSects;
  // Each of the three is a divisor below. On a zero the caller gets its own inputs back and no
  // layout, so a zero sectsPerFat marks the refusal.
  if (bytesPerSect == 0 || sectsPerClust == 0 || numFats == 0) return;

  const uint64_t b = bytesPerSect;
  const uint64_t spc = sectsPerClust;
  const uint64_t nf = numFats;
  const uint64_t total = totalSects;
  // The 255-sector FAT16 holds at most this many clusters.
  constexpr uint64_t kFat16Cap = 65278;

  uint64_t reserved = reservedSects;
  uint64_t rootSects = 0;
  uint64_t rootEnt = 0;
  if (fat32) {
    if (reserved < 32) reserved = 32;
  } else {
    // A directory entry takes 32 bytes, and the root fills whole sectors: 500 entries need 16000
    // bytes, so 32 sectors of 512, and rootEnt below grows to 512.
    rootSects = (uint64_t{rootEntries} * 32 + b - 1) / b;
    // Sector 0 is the boot sector, so at least one sector has to be reserved.
    if (reserved == 0) reserved = 1;
    rootEnt = (b / 32) * rootSects;
  }

  auto capped = [&](uint64_t clusters) { return fat32 ? clusters : std::min(clusters, kFat16Cap); };
  auto spfOf = [&](uint64_t clusters) {
    return uint64_t{CalculateSectsPerFat(static_cast<uint32_t>(std::min<uint64_t>(clusters, UINT32_MAX)),
                                         bytesPerSect, fat32)};
  };
  // Gives the first data sector for a trial FAT size, moved up to the next sector that has
  // alignTarget's remainder modulo the cluster size. An alignTarget of 0 switches the alignment
  // off.
  auto firstData = [&](uint64_t spf) {
    uint64_t fds = nf * spf + rootSects + reserved;
    if (alignTarget != 0)
      fds += AlignFat(alignTarget, static_cast<uint32_t>(fds), static_cast<uint32_t>(spc));
    return fds;
  };
  // Yields zero instead of wrapping around when the fixed areas fill the whole volume.
  auto clustersAfter = [&](uint64_t fds) { return total > fds ? (total - fds) / spc : 0; };

  // First estimate, then four refinement passes.
  const uint64_t fixedArea = reserved + rootSects;
  // The FATs are not yet subtracted here, so this count is too high and the first FAT size errs on
  // the large side.
  uint64_t clusters = capped(total > fixedArea ? (total - fixedArea) / spc : 0);
  uint64_t spf = spfOf(clusters);
  uint64_t passSpf[4];
  for (uint64_t& p : passSpf) {
    // One pass goes from FAT size to data start, to cluster count, and back to a new FAT size. A
    // larger FAT leaves fewer clusters, which in turn ask for a smaller FAT.
    clusters = capped(clustersAfter(firstData(spf)));
    spf = spfOf(clusters);
    p = spf;
  }
  // The estimate can swing between two values; the smaller one is kept and
  // the FAT's reach below cuts what it cannot hold.
  spf = std::min(passSpf[2], passSpf[3]);
  // Computed again because the FAT size just chosen may differ from the one the last pass used.
  uint64_t fds = firstData(spf);
  // Not capped here: the clusters beyond what the FAT holds become slack that
  // the root takes (and the trimming below gives back).
  clusters = clustersAfter(fds);

  if (!fat32) {
    const uint64_t f = (b * spf) & ~uint64_t{1};
    // Up to 8170 bytes the FAT is read as 12-bit entries, above that as 16-bit ones. Nine sectors
    // of 512 are 4608 bytes, or 3072 entries and 3070 clusters; twenty sectors are 10240 bytes and
    // reach 5118 clusters.
    const uint64_t reach = f <= 8170 ? std::min<uint64_t>(f * 2 / 3 >= 2 ? f * 2 / 3 - 2 : 0, FAT12_MAX_CLUSTERS)
                                     : std::min<uint64_t>(f / 2 - 2, kFat16Cap);
    if (clusters > reach) {
      // The data start moves up by whole clusters, which keeps the alignment that firstData
      // established.
      fds += (clusters - reach) * spc;
      clusters = reach;
    }
  }
  const uint64_t dataSects = clusters * spc;

  // Spread the slack between the fixed areas and the data area.
  const uint64_t used = reserved + nf * spf + rootSects;
  // The slack is the alignment padding plus the clusters cut off above. The branches below must
  // place all of it, or the areas would no longer add up to fds.
  const uint64_t slack = fds > used ? fds - used : 0;
  if (fat32) {
    const uint64_t area = fds - reserved;
    // FAT32 has no fixed root, so the FATs share everything between the reserved area and the
    // data. With 32 reserved sectors, two FATs and data at 1601, the area of 1569 gives 784
    // sectors per FAT, and the odd one makes reserved 33.
    spf = area / nf;
    reserved += area % nf;
  } else {
    if (spf >= 255) {
      rootSects = fds - nf * spf - reserved;
    } else {
      // What the FATs cannot share evenly goes to the root. With 250 sectors per FAT, two FATs and
      // a slack of 21, the root takes 1 and each FAT is offered 10. Only 5 fit below the limit of
      // 255, so the root takes the other 10 as well.
      rootSects += slack % nf;
      uint64_t per = slack / nf;
      if (spf + per > 255) {
        rootSects += (spf + per - 255) * nf;
        per = 255 - spf;
      }
      spf += per;
    }
    rootEnt = b * rootSects / 32;
  }

  // A root swollen by the slack gives whole clusters back to the data area,
  // but never goes below what the caller asked for.
  const uint64_t askedRoot = fat32 ? 0 : (uint64_t{rootEntries} * 32 + b - 1) / b;
  // Each turn moves the data start down by one cluster, so its alignment holds while the root
  // shrinks. With 8 sectors per cluster and 32 sectors asked for, a root of 80 goes to 72 and
  // stops at 64. A FAT32 has rootSects 0 and never enters.
  while (rootSects > 64 && spc != 128 && rootSects > spc + 32 && rootSects - spc >= askedRoot) {
    fds -= spc;
    rootSects = fds - nf * spf - reserved;
    rootEnt = b * rootSects / 32;
  }
  // With 64 KB clusters the root keeps 96 sectors (95 to keep the rest even)
  // and the FATs take the rest.
  if (spc == 128 && rootSects > 96) {
    // A root of 131 sectors has 35 above 96, an odd number, so 95 are kept and the remaining 36
    // halve evenly into 18.
    const uint64_t keep = ((rootSects - 96) & 1) ? 95 : 96;
    if (keep >= askedRoot) {
      spf += (rootSects - keep) / 2;
      rootSects = keep;
      rootEnt = b * rootSects / 32;
    }
  }

  out->sectsPerFat = static_cast<uint32_t>(spf);
  out->rootEntries = static_cast<uint32_t>(rootEnt);
  out->rootSects = static_cast<uint32_t>(rootSects);
  out->reservedSects = static_cast<uint32_t>(reserved);
  // Added up from the final areas, since the steps above may have moved sectors between them after
  // fds was last set.
  out->firstDataSect = static_cast<uint32_t>(reserved + nf * spf + rootSects);
  out->dataSects = static_cast<uint32_t>(dataSects);
  out->clustCount = static_cast<uint32_t>(clusters);
  out->totalSects = static_cast<uint32_t>(std::min<uint64_t>(nf * spf + reserved + dataSects + rootSects, UINT32_MAX));
}

// ---------------------------------------------------------------------------
// FAT_VARS: construction and derived geometry.

FAT_VARS::FAT_VARS()
    : bytesPerSect(0), sectsPerClust(0), fatType(FAT_TYPE_FAT16), numFats(0), rootEntries(0), reservedSects(0),
      rootClust(0), totalSects(0), clustCount(0), sectsPerFat(0), hiddenSects(0), fatMirrored(0), activeFat(0),
      fsVersion(0), serialNum(0), extFlags(0), fsInfoSect(1), backupBootSect(6), fatTable(nullptr),
      highNibbles(nullptr), reverseFat(nullptr) {}

FAT_VARS::~FAT_VARS() { FreeTable(); }

uint32_t FAT_VARS::GetRootSects() const {
  // The root of a FAT32 is an ordinary cluster chain and takes no fixed area in front of the data.
  if (fatType == FAT_TYPE_FAT32 || bytesPerSect == 0) return 0;
  return (uint32_t{rootEntries} * 32 + bytesPerSect - 1) / bytesPerSect;
}

uint32_t FAT_VARS::FirstDataSect() const {
  // The sum is formed in 64 bits because numFats * sectsPerFat from a damaged boot sector can
  // exceed 32 bits. It is then clamped, so it cannot wrap to a small sector number.
  const uint64_t s = uint64_t{reservedSects} + uint64_t{numFats} * sectsPerFat + GetRootSects();
  return static_cast<uint32_t>(std::min<uint64_t>(s, UINT32_MAX));
}

uint32_t FAT_VARS::FirstRootSect() const {
  // rootClust below 2 would make the two getters ask each other.
  if (fatType == FAT_TYPE_FAT32 && rootClust >= 2) return ClustToSect(rootClust);
  const uint64_t s = uint64_t{reservedSects} + uint64_t{numFats} * sectsPerFat;
  return static_cast<uint32_t>(std::min<uint64_t>(s, UINT32_MAX));
}

uint32_t FAT_VARS::ClustToSect(uint32_t clust) const {
  // Clusters 0 and 1 have no data sectors, so they stand for the root directory here, which lets
  // callers pass 0 for the root.
  if (clust < 2) return FirstRootSect();
  // Numbering starts at 2. With data at sector 600 and 8 sectors per cluster, cluster 5 starts at
  // 600 + 3 * 8 = 624.
  const uint64_t s = uint64_t{FirstDataSect()} + uint64_t{clust - 2} * sectsPerClust;
  return static_cast<uint32_t>(std::min<uint64_t>(s, UINT32_MAX));
}

uint32_t FAT_VARS::SectToClust(uint32_t sect) const {
  const uint32_t fds = FirstDataSect();
  // 0 is no data cluster and tells the caller that the sector lies in front of the data area.
  if (sect < fds || sectsPerClust == 0) return 0;
  return (sect - fds) / sectsPerClust + 2;
}

// ---------------------------------------------------------------------------
// FAT_VARS: layout of a new geometry.

int FAT_VARS::CalculateVars(uint32_t reserved, uint32_t bps, uint32_t total, uint32_t spc, uint32_t alignTarget,
                            uint16_t nFats, uint16_t rootEnt, int fat32) {
  dprintf("\nFAT_VARS::CalculateVars ...");
  int ret = 0;
  FAT_PARMS p{};
  const uint8_t spc8 = static_cast<uint8_t>(spc);
  if (!IsPow2(bps) || bps < 512 || bps > 4096 || !IsPow2(spc8) || spc8 > 128 || nFats == 0) {
    ret = KSERR_FAT_BAD_PARMS;
  } else {
    if (rootEnt < 512) rootEnt = 512;
    CalculateFAT(reserved, bps, total, spc8, alignTarget, nFats, rootEnt, fat32, &p);

    // A new geometry invalidates any table held for the old one.
    FreeTable();
    // The members are filled before the layout is checked, so after one of the later errors the
    // object holds the refused geometry. serialNum and hiddenSects keep their values, and
    // rootClust is reset to 0.
    bytesPerSect = static_cast<uint16_t>(bps);
    sectsPerClust = spc8;
    numFats = nFats;
    sectsPerFat = p.sectsPerFat;
    rootEntries = static_cast<uint16_t>(std::min<uint32_t>(p.rootEntries, 0xFFFF));
    reservedSects = p.reservedSects;
    totalSects = total;
    rootClust = 0;
    fatMirrored = 1;
    activeFat = 0;
    fsVersion = 0;
    extFlags = 0;
    fsInfoSect = 1;
    backupBootSect = 6;
    fatType = fat32 ? FAT_TYPE_FAT32 : FatKindFromClusters(p.clustCount);

    if (!fat32 && p.clustCount > 65278) {
      ret = KSERR_FAT_TOO_MANY_CLUSTERS;
    } else if (!fat32 && p.rootEntries > 1536) {
      // 1536 entries are 96 sectors of 512 bytes, the same size that CalculateFAT keeps for the
      // root with 128 sectors per cluster.
      ret = KSERR_FAT_ROOT_TOO_BIG;
    } else if ((fatType == FAT_TYPE_FAT12 && p.clustCount < 256) ||
               (fatType == FAT_TYPE_FAT32 && (FatKindFromClusters(p.clustCount) != FAT_TYPE_FAT32 ||
                                              p.clustCount > 2097152)) ||
               (!fat32 && p.sectsPerFat > 0xFFFF) || p.reservedSects > 0xFFFF) {
      // Reached when the cluster count is outside the range for the kind, or when the reserved
      // area or a FAT12/16 table is too long for its 16-bit boot sector field.
      ret = KSERR_FAT_BAD_PARMS;
    } else {
      const uint32_t fds = FirstDataSect();
      if (totalSects <= fds) {
        ret = KSERR_FAT_BAD_PARMS;
      } else {
        // Counted from the volume's own total and the final data start, not copied from p, because
        // CalculateFAT may have moved sectors between the areas. The kind is therefore compared
        // again below.
        clustCount = (totalSects - fds) / sectsPerClust;
        // More clusters than the FAT (or the kind) addresses: the volume ends
        // where its FAT's reach ends; the sectors beyond stay unused.
        const uint64_t limit = FatClusterLimit(bytesPerSect, sectsPerFat, fatType);
        if (clustCount > limit) {
          totalSects = static_cast<uint32_t>(fds + limit * sectsPerClust);
          clustCount = static_cast<uint32_t>(limit);
        }
        // The layout and the volume must be of one kind.
        if (fat32 ? FatKindFromClusters(clustCount) != FAT_TYPE_FAT32 : FatKindFromClusters(clustCount) != fatType)
          ret = KSERR_FAT_BAD_PARMS;
      }
    }
  }
  dprintf("\nFAT_VARS::CalculateVars complete (ksRet == %lu)", static_cast<unsigned long>(ret));
  return ret;
}

// ---------------------------------------------------------------------------
// FAT_VARS: reading a boot sector.

int FAT_VARS::Init(const uint8_t* bs) {
  // Reads the geometry into the members first and judges it afterwards. The object is usable only
  // when 0 comes back; after an error it may hold part of the rejected sector.
  if (!bs) return KSERR_BAD_ARGUMENT;
  FreeTable();
  bytesPerSect = get_le16(bs, FAT_BS_BYTES_PER_SECT);
  sectsPerClust = bs[FAT_BS_SECTS_PER_CLUST];
  reservedSects = get_le16(bs, FAT_BS_RESERVED);
  numFats = bs[FAT_BS_NUM_FATS];
  rootEntries = get_le16(bs, FAT_BS_ROOT_ENTRIES);
  hiddenSects = get_le32(bs, FAT_BS_HIDDEN);

  const uint16_t spf16 = get_le16(bs, FAT_BS_SECTS_PER_FAT16);
  // A FAT32 boot sector keeps its 16-bit FAT size at zero and stores the size in a 32-bit field
  // further on, so this field selects which layout is read.
  if (spf16 == 0) {
    // Stricter than the FAT12/16 test: read as little endian, the value also demands that bytes
    // 508 and 509 are zero, in front of 55 AA.
    if (get_le32(bs, 508) != 0xAA550000u) return KSERR_FAT_BOOT_SECT;
    fatType = FAT_TYPE_FAT32;
    totalSects = get_le32(bs, FAT_BS_TOTAL32);
    sectsPerFat = get_le32(bs, FAT32_BS_SECTS_PER_FAT);
    extFlags = get_le16(bs, FAT32_BS_EXT_FLAGS);
    // Bit 7 says that only one FAT is in use, and the low four bits name it. 0x0081 means FAT 1 is
    // active and the others are not kept in step.
    if (extFlags & 0x80) {
      fatMirrored = 0;
      activeFat = extFlags & 0x0F;
    } else {
      fatMirrored = 1;
      activeFat = 0;
    }
    fsVersion = get_le16(bs, FAT32_BS_VERSION);
    rootClust = get_le32(bs, FAT32_BS_ROOT_CLUST);
    fsInfoSect = get_le16(bs, FAT32_BS_FSINFO);
    backupBootSect = get_le16(bs, FAT32_BS_BACKUP);
    serialNum = get_le32(bs, FAT32_BS_SERIAL);
  } else {
    if (get_le16(bs, 510) != 0xAA55) return KSERR_FAT_BOOT_SECT;
    const uint16_t t16 = get_le16(bs, FAT_BS_TOTAL16);
    // A 16-bit total of zero means the volume is too large for that field and the 32-bit one
    // applies.
    totalSects = t16 ? t16 : get_le32(bs, FAT_BS_TOTAL32);
    sectsPerFat = spf16;
    fatMirrored = 1;
    activeFat = 0;
    fsVersion = 0;
    rootClust = 0;
    serialNum = get_le32(bs, FAT_BS_SERIAL);
  }

  // A parameter block that cannot describe a volume is refused before any
  // arithmetic depends on it.
  if (!IsPow2(bytesPerSect) || bytesPerSect < 512 || bytesPerSect > 4096 || !IsPow2(sectsPerClust) ||
      sectsPerClust > 128 || numFats == 0 || reservedSects == 0 || sectsPerFat == 0 || activeFat >= numFats)
    return KSERR_FAT_BOOT_SECT;
  if (fatType == FAT_TYPE_FAT32) rootEntries = 0;
  const uint64_t fds = uint64_t{reservedSects} + uint64_t{numFats} * sectsPerFat + GetRootSects();
  // At least one sector must remain behind the fixed areas; this also keeps the subtractions below
  // from wrapping.
  if (totalSects <= fds) return KSERR_FAT_BOOT_SECT;

  // FAT12 or FAT16 by the cluster count the parameter block states.
  if (fatType != FAT_TYPE_FAT32)
    fatType = (totalSects - fds) / sectsPerClust <= FAT12_MAX_CLUSTERS ? FAT_TYPE_FAT12 : FAT_TYPE_FAT16;

  // A volume with more clusters than its FAT addresses ends where the FAT's
  // reach ends.  A total whose clusters all fit keeps its sectors beyond the
  // last whole cluster, as a new layout does.
  const uint64_t entries = FatEntriesHeld(bytesPerSect, sectsPerFat, fatType);
  // Two entries are taken by the format, so a FAT needs a third one to describe a single cluster.
  if (entries < 3) return KSERR_FAT_BOOT_SECT;
  if ((totalSects - fds) / sectsPerClust > entries - 2)
    totalSects = static_cast<uint32_t>(fds + (entries - 2) * sectsPerClust);

  if (fsVersion != 0) return KSERR_FAT_VERSION;

  const uint32_t clusters = static_cast<uint32_t>((totalSects - fds) / sectsPerClust);
  if (clusters == 0 || clusters > FatMaxClusters(fatType)) return KSERR_FAT_BOOT_SECT;
  // Must be set before the next test, since GetLastClust works from the cluster count.
  clustCount = clusters;
  if (fatType == FAT_TYPE_FAT32 && (rootClust < 2 || rootClust > GetLastClust())) return KSERR_FAT_BOOT_SECT;
  return 0;
}

// ---------------------------------------------------------------------------
// Cluster size of a new volume.

int FatSelectClustSize(uint32_t sects, uint8_t* spc) {
  if (!spc) return KSERR_BAD_ARGUMENT;
  // The rows must stay in ascending order because the first match wins. The first one keeps small
  // volumes at about 4092 clusters (32737 / 8), within FAT12. The others keep the count under
  // 65536, such as 260096 / 4 = 65024 and 4192256 / 64 = 65504.
  static constexpr struct {
    uint32_t upTo;
    uint8_t spc;
  } kTable[] = {{32737, 8}, {260096, 4}, {522240, 8}, {1046528, 16}, {2095104, 32}, {4192256, 64}};
  for (const auto& row : kTable) {
    if (sects <= row.upTo) {
      *spc = row.spc;
      return 0;
    }
  }
  // 128 sectors make a 64 KB cluster, which is chosen only if the preference allows it. Without a
  // user interface or preferences the answer is no, and the volume is refused as too large.
  if (sects <= 8386560 && ui && ui->preferences && ui->preferences->GetAllow64KClusters()) {
    *spc = 128;
    return 0;
  }
  return KSERR_FAT_NO_CLUST_SIZE;
}

int FatSelectFat32ClustSize(uint32_t sects, uint8_t* spc) {
  if (!spc) return KSERR_BAD_ARGUMENT;
  // Each bound keeps the count just below the 2097152 clusters that CalculateVars accepts for
  // FAT32: 16775168 / 8 = 2096896 and 134215680 / 64 = 2097120. A lower bound is not tested here;
  // CalculateVars refuses a FAT32 with too few clusters.
  if (sects <= 16775168) *spc = 8;
  else if (sects <= 33552384) *spc = 16;
  else if (sects <= 67106816) *spc = 32;
  else if (sects <= 134215680) *spc = 64;
  else return KSERR_FAT_NO_CLUST_SIZE;
  return 0;
}

// ---------------------------------------------------------------------------
// Boot sectors.

uint32_t FatHiddenSectsOf(const partition_info_tag* pi) {
  if (!pi) return 0;
  // A logical volume does not use its absolute start. With cylinder fields of 16065 and 16002 the
  // result is 63.
  if (pi->ulFlags & PI_LOGICAL) return pi->ulCylSects - pi->ulToNextCyl;
  return pi->ulStart;
}

namespace {

// The 11-byte label field from the partition record: the label padded with
// blanks, or "NO NAME" when there is none (blanks or zeros there are refused
// as a label by the readers of the format).
void PutLabel(uint8_t* field, const partition_info_tag* pi) {
  std::memset(field, ' ', 11);
  size_t n = 0;
  if (pi) {
    while (n < 11 && pi->szLabel[n] != 0) ++n;
    std::memcpy(field, pi->szLabel, n);
  }
  // Tests the finished field instead of the source, so a missing record, a label of no length and
  // one made of blanks all end up as "NO NAME".
  bool blank = true;
  for (size_t i = 0; i < 11; ++i) blank = blank && field[i] == ' ';
  if (blank) std::memcpy(field, "NO NAME    ", 11);
}

}  // namespace

// The code starts right behind the parameter block, which is longer on FAT32: offset 90 instead of
// 62.
uint32_t FatBootCodeOfs(bool fat32) { return fat32 ? 0x5A : 0x3E; }

// Follows the jump at the start of the sector and accepts it only if it lands behind the parameter
// block and before the signature. EB 3C leads to 2 + 60 = 62, which is right for FAT16 but falls
// inside the block of a FAT32. Any other first byte leaves target at -1 and fails.
bool FatBootCodeFits(const uint8_t* s, bool fat32) {
  int32_t target = -1;
  if (s[0] == 0xEB) target = 2 + static_cast<int8_t>(s[1]);
  else if (s[0] == 0xE9) target = 3 + static_cast<int16_t>(get_le16(s, 1));
  return target >= static_cast<int32_t>(FatBootCodeOfs(fat32)) && target < 510;
}

void FatPutBootCode(uint8_t* s, bool fat32) {
  const uint32_t code = FatBootCodeOfs(fat32);
  static_assert(0x5A + kBootProgramBytes <= 510, "the boot program fits before the signature");
  s[0] = 0xEB;
  // A short jump counts from the end of its two bytes, hence the - 2: 0x3C for FAT12/16 and 0x58
  // for FAT32.
  s[1] = static_cast<uint8_t>(code - 2);
  s[2] = 0x90;
  std::memcpy(s + 3, fat32 ? "MSWIN4.1" : "MSWIN4.0", 8);
  // Clearing has to come before PutBootProgram, or it would wipe the program. The parameter block
  // between the name and the code is left as it is for the caller to fill.
  std::memset(s + code, 0, 510 - code);
  PutBootProgram(s, code);
  put_le16(s, 510, 0xAA55);
}

// Writes the parameter block into a sector the caller has already loaded or filled, and leaves
// existing boot code in place. It changes v too: a missing serial number is created, and
// hiddenSects follows the partition record if there is one.
int FatCreateBoot(uint8_t* s, FAT_VARS* v, partition_info_tag* pi) {
  if (!s || !v) return KSERR_BAD_ARGUMENT;
  const bool fat32 = v->fatType == FAT_TYPE_FAT32;
  if (v->serialNum == 0) {
    v->serialNum = GimmeUniqueID();
    if (pi) pi->ulSerial = v->serialNum;
  }
  // Never written by a format: a bare jump would run whatever lies behind
  // the parameter block, so the sector gets our boot program.
  if (s[0] == 0xF6) FatPutBootCode(s, fat32);
  std::memcpy(s + 3, fat32 ? "MSWIN4.1" : "MSWIN4.0", 8);
  put_le16(s, FAT_BS_BYTES_PER_SECT, v->bytesPerSect);
  s[FAT_BS_SECTS_PER_CLUST] = static_cast<uint8_t>(v->sectsPerClust);
  put_le16(s, FAT_BS_RESERVED, v->reservedSects & 0xFFFF);
  s[FAT_BS_NUM_FATS] = static_cast<uint8_t>(v->numFats);
  put_le16(s, FAT_BS_ROOT_ENTRIES, fat32 ? 0 : v->rootEntries);
  // Only one kind of total goes here: Init believes a nonzero 16-bit value before it looks at the
  // 32-bit field, so a larger volume must store 0.
  put_le16(s, FAT_BS_TOTAL16, (!fat32 && v->totalSects <= 0xFFFF) ? v->totalSects : 0);
  s[FAT_BS_MEDIA] = 0xF8;
  put_le16(s, FAT_BS_SECTS_PER_FAT16, fat32 ? 0 : (v->sectsPerFat & 0xFFFF));
  const disk_info_tag* disk = pi ? pi->pDisk : nullptr;
  put_le16(s, FAT_BS_SECTS_PER_TRACK, disk ? disk->usSectsPerTrack : 0);
  put_le16(s, FAT_BS_HEADS, disk ? disk->usHeads : 0);
  if (pi) {
    v->hiddenSects = FatHiddenSectsOf(pi);
    put_le32(s, FAT_BS_HIDDEN, v->hiddenSects);
  }
  put_le32(s, FAT_BS_TOTAL32, v->totalSects);
  if (fat32) {
    put_le32(s, FAT32_BS_SECTS_PER_FAT, v->sectsPerFat);
    // Clears the bits for mirroring and the active FAT and keeps the rest, then sets them from the
    // members. With mirroring off and FAT 1 active the low byte gets 0x81.
    uint16_t flags = static_cast<uint16_t>(v->extFlags & ~0x008F);
    if (!v->fatMirrored) flags = static_cast<uint16_t>(flags | 0x80 | (v->activeFat & 0x0F));
    put_le16(s, FAT32_BS_EXT_FLAGS, flags);
    put_le16(s, FAT32_BS_VERSION, v->fsVersion);
    put_le32(s, FAT32_BS_ROOT_CLUST, v->rootClust);
    put_le16(s, FAT32_BS_FSINFO, v->fsInfoSect);
    put_le16(s, FAT32_BS_BACKUP, v->backupBootSect);
    s[64] = 0x80;
    // 0x29 tells readers that the serial number, label and file system name behind it are present.
    s[66] = 0x29;
    put_le32(s, FAT32_BS_SERIAL, v->serialNum);
    PutLabel(s + FAT32_BS_LABEL, pi);
    std::memcpy(s + FAT32_BS_FS_NAME, "FAT32   ", 8);
    // Writes zeros to bytes 508 and 509 along with the signature, as Init requires for a FAT32.
    put_le32(s, 508, 0xAA550000u);
  } else {
    s[36] = 0x80;
    s[37] = 0;
    s[38] = 0x29;
    put_le32(s, FAT_BS_SERIAL, v->serialNum);
    PutLabel(s + FAT_BS_LABEL, pi);
    std::memcpy(s + FAT_BS_FS_NAME, v->fatType == FAT_TYPE_FAT12 ? "FAT12   " : "FAT16   ", 8);
    put_le16(s, 510, 0xAA55);
  }
  return 0;
}

// Makes sure that one sector of the handle is as long as one sector of the geometry; a scale of 8
// goes with 4096 bytes. The callers size their buffers by bytesPerSect, so a mismatch would move
// the wrong number of bytes.
int FatCheckHandleUnit(uint32_t handle, const FAT_VARS* v) {
  if (!v) return KSERR_BAD_ARGUMENT;
  partition_info_tag* pi = nullptr;
  const int rc = ksQueryLogPi(handle, &pi);
  if (rc != 0) return rc;
  if (pi->usSectScale == 0 || uint32_t{pi->usSectScale} * 512 != v->bytesPerSect) return KSERR_FAT_BOOT_SECT;
  return 0;
}

namespace {

// One geometry sector, freed on every path.
struct SectBuf {
  void* p = nullptr;
  explicit SectBuf(uint32_t bytes) {
    // A failed allocation leaves p null, and callers must test it before they use bytes().
    if (ksGetMemory(bytes, &p) != 0) p = nullptr;
    else std::memset(p, 0, bytes);
  }
  ~SectBuf() {
    if (p) ksFreeMemory(&p);
  }
  uint8_t* bytes() const { return static_cast<uint8_t*>(p); }
};

}  // namespace

// Reads sector 0, lets FatCreateBoot renew its fields and writes it back, so boot code already on
// the disk survives. For FAT32 the backup and the FSInfo sectors follow. The first error ends the
// sequence, and sectors written before it stay written.
int FatUpdateBoot(uint32_t handle, FAT_VARS* v, partition_info_tag* pi) {
  dprintf("\nFAT_VOLUME::UpdateBoot ...");
  auto done = [](int rc) {
    dprintf("\nFAT_VOLUME::UpdateBoot complete (ksRet == %lu)", static_cast<unsigned long>(rc));
    return rc;
  };
  if (!v) return done(KSERR_BAD_ARGUMENT);
  int rc = FatCheckHandleUnit(handle, v);
  if (rc != 0) return done(rc);
  SectBuf buf(v->bytesPerSect);
  if (!buf.p) return done(KSERR_NO_MEMORY);
  uint8_t* s = buf.bytes();
  rc = ksFatRead(handle, 0, s, 1);
  if (rc != 0) return done(rc);
  const bool fat32 = v->fatType == FAT_TYPE_FAT32;
  if (v->serialNum == 0) {
    // The serial number already on the disk is taken over before FatCreateBoot runs, which would
    // otherwise give the volume a new one.
    v->serialNum = get_le32(s, fat32 ? FAT32_BS_SERIAL : FAT_BS_SERIAL);
    if (v->serialNum == 0) v->serialNum = GimmeUniqueID();
    if (pi) pi->ulSerial = v->serialNum;
  }
  FatCreateBoot(s, v, pi);
  rc = ksFatWrite(handle, 0, s, 1);
  if (rc != 0 || !fat32) return done(rc);

  // FAT32: the backup boot sector and both FSInfo copies, as far as they lie
  // inside the reserved area (a stray number must not land on the FAT).
  const uint32_t backup = v->backupBootSect;
  if (backup != 0 && backup != 0xFFFF && backup < v->reservedSects) {
    rc = ksFatWrite(handle, backup, s, 1);
    if (rc != 0) return done(rc);
  }
  return done(FatWriteFsInfo(handle, v, true));
}

// With always set, the sector is made into an FSInfo sector whatever it held. A volume that is not
// FAT32 or has no usable FSInfo number counts as success with nothing written.
int FatWriteFsInfo(uint32_t handle, const FAT_VARS* v, bool always) {
  if (!v) return KSERR_BAD_ARGUMENT;
  if (v->fatType != FAT_TYPE_FAT32) return 0;
  const uint32_t res = v->reservedSects;
  const uint32_t info = v->fsInfoSect;
  if (info == 0 || info == 0xFFFF || info >= res) return 0;
  int rc = FatCheckHandleUnit(handle, v);
  if (rc != 0) return rc;
  SectBuf buf(v->bytesPerSect);
  if (!buf.p) return KSERR_NO_MEMORY;
  uint8_t* s = buf.bytes();
  // The sector is read first so that bytes outside the fields set below are kept.
  rc = ksFatRead(handle, info, s, 1);
  if (rc != 0) return rc;
  // Only a sector that already is an FSInfo sector is refreshed in passing.
  if (!always && (get_le32(s, 0) != FSINFO_LEAD_SIG || get_le32(s, 484) != FSINFO_STRUC_SIG)) return 0;
  put_le32(s, 0, FSINFO_LEAD_SIG);
  put_le32(s, 484, FSINFO_STRUC_SIG);
  // Reservations are in memory only and reach the disk as free clusters.
  uint32_t freeCount = 0xFFFFFFFF;
  // All ones is the format's mark for an unknown value. It stays in both fields when no FAT table
  // is loaded, and the system then has to count for itself.
  uint32_t nextFree = 0xFFFFFFFF;
  if (v->fatTable) {
    freeCount = v->CountFreeClusts();
    nextFree = 0;
    for (uint32_t c = 2; c <= v->GetLastClust(); ++c) {
      const uint32_t e = v->GetEntry(c);
      // Reserved entries are added to the result of CountFreeClusts because on the disk those
      // clusters are free.
      if (e == FAT_ENTRY_RESERVED) ++freeCount;
      if (nextFree == 0 && (e == FAT_ENTRY_FREE || e == FAT_ENTRY_RESERVED)) nextFree = c;
    }
  }
  put_le32(s, FSINFO_FREE_COUNT, freeCount);
  put_le32(s, FSINFO_NEXT_FREE, nextFree);
  put_le32(s, 508, 0xAA550000u);
  rc = ksFatWrite(handle, info, s, 1);
  if (rc != 0) return rc;
  const uint32_t backup = v->backupBootSect;
  // The second copy lies as far behind the backup boot sector as the first lies behind sector 0:
  // with info 1 and backup 6 it is sector 7. The 64-bit sum cannot wrap past the test.
  if (backup != 0 && backup != 0xFFFF && uint64_t{info} + backup < res) rc = ksFatWrite(handle, info + backup, s, 1);
  return rc;
}

// Puts only the geometry into a ready-made image in memory. The jump, boot code, serial number,
// label and signature stay as the image has them, and nothing is read from or written to a disk.
int FatPatchBootImage(uint8_t* s, const FAT_VARS* v, const disk_info_tag* disk) {
  if (!s || !v) return KSERR_BAD_ARGUMENT;
  put_le16(s, FAT_BS_BYTES_PER_SECT, v->bytesPerSect);
  s[FAT_BS_SECTS_PER_CLUST] = static_cast<uint8_t>(v->sectsPerClust);
  put_le16(s, FAT_BS_RESERVED, v->reservedSects & 0xFFFF);
  s[FAT_BS_NUM_FATS] = static_cast<uint8_t>(v->numFats);
  put_le16(s, FAT_BS_ROOT_ENTRIES, v->rootEntries);
  put_le16(s, FAT_BS_SECTS_PER_FAT16, v->sectsPerFat & 0xFFFF);
  put_le32(s, FAT_BS_HIDDEN, v->hiddenSects);
  // The limit is one lower than in FatCreateBoot: a total of 65535 is stored only in the 32-bit
  // field here. Init reads either form as the same size.
  put_le16(s, FAT_BS_TOTAL16, v->totalSects > 65534 ? 0 : v->totalSects);
  put_le32(s, FAT_BS_TOTAL32, v->totalSects);
  // Without a disk record the image keeps its own head and track numbers, whereas FatCreateBoot
  // writes zeros in that case.
  if (disk) {
    put_le16(s, FAT_BS_HEADS, disk->usHeads);
    put_le16(s, FAT_BS_SECTS_PER_TRACK, disk->usSectsPerTrack);
  }
  return 0;
}
