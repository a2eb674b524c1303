// Single-threaded apartments and the calls between them.
#include <chrono>

#include "platform/com/comimpl.h"

namespace comimpl {

// Never destroyed: a worker thread that the process does not wait for may
// still be using them while the process ends.
std::mutex& Mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::condition_variable& Changed() {
  static auto* c = new std::condition_variable;
  return *c;
}

namespace {
thread_local std::shared_ptr<Apartment> tApartment;
}

std::shared_ptr<Apartment> Current() { return tApartment; }

bool Post(const std::shared_ptr<Apartment>& a, Item item) {
  std::function<void()> waker;
  {
    std::lock_guard<std::mutex> lock(Mutex());
    if (!a || !a->alive) return false;
    a->queue.push_back(std::move(item));
    waker = a->waker;
  }
  Changed().notify_all();
  if (waker) waker();
  return true;
}

}  // namespace comimpl

using namespace comimpl;

HRESULT CoInitializeEx(void*, uint32_t flags) {
  // Only apartments of one thread exist: a caller asking for the free-threaded
  // model gets the refusal Windows gives for a mode it cannot have.
  if (!(flags & COINIT_APARTMENTTHREADED)) return RPC_E_CHANGED_MODE;
  std::lock_guard<std::mutex> lock(Mutex());
  if (tApartment) {
    ++tApartment->entered;
    return S_FALSE;
  }
  tApartment = std::make_shared<Apartment>();
  tApartment->thread = std::this_thread::get_id();
  tApartment->entered = 1;
  return S_OK;
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  std::deque<Item> left;
  std::shared_ptr<Apartment> a;
  {
    std::lock_guard<std::mutex> lock(Mutex());
    a = tApartment;
    if (!a || --a->entered > 0) return;
    a->alive = false;
    left.swap(a->queue);
    a->waker = nullptr;
    tApartment.reset();
  }
  // Calls that never ran fail in their callers; the rest (releases) still run.
  for (Item& i : left) {
    if (i.drop) i.drop();
    else if (i.run) i.run();
  }
  Changed().notify_all();
}

int comPumpMessages() {
  std::shared_ptr<Apartment> a = tApartment;
  if (!a) return 0;
  int n = 0;
  for (;;) {
    Item item;
    {
      std::lock_guard<std::mutex> lock(Mutex());
      if (a->queue.empty()) break;
      item = std::move(a->queue.front());
      a->queue.pop_front();
    }
    if (item.run) item.run();
    ++n;
  }
  return n;
}

void comPumpUntil(const std::function<bool()>& done) {
  std::shared_ptr<Apartment> a = tApartment;
  for (;;) {
    comPumpMessages();
    if (done()) return;
    std::unique_lock<std::mutex> lock(Mutex());
    // The condition may change outside any call (a flag another thread
    // sets): look again every few milliseconds.
    Changed().wait_for(lock, std::chrono::milliseconds(5), [&] { return a && !a->queue.empty(); });
  }
}

int comPendingCalls() {
  std::shared_ptr<Apartment> a = tApartment;
  if (!a) return 0;
  std::lock_guard<std::mutex> lock(Mutex());
  return static_cast<int>(a->queue.size());
}

void comSetApartmentWaker(std::function<void()> waker) {
  std::shared_ptr<Apartment> a = tApartment;
  if (!a) return;
  bool pending = false;
  {
    std::lock_guard<std::mutex> lock(Mutex());
    a->waker = std::move(waker);
    pending = !a->queue.empty() && a->waker;
  }
  // Calls that arrived before the waker was there are served too.
  if (pending) a->waker();
}
