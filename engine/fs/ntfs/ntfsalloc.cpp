// Cluster allocation and run moves of NTFS_ATTRIBUTE: free clusters near the
// attribute's own runs, cluster copies that keep the bitmap honest, and the
// relocation of one run.
#include <algorithm>
#include <new>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/os/oslayer.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfsfrs.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/fs/ntfs/ntfsvol.h"

namespace {

bool Real(const RUN_TAG* r) { return r && r->lcn != NTFS_LCN_NEGATIVE && r->lcn != NTFS_LCN_SPARSE; }

struct Piece {
  uint32_t lcn, len;
};

// A free range narrowed until no forbidden region touches it: one step
// leaves a downward range clear of the first region only.  Each step
// shrinks the range or empties it, and the table is small.
void Narrow(const NTFS_VOLUME* v, uint32_t* start, uint32_t* end, int direction) {
  for (uint32_t i = 0; i < NTFS_FORBIDDEN_SLOTS && *start < *end && v->IsForbiddenRegion(*start, *end); ++i)
    v->SkipForbiddenRegion(start, end, direction);
}

}  // namespace

int NTFS_ATTRIBUTE::FindFreeClusts(uint32_t count, RUN_TAG* near, int contiguous, RUN_TAG** out) {
  *out = nullptr;
  NTFS_VOLUME* v = Vol();
  STATE_MAP* map = v->volBitmap;
  if (!map) return KSERR_NTFS_NO_BITMAP;
  const uint32_t limit = v->clusterLimit;
  std::vector<Piece> cand;
  bool tailKept = false;  // the range before the next run stays last
  auto freeFrom = [&](uint32_t s) -> uint32_t {
    if (s >= limit || !map->IsClear(s)) return 0;
    const uint32_t e = map->GetNextSet(s, limit);
    return (e == STATE_MAP_NONE ? limit : e) - s;
  };
  uint32_t need = count;
  try {
    if (near) {
      uint32_t a = 0, b = 0, c = 0;
      Piece pa{}, pb{}, pc{};
      if (Real(near)) {
        const uint64_t end = uint64_t{near->lcn} + near->len;
        if (end < limit) {
          const uint32_t f = freeFrom(static_cast<uint32_t>(end));
          if (f && !v->IsForbiddenRegion(static_cast<uint32_t>(end), static_cast<uint32_t>(end) + f)) {
            a = std::min(f, need);
            pa = {static_cast<uint32_t>(end), a};
          }
        }
      }
      if (a < need && Real(near->prev) && uint64_t{near->prev->lcn} + near->prev->len < limit) {
        const uint32_t s = near->prev->lcn + near->prev->len;
        const uint32_t f = freeFrom(s);
        if (f && !v->IsForbiddenRegion(s, s + f) && !(a && s == pa.lcn)) {
          b = f;
          pb = {s, f};
        }
      }
      if (a < need && Real(near->next) && near->next->lcn > 0) {
        const uint32_t e = near->next->lcn;
        if (e <= limit && map->IsClear(e - 1)) {
          const uint32_t last = map->GetPrevSet(e);
          const uint32_t s = last == STATE_MAP_NONE ? 0 : last + 1;
          if (s < e && !v->IsForbiddenRegion(s, e) && !(a && s <= pa.lcn + pa.len && pa.lcn < e) &&
              !(b && s < pb.lcn + pb.len && pb.lcn < e)) {
            c = e - s;
            pc = {s, c};
          }
        }
      }
      if (a >= need) {
        cand.push_back(pa);
        need = 0;
      } else if (!contiguous) {
        // Combine the three places so that they reach the count with the
        // fewest pieces, keeping each range's first clusters.
        if (b && b >= need) {
          cand.push_back({pb.lcn, need});
          need = 0;
        } else if (c && c >= need) {
          cand.push_back({pc.lcn, need});
          need = 0;
        } else if (a + b >= need) {
          if (a) cand.push_back(pa);
          cand.push_back({pb.lcn, need - a});
          need = 0;
        } else if (a + c >= need) {
          if (a) cand.push_back(pa);
          cand.push_back({pc.lcn, need - a});
          need = 0;
        } else if (b + c >= need) {
          cand.push_back(pb);
          cand.push_back({pc.lcn, need - b});
          need = 0;
        } else {
          if (a) cand.push_back(pa);
          if (b) cand.push_back(pb);
          if (c) {
            cand.push_back(pc);
            tailKept = true;
          }
          need -= a + b + c;
        }
      } else if (b >= need) {
        cand.push_back({pb.lcn, need});
        need = 0;
      } else if (c >= need) {
        cand.push_back({pc.lcn, need});
        need = 0;
      }
      for (const Piece& p : cand) map->SetRange(p.lcn, p.len);
    }
    auto take = [&](Piece p) {
      map->SetRange(p.lcn, p.len);
      if (tailKept)
        cand.insert(cand.end() - 1, p);
      else
        cand.push_back(p);
      need -= p.len;
    };
    // Upward from the middle, the middle cluster itself included.
    for (uint32_t u = limit / 2; need && u < limit;) {
      const uint32_t s = map->GetNextClear(u, limit);
      if (s == STATE_MAP_NONE) break;
      const uint32_t e0 = map->GetNextSet(s, limit);
      uint32_t start = s, end = e0 == STATE_MAP_NONE ? limit : e0;
      Narrow(v, &start, &end, 2);
      // Past what was taken, or behind the region that emptied the range.
      u = end;
      if (end <= start || (contiguous && end - start < need)) continue;
      take({start, std::min(end - start, need)});
    }
    // Downward from the middle.
    for (uint32_t t = limit / 2; need && t > 0;) {
      const uint32_t lastClear = map->GetPrevClear(t);
      if (lastClear == STATE_MAP_NONE) break;
      const uint32_t e = lastClear + 1;
      const uint32_t lastSet = map->GetPrevSet(e);
      uint32_t start = lastSet == STATE_MAP_NONE ? 0 : lastSet + 1, end = e;
      Narrow(v, &start, &end, 1);
      // Below what was taken, or below the region that emptied the range.
      t = start;
      if (end <= start || (contiguous && end - start < need)) continue;
      const uint32_t n = std::min(end - start, need);
      take({end - n, n});
    }
  } catch (const std::bad_alloc&) {
    for (const Piece& p : cand) map->ClearRange(p.lcn, p.len);
    return KSERR_NO_MEMORY;
  }
  for (const Piece& p : cand) map->ClearRange(p.lcn, p.len);
  if (need) return KSERR_NTFS_PARTITION_FULL;
  RUN_TAG* list = nullptr;
  RUN_TAG* tail = nullptr;
  for (const Piece& p : cand) {
    if (ntfsInsertRun(&list, tail, p.lcn, p.len, RUN_AFTER) != 0) {
      ntfsDestroyList(&list);
      return KSERR_NO_MEMORY;
    }
    tail = tail ? tail->next : list;
  }
  *out = list;
  return 0;
}

