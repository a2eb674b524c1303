// The planning model: the main program's picture of the machine's disks on
// which every partition operation is planned and queued before anything is
// written.  VEngine is the root; one VDrive per disk holds its slots
// (VPartition, free space included), each with its table entry (VMbrEntry)
// and its file-system state (VFileSystem).  A VLimits is the plan of one
// change while it is being edited.
//
// Sizes and positions are 512-byte sectors; every planned partition ends on a
// cylinder boundary.  Questions go to the current bridge (`ui`) by number of
// the GUI message table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/kspref.h"
#include "winlayer/engine/eninfo.h"
#include "winlayer/engine/ksbatchbuild.h"
#include "winlayer/engine/ntdiskbuild.h"

class VEngine;
class VDrive;
class VPartition;
class VFileSystem;
class VLimits;
struct VLayoutEntry;
struct VLayoutWindow;

// Codes the model returns beyond the engine's table.
constexpr int VMODEL_NETWORK_LETTER_CONFLICT = 127;
constexpr int VMODEL_BAD_TYPE_CHANGE = 35;
constexpr int VMODEL_TOO_MANY_ROOT_ENTRIES = 2027;

// Slot classes.
constexpr uint32_t VCLASS_PRIMARY = 1;
constexpr uint32_t VCLASS_EXTENDED = 2;
constexpr uint32_t VCLASS_LOGICAL = 4;
constexpr uint16_t VSLOT_NONE = 0xFFFF;

// Legal-operation bits of a slot (the engine's values).
constexpr uint32_t VOP_CREATE = 0x4000000;
constexpr uint32_t VOP_DELETE = 0x2000000;
constexpr uint32_t VOP_HIDE = 0x40000;
constexpr uint32_t VOP_UNHIDE = 0x80000;
constexpr uint32_t VOP_SET_ACTIVE = 0x200000;

// Capability bits of a file system (the engine's values).
constexpr uint32_t VCAP_DEFRAG = 0x4000;
constexpr uint32_t VCAP_SET_LABEL = 0x10000;
constexpr uint32_t VCAP_COPY = 0x20000;
constexpr uint32_t VCAP_RETEST = 0x100000;
constexpr uint32_t VCAP_RESIZE_CLUSTER = 0x400000;
constexpr uint32_t VCAP_RESIZE_ROOT = 0x800000;
constexpr uint32_t VCAP_FORMAT = 0x1000000;
constexpr uint32_t VCAP_RESIZE = 0x8000000;
constexpr uint32_t VCAP_MOVE = 0x20000000;
constexpr uint32_t VCAP_CHECK = 0x40000000;
constexpr uint32_t VCAP_CHECK_INFO = 0x80000000;

// Largest FAT12/16 partitions (without and with 64 KB clusters), the FAT32
// limits, swap's.
constexpr uint32_t VFAT_MAX_SECTS = 4178367;
constexpr uint32_t VFAT_MAX_SECTS_64K = 8356159;
constexpr uint32_t VFAT32_MIN_SECTS = 525356;
constexpr uint32_t VFAT32_MAX_SECTS = 134250528;
constexpr uint32_t VSWAP_MAX_SECTS = 261504;

// Whether the engine's preferences allow 64 KB clusters.
int vAllow64K();
// The Windows directory's drive letter (upper case), 0 when it cannot be had.
char vWindowsLetter();
// Whether the engine's adjust can move or resize a partition of this file
// system kind (the others have no driver and fail at commit).
bool vEngineAdjusts(uint8_t fsType);

// Links a node of a doubly linked list (prev/next members) after `after`, or
// first when `after` is none.
template <typename T>
void vLinkAfter(T*& head, T* node, T* after) {
  if (!after) {
    node->prev = nullptr;
    node->next = head;
    if (head) head->prev = node;
    head = node;
    return;
  }
  node->prev = after;
  node->next = after->next;
  if (after->next) after->next->prev = node;
  after->next = node;
}

// ---------------------------------------------------------------------------

// A sorted array of (value, flags) pairs; equal values merge their flags.
class VSortedSegmentList {
 public:
  struct Item {
    uint32_t value;
    uint32_t flags;
  };
  VSortedSegmentList(uint16_t capacity, uint16_t step);
  int Add(uint32_t value, uint32_t flags);  // 0, 3 when it cannot grow
  const Item& GetItem(uint16_t index) const { return items_[index]; }
  uint16_t GetCount() const { return count_; }
  int Grow();

 private:
  std::vector<Item> items_;
  uint16_t capacity_;
  uint16_t step_;
  uint16_t count_ = 0;
};

