// Hostile frames through the demo's preview on a live stream: the real libuvc assembles each frame
// from the virtual camera's payloads and hands it to the demo's frame callback `cb`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>

#include "camera_test.h"
#include "deadline.h"
#include "preview_frame.h"
#include "shown_frames.h"
#include "tarqen_cam.h"
#include "tarqen_vcam.h"
#include "text.h"

namespace tarqen_test {
namespace {

struct HostileKind {
  const char *frames;  // TARQEN_VCAM_FRAMES
  const char *report;  // cb's uvc_perror line for each
};

std::ostream &operator<<(std::ostream &os, const HostileKind &k) { return os << k.frames; }

class HostileFrames : public CameraTest, public ::testing::WithParamInterface<HostileKind> {
 protected:
  void TearDown() override {
    CameraTest::TearDown();
    tarqen_demo::set_frame_sink(nullptr);
  }
  // Stands in for the display: counts the whole 800x600 frames `cb` decoded and frees them.
  ShownFrameCounter sink_{800, 600};
};

// Catches a damaged frame that reaches the display, a drop without its message, a JPEG larger than
// the frame decoded over the end of its buffer (AddressSanitizer reports it), buffers of dropped
// frames not freed (LeakSanitizer), and a stream that stops or stalls after bad frames instead of
// showing the next good one.
TEST_P(HostileFrames, EachIsDroppedWithTheMessageAndTheStreamGoesOn) {
  constexpr std::size_t kBad = 5;
  tarqen_demo::set_frame_sink(&sink_);
  {
    tarqen_vcam::ScopedKnob frames("TARQEN_VCAM_FRAMES", GetParam().frames);
    start(cb);
    ASSERT_TRUE(out().wait_for("unable to uvc_mjpeg2rgb!\n", kBad)) << stdout_text();
    EXPECT_EQ(sink_.whole(), 0u) << "a damaged frame was shown";
  }
  // Good frames again on the same stream.
  ASSERT_TRUE(wait_until([&] { return sink_.whole() >= 3; })) << "the stream did not go on";
  ASSERT_TRUE(stop_and_wait());

  const std::string out = stdout_text();
  const std::string err = stderr_text();
  const std::size_t dropped = count_of(out, "unable to uvc_mjpeg2rgb!\n");
  EXPECT_GE(dropped, kBad);
  EXPECT_EQ(count_of(err, std::string("uvc_mjpeg2rgb: ") + GetParam().report + "\n"), dropped)
      << "every dropped frame is reported once, with this error";
  EXPECT_EQ(count_of(err, "uvc_mjpeg2rgb: "), dropped) << err;
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileFrames,
                         ::testing::Values(HostileKind{"corrupt", "Unknown error (-99)"},
                                           HostileKind{"truncated", "Unknown error (-99)"},
                                           HostileKind{"oversize", "Invalid mode (-51)"},
                                           HostileKind{"garbage", "Unknown error (-99)"}),
                         [](const auto &info) { return std::string(info.param.frames); });

}  // namespace
}  // namespace tarqen_test
