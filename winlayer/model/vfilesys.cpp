// The file-system model: a slot's file system, present or planned (sizes,
// letter, label, capability bits), and the FAT geometry a FAT plan needs.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <typeinfo>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/kernel/uibridge.h"
#include "engine/core/ops/enops.h"
#include "engine/fs/fat/fatgeom.h"
#include "engine/fs/fat/fatlimits.h"
#include "engine/fs/fat/fatvol.h"
#include "winlayer/engine/eninfo.h"
#include "winlayer/model/vmodel.h"
#include "winlayer/engine/wengine.h"

// Models the volume in a partition slot, with sizes in sectors. Init takes the usage figures from
// an existing partition's info, or estimates them for a planned one. Resize, SetUsedSects and
// CopyFrom later adjust used and free space together. The FAT subclass adds cluster, FAT and
// root-directory figures, read from the volume or computed through CalculateFAT, and caches
// per-cluster-size limits that NewLimits hands to the planner and Relayout reuses. Label,
// drive-letter and retest requests end as operations queued on the engine's builder, while Check
// calls the engine at once.
int vAllow64K() { return gPrefs && gPrefs->GetAllow64KClusters() ? 1 : 0; }

namespace {

// Gives the sectors a file system needs for its own structures at a given size. Types without an
// estimate give 0. Resize uses the difference between two of these results, so a constant such as
// the swap value would cancel out there.
uint32_t EstimateUsed(uint8_t fsType, uint32_t size, uint32_t files) {
  switch (fsType) {
    case FS_NTFS: return ntfsEstimateNewVolumeSects(size, 0, files);
    case FS_HPFS: return HpfsEstimateNewVolumeSects(size, files);
    case FS_EXT2: return ext2EstimateNewVolumeSects(size, 0, files);
    case FS_LINUX_SWAP: return 8;
    default: return 0;
  }
}

}  // namespace

VFileSystem::VFileSystem(VPartition* p, char letter, uint8_t fsType)
    : partition(p), cLetterAtCreation(letter), cLetter(letter), ucFsType(fsType) {}

// With partition info the figures are taken as they stand and the type is not consulted. Without
// it the slot is only planned, so usage is estimated from the type and the slot's size.
int VFileSystem::Init(partition_info_tag* pi) {
  if (pi) {
    lUsed = static_cast<int32_t>(pi->ulUsed);
    ulFree = pi->ulFree;
    ulFiles = pi->ulFiles;
    ulSerial = pi->ulSerial;
    return 0;
  }
  const uint32_t size = partition ? partition->Size() : 0;
  switch (ucFsType) {
    case FS_NTFS: case FS_HPFS: case FS_EXT2: case FS_LINUX_SWAP: {
      // The cap keeps the subtraction for ulFree from wrapping: a 4-sector swap slot is estimated
      // at 8, so it ends with 4 used and 0 free.
      const uint32_t used = std::min(EstimateUsed(ucFsType, size, ulFiles), size);
      lUsed = static_cast<int32_t>(used);
      ulFree = size - used;
      ulFiles = 0;
      ulSerial = 0;
      break;
    }
    case FS_UNFORMATTED:
      lUsed = 0;
      ulFree = size;
      break;
    // Types not listed keep their figures as they were. FAT types are completed by
    // VFatFileSystem::Init, which calls this method first.
    default:
      break;
  }
  return 0;
}

// A planned slot, or one without partition info, has no volume to examine and counts as success.
int VFileSystem::Check() {
  if (!partition || partition->ulPlanned || !partition->pi) return 0;
  const int rc = enCheck(partition->pi, ucFsType == FS_HPFS ? 2 : 0);
  // The progress display is sent to 100 percent whatever enCheck returned, so a failed check still
  // finishes the bar. The result code is passed on unchanged.
  if (ui) {
    progress_info_tag info{};
    info.bPercent = 100;
    ui->Progress(&info, 0);
  }
  return rc;
}

int VFileSystem::ConvertFrom(VFileSystem*) { return 0; }

// Records usage against the slot's current size. Free space stops at zero when used exceeds the
// size: 1200 used in a 1000-sector slot gives lUsed 1200 and ulFree 0.
void VFileSystem::SetUsedSects(uint32_t used) {
  lUsed = static_cast<int32_t>(used);
  const uint32_t size = partition ? partition->Size() : 0;
  ulFree = size > used ? size - used : 0;
}

// Adapts the figures to the planned size. A null plan or an unchanged size leaves everything alone
// and still returns success.
int VFileSystem::Resize(VLimits* plan, uint32_t oldSize) {
  if (!plan || plan->ulSize == oldSize) return 0;
  const uint32_t n = plan->ulSize;
  switch (ucFsType) {
    case FS_NTFS: case FS_HPFS: case FS_EXT2: {
      // The contents stay and only the structural overhead changes. With 5000 used and estimates
      // of 1000 for the old size and 1400 for the new, the result is 5400. The sum is 64-bit
      // because it can drop below zero, and the clamp to 0..n keeps ulFree from wrapping.
      const int64_t used = int64_t{lUsed} + EstimateUsed(ucFsType, n, ulFiles) - EstimateUsed(ucFsType, oldSize, ulFiles);
      lUsed = static_cast<int32_t>(std::clamp<int64_t>(used, 0, n));
      ulFree = n - static_cast<uint32_t>(lUsed);
      break;
    }
    case FS_LINUX_SWAP:
      ulFree = n > static_cast<uint32_t>(lUsed) ? n - static_cast<uint32_t>(lUsed) : 0;
      break;
    case FS_UNFORMATTED:
      ulFree = n;
      break;
    default:
      break;
  }
  return 0;
}

