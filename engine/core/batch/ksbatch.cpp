// The batch file's format: keywords, file names and writing text.
#include "engine/core/batch/ksbatch.h"

#include <cstring>

#include "engine/core/files/ksfile.h"
#include "engine/core/os/oslayer.h"
#include "engine/core/os/osdevice.h"

namespace {

// Indexed by KSBATCH_OP, so the order must follow that enum: KSB_COPY = 2 picks "COPY".
const char* const kKeywords[KSBATCH_KEYWORD_COUNT] = {
    "INVALID",           "DISK_CONFIG_CHECK", "COPY",           "CREATE",
    "DELETE",            "FORMAT",            "LABEL",          "ADJUST",
    "ADJUST_FAT",        "RESIZE",            "MOVE_UP",        "MOVE_DOWN",
    "RESIZE_MOVE_UP",    "RESIZE_MOVE_DOWN",  "BADSECTOR_RETEST", "HIDE",
    "UNHIDE",            "CHANGE_DRIVELETTER", "RESIZE_ROOT",   "SET_ACTIVE",
    "CONVERT",           "LETT_RUNE",         "LTCHECK",        "REBOOT_NEEDED",
    "WINDOWS_DIR",       "NEW_WINDOWS_PARTITION",
};

}  // namespace

char* BatchFilePath = nullptr;
int gBatchLayoutCheckPending = 1;

const char* ksBatchKeyword(uint32_t type) {
  return type < static_cast<uint32_t>(KSBATCH_KEYWORD_COUNT) ? kKeywords[type] : kKeywords[KSB_INVALID];
}

int ksBatchWriteText(HANDLE file, const char* text, uint32_t length) {
  // Tested first, so an empty text succeeds even with a null file or text.
  if (length == 0) return 0;
  if (!file || !text) return KSERR_BATCH_WRITE;
  return ksFileWrite(file, text, length) == length ? 0 : KSERR_BATCH_WRITE;
}

void GetBatchFileDir(char* buf, uint32_t size) {
  if (!buf || size == 0) return;
  buf[0] = '\0';
  char dir[260];
  const uint32_t n = GetSystemDirectory(dir, sizeof dir);
  // A result above the buffer's size is the length needed, not a copied path, so buf stays empty.
  if (n == 0 || n > sizeof dir) return;
  dir[sizeof dir - 1] = '\0';
  // A system directory on a network drive: the boot-time program could not
  // reach the batch file there.
  if (dir[0] && dir[1] == ':' && osIsNetworkDrive(dir[0])) std::strcpy(dir, "C:\\");
  size_t len = std::strlen(dir);
  const bool slash = len > 0 && dir[len - 1] == '\\';
  // Room for the path, a backslash if it lacks one, and the terminator: "C:\WINNT" needs 8 + 1 + 1
  // = 10 bytes, "C:\" needs 3 + 0 + 1 = 4.
  if (len + (slash ? 0 : 1) + 1 > size) return;
  std::memcpy(buf, dir, len);
  if (!slash) buf[len++] = '\\';
  buf[len] = '\0';
}

void GetBatchFileName(char* buf, uint32_t size) {
  if (!buf || size == 0) return;
  buf[0] = '\0';
  if (BatchFilePath && BatchFilePath[0]) {
    const size_t n = std::strlen(BatchFilePath);
    if (n + 1 <= size) std::memcpy(buf, BatchFilePath, n + 1);
    // Returns even when the given path did not fit: the caller then gets an empty text, not the
    // default name, which could be a different batch file.
    return;
  }
  char dir[260];
  GetBatchFileDir(dir, sizeof dir);
  const size_t d = std::strlen(dir);
  const size_t f = std::strlen(KSBATCH_FILE_NAME);
  // An empty directory is how GetBatchFileDir reports failure. Otherwise "C:\WINNT\" and the file
  // name need 9 + 11 + 1 = 21 bytes; the last copy brings the terminator.
  if (d == 0 || d + f + 1 > size) return;
  std::memcpy(buf, dir, d);
  std::memcpy(buf + d, KSBATCH_FILE_NAME, f + 1);
}
