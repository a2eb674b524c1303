// A machine directory for the Win32 stand-in's service calls, in the test's
// own process: drive C: a host folder (or a disk image the test lays out),
// the Windows directory C:\WINNT with seeded hives, VT_MACHINE pointing there
// and the stand-in's state reset around each test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/win32/win32api.h"
#include "tests/support/fixture.h"

namespace vt::test {

class W32Services : public ::testing::Test {
 protected:
  void TearDown() override {
    w32ResetMachineForTesting();
    unsetenv("VT_W32_PROGRAM_DIR");
    unsetenv("VT_MACHINE");
  }

  // machine.ini with the [Drives] and [DiskN] lines given; C: a folder when
  // no disk is named.  Seeds the hives unless told not to.
  void Make(const std::string& drives = "C=folder:c\n", const std::string& disks = "", bool seed = true) {
    std::filesystem::create_directories(dir_ / "c");
    std::filesystem::remove(dir_ / "driveletters");  // the letters of this machine.ini, afresh
    WriteFile(dir_ / "machine.ini",
              "[Machine]\nWindowsDirectory=C:\\WINNT\nVersion=4.0\n" + disks + "[Drives]\n" + drives);
    setenv("VT_MACHINE", dir_.path().c_str(), 1);
    w32ResetMachineForTesting();
    if (!seed) return;
    std::string error;
    std::unique_ptr<vtm::Machine> m = vtm::Machine::Open(dir_.path(), &error);
    ASSERT_TRUE(m) << error;
    vtm::reg::Registry reg(*m);
    ASSERT_EQ(reg.SeedHives(), 0);
  }

  // A host path inside the machine directory ("c/WINNT/...").
  std::string Host(const std::string& rel) const { return dir_ / rel; }
  const TempDir& Dir() const { return dir_; }

  TempDir dir_;
};

}  // namespace vt::test
