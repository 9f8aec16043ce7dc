// The camera leaving the bus while it streams, with reconnecting off: the loss is reported, the
// worker gives the camera back and ends, and a camera that comes back streams again on a new start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "camera_test.h"
#include "deadline.h"
#include "event_recorder.h"
#include "frame_recorders.h"
#include "progress_lines.h"
#include "tarqen_cam_internal.h"
#include "tarqen_vcam.h"
#include "text.h"

namespace tarqen_test {
namespace {

// The status request as the transcript shows it when the camera is gone.
const std::string kFailedStatusRequest = "ctrl 21 01 0e00 0600 16 010f0000000000000000000000000000 NO_DEVICE";

std::size_t lines_equal(const std::string &wanted) {
  std::size_t n = 0;
  for (const std::string &line : tarqen_vcam::transcript()) n += line == wanted;
  return n;
}

struct UnplugWay {
  const char *name;
  bool by_knob;  // the unplug=S fault, or the test interface's unplug()
};

std::ostream &operator<<(std::ostream &os, const UnplugWay &w) { return os << w.name; }

class UnplugWhileStreaming : public CameraTest, public ::testing::WithParamInterface<UnplugWay> {};

// Catches a worker that crashes, hangs or goes on querying a camera that vanished (libuvc then sees
// every transfer complete with NO_DEVICE and every request fail), a loss that is not reported (no
// line, no event), status queries that turn the failure into events or stale output, operations
// that still send requests to the camera once it is known gone, a teardown that loses its messages
// or leaves resources in the camera, and a library that cannot connect again once the camera is
// back.
TEST_P(UnplugWhileStreaming, WorkerEndsByItselfAndANewStartStreams) {
  std::unique_ptr<tarqen_vcam::ScopedKnob> fault;
  // Late enough that the first poll (a second after the stream starts) comes first even in a
  // sanitizer build on a loaded machine.
  if (GetParam().by_knob) fault = std::make_unique<tarqen_vcam::ScopedKnob>("TARQEN_VCAM_FAIL", "unplug=3");

  start(FrameCounter::callback);
  ASSERT_TRUE(FrameCounter::instance().wait_for(1));
  // The first poll settles the caches from the model's report: ev 7, focus 0, mode 1, 5000 K.
  ASSERT_TRUE(EventRecorder::instance().wait_for_events(4));
  if (!GetParam().by_knob) tarqen_vcam::unplug();
  ASSERT_TRUE(tarqen_vcam::wait_for_line("unplug", kDeadline));
  const std::vector<Event> before = EventRecorder::instance().events();

  // The worker's own poll meets the empty bus and ends the connection by itself, without a stop.
  ASSERT_TRUE(quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count())))
      << "the worker went on after the camera left";
  EXPECT_EQ(lines_equal(kFailedStatusRequest), 1u) << "the worker queried a camera it knew gone";
  EXPECT_EQ(ConnectionEvents::instance().seen(), (std::vector<ConnectionEvents::Seen>{{QUORVA_CAMERA_LOST, false}}));
  EXPECT_FALSE(quorva_cameraConnected());

  tarqen_vcam::clear_transcript();
  quorva_Retrieve_all_xu();
  int16_t ev = -100;
  quorva_getExposure(&ev, QUORVA_QUERY_CURRENT);
  EXPECT_EQ(ev, 7) << "the last value the camera reported";
  int16_t brightness = -100;
  quorva_getBrightness(&brightness, QUORVA_QUERY_CURRENT);
  EXPECT_EQ(brightness, -100) << "written from a failed request";
  uint8_t firmware[8];
  std::memset(firmware, 0xEE, sizeof firmware);
  quorva_getFirmwareVersion(firmware);
  EXPECT_EQ(std::vector<uint8_t>(firmware, firmware + 8), std::vector<uint8_t>(8, 0));
  quorva_setBrightness(5);
  EXPECT_EQ(tarqen_vcam::transcript(), std::vector<std::string>{}) << "requests sent with no connection";
  EXPECT_EQ(EventRecorder::instance().events(), before) << "a failed status query raised events";
  EXPECT_EQ(lines_of(stdout_text()), kLostConnectionProgress);

  fault.reset();
  tarqen_vcam::replug();
  tarqen_vcam::clear_transcript();
  const std::size_t frames = FrameCounter::instance().count();
  quorva_startStreamming(FrameCounter::callback);
  ASSERT_TRUE(tarqen_vcam::wait_for_line("stream start MJPEG 800x600 30", kDeadline));
  EXPECT_TRUE(FrameCounter::instance().wait_for(frames + 3)) << "no frames after the replug";
  ASSERT_TRUE(stop_and_wait());
  std::vector<std::string> both = kLostConnectionProgress;
  both.insert(both.end(), kConnectionProgress.begin(), kConnectionProgress.end());
  EXPECT_EQ(lines_of(stdout_text()), both);
  EXPECT_EQ(ConnectionEvents::instance().seen().size(), 1u) << "a new start is no return";
}

INSTANTIATE_TEST_SUITE_P(Ways, UnplugWhileStreaming,
                         ::testing::Values(UnplugWay{"TestInterface", false}, UnplugWay{"FaultKnob", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarqen_test
