// Disks and partitions as NT devices: opening with the volume-lock rule,
// sector-aligned reads and writes, and the disk control codes.
#include <cstring>
#include <set>
#include <vector>

#include "platform/nt/ntinternal.h"

namespace ntimpl {

namespace {

constexpr uint64_t kSector = 512;
// Four 16-byte entries from 446 end at 510, exactly where the two-byte mark begins.
constexpr size_t kTableOffset = 446;
constexpr size_t kEntrySize = 16;
// More extended boot records than any real chain; a corrupt chain ends quickly.
constexpr int kMaxExtendedRecords = 256;

// Types of extended partitions. Such an entry leads to another table instead of holding a volume,
// so it gets no partition number and is never reported as recognized.
bool IsContainer(uint8_t type) { return type == 0x05 || type == 0x0F; }

NTSTATUS StatusOf(vtm::IoStatus s) {
  switch (s) {
    case vtm::IoStatus::kOk: return STATUS_SUCCESS;
    case vtm::IoStatus::kOutOfRange: return STATUS_INVALID_PARAMETER;
    case vtm::IoStatus::kBadSector: return STATUS_DEVICE_DATA_ERROR;
    case vtm::IoStatus::kIoError: return STATUS_IO_DEVICE_ERROR;
    case vtm::IoStatus::kReadOnly: return STATUS_MEDIA_WRITE_PROTECTED;
  }
  // Reached only by a value outside the cases above, which is then reported as a general device
  // error.
  return STATUS_IO_DEVICE_ERROR;
}

// One record of the drive layout.
struct LayoutRecord {
  // Absolute on the disk, while hidden keeps the start as the table gives it. A logical drive with
  // start 63 in a record at sector 1000 has startByte 1063 * 512 = 544256 and hidden 63.
  uint64_t startByte = 0;
  uint64_t lengthBytes = 0;
  uint32_t hidden = 0;
  // Stays 0 for unused slots, containers and partitions for which no machine partition matches.
  uint32_t number = 0;
  uint8_t type = 0;
  bool boot = false;
  bool recognized = false;
};

// A table entry as read. Its start is still relative, and the sector to add depends on the table
// it came from and on its type.
struct Slot {
  uint8_t boot, type;
  uint32_t start, count;
};

// Reads one table sector: false without an error when it has no 0xAA55 mark.
NTSTATUS ReadTable(vtm::Disk& d, uint64_t sector, Slot slots[4], bool* valid, uint32_t* signature) {
  uint8_t buf[kSector];
  *valid = false;
  if (vtm::IoStatus s = d.Read(sector, 1, buf); s != vtm::IoStatus::kOk) return StatusOf(s);
  // On this path slots and signature are left untouched, so a caller must look at valid before
  // using either.
  if (get_le16(buf, 510) != 0xAA55) return STATUS_SUCCESS;
  for (size_t i = 0; i < 4; ++i) {
    size_t off = kTableOffset + i * kEntrySize;
    // Byte 0 is the boot flag, 4 the type, 8 the start and 12 the sector count. The
    // cylinder/head/sector bytes in between are ignored, so placement rests on sector numbers
    // alone.
    slots[i] = Slot{buf[off], buf[off + 4], get_le32(buf, off + 8), get_le32(buf, off + 12)};
  }
  // Only the first sector's signature is wanted; reads of extended boot records pass null here.
  if (signature) *signature = get_le32(buf, 440);
  *valid = true;
  return STATUS_SUCCESS;
}

// The disk's tables as NT lays them out: four records per table, the MBR
// first, then each extended boot record of the chain.  The chain is walked the
// way the machine numbers partitions (the first container of a table leads on,
// links are relative to the extended partition, a repeated, out-of-disk or
// unmarked record ends it), so that the numbers agree with Machine::Partitions.
NTSTATUS ReadLayout(vtm::Machine& m, int diskNumber, uint32_t* signature, std::vector<LayoutRecord>* out) {
  out->clear();
  *signature = 0;
  vtm::Disk* d = m.GetDisk(diskNumber);
  if (!d) return STATUS_NO_SUCH_DEVICE;
  Slot t[4];
  bool valid = false;
  if (NTSTATUS st = ReadTable(*d, 0, t, &valid, signature); st != STATUS_SUCCESS) return st;
  if (!valid) {
    *signature = 0;
    // An unmarked disk is a success with no records, so a layout request on it returns just a
    // header with a count of 0.
    return STATUS_SUCCESS;
  }
  const uint64_t total = d->Geom().totalSectors;

  // Adds one record per slot, used or not. An unused slot gives an all-zero record, which keeps
  // the four-per-table grouping intact.
  auto add = [&](const Slot& s, uint64_t base) {
    LayoutRecord r;
    if (s.type != 0) {
      r.startByte = (base + s.start) * kSector;
      // The cast must come before the multiplication: 8388608 sectors * 512 is 2^32, which would
      // wrap to 0 in 32 bits.
      r.lengthBytes = static_cast<uint64_t>(s.count) * kSector;
      r.hidden = s.start;
      r.type = s.type;
      r.boot = (s.boot & 0x80) != 0;
      r.recognized = !IsContainer(s.type) && vtm::NtRecognisesPartitionType(s.type);
    }
    out->push_back(r);
  };

  uint64_t extStart = 0;
  bool haveExt = false;
  // Starts in the first table count from sector 0 of the disk. A second container here still gets
  // its record, but its chain is not followed.
  for (const Slot& s : t) {
    add(s, 0);
    if (IsContainer(s.type) && !haveExt) {
      haveExt = true;
      extStart = s.start;
    }
  }
  if (haveExt) {
    std::set<uint64_t> visited;
    uint64_t ebr = extStart;
    for (int hops = 0; hops < kMaxExtendedRecords; ++hops) {
      // Sector 0 would be the first table again, and a failed insert means the chain has looped.
      // Either way the records gathered so far are kept.
      if (ebr == 0 || ebr >= total || !visited.insert(ebr).second) break;
      // A failing read here only ends the chain, unlike one of sector 0, which fails the whole
      // call. The partitions already found stay usable.
      if (ReadTable(*d, ebr, t, &valid, nullptr) != STATUS_SUCCESS || !valid) break;
      bool haveNext = false;
      uint64_t next = 0;
      for (const Slot& s : t) {
        // A link counts from the extended partition, a logical drive from its own record.
        add(s, IsContainer(s.type) ? extStart : ebr);
        if (IsContainer(s.type) && !haveNext) {
          haveNext = true;
          // With the extended partition at 1000, a link of 500 leads to 1500 whichever record
          // holds it. extStart is 64-bit, so the sum cannot wrap.
          next = extStart + s.start;
        }
      }
      if (!haveNext) break;
      ebr = next;
    }
  }

  // NT's numbers: the machine's, for the used slots that are not containers, in order.
  std::vector<vtm::MachinePartition> parts;
  for (const vtm::MachinePartition& p : m.Partitions())
    if (p.disk == diskNumber) parts.push_back(p);
  // k counts the used non-container records and should run in step with parts. The start sector is
  // checked as well, because the two lists may differ.
  size_t k = 0;
  for (LayoutRecord& r : *out) {
    if (r.type == 0 || IsContainer(r.type)) continue;
    const uint64_t start = r.startByte / kSector;
    if (k < parts.size() && parts[k].startSector == start) {
      r.number = static_cast<uint32_t>(parts[k].ntPartitionNumber);
    } else {
      // Out of step, the partition is looked up by start and type instead. If several match, the
      // last one gives the number.
      for (const vtm::MachinePartition& p : parts)
        if (p.startSector == start && p.type == r.type) r.number = static_cast<uint32_t>(p.ntPartitionNumber);
    }
    // Advances after a fallback too. If parts lacks one partition, the positions after it disagree
    // and those records are found by the search.
    ++k;
  }
  return STATUS_SUCCESS;
}

void PutPartitionInfo(uint8_t* b, size_t off, const LayoutRecord& r) {
  // Clears the whole record first, so that no old bytes of the caller's buffer remain where no
  // field is written.
  std::memset(b + off, 0, kPartitionInformationBytes);
  put_le64(b, off + 0, r.startByte);
  put_le64(b, off + 8, r.lengthBytes);
  put_le32(b, off + 16, r.hidden);
  put_le32(b, off + 20, r.number);
  b[off + 24] = r.type;
  b[off + 25] = r.boot ? 1 : 0;
  b[off + 26] = r.recognized ? 1 : 0;
  b[off + 27] = 0;  // RewritePartition
}

// Two whole-disk objects never count as the same volume. Folders compare by letter, partitions by
// disk and first sector; the length plays no part.
bool SameVolume(const DeviceObject& a, const DeviceObject& b) {
  if (a.cls != b.cls) return false;
  if (a.cls == DeviceObject::Class::kFolder) return a.letter == b.letter;
  return a.cls == DeviceObject::Class::kVolume && a.disk == b.disk && a.startSector == b.startSector;
}

// Letters whose files live on this volume.
std::vector<char> LettersOf(vtm::Machine& m, const DeviceObject& d) {
  // A folder volume has exactly its own letter. A partition may have several letters or none.
  if (d.cls == DeviceObject::Class::kFolder) return {d.letter};
  std::vector<char> v;
  for (const vtm::DriveBinding& b : m.DriveLetters())
    if (b.kind == vtm::DriveBinding::Kind::kPartition && b.disk == d.disk && b.startSector == d.startSector)
      v.push_back(b.letter);
  return v;
}

}  // namespace

// Resolves the letter to what it is bound to now, then looks for an exclusive open of that. A lock
// taken through one letter of a partition thus covers its other letters too. An unbound letter is
// not locked.
bool LetterLocked(vtm::Machine& m, char letter) {
  std::optional<vtm::DriveBinding> b = m.Letter(letter);
  if (!b) return false;
  for (Object* o : AllObjects()) {
    if (o->kind != Kind::kDevice) continue;
    auto* d = static_cast<DeviceObject*>(o);
    if (!d->exclusive) continue;
    if (b->kind == vtm::DriveBinding::Kind::kFolder) {
      if (d->cls == DeviceObject::Class::kFolder && d->letter == b->letter) return true;
    } else if (d->cls == DeviceObject::Class::kVolume && d->disk == b->disk && d->startSector == b->startSector) {
      return true;
    }
  }
  return false;
}

NTSTATUS OpenDevice(vtm::Machine& m, const Target& t, uint32_t access, uint32_t share, uint32_t disposition,
                    uint32_t options, HANDLE* handle, uint64_t* information) {
  if (options & FILE_DIRECTORY_FILE) return STATUS_NOT_A_DIRECTORY;
  if (disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
  if (disposition != FILE_OPEN && disposition != FILE_OPEN_IF) return STATUS_INVALID_PARAMETER;

  // Owned here until AddHandle takes it, so every early return below frees the half-filled object.
  auto d = std::make_unique<DeviceObject>();
  d->access = access;
  d->letter = t.letter;
  switch (t.kind) {
    case Target::Kind::kDisk:
      d->cls = DeviceObject::Class::kDisk;
      break;
    case Target::Kind::kVolume:
      d->cls = DeviceObject::Class::kVolume;
      break;
    case Target::Kind::kFolderVolume:
      d->cls = DeviceObject::Class::kFolder;
      break;
    case Target::Kind::kFile:
      return STATUS_INVALID_PARAMETER;
  }
  d->disk = t.disk;
  d->startSector = t.startSector;
  d->sectorCount = t.sectorCount;
  d->ntNumber = t.ntNumber;
  d->type = t.type;
  // A folder volume has no disk behind it, so only disks and partitions need one to exist.
  if (d->cls != DeviceObject::Class::kFolder && !m.GetDisk(d->disk)) return STATUS_NO_SUCH_DEVICE;

  // The volume lock: an open that lets no one else write waits for no file of
  // the volume to be open and for no other lock.
  if (d->cls != DeviceObject::Class::kDisk && !(share & FILE_SHARE_WRITE)) {
    // Only exclusive opens stand in the way; an ordinary open handle on the same volume does not.
    // The new object has no handle yet, so it cannot collide with itself.
    for (Object* o : AllObjects())
      if (o->kind == Kind::kDevice && static_cast<DeviceObject*>(o)->exclusive &&
          SameVolume(*static_cast<DeviceObject*>(o), *d))
        return STATUS_SHARING_VIOLATION;
    // Files can be open through any letter of the volume, so each is asked. A letter for which no
    // view is returned is passed over.
    for (char letter : LettersOf(m, *d)) {
      int err = 0;
      vtm::FileView* v = m.View(letter, &err);
      if (v && v->Busy()) return STATUS_SHARING_VIOLATION;
    }
    // Marks the lock that the scan above and LetterLocked look for. An open that shares writing
    // skips this block and holds no lock.
    d->exclusive = true;
  }
  *handle = AddHandle(std::move(d));
  *information = FILE_OPENED;
  return STATUS_SUCCESS;
}

NTSTATUS DeviceTransfer(vtm::Machine& m, DeviceObject& d, bool write, void* buffer, uint32_t length,
                        const LARGE_INTEGER* byteOffset, IO_STATUS_BLOCK* iosb) {
  if (d.cls == DeviceObject::Class::kFolder) return Complete(iosb, STATUS_INVALID_DEVICE_REQUEST, 0);
  if (write ? !WantsWrite(d.access) : !WantsRead(d.access)) return Complete(iosb, STATUS_ACCESS_DENIED, 0);
  if (!buffer && length) return Complete(iosb, STATUS_INVALID_PARAMETER, 0);
  // Without an explicit offset the transfer goes on where the last successful one ended.
  const int64_t off = byteOffset ? byteOffset->QuadPart : static_cast<int64_t>(d.position);
  // The sign is tested first because the remainder is computed unsigned. Position advances by
  // whole sectors, so it passes this test as well.
  if (off < 0 || off % kSector != 0 || length % kSector != 0) return Complete(iosb, STATUS_INVALID_PARAMETER, 0);
  // Comes before the range checks, so an empty transfer succeeds even at or past the end.
  if (length == 0) return Complete(iosb, STATUS_SUCCESS, 0);
  const uint64_t offset = static_cast<uint64_t>(off);
  const uint64_t size = d.sectorCount * kSector;
  if (offset >= size) return Complete(iosb, STATUS_END_OF_FILE, 0);
  // No partial transfers: on a device of 10 sectors (5120 bytes), 1024 bytes at 4608 are refused,
  // while a start at 5120 is end of file. Subtracting is sound because offset is below size here.
  if (length > size - offset) return Complete(iosb, STATUS_INVALID_PARAMETER, 0);
  vtm::Disk* disk = m.GetDisk(d.disk);
  if (!disk) return Complete(iosb, STATUS_NO_SUCH_DEVICE, 0);
  // From device to disk sectors: offset 1024 on a partition starting at 2048 is sector 2050.
  const uint64_t sector = d.startSector + offset / kSector;
  const uint32_t count = length / static_cast<uint32_t>(kSector);
  vtm::IoStatus s = write ? disk->Write(sector, count, buffer) : disk->Read(sector, count, buffer);
  if (s != vtm::IoStatus::kOk) return Complete(iosb, StatusOf(s), 0);
  // An explicit offset moves the position too; a failed transfer leaves it where it was.
  d.position = offset + length;
  return Complete(iosb, STATUS_SUCCESS, length);
}

NTSTATUS DeviceControl(vtm::Machine& m, DeviceObject& d, uint32_t code, const void* in, uint32_t inLength,
                       void* out, uint32_t outLength, IO_STATUS_BLOCK* iosb) {
  if (d.cls == DeviceObject::Class::kFolder) return Complete(iosb, STATUS_INVALID_DEVICE_REQUEST, 0);
  // A null buffer with length 0 passes, and the size check in each case that writes output then
  // turns it away before b is used.
  if (!out && outLength) return Complete(iosb, STATUS_INVALID_PARAMETER, 0);
  if (!in && inLength) return Complete(iosb, STATUS_INVALID_PARAMETER, 0);
  vtm::Disk* disk = m.GetDisk(d.disk);
  if (!disk) return Complete(iosb, STATUS_NO_SUCH_DEVICE, 0);
  uint8_t* b = static_cast<uint8_t*>(out);

  switch (code) {
    case IOCTL_DISK_VERIFY: {
      // Bounded by the device as a read is, and allowed where a read is.
      if (inLength < kVerifyInformationBytes) return Complete(iosb, STATUS_INVALID_PARAMETER, 0);
      if (!WantsRead(d.access)) return Complete(iosb, STATUS_ACCESS_DENIED, 0);
      const uint8_t* v = static_cast<const uint8_t*>(in);
      const int64_t off = static_cast<int64_t>(get_le64(v, 0));
      const uint32_t length = get_le32(v, 8);
      if (off < 0 || off % kSector != 0 || length % kSector != 0) return Complete(iosb, STATUS_INVALID_PARAMETER, 0);
      const uint64_t size = d.sectorCount * kSector;
      // Unlike a read, an offset equal to the size is accepted here, provided the length is 0.
      if (static_cast<uint64_t>(off) > size || length > size - static_cast<uint64_t>(off))
        return Complete(iosb, STATUS_INVALID_PARAMETER, 0);
      const vtm::IoStatus s = disk->Verify(d.startSector + static_cast<uint64_t>(off) / kSector, length / kSector);
      return Complete(iosb, s == vtm::IoStatus::kOk ? STATUS_SUCCESS : StatusOf(s), 0);
    }
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
      if (outLength < kDiskGeometryBytes) return Complete(iosb, STATUS_BUFFER_TOO_SMALL, 0);
      // The geometry is that of the whole disk, even when asked through a partition.
      const vtm::Geometry& g = disk->Geom();
      put_le64(b, 0, g.cylinders);
      put_le32(b, 8, FixedMedia);
      put_le32(b, 12, g.heads);
      put_le32(b, 16, g.sectorsPerTrack);
      put_le32(b, 20, static_cast<uint32_t>(kSector));
      return Complete(iosb, STATUS_SUCCESS, kDiskGeometryBytes);
    }
    case IOCTL_DISK_GET_DRIVE_LAYOUT: {
      uint32_t signature = 0;
      std::vector<LayoutRecord> records;
      if (NTSTATUS st = ReadLayout(m, d.disk, &signature, &records); st != STATUS_SUCCESS)
        return Complete(iosb, st, 0);
      // All or nothing: a short buffer gets no records. One extended record after the first table
      // makes 8 records, unused slots included.
      const uint64_t need = kDriveLayoutHeaderBytes + records.size() * uint64_t{kPartitionInformationBytes};
      if (outLength < need) return Complete(iosb, STATUS_BUFFER_TOO_SMALL, 0);
      put_le32(b, 0, static_cast<uint32_t>(records.size()));
      put_le32(b, 4, signature);
      for (size_t i = 0; i < records.size(); ++i)
        PutPartitionInfo(b, kDriveLayoutHeaderBytes + i * kPartitionInformationBytes, records[i]);
      return Complete(iosb, STATUS_SUCCESS, need);
    }
    case IOCTL_DISK_GET_PARTITION_INFO: {
      if (outLength < kPartitionInformationBytes) return Complete(iosb, STATUS_BUFFER_TOO_SMALL, 0);
      LayoutRecord r;
      if (d.cls == DeviceObject::Class::kDisk) {
        // For a whole disk only the length is filled in; start, number and type stay 0.
        r.lengthBytes = disk->Geom().totalSectors * kSector;
      } else {
        // The volume's own table entry where the tables still hold it; else what
        // the volume was opened with.
        uint32_t signature = 0;
        std::vector<LayoutRecord> records;
        bool found = false;
        // A failed layout read is not passed on; the values from the open are used instead.
        if (ReadLayout(m, d.disk, &signature, &records) == STATUS_SUCCESS) {
          for (const LayoutRecord& x : records) {
            if (x.type != 0 && !IsContainer(x.type) && x.startByte == d.startSector * kSector) {
              r = x;
              found = true;
              break;
            }
          }
        }
        if (!found) {
          r.startByte = d.startSector * kSector;
          r.lengthBytes = d.sectorCount * kSector;
          // This is the start counted from the disk, whereas a record from the tables carries the
          // entry's own relative start. The boot flag stays false, as the open did not record it.
          r.hidden = static_cast<uint32_t>(d.startSector);
          r.number = static_cast<uint32_t>(d.ntNumber);
          r.type = d.type;
          r.recognized = vtm::NtRecognisesPartitionType(d.type);
        }
      }
      PutPartitionInfo(b, 0, r);
      return Complete(iosb, STATUS_SUCCESS, kPartitionInformationBytes);
    }
    default:
      return Complete(iosb, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

}  // namespace ntimpl
