// File-system driver records: everything the engine core asks of a file
// system, in one record per file system.  The file system's own folder fills
// its record in and registers it (its line in ksfsreg.cpp); core looks records
// up by file-system code (FS_FAT, FS_NTFS, ...) and never names a file system.
// One record may serve several codes (FAT serves FS_FAT and FS_FAT32).
//
// "Not available": a code without a record, or a record whose slot is null,
// answers as a file system the engine does not carry.  The queries below then
// return FSD_NOT_AVAILABLE (1) and change nothing; the other slots' callers
// say what a null slot means to them (listed with each slot).  A slot that is
// filled must not answer 1 for a failure of its own: 1 always reads as "not
// available".
#pragma once

#include <cstddef>
#include <cstdint>

struct partition_info_tag;
class VOLUME_BASE;
class FILE_BASE;
class PARTITION_LIMITS;

constexpr int FSD_NOT_AVAILABLE = 1;

// What a conversion is asked to make: the target file-system code and a value
// handed on to the conversion (the batch passes 0).
struct convert_info_tag {
  uint8_t targetFsType = 0;
  uint32_t value = 0;
};

// A volume's geometry beyond its size (FAT: cluster size, FAT kind, root
// capacity) as a resize plans it.  Planning: a field left 0 keeps its value.
struct fs_geometry_tag {
  uint32_t clusterBytes = 0;
  uint8_t kind = 0;          // the file system's own kind number (FAT: 2 FAT12/16, 3 FAT32)
  uint32_t rootEntries = 0;
  uint8_t fsType = 0;        // read back: the code the volume has once the plan is carried out
};

// The most codes one record serves.
constexpr size_t FSD_MAX_CODES = 4;

// Capability flags (FS_DRIVER::flags) that the legal operations ask.
// An unreadable volume may still be moved (its data moves raw).
constexpr uint32_t FSD_MOVE_UNREADABLE = 0x1;
// Whether the volume may be resized is judged by its used sectors (usedSects):
// it must leave a cylinder free below the partition's largest size; when the
// used sectors cannot be had, the rules stop and leave the bits as they are.
// Without the flag the resize limits (resizeLimits) are asked.
constexpr uint32_t FSD_RESIZE_BY_USED = 0x2;

// Capability flags that the move driver and the file layer ask.
// The volume may be moved and copied; without the flag only the switch that
// lets unknown types move lets it.
constexpr uint32_t FSD_MOVABLE = 0x4;
// The volume is checked before a move (once a run); the move's progress
// then starts after the check's stretch.
constexpr uint32_t FSD_CHECK_BEFORE_MOVE = 0x8;
// The first sector holds a BIOS parameter block: its hidden-sector count
// follows the partition when it moves raw.  Any other first sector is left
// as it is.
constexpr uint32_t FSD_BPB = 0x10;
// The engine's file layer does not apply to the file system (ksFileOpen
// answers "not applicable", whatever makeFile says).
constexpr uint32_t FSD_FILES_NOT_APPLICABLE = 0x20;
// Files of its file layer have one name only: a second name is refused.
constexpr uint32_t FSD_FILES_ONE_NAME = 0x40;
// Its file layer is the engine's own, named by `name` in the debug log
// (even while makeFile is still null).
constexpr uint32_t FSD_OWN_FILE_LAYER = 0x80;
// A boot loader on the volume may not reach past cylinder 1023: a resize
// that would take the partition's end past it asks the user first.
constexpr uint32_t FSD_ASK_PAST_1023 = 0x100;
// The check takes a volume of the record's class made on the partition (not
// yet mounted), checks what it reads from the disk and leaves the volume
// mounted from that read: a move then moves with it and reads the file
// system's tables once.
constexpr uint32_t FSD_CHECK_MOUNTS = 0x200;
// A copy gets its own serial number through the volume
// (VOLUME_BASE::AssignSerialNumber with 0: a new one of the volume's making),
// for file systems whose serial lies beyond what `assignSerial` can reach on
// a handle (NTFS's backup boot sectors, found by the mounted volume).
constexpr uint32_t FSD_VOLUME_SERIAL = 0x400;

struct FS_DRIVER {
  const char* name = nullptr;           // for the debug log
  uint8_t codes[FSD_MAX_CODES] = {};    // the file-system codes it serves
  uint8_t codeCount = 0;