// The geometry a table entry's CHS fields are computed from.
struct VGeometry {
  uint16_t cylinders = 0;
  uint16_t heads = 0;
  uint16_t sectsPerTrack = 0;
};

// A partition-table entry as it would be written.
class VMbrEntry {
 public:
  VMbrEntry(uint8_t bootInd, uint8_t type, uint32_t start, uint32_t size, const VGeometry* geometry);
  void SetStartSize(uint32_t start, uint32_t size);

  uint8_t ucBootInd = 0;
  uint8_t startChs[3] = {};  // head, sector | cylinder bits 8-9, cylinder low byte
  uint8_t ucType = 0;
  uint8_t endChs[3] = {};
  uint32_t ulStart = 0;
  uint32_t ulSize = 0;
  const VGeometry* geometry = nullptr;

  // The entry's CHS of a sector, as the engine writes it into a table.
  void ChsOf(uint32_t sector, uint8_t out[3]) const;
};

// ---------------------------------------------------------------------------

class VFileSystem {
 public:
  VFileSystem(VPartition* partition, char letter, uint8_t fsType);
  virtual ~VFileSystem() = default;
  // A copy of every field for another slot (a planned step's snapshot).
  virtual VFileSystem* Clone(VPartition* owner) const;
  // Takes every field but the owner back from a snapshot of the same kind:
  // false (nothing taken) for another kind.
  bool RestoreFrom(const VFileSystem& snapshot);

  virtual int Init(partition_info_tag* pi);
  virtual int Check();
  virtual int ConvertFrom(VFileSystem* old);
  virtual uint32_t GetFreeSects() const { return ulFree; }
  virtual int32_t GetUsedSects() const { return lUsed; }
  virtual int RetestBadSectors();
  virtual char GetDriveLetter() const { return cLetter; }
  virtual void SetDriveLetter(char c) { cLetter = c; }
  virtual int ChangeDriveLetter(VLimits* plan);
  virtual int SetVolumeLabel(const char* text, uint32_t length, uint32_t type);
  virtual int Resize(VLimits* plan, uint32_t oldSize);
  virtual VLimits* NewLimits(int mode, int purpose);
  int CanCheck() const { return (ulCaps & VCAP_CHECK) ? 1 : 0; }
  int CanCheckInfo() const { return (ulCaps & VCAP_CHECK_INFO) ? 1 : 0; }
  int CanCopy() const { return (ulCaps & VCAP_COPY) ? 1 : 0; }
  int CanDeFrag() const { return (ulCaps & VCAP_DEFRAG) ? 1 : 0; }
  int CanFormat() const { return (ulCaps & VCAP_FORMAT) ? 1 : 0; }
  int CanFormatAs(uint8_t fsType) const;
  int CanMove() const { return (ulCaps & VCAP_MOVE) ? 1 : 0; }
  int CanResize() const { return (ulCaps & VCAP_RESIZE) ? 1 : 0; }
  int CanResizeCluster() const { return (ulCaps & VCAP_RESIZE_CLUSTER) ? 1 : 0; }
  int CanResizeRoot() const { return (ulCaps & VCAP_RESIZE_ROOT) ? 1 : 0; }
  int CanRetestBadSects() const { return (ulCaps & VCAP_RETEST) ? 1 : 0; }
  int CanSetLabel() const { return (ulCaps & VCAP_SET_LABEL) ? 1 : 0; }
  virtual int CanConvert(uint8_t target) const;
  int CanCheckNative() const;
  int CanChgDriveLetter() const;
  uint8_t GetFSType() const { return ucFsType; }
  int GetOpenFailed() const { return ulOpenFailed ? 1 : 0; }
  uint8_t GetPartitionType() const;
  // The information record: the engine's for a partition as it is, the
  // place alone for a planned one.
  virtual int GetInfo(EN_INFO* info) const;
  // The check walk's figures (128 bytes); zeros for a planned partition.
  virtual int GetCheckInfo(void* buf) const;
  uint32_t GetSerialNumber() const { return ulSerial; }
  virtual void CopyFrom(const VFileSystem* source);
  int GetVolumeLabel(char* buf, uint32_t length, uint32_t* type, uint32_t* outLength) const;
  // The whole label block, for a plan or a batch record.
  void CopyLabel(vollabel__tag* dest) const {
    if (dest) *dest = label;
  }
  // A bad partition table read from the disk: the table-sector word of the
  // engine's bad-table record (where the table check leaves its error
  // code); 0 for anything else, or for a planned slot.
  uint32_t GetBadTableSector() const;
  virtual int SetVolLabel(const char* text, uint32_t length, uint32_t type);
  virtual int CanStepRootEntries() const { return 0; }

