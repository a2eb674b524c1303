// Re-basing OS/2's "EA DATA. SF" on a new cluster size: a handle finds its
// record by a cluster index of the file, so when clusters grow or shrink the
// indices must change with them, and every record must start where a new
// cluster starts.  The geometry change does this on a copy of the file under
// the old geometry (ChangeEAClustBasis) and, once the volume has its new
// geometry, gives back what records no longer need (ReclaimUnusedEAClusts).
//
// Both work the same way: the file is cut into segments (header and table,
// then one segment from each record start to the next), clusters are
// inserted at or removed from segment ends, and every index the header and
// table hold -- page bases and handle entries alike -- follows its position
// through one non-decreasing map.  Bases therefore never decrease, entries
// stay non-negative and in order, and a handle still names its own record,
// whatever way the file spread its bases over the pages.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/fat/fatea.h"
#include "engine/fs/fat/fattable.h"
#include "engine/fs/fat/fatvol.h"

namespace {

// The largest value a base or a handle entry can hold (0xFFFF means none).
constexpr uint32_t kMaxIndex = 0xFFFE;

// The file as the re-basing sees it.
struct EaLayout {
  std::unique_ptr<FAT_FILE> file;
  std::vector<uint32_t> chain;  // the file's clusters in order
  std::vector<uint8_t> head;    // header and handle table: base0 clusters
  uint32_t base0 = 0;
  uint32_t handles = 0;         // handles the table can address
  std::vector<uint32_t> starts; // distinct record starts, ascending
  // (handle, cluster index) of every handle that has a record.
  std::vector<std::pair<uint32_t, uint32_t>> used;

