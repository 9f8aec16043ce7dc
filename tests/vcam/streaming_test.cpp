// Streaming through libuvc: whole frames of the bar picture at the committed rate, damaged-frame
// knobs, unplug during a stream, prompt teardown; and the transfer rules libuvc depends on.
#include <libusb.h>
#include <sys/resource.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>

#include "deadline.h"
#include "frame_recorders.h"
#include "support.h"
#include "textured_picture.h"

namespace {

using namespace tarqen_test;
using tarqen_vcam::ScopedKnob;
using Clock = std::chrono::steady_clock;

using Streaming = VcamTest;
using Transfers = VcamTest;

// Negotiates and starts a stream on `s`, failing the test if either step fails.
void start(Session &s, uvc_frame_format format, int width, int height, int fps, FrameCopyRecorder &sink) {
  uvc_stream_ctrl_t ctrl;
  std::memset(&ctrl, 0, sizeof ctrl);
  ASSERT_EQ(uvc_get_stream_ctrl_format_size(s.devh(), &ctrl, format, width, height, fps), UVC_SUCCESS);
  uvc_error_t r = UVC_ERROR_OTHER;
  finishes_within("uvc_start_streaming", kDeadline,
                  [&] { r = uvc_start_streaming(s.devh(), &ctrl, FrameCopyRecorder::callback, &sink, 0); });
  ASSERT_EQ(r, UVC_SUCCESS);
}

void stop_and_close(Session &s) {
  finishes_within("uvc_stop_streaming", kDeadline, [&] { uvc_stop_streaming(s.devh()); });
  finishes_within("uvc_close and uvc_exit", kDeadline, [&] { s.close(); });
}

// What libuvc's own converter (uvc_mjpeg2rgb or uvc_yuyv2rgb) says about a frame; on success
// `rgb` holds the packed picture, width * 3 bytes a row.
uvc_error_t to_rgb(const CopiedFrame &f, std::vector<std::uint8_t> &rgb) {
  uvc_frame_t in;
  std::memset(&in, 0, sizeof in);  // the data stays the caller's: library_owns_data 0
  in.data = const_cast<std::uint8_t *>(f.data.data());
  in.data_bytes = f.data.size();
  in.width = f.width;
  in.height = f.height;
  in.frame_format = f.format;
  in.step = f.format == UVC_FRAME_FORMAT_YUYV ? f.width * 2 : 0;
  const std::size_t size = static_cast<std::size_t>(f.width) * f.height * 3;
  uvc_frame_t *out = uvc_allocate_frame(size);
  const uvc_error_t r = f.format == UVC_FRAME_FORMAT_MJPEG ? uvc_mjpeg2rgb(&in, out) : uvc_yuyv2rgb(&in, out);
  const auto *data = static_cast<const std::uint8_t *>(out->data);
  if (r == UVC_SUCCESS) rgb.assign(data, data + size);
  uvc_free_frame(out);
  return r;
}

testing::AssertionResult decodes_to_bars(const CopiedFrame &f) {
  std::vector<std::uint8_t> rgb;
  const uvc_error_t r = to_rgb(f, rgb);
  if (r != UVC_SUCCESS) return testing::AssertionFailure() << "conversion failed: " << uvc_strerror(r);
  return shows_bars(rgb.data(), int(f.width), int(f.height), int(f.width) * 3);
}

// Catches frames that arrive faster than the committed interval, frames that are cut or merged
// (wrong FID/EOF), JPEGs that do not show the bars, and a teardown that hangs or leaks.
TEST_F(Streaming, Mjpeg1024x768ForTwoSeconds) {
  constexpr std::size_t kFrames = 60;  // two seconds at 30 frames per second
  {
    Session s;
    ASSERT_EQ(s.open_error(), UVC_SUCCESS);
    FrameCopyRecorder sink;
    const auto started = Clock::now();
    start(s, UVC_FRAME_FORMAT_MJPEG, 1024, 768, 30, sink);
    ASSERT_TRUE(sink.wait_for(kFrames));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_LE(static_cast<double>(tarqen_vcam::frames_sent()), seconds * 30 + 3) << "frames are not paced";
    stop_and_close(s);

    const auto frames = sink.frames();
    ASSERT_GE(frames.size(), kFrames);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const CopiedFrame &f = frames[i];
      ASSERT_EQ(f.format, UVC_FRAME_FORMAT_MJPEG);
      ASSERT_EQ(f.width, 1024u);
      ASSERT_EQ(f.height, 768u);
      // The frames are encoded once, so every frame is the same JPEG, whole.
      ASSERT_EQ(f.data, frames[0].data) << "frame " << i;
    }
    ASSERT_GE(frames[0].data.size(), 4u);
    EXPECT_EQ(frames[0].data[0], 0xFF);
    EXPECT_EQ(frames[0].data[1], 0xD8);
    EXPECT_EQ(frames[0].data[frames[0].data.size() - 2], 0xFF);
    EXPECT_EQ(frames[0].data.back(), 0xD9);
    EXPECT_TRUE(decodes_to_bars(frames[0]));
  }
}

