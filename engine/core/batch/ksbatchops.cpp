// Batch operations: their lines and their runs against the disks.
#include "engine/core/batch/ksbatchops.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/core/disks/enpart.h"
#include "engine/core/disks/kscheck2.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/ops/enops.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/os/osdevice.h"
#include "engine/core/kernel/kspref.h"
#include "engine/core/kernel/uibridge.h"

namespace {

// Goes into the reports as the sector size whatever disk the operation names; nothing here asks
// the disk for its own.
constexpr uint32_t kBytesPerSector = 512;

// Null until ksSetFatToNtfsConverter installs a starter; while it is null ksConvertFatToNtfs
// refuses with KSERR_NOT_APPLICABLE.
KS_FAT_TO_NTFS_FN gFatToNtfsStarter = nullptr;

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A letter as the file carries it: never a NUL byte, which would end the line
// for the reader.
char LetterOut(char c) { return c == '\0' ? '*' : c; }

// Counts up to the first NUL or KSBATCH_MAX_LABEL and ignores ulSize, so a wrong size in a record
// cannot make the writers below read past the text.
uint32_t LabelLength(const vollabel__tag& label) {
  return static_cast<uint32_t>(strnlen(label.szLabel, KSBATCH_MAX_LABEL));
}

// A label that holds a line break (or that the record claims is longer than it
// is) would split the line and let its bytes be read as lines of their own.
bool LabelWritable(const vollabel__tag& label) {
  const uint32_t n = LabelLength(label);
  // Looks at exactly the bytes LabelItems will write; anything behind the NUL does not reach the
  // file and does not matter.
  for (uint32_t i = 0; i < n; ++i)
    if (label.szLabel[i] == '\r' || label.szLabel[i] == '\n') return false;
  return true;
}

std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  // vsnprintf returns the length the whole text would have had. A text of 600 characters gives n =
  // 600 while buf holds 511 and the NUL, so n is cut to 511; without this the string would be
  // built from bytes behind the buffer.
  if (static_cast<size_t>(n) >= sizeof buf) n = sizeof buf - 1;
  return std::string(buf, static_cast<size_t>(n));
}

// Type, size and bytes of a label as the items "<p>LabTyp:", "<p>LabSiz:",
// "<p>Lab:".  The size written is the label's length.
std::string LabelItems(char prefix, const vollabel__tag& label) {
  // With prefix N, type 0 and the label DATA this gives "NLabTyp:0, NLabSiz:4, NLab:DATA". No
  // separator follows, so the caller adds what comes next. A label may hold a comma or a blank
  // itself; the size written in front of it tells where it ends.
  std::string s = Printf("%cLabTyp:%u, %cLabSiz:%u, %cLab:", prefix, label.ulType, prefix, LabelLength(label), prefix);
  s.append(label.szLabel, LabelLength(label));
  return s;
}

int WriteLine(HANDLE file, const std::string& text) {
  return ksBatchWriteText(file, text.data(), static_cast<uint32_t>(text.size()));
}

// The memset clears the target first, so the text is followed by a NUL and ulSize always matches
// it. For the same reason dst and src must not be the same label: the source would be wiped before
// it is read.
void CopyLabel(vollabel__tag* dst, const vollabel__tag& src) {
  std::memset(dst, 0, sizeof *dst);
  dst->ulType = src.ulType;
  const uint32_t n = LabelLength(src);
  std::memcpy(dst->szLabel, src.szLabel, n);
  dst->ulSize = n;
}

// The search mask of ksFindPart for a recorded class; 0 for a class that is none.
uint32_t ClassMask(uint32_t partClass) {
  // Matches one class exactly. FindRecorded tests the same value as a bit against the accepted
  // classes, so a value with several class bits set would pass there, but it gets mask 0 here and
  // is refused.
  switch (partClass) {
    case KSBATCH_CLASS_PRIMARY: return PC_PRIMARY;
    case KSBATCH_CLASS_EXTENDED: return PC_EXTENDED;
    case KSBATCH_CLASS_LOGICAL: return PC_LOGICAL;
    default: return 0;
  }
}

void LogStart(const char* who) { dprintf("\n%s::ExecuteOp ...", who); }

// Hands ret back so that each exit of ExecuteCommon can log its result and return it in one
// statement.
int LogDone(const char* who, int ret) {
  dprintf("\n%s::ExecuteOp complete (ksRet == %lu)", who, static_cast<unsigned long>(ret));
  return ret;
}

}  // namespace

