#include "captured_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "text.h"

namespace tarqen_test {

namespace {

// How many guards hold each descriptor right now; guards may start on any thread.
std::mutex capture_mutex;
std::map<int, int> &capture_depth() {
  static auto *depth = new std::map<int, int>;
  return *depth;
}

}  // namespace

CapturedFd::CapturedFd(int fd) : fd_(fd) {
  {
    std::lock_guard<std::mutex> lock(capture_mutex);
    nested_ = capture_depth()[fd]++ > 0;
  }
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
  // gtest reports failures on standard output too, so on failure what went to the file is shown
  // (an inner guard's text reaches the outer one anyway).
  const std::string captured = ::testing::Test::HasFailure() && !nested_ ? text() : std::string();
  restore();
  if (!captured.empty()) {
    const std::string shown = "--- captured from descriptor " + std::to_string(fd_) + ":\n" + captured + "---\n";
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

bool CapturedFd::wait_for(const std::string &needle, std::size_t times, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return count_of(text(), needle) >= times; }, timeout);
}

std::string CapturedFd::take() {
  const std::string written = text();
  restore();
  return written;
}

void CapturedFd::restore() {
  if (saved_ < 0) return;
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

}  // namespace tarqen_test
