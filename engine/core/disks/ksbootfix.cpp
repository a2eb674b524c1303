// Boot configuration that follows partition numbers, and the antivirus MBR
// copies (see ksbootfix.h).
#include "engine/core/disks/ksbootfix.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/kslilo.h"
#include "engine/core/disks/records.h"
#include "engine/core/files/ksfile.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/ops/enops.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/move/volbase.h"
#include "engine/core/os/ntdiskinfo.h"

namespace {

constexpr uint32_t kSeverityWarning = 64;
// Lock answers that leave an antivirus copy in place without error: cannot
// lock, files open, running from that partition.
constexpr int kLockRefusals[] = {27, 37, 38};
// Linux numbers above this are passed over.
constexpr uint32_t kMaxLinuxNumber = 98;

// Record kinds that hold no file system with boot files. The NT update returns early for a
// partition of such a kind, and the Linux scan passes over such records when it looks for boot
// sectors.
bool NoBootData(uint8_t fs) { return fs == FS_FREE || fs == FS_EXTENDED || fs == FS_EPBR || fs == FS_BAD_MBR; }

// Case-blind search. `from` is cut to the text's length, so a start past the end gives npos
// instead of an invalid iterator. The casts to unsigned char are needed because toupper is
// undefined for negative char values.
size_t FindNoCase(const std::string& text, const std::string& what, size_t from = 0) {
  auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(std::min(from, text.size())), text.end(),
                        what.begin(), what.end(), [](char a, char b) {
                          return std::toupper(static_cast<unsigned char>(a)) ==
                                 std::toupper(static_cast<unsigned char>(b));
                        });
  return it == text.end() ? std::string::npos : static_cast<size_t>(it - text.begin());
}

// Decimal digits at `pos` (at most nine): their value and the first position
// after them; false when there are none.
bool ReadNumber(const std::string& s, size_t pos, uint32_t* value, size_t* end) {
  // Nine digits give at most 999999999, which fits 32 bits, so the sum cannot overflow. In a
  // longer run *end points at the tenth digit; callers must check what follows the number.
  uint32_t v = 0;
  size_t p = pos;
  while (p < s.size() && p - pos < 9 && std::isdigit(static_cast<unsigned char>(s[p]))) v = v * 10 + (s[p++] - '0');
  *value = v;
  *end = p;
  return p > pos;
}

// Gives the text's length when no line break follows, so the result can be used as an end position
// without a test for npos.
size_t LineEnd(const std::string& s, size_t from) {
  const size_t e = s.find_first_of("\r\n", from);
  return e == std::string::npos ? s.size() : e;
}

// The whole file read into `text`.  305 when it cannot be read whole.
int ReadWhole(FILE_BASE* f, std::string* text) {
  uint64_t size = 0;
  int rc = ksFileSize(f, &size);
  if (rc != 0) return rc;
  if (size == ~0ull) return KSERR_FILE_SEEK;
  // ksFileRead takes a 32-bit count, so a larger size would be cut short by the cast below.
  if (size >= 0x100000000ull) return KSERR_FILE_TOO_LARGE;
  text->assign(static_cast<size_t>(size), '\0');
  if (size == 0) return 0;
  rc = ksFileSeek(f, 0, KSFILE_SEEK_SET);
  if (rc != 0) return rc;
  uint32_t got = 0;
  rc = ksFileRead(f, text->data(), static_cast<uint32_t>(size), &got);
  // A short read counts as a failure too. The text is later written back as the whole file, so a
  // partial one would lose the rest.
  if (rc != 0 || got != size) return KSERR_FILE_READ_NOTHING;
  return 0;
}

// The new text from position 0, and the size cut to it when it shrank.
int WriteWhole(FILE_BASE* f, const std::string& text, uint64_t oldSize) {
  int rc = ksFileSeek(f, 0, KSFILE_SEEK_SET);
  uint32_t put = 0;
  if (rc == 0) rc = ksFileWrite(f, text.data(), static_cast<uint32_t>(text.size()), &put);
  if (rc == 0 && put != text.size()) rc = KSERR_FILE_SHORT_WRITE;
  // Set only after the whole text is written, so a failed write does not also change the length
  // here.
  if (rc == 0 && text.size() != oldSize) rc = ksFileSetSize(f, text.size());
  return rc;
}

