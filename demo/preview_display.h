// The demo's preview display: the frame sink that shows the frames `cb` decoded (preview_frame.h)
// in the window "Test" or, on a machine without a display, writes the newest to a JPEG file once a
// second.
//
// Threads: `cb` runs on libuvc's frame thread, which lives only as long as one camera connection.
// Qt, under OpenCV's highgui, binds itself to whichever thread makes the first highgui call; that
// thread must drive it for the life of the process, and Qt's own clean-up at exit runs on the
// main thread. So `cb` makes no highgui call: it hands each finished frame to the display, and
// the program's main thread makes every highgui call through PreviewDisplay::pump().
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "preview_frame.h"

namespace tarqen_demo {

// Where the preview goes. Decided before any highgui call: without a display, Qt aborts the
// process on the first one, with nothing to catch.
struct PreviewTarget {
  bool window = false;
  // Headless only: the file the newest frame is written to, and why there is no window.
  std::string file;
  std::string reason;
};

// A window when an X display can be opened (Qt's default platform here is X11), or when
// QT_QPA_PLATFORM names another platform, which is then the user's choice, and Qt can start on it
// (tried in a child process: call this before any thread is started); otherwise headless, writing
// to $TARQEN_CAM_PREVIEW_FILE, or tarqen_cam_preview.jpg in the working directory.
PreviewTarget choose_preview_target();

class PreviewFileWriter;

// The preview. While it exists it is the frame sink and keeps only the newest frame handed over
// (an older one not yet shown is freed unseen). Headless mode says so once on standard error,
// naming the file; a window that fails to open (highgui throws on the first frame) turns headless
// the same way, with the file chosen as choose_preview_target chooses it.
class PreviewDisplay final : public FrameSink {
 public:
  // What the headless preview reads the time from: its once-a-second rule follows this clock.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit PreviewDisplay(PreviewTarget target, Clock clock = std::chrono::steady_clock::now);
  // Uninstalls the sink and closes the window. Runs on the thread that calls pump(), when no frame
  // callback can run any more.
  ~PreviewDisplay();
  PreviewDisplay(const PreviewDisplay &) = delete;
  PreviewDisplay &operator=(const PreviewDisplay &) = delete;

  void take(uvc_frame_t *bgr) override;

  // Shows the newest frame in "Test" and lets the window handle its events for 10 ms, or in
  // headless mode writes the newest frame if a second has passed since the last write (the file
  // is replaced atomically). Call it from one thread only, the same for the life of the process,
  // at least every idle_time().
  void pump();

  // How long the caller may wait for other work before the next pump(): zero once the window is
  // open (pump itself then waits in the window's event loop), a short slice otherwise.
  std::chrono::milliseconds idle_time() const;

 private:
  void start_writing();

  // Read and changed by the pump thread only: pump() turns it headless when the window fails.
  PreviewTarget target_;
  const Clock clock_;
  std::unique_ptr<PreviewFileWriter> writer_;
  // Guards pending_, the hand-over from the frame thread; held only to exchange the pointer.
  std::mutex mutex_;
  uvc_frame_t *pending_ = nullptr;
  // The pump thread's own state.
  bool window_open_ = false;
  bool window_failed_ = false;        // an open window failed a frame; reported once
  uvc_frame_t *unwritten_ = nullptr;  // headless: newest frame waiting for its turn
  std::chrono::steady_clock::time_point next_write_{};
};

}  // namespace tarqen_demo
