// Directories of NTFS_VOLUME for the file browsers (see ntfsdir.h).
#include "engine/fs/ntfs/ntfsdir.h"

#include <map>
#include <new>
#include <set>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfsfrs.h"
#include "engine/fs/ntfs/ntfsindex.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/fs/ntfs/ntfsvol.h"

namespace {

constexpr size_t FN_NAMESPACE = 0x41;
// Namespace byte of a file name: 1 is a Win32 name, 2 its DOS short form, 3 one name that serves
// as both.
constexpr uint8_t kDosNamespace = 2;
constexpr size_t SI_CREATED = 0x00;
constexpr size_t SI_WRITTEN = 0x08;
constexpr size_t SI_ACCESSED = 0x18;
constexpr size_t SI_FILE_ATTRS = 0x20;
// Read-only, hidden, system and archive: what a file browser shows of them.
constexpr uint32_t kShownAttrs = 0x27;
// The metadata files take the records below this one.
constexpr uint32_t kFirstNonMetadata = 16;
// A B-tree deeper than this, or with more entries, is damage.
constexpr uint32_t kMaxDepth = 32;
constexpr size_t kMaxEntries = 1u << 20;

// A copy of what is needed from one index entry, so that it outlives the node's buffer and the
// open index.
struct RawEntry {
  uint32_t frs;
  uint8_t space;
  std::u16string name;
};

// Opens a directory's name index; the caller closes both.
int OpenDirIndex(NTFS_VOLUME* vol, uint32_t n, NTFS_FRS** dir, NTFS_INDEX** index) {
  *dir = nullptr;
  *index = nullptr;
  int rc = vol->OpenFrs(n, NTFS_FRS_STRICT, dir);
  if (rc) return rc;
  if (!(get_le16((*dir)->buf.data(), FRS_FLAGS) & FRS_DIRECTORY)) {
    vol->CloseFrs(dir);
    return KSERR_PATH_NOT_FOUND;
  }
  rc = (*dir)->OpenIndex(2, index);
  if (rc) vol->CloseFrs(dir);
  return rc;
}

// The index is closed through its record, so it must go before the record. A null index is
// skipped, and a null record makes the call do nothing.
void CloseDirIndex(NTFS_VOLUME* vol, NTFS_FRS** dir, NTFS_INDEX** index) {
  if (*dir) {
    if (*index) (*dir)->CloseIndex(index);
    delete *index;
    *index = nullptr;
    vol->CloseFrs(dir);
  }
}

// Walks the name index depth first and gathers its names in index order. Use a fresh object for
// each walk, since the visited blocks and the entries accumulate.
class Walk {
 public:
  explicit Walk(NTFS_INDEX* index) : index_(index) {}

  // Both ofs and bound count from the start of node. The root value comes in at depth 0, and Child
  // calls back with one more for each level down.
  int Node(const uint8_t* node, uint32_t ofs, uint32_t bound, uint32_t depth) {
    if (depth > kMaxDepth) return KSERR_NTFS_INDEX_ENTRY_TOO_LONG;
    // Every entry is at least 16 bytes and inside the node: the walk ends.
    for (;;) {
      int rc = ntfsCheckIndexEntry(node, ofs, bound);
      if (rc) return rc;
      const uint8_t* e = node + ofs;
      const uint32_t len = get_le16(e, IE_LENGTH);
      const uint16_t fl = get_le16(e, IE_FLAGS);
      // The child's VCN fills the last 8 bytes of the entry. It is followed before the entry's own
      // name is added, as the names below sort first, and before the test for the last entry,
      // which has no name but may have a child.
      if (fl & IE_HAS_CHILD) {
        rc = Child(get_le64(e, len - 8), depth);
        if (rc) return rc;
      }
      if (fl & IE_LAST) return 0;
      if (get_le16(e, IE_KEY_LENGTH) != 0) {
        if (entries.size() >= kMaxEntries) return KSERR_NTFS_INDEX_ENTRY_TOO_LONG;
        RawEntry r;
        rc = ntfsRefToFrs(e + IE_REF, &r.frs);
        if (rc) return rc;
        const uint8_t* fn = e + IE_KEY;
        r.space = fn[FN_NAMESPACE];
        const uint32_t n = fn[FN_NAME_LEN];
        for (uint32_t i = 0; i < n; ++i) r.name.push_back(static_cast<char16_t>(get_le16(fn, FN_NAME + 2 * i)));
        entries.push_back(std::move(r));
      }
      ofs += len;
    }
  }

