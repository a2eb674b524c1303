// Engine pieces of the Windows build.
#include "winlayer/engine/wengine.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "engine/core/disks/kslib.h"
#include "engine/core/files/ksfile.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksengine.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/os/ntdiskinfo.h"
#include "engine/core/os/oslayer.h"
#include "engine/core/os/ntstage.h"
#include "engine/core/ops/enops.h"
#include "engine/fs/fat/fatea.h"
#include "engine/fs/fat/fatlimits.h"
#include "engine/fs/fat/fatvol.h"
#include "engine/core/files/cpcvt.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/fs/ntfs/ntfsvol.h"

namespace {

uint64_t CeilDiv(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : 0; }

}  // namespace

const char* enGetPtName(partition_info_tag* pi) { return pi ? PtName(pi, 0) : ""; }

char* ExtractRevisionNumber(const char* source, char* dest) {
  if (!dest) return dest;
  *dest = '\0';
  if (!source) return dest;
  const char* colon = std::strchr(source, ':');
  const char* dollar = colon ? std::strchr(colon + 1, '$') : nullptr;
  if (!dollar) return dest;
  const size_t n = static_cast<size_t>(dollar - colon - 1);
  std::memcpy(dest, colon + 1, n);
  dest[n] = '\0';
  return dest + n;
}

uint32_t ext2EstimateNewVolumeSects(uint32_t sects, uint32_t sectsPerBlock, uint32_t files) {
  const uint64_t b = sectsPerBlock ? sectsPerBlock : 2;
  const uint64_t N = sects / b;
  const uint64_t G = b * 4096;
  uint64_t n = N;
  // Each round drops the last group, so the rounds are bounded by the groups.
  for (int round = 0; round < 1 << 20; ++round) {
    const uint64_t g = CeilDiv(n, G);
    if (g == 0) return 0xFFFFFFFFu;
    const uint64_t d = CeilDiv(g, 16 * b);
    uint64_t i = CeilDiv((n * b) / 8, g);
    if (i > G) i = G;
    const uint64_t t1 = CeilDiv(i * 128, 512 * b);
    const uint64_t i2 = (t1 * b * 4) & ~uint64_t{7};
    const uint64_t t = CeilDiv(i2 * 128, 512 * b);
    const uint64_t o = d + t + 3;
    const uint64_t r = n % G;
    if (g == 1 && r != 0 && o > r) return 0xFFFFFFFFu;
    if (r != 0 && r < o + 50) {
      n -= r;
      continue;
    }
    const uint64_t result = b * (g * o + (N - n) + (uint64_t{files} + 27) / 2);
    return result > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(result);
  }
  return 0xFFFFFFFFu;
}

