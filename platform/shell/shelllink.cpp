// The shell's link object over binary shortcut files.
//
// Layout: a 76-byte header (size 0x4C, the class id, link flags @20, target
// attributes @24, creation, access and write times @28/36/44, target size
// @52, icon index @56, show command @60, hot key @64); the item list (16-bit
// size, then the items) when flag 0x1; the link information (its own 32-bit
// size first) when flag 0x2; the strings description 0x4, relative path 0x8,
// working folder 0x10, arguments 0x20 and icon location 0x40, each a 16-bit
// character count and the characters (UTF-16 with flag 0x80, else 8-bit);
// then extra-data blocks (32-bit size, 32-bit signature) up to one whose size
// is below 4.
#include "platform/shell/shelllink.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

const CLSID CLSID_ShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IShellLinkA = {0x000214EE, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace {

// In COM, IPersistFile derives from IPersist, so QueryInterface answers a request for this base id
// with the IPersistFile pointer.
const IID kIPersist = {0x0000010C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

constexpr uint32_t kHeaderSize = 0x4C;
// The kHas bits say which parts follow the header. Build() works them out afresh from what the
// object holds, while kIsUnicode and the bits not named here are carried over from a loaded file.
constexpr uint32_t kHasIdList = 0x1, kHasLinkInfo = 0x2, kHasName = 0x4, kHasRelativePath = 0x8,
                   kHasWorkingDir = 0x10, kHasArguments = 0x20, kHasIconLocation = 0x40, kIsUnicode = 0x80,
                   kForceNoLinkInfo = 0x100;
// In file order, and the position here is also the index into strings_ and present_: 0
// description, 1 relative path, 2 working folder, 3 arguments, 4 icon location. Parse() and
// Build() both walk this order, so all of them must change together.
constexpr uint32_t kStringFlags[5] = {kHasName, kHasRelativePath, kHasWorkingDir, kHasArguments, kHasIconLocation};
// A shortcut file larger than this is not one.
constexpr uint32_t kMaxFile = 1u << 20;

// The readers do not check bounds: the caller must know that at + 2 (at + 4 for Le32) lies within
// b. The casts through uint8_t keep a byte of 0x80 or more from sign-extending, so the bytes 34 F2
// give 0xF234.
uint32_t Le16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
uint32_t Le32(const std::string& b, size_t at) { return Le16(b, at) | Le16(b, at + 2) << 16; }
void Put16(std::string* b, uint32_t v) {
  b->push_back(static_cast<char>(v & 0xFF));
  b->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string* b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
// Overwrites four bytes in place and never grows the string, so they must already exist. Sizes and
// offsets known only later are filled in this way.
void Set32(std::string* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A NUL-terminated 8-bit string inside [at, end); false when it runs past.
bool CString(const std::string& b, size_t at, size_t end, std::string* out) {
  if (at >= end || end > b.size()) return false;
  // find() may look beyond end, which is why its result is compared with end again: a terminator
  // that belongs to later data does not count.
  const size_t nul = b.find('\0', at);
  if (nul == std::string::npos || nul >= end) return false;
  *out = b.substr(at, nul - at);
  return true;
}

// Copies a text into a caller's buffer of chars characters (cut to fit).
HRESULT CopyOut(const std::string& s, char* buf, int chars) {
  // chars includes the terminating NUL. With chars 5, "notepad" arrives as "note" and the result
  // is still S_OK, so the caller is not told of the cut.
  if (!buf || chars <= 0) return E_INVALIDARG;
  const size_t n = s.size() < static_cast<size_t>(chars) - 1 ? s.size() : static_cast<size_t>(chars) - 1;
  std::memcpy(buf, s.data(), n);
  buf[n] = '\0';
  return S_OK;
}

// Holds a shortcut in pieces: Parse() splits a file into the fields, the setters change them and
// mark the object dirty, and Build() puts them together again. The count starts at 1, which
// belongs to the creator. Only that count is atomic; the other fields have no lock.
class ShellLink final : public IShellLinkA, public IPersistFile {
 public:
  // IUnknown (both interfaces share one count).
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The two bases lie at different addresses in the object, so the pointer must be cast to the
    // interface asked for. IUnknown is answered with the IShellLinkA one every time, since COM
    // compares that pointer to tell objects apart.
    if (iid == IID_IUnknown || iid == IID_IShellLinkA) *out = static_cast<IShellLinkA*>(this);
    else if (iid == IID_IPersistFile || iid == kIPersist) *out = static_cast<IPersistFile*>(this);
    else return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The new count is kept in a local because refs_ no longer exists after the delete.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // IShellLinkA.
  HRESULT GetPath(char* file, int chars, WIN32_FIND_DATAA* data, DWORD flags) override {
    if (!file || chars <= 0) return E_INVALIDARG;
    // Zeroed first, so what is not known stays 0 and the strncpy below, which copies at most one
    // character less than the field holds, leaves a terminated name.
    if (data) std::memset(data, 0, sizeof *data);
    if (target_.empty()) {
      file[0] = '\0';
      return S_FALSE;
    }
    std::string path = target_;
    WIN32_FIND_DATAA found;
    // One call tells whether the target exists and fetches its search data. A target that is not
    // found still yields its stored path with S_OK.
    HANDLE h = FindFirstFileA(target_.c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
      FindClose(h);
      if (data) *data = found;
      if (flags & SLGP_SHORTPATH) {
        char s[MAX_PATH];
        const DWORD n = GetShortPathNameA(target_.c_str(), s, sizeof s);
        // On success n is the length without the NUL. It is 0 on failure and the size needed when
        // the buffer is too small, and in both cases the long path stays.
        if (n > 0 && n < sizeof s) path = s;
      }
    } else if (data) {
      // What the shortcut recorded of its target.
      data->dwFileAttributes = attributes_;
      data->nFileSizeLow = fileSize_;
      const size_t cut = target_.find_last_of('\\');
      // The part after the last backslash, as a directory search would give it: "C:\Games\run.exe"
      // becomes "run.exe".
      const std::string name = cut == std::string::npos ? target_ : target_.substr(cut + 1);
      std::strncpy(data->cFileName, name.c_str(), sizeof data->cFileName - 1);
    }
    return CopyOut(path, file, chars);
  }
  HRESULT GetIDList(void**) override { return E_NOTIMPL; }
  HRESULT SetIDList(const void*) override { return E_NOTIMPL; }
  HRESULT GetDescription(char* s, int n) override { return CopyOut(strings_[0], s, n); }
  HRESULT SetDescription(const char* s) override { return SetString(0, s); }
  HRESULT GetWorkingDirectory(char* s, int n) override { return CopyOut(strings_[2], s, n); }
  HRESULT SetWorkingDirectory(const char* s) override { return SetString(2, s); }
  HRESULT GetArguments(char* s, int n) override { return CopyOut(strings_[3], s, n); }
  HRESULT SetArguments(const char* s) override { return SetString(3, s); }
  HRESULT GetHotkey(WORD* k) override {
    if (!k) return E_INVALIDARG;
    *k = hotkey_;
    return S_OK;
  }
  HRESULT SetHotkey(WORD k) override {
    hotkey_ = k;
    dirty_ = true;
    return S_OK;
  }
  HRESULT GetShowCmd(int* s) override {
    if (!s) return E_INVALIDARG;
    *s = static_cast<int>(show_);
    return S_OK;
  }
  HRESULT SetShowCmd(int s) override {
    show_ = static_cast<uint32_t>(s);
    dirty_ = true;
    return S_OK;
  }
  HRESULT GetIconLocation(char* s, int n, int* index) override {
    if (!index) return E_INVALIDARG;
    *index = icon_;
    return CopyOut(strings_[4], s, n);
  }
  HRESULT SetIconLocation(const char* s, int index) override {
    icon_ = index;
    return SetString(4, s);
  }
  HRESULT SetRelativePath(const char* s, DWORD) override { return SetString(1, s); }
  // Only reports whether the target can be found. target_ stays as it is, even when the file turns
  // up in the working folder.
  HRESULT Resolve(HWND, DWORD) override {
    if (target_.empty()) return S_FALSE;
    if (GetFileAttributesA(target_.c_str()) != INVALID_FILE_ATTRIBUTES) return S_OK;
    // A target without a drive is looked for in the working folder.
    const std::string& wd = strings_[2];
    // A drive colon or a leading double backslash marks a path that is already complete. The test
    // for an empty wd also makes wd.back() valid below.
    if (target_.find(':') != std::string::npos || target_.rfind("\\\\", 0) == 0 || wd.empty()) return S_FALSE;
    // "C:\Games" and "run.exe" give "C:\Games\run.exe"; a folder that already ends in a backslash
    // gets no second one.
    const std::string full = wd + (wd.back() == '\\' ? "" : "\\") + target_;
    return GetFileAttributesA(full.c_str()) != INVALID_FILE_ATTRIBUTES ? S_OK : S_FALSE;
  }
  HRESULT SetPath(const char* file) override {
    if (!file) return E_INVALIDARG;
    target_ = file;
    // The item list and the old link information named the old target.
    idList_.clear();
    linkInfo_.clear();
    networkTarget_ = false;
    // Build() writes new link information for the new target, so the flag that tells readers to
    // ignore that block has to go.
    flags_ &= ~kForceNoLinkInfo;
    const DWORD a = GetFileAttributesA(file);
    // A target that does not exist is accepted too, and is recorded with attributes 0.
    attributes_ = a == INVALID_FILE_ATTRIBUTES ? 0 : a;
    dirty_ = true;
    return S_OK;
  }

  // IPersistFile.
  HRESULT GetClassID(CLSID* c) override {
    if (!c) return E_INVALIDARG;
    *c = CLSID_ShellLink;
    return S_OK;
  }
  HRESULT IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  HRESULT Load(const OLECHAR* file, DWORD) override {
    if (!file) return E_INVALIDARG;
    const std::string path = shellNarrow(file);
    std::string bytes;
    if (HRESULT hr = ReadAll(path, &bytes); FAILED(hr)) return hr;
    if (!Parse(bytes)) return E_FAIL;
    // Set only after Parse(), which resets the whole object, current_ included.
    current_ = path;
    dirty_ = false;
    return S_OK;
  }
  HRESULT Save(const OLECHAR* file, int remember) override {
    // Without a name the file goes back to current_. An object that was neither loaded nor saved
    // under a remembered name has none, and the call fails.
    const std::string path = file ? shellNarrow(file) : current_;
    if (path.empty()) return E_INVALIDARG;
    // The bytes are complete before CREATE_ALWAYS empties an existing file.
    const std::string bytes = Build();
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FromWin32(GetLastError());
    DWORD written = 0;
    const BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    // Read before CloseHandle, which can set the last error itself.
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok || written != bytes.size()) return FromWin32(err ? err : w32err::kWriteFault);
    // Saving under another name with remember 0 only writes a copy: the object keeps its own file
    // name and stays dirty if it was.
    if (remember || !file) {
      current_ = path;
      dirty_ = false;
    }
    return S_OK;
  }
  HRESULT SaveCompleted(const OLECHAR*) override { return S_OK; }
  HRESULT GetCurFile(OLECHAR**) override { return E_NOTIMPL; }

 private:
  // Error 2 becomes 0x80070002. An error of 0 becomes E_FAIL, so a failed call cannot come back
  // looking like a success.
  static HRESULT FromWin32(DWORD e) { return e ? MakeHresult(0x80070000u | (e & 0xFFFF)) : E_FAIL; }

  HRESULT SetString(int i, const char* s) {
    if (!s) return E_INVALIDARG;
    strings_[i] = s;
    // Presence is kept apart from the text: a string set to "" is still written, as a count of 0.
    // Only the reset in Parse() clears it.
    present_[i] = true;
    dirty_ = true;
    return S_OK;
  }

  static HRESULT ReadAll(const std::string& path, std::string* out) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FromWin32(GetLastError());
    const DWORD size = GetFileSize(h, nullptr);
    // GetFileSize reports failure as 0xFFFFFFFF, which this limit turns away as well.
    if (size > kMaxFile) {
      CloseHandle(h);
      return E_FAIL;
    }
    out->assign(size, '\0');
    DWORD got = 0;
    // An empty file needs no read. It passes here and Parse() then rejects it as shorter than a
    // header.
    const BOOL ok = size == 0 || ReadFile(h, out->data(), size, &got, nullptr);
    CloseHandle(h);
    if (!ok || (size && got != size)) return E_FAIL;
    return S_OK;
  }

  // Keeps the block whole for Build() and works out target_ from it. Offsets inside count from the
  // start of the block, hence the reads through li. With neither flag set it succeeds and target_
  // stays empty.
  bool ParseLinkInfo(const std::string& b, size_t at, size_t size) {
    linkInfo_ = b.substr(at, size);
    const std::string& li = linkInfo_;
    if (size < 0x1C) return false;
    const uint32_t headerSize = Le32(li, 4), liFlags = Le32(li, 8);
    if (headerSize < 0x1C || headerSize > size) return false;
    std::string suffix;
    const uint32_t suffixAt = Le32(li, 24);
    // A suffix that cannot be read just stays empty, whereas an unreadable base path or share name
    // fails the load.
    if (suffixAt) CString(li, suffixAt, size, &suffix);
    if (liFlags & 0x1) {
      std::string base;
      if (!CString(li, Le32(li, 16), size, &base)) return false;
      // Joined without a separator: "C:\Games\" and "run.exe". The network branch adds the
      // backslash itself, so "\\srv\share" and "run.exe" give "\\srv\share\run.exe". With both
      // flags set the local path wins.
      target_ = base + suffix;
    } else if (liFlags & 0x2) {
      const uint32_t net = Le32(li, 20);
      if (net < headerSize || net + 20 > size) return false;
      std::string name;
      if (!CString(li, net + Le32(li, net + 8), size, &name)) return false;
      target_ = suffix.empty() ? name : name + "\\" + suffix;
      networkTarget_ = true;
    }
    return true;
  }

  bool Parse(const std::string& b) {
    if (b.size() < kHeaderSize || Le32(b, 0) != kHeaderSize) return false;
    // The first three parts of the class id are little-endian numbers, the last eight bytes are
    // taken as they come.
    CLSID c{Le32(b, 4), static_cast<uint16_t>(Le16(b, 8)), static_cast<uint16_t>(Le16(b, 10)), {}};
    for (int i = 0; i < 8; ++i) c.Data4[i] = static_cast<uint8_t>(b[12 + i]);
    if (!(c == CLSID_ShellLink)) return false;
    *this = ShellLink(refs_.load());
    header_ = b.substr(0, kHeaderSize);
    flags_ = Le32(b, 20);
    attributes_ = Le32(b, 24);
    fileSize_ = Le32(b, 52);
    icon_ = static_cast<int32_t>(Le32(b, 56));
    show_ = Le32(b, 60);
    hotkey_ = static_cast<WORD>(Le16(b, 64));
    size_t at = kHeaderSize;
    if (flags_ & kHasIdList) {
      if (at + 2 > b.size()) return false;
      // This size does not count its own two bytes, so a list of size 20 takes 22. The size field
      // is kept with the items and Build() can append idList_ as it is.
      const size_t n = Le16(b, at);
      if (at + 2 + n > b.size()) return false;
      idList_ = b.substr(at, 2 + n);
      at += 2 + n;
    }
    if (flags_ & kHasLinkInfo) {
      if (at + 4 > b.size()) return false;
      const size_t n = Le32(b, at);
      // Unlike the item list, this size includes its own four bytes, so less than 4 is impossible.
      if (n < 4 || at + n > b.size()) return false;
      if (!ParseLinkInfo(b, at, n)) return false;
      at += n;
    }
    const bool unicode = flags_ & kIsUnicode;
    for (int i = 0; i < 5; ++i) {
      if (!(flags_ & kStringFlags[i])) continue;
      if (at + 2 > b.size()) return false;
      const size_t count = Le16(b, at);
      at += 2;
      // The count is in characters: 5 of them take 10 bytes in UTF-16 and 5 otherwise.
      const size_t bytes = unicode ? count * 2 : count;
      if (at + bytes > b.size()) return false;
      std::string s;
      for (size_t k = 0; k < count; ++k) {
        const uint32_t ch = unicode ? Le16(b, at + 2 * k) : static_cast<uint8_t>(b[at + k]);
        // Strings are held as one byte per character, so a UTF-16 unit above 0xFF becomes '?'.
        s.push_back(ch < 0x100 ? static_cast<char>(ch) : '?');
      }
      strings_[i] = s;
      present_[i] = true;
      at += bytes;
    }
    // Extra data, kept as it stands (a file cut inside it keeps what is whole).
    while (at + 4 <= b.size()) {
      const size_t n = Le32(b, at);
      // A size below 4 is the terminal block. It is not added to extra_, because Build() writes
      // its own at the end.
      if (n < 4 || at + n > b.size()) break;
      extra_ += b.substr(at, n);
      at += n;
    }
    return true;
  }

  // Starts from the loaded header, so the fields the object does not interpret, such as the three
  // times, survive, and then overwrites those it does. The parts must follow in the order Parse()
  // reads them.
  std::string Build() const {
    std::string out = header_;
    if (out.size() != kHeaderSize) {
      out.assign(kHeaderSize, '\0');
      Set32(&out, 0, kHeaderSize);
      Set32(&out, 4, CLSID_ShellLink.Data1);
      out[8] = 0;
      out[9] = 0;
      out[10] = 0;
      out[11] = 0;
      for (int i = 0; i < 8; ++i) out[12 + i] = static_cast<char>(CLSID_ShellLink.Data4[i]);
    }
    // The content bits are cleared and set again from the fields, because a part may have been
    // added or dropped since loading and a wrong bit would shift all that follows.
    uint32_t flags = flags_ & ~(kHasIdList | kHasLinkInfo | kHasName | kHasRelativePath | kHasWorkingDir |
                                kHasArguments | kHasIconLocation);
    // A new link is written in UTF-16; a loaded one keeps the encoding it had.
    if (header_.empty()) flags |= kIsUnicode;
    if (!idList_.empty()) flags |= kHasIdList;
    std::string linkInfo = linkInfo_;
    // Made up when a target is known but no block is held, as after SetPath(). A loaded block is
    // written back as it was.
    if (linkInfo.empty() && !target_.empty() && !networkTarget_) linkInfo = LocalLinkInfo(target_);
    if (!linkInfo.empty()) flags |= kHasLinkInfo;
    for (int i = 0; i < 5; ++i)
      if (present_[i]) flags |= kStringFlags[i];
    Set32(&out, 20, flags);
    Set32(&out, 24, attributes_);
    Set32(&out, 52, fileSize_);
    Set32(&out, 56, static_cast<uint32_t>(icon_));
    Set32(&out, 60, show_);
    out[64] = static_cast<char>(hotkey_ & 0xFF);
    out[65] = static_cast<char>(hotkey_ >> 8);
    out += idList_;
    out += linkInfo;
    for (int i = 0; i < 5; ++i) {
      if (!present_[i]) continue;
      const std::string& s = strings_[i];
      // The count field has 16 bits, so a longer text is cut to 65535 characters.
      const size_t n = s.size() < 0xFFFF ? s.size() : 0xFFFF;
      Put16(&out, static_cast<uint32_t>(n));
      for (size_t k = 0; k < n; ++k) {
        // Without the cast a byte such as 0xE9 would sign-extend and be written as FF E9 instead
        // of 00 E9.
        if (flags & kIsUnicode) Put16(&out, static_cast<uint8_t>(s[k]));
        else out.push_back(s[k]);
      }
    }
    out += extra_;
    Put32(&out, 0);  // the terminal block
    return out;
  }

  // Link information for a local target: a volume id (fixed drive, no
  // label), the base path and an empty suffix.
  static std::string LocalLinkInfo(const std::string& path) {
    // Each offset is taken from the length reached so far. The header has 28 bytes and the volume
    // id 17, so the path starts at 45. For "C:\A.EXE" (8 characters and a NUL) the suffix is then
    // at 54 and the whole size is 55.
    std::string li;
    Put32(&li, 0);      // size, set below
    Put32(&li, 0x1C);   // header size
    Put32(&li, 0x1);    // volume id and local base path
    Put32(&li, 0x1C);   // volume id
    Put32(&li, 0);      // local base path, set below
    Put32(&li, 0);      // no network part
    Put32(&li, 0);      // suffix, set below
    Put32(&li, 0x11);   // the volume id: its size,
    Put32(&li, 3);      // drive type (fixed),
    Put32(&li, 0);      // serial number,
    Put32(&li, 0x10);   // label offset
    li.push_back('\0');  // and an empty label
    Set32(&li, 16, static_cast<uint32_t>(li.size()));
    li += path;
    li.push_back('\0');
    Set32(&li, 24, static_cast<uint32_t>(li.size()));
    li.push_back('\0');
    Set32(&li, 0, static_cast<uint32_t>(li.size()));
    return li;
  }

 public:
  ShellLink() = default;
  explicit ShellLink(ULONG refs) : refs_(refs) {}
  // Moves all but refs_: the references belong to the object's holders, not to its content. A new
  // field must be added here too, or its old value would survive the reset in Parse().
  ShellLink& operator=(ShellLink&& o) {
    header_ = std::move(o.header_);
    flags_ = o.flags_;
    attributes_ = o.attributes_;
    fileSize_ = o.fileSize_;
    icon_ = o.icon_;
    show_ = o.show_;
    hotkey_ = o.hotkey_;
    idList_ = std::move(o.idList_);
    linkInfo_ = std::move(o.linkInfo_);
    target_ = std::move(o.target_);
    networkTarget_ = o.networkTarget_;
    for (int i = 0; i < 5; ++i) {
      strings_[i] = std::move(o.strings_[i]);
      present_[i] = o.present_[i];
    }
    extra_ = std::move(o.extra_);
    current_ = std::move(o.current_);
    dirty_ = o.dirty_;
    return *this;
  }

 private:
  std::atomic<ULONG> refs_{1};
  // The 76 bytes as loaded, or empty for a new link, which is how Build() tells the two apart.
  std::string header_;
  uint32_t flags_ = 0, attributes_ = 0, fileSize_ = 0, show_ = 1;
  int32_t icon_ = 0;
  WORD hotkey_ = 0;
  std::string idList_, linkInfo_, target_;
  bool networkTarget_ = false;
  std::string strings_[5];
  bool present_[5] = {};
  std::string extra_, current_;
  bool dirty_ = false;
};

// Lives as a static object in shellGetClassObject, so its counts are fixed numbers and nothing is
// ever deleted through Release().
class ShellLinkFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(iid == IID_IUnknown || iid == IID_IClassFactory)) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* link = new ShellLink;
    const HRESULT hr = link->QueryInterface(iid, out);
    // Gives up the creator's reference. After a successful query the caller's one remains; after a
    // failed one the count reaches 0 and the object is deleted.
    static_cast<IShellLinkA*>(link)->Release();
    return hr;
  }
  HRESULT LockServer(int) override { return S_OK; }
};

}  // namespace

HRESULT shellGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!(clsid == CLSID_ShellLink)) return CLASS_E_CLASSNOTAVAILABLE;
  static ShellLinkFactory factory;
  return factory.QueryInterface(iid, out);
}

std::u16string shellWide(const char* text) {
  std::u16string w;
  // A null text gives an empty string. The cast keeps bytes from 0x80 up in the range 0x80 to 0xFF
  // instead of sign-extending them.
  for (const char* p = text; p && *p; ++p) w.push_back(static_cast<char16_t>(static_cast<uint8_t>(*p)));
  return w;
}

std::string shellNarrow(const OLECHAR* text) {
  std::string s;
  // The reverse of shellWide(): units above 0xFF have no byte and become '?'.
  for (const OLECHAR* p = text; p && *p; ++p) s.push_back(*p < 0x100 ? static_cast<char>(*p) : '?');
  return s;
}
