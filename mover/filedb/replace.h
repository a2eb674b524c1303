// Replacing an application's old folder by its new one in texts: the long
// and the 8.3 form of the old path, matched without regard to case.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ksutil {

// One old folder and its new place, in long and short form.  The short forms
// are empty when the system could not give both of them.
struct ReplacementPair {
  std::string newLong, oldLong, oldLongUpper;
  std::string newShort, oldShort, oldShortUpper;
};

// From the given forms (each kept to 259 characters).
ReplacementPair PairOfForms(const std::string& oldLong, const std::string& newLong, const std::string& oldShort,
                            const std::string& newShort);
// From the completed old and new path; the short forms are asked of the
// system (the new one exists only once its folder does).
ReplacementPair MakePair(const std::string& from, const std::string& to);

// True for what may follow an old path in a text for it to be that path and
// not the start of a longer name (C:\APP in C:\APPLE): the end, a path
// separator, a quote, a blank, a line end, ";" or ",".
bool EndsPath(char c);

// Every occurrence of old (compared upper-cased through OLD) that ends a path
// is replaced by new_; the rest keeps its case.
bool ReplaceForm(const std::string& text, const std::string& old, const std::string& OLD, const std::string& new_,
                 std::string* out);

// Both forms of every pair in one pass over the text: at each place the
// longest matching old form wins, and replaced text is never looked at again
// (a new path that holds an old one is not replaced twice).
bool ReplaceInText(const std::string& text, const std::vector<ReplacementPair>& pairs, std::string* out);

// No text shorter than this can hold an old path of the pairs.
size_t SmallestOldLength(const std::vector<ReplacementPair>& pairs);

}  // namespace ksutil
