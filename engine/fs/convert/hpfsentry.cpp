// FAT entries to HPFS entries.
#include "engine/fs/convert/hpfsentry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/convert/fat2hpfs.h"
#include "engine/fs/fat/fatea.h"
#include "engine/fs/hpfs/hpfsalloc.h"
#include "engine/fs/hpfs/hpfsassign.h"
#include "engine/fs/hpfs/hpfsdisk.h"
#include "engine/fs/hpfs/hpfsvol.h"
#include "engine/fs/hpfs/hpfswrite.h"

namespace {

// Builds the HPFS fnode and directory entry for one FAT entry at a time and inserts the entry into
// the parent directory's B-tree of DIRBLKs. HpfsEntryInit must run first, and a directory must be
// converted before its contents, because the parent is looked up in the map from FAT start
// clusters to fnodes. File data is not copied: MapChain turns the cluster chain into extents and
// BuildAllocation stores them in the fnode or in a tree of ALSECs. Lookups start from the shared
// current directory, which a split of its top DIRBLK keeps up to date. Structures are read and
// written through the sector cache.
constexpr uint32_t kMaxName = 255;
constexpr uint32_t kMaxTreeDepth = 32;
// Leaves take 12 bytes and nodes 8, so the same space holds 8 or 12 of them in the fnode (96
// bytes) and 40 or 60 in an ALSEC (480 bytes).
constexpr uint32_t kFnodeLeaves = 8, kFnodeNodes = 12, kAlsecLeaves = 40, kAlsecNodes = 60;
constexpr uint8_t ATTR_RO = 0x01, ATTR_HIDDEN = 0x02, ATTR_SYSTEM = 0x04, ATTR_DIR = 0x10;

// The fnode and its top DIRBLK must change together, since HpfsFindFile starts from the DIRBLK and
// new fnodes take the fnode as their parent.
struct CurrentDir {
  std::string path;       // empty: not known by path
  uint32_t fnode = 0;
  uint32_t topDirblk = 0;  // 0: none
};
CurrentDir g_cur;
uint32_t g_root = 0;
// Each FAT directory (by start cluster, 0 the root) and the fnode it became:
// renamed directories keep their children.
std::unordered_map<uint32_t, uint32_t> g_dirs;

// Both lookup and insertion order depend on this folding; changing it would make names in DIRBLKs
// already written unfindable.
uint8_t Upper(uint8_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 32);
  if (c >= 0x80) return CodePage0[c - 0x80];
  return c;
}

