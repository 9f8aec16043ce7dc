#include "preview_display.h"

#include "preview_file.h"

#include "mjpeg.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/highgui/highgui_c.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <optional>
#include <utility>

namespace tarqen_demo {
namespace {

struct FrameFree {
  void operator()(uvc_frame_t *frame) const { uvc_free_frame(frame); }
};
using OwnedFrame = std::unique_ptr<uvc_frame_t, FrameFree>;

std::string preview_file_from_environment() {
  const char *file = getenv("TARQEN_CAM_PREVIEW_FILE");
  return (file != nullptr && *file != '\0') ? file : "tarqen_cam_preview.jpg";
}

// OpenCV's messages end with a line feed; the notice quotes one inside its own line.
std::string one_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Long enough for Qt to start in a sanitizer build on a loaded board.
constexpr int kQtStartTimeoutMs = 10000;

// Whether Qt can start its platform here. Where it cannot (its plugin is missing, or it cannot
// reach its display), the first highgui call ends the process in Qt's qFatal, with nothing to
// catch. So Qt is started once, alone, in a child process that reports and ends; the demo is still
// single-threaded here, so the fork is safe. Empty when Qt started; otherwise why not.
std::string qt_start_failure(const std::string &platform) {
  const std::string cannot = "Qt cannot start its platform \"" + platform + "\"";
  int started_pipe[2];
  if (pipe2(started_pipe, O_CLOEXEC) != 0) return cannot + ": " + strerror(errno);
  // The child takes no part in the demo's quit signals: with the demo's handler it would pass a
  // Ctrl-C to its whole group on as a second one. Blocked across the fork, so that none reaches
  // the child before it ignores them; one that reaches the demo meanwhile waits until after.
  sigset_t quit_signals, previous;
  sigemptyset(&quit_signals);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&quit_signals, signal_number);
  sigprocmask(SIG_BLOCK, &quit_signals, &previous);
  const pid_t child = fork();
  if (child == 0) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) signal(signal_number, SIG_IGN);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    // Qt's own complaint would only come before the notice that explains it.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    cvInitSystem(0, nullptr);
    const char started = 1;
    _exit(write(started_pipe[1], &started, 1) == 1 ? 0 : 1);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  close(started_pipe[1]);
  if (child < 0) {
    close(started_pipe[0]);
    return cannot + ": " + strerror(errno);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQtStartTimeoutMs);
  pollfd readable{started_pipe[0], POLLIN, 0};
  int ready;
  do {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ready = poll(&readable, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  char started = 0;
  const bool answered = ready > 0 && read(started_pipe[0], &started, 1) == 1;
  close(started_pipe[0]);
  if (!answered) kill(child, SIGKILL);
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  if (answered) return {};
  return ready == 0 ? cannot + " within " + std::to_string(kQtStartTimeoutMs / 1000) + " s" : cannot;
}

}  // namespace

PreviewTarget choose_preview_target() {
  PreviewTarget target;
  const char *platform = getenv("QT_QPA_PLATFORM");
  const bool platform_chosen = platform != nullptr && *platform != '\0' && strncmp(platform, "xcb", 3) != 0;
  if (!platform_chosen) {
    const char *display = getenv("DISPLAY");
    const char *wayland = getenv("WAYLAND_DISPLAY");
    if (display != nullptr && *display != '\0') {
      if (Display *connection = XOpenDisplay(nullptr)) {
        XCloseDisplay(connection);
      } else {
        target.reason = std::string("cannot open the X display \"") + display + "\"";
      }
    } else if (wayland != nullptr && *wayland != '\0') {
      // This OpenCV draws through Qt 5, whose default platform is X11; on Wayland alone Qt would
      // abort unless told to use its Wayland platform.
      target.reason = "WAYLAND_DISPLAY is set but DISPLAY is not; set QT_QPA_PLATFORM=wayland to use Wayland";
    } else {
      target.reason = "neither DISPLAY nor WAYLAND_DISPLAY is set";
    }
  }
  if (target.reason.empty()) target.reason = qt_start_failure(platform_chosen ? platform : "xcb");
  if (target.reason.empty()) {
    target.window = true;
  } else {
    target.file = preview_file_from_environment();
  }
  const char *scale = getenv("TARQEN_CAM_PREVIEW_SCALE");
  if (scale != nullptr && *scale != '\0') {
    if (std::optional<int> parsed = tarqen_mjpeg::parse_scale(scale)) {
      target.scale = *parsed;
    } else {
      fprintf(stderr,
              "tarqen_cam_demo: TARQEN_CAM_PREVIEW_SCALE=%s is not 1, 2 or 4; the window shows every frame at full "
              "size\n",
              scale);
    }
  }
  return target;
}

PreviewDisplay::PreviewDisplay(PreviewTarget target, Clock clock)
    : target_(std::move(target)), clock_(std::move(clock)) {
  if (!target_.window) start_writing();
  if (target_.window && target_.scale != 0) decoder_ = std::make_unique<tarqen_mjpeg::LeanDecoder>();
  camera_frames_.store(!target_.window || target_.scale != 0);
  counting_skips_ = target_.window;
  set_frame_sink(this);
}

void PreviewDisplay::start_writing() {
  fprintf(stderr,
          "tarqen_cam_demo: no preview window (%s); the newest frame is written once a second to %s "
          "(TARQEN_CAM_PREVIEW_FILE chooses the file)\n",
          target_.reason.c_str(), target_.file.c_str());
  writer_ = std::make_unique<PreviewFileWriter>(target_.file);
  camera_frames_.store(true);
}

PreviewDisplay::~PreviewDisplay() {
  set_frame_sink(nullptr);
  if (pending_ != nullptr) uvc_free_frame(pending_);
  if (!window_open_) return;
  try {
    // Deleted here, on Qt's thread, and given one pass of its event loop to finish the deletion.
    cv::destroyAllWindows();
    cv::waitKey(1);
  } catch (const std::exception &e) {
    fprintf(stderr, "tarqen_cam_demo: closing the preview window: %s\n", e.what());
  }
}

void PreviewDisplay::count_arrival(std::uint32_t sequence) {
  // libuvc numbers a stream's frames from 1 and skips those that came while `cb` was still busy;
  // a number that does not grow starts a new stream (the camera came back).
  const std::uint32_t before = sequence > last_sequence_ ? last_sequence_ : 0;
  if (sequence > before + 1) skipped_ += sequence - before - 1;
  last_sequence_ = sequence;
}

void PreviewDisplay::take(uvc_frame_t *bgr) {
  uvc_frame_t *unseen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count_arrival(bgr->sequence);
    unseen = std::exchange(pending_, bgr);
    if (unseen != nullptr) ++skipped_;
  }
  if (unseen != nullptr) uvc_free_frame(unseen);
}

