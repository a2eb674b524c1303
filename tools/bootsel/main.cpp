// ksbootnt: the console boot selector.  It makes a primary partition of the
// first disk the one the machine boots next: chosen by its ID among the
// selectable primaries ("/P:n"), by volume label ("/V:label") or at a prompt
// after a listing.  The chosen partition is marked active, the other visible
// primaries are hidden when it holds a DOS, Windows, OS/2 or NT file system,
// it is unhidden, and the machine restarts unless "/A" was given.
//
// Exit code: the library's error when it did not open, else the selection's
// error, else 33 when a restart is due that "/A" held back, else 0.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "engine/core/disks/enpart.h"
#include "engine/core/disks/kslegal.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/ksswitch.h"
#include "engine/core/msgs/errtext.h"
#include "platform/win32/win32api.h"
#include "tools/bootsel/bootlib.h"

namespace {

// Flags of the selection state.
constexpr uint16_t kShowList = 0x01;
constexpr uint16_t kActiveOnly = 0x02;  // mark active, do not restart
constexpr uint16_t kAct = 0x04;
constexpr uint16_t kSelect = 0x08;
constexpr uint16_t kAsk = 0x20;

constexpr int kMaxIds = 4;
constexpr size_t kMaxAnswer = 79;
constexpr int kNo = 7;
constexpr int kNotSelectable = 1;  // the partition cannot be made the active one
constexpr int kDuplicateSerial = 118;

struct BootSelection {
  uint16_t flags = 0;
  uint16_t chosen = 0;             // position in the first disk's list, 0 for none
  uint16_t count = 0;              // selectable primaries
  uint16_t positions[kMaxIds] = {};
};

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  _cputs(buf);
}

bool IsSelectable(const partition_info_tag* pi) {
  return !IsLogical(pi) && pi->ucFsType != FS_FREE && pi->ucFsType != FS_EXTENDED;
}

disk_info_tag* FirstDisk() {
  disk_info_tag* d = nullptr;
  ksGetDiskInfo(&d);
  return d;
}

// Positions count every record from 1 but the extended partition's link records.
void FindSelectable(BootSelection* st) {
  disk_info_tag* d = FirstDisk();
  if (!d) return;
  uint16_t position = 0;
  for (partition_info_tag* p : Records(d)) {
    if (p->ucFsType == FS_EPBR) continue;
    ++position;
    if (!IsSelectable(p)) continue;
    if (st->count < kMaxIds) st->positions[st->count] = position;
    ++st->count;
  }
}

// The record at a position, or null.
partition_info_tag* RecordAt(uint16_t position) {
  if (position == 0) return nullptr;
  uint16_t n = 0;
  int disks = 0;
  for (disk_info_tag* d = FirstDisk(); d && disks < KS_MAX_DISKS; d = d->pNext, ++disks)
    for (partition_info_tag* p : Records(d)) {
      if (p->ucFsType == FS_EPBR) continue;
      if (++n == position) return p;
    }
  return nullptr;
}

// Whether the position is one of the listed IDs' (only the slots in use).
bool IsListedPosition(const BootSelection& st, uint16_t position) {
  if (position == 0) return false;
  for (int i = 0; i < st.count && i < kMaxIds; ++i)
    if (st.positions[i] == position) return true;
  return false;
}

// The leading decimal number of a text (blanks before it skipped); 0 for none.
uint32_t LeadingNumber(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  uint32_t n = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    n = n * 10 + static_cast<uint32_t>(*text - '0');
    if (n > 0xFFFF) return 0xFFFF;  // no ID is that large
  }
  return n;
}

// ---------------------------------------------------------------------------
// The console: the listing, answer lines and the question box.

const char* TypeText(const partition_info_tag* pi, char* buf, size_t size) {
  switch (pi->ucFsType) {
    case FS_FAT: return "FAT";
    case FS_XENIX: return "Xenix";
    case FS_FREE: return "Free Space";
    case FS_NTFS: return "NTFS";
    case FS_EXTENDED: return "Extended";
    case FS_EPBR: return "EPBR";
    case FS_HPFS: return "HPFS";
    case FS_BOOT_MANAGER: return "Boot Manager";
    default:
      std::snprintf(buf, size, "Unknown %02X", pi->ucFsType);
      return buf;
  }
}