// <0, 0, >0 as the name sorts before, equal to, after the entry's name.
int CompareName(const uint8_t* a, uint32_t an, const uint8_t* b, uint32_t bn) {
  const uint32_t n = std::min(an, bn);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t x = Upper(a[i]), y = Upper(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // With an equal prefix the shorter name sorts first: AB comes before ABC.
  return an == bn ? 0 : (an < bn ? -1 : 1);
}

// The offset of the first free byte includes the header, so it is also the size in use.
uint32_t Used(const uint8_t* db) { return get_le32(db, DB_FREE_OFFSET); }
uint16_t Len(const uint8_t* e) { return get_le16(e, DE_LENGTH); }
// The down pointer is the last 4 bytes of an entry and is meaningful only when DEF_DOWN is set.
uint32_t Down(const uint8_t* e) { return get_le32(e, Len(e) - 4); }

// A DIRBLK as read must hold together before it is walked.
bool DirblkSound(const uint8_t* db, uint32_t lsn) {
  if (get_le32(db, 0) != DIRBLK_SIG || get_le32(db, DB_SELF) != lsn) return false;
  const uint32_t used = Used(db);
  if (used < DB_ENTRIES + DE_MIN_LENGTH || used > HPFS_DIRBLK_BYTES) return false;
  // The minimum length guarantees progress and the bounds keep each entry and its name inside the
  // used part. The end entry must finish exactly at the used size; a block without one is refused.
  for (uint32_t at = DB_ENTRIES; at < used;) {
    const uint8_t* e = db + at;
    const uint32_t len = Len(e);
    if (len < DE_MIN_LENGTH || at + len > used || DE_NAME + uint32_t{e[DE_NAME_LEN]} > len) return false;
    if (e[DE_FLAGS] & DEF_END) return at + len == used;
    at += len;
  }
  return false;
}

int ReadDirblk(uint32_t lsn, uint8_t* db) {
  if (int rc = SmallCacheRead(lsn, db, HPFS_DIRBLK_SECTS)) return rc;
  return DirblkSound(db, lsn) ? 0 : KSERR_HPFS_DIRBLK_CORRUPT;
}

// The target is the sector the image itself names, so DB_SELF must be right before the call.
int WriteDirblk(const uint8_t* db) { return SmallCacheWrite(get_le32(db, DB_SELF), db, HPFS_DIRBLK_SECTS); }

int ReadFnode(uint32_t lsn, uint8_t* fn) {
  if (int rc = SmallCacheRead(lsn, fn, 1)) return rc;
  return get_le32(fn, 0) == FNODE_SIG ? 0 : KSERR_HPFS_DIRBLK_CORRUPT;
}

int SetCurrentByFnode(uint32_t fnodeLsn) {
  // A zero topDirblk forces the fnode to be read even when it is already the current one.
  if (g_cur.fnode == fnodeLsn && g_cur.topDirblk) return 0;
  uint8_t fn[HPFS_SECT];
  if (int rc = ReadFnode(fnodeLsn, fn)) return rc;
  g_cur.fnode = fnodeLsn;
  g_cur.topDirblk = get_le32(fn, FN_DIR_TOP_DIRBLK);
  // The directory was reached by fnode, so an old path must not let HpfsChDir take its shortcut.
  g_cur.path.clear();
  return 0;
}

// Every DIRBLK that `db` points down to gets `db` as its parent.
int ReparentChildren(const uint8_t* db) {
  const uint32_t self = get_le32(db, DB_SELF);
  std::vector<uint8_t> child(HPFS_DIRBLK_BYTES);
  for (uint32_t at = DB_ENTRIES; at < Used(db);) {
    const uint8_t* e = db + at;
    // The pointer is followed before the end test because the end entry can point down as well.
    if (e[DE_FLAGS] & DEF_DOWN) {
      const uint32_t lsn = Down(e);
      if (int rc = ReadDirblk(lsn, child.data())) return rc;
      put_le32(child.data(), DB_PARENT, self);
      if (int rc = WriteDirblk(child.data())) return rc;
    }
    if (e[DE_FLAGS] & DEF_END) break;
    at += Len(e);
  }
  return 0;
}

// Makes `e` (without a down pointer of its own, or with one replaced) point
// down to `lsn`.
std::vector<uint8_t> WithDown(const uint8_t* e, uint32_t lsn) {
  std::vector<uint8_t> out(e, e + Len(e));
  // An entry without a pointer grows by 4 bytes, for example from 40 to 44; one that has a pointer
  // keeps its length and only the target changes.
  if (!(e[DE_FLAGS] & DEF_DOWN)) {
    out.resize(out.size() + 4);
    put_le16(out.data(), DE_LENGTH, static_cast<uint16_t>(out.size()));
    out[DE_FLAGS] |= DEF_DOWN;
  }
  put_le32(out.data(), out.size() - 4, lsn);
  return out;
}

void EndEntry(uint8_t* at, bool down, uint32_t downLsn) {
  std::memset(at, 0, down ? 36 : 32);
  put_le16(at, DE_LENGTH, down ? 36 : 32);
  at[DE_FLAGS] = static_cast<uint8_t>(DEF_END | (down ? DEF_DOWN : 0));
  at[DE_NAME_LEN] = 1;
  at[DE_NAME] = 0xFF;
  if (down) put_le32(at, 32, downLsn);
}

// The caller must have made sure that the entry fits and that `pos` is an entry boundary.
void InsertAt(uint8_t* db, uint32_t pos, const uint8_t* entry, uint32_t len) {
  const uint32_t used = Used(db);
  std::memmove(db + pos + len, db + pos, used - pos);
  std::memcpy(db + pos, entry, len);
  put_le32(db, DB_FREE_OFFSET, used + len);
  // Adding 2 leaves bit 0 alone, which marks the top DIRBLK.
  put_le32(db, DB_CHANGE, get_le32(db, DB_CHANGE) + 2);
}

int SplitDepth(uint8_t* db, uint32_t* pos, uint32_t depth);

// A split may leave `db` holding the new right-hand block, with `pos` adjusted to it. The final
// write therefore goes to whichever block the entry belongs in, and up to three splits are tried
// before giving up.
int InsertDepth(const uint8_t* entry, uint8_t* db, uint32_t pos, uint32_t depth) {
  const uint32_t len = Len(entry);
  for (int guard = 0; Used(db) + len > HPFS_DIRBLK_BYTES; ++guard) {
    if (guard > 2) return KSERR_HPFS_DIRBLK_CORRUPT;
    if (int rc = SplitDepth(db, &pos, depth + 1)) return rc;
  }
  InsertAt(db, pos, entry, len);
  return WriteDirblk(db);
}

// Splits D around a middle entry M: D keeps what sorts before M, a new block N takes what sorts
// after, and M moves up into the parent. A top block first gets a new top above it, so the tree
// grows at the root. On return `db` and `pos` describe the half in which the caller's position now
// lies.
int SplitDepth(uint8_t* db, uint32_t* pos, uint32_t depth) {
  if (depth > kMaxTreeDepth) return KSERR_HPFS_DIRBLK_CORRUPT;
  const uint32_t dLsn = get_le32(db, DB_SELF);
  const bool top = get_le32(db, DB_CHANGE) & 1;
  // The special first entry belongs to the top DIRBLK: a top that splits
  // hands it to the new top.
  std::vector<uint8_t> special;
  if (top && (db[DB_ENTRIES + DE_FLAGS] & DEF_SPECIAL) && !(db[DB_ENTRIES + DE_FLAGS] & DEF_DOWN)) {
    const uint32_t slen = Len(db + DB_ENTRIES);
    special.assign(db + DB_ENTRIES, db + DB_ENTRIES + slen);
    const uint32_t used = Used(db);
    std::memmove(db + DB_ENTRIES, db + DB_ENTRIES + slen, used - DB_ENTRIES - slen);
    std::memset(db + used - slen, 0, slen);
    put_le32(db, DB_FREE_OFFSET, used - slen);
    // Taking out the special entry shifts everything behind it, so a position past it moves back
    // by the same length.
    if (*pos >= DB_ENTRIES + slen) *pos -= slen;
  }
  uint32_t nLsn = 0;
  if (int rc = HpfsAssignDirblk(&nLsn)) return rc;
  // The middle entry: the first to end at or beyond byte 1024.
  uint32_t m = DB_ENTRIES;
  while (m + Len(db + m) < 1024 && !(db[m + DE_FLAGS] & DEF_END)) m += Len(db + m);
  if (db[m + DE_FLAGS] & DEF_END) return KSERR_HPFS_DIRBLK_CORRUPT;
  const std::vector<uint8_t> mid(db + m, db + m + Len(db + m));
  // In the parent M points down to D, because everything left in D sorts before M.
  const std::vector<uint8_t> up = WithDown(mid.data(), dLsn);
  uint32_t parentLsn = 0;

  if (top) {
    // In a top DIRBLK the parent field holds the fnode's sector, not another DIRBLK.
    const uint32_t fnLsn = get_le32(db, DB_PARENT);
    uint8_t fn[HPFS_SECT];
    if (int rc = ReadFnode(fnLsn, fn)) return rc;
    uint32_t tLsn = 0;
    if (int rc = HpfsAssignDirblk(&tLsn)) return rc;
    std::vector<uint8_t> t(HPFS_DIRBLK_BYTES, 0);
    put_le32(t.data(), 0, DIRBLK_SIG);
    put_le32(t.data(), DB_CHANGE, 1);
    put_le32(t.data(), DB_PARENT, fnLsn);
    put_le32(t.data(), DB_SELF, tLsn);
    size_t at = DB_ENTRIES;
    std::memcpy(t.data() + at, special.data(), special.size());
    at += special.size();
    std::memcpy(t.data() + at, up.data(), up.size());
    at += up.size();
    // The new top's end entry points to N, which holds all names after M.
    EndEntry(t.data() + at, true, nLsn);
    put_le32(t.data(), DB_FREE_OFFSET, static_cast<uint32_t>(at + 36));
    if (int rc = WriteDirblk(t.data())) return rc;
    put_le32(fn, FN_DIR_TOP_DIRBLK, tLsn);
    if (int rc = SmallCacheWrite(fnLsn, fn, 1)) return rc;
    // Without this, later lookups in the current directory would start in D and miss M and
    // everything in N.
    if (g_cur.fnode == fnLsn) g_cur.topDirblk = tLsn;
    put_le32(db, DB_CHANGE, get_le32(db, DB_CHANGE) & ~1u);
    put_le32(db, DB_PARENT, tLsn);
    parentLsn = tLsn;
  } else {
    std::vector<uint8_t> p(HPFS_DIRBLK_BYTES);
    if (int rc = ReadDirblk(get_le32(db, DB_PARENT), p.data())) return rc;
    // The reference is found by its target sector, not by a remembered offset, so the search still
    // works after the parent itself was split.
    auto findRef = [&](uint32_t* q) {
      for (uint32_t at = DB_ENTRIES; at < Used(p.data());) {
        const uint8_t* e = p.data() + at;
        if ((e[DE_FLAGS] & DEF_DOWN) && Down(e) == dLsn) {
          *q = at;
          return true;
        }
        if (e[DE_FLAGS] & DEF_END) break;
        at += Len(e);
      }
      return false;
    };
    uint32_t q = 0;
    if (!findRef(&q)) return KSERR_HPFS_DIRBLK_CORRUPT;
    if (Used(p.data()) + up.size() > HPFS_DIRBLK_BYTES) {
      // This may swap `p` for the parent's right half. If the referring entry was itself the
      // parent's middle, its pointer to D has moved to the left half's end entry, so the search is
      // repeated.
      if (int rc = SplitDepth(p.data(), &q, depth + 1)) return rc;
      if (!findRef(&q)) return KSERR_HPFS_DIRBLK_CORRUPT;
    }
    // The old reference is redirected to N before M is inserted in front of it, since the
    // insertion shifts it. If parent entry P led to D and M is F, the parent then reads F to D, P
    // to N.
    put_le32(p.data(), q + Len(p.data() + q) - 4, nLsn);
    InsertAt(p.data(), q, up.data(), static_cast<uint32_t>(up.size()));
    if (int rc = WriteDirblk(p.data())) return rc;
    // Taken from `p` because a split of the parent may have left another block there.
    parentLsn = get_le32(p.data(), DB_SELF);
    put_le32(db, DB_PARENT, parentLsn);
  }

  // N takes the entries after M.
  const uint32_t used = Used(db);
  const uint32_t after = m + static_cast<uint32_t>(mid.size());
  std::vector<uint8_t> n(HPFS_DIRBLK_BYTES, 0);
  put_le32(n.data(), 0, DIRBLK_SIG);
  put_le32(n.data(), DB_CHANGE, 2);
  put_le32(n.data(), DB_PARENT, parentLsn);
  put_le32(n.data(), DB_SELF, nLsn);
  // The copy includes D's end entry, which becomes N's, and must happen before the tail of D is
  // cleared below.
  std::memcpy(n.data() + DB_ENTRIES, db + after, used - after);
  put_le32(n.data(), DB_FREE_OFFSET, DB_ENTRIES + used - after);
  // D keeps the entries before M; M's place becomes its end entry.
  const bool down = mid[DE_FLAGS] & DEF_DOWN;
  // If M had a subtree, its names sort before M and after D's last remaining entry, so the new end
  // entry takes over that pointer.
  EndEntry(db + m, down, down ? Down(mid.data()) : 0);
  const uint32_t dUsed = m + (down ? 36 : 32);
  std::memset(db + dUsed, 0, HPFS_DIRBLK_BYTES - dUsed);
  put_le32(db, DB_FREE_OFFSET, dUsed);
  if (int rc = WriteDirblk(db)) return rc;
  if (int rc = WriteDirblk(n.data())) return rc;
  // Subtrees that moved to N still name D as their parent until this runs.
  if (int rc = ReparentChildren(n.data())) return rc;
  // A position equal to `m` stays in D, as the new name sorts before M. With M at 1000 and 40
  // bytes long, position 1200 becomes the first entry's offset plus 160 in N.
  if (*pos > m) {
    *pos = DB_ENTRIES + (*pos - after);
    std::memcpy(db, n.data(), HPFS_DIRBLK_BYTES);
  }
  return 0;
}

uint32_t Sects(uint64_t bytes) { return static_cast<uint32_t>((bytes + HPFS_SECT - 1) / HPFS_SECT); }

// The allocation of a file's data from its chain: leaves in file order.
struct Leaf {
  // First sector within the file, length in sectors, and first sector on the volume.
  uint32_t logical, count, lsn;
};

// Turns each contiguous cluster run into one leaf, stopping when the file size is covered or the
// chain ends. With 4 sectors per cluster, a 5000-byte file in clusters 5, 6 and 7 needs 10 of its
// 12 sectors: it gets one leaf of 10, and the last 2 go to UnallocBits.
int MapChain(sFATVARS* fv, uint32_t first, uint32_t size, std::vector<Leaf>* leaves) {
  const uint32_t spc = fv->SectsPerClust();
  const uint32_t sectsOnVol = HpfsVars.SectsOnVol();
  uint32_t remaining = Sects(size);
  uint32_t logical = 0;
  uint32_t c = first;
  for (uint32_t steps = 0; c >= 2 && c <= fv->lastClust && remaining > 0; ++steps) {
    // `steps` counts clusters, including the `len - 1` added below, so a chain that visits more
    // clusters than the volume has is taken as looping.
    if (steps > fv->lastClust) return KSERR_FAT_BAD_ENTRIES;
    uint32_t next = 0, len = 0;
    if (HpfsCountClustRun(fv, c, &next, &len, 1) != 1) break;
    // Releasing overwrites the FAT entries, so it must follow the count, which has already fetched
    // the next run's start.
    ReleaseFromFat(fv, c, len);
    const uint32_t lsn = fv->ClustSect(c);
    uint32_t sects = len * spc;
    if (remaining < sects) {
      UnallocBits(0, lsn + remaining, sects - remaining);
      sects = remaining;
    }
    if (uint64_t{lsn} + sects > sectsOnVol) return KSERR_NO_DISK_SPACE;
    AllocBits(lsn, sects);
    leaves->push_back({logical, sects, lsn});
    logical += sects;
    remaining -= sects;
    steps += len - 1;
    c = next;
  }
  return 0;
}

// Writes the allocation tree of `leaves` and fills the fnode's block.
int BuildAllocation(uint8_t* fn, uint32_t fnLsn, const std::vector<Leaf>& leaves) {
  uint8_t* ab = fn + FN_ALBLK;
  if (leaves.size() <= kFnodeLeaves) {
    ab[AB_FLAGS] = 0;
    ab[AB_USED] = static_cast<uint8_t>(leaves.size());
    ab[AB_FREE] = static_cast<uint8_t>(kFnodeLeaves - leaves.size());
    put_le16(ab, AB_FREE_OFFSET, static_cast<uint16_t>(AB_ENTRIES + LEAF_BYTES * leaves.size()));
    // A file without data has its first slot marked unused instead of mapping sector 0.
    if (leaves.empty()) put_le32(ab, AB_ENTRIES, 0xFFFFFFFFu);
    for (size_t i = 0; i < leaves.size(); ++i) {
      put_le32(ab, AB_ENTRIES + LEAF_BYTES * i, leaves[i].logical);
      put_le32(ab, AB_ENTRIES + LEAF_BYTES * i + 4, leaves[i].count);
      put_le32(ab, AB_ENTRIES + LEAF_BYTES * i + 8, leaves[i].lsn);
    }
    return 0;
  }
  // Bottom up: leaf ALSECs of 40, then node ALSECs of 60, until the fnode's
  // 12 node slots hold the level.
  struct Block {
    // Images stay in memory because a block's parent sector is known only once the level above has
    // been assigned.
    std::vector<uint8_t> img;
    uint32_t lsn;
    uint32_t end;  // logical sector after what it maps
  };
  std::vector<std::vector<Block>> levels;
  std::vector<Block> cur;
  for (size_t i = 0; i < leaves.size(); i += kAlsecLeaves) {
    Block b{std::vector<uint8_t>(HPFS_SECT, 0), 0, 0};
    if (HpfsAssignSect(&b.lsn, 1, HPFS_ASSIGN_DOWN | HPFS_ASSIGN_MARK) != 0 || b.lsn == 0) return KSERR_NO_DISK_SPACE;
    uint8_t* a = b.img.data();
    put_le32(a, 0, ALSEC_SIG);
    put_le32(a, AS_SELF, b.lsn);
    const size_t n = std::min<size_t>(kAlsecLeaves, leaves.size() - i);
    uint8_t* h = a + AS_ALBLK;
    h[AB_USED] = static_cast<uint8_t>(n);
    h[AB_FREE] = static_cast<uint8_t>(kAlsecLeaves - n);
    put_le16(h, AB_FREE_OFFSET, static_cast<uint16_t>(AB_ENTRIES + LEAF_BYTES * n));
    for (size_t k = 0; k < n; ++k) {
      const Leaf& l = leaves[i + k];
      put_le32(h, AB_ENTRIES + LEAF_BYTES * k, l.logical);
      put_le32(h, AB_ENTRIES + LEAF_BYTES * k + 4, l.count);
      put_le32(h, AB_ENTRIES + LEAF_BYTES * k + 8, l.lsn);
      b.end = l.logical + l.count;
    }
    cur.push_back(std::move(b));
  }
  // Each node's key is the logical sector just past what its child maps, and the last is
  // open-ended: children ending at 4000 and 9000 get keys 4000 and 0xFFFFFFFF.
  auto fillNodes = [](uint8_t* h, const std::vector<Block>& kids, size_t from, size_t n, uint32_t cap) {
    h[AB_FLAGS] |= ABF_NODE;
    h[AB_USED] = static_cast<uint8_t>(n);
    h[AB_FREE] = static_cast<uint8_t>(cap - n);
    put_le16(h, AB_FREE_OFFSET, static_cast<uint16_t>(AB_ENTRIES + NODE_BYTES * n));
    for (size_t k = 0; k < n; ++k) {
      put_le32(h, AB_ENTRIES + NODE_BYTES * k, k + 1 == n ? 0xFFFFFFFFu : kids[from + k].end);
      put_le32(h, AB_ENTRIES + NODE_BYTES * k + 4, kids[from + k].lsn);
    }
  };
  while (cur.size() > kFnodeNodes) {
    std::vector<Block> up;
    for (size_t i = 0; i < cur.size(); i += kAlsecNodes) {
      Block b{std::vector<uint8_t>(HPFS_SECT, 0), 0, 0};
      if (HpfsAssignSect(&b.lsn, 1, HPFS_ASSIGN_DOWN | HPFS_ASSIGN_MARK) != 0 || b.lsn == 0)
        return KSERR_NO_DISK_SPACE;
      put_le32(b.img.data(), 0, ALSEC_SIG);
      put_le32(b.img.data(), AS_SELF, b.lsn);
      const size_t n = std::min<size_t>(kAlsecNodes, cur.size() - i);
      fillNodes(b.img.data() + AS_ALBLK, cur, i, n, kAlsecNodes);
      for (size_t k = 0; k < n; ++k) put_le32(cur[i + k].img.data(), AS_PARENT, b.lsn);
      b.end = cur[i + n - 1].end;
      up.push_back(std::move(b));
    }
    levels.push_back(std::move(cur));
    cur = std::move(up);
  }
  for (Block& b : cur) {
    // The highest level has the fnode as its parent, and the flag says that this sector is an
    // fnode, not an ALSEC.
    put_le32(b.img.data(), AS_PARENT, fnLsn);
    b.img[AS_ALBLK + AB_FLAGS] |= ABF_FNODE_PARENT;
  }
  ab[AB_FLAGS] = 0;
  std::memset(ab + AB_ENTRIES, 0, 96);
  fillNodes(ab, cur, 0, cur.size(), kFnodeNodes);
  levels.push_back(std::move(cur));
  // Writing waits until here because only now has every block its parent and flags.
  for (const auto& level : levels)
    for (const Block& b : level)
      if (int rc = SmallCacheWrite(b.lsn, b.img.data(), 1)) return rc;
  return 0;
}

// The "!n" suffix for a clashing name: raises a present one, else adds "!1"
// before the extension; the base is shortened so the name stays within 255.
int NextName(std::string* name) {
  // The first dot after the first character starts the extension, so A.B.C becomes A!1.B.C and a
  // leading dot stays in the base.
  const size_t dot = name->find('.', 1);
  std::string base = dot == std::string::npos ? *name : name->substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name->substr(dot);
  uint32_t num = 1;
  const size_t bang = base.rfind('!');
  // Only one or two digits after the last exclamation mark count as a suffix: README!1.TXT becomes
  // README!2.TXT, but A!100 becomes A!100!1.
  if (bang != std::string::npos && base.size() - bang >= 2 && base.size() - bang <= 3 &&
      std::all_of(base.begin() + static_cast<std::ptrdiff_t>(bang) + 1, base.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    num = ConvertNum(base.c_str() + bang + 1) + 1;
    if (num > 99) return KSERR_NAME_EXISTS;
    base.resize(bang);
  }
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "!%u", num);
  // A 255-character name without a dot keeps 253 characters before !1 and 252 before !10.
  const size_t room = kMaxName - std::min<size_t>(kMaxName, ext.size() + std::strlen(suffix));
  if (base.size() > room) base.resize(room);
  if (base.empty()) return KSERR_NAME_EXISTS;
  *name = base + suffix + ext;
  return 0;
}

}  // namespace

