// Stream negotiation through libuvc: probe and commit of every offered format, size and rate.
#include <cstring>

#include "deadline.h"
#include "frame_recorders.h"
#include "support.h"

namespace {

using namespace tarqen_test;
using tarqen_vcam::ScopedKnob;

// One row serves both suites: format, size and rate are the request, while the two indexes are the
// expected answer, which only the offered modes check.
struct Mode {
  const char *name;
  uvc_frame_format format;
  int width;
  int height;
  int fps;
  std::uint8_t format_index;
  std::uint8_t frame_index;
};

// Test names carry the case; this keeps the parameter dump out of them.
void PrintTo(const Mode &c, std::ostream *os) { *os << c.name; }

class Negotiation : public VcamTestWithParam<Mode> {};

// Catches a format, size or rate that libuvc cannot negotiate, probe answers that name another
// frame, and payload or frame sizes that would make libuvc pick no altsetting or divide by zero.
TEST_P(Negotiation, OfferedModeIsNegotiatedAndCommitted) {
  const Mode &m = GetParam();
  Session s;
  ASSERT_EQ(s.open_error(), UVC_SUCCESS);
  uvc_stream_ctrl_t ctrl;
  std::memset(&ctrl, 0, sizeof ctrl);
  ASSERT_EQ(uvc_get_stream_ctrl_format_size(s.devh(), &ctrl, m.format, m.width, m.height, m.fps), UVC_SUCCESS);
  EXPECT_EQ(ctrl.bFormatIndex, m.format_index);
  EXPECT_EQ(ctrl.bFrameIndex, m.frame_index);
  // The interval counts units of 100 ns, rounded down: 10,000,000 / 30 = 333333 and 10,000,000 /
  // 15 = 666666. Every rate other than 30 is taken as 15 here, so a row with a third rate needs
  // this line changed too.
  EXPECT_EQ(ctrl.dwFrameInterval, m.fps == 30 ? 333333u : 666666u);
  // Two bytes a pixel is expected for MJPEG as well as YUYV; 1024x768 gives 1572864.
  EXPECT_EQ(ctrl.dwMaxVideoFrameSize, static_cast<std::uint32_t>(m.width * m.height * 2));
  EXPECT_EQ(ctrl.dwMaxPayloadTransferSize, 3072u);
  EXPECT_EQ(ctrl.bInterfaceNumber, 1);

  uvc_stream_handle_t *strmh = nullptr;
  // Opening the stream sends the commit without starting any transfers, so the transcript can be
  // checked with no frames arriving.
  ASSERT_EQ(uvc_stream_open_ctrl(s.devh(), &strmh, &ctrl), UVC_SUCCESS);
  const std::string commit = "ctrl 21 01 0200 0001 26 ";
  bool committed = false;
  // The payload follows the prefix in hex, two digits a byte. Its first four digits are the
  // two-byte hint, the next four the format and frame index: "01000103..." yields "0103" for MJPEG
  // 1024x768. The length check keeps substr in range, and with several commits the last one
  // decides.
  for (const auto &line : tarqen_vcam::transcript())
    if (line.rfind(commit, 0) == 0 && line.size() > commit.size() + 8)
      committed = line.substr(commit.size() + 4, 4) == to_hex(&ctrl.bFormatIndex, 1) + to_hex(&ctrl.bFrameIndex, 1);
  EXPECT_TRUE(committed) << "no commit of format " << int(m.format_index) << " frame " << int(m.frame_index);
  uvc_stream_close(strmh);
}

// Frame indexes count within a format, so YUYV starts again at 1. Both rates of a size share one
// index, since only the interval tells them apart.
INSTANTIATE_TEST_SUITE_P(Offered, Negotiation,
                         testing::Values(Mode{"Mjpeg640x480at30", UVC_FRAME_FORMAT_MJPEG, 640, 480, 30, 1, 1},
                                         Mode{"Mjpeg640x480at15", UVC_FRAME_FORMAT_MJPEG, 640, 480, 15, 1, 1},
                                         Mode{"Mjpeg800x600at30", UVC_FRAME_FORMAT_MJPEG, 800, 600, 30, 1, 2},
                                         Mode{"Mjpeg800x600at15", UVC_FRAME_FORMAT_MJPEG, 800, 600, 15, 1, 2},
                                         Mode{"Mjpeg1024x768at30", UVC_FRAME_FORMAT_MJPEG, 1024, 768, 30, 1, 3},
                                         Mode{"Mjpeg1024x768at15", UVC_FRAME_FORMAT_MJPEG, 1024, 768, 15, 1, 3},
                                         Mode{"Mjpeg1280x720at30", UVC_FRAME_FORMAT_MJPEG, 1280, 720, 30, 1, 4},
                                         Mode{"Mjpeg1280x720at15", UVC_FRAME_FORMAT_MJPEG, 1280, 720, 15, 1, 4},
                                         Mode{"Yuyv640x480at30", UVC_FRAME_FORMAT_YUYV, 640, 480, 30, 2, 1},
                                         Mode{"Yuyv640x480at15", UVC_FRAME_FORMAT_YUYV, 640, 480, 15, 2, 1}),
                         CaseName());

class Unoffered : public VcamTestWithParam<Mode> {};

// Catches a camera that offers more than its descriptors say.
TEST_P(Unoffered, FailsWithInvalidMode) {
  const Mode &m = GetParam();
  Session s;
  ASSERT_EQ(s.open_error(), UVC_SUCCESS);
  uvc_stream_ctrl_t ctrl;
  std::memset(&ctrl, 0, sizeof ctrl);
  const uvc_error_t r = uvc_get_stream_ctrl_format_size(s.devh(), &ctrl, m.format, m.width, m.height, m.fps);
  EXPECT_EQ(r, UVC_ERROR_INVALID_MODE);
  EXPECT_STREQ(uvc_strerror(r), "Invalid mode");
}

// Each row misses for a different reason: an unknown size, an unknown rate for a known size, and a
// size that only MJPEG has. The zero indexes are not read.
INSTANTIATE_TEST_SUITE_P(Negotiation, Unoffered,
                         testing::Values(Mode{"Mjpeg1920x1080", UVC_FRAME_FORMAT_MJPEG, 1920, 1080, 30, 0, 0},
                                         Mode{"Mjpeg1024x768at60", UVC_FRAME_FORMAT_MJPEG, 1024, 768, 60, 0, 0},
                                         Mode{"Yuyv1024x768", UVC_FRAME_FORMAT_YUYV, 1024, 768, 30, 0, 0}),
                         CaseName());

// Catches the `commit` fault not stalling the commit, or a start that then hangs instead of
// failing cleanly.
TEST_F(Negotiation, CommitFaultFailsTheStartCleanly) {
  // Declared outside the session's block, so the fault stays set until the session is gone.
  ScopedKnob fail("TARQEN_VCAM_FAIL", "commit");
  {
    Session s;
    ASSERT_EQ(s.open_error(), UVC_SUCCESS);
    uvc_stream_ctrl_t ctrl;
    std::memset(&ctrl, 0, sizeof ctrl);
    ASSERT_EQ(uvc_get_stream_ctrl_format_size(s.devh(), &ctrl, UVC_FRAME_FORMAT_MJPEG, 1024, 768, 30), UVC_SUCCESS);
    FrameCopyRecorder sink;
    // Starts as success, so that the check for a pipe error cannot pass unless the call assigned
    // its result.
    uvc_error_t r = UVC_SUCCESS;
    finishes_within("uvc_start_streaming", kDeadline,
                    [&] { r = uvc_start_streaming(s.devh(), &ctrl, FrameCopyRecorder::callback, &sink, 0); });
    EXPECT_EQ(r, UVC_ERROR_PIPE);
    // The payload is little-endian: 15160500 is the interval 333333, 00001800 the frame size
    // 1572864 and 000c0000 the payload size 3072. No waiting is needed, because the commit was
    // answered before the start returned.
    EXPECT_TRUE(tarqen_vcam::wait_for_line(
        "ctrl 21 01 0200 0001 26 01000103151605000000000010270000000000001800000c0000 PIPE", 0ms));
    // Closed explicitly, so that a hang after the failed start is caught by the deadline.
    finishes_within("uvc_close", kDeadline, [&] { s.close(); });
  }
}

}  // namespace