// A purpose of 0 asks for the default, which is 1 for free space and 2 for anything else. The
// result is null if allocation fails, and no pointer to it is kept here.
VLimits* VFileSystem::NewLimits(int mode, int purpose) {
  (void)mode;
  if (purpose == 0) purpose = ucFsType == FS_FREE ? 1 : 2;
  auto* l = new (std::nothrow) VLimits(partition, purpose);
  if (l) l->Compute();
  return l;
}

// Both size bounds are inclusive. Without a partition the size counts as 0.
int VFileSystem::CanFormatAs(uint8_t t) const {
  switch (t) {
    case FS_FAT: case FS_NTFS: case FS_HPFS: case FS_EXT2: case FS_LINUX_SWAP: case FS_FAT32: {
      const uint32_t size = partition ? partition->Size() : 0;
      return size >= GetMinSizeForType(t) && size <= GetMaxSizeForType(t) ? 1 : 0;
    }
    default:
      return 0;
  }
}

int VFileSystem::CanConvert(uint8_t) const { return 0; }

int VFileSystem::CanCheckNative() const {
  return partition && !partition->ulPlanned && cLetter != '*' && ucFsType != FS_UNFORMATTED &&
                 partition->IsNativeType(0)
             ? 1
             : 0;
}

// Needs a type the engine can mount and at least one available letter. Types 0x86 and 0x87 are
// refused even if the engine could mount them.
int VFileSystem::CanChgDriveLetter() const {
  if (!partition) return 0;
  const uint8_t t = partition->entry->ucType;
  if (!partition->drive->engine->CanMount(t, ucFsType) || t == 0x86 || t == 0x87) return 0;
  uint8_t table[26] = {};
  partition->drive->engine->GetAvailableDriveLetters(table, partition, nullptr);
  // The scan starts at index 2, so the first two table entries, the places of A and B, do not
  // count as a usable letter.
  for (int i = 2; i < 26; ++i)
    if (table[i]) return 1;
  return 0;
}

bool vEngineAdjusts(uint8_t fsType) {
  switch (fsType) {
    case FS_FAT: case FS_FAT32: case FS_NTFS: case FS_HPFS: case FS_EXT2: case FS_LINUX_SWAP: case FS_EXTENDED:
    case FS_FREE:
      return true;
    case FS_UNFORMATTED:
      return ksCanMoveUnknownPartTypes() != 0;
    default:
      return false;
  }
}

// Picks the partition table type byte from file system, class, size and end position. A FAT volume
// of 40000 sectors lies between 0x8000 and 0x10000, so it gets 0x04 and, when hidden, 0x14.
uint8_t VFileSystem::PartitionTypeFor(uint8_t fsType, uint32_t cls, uint32_t size, uint32_t end, uint32_t sects1024,
                                      bool hidden, bool allow64K) {
  // An unformatted slot is typed as the FAT variant that would fit it. This must come before the
  // switch, which has no case for FS_UNFORMATTED and would give 0.
  if (fsType == FS_UNFORMATTED) fsType = size < (allow64K ? VFAT_MAX_SECTS_64K : VFAT_MAX_SECTS) ? FS_FAT : FS_FAT32;
  uint8_t t = 0;
  switch (fsType) {
    case FS_FAT: case FS_FAT32:
      // The LBA types 0x0C and 0x0E need all three conditions. A logical volume keeps the ordinary
      // type however far out it ends, and so does a FAT volume under 65536 sectors.
      if (cls == VCLASS_PRIMARY && size >= 0x10000 && end > sects1024)
        t = fsType == FS_FAT32 ? 0x0C : 0x0E;
      else if (fsType == FS_FAT32)
        t = 0x0B;
      else
        t = size < 0x8000 ? 0x01 : size < 0x10000 ? 0x04 : 0x06;
      break;
    case FS_NTFS: case FS_HPFS: t = 0x07; break;
    case FS_EXTENDED: t = end > sects1024 ? 0x0F : 0x05; break;
    case FS_EXT2: t = 0x83; break;
    case FS_BOOT_MANAGER: t = 0x0A; break;
    case FS_LINUX: t = 0x81; break;
    case FS_LINUX_SWAP: t = 0x82; break;
    case FS_DAZIZE: t = 0x3C; break;
    case FS_NETWARE: t = 0x65; break;
    default: t = 0; break;
  }
  // Only the listed types take the hidden bit, for example 0x07 becomes 0x17. Extended, Linux and
  // the remaining types keep their byte even when hidden is set.
  if (hidden) {
    switch (t) {
      case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E: t |= 0x10; break;
      default: break;
    }
  }
  return t;
}