  // Recomputes the capability bits; the lock test's answer (0 without it).
  int UpdateCapabilities();
  void SetWizardOptions(uint32_t bits, uint32_t minSize) {
    ulWizardOptions = bits;
    ulWizardMinSize = minSize;
  }
  void GetWizardOptions(uint32_t* bits, uint32_t* minSize) const {
    if (bits) *bits = ulWizardOptions;
    if (minSize) *minSize = ulWizardMinSize;
  }
  void SetUsedSects(uint32_t used);
  uint32_t GetMinSizeForType(uint8_t fsType) const;
  static uint32_t GetMaxSizeForType(uint8_t fsType);
  // The partition type byte a file system of `fsType` gets for a plan of
  // this class, size and end, hidden or not.
  static uint8_t PartitionTypeFor(uint8_t fsType, uint32_t cls, uint32_t size, uint32_t end, uint32_t sects1024,
                                  bool hidden, bool allow64K);

  VPartition* partition;
  uint32_t ulWizardOptions = 0;
  uint32_t ulWizardMinSize = 0;
  vollabel__tag label{};
  char cLetterAtCreation;
  char cLetter;
  uint8_t ucFsType;
  uint32_t ulFiles = 1;
  uint32_t ulCaps = 0;
  uint32_t ulSerial = 0;
  int32_t lUsed = 0;
  uint32_t ulFree = 0;
  uint32_t ulOpenFailed = 0;

 protected:
  VFileSystem(const VFileSystem&) = default;
  VFileSystem& operator=(const VFileSystem&) = default;
  // Every field of `o`, of this kind.
  virtual void AssignAll(const VFileSystem& o) { *this = o; }
};

// The FAT geometry a FAT plan needs, beside the base.
class VFatFileSystem : public VFileSystem {
 public:
  VFatFileSystem(VPartition* partition, char letter, uint8_t fsType);
  ~VFatFileSystem() override = default;
  VFileSystem* Clone(VPartition* owner) const override;

  int Init(partition_info_tag* pi) override;
  int Resize(VLimits* plan, uint32_t oldSize) override;
  VLimits* NewLimits(int mode, int purpose) override;
  int CanConvert(uint8_t target) const override;
  void CopyFrom(const VFileSystem* source) override;
  int SetVolLabel(const char* text, uint32_t length, uint32_t type) override;
  int CanStepRootEntries() const override;

  int IsValidClusterSize(uint32_t sects) const;
  uint32_t SuggestClusterSectors() const;
  static uint32_t ClusterSizeIndex(uint32_t bytes);
  // Lays out a new FAT or FAT32 volume of `size` sectors: 0 or 727.
  int LayoutNew(uint32_t size);
  // The volume cut or grown to `size` sectors with its own cluster size and
  // root capacity, as the engine resizes a copy: the kind follows the
  // cluster count.
  void FitToSize(uint32_t size);

  std::vector<uint32_t> tables;  // 72 entries once fetched
  uint8_t ucFatKind;             // 1 FAT12, 2 FAT16, 3 FAT32
  uint32_t ulTablesMode = 0;
  uint32_t ulBytesPerCluster = 0;
  uint32_t ulRootEntries = 0;
  uint32_t ulDataStart = 0;
  uint32_t ulReserved = 0;
  uint32_t ulSectsPerCluster = 0;
  uint32_t ulUsedRootEntries = 0;
  uint32_t ulSystemSects = 0;
  uint32_t ulSectsPerFat = 0;
  uint16_t usFatCount = 2;

 protected:
  VFatFileSystem(const VFatFileSystem&) = default;
  VFatFileSystem& operator=(const VFatFileSystem&) = default;
  void AssignAll(const VFileSystem& o) override { *this = static_cast<const VFatFileSystem&>(o); }

 private:
  int Relayout(uint8_t to, uint32_t reserved, uint32_t size, uint32_t sectsPerCluster, uint32_t rootEntries);
};

// ---------------------------------------------------------------------------

class VPartition {
 public:
  VPartition(VDrive* drive, int16_t slot, VMbrEntry* entry, uint32_t cls, uint32_t planned);
  ~VPartition();
  VPartition(const VPartition&) = delete;
  VPartition& operator=(const VPartition&) = delete;