  uint32_t Base(uint32_t page) const { return get_le16(head.data(), FAT_EA_BASES_OFS + 2 * page); }
  uint32_t Entry(uint32_t h) const { return get_le16(head.data(), FAT_EA_HEADER_BYTES + 2 * h); }
  // Where the segment of record start i ends (the next start, or the end).
  uint32_t SegmentEnd(size_t i) const {
    return i + 1 < starts.size() ? starts[i + 1] : static_cast<uint32_t>(chain.size());
  }
};

int Corrupt(const char* line) {
  dprintf("%s", line);
  return KSERR_FAT_EA_FILE_CORRUPT;
}

// Reads the file's chain, header and table; every index is checked against
// the file before anything is done with it.
int LoadLayout(FAT_VOLUME* vol, const char* name, EaLayout* l) {
  FAT_VARS* v = vol->fatVars;
  const uint32_t cb = uint32_t{v->bytesPerSect} * v->sectsPerClust;
  FAT_FILE* f = nullptr;
  int rc = vol->OpenFile(name, &f, 0);
  if (rc != 0) return rc;
  l->file.reset(f);
  const uint32_t start = f->GetStartClust();
  if (!v->IsClust(start)) return Corrupt("EA file has no clusters\r\n");
  rc = v->WalkChain(start, [&](uint32_t c) {
    l->chain.push_back(c);
    return 0;
  });
  if (rc != 0) return rc;
  // The chain must hold what the size says.
  if (uint64_t{l->chain.size()} * cb < f->GetSize()) return KSERR_FAT_BAD_DIR_CLUST;
  std::vector<uint8_t> clust(cb);
  rc = ksFatRead(vol->handle, v->ClustToSect(l->chain[0]), clust.data(), v->sectsPerClust);
  if (rc != 0) return rc;
  if (clust[0] != 'E' || clust[1] != 'D') return Corrupt("EA Signature invalid\r\n");
  l->base0 = get_le16(clust.data(), FAT_EA_BASES_OFS);
  if (l->base0 == 0 || uint64_t{l->base0} * cb < FAT_EA_HEADER_BYTES || l->base0 > l->chain.size())
    return Corrupt("Invalid EA header (page base 0)\r\n");
  const uint64_t tableBytes = uint64_t{l->base0} * cb - FAT_EA_HEADER_BYTES;
  if (tableBytes / FAT_EA_PAGE_BYTES > FAT_EA_MAX_PAGES) return Corrupt("Too many pages allocated in the EA file\r\n");
  l->head.resize(uint64_t{l->base0} * cb);
  std::memcpy(l->head.data(), clust.data(), cb);
  for (uint32_t i = 1; i < l->base0; ++i) {
    rc = ksFatRead(vol->handle, v->ClustToSect(l->chain[i]), l->head.data() + uint64_t{i} * cb, v->sectsPerClust);
    if (rc != 0) return rc;
  }
  for (uint32_t p = 1; p < FAT_EA_PAGE_BASES; ++p)
    if (l->Base(p) != FAT_EA_NO_HANDLE && l->Base(p) < l->Base(p - 1))
      return Corrupt("Invalid EA header (values decreased)\r\n");
  l->handles = std::min<uint32_t>(static_cast<uint32_t>(tableBytes / 2), FAT_EA_PAGE_BASES * FAT_EA_HANDLES_PER_PAGE);
  for (uint32_t h = 0; h < l->handles; ++h) {
    const uint32_t e = l->Entry(h), b = l->Base(h / FAT_EA_HANDLES_PER_PAGE);
    if (e == FAT_EA_NO_HANDLE || b == FAT_EA_NO_HANDLE) continue;
    const uint32_t idx = e + b;
    if (idx < l->base0 || idx >= l->chain.size()) return Corrupt("EA handle outside the EA file\r\n");
    l->used.emplace_back(h, idx);
    l->starts.push_back(idx);
  }
  std::sort(l->starts.begin(), l->starts.end());
  l->starts.erase(std::unique(l->starts.begin(), l->starts.end()), l->starts.end());
  return 0;
}

// Rewrites bases and entries through `map` (a non-decreasing map of cluster
// indices) into `head`, which is the new header-and-table image.  A value
// that would not fit 16 bits refuses the whole change.
int Remap(const EaLayout& l, std::vector<uint8_t>* head, const std::function<uint64_t(uint64_t)>& map) {
  uint32_t bases[FAT_EA_PAGE_BASES];
  for (uint32_t p = 0; p < FAT_EA_PAGE_BASES; ++p) {
    const uint32_t b = l.Base(p);
    if (b == FAT_EA_NO_HANDLE) {
      bases[p] = b;
      continue;
    }
    const uint64_t nb = map(b);
    if (nb > kMaxIndex) {
      dprintf("EA page base overflows at the new cluster size\r\n");
      return KSERR_ILLEGAL_OPERATION;
    }
    bases[p] = static_cast<uint32_t>(nb);
  }
  for (const auto& [h, idx] : l.used) {
    const uint32_t b = bases[h / FAT_EA_HANDLES_PER_PAGE];
    const uint64_t ni = map(idx);
    if (ni < b || ni - b > kMaxIndex) {
      dprintf("EA handle overflows at the new cluster size\r\n");
      return KSERR_ILLEGAL_OPERATION;
    }
    put_le16(head->data(), FAT_EA_HEADER_BYTES + 2 * h, static_cast<uint16_t>(ni - b));
  }
  for (uint32_t p = 0; p < FAT_EA_PAGE_BASES; ++p) put_le16(head->data(), FAT_EA_BASES_OFS + 2 * p, bases[p] & 0xFFFF);
  return 0;
}

// Writes the head image over the first clusters of `chain`, links the chain
// in the FAT (writing it) and gives the file the chain's size.
int Commit(FAT_VOLUME* vol, EaLayout* l, const std::vector<uint32_t>& chain, const std::vector<uint8_t>& head,
           uint32_t cb) {
  FAT_VARS* v = vol->fatVars;
  const uint64_t bytes = uint64_t{chain.size()} * cb;
  for (size_t i = 0; uint64_t{i} * cb < head.size(); ++i) {
    const int rc = ksFatWrite(vol->handle, v->ClustToSect(chain[i]), head.data() + uint64_t{i} * cb, v->sectsPerClust);
    if (rc != 0) return rc;
  }
  for (size_t i = 0; i < chain.size(); ++i) v->SetEntry(chain[i], i + 1 < chain.size() ? chain[i + 1] : FAT_ENTRY_EOC_MARK);
  int rc = vol->WriteFat(0);
  if (rc != 0) return rc;
  put_le32(l->file->entry.bytes, FAT_DE_SIZE, static_cast<uint32_t>(bytes));
  return vol->FileUpdateDirEntry(l->file.get());
}

}  // namespace

