/*
 * Runs sfdisk on an image and picks the partition entries out of its JSON with regular
 * expressions, leaving a field at its default when its pattern finds nothing.
 */
#include "tests/support/sfdisk_json.h"

#include <algorithm>
#include "tests/support/retext.h"

#include <gtest/gtest.h>

#include "tests/support/fixture.h"

namespace vt::test {

std::ostream& operator<<(std::ostream& os, const SfdiskPart& p) {
  return os << "{" << p.start << "+" << p.size << " type 0x" << std::hex << p.type << std::dec
            << (p.boot ? " boot" : "") << "}";
}

std::vector<SfdiskPart> SfdiskJson(const std::string& image) {
  RunResult r = Run({"sfdisk", "--json", image});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<SfdiskPart> out;
  // Barring braces from the body limits matches to innermost objects, so the table object that
  // encloses the partitions is not taken.
  const std::string obj(R"(\{([^{}]*"start"[^{}]*)\})");
  for (const auto& it : vt::test::ReAll(r.out, obj)) {
    const std::string body = it[1];
    vt::test::ReGroups m;
    SfdiskPart p;
    if ((m = vt::test::ReSearch(body, R"("start":\s*(\d+))"))) p.start = std::stoull(m[1]);
    if ((m = vt::test::ReSearch(body, R"("size":\s*(\d+))"))) p.size = std::stoull(m[1]);
    // The digits are hexadecimal, so "83" becomes 131; a value with dashes does not match and
    // leaves 0.
    if ((m = vt::test::ReSearch(body, R"re("type":\s*"([0-9a-fA-F]+)")re"))) p.type = std::stoi(m[1], nullptr, 16);
    p.boot = vt::test::ReFound(body, R"("bootable":\s*true)");
    out.push_back(p);
  }
  std::sort(out.begin(), out.end(), [](const SfdiskPart& a, const SfdiskPart& b) { return a.start < b.start; });
  return out;
}

}  // namespace vt::test
