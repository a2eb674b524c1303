// The batch builder: the planned operations queued as the engine's batch
// operation objects, whether the queue needs a restart, and the batch file
// that the engine (at once, or the boot-time program after the restart) reads
// back and carries out.
//
// The planning model hands planned partitions over as a read-only view
// (PLANNED_PARTITION): what the builder needs of a planned partition and its
// file system, nothing it could change.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/batch/ksbatch.h"
#include "engine/core/batch/ksbatchops.h"
#include "engine/core/disks/ksdisk.h"

// A planned partition as the model shows it.
struct PLANNED_PARTITION {
  partition_info_tag* pi = nullptr;  // the engine's record of it, none for a planned-only one
  uint16_t usDiskNum = 0;
  uint32_t ulClass = KSBATCH_CLASS_PRIMARY;  // 1 primary, 2 extended, 4 logical
  uint32_t ulStartSect = 0;                  // of its table entry
  uint32_t ulNumSects = 0;
  uint8_t ucPartType = 0;
  uint8_t ucFsType = 0;                      // FS_TYPE
  std::string label;                         // up to 256 characters are taken
  char cDriveLetter = '*';
  uint32_t ulSerial = 0;                     // the model's serial number of the partition
};

class KSBatchMgrBuild : public KSOBJECT {
 public:
  KSBatchMgrBuild() = default;
  virtual ~KSBatchMgrBuild();  // frees nothing the lists still hold: Clear does
  KSBatchMgrBuild(const KSBatchMgrBuild&) = delete;
  KSBatchMgrBuild& operator=(const KSBatchMgrBuild&) = delete;

  // enStartEngine, with Windows' converter registered for the CONVERT
  // operation; enStopEngine.
  int StartEngine(uint32_t flags, char* cmdLine, int argc, char** argv, uint32_t* status);
  int StopEngine();

  int AddOperation(KSBatchOperation* op);  // 1
  int RemoveLastOperation();               // 0
  int HasOperations() const { return opFirst ? 1 : 0; }
  uint32_t GetOperationCount() const;
  int IsRebootNeeded() const { return ulRebootNeeded ? 1 : 0; }
  void ClearRebootNeeded() { ulRebootNeeded = 0; }

  void MakePartitionID(const PLANNED_PARTITION& p, UNIQUE_PARTITION_ID* id) const;
  // Opens, locks and at once unlocks the planned partition's lettered volume;
  // 1 when that worked or no lock is needed, 0 (and the restart flag set)
  // when it failed.
  int TestLock(const PLANNED_PARTITION& p);
  int MakePartitionIDAndTestLock(const PLANNED_PARTITION& p, UNIQUE_PARTITION_ID* id);
  int MakeConvertID(const PLANNED_PARTITION& p, UNIQUE_PARTITION_ID* id, uint8_t targetFsType);

  // One DiskConfigCheck for every record of every disk of the live layout.
  int AddDiskConfigChecks();
  // Writes the batch file: 0, 600, 601 or a record's write status.
  int WriteBatch(const char* path);
  void Clear();
  // The second-stage file of the restart path: its header, then a
  // CHANGE_DRIVELETTER line for every lettered partition of the walk (each
  // identity made with the lock test).  0, 600, 601, 3 or a record's write
  // status; the queue is empty afterwards in every case.  Nothing reads it.
  int Write2ndRebootBatch(const char* path, const PLANNED_PARTITION* walk, size_t count);

  // The Add functions: 1, or 0 when memory is short (nothing queued).
  int AddCreate(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& freeId);
  int AddDelete(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& id);
  int AddHide(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& id);
  int AddUnHide(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& id);
  int AddChangeDriveLetter(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& id);
  int AddSetActive(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& id);
  int AddSetVolLabel(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& id);
  int AddBadSectorRetest(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& id);
  int AddAdjust(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& before);
  int AddFATAdjust(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& before, uint32_t clusterBytes,
                   uint8_t fatKind, uint32_t rootEntries);
  int AddFormat(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& id);
  int AddCopy(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& source, uint16_t dstDisk, uint32_t dstStart,
              uint32_t dstEnd);
  int AddConvert(const PLANNED_PARTITION& p, const UNIQUE_PARTITION_ID& id, uint8_t targetFsType);

  // Where the Windows directory will lie (VEngine::RecordWindowsPartition).
  void SetWindowsPartition(uint16_t disk, uint32_t start, uint32_t count) {
    usWinDisk = disk;
    ulWinStart = start;
    ulWinNumSects = count;
  }

  KSBatchOperation* opFirst = nullptr;
  KSBatchOperation* opLast = nullptr;
  DiskConfigCheck* cfgFirst = nullptr;
  DiskConfigCheck* cfgLast = nullptr;
  KSBatchLettrune* lettFirst = nullptr;
  KSBatchLettrune* lettLast = nullptr;
  KSBatchLTCheck* ltCheck = nullptr;
  uint32_t ulRebootNeeded = 0;
  uint16_t usWinDisk = 0;
  uint32_t ulWinStart = 0;
  uint32_t ulWinNumSects = 0;

 private:
  int Queue(KSBatchOperation* op, uint32_t serial);
};

// 1 when the batch file's first line is the processed tag; the text after the
// tag and one separator goes to `message` (room for 100 characters) when there
// is one.  Never fails: 0 otherwise.
int IsBatchFileTagged(char* message);

// The second-stage file's path: KS_NTBT.KSB beside the batch file; an empty
// text when the batch directory cannot be had or the name does not fit.
void Get2ndRebootBatchFileName(char* buf, uint32_t size);

// Starts Windows' converter: "CONVERT.EXE  X: /FS:NTFS /V".  0 once it runs;
// the converted error when it cannot be started (the CONVERT operation then
// fails instead of counting the conversion as done).
int ksStartFatToNtfsConverter(const char* drive);
