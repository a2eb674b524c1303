// Writing an NTFS volume's label: $Volume's name in record 3 and the MFT
// mirror's copy of that record.
#include <algorithm>
#include <new>
#include <vector>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfsfrs.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/fs/ntfs/ntfsvol.h"

namespace {

// Longest label in UTF-16 units. SetLabelOn cuts anything longer without an error.
constexpr uint32_t kMaxLabelChars = 255;

// Changes the name in record 3 first, then copies the finished record to the mirror. The record
// must be written and closed before its bytes are read back, or the mirror would get the old name.
// If a later step fails, the new label already stands in the MFT while the mirror keeps its old
// copy.
int SetLabelOn(NTFS_VOLUME* vol, const uint16_t* label) {
  // A null label counts as empty, so the name is set to zero length.
  uint32_t chars = 0;
  while (label && chars < kMaxLabelChars && label[chars]) ++chars;
  uint8_t bytes[2 * kMaxLabelChars] = {};
  for (uint32_t i = 0; i < chars; ++i) put_le16(bytes, 2 * i, label[i]);
  NTFS_FRS* frs = nullptr;
  NTFS_ATTRIBUTE* attr = nullptr;
  int rc = vol->OpenFrsAndAttribute(NTFS_VOLUME_FRS, NTFS_VOLUME_NAME, 0, nullptr, &frs, &attr);
  if (rc) return rc;
  uint32_t oldLen = 0;
  if (!attr->GetResidentAttrData(&oldLen)) rc = KSERR_NTFS_MUST_BE_RESIDENT;
  // The length is in bytes without a terminator: a label of 2 characters gives a value of 4 bytes.
  if (rc == 0) rc = attr->ChangeResidentValue(oldLen, 2 * chars, bytes);
  if (rc == 0) rc = frs->Write();
  const int rc2 = vol->CloseFrsAndAttribute(&frs, &attr);
  if (rc == 0) rc = rc2;
  if (rc) return rc;
  // The mirror keeps a copy of record 3: refreshed from the MFT's bytes.
  std::vector<uint8_t> rec;
  try {
    rec.assign(vol->frsSize, 0);
  } catch (const std::bad_alloc&) {
    return KSERR_NO_MEMORY;
  }
  // One offset serves both streams: with 1024-byte records, record 3 lies at 3072, so the mirror
  // must hold at least 4096 bytes.
  const uint64_t at = uint64_t{NTFS_VOLUME_FRS} * vol->frsSize;
  rc = vol->mftData->ReadData(at, rec.data(), vol->frsSize);
  if (rc) return rc;
  NTFS_FRS* mirr = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  rc = vol->OpenFrsAndAttribute(NTFS_MFTMIRR_FRS, NTFS_DATA, 0, nullptr, &mirr, &data);
  if (rc) return rc;
  if (data->GetDataSize() < at + vol->frsSize) rc = KSERR_NTFS_ATTR_POSITION;
  if (rc == 0) rc = data->WriteData(at, rec.data(), vol->frsSize);
  const int rc3 = vol->CloseFrsAndAttribute(&mirr, &data);
  return rc ? rc : rc3;
}

}  // namespace

int ntfsSetVolLabel(partition_info_tag* pi, const uint16_t* label) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  NTFS_VOLUME* vol = new NTFS_VOLUME(pi);
  if (!vol) return KSERR_NO_MEMORY;
  int rc = vol->bound ? vol->Init(1, 0, 1) : KSERR_VOLUME_IN_USE;
  // Two boot sectors that disagree leave the volume to a check.
  if (rc == 0 && vol->bootMismatch) rc = KSERR_NTFS_BOOT_BACKUP;
  if (rc == 0) rc = SetLabelOn(vol, label);
  // UnInit runs after a failure too, but the first error is the one returned.
  const int rc2 = vol->UnInit();
  delete vol;
  return rc ? rc : rc2;
}
