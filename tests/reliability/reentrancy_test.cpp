// Re-entrancy with both callbacks busy at once: the status callback on the worker's poll and the
// frame callback on libuvc's thread both call back into the library while the other runs. (Each
// callback alone, and the frame callback across a stop, are covered by the library's own tests.)
#include <gtest/gtest.h>

#include <atomic>

#include "camera_test.h"
#include "deadline.h"
#include "event_recorder.h"
#include "tarqen_cam_internal.h"
#include "tarqen_vcam.h"

namespace tarqen_test {
namespace {

std::atomic<int> status_calls{0};
std::atomic<int> frame_calls{0};
thread_local int depth = 0;

void busy_status_callback(const char *name, int16_t value) {
  EventRecorder::callback(name, value);
  if (depth > 0) return;  // the query below raises events of its own, on this same thread
  ++depth;
  int16_t v = 0;
  uint8_t firmware[8];
  quorva_getExposure(&v, QUORVA_QUERY_CURRENT);
  quorva_getSaturation(&v, QUORVA_QUERY_CURRENT);
  quorva_getFirmwareVersion(firmware);
  quorva_setAutoExposureLock(true);
  --depth;
  ++status_calls;
}

// Never stops the stream: libuvc joins this very thread when it stops.
void busy_frame_callback(uvc_frame_t *, void *) {
  int16_t v = 0;
  uint8_t firmware[8];
  quorva_startFocus();
  // Flips the camera's exposure value about every 20 frames, so that polls keep raising "ev".
  quorva_setExposure(frame_calls.load() / 20 % 2 == 0 ? 5 : 9);
  quorva_getFirmwareVersion(firmware);
  quorva_setBrightness(static_cast<int16_t>(frame_calls.load() % 64));
  quorva_getExposure(&v, QUORVA_QUERY_DEFAULT);
  ++frame_calls;
}

using Reentrancy = CameraTest;

// Catches a lock of the library held across either callback (each callback's calls then wait for
// the other's thread, or for themselves), and a stop that cannot end while both are busy.
TEST_F(Reentrancy, StatusAndFrameCallbacksCallTheLibraryAtTheSameTime) {
  quorva_setStatusCallback(busy_status_callback);
  start(busy_frame_callback);
  ASSERT_TRUE(wait_until([] { return status_calls.load() >= 6 && frame_calls.load() >= 30; }))
      << "status callbacks " << status_calls.load() << ", frame callbacks " << frame_calls.load();
  ASSERT_TRUE(stop_and_wait()) << "the stop did not end with both callbacks busy";
  bool locked = false;
  quorva_getAutoExposureLock(&locked);
  EXPECT_TRUE(locked);
}

}  // namespace
}  // namespace tarqen_test
