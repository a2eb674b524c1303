// The batch builder over the engine's batch operations and its plain file
// functions.
#include "winlayer/engine/ksbatchbuild.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "engine/core/disks/kslib.h"
#include "engine/core/files/ksfile.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksengine.h"
#include "engine/core/os/ntstage.h"
#include "platform/win32/win32api.h"

namespace {

using ul = unsigned long;

// Cuts the text to KSBATCH_MAX_LABEL bytes and ends it with a null, so szLabel must hold one byte
// more than that limit. ulSize is the length after the cut, without the null.
vollabel__tag LabelOf(const std::string& text) {
  vollabel__tag l{};
  const size_t n = text.size() < KSBATCH_MAX_LABEL ? text.size() : KSBATCH_MAX_LABEL;
  std::memcpy(l.szLabel, text.data(), n);
  l.szLabel[n] = '\0';
  l.ulSize = static_cast<uint32_t>(n);
  l.ulType = 0;
  return l;
}

bool HasLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

int WriteText(HANDLE f, const char* text) { return ksBatchWriteText(f, text, static_cast<uint32_t>(std::strlen(text))); }

// "WORD Version:4.0    FileCreated: MM/DD/YY HH:MM:SS" and an empty line.
std::string HeaderLines(const char* word) {
  // Each number is taken modulo 100 to keep two digits: the year 2024 prints as 24, and no value
  // can outgrow the 16-byte buffers.
  KS_DATE date{};
  KS_TIME time{};
  ksDateGet(&date);
  ksTimeGet(&time);
  char dateText[16], timeText[16];
  std::snprintf(dateText, sizeof dateText, "%02u/%02u/%02u", static_cast<unsigned>(date.ucMonth) % 100,
                static_cast<unsigned>(date.ucDay) % 100, static_cast<unsigned>(date.usYear % 100));
  std::snprintf(timeText, sizeof timeText, "%02u:%02u:%02u", static_cast<unsigned>(time.ucHour) % 100,
                static_cast<unsigned>(time.ucMinute) % 100, static_cast<unsigned>(time.ucSecond) % 100);
  char line[200];
  std::snprintf(line, sizeof line, "%s%s    %s %s %s\r\n\r\n", word, KSBATCH_VERSION, "FileCreated:", dateText,
                timeText);
  return line;
}

}  // namespace

KSBatchMgrBuild::~KSBatchMgrBuild() = default;

int KSBatchMgrBuild::StartEngine(uint32_t flags, char* cmdLine, int argc, char** argv, uint32_t* status) {
  // The converter is registered before the engine starts, so it is in place for whatever the start
  // itself runs.
  ksSetFatToNtfsConverter(ksStartFatToNtfsConverter);
  return enStartEngine(flags, cmdLine, argc, argv, status);
}

int KSBatchMgrBuild::StopEngine() { return enStopEngine(); }

// Appends to the queue and takes ownership: RemoveLastOperation() and Clear() delete what was
// added. Returns 1 for success and 0 for null, the reverse of the status codes elsewhere in this
// class.
int KSBatchMgrBuild::AddOperation(KSBatchOperation* op) {
  if (!op) return 0;
  // Cuts any old link, since the last operation must end the list for the walks below.
  op->pNext = nullptr;
  if (opLast)
    opLast->pNext = op;
  else
    opFirst = op;
  opLast = op;
  return 1;
}

// The list is linked forward only, so the operation before the last is found by walking from the
// front. Removing the sole operation leaves both ends null. The result is 0 in either case, so it
// tells nothing about whether something was removed.
int KSBatchMgrBuild::RemoveLastOperation() {
  if (!opFirst) return 0;
  KSBatchOperation* prev = nullptr;
  KSBatchOperation* p = opFirst;
  while (p->pNext) {
    prev = p;
    p = p->pNext;
  }
  if (prev)
    prev->pNext = nullptr;
  else
    opFirst = nullptr;
  opLast = prev;
  delete p;
  return 0;
}

uint32_t KSBatchMgrBuild::GetOperationCount() const {
  uint32_t n = 0;
  for (KSBatchOperation* p = opFirst; p; p = p->pNext) ++n;
  return n;
}

