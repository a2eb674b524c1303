// Batch operations: one object for every operation line of a batch file.
//
// An operation carries the partition as the Windows program saw it when the
// operation was queued (UNIQUE_PARTITION_ID), writes its own line (WriteOp),
// and carries itself out against the disks as they are now (ExecuteOp).  The
// operations on partition tables share one course, the base's ExecuteCommon:
// it reports what is about to happen to the UI bridge, finds the partition
// again, refuses to act when it no longer looks as recorded, and calls the
// operation's own Step, the engine entry point that does the work.
//
// The operations on partition tables (create, delete, hide, unhide, drive
// letter, set active, convert) run in ksbatchops.cpp; the operations on
// volumes (copy, format, label, move and resize, bad-sector retest) in
// ksbatchvol.cpp, through the engine's volume entry points.
#pragma once

#include <cstdint>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/batch/ksbatch.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/progress.h"  // current_op_tag, vollabel__tag
#include "engine/core/ops/enops.h"         // EN_TEXT_CONVERTING

// Progress texts (boot-time catalogue ids).
constexpr uint32_t KSBATCH_TEXT_CHANGE_LETTER = 648;  // "Changing drive letter"
constexpr uint32_t KSBATCH_TEXT_COPY = 650;           // "Copying partition"
constexpr uint32_t KSBATCH_TEXT_DELETE = 652;         // "Deleting partition"
constexpr uint32_t KSBATCH_TEXT_FORMAT = 653;         // "Formatting partition"
constexpr uint32_t KSBATCH_TEXT_HIDE = 654;           // "Hiding partition"
constexpr uint32_t KSBATCH_TEXT_LABEL = 655;          // "Setting Label on partition"
constexpr uint32_t KSBATCH_TEXT_RETEST = 659;         // "Retesting bad sectors"
constexpr uint32_t KSBATCH_TEXT_SET_ACTIVE = 660;     // "Setting partition active"
constexpr uint32_t KSBATCH_TEXT_UNHIDE = 662;         // "Unhiding partition"

// Operation mode bits handed to the entry points.
constexpr uint32_t KSBATCH_MODE_TEST_BAD_SECTS = 0x1;  // test the partition's disk for bad sectors
constexpr uint32_t KSBATCH_MODE_KEEP_OS2_EAS = 0x2;    // OS/2 extended attributes are not ignored

// The mode bits for a partition of `disk`, from the bridge's preferences (the
// engine's own when there is no bridge, defaults when there are neither).
uint32_t ksBatchModeBits(uint16_t disk);

// Starting the operating system's FAT to NTFS converter on a drive ("X:").
// Only the Windows program can start it; it registers its starter here.
// Without one (the boot-time program) ksConvertFatToNtfs converts nothing and
// answers KSERR_NOT_APPLICABLE.
using KS_FAT_TO_NTFS_FN = int (*)(const char* drive);
void ksSetFatToNtfsConverter(KS_FAT_TO_NTFS_FN starter);
int ksConvertFatToNtfs(const char* drive);

// Tells the user (ksShowStr) that an operation is not available in this
// version and changed nothing; `detail` follows the operation's name.
void ksBatchShowNotAvailable(const char* keyword, const char* detail);

// Accepted classes (KSBATCH_CLASS_* bits).
constexpr uint32_t KSBATCH_ACCEPT_ALL = KSBATCH_CLASS_PRIMARY | KSBATCH_CLASS_EXTENDED | KSBATCH_CLASS_LOGICAL;
constexpr uint32_t KSBATCH_ACCEPT_PRI_LOG = KSBATCH_CLASS_PRIMARY | KSBATCH_CLASS_LOGICAL;

// How far an operation got, judged from the disks as they are now (for a run
// that a restart cut off before the file was marked; ksbatchdone.cpp).
enum class KSBATCH_DONE {
  kNotDone,  // its partition is as the line records it: it has still to run
  kDone,     // its partition is as the line leaves it
  kEither,   // running it again changes nothing the disks could tell apart
  kNeither,  // neither: it was cut off part way, or its partition is gone
};

// ---------------------------------------------------------------------------

class KSBatchOperation : public KSOBJECT {
 public:
  explicit KSBatchOperation(const UNIQUE_PARTITION_ID& id);
  // Slot 1.
  virtual ~KSBatchOperation();
  KSBatchOperation(const KSBatchOperation&) = delete;
  KSBatchOperation& operator=(const KSBatchOperation&) = delete;

