// Scheduling the boot-time program and the quick restart, over Win32's
// registry and file calls.
#include "winlayer/engine/ksboot.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksengine.h"
#include "engine/core/kernel/le.h"
#include "engine/core/os/osdevice.h"
#include "platform/win32/win32api.h"

namespace {

using ul = unsigned long;

// PrepareQuickBoot and UndoQuickBoot clear this file's attributes before writing it, because
// Windows refuses to open a read-only file for writing.
constexpr const char* kBootIni = "C:\\BOOT.INI";
// Besides holding the user's copy, the presence of this file helps PrepareQuickBoot tell a
// leftover quick-restart BOOT.INI from the user's own.
constexpr const char* kBootKsb = "C:\\BOOT.KSB";
// Used in two places: QuickBootIniText writes it and PrepareQuickBoot recognises its own files by
// it. If the text changes, a file left by the earlier text would be taken for the user's and
// copied over BOOT.KSB.
constexpr const char* kQuickPrefix = "[boot loader]\r\ntimeout=0\r\ndefault=";
// BOOT.INI files are small; anything larger is not one.
constexpr uint64_t kMaxBootIniBytes = 1u << 20;

bool StartsNoCase(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return s.size() >= n && strncasecmp(s.data(), prefix, n) == 0;
}

// What an entry of BootExecute means to us: 0 ours (dropped), 1 kept, or the
// refusal's status.
int Judge(const std::string& e) {
  // An earlier entry of ours is dropped whatever its arguments, since the caller puts a fresh one
  // first; the list so never gathers two.
  if (StartsNoCase(e, "autocheck autovtnt")) return 0;
  if (StartsNoCase(e, "autocheck autochk")) {
    const std::string rest = e.substr(std::strlen("autocheck autochk"));
    // The search covers just the text after the program name. "autocheck autochk *" leaves " *",
    // finds no switch and goes on to the later autochk test, which keeps it.
    if (rest.find("/f") != std::string::npos || rest.find("/F") != std::string::npos) {
      dprintf("ksBootAndProcessBatch error: chkdsk /f has been scheduled to run in boot mode.\n");
      return 352;
    }
  }
  if (StartsNoCase(e, "autocheck autoconv")) {
    dprintf("ksBootAndProcessBatch error: convert.exe has been scheduled to run in boot mode.\n.");
    return 353;
  }
  if (StartsNoCase(e, "autocheck autontfs")) {
    dprintf("ksBootAndProcessBatch error: Diskeeper has been scheduled to run in boot mode.\n");
    return 355;
  }
  if (StartsNoCase(e, "autocheck autofat")) {
    dprintf("ksBootAndProcessBatch error: Diskeeper has been scheduled to run in boot mode.\n");
    return 354;
  }
  // Reached by an autochk entry without /f, as the block above has already returned for the
  // others.
  if (StartsNoCase(e, "autocheck autochk")) return 1;
  dprintf("ksBootAndProcessBatch error: An unknown application has been scheduled to run\n\tin boot mode.\n");
  return 356;
}

// A null pointer counts as having no blank, so an absent log path passes the caller's check.
bool HasBlank(const char* s) {
  for (; s && *s; ++s)
    if (*s == ' ' || *s == '\t') return true;
  return false;
}

int Converted(uint32_t e) { return ksConvertNtStatusErr(static_cast<NTSTATUS>(e)); }

// The whole of a small file, or false.
bool ReadWhole(const char* path, std::string* out, DWORD* error) {
  // Write access is asked for although the file is just read, with no sharing: a BOOT.INI that
  // cannot be rewritten, or that another program has open, fails here, before the backup is made.
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return false;
  }
  DWORD high = 0;
  const DWORD low = GetFileSize(h, &high);
  // When GetFileSize fails, its low half is 0xFFFFFFFF, so the size comes out as at least
  // 4294967295 and the limit of 1048576 refuses it.
  const uint64_t size = (uint64_t{high} << 32) | low;
  bool ok = size <= kMaxBootIniBytes;
  if (ok) {
    out->assign(static_cast<size_t>(size), '\0');
    DWORD got = 0;
    ok = ReadFile(h, out->data(), static_cast<DWORD>(size), &got, nullptr) && got == size;
    if (!ok) dprintf("\nntQuickBoot: Error %lu reading %lu bytes from the boot.ini.\n", static_cast<ul>(GetLastError()),
                     static_cast<ul>(got));
  }
  *error = ok ? 0 : GetLastError();
  CloseHandle(h);
  return ok;
}