  int AttachEngineRecord(partition_info_tag* pi);
  int MakeFreeSpace();
  int CreateFileSystem(uint8_t fsType, char letter, const char* label, uint32_t labelLength, uint32_t labelType);
  void MarkPlanned() {
    ulPlanned = 1;
    pi = nullptr;
  }
  int UpdateLegalOps();
  const char* GetTypeName() const;
  int IsHidden() const;
  int GetFSKind() const;
  int IsNativeType(uint32_t osCode) const;
  uint32_t GetLeftEdge(int inner) const;
  uint32_t GetRightEdge(int inner) const;
  uint32_t GetFirstCylinderRemainder() const { return ulRemainder; }
  uint32_t GetCylinderOffset() const;
  int Overlaps(const VLimits* plan) const;
  int CanReceiveCopy(const VPartition* source) const;
  // Where a copy of `source` placed here ends (0 past the sector range).
  uint32_t CopyEnd(const VPartition* source) const;
  VLimits* NewLimits(int mode, int purpose);
  int ApplyPlan(VLimits* plan, int hide);
  int ApplyLimits(VLimits* plan);
  int ChangeFileSystem(uint8_t fsType, const char* label, uint32_t labelLength, uint32_t labelType);
  int CanLockVolume() const;

  // Planned operations.  One that fails leaves the model as it was.
  int MoveResize(VLimits* plan, int rebuild);
  int ApplyMoveResize(VLimits* plan, int rebuild);  // without taking a failure back
  int Format(uint8_t fsType, const char* label, uint32_t labelLength, uint32_t labelType);
  int Convert(uint8_t fsType);
  int Hide(int queue);
  int Unhide(int queue);
  int SetActive(int queue);
  int QueueGivenLetter(char before);

  // The builder's read-only view of this slot.
  PLANNED_PARTITION Planned() const;

  bool IsFree() const { return fs && fs->ucFsType == FS_FREE; }
  bool IsExtended() const { return ulClass == VCLASS_EXTENDED; }
  uint32_t Start() const { return entry->ulStart; }
  uint32_t Size() const { return entry->ulSize; }
  uint32_t End() const { return entry->ulStart + entry->ulSize; }
  bool IsActive() const { return entry->ucBootInd == 0x80; }
  uint32_t ComputeRemainder() const;

  VDrive* drive;
  partition_info_tag* pi = nullptr;
  int16_t sSlot;
  VMbrEntry* entry;
  VFileSystem* fs = nullptr;
  uint32_t ulClass;
  uint32_t ulLegalOps = 0;
  uint32_t ulPlanned;
  uint32_t ulRemainder = 0;
  uint32_t ulSerial;
  VPartition* prev = nullptr;
  VPartition* next = nullptr;
};

// ---------------------------------------------------------------------------

class VDrive {
 public:
  VDrive(VEngine* engine, disk_info_tag* disk);
  ~VDrive();
  VDrive(const VDrive&) = delete;
  VDrive& operator=(const VDrive&) = delete;

  int LoadPartitions();
  int UpdateFreeSpace(int replace);
  void UpdateExtendedSize();
  int IsMbrFull() const;
  uint16_t FindFreeMbrSlot() const;
  VPartition* FindExtended() const;
  uint16_t GetPartitionCount() const;
  VPartition* GetPartition(uint16_t n) const;
  uint32_t RoundToCylinder(uint32_t sector, int16_t mode) const;
  uint32_t RoundEndToCylinder(uint32_t start, uint32_t end, int16_t mode) const;
  int IsReadOnly() const;
  void RemovePartition(VPartition* p);
  void AppendPartition(VPartition* p);
  void InsertPartitionAfter(VPartition* p, VPartition* after);
  void InsertPartitionSorted(VPartition* p);
  int UpdateLegalOps();
  uint32_t CylinderSize() const { return static_cast<uint32_t>(geometry.heads) * geometry.sectsPerTrack; }

  // Planned operations.  One that fails leaves the model as it was.
  int CreatePartition(VPartition* slot, VLimits* plan);
  int DeletePartition(VPartition* slot, int rebuild);
  int CopyPartition(VPartition* source, VPartition* target);
  // Without taking a failure back.
  int CreateInSlot(VPartition* slot, VLimits* plan);
  int CopyInto(VPartition* source, VPartition* target);

  // Whether redistributing the free space is worth it: 1 judged (verdict 0
  // no, 2 some gain, 3 worth it), 0 when the disk cannot be judged.
  int AnalyzeRebalance(uint32_t* verdict);
  // Sectors per cluster for a FAT partition of a size (0 for size 0), its
  // index, and the largest size of the next smaller cluster class.
  static uint32_t ClusterSizeForSize(uint32_t size, uint32_t* index, uint32_t* nextSmallerMax);