  // Slot 2: the operation type; the base answers 0 ("INVALID").
  virtual uint16_t GetOperationType();
  // Slot 3: the keyword, a blank and the identity, then CR LF (endOfLine set)
  // or ", ".  Sets the recorded label size to the label's length first.  0 or 601.
  virtual int WriteOp(HANDLE file, int endOfLine);
  // Slot 4: carries the operation out; the base does nothing and returns 1.
  virtual int ExecuteOp(uint16_t opNum, uint16_t opCount, int* reboot);
  // Slot 5: 0 when `pi` is the recorded partition, 2 otherwise (logged).  A
  // recorded FS_TYPE of 16 (not formatted) or 0 (unrecognised) matches any.
  virtual int CheckUniqueIDParams(partition_info_tag* pi);
  // Slot 6: how far the operation got; the base knows only whether its
  // partition is still as recorded (kNotDone) or not (kNeither).
  virtual KSBATCH_DONE DoneState();

  UNIQUE_PARTITION_ID idBefore;
  int16_t sOpType = -1;
  uint32_t ulSerial = 0;  // the planning model's serial number of the partition; not written
  KSBatchOperation* pNext = nullptr;

 protected:
  // The common course of the operations' ExecuteOp: clears *reboot (a null
  // one is allowed), reports the operation (ReportBefore) to the bridge, finds
  // and verifies its partition (FindTarget), then runs its own Step, under a
  // progress object with ProgressText when it has one.  On success *reboot is
  // 1 and the result is PROGRESS::Done's (Step's own without a progress
  // object); 3 when the progress object cannot be made.
  int ExecuteCommon(uint16_t opNum, uint16_t opCount, int* reboot);

  // What each operation gives the common course.
  // The class name for the engine log.
  virtual const char* LogName() const { return "KSBatchOperation"; }
  // Fills the report after its number, count and type; the base puts the
  // recorded identity in as the state before.
  virtual void ReportBefore(current_op_tag* op);
  // The record the operation works on: the base finds the recorded partition
  // among the classes it accepts (FindRecorded).
  virtual int FindTarget(partition_info_tag** pi);
  // The classes the base's FindTarget accepts.
  virtual uint32_t AcceptedClasses() const { return KSBATCH_ACCEPT_ALL; }
  // The progress text; 0 for no progress object.
  virtual uint32_t ProgressText() const { return 0; }
  // The operation's own work on the record found.  The base does nothing: 1.
  virtual int Step(partition_info_tag* pi);

  // The identity block of the report: recorded letter, label, FS_TYPE and
  // class, size, 512 bytes a sector, disk number plus one.
  void FillIdentity(current_op_state_tag* side) const;
  // Hands the report to the bridge (when there is one).
  static void Report(current_op_tag* op);
  // The disk (631), the recorded class as a search mask, refused unless in
  // `acceptedClasses` (630), the partition in the recorded range (631),
  // CheckUniqueIDParams (632).
  int FindRecorded(uint32_t acceptedClasses, partition_info_tag** pi);
  // The identity with its ", " continuation, for the subclasses' own items.
  int WriteIdentity(HANDLE file, int endOfLine);
};

// ---------------------------------------------------------------------------
// Operations on partition tables.

class KSBatchCreate : public KSBatchOperation {
 public:
  KSBatchCreate(const UNIQUE_PARTITION_ID& id, uint32_t newStart, uint32_t newEnd, uint32_t newClass,
                uint8_t newType, uint8_t newFsType, char letter, const vollabel__tag& newLabel);
  uint16_t GetOperationType() override { return KSB_CREATE; }
  int WriteOp(HANDLE file, int endOfLine) override;
  int ExecuteOp(uint16_t opNum, uint16_t opCount, int* reboot) override {
    return ExecuteCommon(opNum, opCount, reboot);
  }
  // The free space found for the new partition: 2 unless its position, size,
  // type byte and FS_TYPE fit the recorded free space and the new partition.
  int CheckUniqueIDParams(partition_info_tag* pi) override;

  uint32_t ulNewStartSect;
  uint32_t ulNewEndSect;   // exclusive
  uint32_t ulNewClass;
  uint8_t ucNewPartType;
  uint8_t ucNewFsType;
  char cDriveLetter;
  vollabel__tag newLabel;