// Catches TARQEN_VCAM_PACE=0 still holding frames to the committed interval (benchmarks would then
// measure the camera's clock). Paced, 300 frames take ten seconds; unpaced they take a fraction of
// one. The bound is the most a paced stream can send in the time taken: a busy machine fails it
// only if it cannot even keep up with the paced rate.
TEST_F(Streaming, UnpacedFramesOutrunTheCommittedRate) {
  ScopedKnob pace("TARQEN_VCAM_PACE", "0");
  Session s;
  ASSERT_EQ(s.open_error(), UVC_SUCCESS);
  FrameCopyRecorder sink;
  const auto started = Clock::now();
  start(s, UVC_FRAME_FORMAT_MJPEG, 1024, 768, 30, sink);
  ASSERT_TRUE(sink.wait_for(300));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_GT(static_cast<double>(tarqen_vcam::frames_sent()), seconds * 30 + 3);
  stop_and_close(s);
  EXPECT_TRUE(decodes_to_bars(sink.frames().back()));
}

struct Size {
  const char *name;
  uvc_frame_format format;
  int width;
  int height;
};

// Test names carry the case; this keeps the parameter dump out of them.
void PrintTo(const Size &c, std::ostream *os) { *os << c.name; }

class EverySize : public VcamTestWithParam<Size> {};

// Catches a size whose frames are not the committed size, or a YUYV picture that is not the
// same bars.
TEST_P(EverySize, FramesShowTheBars) {
  const Size &z = GetParam();
  {
    Session s;
    ASSERT_EQ(s.open_error(), UVC_SUCCESS);
    FrameCopyRecorder sink;
    start(s, z.format, z.width, z.height, 30, sink);
    ASSERT_TRUE(sink.wait_for(3));
    stop_and_close(s);
    const CopiedFrame f = sink.frames().at(1);
    EXPECT_EQ(f.width, static_cast<std::uint32_t>(z.width));
    EXPECT_EQ(f.height, static_cast<std::uint32_t>(z.height));
    if (z.format == UVC_FRAME_FORMAT_YUYV) {
      EXPECT_EQ(f.data.size(), static_cast<std::size_t>(z.width * z.height * 2));
    }
    EXPECT_TRUE(decodes_to_bars(f));
  }
}

INSTANTIATE_TEST_SUITE_P(Streaming, EverySize,
                         testing::Values(Size{"Mjpeg640x480", UVC_FRAME_FORMAT_MJPEG, 640, 480},
                                         Size{"Mjpeg800x600", UVC_FRAME_FORMAT_MJPEG, 800, 600},
                                         Size{"Mjpeg1280x720", UVC_FRAME_FORMAT_MJPEG, 1280, 720},
                                         Size{"Yuyv640x480", UVC_FRAME_FORMAT_YUYV, 640, 480}),
                         CaseName());

// Catches stream state (FID, frame position, claims) that survives into the next connection.
TEST_F(Streaming, StreamsAgainOnAFreshConnection) {
  for (int round = 0; round < 3; ++round) {
    Session s;
    ASSERT_EQ(s.open_error(), UVC_SUCCESS);
    FrameCopyRecorder sink;
    start(s, UVC_FRAME_FORMAT_MJPEG, 800, 600, 30, sink);
    ASSERT_TRUE(sink.wait_for(3)) << "round " << round;
    stop_and_close(s);
    EXPECT_TRUE(decodes_to_bars(sink.frames().back()));
  }
}

struct JpegHeader {
  bool ok;
  int width;
  int height;
};

JpegHeader read_header(const std::vector<std::uint8_t> &jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, colour = 0;
  const bool ok = tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &colour) == 0;
  tjDestroy(tj);
  return {ok, w, h};
}

bool decodes_cleanly(const std::vector<std::uint8_t> &jpeg, int width, int height, std::vector<std::uint8_t> &rgb) {
  tjhandle tj = tjInitDecompress();
  rgb.assign(static_cast<std::size_t>(width) * height * 3, 0);
  const bool ok = tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0) == 0;
  tjDestroy(tj);
  return ok;
}

struct Damage {
  const char *mode;
  void (*check)(const CopiedFrame &);
};

// Test names carry the case; this keeps the parameter dump out of them.
void PrintTo(const Damage &c, std::ostream *os) { *os << c.mode; }

class DamagedFrames : public VcamTestWithParam<Damage> {};

// Catches a TARQEN_VCAM_FRAMES mode that sends something other than the damage it names (the
// library's frame checks are tested against these).
TEST_P(DamagedFrames, SendWhatTheKnobSays) {
  ScopedKnob frames("TARQEN_VCAM_FRAMES", GetParam().mode);
  Session s;
  ASSERT_EQ(s.open_error(), UVC_SUCCESS);
  FrameCopyRecorder sink;
  start(s, UVC_FRAME_FORMAT_MJPEG, 640, 480, 30, sink);
  ASSERT_TRUE(sink.wait_for(2));
  stop_and_close(s);
  const CopiedFrame f = sink.frames().at(1);
  EXPECT_EQ(f.width, 640u);
  EXPECT_EQ(f.height, 480u);
  GetParam().check(f);
}

