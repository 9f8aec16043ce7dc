// The camera's loss met at the very moment it leaves the bus: the request right after the unplug
// answers "no device" while the stream's transfers still wait for their NO_DEVICE completions, and
// the worker stops the stream at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "camera_test.h"
#include "frame_recorders.h"
#include "tarqen_cam.h"
#include "tarqen_vcam.h"

namespace tarqen_test {
namespace {

#if defined(__arm__)
constexpr int kLosses = 50;
#else
constexpr int kLosses = 500;
#endif

// Brings the camera back inside the loss's report, so that each loss costs no wait.
void back_at_once(QuorvaConnectionEvent event) {
  ConnectionEvents::callback(event);
  if (event == QUORVA_CAMERA_LOST) tarqen_vcam::replug();
}

using LossAtTheUnplug = CameraTest;

// Catches a stream stopped before libusb delivered every transfer's completion: libuvc 0.0.6 frees
// each transfer whose cancel answers NO_DEVICE, which the event thread may then still call back
// (AddressSanitizer: a use after free; ThreadSanitizer: the free racing the callback), or which
// libusb completes later (a hang in the stop or a crash in the next event round). Also a loss or
// return not reported in turn, and anything of the camera's left behind.
TEST_F(LossAtTheUnplug, StreamStopsOnlyOnceEveryCompletionWasDelivered) {
  quorva_setReconnect(true);
  quorva_setConnectionCallback(back_at_once);
  start(FrameCounter::callback);
  ASSERT_TRUE(FrameCounter::instance().wait_for(1));
  for (int i = 0; i < kLosses; ++i) {
    const std::size_t frames = FrameCounter::instance().count();
    // The camera leaves right after this request, on this thread; the next one meets the loss.
    tarqen_vcam::unplug_after_line("ctrl a1 81 0200 0300");
    int16_t brightness = 0;
    quorva_getBrightness(&brightness, QUORVA_QUERY_CURRENT);
    quorva_getBrightness(&brightness, QUORVA_QUERY_CURRENT);
    ASSERT_TRUE(ConnectionEvents::instance().wait_for(2u * i + 2)) << "loss " << i << "\n" << stdout_text();
    ASSERT_TRUE(FrameCounter::instance().wait_for(frames + 1)) << "loss " << i << "\n" << stdout_text();
  }
  ASSERT_TRUE(stop_and_wait());
  const std::vector<ConnectionEvents::Seen> seen = ConnectionEvents::instance().seen();
  ASSERT_EQ(seen.size(), 2u * kLosses);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].event, i % 2 == 0 ? QUORVA_CAMERA_LOST : QUORVA_CAMERA_BACK) << i;
  }
  quorva_setConnectionCallback(ConnectionEvents::callback);
  quorva_setReconnect(false);
}

}  // namespace
}  // namespace tarqen_test
