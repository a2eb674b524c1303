// Partition information calls.
#include "winlayer/engine/eninfo.h"

#include <cstring>
#include <memory>

#include "engine/core/disks/kslib.h"
#include "engine/core/disks/kslegal.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/fat/fatgeom.h"
#include "engine/fs/fat/fatvol.h"
#include "engine/fs/hpfs/hpfscheck.h"
#include "engine/fs/ext2/ext2vol.h"
#include "engine/fs/ntfs/ntfscheck.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/fs/ntfs/ntfsvol.h"

namespace {

using ul = unsigned long;

// The severity an HPFS check's finding is logged with.
constexpr uint32_t kHpfsCheckSeverity = 128;

// Zeroes the place first, so whatever cannot be worked out reads as 0.
void FillPlace(partition_info_tag* pi, EN_INFO_PLACE* p) {
  std::memset(p, 0, sizeof *p);
  p->ulFirstSect = pi->ulStart;
  p->ulNumSects = pi->ulSize;
  // The last sector is inclusive: a start of 63 and a size of 100 give 162. An empty partition has
  // no last sector, so it reports its start instead of the sector before it.
  p->ulLastSect = pi->ulSize ? pi->ulStart + pi->ulSize - 1 : pi->ulStart;
  // Cylinder, head and sector numbers need the disk's geometry; without a disk they keep their
  // zeros.
  if (pi->pDisk) {
    ksLog2Chs(p->ulFirstSect, pi->pDisk, &p->usFirstCyl, &p->usFirstHead, &p->usFirstSect);
    ksLog2Chs(p->ulLastSect, pi->pDisk, &p->usLastCyl, &p->usLastHead, &p->usLastSect);
    p->usDiskCyls = pi->pDisk->usCylinders;
  }
}

// Saturates instead of wrapping: the readers count in 64 bits and the records hold 32, so 2^32
// sectors become 4294967295, not 0.
uint32_t Clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

}  // namespace

int GetFatInfo(partition_info_tag* pi, EN_INFO_FAT_REC* rec) {
  dprintf("\nGetFatInfo (%c:) ...", pi->cDriveLetter);
  std::memset(rec, 0, sizeof *rec);
  FAT_VOLUME* vol = new FAT_VOLUME(pi);
  if (!vol) return KSERR_NO_MEMORY;
  int rc = vol->Init();
  // The variables are asked for only after a good Init(), and a null answer becomes an error of
  // its own, so the block below can use v without a test.
  const FAT_VARS* v = rc == 0 ? vol->FileVars() : nullptr;
  if (rc == 0 && !v) rc = KSERR_UNEXPECTED;
  if (rc == 0) {
    // Sectors of the file system to 512-byte disk sectors.
    const uint64_t scale = v->bytesPerSect / 512u;
    // With 4096-byte sectors the scale is 8, so a cluster of 2 sectors counts as 16 disk sectors.
    const uint64_t perClust = uint64_t{v->sectsPerClust} * scale;
    // The total covers the data clusters alone. Reserved sectors, the FATs and a fixed root
    // directory are outside it, so it stays below the partition's size.
    const uint64_t total = uint64_t{v->clustCount} * perClust;
    const uint64_t free = uint64_t{v->CountFreeClusts()} * perClust;
    const uint64_t bad = uint64_t{v->CountBadClusts()} * perClust;
    rec->ucPartType = pi->ucType;
    rec->ulTotalSects = Clamp32(total);
    rec->ulFreeSects = Clamp32(free);
    rec->ulBadSects = Clamp32(bad);
    rec->ulUsedSects = Clamp32(total - free - bad);
    rec->usBytesPerSect = v->bytesPerSect;
    rec->ucSectsPerClust = static_cast<uint8_t>(v->sectsPerClust);
    rec->ucNumFats = static_cast<uint8_t>(v->numFats);
    rec->usSectsPerFat = static_cast<uint16_t>(v->sectsPerFat);
    rec->usRootEntries = v->rootEntries;
    // Root entries take 32 bytes each and the sum is rounded up: 512 entries in 512-byte sectors
    // give (16384 + 511) / 512 = 32. The test keeps a sector size of 0 out of the division.
    rec->usRootSects = v->bytesPerSect
                           ? static_cast<uint16_t>((uint32_t{v->rootEntries} * 32 + v->bytesPerSect - 1) / v->bytesPerSect)
                           : 0;
    rec->usFirstFatSect = static_cast<uint16_t>(v->reservedSects);
    rec->ulFirstDataSect = v->FirstDataSect();
    rec->ulFirstRootSect = v->FirstRootSect();
  }
  delete vol;
  dprintf("\nGetFatInfo complete (ksRet == %lu)", static_cast<ul>(rc));
  return rc;
}