// Creates or replaces a file with the bytes; false when any step fails.
bool WriteWhole(const char* path, const std::string& bytes, DWORD* error) {
  // CREATE_ALWAYS empties an existing file at once, so a later failure has already lost the old
  // contents. It also fails on a read-only, hidden or system file, which is why callers set the
  // normal attribute first.
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return false;
  }
  DWORD got = 0;
  bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) && got == bytes.size();
  *error = ok ? 0 : (GetLastError() ? GetLastError() : w32err::kWriteFault);
  // A failing close turns success into failure, but after a failed write the first error is kept.
  if (!CloseHandle(h) && ok) {
    ok = false;
    *error = GetLastError();
  }
  return ok;
}

// What the quick restart changed, so that a refused restart can undo it.
struct QuickBootUndo {
  // The other two fields mean something only while this is true.
  bool bootIniChanged = false;
  std::string oldBytes;
  DWORD oldAttributes = FILE_ATTRIBUTE_NORMAL;
};

// The attributes go back last, since a restored read-only flag would block the rewrite. A failure
// is logged and not passed on. BOOT.KSB stays where it is.
void UndoQuickBoot(const QuickBootUndo& u) {
  if (!u.bootIniChanged) return;
  DWORD e = 0;
  SetFileAttributesA(kBootIni, FILE_ATTRIBUTE_NORMAL);
  if (!WriteWhole(kBootIni, u.oldBytes, &e)) dprintf("\nntQuickBoot: Error %lu restoring the boot.ini.\n", static_cast<ul>(e));
  SetFileAttributesA(kBootIni, u.oldAttributes);
}

