// vtformat: the machine's "format.com".  The Windows programs start it as
// "format.com X: /FS:ntfs [/Q]" and answer its questions on standard input;
// it formats the lettered volume as NTFS with the engine's own writer (over
// the Win32 back end, so the letter's lock rules hold as for any Windows
// program) and reports the percentage done on lines of their own.
//
// Questions, in order: the current label of a labelled FAT or FAT32 volume,
// the confirmation (the system language's yes letter), the new label.
// Exit codes: 0 formatted; 1 a bad command line; 4 the format failed;
// 5 the user did not confirm (or gave the wrong current label).
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/ksengine.h"
#include "engine/core/kernel/ksswitch.h"
#include "engine/core/kernel/kspref.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/kernel/uibridge.h"
#include "engine/core/ops/enops.h"
#include "platform/win32/win32api.h"
#include "winlayer/engine/ntformat.h"
#include "winlayer/engine/wengine.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitUsage = 1;
constexpr int kExitFailed = 4;
constexpr int kExitRefused = 5;

// NTFS labels the formatter accepts (Windows' own limit for NTFS).
constexpr size_t kMaxLabel = 32;
// Longest answer line read; a longer one is no answer.
constexpr size_t kMaxLine = 256;

void Say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// One answer line without its CR LF and trailing blanks; false at the end of
// the input.  A line longer than any answer is read whole and kept too long
// to pass.
bool ReadAnswer(std::string* line) {
  line->clear();
  bool any = false;
  for (;;) {
    const int c = std::fgetc(stdin);
    if (c == EOF) {
      if (!any) return false;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (line->size() <= kMaxLine) *line += static_cast<char>(c);
  }
  while (!line->empty() && (line->back() == '\r' || line->back() == ' ')) line->pop_back();
  return true;
}

bool SameText(std::string a, std::string b) {
  while (!a.empty() && a.back() == ' ') a.pop_back();
  while (!b.empty() && b.back() == ' ') b.pop_back();
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool ValidLabel(const std::string& label) {
  if (label.size() > kMaxLabel) return false;
  for (char c : label)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

// The engine's progress as percentage lines: a CR, the number, the text.
// The last line ends with the CR of the closing message.
class FORMAT_UIBRIDGE : public UIBRIDGE {
 public:
  explicit FORMAT_UIBRIDGE(PREFERENCES* prefs) : UIBRIDGE(prefs) {}
  int Progress(progress_info_tag* info, uint32_t) override {
    if (!info || info->bPercent == last_ || info->bPercent > 100) return 0;
    last_ = info->bPercent;
    std::printf("\r%u percent completed.", static_cast<unsigned>(last_));
    std::fflush(stdout);
    return 0;
  }

 private:
  unsigned last_ = 101;
};

struct Options {
  char letter = 0;
  bool quick = false;
};

// "X: /FS:NTFS [/Q]", switches in any order and case.
bool ParseArgs(int argc, char** argv, Options* o) {
  bool ntfs = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.size() == 2 && a[1] == ':' && std::isalpha(static_cast<unsigned char>(a[0])) && !o->letter) {
      o->letter = static_cast<char>(std::toupper(static_cast<unsigned char>(a[0])));
    } else if (SameText(a, "/FS:NTFS")) {
      ntfs = true;
    } else if (SameText(a, "/Q")) {
      o->quick = true;
    } else {
      std::printf("Parameter not understood: %s\r\n", a.c_str());
      return false;
    }
  }
  if (!o->letter) Say("Which drive? Give the drive letter (X:).\r\n");
  else if (!ntfs) Say("This formatter writes NTFS only (/FS:NTFS).\r\n");
  return o->letter && ntfs;
}

void SayFailure(int rc) {
  const KSERR_ENTRY* e = ksErrEntry(rc);
  std::printf("\r\nThe format failed: %s (error %d).\r\n", e && e->text ? e->text : "system error", rc);
  std::fflush(stdout);
}

int Run(const Options& o) {
  partition_info_tag* pi = ksFindPartByDL(o.letter);
  if (!pi || !(pi->ulFlags & PI_OS_LETTER)) {
    std::printf("Drive %c: is not a partition of this machine's disks.\r\n", o.letter);
    return kExitFailed;
  }
  if ((pi->ucFsType == FS_FAT || pi->ucFsType == FS_FAT32) && pi->szLabel[0]) {
    std::printf("Drive %c: holds a FAT volume.\r\nCurrent volume label of drive %c: ", o.letter, o.letter);
    std::fflush(stdout);
    std::string current;
    if (!ReadAnswer(&current) || !SameText(current, pi->szLabel)) {
      Say("\r\nThat is not the volume's label; nothing was changed.\r\n");
      return kExitRefused;
    }
  }
  std::printf("\r\nEverything on drive %c: will be lost.\r\nFormat it as NTFS now (%c/N)? ", o.letter,
              std::toupper(static_cast<unsigned char>(ntFormatAnswer(GetSystemDefaultLangID()))));
  std::fflush(stdout);
  std::string answer;
  if (!ReadAnswer(&answer) || answer.size() != 1 ||
      std::tolower(static_cast<unsigned char>(answer[0])) != ntFormatAnswer(GetSystemDefaultLangID())) {
    Say("\r\nNot confirmed; nothing was changed.\r\n");
    return kExitRefused;
  }
  std::string label;
  for (;;) {
    std::printf("\r\nVolume label (up to %zu characters, ENTER for none)? ", kMaxLabel);
    std::fflush(stdout);
    if (!ReadAnswer(&label)) {
      Say("\r\nNo label given; nothing was changed.\r\n");
      return kExitRefused;
    }
    if (ValidLabel(label)) break;
    Say("\r\nThat label cannot be used.");
  }
  Say(o.quick ? "\r\nQuick format.\r\n" : "\r\nTesting every sector, then writing the volume.\r\n");
  // The engine's own writer: enFormat would hand NTFS back to this program.
  const int rc = ksFormatPartition(pi, FS_NTFS, label.empty() ? nullptr : label.c_str(), o.quick ? 0 : 1);
  if (rc != 0) {
    SayFailure(rc);
    return kExitFailed;
  }
  std::printf("\rFormat complete: drive %c: holds a new NTFS volume.\r\n", o.letter);
  std::fflush(stdout);
  return kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) return kExitUsage;
  w32SetProgramName("FORMAT");
  PREFERENCES* prefs = new PREFERENCES();
  FORMAT_UIBRIDGE* bridge = new FORMAT_UIBRIDGE(prefs);
  ui = bridge;
  // The engine sees none of format's switches: they are not its own.
  char name[] = "FORMAT";
  char* args[] = {name, nullptr};
  int exitCode = kExitFailed;
  const int rc = enStartEngine(KSCMD_SPLIT, nullptr, 1, args, nullptr);
  if (rc != 0) SayFailure(rc);
  else exitCode = Run(o);
  const int stop = enStopEngine();
  if (exitCode == kExitDone && stop != 0) {
    SayFailure(stop);
    exitCode = kExitFailed;
  }
  ui = nullptr;
  delete bridge;
  delete prefs;
  return exitCode;
}
