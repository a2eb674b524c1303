// OS/2 extended attributes on FAT: opening and reading "EA DATA. SF", its
// check, clearing the handles of a volume, and FAT_EA.
#include "engine/fs/fat/fatea.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/progress.h"
#include "engine/fs/fat/fatdir.h"
#include "engine/fs/fat/fatvol.h"

namespace {

// The check's findings: all are 2024 with the line that names them.
int Corrupt(const char* line) {
  dprintf("%s", line);
  return KSERR_FAT_EA_FILE_CORRUPT;
}

bool LengthPreceded(uint16_t t) {
  return t == EAT_EA || t == EAT_ICON || t == EAT_METAFILE || t == EAT_BITMAP || t == EAT_ASCII || t == EAT_BINARY;
}

// The deepest nesting of multi-value values the check follows.
constexpr uint32_t kMaxEaNesting = 20;

struct Nesting {
  uint32_t& depth;
  explicit Nesting(uint32_t& d) : depth(d) { ++depth; }
  ~Nesting() { --depth; }
};

}  // namespace

// ---------------------------------------------------------------------------
// Access.

int FAT_VOLUME::OpenEA() {
  if (!fatVars || !fatVars->fatTable) return KSERR_FAT_NOT_LOADED;
  FreeEaState();
  statEaFileSize = 0;
  FAT_FILE* file = nullptr;
  int rc = OpenFile(FAT_EA_FILE_NAME, &file, 0);
  if (rc != 0) return rc;
  eaFile = file;
  statEaFileSize = file->GetSize();
  if (ksGetMemory(FAT_EA_HEADER_BYTES, reinterpret_cast<void**>(&eaHeader)) != 0 || !eaHeader) {
    FreeEaState();
    return KSERR_NO_MEMORY;
  }
  auto fail = [&](int status) {
    FreeEaState();
    return status;
  };
  if (file->GetSize() < FAT_EA_HEADER_BYTES) return fail(Corrupt("EA file shorter than its header\r\n"));
  rc = Seek(file, 0);
  if (rc == 0) rc = Read(file, eaHeader, FAT_EA_HEADER_BYTES);
  if (rc != 0) return fail(rc);

  // Base 0 counts the clusters of header and table: none cannot be, and
  // the table must lie inside the file and be no longer than its pages.
  const uint64_t base0 = get_le16(eaHeader, FAT_EA_BASES_OFS);
  const uint64_t cb = clustBytes;
  if (base0 == 0 || cb == 0 || base0 * cb < FAT_EA_HEADER_BYTES)
    return fail(Corrupt("Invalid EA header (page base 0)\r\n"));
  const uint64_t tableBytes = base0 * cb - FAT_EA_HEADER_BYTES;
  if (tableBytes / FAT_EA_PAGE_BYTES > FAT_EA_MAX_PAGES)
    return fail(Corrupt("Too many pages allocated in the EA file\r\n"));
  if (base0 * cb > file->GetSize()) return fail(Corrupt("EA file shorter than its handle table\r\n"));
  // Room for twice the table: re-basing the file may grow it.
  const uint32_t bytes = static_cast<uint32_t>(tableBytes);
  if (ksGetMemory(2 * bytes + 2, reinterpret_cast<void**>(&eaHandles)) != 0 || !eaHandles)
    return fail(KSERR_NO_MEMORY);
  std::memset(eaHandles, 0xFF, 2 * bytes + 2);
  rc = Seek(file, FAT_EA_HEADER_BYTES);
  if (rc == 0 && bytes) rc = Read(file, eaHandles, bytes);
  if (rc != 0) return fail(rc);
  eaTableBytes = bytes;
  return 0;
}

int FAT_VOLUME::GetEAClustIdx(uint16_t h, uint32_t* index) {
  if (!index) return KSERR_BAD_ARGUMENT;
  *index = 0;
  // Only the pages that have a base in the header can be addressed.
  const uint32_t count =
      std::min<uint32_t>(eaTableBytes / 2, FAT_EA_PAGE_BASES * FAT_EA_HANDLES_PER_PAGE);
  if (!eaHeader || !eaHandles || h >= count) return KSERR_FAT_EA_INDEX_RANGE;
  const uint16_t entry = get_le16(eaHandles, uint32_t{h} * 2);
  const uint16_t base = get_le16(eaHeader, FAT_EA_BASES_OFS + 2 * (h / FAT_EA_HANDLES_PER_PAGE));
  if (entry == FAT_EA_NO_HANDLE || base == FAT_EA_NO_HANDLE) return KSERR_FAT_EA_INDEX_DELETED;
  *index = uint32_t{entry} + base;
  return 0;
}

