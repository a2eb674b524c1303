#include "boottime/btmain.h"

#include "boottime/btconsole.h"
#include "boottime/btmsg.h"
#include "boottime/bsttty.h"
#include "boottime/btstatus.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/core/batch/ksbatch.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksengine.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/ksfsreg.h"
#include "engine/core/files/ksfile.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/kspref.h"
#include "engine/core/kernel/ksswitch.h"
#include "engine/core/native/ntboot.h"
#include "engine/core/os/ntdiskinfo.h"
#include "engine/core/os/ntstage.h"
#include "engine/core/kernel/uibridge.h"
#include "platform/nt/ntheap.h"

void* pBaseAddress = nullptr;
BTTYMain* BTTY = nullptr;
PREFERENCES* prefs = nullptr;

namespace {

// NT's status for a failed allocation of the process heap.
constexpr NTSTATUS kStatusInsufficientResources = static_cast<NTSTATUS>(0xC000009Au);

// A catalogue message filled with its values, on the boot screen.
template <typename... A>
void Show(uint32_t id, const A&... values) {
  ksPrintf(btMsgText(id), values...);
}

// A text of the program's own (no catalogue id).
template <typename... A>
void ShowText(const char* format, const A&... values) {
  ksPrintf(format, values...);
}

// ---------------------------------------------------------------------------
// BootExecute in the machine's registry.

const char16_t kSessionManager[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Session Manager";
const char16_t kBootExecute[] = u"BootExecute";

// The value whole (required, multi-string not split), copied by the callback
// into a block of the process heap.
NTSTATUS QueryBootExecute(char16_t** data, uint32_t* bytes) {
  *data = nullptr;
  *bytes = 0;
  struct Copy {
    void* block = nullptr;
    uint32_t length = 0;
  } copy;
  RTL_QUERY_REGISTRY_TABLE table[2];
  table[0].QueryRoutine = KSqueryRegistryRoutine;
  table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND;
  table[0].Name = kBootExecute;
  table[0].EntryContext = &copy.block;
  const NTSTATUS st = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kSessionManager, table, &copy.length, nullptr);
  if (!NT_SUCCESS(st) || !copy.block) {
    if (copy.block) RtlFreeHeap(hProcessHeap, 0, copy.block);
    return NT_SUCCESS(st) ? STATUS_OBJECT_NAME_NOT_FOUND : st;
  }
  *data = static_cast<char16_t*>(copy.block);
  *bytes = copy.length;
  return STATUS_SUCCESS;
}

NTSTATUS WriteBootExecute(const char16_t* data, uint32_t bytes) {
  return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, kSessionManager, kBootExecute,
                               REG_MULTI_SZ, data, bytes);
}

// "autovtnt" anywhere in the entry, in any case.
bool NamesAutovtnt(const char16_t* entry, uint32_t chars) {
  static const char kName[] = "autovtnt";
  constexpr uint32_t n = sizeof kName - 1;
  for (uint32_t i = 0; i + n <= chars; ++i) {
    uint32_t k = 0;
    while (k < n) {
      char16_t c = entry[i + k];
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      if (c != static_cast<char16_t>(kName[k])) break;
      ++k;
    }
    if (k == n) return true;
  }
  return false;
}

// Frees the block of the process heap that the query callback made.
void FreeHeapBlock(void* block) {
  if (block) RtlFreeHeap(hProcessHeap, 0, block);
}

// The text of an engine code or of an NT status, on a line of its own.
void ShowErrorText(int code) {
  const std::string text = btCodeText(code);
  if (!text.empty()) ShowText("\n%s\n", text.c_str());
}

}  // namespace

void ShowStr(const char* text) {
  if (!text || !*text) return;
  ANSI_STRING a;
  RtlInitAnsiString(&a, text);
  UNICODE_STRING u;
  if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&u, &a, true))) return;
  NtDisplayString(&u);
  RtlFreeUnicodeString(&u);
}

// ---------------------------------------------------------------------------

BTTYMain::BTTYMain(int argc, char** argv) {
  prefs = new PREFERENCES();
  ui = new (std::nothrow) BTTY_UIBRIDGE(prefs);
  uint32_t status = 0;
  const int rc = enStartEngine(KSCMD_SPLIT, nullptr, argc, argv, &status);
  if (rc != 0) {
    // The names stay empty, so the run fails at reading the batch file.
    Show(BTMSG_INIT_FAILED, rc);
    return;
  }
  iEngineStarted = 1;
  ParseCmdLine(argc, argv);
}

