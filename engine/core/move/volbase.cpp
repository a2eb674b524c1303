#include "engine/core/move/volbase.h"

#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/secbuf.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"

namespace {

// Whether the file system's record says its first sector holds a BIOS
// parameter block.
bool HasBiosParameterBlock(uint8_t fsType) {
  const FS_DRIVER* driver = ksFindFsDriver(fsType);
  return driver && (driver->flags & FSD_BPB);
}

}  // namespace

VOLUME_BASE::VOLUME_BASE(partition_info_tag* pi) {
  if (!pi || pi->pVolume) return;  // stays unbound: Init gives 59
  SetPi(pi);
  bound = 1;
}

VOLUME_BASE::~VOLUME_BASE() {
  CloseHandle();
  DeleteBitmap();
  DetachFromPartition();
}

void VOLUME_BASE::CloseHandle() {
  // On the operating system the lock goes with the handle; here the library
  // keeps it on the record, so it is given back before the handle goes.
  if (locked) Unlock(0);
  if (handle != VOLUME_NO_HANDLE) ksLogClose(handle);
  handle = VOLUME_NO_HANDLE;
  locked = 0;
}

void VOLUME_BASE::DetachFromPartition() {
  if (partition && partition->pVolume == this) partition->pVolume = nullptr;
}

void VOLUME_BASE::DeleteBitmap() {
  delete bitmap;
  bitmap = nullptr;
}

int VOLUME_BASE::Init() { return bound ? 0 : KSERR_VOLUME_IN_USE; }

int VOLUME_BASE::UnInit() {
  DeleteBitmap();
  DetachFromPartition();
  return 0;
}

int VOLUME_BASE::AddBadSectors(BAD_SECT_LIST*) { return 0; }

int VOLUME_BASE::ClearBadSectors() { return 0; }

int VOLUME_BASE::GenerateBitmap(STATE_MAP** map, uint32_t* sectsPerUnit, uint32_t* units, uint32_t,
                                uint32_t* unitsOpt) {
  if (!map || !sectsPerUnit || !units) return KSERR_BAD_ARGUMENT;
  if (!partition) return KSERR_VOLUME_IN_USE;
  const uint32_t count = partition->ucFsType == FS_UNFORMATTED ? 1 : partition->ulSavedSize;

  DeleteBitmap();
  STATE_MAP* m = new STATE_MAP;
  if (!m) return KSERR_NO_MEMORY;
  if (m->Init(count) != 0) {
    delete m;
    return KSERR_NO_MEMORY;
  }
  // Every unit in use, the spare bits of the last word too.
  for (uint32_t w = 0; w < m->ulWords; ++w) m->pulBits[w] = 0xFFFFFFFFu;
  bitmap = m;

  *map = m;
  *sectsPerUnit = 1;
  *units = count;
  if (unitsOpt) *unitsOpt = count;
  return 0;
}

int VOLUME_BASE::BeginMove(STATE_MAP** map, BAD_SECT_LIST* bad, partition_info_tag*, uint32_t* sectsPerUnit,
                           uint32_t* units) {
  // Moving every sector leaves no way around a bad one.
  if (bad && bad->GetCount() != 0) return KSERR_BAD_SECTS_IN_AREA;
  return GenerateBitmap(map, sectsPerUnit, units, VOLUME_BITMAP_FOR_MOVE, nullptr);
}

int VOLUME_BASE::EndMove(BAD_SECT_LIST*) { return 0; }

int VOLUME_BASE::UpdateHiddenSects() {
  if (!partition) return KSERR_VOLUME_IN_USE;
  // Only a BIOS parameter block has the field; writing offset 28 of any other
  // first sector (ext2, swap, an unknown or unformatted one, an extended
  // partition) would damage it.
  if (!HasBiosParameterBlock(partition->ucFsType)) return 0;
  if (!partition->pDisk) return KSERR_BAD_ARGUMENT;

  SectorBuf buf;
  if (!buf) return KSERR_NO_MEMORY;
  int rc = ksLogRead(handle, 0, buf.get(), 1);
  if (rc == 0) {
    put_le32(buf.get(), BPB_HIDDEN_SECTS_OFS, HiddenSectsFor(partition));
    rc = ksLogWrite(handle, 0, buf.get(), 1);
  }
  return rc;
}

uint32_t VOLUME_BASE::HiddenSectsFor(const partition_info_tag* pi) {
  if (!IsLogical(pi)) return pi->ulStart;
  return pi->pDisk ? pi->pDisk->usSectsPerTrack : 0;
}

int VOLUME_BASE::AssignSerialNumber(uint32_t) { return 0; }

int VOLUME_BASE::GetVolLabel(char* label, uint32_t size) {
  if (label && size) label[0] = '\0';
  return 0;
}

int VOLUME_BASE::SetDriveGeometry(uint16_t, uint16_t) { return 0; }

int VOLUME_BASE::GetBadSectorList(BAD_SECT_LIST** list) {
  if (list) *list = nullptr;
  return 0;
}

uint64_t VOLUME_BASE::HeldBytes() const { return 0; }

int VOLUME_BASE::SetPi(partition_info_tag* pi) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  CloseHandle();
  if (partition != pi) DetachFromPartition();
  partition = pi;
  pi->pVolume = this;
  uint32_t h = VOLUME_NO_HANDLE;
  const int rc = ksLogOpen(pi, &h);
  if (rc != 0) {
    dprintf("VOLUME_BASE::SetPi: ksLogOpen error %lu\n", static_cast<unsigned long>(static_cast<uint32_t>(rc)));
    return rc;
  }
  handle = h;
  return 0;
}

int VOLUME_BASE::Lock() {
  const int rc = ksLogLock(handle);
  if (rc == 0) locked = 1;
  return rc;
}

int VOLUME_BASE::Unlock(uint32_t flags) {
  int rc = 0;
  if (locked) rc = ksLogUnlock(handle, flags);
  locked = 0;
  return rc;
}
