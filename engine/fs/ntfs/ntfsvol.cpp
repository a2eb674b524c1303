/*
 * Mounts an NTFS volume from its boot sector and then serves file records, clusters, both bitmaps
 * and the boot sector copies. Mount must open record 0 first, because its data attribute, kept as
 * mftData, is the way to the other records. Records are shared by reference count through the
 * openFrs table, and closed objects wait in spare lists for reuse. Reads of records may come from
 * a record cache with a read-ahead window, so write paths drop that cache. Bitmap changes are made
 * in memory and flagged, and UnInit takes everything down again.
 */
#include "engine/fs/ntfs/ntfsvol.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/files/cpcvt.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/uniqueid.h"
#include "engine/core/os/oslayer.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfsfrs.h"
#include "engine/fs/ntfs/ntfsindex.h"
#include "engine/fs/ntfs/ntfsstruct.h"

namespace {

// The version $Volume records (its volume information, major and minor),
// read straight from record 3 with its update sequence applied.  0 and the
// version; non-zero when the record cannot tell (the mount then goes on and
// judges the volume as it always does).
int ReadNtfsVersion(uint32_t handle, const uint8_t* boot, uint32_t spc, uint32_t frsSize, uint8_t* major,
                    uint8_t* minor) {
  const uint64_t mftLcn = get_le64(boot, NTFS_BS_MFT_LCN);
  const uint32_t sects = frsSize / 512;
  // Record 3 lies three records past the start of the MFT: with the MFT at cluster 4, 8 sectors a
  // cluster and 1024-byte records, that is 32 + 6 = sector 38.
  const uint64_t first = mftLcn * spc + 3ull * sects;
  // Sector numbers go to ksLogRead in 32 bits, so a place that would not fit is given up here.
  if (sects == 0 || mftLcn > 0xFFFFFFFFu || first + sects > 0xFFFFFFFFu) return 1;
  std::vector<uint8_t> rec(frsSize);
  if (ksLogRead(handle, static_cast<uint32_t>(first), rec.data(), sects) != 0) return 1;
  if (std::memcmp(rec.data(), "FILE", 4) != 0) return 1;
  const uint32_t usa = get_le16(rec.data(), 4), count = get_le16(rec.data(), 6);
  if (count != sects + 1 || usa + 2ull * count > frsSize) return 1;
  const uint16_t check = get_le16(rec.data(), usa);
  // Undoes the protection by hand, since the array is taken from where the record's own header
  // places it and not required at FRS_USA_AT.
  for (uint32_t i = 1; i < count; ++i) {
    const size_t at = size_t{i} * 512 - 2;
    if (get_le16(rec.data(), at) != check) return 1;
    put_le16(rec.data(), at, get_le16(rec.data(), usa + 2 * i));
  }
  uint32_t off = get_le16(rec.data(), 0x14);
  // Moves from attribute to attribute. The step is at least 24 bytes, and the count of 64 bounds
  // the walk as well.
  for (int n = 0; n < 64 && off + 24 <= frsSize; ++n) {
    const uint32_t type = get_le32(rec.data(), off), len = get_le32(rec.data(), off + 4);
    if (type == 0xFFFFFFFFu || len < 24 || off + len > frsSize) return 1;
    if (type == 0x70 && rec[off + 8] == 0) {  // resident volume information
      const uint32_t vlen = get_le32(rec.data(), off + 0x10), voff = get_le16(rec.data(), off + 0x14);
      // The version sits in bytes 8 and 9 of the value, so at least 10 bytes must be there.
      if (vlen < 10 || off + voff + 10ull > frsSize) return 1;
      *major = rec[off + voff + 8];
      *minor = rec[off + voff + 9];
      return 0;
    }
    off += len;
  }
  return 1;
}

}  // namespace

NTFS_VOLUME::NTFS_VOLUME(partition_info_tag* pi) : VOLUME_BASE(pi) {}

NTFS_VOLUME::~NTFS_VOLUME() { UnInit(); }

int NTFS_VOLUME::Init() {
  if (!bound) return KSERR_VOLUME_IN_USE;
  return Init(0, 0, 1);
}

// A volume that is already mounted is taken down and bound to its partition again before the new
// mount. When Mount fails part way, UnInit releases whatever had been built, so Mount itself can
// simply return on an error.
int NTFS_VOLUME::Init(uint32_t clusters, int create, int requireLock) {
  if (!partition || !bound) return KSERR_VOLUME_IN_USE;
  if (flags & NTFS_VOL_MOUNTED) {
    UnInit();
    SetPi(partition);
  }
  if (requireLock && !(partition->ulFlags & PI_LOCKED)) return KSERR_LOCK_VIOLATION;
  const int rc = Mount(clusters, create);
  if (rc) UnInit();
  return rc;
}

int NTFS_VOLUME::Mount(uint32_t clusters, int create) {
  // Transfers count 512-byte sectors: a volume of other sectors would be read
  // at the wrong places.
  if (partition->usBytesPerSect != 0 && partition->usBytesPerSect != 512) return KSERR_NTFS_CLUSTER_SIZE;
  bootMismatch = false;
  int rc = ksLogRead(handle, 0, boot, 1);
  if (rc) return rc;
  if (std::memcmp(boot + 3, "NTFS    ", 8) != 0 || (boot[0] != 0xE9 && boot[0] != 0xEB))
    return KSERR_NTFS_BOOT_SIGNATURE;
  const uint32_t bps = get_le16(boot, NTFS_BS_BYTES_PER_SECT);
  const uint32_t spc = boot[NTFS_BS_SECTS_PER_CLUST];
  // A power of two shares no bit with the number below it: 8 & 7 is 0 and passes, 6 & 5 is 4 and
  // is refused.
  if (bps != 512 || spc == 0 || (spc & (spc - 1))) return KSERR_NTFS_CLUSTER_SIZE;
  sectsPerClust = spc;
  clusterSize = spc * bps;
  // The byte is signed. A negative value is a power of two in bytes, so F6 is -10 and means 1024,
  // with 512 to 4096 accepted; a positive value counts clusters, from 1 to 4.
  const int8_t v = static_cast<int8_t>(boot[NTFS_BS_CLUST_PER_FRS]);
  if (v < 0) {
    if (v < -12 || v > -9) return KSERR_NTFS_FRS_SIZE;
    frsSize = 1u << -v;
  } else {
    if (v == 0 || v > 4) return KSERR_NTFS_FRS_SIZE;
    frsSize = static_cast<uint32_t>(v) * clusterSize;
  }
  sectsPerFrs = frsSize / 512;
  // A newer volume (what NT 4 cannot read either) is refused before anything
  // of it is taken for damage, and nothing is written.
  uint8_t major = 0, minor = 0;
  if (!create && ReadNtfsVersion(handle, boot, spc, frsSize, &major, &minor) == 0 && major > 1) {
    dprintf("NTFS_VOLUME::Mount: NTFS version %u.%u is not supported\n", major, minor);
    return KSERR_FAT_VERSION;
  }
  const uint64_t sectors = get_le64(boot, NTFS_BS_TOTAL_SECTS);
  if (sectors >> 32) return KSERR_NTFS_CLUSTER_TOO_LARGE;
  totalClusters = sectors / spc;
  clusterLimit = static_cast<uint32_t>(totalClusters);
  for (ClusterSlot& s : cache) {
    try {
      s.buf.assign(clusterSize, 0);
    } catch (const std::bad_alloc&) {
      return KSERR_NO_MEMORY;
    }
    s.valid = false;
    s.age = 0;
  }
  // Set before the mount is complete because ReadFrs, GetMftRecords and RoundClust, needed from
  // here on, refuse to work or return 0 without it.
  flags = NTFS_VOL_MOUNTED;
  if (!create) {
    rc = ReadBootBackupPos(partition->ulSize);
    if (rc == 0) rc = FindBootMismatch(partition->ulSize);
    if (rc) return rc;
  }
  if (clusters) clusterLimit = clusters;
  // The map must cover both the present size and a requested larger one. It is rounded up to a
  // multiple of 64 bits, so 1000 clusters give 1024 units.
  const uint64_t m = std::max<uint64_t>(clusters, totalClusters);
  const uint64_t units = (m + 63) & ~uint64_t{63};
  if (units > 0xFFFFFFC0u) return KSERR_NTFS_CLUSTER_TOO_LARGE;
  volBitmap = new STATE_MAP;
  mftBitmap = new STATE_MAP;
  if (!volBitmap || !mftBitmap || volBitmap->Init(static_cast<uint32_t>(units)) != 0) return KSERR_NO_MEMORY;
  if (create) return MountNew(static_cast<uint32_t>(m), static_cast<uint32_t>(units));

  // The order matters: ReadFrs finds record 0 through the boot sector, but needs mftData for any
  // other record, such as the one of $Bitmap opened below.
  rc = OpenFrs(NTFS_MFT_FRS, NTFS_FRS_STRICT, &mftFrs);
  if (rc) return rc;
  rc = mftFrs->OpenAttribute(NTFS_FORM_NONRESIDENT, NTFS_DATA, 0, nullptr, NTFS_ANY_INSTANCE, 0, &mftData);
  if (rc) return rc;
  rc = mftFrs->OpenAttribute(NTFS_FORM_NONRESIDENT, NTFS_BITMAP, 0, nullptr, NTFS_ANY_INSTANCE, 0, &mftBitmapAttr);
  if (rc) return rc;
  const uint64_t records = mftData->GetDataSize() / frsSize;
  if (records >> 32) return KSERR_NTFS_MFT_TOO_LARGE;
  // One bit a record, in multiples of 64: 100 records give 128 bits, read as 16 bytes.
  if (mftBitmap->Init(GetMftBitmapSize()) != 0) return KSERR_NO_MEMORY;
  rc = LoadBitmap(mftBitmapAttr, mftBitmap, GetMftBitmapSize() / 8);
  if (rc) return rc;
  rc = OpenFrsAndAttribute(NTFS_BITMAP_FRS, NTFS_DATA, 0, nullptr, &bitmapFrs, &bitmapData);
  if (rc) return rc;
  rc = LoadBitmap(bitmapData, volBitmap, ((totalClusters + 63) & ~uint64_t{63}) / 8);
  if (rc) return rc;
  // Bits past the last cluster are left out of the count. The test for zero keeps totalClusters -
  // 1 from wrapping.
  freeClusters = totalClusters ? volBitmap->GetClearCount(0, static_cast<uint32_t>(totalClusters - 1), 0xFFFFFFFFu)
                               : 0;
  rc = ReadVolumeInformation(volInfo);
  if (rc) return rc;
  // Runs this late because it opens a record, which ReadBootBackupPos could not yet do when it
  // noted the middle copy.
  VerifyMiddleBackup(partition->ulSize);
  if (GetMftRecords() <= 15) return KSERR_NTFS_MFT_TOO_SMALL;
  return 0;
}

