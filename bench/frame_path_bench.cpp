// What the demo's frame callback `cb` costs above the bare MJPEG decode it cannot avoid, on one
// 1024x768 4:2:2 frame of the colour bars and one of a textured picture. The callback runs on a
// thread of its own, as on libuvc's frame thread.
//
//   frame_path_bench [--rounds N] [--default-malloc]
//
// Each round times a batch of each step in turn, in an order that rotates from round to round,
// and the table gives medians over the rounds: the ratios are medians of each round's own ratio,
// so a machine that slows down for a while slows both sides of a ratio alike. Steps:
//   decode    uvc_mjpeg2rgb into one buffer reused for every frame of a batch (the floor)
//   swap      the red-blue swap in place on a decoded frame
//   callback  cb with no display attached: header check, allocation, decode, swap, free
//   bgr       libjpeg decoding straight to blue-green-red into a fresh buffer, with the settings
//             uvc_mjpeg2rgb uses (the lower limit of any callback that allocates per frame)
// A line after the table gives the swap on every path this machine can run (the table's swap is
// the first, the one the callback uses). Page faults per frame count the callback's (getrusage on its thread);
// --default-malloc leaves out the allocator settings the demo makes at start-up (reuse_frame_memory), to show what they
// save.
#include <libuvc/libuvc.h>
#include <sys/resource.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "colour_bars.h"
#include "preview_frame.h"
#include "red_blue_swap.h"

namespace {

constexpr int kWidth = 1024;
constexpr int kHeight = 768;
constexpr int kBatch = 8;  // frames per step per round

// Smooth shapes with grain over them, as a camera's picture of a real scene: far more for the
// decoder to do than the bars' flat areas.
std::vector<std::uint8_t> textured_rgb() {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> grain(-24, 24);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double shape[3] = {std::sin(x / 37.0) * std::cos(y / 23.0), std::sin((x + y) / 51.0),
                               std::cos(x / 13.0 + std::sin(y / 19.0))};
      for (int c = 0; c < 3; ++c) {
        const int value = 128 + static_cast<int>(96 * shape[c]) + grain(random);
        rgb[(static_cast<std::size_t>(y) * kWidth + x) * 3 + c] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
      }
    }
  }
  return rgb;
}

std::vector<std::uint8_t> encode(const std::vector<std::uint8_t> &rgb) {
  return tarqen_bars::encode_jpeg(rgb, kWidth, kHeight, tarqen_bars::Subsampling::k422, 85);
}

// A frame as libuvc delivers it: MJPEG, the camera's bytes, owned by libuvc.
uvc_frame_t delivered(std::vector<std::uint8_t> &jpeg) {
  uvc_frame_t frame{};
  frame.data = jpeg.data();
  frame.data_bytes = jpeg.size();
  frame.width = kWidth;
  frame.height = kHeight;
  frame.frame_format = UVC_FRAME_FORMAT_MJPEG;
  frame.library_owns_data = 1;
  return frame;
}

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// uvc_mjpeg2rgb's decode with blue-green-red output, into a buffer allocated for the call.
bool decode_bgr(const uvc_frame_t &in) {
  uvc_frame_t *out = uvc_allocate_frame(static_cast<std::size_t>(in.width) * in.height * 3);
  if (out == nullptr) return false;
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = [](j_common_ptr common) {
    std::longjmp(reinterpret_cast<JpegError *>(common->err)->jump, 1);
  };
  bool ok = false;
  if (setjmp(error.jump) == 0) {
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, static_cast<const unsigned char *>(in.data), in.data_bytes);
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_EXT_BGR;
    info.dct_method = JDCT_IFAST;
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
      unsigned char *row = static_cast<unsigned char *>(out->data) + info.output_scanline * in.width * 3;
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    ok = true;
  }
  jpeg_destroy_decompress(&info);
  uvc_free_frame(out);
  return ok;
}

long faults_of_this_thread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Figures {
  double decode_ms, swap_ms, callback_ms, bgr_ms, callback_ratio, bgr_ratio, faults_per_frame;
};

// One step's batch: `prepare` runs before the timed frames and `finish` after them.
struct Step {
  std::function<void()> prepare, frame, finish;
};

