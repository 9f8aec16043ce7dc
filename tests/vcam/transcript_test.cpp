// The transcript (TARQEN_VCAM_LOG): the exact lines of a short session.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "deadline.h"
#include "frame_recorders.h"
#include "support.h"
#include "text.h"

namespace {

using namespace tarqen_test;

using Transcript = VcamTest;

// Catches a transcript line in the wrong format, a request missing from it, or events out of
// order: open, a control, a status exchange, stream start and stop, close.
TEST_F(Transcript, ShortSession) {
  char path[] = "/tmp/tarqen_vcam_transcript_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    tarqen_vcam::ScopedKnob log("TARQEN_VCAM_LOG", path);
    Session s;
    ASSERT_EQ(s.open_error(), UVC_SUCCESS);
    ASSERT_EQ(uvc_set_brightness(s.devh(), -2), UVC_SUCCESS);
    std::uint8_t buf[16] = {0x01, 0x0F};
    ASSERT_EQ(uvc_set_ctrl(s.devh(), 6, 14, buf, 16), 16);
    ASSERT_EQ(uvc_get_ctrl(s.devh(), 6, 15, buf, 16, UVC_GET_CUR), 16);
    uvc_stream_ctrl_t ctrl;
    std::memset(&ctrl, 0, sizeof ctrl);
    ASSERT_EQ(uvc_get_stream_ctrl_format_size(s.devh(), &ctrl, UVC_FRAME_FORMAT_MJPEG, 800, 600, 15), UVC_SUCCESS);
    FrameCopyRecorder sink;
    ASSERT_EQ(uvc_start_streaming(s.devh(), &ctrl, FrameCopyRecorder::callback, &sink, 0), UVC_SUCCESS);
    ASSERT_TRUE(sink.wait_for(1));
    finishes_within("uvc_stop_streaming", kDeadline, [&] { uvc_stop_streaming(s.devh()); });
    finishes_within("uvc_close", kDeadline, [&] { s.close(); });
  }
  const std::vector<std::string> expected = {
      // uvc_find_device reads the strings; uvc_open opens, and reads the strings again meanwhile.
      "open",
      "close",
      "open",
      "open",
      "close",
      // libuvc detaches the kernel driver before it claims an interface, and attaches it again
      // after it released it.
      "detach 0",
      "ctrl 21 01 0200 0300 2 feff 2",
      "ctrl 21 01 0e00 0600 16 010f0000000000000000000000000000 16",
      "ctrl a1 81 0f00 0600 16 00070001000013880000000000000000 16",
      "detach 1",
      "ctrl a1 83 0100 0001 26 000001042a2c0a000000000010270000000000201c00000c0000 26",
      "ctrl 21 01 0100 0001 26 010001022a2c0a000000000010270000000000201c00000c0000 26",
      "ctrl a1 81 0100 0001 26 010001022a2c0a000000000010270000000000a60e00000c0000 26",
      "ctrl 21 01 0200 0001 26 010001022a2c0a000000000010270000000000a60e00000c0000 26",
      "stream start MJPEG 800x600 15",
      "stream stop",
      "attach 1",
      "attach 0",
      "close",
  };
  EXPECT_EQ(lines_of(read_file(path)), expected);
  EXPECT_EQ(tarqen_vcam::transcript(), expected);
  std::remove(path);
}

// What a command prints on standard output, and its exit status.
struct ChildRun {
  std::string out;
  int status;
};

ChildRun run(const std::string &command) {
  ChildRun r{{}, -1};
  std::FILE *p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

// Catches the in-memory transcript growing in a program that never reads it (the demo, a user's
// own program): it kept every request's line, about a hundred bytes each, for the life of the
// process. The lines still reach TARQEN_VCAM_LOG, every one.
TEST_F(Transcript, AProgramWithoutTheTestInterfaceKeepsNoLineInMemory) {
  constexpr long kRequests = 50000;
  char path[] = "/tmp/tarqen_vcam_transcript_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const ChildRun r =
      run(std::string("TARQEN_VCAM_LOG=") + path + " " + LIBUSB_PROGRAM + " requests " + std::to_string(kRequests));
  EXPECT_EQ(r.status, 0) << r.out;
  long long growth = -1;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "heap growth %lld", &growth), 1) << r.out;
  EXPECT_LT(growth, 64 * 1024) << "bytes for " << kRequests << " requests";
  const auto lines = lines_of(read_file(path));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ctrl a1 81 0200 0300 2 0000 2"), kRequests);
  std::remove(path);
}

}  // namespace
