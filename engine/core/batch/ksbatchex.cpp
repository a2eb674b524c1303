// The batch executor: the layout check, the run of the operations under one
// progress scale, and the processed mark put in front of the batch file.
#include <cstdio>
#include <cstring>

#include "engine/core/batch/ksbatch.h"
#include "engine/core/batch/ksbatchops.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/files/ksfile.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/os/osdevice.h"
#include "engine/core/kernel/progress.h"

namespace {

// Bounds for walking lists that a corrupt state could make endless.
constexpr uint32_t kMaxRecords = 1u << 20;
constexpr uint32_t kMaxDisks = 1u << 10;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The partition whose drive letter is `letter`, over all disks; null when none.
partition_info_tag* PartitionOfLetter(char letter) {
  disk_info_tag* d = nullptr;
  if (ksGetDiskInfo(&d) != 0) return nullptr;
  for (uint32_t n = 0; d && n < kMaxDisks; d = d->pNext, ++n)
    for (partition_info_tag* pi : Records(d))
      if (pi->ucFsType != FS_FREE && IsLetter(pi->cDriveLetter) && Upper(pi->cDriveLetter) == letter) return pi;
  return nullptr;
}

// Opens the batch file for the processed mark: on the Windows partition, or
// on the partition of the path's own drive letter when the path names another
// (a mark must never go into a namesake file on the Windows partition).  The
// engine's own file layer is asked for when it serves the partition's file
// system; otherwise NT's layer opens the file through its drive letter.
// 0, 601 (no name, no Windows partition) or 301.
int OpenBatchFileForTag(FILE_BASE** out) {
  *out = nullptr;
  char path[300];
  GetBatchFileName(path, sizeof path);
  if (path[0] == '\0') {
    dprintf("\nUnable to get the batch file name.");
    return KSERR_BATCH_WRITE;
  }
  partition_info_tag* win = GetWindowsPartition();
  if (!win) {
    dprintf("\nUnable to identify the Windows Partition.  FATAL ERROR");
    return KSERR_BATCH_WRITE;
  }
  partition_info_tag* target = win;
  if (IsLetter(path[0]) && path[1] == ':') {
    const char letter = Upper(path[0]);
    if (!IsLetter(win->cDriveLetter) || Upper(win->cDriveLetter) != letter) target = PartitionOfLetter(letter);
  }
  uint32_t mode = KSFILE_READ_WRITE;
  if (target && ksHasEngineFileLayer(target->ucFsType)) mode |= KSFILE_ENGINE_LAYER;
  FILE_BASE* f = ksFileOpen(path, mode, target, nullptr);
  if (!f && (mode & KSFILE_ENGINE_LAYER)) {
    // The volume cannot be ours alone while the system runs from it (a
    // Windows program's live run): the system's own view of the file then.
    dprintf("\nThe batch file's volume cannot be locked; marking it through the system.");
    f = ksFileOpen(path, KSFILE_READ_WRITE, nullptr, nullptr);
  }
  if (!f) {
    dprintf("\nUnable to open the batch file to be tagged.");
    return KSERR_FILE_CANT_OPEN;
  }
  *out = f;
  return 0;
}

// A disk whose list is the single record that an unreadable sector 0 leaves.
bool MbrUnreadable(const disk_info_tag* d) {
  return (d->ulFlags & DISK_BAD_MBR) && d->piFirst && d->piFirst->ucFsType == FS_BAD_MBR &&
         d->piFirst->ulEpbrSect == KSERR_PT_MBR_UNREADABLE;
}

// Shows a line of the executor's own on the console (and in the log).
void ShowLine(const char* text) {
  dprintf("\n%s", text);
  if (ksShowStr) {
    ksShowStr("\n");
    ksShowStr(text);
    ksShowStr("\n");
  }
}

}  // namespace

void KSBatchMgrExec::ReportMarkFailure(const char* who, int code) {
  dprintf("\n%s: the batch file could not be marked as processed (error %d).\n", who, code);
  if (G_pErrorList) G_pErrorList->LogError(code, KSERR_SEV_FATAL);
}