// Steps 1-3 of the quick restart: BOOT.INI rewritten when it applies.
// Failures are only logged; the status of the entry's building is returned.
int PrepareQuickBoot(QuickBootUndo* undo) {
  disk_info_tag* disk = nullptr;
  if (enGetDiskInfo(&disk) != 0 || !disk) return 0;
  partition_info_tag* active = nullptr;
  for (partition_info_tag* pi : Records(disk)) {
    // The first matching record wins. Logical partitions, free space and extended containers are
    // passed over even when flagged active.
    if ((pi->ulFlags & PI_ACTIVE) && !(pi->ulFlags & PI_LOGICAL) && pi->ucFsType != FS_FREE &&
        pi->ucFsType != FS_EPBR && pi->ucFsType != FS_EXTENDED) {
      active = pi;
      break;
    }
  }
  if (!active || (active->ucFsType != FS_FAT && active->ucFsType != FS_FAT32 && active->ucFsType != FS_NTFS))
    return 0;
  char entry[kBootEntryBuffer];
  const int rc = ntCreateBootEntry(entry, sizeof entry);
  if (rc != 0) {
    dprintf("\nntQuickBoot: Error %lu building a boot.ini entry.\n", static_cast<ul>(rc));
    return rc;
  }
  const DWORD attrs = GetFileAttributesA(kBootIni);
  // Without a BOOT.INI there is nothing to rewrite; 0 lets the plain restart go ahead.
  if (attrs == INVALID_FILE_ATTRIBUTES && GetLastError() == w32err::kFileNotFound) return 0;
  DWORD remembered = attrs;
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    dprintf("\nntQuickBoot: Error %lu getting attributes on boot.ini.\n", static_cast<ul>(GetLastError()));
    // The real attributes are unknown here, so normal ones are what gets put back later.
    remembered = FILE_ATTRIBUTE_NORMAL;
  }
  if (!SetFileAttributesA(kBootIni, FILE_ATTRIBUTE_NORMAL)) {
    dprintf("\nntQuickBoot: Error %lu setting attributes on boot.ini.\n", static_cast<ul>(GetLastError()));
    return 0;
  }
  std::string old;
  DWORD e = 0;
  if (!ReadWhole(kBootIni, &old, &e)) {
    dprintf("\nntQuickBoot: Error %lu opening the boot.ini.\n", static_cast<ul>(e));
    // From the clearing of the attributes on, the early exits must put them back, or the user's
    // file would stay without its hidden or read-only flags.
    SetFileAttributesA(kBootIni, remembered);
    return 0;
  }
  const std::string quick = QuickBootIniText(entry);
  // A BOOT.INI that is already a quick-restart file (a restart that never came)
  // is not the user's: the copy made the first time stays.
  const bool userFile = !(StartsNoCase(old, kQuickPrefix) && GetFileAttributesA(kBootKsb) != INVALID_FILE_ATTRIBUTES);
  if (userFile) {
    // The result is ignored because BOOT.KSB need not exist yet.
    SetFileAttributesA(kBootKsb, FILE_ATTRIBUTE_NORMAL);
    // The copy must be complete before BOOT.INI is touched; if it fails, the quick restart is
    // given up and the user's file keeps its contents.
    if (!WriteWhole(kBootKsb, old, &e)) {
      dprintf("\nntQuickBoot: Error %lu writing %lu bytes to the backup boot.ini.\n", static_cast<ul>(e),
              static_cast<ul>(old.size()));
      SetFileAttributesA(kBootIni, remembered);
      return 0;
    }
  }
  // The undo record is filled before the write, so that it also covers a write that fails halfway.
  // It holds the bytes just read, which may be an earlier quick-restart file.
  undo->bootIniChanged = true;
  undo->oldBytes = old;
  undo->oldAttributes = remembered;
  if (!WriteWhole(kBootIni, quick, &e)) {
    dprintf("\nntQuickBoot: Error %lu writing %lu bytes to the new boot.ini.\n", static_cast<ul>(e),
            static_cast<ul>(quick.size()));
    // A half-written BOOT.INI would leave the machine without a boot menu.
    UndoQuickBoot(*undo);
    // Cleared so that QuickBoot does not restore the file a second time if the restart is refused.
    undo->bootIniChanged = false;
    return 0;
  }
  if (!SetFileAttributesA(kBootIni, remembered))
    dprintf("\nntQuickBoot: Error %lu resetting attributes on boot.ini.\n", static_cast<ul>(GetLastError()));
  return 0;
}

int QuickBoot(QuickBootUndo* undo) {
  dprintf("\nntQuickBoot ...");
  const int rc = PrepareQuickBoot(undo);
  dprintf("\nntQuickBoot complete (ksRet == %lu)", static_cast<ul>(rc));
  const int reboot = enReboot("");
  if (reboot != 0) UndoQuickBoot(*undo);
  return reboot;
}

}  // namespace

// For the entry "multi(0)disk(0)rdisk(0)partition(1)\WINNT" the text has three lines: "[boot
// loader]", "timeout=0" and "default=" followed by that entry, each ended by CR LF.
std::string QuickBootIniText(const std::string& entry) { return std::string(kQuickPrefix) + entry + "\r\n"; }

int ntQuickBoot() {
  QuickBootUndo undo;
  return QuickBoot(&undo);
}

