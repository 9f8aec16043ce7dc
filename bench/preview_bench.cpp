// Cost of the demo's frame path and of the status parser, per call. The preview runs on libuvc's
// frame thread once per frame, so at 30 frames per second everything here shares a 33 ms budget
// with the camera's own work; on the Pi that budget is tight, which is why the channel swap works
// in the decoded buffer and not through OpenCV's colour conversion (which copies the frame first).
#include <benchmark/benchmark.h>
#include <libuvc/libuvc.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "preview_frame.h"
#include "tarqen_cam_internal.h"

namespace {

constexpr int kWidth = 1024;
constexpr int kHeight = 768;

// The bars the camera sends, in packed RGB.
std::vector<std::uint8_t> bars_rgb() {
  static const std::uint8_t kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                           {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      std::memcpy(&rgb[(static_cast<std::size_t>(y) * kWidth + x) * 3], kBars[x * 8 / kWidth], 3);
    }
  }
  return rgb;
}

std::vector<std::uint8_t> bars_jpeg() {
  std::vector<std::uint8_t> rgb = bars_rgb();
  tjhandle encoder = tjInitCompress();
  unsigned char *jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(encoder, rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &jpeg, &size, TJSAMP_422, 85, 0) != 0) {
    throw std::runtime_error(tjGetErrorStr2(encoder));
  }
  std::vector<std::uint8_t> bytes(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(encoder);
  return bytes;
}

// A frame as libuvc delivers it: MJPEG, the camera's bytes, owned by libuvc.
struct DeliveredFrame {
  std::vector<std::uint8_t> jpeg = bars_jpeg();
  uvc_frame_t frame{};
  DeliveredFrame() {
    frame.data = jpeg.data();
    frame.data_bytes = jpeg.size();
    frame.width = kWidth;
    frame.height = kHeight;
    frame.frame_format = UVC_FRAME_FORMAT_MJPEG;
    frame.library_owns_data = 1;
  }
};

void BM_Mjpeg2Rgb(benchmark::State &state) {
  DeliveredFrame delivered;
  uvc_frame_t *rgb = uvc_allocate_frame(static_cast<std::size_t>(kWidth) * kHeight * 3);
  for (auto _ : state) {
    if (uvc_mjpeg2rgb(&delivered.frame, rgb) != UVC_SUCCESS) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(rgb->data);
  }
  uvc_free_frame(rgb);
}
BENCHMARK(BM_Mjpeg2Rgb)->Unit(benchmark::kMillisecond);

void BM_SwapRedBlueInPlace(benchmark::State &state) {
  std::vector<std::uint8_t> pixels = bars_rgb();
  uvc_frame_t frame{};
  frame.data = pixels.data();
  frame.data_bytes = pixels.size();
  frame.width = kWidth;
  frame.height = kHeight;
  frame.step = kWidth * 3;
  frame.frame_format = UVC_FRAME_FORMAT_RGB;
  for (auto _ : state) {
    tarqen_demo::swap_red_blue(&frame);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SwapRedBlueInPlace)->Unit(benchmark::kMillisecond);

// The whole callback with no display attached: header check, allocation, decode, swap, free.
void BM_FrameCallback(benchmark::State &state) {
  DeliveredFrame delivered;
  tarqen_demo::set_frame_sink(nullptr);
  for (auto _ : state) cb(&delivered.frame, nullptr);
}
BENCHMARK(BM_FrameCallback)->Unit(benchmark::kMillisecond);

void BM_StatusReport(benchmark::State &state) {
  // Alternating reports, so every call changes every field and raises four events.
  const uint8_t reports[2][tarqen_cam::kStatusReportSize] = {
      {0, 7, 0, 1, 0, 0, 0x13, 0x88}, {0, 8, 2, 0, 0, 0, 0x1D, 0x4C}};
  tarqen_cam::StatusCaches caches{1, -1, -1, -1};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarqen_cam::apply_status_report(reports[i++ & 1], caches));
  }
}
BENCHMARK(BM_StatusReport);

}  // namespace

BENCHMARK_MAIN();
