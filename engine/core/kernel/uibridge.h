// The engine's only way to talk to a person.  Errors, progress, the operation
// under way and questions all go through the current bridge `ui`, which the
// front end creates and sets before it starts the engine.  The base class holds
// the error-reporting logic and harmless defaults; a front end overrides what it
// can show.  Answers: 0 yes / OK, 7 no / cancel.
//
// A derived bridge that overrides one AddError overload should bring the others
// into scope (`using UIBRIDGE::AddError;`).
#pragma once

#include <cstdint>

class PREFERENCES;
class CIBASE;  // a command item of the GUI front end; opaque to the engine
struct progress_info_tag;
struct current_op_tag;

// Answers of the questions.
constexpr int UIBRIDGE_YES = 0;
constexpr int UIBRIDGE_NO = 7;  // no, or cancel

// Cancel permission passed with every progress report.
constexpr uint32_t UIBRIDGE_CANCEL_ALLOWED = 3;
constexpr uint32_t UIBRIDGE_CANCEL_REFUSED = 2;

class UIBRIDGE {
 public:
  explicit UIBRIDGE(PREFERENCES* prefs) : preferences(prefs) {}
  virtual ~UIBRIDGE();
  UIBRIDGE(const UIBRIDGE&) = delete;
  UIBRIDGE& operator=(const UIBRIDGE&) = delete;

  // Shows a logged error or asks for its fix; the manager decides from the
  // error's fixed flag whether the operation goes on.  Returns 0.
  virtual int AddError(uint32_t handle);
  virtual int AddError(int code, uint32_t severity, uint32_t value1, uint32_t value2);
  virtual int AddError(int code, uint32_t severity, uint32_t value1);
  virtual int AddError(int code, uint32_t severity);
  virtual int Progress(progress_info_tag* info, uint32_t cancel);
  virtual int Operation(current_op_tag* op);
  virtual int MessageBox(uint32_t titleId, uint32_t textId, uint32_t icon);
  virtual int OKCancel(uint32_t titleId, uint32_t textId, uint32_t kind);
  virtual int YesNo(uint32_t titleId, uint32_t textId, int defaultAnswer, uint32_t kind);
  virtual int InitProgress(CIBASE* item);
  virtual int DisplayError(int code, uint32_t severity, uint32_t valueCount, uint32_t value1,
                           uint32_t value2);
  // The option chosen (0 leave the error alone); `answer` receives the number the
  // answer carries (for cross-linked files, the record to keep).
  virtual int GetFixOption(int code, uint32_t severity, uint32_t valueCount, uint32_t value1,
                           uint32_t value2, uint32_t* array, uint32_t arrayCount,
                           uint32_t* answer);
  virtual void DisplayFixedStatus(int code, int fixed);

  PREFERENCES* preferences;  // the engine reads its preferences only through here
};

// The current bridge; null means nobody is listening.
extern UIBRIDGE* ui;