int GetNtfsInfo(partition_info_tag* pi, EN_INFO_NTFS_REC* rec) {
  std::memset(rec, 0, sizeof *rec);
  // The mount refuses a volume of more than 2^32 sectors (1524).
  std::unique_ptr<NTFS_VOLUME> vol(new NTFS_VOLUME(pi));
  if (!vol) return KSERR_NO_MEMORY;
  // A volume object that could not bind to the partition is never mounted; the caller gets the
  // in-use status.
  int rc = vol->bound ? vol->Init(0, 0, 0) : KSERR_VOLUME_IN_USE;
  uint64_t bad = 0;
  // The bad clusters are counted before the record is filled, so a failure here leaves the whole
  // record at zero rather than half filled.
  if (rc == 0) rc = vol->CountBadClusters(&bad);
  if (rc == 0) {
    const uint64_t spc = vol->sectsPerClust;
    const uint64_t total = vol->totalClusters * spc;
    const uint64_t free = uint64_t{vol->freeClusters} * spc;
    const uint64_t badSects = bad * spc;
    rec->usFrsSize = static_cast<uint16_t>(vol->frsSize);
    // The volume information value begins with eight reserved bytes; the major and minor version
    // follow, 3 and 1 for NTFS 3.1.
    rec->ucMajorVersion = vol->volInfo[8];
    rec->ucMinorVersion = vol->volInfo[9];
    rec->ulTotalSects = Clamp32(total);
    rec->ulFreeSects = Clamp32(free);
    rec->ulBadSects = Clamp32(badSects);
    // These counts come from separate structures and may disagree on a damaged volume. Used then
    // reads 0 instead of wrapping to a huge number.
    rec->ulUsedSects = Clamp32(total >= free + badSects ? total - free - badSects : 0);
    rec->usBytesPerSect = get_le16(vol->boot, NTFS_BS_BYTES_PER_SECT);
    rec->ucSectsPerClust = static_cast<uint8_t>(vol->sectsPerClust);
    // This is a cluster number, not a sector count, so it is not multiplied by the cluster size.
    rec->ulMftClust = Clamp32(get_le64(vol->boot, NTFS_BS_MFT_LCN));
  }
  // UnInit() runs after a failed mount too. Its status is returned only when nothing failed
  // before, so the first error wins.
  const int rc2 = vol->UnInit();
  return rc != 0 ? rc : rc2;
}

int GetExt2Info(partition_info_tag* pi, EN_INFO_EXT2_REC* rec) {
  std::memset(rec, 0, sizeof *rec);
  std::unique_ptr<EXT2_VOLUME> vol(new EXT2_VOLUME(pi));
  if (!vol) return KSERR_NO_MEMORY;
  int rc = vol->Init();
  if (rc == 0 && (!vol->fs || !vol->fs->super)) rc = KSERR_UNEXPECTED;
  if (rc == 0) {
    ext2_super_block* sb = vol->fs->super;
    const uint64_t spb = vol->sectsPerBlock;
    const uint64_t blocks = ext2fs_blocks_count(sb);
    const uint64_t freeBlocks = ext2fs_free_blocks_count(sb);
    // In use includes the bad blocks, which are taken out again for the used count below.
    const uint64_t inUse = (blocks > freeBlocks ? blocks - freeBlocks : 0) * spb;
    uint64_t bad = 0;
    badblocks_list list = nullptr;
    // A bad-block list that cannot be read is no error: the count stays 0. A list that was read
    // belongs to this function and must be freed here.
    if (ext2fs_read_bb_inode(vol->fs, &list) == 0 && list) {
      bad = static_cast<uint64_t>(ext2fs_u32_list_count(list)) * spb;
      ext2fs_badblocks_list_free(list);
    }
    rec->ucRevision = static_cast<uint8_t>(sb->s_rev_level);
    rec->ucMinorRevision = static_cast<uint8_t>(sb->s_minor_rev_level);
    // The total is the partition's, not the file system's, so space behind the last block counts
    // as free. With 1000 sectors, 8 per block, 100 blocks, 30 of them free and 1 bad: in use 560,
    // used 552, free 440, bad 8, together 1000.
    rec->ulTotalSects = pi->ulSize;
    rec->ulUsedSects = Clamp32(inUse > bad ? inUse - bad : 0);
    rec->ulFreeSects = Clamp32(pi->ulSize > inUse ? pi->ulSize - inUse : 0);
    rec->ulBadSects = Clamp32(bad);
    rec->usBytesPerSect = 512;
    rec->ucSectsPerBlock = static_cast<uint8_t>(spb);
  }
  const int rc2 = vol->UnInit();
  return rc != 0 ? rc : rc2;
}

