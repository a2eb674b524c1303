/*
 * Locates the OS/2 Boot Manager partition, caches its menu table and edits or reads that table on
 * behalf of other partitions. SetBMPart binds the partition and opens the handle through which the
 * table and settings are read and written; the loading and lookup methods bind on demand when
 * nothing is bound yet. An entry is found by packing a start sector into three address bytes and
 * comparing them with the entries of the partition's disk. The free functions at the end work
 * through a short-lived BOOT_MANAGER, whose destructor frees the table and closes the handle.
 */
#include "engine/core/disks/enbtman.h"

#include <cstring>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/kslilo.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/secbuf.h"


namespace {

// The packed address a start has in the menu table.  0 stands for "no
// partition" and packs as 0/0/0.
void PackStart(uint32_t start, const disk_info_tag* disk, uint8_t out[3]) {
  if (start == 0) {
    out[0] = out[1] = out[2] = 0;
    return;
  }
  // Clamped at cylinder 1023 like a table entry, so that the menu matches
  // the entries of partitions beyond it.
  BIOS_HSC hsc{};
  ksSetChs(hsc, start, disk);
  hsc.Store(out);
}

// The table has room for 24 disks; later disks have no entries.
constexpr uint32_t kTableDisks = BM_TABLE_SIZE / (BM_ENTRY_SIZE * BM_ENTRIES_PER_DISK);

bool HasMark(const uint8_t* sector) { return std::memcmp(sector + BM_MARK_OFS, BM_MARK, 6) == 0; }

}  // namespace

BOOT_MANAGER::~BOOT_MANAGER() { UnInit(); }

// Only resets the fields and releases nothing, so on an object that is already bound it would lose
// the table and the open handle; UnInit is the call for that.
int BOOT_MANAGER::Init() {
  piBm = nullptr;
  pucTable = nullptr;
  ulHandle = BM_NO_HANDLE;
  return 0;
}

void BOOT_MANAGER::CloseHandle() {
  if (ulHandle != BM_NO_HANDLE) ksLogClose(ulHandle);
  ulHandle = BM_NO_HANDLE;
}

void BOOT_MANAGER::FreeTable() {
  if (pucTable) {
    void* p = pucTable;
    ksFreeMemory(&p);
  }
  pucTable = nullptr;
}

int BOOT_MANAGER::UnInit() {
  FreeTable();
  piBm = nullptr;
  CloseHandle();
  return 0;
}

// The old binding goes first, and the new handle stays in a local until the open succeeds, so a
// failure cannot leave a half-bound object.
int BOOT_MANAGER::SetBMPart(partition_info_tag* pi) {
  UnInit();
  if (pi) {
    uint32_t h = BM_NO_HANDLE;
    const int ret = ksLogOpen(pi, &h);
    if (ret != 0) return ret;
    piBm = pi;
    ulHandle = h;
    return 0;
  }

  disk_info_tag* disks = nullptr;
  int ret = ksGetDiskInfo(&disks);
  if (ret != 0) return ret;
  SectorBuf buf;
  if (!buf) return 715;
  uint8_t* sector = buf.get();
  int diskCount = 0;
  // The break below leaves only the record loop; the !piBm test is what ends the walk over the
  // disks once a match is bound.
  for (disk_info_tag* d = disks; d && diskCount < KS_MAX_DISKS && !piBm; d = d->pNext, ++diskCount) {
    for (partition_info_tag* p : Records(d)) {
      if (p->ucType != BM_PART_TYPE) continue;
      uint32_t h = BM_NO_HANDLE;
      // A candidate that cannot be opened is passed over rather than ending the search, as another
      // disk may still hold the Boot Manager.
      if (ksLogOpen(p, &h) != 0) continue;
      if (ksLogRead(h, 0, sector, 1) == 0 && HasMark(sector)) {
        piBm = p;
        ulHandle = h;
        break;
      }
      // Reached only by candidates that failed the read or the mark test; the handle of the match
      // stays open in ulHandle.
      ksLogClose(h);
    }
  }
  return 0;
}

int BOOT_MANAGER::IsBMPresent() {
  if (piBm) return 1;
  SetBMPart(nullptr);
  return piBm ? 1 : 0;
}

