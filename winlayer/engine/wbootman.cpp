// OS/2 Boot Manager menu calls.
#include "winlayer/engine/wbootman.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/files/cpcvt.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/secbuf.h"

namespace {

constexpr int kNoEpbr = KSERR_BM_NO_EPBR;
constexpr uint32_t kEpbrBootableOfs = 394;
constexpr uint32_t kEpbrNameOfs = 395;
constexpr uint32_t kTicksPerSecond = 18;

// Eight bytes, blank-padded.
void PutName(uint8_t* p, const char* name) {
  std::memset(p, ' ', BM_NAME_LEN);
  for (uint32_t i = 0; name && i < BM_NAME_LEN && name[i]; ++i) p[i] = static_cast<uint8_t>(name[i]);
}

// Reads the flag kept in the partition record, not the settings sector, so it is as current as the
// last BootManLegalOps call.
bool IsDefault(const partition_info_tag* pi) { return (pi->ulBmLegalOps & BM_OPS_DEFAULT) != 0; }

int BindOrFail(WIN_BOOT_MANAGER& bm) {
  if (!bm.BmPartition()) {
    const int rc = bm.SetBMPart(nullptr);
    if (rc != 0) return rc;
  }
  // Checked again after SetBMPart, because callers use the partition and its disk without further
  // tests.
  return bm.BmPartition() && bm.BmPartition()->pDisk ? 0 : KSERR_NO_BOOT_MANAGER;
}

// Reads the Boot Manager's settings sector, lets fn read or change it, and
// writes it back when writeBack is set and fn succeeded.
template <typename Fn>
int WithSettingsSector(WIN_BOOT_MANAGER& bm, bool writeBack, Fn fn) {
  int rc = BindOrFail(bm);
  if (rc != 0) return rc;
  SectorBuf sb;
  uint8_t* buf = sb.get();
  if (!buf) return KSERR_NO_SECTOR_BUF;
  partition_info_tag* part = bm.BmPartition();
  rc = phyRead(part->pDisk, part->ulStart + BM_SETTINGS_SECT, buf, 1);
  if (rc != 0) return rc;
  rc = fn(buf);
  // When fn fails the sector on disk stays as it was. On success the whole sector goes back, so
  // bytes fn did not touch keep their values.
  if (rc != 0 || !writeBack) return rc;
  return phyWrite(part->pDisk, part->ulStart + BM_SETTINGS_SECT, buf, 1);
}

// Runs fn on a new Boot Manager object.
template <typename Fn>
int WithBootManager(Fn fn) {
  // A new object for each call means that no loaded table is carried from one menu call to the
  // next.
  std::unique_ptr<WIN_BOOT_MANAGER> bm(new WIN_BOOT_MANAGER());
  if (!bm) return KSERR_NO_MEMORY;
  bm->Init();
  const int rc = fn(*bm);
  bm->UnInit();
  return rc;
}

}  // namespace

