// Error objects and the error manager.  A check or an operation logs what it
// finds as error objects; the one manager keeps the current operation's errors,
// hands each to the UI bridge as a handle, and stops the operation when too many
// errors (or too many unfixed serious ones) have piled up.
#pragma once

#include <cstdint>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/kslist.h"
#include "engine/core/kernel/ksmem.h"

// Severities the engine uses.
constexpr uint32_t KSERR_SEV_WARNING = 64;
constexpr uint32_t KSERR_SEV_ERROR = 96;
constexpr uint32_t KSERR_SEV_FATAL = 128;

// A front end's answer to a fix question: the option chosen and the numbers the
// answer carries (KSLISTULONG items; for cross-linked files, the record kept).
class KSERRFIX : public KSOBJECT {
 public:
  explicit KSERRFIX(uint32_t option = 0) : ulOption(option), values(KSLIST_UNBOUNDED) {}
  uint32_t ulOption;
  KSLIST values;
};

class KSERRORMGR;

// Base of every error object.  Each live error has a 32-bit handle, the form in
// which front ends see it: a registry number, not an address, so it is safe on
// 64-bit hosts and a stale handle resolves to null instead of to freed memory.
class KSERROR : public KSLISTITEM {
 public:
  KSERROR(int code, uint32_t severity, int type = 0, int fixable = 0,
          uint32_t maxValues = KSLIST_UNBOUNDED);
  ~KSERROR() override;

  // 0 when the error is now repaired, non-zero otherwise.
  virtual int Fix(KSERRFIX& fix) = 0;

  // Appends a number / a named number; 0, 3 when out of memory, or the value
  // list's code (736 when it is full).
  int AddValue(uint32_t value);
  int AddValue(const char16_t* name, uint32_t value);
  uint32_t GetValueCount() const { return values.GetSize(); }
  // The number of value `index`, 0 where there is none.
  uint32_t GetValue(uint32_t index);
  uint32_t GetHandle() const { return ulHandle; }

  KSLIST values;               // owned value items
  KSERRORMGR* owner = nullptr; // the manager holding the error; null until logged
  int code;
  uint32_t severity;
  int type;                    // 0 engine errors, 1 NTFS error classes
  int fixable;
  int fixed = 0;

 private:
  friend class KSERRORHANDLER;
  uint32_t ulHandle = 0;
  KSERROR* pRegNext = nullptr;  // registry of live errors, newest first
  KSERROR* pRegPrev = nullptr;
};

// A log-only error: shown, never repaired.
class KSLOGERROR : public KSERROR {
 public:
  KSLOGERROR(int code, uint32_t severity);
  KSLOGERROR(int code, uint32_t severity, uint32_t value);
  KSLOGERROR(int code, uint32_t severity, uint32_t value1, uint32_t value2);
  int Fix(KSERRFIX& fix) override;
};

// An engine error that is repaired by answering the question (the ext2 check's
// findings): fixable ones become fixed whatever option was chosen.
class ENGINE_FIX_ERROR : public KSERROR {
 public:
  ENGINE_FIX_ERROR(int fixableFlag, int code, uint32_t severity);
  ENGINE_FIX_ERROR(int fixableFlag, int code, uint32_t severity, uint32_t value);
  int Fix(KSERRFIX& fix) override;
};

// Turns a handle back into its error.
class KSERRORHANDLER : public KSLISTITEM {
 public:
  explicit KSERRORHANDLER(uint32_t handle = 0) : ulHandle(handle) {}
  KSERROR* GetErrorFromHandle() const { return GetErrorFromHandle(ulHandle); }
  // Null for 0 and for the handle of an error that no longer exists.
  static KSERROR* GetErrorFromHandle(uint32_t handle);
  uint32_t ulHandle;
};

class KSERRORLIST : public KSOBJECT {
 public:
  explicit KSERRORLIST(uint32_t maxErrors);
  virtual ~KSERRORLIST();
  KSERRORLIST(const KSERRORLIST&) = delete;
  KSERRORLIST& operator=(const KSERRORLIST&) = delete;

  virtual int FindError(KSERROR*& err, uint32_t index);  // Retrieve
  virtual int RemoveError(KSERROR*& err);  // unlink the current error, hand it out
  virtual int RemoveError();               // unlink and delete the current error
  virtual int InsertError(KSERROR* err);   // after the current error
  virtual int FlushErrors();               // delete all errors

  uint32_t GetErrorCount() const { return errors.GetSize(); }
  uint32_t GetMaxErrors() const { return errors.GetMaxSize(); }

 protected:
  KSLIST errors;
};

// Kind argument of the fixable LogError overloads: EngineFix (9) makes an
// ENGINE_FIX_ERROR; any other value a KSLOGERROR.
enum class KSERRKIND : int { Log = 0, EngineFix = 9 };

class KSERRORMGR : public KSERRORLIST {
 public:
  // As the library creates it: no unfixed limit, severity 128 limited.
  explicit KSERRORMGR(uint32_t maxErrors = KSLIST_UNBOUNDED);

  int SetupErrorList(uint32_t maxErrors, uint32_t unfixedLimit, uint32_t severity);
  // 742 while the list holds any error.
  int LimitUnfixedErrorsOfSeverity(uint32_t severity, uint32_t unfixedLimit);
  int FlushErrors() override;

  // Every overload takes ownership of the error and, last, an optional pointer
  // that receives its handle (0 when the error was not kept).  Results: 0, the
  // bridge's answer, 983 (limit), 7 (fatal error left unfixed), 3, 6.
  int LogError(KSERROR*& err, uint32_t* handle = nullptr);
  int LogError(int code, uint32_t severity, uint32_t* handle = nullptr);
  int LogError(int code, uint32_t severity, uint32_t value, uint32_t* handle = nullptr);
  int LogError(int code, uint32_t severity, uint32_t value1, uint32_t value2,
               uint32_t* handle = nullptr);
  // These two also give 7 when the logged error did not end up repaired.
  int LogError(int fixableFlag, KSERRKIND kind, int code, uint32_t severity,
               uint32_t* handle = nullptr);
  int LogError(int fixableFlag, KSERRKIND kind, int code, uint32_t severity, uint32_t value,
               uint32_t* handle = nullptr);

  uint32_t GetLimitedSeverity() const { return ulLimitedSeverity; }
  uint32_t GetUnfixedLimit() const { return ulUnfixedLimit; }
  uint32_t GetUnfixedCount() const { return ulUnfixedCount; }

 private:
  int LogNew(KSERROR* err, uint32_t* handle, bool askFixed);

  uint32_t ulLimitedSeverity = KSERR_SEV_FATAL;
  uint32_t ulUnfixedLimit = 0xFFFFFFFFu;
  uint32_t ulUnfixedCount = 0;
};

// The engine's one error manager (created by the library's open, deleted by its
// close).
extern KSERRORMGR* G_pErrorList;
