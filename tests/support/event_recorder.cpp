/*
 * Records status events from whichever thread raises them and can hold the worker inside its
 * callback until the test releases it. One mutex guards the list and the flags, and one condition
 * variable serves both the waiting test and the held worker. A test calls reset, starts the
 * worker, waits for it to park, and later calls release.
 */
#include "event_recorder.h"

namespace tarqen_test {

std::ostream &operator<<(std::ostream &os, const Event &e) {
  return os << e.name << "=" << e.value << (e.on_worker ? " (worker)" : " (caller)");
}

// Never destroyed: a test may end the process while the worker still raises events, after static
// destructors have run.
EventRecorder &EventRecorder::instance() {
  static auto *recorder = new EventRecorder;
  return *recorder;
}

void EventRecorder::callback(const char *name, int16_t value) { instance().record(name, value); }

// The calling thread becomes the owner, and events from other threads count as the worker's.
void EventRecorder::reset(bool park_worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
  owner_ = std::this_thread::get_id();
  park_worker_ = park_worker;
  parked_ = false;
  released_ = false;
}

void EventRecorder::record(const char *name, int16_t value) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool on_worker = std::this_thread::get_id() != owner_;
  events_.push_back({name, value, on_worker});
  changed_.notify_all();
  // Holds at most once per reset; later events pass straight through.
  if (!on_worker || !park_worker_ || parked_) return;
  parked_ = true;
  changed_.notify_all();
  // Waiting gives up the mutex, so the test can still read events and call release. A release that
  // came earlier is remembered, and the worker then does not stop here.
  changed_.wait(lock, [this] { return released_; });
}

std::vector<Event> EventRecorder::events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

bool EventRecorder::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

bool EventRecorder::wait_parked(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return parked_; });
}

void EventRecorder::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

}  // namespace tarqen_test
