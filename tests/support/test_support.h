// The helpers every test area shares (the library's, the reliability, the virtual camera's and the
// demo's tests): one deadline, bounded waits, process figures, descriptor capture, text helpers, the
// worker's progress lines, a status event recorder, the frame recorders and the virtual camera's
// resource check. Fixtures of one area stay with that area's tests.
//
// Each test runs in a process of its own (gtest_discover_tests): the library's and the camera's
// state is process-wide and never reset, so every test starts from a fresh process.
#pragma once

#include <libuvc/libuvc.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARQEN_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARQEN_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace tarqen_test {

using namespace std::chrono_literals;

// True in the sanitizer builds, whose allocator serves every malloc in place of the C library's.
#ifdef TARQEN_SANITIZER_ALLOCATOR
inline constexpr bool kSanitizerAllocator = true;
#else
inline constexpr bool kSanitizerAllocator = false;
#endif

// The one bound of every wait. Generous: sanitizer builds on a loaded two-core machine are many times
// slower than a plain one, and a demo started as a child process there takes seconds to stream.
constexpr std::chrono::milliseconds kDeadline = 60s;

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

// Heap bytes in use (the sanitizer allocator's count in sanitizer builds, malloc's otherwise).
std::size_t heap_in_use();
// malloc's figures cover its main arena only; call this while the process has one thread, so that
// every later thread allocates there too and heap_in_use() sees all of it. Nothing in sanitizer
// builds, whose allocator counts every thread.
void limit_malloc_to_one_arena();

// The process's threads by kernel thread id. Comparing sets holds where counts mislead: a thread
// that has just been joined can still be listed for a moment (the join returns once it finished,
// before the kernel drops it), and an emulator or a sanitizer runtime runs threads of its own.
using ThreadIds = std::set<pid_t>;
ThreadIds thread_ids();
// The threads listed now that `before` did not list: those started since and still there.
ThreadIds threads_started_since(const ThreadIds &before);
// The number of threads the process had before main ran: the main thread, plus any that qemu-user
// or a sanitizer runtime started for itself.
std::size_t threads_at_start();

// Sends a descriptor (standard output or error) into a file until taken or until the guard ends;
// unlike gtest's capture, what was written can be read at any time, also while other threads are
// still writing. Captures nest: when a guard ends inside another guard of the same descriptor, what
// it caught goes on to the outer one, so a fixture that captures a whole test sees every line. When
// the test has failed, an outermost guard that ends untaken writes what it caught to the restored
// descriptor.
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
  bool nested_ = false;
  std::string path_;
};

// Splits text into lines without their line feeds; a last line without one is kept.
std::vector<std::string> lines_of(const std::string &text);
// How often `needle` occurs in `text`, occurrences not overlapping.
std::size_t count_of(const std::string &text, const std::string &needle);
// A file's whole content; empty when it cannot be read.
std::string read_file(const std::string &path);
// Waits until `done` holds for the file's whole content (empty while it does not exist); false at
// the deadline.
bool wait_for_file(const std::string &path, const std::function<bool(const std::string &)> &done,
                   std::chrono::milliseconds timeout = kDeadline);

// A fresh directory under the temporary directory, removed with everything in it at the end of
// the scope.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// The worker's progress lines on standard output for one whole connection, in order.
extern const std::vector<std::string> kConnectionProgress;
// The same for a connection whose camera leaves the bus while it streams: the loss line comes
// before the teardown's.
extern const std::vector<std::string> kLostConnectionProgress;
// The lines of a camera that leaves, is waited for, and comes back.
inline const std::string kCameraLostLine = "Camera disconnected";
inline const std::string kCameraBackLine = "Camera reconnected";
inline const std::string kCameraWaitLine = "Waiting for the camera";
// The progress lines of `out` (those above), in order, without anything else printed among them.
std::vector<std::string> progress_lines(const std::string &out);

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

// Frame recorders: libuvc frame callbacks (uvc_frame_callback_t) for the tests that stream. Each
// member of the family counts the frames and waits for them the same way, and is named for what it
// keeps besides the count. Recorders that the library's callback feeds are process-wide and never
// destroyed: libuvc's frame thread may still deliver while a test ends the process.
class FrameCount {
 public:
  std::size_t count() const;
  // Waits until `total` frames arrived in all.
  bool wait_for(std::size_t total, std::chrono::milliseconds timeout = kDeadline) const;

 protected:
  FrameCount() = default;
  ~FrameCount() = default;
  // Runs `keep` and counts the frame, under the recorder's lock.
  template <typename Keep>
  void record(Keep &&keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    keep();
    ++count_;
    changed_.notify_all();
  }
  mutable std::mutex mutex_;  // guards the count and what a recorder keeps
  mutable std::condition_variable changed_;
  std::size_t count_ = 0;
};

// Keeps nothing per frame, so that a long run's heap figures show only what the library holds.
class FrameCounter : public FrameCount {
 public:
  static FrameCounter &instance();
  static void callback(uvc_frame_t *frame, void *user);
};

// Keeps each frame's width and height and the user pointer it came with.
class FrameSizeRecorder : public FrameCount {
 public:
  static FrameSizeRecorder &instance();
  static void callback(uvc_frame_t *frame, void *user);
  std::vector<void *> user_pointers() const;
  std::vector<std::pair<uint32_t, uint32_t>> sizes() const;

 private:
  std::vector<void *> users_;
  std::vector<std::pair<uint32_t, uint32_t>> sizes_;
};

// A frame as libuvc delivered it, copied out of libuvc's buffer.
struct CopiedFrame {
  std::vector<std::uint8_t> data;
  std::uint32_t width;
  std::uint32_t height;
  uvc_frame_format format;
  std::uint32_t sequence;
};

// Keeps a copy of every frame. Streams started on libuvc directly pass the recorder itself as the
// callback's user pointer.
class FrameCopyRecorder : public FrameCount {
 public:
  static void callback(uvc_frame_t *frame, void *self);
  std::vector<CopiedFrame> frames() const;

 private:
  std::vector<CopiedFrame> frames_;
};

// Fails the test unless libuvc left nothing behind in the virtual camera: no live context, open
// handle, transfer, extra device reference or claimed interface.
void expect_nothing_held();

}  // namespace tarqen_test