// Closes and frees; the first error of the two.
int CloseFile(FILE_BASE* f, int rc) {
  // The close is tried even after an earlier error, and `f` is gone afterwards in either case; the
  // caller must not touch it again.
  const int closed = ksFileClose(f);
  delete f;
  return rc != 0 ? rc : closed;
}

// The disk's records in the order NT or Linux counts them.
template <typename Fn>
void ForEachDrive(const disk_info_tag* disk, Fn fn) {
  // Primaries by MBR slot, then logical drives in chain order.
  for (uint8_t slot = 0; slot < 4; ++slot)
    for (partition_info_tag* p : Records(disk))
      if (ksPartClass(p) == PC_PRIMARY && p->ucSlot == slot && p->ucFsType != FS_BAD_MBR) {
        // A true result from fn ends the whole walk, logical drives included. The break below only
        // ends the search for this slot, so a slot is counted once at most.
        if (fn(p)) return;
        break;
      }
  for (partition_info_tag* p : Records(disk))
    if (ksPartClass(p) == PC_LOGICAL && fn(p)) return;
}

void Report(int code, uint32_t v1, uint32_t v2) {
  // A notice of what was done: its answer cannot undo the change, so it
  // does not end the operation.
  if (G_pErrorList) G_pErrorList->LogError(code, kSeverityWarning, v1, v2);
}

std::vector<disk_info_tag*> Disks() {
  std::vector<disk_info_tag*> v;
  disk_info_tag* d = nullptr;
  // The result is not tested: `d` stays null when nothing is delivered, and the list is then
  // empty. The limit in the loop also bounds a chain that does not end.
  ksGetDiskInfo(&d);
  for (; d && v.size() < KS_MAX_DISKS; d = d->pNext) v.push_back(d);
  return v;
}

}  // namespace

// Counts from 1 without gaps. With primaries in slots 0 and 2 and two logical drives, the numbers
// are 1, 2, 3 and 4. 0 means the record is not among those counted, for instance because it is not
// in its disk's list.
uint32_t GetNTBootPartitionNumber(const partition_info_tag* pi) {
  if (!pi || !pi->pDisk) return 0;
  uint32_t n = 0, found = 0;
  ForEachDrive(pi->pDisk, [&](partition_info_tag* p) {
    ++n;
    if (p == pi) found = n;
    return found != 0;
  });
  return found;
}

// Unlike the NT number, a primary's number is tied to its slot: slot 2 is 3 even when slot 1 is
// empty. Logical drives start at 5 however many primaries exist, and take their numbers from the
// order of the records.
uint32_t GetLinuxPartitionNumber(const partition_info_tag* pi) {
  if (!pi || !pi->pDisk) return 0;
  if (ksPartClass(pi) == PC_PRIMARY) return pi->ucSlot < 4 ? pi->ucSlot + 1u : 0;
  if (ksPartClass(pi) != PC_LOGICAL) return 0;
  uint32_t n = 5;
  for (partition_info_tag* p : Records(pi->pDisk)) {
    if (p == pi) return n;
    if (ksPartClass(p) == PC_LOGICAL) ++n;
  }
  return 0;
}

void ReportDeletedReference(int diskNum, uint32_t m) {
  dprintf("\nLinux boot data still name deleted partition %lu of disk %d", static_cast<unsigned long>(m), diskNum);
  Report(KSERR_LINUX_DELETED_REF, m, static_cast<uint32_t>(diskNum));
}

// ---------------------------------------------------------------------------
// BOOT.INI

