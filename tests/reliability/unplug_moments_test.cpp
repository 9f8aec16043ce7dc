// The camera leaving at each moment of a connection, with reconnecting on: wherever it leaves, the
// library reports it, gives the camera back, waits, and streams again when it is back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "camera_test.h"
#include "deadline.h"
#include "frame_recorders.h"
#include "progress_lines.h"
#include "tarqen_cam.h"
#include "tarqen_vcam.h"

namespace tarqen_test {
namespace {

enum class Moment {
  kOpen,              // uvc_open's claim of the control interface
  kNegotiation,       // the first probe
  kBeforeFirstFrame,  // the stream switched on, no frame sent yet
  kFramesFlowing,
  kControlCall,    // between the two requests of a focus setting made on another thread
  kStatusQuery,    // between the worker's status request and its read
  kStop,           // the stream being switched off by a stop
  kReconnectWait,  // back and gone again while the worker waits for it
  kFormatQuery,    // quorva_getStreamFormat's own open
};

struct MomentCase {
  const char *name;
  Moment moment;
  const char *line;  // the transcript line the camera leaves after (unplug_after_line), if any
  // The progress lines up to the first "UVC exited", as a function: the shared lists are other
  // files' statics, not yet made when this table is.
  std::vector<std::string> (*first)();
  bool reported;  // a loss the library must report (the stop and the format query have none)
};

std::ostream &operator<<(std::ostream &os, const MomentCase &c) { return os << c.name; }

// The connection that streams again once the camera is back.
const std::vector<std::string> kReturned = {"UVC initialized", "Device found",    "Device opened", "Streaming...",
                                            kCameraBackLine,   "Done streaming.", "Device closed", "UVC exited"};

std::vector<std::string> lost_in_open() { return {"UVC initialized", "Device found", kCameraLostLine, "UVC exited"}; }
std::vector<std::string> lost_in_negotiation() {
  return {"UVC initialized", "Device found", "Device opened", kCameraLostLine, "Device closed", "UVC exited"};
}
std::vector<std::string> lost_streaming() { return kLostConnectionProgress; }
std::vector<std::string> stopped() { return kConnectionProgress; }
std::vector<std::string> none() { return {}; }

const MomentCase kMoments[] = {
    {"DuringOpen", Moment::kOpen, "detach 0", lost_in_open, true},
    {"DuringNegotiation", Moment::kNegotiation, "ctrl 21 01 0100 0001", lost_in_negotiation, true},
    {"BeforeTheFirstFrame", Moment::kBeforeFirstFrame, "stream start", lost_streaming, true},
    {"WhileFramesFlow", Moment::kFramesFlowing, nullptr, lost_streaming, true},
    // Focus auto off, then the position: the second request meets the empty bus.
    {"DuringAControlCallOnAnotherThread", Moment::kControlCall, "ctrl 21 01 0800 0200", lost_streaming, true},
    {"DuringAStatusQuery", Moment::kStatusQuery, "ctrl 21 01 0e00 0600 16 010f", lost_streaming, true},
    {"DuringAStop", Moment::kStop, "stream stop", stopped, false},
    {"DuringTheReconnectWait", Moment::kReconnectWait, nullptr, lost_streaming, true},
    {"DuringTheFormatQuery", Moment::kFormatQuery, "detach 0", none, false},
};

// Requests the camera logged while no handle was open: a request through a closed handle.
std::vector<std::string> requests_without_a_handle(const std::vector<std::string> &lines) {
  std::vector<std::string> stray;
  int open = 0;
  for (const std::string &line : lines) {
    if (line == "open") ++open;
    if (line == "close") --open;
    if (line.rfind("ctrl ", 0) == 0 && open <= 0) stray.push_back(line);
  }
  return stray;
}

class UnplugAtEachMoment : public CameraTest, public ::testing::WithParamInterface<MomentCase> {
 protected:
  void SetUp() override {
    CameraTest::SetUp();
    quorva_setReconnect(true);
  }
  void TearDown() override {
    CameraTest::TearDown();
    quorva_setReconnect(false);
  }
};

// Catches, at each moment a camera can leave: a crash, a hang (in libuvc's teardown of a stream whose
// transfers ended with NO_DEVICE, in a stop, in the wait), a request through a closed handle, a
// loss that is not reported or reported twice, a teardown that skips a step or leaves a handle,
// transfer, reference, claim or context in the camera, and a library that does not stream again
// when the camera is back. AddressSanitizer and ThreadSanitizer see the memory and the races.
TEST_P(UnplugAtEachMoment, ReportsGivesBackAndStreamsAgain) {
  const MomentCase &c = GetParam();
  if (c.line != nullptr && c.moment != Moment::kControlCall && c.moment != Moment::kStatusQuery &&
      c.moment != Moment::kStop) {
    tarqen_vcam::unplug_after_line(c.line);
  }

  if (c.moment == Moment::kFormatQuery) {
    EXPECT_EQ(quorva_getStreamFormat(), nullptr) << "a format list from a camera that left during the query";
    tarqen_vcam::replug();
    EXPECT_NE(quorva_getStreamFormat(), nullptr) << "no format list once the camera is back";
    start(FrameCounter::callback);
  } else {
    start(FrameCounter::callback);
    switch (c.moment) {
      case Moment::kFramesFlowing:
        ASSERT_TRUE(FrameCounter::instance().wait_for(3));
        tarqen_vcam::unplug();
        break;
      case Moment::kControlCall: {
        ASSERT_TRUE(quorva_waitStreammingStarted(static_cast<uint32_t>(kDeadline.count())));
        tarqen_vcam::unplug_after_line(c.line);
        std::thread caller([] { quorva_setFocus(1, 300); });
        caller.join();
        EXPECT_FALSE(quorva_cameraConnected()) << "the failed request did not show the camera gone";
        break;
      }
      case Moment::kStatusQuery:
        ASSERT_TRUE(quorva_waitStreammingStarted(static_cast<uint32_t>(kDeadline.count())));
        tarqen_vcam::unplug_after_line(c.line);
        break;
      case Moment::kStop:
        ASSERT_TRUE(FrameCounter::instance().wait_for(1));
        tarqen_vcam::unplug_after_line(c.line);
        ASSERT_TRUE(stop_and_wait()) << "the stop did not end";
        tarqen_vcam::replug();
        start(FrameCounter::callback);
        break;
      case Moment::kReconnectWait:
        ASSERT_TRUE(FrameCounter::instance().wait_for(1));
        tarqen_vcam::unplug();
        ASSERT_TRUE(out().wait_for("UVC initialized\n", 2)) << stdout_text();
        tarqen_vcam::replug();
        tarqen_vcam::unplug();
        break;
      default: break;
    }
    if (c.reported) {
      ASSERT_TRUE(ConnectionEvents::instance().wait_for(1)) << "the loss was not reported\n" << stdout_text();
      tarqen_vcam::replug();
      ASSERT_TRUE(ConnectionEvents::instance().wait_for(2)) << "the return was not reported\n" << stdout_text();
    }
  }
  const std::size_t frames = FrameCounter::instance().count();
  EXPECT_TRUE(FrameCounter::instance().wait_for(frames + 2)) << "no frames once the camera is back";
  ASSERT_TRUE(stop_and_wait());

  const std::vector<std::string> lines = progress_lines(stdout_text());
  const std::vector<std::string> first = c.first();
  const std::vector<std::string> &second = c.reported ? kReturned : kConnectionProgress;
  ASSERT_GE(lines.size(), first.size() + second.size()) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + first.size()), first)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(std::vector<std::string>(lines.end() - second.size(), lines.end()), second)
      << ::testing::PrintToString(lines);
  // Only while the worker waits may it look again (and find the camera gone once more).
  if (c.moment != Moment::kReconnectWait) {
    EXPECT_EQ(lines.size(), first.size() + second.size());
  }

  std::vector<ConnectionEvents::Seen> expected;
  if (c.reported) expected = {{QUORVA_CAMERA_LOST, false}, {QUORVA_CAMERA_BACK, true}};
  EXPECT_EQ(ConnectionEvents::instance().seen(), expected);
  EXPECT_EQ(requests_without_a_handle(tarqen_vcam::transcript()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Moments, UnplugAtEachMoment, ::testing::ValuesIn(kMoments),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarqen_test