  KSBATCH_DONE DoneState() override;
 protected:
  const char* LogName() const override { return "KSBatchCreate"; }
  // The report shows the partition to be made; the target is the free space
  // searched without a class (CREATE never answers 630); no progress object.
  void ReportBefore(current_op_tag* op) override;
  int FindTarget(partition_info_tag** pi) override;
  int Step(partition_info_tag* freePi) override;
};

class KSBatchDelete : public KSBatchOperation {
 public:
  explicit KSBatchDelete(const UNIQUE_PARTITION_ID& id);
  uint16_t GetOperationType() override { return KSB_DELETE; }
  int ExecuteOp(uint16_t opNum, uint16_t opCount, int* reboot) override {
    return ExecuteCommon(opNum, opCount, reboot);
  }

  KSBATCH_DONE DoneState() override;
 protected:
  const char* LogName() const override { return "KSBatchDelete"; }
  uint32_t ProgressText() const override { return KSBATCH_TEXT_DELETE; }
  int Step(partition_info_tag* pi) override;
};

class KSBatchHide : public KSBatchOperation {
 public:
  explicit KSBatchHide(const UNIQUE_PARTITION_ID& id);
  uint16_t GetOperationType() override { return KSB_HIDE; }
  int ExecuteOp(uint16_t opNum, uint16_t opCount, int* reboot) override {
    return ExecuteCommon(opNum, opCount, reboot);
  }

  KSBATCH_DONE DoneState() override;
 protected:
  const char* LogName() const override { return "KSBatchHide"; }
  uint32_t ProgressText() const override { return KSBATCH_TEXT_HIDE; }
  int Step(partition_info_tag* pi) override;
};

class KSBatchUnHide : public KSBatchOperation {
 public:
  KSBatchUnHide(const UNIQUE_PARTITION_ID& id, char letter);
  uint16_t GetOperationType() override { return KSB_UNHIDE; }
  int WriteOp(HANDLE file, int endOfLine) override;
  int ExecuteOp(uint16_t opNum, uint16_t opCount, int* reboot) override {
    return ExecuteCommon(opNum, opCount, reboot);
  }

  char cDriveLetter;

  KSBATCH_DONE DoneState() override;
 protected:
  const char* LogName() const override { return "KSBatchUnHide"; }
  void ReportBefore(current_op_tag* op) override;
  uint32_t ProgressText() const override { return KSBATCH_TEXT_UNHIDE; }
  int Step(partition_info_tag* pi) override;
};

class KSBatchChangeDriveLetter : public KSBatchOperation {
 public:
  KSBatchChangeDriveLetter(const UNIQUE_PARTITION_ID& id, char letter);
  uint16_t GetOperationType() override { return KSB_CHANGE_DRIVELETTER; }
  int WriteOp(HANDLE file, int endOfLine) override;
  int ExecuteOp(uint16_t opNum, uint16_t opCount, int* reboot) override {
    return ExecuteCommon(opNum, opCount, reboot);
  }

  char cNewDriveLetter;

  KSBATCH_DONE DoneState() override;
 protected:
  const char* LogName() const override { return "KSBatchChangeDriveLetter"; }
  void ReportBefore(current_op_tag* op) override;
  uint32_t AcceptedClasses() const override { return KSBATCH_ACCEPT_PRI_LOG; }
  uint32_t ProgressText() const override { return KSBATCH_TEXT_CHANGE_LETTER; }
  int Step(partition_info_tag* pi) override;
};

class KSBatchSetActive : public KSBatchOperation {
 public:
  explicit KSBatchSetActive(const UNIQUE_PARTITION_ID& id);
  uint16_t GetOperationType() override { return KSB_SET_ACTIVE; }
  int ExecuteOp(uint16_t opNum, uint16_t opCount, int* reboot) override {
    return ExecuteCommon(opNum, opCount, reboot);
  }

  KSBATCH_DONE DoneState() override;
 protected:
  const char* LogName() const override { return "KSBatchSetActive"; }
  uint32_t ProgressText() const override { return KSBATCH_TEXT_SET_ACTIVE; }
  // Only a primary partition can be the one the MBR boots.
  uint32_t AcceptedClasses() const override { return KSBATCH_CLASS_PRIMARY; }
  int Step(partition_info_tag* pi) override;
};

