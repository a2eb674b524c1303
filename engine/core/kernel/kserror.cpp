/*
 * Creates errors, lets them be found by handle and applies the limits that stop an operation. Two
 * structures run side by side: the manager's list owns the errors it has logged, while a global
 * registry links every live error, logged or not, because the KSERROR constructor and destructor
 * enter and remove it. The LogError overloads that take a code build an object and pass it through
 * LogNew to the LogError that takes a pointer; that one stores the error, gives its handle to the
 * bridge and works out whether the caller may go on. The registry and the handle counter are plain
 * globals changed without a lock.
 */
#include "engine/core/kernel/kserror.h"

#include "engine/core/kernel/uibridge.h"

KSERRORMGR* G_pErrorList = nullptr;

namespace {

// Registry of live errors, newest first: the error just logged is the one the
// bridge looks up at once, so the common lookup is one step.
KSERROR* g_regHead = nullptr;
// The next number to hand out. 0 is left out because it stands for "no error" in handles and in
// GetErrorFromHandle.
uint32_t g_nextHandle = 1;
// Until the counter has wrapped, each number is new and the constructor can skip the walk through
// the registry.
bool g_handlesWrapped = false;

}  // namespace

KSERROR::KSERROR(int code_, uint32_t severity_, int type_, int fixable_, uint32_t maxValues)
    : values(maxValues), code(code_), severity(severity_), type(type_), fixable(fixable_) {
  // Handles are never 0 and, after the counter wraps, never one still in use.
  for (;;) {
    uint32_t h = g_nextHandle++;
    // After 0xFFFFFFFF has been taken the counter becomes 0; it is set to 1, and from then on old
    // errors may still hold the numbers that come up.
    if (g_nextHandle == 0) {
      g_nextHandle = 1;
      g_handlesWrapped = true;
    }
    if (h == 0) continue;
    if (g_handlesWrapped && KSERRORHANDLER::GetErrorFromHandle(h) != nullptr) continue;
    ulHandle = h;
    break;
  }
  // New errors go in at the head; pRegPrev stays null, which is how the destructor recognises the
  // head.
  pRegNext = g_regHead;
  if (g_regHead != nullptr) g_regHead->pRegPrev = this;
  g_regHead = this;
}

// Takes the error out of the registry whoever deletes it, so its handle stops resolving at that
// moment.
KSERROR::~KSERROR() {
  if (pRegPrev != nullptr)
    pRegPrev->pRegNext = pRegNext;
  else if (g_regHead == this)
    g_regHead = pRegNext;
  if (pRegNext != nullptr) pRegNext->pRegPrev = pRegPrev;
  pRegNext = pRegPrev = nullptr;
  ulHandle = 0;
  values.FlushAll();
}

int KSERROR::AddValue(uint32_t value) {
  KSLISTULONG* item = new KSLISTULONG(value);
  if (item == nullptr) return KSERR_NO_MEMORY;
  // The list owns the item only once the insert succeeds; after a failure it still belongs to this
  // method and is deleted here.
  int ret = values.Insert(item, 0);
  if (ret != 0) delete item;
  return ret;
}

int KSERROR::AddValue(const char16_t* name, uint32_t value) {
  KSLISTSTRZULONG* item = new KSLISTSTRZULONG;
  if (item == nullptr) return KSERR_NO_MEMORY;
  int ret = item->Init(name, value);
  // An item whose Init failed is never linked, so the one delete below serves both failures.
  if (ret == 0) ret = values.Insert(item, 0);
  if (ret != 0) delete item;
  return ret;
}

// 0 can also be a stored value, or an item that carries no number; GetValueCount tells whether the
// index exists.
uint32_t KSERROR::GetValue(uint32_t index) {
  KSLISTITEM* item = nullptr;
  uint32_t n = 0;
  if (values.Retrieve(item, index) == 0 && ksListItemNumber(item, &n)) return n;
  return 0;
}

KSERROR* KSERRORHANDLER::GetErrorFromHandle(uint32_t handle) {
  if (handle == 0) return nullptr;
  // A plain walk from the newest error. It also finds errors that were never logged or were taken
  // out of their list, as long as they exist.
  for (KSERROR* e = g_regHead; e != nullptr; e = e->pRegNext)
    if (e->ulHandle == handle) return e;
  return nullptr;
}

// A value that cannot be allocated or linked is dropped: the error is still
// logged, with fewer values.
KSLOGERROR::KSLOGERROR(int code_, uint32_t severity_) : KSERROR(code_, severity_) {}

