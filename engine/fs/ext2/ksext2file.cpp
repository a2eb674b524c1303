// The engine's own file layer on ext2 volumes (see ksext2file.h).
#include "engine/fs/ext2/ksext2file.h"

#include <string>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/fs/ext2/ext2vol.h"

// Gives the engine's file interface access to a file on an ext2 volume. Open attaches a volume,
// converts the path and gets an EXT2_FILE from it; Read and Write then seek to position_,
// transfer, and advance it by the bytes moved. The layer keeps the position itself, so Seek and
// Tell do no disk work. Close releases the file before the volume, and is run on destruction as
// well.
KSEXT2_FILE::~KSEXT2_FILE() { Close(); }

EXT2_VOLUME* KSEXT2_FILE::Volume() const { return static_cast<EXT2_VOLUME*>(hHandle); }

namespace {

// Volume() casts without checking, so this test is what tells an ext2 volume from the others when
// Open attaches one.
bool IsExt2Volume(VOLUME_BASE* v) { return dynamic_cast<EXT2_VOLUME*>(v) != nullptr; }
VOLUME_BASE* MakeExt2Volume(partition_info_tag* p) { return new EXT2_VOLUME(p); }

}  // namespace

int KSEXT2_FILE::Open() {
  uint32_t open = 0;
  int rc = BeginOpen(&open);
  if (rc != 0) return rc;
  // A second Open of an open file succeeds and leaves the position where it was.
  if (file_) return 0;
  // Only existing files can be opened here; the modes that create one are refused before a volume
  // is attached.
  if (open == KSFILE_CREATE_NEW || open == KSFILE_CREATE_ALWAYS) return KSERR_FILE_OPEN;
  rc = AttachVolume(IsExt2Volume, MakeExt2Volume);
  if (rc != 0) return rc;
  EXT2_VOLUME* vol = Volume();

  // Linux paths have '/' between names.
  std::string inVol = PathInVolume();
  for (char& c : inVol)
    if (c == '\\') c = '/';
  rc = vol->OpenFile(inVol.c_str(), &file_);
  position_ = 0;
  // Size needs file_, so the append position can be found only after OpenFile.
  if (rc == 0 && open == KSFILE_APPEND) rc = Size(&position_);
  if (rc != 0) {
    dprintf("KSEXT2_FILE::Open: %s (ksRet == %lu)\n", inVol.c_str(), static_cast<unsigned long>(rc));
    // Also detaches the volume attached above. The caller gets KSERR_FILE_OPEN; the precise status
    // goes only to the debug output.
    Close();
    return KSERR_FILE_OPEN;
  }
  return 0;
}

int KSEXT2_FILE::Close() {
  int rc = 0;
  if (file_ && Volume()) rc = Volume()->CloseFile(file_);
  file_ = nullptr;
  // A volume of our own writes back what changed before it goes.
  if (ownsVolume && Volume()) {
    // Called explicitly to catch the write-back status, which the volume's destructor would lose.
    // A volume that isn't ours is left open.
    const int closed = Volume()->UnInit();
    if (rc == 0) rc = closed;
  }
  DetachVolume();
  return rc == 0 ? 0 : KSERR_FILE_CLOSE;
}

int KSEXT2_FILE::Read(void* buf, uint32_t length, uint32_t* count) {
  if (!count) return KSERR_BAD_ARGUMENT;
  *count = 0;
  if (!file_ || !Volume() || (!buf && length)) return KSERR_BAD_ARGUMENT;
  if (length == 0) return 0;
  int rc = Volume()->Seek(file_, position_);
  if (rc == 0) rc = Volume()->Read(file_, buf, length, count);
  if (rc != 0) {
    *count = 0;
    return KSERR_FILE_READ;
  }
  position_ += *count;
  return 0;
}

int KSEXT2_FILE::Write(const void* buf, uint32_t length, uint32_t* count) {
  if (!count) return KSERR_BAD_ARGUMENT;
  *count = 0;
  if (!file_ || !Volume() || (!buf && length)) return KSERR_BAD_ARGUMENT;
  if (ulAccess != KSFILE_ACCESS_WRITE) return KSERR_FILE_WRITE;
  if (length == 0) return 0;
  int rc = Volume()->Seek(file_, position_);
  if (rc == 0) rc = Volume()->Write(file_, buf, length, count);
  // A short write comes back from the volume as an error, so it too reports 0 bytes and leaves
  // position_ unmoved.
  if (rc != 0) {
    *count = 0;
    return KSERR_FILE_WRITE;
  }
  position_ += *count;
  return 0;
}

// Takes absolute offsets only, and doesn't compare them with the file's size.
int KSEXT2_FILE::Seek(int64_t offset, uint32_t origin) {
  if (!file_ || !Volume()) return KSERR_BAD_ARGUMENT;
  if (origin != KSFILE_SEEK_SET) return KSERR_NOT_APPLICABLE;
  if (offset < 0) return KSERR_FILE_SEEK;
  position_ = static_cast<uint64_t>(offset);
  return 0;
}

int KSEXT2_FILE::Tell(uint64_t* position) {
  if (!position) return KSERR_BAD_ARGUMENT;
  *position = file_ ? position_ : 0;
  return file_ ? 0 : KSERR_BAD_ARGUMENT;
}

int KSEXT2_FILE::Size(uint64_t* size) {
  if (!size) return KSERR_BAD_ARGUMENT;
  *size = 0;
  if (!file_ || !Volume()) return KSERR_BAD_ARGUMENT;
  return Volume()->GetFileSize(file_, size) == 0 ? 0 : KSERR_FILE_SIZE;
}

// Leaves position_ alone, even when the file becomes shorter than it, and passes the volume's
// status on unchanged.
int KSEXT2_FILE::SetSize(uint64_t size) {
  if (!file_ || !Volume()) return KSERR_BAD_ARGUMENT;
  if (ulAccess != KSFILE_ACCESS_WRITE) return KSERR_FILE_WRITE;
  return Volume()->SetFileSize(file_, size);
}

int KSEXT2_FILE::GetAttributes(uint32_t*) { return 0; }
int KSEXT2_FILE::SetAttributes(uint32_t) { return 0; }