bool RewriteBootIni(const std::string& in, int operation, uint32_t disk, uint32_t n, std::string* out) {
  // The text is copied to `out` piece by piece, with `pos` marking what of `in` is already dealt
  // with. With n = 2, a deletion drops the partition(2) lines and turns partition(3) into
  // partition(2); a creation turns partition(2) into partition(3), because the new partition now
  // has number 2.
  static const std::string kMulti = "multi(0)disk(0)rdisk(";
  static const std::string kPartition = "partition(";
  static const std::string kDefault = "default=";
  static const std::string kSection = "[operating systems]";
  out->clear();
  std::string def;
  if (size_t d = FindNoCase(in, kDefault); d != std::string::npos)
    def = in.substr(d + kDefault.size(), LineEnd(in, d) - d - kDefault.size());
  const size_t section = FindNoCase(in, kSection);
  size_t pos = 0;
  if (section != std::string::npos) {
    // Everything before the section is copied as it stands, so the default line is left for the
    // end, and `section` is a valid position in `out` as well. Without the section, the loop
    // handles paths from the start of the text.
    out->append(in, 0, section);
    pos = section;
  }
  int kind = 0;  // 1 the default went, 2 it grew, 3 it shrank
  for (;;) {
    const size_t hit = in.find(kMulti, pos);
    if (hit == std::string::npos) {
      out->append(in, pos, std::string::npos);
      break;
    }
    out->append(in, pos, hit - pos);
    const size_t lineEnd = LineEnd(in, hit);
    uint32_t rdisk = 0, part = 0;
    size_t after = 0, numStart = 0, numEnd = 0;
    // The closing bracket is checked so that the digits are known to be the whole number. Paths
    // that name another disk do not shift.
    bool ours = ReadNumber(in, hit + kMulti.size(), &rdisk, &after) && after < in.size() && in[after] == ')' &&
                rdisk == disk;
    if (ours) {
      const size_t p = in.find(kPartition, after);
      numStart = p == std::string::npos ? 0 : p + kPartition.size();
      // The partition must be named on the same line; otherwise the number found would belong to a
      // later entry.
      ours = p != std::string::npos && p < lineEnd && ReadNumber(in, numStart, &part, &numEnd) &&
             numEnd < in.size() && in[numEnd] == ')';
    }
    if (!ours) {
      // Only the prefix is copied here. The rest of the path goes out with the next piece, and the
      // search resumes past the prefix so it does not find the same hit again.
      out->append(kMulti);
      pos = hit + kMulti.size();
      continue;
    }
    // The line is the default's when its path is the default value.
    const size_t pathEnd = std::min(in.find('=', hit), lineEnd);
    std::string path = in.substr(hit, pathEnd - hit);
    while (!path.empty() && (path.back() == ' ' || path.back() == '\t')) path.pop_back();
    // Equal lengths are required, so a default of partition(2)\WINNT is not taken for an entry
    // partition(2)\WINNT2.
    const bool isDefault = !def.empty() && FindNoCase(path, def) == 0 && path.size() == def.size();
    if (operation == BOOTFIX_DELETED && part == n) {
      // The whole line goes, with what of it was already copied and the
      // line breaks after it.
      const size_t lineStart = out->find_last_of('\n');
      out->resize(lineStart == std::string::npos ? 0 : lineStart + 1);
      pos = lineEnd;
      while (pos < in.size() && (in[pos] == '\r' || in[pos] == '\n')) ++pos;
      if (isDefault) kind = 1;
      continue;
    }
    uint32_t newPart = part;
    if (operation == BOOTFIX_DELETED && part > n) {
      newPart = part - 1;
      if (isDefault) kind = 3;
    } else if (operation == BOOTFIX_CREATED && part >= n) {
      newPart = part + 1;
      if (isDefault) kind = 2;
    }
    // Copies up to the digits and puts the new number in their place. `pos` then stands on the
    // closing bracket, so the rest of the line follows unchanged, even when the number gains or
    // loses a digit.
    out->append(in, hit, numStart - hit);
    out->append(std::to_string(newPart));
    pos = numEnd;
  }

  // The default has to follow its entry, or it would name a different partition or none. It is
  // touched only when the loop changed or removed the entry it matches.
  if (kind != 0 && section != std::string::npos) {
    const size_t d = FindNoCase(*out, kDefault);
    if (d != std::string::npos && d < section) {
      const size_t vs = d + kDefault.size();
      const size_t ve = LineEnd(*out, vs);
      std::string value = out->substr(vs, ve - vs);
      if (kind == 1) {
        const size_t m = out->find("multi(0)", section);
        if (m == std::string::npos) {
          value = "C:\\";
        } else {
          const size_t end = std::min(out->find('=', m), LineEnd(*out, m));
          value = out->substr(m, end - m);
          while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        }
      } else if (size_t p = value.find(kPartition); p != std::string::npos) {
        uint32_t num = 0;
        size_t end = 0;
        // The test for num > 0 keeps the subtraction from wrapping around at zero.
        if (ReadNumber(value, p + kPartition.size(), &num, &end) && (kind == 2 || num > 0))
          value = value.substr(0, p + kPartition.size()) + std::to_string(kind == 2 ? num + 1 : num - 1) +
                  value.substr(end);
      }
      out->replace(vs, ve - vs, value);
    }
  }
  // False tells the caller that nothing has to be written.
  return *out != in;
}