uint32_t ksBatchModeBits(uint16_t disk) {
  const PREFERENCES defaults;
  // The first source that exists wins: the preferences of the user interface, then the global
  // ones, then a default object that lives only for this call. The pointer must therefore not be
  // kept beyond the function.
  const PREFERENCES* prefs = (ui && ui->preferences) ? ui->preferences : (gPrefs ? gPrefs : &defaults);
  uint32_t mode = 0;
  if (prefs->GetCheckForBadSects(disk, 0)) mode |= KSBATCH_MODE_TEST_BAD_SECTS;
  // The sense is turned round: the preference says ignore, the mode bit says keep, so the bit is
  // set when the preference is 0.
  if (prefs->GetIgnoreOS2EAs() == 0) mode |= KSBATCH_MODE_KEEP_OS2_EAS;
  return mode;
}

void ksSetFatToNtfsConverter(KS_FAT_TO_NTFS_FN starter) { gFatToNtfsStarter = starter; }

int ksConvertFatToNtfs(const char* drive) {
  if (!gFatToNtfsStarter) {
    // A null drive is replaced for the log text only; an installed starter gets the pointer as it
    // came.
    dprintf("\nksConvertFatToNtfs: the converter cannot be started here; %s is not converted.", drive ? drive : "");
    return KSERR_NOT_APPLICABLE;
  }
  return gFatToNtfsStarter(drive);
}

// The user sees an error code for an operation this engine cannot carry out
// yet; without its name, "Error 1." says nothing about which one.
void ksBatchShowNotAvailable(const char* keyword, const char* detail) {
  if (!ksShowStr) return;
  // The detail follows the word "operation" directly, so it has to bring its own leading blank, as
  // " to HPFS" does.
  const std::string text = Printf("\nThe %s operation%s is not available in this version; nothing was changed.\n",
                                  keyword ? keyword : "", detail ? detail : "");
  ksShowStr(text.c_str());
}

// ---------------------------------------------------------------------------
// KSBatchOperation

KSBatchOperation::KSBatchOperation(const UNIQUE_PARTITION_ID& id) : idBefore(id) {
  // Ends the copied label at its last byte, whatever the caller passed in, so that later code can
  // treat it as a C string.
  idBefore.label.szLabel[KSBATCH_MAX_LABEL] = '\0';
}

KSBatchOperation::~KSBatchOperation() = default;

uint16_t KSBatchOperation::GetOperationType() { return KSB_INVALID; }

// Writes the part that all partition operations have in common. With endOfLine set the line is
// complete; with 0 it ends in ", " and the caller must write its own items and the CR LF next, or
// the following operation would run on in the same line.
int KSBatchOperation::WriteIdentity(HANDLE file, int endOfLine) {
  if (!LabelWritable(idBefore.label)) {
    dprintf("\nWriteOp: a label with a line break cannot go into the batch file.");
    return KSERR_BATCH_WRITE;
  }
  // Brings the stored size into line with the text, so the object agrees with the length
  // LabelItems writes.
  idBefore.label.ulSize = LabelLength(idBefore.label);
  std::string s = Printf(
      "%s Drv:%u, OParClas:%u, OStrt:%u, OEnd:%u, OParTyp:%u, OFSTyp:%u, ODrvLetter:%c, ", ksBatchKeyword(GetOperationType()),
      idBefore.usDiskNum, idBefore.ulPartClass, idBefore.ulStartSect, idBefore.ulEndSect, idBefore.ucPartType,
      idBefore.ucFsType, LetterOut(idBefore.cDriveLetter));
  s += LabelItems('O', idBefore.label);
  s += endOfLine ? "\r\n" : ", ";
  return WriteLine(file, s);
}

// For operations whose line is the identity alone. The overriding versions ignore endOfLine, since
// they end their lines themselves.
int KSBatchOperation::WriteOp(HANDLE file, int endOfLine) { return WriteIdentity(file, endOfLine); }

int KSBatchOperation::ExecuteOp(uint16_t, uint16_t, int*) { return KSERR_NOT_APPLICABLE; }

