// NTFS format through the system formatter: "format.com X: /FS:ntfs" fed its
// answers on standard input, its percentage lines turned into progress.  The
// machine maps format.com to our formatter (tools/format), which writes the
// volume with the engine's NTFS writer.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/disks/ksdisk.h"

// "%s\format.com %c: /FS:ntfs", plus " /Q" when mode bit 0 is clear.
std::string ntFormatCommandLine(const std::string& systemDirectory, char letter, uint32_t mode);
// The answer to the confirmation question for the system's language number:
// English 'y', French 'o', German 'j', Spanish, Italian and Portuguese 's',
// any other 'y'.
char ntFormatAnswer(uint16_t langId);
// The formatter's input: the current label of a labelled FAT or FAT32 volume
// and CR LF, then the answer, CR LF, the new label (or nothing) and CR LF.
std::string ntFormatInput(const partition_info_tag* pi, const char* newLabel, char answer);

// The full format's reading of the formatter's output: after a CR, a number
// of at most three digits and anything up to the next CR is the percentage.
class NT_FORMAT_PROGRESS_PARSER {
 public:
  // Feeds one byte; true (with the percentage in *percent) at the CR that
  // ends a percentage line.
  bool Feed(uint8_t byte, uint32_t* percent);

 private:
  int state_ = 0;
  uint32_t number_ = 0;
};

// Formats the partition's lettered volume NTFS through the formatter, its
// answers written to its standard input, its output read for progress (mode
// bit 0: full format, percentages from the output) or drained by a capture
// thread while the progress climbs a percent every 60 ms (quick format).
// A new label with a control character (a line break would answer the
// formatter's next question) is refused with 4 before anything starts.
// The converted system error when a pipe, the formatter or the thread cannot
// be started (nothing is touched then); the formatter's non-zero exit code,
// converted, is a failure too; else the status of opening the new volume.
int ntFormatNtfs(partition_info_tag* pi, const char* label, uint32_t mode);
// The capture thread: reads the output (a Capture record) byte by byte until
// the pipe ends; the bytes go to the debug log once the thread has ended.
unsigned int ntFormatCaptureStdout(void* capture);
