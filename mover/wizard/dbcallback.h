// What a page that runs a database operation gets of it: the calls of that
// operation, forwarded by the sheet's site on the user-interface thread.
#pragma once

#include "platform/utility/basewizard.h"

class FDataBaseCallback : public FSiteCallback {
 public:
  void OnStatus(int16_t, const QString&) override {}
  int OnQueryScanDrive(int16_t, const QString&, int32_t) override { return 1; }
};
