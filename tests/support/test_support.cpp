#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tarqen_vcam.h"

namespace tarqen_test {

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

CapturedFd::CapturedFd(int fd) : fd_(fd) {
  char path[] = "/tmp/tarqen_test_XXXXXX";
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
  if (saved_ < 0) return;
  // gtest reports failures on standard output too, so on failure what went to the file is shown.
  const std::string captured = ::testing::Test::HasFailure() ? text() : std::string();
  restore();
  if (!captured.empty()) {
    const std::string shown =
        "--- captured from descriptor " + std::to_string(fd_) + ":\n" + captured + "---\n";
    if (write(fd_, shown.data(), shown.size()) < 0) std::perror("write");
  }
}

std::string CapturedFd::text() const {
  if (saved_ < 0) return {};
  std::fflush(nullptr);
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool CapturedFd::wait_for(const std::string &needle, std::size_t times,
                          std::chrono::milliseconds timeout) const {
  return wait_until([&] { return count_of(text(), needle) >= times; }, timeout);
}

std::string CapturedFd::take() {
  const std::string written = text();
  restore();
  return written;
}

void CapturedFd::restore() {
  if (saved_ < 0) return;
  std::fflush(nullptr);
  dup2(saved_, fd_);
  close(saved_);
  saved_ = -1;
  unlink(path_.c_str());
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

// Never destroyed: a test may end the process while the worker still raises events, after static
// destructors have run.
EventRecorder &EventRecorder::instance() {
  static auto *recorder = new EventRecorder;
  return *recorder;
}

void EventRecorder::callback(const char *name, int16_t value) { instance().record(name, value); }

void EventRecorder::reset(bool park_worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
  owner_ = std::this_thread::get_id();
  park_worker_ = park_worker;
  parked_ = false;
  released_ = false;
  worker_tid_ = 0;
}

void EventRecorder::record(const char *name, int16_t value) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool on_worker = std::this_thread::get_id() != owner_;
  events_.push_back({name, value, on_worker});
  changed_.notify_all();
  if (!on_worker || !park_worker_ || parked_) return;
  parked_ = true;
  worker_tid_ = static_cast<pid_t>(syscall(SYS_gettid));
  changed_.notify_all();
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

pid_t EventRecorder::worker_tid() {
  std::lock_guard<std::mutex> lock(mutex_);
  return worker_tid_;
}

void EventRecorder::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

void expect_nothing_held() {
  const tarqen_vcam::Counters c = tarqen_vcam::counters();
  EXPECT_EQ(c.contexts, 0);
  EXPECT_EQ(c.open_handles, 0);
  EXPECT_EQ(c.live_transfers, 0);
  EXPECT_EQ(c.device_refs, 0);
  EXPECT_EQ(c.claimed_interfaces, 0);
}

}  // namespace tarqen_test