// Withdraws the middle copy found by ReadBootBackupPos unless the last cluster of $Boot's data is
// the one in the middle of the partition. Otherwise WriteBootSector would write into a cluster
// that belongs to something else. A failure to open the record counts as a no.
void NTFS_VOLUME::VerifyMiddleBackup(uint32_t partSects) {
  if (middleBackup == NTFS_BACKUP_NONE) return;
  // The middle copy counts only where $Boot's data reaches it.
  NTFS_FRS* bootFrs = nullptr;
  NTFS_ATTRIBUTE* bootData = nullptr;
  bool keep = false;
  if (OpenFrsAndAttribute(NTFS_BOOT_FRS, NTFS_DATA, 0, nullptr, &bootFrs, &bootData) == 0 &&
      (bootData->flags & ATTR_F_NONRES)) {
    const uint64_t size = bootData->GetDataSize();
    if (size >= 2ull * clusterSize && !(size >> 32)) {
      uint32_t lcn = 0;
      const uint32_t lastVcn = static_cast<uint32_t>((size - 1) / clusterSize);
      // With 8001 sectors and 8 a cluster, the expected cluster is 1000 / 2 = 500.
      keep = bootData->GetRun(lastVcn, &lcn, nullptr, nullptr, nullptr, nullptr) == 0 &&
             lcn == (partSects / sectsPerClust) / 2;
    }
  }
  CloseFrsAndAttribute(&bootFrs, &bootData);
  if (!keep) middleBackup = NTFS_BACKUP_NONE;
}

// Builds in memory the objects that Mount would otherwise read from disk. The MFT's data attribute
// gets its run and sizes first, then its bitmap attribute, then the record of $Bitmap.
int NTFS_VOLUME::MountNew(uint32_t m, uint32_t units) {
  // A volume being built: the MFT's first record in one run at the boot
  // sector's place, its bitmap without clusters yet, and $Bitmap's record.
  const uint64_t mftLcn = get_le64(boot, NTFS_BS_MFT_LCN);
  // A record smaller than a cluster still takes a whole one.
  const uint32_t clusters = std::max<uint32_t>(1, frsSize / clusterSize);
  if (mftLcn + clusters > m) return KSERR_NTFS_CLUSTER_BEYOND_END;
  int rc = OpenFrs(NTFS_MFT_FRS, NTFS_FRS_NEW, &mftFrs);
  if (rc == 0) rc = mftFrs->AddNonresidentAttr(NTFS_DATA, 0, nullptr, nullptr);
  if (rc == 0)
    rc = mftFrs->OpenAttribute(NTFS_FORM_NONRESIDENT, NTFS_DATA, 0, nullptr, NTFS_ANY_INSTANCE, 0, &mftData);
  if (rc) return rc;
  // The run is put straight into the attribute's list, so the list has to be marked as changed by
  // hand afterwards.
  if (ntfsInsertRun(&mftData->runs, nullptr, static_cast<uint32_t>(mftLcn), clusters, RUN_NEW_LIST))
    return KSERR_NO_MEMORY;
  mftData->SetAttrRunsDirty();
  rc = mftData->SetAttributeSize(frsSize, RoundClust(frsSize), frsSize, 1, 0);
  if (rc == 0) rc = mftFrs->AddNonresidentAttr(NTFS_BITMAP, 0, nullptr, nullptr);
  if (rc == 0)
    rc = mftFrs->OpenAttribute(NTFS_FORM_NONRESIDENT, NTFS_BITMAP, 0, nullptr, NTFS_ANY_INSTANCE, 0,
                               &mftBitmapAttr);
  if (rc == 0) rc = mftBitmapAttr->SetAttributeSize(8, clusterSize, 8, 1, 0);
  if (rc) return rc;
  if (mftBitmap->Init(64) != 0) return KSERR_NO_MEMORY;
  mftBitmap->Set(0);
  rc = OpenFrs(NTFS_BITMAP_FRS, NTFS_FRS_NEW, &bitmapFrs);
  if (rc == 0) rc = bitmapFrs->AddNonresidentAttr(NTFS_DATA, 0, nullptr, nullptr);
  if (rc == 0)
    rc = bitmapFrs->OpenAttribute(NTFS_FORM_NONRESIDENT, NTFS_DATA, 0, nullptr, NTFS_ANY_INSTANCE, 0, &bitmapData);
  if (rc) return rc;
  // Bits between the last cluster and the end of the map are marked used so that no search hands
  // them out: for 1000 clusters and 1024 units, the upper 24.
  if (units > m) volBitmap->SetRange(m, units - m);
  volBitmap->SetRange(static_cast<uint32_t>(mftLcn), clusters);
  flags |= NTFS_VOL_BITMAP_CHANGED | NTFS_VOL_MFT_BITMAP_CHANGED;
  std::memset(volInfo, 0, sizeof volInfo);
  // Bytes 8 and 9 are the major and minor version, here 1.2, in the places ReadNtfsVersion reads
  // them from.
  volInfo[8] = 1;
  volInfo[9] = 2;
  put_le16(volInfo, 10, 3);
  freeClusters = m;
  return 0;
}