KSLOGERROR::KSLOGERROR(int code_, uint32_t severity_, uint32_t value)
    : KSERROR(code_, severity_) {
  AddValue(value);
}

KSLOGERROR::KSLOGERROR(int code_, uint32_t severity_, uint32_t value1, uint32_t value2)
    : KSERROR(code_, severity_) {
  AddValue(value1);
  AddValue(value2);
}

// Whatever option was chosen is set back to 0 and the result says "not repaired", so under the
// manager's rules the error goes on counting as unfixed.
int KSLOGERROR::Fix(KSERRFIX& fix) {
  fixed = 0;
  fix.ulOption = 0;
  return 1;
}

// Only the exact value 1 makes the error fixable; a flag of 2, for example, is stored as 0.
ENGINE_FIX_ERROR::ENGINE_FIX_ERROR(int fixableFlag, int code_, uint32_t severity_)
    : KSERROR(code_, severity_, 0, fixableFlag == 1 ? 1 : 0) {}

ENGINE_FIX_ERROR::ENGINE_FIX_ERROR(int fixableFlag, int code_, uint32_t severity_,
                                   uint32_t value)
    : KSERROR(code_, severity_, 0, fixableFlag == 1 ? 1 : 0) {
  AddValue(value);
}

// Only marks the error; nothing on the disk is changed here. The manager reads the mark after the
// bridge returns.
int ENGINE_FIX_ERROR::Fix(KSERRFIX&) {
  if (fixable) {
    fixed = 1;
    return 0;
  }
  fixed = 0;
  return 1;
}

// ---------------------------------------------------------------------------

KSERRORLIST::KSERRORLIST(uint32_t maxErrors) : errors(maxErrors) {}

KSERRORLIST::~KSERRORLIST() { errors.FlushAll(); }

int KSERRORLIST::FindError(KSERROR*& err, uint32_t index) {
  KSLISTITEM* item = nullptr;
  int ret = errors.Retrieve(item, index);
  err = static_cast<KSERROR*>(item);  // only errors are ever linked here
  return ret;
}

// Ownership passes to the caller, so the back pointer to the manager is cleared. The handle goes
// on resolving until the caller deletes the error.
int KSERRORLIST::RemoveError(KSERROR*& err) {
  KSLISTITEM* item = nullptr;
  int ret = errors.Remove(item);
  err = static_cast<KSERROR*>(item);
  if (err != nullptr) err->owner = nullptr;
  return ret;
}

int KSERRORLIST::RemoveError() { return errors.Remove(); }

int KSERRORLIST::InsertError(KSERROR* err) { return errors.Insert(err, 0); }

int KSERRORLIST::FlushErrors() { return errors.FlushAll(); }

// ---------------------------------------------------------------------------

KSERRORMGR::KSERRORMGR(uint32_t maxErrors) : KSERRORLIST(maxErrors) {}

// The flush has to come first, because the limits are refused while errors are held. All three
// steps run even if one fails, and the first failure is the result.
int KSERRORMGR::SetupErrorList(uint32_t maxErrors, uint32_t unfixedLimit, uint32_t sev) {
  int ret = FlushErrors();
  int r = errors.SetMaxSize(maxErrors);
  if (ret == 0) ret = r;
  r = LimitUnfixedErrorsOfSeverity(sev, unfixedLimit);
  if (ret == 0) ret = r;
  return ret;
}

int KSERRORMGR::LimitUnfixedErrorsOfSeverity(uint32_t sev, uint32_t unfixedLimit) {
  if (errors.GetSize() != 0) return KSERR_ERRORS_HELD;
  ulLimitedSeverity = sev;
  ulUnfixedLimit = unfixedLimit;
  ulUnfixedCount = 0;
  return 0;
}

// The unfixed count goes back to 0 only when the list was really emptied. Removing a single error,
// or fixing one later, does not lower it.
int KSERRORMGR::FlushErrors() {
  int ret = KSERRORLIST::FlushErrors();
  if (ret == 0) ulUnfixedCount = 0;
  return ret;
}

