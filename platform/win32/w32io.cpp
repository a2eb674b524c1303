// Files and devices of the Win32 stand-in: CreateFileA on disks, volumes and
// files of a letter's view, their I/O, the device controls the engine asks
// for, and the drive-letter calls.
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "platform/machine/partitions.h"
#include "platform/win32/w32internal.h"

using namespace w32impl;

namespace {

// Serves the Win32 file, device and drive-letter calls from the machine's disks and letter views.
// CreateFileA sorts a name into disk, volume or file and puts an object of that kind in the handle
// table; transfers, seeks and device controls look the object up again and branch on its kind.
// Disk and file objects carry their own position, which seeks set and transfers advance. The
// layout controls read the partition tables afresh through ReadLayout, so no layout is cached
// here. Console and pipe transfers branch off before the shared lock is taken.
constexpr uint32_t kSector = 512;
// PutPartInfo fills the first 27 bytes of such a record and leaves the rest zero.
constexpr uint32_t kPartInfoBytes = 32;
// Slot count and disk signature, four bytes each, ahead of the records; four slots make 8 + 4 * 32
// = 136 bytes.
constexpr uint32_t kLayoutHeader = 8;

// Types that lead to a chain of further tables instead of holding a volume. Slots of these types
// keep number 0.
bool IsContainer(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// One slot of the drive layout.
struct Slot {
  uint64_t start = 0;  // absolute sector
  uint64_t count = 0;
  // The start as the table stores it: equal to `start` for a primary, relative to a record or to
  // the chain's base further on.
  uint32_t hidden = 0;
  // Counts from 1; 0 marks an empty or container slot, and the lookups below rely on that.
  uint32_t number = 0;
  uint8_t type = 0;
  uint8_t boot = 0;
};

// The disk's tables as Windows reports them: four slots per table, the MBR's
// then each extended boot record's in chain order; used slots that are not
// containers numbered like the machine numbers its partitions.  False when
// sector 0 cannot be read; no slots when it carries no table mark.
bool ReadLayout(vtm::Disk& disk, std::vector<Slot>* slots, uint32_t* signature) {
  slots->clear();
  *signature = 0;
  uint8_t sec[kSector];
  if (disk.Read(0, 1, sec) != vtm::IoStatus::kOk) return false;
  if (sec[510] != 0x55 || sec[511] != 0xAA) return true;
  *signature = vtm::get_le32(sec, 440);
  const uint64_t total = disk.Geom().totalSectors;
  // Starts with four blank slots, so the MBR's table takes four places however many are used.
  std::vector<Slot> primaries(4);
  uint64_t extBase = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = sec + 446 + 16 * i;
    Slot& s = primaries[i];
    s.type = e[4];
    s.boot = e[0];
    s.hidden = vtm::get_le32(e, 8);
    s.start = s.hidden;
    s.count = vtm::get_le32(e, 12);
    // Blanks the whole slot, so leftovers of a deleted entry do not reach the reported layout.
    if (s.type == 0) s = Slot{};
    // The first container starts the chain; a second one is reported as a slot but not followed.
    if (IsContainer(s.type) && extBase == 0) extBase = s.start;
  }
  // The count runs on from the primaries into the chain: two primaries and a container give 1 and
  // 2, and the first partition inside the container gets 3.
  uint32_t number = 0;
  for (Slot& s : primaries)
    if (s.type != 0 && !IsContainer(s.type)) s.number = ++number;
  slots->insert(slots->end(), primaries.begin(), primaries.end());
  // The chain, bounded and without loops, never beyond the disk.
  std::set<uint64_t> seen;
  uint64_t ebr = extBase;
  // A link that is out of range, repeated, unreadable or without the table mark ends the walk
  // without an error; the slots found so far are still reported.
  for (int n = 0; ebr != 0 && n < vtm::kMaxExtendedRecords; ++n) {
    if (ebr >= total || !seen.insert(ebr).second) break;
    if (disk.Read(ebr, 1, sec) != vtm::IoStatus::kOk || sec[510] != 0x55 || sec[511] != 0xAA) break;
    uint64_t next = 0;
    for (int i = 0; i < 4; ++i) {
      const uint8_t* e = sec + 446 + 16 * i;
      Slot s;
      s.type = e[4];
      s.boot = e[0];
      s.hidden = vtm::get_le32(e, 8);
      s.count = vtm::get_le32(e, 12);
      if (s.type == 0) {
        // Empty entries are kept as blank slots, so each table read takes four places.
        slots->push_back(Slot{});
        continue;
      }
      if (IsContainer(s.type)) {
        // Links count from the chain's base, partitions from the record that lists them. With the
        // base at 1000, a link of 500 leads to the record at 1500, and a partition stored there
        // with 63 starts at 1563.
        s.start = extBase + s.hidden;
        if (next == 0) next = s.start;
      } else {
        s.start = ebr + s.hidden;
        s.number = ++number;
      }
      slots->push_back(s);
    }
    ebr = next;
  }
  return true;
}

// Writes one record in little-endian order, with start and length turned into bytes: sector 63
// becomes 32256. The boot byte is reduced to 0 or 1.
void PutPartInfo(uint8_t* p, const Slot& s) {
  std::memset(p, 0, kPartInfoBytes);
  PutLe64(p, 0, s.start * kSector);
  PutLe64(p, 8, s.count * kSector);
  PutLe32(p, 16, s.hidden);
  PutLe32(p, 20, s.number);
  p[24] = s.type;
  p[25] = s.boot ? 1 : 0;
  p[26] = (s.type != 0 && vtm::NtRecognisesPartitionType(s.type)) ? 1 : 0;
}

// "X:" or "X:\..." -> the letter, upper case; 0 when the text is no drive.
char LetterOf(const char* name) {
  // Null counts as no drive, so callers may pass a path on unchecked. A nonzero result also
  // promises two leading characters, which is what lets them use `path + 2`.
  if (!name || !IsLetter(name[0]) || name[1] != ':') return 0;
  return UpperLetter(name[0]);
}

bool StartsNoCase(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// A file of a letter's view: the view, and an error when the volume is held.
vtm::FileView* ViewForFile(vtm::Machine& m, char letter, DWORD* error) {
  // Media drives are asked first, so a letter listed there answers not-ready whatever its binding
  // says.
  if (m.MediaDrives().count(letter)) {
    *error = w32err::kNotReady;  // a drive without a medium
    return nullptr;
  }
  std::optional<vtm::DriveBinding> b = m.Letter(letter);
  if (!b) {
    *error = w32err::kPathNotFound;
    return nullptr;
  }
  // Locks and quarantines are looked up by partition, so a letter bound to a folder skips this
  // test.
  if (b->kind == vtm::DriveBinding::Kind::kPartition &&
      (PartitionLocked(*b) || m.IsQuarantined(b->disk, b->startSector))) {
    *error = w32err::kAccessDenied;
    return nullptr;
  }
  int e = 0;
  vtm::FileView* v = m.View(letter, &e);
  if (!v) *error = e == vtm::winerror::kNotReady ? w32err::kNotReady : static_cast<DWORD>(e);
  return v;
}

HANDLE OpenDisk(vtm::Machine& m, const std::string& name, DWORD access) {
  const std::string digits = name.substr(std::strlen("\\\\.\\PhysicalDrive"));
  // Two digits at most keep the number within 99, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 2) return Fail(w32err::kFileNotFound, INVALID_HANDLE_VALUE);
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(w32err::kFileNotFound, INVALID_HANDLE_VALUE);
    n = n * 10 + (c - '0');
  }
  if (n >= m.DiskCount()) return Fail(w32err::kFileNotFound, INVALID_HANDLE_VALUE);
  auto d = std::make_unique<DiskObject>();
  d->disk = n;
  // Fixed at the open; DiskTransfer checks it on each write.
  d->writable = (access & GENERIC_WRITE) != 0;
  return AddHandle(std::move(d));
}

HANDLE OpenVolume(vtm::Machine& m, char letter) {
  std::optional<vtm::DriveBinding> b = m.Letter(letter);
  if (!b) return Fail(w32err::kFileNotFound, INVALID_HANDLE_VALUE);
  auto v = std::make_unique<VolumeObject>();
  v->binding = *b;
  return AddHandle(std::move(v));
}

HANDLE OpenFileOfView(vtm::Machine& m, const char* name, DWORD access, DWORD disposition) {
  const char letter = LetterOf(name);
  if (!letter) return Fail(w32err::kPathNotFound, INVALID_HANDLE_VALUE);
  DWORD error = 0;
  vtm::FileView* view = ViewForFile(m, letter, &error);
  if (!view) return Fail(error, INVALID_HANDLE_VALUE);
  vtm::OpenMode mode;
  switch (disposition) {
    case CREATE_NEW: mode = vtm::OpenMode::kCreateNew; break;
    case CREATE_ALWAYS: mode = vtm::OpenMode::kCreateAlways; break;
    case OPEN_EXISTING: mode = vtm::OpenMode::kOpenExisting; break;
    case OPEN_ALWAYS: mode = vtm::OpenMode::kOpenAlways; break;
    case TRUNCATE_EXISTING: mode = vtm::OpenMode::kOpenExisting; break;
    default: return Fail(w32err::kInvalidParameter, INVALID_HANDLE_VALUE);
  }
  // The dispositions that create or empty a file imply writing, even when `access` does not ask
  // for it.
  const bool writable = (access & GENERIC_WRITE) != 0 || disposition == CREATE_NEW || disposition == CREATE_ALWAYS ||
                        disposition == TRUNCATE_EXISTING;
  auto f = std::make_unique<FileObject>();
  // The view takes the path without its "X:".
  const int rc = view->Open(name + 2, mode, writable, &f->file);
  if (rc != 0) return Fail(static_cast<DWORD>(rc), INVALID_HANDLE_VALUE);
  if (disposition == TRUNCATE_EXISTING) f->file->SetSize(0);
  f->letter = letter;
  f->path = name + 2;
  f->writable = writable;
  return AddHandle(std::move(f));
}

// A disk transfer cut at the disk's end.
BOOL DiskTransfer(vtm::Machine& m, DiskObject& d, bool write, void* buf, DWORD length, DWORD* done) {
  // A disk moves whole sectors, while SetFilePointerEx accepts any offset, so an unaligned
  // position is caught here and not at the seek.
  if (length % kSector != 0 || d.position % kSector != 0 || (!buf && length)) return Fail(w32err::kInvalidParameter, 0);
  if (write && !d.writable) return Fail(w32err::kAccessDenied, 0);
  vtm::Disk* disk = m.GetDisk(d.disk);
  if (!disk) return Fail(w32err::kInvalidHandle, 0);
  const uint64_t total = disk->Geom().totalSectors;
  const uint64_t first = d.position / kSector;
  uint64_t n = length / kSector;
  // On a disk of 100 sectors, four sectors asked for at sector 98 become two, or 1024 bytes. The
  // subtraction below is reached only when `first` is inside the disk, so it cannot wrap.
  if (first >= total) n = 0;
  else if (n > total - first) n = total - first;
  // At or past the end the call succeeds with 0 bytes, the count Transfer has already stored.
  if (n == 0) return 1;
  const vtm::IoStatus st = write ? disk->Write(first, static_cast<uint32_t>(n), buf)
                                 : disk->Read(first, static_cast<uint32_t>(n), buf);
  // The same disk status gives different errors by direction: a bad sector is a CRC error on
  // reading and a write fault on writing.
  switch (st) {
    case vtm::IoStatus::kOk:
      break;
    case vtm::IoStatus::kOutOfRange:
      return Fail(w32err::kSectorNotFound, 0);
    case vtm::IoStatus::kBadSector:
      return Fail(write ? w32err::kWriteFault : w32err::kCrc, 0);
    case vtm::IoStatus::kReadOnly:
      return Fail(w32err::kWriteProtect, 0);
    case vtm::IoStatus::kIoError:
    default:
      return Fail(write ? w32err::kWriteFault : w32err::kReadFault, 0);
  }
  *done = static_cast<DWORD>(n * kSector);
  // Reached only after a successful transfer, so a failed one leaves the position where it was and
  // can be tried again.
  d.position += *done;
  return 1;
}

BOOL Transfer(HANDLE h, bool write, void* buf, DWORD length, DWORD* transferred) {
  auto lock = Lock();
  // Stands in for a null `transferred`, so the code below can store and use the count without
  // testing.
  DWORD dummy = 0;
  DWORD* done = transferred ? transferred : &dummy;
  *done = 0;
  Object* o = FindHandle(h);
  if (!o) return Fail(w32err::kInvalidHandle, 0);
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  if (o->kind == Kind::kDisk) return DiskTransfer(*m, *static_cast<DiskObject*>(o), write, buf, length, done);
  // A volume handle takes device controls but no reads or writes.
  if (o->kind != Kind::kFile) return Fail(w32err::kInvalidFunction, 0);
  auto* f = static_cast<FileObject*>(o);
  if (!buf && length) return Fail(w32err::kInvalidParameter, 0);
  if (write) {
    if (!f->writable) return Fail(w32err::kAccessDenied, 0);
    const int rc = f->file->Write(f->position, buf, length);
    if (rc != 0) return Fail(static_cast<DWORD>(rc), 0);
    *done = length;
    // GetFileTime prefers this stamp to the times the view reports.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    f->writtenAt = (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  } else {
    size_t got = 0;
    const int rc = f->file->Read(f->position, buf, length, &got);
    if (rc != 0) return Fail(static_cast<DWORD>(rc), 0);
    *done = static_cast<DWORD>(got);
  }
  // Moves by what was really transferred, so a short read leaves the position at the end of the
  // data it returned.
  f->position += *done;
  return 1;
}

}  // namespace