uint8_t VFileSystem::GetPartitionType() const {
  if (!partition) return 0;
  // A FAT volume's type byte names its kind, by the engine's own rule (the
  // one its format and geometry change write).
  if (const auto* f = (ucFsType == FS_FAT || ucFsType == FS_FAT32) ? dynamic_cast<const VFatFileSystem*>(this) : nullptr) {
    // End() is one past the last sector, as GetInfo also assumes, so a volume ending exactly at
    // ulSects1024 still counts as low.
    const bool lowOrLogical =
        partition->End() <= partition->drive->ulSects1024 || partition->ulClass == VCLASS_LOGICAL;
    uint8_t t = FatPartitionType(f->ucFatKind, uint64_t{partition->Size()} * 512, lowOrLogical);
    // Zero means the engine's rule has no type for this kind and size, and the general table below
    // decides. The hidden bit is added here because FatPartitionType is not told about it.
    if (t != 0) return partition->IsHidden() ? static_cast<uint8_t>(t | 0x10) : t;
  }
  return PartitionTypeFor(ucFsType, partition->ulClass, partition->Size(), partition->End(),
                          partition->drive->ulSects1024, partition->IsHidden() != 0, vAllow64K() != 0);
}

// The member-wise copy still points at the source's slot, so the owner must be replaced before the
// copy is used. Returns null if allocation fails.
VFileSystem* VFileSystem::Clone(VPartition* owner) const {
  VFileSystem* c = new (std::nothrow) VFileSystem(*this);
  if (c) c->partition = owner;
  return c;
}

// Needs exactly the same class on both sides, since a base object has no FAT figures to give a FAT
// one. On a mismatch nothing is changed. The owner is put back after the assignment, so the object
// stays attached to its own slot.
bool VFileSystem::RestoreFrom(const VFileSystem& o) {
  if (typeid(o) != typeid(*this)) return false;
  VPartition* owner = partition;
  AssignAll(o);
  partition = owner;
  return true;
}

// Takes over what the volume holds, not its size: free space is worked out again from this
// object's own slot. Letter, type and label are not copied.
void VFileSystem::CopyFrom(const VFileSystem* s) {
  if (!s) return;
  ulFiles = s->ulFiles;
  ulSerial = s->ulSerial;
  SetUsedSects(static_cast<uint32_t>(s->lUsed));
}

int VFileSystem::GetVolumeLabel(char* buf, uint32_t length, uint32_t* type, uint32_t* outLength) const {
  if (!buf || length == 0) return 0;
  if (label.ulSize == 0) {
    std::memset(buf, 0, length);
    if (type) *type = 0;
    if (outLength) *outLength = 0;
    return 0;
  }
  const uint32_t n = std::min<uint32_t>(length, label.ulSize + 1);
  std::memcpy(buf, label.szLabel, n);
  buf[n - 1] = n - 1 < label.ulSize ? buf[n - 1] : '\0';
  if (type) *type = label.ulType;
  if (outLength) *outLength = label.ulSize;
  return 0;
}

uint32_t VFileSystem::GetBadTableSector() const {
  if (ucFsType != FS_BAD_MBR || !partition || !partition->pi) return 0;
  return partition->pi->ulEpbrSect;
}

// Changes the label in the model only; SetVolumeLabel also queues the operation. A null text keeps
// the current label.
int VFileSystem::SetVolLabel(const char* text, uint32_t length, uint32_t type) {
  dprintf("VFileSystem::SetVolLabel begin...\n");
  if (text) {
    // Clearing the whole record keeps the tail of a longer old label from surviving. It happens
    // before text is read, so text must not point into this object's own label.
    label = vollabel__tag{};
    const uint32_t n = std::min<uint32_t>(length, 255);
    std::memcpy(label.szLabel, text, strnlen(text, n));
    label.ulSize = static_cast<uint32_t>(strnlen(label.szLabel, n));
    label.ulType = type;
  }
  dprintf("VFileSystem::SetVolLabel end.\n");
  return 0;
}

uint32_t VFileSystem::GetMinSizeForType(uint8_t t) const {
  switch (t) {
    // CanConvert in the FAT class tests the same 8192-sector floor as a literal, so the two must
    // change together.
    case FS_NTFS: return 8192;
    case FS_LINUX_SWAP: return 80;
    case FS_FAT32: return VFAT32_MIN_SECTS;
    default: return partition ? partition->GetFirstCylinderRemainder() : 0;
  }
}

// Types without a limit of their own get the largest 32-bit value, so the upper test in
// CanFormatAs cannot fail for them.
uint32_t VFileSystem::GetMaxSizeForType(uint8_t t) {
  switch (t) {
    case FS_FAT: return vAllow64K() ? VFAT_MAX_SECTS_64K : VFAT_MAX_SECTS;
    case FS_FAT32: return VFAT32_MAX_SECTS;
    case FS_LINUX_SWAP: return VSWAP_MAX_SECTS;
    default: return 0xFFFFFFFFu;
  }
}