bool PreviewDisplay::wants_camera_frames() const { return camera_frames_.load(std::memory_order_relaxed); }

void PreviewDisplay::take_camera_frame(const uvc_frame_t *frame) {
  if (frame->frame_format != UVC_FRAME_FORMAT_MJPEG || frame->data == nullptr) return;
  const auto *data = static_cast<const std::uint8_t *>(frame->data);
  std::lock_guard<std::mutex> lock(mutex_);
  count_arrival(frame->sequence);
  // Headless, frames are meant to be passed over between writes; only a window skips.
  if (camera_fresh_ && counting_skips_) ++skipped_;
  camera_jpeg_.assign(data, data + frame->data_bytes);
  camera_width_ = frame->width;
  camera_height_ = frame->height;
  camera_fresh_ = true;
}

std::chrono::milliseconds PreviewDisplay::idle_time() const {
  return target_.window && window_open_ ? std::chrono::milliseconds(0) : std::chrono::milliseconds(10);
}

void PreviewDisplay::pump() {
  OwnedFrame frame;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frame.reset(std::exchange(pending_, nullptr));
  }
  if (!target_.window) {
    // A decoded frame here was handed over before the window turned headless; it goes unseen.
    write_file();
    return;
  }
  try {
    if (target_.scale != 0) {
      show_scaled();
    } else if (frame) {
      show(frame.get());
    }
    // Between frames too: Qt handles the window's events only inside waitKey. Keys typed into
    // the window are ignored; the menu reads standard input.
    if (window_open_) cv::waitKey(10);
  } catch (const std::exception &e) {
    if (window_open_) {
      // The window has shown frames: keep it and drop this one, saying so once.
      if (!window_failed_) {
        fprintf(stderr, "tarqen_cam_demo: preview window: %s\n", one_line(e.what()).c_str());
      }
      window_failed_ = true;
      return;
    }
    // No window could be opened, which would leave the user with nothing: write the file
    // instead, from the next frame on (the refused one may be what highgui choked on).
    PreviewTarget headless;
    headless.file = preview_file_from_environment();
    headless.reason = "the preview window failed: " + one_line(e.what());
    target_ = std::move(headless);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      counting_skips_ = false;
      camera_fresh_ = false;
    }
    start_writing();
  }
}