HANDLE CreateFileA(const char* name, DWORD access, DWORD, void*, DWORD disposition, DWORD, HANDLE) {
  auto lock = Lock();
  if (!name) return Fail(w32err::kInvalidParameter, INVALID_HANDLE_VALUE);
  vtm::Machine* m = MachineLocked();
  if (!m) return INVALID_HANDLE_VALUE;
  const std::string n = name;
  // Must come before the test for "\\.\", which this prefix also passes; there the name would be
  // taken for a malformed volume.
  if (StartsNoCase(n, "\\\\.\\PhysicalDrive")) {
    if (disposition != OPEN_EXISTING) return Fail(w32err::kInvalidParameter, INVALID_HANDLE_VALUE);
    return OpenDisk(*m, n, access);
  }
  if (StartsNoCase(n, "\\\\.\\")) {
    const char letter = LetterOf(n.c_str() + 4);
    // Six characters are exactly "\\.\C:"; a trailing backslash makes the name a different one and
    // is refused.
    if (!letter || n.size() != 6) return Fail(w32err::kFileNotFound, INVALID_HANDLE_VALUE);
    if (disposition != OPEN_EXISTING) return Fail(w32err::kInvalidParameter, INVALID_HANDLE_VALUE);
    return OpenVolume(*m, letter);
  }
  // "X:" alone is the drive's current directory, never a file.
  if (n.size() <= 3) return Fail(w32err::kAccessDenied, INVALID_HANDLE_VALUE);
  return OpenFileOfView(*m, name, access, disposition);
}