// Takes the volume down in dependency order and goes on after an error, so everything is released;
// the first error is the one returned. Safe to call on a volume whose mount stopped half way, as
// each pointer is tested before use.
int NTFS_VOLUME::UnInit() {
  int result = 0;
  auto keep = [&result](int rc) {
    if (rc && !result) result = rc;
  };
  if (bitmapFrs) keep(CloseFrsAndAttribute(&bitmapFrs, &bitmapData));
  if (mftFrs) {
    // CloseAttribute gets a copy of the pointer, so the member stays set until the remaining
    // records are closed. WriteFrs refuses to run while mftData is null.
    NTFS_ATTRIBUTE* d = mftData;
    keep(mftFrs->CloseAttribute(&mftBitmapAttr));
    keep(mftFrs->CloseAttribute(&d));
    keep(CloseFrs(&mftFrs));
  }
  // What is left here was not closed by its user. The slot is emptied before the record is closed
  // and deleted, so no lookup in the table can find it half gone.
  for (NTFS_FRS*& f : openFrs) {
    if (!f) continue;
    NTFS_FRS* frs = f;
    f = nullptr;
    keep(frs->UnInit());
    frs->vol = nullptr;
    delete frs;
  }
  // Spares go after the records, because CloseFrs puts closed objects into these lists.
  for (; spareFrsCount; --spareFrsCount) {
    delete spareFrs[spareFrsCount - 1];
    spareFrs[spareFrsCount - 1] = nullptr;
  }
  for (; spareAttrCount; --spareAttrCount) {
    delete spareAttrs[spareAttrCount - 1];
    spareAttrs[spareAttrCount - 1] = nullptr;
  }
  mftData = nullptr;
  frsCache.reset();
  moveBuf.reset();
  moveBufBytes = 0;
  forbiddenCount = 0;
  for (ClusterSlot& s : cache) {
    s.buf.clear();
    s.buf.shrink_to_fit();
    s.valid = false;
  }
  delete volBitmap;
  delete mftBitmap;
  volBitmap = mftBitmap = nullptr;
  flags = 0;
  Unlock(0);
  return result;
}

uint32_t NTFS_VOLUME::GetMftRecords() const {
  if (!(flags & NTFS_VOL_MOUNTED) || !mftData) return 0;
  // A part of a record at the end does not count: 10000 bytes of 1024-byte records give 9.
  return static_cast<uint32_t>(mftData->GetDataSize() / frsSize);
}

uint32_t NTFS_VOLUME::GetMftBitmapSize() const { return (GetMftRecords() + 63) & ~63u; }

uint64_t NTFS_VOLUME::RoundClust(uint64_t bytes) const {
  if (!(flags & NTFS_VOL_MOUNTED)) return 0;
  // With 4096-byte clusters, 5000 becomes 8192 and 8192 stays as it is.
  return (bytes + clusterSize - 1) / clusterSize * clusterSize;
}

uint32_t NTFS_VOLUME::SizeInClusts(uint32_t bytes) const {
  if (!(flags & NTFS_VOL_MOUNTED)) return 0;
  // The sum is made in 64 bits, so sizes near 4 GB do not wrap while being rounded up.
  return static_cast<uint32_t>((uint64_t{bytes} + clusterSize - 1) / clusterSize);
}

// Reads no more than the map can hold or the attribute has; bits without data behind them keep
// their state. Bytes are ORed in, so the map must be clear before the call.
int NTFS_VOLUME::LoadBitmap(NTFS_ATTRIBUTE* attr, STATE_MAP* map, uint64_t bytes) {
  const uint64_t room = uint64_t{map->ulWords} * 4;
  bytes = std::min({bytes, room, attr->GetDataSize()});
  std::vector<uint8_t> raw;
  try {
    raw.assign(static_cast<size_t>(bytes), 0);
  } catch (const std::bad_alloc&) {
    return KSERR_NO_MEMORY;
  }
  const int rc = attr->ReadData(0, raw.data(), static_cast<uint32_t>(bytes));
  if (rc) return rc;
  // Four bytes make a word, lowest first: byte 5 lands in bits 8 to 15 of word 1.
  for (uint64_t i = 0; i < bytes; ++i) map->pulBits[i / 4] |= uint32_t{raw[i]} << (8 * (i % 4));
  return 0;
}

// The reverse of LoadBitmap, with the same byte order. The length is limited by the map only, so
// the caller must ask for no more than the attribute is meant to hold.
int NTFS_VOLUME::WriteBitmap(NTFS_ATTRIBUTE* attr, const STATE_MAP* map, uint64_t bytes) {
  bytes = std::min<uint64_t>(bytes, uint64_t{map->ulWords} * 4);
  std::vector<uint8_t> raw;
  try {
    raw.assign(static_cast<size_t>(bytes), 0);
  } catch (const std::bad_alloc&) {
    return KSERR_NO_MEMORY;
  }
  for (uint64_t i = 0; i < bytes; ++i) raw[i] = static_cast<uint8_t>(map->pulBits[i / 4] >> (8 * (i % 4)));
  return attr->WriteData(0, raw.data(), static_cast<uint32_t>(bytes));
}

int NTFS_VOLUME::WriteVolumeBitmap() {
  if (!(flags & NTFS_VOL_MOUNTED) || !bitmapData) return KSERR_NOT_INITIALISED;
  if (!volBitmap) return KSERR_NTFS_NO_BITMAP;
  return WriteBitmap(bitmapData, volBitmap, ((totalClusters + 63) & ~uint64_t{63}) / 8);
}

int NTFS_VOLUME::WriteMftBitmap() {
  if (!(flags & NTFS_VOL_MOUNTED) || !mftBitmapAttr) return KSERR_NOT_INITIALISED;
  if (!mftBitmap) return KSERR_NTFS_NO_BITMAP;
  return WriteBitmap(mftBitmapAttr, mftBitmap, GetMftBitmapSize() / 8);
}

int NTFS_VOLUME::WriteMftMirror() {
  if (!(flags & NTFS_VOL_MOUNTED) || !mftData) return KSERR_NOT_INITIALISED;
  std::vector<uint8_t> recs;
  try {
    recs.assign(4 * size_t{frsSize}, 0);
  } catch (const std::bad_alloc&) {
    return KSERR_NO_MEMORY;
  }
  // Reads through the attribute and not through ReadFrs, so the four records keep their update
  // sequence protection and reach the mirror byte for byte.
  int rc = mftData->ReadData(0, recs.data(), 4 * frsSize);
  if (rc) return rc;
  NTFS_FRS* mirr = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  rc = OpenFrsAndAttribute(NTFS_MFTMIRR_FRS, NTFS_DATA, 0, nullptr, &mirr, &data);
  if (rc) return rc;
  rc = data->WriteData(0, recs.data(), 4 * frsSize);
  const int rc2 = CloseFrsAndAttribute(&mirr, &data);
  // An error of the write outranks one of the close, but the record is closed in both cases.
  return rc ? rc : rc2;
}

int NTFS_VOLUME::ReadVolumeInformation(uint8_t* out12) {
  NTFS_FRS* frs = nullptr;
  NTFS_ATTRIBUTE* attr = nullptr;
  int rc = OpenFrsAndAttribute(NTFS_VOLUME_FRS, NTFS_VOLUME_INFORMATION, 0, nullptr, &frs, &attr);
  if (rc) return rc;
  // Checked first because the read below fills all 12 bytes of the caller's buffer.
  if (attr->GetDataSize() < 12)
    rc = KSERR_NTFS_ATTR_POSITION;
  else
    rc = attr->ReadData(0, out12, 12);
  const int rc2 = CloseFrsAndAttribute(&frs, &attr);
  return rc ? rc : rc2;
}