// The first highgui call starts Qt on this thread. It waits for the first frame, so a demo that
// never receives one never opens a window. A header over the decoded buffer: imshow copies the
// pixels into the window's own image before it returns.
void PreviewDisplay::show(const uvc_frame_t *bgr) {
  cv::Mat image(static_cast<int>(bgr->height), static_cast<int>(bgr->width), CV_8UC3, bgr->data, bgr->step);
  cv::imshow("Test", image);
  window_open_ = true;
  ++shown_;
}

bool PreviewDisplay::take_newest_camera_frame() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!camera_fresh_) return false;
  // The buffer shown last goes back for the next frame to fill.
  std::swap(jpeg_, camera_jpeg_);
  jpeg_width_ = camera_width_;
  jpeg_height_ = camera_height_;
  camera_fresh_ = false;
  return true;
}

void PreviewDisplay::show_scaled() {
  if (!take_newest_camera_frame()) return;
  int width = 0, height = 0;
  std::string error;
  bool ok = decoder_->size(jpeg_.data(), jpeg_.size(), width, height);
  if (!ok) {
    error = "no readable JPEG header";
  } else if (static_cast<std::uint32_t>(width) != jpeg_width_ || static_cast<std::uint32_t>(height) != jpeg_height_) {
    ok = false;
    error = "a " + std::to_string(width) + "x" + std::to_string(height) + " picture in a stream of " +
            std::to_string(jpeg_width_) + "x" + std::to_string(jpeg_height_);
  }
  const int shown_width = tarqen_mjpeg::scaled_length(width, target_.scale);
  const int shown_height = tarqen_mjpeg::scaled_length(height, target_.scale);
  if (ok) {
    scaled_bgr_.resize(static_cast<std::size_t>(shown_width) * shown_height * 3);
    ok = decoder_->decode(jpeg_.data(), jpeg_.size(), width, height, target_.scale, tarqen_mjpeg::PixelOrder::Bgr,
                          scaled_bgr_.data(), error);
  }
  if (!ok) {
    // Once per run of such frames: a camera sending damaged frames would fill the terminal.
    if (!decode_failed_) fprintf(stderr, "tarqen_cam_demo: frame not shown: %s\n", error.c_str());
    decode_failed_ = true;
    return;
  }
  decode_failed_ = false;
  cv::Mat image(shown_height, shown_width, CV_8UC3, scaled_bgr_.data(), static_cast<std::size_t>(shown_width) * 3);
  cv::imshow("Test", image);
  window_open_ = true;
  ++shown_;
}

void PreviewDisplay::write_file() {
  const auto now = clock_();
  if (now < next_write_ || !take_newest_camera_frame()) return;
  // A frame cut short, damaged past reading or of another size than the stream's is no picture to
  // write: the next whole one is.
  const std::optional<tarqen_mjpeg::JpegLayout> layout = tarqen_mjpeg::inspect_jpeg(jpeg_.data(), jpeg_.size());
  if (!layout || static_cast<std::uint32_t>(layout->width) != jpeg_width_ ||
      static_cast<std::uint32_t>(layout->height) != jpeg_height_) {
    return;
  }
  if (layout->needs_standard_tables) {
    const std::vector<std::uint8_t> whole = tarqen_mjpeg::complete_jpeg(jpeg_.data(), *layout);
    writer_->write(whole.data(), whole.size());
  } else {
    writer_->write(jpeg_.data(), layout->length);
  }
  next_write_ = now + std::chrono::seconds(1);
}

std::string PreviewDisplay::summary() {
  if (!target_.window) return {};
  std::uint64_t skipped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    skipped = skipped_;
  }
  return "tarqen_cam_demo: " + std::to_string(shown_) + " frames shown, " + std::to_string(skipped) +
         " skipped because the preview could not keep up";
}

}  // namespace tarqen_demo
