// The FAT integrity check: FAT copies, FAT entries, the directory tree and
// every file's chain against its size, lost chains, and the OS/2
// extended-attribute file.  Findings go to the error manager; nothing on disk
// is changed.
#include "engine/fs/fat/fatcheck.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/kspref.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/progress.h"
#include "engine/fs/fat/fatdir.h"
#include "engine/fs/fat/fattable.h"
#include "engine/fs/fat/fatvol.h"

namespace {

// The check's findings: code and severity in one place.
struct Finding {
  int code;
  uint32_t severity;
};
constexpr Finding kFatCopiesDiffer{KSERR_FAT_COPIES_DIFFER, KSERR_SEV_WARNING};
constexpr Finding kFatCrossLink{KSERR_CROSSLINKED_FILES, KSERR_SEV_FATAL};
constexpr Finding kFatLinkToBad{KSERR_FAT_DATA_IN_BAD, KSERR_SEV_FATAL};
constexpr Finding kFatInvalidEntry{KSERR_FAT_BAD_DIR_CLUST, KSERR_SEV_ERROR};
constexpr Finding kBadStartClust{KSERR_FAT_BAD_DIR_CLUST, KSERR_SEV_ERROR};
constexpr Finding kFileCrossLink{KSERR_CROSSLINKED_FILES, KSERR_SEV_ERROR};
constexpr Finding kSizeMismatch{KSERR_FAT_SIZE_MISMATCH, KSERR_SEV_ERROR};
constexpr Finding kLostChain{KSERR_FAT_LOST_CLUSTERS, KSERR_SEV_ERROR};

// Without an error manager (the library is not open) nothing can stop the
// check: the debug line is all there is.
int Log(const Finding& f) { return G_pErrorList ? G_pErrorList->LogError(f.code, f.severity) : 0; }
int Log(const Finding& f, uint32_t value) {
  return G_pErrorList ? G_pErrorList->LogError(f.code, f.severity, value) : 0;
}

unsigned long UL(uint64_t v) { return static_cast<unsigned long>(v); }

// The entry's name as the debug lines show it ("NAME.EXT").
std::string EntryName(const uint8_t* e) {
  std::string name;
  for (int i = 0; i < 8 && e[i] != ' '; ++i) name += static_cast<char>(e[i]);
  if (e[8] != ' ') {
    name += '.';
    for (int i = 8; i < 11 && e[i] != ' '; ++i) name += static_cast<char>(e[i]);
  }
  for (char& c : name)
    if (static_cast<uint8_t>(c) < 0x20) c = '?';
  return name;
}

uint32_t AddSat(uint32_t a, uint64_t b) { return static_cast<uint32_t>(std::min<uint64_t>(a + b, 0xFFFFFFFFu)); }

// A ksGetMemory block, freed unless handed on.
struct Block {
  void* p = nullptr;
  ~Block() {
    if (p) ksFreeMemory(&p);
  }
  void* release() {
    void* r = p;
    p = nullptr;
    return r;
  }
};

// Clusters of a chain up to where it breaks (bounded by the walk).
uint32_t ChainClusts(const FAT_VARS* v, uint32_t start) {
  uint32_t n = 0;
  v->WalkChain(start, [&](uint32_t) {
    ++n;
    return 0;
  });
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------

int FAT_VOLUME::CheckIntegrity() {
  dprintf("\nFAT_VOLUME::CheckIntegrity ...");
  auto done = [](int rc) {
    dprintf("\nFAT_VOLUME::CheckIntegrity complete (ksRet == %lu)", UL(static_cast<uint32_t>(rc)));
    return rc;
  };
  UnInit();
  PROGRESS progress(UIBRIDGE_CANCEL_ALLOWED);
  progress.SetText(KSTXT_FAT_CHECKING_INTEGRITY);
  auto step = [&](uint32_t from, uint32_t to) {
    progress.SetRange(from, to);
    return progress.Update(0, 0) != 0 ? KSERR_CANCELLED : 0;
  };

  int rc = step(0, 1);
  if (rc == 0) rc = InitBoot(nullptr);
  if (rc != 0) return done(rc);

  rc = step(1, 9);
  if (rc != 0) return done(rc);
  const uint64_t fatBytes = uint64_t{fatVars->bytesPerSect} * fatVars->sectsPerFat;
  if (fatBytes == 0) return done(KSERR_FAT_BOOT_SECT);
  if (fatBytes > 0xFFFFFFFFu) return done(KSERR_NO_MEMORY);
  Block active, other;
  if (ksGetMemory(static_cast<uint32_t>(fatBytes), &active.p) != 0 || !active.p) return done(KSERR_NO_MEMORY);
  rc = ReadFat(active.p);
  if (rc != 0) return done(rc);
  if (fatVars->numFats > 1) {
    // The other copies are read a piece at a time, not whole beside the
    // active one; a copy counts as differing once all of it has been read,
    // so that a read failure still ends the check before any finding.
    const uint32_t pieceSects = FatPieceSects(fatVars);
    const uint32_t bps = fatVars->bytesPerSect;
    if (ksGetMemory(pieceSects * bps, &other.p) != 0 || !other.p) return done(KSERR_NO_MEMORY);
    const uint8_t* act = static_cast<const uint8_t*>(active.p);
    for (uint32_t i = 0; i < fatVars->numFats; ++i) {
      if (i == fatVars->activeFat) continue;
      const uint64_t first = uint64_t{fatVars->reservedSects} + uint64_t{i} * fatVars->sectsPerFat;
      if (first > 0xFFFFFFFFu) return done(KSERR_FAT_BOOT_SECT);
      bool differs = false;
      for (uint32_t s = 0; s < fatVars->sectsPerFat; s += pieceSects) {
        const uint32_t n = std::min(pieceSects, fatVars->sectsPerFat - s);
        if (first + s > 0xFFFFFFFFu) return done(KSERR_FAT_BOOT_SECT);
        rc = ksFatRead(handle, static_cast<uint32_t>(first + s), other.p, n);
        if (rc != 0) return done(rc);
        if (!differs) differs = std::memcmp(act + uint64_t{s} * bps, other.p, size_t{n} * bps) != 0;
      }
      if (!differs) continue;
      dprintf("FAT %ld does not match the primary FAT\r\n", static_cast<long>(i));
      rc = Log(kFatCopiesDiffer);
      if (rc != 0) return done(rc);
    }
  }

  rc = step(9, 10);
  if (rc != 0) return done(rc);
  rc = fatVars->SetFat(active.release(), static_cast<uint32_t>(fatBytes), fatVars->clustCount + 2, fatVars->fatType);
  if (rc != 0) return done(rc);
  if (progress.Update(100, 0) != 0) return done(KSERR_CANCELLED);

  STATE_MAP map;
  if (map.Init(fatVars->clustCount + 2) != 0) return done(KSERR_NO_MEMORY);
  rc = CheckFatIntegrity(&map);
  if (rc != 0) return done(rc);

  uint32_t chains = 0;
  rc = fatVars->CountClustChains(&chains);
  if (rc != 0) return done(rc);
  progressTotal = AddSat(chains, 1);
  progressDone = 1;

  const bool checkEas = !(ui && ui->preferences && ui->preferences->GetIgnoreOS2EAs());
  rc = step(10, checkEas ? 90 : 100);
  if (rc == 0) rc = CheckDirStructure(&map);
  if (rc == 0) rc = CheckForLostClusts(&map);
  if (rc != 0) return done(rc);

  if (checkEas) {
    rc = step(90, 100);
    if (rc != 0) return done(rc);
    dprintf("CheckEas\r\n");
    const int ea = CheckEas();
    if (ea != 0) {
      dprintf("EA error\r\n");
      rc = G_pErrorList ? G_pErrorList->LogError(ea, KSERR_SEV_ERROR) : 0;
      if (rc != 0) return done(rc);
    }
  }
  progress.Done();
  return done(0);
}

int FAT_VOLUME::CheckFatIntegrity(STATE_MAP* map) {
  if (!map) return KSERR_BAD_ARGUMENT;
  if (!fatVars || !fatVars->fatTable) return KSERR_FAT_NOT_LOADED;
  const FAT_VARS* v = fatVars;
  const uint32_t last = v->GetLastClust();
  for (uint32_t c = 2; c <= last && c >= 2; ++c) {
    const uint32_t e = v->GetEntry(c);
    int rc = 0;
    if (e == FAT_ENTRY_FREE || e >= FAT_ENTRY_EOC) continue;
    if (e == FAT_ENTRY_BAD) {
      map->Set(c);
      continue;
    }
    if (v->IsClust(e)) {
      // A link into a bad cluster is that finding, not a cross-link with
      // the mark the bad cluster already set.
      if (v->GetEntry(e) == FAT_ENTRY_BAD) {
        dprintf("Bad cluster at %ld is linked to %ld\r\n", static_cast<long>(e), static_cast<long>(c));
        rc = Log(kFatLinkToBad);
      } else if (v->GetEntry(e) == FAT_ENTRY_FREE) {
        // A chain running into a free cluster: the next allocation would
        // hand out part of a file.
        dprintf("Invalid cluster entry #%ld = %ld (a free cluster)\r\n", static_cast<long>(c), static_cast<long>(e));
        rc = Log(kFatInvalidEntry);
      } else if (map->IsSet(e)) {
        dprintf("Cluster #%ld is cross-linked at %ld\r\n", static_cast<long>(c), static_cast<long>(e));
        rc = Log(kFatCrossLink);
      }
      map->Set(e);
    } else {
      dprintf("Invalid cluster entry #%ld = %ld\r\n", static_cast<long>(c), static_cast<long>(e));
      rc = Log(kFatInvalidEntry);
    }
    if (rc != 0) return rc;
  }
  return 0;
}

int FAT_VOLUME::CheckFile(const uint8_t* entry, STATE_MAP* map, bool* referenced) {
  if (referenced) *referenced = false;
  if (!entry || !map) return KSERR_BAD_ARGUMENT;
  if (!fatVars || !fatVars->fatTable) return KSERR_FAT_NOT_LOADED;
  const FAT_VARS* v = fatVars;
  const uint32_t s = FatEntryStartClust(v, entry);
  if (s == 0) return 0;
  progressDone = AddSat(progressDone, 1);
  if (!v->IsClust(s)) {
    if (referenced) *referenced = true;
    dprintf("Invalid starting cluster, file %s cluster %ld\r\n", EntryName(entry).c_str(), static_cast<long>(s));
    return Log(kBadStartClust);
  }
  if (v->GetEntry(s) == FAT_ENTRY_FREE) {
    // A start in a free cluster names nothing the FAT keeps.
    if (referenced) *referenced = true;
    dprintf("Invalid starting cluster, file %s cluster %ld (a free cluster)\r\n", EntryName(entry).c_str(),
            static_cast<long>(s));
    return Log(kBadStartClust);
  }
  if (map->IsSet(s)) {
    if (referenced) *referenced = true;
    dprintf("File %s is cross-linked at %ld\r\n", EntryName(entry).c_str(), static_cast<long>(s));
    return Log(kFileCrossLink);
  }
  map->Set(s);
  if (entry[FAT_DE_ATTR] & FAT_ATTR_DIR) return 0;

  const uint64_t cb = clustBytes ? clustBytes : uint64_t{v->bytesPerSect} * v->sectsPerClust;
  if (cb == 0) return KSERR_FAT_BOOT_SECT;
  const uint32_t size = get_le32(entry, FAT_DE_SIZE);
  const uint64_t k = (uint64_t{size} + cb - 1) / cb;
  statFileClusts = AddSat(statFileClusts, k);
  statSlackBytes = AddSat(statSlackBytes, k * cb - size);

  // Sizes are compared only while the volume is locked: one in use may be
  // growing a file under us.
  const bool locked = partition && (partition->ulFlags & PI_LOCKED);
  uint32_t c = s;
  for (uint64_t i = 1; i < k; ++i) {
    const uint32_t next = v->GetEntry(c);
    if (v->IsClust(next)) {
      // No chain holds more clusters than the volume: a longer walk is a loop
      // the FAT scan has reported.
      if (i > v->clustCount) return 0;
      c = next;
      continue;
    }
    if (next > v->GetLastClust() && next < FAT_ENTRY_BAD) {
      dprintf("CheckFile: Error in file chain - requesting a cluster that is past the end of the FAT.\n");
      return 0;
    }
    // An end mark (or a free, reserved or bad link: the chain ends there)
    // with clusters still to come.
    if (!locked) return 0;
    dprintf("File %s size is too large for cluster allocation\r\n", EntryName(entry).c_str());
    return Log(kSizeMismatch);
  }
  // A chain that goes on past the size (also a size of 0 with a chain).
  const uint32_t after = k == 0 ? s : v->GetEntry(c);
  if (locked && v->IsClust(after)) {
    dprintf("File %s size is too small for cluster allocation\r\n", EntryName(entry).c_str());
    return Log(kSizeMismatch);
  }
  return 0;
}

int FAT_VOLUME::CheckDirStructure(STATE_MAP* map) {
  if (!map) return KSERR_BAD_ARGUMENT;
  if (!fatVars || !fatVars->fatTable) return KSERR_FAT_NOT_LOADED;
  const FAT_VARS* v = fatVars;
  const bool fat32 = v->fatType == FAT_TYPE_FAT32;
  PROGRESS progress(UIBRIDGE_CANCEL_ALLOWED);
  std::unique_ptr<FAT_DIR_TABLE> table(new FAT_DIR_TABLE);
  if (!table) return KSERR_NO_MEMORY;
  table->Init(this);
  auto keepTable = [&](int rc) {
    delete dirTable;
    dirTable = table.release();
    return rc;
  };

  if (fat32) {
    uint8_t root[FAT_DIRENTRY_SIZE] = {};
    std::memcpy(root, "ROOT       ", 11);
    root[FAT_DE_ATTR] = FAT_ATTR_DIR;
    put_le16(root, FAT_DE_CLUST, static_cast<uint16_t>(v->rootClust));
    put_le16(root, FAT_DE_CLUST_HI, static_cast<uint16_t>(v->rootClust >> 16));
    ++statDirs;
    const int rc = CheckFile(root, map);
    if (rc != 0) return keepTable(rc);
    if (v->IsClust(v->rootClust)) statDirClusts = AddSat(statDirClusts, ChainClusts(v, v->rootClust));
  }

  FatDirWalkHooks hooks;
  hooks.onSector = [&](uint32_t clust, const uint8_t* sect, uint32_t bytes) -> int {
    if (progress.Update(progressDone, progressTotal) != 0) return KSERR_CANCELLED;
    for (uint32_t i = 0; i + FAT_DIRENTRY_SIZE <= bytes; i += FAT_DIRENTRY_SIZE) {
      const uint8_t* e = sect + i;
      if (e[0] == FAT_DE_END) break;
      if (e[0] != FAT_DE_DELETED && (e[FAT_DE_ATTR] & 0x3F) == FAT_ATTR_LFN) ++statLongNames;
    }
    return table->AddDirContents(clust, sect, bytes);
  };
  hooks.onEntry = [&](const uint8_t* e) -> int {
    const bool hidden = (e[FAT_DE_ATTR] & FAT_ATTR_HIDDEN) != 0;
    const bool hasEa = !fat32 && get_le16(e, FAT_DE_EA_HANDLE) != 0;
    if (FatIsSubdirEntry(e)) {
      ++statDirs;
      if (hidden) ++statHiddenDirs;
      if (hasEa) ++statDirsWithEas;
      bool referenced = false;
      const int rc = CheckFile(e, map, &referenced);
      if (rc != 0) return rc;
      // A directory whose start is already in use (a loop back to a
      // directory walked, or a chain of something else) is not entered:
      // the finding is logged, its contents are not ours to walk.
      const uint32_t s = FatEntryStartClust(v, e);
      if (referenced || !v->IsClust(s)) return FAT_WALK_SKIP;
      statDirClusts = AddSat(statDirClusts, ChainClusts(v, s));
      return 0;
    }
    if (!FatIsFileEntry(e)) return 0;  // the label: no start cluster
    ++statFiles;
    if (hidden) ++statHiddenFiles;
    if (hasEa) ++statFilesWithEas;
    return CheckFile(e, map);
  };
  int rc = FatWalkDirs(this, hooks);
  if (rc == 0) progress.Done();
  return keepTable(rc);
}

int FAT_VOLUME::CheckForLostClusts(STATE_MAP* map) {
  if (!map) return KSERR_BAD_ARGUMENT;
  if (!fatVars || !fatVars->fatTable) return KSERR_FAT_NOT_LOADED;
  const FAT_VARS* v = fatVars;
  for (uint32_t c = 2; c <= v->GetLastClust() && c >= 2; ++c) {
    const uint32_t e = v->GetEntry(c);
    if (e <= FAT_ENTRY_RESERVED || e == FAT_ENTRY_BAD || !map->IsClear(c)) continue;
    dprintf("A lost cluster chain was found, starting with #%ld\r\n", static_cast<long>(c));
    const int rc = Log(kLostChain, c);
    if (rc != 0) return rc;
  }
  return 0;
}

// ---------------------------------------------------------------------------

int FatCheckFs(partition_info_tag* pi) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  // A FAT volume mounted on the partition is checked in place (the check
  // mounts it again from disk); any other volume holds the partition.
  FAT_VOLUME* vol = dynamic_cast<FAT_VOLUME*>(pi->pVolume);
  std::unique_ptr<FAT_VOLUME> own;
  if (!vol) {
    if (pi->pVolume) return KSERR_VOLUME_IN_USE;
    own.reset(new FAT_VOLUME(pi));
    if (!own) return KSERR_NO_MEMORY;
    vol = own.get();
  }
  const int rc = vol->CheckIntegrity();
  // The check ends with the FAT as the disk has it: what the legal
  // operations ask next.
  if (rc == 0) FatNoteFigures(pi, vol->fatVars);
  return rc;
}
