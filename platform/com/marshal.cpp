// Interface marshalling between the apartments of the process: a stream
// keeps the interface with its apartment; another apartment gets a proxy from
// the library registered for the interface, whose calls this channel carries
// to the owner's thread.
#include <atomic>
#include <chrono>

#include "platform/com/comimpl.h"

using namespace comimpl;

namespace {

struct MarshalStream final : IStream {
  std::atomic<ULONG> refs{1};
  std::shared_ptr<Apartment> owner;
  IUnknown* object = nullptr;  // the interface of iid, one reference held
  IID iid{};

  HRESULT QueryInterface(REFIID id, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(id == IID_IUnknown)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    const ULONG n = --refs;
    if (n == 0) {
      if (object) object->Release();
      delete this;
    }
    return n;
  }
};

// Releases an object in its own apartment, without waiting; directly when the
// apartment has ended.
void ReleaseAt(const std::shared_ptr<Apartment>& owner, IUnknown* object) {
  if (!object) return;
  if (Current() == owner) {
    object->Release();
    return;
  }
  if (!Post(owner, Item{[object] { object->Release(); }, nullptr})) object->Release();
}

class Channel final : public IComChannel {
 public:
  Channel(std::shared_ptr<Apartment> owner, std::shared_ptr<Apartment> user, IUnknown* object)
      : owner_(std::move(owner)), user_(std::move(user)), object_(object) {}

  HRESULT QueryInterface(REFIID id, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(id == IID_IUnknown)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) {
      ReleaseAt(owner_, object_);
      delete this;
    }
    return n;
  }

  HRESULT Call(const std::function<HRESULT(void*)>& call) override {
    const std::shared_ptr<Apartment> me = Current();
    if (me != user_) return RPC_E_WRONG_THREAD;
    struct State {
      bool done = false;
      HRESULT hr = S_OK;
    };
    auto st = std::make_shared<State>();
    void* object = object_;
    // The call and its copied arguments travel by value; the caller's frame
    // outlives the wait, so what the call writes back lands there.
    Item item;
    item.run = [st, call, object] {
      const HRESULT hr = call(object);
      {
        std::lock_guard<std::mutex> lock(Mutex());
        st->hr = hr;
        st->done = true;
      }
      Changed().notify_all();
    };
    item.drop = [st] {
      {
        std::lock_guard<std::mutex> lock(Mutex());
        st->hr = RPC_E_DISCONNECTED;
        st->done = true;
      }
      Changed().notify_all();
    };
    if (!Post(owner_, std::move(item))) return RPC_E_DISCONNECTED;
    // While it waits the thread serves the calls made to its own apartment,
    // so that two apartments calling each other do not stall.
    for (;;) {
      comPumpMessages();
      std::unique_lock<std::mutex> lock(Mutex());
      if (st->done) return st->hr;
      Changed().wait_for(lock, std::chrono::milliseconds(50), [&] { return st->done || !me->queue.empty(); });
      if (st->done) return st->hr;
    }
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::shared_ptr<Apartment> owner_, user_;
  IUnknown* object_;
};

// The proxy/stub class registered for an interface.
bool ProxyClass(REFIID iid, CLSID* clsid) {
  std::string text;
  return ClassesRootText("Interface\\" + comGuidText(iid) + "\\ProxyStubClsid32", &text) &&
         comParseGuid(text.c_str(), clsid);
}

}  // namespace

HRESULT CoMarshalInterThreadInterfaceInStream(REFIID iid, IUnknown* object, IStream** stream) {
  if (!stream) return E_INVALIDARG;
  *stream = nullptr;
  if (!object) return E_INVALIDARG;
  std::shared_ptr<Apartment> me = Current();
  if (!me) return CO_E_NOTINITIALIZED;
  void* p = nullptr;
  HRESULT hr = object->QueryInterface(iid, &p);
  if (FAILED(hr)) return hr;
  CLSID ps;
  if (!(iid == IID_IUnknown) && !ProxyClass(iid, &ps)) {
    static_cast<IUnknown*>(p)->Release();
    return REGDB_E_IIDNOTREG;
  }
  auto* s = new MarshalStream;
  s->owner = me;
  s->object = static_cast<IUnknown*>(p);
  s->iid = iid;
  *stream = s;
  return S_OK;
}

HRESULT CoGetInterfaceAndReleaseStream(IStream* stream, REFIID iid, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!stream) return E_INVALIDARG;
  auto* s = dynamic_cast<MarshalStream*>(static_cast<IUnknown*>(stream));
  if (!s) {
    stream->Release();
    return E_INVALIDARG;
  }
  std::shared_ptr<Apartment> me = Current();
  HRESULT hr = S_OK;
  if (!me) {
    hr = CO_E_NOTINITIALIZED;
  } else if (!s->object) {
    hr = E_UNEXPECTED;  // taken out already
  } else if (me == s->owner) {
    hr = s->object->QueryInterface(iid, out);
  } else if (!(iid == s->iid)) {
    hr = E_NOINTERFACE;
  } else {
    CLSID ps;
    IPSFactoryBuffer* factory = nullptr;
    if (!ProxyClass(iid, &ps)) {
      hr = REGDB_E_IIDNOTREG;
    } else {
      hr = CoGetClassObject(ps, CLSCTX_INPROC_SERVER, nullptr, IID_IPSFactoryBuffer, reinterpret_cast<void**>(&factory));
    }
    if (SUCCEEDED(hr)) {
      auto* channel = new Channel(s->owner, me, s->object);
      s->object = nullptr;  // the channel holds the reference now
      hr = factory->CreateProxy(channel, iid, out);
      channel->Release();
      factory->Release();
    }
  }
  stream->Release();
  return hr;
}
