// Control and vendor requests failing on a connection that was working: nothing is written from a
// failed reply, nothing is raised, and once the camera answers again the caches are as fresh as if
// it had never failed.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "camera_test.h"
#include "event_recorder.h"
#include "frame_recorders.h"
#include "tarqen_cam_internal.h"
#include "tarqen_vcam.h"

namespace tarqen_test {
namespace {

struct FaultCase {
  const char *name;
  const char *faults;  // TARQEN_VCAM_FAIL
  bool status_fails;
  bool controls_fail;
  bool firmware_fails;
};

std::ostream &operator<<(std::ostream &os, const FaultCase &c) { return os << c.name; }

std::vector<Event> on_caller(const std::vector<Event> &events) {
  std::vector<Event> mine;
  for (const Event &e : events) {
    if (!e.on_worker) mine.push_back(e);
  }
  return mine;
}

class FailingRequests : public CameraTest, public ::testing::WithParamInterface<FaultCase> {};

// Catches an output written from a failed reply (a getter's value, the firmware bytes), an event
// raised from a failed status exchange, and caches left stale or corrupted by the failure: the
// camera changes its focus mode and white balance while it fails, and once it answers again
// exactly those two changes are raised, once each, in order.
TEST_P(FailingRequests, NothingWrittenNothingRaisedNothingStale) {
  const FaultCase &c = GetParam();
  // The worker is held in the first event of its first poll: every query below is the test's own.
  start(FrameCounter::callback, true);

  {
    tarqen_vcam::ScopedKnob fault("TARQEN_VCAM_FAIL", c.faults);
    tarqen_vcam::set_control_value(2, 0x08, 0);     // focus auto off: report byte 3 becomes 0
    tarqen_vcam::set_control_value(3, 0x0B, 0);     // white balance auto off ...
    tarqen_vcam::set_control_value(3, 0x0A, 3000);  // ... so the report carries 3000 K

    for (int i = 0; i < 3; ++i) quorva_Retrieve_all_xu();
    int16_t ev = -100;
    quorva_getExposure(&ev, QUORVA_QUERY_CURRENT);
    EXPECT_EQ(ev, 7) << "the value of the last good report";
    if (c.status_fails) {
      EXPECT_TRUE(on_caller(EventRecorder::instance().events()).empty())
          << ::testing::PrintToString(EventRecorder::instance().events());
    }

    int16_t contrast = -100;
    quorva_getContrast(&contrast, QUORVA_QUERY_CURRENT);
    EXPECT_EQ(contrast, c.controls_fail ? -100 : 50);
    // White balance auto is off now, so only an untouched output still reads true.
    bool automatic = true;
    quorva_getAutoWhiteBalance(&automatic, QUORVA_QUERY_CURRENT);
    EXPECT_EQ(automatic, c.controls_fail) << "written from a failed one-byte reply";

    uint8_t firmware[8];
    std::memset(firmware, 0xEE, sizeof firmware);
    quorva_getFirmwareVersion(firmware);
    const std::vector<uint8_t> expected_firmware =
        c.firmware_fails ? std::vector<uint8_t>(8, 0) : std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(firmware, firmware + 8), expected_firmware);
  }

  quorva_Retrieve_all_xu();
  quorva_Retrieve_all_xu();
  EXPECT_EQ(on_caller(EventRecorder::instance().events()),
            (std::vector<Event>{{"FocusMode", 0, false}, {"Whitebalance Value", 3000, false}}));
  EXPECT_EQ(cache_ev, 7);
  EXPECT_EQ(cache_focusStatus, 0);
  EXPECT_EQ(cache_AFType, 0);
  EXPECT_EQ(cache_wb_value, 3000);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailingRequests,
                         ::testing::Values(FaultCase{"Controls", "controls", false, true, false},
                                           FaultCase{"StatusRequest", "status-request", true, false, false},
                                           FaultCase{"StatusRead", "status-read", true, false, false},
                                           FaultCase{"StatusShort", "status-short", true, false, false},
                                           FaultCase{"FirmwareRead", "firmware-read", false, false, true},
                                           FaultCase{"All",
                                                     "controls,status-request,status-read,status-short,firmware-read",
                                                     true, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarqen_test
