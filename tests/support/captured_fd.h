#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "deadline.h"

namespace tarqen_test {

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
  bool wait_for(const std::string &needle, std::size_t times = 1, std::chrono::milliseconds timeout = kDeadline) const;
  // Restores the descriptor and returns what was written.
  std::string take();

 private:
  void restore();

  int fd_;
  int saved_ = -1;
  bool nested_ = false;
  std::string path_;
};

}  // namespace tarqen_test