// Describes the partition as planned, including its planned letter and label; a null `id` is left
// alone.
void KSBatchMgrBuild::MakePartitionID(const PLANNED_PARTITION& p, UNIQUE_PARTITION_ID* id) const {
  if (!id) return;
  std::memset(id, 0, sizeof *id);
  id->usDiskNum = p.usDiskNum;
  id->ulPartClass = p.ulClass;
  id->ulStartSect = p.ulStartSect;
  // The end is exclusive, one past the last sector: a start of 63 with 100 sectors gives 163. The
  // add methods below compute their ends the same way, so the two can be compared.
  id->ulEndSect = p.ulStartSect + p.ulNumSects;
  id->ucPartType = p.ucPartType;
  id->ucFsType = p.ucFsType;
  id->label = LabelOf(p.label);
  id->cDriveLetter = p.cDriveLetter;
}

// Returns 1 when the partition can be locked or needs no lock. It looks at the letter the
// partition has now, in `pi`, not at the planned one; a partition that is not on the disk yet, or
// has no letter, passes.
int KSBatchMgrBuild::TestLock(const PLANNED_PARTITION& p) {
  if (!p.pi || !HasLetter(p.pi->cDriveLetter)) return 1;
  uint32_t h = 0;
  int ok = 0;
  // A test only: the system's lock, taken and given back; nothing is written.
  if (ksLogOpen(p.pi, &h) == 0) {
    ok = ksLogTestLock(h) == 0 ? 1 : 0;
    ksLogClose(h);
  }
  // A volume that cannot be opened counts like one that cannot be locked. The flag is only ever
  // raised here; Clear() leaves it as it is, so one refusal marks the builder from then on.
  if (!ok) {
    dprintf("\nKSBatchMgrBuild::TestLock: %c: cannot be locked; the queue needs a restart.", p.pi->cDriveLetter);
    ulRebootNeeded = 1;
  }
  return ok;
}

int KSBatchMgrBuild::MakePartitionIDAndTestLock(const PLANNED_PARTITION& p, UNIQUE_PARTITION_ID* id) {
  MakePartitionID(p, id);
  return TestLock(p);
}

int KSBatchMgrBuild::MakeConvertID(const PLANNED_PARTITION& p, UNIQUE_PARTITION_ID* id, uint8_t targetFsType) {
  MakePartitionID(p, id);
  // Windows' converter locks the FAT volume itself.
  if (p.ucFsType == FS_FAT && targetFsType == FS_NTFS) return 1;
  return TestLock(p);
}

// Queues one check for each partition, holding its present place and types. It appends, so a
// second call before Clear() would list the partitions twice.
int KSBatchMgrBuild::AddDiskConfigChecks() {
  disk_info_tag* disk = nullptr;
  const int rc = ksGetDiskInfo(&disk);
  if (rc != 0) return rc;
  int guardDisks = 0;
  // The counters bound both walks, so a list that loops back on itself still ends.
  for (disk_info_tag* d = disk; d && guardDisks < KS_MAX_DISKS; d = d->pNext, ++guardDisks) {
    int guard = 0;
    for (partition_info_tag* pi = d->piFirst; pi && guard < 100000; pi = pi->piNext, ++guard) {
      auto* c = new DiskConfigCheck(d->usDiskNum, pi->ulStart, pi->ulSize, pi->ucType, pi->ucFsType);
      if (!c) return KSERR_NO_MEMORY;
      if (cfgLast)
        cfgLast->pNext = c;
      else
        cfgFirst = c;
      cfgLast = c;
    }
  }
  return 0;
}

// Frees the four things the builder owns. Each link is read before its node is deleted, and the
// ends are set to null so the builder can be filled again.
void KSBatchMgrBuild::Clear() {
  for (KSBatchOperation* p = opFirst; p;) {
    KSBatchOperation* n = p->pNext;
    delete p;
    p = n;
  }
  opFirst = opLast = nullptr;
  for (DiskConfigCheck* c = cfgFirst; c;) {
    DiskConfigCheck* n = c->pNext;
    delete c;
    c = n;
  }
  cfgFirst = cfgLast = nullptr;
  for (KSBatchLettrune* l = lettFirst; l;) {
    KSBatchLettrune* n = l->pNext;
    delete l;
    l = n;
  }
  lettFirst = lettLast = nullptr;
  delete ltCheck;
  ltCheck = nullptr;
}

