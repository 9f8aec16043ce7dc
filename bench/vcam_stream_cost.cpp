// CPU cost of the virtual camera while libuvc streams from it: 1024x768 MJPEG at 30 frames per
// second for a number of seconds (default 10) with a frame callback that does nothing, so nearly
// all the process's CPU time is the camera's and libuvc's own transfer handling.
//
//   vcam_stream_cost [seconds]
//
// Prints the frames received and the process's user and system CPU time as a share of one core.
// Run it under `perf record` to split that time between the virtual camera and libuvc.
#include <libuvc/libuvc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

std::atomic<unsigned> g_frames{0};

void on_frame(uvc_frame_t *, void *) { g_frames.fetch_add(1); }

double cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int fail(const char *what, int err) {
  uvc_perror(static_cast<uvc_error_t>(err), what);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  uvc_context_t *ctx = nullptr;
  uvc_device_t *dev = nullptr;
  uvc_device_handle_t *devh = nullptr;
  if (int r = uvc_init(&ctx, nullptr)) return fail("uvc_init", r);
  if (int r = uvc_find_device(ctx, &dev, CAMERA_VENDOR_ID, CAMERA_PRODUCT_ID, nullptr))
    return fail("uvc_find_device", r);
  if (int r = uvc_open(dev, &devh)) return fail("uvc_open", r);
  uvc_stream_ctrl_t ctrl;
  std::memset(&ctrl, 0, sizeof ctrl);
  if (int r = uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_MJPEG, 1024, 768, 30))
    return fail("uvc_get_stream_ctrl_format_size", r);

  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  if (int r = uvc_start_streaming(devh, &ctrl, on_frame, nullptr, 0)) return fail("uvc_start_streaming", r);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  uvc_stop_streaming(devh);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;

  uvc_close(devh);
  uvc_unref_device(dev);
  uvc_exit(ctx);
  std::printf("frames %u in %.2f s (%.1f per second)\n", g_frames.load(), wall, g_frames.load() / wall);
  std::printf("process CPU %.3f s = %.2f%% of one core\n", cpu, 100 * cpu / wall);
  return 0;
}
