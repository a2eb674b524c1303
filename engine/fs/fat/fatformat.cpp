// A new, empty FAT12, FAT16 or FAT32 volume in a partition.
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/disks/records.h"
#include "engine/core/files/cpcvt.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/move/statemap.h"
#include "engine/core/os/ntdiskinfo.h"
#include "engine/fs/fat/fatvol.h"

namespace {

constexpr uint32_t kFat32FsCode = FS_FAT32;
constexpr uint32_t kBytesPerSect = 512;
constexpr uint16_t kNumFats = 2;
constexpr uint16_t kRootEntries = 512;
// Reserved sectors up to this one carry the boot signature.
constexpr uint32_t kLastSignedReserved = 5;
// The change notice's kind for a format.
constexpr int kNotifyFormat = 3;

// A zeroed block of whole sectors.
std::vector<uint8_t> ZeroSects(uint32_t sects, uint32_t bytesPerSect) {
  return std::vector<uint8_t>(size_t{sects} * bytesPerSect, 0);
}

}  // namespace

int FAT_VOLUME::Format(const char* label, uint32_t surfaceTest, uint32_t fsCode) {
  dprintf("\nFAT_VOLUME::Format ...");
  auto run = [&]() -> int {
    if (!bound || !partition) return KSERR_VOLUME_IN_USE;
    if (!partition->pDisk) return KSERR_BAD_ARGUMENT;
    const bool fat32 = fsCode == kFat32FsCode;

    // Cluster size and layout.
    uint8_t spc = 0;
    int rc = fat32 ? FatSelectFat32ClustSize(partition->ulSize, &spc) : FatSelectClustSize(partition->ulSize, &spc);
    if (rc != 0) return rc;
    std::unique_ptr<FAT_VARS> vars(new FAT_VARS);
    rc = vars->CalculateVars(1, kBytesPerSect, partition->ulSize, spc, 0, kNumFats, fat32 ? 0 : kRootEntries,
                             fat32 ? 1 : 0);
    if (rc != 0) return rc;
    rc = InitFV(vars.release());
    if (rc != 0) return rc;
    FAT_VARS* v = fatVars;
    const uint32_t bps = v->bytesPerSect;

    PROGRESS progress(UIBRIDGE_CANCEL_ALLOWED);
    progress.SetText(KSTXT_FAT_CREATING_STRUCTURES);
    auto report = [&](uint32_t percent) { return progress.Update(percent, 0) != 0 ? KSERR_CANCELLED : 0; };

    // An all-free FAT.
    const uint64_t fatBytes = uint64_t{v->sectsPerFat} * bps;
    if (fatBytes == 0 || fatBytes > UINT32_MAX) return KSERR_FAT_BAD_PARMS;
    void* image = nullptr;
    if (ksGetMemory(static_cast<uint32_t>(fatBytes), &image) != 0 || !image) return KSERR_NO_MEMORY;
    std::memset(image, 0, static_cast<size_t>(fatBytes));
    rc = v->SetFat(image, static_cast<uint32_t>(fatBytes), v->clustCount + 2, v->fatType);
    if (rc != 0) return rc;

    if (!(partition->ulFlags & PI_LOCKED)) return KSERR_LOCK_VIOLATION;
    // The record still gives the old volume's sector size, by which every
    // file-system sector is addressed: from here on it is the new one's.
    partition->usBytesPerSect = static_cast<uint16_t>(bps);
    partition->usSectScale = static_cast<uint16_t>(bps / 512);

    // Surface test: bad sectors in the data area become bad clusters.
    if (surfaceTest == 1) {
      progress.SetRange(0, 95);
      BAD_SECT_LIST bad;
      rc = bad.TestSects(handle, 0, v->totalSects, KSTXT_CHECKING_BAD_SECTORS, BAD_SECT_NO_LIMIT);
      if (rc != 0) return rc;
      rc = MarkBadSectors(v, &bad);
      if (rc != 0) return rc;
      progress.SetRange(95, 100);
    }

    // Reserved sectors after the boot sector.
    if (v->reservedSects > 1) {
      std::vector<uint8_t> reserved = ZeroSects(v->reservedSects - 1, bps);
      for (uint32_t s = 1; s <= kLastSignedReserved && s < v->reservedSects; ++s)
        put_le16(reserved.data(), size_t{s - 1} * bps + 510, 0xAA55);
      rc = ksFatWrite(handle, 1, reserved.data(), v->reservedSects - 1);
      if (rc != 0) return rc;
    }

    // An empty root.
    if (v->fatType == FAT_TYPE_FAT32) {
      v->rootClust = v->SelectFreeClust(2);
      if (v->rootClust == 0) return KSERR_NO_DISK_SPACE;
      rc = v->SetEntry(v->rootClust, FAT_ENTRY_EOC_MARK);
      if (rc != 0) return rc;
      const std::vector<uint8_t> zero = ZeroSects(v->sectsPerClust, bps);
      rc = ksFatWrite(handle, v->ClustToSect(v->rootClust), zero.data(), v->sectsPerClust);
    } else {
      const std::vector<uint8_t> zero = ZeroSects(v->GetRootSects(), bps);
      rc = ksFatWrite(handle, v->FirstRootSect(), zero.data(), v->GetRootSects());
    }
    if (rc != 0) return rc;

    // Media and volume-flag entries; every FAT copy.
    if ((rc = report(50)) != 0) return rc;
    v->SetEntry(0, 0xFFFFFFF8);
    v->SetEntry(1, 0xFFFFFFFF);
    rc = WriteFat(0);
    if (rc != 0) return rc;
    if ((rc = report(80)) != 0) return rc;

    v->serialNum = GimmeUniqueID();
    partition->ulSerial = v->serialNum;

    // The type byte of the new kind; a hidden partition stays hidden.
    const bool lowOrLogical = EndOf(partition) <= partition->pDisk->ulSects1024 || IsLogical(partition);
    uint8_t type = FatPartitionType(v->fatType, uint64_t{v->totalSects} * v->bytesPerSect, lowOrLogical);
    if (IsPartKnownHidden(partition->ucType)) type = ApplyHidden(type, 1);
    rc = ksChangePartType(partition, type, FS_FAT);
    if (rc != 0) return rc;

    // Boot code of another kind of volume (or none) would run the new
    // parameter block: such a sector gets our boot program instead.
    if ((rc = report(83)) != 0) return rc;
    {
      std::vector<uint8_t> boot(bps);
      rc = ksFatRead(handle, 0, boot.data(), 1);
      if (rc != 0) return rc;
      if (!FatBootCodeFits(boot.data(), fat32)) {
        FatPutBootCode(boot.data(), fat32);
        rc = ksFatWrite(handle, 0, boot.data(), 1);
        if (rc != 0) return rc;
      }
    }
    rc = UpdateBoot();
    if (rc != 0) return rc;
    if ((rc = report(86)) != 0) return rc;
    rc = SetVolLabel(label ? label : "");
    if (rc != 0) return rc;

    // The system is told the partition changed in place.
    if ((rc = report(90)) != 0) return rc;
    int changed = 0;
    rc = NotifyPartitionInfo(kNotifyFormat, partition, &changed, partition->ulStart, partition->ulStart);
    if (rc != 0) return rc;

    // What was just written must read back.
    if ((rc = report(95)) != 0) return rc;
    BAD_SECT_LIST verify;
    rc = verify.TestSects(handle, 0, v->FirstDataSect(), KSTXT_VERIFYING_DESTINATION, BAD_SECT_NO_LIMIT);
    if (rc != 0) return rc;
    if (verify.GetCount() != 0) return KSERR_FAT_BAD_SECT_IN_FS;

    return progress.Done() != 0 ? KSERR_CANCELLED : 0;
  };
  const int rc = run();
  if (rc != 0) UnInit();
  dprintf("\nFAT_VOLUME::Format complete (ksRet == %lu)", static_cast<unsigned long>(static_cast<uint32_t>(rc)));
  return rc;
}

int FatFormatPartition(partition_info_tag* pi, uint32_t, uint8_t fsType, const char* label, uint32_t mode) {
  if (!pi || !pi->pDisk) return KSERR_BAD_ARGUMENT;
  char dos[12] = {0};
  if (label && label[0]) {
    char win[12] = {0};
    std::strncpy(win, label, 11);
    cpcvt(CP_DOS, dos, CP_WIN, win, sizeof dos);
    dos[11] = '\0';
  }
  std::unique_ptr<FAT_VOLUME> vol(new FAT_VOLUME(pi));
  const int rc = vol->Format(dos, mode & 1, fsType);
  if (rc != 0) return rc;
  // Format names every new volume FAT; a FAT32 one is known as such from now on.
  pi->ucFsType = vol->fatVars->fatType == FAT_TYPE_FAT32 ? FS_FAT32 : FS_FAT;
  return 0;
}