uint32_t FAT_VOLUME::GetEAClustsAllocated(uint16_t h) {
  uint32_t first = 0;
  if (GetEAClustIdx(h, &first) != 0) return 0;
  const uint32_t count = std::min<uint32_t>(eaTableBytes / 2, FAT_EA_PAGE_BASES * FAT_EA_HANDLES_PER_PAGE);
  // The next record in handle order ends this one; the last one runs to the
  // end of the file.
  for (uint32_t n = uint32_t{h} + 1; n < count; ++n) {
    uint32_t next = 0;
    if (GetEAClustIdx(static_cast<uint16_t>(n), &next) != 0) continue;
    return next > first ? next - first : 0;
  }
  const uint64_t clusts = clustBytes ? (uint64_t{statEaFileSize} + clustBytes - 1) / clustBytes : 0;
  return clusts > first ? static_cast<uint32_t>(clusts - first) : 0;
}

int FAT_VOLUME::GetEA(uint16_t h, uint8_t* buf, uint32_t size) {
  if (!buf) return KSERR_BAD_ARGUMENT;
  int rc = 0;
  if (!eaFile) {
    rc = OpenEA();
    if (rc != 0) return rc;
  }
  uint32_t index = 0;
  rc = GetEAClustIdx(h, &index);
  if (rc != 0) return rc;
  size = std::min(size, FAT_EA_BUF_BYTES);
  const uint64_t fileBytes = eaFile->GetSize();
  const uint64_t at = uint64_t{index} * clustBytes;
  // The record's head must lie inside the file.
  if (at + FAT_EA_REC_LIST > fileBytes || size < FAT_EA_REC_LIST) return KSERR_FAT_EA_ALLOCATION;
  const uint32_t first = static_cast<uint32_t>(std::min<uint64_t>({clustBytes, size, fileBytes - at}));
  rc = Seek(eaFile, static_cast<uint32_t>(at));
  if (rc == 0) rc = Read(eaFile, buf, first);
  if (rc != 0) return rc;
  // The list counts its own size field: less than 4 is no list.
  const uint64_t list = get_le32(buf, FAT_EA_REC_LIST_SIZE);
  const uint64_t total = list + FAT_EA_REC_LIST_SIZE;
  if (list < 4 || total > size || at + total > fileBytes) return KSERR_FAT_EA_ALLOCATION;
  if (total > first) rc = Read(eaFile, buf + first, static_cast<uint32_t>(total - first));
  return rc;
}

// ---------------------------------------------------------------------------
// The check.

int FAT_VOLUME::CheckAttribute(const uint8_t* value, uint32_t* remaining) {
  if (!value || !remaining) return KSERR_BAD_ARGUMENT;
  Nesting nest(eaNesting);
  if (eaNesting > kMaxEaNesting) return Corrupt("EA Recursion level exceeded\r\n");
  const uint32_t avail = *remaining;
  if (avail < 2) return 0;  // no type: an empty value
  const uint16_t type = get_le16(value, 0);

  // A length-preceded value is its type, its length n and n bytes.
  if (LengthPreceded(type)) {
    if (avail < 4) return Corrupt("EA MVST Attribute size exceeded\r\n");
    const uint32_t n = get_le16(value, 2);
    if (avail < n + 4) return Corrupt("EA MVST Attribute size exceeded\r\n");
    *remaining = avail - (n + 4);
    return 0;
  }
  if (type == EAT_MVST) {
    if (avail < 6) return Corrupt("EA Attribute size exceeded\r\n");
    const uint32_t count = get_le16(value, 2);
    uint32_t pos = 4;
    for (uint32_t i = 0; i < count; ++i) {
      if (avail - pos < 4) return Corrupt("EA MVST Attribute size exceeded\r\n");
      const uint16_t t = get_le16(value, pos);
      const uint32_t n = get_le16(value, pos + 2);
      if (!LengthPreceded(t)) {
        if (t >= 0x8000) return Corrupt("EA Contains invalid EA type\r\n");
        break;  // an application's own type: its elements are its business
      }
      if (avail - pos < n + 4) return Corrupt("EA MVST Attribute size exceeded\r\n");
      pos += n + 4;
    }
    *remaining = avail - pos;
    return 0;
  }
  if (type == EAT_MVMT) {
    if (avail < 4) return Corrupt("EA Attribute size exceeded\r\n");
    const uint32_t count = get_le16(value, 2);
    uint32_t pos = 4;
    for (uint32_t i = 0; i < count; ++i) {
      if (avail - pos < 2) return Corrupt("EA Attribute size exceeded\r\n");
      uint32_t left = avail - pos;
      const int rc = CheckAttribute(value + pos, &left);
      if (rc != 0) return rc;
      // The next element follows what this one took; one of a type whose
      // size is unknown leaves no way to find it.
      const uint32_t took = (avail - pos) - left;
      if (took == 0) break;
      pos += took;
    }
    *remaining = avail - pos;
    return 0;
  }
  if (type >= 0x8000) dprintf("EA Contains invalid EA type\r\n");
  return 0;
}