std::string StatusText(const partition_info_tag* pi) {
  if (pi->ucFsType == FS_UNFORMATTED) return "Unformatted";
  if (pi->ulFlags & PI_UNREADABLE) return "Check Failed";
  return (pi->ulFlags & PI_ACTIVE) ? "Primary,Bootable" : "Primary";
}

void Listing() {
  Print("\n");
  disk_info_tag* d = FirstDisk();
  if (!d) return;
  Print("================================== Disk %d ==================================\n", d->usDiskNum + 1);
  Print("ID  Volume          Type         Status           Size(MB) Used(MB) Free(MB)\n");
  Print("--  --------------- ------------ ---------------- -------- -------- --------\n");
  int id = 0;
  for (partition_info_tag* p : Records(d)) {
    if (p->ucFsType == FS_EPBR || !IsSelectable(p)) continue;
    ++id;
    if (p->ulFlags & PI_ACTIVE)
      Print("\x10%-2d ", id);
    else
      Print("%2d  ", id);
    char type[16];
    Print("%c:%-14s", p->cDriveLetter, p->szLabel);
    Print("%-13s%-17s", TypeText(p, type, sizeof type), StatusText(p).c_str());
    // The table reading leaves a volume counted as full; its file system
    // knows what is free.
    uint32_t usedSects = p->ulUsed, freeSects = p->ulFree, files = 0;
    if (ksFsFreeSects(p, &freeSects, &files) == 0 && freeSects <= p->ulSize)
      usedSects = p->ulSize - freeSects;
    else
      freeSects = p->ulFree;
    // sect2mb's text is overwritten by its next call: each column keeps its own.
    const std::string size = sect2mb(p->ulSize);
    const std::string used = sect2mb(usedSects);
    const std::string free = sect2mb(freeSects);
    Print("%8s ", size.c_str());
    Print("%8s ", used.c_str());
    Print("%8s\n", free.c_str());
  }
}

// One answer line: keys one at a time without the console's echo, echoed
// here.  Enter or Escape ends it, as does its 79th character; Backspace takes
// the last character back.  False when the input has ended before any key.
bool ReadAnswerLine(std::string* line) {
  line->clear();
  for (;;) {
    const int k = _getch();
    if (k < 0) return !line->empty();
    if (k == 0) {  // an extended key: its code follows and is no character
      _getch();
      continue;
    }
    if (k == '\r') {
      Print("\n");
      return true;
    }
    if (k == 0x1B) return true;
    if (k == 8) {
      if (!line->empty()) {
        line->pop_back();
        Print("\b \b");
      }
      continue;
    }
    if (k < 0x20 || k == 0x7F) continue;  // other control keys are no answer
    *line += static_cast<char>(k);
    _putch(k);
    if (line->size() >= kMaxAnswer) return true;
  }
}

// Asks a yes/no question: 0 for yes, 7 for no (also when the input ends).
int Question(const char* title, const char* text) {
  static const char kInvalid[] = "Invalid answer - Enter '&1Y' for Yes or '&2N' for No: ";
  const char* y = std::strstr(kInvalid, "&1");
  const char* n = std::strstr(kInvalid, "&2");
  const int yes = y ? std::toupper(static_cast<unsigned char>(y[2])) : 'Y';
  const int no = n ? std::toupper(static_cast<unsigned char>(n[2])) : 'N';
  std::string cleaned;
  for (const char* p = kInvalid; *p; ++p) {
    if (p[0] == '&' && (p[1] == '1' || p[1] == '2')) {
      ++p;
      continue;
    }
    cleaned += *p;
  }
  const std::string rule(74, '_');
  Print("\n\n\n\n\n\n");
  Print("\n%s\n\n", rule.c_str());
  Print("  --- %s ---\n", title);
  Print("%s\n\n", rule.c_str());
  Print("%s", text);
  Print(" (Y/N): ");
  for (;;) {
    std::string answer;
    if (!ReadAnswerLine(&answer)) return kNo;
    const int c = std::toupper(static_cast<unsigned char>(answer.empty() ? '\0' : answer[0]));
    if (c == yes) return 0;
    if (c == no) return kNo;
    Print("%s", cleaned.c_str());
  }
}

