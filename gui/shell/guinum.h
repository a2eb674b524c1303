// The GUI services object and the number helpers: how partitions are told in
// words, colours and megabytes.
//
// Numbers go through the "C" conventions (a point, no grouping) wherever they
// are formatted and read back, whatever the locale; only the texts shown to
// the user take the locale's separators.  Ties round as the C library's
// printf rounds them: the exact binary value decides (4016.25 gives 4016.2).
#pragma once

#include <QString>

#include <cstdint>
#include <string>

#include "gui/dialogs/cibase.h"

// Sectors / 2048 rounded to one decimal.
double SectorsToMB(uint32_t sectors);
// A value rounded to one decimal.
double RoundToTenth(double value);
// Three whole percentages of the sum of three sector counts that add up to
// 100 (all 0 when the sum is 0).
void CalcPercentages(uint32_t a, uint32_t b, uint32_t c, int* pa, int* pb, int* pc);

// The locale's separators that the texts shown to the user carry.
QChar GuiThousandsSeparator();
QChar GuiDecimalPoint();
// A whole number with thousands separators ("10,485,760").
QString FormatThousands(uint64_t value);

class VT_GUI : public CI_UI {
 public:
  const char* GetTypeText(const VPartition* p, bool shortForm) override;
  const char* GetPartitionCaption(const VPartition* p) override;
  const char* FormatMB(double mb, bool separators) override;
  const char* StripSeparators(const char* text) override;

  // The colour of a partition's bar, 0x00BBGGRR.
  static uint32_t GetFSColor(int kind, uint8_t fsType);
  static int GetMaxLabelLength(uint8_t fsType);
  // Every '&' doubled, so that a caption shows it.
  static std::string EscapeAmpersands(const std::string& text);
  static uint32_t PercentOf(double percent, uint32_t value);

 private:
  std::string typeText_, caption_, mb_, stripped_;
};