namespace {

uint8_t Compare(const uint8_t* boot, const uint8_t* copy) {
  if (std::memcmp(boot, copy, 512) == 0) return NTFS_BACKUP_COMPLETE;
  // A partial match needs the bytes up to the cluster size and those from 0x28 to 0x4F, from the
  // sector count through the serial number. The geometry and hidden sectors between them may
  // differ.
  if (std::memcmp(boot, copy, 0x0E) == 0 && std::memcmp(boot + 0x28, copy + 0x28, 0x28) == 0)
    return NTFS_BACKUP_PARTIAL;
  return NTFS_BACKUP_NONE;
}

}  // namespace

// Compares the sector in the middle of the partition and the last one with the primary held in
// boot. The answer for the middle is provisional until VerifyMiddleBackup has seen where $Boot
// lies.
int NTFS_VOLUME::ReadBootBackupPos(uint32_t partSects) {
  uint8_t copy[512];
  middleBackup = NTFS_BACKUP_NONE;
  int rc = ksLogRead(handle, partSects / 2, copy, 1);
  if (rc) return rc;
  middleBackup = Compare(boot, copy);
  endBackup = NTFS_BACKUP_NONE;
  rc = ksLogRead(handle, partSects - 1, copy, 1);
  if (rc) return rc;
  endBackup = Compare(boot, copy);
  return 0;
}

int NTFS_VOLUME::FindBootMismatch(uint32_t partSects) {
  bootMismatch = false;
  const uint64_t total = get_le64(boot, NTFS_BS_TOTAL_SECTS);
  uint8_t copy[512];
  // Two places may hold the backup: the last sector of the partition and the one right after the
  // sectors the volume counts. With 8000 partition sectors and a count of 7999 they are the same
  // sector.
  for (const uint64_t at : {uint64_t{partSects} - 1, total}) {
    // Only sectors no cluster covers (a file's data may hold anything), and
    // within a cluster's reach of the volume's end: a record spanning more
    // (a move's) may end on an old copy that is none of this volume's.
    if (partSects == 0 || at >= partSects || at < totalClusters * sectsPerClust || at > total + sectsPerClust)
      continue;
    const int rc = ksLogRead(handle, static_cast<uint32_t>(at), copy, 1);
    if (rc) return rc;
    // A sector without the NTFS name and end signature is no backup and says nothing about the
    // primary.
    if (std::memcmp(copy + 3, "NTFS    ", 8) != 0 || copy[510] != 0x55 || copy[511] != 0xAA) continue;
    // A primary without its signature, or placing the volume otherwise.
    if (Compare(boot, copy) == NTFS_BACKUP_NONE || boot[510] != 0x55 || boot[511] != 0xAA) {
      dprintf("NTFS_VOLUME::FindBootMismatch: the backup at sector %lu differs from the primary\n",
              static_cast<unsigned long>(at));
      bootMismatch = true;
    }
  }
  return 0;
}

// Writes the primary first and then the copies. An error stops the sequence, so copies not yet
// reached keep their old contents.
int NTFS_VOLUME::WriteBootSector() {
  // The primary never goes over a backup that disagrees with it.
  if (bootMismatch) return KSERR_NTFS_BOOT_BACKUP;
  DropFrsCache();
  int rc = ksLogWrite(handle, 0, boot, 1);
  if (rc) return rc;
  const uint32_t partSects = partition->ulSize;
  // The last sector holds a copy only when no cluster covers it: a copy
  // written into a cluster would overwrite whatever the volume keeps there.
  if (totalClusters * sectsPerClust < partSects) {
    rc = ksLogWrite(handle, partSects - 1, boot, 1);
    if (rc) return rc;
  }
  if (middleBackup != NTFS_BACKUP_NONE) rc = ksLogWrite(handle, partSects / 2, boot, 1);
  return rc;
}

int NTFS_VOLUME::UpdateHiddenSects() {
  if (!partition) return KSERR_VOLUME_IN_USE;
  if (!(flags & NTFS_VOL_MOUNTED)) return KSERR_NOT_INITIALISED;
  if (partition->ucFsType == FS_EXTENDED) return 0;
  put_le32(boot, NTFS_BS_HIDDEN, HiddenSectsFor(partition));
  return WriteBootSector();
}

// Zero asks for a generated number. The field is 64 bits wide and gets the 32-bit value with its
// upper half zero. The boot sector in memory is changed even if writing it fails.
int NTFS_VOLUME::AssignSerialNumber(uint32_t serial) {
  if (!(flags & NTFS_VOL_MOUNTED)) return KSERR_NOT_INITIALISED;
  if (serial == 0) {
    serial = GimmeUniqueID();
  }
  put_le64(boot, NTFS_BS_SERIAL, serial);
  return WriteBootSector();
}

int NTFS_VOLUME::SetDriveGeometry(uint16_t heads, uint16_t sectsPerTrack) {
  if (!(flags & NTFS_VOL_MOUNTED)) return KSERR_NOT_INITIALISED;
  put_le16(boot, NTFS_BS_HEADS, heads);
  put_le16(boot, NTFS_BS_SECTS_PER_TRACK, sectsPerTrack);
  return WriteBootSector();
}

// Looks for the cluster in the slots, then takes an empty slot, then the one with the highest age.
// A hit leaves the ages alone; they grow on a miss and on a store. With read at 0 the buffer still
// holds whatever the slot had before, so the caller has to fill it.
int NTFS_VOLUME::LoadCluster(uint64_t lcn, uint8_t** buf, int read, uint32_t* slot) {
  if (!(flags & NTFS_VOL_MOUNTED)) return KSERR_NOT_INITIALISED;
  const uint32_t l = static_cast<uint32_t>(lcn);
  for (uint32_t i = 0; i < NTFS_CLUSTER_SLOTS; ++i) {
    if (cache[i].valid && cache[i].lcn == l) {
      *buf = cache[i].buf.data();
      *slot = i;
      return 0;
    }
  }
  uint32_t take = NTFS_CLUSTER_SLOTS;
  for (uint32_t i = 0; i < NTFS_CLUSTER_SLOTS; ++i) {
    if (cache[i].valid) {
      if (cache[i].age < 65530) ++cache[i].age;
    } else if (take == NTFS_CLUSTER_SLOTS) {
      take = i;
    }
  }
  // No slot is empty, so the oldest gives way; of ages 3, 7 and 5 that is the second.
  if (take == NTFS_CLUSTER_SLOTS) {
    take = 0;
    for (uint32_t i = 1; i < NTFS_CLUSTER_SLOTS; ++i)
      if (cache[i].age > cache[take].age) take = i;
  }
  ClusterSlot& s = cache[take];
  // The slot is given up before the read. If the read fails, its buffer may be half overwritten
  // and must not be found under the old cluster number.
  s.valid = false;
  if (lcn >= totalClusters || lcn * sectsPerClust > 0xFFFFFFFFu) return KSERR_NTFS_CLUSTER_BEYOND_END;
  if (read) {
    const int rc = ksLogRead(handle, static_cast<uint32_t>(lcn * sectsPerClust), s.buf.data(), sectsPerClust);
    if (rc) {
      dprintf("NTFS_VOLUME::LoadCluster: ksLogRead error %d\n", rc);
      return rc;
    }
  }
  s.valid = true;
  s.lcn = l;
  s.age = 0;
  *buf = s.buf.data();
  *slot = take;
  return 0;
}