INSTANTIATE_TEST_SUITE_P(Streaming, DamagedFrames,
                         testing::Values(Damage{"corrupt",
                                                [](const CopiedFrame &f) {
                                                  const JpegHeader h = read_header(f.data);
                                                  ASSERT_TRUE(h.ok);
                                                  EXPECT_EQ(h.width, 640);
                                                  EXPECT_EQ(f.data.back(), 0xD9);
                                                  std::vector<std::uint8_t> rgb;
                                                  EXPECT_EQ(to_rgb(f, rgb), UVC_ERROR_OTHER);
                                                }},
                                         Damage{
                                             "truncated",
                                             [](const CopiedFrame &f) {
                                               const JpegHeader h = read_header(f.data);
                                               ASSERT_TRUE(h.ok);
                                               EXPECT_EQ(h.width, 640);
                                               EXPECT_FALSE(f.data[f.data.size() - 2] == 0xFF && f.data.back() == 0xD9)
                                                   << "ends with EOI";
                                             }},
                                         Damage{"oversize",
                                                [](const CopiedFrame &f) {
                                                  const JpegHeader h = read_header(f.data);
                                                  ASSERT_TRUE(h.ok);
                                                  EXPECT_EQ(h.width, 1280);
                                                  EXPECT_EQ(h.height, 960);
                                                  std::vector<std::uint8_t> rgb;
                                                  EXPECT_TRUE(decodes_cleanly(f.data, 1280, 960, rgb));
                                                }},
                                         Damage{"garbage",
                                                [](const CopiedFrame &f) {
                                                  EXPECT_FALSE(f.data[0] == 0xFF && f.data[1] == 0xD8);
                                                  EXPECT_FALSE(read_header(f.data).ok);
                                                }}),
                         [](const auto &info) { return std::string(info.param.mode); });

// A JPEG cut at its start-of-scan marker: the whole segments before it (marker, length and
// contents), in order, and the bytes from the start of scan to the end.
struct JpegParts {
  std::vector<std::vector<std::uint8_t>> segments;
  std::vector<std::uint8_t> scan;
};

JpegParts split_jpeg(const std::vector<std::uint8_t> &jpeg) {
  JpegParts parts;
  std::size_t i = 2;  // after SOI
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
    const std::size_t end = std::min(jpeg.size(), i + 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]));
    parts.segments.emplace_back(jpeg.begin() + static_cast<std::ptrdiff_t>(i),
                                jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    i = end;
  }
  if (i < jpeg.size()) parts.scan.assign(jpeg.begin() + static_cast<std::ptrdiff_t>(i), jpeg.end());
  return parts;
}

bool is_dht(const std::vector<std::uint8_t> &segment) { return segment[1] == 0xC4; }

// The first whole MJPEG 640x480 frame of a fresh connection.
CopiedFrame first_frame() {
  Session s;
  EXPECT_EQ(s.open_error(), UVC_SUCCESS);
  FrameCopyRecorder sink;
  start(s, UVC_FRAME_FORMAT_MJPEG, 640, 480, 30, sink);
  EXPECT_TRUE(sink.wait_for(2));
  stop_and_close(s);
  const auto frames = sink.frames();
  return frames.empty() ? CopiedFrame{} : frames.back();
}

// Catches TARQEN_VCAM_FRAMES=no-huffman sending a frame that still carries Huffman tables, loses or
// damages another segment or the scan on the way, or no longer decodes to the bars (decoders that
// insert the standard tables, as libuvc's converter and TurboJPEG do, must show the same picture).
TEST_F(Streaming, NoHuffmanFramesAreTheGoodJpegWithoutItsTables) {
  CopiedFrame abbreviated;
  {
    ScopedKnob frames("TARQEN_VCAM_FRAMES", "no-huffman");
    abbreviated = first_frame();
  }
  const CopiedFrame good = first_frame();
  ASSERT_FALSE(abbreviated.data.empty());
  ASSERT_FALSE(good.data.empty());

  const JpegParts with = split_jpeg(good.data);
  const JpegParts without = split_jpeg(abbreviated.data);
  ASSERT_TRUE(std::any_of(with.segments.begin(), with.segments.end(), is_dht)) << "the good frame has no DHT";
  std::vector<std::vector<std::uint8_t>> expected;
  std::copy_if(with.segments.begin(), with.segments.end(), std::back_inserter(expected),
               [](const auto &segment) { return !is_dht(segment); });
  EXPECT_EQ(without.segments, expected);
  EXPECT_FALSE(without.scan.empty());
  EXPECT_EQ(without.scan, with.scan);
  EXPECT_EQ(abbreviated.data[0], 0xFF);
  EXPECT_EQ(abbreviated.data[1], 0xD8);

  EXPECT_TRUE(decodes_to_bars(abbreviated));
  std::vector<std::uint8_t> rgb;
  ASSERT_TRUE(decodes_cleanly(abbreviated.data, 640, 480, rgb));
  EXPECT_TRUE(shows_bars(rgb.data(), 640, 480, 640 * 3));
}