int KSBatchOperation::CheckUniqueIDParams(partition_info_tag* pi) {
  // The end sector is exclusive: a record from 63 to 16128 stands for 16065 sectors. Start, size,
  // type and file system are compared below; label and drive letter are not, so a volume renamed
  // since still matches.
  const uint32_t numSects = idBefore.ulEndSect - idBefore.ulStartSect;
  if (pi->ulStart != idBefore.ulStartSect) {
    dprintf("CheckUniqueIDParams: pi->StartSect %d != StartSect_Before %d\n", static_cast<int>(pi->ulStart),
            static_cast<int>(idBefore.ulStartSect));
    return KSERR_ILLEGAL_OPERATION;
  }
  if (pi->ulSize != numSects) {
    dprintf("CheckUniqueIDParams: pi->NumSects %d != numSects %d\n", static_cast<int>(pi->ulSize),
            static_cast<int>(numSects));
    return KSERR_ILLEGAL_OPERATION;
  }
  if (pi->ucType != idBefore.ucPartType) {
    dprintf("CheckUniqueIDParams: pi->PartType %d != PartitionType_Before %d\n", pi->ucType, idBefore.ucPartType);
    return KSERR_ILLEGAL_OPERATION;
  }
  // Not formatted and unrecognised match any file system: the partition may
  // have been formatted since.
  if (idBefore.ucFsType != FS_UNFORMATTED && idBefore.ucFsType != FS_UNKNOWN && pi->ucFsType != idBefore.ucFsType) {
    dprintf("CheckUniqueIDParams: pi->FSType %d != FSType_Before %d\n", pi->ucFsType, idBefore.ucFsType);
    return KSERR_ILLEGAL_OPERATION;
  }
  return 0;
}

void KSBatchOperation::ReportBefore(current_op_tag* op) { FillIdentity(&op->before); }

// The default search by the recorded identity. KSBatchCreate replaces it because its target is
// free space, KSBatchConvertTo extends it for a partition that is already converted.
int KSBatchOperation::FindTarget(partition_info_tag** pi) { return FindRecorded(AcceptedClasses(), pi); }

// Fails by default, so an operation without a step of its own is not taken for one that succeeded.
int KSBatchOperation::Step(partition_info_tag*) { return 1; }

// The common course of a run: report, find the target, do the step. The subclasses supply the
// parts through ReportBefore, FindTarget, ProgressText and Step. A failure at any point ends the
// run with its code, and the disk is handed to Step only after FindTarget has accepted the target.
int KSBatchOperation::ExecuteCommon(uint16_t opNum, uint16_t opCount, int* reboot) {
  const char* who = LogName();
  LogStart(who);
  int dummy = 0;
  if (!reboot) reboot = &dummy;
  *reboot = 0;
  // Initialised as a whole because the ReportBefore versions fill only the fields that concern
  // them; the rest would otherwise reach the user interface as stack garbage.
  current_op_tag op{};
  op.usOpNum = opNum;
  op.usOpCount = opCount;
  op.usOpType = GetOperationType();
  ReportBefore(&op);
  // Sent before the search, so the operation is announced even when its partition turns out to be
  // missing or changed.
  Report(&op);

  partition_info_tag* pi = nullptr;
  int ret = FindTarget(&pi);
  if (ret != 0) return LogDone(who, ret);
  const uint32_t text = ProgressText();
  // A text of 0 means the step runs without a progress object of its own.
  if (text == 0) {
    ret = Step(pi);
    // Set for every step that returns 0, also for one that found nothing left to write.
    if (ret == 0) *reboot = 1;
    return LogDone(who, ret);
  }
  PROGRESS* progress = new PROGRESS(UIBRIDGE_CANCEL_ALLOWED);
  if (!progress) return LogDone(who, KSERR_NO_MEMORY);
  progress->SetText(text);
  ret = Step(pi);
  if (ret == 0) {
    *reboot = 1;
    // The reboot flag is set before this call because the step has already done its work; an error
    // from Done becomes the result but does not clear the flag.
    ret = progress->Done();
  }
  delete progress;
  return LogDone(who, ret);
}

void KSBatchOperation::FillIdentity(current_op_state_tag* side) const {
  side->cDriveLetter = idBefore.cDriveLetter;
  CopyLabel(&side->label, idBefore.label);
  side->bFsType = idBefore.ucFsType;
  side->ulPartClass = idBefore.ulPartClass;
  side->ulNumSects = idBefore.ulEndSect - idBefore.ulStartSect;
  side->ulBytesPerSect = kBytesPerSector;
  // Disk 0 is reported as 1.
  side->usDiskPlusOne = static_cast<uint16_t>(idBefore.usDiskNum + 1);
}