// Writes the header, the restart lines when needed, the disk checks, the operations and the
// lettrune entries, in that order. The queue is emptied after the body was tried, even when that
// failed, but survives a file that cannot be created or a failed head.
int KSBatchMgrBuild::WriteBatch(const char* path) {
  dprintf("\nKSBatchMgrBuild::WriteBatch ...");
  const std::string header = HeaderLines("VantorelBatch Version:");
  HANDLE f = path ? ksFileOpen(path, "wb") : nullptr;
  if (!f) {
    dprintf("\nKSBatchMgrBuild::WriteBatch: cannot create %s", path ? path : "(none)");
    return KSERR_BATCH_CREATE;
  }
  char line[600];
  int rc = WriteText(f, header.c_str());
  if (rc == 0 && nt2ndRebootNeeded()) {
    char winDir[260] = {};
    const uint32_t n = GetWindowsDirectory(winDir, sizeof winDir);
    // Windows returns the needed size when the buffer is too small, so a result above 260 means
    // nothing usable was stored; the line is then written with an empty directory.
    if (n == 0 || n > sizeof winDir) winDir[0] = '\0';
    std::snprintf(line, sizeof line, "%s %s%s\r\n", "WINDOWS_DIR", "WinDir:", winDir);
    rc = WriteText(f, line);
    if (rc == 0) {
      std::snprintf(line, sizeof line, "%s %s%d %s%lu %s%lu\r\n", "NEW_WINDOWS_PARTITION", "WinDrv:",
                    static_cast<int>(usWinDisk), "WinStartSect:", static_cast<ul>(ulWinStart), "WinNumSects:",
                    static_cast<ul>(ulWinNumSects));
      rc = WriteText(f, line);
    }
    if (rc == 0) rc = WriteText(f, "REBOOT_NEEDED\r\n\r\n");
  }
  // Any failure in the head becomes one write error, while failures further down keep their own
  // status.
  if (rc != 0) {
    ksFileClose(f);
    return KSERR_BATCH_WRITE;
  }
  for (DiskConfigCheck* c = cfgFirst; c && rc == 0; c = c->pNext) {
    std::snprintf(line, sizeof line, "%s %s%d, %s%lu, %s%lu, %s%d, %s%d\r\n", "DISK_CONFIG_CHECK", "Drv:",
                  static_cast<int>(c->usDiskNum), "OStrt:", static_cast<ul>(c->ulStartSect), "ONum:",
                  static_cast<ul>(c->ulNumSects), "OParTyp:", static_cast<int>(c->ucPartType), "OFSTyp:",
                  static_cast<int>(c->ucFsType));
    rc = WriteText(f, line);
  }
  if (rc == 0) rc = WriteText(f, "\r\n");
  // Operations go out in the order they were queued; the first failure ends this loop and skips
  // the ones after it.
  for (KSBatchOperation* p = opFirst; p && rc == 0; p = p->pNext) rc = p->WriteOp(f, 1);
  if (rc == 0) rc = WriteText(f, "\r\n");
  if (rc == 0 && ltCheck) rc = ltCheck->WriteOp(f, 1);
  for (KSBatchLettrune* l = lettFirst; l && rc == 0; l = l->pNext) rc = l->WriteOp(f, 1);
  // The file is closed whatever happened. A failing close counts as a write error, since buffered
  // data may be lost, but does not hide an earlier error.
  if (ksFileClose(f) != 0 && rc == 0) rc = KSERR_BATCH_WRITE;
  Clear();
  dprintf("\nKSBatchMgrBuild::WriteBatch complete (ksRet == %lu)", static_cast<ul>(rc));
  return rc;
}