int UpdateNTBootFiles(int operation, partition_info_tag* pi) {
  dprintf("\nUpdateNTBootFiles ...");
  if (!pi || !pi->pDisk) return enComplete("UpdateNTBootFiles", KSERR_BAD_ARGUMENT);
  if (NoBootData(pi->ucFsType)) return enComplete("UpdateNTBootFiles", 0);
  const uint32_t disk = pi->pDisk->usDiskNum;
  // The number comes from the disk's current records. The call must therefore come while `pi` is
  // in the list: after a new record is added, and before a deleted one is taken out. Otherwise the
  // result is 0 and nothing is updated.
  const uint32_t n = GetNTBootPartitionNumber(pi);
  if (n == 0) return enComplete("UpdateNTBootFiles", 0);
  // All disks are searched, not just the changed one, because a BOOT.INI can name partitions of
  // another disk through rdisk.
  for (disk_info_tag* d : Disks()) {
    for (partition_info_tag* p : Records(d)) {
      if (p->ucFsType != FS_FAT && p->ucFsType != FS_NTFS && p->ucFsType != FS_FAT32) continue;
      FILE_BASE* f = ksFileOpen("\\BOOT.INI", KSFILE_READ_WRITE | KSFILE_ENGINE_LAYER, p, nullptr);
      if (!f) continue;  // no such file there
      std::string text, updated;
      int rc = ReadWhole(f, &text);
      if (rc == 0 && !text.empty() && RewriteBootIni(text, operation, disk, n, &updated)) {
        dprintf("\nUpdateNTBootFiles: BOOT.INI on disk %d at %lu rewritten", d->usDiskNum,
                static_cast<unsigned long>(p->ulStart));
        rc = WriteWhole(f, updated, text.size());
      }
      rc = CloseFile(f, rc);
      // The first error ends the search; files rewritten before it stay rewritten.
      if (rc != 0) return enComplete("UpdateNTBootFiles", rc);
    }
  }
  return enComplete("UpdateNTBootFiles", 0);
}

// ---------------------------------------------------------------------------
// Linux files

bool RenumberLinuxNames(std::string* text, int diskNum, uint32_t m, int operation, uint32_t* deletedRefs) {
  if (deletedRefs) *deletedRefs = 0;
  // Only disks 0 to 3 have a name here, hda to hdd. Numbers up to 4 belong to the MBR slots and do
  // not shift.
  if (diskNum < 0 || diskNum > 3 || m <= 4 || m > kMaxLinuxNumber) return false;
  const std::string name = std::string("/dev/hd") + static_cast<char>('a' + diskNum);
  bool changed = false;
  size_t pos = 0;
  for (;;) {
    const size_t hit = text->find(name, pos);
    if (hit == std::string::npos) break;
    const size_t at = hit + name.size();
    uint32_t num = 0;
    size_t end = 0;
    // A name without a number, such as /dev/hda, means the whole disk and stays.
    if (!ReadNumber(*text, at, &num, &end)) {
      pos = at;
      continue;
    }
    // A longer run of digits is a number past 98 as well.
    while (end < text->size() && std::isdigit(static_cast<unsigned char>((*text)[end]))) {
      ++end;
      num = kMaxLinuxNumber + 1;
    }
    pos = end;
    if (num > kMaxLinuxNumber || num <= 4 || num < m) continue;
    uint32_t to = num;
    if (operation == BOOTFIX_DELETED) {
      if (num == m) {
        // A name of the deleted drive has no right new number, so it is left as it is and only
        // counted. With m = 6, hda6 is counted and hda7 becomes hda6.
        if (deletedRefs) ++*deletedRefs;
        continue;
      }
      to = num - 1;
    } else {
      to = num + 1;
    }
    const std::string digits = std::to_string(to);
    text->replace(at, end - at, digits);
    // Continues after the new digits, whose count may differ (9 to 10), so a name is not
    // renumbered twice.
    pos = at + digits.size();
    changed = true;
  }
  return changed;
}

