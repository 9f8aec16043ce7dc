// CPU per frame of `tarqencamsrc ! fakesink` against the library's own example (a frame callback
// that counts), on the same frames of the virtual camera, in one process: the two paths in turn,
// round after round, each run's CPU time (every thread of the process, getrusage) divided by the
// frames it delivered. Prints one table; the median ratio is the figure.
//
//   gst_frame_cost [--frames N] [--rounds R] [--size WxH]        the table
//   gst_frame_cost --only library|element [--frames N] [--size WxH]
//                                                                 one run, for farm-bench --vs
#include <gst/gst.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "registration.h"
#include "tarqen_cam.h"

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double cpu = 0;
  long frames = 0;
  double per_frame_us() const { return frames > 0 ? cpu / static_cast<double>(frames) * 1e6 : 0; }
};

std::atomic<long> library_frames{0};

// What the example does with a frame: count it, on libuvc's thread.
void count_frame(uvc_frame_t *, void *) { library_frames.fetch_add(1); }

Run run_library(int width, int height, long frames) {
  library_frames.store(0);
  const double before = cpu_seconds();
  quorva_setStreamFormat(UVC_FRAME_FORMAT_MJPEG, width, height, 30);
  quorva_startStreamming(count_frame);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (library_frames.load() < frames && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  quorva_stopStreamming();
  quorva_waitStreammingEnded(5000);
  return {cpu_seconds() - before, library_frames.load()};
}

Run run_element(int width, int height, long frames) {
  const std::string description = "tarqencamsrc num-buffers=" + std::to_string(frames) +
                                  " ! image/jpeg,width=" + std::to_string(width) + ",height=" + std::to_string(height) +
                                  ",framerate=30/1 ! fakesink name=sink";
  const double before = cpu_seconds();
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    std::fprintf(stderr, "gst_frame_cost: %s\n", error->message);
    std::exit(1);
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *end = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (end == nullptr || GST_MESSAGE_TYPE(end) == GST_MESSAGE_ERROR) {
    std::fprintf(stderr, "gst_frame_cost: the pipeline did not reach its end\n");
    std::exit(1);
  }
  gst_message_unref(end);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return {cpu_seconds() - before, frames};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  long frames = 150;
  int rounds = 3;
  int width = 1024, height = 768;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--frames") == 0) frames = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--size") == 0) std::sscanf(argv[i + 1], "%dx%d", &width, &height);
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  gst_init(nullptr, nullptr);
  gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, TARQEN_CAM_PLUGIN_NAME,
                             TARQEN_CAM_PLUGIN_DESCRIPTION, tarqen_cam_register, TARQEN_CAM_VERSION_STRING,
                             TARQEN_CAM_PLUGIN_LICENSE, TARQEN_CAM_PLUGIN_PACKAGE, TARQEN_CAM_PLUGIN_PACKAGE,
                             TARQEN_CAM_PLUGIN_ORIGIN);
  // The library's progress lines are not the figure.
  quorva_setProgressCallback([](const char *) {});
  if (only == "library") return run_library(width, height, frames).frames == frames ? 0 : 1;
  if (only == "element") return run_element(width, height, frames).frames == frames ? 0 : 1;

  std::printf("CPU per frame, MJPEG %dx%d at 30 fps, %ld frames a run, %d rounds (library, element, ...)\n", width,
              height, frames, rounds);
  std::printf("%-6s %-28s %8s %10s %14s\n", "round", "path", "frames", "cpu ms", "cpu/frame us");
  std::vector<double> ratios;
  for (int round = 1; round <= rounds; ++round) {
    const Run library = run_library(width, height, frames);
    const Run element = run_element(width, height, frames);
    std::printf("%-6d %-28s %8ld %10.1f %14.1f\n", round, "library, counting callback", library.frames,
                library.cpu * 1e3, library.per_frame_us());
    std::printf("%-6d %-28s %8ld %10.1f %14.1f\n", round, "tarqencamsrc ! fakesink", element.frames, element.cpu * 1e3,
                element.per_frame_us());
    if (library.per_frame_us() > 0) ratios.push_back(element.per_frame_us() / library.per_frame_us());
  }
  std::printf("element / library, median of %zu rounds: %.2fx\n", ratios.size(), median(ratios));
  return 0;
}
