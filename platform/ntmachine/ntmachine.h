// The two jobs of ntmachine, callable from tests as well.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ntm {

struct NewOptions {
  std::vector<uint64_t> diskBytes;  // one entry a disk; none gives one disk of kDefaultDiskBytes
  bool blank = false;               // leave the disks empty; C: is then a folder drive
};

constexpr uint64_t kDefaultDiskBytes = 1024ull * 1024 * 1024;
constexpr int kMaxRestartsPerBoot = 8;
// Boot's exit status when the boot-time program's batch failed (1 is for a
// machine that could not be booted at all).
constexpr int kBootBatchFailed = 3;

bool ParseSize(const std::string& text, uint64_t* bytes);

// Both return the program's exit status (0 success) and report on stderr.
int NewMachine(const std::string& dir, const NewOptions& opt);
int Boot(const std::string& dir);

// Splits a BootExecute entry into its words ("autocheck autovtnt /bat=x" gives
// three); blanks and tabs separate.
std::vector<std::string> SplitEntry(const std::string& entry);

}  // namespace ntm
