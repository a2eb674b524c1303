#include "platform/ntmachine/seed.h"

#include "platform/ntmachine/diskvalue.h"
#include "platform/registry/registry.h"

namespace ntm {

namespace {
constexpr const char* kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
}

std::vector<uint8_t> BuildDiskValue(vtm::Machine& m) {
  // A 44-byte header (disk area at 44), the disk count, then per disk with a
  // signature its partition count, signature and 52-byte descriptions.
  std::vector<uint8_t> v(44 + 4, 0);
  v[0] = 3;  // the layout's version
  auto put16 = [&](size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
  };
  auto put32 = [&](size_t at, uint32_t x) {
    put16(at, x & 0xFFFF);
    put16(at + 2, x >> 16);
  };
  auto put64 = [&](size_t at, uint64_t x) {
    put32(at, static_cast<uint32_t>(x));
    put32(at + 4, static_cast<uint32_t>(x >> 32));
  };
  const std::vector<vtm::MachinePartition> parts = m.Partitions();
  std::map<std::pair<int, uint64_t>, char> letters;
  for (const vtm::DriveBinding& b : m.DriveLetters())
    if (b.kind == vtm::DriveBinding::Kind::kPartition) letters[{b.disk, b.startSector}] = b.letter;
  uint32_t disks = 0;
  for (int d = 0; d < m.DiskCount(); ++d) {
    uint8_t mbr[512];
    if (m.GetDisk(d)->Read(0, 1, mbr) != vtm::IoStatus::kOk || mbr[510] != 0x55 || mbr[511] != 0xAA) continue;
    const uint32_t signature = mbr[440] | mbr[441] << 8 | mbr[442] << 16 | static_cast<uint32_t>(mbr[443]) << 24;
    if (signature == 0) continue;
    const size_t head = v.size();
    v.resize(head + 8, 0);
    put32(head + 4, signature);
    uint32_t count = 0;
    for (const vtm::MachinePartition& p : parts) {
      if (p.disk != d || !vtm::NtRecognisesPartitionType(p.type)) continue;
      const size_t at = v.size();
      v.resize(at + 52, 0);
      put32(at + 0, 4);  // not a member of a fault-tolerant set
      put64(at + 8, p.startSector * 512);
      put64(at + 16, p.sectorCount * 512);
      auto it = letters.find({d, p.startSector});
      if (it != letters.end()) {
        v[at + 40] = static_cast<uint8_t>(it->second);
        v[at + 41] = 1;
      }
      put16(at + 42, static_cast<uint32_t>(p.ntPartitionNumber));
      put16(at + 44, 0xFFFF);
      v[at + 48] = 1;  // modified, as a rebuild leaves it
      ++count;
    }
    put16(head, count);
    ++disks;
  }
  put16(44, disks);
  put32(12, 44);                                       // disk area offset
  put32(16, static_cast<uint32_t>(v.size() - 44));    // disk area size
  put32(20, static_cast<uint32_t>(v.size()));          // fault-tolerance area: empty, behind it
  return v;
}

int SeedRegistry(vtm::Machine& m) { return SeedRegistry(m, m); }

int SeedRegistry(vtm::Machine& into, vtm::Machine& disks) {
  vtm::reg::Registry reg(into);
  int rc = reg.SeedHives(true);
  // A machine whose disk administrator has run keeps its drive letters here;
  // the Windows programs plan the next layout's value from it.
  if (rc == 0)
    rc = reg.SetValue(vtm::reg::RootKey::kLocalMachine, "SYSTEM\\DISK", "Information", vtm::reg::kRegBinary,
                      BuildDiskValue(disks));
  return rc;
}

int ReadBootExecute(vtm::Machine& m, std::vector<std::string>* entries) {
  vtm::reg::Registry reg(m);
  entries->clear();
  int rc = reg.GetMultiString(vtm::reg::RootKey::kLocalMachine, kSessionManager, "BootExecute", entries);
  // No list at all means nothing to run, as on NT.
  if (rc == vtm::winerror::kFileNotFound) return 0;
  return rc;
}

std::map<std::pair<int, uint64_t>, char> ReadStickyLetters(vtm::Machine& m) {
  std::map<std::pair<int, uint64_t>, char> sticky;
  vtm::reg::Registry reg(m);
  uint32_t type = 0;
  std::vector<uint8_t> value;
  if (reg.QueryValue(vtm::reg::RootKey::kLocalMachine, "SYSTEM\\DISK", "Information", &type, &value) != 0 ||
      type != vtm::reg::kRegBinary || value.empty())
    return sticky;
  std::vector<StickyLetter> letters;
  if (!ReadDiskValueLetters(value.data(), value.size(), &letters)) return sticky;
  // Disk signatures as the MBRs hold them now (bytes 440-443).
  std::map<uint32_t, int> diskBySignature;
  for (int d = 0; d < m.DiskCount(); ++d) {
    uint8_t mbr[512];
    if (m.GetDisk(d)->Read(0, 1, mbr) != vtm::IoStatus::kOk) continue;
    uint32_t sig = mbr[440] | mbr[441] << 8 | mbr[442] << 16 | static_cast<uint32_t>(mbr[443]) << 24;
    if (sig != 0) diskBySignature.emplace(sig, d);
  }
  for (const auto& l : letters) {
    auto it = diskBySignature.find(l.signature);
    if (it == diskBySignature.end() || l.startingOffset % 512 != 0) continue;
    sticky[{it->second, l.startingOffset / 512}] = l.letter;
  }
  return sticky;
}

}  // namespace ntm
