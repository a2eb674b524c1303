// Where a drive-letter reference lies in a file's bytes or a registry text.
// The search lists exactly what the rewrite changes: both ask these
// functions, so an item is never listed that the rewrite would leave alone.
//
// A drive text is a letter and a colon ("D:").  A letter that follows an
// ASCII letter or digit is part of a word ("CARD:", "DD:"), never a drive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace remap {

enum class FileKind { kText, kIni, kReg, kGrp, kPif, kLnk };

// By the upper-cased file name, in the order the rewrite tests it.
FileKind KindOfName(const std::string& upperName);

// Binary kinds whose paths sit among other bytes; any other file holding a
// NUL byte is a binary (a driver, a database) and holds no reference.
bool KindMayHoldNul(FileKind kind);

// Offsets of the letter bytes of every 8-bit occurrence of `drive` in
// [begin, end) of data.  In a registry export (`regExport`) a backslash of
// the drive text also matches a doubled one.
std::vector<size_t> FindText(const uint8_t* data, size_t begin, size_t end, const std::string& drive,
                             bool regExport = false);
// The same for UTF-16LE text starting at `begin` (even steps from it).
std::vector<size_t> FindText16(const uint8_t* data, size_t begin, size_t end, const std::string& drive);

// Offsets of the letter bytes to rewrite in a shortcut: its local base paths
// (8-bit and UTF-16), its string data (description, relative path, working
// folder, arguments, icon) and the drive item of its ID list when that list
// starts with the 20-byte computer item.  Every field is found through the
// header's flags and sizes and bounded by its own size and the file's; a
// damaged shortcut gives what could be found safely (maybe nothing).
std::vector<size_t> FindInLnk(const std::vector<uint8_t>& file, const std::string& drive);

// Offsets of the letter bytes to rewrite in a file of this kind.
std::vector<size_t> FindInFile(const std::vector<uint8_t>& file, FileKind kind, const std::string& drive);

// Registry texts: the letter followed by ":\" anywhere, or the text being
// the letter and a colon alone or followed by a blank ("D:", "D: data").
std::vector<size_t> FindInRegText(const std::string& text, char letter);

// The byte that replaces `old`: the new letter in the old byte's case.
uint8_t Replacement(uint8_t old, char newLetter);

// A program group file's checksum: the word at offset 4 made so that all
// 16-bit words sum to 0.  A final odd byte counts as a word's low byte.
void FixGroupChecksum(std::vector<uint8_t>* file);

}  // namespace remap