BTTYMain::~BTTYMain() {
  if (pLogFile) {
    ksFileClose(pLogFile);
    delete pLogFile;
    pLogFile = nullptr;
  }
  enStopEngine();
  if (BatchFilePath) {
    RtlFreeHeap(hProcessHeap, 0, BatchFilePath);
    BatchFilePath = nullptr;
  }
  delete ui;
  ui = nullptr;
  delete prefs;
  prefs = nullptr;
}

int BTTYMain::CopyArgFileName(const char* source, char* dest, uint32_t size) {
  if (!dest || size == 0) return 0;
  dest[0] = '\0';
  if (!source) return 0;
  const size_t n = std::strlen(source);
  if (n + 1 > size) return 0;
  std::memcpy(dest, source, n + 1);
  return 1;
}

int BTTYMain::ParseCmdLine(int argc, char** argv) {
  int result = 0;
  bool stopped = false;
  // A value that does not fit is refused whole: a cut path could name
  // another file.
  auto take = [&](const char* sw, const char* value, char* dest) {
    if (CopyArgFileName(value, dest, BT_NAME_SIZE)) return true;
    ShowText("\nThe value of %s is longer than %u characters; the argument is ignored.\n", sw,
             static_cast<unsigned>(BT_NAME_SIZE - 1));
    dprintf("\nParseCmdLine: value of %s too long (%lu characters); ignored", sw,
            static_cast<unsigned long>(std::strlen(value)));
    result = KSERR_PARAM_TOO_LONG;
    return false;
  };
  for (int i = 1; i < argc && i < BT_MAX_ARGS && !stopped; ++i) {
    const char* a = argv[i];
    if (!a || (a[0] != '/' && a[0] != '-')) continue;
    const char* s = a + 1;
    if (strncasecmp(s, "BAT=", 4) == 0) {
      // The file read and the file tagged are the same: the whole value.
      if (!take("BAT=", s + 4, szBatchName)) continue;
      if (BatchFilePath) RtlFreeHeap(hProcessHeap, 0, BatchFilePath);
      const size_t n = std::strlen(szBatchName);
      BatchFilePath = static_cast<char*>(RtlAllocateHeap(hProcessHeap, 0, n + 1));
      if (!BatchFilePath) {
        result = KSERR_NO_MEMORY;
        stopped = true;
        break;
      }
      std::memcpy(BatchFilePath, szBatchName, n + 1);
    } else if (strncasecmp(s, "LOG=", 4) == 0) {
      take("LOG=", s + 4, szLogName);
    } else if (strncasecmp(s, "PREF=", 5) == 0) {
      take("PREF=", s + 5, szPrefName);
    } else if (strncasecmp(s, "DBG=", 4) == 0) {
      take("DBG=", s + 4, szDebugName);
    } else if (strcasecmp(s, "NBS") == 0) {
      // The engine reads it itself.
    }
  }
  if (!stopped && szBatchName[0] && szLogName[0]) {
    pLogFile = ksFileOpen(szLogName, KSFILE_CREATE_ALWAYS, nullptr, nullptr);
    if (!pLogFile) dprintf("\nParseCmdLine: cannot create the log file %s", szLogName);
  }
  return result;
}

