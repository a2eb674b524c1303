// The FAT record's resize and serial-number slots.
#include "engine/fs/fat/fatresize.h"

#include <memory>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/secbuf.h"
#include "engine/core/move/statemap.h"
#include "engine/fs/fat/fatgeom.h"
#include "engine/fs/fat/fatlimits.h"
#include "engine/fs/fat/fatvol.h"

namespace {

// Boot-sector fields.
constexpr size_t kSectsPerFat16Ofs = 22;
// FAT32 has 28 more bytes of parameters ahead of this field, hence 67 instead of 39.
constexpr size_t kSerial16Ofs = 39;
constexpr size_t kSerial32Ofs = 67;
constexpr size_t kBackupBootOfs = 50;
constexpr uint16_t kBootSignature = 0xAA55;

// On failure `*vol` may still hold a volume that did not mount. The caller's unique_ptr frees it,
// but it must not be used.
int Mounted(partition_info_tag* pi, std::unique_ptr<FAT_VOLUME>* vol) {
  if (!pi || !pi->pDisk) return KSERR_BAD_ARGUMENT;
  vol->reset(new FAT_VOLUME(pi));
  if (!*vol) return KSERR_NO_MEMORY;
  return (*vol)->Init();
}

// The sector is read first so that only the four serial bytes change. `buf` must hold a whole
// sector and is left with the patched contents.
int PatchSerial(uint32_t handle, uint32_t sector, size_t ofs, uint32_t serial, uint8_t* buf) {
  int rc = ksLogRead(handle, sector, buf, 1);
  if (rc != 0) return rc;
  put_le32(buf, ofs, serial);
  return ksLogWrite(handle, sector, buf, 1);
}

}  // namespace

// On success the caller owns `*out` and deletes it; on every failure after the argument check it
// is null. The volume mounted here is gone on return, so FatChangeGeometry mounts it again.
int FatMakeLimits(partition_info_tag* pi, uint32_t mode, PARTITION_LIMITS** out) {
  if (!out) return KSERR_BAD_ARGUMENT;
  *out = nullptr;
  std::unique_ptr<FAT_VOLUME> vol;
  int rc = Mounted(pi, &vol);
  if (rc != 0) return rc;
  std::unique_ptr<FAT_LIMITS> limits(new FAT_LIMITS());
  if (!limits) return KSERR_NO_MEMORY;
  rc = vol->GetGeometryLimits(limits.get(), static_cast<int>(mode));
  if (rc != 0) return rc;
  *out = limits.release();
  return 0;
}

// The cast also turns away a null pointer or limits of another file system.
int FatGeometry(PARTITION_LIMITS* base, fs_geometry_tag* g, int set) {
  FAT_LIMITS* limits = dynamic_cast<FAT_LIMITS*>(base);
  if (!limits || !g) return KSERR_BAD_ARGUMENT;
  if (!set) {
    g->clusterBytes = limits->GetClustSize();
    // FAT12 is reported as FAT16: callers see only two kinds.
    g->kind = limits->GetFatType() == FAT_TYPE_FAT32 ? FAT_TYPE_FAT32 : FAT_TYPE_FAT16;
    g->rootEntries = limits->GetRootCapacity();
    g->fsType = g->kind == FAT_TYPE_FAT32 ? FS_FAT32 : FS_FAT;
    return 0;
  }
  // A cluster size alone keeps kind and root capacity.
  if (g->kind == 0 && g->rootEntries == 0) {
    if (g->clusterBytes != 0) limits->SetClustSize(g->clusterBytes);
    return 0;
  }
  // A zero kind or cluster size means "as it is now", but a zero root capacity is handed on
  // unchanged. With 4096 bytes, kind 0 and 512 entries, the present kind is planned with 4096 and
  // 512.
  const uint8_t kind = g->kind ? g->kind : limits->GetFatType();
  const uint32_t bytes = g->clusterBytes ? g->clusterBytes : limits->GetClustSize();
  return limits->InitFATLimitsForBatch(bytes, kind, g->rootEntries);
}

// The limits stay the caller's, whatever the result. Only the lowest bit of `mode` reaches the
// volume, while FatMakeLimits passes on all of it.
int FatChangeGeometry(partition_info_tag* pi, PARTITION_LIMITS* base, uint32_t mode) {
  FAT_LIMITS* limits = dynamic_cast<FAT_LIMITS*>(base);
  if (!limits) return KSERR_BAD_ARGUMENT;
  std::unique_ptr<FAT_VOLUME> vol;
  const int rc = Mounted(pi, &vol);
  if (rc != 0) return rc;
  return vol->ChangeGeometry(limits, static_cast<int>(mode & 1));
}

