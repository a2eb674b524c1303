// The format item: the typed confirmation, the types a partition's size
// allows and the new label.
#pragma once

#include <cstdint>
#include <string>

#include "gui/dialogs/ci_label.h"

constexpr uint8_t CI_TYPE_FORMAT = 7;

class CI_FORMAT : public CI_LABEL {
 public:
  CI_FORMAT();

  const std::string& GetDisplayLabel() const { return displayLabel; }
  void SetConfirmText(const std::string& text) { confirmText = text; }
  // 968 unless the typed text equals the display label ignoring case.
  int CheckConfirmText() const;
  int CanFormatAs(uint8_t fsType) const;
  // Stores the target type and hands the item to the bridge.
  int Run(uint8_t fsType);
  int Execute() override;

  std::string displayLabel;
  std::string confirmText;
  std::string displayName;
  uint8_t targetType = 0;
};