void KSBatchOperation::Report(current_op_tag* op) {
  // Without a user interface the report is dropped and the operation runs all the same.
  if (ui) ui->Operation(op);
}

// Finds the partition a line was recorded for and checks that it is still the same one. The output
// stays null on every failure. The codes tell the cases apart: not found, a class this operation
// does not take, or found but changed; KSBatchConvertTo::FindTarget depends on that last one.
int KSBatchOperation::FindRecorded(uint32_t acceptedClasses, partition_info_tag** out) {
  *out = nullptr;
  disk_info_tag* disk = GetDi(idBefore.usDiskNum);
  // The disk's own number is compared as well, so a record for another disk is never searched in
  // its place.
  if (!disk || disk->usDiskNum != idBefore.usDiskNum) {
    dprintf("\nExecuteOp: there is no disk %u.", idBefore.usDiskNum);
    return KSERR_BATCH_PART_NOT_FOUND;
  }
  const uint32_t mask = ClassMask(idBefore.ulPartClass);
  if (mask == 0 || !(idBefore.ulPartClass & acceptedClasses)) {
    dprintf("\nExecuteOp: partition class %u is not one this operation takes.", idBefore.ulPartClass);
    return KSERR_BATCH_WRONG_PART_TYPE;
  }
  // Refuses an empty or reversed range, which also keeps the subtraction in the next call from
  // wrapping below zero.
  if (idBefore.ulEndSect <= idBefore.ulStartSect) return KSERR_BATCH_PART_NOT_FOUND;
  // The search takes the last sector, while the record holds the one behind it: an end of 16128 is
  // passed as 16127.
  partition_info_tag* pi = ksFindPart(disk->piFirst, idBefore.ulStartSect, idBefore.ulEndSect - 1, mask);
  if (!pi) {
    dprintf("\nExecuteOp: no partition of class %u at %u-%u on disk %u.", idBefore.ulPartClass, idBefore.ulStartSect,
            idBefore.ulEndSect, idBefore.usDiskNum);
    return KSERR_BATCH_PART_NOT_FOUND;
  }
  // A partition an operation left typed 0x3C: finished or undone first where
  // its records allow, else the line ends with what keeps it so.
  if (pi->ucType == 0x3C && idBefore.ucPartType != 0x3C) {
    const int r = ksFsResumeInterrupted(pi, idBefore.ucPartType);
    // With FSD_NOT_AVAILABLE the run goes on to the identity check. A type still at 0x3C differs
    // from the recorded one there, so the line ends with KSERR_BATCH_PART_CHANGED.
    if (r != 0 && r != FSD_NOT_AVAILABLE) {
      dprintf("\nExecuteOp: the partition at %u was left by an interrupted operation (%d).", idBefore.ulStartSect, r);
      return r;
    }
  }
  // Has to follow the resume above, which may put back the very type that is compared here.
  if (CheckUniqueIDParams(pi) != 0) return KSERR_BATCH_PART_CHANGED;
  *out = pi;
  return 0;
}

// ---------------------------------------------------------------------------
// CREATE

KSBatchCreate::KSBatchCreate(const UNIQUE_PARTITION_ID& id, uint32_t newStart, uint32_t newEnd, uint32_t newClass,
                             uint8_t newType, uint8_t newFsType, char letter, const vollabel__tag& label)
    : KSBatchOperation(id),
      ulNewStartSect(newStart),
      ulNewEndSect(newEnd),
      ulNewClass(newClass),
      ucNewPartType(newType),
      ucNewFsType(newFsType),
      cDriveLetter(letter) {
  sOpType = KSB_CREATE;
  CopyLabel(&newLabel, label);
}

int KSBatchCreate::WriteOp(HANDLE file, int) {
  // Tested before the identity is written: a refusal after it would leave half a line in the file.
  if (!LabelWritable(newLabel)) return KSERR_BATCH_WRITE;
  if (int rc = WriteIdentity(file, 0)) return rc;
  std::string s = Printf(" NStrt:%u, NEnd:%u, NParClas:%u, NParTyp:%u, NFSTyp:%u, DrvLetter:%c, ", ulNewStartSect,
                         ulNewEndSect, ulNewClass, ucNewPartType, ucNewFsType, LetterOut(cDriveLetter));
  s += LabelItems('N', newLabel);
  s += "\r\n";
  return WriteLine(file, s);
}

