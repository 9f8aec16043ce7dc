/*
 * Captures standard output before a test can start the worker, and drops the capture only after
 * waiting for the worker's end.
 */
#include "support.h"

#include <unistd.h>

namespace tarqen_test {

bool stop_and_wait() {
  quorva_stopStreamming();
  return quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count()));
}

void ReliabilityTest::SetUp() {
  NothingLeftBehindTest::SetUp();
  out_ = std::make_unique<CapturedFd>(STDOUT_FILENO);
  EventRecorder::instance().reset(false);
  quorva_setStatusCallback(EventRecorder::callback);
}

// Arms the hold before streaming starts, so the first event cannot slip past it.
void ReliabilityTest::start(uvc_frame_callback_t *frames, bool hold_worker) {
  EventRecorder::instance().reset(hold_worker);
  quorva_startStreamming(frames);
  if (hold_worker) {
    ASSERT_TRUE(EventRecorder::instance().wait_parked()) << "the poll raised no event";
  }
}

// Releases first, since a worker still held in its callback could not end within the wait.
void ReliabilityTest::TearDown() {
  EventRecorder::instance().release();
  EXPECT_TRUE(stop_and_wait()) << "the worker did not end";
  out_.reset();
  NothingLeftBehindTest::TearDown();
}

}  // namespace tarqen_test
