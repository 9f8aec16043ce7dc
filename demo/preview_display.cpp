#include "preview_display.h"

#include "preview_file.h"

#include <X11/Xlib.h>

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

}  // namespace

PreviewTarget choose_preview_target() {
  PreviewTarget target;
  const char *platform = getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0' && strncmp(platform, "xcb", 3) != 0) {
    target.window = true;
    return target;
  }
  const char *display = getenv("DISPLAY");
  const char *wayland = getenv("WAYLAND_DISPLAY");
  if (display != nullptr && *display != '\0') {
    if (Display *connection = XOpenDisplay(nullptr)) {
      XCloseDisplay(connection);
      target.window = true;
      return target;
    }
    target.reason = std::string("cannot open the X display \"") + display + "\"";
  } else if (wayland != nullptr && *wayland != '\0') {
    // This OpenCV draws through Qt 5, whose default platform is X11; on Wayland alone Qt would
    // abort unless told to use its Wayland platform.
    target.reason = "WAYLAND_DISPLAY is set but DISPLAY is not; set QT_QPA_PLATFORM=wayland to use Wayland";
  } else {
    target.reason = "neither DISPLAY nor WAYLAND_DISPLAY is set";
  }
  target.file = preview_file_from_environment();
  return target;
}

PreviewDisplay::PreviewDisplay(PreviewTarget target, Clock clock) : target_(std::move(target)), clock_(std::move(clock)) {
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
      target_ = PreviewTarget{false, preview_file_from_environment(),
                              "the preview window failed: " + one_line(e.what())};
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
