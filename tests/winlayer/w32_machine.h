// The engine over the Win32 back end on a machine directory, in the test's own
// process: the shared fixture (tests/support/engine_machine.h, built here with
// VT_TEST_WIN32_MACHINE) with the disk library opened as a Windows program
// opens it, from the program's folder on C:.
#pragma once

#include "tests/support/engine_machine.h"

namespace vt::test {

class W32Machine : public EngineOverMachine {
 public:
  W32Machine() { program = "C:\\VANTOREL\\VT40NT.EXE"; }
};

}  // namespace vt::test
