// NT object names over the machine: devices of disks and partitions, drive
// letters, the Windows directory, and files inside the volumes of letters.
#include <cctype>
#include <string>

#include "platform/nt/ntinternal.h"

namespace ntimpl {

namespace {

constexpr int kMaxDisks = 32;

// The cast matters: toupper is undefined for a negative char.
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Plain ASCII ranges, so the locale has no say.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Reads a decimal number of at most maxDigits digits at s[*pos], without a
// leading zero (NT's names have none).  False when there is none.
bool ReadNumber(const std::string& s, size_t* pos, size_t maxDigits, int* out) {
  // The digit limit also keeps v far from overflow. *pos and *out change only on success.
  size_t p = *pos;
  int v = 0;
  while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p])) && p - *pos < maxDigits) {
    v = v * 10 + (s[p] - '0');
    ++p;
  }
  if (p == *pos) return false;
  // With two digits allowed, "123" stops after 12, sees the 3 and fails, so it is never taken for
  // disk 12.
  if (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) return false;  // too long
  // "0" passes, "01" does not.
  if (s[*pos] == '0' && p - *pos > 1) return false;
  *pos = p;
  *out = v;
  return true;
}

// The file part of a name: a backslash, then anything.  Empty: the object itself.
bool SplitRest(const std::string& name, size_t pos, bool* hasPath, std::string* path) {
  if (pos == name.size()) {
    *hasPath = false;
    return true;
  }
  if (name[pos] != '\\') return false;
  *hasPath = true;
  *path = name.substr(pos);
  return true;
}

NTSTATUS LetterTargetOf(vtm::Machine& m, char letter, bool hasPath, const std::string& path, Target* out) {
  std::optional<vtm::DriveBinding> b = m.Letter(letter);
  // With a path, the missing letter is only a step on the way to the object; without one, it is
  // the object itself. The two cases get different statuses.
  if (!b) return hasPath ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_OBJECT_NAME_NOT_FOUND;
  out->letter = b->letter;
  // Only the letter and path are filled in. Whether the file exists is not checked here.
  if (hasPath) {
    out->kind = Target::Kind::kFile;
    out->path = path;
    return STATUS_SUCCESS;
  }
  if (b->kind == vtm::DriveBinding::Kind::kFolder) {
    out->kind = Target::Kind::kFolderVolume;
    return STATUS_SUCCESS;
  }
  out->kind = Target::Kind::kVolume;
  out->disk = b->disk;
  out->startSector = b->startSector;
  out->sectorCount = b->sectorCount;
  out->ntNumber = b->ntPartitionNumber;
  out->type = b->partitionType;
  return STATUS_SUCCESS;
}

}  // namespace

// The size check comes first because the loop indexes s by the prefix's length.
bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Upper(s[i]) != Upper(prefix[i])) return false;
  return true;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  // With equal sizes the prefix test covers the whole string.
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

bool FromUnicode(const UNICODE_STRING* s, std::string* out) {
  out->clear();
  // Length counts bytes, so an odd one is refused. A zero Length passes even with a null Buffer
  // and gives an empty name.
  if (!s || (s->Length & 1) || s->Length > s->MaximumLength || (s->Length && !s->Buffer)) return false;
  const size_t n = s->Length / 2;
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = s->Buffer[i];
    // A surrogate pair becomes one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
    // written below as the four bytes F0 9F 98 80.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s->Buffer[i + 1] >= 0xDC00 && s->Buffer[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s->Buffer[i + 1] - 0xDC00);
      // The low half is used up here; without this step the next round would refuse it as a lone
      // surrogate.
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      return false;  // a lone surrogate names nothing
    }
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // For example, U+00E9 becomes C3 A9.
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

// Only our own ASCII link texts pass through here; anything else is kept byte
// for byte as Latin-1.
std::u16string ToUtf16(const std::string& s) {
  std::u16string r;
  r.reserve(s.size());
  for (unsigned char c : s) r.push_back(static_cast<char16_t>(c));
  return r;
}

// ParseName understands these texts, so what a link query returns can be given back as the target
// of a new link. A binding without a disk gives an empty text, which the link calls treat as no
// link.
std::string LetterTarget(const vtm::DriveBinding& b) {
  if (b.kind == vtm::DriveBinding::Kind::kFolder) return std::string("\\Device\\VtFolder\\") + b.letter;
  if (b.disk < 0) return {};
  return "\\Device\\Harddisk" + std::to_string(b.disk) + "\\Partition" + std::to_string(b.ntPartitionNumber);
}

// Compares the start sector and not the partition number. The first match wins when several
// letters share a partition; 0 means no letter.
char LetterOfPartition(vtm::Machine& m, int disk, uint64_t startSector) {
  for (const vtm::DriveBinding& b : m.DriveLetters())
    if (b.kind == vtm::DriveBinding::Kind::kPartition && b.disk == disk && b.startSector == startSector)
      return b.letter;
  return 0;
}

std::optional<vtm::MachinePartition> FindPartition(vtm::Machine& m, int disk, int number) {
  // Number 0 is refused because it stands for the whole disk, which ParseName handles itself.
  if (number < 1 || disk < 0 || disk >= m.DiskCount()) return std::nullopt;
  for (const vtm::MachinePartition& p : m.Partitions())
    if (p.disk == disk && p.ntPartitionNumber == number) return p;
  return std::nullopt;
}

