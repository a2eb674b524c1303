// The engine's file access layer.
//
// The engine reads and writes a few ordinary files on the partitions it works
// on: the batch file it marks as processed, boot files, hives and its debug
// log.  At boot time a partition may or may not be mounted by NT, may have no
// drive letter, or may be quarantined.  ksFileOpen hides that: it picks the
// system's file layer (the OS layer's osNewHostFile) or the engine's own
// file-system code reading the volume directly, and hands back a FILE_BASE
// with one set of operations.
//
// A second, plain set of functions (same names, other arguments) opens host
// files by path and mode letter, for sequential text files; they are the OS
// layer's (oslayer.h).
//
// Ownership: ksFileClose closes the file but leaves the object allocated; the
// caller deletes it (`delete file`) once it is closed.
#pragma once

#include <cstdint>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/os/oslayer.h"

// ---------------------------------------------------------------------------
// Open modes: the low byte chooses the open, the bits above it the layer.

constexpr uint32_t KSFILE_READ = 0x01;          // read an existing file
constexpr uint32_t KSFILE_READ_WRITE = 0x02;    // read and write an existing file
constexpr uint32_t KSFILE_APPEND = 0x04;        // append to an existing file
constexpr uint32_t KSFILE_CREATE_NEW = 0x10;    // create for reading and writing; fails if it exists
constexpr uint32_t KSFILE_CREATE_ALWAYS = 0x20; // create or overwrite
constexpr uint32_t KSFILE_OPEN_MASK = 0x3F;     // the bits that choose the open
constexpr uint32_t KSFILE_ENGINE_LAYER = 0x40;  // use the engine's own file layer
constexpr uint32_t KSFILE_NO_OPEN = 0x80;       // initialise the object, do not open
constexpr uint32_t KSFILE_REFUSED = 0x100;      // refused with 4

// Seek origins.
constexpr uint32_t KSFILE_SEEK_CUR = 4096;
constexpr uint32_t KSFILE_SEEK_SET = 8192;
constexpr uint32_t KSFILE_SEEK_END = 16384;     // the position is the size less the offset

// FILE_BASE::ulAccess after opening.
constexpr uint32_t KSFILE_ACCESS_READ = 0x10200;
constexpr uint32_t KSFILE_ACCESS_WRITE = 0x20200;

// ---------------------------------------------------------------------------

class FILE_BASE : public KSOBJECT {
 public:
  FILE_BASE() = default;
  // Slot 0: frees the three strings.
  virtual ~FILE_BASE();
  FILE_BASE(const FILE_BASE&) = delete;
  FILE_BASE& operator=(const FILE_BASE&) = delete;

  // Slot 1: keeps copies of the path and second name, the mode and the
  // partition, and builds the complete path.  4 without a path, 3 out of memory.
  virtual int Init(const char* path, uint32_t mode, partition_info_tag* pi, const char* secondName);
  virtual int Open();                                               // slot 2: 0
  virtual int Close();                                              // slot 3: 0
  virtual int Read(void* buf, uint32_t length, uint32_t* count);    // slot 4: 1
  virtual int Write(const void* buf, uint32_t length, uint32_t* count);  // slot 5: 1
  virtual int Seek(int64_t offset, uint32_t origin);                // slot 6: 1
  virtual int Tell(uint64_t* position);                             // slot 7: 1
  virtual int Size(uint64_t* size);                                 // slot 8: 1
  virtual int SetSize(uint64_t size);                               // slot 9: 1
  virtual int GetAttributes(uint32_t* attributes);                  // slot 10: 1
  virtual int SetAttributes(uint32_t attributes);                   // slot 11: 1
  virtual int fgets(char* buf, uint32_t length);                    // slot 12: 1

  const char* GetPath() const { return pszPath; }
  const char* GetCompletePath() const { return pszCompletePath; }
  uint32_t GetMode() const { return ulMode; }
  uint32_t GetAccess() const { return ulAccess; }
  partition_info_tag* GetPartition() const { return pi; }
  // The path inside the volume: the complete path after its colon (the
  // whole path when it has none).
  const char* PathInVolume() const;