void Usage() {
  Print("KS Boot marks the selected partition active and reboots the computer.\n");
  Print("\nUsage:\tksboot [switches]\n\n");
  Print("Switches:    /A\t\tMark active, but do not reboot\n\t");
  Print("     /P:number\tSelect the operating system partition using\n\t\t\tthe ID number of the partition (1,2,..)\n\t");
  Print("     /S\t\tShow partition information and ID numbers\n\t");
  Print("     /V:label\tSelect the operating system partition using\n\t\t\tthe volume label\n\t");
  Print("     /?\t\tShow usage information\n");
  Print("\nExamples:    ");
  Print("ksboot /P:3\tSelect operating system on partition 3\n\t");
  Print("     ksboot /P:2 /A\tSelect operating system on partition 2\n\t\t\t\tbut do not reboot the computer\n\t");
  Print("     ksboot /V:UPC\tSelect operating system partition\n\t\t\t\twith volume label \"UPC\"\n\t");
}

void RangeError(const BootSelection& st) {
  Print("\nError:  Invalid partition ID number.\n");
  Print("\nPlease enter a number in the range 1-%d.\n", st.count);
}

void OsVersion() {
  Print("Push 'Y' to print _osmajor and _osminor (Y/N)?\n");
  const int k = _getch();
  if (std::toupper(k) != 'Y') return;
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  GetVersionExA(&info);
  Print("\nOS Major:  %d\n", static_cast<int>(info.dwMajorVersion));
  Print("\nOS Minor:  %d\n", static_cast<int>(info.dwMinorVersion));
}

// ---------------------------------------------------------------------------
// The command line.

void ReadCommandLine(int argc, char** argv, BootSelection* st) {
  bool invalid = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '/' && a[0] != '-') {
      const unsigned char c = static_cast<unsigned char>(a[0]);
      dprintf("Lowercase for this char:  %c\n", std::tolower(c));
      dprintf("Uppercase for this char:  %c\n", std::toupper(c));
      invalid = true;
      continue;
    }
    const char* sw = a + 1;
    bool stop = false;
    switch (std::toupper(static_cast<unsigned char>(sw[0]))) {
      case 'A':
        st->flags |= kActiveOnly;
        break;
      case 'S':
        st->flags |= kShowList | kAct;
        break;
      case 'P': {
        if (sw[1] != ':') {
          invalid = true;
          break;
        }
        const uint32_t id = LeadingNumber(sw + 2);
        if (id < 1 || id > kMaxIds || id > st->count) {
          RangeError(*st);
          break;
        }
        st->chosen = st->positions[id - 1];
        st->flags |= kAct | kSelect;
        dprintf("\nDrive with partition : %d", st->chosen);
        invalid = false;
        break;
      }
      case 'V': {
        if (sw[1] != ':') break;  // "/V" alone is passed over
        const char* label = sw + 2;
        bool found = false;
        for (int n = 0; n < st->count && n < kMaxIds && *label; ++n) {
          const partition_info_tag* p = RecordAt(st->positions[n]);
          if (p && strcasecmp(p->szLabel, label) == 0) {
            st->chosen = st->positions[n];
            found = true;
            break;
          }
        }
        if (!found) {
          Print("\nError:  Invalid volume label \"%s\".\n", label);
          break;
        }
        st->flags |= kAct | kSelect;
        dprintf("\nVolume with partition : %d", st->chosen);
        invalid = false;
        break;
      }
      case '?':
        Usage();
        break;
      case 'D':
        // The library reads its debug switch itself; nothing after it is read here.
        if (strncasecmp(sw, "DBG", 3) == 0) stop = true;
        else invalid = true;
        break;
      case 'O':
        if (strcasecmp(sw, "OS") == 0) {
          OsVersion();
          stop = true;
        } else {
          invalid = true;
          st->flags |= kShowList | kAct;
        }
        break;
      default:
        invalid = true;
        break;
    }
    if (stop) break;
  }
  if (invalid) {
    Print("\nError:  You have entered an invalid parameter.\n\nPlease try again.\n");
    st->flags = 0;
  }
}

// ---------------------------------------------------------------------------
// The selection.