class TexturedSizes : public VcamTestWithParam<Size> {};

// Catches TARQEN_VCAM_FRAMES=textured sending another picture than the scene of the committed size,
// a scene that no longer weighs what a real camera's frame does (the benchmarks count decodes on
// it), or one that does not decode cleanly.
TEST_P(TexturedSizes, FramesAreTheSceneOfThatSize) {
  const Size &z = GetParam();
  ScopedKnob frames("TARQEN_VCAM_FRAMES", "textured");
  Session s;
  ASSERT_EQ(s.open_error(), UVC_SUCCESS);
  FrameCopyRecorder sink;
  start(s, z.format, z.width, z.height, 30, sink);
  ASSERT_TRUE(sink.wait_for(2));
  stop_and_close(s);
  const CopiedFrame f = sink.frames().at(1);
  ASSERT_EQ(f.width, static_cast<std::uint32_t>(z.width));
  ASSERT_EQ(f.height, static_cast<std::uint32_t>(z.height));
  std::vector<std::uint8_t> rgb;
  if (z.format == UVC_FRAME_FORMAT_YUYV) {
    ASSERT_EQ(to_rgb(f, rgb), UVC_SUCCESS);
  } else {
    EXPECT_EQ(f.data, tarqen_bars::textured_jpeg(z.width, z.height));
    const double bytes_per_pixel = static_cast<double>(f.data.size()) / (z.width * z.height);
    EXPECT_GT(bytes_per_pixel, 0.3) << f.data.size() << " bytes";
    EXPECT_LT(bytes_per_pixel, 0.8) << f.data.size() << " bytes";
    ASSERT_TRUE(decodes_cleanly(f.data, z.width, z.height, rgb));
  }
  // The scene's colour in every block of 16x16 pixels: averages that the noise, the 4:2:2 chroma
  // and the JPEG's rounding leave alone.
  const std::vector<std::uint8_t> scene = tarqen_bars::textured_rgb(z.width, z.height);
  ASSERT_EQ(rgb.size(), scene.size());
  int worst = 0;
  for (int by = 0; by + 16 <= z.height; by += 16) {
    for (int bx = 0; bx + 16 <= z.width; bx += 16) {
      for (int channel = 0; channel < 3; ++channel) {
        int sent = 0, made = 0;
        for (int y = by; y < by + 16; ++y) {
          for (int x = bx; x < bx + 16; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * z.width + x) * 3 + channel;
            sent += rgb[i];
            made += scene[i];
          }
        }
        worst = std::max(worst, std::abs(sent - made) / 256);
      }
    }
  }
  // libuvc's YUYV converter takes the camera's limited range as full range.
  EXPECT_LE(worst, z.format == UVC_FRAME_FORMAT_YUYV ? 24 : 12);
  EXPECT_FALSE(shows_bars(rgb.data(), z.width, z.height, z.width * 3));
}

INSTANTIATE_TEST_SUITE_P(Streaming, TexturedSizes,
                         testing::Values(Size{"Mjpeg640x480", UVC_FRAME_FORMAT_MJPEG, 640, 480},
                                         Size{"Mjpeg800x600", UVC_FRAME_FORMAT_MJPEG, 800, 600},
                                         Size{"Mjpeg1024x768", UVC_FRAME_FORMAT_MJPEG, 1024, 768},
                                         Size{"Mjpeg1280x720", UVC_FRAME_FORMAT_MJPEG, 1280, 720},
                                         Size{"Yuyv640x480", UVC_FRAME_FORMAT_YUYV, 640, 480}),
                         CaseName());

// Catches a scene that depends on anything but its seed and size (the time, memory left as it
// was): every benchmark run must count the same picture.
TEST(TexturedPicture, IsMadeFromItsSeedAlone) {
  EXPECT_EQ(tarqen_bars::textured_rgb(320, 240, 5), tarqen_bars::textured_rgb(320, 240, 5));
  EXPECT_NE(tarqen_bars::textured_rgb(320, 240, 5), tarqen_bars::textured_rgb(320, 240, 6));
}