KSBatchMgrExec::~KSBatchMgrExec() {
  PurgeLists();
  if (pszWinDir) {
    void* p = pszWinDir;
    ksFreeMemory(&p);
    pszWinDir = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Layout check.

int KSBatchMgrExec::CheckDiskConfig() {
  dprintf("\nCheckDiskConfig ...");
  disk_info_tag* d = nullptr;
  int rc = ksGetDiskInfo(&d);
  if (rc != 0) return rc;
  DiskConfigCheck* dc = pDcHead;
  uint32_t n = 0;
  for (; d; d = d->pNext) {
    if (MbrUnreadable(d)) {
      // A disk whose first sector cannot be read says nothing about its
      // layout: its operations fail on their own, the others still run.
      dprintf("DEBUG: Drive %d: the MBR cannot be read; its snapshot lines are not compared\n", d->usDiskNum);
      while (dc && (dc->ucFsType == FS_FREE || dc->usDiskNum == d->usDiskNum)) dc = dc->pNext;
      continue;
    }
    for (partition_info_tag* pi : Records(d)) {
      if (++n > kMaxRecords) return KSERR_BATCH_CONFIG_CHANGED;
      if (pi->ucFsType == FS_FREE) continue;
      while (dc && dc->ucFsType == FS_FREE) dc = dc->pNext;
      if (!dc) {
        dprintf("DEBUG: Drives or partitions have been detected that were not present when batch file was created.\n");
        return KSERR_BATCH_CONFIG_CHANGED;
      }
      if (d->usDiskNum != dc->usDiskNum) {
        dprintf("DEBUG: di->Dn != GetDriveID()\n");
        return KSERR_BATCH_CONFIG_CHANGED;
      }
      const char* what = nullptr;
      if (pi->ulStart != dc->ulStartSect)
        what = "DEBUG: Start Sects don't match\n";
      else if (pi->ulSize != dc->ulNumSects)
        what = "DEBUG: Num Sects don't match\n";
      else if (pi->ucType != dc->ucPartType)
        what = "DEBUG: Partition types don't match\n";
      else if (pi->ucFsType != dc->ucFsType)
        what = "DEBUG: FSTypes don't match\n";
      if (what) {
        dprintf("DEBUG: Drive di->Dn = %d\n", d->usDiskNum);
        dprintf("DEBUG: dg Drive     = %d\n", dc->usDiskNum);
        dprintf("DEBUG: pi partion start %d\n", static_cast<int>(pi->ulStart));
        dprintf("DEBUG: dg partion start %d\n", static_cast<int>(dc->ulStartSect));
        dprintf("DEBUG: pi partion num sects %d\n", static_cast<int>(pi->ulSize));
        dprintf("DEBUG: dg partion num sects %d\n", static_cast<int>(dc->ulNumSects));
        dprintf("DEBUG: pi partion type %c\n", static_cast<char>('0' + pi->ucType));
        dprintf("DEBUG: dg partion type %c\n", static_cast<char>('0' + dc->ucPartType));
        dprintf("DEBUG: pi partion FSType %c\n", static_cast<char>('0' + pi->ucFsType));
        dprintf("DEBUG: dg partion FSType %c\n", static_cast<char>('0' + dc->ucFsType));
        dprintf("%s", what);
        return KSERR_BATCH_CONFIG_CHANGED;
      }
      dc = dc->pNext;
    }
  }
  while (dc && dc->ucFsType == FS_FREE) dc = dc->pNext;
  if (dc) {
    dprintf("DEBUG: some Disk Config struct remaining that is not FS_FREE\n");
    return KSERR_BATCH_CONFIG_CHANGED;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// A run cut off by a restart.

int KSBatchMgrExec::FindResumePoint() {
  dprintf("\nFindResumePoint ...");
  const uint16_t count = GetOperationCount();
  // The operations done must be a prefix of the list: the last one done ends
  // it, and those that cannot tell (kEither) count with the ones around them.
  uint16_t lastDone = 0, i = 0;
  KSBATCH_DONE next = KSBATCH_DONE::kNotDone;
  const char* nextName = "";
  for (KSBatchOperation* op = pOpHead; op && i < count; op = op->pNext) {
    ++i;
    const KSBATCH_DONE st = op->DoneState();
    dprintf("\nFindResumePoint: operation %u (%s): %d", i, ksBatchKeyword(op->GetOperationType()), static_cast<int>(st));
    if (st == KSBATCH_DONE::kDone) {
      lastDone = i;
      continue;
    }
    if (st == KSBATCH_DONE::kEither) continue;
    break;
  }
  i = 0;
  for (KSBatchOperation* op = pOpHead; op && i < count; op = op->pNext) {
    if (++i != lastDone + 1) continue;
    next = op->DoneState();
    nextName = ksBatchKeyword(op->GetOperationType());
  }
  char text[200];
  if (lastDone == 0) {
    dprintf("\nFindResumePoint: no operation was carried out; the layout changed otherwise.");
    return KSERR_BATCH_CONFIG_CHANGED;
  }
  if (lastDone < count && next == KSBATCH_DONE::kNeither) {
    usResumeAt = static_cast<uint16_t>(lastDone + 1);
    std::snprintf(text, sizeof text, "Operation %u of %u (%s) was cut off by a restart before it ended.",
                  static_cast<unsigned>(lastDone + 1), static_cast<unsigned>(count), nextName);
    ShowLine(text);
    ShowLine("No operation is run again; the disks stay as the restart left them.");
    const int mark = TagBatchFileProcessed(text);
    if (mark != 0) ReportMarkFailure("FindResumePoint", mark);
    return KSERR_BATCH_CONFIG_CHANGED;
  }
  usResumeAt = static_cast<uint16_t>(lastDone + 1);
  if (lastDone == 1)
    std::snprintf(text, sizeof text, "Operation 1 of %u was carried out before a restart; it is not run again.",
                  static_cast<unsigned>(count));
  else
    std::snprintf(text, sizeof text, "Operations 1 to %u of %u were carried out before a restart; they are not run again.",
                  static_cast<unsigned>(lastDone), static_cast<unsigned>(count));
  ShowLine(text);
  return 0;
}

// ---------------------------------------------------------------------------
// Running.

uint16_t KSBatchMgrExec::GetOperationCount() const {
  uint32_t n = 0;
  for (const KSBatchOperation* op = pOpHead; op && n < 0xFFFF; op = op->pNext) ++n;
  return static_cast<uint16_t>(n);
}

int KSBatchMgrExec::ProbeBatchFileForTag() {
  FILE_BASE* f = nullptr;
  int rc = OpenBatchFileForTag(&f);
  if (rc != 0) return rc;
  // Opening proves little on a full volume: the mark makes the file longer.
  // Grow it by the longest mark and cut it back.  The bytes are line ends, so
  // that a file left grown (a power cut in between) still reads the same.
  constexpr uint32_t kLongestMark = KSBATCH_PROCESSED_LEN + 1 + KSBATCH_MARK_MESSAGE_CUT + 2;
  char pad[kLongestMark + 1];
  for (uint32_t i = 0; i < kLongestMark; i += 2) {
    pad[i] = '\r';
    pad[i + 1] = '\n';
  }
  uint64_t size = 0;
  rc = ksFileSize(f, &size);
  if (rc == 0) rc = ksFileSeek(f, static_cast<int64_t>(size), KSFILE_SEEK_SET);
  if (rc == 0) {
    uint32_t written = 0;
    rc = ksFileWrite(f, pad, kLongestMark, &written);
    if (rc == 0 && written != kLongestMark) rc = KSERR_FILE_SHORT_WRITE;
    // Cut back in every case: a write that got part of the way has grown it.
    const int cut = ksFileSetSize(f, size);
    if (rc == 0) rc = cut;
  }
  const int closed = ksFileClose(f);
  if (rc == 0) rc = closed;
  delete f;
  if (rc != 0) dprintf("\nProbeBatchFileForTag: the batch file cannot take the processed mark (error %d).", rc);
  return rc;
}

int KSBatchMgrExec::ExecuteList() {
  dprintf("\nExecuteList ...");
  const uint16_t count = GetOperationCount();
  // More operations than 16 bits can number would leave some out unseen.
  uint32_t listed = 0;
  for (const KSBatchOperation* op = pOpHead; op && listed <= 0xFFFF; op = op->pNext) ++listed;
  if (listed > 0xFFFF) {
    dprintf("ExecuteList: more than 65535 operations; none is run.\n");
    PurgeLists();
    return KSERR_BAD_ARGUMENT;
  }

  // A batch whose outcome cannot be recorded would run again at the next
  // start: nothing runs unless the mark can be written.
  int ret = ProbeBatchFileForTag();
  if (ret != 0) {
    dprintf("ExecuteList: the batch file cannot be marked as processed (error %d); no operation is run.\n", ret);
    PurgeLists();
    dprintf("\nExecuteList complete (ksRet == %lu)", static_cast<unsigned long>(ret));
    return ret;
  }

  uint32_t slice = 0;
  if (count > 0) {
    slice = 99u / count;
    if (slice < 1) slice = 1;
  }
  PROGRESS* progress = new PROGRESS(UIBRIDGE_CANCEL_ALLOWED);
  if (!progress) {
    PurgeLists();
    return KSERR_NO_MEMORY;
  }

  uint32_t i = 1;
  bool failed = false;
  for (KSBatchOperation* op = pOpHead; op && i <= count; op = op->pNext, ++i) {
    if (i < usResumeAt) continue;  // carried out before a restart
    const uint32_t lo = (i - 1) * slice < 99 ? (i - 1) * slice : 99;
    const uint32_t hi = i * slice < 99 ? i * slice : 99;
    progress->SetRange(lo, hi);
    int reboot = 0;
    ret = op->ExecuteOp(static_cast<uint16_t>(i), count, &reboot);
    if (reboot) ulConfigChanged = 1;
    if (ret != 0) {
      char message[96];
      std::snprintf(message, sizeof message, "Error %d executing operation %d of %d", ret, static_cast<int>(i),
                    static_cast<int>(count));
      dprintf("ExecuteList: %s", message);
      const int mark = TagBatchFileProcessed(message);
      if (mark != 0) ReportMarkFailure("ExecuteList", mark);
      failed = true;
      break;
    }
  }
  if (!failed && pfnBeforeSuccessMark) {
    // Unmarked until this is complete: a restart in between finds the work
    // still to do.
    ret = pfnBeforeSuccessMark();
    failed = ret != 0;
  }
  if (!failed) {
    ret = TagBatchFileProcessed(nullptr);
    if (ret == 0)
      ret = progress->Done();
    else
      ReportMarkFailure("ExecuteList", ret);
  }
  PurgeLists();
  delete progress;
  dprintf("\nExecuteList complete (ksRet == %lu)", static_cast<unsigned long>(ret));
  return ret;
}

int KSBatchMgrExec::PurgeLists() {
  uint32_t n = 0;
  while (pOpHead && n++ < kMaxRecords) {
    KSBatchOperation* next = pOpHead->pNext;
    delete pOpHead;
    pOpHead = next;
  }
  while (pDcHead && n++ < kMaxRecords) {
    DiskConfigCheck* next = pDcHead->pNext;
    delete pDcHead;
    pDcHead = next;
  }
  while (pLrHead && n++ < kMaxRecords) {
    KSBatchLettrune* next = pLrHead->pNext;
    delete pLrHead;
    pLrHead = next;
  }
  delete pLTCheck;
  pLTCheck = nullptr;
  pOpHead = pOpTail = nullptr;
  ulOpsListed = 0;
  pDcHead = pDcTail = nullptr;
  pLrHead = pLrTail = nullptr;
  return 0;
}

// ---------------------------------------------------------------------------
// The processed mark.

int KSBatchMgrExec::TagBatchFileProcessed(const char* message) {
  dprintf("\nTagBatchFileProcessed ... %s", message ? message : "");
  FILE_BASE* file = nullptr;
  int ret = OpenBatchFileForTag(&file);
  if (ret != 0) {
    dprintf("\nTagBatchFileProcessed complete (ksRet == %lu).", static_cast<unsigned long>(ret));
    return ret;
  }

  // "BATCH_FILE_PROCESSED <message>" CR LF; a message of 80 characters or
  // more is cut to 79.
  char mark[KSBATCH_PROCESSED_LEN + 1 + KSBATCH_MARK_MESSAGE_CUT + 3];
  size_t markLen = 0;
  std::memcpy(mark, KSBATCH_PROCESSED_WORD, KSBATCH_PROCESSED_LEN);
  markLen = KSBATCH_PROCESSED_LEN;
  mark[markLen++] = ' ';
  if (message) {
    size_t m = std::strlen(message);
    if (m + KSBATCH_PROCESSED_LEN >= 100) m = KSBATCH_MARK_MESSAGE_CUT;
    std::memcpy(mark + markLen, message, m);
    markLen += m;
  }
  mark[markLen++] = '\r';
  mark[markLen++] = '\n';

  uint64_t size = 0;
  void* block = nullptr;
  ret = ksFileSize(file, &size);
  if (ret == 0 && size > 0xFFFFFFFFull - markLen) ret = KSERR_NO_MEMORY;
  const uint32_t total = static_cast<uint32_t>(markLen + size);
  if (ret == 0 && (ksGetMemory(total, &block) != 0 || !block)) ret = KSERR_NO_MEMORY;
  if (ret == 0) {
    uint8_t* buf = static_cast<uint8_t*>(block);
    std::memcpy(buf, mark, markLen);
    // The old content goes whole behind the mark; a file that gives fewer
    // bytes than its size is not rewritten.
    uint32_t have = static_cast<uint32_t>(markLen);
    while (ret == 0 && have < total) {
      uint32_t got = 0;
      ret = ksFileRead(file, buf + have, total - have, &got);
      if (ret == 0 && got == 0) ret = KSERR_FILE_READ;
      have += got;
    }
    if (ret == 0) ret = ksFileSeek(file, 0, KSFILE_SEEK_SET);
    if (ret == 0) {
      uint32_t written = 0;
      ret = ksFileWrite(file, buf, total, &written);
      if (ret == 0 && written != total) ret = KSERR_FILE_SHORT_WRITE;
    }
  }
  if (block) ksFreeMemory(&block);
  // NT's file layer may carry a file's change to the volume only when it is
  // closed: a failing close is a failed mark.
  const int closed = ksFileClose(file);
  if (ret == 0) ret = closed;
  delete file;
  if (ret == 0) {
    ulTagged = 1;
    std::snprintf(szMarkWritten, sizeof szMarkWritten, "%.*s", static_cast<int>(markLen - KSBATCH_PROCESSED_LEN - 3),
                  mark + KSBATCH_PROCESSED_LEN + 1);
  }
  dprintf("\nTagBatchFileProcessed complete (ksRet == %lu).", static_cast<unsigned long>(ret));
  return ret;
}
