// The partition move driver: moves a partition's contents to a new start on
// the same disk (and, through MoveVolume in copy mode, copies them into another
// partition) without losing data.
//
// ksMove validates and rounds the new start, locks and dismounts the volume and
// hands the work to MovePrimary, MoveLogical (which also moves the extended
// boot record and may grow the extended partition downward) or MoveExtended
// (which moves the extended partition's start by rewriting records only).  The
// data is moved by MoveVolume, in windows sized from the memory the engine may
// use, in the order that never overwrites data not yet read.  While the data
// is intact at the old place (state MOVE_STATE_UNDOABLE) a failure or a cancel
// restores the partition table; once writing has reached the old area (state
// MOVE_STATE_DONE) cancelling is refused and read and write errors are retried
// and then skipped, so that as much as possible arrives -- and the move then
// ends with KSERR_MOVED_WITH_ERRORS, never with a clean 0.
//
// File systems plug in here without editing this file: the make-volume and
// check slots of their driver records (fsdriver.h) give the volume class and
// the check.  A partition whose file system has no class moves as the raw
// VOLUME_BASE: every sector, the first bad sector stopping the move (1035)
// while it can still stop (see TestTarget and TestUnread in the source).
//
// Units: MoveVolume moves 512-byte disk sectors.  A volume class reports its
// units (GenerateBitmap / BeginMove) in disk sectors per unit, whatever sector
// size its boot sector declares.
#pragma once

#include <cstdint>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/move/statemap.h"
#include "engine/core/move/volbase.h"

// ---------------------------------------------------------------------------
// Move state (the caller's u32, updated by the drivers and MoveVolume).

constexpr uint32_t MOVE_STATE_DONE = 1;      // data (partly) over the old place, or moved: keep the new table
constexpr uint32_t MOVE_STATE_UNDOABLE = 4;  // data intact at the old place: restore the table on failure

// MoveVolume's flags.
constexpr uint32_t MOVE_FLAG_RAW = 0x1;      // the volume has no file-system class: every sector moves
constexpr uint32_t MOVE_FLAG_UP = 0x2;
constexpr uint32_t MOVE_FLAG_DOWN = 0x4;
constexpr uint32_t MOVE_FLAG_OVERLAP = 0x8;
constexpr uint32_t MOVE_FLAG_DRIVER = 0x10;  // passed by the move drivers
constexpr uint32_t MOVE_FLAG_COPY = 0x20;    // copy into another partition (never overlapping)
// The source carries the volume its check mounted (a driver record with
// FSD_CHECK_MOUNTS): MoveVolume moves with it, and deletes it, instead of
// reading the file system's tables again.
constexpr uint32_t MOVE_FLAG_MOUNTED = 0x40;

// Mode bit 0: test the target area for bad sectors.
constexpr uint32_t MOVE_MODE_TEST_BAD_SECTS = 0x1;

// Text ids (boot-time catalogue).
constexpr uint32_t KSTXT_COPYING_DATA = 640;       // "Copying data"
constexpr uint32_t KSTXT_MOVING_DATA = 646;        // "Moving data"
constexpr uint32_t KSTXT_PAST_1023_TITLE = 552;    // "Moving past cylinder 1023"
// "The partition may not be bootable.\nAre you sure you want to do this?"
constexpr uint32_t KSTXT_PAST_1023_TEXT = 551;

// The largest data window MoveVolume takes, whatever the machine's memory.
constexpr uint32_t MOVE_MAX_WINDOW_BYTES = 16u * 1024 * 1024;
// The data of a window goes through a buffer of at most this many bytes, read
// and then written: small enough to stay in the processor's cache between the
// two, large enough to keep the requests few.
constexpr uint32_t MOVE_TRANSFER_BYTES = 1024u * 1024;

// ---------------------------------------------------------------------------
// The move.

