#include "engine/core/native/ntboot.h"

#include <cstdio>
#include <cstring>

#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/files/ksfile.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksengine.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/secbuf.h"
#include "engine/core/native/ksntdll.h"
#include "engine/core/os/ntbootentry.h"
#include "platform/nt/ntapi.h"

namespace {

const char* NoText(uint32_t) { return ""; }

const char* Text(uint32_t id) {
  const char* t = ntBootText ? ntBootText(id) : nullptr;
  return t ? t : "";
}

constexpr uint64_t kWorkingSetMin = 4000000;
constexpr uint64_t kWorkingSetMax = 5000000;
constexpr int64_t kQuickBootPauseTicks = 5 * 10'000'000;  // five seconds, in 100 ns
// BOOT.INI files are small; a backup larger than this is not a BOOT.INI.
constexpr uint64_t kMaxBootIniBytes = 1u << 20;

// The first active primary partition of the first disk, or null.
partition_info_tag* ActivePrimaryOfFirstDisk() {
  disk_info_tag* disk = nullptr;
  if (ksGetDiskInfo(&disk) != 0 || !disk) return nullptr;
  for (partition_info_tag* pi : Records(disk)) {
    if ((pi->ulFlags & PI_ACTIVE) && !IsLogical(pi) && pi->ucFsType != FS_FREE &&
        pi->ucFsType != FS_EPBR && pi->ucFsType != FS_EXTENDED)
      return pi;
  }
  return nullptr;
}

bool HoldsBootIniFileSystem(const partition_info_tag* pi) {
  return pi->ucFsType == FS_FAT || pi->ucFsType == FS_FAT32 || pi->ucFsType == FS_NTFS;
}

}  // namespace

NT_BOOT_TEXT_FN ntBootText = NoText;

void ntBootDisplaySplashScreen(int stage) {
  char text[512];
  if (stage == 1) {
    char line[55];
    std::memset(line, '_', 54);
    line[54] = '\0';
    std::snprintf(text, sizeof text, "\r\n%s\r\n\r\n%s%s\n\r\n", line, Text(NTBOOT_MSG_BANNER), line);
  } else {
    std::snprintf(text, sizeof text, "%s", Text(NTBOOT_MSG_COMPLETE));
  }
  if (ksShowStr) ksShowStr(text);
}

int ntCommitAndLockImage() {
  dprintf("\nntCommitAndLockImage ...");
  QUOTA_LIMITS quota{};
  NTSTATUS st = NtQueryInformationProcess(NtCurrentProcess(), ProcessQuotaLimits, &quota, sizeof quota, nullptr);
  if (!NT_SUCCESS(st)) {
    const int rc = ksConvertNtStatusErr(st);
    dprintf("\nntCommitAndLockImage: Error %lu querying for process information.", static_cast<unsigned long>(rc));
    return rc;
  }
  quota.MinimumWorkingSetSize = kWorkingSetMin;
  quota.MaximumWorkingSetSize = kWorkingSetMax;
  st = NtSetInformationProcess(NtCurrentProcess(), ProcessQuotaLimits, &quota, sizeof quota);
  if (!NT_SUCCESS(st)) {
    const int rc = ksConvertNtStatusErr(st);
    dprintf("\nntCommitAndLockImage: Error %lu setting the process information.", static_cast<unsigned long>(rc));
    return rc;
  }
  // A host process is never paged out from under its disk work the way a
  // boot-time program could be: there are no sections to lock.
  dprintf("\n------------------------");
  dprintf("\nntCommitAndLockImage complete (ksRet == %lu).\n", 0ul);
  return 0;
}

int ntQuarantineWinDir() {
  dprintf("\nntQuarantineWinDir ...");
  int rc = 0;
  partition_info_tag* pi = GetWindowsPartition();
  if (!pi) {
    rc = KSERR_CANNOT_LOCK;
  } else {
    uint32_t handle = 0;
    rc = ksLogOpen(pi, &handle);
    if (rc == 0) {
      rc = ksLogLock(handle);
      if (rc == 0) ksLogUnlock(handle, KSUNLOCK_QUARANTINE);
      ksLogClose(handle);
    }
  }
  dprintf("\nntQuarantineWinDir complete (ksRet == %lu).", static_cast<unsigned long>(rc));
  return rc;
}

