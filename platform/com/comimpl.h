// Pieces shared by the COM stand-in's sources.  Private to platform/com.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/com/com.h"

namespace comimpl {

// One single-threaded apartment: the calls other apartments made to its
// objects wait in its queue until its thread serves them.
struct Item {
  std::function<void()> run;
  std::function<void()> drop;  // the apartment ended before it ran (null: run it anyway)
};
struct Apartment {
  std::thread::id thread;
  std::deque<Item> queue;
  std::function<void()> waker;
  bool alive = true;
  int entered = 0;
};

// One lock and one condition for every apartment of the process.
std::mutex& Mutex();
std::condition_variable& Changed();

// The calling thread's apartment, null outside one.
std::shared_ptr<Apartment> Current();
// Queues an item for an apartment and wakes its thread; false (nothing
// queued) when the apartment has ended.
bool Post(const std::shared_ptr<Apartment>& a, Item item);

// HKEY_CLASSES_ROOT\<path> default value; false when missing.
bool ClassesRootText(const std::string& path, std::string* value);

}  // namespace comimpl
