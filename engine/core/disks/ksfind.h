// Findings of the partition-table checks, kept for the diagnostic tool.
//
// While a finding sink is set, the steps that read and check the tables
// (LibOpenDisk, CheckPt, TryToExpandDrive, ksCheckPt2) keep each finding they
// log as a text with a severity in a list of the disk, of a partition record
// or of one table entry, and an entry or layout fault no longer stops the
// reading of the disks (InitPi and CompleteDnPi go on); the engine's start
// then only looks (a partition an operation left typed 0x3C is shown as it
// is, not finished or undone).  Without a sink the Add* calls do nothing and
// the engine works as it always did.
//
// A finding's text marks its line breaks with '|'; continuation lines begin
// with two blanks.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "engine/core/disks/ksdisk.h"

constexpr int FINDING_INFO = 0;
constexpr int FINDING_WARNING = 1;
constexpr int FINDING_ERROR = 2;

struct finding_tag {
  std::string text;
  int severity = FINDING_INFO;
  finding_tag* next = nullptr;
};

// One entry of a partition table as the check saw it: the values the entry
// holds (large-drive placeholders not replaced), the start made absolute.
struct table_entry_tag {
  uint16_t usDiskNum = 0;
  char szLabel[256] = {};        // of the entry's partition record at the check
  uint32_t ulTableSect = 0;      // 0 for the MBR
  uint8_t ucSlot = 0;            // 0-3, 255 for none
  uint32_t ulBeginHead = 0, ulBeginCyl = 0, ulBeginSect = 0;
  uint32_t ulEndHead = 0, ulEndCyl = 0, ulEndSect = 0;
  uint8_t ucBootInd = 0;
  uint8_t ucType = 0;
  uint32_t ulStart = 0;          // absolute
  uint32_t ulNumSects = 0;
  table_entry_tag* next = nullptr;
  finding_list_tag findings{};
};

// Holds every finding and table-entry record made while it is set.
class FINDING_SINK {
 public:
  FINDING_SINK() = default;
  FINDING_SINK(const FINDING_SINK&) = delete;
  FINDING_SINK& operator=(const FINDING_SINK&) = delete;

  // The table-entry records in the order made, and the one made last.
  table_entry_tag* FirstEntry() const { return entryHead_; }
  table_entry_tag* LastEntry() const { return entryTail_; }
  // Forgets the table-entry records (the findings themselves stay).
  void ClearEntries();

  finding_tag* NewFinding(std::string text, int severity);
  table_entry_tag* NewEntry(const table_entry_tag& e);

 private:
  std::deque<finding_tag> findings_;
  std::deque<table_entry_tag> entries_;
  table_entry_tag* entryHead_ = nullptr;
  table_entry_tag* entryTail_ = nullptr;
};

// Sets the sink the checks feed (null: none).  The sink is not owned and
// must outlive every record whose findings are read.
void ksSetFindingSink(FINDING_SINK* sink);
FINDING_SINK* ksFindingSink();

// Format the text (as sprintf) and append a finding to the owner's list;
// nothing without a sink or an owner.
void AddDiskFinding(disk_info_tag* disk, int severity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void AddPartFinding(partition_info_tag* pi, int severity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void AddEntryFinding(table_entry_tag* entry, int severity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Appends a copy of the record to the sink's list; the kept record, or null
// without a sink.
table_entry_tag* AddTableEntry(const table_entry_tag* entry);

// Empties a list (its findings stay with the sink).
void ksClearFindings(finding_list_tag* list);

// The number of findings of a list, and of those of one severity.
int ksCountFindings(const finding_list_tag& list);
int ksCountFindings(const finding_list_tag& list, int severity);