 protected:
  char* pszPath = nullptr;
  uint32_t ulMode = 0;
  partition_info_tag* pi = nullptr;
  char* pszSecondName = nullptr;
  char* pszCompletePath = nullptr;
  uint64_t ullPosition = 0;
  uint32_t ulAccess = 0;
  // The system's file handle (host files) or the volume in use (engine layers).
  void* hHandle = nullptr;
};

class VOLUME_BASE;

// What the engine's own file layers share: the volume the file lies on (the
// partition's mounted volume, or one of their own on a handle they open and
// lock, held until Close) and the path within it.
class KSENGINE_FILE : public FILE_BASE {
 public:
  uint32_t ownsVolume = 0;           // 1: the volume below is ours to delete
  uint32_t logHandle = 0xFFFFFFFFu;  // the locked handle (all bits: none)
  uint32_t lockNotOurs = 0;          // the lock attempt found the volume locked

 protected:
  // Open's first step: 4 for mode bit 0x100 or no partition or path; the
  // access word from the open kind (the low bits), which comes back in *open.
  int BeginOpen(uint32_t* open);
  // The partition's mounted volume when it has one (4 when `ours` says it is
  // another file system's); else a handle opened and locked (a lock failure,
  // 29 included, closes it and is returned) and a volume from `make` on it,
  // owned and initialised (3 without memory, else its Init's code).  The
  // volume becomes hHandle; on a failure nothing stays held.
  int AttachVolume(bool (*ours)(VOLUME_BASE*), VOLUME_BASE* (*make)(partition_info_tag*));
  // Deletes an owned volume; unlocks (unless the lock was not ours) and
  // closes the handle this object took.
  void DetachVolume();
};

// ---------------------------------------------------------------------------
// The engine's own file layers (a FAT file on FAT_VOLUME, an NTFS file on
// NTFS_VOLUME) are the file-layer slots of the file systems' driver records
// (fsdriver.h).  Where a file system has none, ksFileOpen answers a request
// for the engine's own layer there as for a file system without file
// functions (321); ext2 always answers 1.
// 1 when the engine's own layer serves the file system, else 0.
int ksHasEngineFileLayer(uint8_t fsType);

// ---------------------------------------------------------------------------
// Object functions.  Each returns 4 for a missing file object or out argument.

// Opens (or, with KSFILE_NO_OPEN, only initialises) a file object; null on
// any failure (the reason is in the debug log).
FILE_BASE* ksFileOpen(const char* path, uint32_t mode, partition_info_tag* pi, const char* secondName);
// The file system's own file layer on the partition, by its driver record,
// whatever ksFileOpen would choose: also where ordinary opens do not reach
// (ext2, whose files only the boot-configuration fix-ups rewrite).  Null when
// the record has no file layer or the open fails.
FILE_BASE* ksFileOpenOwnLayer(const char* path, uint32_t mode, partition_info_tag* pi);
int ksFileClose(FILE_BASE* file);
// The count is set to 0 on failure; a null buffer gives 4.
int ksFileRead(FILE_BASE* file, void* buf, uint32_t length, uint32_t* count);
int ksFileWrite(FILE_BASE* file, const void* buf, uint32_t length, uint32_t* count);
int ksFileSeek(FILE_BASE* file, int64_t offset, uint32_t origin);
int ksFileTell(FILE_BASE* file, uint64_t* position);
int ksFileSize(FILE_BASE* file, uint64_t* size);
int ksFileSetSize(FILE_BASE* file, uint64_t size);

// The complete path of a file on a partition: the path unchanged when it holds
// a colon or the partition is null or has no letter ('*'); else the letter, a
// colon, a backslash unless the path begins with one, and the path.  *out is a
// new engine block (free it with ksFreeMemory).  3 out of memory, 4 bad args.
int CreateCompletePath(const char* path, const partition_info_tag* pi, char** out);