int KSBatchMgrBuild::Write2ndRebootBatch(const char* path, const PLANNED_PARTITION* walk, size_t count) {
  dprintf("\nKSBatchMgrBuild::Write2ndRebootBatch ...");
  // Queues a letter change for each planned partition with a letter, behind anything queued
  // before. A null walk gives a file with a header and just those earlier operations.
  for (size_t i = 0; walk && i < count; ++i) {
    const PLANNED_PARTITION& p = walk[i];
    if (!HasLetter(p.cDriveLetter)) continue;
    UNIQUE_PARTITION_ID id;
    // The lock's result is not used, though the test may still raise ulRebootNeeded.
    MakePartitionIDAndTestLock(p, &id);
    if (!AddChangeDriveLetter(p, id)) {
      Clear();
      return KSERR_NO_MEMORY;
    }
  }
  // The file is created only once the queue is complete, so running out of memory above leaves an
  // existing file untouched. Unlike WriteBatch(), each way out of here empties the queue.
  HANDLE f = path ? ksFileOpen(path, "wb") : nullptr;
  if (!f) {
    Clear();
    return KSERR_BATCH_CREATE;
  }
  int rc = WriteText(f, HeaderLines("Vantorel2ndReboot Version:").c_str());
  for (KSBatchOperation* p = opFirst; p && rc == 0; p = p->pNext) rc = p->WriteOp(f, 1);
  if (ksFileClose(f) != 0 && rc == 0) rc = KSERR_BATCH_WRITE;
  Clear();
  dprintf("\nKSBatchMgrBuild::Write2ndRebootBatch complete (ksRet == %lu)", static_cast<ul>(rc));
  return rc;
}

// Leaves an empty string when the directory is unknown or the path does not fit, so callers test
// the first character.
void Get2ndRebootBatchFileName(char* buf, uint32_t size) {
  if (!buf || size == 0) return;
  buf[0] = '\0';
  char dir[260];
  GetBatchFileDir(dir, sizeof dir);
  const size_t d = std::strlen(dir);
  const size_t f = std::strlen(KSBATCH_2ND_FILE_NAME);
  // The 1 is for the null: a directory of 10 characters and a name of 12 need 23 bytes. No
  // separator is put between them, so the directory must bring its own.
  if (d == 0 || d + f + 1 > size) return;
  std::memcpy(buf, dir, d);
  std::memcpy(buf + d, KSBATCH_2ND_FILE_NAME, f + 1);
}

// The add methods below all end here: the new operation gets the planned partition's serial and
// joins the queue. They return 1, or 0 when there is no operation.
int KSBatchMgrBuild::Queue(KSBatchOperation* op, uint32_t serial) {
  if (!op) return 0;
  op->ulSerial = serial;
  return AddOperation(op);
}

// `freeId` names the free space to use, while the place, types, letter and label of the new
// partition come from `p`.
int KSBatchMgrBuild::AddCreate(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& freeId) {
  return Queue(new KSBatchCreate(freeId, p.ulStartSect, p.ulStartSect + p.ulNumSects, p.ulClass, p.ucPartType,
                                 p.ucFsType, p.cDriveLetter, LabelOf(p.label)), p.ulSerial);
}
int KSBatchMgrBuild::AddDelete(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& id) {
  return Queue(new KSBatchDelete(id), p.ulSerial);
}
int KSBatchMgrBuild::AddHide(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& id) {
  return Queue(new KSBatchHide(id), p.ulSerial);
}
int KSBatchMgrBuild::AddUnHide(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& id) {
  return Queue(new KSBatchUnHide(id, p.cDriveLetter), p.ulSerial);
}
int KSBatchMgrBuild::AddChangeDriveLetter(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& id) {
  return Queue(new KSBatchChangeDriveLetter(id, p.cDriveLetter), p.ulSerial);
}
int KSBatchMgrBuild::AddSetActive(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& id) {
  return Queue(new KSBatchSetActive(id), p.ulSerial);
}
int KSBatchMgrBuild::AddSetVolLabel(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& id) {
  return Queue(new KSBatchSetVolLabel(id, LabelOf(p.label)), p.ulSerial);
}
int KSBatchMgrBuild::AddBadSectorRetest(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& id) {
  return Queue(new KSBatchBadSectorRetest(id), p.ulSerial);
}
// `before` identifies the partition as it stands and `p` gives its new place, so the ID must be
// made before the plan is changed.
int KSBatchMgrBuild::AddAdjust(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& before) {
  return Queue(new KSBatchAdjust(before, p.ulStartSect, p.ulStartSect + p.ulNumSects), p.ulSerial);
}
int KSBatchMgrBuild::AddFATAdjust(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& before,
                                  uint32_t clusterBytes, uint8_t fatKind, uint32_t rootEntries) {
  return Queue(new KSBatchFATAdjust(before, p.ulStartSect, p.ulStartSect + p.ulNumSects, clusterBytes, fatKind,
                                    rootEntries), p.ulSerial);
}
int KSBatchMgrBuild::AddFormat(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& id) {
  return Queue(new KSBatchFormat(id, p.ucFsType, LabelOf(p.label), p.cDriveLetter), p.ulSerial);
}
// The target's place comes from the arguments; `p` supplies only the letter and the serial.
int KSBatchMgrBuild::AddCopy(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& source, uint16_t dstDisk,
                             uint32_t dstStart, uint32_t dstEnd) {
  return Queue(new KSBatchCopy(source, dstDisk, dstStart, dstEnd, p.cDriveLetter), p.ulSerial);
}
int KSBatchMgrBuild::AddConvert(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& id, uint8_t targetFsType) {
  return Queue(new KSBatchConvertTo(id, targetFsType), p.ulSerial);
}