namespace {

// Set when the batch of this boot failed, or the file found names an error:
// the process then ends with BT_EXIT_BATCH_FAILED, also through a restart.
int gBatchFailed = 0;
std::string gFailure;

void NoteFailure(const std::string& why) {
  if (gBatchFailed) return;
  gBatchFailed = 1;
  gFailure = why;
}

// The DISK values of the new layout become current before the batch is
// marked done: a restart in between finds the file unmarked and the swap
// still to do (it goes on from where it stopped).
int SwapDiskValuesBeforeMark() {
  const int rc = ntDiskInfoRebuild();
  if (rc != 0 && ntDiskSwapFoundNothingPrepared()) {
    // A batch written without the Windows program's planning: its
    // operations stand, and NT keeps the drive-letter data it has.
    ShowText("\nHKLM\\SYSTEM\\DISK holds no planned drive-letter data (VirtualInfo); its Information stays.\n");
    return 0;
  }
  if (rc != 0) Show(BTMSG_DISK_REGISTRY_ERROR, static_cast<uint32_t>(rc));
  return rc;
}

[[noreturn]] void ExitWithBatchStatus(int status) {
  if (status == 0 && gBatchFailed) {
    std::fprintf(stderr, "autovtnt: the batch failed: %s\n", gFailure.c_str());
    std::fflush(stderr);
    status = BT_EXIT_BATCH_FAILED;
  }
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace

int BTTYMain::Execute() {
  dprintf("\nBTTYMAIN::Execute ...");
  KSBatchMgrExec* exec = new KSBatchMgrExec();
  if (!exec) return KSERR_NO_MEMORY;
  int code = exec->ReadBatchList(szBatchName);
  if (code != 0) {
    // Lines read before the mark or the error may have asked for a restart
    // and queued operations: none of it runs.
    ntSet2ndRebootNeededFlag(0);
    exec->PurgeLists();
  }
  // The quick-boot BOOT.INI boots straight back into Windows with no menu:
  // the user's own file goes back before the first operation.  Never once an
  // operation has run: a processed file (the second boot) or a run a restart
  // cut off has BOOT.INI as the operations renumbered it, and BOOT.KSB is the
  // file from before them.  A file that cannot be found says nothing about
  // BOOT.KSB either.
  bool restore = exec->usResumeAt == 1;
  if (code == KSERR_BATCH_PROCESSED) {
    ntSetIn2ndReboot(1);
    code = 0;
    restore = false;
    const char* message = exec->szProcessedMark + KSBATCH_PROCESSED_LEN;
    while (*message == ' ') ++message;
    if (*message) NoteFailure(message);
  } else if (code != 0) {
    Show(BTMSG_READ_ERROR, code);
    restore = restore && code != KSERR_BATCH_NOT_FOUND;
    NoteFailure(btFormatText("Error %d reading the batch file.", code));
  } else {
    ntSetIn1stReboot(1);
    ntSet2ndRebootNeededFlag(1);
    ntBootDisplaySplashScreen(1);
    code = ntCommitAndLockImage();
  }
  if (iEngineStarted && restore) {
    const int rc = ntQuickBootRestore();
    if (code == 0 && nt2ndRebootNeeded()) code = rc;
  }
  if (code == 0 && nt2ndRebootNeeded()) {
    // A batch whose mark cannot be written would run again at every start:
    // nothing runs, and the restart cycle ends here (before the Windows
    // partition is held until a restart) so that Windows starts.
    const int probe = exec->ProbeBatchFileForTag();
    if (probe != 0) {
      ShowText("\nThe batch file %s cannot be marked as processed (error %d); no operation is run.\n", szBatchName,
               probe);
      exec->PurgeLists();
      ntSet2ndRebootNeededFlag(0);
      delete exec;
      NoteFailure(btFormatText("the batch file cannot be marked as processed (error %d)", probe));
      return probe;
    }
    ntQuarantineWinDir();
    if (ntIn1stReboot()) Show(BTMSG_ABOUT_TO_EXECUTE, szBatchName);
    ntSetResumedRun(exec->usResumeAt > 1 ? 1 : 0);
    exec->pfnBeforeSuccessMark = SwapDiskValuesBeforeMark;
    code = exec->ExecuteList();
  }
  if (!nt2ndRebootNeeded()) {
    delete exec;
    return code;
  }
  if (code != 0) {
    if (!exec->ulTagged) {
      dprintf("BTTYMAIN: Error %lu", static_cast<unsigned long>(code));
      const std::string message = btFormatText(btMsgText(BTMSG_ERROR_IN_BTTYMAIN), static_cast<uint32_t>(code));
      exec->TagBatchFileProcessed(message.c_str());
    }
    NoteFailure(exec->szMarkWritten[0] ? std::string(exec->szMarkWritten)
                                       : btFormatText("Error %d executing the batch.", code));
    Show(BTMSG_ERROR_CODE, static_cast<uint32_t>(code));
    ShowErrorText(code);
    Show(BTMSG_WILL_REBOOT);
    PressAnyKeyPrompt();
  }
  Show(BTMSG_REBOOTING_DOTS);
  ntQuickBoot();
  // Still here: the restart did not happen.  The entry stays for the next
  // boot, which finds the file processed.
  Show(BTMSG_REBOOT_FAILED);
  ExitWithBatchStatus(BT_EXIT_REBOOT_FAILED);
}

// ---------------------------------------------------------------------------

void PressAnyKeyPrompt() {
  ShowStr("\n");
  Show(BTMSG_PRESS_ANY_KEY);
  ntGetAnyKey();
}

NTSTATUS KSqueryRegistryRoutine(const char16_t* valueName, uint32_t valueType, void* valueData,
                                uint32_t valueLength, void* context, void* entryContext) {
  (void)valueName;
  if (valueType != REG_MULTI_SZ || !entryContext) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (context) *static_cast<uint32_t*>(context) = valueLength;
  void* block = RtlAllocateHeap(hProcessHeap, 0, valueLength ? valueLength : 1);
  if (!block) return kStatusInsufficientResources;
  if (valueLength) std::memcpy(block, valueData, valueLength);
  *static_cast<void**>(entryContext) = block;
  return STATUS_SUCCESS;
}

void RemoveAutovtntFromRegistry() {
  char16_t* old = nullptr;
  uint32_t bytes = 0;
  if (!NT_SUCCESS(QueryBootExecute(&old, &bytes))) return;
  const uint32_t chars = bytes / 2;
  constexpr uint32_t kRoom = BT_BOOTEXECUTE_BUFFER / 2;
  std::vector<char16_t> out;
  out.reserve(kRoom);
  bool fits = true;
  uint32_t i = 0;
  while (i < chars && old[i] != 0) {
    uint32_t end = i;
    while (end < chars && old[end] != 0) ++end;
    const uint32_t len = end - i;
    if (!NamesAutovtnt(old + i, len)) {
      // The entry, its terminator and the final terminator must fit.
      if (out.size() + len + 2 > kRoom) {
        fits = false;
        break;
      }
      out.insert(out.end(), old + i, old + end);
      out.push_back(0);
    }
    i = end + 1;
  }
  if (!fits) {
    // Writing a cut list would drop programs the Session Manager runs.
    ShowText("\nThe BootExecute list is larger than %u bytes; autovtnt could not remove itself from it.\n",
             static_cast<unsigned>(BT_BOOTEXECUTE_BUFFER));
    dprintf("\nRemoveAutovtntFromRegistry: BootExecute too large; left unchanged");
    FreeHeapBlock(old);
    return;
  }
  if (out.empty()) out.push_back(0);
  out.push_back(0);
  if (!NT_SUCCESS(WriteBootExecute(out.data(), static_cast<uint32_t>(out.size() * 2))))
    dprintf("\nRemoveAutovtntFromRegistry: error writing BootExecute");
  FreeHeapBlock(old);
}

// ---------------------------------------------------------------------------

int AutovtntMain(int argc, char** argv) {
  BTTY = new (std::nothrow) BTTYMain(argc, argv);
  if (!BTTY) return -1;
  // The error list exists once the engine has started; without it the run
  // still reaches the batch file, whose read then fails.
  int code = G_pErrorList ? G_pErrorList->SetupErrorList(100, 30, KSERR_SEV_ERROR) : 0;
  if (code == 0) code = BTTY->Execute();
  if (code != 0) {
    NoteFailure(btFormatText("Error %d executing the batch.", code));
    Show(BTMSG_EXECUTE_ERROR, code);
    ShowErrorText(code);
    if (G_pErrorList) G_pErrorList->LogError(code, KSERR_SEV_FATAL);
    PressAnyKeyPrompt();
  }
  delete BTTY;
  BTTY = nullptr;
  return 0;
}

void NtProcessStartup(BT_PEB* peb) {
  pBaseAddress = peb ? peb->ImageBaseAddress : nullptr;
  ntBootText = btMsgText;
  ksShowStr = ShowStr;
  // A restart ends the process as well: with the batch's outcome.
  ksExitProcess = ExitWithBatchStatus;
  // The batch file and the hives stay reachable once the Windows partition is
  // held: the engine's own FAT file layer (in the FAT driver record) serves
  // them then.
  ksRegisterFileSystems();

  ANSI_STRING line;
  NTSTATUS st = STATUS_INVALID_PARAMETER;
  if (peb && peb->ProcessParameters) st = RtlUnicodeStringToAnsiString(&line, &peb->ProcessParameters->CommandLine, true);
  if (!NT_SUCCESS(st)) {
    Show(BTMSG_CMDLINE_FAILED, static_cast<unsigned>(st));
    std::exit(BT_EXIT_STARTUP_FAILED);
  }

  // Arguments run to the next blank; runs of blanks end them.
  char* argv[BT_MAX_ARGS + 1] = {};
  int argc = 0;
  char* p = line.Buffer;
  char* end = line.Buffer + line.Length;
  *end = '\0';
  while (p < end) {
    while (p < end && *p == ' ') *p++ = '\0';
    if (p >= end) break;
    if (argc == BT_MAX_ARGS) {
      Show(BTMSG_TOO_MANY_ARGS);
      RtlFreeAnsiString(&line);
      std::exit(BT_EXIT_STARTUP_FAILED);
    }
    argv[argc++] = p;
    while (p < end && *p != ' ') ++p;
  }

  st = ksNtOpenKeyboard();
  if (!NT_SUCCESS(st)) {
    Show(BTMSG_KEYBOARD_FAILED, static_cast<unsigned>(st));
    RtlFreeAnsiString(&line);
    std::exit(BT_EXIT_STARTUP_FAILED);
  }
  AutovtntMain(argc, argv);
  RemoveAutovtntFromRegistry();
  ksNtCloseKeyboard();
  RtlFreeAnsiString(&line);
  ntBootDisplaySplashScreen(2);
  ExitWithBatchStatus(0);
}