int NTFS_ATTRIBUTE::MoveChunked(uint32_t from, uint32_t to, uint32_t count, uint32_t chunk) {
  NTFS_VOLUME* v = Vol();
  const uint32_t spc = v->sectsPerClust;
  // Every byte of the buffer is read before it is written out: it needs no
  // clearing, and one buffer serves every run of the volume's moves.
  const uint64_t want = uint64_t{chunk} * v->clusterSize;
  if (v->moveBufBytes < want) {
    const uint64_t bound = std::max<uint64_t>(want, ksQueryCoreOpt() / v->clusterSize * v->clusterSize);
    v->moveBuf.reset();
    v->moveBufBytes = 0;
    v->moveBuf.reset(new (std::nothrow) uint8_t[static_cast<size_t>(bound)]);
    if (!v->moveBuf) return KSERR_NO_MEMORY;
    v->moveBufBytes = static_cast<size_t>(bound);
  }
  uint8_t* const buf = v->moveBuf.get();
  v->InvalidateClusters(to, count);
  const bool backwards = to > from && to < uint64_t{from} + count && count > chunk;
  if (backwards) chunk = std::min(chunk, to - from);
  uint32_t done = 0;
  while (done < count) {
    const uint32_t n = std::min(chunk, count - done);
    const uint32_t ofs = backwards ? count - done - n : done;
    int rc = ksLogRead(v->handle, (from + ofs) * spc, buf, n * spc);
    if (rc == 0) rc = ksLogWrite(v->handle, (to + ofs) * spc, buf, n * spc);
    if (rc) return rc;
    done += n;
  }
  return 0;
}

int NTFS_ATTRIBUTE::MoveClusts(uint32_t from, uint32_t to, uint32_t count) {
  NTFS_VOLUME* v = Vol();
  if (!v->volBitmap) return KSERR_NTFS_NO_BITMAP;
  const uint64_t chunk64 = std::min<uint64_t>(ksQueryCoreOpt() / v->clusterSize, count);
  if (chunk64 == 0) return KSERR_NO_MEMORY;
  if (uint64_t{from} + count > v->totalClusters || uint64_t{to} + count > v->totalClusters)
    return KSERR_NTFS_CLUSTER_BEYOND_END;
  flags |= ATTR_F_RUNS_CHANGED;
  v->flags |= NTFS_VOL_BITMAP_CHANGED;
  // The target is claimed first; the source stays claimed until the records
  // naming the new place are written (the caller frees it then), so no other
  // allocation can take clusters that still hold the only copy.
  std::vector<bool> wasSet;
  try {
    wasSet.resize(count);
  } catch (const std::bad_alloc&) {
    return KSERR_NO_MEMORY;
  }
  for (uint32_t i = 0; i < count; ++i) wasSet[i] = v->volBitmap->IsSet(to + i);
  v->volBitmap->SetRange(to, count);
  const int rc = MoveChunked(from, to, count, static_cast<uint32_t>(chunk64));
  if (rc) {
    // A failed copy leaves the data at the source: the target goes back to
    // what it was, so bitmap and runs agree.
    for (uint32_t i = 0; i < count; ++i)
      if (!wasSet[i]) v->volBitmap->Clear(to + i);
  }
  return rc;
}