BOOL ReadFile(HANDLE h, void* buf, DWORD length, DWORD* transferred, void*) {
  // Consoles and pipes are sorted out first because Transfer holds the lock for its whole run.
  if (IsConsoleHandle(h)) return ConsoleTransfer(h, false, buf, length, transferred);
  if (IsPipe(h)) return PipeTransfer(h, false, buf, length, transferred);
  return Transfer(h, false, buf, length, transferred);
}

BOOL WriteFile(HANDLE h, const void* buf, DWORD length, DWORD* transferred, void*) {
  // The cast only fits the signature shared with reading; with `write` set, the buffer is the
  // source.
  if (IsConsoleHandle(h)) return ConsoleTransfer(h, true, const_cast<void*>(buf), length, transferred);
  if (IsPipe(h)) return PipeTransfer(h, true, const_cast<void*>(buf), length, transferred);
  return Transfer(h, true, const_cast<void*>(buf), length, transferred);
}

BOOL SetFilePointerEx(HANDLE h, int64_t distance, int64_t* newPosition, DWORD method) {
  auto lock = Lock();
  Object* o = FindHandle(h);
  // Points into the object, so the checks and the final store below serve disks and files alike.
  uint64_t* pos = nullptr;
  uint64_t size = 0;
  if (o && o->kind == Kind::kDisk) {
    auto* d = static_cast<DiskObject*>(o);
    pos = &d->position;
    vtm::Machine* m = MachineLocked();
    vtm::Disk* disk = m ? m->GetDisk(d->disk) : nullptr;
    size = disk ? disk->Geom().totalSectors * kSector : 0;
  } else if (o && o->kind == Kind::kFile) {
    auto* f = static_cast<FileObject*>(o);
    pos = &f->position;
    size = f->file->Size();
  } else {
    return Fail(w32err::kInvalidHandle, 0);
  }
  int64_t base = 0;
  switch (method) {
    case FILE_BEGIN: break;
    case FILE_CURRENT: base = static_cast<int64_t>(*pos); break;
    case FILE_END: base = static_cast<int64_t>(size); break;
    default: return Fail(w32err::kInvalidParameter, 0);
  }
  int64_t target = 0;
  // Overflow and a target before the start are refused with the position unchanged; a target past
  // the end is allowed. From the end of a 1024-byte file, -512 gives 512; from position 100, -200
  // fails.
  if (__builtin_add_overflow(base, distance, &target) || target < 0) return Fail(131u /* negative seek */, 0);
  *pos = static_cast<uint64_t>(target);
  if (newPosition) *newPosition = target;
  return 1;
}