int BOOT_MANAGER::LoadBMTable() {
  FreeTable();
  if (!piBm) {
    const int ret = SetBMPart(nullptr);
    if (ret != 0) return ret;
    if (!piBm) return 0;
  }
  void* mem = nullptr;
  if (ksGetMemory(BM_TABLE_SIZE, &mem) != 0 || !mem) return 3;
  const int ret = ksLogRead(ulHandle, BM_TABLE_SECT, mem, BM_TABLE_SECTS);
  if (ret != 0) {
    ksFreeMemory(&mem);
    return ret;
  }
  // Set only after the whole read succeeded, so a non-null pucTable means a complete table to the
  // other methods.
  pucTable = static_cast<uint8_t*>(mem);

  dprintf("LoadBMTable: H  S Boot Alias      Reserved\n");
  for (uint32_t i = 0; i < 8; ++i) {
    const uint8_t* e = pucTable + i * BM_ENTRY_SIZE;
    BIOS_HSC hsc{};
    hsc.Load(e + BM_ENTRY_ADDR_OFS);
    char name[BM_NAME_LEN + 1] = {};
    std::memcpy(name, e + BM_ENTRY_NAME_OFS, BM_NAME_LEN);
    // The three bytes are joined lowest first: 01 02 03 is logged as 0x030201.
    const uint32_t reserved = e[BM_ENTRY_RESERVED_OFS] | (e[BM_ENTRY_RESERVED_OFS + 1] << 8) |
                              (static_cast<uint32_t>(e[BM_ENTRY_RESERVED_OFS + 2]) << 16);
    dprintf("  %3u %4u %3u %2u 0x%02X \"%8.8s\" 0x%06X\n", e[0], hsc.Cyl(), hsc.Head(), hsc.Sect(),
            e[BM_ENTRY_BOOTABLE_OFS], name, reserved);
  }
  return 0;
}

uint8_t* BOOT_MANAGER::FindEntry(const partition_info_tag* pi, const uint8_t addr[3]) {
  if (!pucTable || !pi || !pi->pDisk) return nullptr;
  const uint32_t disk = pi->pDisk->usDiskNum;
  if (disk >= kTableDisks) return nullptr;
  for (uint32_t i = 0; i < BM_ENTRIES_PER_DISK; ++i) {
    // Entry 1 of disk 2 lies at (2 x 4 + 1) x 16 = byte 144. The match is by address, not by the
    // partition's MBR slot.
    uint8_t* e = pucTable + (disk * BM_ENTRIES_PER_DISK + i) * BM_ENTRY_SIZE;
    if (std::memcmp(e + BM_ENTRY_ADDR_OFS, addr, 3) == 0) return e;
  }
  return nullptr;
}

int BOOT_MANAGER::GetPartName(partition_info_tag* pi, char* name, uint8_t* flags) {
  if (!pucTable) LoadBMTable();
  if (!pucTable || !pi || !pi->pDisk || IsLogical(pi)) return 0;
  uint8_t addr[3];
  PackStart(pi->ulStart, pi->pDisk, addr);
  const uint8_t* e = FindEntry(pi, addr);
  if (!e) return 0;
  if (name) {
    std::memcpy(name, e + BM_ENTRY_NAME_OFS, BM_NAME_LEN);
    name[BM_NAME_LEN] = 0;
  }
  if (flags) *flags = e[BM_ENTRY_BOOTABLE_OFS];
  return 0;
}

int BOOT_MANAGER::NotifyPartStart(partition_info_tag* pi, uint32_t oldStart, uint32_t newStart) {
  if (!pucTable) {
    // A table that exists but cannot be read must not pass for "no Boot
    // Manager": the entry would silently keep the old address.
    const int ret = LoadBMTable();
    if (ret != 0) return ret;
    if (!pucTable) return 0;
  }
  if (!pi || !pi->pDisk || IsLogical(pi)) return 0;
  uint8_t oldAddr[3], newAddr[3];
  PackStart(oldStart, pi->pDisk, oldAddr);
  PackStart(newStart, pi->pDisk, newAddr);
  uint8_t* e = FindEntry(pi, oldAddr);
  if (!e) return 0;
  // Only the address changes. The entry keeps its name and flags, even when newStart is 0 and it
  // no longer points to a partition.
  std::memcpy(e + BM_ENTRY_ADDR_OFS, newAddr, 3);
  return ksLogWrite(ulHandle, BM_TABLE_SECT, pucTable, BM_TABLE_SECTS);
}

