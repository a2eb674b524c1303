#include "tests/support/sfdisk_json.h"

#include <algorithm>
#include <regex>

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
  const std::regex obj(R"(\{([^{}]*"start"[^{}]*)\})");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), obj); it != std::sregex_iterator(); ++it) {
    const std::string body = (*it)[1];
    std::smatch m;
    SfdiskPart p;
    if (std::regex_search(body, m, std::regex(R"("start":\s*(\d+))"))) p.start = std::stoull(m[1]);
    if (std::regex_search(body, m, std::regex(R"("size":\s*(\d+))"))) p.size = std::stoull(m[1]);
    if (std::regex_search(body, m, std::regex(R"re("type":\s*"([0-9a-fA-F]+)")re"))) p.type = std::stoi(m[1], nullptr, 16);
    p.boot = std::regex_search(body, std::regex(R"("bootable":\s*true)"));
    out.push_back(p);
  }
  std::sort(out.begin(), out.end(), [](const SfdiskPart& a, const SfdiskPart& b) { return a.start < b.start; });
  return out;
}

}  // namespace vt::test