int WIN_BOOT_MANAGER::BuildPrimaryTable(int diskNum) {
  if (!Table()) {
    const int rc = LoadBMTable();
    if (rc != 0) return rc;
  }
  if (!Table() || !BmPartition() || !BmPartition()->pDisk) return KSERR_NO_BOOT_MANAGER;
  // Work is done on a copy of the loaded table, so the blocks of disks that are not rebuilt are
  // written back unchanged.
  std::vector<uint8_t> table(Table(), Table() + BM_TABLE_SIZE);
  disk_info_tag* disk = nullptr;
  int rc = ksGetDiskInfo(&disk);
  if (rc != 0) return rc;
  int guardDisks = 0;
  for (disk_info_tag* d = disk; d && guardDisks < KS_MAX_DISKS; d = d->pNext, ++guardDisks) {
    if (diskNum >= 0 && d->usDiskNum != diskNum) continue;
    const uint32_t block = uint32_t{d->usDiskNum} * BM_ENTRIES_PER_DISK * BM_ENTRY_SIZE;
    // A disk whose block would end past the table has no place in it and is passed over.
    if (block + BM_ENTRIES_PER_DISK * BM_ENTRY_SIZE > BM_TABLE_SIZE) continue;
    std::memset(table.data() + block, 0, BM_ENTRIES_PER_DISK * BM_ENTRY_SIZE);
    uint32_t n = 0;
    int guard = 0;
    // The count in guard ends the walk even if the partition list loops back on itself.
    for (partition_info_tag* pi = d->piFirst; pi && n < BM_ENTRIES_PER_DISK && guard < 100000;
         pi = pi->piNext, ++guard) {
      if ((pi->ulFlags & PI_LOGICAL) || pi->ucFsType == FS_FREE || pi->ucFsType == FS_EPBR) continue;
      uint8_t* e = table.data() + block + n * BM_ENTRY_SIZE;
      // The high bit marks the Boot Manager's own partition: on disk 1 it gets 0x81, the others
      // 0x01.
      e[0] = static_cast<uint8_t>(d->usDiskNum | (pi == BmPartition() ? 0x80 : 0));
      BIOS_HSC hsc{};
      ksSetChs(hsc, pi->ulStart, d);
      hsc.Store(e + BM_ENTRY_ADDR_OFS);
      e[BM_ENTRY_BOOTABLE_OFS] = pi->ucBmBootable;
      PutName(e + BM_ENTRY_NAME_OFS, pi->szBmName);
      ++n;
    }
  }
  // The whole block is built before anything is written.
  partition_info_tag* bmPi = BmPartition();
  rc = phyWrite(bmPi->pDisk, bmPi->ulStart + BM_TABLE_SECT, table.data(), BM_TABLE_SECTS);
  if (rc == 0) {
    UnInit();  // the loaded table is stale now
    // Bound again through the local pointer, so this does not depend on what UnInit leaves in the
    // object.
    SetBMPart(bmPi);
  }
  return rc;
}

int WIN_BOOT_MANAGER::SetEntry(partition_info_tag* pi, const char* name, uint8_t bootable) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  if (!Table()) {
    const int rc = LoadBMTable();
    if (rc != 0) return rc;
  }
  if (!Table()) return KSERR_NO_BOOT_MANAGER;
  char text[BM_NAME_LEN + 1] = {};
  const bool logical = (pi->ulFlags & PI_LOGICAL) != 0;
  if (!bootable) {
    // Eight hex digits fill the name field exactly: a start at sector 63 gives "0000003f". A
    // primary partition taken out gets a blank name.
    if (logical) std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(pi->ulStart));
  } else if (name) {
    std::strncpy(text, name, BM_NAME_LEN);
  }
  // The record must be changed before the disk is written, because BuildPrimaryTable takes the
  // name and the bootable byte from the partition list, not from arguments.
  pi->ucBmBootable = bootable;
  std::memset(pi->szBmName, 0, sizeof pi->szBmName);
  std::memcpy(pi->szBmName, text, BM_NAME_LEN);
  int rc = 0;
  if (logical) {
    if (!pi->pDisk || pi->ulEpbrSect == 0 || pi->ulEpbrSect == PI_NO_TABLE_SECT) return kNoEpbr;
    SectorBuf sb;
    uint8_t* buf = sb.get();
    if (!buf) return KSERR_NO_SECTOR_BUF;
    rc = phyRead(pi->pDisk, pi->ulEpbrSect, buf, 1);
    if (rc != 0) return rc;
    // Without the signature the sector is not an EPBR, and writing the name into it could damage
    // other data.
    if (get_le16(buf, 510) != 0xAA55) return kNoEpbr;
    buf[kEpbrBootableOfs] = bootable;
    PutName(buf + kEpbrNameOfs, text);
    rc = phyWrite(pi->pDisk, pi->ulEpbrSect, buf, 1);
  } else {
    rc = BuildPrimaryTable(pi->pDisk ? pi->pDisk->usDiskNum : 0);
  }
  // The default is stored by name, so changing the default partition's name means the settings
  // sector must be written again.
  if (rc == 0 && IsDefault(pi)) rc = SetDefault(pi);
  return rc;
}

int WIN_BOOT_MANAGER::SetDefault(partition_info_tag* pi) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  const int rc = WithSettingsSector(*this, true, [pi](uint8_t* buf) {
    PutName(buf + BM_DEFAULT_NAME_OFS, pi->szBmName);
    return 0;
  });
  if (rc != 0) return rc;
  partition_info_tag* def = nullptr;
  // The default is looked up again after the write and that status is returned, so an error here
  // can follow a write that succeeded.
  return GetBootManagerDefault(&def);
}