DWORD GetFileSize(HANDLE h, DWORD* high) {
  auto lock = Lock();
  FileObject* f = FindAs<FileObject>(h, Kind::kFile);
  if (!f) return Fail(w32err::kInvalidHandle, 0xFFFFFFFFu);
  const uint64_t size = f->file->Size();
  // The size comes in two halves: 5 GiB is 0x140000000, so `high` gets 1 and the result is
  // 0x40000000.
  if (high) *high = static_cast<DWORD>(size >> 32);
  return static_cast<DWORD>(size);
}

BOOL GetFileTime(HANDLE h, FILETIME* created, FILETIME* accessed, FILETIME* written) {
  auto lock = Lock();
  FileObject* f = FindAs<FileObject>(h, Kind::kFile);
  if (!f) return Fail(w32err::kInvalidHandle, 0);
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  int e = 0;
  vtm::FileView* view = m->View(f->letter, &e);
  if (!view) return Fail(static_cast<DWORD>(e), 0);
  vtm::DirEntry info;
  // The times come from the directory entry, found by the path kept at the open, not from the open
  // file.
  if (const int rc = view->Stat(f->path, &info)) return Fail(static_cast<DWORD>(rc), 0);
  // A write through the handle is the file's last write, as Windows keeps it.
  const uint64_t w = f->writtenAt ? f->writtenAt : info.written;
  auto put = [](FILETIME* t, uint64_t v) {
    // Each of the three receivers may be null.
    if (!t) return;
    t->dwLowDateTime = static_cast<DWORD>(v);
    t->dwHighDateTime = static_cast<DWORD>(v >> 32);
  };
  put(created, info.created);
  // A write through the handle moves the access time as well; the creation time stays the entry's.
  put(accessed, f->writtenAt ? f->writtenAt : info.accessed);
  put(written, w);
  return 1;
}

