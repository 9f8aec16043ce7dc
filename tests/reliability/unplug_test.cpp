// The camera leaving the bus while it streams: the library keeps working or stops cleanly, and a
// camera that comes back streams again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "camera_test.h"
#include "tarqen_cam_internal.h"
#include "tarqen_vcam.h"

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

// Catches a worker that crashes or hangs when the camera vanishes (libuvc then sees every transfer
// complete with NO_DEVICE and every request fail), status queries that turn the failure into
// events or stale output, a stop that no longer ends the worker or loses its messages, resources
// left in the camera, and a library that cannot connect again once the camera is back.
TEST_P(UnplugWhileStreaming, WorkerStopsCleanlyAndAReplugStreamsAgain) {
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

  // The worker's own poll meets the empty bus at least once before the test queries.
  ASSERT_TRUE(wait_until([] { return lines_equal(kFailedStatusRequest) >= 1; }));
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
  EXPECT_EQ(EventRecorder::instance().events(), before) << "a failed status query raised events";

  ASSERT_TRUE(stop_and_wait()) << "the worker never ended after the unplug";
  EXPECT_EQ(lines_of(stdout_text()), kConnectionProgress);
  EXPECT_EQ(EventRecorder::instance().events(), before);

  fault.reset();
  tarqen_vcam::replug();
  tarqen_vcam::clear_transcript();
  const std::size_t frames = FrameCounter::instance().count();
  quorva_startStreamming(FrameCounter::callback);
  ASSERT_TRUE(tarqen_vcam::wait_for_line("stream start MJPEG 800x600 30", kDeadline));
  EXPECT_TRUE(FrameCounter::instance().wait_for(frames + 3)) << "no frames after the replug";
  ASSERT_TRUE(stop_and_wait());
  std::vector<std::string> twice = kConnectionProgress;
  twice.insert(twice.end(), kConnectionProgress.begin(), kConnectionProgress.end());
  EXPECT_EQ(lines_of(stdout_text()), twice);
}

INSTANTIATE_TEST_SUITE_P(Ways, UnplugWhileStreaming,
                         ::testing::Values(UnplugWay{"TestInterface", false}, UnplugWay{"FaultKnob", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarqen_test