void HpfsEntryInit(uint32_t rootFnode) {
  g_root = rootFnode;
  g_dirs.clear();
  // Start cluster 0 stands for the root, so entries of the root directory find their parent like
  // those of other directories.
  g_dirs[0] = rootFnode;
  g_cur = CurrentDir{};
}

void HpfsEntryUnInit() {
  g_dirs.clear();
  g_cur = CurrentDir{};
}

// Counts up to maxRuns contiguous runs. For the chain 5, 6, 7, 20 a limit of 1 returns 1 with
// length 3 and next 20; a larger limit returns 2 with length 1 and next 0, the end of the chain.
uint32_t HpfsCountClustRun(const sFATVARS* fv, uint32_t first, uint32_t* next, uint32_t* lastLen, uint32_t maxRuns) {
  *next = 0;
  *lastLen = 0;
  if (first == 0) return 0;
  uint32_t runs = 0, c = first;
  while (runs < maxRuns && c >= 2 && c <= fv->lastClust) {
    uint32_t len = 1;
    for (; len <= fv->lastClust; ++len) {
      const uint32_t n = fv->Entry(c);
      // Values from FV_BAD up all become 0xFFFF, which ends the run and is reported as next 0.
      const uint32_t v = n >= FV_BAD ? 0xFFFF : n;
      if (v != c + 1) {
        c = v;
        break;
      }
      c = v;
    }
    ++runs;
    *lastLen = len;
    *next = c >= 0xFFF7 ? 0 : c;
  }
  return runs;
}