// The first prefix that matches decides the outcome; later forms are not tried. *out is reset at
// the start and filled only on success, so a failure leaves it at its defaults.
NTSTATUS ParseName(vtm::Machine& m, const std::string& name, Target* out) {
  *out = Target();
  if (name.empty() || name[0] != '\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  bool hasPath = false;
  std::string path;

  // Drive letters: "\??\X:" and "\DosDevices\X:", with or without a path.
  for (const char* prefix : {"\\??\\", "\\DosDevices\\"}) {
    if (!StartsWithNoCase(name, prefix)) continue;
    size_t p = std::string(prefix).size();
    if (name.size() < p + 2 || !IsLetter(name[p]) || name[p + 1] != ':') return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!SplitRest(name, p + 2, &hasPath, &path)) return STATUS_OBJECT_NAME_NOT_FOUND;
    return LetterTargetOf(m, Upper(name[p]), hasPath, path, out);
  }

  // The Windows directory: "\SystemRoot" is the directory itself.
  const std::string kSystemRoot = "\\SystemRoot";
  if (StartsWithNoCase(name, kSystemRoot)) {
    // Also refuses longer names that merely begin alike, such as "\SystemRootX".
    if (!SplitRest(name, kSystemRoot.size(), &hasPath, &path)) return STATUS_OBJECT_NAME_NOT_FOUND;
    const std::string& windir = m.WindowsDirectory();
    if (windir.size() < 2 || !IsLetter(windir[0]) || windir[1] != ':') return STATUS_OBJECT_NAME_NOT_FOUND;
    std::string dir = windir.substr(2);
    if (dir.empty() || dir[0] != '\\') dir = "\\" + dir;
    // Passed as a path in any case, since the directory is a file object on its volume. With
    // "C:\WINNT", "\SystemRoot\system32" becomes letter C and path "\WINNT\system32".
    NTSTATUS st = LetterTargetOf(m, Upper(windir[0]), true, dir + (hasPath ? path : ""), out);
    // The call above was told there is a path, so a missing drive came back as a missing path; for
    // the bare name it is the object itself that is missing.
    if (st == STATUS_OBJECT_PATH_NOT_FOUND && !hasPath) st = STATUS_OBJECT_NAME_NOT_FOUND;
    return st;
  }

  // Folder letters under our own device name.
  const std::string kFolder = "\\Device\\VtFolder\\";
  if (StartsWithNoCase(name, kFolder)) {
    size_t p = kFolder.size();
    if (name.size() < p + 1 || !IsLetter(name[p]) || !SplitRest(name, p + 1, &hasPath, &path))
      return STATUS_OBJECT_NAME_NOT_FOUND;
    std::optional<vtm::DriveBinding> b = m.Letter(Upper(name[p]));
    // A letter bound to a partition is not reachable under the folder device name.
    if (!b || b->kind != vtm::DriveBinding::Kind::kFolder)
      return hasPath ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_OBJECT_NAME_NOT_FOUND;
    return LetterTargetOf(m, b->letter, hasPath, path, out);
  }

  // Disks and partitions: "\Device\Harddisk%d\Partition%d".
  const std::string kHarddisk = "\\Device\\Harddisk";
  const std::string kPartition = "\\Partition";
  if (StartsWithNoCase(name, kHarddisk)) {
    size_t p = kHarddisk.size();
    int disk = 0, part = 0;
    // The disk is a middle part of the name, so a bad number is a path error.
    if (!ReadNumber(name, &p, 2, &disk) || disk >= kMaxDisks || disk >= m.DiskCount())
      return STATUS_OBJECT_PATH_NOT_FOUND;
    if (!StartsWithNoCase(name.substr(p), kPartition)) return STATUS_OBJECT_NAME_NOT_FOUND;
    p += kPartition.size();
    if (!ReadNumber(name, &p, 4, &part) || !SplitRest(name, p, &hasPath, &path)) return STATUS_OBJECT_NAME_NOT_FOUND;
    vtm::Disk* d = m.GetDisk(disk);
    if (!d) return STATUS_OBJECT_PATH_NOT_FOUND;
    // Partition 0 is the whole disk; its start sector keeps the default from the reset above.
    if (part == 0) {
      if (hasPath) return STATUS_UNRECOGNIZED_VOLUME;  // no file system on a whole disk
      out->kind = Target::Kind::kDisk;
      out->disk = disk;
      out->sectorCount = d->Geom().totalSectors;
      return STATUS_SUCCESS;
    }
    std::optional<vtm::MachinePartition> mp = FindPartition(m, disk, part);
    if (!mp) return hasPath ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_OBJECT_NAME_NOT_FOUND;
    if (hasPath) {
      // Files are reached through letters only, so the partition must have one. With C: on it,
      // "\Device\Harddisk0\Partition1\a.txt" becomes letter C and path "\a.txt".
      char letter = LetterOfPartition(m, disk, mp->startSector);
      if (!letter) return STATUS_UNRECOGNIZED_VOLUME;
      out->kind = Target::Kind::kFile;
      out->letter = letter;
      out->path = path;
      return STATUS_SUCCESS;
    }
    // The same fields as for a bare drive letter, except that the letter stays unset.
    out->kind = Target::Kind::kVolume;
    out->disk = disk;
    out->startSector = mp->startSector;
    out->sectorCount = mp->sectorCount;
    out->ntNumber = mp->ntPartitionNumber;
    out->type = mp->type;
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

}  // namespace ntimpl
