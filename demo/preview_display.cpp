#include "preview_display.h"

#include "preview_file.h"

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
  return target;
}

PreviewDisplay::PreviewDisplay(PreviewTarget target, Clock clock)
    : target_(std::move(target)), clock_(std::move(clock)) {
  if (!target_.window) start_writing();
  set_frame_sink(this);
}

void PreviewDisplay::start_writing() {
  fprintf(stderr,
          "tarqen_cam_demo: no preview window (%s); the newest frame is written once a second to %s "
          "(TARQEN_CAM_PREVIEW_FILE chooses the file)\n",
          target_.reason.c_str(), target_.file.c_str());
  writer_ = std::make_unique<PreviewFileWriter>(target_.file);
}

PreviewDisplay::~PreviewDisplay() {
  set_frame_sink(nullptr);
  if (pending_ != nullptr) uvc_free_frame(pending_);
  if (unwritten_ != nullptr) uvc_free_frame(unwritten_);
  if (!window_open_) return;
  try {
    // Deleted here, on Qt's thread, and given one pass of its event loop to finish the deletion.
    cv::destroyAllWindows();
    cv::waitKey(1);
  } catch (const std::exception &e) {
    fprintf(stderr, "tarqen_cam_demo: closing the preview window: %s\n", e.what());
  }
}

void PreviewDisplay::take(uvc_frame_t *bgr) {
  uvc_frame_t *unseen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unseen = std::exchange(pending_, bgr);
  }
  if (unseen != nullptr) uvc_free_frame(unseen);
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
  if (target_.window) {
    try {
      if (frame) {
        // The first highgui call starts Qt on this thread. It waits for the first frame, so a
        // demo that never receives one never opens a window. A header over the decoded buffer:
        // imshow copies the pixels into the window's own image before it returns.
        cv::Mat image(static_cast<int>(frame->height), static_cast<int>(frame->width), CV_8UC3, frame->data,
                      frame->step);
        cv::imshow("Test", image);
        window_open_ = true;
      }
      // Between frames too: Qt handles the window's events only inside waitKey. Keys typed into
      // the window are ignored; the menu reads standard input.
      if (window_open_) cv::waitKey(10);
      return;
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
      target_ =
          PreviewTarget{false, preview_file_from_environment(), "the preview window failed: " + one_line(e.what())};
      start_writing();
      frame.reset();
    }
  }
  if (frame) {
    if (unwritten_ != nullptr) uvc_free_frame(unwritten_);
    unwritten_ = frame.release();
  }
  const auto now = clock_();
  if (unwritten_ != nullptr && now >= next_write_) {
    writer_->write(unwritten_);
    uvc_free_frame(std::exchange(unwritten_, nullptr));
    next_write_ = now + std::chrono::seconds(1);
  }
}

}  // namespace tarqen_demo