int KSERRORMGR::LogError(KSERROR*& err, uint32_t* handle) {
  KSERROR* e = err;
  err = nullptr;  // the manager owns the error from here on, kept or not
  if (handle != nullptr) *handle = 0;
  if (e == nullptr) return KSERR_BAD_POINTER;

  const uint32_t sev = e->severity;
  const bool limited = sev >= ulLimitedSeverity;
  // Refuses the error before it is stored. The unfixed limit holds back only errors of the limited
  // severity or above; lesser ones are still taken while the list has room.
  if (errors.IsFull() || (limited && ulUnfixedCount >= ulUnfixedLimit)) {
    delete e;
    return KSERR_TOO_MANY_ERRORS;
  }
  if (InsertError(e) != 0) {
    delete e;
    return KSERR_TOO_MANY_ERRORS;
  }
  e->owner = this;
  const uint32_t h = e->GetHandle();
  if (handle != nullptr) *handle = h;

  // The bridge may call Fix or flush the list in here, so e must not be used after this call;
  // severity and handle were copied beforehand.
  int ret = ui != nullptr ? ui->AddError(h) : 0;

  // Look the error up again rather than trust the pointer: a bridge is outside
  // code and may have flushed the list while it had control.
  KSERROR* now = KSERRORHANDLER::GetErrorFromHandle(h);
  const bool isFixed = now != nullptr && now->fixed != 0;
  // An error that has vanished counts as unfixed, since nothing shows that it was repaired.
  if (limited && !isFixed) ++ulUnfixedCount;
  // Reports the limit as soon as it is reached, with the last error still kept. With limited
  // severity 96, a limit of 3 and a bridge that answers 0 without fixing, errors of severity 96
  // give 0, 0, then 983 with a valid handle; a fourth is deleted and gives 983 with handle 0.
  if (ret == 0 && (errors.IsFull() || ulUnfixedCount >= ulUnfixedLimit))
    ret = KSERR_TOO_MANY_ERRORS;
  // A fatal finding left unrepaired stops the operation as a cancel would.
  if (sev >= KSERR_SEV_FATAL && !isFixed) ret = KSERR_CANCELLED;
  return ret;
}

// Common end of the overloads that build their own error. A null pointer here means the allocation
// failed, hence 3 and not the 6 that the pointer overload gives.
int KSERRORMGR::LogNew(KSERROR* e, uint32_t* handle, bool askFixed) {
  if (handle != nullptr) *handle = 0;
  if (e == nullptr) return KSERR_NO_MEMORY;
  uint32_t h = 0;
  int ret = LogError(e, &h);
  // A failed insert has already become 983 inside LogError, so a 736 at this point is the bridge's
  // own answer; it is reported as the limit too.
  if (ret == KSERR_LIST_FULL) ret = KSERR_TOO_MANY_ERRORS;
  if (handle != nullptr) *handle = h;
  // Asked only when nothing else went wrong, so that a limit or the bridge's answer is not hidden
  // behind 7.
  if (askFixed && ret == 0) {
    KSERROR* now = KSERRORHANDLER::GetErrorFromHandle(h);
    if (now == nullptr || now->fixed == 0) ret = KSERR_CANCELLED;
  }
  return ret;
}

int KSERRORMGR::LogError(int code_, uint32_t sev, uint32_t* handle) {
  return LogNew(new KSLOGERROR(code_, sev), handle, false);
}

int KSERRORMGR::LogError(int code_, uint32_t sev, uint32_t value, uint32_t* handle) {
  return LogNew(new KSLOGERROR(code_, sev, value), handle, false);
}

int KSERRORMGR::LogError(int code_, uint32_t sev, uint32_t value1, uint32_t value2,
                         uint32_t* handle) {
  return LogNew(new KSLOGERROR(code_, sev, value1, value2), handle, false);
}

// fixableFlag matters only for EngineFix. With any other kind a KSLOGERROR is made, whose Fix
// leaves it unfixed.
int KSERRORMGR::LogError(int fixableFlag, KSERRKIND kind, int code_, uint32_t sev,
                         uint32_t* handle) {
  KSERROR* e = nullptr;
  if (kind == KSERRKIND::EngineFix)
    e = new ENGINE_FIX_ERROR(fixableFlag, code_, sev);
  else
    e = new KSLOGERROR(code_, sev);
  return LogNew(e, handle, true);
}

int KSERRORMGR::LogError(int fixableFlag, KSERRKIND kind, int code_, uint32_t sev,
                         uint32_t value, uint32_t* handle) {
  KSERROR* e = nullptr;
  if (kind == KSERRKIND::EngineFix)
    e = new ENGINE_FIX_ERROR(fixableFlag, code_, sev, value);
  else
    e = new KSLOGERROR(code_, sev, value);
  return LogNew(e, handle, true);
}
