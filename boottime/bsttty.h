// The boot-time program's UI bridge: the engine's progress, operations and
// errors as text on the boot screen.  Nobody is there to answer questions, so
// every question is answered yes and no error is ever repaired from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/core/kernel/progress.h"
#include "engine/core/kernel/uibridge.h"

class BTTY_UIBRIDGE : public UIBRIDGE {
 public:
  explicit BTTY_UIBRIDGE(PREFERENCES* preferences);
  ~BTTY_UIBRIDGE() override;

  // Draws the progress lines; 0.
  int Progress(progress_info_tag* info, uint32_t cancel) override;
  // Shows the header and the description of a batch operation; 0.
  int Operation(current_op_tag* op) override;
  int MessageBox(uint32_t titleId, uint32_t textId, uint32_t icon) override;  // 0
  int OKCancel(uint32_t titleId, uint32_t textId, uint32_t kind) override;    // 0
  int YesNo(uint32_t titleId, uint32_t textId, int defaultAnswer, uint32_t kind) override;  // 0 (yes)
  int InitProgress(CIBASE* item) override;  // enables progress; 0
  // "\n\n  ERROR #<code>: <error text filled with the values>\n\n"; 0.
  int DisplayError(int code, uint32_t severity, uint32_t valueCount, uint32_t value1,
                   uint32_t value2) override;
  int GetFixOption(int code, uint32_t severity, uint32_t valueCount, uint32_t value1,
                   uint32_t value2, uint32_t* array, uint32_t arrayCount,
                   uint32_t* answer) override;  // 0: no repair
  void DisplayFixedStatus(int code, int fixed) override;  // nothing

  // Display name of an FS_TYPE, in a static buffer; "Unknown" for a code
  // without a name.
  virtual const char* GetFSTypeString(uint8_t fsType);
  // Display name of a partition class (1 primary, 2 extended, 4 logical), in a
  // second static buffer.
  virtual const char* GetLogPriString(uint32_t partClass);

  // Copies the text of a message id / an error code into the bridge's buffer
  // and returns the buffer ("" for a number outside the catalogue).
  const char* GetString(uint32_t id);
  const char* GetErrorString(int code);
  // Texts are shown as they are stored.
  const char* TranslateString(const char* text) { return text; }

  // Tenths of a megabyte, rounded half up, split into megabytes and tenths.
  static void FormatMBValues(double bytes, int64_t* megabytes, int64_t* tenths);

  size_t GetTextBufferSize() const { return ulTextBufSize; }
  // Test hook: the progress display back to idle with a blank line text.
  static void ResetProgressForTesting();

  PREFERENCES* prefs;
  uint32_t ulUnused1 = 0;
  uint32_t ulUnused2 = 0;
  int bProgressEnabled = 1;

 private:
  const char* CopyToBuffer(const char* text);

  size_t ulTextBufSize;
  std::unique_ptr<char[]> pTextBuf;
};
