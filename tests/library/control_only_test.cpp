// Control-only connections: the camera opened and polled, every operation served, no stream.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>

#include "camera_fixture.h"
#include "captured_fd.h"
#include "case_name.h"
#include "deadline.h"
#include "event_recorder.h"
#include "frame_recorders.h"
#include "text.h"

namespace tarqen_test {
namespace {

class ControlOnlyTest : public CameraTest {
 protected:
  // Starts a control-only connection and waits until it has opened the camera.
  void open_control_only() {
    quorva_setControlOnly(true);
    quorva_setStatusCallback(EventRecorder::callback);
    quorva_startStreamming(FrameSizeRecorder::callback);
    ASSERT_TRUE(quorva_waitStreammingStarted(static_cast<uint32_t>(kDeadline.count())))
        << "the connection never opened";
  }
};

bool has_line_starting(const std::vector<std::string> &lines, const std::string &prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&prefix](const std::string &line) { return line.rfind(prefix, 0) == 0; });
}

// Catches a connection that still negotiates or streams (the stream control block and libuvc's
// "attempt to claim already-claimed interface 1" on standard error, interface 1 taken from its
// kernel driver, frames), one that never polls, and a wait that does not count it as started.
TEST_F(ControlOnlyTest, OpensAndPollsWithoutAStream) {
  tarqen_vcam::ScopedKnob status("TARQEN_VCAM_STATUS", "0007000100001388" + std::string(16, '0'));
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  open_control_only();
  ASSERT_TRUE(EventRecorder::instance().wait_for_events(4)) << "the poll raised no events";
  finish();
  const std::vector<std::string> err_lines = lines_of(err.take());
  const std::vector<std::string> out_lines = lines_of(out.take());

  EXPECT_EQ(err_lines, std::vector<std::string>{});
  EXPECT_EQ(out_lines, (std::vector<std::string>{"UVC initialized", "Device found", "Device opened", "Device closed",
                                                 "UVC exited"}));
  const std::vector<std::string> transcript = tarqen_vcam::transcript();
  EXPECT_FALSE(has_line_starting(transcript, "stream ")) << ::testing::PrintToString(transcript);
  EXPECT_FALSE(has_line_starting(transcript, "detach 1")) << ::testing::PrintToString(transcript);
  EXPECT_FALSE(has_line_starting(transcript, "ctrl a1 81 0100 0001"))
      << "a stream probe: " << ::testing::PrintToString(transcript);
  EXPECT_EQ(FrameSizeRecorder::instance().count(), 0u);
  EXPECT_EQ(tarqen_vcam::frames_sent(), 0u);
}

// Catches a mode that sticks to a connection already open, or one that is not taken again by the
// next connection.
TEST_F(ControlOnlyTest, TheNextConnectionStreamsOnceSwitchedBack) {
  open_control_only();
  quorva_setControlOnly(false);
  EXPECT_TRUE(quorva_waitStreammingStarted(0)) << "the open connection was changed";
  finish();
  EXPECT_FALSE(has_line_starting(tarqen_vcam::transcript(), "stream start"));
  start();
}

struct OperationCase {
  const char *name;
  std::function<void()> run;  // runs the operation and checks its effect on the camera or output
};

std::ostream &operator<<(std::ostream &os, const OperationCase &c) { return os << c.name; }

class ControlOnlyOperationTest : public ControlOnlyTest, public ::testing::WithParamInterface<OperationCase> {};

// Catches an operation that needs the stream (or a handle of its own) and so does nothing on a
// connection without one.
TEST_P(ControlOnlyOperationTest, Works) {
  tarqen_vcam::ScopedKnob status("TARQEN_VCAM_STATUS", "0009000100001388" + std::string(16, '0'));
  tarqen_vcam::ScopedKnob firmware("TARQEN_VCAM_FIRMWARE", "0102030405060708");
  open_control_only();
  GetParam().run();
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ControlOnlyOperationTest,
    ::testing::Values(OperationCase{"SetAndGetBrightness",
                                    [] {
                                      quorva_setBrightness(-10);
                                      EXPECT_EQ(tarqen_vcam::control_value(3, 0x02), -10);
                                      int16_t v = 99;
                                      quorva_getBrightness(&v, QUORVA_QUERY_CURRENT);
                                      EXPECT_EQ(v, -10);
                                    }},
                      OperationCase{"ManualFocus",
                                    [] {
                                      quorva_setFocus(1, 100);
                                      EXPECT_EQ(tarqen_vcam::control_value(2, 0x06), 100);
                                      bool manual = false;
                                      quorva_getFocus(&manual, QUORVA_QUERY_CURRENT);
                                      EXPECT_TRUE(manual);
                                    }},
                      OperationCase{"Frequency",
                                    [] {
                                      quorva_setFrequency(0);
                                      int mode = -7;
                                      quorva_getFrequency(&mode, QUORVA_QUERY_CURRENT);
                                      EXPECT_EQ(mode, 0);
                                    }},
                      OperationCase{"AutoExposureLock",
                                    [] {
                                      quorva_setAutoExposureLock(true);
                                      EXPECT_TRUE(tarqen_vcam::exposure_locked());
                                    }},
                      OperationCase{
                          "OneShotFocus",
                          [] {
                            tarqen_vcam::clear_transcript();
                            quorva_startFocus();
                            EXPECT_TRUE(has_line_starting(tarqen_vcam::transcript(), "ctrl 21 01 0800 0100 8 010200"))
                                << ::testing::PrintToString(tarqen_vcam::transcript());
                          }},
                      OperationCase{"CurrentExposure",
                                    [] {
                                      int16_t ev = -7;
                                      quorva_getExposure(&ev, QUORVA_QUERY_CURRENT);
                                      EXPECT_EQ(ev, 9);
                                    }},
                      OperationCase{"FirmwareVersion",
                                    [] {
                                      std::array<uint8_t, 8> version{};
                                      quorva_getFirmwareVersion(version.data());
                                      EXPECT_EQ(version, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
                                    }}),
    CaseName());

}  // namespace
}  // namespace tarqen_test