int WIN_BOOT_MANAGER::GetBootManagerPrefs(BM_PREFS* prefs) {
  if (!prefs) return KSERR_BAD_ARGUMENT;
  return WithSettingsSector(*this, false, [prefs](uint8_t* buf) {
    const uint16_t ticks = get_le16(buf, 6);
    prefs->ucNoTimeout = ticks == 0xFFFF ? 1 : 0;
    // The sector holds ticks, 18 to the second, and the division rounds down: 180 ticks are 10
    // seconds. 0xFFFF means no time-out and is shown as 999 seconds.
    prefs->usSeconds = ticks == 0xFFFF ? 999 : static_cast<uint16_t>(ticks / kTicksPerSecond);
    prefs->ucMode = buf[9];
    return 0;
  });
}

int WIN_BOOT_MANAGER::SetBootManagerPrefs(const BM_PREFS* prefs) {
  if (!prefs) return KSERR_BAD_ARGUMENT;
  return WithSettingsSector(*this, true, [prefs](uint8_t* buf) {
    // A time-out past what the tick count holds waits without one.
    const uint32_t ticks = prefs->ucNoTimeout ? 0xFFFFu : uint32_t{prefs->usSeconds} * kTicksPerSecond;
    put_le16(buf, 6, static_cast<uint16_t>(ticks > 0xFFFF ? 0xFFFF : ticks));
    buf[9] = prefs->ucMode;
    return 0;
  });
}

// The result is a status, not a truth value: 0 when a Boot Manager is present, 1 when not.
int enIsBootManagerPresent() {
  const int rc = WithBootManager([](WIN_BOOT_MANAGER& bm) { return bm.IsBMPresent() ? 0 : 1; });
  dprintf("enIsBootManagerPresent: %u\n", static_cast<unsigned>(rc));
  return rc;
}

int enSetBootManagerEntry(partition_info_tag* pi, const char* name, uint8_t bootable) {
  char oem[BM_NAME_LEN + 1] = {};
  if (name) {
    char ansi[BM_NAME_LEN + 1] = {};
    std::strncpy(ansi, name, BM_NAME_LEN);
    cpcvt(CP_DOS, oem, CP_WIN, ansi, sizeof oem);
  }
  // A null name is passed on as null, not as an empty string. After success the partition's legal
  // operations are worked out again, since its place in the menu has changed.
  const int rc = WithBootManager([&](WIN_BOOT_MANAGER& bm) { return bm.SetEntry(pi, name ? oem : nullptr, bootable); });
  if (rc == 0) BootManLegalOps(pi);
  return rc;
}

int enAddToBootManager(partition_info_tag* pi, const char* name) { return enSetBootManagerEntry(pi, name, 1); }

int enRemoveFromBootManager(partition_info_tag* pi) { return enSetBootManagerEntry(pi, nullptr, 0); }

int enSetBootManagerDefault(partition_info_tag* pi) {
  partition_info_tag* previous = nullptr;
  const int rc = WithBootManager([&](WIN_BOOT_MANAGER& bm) {
    // The old default must be fetched before SetDefault replaces it. Its status is ignored:
    // without an old default, previous stays null and a new one can still be set.
    bm.GetBootManagerDefault(&previous);
    return bm.SetDefault(pi);
  });
  // Both partitions are refreshed even after an error, so that their flags follow whatever was
  // written.
  if (previous) BootManLegalOps(previous);
  if (pi) BootManLegalOps(pi);
  return rc;
}

int enGetBootManagerPrefs(BM_PREFS* prefs) {
  const int rc = WithBootManager([&](WIN_BOOT_MANAGER& bm) { return bm.GetBootManagerPrefs(prefs); });
  // prefs is read only after success, which rules out a null pointer, as GetBootManagerPrefs
  // refuses one.
  if (rc == 0)
    dprintf("enGetBootManagerPrefs: Secs = %hu Mode = %u\n", prefs->usSeconds, static_cast<unsigned>(prefs->ucMode));
  return rc;
}

int enSetBootManagerPrefs(const BM_PREFS* prefs) {
  return WithBootManager([&](WIN_BOOT_MANAGER& bm) { return bm.SetBootManagerPrefs(prefs); });
}