// Rebuilds the bits from zero, so nothing survives from an earlier state. The return value is the
// result of the volume lock test if checking was a candidate, otherwise 0.
int VFileSystem::UpdateCapabilities() {
  ulCaps = 0;
  if (!partition) return 0;
  VDrive* drive = partition->drive;
  const bool ro = drive->IsReadOnly() != 0;
  const char win = vWindowsLetter();
  // If vWindowsLetter gives 0, no volume is treated as the Windows one.
  const bool windows = win && std::toupper(static_cast<unsigned char>(cLetter)) == win;
  // Moving needs a writable drive and room on at least one side: a left edge before the start or a
  // right edge beyond the end.
  const bool moveRoom =
      !ro && (partition->GetLeftEdge(0) < partition->Start() || partition->GetRightEdge(0) > partition->End());
  const bool copyRoom = drive->engine->GetLargestFreeSpace(1) >= partition->Size();
  const bool mup = ksCanMoveUnknownPartTypes() != 0;
  // The common set for formatted volumes. Copying and checking do not depend on the drive being
  // writable, while the bits that change this volume do.
  auto asNtfs = [&] {
    if (!partition->ulPlanned) ulCaps |= VCAP_CHECK;
    ulCaps |= VCAP_CHECK_INFO;
    if (copyRoom) ulCaps |= VCAP_COPY;
    if (moveRoom) ulCaps |= VCAP_MOVE;
    if (!ro) ulCaps |= VCAP_FORMAT | VCAP_RESIZE | VCAP_SET_LABEL;
  };
  auto asFat32 = [&] {
    if (!ro) ulCaps |= VCAP_DEFRAG | VCAP_RESIZE_CLUSTER | VCAP_RETEST;
    asNtfs();
  };
  switch (ucFsType) {
    case FS_FAT:
      if (!ro && CanStepRootEntries()) ulCaps |= VCAP_RESIZE_ROOT;
      asFat32();
      break;
    case FS_FAT32:
      asFat32();
      break;
    case FS_NTFS: case FS_HPFS: case FS_EXT2:
      asNtfs();
      break;
    case FS_LINUX_SWAP:
      asNtfs();
      // Swap shares the common set but takes no label, so the bit is removed again afterwards.
      ulCaps &= ~VCAP_SET_LABEL;
      break;
    case FS_UNFORMATTED:
      if (!ro) {
        ulCaps |= VCAP_FORMAT | VCAP_RESIZE;
        if (mup) {
          if (moveRoom) ulCaps |= VCAP_MOVE;
          if (copyRoom) ulCaps |= VCAP_COPY;
        }
      }
      ulCaps |= VCAP_CHECK_INFO;
      break;
    case FS_EXTENDED:
      if (moveRoom) ulCaps |= VCAP_MOVE;
      if (!ro) ulCaps |= VCAP_RESIZE;
      ulCaps |= VCAP_CHECK_INFO;
      break;
    case FS_BOOT_MANAGER: case FS_LINUX:
      if (mup) {
        if (moveRoom) ulCaps |= VCAP_MOVE;
        if (copyRoom) ulCaps |= VCAP_COPY;
      }
      ulCaps |= VCAP_CHECK_INFO;
      break;
    case FS_FREE:
      ulCaps |= VCAP_CHECK_INFO;
      break;
    default:
      if (!ro && partition->entry->ucType == 0x87) {
        ulCaps |= VCAP_FORMAT;
        if (mup) {
          if (moveRoom) ulCaps |= VCAP_MOVE;
          if (copyRoom) ulCaps |= VCAP_COPY;
        }
      }
      ulCaps |= VCAP_CHECK_INFO;
      break;
  }
  const uint8_t t = partition->entry->ucType;
  // This comes after the switch so that it overrides whatever a case granted: the volume with the
  // Windows letter and types 0x86 and 0x87 are never offered formatting.
  if (t == 0x86 || t == 0x87 || windows) ulCaps &= ~VCAP_FORMAT;
  // The lock test runs only when checking is still on offer, which excludes planned slots because
  // they never receive that bit.
  if (ulCaps & VCAP_CHECK) {
    const int locked = partition->CanLockVolume();
    if (!locked) ulCaps &= ~VCAP_CHECK;
    return locked;
  }
  return 0;
}

// Queues the retest instead of running it. The builder's zero result is reported as lack of
// memory.
int VFileSystem::RetestBadSectors() {
  VEngine* e = partition->drive->engine;
  UNIQUE_PARTITION_ID id;
  e->MakeID(partition, &id);
  return e->builder->AddBadSectorRetest(partition->Planned(), id) ? 0 : KSERR_NO_MEMORY;
}

int VFileSystem::SetVolumeLabel(const char* text, uint32_t length, uint32_t type) {
  if (!text) return 0;
  dprintf("VFileSystem::SetVolumeLabel begin...\n");
  VEngine* e = partition->drive->engine;
  UNIQUE_PARTITION_ID id;
  e->MakeID(partition, &id);
  SetVolLabel(text, length, type);
  const int rc = e->builder->AddSetVolLabel(partition->Planned(), id) ? 0 : KSERR_NO_MEMORY;
  dprintf("VFileSystem::SetVolumeLabel end return code = %lu.\n", static_cast<unsigned long>(rc));
  return rc;
}

