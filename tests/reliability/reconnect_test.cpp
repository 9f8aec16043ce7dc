// Reconnecting: with quorva_setReconnect(true) a camera that leaves is waited for and streams again
// when it is back, and a camera absent at the start is waited for the same way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "camera_test.h"
#include "deadline.h"
#include "event_recorder.h"
#include "frame_recorders.h"
#include "progress_lines.h"
#include "tarqen_cam.h"
#include "tarqen_vcam.h"
#include "text.h"

namespace tarqen_test {
namespace {

std::size_t lines_equal(const std::string &wanted) {
  std::size_t n = 0;
  for (const std::string &line : tarqen_vcam::transcript()) n += line == wanted;
  return n;
}

class Reconnect : public CameraTest {
 protected:
  void SetUp() override {
    CameraTest::SetUp();
    quorva_setReconnect(true);
  }
  void TearDown() override {
    CameraTest::TearDown();
    quorva_setReconnect(false);
  }
  // Waits until the worker has given the lost connection up and waits for the camera in a new
  // context: its second "UVC initialized".
  bool wait_waiting(std::size_t connections = 1) { return out().wait_for("UVC initialized\n", connections + 1); }
};

// The lines of a connection that ends with its camera waited for again.
const std::vector<std::string> kLostThenBack = {"UVC initialized", "Device found",    "Device opened", "Streaming...",
                                                kCameraLostLine,   "Done streaming.", "Device closed", "UVC exited",
                                                "UVC initialized", "Device found",    "Device opened", "Streaming...",
                                                kCameraBackLine,   "Done streaming.", "Device closed", "UVC exited"};

// Catches a worker that ends (or hangs) after the loss instead of waiting, a return that is not
// noticed or not reported (line, event), a reconnection that forgets the stream settings, events
// out of order or with the connection state wrong, and a camera left held after the final stop.
TEST_F(Reconnect, CameraThatComesBackStreamsAgainWithTheSameSettings) {
  quorva_setStreamFormat(UVC_FRAME_FORMAT_MJPEG, 640, 480, 15);
  start(FrameCounter::callback);
  ASSERT_TRUE(FrameCounter::instance().wait_for(1));
  ASSERT_TRUE(EventRecorder::instance().wait_for_events(4));
  tarqen_vcam::unplug();
  ASSERT_TRUE(ConnectionEvents::instance().wait_for(1)) << "the loss was not reported";
  ASSERT_TRUE(wait_waiting()) << stdout_text();
  EXPECT_FALSE(quorva_waitStreammingEnded(0)) << "the worker ended instead of waiting";
  EXPECT_FALSE(quorva_cameraConnected());

  tarqen_vcam::clear_transcript();
  tarqen_vcam::replug();
  ASSERT_TRUE(ConnectionEvents::instance().wait_for(2)) << "the return was not reported";
  EXPECT_TRUE(quorva_cameraConnected());
  EXPECT_EQ(lines_equal("stream start MJPEG 640x480 15"), 1u) << "not the settings asked for";
  const std::size_t frames = FrameCounter::instance().count();
  EXPECT_TRUE(FrameCounter::instance().wait_for(frames + 3)) << "no frames after the return";
  // The status poll runs again: the report the camera gives now raises nothing new, but it is asked.
  EXPECT_TRUE(
      wait_until([] { return lines_equal("ctrl 21 01 0e00 0600 16 010f0000000000000000000000000000 16") >= 1; }));

  ASSERT_TRUE(stop_and_wait());
  EXPECT_EQ(progress_lines(stdout_text()), kLostThenBack);
  EXPECT_EQ(ConnectionEvents::instance().seen(),
            (std::vector<ConnectionEvents::Seen>{{QUORVA_CAMERA_LOST, false}, {QUORVA_CAMERA_BACK, true}}));
}

// Catches a stop that does not end the wait for the camera (the program then hangs on its way
// out), and a wait that ends with an error report or a leftover context.
TEST_F(Reconnect, StopEndsTheWaitForTheCamera) {
  start(FrameCounter::callback);
  ASSERT_TRUE(FrameCounter::instance().wait_for(1));
  tarqen_vcam::unplug();
  ASSERT_TRUE(wait_waiting()) << stdout_text();
  ASSERT_TRUE(stop_and_wait()) << "the stop did not end the wait";
  std::vector<std::string> lines = kLostConnectionProgress;
  lines.insert(lines.end(), {"UVC initialized", "UVC exited"});
  EXPECT_EQ(progress_lines(stdout_text()), lines);
  EXPECT_EQ(stderr_text().find("uvc_find_device"), std::string::npos) << stderr_text();
  tarqen_vcam::replug();
}

// Stops the stream from the worker's own thread as the context after the lost connection begins,
// before that context first looks for the camera.
std::atomic<int> contexts_begun{0};
void stop_as_the_second_context_begins(const char *line) {
  if (std::strcmp(line, "UVC initialized") == 0 && ++contexts_begun == 2) quorva_stopStreamming();
}

// Catches a stop that comes after the camera was lost but before the worker starts waiting for it,
// reported as a failed search ("uvc_find_device: No such device"): with reconnecting on an absent
// camera is no failure, whether a stop ends the wait or comes just before it (a test machine under
// load stopped there now and then).
TEST_F(Reconnect, StopBeforeTheWaitBeginsIsNoFailure) {
  quorva_setProgressCallback(stop_as_the_second_context_begins);
  start(FrameCounter::callback);
  ASSERT_TRUE(FrameCounter::instance().wait_for(1));
  tarqen_vcam::unplug();
  const bool ended = quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count()));
  quorva_setProgressCallback(nullptr);
  ASSERT_TRUE(ended) << "the stop did not end the worker";
  EXPECT_EQ(contexts_begun.load(), 2);
  EXPECT_EQ(stderr_text().find("uvc_find_device"), std::string::npos) << stderr_text();
  tarqen_vcam::replug();
}

