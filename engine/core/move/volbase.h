// The common base of the engine's mounted file-system volumes.
//
// A volume is bound to one partition record and holds an open logical-volume
// handle on it; the record points back at it (partition_info_tag::pVolume), so
// a partition has at most one volume and that field alone tells whether it is
// mounted.  The move driver uses a volume only through the virtual operations
// below: which units hold data (GenerateBitmap / BeginMove), then let the file
// system adjust itself to the new place (EndMove, UpdateHiddenSects).
//
// VOLUME_BASE itself is the raw volume: it serves partitions whose file system
// the engine does not know, and unformatted ones, by calling every sector used.
//
// The virtual operations are declared in slot order (destructor, Init, UnInit,
// AddBadSectors, ClearBadSectors, GenerateBitmap, BeginMove, EndMove,
// UpdateHiddenSects, AssignSerialNumber, GetVolLabel, SetDriveGeometry,
// GetBadSectorList); file systems override them in that order.
#pragma once

#include <cstdint>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/move/statemap.h"

// No logical-volume handle is open.
constexpr uint32_t VOLUME_NO_HANDLE = 0xFFFFFFFFu;

// GenerateBitmap's mode as BeginMove passes it (a map for a move).
constexpr uint32_t VOLUME_BITMAP_FOR_MOVE = 3;

// Offset of the hidden-sector count in a BIOS parameter block (32 bits).
constexpr uint32_t BPB_HIDDEN_SECTS_OFS = 28;

class VOLUME_BASE : public KSOBJECT {
 public:
  // Binds the volume to `pi` (SetPi) unless the partition already has a volume
  // (or is null): the volume then stays unbound and its Init gives 59.
  explicit VOLUME_BASE(partition_info_tag* pi);
  // Slot 0: releases the lock this volume took, closes the handle, deletes the
  // bitmap and clears the partition's volume field when it names this volume.
  virtual ~VOLUME_BASE();
  VOLUME_BASE(const VOLUME_BASE&) = delete;
  VOLUME_BASE& operator=(const VOLUME_BASE&) = delete;

  // Slot 1: 0, or 59 when the constructor did not bind the volume.
  virtual int Init();
  // Slot 2: deletes the bitmap and clears the partition's volume field; 0.
  virtual int UnInit();
  // Slot 3: the base marks nothing; 0.
  virtual int AddBadSectors(BAD_SECT_LIST* list);
  // Slot 4: 0.
  virtual int ClearBadSectors();
  // Slot 5: the units that hold data.  The base: one sector a unit, every unit
  // in use (spare bits too); the unit count is 1 for an unformatted partition,
  // else the partition's saved size.  The map stays owned by the volume (it
  // replaces any earlier one).  `unitsOpt` may be null.  3 out of memory (no
  // map kept), 4 for a null out argument, 59 for an unbound volume.
  virtual int GenerateBitmap(STATE_MAP** map, uint32_t* sectsPerUnit, uint32_t* units, uint32_t mode,
                             uint32_t* unitsOpt);
  // Slot 6: accepts or refuses the bad sectors of the target area of a move.
  // The base refuses any (122, no map made), else GenerateBitmap (mode 3).
  // `bad` may be null (no bad sectors).
  virtual int BeginMove(STATE_MAP** map, BAD_SECT_LIST* bad, partition_info_tag* target,
                        uint32_t* sectsPerUnit, uint32_t* units);
  // Slot 7: the file system's structures for the new place; the base has none: 0.
  virtual int EndMove(BAD_SECT_LIST* bad);
  // Slot 8: the hidden-sector count of the boot sector's BIOS parameter block
  // (offset 28): the disk's sectors per track for a logical drive, else the
  // partition's start.  Only FAT, FAT32, HPFS and NTFS volumes carry that
  // block; for any other file-system code (an extended partition, an unknown
  // or unformatted one) nothing is written and the result is 0.  3 when no
  // sector buffer; read and write codes are returned.
  virtual int UpdateHiddenSects();
  // The count slot 8 writes for the partition's place.
  static uint32_t HiddenSectsFor(const partition_info_tag* pi);
  // Slot 9: 0, nothing done.
  virtual int AssignSerialNumber(uint32_t serial);
  // Slot 10: the label into `label` (room for `size` bytes, terminator
  // included); the base gives the empty string.  0.
  virtual int GetVolLabel(char* label, uint32_t size);
  // Slot 11: heads and sectors per track of the target disk; 0.
  virtual int SetDriveGeometry(uint16_t heads, uint16_t sectsPerTrack);
  // Slot 12: the volume's own bad-sector list; the base has none (*list null).  0.
  virtual int GetBadSectorList(BAD_SECT_LIST** list);

  // Bytes the volume keeps in memory for a move besides its bitmap: its tables
  // and buffers, and what EndMove takes on top of them.  A move counts them
  // against the memory it may use, and its window gives way.  The base: 0.
  virtual uint64_t HeldBytes() const;

  // Closes any open handle (releasing this volume's lock first), binds the
  // volume to `pi`, records it in the partition's volume field (clearing the
  // old partition's field when that named this volume) and opens a new
  // logical-volume handle.  When the open fails the volume stays bound without
  // a handle and the open's code is returned.  4 for a null partition.
  int SetPi(partition_info_tag* pi);
  // ksLogLock on the handle; the volume is locked on success.
  int Lock();
  // ksLogUnlock (handle, flags) when locked, else 0 with nothing called;
  // the volume is unlocked afterwards in any case.  Flag bit 0 quarantines.
  int Unlock(uint32_t flags);

  partition_info_tag* partition = nullptr;  // null when binding was refused
  uint32_t handle = VOLUME_NO_HANDLE;
  uint32_t locked = 0;
  STATE_MAP* bitmap = nullptr;  // the map made last, owned
  uint32_t bound = 0;

 protected:
  // Closes the handle (after releasing the lock) and leaves the volume without one.
  void CloseHandle();
  // Clears the partition's volume field when it names this volume.
  void DetachFromPartition();
  void DeleteBitmap();
};