void ReleaseFromFat(sFATVARS* fv, uint32_t first, uint32_t count) {
  // The end is computed in 64 bits so that it cannot wrap, and clusters beyond the table are
  // ignored.
  for (uint64_t c = first; c < uint64_t{first} + count && c < fv->fat.size(); ++c) fv->fat[c] = FV_RELEASED;
}

// A null path only forgets the current directory. Other paths are walked from the root one
// component at a time, doubled backslashes being skipped, and repeating the current path in any
// letter case costs no reads.
int HpfsChDir(const char* path) {
  if (!path) {
    g_cur = CurrentDir{};
    return 0;
  }
  if (path[0] != '\\') return KSERR_PATH_INVALID;
  if (!g_cur.path.empty() && g_cur.topDirblk && strcasecmp(g_cur.path.c_str(), path) == 0) return 0;
  g_cur = CurrentDir{};
  int rc = SetCurrentByFnode(g_root);
  std::vector<uint8_t> db(HPFS_DIRBLK_BYTES);
  std::string walked = "\\";
  for (const char* p = path + 1; rc == 0 && *p;) {
    const char* end = std::strchr(p, '\\');
    const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (n > 0) {
      uint32_t lsn = 0, pos = 0;
      int found = 0;
      rc = HpfsFindFile(p, static_cast<uint32_t>(n), db.data(), &lsn, &pos, &found);
      if (rc == 0 && !found) rc = KSERR_PATH_NOT_FOUND;
      if (rc == 0) {
        g_cur.topDirblk = 0;
        rc = SetCurrentByFnode(get_le32(db.data() + pos, DE_FNODE));
      }
      if (walked.size() > 1) walked.push_back('\\');
      walked.append(p, n);
    }
    p += n;
    if (*p == '\\') ++p;
  }
  if (rc != 0) {
    // A failed walk may have stopped in an intermediate directory, so nothing is left as current.
    g_cur = CurrentDir{};
    return rc;
  }
  // Set last, because each step of the walk clears it.
  g_cur.path = path;
  return 0;
}

