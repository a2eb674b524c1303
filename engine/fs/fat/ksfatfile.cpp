// The engine's own file layer on FAT volumes (see ksfatfile.h).
#include "engine/fs/fat/ksfatfile.h"

#include <algorithm>
#include <cstring>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/kslib.h"
#include "engine/fs/fat/fatfile.h"
#include "engine/fs/fat/fatvol.h"

// Puts one open FAT file behind the engine's general file interface. Open works out the mode,
// attaches a volume, then finds, empties or creates the file and leaves it in fatFile; reading,
// writing, positioning and sizing go through that object and fail without it. No position is kept
// here, since the FAT_FILE holds it. Most volume errors after the attach are replaced by the
// KSERR_FILE codes.
KSFAT_FILE::~KSFAT_FILE() { Close(); }

FAT_VOLUME* KSFAT_FILE::Volume() const { return static_cast<FAT_VOLUME*>(hHandle); }

int KSFAT_FILE::Init(const char* path, uint32_t mode, partition_info_tag* part, const char* secondName) {
  if (secondName) return KSERR_BAD_ARGUMENT;
  return FILE_BASE::Init(path, mode, part, secondName);
}

namespace {

bool IsFatVolume(VOLUME_BASE* v) { return dynamic_cast<FAT_VOLUME*>(v) != nullptr; }
VOLUME_BASE* MakeFatVolume(partition_info_tag* p) { return new FAT_VOLUME(p); }

}  // namespace

int KSFAT_FILE::Open() {
  uint32_t open = 0;
  int rc = BeginOpen(&open);
  if (rc != 0) return rc;
  // A second Open keeps the file and its position; the mode's emptying or seeking is not applied
  // again.
  if (fatFile) return 0;
  rc = AttachVolume(IsFatVolume, MakeFatVolume);
  if (rc != 0) return rc;
  FAT_VOLUME* vol = Volume();
  const char* inVol = PathInVolume();

  rc = vol->OpenFile(inVol, &fatFile, 0);
  // The branches are tried in order, so a directory or label is refused before the mode could
  // empty it.
  if (rc == 0 && (fatFile->GetAttr() & (FAT_ATTR_DIR | FAT_ATTR_VOLUME))) {
    rc = KSERR_FILE_OPEN;  // a directory or label is no file to read or write
  } else if (rc == 0 && open == KSFILE_CREATE_NEW) {
    rc = KSERR_FILE_OPEN;  // it exists
  } else if (rc == 0 && open == KSFILE_CREATE_ALWAYS) {
    rc = vol->SetFileSize(fatFile, 0);
  } else if (rc == 0 && open == KSFILE_APPEND) {
    rc = vol->Seek(fatFile, fatFile->GetSize());
  } else if (rc == KSERR_FAT_FILE_NOT_FOUND && (open == KSFILE_CREATE_NEW || open == KSFILE_CREATE_ALWAYS)) {
    rc = vol->FileCreate(inVol, FAT_ATTR_ARCHIVE);
    // FileCreate returns just a status, so the new file must be opened to get its FAT_FILE.
    if (rc == 0) rc = vol->OpenFile(inVol, &fatFile, 0);
  }
  if (rc != 0) {
    dprintf("KSFAT_FILE::Open: %s (ksRet == %lu)\n", inVol, static_cast<unsigned long>(rc));
    // Close also gives back the volume, so a failed Open holds nothing. The volume's own code
    // survives in the debug line alone.
    Close();
    return KSERR_FILE_OPEN;
  }
  return 0;
}

int KSFAT_FILE::Close() {
  // The file goes before the volume it was opened from. Deleting null does nothing, so this also
  // works when no file was opened.
  delete fatFile;
  fatFile = nullptr;
  DetachVolume();
  return 0;
}

int KSFAT_FILE::Read(void* buf, uint32_t length, uint32_t* count) {
  if (!count) return KSERR_BAD_ARGUMENT;
  *count = 0;
  if (!fatFile || !Volume() || (!buf && length)) return KSERR_BAD_ARGUMENT;
  // As through NT: at the end of the file a read gives what is there.
  const uint32_t pos = fatFile->GetPosition(), size = fatFile->GetSize();
  // With 1000 bytes and position 900, a request for 200 reads 100. The test of pos comes first
  // because size - pos would wrap for a position past the end.
  const uint32_t n = pos >= size ? 0 : std::min(length, size - pos);
  if (n == 0) return 0;
  const int rc = Volume()->Read(fatFile, buf, n);
  if (rc != 0) {
    dprintf("KSFAT_FILE::Read error %lu\n", static_cast<unsigned long>(rc));
    return KSERR_FILE_READ;
  }
  *count = n;
  return 0;
}

int KSFAT_FILE::Write(const void* buf, uint32_t length, uint32_t* count) {
  if (!count) return KSERR_BAD_ARGUMENT;
  *count = 0;
  if (!fatFile || !Volume() || (!buf && length)) return KSERR_BAD_ARGUMENT;
  if (ulAccess != KSFILE_ACCESS_WRITE) return KSERR_FILE_WRITE;  // opened for reading
  const int rc = Volume()->Write(fatFile, buf, length);
  if (rc != 0) {
    dprintf("KSFAT_FILE::Write error %lu\n", static_cast<unsigned long>(rc));
    return KSERR_FILE_WRITE;
  }
  *count = length;
  return 0;
}

int KSFAT_FILE::Seek(int64_t offset, uint32_t origin) {
  if (!fatFile || !Volume()) return KSERR_BAD_ARGUMENT;
  if (origin != KSFILE_SEEK_SET) return KSERR_NOT_APPLICABLE;
  const int rc = Volume()->Seek(fatFile, static_cast<uint32_t>(offset & 0xFFFFFFFF));
  return rc == 0 ? 0 : KSERR_FILE_SEEK;
}

int KSFAT_FILE::Tell(uint64_t* position) {
  if (!position) return KSERR_BAD_ARGUMENT;
  *position = 0;
  if (!fatFile) return KSERR_BAD_ARGUMENT;
  *position = fatFile->GetPosition();
  return 0;
}

int KSFAT_FILE::Size(uint64_t* size) {
  if (!size) return KSERR_BAD_ARGUMENT;
  *size = 0;
  if (!fatFile) return KSERR_BAD_ARGUMENT;
  *size = fatFile->GetSize();
  return 0;
}

int KSFAT_FILE::SetSize(uint64_t size) {
  // The size is checked before the cast, which would otherwise cut it to its low 32 bits.
  if (!fatFile || !Volume() || size > 0xFFFFFFFFu) return KSERR_BAD_ARGUMENT;
  if (ulAccess != KSFILE_ACCESS_WRITE) return KSERR_FILE_WRITE;
  return Volume()->SetFileSize(fatFile, static_cast<uint32_t>(size));
}

int KSFAT_FILE::GetAttributes(uint32_t*) { return 0; }
int KSFAT_FILE::SetAttributes(uint32_t) { return 0; }