  // The wizards' layout planner: a copy of the slots (a layout list) that a
  // preview rearranges freely; in apply mode each step is a planned operation.
  VLayoutEntry* CreateLayoutList();
  static void FreeLayoutList(VLayoutEntry* first);
  VLayoutEntry* PruneLayoutList(VLayoutEntry* first);
  int GetCreateSizeRange(int bootable, int ignored, uint8_t fsType, uint32_t osCode, uint32_t* minSize,
                         uint32_t* maxSize, uint32_t* suggested);
  int PreviewLayout(int bootable, int ignored, uint8_t fsType, uint32_t osCode, uint32_t size, const char* label,
                    VLayoutEntry** out);
  int ApplyLayout(VDrive* second, int bootable, uint8_t fsType, uint32_t osCode, uint32_t size, const char* label);
  // Modes: 1 sizes, 16 preview, 256 apply.  1 done, 0 not possible.
  int PlanLayout(int bootable, uint8_t fsType, uint32_t osCode, uint32_t size, uint32_t* minSize, uint32_t* maxSize,
                 uint32_t* suggested, VLayoutEntry** out, const char* label, uint32_t mode);
  uint32_t GetMaxCreateSize(VLayoutEntry*& list, int bootable, uint32_t startLimit, uint32_t endLimit, uint8_t fsType);
  uint32_t GetSuggestedCreateSize(VLayoutEntry*& list, int bootable, uint32_t startLimit, uint32_t endLimit,
                                  uint8_t fsType, uint32_t maxSize);
  int FindNextWindow(VLayoutWindow* w);
  uint32_t MaxFreeInWindow(VLayoutWindow* w);
  uint32_t MaxReclaimableInWindow(VLayoutWindow* w, uint32_t* count);
  uint32_t GetReclaimableSpace(const VLayoutEntry* e, uint32_t atLeast);
  VLayoutEntry* MakeRoom(VLayoutEntry*& list, int bootable, uint32_t startLimit, uint32_t endLimit, uint32_t size,
                         int apply);
  uint32_t ShrinkPartitions(VLayoutEntry*& list, VLayoutEntry* windowStart, VLayoutEntry* bound,
                            VLayoutEntry* afterLogical, uint32_t n, uint32_t need, uint32_t shrinkable, int bootable,
                            uint32_t endLimit, int apply);
  int ShrinkEntry(VLayoutEntry* e, uint32_t newSize, int apply);
  int MoveEntry(VLayoutEntry* e, uint32_t newStart, int apply);
  VLayoutEntry* PackForward(VLayoutEntry*& list, VLayoutEntry* windowStart, VLayoutEntry* stop, int apply);
  VLayoutEntry* PackBackward(VLayoutEntry*& list, VLayoutEntry* afterLogical, VLayoutEntry* bound, int apply);
  VLayoutEntry* RemoveExtendedEntries(VLayoutEntry*& list);
  VLayoutEntry* NormalizeLayout(VLayoutEntry*& list);
  VLayoutEntry* FitExtended(VLayoutEntry*& list);
  VLayoutEntry* MergeFreeEntries(VLayoutEntry*& list);
  VLayoutEntry* FindFreeBlockInWindow(VLayoutEntry*& list, uint32_t size, uint32_t startLimit, uint32_t endLimit);
  VLayoutEntry* FindFreeBlockNear(VLayoutEntry*& list, VLayoutEntry* from, uint32_t size);
  uint32_t PlaceNewPartition(VLayoutEntry*& list, VLayoutEntry* e, int bootable, uint8_t fsType, const char* label,
                             uint32_t size, int apply);

  // Free-space redistribution and cluster reclaim.
  int PreviewRebalance(VLayoutEntry** out, int* nothingToDo);
  int Rebalance();
  int ShiftExtendedWithLogicals(VPartition* ext, uint32_t distance);
  uint32_t GetClusterSlack(const VLayoutEntry* e);
  uint32_t GetTotalReclaimable();
  int ReclaimEntry(VPartition* p);
  int ReclaimSpace();
  static void CloseLayoutList(VDrive* d, VLayoutEntry*& list);

  VEngine* engine;
  VDrive* prev = nullptr;
  VDrive* next = nullptr;
  VPartition* first = nullptr;
  disk_info_tag* disk;
  uint16_t usDiskNum;
  uint32_t ulRemovedExtStart = 0;
  uint32_t ulRemovedExtSize = 0;
  VGeometry geometry;
  uint32_t ulEndSect;
  uint32_t ulTotalSects;
  uint32_t ulSects1024;
  // The first error of a planner run that changes the model (0 none).
  int iPlanError = 0;
  // Entries a planner run dropped from its list: kept until the run ends, so
  // that the run's own references to them stay valid.
  std::vector<VLayoutEntry*> dropped;