class KSBatchConvertTo : public KSBatchOperation {
 public:
  KSBatchConvertTo(const UNIQUE_PARTITION_ID& id, uint8_t targetFsType);
  uint16_t GetOperationType() override { return KSB_CONVERT; }
  int WriteOp(HANDLE file, int endOfLine) override;
  int ExecuteOp(uint16_t opNum, uint16_t opCount, int* reboot) override {
    return ExecuteCommon(opNum, opCount, reboot);
  }

  uint8_t ucTargetFsType;

  KSBATCH_DONE DoneState() override;
 protected:
  const char* LogName() const override { return "KSBatchConvertTo"; }
  void ReportBefore(current_op_tag* op) override;
  uint32_t AcceptedClasses() const override { return KSBATCH_ACCEPT_PRI_LOG; }
  uint32_t ProgressText() const override { return EN_TEXT_CONVERTING; }
  // Only a FAT partition is converted.  Anything that leaves the partition
  // as it was (no converter here, a target or source the engine does not
  // convert) answers KSERR_NOT_APPLICABLE: it never counts as done.
  int FindTarget(partition_info_tag** pi) override;
  int Step(partition_info_tag* pi) override;
};

// ---------------------------------------------------------------------------
// Operations on volumes (their work: ksbatchvol.cpp).

class PARTITION_LIMITS;

class KSBatchCopy : public KSBatchOperation {
 public:
  KSBatchCopy(const UNIQUE_PARTITION_ID& id, uint16_t dstDisk, uint32_t dstStart, uint32_t dstEnd, char letter);
  uint16_t GetOperationType() override { return KSB_COPY; }
  int WriteOp(HANDLE file, int endOfLine) override;
  int ExecuteOp(uint16_t opNum, uint16_t opCount, int* reboot) override {
    return ExecuteCommon(opNum, opCount, reboot);
  }

  uint16_t usDstDiskNum;
  uint32_t ulDstStartSect;
  uint32_t ulDstEndSect;  // exclusive
  char cDriveLetter;

  KSBATCH_DONE DoneState() override;
 protected:
  const char* LogName() const override { return "KSBatchCopy"; }
  uint32_t ProgressText() const override { return KSBATCH_TEXT_COPY; }
  // The state after names the destination disk (plus one).
  void ReportBefore(current_op_tag* op) override;
  // The first free space in the destination range (633 without one); the
  // copy lands at DstStrt within it.
  int Step(partition_info_tag* pi) override;
};

class KSBatchFormat : public KSBatchOperation {
 public:
  KSBatchFormat(const UNIQUE_PARTITION_ID& id, uint8_t newFsType, const vollabel__tag& newLabel, char letter);
  uint16_t GetOperationType() override { return KSB_FORMAT; }
  int WriteOp(HANDLE file, int endOfLine) override;
  int ExecuteOp(uint16_t opNum, uint16_t opCount, int* reboot) override {
    return ExecuteCommon(opNum, opCount, reboot);
  }

  uint8_t ucNewFsType;
  vollabel__tag newLabel;
  char cDriveLetter;  // carried, not used when the operation runs

  KSBATCH_DONE DoneState() override;
 protected:
  // The after side carries the new label (and file system) of the line.
  void ReportBefore(current_op_tag* op) override;
  const char* LogName() const override { return "KSBatchFormat"; }
  uint32_t ProgressText() const override { return KSBATCH_TEXT_FORMAT; }
  int Step(partition_info_tag* pi) override;
};

class KSBatchSetVolLabel : public KSBatchOperation {
 public:
  KSBatchSetVolLabel(const UNIQUE_PARTITION_ID& id, const vollabel__tag& newLabel);
  uint16_t GetOperationType() override { return KSB_LABEL; }
  int WriteOp(HANDLE file, int endOfLine) override;
  // A label needs no restart.
  int ExecuteOp(uint16_t opNum, uint16_t opCount, int* reboot) override;

  vollabel__tag newLabel;

  KSBATCH_DONE DoneState() override;
 protected:
  // The after side carries the new label (and file system) of the line.
  void ReportBefore(current_op_tag* op) override;
  const char* LogName() const override { return "KSBatchSetVolLabel"; }
  uint32_t AcceptedClasses() const override { return KSBATCH_ACCEPT_PRI_LOG; }
  uint32_t ProgressText() const override { return KSBATCH_TEXT_LABEL; }
  int Step(partition_info_tag* pi) override;
};

