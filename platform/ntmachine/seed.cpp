#include "platform/ntmachine/seed.h"

#include "engine/core/os/ntdiskinfo.h"
#include "platform/registry/registry.h"

namespace ntm {

namespace {
constexpr const char* kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
}

int SeedRegistry(vtm::Machine& m) {
  vtm::reg::Registry reg(m);
  return reg.SeedHives(true);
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
      type != vtm::reg::kRegBinary || value.empty() || value.size() > 0xFFFFFFFFu)
    return sticky;
  std::vector<NT_STICKY_LETTER> letters;
  if (ntDiskInfoLetters(value.data(), static_cast<uint32_t>(value.size()), &letters) != 0) return sticky;
  // Disk signatures as the MBRs hold them now (bytes 440-443).
  std::map<uint32_t, int> diskBySignature;
  for (int d = 0; d < m.DiskCount(); ++d) {
    uint8_t mbr[512];
    if (m.GetDisk(d)->Read(0, 1, mbr) != vtm::IoStatus::kOk) continue;
    uint32_t sig = mbr[440] | mbr[441] << 8 | mbr[442] << 16 | static_cast<uint32_t>(mbr[443]) << 24;
    if (sig != 0) diskBySignature.emplace(sig, d);
  }
  for (const auto& l : letters) {
    auto it = diskBySignature.find(l.ulSignature);
    if (it == diskBySignature.end() || l.ullStartingOffset % 512 != 0) continue;
    sticky[{it->second, l.ullStartingOffset / 512}] = l.cLetter;
  }
  return sticky;
}

}  // namespace ntm