// Success covers both outcomes. When found, `db` and `pos` give the entry, at whatever level it
// sits; otherwise they give the lowest block and the place where the name must be inserted to keep
// the order.
int HpfsFindFile(const char* name, uint32_t nameLen, uint8_t* db, uint32_t* lsn, uint32_t* pos, int* found) {
  *found = 0;
  uint32_t at = g_cur.topDirblk;
  if (at == 0) return KSERR_PATH_NOT_FOUND;
  for (uint32_t depth = 0; depth <= kMaxTreeDepth; ++depth) {
    if (int rc = ReadDirblk(at, db)) return rc;
    *lsn = at;
    uint32_t off = DB_ENTRIES;
    bool descended = false;
    while (off < Used(db)) {
      const uint8_t* e = db + off;
      // The end entry sorts after every name, so the search always turns down or stops there.
      int cmp = -1;
      if (!(e[DE_FLAGS] & DEF_END) && !(e[DE_FLAGS] & DEF_SPECIAL)) {
        cmp = CompareName(reinterpret_cast<const uint8_t*>(name), nameLen, e + DE_NAME, e[DE_NAME_LEN]);
        if (cmp == 0) {
          *pos = off;
          *found = 1;
          return 0;
        }
      } else if (e[DE_FLAGS] & DEF_SPECIAL) {
        // The special entry sorts before every name and is never reported as a match.
        cmp = 1;
      }
      if (cmp < 0) {
        if (e[DE_FLAGS] & DEF_DOWN) {
          at = Down(e);
          descended = true;
          break;
        }
        *pos = off;
        return 0;
      }
      off += Len(e);
    }
    if (!descended) return KSERR_FAT_FILE_NOT_FOUND;
  }
  return KSERR_HPFS_DIRBLK_CORRUPT;
}

