// NTFS drive letters of the machine through the engine's own NTFS code: the
// machine has no NTFS driver of its own, so the Win32 back end installs this
// view maker when the disk library opens (osOpenLibrary).
//
// Each call mounts the partition's volume (the engine's record of it, found by
// disk and start sector; its mounted volume when it has one), does its work
// and lets the volume go, so that nothing stays held between calls.  Open
// files work on a private copy that Close writes back.  The Win32 layer sends
// no call here while a volume handle holds the partition's lock or the
// partition is quarantined; a change takes the record's lock for itself for
// its own duration, as the engine's own file layer on a quarantined partition
// does.  What the engine's NTFS code cannot do (new directories, renames)
// answers "not supported".
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/files/cpcvt.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfsdir.h"
#include "engine/fs/ntfs/ntfsfile.h"
#include "engine/fs/ntfs/ntfsfrs.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/fs/ntfs/ntfsvol.h"
#include "platform/machine/fileview_util.h"
#include "platform/machine/machine.h"
#include "winlayer/os/w32ntfsview.h"

namespace {

using vtm::DirEntry;
using vtm::OpenFile;
using vtm::OpenMode;
using vtm::VolumeInfo;
namespace winerror = vtm::winerror;
namespace fileattr = vtm::fileattr;

constexpr uint64_t kMaxFile = 0xFFFFFFFFull;  // the engine's files are 32-bit
constexpr uint32_t kChunk = 1u << 16;
constexpr size_t SI_FILE_ATTRS = 0x20;
constexpr int kCannotMake = 82;  // ERROR_CANNOT_MAKE

// UTF-8 to UTF-16; false for bytes that are no UTF-8.
bool ToUtf16(const std::string& s, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    size_t n = 0;
    if (c < 0x80) cp = c, n = 1;
    else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, n = 2;
    else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, n = 3;
    else if ((c & 0xF8) == 0xF0) cp = c & 0x07, n = 4;
    else return false;
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return true;
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string ToUtf8(const std::u16string& w) {
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t cp = w[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// The path as UTF-16 names.
int Components(const std::string& path, std::vector<std::u16string>* out) {
  std::vector<std::string> parts;
  if (int rc = vtm::fvutil::SplitPath(path, &parts)) return rc;
  out->clear();
  for (const std::string& p : parts) {
    std::u16string w;
    if (!ToUtf16(p, &w)) return winerror::kInvalidName;
    out->push_back(std::move(w));
  }
  return 0;
}

// The engine's path of a file to create: the names in its code page, joined
// by backslashes.  False when a name has a character the code page lacks.
bool EnginePath(const std::vector<std::u16string>& comps, std::string* out) {
  out->clear();
  for (const std::u16string& c : comps) {
    std::vector<uint16_t> w(c.begin(), c.end());
    std::vector<char> narrow(c.size() + 1, '\0');
    std::vector<uint16_t> back(c.size() + 1, 0);
    w.push_back(0);
    cpcvt(CP_WIN, narrow.data(), CP_UNICODE, w.data(), static_cast<uint32_t>(c.size() + 1));
    cpcvt(CP_UNICODE, back.data(), CP_WIN, narrow.data(), static_cast<uint32_t>(2 * (c.size() + 1)));
    for (size_t i = 0; i < c.size(); ++i)
      if (back[i] != c[i] || narrow[i] == '\0') return false;
    *out += "\\";
    out->append(narrow.data(), c.size());
  }
  return true;
}

// Engine statuses as the Win32 codes a file call answers.
int WinError(int ks, bool writing) {
  switch (ks) {
    case 0: return winerror::kSuccess;
    case KSERR_FAT_FILE_NOT_FOUND: return winerror::kFileNotFound;
    case KSERR_PATH_NOT_FOUND: return winerror::kPathNotFound;
    case KSERR_PATH_INVALID: return winerror::kInvalidName;
    case KSERR_FAT_FILE_EXISTS: return winerror::kFileExists;
    case KSERR_NO_MEMORY: return 8;  // ERROR_NOT_ENOUGH_MEMORY
    case KSERR_LOCK_VIOLATION:
    case KSERR_VOLUME_IN_USE:
    case KSERR_ALREADY_LOCKED: return winerror::kAccessDenied;
    case KSERR_END_OF_FILE:
    case KSERR_FILE_TOO_LARGE: return winerror::kDiskFull;
    default: return writing ? winerror::kWriteFault : winerror::kReadFault;
  }
}

// The engine's record of the partition: by the disk's number and the start.
partition_info_tag* FindPartition(int disk, uint64_t start) {
  for (int i = 0; i < KS_MAX_DISKS; ++i) {
    disk_info_tag* d = GetDi(i);
    if (!d) break;
    if (d->usDiskNum != disk) continue;
    int guard = 0;
    for (partition_info_tag* p = d->piFirst; p && guard < 4096; p = p->piNext, ++guard)
      if (p->ulStart == start && p->ucFsType != FS_FREE && p->ucFsType != FS_EPBR) return p;
  }
  return nullptr;
}

// The volume for one call: mounted for it (and let go after), or the one the
// engine has mounted on the partition right now.
class Mounted {
 public:
  Mounted() = default;
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  ~Mounted() {
    if (own_) {
      own_->UnInit();
      delete own_;
    }
    if (lockTaken_ && pi_) pi_->ulFlags &= ~PI_LOCKED;
  }

  int Open(int disk, uint64_t start, bool write) {
    pi_ = FindPartition(disk, start);
    if (!pi_ || pi_->ucFsType != FS_NTFS) return winerror::kNotReady;
    if (pi_->pVolume) {
      vol_ = dynamic_cast<NTFS_VOLUME*>(pi_->pVolume);
      if (!vol_ || !(vol_->flags & NTFS_VOL_MOUNTED)) return winerror::kAccessDenied;
      if (write && !(pi_->ulFlags & PI_LOCKED)) return winerror::kAccessDenied;
      return 0;
    }
    if (write) {
      if (pi_->ulFlags & PI_LOCKED) return winerror::kAccessDenied;
      pi_->ulFlags |= PI_LOCKED;
      lockTaken_ = true;
    }
    own_ = new NTFS_VOLUME(pi_);
    const int rc = own_->Init(0, 0, 0);
    if (rc == KSERR_FAT_VERSION || rc == KSERR_NTFS_BOOT_SIGNATURE) return winerror::kNotReady;
    if (rc) return WinError(rc, false);
    vol_ = own_;
    // A volume whose boot sectors disagree is only checked, never changed.
    if (write && vol_->bootMismatch) return winerror::kAccessDenied;
    return 0;
  }

  NTFS_VOLUME* vol() const { return vol_; }
  partition_info_tag* pi() const { return pi_; }

 private:
  partition_info_tag* pi_ = nullptr;
  NTFS_VOLUME* vol_ = nullptr;
  NTFS_VOLUME* own_ = nullptr;
  bool lockTaken_ = false;
};

DirEntry ToEntry(const NTFS_DIR_ITEM& item) {
  DirEntry d;
  d.name = ToUtf8(item.name);
  d.shortName = ToUtf8(item.shortName);
  for (char& c : d.shortName)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  d.attributes = item.attributes | (item.directory ? fileattr::kDirectory : 0);
  d.size = item.directory ? 0 : item.size;
  d.created = item.created;
  d.written = item.written;
  d.accessed = item.accessed;
  return d;
}

// Reads a file's unnamed data into a descriptor.
int ReadData(NTFS_VOLUME* vol, uint32_t frs, int fd) {
  NTFS_FRS* f = nullptr;
  NTFS_ATTRIBUTE* a = nullptr;
  int rc = vol->OpenFrsAndAttribute(frs, NTFS_DATA, 0, nullptr, &f, &a);
  if (rc == KSERR_NTFS_ATTR_MISSING) return 0;
  if (rc) return WinError(rc, false);
  const uint64_t size = a->GetDataSize();
  int result = 0;
  if (static_cast<int64_t>(size) < 0 || size > kMaxFile) result = winerror::kReadFault;
  std::vector<char> buf(kChunk);
  for (uint64_t at = 0; result == 0 && at < size;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, size - at));
    rc = a->ReadData(at, buf.data(), n);
    if (rc) result = WinError(rc, false);
    else if (!vtm::fvutil::PwriteFull(fd, buf.data(), n, at)) result = winerror::kReadFault;
    at += n;
  }
  vol->CloseFrsAndAttribute(&f, &a);
  return result;
}

// Empties a file.
int Truncate(NTFS_VOLUME* vol, uint32_t frs) {
  NTFS_FILE_TAG* tag = new NTFS_FILE_TAG;
  int ks = vol->OpenFrsAndAttribute(frs, NTFS_DATA, 0, nullptr, &tag->frs, &tag->data);
  if (ks) {
    delete tag;
    return WinError(ks, false);
  }
  ks = vol->SetFileSize(tag, 0);
  const int ks2 = vol->CloseFile(tag);
  return WinError(ks ? ks : ks2, true);
}

class NtfsView;

class NtfsFile : public vtm::fvutil::PrivateCopyFile {
 public:
  NtfsFile(NtfsView* view, std::shared_ptr<vtm::fvutil::OpenTable> table, std::string key, bool writable,
           std::vector<std::u16string> comps, uint64_t limit)
      : PrivateCopyFile(std::move(table), std::move(key), writable, limit),
        view_(view),
        comps_(std::move(comps)) {}

 protected:
  int Commit(const vtm::fvutil::TempFile& copy) override;

 private:
  NtfsView* view_;
  std::vector<std::u16string> comps_;
};

class NtfsView : public vtm::FileView {
 public:
  NtfsView(int disk, uint64_t start)
      : disk_(disk), start_(start), open_(std::make_shared<vtm::fvutil::OpenTable>()) {}

  int Open(const std::string& path, OpenMode mode, bool writable, std::unique_ptr<OpenFile>* out) override {
    if (!out) return winerror::kInvalidParameter;
    out->reset();
    std::vector<std::u16string> comps;
    if (int rc = Components(path, &comps)) return rc;
    if (comps.empty()) return winerror::kAccessDenied;
    const bool changes = writable || mode != OpenMode::kOpenExisting;
    Mounted m;
    if (int rc = m.Open(disk_, start_, changes)) return rc;
    uint32_t frs = 0;
    int ks = ntfsLookupPath(m.vol(), comps, &frs);
    if (ks != 0 && ks != KSERR_FAT_FILE_NOT_FOUND) return WinError(ks, false);
    const bool exists = ks == 0;
    if (exists) {
      NTFS_DIR_ITEM item;
      if (int rc = ntfsStatRecord(m.vol(), frs, &item)) return WinError(rc, false);
      if (item.directory) return winerror::kAccessDenied;
      if (mode == OpenMode::kCreateNew) return winerror::kFileExists;
      if ((item.attributes & fileattr::kReadOnly) && (writable || mode == OpenMode::kCreateAlways))
        return winerror::kAccessDenied;
    } else if (mode == OpenMode::kOpenExisting) {
      return winerror::kFileNotFound;
    }
    // A file grows into the free clusters and those it has (its record's
    // bytes aside): past them a write answers "disk full" at once.
    uint64_t limit = kMaxFile;
    if (writable) {
      const uint64_t c = m.vol()->clusterSize;
      uint64_t have = 0;
      if (exists) {
        NTFS_DIR_ITEM item;
        if (ntfsStatRecord(m.vol(), frs, &item) == 0) have = (item.size + c - 1) / c * c;
      }
      limit = std::min<uint64_t>(kMaxFile, uint64_t{m.vol()->freeClusters} * c + have);
    }
    const std::string key = Key(comps);
    if (!open_->Add(key)) return winerror::kSharingViolation;
    auto file = std::make_unique<NtfsFile>(this, open_, key, writable, comps, limit);
    // From here on the file's destructor gives the table entry back.
    auto copy = std::make_unique<vtm::fvutil::TempFile>();
    if (!copy->Create(TempDir())) return winerror::kWriteFault;
    copy->Unlink();
    if (!exists) {
      // Made at once, as the open itself does on Windows.
      std::string enginePath;
      if (!EnginePath(comps, &enginePath)) return winerror::kInvalidName;
      uint32_t made = 0, dir = 0;
      ks = m.vol()->NtfsCreateFile(enginePath.c_str(), fileattr::kArchive, &made, &dir);
      // The engine makes no room where the disk or the directory's block is
      // full.
      if (ks == KSERR_FILE_OPEN) return kCannotMake;
      if (ks) return WinError(ks, true);
    } else if (mode == OpenMode::kCreateAlways) {
      // Emptied at once, as the open itself does on Windows.
      if (int rc = Truncate(m.vol(), frs)) return rc;
    } else if (int rc = ReadData(m.vol(), frs, copy->fd())) {
      return rc;
    }
    if (!file->Adopt(std::move(copy))) return winerror::kReadFault;
    *out = std::move(file);
    return winerror::kSuccess;
  }

  int Remove(const std::string& path) override {
    std::vector<std::u16string> comps;
    if (int rc = Components(path, &comps)) return rc;
    if (comps.empty()) return winerror::kAccessDenied;
    if (open_->InUse(Key(comps), '/')) return winerror::kSharingViolation;
    Mounted m;
    if (int rc = m.Open(disk_, start_, true)) return rc;
    uint32_t frs = 0;
    if (int ks = ntfsLookupPath(m.vol(), comps, &frs)) return WinError(ks, false);
    NTFS_DIR_ITEM item;
    if (int ks = ntfsStatRecord(m.vol(), frs, &item)) return WinError(ks, false);
    if (item.directory || (item.attributes & fileattr::kReadOnly) || frs < 16) return winerror::kAccessDenied;
    int ks = m.vol()->DeleteFrsFromIndexes(frs);
    if (ks == 0) ks = m.vol()->DeleteFrs(frs);
    return WinError(ks, true);
  }

  int Rename(const std::string&, const std::string&) override { return winerror::kNotSupported; }
  int MakeDir(const std::string&) override { return winerror::kNotSupported; }
  int RemoveDir(const std::string&) override { return winerror::kNotSupported; }

  int List(const std::string& dir, std::vector<DirEntry>* out) override {
    if (!out) return winerror::kInvalidParameter;
    out->clear();
    std::vector<std::u16string> comps;
    if (int rc = Components(dir, &comps)) return rc;
    Mounted m;
    if (int rc = m.Open(disk_, start_, false)) return rc;
    uint32_t frs = 0;
    int ks = ntfsLookupPath(m.vol(), comps, &frs);
    if (ks == KSERR_FAT_FILE_NOT_FOUND) return winerror::kPathNotFound;
    if (ks) return WinError(ks, false);
    std::vector<NTFS_DIR_ITEM> items;
    ks = ntfsListDirectory(m.vol(), frs, &items);
    if (ks == KSERR_PATH_NOT_FOUND) return winerror::kDirectory;
    if (ks) return WinError(ks, false);
    for (const NTFS_DIR_ITEM& item : items) out->push_back(ToEntry(item));
    return winerror::kSuccess;
  }

  int Stat(const std::string& path, DirEntry* out) override {
    if (!out) return winerror::kInvalidParameter;
    std::vector<std::u16string> comps;
    if (int rc = Components(path, &comps)) return rc;
    Mounted m;
    if (int rc = m.Open(disk_, start_, false)) return rc;
    uint32_t frs = 0;
    if (int ks = ntfsLookupPath(m.vol(), comps, &frs)) return WinError(ks, false);
    NTFS_DIR_ITEM item;
    if (int ks = ntfsStatRecord(m.vol(), frs, &item)) return WinError(ks, false);
    if (!comps.empty()) item.name = comps.back();
    *out = ToEntry(item);
    return winerror::kSuccess;
  }

  int SetAttributes(const std::string& path, uint32_t attributes) override {
    std::vector<std::u16string> comps;
    if (int rc = Components(path, &comps)) return rc;
    if (comps.empty()) return winerror::kAccessDenied;
    Mounted m;
    if (int rc = m.Open(disk_, start_, true)) return rc;
    uint32_t frs = 0;
    if (int ks = ntfsLookupPath(m.vol(), comps, &frs)) return WinError(ks, false);
    NTFS_FRS* f = nullptr;
    int ks = m.vol()->OpenFrs(frs, NTFS_FRS_STRICT, &f);
    if (ks) return WinError(ks, false);
    uint8_t* a = nullptr;
    int walk = f->GetFirstAttr(&a);
    while (walk == 0 && get_le32(a, ATTR_TYPE) != NTFS_STANDARD_INFORMATION) walk = f->GetNextAttr(&a);
    if (walk == 0 && !a[ATTR_NONRES] && get_le32(a, ATTR_VALUE_LEN) >= SI_FILE_ATTRS + 4) {
      uint8_t* si = a + get_le16(a, ATTR_VALUE_OFS);
      // Only the bits a file browser sets change; the rest stay NTFS's own.
      constexpr uint32_t kSettable = fileattr::kReadOnly | fileattr::kHidden | fileattr::kSystem | fileattr::kArchive;
      const uint32_t old = get_le32(si, SI_FILE_ATTRS);
      const uint32_t want = (old & ~kSettable) | (attributes & kSettable);
      if (want != old) {
        put_le32(si, SI_FILE_ATTRS, want);
        ks = f->Write();
      }
    } else {
      ks = KSERR_NTFS_ATTR_MISSING;
    }
    const int ks2 = m.vol()->CloseFrs(&f);
    return WinError(ks ? ks : ks2, true);
  }

  bool Busy() const override { return !committing_ && !open_->Empty(); }

  int Volume(VolumeInfo* out) override {
    if (!out) return winerror::kInvalidParameter;
    Mounted m;
    if (int rc = m.Open(disk_, start_, false)) return rc;
    NTFS_VOLUME* vol = m.vol();
    *out = VolumeInfo();
    NTFS_FRS* f = nullptr;
    NTFS_ATTRIBUTE* a = nullptr;
    if (vol->OpenFrsAndAttribute(NTFS_VOLUME_FRS, NTFS_VOLUME_NAME, 0, nullptr, &f, &a) == 0) {
      uint32_t len = 0;
      const uint8_t* v = a->GetResidentAttrData(&len);
      std::u16string label;
      for (uint32_t i = 0; v && i + 1 < len && i < 510; i += 2) label.push_back(static_cast<char16_t>(get_le16(v, i)));
      out->label = ToUtf8(label);
      vol->CloseFrsAndAttribute(&f, &a);
    }
    out->serial = get_le32(vol->boot, NTFS_BS_SERIAL);
    out->fileSystem = "NTFS";
    // Case-sensitive search, case-preserved and Unicode names, lasting ACLs,
    // file compression: what NT 4.0's NTFS reports.
    out->flags = 0x1 | 0x2 | 0x4 | 0x8 | 0x10;
    out->bytesPerSector = 512;
    out->sectorsPerCluster = vol->sectsPerClust;
    out->totalClusters = vol->totalClusters;
    out->freeClusters = vol->freeClusters;
    return winerror::kSuccess;
  }

  // Writes a changed copy back: the file's data made the copy's length and
  // bytes.
  int CommitCopy(const std::vector<std::u16string>& comps, int fd) {
    struct Flag {
      bool& b;
      explicit Flag(bool& x) : b(x) { b = true; }
      ~Flag() { b = false; }
    } committing(committing_);
    Mounted m;
    if (int rc = m.Open(disk_, start_, true)) return rc;
    uint32_t frs = 0;
    if (int ks = ntfsLookupPath(m.vol(), comps, &frs)) return WinError(ks, false);
    struct stat st;
    if (fstat(fd, &st) != 0) return winerror::kWriteFault;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > kMaxFile) return winerror::kDiskFull;
    NTFS_FILE_TAG* tag = new NTFS_FILE_TAG;
    int ks = m.vol()->OpenFrsAndAttribute(frs, NTFS_DATA, 0, nullptr, &tag->frs, &tag->data);
    if (ks) {
      delete tag;
      return WinError(ks, false);
    }
    NTFS_VOLUME* vol = m.vol();
    if (vol->GetFileSize(tag) > size) ks = vol->SetFileSize(tag, static_cast<uint32_t>(size));
    if (ks == 0) ks = vol->Seek(tag, 0);
    std::vector<char> buf(kChunk);
    for (uint64_t at = 0; ks == 0 && at < size;) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, size - at));
      size_t got = 0;
      if (!vtm::fvutil::PreadFull(fd, buf.data(), n, at, &got) || got != n) {
        vol->CloseFile(tag);
        return winerror::kWriteFault;
      }
      ks = vol->Write(tag, buf.data(), n);
      // A failed write closed the file.
      if (ks) return ks == KSERR_FILE_TOO_LARGE || ks == KSERR_END_OF_FILE ? winerror::kDiskFull
                                                                           : WinError(ks, true);
      at += n;
    }
    if (ks == 0) tag->flags |= NTFS_FILE_CHANGED;
    const int ks2 = vol->CloseFile(tag);
    return WinError(ks ? ks : ks2, true);
  }

 private:
  static std::string Key(const std::vector<std::u16string>& comps) {
    std::string k;
    for (const std::u16string& c : comps) k += "/" + vtm::fvutil::FoldName(ToUtf8(c));
    return k;
  }
  static std::string TempDir() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
  }

  int disk_;
  uint64_t start_;
  std::shared_ptr<vtm::fvutil::OpenTable> open_;
  bool committing_ = false;
};

int NtfsFile::Commit(const vtm::fvutil::TempFile& copy) { return view_->CommitCopy(comps_, copy.fd()); }

std::unique_ptr<vtm::FileView> MakeNtfsView(const vtm::DriveBinding& b) {
  if (b.kind != vtm::DriveBinding::Kind::kPartition) return nullptr;
  if (!FindPartition(b.disk, b.startSector)) return nullptr;
  if (FindPartition(b.disk, b.startSector)->ucFsType != FS_NTFS) return nullptr;
  return std::make_unique<NtfsView>(b.disk, b.startSector);
}

}  // namespace

void w32InstallNtfsViews() { vtm::SetPartitionViewMaker(&MakeNtfsView); }
