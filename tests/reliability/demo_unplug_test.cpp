// The demo program when the camera is unplugged under it, run the way the demo's own session tests
// run it (tests/demo/session.h): a build linked with the virtual camera, headless, keys on a pipe.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "deadline.h"
#include "progress_lines.h"
#include "session.h"
#include "text.h"

namespace tarqen_test {
namespace {

using DemoUnplug = DemoSession;

bool printed(ChildProcess &demo, const std::string &line, std::size_t times = 1) {
  return demo.wait_out([&](const std::string &out) { return count_of(out, line + "\n") >= times; }, kDeadline);
}

// Catches a demo that crashes, hangs or exits with a failure when the camera is unplugged under
// it, that says nothing about it, or whose `m` no longer ends the wait for the camera: `q` must then
// end the program with status 0.
TEST_F(DemoUnplug, StopThenQuitAfterAnUnplugExitsZero) {
  start({"TARQEN_VCAM_FAIL=unplug=1"});
  wait_streaming();
  ASSERT_TRUE(printed(demo(), kDemoCameraGone)) << demo().out() << "\n--- stderr\n" << demo().err();
  ASSERT_TRUE(printed(demo(), "UVC initialized", 2)) << demo().out();
  ASSERT_TRUE(demo().send("m\n"));
  ASSERT_TRUE(printed(demo(), "UVC exited", 2)) << demo().out() << "\n--- stderr\n" << demo().err();
  EXPECT_EQ(quit(), 0) << demo().out() << "\n--- stderr\n" << demo().err();
  std::vector<std::string> lines = kLostConnectionProgress;
  lines.insert(lines.end(), {"UVC initialized", "UVC exited"});
  EXPECT_EQ(progress_lines(demo().out()), lines);
  EXPECT_EQ(count_of(demo().out(), kDemoCameraGone + "\n"), 1u);
}

// Catches a demo that does not follow a camera that comes back: no line for the loss or the
// return, a preview that is not written again (frozen on the last picture before the loss), keys
// that talk to the camera while it is away, a new stream other than the one asked for, and a camera
// not given back at the end.
TEST_F(DemoUnplug, CameraThatComesBackIsShownAgain) {
  start({"TARQEN_VCAM_FAIL=unplug=1,return=2,cycles=1"});
  wait_streaming();
  ASSERT_TRUE(wait_for_file(
      preview_path(), [](const std::string &jpeg) { return !jpeg.empty(); }, kDeadline));
  ASSERT_TRUE(printed(demo(), kDemoCameraGone)) << demo().out() << "\n--- stderr\n" << demo().err();
  // Nothing may reach the camera for these keys while it is away: the transcript shows the bus.
  ASSERT_TRUE(demo().send("1"));
  ASSERT_EQ(unlink(preview_path().c_str()), 0);
  ASSERT_TRUE(printed(demo(), kDemoCameraBack)) << demo().out() << "\n--- stderr\n" << demo().err();
  EXPECT_TRUE(wait_for_file(
      preview_path(), [](const std::string &jpeg) { return !jpeg.empty(); }, kDeadline))
      << "the preview was not written again after the return";
  EXPECT_EQ(quit(), 0) << demo().out() << "\n--- stderr\n" << demo().err();

  const std::vector<std::string> log = transcript();
  EXPECT_EQ(camera_given_back(log), "");
  EXPECT_EQ(std::count(log.begin(), log.end(), "stream start MJPEG 1024x768 30"), 2);
  const auto unplug = std::find(log.begin(), log.end(), "unplug");
  const auto replug = std::find(log.begin(), log.end(), "replug");
  ASSERT_LT(unplug, replug);
  // Brightness -32 is 0xffe0, little-endian.
  EXPECT_EQ(std::count_if(
                unplug, replug,
                [](const std::string &l) { return l.rfind("ctrl", 0) == 0 && l.find("e0ff") != std::string::npos; }),
            0)
      << "a key talked to the camera while it was away";
  std::vector<std::string> lines = kLostConnectionProgress;
  lines.insert(lines.end(), {"UVC initialized", "Device found", "Device opened", "Streaming...", kCameraBackLine,
                             "Done streaming.", "Device closed", "UVC exited"});
  EXPECT_EQ(progress_lines(demo().out()), lines);
}

struct WayOut {
  const char *name;
  int signal_number;  // 0: a key or end of input
  const char *keys;   // nullptr: end of input
  int status;
};

std::ostream &operator<<(std::ostream &os, const WayOut &w) { return os << w.name; }

class DemoWaitingForTheCamera : public DemoSession, public ::testing::WithParamInterface<WayOut> {};

// Catches a way out that does not end the demo while its worker waits for a camera that left (the
// program would hang until the camera came back), an exit status other than the usual one for that
// way, and a wait that is not ended with the camera's context given back.
TEST_P(DemoWaitingForTheCamera, EveryWayOutEndsTheWait) {
  const WayOut &w = GetParam();
  start({"TARQEN_VCAM_FAIL=unplug=1"});
  wait_streaming();
  ASSERT_TRUE(printed(demo(), kDemoCameraGone)) << demo().out() << "\n--- stderr\n" << demo().err();
  ASSERT_TRUE(printed(demo(), "UVC initialized", 2)) << demo().out();
  if (w.signal_number != 0) {
    ASSERT_TRUE(demo().send_signal(w.signal_number));
  } else if (w.keys != nullptr) {
    ASSERT_TRUE(demo().send(w.keys));
  } else {
    demo().close_input();
  }
  const std::optional<int> status = demo().wait_exit(kDeadline);
  ASSERT_TRUE(status.has_value()) << "the demo did not end during the wait for the camera";
  EXPECT_EQ(*status, w.status) << demo().err();
  EXPECT_EQ(count_of(demo().out(), "UVC exited\n"), 2u) << demo().out();
  EXPECT_EQ(reports(demo().err(), headless_notice(preview_path())), "");
}

INSTANTIATE_TEST_SUITE_P(Ways, DemoWaitingForTheCamera,
                         ::testing::Values(WayOut{"Quit", 0, "q", 0}, WayOut{"EndOfInput", 0, nullptr, 0},
                                           WayOut{"Interrupt", SIGINT, nullptr, 128 + SIGINT},
                                           WayOut{"Terminate", SIGTERM, nullptr, 128 + SIGTERM},
                                           WayOut{"HangUp", SIGHUP, nullptr, 128 + SIGHUP}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarqen_test