int FAT_VOLUME::ChangeEAClustBasis(const char* name, uint32_t newSpc) {
  dprintf("\nFAT_VOLUME::ChangeEAClustBasis ...");
  auto done = [](int rc) {
    dprintf("\nFAT_VOLUME::ChangeEAClustBasis complete (ksRet == %lu)", static_cast<unsigned long>(static_cast<uint32_t>(rc)));
    return rc;
  };
  if (!name) return done(KSERR_BAD_ARGUMENT);
  if (!fatVars || !fatVars->fatTable) return done(KSERR_FAT_NOT_LOADED);
  FAT_VARS* v = fatVars;
  const uint32_t oldSpc = v->sectsPerClust;
  if (newSpc == 0 || newSpc == oldSpc) return done(0);
  const uint32_t cb = uint32_t{v->bytesPerSect} * oldSpc;
  EaLayout l;
  int rc = LoadLayout(this, name, &l);
  if (rc != 0) return done(rc);

  if (newSpc < oldSpc) {
    // Smaller clusters: every index counts k times as many clusters.
    const uint64_t k = oldSpc / newSpc;
    std::vector<uint8_t> head = l.head;
    rc = Remap(l, &head, [k](uint64_t x) { return x * k; });
    if (rc != 0) return done(rc);
    if (uint64_t{l.chain.size()} * cb > UINT32_MAX) return done(KSERR_ILLEGAL_OPERATION);
    return done(Commit(this, &l, l.chain, head, cb));
  }

  // Larger clusters: every segment is padded to whole groups of R old
  // clusters at its end, the header's with 0xFF (more empty table), the
  // records' with zeros; then each index is divided by R.
  const uint32_t r = newSpc / oldSpc;
  struct Pad {
    uint32_t at, count;
  };
  std::vector<Pad> pads;
  std::vector<std::pair<uint32_t, uint32_t>> segs;  // [from, to)
  segs.emplace_back(0, l.base0);
  if (!l.starts.empty() && l.starts[0] > l.base0) segs.emplace_back(l.base0, l.starts[0]);
  if (l.starts.empty() && l.chain.size() > l.base0) segs.emplace_back(l.base0, static_cast<uint32_t>(l.chain.size()));
  for (size_t i = 0; i < l.starts.size(); ++i) segs.emplace_back(l.starts[i], l.SegmentEnd(i));
  for (const auto& [from, to] : segs) {
    const uint32_t pad = (r - (to - from) % r) % r;
    if (pad) pads.push_back({to, pad});
  }
  // An index moves by the pads inserted at or before it.
  auto map = [&](uint64_t x) {
    uint64_t y = x;
    for (const Pad& p : pads)
      if (p.at <= x) y += p.count;
    return y / r;
  };
  const uint64_t headClusts = map(l.base0) * r;
  std::vector<uint8_t> head(headClusts * cb, 0xFF);
  std::memcpy(head.data(), l.head.data(), l.head.size());
  if ((head.size() - FAT_EA_HEADER_BYTES) / FAT_EA_PAGE_BYTES > FAT_EA_MAX_PAGES) {
    dprintf("EA handle table too large for the new cluster size\r\n");
    return done(KSERR_ILLEGAL_OPERATION);
  }
  rc = Remap(l, &head, map);
  if (rc != 0) return done(rc);

  // The new chain: the old clusters with the pads in place.
  std::vector<uint32_t> chain;
  std::vector<bool> padded;
  uint32_t added = 0;
  // Nothing of the old chain changes on disk before the FAT is written: a
  // failure puts the chain in memory back as it was.
  auto undo = [&](int status) {
    for (size_t i = 0; i < chain.size(); ++i)
      if (padded[i]) v->SetEntry(chain[i], FAT_ENTRY_FREE);
    for (size_t i = 0; i < l.chain.size(); ++i)
      v->SetEntry(l.chain[i], i + 1 < l.chain.size() ? l.chain[i + 1] : FAT_ENTRY_EOC_MARK);
    return done(status);
  };
  size_t next = 0;
  for (const auto& [from, to] : segs) {
    for (uint32_t i = from; i < to; ++i) {
      chain.push_back(l.chain[i]);
      padded.push_back(false);
    }
    if (next < pads.size() && pads[next].at == to) {
      for (uint32_t n = 0; n < pads[next].count; ++n) {
        const uint32_t c = v->SelectFreeClust(0);
        if (c == 0) return undo(KSERR_NO_DISK_SPACE);
        v->SetEntry(c, FAT_ENTRY_EOC_MARK);
        chain.push_back(c);
        padded.push_back(true);
        ++added;
      }
      ++next;
    }
  }
  dprintf("\nChangeEAClustBasis: %lu clusters inserted", static_cast<unsigned long>(added));
  if (uint64_t{chain.size()} * cb > UINT32_MAX) return undo(KSERR_ILLEGAL_OPERATION);
  // Record pads hold zeros; the header's are written with the table.
  std::vector<uint8_t> zero(cb, 0);
  for (size_t i = headClusts; i < chain.size(); ++i) {
    if (!padded[i]) continue;
    rc = ksFatWrite(handle, v->ClustToSect(chain[i]), zero.data(), oldSpc);
    if (rc != 0) return undo(rc);
  }
  rc = Commit(this, &l, chain, head, cb);
  if (rc != 0) return undo(rc);
  return done(0);
}