// `db` and `pos` must come from a lookup that did not find the name, with no change to the tree in
// between. Afterwards `db` may hold a different block.
int HpfsInsertDirentry(const uint8_t* entry, uint8_t* db, uint32_t pos) { return InsertDepth(entry, db, pos, 0); }

int HpfsSplitDirblk(uint8_t* db, uint32_t* pos) { return SplitDepth(db, pos, 0); }

int HpfsCreateDirentryFromFat(uint32_t handle, sFATVARS* fv, const char* path, const uint8_t* fe,
                              const FAT_WALK_DIR* dir) {
  const uint8_t attr = fe[11];
  constexpr uint8_t kEaFileAttrs = ATTR_RO | ATTR_HIDDEN | ATTR_SYSTEM;
  // The file holding the FAT's EAs gets no HPFS entry; its contents reach each file's fnode
  // through the EA handles instead.
  if ((attr & kEaFileAttrs) == kEaFileAttrs && std::strcmp(path, "\\EA DATA. SF") == 0 &&
      std::memcmp(fe, "EA DATA  SF", 11) == 0)
    return 0;
  if (!path || path[0] != '\\' || !dir) return KSERR_PATH_INVALID;
  const char* slash = std::strrchr(path, '\\');
  std::string name = slash + 1;
  if (name.empty() || name.size() > kMaxName) return KSERR_PATH_INVALID;
  // The parent is found by start cluster because its HPFS name may differ from the one in the path
  // after a clash.
  const auto parent = g_dirs.find(dir->cluster);
  if (parent == g_dirs.end()) return KSERR_PATH_NOT_FOUND;
  if (int rc = SetCurrentByFnode(parent->second)) return rc;

  uint32_t fnLsn = 0;
  if (HpfsAssignFnode(&fnLsn) != 0) return KSERR_NO_DISK_SPACE;

  std::vector<uint8_t> db(HPFS_DIRBLK_BYTES);
  uint32_t dbLsn = 0, pos = 0;
  int found = 0;
  // Every changed name needs a new lookup, since it may clash again and sorts to another place.
  for (int tries = 0;; ++tries) {
    if (tries > 100) return KSERR_NAME_EXISTS;
    if (int rc = HpfsFindFile(name.data(), static_cast<uint32_t>(name.size()), db.data(), &dbLsn, &pos, &found))
      return rc;
    if (!found) break;
    if (int rc = NextName(&name)) return rc;
  }

  const uint32_t nameLen = static_cast<uint32_t>(name.size());
  uint8_t de[HPFS_SECT] = {};
  // The name follows 31 fixed bytes and the total is rounded up to a multiple of 4: 8 characters
  // give 39, hence 40.
  put_le16(de, DE_LENGTH, static_cast<uint16_t>((nameLen + 34) & ~3u));
  put_le32(de, DE_FNODE, fnLsn);
  de[DE_ATTR] = static_cast<uint8_t>(CheckNewname(name.data(), nameLen) | attr);
  // The FAT entry's last-write date and time serve for all three HPFS times.
  const uint32_t t = DateToSecs(get_le16(fe, 24), get_le16(fe, 22));
  put_le32(de, DE_MOD_TIME, t);
  put_le32(de, DE_ACCESS_TIME, t);
  put_le32(de, DE_CREATE_TIME, t);
  const uint32_t size = (attr & ATTR_DIR) ? 0 : get_le32(fe, 28);
  put_le32(de, DE_FILE_SIZE, size);
  de[DE_CODE_PAGE] = 0;
  de[DE_NAME_LEN] = static_cast<uint8_t>(nameLen);
  std::memcpy(de + DE_NAME, name.data(), nameLen);

  uint8_t fn[HPFS_SECT] = {};
  const uint16_t eaHandle = get_le16(fe, 20);
  if (eaHandle != 0) {
    FAT_EA* ea = nullptr;
    uint32_t lfnFlag = 0;
    GetfeConverterAndFlags(&ea, &lfnFlag);
    if (ea) {
      if (int rc = ea->LoadEa(eaHandle)) return rc;
      if (int rc = ea->CreateHpfsEa(fn, fnLsn, de, handle)) return rc;
    }
  }
  put_le32(fn, 0, FNODE_SIG);
  put_le32(fn, FN_FILE_SIZE, size);
  fn[FN_NAME_LEN] = static_cast<uint8_t>(nameLen);
  // The fnode gets at most the first 15 characters, while its length byte keeps the full length.
  std::memcpy(fn + FN_NAME, name.data(), std::min<uint32_t>(nameLen, 15));
  put_le32(fn, FN_PARENT, g_cur.fnode);
  // Set only after CreateHpfsEa has run, which adds this field to FN_EA_AREA to find its place;
  // set earlier, the offset would count twice.
  put_le16(fn, FN_EA_OFFSET, FN_EA_AREA);
  const uint32_t start = get_le16(fe, 26);
  if (attr & ATTR_DIR) {
    fn[FN_FLAGS] |= 1;
    uint32_t top = 0;
    if (int rc = HpfsAssignDirblk(&top)) return rc;
    std::vector<uint8_t> fresh(HPFS_DIRBLK_BYTES);
    HpfsBuildDirblk(fn, fnLsn, fresh.data(), top, t);
    if (int rc = WriteDirblk(fresh.data())) return rc;
    // The FAT directory's clusters stay with the FAT until it is gone.
    g_dirs[start] = fnLsn;
  } else {
    std::vector<Leaf> leaves;
    // Start cluster 0 means no data, so the fnode gets an empty allocation.
    if (start != 0)
      if (int rc = MapChain(fv, start, size, &leaves)) return rc;
    if (int rc = BuildAllocation(fn, fnLsn, leaves)) return rc;
  }
  // The fnode goes out before the directory entry that names it, so a failure up to here leaves no
  // entry pointing to an unwritten fnode.
  if (int rc = SmallCacheWrite(fnLsn, fn, 1)) return rc;
  // The B-tree may have changed under the lookup while the EAs were written:
  // the position is looked up again.
  if (int rc = HpfsFindFile(name.data(), nameLen, db.data(), &dbLsn, &pos, &found)) return rc;
  if (found) return KSERR_NAME_EXISTS;
  return HpfsInsertDirentry(de, db.data(), pos);
}
