#include "platform/machine/partitions.h"

#include <set>

namespace vtm {

namespace {

constexpr size_t kTableOffset = 446;
constexpr size_t kEntrySize = 16;

bool IsContainer(uint8_t type) { return type == 0x05 || type == 0x0F; }

struct Entry {
  uint8_t boot = 0;
  uint8_t type = 0;
  uint32_t start = 0;  // relative as stored
  uint32_t count = 0;
};

// Reads one table sector; false when it cannot be read or lacks the 0x55AA mark.
bool ReadTable(Disk& disk, uint64_t sector, Entry out[4]) {
  uint8_t buf[512];
  if (disk.Read(sector, 1, buf) != IoStatus::kOk) return false;
  if (get_le16(buf, 510) != 0xAA55) return false;
  for (size_t i = 0; i < 4; ++i) {
    size_t off = kTableOffset + i * kEntrySize;
    out[i].boot = buf[off];
    out[i].type = buf[off + 4];
    out[i].start = get_le32(buf, off + 8);
    out[i].count = get_le32(buf, off + 12);
  }
  return true;
}

}  // namespace

std::vector<MachinePartition> ReadDiskPartitions(Disk& disk) {
  std::vector<MachinePartition> parts;
  Entry mbr[4];
  if (!ReadTable(disk, 0, mbr)) return parts;
  const uint64_t total = disk.Geom().totalSectors;

  uint64_t extStart = 0;
  bool haveExt = false;
  for (const Entry& e : mbr) {
    if (e.type == 0) continue;
    if (IsContainer(e.type)) {
      // Only the first container is followed, as NT does not nest a second chain.
      if (!haveExt) {
        haveExt = true;
        extStart = e.start;
      }
      continue;
    }
    MachinePartition p;
    p.disk = disk.Number();
    p.startSector = e.start;
    p.sectorCount = e.count;
    p.type = e.type;
    p.active = (e.boot & 0x80) != 0;
    p.logical = false;
    parts.push_back(p);
  }

  if (haveExt) {
    std::set<uint64_t> visited;
    uint64_t ebr = extStart;
    for (int hops = 0; hops < kMaxExtendedRecords; ++hops) {
      if (ebr == 0 || ebr >= total || !visited.insert(ebr).second) break;
      Entry t[4];
      if (!ReadTable(disk, ebr, t)) break;
      bool haveNext = false;
      uint64_t next = 0;
      for (const Entry& e : t) {
        if (e.type == 0) continue;
        if (IsContainer(e.type)) {
          if (!haveNext) {
            haveNext = true;
            next = extStart + e.start;  // links are relative to the extended partition
          }
          continue;
        }
        MachinePartition p;
        p.disk = disk.Number();
        p.startSector = ebr + e.start;  // logical drives are relative to their own record
        p.sectorCount = e.count;
        p.type = e.type;
        p.active = false;
        p.logical = true;
        parts.push_back(p);
      }
      if (!haveNext) break;
      ebr = next;
    }
  }

  int number = 1;
  for (MachinePartition& p : parts) p.ntPartitionNumber = number++;
  return parts;
}

}  // namespace vtm