int FAT_VOLUME::ReclaimUnusedEAClusts(const char* name) {
  dprintf("\nFAT_VOLUME::ReclaimUnusedEAClusts ...");
  auto done = [](int rc) {
    dprintf("\nFAT_VOLUME::ReclaimUnusedEAClusts complete (ksRet == %lu)",
            static_cast<unsigned long>(static_cast<uint32_t>(rc)));
    return rc;
  };
  if (!name) return done(KSERR_BAD_ARGUMENT);
  if (!fatVars || !fatVars->fatTable) return done(KSERR_FAT_NOT_LOADED);
  FAT_VARS* v = fatVars;
  const uint32_t cb = uint32_t{v->bytesPerSect} * v->sectsPerClust;
  EaLayout l;
  int rc = LoadLayout(this, name, &l);
  if (rc != 0) return done(rc);

  // What each record needs, from its own list size; a record that does not
  // read as one keeps all it has.
  struct Cut {
    uint32_t from, to;
  };
  std::vector<Cut> cuts;
  std::vector<uint8_t> sect(v->bytesPerSect);
  for (size_t i = 0; i < l.starts.size(); ++i) {
    const uint32_t s = l.starts[i], alloc = l.SegmentEnd(i) - s;
    rc = ksFatRead(handle, v->ClustToSect(l.chain[s]), sect.data(), 1);
    if (rc != 0) return done(rc);
    const uint64_t list = get_le32(sect.data(), FAT_EA_REC_LIST_SIZE);
    if (sect[0] != 'E' || sect[1] != 'A' || list < 4) continue;
    const uint64_t need = (FAT_EA_REC_LIST_SIZE + list + cb - 1) / cb;
    if (need < alloc) cuts.push_back({s + static_cast<uint32_t>(need), s + alloc});
  }
  if (cuts.empty()) return done(0);
  auto map = [&](uint64_t x) {
    uint64_t y = x;
    for (const Cut& c : cuts) y -= std::min<uint64_t>(x > c.from ? x - c.from : 0, c.to - c.from);
    return y;
  };
  std::vector<uint8_t> head = l.head;
  rc = Remap(l, &head, map);
  if (rc != 0) return done(rc);
  std::vector<uint32_t> chain;
  std::vector<uint32_t> freed;
  size_t k = 0;
  for (uint32_t i = 0; i < l.chain.size(); ++i) {
    while (k < cuts.size() && cuts[k].to <= i) ++k;
    if (k < cuts.size() && i >= cuts[k].from) freed.push_back(l.chain[i]);
    else chain.push_back(l.chain[i]);
  }
  for (uint32_t c : freed) v->SetEntry(c, FAT_ENTRY_FREE);
  return done(Commit(this, &l, chain, head, cb));
}