int VFileSystem::ChangeDriveLetter(VLimits* plan) {
  VEngine* e = partition->drive->engine;
  const char win = vWindowsLetter();
  // Asks only when the volume carries the Windows letter. A nonzero answer cancels before any
  // letter is released; with no user interface the change goes ahead unasked.
  if (win && std::toupper(static_cast<unsigned char>(cLetter)) == win && ui && ui->YesNo(425, 885, 0, 0) != 0)
    return KSERR_CANCELLED;
  UNIQUE_PARTITION_ID id;
  // The ID is made before the letters change, so it is built from the partition's earlier state.
  // The old letter is then released before letters are reassigned.
  e->MakeID(partition, &id);
  e->ReleaseDriveLetter(cLetter, this);
  e->ReassignDriveLetters(partition, plan ? plan->GetDriveLetterChoice() : '*');
  return e->builder->AddChangeDriveLetter(partition->Planned(), id) ? 0 : KSERR_NO_MEMORY;
}

// ---------------------------------------------------------------------------

VFatFileSystem::VFatFileSystem(VPartition* p, char letter, uint8_t fsType)
    : VFileSystem(p, letter, fsType), ucFatKind(fsType == FS_FAT32 ? 3 : 2) {}

// The size is in sectors and must be a power of two, which the bit test checks: 48 & 47 is 32, so
// 48 is refused. FAT32 allows 8 to 64; the other FAT kinds allow 4 to 64, or 128 with 64K clusters
// enabled.
int VFatFileSystem::IsValidClusterSize(uint32_t s) const {
  if (ucFsType == FS_FAT32) return s >= 8 && s <= 64 && (s & (s - 1)) == 0;
  const uint32_t top = vAllow64K() ? 128 : 64;
  return s >= 4 && s <= top && (s & (s - 1)) == 0;
}

// Finds the smallest cluster, from 8 sectors up, whose largest volume still covers the slot. For
// FAT16, 8 sectors reach 33 + 510 + 65278 * 8 = 522767, so a slot of 1000000 sectors needs 16,
// which reach 1044991.
uint32_t VFatFileSystem::SuggestClusterSectors() const {
  const bool f32 = ucFsType == FS_FAT32;
  // Cluster and FAT limits belong together. A 255-sector FAT holds 65280 two-byte entries, two of
  // them reserved, leaving 65278; 0x4000 sectors hold 0x200000 four-byte entries.
  const uint64_t maxClusters = f32 ? 0x200000 : 65278;
  const uint64_t maxSpf = f32 ? 0x4000 : 255;
  const uint32_t largest = f32 ? 64 : (vAllow64K() ? 128 : 64);
  const uint64_t fixed = f32 ? 1 : 33;
  const uint64_t size = partition ? partition->Size() : 0;
  for (uint32_t s = 8; s <= largest; s *= 2)
    if (fixed + 2 * maxSpf + maxClusters * s >= size) return s;
  // No cluster size covers the slot. LayoutNew then tests the layout this value produces against
  // the same limits.
  return 8;
}

// Turns a cluster size into its column in the limit tables: 512 gives 0 and 4096 gives 3. Larger
// sizes than the eight columns give a value of 8 or more, which Relayout tests for before
// indexing.
uint32_t VFatFileSystem::ClusterSizeIndex(uint32_t bytes) {
  for (uint32_t i = 0; i < 8; ++i)
    if (bytes == (512u << i)) return i;
  return bytes / 512;
}

// Lays out a planned, empty FAT volume with two FATs. Cluster and usage figures are stored only
// after the limits have been checked.
int VFatFileSystem::LayoutNew(uint32_t size) {
  const bool f32 = ucFsType == FS_FAT32;
  ulRootEntries = f32 ? 0 : 512;
  ulReserved = f32 ? 32 : 1;
  const uint32_t s = SuggestClusterSectors();
  if (!IsValidClusterSize(s)) return KSERR_FAT_NO_CLUST_SIZE;
  FAT_PARMS l{};
  CalculateFAT(ulReserved, 512, size, s, 0, 2, static_cast<uint16_t>(ulRootEntries), f32 ? 1 : 0, &l);
  bool ok;
  if (f32)
    ok = l.sectsPerFat <= 0x4000 && l.clustCount <= 0x200000 && l.clustCount > 0;
  else
    ok = l.sectsPerFat <= 255 && l.clustCount <= 65278 &&
         (l.sectsPerFat >= 16 || (l.clustCount >= 256 && l.clustCount <= 4085));
  if (!ok) return KSERR_FAT_NO_CLUST_SIZE;
  ulSectsPerCluster = s;
  ulUsedRootEntries = 0;
  ulDataStart = l.firstDataSect;
  ulRootEntries = l.rootEntries;
  ulBytesPerCluster = s * 512;
  ulSectsPerFat = l.sectsPerFat;
  // The kind follows the cluster count, as every FAT reader decides it.
  ucFatKind = f32 ? 3 : (FatKindFromClusters(l.clustCount) == FAT_TYPE_FAT12 ? 1 : 2);
  // Only whole clusters count as free. Used space therefore includes the system area and any tail
  // too short for a cluster.
  const uint64_t data = uint64_t{l.clustCount} * s;
  ulFree = static_cast<uint32_t>(std::min<uint64_t>(data, size));
  lUsed = static_cast<int32_t>(size - ulFree);
  ulSystemSects = 2 * l.sectsPerFat + l.reservedSects + l.rootSects;
  return 0;
}