// Writes the slot back to the cluster it was loaded for. After a failed write the slot is dropped,
// so the next LoadCluster goes to the disk and does not trust the buffer.
int NTFS_VOLUME::StoreCluster(uint32_t slot) {
  if (!(flags & NTFS_VOL_MOUNTED)) return KSERR_NOT_INITIALISED;
  DropFrsCache();
  ClusterSlot& s = cache[slot];
  const int rc = ksLogWrite(handle, s.lcn * sectsPerClust, s.buf.data(), sectsPerClust);
  if (rc) {
    s.valid = false;
    dprintf("NTFS_VOLUME::StoreCluster: ksLogWrite error %d\n", rc);
    return rc;
  }
  if (s.age < 65530) ++s.age;
  return 0;
}

void NTFS_VOLUME::InvalidateClusters(uint32_t lcn, uint32_t count) {
  DropFrsCache();
  // Subtracting instead of adding lcn + count avoids a wrap at the top of the range. For lcn 100
  // and count 4, clusters 100 to 103 are dropped.
  for (ClusterSlot& s : cache)
    if (s.valid && s.lcn >= lcn && s.lcn - lcn < count) s.valid = false;
}

void NTFS_VOLUME::ForgetFrs(NTFS_FRS* frs) {
  for (NTFS_FRS*& f : openFrs)
    if (f == frs) f = nullptr;
}

int NTFS_VOLUME::TakeSlot(NTFS_FRS* frs) {
  for (NTFS_FRS*& f : openFrs)
    if (!f) {
      f = frs;
      return 0;
    }
  return KSERR_NTFS_TOO_MANY_FRS;
}

// A record that is already open is shared: its count goes up and the mode of this call has no
// effect. Each success must be matched by one CloseFrs.
int NTFS_VOLUME::OpenFrs(uint32_t n, uint32_t mode, NTFS_FRS** out) {
  for (NTFS_FRS* f : openFrs) {
    if (f && f->number == n && f->mark == NTFS_FRS_MARK) {
      ++f->refs;
      *out = f;
      return 0;
    }
  }
  NTFS_FRS* f = TakeFrs();
  if (!f) return KSERR_NO_MEMORY;
  int rc = TakeSlot(f);
  // Init runs only once a slot is held, so a full table costs no disk access. On failure the slot
  // is emptied and the object goes back to the spares.
  if (rc == 0) rc = f->Init(this, n, mode);
  if (rc) {
    ForgetFrs(f);
    GiveFrs(f);
    return rc;
  }
  f->refs = 1;
  // Records opened in just this mode are noted, and PeekOpenedFrs answers for no others.
  if (frsCache && mode == (NTFS_FRS_READ | NTFS_FRS_ALLOW_EXT)) frsCache->MarkOpened(n);
  *out = f;
  return 0;
}

bool NTFS_VOLUME::PeekOpenedFrs(uint32_t n, uint8_t* head, uint32_t bytes) const {
  if (!frsCache || !frsCache->Opened(n)) return false;
  // An open record may hold changes the cached copy lacks, so the caller is sent to the open
  // object.
  for (const NTFS_FRS* f : openFrs)
    if (f && f->number == n) return false;
  return frsCache->Head(n, head, bytes);
}

namespace {

// A closed object from a volume's spares, or a new one (null when memory is
// short).
template <typename T, size_t N>
T* TakeSpare(T* (&spares)[N], uint32_t& count) {
  if (count == 0) return new T;
  // The entry is cleared as the object leaves, so the list keeps no second pointer to it.
  T* t = spares[--count];
  spares[count] = nullptr;
  return t;
}

// Keeps a closed object for the next open while there is room.
template <typename T, size_t N>
void KeepSpare(T* t, T* (&spares)[N], uint32_t& count) {
  if (count < N)
    spares[count++] = t;
  else
    delete t;
}

}  // namespace

NTFS_FRS* NTFS_VOLUME::TakeFrs() { return TakeSpare(spareFrs, spareFrsCount); }

// Resets the object before it is kept, as OpenFrs hands spares out without telling them from new
// ones. When the spare list is full the object is deleted, so the caller must not use it
// afterwards in either case.
void NTFS_VOLUME::GiveFrs(NTFS_FRS* f) {
  // As a new one: its buffers keep only their room.
  f->UnInit();
  f->vol = nullptr;
  f->number = 0;
  f->pending.clear();
  KeepSpare(f, spareFrs, spareFrsCount);
}

NTFS_ATTRIBUTE* NTFS_VOLUME::TakeAttribute() { return TakeSpare(spareAttrs, spareAttrCount); }

// Clears the link to the record and the identity fields, so a reused attribute carries nothing
// over from its last owner.
void NTFS_VOLUME::GiveAttribute(NTFS_ATTRIBUTE* a) {
  a->UnInit();
  a->frs = nullptr;
  a->hdrRecNo = a->secondRecNo = 0;
  a->refs = a->type = a->instance = 0;
  a->name.clear();
  a->movedFrom.clear();
  KeepSpare(a, spareAttrs, spareAttrCount);
}

// Adds a reference to a record the caller already has. Whatever out held is closed first, so it
// must be null or a record from OpenFrs, not an uninitialised pointer.
int NTFS_VOLUME::OpenFrsDup(NTFS_FRS* frs, NTFS_FRS** out) {
  CloseFrs(out);
  if (!frs || frs->mark != NTFS_FRS_MARK) return KSERR_BAD_POINTER;
  ++frs->refs;
  *out = frs;
  return 0;
}

int NTFS_VOLUME::OpenFrsAndAttribute(uint32_t n, uint32_t type, uint32_t nameLen, const uint16_t* name,
                                     NTFS_FRS** frs, NTFS_ATTRIBUTE** attr) {
  int rc = OpenFrs(n, NTFS_FRS_STRICT, frs);
  if (rc) return rc;
  rc = (*frs)->OpenAttribute(NTFS_FORM_ANY, type, nameLen, name, NTFS_ANY_INSTANCE, 0, attr);
  // On failure the record is closed and *frs is null again, so the caller has nothing to clean up.
  if (rc) CloseFrs(frs);
  return rc;
}

// Drops one reference and closes the record with the last one. The caller's pointer is cleared in
// any case, so a second call with it does nothing.
int NTFS_VOLUME::CloseFrs(NTFS_FRS** frs) {
  NTFS_FRS* f = *frs;
  *frs = nullptr;
  if (!f) return 0;
  for (NTFS_FRS* slot : openFrs) {
    // The pointer is compared with the table before its mark is read, so one that is not in the
    // table is not dereferenced.
    if (slot != f || f->mark != NTFS_FRS_MARK) continue;
    if (f->refs && --f->refs) return 0;
    const int rc = f->UnInit();
    GiveFrs(f);
    return rc;
  }
  return KSERR_BAD_ARGUMENT;
}

int NTFS_VOLUME::CloseFrsAndAttribute(NTFS_FRS** frs, NTFS_ATTRIBUTE** attr) {
  int rc = 0;
  // The attribute goes first, since it is closed through its record and that may be gone after
  // CloseFrs.
  if (*frs) rc = (*frs)->CloseAttribute(attr);
  const int rc2 = CloseFrs(frs);
  return rc ? rc : rc2;
}