// Free space may have changed through earlier operations of the batch, so a near match is enough,
// but position, size and kind must all hold. Say 1000-5000 was recorded for a new partition at
// 2000-4000 and the free space is now 1500-5000. The start differs, yet the space encloses the new
// range; its 3500 sectors are not the recorded 4000, yet cover the 2000 needed.
int KSBatchCreate::CheckUniqueIDParams(partition_info_tag* pi) {
  // Widened to 64 bits so that start plus size cannot wrap for a record near the end of the 32-bit
  // sector range.
  const uint64_t recStart = pi->ulStart;
  const uint64_t recEnd = recStart + pi->ulSize;
  const uint32_t recordedSize = idBefore.ulEndSect - idBefore.ulStartSect;
  const uint32_t newSize = ulNewEndSect - ulNewStartSect;
  const bool position = pi->ulStart == idBefore.ulStartSect ||
                        (pi->ulStart < idBefore.ulStartSect && recEnd >= idBefore.ulEndSect) ||
                        (pi->ucFsType == FS_FREE && recStart <= ulNewStartSect && recEnd >= ulNewEndSect);
  const bool size = pi->ulSize == recordedSize || pi->ulSize >= newSize;
  const bool kind = pi->ucType == idBefore.ucPartType && pi->ucFsType == idBefore.ucFsType;
  if (position && size && kind) return 0;
  dprintf("CheckUniqueIDParams: free space at %u (%u sectors, type %d, FS type %d) does not hold the new partition "
          "%u-%u\n",
          pi->ulStart, pi->ulSize, pi->ucType, pi->ucFsType, ulNewStartSect, ulNewEndSect);
  return KSERR_ILLEGAL_OPERATION;
}

// No partition exists yet, so the before side describes the one that is to be made.
void KSBatchCreate::ReportBefore(current_op_tag* op) {
  op->before.cDriveLetter = cDriveLetter;
  CopyLabel(&op->before.label, newLabel);
  op->before.bFsType = ucNewFsType;
  op->before.ulPartClass = ulNewClass;
  op->before.ulNumSects = ulNewEndSect - ulNewStartSect;
  op->before.ulBytesPerSect = kBytesPerSector;
  op->before.usDiskPlusOne = static_cast<uint16_t>(idBefore.usDiskNum + 1);
}

int KSBatchCreate::FindTarget(partition_info_tag** out) {
  *out = nullptr;
  disk_info_tag* disk = GetDi(idBefore.usDiskNum);
  if (!disk || disk->usDiskNum != idBefore.usDiskNum || ulNewEndSect <= ulNewStartSect)
    return KSERR_BATCH_PART_NOT_FOUND;
  // Searches with the range of the new partition, not with the recorded free space, whose borders
  // may have moved since the line was written.
  partition_info_tag* freePi = ksFindPart(disk->piFirst, ulNewStartSect, ulNewEndSect - 1, PC_FREE);
  if (!freePi) return KSERR_BATCH_PART_NOT_FOUND;
  if (CheckUniqueIDParams(freePi) != 0) return KSERR_BATCH_PART_CHANGED;
  *out = freePi;
  return 0;
}

int KSBatchCreate::Step(partition_info_tag* freePi) {
  // The size is passed before the start. The mode bits come from the preferences at the time of
  // the run; the batch line does not carry them.
  return enCreate(freePi, ucNewFsType, newLabel.szLabel, ulNewEndSect - ulNewStartSect, ulNewStartSect,
                  ksBatchModeBits(idBefore.usDiskNum), cDriveLetter);
}

// ---------------------------------------------------------------------------
// DELETE, HIDE, UNHIDE, CHANGE_DRIVELETTER, SET_ACTIVE

KSBatchDelete::KSBatchDelete(const UNIQUE_PARTITION_ID& id) : KSBatchOperation(id) { sOpType = KSB_DELETE; }

int KSBatchDelete::Step(partition_info_tag* pi) { return enDelete(pi); }

KSBatchHide::KSBatchHide(const UNIQUE_PARTITION_ID& id) : KSBatchOperation(id) { sOpType = KSB_HIDE; }

// KSBatchUnHide::Step makes the same call, enHide(pi, 0), for a hidden partition. The test of the
// present state is thus what keeps this step from sending a hidden partition through the call that
// makes it visible.
int KSBatchHide::Step(partition_info_tag* pi) {
  // Already hidden: nothing to write.
  return IsPartKnownHidden(pi->ucType) ? 0 : enHide(pi, 0);
}

