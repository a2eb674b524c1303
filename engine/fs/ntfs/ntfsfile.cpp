// Files of NTFS_VOLUME: the unnamed data stream of a file looked up by path,
// read, written (resident data moving out of its record when it no longer
// fits), sized; new files made in an existing directory, and records
// removed from their directories and freed.
#include "engine/fs/ntfs/ntfsfile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/files/cpcvt.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfsfrs.h"
#include "engine/fs/ntfs/ntfsindex.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/fs/ntfs/ntfsvol.h"

namespace {

constexpr uint32_t kMaxName = 255;
constexpr size_t SI_FILE_ATTRS = 0x20;
constexpr size_t FN_FILE_ATTRS = 0x38;

// A path in the engine's code page as UTF-16 with a terminator.
std::vector<uint16_t> Wide(const char* path) {
  const size_t len = std::strlen(path);
  std::vector<uint16_t> w(len + 1, 0);
  // The last argument is the buffer's size in bytes, two per unit with the terminator: a path of 3
  // characters gives 8. The line after it sets the terminator again whatever the conversion left
  // there.
  cpcvt(CP_UNICODE, w.data(), CP_WIN, path, static_cast<uint32_t>(2 * (len + 1)));
  w[len] = 0;
  return w;
}

uint32_t WideLen(const uint16_t* s) {
  uint32_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The first resident file name of a record.
int FirstFileName(NTFS_FRS* f, uint8_t** hdr, uint8_t** value) {
  // Both results point into the record's buffer, so they hold only while the record stays open and
  // its attributes do not move. They may be set even when the length check fails; use them only
  // after a return of 0.
  uint8_t* a = nullptr;
  int rc = f->GetFirstAttr(&a);
  while (rc == 0 && get_le32(a, ATTR_TYPE) != NTFS_FILE_NAME) rc = f->GetNextAttr(&a);
  if (rc) return KSERR_NTFS_NO_FILE_NAME;
  if (a[ATTR_NONRES]) return KSERR_NTFS_MUST_BE_RESIDENT;
  *hdr = a;
  *value = a + get_le16(a, ATTR_VALUE_OFS);
  if (get_le32(a, ATTR_VALUE_LEN) < FN_NAME) return KSERR_NTFS_ATTR_POSITION;
  return 0;
}

}  // namespace

// Answers 1 or 0, not an error code. Each record on the way, the last one included, must also open
// its name index, so this tests for a directory. An empty path, "\" alone and a path ending in a
// separator all give 0, which is why NtfsCreateFile skips the call for the root.
int NTFS_VOLUME::CheckPathExists(const uint16_t* path) {
  if (!path || !(flags & NTFS_VOL_MOUNTED)) return 0;
  const uint16_t* p = path[0] == '\\' ? path + 1 : path;
  const uint32_t len = WideLen(p);
  if (len == 0 || p[len - 1] == '\\') return 0;
  NTFS_FRS* dir = nullptr;
  NTFS_INDEX* index = nullptr;
  int rc = OpenFrs(NTFS_ROOT_FRS, NTFS_FRS_STRICT, &dir);
  if (rc == 0) rc = dir->OpenIndex(2, &index);
  // Each component takes at least one character and its separator.
  while (rc == 0 && *p) {
    uint32_t n = 0;
    while (p[n] && p[n] != '\\') ++n;
    // Two separators in a row give an empty component, which ends the walk with an error just as a
    // name over 255 characters does.
    if (n == 0 || n > kMaxName) {
      rc = KSERR_PATH_INVALID;
      break;
    }
    uint8_t* entry = nullptr;
    rc = index->FindEntry(n, p, &entry);
    if (rc == 0 && !entry) rc = KSERR_PATH_NOT_FOUND;
    uint32_t found = 0;
    // The record number is copied out of the entry before the index and the directory it came from
    // are closed. From then on dir and index stand for the component just found.
    if (rc == 0) rc = ntfsRefToFrs(entry + IE_REF, &found);
    if (rc) break;
    dir->CloseIndex(&index);
    CloseFrs(&dir);
    rc = OpenFrs(found, NTFS_FRS_STRICT, &dir);
    if (rc == 0) rc = dir->OpenIndex(2, &index);
    p += n;
    if (*p) ++p;
  }
  if (dir) {
    if (index) dir->CloseIndex(&index);
    delete index;
    CloseFrs(&dir);
  }
  return rc == 0;
}

// Opens an existing file only; NtfsCreateFile makes new ones. On success the caller owns the
// handle and must give it back through CloseFile, unless a failing Write has already done so.
int NTFS_VOLUME::OpenFile(const char* path, NTFS_FILE_TAG** out) {
  if (!path || !out) return KSERR_BAD_ARGUMENT;
  *out = nullptr;
  const size_t len = std::strlen(path);
  if (len && path[len - 1] == '\\') return KSERR_PATH_INVALID;
  uint32_t n = 0, dir = 0;
  int rc = FindFile(path, &n, &dir);
  if (rc) return rc;
  NTFS_FILE_TAG* f = new (std::nothrow) NTFS_FILE_TAG;
  if (!f) return KSERR_NO_MEMORY;
  rc = OpenFrsAndAttribute(n, NTFS_DATA, 0, nullptr, &f->frs, &f->data);
  if (rc) {
    delete f;
    return rc;
  }
  *out = f;
  return 0;
}

int NTFS_VOLUME::CloseFile(NTFS_FILE_TAG* f) {
  if (!f) return KSERR_BAD_ARGUMENT;
  int rc = 0;
  // A changed record is written before it is closed. The handle is freed even when either step
  // fails, and the write's error is returned in preference to the close's.
  if ((f->flags & NTFS_FILE_CHANGED) && f->frs) rc = f->frs->Write();
  const int rc2 = CloseFrsAndAttribute(&f->frs, &f->data);
  delete f;
  return rc ? rc : rc2;
}

int NTFS_VOLUME::Read(NTFS_FILE_TAG* f, void* buf, uint32_t count) {
  if (!f || !f->data) return KSERR_NOT_OPEN;
  const int rc = f->data->ReadData(f->position, buf, count);
  // The position moves by the full count, and only after a successful read.
  if (rc == 0) f->position += count;
  return rc;
}

int NTFS_VOLUME::Seek(NTFS_FILE_TAG* f, uint32_t position) {
  if (!f || !f->data) return KSERR_NOT_OPEN;
  // The position is not held against the size. A later Write beyond the end fills the gap with
  // zeros.
  f->position = position;
  return 0;
}

// Sizes are reported in 32 bits: a stream of 5 GiB gives 0xFFFFFFFF, while a missing handle or a
// negative length gives 0, the same as an empty file.
uint32_t NTFS_VOLUME::GetFileSize(NTFS_FILE_TAG* f) {
  if (!f || !f->data) return 0;
  const uint64_t size = f->data->GetDataSize();
  if (static_cast<int64_t>(size) < 0) return 0;
  return size >> 32 ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

int NTFS_VOLUME::SetFileSize(NTFS_FILE_TAG* f, uint32_t size) {
  if (!f || !f->data) return KSERR_NOT_OPEN;
  const uint64_t alloc = f->data->GetAllocatedLength();
  if (static_cast<int64_t>(alloc) < 0) return KSERR_NTFS_NEGATIVE_LENGTH;
  // The size can move only within the clusters the stream already has; growing past them is left
  // to Write.
  if (size > alloc) return KSERR_END_OF_FILE;
  const int rc = f->data->SetAttributeSize(size, ~uint64_t{0}, ~uint64_t{0}, 0, 1);
  if (rc == 0) f->flags |= NTFS_FILE_CHANGED;
  return rc;
}

// Once the handle has passed the first check, every error path closes and frees it. After any
// result other than 0 or KSERR_NOT_OPEN the caller must not use f again, nor call CloseFile on it.
int NTFS_VOLUME::Write(NTFS_FILE_TAG* f, const void* buf, uint32_t count) {
  if (!f || !f->data || !f->frs) return KSERR_NOT_OPEN;
  const uint64_t pos = f->position;
  const uint64_t e = pos + count;
  // The position is a 32-bit field, so a write may end at 0xFFFFFFFF at the latest; one ending at
  // exactly 4 GiB is refused.
  if (e >> 32) {
    CloseFile(f);
    return KSERR_FILE_TOO_LARGE;
  }
  NTFS_ATTRIBUTE* a = f->data;
  int rc = 0;
  if (a->flags & ATTR_F_NONRES) {
    const uint64_t alloc = a->GetAllocatedLength();
    const uint64_t valid = a->GetValidLength();
    if (alloc < e) {
      // Only the shortfall is allocated, rounded up to clusters. With 4096-byte clusters, 8192
      // bytes allocated and an end at 10000, the 1808 bytes missing take one cluster. The volume
      // bitmap is written before the data goes into the new clusters.
      rc = a->AddClusts(SizeInClusts(static_cast<uint32_t>(e - alloc)));
      if (rc == 0) rc = a->SetAttributeSize(e, ~uint64_t{0}, ~uint64_t{0}, 1, 1);
      if (rc == 0) rc = WriteVolumeBitmap();
    } else if (e > a->GetDataSize()) {
      // The end still lies in allocated clusters, so only the size changes and the volume bitmap
      // needs no write.
      rc = a->SetAttributeSize(e, ~uint64_t{0}, ~uint64_t{0}, 0, 1);
    }
    // A write beyond what the file held leaves no old bytes of the clusters
    // readable in between.
    if (rc == 0 && pos > valid) {
      std::vector<uint8_t> zeros;
      try {
        zeros.assign(static_cast<size_t>(std::min<uint64_t>(pos - valid, 0x10000)), 0);
      } catch (const std::bad_alloc&) {
        rc = KSERR_NO_MEMORY;
      }
      // The gap starts at the valid length read before the sizes were changed. With valid at 1000
      // and pos at 200000, the 199000 bytes go out as three pieces of 65536 and one of 2392.
      for (uint64_t at = valid; rc == 0 && at < pos;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(pos - at, zeros.size()));
        rc = a->WriteData(at, zeros.data(), n);
        at += n;
      }
    }
    if (rc == 0) rc = a->WriteData(pos, buf, count);
  } else {
    uint32_t oldLen = 0;
    const uint8_t* old = a->GetResidentAttrData(&oldLen);
    std::vector<uint8_t> value;
    try {
      value.assign(std::max<size_t>(frsSize, static_cast<size_t>(std::max<uint64_t>(e, oldLen))), 0);
    } catch (const std::bad_alloc&) {
      rc = KSERR_NO_MEMORY;
    }
    // The bytes behind the write stay: the value is at least as long as it was.
    const uint32_t newLen = static_cast<uint32_t>(std::max<uint64_t>(e, oldLen));
    // The whole new value is built in memory: old bytes first, the written ones over them, zeros
    // between. With 100 old bytes and 10 written at 150, the value is 160 bytes long and bytes 100
    // to 149 are zero.
    if (rc == 0) {
      if (old && oldLen) std::memcpy(value.data(), old, oldLen);
      std::memcpy(value.data() + pos, buf, count);
    }
    uint8_t* rec = a->hdrRec;
    const uint32_t inUse = rec ? get_le32(rec, FRS_BYTES_USED) : frsSize;
    bool moveOut = true;
    // The old value's room counts as free, since the new one replaces it. With a 1024-byte record,
    // 400 bytes used and an old value of 100 (104 rounded), the bound is 728: a value of 720 bytes
    // passes, one of 721 rounds to 728 and does not.
    if (rc == 0 && uint64_t{ntfsRound8(newLen)} < uint64_t{frsSize} + ntfsRound8(oldLen) - inUse) {
      rc = a->ChangeResidentValue(oldLen, newLen, value.data());
      // Only the "does not fit" result leads on to moving the data out; any other error ends the
      // write.
      moveOut = rc == KSERR_NTFS_ATTR_DATA_FIT;
      if (moveOut) rc = 0;
      if (rc == 0 && !moveOut) rc = a->SetAttributeSize(newLen, ~uint64_t{0}, ~uint64_t{0}, 0, 1);
    }
    // A value held in an extension record, or shared with another opener,
    // stays where it is.
    if (rc == 0 && moveOut && (a->hdrRec != f->frs->buf.data() || a->refs != 1)) rc = KSERR_NTFS_ATTR_DATA_FIT;
    if (rc == 0 && moveOut) {
      // The data moves out of the record into clusters of its own.
      NTFS_FRS* frs = f->frs;
      uint8_t* hdr = a->hdr;
      // Cleared before the attribute is closed, so that CloseFile on an error path does not close
      // it a second time. The header's address was saved first because it is needed after the
      // close.
      f->data = nullptr;
      rc = frs->CloseAttribute(&a);
      // The resident attribute must leave the record before the non-resident one of the same type
      // and empty name is made. Its bytes live on in value.
      if (rc == 0) frs->RemoveAttrAt(frs->buf.data(), hdr);
      NTFS_ATTRIBUTE* moved = nullptr;
      if (rc == 0)
        rc = frs->OpenAttribute(NTFS_FORM_NONRESIDENT, NTFS_DATA, 0, nullptr, NTFS_ANY_INSTANCE, 1, &moved);
      if (rc == 0) {
        // The handle takes the new attribute at once, so that a failure in the steps below lets
        // CloseFile close it.
        f->data = moved;
        rc = moved->AddClusts(SizeInClusts(newLen));
      }
      if (rc == 0) rc = moved->SetAttributeSize(newLen, ~uint64_t{0}, ~uint64_t{0}, 1, 1);
      if (rc == 0) rc = WriteVolumeBitmap();
      if (rc == 0) rc = moved->WriteData(0, value.data(), newLen);
    }
  }
  if (rc) {
    dprintf("NTFS_VOLUME::Write error %d\n", rc);
    CloseFile(f);
    return rc;
  }
  f->position = static_cast<uint32_t>(e);
  f->flags |= NTFS_FILE_CHANGED;
  return 0;
}

// Builds the record of a new file in a slot the caller has already allocated. The name is stored
// in the record here; the directory learns of it only through AddFrsToIndex.
int NTFS_VOLUME::CreateFileFrs(uint32_t n, uint32_t dir, uint32_t fileAttrs, const uint16_t* name) {
  const uint32_t nameLen = WideLen(name);
  if (nameLen == 0 || nameLen > kMaxName) return KSERR_PATH_INVALID;
  // A record used before takes the next sequence number, so that references
  // to the file it held no longer match.
  uint16_t seq = 1;
  std::vector<uint8_t> old(frsSize, 0);
  // A slot that cannot be read or has no record signature is no error; the sequence then starts at
  // 1.
  if (ReadFrs(n, old.data(), 0) == 0 && std::memcmp(old.data(), "FILE", 4) == 0) {
    seq = static_cast<uint16_t>(get_le16(old.data(), FRS_SEQUENCE) + 1);
    // Sequence 0xFFFF wraps to 0, which is skipped: 0 in a reference means that the sequence is
    // not checked.
    if (seq == 0) seq = 1;
  }
  NTFS_FRS* f = nullptr;
  int rc = OpenFrs(n, NTFS_FRS_NEW, &f);
  if (rc) return rc;
  rc = f->InitUsedFrs(nameLen, name, 0, 0, 3);
  // OpenFile opens the unnamed data attribute, so even an empty file gets one.
  if (rc == 0) rc = f->AddResidentAttr(NTFS_DATA, 0, nullptr, 0, nullptr, nullptr);
  if (rc == 0) {
    put_le16(f->buf.data(), FRS_SEQUENCE, seq);
    uint8_t* a = nullptr;
    rc = f->GetFirstAttr(&a);
    if (rc == 0 && get_le32(a, ATTR_TYPE) == NTFS_STANDARD_INFORMATION)
      put_le32(a + get_le16(a, ATTR_VALUE_OFS), SI_FILE_ATTRS, fileAttrs);
  }
  uint8_t *hdr = nullptr, *fn = nullptr;
  if (rc == 0) rc = FirstFileName(f, &hdr, &fn);
  if (rc == 0) {
    NTFS_FRS* d = nullptr;
    rc = OpenFrs(dir, NTFS_FRS_STRICT, &d);
    if (rc == 0) {
      hdr[ATTR_INDEXED] = 1;
      // A file reference is a 48-bit record number followed by a 16-bit sequence number. The
      // parent's current sequence goes in, so the reference matches the directory as it stands
      // now.
      put_le32(fn, FN_PARENT, dir);
      put_le16(fn, FN_PARENT + 4, 0);
      put_le16(fn, FN_PARENT + 6, get_le16(d->buf.data(), FRS_SEQUENCE));
      put_le32(fn, FN_FILE_ATTRS, fileAttrs);
      rc = CloseFrs(&d);
    }
  }
  if (rc == 0) rc = f->Write();
  const int rc2 = CloseFrs(&f);
  return rc ? rc : rc2;
}

int NTFS_VOLUME::AddFrsToIndex(uint32_t n, uint32_t dir) {
  NTFS_FRS* d = nullptr;
  NTFS_INDEX* index = nullptr;
  int rc = OpenFrs(dir, NTFS_FRS_STRICT, &d);
  if (rc) return rc;
  rc = d->OpenIndex(2, &index);
  // Only the record number is passed, so the record must already hold its finished name:
  // CreateFileFrs has to run first. The index is closed before its directory, and the earliest
  // error is the one returned.
  if (rc == 0) rc = index->AddIndexEntry(n);
  const int rc2 = index ? d->CloseIndex(&index) : 0;
  delete index;
  const int rc3 = CloseFrs(&d);
  return rc ? rc : rc2 ? rc2 : rc3;
}

// The look-up is expected to fail with "file not found"; success means the name is taken. After
// that come the lock, the check of the directory and of free space, the allocation of a record,
// and last its contents and index entry. The two outputs are set only on success.
int NTFS_VOLUME::NtfsCreateFile(const char* path, uint32_t fileAttrs, uint32_t* frsOut, uint32_t* dirOut) {
  if (!path || !frsOut || !dirOut) return KSERR_BAD_ARGUMENT;
  uint32_t n = 0, dir = NTFS_ROOT_FRS;
  int rc = FindFile(path, &n, &dir);
  // A name the file system forbids names no file: the check below refuses it.
  const size_t pathLen = std::strlen(path);
  if (rc == KSERR_PATH_INVALID && pathLen && path[pathLen - 1] != '\\') rc = KSERR_FAT_FILE_NOT_FOUND;
  if (rc == 0) {
    dprintf("NTFS_VOLUME::NtfsCreateFile->ERROR: ksRet=%i, File Entry FRS# %lu, Index FRS# %lu\n",
            KSERR_FAT_FILE_EXISTS, static_cast<unsigned long>(n), static_cast<unsigned long>(dir));
    return KSERR_FAT_FILE_EXISTS;
  }
  if (rc != KSERR_FAT_FILE_NOT_FOUND) return rc;
  std::vector<uint16_t> wide = Wide(path);
  // Failures after the look-up read as "could not be created".
  if (!ValidPathAndFile(wide.data())) return KSERR_FILE_OPEN;
  const bool takeLock = !locked;
  rc = takeLock ? Lock() : 0;
  // Unlock at the end runs only for a lock taken here. A volume that turns out to be locked
  // already is used as it is and left locked.
  const bool lockTaken = takeLock && rc == 0;
  if (rc == KSERR_ALREADY_LOCKED) rc = 0;
  if (rc) return rc;

  // The name and the directory it goes into.
  uint16_t* name = wide.data();
  uint16_t* last = nullptr;
  if (ParseLastItem(wide.data(), '\\', &last) == 0) {
    name = last;
    // After the split, wide holds the directory part and name points at the last component. An
    // empty directory part, as from "\a", means the root and needs no check.
    if (wide[0] && !CheckPathExists(wide.data())) rc = KSERR_PATH_NOT_FOUND;
  } else {
    dir = NTFS_ROOT_FRS;
  }
  NTFS_FRS* d = nullptr;
  NTFS_ATTRIBUTE* root = nullptr;
  static const uint16_t kI30[4] = {'$', 'I', '3', '0'};
  if (rc == 0) rc = OpenFrs(dir, NTFS_FRS_STRICT, &d);
  if (rc == 0) rc = d->OpenAttribute(NTFS_FORM_ANY, NTFS_INDEX_ROOT, 4, kI30, NTFS_ANY_INSTANCE, 0, &root);
  if (rc == 0) {
    // Room for the record's growth and a new index block of the directory.
    uint32_t len = 0;
    const uint8_t* v = root->GetResidentAttrData(&len);
    const uint32_t perBlock = v && len > IR_CLUST_PER_BLOCK ? std::max<uint32_t>(1, v[IR_CLUST_PER_BLOCK]) : 1;
    // One block of the index is counted in clusters, at least 1, plus two more. With one cluster
    // per block, creation needs three free clusters.
    const uint32_t free =
        totalClusters ? volBitmap->GetClearCount(0, static_cast<uint32_t>(totalClusters - 1), perBlock + 2) : 0;
    if (free < perBlock + 2) rc = KSERR_FILE_OPEN;
  }
  uint32_t made = 0;
  bool allocated = false;
  if (rc == 0) {
    rc = AllocateFrs(&made);
    allocated = rc == 0;
  }
  // The allocation reaches the disk first: volume bitmap, MFT bitmap, the MFT's own record, then
  // the mirror. Only then is the new record filled and entered in the directory.
  if (rc == 0) rc = WriteVolumeBitmap();
  if (rc == 0) rc = WriteMftBitmap();
  if (rc == 0) rc = mftFrs->Write();
  if (rc == 0) rc = WriteMftMirror();
  if (rc == 0) {
    rc = CreateFileFrs(made, dir, fileAttrs, name);
    if (rc == 0) rc = AddFrsToIndex(made, dir);
    // The result of the undo is ignored so that the caller sees the error that caused it.
    if (rc) DeleteFrs(made);
  } else if (allocated) {
    DeallocateFrs(made);
    WriteMftBitmap();
  }
  if (rc == 0) {
    *frsOut = made;
    *dirOut = dir;
  }
  if (d) {
    d->CloseAttribute(&root);
    CloseFrs(&d);
  }
  if (lockTaken) Unlock(0);
  // Codes outside this range become KSERR_FILE_OPEN, so callers need to know only a few results.
  // Code placed after this line can no longer tell the real cause.
  if (rc != 0 && (rc < KSERR_FAT_FILE_EXISTS || rc > KSERR_FILE_TOO_LARGE)) rc = KSERR_FILE_OPEN;
  return rc;
}

// Takes each name of the record out of the directory that the name itself gives as parent, which
// covers several names in different directories. The record stays in use. This must come before
// DeleteFrs, which leaves the indexes alone and gives up the record holding the names.
int NTFS_VOLUME::DeleteFrsFromIndexes(uint32_t n) {
  dprintf("NTFS_VOLUME::DeleteFrsFromIndexes: Start\n");
  NTFS_FRS* f = nullptr;
  int rc = OpenFrs(n, NTFS_FRS_STRICT, &f);
  uint8_t* a = nullptr;
  if (rc == 0) rc = f->GetFirstAttr(&a);
  // Each removal lowers the link count; the walk is bounded by the record.
  while (rc == 0) {
    if (get_le32(a, ATTR_TYPE) == NTFS_FILE_NAME) {
      if (a[ATTR_NONRES]) {
        rc = KSERR_NTFS_MUST_BE_RESIDENT;
        break;
      }
      const uint8_t* fn = a + get_le16(a, ATTR_VALUE_OFS);
      const uint32_t nameLen = fn[FN_NAME_LEN];
      if (get_le32(a, ATTR_VALUE_LEN) < FN_NAME + 2u * nameLen) {
        rc = KSERR_NTFS_ATTR_POSITION;
        break;
      }
      std::vector<uint16_t> name(nameLen);
      for (uint32_t i = 0; i < nameLen; ++i) name[i] = get_le16(fn, FN_NAME + 2 * i);
      uint32_t parent = 0;
      rc = ntfsRefToFrs(fn + FN_PARENT, &parent);
      NTFS_FRS* d = nullptr;
      NTFS_INDEX* index = nullptr;
      if (rc == 0) rc = OpenFrs(parent, NTFS_FRS_STRICT, &d);
      if (rc == 0) rc = d->OpenIndex(2, &index);
      if (rc == 0) rc = index->DeleteIndexEntry(nameLen, name.data());
      // A name already missing from its index has nothing left to remove.
      if (rc == KSERR_FAT_FILE_NOT_FOUND) rc = 0;
      if (rc == 0) {
        const uint16_t links = get_le16(f->buf.data(), FRS_LINKS);
        // The count stops at 0, and the record is written after each removal so that the disk
        // keeps pace with the indexes.
        put_le16(f->buf.data(), FRS_LINKS, static_cast<uint16_t>(links ? links - 1 : 0));
        rc = f->Write();
      }
      if (index) d->CloseIndex(&index);
      delete index;
      if (d) CloseFrs(&d);
      if (rc) break;
    }
    rc = f->GetNextAttr(&a);
  }
  // Running out of attributes is the normal end of the walk.
  if (rc == KSERR_NTFS_ATTR_MISSING) rc = 0;
  if (f) {
    const int rc2 = CloseFrs(&f);
    if (rc == 0) rc = rc2;
  }
  dprintf("NTFS_VOLUME::DeleteFrsFromIndexes: End\n");
  return rc;
}

// Frees in a fixed order: clusters and the volume bitmap, extension records, the base record, then
// the MFT bitmap and mirror. A failure stops the later steps, so the base record is not given up
// before its clusters and extensions.
int NTFS_VOLUME::DeleteFrs(uint32_t n) {
  NTFS_FRS* f = nullptr;
  int rc = OpenFrs(n, NTFS_FRS_STRICT, &f);
  if (rc) return rc;
  // The attributes whose clusters go: those of the base record and, with an
  // attribute list, those it names in extension records, which go too.
  struct Named {
    uint32_t type;
    std::vector<uint16_t> name;
  };
  std::vector<Named> attrs;
  std::vector<uint32_t> extensions;
  auto note = [&attrs](uint32_t type, uint32_t len, const uint8_t* name) {
    std::vector<uint16_t> w(len);
    for (uint32_t i = 0; i < len; ++i) w[i] = get_le16(name, 2 * i);
    // An attribute is noted once per type and name, so that its runs are freed in a single pass.
    for (const Named& x : attrs)
      if (x.type == type && x.name == w) return;
    attrs.push_back({type, w});
  };
  uint8_t* a = nullptr;
  int walk = f->GetFirstAttr(&a);
  while (walk == 0) {
    if (a[ATTR_NONRES]) note(get_le32(a, ATTR_TYPE), a[ATTR_NAME_LEN], a + get_le16(a, ATTR_NAME_OFS));
    walk = f->GetNextAttr(&a);
  }
  if (f->flags & FRS_F_LIST_LOADED) {
    uint8_t* e = nullptr;
    walk = f->GetFirstAttrListEntry(&e);
    // Each step moves on by at least 32 bytes inside the list.
    while (walk == 0) {
      uint32_t rec = 0;
      if (ntfsRefToFrs(e + ALE_REF, &rec) == 0 && rec != n &&
          std::find(extensions.begin(), extensions.end(), rec) == extensions.end())
        extensions.push_back(rec);
      // An attribute split over several records has several list entries, and the one with lowest
      // VCN 0 stands for it. Entries of the base record were covered by the walk above. The list
      // does not tell resident from non-resident, so that is tested once the attribute is open.
      if (get_le64(e, ALE_LOWEST_VCN) == 0 && rec != n)
        note(get_le32(e, ALE_TYPE), e[ALE_NAME_LEN], e + e[ALE_NAME_OFS]);
      walk = f->GetNextAttrListEntry(&e);
    }
  }
  for (const Named& x : attrs) {
    NTFS_ATTRIBUTE* attr = nullptr;
    rc = f->OpenAttribute(NTFS_FORM_ANY, x.type, static_cast<uint32_t>(x.name.size()), x.name.data(),
                          NTFS_ANY_INSTANCE, 0, &attr);
    if (rc) break;
    if (attr->flags & ATTR_F_NONRES)
      for (const RUN_TAG* r = attr->runs; r; r = r->next)
        if (r->lcn != NTFS_LCN_NEGATIVE && r->lcn != NTFS_LCN_SPARSE) volBitmap->ClearRange(r->lcn, r->len);
    attr->flags &= ~ATTR_F_RUNS_CHANGED;
    rc = f->CloseAttribute(&attr);
    if (rc) break;
  }
  if (rc == 0) {
    flags |= NTFS_VOL_BITMAP_CHANGED;
    rc = WriteVolumeBitmap();
  }
  std::vector<uint8_t> rec;
  for (uint32_t x : extensions) {
    // Records 0 to 15 are the system's and are not freed, whatever an attribute list names. After
    // an error the remaining turns do nothing.
    if (rc || x <= 15) continue;
    try {
      rec.assign(frsSize, 0);
    } catch (const std::bad_alloc&) {
      rc = KSERR_NO_MEMORY;
      break;
    }
    NTFS_FRS::InitFrs(rec.data(), frsSize, 0);
    rc = WriteFrs(nullptr, x, rec.data());
    if (rc == 0) rc = DeallocateFrs(x);
  }
  if (rc == 0) {
    // Clearing the flags marks the record as not in use but leaves its signature and sequence
    // number, which CreateFileFrs reads when the slot is used again.
    put_le16(f->buf.data(), FRS_FLAGS, 0);
    rc = WriteFrs(f, n, f->buf.data());
  }
  const int rc2 = CloseFrs(&f);
  if (rc == 0) rc = rc2;
  if (rc == 0) rc = DeallocateFrs(n);
  if (rc == 0) rc = WriteMftBitmap();
  if (rc == 0) rc = WriteMftMirror();
  return rc;
}
