/*
 * Runs the library's streaming worker for one test and collects what it reports. SetUp registers
 * two process-wide recorders as callbacks, a start overload resets the event recorder and launches
 * the worker, and finish or TearDown stops it and waits for its end. The reset has to come before
 * the launch, since the recorder takes the resetting thread as the caller and can hold only a
 * different one.
 */
#include "camera_test.h"

#include <unistd.h>

#include "captured_fd.h"
#include "deadline.h"
#include "event_recorder.h"
#include "frame_recorders.h"
#include "tarqen_vcam.h"

namespace tarqen_test {

bool stop_and_wait() {
  quorva_stopStreamming();
  return quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count()));
}

namespace {

// The stop comes before the held worker is let go, so that it ends without another poll.
bool stop_release_and_wait() {
  quorva_stopStreamming();
  EventRecorder::instance().release();
  return quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count()));
}

}  // namespace

ConnectionEvents &ConnectionEvents::instance() {
  static auto *events = new ConnectionEvents;
  return *events;
}

// Asks the library for its state before taking the lock, so the recorder's mutex is not held
// during a call into the library.
void ConnectionEvents::callback(QuorvaConnectionEvent event) {
  ConnectionEvents &self = instance();
  const bool connected = quorva_cameraConnected();
  std::lock_guard<std::mutex> lock(self.mutex_);
  self.seen_.push_back({event, connected});
  self.changed_.notify_all();
}

std::vector<ConnectionEvents::Seen> ConnectionEvents::seen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

// Counts from the first event recorded, not from this call: with two events already seen, waiting
// for 2 returns at once.
bool ConnectionEvents::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
}

std::ostream &operator<<(std::ostream &os, const ConnectionEvents::Seen &s) {
  return os << (s.event == QUORVA_CAMERA_LOST   ? "LOST"
                : s.event == QUORVA_CAMERA_BACK ? "BACK"
                                                : "?")
            << (s.connected ? " (connected)" : " (not connected)");
}

void CameraTest::SetUp() {
  NothingLeftBehindTest::SetUp();
  out_ = std::make_unique<CapturedFd>(STDOUT_FILENO);
  tarqen_vcam::clear_transcript();
  EventRecorder::instance().reset(false);
  quorva_setStatusCallback(EventRecorder::callback);
  quorva_setConnectionCallback(ConnectionEvents::callback);
}

// Stops even when the test already called finish(). Standard output is restored before the base
// class runs its own TearDown.
void CameraTest::TearDown() {
  EXPECT_TRUE(stop_release_and_wait()) << "the worker did not end";
  out_.reset();
  NothingLeftBehindTest::TearDown();
}

// A failed ASSERT leaves only this helper, so the test body continues unless it checks for a fatal
// failure itself.
void CameraTest::start(uvc_frame_callback_t *frames, bool hold_worker) {
  EventRecorder::instance().reset(hold_worker);
  quorva_startStreamming(frames);
  if (hold_worker) {
    ASSERT_TRUE(EventRecorder::instance().wait_parked()) << "the poll raised no event";
  }
}

void CameraTest::start(const std::string &stream_line, bool park) {
  EventRecorder::instance().reset(park);
  quorva_setStatusCallback(EventRecorder::callback);
  quorva_startStreamming(FrameSizeRecorder::callback);
  ASSERT_TRUE(tarqen_vcam::wait_for_line(stream_line, kDeadline)) << "camera never streamed";
}

// The transcript is cleared last because start() waits for the stream line in it.
void CameraTest::start_parked() {
  start("stream start MJPEG 800x600 30", true);
  ASSERT_TRUE(EventRecorder::instance().wait_parked()) << "the poll raised no event";
  tarqen_vcam::clear_transcript();
}

void CameraTest::finish() { ASSERT_TRUE(stop_release_and_wait()) << "the worker did not end"; }

}  // namespace tarqen_test
