// What a worker thread of the file database runs with, and the operations.
#pragma once

#include <string>
#include <vector>

#include "mover/filedb/catalogue.h"
#include "mover/filedb/ksutil.h"

namespace ksutil {

struct WorkerContext {
  int32_t cookie = 0;
  Catalogue* cat = nullptr;
  IKSFileDataBaseSite* site = nullptr;
  bool Continue() { return site->QueryContinue(cookie) != 0; }
  void Status(int16_t code, const std::string& text = "") { site->OnStatus(cookie, code, text.c_str()); }
  void Progress(int32_t done, int32_t total) { site->OnProgress(cookie, done, total); }
};

// Paths the walk builds are bounded as Windows' are: a longer one is passed
// over (on a folder drive only a link loop makes one).
constexpr size_t kMaxWalkPath = 259;

int32_t Scan(WorkerContext& c);
int32_t ResolveShortcuts(WorkerContext& c, bool force);
// The path a shortcut's arguments name, upper-cased; empty when none.
std::string ArgumentPath(const std::string& arguments);
int32_t ScanForMove(WorkerContext& c, const std::vector<std::string>& paths, IKSActionList* actions);
// destination: without its trailing backslash; too long: every action that
// needs it is refused.
int32_t PerformMoveActions(WorkerContext& c, bool perform, const std::string& destination, bool destinationTooLong,
                           IKSActionList* actions, IKSActionList* results);

}  // namespace ksutil