int NTFS_ATTRIBUTE::MoveRun(RUN_TAG* run, uint32_t offset) {
  NTFS_VOLUME* v = Vol();
  if (!v->volBitmap) return KSERR_NTFS_NO_BITMAP;
  flags |= ATTR_F_RUNS_CHANGED;
  if (offset) {
    if (offset >= run->len) return KSERR_BAD_ARGUMENT;
    if (ntfsInsertRun(&runs, run, run->lcn + offset, run->len - offset, RUN_AFTER)) return KSERR_NO_MEMORY;
    run->len = offset;
    run = run->next;
  }
  RUN_TAG* found = nullptr;
  int rc = FindFreeClusts(run->len, run, 1, &found);
  if (rc == 0) {
    const uint32_t n = found->lcn;
    ntfsDestroyList(&found);
    const uint32_t oldLcn = run->lcn, len = run->len;
    rc = MoveClusts(oldLcn, n, len);
    if (rc) return rc;
    // The old place stays claimed until the record naming the new one is
    // written (ReleaseMovedFrom after the record's write).
    movedFrom.push_back({oldLcn, len});
    RUN_TAG* prev = run->prev;
    RUN_TAG* next = run->next;
    if (Real(prev) && uint64_t{prev->lcn} + prev->len == n) {
      prev->len += len;
      prev->next = next;
      if (next) next->prev = prev;
      delete run;
    } else if (Real(next) && uint64_t{n} + len == next->lcn) {
      next->lcn = n;
      next->len += len;
      next->prev = prev;
      if (prev)
        prev->next = next;
      else
        runs = next;
      delete run;
    } else {
      run->lcn = n;
    }
    return 0;
  }
  if (rc != KSERR_NTFS_PARTITION_FULL) return rc;
  // No single place: move piece by piece out of the forbidden regions.
  RUN_TAG* pieces[10];
  uint32_t count = 0;
  RUN_TAG* cur = run;
  for (uint32_t i = 0; i < v->forbiddenCount && count < 10 && cur; ++i) {
    const uint64_t fs = v->forbidden[i].start, fe = fs + v->forbidden[i].count;
    if (fs == fe) continue;
    const uint64_t ps = cur->lcn, pe = ps + cur->len;
    if (ps >= fs && ps < fe) {
      if (pe > fe) {
        if (ntfsInsertRun(&runs, cur, static_cast<uint32_t>(fe), static_cast<uint32_t>(pe - fe), RUN_AFTER))
          return KSERR_NO_MEMORY;
        cur->len = static_cast<uint32_t>(fe - ps);
        pieces[count++] = cur;
        cur = cur->next;
      } else {
        pieces[count++] = cur;
        break;
      }
    } else if (fs > ps && fs < pe) {
      if (ntfsInsertRun(&runs, cur, static_cast<uint32_t>(fs), static_cast<uint32_t>(pe - fs), RUN_AFTER))
        return KSERR_NO_MEMORY;
      cur->len = static_cast<uint32_t>(fs - ps);
      if (fe >= pe) {
        pieces[count++] = cur->next;
        break;
      }
      RUN_TAG* mid = cur->next;
      if (ntfsInsertRun(&runs, mid, static_cast<uint32_t>(fe), static_cast<uint32_t>(pe - fe), RUN_AFTER))
        return KSERR_NO_MEMORY;
      mid->len = static_cast<uint32_t>(fe - fs);
      pieces[count++] = mid;
      cur = mid->next;
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    RUN_TAG* x = pieces[i];
    RUN_TAG* list = nullptr;
    rc = FindFreeClusts(x->len, x, 0, &list);
    if (rc) return rc;
    for (RUN_TAG* y = list; y; y = y->next) {
      rc = MoveClusts(x->lcn, y->lcn, y->len);
      if (rc) {
        ntfsDestroyList(&list);
        return rc;
      }
      movedFrom.push_back({x->lcn, y->len});
      if (ntfsInsertRun(&runs, x, y->lcn, y->len, RUN_BEFORE)) {
        ntfsDestroyList(&list);
        return KSERR_NO_MEMORY;
      }
      x->lcn += y->len;
      x->len -= y->len;
    }
    ntfsDestroyList(&list);
    if (x->len) return KSERR_NTFS_RUN_NOT_PLACED;
    if (x->prev) x->prev->next = x->next;
    if (x->next) x->next->prev = x->prev;
    if (runs == x) runs = x->next;
    delete x;
  }
  return 0;
}

void NTFS_ATTRIBUTE::ReleaseMovedFrom() {
  NTFS_VOLUME* v = Vol();
  if (!v->volBitmap) return;
  for (const auto& [lcn, len] : movedFrom) v->volBitmap->ClearRange(lcn, len);
  if (!movedFrom.empty()) v->flags |= NTFS_VOL_BITMAP_CHANGED;
  movedFrom.clear();
}