BOOL SetEndOfFile(HANDLE h) {
  auto lock = Lock();
  FileObject* f = FindAs<FileObject>(h, Kind::kFile);
  if (!f) return Fail(w32err::kInvalidHandle, 0);
  if (!f->writable) return Fail(w32err::kAccessDenied, 0);
  // The handle's position becomes the file's size, so a caller seeks first; at position 0 this
  // empties the file.
  const int rc = f->file->SetSize(f->position);
  return rc == 0 ? 1 : Fail(static_cast<DWORD>(rc), 0);
}

BOOL CloseHandle(HANDLE h) {
  auto lock = Lock();
  // The handle leaves the table before the file is closed, so it is gone even when Close reports
  // an error. The object itself is destroyed on return.
  std::unique_ptr<Object> o = TakeHandle(h);
  if (!o) return Fail(w32err::kInvalidHandle, 0);
  if (o->kind == Kind::kFile) {
    auto* f = static_cast<FileObject*>(o.get());
    const int rc = f->file->Close();
    if (rc != 0) return Fail(static_cast<DWORD>(rc), 0);
  }
  // A volume handle closed while locked gives the lock back, as on Windows.
  return 1;
}

DWORD GetFileAttributesA(const char* path) {
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  const char letter = LetterOf(path);
  if (!m || !letter) return Fail(w32err::kPathNotFound, INVALID_FILE_ATTRIBUTES);
  DWORD error = 0;
  vtm::FileView* view = ViewForFile(*m, letter, &error);
  if (!view) return Fail(error, INVALID_FILE_ATTRIBUTES);
  vtm::DirEntry e;
  const int rc = view->Stat(path + 2, &e);
  if (rc != 0) return Fail(static_cast<DWORD>(rc), INVALID_FILE_ATTRIBUTES);
  // Win32 reports a file with no attribute bits as FILE_ATTRIBUTE_NORMAL, not as 0.
  return e.attributes ? e.attributes : FILE_ATTRIBUTE_NORMAL;
}

