/*
 * Stands in for the engine's current UI bridge, logging calls and choosing their answers. An
 * override builds a BridgeCall, passes it to Record, which logs it and looks for a hook or
 * scripted answer, and then stores the value it returns through Finish. Logging comes before any
 * base call, so calls that the base logic makes back into the bridge appear after the one that
 * caused them. The log can be cleared, while the per-slot counters that numbered answers depend on
 * run for the bridge's whole life.
 */
#include "tests/support/test_bridge.h"

#include <cstring>

#include "engine/core/kernel/kserror.h"

namespace vt::test {

namespace {

std::string Join(const std::vector<uint32_t>& v, const char* sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += sep;
    s += std::to_string(v[i]);
  }
  return s;
}

// Builds the one-line text from the arguments: slot "YesNo" with 1, 2, 7, 0 gives
// "YesNo(1,2,7,0)", and no arguments give "()".
BridgeCall Make(const char* slot, std::vector<uint32_t> args) {
  BridgeCall c;
  c.slot = slot;
  c.args = std::move(args);
  c.text = c.slot + "(" + Join(c.args, ",") + ")";
  return c;
}

}  // namespace

TestBridge::TestBridge(PREFERENCES* prefs)
    : UIBRIDGE(prefs != nullptr ? prefs : &ownPrefs_), previous_(ui) {
  ui = this;
}

TestBridge::~TestBridge() {
  // Restores only while this bridge is still current; if another has been installed since, that
  // one stays in place.
  if (ui == this) ui = previous_;
}

TestBridge& TestBridge::Answer(const std::string& slot, int result, uint32_t out) {
  queued_[slot].push_back({result, out});
  return *this;
}

TestBridge& TestBridge::Answers(const std::string& slot, std::initializer_list<int> results) {
  for (int r : results) Answer(slot, r);
  return *this;
}

TestBridge& TestBridge::AnswerAt(const std::string& slot, size_t n, int result, uint32_t out) {
  // Setting the same n again replaces the earlier answer. Entries are not removed when used, since
  // the counter passes each n only once.
  at_[slot][n] = {result, out};
  return *this;
}

std::vector<std::string> TestBridge::Texts() const {
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.text);
  return out;
}

std::vector<std::string> TestBridge::Texts(const std::string& slot) const {
  std::vector<std::string> out;
  for (const auto& c : calls_)
    if (c.slot == slot) out.push_back(c.text);
  return out;
}

// Counts the logged calls, so it restarts after Clear, unlike the counter that AnswerAt goes by.
size_t TestBridge::Count(const std::string& slot) const {
  size_t n = 0;
  for (const auto& c : calls_)
    if (c.slot == slot) ++n;
  return n;
}

// The pointer leads into calls_, so the next recorded call or Clear can invalidate it; copy what
// must last longer.
const BridgeCall* TestBridge::Last(const std::string& slot) const {
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
    if (it->slot == slot) return &*it;
  return nullptr;
}

void TestBridge::Clear() { calls_.clear(); }

// Tries the hook, then the numbered answer, then the queue, and stops at the first that answers,
// so a queued answer is not used up by a call answered earlier in that order. With
// Answers("YesNo", {6, 7}) and AnswerAt("YesNo", 2, 2), three calls get 6, 2 and 7.
size_t TestBridge::Record(BridgeCall call, std::optional<Scripted>* scripted) {
  // Incremented before the lookup, so the first call is number 1; calls the hook answers count
  // too.
  const size_t n = ++counts_[call.slot];
  scripted->reset();
  if (hook) {
    uint32_t out = 0;
    // The hook runs before the call is logged, so Calls() does not hold it yet and its result is
    // still 0.
    if (auto r = hook(call, &out)) *scripted = Scripted{*r, out};
  }
  if (!scripted->has_value()) {
    auto at = at_.find(call.slot);
    if (at != at_.end()) {
      auto hit = at->second.find(n);
      if (hit != at->second.end()) *scripted = hit->second;
    }
  }
  if (!scripted->has_value()) {
    auto q = queued_.find(call.slot);
    if (q != queued_.end() && !q->second.empty()) {
      *scripted = q->second.front();
      q->second.pop_front();
    }
  }
  calls_.push_back(std::move(call));
  // An index rather than a pointer, because nested calls can grow calls_ and move its elements
  // before Finish runs.
  return calls_.size() - 1;
}

int TestBridge::Finish(size_t index, int result) {
  calls_[index].result = result;
  return result;
}

int TestBridge::AddError(uint32_t handle) {
  BridgeCall c = Make("AddError", {handle});
  // The error is looked up before the base logic runs, and the text shows its code instead of the
  // handle, which stays in args.
  KSERROR* e = KSERRORHANDLER::GetErrorFromHandle(handle);
  c.text = "AddError(#" + (e != nullptr ? std::to_string(e->code) : std::string("?")) + ")";
  std::optional<Scripted> s;
  const size_t i = Record(std::move(c), &s);
  const int base = UIBRIDGE::AddError(handle);
  return Finish(i, s ? s->result : base);
}

// The direct forms also run the base when an answer is scripted; the script replaces only the
// result. A negative code is recorded as its unsigned value, so -1 reads 4294967295.
int TestBridge::AddError(int code, uint32_t severity, uint32_t value1, uint32_t value2) {
  std::optional<Scripted> s;
  const size_t i = Record(
      Make("AddError", {static_cast<uint32_t>(code), severity, value1, value2}), &s);
  const int base = UIBRIDGE::AddError(code, severity, value1, value2);
  return Finish(i, s ? s->result : base);
}