// Delivers a record with its protection removed. Without strict, a record lacking the FILE
// signature or the in-use flag is still returned as a success, and the caller has to judge it.
int NTFS_VOLUME::ReadFrs(uint32_t n, uint8_t* buf, int strict) {
  if (!(flags & NTFS_VOL_MOUNTED)) return KSERR_NOT_INITIALISED;
  int rc = 0;
  // A record from the cache has its protection removed already.
  bool cached = false;
  // Record 0 describes where the MFT lies, so it cannot be found through mftData and is read from
  // the cluster the boot sector names.
  if (n == 0) {
    const uint64_t lcn = get_le64(boot, NTFS_BS_MFT_LCN);
    if (lcn >= totalClusters) return KSERR_NTFS_CLUSTER_BEYOND_END;
    rc = ksLogRead(handle, static_cast<uint32_t>(lcn * sectsPerClust), buf, sectsPerFrs);
  } else {
    if (!mftData) return KSERR_NOT_INITIALISED;
    if (n >= GetMftRecords()) return KSERR_END_OF_FILE;
    // Tries the cache, then the read-ahead window, then a plain read. ReadAhead may also return
    // true with an error in rc, which the test below passes on.
    if (frsCache && (frsCache->Get(n, buf) || ReadAhead(n, buf, &rc)))
      cached = true;
    else
      rc = mftData->ReadData(uint64_t{n} * frsSize, buf, frsSize);
  }
  if (rc) return rc;
  const bool file = std::memcmp(buf, "FILE", 4) == 0;
  if (!cached) {
    if (file && (rc = ntfsUnprotect(buf, frsSize, FRS_USA_AT)) != 0) return rc;
    // Stored after unprotecting, in line with what Get is expected to hand back.
    if (frsCache && n != 0) frsCache->Put(n, buf);
  }
  if (!file) return strict ? KSERR_NTFS_FRS_SIGNATURE : 0;
  if (strict && !(get_le16(buf, FRS_FLAGS) & FRS_IN_USE)) return KSERR_NTFS_FRS_UNUSED;
  return 0;
}

void NTFS_VOLUME::EnableFrsCache() {
  if (!(flags & NTFS_VOL_MOUNTED) || !mftData || frsCache) return;
  // Half of what the machine can spare: the walk's own maps and buffers,
  // and whatever the caller holds, keep the rest.
  const uint64_t budget = ksQueryCoreOpt() / 2;
  // Without memory for the cache nothing fails: frsCache stays null and ReadFrs reads record by
  // record.
  frsCache.reset(new (std::nothrow) NTFS_FRS_CACHE(frsSize, GetMftRecords(), budget));
  if (frsCache)
    dprintf("NTFS_VOLUME::EnableFrsCache: %lu bytes, read-ahead of %lu records\n",
            static_cast<unsigned long>(budget), static_cast<unsigned long>(frsCache->WindowRecords()));
}

// False means that the caller must read the record itself. True means that the matter is settled,
// either with the record in buf or with an error in rc.
bool NTFS_VOLUME::ReadAhead(uint32_t n, uint8_t* buf, int* rc) {
  NTFS_FRS_CACHE& c = *frsCache;
  const uint32_t before = c.lastRequest;
  c.lastRequest = n;
  uint8_t* p = c.InWindow(n);
  // The window is filled only when requests look sequential, with n right after the last request
  // or at the window's end. Scattered reads would otherwise fetch many records for one.
  if (!p && c.WindowRecords() && (n == before + 1 || n == c.WindowEnd()) && FillWindow(n)) p = c.InWindow(n);
  if (!p) return false;
  // The protection comes off in the window; the caller's copy and the
  // cache's both go from there.
  c.Consumed(n);
  if (std::memcmp(p, "FILE", 4) == 0 && (*rc = ntfsUnprotect(p, frsSize, FRS_USA_AT)) != 0) return true;
  std::memcpy(buf, p, frsSize);
  c.Put(n, p);
  return true;
}

// Reads a stretch of records starting at n in one request. Any doubt or error gives false, and the
// caller falls back to a single read, which then reports the error if there is one.
bool NTFS_VOLUME::FillWindow(uint32_t n) {
  NTFS_FRS_CACHE& c = *frsCache;
  // Emptied first, so a failed read cannot leave old record numbers over new bytes.
  c.SetWindow(0, 0);
  // Only what the record-by-record reads would have read without an error:
  // one run of the MFT's committed runs, clusters the volume has.
  if (mftData->flags & ATTR_F_RUNS_CHANGED) return false;
  const uint64_t pos = uint64_t{n} * frsSize;
  int64_t lcn = 0;
  uint32_t ofs = 0, left = 0;
  if (mftData->GetDataPos(pos, &lcn, &ofs) != 0) return false;
  if (mftData->GetRun(static_cast<uint32_t>(pos / clusterSize), nullptr, &left, nullptr, nullptr, nullptr) != 0)
    return false;
  const uint64_t first = static_cast<uint64_t>(lcn);
  // The stretch ends at the end of the run, at the end of the volume or at the last cluster whose
  // sector number fits 32 bits, whichever comes first.
  const uint64_t end = std::min<uint64_t>({first + left, totalClusters, 0xFFFFFFFFu / sectsPerClust + uint64_t{1}});
  if (end <= first) return false;
  // Whole records only: 10 clusters of 4096 bytes from offset 2048 leave 38912 bytes, or 38
  // records of 1024.
  const uint64_t bytes = (end - first) * clusterSize - ofs;
  const uint32_t count = static_cast<uint32_t>(
      std::min<uint64_t>({c.WindowRecords(), bytes / frsSize, uint64_t{GetMftRecords()} - n}));
  if (count == 0) return false;
  const uint64_t sector = first * sectsPerClust + ofs / 512;
  if (ksLogRead(handle, static_cast<uint32_t>(sector), c.WindowBuffer(), count * sectsPerFrs) != 0) return false;
  c.SetWindow(n, count);
  return true;
}

// Checks a record and writes it. The buffer is protected in place for the write and restored
// afterwards, so the caller can go on using it, though its sequence number has risen by one.
// Records not in use skip the content check.
int NTFS_VOLUME::WriteFrs(NTFS_FRS* frs, uint32_t n, uint8_t* buf) {
  if (!(flags & NTFS_VOL_MOUNTED) || !mftData) return KSERR_NOT_INITIALISED;
  if (std::memcmp(buf, "FILE", 4) != 0) return KSERR_NTFS_FRS_SIGNATURE;
  if (get_le16(buf, FRS_USA_OFS) != FRS_USA_AT || get_le16(buf, FRS_USA_COUNT) != frsSize / 512 + 1)
    return KSERR_NTFS_USN;
  if (get_le16(buf, FRS_FLAGS) & FRS_IN_USE) {
    // The record is checked as what it is: an extension record against its
    // base record, any other against itself.
    NTFS_FRS probe;
    probe.vol = this;
    probe.buf.assign(frsSize, 0);
    probe.flags = FRS_F_INIT;
    if (ntfsIsExternalFrs(buf)) {
      uint32_t base = 0;
      int rc = ntfsRefToFrs(buf + FRS_BASE_REF, &base);
      if (rc) {
        // The probe only borrows this volume, so the link is cut on every way out before the probe
        // is destroyed.
        probe.vol = nullptr;
        return rc;
      }
      probe.number = base;
      // The top 16 bits of the base reference are the sequence number expected of the base record,
      // so the probe poses as that record.
      put_le16(probe.buf.data(), FRS_SEQUENCE, get_le16(buf, FRS_BASE_REF + 6));
      rc = probe.TestFrs(buf, 1, 0);
      probe.vol = nullptr;
      if (rc) return rc;
    } else {
      probe.number = n;
      const int rc = probe.TestFrs(buf, 0, 0);
      probe.vol = nullptr;
      if (rc) return rc;
    }
  }
  (void)frs;
  int rc = ntfsProtect(buf, frsSize, FRS_USA_AT);
  if (rc) return rc;
  rc = WriteRecordSectors(uint64_t{n} * frsSize, buf);
  // Done whether or not the write succeeded, since the caller's buffer must not keep sequence
  // numbers in place of data.
  ntfsUnprotect(buf, frsSize, FRS_USA_AT);
  return rc;
}