// The base class runs first. For a planned volume LayoutNew then replaces its used and free
// figures; for an existing one they stay, and only the FAT geometry is read from the volume.
int VFatFileSystem::Init(partition_info_tag* pi) {
  VFileSystem::Init(pi);
  if (!pi) return LayoutNew(partition ? partition->Size() : 0);
  auto vol = std::unique_ptr<FAT_VOLUME>(new FAT_VOLUME(pi));
  if (!vol) return KSERR_NO_MEMORY;
  const int rc = vol->Init();
  if (rc != 0 || !vol->fatVars) {
    ulOpenFailed = 1;
    return rc ? rc : KSERR_NO_MEMORY;
  }
  const FAT_VARS* v = vol->fatVars;
  ucFatKind = v->fatType;
  ulSectsPerCluster = v->sectsPerClust;
  ulBytesPerCluster = uint32_t{v->sectsPerClust} * 512;
  ulRootEntries = v->rootEntries;
  ulReserved = v->reservedSects;
  usFatCount = v->numFats;
  ulSectsPerFat = v->sectsPerFat;
  // Sixteen 32-byte root entries fill a 512-byte sector. Two FATs of 200 sectors, 1 reserved
  // sector and 512 root entries put the data at 400 + 1 + 32 = 433.
  ulDataStart = static_cast<uint32_t>(uint64_t{v->numFats} * v->sectsPerFat + v->reservedSects + v->rootEntries / 16);
  uint32_t used = 0;
  if (vol->CountRootEntries(&used) == 0) ulUsedRootEntries = used;
  const uint32_t bps = v->bytesPerSect ? v->bytesPerSect : 512;
  ulSystemSects = static_cast<uint32_t>((uint64_t{v->rootEntries} * 32 + bps - 1) / bps +
                                        uint64_t{v->numFats} * v->sectsPerFat + v->reservedSects);
  return 0;
}

// The root directory grows or shrinks by one cluster's worth of entries and must stay within 512
// to 1024. With 4096-byte clusters the step is 128, so 512 entries can grow to 640; with
// 32768-byte clusters the step is 1024 and neither direction fits.
int VFatFileSystem::CanStepRootEntries() const {
  const uint32_t e = ulBytesPerCluster / 32;
  return ulRootEntries + e <= 1024 || (ulRootEntries >= e && ulRootEntries - e >= 512) ? 1 : 0;
}

int VFatFileSystem::CanConvert(uint8_t target) const {
  if (!partition || partition->drive->IsReadOnly()) return 0;
  const uint32_t size = partition->Size();
  switch (target) {
    case FS_FAT: return ucFsType == FS_FAT32 ? 1 : 0;
    case FS_NTFS:
      // Conversion to NTFS needs a real drive letter and enough free space for the NTFS
      // structures, since the existing files stay in place.
      return ucFsType == FS_FAT && cLetter >= 'A' && cLetter <= 'Z' && size >= 8192 &&
                     ulFree >= ntfsEstimateNewVolumeSects(size, 1, ulFiles)
                 ? 1
                 : 0;
    case FS_HPFS: return ucFsType == FS_FAT ? 1 : 0;
    case FS_FAT32: return ucFsType == FS_FAT && size >= VFAT32_MIN_SECTS ? 1 : 0;
    default: return 0;
  }
}

// Copies as the derived class; the base version would drop the FAT figures and cached tables.
VFileSystem* VFatFileSystem::Clone(VPartition* owner) const {
  VFatFileSystem* c = new (std::nothrow) VFatFileSystem(*this);
  if (c) c->partition = owner;
  return c;
}

void VFatFileSystem::CopyFrom(const VFileSystem* s) {
  VFileSystem::CopyFrom(s);
  // A null or non-FAT source gives null here, so this object's own geometry is kept.
  const auto* f = dynamic_cast<const VFatFileSystem*>(s);
  if (!f) return;
  // The tables travel with ulTablesMode, which NewLimits needs to tell whether they can be reused.
  tables = f->tables;
  ucFatKind = f->ucFatKind;
  ulTablesMode = f->ulTablesMode;
  ulBytesPerCluster = f->ulBytesPerCluster;
  ulRootEntries = f->ulRootEntries;
  ulDataStart = f->ulDataStart;
  ulReserved = f->ulReserved;
  ulSectsPerCluster = f->ulSectsPerCluster;
  ulUsedRootEntries = f->ulUsedRootEntries;
  ulSystemSects = f->ulSystemSects;
  ulSectsPerFat = f->ulSectsPerFat;
}

// FAT labels hold 11 characters and are stored in upper case, so "my volume name" becomes "MY
// VOLUME N". The bounded length also allows text without a terminator.
int VFatFileSystem::SetVolLabel(const char* text, uint32_t length, uint32_t type) {
  if (!text) return VFileSystem::SetVolLabel(text, length, type);
  char up[12] = {};
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(strnlen(text, std::min<uint32_t>(length, 11))), 11);
  for (uint32_t i = 0; i < n; ++i) up[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  return VFileSystem::SetVolLabel(up, n, type);
}