bool HasLetter(const partition_info_tag* pi) {
  const char c = pi->cDriveLetter;
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Hides the record when that is legal, else unhides it when it is one of the
// hidden forms the engine unhides (bit 0x10 cleared).  0, 7 when the user said
// no, or the error of the table write.
int HideOrUnhide(partition_info_tag* pi) {
  uint8_t type = pi->ucType;
  if (pi->ulFlags & PI_CAN_HIDE) {
    dprintf("Inside Hide\n");
    if ((pi->ulFlags & PI_ACTIVE) && pi->pDisk->usDiskNum != 0) {
      const BootByte off{pi->ucSlot, 0};
      const int rc = WriteBootIndicators(pi->pDisk, pi->ulEpbrSect, &off, 1);
      if (rc != 0) return rc;
      pi->ulFlags &= ~PI_ACTIVE;
    }
    if (IsLogical(pi) && pi->ucBmBootable != 0) {
      const int answer = Question("Warning",
                                  "This partition is bootable from Boot Manager.\nIf you hide this partition, you "
                                  "will not be\nable to boot from it. Continue with hide?");
      dprintf("ksRet = %d\n", answer);
      if (answer != 0) return kNo;
    }
    type = static_cast<uint8_t>(type | 0x10);
  } else {
    dprintf("Inside Unhide\n");
    if (!(pi->ulFlags & PI_CAN_UNHIDE) || !IsListedHiddenType(type)) return 0;
    if (!IsLogical(pi)) {
      int visible = 0;
      for (partition_info_tag* p : Records(pi->pDisk))
        if (!IsLogical(p) && (p->ucType == 0x01 || p->ucType == 0x04 || p->ucType == 0x06 || p->ucType == 0x07))
          ++visible;
      if (visible > 0) {
        const int answer = Question("Warning",
                                    "OS/2 and Windows 95 do not support multiple visible\nprimary partitions. If you "
                                    "unhide this partition and then\nboot OS/2 or Windows 95, data loss can "
                                    "occur.\nContinue with unhide?");
        dprintf("ksRet = %d\n", answer);
        if (answer != 0) return kNo;
      }
    }
    type = static_cast<uint8_t>(type & ~0x10);
  }
  const int rc = ksChangePartType(pi, type, pi->ucFsType);
  if (rc != 0) return rc;
  const int legal = ksLegalOps(pi);
  if (HasLetter(pi)) ksSetRebootNeeded();
  return legal;
}

bool HidesOthers(uint8_t type) {
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x0B: case 0x07:
    case 0x11: case 0x14: case 0x16: case 0x1B: case 0x17:
      return true;
    default:
      return false;
  }
}

// Makes the record the active one of its disk, hides and unhides as needed.
// A "no" to a question leaves that record as it is and goes on; a failed
// table write ends the selection with its error.
int MakeBootable(partition_info_tag* pi) {
  disk_info_tag* disk = pi->pDisk;
  const bool alreadyActive = (pi->ulFlags & PI_ACTIVE) && !IsLogical(pi);
  if (!(pi->ulFlags & PI_CAN_SET_ACTIVE) && !alreadyActive) {
    Print("\nError:  The partition you selected cannot be made the active partition.\n");
    return kNotSelectable;
  }
  if (!alreadyActive) {
    // Both boot indicators in one write of the table: a failure leaves the
    // table as it was, never with two active entries or none.
    BootByte changes[PT_ENTRIES];
    size_t count = 0;
    partition_info_tag* cleared[PT_ENTRIES] = {};
    size_t nCleared = 0;
    for (partition_info_tag* p : Records(disk))
      if (p != pi && (p->ulFlags & PI_ACTIVE) && p->ulEpbrSect == pi->ulEpbrSect && p->ucSlot < PT_ENTRIES &&
          count < PT_ENTRIES - 1) {
        changes[count++] = {p->ucSlot, 0};
        cleared[nCleared++] = p;
      }
    changes[count++] = {pi->ucSlot, PT_BOOT_ACTIVE};
    const int rc = WriteBootIndicators(disk, pi->ulEpbrSect, changes, count);
    dprintf("ksRet after making partition bootable: %d\n", rc);
    if (nCleared > 0) dprintf("ksRet after making active partition inactive: %d\n", rc);
    if (rc != 0) return rc;
    pi->ulFlags |= PI_ACTIVE;
    for (size_t i = 0; i < nCleared; ++i) cleared[i]->ulFlags &= ~PI_ACTIVE;
  }
  ksResetLegalOps(disk);
  if (HidesOthers(pi->ucType)) {
    for (partition_info_tag* p : Records(disk)) {
      if (p == pi || IsLogical(p) || !(p->ulFlags & PI_CAN_HIDE)) continue;
      dprintf("Hide Visible Primaries\n");
      const int rc = HideOrUnhide(p);
      if (rc != 0 && rc != kNo) return rc;
    }
  }
  if ((pi->ulFlags & PI_CAN_UNHIDE) && IsListedHiddenType(pi->ucType)) {
    dprintf("Unhide new active partition\n");
    const int rc = HideOrUnhide(pi);
    if (rc != 0 && rc != kNo) return rc;
  }
  return 0;
}

