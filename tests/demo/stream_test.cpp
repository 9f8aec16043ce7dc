// The frame callback behind the real libuvc: the library streams from the virtual camera and
// libuvc's frame thread calls cb, as in the demo.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "captured_fd.h"
#include "deadline.h"
#include "pictures.h"
#include "preview_frame.h"
#include "shown_frames.h"
#include "tarqen_cam.h"
#include "tarqen_vcam.h"
#include "text.h"

namespace {

using namespace std::chrono_literals;
using tarqen_test::count_of;
using tarqen_test::kDeadline;

struct CameraFrames {
  const char *name;
  const char *frames_knob;  // TARQEN_VCAM_FRAMES
  int format, width, height;
  const char *report;  // per frame on standard error; nullptr: frames are good
};

std::ostream &operator<<(std::ostream &out, const CameraFrames &c) { return out << c.name; }

const CameraFrames kCases[] = {
    {"GoodMjpeg", "good", UVC_FRAME_FORMAT_MJPEG, 1024, 768, nullptr},
    {"Yuyv", "good", UVC_FRAME_FORMAT_YUYV, 640, 480, "uvc_mjpeg2rgb: Invalid parameter (-2)"},
    {"CorruptMjpeg", "corrupt", UVC_FRAME_FORMAT_MJPEG, 1024, 768, "uvc_mjpeg2rgb: Unknown error (-99)"},
    {"TruncatedMjpeg", "truncated", UVC_FRAME_FORMAT_MJPEG, 1024, 768, "uvc_mjpeg2rgb: Unknown error (-99)"},
    {"OversizeMjpeg", "oversize", UVC_FRAME_FORMAT_MJPEG, 1024, 768, "uvc_mjpeg2rgb: Invalid mode (-51)"},
    {"GarbageMjpeg", "garbage", UVC_FRAME_FORMAT_MJPEG, 1024, 768, "uvc_mjpeg2rgb: Unknown error (-99)"},
};

class StreamedFrames : public ::testing::TestWithParam<CameraFrames> {};

// cb as libuvc calls it, counted: libuvc skips frames while cb is still busy with an earlier one
// (on a loaded machine, or under a sanitizer, most of them), so frames sent say little about
// frames handled.
std::atomic<int> cb_calls{0};
void counted_cb(uvc_frame_t *frame, void *user) {
  cb(frame, user);
  ++cb_calls;
}

// Catches a frame the camera sent that cb does not report (or reports twice), a failure that
// stops the stream, an oversize JPEG decoded past its buffer through the real libuvc, and good
// frames that do not arrive as full-size blue-green-red pictures.
TEST_P(StreamedFrames, EachFrameIsShownOrReported) {
  tarqen_vcam::ScopedKnob frames("TARQEN_VCAM_FRAMES", GetParam().frames_knob);
  tarqen_test::ShownFrameKeeper sink;
  tarqen_demo::set_frame_sink(&sink);
  tarqen_test::CapturedFd captured_out(STDOUT_FILENO);
  tarqen_test::CapturedFd captured_err(STDERR_FILENO);

  quorva_setStreamFormat(GetParam().format, GetParam().width, GetParam().height, 30);
  quorva_startStreamming(counted_cb);
  const std::uint64_t sent_before = tarqen_vcam::frames_sent();
  tarqen_test::wait_until([&] { return tarqen_vcam::frames_sent() >= sent_before + 10 && cb_calls.load() >= 5; });
  quorva_stopStreamming();
  bool ended = quorva_waitStreammingEnded(static_cast<std::uint32_t>(kDeadline.count()));
  tarqen_demo::set_frame_sink(nullptr);
  std::string out = captured_out.take();
  std::string err = captured_err.take();
  ASSERT_TRUE(ended);
  ASSERT_GE(tarqen_vcam::frames_sent(), sent_before + 10) << "the camera stopped sending";

  std::vector<tarqen_test::OwnedFrame> shown = sink.take_all();
  std::size_t failures = count_of(out, "unable to uvc_mjpeg2rgb!\n");
  if (GetParam().report == nullptr) {
    EXPECT_EQ(failures, 0u) << err;
    ASSERT_GE(shown.size(), 5u);
    for (const auto &frame : shown) EXPECT_EQ(frame->data_bytes, 2359296u);
    const uvc_frame_t &last = *shown.back();
    EXPECT_EQ(tarqen_test::check_bars_bgr(static_cast<const std::uint8_t *>(last.data), 1024, 768, last.step, 24), "");
  } else {
    EXPECT_TRUE(shown.empty());
    // Frames kept failing while the stream ran on.
    EXPECT_GE(failures, 5u) << out;
    EXPECT_EQ(count_of(err, std::string(GetParam().report) + "\n"), failures) << err;
  }
  EXPECT_EQ(count_of(out, "Done streaming.\n"), 1u) << out;
}

INSTANTIATE_TEST_SUITE_P(Camera, StreamedFrames, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
