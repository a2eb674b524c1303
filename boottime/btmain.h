// autovtnt: the boot-time program.
//
// The Windows program schedules it in the Session Manager's BootExecute list
// with a command line naming the batch file.  At the next boot it starts the
// engine, restores BOOT.INI, runs the batch, marks the file processed and
// restarts; at the boot after that it finds the file processed, removes its
// own BootExecute entry and lets Windows start.
#pragma once

#include <cstdint>

#include "platform/nt/ntapi.h"

class PREFERENCES;
class UIBRIDGE;
class FILE_BASE;

// What the process is started with: its heap, its image and the command line
// (the program's name, then its arguments, blank-separated).
struct BT_PROCESS_PARAMETERS {
  UNICODE_STRING CommandLine;
};
struct BT_PEB {
  void* ProcessHeap = nullptr;
  void* ImageBaseAddress = nullptr;
  BT_PROCESS_PARAMETERS* ProcessParameters = nullptr;
};

// Limits of the command line and of the names taken from it.
constexpr int BT_MAX_ARGS = 10;
constexpr uint32_t BT_NAME_SIZE = 256;         // 255 characters and a terminator
constexpr uint32_t BT_BATCH_PATH_MAX = 259;    // BatchFilePath, without its terminator
// Room for the kept BootExecute entries, in bytes of UTF-16 text.
constexpr uint32_t BT_BOOTEXECUTE_BUFFER = 16 * 1024;

// Exit statuses of the process: 0 after a run that let Windows start (or a
// recorded restart); these when it was ended early.
constexpr int BT_EXIT_STARTUP_FAILED = 1;  // command line or keyboard; the BootExecute entry stays
constexpr int BT_EXIT_REBOOT_FAILED = 2;   // the restart did not happen; the entry stays
// The batch of this boot failed, or the processed file found names an error
// (one line on the standard error says which); also a run that then restarts.
constexpr int BT_EXIT_BATCH_FAILED = 3;

// The image base recorded at start-up (the process heap is hProcessHeap, ntheap.h).
extern void* pBaseAddress;

class BTTYMain {
 public:
  BTTYMain(int argc, char** argv);
  ~BTTYMain();
  BTTYMain(const BTTYMain&) = delete;
  BTTYMain& operator=(const BTTYMain&) = delete;

  // Fills the names from the arguments after the first.  0; 3 when the copy
  // of the batch path cannot be had; 959 when an argument was refused because
  // its value does not fit (the message is shown and the argument ignored).
  int ParseCmdLine(int argc, char** argv);
  // Copies the value whole when it fits `size` with its terminator; else
  // leaves the destination empty and returns 0.  1 when copied.
  static int CopyArgFileName(const char* source, char* dest, uint32_t size);
  // The run of one boot; returns an engine code (or does not return when the
  // machine restarts).
  int Execute();

  const char* BatchName() const { return szBatchName; }
  const char* LogName() const { return szLogName; }
  const char* PrefName() const { return szPrefName; }
  const char* DebugName() const { return szDebugName; }
  int EngineStarted() const { return iEngineStarted; }

 private:
  char szBatchName[BT_NAME_SIZE] = {};
  char szLogName[BT_NAME_SIZE] = {};
  char szPrefName[BT_NAME_SIZE] = {};
  char szDebugName[BT_NAME_SIZE] = {};
  FILE_BASE* pLogFile = nullptr;
  FILE_BASE* pSecondFile = nullptr;  // always none
  int iEngineStarted = 0;
};

extern BTTYMain* BTTY;
extern PREFERENCES* prefs;

// The process entry: never returns (ends the process).
[[noreturn]] void NtProcessStartup(BT_PEB* peb);
// One boot with the split arguments: 0, or -1 when BTTYMain cannot be made.
int AutovtntMain(int argc, char** argv);
// Shows "\n", "Press Any Key to Continue" and waits for a key.
void PressAnyKeyPrompt();
// Drops every BootExecute entry that names autovtnt (any case).
void RemoveAutovtntFromRegistry();
// Registry query callback: a REG_MULTI_SZ value is copied into a new block of
// the process heap, stored through entryContext (a void**).
// When context is given, the value's length in bytes is stored there.
NTSTATUS KSqueryRegistryRoutine(const char16_t* valueName, uint32_t valueType, void* valueData,
                                uint32_t valueLength, void* context, void* entryContext);
// Shows the text on the boot screen.
void ShowStr(const char* text);