class KSBatchAdjust : public KSBatchOperation {
 public:
  KSBatchAdjust(const UNIQUE_PARTITION_ID& id, uint32_t newStart, uint32_t newEnd);
  ~KSBatchAdjust() override;
  uint16_t GetOperationType() override { return KSB_ADJUST; }
  int WriteOp(HANDLE file, int endOfLine) override;
  // Moves and resizes in the order that never needs room the other step
  // makes: a shrink that moves down moves first, a growth that moves up grows
  // first, each in its half of the executor's range.
  int ExecuteOp(uint16_t opNum, uint16_t opCount, int* reboot) override;

  uint32_t ulNewStartSect;
  uint32_t ulNewEndSect;  // exclusive

  KSBATCH_DONE DoneState() override;
 protected:
  // The limits object for the target (the file system's own kind where it
  // has one).  0 or the error; *limits is the caller's.
  virtual int MakeLimits(partition_info_tag* pi, uint32_t mode, PARTITION_LIMITS** limits);
  // ADJUST_FAT: no shortcut for an unchanged target, no extended case, and
  // a kind change at the same place reported as a conversion.
  virtual bool ChangesGeometry() const { return false; }
};

class KSBatchFATAdjust : public KSBatchAdjust {
 public:
  KSBatchFATAdjust(const UNIQUE_PARTITION_ID& id, uint32_t newStart, uint32_t newEnd, uint32_t clusterBytes,
                   uint8_t fatKind, uint32_t rootEntries);
  uint16_t GetOperationType() override { return KSB_ADJUST_FAT; }
  int WriteOp(HANDLE file, int endOfLine) override;

  uint32_t ulClusterBytes;
  uint8_t ucFatKind;      // 2 FAT, 3 FAT32
  uint32_t ulRootEntries;

 protected:
  // Also plans cluster size, kind and root capacity; 1 for a partition whose
  // file system has no such geometry.
  int MakeLimits(partition_info_tag* pi, uint32_t mode, PARTITION_LIMITS** limits) override;
  bool ChangesGeometry() const override { return true; }
};

class KSBatchBadSectorRetest : public KSBatchOperation {
 public:
  explicit KSBatchBadSectorRetest(const UNIQUE_PARTITION_ID& id);
  uint16_t GetOperationType() override { return KSB_BADSECTOR_RETEST; }
  // A retest needs no restart.
  int ExecuteOp(uint16_t opNum, uint16_t opCount, int* reboot) override;

  KSBATCH_DONE DoneState() override;
 protected:
  const char* LogName() const override { return "KSBatchBadSectorRetest"; }
  uint32_t AcceptedClasses() const override { return KSBATCH_ACCEPT_PRI_LOG; }
  uint32_t ProgressText() const override { return KSBATCH_TEXT_RETEST; }
  int Step(partition_info_tag* pi) override;
};

// ---------------------------------------------------------------------------
// Drive-letter records: for the drive-letter remapping tool; the engine never
// runs them.  Not operations: released with a plain delete.

class KSBatchLettrune final : public KSOBJECT {
 public:
  KSBatchLettrune(char oldLetter, char newLetter, uint32_t driveType)
      : cOldLetter(oldLetter), cNewLetter(newLetter), ulDriveType(driveType) {}
  virtual uint16_t GetOperationType() { return KSB_LETT_RUNE; }
  // "LETT_RUNE ODrvLetter:%c, NDrvLetter:%c, DrvType:%d" CR LF; 0 or 601.
  virtual int WriteOp(HANDLE file, int endOfLine);
  virtual int ExecuteOp(uint16_t, uint16_t, int*) { return 0; }

  uint16_t usOpType = KSB_LETT_RUNE;
  KSBatchLettrune* pNext = nullptr;
  char cOldLetter;
  char cNewLetter;
  uint32_t ulDriveType;
};

class KSBatchLTCheck final : public KSOBJECT {
 public:
  // Keeps at most 127 characters of the list.
  explicit KSBatchLTCheck(const char* list);
  virtual uint16_t GetOperationType() { return KSB_LTCHECK; }
  // "LTCHECK DrvLetterList:" and the list, CR LF; 0 or 601.
  virtual int WriteOp(HANDLE file, int endOfLine);
  virtual int ExecuteOp(uint16_t, uint16_t, int*) { return 0; }

  uint16_t usOpType = KSB_LTCHECK;
  char acList[KSBATCH_LTCHECK_KEEP + 1] = {};
};
