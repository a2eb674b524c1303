// 8.3 names and times shared by the file views.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/machine/fileview.h"

namespace vtm {
namespace {

// Characters DOS refuses in a short name, beside controls and non-ASCII.
bool DosRefuses(unsigned char c) {
  // The control test comes first, so a zero byte never reaches strchr, which would match it
  // against the string's terminator.
  return c < 0x20 || c >= 0x80 || std::strchr(" \"*+,./:;<=>?[\\]|", c) != nullptr;
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool IsShortName(const std::string& name) {
  if (name == "." || name == "..") return true;
  // Splits at the first dot, so any further dot lands in ext and is refused there: "a.b.c" gives
  // ext "b.c", short enough but holding a dot. Lower case passes, so "readme.txt" counts as short.
  const size_t dot = name.find('.');
  const std::string base = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (dot != std::string::npos && ext.empty()) return false;
  for (unsigned char c : base + ext)
    if (DosRefuses(c)) return false;
  return true;
}

// The comparison with taken is exact and candidates have their ASCII letters upper-cased, so the
// caller must pass upper-cased names and add each result before asking for the next.
std::string MakeShortAlias(const std::string& name, const std::vector<std::string>& taken) {
  // Blanks go; leading dots go; the last dot left splits base and extension.
  std::string s;
  for (char c : name)
    if (c != ' ') s.push_back(c);
  while (!s.empty() && s[0] == '.') s.erase(0, 1);
  // "archive.tar.gz" splits into "archive.tar" and "gz"; cleaning gives "ARCHIVET" and "GZ", and
  // the first free number makes "ARCHIV~1.GZ".
  const size_t dot = s.rfind('.');
  std::string base = dot == std::string::npos ? s : s.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : s.substr(dot + 1);
  // A multi-byte character stands as one "_".
  auto clean = [](const std::string& in, size_t keep) {
    std::string out;
    for (size_t i = 0; i < in.size() && out.size() < keep; ++i) {
      const unsigned char c = static_cast<unsigned char>(in[i]);
      if (c == '.') continue;
      if (c >= 0x80) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        out.push_back('_');
        continue;
      }
      out.push_back(DosRefuses(c) ? '_' : Upper(static_cast<char>(c)));
    }
    return out;
  };
  base = clean(base, 8);
  ext = clean(ext, 3);
  if (base.empty()) base = "_";
  auto isTaken = [&](const std::string& n) {
    return std::find(taken.begin(), taken.end(), n) != taken.end();
  };
  // The bound keeps the tail to seven characters ("~999999"), so 8 - tail.size() cannot wrap and
  // one base character remains. If every number is taken, the result is empty.
  for (unsigned n = 1; n < 1000000; ++n) {
    const std::string tail = "~" + std::to_string(n);
    const std::string cand = base.substr(0, std::min<size_t>(base.size(), 8 - tail.size())) + tail +
                             (ext.empty() ? "" : "." + ext);
    if (!isTaken(cand)) return cand;
  }
  return "";
}

uint64_t NtTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
  constexpr int64_t kUnixEpochInNt = 11644473600LL;  // seconds from 1601 to 1970
  // An earlier time would make the sum negative and wrap to a huge value in the unsigned cast.
  if (seconds < -kUnixEpochInNt) return 0;
  // Counts 100 ns units, so Unix time 0 with 150 ns gives 116444736000000001.
  return static_cast<uint64_t>(seconds + kUnixEpochInNt) * 10000000ull + nanoseconds / 100;
}

}  // namespace vtm

namespace vtm {

FileStamp StampOfHostFile(const struct stat& st) {
  FileStamp s;
  s.token = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
            std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  const int64_t m = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  const int64_t c = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  // Setting a file's mtime back still moves its ctime forward, so the later of the two reflects
  // such a change.
  s.changedNs = std::max(m, c);
  return s;
}

}  // namespace vtm