// The arguments, the old list and the new length are all checked before the first write, so those
// refusals leave the registry and BOOT.INI alone. BootExecute is written before the quick restart,
// because nothing can be scheduled once the restart is under way.
int ksBootAndProcessBatch(const char* batchPath, const char* logPath) {
  dprintf("\nksBootAndProcessBatch ...");
  if (!batchPath || !*batchPath) {
    dprintf("\nError no batch file name\n");
    return KSERR_BATCH_NO_NAME;
  }
  const char* dbg = ksDebugFileName();
  // The Session Manager splits its entries at blanks: a path with one would
  // reach the boot-time program cut in two.
  if (HasBlank(batchPath) || HasBlank(logPath) || HasBlank(dbg)) {
    dprintf("\nksBootAndProcessBatch: a path holds a blank.\n");
    return KSERR_BAD_ARGUMENT;
  }
  HKEY key = nullptr;
  LONG e = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_ALL_ACCESS, &key);
  if (e != 0) {
    dprintf("ksBootAndProcessBatch: Error %lu opening BootExecute key in registry.\n", static_cast<ul>(e));
    return Converted(static_cast<uint32_t>(e));
  }
  DWORD type = 0, size = 0;
  // This first call passes no buffer and just asks for the length; the second one reads the data.
  e = RegQueryValueExA(key, "BootExecute", nullptr, &type, nullptr, &size);
  std::vector<uint8_t> old;
  if (e == 0 && size > kBootExecuteBuffer) e = static_cast<LONG>(w32err::kMoreData);  // never cut the list
  if (e == 0) {
    old.resize(size);
    DWORD got = size;
    e = RegQueryValueExA(key, "BootExecute", nullptr, &type, old.data(), &got);
    // The value may have shrunk between the two calls; the surplus zero bytes are cut off.
    old.resize(got < size ? got : size);
  }
  if (e != 0) {
    dprintf("ksBootAndProcessBatch: Error %lu reading BootExecute key in registry.\n", static_cast<ul>(e));
    RegCloseKey(key);
    return Converted(static_cast<uint32_t>(e));
  }

  std::string entry = std::string("autocheck autovtnt") + " /bat=" + batchPath;
  if (logPath && *logPath) entry += std::string(" /log=") + logPath;
  if (dbg && *dbg) entry += std::string(" /dbg=") + dbg;

  // The kept entries, in their order, each with its terminator.
  std::string kept;
  size_t pos = 0;
  // The value is a run of zero-terminated strings closed by an empty one. "autocheck autochk *"
  // ends at offset 19, so the next string starts at 20; finding it empty ends the walk. The bounds
  // on the scan also cover a list without its final zero.
  while (pos < old.size()) {
    size_t end = pos;
    while (end < old.size() && old[end] != 0) ++end;
    const std::string one(reinterpret_cast<const char*>(old.data()) + pos, end - pos);
    if (one.empty()) break;
    const int verdict = Judge(one);
    if (verdict > 1) {
      RegCloseKey(key);
      return verdict;
    }
    // The zero is added as a char, which stores a real byte; a "\0" literal would append nothing.
    if (verdict == 1) kept += one + '\0';
    pos = end + 1;
  }
  // Our entry and its zero, the kept entries with theirs, then the zero that closes the list. With
  // nothing kept, the value ends in two zeros.
  std::string value = entry + '\0' + kept + '\0';
  // Checked again because our entry can push a list that fitted when read over the limit.
  if (value.size() > kBootExecuteBuffer) {
    dprintf("ksBootAndProcessBatch: Error %lu writing BootExecute key in registry.\n", static_cast<ul>(w32err::kMoreData));
    RegCloseKey(key);
    return Converted(w32err::kMoreData);
  }
  e = RegSetValueExA(key, "BootExecute", 0, REG_MULTI_SZ, reinterpret_cast<const uint8_t*>(value.data()),
                     static_cast<DWORD>(value.size()));
  if (e != 0) {
    dprintf("ksBootAndProcessBatch: Error %lu writing BootExecute key in registry.\n", static_cast<ul>(e));
    RegCloseKey(key);
    return Converted(static_cast<uint32_t>(e));
  }
  dprintf("\nksBootAndProcessBatch: new key = %s", entry.c_str());
  RegCloseKey(key);

  QuickBootUndo undo;
  const int rc = QuickBoot(&undo);
  if (rc != 0) {
    // No restart is coming: the boot-time program must not run at the next
    // ordinary start.
    HKEY again = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_ALL_ACCESS, &again) == 0) {
      // The saved bytes go back under the type they were read with, including older entries of
      // ours that the new list had dropped.
      RegSetValueExA(again, "BootExecute", 0, type, old.data(), static_cast<DWORD>(old.size()));
      RegCloseKey(again);
    }
    return rc;
  }
  return 0;
}

// Only a null path is refused here; an empty one goes on and comes back as KSERR_BATCH_NO_NAME.
int enBootAndProcessBatch(const char* batchPath, const char* logPath) {
  if (!batchPath) return KSERR_BAD_ARGUMENT;
  return ksBootAndProcessBatch(batchPath, logPath);
}
