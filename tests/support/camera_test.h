// The fixture of every test that runs the library's connection on the virtual camera, in this
// process: the library's tests and the reliability tests alike.
//
// Each test runs in a process of its own (gtest_discover_tests): the library's state is process-wide
// and never reset, so every test starts from a fresh process's caches.
#pragma once

#include <libuvc/libuvc.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "captured_fd.h"
#include "deadline.h"
#include "nothing_left_behind.h"
#include "tarqen_cam.h"

namespace tarqen_test {

// Asks the worker to stop and waits, bounded, until it ended.
bool stop_and_wait();

// Records the connection events (quorva_setConnectionCallback), with whether the camera counted as
// connected when each arrived. Process-wide and never destroyed: the worker may deliver while a test
// ends the process.
class ConnectionEvents {
 public:
  struct Seen {
    QuorvaConnectionEvent event;
    bool connected;  // quorva_cameraConnected() inside the callback
    bool operator==(const Seen &o) const { return event == o.event && connected == o.connected; }
  };
  static ConnectionEvents &instance();
  static void callback(QuorvaConnectionEvent event);
  std::vector<Seen> seen();
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = kDeadline);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};
std::ostream &operator<<(std::ostream &os, const ConnectionEvents::Seen &s);

// SetUp captures standard output for the whole test, clears the transcript, and resets the event
// recorder and registers it as the status callback, and the connection event recorder as the
// connection callback; nothing is started. TearDown lets a held worker
// go, stops, waits for the worker to end, so no test leaks a worker into the process exit, and then
// applies the rule that nothing is left behind.
class CameraTest : public NothingLeftBehindTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts streaming to `frames`; with `hold_worker`, waits until the worker is held in the first
  // event of its first poll, so that every status query after it is the test's own.
  void start(uvc_frame_callback_t *frames, bool hold_worker = false);
  // Starts streaming to the frame size recorder and waits until the camera sends `stream_line`;
  // with `park`, the worker is held in its first poll event once it raises one.
  void start(const std::string &stream_line = "stream start MJPEG 800x600 30", bool park = false);
  // start() plus waiting until the worker is held in its first poll event; clears the transcript
  // afterwards.
  void start_parked();
  // Stops, lets a held worker go and waits for the worker to end.
  void finish();

  // What the test printed on standard output so far.
  std::string stdout_text() const { return out_->text(); }
  CapturedFd &out() { return *out_; }
  // Ends the capture of standard output and returns what the test printed.
  std::string take_stdout() { return out_->take(); }

 private:
  std::unique_ptr<CapturedFd> out_;
};

}  // namespace tarqen_test
