/*
 * Holds the references found by a search as a linked list of items and rewrites them one by one.
 * ApplyAll hands the old and new drive to the selected items; each reads its file or registry
 * value afresh, finds the references again and replaces single letters, so that lengths and
 * offsets stay as they are. Progress goes out through SendProgress, whose answer may set the
 * shared g_cancel flag that ApplyAll tests before the next item.
 */
#include "tools/remap/changelist.h"

#include <cstring>
#include <vector>

#include "tools/remap/refs.h"

namespace remap {

int g_cancel = 0;
progress_info_tag g_progress = {};

// Out-of-range percentages are clamped to 0 and 100. The flag is only set here; whoever starts the
// next scan or change must clear it. Without a bridge nothing is sent.
void SendProgress(int percent, uint32_t kind) {
  g_progress.bPercent = static_cast<uint8_t>(percent < 0 ? 0 : percent > 100 ? 100 : percent);
  if (ui && ui->Progress(&g_progress, kind) != 0) g_cancel = 1;
}

// The list takes ownership: Clear deletes the item, so it must come from `new` and be in no other
// list. Appending through `last` keeps the order found.
void ChangeList::Add(ChangeItem* item, int kind) {
  if (!item) return;
  item->next = nullptr;
  if (last) last->next = item;
  else first = item;
  last = item;
  if (kind == 1) ++fileCount;
  else if (kind == 2) ++regCount;
}

void ChangeList::Clear() {
  for (ChangeItem* i = first; i;) {
    // Fetched before the delete, as the link lies inside the item.
    ChangeItem* n = i->next;
    delete i;
    i = n;
  }
  first = last = nullptr;
  regCount = fileCount = 0;
}

ApplyCounts ChangeList::ApplyAll(const char* oldDrive, const char* newDrive) {
  ApplyCounts c;
  // An empty list or a missing or blank drive gives counts of zero and touches nothing.
  if (!first || !oldDrive || oldDrive[0] == ' ' || !oldDrive[0] || !newDrive || !newDrive[0]) return c;
  const char newLetter = newDrive[0];
  // Counted ahead of the work, because the percentage needs the total.
  for (ChangeItem* i = first; i; i = i->next) c.selected += i->selected ? 1 : 0;
  if (c.selected == 0) return c;
  int done = 0;
  int lastSent = 0;
  for (ChangeItem* i = first; i; i = i->next) {
    if (!i->selected) continue;
    if (g_cancel) {
      // After a Cancel the loop runs on just to count, so that changed, nothingLeft, failed and
      // skipped add up to selected.
      ++c.skipped;
      continue;
    }
    switch (i->Apply(oldDrive, newLetter)) {
      case ApplyResult::kChanged: ++c.changed; break;
      case ApplyResult::kNothingLeft: ++c.nothingLeft; break;
      case ApplyResult::kFailed: ++c.failed; break;
    }
    ++done;
    // Three selected items send 33, 66 and 100. With 300 items the first gives 0, which equals
    // lastSent and is not sent.
    const int pct = static_cast<int>(static_cast<double>(done) / c.selected * 100.0);
    if (pct != lastSent) {
      lastSent = pct;
      SendProgress(pct, kProgressChange);
    }
  }
  return c;
}

// ---------------------------------------------------------------------------

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* out, bool stopAtNul, bool* hadNul) {
  out->clear();
  if (hadNul) *hadNul = false;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  uint8_t buf[65536];
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    // Looked for before the block is appended, so a block with a NUL is not added when stopAtNul
    // is set.
    if (std::memchr(buf, 0, got)) {
      if (hadNul) *hadNul = true;
      if (stopAtNul) {
        ok = false;
        break;
      }
    }
    out->insert(out->end(), buf, buf + got);
  }
  CloseHandle(h);
  return ok;
}