// Catches an unplug that leaves transfers pending (libuvc would hang in uvc_stop_streaming), keeps
// answering requests, or keeps the camera on the bus.
TEST_F(Streaming, UnplugFaultEndsTheStream) {
  ScopedKnob fail("TARQEN_VCAM_FAIL", "unplug=0.3");
  {
    Session s;
    ASSERT_EQ(s.open_error(), UVC_SUCCESS);
    tarqen_vcam::clear_transcript();
    FrameCopyRecorder sink;
    start(s, UVC_FRAME_FORMAT_MJPEG, 640, 480, 30, sink);
    ASSERT_TRUE(tarqen_vcam::wait_for_line("unplug", kDeadline));
    std::int16_t brightness = 99;
    EXPECT_EQ(uvc_get_brightness(s.devh(), &brightness, UVC_GET_CUR), UVC_ERROR_NO_DEVICE);
    stop_and_close(s);
    const auto lines = tarqen_vcam::transcript();
    const auto at = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
    EXPECT_LT(at("stream start MJPEG 640x480 30"), at("unplug"));
    EXPECT_EQ(at("stream stop"), at("unplug") + 1);
    Session gone;
    EXPECT_EQ(gone.find_error(), UVC_ERROR_NO_DEVICE);
  }
}

// Catches a return knob that does not bring the camera back, or brings back the device it was
// (the same address: a program would not see it enumerate anew as a real camera does), a return
// missing from the transcript, and a cycle count that is not kept (the camera leaving once too
// often, or never coming back).
TEST_F(Streaming, ReturnKnobBringsTheCameraBackAsANewDeviceForTheCyclesAsked) {
  ScopedKnob fail("TARQEN_VCAM_FAIL", "unplug=0.2,return=0.2,cycles=2");
  std::vector<int> addresses;
  for (int round = 0; round < 3; ++round) {
    Session s;
    ASSERT_EQ(s.open_error(), UVC_SUCCESS) << "round " << round;
    uvc_device_t *dev = uvc_get_device(s.devh());  // a reference of its own
    addresses.push_back(uvc_get_device_address(dev));
    uvc_unref_device(dev);
    tarqen_vcam::clear_transcript();
    FrameCopyRecorder sink;
    start(s, UVC_FRAME_FORMAT_MJPEG, 640, 480, 30, sink);
    if (round < 2) {
      ASSERT_TRUE(tarqen_vcam::wait_for_line("unplug", kDeadline)) << "round " << round;
      ASSERT_TRUE(tarqen_vcam::wait_for_line("replug", kDeadline)) << "round " << round;
    } else {
      // 20 paced frames take more than half a second of the camera's own clock, past 0.2 s.
      ASSERT_TRUE(sink.wait_for(20));
      const auto lines = tarqen_vcam::transcript();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "unplug"), 0) << "a third unplug with cycles=2";
    }
    stop_and_close(s);
  }
  EXPECT_NE(addresses[0], addresses[1]);
  EXPECT_NE(addresses[1], addresses[2]);
  EXPECT_NE(addresses[0], addresses[2]);
}

// Catches a transcript hook that unplugs late (after the call that logged the line returned, or
// not at all) or too early (before the request was answered), and one that stays armed.
TEST_F(Streaming, UnplugAfterLineLeavesRightAfterThatLine) {
  Session s;
  ASSERT_EQ(s.open_error(), UVC_SUCCESS);
  tarqen_vcam::clear_transcript();
  tarqen_vcam::unplug_after_line("ctrl a1 81 0200 0300");
  std::int16_t brightness = 99;
  EXPECT_EQ(uvc_get_brightness(s.devh(), &brightness, UVC_GET_CUR), UVC_SUCCESS);
  EXPECT_EQ(brightness, 0);
  EXPECT_EQ(uvc_get_brightness(s.devh(), &brightness, UVC_GET_CUR), UVC_ERROR_NO_DEVICE);
  EXPECT_EQ(tarqen_vcam::transcript(), (std::vector<std::string>{"ctrl a1 81 0200 0300 2 0000 2", "unplug",
                                                                 "ctrl a1 81 0200 0300 2 - NO_DEVICE"}));
  s.close();
  tarqen_vcam::replug();
  Session back;
  ASSERT_EQ(back.open_error(), UVC_SUCCESS);
  EXPECT_EQ(uvc_get_brightness(back.devh(), &brightness, UVC_GET_CUR), UVC_SUCCESS) << "the hook stayed armed";
  back.close();
}

// Catches camera state destroyed by the exiting process while libuvc's handler thread still streams
// (the library's worker may be mid-stream when a program returns from main). Unpaced, the handler
// thread is busy in the camera all the time; the sanitizer builds see the use after free.
TEST_F(Streaming, ProcessMayExitWhileStreaming) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScopedKnob pace("TARQEN_VCAM_PACE", "0");
        auto *s = new Session;  // left open on purpose: the process ends mid-stream
        auto *sink = new FrameCopyRecorder;
        uvc_stream_ctrl_t ctrl;
        std::memset(&ctrl, 0, sizeof ctrl);
        if (uvc_get_stream_ctrl_format_size(s->devh(), &ctrl, UVC_FRAME_FORMAT_MJPEG, 640, 480, 30) != UVC_SUCCESS ||
            uvc_start_streaming(s->devh(), &ctrl, FrameCopyRecorder::callback, sink, 0) != UVC_SUCCESS ||
            !sink->wait_for(20))
          std::_Exit(3);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// ---- the transfer rules, on libusb's own interface ----