KSBatchUnHide::KSBatchUnHide(const UNIQUE_PARTITION_ID& id, char letter) : KSBatchOperation(id), cDriveLetter(letter) {
  sOpType = KSB_UNHIDE;
}

int KSBatchUnHide::WriteOp(HANDLE file, int) {
  if (int rc = WriteIdentity(file, 0)) return rc;
  return WriteLine(file, Printf(" DrvLetter:%c\r\n", LetterOut(cDriveLetter)));
}

void KSBatchUnHide::ReportBefore(current_op_tag* op) {
  FillIdentity(&op->before);
  // Replaces the recorded letter with the one the partition is to get once it is visible.
  op->before.cDriveLetter = cDriveLetter;
}

int KSBatchUnHide::Step(partition_info_tag* pi) {
  // Already visible: nothing to write.
  if (!IsPartKnownHidden(pi->ucType)) return 0;
  // Set before the call so that enHide already finds the new letter in the record.
  pi->cDriveLetter = cDriveLetter;
  return enHide(pi, 0);
}

KSBatchChangeDriveLetter::KSBatchChangeDriveLetter(const UNIQUE_PARTITION_ID& id, char letter)
    : KSBatchOperation(id), cNewDriveLetter(letter) {
  sOpType = KSB_CHANGE_DRIVELETTER;
}

int KSBatchChangeDriveLetter::WriteOp(HANDLE file, int) {
  if (int rc = WriteIdentity(file, 0)) return rc;
  return WriteLine(file, Printf(" DrvLetter:%c\r\n", LetterOut(cNewDriveLetter)));
}

void KSBatchChangeDriveLetter::ReportBefore(current_op_tag* op) {
  FillIdentity(&op->before);
  op->after.cDriveLetter = cNewDriveLetter;
}

int KSBatchChangeDriveLetter::Step(partition_info_tag* pi) { return osAssignDriveLetter(pi, cNewDriveLetter); }

KSBatchSetActive::KSBatchSetActive(const UNIQUE_PARTITION_ID& id) : KSBatchOperation(id) { sOpType = KSB_SET_ACTIVE; }

// Judges the record found on the disk, not the class written in the line.
int KSBatchSetActive::Step(partition_info_tag* pi) {
  // A logical drive or an extended partition cannot be booted: reporting
  // success for it would change nothing.
  if (IsLogical(pi) || IsExtendedType(pi->ucType)) {
    dprintf("\nKSBatchSetActive: the partition at %lu is no primary partition; it cannot be set active.",
            static_cast<unsigned long>(pi->ulStart));
    return KSERR_BATCH_WRONG_PART_TYPE;
  }
  return enSetActive(pi);
}

// ---------------------------------------------------------------------------
// CONVERT

KSBatchConvertTo::KSBatchConvertTo(const UNIQUE_PARTITION_ID& id, uint8_t targetFsType)
    : KSBatchOperation(id), ucTargetFsType(targetFsType) {
  sOpType = KSB_CONVERT;
}

int KSBatchConvertTo::WriteOp(HANDLE file, int) {
  if (int rc = WriteIdentity(file, 0)) return rc;
  return WriteLine(file, Printf(" NFSTyp:%u\r\n", ucTargetFsType));
}

void KSBatchConvertTo::ReportBefore(current_op_tag* op) {
  FillIdentity(&op->before);
  op->after.bFsType = ucTargetFsType;
}

int KSBatchConvertTo::FindTarget(partition_info_tag** out) {
  const int rc = KSBatchOperation::FindTarget(out);
  // Only a changed partition gets a second look; success and the other errors go back as they are.
  if (rc != KSERR_BATCH_PART_CHANGED) return rc;
  // A conversion cut short and finished at this start: the partition already
  // is what the line asks for.
  disk_info_tag* disk = GetDi(idBefore.usDiskNum);
  const uint32_t mask = ClassMask(idBefore.ulPartClass);
  partition_info_tag* pi =
      disk && mask ? ksFindPart(disk->piFirst, idBefore.ulStartSect, idBefore.ulEndSect - 1, mask) : nullptr;
  // Start and size must still match exactly, and only FAT to HPFS qualifies. The partition type is
  // not compared. Returning the record lets Step see that the target is reached and succeed
  // without converting.
  if (pi && pi->ulStart == idBefore.ulStartSect && pi->ulSize == idBefore.ulEndSect - idBefore.ulStartSect &&
      pi->ucFsType == ucTargetFsType && idBefore.ucFsType == FS_FAT && ucTargetFsType == FS_HPFS) {
    dprintf("\nKSBatchConvertTo: the partition at %u already is HPFS.", idBefore.ulStartSect);
    *out = pi;
    return 0;
  }
  return rc;
}