int FAT_VOLUME::CheckEas() {
  dprintf("\nFAT_VOLUME::CheckEas ...");
  auto done = [](int rc) {
    dprintf("\nFAT_VOLUME::CheckEas complete (ksRet == %lu)", static_cast<unsigned long>(static_cast<uint32_t>(rc)));
    return rc;
  };
  PROGRESS progress(UIBRIDGE_CANCEL_ALLOWED);
  int rc = OpenEA();
  if (rc == KSERR_FAT_FILE_NOT_FOUND) return done(0);
  if (rc != 0) return done(rc);
  std::vector<uint8_t> buf;
  try {
    buf.resize(FAT_EA_BUF_BYTES);
  } catch (const std::bad_alloc&) {
    return done(KSERR_NO_MEMORY);
  }

  if (eaHeader[0] != 'E' || eaHeader[1] != 'D') return done(Corrupt("EA Signature invalid\r\n"));
  const uint32_t pages = eaTableBytes / FAT_EA_PAGE_BYTES;
  if (pages > FAT_EA_MAX_PAGES) return done(Corrupt("Too many pages allocated in the EA file\r\n"));
  for (uint32_t i = 1; i < FAT_EA_PAGE_BASES; ++i)
    if (get_le16(eaHeader, FAT_EA_BASES_OFS + 2 * i) < get_le16(eaHeader, FAT_EA_BASES_OFS + 2 * (i - 1)))
      return done(Corrupt("Invalid EA header (values decreased)\r\n"));
  for (uint32_t p = 0; p < pages; ++p) {
    const uint8_t* page = eaHandles + p * FAT_EA_PAGE_BYTES;
    const uint16_t first = get_le16(page, 0);
    if (first != FAT_EA_NO_HANDLE && first != 0)
      return done(Corrupt("Invalid EA page (first entry is not 0xFFFF)\r\n"));
    uint32_t last = 0;
    for (uint32_t i = 0; i < FAT_EA_HANDLES_PER_PAGE; ++i) {
      const uint16_t e = get_le16(page, 2 * i);
      if (e == FAT_EA_NO_HANDLE) continue;
      if (e < last) return done(Corrupt("Invalid EA page (values decreased)\r\n"));
      last = e;
    }
  }

  const uint32_t handles = std::min<uint32_t>(eaTableBytes / 2, FAT_EA_PAGE_BASES * FAT_EA_HANDLES_PER_PAGE);
  const uint64_t cb = clustBytes;
  for (uint32_t h = 0; h < handles; ++h) {
    rc = GetEA(static_cast<uint16_t>(h), buf.data(), FAT_EA_BUF_BYTES);
    if (rc == KSERR_FAT_EA_INDEX_DELETED) continue;
    if (rc == KSERR_FAT_EA_INDEX_RANGE) break;
    // A record that does not fit its file or the buffer is damage, not
    // the end of the file; a failing read is a failure, not a pass.
    if (rc == KSERR_FAT_EA_ALLOCATION) return done(Corrupt("EA Allocation too small for contained EA\r\n"));
    if (rc != 0) return done(rc);
    const uint8_t* rec = buf.data();
    if (rec[0] != 'E' || rec[1] != 'A') return done(Corrupt("EAFATHEAD Signature invalid\r\n"));
    const uint32_t list = get_le32(rec, FAT_EA_REC_LIST_SIZE);  // 4 .. 65510: GetEA checked it
    if ((cb + list + 25) / cb > GetEAClustsAllocated(static_cast<uint16_t>(h)))
      return done(Corrupt("EA Allocation too small for contained EA\r\n"));
    // The entries fill the list's L - 4 bytes behind its size field.
    const uint32_t end = FAT_EA_REC_LIST_SIZE + list;
    uint32_t pos = FAT_EA_REC_LIST;
    uint64_t sum = 0;
    while (pos < end) {
      if (rec[pos] != 0 && rec[pos] != 0x80) return done(Corrupt("EA Stored externally\r\n"));
      if (end - pos < 4) return done(Corrupt("EA Size field too small\r\n"));
      const uint32_t nameLen = rec[pos + 1];
      const uint32_t valueLen = get_le16(rec, pos + 2);
      const uint32_t entry = 5 + nameLen + valueLen;
      sum += entry;
      if (sum > list - 4 || end - pos < entry) return done(Corrupt("EA Size field too small\r\n"));
      uint32_t remaining = valueLen;
      rc = CheckAttribute(rec + pos + 5 + nameLen, &remaining);
      if (rc != 0) return done(rc);
      pos += entry;
    }
    if (progress.Update(h, handles) != 0) return done(KSERR_CANCELLED);
  }
  progress.Done();
  return done(0);
}

