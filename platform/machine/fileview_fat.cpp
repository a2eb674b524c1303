// A drive letter bound to a FAT partition, through mtools.
//
// The volume is addressed as "IMAGE@@OFFSET".  The tools run without a shell
// (names are data, whatever they hold), with stdin on /dev/null so that no
// question can ever wait for an answer, and with a private HOME and MTOOLSRC so
// that nobody's ~/.mtoolsrc changes what they do; every setting we rely on is
// pinned in the environment, which overrides /etc/mtools.conf.
//
// mtools matches the names of existing files as patterns: '[' and ']' are
// escaped there.  The last component of a name being created is taken
// literally and goes unescaped.
//
// A file is copied out to a private temporary file when it is opened; reads and
// writes go to that copy and Close copies a changed file back, with the
// read-only, hidden and system bits it had and archive set.  A writable file
// cannot grow past what the volume had free when it was opened (kDiskFull at
// the write); Close still reports kDiskFull should the space be gone by then.
// Nothing of the volume is kept between calls.
//
// Open files are known by their path as given (case folded): a directory named
// by its 8.3 alias is not recognised as the same one when a rename or removal
// checks for open files below it.  mtools keeps an entry's lower-case flags
// when it renames it, so a file renamed to an upper-case 8.3 name may still
// show in lower case; look-ups ignore case either way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/machine/fileview.h"
#include "platform/machine/fileview_fatvol.h"
#include "platform/machine/process.h"
#include "platform/machine/fileview_util.h"

extern char** environ;

namespace vtm {
namespace {

using fvutil::OpenTable;
using fvutil::PrivateCopyFile;
using fvutil::TempFile;

// Listings are small; anything this large is not one we asked for.
constexpr size_t kMaxToolOutput = 64u << 20;
constexpr uint64_t kMaxFatFileSize = 0xFFFFFFFFull;
constexpr uint32_t kSettable =
    fileattr::kReadOnly | fileattr::kHidden | fileattr::kSystem | fileattr::kArchive;

// Settings of the tools that this code parses or relies on.
const char* const kSettings[] = {
    "MTOOLS_SKIP_CHECK=1",          // no mformat-style geometry checks
    "MTOOLS_FAT_COMPATIBILITY=1",   // accept FATs larger than needed
    "MTOOLS_NO_VFAT=0",             // long names for mixed-case names
    "MTOOLS_LOWER_CASE=0",
    "MTOOLS_DOTTED_DIR=0",          // listing: "NAME     EXT" columns
    "MTOOLS_NAME_NUMERIC_TAIL=1",
    "MTOOLS_TWENTY_FOUR_HOUR_CLOCK=1",
    "MTOOLS_DATE_STRING=yyyy-mm-dd",
};

using ToolResult = ProcessResult;

enum class Failure { kNone, kNoTool, kNotFound, kExists, kDiskFull, kNotEmpty, kOther };

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

Failure Classify(const ToolResult& r) {
  if (!r.started) return Failure::kNoTool;
  if (r.status == 0) return Failure::kNone;
  std::string e = Lower(r.err);
  if (e.find("disk full") != std::string::npos || e.find("no free cluster") != std::string::npos ||
      e.find("no directory slots") != std::string::npos)
    return Failure::kDiskFull;
  if (e.find("non empty") != std::string::npos || e.find("not empty") != std::string::npos)
    return Failure::kNotEmpty;
  if (e.find("not found") != std::string::npos) return Failure::kNotFound;
  if (e.find("exists") != std::string::npos || e.find("clash") != std::string::npos)
    return Failure::kExists;
  return Failure::kOther;
}

// A change that failed: disk full, name taken, or a write fault.
int WriteError(Failure f) {
  switch (f) {
    case Failure::kNone: return winerror::kSuccess;
    case Failure::kNoTool: return winerror::kNotReady;
    case Failure::kNotFound: return winerror::kPathNotFound;
    case Failure::kExists: return winerror::kAlreadyExists;
    case Failure::kDiskFull: return winerror::kDiskFull;
    case Failure::kNotEmpty: return winerror::kDirNotEmpty;
    default: return winerror::kWriteFault;
  }
}

int ReadError(Failure f) {
  switch (f) {
    case Failure::kNone: return winerror::kSuccess;
    case Failure::kNoTool: return winerror::kNotReady;
    case Failure::kNotFound: return winerror::kPathNotFound;
    default: return winerror::kReadFault;
  }
}

// What the view and its open files share: the private directory (tool
// settings, the link to the image, the private copies), the tools' environment
// and the table of open files.  It outlives the view while a file is open.
class Context {
 public:
  Context(const std::string& image, uint64_t offset)
      : open_(std::make_shared<OpenTable>()), image_(image), offset_(offset) {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/vtfat-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return;
    char* real = realpath(buf.data(), nullptr);
    if (!real) {
      rmdir(buf.data());
      return;
    }
    dir_ = real;
    std::free(real);
    // The tools read "@@" in the image name as the offset mark: they get a
    // link of our own naming instead of the image's path.
    std::error_code ec;
    std::filesystem::path target = std::filesystem::absolute(image, ec);
    std::string link = dir_ + "/volume";
    if (ec || symlink(target.c_str(), link.c_str()) != 0) return;
    volume_ = link + "@@" + std::to_string(offset);
    std::string rc = dir_ + "/mtoolsrc";
    std::string text;
    for (const char* s : kSettings) {
      // The file wants string values quoted, the environment does not.
      std::string line = s;
      size_t eq = line.find('=');
      if (line.compare(0, eq, "MTOOLS_DATE_STRING") == 0)
        line = line.substr(0, eq + 1) + "\"" + line.substr(eq + 1) + "\"";
      text += line + "\n";
    }
    text += "DEFAULT_CODEPAGE=850\n";
    int fd = open(rc.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool ok = fvutil::PwriteFull(fd, text.data(), text.size(), 0);
    close(fd);
    if (!ok) return;
    for (char** e = environ; e && *e; ++e) {
      std::string v = *e;
      std::string name = v.substr(0, v.find('='));
      if (name.rfind("MTOOLS", 0) == 0 || name.rfind("LC_", 0) == 0 || name == "LANG" ||
          name == "LANGUAGE" || name == "HOME" || name == "POSIXLY_CORRECT")
        continue;
      env_.push_back(v);
    }
    env_.push_back("HOME=" + dir_);
    env_.push_back("MTOOLSRC=" + rc);
    env_.push_back("LC_ALL=C.UTF-8");  // long names in and out as UTF-8
    for (const char* s : kSettings) env_.push_back(s);
    ready_ = true;
  }

  ~Context() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);  // the link goes, not the image
  }

