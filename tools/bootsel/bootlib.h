// The boot selector's own edition of the disk library.
//
// It is the engine's disk library (ksLibOpen, ksLibClose, the table reading
// and checks, the legal operations, the table writes, the memory layer) over
// a back end of its own: the physical drives 0 to 7 through Win32, sector I/O
// with its own debug lines, Win32's error codes turned into engine codes, the
// restart, and drive letters found by volume serial numbers.  Debug lines go
// to the system's debugger output and, with the switch DBG, to the console.
#pragma once

#include <cstdint>

#include "engine/core/disks/ksdisk.h"

// Drives the edition opens: "\\.\PhysicalDrive0" to 7.
constexpr uint32_t BOOTLIB_MAX_DRIVES = 8;

// Routes the engine's debug text to the system's debugger output and, while
// the library flag KSLIB_DEBUG is set, to the console.  Called before
// ksLibOpen.
void BootLibInstallDebugOutput();

// The library's restart-needed flag; once set it stays until the program
// ends, and makes ksLibClose answer 33.
void ksSetRebootNeeded();

// Signals of Ctrl-C, Ctrl-Break and termination taken since ksLibOpen (the
// handlers record them and keep the program running).
uint32_t BootLibSignalsTaken();

// Win32 error -> engine code, logged "OS Error %lu converted to %u\n".
int BootLibConvertError(uint32_t win32Error);

// The drive type of "X:\" is fixed or removable.
bool DriveIsLocal(char letter);
// The volume serial number of "X:\"; 0 or the converted error (*serial 0).
int Letter2SerialNum(char letter, uint32_t* serial);

// Whether the record's file system can carry a drive letter: every type with
// the switch MUP, else FAT, NTFS, HPFS and unformatted partitions.
bool ksCanCarryDriveLetter(const partition_info_tag* pi);

// DriveLetters' check of one letter it gave: an unformatted partition is
// confirmed as it stands; any other record when the letter is a local drive
// whose serial number is the record's.
bool BootLibLetterConfirmed(const partition_info_tag* pi, char letter);

// The restart's framed message, five lines of 40 characters.
extern const char* const kBootLibRestartMessage;
