#include "preview_display.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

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

struct TjFree {
  void operator()(void *handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjFree>;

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

// Writes JPEG files for the headless preview. The file is replaced by renaming a finished
// temporary file in the same directory over it, so a reader sees the old picture or the new one,
// never half of one. No fsync: on an SD card a write a second would wear it, and a picture lost
// in a power cut is replaced a second later.
class PreviewFileWriter {
 public:
  explicit PreviewFileWriter(std::string path)
      : path_(std::move(path)), temporary_(path_ + ".tmp-" + std::to_string(getpid())) {}

  ~PreviewFileWriter() { tjFree(jpeg_); }

  void write(const uvc_frame_t *bgr) {
    std::string failure = encode_and_replace(bgr);
    if (failure.empty()) {
      failing_ = false;
    } else if (!failing_) {
      // Once per run of failures: a full disk would otherwise repeat it every second.
      fprintf(stderr, "tarqen_cam_demo: cannot write the preview to %s: %s\n", path_.c_str(), failure.c_str());
      failing_ = true;
    }
  }

 private:
  std::string encode_and_replace(const uvc_frame_t *bgr) {
    if (!compressor_) compressor_.reset(tjInitCompress());
    if (!compressor_) return "cannot start the JPEG encoder";
    // 4:4:4 keeps the colours of one-pixel details; the preview is written only once a second.
    if (tjCompress2(compressor_.get(), static_cast<const unsigned char *>(bgr->data), static_cast<int>(bgr->width),
                    static_cast<int>(bgr->step), static_cast<int>(bgr->height), TJPF_BGR, &jpeg_, &jpeg_size_,
                    TJSAMP_444, 90, 0) != 0) {
      return tjGetErrorStr2(compressor_.get());
    }
    int fd = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return strerror(errno);
    const unsigned char *next = jpeg_;
    size_t left = jpeg_size_;
    while (left > 0) {
      ssize_t n = ::write(fd, next, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::string failure = strerror(errno);
        close(fd);
        unlink(temporary_.c_str());
        return failure;
      }
      next += n;
      left -= static_cast<size_t>(n);
    }
    if (close(fd) != 0 || rename(temporary_.c_str(), path_.c_str()) != 0) {
      std::string failure = strerror(errno);
      unlink(temporary_.c_str());
      return failure;
    }
    return {};
  }

  const std::string path_;
  const std::string temporary_;
  TjHandle compressor_;
  // TurboJPEG grows this buffer as needed and reuses it for later pictures.
  unsigned char *jpeg_ = nullptr;
  unsigned long jpeg_size_ = 0;
  bool failing_ = false;
};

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

PreviewDisplay::PreviewDisplay(PreviewTarget target) : target_(std::move(target)) {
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
  auto now = std::chrono::steady_clock::now();
  if (unwritten_ != nullptr && now >= next_write_) {
    writer_->write(unwritten_);
    uvc_free_frame(std::exchange(unwritten_, nullptr));
    next_write_ = now + std::chrono::seconds(1);
  }
}

}  // namespace tarqen_demo
