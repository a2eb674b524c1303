/*
 * Decides which drive letter each folder and partition gets at boot, and turns the resulting table
 * into text and back. AssignLetters works in passes over one shared array of used letters, so an
 * earlier pass takes precedence: reserved letters, folders, sticky letters, then free letters from
 * C upwards. It touches no files. FormatLetterTable and ParseLetterTable must agree on the line
 * format, because the machine writes its table with one and reads it with the other.
 */
#include "platform/machine/letters.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <sstream>

#include "platform/machine/ini.h"

namespace vtm {

// The mask 0x3F removes both high bits, so 0x86 and 0xC6 are judged as 0x06. 0x46 is refused,
// because 0x40 counts only together with 0x80.
bool NtRecognisesPartitionType(uint8_t type) {
  auto base = [](uint8_t t) {
    return t == 0x01 || t == 0x04 || t == 0x06 || t == 0x07 || t == 0x0B || t == 0x0C || t == 0x0E;
  };
  if (base(type)) return true;
  // Members of fault-tolerant sets carry bit 0x80 (and 0x40 when orphaned or
  // being regenerated) over the type of the volume they hold.
  return (type & 0x80) && base(static_cast<uint8_t>(type & 0x3F));
}

// Uses the same mask, so 0x8B counts as 0x0B. Type 0x07 is recognised above but not listed here;
// MachineImpl::View therefore sends it to the partition view maker.
bool IsFatPartitionType(uint8_t type) {
  uint8_t t = (type & 0x80) ? static_cast<uint8_t>(type & 0x3F) : type;
  return t == 0x01 || t == 0x04 || t == 0x06 || t == 0x0E || t == 0x0B || t == 0x0C;
}

std::vector<DriveBinding> AssignLetters(const std::vector<MachinePartition>& partitions,
                                        const std::vector<DriveBinding>& folders,
                                        const std::map<std::pair<int, uint64_t>, char>& sticky,
                                        const std::string& reserved) {
  std::vector<DriveBinding> out;
  bool used[26] = {};
  used[0] = used[1] = true;  // A: and B: are the floppy drives
  // Marked before anything is handed out, so a folder or sticky letter that clashes with a
  // reserved one loses.
  for (char c : reserved) {
    const char l = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (l >= 'A' && l <= 'Z') used[l - 'A'] = true;
  }
  for (const DriveBinding& f : folders) {
    char l = static_cast<char>(std::toupper(static_cast<unsigned char>(f.letter)));
    // A folder whose letter is invalid or taken is left out of the table; of two folders with one
    // letter the first stays.
    if (l < 'C' || l > 'Z' || used[l - 'A']) continue;
    used[l - 'A'] = true;
    DriveBinding b = f;
    b.letter = l;
    b.kind = DriveBinding::Kind::kFolder;
    out.push_back(b);
  }

  // Holds pointers into partitions, which must not change while this function runs.
  std::vector<const MachinePartition*> recognised;
  for (const MachinePartition& p : partitions)
    if (NtRecognisesPartitionType(p.type)) recognised.push_back(&p);
  // Keeps a partition from getting a second letter, as the passes below visit some of them again.
  std::set<const MachinePartition*> lettered;

  auto give = [&](const MachinePartition* p, char l) {
    used[l - 'A'] = true;
    lettered.insert(p);
    DriveBinding b;
    b.letter = l;
    b.kind = DriveBinding::Kind::kPartition;
    b.disk = p->disk;
    b.startSector = p->startSector;
    b.sectorCount = p->sectorCount;
    b.partitionType = p->type;
    b.ntPartitionNumber = p->ntPartitionNumber;
    out.push_back(b);
  };
  auto next = [&](const MachinePartition* p) {
    if (lettered.count(p)) return;
    // Index 2 is C. When all letters up to Z are used, the partition stays without one.
    for (int i = 2; i < 26; ++i) {
      if (!used[i]) {
        give(p, static_cast<char>('A' + i));
        return;
      }
    }
  };

  for (const MachinePartition* p : recognised) {
    auto it = sticky.find({p->disk, p->startSector});
    if (it == sticky.end()) continue;
    char l = static_cast<char>(std::toupper(static_cast<unsigned char>(it->second)));
    // A sticky letter that is out of range or taken is ignored, and the partition waits for the
    // passes below.
    if (l < 'C' || l > 'Z' || used[l - 'A']) continue;
    give(p, l);
  }

  // Disks in order of first appearance, without those that have no recognised partition.
  std::vector<int> disks;
  for (const MachinePartition* p : recognised)
    if (std::find(disks.begin(), disks.end(), p->disk) == disks.end()) disks.push_back(p->disk);

  // The boot partition of each disk: active when recognised, else the first.  A
  // disk whose choice already has a sticky letter gets no second one here.
  for (int d : disks) {
    const MachinePartition* first = nullptr;
    for (const MachinePartition* p : recognised) {
      if (p->disk != d || p->logical) continue;
      if (p->active) {
        first = p;
        break;
      }
      if (!first) first = p;
    }
    if (first) next(first);
  }
  // Two disks with two primaries and one logical drive each, no folders or sticky letters: the
  // chosen primaries get C and D, the logical drives E and F, the other primaries G and H.
  for (int d : disks)
    for (const MachinePartition* p : recognised)
      if (p->disk == d && p->logical) next(p);
  for (int d : disks)
    for (const MachinePartition* p : recognised)
      if (p->disk == d && !p->logical) next(p);

  std::sort(out.begin(), out.end(), [](const DriveBinding& a, const DriveBinding& b) { return a.letter < b.letter; });
  return out;
}

std::string FormatLetterTable(const std::vector<DriveBinding>& table, const std::string& dir) {
  std::string s = "; drive letters of this machine, assigned at boot\n";
  std::string prefix = dir + "/";
  for (const DriveBinding& b : table) {
    if (b.kind == DriveBinding::Kind::kFolder) {
      std::string path = b.folder;
      // The prefix ends in a slash, so with dir /m the path /m/c becomes "c" but /m2/c stays
      // whole. The size test avoids an empty path, which ParseLetterTable would skip.
      if (path.compare(0, prefix.size(), prefix) == 0 && path.size() > prefix.size()) path.erase(0, prefix.size());
      s += std::string(1, b.letter) + " folder " + path + "\n";
    } else {
      char type[8];
      // Padded to two digits, because ParseLetterTable accepts no other length.
      std::snprintf(type, sizeof type, "%02X", b.partitionType);
      s += std::string(1, b.letter) + " partition " + std::to_string(b.disk) + " " + std::to_string(b.startSector) +
           " " + std::to_string(b.sectorCount) + " " + type + " " + std::to_string(b.ntPartitionNumber) + "\n";
    }
  }
  return s;
}

std::vector<DriveBinding> ParseLetterTable(const std::string& text, const std::string& dir) {
  std::vector<DriveBinding> out;
  bool seen[26] = {};
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    if (line.size() < 3 || line[1] != ' ') continue;
    char l = line[0];
    // Only upper-case letters are read, which is how the table is written.
    if (l < 'C' || l > 'Z' || seen[l - 'A']) continue;
    DriveBinding b;
    b.letter = l;
    std::string rest = line.substr(2);
    if (rest.compare(0, 7, "folder ") == 0) {
      std::string path = rest.substr(7);
      if (path.empty()) continue;
      b.kind = DriveBinding::Kind::kFolder;
      b.folder = path[0] == '/' ? path : dir + "/" + path;
    } else if (rest.compare(0, 10, "partition ") == 0) {
      std::istringstream f(rest.substr(10));
      std::string disk, start, count, type, number, extra;
      // Exactly five fields are needed; a sixth makes the line invalid.
      if (!(f >> disk >> start >> count >> type >> number) || (f >> extra)) continue;
      uint64_t d = 0, st = 0, c = 0, n = 0;
      // The fields are read as text and checked by ParseDecimal, since extracting straight into an
      // unsigned number would accept "-1".
      if (!ParseDecimal(disk, &d) || d >= 32 || !ParseDecimal(start, &st) || !ParseDecimal(count, &c) ||
          !ParseDecimal(number, &n) || n > 1024 || type.size() != 2 || !std::isxdigit(static_cast<unsigned char>(type[0])) ||
          !std::isxdigit(static_cast<unsigned char>(type[1])))
        continue;
      b.kind = DriveBinding::Kind::kPartition;
      b.disk = static_cast<int>(d);
      b.startSector = st;
      b.sectorCount = c;
      b.partitionType = static_cast<uint8_t>(std::stoul(type, nullptr, 16));
      b.ntPartitionNumber = static_cast<int>(n);
    } else {
      continue;
    }
    // Set only after a line has parsed, so a broken line does not block a good one for the same
    // letter.
    seen[l - 'A'] = true;
    out.push_back(b);
  }
  return out;
}

}  // namespace vtm