int UpdateLinuxDevNum(partition_info_tag* ext2, const char* path, int diskNum, uint32_t m, int operation) {
  dprintf("\nUpdateLinuxDevNum %s ...", path ? path : "");
  if (!ext2 || !path) return enComplete("UpdateLinuxDevNum", KSERR_BAD_ARGUMENT);
  if (diskNum < 0 || diskNum > 3 || m > kMaxLinuxNumber) return enComplete("UpdateLinuxDevNum", 0);
  FILE_BASE* f = ksFileOpenOwnLayer(path, KSFILE_READ_WRITE, ext2);
  if (!f) return enComplete("UpdateLinuxDevNum", 0);  // not there
  std::string text;
  int rc = ReadWhole(f, &text);
  uint32_t deleted = 0;
  if (rc == 0) {
    // Taken before the renumbering, which changes the text in place; WriteWhole needs the old
    // length to know whether the file size must be set.
    const size_t oldSize = text.size();
    if (RenumberLinuxNames(&text, diskNum, m, operation, &deleted)) rc = WriteWhole(f, text, oldSize);
  }
  rc = CloseFile(f, rc);
  // One notice for each file, however many names in it point at the deleted drive, and only once
  // the file is closed without error.
  if (rc == 0 && deleted) ReportDeletedReference(diskNum, m);
  return enComplete("UpdateLinuxDevNum", rc);
}

int UpdateLinuxFiles(int operation, partition_info_tag* pi) {
  dprintf("\nUpdateLinuxFiles ...");
  if (!pi || !pi->pDisk) return enComplete("UpdateLinuxFiles", KSERR_BAD_ARGUMENT);
  // As with the NT number, `pi` must still be in its disk's records; a logical drive that is not
  // found gives 0 and ends the call below.
  const uint32_t m = GetLinuxPartitionNumber(pi);
  // Primary numbers never shift.
  if (m <= 4 || (ksPartClass(pi) == PC_PRIMARY && pi->ucSlot == 3)) return enComplete("UpdateLinuxFiles", 0);
  // Nothing numbered after it: nothing shifts.  A deleted drive is still
  // looked for, so that names left pointing at it are reported.
  bool later = false;
  for (partition_info_tag* p : Records::After(pi))
    if (p->ucFsType != FS_FREE) later = true;
  if (!later && operation != BOOTFIX_DELETED) return enComplete("UpdateLinuxFiles", 0);

  const int diskNum = pi->pDisk->usDiskNum;
  std::vector<uint8_t> boot(512);
  for (disk_info_tag* d : Disks()) {
    for (partition_info_tag* p : Records(d)) {
      if (NoBootData(p->ucFsType) || p->ulSize == 0 || (p->ulFlags & PI_UNREADABLE)) continue;
      int rc = phyRead(d, p->ulStart, boot.data(), 1);
      // The boot sector is tested whatever the file system is, while the text files below are
      // sought only on ext2.
      if (rc == 0 && liloIsBootSect(boot.data())) rc = UpdateLiloDevNum(p, boot.data(), diskNum, m, operation);
      if (rc == 0 && p->ucFsType == FS_EXT2) {
        rc = UpdateLinuxDevNum(p, "/etc/fstab", diskNum, m, operation);
        if (rc == 0) rc = UpdateLinuxDevNum(p, "/etc/lilo.conf", diskNum, m, operation);
      }
      if (rc != 0) return enComplete("UpdateLinuxFiles", rc);
    }
  }
  return enComplete("UpdateLinuxFiles", 0);
}

int UpdateDLAndDNs(int operation, partition_info_tag* pi) {
  dprintf("\nUpdateDLAndDNs ...");
  if (!pi) return enComplete("UpdateDLAndDNs", KSERR_BAD_ARGUMENT);
  if (pi->ucFsType == FS_FREE || pi->ucFsType == FS_EXTENDED || pi->ucFsType == FS_EPBR)
    return enComplete("UpdateDLAndDNs", 0);
  if (operation != BOOTFIX_CREATED && operation != BOOTFIX_DELETED) return enComplete("UpdateDLAndDNs", 0);
  int rc = UpdateNTBootFiles(operation, pi);
  // Runs only when the NT files went through, so an error there leaves the Linux files untouched.
  if (rc == 0) rc = UpdateLinuxFiles(operation, pi);
  return enComplete("UpdateDLAndDNs", rc);
}

// ---------------------------------------------------------------------------
// The antivirus copies of the old MBR.