uint32_t ntfsEstimateNewVolumeSects(uint32_t sects, uint32_t sectsPerClust, uint32_t files) {
  const uint64_t c = sectsPerClust ? sectsPerClust : ntfsDefaultSPC(sects);
  if (c == 0) return 0xFFFFFFFFu;
  const uint64_t bitmap = CeilDiv(sects, c * 4096);
  const uint64_t log = ntfsLogFileSize(uint64_t{sects} * 512) / 512;
  const uint64_t v = bitmap + log + 3 * uint64_t{files} + 408;
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

int ntfsGetFrsFileName(partition_info_tag* pi, uint32_t frsNumber, char** name) {
  if (!pi || pi->ucFsType != FS_NTFS || !name) return KSERR_BAD_ARGUMENT;
  *name = nullptr;
  // A mounted volume is used as it is; otherwise one is made for the call.
  auto* vol = dynamic_cast<NTFS_VOLUME*>(pi->pVolume);
  NTFS_VOLUME* own = nullptr;
  if (!vol) {
    own = new NTFS_VOLUME(pi);
    if (!own) return KSERR_NO_MEMORY;
    // Reading a record needs no lock.
    if (int rc = own->bound ? own->Init(0, 0, 0) : KSERR_VOLUME_IN_USE) {
      delete own;
      return rc;
    }
    vol = own;
  }
  NTFS_FRS* frs = nullptr;
  NTFS_ATTRIBUTE* attr = nullptr;
  int rc = vol->OpenFrsAndAttribute(frsNumber, 0x30, 0, nullptr, &frs, &attr);
  if (rc == 0) {
    uint32_t len = 0;
    const uint8_t* data = attr ? attr->GetResidentAttrData(&len) : nullptr;
    if (!data) {
      rc = KSERR_NTFS_MUST_BE_RESIDENT;
    } else {
      // The name's length in characters at byte 64, its UTF-16 units from 66;
      // only what the attribute's data holds is read.
      uint32_t chars = len > 64 ? data[64] : 0;
      if (len < 66) chars = 0;
      else if (chars > (len - 66) / 2) chars = (len - 66) / 2;
      uint16_t units[256] = {};
      for (uint32_t i = 0; i < chars; ++i) units[i] = get_le16(data, 66 + 2 * i);
      void* block = nullptr;
      if (ksGetMemory(256, &block) != 0 || !block) {
        rc = KSERR_NO_MEMORY;
      } else {
        char* text = static_cast<char*>(block);
        std::memset(text, 0, 256);
        cpcvt(CP_WIN, text, CP_UNICODE, units, 255);
        *name = text;
      }
    }
    vol->CloseFrsAndAttribute(&frs, &attr);
  }
  if (own) {
    own->UnInit();
    delete own;
  }
  return rc;
}

uint32_t HpfsEstimateNewVolumeSects(uint32_t sects, uint32_t files) {
  const uint64_t v = ((uint64_t{sects} + 0x3FFF) / 0x4000) * 4 + files + 20;
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

partition_info_tag* ksFindPartByDL(char letter) {
  disk_info_tag* disk = nullptr;
  if (ksGetDiskInfo(&disk) != 0) return nullptr;
  const int want = std::toupper(static_cast<unsigned char>(letter));
  int guardDisks = 0;
  for (disk_info_tag* d = disk; d && guardDisks < KS_MAX_DISKS; d = d->pNext, ++guardDisks) {
    int guard = 0;
    for (partition_info_tag* pi = d->piFirst; pi && guard < 100000; pi = pi->piNext, ++guard)
      if (std::toupper(static_cast<unsigned char>(pi->cDriveLetter)) == want && pi->cDriveLetter != '*') return pi;
  }
  return nullptr;
}

int ksFileGetAttributes(const char* path, uint32_t* attributes, partition_info_tag* pi) {
  if (!path || !attributes) return KSERR_BAD_ARGUMENT;
  FILE_BASE* f = ksFileOpen(path, KSFILE_NO_OPEN, pi, nullptr);
  if (!f) return KSERR_FILE_GET_ATTRIBUTES;
  const int rc = f->GetAttributes(attributes);
  ksFileClose(f);
  delete f;
  return rc;
}

int ksFileSetAttributes(const char* path, uint32_t attributes, partition_info_tag* pi) {
  if (!path) return KSERR_BAD_ARGUMENT;
  FILE_BASE* f = ksFileOpen(path, KSFILE_NO_OPEN, pi, nullptr);
  if (!f) return KSERR_FILE_SET_ATTRIBUTES;
  const int rc = f->SetAttributes(attributes);
  ksFileClose(f);
  delete f;
  return rc;
}

uint64_t ntfsPosixToNtTime(uint64_t seconds) { return seconds * 10000000ull + KS_POSIX_TO_NT_OFFSET; }

uint64_t ntfsGetCurrentTime() { return ntfsPosixToNtTime(static_cast<uint64_t>(std::time(nullptr))); }

int enStopEngineWindows() {
  // Before the batch has run, only the live layout may be written: the swap
  // to "VirtualInfo" is the boot-time program's, after a run without error.
  const int saved = nt2ndRebootNeededFlag;
  nt2ndRebootNeededFlag = 0;
  // Closing writes nothing the user did not ask for: a disk without a
  // signature keeps its MBR as it is.
  const int rc = ntDiskInfoRebuild(0);
  nt2ndRebootNeededFlag = saved;
  if (rc != 0) dprintf("enStopEngine: error %lu writing HKLMSYSTEMDISK\n", static_cast<unsigned long>(rc));
  return enStopEngine();
}

KSBatchResizeRoot::KSBatchResizeRoot(const UNIQUE_PARTITION_ID& id, uint32_t rootEntries)
    : KSBatchOperation(id), ulRootEntries(rootEntries) {
  sOpType = KSB_RESIZE_ROOT;
}

int KSBatchResizeRoot::WriteOp(HANDLE file, int endOfLine) {
  int rc = KSBatchOperation::WriteOp(file, 0);
  if (rc != 0) return rc;
  char text[32];
  const int n = std::snprintf(text, sizeof text, " %lu%s", static_cast<unsigned long>(ulRootEntries),
                              endOfLine ? "\r\n" : "");
  return ksBatchWriteText(file, text, static_cast<uint32_t>(n));
}

int KSBatchResizeRoot::ExecuteOp(uint16_t, uint16_t, int* reboot) {
  if (reboot) *reboot = 0;
  return 0;
}

namespace {

// The first step of both FAT resize entries on the mounted volume: its FAT
// writes are held when "EA DATA. SF" is missing, released when it is there.
// 0, or the look-up's other error.
int ChooseFatHold(FAT_VOLUME* vol, const char* who) {
  int rc = vol->OpenEA();
  if (rc == KSERR_FAT_FILE_NOT_FOUND) {
    vol->fatWritesHeld = 1;
    rc = 0;
  } else if (rc == 0) {
    vol->fatWritesHeld = 0;
  }
  dprintf("\n%s: FAT writes %s (ksRet == %lu)", who, vol->fatWritesHeld ? "held" : "not held",
          static_cast<unsigned long>(rc));
  return rc;
}

// The FAT volume of a FAT or FAT32 partition, mounted and its hold chosen:
// 0; 4, or 1 for a partition that is not FAT; the mount's or look-up's error.
int MountWithHold(partition_info_tag* pi, const char* who, std::unique_ptr<FAT_VOLUME>* vol) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  if (pi->ucFsType != FS_FAT && pi->ucFsType != FS_FAT32) return KSERR_NOT_APPLICABLE;
  vol->reset(new FAT_VOLUME(pi));
  if (!*vol) return KSERR_NO_MEMORY;
  const int rc = (*vol)->Init();
  return rc != 0 ? rc : ChooseFatHold(vol->get(), who);
}

}  // namespace

int enNoFailResize(partition_info_tag* pi, PARTITION_LIMITS* limits, uint32_t mode) {
  if (!pi || !limits) return KSERR_BAD_ARGUMENT;
  FAT_LIMITS* plan = dynamic_cast<FAT_LIMITS*>(limits);
  if (!plan && (pi->ucFsType == FS_FAT || pi->ucFsType == FS_FAT32)) return KSERR_BAD_ARGUMENT;
  std::unique_ptr<FAT_VOLUME> vol;
  const int rc = MountWithHold(pi, "enNoFailResize", &vol);
  if (rc != 0) return rc;
  // The resize works on this volume, mounted on the partition for the whole
  // run, so that the hold reaches the geometry change.  Each step of the
  // change starts from the volume as the disk holds it then.
  return enResizeWith(pi, limits, mode, [&](PARTITION_LIMITS*, uint32_t m) {
    const int r = vol->Init();
    return r != 0 ? r : vol->ChangeGeometry(plan, static_cast<int>(m & 1));
  });
}

int enGetNoFailResizeLimits(partition_info_tag* pi, uint32_t* minSize, uint32_t* maxSize) {
  if (!minSize || !maxSize) return KSERR_BAD_ARGUMENT;
  *minSize = *maxSize = 0;
  std::unique_ptr<FAT_VOLUME> vol;
  const int rc = MountWithHold(pi, "enGetNoFailResizeLimits", &vol);
  if (rc != 0) return rc;
  vol.reset();
  return ksFsResizeLimits(pi, minSize, maxSize);
}