  // Legal operations: the PI_CAN_* bits a readable volume of this file system
  // offers, and FSD_* flags.
  uint32_t ops = 0;
  uint32_t flags = 0;
  // The bits for this volume in place of `ops` (null: `ops` as they are).
  // Non-zero when the question cannot be asked (no memory): the volume then
  // gets none of them and no copy partners.
  int (*volumeOps)(partition_info_tag* pi, uint32_t* ops) = nullptr;

  // The volume class of the move driver: a new (unbound-or-bound) volume
  // object for the partition, null when memory is short.  Null slot: the
  // partition moves raw, every sector.
  VOLUME_BASE* (*makeVolume)(partition_info_tag* pi) = nullptr;
  // The check before and after a move: 0 when the file system is sound.
  // Null slot: nothing to check, passed.
  int (*check)(partition_info_tag* pi) = nullptr;
  // The check before a move, copy or resize when it differs from `check`: it
  // writes nothing unless the volume passes.  Null slot: `check`.
  int (*checkBefore)(partition_info_tag* pi) = nullptr;

  // The volume label in the engine's text code page, trailing blanks taken
  // off, NUL-terminated within `size`.
  int (*readLabel)(partition_info_tag* pi, char* label, size_t size) = nullptr;
  // Writes the label (engine text code page; null or empty removes it) on the
  // partition handle the caller opened.  Null slot: 1.
  int (*writeLabel)(partition_info_tag* pi, uint32_t handle, const char* label) = nullptr;

  // Sectors in use from the volume's start (the resize rule's fact).
  int (*usedSects)(partition_info_tag* pi, uint32_t* usedSects) = nullptr;
  // The volume's free sectors and its file count (*files comes in as the
  // record's present count, for a file system that can only improve on it).
  // A failure other than 1 marks the record's file system unreadable.
  int (*freeSects)(partition_info_tag* pi, uint32_t* freeSects, uint32_t* files) = nullptr;
  // The smallest and largest size the file system lets the partition take.
  int (*resizeLimits)(partition_info_tag* pi, uint32_t* minSize, uint32_t* maxSize) = nullptr;

  // Writes a new, empty file system of code fsType (one of `codes`) on the
  // partition, locked by the caller on `handle`; the record's file-system
  // code then names what was written.  Label in the engine's text code page
  // (may be null); mode bit 0: test for bad sectors first.  Null slot: 1.
  int (*format)(partition_info_tag* pi, uint32_t handle, uint8_t fsType, const char* label, uint32_t mode) = nullptr;

  // Whether a volume of code fsType can be laid out in the partition as it
  // is: 0, or the file system's refusal.  Asked before anything is written,
  // so that a refused format leaves the old volume in place.  Null slot: 0.
  int (*formatFits)(partition_info_tag* pi, uint8_t fsType) = nullptr;

  // Resizes the volume and its partition to newSize sectors (already
  // rounded and within the limits); the partition is locked by the caller.
  // mode bit 0: test the added sectors for bad ones.  *out, when given, is
  // set by file systems that report more (0 otherwise).  Null slot: 1.
  int (*resize)(partition_info_tag* pi, uint32_t newSize, uint32_t mode, uint32_t* out) = nullptr;

  // Converts the volume in place to info->targetFsType; *out (may be null)
  // gets what the conversion reports.  The caller holds the progress object
  // and has asked the user.  Null slot: 1 (the volume does not convert).
  int (*convert)(partition_info_tag* pi, uint32_t* out, const convert_info_tag* info) = nullptr;

  // The part of a resize's progress scale (percent) that each of its two
  // checks takes.
  uint8_t checkShare = 0;

  // A file system whose resize plans more than a size brings its own limits
  // object (derived from PARTITION_LIMITS) and changes its geometry in place;
  // the engine's resize then goes through these three and never `resize`.
  // makeLimits: a new limits object (the caller's to delete), filled with what
  // the volume allows; mode bits as for a resize.  *limits is null on failure.
  int (*makeLimits)(partition_info_tag* pi, uint32_t mode, PARTITION_LIMITS** limits) = nullptr;
  // set 0: the plan of `limits` into *g (fsType included); set 1: plans the
  // non-zero fields of *g.  0, or the file system's code for values the
  // volume cannot take (nothing planned).
  int (*geometry)(PARTITION_LIMITS* limits, fs_geometry_tag* g, int set) = nullptr;
  // Carries the plan out (the start stays); the caller holds the lock.  mode
  // bit 0: test the sectors a growing volume gains.  KSERR_NO_DISK_SPACE
  // (2008) when the volume's free space does not allow the step.
  int (*changeGeometry)(partition_info_tag* pi, PARTITION_LIMITS* limits, uint32_t mode) = nullptr;

