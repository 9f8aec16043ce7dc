// The reliability tests' fixture. What they share with the other tests is in tests/support.
//
// Each test runs in a process of its own (gtest_discover_tests): the library's state is process-wide
// and never reset, so every test starts from a fresh process's caches.
#pragma once

#include <libuvc/libuvc.h>

#include <memory>

#include "nothing_left_behind.h"
#include "tarqen_cam.h"
#include "test_support.h"

namespace tarqen_test {

// Asks the worker to stop and waits, bounded, until it ended.
bool stop_and_wait();

// The set-up every reliability test repeated: standard output and error captured for the whole
// test, the event recorder reset and registered as the status callback. start() starts streaming;
// TearDown lets a held worker go, stops, waits for the worker to end and then applies the rule that
// nothing is left behind.
class ReliabilityTest : public NothingLeftBehindTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts streaming to `frames`; with `hold_worker`, waits until the worker is held in the first
  // event of its first poll, so that every status query after it is the test's own.
  void start(uvc_frame_callback_t *frames, bool hold_worker = false);
  // What the test printed on standard output so far.
  std::string stdout_text() const { return out_->text(); }
  CapturedFd &out() { return *out_; }
  // Ends the capture of standard output and returns what the test printed.
  std::string take_stdout() { return out_->take(); }

 private:
  std::unique_ptr<CapturedFd> out_;
};

}  // namespace tarqen_test