// Changes size, cluster size, root entries and FAT type in one step. A plan that is not a
// VFatLimits is ignored with success; a type change is accepted only between FAT and FAT32.
int VFatFileSystem::Resize(VLimits* base, uint32_t oldSize) {
  auto* plan = dynamic_cast<VFatLimits*>(base);
  if (!plan) return 0;
  const uint8_t to = plan->ucFsType;
  if (to != ucFsType && !((to == FS_FAT || to == FS_FAT32) && (ucFsType == FS_FAT || ucFsType == FS_FAT32)))
    return VMODEL_BAD_TYPE_CHANGE;
  // A move keeps the volume as it is, and its figures (those read from the
  // volume too) with it.
  if (to == ucFsType && plan->ulSize == oldSize && plan->ulPlannedCluster == ulBytesPerCluster &&
      plan->GetRootEntries() == ulRootEntries)
    return 0;
  // A type change starts from the new type's usual reserved area, while a plain resize keeps the
  // volume's own count.
  const uint32_t reserved = to != ucFsType ? (to == FS_FAT32 ? 32 : 1) : ulReserved;
  return Relayout(to, reserved, plan->ulSize, plan->ulPlannedCluster / 512, plan->GetRootEntries());
}

void VFatFileSystem::FitToSize(uint32_t size) {
  // The engine's geometry change lays a FAT12/16 volume out again behind one
  // reserved sector.  (The file system stays: nothing to refuse.)  What the
  // volume holds stays what it was.
  const int32_t used = lUsed;
  Relayout(ucFsType, ucFsType == FS_FAT32 ? ulReserved : 1, size, ulSectsPerCluster, ulRootEntries);
  // Relayout has replaced lUsed with a figure from the tables, so the saved value is put back,
  // limited to 0..size.
  SetUsedSects(static_cast<uint32_t>(std::min<int64_t>(std::max<int32_t>(used, 0), size)));
}

// Recomputes the geometry and everything derived from it. The one refusal comes before the first
// assignment, so a failed call leaves the object as it was.
int VFatFileSystem::Relayout(uint8_t to, uint32_t reserved, uint32_t size, uint32_t sectsPerCluster,
                             uint32_t rootEntries) {
  const bool f32 = to == FS_FAT32;
  FAT_PARMS l{};
  CalculateFAT(reserved, 512, size, sectsPerCluster, 0, usFatCount, static_cast<uint16_t>(rootEntries), f32 ? 1 : 0,
               &l);
  // A FAT32 root directory can grow like a file, but the FAT12/16 one has a fixed size and must
  // hold the entries already in use.
  if (!f32 && ucFsType == FS_FAT32 && l.rootEntries < ulUsedRootEntries) return VMODEL_TOO_MANY_ROOT_ENTRIES;
  const bool typeChanged = to != ucFsType;
  ucFsType = to;
  // By cluster count: FAT12 below 4085 clusters (mkfs.fat and every reader agree).
  ucFatKind = f32 ? 3 : (FatKindFromClusters(l.clustCount) == FAT_TYPE_FAT12 ? 1 : 2);
  ulReserved = reserved;
  ulSectsPerCluster = l.sectsPerClust;
  ulDataStart = l.firstDataSect;
  ulBytesPerCluster = l.sectsPerClust * 512;
  ulSectsPerFat = l.sectsPerFat;
  const uint32_t idx = ClusterSizeIndex(ulBytesPerCluster);
  // Entries 32 to 39 hold the clusters the contents need at each cluster size. With 4096-byte
  // clusters, 1000 needed and data starting at 433, usage is 1000 * 8 + 433 = 8433. Without tables
  // only the area before the data counts.
  const uint32_t usedClusters = tables.size() == 72 && idx < 8 ? tables[32 + idx] : 0;
  const uint64_t used = uint64_t{usedClusters} * ulSectsPerCluster + ulDataStart;
  lUsed = static_cast<int32_t>(std::min<uint64_t>(used, size));
  ulFree = size - static_cast<uint32_t>(lUsed);
  ulRootEntries = l.rootEntries;
  const uint32_t sys = usFatCount * l.sectsPerFat + l.reservedSects + l.rootSects;
  // The cached minimum sizes include the system area, so they move with it: 32 more system sectors
  // raise each one by 32. Zero marks a cluster size that is not available and must stay zero.
  if (!typeChanged && tables.size() == 72) {
    const uint32_t off = ucFsType == FS_FAT32 ? 16 : 0;
    const int64_t delta = int64_t{sys} - ulSystemSects;
    for (uint32_t i = 0; i < 8; ++i)
      if (tables[off + i]) tables[off + i] = static_cast<uint32_t>(std::max<int64_t>(0, tables[off + i] + delta));
  }
  // Stored last because the adjustment above needs the previous value.
  ulSystemSects = sys;
  return 0;
}