int GetVolumeInfo(partition_info_tag* pi, EN_INFO_VOLUME_REC* rec) {
  std::memset(rec, 0, sizeof *rec);
  uint32_t free = 0;
  uint32_t files = pi->ulFiles;
  // This status decides the call: a label that cannot be read later does not fail it. The file
  // count is passed along but not kept.
  const int rc = ksFsFreeSects(pi, &free, &files);
  if (rc != 0) return rc;
  // A file system whose record reads no label has the one the disk library
  // read with the partition; a label the record cannot read leaves the text
  // empty.
  const int labelled = ksFsReadLabel(pi, rec->szLabel, sizeof rec->szLabel);
  if (labelled == FSD_NOT_AVAILABLE) std::strncpy(rec->szLabel, pi->szLabel, sizeof rec->szLabel - 1);
  else if (labelled != 0) rec->szLabel[0] = '\0';
  rec->szLabel[sizeof rec->szLabel - 1] = '\0';
  rec->ulTotalSects = pi->ulSize;
  // Free is capped at the partition's size, so the subtraction for used cannot go below zero.
  rec->ulFreeSects = free < pi->ulSize ? free : pi->ulSize;
  rec->ulUsedSects = rec->ulTotalSects - rec->ulFreeSects;
  return 0;
}

namespace {

// A kind record through the driver record's info slot.
int KindInfo(partition_info_tag* pi, void* rec, size_t size) {
  // Both a missing driver record and an empty info slot give FSD_NOT_AVAILABLE, and the caller's
  // record then stays zeroed.
  const FS_DRIVER* d = ksFindFsDriver(pi->ucFsType);
  return d && d->info ? d->info(pi, rec, size) : FSD_NOT_AVAILABLE;
}

}  // namespace

int GetHpfsInfo(partition_info_tag* pi, EN_INFO_HPFS_REC* rec) {
  dprintf("\nGetHpfsInfo (%c:) ...", pi->cDriveLetter);
  std::memset(rec, 0, sizeof *rec);
  const int rc = KindInfo(pi, rec, sizeof *rec);
  dprintf("\nGetHpfsInfo complete (ksRet == %lu)", static_cast<ul>(rc));
  return rc;
}

int GetSwapInfo(partition_info_tag* pi, lswap_info_tag* rec) {
  std::memset(rec, 0, sizeof *rec);
  return KindInfo(pi, rec, sizeof *rec);
}

int FlushOSCache(partition_info_tag* pi) {
  dprintf("\nFlushOSCache ...");
  uint32_t h = 0;
  int rc = ksLogOpen(pi, &h);
  if (rc == 0) {
    if (ksLogLock(h) == 0) ksLogUnlock(h, 0);
    ksLogClose(h);
  }
  dprintf("\nFlushOSCache complete (ksRet == %lu)", static_cast<ul>(rc));
  return rc;
}

namespace {

// The FAT walk: the volume mounted on the partition when there is one (the
// check reads it again from disk), else one of our own; its counters fill
// the FAT form of the check-information record.
int FatInfoCheck(partition_info_tag* pi, FAT_CHECK_INFO* info) {
  // The cast gives null for no volume as well as for one of another kind; the test below tells the
  // two apart and refuses the second.
  if (auto* mounted = dynamic_cast<FAT_VOLUME*>(pi->pVolume)) {
    const int rc = mounted->CheckIntegrity();
    // The counters are read only after a check that returned 0; without a buffer the check's
    // status is the whole result.
    return rc != 0 ? rc : (info ? mounted->GetCheckInfo(info) : 0);
  }
  if (pi->pVolume) return KSERR_VOLUME_IN_USE;
  std::unique_ptr<FAT_VOLUME> vol(new FAT_VOLUME(pi));
  if (!vol) return KSERR_NO_MEMORY;
  const int rc = vol->CheckIntegrity();
  return rc != 0 ? rc : (info ? vol->GetCheckInfo(info) : 0);
}

}  // namespace

