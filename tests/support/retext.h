// Regular expressions over the tools' output.  They are compiled here, once
// for every test file: each file that instantiated the standard library's
// regular expressions itself took seconds longer to build.
#pragma once

#include <string>
#include <vector>

namespace vt::test {

// One match: [0] the whole match, [i] group i ("" for a group that took no part).
class ReGroups {
 public:
  explicit operator bool() const { return !groups_.empty(); }
  const std::string& operator[](size_t i) const;
  bool Took(size_t i) const { return i < took_.size() && took_[i]; }
  size_t size() const { return groups_.size(); }

  std::vector<std::string> groups_;
  std::vector<bool> took_;
};

// The first match of an ECMAScript pattern anywhere in the text; empty when none.
ReGroups ReSearch(const std::string& text, const std::string& pattern);
// The pattern matching the whole text; empty when it does not.
ReGroups ReWhole(const std::string& text, const std::string& pattern);
// Whether the pattern matches somewhere in the text / the whole text.
bool ReFound(const std::string& text, const std::string& pattern);
bool ReMatches(const std::string& text, const std::string& pattern);
// Every match in the text, in order.
std::vector<ReGroups> ReAll(const std::string& text, const std::string& pattern);
// The text with every match replaced ($1... name the groups).
std::string ReReplace(const std::string& text, const std::string& pattern, const std::string& with);

}  // namespace vt::test