  bool Ready() const { return ready_; }
  const std::string& Dir() const { return dir_; }
  const std::shared_ptr<OpenTable>& Open() const { return open_; }
  const std::string& Image() const { return image_; }
  uint64_t Offset() const { return offset_; }

  // Runs one tool on the volume: argv[0] is the tool, "-i VOLUME" follows.
  ToolResult Run(std::vector<std::string> args) const {
    if (!ready_ || args.empty()) return {};
    args.insert(args.begin() + 1, {"-i", volume_});
    ProcessOptions opt;
    opt.environment = &env_;
    opt.maxOutput = kMaxToolOutput;
    return RunProcess(args, opt);
  }

 private:
  std::shared_ptr<OpenTable> open_;
  std::string image_;
  uint64_t offset_ = 0;
  std::string dir_;
  std::string volume_;
  std::vector<std::string> env_;
  bool ready_ = false;
};

// Names of existing entries are patterns to mtools.
std::string Escape(const std::string& name) {
  std::string s;
  for (char c : name) {
    if (c == '[' || c == ']' || c == '*' || c == '?' || c == '\\') s.push_back('\\');
    s.push_back(c);
  }
  return s;
}

// "::/a/b" for the first n components, all escaped.
std::string DosPath(const std::vector<std::string>& comps, size_t n) {
  std::string s = "::";
  for (size_t i = 0; i < n && i < comps.size(); ++i) s += "/" + Escape(comps[i]);
  return n == 0 ? "::/" : s;
}

// A directory's escaped path joined with one more name: escaped when it names
// an existing entry, literal when it is a name being made.
std::string Child(const std::vector<std::string>& comps, size_t n, const std::string& name,
                  bool literal) {
  std::string s = DosPath(comps, n);
  if (s.back() != '/') s += "/";
  return s + (literal ? name : Escape(name));
}

struct FatEntry {
  std::string name;       // long name, or the short one as the tools show it
  std::string shortName;  // "NAME.EXT"
  bool hasLong = false;   // a long name stands beside the short one
  uint64_t written = 0;   // NT time of the last write (minutes, as listed)
  bool dir = false;
  uint64_t size = 0;
  uint32_t attr = 0;
  bool inProcess = false;  // read by our own reader: item says where it lies
  fatvol::Item item;
};

struct FatListing {
  std::string where;  // the directory as the tools name it, "::/..." (a key)
  std::vector<FatEntry> entries;
  bool haveFree = false;
  uint64_t freeBytes = 0;
  std::string label;  // from the header: the root directory's label entry
  bool haveSerial = false;
  uint32_t serial = 0;
};

// Skips n UTF-8 characters from pos; false when the line ends first.
bool SkipChars(const std::string& s, size_t* pos, int n, std::string* taken) {
  size_t p = *pos;
  for (int i = 0; i < n; ++i) {
    if (p >= s.size()) return false;
    unsigned char c = static_cast<unsigned char>(s[p]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (p + len > s.size()) return false;
    p += len;
  }
  if (taken) *taken = s.substr(*pos, p - *pos);
  *pos = p;
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One line of a full "mdir" listing:
//   NAME8 EXT <DIR>|SIZE yyyy-mm-dd  hh:mm  [long name]
bool ParseEntry(const std::string& line, FatEntry* e) {
  size_t p = 0;
  std::string base, ext;
  if (!SkipChars(line, &p, 8, &base) || p >= line.size() || line[p] != ' ') return false;
  ++p;
  if (!SkipChars(line, &p, 3, &ext) || p >= line.size() || line[p] != ' ') return false;
  ++p;
  if (line.compare(p, 9, "<DIR>    ") == 0) {
    e->dir = true;
    e->size = 0;
    p += 9;
  } else {
    if (p >= line.size() || line[p] != ' ') return false;
    while (p < line.size() && line[p] == ' ') ++p;
    size_t start = p;
    uint64_t v = 0;
    while (p < line.size() && IsDigit(line[p])) {
      if (p - start >= 19) return false;
      v = v * 10 + static_cast<uint64_t>(line[p] - '0');
      ++p;
    }
    if (p == start) return false;
    e->dir = false;
    e->size = v;
  }
  // " yyyy-mm-dd  hh:mm" and the am/pm column (blank on a 24-hour clock).
  if (p + 19 > line.size() || line[p] != ' ') return false;
  const std::string date = line.substr(p + 1, 10);
  if (!(IsDigit(date[0]) && IsDigit(date[3]) && date[4] == '-' && date[7] == '-')) return false;
  if (line.compare(p + 11, 2, "  ") != 0) return false;
  const std::string tm = line.substr(p + 13, 5);
  if (tm[2] != ':' || !IsDigit(tm[1]) || !IsDigit(tm[4])) return false;
  p += 19;  // past the am/pm column
  std::string longName;
  if (p < line.size()) {
    if (line[p] != ' ') return false;
    longName = line.substr(p + 1);
  }
  base = Trim(base);
  ext = Trim(ext);
  std::string shortName = ext.empty() ? base : base + "." + ext;
  e->name = longName.empty() ? shortName : longName;
  e->shortName = fvutil::FoldName(shortName);
  e->hasLong = !longName.empty();
  // The listed time is the volume's (local time, which the machine keeps as UTC).
  struct tm t {};
  t.tm_year = std::atoi(date.substr(0, 4).c_str()) - 1900;
  t.tm_mon = std::atoi(date.substr(5, 2).c_str()) - 1;
  t.tm_mday = std::atoi(date.substr(8, 2).c_str());
  t.tm_hour = std::atoi(tm.substr(0, 2).c_str());
  t.tm_min = std::atoi(tm.substr(3, 2).c_str());
  e->written = NtTimeFromUnix(static_cast<int64_t>(timegm(&t)), 0);
  return !e->name.empty();
}

// "N NNN NNN bytes free" at the end of a listing.
bool ParseFree(const std::string& line, uint64_t* bytes) {
  static const std::string tail = " bytes free";
  if (line.size() <= tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  uint64_t v = 0;
  int digits = 0;
  for (size_t i = 0; i < line.size() - tail.size(); ++i) {
    char c = line[i];
    if (c == ' ') continue;
    if (!IsDigit(c) || ++digits > 19) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!digits) return false;
  *bytes = v;
  return true;
}

// The line that ends the entries: "No files" or "      3 files   ... bytes".
bool IsSummary(const std::string& line) {
  if (line == "No files") return true;
  size_t p = line.find_first_not_of(' ');
  if (p == std::string::npos || !IsDigit(line[p])) return false;
  while (p < line.size() && IsDigit(line[p])) ++p;
  return line.compare(p, 5, " file") == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> v;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    v.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  return v;
}

std::string Key(const std::string& where, const std::string& name) {
  std::string w = where;
  while (!w.empty() && w.back() == '/') w.pop_back();
  return fvutil::FoldName(w + "/" + name);
}

class FatFile : public PrivateCopyFile {
 public:
  FatFile(std::shared_ptr<Context> ctx, std::string key, bool writable, uint64_t limit,
          std::vector<std::string> parent, std::string name)
      : PrivateCopyFile(ctx->Open(), std::move(key), writable, limit),
        ctx_(std::move(ctx)),
        parent_(std::move(parent)),
        name_(std::move(name)) {}

 protected:
  int Commit(const TempFile& copy) override;

 private:
  std::shared_ptr<Context> ctx_;
  std::vector<std::string> parent_;
  std::string name_;
};

// NT time of a directory entry's DOS date and time; 0 for none.
uint64_t DosToNt(uint16_t date, uint16_t time) {
  if (date == 0) return 0;
  struct tm t {};
  t.tm_year = 80 + (date >> 9);
  t.tm_mon = ((date >> 5) & 15) - 1;
  t.tm_mday = date & 31;
  t.tm_hour = time >> 11;
  t.tm_min = (time >> 5) & 63;
  t.tm_sec = (time & 31) * 2;
  return NtTimeFromUnix(static_cast<int64_t>(timegm(&t)), 0);
}

// The volume through our own reader; false when it cannot read it (the
// tools then answer, as they always did).
bool OpenInProcess(const Context& ctx, bool writable, fatvol::Volume* v) {
  return ctx.Ready() && v->Open(ctx.Image(), ctx.Offset(), writable) == 0;
}

// Lists directory comps[0..n): entries (without "." and ".."), with their
// attributes unless told otherwise, and the free space when asked.
int ListDir(const Context& ctx, const std::vector<std::string>& comps, size_t n, bool attributes,
            bool wantFree, FatListing* out) {
  *out = FatListing();
  if (fatvol::Volume v; OpenInProcess(ctx, false, &v)) {
    fatvol::Dir d;
    if (int rc = v.List(comps, n, &d)) return rc;
    out->where = d.where;
    out->label = v.Label();
    for (fatvol::Item& it : d.items) {
      FatEntry e;
      e.name = it.name;
      e.shortName = it.shortName;
      e.hasLong = it.hasLong;
      e.dir = (it.attr & fileattr::kDirectory) != 0;
      e.size = e.dir ? 0 : it.size;
      e.attr = (attributes ? it.attr & kSettable : 0) | (e.dir ? fileattr::kDirectory : 0);
      e.written = DosToNt(it.date, it.time);
      e.inProcess = true;
      e.item = std::move(it);
      out->entries.push_back(std::move(e));
    }
    if (wantFree) {
      if (int rc = v.FreeBytes(&out->freeBytes)) return rc;
      out->haveFree = true;
    }
    return winerror::kSuccess;
  }
  std::string dir = DosPath(comps, n);
  if (dir.back() != '/') dir += "/";
  std::vector<std::string> args = {"mdir", "-a"};
  if (!wantFree) args.push_back("-f");
  args.push_back(dir);
  ToolResult r = ctx.Run(args);
  if (Failure f = Classify(r); f != Failure::kNone) return ReadError(f);
  std::vector<std::string> lines = Lines(r.out);
  size_t i = 0;
  while (i < lines.size() && lines[i].rfind("Directory for ", 0) != 0) ++i;
  if (i == lines.size()) return winerror::kReadFault;
  for (size_t h = 0; h < i; ++h) {
    const std::string& l = lines[h];
    static const std::string kLabel = " Volume in drive : is ";
    static const std::string kSerial = " Volume Serial Number is ";
    if (l.compare(0, kLabel.size(), kLabel) == 0) {
      out->label = l.substr(kLabel.size());
      while (!out->label.empty() && out->label.back() == ' ') out->label.pop_back();
    } else if (l.compare(0, kSerial.size(), kSerial) == 0 && l.size() == kSerial.size() + 9) {
      std::string hex = l.substr(kSerial.size(), 4) + l.substr(kSerial.size() + 5, 4);
      char* end = nullptr;
      const unsigned long v = std::strtoul(hex.c_str(), &end, 16);
      if (end && *end == '\0') {
        out->serial = static_cast<uint32_t>(v);
        out->haveSerial = true;
      }
    }
  }
  out->where = lines[i].substr(14);
  ++i;
  if (i < lines.size() && lines[i].empty()) ++i;
  for (; i < lines.size(); ++i) {
    FatEntry e;
    if (!ParseEntry(lines[i], &e)) {
      if (IsSummary(lines[i])) break;
      continue;  // a name the listing could not show on one line
    }
    if (e.name == "." || e.name == "..") continue;
    out->entries.push_back(std::move(e));
  }
  for (; i < lines.size(); ++i)
    if (ParseFree(lines[i], &out->freeBytes)) out->haveFree = true;
  if (wantFree && !out->haveFree) return winerror::kReadFault;
  if (!attributes || out->entries.empty()) {
    for (auto& e : out->entries) e.attr = e.dir ? fileattr::kDirectory : 0;
    return winerror::kSuccess;
  }
  r = ctx.Run({"mattrib", dir + "*"});
  if (Failure f = Classify(r); f != Failure::kNone) return ReadError(f);
  // "  A  SHR     ::/path": columns 2 (A), 5 (S), 6 (H), 7 (R), path from 13.
  std::map<std::string, uint32_t> attrs;
  for (const std::string& line : Lines(r.out)) {
    if (line.size() < 14) continue;
    std::string path = line.substr(13);
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    uint32_t a = 0;
    if (line[2] == 'A') a |= fileattr::kArchive;
    if (line[5] == 'S') a |= fileattr::kSystem;
    if (line[6] == 'H') a |= fileattr::kHidden;
    if (line[7] == 'R') a |= fileattr::kReadOnly;
    attrs[name] = a;
  }
  for (auto& e : out->entries) {
    auto it = attrs.find(e.name);
    e.attr = (it != attrs.end() ? it->second : 0) | (e.dir ? fileattr::kDirectory : 0);
  }
  return winerror::kSuccess;
}

// The entry of a listing that a name means: its long name, else its short one.
const FatEntry* Find(const FatListing& l, const std::string& name) {
  for (const auto& e : l.entries)
    if (fvutil::SameName(e.name, name)) return &e;
  std::string folded = fvutil::FoldName(name);
  for (const auto& e : l.entries)
    if (e.shortName == folded) return &e;
  return nullptr;
}

// Cluster size of the volume, 0 when the tools cannot tell.
uint64_t ClusterBytes(const Context& ctx) {
  if (fatvol::Volume v; OpenInProcess(ctx, false, &v)) return v.ClusterBytes();
  ToolResult r = ctx.Run({"minfo", "::"});
  if (Classify(r) != Failure::kNone) return 0;
  uint64_t sector = 0, perCluster = 0;
  for (const std::string& line : Lines(r.out)) {
    auto num = [&](const std::string& prefix, uint64_t* v) {
      if (line.rfind(prefix, 0) != 0) return;
      uint64_t x = 0;
      size_t p = prefix.size(), start = p;
      while (p < line.size() && IsDigit(line[p]) && p - start < 9) x = x * 10 + static_cast<uint64_t>(line[p++] - '0');
      if (p > start) *v = x;
    };
    num("sector size: ", &sector);
    num("cluster size: ", &perCluster);
  }
  return sector * perCluster;
}

// Puts a host file into the volume as parent/name, overwriting a file of that
// name, and gives the file the attributes it had plus archive, as Windows does
// with a written file.
int PutFile(const Context& ctx, const std::vector<std::string>& parent, const std::string& name,
            const std::string& source, const FatEntry* existing) {
  // An existing file is rewritten in place by our own writer.
  if (existing && existing->inProcess) {
    fatvol::Volume v;
    if (!OpenInProcess(ctx, true, &v)) return winerror::kWriteFault;
    const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return winerror::kWriteFault;
    struct stat st {};
    int rc = fstat(fd, &st) == 0 ? v.Rewrite(existing->item, fd, static_cast<uint64_t>(st.st_size))
                                 : winerror::kWriteFault;
    close(fd);
    return rc;
  }
  uint32_t keep = existing ? existing->attr & (fileattr::kReadOnly | fileattr::kHidden | fileattr::kSystem) : 0;
  if (existing && (existing->attr & fileattr::kReadOnly)) {
    ToolResult r = ctx.Run({"mattrib", "-r", Child(parent, parent.size(), existing->name, false)});
    if (Failure f = Classify(r); f != Failure::kNone) return WriteError(f);
  }
  const std::string& target = existing ? existing->name : name;
  ToolResult r = ctx.Run({"mcopy", "-D", existing ? "o" : "s", source,
                          Child(parent, parent.size(), target, true)});
  if (Failure f = Classify(r); f != Failure::kNone) return WriteError(f);
  if (keep) {
    std::vector<std::string> args = {"mattrib", "+a"};
    if (keep & fileattr::kReadOnly) args.push_back("+r");
    if (keep & fileattr::kHidden) args.push_back("+h");
    if (keep & fileattr::kSystem) args.push_back("+s");
    args.push_back(Child(parent, parent.size(), target, false));
    r = ctx.Run(args);
    if (Failure f = Classify(r); f != Failure::kNone) return WriteError(f);
  }
  return winerror::kSuccess;
}

int FatFile::Commit(const TempFile& copy) {
  FatListing l;
  if (int rc = ListDir(*ctx_, parent_, parent_.size(), true, false, &l)) {
    return rc == winerror::kPathNotFound ? rc : winerror::kWriteFault;
  }
  const FatEntry* e = Find(l, name_);
  if (e && e->dir) return winerror::kAccessDenied;
  return PutFile(*ctx_, parent_, name_, copy.path(), e);
}

class FatView : public FileView {
 public:
  FatView(const std::string& image, uint64_t offset)
      : ctx_(std::make_shared<Context>(image, offset)) {}

  int Open(const std::string& path, OpenMode mode, bool writable,
           std::unique_ptr<OpenFile>* out) override {
    if (!out) return winerror::kInvalidParameter;
    out->reset();
    std::vector<std::string> comps;
    FatListing l;
    const FatEntry* e = nullptr;
    if (int rc = Locate(path, &comps, &l, &e, writable || mode != OpenMode::kOpenExisting)) return rc;
    if (comps.empty()) return winerror::kAccessDenied;
    std::vector<std::string> parent(comps.begin(), comps.end() - 1);
    if (e) {
      if (e->dir) return winerror::kAccessDenied;
      if (mode == OpenMode::kCreateNew) return winerror::kFileExists;
      bool readOnly = e->attr & fileattr::kReadOnly;
      if (readOnly && (writable || mode == OpenMode::kCreateAlways)) return winerror::kAccessDenied;
    } else if (mode == OpenMode::kOpenExisting) {
      return winerror::kFileNotFound;
    }
    std::string name = e ? e->name : comps.back();
    std::string key = Key(l.where, name);
    uint64_t limit = kMaxFatFileSize;
    if (writable && l.haveFree) {
      uint64_t c = ClusterBytes(*ctx_);
      if (c) {
        uint64_t old = e ? (e->size + c - 1) / c * c : 0;
        limit = std::min(kMaxFatFileSize, l.freeBytes / c * c + old);
      }
    }
    if (!ctx_->Open()->Add(key)) return winerror::kSharingViolation;
    auto file = std::make_unique<FatFile>(ctx_, key, writable, limit, parent, name);
    // From here on the file's destructor gives the table entry back.
    auto copy = std::make_unique<TempFile>();
    if (!copy->Create(ctx_->Dir())) return winerror::kWriteFault;
    if (!e || mode == OpenMode::kCreateAlways) {
      // Made or emptied at once, as the open itself does on Windows.
      if (int rc = PutFile(*ctx_, parent, name, copy->path(), e)) return rc;
    } else if (fatvol::Volume v; e->inProcess && OpenInProcess(*ctx_, false, &v)) {
      if (int rc = v.ReadTo(e->item, copy->fd())) return rc;
    } else {
      ToolResult r = ctx_->Run({"mcopy", "-n", Child(parent, parent.size(), name, false), copy->path()});
      if (Failure f = Classify(r); f != Failure::kNone)
        return f == Failure::kNotFound ? winerror::kFileNotFound : ReadError(f);
    }
    if (!file->Adopt(std::move(copy))) return winerror::kReadFault;
    *out = std::move(file);
    return winerror::kSuccess;
  }

  int Remove(const std::string& path) override {
    std::vector<std::string> comps;
    FatListing l;
    const FatEntry* e = nullptr;
    if (int rc = Locate(path, &comps, &l, &e, false)) return rc;
    if (comps.empty()) return winerror::kAccessDenied;
    if (!e) return winerror::kFileNotFound;
    if (e->dir || (e->attr & fileattr::kReadOnly)) return winerror::kAccessDenied;
    if (ctx_->Open()->InUse(Key(l.where, e->name), '/')) return winerror::kSharingViolation;
    ToolResult r = ctx_->Run({"mdel", Child(comps, comps.size() - 1, e->name, false)});
    Failure f = Classify(r);
    return f == Failure::kNotFound ? winerror::kFileNotFound : WriteError(f);
  }

  int Rename(const std::string& from, const std::string& to) override {
    std::vector<std::string> a, b;
    FatListing la, lb;
    const FatEntry* ea = nullptr;
    const FatEntry* eb = nullptr;
    if (int rc = Locate(from, &a, &la, &ea, false)) return rc;
    if (a.empty()) return winerror::kAccessDenied;
    if (!ea) return winerror::kFileNotFound;
    if (int rc = Locate(to, &b, &lb, &eb, false)) return rc;
    if (b.empty()) return winerror::kAccessDenied;
    std::string fromKey = Key(la.where, ea->name);
    bool sameDir = fvutil::FoldName(la.where) == fvutil::FoldName(lb.where);
    bool sameEntry = sameDir && eb && fvutil::SameName(eb->name, ea->name);
    if (eb && !sameEntry) return winerror::kAlreadyExists;
    if (sameEntry && b.back() == ea->name) return winerror::kSuccess;
    if (ctx_->Open()->InUse(fromKey, '/')) return winerror::kSharingViolation;
    // A directory cannot move below itself.
    std::string toDirKey = Key(lb.where, "");
    if (ea->dir && toDirKey.compare(0, fromKey.size() + 1, fromKey + "/") == 0)
      return winerror::kAccessDenied;
    std::string src = Child(a, a.size() - 1, ea->name, false);
    if (sameEntry) {
      // The tools see a case-only change as a clash with the file itself: go
      // through a name nobody uses.
      std::string tmp;
      for (int i = 0; i < 1000 && tmp.empty(); ++i) {
        std::string t = "vtren~" + std::to_string(getpid() % 100000) + "." + std::to_string(i);
        if (!Find(la, t)) tmp = t;
      }
      if (tmp.empty()) return winerror::kWriteFault;
      ToolResult r = ctx_->Run({"mren", "-D", "s", src, Child(a, a.size() - 1, tmp, true)});
      if (Failure f = Classify(r); f != Failure::kNone) return WriteError(f);
      r = ctx_->Run({"mren", "-D", "s", Child(a, a.size() - 1, tmp, false),
                     Child(b, b.size() - 1, b.back(), true)});
      if (Failure f = Classify(r); f != Failure::kNone) {
        ctx_->Run({"mren", "-D", "s", Child(a, a.size() - 1, tmp, false), Child(a, a.size() - 1, ea->name, true)});
        return WriteError(f);
      }
      return winerror::kSuccess;
    }
    ToolResult r = ctx_->Run({sameDir ? "mren" : "mmove", "-D", "s", src,
                              Child(b, b.size() - 1, b.back(), true)});
    Failure f = Classify(r);
    return f == Failure::kNotFound ? winerror::kFileNotFound : WriteError(f);
  }

  int MakeDir(const std::string& path) override {
    std::vector<std::string> comps;
    FatListing l;
    const FatEntry* e = nullptr;
    if (int rc = Locate(path, &comps, &l, &e, false)) return rc;
    if (comps.empty() || e) return winerror::kAlreadyExists;
    ToolResult r = ctx_->Run({"mmd", "-D", "s", Child(comps, comps.size() - 1, comps.back(), true)});
    return WriteError(Classify(r));
  }

  int RemoveDir(const std::string& path) override {
    std::vector<std::string> comps;
    FatListing l;
    const FatEntry* e = nullptr;
    if (int rc = Locate(path, &comps, &l, &e, false)) return rc;
    if (comps.empty()) return winerror::kAccessDenied;
    if (!e) return winerror::kFileNotFound;
    if (!e->dir) return winerror::kDirectory;
    if (e->attr & fileattr::kReadOnly) return winerror::kAccessDenied;
    if (ctx_->Open()->InUse(Key(l.where, e->name), '/')) return winerror::kSharingViolation;
    std::vector<std::string> self(comps.begin(), comps.end() - 1);
    self.push_back(e->name);
    FatListing inside;
    if (int rc = ListDir(*ctx_, self, self.size(), false, false, &inside)) return rc;
    if (!inside.entries.empty()) return winerror::kDirNotEmpty;
    ToolResult r = ctx_->Run({"mrd", Child(comps, comps.size() - 1, e->name, false)});
    return WriteError(Classify(r));
  }

  int List(const std::string& dir, std::vector<DirEntry>* out) override {
    if (!out) return winerror::kInvalidParameter;
    out->clear();
    std::vector<std::string> comps;
    if (int rc = fvutil::SplitPath(dir, &comps)) return rc;
    if (!ctx_->Ready()) return winerror::kNotReady;
    FatListing l;
    if (int rc = ListDir(*ctx_, comps, comps.size(), true, false, &l)) return rc;
    for (const auto& e : l.entries) out->push_back(ToDirEntry(e));
    return winerror::kSuccess;
  }

  int Stat(const std::string& path, DirEntry* out) override {
    if (!out) return winerror::kInvalidParameter;
    std::vector<std::string> comps;
    if (int rc = fvutil::SplitPath(path, &comps)) return rc;
    if (!ctx_->Ready()) return winerror::kNotReady;
    if (comps.empty()) {
      FatListing l;
      if (int rc = ListDir(*ctx_, comps, 0, false, false, &l)) return rc;
      *out = DirEntry();
      out->attributes = fileattr::kDirectory;
      return winerror::kSuccess;
    }
    FatListing l;
    const FatEntry* e = nullptr;
    if (int rc = Locate(path, &comps, &l, &e, false)) return rc;
    if (!e) return winerror::kFileNotFound;
    *out = ToDirEntry(*e);
    return winerror::kSuccess;
  }

  int SetAttributes(const std::string& path, uint32_t attributes) override {
    std::vector<std::string> comps;
    FatListing l;
    const FatEntry* e = nullptr;
    if (int rc = Locate(path, &comps, &l, &e, false)) return rc;
    if (comps.empty()) return winerror::kAccessDenied;
    if (!e) return winerror::kFileNotFound;
    uint32_t want = attributes & kSettable;
    if (fatvol::Volume v; e->inProcess && OpenInProcess(*ctx_, true, &v))
      return v.SetAttributes(e->item, static_cast<uint8_t>(want));
    std::vector<std::string> args = {"mattrib"};
    args.push_back(want & fileattr::kReadOnly ? "+r" : "-r");
    args.push_back(want & fileattr::kHidden ? "+h" : "-h");
    args.push_back(want & fileattr::kSystem ? "+s" : "-s");
    args.push_back(want & fileattr::kArchive ? "+a" : "-a");
    args.push_back(Child(comps, comps.size() - 1, e->name, false));
    return WriteError(Classify(ctx_->Run(args)));
  }

  bool Busy() const override { return !ctx_->Open()->Empty(); }

  // Label and serial number as the tools list them (the label is the root
  // directory's label entry); the cluster geometry from the boot sector.
  // Every change of the volume changes its image file: the image's status
  // stamps every file of it.
  bool Stamp(const std::string&, FileStamp* out) override {
    struct stat st;
    if (!out || !ctx_->Ready() || stat(ctx_->Image().c_str(), &st) != 0) return false;
    // A block device's node keeps no time of the writes to the device.
    if (!S_ISREG(st.st_mode)) return false;
    *out = StampOfHostFile(st);
    out->token += "@" + std::to_string(ctx_->Offset());
    return true;
  }

  int Volume(VolumeInfo* out) override {
    if (!out) return winerror::kInvalidParameter;
    if (!ctx_->Ready()) return winerror::kNotReady;
    FatListing l;
    if (int rc = ListDir(*ctx_, {}, 0, false, true, &l)) return rc;
    uint8_t b[512];
    int fd = open(ctx_->Image().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return winerror::kNotReady;
    size_t got = 0;
    const bool ok = fvutil::PreadFull(fd, b, sizeof b, ctx_->Offset(), &got) && got == sizeof b;
    close(fd);
    if (!ok) return winerror::kReadFault;
    auto le16 = [&](size_t o) { return static_cast<uint32_t>(b[o] | b[o + 1] << 8); };
    auto le32 = [&](size_t o) { return le16(o) | le16(o + 2) << 16; };
    const uint32_t bps = le16(11), spc = b[13], reserved = le16(14), fats = b[16], root = le16(17);
    const uint32_t fat16Size = le16(22);
    const bool fat32 = fat16Size == 0;
    const uint64_t fatSize = fat32 ? le32(36) : fat16Size;
    const uint64_t total = le16(19) ? le16(19) : le32(32);
    if (bps < 512 || spc == 0) return winerror::kReadFault;
    const uint64_t system = reserved + fats * fatSize + (uint64_t{root} * 32 + bps - 1) / bps;
    *out = VolumeInfo();
    out->label = l.label;
    out->serial = l.haveSerial ? l.serial : le32(fat32 ? 67 : 39);
    out->fileSystem = fat32 ? "FAT32" : "FAT";
    out->flags = 0x2 | 0x4;  // case-preserved names, Unicode long names on disk
    out->bytesPerSector = bps;
    out->sectorsPerCluster = spc;
    out->totalClusters = total > system ? (total - system) / spc : 0;
    out->freeClusters = l.freeBytes / (uint64_t{bps} * spc);
    return winerror::kSuccess;
  }

 private:
  static DirEntry ToDirEntry(const FatEntry& e) {
    DirEntry d;
    d.name = e.name;
    // Windows shows the 8.3 entry beside a long name only.
    d.shortName = e.hasLong ? e.shortName : std::string();
    d.written = d.created = d.accessed = e.written;
    d.attributes = e.attr;
    d.size = e.dir ? 0 : e.size;
    return d;
  }

  // Splits path and lists the directory that holds its last component; *hit is
  // that component's entry, or null when there is none.  The root has no
  // parent: comps comes back empty and nothing is listed.
  int Locate(const std::string& path, std::vector<std::string>* comps, FatListing* l,
             const FatEntry** hit, bool wantFree) {
    *hit = nullptr;
    if (int rc = fvutil::SplitPath(path, comps)) return rc;
    if (!ctx_->Ready()) return winerror::kNotReady;
    if (comps->empty()) return winerror::kSuccess;
    if (int rc = ListDir(*ctx_, *comps, comps->size() - 1, true, wantFree, l)) return rc;
    *hit = Find(*l, comps->back());
    return winerror::kSuccess;
  }

  std::shared_ptr<Context> ctx_;
};

}  // namespace

std::unique_ptr<FileView> MakeFatView(const std::string& image, uint64_t byteOffset) {
  return std::make_unique<FatView>(image, byteOffset);
}

}  // namespace vtm