// Both pointers must be valid. They are written only on success.
int FatResizeLimits(partition_info_tag* pi, uint32_t* minSize, uint32_t* maxSize) {
  PARTITION_LIMITS* limits = nullptr;
  const int rc = FatMakeLimits(pi, 0, &limits);
  if (rc != 0) return rc;
  *minSize = limits->GetMinSize();
  *maxSize = limits->GetMaxSize();
  delete limits;
  return 0;
}

// The plan keeps the partition's start and changes only its size. The limits are freed whether or
// not the change succeeds.
int FatResize(partition_info_tag* pi, uint32_t newSize, uint32_t mode, uint32_t* out) {
  if (out) *out = 0;
  PARTITION_LIMITS* limits = nullptr;
  int rc = FatMakeLimits(pi, mode, &limits);
  if (rc != 0) return rc;
  limits->InitLimitsForBatch(pi->ulStart, newSize);
  rc = FatChangeGeometry(pi, limits, mode);
  delete limits;
  return rc;
}

int FatAssignSerial(uint32_t handle, uint32_t serial, uint32_t size) {
  SectorBuf sb;
  if (!sb) return KSERR_NO_MEMORY;
  uint8_t* buf = sb.get();
  int rc = ksLogRead(handle, 0, buf, 1);
  if (rc != 0) return rc;
  // The number is chosen once, before any write, so both FAT32 boot sectors get the same one.
  if (serial == 0) serial = GimmeUniqueID();
  // FAT32 leaves the 16-bit sectors-per-FAT field at zero and keeps its FAT size elsewhere.
  const bool fat32 = get_le16(buf, kSectsPerFat16Ofs) == 0;
  if (!fat32) return PatchSerial(handle, 0, kSerial16Ofs, serial, buf);
  const uint32_t backup = get_le16(buf, kBackupBootOfs);
  rc = PatchSerial(handle, 0, kSerial32Ofs, serial, buf);
  if (rc != 0) return rc;
  // The backup boot sector stays a copy of the first (checkers compare them).
  if (backup == 0 || backup >= size) return 0;
  rc = ksLogRead(handle, backup, buf, 1);
  // A backup that cannot be read or is not signed is left alone, and the call still succeeds
  // because the first sector already has its number. A failed write of the backup is reported.
  if (rc != 0 || get_le16(buf, 510) != kBootSignature) return 0;
  put_le32(buf, kSerial32Ofs, serial);
  return ksLogWrite(handle, backup, buf, 1);
}

// Each step runs only if the one before succeeded. The old marks are cleared only after the test
// has filled `bad`, and the FAT is written only once the clusters that are still bad are marked
// again.
int FatRetestBadSectors(partition_info_tag* pi) {
  std::unique_ptr<FAT_VOLUME> vol;
  int rc = Mounted(pi, &vol);
  if (rc != 0) return rc;
  BAD_SECT_LIST bad;
  rc = vol->RetestBadSectors(&bad);
  if (rc == 0) rc = vol->ClearBadSectors();
  if (rc == 0) rc = vol->MarkBadSectors(vol->fatVars, &bad);
  if (rc == 0) rc = vol->WriteFat(0);
  return rc;
}

// Apart from a null `pi`, every refusal gives the same code, whatever the helpers returned.
int FatFormatFits(partition_info_tag* pi, uint8_t fsType) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  const bool fat32 = fsType == FS_FAT32;
  uint8_t spc = 0;
  const int rc = fat32 ? FatSelectFat32ClustSize(pi->ulSize, &spc) : FatSelectClustSize(pi->ulSize, &spc);
  if (rc != 0) return KSERR_FAT_BAD_PARMS;
  // The same layout the format computes, in memory only.
  FAT_VARS vars;
  if (vars.CalculateVars(1, 512, pi->ulSize, spc, 0, 2, fat32 ? 0 : 512, fat32 ? 1 : 0) != 0)
    return KSERR_FAT_BAD_PARMS;
  // The cluster count decides the FAT kind, so a layout can come out as the other kind than was
  // asked for. FAT12 and FAT16 both answer a request for FS_FAT.
  if ((vars.fatType == FAT_TYPE_FAT32) != fat32) return KSERR_FAT_BAD_PARMS;
  return 0;
}