int enInfoCheck(partition_info_tag* pi, void* checkInfo) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  dprintf("\nenInfoCheck (%c:)  ...", pi->cDriveLetter);
  uint32_t h = 0;
  int rc = ksLogOpen(pi, &h);
  if (rc != 0) return rc;
  // The lock's outcome is kept for two uses: the driver's check is told when it was refused, and
  // the unlock at the end is skipped.
  const bool locked = ksLogLock(h) == 0;
  if (G_pErrorList) G_pErrorList->SetupErrorList(100, 30, 96);
  FlushOSCache(pi);
  const FS_DRIVER* d = ksFindFsDriver(pi->ucFsType);
  // FAT kinds go round the driver record, because their counters come from the volume object that
  // did the walk.
  if (pi->ucFsType == FS_FAT || pi->ucFsType == FS_FAT32) {
    rc = FatInfoCheck(pi, static_cast<FAT_CHECK_INFO*>(checkInfo));
  } else if (!d) {
    rc = FSD_NOT_AVAILABLE;
  } else if (d->checkInfo) {
    // A null buffer is announced with size 0, so the two arguments agree.
    rc = d->checkInfo(pi, checkInfo, checkInfo ? EN_CHECK_INFO_BYTES : 0, locked ? 0 : 1);
    // What the HPFS check found stands in the error list for the dialog.
    if (pi->ucFsType == FS_HPFS && rc > 1000 && G_pErrorList) G_pErrorList->LogError(rc, kHpfsCheckSeverity);
  } else {
    rc = d->check ? d->check(pi) : 0;
  }
  if (locked) ksLogUnlock(h, 0);
  ksLogClose(h);
  ksLegalOps(pi);
  dprintf("\nenInfoCheck complete (ksRet == %lu)", static_cast<ul>(rc));
  return rc;
}

int enInfo(partition_info_tag* pi, EN_INFO* info) {
  if (!pi || !info) return KSERR_BAD_ARGUMENT;
  dprintf("\nenInfo (%c:) ...", pi->cDriveLetter);
  std::memset(info, 0, sizeof *info);
  info->ucKind = EN_INFO_NONE;
  // Starts at 1 and is cleared in two cases only, so it does not replace the status: a reader that
  // failed otherwise returns its error with this still 1.
  info->ucFilled = 1;
  FillPlace(pi, &info->place);
  int rc = 0;
  // Summed in 64 bits: a start of 4294967000 with 1000 sectors would wrap to 704 in 32 bits and
  // seem to lie inside. A partition without a disk counts as outside and gets its place only.
  const bool inside = pi->pDisk && uint64_t{pi->ulStart} + pi->ulSize <= pi->pDisk->ulEndSect;
  switch (inside ? pi->ucFsType : 0) {
    case FS_FAT:
    case FS_FAT32:
      info->ucKind = EN_INFO_FAT;
      rc = GetFatInfo(pi, &info->fat);
      break;
    case FS_HPFS:
    case FS_NTFS:
    case FS_EXT2:
    case FS_LINUX_SWAP:
      info->ucKind = pi->ucFsType == FS_HPFS ? EN_INFO_HPFS
                     : pi->ucFsType == FS_NTFS ? EN_INFO_NTFS
                     : pi->ucFsType == FS_EXT2 ? EN_INFO_EXT2
                                               : EN_INFO_SWAP;
      // The common record comes first, and the kind's own reader runs only when it succeeded. A
      // status of FSD_NOT_AVAILABLE therefore skips that reader and is also what enInfo returns,
      // with the kind still set.
      rc = GetVolumeInfo(pi, &info->volume);
      if (rc == FSD_NOT_AVAILABLE) info->ucFilled = 0;
      if (rc == 0 && pi->ucFsType == FS_HPFS) rc = GetHpfsInfo(pi, &info->hpfs);
      if (rc == 0 && pi->ucFsType == FS_NTFS) rc = GetNtfsInfo(pi, &info->ntfs);
      if (rc == 0 && pi->ucFsType == FS_EXT2) rc = GetExt2Info(pi, &info->ext2);
      if (rc == 0 && pi->ucFsType == FS_LINUX_SWAP) rc = GetSwapInfo(pi, &info->swap);
      break;
    default:
      info->ucFilled = 0;
      break;
  }
  dprintf("\nenInfo complete (ksRet == %lu)", static_cast<ul>(rc));
  return rc;
}