Figures measure(std::vector<std::uint8_t> &jpeg, int rounds) {
  uvc_frame_t in = delivered(jpeg);
  constexpr std::size_t kBytes = static_cast<std::size_t>(kWidth) * kHeight * 3;
  // The decode's and the swap's buffers are allocated for each batch, from the same allocator as
  // the callback's: on a virtual machine one buffer can be a fifth slower than another only from
  // where its pages lie, and a ratio must not measure that.
  uvc_frame_t *batch_frame = nullptr;
  const auto allocate = [&] { batch_frame = uvc_allocate_frame(kBytes); };
  const auto release = [&] { uvc_free_frame(std::exchange(batch_frame, nullptr)); };
  std::vector<std::uint8_t> decoded(kBytes);
  {
    allocate();
    if (uvc_mjpeg2rgb(&in, batch_frame) != UVC_SUCCESS) throw std::runtime_error("the test frame does not decode");
    std::memcpy(decoded.data(), batch_frame->data, kBytes);
    release();
  }

  long callback_faults = 0;
  const Step steps[4] = {
      {allocate,
       [&] {
         if (uvc_mjpeg2rgb(&in, batch_frame) != UVC_SUCCESS) throw std::runtime_error("decode failed");
       },
       release},
      {[&] {
         allocate();
         std::memcpy(batch_frame->data, decoded.data(), kBytes);
         batch_frame->width = kWidth;
         batch_frame->height = kHeight;
         batch_frame->step = kWidth * 3;
       },
       [&] { tarqen_demo::swap_red_blue(batch_frame); }, release},
      {[] {},
       [&] {
         const long before = faults_of_this_thread();
         cb(&in, nullptr);
         callback_faults += faults_of_this_thread() - before;
       },
       [] {}},
      {[] {},
       [&] {
         if (!decode_bgr(in)) throw std::runtime_error("BGR decode failed");
       },
       [] {}},
  };
  const auto run = [&](const Step &step) {
    step.prepare();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) step.frame();
    const auto end = std::chrono::steady_clock::now();
    step.finish();
    return std::chrono::duration<double, std::milli>(end - start).count() / kBatch;
  };
  // Warm-up, so that steady state is measured: caches, the allocator's first growth.
  for (const Step &step : steps) run(step);
  callback_faults = 0;

  std::vector<double> ms[4], callback_ratio, bgr_ratio;
  for (int round = 0; round < rounds; ++round) {
    double round_ms[4];
    for (int k = 0; k < 4; ++k) {
      const int s = (k + round) % 4;
      round_ms[s] = run(steps[s]);
    }
    for (int s = 0; s < 4; ++s) ms[s].push_back(round_ms[s]);
    callback_ratio.push_back(round_ms[2] / round_ms[0]);
    bgr_ratio.push_back(round_ms[3] / round_ms[0]);
  }
  return {median(ms[0]),
          median(ms[1]),
          median(ms[2]),
          median(ms[3]),
          median(callback_ratio),
          median(bgr_ratio),
          static_cast<double>(callback_faults) / (static_cast<double>(rounds) * kBatch)};
}

// The swap alone on each path, on one decoded frame: the median of `rounds` batches.
std::string swap_paths_line(int rounds) {
  std::vector<std::uint8_t> pixels = tarqen_bars::bars_rgb(kWidth, kHeight);
  std::string line = "swap paths:";
  for (const tarqen_demo::RedBlueSwap &swap : tarqen_demo::red_blue_swaps()) {
    std::vector<double> ms;
    for (int round = 0; round < rounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatch; ++i) {
        for (int y = 0; y < kHeight; ++y) swap.row(pixels.data() + static_cast<std::size_t>(y) * kWidth * 3, kWidth);
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                   kBatch);
    }
    char figure[64];
    std::snprintf(figure, sizeof figure, " %s %.3f ms", swap.name, median(ms));
    line += figure;
  }
  return line;
}

std::string cpu_model() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0 || line.rfind("Hardware", 0) == 0) return line.substr(line.find(':') + 2);
  }
  utsname name{};
  uname(&name);
  return name.machine;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 41;
  bool default_malloc = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--default-malloc") == 0) {
      default_malloc = true;
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--default-malloc]\n", argv[0]);
      return 2;
    }
  }
  const char *allocator = "C library defaults";
  if (!default_malloc)
    allocator = tarqen_demo::reuse_frame_memory() ? "reuse_frame_memory" : "reuse_frame_memory (refused)";

  std::vector<std::uint8_t> bars = encode(tarqen_bars::bars_rgb(kWidth, kHeight));
  std::vector<std::uint8_t> textured = encode(textured_rgb());
  struct Row {
    const char *name;
    std::vector<std::uint8_t> *jpeg;
    Figures figures;
  } rows[] = {{"bars", &bars, {}}, {"textured", &textured, {}}};
  // On a thread of its own, as libuvc's frame thread: the allocator treats threads differently.
  std::string swap_paths;
  std::thread frame_thread([&] {
    for (Row &row : rows) row.figures = measure(*row.jpeg, rounds);
    swap_paths = swap_paths_line(rounds);
  });
  frame_thread.join();

  std::printf("frame path, 1024x768 4:2:2 MJPEG, %d rounds of %d frames a step\n", rounds, kBatch);
  std::printf("machine: %s, %u threads; %zu-bit; compiler %s; swap: %s; allocator: %s\n", cpu_model().c_str(),
              std::thread::hardware_concurrency(), sizeof(void *) * 8, __VERSION__,
              tarqen_demo::red_blue_swaps().front().name, allocator);
  std::printf("%-9s %8s %9s %8s %9s %12s %12s %13s\n", "frame", "jpeg KB", "decode ms", "swap ms", "cb ms", "cb/decode",
              "bgr/decode", "faults/frame");
  for (const Row &row : rows) {
    const Figures &f = row.figures;
    std::printf("%-9s %8.1f %9.3f %8.3f %9.3f %11.3fx %11.3fx %13.2f\n", row.name, row.jpeg->size() / 1024.0,
                f.decode_ms, f.swap_ms, f.callback_ms, f.callback_ratio, f.bgr_ratio, f.faults_per_frame);
  }
  std::printf("%s\n", swap_paths.c_str());
  return 0;
}