int KSBatchConvertTo::Step(partition_info_tag* pi) {
  // The second condition limits this to lines that asked for a real change. A line recorded as
  // HPFS with target HPFS goes on and is refused below as not being FAT.
  if (pi->ucFsType == ucTargetFsType && idBefore.ucFsType != ucTargetFsType) return 0;
  // Taken from the line, not from the disk: a partition recorded as unrecognised is refused here
  // even if it has been formatted as FAT since.
  const uint8_t source = idBefore.ucFsType;
  if (source != FS_FAT) {
    dprintf("\nKSBatchConvertTo: only FAT is converted; FS type %d stays as it is.", source);
    return KSERR_NOT_APPLICABLE;
  }
  if (ucTargetFsType == FS_HPFS) {
    convert_info_tag info;
    info.targetFsType = FS_HPFS;
    info.value = 0;
    const int rc = enConvert(pi, &info);
    // A FAT volume whose record has no conversion answers 1.
    if (rc == KSERR_NOT_APPLICABLE) ksBatchShowNotAvailable(ksBatchKeyword(GetOperationType()), " to HPFS");
    return rc;
  }
  if (ucTargetFsType == FS_NTFS) {
    // The converter is started with a drive name, so a partition without a letter cannot be
    // converted. The letter is the one the partition has now, which may differ from the recorded
    // one; C becomes "C:".
    if (!IsLetter(pi->cDriveLetter)) return KSERR_CONVERT_NO_LETTER;
    char drive[3] = {pi->cDriveLetter, ':', '\0'};
    return ksConvertFatToNtfs(drive);
  }
  dprintf("\nKSBatchConvertTo: no conversion from FAT to FS type %d.", ucTargetFsType);
  return KSERR_NOT_APPLICABLE;
}

// ---------------------------------------------------------------------------
// Operations on volumes: their lines (the work is in ksbatchvol.cpp).

KSBatchCopy::KSBatchCopy(const UNIQUE_PARTITION_ID& id, uint16_t dstDisk, uint32_t dstStart, uint32_t dstEnd,
                         char letter)
    : KSBatchOperation(id), usDstDiskNum(dstDisk), ulDstStartSect(dstStart), ulDstEndSect(dstEnd), cDriveLetter(letter) {
  sOpType = KSB_COPY;
}

void KSBatchCopy::ReportBefore(current_op_tag* op) {
  FillIdentity(&op->before);
  // Only the target disk goes into the after side; the target's sectors are not reported.
  op->after.usDiskPlusOne = static_cast<uint16_t>(usDstDiskNum + 1);
}

int KSBatchCopy::WriteOp(HANDLE file, int) {
  if (int rc = WriteIdentity(file, 0)) return rc;
  return WriteLine(file, Printf(" DstDrv:%u, DstStrt:%u, DstEnd:%u, DrvLetter:%c\r\n", usDstDiskNum, ulDstStartSect,
                                ulDstEndSect, LetterOut(cDriveLetter)));
}

KSBatchFormat::KSBatchFormat(const UNIQUE_PARTITION_ID& id, uint8_t newFsType, const vollabel__tag& label,
                             char letter)
    : KSBatchOperation(id), ucNewFsType(newFsType), cDriveLetter(letter) {
  sOpType = KSB_FORMAT;
  CopyLabel(&newLabel, label);
}

int KSBatchFormat::WriteOp(HANDLE file, int) {
  if (!LabelWritable(newLabel)) return KSERR_BATCH_WRITE;
  if (int rc = WriteIdentity(file, 0)) return rc;
  std::string s = Printf(" NFSTyp:%u, ", ucNewFsType);
  s += LabelItems('N', newLabel);
  // Here the label is not the last item, so the separator LabelItems leaves out is added in front
  // of the letter.
  s += Printf(", DrvLetter:%c\r\n", LetterOut(cDriveLetter));
  return WriteLine(file, s);
}

void KSBatchFormat::ReportBefore(current_op_tag* op) {
  FillIdentity(&op->before);
  CopyLabel(&op->after.label, newLabel);
  op->after.bFsType = ucNewFsType;
}