int NTFS_VOLUME::WriteRecordSectors(uint64_t pos, const uint8_t* buf) {
  // A record whose clusters lie in a row goes out in one request: a cut
  // then tears it at a sector boundary at most, which its sequence numbers
  // show to every reader.  Records split over runs take the piecewise way.
  if (mftData->flags & ATTR_F_RUNS_CHANGED) {
    const int rc = mftData->CommitRunList();
    if (rc) return rc;
  }
  int64_t first = 0;
  uint32_t ofs = 0;
  int rc = mftData->GetDataPos(pos, &first, &ofs);
  if (rc) return rc;
  bool inARow = ofs % 512 == 0;
  // Checks each further cluster the record touches. With 512-byte clusters a 1024-byte record
  // needs a second one at first + 1; a record inside one large cluster never enters the loop.
  for (uint64_t p = pos - ofs + clusterSize, i = 1; inARow && p < pos + frsSize; p += clusterSize, ++i) {
    int64_t lcn = 0;
    uint32_t o = 0;
    inARow = mftData->GetDataPos(p, &lcn, &o) == 0 && lcn == first + static_cast<int64_t>(i);
  }
  const uint64_t sector = static_cast<uint64_t>(first) * sectsPerClust + ofs / 512;
  // Rounded up to the first cluster after the record: from cluster 100, two 512-byte clusters give
  // 102.
  const uint64_t endCluster = (static_cast<uint64_t>(first) * clusterSize + ofs + frsSize + clusterSize - 1) / clusterSize;
  if (!inARow || endCluster > totalClusters || sector + sectsPerFrs > 0xFFFFFFFFu)
    return mftData->WriteData(pos, buf, frsSize);
  const uint32_t clusters = static_cast<uint32_t>(endCluster - static_cast<uint64_t>(first));
  // The write below bypasses the cluster slots, so copies of these clusters and the record cache
  // have to go first.
  InvalidateClusters(static_cast<uint32_t>(first), clusters);
  rc = ksLogWrite(handle, static_cast<uint32_t>(sector), buf, sectsPerFrs);
  if (rc) dprintf("NTFS_VOLUME::WriteRecordSectors: ksLogWrite error %d\n", rc);
  return rc;
}

// Marks the first free record from 24 on as used, in the memory bitmap only; the flag records that
// the bitmap differs from the disk. The record itself is not written here.
int NTFS_VOLUME::AllocateFrs(uint32_t* n) {
  if (!(flags & NTFS_VOL_MOUNTED)) return KSERR_NOT_INITIALISED;
  if (!mftBitmap) return KSERR_NTFS_NO_BITMAP;
  // Grow until a free record appears: a small MFT (the format leaves 16
  // records) may need more than one step to reach past record 24.
  for (uint32_t tries = 0; tries < 8; ++tries) {
    const uint32_t u = mftBitmap->GetNextClear(NTFS_FIRST_USER_FRS);
    if (u != STATE_MAP_NONE && u < GetMftRecords()) {
      mftBitmap->Set(u);
      flags |= NTFS_VOL_MFT_BITMAP_CHANGED;
      *n = u;
      return 0;
    }
    const uint32_t records = GetMftRecords();
    // Asks for at least 8 records, or enough to reach past record 24. An MFT of 16 asks for 9, and
    // EnlargeMft rounds the total of 25 up to 32, which makes record 24 available.
    const int rc = EnlargeMft(std::max<uint32_t>(8, NTFS_FIRST_USER_FRS + 1 > records ? NTFS_FIRST_USER_FRS + 1 - records : 8));
    if (rc) {
      flags |= NTFS_VOL_MFT_BITMAP_CHANGED;
      return rc;
    }
  }
  return KSERR_NTFS_PARTITION_FULL;
}

int NTFS_VOLUME::DeallocateFrs(uint32_t n) {
  if (!(flags & NTFS_VOL_MOUNTED)) return KSERR_NOT_INITIALISED;
  if (!mftBitmap) return KSERR_NTFS_NO_BITMAP;
  // Only the bit changes; the record on disk keeps its contents and flags until someone writes it.
  mftBitmap->Clear(n);
  flags |= NTFS_VOL_MFT_BITMAP_CHANGED;
  return 0;
}

// Grows the bitmap before the MFT itself, so there is a bit for every record by the time the
// records exist. An error part way returns at once and does not take back the clusters added so
// far.
int NTFS_VOLUME::EnlargeMft(uint32_t count) {
  if (!(flags & NTFS_VOL_MOUNTED) || !mftData || !mftBitmapAttr) return KSERR_NOT_INITIALISED;
  if (!mftBitmap) return KSERR_NTFS_NO_BITMAP;
  const uint32_t r = GetMftRecords();
  // Rounded up to whole groups of 8 records, in 64 bits so that the sum cannot wrap before it is
  // checked.
  const uint64_t want = (uint64_t{r} + count + 7) & ~uint64_t{7};
  if (want >> 32 || want * frsSize >> 48) return KSERR_NTFS_MFT_TOO_LARGE;
  const uint32_t m = static_cast<uint32_t>(want);
  const uint32_t bits = (m + 63) & ~63u;
  // The MFT's $BITMAP: one bit a record, whole clusters.
  uint64_t bmAlloc = mftBitmapAttr->GetAllocatedLength();
  if (uint64_t{bits} / 8 > bmAlloc) {
    const uint64_t more = (uint64_t{bits} / 8 - bmAlloc + clusterSize - 1) / clusterSize;
    const int rc = mftBitmapAttr->AddClusts(static_cast<uint32_t>(more));
    if (rc) return rc;
    bmAlloc += more * clusterSize;
  }
  // A map cannot be widened in place here, so a larger one takes over the bits of the existing
  // records and the old one is deleted only after that.
  if (uint64_t{mftBitmap->ulWords} * 32 < bits) {
    STATE_MAP* grown = new STATE_MAP;
    if (!grown || grown->Init(bits) != 0) {
      delete grown;
      return KSERR_NO_MEMORY;
    }
    for (uint32_t i = 0; i < r; ++i)
      if (mftBitmap->IsSet(i)) grown->Set(i);
    delete mftBitmap;
    mftBitmap = grown;
  }
  int rc = mftBitmapAttr->SetAttributeSize(bits / 8, bmAlloc, bits / 8, 1, 0);
  if (rc) return rc;
  // The MFT's clusters, rounded up: a part of a cluster holds no record.
  uint64_t alloc = mftData->GetAllocatedLength();
  const uint64_t need = uint64_t{m} * frsSize;
  if (alloc < need) {
    // For 40 records of 1024 bytes and 36864 bytes allocated, 4096 are lacking, which is one
    // cluster of 4096.
    const uint64_t more = (need - alloc + clusterSize - 1) / clusterSize;
    rc = mftData->AddClusts(static_cast<uint32_t>(more));
    if (rc) return rc;
    alloc += more * clusterSize;
  }
  // The sizes go up before the loop below, as WriteFrs writes at positions inside the MFT's data.
  rc = mftData->SetAttributeSize(need, alloc, need, 1, 0);
  if (rc) return rc;
  flags |= NTFS_VOL_MFT_BITMAP_CHANGED;
  std::vector<uint8_t> rec;
  try {
    rec.assign(frsSize, 0);
  } catch (const std::bad_alloc&) {
    return KSERR_NO_MEMORY;
  }
  for (uint32_t n = r; n < m; ++n) {
    // Prepared anew for each record, because WriteFrs changes the sequence number in the buffer.
    NTFS_FRS::InitFrs(rec.data(), frsSize, 0);
    rc = WriteFrs(nullptr, n, rec.data());
    if (rc) return rc;
  }
  return 0;
}

// Unlike AllocateFrs, reports a full volume when no existing record is free, for callers that
// cannot have the MFT change size under them.
int NTFS_VOLUME::AllocateFrsNoGrow(uint32_t* n) {
  if (!(flags & NTFS_VOL_MOUNTED)) return KSERR_NOT_INITIALISED;
  if (!mftBitmap) return KSERR_NTFS_NO_BITMAP;
  const uint32_t u = mftBitmap->GetNextClear(NTFS_FIRST_USER_FRS);
  if (u == STATE_MAP_NONE || u >= GetMftRecords()) return KSERR_NTFS_PARTITION_FULL;
  mftBitmap->Set(u);
  flags |= NTFS_VOL_MFT_BITMAP_CHANGED;
  *n = u;
  return 0;
}