int ntQuickBoot() {
  dprintf("\nntQuickBoot ...");
  int rc = 0;
  partition_info_tag* pi = ActivePrimaryOfFirstDisk();
  if (pi && HoldsBootIniFileSystem(pi)) {
    char entry[300];
    rc = ntCreateBootEntry(entry, sizeof entry);
    if (rc != 0) {
      dprintf("\nntQuickBoot: Error %lu building a boot.ini entry.\n", static_cast<unsigned long>(rc));
    } else {
      LARGE_INTEGER pause{};
      pause.QuadPart = -kQuickBootPauseTicks;
      NtDelayExecution(false, &pause);
    }
  }
  dprintf("\nntQuickBoot complete (ksRet == %lu)", static_cast<unsigned long>(rc));
  return enReboot(Text(NTBOOT_MSG_REBOOTING));
}

int ntQuickBootRestore() {
  dprintf("\nntQuickBootRestore ...");
  partition_info_tag* pi = ActivePrimaryOfFirstDisk();
  if (!pi || !HoldsBootIniFileSystem(pi)) {
    dprintf("  A boot manager is present.  No restore needed.");
    return 0;
  }
  // The files go through the engine's own file system on the locked volume
  // where it serves the partition: NT keeps BOOT.INI read-only, system and
  // hidden, and NT's file system would refuse to write it.  The file is
  // rewritten in place, so that it keeps those attributes.
  const uint32_t layer = ksHasEngineFileLayer(pi->ucFsType) ? KSFILE_ENGINE_LAYER : 0;
  int rc = 0;
  FILE_BASE* backup = ksFileOpen("\\BOOT.KSB", KSFILE_READ | layer, pi, nullptr);
  if (!backup) {
    // Without a backup the Windows program did not replace BOOT.INI: nothing to undo.
    dprintf("\nntQuickBootRestore: no backup boot.ini (boot.ksb); nothing to restore.");
    dprintf("\nntQuickBootRestore complete (ksRet == %lu)", 0ul);
    return 0;
  }
  uint64_t size = 0;
  uint8_t* data = nullptr;
  uint32_t got = 0;
  rc = ksFileSize(backup, &size);
  if (rc == 0 && size > kMaxBootIniBytes) rc = KSERR_FILE_SIZE;
  if (rc == 0 && size > 0) {
    void* block = nullptr;
    rc = ksGetMemory(static_cast<uint32_t>(size) + 1, &block);
    data = static_cast<uint8_t*>(block);
    if (rc == 0) rc = ksFileRead(backup, data, static_cast<uint32_t>(size), &got);
    if (rc == 0 && got != size) rc = KSERR_FILE_READ;
    if (rc != 0)
      dprintf("\nntQuickBootRestore: Error %lu reading the original boot.ini.", static_cast<unsigned long>(rc));
  }
  ksFileClose(backup);
  delete backup;

  if (rc == 0 && size > 0) {
    // Its size is set after the write, so that a longer quick-boot file
    // leaves no tail behind.
    FILE_BASE* ini = ksFileOpen("\\BOOT.INI", KSFILE_READ_WRITE | layer, pi, nullptr);
    if (!ini) ini = ksFileOpen("\\BOOT.INI", KSFILE_CREATE_NEW | layer, pi, nullptr);
    if (!ini) {
      rc = KSERR_FILE_OPEN;
      dprintf("\nntQuickBootRestore: Error %lu opening the boot.ini.", static_cast<unsigned long>(rc));
    } else {
      uint32_t put = 0;
      rc = ksFileSeek(ini, 0, KSFILE_SEEK_SET);
      if (rc == 0) rc = ksFileWrite(ini, data, got, &put);
      if (rc == 0 && put != got) rc = KSERR_FILE_SHORT_WRITE;
      if (rc == 0) rc = ksFileSetSize(ini, got);
      const int closeRc = ksFileClose(ini);
      if (rc == 0) rc = closeRc;
      delete ini;
    }
  }
  if (data) {
    void* block = data;
    ksFreeMemory(&block);
  }
  dprintf("\nntQuickBootRestore complete (ksRet == %lu)", static_cast<unsigned long>(rc));
  return rc;
}

uint32_t ntReadMbrDiskSignature(disk_info_tag* disk) {
  uint32_t signature = 0;
  SectorBuf buf;
  if (disk && buf) {
    if (phyRead(disk, 0, buf.get(), 1) == 0) signature = get_le32(buf.get(), PT_DISK_SIGNATURE_OFS);
  }
  dprintf("\nntReadMbrDiskSignature ... (Physical Disk %lu, Signature 0x%x)",
          static_cast<unsigned long>(disk ? disk->usDiskNum : 0), signature);
  return signature;
}