void KSBatchSetVolLabel::ReportBefore(current_op_tag* op) {
  FillIdentity(&op->before);
  CopyLabel(&op->after.label, newLabel);
  // A new label leaves the file system as it was, so the after side repeats the recorded one.
  op->after.bFsType = idBefore.ucFsType;
}

KSBatchSetVolLabel::KSBatchSetVolLabel(const UNIQUE_PARTITION_ID& id, const vollabel__tag& label)
    : KSBatchOperation(id) {
  sOpType = KSB_LABEL;
  CopyLabel(&newLabel, label);
}

int KSBatchSetVolLabel::WriteOp(HANDLE file, int) {
  if (!LabelWritable(newLabel)) return KSERR_BATCH_WRITE;
  if (int rc = WriteIdentity(file, 0)) return rc;
  return WriteLine(file, " " + LabelItems('N', newLabel) + "\r\n");
}

KSBatchAdjust::KSBatchAdjust(const UNIQUE_PARTITION_ID& id, uint32_t newStart, uint32_t newEnd)
    : KSBatchOperation(id), ulNewStartSect(newStart), ulNewEndSect(newEnd) {
  sOpType = KSB_ADJUST;
}

KSBatchAdjust::~KSBatchAdjust() = default;

int KSBatchAdjust::WriteOp(HANDLE file, int) {
  if (int rc = WriteIdentity(file, 0)) return rc;
  return WriteLine(file, Printf(" NStrt:%u, NEnd:%u\r\n", ulNewStartSect, ulNewEndSect));
}

KSBatchFATAdjust::KSBatchFATAdjust(const UNIQUE_PARTITION_ID& id, uint32_t newStart, uint32_t newEnd,
                                   uint32_t clusterBytes, uint8_t fatKind, uint32_t rootEntries)
    : KSBatchAdjust(id, newStart, newEnd), ulClusterBytes(clusterBytes), ucFatKind(fatKind), ulRootEntries(rootEntries) {
  // Runs after the KSBatchAdjust constructor and replaces the KSB_ADJUST it has set.
  sOpType = KSB_ADJUST_FAT;
}

int KSBatchFATAdjust::WriteOp(HANDLE file, int) {
  // Starts from the identity rather than from KSBatchAdjust::WriteOp, which would end the line
  // before the FAT items.
  if (int rc = WriteIdentity(file, 0)) return rc;
  return WriteLine(file, Printf(" NStrt:%u, NEnd:%u, FATClSiz:%u, FATTyp:%u, FATRootCap:%u\r\n", ulNewStartSect,
                                ulNewEndSect, ulClusterBytes, ucFatKind, ulRootEntries));
}

KSBatchBadSectorRetest::KSBatchBadSectorRetest(const UNIQUE_PARTITION_ID& id) : KSBatchOperation(id) {
  sOpType = KSB_BADSECTOR_RETEST;
}

// ---------------------------------------------------------------------------
// Drive-letter records.

int KSBatchLettrune::WriteOp(HANDLE file, int) {
  // Carries no partition identity, only the two letters and the drive type; a letter of NUL goes
  // out as an asterisk.
  return WriteLine(file, Printf("%s ODrvLetter:%c, NDrvLetter:%c, DrvType:%u\r\n", ksBatchKeyword(KSB_LETT_RUNE),
                                LetterOut(cOldLetter), LetterOut(cNewLetter), ulDriveType));
}

KSBatchLTCheck::KSBatchLTCheck(const char* list) {
  if (list) {
    // A longer list is cut to KSBATCH_LTCHECK_KEEP characters; acList needs one more byte for the
    // NUL. A null list copies nothing.
    const size_t n = strnlen(list, KSBATCH_LTCHECK_KEEP);
    std::memcpy(acList, list, n);
    acList[n] = '\0';
  }
}

int KSBatchLTCheck::WriteOp(HANDLE file, int) {
  // One line break anywhere refuses the whole list before a byte is written.
  for (const char* p = acList; *p; ++p)
    if (*p == '\r' || *p == '\n') return KSERR_BATCH_WRITE;
  // Joined as strings and not through Printf, whose buffer would cut a long list at 511
  // characters.
  return WriteLine(file, std::string(ksBatchKeyword(KSB_LTCHECK)) + " DrvLetterList:" + acList + "\r\n");
}
