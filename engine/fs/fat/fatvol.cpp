// The mounted FAT volume: mounting, the FAT copies, the sector map of a move,
// bad sectors, and the boot-sector and type fix-ups after a move.
#include "engine/fs/fat/fatvol.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/files/cpcvt.h"
#include "engine/core/disks/kscheck2.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/kernel/progress.h"
#include "engine/fs/fat/fatdir.h"
#include "engine/fs/fat/fattable.h"

namespace {

constexpr uint8_t PARTTYPE_IN_PROGRESS = 0x3C;
constexpr uint8_t FSCODE_IN_PROGRESS = 14;
// Boot sectors larger than this are not FAT volumes the engine handles.
constexpr uint32_t kMaxSectBytes = 4096;

// Disk sectors (512 bytes) per file-system sector of a geometry.
uint32_t Scale(const FAT_VARS* v) { return v && v->bytesPerSect >= 512 ? v->bytesPerSect / 512u : 1u; }

// A cluster entry that holds data: neither free, reserved nor bad.
bool HoldsData(uint32_t e) { return e > FAT_ENTRY_RESERVED && e != FAT_ENTRY_BAD; }

// A ksGetMemory block freed on every path.
struct MemBlock {
  void* p = nullptr;
  explicit MemBlock(uint32_t bytes) {
    if (ksGetMemory(bytes, &p) != 0) p = nullptr;
    else std::memset(p, 0, bytes);
  }
  ~MemBlock() {
    if (p) ksFreeMemory(&p);
  }
  MemBlock(const MemBlock&) = delete;
  MemBlock& operator=(const MemBlock&) = delete;
  uint8_t* bytes() const { return static_cast<uint8_t*>(p); }
};

int Logged(const char* name, int rc) {
  dprintf("\n%s complete (ksRet == %lu)", name, static_cast<unsigned long>(static_cast<uint32_t>(rc)));
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and mounting.

FAT_VOLUME::FAT_VOLUME(partition_info_tag* pi) : VOLUME_BASE(pi) {}

FAT_VOLUME::~FAT_VOLUME() { FAT_VOLUME::UnInit(); }

int FAT_VOLUME::AllocClustBuf() {
  if (clustBuf) ksFreeMemory(reinterpret_cast<void**>(&clustBuf));
  clustBytes = clustSects = bufClust = 0;
  if (!fatVars) return KSERR_BAD_ARGUMENT;
  const uint64_t bytes = uint64_t{fatVars->bytesPerSect} * fatVars->sectsPerClust;
  if (bytes == 0 || bytes > 0x01000000u) return KSERR_FAT_BOOT_SECT;
  void* p = nullptr;
  if (ksGetMemory(static_cast<uint32_t>(bytes), &p) != 0 || !p) return KSERR_NO_MEMORY;
  clustBuf = static_cast<uint8_t*>(p);
  clustBytes = static_cast<uint32_t>(bytes);
  clustSects = fatVars->sectsPerClust;
  return 0;
}

void FAT_VOLUME::FreeEaState() {
  delete eaFile;
  eaFile = nullptr;
  if (eaHeader) ksFreeMemory(reinterpret_cast<void**>(&eaHeader));
  if (eaHandles) ksFreeMemory(reinterpret_cast<void**>(&eaHandles));
  eaTableBytes = 0;
}

void FAT_VOLUME::ClearStats() {
  statFileClusts = statDirClusts = statSlackBytes = statFiles = statHiddenFiles = statDirs = statHiddenDirs = 0;
  statEaFileSize = statFilesWithEas = statDirsWithEas = statLongNames = 0;
  progressDone = progressTotal = 0;
  eaNesting = 0;
}

int FAT_VOLUME::UnInit() {
  delete fatVars;
  fatVars = nullptr;
  FreeEaState();
  if (clustBuf) ksFreeMemory(reinterpret_cast<void**>(&clustBuf));
  clustBytes = clustSects = bufClust = 0;
  delete dirTable;
  dirTable = nullptr;
  DeleteBitmap();
  ClearStats();
  return 0;
}

int FAT_VOLUME::InitBoot(const uint8_t* bootSect) {
  if (!bound || !partition) return KSERR_VOLUME_IN_USE;
  std::unique_ptr<FAT_VARS> vars(new FAT_VARS);
  if (!vars) return KSERR_NO_MEMORY;
  int rc = 0;
  if (bootSect) {
    rc = vars->Init(bootSect);
  } else {
    uint32_t bytes = partition->usBytesPerSect ? partition->usBytesPerSect : 512;
    if (bytes < 512 || bytes > kMaxSectBytes) return KSERR_FAT_BOOT_SECT;
    MemBlock buf(bytes);
    if (!buf.p) return KSERR_NO_MEMORY;
    rc = ksFatRead(handle, 0, buf.p, 1);
    if (rc != 0) return rc;
    rc = vars->Init(buf.bytes());
  }
  if (rc != 0) return rc;
  // The geometry must address what the handle addresses, and the volume must
  // lie inside its partition.
  rc = FatCheckHandleUnit(handle, vars.get());
  if (rc != 0) return rc;
  if (uint64_t{vars->totalSects} * Scale(vars.get()) > partition->ulSize) return KSERR_PT_OVERLAP;
  delete fatVars;
  fatVars = vars.release();
  return AllocClustBuf();
}

int FAT_VOLUME::Init() {
  dprintf("\nFAT_VOLUME::Init ...");
  if (!bound || !partition) return Logged("FAT_VOLUME::Init", KSERR_VOLUME_IN_USE);
  UnInit();
  // UnInit detached nothing but the bitmap; the record still names us.
  int rc = InitBoot(nullptr);
  if (rc == 0) rc = FatLoadFat(handle, fatVars);
  return Logged("FAT_VOLUME::Init", rc);
}

int FAT_VOLUME::InitFV(FAT_VARS* vars) {
  if (!vars) return KSERR_BAD_ARGUMENT;
  if (vars->fsVersion != 0) {
    delete vars;
    return KSERR_FAT_VERSION;
  }
  if (vars != fatVars) delete fatVars;
  fatVars = vars;
  delete dirTable;
  dirTable = nullptr;
  return AllocClustBuf();
}

int FAT_VOLUME::ReadFat(void* buf) {
  if (!fatVars) return KSERR_FAT_NOT_LOADED;
  return FatReadFat(handle, fatVars, buf);
}

int FAT_VOLUME::WriteFat(uint32_t) {
  // Held writes: the Windows program's resize keeps the old FAT on disk until
  // the extended-attribute handles are dealt with.
  if (fatWritesHeld) return 0;
  if (!fatVars || !fatVars->fatTable) return KSERR_FAT_NOT_LOADED;
  return FatWriteFat(handle, fatVars);
}

int FAT_VOLUME::CreateBoot(uint8_t* sect, FAT_VARS* vars) {
  return FatCreateBoot(sect, vars ? vars : fatVars, partition);
}

int FAT_VOLUME::UpdateBoot() {
  if (!fatVars) return KSERR_FAT_NOT_LOADED;
  return FatUpdateBoot(handle, fatVars, partition);
}

int FAT_VOLUME::SyncBootImages() {
  if (!fatVars || !partition) return KSERR_FAT_NOT_LOADED;
  if (fatVars->fatType == FAT_TYPE_FAT32) return 0;
  static const char* const kImages[] = {"\\os2\\system\\boot.os2", "\\os2\\system\\boot.dos", "bootsect.dos",
                                        "bootsect.w40"};
  MemBlock buf(fatVars->bytesPerSect);
  if (!buf.p) return KSERR_NO_MEMORY;
  for (const char* path : kImages) {
    uint8_t entry[FAT_DIRENTRY_SIZE];
    int rc = FatFindPath(this, path, entry);
    if (rc == KSERR_FAT_FILE_NOT_FOUND) continue;
    if (rc != 0) return rc;
    const uint32_t start = FatEntryStartClust(fatVars, entry);
    // A file shorter than a sector holds no boot sector: passed over.
    if (get_le32(entry, FAT_DE_SIZE) < fatVars->bytesPerSect || !fatVars->IsClust(start)) continue;
    const uint32_t sect = fatVars->ClustToSect(start);
    rc = ksFatRead(handle, sect, buf.p, 1);
    if (rc != 0) return rc;
    FatPatchBootImage(buf.bytes(), fatVars, partition->pDisk);
    rc = ksFatWrite(handle, sect, buf.p, 1);
    if (rc != 0) return rc;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The sector map of a move.

int FAT_VOLUME::MarkFileSectors(STATE_MAP* map, uint32_t start, uint32_t size) {
  if (!fatVars || !map) return KSERR_BAD_ARGUMENT;
  const uint32_t bps = fatVars->bytesPerSect;
  const uint32_t spc = fatVars->sectsPerClust;
  if (size == 0 || bps == 0 || spc == 0) return 0;
  const uint64_t sects = (uint64_t{size} + bps - 1) / bps;
  const uint64_t clusts = (sects + spc - 1) / spc;
  uint32_t c = start;
  for (uint64_t k = 0; k < clusts; ++k) {
    if (!fatVars->IsClust(c)) break;
    uint32_t n = spc;
    if (k + 1 == clusts && sects % spc != 0) n = static_cast<uint32_t>(sects % spc);
    map->SetRange(fatVars->ClustToSect(c), n);
    if (k + 1 < clusts) c = fatVars->GetEntry(c);
  }
  return 0;
}

int FAT_VOLUME::MarkOnlyUsedSectors(STATE_MAP* map) {
  if (!fatVars || !map) return KSERR_BAD_ARGUMENT;
  std::unique_ptr<FAT_DIR_TABLE> table(new FAT_DIR_TABLE);
  if (!table) return KSERR_NO_MEMORY;
  table->Init(this);
  const uint32_t spc = fatVars->sectsPerClust;
  FatDirWalkHooks hooks;
  hooks.onDirClust = [&](uint32_t clust) {
    map->SetRange(fatVars->ClustToSect(clust), spc);
    return 0;
  };
  hooks.onSector = [&](uint32_t clust, const uint8_t* sect, uint32_t bytes) {
    return table->AddDirContents(clust, sect, bytes);
  };
  hooks.onEntry = [&](const uint8_t* e) {
    if (!FatIsFileEntry(e)) return 0;
    return MarkFileSectors(map, FatEntryStartClust(fatVars, e), get_le32(e, FAT_DE_SIZE));
  };
  const int rc = FatWalkDirs(this, hooks);
  delete dirTable;
  dirTable = table.release();
  return rc;
}

int FAT_VOLUME::GenerateBitmap(STATE_MAP** map, uint32_t* sectsPerUnit, uint32_t* units, uint32_t,
                               uint32_t* unitsOpt) {
  dprintf("\nFAT_VOLUME::GenerateBitmap ...");
  if (!map || !sectsPerUnit || !units) return KSERR_BAD_ARGUMENT;
  *map = nullptr;
  if (!bound) return KSERR_VOLUME_IN_USE;
  if (!fatVars || !fatVars->fatTable) return KSERR_FAT_NOT_LOADED;
  DeleteBitmap();
  bitmap = new STATE_MAP;
  if (!bitmap) return Logged("FAT_VOLUME::GenerateBitmap", KSERR_NO_MEMORY);
  int rc = bitmap->Init(fatVars->totalSects);
  if (rc == 0) {
    bitmap->SetRange(0, fatVars->FirstDataSect());
    const uint32_t spc = fatVars->sectsPerClust;
    if (spc < 5) {
      for (uint32_t c = 2; c <= fatVars->GetLastClust() && c >= 2; ++c)
        if (HoldsData(fatVars->GetEntry(c))) bitmap->SetRange(fatVars->ClustToSect(c), spc);
    } else {
      rc = MarkOnlyUsedSectors(bitmap);
    }
  }
  if (rc != 0) {
    DeleteBitmap();
    return Logged("FAT_VOLUME::GenerateBitmap", rc);
  }
  *map = bitmap;
  // Units are file-system sectors; the move driver counts disk sectors.
  *sectsPerUnit = Scale(fatVars);
  *units = fatVars->totalSects;
  if (unitsOpt) *unitsOpt = fatVars->totalSects;
  return Logged("FAT_VOLUME::GenerateBitmap", 0);
}

uint64_t FAT_VOLUME::HeldBytes() const {
  uint64_t n = clustBytes;
  if (fatVars) {
    const uint64_t entries = uint64_t{fatVars->clustCount} + 2;
    const uint64_t image = uint64_t{fatVars->bytesPerSect} * fatVars->sectsPerFat;
    // The table (on FAT32 the image itself when it is long enough), and the
    // piece of the image EndMove writes the FAT from.
    n += std::max(entries * 4, image) + uint64_t{FatPieceSects(fatVars)} * fatVars->bytesPerSect;
    if (fatVars->highNibbles) n += (entries + 7) / 8 * 4;
    if (fatVars->reverseFat) n += entries * 4;
  }
  // The extended-attribute file's header and handle table, left open by a check.
  if (eaHeader) n += 512;
  if (eaHandles) n += 2 * uint64_t{eaTableBytes} + 2;
  if (dirTable) {
    n += uint64_t{dirTable->capacity} * sizeof(FAT_DIR_TABLE_ENTRY);
    for (uint32_t i = 0; i < dirTable->count && dirTable->entries; ++i)
      n += uint64_t{dirTable->entries[i].fileCount} * (dirTable->entries[i].moveData ? 12 : 8);
  }
  return n;
}

// ---------------------------------------------------------------------------
// Bad sectors.

int FAT_VOLUME::MarkBadSectors(FAT_VARS* vars, BAD_SECT_LIST* list) {
  if (!vars || !list) return KSERR_BAD_ARGUMENT;
  if (!vars->fatTable) return KSERR_FAT_NOT_LOADED;
  const uint32_t scale = Scale(fatVars ? fatVars : vars);
  const uint32_t firstData = fatVars ? fatVars->FirstDataSect() : vars->FirstDataSect();
  for (uint32_t i = 0; i < list->GetCount(); ++i) {
    const uint32_t s = list->GetSect(i) / scale;
    if (s < firstData) return KSERR_FAT_BAD_SECT_IN_FS;
    const uint32_t c = vars->SectToClust(s);
    // The tail behind the last whole cluster has no entry to mark.
    if (!vars->IsClust(c)) continue;
    const uint32_t e = vars->GetEntry(c);
    if (e == FAT_ENTRY_BAD) continue;
    if (HoldsData(e)) return KSERR_FAT_DATA_IN_BAD;
    vars->SetEntry(c, FAT_ENTRY_BAD);
  }
  return 0;
}

int FAT_VOLUME::AddBadSectors(BAD_SECT_LIST* list) {
  if (!fatVars) return KSERR_FAT_NOT_LOADED;
  return MarkBadSectors(fatVars, list);
}

int FAT_VOLUME::ClearBadSectors() {
  if (!fatVars || !fatVars->fatTable) return 0;
  for (uint32_t c = 2; c <= fatVars->GetLastClust() && c >= 2; ++c)
    if (fatVars->GetEntry(c) == FAT_ENTRY_BAD) fatVars->SetEntry(c, FAT_ENTRY_FREE);
  return 0;
}

int FAT_VOLUME::GetBadSectorList(BAD_SECT_LIST** list) {
  if (!list) return KSERR_BAD_ARGUMENT;
  if (!fatVars || !fatVars->fatTable) return KSERR_FAT_NOT_LOADED;
  BAD_SECT_LIST* out = *list;
  const bool made = out == nullptr;
  if (made) {
    out = new BAD_SECT_LIST;
    if (!out) return KSERR_NO_MEMORY;
  }
  const uint32_t scale = Scale(fatVars);
  const uint32_t spc = fatVars->sectsPerClust;
  for (uint32_t c = 2; c <= fatVars->GetLastClust() && c >= 2; ++c) {
    if (fatVars->GetEntry(c) != FAT_ENTRY_BAD) continue;
    const uint64_t first = uint64_t{fatVars->ClustToSect(c)} * scale;
    const uint64_t count = uint64_t{spc} * scale;
    if (first + count > 0xFFFFFFFFull) break;
    const int rc = out->AddRange(static_cast<uint32_t>(first), static_cast<uint32_t>(count));
    if (rc != 0) {
      if (made) delete out;
      return rc;
    }
  }
  *list = out;
  return 0;
}

int FAT_VOLUME::RetestBadSectors(BAD_SECT_LIST* list) {
  if (!list) return KSERR_BAD_ARGUMENT;
  if (!fatVars || !fatVars->fatTable) return KSERR_FAT_NOT_LOADED;
  PROGRESS progress(UIBRIDGE_CANCEL_ALLOWED);
  const uint32_t count = fatVars->CountBadClusts();
  const uint32_t scale = Scale(fatVars);
  uint32_t k = 0;
  int rc = 0;
  for (uint32_t c = 2; c <= fatVars->GetLastClust() && c >= 2 && rc == 0; ++c) {
    if (fatVars->GetEntry(c) != FAT_ENTRY_BAD) continue;
    progress.SetRange(static_cast<uint32_t>(uint64_t{100} * k / count),
                      static_cast<uint32_t>(uint64_t{100} * (k + 1) / count));
    ++k;
    const uint64_t first = uint64_t{fatVars->ClustToSect(c)} * scale;
    const uint64_t n = uint64_t{fatVars->sectsPerClust} * scale;
    if (first + n > 0xFFFFFFFFull) break;
    rc = list->TestSects(handle, static_cast<uint32_t>(first), static_cast<uint32_t>(n),
                         KSTXT_FAT_CHECKING_BAD_SECTS, BAD_SECT_NO_LIMIT);
  }
  if (rc == 0) progress.Done();
  return rc;
}

// ---------------------------------------------------------------------------
// The move.

int FAT_VOLUME::BeginMove(STATE_MAP** map, BAD_SECT_LIST* bad, partition_info_tag* target, uint32_t* sectsPerUnit,
                          uint32_t* units) {
  dprintf("\nFAT_VOLUME::BeginMove ...");
  if (!map || !target || !sectsPerUnit || !units) return Logged("FAT_VOLUME::BeginMove", KSERR_BAD_ARGUMENT);
  *map = nullptr;
  if (!bound || !partition) return Logged("FAT_VOLUME::BeginMove", KSERR_VOLUME_IN_USE);
  if (!fatVars || !fatVars->fatTable) return Logged("FAT_VOLUME::BeginMove", KSERR_FAT_NOT_LOADED);

  BAD_SECT_LIST local;
  BAD_SECT_LIST* list = bad ? bad : &local;
  const uint32_t scale = Scale(fatVars);
  const uint32_t spc = fatVars->sectsPerClust;

  // The volume's own bad clusters, as disk sectors: at the new place other
  // clusters lie over them.
  if (target->pDisk == partition->pDisk) {
    for (uint32_t c = 2; c <= fatVars->GetLastClust() && c >= 2; ++c) {
      if (fatVars->GetEntry(c) != FAT_ENTRY_BAD) continue;
      const uint64_t first = uint64_t{partition->ulStart} + uint64_t{fatVars->ClustToSect(c)} * scale;
      const uint64_t n = uint64_t{spc} * scale;
      if (first + n > 0xFFFFFFFFull) continue;
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t s = static_cast<uint32_t>(first + i);
        if (list->IsSectInBadList(s)) continue;
        const int rc = list->AddSectToList(s);
        if (rc != 0) return Logged("FAT_VOLUME::BeginMove", rc);
      }
    }
  }

  // The clusters to mark at the new place.  Free ones are held first, so that
  // emptying the used ones never sends data to another of them; the marks are
  // set in memory only after every used one is empty (the FAT written on the
  // way carries holds as free clusters, never a mark of the other place).
  const uint32_t firstData = fatVars->FirstDataSect();
  std::vector<uint32_t> marks;
  auto release = [&]() {
    for (const uint32_t c : marks)
      if (fatVars->GetEntry(c) == FAT_ENTRY_RESERVED) fatVars->SetEntry(c, FAT_ENTRY_FREE);
  };
  for (uint32_t i = 0; i < list->GetCount(); ++i) {
    const uint32_t abs = list->GetSect(i);
    if (abs < target->ulStart || abs - target->ulStart >= target->ulSize) continue;
    const uint32_t s = (abs - target->ulStart) / scale;
    if (s < firstData) {
      release();
      return Logged("FAT_VOLUME::BeginMove", KSERR_FAT_BAD_SECT_IN_FS);
    }
    const uint32_t c = fatVars->SectToClust(s);
    // Past the last cluster nothing of the volume is written.
    if (!fatVars->IsClust(c)) continue;
    const uint32_t e = fatVars->GetEntry(c);
    if (e == FAT_ENTRY_BAD || std::find(marks.begin(), marks.end(), c) != marks.end()) continue;
    marks.push_back(c);
    if (e == FAT_ENTRY_FREE) fatVars->SetEntry(c, FAT_ENTRY_RESERVED);
  }
  for (const uint32_t c : marks) {
    if (!HoldsData(fatVars->GetEntry(c))) continue;
    const int rc = Vacate(c, c);
    if (rc != 0) {
      release();
      return Logged("FAT_VOLUME::BeginMove", rc);
    }
  }
  for (const uint32_t c : marks) fatVars->SetEntry(c, FAT_ENTRY_BAD);
  return Logged("FAT_VOLUME::BeginMove", GenerateBitmap(map, sectsPerUnit, units, VOLUME_BITMAP_FOR_MOVE, nullptr));
}

int FAT_VOLUME::EndMove(BAD_SECT_LIST* bad) {
  dprintf("\nFAT_VOLUME::EndMove ...");
  if (!bound || !partition) return Logged("FAT_VOLUME::EndMove", KSERR_VOLUME_IN_USE);
  if (!fatVars || !fatVars->fatTable) return Logged("FAT_VOLUME::EndMove", KSERR_FAT_NOT_LOADED);
  // Without a list the marks BeginMove set for the new place are all there
  // is: they stay.
  if (bad) ClearBadSectors();
  int fault = 0;
  const uint32_t scale = Scale(fatVars);
  const uint32_t firstData = fatVars->FirstDataSect();
  for (uint32_t i = 0; bad && i < bad->GetCount(); ++i) {
    const uint32_t abs = bad->GetSect(i);
    if (abs < partition->ulStart || abs - partition->ulStart >= partition->ulSize) continue;
    const uint32_t s = (abs - partition->ulStart) / scale;
    if (s < firstData) {
      dprintf("Error: bad sector in FS area\r\n");
      if (fault == 0) fault = KSERR_FAT_BAD_SECT_IN_FS;
      continue;
    }
    const uint32_t c = fatVars->SectToClust(s);
    if (!fatVars->IsClust(c)) continue;
    const uint32_t e = fatVars->GetEntry(c);
    if (e == FAT_ENTRY_BAD) continue;
    if (HoldsData(e)) {
      // The data moved onto a sector that cannot hold it: the move must not
      // be reported as a success.
      dprintf("Error: data in bad cluster\r\n");
      if (fault == 0) fault = KSERR_FAT_DATA_IN_BAD;
      continue;
    }
    fatVars->SetEntry(c, FAT_ENTRY_BAD);
  }
  const int rc = WriteFat(0);
  return Logged("FAT_VOLUME::EndMove", rc != 0 ? rc : fault);
}

// ---------------------------------------------------------------------------
// Boot-sector and partition-type fix-ups.

int FAT_VOLUME::UpdateHiddenSects() {
  dprintf("\nFAT_VOLUME::UpdateHiddenSects ...");
  if (!partition) return Logged("FAT_VOLUME::UpdateHiddenSects", KSERR_VOLUME_IN_USE);
  if (partition->ucFsType == FS_EXTENDED) return Logged("FAT_VOLUME::UpdateHiddenSects", 0);
  if (!partition->pDisk) return Logged("FAT_VOLUME::UpdateHiddenSects", KSERR_BAD_ARGUMENT);
  uint8_t* buf = TempSectorBuf();
  if (!buf) return Logged("FAT_VOLUME::UpdateHiddenSects", 715);
  int rc = ksLogRead(handle, 0, buf, 1);
  const uint32_t hidden = HiddenSectsFor(partition);
  if (rc == 0) {
    put_le32(buf, BPB_HIDDEN_SECTS_OFS, hidden);
    rc = ksLogWrite(handle, 0, buf, 1);
  }
  ReleaseSectorBuf(&buf);
  if (rc == 0 && fatVars) {
    fatVars->hiddenSects = hidden;
    // FAT32 keeps a backup of the boot sector that must not contradict it.
    // Its place counts logical sectors; the parameter block lies in the
    // first 512 bytes of it whatever their size.
    const uint32_t scale = fatVars->bytesPerSect / 512;
    if (fatVars->fatType == FAT_TYPE_FAT32 && scale != 0 && fatVars->bytesPerSect % 512 == 0 &&
        fatVars->backupBootSect != 0 && fatVars->backupBootSect < fatVars->reservedSects) {
      const uint32_t at = fatVars->backupBootSect * scale;
      uint8_t* b = TempSectorBuf();
      if (!b) return Logged("FAT_VOLUME::UpdateHiddenSects", 715);
      rc = ksLogRead(handle, at, b, 1);
      if (rc == 0 && get_le16(b, 510) == 0xAA55) {
        put_le32(b, BPB_HIDDEN_SECTS_OFS, hidden);
        rc = ksLogWrite(handle, at, b, 1);
      }
      ReleaseSectorBuf(&b);
    }
    if (rc == 0 && fatVars->fatTable) rc = SyncBootImages();
  }
  return Logged("FAT_VOLUME::UpdateHiddenSects", rc);
}

int FAT_VOLUME::SetDriveGeometry(uint16_t heads, uint16_t sectsPerTrack) {
  if (!partition || !partition->pDisk) return KSERR_BAD_ARGUMENT;
  partition->pDisk->usHeads = heads;
  partition->pDisk->usSectsPerTrack = sectsPerTrack;
  return UpdateBoot();
}

int FAT_VOLUME::AssignSerialNumber(uint32_t serial) {
  if (!fatVars || !partition) return KSERR_FAT_NOT_LOADED;
  if (serial == 0) serial = GimmeUniqueID();
  fatVars->serialNum = serial;
  partition->ulSerial = serial;
  return UpdateBoot();
}

int FAT_VOLUME::HidePartitionType() {
  if (!partition) return KSERR_VOLUME_IN_USE;
  return ksChangePartType(partition, PARTTYPE_IN_PROGRESS, FSCODE_IN_PROGRESS);
}

int FAT_VOLUME::ResetPartitionType() {
  if (!partition || !partition->pDisk) return KSERR_VOLUME_IN_USE;
  if (!fatVars) return KSERR_FAT_NOT_LOADED;
  const bool logical = (partition->ulFlags & PI_LOGICAL) != 0;
  const bool low = uint64_t{partition->ulStart} + partition->ulSize <= partition->pDisk->ulSects1024;
  uint8_t type = FatPartitionType(fatVars->fatType, uint64_t{fatVars->totalSects} * fatVars->bytesPerSect, low || logical);
  if (type == 0) return KSERR_FAT_BOOT_SECT;
  const uint8_t code = fatVars->fatType == FAT_TYPE_FAT32 ? FS_FAT32 : FS_FAT;
  if (IsPartKnownHidden(partition->ucType)) type = ApplyHidden(type, 1);
  return ksChangePartType(partition, type, code);
}

// ---------------------------------------------------------------------------
// Services of the FAT volume to the rest of the engine.

int FatSetVolumeLabel(partition_info_tag* pi, uint32_t, const char* label) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  std::unique_ptr<FAT_VOLUME> vol(new FAT_VOLUME(pi));
  if (!vol) return KSERR_NO_MEMORY;
  int rc = vol->Init();
  if (rc != 0) return rc;
  char dos[12] = {0};
  if (label && label[0]) {
    char win[12] = {0};
    std::strncpy(win, label, 11);
    cpcvt(CP_DOS, dos, CP_WIN, win, sizeof dos);
    dos[11] = '\0';
  }
  return vol->SetVolLabel(dos);
}

int ksGetFatVol(partition_info_tag* pi, char* label) {
  if (!pi || !label) return KSERR_BAD_ARGUMENT;
  std::unique_ptr<FAT_VOLUME> vol(new FAT_VOLUME(pi));
  if (!vol) return KSERR_NO_MEMORY;
  int rc = vol->InitBoot(nullptr);
  if (rc == 0) rc = vol->GetVolLabel(label, 12);
  return rc;
}

int IsStacHost(partition_info_tag* pi, uint32_t* flag) {
  if (!pi || !flag) return KSERR_BAD_ARGUMENT;
  std::unique_ptr<FAT_VOLUME> vol(new FAT_VOLUME(pi));
  if (!vol) return KSERR_NO_MEMORY;
  int rc = vol->InitBoot(nullptr);
  if (rc == 0) rc = vol->IsStacHost(flag);
  return rc;
}

namespace {

// What a look at a volume's FAT found, for the questions that follow it:
// opening asks a volume's used sectors, its free ones and its used ones
// again, and a move's closing check has just read the FAT that the legal
// operations ask about next.  Any FAT write forgets every figure; one kept
// for a record that has since moved, changed size or file system, or whose
// disk was opened again, is dropped.
struct FatFigures {
  const partition_info_tag* pi;
  HANDLE disk;
  uint32_t start, size;
  uint8_t fsType;
  uint64_t used, total;  // 512-byte sectors
};
constexpr size_t kMaxFigures = 8;
std::vector<FatFigures> g_figures;

// The system area and the clusters in use (bad ones included), in 512-byte
// sectors.
uint64_t UsedOf(const FAT_VARS* fv) {
  return (uint64_t{fv->FirstDataSect()} + uint64_t{fv->CountUsedClusts()} * fv->sectsPerClust) * Scale(fv);
}

bool Matches(const FatFigures& f, const partition_info_tag* pi) {
  return f.pi == pi && f.disk == pi->pDisk->hDevice && f.start == pi->ulStart && f.size == pi->ulSize &&
         f.fsType == pi->ucFsType;
}

void NoteFigures(const partition_info_tag* pi, const FAT_VARS* fv) {
  if (!pi->pDisk) return;
  std::erase_if(g_figures, [pi](const FatFigures& f) { return f.pi == pi; });
  if (g_figures.size() >= kMaxFigures) g_figures.erase(g_figures.begin());
  g_figures.push_back(
      {pi, pi->pDisk->hDevice, pi->ulStart, pi->ulSize, pi->ucFsType, UsedOf(fv), uint64_t{fv->totalSects} * Scale(fv)});
}

// The figures kept for pi (null when there are none).
const FatFigures* RecallFigures(const partition_info_tag* pi) {
  for (auto it = g_figures.begin(); it != g_figures.end(); ++it) {
    if (it->pi != pi) continue;
    if (pi->pDisk && Matches(*it, pi)) return &*it;
    g_figures.erase(it);
    return nullptr;
  }
  return nullptr;
}

// Runs `of` on the used and all sectors of the partition's mounted FAT
// volume, on the figures kept for it, or on one made and initialised for
// the question (whose figures are then kept).
template <typename Fn>
int OnFatFigures(partition_info_tag* pi, Fn of) {
  if (auto* mounted = dynamic_cast<FAT_VOLUME*>(pi->pVolume); mounted && mounted->fatVars &&
                                                              mounted->fatVars->fatTable) {
    const FAT_VARS* fv = mounted->fatVars;
    return of(UsedOf(fv), uint64_t{fv->totalSects} * Scale(fv));
  }
  if (pi->pVolume) return KSERR_VOLUME_IN_USE;
  if (const FatFigures* f = RecallFigures(pi)) return of(f->used, f->total);
  std::unique_ptr<FAT_VOLUME> vol(new FAT_VOLUME(pi));
  if (!vol) return KSERR_NO_MEMORY;
  const int rc = vol->Init();
  if (rc != 0) return rc;
  NoteFigures(pi, vol->fatVars);
  return of(UsedOf(vol->fatVars), uint64_t{vol->fatVars->totalSects} * Scale(vol->fatVars));
}

}  // namespace

void FatNoteFigures(const partition_info_tag* pi, const FAT_VARS* fv) {
  if (pi && fv && fv->fatTable) NoteFigures(pi, fv);
}

void FatForgetFigures() { g_figures.clear(); }

int FatQueryUsedSects(partition_info_tag* pi, uint32_t* usedSects) {
  if (!pi || !usedSects) return KSERR_BAD_ARGUMENT;
  return OnFatFigures(pi, [&](uint64_t used, uint64_t) {
    *usedSects = static_cast<uint32_t>(std::min<uint64_t>(used, 0xFFFFFFFFu));
    return 0;
  });
}

int FatQueryFreeSects(partition_info_tag* pi, uint32_t* freeSects, uint32_t* files) {
  if (!pi || !freeSects || !files) return KSERR_BAD_ARGUMENT;
  return OnFatFigures(pi, [&](uint64_t used, uint64_t total) {
    *freeSects = static_cast<uint32_t>(std::min<uint64_t>(total > used ? total - used : 0, 0xFFFFFFFFu));
    *files = 1;
    return 0;
  });
}