// Chooses a record from 15 down to 12 that no listed segment of the attribute uses yet. With 15
// and 14 in the list the answer is 13. The choice is not marked in the MFT bitmap here.
int NTFS_VOLUME::Allocate15(NTFS_FRS* frs, NTFS_ATTRIBUTE* attr, uint32_t* n) {
  if (!(flags & NTFS_VOL_MOUNTED)) return KSERR_NOT_INITIALISED;
  if (!frs || !(frs->flags & FRS_F_LIST_LOADED)) return KSERR_NTFS_ATTR_LIST_LENGTH;
  uint8_t* e = nullptr;
  int rc = frs->FindAttrListEntry(attr->type, 0, nullptr, NTFS_ANY_INSTANCE, 0, &e);
  // A missing entry is reported as a fault of the list, since the attribute was expected in it.
  if (rc) return rc == KSERR_NTFS_ATTR_MISSING ? KSERR_NTFS_ATTR_LIST_LENGTH : rc;
  uint32_t used[20];
  uint32_t count = 0;
  // The entry of the first segment and those right after it of the same
  // attribute; each step moves on by at least 32 bytes inside the list.
  while (rc == 0 && count < 20 && get_le32(e, ALE_TYPE) == attr->type && e[ALE_NAME_LEN] == 0) {
    // The low 32 bits of the reference are the record number, which is what the candidates below
    // are compared with.
    used[count++] = get_le32(e, ALE_REF);
    rc = frs->GetNextAttrListEntry(&e);
  }
  // Record 11 is $Extend on later versions: an extension record there would
  // be taken for it.
  for (uint32_t r = 15; r >= 12; --r) {
    bool taken = false;
    for (uint32_t i = 0; i < count; ++i) taken |= used[i] == r;
    if (!taken) {
      *n = r;
      return 0;
    }
  }
  return KSERR_NTFS_TOO_MANY_FRS;
}

// Builds an in-use record with an empty resident data attribute in a local object and writes it,
// without going through the table of open records.
int NTFS_VOLUME::WriteReservedFrs(uint32_t n) {
  if (!(flags & NTFS_VOL_MOUNTED)) return KSERR_NOT_INITIALISED;
  NTFS_FRS rec;
  rec.vol = this;
  rec.number = n;
  int rc = KSERR_NO_MEMORY;
  try {
    rec.buf.assign(frsSize, 0);
    rc = 0;
  } catch (const std::bad_alloc&) {
  }
  if (rc == 0) rc = rec.InitUsedFrs(0, nullptr, 0, 0, 2);
  if (rc == 0) rc = rec.AddResidentAttr(NTFS_DATA, 0, nullptr, 0, nullptr, nullptr);
  if (rc == 0) {
    // Reserved records carry their own number as sequence number, so record 13 gets 13.
    put_le16(rec.buf.data(), FRS_SEQUENCE, static_cast<uint16_t>(n));
    rc = WriteFrs(nullptr, n, rec.buf.data());
  }
  rec.vol = nullptr;
  return rc;
}

// Walks the path from the root, one directory index at a time. On success frsOut is the record of
// the last component and dirOut the directory holding it; on failure dirOut is the deepest
// directory whose index could be opened.
int NTFS_VOLUME::FindFile(const char* path, uint32_t* frsOut, uint32_t* dirOut) {
  if (!(flags & NTFS_VOL_MOUNTED)) return KSERR_NOT_INITIALISED;
  std::vector<char> copy(path, path + std::strlen(path) + 1);
  const char* p = copy.data();
  if (*p == '\\') ++p;
  // An empty path, or a lone backslash, is looked up as a dot, which stands for the root itself.
  if (*p == '\0') p = ".";
  const size_t len = std::strlen(p);
  if (p[len - 1] == '\\') return KSERR_PATH_INVALID;
  std::vector<uint16_t> wide(len + 1, 0);
  cpcvt(CP_UNICODE, wide.data(), CP_WIN, p, static_cast<uint32_t>(2 * (len + 1)));
  // Sets the end again after the conversion, since the loop below stops only at a zero or a
  // separator.
  wide[len] = 0;
  *dirOut = NTFS_ROOT_FRS;
  NTFS_FRS* dir = nullptr;
  NTFS_INDEX* index = nullptr;
  int rc = OpenFrs(NTFS_ROOT_FRS, NTFS_FRS_STRICT, &dir);
  if (rc == 0) rc = dir->OpenIndex(2, &index);
  const uint16_t* item = wide.data();
  // Each component consumes at least one character and its separator.
  while (rc == 0) {
    uint32_t n = 0;
    while (item[n] && item[n] != '\\') ++n;
    if (n == 0 || n > 255) {
      rc = KSERR_PATH_INVALID;
      break;
    }
    // Names holding characters the file system forbids name nothing; the
    // slash above all, which other systems read as a separator.
    std::vector<uint16_t> one(item, item + n);
    one.push_back(0);
    // The single dot is let through unchecked because it may have been put in above.
    if (!(n == 1 && one[0] == '.') && !ValidFileOrDirName(one.data())) {
      rc = KSERR_PATH_INVALID;
      break;
    }
    uint8_t* entry = nullptr;
    rc = index->FindEntry(n, item, &entry);
    if (rc) break;
    if (!entry) {
      rc = KSERR_FAT_FILE_NOT_FOUND;
      break;
    }
    uint32_t found = 0;
    // The reference may carry a record number too large for 32 bits, which ends the search with an
    // error.
    rc = ntfsRefToFrs(entry + IE_REF, &found);
    if (rc) break;
    if (!item[n]) {
      *frsOut = found;
      break;
    }
    item += n + 1;
    // The index is closed before its directory, as it is closed through that record; only then is
    // the next one opened into the same variables.
    dir->CloseIndex(&index);
    CloseFrs(&dir);
    rc = OpenFrs(found, NTFS_FRS_STRICT, &dir);
    if (rc == 0) rc = dir->OpenIndex(2, &index);
    // Set only after the index has opened, so a file in the middle of a path does not become the
    // reported directory.
    if (rc == 0) *dirOut = found;
  }
  if (dir) {
    if (index) dir->CloseIndex(&index);
    delete index;
    CloseFrs(&dir);
  }
  return rc;
}

// Mounts the volume briefly, without asking for a lock, to read the name attribute. label needs
// room for 256 units, 255 and the closing zero, and is an empty string if the label cannot be
// read.
int ntfsGetVolLabel(partition_info_tag* pi, uint16_t* label) {
  label[0] = 0;
  NTFS_VOLUME* vol = new NTFS_VOLUME(pi);
  if (!vol) return KSERR_NO_MEMORY;
  int rc = vol->bound ? vol->Init(1, 0, 0) : KSERR_VOLUME_IN_USE;
  if (rc == 0) {
    NTFS_FRS* frs = nullptr;
    NTFS_ATTRIBUTE* attr = nullptr;
    rc = vol->OpenFrsAndAttribute(NTFS_VOLUME_FRS, NTFS_VOLUME_NAME, 0, nullptr, &frs, &attr);
    if (rc == 0) {
      uint32_t len = 0;
      const uint8_t* v = attr->GetResidentAttrData(&len);
      if (v) {
        // Whole units only, at most 255: a length of 11 bytes is cut to 10 and gives 5 units.
        len = std::min<uint32_t>(len & ~1u, 510);
        for (uint32_t i = 0; i < len / 2; ++i) label[i] = get_le16(v, 2 * i);
        label[len / 2] = 0;
      }
      rc = vol->CloseFrsAndAttribute(&frs, &attr);
    }
  }
  // Called explicitly although the destructor does it too, because only this way is its error
  // seen.
  const int rc2 = vol->UnInit();
  delete vol;
  return rc ? rc : rc2;
}
