/*
 * Collects printf-style findings into linked lists that hang on disks, partition records and table
 * entries. The sink owns the nodes; the lists hold bare pointers to them. Each Add*Finding call
 * passes its arguments to Append, which formats the text, has the sink make the node and links it
 * at the tail.
 */
#include "engine/core/disks/ksfind.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

FINDING_SINK* g_sink = nullptr;

// A list is walked boundedly: nothing makes more findings than this.
constexpr int kMaxFindings = 1 << 20;

std::string Format(const char* format, va_list ap) {
  // Measuring uses up a va_list, so it runs on a copy and ap stays fresh for the second pass:
  // "abc" gives n = 3 and a buffer of 4 with the final zero.
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // An empty result or a formatting error gives an empty text; Append still records the finding.
  if (n <= 0) return std::string();
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::vsnprintf(buf.data(), buf.size(), format, ap);
  return std::string(buf.data(), static_cast<size_t>(n));
}

void Append(finding_list_tag* list, int severity, const char* format, va_list ap) {
  if (!g_sink || !list || !format) return;
  finding_tag* f = g_sink->NewFinding(Format(format, ap), severity);
  if (list->tail)
    list->tail->next = f;
  else
    list->head = f;
  list->tail = f;
}

}  // namespace

void FINDING_SINK::ClearEntries() {
  entryHead_ = entryTail_ = nullptr;
  entries_.clear();
}

finding_tag* FINDING_SINK::NewFinding(std::string text, int severity) {
  // A deque that grows at its end leaves its elements in place, so pointers to earlier findings
  // stay valid.
  findings_.emplace_back();
  finding_tag* f = &findings_.back();
  f->text = std::move(text);
  f->severity = severity;
  return f;
}

table_entry_tag* FINDING_SINK::NewEntry(const table_entry_tag& e) {
  entries_.push_back(e);
  table_entry_tag* r = &entries_.back();
  // The copy carries the caller's links, so it is cut loose here and starts with no findings.
  r->next = nullptr;
  r->findings = finding_list_tag{};
  if (entryTail_)
    entryTail_->next = r;
  else
    entryHead_ = r;
  entryTail_ = r;
  return r;
}

void ksSetFindingSink(FINDING_SINK* sink) { g_sink = sink; }
FINDING_SINK* ksFindingSink() { return g_sink; }

void AddDiskFinding(disk_info_tag* disk, int severity, const char* format, ...) {
  if (!disk) return;
  va_list ap;
  va_start(ap, format);
  Append(&disk->findings, severity, format, ap);
  va_end(ap);
}

void AddPartFinding(partition_info_tag* pi, int severity, const char* format, ...) {
  if (!pi) return;
  va_list ap;
  va_start(ap, format);
  Append(&pi->findings, severity, format, ap);
  va_end(ap);
}

void AddEntryFinding(table_entry_tag* entry, int severity, const char* format, ...) {
  if (!entry) return;
  va_list ap;
  va_start(ap, format);
  Append(&entry->findings, severity, format, ap);
  va_end(ap);
}

table_entry_tag* AddTableEntry(const table_entry_tag* entry) {
  if (!g_sink || !entry) return nullptr;
  return g_sink->NewEntry(*entry);
}

void ksClearFindings(finding_list_tag* list) {
  if (list) *list = finding_list_tag{};
}

int ksCountFindings(const finding_list_tag& list) {
  int n = 0;
  for (const finding_tag* f = list.head; f && n < kMaxFindings; f = f->next) ++n;
  return n;
}

int ksCountFindings(const finding_list_tag& list, int severity) {
  int n = 0, seen = 0;
  // The bound is on nodes walked, not on matches, so it holds even when few match.
  for (const finding_tag* f = list.head; f && seen < kMaxFindings; f = f->next, ++seen) n += f->severity == severity;
  return n;
}