struct RawCamera {
  libusb_context *ctx = nullptr;
  libusb_device *dev = nullptr;
  libusb_device_handle *h = nullptr;
  std::atomic<bool> stop{false};
  std::thread events;

  RawCamera() {
    libusb_init(&ctx);
    libusb_device **list = nullptr;
    if (libusb_get_device_list(ctx, &list) == 1) dev = libusb_ref_device(list[0]);
    libusb_free_device_list(list, 1);
    if (dev) libusb_open(dev, &h);
    // The interfaces start bound to a kernel driver: a claim takes it off, the release or the
    // close puts it back.
    if (h) libusb_set_auto_detach_kernel_driver(h, 1);
    events = std::thread([this] {
      int done = 0;
      while (!stop) libusb_handle_events_completed(ctx, &done);
    });
  }
  ~RawCamera() {
    stop = true;
    if (h) libusb_close(h);  // wakes the event thread
    events.join();
    if (dev) libusb_unref_device(dev);
    libusb_exit(ctx);
  }
};

struct Completions {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> statuses;
  static void LIBUSB_CALL callback(libusb_transfer *t) {
    auto *self = static_cast<Completions *>(t->user_data);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->statuses.push_back(t->status);
    self->cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kDeadline, [&] { return statuses.size() >= n; });
  }
  std::vector<int> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return statuses;
  }
};

// Catches a cancel that calls back synchronously, twice, or not at all, and a stuck transfer that
// never times out (each would hang or crash libuvc's uvc_stop_streaming).
TEST_F(Transfers, CancelAndTimeoutCompleteExactlyOnce) {
  RawCamera cam;
  ASSERT_NE(cam.h, nullptr);
  ASSERT_EQ(libusb_claim_interface(cam.h, 1), 0);
  Completions done;
  std::vector<std::uint8_t> buffer(4 * 3072);
  libusb_transfer *cancelled = libusb_alloc_transfer(4);
  libusb_fill_iso_transfer(cancelled, cam.h, 0x81, buffer.data(), int(buffer.size()), 4, Completions::callback, &done,
                           0);
  libusb_set_iso_packet_lengths(cancelled, 3072);
  ASSERT_EQ(libusb_submit_transfer(cancelled), 0);
  EXPECT_EQ(libusb_submit_transfer(cancelled), LIBUSB_ERROR_BUSY);
  ASSERT_EQ(libusb_cancel_transfer(cancelled), 0);
  EXPECT_EQ(libusb_cancel_transfer(cancelled), LIBUSB_ERROR_NOT_FOUND);
  ASSERT_TRUE(done.wait_for(1));
  EXPECT_EQ(done.seen(), std::vector<int>{LIBUSB_TRANSFER_CANCELLED});
  EXPECT_EQ(libusb_cancel_transfer(cancelled), LIBUSB_ERROR_NOT_FOUND);

  // With the stream off nothing fills a stream transfer, so it times out at its timeout.
  std::vector<std::uint8_t> buffer2(4 * 3072);
  libusb_transfer *stuck = libusb_alloc_transfer(4);
  libusb_fill_iso_transfer(stuck, cam.h, 0x81, buffer2.data(), int(buffer2.size()), 4, Completions::callback, &done,
                           50);
  libusb_set_iso_packet_lengths(stuck, 3072);
  ASSERT_EQ(libusb_submit_transfer(stuck), 0);
  ASSERT_TRUE(done.wait_for(2));
  EXPECT_EQ(done.seen(), (std::vector<int>{LIBUSB_TRANSFER_CANCELLED, LIBUSB_TRANSFER_TIMED_OUT}));
  libusb_free_transfer(cancelled);
  libusb_free_transfer(stuck);
}

