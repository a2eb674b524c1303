// A UI bridge for engine tests: records every call the engine makes (with a
// copy of any record passed) and answers from a script.
//
//   vt::test::TestBridge bridge;            // becomes `ui` until it goes
//   bridge.Answer("YesNo", 7);              // the next YesNo answers 7
//   bridge.AnswerAt("Progress", 4, 7);      // the 4th Progress call answers 7
//   bridge.Answer("GetFixOption", 4, 17);   // option 4, answer value 17
//   ... run engine code ...
//   EXPECT_EQ(bridge.Texts("DisplayError"),
//             (std::vector<std::string>{"DisplayError(501,96,2,7,9)"}));
//
// Slots are named as the bridge's operations: "AddError" (every overload),
// "Progress", "Operation", "MessageBox", "OKCancel", "YesNo", "InitProgress",
// "DisplayError", "GetFixOption", "DisplayFixedStatus".  A call with no
// scripted answer gets the base bridge's answer; AddError (handle) always runs
// the base error logic (so its fix questions and displays are recorded too) and
// only its result is replaced by a scripted answer.
//
// Texts:
//   AddError(#<code>)                 the handle form; <code> of the error behind
//                                     the handle, ? when there is none
//   AddError(code,severity[,v1[,v2]]) the direct forms
//   Progress(<overall>|<p1>/<t1> <p2>/<t2> <p3>/<t3> <p4>/<t4>|<cancel>)
//   Operation(<num>/<count> type=<type>)
//   MessageBox(title,text,icon)  OKCancel(title,text,kind)  YesNo(title,text,default,kind)
//   InitProgress()  DisplayError(code,severity,count,v1,v2)
//   GetFixOption(code,severity,count,v1,v2,[a0 a1 ...])  DisplayFixedStatus(code,fixed)
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/kernel/kspref.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/kernel/uibridge.h"

namespace vt::test {

struct BridgeCall {
  std::string slot;
  std::vector<uint32_t> args;     // numeric arguments in order (AddError: the handle)
  progress_info_tag progress{};   // Progress: the record as it was at the call
  current_op_tag op{};            // Operation: the report (zeros for a null pointer)
  std::vector<uint32_t> array;    // GetFixOption: the numbers offered
  int result = 0;                 // the answer given
  std::string text;               // one-line form (see above)
};

class TestBridge : public UIBRIDGE {
 public:
  // Without preferences the bridge uses defaults of its own.  The bridge makes
  // itself the current bridge and puts the previous one back when it goes.
  explicit TestBridge(PREFERENCES* prefs = nullptr);
  ~TestBridge() override;

  // Queues an answer for the next unscripted call of the slot; `out` is what
  // GetFixOption writes to its answer.
  TestBridge& Answer(const std::string& slot, int result, uint32_t out = 0);
  TestBridge& Answers(const std::string& slot, std::initializer_list<int> results);
  // Answers the n-th call (from 1) of the slot, counted over the bridge's life.
  TestBridge& AnswerAt(const std::string& slot, size_t n, int result, uint32_t out = 0);
  // Consulted first on every call; an answer it returns wins over the script.
  std::function<std::optional<int>(const BridgeCall& call, uint32_t* out)> hook;

  const std::vector<BridgeCall>& Calls() const { return calls_; }
  std::vector<std::string> Texts() const;
  std::vector<std::string> Texts(const std::string& slot) const;
  size_t Count(const std::string& slot) const;
  const BridgeCall* Last(const std::string& slot) const;  // null when none
  void Clear();  // forgets the calls, keeps the script and the call counters

  using UIBRIDGE::AddError;
  int AddError(uint32_t handle) override;
  int AddError(int code, uint32_t severity, uint32_t value1, uint32_t value2) override;
  int AddError(int code, uint32_t severity, uint32_t value1) override;
  int AddError(int code, uint32_t severity) override;
  int Progress(progress_info_tag* info, uint32_t cancel) override;
  int Operation(current_op_tag* op) override;
  int MessageBox(uint32_t titleId, uint32_t textId, uint32_t icon) override;
  int OKCancel(uint32_t titleId, uint32_t textId, uint32_t kind) override;
  int YesNo(uint32_t titleId, uint32_t textId, int defaultAnswer, uint32_t kind) override;
  int InitProgress(CIBASE* item) override;
  int DisplayError(int code, uint32_t severity, uint32_t valueCount, uint32_t value1,
                   uint32_t value2) override;
  int GetFixOption(int code, uint32_t severity, uint32_t valueCount, uint32_t value1,
                   uint32_t value2, uint32_t* array, uint32_t arrayCount,
                   uint32_t* answer) override;
  void DisplayFixedStatus(int code, int fixed) override;

 private:
  struct Scripted {
    int result;
    uint32_t out;
  };
  // Records the call and returns its index; `scripted` receives the answer the
  // script or hook gives, if any.
  size_t Record(BridgeCall call, std::optional<Scripted>* scripted);
  int Finish(size_t index, int result);

  PREFERENCES ownPrefs_;
  UIBRIDGE* previous_;
  std::vector<BridgeCall> calls_;
  std::map<std::string, std::deque<Scripted>> queued_;
  std::map<std::string, std::map<size_t, Scripted>> at_;
  std::map<std::string, size_t> counts_;
};

}  // namespace vt::test