  std::vector<RawEntry> entries;

 private:
  int Child(uint64_t vcn, uint32_t depth) {
    if (!index_->alloc) return KSERR_NTFS_NO_INDX;
    // A block reached twice means a loop or a shared child, so the walk fails instead of listing
    // names again. VCNs from 2^40 up are refused before any read.
    if ((vcn >> 40) || !seen_.insert(vcn).second) return KSERR_NTFS_INDEX_ENTRY_TOO_LONG;
    const uint32_t size = index_->BlockSize();
    std::vector<uint8_t> block;
    try {
      block.assign(size, 0);
    } catch (const std::bad_alloc&) {
      return KSERR_NO_MEMORY;
    }
    int rc = index_->alloc->ReadIab(index_->alloc->IabPos(vcn), size, block.data());
    if (rc) return rc;
    // Both header fields count from the index header, hence the added IB_HEADER. The sum for used
    // is 64-bit: a damaged 0xFFFFFFFF would wrap to a small number in 32 bits, but here stays
    // above size, and bound becomes size.
    const uint32_t first = IB_HEADER + get_le32(block.data(), IB_HEADER + IH_FIRST_ENTRY);
    const uint64_t used = uint64_t{IB_HEADER} + get_le32(block.data(), IB_HEADER + IH_BYTES_USED);
    const uint32_t bound = static_cast<uint32_t>(used < size ? used : size);
    return Node(block.data(), first, bound, depth + 1);
  }

  NTFS_INDEX* index_;
  std::set<uint64_t> seen_;
};

}  // namespace

// Resolves one name per turn, starting at the root, so an empty path yields the root itself. *frs
// is written only on success.
int ntfsLookupPath(NTFS_VOLUME* vol, const std::vector<std::u16string>& path, uint32_t* frs) {
  if (!vol || !frs) return KSERR_BAD_ARGUMENT;
  if (!(vol->flags & NTFS_VOL_MOUNTED)) return KSERR_NOT_INITIALISED;
  uint32_t at = NTFS_ROOT_FRS;
  for (size_t i = 0; i < path.size(); ++i) {
    const std::u16string& name = path[i];
    if (name.empty() || name.size() > 255) return KSERR_PATH_INVALID;
    NTFS_FRS* dir = nullptr;
    NTFS_INDEX* index = nullptr;
    int rc = OpenDirIndex(vol, at, &dir, &index);
    if (rc) return rc;
    std::vector<uint16_t> w(name.begin(), name.end());
    uint8_t* entry = nullptr;
    rc = index->FindEntry(static_cast<uint32_t>(w.size()), w.data(), &entry);
    uint32_t found = 0;
    // The reference is read while the index is open; after the close, entry is only compared with
    // null.
    if (rc == 0 && entry) rc = ntfsRefToFrs(entry + IE_REF, &found);
    CloseDirIndex(vol, &dir, &index);
    if (rc) return rc;
    // With the path a, b: a missing b is "file not found", a missing a is "path not found". If a
    // is a plain file, the next turn's OpenDirIndex also gives "path not found".
    if (!entry) return i + 1 == path.size() ? KSERR_FAT_FILE_NOT_FOUND : KSERR_PATH_NOT_FOUND;
    at = found;
  }
  *frs = at;
  return 0;
}