  // Writes `serial` (0: a new one of the file system's making) into the boot
  // sector of the volume of `size` sectors open on `handle`.  Null slot: the
  // file system has no serial number a copy can change.
  int (*assignSerial)(uint32_t handle, uint32_t serial, uint32_t size) = nullptr;

  // Tests the sectors of the volume's bad clusters again: those that read
  // well return to the free space, the rest stay marked.  Null slot: 1.
  int (*retestBadSectors)(partition_info_tag* pi) = nullptr;

  // The engine's own file layer on the volume (ksFileOpen): a new file object,
  // not yet initialised, null when memory is short.  Null slot: ksFileOpen
  // answers as for a file system without file functions.
  FILE_BASE* (*makeFile)() = nullptr;

  // The files of directory `dir` on an initialised volume of the record
  // (made by makeVolume or mounted): `fn` gets each plain file's short name
  // ("NAME.EXT", as stored) in directory order until it answers non-zero,
  // which is returned.  504 when the directory is not there.  Null slot: 1.
  int (*listFiles)(VOLUME_BASE* vol, const char* dir, int (*fn)(void* ctx, const char* name), void* ctx) = nullptr;
  // Deletes file `path` of an initialised volume.  Null slot: 1.
  int (*deleteFile)(VOLUME_BASE* vol, const char* path) = nullptr;

  // The partition information call's record of this file system's kind, in
  // the layout the file system's own header gives, at `info` (`size` bytes of
  // room; 4 when the record does not fit).  Reads only.  Null slot: the kind
  // has no reader (1).
  int (*info)(partition_info_tag* pi, void* info, size_t size) = nullptr;
  // The check with its check-information record in the file system's own
  // form at `record` (null: none; `size` bytes of room, 4 when the form does
  // not fit).  lockFlag 1: the caller
  // holds no lock, so nothing found may be repaired.  Null slot: `check`
  // runs and the record is left as it is.
  int (*checkInfo)(partition_info_tag* pi, void* record, size_t size, int lockFlag) = nullptr;

  // A partition typed 0x3C (in progress) that an operation of this file
  // system left so when it was cut short: finished or undone from what the
  // disk records.  recordedType: the partition's type before the operation as
  // the caller knows it (0: unknown).  0 when done (the record then names the
  // partition as it now is); FSD_NOT_AVAILABLE when the disk carries none of
  // this file system's records; another code when a record names an
  // interrupted operation that cannot be finished or undone here.  Nothing is
  // written unless the answer is 0.  Null slot: FSD_NOT_AVAILABLE.
  int (*resumeInterrupted)(partition_info_tag* pi, uint8_t recordedType) = nullptr;
};

// Puts the record in place for each of its codes (a record there before is
// replaced).  The record must live as long as it is registered.  0; 4 for a
// null record, no or too many codes, or a code that names no file system
// (free space, extended partition, extended boot record, bad MBR, not
// formatted).
int ksRegisterFsDriver(const FS_DRIVER* driver);

// Puts `driver` (null: none) in place for one code, whatever codes it lists;
// the record there before (null: none), so that a caller can put it back.
const FS_DRIVER* ksSetFsDriver(uint8_t fsType, const FS_DRIVER* driver);

// The record of a code; null when none.  The first use of the registry
// registers the engine's file systems (ksRegisterFileSystems).
const FS_DRIVER* ksFindFsDriver(uint8_t fsType);

// What core asks by the partition's code: the slot's answer, or
// FSD_NOT_AVAILABLE without a record or slot (or with a null argument).
int ksFsUsedSects(partition_info_tag* pi, uint32_t* usedSects);
int ksFsFreeSects(partition_info_tag* pi, uint32_t* freeSects, uint32_t* files);
int ksFsResizeLimits(partition_info_tag* pi, uint32_t* minSize, uint32_t* maxSize);
int ksFsReadLabel(partition_info_tag* pi, char* label, size_t size);

// Asks every registered record with a resumeInterrupted slot about a
// partition typed 0x3C: the first answer other than FSD_NOT_AVAILABLE, or
// FSD_NOT_AVAILABLE when no record knows the partition (nothing written).
int ksFsResumeInterrupted(partition_info_tag* pi, uint8_t recordedType);