// Moves partition `pi` to start at `newStart` (rounded to its cylinder grid and
// kept within the room its neighbours leave).  mode: MOVE_MODE_TEST_BAD_SECTS.
// 0; 508 for a start that changes nothing or is above 0xF0000000; 1 for a
// partition type that may not be moved or a partition in the way; 7 or the
// bridge's other answer (cancel, or "no" to the cylinder-1023 question);
// 1050 when the move completed with unreadable or unwritable sectors; or the
// first error of the lock, the driver or the notices.
int ksMove(partition_info_tag* pi, uint32_t newStart, uint32_t mode);

// The drivers (pi's state saved beforehand, as ksMove does; pi locked).  They
// set *state to MOVE_STATE_DONE before changing anything and to
// MOVE_STATE_UNDOABLE just before the table changes; on a failure while it is
// MOVE_STATE_UNDOABLE they restore the table themselves.
int MovePrimary(partition_info_tag* pi, uint32_t newStart, uint32_t* state, uint32_t mode);
int MoveLogical(partition_info_tag* pi, uint32_t newStart, uint32_t* state, uint32_t mode);
// Moves the extended partition's start to `newStart` (its end stays): the
// first extended boot record moves, every link is rewritten.  No data moves.
int MoveExtended(partition_info_tag* ext, uint32_t newStart, uint32_t ignored);

// Moves (or with MOVE_FLAG_COPY copies) the data of `source` to `target`.  The
// source's saved state (ulSavedStart/ulSavedSize/...) must be set; the target
// record spans at least the source's saved size (in a move it may span the
// union of both places).  *state follows the rules above.  flags:
// MOVE_FLAG_DRIVER or MOVE_FLAG_COPY, with MOVE_FLAG_MOUNTED when the source
// carries its checked volume.  0, 1050, 122, 1035, 3, the bridge's
// answer, or an I/O error (before the point of no return).
int MoveVolume(partition_info_tag* target, partition_info_tag* source, uint32_t* state, uint32_t mode,
               uint32_t flags);

// Makes and initialises the volume object for the partition's file system:
// the class of its file-system code's driver record, else the raw VOLUME_BASE
// (MOVE_FLAG_RAW set in *flags for anything but an unformatted partition).
// *volume is null on failure.  0, 3 when out of memory, or Init's code (59).
int MountVolume(partition_info_tag* pi, uint32_t* flags, VOLUME_BASE** volume);

// The next window of used units.  Ascending (flags: MOVE_FLAG_DOWN set or
// MOVE_FLAG_OVERLAP clear): the first used unit at or after `from` and the
// used units from there, at most `window` of them.  Descending: the span of at
// most `window` units that ends at the last used unit before `limit`.  Returns
// the first unit; *count is the number of used units (0: nothing left).
uint32_t FindNextWindow(uint32_t limit, uint32_t flags, const STATE_MAP* map, uint32_t units, uint32_t window,
                        uint32_t from, uint32_t* count);

// The file-system check before and after a move: the check of the partition's
// file-system code's driver record (none: nothing to check).  A partition whose
// type may not be moved gets its check flag and 1.  Success sets PI_CHECKED.
// before: the check ahead of the work, the record's checkBefore when it has
// one (it writes nothing unless the volume passes).
int Check(partition_info_tag* pi, bool before = false);

// Reads / writes that never fail: one request for the run; when it fails,
// every sector (of bytesPerSect bytes, a multiple of 512; other values count
// as 512) is tried alone up to 10 times and then skipped -- an unreadable
// sector's place in the buffer is zero-filled.  The number of sectors skipped.
uint32_t ForceRead(uint32_t handle, void* buf, uint32_t first, uint32_t count, uint32_t bytesPerSect);
uint32_t ForceWrite(uint32_t handle, const void* buf, uint32_t first, uint32_t count, uint32_t bytesPerSect);

// ---------------------------------------------------------------------------
// Where the engine's entry layer plugs in.

// The room a partition has to move: sectors towards the disk's start (down)
// and towards its end (up), from the free-space records around it.
int ksQueryMoveRoom(partition_info_tag* pi, uint32_t* down, uint32_t* up);

// An unformatted partition's type byte follows its size and place (after a
// move or resize); other partitions are left alone.
int ksUpdateUnformattedType(partition_info_tag* pi);