int RunSelection(const BootSelection& st) {
  if (st.flags & kShowList) Listing();
  if (!(st.flags & kSelect)) return 0;
  partition_info_tag* pi = RecordAt(st.chosen);
  if (!pi || !IsSelectable(pi) || pi->pDisk->usDiskNum != 0 || !IsListedPosition(st, st.chosen)) {
    Print("\nError:  The partition you selected is not a primary partition\n");
    return 0;
  }
  const int rc = MakeBootable(pi);
  if (rc != 0) return rc;
  if (!(st.flags & kActiveOnly)) ksSetRebootNeeded();
  return 0;
}

void OpenError(int rc) {
  const char* text = rc == kDuplicateSerial ? "Two volumes have the same serial number"
                                             : ksGetErrorString(static_cast<ErrCode>(rc));
  std::string t = text ? text : "";
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  if (t.empty())
    Print("\nError:  The disks could not be read (error %d).\n", rc);
  else
    Print("\nError:  The disks could not be read: %s (error %d).\n", t.c_str(), rc);
}

}  // namespace

int main(int argc, char** argv) {
  w32SetProgramName("KSBOOTNT");
  BootLibInstallDebugOutput();
  // Keys typed before a question are not shown either: the console reads
  // them without its echo from the start.
  SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), ENABLE_PROCESSED_INPUT);
  ksSetCommandLine(KSCMD_SPLIT, nullptr, argc, argv);

  BootSelection st;
  Print("\n\n\n\nKS Boot -- Version 1.0");
  Print("\nCopyright (c) Kestrelond.  All rights reserved.\n");

  const int openRc = ksLibOpen();
  const bool open = openRc == 0;
  if (open) {
    FindSelectable(&st);
    if (argc > 1) ReadCommandLine(argc, argv, &st);
  } else {
    dprintf("Initialize Error: %i\n", openRc);
    OpenError(openRc);
  }

  uint16_t work = argc > 1 ? st.flags : 0;
  // "/A" alone asks at the prompt and still keeps the restart back.
  if (work == kActiveOnly) work = kAsk | kActiveOnly;

  if (open && (argc <= 1 || (work & kAsk))) {
    Listing();
    Print("\n\nSelect the operating system partition you wish to boot\nusing one of the partition IDs above.\n\n"
          "Enter ID:  ");
    std::string line;
    ReadAnswerLine(&line);
    const uint32_t id = LeadingNumber(line.c_str());
    if (id != 0) {
      work |= kAct | kSelect;
      st.flags = work;
      st.chosen = id <= st.count && id <= kMaxIds ? st.positions[id - 1] : 0;
    } else {
      RangeError(st);
    }
  }

  int rc = open ? 0 : openRc;
  if (open && (work & kAct)) {
    if (!(work & kShowList) && !IsListedPosition(st, st.chosen)) {
      st.flags = 0;
      Print("\nError:  The partition you selected is not a primary partition\n");
    } else {
      rc = RunSelection(st);
    }
  }

  int closeRc = 0;
  if (open) {
    closeRc = ksLibClose();
    dprintf("After Library is closed\n");
  }
  if (rc == 0 && closeRc == KSERR_REBOOT_NOW && !(work & kActiveOnly)) {
    dprintf("Before Reboot in my code\n");
    Print("\n\n\n\n\n\n\n\n\n\n\n");
    ksReboot(kBootLibRestartMessage);
  }
  if (closeRc != 0) dprintf("Main: ksLibClose Error: %i\n", closeRc);
  dprintf("End of Program\n");
  return rc != 0 ? rc : closeRc;
}