// Fills everything but the names, which the caller sets from the index entry. The times are passed
// on as stored.
int ntfsStatRecord(NTFS_VOLUME* vol, uint32_t n, NTFS_DIR_ITEM* out) {
  if (!vol || !out) return KSERR_BAD_ARGUMENT;
  NTFS_FRS* f = nullptr;
  int rc = vol->OpenFrs(n, NTFS_FRS_STRICT, &f);
  if (rc) return rc;
  const uint16_t recFlags = get_le16(f->buf.data(), FRS_FLAGS);
  if (!(recFlags & FRS_IN_USE)) {
    vol->CloseFrs(&f);
    return KSERR_FAT_FILE_NOT_FOUND;
  }
  out->frs = n;
  out->directory = (recFlags & FRS_DIRECTORY) != 0;
  out->attributes = 0;
  out->size = 0;
  out->created = out->written = out->accessed = 0;
  uint8_t* a = nullptr;
  int walk = f->GetFirstAttr(&a);
  while (walk == 0) {
    // The value must reach the end of the attributes field, 0x20 + 4 = 36 bytes, which covers the
    // three times too. If no such attribute turns up, times and attributes stay 0 and the call
    // goes on.
    if (get_le32(a, ATTR_TYPE) == NTFS_STANDARD_INFORMATION && !a[ATTR_NONRES] &&
        get_le32(a, ATTR_VALUE_LEN) >= SI_FILE_ATTRS + 4) {
      const uint8_t* si = a + get_le16(a, ATTR_VALUE_OFS);
      out->created = get_le64(si, SI_CREATED);
      out->written = get_le64(si, SI_WRITTEN);
      out->accessed = get_le64(si, SI_ACCESSED);
      // For example, a stored 0x820 (compressed and archive) becomes 0x20.
      out->attributes = get_le32(si, SI_FILE_ATTRS) & kShownAttrs;
      break;
    }
    walk = f->GetNextAttr(&a);
  }
  if (!out->directory) {
    NTFS_ATTRIBUTE* data = nullptr;
    rc = f->OpenAttribute(NTFS_FORM_ANY, NTFS_DATA, 0, nullptr, NTFS_ANY_INSTANCE, 0, &data);
    if (rc == 0) {
      const uint64_t size = data->GetDataSize();
      // A size with the top bit set is negative as a signed number and is reported as 0.
      out->size = static_cast<int64_t>(size) < 0 ? 0 : size;
      rc = f->CloseAttribute(&data);
    } else if (rc == KSERR_NTFS_ATTR_MISSING) {
      // A file without an unnamed data stream is valid and keeps size 0.
      rc = 0;
    }
  }
  const int rc2 = vol->CloseFrs(&f);
  // The record is closed in either case, and the earlier error takes precedence over one from
  // closing.
  return rc ? rc : rc2;
}

// Works in two passes: the names are collected and the index closed, then each record is opened
// for its details. If a record fails, the listing stops with that error and out keeps the items
// added so far.
int ntfsListDirectory(NTFS_VOLUME* vol, uint32_t dirFrs, std::vector<NTFS_DIR_ITEM>* out) {
  if (!vol || !out) return KSERR_BAD_ARGUMENT;
  out->clear();
  NTFS_FRS* dir = nullptr;
  NTFS_INDEX* index = nullptr;
  int rc = OpenDirIndex(vol, dirFrs, &dir, &index);
  if (rc) return rc;
  Walk w(index);
  uint32_t len = 0;
  const uint8_t* value = index->root->GetResidentAttrData(&len);
  if (!value || len < IR_HEADER + 16) {
    rc = KSERR_NTFS_INDX_SIZE;
  } else {
    const uint32_t first = IR_HEADER + get_le32(value, IR_HEADER + IH_FIRST_ENTRY);
    const uint64_t used = uint64_t{IR_HEADER} + get_le32(value, IR_HEADER + IH_BYTES_USED);
    rc = w.Node(value, first, static_cast<uint32_t>(used < len ? used : len), 0);
  }
  CloseDirIndex(vol, &dir, &index);
  if (rc) return rc;

  // A DOS name is the short form of the Win32 name of its record.
  std::map<uint32_t, std::u16string> dosNames;
  // The short names are gathered first because they may sort after the long one: LONGFI~1.TXT
  // follows LongFileName.txt.
  for (const RawEntry& e : w.entries)
    if (e.space == kDosNamespace) dosNames[e.frs] = e.name;
  for (const RawEntry& e : w.entries) {
    // The root's index holds an entry for the root itself, named ".", which is dropped here.
    if (e.space == kDosNamespace || e.frs == dirFrs) continue;
    if (dirFrs == NTFS_ROOT_FRS && e.frs < kFirstNonMetadata) continue;
    NTFS_DIR_ITEM item;
    rc = ntfsStatRecord(vol, e.frs, &item);
    if (rc) return rc;
    item.name = e.name;
    // Only a pure Win32 name has a separate DOS entry to look up.
    if (e.space == 1) {
      auto it = dosNames.find(e.frs);
      if (it != dosNames.end()) item.shortName = it->second;
    }
    out->push_back(std::move(item));
  }
  return 0;
}
