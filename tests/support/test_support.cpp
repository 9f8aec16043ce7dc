/*
 * Implements helpers the tests share: process figures, captured descriptors, text and file
 * reading, scratch directories, and recorders for events and frames. A CapturedFd points a
 * descriptor at a temporary file, reads it back through text(), and puts the original back in
 * take() or its destructor. The recorders store what callbacks deliver under a mutex, while tests
 * wait on a condition variable and copy the results out. EventRecorder can also hold a delivering
 * thread; after reset(true), a test has to call release() to let that thread go on.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#ifdef TARQEN_SANITIZER_ALLOCATOR
// Part of every sanitizer runtime; GCC ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace tarqen_test {

namespace {

std::size_t entries_in(const char *dir) {
  DIR *d = opendir(dir);
  if (d == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent *e = readdir(d)) {
    // The entries "." and ".." are neither threads nor descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

std::size_t thread_count() { return entries_in("/proc/self/task"); }

ThreadIds thread_ids() {
  ThreadIds ids;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return ids;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  closedir(d);
  return ids;
}

ThreadIds threads_started_since(const ThreadIds &before) {
  ThreadIds started;
  for (pid_t id : thread_ids()) {
    // A kernel thread id can be reused, so a new thread that got an id from `before` is not
    // reported.
    if (before.count(id) == 0) started.insert(id);
  }
  return started;
}

namespace {
// Runs before main, so it sees only threads that exist by static initialisation.
const std::size_t g_threads_at_start = thread_count();
}  // namespace

std::size_t threads_at_start() { return g_threads_at_start; }

// opendir holds one descriptor of its own while it counts.
std::size_t fd_count() { return entries_in("/proc/self/fd") - 1; }

std::size_t heap_in_use() {
#ifdef TARQEN_SANITIZER_ALLOCATOR
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  // uordblks counts bytes handed out from the arena, hblkhd those in separately mapped blocks; a
  // large buffer may be only in the second.
  return info.uordblks + info.hblkhd;
#endif
}

void limit_malloc_to_one_arena() {
#ifndef TARQEN_SANITIZER_ALLOCATOR
  mallopt(M_ARENA_MAX, 1);
#endif
}

namespace {

// How many guards hold each descriptor right now; guards may start on any thread.
std::mutex capture_mutex;
// Callers hold capture_mutex. The map is never destroyed, so a guard that ends during process exit
// can still use it.
std::map<int, int> &capture_depth() {
  static auto *depth = new std::map<int, int>;
  return *depth;
}

}  // namespace

CapturedFd::CapturedFd(int fd) : fd_(fd) {
  {
    std::lock_guard<std::mutex> lock(capture_mutex);
    // The first guard on a descriptor finds 0 and is not nested; a second one started meanwhile
    // finds 1 and is.
    nested_ = capture_depth()[fd]++ > 0;
  }
  char path[] = "/tmp/tarqen_test_XXXXXX";
  const int file = mkstemp(path);
  if (file < 0) {
    std::perror("mkstemp");
    std::abort();
  }
  path_ = path;
  // Text still in stdio buffers was printed before the capture, so it must go to the original
  // target first.
  std::fflush(nullptr);
  // saved_ keeps the original target open while fd_ refers to the file. It also serves as the
  // state: below zero means already restored.
  saved_ = dup(fd_);
  dup2(file, fd_);
  close(file);
}

CapturedFd::~CapturedFd() {
  if (saved_ < 0) return;
  // gtest reports failures on standard output too, so on failure what went to the file is shown
  // (an inner guard's text reaches the outer one anyway).
  const std::string captured = ::testing::Test::HasFailure() && !nested_ ? text() : std::string();
  // The text had to be read before this, because restore() removes the file and text() then
  // returns nothing.
  restore();
  if (!captured.empty()) {
    const std::string shown =
        "--- captured from descriptor " + std::to_string(fd_) + ":\n" + captured + "---\n";
    if (write(fd_, shown.data(), shown.size()) < 0) std::perror("write");
  }
}

std::string CapturedFd::text() const {
  if (saved_ < 0) return {};
  // Without the flush, text printed through stdio could still sit in its buffer and be missed
  // here.
  std::fflush(nullptr);
  // Opening the file by its path gives the reader its own offset, so the position for captured
  // writes does not move.
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool CapturedFd::wait_for(const std::string &needle, std::size_t times,
                          std::chrono::milliseconds timeout) const {
  // Each look counts from the start of the capture, so text that arrived before the call counts
  // too.
  return wait_until([&] { return count_of(text(), needle) >= times; }, timeout);
}

std::string CapturedFd::take() {
  const std::string written = text();
  restore();
  return written;
}

void CapturedFd::restore() {
  if (saved_ < 0) return;
  // Must run while saved_ is still valid. For a nested guard this text is written to the outer
  // capture below, once fd_ points there again.
  const std::string caught = nested_ ? text() : std::string();
  std::fflush(nullptr);
  dup2(saved_, fd_);
  close(saved_);
  saved_ = -1;
  unlink(path_.c_str());
  if (!caught.empty() && write(fd_, caught.data(), caught.size()) < 0) std::perror("write");
  std::lock_guard<std::mutex> lock(capture_mutex);
  --capture_depth()[fd_];
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line, but blank lines inside stay: "a\n\nb\n" gives "a", "" and
  // "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened reads as empty, so wait_for_file() may begin before the file
  // exists.
  text << in.rdbuf();
  return text.str();
}

bool wait_for_file(const std::string &path, const std::function<bool(const std::string &)> &done,
                   std::chrono::milliseconds timeout) {
  // A file gives no signal when it grows; look again shortly.
  return wait_until([&] { return done(read_file(path)); }, timeout);
}

ScratchDir::ScratchDir() {
  std::string dir = (std::filesystem::temp_directory_path() / "tarqen_test_XXXXXX").string();
  // mkdtemp replaces the X's in `dir` itself, so the path is stored only after the call.
  if (mkdtemp(dir.data()) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  path_ = dir;
}

ScratchDir::~ScratchDir() {
  // Takes the error that remove_all would otherwise throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

const std::vector<std::string> kConnectionProgress = {
    "UVC initialized", "Device found", "Device opened", "Streaming...",
    "Done streaming.", "Device closed", "UVC exited"};

const std::vector<std::string> kLostConnectionProgress = {
    "UVC initialized", "Device found", "Device opened", "Streaming...", kCameraLostLine,
    "Done streaming.", "Device closed", "UVC exited"};

std::vector<std::string> progress_lines(const std::string &out) {
  std::vector<std::string> lines;
  for (const std::string &line : lines_of(out)) {
    // Lines are compared whole. The lost, back and wait lines are tested separately because
    // kConnectionProgress does not contain them.
    if (std::find(kConnectionProgress.begin(), kConnectionProgress.end(), line) != kConnectionProgress.end() ||
        line == kCameraLostLine || line == kCameraBackLine || line == kCameraWaitLine) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::size_t count_of(const std::string &text, const std::string &needle) {
  std::size_t n = 0;
  // Matches do not overlap: "aa" is found once in "aaa". The needle must not be empty, or the
  // search position would not advance.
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

// The calling thread becomes the owner, and events from any other thread count as the worker's. A
// held thread must have left record() before this is called, since clearing released_ would keep
// it waiting.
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
  // The owner is never held, as it would then be waiting for its own release(). parked_ stays true
  // after a release, so at most one event is held per reset.
  if (!on_worker || !park_worker_ || parked_) return;
  parked_ = true;
  changed_.notify_all();
  // Waiting gives up the mutex, so events(), release() and records from other threads still get
  // through.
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
  // Also true when the thread was held and released before this call, because only reset() clears
  // parked_.
  return changed_.wait_for(lock, timeout, [this] { return parked_; });
}

void EventRecorder::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

std::size_t FrameCount::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

bool FrameCount::wait_for(std::size_t total, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The total runs from the recorder's construction. To wait for new frames on a shared recorder,
  // add them to an earlier count(): after 30, five more means 35.
  return changed_.wait_for(lock, timeout, [&] { return count_ >= total; });
}

FrameCounter &FrameCounter::instance() {
  static auto *recorder = new FrameCounter;
  return *recorder;
}

void FrameCounter::callback(uvc_frame_t *, void *) {
  // The empty lambda keeps nothing; record() still counts the frame and wakes the waiters.
  instance().record([] {});
}

FrameSizeRecorder &FrameSizeRecorder::instance() {
  static auto *recorder = new FrameSizeRecorder;
  return *recorder;
}

void FrameSizeRecorder::callback(uvc_frame_t *frame, void *user) {
  FrameSizeRecorder &self = instance();
  // Both lists grow under one lock, so the same index in each refers to the same frame.
  self.record([&] {
    self.users_.push_back(user);
    self.sizes_.emplace_back(frame->width, frame->height);
  });
}

std::vector<void *> FrameSizeRecorder::user_pointers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return users_;
}

std::vector<std::pair<uint32_t, uint32_t>> FrameSizeRecorder::sizes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sizes_;
}

void FrameCopyRecorder::callback(uvc_frame_t *frame, void *self) {
  auto *recorder = static_cast<FrameCopyRecorder *>(self);
  const auto *bytes = static_cast<const std::uint8_t *>(frame->data);
  // The copy has to be made during the callback, as libuvc reuses the frame's buffer afterwards.
  // Making it outside the lock keeps readers from waiting on it.
  CopiedFrame copy{std::vector<std::uint8_t>(bytes, bytes + frame->data_bytes), frame->width, frame->height,
                   frame->frame_format, frame->sequence};
  recorder->record([&] { recorder->frames_.push_back(std::move(copy)); });
}

std::vector<CopiedFrame> FrameCopyRecorder::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

}  // namespace tarqen_test