BOOL SetFileAttributesA(const char* path, DWORD attributes) {
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  const char letter = LetterOf(path);
  if (!m || !letter) return Fail(w32err::kPathNotFound, 0);
  DWORD error = 0;
  vtm::FileView* view = ViewForFile(*m, letter, &error);
  if (!view) return Fail(error, 0);
  const int rc = view->SetAttributes(path + 2, attributes);
  return rc == 0 ? 1 : Fail(static_cast<DWORD>(rc), 0);
}

BOOL DeleteFileA(const char* path) {
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  const char letter = LetterOf(path);
  if (!m || !letter) return Fail(w32err::kPathNotFound, 0);
  DWORD error = 0;
  // Going through ViewForFile makes the deletion fail while the partition is locked or
  // quarantined.
  vtm::FileView* view = ViewForFile(*m, letter, &error);
  if (!view) return Fail(error, 0);
  const int rc = view->Remove(path + 2);
  return rc == 0 ? 1 : Fail(static_cast<DWORD>(rc), 0);
}

// ---------------------------------------------------------------------------
// Device controls.

namespace {

BOOL DiskControl(vtm::Machine& m, DiskObject& d, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
                 DWORD* returned) {
  vtm::Disk* disk = m.GetDisk(d.disk);
  if (!disk) return Fail(w32err::kInvalidHandle, 0);
  uint8_t* o = static_cast<uint8_t*>(out);
  switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
      if (!o || outLength < 24) return Fail(w32err::kInsufficientBuffer, 0);
      const vtm::Geometry& g = disk->Geom();
      std::memset(o, 0, 24);
      PutLe64(o, 0, g.cylinders);
      PutLe32(o, 8, kW32FixedMedia);
      PutLe32(o, 12, g.heads);
      PutLe32(o, 16, g.sectorsPerTrack);
      PutLe32(o, 20, kSector);
      *returned = 24;
      return 1;
    }
    case IOCTL_DISK_GET_DRIVE_LAYOUT: {
      std::vector<Slot> slots;
      uint32_t sig = 0;
      if (!ReadLayout(*disk, &slots, &sig)) return Fail(w32err::kCrc, 0);
      // A disk with one extended record has eight slots and needs 8 + 8 * 32 = 264 bytes. A
      // shorter buffer fails before anything is written to it.
      const uint64_t need = kLayoutHeader + uint64_t{kPartInfoBytes} * slots.size();
      if (!o || outLength < need) return Fail(w32err::kInsufficientBuffer, 0);
      PutLe32(o, 0, static_cast<uint32_t>(slots.size()));
      PutLe32(o, 4, sig);
      for (size_t i = 0; i < slots.size(); ++i) PutPartInfo(o + kLayoutHeader + kPartInfoBytes * i, slots[i]);
      *returned = static_cast<DWORD>(need);
      return 1;
    }
    // Writes nothing to the disk. The caller's layout is compared with the tables as they stand,
    // and the answer is the same layout with the partition numbers filled in.
    case IOCTL_DISK_SET_DRIVE_LAYOUT: {
      const uint8_t* p = static_cast<const uint8_t*>(in);
      if (!p || inLength < kLayoutHeader) return Fail(w32err::kInvalidParameter, 0);
      const uint32_t count = vtm::get_le32(p, 0);
      // Dividing the room instead of multiplying the caller's count avoids a 32-bit wrap: 136
      // bytes of input allow (136 - 8) / 32 = 4 records.
      if (count > (inLength - kLayoutHeader) / kPartInfoBytes) return Fail(w32err::kInvalidParameter, 0);
      const uint64_t size = kLayoutHeader + uint64_t{kPartInfoBytes} * count;
      if (o && outLength < size) return Fail(w32err::kInsufficientBuffer, 0);
      std::vector<Slot> slots;
      uint32_t sig = 0;
      if (!ReadLayout(*disk, &slots, &sig)) return Fail(w32err::kCrc, 0);
      // The numbers are collected for all records before any output, so a record without a match
      // fails the call with the output buffer untouched.
      std::vector<uint32_t> numbers(count, 0);
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = p + kLayoutHeader + kPartInfoBytes * i;
        const uint8_t type = e[24];
        if (type == 0 || IsContainer(type)) continue;
        const uint64_t start = GetLe64(e, 0), length = GetLe64(e, 8);
        bool found = false;
        for (const Slot& s : slots) {
          // Start, length and type must all agree with a numbered slot; the number the caller sent
          // plays no part.
          if (s.number != 0 && s.start * kSector == start && s.count * kSector == length && s.type == type) {
            numbers[i] = s.number;
            found = true;
            break;
          }
        }
        if (!found) return Fail(w32err::kInvalidParameter, 0);
      }
      if (o) {
        // Input and output may be the same buffer or overlap, hence memmove.
        if (o != p) std::memmove(o, p, size);
        for (uint32_t i = 0; i < count; ++i) {
          uint8_t* e = o + kLayoutHeader + kPartInfoBytes * i;
          if (e[24] != 0 && !IsContainer(e[24])) PutLe32(e, 20, numbers[i]);
        }
      }
      *returned = static_cast<DWORD>(size);
      return 1;
    }
    default:
      return Fail(w32err::kInvalidFunction, 0);
  }
}