  // What a wizard's run of several planned steps takes back when a step
  // fails: the operations it queued, the disk's slots as they were (copies),
  // the letters of every disk and the planner's own record of this disk.
  struct RunMark {
    uint32_t ops = 0;
    std::vector<std::unique_ptr<VPartition>> slots;
    bool slotsKept = false;  // false when memory ran short
    bool reloadable = false;  // nothing queued before touched this disk
    std::vector<std::pair<uint32_t, char>> letters;  // other disks' slots: serial, letter
    uint32_t usedLetters = 0;
    uint32_t letterTable[26] = {};
    uint32_t rebootNeeded = 0;
    uint32_t removedExtStart = 0;
    uint32_t removedExtSize = 0;
  };
  RunMark MarkRun() const;
  // Puts the slots back (once: the mark gives its copies up).  A slot that
  // was there at the mark is the same object afterwards, with its file
  // system when that kept its kind.
  void UndoRun(RunMark& m);

  // A planned step of one or many model changes on this disk.  The
  // outermost step takes everything back when it fails; a step inside
  // another leaves that to the outer one, whose slots it may not replace.
  class Step {
   public:
    explicit Step(VDrive* d);
    ~Step() { --d_->iSteps; }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    void Undo();
    // `rc`, the step taken back first when it is an error.
    int End(int rc) {
      if (rc != 0) Undo();
      return rc;
    }

   private:
    VDrive* d_;
    bool outer_;
    RunMark mark_;
  };
  int iSteps = 0;

  // Unlinks an entry from a layout list; it stays valid until the run ends.
  void DropEntry(VLayoutEntry*& list, VLayoutEntry* e);
  void FreeDropped();
  // The start the model would give a planned move of the entry to `s`.
  uint32_t PlannedStart(const VLayoutEntry* e, uint32_t s) const;
  // Sectors below cylinder 1024 as the planner's bootable limit sees them.
  uint32_t PlannerStartLimit(uint32_t osCode, uint32_t* endLimit) const;
};

// One slot of a layout list (the planner's own copy of a disk's slots).
struct VLayoutEntry {
  VLayoutEntry* next = nullptr;
  VLayoutEntry* prev = nullptr;
  VFileSystem* fs = nullptr;            // none for free space and extended entries made by the planner
  std::unique_ptr<VFileSystem> ownFs;   // a new entry's file system
  VDrive* drive = nullptr;
  VPartition* partition = nullptr;      // none for free space and the planner's entries
  uint32_t start = 0;
  uint32_t size = 0;
  uint32_t minSize = 0;
  uint32_t cls = 0;
  uint8_t fsType = 0;
  uint32_t kind = 0;
  int32_t logical = 0;
  uint32_t hidden = 0;
  int32_t marked = 0;
  int32_t isDropped = 0;  // taken out of its list during a run
  char typeName[64] = {};
  uint32_t End() const { return start + size; }
  bool IsFree() const { return fsType == FS_FREE; }
  bool IsExtended() const { return fsType == FS_EXTENDED; }
  bool IsUsed() const { return !IsFree() && !IsExtended(); }
};

// The work record of a window search.
struct VLayoutWindow {
  VLayoutEntry* head = nullptr;   // the list's first entry
  VLayoutEntry* first = nullptr;  // where the search starts
  int bootable = 0;
  uint32_t startLimit = 0;        // 0 none
  uint32_t endLimit = 0;          // 0 none
  VLayoutEntry* start = nullptr;
  VLayoutEntry* bound = nullptr;  // the entry that ends the window; none at the list's end
  VLayoutEntry* afterLogical = nullptr;
  int reachedLogical = 0;
  int limitReached = 0;
};

// ---------------------------------------------------------------------------

// The drive-letter order of systems outside the NT family: a slot and its
// letter in one of three lists (first primaries, logicals, other primaries).
struct VDriveLetterUnit {
  VPartition* partition = nullptr;
  char cLetter = '*';
  char cSecond = '*';
  VDriveLetterUnit* next = nullptr;
  VDriveLetterUnit* prev = nullptr;
};

class VDriveLetterUnitList {
 public:
  VDriveLetterUnitList() = default;
  ~VDriveLetterUnitList() { Clear(); }
  VDriveLetterUnitList(const VDriveLetterUnitList&) = delete;
  VDriveLetterUnitList& operator=(const VDriveLetterUnitList&) = delete;
  void Append(VDriveLetterUnit* u);
  void Prepend(VDriveLetterUnit* u);
  void Remove(VDriveLetterUnit* u, int destroy);
  void Clear();

  VDriveLetterUnit* first = nullptr;
  VDriveLetterUnit* last = nullptr;
};

