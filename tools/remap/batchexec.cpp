/*
 * Turns the text of a batch file into drive-letter mappings and sorts them so that they can be run
 * one after another. Bytes are cut into lines, a line that begins with the LETT_RUNE word is
 * parsed, and its record lands in `mappings` or `dropped`. FindRemovableAndCdromDrives has to run
 * before the reading, because parsing replaces the recorded letter of removable and CD-ROM drives
 * by the one found there. OrderMappings belongs after the reading, and ConfirmLines then lists the
 * mappings in run order.
 */
#include "tools/remap/batchexec.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/msgs/btformat.h"
#include "gui/shell/guimsg.h"

namespace remap {

void LettrnperBatchExec::FindRemovableAndCdromDrives() {
  removableLetter = cdromLetter = 0;
  for (char L = 'C'; L <= 'Z'; ++L) {
    const char root[4] = {L, ':', '\\', 0};
    const DWORD t = GetDriveTypeA(root);
    if (t == DRIVE_REMOVABLE) {
      // With E and F removable and G a CD-ROM, the loop ends at F: removableLetter is E,
      // cdromLetter stays 0, and type 5 records will be dropped.
      if (removableLetter) break;
      removableLetter = L;
    } else if (t == DRIVE_CDROM) {
      if (cdromLetter) break;
      cdromLetter = L;
    }
  }
}

int LettrnperBatchExec::ReadBatchList(const char* fileName) {
  std::vector<uint8_t> data;
  if (!fileName || !fileName[0] || !ReadWholeFile(fileName, &data)) return kBatchNotFound;
  return ReadBatchText(std::string(data.begin(), data.end()));
}

// Stops at the first line that yields an error code. Records parsed before it stay in `mappings`,
// so the code has to be looked at before they are used. An LF without a CR is kept as an ordinary
// character of the line.
int LettrnperBatchExec::ReadBatchText(const std::string& bytes) {
  std::string line;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      if (i + 1 >= bytes.size() || bytes[i + 1] != '\n') return kBatchBadLine;
      ++i;
      if (const int rc = CreateBatchObjectFromString(line)) return rc;
      line.clear();
      continue;
    }
    // Tested before the byte is added: 1023 bytes fit, the 1024th fails.
    if (line.size() >= kMaxBatchLine) return kBatchBadLine;
    line.push_back(c);
  }
  // The last line may end without CR LF.
  return line.empty() ? 0 : CreateBatchObjectFromString(line);
}

int LettrnperBatchExec::CreateBatchObjectFromString(const std::string& line) {
  if (line.empty()) return 0;
  const size_t blank = line.find(' ');
  const std::string word = line.substr(0, blank);
  // A line with another first word is passed over without an error. The comparison is
  // case-sensitive.
  if (word != "LETT_RUNE") return 0;
  return ParseLettruneCommand(line);
}

namespace {

// The value after `key`, searched from `from` first and then from the start;
// npos when the key is missing or its value is empty.
size_t ValueAt(const std::string& line, const char* key, size_t from) {
  size_t at = line.find(key, from);
  if (at == std::string::npos) at = line.find(key);
  if (at == std::string::npos) return std::string::npos;
  at += std::strlen(key);
  if (at >= line.size() || line[at] == ',') return std::string::npos;
  return at;
}

bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

}  // namespace

int LettrnperBatchExec::ParseLettruneCommand(const std::string& line) {
  const size_t o = ValueAt(line, "ODrvLetter:", 0);
  if (o == std::string::npos) return kBatchParseLett;
  const size_t n = ValueAt(line, "NDrvLetter:", o);
  if (n == std::string::npos) return kBatchParseLett;
  const size_t t = ValueAt(line, "DrvType:", n);
  if (t == std::string::npos) return kBatchParseLett;
  const char oldLetter = static_cast<char>(std::toupper(static_cast<unsigned char>(line[o])));
  char newLetter = static_cast<char>(std::toupper(static_cast<unsigned char>(line[n])));
  char* end = nullptr;
  const long type = std::strtol(line.c_str() + t, &end, 10);
  if (end == line.c_str() + t) return kBatchParseLett;
  // A letter that is none would be written into every reference.
  if (!IsLetter(oldLetter) || !IsLetter(newLetter)) return kBatchParseLett;
  // Removable and CD-ROM drives got their letters anew at the boot.
  if (type == 2 || type == 5) {
    const char now = type == 2 ? removableLetter : cdromLetter;
    if (!now) {
      // With no such drive present there is no letter to map to. The record is set aside and 0
      // lets the reading go on.
      dropped.push_back({oldLetter, newLetter, static_cast<int>(type)});
      return 0;
    }
    newLetter = now;
  }
  // Tested after the substitution: a type 5 record D to E needs no mapping when the CD-ROM is now
  // at D.
  if (newLetter == oldLetter) return 0;
  mappings.push_back({oldLetter, newLetter, static_cast<int>(type)});
  return 0;
}

// Given D to E and E to F, the first record waits and the second is taken, so the run order is E
// to F, then D to E. The other way round, references from D would end up on F.
bool LettrnperBatchExec::OrderMappings(std::string* cycle) {
  // Mapping j must wait for mapping i when j moves references onto i's old
  // letter: i's references must have moved away first.
  const size_t n = mappings.size();
  std::vector<bool> done(n, false);
  std::vector<KSBatchLettrnper> order;
  // Each pass moves one record into `order` or returns false, so the loop ends. On false
  // `mappings` keeps its reading order.
  while (order.size() < n) {
    bool progressed = false;
    for (size_t j = 0; j < n; ++j) {
      if (done[j]) continue;
      bool ready = true;
      for (size_t i = 0; i < n && ready; ++i)
        if (i != j && !done[i] && mappings[i].oldLetter == mappings[j].newLetter) ready = false;
      if (!ready) continue;
      done[j] = true;
      order.push_back(mappings[j]);
      progressed = true;
      break;  // take the earliest ready record each time: input order among equals
    }
    if (!progressed) {
      if (cycle) {
        // Follow the waits from the first record left until a letter repeats.
        size_t j = 0;
        while (done[j]) ++j;
        std::string seen;
        char at = mappings[j].oldLetter;
        while (seen.find(at) == std::string::npos) {
          seen.push_back(at);
          char next = 0;
          for (size_t i = 0; i < n; ++i)
            if (!done[i] && mappings[i].oldLetter == at) next = mappings[i].newLetter;
          if (!next) break;
          at = next;
        }
        // Letters ahead of the cycle are cut off: C to D, D to E and E to D walk through C, D, E
        // and back to D, which gives "D: E: D:".
        std::string text;
        const size_t from = seen.find(at);
        for (size_t k = from == std::string::npos ? 0 : from; k < seen.size(); ++k) text += std::string(1, seen[k]) + ": ";
        text += std::string(1, at) + ":";
        *cycle = text;
      }
      return false;
    }
  }
  mappings = order;
  return true;
}

std::vector<std::string> LettrnperBatchExec::ConfirmLines() const {
  std::vector<std::string> out;
  int k = 0;
  for (const KSBatchLettrnper& m : mappings) {
    const int id = m.driveType == 2 ? 115 : m.driveType == 5 ? 116 : 117;
    out.push_back(btFormatText(guiMsgText(MsgId{id}), ++k, m.oldLetter, m.newLetter));
  }
  return out;
}

}  // namespace remap
