// Starting from inside the library's callbacks, and what the waits say around a stop.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>

#include "camera_fixture.h"
#include "captured_fd.h"
#include "deadline.h"
#include "frame_recorders.h"
#include "text.h"

namespace tarqen_test {
namespace {

const char kRefusal[] = "quorva_startStreamming: cannot start from a frame, status or progress callback; not started";

// One start per run, from whichever callback the case installs.
std::atomic<bool> started_from_callback{false};

void start_once() {
  if (started_from_callback.exchange(true)) return;
  quorva_startStreamming(FrameSizeRecorder::callback);
  EXPECT_FALSE(quorva_waitStreammingEnded(0)) << "a wait for the worker from its own callback";
}

void start_from_frame(uvc_frame_t *, void *) { start_once(); }
void start_from_status(const char *, int16_t) { start_once(); }
void start_on_uvc_exited(const char *line) {
  if (std::strcmp(line, "UVC exited") == 0) start_once();
}

struct CallbackCase {
  const char *name;
  std::function<void()> install;  // sets the callbacks and starts the connection
  bool stop_first;                // the start is tried while the connection closes
};

std::ostream &operator<<(std::ostream &os, const CallbackCase &c) { return os << c.name; }

class StartFromCallbackTest : public CameraTest, public ::testing::WithParamInterface<CallbackCase> {};

// Catches a start from a callback that waits for the worker it runs on (or that waits for it) and
// refuses only after the previous connection's five seconds, one that launches a second worker,
// and a refusal that does not say why.
TEST_P(StartFromCallbackTest, IsRefusedAtOnce) {
  CapturedFd err(STDERR_FILENO);
  CapturedFd out(STDOUT_FILENO);
  GetParam().install();
  ASSERT_TRUE(quorva_waitStreammingStarted(static_cast<uint32_t>(kDeadline.count())));
  if (GetParam().stop_first) quorva_stopStreamming();
  ASSERT_TRUE(wait_until([] { return started_from_callback.load(); })) << "the callback never ran";
  finish();
  const std::vector<std::string> lines = lines_of(err.take());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kRefusal), 1) << ::testing::PrintToString(lines);
  const std::vector<std::string> transcript = tarqen_vcam::transcript();
  EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "stream start MJPEG 800x600 30"), 1)
      << "a second connection was started";
  EXPECT_FALSE(quorva_waitStreammingStarted(0));
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, StartFromCallbackTest,
    ::testing::Values(CallbackCase{"Frame", [] { quorva_startStreamming(start_from_frame); }, false},
                      CallbackCase{"Status",
                                   [] {
                                     quorva_setStatusCallback(start_from_status);
                                     quorva_startStreamming(FrameSizeRecorder::callback);
                                   },
                                   false},
                      CallbackCase{"ProgressOnUvcExited",
                                   [] {
                                     quorva_setProgressCallback(start_on_uvc_exited);
                                     quorva_startStreamming(FrameSizeRecorder::callback);
                                   },
                                   true}),
    [](const ::testing::TestParamInfo<CallbackCase> &info) { return std::string(info.param.name); });

using WaitAfterStopTest = CameraTest;

// Catches a wait that calls a connection that streamed and was asked to stop a failure (the
// closing state after a stream taken for the closing state after a failed open).
TEST_F(WaitAfterStopTest, TrueWhileAStreamedConnectionCloses) {
  start();
  ASSERT_TRUE(quorva_waitStreammingStarted(static_cast<uint32_t>(kDeadline.count())));
  quorva_stopStreamming();
  EXPECT_TRUE(quorva_waitStreammingStarted(0)) << "just after the stop";
  ASSERT_TRUE(tarqen_vcam::wait_for_line("stream stop", kDeadline)) << "the stream was never stopped";
  EXPECT_TRUE(quorva_waitStreammingStarted(0)) << "the closing connection had streamed";
  ASSERT_TRUE(wait_until([] { return devh.load() == nullptr; })) << "the handle was never retired";
  EXPECT_TRUE(quorva_waitStreammingStarted(0)) << "the closed connection had streamed";
  finish();
  EXPECT_FALSE(quorva_waitStreammingStarted(0)) << "after the worker was reclaimed";
}

}  // namespace
}  // namespace tarqen_test