// Opened without sharing, so that no one else can alter the file between the read and the writes.
// A read-only file cannot be opened for writing and ends as kFailed.
ApplyResult ChangeFileItem::Apply(const char* oldDrive, char newLetter) {
  if (!oldDrive || !oldDrive[0]) return ApplyResult::kFailed;
  const std::string path = dir + name;
  const FileKind kind = KindOfName(name);
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ApplyResult::kFailed;
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    data.insert(data.end(), buf, buf + got);
  }
  ApplyResult result = ApplyResult::kNothingLeft;
  bool binary = !KindMayHoldNul(kind) && std::memchr(data.data(), 0, data.size()) != nullptr;
  if (ok && !binary) {
    // Searched anew, since the file may have changed after the scan and old offsets would then hit
    // other bytes.
    const std::vector<size_t> hits = FindInFile(data, kind, oldDrive);
    std::vector<uint8_t> before = data;
    for (size_t at : hits) data[at] = Replacement(data[at], newLetter);
    std::vector<size_t> changed;
    if (!hits.empty() && kind == FileKind::kGrp) {
      // The checksum covers the letters just replaced, so it has to be computed after them.
      FixGroupChecksum(&data);
      for (size_t at : {size_t{4}, size_t{5}})
        if (data[at] != before[at]) changed.push_back(at);
    }
    for (size_t at : hits)
      if (data[at] != before[at]) changed.push_back(at);
    // Writes just the bytes that differ, each at its own offset; the rest of the file is not
    // rewritten.
    for (size_t at : changed) {
      DWORD put = 0;
      if (!SetFilePointerEx(h, static_cast<int64_t>(at), nullptr, FILE_BEGIN) || !WriteFile(h, &data[at], 1, &put, nullptr) ||
          put != 1) {
        ok = false;
        break;
      }
    }
    if (ok && !hits.empty()) result = ApplyResult::kChanged;
  }
  // A failed close also counts as a failure, even when the writes went through.
  if (!CloseHandle(h)) ok = false;
  return ok ? result : ApplyResult::kFailed;
}

// The blank in front only makes room for the kind code, which overwrites it.
void ChangeFileItem::Describe(std::string* out) const {
  *out = " " + dir + name;
  (*out)[0] = readOnly ? kDescReadOnly : kDescFile;
}

// ---------------------------------------------------------------------------

namespace {

// The strings of a multi-string value: each up to its terminator or the end
// of the data.  `offsets` gets where each starts.
std::vector<std::string> SplitMulti(const std::vector<uint8_t>& data, std::vector<size_t>* offsets) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < data.size()) {
    size_t e = i;
    while (e < data.size() && data[e] != 0) ++e;
    if (e == i) break;  // the empty string ends the list
    out.emplace_back(reinterpret_cast<const char*>(data.data()) + i, e - i);
    if (offsets) offsets->push_back(i);
    i = e + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> RegValueTexts(uint32_t type, const std::vector<uint8_t>& data, std::vector<size_t>* offsets) {
  if (type == REG_MULTI_SZ) return SplitMulti(data, offsets);
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
  size_t e = 0;
  while (e < data.size() && data[e] != 0) ++e;
  if (offsets) offsets->push_back(0);
  return {std::string(reinterpret_cast<const char*>(data.data()), e)};
}

// Only the first character of oldDrive counts here, whereas files are searched for the whole text.
// The value is written back with its type and size as read, so terminators and the other strings
// survive.
ApplyResult ChangeRegItem::Apply(const char* oldDrive, char newLetter) {
  if (!oldDrive || !oldDrive[0]) return ApplyResult::kFailed;
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.empty() ? nullptr : path.c_str(), 0, KEY_ALL_ACCESS, &key) != 0) return ApplyResult::kFailed;
  ApplyResult result = ApplyResult::kFailed;
  DWORD type = 0, length = 0;
  // The first query asks for the size alone, the second fetches the data.
  if (RegQueryValueExA(key, value.c_str(), nullptr, &type, nullptr, &length) == 0) {
    std::vector<uint8_t> data(length);
    if (RegQueryValueExA(key, value.c_str(), nullptr, &type, data.data(), &length) == 0) {
      data.resize(length);
      std::vector<size_t> offsets;
      const std::vector<std::string> texts = RegValueTexts(type, data, &offsets);
      result = ApplyResult::kNothingLeft;
      bool any = false;
      for (size_t s = 0; s < texts.size(); ++s) {
        // An item of a multi-string value handles its own string and no other; -1 stands for the
        // single text at index 0.
        if (stringIndex >= 0 ? static_cast<int>(s) != stringIndex : s != 0) continue;
        for (size_t at : FindInRegText(texts[s], oldDrive[0])) {
          // A hit is relative to its string; the string's offset turns it into a position in the
          // value's data.
          data[offsets[s] + at] = Replacement(data[offsets[s] + at], newLetter);
          any = true;
        }
      }
      if (any) {
        result = RegSetValueExA(key, value.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())) == 0
                     ? ApplyResult::kChanged
                     : ApplyResult::kFailed;
      }
    }
  }
  RegCloseKey(key);
  return result;
}

void ChangeRegItem::Describe(std::string* out) const {
  *out = " ";
  if (root == HKEY_USERS) *out += "HKEY_USERS\\";
  else if (root == HKEY_LOCAL_MACHINE) *out += "HKEY_LOCAL_MACHINE\\";
  else if (root == HKEY_CLASSES_ROOT) *out += "HKEY_CLASSES_ROOT\\";
  *out += path + " - Value \"" + value + "\"";
  (*out)[0] = kDescReg;
}

}  // namespace remap
