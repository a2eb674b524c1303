// Proxies of IKSActionList and IKSFileDataBaseSite: each call copies its
// arguments (strings and action records by value), runs in the object's
// apartment through the channel, and copies its out values back.
#include <atomic>
#include <cstring>
#include <string>

#include "mover/filedb/module.h"

namespace ksutil {

namespace {

// Holds one reference on the channel for its whole life and pairs ProxyEnter with ProxyLeave. The
// count starts at 1, and CreateProxy hands that first reference to its caller without another
// AddRef.
template <typename Interface>
class ProxyBase : public Interface {
 public:
  ProxyBase(IComChannel* channel, const IID& iid) : channel_(channel), iid_(iid) {
    channel_->AddRef();
    ProxyEnter();
  }
  virtual ~ProxyBase() {
    channel_->Release();
    ProxyLeave();
  }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Answered here without a call through the channel: a proxy offers its own interface and
    // IUnknown, even if the object behind it implements more.
    if (!(iid == IID_IUnknown || iid == iid_)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<Interface*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The new count is kept in a local because refs_ no longer exists once the object has deleted
    // itself.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  template <typename F>
  HRESULT Run(F f) {
    // The lambda refers to f, and f often to locals of the calling method, so Call must be done
    // with them before it returns. The untyped pointer must have been made from an Interface*,
    // since a cast from void* makes no base adjustment.
    return channel_->Call([&f](void* object) { return f(static_cast<Interface*>(object)); });
  }

 private:
  std::atomic<ULONG> refs_{1};
  IComChannel* channel_;
  IID iid_;
};

class ActionListProxy final : public ProxyBase<IKSActionList> {
 public:
  explicit ActionListProxy(IComChannel* c) : ProxyBase(c, IID_IKSActionList) {}

  HRESULT GetFirstActionPosition(ULONG* pos) override {
    return Position(pos, [](IKSActionList* o, ULONG* p) { return o->GetFirstActionPosition(p); });
  }
  HRESULT GetLastActionPosition(ULONG* pos) override {
    return Position(pos, [](IKSActionList* o, ULONG* p) { return o->GetLastActionPosition(p); });
  }
  HRESULT GetNextActionPosition(ULONG* pos) override {
    return Position(pos, [](IKSActionList* o, ULONG* p) { return o->GetNextActionPosition(p); });
  }
  HRESULT GetPrevActionPosition(ULONG* pos) override {
    return Position(pos, [](IKSActionList* o, ULONG* p) { return o->GetPrevActionPosition(p); });
  }
  // A null action is passed on as null, so the object decides how to answer it. On failure the
  // caller's record keeps its old contents.
  HRESULT GetAction(ULONG pos, tagAction* action) override {
    tagAction copy{};
    const bool given = action != nullptr;
    const HRESULT hr = Run([&](IKSActionList* o) { return o->GetAction(pos, given ? &copy : nullptr); });
    if (given && SUCCEEDED(hr)) *action = copy;
    return hr;
  }
  HRESULT ModifyAction(ULONG pos, const tagAction* action) override {
    tagAction copy{};
    if (action) copy = *action;
    const bool given = action != nullptr;
    return Run([&](IKSActionList* o) { return o->ModifyAction(pos, given ? &copy : nullptr); });
  }
  // Unlike the other out values here, *pos is written on failure too: it becomes 0 unless the
  // object stored something in p before failing.
  HRESULT AddAction(const tagAction* action, ULONG* pos) override {
    tagAction copy{};
    if (action) copy = *action;
    const bool given = action != nullptr, out = pos != nullptr;
    ULONG p = 0;
    const HRESULT hr = Run([&](IKSActionList* o) { return o->AddAction(given ? &copy : nullptr, out ? &p : nullptr); });
    if (out) *pos = p;
    return hr;
  }
  HRESULT DeleteAction(ULONG pos) override {
    return Run([&](IKSActionList* o) { return o->DeleteAction(pos); });
  }
  HRESULT GetNumActions(int32_t* count) override {
    int32_t c = 0;
    const bool out = count != nullptr;
    const HRESULT hr = Run([&](IKSActionList* o) { return o->GetNumActions(out ? &c : nullptr); });
    if (out && SUCCEEDED(hr)) *count = c;
    return hr;
  }

 private:
  // Shared by the four position methods. The value goes both ways: p starts as the caller's *pos,
  // so that GetNextActionPosition sees where to step from, and is written back only on success.
  // After a failed step the caller still holds its last position.
  template <typename F>
  HRESULT Position(ULONG* pos, F f) {
    if (!pos) return Run([&](IKSActionList* o) { return f(o, nullptr); });
    ULONG p = *pos;
    const HRESULT hr = Run([&](IKSActionList* o) { return f(o, &p); });
    if (SUCCEEDED(hr)) *pos = p;
    return hr;
  }
};

class SiteProxy final : public ProxyBase<IKSFileDataBaseSite> {
 public:
  explicit SiteProxy(IComChannel* c) : ProxyBase(c, IID_IKSFileDataBaseSite) {}

  int32_t OnProgress(int32_t cookie, int32_t done, int32_t total) override {
    return Run([=](IKSFileDataBaseSite* o) { return o->OnProgress(cookie, done, total); });
  }
  int32_t QueryContinue(int32_t cookie) override {
    return Run([=](IKSFileDataBaseSite* o) { return o->QueryContinue(cookie); });
  }
  int32_t OnStatus(int32_t cookie, int16_t code, const char* text) override {
    // A null text reaches the object as an empty string, not as null, unlike a null action. The
    // test is needed because a std::string can't be built from a null pointer.
    const std::string t = text ? text : "";
    return Run([&](IKSFileDataBaseSite* o) { return o->OnStatus(cookie, code, t.c_str()); });
  }
  int32_t QueryScanDrive(int32_t cookie, int16_t reason, const char* root, int32_t type) override {
    const std::string r = root ? root : "";
    // The object's answer and a failure of the channel share one return value, so a caller that
    // tests for 0 takes a failed call as a nonzero answer.
    return Run([&](IKSFileDataBaseSite* o) { return o->QueryScanDrive(cookie, reason, r.c_str(), type); });
  }
  int32_t OnAction(int32_t cookie, const tagAction* action) override {
    tagAction copy{};
    if (action) copy = *action;
    const bool given = action != nullptr;
    return Run([&](IKSFileDataBaseSite* o) { return o->OnAction(cookie, given ? &copy : nullptr); });
  }
  int32_t OnComplete(int32_t cookie, int32_t result) override {
    return Run([=](IKSFileDataBaseSite* o) { return o->OnComplete(cookie, result); });
  }
};

}  // namespace

// The caller owns the one reference of the new proxy. *out is cleared before the other checks, so
// it is null on each later error. Asking for IID_IUnknown gives E_NOINTERFACE, because a proxy is
// made for one of the two named interfaces.
HRESULT CreateProxy(IComChannel* channel, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!channel) return E_INVALIDARG;
  if (iid == IID_IKSActionList) {
    *out = static_cast<IKSActionList*>(new ActionListProxy(channel));
    return S_OK;
  }
  if (iid == IID_IKSFileDataBaseSite) {
    *out = static_cast<IKSFileDataBaseSite*>(new SiteProxy(channel));
    return S_OK;
  }
  return E_NOINTERFACE;
}

}  // namespace ksutil
