// The demo program when the camera is unplugged under it, run the way the demo's own session tests
// run it (tests/demo/session.h): a build linked with the virtual camera, headless, keys on a pipe.
#include <gtest/gtest.h>

#include "session.h"

namespace tarqen_test {
namespace {

using DemoUnplug = DemoSession;

// Catches a demo that crashes, hangs or exits with a failure when the camera is unplugged under
// it: after the unplug, `m` must still stop with the worker's messages in order and `q` end the
// program with status 0.
TEST_F(DemoUnplug, StopThenQuitAfterAnUnplugExitsZero) {
  start({"TARQEN_VCAM_FAIL=unplug=1"});
  wait_streaming();
  ASSERT_TRUE(wait_for_file(
      transcript_path(), [](const std::string &log) { return log.find("\nunplug\n") != std::string::npos; },
      kDeadline))
      << read_file(transcript_path());
  ASSERT_TRUE(demo().send("m\n"));
  ASSERT_TRUE(demo().wait_out(
      [](const std::string &out) { return out.find("UVC exited\n") != std::string::npos; }, kDeadline))
      << demo().out() << "\n--- stderr\n" << demo().err();
  EXPECT_EQ(quit(), 0) << demo().out() << "\n--- stderr\n" << demo().err();
  EXPECT_EQ(progress_lines(demo().out()), kLostConnectionProgress);
}

}  // namespace
}  // namespace tarqen_test
