// What sfdisk says an image holds: the judge of every partition-table test.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vt::test {

struct SfdiskPart {
  uint64_t start = 0;  // sectors
  uint64_t size = 0;
  int type = 0;
  bool boot = false;
  bool operator==(const SfdiskPart& o) const {
    return start == o.start && size == o.size && type == o.type && boot == o.boot;
  }
};

std::ostream& operator<<(std::ostream& os, const SfdiskPart& p);

// The partitions of `sfdisk --json IMAGE` (extended containers included), in
// start order; a failing sfdisk fails the calling test.
std::vector<SfdiskPart> SfdiskJson(const std::string& image);

}  // namespace vt::test
