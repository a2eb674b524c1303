// Engine start, stop and restart, and the small services around them.
#include "engine/core/kernel/ksengine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/core/disks/enbtman.h"
#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/ksfind.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/ksfsreg.h"
#include "engine/core/disks/kslegal.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/kspref.h"
#include "engine/core/kernel/ksswitch.h"

int gWindowsRunning = 1;
int gDesqViewRunning = 0;
int gDosShellRunning = 0;
EN_HOOK_FN enBeforePreferencesForTesting = nullptr;

namespace {

bool Present(const char* name) {
  const char* arg = nullptr;
  return ksCheckForSwitch(name, &arg, 0) == 0 && arg != nullptr;
}

bool HasLetter(const partition_info_tag* pi) {
  const char c = pi->cDriveLetter;
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int Complete(const char* name, int ret) {
  dprintf("\n%s complete (ksRet == %lu)", name, static_cast<unsigned long>(static_cast<uint32_t>(ret)));
  return ret;
}

// Takes the free-space figures, the file count and the label of the
// record's file system into one record; a failure of the query marks only
// this record unreadable.  Where the file system's driver record cannot tell
// ("not available"), the record is left as it is: it is not marked
// unreadable, which would take its operations away.
void TakeVolumeFigures(partition_info_tag* pi) {
  uint32_t free = 0, files = pi->ulFiles;
  const int rc = ksFsFreeSects(pi, &free, &files);
  if (rc == FSD_NOT_AVAILABLE) return;
  // A volume of a newer version is sound, only not ours to change.
  if (rc == KSERR_FAT_VERSION) {
    pi->ulFlags |= PI_NOT_SUPPORTED;
    return;
  }
  if (rc != 0) {
    pi->ulFlags |= PI_UNREADABLE;
    return;
  }
  pi->ulFree = std::min(free, pi->ulSize);
  pi->ulUsed = pi->ulSize - pi->ulFree;
  pi->ulFiles = files;
  char label[sizeof pi->szLabel] = {};
  if (ksFsReadLabel(pi, label, sizeof label) == 0) {
    label[sizeof label - 1] = '\0';
    std::memcpy(pi->szLabel, label, sizeof label);
  }
}

void LogReportRow(const partition_info_tag* pi) {
  // ":" when the OS reports the letter or there is none, "?" for a letter the
  // OS does not know about.
  const char mark = (!HasLetter(pi) || (pi->ulFlags & PI_OS_LETTER)) ? ':' : '?';
  char label[sizeof pi->szLabel];
  std::memcpy(label, pi->szLabel, sizeof label);
  label[sizeof label - 1] = '\0';
  char bmName[sizeof pi->szBmName];
  std::memcpy(bmName, pi->szBmName, sizeof bmName);
  bmName[sizeof bmName - 1] = '\0';
  dprintf("%c%c%-12s%-16s%08X %-8s %02X", pi->cDriveLetter, mark, label, PtName(pi, 1), pi->ulSerial, bmName,
          pi->ucBmBootable);
  dprintf("%8lu%8lu\n", static_cast<unsigned long>(pi->ulUsed), static_cast<unsigned long>(pi->ulFree));
}

}  // namespace

int enStartEngine(uint32_t flags, char* cmdLine, int argc, char** argv, uint32_t* status) {
  // Without the unsplit bit the caller's table (if any) is used as it is.
  int ret = ksSetCommandLine(flags, cmdLine, argc, argv);
  if (ret != 0) {
    dprintf("\nenStartEngine: the command line cannot be split (ksRet == %lu)", static_cast<unsigned long>(ret));
    return ret;
  }

  const char* dbg = nullptr;
  if (ksCheckForSwitch("DBG", &dbg, 0) == 0 && dbg) ksEnableDebugMessages(dbg);
  if (Present("UVM")) gulMemFlags |= KSMEM_UVM;

  dprintf("\nenStartEngine (command line: %s) ...", gpcCmdLine ? gpcCmdLine : "");
  if (status) *status = 0;

  gWindowsRunning = 1;
  gDesqViewRunning = 0;
  gDosShellRunning = 0;

  // CBS wins over NBS, whatever their order.
  gNeverTestBadSects = Present("NBS") ? 1 : 0;
  gAlwaysTestBadSects = 0;
  if (Present("CBS")) {
    gAlwaysTestBadSects = 1;
    gNeverTestBadSects = 0;
  }

  ksRegisterFileSystems();
  ret = ksLibOpen();
  if (ret == 0) ret = enInitializeEngine();
  if (ret == 0) {
    delete gPrefs;
    if (enBeforePreferencesForTesting) enBeforePreferencesForTesting();
    gPrefs = new PREFERENCES();
    // Without its preferences the engine would run with no bad-sector rules
    // at all: the start fails rather than go on half-made.
    if (!gPrefs) ret = KSERR_NO_MEMORY;
    if (status) *status = 0;
  }
  return Complete("enStartEngine", ret);
}

int enStopEngine() {
  dprintf("\nenStopEngine ...");
  const int ret = ksLibClose();
  ksReleaseCommandLine();
  delete gPrefs;
  gPrefs = nullptr;
  Complete("enStopEngine", ret);
  ksDisableDebugMessages();
  return ret;
}

int enInitializeEngine() {
  BOOT_MANAGER* bm = new BOOT_MANAGER();
  if (!bm) return KSERR_NO_MEMORY;
  dprintf("\nenInitializeEngine ...");
  bm->Init();

  disk_info_tag* disks = nullptr;
  int ret = ksGetDiskInfo(&disks);
  int diskCount = 0;
  for (disk_info_tag* d = disks; ret == 0 && d && diskCount < KS_MAX_DISKS; d = d->pNext, ++diskCount) {
    for (partition_info_tag* pi : Records(d)) {
      ret = bm->GetPartName(pi, pi->szBmName, &pi->ucBmBootable);
      if (ret != 0) break;
      pi->szBmName[sizeof pi->szBmName - 1] = '\0';
      StripTrailingSpaces(pi->szBmName);
    }
  }

  // A partition an operation left typed 0x3C is finished or undone where its
  // records on disk say enough; otherwise it is named here and left alone.
  // A program that keeps the table checks' findings only looks at the disks:
  // such a partition is shown as found.
  diskCount = 0;
  for (disk_info_tag* d = disks; ret == 0 && !ksFindingSink() && d && diskCount < KS_MAX_DISKS;
       d = d->pNext, ++diskCount) {
    for (partition_info_tag* pi : Records(d)) {
      if (pi->ucType != 0x3C) continue;
      const int r = ksFsResumeInterrupted(pi, 0);
      if (r == 0) {
        dprintf("\nenInitializeEngine: the interrupted operation on the partition at %lu of disk %u was completed",
                static_cast<unsigned long>(pi->ulStart), static_cast<unsigned>(d->usDiskNum));
      } else if (r != FSD_NOT_AVAILABLE) {
        const KSERR_ENTRY* e = ksErrEntry(r);
        dprintf("\nenInitializeEngine: the partition at %lu of disk %u: %s (%d)", static_cast<unsigned long>(pi->ulStart),
                static_cast<unsigned>(d->usDiskNum), e && e->text ? e->text : "", r);
      }
    }
  }

  if (ret == 0) {
    // Marks the default entry's records; a machine without a Boot Manager has none.
    partition_info_tag* def = nullptr;
    bm->GetBootManagerDefault(&def);

    dprintf("\n==================================================================\n");
    dprintf(
        "Volume        Partition       Serial   BootManager Used    Free\n"
        "Letter:Label  Type            Number   Name   Flag Sectors Sectors\n"
        "------------- --------------- -------- -------- -- ------- -------\n");
    diskCount = 0;
    for (disk_info_tag* d = disks; d && diskCount < KS_MAX_DISKS; d = d->pNext, ++diskCount) {
      for (partition_info_tag* pi : Records(d)) {
        TakeVolumeFigures(pi);
        ksLegalOps(pi);
        LogReportRow(pi);
      }
    }
  }

  delete bm;
  return Complete("enInitializeEngine", ret);
}

int enGetDiskInfo(disk_info_tag** disk) { return ksGetDiskInfo(disk); }

int enReboot(const char* message) {
  dprintf("\nenReboot ...");
  if (Present("NRB")) return 0;
  enSetInRebootProcess(1);
  return ksReboot(message);
}

uint32_t enRoundSize(const partition_info_tag* pi, uint32_t value, int mode) {
  if (!pi) return value;
  return ksRoundSize(pi->ulToNextCyl, pi->ulCylSects, value, mode);
}

int enIsLogical(const partition_info_tag* pi) {
  if (!pi) return 0;
  return IsLogical(pi) && pi->ucFsType != FS_EXTENDED && pi->ucFsType != FS_EPBR ? 1 : 0;
}

const char* ksID(const partition_info_tag* pi) {
  // A letter, two characters and a label of at most 255.
  static char s_id[sizeof(partition_info_tag::szLabel) + 8];
  if (!pi) {
    std::snprintf(s_id, sizeof s_id, "no partition");
    return s_id;
  }
  char label[sizeof pi->szLabel];
  std::memcpy(label, pi->szLabel, sizeof label);
  label[sizeof label - 1] = '\0';
  if (HasLetter(pi) || label[0])
    std::snprintf(s_id, sizeof s_id, "%c:%s", pi->cDriveLetter, label);
  else
    std::snprintf(s_id, sizeof s_id, "partition at %lu", static_cast<unsigned long>(pi->ulStart));
  return s_id;
}