int DeleteNortonMbrFiles(partition_info_tag* pi) {
  dprintf("\nDeleteNortonMbrFiles ...");
  if (!pi) return enComplete("DeleteNortonMbrFiles", KSERR_BAD_ARGUMENT);
  if (pi->ucFsType != FS_FAT && pi->ucFsType != FS_FAT32) return enComplete("DeleteNortonMbrFiles", 0);
  const FS_DRIVER* driver = ksFindFsDriver(pi->ucFsType);
  if (!driver || !driver->makeVolume || !driver->listFiles || !driver->deleteFile)
    return enComplete("DeleteNortonMbrFiles", 0);

  VOLUME_BASE* vol = pi->pVolume;
  // A volume already attached to the record is used and left in place; only one made here is
  // deleted at the end.
  const bool owned = vol == nullptr;
  if (owned) {
    vol = driver->makeVolume(pi);
    if (!vol) return enComplete("DeleteNortonMbrFiles", KSERR_NO_MEMORY);
    const int rc = vol->Init();
    if (rc != 0) {
      delete vol;
      return enComplete("DeleteNortonMbrFiles", rc);
    }
  }

  // The names are gathered first and deleted afterwards, so the directory does not change while it
  // is being listed.
  std::vector<std::string> names;
  int rc = driver->listFiles(
      vol, "\\NCDTREE",
      [](void* ctx, const char* name) {
        const std::string n = name;
        // Accepts NAVSYS, up to two more characters and .DAT, in any case: from NAVSYS.DAT with 10
        // characters to NAVSYS01.DAT with 12.
        if (n.size() >= 10 && FindNoCase(n, "NAVSYS") == 0 && n.size() <= 12 &&
            FindNoCase(n, ".DAT") == n.size() - 4)
          static_cast<std::vector<std::string>*>(ctx)->push_back(n);
        return 0;
      },
      &names);
  if (rc == KSERR_FAT_FILE_NOT_FOUND || rc == KSERR_PATH_NOT_FOUND) rc = 0;  // no such directory

  bool tookLock = false;
  uint32_t deleted = 0;
  for (const std::string& name : names) {
    if (rc != 0) break;
    // The lock is taken at the first file to delete, so a partition without such files is never
    // locked or reported to the OS.
    if (!tookLock) {
      if (pi->ulFlags & PI_LOCKED) {
        rc = KSERR_ALREADY_LOCKED;  // someone else holds it
        break;
      }
      const int lock = vol->Lock();
      // These answers are not errors: rc stays 0, the file stays, and the lock is tried again for
      // the next name.
      if (std::find(std::begin(kLockRefusals), std::end(kLockRefusals), lock) != std::end(kLockRefusals)) {
        dprintf("\nDeleteNortonMbrFiles: the partition cannot be locked (%d); %s stays", lock, name.c_str());
        continue;
      }
      if (lock != 0) {
        rc = lock;
        break;
      }
      tookLock = true;
    }
    rc = driver->deleteFile(vol, ("\\NCDTREE\\" + name).c_str());
    if (rc == 0) {
      ++deleted;
      dprintf("\nDeleteNortonMbrFiles: deleted \\NCDTREE\\%s", name.c_str());
    }
  }
  if (tookLock) {
    // Its contents changed under the OS: held until the machine restarts.
    const int notice = NotifyPartitionInfo(0, pi, nullptr, pi->ulStart, pi->ulStart);
    const int unlock = vol->Unlock(KSUNLOCK_QUARANTINE);
    // The deletion's error comes first, then the notice's, then the unlock's. The unlock is done
    // even when the notice failed.
    if (rc == 0) rc = notice != 0 ? notice : unlock;
  }
  if (owned) delete vol;
  // Reported even when a later deletion failed, since the files counted are already gone.
  if (deleted) Report(KSERR_NAVSYS_DELETED, deleted, 0);
  return enComplete("DeleteNortonMbrFiles", rc);
}

// Looks only at the FAT primaries of disk 0. No disk 0 is a success, and the first error leaves
// the remaining partitions alone.
int FirstMbrChanged() {
  dprintf("\nFirstMbrChanged ...");
  disk_info_tag* disk = GetDi(0);
  if (!disk) return enComplete("FirstMbrChanged", 0);
  for (partition_info_tag* p : Records(disk)) {
    if (ksPartClass(p) != PC_PRIMARY || (p->ucFsType != FS_FAT && p->ucFsType != FS_FAT32)) continue;
    const int rc = DeleteNortonMbrFiles(p);
    if (rc != 0) return enComplete("FirstMbrChanged", rc);
  }
  return enComplete("FirstMbrChanged", 0);
}