struct VDriveLetterList {
  VDriveLetterUnitList firstPrimaries;
  VDriveLetterUnitList logicals;
  VDriveLetterUnitList otherPrimaries;
};

// ---------------------------------------------------------------------------

class VEngine {
 public:
  VEngine();
  ~VEngine();
  VEngine(const VEngine&) = delete;
  VEngine& operator=(const VEngine&) = delete;

  int StartEngine(uint32_t flags, char* cmdLine, int argc, char** argv, uint32_t* out, int reserved);
  int LoadDrives(int checkLetters);
  int DiscardChanges();
  uint32_t GetDriveCount() const;
  VDrive* GetDrive(uint32_t n) const;
  void AddDrive(VDrive* d);
  void InsertDriveAfter(VDrive* d, VDrive* after);
  VPartition* GetFirstPartition() const;
  VPartition* GetNextPartition(const VPartition* p) const;
  int HasPendingChanges() const { return builder && builder->HasOperations(); }
  void UpdateLegalOps();
  int ReadPreferences();
  PREFERENCES* GetPreferences() const;
  uint32_t GetOSVersion() const;
  int CanMount(uint8_t type, uint8_t fsType) const;
  uint32_t GetLargestFreeSpace(int writableOnly) const;
  int IsFat32Supported(int* flag) const;

  // Commit (live, or through the boot-time program).
  int CanCommitLive() const;
  int CommitChanges();
  void RecordWindowsPartition();
  int HasSetActiveOperation() const;
  int Write2ndRebootBatch(const char* path);
  PLAN_VIEW BuildPlanView() const;

  // Drive letters.
  void ReassignDriveLetters(VPartition* p, char letter);
  void ReleaseDriveLetter(char letter, VFileSystem* fs);
  void ComputeDriveLetters();
  void GetAvailableDriveLetters(uint8_t table[26], const VPartition* p, const VLimits* plan) const;
  char GetFirstAvailableDriveLetter(const VPartition* p) const;
  uint32_t GetPlannedDriveLetterCount() const;
  int CheckNetworkLetterConflict() const;
  int BuildDriveLetterList(VDriveLetterList* lists, uint32_t osCode, const VLimits* plan) const;
  // Whether the letter rules are the NT family's.
  bool IsNTFamily() const { return (GetOSVersion() & 0xFF0000) != 0; }

  // The identity of a slot with the lock test, through the builder.
  int MakeID(const VPartition* p, UNIQUE_PARTITION_ID* id);

  VDrive* drives = nullptr;
  KSBatchMgrBuild* builder = nullptr;
  uint32_t ulUsedLetters = 0;
  uint32_t letterTable[26] = {};
  uint32_t ulNextSerial = 1;
  uint32_t ulRestartWarningShown = 0;
  uint32_t ulLetteredAtLoad = 0;
  uint32_t ulDisksUpdated = 0;
  // The operating-system code the letter rules follow; 0 asks the system.
  uint32_t ulOSCodeOverride = 0;
};

// ---------------------------------------------------------------------------

class VLimits {
 public:
  VLimits(VPartition* slot, int purpose);
  virtual ~VLimits() = default;

  int Compute();
  virtual int SetStart(uint32_t start, int keepEnd);
  virtual int SetEnd(uint32_t end, int keepStart);
  virtual int SetSize(uint32_t size, int remember);
  virtual uint32_t GetMaxSize(uint32_t from, uint32_t to) const;
  virtual uint32_t GetMinSize() const;
  virtual uint32_t GetLargestSize() const { return ulMaxSize; }
  virtual int SetFSType(uint8_t fsType, int fillRange);
  virtual int SetLabel(const char* text, uint32_t length, uint32_t type);
  virtual int Validate();
  int CanBePrimary() const;
  int CanBeLogical() const;
  int SetPartitionClass(uint32_t cls);
  uint8_t GetPartitionType() const;
  // Outside the NT family a primary plan on a disk with another visible
  // FAT, FAT32 or HPFS primary partition is hidden.
  int MustBeHidden() const;
  int CanCreateType(uint8_t fsType);
  // The letters this plan may take (26 entries); the choice is dropped when
  // none is offered.
  void GetAvailableDriveLetters(uint8_t table[26]);
  void SelectFirstDriveLetter();
  char GetDriveLetterChoice() const { return iLetter < 0 ? '*' : static_cast<char>('A' + iLetter); }
  void SetDriveLetterChoice(char c) { iLetter = (c >= 'A' && c <= 'Z') ? c - 'A' : -1; }
  uint32_t GetFreeBefore() const { return ulStart - ulRangeStart; }
  uint32_t GetFreeAfter() const { return ulRangeEnd - ulStart - ulSize; }
  // The start `value` sectors behind the range start, the end `value`
  // sectors before the range end (clamped as SetStart and SetEnd clamp).
  int SetFreeBefore(uint32_t value, int keepEnd);
  int SetFreeAfter(uint32_t value, int keepStart);
  uint32_t End() const { return ulStart + ulSize; }

