/*
 * Runs std::regex searches, whole-text matches and replacements, taking compiled patterns from a
 * per-thread cache and copying matches into ReGroups that own their strings.
 */
#include "tests/support/retext.h"

#include <map>
#include <regex>

namespace vt::test {
namespace {

// Patterns are compiled once per process: some are used for every line of a
// long listing.
const std::regex& Compiled(const std::string& pattern) {
  // Each thread has its own map, so lookups need no lock, and std::map keeps the returned
  // references valid when later patterns are added.
  thread_local std::map<std::string, std::regex> cache;
  auto it = cache.find(pattern);
  if (it == cache.end()) it = cache.emplace(pattern, std::regex(pattern)).first;
  return it->second;
}

// Copies the text out of the match, which only points into the searched string. An optional group
// that took no part gives "" in groups_ but false in took_, which tells it from one that matched
// nothing.
ReGroups From(const std::smatch& m) {
  ReGroups g;
  for (size_t i = 0; i < m.size(); ++i) {
    g.groups_.push_back(m[i].str());
    g.took_.push_back(m[i].matched);
  }
  return g;
}

}  // namespace

const std::string& ReGroups::operator[](size_t i) const {
  // Backs indexes past the end, so the returned reference stays valid even for a failed match.
  static const std::string none;
  return i < groups_.size() ? groups_[i] : none;
}

ReGroups ReSearch(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, Compiled(pattern))) return {};
  return From(m);
}

ReGroups ReWhole(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_match(text, m, Compiled(pattern))) return {};
  return From(m);
}

bool ReFound(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, Compiled(pattern));
}

bool ReMatches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, Compiled(pattern));
}

std::vector<ReGroups> ReAll(const std::string& text, const std::string& pattern) {
  std::vector<ReGroups> out;
  const std::regex& re = Compiled(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(From(*it));
  return out;
}

std::string ReReplace(const std::string& text, const std::string& pattern, const std::string& with) {
  return std::regex_replace(text, Compiled(pattern), with);
}

}  // namespace vt::test
