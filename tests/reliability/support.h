// Helpers of the reliability tests: bounded waits, process resource figures, output capture and a
// status event recorder that can hold the worker thread still.
//
// Each test runs in a process of its own (gtest_discover_tests): the library's state is process-wide
// and never reset, so every test starts from a fresh process's caches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libuvc/libuvc.h>

namespace tarqen_reliability {

using namespace std::chrono_literals;

// Generous: sanitizer builds on a loaded two-core machine are many times slower than a plain one.
constexpr std::chrono::milliseconds kDeadline = 30s;

// Polls `done` every few milliseconds until it holds or `timeout` passes; true when it held.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout = kDeadline);

// Asks the worker to stop and waits, bounded, until it ended.
bool stop_and_wait();

// What the process holds right now: kernel threads (/proc/self/task), open descriptors
// (/proc/self/fd, the directory's own descriptor not counted), and heap bytes in use (the
// sanitizer allocator's count in sanitizer builds, malloc's otherwise).
std::size_t thread_count();
std::size_t fd_count();
std::size_t heap_in_use();
// malloc's figures cover its main arena only; call this while the process has one thread, so that
// every later thread allocates there too and heap_in_use() sees all of it. Nothing in sanitizer
// builds, whose allocator counts every thread.
void limit_malloc_to_one_arena();

// Sends a descriptor (standard output or error) into a file until the guard ends; what was written
// can be read at any time, also while other threads are still writing. When the test has failed,
// the guard's end writes what it caught to the restored descriptor.
class CapturedFd {
 public:
  explicit CapturedFd(int fd);
  ~CapturedFd();
  CapturedFd(const CapturedFd &) = delete;
  CapturedFd &operator=(const CapturedFd &) = delete;
  std::string text() const;
  // Waits until `needle` occurs `times` times in what was written.
  bool wait_for(const std::string &needle, std::size_t times = 1, std::chrono::milliseconds timeout = kDeadline) const;

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
};

std::vector<std::string> lines_of(const std::string &text);
std::size_t count_of(const std::string &text, const std::string &needle);

struct Event {
  std::string name;
  int value;
  bool on_worker;  // delivered on a thread other than the one that made the recorder
  bool operator==(const Event &o) const { return name == o.name && value == o.value && on_worker == o.on_worker; }
};
std::ostream &operator<<(std::ostream &os, const Event &e);

// Records status events. With hold_worker set, the first event delivered on the worker thread
// blocks there until release(): the poll loop is then frozen and every status query comes from the
// test's own thread (the library holds no lock while a callback runs).
class EventRecorder {
 public:
  static EventRecorder &instance();
  static void callback(const char *name, int16_t value);

  void reset(bool hold_worker);
  std::vector<Event> events();
  bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout = kDeadline);
  bool wait_held(std::chrono::milliseconds timeout = kDeadline);
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id owner_ = std::this_thread::get_id();
  std::vector<Event> events_;
  bool hold_worker_ = false;
  bool held_ = false;
  bool released_ = false;
};

// Frames delivered to the library's frame callback.
class FrameCounter {
 public:
  static void callback(uvc_frame_t *frame, void *user);
  static std::size_t count();
  static bool wait_for(std::size_t total, std::chrono::milliseconds timeout = kDeadline);
};

}  // namespace tarqen_reliability
