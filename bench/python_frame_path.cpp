// The Python module's frame path without Python, for bench/python_frames.py to set the module's
// cost per frame against: the newest 1024x768 MJPEG frame taken from the camera's slot and decoded
// to blue-green-red into a fresh buffer, as the module decodes into a fresh numpy array. The camera
// runs unpaced, so a frame is always waiting and the figure is the consumer's own work.
//
//   python_frame_path [--frames N]
//
// Prints the consumer thread's median CPU time per frame (CLOCK_THREAD_CPUTIME_ID), in one line
// that the Python benchmark reads: "cpu per frame: X ms (median of N frames)".
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "camera_session.h"
#include "decode.h"

namespace {

constexpr int kWidth = 1024;
constexpr int kHeight = 768;

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
  int frames = 300;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      frames = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: python_frame_path [--frames N]\n");
      return 2;
    }
  }
  // Read when the first camera connection starts.
  setenv("TARQEN_VCAM_PACE", "0", 1);

  using tarqen_session::Clock;
  QuorvaApi api;
  init_Quorva(&api);
  tarqen_session::Session session(api);
  tarqen_session::Options options;
  options.mode = tarqen_session::StreamMode{kWidth, kHeight, 30};
  session.open(options);
  if (session.wait_connected(Clock::now() + std::chrono::seconds(30)) != tarqen_session::OpenResult::Connected) {
    std::fprintf(stderr, "python_frame_path: the camera did not start streaming\n");
    session.close(std::chrono::seconds(10));
    return 1;
  }
  tarqen_session::Frame raw;
  std::vector<double> costs;
  std::string error;
  int failed = 0;
  while (static_cast<int>(costs.size()) < frames && failed < frames) {
    const double start = thread_cpu_ms();
    if (session.take_frame(raw, Clock::now() + std::chrono::seconds(10)) != tarqen_session::WaitResult::Ready) break;
    int width = 0, height = 0;
    std::unique_ptr<std::uint8_t[]> pixels;
    bool ok = tarqen_py::jpeg_size(raw.bytes, width, height) && width == kWidth && height == kHeight;
    if (ok) {
      pixels.reset(new std::uint8_t[static_cast<std::size_t>(width) * height * 3]);
      ok = tarqen_py::decode_jpeg(raw.bytes, width, height, tarqen_py::PixelOrder::Bgr, pixels.get(), error);
    }
    const double cost = thread_cpu_ms() - start;
    if (ok) {
      costs.push_back(cost);
    } else {
      ++failed;
    }
  }
  session.close(std::chrono::seconds(10));
  if (costs.empty()) {
    std::fprintf(stderr, "python_frame_path: no frame decoded (%s)\n", error.c_str());
    return 1;
  }
  std::nth_element(costs.begin(), costs.begin() + costs.size() / 2, costs.end());
  std::printf("cpu per frame: %.3f ms (median of %zu frames)\n", costs[costs.size() / 2], costs.size());
  return 0;
}