// Catches a start without a camera that fails ("uvc_find_device") although reconnecting was asked
// for, a camera that appears later and is not picked up, and a first connection taken for a return.
TEST_F(Reconnect, CameraAbsentAtTheStartIsWaitedFor) {
  auto absent = std::make_unique<tarqen_vcam::ScopedKnob>("TARQEN_VCAM_PRESENT", "0");
  start(FrameCounter::callback);
  ASSERT_TRUE(out().wait_for(kCameraWaitLine + "\n")) << stdout_text();
  EXPECT_FALSE(quorva_waitStreammingStarted(0));
  absent.reset();
  EXPECT_TRUE(quorva_waitStreammingStarted(static_cast<uint32_t>(kDeadline.count())));
  EXPECT_TRUE(FrameCounter::instance().wait_for(3)) << "no frames once the camera appeared";
  ASSERT_TRUE(stop_and_wait());
  std::vector<std::string> lines = kConnectionProgress;
  lines.insert(lines.begin() + 1, kCameraWaitLine);
  EXPECT_EQ(progress_lines(stdout_text()), lines);
  EXPECT_EQ(stderr_text().find("uvc_find_device"), std::string::npos) << stderr_text();
  EXPECT_EQ(ConnectionEvents::instance().seen(), std::vector<ConnectionEvents::Seen>{});
}

// Catches a camera that leaves while its connection is being opened again after a return and is
// reported twice, or ends the worker, instead of being waited for once more.
TEST_F(Reconnect, CameraThatLeavesAgainIsWaitedForAgain) {
  start(FrameCounter::callback);
  ASSERT_TRUE(FrameCounter::instance().wait_for(1));
  for (std::size_t round = 1; round <= 3; ++round) {
    tarqen_vcam::unplug();
    ASSERT_TRUE(wait_waiting(round)) << "round " << round << "\n" << stdout_text();
    tarqen_vcam::replug();
    ASSERT_TRUE(ConnectionEvents::instance().wait_for(2 * round)) << "round " << round;
    const std::size_t frames = FrameCounter::instance().count();
    ASSERT_TRUE(FrameCounter::instance().wait_for(frames + 1)) << "round " << round;
  }
  ASSERT_TRUE(stop_and_wait());
  const std::vector<ConnectionEvents::Seen> seen = ConnectionEvents::instance().seen();
  ASSERT_EQ(seen.size(), 6u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].event, i % 2 == 0 ? QUORVA_CAMERA_LOST : QUORVA_CAMERA_BACK) << "event " << i;
  }
  EXPECT_EQ(count_of(stdout_text(), kCameraLostLine + "\n"), 3u);
  EXPECT_EQ(count_of(stdout_text(), kCameraBackLine + "\n"), 3u);
}

}  // namespace
}  // namespace tarqen_test