  VPartition* partition;
  VFileSystem* fs;
  uint32_t ulStart = 0;
  uint32_t ulSize = 0;
  uint32_t ulSavedRangeStart = 0;
  uint32_t ulRangeStart = 0;
  uint32_t ulLowestEnd = 0;
  uint32_t ulMinSize = 0;
  uint32_t ulHighestStart = 0;
  uint32_t ulRangeEnd = 0;
  uint32_t ulMaxSize = 0;
  uint32_t ulRequested = 0;
  uint8_t ucFsType = 0;
  uint32_t ulCylSize = 0;
  std::string label;
  uint32_t ulLabelType = 0;
  int32_t labelChanged = 0;
  uint32_t ulMessage = 0;
  int32_t iLetter = -1;
  uint32_t ulClass = 0;
  uint32_t ulSavedClass = 0;
  uint32_t ulPurpose = 0;

 protected:
  void RecomputeBounds();
};

// The FAT plan: cluster size, root directory and kind.
class VFatLimits : public VLimits {
 public:
  VFatLimits(VPartition* slot, int purpose) : VLimits(slot, purpose) {}

  int LoadFatTables(const std::vector<uint32_t>& t, uint32_t clusterBytes, uint32_t sectsPerCluster,
                    uint32_t bytesPerSect, uint32_t usedRoot, uint32_t rootEntries, uint32_t dataStart,
                    uint32_t reserved);
  int SetStart(uint32_t start, int keepEnd) override;
  int SetEnd(uint32_t end, int keepStart) override;
  int SetSize(uint32_t size, int remember) override;
  uint32_t GetMaxSize(uint32_t from, uint32_t to) const override;
  uint32_t GetMinSize() const override;
  uint32_t GetLargestSize() const override;
  int SetFSType(uint8_t fsType, int fillRange) override;
  int CanUseFat() const;
  int CanUseFat32() const;
  uint32_t GetValidClusterSizes() const;
  uint32_t SuggestClusterSize() const;
  void SetClusterSize(uint32_t bytes);
  uint32_t GetMaxSizeForCluster(uint8_t fsType, uint32_t sectsPerCluster) const;
  // For clusters of `bytes`: the sectors the data would occupy and the
  // sectors of it left unused at the ends of the files (0 and 0 without a
  // sector size, or for a size that is no cluster size); the FAT row's
  // minimum and maximum for FAT, and for FAT32 its row widening the range
  // given.  What the engine's FAT_LIMITS::GetClustInfo answers.
  void GetClusterSizeLimits(uint32_t bytes, uint32_t* occupied, uint32_t* wasted, uint32_t* minimum,
                            uint32_t* maximum) const;
  uint32_t GetRootEntries() const { return ucPlannedKind == 3 ? 0 : ulPlannedRoot; }
  uint32_t GetRootEntryStep() const;
  uint32_t GetMinRootEntries() const;
  uint32_t GetMaxRootEntries() const;
  void SetRootEntries(uint32_t n);
  uint32_t ClusterSizeIndex(uint32_t bytes) const;
  void UpdateClusterSize();

  // Table rows: [0..7] FAT min, [8..15] FAT max, [16..23] FAT32 min,
  // [24..31] FAT32 max, [32..39] used clusters, then the 64-bit tables.
  uint32_t FatMin(uint32_t i) const { return tables[i]; }
  uint32_t FatMax(uint32_t i) const { return tables[8 + i]; }
  uint32_t Fat32Min(uint32_t i) const { return tables[16 + i]; }
  uint32_t Fat32Max(uint32_t i) const { return tables[24 + i]; }

  std::vector<uint32_t> tables = std::vector<uint32_t>(72, 0);
  uint32_t ulLoadedCluster = 0;
  uint32_t ulPlannedCluster = 0;
  int32_t clusterChosen = 0;
  uint32_t ulLoadedRoot = 0;
  uint32_t ulPlannedRoot = 0;
  uint32_t ulRequestedRoot = 0;
  uint8_t ucLoadedKind = 0;
  uint8_t ucPlannedKind = 0;
  uint8_t ucThirdKind = 0;
  uint32_t ulUsedRoot = 0;
  uint32_t ulBytesPerSect = 512;
  uint32_t ulDataStart = 0;
  uint32_t ulReserved = 0;
  uint32_t ulClusterIndex = 0;
};