// ---------------------------------------------------------------------------

int IsBatchFileTagged(char* message) {
  dprintf("\nIsBatchFileTagged ...");
  // Emptied before anything can fail, so an untagged or missing file leaves a valid empty message.
  // The caller's buffer needs 100 bytes: up to 99 characters and the null.
  if (message) message[0] = '\0';
  char path[300] = {};
  GetBatchFileName(path, sizeof path);
  if (!path[0]) {
    dprintf("\nUnable to get the batch file name.");
    return 0;
  }
  FILE_BASE* f = ksFileOpen(path, KSFILE_READ, nullptr, nullptr);
  if (!f) {
    dprintf("\nUnable to open the batch file to check for tag.");
    return 0;
  }
  // The first line, up to its CR; a line longer than the buffer is no tag.
  char line[1024];
  uint32_t n = 0;
  int tagged = 0;
  for (;;) {
    char c = 0;
    uint32_t got = 0;
    // A read error or the end of the file before a CR means no tag.
    if (ksFileRead(f, &c, 1, &got) != 0 || got != 1) break;
    if (c == '\r') {
      // The LF must follow the CR. The length is compared first because `line` has no null, and a
      // shorter line would let the comparison read bytes never stored.
      if (ksFileRead(f, &c, 1, &got) == 0 && got == 1 && c == '\n' && n >= KSBATCH_PROCESSED_LEN &&
          std::strncmp(line, KSBATCH_PROCESSED_WORD, KSBATCH_PROCESSED_LEN) == 0) {
        tagged = 1;
        // One character after the tag word is skipped as a separator. If the word had 9
        // characters, a line of 15 would give a message of 15 - 9 - 1 = 5.
        if (message && n > KSBATCH_PROCESSED_LEN + 1) {
          const uint32_t len = n - KSBATCH_PROCESSED_LEN - 1;
          const uint32_t take = len < 99 ? len : 99;
          std::memcpy(message, line + KSBATCH_PROCESSED_LEN + 1, take);
          message[take] = '\0';
        }
      }
      break;
    }
    if (n >= sizeof line) break;
    line[n++] = c;
  }
  ksFileClose(f);
  delete f;
  return tagged;
}

int ksStartFatToNtfsConverter(const char* drive) {
  if (!drive) return KSERR_BAD_ARGUMENT;
  // For the drive "D:" this gives "CONVERT.EXE  D: /FS:NTFS /V".
  const std::string cmd = std::string("CONVERT.EXE  ") + drive + " /FS:NTFS /V";
  // WinExec does not wait for the converter to finish, so a return of 0 from this function means
  // started, not converted.
  const DWORD rc = WinExec(cmd.c_str(), 1 /* shown normally */);
  // Values below 32 are the start's failure: the conversion never happens.
  if (rc < 32) {
    dprintf("\nksConvertFatToNtfs: %s could not be started (%lu)", cmd.c_str(), static_cast<ul>(rc));
    // A result of 0 would translate as success, so it is replaced by the file-not-found code
    // first.
    return ksConvertNtStatusErr(static_cast<NTSTATUS>(rc ? rc : w32err::kFileNotFound));
  }
  return 0;
}
