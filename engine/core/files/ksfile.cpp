// The file access layer: FILE_BASE, the choice of layer and the object
// functions.  The system's file layer is the OS layer's (osNewHostFile); the
// engine's own FAT and NTFS file layers plug in through the file-layer slot of
// their driver records (fsdriver.h).
#include "engine/core/files/ksfile.h"

#include <cstring>
#include <string>

#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/move/volbase.h"

namespace {

// A copy of `text` in engine memory; null when text is null or memory is short.
char* DupText(const char* text) {
  if (!text) return nullptr;
  const size_t n = std::strlen(text);
  // The copy needs n + 1 bytes and the request is a 32-bit number: a length of 0xFFFFFFFF would
  // wrap to a request for 0 bytes.
  if (n >= 0xFFFFFFFFu) return nullptr;
  void* p = nullptr;
  if (ksGetMemory(static_cast<uint32_t>(n + 1), &p) != 0 || !p) return nullptr;
  std::memcpy(p, text, n + 1);
  return static_cast<char*>(p);
}

// Clears the caller's pointer as well, so freeing the same field again does nothing; Init and the
// destructor both rely on that.
void FreeText(char** p) {
  if (*p) {
    void* v = *p;
    ksFreeMemory(&v);
    *p = nullptr;
  }
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A null partition counts as one without a letter, so callers need not test for it first.
bool HasLetter(const partition_info_tag* pi) { return pi && IsLetter(pi->cDriveLetter); }

}  // namespace

// ---------------------------------------------------------------------------
// FILE_BASE

FILE_BASE::~FILE_BASE() {
  FreeText(&pszPath);
  FreeText(&pszSecondName);
  FreeText(&pszCompletePath);
}

// May run again on the same object: the old strings are freed before the new ones are copied, so
// neither path nor secondName may point at this object's own strings. The partition is only
// borrowed; the destructor does not free it.
int FILE_BASE::Init(const char* path, uint32_t mode, partition_info_tag* part, const char* secondName) {
  if (!path) return KSERR_BAD_ARGUMENT;
  FreeText(&pszPath);
  FreeText(&pszSecondName);
  FreeText(&pszCompletePath);
  pszPath = DupText(path);
  if (!pszPath) return 3;
  if (secondName) {
    pszSecondName = DupText(secondName);
    if (!pszSecondName) return 3;
  }
  ulMode = mode;
  pi = part;
  ullPosition = 0;
  ulAccess = 0;
  return CreateCompletePath(path, part, &pszCompletePath);
}

// Gives the part after the first colon: "D:\dir\a.txt" yields "\dir\a.txt". A path completed
// without a drive letter comes back as it was given, so it may lack the leading backslash. The
// result points into the object's own string and lasts until the next Init or the destructor.
const char* FILE_BASE::PathInVolume() const {
  const char* full = pszCompletePath ? pszCompletePath : pszPath;
  if (!full) return "";
  const char* colon = std::strchr(full, ':');
  return colon ? colon + 1 : full;
}

// Opening and closing succeed by default, so a layer with nothing to do there need not override
// them; the operations below report that they do not apply until a layer supplies them.
int FILE_BASE::Open() { return 0; }
int FILE_BASE::Close() { return 0; }
int FILE_BASE::Read(void*, uint32_t, uint32_t*) { return KSERR_NOT_APPLICABLE; }
int FILE_BASE::Write(const void*, uint32_t, uint32_t*) { return KSERR_NOT_APPLICABLE; }
int FILE_BASE::Seek(int64_t, uint32_t) { return KSERR_NOT_APPLICABLE; }
int FILE_BASE::Tell(uint64_t*) { return KSERR_NOT_APPLICABLE; }
int FILE_BASE::Size(uint64_t*) { return KSERR_NOT_APPLICABLE; }
int FILE_BASE::SetSize(uint64_t) { return KSERR_NOT_APPLICABLE; }
int FILE_BASE::GetAttributes(uint32_t*) { return KSERR_NOT_APPLICABLE; }
int FILE_BASE::SetAttributes(uint32_t) { return KSERR_NOT_APPLICABLE; }
int FILE_BASE::fgets(char*, uint32_t) { return KSERR_NOT_APPLICABLE; }

int CreateCompletePath(const char* path, const partition_info_tag* part, char** out) {
  if (!path || !out) return KSERR_BAD_ARGUMENT;
  *out = nullptr;
  const size_t n = std::strlen(path);
  // The longest result adds a letter, a colon, a backslash and the terminator, four bytes in all,
  // and the sum must stay within 32 bits.
  if (n > 0xFFFFFFFFu - 4) return 3;
  void* p = nullptr;
  if (ksGetMemory(static_cast<uint32_t>(n + 4), &p) != 0 || !p) return 3;
  char* s = static_cast<char*>(p);
  // A colon anywhere marks the path as already complete, so it is copied unchanged, as it is when
  // there is no letter to put in front.
  if (std::strchr(path, ':') || !HasLetter(part)) {
    std::memcpy(s, path, n + 1);
  } else {
    size_t i = 0;
    s[i++] = part->cDriveLetter;
    s[i++] = ':';
    // With letter D, "dir\a" becomes "D:\dir\a", and "\dir\a" gives the same without a doubled
    // backslash.
    if (path[0] != '\\') s[i++] = '\\';
    std::memcpy(s + i, path, n + 1);
  }
  *out = s;
  return 0;
}

// ---------------------------------------------------------------------------
// KSENGINE_FILE

int KSENGINE_FILE::BeginOpen(uint32_t* open) {
  if (ulMode & KSFILE_REFUSED) return KSERR_BAD_ARGUMENT;
  if (!pi || !pszPath) return KSERR_BAD_ARGUMENT;
  *open = ulMode & KSFILE_OPEN_MASK;
  // Any open mode other than plain KSFILE_READ counts as write access.
  ulAccess = *open == KSFILE_READ ? KSFILE_ACCESS_READ : KSFILE_ACCESS_WRITE;
  return 0;
}

// Leaves a volume in hHandle by one of two ways: the one already mounted on the partition, which
// stays the partition's, or a new one made under a log handle and lock that this object then owns.
// On failure nothing acquired here is kept.
int KSENGINE_FILE::AttachVolume(bool (*ours)(VOLUME_BASE*), VOLUME_BASE* (*make)(partition_info_tag*)) {
  if (pi->pVolume) {
    if (!ours(pi->pVolume)) return KSERR_BAD_ARGUMENT;  // mounted, but as another file system
    hHandle = pi->pVolume;
    return 0;
  }
  int rc = ksLogOpen(pi, &logHandle);
  if (rc != 0) {
    logHandle = 0xFFFFFFFFu;
    return rc;
  }
  rc = ksLogLock(logHandle);
  if (rc != 0) {
    if (rc == KSERR_ALREADY_LOCKED) lockNotOurs = 1;
    ksLogClose(logHandle);
    logHandle = 0xFFFFFFFFu;
    return rc;
  }
  VOLUME_BASE* vol = make(pi);
  if (!vol) {
    // ownsVolume is not yet set by this call, so this only gives back the lock and the log handle.
    DetachVolume();
    return 3;
  }
  hHandle = vol;
  // Ownership is recorded before Init so that the DetachVolume after a failed Init also deletes
  // the new volume.
  ownsVolume = 1;
  rc = vol->Init();
  if (rc != 0) DetachVolume();
  return rc;
}

// Undoes AttachVolume in reverse order: the volume goes while the lock is still held, then the
// lock, then the handle. A borrowed volume is merely forgotten. The fields return to their empty
// values, so a second call does nothing.
void KSENGINE_FILE::DetachVolume() {
  if (ownsVolume) delete static_cast<VOLUME_BASE*>(hHandle);
  ownsVolume = 0;
  hHandle = nullptr;
  if (logHandle != 0xFFFFFFFFu) {
    if (!lockNotOurs) ksLogUnlock(logHandle, 0);
    ksLogClose(logHandle);
    logHandle = 0xFFFFFFFFu;
  }
}


// ---------------------------------------------------------------------------
// The engine's own layers.

namespace {

using FileMaker = FILE_BASE* (*)();

// The file layer of the code's driver record, null when none.
FileMaker EngineFileMaker(uint8_t fsType) {
  const FS_DRIVER* driver = ksFindFsDriver(fsType);
  return driver ? driver->makeFile : nullptr;
}

// The object of the engine's own layer for the partition's file system, or
// null with *code set.  What the layer allows is the record's word.
FILE_BASE* MakeEngineFile(partition_info_tag* part, const char* secondName, int* code) {
  // Without a partition the driver stays null and the flags 0, so the request falls through to the
  // KSERR_NO_FILE_IO exit.
  const uint8_t fs = part ? part->ucFsType : 0;
  const FS_DRIVER* driver = part ? ksFindFsDriver(fs) : nullptr;
  const uint32_t flags = driver ? driver->flags : 0;
  if (flags & FSD_FILES_NOT_APPLICABLE) {
    *code = KSERR_NOT_APPLICABLE;
    return nullptr;
  }
  if ((flags & FSD_FILES_ONE_NAME) && secondName) {
    *code = KSERR_BAD_ARGUMENT;
    return nullptr;
  }
  if (flags & FSD_OWN_FILE_LAYER)
    dprintf("ksFileOpen: Using Kestrelond %s file I/O library\n", driver->name ? driver->name : "");
  const FileMaker maker = driver ? driver->makeFile : nullptr;
  if (!maker) {
    // No partition, or its file system's own file functions are not in the
    // engine (yet).
    dprintf("ksFileOpen: no engine file functions for FS type %x\n", fs);
    *code = KSERR_NO_FILE_IO;
    return nullptr;
  }
  FILE_BASE* f = maker();
  if (!f) *code = 3;
  return f;
}

// Init and (unless asked not to) Open; the object is deleted on failure.
FILE_BASE* InitAndOpen(FILE_BASE* file, const char* path, uint32_t mode, partition_info_tag* part,
                       const char* secondName) {
  int rc = file->Init(path, mode, part, secondName);
  dprintf("ksFileOpen: Initing file object (ksRet == %lu)\n", static_cast<unsigned long>(rc));
  // With KSFILE_NO_OPEN the caller gets an initialised object and must call Open itself.
  if (rc == 0 && !(mode & KSFILE_NO_OPEN)) {
    rc = file->Open();
    if (rc != 0)
      dprintf("ksFileOpen: Failure opening file %s.  Error %lu\n", path, static_cast<unsigned long>(rc));
    else
      dprintf("ksFileOpen: Opened file %s.\n", path);
  }
  if (rc != 0) {
    // The object belongs to this function until it succeeds. The caller sees only null; the error
    // code goes no further than the debug output.
    delete file;
    return nullptr;
  }
  return file;
}

}  // namespace

int ksHasEngineFileLayer(uint8_t fsType) {
  const FS_DRIVER* driver = ksFindFsDriver(fsType);
  // The flag outweighs a maker in the driver record, matching the order of the tests in
  // MakeEngineFile.
  if (driver && (driver->flags & FSD_FILES_NOT_APPLICABLE)) return 0;
  return EngineFileMaker(fsType) ? 1 : 0;
}

FILE_BASE* ksFileOpen(const char* path, uint32_t mode, partition_info_tag* part, const char* secondName) {
  dprintf("ksFileOpen: Attempting to initialize file object for file %s.\n", path ? path : "(null)");
  if (part)
    dprintf("ksFileOpen: Partition type: %x, FS type: %x, DriveLetter: %c.\n", part->ucType, part->ucFsType,
            part->cDriveLetter);
  if (!path) return nullptr;

  // The system's layer serves a partition only if it is not quarantined and has a letter that
  // PI_OS_LETTER marks. For example, letter D without that bit goes to the engine's layer. A call
  // without a partition goes to the system unless the mode asks for the engine.
  const bool engineLayer = (mode & KSFILE_ENGINE_LAYER) ||
                           (part && ((part->ulFlags & PI_QUARANTINED) || !HasLetter(part) ||
                                     !(part->ulFlags & PI_OS_LETTER)));
  FILE_BASE* file = nullptr;
  int code = 0;
  if (engineLayer) {
    file = MakeEngineFile(part, secondName, &code);
  } else {
    file = osNewHostFile();
    if (!file) code = 3;
  }
  if (!file) {
    dprintf("ksFileOpen: Failure opening file %s.  Error %lu\n", path, static_cast<unsigned long>(code));
    return nullptr;
  }
  return InitAndOpen(file, path, mode, part, secondName);
}

// Unlike ksFileOpen, this goes straight to the driver's maker: the driver's flags are not
// consulted, and there is no fallback to the system's layer.
FILE_BASE* ksFileOpenOwnLayer(const char* path, uint32_t mode, partition_info_tag* part) {
  dprintf("ksFileOpenOwnLayer: %s\n", path ? path : "(null)");
  if (!path || !part) return nullptr;
  const FileMaker maker = EngineFileMaker(part->ucFsType);
  if (!maker) {
    dprintf("ksFileOpen: no engine file functions for FS type %x\n", part->ucFsType);
    return nullptr;
  }
  FILE_BASE* file = maker();
  if (!file) return nullptr;
  return InitAndOpen(file, path, mode | KSFILE_ENGINE_LAYER, part, nullptr);
}

// Only closes: the object is not deleted here.
int ksFileClose(FILE_BASE* file) {
  if (!file) return KSERR_BAD_ARGUMENT;
  return file->Close();
}

int ksFileRead(FILE_BASE* file, void* buf, uint32_t length, uint32_t* count) {
  if (!file || !count) return KSERR_BAD_ARGUMENT;
  *count = 0;
  if (!buf) return KSERR_BAD_ARGUMENT;
  const int rc = file->Read(buf, length, count);
  // A layer may have set a partial count before it failed; callers see a non-zero count only
  // together with success.
  if (rc != 0) *count = 0;
  return rc;
}

int ksFileWrite(FILE_BASE* file, const void* buf, uint32_t length, uint32_t* count) {
  if (!file || !count) return KSERR_BAD_ARGUMENT;
  *count = 0;
  if (!buf) return KSERR_BAD_ARGUMENT;
  const int rc = file->Write(buf, length, count);
  // After an error the zero count does not tell how much the layer had already written.
  if (rc != 0) *count = 0;
  return rc;
}

int ksFileSeek(FILE_BASE* file, int64_t offset, uint32_t origin) {
  if (!file) return KSERR_BAD_ARGUMENT;
  return file->Seek(offset, origin);
}

int ksFileTell(FILE_BASE* file, uint64_t* position) {
  if (!file || !position) return KSERR_BAD_ARGUMENT;
  const int rc = file->Tell(position);
  // On a layer's error the caller reads 0, not a leftover value; with a null argument nothing is
  // stored.
  if (rc != 0) *position = 0;
  return rc;
}

int ksFileSize(FILE_BASE* file, uint64_t* size) {
  if (!file || !size) return KSERR_BAD_ARGUMENT;
  const int rc = file->Size(size);
  if (rc != 0) *size = 0;
  return rc;
}

int ksFileSetSize(FILE_BASE* file, uint64_t size) {
  if (!file) return KSERR_BAD_ARGUMENT;
  return file->SetSize(size);
}
