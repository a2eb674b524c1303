// The engine's own file layer on NTFS volumes (see ksntfsfile.h).
#include "engine/fs/ntfs/ksntfsfile.h"

#include <algorithm>
#include <cstring>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/fs/ntfs/ntfsfile.h"
#include "engine/fs/ntfs/ntfsvol.h"

namespace {

// File attributes of a file the layer creates: archive.
constexpr uint32_t kNewFileAttrs = 0x20;

}  // namespace

KSNTFS_FILE::~KSNTFS_FILE() { Close(); }

// The cast is unchecked: it relies on hHandle being null or an NTFS_VOLUME, which is why Open
// hands AttachVolume a type test and a maker for that class alone.
NTFS_VOLUME* KSNTFS_FILE::Volume() const { return static_cast<NTFS_VOLUME*>(hHandle); }

int KSNTFS_FILE::Init(const char* path, uint32_t mode, partition_info_tag* part, const char* secondName) {
  if (secondName) return KSERR_NOT_APPLICABLE;
  return FILE_BASE::Init(path, mode, part, secondName);
}

namespace {

// dynamic_cast gives null both for a volume of another class and for a null pointer, so either one
// answers false.
bool IsNtfsVolume(VOLUME_BASE* v) { return dynamic_cast<NTFS_VOLUME*>(v) != nullptr; }
VOLUME_BASE* MakeNtfsVolume(partition_info_tag* p) { return new NTFS_VOLUME(p); }

}  // namespace

// OpenFile's result and the mode together decide: a file that exists is an error for create-new,
// is cut to 0 bytes for create-always and is positioned at its end for append; a missing one is
// made for the two create modes only. Errors of BeginOpen and AttachVolume are passed on as they
// are, later ones become KSERR_FILE_OPEN.
int KSNTFS_FILE::Open() {
  uint32_t open = 0;
  int rc = BeginOpen(&open);
  if (rc != 0) return rc;
  if (ntfsFile) return 0;
  rc = AttachVolume(IsNtfsVolume, MakeNtfsVolume);
  if (rc != 0) return rc;
  NTFS_VOLUME* vol = Volume();
  const char* inVol = PathInVolume();

  rc = vol->OpenFile(inVol, &ntfsFile);
  if (rc == 0 && open == KSFILE_CREATE_NEW) {
    rc = KSERR_FILE_OPEN;  // it exists
  } else if (rc == 0 && open == KSFILE_CREATE_ALWAYS) {
    rc = vol->SetFileSize(ntfsFile, 0);
  } else if (rc == 0 && open == KSFILE_APPEND) {
    rc = vol->Seek(ntfsFile, vol->GetFileSize(ntfsFile));
  } else if (rc == KSERR_FAT_FILE_NOT_FOUND && (open == KSFILE_CREATE_NEW || open == KSFILE_CREATE_ALWAYS)) {
    uint32_t frs = 0, dir = 0;
    rc = vol->NtfsCreateFile(inVol, kNewFileAttrs, &frs, &dir);
    if (rc == 0) rc = vol->OpenFile(inVol, &ntfsFile);
  }
  if (rc != 0) {
    dprintf("KSNTFS_FILE::Open: %s (ksRet == %lu)\n", inVol, static_cast<unsigned long>(rc));
    // Also drops a file that OpenFile did deliver, as with create-new on an existing name.
    Close();
    return KSERR_FILE_OPEN;
  }
  return 0;
}

int KSNTFS_FILE::Close() {
  int rc = 0;
  // The file is closed before the volume is detached because CloseFile needs the volume. A failure
  // is reported, yet the pointer is still cleared.
  if (ntfsFile && Volume() && Volume()->CloseFile(ntfsFile) != 0) rc = KSERR_FILE_CLOSE;
  ntfsFile = nullptr;
  DetachVolume();
  return rc;
}

int KSNTFS_FILE::Read(void* buf, uint32_t length, uint32_t* count) {
  if (!count) return KSERR_BAD_ARGUMENT;
  *count = 0;
  if (!ntfsFile || !Volume() || (!buf && length)) return KSERR_BAD_ARGUMENT;
  // As through NT: at the end of the file a read gives what is there.
  const uint32_t pos = ntfsFile->position, size = Volume()->GetFileSize(ntfsFile);
  // With size 1000 and position 900, a length of 200 gives 100. Testing pos >= size first keeps
  // size - pos from wrapping below zero.
  const uint32_t n = pos >= size ? 0 : std::min(length, size - pos);
  if (n == 0) return 0;
  const int rc = Volume()->Read(ntfsFile, buf, n);
  if (rc != 0) {
    dprintf("KSNTFS_FILE::Read error %lu\n", static_cast<unsigned long>(rc));
    return KSERR_FILE_READ;
  }
  *count = n;
  return 0;
}

int KSNTFS_FILE::Write(const void* buf, uint32_t length, uint32_t* count) {
  if (!count) return KSERR_BAD_ARGUMENT;
  *count = 0;
  if (!ntfsFile || !Volume() || (!buf && length)) return KSERR_BAD_ARGUMENT;
  if (ulAccess != KSFILE_ACCESS_WRITE) return KSERR_FILE_WRITE;  // opened for reading
  // There is no partial count: it stays 0 on a failure and becomes length only after the whole
  // write.
  const int rc = Volume()->Write(ntfsFile, buf, length);
  if (rc != 0) {
    // The volume closed the file on its failure.
    ntfsFile = nullptr;
    dprintf("KSNTFS_FILE::Write error %lu\n", static_cast<unsigned long>(rc));
    return KSERR_FILE_WRITE;
  }
  *count = length;
  return 0;
}

int KSNTFS_FILE::Seek(int64_t offset, uint32_t origin) {
  if (!ntfsFile || !Volume()) return KSERR_BAD_ARGUMENT;
  if (origin != KSFILE_SEEK_SET) return KSERR_NOT_APPLICABLE;
  const int rc = Volume()->Seek(ntfsFile, static_cast<uint32_t>(offset & 0xFFFFFFFF));
  return rc == 0 ? 0 : KSERR_FILE_SEEK;
}

int KSNTFS_FILE::Tell(uint64_t* position) {
  if (!position) return KSERR_BAD_ARGUMENT;
  *position = 0;
  if (!ntfsFile) return KSERR_BAD_ARGUMENT;
  *position = ntfsFile->position;
  return 0;
}

int KSNTFS_FILE::Size(uint64_t* size) {
  if (!size) return KSERR_BAD_ARGUMENT;
  *size = 0;
  if (!ntfsFile || !Volume()) return KSERR_BAD_ARGUMENT;
  *size = Volume()->GetFileSize(ntfsFile);
  return 0;
}

int KSNTFS_FILE::SetSize(uint64_t size) {
  // The volume takes 32-bit sizes, so a larger one is refused before the cast below could cut it.
  if (!ntfsFile || !Volume() || size > 0xFFFFFFFFu) return KSERR_BAD_ARGUMENT;
  if (ulAccess != KSFILE_ACCESS_WRITE) return KSERR_FILE_WRITE;
  return Volume()->SetFileSize(ntfsFile, static_cast<uint32_t>(size));
}

// Success is returned without touching the caller's variable, so its earlier content stays.
int KSNTFS_FILE::GetAttributes(uint32_t*) { return 0; }
int KSNTFS_FILE::SetAttributes(uint32_t) { return 0; }
