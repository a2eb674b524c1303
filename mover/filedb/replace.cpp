/*
 * Swaps old folder paths for new ones in a text while leaving all other characters as they were.
 * Pairs are prepared first, by MakePair or PairOfForms, with their old forms already upper-cased;
 * ReplaceInText then gathers these into one list and ReplaceForms walks the text once. Matching is
 * done on an upper-cased copy and output is taken from the original, so Upper must keep the length
 * for one index to serve both.
 */
#include "mover/filedb/replace.h"

#include "mover/filedb/catalogue.h"
#include "platform/win32/win32api.h"

namespace ksutil {

namespace {

constexpr size_t kField = 259;

std::string Cut(const std::string& s) { return s.substr(0, kField); }

// Whether the upper-cased text has OLD at i, ending a path.
bool MatchAt(const std::string& upper, size_t i, const std::string& OLD) {
  // An empty OLD must be refused: ReplaceForms would advance by 0 and never end. The subtraction
  // needs i to be at most upper.size().
  if (OLD.empty() || upper.size() - i < OLD.size() || upper.compare(i, OLD.size(), OLD) != 0) return false;
  const size_t end = i + OLD.size();
  return end == upper.size() || EndsPath(upper[end]);
}

// Points into the caller's strings, which must outlive the list of forms.
struct Form {
  const std::string* OLD;
  const std::string* replacement;
};

bool ReplaceForms(const std::string& text, const std::vector<Form>& forms, std::string* out) {
  const std::string upper = Upper(text);
  std::string result;
  result.reserve(text.size());
  bool replaced = false;
  for (size_t i = 0; i < text.size();) {
    const Form* best = nullptr;
    for (const Form& f : forms)
      if ((!best || f.OLD->size() > best->OLD->size()) && MatchAt(upper, i, *f.OLD)) best = &f;
    if (best) {
      result += *best->replacement;
      i += best->OLD->size();
      replaced = true;
    } else {
      result += text[i++];
    }
  }
  *out = std::move(result);
  return replaced;
}

std::string ShortForm(const std::string& path) {
  char buf[MAX_PATH] = {};
  // On success n excludes the terminator; when the buffer is too small it is the size needed, so n
  // < sizeof buf rejects that case along with 0 for failure.
  const DWORD n = GetShortPathNameA(path.c_str(), buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

}  // namespace

bool EndsPath(char c) {
  switch (c) {
    case '\0': case '\\': case '/': case '"': case '\'': case ' ': case '\t': case '\r': case '\n': case ';': case ',':
      return true;
    default:
      return false;
  }
}

ReplacementPair PairOfForms(const std::string& oldLong, const std::string& newLong, const std::string& oldShort,
                            const std::string& newShort) {
  ReplacementPair p;
  p.newLong = Cut(newLong);
  p.oldLong = Cut(oldLong);
  p.oldLongUpper = Upper(p.oldLong);
  if (!oldShort.empty() && !newShort.empty()) {
    p.newShort = Cut(newShort);
    p.oldShort = Cut(oldShort);
    p.oldShortUpper = Upper(p.oldShort);
  }
  return p;
}

ReplacementPair MakePair(const std::string& from, const std::string& to) {
  std::string oldShort = ShortForm(from), newShort;
  if (!oldShort.empty()) newShort = ShortForm(to);
  return PairOfForms(from, to, oldShort, newShort);
}

bool ReplaceForm(const std::string& text, const std::string& old, const std::string& OLD, const std::string& new_,
                 std::string* out) {
  (void)old;  // OLD is old upper-cased: the same length
  return ReplaceForms(text, {Form{&OLD, &new_}}, out);
}

bool ReplaceInText(const std::string& text, const std::vector<ReplacementPair>& pairs, std::string* out) {
  std::vector<Form> forms;
  for (const ReplacementPair& p : pairs) {
    // Short forms go in first, and on equal length the earlier form wins. For C:\APP, whose two
    // forms may be identical, newShort is therefore the text put in.
    if (!p.oldShortUpper.empty()) forms.push_back({&p.oldShortUpper, &p.newShort});
    if (!p.oldLongUpper.empty()) forms.push_back({&p.oldLongUpper, &p.newLong});
  }
  return ReplaceForms(text, forms, out);
}

// Gives 0 when there is no old form. With C:\PROGRA~1\APP (15) and C:\Program Files\APP (20) it
// gives 15.
size_t SmallestOldLength(const std::vector<ReplacementPair>& pairs) {
  size_t n = 0;
  for (const ReplacementPair& p : pairs)
    for (const std::string* s : {&p.oldShort, &p.oldLong})
      if (!s->empty() && (n == 0 || s->size() < n)) n = s->size();
  return n;
}

}  // namespace ksutil
