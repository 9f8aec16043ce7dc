// Helpers shared by the library's tests and the reliability tests on the virtual camera.
//
// Each test runs in a process of its own (gtest_discover_tests): the library's state is process-wide
// and never reset, so every test starts from a fresh process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace tarqen_test {

using namespace std::chrono_literals;

// Generous: sanitizer builds on a loaded two-core machine are many times slower than a plain one.
constexpr std::chrono::milliseconds kDeadline = 30s;

// Polls `done` every few milliseconds until it holds or `timeout` passes; true when it held. For
// states that announce themselves with no event.
template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds timeout = kDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What the process holds right now: kernel threads (/proc/self/task) and open descriptors
// (/proc/self/fd, the directory's own descriptor not counted).
std::size_t thread_count();
std::size_t fd_count();

// Sends a descriptor (standard output or error) into a file until taken or until the guard ends;
// unlike gtest's capture, what was written can be read at any time, also while other threads are
// still writing. When the test has failed, a guard that ends untaken writes what it caught to the
// restored descriptor.
class CapturedFd {
 public:
  explicit CapturedFd(int fd);
  ~CapturedFd();
  CapturedFd(const CapturedFd &) = delete;
  CapturedFd &operator=(const CapturedFd &) = delete;
  // What was written so far; the descriptor stays captured.
  std::string text() const;
  // Waits until `needle` occurs `times` times in what was written.
  bool wait_for(const std::string &needle, std::size_t times = 1,
                std::chrono::milliseconds timeout = kDeadline) const;
  // Restores the descriptor and returns what was written.
  std::string take();

 private:
  void restore();

  int fd_;
  int saved_ = -1;
  std::string path_;
};

std::vector<std::string> lines_of(const std::string &text);
std::size_t count_of(const std::string &text, const std::string &needle);

// A status event as the callback received it.
struct Event {
  std::string name;
  int value;
  bool on_worker;  // delivered on a thread other than the one that last reset the recorder
  bool operator==(const Event &o) const {
    return name == o.name && value == o.value && on_worker == o.on_worker;
  }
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
  // Waits until the worker thread is held in the callback; its kernel thread id is then known.
  bool wait_parked(std::chrono::milliseconds timeout = kDeadline);
  pid_t worker_tid();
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
  pid_t worker_tid_ = 0;
};

// Fails the test unless libuvc left nothing behind in the virtual camera: no live context, open
// handle, transfer, extra device reference or claimed interface.
void expect_nothing_held();

}  // namespace tarqen_test