BOOL VolumeControl(vtm::Machine& m, VolumeObject& v, DWORD code, void* out, DWORD outLength, DWORD* returned) {
  const vtm::DriveBinding& b = v.binding;
  // A folder has no partition behind it, so none of the controls below applies.
  if (b.kind == vtm::DriveBinding::Kind::kFolder) return Fail(w32err::kInvalidFunction, 0);
  switch (code) {
    case IOCTL_DISK_GET_PARTITION_INFO: {
      if (!out || outLength < kPartInfoBytes) return Fail(w32err::kInsufficientBuffer, 0);
      vtm::Disk* disk = m.GetDisk(b.disk);
      std::vector<Slot> slots;
      uint32_t sig = 0;
      if (!disk || !ReadLayout(*disk, &slots, &sig)) return Fail(w32err::kCrc, 0);
      for (const Slot& s : slots) {
        // Matched by start sector alone, so the record shows the partition's length and type as
        // the tables have them now. The number test skips empty and container slots.
        if (s.number != 0 && s.start == b.startSector) {
          PutPartInfo(static_cast<uint8_t*>(out), s);
          *returned = kPartInfoBytes;
          return 1;
        }
      }
      // The letter names a partition that is no longer there.
      return Fail(w32err::kFileNotFound, 0);
    }
    case FSCTL_LOCK_VOLUME: {
      // Must come before the PartitionLocked test, which would see this handle's own lock; locking
      // twice through one handle therefore succeeds.
      if (v.locked) return 1;
      if (m.IsBusyDrive(b.letter) || m.IsQuarantined(b.disk, b.startSector) || PartitionLocked(b))
        return Fail(w32err::kAccessDenied, 0);
      int e = 0;
      vtm::FileView* view = m.View(b.letter, &e);
      // A letter whose view cannot be had may still be locked; a view that reports itself busy may
      // not.
      if (view && view->Busy()) return Fail(w32err::kAccessDenied, 0);
      v.locked = true;
      return 1;
    }
    case FSCTL_UNLOCK_VOLUME:
      if (!v.locked) return Fail(158u /* ERROR_NOT_LOCKED */, 0);
      v.locked = false;
      return 1;
    case FSCTL_DISMOUNT_VOLUME:
      // Succeeds only while this handle holds the lock, so a caller locks first.
      return v.locked ? 1 : Fail(w32err::kAccessDenied, 0);
    default:
      return Fail(w32err::kInvalidFunction, 0);
  }
}

}  // namespace

BOOL DeviceIoControl(HANDLE h, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned,
                     void*) {
  auto lock = Lock();
  DWORD dummy = 0;
  // Set to 0 before any control runs, so the controls store a count only when they succeed with
  // output.
  DWORD* ret = returned ? returned : &dummy;
  *ret = 0;
  Object* o = FindHandle(h);
  if (!o) return Fail(w32err::kInvalidHandle, 0);
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  if (o->kind == Kind::kDisk)
    return DiskControl(*m, *static_cast<DiskObject*>(o), code, in, inLength, out, outLength, ret);
  if (o->kind == Kind::kVolume)
    return VolumeControl(*m, *static_cast<VolumeObject*>(o), code, out, outLength, ret);
  return Fail(w32err::kInvalidFunction, 0);
}

// ---------------------------------------------------------------------------
// Drive letters.