int TestBridge::AddError(int code, uint32_t severity, uint32_t value1) {
  std::optional<Scripted> s;
  const size_t i = Record(Make("AddError", {static_cast<uint32_t>(code), severity, value1}), &s);
  const int base = UIBRIDGE::AddError(code, severity, value1);
  return Finish(i, s ? s->result : base);
}

int TestBridge::AddError(int code, uint32_t severity) {
  std::optional<Scripted> s;
  const size_t i = Record(Make("AddError", {static_cast<uint32_t>(code), severity}), &s);
  const int base = UIBRIDGE::AddError(code, severity);
  return Finish(i, s ? s->result : base);
}

int TestBridge::Progress(progress_info_tag* info, uint32_t cancel) {
  BridgeCall c;
  c.slot = "Progress";
  c.args = {cancel};
  // The record is copied before anything else runs, so later changes by the caller do not alter
  // the log; a null pointer leaves zeros.
  if (info != nullptr) c.progress = *info;
  const progress_info_tag& p = c.progress;
  c.text = "Progress(" + std::to_string(p.bPercent) + "|";
  for (int k = 0; k < 4; ++k) {
    if (k) c.text += " ";
    c.text += std::to_string(p.bSubPercent[k]) + "/" + std::to_string(p.ulSubText[k]);
  }
  c.text += "|" + std::to_string(cancel) + ")";
  std::optional<Scripted> s;
  const size_t i = Record(std::move(c), &s);
  // Unlike AddError, a scripted answer here skips the base call altogether. The same holds for the
  // other slots that choose between the two in this way.
  return Finish(i, s ? s->result : UIBRIDGE::Progress(info, cancel));
}

int TestBridge::Operation(current_op_tag* op) {
  BridgeCall c;
  c.slot = "Operation";
  if (op != nullptr) c.op = *op;
  c.args = {c.op.usOpNum, c.op.usOpCount, c.op.usOpType};
  c.text = "Operation(" + std::to_string(c.op.usOpNum) + "/" + std::to_string(c.op.usOpCount) +
           " type=" + std::to_string(c.op.usOpType) + ")";
  std::optional<Scripted> s;
  const size_t i = Record(std::move(c), &s);
  return Finish(i, s ? s->result : UIBRIDGE::Operation(op));
}

int TestBridge::MessageBox(uint32_t titleId, uint32_t textId, uint32_t icon) {
  std::optional<Scripted> s;
  const size_t i = Record(Make("MessageBox", {titleId, textId, icon}), &s);
  return Finish(i, s ? s->result : UIBRIDGE::MessageBox(titleId, textId, icon));
}

int TestBridge::OKCancel(uint32_t titleId, uint32_t textId, uint32_t kind) {
  std::optional<Scripted> s;
  const size_t i = Record(Make("OKCancel", {titleId, textId, kind}), &s);
  return Finish(i, s ? s->result : UIBRIDGE::OKCancel(titleId, textId, kind));
}

int TestBridge::YesNo(uint32_t titleId, uint32_t textId, int defaultAnswer, uint32_t kind) {
  std::optional<Scripted> s;
  const size_t i =
      Record(Make("YesNo", {titleId, textId, static_cast<uint32_t>(defaultAnswer), kind}), &s);
  return Finish(i, s ? s->result : UIBRIDGE::YesNo(titleId, textId, defaultAnswer, kind));
}

// The item is passed to the base but not recorded, so the text is the same for each call.
int TestBridge::InitProgress(CIBASE* item) {
  std::optional<Scripted> s;
  const size_t i = Record(Make("InitProgress", {}), &s);
  return Finish(i, s ? s->result : UIBRIDGE::InitProgress(item));
}

int TestBridge::DisplayError(int code, uint32_t severity, uint32_t valueCount, uint32_t value1,
                             uint32_t value2) {
  std::optional<Scripted> s;
  const size_t i = Record(
      Make("DisplayError", {static_cast<uint32_t>(code), severity, valueCount, value1, value2}),
      &s);
  return Finish(i, s ? s->result
                     : UIBRIDGE::DisplayError(code, severity, valueCount, value1, value2));
}

int TestBridge::GetFixOption(int code, uint32_t severity, uint32_t valueCount, uint32_t value1,
                             uint32_t value2, uint32_t* array, uint32_t arrayCount,
                             uint32_t* answer) {
  BridgeCall c =
      Make("GetFixOption", {static_cast<uint32_t>(code), severity, valueCount, value1, value2});
  // A null array is logged as an empty list whatever arrayCount says. Offering 1 and 4 turns
  // "GetFixOption(501,96,2,7,9)" into "GetFixOption(501,96,2,7,9,[1 4])".
  if (array != nullptr) c.array.assign(array, array + arrayCount);
  c.text.pop_back();  // reopen the argument list for the array
  c.text += ",[" + Join(c.array, " ") + "])";
  std::optional<Scripted> s;
  const size_t i = Record(std::move(c), &s);
  if (s) {
    // The scripted out value goes to the caller only, not into the log; it is 0 unless the script
    // or hook set it.
    if (answer != nullptr) *answer = s->out;
    return Finish(i, s->result);
  }
  return Finish(i, UIBRIDGE::GetFixOption(code, severity, valueCount, value1, value2, array,
                                          arrayCount, answer));
}

// There is no result to replace, so the base always runs and 0 is logged, though a queued answer
// for this slot would still be consumed.
void TestBridge::DisplayFixedStatus(int code, int fixed) {
  std::optional<Scripted> s;
  const size_t i = Record(
      Make("DisplayFixedStatus", {static_cast<uint32_t>(code), static_cast<uint32_t>(fixed)}),
      &s);
  UIBRIDGE::DisplayFixedStatus(code, fixed);
  Finish(i, 0);
}

}  // namespace vt::test
