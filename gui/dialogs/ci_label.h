// The label item and the label check that every dialog with a label edit
// shares (create, format, label).
#pragma once

#include <cstdint>
#include <string>

#include "gui/dialogs/cibase.h"

constexpr uint8_t CI_TYPE_LABEL = 9;

// "The label entered was too long.", "Invalid characters in the label.",
// "Volume Label can not have leading spaces."
constexpr int CI_ERR_LABEL_TOO_LONG = 971;
constexpr int CI_ERR_LABEL_BAD_CHAR = 972;
constexpr int CI_ERR_LABEL_LEADING_BLANK = 973;

class CI_LABEL : public CIBASE {
 public:
  CI_LABEL();

  // Takes the text as the new label and checks it for the file system type.
  int SetLabel(const std::string& text, uint8_t fsType = 0);
  // 0, or 971, 972, 973; type 0 stands for the bound file system's type.
  // A label that passes loses its trailing blanks.
  int CheckLabel(uint8_t fsType);
  // Checks with the bound file system's type, then plans the label.
  int Run();
  int Execute() override;

  std::string currentLabel;
  std::string newLabel;

 protected:
  explicit CI_LABEL(uint8_t type);
};

class VPartition;

// The same rules for a label typed for a partition (the label dialog's
// item): 0, or 971, 972, 973; a label that passes loses its trailing blanks.
int CheckLabel(const VPartition* p, std::string& label);