int BOOT_MANAGER::GetBootManagerDefault(partition_info_tag** out) {
  if (out) *out = nullptr;
  if (!piBm) {
    const int ret = SetBMPart(nullptr);
    if (ret != 0) return ret;
  }
  if (!piBm) return KSERR_NO_BOOT_MANAGER;

  void* mem = nullptr;
  if (ksGetMemory(512, &mem) != 0 || !mem) return 3;
  const int ret = ksLogRead(ulHandle, BM_SETTINGS_SECT, mem, 1);
  char def[BM_NAME_LEN + 1] = {};
  if (ret == 0) std::memcpy(def, static_cast<uint8_t*>(mem) + BM_DEFAULT_NAME_OFS, BM_NAME_LEN);
  // Freed before ret is tested, so that the failed read releases the buffer too.
  ksFreeMemory(&mem);
  if (ret != 0) return ret;
  // The blank padding is cut so that the name compares as a C string. An all-blank name becomes
  // empty and matches no record, since records without a name are excluded below.
  for (int n = BM_NAME_LEN; n > 0 && def[n - 1] == ' '; --n) def[n - 1] = 0;

  disk_info_tag* disks = nullptr;
  const int listRet = ksGetDiskInfo(&disks);
  if (listRet != 0) return listRet;
  partition_info_tag* found = nullptr;
  int diskCount = 0;
  // The walk goes on after a match, because the default bit must also be cleared on the records
  // that follow.
  for (disk_info_tag* d = disks; d && diskCount < KS_MAX_DISKS; d = d->pNext, ++diskCount) {
    for (partition_info_tag* p : Records(d)) {
      const bool match = p->szBmName[0] != 0 &&
                         std::strncmp(p->szBmName, def, sizeof p->szBmName) == 0;
      if (match) {
        p->ulBmLegalOps |= BM_OPS_DEFAULT;
        found = p;
      } else {
        p->ulBmLegalOps &= ~BM_OPS_DEFAULT;
      }
    }
  }
  if (out) *out = found;
  return 0;
}

void BootManLegalOps(partition_info_tag* pi) {
  if (!pi) return;
  BOOT_MANAGER* bm = new BOOT_MANAGER;
  if (!bm) {
    dprintf("bootman: 562\n");
    return;
  }
  bm->Init();
  // The default bit is carried over because only GetBootManagerDefault works it out; the other
  // bits are built afresh from the current state.
  uint32_t ops = pi->ulBmLegalOps & BM_OPS_DEFAULT;
  if (bm->IsBMPresent()) {
    if (pi->ucBmBootable & BM_BOOTABLE) {
      ops |= BM_OPS_IN_MENU;
      if (!(ops & BM_OPS_DEFAULT)) ops |= BM_OPS_CAN_SET_DEFAULT;
    } else if (pi->ucFsType != FS_FREE && pi->ucFsType != FS_EXTENDED && pi->ucFsType != FS_EPBR &&
               pi->ucFsType != FS_BOOT_MANAGER) {
      ops |= BM_OPS_CAN_ADD;
    }
  } else {
    const disk_info_tag* disk = pi->pDisk;
    // Installing needs free space outside the extended partition on the first disk, a free MBR
    // slot, and 27 sectors that end within ulSects1024. The sum is made in 64 bits: in 32 bits, a
    // start of 0xFFFFFFF0 would wrap to 11 and pass.
    if (disk && disk->usDiskNum == 0 && pi->ucFsType == FS_FREE && !IsLogical(pi) &&
        pi->ulSize >= BM_INSTALL_SECTS &&
        static_cast<uint64_t>(pi->ulStart) + BM_INSTALL_SECTS <= disk->ulSects1024 &&
        FindAvailMbrSlot(pi->pDisk, PI_NO_SLOT) != PI_NO_SLOT) {
      ops |= BM_OPS_CAN_INSTALL;
    }
  }
  pi->ulBmLegalOps = ops;
  delete bm;
}

int UpdateBootManager(partition_info_tag* pi, uint32_t oldStart, uint32_t newStart) {
  BOOT_MANAGER* bm = new BOOT_MANAGER;
  if (!bm) return 3;
  bm->Init();
  const int ret = bm->NotifyPartStart(pi, oldStart, newStart);
  delete bm;
  return ret;
}

int UpdateAbsoluteAddresses(int operation, partition_info_tag* pi, uint32_t oldStart, uint32_t newStart) {
  int ret = UpdateBootManager(pi, oldStart, newStart);
  // The LILO addresses are touched only by a real move, and only after the menu update succeeded;
  // a failure there is returned with LILO unchanged. A deletion, which passes a new start of 0
  // under another code, stops at the menu.
  if (ret == 0 && operation == BM_NOTICE_MOVE && oldStart != newStart) ret = UpdateLiloAddr(pi, oldStart, newStart);
  return ret;
}