// Fills the cached tables when needed and loads them into a new plan. Returns null if the volume
// cannot be read or memory runs out.
VLimits* VFatFileSystem::NewLimits(int mode, int purpose) {
  if (purpose == 0) purpose = ucFsType == FS_FREE ? 1 : 2;
  // Mode 1 needs tables built in mode 1, so others are dropped. Tables built in mode 1 are reused
  // for any mode.
  if (mode == 1 && ulTablesMode != 1) tables.clear();
  if (tables.size() != 72) {
    // Eight columns, one per cluster size from 512 bytes to 64K: minimum and maximum for FAT16 at
    // 0 and 8, for FAT32 at 16 and 24, clusters needed at 32, then slack and data bytes from 40
    // and 56 as low and high halves.
    tables.assign(72, 0);
    if (!partition->pi) {
      VDrive* d = partition->drive;
      const uint32_t start = partition->Start();
      const uint32_t r = partition->GetFirstCylinderRemainder();
      // Works on absolute sectors, because cylinder boundaries are counted from the disk's start,
      // and turns the result back into a size. The cap keeps the end within 32 bits.
      auto roundMin = [&](uint64_t v) {
        const uint64_t e = d->RoundEndToCylinder(start + r, static_cast<uint32_t>(std::min<uint64_t>(start + v, 0xFFFFFFFFu)), 1);
        return static_cast<uint32_t>(e - start);
      };
      auto roundMax = [&](uint64_t v) {
        const uint64_t e = d->RoundEndToCylinder(start + r, static_cast<uint32_t>(std::min<uint64_t>(start + v, 0xFFFFFFFFu)), 0);
        return static_cast<uint32_t>(e - start);
      };
      for (uint32_t i = 0; i < 8; ++i) {
        const uint64_t c = 1u << i;
        // The constant is 33 fixed sectors plus two 16-sector FATs, the smallest FAT16 table
        // LayoutNew accepts. The maximum below adds two 255-sector FATs to the same 33, giving
        // 543.
        tables[i] = roundMin(c * 4096 + 65);
        tables[8 + i] = roundMax(c * 65278 + 543);
        // FAT32 columns outside the sizes IsValidClusterSize accepts stay zero. The constants are
        // 32 reserved sectors plus two FATs: 2 * 514 makes 1060, and 2 * 16384 makes 32800.
        if (c >= 8 && c <= 64) {
          tables[16 + i] = roundMin(c * 65792 + 1060);
          tables[24 + i] = roundMax(c * 2097152 + 32800);
        }
      }
    } else {
      auto vol = std::unique_ptr<FAT_VOLUME>(new FAT_VOLUME(partition->pi));
      if (!vol || vol->Init() != 0) {
        // An empty table makes the next call try again; otherwise it would find 72 zeros and take
        // them for real limits.
        tables.clear();
        return nullptr;
      }
      FAT_LIMITS lim;
      if (vol->GetGeometryLimits(&lim, mode) != 0) {
        tables.clear();
        return nullptr;
      }
      for (uint32_t i = 0; i < 8; ++i) {
        tables[i] = lim.fat16MinSects[i];
        tables[8 + i] = lim.fat16MaxSects[i];
        tables[16 + i] = lim.fat32MinSects[i];
        tables[24 + i] = lim.fat32MaxSects[i];
        tables[32 + i] = lim.clustsNeeded[i];
        tables[40 + 2 * i] = static_cast<uint32_t>(lim.slackBytes[i]);
        tables[41 + 2 * i] = static_cast<uint32_t>(lim.slackBytes[i] >> 32);
        tables[56 + 2 * i] = static_cast<uint32_t>(lim.dataBytes[i]);
        tables[57 + 2 * i] = static_cast<uint32_t>(lim.dataBytes[i] >> 32);
      }
    }
    ulTablesMode = static_cast<uint32_t>(mode);
  }
  auto* l = new (std::nothrow) VFatLimits(partition, purpose);
  if (!l) return nullptr;
  l->LoadFatTables(tables, ulBytesPerCluster, ulSectsPerCluster, 512, ulUsedRootEntries, ulRootEntries, ulDataStart,
                   ulReserved);
  return l;
}

// An existing partition is described by the engine. A planned one gets only its place on the disk,
// with the rest zeroed.
int VFileSystem::GetInfo(EN_INFO* info) const {
  if (!info || !partition) return KSERR_BAD_ARGUMENT;
  if (!partition->ulPlanned && partition->pi) return enInfo(partition->pi, info);
  *info = EN_INFO{};
  const VDrive* d = partition->drive;
  EN_INFO_PLACE& p = info->place;
  p.ulFirstSect = partition->Start();
  // An empty slot reports its start as its last sector, since End() - 1 would lie before it.
  p.ulLastSect = partition->Size() ? partition->End() - 1 : partition->Start();
  int rc = ksLog2Chs(p.ulFirstSect, d->disk, &p.usFirstCyl, &p.usFirstHead, &p.usFirstSect);
  if (rc == 0) rc = ksLog2Chs(p.ulLastSect, d->disk, &p.usLastCyl, &p.usLastHead, &p.usLastSect);
  if (rc != 0) return rc;
  p.ulNumSects = partition->Size();
  p.usDiskCyls = d->geometry.cylinders;
  return 0;
}

// The buffer must hold at least 128 bytes, which are all zeroed for a planned partition.
int VFileSystem::GetCheckInfo(void* buf) const {
  if (!buf || !partition) return KSERR_BAD_ARGUMENT;
  if (!partition->ulPlanned && partition->pi) return enInfoCheck(partition->pi, buf);
  std::memset(buf, 0, 128);
  return 0;
}