// Catches a cancel after an unplug that answers otherwise than libusb on Linux, where the kernel
// refuses to discard a request of a device that is gone: LIBUSB_ERROR_NO_DEVICE while the
// transfer's NO_DEVICE completion is still to be delivered (libuvc 0.0.6 then frees the transfer at
// once), NOT_FOUND once it was; and a freed transfer that is still called back.
TEST_F(Transfers, CancelAfterUnplugAnswersAsLinuxDoes) {
  libusb_context *ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device **list = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
  libusb_device_handle *h = nullptr;
  ASSERT_EQ(libusb_open(list[0], &h), 0);
  libusb_free_device_list(list, 1);
  libusb_set_auto_detach_kernel_driver(h, 1);
  ASSERT_EQ(libusb_claim_interface(h, 1), 0);
  Completions done;
  std::vector<std::uint8_t> buffers(3 * 4 * 3072);
  libusb_transfer *t[3];
  for (int i = 0; i < 3; ++i) {
    t[i] = libusb_alloc_transfer(4);
    libusb_fill_iso_transfer(t[i], h, 0x81, buffers.data() + i * 4 * 3072, 4 * 3072, 4, Completions::callback, &done,
                             0);
    libusb_set_iso_packet_lengths(t[i], 3072);
    ASSERT_EQ(libusb_submit_transfer(t[i]), 0);
  }
  tarqen_vcam::unplug();
  // No event loop runs here: every completion is still to be delivered.
  EXPECT_EQ(libusb_cancel_transfer(t[0]), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_cancel_transfer(t[1]), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_cancel_transfer(t[1]), LIBUSB_ERROR_NOT_FOUND) << "already being cancelled";
  libusb_free_transfer(t[0]);
  timeval tick{0, 100000};
  ASSERT_TRUE(wait_until([&] {
    libusb_handle_events_timeout(ctx, &tick);
    return done.seen().size() >= 2;
  }));
  EXPECT_EQ(done.seen(), (std::vector<int>{LIBUSB_TRANSFER_NO_DEVICE, LIBUSB_TRANSFER_NO_DEVICE}));
  EXPECT_EQ(libusb_cancel_transfer(t[2]), LIBUSB_ERROR_NOT_FOUND);
  libusb_free_transfer(t[1]);
  libusb_free_transfer(t[2]);
  libusb_close(h);
  libusb_exit(ctx);
  tarqen_vcam::replug();
}

// Catches a departure that libusb_get_pollfds does not show as libusb on Linux does, where the round
// of events that sees the device gone takes its descriptor off the list and completes every
// transfer still in flight: a program that waits for the descriptor to go (the library does before
// it stops a stream) would otherwise stop it while completions are still to come.
TEST_F(Transfers, DepartureIsHandledInOneRoundThatTakesTheHandleOffThePollList) {
  libusb_context *ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  auto listed = [ctx] {
    const libusb_pollfd **fds = libusb_get_pollfds(ctx);
    std::size_t n = 0;
    while (fds && fds[n]) ++n;
    libusb_free_pollfds(fds);
    return n;
  };
  EXPECT_EQ(listed(), 0u);
  libusb_device **list = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
  libusb_device_handle *h = nullptr;
  ASSERT_EQ(libusb_open(list[0], &h), 0);
  libusb_free_device_list(list, 1);
  EXPECT_EQ(listed(), 1u);
  libusb_set_auto_detach_kernel_driver(h, 1);
  ASSERT_EQ(libusb_claim_interface(h, 1), 0);
  // More than one round of events calls back while the camera is there.
  constexpr int kTransfers = 40;
  Completions done;
  std::vector<std::uint8_t> buffers(kTransfers * 4 * 3072);
  std::vector<libusb_transfer *> t(kTransfers);
  for (int i = 0; i < kTransfers; ++i) {
    t[i] = libusb_alloc_transfer(4);
    libusb_fill_iso_transfer(t[i], h, 0x81, buffers.data() + i * 4 * 3072, 4 * 3072, 4, Completions::callback, &done,
                             0);
    libusb_set_iso_packet_lengths(t[i], 3072);
    ASSERT_EQ(libusb_submit_transfer(t[i]), 0);
  }
  tarqen_vcam::unplug();
  EXPECT_EQ(listed(), 1u) << "off the list before any round of events saw the departure";
  timeval tick{0, 100000};
  EXPECT_EQ(libusb_handle_events_timeout(ctx, &tick), 0);
  EXPECT_EQ(listed(), 0u);
  EXPECT_EQ(done.seen(), std::vector<int>(kTransfers, LIBUSB_TRANSFER_NO_DEVICE)) << "not all in that round";
  EXPECT_EQ(libusb_cancel_transfer(t[0]), LIBUSB_ERROR_NOT_FOUND);
  for (libusb_transfer *x : t) libusb_free_transfer(x);
  libusb_close(h);
  EXPECT_EQ(listed(), 0u);
  libusb_exit(ctx);
  tarqen_vcam::replug();
}

struct PacketLayout {
  const char *name;
  unsigned packet_size;  // every packet's length, as libuvc sets them
  int packets;
  int length;                      // the transfer's length as submitted
  std::size_t buffer_size;         // what is really there
  std::vector<bool> carries_data;  // whether each packet must come back with frame data or empty
};

void PrintTo(const PacketLayout &c, std::ostream *os) { *os << c.name; }

class StreamPackets : public VcamTestWithParam<PacketLayout> {};

