#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <ostream>
#include <sstream>

#include <libuvc/libuvc.h>

#include "tarqen_cam.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARQEN_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARQEN_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifdef TARQEN_SANITIZER_ALLOCATOR
// Part of every sanitizer runtime; GCC ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace tarqen_reliability {

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool stop_and_wait() {
  quorva_stopStreamming();
  return quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count()));
}

namespace {

std::size_t entries_in(const char *dir) {
  DIR *d = opendir(dir);
  if (d == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

std::size_t thread_count() { return entries_in("/proc/self/task"); }

// opendir holds one descriptor of its own while it counts.
std::size_t fd_count() { return entries_in("/proc/self/fd") - 1; }

std::size_t heap_in_use() {
#ifdef TARQEN_SANITIZER_ALLOCATOR
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

void limit_malloc_to_one_arena() {
#ifndef TARQEN_SANITIZER_ALLOCATOR
  mallopt(M_ARENA_MAX, 1);
#endif
}

CapturedFd::CapturedFd(int fd) : fd_(fd) {
  char path[] = "/tmp/tarqen_reliability_XXXXXX";
  const int file = mkstemp(path);
  if (file < 0) {
    std::perror("mkstemp");
    std::abort();
  }
  path_ = path;
  std::fflush(nullptr);
  saved_ = dup(fd_);
  dup2(file, fd_);
  close(file);
}

CapturedFd::~CapturedFd() {
  // gtest reports failures on standard output too, so on failure what went to the file is shown.
  const std::string captured = ::testing::Test::HasFailure() ? text() : std::string();
  std::fflush(nullptr);
  dup2(saved_, fd_);
  close(saved_);
  unlink(path_.c_str());
  if (!captured.empty()) {
    const std::string shown = "--- captured from descriptor " + std::to_string(fd_) + ":\n" + captured + "---\n";
    if (write(fd_, shown.data(), shown.size()) < 0) std::perror("write");
  }
}

std::string CapturedFd::text() const {
  std::fflush(nullptr);
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool CapturedFd::wait_for(const std::string &needle, std::size_t times, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return count_of(text(), needle) >= times; }, timeout);
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t count_of(const std::string &text, const std::string &needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::ostream &operator<<(std::ostream &os, const Event &e) {
  return os << e.name << "=" << e.value << (e.on_worker ? " (worker)" : " (caller)");
}

EventRecorder &EventRecorder::instance() {
  static EventRecorder recorder;
  return recorder;
}

void EventRecorder::callback(const char *name, int16_t value) {
  EventRecorder &r = instance();
  std::unique_lock<std::mutex> lock(r.mutex_);
  const bool on_worker = std::this_thread::get_id() != r.owner_;
  r.events_.push_back({name, value, on_worker});
  r.changed_.notify_all();
  if (on_worker && r.hold_worker_ && !r.held_) {
    r.held_ = true;
    r.changed_.wait(lock, [&r] { return r.released_; });
  }
}

void EventRecorder::reset(bool hold_worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  owner_ = std::this_thread::get_id();
  events_.clear();
  hold_worker_ = hold_worker;
  held_ = false;
  released_ = false;
}

std::vector<Event> EventRecorder::events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

bool EventRecorder::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

bool EventRecorder::wait_held(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_; });
}

void EventRecorder::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

namespace {
std::atomic<std::size_t> frames_seen{0};
}

void FrameCounter::callback(uvc_frame_t *, void *) { ++frames_seen; }
std::size_t FrameCounter::count() { return frames_seen.load(); }
bool FrameCounter::wait_for(std::size_t total, std::chrono::milliseconds timeout) {
  return wait_until([total] { return frames_seen.load() >= total; }, timeout);
}

}  // namespace tarqen_reliability