// ---------------------------------------------------------------------------
// Clearing the handles.

int FAT_VOLUME::ZeroEAs() {
  if (!fatVars || !fatVars->fatTable) return KSERR_FAT_NOT_LOADED;
  // On FAT32 the word is the start cluster's high half.
  if (fatVars->fatType == FAT_TYPE_FAT32) return 0;
  // Every directory first, so that a walk that fails changes nothing.
  std::vector<uint32_t> dirs{0};
  FatDirWalkHooks hooks;
  hooks.onEntry = [&](const uint8_t* e) {
    if (FatIsSubdirEntry(e) && fatVars->IsClust(FatEntryStartClust(fatVars, e)))
      dirs.push_back(FatEntryStartClust(fatVars, e));
    return 0;
  };
  int rc = FatWalkDirs(this, hooks);
  if (rc != 0) return rc;
  for (const uint32_t dir : dirs) {
    rc = FatForEachDirSect(this, dir, [&](uint32_t, uint32_t sect, uint8_t* buf) -> int {
      bool ended = false, changed = false;
      for (uint32_t i = 0; i + FAT_DIRENTRY_SIZE <= fatVars->bytesPerSect; i += FAT_DIRENTRY_SIZE) {
        uint8_t* e = buf + i;
        if (e[0] == FAT_DE_END) {
          ended = true;
          break;
        }
        // Labels carry no handle, and a long-name entry keeps characters
        // of the name there.
        if (e[FAT_DE_ATTR] & FAT_ATTR_VOLUME) continue;
        if (get_le16(e, FAT_DE_EA_HANDLE) == 0) continue;
        put_le16(e, FAT_DE_EA_HANDLE, 0);
        changed = true;
      }
      if (changed) {
        const int w = ksFatWrite(handle, sect, buf, 1);
        if (w != 0) return w;
      }
      return ended ? FAT_SCAN_STOP : 0;
    });
    if (rc != 0) return rc;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The partition-level check and FAT_EA.

int ksCheckFatEas(partition_info_tag* pi) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  std::unique_ptr<FAT_VOLUME> vol(new FAT_VOLUME(pi));
  if (!vol) return KSERR_NO_MEMORY;
  const int rc = vol->Init();
  if (rc != 0) return rc;
  return vol->CheckEas();
}

FAT_EA::~FAT_EA() { UnInit(); }

int FAT_EA::Init(partition_info_tag* pi) {
  UnInit();
  if (!pi) return KSERR_BAD_ARGUMENT;
  volume = new FAT_VOLUME(pi);
  if (!volume) return KSERR_NO_MEMORY;
  int rc = volume->Init();
  if (rc == 0 && (ksGetMemory(FAT_EA_BUF_BYTES, reinterpret_cast<void**>(&eaBuf)) != 0 || !eaBuf))
    rc = KSERR_NO_MEMORY;
  if (rc != 0) UnInit();
  return rc;
}

int FAT_EA::UnInit() {
  delete volume;
  volume = nullptr;
  if (workBuf) ksFreeMemory(reinterpret_cast<void**>(&workBuf));
  if (eaBuf) ksFreeMemory(reinterpret_cast<void**>(&eaBuf));
  loaded = 0;
  return 0;
}

int FAT_EA::LoadEa(uint16_t h) {
  loaded = 0;
  if (h == 0) return 0;
  if (!volume || !eaBuf) return KSERR_FAT_NOT_LOADED;
  const int rc = volume->GetEA(h, eaBuf, FAT_EA_BUF_BYTES);
  if (rc == KSERR_FAT_EA_INDEX_RANGE || rc == KSERR_FAT_EA_INDEX_DELETED) return 0;
  if (rc == 0) loaded = 1;
  return rc;
}

int FAT_EA::GetLongname(char* result) {
  if (!result) return KSERR_BAD_ARGUMENT;
  result[0] = '\0';
  return 0;
}