// Catches the camera writing a packet that does not fit in the transfer's length. The second row's
// packet slots lie beyond 2^31 bytes: a bound computed in 32 bits (int, or long on 32-bit ARM)
// wraps and writes the second packet 1.5 GiB past the buffer.
TEST_P(StreamPackets, OnlyPacketsWithinTheTransferAreFilled) {
  const PacketLayout &c = GetParam();
  RawCamera cam;
  ASSERT_NE(cam.h, nullptr);
  ASSERT_EQ(libusb_claim_interface(cam.h, 1), 0);
  ASSERT_EQ(libusb_set_interface_alt_setting(cam.h, 1, 4), 0);  // the stream starts: a frame is due
  Completions done;
  std::vector<std::uint8_t> buffer(c.buffer_size);
  libusb_transfer *t = libusb_alloc_transfer(c.packets);
  libusb_fill_iso_transfer(t, cam.h, 0x81, buffer.data(), c.length, c.packets, Completions::callback, &done, 0);
  libusb_set_iso_packet_lengths(t, c.packet_size);
  ASSERT_EQ(libusb_submit_transfer(t), 0);
  ASSERT_TRUE(done.wait_for(1));
  EXPECT_EQ(done.seen(), std::vector<int>{LIBUSB_TRANSFER_COMPLETED});
  std::vector<bool> carries;
  for (int k = 0; k < c.packets; ++k) {
    const unsigned n = t->iso_packet_desc[k].actual_length;
    EXPECT_LE(n, c.packet_size) << "packet " << k;
    EXPECT_TRUE(n == 0 || n > 2) << "packet " << k << " holds a header without data";
    carries.push_back(n > 0);
  }
  EXPECT_EQ(carries, c.carries_data);
  EXPECT_EQ(buffer[0], 2);
  EXPECT_EQ(buffer[1] & 0x80, 0x80);
  EXPECT_EQ(libusb_set_interface_alt_setting(cam.h, 1, 0), 0);
  libusb_free_transfer(t);
}

INSTANTIATE_TEST_SUITE_P(Transfers, StreamPackets,
                         testing::Values(
                             // Two and a half packets of room: the third packet's slot runs past the end.
                             PacketLayout{
                                 "LastSlotPastTheEnd", 3072, 4, 3072 * 5 / 2, 3072 * 5 / 2, {true, true, false, false}},
                             // A packet of 1.5 GiB: the first holds the whole frame, the second's slot ends past 2^31.
                             PacketLayout{"SlotsBeyond32Bits", 0x60000000u, 2, 0x7fffffff, 1 << 20, {true, false}}),
                         CaseName());

double process_cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Catches an event loop that returns without waiting: libuvc's handler thread calls it in a loop
// and would burn a whole core. A busy machine can only lower the figure, never raise it.
TEST_F(Transfers, IdleEventLoopDoesNotSpin) {
  Session s;
  ASSERT_EQ(s.open_error(), UVC_SUCCESS);  // the handler thread runs from here on
  const double before = process_cpu_seconds();
  EXPECT_FALSE(tarqen_vcam::wait_for_line("a line that never comes", 1s));
  EXPECT_LT(process_cpu_seconds() - before, 0.25);
}

// Catches a close that calls back the handle's in-flight transfers (libuvc frees its handle right
// after) or leaves them queued.
TEST_F(Transfers, CloseDropsInFlightTransfersSilently) {
  Completions done;
  std::uint8_t status[32];
  libusb_transfer *t = libusb_alloc_transfer(0);
  {
    RawCamera cam;
    ASSERT_NE(cam.h, nullptr);
    libusb_fill_interrupt_transfer(t, cam.h, 0x83, status, sizeof status, Completions::callback, &done, 0);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    libusb_close(cam.h);
    cam.h = nullptr;
    EXPECT_EQ(tarqen_vcam::counters().live_transfers, 1);
    // Freed before its context exits, which would otherwise report it.
    libusb_free_transfer(t);
  }
  // The event loop ran on to the context's exit without calling the dropped transfer back.
  EXPECT_TRUE(done.seen().empty());
}

// Catches a transfer reused on another context's handle staying tied to the first context: that
// context's exit then marks it idle while it is in flight in the second, so it can be submitted
// twice and complete twice (libusb lets a program reuse a transfer on any handle).
TEST_F(Transfers, TransferReusedInAnotherContextStaysInFlightThere) {
  Completions done;
  std::uint8_t status[32];
  libusb_transfer *t = libusb_alloc_transfer(0);
  {
    RawCamera second;
    ASSERT_NE(second.h, nullptr);
    {
      RawCamera first;
      ASSERT_NE(first.h, nullptr);
      libusb_fill_interrupt_transfer(t, first.h, 0x83, status, sizeof status, Completions::callback, &done, 0);
      ASSERT_EQ(libusb_submit_transfer(t), 0);
      ASSERT_EQ(libusb_cancel_transfer(t), 0);
      ASSERT_TRUE(done.wait_for(1));
      t->dev_handle = second.h;
      ASSERT_EQ(libusb_submit_transfer(t), 0);
    }
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_BUSY);
    ASSERT_EQ(libusb_cancel_transfer(t), 0);
    ASSERT_TRUE(done.wait_for(2));
    EXPECT_EQ(done.seen(), (std::vector<int>{LIBUSB_TRANSFER_CANCELLED, LIBUSB_TRANSFER_CANCELLED}));
    libusb_free_transfer(t);
  }
}

}  // namespace
