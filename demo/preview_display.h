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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lean_decode.h"
#include "preview_frame.h"

namespace tarqen_demo {

// Where the preview goes. Decided before any highgui call: without a display, Qt aborts the
// process on the first one, with nothing to catch.
struct PreviewTarget {
  bool window = false;
  // The window only: 0 shows the frames `cb` decoded, every one at full size; 1, 2 or 4 decodes
  // in pump() only the newest frame, at that scale, the lean way (lean_decode.h).
  int scale = 0;
  // Headless only: the file the newest frame is written to, and why there is no window.
  std::string file;
  std::string reason;
};

// A window when an X display can be opened (Qt's default platform here is X11), or when
// QT_QPA_PLATFORM names another platform, which is then the user's choice, and Qt can start on it
// (tried in a child process: call this before any thread is started); otherwise headless, writing
// to $TARQEN_CAM_PREVIEW_FILE, or tarqen_cam_preview.jpg in the working directory. The window's
// scale is $TARQEN_CAM_PREVIEW_SCALE; any other value than 1, 2 or 4 is refused with one line on
// standard error and the window shows every frame, as without it.
PreviewTarget choose_preview_target();

class PreviewFileWriter;

// The preview. While it exists it is the frame sink and keeps only the newest frame handed over:
// an older one not yet shown is dropped unseen and counted as skipped, as are the frames libuvc
// dropped while `cb` was busy (gaps in their sequence numbers), so a core that cannot keep up shows
// fewer frames, never older ones. Headless, or with a scale, it takes the camera's frames as they
// came and `cb` decodes nothing: headless mode writes the newest whole one to the file once a
// second, undecoded (with the standard Huffman tables put in when the camera left them out), and
// says so once on standard error, naming the file; a window that fails to open (highgui throws on
// the first frame) turns headless the same way, with the file chosen as choose_preview_target
// chooses it.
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
  bool wants_camera_frames() const override;
  void take_camera_frame(const uvc_frame_t *frame) override;

  // Shows the newest frame in "Test" and lets the window handle its events for 10 ms, or in
  // headless mode writes the newest frame if a second has passed since the last write (the file
  // is replaced atomically). Call it from one thread only, the same for the life of the process,
  // at least every idle_time().
  void pump();

  // How long the caller may wait for other work before the next pump(): zero once the window is
  // open (pump itself then waits in the window's event loop), a short slice otherwise.
  std::chrono::milliseconds idle_time() const;

  // What the preview did, for the user at the end: with a window, the frames shown and skipped
  // ("N frames shown, M skipped because the preview could not keep up"); headless, nothing.
  std::string summary();

 private:
  void start_writing();
  // With mutex_ held: counts a frame of libuvc's `sequence` and the ones it skipped before.
  void count_arrival(std::uint32_t sequence);
  // The newest camera frame into jpeg_, if one came since the last take.
  bool take_newest_camera_frame();
  void show(const uvc_frame_t *bgr);
  void show_scaled();
  void write_file();

  // Read and changed by the pump thread only: pump() turns it headless when the window fails.
  PreviewTarget target_;
  const Clock clock_;
  std::unique_ptr<PreviewFileWriter> writer_;
  // What `cb` hands over: decoded frames, or the camera's as they came (headless, or scaled).
  std::atomic<bool> camera_frames_{false};
  // Guards the hand-over from the frame thread and the counts; held only to exchange or copy.
  std::mutex mutex_;
  uvc_frame_t *pending_ = nullptr;
  // The newest camera frame not taken yet; its buffer is reused from frame to frame.
  std::vector<std::uint8_t> camera_jpeg_;
  std::uint32_t camera_width_ = 0, camera_height_ = 0;
  bool camera_fresh_ = false;
  bool counting_skips_ = false;  // a window: a frame replaced unseen is skipped
  std::uint32_t last_sequence_ = 0;
  std::uint64_t skipped_ = 0;
  // The pump thread's own state.
  bool window_open_ = false;
  bool window_failed_ = false;  // an open window failed a frame; reported once
  std::uint64_t shown_ = 0;
  // The camera frame being shown or written, and its size.
  std::vector<std::uint8_t> jpeg_;
  std::uint32_t jpeg_width_ = 0, jpeg_height_ = 0;
  std::vector<std::uint8_t> scaled_bgr_;  // a scaled window's picture
  std::unique_ptr<tarqen_mjpeg::LeanDecoder> decoder_;
  bool decode_failed_ = false;  // the last frame could not be decoded; reported once per run
  std::chrono::steady_clock::time_point next_write_{};
};

}  // namespace tarqen_demo
