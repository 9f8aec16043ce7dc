#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"

namespace tarqen_test {

// A status event as the callback received it.
struct Event {
  std::string name;
  int value;
  bool on_worker;  // delivered on a thread other than the one that last reset the recorder
  bool operator==(const Event &o) const { return name == o.name && value == o.value && on_worker == o.on_worker; }
};
std::ostream &operator<<(std::ostream &os, const Event &e);

// Records every status event. It can also hold the worker thread inside the first event it delivers
// ("parking" it), which freezes the poll loop so that a test sees only its own traffic: the library
// holds no lock while the callback runs, so every operation still works meanwhile.
class EventRecorder {
 public:
  static EventRecorder &instance();
  static void callback(const char *name, int16_t value);

  void reset(bool park_worker);
  std::vector<Event> events();
  // Waits until at least `count` events arrived.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout = kDeadline);
  // Waits until the worker thread is held in the callback.
  bool wait_parked(std::chrono::milliseconds timeout = kDeadline);
  void release();

 private:
  void record(const char *name, int16_t value);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::thread::id owner_ = std::this_thread::get_id();
  bool park_worker_ = false;
  bool parked_ = false;
  bool released_ = false;
};

}  // namespace tarqen_test