DWORD GetDriveTypeA(const char* root) {
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  const char letter = LetterOf(root);
  if (!m || !letter) return DRIVE_NO_ROOT_DIR;
  // Asked before the bindings, in the same order as ViewForFile.
  const std::map<char, uint32_t> media = m->MediaDrives();
  if (auto it = media.find(letter); it != media.end()) return it->second;
  std::optional<vtm::DriveBinding> b = m->Letter(letter);
  if (!b) return DRIVE_NO_ROOT_DIR;
  // A folder is shown as a network drive, which agrees with the redirector path QueryDosDeviceA
  // gives for it.
  return b->kind == vtm::DriveBinding::Kind::kFolder ? DRIVE_REMOTE : DRIVE_FIXED;
}

DWORD GetLogicalDrives() {
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  DWORD mask = 0;
  for (const vtm::DriveBinding& b : m->DriveLetters()) {
    // One bit per letter from A at bit 0, so C alone gives 4. A letter found in both lists sets
    // the same bit twice, without harm.
    const char c = UpperLetter(b.letter);
    if (c >= 'A' && c <= 'Z') mask |= 1u << (c - 'A');
  }
  for (const auto& [l, t] : m->MediaDrives())
    if (l >= 'A' && l <= 'Z') mask |= 1u << (l - 'A');
  return mask;
}

DWORD QueryDosDeviceA(const char* device, char* target, DWORD length) {
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  const char letter = LetterOf(device);
  if (!m) return 0;
  // Just "X:" is accepted, with no trailing backslash. The letter test comes first and keeps a
  // null name from strlen.
  if (!letter || std::strlen(device) != 2) return Fail(w32err::kFileNotFound, 0u);
  std::optional<vtm::DriveBinding> b = m->Letter(letter);
  if (!b) return Fail(w32err::kFileNotFound, 0u);
  std::string text;
  if (b->kind == vtm::DriveBinding::Kind::kFolder) {
    text = std::string("\\Device\\LanmanRedirector\\") + letter + ":";
  } else {
    // The same form that DefineDosDeviceA parses, so a target queried here can be given back to
    // it.
    text = "\\Device\\Harddisk" + std::to_string(b->disk) + "\\Partition" + std::to_string(b->ntPartitionNumber);
  }
  // The result is a list of strings closed by a second terminator, and both terminators count:
  // "\Device\Harddisk0\Partition1" has 28 characters and returns 30.
  if (!target || length < text.size() + 2) return Fail(w32err::kInsufficientBuffer, 0u);
  std::memcpy(target, text.c_str(), text.size() + 1);
  target[text.size() + 1] = '\0';
  return static_cast<DWORD>(text.size() + 2);
}

BOOL DefineDosDeviceA(DWORD flags, const char* device, const char* target) {
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  const char letter = LetterOf(device);
  if (!m) return 0;
  if (!letter || std::strlen(device) != 2) return Fail(w32err::kInvalidParameter, 0);
  // Removal goes by the letter alone; `target` is not looked at.
  if (flags & DDD_REMOVE_DEFINITION) {
    const int rc = m->RemoveLetter(letter);
    return rc == 0 ? 1 : Fail(static_cast<DWORD>(rc), 0);
  }
  if (!(flags & DDD_RAW_TARGET_PATH) || !target) return Fail(w32err::kInvalidParameter, 0);
  int disk = -1, number = -1;
  // Catches trailing text: "Partition1x" fills a third field, and the count is then 3 instead of
  // the required 2.
  char tail = 0;
  if (std::sscanf(target, "\\Device\\Harddisk%d\\Partition%d%c", &disk, &number, &tail) != 2 || disk < 0 ||
      number < 1)
    return Fail(w32err::kInvalidParameter, 0);
  // The target must name a partition the machine lists now. The binding takes its start, length
  // and type from there, and the start sector is what later lookups compare.
  for (const vtm::MachinePartition& p : m->Partitions()) {
    if (p.disk == disk && p.ntPartitionNumber == number) {
      vtm::DriveBinding b;
      b.letter = letter;
      b.kind = vtm::DriveBinding::Kind::kPartition;
      b.disk = disk;
      b.startSector = p.startSector;
      b.sectorCount = p.sectorCount;
      b.partitionType = p.type;
      b.ntPartitionNumber = number;
      const int rc = m->SetLetter(b);
      return rc == 0 ? 1 : Fail(static_cast<DWORD>(rc), 0);
    }
  }
  return Fail(w32err::kFileNotFound, 0);
}
