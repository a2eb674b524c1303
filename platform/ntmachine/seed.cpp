#include "platform/ntmachine/seed.h"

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

}  // namespace ntm
