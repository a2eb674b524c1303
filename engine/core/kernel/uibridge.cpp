/*
 * Turns a logged error, looked up by its handle, into a conversation with the user. An error that
 * is not fixable is only displayed; a fixable one goes to GetFixOption, the chosen option to the
 * error's Fix, and the outcome to DisplayFixedStatus. The overloads taking plain values go
 * straight to DisplayError. The other virtuals are neutral defaults that let the engine run with
 * no front end overriding them.
 */
#include "engine/core/kernel/uibridge.h"

#include "engine/core/kernel/kserror.h"

UIBRIDGE* ui = nullptr;

UIBRIDGE::~UIBRIDGE() = default;

int UIBRIDGE::AddError(uint32_t handle) {
  KSERROR* e = KSERRORHANDLER::GetErrorFromHandle(handle);
  if (e == nullptr) return KSERR_BAD_POINTER;
  // Copied now because the reports after Fix need the code even if the error has left the list by
  // then.
  const int code = e->code;
  const uint32_t n = e->GetValueCount();
  const uint32_t shown = n < 2 ? n : 2;
  const uint32_t v1 = e->GetValue(0);
  const uint32_t v2 = e->GetValue(1);

  if (!e->fixable) {
    DisplayError(code, e->severity, shown, v1, v2);
    return 0;
  }

  // Cross-linked files ask with the numbers of all records involved and no
  // single values; every other code asks with its first two values.
  uint32_t* array = nullptr;
  uint32_t arrayCount = 0;
  const bool crossLinked = code == KSERR_CROSSLINKED_FILES && n > 0;
  if (crossLinked) {
    // Computed in 64 bits: 0x40000000 values need 4 GiB, which would wrap to 0 in a 32-bit size.
    const uint64_t bytes = static_cast<uint64_t>(n) * sizeof(uint32_t);
    void* p = nullptr;
    if (bytes > 0xFFFFFFFFu || ksGetMemory(static_cast<uint32_t>(bytes), &p) != 0 || !p)
      return 0;  // give up quietly: the error stays unfixed
    array = static_cast<uint32_t*>(p);
    for (uint32_t i = 0; i < n; ++i) array[i] = e->GetValue(i);
    arrayCount = n;
  }

  // Stays 0 when the bridge writes no answer, as the base GetFixOption does not.
  uint32_t answer = 0;
  const uint32_t option =
      static_cast<uint32_t>(crossLinked ? GetFixOption(code, e->severity, 0, 0, 0, array,
                                                       arrayCount, &answer)
                                        : GetFixOption(code, e->severity, shown, v1, v2,
                                                       array, arrayCount, &answer));
  if (option == 0) {
    DisplayFixedStatus(code, 0);
  } else {
    KSERRFIX* fix = new KSERRFIX(option);
    bool ok = fix != nullptr;
    if (ok && code == KSERR_CROSSLINKED_FILES && option == 4) {
      KSLISTULONG* keep = new KSLISTULONG(answer);
      if (keep == nullptr || fix->values.Insert(keep, 0) != 0) {
        // A refused entry still belongs to this function; once inserted it is no longer deleted
        // here.
        delete keep;
        ok = false;
      }
    }
    if (ok) {
      // The fix may not touch the bridge's view of the error list, but check
      // the error is still there before reading it again.
      const int fr = e->Fix(*fix);
      KSERROR* now = KSERRORHANDLER::GetErrorFromHandle(handle);
      if (fr != 0 || now == nullptr || now->fixed != 1) {
        DisplayFixedStatus(code, 0);
        // The follow-up message carries the original error's code as its single value.
        DisplayError(KSERR_UNABLE_TO_FIX, KSERR_SEV_ERROR, 1, static_cast<uint32_t>(code), 0);
      } else {
        DisplayFixedStatus(code, 1);
      }
    }
    delete fix;
  }
  // GetFixOption only borrows the array, so a bridge must not keep the pointer after AddError
  // returns.
  if (array != nullptr) {
    void* p = array;
    ksFreeMemory(&p);
  }
  return 0;
}

int UIBRIDGE::AddError(int code, uint32_t severity, uint32_t value1, uint32_t value2) {
  return DisplayError(code, severity, 2, value1, value2);
}

int UIBRIDGE::AddError(int code, uint32_t severity, uint32_t value1) {
  return DisplayError(code, severity, 1, value1, 0);
}

int UIBRIDGE::AddError(int code, uint32_t severity) {
  return DisplayError(code, severity, 0, 0, 0);
}

// PROGRESS::Update passes a non-zero answer on as a request to stop, so 0 lets the operation
// continue.
int UIBRIDGE::Progress(progress_info_tag*, uint32_t) { return 0; }

int UIBRIDGE::Operation(current_op_tag*) { return 0; }

int UIBRIDGE::MessageBox(uint32_t, uint32_t, uint32_t) { return 0; }

int UIBRIDGE::OKCancel(uint32_t, uint32_t, uint32_t) { return UIBRIDGE_YES; }

int UIBRIDGE::YesNo(uint32_t, uint32_t, int defaultAnswer, uint32_t) { return defaultAnswer; }

int UIBRIDGE::InitProgress(CIBASE*) { return 0; }

int UIBRIDGE::DisplayError(int, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }

int UIBRIDGE::GetFixOption(int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*, uint32_t,
                           uint32_t*) {
  // Non-zero, so the base bridge makes AddError attempt the fix with option 1.
  return 1;
}

void UIBRIDGE::DisplayFixedStatus(int, int) {}
